#include "colors/color_lexer.h"

namespace zeq {

namespace {

constexpr bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_word_byte(unsigned char c) { return is_letter(c) || is_digit(c); }

ColorToken token(ColorTokenKind kind, uint64_t start, uint64_t length) {
  return ColorToken{kind, ColorCompareOp::eq, start, length};
}

bool date_at(const unsigned char* s, uint64_t remaining) {
  if (remaining < 10) return false;
  for (int i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : !is_digit(s[i])) return false;
  }
  return remaining == 10 || !is_digit(s[10]);
}

}  // namespace

ColorToken color_lex_next(ColorLexer& lexer) {
  const auto* s = reinterpret_cast<const unsigned char*>(lexer.text);
  const uint64_t n = lexer.length;
  uint64_t i = lexer.offset;
  while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  lexer.offset = i;
  if (i >= n || s[i] == ';') return token(ColorTokenKind::end, i, 0);
  const uint64_t start = i;
  const unsigned char c = s[i];
  ColorToken t = token(ColorTokenKind::bad, start, 1);
  if (is_letter(c)) {
    while (i < n && is_word_byte(s[i])) ++i;
    while (i + 1 < n && s[i] == '.' && is_letter(s[i + 1])) {
      ++i;
      while (i < n && is_word_byte(s[i])) ++i;
    }
    t = token(ColorTokenKind::word, start, i - start);
  } else if (is_digit(c)) {
    if (date_at(s + i, n - i)) {
      t = token(ColorTokenKind::date, start, 10);
    } else {
      while (i < n && is_digit(s[i])) ++i;
      if (i + 1 < n && s[i] == '.' && is_digit(s[i + 1])) {
        ++i;
        while (i < n && is_digit(s[i])) ++i;
      }
      t = token(ColorTokenKind::number, start, i - start);
    }
  } else if (c == '"') {
    ++i;
    while (i < n && s[i] != '"') i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
    t = i < n ? token(ColorTokenKind::text, start, i + 1 - start) : token(ColorTokenKind::bad, start, n - start);
  } else {
    const unsigned char next = i + 1 < n ? s[i + 1] : 0;
    auto compare = [&](ColorCompareOp op, uint64_t length) {
      t = token(ColorTokenKind::comparison, start, length);
      t.compare = op;
    };
    switch (c) {
      case '(': t.kind = ColorTokenKind::left_paren; break;
      case ')': t.kind = ColorTokenKind::right_paren; break;
      case ',': t.kind = ColorTokenKind::comma; break;
      case '.': t.kind = ColorTokenKind::dot; break;
      case ':': t.kind = ColorTokenKind::colon; break;
      case '[': t.kind = ColorTokenKind::left_bracket; break;
      case ']': t.kind = ColorTokenKind::right_bracket; break;
      case '+': t.kind = ColorTokenKind::plus; break;
      case '-': t.kind = ColorTokenKind::minus; break;
      case '*': t.kind = ColorTokenKind::star; break;
      case '/': t.kind = ColorTokenKind::slash; break;
      case '=': compare(ColorCompareOp::eq, 1); break;
      case '!':
        if (next == '=') compare(ColorCompareOp::ne, 2);
        break;
      case '<':
        if (next == '=') {
          compare(ColorCompareOp::le, 2);
        } else if (next == '>') {
          t.length = 2;
        } else {
          compare(ColorCompareOp::lt, 1);
        }
        break;
      case '>':
        if (next == '=') {
          compare(ColorCompareOp::ge, 2);
        } else {
          compare(ColorCompareOp::gt, 1);
        }
        break;
      default: break;
    }
  }
  lexer.offset = start + t.length;
  return t;
}

}  // namespace zeq
