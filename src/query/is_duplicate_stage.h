// The is-duplicate stage: sits between a sort and the where whose condition
// tests is-duplicate([keys]). On its first pull it drains the sorted input
// and flags every row whose key values an earlier row already had; then it
// yields the rows again in the same order and publishes each row's flag as
// the row context's duplicate flags block, where the test reads it.
//
// "Earlier" is the sort's order, so the sort must order the rows of one key
// group fully: two rows of one group with equal sort keys fail the run with
// 12501. Keys compare as row keys (row_keys.h); a key that cannot be built
// (a text over 1,024 bytes, more than 4,096 bytes in all) fails with 10001.
//
// Memory: an id and a flag byte per row, a set entry and a run number per
// distinct key, all accounted. Threads: the run's thread only.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "query/query_run.h"

namespace zeq {

inline constexpr uint32_t kMaxDuplicateKeyCount = 32;
inline constexpr uint32_t kDuplicateKeyBytes = 4096;

inline constexpr const char* kAmbiguousOrderMessage =
    "is-duplicate: two rows of one group have equal sort keys, so which one is first is not defined - add a "
    "distinguishing key such as id to sort";
inline constexpr const char* kUnkeyableRowMessage =
    "is-duplicate: a row's key is a text longer than 1024 bytes or longer than 4096 bytes in all - key on shorter "
    "values";

// table is the rows' table or the joined, group or pivot block code of the
// input. The keys and sort keys are borrowed from the query tree. Refused
// memory closes the input, stores 40002 and gives the empty stream.
RowStream open_is_duplicate_stage(RowStream input, uint16_t table, const ExprNode* const* keys, uint32_t key_count,
                                  const SortKey* sort_keys, uint32_t sort_key_count, int32_t* error_slot);

}  // namespace zeq
