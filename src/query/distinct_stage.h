// The distinct stage: drops rows that repeat, streaming (the first of each
// key is yielded at once, in input order). With keys (the expressions of a
// show/unique's items, at most 32) rows compare by the distinct keys of their
// values (eval/value_keys.h), built whole in a buffer that grows as needed,
// so rows that differ anywhere in a long key stay apart. Without keys rows
// compare by row id, in an id set held within the run's blocking budget.
//
// Threads: the run's thread only.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "query/query_run.h"

namespace zeq {

inline constexpr uint32_t kMaxDistinctKeys = 32;
inline constexpr uint32_t kDistinctFoldBytes = 1544;

struct IdSet {
  uint64_t* keys = nullptr;
  uint8_t* used = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
};

// keys null or key_count 0: by row identity.
RowStream open_distinct_stage(RowStream input, const ExprNode* const* keys, uint16_t key_count, uint16_t table,
                              uint64_t blocking_budget, int32_t* error_slot);

// Appends one value's distinct key to the growing buffer; false when the
// buffer cannot grow.
struct DistinctKey {
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  uint32_t capacity = 0;
};
bool append_distinct_key(DistinctKey* key, const Value& value, bool exact);
void distinct_key_free(DistinctKey* key);

}  // namespace zeq
