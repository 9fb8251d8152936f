/*
 * Reads and changes the rows of the _grants system table together with the junction pairs that tie
 * a grant to its group. The operations open the table through open_grants, which finds its columns
 * by name; changing a row means reading it into a page buffer, replacing some cells and writing
 * the row back whole. grants_rename_table collects the matching row numbers first, then changes
 * the rows with saving deferred and saves once at the end. A before_write hook runs just ahead of
 * the first change, so it is not called when an earlier check fails or no row matches.
 */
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

// Sizes the arrays of RowCells. grant_layout turns down a table with more columns, which keeps the
// column counts passed along with those arrays within them.
constexpr uint16_t kGrantColumns = 9;

// Column positions of the layout, found by name so that a checked but
// differently ordered table is still read right.
struct GrantLayout {
  uint16_t group = 0;
  uint16_t database = 0;
  uint16_t table = 0;
  uint16_t read = 0;
  uint16_t write = 0;
  uint16_t schema = 0;
  uint16_t suspended = 0;
  uint16_t reason = 0;
  uint16_t created = 0;
  // The positions mean something only when this is true; a column that was not found leaves it
  // false.
  bool ok = false;
};

GrantLayout grant_layout(const TableRecord& grants) {
  GrantLayout out;
  // names and slots run in parallel: the position of the i-th name goes into the i-th slot, so
  // both lists must change together.
  const char* const names[] = {"group_link", "database",  "table_name",    "can_read",  "can_write",
                               "can_schema", "suspended", "why_suspended", "created_at"};
  uint16_t* const slots[] = {&out.group,  &out.database,  &out.table,  &out.read,   &out.write,
                             &out.schema, &out.suspended, &out.reason, &out.created};
  // At most nine columns, and each of nine different names found: the table must have exactly
  // these columns, in any order.
  out.ok = grants.column_count <= kGrantColumns;
  for (size_t i = 0; i < std::size(names); ++i) {
    const ColumnLookup found = find_column_by_name(grants, names[i]);
    out.ok = out.ok && found.found;
    *slots[i] = found.index;
  }
  return out;
}

// An absent or unreadable text matches only the empty name.
bool cell_names(const SystemRow& row, const TableRecord& grants, uint16_t column, const char* text) {
  const TextField field = usable_text128(system_cell(row, grants, column));
  // The text must not be null; callers turn a null database name into an empty one first.
  const size_t length = std::strlen(text);
  if (!field.usable) return length == 0;
  return fold_equal(reinterpret_cast<const char*>(field.data), field.length, text, length);
}

bool cell_true(const SystemRow& row, const TableRecord& grants, uint16_t column) {
  // A missing, empty or unreadable cell counts as false, so a damaged right is not granted. Only
  // the first byte is looked at, the one that the flag cells written below set to 1.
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

// The starting point for rewriting a row: cells that the caller does not replace are written back
// as they were read. The pointers lead into the page that was read, so that page must stay
// unchanged until the write.
RowCells cells_of(const SystemRow& row, const TableRecord& grants) {
  RowCells out;
  for (uint16_t c = 0; c < grants.column_count && c < kGrantColumns; ++c) {
    const CellView cell = system_cell(row, grants, c);
    const bool present = cell.status.ok() && cell.state == CellState::value && cell.data != nullptr;
    out.values[c] = present ? cell.data : nullptr;
    // A present cell has state 0; a missing one keeps its own state, and one that failed to read
    // counts as empty.
    out.states[c] = present ? 0 : static_cast<uint8_t>(cell.status.ok() ? cell.state : CellState::empty);
    if (out.states[c] == static_cast<uint8_t>(CellState::read_as_empty)) out.states[c] = 2;
  }
  return out;
}

// Finds the junction table that holds the links of the group column. 0 means none: grant_group
// then reports no group and group_holds_grant no grant, while grant_add fails with not_found.
uint16_t group_junction(const Schema& schema, uint16_t grants_id, uint16_t group_column) {
  for (uint16_t t = 0; t < schema.table_count; ++t) {
    const TableRecord& j = schema.tables[t];
    if (j.kind == kTableKindJunction && j.junction_owner == grants_id && j.junction_column == group_column) {
      return j.id;
    }
  }
  return 0;
}

// Owns its array and frees it on each way out of the function. It must not be copied, since both
// copies would free the same rows.
struct RowList {
  uint64_t* rows = nullptr;
  uint64_t count = 0;
  ~RowList() { mem_free(rows); }
};

// The open _grants table with its layout and row map.
struct GrantsTable {
  Status status;
  bool present = false;
  uint16_t id = 0;
  GrantLayout layout;
  // Borrowed from the row-map cache; nothing here frees it.
  TableRowMap* rowmap = nullptr;
};

// There are three answers. Without the table, present is false and the status ok, so callers have
// to test present and not the status alone. With a wrong layout or no row map, present is true and
// the status failed. Otherwise the layout and the row map can be used.
GrantsTable open_grants(Database& database) {
  GrantsTable out;
  const TableRecord* grants = schema_table_by_name(database.schema, "_grants");
  // A table of this name that is not a system table counts as absent.
  if (grants == nullptr || grants->kind != kTableKindSystem) return out;
  out.present = true;
  out.id = grants->id;
  out.layout = grant_layout(*grants);
  if (!out.layout.ok) {
    out.status = older_layout("_grants");
    return out;
  }
  Outcome<TableRowMap*> rowmap = system_rowmap(database, out.id);
  if (!rowmap.status.ok()) {
    // Whatever kept the row map from loading is reported as out_of_memory.
    out.status = status_of(ErrorCode::out_of_memory);
    return out;
  }
  out.rowmap = rowmap.value;
  return out;
}

// The group of a grant row, -1 when it has none.
Outcome<int64_t> grant_group(Database& database, const GrantsTable& grants, uint64_t row) {
  const uint16_t junction = group_junction(database.schema, grants.id, grants.layout.group);
  if (junction == 0) return {status_ok(), -1};
  // The 1 starts from the grant's row and yields its groups; group_holds_grant passes 0 to go from
  // a group to its grants.
  TargetList groups = junction_collect_targets(database.file, database.catalog, junction, row, 1, nullptr);
  if (!groups.status.ok()) return {groups.status, -1};
  // The first group counts. It is taken out before the list is freed.
  const int64_t group = groups.count == 0 ? -1 : static_cast<int64_t>(groups.rows[0]);
  target_list_free(&groups);
  return {status_ok(), group};
}

Status put_text(uint8_t (&cell)[kText128Cell], const char* text, uint32_t length) {
  return put_text128_cell(sizeof cell, cell, reinterpret_cast<const uint8_t*>(text), length);
}

// Rewrites the suspension of a row read into `page`.
Status write_suspension(Database& database, const GrantsTable& grants, uint64_t row, const SystemRow& read,
                        bool suspended, const char* reason, bool defer_save) {
  const TableRecord* layout = schema_table_by_id(database.schema, grants.id);
  if (layout == nullptr) return status_of(ErrorCode::table_not_found);
  // The cells as read are the base, so the rights, names and creation time survive the rewrite.
  RowCells cells = cells_of(read, *layout);
  const uint8_t flag[8] = {static_cast<uint8_t>(suspended ? 1 : 0)};
  cells.values[grants.layout.suspended] = flag;
  cells.states[grants.layout.suspended] = 0;
  // A reason is kept only with a suspension; lifting one drops it. Measuring stops a few bytes
  // past the limit, which is enough to see that the text is too long.
  const uint32_t kept = suspended && reason != nullptr
                            ? grant_reason_length(reason, strnlen(reason, kGrantReasonBytes + 4))
                            : 0;
  uint8_t text[kText128Cell];
  if (kept != 0) {
    Status put = put_text(text, reason, kept);
    if (!put.ok()) return put;
    cells.values[grants.layout.reason] = text;
    cells.states[grants.layout.reason] = 0;
  } else {
    // A null pointer with state 1 empties the cell, so no reason of an earlier suspension stays
    // behind.
    cells.values[grants.layout.reason] = nullptr;
    cells.states[grants.layout.reason] = 1;
  }
  const SystemTableStore store = system_store(database);
  // flag, text and the page behind read are still pointed to here, so they must live until this
  // call returns.
  return update_row(store.file, store.header, store.holder, database.schema, *grants.rowmap, grants.id, row,
                    cells.values, cells.states, layout->column_count, defer_save);
}

// Replaces the table name alone; the rest of the row, its database name included, stays. The save
// is left to grants_rename_table.
Status rename_row(Database& database, const GrantsTable& grants, uint64_t row, uint8_t* page, const char* name) {
  const SystemTableStore store = system_store(database);
  // The page buffer is shared by the whole batch, so the row is read again rather than expected in
  // it.
  const SystemRow read = read_system_row(store, *grants.rowmap, grants.id, row, page);
  if (!read.status.ok()) return read.status;
  const TableRecord* layout = schema_table_by_id(database.schema, grants.id);
  if (layout == nullptr) return status_of(ErrorCode::table_not_found);
  RowCells cells = cells_of(read, *layout);
  uint8_t text[kText128Cell];
  Status put = put_text(text, name, static_cast<uint32_t>(std::strlen(name)));
  if (!put.ok()) return put;
  cells.values[grants.layout.table] = text;
  cells.states[grants.layout.table] = 0;
  return update_row(store.file, store.header, store.holder, database.schema, *grants.rowmap, grants.id, row,
                    cells.values, cells.states, layout->column_count, true);
}

// The same rights, suspension and reason for the row's group on the new
// table; a group that has a grant there already keeps it, a grant without
// a group is passed over.
Status copy_row(Database& database, const GrantsTable& grants, uint64_t row, uint8_t* page, const char* database_name,
                const char* new_table) {
  const Outcome<int64_t> group = grant_group(database, grants, row);
  if (!group.status.ok()) return group.status;
  // grant_add needs a group row, so there is nothing to copy for a grant without one.
  if (group.value < 0) return status_ok();
  const SystemRow read = read_system_row(system_store(database), *grants.rowmap, grants.id, row, page);
  if (!read.status.ok()) return read.status;
  const TableRecord* layout = schema_table_by_id(database.schema, grants.id);
  if (layout == nullptr) return status_of(ErrorCode::table_not_found);
  GrantValues values;
  values.database = database_name;
  values.table = new_table;
  values.read = cell_true(read, *layout, grants.layout.read);
  values.write = cell_true(read, *layout, grants.layout.write);
  values.schema = cell_true(read, *layout, grants.layout.schema);
  values.suspended = cell_true(read, *layout, grants.layout.suspended);
  char reason[kGrantReasonBytes + 1] = {};
  const TextField stored = usable_text128(system_cell(read, *layout, grants.layout.reason));
  // The zeroed buffer supplies the terminator. The 128 must agree with kGrantReasonBytes, which
  // sizes the buffer.
  if (stored.usable) std::memcpy(reason, stored.data, stored.length < kGrantReasonBytes ? stored.length : 128);
  values.reason = reason;
  // The copy is dated now, not with the creation time of the grant it comes from.
  const Outcome<uint64_t> added = grant_add(database, static_cast<uint64_t>(group.value), values,
                                            platform::wall_seconds());
  // The group already has a grant on the new table, which is left as it is; for the batch this is
  // a success.
  return added.status.code == ErrorCode::already_exists ? status_ok() : added.status;
}

}  // namespace

// Gives how many bytes of a reason to store without splitting a UTF-8 character.
uint32_t grant_reason_length(const char* text, size_t length) {
  if (text == nullptr) return 0;
  if (length <= kGrantReasonBytes) return static_cast<uint32_t>(length);
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the byte that starts
  // one. If a three-byte character starts one byte before the limit, the byte at the limit is a
  // continuation; the cut steps back by one and the whole character is left out. Reading
  // text[kept] stays inside the text because length is greater than the limit here.
  size_t kept = kGrantReasonBytes;
  while (kept > 0 && (static_cast<uint8_t>(text[kept]) & 0xC0) == 0x80) --kept;
  return static_cast<uint32_t>(kept);
}

// Answers by names alone: a suspended grant counts as held too, and the rights are not looked at.
// A database without the table gives false with an ok status.
Outcome<bool> group_holds_grant(Database& database, uint64_t group_row, const char* database_name,
                                const char* table_name) {
  const GrantsTable grants = open_grants(database);
  if (!grants.present || !grants.status.ok()) return {grants.status, false};
  const uint16_t junction = group_junction(database.schema, grants.id, grants.layout.group);
  if (junction == 0) return {status_ok(), false};
  // Only the group's own grants: those its pairs name.
  TargetList held = junction_collect_targets(database.file, database.catalog, junction, group_row, 0, nullptr);
  if (!held.status.ok()) return {held.status, false};
  PageBuffer page;
  if (!page.ok()) {
    target_list_free(&held);
    return {status_of(ErrorCode::out_of_memory), false};
  }
  const SystemTableStore store = system_store(database);
  const char* const db_name = database_name == nullptr ? "" : database_name;
  Outcome<bool> result{status_ok(), false};
  // Ends at the first match or error. Errors inside the loop break instead of returning, so that
  // the list is freed below.
  for (uint32_t i = 0; i < held.count && result.status.ok() && !result.value; ++i) {
    const SystemRow read = read_system_row(store, *grants.rowmap, grants.id, held.rows[i], page.data());
    // A pair may name a row that is not there; it is passed over.
    if (read.status.code == ErrorCode::not_found) continue;
    if (!read.status.ok()) {
      result.status = read.status;
      break;
    }
    const TableRecord* layout = schema_table_by_id(database.schema, grants.id);
    if (layout == nullptr) {
      result.status = status_of(ErrorCode::table_not_found);
      break;
    }
    result.value = cell_names(read, *layout, grants.layout.database, db_name) &&
                   cell_names(read, *layout, grants.layout.table, table_name);
  }
  target_list_free(&held);
  return result;
}

// Checks first, then prepares the cells, then writes the row and its pair. The table name must not
// be null, while a null database name is stored as an empty text.
Outcome<uint64_t> grant_add(Database& database, uint64_t group_row, const GrantValues& values, int64_t created_at,
                            GrantWriteHook before_write) {
  const GrantsTable grants = open_grants(database);
  if (!grants.present) return {status_of(ErrorCode::table_not_found), 0};
  if (!grants.status.ok()) return {grants.status, 0};
  const TableRecord* layout = schema_table_by_id(database.schema, grants.id);
  if (layout == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  // The table of groups is whatever the group column links to; it is not looked up by name.
  const uint16_t groups_id = layout->columns[grants.layout.group].link_target;
  const uint16_t junction = group_junction(database.schema, grants.id, grants.layout.group);
  if (junction == 0) return {status_of(ErrorCode::not_found), 0};
  Outcome<TableRowMap*> groups = system_rowmap(database, groups_id);
  if (!groups.status.ok()) return {groups.status, 0};
  const RowMapEntry* entry = rowmap_get(*groups.value, group_row);
  // The group must be a row that exists: inside the map and with a page.
  if (group_row >= rowmap_entry_count(*groups.value) || entry == nullptr || entry->page == kRowMapNoPage) {
    return {status_of(ErrorCode::not_found), 0};
  }
  // Keeps to one grant per group, database and table.
  const Outcome<bool> held = group_holds_grant(database, group_row, values.database, values.table);
  if (!held.status.ok()) return {held.status, 0};
  if (held.value) return {status_of(ErrorCode::already_exists), 0};

  RowCells cells;
  // Cells start out empty. The group cell stays so, since the link is kept as a junction pair, and
  // so does the reason unless one is set below.
  for (uint16_t c = 0; c < kGrantColumns; ++c) cells.states[c] = 1;
  uint8_t db_cell[kText128Cell];
  uint8_t table_cell[kText128Cell];
  uint8_t reason_cell[kText128Cell];
  const char* const db_name = values.database == nullptr ? "" : values.database;
  Status put = put_text(db_cell, db_name, static_cast<uint32_t>(std::strlen(db_name)));
  if (put.ok()) put = put_text(table_cell, values.table, static_cast<uint32_t>(std::strlen(values.table)));
  if (!put.ok()) return {put, 0};
  const uint8_t yes[8] = {1};
  const uint8_t no[8] = {0};
  // The cells point at the shared yes and no arrays, which outlive the append.
  auto flag = [&](uint16_t column, bool on) {
    cells.values[column] = on ? yes : no;
    cells.states[column] = 0;
  };
  cells.values[grants.layout.database] = db_cell;
  cells.states[grants.layout.database] = 0;
  cells.values[grants.layout.table] = table_cell;
  cells.states[grants.layout.table] = 0;
  // Writing or changing the schema includes reading: values with only write set are stored as read
  // 1, write 1, schema 0.
  flag(grants.layout.read, values.read || values.write || values.schema);
  flag(grants.layout.write, values.write);
  flag(grants.layout.schema, values.schema);
  flag(grants.layout.suspended, values.suspended);
  const uint32_t kept = values.suspended && values.reason != nullptr
                            ? grant_reason_length(values.reason, strnlen(values.reason, kGrantReasonBytes + 4))
                            : 0;
  if (kept != 0) {
    put = put_text(reason_cell, values.reason, kept);
    if (!put.ok()) return {put, 0};
    cells.values[grants.layout.reason] = reason_cell;
    cells.states[grants.layout.reason] = 0;
  }
  uint8_t created[kDatetimeCell];
  datetime_cell(datetime_from_seconds(created_at), created);
  cells.values[grants.layout.created] = created;
  cells.states[grants.layout.created] = 0;

  // Comes after the checks of the group and of duplicates, so a refused grant does not trigger it.
  if (before_write != nullptr) before_write();
  const SystemTableStore store = system_store(database);
  // The row goes first because the pair needs the number it is given.
  const Outcome<uint64_t> added = append_row(store.file, store.header, store.holder, database.schema, *grants.rowmap,
                                             grants.id, cells.values, cells.states, layout->column_count, false, false);
  if (!added.status.ok()) return added;
  Outcome<TableRowMap*> pairs = system_rowmap(database, junction);
  if (!pairs.status.ok()) return {pairs.status, 0};
  // Fetched again instead of reusing the pointer taken before the append, which may have changed
  // the cache.
  groups = system_rowmap(database, groups_id);
  if (!groups.status.ok()) return {groups.status, 0};
  const JunctionWriteTarget target{&database.file, &database.header, &database.catalog};
  const Status pair = junction_add_pairs(target, *pairs.value, junction, added.value, group_row, *groups.value, 1);
  if (!pair.ok()) return {pair, 0};
  return added;
}

// Takes away the pairs before the row, so that no pair is left naming a deleted grant.
Status grant_remove(Database& database, uint64_t grant_row, bool defer_save, GrantWriteHook before_write) {
  const GrantsTable grants = open_grants(database);
  if (!grants.present) return status_of(ErrorCode::table_not_found);
  if (!grants.status.ok()) return grants.status;
  const RowMapEntry* entry = rowmap_get(*grants.rowmap, grant_row);
  // Only a row inside the map and with a page can be removed; otherwise nothing is touched and the
  // hook is not called.
  if (grant_row >= rowmap_entry_count(*grants.rowmap) || entry == nullptr || entry->page == kRowMapNoPage) {
    return status_of(ErrorCode::not_found);
  }
  const uint16_t junction = group_junction(database.schema, grants.id, grants.layout.group);
  if (before_write != nullptr) before_write();
  // Without a junction table there are no pairs, and the row alone is deleted.
  if (junction != 0) {
    Outcome<TableRowMap*> pairs = system_rowmap(database, junction);
    if (!pairs.status.ok()) return status_of(ErrorCode::out_of_memory);
    const JunctionWriteTarget target{&database.file, &database.header, &database.catalog};
    Outcome<uint64_t> removed = junction_remove_row_pairs(target, *pairs.value, junction, grant_row, 1);
    if (!removed.status.ok()) return removed.status;
  }
  const SystemTableStore store = system_store(database);
  // defer_save reaches only this deletion; the removal of the pairs above does not take it.
  return delete_row(store.file, store.header, store.holder, *grants.rowmap, database.schema, grants.id, grant_row,
                    defer_save);
}

// The reason matters only when suspending. Suspending a grant again replaces its reason, unlike
// the batch, which passes over suspended rows.
Status grant_set_suspended(Database& database, uint64_t grant_row, bool suspended, const char* reason,
                           GrantWriteHook before_write) {
  const GrantsTable grants = open_grants(database);
  if (!grants.present) return status_of(ErrorCode::table_not_found);
  if (!grants.status.ok()) return grants.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemRow read = read_system_row(system_store(database), *grants.rowmap, grants.id, grant_row, page.data());
  if (!read.status.ok()) return read.status;
  // A read that succeeds with no bytes means that there is no such grant.
  if (read.length == 0) return status_of(ErrorCode::not_found);
  if (before_write != nullptr) before_write();
  // A single change, so the save is not deferred.
  return write_suspension(database, grants, grant_row, read, suspended, reason, false);
}

// One walk serves four changes, chosen by mode. text is the new table name for rename and copy,
// the reason for suspend, and unused for drop. The result is the number of matching rows; an empty
// table name or a missing _grants table gives 0 without an error.
Outcome<uint64_t> grants_rename_table(Database& database, const char* database_name, const char* table_name,
                                      GrantsMode mode, const char* text, GrantWriteHook before_write) {
  if (table_name == nullptr || table_name[0] == '\0') return {status_ok(), 0};
  const GrantsTable grants = open_grants(database);
  if (!grants.present) return {status_ok(), 0};
  if (!grants.status.ok()) return {grants.status, 0};
  if (mode == GrantsMode::rename || mode == GrantsMode::copy) {
    // Measuring up to 65 bytes tells a name of 64, which passes, from a longer one, which is
    // refused.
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
  const uint64_t n = rowmap_entry_count(*grants.rowmap);
  WalkPage walk;
  for (uint64_t r = 0; r < n; ++r) {
    const SystemRow row = read_walk_row(store, *grants.rowmap, grants.id, r, page.data(), &walk);
    // Row numbers without a row are skipped; any other read error ends the call before something
    // is changed.
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return {row.status, 0};
    const TableRecord& layout_record = *schema_table_by_id(database.schema, grants.id);
    if (!cell_names(row, layout_record, grants.layout.database, db_name) ||
        !cell_names(row, layout_record, grants.layout.table, table_name)) {
      continue;
    }
    // A grant that is already suspended keeps the reason it has and is not counted.
    if (mode == GrantsMode::suspend && cell_true(row, layout_record, grants.layout.suspended)) continue;
    if (list.count == capacity) {
      // Grows by doubling: the 17th match takes the capacity from 16 to 32.
      capacity = capacity == 0 ? 16 : capacity * 2;
      // Kept in a pointer of its own: if growing fails, list.rows still holds the old array, which
      // the destructor frees.
      auto* grown = static_cast<uint64_t*>(mem_realloc(list.rows, capacity * sizeof(uint64_t)));
      if (grown == nullptr) return {status_of(ErrorCode::out_of_memory), 0};
      list.rows = grown;
    }
    list.rows[list.count++] = r;
  }
  // With no match neither the hook nor the save runs.
  if (list.count == 0) return {status_ok(), 0};

  if (before_write != nullptr) before_write();
  // The first failure ends the loop, and the common save below is not reached.
  for (uint64_t i = 0; i < list.count; ++i) {
    const uint64_t row = list.rows[i];
    Status s;
    switch (mode) {
      case GrantsMode::rename: s = rename_row(database, grants, row, page.data(), text); break;
      case GrantsMode::suspend: {
        // Read anew, because the page buffer may hold another row by now. The two true arguments
        // that follow suspend the grant and defer the save.
        const SystemRow read = read_system_row(store, *grants.rowmap, grants.id, row, page.data());
        s = read.status.ok() ? write_suspension(database, grants, row, read, true, text, true) : read.status;
        break;
      }
      // No hook is passed on, as it has already run for the whole batch.
      case GrantsMode::drop: s = grant_remove(database, row, true); break;
      case GrantsMode::copy: s = copy_row(database, grants, row, page.data(), db_name, text); break;
    }
    if (!s.ok()) return {s, 0};
  }
  // One save stands for all the deferred changes of the loop.
  Outcome<uint64_t> saved = save_after_changes(store, *grants.rowmap, grants.id, list.count);
  if (!saved.status.ok()) return {saved.status, 0};
  // For copy the count also takes in rows that copy_row passed over, such as those without a
  // group.
  return {status_ok(), list.count};
}

}  // namespace zeq
