#include "colors/color_sheet.h"

#include <cstring>

#include "core/memory.h"

namespace zeq {

namespace {

char* copy_line(const char* bytes, uint64_t length) {
  if (length == UINT64_MAX) return nullptr;
  auto* copy = static_cast<char*>(mem_alloc(length + 1));
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

uint64_t skip_blanks(const char* text, uint64_t length, uint64_t at) {
  while (at < length && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

void set_text(ColorSheetLine& line, char* text, uint64_t length) {
  mem_free(line.text);
  line.text = text;
  line.length = length;
  line.kind = color_line_kind(text, length);
}

}  // namespace

ColorLineKind color_line_kind(const char* text, uint64_t length) {
  const uint64_t at = skip_blanks(text, length, 0);
  if (at == length) return ColorLineKind::blank;
  return text[at] == ';' ? ColorLineKind::disabled : ColorLineKind::rule;
}

ColorSheet* color_sheet_open(const char* text, uint64_t length) {
  auto* sheet = static_cast<ColorSheet*>(mem_alloc(sizeof(ColorSheet)));
  if (sheet == nullptr) return nullptr;
  *sheet = ColorSheet{};
  if (text == nullptr || length == 0) return sheet;
  uint64_t start = 0;
  for (;;) {
    uint64_t end = start;
    while (end < length && text[end] != '\n') ++end;
    uint64_t line_length = end - start;
    if (line_length > 0 && text[end - 1] == '\r') --line_length;
    if (color_sheet_append_line(*sheet, text + start, line_length) != ErrorCode::none) {
      color_sheet_close(sheet);
      return nullptr;
    }
    if (end >= length) break;
    start = end + 1;
  }
  return sheet;
}

void color_sheet_close(ColorSheet* sheet) {
  if (sheet == nullptr) return;
  for (uint64_t i = 0; i < sheet->count; ++i) mem_free(sheet->lines[i].text);
  mem_free(sheet->lines);
  mem_free(sheet);
}

ErrorCode color_sheet_append_line(ColorSheet& sheet, const char* text, uint64_t length) {
  if (sheet.count == sheet.capacity) {
    const uint64_t capacity = sheet.capacity == 0 ? 8 : sheet.capacity * 2;
    if (capacity > UINT64_MAX / sizeof(ColorSheetLine)) return ErrorCode::out_of_memory;
    void* grown = mem_realloc(sheet.lines, capacity * sizeof(ColorSheetLine));
    if (grown == nullptr) return ErrorCode::out_of_memory;
    sheet.lines = static_cast<ColorSheetLine*>(grown);
    sheet.capacity = capacity;
  }
  char* copy = copy_line(text, length);
  if (copy == nullptr) return ErrorCode::out_of_memory;
  sheet.lines[sheet.count++] = ColorSheetLine{copy, length, color_line_kind(copy, length)};
  return ErrorCode::none;
}

void color_sheet_delete_line(ColorSheet& sheet, uint64_t index) {
  mem_free(sheet.lines[index].text);
  std::memmove(sheet.lines + index, sheet.lines + index + 1, (sheet.count - index - 1) * sizeof(ColorSheetLine));
  --sheet.count;
}

ErrorCode color_sheet_set_disabled(ColorSheet& sheet, uint64_t index, bool disable) {
  ColorSheetLine& line = sheet.lines[index];
  const bool disabled = line.kind == ColorLineKind::disabled;
  if (disable == disabled) return ErrorCode::none;
  if (disable) {
    if (line.length > UINT64_MAX - 3) return ErrorCode::out_of_memory;
    auto* text = static_cast<char*>(mem_alloc(line.length + 3));
    if (text == nullptr) return ErrorCode::out_of_memory;
    text[0] = ';';
    text[1] = ' ';
    std::memcpy(text + 2, line.text, line.length + 1);
    set_text(line, text, line.length + 2);
    return ErrorCode::none;
  }
  uint64_t at = skip_blanks(line.text, line.length, 0) + 1;  // past the ";"
  if (at < line.length && line.text[at] == ' ') ++at;
  char* text = copy_line(line.text + at, line.length - at);
  if (text == nullptr) return ErrorCode::out_of_memory;
  set_text(line, text, line.length - at);
  return ErrorCode::none;
}

uint64_t color_sheet_text_length(const ColorSheet& sheet) {
  uint64_t length = sheet.count > 0 ? sheet.count - 1 : 0;
  for (uint64_t i = 0; i < sheet.count; ++i) length += sheet.lines[i].length;
  return length;
}

void color_sheet_write(const ColorSheet& sheet, char* buffer) {
  char* at = buffer;
  for (uint64_t i = 0; i < sheet.count; ++i) {
    if (i > 0) *at++ = '\n';
    std::memcpy(at, sheet.lines[i].text, sheet.lines[i].length);
    at += sheet.lines[i].length;
  }
  *at = '\0';
}

}  // namespace zeq
