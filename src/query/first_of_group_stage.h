// The first row of each group in sort order, in one pass: what a sort with a
// where [not is-duplicate([keys])] right above it keeps, without holding
// every row. Each group keeps only its best row so far (its sort keys, id
// and place of arrival); at the end the kept rows are sorted and handed out.
//
// It stands in for the sort, the is-duplicate marks and the where only when
// the answer cannot differ: the sort keys are plain number or moment cells of
// the source table and include its ruled id, so no two rows tie and the
// ambiguous-order refusal cannot arise. A run that sees an open
// transaction's rows (which may hold one id twice until commit refuses them)
// builds the three stages it stands for over the untouched input instead.
//
// Errors answer as the three stages would: a sort key that fails to
// evaluate fails at once; then a key that cannot be built (10001), then the
// first row that cannot be read (10002) once the input is drained.
//
// Memory: the group set, the kept keys, an id and an arrival per group, and
// (when the table outgrows the run's page cache) a copy of each kept row,
// at most 64 MiB of them, taken page by page once the input is drained, so
// that handing rows out in key order reads no page again.
// Threads: the run's thread only.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "query/query_run.h"
#include "schema/schema.h"

namespace zeq {

// True when the sort keys meet the conditions above for the table.
bool first_of_group_applies(const TableRecord& table, uint16_t table_code, const SortKey* sort_keys,
                            uint32_t sort_key_count);

// The condition is the where's (kept for the stages it may build instead);
// keys and sort keys are borrowed from the query tree.
RowStream open_first_of_group_stage(RowStream input, uint16_t table, const ExprNode* condition,
                                    const ExprNode* const* keys, uint32_t key_count, const SortKey* sort_keys,
                                    uint32_t sort_key_count, uint64_t blocking_budget, int32_t* error_slot);

}  // namespace zeq
