// Services of a rule editor that knows the table's columns: testing the
// column names a rule line uses, and offering names for the word being typed
// at a cursor. Names are NUL-ended texts; null entries are skipped. Pure
// functions; nothing allocates.
#pragma once

#include <cstdint>

#include "core/error_code.h"

namespace zeq {

// The words of conditions that never name a column here.
bool color_reserved_word(const char* text, uint64_t length);

// Validates the line, then looks up every column word: column_not_found
// with the offset of the first word that names none of the given names.
ErrorCode color_validate_with_columns(const char* text, uint64_t length, const char* const* names, int32_t name_count,
                                      uint64_t* error_offset);

struct ColorCompletion {
  int32_t count;          // candidates written
  int32_t start;          // byte offset of the prefix in the whole text
  int32_t prefix_length;  // bytes
};

// The indexes of the names that complete the word before the cursor. `start`
// stays at the cursor as given and `prefix_length` at 0 when nothing is offered.
ColorCompletion color_complete_columns(const char* text, int32_t length, int32_t cursor, const char* const* names,
                                       int32_t name_count, int32_t* results, int32_t capacity);

}  // namespace zeq
