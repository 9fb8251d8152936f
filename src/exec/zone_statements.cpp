/*
 * Shows and changes the zone that datetimes are read in. A change first flushes batched writes,
 * then probes the ordinary tables for a stored datetime; what it finds and the requested mode
 * decide between refusing, shifting the rows and touching only the header. The shift goes through
 * the ordinary row update with one "column plus interval" expression per datetime column. The
 * header gets the new zone last, so an error on the way leaves the old one in place.
 */
#include "exec/zone_statements.h"

#include <cstdio>

#include "core/expr_builders.h"
#include "core/memory.h"
#include "core/value.h"
#include "database/system_tables.h"
#include "rows/batch_flush.h"
#include "rows/row_change_calls.h"
#include "table/page_buffer.h"

namespace zeq {
namespace {

constexpr uint32_t kProbedColumns = 64;
constexpr uint32_t kColumnLimit = 64;

// A computed column does not count, so a table whose only datetimes are computed is neither probed
// nor shifted.
bool is_datetime_column(const ColumnRecord& column) {
  const uint8_t t = column.type;
  return (t == code_of(ColumnType::datetime) || t == code_of(ColumnType::datetime_ms) ||
          t == code_of(ColumnType::datetime_ns)) &&
         (column.flags & kColumnFlagComputed) == 0;
}

bool has_datetime_column(const TableRecord& table) {
  for (uint16_t c = 0; c < table.column_count; ++c) {
    if (is_datetime_column(table.columns[c])) return true;
  }
  return false;
}

}  // namespace

int32_t zone_display_text(DatabaseHandle* handle, char* buffer, uint32_t capacity) {
  char zone[8];
  format_tz_offset(handle->database.header.zone_minutes, sizeof zone, zone);
  if (buffer != nullptr && capacity > 0) {
    std::snprintf(buffer, capacity, "%s\n", zone);
  } else {
    std::printf("%s\n", zone);
  }
  return 1;
}

// False has two meanings: nothing found, or a read that failed. The caller must look at `failure`
// before it trusts the answer. The first present cell ends the whole scan.
bool zone_datetime_probe(DatabaseHandle* handle, uint8_t* page_buffer, Status* failure) {
  Database& db = handle->database;
  *failure = status_ok();
  const SystemTableStore store = system_store(db);
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    const TableRecord& table = db.schema.tables[i];
    if (table.kind != kTableKindOrdinary || !has_datetime_column(table)) continue;
    const uint16_t table_id = table.id;
    Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
    if (!rowmap.status.ok()) {
      *failure = rowmap.status;
      return false;
    }
    const uint64_t rows = rowmap_entry_count(*rowmap.value);
    for (uint64_t r = 0; r < rows; ++r) {
      const RowMapEntry* entry = rowmap_get(*rowmap.value, r);
      // An id without a page has no row to read.
      if (entry == nullptr || entry->page == kRowMapNoPage) continue;
      SystemRow row = read_system_row(store, *rowmap.value, table_id, r, page_buffer);
      if (row.status.code == ErrorCode::not_found) continue;
      if (!row.status.ok()) {
        *failure = row.status;
        return false;
      }
      const TableRecord* record = schema_table_by_id(db.schema, table_id);
      uint32_t looked = 0;
      for (uint16_t c = 0; c < record->column_count && looked < kProbedColumns; ++c) {
        if (!is_datetime_column(record->columns[c])) continue;
        ++looked;
        const CellView cell = system_cell(row, *record, c);
        // A cell that is null or does not read is not a hit; the scan goes on to the next datetime
        // column.
        if (cell.status.ok() && cell.state == CellState::value) return true;
      }
    }
  }
  return false;
}

// Works table by table: lists the live row ids, builds the patches, updates the listed rows, then
// frees both. A failure stops at that table with earlier tables already changed, so the caller's
// transaction has to be rolled back.
Status zone_datetime_shift(DatabaseHandle* handle, int32_t minutes) {
  Database& db = handle->database;
  Status s = batch_flush_all(handle->write.txn);
  if (!s.ok()) return s;
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    if (db.schema.tables[i].kind != kTableKindOrdinary || !has_datetime_column(db.schema.tables[i])) continue;
    const uint16_t table_id = db.schema.tables[i].id;
    Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
    if (!rowmap.status.ok()) return status_of(ErrorCode::out_of_memory);
    const uint64_t entries = rowmap_entry_count(*rowmap.value);
    // The bound also keeps the size below from overflowing: 4294967295 ids of 8 bytes are about 34
    // GB, well within 64 bits. An empty map still asks for one slot, so the request is never for
    // zero bytes.
    if (entries > UINT32_MAX) return status_of(ErrorCode::out_of_memory);
    uint64_t* ids = static_cast<uint64_t*>(mem_alloc((entries == 0 ? 1 : entries) * sizeof(uint64_t)));
    if (ids == nullptr) return status_of(ErrorCode::out_of_memory);
    uint64_t count = 0;
    // The list is complete before the first row changes, so the update works from a fixed set of
    // ids and not from a map it is changing.
    for (uint64_t r = 0; r < entries; ++r) {
      const RowMapEntry* entry = rowmap_get(*rowmap.value, r);
      if (entry != nullptr && entry->page != kRowMapNoPage) ids[count++] = r;
    }
    if (count == 0) {
      mem_free(ids);
      continue;
    }
    // One assignment per datetime column: the column plus d minutes.
    PatchItem patches[kColumnLimit];
    uint32_t patch_count = 0;
    const TableRecord& table = *schema_table_by_id(db.schema, table_id);
    bool refused = false;
    for (uint16_t c = 0; c < table.column_count && patch_count < kColumnLimit; ++c) {
      if (!is_datetime_column(table.columns[c])) continue;
      ExprNode* sum = new_expr_node(NodeKind::add);
      ExprNode* column = new_expr_column(c);
      Value interval;
      interval.kind = ValueKind::interval;
      // Minutes become nanoseconds. The widening comes before the product because a single minute,
      // 60000000000, is already too large for 32 bits. A negative shift is kept as its two's
      // complement bits: -210 minutes is stored as -12600000000000.
      interval.payload = static_cast<uint64_t>(int64_t{minutes} * 60000000000LL);
      ExprNode* literal = new_literal_node(interval);
      if (sum == nullptr || column == nullptr || literal == nullptr) {
        // The three nodes are not linked yet, so each is freed by itself. Patches finished for
        // earlier columns are freed by the loop after the update, which is why this breaks out
        // instead of returning.
        free_expr_tree(sum);
        free_expr_tree(column);
        free_expr_tree(literal);
        refused = true;
        break;
      }
      sum->left = column;
      sum->right = literal;
      patches[patch_count++] = PatchItem{c, sum};
    }
    uint64_t changed = 0;
    if (!refused) {
      s = update_listed_rows(db, *rowmap.value, table_id, ids, count, patches, patch_count, false, &changed);
    }
    // The expression trees still belong to this function after the update, whether it succeeded or
    // not.
    for (uint32_t p = 0; p < patch_count; ++p) free_expr_tree(const_cast<ExprNode*>(patches[p].value));
    mem_free(ids);
    if (refused) return status_of(ErrorCode::out_of_memory);
    if (!s.ok()) return s;
  }
  return status_ok();
}

int32_t ddl_zone_set(DatabaseHandle* handle, const DdlPayload& payload) {
  Database& db = handle->database;
  const int32_t old_zone = db.header.zone_minutes;
  const int32_t new_zone = payload.zone_minutes;
  // Setting the zone already in force succeeds in each mode, even the plain one with datetimes
  // stored.
  if (new_zone == old_zone) return 0;
  const ZoneMode mode = static_cast<ZoneMode>(payload.zone_mode);
  // zone-keep needs neither probe nor shift: the stored moments stay and only the header changes.
  if (mode != ZoneMode::zone_keep) {
    Status s = batch_flush_all(handle->write.txn);
    if (!s.ok()) return store_error(handle, s.code, nullptr);
    PageBuffer page;
    if (!page.ok()) return store_error(handle, ErrorCode::out_of_memory, nullptr);
    Status failure;
    const bool found = zone_datetime_probe(handle, page.data(), &failure);
    // Tested before `found`, since a failed probe also returns false and would otherwise pass for
    // a database without datetimes.
    if (!failure.ok()) return store_error(handle, failure.code, nullptr);
    if (found && mode == ZoneMode::zone) {
      return store_error(handle, ErrorCode::invalid_argument, "%s",
                         "the database already holds datetime values: say what they are — database/zone-keep "
                         "\"<zone>\" if they are moments (they will read in the new zone), database/zone-shift "
                         "\"<zone>\" if they were written as local times (they keep showing the same time)");
    }
    if (found) {
      // A shown time is the stored moment plus the zone, so adding old minus new keeps it. From 0
      // to +330 the shift is -330: a stored 12:00 becomes 06:30, which reads as 12:00 again at
      // +05:30.
      s = zone_datetime_shift(handle, old_zone - new_zone);
      if (!s.ok()) {
        // The thread's message is used only when it carries the same code, so text left by an
        // unrelated error is not attached to this one. It goes through "%s" because it may itself
        // contain percent signs.
        if (thread_last_error().code == static_cast<uint32_t>(s.code)) {
          return store_error(handle, s.code, "%s", thread_last_error().message);
        }
        return store_error(handle, s.code, nullptr);
      }
    }
  }
  db.header.zone_minutes = static_cast<int16_t>(new_zone);
  return 0;
}

}  // namespace zeq
