// The lexer: cuts ZEQ text (UTF-8 bytes with an explicit length, not
// NUL-terminated) into tokens, one per call of lex_next_token.
//
// It never allocates and never copies: tokens are spans of the caller's text,
// which must outlive them. Lexical errors come back as tokens of kind error
// carrying their code; the lexer itself never fails and goes on after them.
// A newline is a token of its own (one statement per line); comments run from
// ';' to the line end and are skipped, their text kept as the pending comment
// that the next newline or end token carries.
//
// A Lexer is a plain value owned by its caller and used by one thread at a
// time; dropping it needs no clean-up.
#pragma once

#include <cstdint>

#include "lang/parse/token.h"

namespace zeq {

constexpr uint32_t kLexCursorNone = 0xFFFFFFFFu;

struct Lexer {
  const char* text = nullptr;
  uint32_t size = 0;
  uint32_t position = 0;
  uint32_t line = 1;
  uint32_t column = 1;
  bool at_line_start = true;
  const char* pending_comment = nullptr;
  uint32_t pending_comment_length = 0;
  // Set by completion: a comment, string or blob spanning this offset raises
  // cursor_inside (never cleared by the lexer).
  uint32_t cursor_offset = kLexCursorNone;
  bool cursor_inside = false;
  bool comments_as_tokens = false;
};

// A fresh lexer over the text.
void lexer_init(Lexer* lexer, const char* text, uint32_t size);

// Skips blanks and comments, reads one token and advances past it. After the
// end of the text every call returns the end token again.
LexToken lex_next_token(Lexer* lexer);

// Takes one byte: a line feed starts a new line, any other byte moves the
// column on; nothing at the end of the text.
void lex_step(Lexer* lexer);
void skip_blanks_and_comments(Lexer* lexer);

inline bool lex_is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool lex_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool lex_is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }
inline bool lex_is_word_byte(unsigned char c) { return lex_is_letter(c) || lex_is_digit(c) || c == '_'; }

}  // namespace zeq
