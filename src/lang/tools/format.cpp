/*
 * Lays out a program again from its token list and checks that the tokens survive.
 * prepare_token_table parses the text, lists its tokens and pairs the brackets; format_pass then
 * walks the table and passes each statement to emit_statement, which renders into the table's
 * scratch buffer and reads the result back before copying it out. When a layout fails that check a
 * plainer one is tried, and in the end the source text itself is kept. TextWriter goes on counting
 * beyond its capacity, so the same path also measures the size needed. A text that fits is
 * compared as a whole with the table before format_text reports success.
 */
#include "lang/tools/format.h"

#include <cstring>

#include "core/ast_alloc.h"
#include "lang/parse/lexer.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"
#include "lang/tools/complete.h"
#include "lang/tools/diagnose.h"

namespace zeq {

namespace {

using K = LexTokenKind;

// The longest statement body or column formula, by its parsed length, that a rendering may hold
// before the source text is kept instead.
constexpr uint32_t kStoredTextLimit = 8190;

bool kind_at(const TokenTable& t, uint32_t i, K k) { return t.tokens[i].kind == static_cast<uint8_t>(k); }

// One newline token can cover several line ends; format_pass takes two or more as a blank line in
// the source.
uint32_t line_feeds(const TokenTable& t, uint32_t i) {
  uint32_t n = 0;
  for (uint32_t p = t.tokens[i].start; p < t.tokens[i].end; ++p) n += t.text[p] == '\n';
  return n;
}

// The parse check of the entry steps: 40002 and 10006 pass, anything else is 10005.
ErrorCode parse_check(const char* text, size_t length) {
  Diagnostic d;
  if (!diagnose_text(text, length, &d, true)) return ErrorCode::none;
  if (d.code == ErrorCode::out_of_memory || d.code == ErrorCode::incomplete_input) return d.code;
  return ErrorCode::malformed_input;
}

// Parses the rendering to measure the body and formulas it would store. A text that is empty or
// does not parse also counts as unstorable, which makes emit_statement fall back to the source.
bool unstorable_rendering(const char* text, size_t length) {
  Parser p;
  parser_init(&p, text, length);
  while (p.current.kind == K::newline) parser_advance(&p);
  if (p.current.kind == K::end) return true;
  Statement st;
  bool ok = parse_statement(&p, &st);
  if (ok) ok = check_statement_line_end(&p, &st) && !p.error_set;
  bool too_long = false;
  if (ok) {
    // The lengths are read before free_statement releases the statement that holds them.
    too_long = st.ddl.body.length > kStoredTextLimit;
    for (uint16_t i = 0; i < st.ddl.column_def_count && st.ddl.columns; ++i) {
      if (st.ddl.columns[i].formula.length > kStoredTextLimit) too_long = true;
    }
  }
  free_statement(&st);
  return !ok || too_long;
}

}  // namespace

ErrorCode reads_back_as_one_statement(const char* text, size_t length) {
  // A line break may turn a verb-like word into the start of a statement of
  // its own (`change t [...]` then `from t` on the next line): the rendering
  // must parse, and as one statement.
  Parser p;
  parser_init(&p, text, length);
  Statement st;
  bool ok = parse_statement(&p, &st) && check_statement_line_end(&p, &st) && !p.error_set;
  free_statement(&st);
  // Reported apart from a parse failure, so that emit_statement stops instead of trying a plainer
  // layout.
  if (p.error_set && p.error_code == ErrorCode::out_of_memory) return ErrorCode::out_of_memory;
  while (ok && p.current.kind == K::newline) parser_advance(&p);
  // Anything but newlines after the statement means that the text splits into more than one.
  ok = ok && !p.error_set && p.current.kind == K::end;
  return ok ? ErrorCode::none : ErrorCode::malformed_input;
}

// The number of tokens that the listing of the text holds (newlines and
// comments included): the lexer's own count.
size_t count_listed_tokens(const char* text, size_t length) {
  Lexer lx;
  lexer_init(&lx, text, static_cast<uint32_t>(length));
  // build_token_table sizes its arrays by this count, so comments must be counted here just as the
  // listing holds them.
  lx.comments_as_tokens = true;
  size_t n = 0;
  while (lex_next_token(&lx).kind != K::end) ++n;
  return n;
}

void writer_append(TextWriter* w, char byte) {
  // Bytes beyond the capacity are dropped but still counted, so length ends as the size needed and
  // a caller can tell a cut text by comparing the two.
  if (w->length < w->capacity) w->buffer[w->length] = byte;
  ++w->length;
  unsigned char b = static_cast<unsigned char>(byte);
  if (b == '\n') {
    // The column counts characters, not bytes: UTF-8 continuation bytes, 0x80 to 0xBF, are passed
    // over, so a two-byte letter adds 2 to length and 1 to column.
    w->column = 0;
  } else if (b < 0x80 || b > 0xBF) {
    ++w->column;
    if (w->column > w->widest) w->widest = w->column;
  }
}

void writer_append_text(TextWriter* w, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) writer_append(w, text[i]);
}

void writer_append_spaces(TextWriter* w, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) writer_append(w, ' ');
}

void writer_append_decimal(TextWriter* w, uint32_t number) {
  // Ten digits hold the largest uint32_t, 4294967295. They are collected lowest first and written
  // backwards, and the do loop makes 0 come out as one digit.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (n > 0) writer_append(w, digits[--n]);
}

void token_text(const TokenTable& t, uint32_t i, const char** text, uint32_t* length) {
  const ListedToken& k = t.tokens[i];
  uint32_t end = k.end;
  // Separators and comments can carry blanks at their end; these are cut so that the output has
  // none. lexes_to trims the other side in the same way, or the comparison would fail.
  if (k.kind == static_cast<uint8_t>(K::separator) || k.kind == static_cast<uint8_t>(K::comment)) {
    while (end > k.start && (t.text[end - 1] == ' ' || t.text[end - 1] == '\t' || t.text[end - 1] == '\r')) --end;
  }
  *text = t.text + k.start;
  *length = end - k.start;
}

void write_token(const TokenTable& t, uint32_t i, TextWriter* w) {
  const char* text;
  uint32_t length;
  token_text(t, i, &text, &length);
  const bool blob = kind_at(t, i, K::blob);
  for (uint32_t j = 0; j < length; ++j) {
    char b = text[j];
    // Hex digits of a blob come out in lower case: 'A' is 65 and 'a' is 97, hence 32. lexes_to
    // folds both sides to match.
    if (blob && b >= 'A' && b <= 'F') b = static_cast<char>(b + 32);
    writer_append(w, b);
  }
}

void free_token_table(TokenTable* t) {
  ast_free(t->tokens);
  ast_free(t->partner);
  ast_free(t->scratch);
  // Pointers and sizes are reset, so a table released on a failure path holds no stale pointers.
  t->tokens = nullptr;
  t->partner = nullptr;
  t->scratch = nullptr;
  t->count = 0;
  t->scratch_capacity = 0;
}

// Lists the tokens behind the prefix and links each opening bracket with its closing one. On
// failure the table is already released, so the caller has nothing to free. A text without tokens
// succeeds with a count of 0 and no arrays.
ErrorCode build_token_table(const char* text, size_t length, uint32_t prefix, TokenTable* t) {
  *t = TokenTable{};
  t->text = text;
  t->length = static_cast<uint32_t>(length);
  bool failed = false;
  size_t n = count_listed_tokens(text + prefix, length - prefix);
  if (n == 0) return ErrorCode::none;
  if (n >= 0x3FFFFFFFu) return ErrorCode::too_large;
  t->tokens = static_cast<ListedToken*>(ast_alloc(n * sizeof(ListedToken)));
  t->partner = static_cast<uint32_t*>(ast_alloc(n * sizeof(uint32_t)));
  // The stack has one entry for each token, so the pushes below need no bounds check.
  uint32_t* stack = static_cast<uint32_t*>(ast_alloc(n * sizeof(uint32_t)));
  if (!t->tokens || !t->partner || !stack) {
    ast_free(stack);
    free_token_table(t);
    return ErrorCode::out_of_memory;
  }
  size_t filled = list_tokens_deferred(text + prefix, length - prefix, t->tokens, n, true, &failed);
  // The arrays were sized by the first count; a listing that disagrees with it is treated as an
  // internal error.
  if (failed || filled != n) {
    ast_free(stack);
    free_token_table(t);
    return failed ? ErrorCode::out_of_memory : ErrorCode::internal_error;
  }
  t->count = static_cast<uint32_t>(n);
  uint32_t depth = 0;
  ErrorCode code = ErrorCode::none;
  for (uint32_t i = 0; i < t->count; ++i) {
    // The listing began behind the prefix, while t->text is the whole text. With a prefix of 8, a
    // token at 0 to 4 becomes 8 to 12.
    t->tokens[i].start += prefix;
    t->tokens[i].end += prefix;
    t->tokens[i].context += prefix;
    t->partner[i] = kNoPartner;
    if (is_group_open(t->tokens[i])) {
      stack[depth++] = i;
    } else if (kind_at(*t, i, K::close_bracket) || kind_at(*t, i, K::close_paren)) {
      if (depth == 0) {
        // The text has already passed the parse check when it comes through prepare_token_table,
        // so unbalanced brackets here are an internal error, not a malformed input.
        code = ErrorCode::internal_error;
        break;
      }
      uint32_t open = stack[--depth];
      // The link is stored both ways: for "([])" tokens 1 and 2 are partners, and so are 0 and 3.
      // Other tokens keep kNoPartner.
      t->partner[open] = i;
      t->partner[i] = open;
    }
  }
  if (code == ErrorCode::none && depth != 0) code = ErrorCode::internal_error;
  ast_free(stack);
  if (code != ErrorCode::none) free_token_table(t);
  return code;
}

ErrorCode prepare_token_table(const char* text, size_t length, bool one_statement, TokenTable* t,
                              uint32_t* prefix_length) {
  *t = TokenTable{};
  uint32_t prefix = preview_prefix_length(text, length);
  *prefix_length = prefix;
  // The word preview with nothing behind it is an unfinished text, whereas an empty text without
  // it goes on.
  if (prefix > 0 && prefix == length) return ErrorCode::incomplete_input;
  ErrorCode code = parse_check(text + prefix, length - prefix);
  if (code != ErrorCode::none) return code;
  code = build_token_table(text, length, prefix, t);
  if (code != ErrorCode::none) return code;
  // A preview covers exactly one statement. Newlines, separators and comments can carry the start
  // mark too, so they are left out of the count.
  if (prefix > 0 && one_statement) {
    uint32_t starts = 0;
    for (uint32_t i = 0; i < t->count; ++i) {
      const ListedToken& k = t->tokens[i];
      if (k.starts_statement && !kind_at(*t, i, K::newline) && !kind_at(*t, i, K::separator) &&
          !kind_at(*t, i, K::comment)) {
        ++starts;
      }
    }
    if (starts != 1) {
      free_token_table(t);
      return ErrorCode::malformed_input;
    }
  }
  return ErrorCode::none;
}

// Finds where the statement at i ends for layout and where the pass resumes. Trailing newlines and
// comments on lines of their own are taken off the end, while a comment on the statement's last
// line stays with it. For the tokens from, t, newline, comment, newline and then a new statement
// at 5, the result is 0, 2 and 5.
StatementRange statement_range(const TokenTable& t, uint32_t i) {
  uint32_t end = i + 1;
  while (end < t.count && !t.tokens[end].starts_statement && !kind_at(t, end, K::separator)) ++end;
  uint32_t resume = end;
  uint32_t e = end;
  while (e > i + 1) {
    uint32_t last = e - 1;
    if (kind_at(t, last, K::newline)) {
      --e;
      continue;
    }
    if (kind_at(t, last, K::comment) && last > 0 && kind_at(t, last - 1, K::newline) && last != i + 1) {
      --e;
      continue;
    }
    break;
  }
  return StatementRange{i, e, resume};
}

bool render_to_scratch(TokenTable* t, LayoutContext& c, uint32_t first, uint32_t end, bool keep_breaks,
                       TextWriter* out) {
  // The first round may find no buffer at all and then just measures; the next repeats the layout
  // in a larger one. The writer returned refers to t->scratch, so the next call overwrites its
  // text.
  for (int round = 0; round < 8; ++round) {
    TextWriter w;
    w.capacity = t->scratch_capacity;
    w.buffer = t->scratch;
    if (keep_breaks) {
      emit_keep_breaks(c, first, end, &w);
    } else {
      emit_range(c, first, end, 0, &w, true);
    }
    if (w.length <= t->scratch_capacity) {
      *out = w;
      return true;
    }
    // Half as much again and some spare room: a length of 1000 asks for 1000 + 500 + 1025 = 2525
    // bytes. The 64-bit sum cannot overflow.
    uint64_t grown = uint64_t{w.length} + (uint64_t{w.length} + 1) / 2 + 1025;
    char* block = static_cast<char*>(ast_realloc(t->scratch, grown));
    if (!block) return false;
    t->scratch = block;
    t->scratch_capacity = grown;
  }
  return false;
}

namespace {

// The statement's source text from its first token to its last, as written.
void write_source(const TokenTable& t, uint32_t first, uint32_t end, TextWriter* out) {
  // The range may end in newline tokens; they are dropped because one line feed is written below.
  uint32_t last = end - 1;
  while (last > first && kind_at(t, last, K::newline)) --last;
  uint32_t from = t.tokens[first].start;
  writer_append_text(out, t.text + from, t.tokens[last].end - from);
  writer_append(out, '\n');
}

}  // namespace

ErrorCode rendering_reads_back(const TokenTable& t, uint32_t first, uint32_t end, const char* text, size_t length) {
  // Both checks are needed: the first sees a text that splits into two statements, the second a
  // token that was lost, added or changed.
  ErrorCode code = reads_back_as_one_statement(text, length);
  if (code != ErrorCode::none) return code;
  return lexes_to(t, first, end, text, length) ? ErrorCode::none : ErrorCode::malformed_input;
}

// Tries levels 2, 1 and 0 in turn, lowering the style with them, until a rendering reads back, and
// otherwise writes the source. A false return makes format_pass report out of memory. Text goes to
// out after its check, so rejected layouts leave nothing there.
bool emit_statement(TokenTable* t, LayoutContext& c, uint32_t first, uint32_t end, TextWriter* out) {
  c.level = 2;
  if (c.style > 2) c.style = 2;
  TextWriter r;
  // Decided once from the first style; a style lowered to 0 further down does not switch to
  // keeping breaks.
  const bool keep = c.keep_breaks && c.style == 0;
  if (!render_to_scratch(t, c, first, end, keep, &r)) return false;
  ErrorCode check = rendering_reads_back(*t, first, end, t->scratch, r.length);
  if (check != ErrorCode::none) {
    if (check == ErrorCode::out_of_memory) return false;
    c.level = 1;
    if (c.style > 1) c.style = 1;
    if (!render_to_scratch(t, c, first, end, keep, &r)) return false;
    check = rendering_reads_back(*t, first, end, t->scratch, r.length);
    if (check != ErrorCode::none) {
      if (check == ErrorCode::out_of_memory) return false;
      c.level = 0;
      c.style = 0;
      if (!render_to_scratch(t, c, first, end, keep, &r)) return false;
      // One line can still fail: a comment inside it swallows the rest of the
      // line. The statement is then written as it stands in the source.
      check = rendering_reads_back(*t, first, end, t->scratch, r.length);
      if (check == ErrorCode::out_of_memory) return false;
      if (check != ErrorCode::none) {
        write_source(*t, first, end, out);
        return true;
      }
    }
  }
  // A body or formula above the limit cannot fit into a rendering of 8190 bytes or fewer, so the
  // extra parse is spared for those.
  if (r.length >= kStoredTextLimit + 1 && (token_is(*t, first, "view") || token_is(*t, first, "table")) &&
      unstorable_rendering(t->scratch, r.length)) {
    write_source(*t, first, end, out);
    return true;
  }
  writer_append_text(out, t->scratch, r.length);
  return true;
}

ErrorCode format_pass(TokenTable* t, FormatOptions options, TextWriter* w) {
  // A blank line is remembered here and written when something follows it, so several in a row
  // become one and none is left at the end.
  bool blank_due = false;
  bool written = false;
  auto write_comment = [&](uint32_t i) {
    if (blank_due) writer_append(w, '\n');
    write_token(*t, i, w);
    writer_append(w, '\n');
    blank_due = false;
    written = true;
  };
  for (uint32_t i = 0; i < t->count;) {
    if (kind_at(*t, i, K::comment)) {
      write_comment(i);
      ++i;
    } else if (kind_at(*t, i, K::separator)) {
      // A separator is set off by a blank line even if the source had none, except at the start of
      // the output.
      if (written) writer_append(w, '\n');
      write_token(*t, i, w);
      writer_append(w, '\n');
      blank_due = true;
      written = true;
      ++i;
    } else if (kind_at(*t, i, K::newline)) {
      if (line_feeds(*t, i) >= 2 && written) blank_due = true;
      ++i;
    } else {
      StatementRange r = statement_range(*t, i);
      if (blank_due) writer_append(w, '\n');
      LayoutContext c;
      c.tokens = t;
      c.width = options.width;
      c.keep_breaks = options.keep_breaks;
      c.statement_start = i;
      c.style = statement_style(*t, i, r.end);
      if (!emit_statement(t, c, i, r.end, w)) return ErrorCode::out_of_memory;
      blank_due = true;
      written = true;
      // These are the comments taken off the statement's end. The first gets a blank line above
      // it, and write_comment then clears blank_due, so a comment directly above the next
      // statement stays attached to it.
      for (uint32_t j = r.end; j < r.resume; ++j) {
        if (kind_at(*t, j, K::comment)) {
          write_comment(j);
        } else if (kind_at(*t, j, K::newline) && line_feeds(*t, j) >= 2) {
          blank_due = true;
        }
      }
      // Continues at resume, not at r.end, or the comments just written would appear twice.
      i = r.resume;
    }
  }
  return ErrorCode::none;
}

// Whether the text lexes to the tokens [first, end) of the table, newlines
// aside, by the read-back rules (blob letters folded, trailing blanks of
// separators and comments dropped).
bool lexes_to(const TokenTable& t, uint32_t first, uint32_t end, const char* text, size_t length) {
  Lexer lx;
  lexer_init(&lx, text, static_cast<uint32_t>(length));
  lx.comments_as_tokens = true;
  LexToken out = lex_next_token(&lx);
  for (uint32_t i = first; i < end; ++i) {
    if (kind_at(t, i, K::newline)) continue;
    while (out.kind == K::newline) out = lex_next_token(&lx);
    // An early end or a token of another kind means that the layout changed how the text lexes,
    // for instance by joining two words.
    if (out.kind == K::end || static_cast<uint8_t>(out.kind) != t.tokens[i].kind) return false;
    const char* a;
    uint32_t al;
    token_text(t, i, &a, &al);
    const char* b = text + out.start_offset;
    uint32_t bl = out.end_offset - out.start_offset;
    if (out.kind == K::separator || out.kind == K::comment) {
      while (bl > 0 && (b[bl - 1] == ' ' || b[bl - 1] == '\t' || b[bl - 1] == '\r')) --bl;
    }
    if (al != bl) return false;
    const bool blob = out.kind == K::blob;
    for (uint32_t j = 0; j < al; ++j) {
      char x = a[j], y = b[j];
      if (blob) {
        if (x >= 'A' && x <= 'F') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'F') y = static_cast<char>(y + 32);
      }
      if (x != y) return false;
    }
    out = lex_next_token(&lx);
  }
  while (out.kind == K::newline) out = lex_next_token(&lx);
  // Tokens left over on the text's side count as a difference as well.
  return out.kind == K::end;
}

ErrorCode read_back_check(const TokenTable& t, const char* formatted, size_t length) {
  Diagnostic d;
  if (diagnose_text(formatted, length, &d, true)) {
    // The source parsed before, so an error in the formatted text is the formatter's own and is
    // reported as internal.
    return d.code == ErrorCode::out_of_memory ? ErrorCode::out_of_memory : ErrorCode::internal_error;
  }
  // Kinds and texts are compared, never roles, so the formatted side is lexed
  // as the listing lexes it, without the word roles.
  return lexes_to(t, 0, t.count, formatted, length) ? ErrorCode::none : ErrorCode::internal_error;
}

// Returns the formatted length without the NUL. If the buffer is missing or too small the code is
// still none, so the caller must compare the length with its capacity before using the text.
FormatResult format_text(const char* text, size_t length, FormatOptions options, char* buffer, size_t capacity) {
  if (!buffer) capacity = 0;
  if (!text || length == 0) {
    if (capacity >= 1) buffer[0] = '\0';
    return FormatResult{ErrorCode::none, 0};
  }
  if (length >= 0x7FFFFFFFu) return FormatResult{ErrorCode::too_large, 0};
  TokenTable t;
  uint32_t prefix = 0;
  ErrorCode code = prepare_token_table(text, length, true, &t, &prefix);
  if (code != ErrorCode::none) return FormatResult{code, 0};
  TextWriter w;
  w.capacity = capacity;
  w.buffer = buffer;
  // Whatever blanks surrounded the word in the source, eight bytes are written: the word and one
  // blank.
  if (prefix > 0) writer_append_text(&w, "preview ", 8);
  code = format_pass(&t, options, &w);
  // This flag is apart from the pass's own result, so it has to be looked at before the output is
  // accepted.
  if (code == ErrorCode::none && t.role_failed) code = ErrorCode::out_of_memory;
  if (code != ErrorCode::none) {
    free_token_table(&t);
    return FormatResult{code, 0};
  }
  const uint32_t total = w.length;
  // One more byte is needed for the NUL, and the 64-bit sum keeps the addition from wrapping. The
  // whole-text check is skipped here because the buffer holds at most a part.
  if (capacity == 0 || capacity < uint64_t{total} + 1) {
    free_token_table(&t);
    return FormatResult{ErrorCode::none, total};
  }
  buffer[total] = '\0';
  // Skips the eight bytes written above, not the source prefix, which may be longer; the token
  // table has no entry for the word.
  uint32_t skip = prefix > 0 ? 8 : 0;
  code = read_back_check(t, buffer + skip, total - skip);
  free_token_table(&t);
  if (code != ErrorCode::none) return FormatResult{code, 0};
  return FormatResult{ErrorCode::none, total};
}

}  // namespace zeq
