// The diff stage and its append form. Each side (a table or a sub-query) runs
// as a query run of its own over the same context; both sides' rows are held
// in memory (their texts and blobs copied into the stage's arena) and then
// merged. Diff matches rows on the key columns (or on all compared columns
// when no key is named) by an encoded key looked up in a hash table of its own,
// and gives one row per key with its status and counts, and in key mode the
// left value, the right value and whether they differ for every compared
// column. Append gives the left rows, then the right rows, unified by column
// name. The result rows are published as the RowContext's pivot row block
// (rows of table -3), hiding the group and joined blocks.
//
// Threads: the run's thread only; the sides run one after the other on it.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "query/row_stream.h"

namespace zeq {

inline constexpr uint32_t kDiffKeyBytes = 65535;
inline constexpr uint32_t kDiffAllFlag = 1;  // the node's flags: report matching rows too

// The stage over a two-source node; the empty stream with 90001 for a node
// that is no diff or has no spec, 40002 when the state is refused. budget
// bounds both sides' rows together (0: no bound).
RowStream open_diff_stage(const ExprNode* diff, uint64_t budget, int32_t* error_slot);

// Appends one value's diff key at *position. A row id meets the number of its
// value and the three datetime precisions meet as one instant (day number,
// then nanoseconds of the day); texts are folded unless exact. False (the
// position kept) for a blob, a text over 1024 bytes, or bytes that do not fit.
bool encode_diff_key(const Value& value, bool exact, uint8_t* buffer, uint32_t* position, uint32_t capacity);

// Whether two values of a compared column differ under the precision literal
// (none: equality) and the column's exact flag. A precision that names its
// column applies whatever the values; a general one only to values it suits.
// 11401 or 10001 with their message in the thread's last error.
Status diff_values_differ(const Value& left, const Value& right, const Value* precision, bool named, bool exact,
                          const char* column, bool* differ);

}  // namespace zeq
