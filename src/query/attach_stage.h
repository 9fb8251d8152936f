// The attach stage: joins the rows the pipeline has reached (the left side)
// with the rows of another table, on one to eight conditions (hashed when
// every condition is "=" on hashable columns, else a nested loop) or along
// a link's pairs, keeping unmatched left rows once under attach/left.
//
// Blocking: the first next reads the whole left input (and the attached
// table), builds every output tuple, then hands out tuple indexes. Its
// AttachRows (the row context's joined-row block) holds, per tuple, the left
// tuple's row ids (or the left row id) and the attached row id, all ones for
// no row; later stages read rows through it. At most 32 tables a tuple.
//
// Threads: the run's thread only. The state, its lists and the output
// belong to the stage and live until close.
#pragma once

#include <cstdint>

#include "eval/value_keys.h"
#include "query/joined_rows.h"
#include "query/query_run.h"

namespace zeq {

using AttachRows = JoinedRowBlock;

inline constexpr uint32_t kAttachMaxConditions = 8;
inline constexpr uint32_t kCompositeKeyBytes = 4096;
inline constexpr uint32_t kNestedLoopTextBytes = 8192;
inline constexpr uint64_t kNoJoinedRow = ~uint64_t{0};

struct AttachCondition {
  const ExprNode* left = nullptr;
  const ExprNode* right = nullptr;
  uint8_t op = 0;
};

// The conditions as given; `further` are the second to eighth.
RowStream open_attach_stage(RowStream left, RowStream right, uint16_t left_table, uint16_t attached_table,
                            const ExprNode* first_left, const ExprNode* first_right, bool keep_unmatched,
                            uint8_t first_op, bool nested_loop, int32_t* error_slot, uint16_t further_count,
                            const AttachCondition* further);

RowStream open_link_attach_stage(RowStream left, uint16_t left_table, uint16_t attached_table, uint16_t owner_table,
                                 uint16_t link_column, uint8_t direction, uint8_t tuple_place, bool keep_unmatched,
                                 int32_t* error_slot);

}  // namespace zeq
