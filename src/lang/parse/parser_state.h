// The parser record: a lexer, one token of look-ahead, a single error slot and
// the optional completion cursor. Every parse function of the language takes a
// Parser positioned on the first token of its construct, advances with
// parser_advance and returns its result or nothing; failures go to the error
// slot, where the first error stays (except that 40002 replaces any other).
// After an error every advance yields the end token, so all loops stop.
//
// Completion parses use the same code. The completion engine sets this
// thread's hooks (CompletionHooks) and a CompletionCursor; the keyword tests
// then report every keyword tried against the word at the cursor, and
// mark_expected records which kinds of token may stand there.
//
// Threads: a Parser, its CompletionCursor and ExpectedSet belong to one thread
// at a time. The hooks are per thread, so completion parses on two threads do
// not see each other. The record owns nothing; dropping it needs no clean-up.
//
// Depth: the parser recurses and so does every tree walker. Nesting (brackets,
// prefix operators, calls, sub-queries) raises `depth`; a node built over
// already parsed operands (a chain of `or`, `+`, verbs, ...) raises the
// measured height instead. Past kMaxParseDepth either way the parse stops with
// 10008, so no tree deeper than that is ever handed out.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/error_code.h"
#include "core/expr_node.h"
#include "lang/parse/lexer.h"

namespace zeq {

constexpr uint32_t kMaxParseDepth = 1000;
constexpr uint32_t kMaxPipelineVerbs = 1000;
constexpr uint32_t kMaxExpectedKeywords = 96;
extern const char kCommaHint[];
extern const char kDepthMessage[];
extern const char kListLimitMessage[];
extern const char kReservedWordMessage[];

enum class NameKind : uint8_t { none = 0, table = 1, column = 2, link = 3 };

// What the grammar expects at the cursor. The first part is written by the
// parser; the replace/prefix fields belong to the completion engine.
struct ExpectedSet {
  const char* keywords[kMaxExpectedKeywords];
  uint32_t keyword_count;
  bool word;
  uint8_t name_kind;  // NameKind; the first kind recorded stays
  bool open_bracket;
  bool open_paren;
  bool number;
  bool string;
  bool slash;
  bool close_bracket;
  bool close_paren;
  uint32_t replace_start;
  int32_t replace_length;
  uint32_t prefix_start;
  uint32_t prefix_length;
};

struct CompletionCursor {
  const char* text;
  uint32_t size;
  uint32_t cursor_offset;
  bool reached;
  const char* word;  // start of the word at the cursor, once reached
  uint32_t word_start;
  uint32_t word_end;
  ExpectedSet* expected;
};

// The completion state of this thread. Only the completion engine sets it
// (completion_hooks_begin before its parse, completion_hooks_end after);
// while a cursor is active the parser records the keywords it expects there
// (record_expected_keyword).
struct CompletionHooks {
  CompletionCursor* active_cursor = nullptr;
  const char* cursor_word = nullptr;
};
CompletionHooks& completion_hooks();
void completion_hooks_begin(CompletionCursor* cursor);
void completion_hooks_end();

// One aggregate call collected from a computed reduce entry.
struct CollectedAggregate {
  uint8_t function;  // AggFunc
  AggOptions options;
  ExprNode* argument;
  bool consumed;
};

constexpr uint16_t kMaxCollectedAggregates = 32;

struct AggCollector {
  uint16_t count;
  uint16_t base;  // the hidden number of the first call collected here
  CollectedAggregate calls[kMaxCollectedAggregates];
};

struct ErrorSpan {
  uint32_t start_offset;
  uint32_t start_line;
  uint32_t start_column;
  uint32_t end_offset;
  uint32_t end_line;
  uint32_t end_column;
};

struct Parser {
  Lexer lexer;
  LexToken current;
  uint32_t previous_end_line;
  uint32_t previous_end_offset;  // end of the last token stepped over (newlines aside)
  ErrorCode error_code;
  ErrorSpan error_span;
  const char* error_message;  // null: the catalogue message of the code
  bool error_set;
  CompletionCursor* completion;
  uint32_t insert_batch_size;
  AggCollector* agg_collector;
  int32_t agg_depth;
  ExprNode* last_show;
  // Depth guard (see above).
  uint32_t depth;
  uint32_t peak;
};

// The start state without the first token, so that a caller can set the
// completion cursor or the insert batch size; then parser_start reads it.
// parser_init does both. A text of 2^32 - 1 bytes or more is refused with 10008.
void parser_setup(Parser* parser, const char* text, size_t length);
void parser_start(Parser* parser);
void parser_init(Parser* parser, const char* text, size_t length);

void parser_advance(Parser* parser);
LexToken lex_next_token_to_cursor(Parser* parser);
// The token after the current one, read without consuming anything.
LexToken parser_peek(Parser* parser);
// The two tokens after the current one, likewise.
void parser_peek2(Parser* parser, LexToken* first, LexToken* second);

ErrorSpan token_span(const LexToken& token);
// First error wins; 40002 replaces another code. A 10005 gets the comma hint
// when the current token is a comma inside a bracket block.
void parser_set_error(Parser* parser, ErrorCode code, const ErrorSpan& span);
// The same with the parser's own message (replacing the hint) when stored.
void parser_set_error_message(Parser* parser, ErrorCode code, const ErrorSpan& span, const char* message);
void parser_fail(Parser* parser, ErrorCode code);
void parser_fail_message(Parser* parser, ErrorCode code, const char* message);
void parser_fail_at(Parser* parser, ErrorCode code, const LexToken& token, const char* message = nullptr);
// The missing-token error: 10006 at the end of the text, else 10005.
void parser_syntax_error(Parser* parser);
// 40002 at the current token.
void parser_out_of_memory(Parser* parser);
// Whether a list of `count` elements takes one more (kMaxListCount); 10008 at
// the token otherwise.
bool parser_list_has_room(Parser* parser, uint64_t count, const LexToken& token);
// The message shown for the stored error: the parser's own or the catalogue's.
const char* parser_error_text(const Parser* parser);

bool expect_token(Parser* parser, LexTokenKind kind);
void skip_newlines(Parser* parser);

bool parser_word_is(Parser* parser, const char* keyword);
bool token_word_is(const LexToken& token, const char* keyword);
bool token_word_is_quiet(const LexToken& token, const char* keyword, bool offer);
// Whether the token is one of the words, with no completion side effects.
bool token_in_list(const LexToken& token, const char* const* words, size_t count);
// The same test as token_word_is for each word in turn: at the cursor word
// every word is reported, in order, and the answer is false.
bool token_word_in(const LexToken& token, const char* const* words, size_t count);
// Byte-exact comparison without completion side effects. Keyword tests run for
// every word the grammar meets, so the first byte is looked at before the length.
inline bool token_text_is(const LexToken& token, const char* keyword) {
  if (token.length <= 0 || !token.text || keyword[0] == '\0' || token.text[0] != keyword[0]) return false;
  if (token.length == 1) return keyword[1] == '\0';
  if (token.text[1] != keyword[1]) return false;
  size_t n = std::strlen(keyword);
  return static_cast<size_t>(token.length) == n && std::memcmp(token.text, keyword, n) == 0;
}
// How many threads run a completion parse now: while none does, no token is
// the cursor word, and the per-thread hooks need not be looked at.
extern std::atomic<uint32_t> g_completion_parses;
bool token_is_cursor_word_here(const LexToken& token);
inline bool token_is_cursor_word(const LexToken& token) {
  return g_completion_parses.load(std::memory_order_relaxed) != 0 && token_is_cursor_word_here(token);
}
void report_keyword(const char* keyword);

enum class Expect : uint8_t {
  word,
  table_name,
  column_name,
  link_name,
  open_bracket,
  open_paren,
  number,
  string,
  slash,
  close_bracket,
  close_paren,
};
void mark_expected(Parser* parser, Expect flag);
bool comma_inside_block(const Parser* parser);
void record_expected_keyword(const char* keyword);

// Depth guard.
bool parser_enter_level(Parser* parser);
void parser_leave_level(Parser* parser);
struct HeightMark {
  uint32_t saved_peak;
};
HeightMark height_begin(Parser* parser);
// The height of what was parsed since the mark, in levels above the current depth.
uint32_t height_end(Parser* parser, HeightMark mark);
// Records that a tree of this height stands at the current depth; 10008 past the cap.
bool parser_raise_height(Parser* parser, uint32_t height);

// Enters a level for the scope of the guard; check ok() before parsing on.
class LevelGuard {
 public:
  explicit LevelGuard(Parser* parser) : parser_(parser), ok_(parser_enter_level(parser)) {}
  ~LevelGuard() {
    if (ok_) parser_leave_level(parser_);
  }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  Parser* parser_;
  bool ok_;
};

}  // namespace zeq
