// The canonical formatter of ZEQ programs, with the layout JSON and the
// style hints that share its entry steps. The formatter works on the token
// listing of the text, never on the parse tree: every token is written as
// spelled (blob letters in lower case), one space or none between tokens by
// fixed rules, line breaks and indentation by the statement layout within a
// width. The parser only says whether the input is a program, whether the
// output still is one (a read-back check), and how long the texts that long
// view and table statements store would become.
//
// Threads: any; nothing is kept between calls. Every block allocated here is
// a query-tree block (ast_alloc) freed before the call returns.
//
// Output convention: the full length is answered also when the buffer is too
// small; what fits is written, and a NUL only when there is room for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error_code.h"
#include "lang/tools/token_listing.h"

namespace zeq {

struct FormatOptions {
  uint32_t width = 120;  // 0: no line is broken for its length
  bool keep_breaks = false;
};

struct FormatResult {
  ErrorCode code;
  uint32_t length;
};

struct TokenTable {
  const char* text = nullptr;  // the whole input, a `preview` prefix included
  uint32_t length = 0;
  ListedToken* tokens = nullptr;  // offsets count from the start of `text`
  uint32_t count = 0;
  uint32_t* partner = nullptr;  // the matching bracket or paren; kNoPartner otherwise
  char* scratch = nullptr;
  uint64_t scratch_capacity = 0;
  // Roles are decided when first asked (is_keyword_word); a decision that ran
  // out of memory is remembered here and fails the call with 40002.
  mutable bool role_failed = false;
};
constexpr uint32_t kNoPartner = 0xFFFFFFFFu;

struct TextWriter {
  uint64_t capacity = 0;  // 0: counting only
  char* buffer = nullptr;
  uint32_t length = 0;  // counts on past the capacity
  uint32_t column = 0;  // characters on the current line
  uint32_t widest = 0;
};

void writer_append(TextWriter* w, char byte);
void writer_append_text(TextWriter* w, const char* text, size_t length);
void writer_append_spaces(TextWriter* w, uint32_t count);
void writer_append_decimal(TextWriter* w, uint32_t number);

// Token text: separator and comment tokens lose their trailing blanks.
void token_text(const TokenTable& t, uint32_t i, const char** text, uint32_t* length);
void write_token(const TokenTable& t, uint32_t i, TextWriter* w);

ErrorCode build_token_table(const char* text, size_t length, uint32_t prefix_length, TokenTable* table);
void free_token_table(TokenTable* table);

// --- Layout rules ----------------------------------------------------------

enum class BlockKind : uint8_t {
  paren = 0,
  subquery = 1,
  plain = 2,
  sort_keys = 3,
  insert_rows = 4,
  keyword_options = 5,
  table_definition = 6,
  index_marks = 7,
};

struct LayoutContext {
  const TokenTable* tokens;
  uint32_t width = 120;
  bool keep_breaks = false;
  uint32_t statement_start = 0;
  uint8_t style = 0;
  uint8_t level = 2;
};

struct OpenBlock {
  uint32_t open;
  BlockKind kind;
  bool opens;
};
constexpr uint32_t kMaxOpenBlocks = 64;
constexpr int64_t kNone = -1;

bool token_is(const TokenTable& t, int64_t i, const char* word);
bool is_keyword_word(const TokenTable& t, int64_t i);
bool is_connective(const TokenTable& t, int64_t i);
bool is_negated_keyword(const TokenTable& t, int64_t i);
bool is_sort_direction(const TokenTable& t, int64_t i);
bool is_verb_start(const TokenTable& t, uint32_t i, uint32_t skip);
uint8_t statement_style(const TokenTable& t, uint32_t first, uint32_t end);
bool tokens_touch(const TokenTable& t, uint32_t a, uint32_t b);
bool is_refinement_slash(const TokenTable& t, uint32_t i);
bool is_unary_minus(const TokenTable& t, uint32_t i);
bool needs_space(const TokenTable& t, uint32_t left, uint32_t right);
bool ends_value(const TokenTable& t, int64_t i);
bool starts_value(const TokenTable& t, uint32_t i, int64_t previous, uint32_t end);
int64_t previous_token(const TokenTable& t, uint32_t i);
BlockKind block_kind(const TokenTable& t, uint32_t open, uint32_t statement_start);
bool starts_item(const TokenTable& t, BlockKind kind, int64_t previous, uint32_t current, uint32_t close,
                 uint32_t open);
bool starts_index_item(const TokenTable& t, uint32_t current, uint32_t open, uint32_t close);
void track_block(const TokenTable& t, uint32_t statement_start, OpenBlock* stack, uint32_t* depth, uint32_t i);
bool is_show_block(const TokenTable& t, uint32_t open);
bool is_condition_block(const TokenTable& t, uint32_t open);
bool is_after_reduce(const TokenTable& t, uint32_t open);

// The items of a block: calls `item(start, end)` for each, [start, end) in
// token indices. Answers false, stopping, at a comment token.
template <typename F>
bool for_each_item(const TokenTable& t, uint32_t open, uint32_t close, BlockKind kind, F&& item);

struct ItemStats {
  int64_t items;  // -1 when a comment was met
  uint32_t spaced_pairs;
  bool last_is_spaced_pair;
};
int64_t count_block_items(const TokenTable& t, uint32_t open, uint32_t close, uint32_t statement_start);
ItemStats block_item_stats(const TokenTable& t, uint32_t open, uint32_t close, uint32_t statement_start);
bool is_spaced_pair(const TokenTable& t, uint32_t start, uint32_t end);
bool is_packable(const TokenTable& t, uint32_t open, uint32_t close, uint32_t statement_start, int64_t items);
bool block_must_open(const TokenTable& t, uint32_t open, uint32_t statement_start, bool allow);
bool any_block_must_open(const LayoutContext& c, uint32_t start, uint32_t end, bool allow);
int64_t first_block(const TokenTable& t, uint32_t start, uint32_t end);
int64_t next_subquery_block(const TokenTable& t, uint32_t start, uint32_t end, uint32_t statement_start);

// --- Statement layout ------------------------------------------------------

void emit_flat(const LayoutContext& c, uint32_t start, uint32_t end, TextWriter* w);
void emit_range(LayoutContext& c, uint32_t start, uint32_t end, uint32_t indent, TextWriter* w, bool allow);
void emit_segment(LayoutContext& c, uint32_t start, uint32_t end, uint32_t indent, TextWriter* w, int64_t trailing,
                  uint8_t style);
void emit_block_items(LayoutContext& c, uint32_t open, uint32_t close, uint32_t indent, TextWriter* w, uint32_t first);
void emit_item(LayoutContext& c, uint32_t start, uint32_t end, uint32_t indent, TextWriter* w, bool condition);
bool emit_packed_block(LayoutContext& c, uint32_t open, uint32_t close, uint32_t indent, TextWriter* w);
uint32_t pack_items(const LayoutContext& c, uint32_t open, uint32_t close, uint32_t row_width, uint32_t indent,
                    TextWriter* w, int64_t item);
uint32_t packed_row_width(const LayoutContext& c, uint32_t open, uint32_t close, uint32_t rows);
void emit_keep_breaks(LayoutContext& c, uint32_t start, uint32_t end, TextWriter* w);

// --- Entries ---------------------------------------------------------------

FormatResult format_text(const char* text, size_t length, FormatOptions options, char* buffer, size_t capacity);
ErrorCode format_pass(TokenTable* table, FormatOptions options, TextWriter* w);
bool emit_statement(TokenTable* table, LayoutContext& c, uint32_t first, uint32_t end, TextWriter* w);
ErrorCode read_back_check(const TokenTable& table, const char* formatted, size_t length);

// The shared entry steps of the formatter, the layout JSON and the hints:
// the preview prefix, the parse check and the token table. With
// `one_statement`, a prefix must be followed by exactly one statement.
ErrorCode prepare_token_table(const char* text, size_t length, bool one_statement, TokenTable* table,
                              uint32_t* prefix_length);
// Whether a rendering parses as exactly one statement: 0, 40002, or 10005.
ErrorCode reads_back_as_one_statement(const char* text, size_t length);
// Whether the text lexes to the tokens [first, end) of the table, newlines
// aside, by the read-back rules.
bool lexes_to(const TokenTable& t, uint32_t first, uint32_t end, const char* text, size_t length);
// A rendering of [first, end) is used when it parses as one statement of the
// same tokens: a comment placed before other tokens of its line would hide
// them. 0, 40002 or 10005.
ErrorCode rendering_reads_back(const TokenTable& t, uint32_t first, uint32_t end, const char* text, size_t length);
// Renders a statement range into the table's scratch buffer (grown as
// needed); false when memory ran out.
bool render_to_scratch(TokenTable* table, LayoutContext& c, uint32_t first, uint32_t end, bool keep_breaks,
                       TextWriter* out);

// The statement ranges of a program, as the formatter's pass cuts them:
// [first, end) without its tail of newlines and own-line comments.
struct StatementRange {
  uint32_t first;
  uint32_t end;
  uint32_t resume;  // where the walk goes on after the tail
};
// The range of the statement beginning at token i (not a newline, separator or comment).
StatementRange statement_range(const TokenTable& t, uint32_t i);

FormatResult layout_json(const char* text, size_t length, char* buffer, size_t capacity);
FormatResult collect_style_hints(const char* text, size_t length, char* buffer, size_t capacity);
bool is_or_chain(const TokenTable& t, uint32_t start, uint32_t end);
void scan_condition_blocks(const TokenTable& t, TextWriter* w);

// ---------------------------------------------------------------------------

inline bool is_group_open(const ListedToken& k) {
  return k.kind == static_cast<uint8_t>(LexTokenKind::open_bracket) ||
         k.kind == static_cast<uint8_t>(LexTokenKind::open_paren);
}

template <typename F>
bool for_each_item(const TokenTable& t, uint32_t open, uint32_t close, BlockKind kind, F&& item) {
  uint32_t i = open + 1;
  while (i < close && t.tokens[i].kind == static_cast<uint8_t>(LexTokenKind::newline)) ++i;
  if (i >= close) return true;
  uint32_t item_start = i;
  int64_t previous = kNone;
  while (i < close) {
    const ListedToken& k = t.tokens[i];
    if (k.kind == static_cast<uint8_t>(LexTokenKind::newline)) {
      ++i;
      continue;
    }
    if (k.kind == static_cast<uint8_t>(LexTokenKind::comment)) return false;
    if (previous != kNone && starts_item(t, kind, previous, i, close, open)) {
      item(item_start, i);
      item_start = i;
    }
    if (is_group_open(k) && t.partner[i] != kNoPartner && t.partner[i] < close) {
      previous = t.partner[i];
      i = t.partner[i] + 1;
    } else {
      previous = i;
      ++i;
    }
  }
  item(item_start, close);
  return true;
}

}  // namespace zeq
