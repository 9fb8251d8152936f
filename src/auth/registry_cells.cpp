/*
 * Opens registry tables, reads and builds their rows, and maintains the junction pairs that hold
 * their links. Work starts with open_registry_table, whose result carries the row map the other
 * calls use; the append and update calls dereference it unchecked, so its status must be ok first.
 * To change a row, read it with read_registry_row, turn it into cells with cells_of_row, replace
 * some of them and pass the set to registry_update. Those cells point into the page the row was
 * read into, so that page must stay untouched until the update returns.
 */
#include "auth/registry_cells.h"

#include <cstring>
#include <iterator>

#include "core/text_fold.h"
#include "database/system_tables.h"
#include "mutation/junction_pairs.h"
#include "table/junction_readers.h"
#include "table/row_access.h"
#include "table/row_append.h"

namespace zeq {

namespace {

struct Columns {
  const char* table;
  const char* names[kRegistryMaxColumns];
  uint16_t count;
};

// The order is part of the contract, since cells are addressed by position. The longest list,
// _signins with 12 names, fills kRegistryMaxColumns exactly, so a thirteenth column needs that
// constant raised.
constexpr Columns kColumns[] = {
    {"_groups", {"name", "can_create_table", "created_at"}, 3},
    {"_users", {"name", "is_root", "disabled", "created_at", "group_link"}, 5},
    {"_credentials", {"user_link", "method", "material", "label", "disabled", "created_at"}, 6},
    {"_grants",
     {"group_link", "database", "table_name", "can_read", "can_write", "can_schema", "suspended", "why_suspended",
      "created_at"},
     9},
    {"_signins",
     {"user_link", "client_id", "client_name", "scope", "resource", "token_hash", "previous_hash", "created_at",
      "used_at", "expires_at", "revoked", "why_revoked"},
     12},
};

bool layout_matches(const TableRecord& table, const char* name) {
  for (const Columns& c : kColumns) {
    if (std::strcmp(c.table, name) != 0) continue;
    // Comparing counts first keeps the loop below within both column lists. A table name that is
    // not in kColumns ends in false.
    if (table.column_count != c.count) return false;
    for (uint16_t i = 0; i < c.count; ++i) {
      if (!name_equal(table.columns[i].name, c.names[i])) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

RegistryTable open_registry_table(Database& database, const char* name) {
  RegistryTable out;
  const TableRecord* table = schema_table_by_name(database.schema, name);
  if (table == nullptr || table->kind != kTableKindSystem) {
    out.status = status_of(ErrorCode::table_not_found);
    return out;
  }
  // Set before the layout and row-map checks, so a table that exists but cannot be used has
  // present true, a failed status and a null row map.
  out.present = true;
  out.id = table->id;
  if (!layout_matches(*table, name)) {
    out.status = older_layout(name);
    return out;
  }
  Outcome<TableRowMap*> rowmap = system_rowmap(database, out.id);
  if (!rowmap.status.ok()) {
    // Corruption keeps its own code; any other failure to get the row map is reported as
    // out_of_memory.
    out.status = status_of(rowmap.status.code == ErrorCode::corrupted ? ErrorCode::corrupted : ErrorCode::out_of_memory);
    return out;
  }
  out.rowmap = rowmap.value;
  return out;
}

bool registry_row_present(const RegistryTable& table, uint64_t row) {
  if (table.rowmap == nullptr || row >= rowmap_entry_count(*table.rowmap)) return false;
  const RowMapEntry* entry = rowmap_get(*table.rowmap, row);
  return entry != nullptr && entry->page != kRowMapNoPage;
}

uint16_t registry_junction(const Schema& schema, uint16_t table_id, uint16_t column) {
  for (uint16_t t = 0; t < schema.table_count; ++t) {
    const TableRecord& j = schema.tables[t];
    if (j.kind == kTableKindJunction && j.junction_owner == table_id && j.junction_column == column) return j.id;
  }
  return 0;
}

Outcome<int64_t> registry_link_target(Database& database, uint16_t table_id, uint16_t column, uint64_t row) {
  const uint16_t junction = registry_junction(database.schema, table_id, column);
  if (junction == 0) return {status_ok(), -1};
  TargetList targets = junction_collect_targets(database.file, database.catalog, junction, row, 1, nullptr);
  if (!targets.status.ok()) return {targets.status, -1};
  // Taken before the list is freed. Further targets are ignored, as the registry's links have one
  // target.
  const int64_t first = targets.count == 0 ? -1 : static_cast<int64_t>(targets.rows[0]);
  target_list_free(&targets);
  return {status_ok(), first};
}

Status registry_link(Database& database, uint16_t table_id, uint16_t column, uint64_t source, uint64_t target,
                     uint32_t cap) {
  const uint16_t junction = registry_junction(database.schema, table_id, column);
  const TableRecord* table = schema_table_by_id(database.schema, table_id);
  if (junction == 0 || table == nullptr || column >= table->column_count) return status_of(ErrorCode::not_found);
  // The column's own definition names the target table, so a caller passes only the target's row
  // id. The bounds check above must come before this index.
  const uint16_t target_table = table->columns[column].link_target;
  if (schema_table_by_id(database.schema, target_table) == nullptr) return status_of(ErrorCode::table_not_found);
  Outcome<TableRowMap*> pairs = system_rowmap(database, junction);
  if (!pairs.status.ok()) return pairs.status;
  // Both row maps are fetched before the pair is added, so a failure to get either leaves the
  // junction unchanged.
  Outcome<TableRowMap*> targets = system_rowmap(database, target_table);
  if (!targets.status.ok()) return targets.status;
  const JunctionWriteTarget write{&database.file, &database.header, &database.catalog};
  return junction_add_pairs(write, *pairs.value, junction, source, target, *targets.value, cap);
}

Status registry_delete_row(Database& database, const RegistryTable& table, uint16_t link_column, uint64_t row,
                           bool defer_save) {
  // Also covers a null row map, which the delete below dereferences.
  if (!registry_row_present(table, row)) return status_of(ErrorCode::not_found);
  const uint16_t junction = registry_junction(database.schema, table.id, link_column);
  // The pairs go before the row, and a failure to remove them returns with the row still in place.
  // A column without a junction goes straight to the delete.
  if (junction != 0) {
    Outcome<TableRowMap*> pairs = system_rowmap(database, junction);
    if (!pairs.status.ok()) return status_of(ErrorCode::out_of_memory);
    const JunctionWriteTarget write{&database.file, &database.header, &database.catalog};
    const Outcome<uint64_t> removed = junction_remove_row_pairs(write, *pairs.value, junction, row, 1);
    if (!removed.status.ok()) return removed.status;
  }
  const SystemTableStore store = system_store(database);
  return delete_row(store.file, store.header, store.holder, *table.rowmap, database.schema, table.id, row, defer_save);
}

RegistryRow read_registry_row(Database& database, const RegistryTable& table, uint64_t row, uint8_t* page) {
  RegistryRow out;
  if (!registry_row_present(table, row)) {
    out.status = status_of(ErrorCode::not_found);
    return out;
  }
  out.row = read_system_row(system_store(database), *table.rowmap, table.id, row, page);
  out.status = out.row.status;
  if (out.status.ok() && out.row.length == 0) out.status = status_of(ErrorCode::not_found);
  out.layout = schema_table_by_id(database.schema, table.id);
  // An ok status thus implies a layout, which the cell readers below dereference without a check;
  // call them only on a row whose status is ok.
  if (out.status.ok() && out.layout == nullptr) out.status = status_of(ErrorCode::table_not_found);
  return out;
}

std::string_view registry_text(const RegistryRow& row, uint16_t column, uint32_t limit) {
  const CellView cell = system_cell(row.row, *row.layout, column);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < 2) return {};
  const TextField field = usable_text(cell, static_cast<uint32_t>(cell.length));
  // A text over the limit is refused, not cut: with limit 64, a 65-byte text comes back empty, the
  // same as an absent one.
  if (!field.usable || field.length > limit) return {};
  return {reinterpret_cast<const char*>(field.data), field.length};
}

bool registry_flag(const RegistryRow& row, uint16_t column) {
  const CellView cell = system_cell(row.row, *row.layout, column);
  // Only a first byte of exactly 1 counts as true; an absent or unreadable cell is false.
  return cell.status.ok() && cell.state == CellState::value && cell.data != nullptr && cell.length > 0 &&
         cell.data[0] == 1;
}

int64_t registry_seconds(const RegistryRow& row, uint16_t column) {
  DateTimeParts parts;
  if (!parse_datetime_cell(system_cell(row.row, *row.layout, column), &parts)) return 0;
  // The constant is 2440588 days of 86400 seconds, so day 2440588 at midnight gives 0, the Unix
  // epoch, and day 2440589 at 01:02:03 gives 86400 + 3723 = 90123. The int64_t on the day keeps
  // the product from overflowing 32 bits. Earlier days come out negative.
  return int64_t{parts.day} * 86400 + parts.hour * 3600 + parts.minute * 60 + parts.second - 210866803200;
}

std::string_view registry_blob(const RegistryRow& row, uint16_t column) {
  const CellView cell = system_cell(row.row, *row.layout, column);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr) return {};
  const SizedCell sized = read_sized_cell(cell.length, cell.data, static_cast<uint32_t>(cell.length));
  if (!sized.status.ok()) return {};
  return {reinterpret_cast<const char*>(sized.data), sized.length};
}

RegistryCells cells_of_row(const RegistryRow& row) {
  RegistryCells out;
  for (uint16_t c = 0; c < row.layout->column_count && c < kRegistryMaxColumns; ++c) {
    const CellView cell = system_cell(row.row, *row.layout, c);
    if (cell.status.ok() && cell.state == CellState::value && cell.data != nullptr) {
      out.set(c, cell.data);
    } else {
      out.values[c] = nullptr;
      // A cell that failed to read or was read as empty is passed on as empty; other states are
      // carried over unchanged.
      out.states[c] = static_cast<uint8_t>(cell.status.ok() && cell.state != CellState::read_as_empty ? cell.state
                                                                                                      : CellState::empty);
    }
  }
  return out;
}

size_t cut_on_character(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[kept] is the first byte left out; while it is a continuation byte the cut would split a
  // character, so it moves back. For the bytes 61 C3 A9 and limit 2, text[2] is A9, so kept drops
  // to 1, where C3 starts a character, and only 61 stays.
  size_t kept = limit;
  while (kept > 0 && (static_cast<uint8_t>(text[kept]) & 0xC0) == 0x80) --kept;
  return kept;
}

Outcome<uint64_t> registry_append(Database& database, const RegistryTable& table, const RegistryCells& cells) {
  const TableRecord* layout = schema_table_by_id(database.schema, table.id);
  if (layout == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  const SystemTableStore store = system_store(database);
  // The column count comes from the schema while the arrays hold kRegistryMaxColumns entries; the
  // layout check at opening keeps the count within them.
  return append_row(store.file, store.header, store.holder, database.schema, *table.rowmap, table.id, cells.values,
                    cells.states, layout->column_count, false, false);
}

Status registry_update(Database& database, const RegistryTable& table, uint64_t row, const RegistryCells& cells,
                       bool defer_save) {
  const TableRecord* layout = schema_table_by_id(database.schema, table.id);
  if (layout == nullptr) return status_of(ErrorCode::table_not_found);
  const SystemTableStore store = system_store(database);
  // Passes a cell for each column, not just the changed ones. A set built fresh instead of by
  // cells_of_row would pass the columns it leaves unset as absent.
  return update_row(store.file, store.header, store.holder, database.schema, *table.rowmap, table.id, row,
                    cells.values, cells.states, layout->column_count, defer_save);
}

}  // namespace zeq
