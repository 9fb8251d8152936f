// The reduce block and its entries: plain aggregates, arithmetic entries over
// aggregates (postfix step lists the reduce stage runs itself), general
// computed entries (hidden aggregates plus an expression shown afterwards)
// and quartiles. Group and pivot build on the same records.
//
// Hidden names: a general computed entry such as `a: round/to(avg(x), 2)`
// becomes the hidden aggregate entry %h0 and the show item a =
// round/to(%h0, 2); an arithmetic part split out of one, such as
// sum(a) / sum(b) in `m: sum(a) / sum(b) + x`, becomes the step entry %c0.
// A written name can never begin with '%', so hidden names never clash.
//
// Ownership: ReduceParse belongs to the caller for one block and starts
// zeroed. After parse_reduce succeeds it still holds the computed
// expressions; wrap_computed_entries takes them, or free_reduce_parse gives
// them back. Everything here runs on the parser's thread.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "lang/parse/parser_state.h"

namespace zeq {

constexpr uint16_t kMaxReduceNames = 32;
constexpr uint32_t kMaxArithSteps = 48;

struct ReduceParse {
  uint16_t count;                           // names recorded, at most 32
  char names[kMaxReduceNames][kNameBytes];  // in the order written; hidden entries are not recorded
  uint16_t name_lengths[kMaxReduceNames];
  ExprNode* computed[kMaxReduceNames];  // the expression of a general computed entry, or null
  bool has_computed;
  int16_t hidden_count;     // aggregates collected in the block so far
  uint16_t computed_count;  // %c names used so far
};

// Frees the computed expressions still held and clears them.
void free_reduce_parse(ReduceParse* reduce_parse);

// `reduce [ ... ]` over the input; the current token is the word reduce.
// On failure the input and all that was built are freed.
ExprNode* parse_reduce(Parser* parser, ExprNode* input, ReduceParse* reduce_parse);

// The reduce node itself without computed entries; otherwise a show over it
// presenting the group keys and every recorded name, which becomes the
// parser's last show node. Takes the node and the computed expressions in
// every case; errors stand at `verb`.
ExprNode* wrap_computed_entries(Parser* parser, ExprNode* reduce, ReduceParse* reduce_parse, const LexToken& verb);

// -1 failed, 0 no quartiles entry here (nothing consumed), 1 five entries made.
int parse_quartiles_entry(Parser* parser, ExprNode* reduce, ReduceParse* reduce_parse);

// The arithmetic form: steps appended in postfix order into an array of 48.
// Failures here are trial failures; the caller restores the parser state.
bool parse_agg_arith_sum(Parser* parser, AggStep* steps, uint32_t* step_count, uint32_t* aggregate_count);
bool parse_agg_arith_product(Parser* parser, AggStep* steps, uint32_t* step_count, uint32_t* aggregate_count);
bool parse_agg_arith_primary(Parser* parser, AggStep* steps, uint32_t* step_count, uint32_t* aggregate_count);
void free_agg_steps(AggStep* steps, uint32_t count);

// The split of a general computed entry. A hidden reference of the collector
// is a column reference named %h<n> with n from base to base + count - 1.
bool is_hidden_ref(const ExprNode* node, const AggCollector* collector);
bool is_agg_arith_tree(const ExprNode* node, const AggCollector* collector);
bool has_hidden_ref(const ExprNode* node, const AggCollector* collector);
// Steps of an arithmetic subtree, in postfix order. Number literals are
// detached from the tree into their steps and collected calls are taken over
// (marked consumed); false past 48 steps, the steps made so far then in *count.
bool compile_agg_arith(ExprNode* node, AggCollector* collector, AggStep* steps, uint32_t* count);
// Replaces every arithmetic part of *expression over this entry's hidden
// references by a reference to a new step entry %c<n> of the reduce node. On
// failure the expression is kept for the caller to free; the error is stored.
bool extract_agg_arith(Parser* parser, ExprNode** expression, ExprNode* reduce, ReduceParse* reduce_parse,
                       AggCollector* collector, const LexToken& reduce_word);

}  // namespace zeq
