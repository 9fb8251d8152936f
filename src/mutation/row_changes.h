// Changing and deleting the rows a query chose: the ids drained from a row
// stream, grouped by the page that holds them, then updated by patches (row
// by row, or a page at a time in page_rewrites.h) or deleted page by page
// under a DeleteMode, with the reference check of link_refs.h first. The
// groups and the patches are the records of row_patches.h, the contexts that
// patches are evaluated in those of eval_context.h.
//
// Calling order: open the run, collect_stream_ids, read the run's error,
// close the run, write out the pending batch pages the change touches (the
// caller's business), group_ids_by_page, update_rows or delete_rows,
// free_page_groups, free the ids.
//
// Threads: the caller's, holding the handle's write token, inside the
// caller's transaction: pages are written as shadow pages, row maps change
// copy-on-write and are saved, nothing here commits. After a failure the
// pages written so far stay in the transaction, which the caller rolls back.
// The ids and groups belong to the caller; everything else allocated here is
// freed before return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "core/value.h"
#include "database/txn_records.h"
#include "lang/parse/statement.h"
#include "mutation/eval_context.h"
#include "mutation/link_refs.h"
#include "mutation/row_patches.h"
#include "query/query_run.h"

namespace zeq {

struct Database;

// ---- Collected ids and groups ----------------------------------------------

struct CollectedIds {
  Status status;
  uint64_t* ids = nullptr;  // accounted, in stream order
  uint32_t count = 0;
  uint32_t capacity = 0;
};
inline constexpr uint32_t kCollectFirstCapacity = 256;

// 10001 without a stream or its next; 40002 (nothing kept).
CollectedIds collect_stream_ids(RowStream* stream, RowContext* context);
void free_collected_ids(CollectedIds* ids);

// The groups (PageIdGroups, row_patches.h) of the ids: ids past the row map
// or without a row are left out.
PageIdGroups group_ids_by_page(const uint64_t* ids, uint64_t count, const TableRowMap* rowmap);
void free_page_groups(PageIdGroups* groups);

// ---- Update and delete ----------------------------------------------------------

// DeleteMode (restrict_rows 0, cascade 1, detach 2) is the statement's own.

// Applies the patches to every row of the groups. 90001 patches missing, a
// bad column or expression, no or more than 64 columns; 10001 a patch of the
// id column (message in the thread's last error); 10004 a required column
// without value or a computed column with one; 10003 a unique clash; 10002 a
// row the map no longer holds; 11301; 40002; evaluation failures (with their
// message) and the storage codes as they come.
// `keep`: the open transaction's batch, which may keep pages written.
Status update_rows(const PageIdGroups& groups, const FieldPatch* patches, uint32_t patch_count, Database& database,
                   TableRowMap& rowmap, uint16_t table_id, bool enforce_unique, WriteBatch* keep = nullptr);

// Deletes the rows of the groups. 11502 restrict found pairs (details in the
// thread's last error: refused_link_*); 90001 a cascade without a getter;
// 40002; the codes of the reference check and of the page writes.
Status delete_rows(const PageIdGroups& groups, DeleteMode mode, Database& database, TableRowMap& rowmap,
                   uint16_t table_id, const RowMapGetter* getter);

// Marks the rows of every group deleted, a page at a time (part of
// delete_rows, without the reference check).
Status delete_page_groups(const PageIdGroups& groups, Database& database, TableRowMap& rowmap, uint16_t table_id);

}  // namespace zeq
