#include "dump/repack.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "dump/junction_defrag.h"
#include "dump/rewrite_scope.h"
#include "dump/rowmap_compact.h"
#include "dump/table_defrag.h"
#include "handle/handle_lock.h"
#include "handle/progress.h"
#include "handle/transactions.h"
#include "platform/clock.h"
#include "schema/schema.h"
#include "rows/row_write_core.h"
#include "stats/stats_calls.h"
#include "storage/shadow_commit.h"
#include "table/id_index.h"
#include "table/page_buffer.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

constexpr const char* kRepackInBatch = "repack needs no open transaction: commit or roll back first";
constexpr const char* kDefragmentInBatch = "defragment needs no open transaction: commit or roll back first";
constexpr uint32_t kPageBatch = 64;

int defrag_progress(void* user, const char* stage, uint64_t done, uint64_t total) {
  const uint64_t limit = 0xFFFFFFFFu;
  return progress_may_continue(user, stage, static_cast<uint32_t>(std::min(done, limit)),
                               static_cast<uint32_t>(std::min(total, limit)));
}

bool may_continue(DatabaseHandle& h, const char* stage, uint64_t done, uint64_t total) {
  return defrag_progress(&h, stage, done, total) != 0;
}

int32_t fail(DatabaseHandle& h, Status status) {
  const ErrorCode code = status.code != ErrorCode::none ? status.code : ErrorCode::internal_error;
  const ThreadLastError& thread = thread_last_error();
  if (code == ErrorCode::cancelled) return store_error(&h, code, "%s", "");
  return store_error(&h, code, "%s", thread.code == static_cast<uint32_t>(code) ? thread.message : "");
}

// Steps of one table inside an open scope.
Status defragment_in_scope(DatabaseHandle& h, uint16_t table_id) {
  Database& db = h.database;
  const TableRecord* table = schema_table_by_id(db.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
  if (!rowmap.status.ok()) return rowmap.status;
  Status status = defragment_table(db.file, db.header, db.catalog, *rowmap.value, db.schema, table_id, &defrag_progress,
                                   &h);
  if (!status.ok()) return status;
  if (rowmap_worth_compacting(*rowmap.value)) {
    status = compact_rowmap(db, *rowmap.value, table_id);
    if (!status.ok()) return status;
    h.write.schema_changed = 1;
  }
  if (find_id_column(*table).found) {
    status = rebuild_id_index(db.file, db.catalog, db.schema, table_id, &progress_may_continue, &h);
    if (!status.ok() && status.code != ErrorCode::column_not_found) return status;
  }
  status = rebuild_column_summaries(db.file, db.catalog, db.schema, table_id);
  if (!status.ok()) return status;
  for (uint32_t t = 0; t < db.schema.table_count; ++t) {
    TableRecord& junction = db.schema.tables[t];
    if (junction.kind != kTableKindJunction || junction.junction_owner != table_id) continue;
    Outcome<TableRowMap*> pairs = database_rowmap(db, junction.id);
    if (!pairs.status.ok()) return pairs.status;
    const uint64_t length = junction.rowmap_length;
    status = defragment_junction(db.file, db.header, db.catalog, *pairs.value, junction);
    if (!status.ok()) return status;
    if (junction.rowmap_length != length) h.write.schema_changed = 1;
  }
  return status_ok();
}

Status guarded(DatabaseHandle& h, uint16_t table_id) {
  try {
    return defragment_in_scope(h, table_id);
  } catch (const std::bad_alloc&) {
    return status_of(ErrorCode::out_of_memory);
  }
}

// Cuts trailing unused catalog entries and the file after its last page in
// use, and stamps the defragment time; a changed entry count is committed.
int32_t trim_and_stamp(DatabaseHandle& h) {
  Writable writable = acquire_writable(&h);
  if (!writable.status.ok()) return fail(h, writable.status);
  Database& db = h.database;
  const uint32_t before = catalog_entry_count(db.catalog);
  Status status = trim_unused_pages(db.file, db.header, db.catalog);
  if (status.ok()) status = record_defragment(db.file, db.header, platform::wall_seconds());
  int32_t result = status.ok() ? 0 : fail(h, status);
  if (result == 0 && catalog_entry_count(db.catalog) != before) {
    result = commit_handle(&h);
    if (result < 0) rollback_keeping_error(h);
  }
  release_write_gate(h);
  release_writable(writable);
  return result;
}

int32_t refuse_state(DatabaseHandle& h, const char* message) {
  if (h.read_only != 0) return store_error(&h, ErrorCode::read_only, "%s", read_only_message());
  if (h.write.txn.open != 0 || h.write.gate_held != 0 || h.write.scope.commit_failed != 0) {
    return store_error(&h, ErrorCode::invalid_value, "%s", message);
  }
  return 0;
}

// One pass of the page phase: the stored images moved into free frames on
// lower file pages, 64 a commit. Answers the images moved. The rewrite has
// committed by now, so a stop could no longer leave the file as it was: the
// pass reports its progress but runs to its end.
Outcome<uint64_t> page_pass(DatabaseHandle& h, const char* stage, bool highest_first, bool stop_early) {
  Database& db = h.database;
  AccountedVector<uint64_t> keys;
  const uint32_t count = catalog_entry_count(db.catalog);
  for (uint32_t page = 0; page < count; ++page) {
    const CatalogEntry* entry = cat_get(db.catalog, page);
    const bool movable = entry->kind == kPageKindData || entry->kind == kPageKindJunction ||
                         entry->kind == kPageKindRowMap || entry->kind == kPageKindSchema;
    if (movable && entry->size_class != 0) keys.push_back((entry->frame_page << 32) | page);
  }
  std::sort(keys.begin(), keys.end());
  if (highest_first) std::reverse(keys.begin(), keys.end());
  PageBuffer image;
  if (!image.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  uint64_t moved = 0;
  for (size_t at = 0; at < keys.size(); at += kPageBatch) {
    (void)may_continue(h, stage, at, keys.size());
    RewriteScope scope(h);
    Status status = scope.open();
    if (!status.ok()) return {status, moved};
    FrameMap& map = db.catalog.frames.map;
    std::fill(std::begin(map.cursors), std::end(map.cursors), 0);
    std::fill(std::begin(map.class_exhausted), std::end(map.class_exhausted), 0);
    uint64_t batch_moved = 0;
    for (size_t k = at; k < std::min(keys.size(), at + kPageBatch) && status.ok(); ++k) {
      const uint32_t page = static_cast<uint32_t>(keys[k] & 0xFFFFFFFFu);
      const CatalogEntry* entry = cat_get(db.catalog, page);
      if (entry == nullptr || entry->size_class == 0 || entry->kind == kPageKindFree) continue;
      const uint64_t frame_page = entry->frame_page;
      // No free place below the image's own: it stays, unread.
      if (db.catalog.frames.map_stale == 0) {
        const FrameRef lower = framemap_alloc_below(map, entry->size_class, frame_page);
        if (frame_ref_empty(lower)) continue;
        frame_release(map, lower);
      }
      status = read_table_page(db.file, db.catalog, page, kPageBytes, image.data());
      if (status.ok()) status = write_page_frame(db.file, db.catalog, page, image.data(), frame_page, 0, 0);
      if (status.ok() && cat_get(db.catalog, page)->frame_page != frame_page) ++batch_moved;
    }
    if (!status.ok()) return {status, moved};
    const int32_t committed = scope.commit();
    if (committed < 0) return {status_of(static_cast<ErrorCode>(-committed)), moved};
    moved += batch_moved;
    if (stop_early && batch_moved == 0) break;
  }
  (void)may_continue(h, stage, keys.size(), keys.size());
  return {status_ok(), moved};
}

}  // namespace

int32_t defragment_driver(DatabaseHandle& h, uint16_t table_id) {
  HostOperation operation(h);
  if (const int32_t refused = refuse_state(h, kDefragmentInBatch); refused < 0) return refused;
  const TableRecord* table = schema_table_by_id(h.database.schema, table_id);
  if (table == nullptr) return store_error(&h, ErrorCode::table_not_found, "%s", "no such table");
  char name[65] = {};
  std::memcpy(name, table->name, sizeof table->name);
  {
    RewriteScope scope(h);
    Status status = scope.open();
    if (!status.ok()) return fail(h, status);
    status = guarded(h, table_id);
    if (!status.ok()) {
      scope.abandon();
      return fail(h, status);
    }
    const int32_t committed = scope.commit();
    if (committed < 0) return committed;
  }
  const int32_t trimmed = trim_and_stamp(h);
  if (trimmed < 0) return trimmed;
  (void)stats_refresh_impl(h, name);
  h.last_error = 0;
  h.message[0] = 0;
  return 0;
}

int32_t repack_impl(DatabaseHandle& h) {
  HostOperation operation(h);
  if (const int32_t refused = refuse_state(h, kRepackInBatch); refused < 0) return refused;
  AccountedVector<uint16_t> tables;
  for (uint32_t t = 0; t < h.database.schema.table_count; ++t) {
    const TableRecord& table = h.database.schema.tables[t];
    if (table.kind != kTableKindJunction) tables.push_back(table.id);
  }
  {
    RewriteScope scope(h);
    Status status = scope.open();
    if (!status.ok()) return fail(h, status);
    for (size_t i = 0; i < tables.size() && status.ok(); ++i) {
      if (!may_continue(h, "repack:defragment", i, tables.size())) {
        status = status_of(ErrorCode::cancelled);
      } else {
        status = guarded(h, tables[i]);
      }
    }
    if (status.ok() && !may_continue(h, "repack:defragment", tables.size(), tables.size()))
      status = status_of(ErrorCode::cancelled);
    if (!status.ok()) {
      scope.abandon();
      return fail(h, status);
    }
    const int32_t committed = scope.commit();
    if (committed < 0) return committed;
  }
  Outcome<uint64_t> pass = page_pass(h, "repack:pages", true, false);
  while (pass.status.ok()) {
    pass = page_pass(h, "repack:pack", false, true);
    if (pass.status.ok() && pass.value == 0) break;
  }
  if (!pass.status.ok()) return fail(h, pass.status);
  const int32_t trimmed = trim_and_stamp(h);
  if (trimmed < 0) return trimmed;
  h.last_error = 0;
  h.message[0] = 0;
  return 0;
}

namespace {

template <class Change>
int32_t set_table_setting(DatabaseHandle& h, const char* table, Change change) {
  if (table == nullptr) return store_error(&h, ErrorCode::invalid_argument, "%s", "no table name");
  if (h.read_only != 0) return store_error(&h, ErrorCode::read_only, "%s", read_only_message());
  Writable writable = acquire_writable(&h);
  if (!writable.status.ok()) return fail(h, writable.status);
  int32_t result = 0;
  if (const Status lease = acquire_writer_lease(h.database.file, LeaseKind::setting, handle_lease_owner(h), 0);
      !lease.ok()) {
    result = fail(h, lease);
  } else {
    TableRecord* record = schema_table_by_name(h.database.schema, table);
    if (record == nullptr) {
      result = store_error(&h, ErrorCode::table_not_found, "no table named %s", table);
    } else {
      const Status changed = change(*record);
      if (!changed.ok()) {
        result = fail(h, changed);
      } else {
        h.write.schema_changed = 1;
      }
    }
    give_back_lease(h);
  }
  if (result == 0 && h.write.txn.open == 0) {
    result = commit_handle(&h);
    if (result < 0) rollback_keeping_error(h);
  }
  if (h.write.txn.open == 0) release_write_gate(h);
  release_writable(writable);
  if (result == 0) h.last_error = 0;
  return result;
}

}  // namespace

int32_t set_defrag_sort_column(DatabaseHandle& h, const char* table, const char* column) {
  return set_table_setting(h, table, [column](TableRecord& record) {
    char field[64] = {};
    if (column != nullptr && column[0] != 0) {
      const Status status = normalize_table_name(field, column);
      if (!status.ok()) return status;
    }
    std::memcpy(record.sort_column, field, sizeof field);
    return status_ok();
  });
}

int32_t set_defrag_sort_descending(DatabaseHandle& h, const char* table, int32_t descending) {
  return set_table_setting(h, table, [descending](TableRecord& record) {
    record.sort_descending = descending != 0 ? 1 : 0;
    return status_ok();
  });
}

}  // namespace zeq
