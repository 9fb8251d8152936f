/*
 * Feeds lists of row numbers to the mutation layer. A stream is drained into one array, and such
 * an array is grouped by page through the row map before its rows are updated or deleted. The
 * intermediate records are freed here on both outcomes, except that a successful drain hands its
 * array to the caller.
 */
#include "rows/row_change_calls.h"

#include <cstring>

#include "core/memory.h"
#include "mutation/link_refs.h"
#include "mutation/row_changes.h"

namespace zeq {

Status drain_row_ids(RowStream* stream, RowContext* context, uint64_t** ids, uint32_t* count) {
  *ids = nullptr;
  *count = 0;
  CollectedIds collected = collect_stream_ids(stream, context);
  if (!collected.status.ok()) {
    const Status failed = collected.status;  // the free clears the record, status too
    free_collected_ids(&collected);
    return failed;
  }
  *ids = collected.ids;
  *count = collected.count;
  return status_ok();
}

Status update_listed_rows(Database& database, TableRowMap& rowmap, uint16_t table_id, const uint64_t* ids,
                          uint64_t count, const PatchItem* patches, uint32_t patch_count, bool enforce_unique,
                          uint64_t* changed, WriteBatch* keep) {
  *changed = 0;
  // The patches are copied into a fixed array on the stack, so the count is tested before the
  // first of them is written.
  if (patch_count > kMaxFieldPatches) return status_of(ErrorCode::internal_error);
  FieldPatch fields[kMaxFieldPatches];
  for (uint32_t i = 0; i < patch_count; ++i) {
    fields[i] = FieldPatch{};
    fields[i].column = patches[i].column;
    fields[i].value = patches[i].value;
  }
  PageIdGroups groups = group_ids_by_page(ids, count, &rowmap);
  if (groups.error_code != 0) {
    const auto code = static_cast<ErrorCode>(groups.error_code);  // the free clears the record
    free_page_groups(&groups);
    return status_of(code);
  }
  *changed = groups.total_ids;
  // The count is already stored at this point, so after a failed update it tells how many rows
  // were grouped, not how many changed.
  Status s = update_rows(groups, fields, patch_count, database, rowmap, table_id, enforce_unique, keep);
  free_page_groups(&groups);
  return s;
}

Status delete_grouped_rows(Database& database, TableRowMap& rowmap, uint16_t table_id, const uint64_t* ids,
                           uint64_t count, uint8_t mode, uint64_t* deleted) {
  *deleted = 0;
  // The mode is cast to the enumeration further down without another test, so a number above 2 has
  // to stop here.
  if (mode > 2) return status_of(ErrorCode::internal_error);
  PageIdGroups groups = group_ids_by_page(ids, count, &rowmap);
  if (groups.error_code != 0) {
    const auto code = static_cast<ErrorCode>(groups.error_code);  // the free clears the record
    free_page_groups(&groups);
    return status_of(code);
  }
  *deleted = groups.total_ids;
  const RowMapGetter getter = database_rowmap_getter(database);
  Status s = delete_rows(groups, static_cast<DeleteMode>(mode), database, rowmap, table_id, &getter);
  free_page_groups(&groups);
  return s;
}

}  // namespace zeq
