// Tokens of ZEQ text. A token is a span of the caller's text plus its kind and
// positions; it owns nothing and stays valid as long as that text does.
#pragma once

#include <cstdint>

#include "core/error_code.h"

namespace zeq {

enum class LexTokenKind : uint8_t {
  end = 0,
  newline = 1,
  separator = 2,  // ";;" on a line of its own, ending a transaction
  comment = 3,    // only when the lexer returns comments as tokens
  word = 10,
  int_number = 11,
  decimal = 12,
  string = 13,  // quotes and escapes included, as written
  date = 14,
  datetime = 15,
  interval = 16,
  hashtag = 17,
  time = 18,
  system = 19,  // "_" and a word: system table names
  blob = 20,    // x"..." with its quotes
  open_bracket = 30,
  close_bracket = 31,
  open_paren = 32,
  close_paren = 33,
  slash = 34,
  dot = 35,
  colon = 36,
  comma = 37,
  plus = 50,
  minus = 51,
  star = 52,
  percent = 53,
  equal = 54,
  not_equal = 55,
  less = 56,
  less_equal = 57,
  greater = 58,
  greater_equal = 59,
  error = 200,  // a lexical error; `error` says which
};

// Positions are byte offsets, 1-based lines and 1-based byte columns.
struct LexToken {
  LexTokenKind kind = LexTokenKind::end;
  const char* text = nullptr;  // first byte; for the end token one past the last
  int32_t length = 0;
  uint32_t start_offset = 0;
  uint32_t start_line = 0;
  uint32_t start_column = 0;
  uint32_t end_offset = 0;  // just past the last byte
  uint32_t end_line = 0;
  uint32_t end_column = 0;
  ErrorCode error = ErrorCode::none;
  // Newline and end tokens only: the comment that ends the line this token
  // ends, trimmed and without its ';'.
  const char* comment = nullptr;
  uint32_t comment_length = 0;
};

// "word", "int", "operator", ...; "?" for end, newline and unknown kinds.
const char* token_kind_name(LexTokenKind kind);
const char* token_kind_name(uint32_t kind);

inline bool token_is_operator(LexTokenKind kind) {
  return static_cast<uint8_t>(kind) >= 50 && static_cast<uint8_t>(kind) <= 59;
}

}  // namespace zeq
