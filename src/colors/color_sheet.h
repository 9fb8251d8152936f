// A colour-rule text as a sheet of lines for a host's rule editor: lines
// are listed with their kind, added, deleted, enabled and disabled (a
// disabled line is a comment: its first non-blank byte is ";"), and the
// sheet is turned back into text. Text only: nothing here parses a rule.
//
// The sheet owns a copy of every line (accounted blocks). One thread at a
// time; a failed call leaves the sheet as it was.
#pragma once

#include <cstdint>

#include "core/error_code.h"

namespace zeq {

enum class ColorLineKind : uint8_t { blank = 0, disabled = 1, rule = 2 };

struct ColorSheetLine {
  char* text;  // NUL after the bytes, no line feed
  uint64_t length;
  ColorLineKind kind;  // always that of the text
};

struct ColorSheet {
  ColorSheetLine* lines;
  uint64_t count;
  uint64_t capacity;
};

// Only spaces and tabs count as blanks.
ColorLineKind color_line_kind(const char* text, uint64_t length);

// Null when memory is refused. The text is split at line feeds; a carriage
// return that ends a non-empty line is dropped.
ColorSheet* color_sheet_open(const char* text, uint64_t length);
void color_sheet_close(ColorSheet* sheet);  // nothing for null

// out_of_memory leaves the sheet unchanged.
ErrorCode color_sheet_append_line(ColorSheet& sheet, const char* text, uint64_t length);
void color_sheet_delete_line(ColorSheet& sheet, uint64_t index);
// Disabling prefixes "; "; enabling drops the blanks, the ";" and one space
// after it. A line already so is left alone. out_of_memory leaves it.
ErrorCode color_sheet_set_disabled(ColorSheet& sheet, uint64_t index, bool disable);

// The lines joined by single line feeds.
uint64_t color_sheet_text_length(const ColorSheet& sheet);
// Writes that text and a NUL; `buffer` holds at least length + 1 bytes.
void color_sheet_write(const ColorSheet& sheet, char* buffer);

}  // namespace zeq
