/*
 * Carries the state the grammar functions share: the current token, the first error, the nesting
 * depth and, for completion, what could stand at the cursor. Tokens come in through parser_start
 * and parser_advance, and a stored error turns later ones into end tokens, so the descent winds
 * down. During completion the token stream is cut at the cursor, and keyword tests and expectation
 * marks double as reports into the thread's hooks. Depth is counted on the way down, with a peak
 * from which the height of a finished tree is measured.
 */
#include "lang/parse/parser_state.h"

#include <cstring>

#include "core/error_catalogue.h"

namespace zeq {

const char kCommaHint[] = "the items of a block are separated by spaces, not commas: show [name born]";
// The number is written out by hand, as is the one in the next text, so both must follow
// kMaxParseDepth and kMaxListCount.
const char kDepthMessage[] = "the statement nests too deeply: at most 1000 levels of brackets, operators and verbs";
const char kListLimitMessage[] = "the list is too long: at most 65535 elements";
const char kReservedWordMessage[] =
    "a word of the language cannot be a name here (it is reserved): choose another name";

namespace {

thread_local CompletionHooks t_hooks;
// Whether this thread is included in g_completion_parses; it lets begin run twice, or end run
// without begin, without upsetting the count.
thread_local bool t_counted = false;

bool same_text(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

}  // namespace

CompletionHooks& completion_hooks() { return t_hooks; }

// Zero lets mark_expected leave after one load. Relaxed order is enough: the count guards no data,
// and the hooks a thread reads are its own.
std::atomic<uint32_t> g_completion_parses{0};

void completion_hooks_begin(CompletionCursor* cursor) {
  if (!t_counted) {
    g_completion_parses.fetch_add(1, std::memory_order_relaxed);
    t_counted = true;
  }
  t_hooks.active_cursor = cursor;
  t_hooks.cursor_word = nullptr;
}

void completion_hooks_end() {
  t_hooks = CompletionHooks{};
  if (t_counted) {
    g_completion_parses.fetch_sub(1, std::memory_order_relaxed);
    t_counted = false;
  }
}

// Resets the whole parser, so a completion cursor has to be set after this and before parser_start
// reads the first token.
void parser_setup(Parser* p, const char* text, size_t length) {
  *p = Parser{};
  // Offsets are 32 bits wide. A text of 0xFFFFFFFF bytes or more gets an empty lexer and a stored
  // error, so parser_start yields an end token without lexing.
  bool too_large = length >= 0xFFFFFFFFu;
  lexer_init(&p->lexer, text, too_large ? 0 : static_cast<uint32_t>(length));
  p->error_span = ErrorSpan{0, 1, 1, 0, 1, 1};
  if (too_large) {
    p->error_code = ErrorCode::too_large;
    p->error_set = true;
  }
}

void parser_start(Parser* p) {
  if (p->error_set) {
    p->current = LexToken{};
    p->current.kind = LexTokenKind::end;
    return;
  }
  const LexToken t = p->completion ? lex_next_token_to_cursor(p) : lex_next_token(&p->lexer);
  // Field by field: the lexer has just written the token field by field, and
  // a copy in wider words would stall on each of those writes.
  LexToken& c = p->current;
  c.kind = t.kind;
  c.text = t.text;
  c.length = t.length;
  c.start_offset = t.start_offset;
  c.start_line = t.start_line;
  c.start_column = t.start_column;
  c.end_offset = t.end_offset;
  c.end_line = t.end_line;
  c.end_column = t.end_column;
  c.error = t.error;
  c.comment = t.comment;
  c.comment_length = t.comment_length;
  if (p->current.kind == LexTokenKind::error) parser_set_error(p, p->current.error, token_span(p->current));
}

void parser_init(Parser* p, const char* text, size_t length) {
  parser_setup(p, text, length);
  parser_start(p);
}

void parser_advance(Parser* p) {
  // After an error the parser stands at an end token for good, and no further text is read.
  if (p->error_set) {
    p->current.kind = LexTokenKind::end;
    return;
  }
  // Newlines and the end leave these marks alone, so they keep telling where the last real token
  // ended.
  if (p->current.kind != LexTokenKind::end && p->current.kind != LexTokenKind::newline) {
    p->previous_end_line = p->current.end_line;
    p->previous_end_offset = p->current.end_offset;
  }
  const LexToken t = p->completion ? lex_next_token_to_cursor(p) : lex_next_token(&p->lexer);
  // Field by field: the lexer has just written the token field by field, and
  // a copy in wider words would stall on each of those writes.
  LexToken& c = p->current;
  c.kind = t.kind;
  c.text = t.text;
  c.length = t.length;
  c.start_offset = t.start_offset;
  c.start_line = t.start_line;
  c.start_column = t.start_column;
  c.end_offset = t.end_offset;
  c.end_line = t.end_line;
  c.end_column = t.end_column;
  c.error = t.error;
  c.comment = t.comment;
  c.comment_length = t.comment_length;
  if (p->current.kind == LexTokenKind::error) parser_set_error(p, p->current.error, token_span(p->current));
}

// Passes tokens on until one touches the cursor, then hands out the cursor word and after it only
// end tokens, so the parser does not see what follows the cursor.
LexToken lex_next_token_to_cursor(Parser* p) {
  CompletionCursor* cc = p->completion;
  uint32_t cursor = cc->cursor_offset;
  if (cc->reached) {
    LexToken t{};
    t.kind = LexTokenKind::end;
    t.start_offset = p->lexer.size;
    t.end_offset = p->lexer.size;
    return t;
  }
  LexToken t = lex_next_token(&p->lexer);
  uint32_t start = t.start_offset;
  uint32_t end = t.end_offset;
  bool is_end = t.kind == LexTokenKind::end;
  bool numeric_or_word = t.kind == LexTokenKind::word || t.kind == LexTokenKind::int_number ||
                         t.kind == LexTokenKind::decimal;
  // A word or number that ends exactly at the cursor is still being typed. In `show name` with the
  // cursor at 6, the second token spans 5 to 9: the word handed out is `n`, length 1, while
  // word_end stays 9.
  if (!is_end && (cursor < end || (numeric_or_word && end == cursor))) {
    if (numeric_or_word) {
      cc->reached = true;
      cc->word_start = start;
      cc->word_end = end;
      cc->word = p->lexer.text + start;
      t_hooks.cursor_word = cc->word;
      LexToken w{};
      w.kind = LexTokenKind::word;
      w.text = cc->word;
      w.length = cursor > start ? static_cast<int32_t>(cursor - start) : 0;
      w.start_offset = start;
      w.end_offset = cursor;
      return w;
    }
  } else if (!is_end && start < cursor) {
    // Other tokens may end right at the cursor, such as an open bracket; they pass as they are,
    // and the next call deals with the cursor.
    return t;
  }
  // Reached at the end of the text, or when the cursor lies in or before a token that is neither
  // word nor number: an empty word at the cursor takes that token's place.
  cc->reached = true;
  cc->word_start = cursor;
  cc->word_end = cursor;
  cc->word = p->lexer.text + cursor;
  t_hooks.cursor_word = cc->word;
  LexToken w{};
  w.kind = LexTokenKind::word;
  w.text = cc->word;
  w.length = 0;
  w.start_offset = cursor;
  w.end_offset = cursor;
  return w;
}

// Looks ahead on saved state: lexer and cursor are put back, so `reached` is undone too. An error
// token met here is not stored; that happens when parser_advance comes to it.
void parser_peek2(Parser* p, LexToken* first, LexToken* second) {
  *first = LexToken{};
  if (second) *second = LexToken{};
  if (p->error_set) return;
  Lexer saved_lexer = p->lexer;
  if (p->completion) {
    // The cursor-word hook stays set when the look-ahead reached it, so that a
    // keyword test on the peeked token reports; no earlier token can equal it.
    CompletionCursor saved_cursor = *p->completion;
    *first = lex_next_token_to_cursor(p);
    if (second) *second = lex_next_token_to_cursor(p);
    *p->completion = saved_cursor;
  } else {
    *first = lex_next_token(&p->lexer);
    if (second) *second = lex_next_token(&p->lexer);
  }
  p->lexer = saved_lexer;
}

LexToken parser_peek(Parser* p) {
  LexToken t;
  parser_peek2(p, &t, nullptr);
  return t;
}

ErrorSpan token_span(const LexToken& t) {
  return ErrorSpan{t.start_offset, t.start_line, t.start_column, t.end_offset, t.end_line, t.end_column};
}

namespace {

// Answers whether the error was stored by this call.
bool store_error(Parser* p, ErrorCode code, const ErrorSpan& span) {
  // The first error wins, as later ones tend to follow from it. Only out_of_memory replaces
  // another code, with its own span and without the old message; the answer is false even then, so
  // no new message is attached.
  if (p->error_set) {
    if (code == ErrorCode::out_of_memory && p->error_code != ErrorCode::out_of_memory) {
      p->error_code = code;
      p->error_span = span;
      p->error_message = nullptr;
    }
    return false;
  }
  p->error_code = code;
  p->error_span = span;
  p->error_message = (code == ErrorCode::malformed_input && comma_inside_block(p)) ? kCommaHint : nullptr;
  p->error_set = true;
  return true;
}

}  // namespace

void parser_set_error(Parser* p, ErrorCode code, const ErrorSpan& span) { store_error(p, code, span); }

void parser_set_error_message(Parser* p, ErrorCode code, const ErrorSpan& span, const char* message) {
  // The pointer is kept, not copied, so the text must live as long as the parser's error is read.
  // It also displaces the comma hint.
  if (store_error(p, code, span) && code != ErrorCode::out_of_memory && message) p->error_message = message;
}

void parser_fail(Parser* p, ErrorCode code) { store_error(p, code, token_span(p->current)); }

void parser_fail_message(Parser* p, ErrorCode code, const char* message) {
  parser_set_error_message(p, code, token_span(p->current), message);
}

void parser_fail_at(Parser* p, ErrorCode code, const LexToken& token, const char* message) {
  parser_set_error_message(p, code, token_span(token), message);
}

void parser_syntax_error(Parser* p) {
  parser_fail(p, p->current.kind == LexTokenKind::end ? ErrorCode::incomplete_input : ErrorCode::malformed_input);
}

void parser_out_of_memory(Parser* p) { parser_fail(p, ErrorCode::out_of_memory); }

bool parser_list_has_room(Parser* p, uint64_t count, const LexToken& token) {
  if (count < kMaxListCount) return true;
  parser_fail_at(p, ErrorCode::too_large, token, kListLimitMessage);
  return false;
}

const char* parser_error_text(const Parser* p) {
  if (!p->error_set) return "";
  if (p->error_message) return p->error_message;
  return error_message(p->error_code);
}

void skip_newlines(Parser* p) {
  while (p->current.kind == LexTokenKind::newline) parser_advance(p);
}

bool expect_token(Parser* p, LexTokenKind kind) {
  switch (kind) {
    case LexTokenKind::word: mark_expected(p, Expect::word); break;
    case LexTokenKind::int_number:
    case LexTokenKind::decimal: mark_expected(p, Expect::number); break;
    case LexTokenKind::string: mark_expected(p, Expect::string); break;
    case LexTokenKind::open_bracket: mark_expected(p, Expect::open_bracket); break;
    case LexTokenKind::close_bracket: mark_expected(p, Expect::close_bracket); break;
    case LexTokenKind::open_paren: mark_expected(p, Expect::open_paren); break;
    case LexTokenKind::close_paren: mark_expected(p, Expect::close_paren); break;
    case LexTokenKind::slash: mark_expected(p, Expect::slash); break;
    default: break;
  }
  if (p->current.kind == kind) {
    parser_advance(p);
    return true;
  }
  if (!p->error_set) parser_syntax_error(p);
  return false;
}

// Identity goes by address, not spelling: the same word elsewhere in the text is not the cursor
// word.
bool token_is_cursor_word_here(const LexToken& t) { return t_hooks.cursor_word && t.text == t_hooks.cursor_word; }

// At the cursor all the words are offered and none matches, even one typed in full, so the caller
// goes on to its other alternatives.
bool token_word_in(const LexToken& t, const char* const* words, size_t count) {
  if (token_is_cursor_word(t)) {
    for (size_t i = 0; i < count; ++i) report_keyword(words[i]);
    return false;
  }
  return token_in_list(t, words, count);
}

bool token_in_list(const LexToken& t, const char* const* words, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (token_text_is(t, words[i])) return true;
  }
  return false;
}

void report_keyword(const char* keyword) { record_expected_keyword(keyword); }

bool parser_word_is(Parser* p, const char* keyword) {
  if (p->current.kind != LexTokenKind::word) return false;
  return token_word_is(p->current, keyword);
}

bool token_word_is(const LexToken& t, const char* keyword) {
  if (token_is_cursor_word(t)) {
    report_keyword(keyword);
    return false;
  }
  return token_text_is(t, keyword);
}

bool token_word_is_quiet(const LexToken& t, const char* keyword, bool offer) {
  if (token_is_cursor_word(t)) {
    if (offer) report_keyword(keyword);
    return false;
  }
  return token_text_is(t, keyword);
}

void mark_expected(Parser* p, Expect flag) {
  if (g_completion_parses.load(std::memory_order_relaxed) == 0) return;
  CompletionCursor* cc = t_hooks.active_cursor;
  if (!cc || !cc->expected || !cc->word || p->current.text != cc->word) return;
  ExpectedSet* e = cc->expected;
  switch (flag) {
    case Expect::word: e->word = true; break;
    case Expect::table_name:
    case Expect::column_name:
    case Expect::link_name:
      e->word = true;
      if (e->name_kind == 0) {
        e->name_kind = static_cast<uint8_t>(flag == Expect::table_name    ? NameKind::table
                                            : flag == Expect::column_name ? NameKind::column
                                                                          : NameKind::link);
      }
      break;
    case Expect::open_bracket: e->open_bracket = true; break;
    case Expect::open_paren: e->open_paren = true; break;
    case Expect::number: e->number = true; break;
    case Expect::string: e->string = true; break;
    case Expect::slash: e->slash = true; break;
    case Expect::close_bracket: e->close_bracket = true; break;
    case Expect::close_paren: e->close_paren = true; break;
  }
}

bool comma_inside_block(const Parser* p) {
  const LexToken& t = p->current;
  if (t.kind != LexTokenKind::comma || t.start_offset >= p->lexer.size) return false;
  const char* text = p->lexer.text;
  char open[64];
  uint32_t depth = 0;
  for (uint32_t i = 0; i < t.start_offset; ++i) {
    char c = text[i];
    if (c == '[' || c == '(') {
      if (depth < 64) open[depth++] = c;
    } else if (c == ']' || c == ')') {
      if (depth > 0) --depth;
    } else if (c == '"') {
      // Brackets within a string must not count; a backslash takes the character after it along,
      // so an escaped quote does not end the string.
      for (++i; i < t.start_offset && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == ';') {
      while (i + 1 < t.start_offset && text[i + 1] != '\n') ++i;
    }
  }
  // The innermost open bracket decides: the comma in `show [name, born]` answers true, the one in
  // `[f(a, b)]` false.
  return depth > 0 && open[depth - 1] == '[';
}

// Keeps the pointer, so keywords must outlive the set. Repeats are dropped, and so is whatever
// comes once the array is full.
void record_expected_keyword(const char* keyword) {
  CompletionCursor* cc = t_hooks.active_cursor;
  if (!cc || !cc->expected || !keyword) return;
  ExpectedSet* e = cc->expected;
  for (uint32_t i = 0; i < e->keyword_count; ++i) {
    if (same_text(e->keywords[i], keyword)) return;
  }
  if (e->keyword_count >= kMaxExpectedKeywords) return;
  e->keywords[e->keyword_count++] = keyword;
}

// A refused level is not counted, so parser_leave_level belongs only after a true answer.
bool parser_enter_level(Parser* p) {
  if (p->depth >= kMaxParseDepth) {
    parser_fail_message(p, ErrorCode::too_large, kDepthMessage);
    return false;
  }
  ++p->depth;
  if (p->peak < p->depth) p->peak = p->depth;
  return true;
}

void parser_leave_level(Parser* p) {
  if (p->depth > 0) --p->depth;
}

// Lowers peak to the present depth to measure afresh; the old peak travels in the mark until
// height_end.
HeightMark height_begin(Parser* p) {
  HeightMark m{p->peak};
  p->peak = p->depth;
  return m;
}

// Must run at the depth of its height_begin. With depth 3 and an old peak of 9, a subtree reaching
// 7 gives 7 - 3 = 4, and peak goes back to 9 for the enclosing measurement.
uint32_t height_end(Parser* p, HeightMark m) {
  uint32_t h = p->peak > p->depth ? p->peak - p->depth : 0;
  if (p->peak < m.saved_peak) p->peak = m.saved_peak;
  return h;
}

// Charges a finished tree's height without entering levels: depth stays and peak rises, so an
// enclosing height_end sees it. The sum is 64 bits wide and cannot wrap.
bool parser_raise_height(Parser* p, uint32_t height) {
  uint64_t level = uint64_t{p->depth} + height;
  if (level > kMaxParseDepth) {
    parser_fail_message(p, ErrorCode::too_large, kDepthMessage);
    return false;
  }
  if (p->peak < level) p->peak = static_cast<uint32_t>(level);
  return true;
}

}  // namespace zeq
