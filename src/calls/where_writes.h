// Deleting, changing and counting the rows that a host-built query tree
// chooses: the tree is checked against the schema, run as a query over the
// handle's view (the open transaction's own writes included), and the row
// numbers of its table are handed, grouped by page, to the row delete and
// update of the mutation layer.
//
// Ownership: each body takes the tree and frees it on every way out. The
// patches' value expressions stay the caller's.
//
// Threads: delete_where_impl and update_where_impl run under the handle's
// exclusive lock and pass the write gate themselves; count_where_impl under
// at least a shared read.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "handle/handle.h"
#include "mutation/row_patches.h"

namespace zeq {

// Delete modes above 3 are refused (10001); 3 is taken as 2 (detach).
// 0 with *total the rows deleted, or the negated code (stored with its
// message). A restrict refusal (11502) leaves the table as it was.
int32_t delete_where_impl(DatabaseHandle& handle, ExprNode* tree, uint8_t mode, uint64_t* total);
// At most 64 patches (10001); none changes nothing and answers 0.
int32_t update_where_impl(DatabaseHandle& handle, ExprNode* tree, const FieldPatch* patches, uint16_t count,
                          uint64_t* total);
// The number of rows the tree yields, or the negated code.
int64_t count_where_impl(DatabaseHandle& handle, ExprNode* tree);

}  // namespace zeq
