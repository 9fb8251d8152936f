// The tokens of one colour-rule line. The lexer reads a line's bytes in
// place (never copied, never changed) and hands out one token at a time; a
// ";" ends the line, so the rest of it is a comment. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace zeq {

enum class ColorTokenKind : uint8_t {
  end = 0,
  word = 1,
  number = 2,
  text = 3,
  comparison = 4,
  colon = 5,
  dot = 6,
  left_bracket = 7,
  right_bracket = 8,
  left_paren = 9,
  right_paren = 10,
  comma = 11,
  date = 12,
  plus = 13,
  minus = 14,
  star = 15,
  slash = 16,
  bad = 17,
};

// Comparison tokens carry 0 to 5; like and not like come from words.
enum class ColorCompareOp : uint8_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5, like = 6, not_like = 7 };

struct ColorLexer {
  const char* text;
  uint64_t length;
  uint64_t offset;  // the next byte to read
};

struct ColorToken {
  ColorTokenKind kind;
  ColorCompareOp compare;  // comparison tokens only
  uint64_t start;          // from the start of the line
  uint64_t length;         // 0 for the end token
};

// The next token. At the end or at a ";" it answers the end token and stays
// there, so every later call answers it again.
ColorToken color_lex_next(ColorLexer& lexer);

// Whether the token is the word `word`, byte for byte.
inline bool color_token_is(const char* text, const ColorToken& token, std::string_view word) {
  return token.kind == ColorTokenKind::word && std::string_view(text + token.start, token.length) == word;
}

}  // namespace zeq
