// Changing and deleting the rows a query chose: the ids drained from a row
// stream, grouped by the page that holds them, then updated by patches (row
// by row, or a page at a time in page_rewrites.h) or deleted page by page
// under a DeleteMode, with the reference check of link_refs.h first.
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
#include "lang/parse/statement.h"
#include "mutation/link_refs.h"
#include "query/query_run.h"

namespace zeq {

struct Database;
struct DataPageHead;
struct EvalRow;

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

struct PageGroup {
  uint32_t page = 0;
  uint64_t* row_ids = nullptr;  // accounted, ascending by slot
  uint16_t* slots = nullptr;    // accounted, parallel to row_ids
  uint32_t count = 0;
  uint32_t capacity = 0;
};

struct PageIdGroups {
  PageGroup* groups = nullptr;  // accounted, ascending by page
  uint32_t group_count = 0;
  uint32_t group_capacity = 0;
  uint64_t total_ids = 0;
  uint32_t error_code = 0;  // 40002 when the grouping was refused memory
};

// Ids past the row map or without a row are left out.
PageIdGroups group_ids_by_page(const uint64_t* ids, uint64_t count, const TableRowMap* rowmap);
void free_page_groups(PageIdGroups* groups);

// ---- Patches and values -------------------------------------------------------

struct FieldPatch {
  uint16_t column = 0;
  uint8_t reserved[6] = {};
  const ExprNode* value = nullptr;
};
static_assert(sizeof(FieldPatch) == 16);
static_assert(offsetof(FieldPatch, value) == 8);

inline constexpr uint32_t kMaxFieldPatches = 64;
inline constexpr uint32_t kPatchCellBytes = 16384;

// The cell bytes of a value for a column type; the length written (0 for
// none, whose state the caller sets to 1). Texts and blobs zero the buffer
// first. 11401 a kind the type does not take (or a text over 1024 bytes),
// 11403 a blob over 8190 bytes, 90001 a buffer smaller than the cell, and
// the range checks of the cell encoding.
Outcome<uint32_t> value_to_cell(const Value& value, uint8_t column_type, uint8_t* buffer, uint64_t capacity);

// Whether a patched column is unique or in the composite unique group.
bool update_touches_unique(const FieldPatch* patches, uint32_t count, const TableRecord& table);

// The evaluation view of the row at a slot of a data page image: the page's
// text levels and blob bits, the row width and the run's context.
EvalRow stored_eval_row(const uint8_t* page, const DataPageHead& head, const TableRecord& table, uint16_t slot,
                        uint32_t width, RowContext& context);

// Evaluates a patch's value on a row. An evaluation failure whose message the
// thread's last error does not already hold gets its message there.
Status evaluate_patch(const FieldPatch& patch, const EvalRow& row, Value* out);

// ---- Update and delete ----------------------------------------------------------

// DeleteMode (restrict_rows 0, cascade 1, detach 2) is the statement's own.

// Applies the patches to every row of the groups. 90001 patches missing, a
// bad column or expression, no or more than 64 columns; 10001 a patch of the
// id column (message in the thread's last error); 10004 a required column
// without value or a computed column with one; 10003 a unique clash; 10002 a
// row the map no longer holds; 11301; 40002; evaluation failures (with their
// message) and the storage codes as they come.
Status update_rows(const PageIdGroups& groups, const FieldPatch* patches, uint32_t patch_count, Database& database,
                   TableRowMap& rowmap, uint16_t table_id, bool enforce_unique);

// Deletes the rows of the groups. 11502 restrict found pairs (details in the
// thread's last error: refused_link_*); 90001 a cascade without a getter;
// 40002; the codes of the reference check and of the page writes.
Status delete_rows(const PageIdGroups& groups, DeleteMode mode, Database& database, TableRowMap& rowmap,
                   uint16_t table_id, const RowMapGetter* getter);

// Marks the rows of every group deleted, a page at a time (part of
// delete_rows, without the reference check).
Status delete_page_groups(const PageIdGroups& groups, Database& database, TableRowMap& rowmap, uint16_t table_id);

// A row context over the database's live catalog and row-map cache, for
// evaluating patches (without a page cache).
RowContext mutation_row_context(Database& database);

// The same with its own page cache, so that expressions may read other rows
// (links, joined tables); ok() false when its buffer was refused.
class MutationEvalContext {
 public:
  explicit MutationEvalContext(Database& database);
  ~MutationEvalContext();
  MutationEvalContext(const MutationEvalContext&) = delete;
  MutationEvalContext& operator=(const MutationEvalContext&) = delete;
  bool ok() const { return context_.main_page != nullptr; }
  RowContext& get() { return context_; }

 private:
  RowContext context_;
};

}  // namespace zeq
