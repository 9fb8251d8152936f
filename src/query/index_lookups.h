// Index lookups: turning a where condition over a table read into one stream
// of candidate row ids from the index manager's hooks (include/zeq.h).
//
// A simple predicate (column against literals) is one seek; two bounds on a
// column under and are one range seek; an or of equalities on one column is
// one in-list seek; other ands intersect their sides' lookups and other ors
// unite theirs. Nothing here is an error: every refusal, a missing slot, a
// hook that offers no stream and a refused allocation answer "not found",
// and the where then reads every row. The where stays over whatever is
// found and tests each candidate again, so a lookup may deliver more rows
// than match but never fewer.
//
// A host's stream enters the tree through the host stage, which applies the
// row check of the leaf stages and fails the run (10001) when the stream's
// ids do not ascend: the union and intersection above rely on it.
//
// Threads: the run's thread, while the run is being opened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "query/query_run.h"

namespace zeq {

struct IndexLookup {
  bool found = false;
  RowStream stream;
  uint16_t column = 0;
  uint8_t predicate_class = 255;  // 255: a combination of lookups
};

inline constexpr uint32_t kMaxLookupParts = 16;
inline constexpr uint32_t kMaxLookupValues = 256;

IndexLookup plan_index_lookup(const ExprNode* condition, uint16_t table, const IndexManager* index_manager,
                              uint64_t index_context, const ValueList* subqueries, uint32_t subquery_count);
// One range seek for the first lower and upper bound on one column under the
// and; not found at once when any step refuses.
IndexLookup plan_range_pair(const ExprNode* condition, uint16_t table, const IndexManager* index_manager,
                            uint64_t index_context);
// The union of one lookup per disjunct (2 to 16, every one found).
IndexLookup plan_or_lookup(const ExprNode* condition, uint16_t table, const IndexManager* index_manager,
                           uint64_t index_context, const ValueList* subqueries, uint32_t subquery_count);

// The and-tree's conjuncts, left first: at most capacity, further ones left out.
uint32_t collect_conjuncts(const ExprNode* condition, const ExprNode** out, uint32_t capacity);
// The or-tree's disjuncts, left first; false when there are more than capacity.
bool collect_disjuncts(const ExprNode* condition, const ExprNode** out, uint32_t capacity, uint32_t* count);
// The literals of an or-tree of = and literal-list in tests on one column
// (borrowed; at most kMaxLookupValues; only counted when values is null);
// false when the tree is of another shape.
bool collect_or_equalities(const ExprNode* condition, uint16_t* column, Value* values, uint32_t* count);

// The fixed part of a like pattern an index can serve: kind 1 the text
// before the first %, 2 after the last %, 3 the longest run between two %;
// 0 none.
struct LikeSpan {
  uint8_t kind = 0;
  size_t offset = 0;
  size_t length = 0;
};
LikeSpan like_literal_span(const char* pattern, size_t length);

// The engine stage over a host's stream: the empty stream when the host
// gave none; a refused state closes the host's stream and gives the empty
// stream too.
RowStream open_host_stream(const ZeqRowStream& host, uint16_t table);
bool host_stream_next(void* state, RowContext& context, uint64_t* row);

// An engine stream handed out through a seek hook (a manager of the engine's
// own, answering with a narrowed table scan): open_host_stream takes it back
// as it was, so the scan inside gets the run's error slot. A refused box
// closes the stream and gives no stream.
ZeqRowStream engine_stream_for_host(RowStream stream);

// Counts the rows a lookup delivers into the observation; false (the input
// left unwrapped) when memory is refused.
bool wrap_counting_stage(RowStream& stream, AccessObservation* observation);

}  // namespace zeq
