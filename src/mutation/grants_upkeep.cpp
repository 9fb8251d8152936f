#include "mutation/grants_upkeep.h"

#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "mutation/junction_pairs.h"
#include "platform/clock.h"
#include "table/junction_readers.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/row_append.h"

namespace zeq {
namespace {

constexpr uint16_t kGrantColumns = 9;

// Column positions of the layout, found by name so that a checked but
// differently ordered table is still read right.
struct GrantLayout {
  uint16_t group = 0;
  uint16_t database = 0;
  uint16_t table = 0;
  uint16_t suspended = 0;
  uint16_t reason = 0;
  uint16_t created = 0;
  bool ok = false;
};

GrantLayout grant_layout(const TableRecord& grants) {
  GrantLayout out;
  const ColumnLookup group = find_column_by_name(grants, "group_link");
  const ColumnLookup database = find_column_by_name(grants, "database");
  const ColumnLookup table = find_column_by_name(grants, "table_name");
  const ColumnLookup suspended = find_column_by_name(grants, "suspended");
  const ColumnLookup reason = find_column_by_name(grants, "why_suspended");
  const ColumnLookup created = find_column_by_name(grants, "created_at");
  out.ok = group.found && database.found && table.found && suspended.found && reason.found && created.found &&
           grants.column_count <= kGrantColumns;
  out.group = group.index;
  out.database = database.index;
  out.table = table.index;
  out.suspended = suspended.index;
  out.reason = reason.index;
  out.created = created.index;
  return out;
}

// An absent or unreadable text matches only the empty name.
bool cell_names(const SystemRow& row, const TableRecord& grants, uint16_t column, const char* text) {
  const TextField field = usable_text128(system_cell(row, grants, column));
  const size_t length = std::strlen(text);
  if (!field.usable) return length == 0;
  return fold_equal(reinterpret_cast<const char*>(field.data), field.length, text, length);
}

bool cell_true(const SystemRow& row, const TableRecord& grants, uint16_t column) {
  const CellView cell = system_cell(row, grants, column);
  return cell.status.ok() && cell.state == CellState::value && cell.data != nullptr && cell.length > 0 &&
         cell.data[0] != 0;
}

// The row's cells as update_row and append_row take them, pointing into the
// caller's page buffer.
struct RowCells {
  const uint8_t* values[kGrantColumns] = {};
  uint8_t states[kGrantColumns] = {};
};

RowCells cells_of(const SystemRow& row, const TableRecord& grants) {
  RowCells out;
  for (uint16_t c = 0; c < grants.column_count && c < kGrantColumns; ++c) {
    const CellView cell = system_cell(row, grants, c);
    const bool present = cell.status.ok() && cell.state == CellState::value && cell.data != nullptr;
    out.values[c] = present ? cell.data : nullptr;
    out.states[c] = present ? 0 : static_cast<uint8_t>(cell.status.ok() ? cell.state : CellState::empty);
    if (out.states[c] == static_cast<uint8_t>(CellState::read_as_empty)) out.states[c] = 2;
  }
  return out;
}

uint16_t group_junction(const Schema& schema, uint16_t grants_id, uint16_t group_column) {
  for (uint16_t t = 0; t < schema.table_count; ++t) {
    const TableRecord& j = schema.tables[t];
    if (j.kind == kTableKindJunction && j.junction_owner == grants_id && j.junction_column == group_column) {
      return j.id;
    }
  }
  return 0;
}

struct RowList {
  uint64_t* rows = nullptr;
  uint64_t count = 0;
  ~RowList() { mem_free(rows); }
};

class GrantsWork {
 public:
  GrantsWork(Database& database, uint16_t grants_id, TableRowMap& rowmap, const GrantLayout& layout)
      : db_(database), store_(system_store(database)), id_(grants_id), rowmap_(rowmap), layout_(layout) {}

  Status rewrite_texts(uint64_t row, uint8_t* page, GrantsMode mode, const char* text) {
    const SystemRow read = read_system_row(store_, rowmap_, id_, row, page);
    if (!read.status.ok()) return read.status;
    const TableRecord* grants = schema_table_by_id(db_.schema, id_);
    if (grants == nullptr) return status_of(ErrorCode::table_not_found);
    RowCells cells = cells_of(read, *grants);
    uint8_t text_cell[kText128Cell];
    uint8_t flag[8] = {1};
    const uint32_t length = text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text));
    if (mode == GrantsMode::rename) {
      Status put = put_text128_cell(sizeof text_cell, text_cell, reinterpret_cast<const uint8_t*>(text), length);
      if (!put.ok()) return put;
      cells.values[layout_.table] = text_cell;
      cells.states[layout_.table] = 0;
    } else {
      cells.values[layout_.suspended] = flag;
      cells.states[layout_.suspended] = 0;
      if (length != 0) {
        const uint32_t kept = grant_reason_length(text, length);
        Status put = put_text128_cell(sizeof text_cell, text_cell, reinterpret_cast<const uint8_t*>(text), kept);
        if (!put.ok()) return put;
        cells.values[layout_.reason] = text_cell;
        cells.states[layout_.reason] = 0;
      } else {
        cells.values[layout_.reason] = nullptr;
        cells.states[layout_.reason] = 1;
      }
    }
    return update_row(store_.file, store_.header, store_.holder, db_.schema, rowmap_, id_, row, cells.values,
                      cells.states, grants->column_count, true);
  }

  Status revoke(uint64_t row) {
    const uint16_t junction = group_junction(db_.schema, id_, layout_.group);
    if (junction != 0) {
      Outcome<TableRowMap*> pairs = system_rowmap(db_, junction);
      if (!pairs.status.ok()) return pairs.status;
      const JunctionWriteTarget target{&db_.file, &db_.header, &db_.catalog};
      Outcome<uint64_t> removed = junction_remove_row_pairs(target, *pairs.value, junction, row, 1);
      if (!removed.status.ok()) return removed.status;
    }
    return delete_row(store_.file, store_.header, store_.holder, rowmap_, db_.schema, id_, row, true);
  }

  // The same rights, suspension and reason for each group of the row on the
  // new table; a group that has a grant there already keeps it.
  Status copy(uint64_t row, uint8_t* page, const char* database_name, const char* new_table) {
    const uint16_t junction = group_junction(db_.schema, id_, layout_.group);
    if (junction == 0) return status_ok();
    const TableRecord* jrec = schema_table_by_id(db_.schema, junction);
    const TableRecord* grants_rec = schema_table_by_id(db_.schema, id_);
    if (jrec == nullptr || grants_rec == nullptr) return status_of(ErrorCode::table_not_found);
    const uint16_t groups_id = grants_rec->columns[layout_.group].link_target;
    TargetList groups = junction_collect_targets(db_.file, db_.catalog, junction, row, 1, nullptr);
    if (!groups.status.ok()) return groups.status;
    Status result;
    for (uint32_t g = 0; g < groups.count && result.ok(); ++g) {
      Outcome<bool> held = group_holds(groups.rows[g], junction, page, database_name, new_table);
      if (!held.status.ok()) {
        result = held.status;
        break;
      }
      if (held.value) continue;
      result = append_copy(row, page, junction, groups_id, groups.rows[g], new_table);
    }
    target_list_free(&groups);
    return result;
  }

 private:
  Outcome<bool> group_holds(uint64_t group_row, uint16_t junction, uint8_t* page, const char* database_name,
                            const char* table_name) {
    const uint64_t n = rowmap_entry_count(rowmap_);
    for (uint64_t r = 0; r < n; ++r) {
      const SystemRow read = read_system_row(store_, rowmap_, id_, r, page);
      if (read.status.code == ErrorCode::not_found) continue;
      if (!read.status.ok()) return {read.status, false};
      const TableRecord* grants = schema_table_by_id(db_.schema, id_);
      if (grants == nullptr) return {status_of(ErrorCode::table_not_found), false};
      if (!cell_names(read, *grants, layout_.database, database_name) ||
          !cell_names(read, *grants, layout_.table, table_name)) {
        continue;
      }
      TargetList groups = junction_collect_targets(db_.file, db_.catalog, junction, r, 1, nullptr);
      if (!groups.status.ok()) return {groups.status, false};
      bool same = false;
      for (uint32_t g = 0; g < groups.count; ++g) same = same || groups.rows[g] == group_row;
      target_list_free(&groups);
      if (same) return {status_ok(), true};
    }
    return {status_ok(), false};
  }

  Status append_copy(uint64_t row, uint8_t* page, uint16_t junction, uint16_t groups_id, uint64_t group_row,
                     const char* new_table) {
    const SystemRow read = read_system_row(store_, rowmap_, id_, row, page);
    if (!read.status.ok()) return read.status;
    const TableRecord* grants = schema_table_by_id(db_.schema, id_);
    if (grants == nullptr) return status_of(ErrorCode::table_not_found);
    RowCells cells = cells_of(read, *grants);
    uint8_t text_cell[kText128Cell];
    uint8_t created[kDatetimeCell];
    datetime_cell(datetime_from_seconds(platform::wall_seconds()), created);
    Status put = put_text128_cell(sizeof text_cell, text_cell, reinterpret_cast<const uint8_t*>(new_table),
                                  static_cast<uint32_t>(std::strlen(new_table)));
    if (!put.ok()) return put;
    cells.values[layout_.table] = text_cell;
    cells.states[layout_.table] = 0;
    cells.values[layout_.created] = created;
    cells.states[layout_.created] = 0;
    Outcome<uint64_t> added = append_row(store_.file, store_.header, store_.holder, db_.schema, rowmap_, id_,
                                         cells.values, cells.states, grants->column_count, true, false);
    if (!added.status.ok()) return added.status;
    Outcome<TableRowMap*> pairs = system_rowmap(db_, junction);
    if (!pairs.status.ok()) return pairs.status;
    Outcome<TableRowMap*> groups = system_rowmap(db_, groups_id);
    if (!groups.status.ok()) return groups.status;
    const JunctionWriteTarget target{&db_.file, &db_.header, &db_.catalog};
    Status pair = junction_add_pairs(target, *pairs.value, junction, added.value, group_row, *groups.value, 0);
    return pair.code == ErrorCode::already_exists ? status_ok() : pair;
  }

  Database& db_;
  SystemTableStore store_;
  uint16_t id_;
  TableRowMap& rowmap_;
  GrantLayout layout_;
};

}  // namespace

uint32_t grant_reason_length(const char* text, size_t length) {
  if (text == nullptr) return 0;
  if (length <= kGrantReasonBytes) return static_cast<uint32_t>(length);
  size_t kept = kGrantReasonBytes;
  while (kept > 0 && (static_cast<uint8_t>(text[kept]) & 0xC0) == 0x80) --kept;
  return static_cast<uint32_t>(kept);
}

Outcome<uint64_t> grants_rename_table(Database& database, const char* database_name, const char* table_name,
                                      GrantsMode mode, const char* text) {
  if (table_name == nullptr || table_name[0] == '\0') return {status_ok(), 0};
  const TableRecord* grants = schema_table_by_name(database.schema, "_grants");
  if (grants == nullptr || grants->kind != kTableKindSystem) return {status_ok(), 0};
  const uint16_t grants_id = grants->id;
  const GrantLayout layout = grant_layout(*grants);
  if (!layout.ok) return {older_layout("_grants"), 0};
  Outcome<TableRowMap*> rowmap = system_rowmap(database, grants_id);
  if (!rowmap.status.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  if (mode == GrantsMode::rename || mode == GrantsMode::copy) {
    const size_t length = text == nullptr ? 0 : strnlen(text, 65);
    if (length == 0 || length > 64) return {status_of(ErrorCode::invalid_argument), 0};
  }
  const char* const db_name = database_name == nullptr ? "" : database_name;
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  const SystemTableStore store = system_store(database);

  // The matching rows first: the changes below move rows and pages.
  RowList list;
  uint64_t capacity = 0;
  const uint64_t n = rowmap_entry_count(*rowmap.value);
  WalkPage walk;
  for (uint64_t r = 0; r < n; ++r) {
    const SystemRow row = read_walk_row(store, *rowmap.value, grants_id, r, page.data(), &walk);
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return {row.status, 0};
    const TableRecord& layout_record = *schema_table_by_id(database.schema, grants_id);
    if (!cell_names(row, layout_record, layout.database, db_name) ||
        !cell_names(row, layout_record, layout.table, table_name)) {
      continue;
    }
    if (mode == GrantsMode::suspend && cell_true(row, layout_record, layout.suspended)) continue;
    if (list.count == capacity) {
      capacity = capacity == 0 ? 16 : capacity * 2;
      auto* grown = static_cast<uint64_t*>(mem_realloc(list.rows, capacity * sizeof(uint64_t)));
      if (grown == nullptr) return {status_of(ErrorCode::out_of_memory), 0};
      list.rows = grown;
    }
    list.rows[list.count++] = r;
  }
  if (list.count == 0) return {status_ok(), 0};

  GrantsWork work(database, grants_id, *rowmap.value, layout);
  for (uint64_t i = 0; i < list.count; ++i) {
    Status s;
    switch (mode) {
      case GrantsMode::rename:
      case GrantsMode::suspend: s = work.rewrite_texts(list.rows[i], page.data(), mode, text); break;
      case GrantsMode::drop: s = work.revoke(list.rows[i]); break;
      case GrantsMode::copy: s = work.copy(list.rows[i], page.data(), db_name, text); break;
    }
    if (!s.ok()) return {s, 0};
  }
  Outcome<uint64_t> saved = save_after_changes(store, *rowmap.value, grants_id, list.count);
  if (!saved.status.ok()) return {saved.status, 0};
  return {status_ok(), list.count};
}

}  // namespace zeq
