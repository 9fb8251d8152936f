// The host's defragment and repack: the steps of table defragmentation,
// row-map compaction and junction rewriting strung together under the write
// gate, the writer lease and one rollback scope, then committed; and the
// repack of a whole file, which defragments every table in one commit and
// then moves page images into lower free frames, batch by batch, so that the
// file can be cut after its last page in use.
//
// Invariants:
//  1. Nothing of a defragment reaches the file before its one commit: any
//     failure or stop before it puts back the pinned catalog and row maps
//     (restore_pinned_catalog), so the committed content is unchanged.
//  2. A repack's table phase is a single commit too; its page phases move
//     stored images only (no row, id or pair changes), each batch its own
//     commit, so a failure or stop there leaves the rewritten content whole.
//  3. The lease taken here is given back on every way out when this handle
//     still holds it.
//
// Threads: the caller's, holding the handle's exclusive lock; readers of
// other handles and processes keep their pinned versions and see the file
// change at each commit.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

// 0 or the negated code (stored on the handle). 11301 no table; 20004
// read-only; 10004 inside a batch; 60001 stopped; the gate's, the lease's
// and the steps' codes.
int32_t defragment_driver(DatabaseHandle& h, uint16_t table_id);
// 0 or the negated code: 20004 read-only; 10004 with a batch open; 60001.
int32_t repack_impl(DatabaseHandle& h);

// The defrag key of a table (a null or empty column clears it; the name is
// not checked against the table's columns) and its direction, each under
// the writer lease and committed at once outside a batch. 0 or the negated
// code: 10001 no table name, 11301, 10004 a bad column name, 20004.
int32_t set_defrag_sort_column(DatabaseHandle& h, const char* table, const char* column);
int32_t set_defrag_sort_descending(DatabaseHandle& h, const char* table, int32_t descending);

}  // namespace zeq
