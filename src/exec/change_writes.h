// What the change statement's bodies share (the plain change of
// row_statements.h and the change through attach of change_join.h): the cap
// on its set-words, the link values of a set-word turned into target rows
// and written, and the refusals of a row update as the change words them.
//
// Threads: the statement's thread, under the handle's exclusive lock and
// write token.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "core/value.h"
#include "handle/handle.h"
#include "schema/schema.h"

namespace zeq {

inline constexpr uint32_t kMaxPatchItems = 64;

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
int32_t report_unique_clash(DatabaseHandle* handle, uint16_t table_id, const uint16_t* patched_columns, uint32_t count);

}  // namespace zeq
