// Sub-queries: finding every `in [from ...]` of a pipeline, and the ValueList
// a sub-query's values are collected into. The opening run runs each one
// once, before the stage tree is built, in a nested query run of its own, and
// the in node finds its list by the index in its plan word. A pipeline holds
// at most 16 sub-queries; more are refused when the run opens, so no in node
// can keep an index naming another's list.
//
// Threads: the opening run's thread. The run owns the lists (values and
// text pool, one accounted block each) and frees them at close.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "eval/eval_records.h"

namespace zeq {

inline constexpr uint32_t kMaxSubqueries = 16;
inline constexpr const char* kTooManySubqueriesMessage = "a query holds at most 16 sub-queries (in [from ...])";

// Gathers in nodes with a sub-query into nodes (at most limit kept) and
// answers how many there are in all, starting from next.
uint32_t collect_subqueries(ExprNode* tree, ExprNode** nodes, uint32_t limit, uint32_t next);

struct ValueCollector {
  Value* values = nullptr;
  uint32_t capacity = 0;
  uint32_t* offsets = nullptr;
  char* pool = nullptr;
  uint64_t pool_used = 0;
  uint64_t pool_size = 0;
  uint32_t count = 0;
  uint8_t failed = 0;
};

void value_list_append(ValueCollector* collector, const Value& value);
void value_list_finish(ValueCollector* collector, ValueList* out);
void value_list_free(ValueCollector* collector);

}  // namespace zeq
