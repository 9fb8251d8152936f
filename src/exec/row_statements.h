// The bodies of the change and delete statements: the rows a pipeline chose,
// rewritten by the statement's set-words or removed under a delete mode, in
// the open transaction (the caller's batch or the statement's own), and the
// delete of one row by number for the host's row delete.
//
// The bodies own the pipeline they are handed and free it on every way out.
// They answer the number of rows changed or deleted, or the negated code with
// the handle's last error set; after a failure the rows written so far stay
// in the transaction for the caller's rollback.
//
// Threads: the statement's thread, under the handle's exclusive lock and
// write token.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "handle/handle.h"
#include "rows/row_deletes.h"

namespace zeq {

inline constexpr uint32_t kMaxPatchItems = 64;

// One set-word of a change: the resolved column (-1 unknown) and its value.
struct ChangeItem {
  int16_t column = -1;
  const ExprNode* expression = nullptr;
};

int32_t change_rows_statement(DatabaseHandle* handle, ExprNode* pipeline, const ChangeItem* items, uint16_t count,
                              char* out, uint32_t capacity, int16_t target_table);
// `mode`: 0 restrict, 1 cascade, 2 detach.
int32_t delete_rows_statement(DatabaseHandle* handle, ExprNode* pipeline, uint8_t mode, char* out, uint32_t capacity);

// A link value as the id of a target row: 1 with the id, 0 for none, or
// -11401 with the takes-the-integer-id message naming the verb (a number
// that is not whole, not finite or past the signed 64-bit range included).
int32_t link_value_to_id(DatabaseHandle* handle, const ColumnRecord& column, const Value& value, const char* verb,
                         int64_t* id);
// The target row number of a link id, seeing the transaction's own writes,
// or the negated code with its message (11503 when no row has the id).
int64_t resolve_link_target(DatabaseHandle* handle, const ColumnRecord& column, int64_t id, const char* verb);

// The link values of one set-word: the target row numbers that the column
// keeps for every changed row (none or an empty list: no pairs at all).
struct LinkWrite {
  uint16_t column = 0;
  uint16_t junction = 0;
  uint16_t target_table = 0;
  uint16_t max_links = 0;
  char name[65] = {};
  uint64_t* targets = nullptr;  // accounted
  uint32_t count = 0;
};

void free_link_writes(LinkWrite* writes, uint32_t count);
// Every listed row keeps exactly the targets of each link write (its other
// pairs of that column removed), the batch written out by the caller. 0 or
// the negated code with its message.
int32_t apply_link_writes(DatabaseHandle* handle, const uint64_t* rows, uint32_t row_count, const LinkWrite* writes,
                          uint32_t write_count);

// A refusal of the row update as the change statement words it: the unique
// clash, the blob limit, the value that does not fit; other codes with the
// thread's message when it is theirs. Answers the negated code.
int32_t report_change_refusal(DatabaseHandle* handle, Status refused, uint16_t table_id,
                              const uint16_t* patched_columns, uint32_t count);

// Writes the change statement's unique-clash refusal, naming the patched
// columns that are unique or in the composite group; answers -10003.
int32_t report_unique_clash(DatabaseHandle* handle, uint16_t table_id, const uint16_t* patched_columns,
                            uint32_t count);

}  // namespace zeq
