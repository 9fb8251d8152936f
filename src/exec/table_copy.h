// table/copy: a new table with a source table's definition, live rows,
// links (links to the source itself translated to the copied rows) and
// saved settings (colours, captions, grants, index marks).
//
// The definition is the source's table/create text under the new name run
// as an inner statement, then its self-links added as links to the copy; rows
// go one by one through the row builder, pairs through the link writer. The
// caller's transaction holds everything: a failure or a cancel (the
// progress callback, asked once per source page and every 256 row ids of
// the link pass) leaves nothing once it rolls back.
//
// Threads: the statement's thread, under the handle's exclusive lock and the
// write gate, inside an open transaction.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

// The number of rows copied, or the negated code (message in the handle).
int32_t ddl_table_copy(DatabaseHandle* handle, const DdlPayload& payload);

// Runs one schema statement given as text: it must be one statement (line
// ends may follow) of op `op` on the table `table`, else 90001. 0 or the
// negated code.
int32_t exec_inner_text(DatabaseHandle* handle, const char* text, uint32_t length, uint8_t op, const char* table);

}  // namespace zeq
