// Helpers of the verbs that fold, spread and combine rows: group and
// group/ranges, pivot, attach, append and the diff source. Their entry
// points (parse_group, parse_pivot, parse_attach_verb, parse_append_verb,
// parse_diff_source) are declared in parser.h with the other verbs and follow
// its contract: the parser stands on the verb's word, a pipeline handed in is
// owned and freed on failure, and the first error is stored in the parser.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "lang/parse/parser_state.h"

namespace zeq {

constexpr uint32_t kMaxGroupKeys = 32;
constexpr uint32_t kMaxRangeWrittenKeys = 30;
constexpr uint32_t kMaxPivotColumns = 64;
constexpr uint32_t kMaxAttachConditions = 8;
constexpr uint16_t kMaxDiffKeys = 16;
constexpr uint16_t kMaxDiffPrecisions = 64;

// --- group/ranges ----------------------------------------------------------
struct RangeOptions {
  ExprNode* start;  // a column reference or null
  ExprNode* end;    // likewise
  ExprNode* gap;    // a literal or null
};
// One `start:`, `end:` or `gap:` option; the current token is its word.
bool parse_range_option(Parser* parser, RangeOptions* options);
// The two range keys: start and end themselves, or <start>_start and
// <start>_end over the start column when no end was written. Takes the
// columns over on success.
bool make_range_keys(RangeOptions* options, ExprNode** first, ExprNode** second);
void free_range_options(RangeOptions* options);

// --- pivot -----------------------------------------------------------------
// One column of `cols: [...]`: its key value and its header.
bool parse_pivot_column(Parser* parser, PivotColumn* column);
// The value after `header:`.
bool parse_pivot_column_value(Parser* parser, Value* value);
// Rebuilds the show that a reduce block put over its computed entries on top
// of the pivot, so that a computed cell is computed per output column. Takes
// the pivot and the show; errors stand at `pivot_word`.
ExprNode* pivot_apply_computed_cell(Parser* parser, ExprNode* pivot, ExprNode* show, bool cell_written,
                                    const LexToken& pivot_word);
struct CellRefs {
  const char* aggregate;  // the first aggregate name met, or null
  uint16_t aggregate_length;
  uint32_t count;  // 1 for the first, plus one per later reference of another name
  bool by_key;     // the by key is referenced
};
void scan_cell_refs(const ExprNode* expression, const ExprNode* reduce, const char* by_key, uint16_t by_length,
                    CellRefs* refs);
void rename_column_refs(ExprNode* expression, const char* old_name, uint16_t old_length, const char* new_name,
                        uint16_t new_length);

// --- attach ----------------------------------------------------------------
// Appends the comparison leaves of a tree of and nodes, left before right;
// false at any other node or past `limit` entries.
bool collect_join_comparisons(ExprNode* tree, ExprNode** out, uint32_t* count, uint32_t limit);

// --- diff ------------------------------------------------------------------
ExprNode* parse_diff_side(Parser* parser);
bool parse_diff_block(Parser* parser, TwoSourceSpec* spec);
ExprNode* parse_precision_value(Parser* parser);

}  // namespace zeq
