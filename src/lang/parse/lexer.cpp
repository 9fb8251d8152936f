/*
 * Cuts statement text into tokens, one per lex_next_token call, without copying: a token's text
 * points into the caller's buffer, which must outlive it. lex_next_token skips blanks and
 * comments, then the first byte picks the routine that consumes the token; each routine marks its
 * start, moves forward through lex_step or lex_word, and builds the token from the mark to the
 * position reached. Malformed text comes back as an error token with a code, never as a stop. The
 * whole reading state sits in Lexer, so a copy of it is enough to look ahead and return, as the
 * insert parser does.
 */
#include "lang/parse/lexer.h"

#include <cstdint>

namespace zeq {

namespace {

// Where a token begins, saved before its bytes are consumed; make_token pairs it with the lexer's
// position afterwards.
struct Mark {
  uint32_t offset;
  uint32_t line;
  uint32_t column;
};

Mark mark_of(const Lexer* lx) { return Mark{lx->position, lx->line, lx->column}; }

// The byte k places after the position, or -1 past the end.
int at(const Lexer* lx, uint32_t k) {
  // The sum is taken in 64 bits so that a position near the top of uint32_t cannot wrap round to a
  // valid index.
  uint64_t p = uint64_t{lx->position} + k;
  if (p >= lx->size) return -1;
  return static_cast<unsigned char>(lx->text[p]);
}

bool digit_at(const Lexer* lx, uint32_t k) {
  int c = at(lx, k);
  // The sign test has to come before the cast: -1 for the end of the text would otherwise turn
  // into byte 255.
  return c >= 0 && lex_is_digit(static_cast<unsigned char>(c));
}

bool word_byte_at(const Lexer* lx, uint32_t k) {
  int c = at(lx, k);
  return c >= 0 && lex_is_word_byte(static_cast<unsigned char>(c));
}

bool letter_at(const Lexer* lx, uint32_t k) {
  int c = at(lx, k);
  return c >= 0 && lex_is_letter(static_cast<unsigned char>(c));
}

// Goes through lex_step byte by byte, which keeps line and column right and stops at the end of
// the text.
void steps(Lexer* lx, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) lex_step(lx);
}

// Call this after the token's bytes are consumed: the span runs from the mark up to, but not
// including, the current position.
LexToken make_token(const Lexer* lx, const Mark& start, LexTokenKind kind) {
  LexToken t;
  t.kind = kind;
  t.text = lx->text + start.offset;
  uint32_t span = lx->position - start.offset;
  t.length = static_cast<int32_t>(span > uint32_t{INT32_MAX} ? INT32_MAX : span);
  if (span > uint32_t{INT32_MAX}) {
    // A token length must fit its signed field; no literal or name comes near.
    t.kind = LexTokenKind::error;
    t.error = ErrorCode::too_large;
  }
  t.start_offset = start.offset;
  t.start_line = start.line;
  t.start_column = start.column;
  t.end_offset = lx->position;
  t.end_line = lx->line;
  t.end_column = lx->column;
  return t;
}

LexToken make_error(const Lexer* lx, const Mark& start, ErrorCode code) {
  LexToken t = make_token(lx, start, LexTokenKind::error);
  // make_token may already have set too_large for an overlong span; that code wins over the
  // caller's.
  if (t.error == ErrorCode::none) t.error = code;
  return t;
}

// Records that the cursor lies within a string, blob or comment. The first offset is excluded and
// the last included: for a string whose quotes are at 10 and 15, cursors 11 to 15 are inside,
// while 10 is still before the opening quote.
void note_cursor_span(Lexer* lx, uint32_t first, uint32_t last) {
  if (lx->cursor_offset != kLexCursorNone && first < lx->cursor_offset && last >= lx->cursor_offset) {
    lx->cursor_inside = true;
  }
}

bool line_is_blank(const char* text, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    if (!lex_is_blank(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The separator's line must have only blanks on the line above and below.
bool separator_stands_apart(const Lexer* lx, uint32_t separator_start, uint32_t line_end) {
  const char* text = lx->text;
  // The separator may be indented, so its line's start has to be searched for backwards.
  uint32_t line_start = separator_start;
  while (line_start > 0 && text[line_start - 1] != '\n') --line_start;
  // A separator on the first line has nothing above it and passes this half of the test.
  if (line_start > 0) {
    uint32_t above_end = line_start - 1;  // the line feed that ends the line above
    uint32_t above_start = above_end;
    while (above_start > 0 && text[above_start - 1] != '\n') --above_start;
    if (!line_is_blank(text, above_start, above_end)) return false;
  }
  // line_end is the separator's line feed or the end of the text. When the line feed is the last
  // byte there is no line below to check.
  if (line_end < lx->size && line_end + 1 < lx->size) {
    uint32_t below_start = line_end + 1;
    uint32_t below_end = below_start;
    while (below_end < lx->size && text[below_end] != '\n') ++below_end;
    if (!line_is_blank(text, below_start, below_end)) return false;
  }
  return true;
}

// Expects the position on the two semicolons. Only blanks, or a further semicolon that opens a
// comment, may follow them on the line; the line feed is left for the next token.
LexToken lex_separator(Lexer* lx) {
  Mark start = mark_of(lx);
  steps(lx, 2);
  while (at(lx, 0) >= 0 && lex_is_blank(static_cast<unsigned char>(at(lx, 0)))) lex_step(lx);
  int c = at(lx, 0);
  if (c == ';') {
    while (at(lx, 0) >= 0 && at(lx, 0) != '\n') lex_step(lx);
  } else if (c >= 0 && c != '\n') {
    return make_error(lx, start, ErrorCode::malformed_input);
  }
  if (!separator_stands_apart(lx, start.offset, lx->position)) {
    return make_error(lx, start, ErrorCode::separator_spacing);
  }
  return make_token(lx, start, LexTokenKind::separator);
}

// Folds a line feed and the empty or comment-only lines after it into one token. The token carries
// the comment that ended the first line, so that comment is taken out of the lexer before the loop
// can overwrite it. The loop also consumes the next line's indentation, so the token ends where
// the next one begins.
LexToken lex_newline(Lexer* lx) {
  Mark start = mark_of(lx);
  const char* comment = lx->pending_comment;
  uint32_t comment_length = lx->pending_comment_length;
  lx->pending_comment = nullptr;
  lx->pending_comment_length = 0;
  lex_step(lx);
  while (lx->position < lx->size) {
    // Must be set before skipping, or a separator on this line would be swallowed as an ordinary
    // comment.
    lx->at_line_start = true;
    skip_blanks_and_comments(lx);
    if (at(lx, 0) == '\n') {
      // Comments of the folded empty lines are dropped.
      lx->pending_comment = nullptr;
      lx->pending_comment_length = 0;
      lex_step(lx);
      continue;
    }
    // A comment can still be pending here only if it ran to the end of the text; the end token
    // then carries it.
    break;
  }
  // Also covers a line feed that is the last byte, where the loop body never runs.
  lx->at_line_start = true;
  LexToken t = make_token(lx, start, LexTokenKind::newline);
  t.comment = comment;
  t.comment_length = comment_length;
  return t;
}

// A word holds no line feed: the column moves on by the bytes taken.
LexToken lex_word(Lexer* lx, LexTokenKind kind) {
  Mark start = mark_of(lx);
  const auto* text = reinterpret_cast<const unsigned char*>(lx->text);
  const uint32_t size = lx->size;
  // The caller has checked the first byte, which may be the underscore of a system word, so the
  // scan starts after it.
  uint32_t end = lx->position + 1;
  for (;;) {
    // A hyphen joins the word only when a word byte follows: ignore-duplicates is one word, while
    // in "a - b" the hyphen stays a minus.
    if (end < size && lex_is_word_byte(text[end])) {
      ++end;
    } else if (end + 1 < size && text[end] == '-' && lex_is_word_byte(text[end + 1])) {
      end += 2;
    } else {
      break;
    }
  }
  lx->column += end - lx->position;
  lx->position = end;
  return make_token(lx, start, kind);
}

// Consumes digits, and '_' where a digit follows it. Answers whether only digits were taken.
bool take_digit_run(Lexer* lx) {
  bool plain = true;
  for (;;) {
    if (digit_at(lx, 0)) {
      lex_step(lx);
    } else if (at(lx, 0) == '_' && digit_at(lx, 1)) {
      // Only the underscore is taken here; the digit after it is taken on the next turn. 1_000 is
      // one run but not plain, which keeps it from being read as the start of a time or date.
      plain = false;
      lex_step(lx);
    } else {
      return plain;
    }
  }
}

uint32_t digit_run_length(const Lexer* lx, uint32_t from) {
  uint32_t n = 0;
  while (digit_at(lx, from + n)) ++n;
  return n;
}

// Tries the longest fixed shapes first: time, then date and datetime, then plain numbers and
// intervals. In the other order 2024-03-05 would split into numbers and minus signs. Only the
// shape is tested, not whether an hour or month is in range.
LexToken lex_number(Lexer* lx) {
  Mark start = mark_of(lx);
  bool plain = take_digit_run(lx);
  uint32_t length = lx->position - start.offset;

  // Two digits are already consumed, so for 12:30:45 the offsets 0 to 5 cover ":30:45", the six
  // bytes stepped over next.
  if (length == 2 && plain && at(lx, 0) == ':' && digit_at(lx, 1) && digit_at(lx, 2) && at(lx, 3) == ':' &&
      digit_at(lx, 4) && digit_at(lx, 5)) {
    steps(lx, 6);
    return make_token(lx, start, LexTokenKind::time);
  }
  if (length == 4 && plain && at(lx, 0) == '-') {
    if (digit_at(lx, 1) && digit_at(lx, 2) && at(lx, 3) == '-' && digit_at(lx, 4) && digit_at(lx, 5)) {
      steps(lx, 6);
      LexTokenKind kind = LexTokenKind::date;
      // An incomplete time part consumes nothing: the date token ends before the T.
      if (at(lx, 0) == 'T' && digit_at(lx, 1) && digit_at(lx, 2) && at(lx, 3) == ':' && digit_at(lx, 4) &&
          digit_at(lx, 5) && at(lx, 6) == ':' && digit_at(lx, 7) && digit_at(lx, 8)) {
        steps(lx, 9);
        kind = LexTokenKind::datetime;
        if (at(lx, 0) == '.' && digit_at(lx, 1)) {
          lex_step(lx);
          for (uint32_t n = 0; digit_at(lx, 0); ++n) {
            // n counts the fraction digits already taken, so nine are accepted and a tenth is an
            // error.
            if (n == 9) return make_error(lx, start, ErrorCode::malformed_input);
            lex_step(lx);
          }
        }
        int z = at(lx, 0);
        if ((z == '+' || z == '-') && digit_at(lx, 1) && digit_at(lx, 2) && at(lx, 3) == ':' && digit_at(lx, 4) &&
            digit_at(lx, 5)) {
          // An offset such as +02:00 is six bytes. A sign that does not begin this full shape is
          // left for the next token.
          steps(lx, 6);
        } else if (z == 'Z' && !word_byte_at(lx, 1)) {
          lex_step(lx);
        }
      }
      return make_token(lx, start, kind);
    }
    // Catches dates with missing zeros. For 2024-1-5 month and day are runs of 1, so 2 + 1 + 1 = 4
    // bytes, "-1-5", join the error token. 2024-5 has no second hyphen and goes on as the integer
    // 2024, followed by a minus.
    uint32_t month = digit_run_length(lx, 1);
    if (month >= 1 && month <= 2 && at(lx, 1 + month) == '-') {
      uint32_t day = digit_run_length(lx, 2 + month);
      if (day >= 1 && day <= 2) {
        steps(lx, 2 + month + day);
        return make_error(lx, start, ErrorCode::malformed_date);
      }
    }
  }

  bool fraction = false;
  bool exponent = false;
  // The dot belongs to the number only when a digit follows; otherwise it becomes a token of its
  // own.
  if (at(lx, 0) == '.' && digit_at(lx, 1)) {
    lex_step(lx);
    take_digit_run(lx);
    fraction = true;
  }
  if (at(lx, 0) == 'e' || at(lx, 0) == 'E') {
    // k is the offset of the first exponent digit: 1 in 2e3, 2 in 2e-3. Nothing is consumed until
    // that digit is seen, so 2e falls through to the letter check below and is an error.
    uint32_t k = 1;
    if (at(lx, 1) == '+' || at(lx, 1) == '-') k = 2;
    if (digit_at(lx, k)) {
      steps(lx, k);
      while (digit_at(lx, 0)) lex_step(lx);
      exponent = true;
    }
  }
  // Interval units attach to whole numbers only; 1.5d reaches the letter check and fails. Case
  // matters: 5m is an interval, 5M is refused as an unsupported unit.
  if (!fraction && !exponent) {
    int u = at(lx, 0);
    if (u == 'd' || u == 'h' || u == 'm' || u == 's') {
      // The unit must end the word: 5d is an interval, 5day an error.
      if (word_byte_at(lx, 1)) return make_error(lx, start, ErrorCode::malformed_input);
      lex_step(lx);
      return make_token(lx, start, LexTokenKind::interval);
    }
    if (u == 'M' || u == 'q' || u == 'w' || u == 'y') {
      lex_step(lx);
      return make_error(lx, start, ErrorCode::unsupported_interval);
    }
  }
  // A letter glued to a number is an error, so that 12abc does not pass as the number 12 and the
  // word abc.
  if (letter_at(lx, 0)) {
    lex_step(lx);
    return make_error(lx, start, ErrorCode::malformed_input);
  }
  return make_token(lx, start, fraction || exponent ? LexTokenKind::decimal : LexTokenKind::int_number);
}

LexToken lex_hashtag(Lexer* lx) {
  Mark start = mark_of(lx);
  lex_step(lx);
  uint32_t taken = 0;
  for (;;) {
    int c = at(lx, 0);
    // A colon is part of a hashtag, unlike in a word, where it ends the token.
    if (c < 0 || !(lex_is_word_byte(static_cast<unsigned char>(c)) || c == ':')) break;
    lex_step(lx);
    ++taken;
  }
  if (taken == 0) return make_error(lx, start, ErrorCode::malformed_input);
  return make_token(lx, start, LexTokenKind::hashtag);
}

// The token keeps both quotes and the escapes as written; nothing is decoded here. A string cannot
// cross a line: at a line feed it ends as an error, and the line feed stays for the next token.
LexToken lex_string(Lexer* lx) {
  Mark start = mark_of(lx);
  lex_step(lx);
  for (;;) {
    int c = at(lx, 0);
    if (c < 0 || c == '\n') {
      note_cursor_span(lx, start.offset, lx->position);
      return make_error(lx, start, ErrorCode::unterminated_string);
    }
    if (c == '\\') {
      // A backslash takes the next byte with it, so an escaped quote does not close the string.
      // Before a line feed or the end only the backslash is taken, since two steps would carry the
      // string onto the next line.
      int next = at(lx, 1);
      if (next < 0 || next == '\n') {
        lex_step(lx);
        note_cursor_span(lx, start.offset, lx->position);
        return make_error(lx, start, ErrorCode::unterminated_string);
      }
      steps(lx, 2);
      continue;
    }
    if (c == '"') {
      // Noted before the closing quote is consumed, so a cursor just after the quote counts as
      // outside.
      note_cursor_span(lx, start.offset, lx->position);
      lex_step(lx);
      return make_token(lx, start, LexTokenKind::string);
    }
    lex_step(lx);
  }
}

// Starts on the x and its quote. Unlike in a string, a backslash has no special meaning, and the
// content is not checked here.
LexToken lex_blob(Lexer* lx) {
  Mark start = mark_of(lx);
  steps(lx, 2);
  for (;;) {
    int c = at(lx, 0);
    if (c < 0 || c == '\n') {
      note_cursor_span(lx, start.offset, lx->position);
      return make_error(lx, start, ErrorCode::unterminated_string);
    }
    if (c == '"') {
      note_cursor_span(lx, start.offset, lx->position);
      lex_step(lx);
      return make_token(lx, start, LexTokenKind::blob);
    }
    lex_step(lx);
  }
}

LexToken single(Lexer* lx, LexTokenKind kind, uint32_t bytes) {
  Mark start = mark_of(lx);
  steps(lx, bytes);
  return make_token(lx, start, kind);
}

LexToken single_error(Lexer* lx, ErrorCode code, uint32_t bytes) {
  Mark start = mark_of(lx);
  steps(lx, bytes);
  return make_error(lx, start, code);
}

}  // namespace

void lexer_init(Lexer* lexer, const char* text, uint32_t size) {
  *lexer = Lexer{};
  lexer->text = text;
  // Null text is treated as empty, so the first token is the end token.
  lexer->size = text ? size : 0;
}

// Columns count bytes, not characters. At the end of the text this does nothing, so callers may
// step without testing first.
void lex_step(Lexer* lx) {
  if (lx->position >= lx->size) return;
  if (lx->text[lx->position] == '\n') {
    ++lx->line;
    lx->column = 1;
  } else {
    ++lx->column;
  }
  ++lx->position;
}

void skip_blanks_and_comments(Lexer* lx) {
  for (;;) {
    int c = at(lx, 0);
    if (c < 0) return;
    if (lex_is_blank(static_cast<unsigned char>(c))) {
      lex_step(lx);
      continue;
    }
    if (c != ';') return;
    // Indentation does not clear at_line_start, so an indented separator is recognised too. Later
    // in a line two semicolons just open a comment.
    if (lx->at_line_start && at(lx, 1) == ';') return;
    if (lx->comments_as_tokens) return;
    uint32_t semicolon = lx->position;
    lex_step(lx);
    while (at(lx, 0) >= 0 && lex_is_blank(static_cast<unsigned char>(at(lx, 0)))) lex_step(lx);
    // The stored comment leaves out the semicolon and the blanks on both sides: "; note  " gives
    // the four bytes "note". A comment of blanks alone gets length 0, since the trimming stops at
    // content.
    uint32_t content = lx->position;
    while (at(lx, 0) >= 0 && at(lx, 0) != '\n') lex_step(lx);
    uint32_t line_end = lx->position;
    uint32_t last = line_end;
    while (last > content && lex_is_blank(static_cast<unsigned char>(lx->text[last - 1]))) --last;
    lx->pending_comment = lx->text + content;
    lx->pending_comment_length = last - content;
    note_cursor_span(lx, semicolon, line_end);
  }
}

LexToken lex_next_token(Lexer* lx) {
  skip_blanks_and_comments(lx);
  // Calling again at the end gives another end token, but the pending comment is handed out only
  // once.
  if (lx->position >= lx->size) {
    Mark end = mark_of(lx);
    LexToken t = make_token(lx, end, LexTokenKind::end);
    t.comment = lx->pending_comment;
    t.comment_length = lx->pending_comment_length;
    lx->pending_comment = nullptr;
    lx->pending_comment_length = 0;
    return t;
  }
  int c = at(lx, 0);
  if (c == '\n') return lex_newline(lx);
  // The separator test comes before the comment token, which would otherwise take the same
  // semicolons.
  if (c == ';' && lx->at_line_start && at(lx, 1) == ';') return lex_separator(lx);
  if (c == ';' && lx->comments_as_tokens) {
    Mark start = mark_of(lx);
    while (at(lx, 0) >= 0 && at(lx, 0) != '\n') lex_step(lx);
    return make_token(lx, start, LexTokenKind::comment);
  }
  // Cleared only now, because blanks, separators and comments must leave the line's start intact
  // for the tests above.
  lx->at_line_start = false;
  unsigned char b = static_cast<unsigned char>(c);
  if (b == '"') return lex_string(lx);
  if (lex_is_digit(b)) return lex_number(lx);
  // Must precede the word test, because x is itself a letter.
  if (b == 'x' && at(lx, 1) == '"') return lex_blob(lx);
  if (lex_is_letter(b)) return lex_word(lx, LexTokenKind::word);
  switch (b) {
    case '_':
      if (letter_at(lx, 1)) return lex_word(lx, LexTokenKind::system);
      return single_error(lx, ErrorCode::malformed_input, 1);
    case '#': return lex_hashtag(lx);
    case '[': return single(lx, LexTokenKind::open_bracket, 1);
    case ']': return single(lx, LexTokenKind::close_bracket, 1);
    case '(': return single(lx, LexTokenKind::open_paren, 1);
    case ')': return single(lx, LexTokenKind::close_paren, 1);
    case '/': return single(lx, LexTokenKind::slash, 1);
    case '.': return single(lx, LexTokenKind::dot, 1);
    case ':': return single(lx, LexTokenKind::colon, 1);
    case ',': return single(lx, LexTokenKind::comma, 1);
    case '+': return single(lx, LexTokenKind::plus, 1);
    case '*': return single(lx, LexTokenKind::star, 1);
    case '%': return single(lx, LexTokenKind::percent, 1);
    case '=': return single(lx, LexTokenKind::equal, 1);
    case '!':
      if (at(lx, 1) == '=') return single(lx, LexTokenKind::not_equal, 2);
      return single_error(lx, ErrorCode::malformed_input, 1);
    case '<':
      if (at(lx, 1) == '=') return single(lx, LexTokenKind::less_equal, 2);
      // Both bytes go into one error token, so the spelling is reported once, with its own code.
      if (at(lx, 1) == '>') return single_error(lx, ErrorCode::not_equal_spelling, 2);
      return single(lx, LexTokenKind::less, 1);
    case '>':
      if (at(lx, 1) == '=') return single(lx, LexTokenKind::greater_equal, 2);
      return single(lx, LexTokenKind::greater, 1);
    case '-':
      // A sign glued to a date: negative years do not exist.
      if (digit_at(lx, 1) && digit_at(lx, 2) && digit_at(lx, 3) && digit_at(lx, 4) && at(lx, 5) == '-') {
        // Only the sign is consumed; the next call starts at the digits.
        return single_error(lx, ErrorCode::malformed_input, 1);
      }
      return single(lx, LexTokenKind::minus, 1);
    case '{':
    case '}': return single_error(lx, ErrorCode::macro_reserved, 1);
    default: return single_error(lx, ErrorCode::malformed_input, 1);
  }
}

// Names groups rather than single kinds where the difference does not show, such as both brackets.
// Kinds without a case, among them newline and end, give "?".
const char* token_kind_name(LexTokenKind kind) {
  switch (kind) {
    case LexTokenKind::separator: return "separator";
    case LexTokenKind::comment: return "comment";
    case LexTokenKind::word: return "word";
    case LexTokenKind::int_number: return "int";
    case LexTokenKind::decimal: return "decimal";
    case LexTokenKind::string: return "string";
    case LexTokenKind::date: return "date";
    case LexTokenKind::datetime: return "datetime";
    case LexTokenKind::interval: return "interval";
    case LexTokenKind::hashtag: return "hashtag";
    case LexTokenKind::time: return "time";
    case LexTokenKind::system: return "system";
    case LexTokenKind::blob: return "blob";
    case LexTokenKind::open_bracket:
    case LexTokenKind::close_bracket: return "bracket";
    case LexTokenKind::open_paren:
    case LexTokenKind::close_paren: return "paren";
    case LexTokenKind::slash:
    case LexTokenKind::dot:
    case LexTokenKind::colon:
    case LexTokenKind::comma: return "punct";
    case LexTokenKind::plus:
    case LexTokenKind::minus:
    case LexTokenKind::star:
    case LexTokenKind::percent:
    case LexTokenKind::equal:
    case LexTokenKind::not_equal:
    case LexTokenKind::less:
    case LexTokenKind::less_equal:
    case LexTokenKind::greater:
    case LexTokenKind::greater_equal: return "operator";
    case LexTokenKind::error: return "error";
    default: return "?";
  }
}

const char* token_kind_name(uint32_t kind) {
  // Numbers above 255 are turned away before the cast; smaller ones that match no kind get "?"
  // from the default case.
  if (kind > 255) return "?";
  return token_kind_name(static_cast<LexTokenKind>(kind));
}

}  // namespace zeq
