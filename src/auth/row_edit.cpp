/*
 * Builds registry rows as cell images, passes them to the row layer, and decodes stored cells back
 * into texts, flags, times and blobs. A caller first resolves a RegistryTable by name, then fills
 * a RowEdit through the setters or from a row it has read, and finally appends or updates. Links
 * are kept apart from the row cells, as pairs in a junction found from the table id and column,
 * where 0 means there is none. The write paths raise a thread-local count just before they touch
 * the row layer or a junction.
 */
#include "auth/row_edit.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/civil_time.h"
#include "core/invariant.h"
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

// Only differences between two readings matter, and being per thread it needs no lock.
thread_local uint64_t t_changes = 0;
// INT64_MIN: no pinned time, the system clock answers.
std::atomic<int64_t> g_pinned{INT64_MIN};

// Hands out slots in order and takes none back, so setting one column twice uses two slots. With
// two slots used, the next one starts at pool + 2 * width.
uint8_t* take_slot(uint32_t& used, uint32_t capacity, uint8_t* pool, uint32_t width) {
  if (used >= capacity) invariant_failed("row_edit: a RowEdit pool is full", __FILE__, __LINE__);
  return pool + uint64_t{used++} * width;
}

// State 0 marks a column that holds a value, in place of the 2 a fresh RowEdit starts with.
void point(RowEdit& edit, uint16_t column, const uint8_t* cell) {
  if (column >= kEditColumns) invariant_failed("row_edit: a column past the RowEdit", __FILE__, __LINE__);
  edit.cells[column] = cell;
  edit.states[column] = 0;
}

// Writes a two-byte length, low byte first, and then the text: length 300 is stored as 44, 1.
// Clearing the whole slot first leaves the bytes after the text zero, and a null text is fine when
// the length is 0.
void put_text(uint8_t* slot, uint32_t width, const char* text, uint32_t length) {
  if (length + 2 > width) invariant_failed("row_edit: a text longer than its cell", __FILE__, __LINE__);
  std::memset(slot, 0, width);
  slot[0] = static_cast<uint8_t>(length & 0xFF);
  slot[1] = static_cast<uint8_t>(length >> 8);
  if (length != 0) std::memcpy(slot + 2, text, length);
}

// Widths include the two length bytes, so text16 takes 18. The 0 for other types tells
// read_text_cell that the column is not a string.
uint32_t text_width(uint8_t type) {
  if (type == code_of(ColumnType::text16)) return 18;
  if (type == code_of(ColumnType::text32)) return kText32Cell;
  if (type == code_of(ColumnType::text128)) return kText128Cell;
  if (type == code_of(ColumnType::text1024)) return kText1024Cell;
  return 0;
}

uint16_t junction_of(const RegistryTable& table, uint16_t column) {
  return schema_find_junction(table.database->schema, table.id, column);
}

JunctionWriteTarget write_target(Database& db) { return JunctionWriteTarget{&db.file, &db.header, &db.catalog}; }

// Tells the row layer how many entries of cells and states to read. The cap at kEditColumns keeps
// it inside those arrays when a table has more columns, and a missing record gives 0.
uint16_t state_count(const RegistryTable& table) {
  const TableRecord* record = table.record();
  const uint16_t n = record == nullptr ? 0 : record->column_count;
  return n > kEditColumns ? kEditColumns : n;
}

// The rows of `table_name` linking to the target, taken before any is
// deleted: the deletes move pages.
TargetList linking_rows(Database& db, uint16_t junction, uint64_t target) {
  // The 0 looks pairs up by their target and yields the linking rows; link_target passes 1 for the
  // other direction. The caller frees the list with target_list_free.
  return junction_collect_targets(db.file, db.catalog, junction, target, 0, nullptr);
}

}  // namespace

// ---- Setters -------------------------------------------------------------------------

void edit_set_short_text(RowEdit& edit, uint16_t column, const char* text, uint32_t length) {
  uint8_t* slot = take_slot(edit.short_text_count, kEditShortTexts, &edit.short_texts[0][0], kText32Cell);
  put_text(slot, kText32Cell, text, length);
  point(edit, column, slot);
}

void edit_set_text(RowEdit& edit, uint16_t column, const char* text, uint32_t length) {
  uint8_t* slot = take_slot(edit.text_count, kEditTexts, &edit.texts[0][0], kText128Cell);
  put_text(slot, kText128Cell, text, length);
  point(edit, column, slot);
}

void edit_set_text_cut(RowEdit& edit, uint16_t column, const char* text) {
  // The scan stops at the cell width, two bytes past the longest text that fits, which is enough
  // to know that a cut is needed without reading a long string to its end.
  uint32_t length = text == nullptr ? 0 : static_cast<uint32_t>(strnlen(text, kText128Cell));
  if (length > kText128Cell - 2) {
    length = kText128Cell - 2;
    // A continuation byte after the cut means the cut split a character.
    while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) --length;
  }
  uint8_t* slot = take_slot(edit.cut_text_count, kEditCutTexts, &edit.cut_texts[0][0], kText128Cell);
  put_text(slot, kText128Cell, text, length);
  point(edit, column, slot);
}

bool edit_set_long_text(RowEdit& edit, uint16_t column, const char* text) {
  const uint32_t length = text == nullptr ? 0 : static_cast<uint32_t>(strnlen(text, kText1024Cell));
  // Refused before a slot is taken, so the edit is unchanged and the caller may go on using it.
  if (length > kText1024Cell - 2) return false;
  uint8_t* slot = take_slot(edit.long_text_count, kEditLongTexts, &edit.long_texts[0][0], kText1024Cell);
  put_text(slot, kText1024Cell, text, length);
  point(edit, column, slot);
  return true;
}

void edit_set_bool(RowEdit& edit, uint16_t column, bool value) {
  uint8_t* slot = take_slot(edit.bool_count, kEditBools, edit.bools, 1);
  *slot = value ? 1 : 0;
  point(edit, column, slot);
}

// There is one buffer for the current time, shared by all columns set this way. A second call
// rewrites it, so the columns set earlier show the later time too.
void edit_set_now(RowEdit& edit, uint16_t column) {
  datetime_cell(datetime_from_seconds(registry_now()), edit.now);
  point(edit, column, edit.now);
}

void edit_set_time(RowEdit& edit, uint16_t column, int64_t unix_seconds) {
  uint8_t* slot = take_slot(edit.time_count, kEditTimes, &edit.times[0][0], kDatetimeCell);
  datetime_cell(datetime_from_seconds(unix_seconds), slot);
  point(edit, column, slot);
}

void edit_set_cell(RowEdit& edit, uint16_t column, const uint8_t* cell) { point(edit, column, cell); }

// ---- Clock and names ------------------------------------------------------------------

void pin_registry_time(int64_t unix_seconds) { g_pinned.store(unix_seconds); }

// INT64_MIN is the mark for no pin, so that one value cannot itself be pinned.
void unpin_registry_time() { g_pinned.store(INT64_MIN); }

int64_t registry_now() {
  // Loaded once, so an unpin on another thread between the test and the return cannot make
  // INT64_MIN come out as the time.
  const int64_t pinned = g_pinned.load();
  return pinned != INT64_MIN ? pinned : platform::wall_seconds();
}

bool registry_names_equal(const char* a, uint32_t a_length, const char* b, uint32_t b_length) {
  // Identical bytes are settled without folding, and the length test keeps memcmp away from null
  // pointers when both names are empty.
  if (a_length == b_length && (a_length == 0 || std::memcmp(a, b, a_length) == 0)) return true;
  return fold_compare(a, a_length, b, b_length) == 0;
}

// ---- Tables and rows -------------------------------------------------------------------

const TableRecord* RegistryTable::record() const {
  // Looked up by id at each call instead of being stored, so the answer follows the schema as it
  // is now. Callers must handle null.
  return database == nullptr ? nullptr : schema_table_by_id(database->schema, id);
}

// Failures are reported in the returned status, and rowmap is set only on full success. The row
// routines below dereference it, so status has to be checked before the table is used.
RegistryTable registry_table(Database& database, const char* name) {
  RegistryTable out;
  out.database = &database;
  TableLookup found = lookup_table_by_name(database.schema, name);
  if (!found.status.ok()) {
    out.status = found.status;
    return out;
  }
  // A table of this name that is not a system table counts as missing, so a host's own table is
  // never taken for a registry one.
  if (!found.found || found.table->kind != kTableKindSystem) {
    out.status = status_of(ErrorCode::table_not_found);
    return out;
  }
  out.id = found.table->id;
  Outcome<TableRowMap*> map = system_rowmap(database, out.id);
  if (!map.status.ok() || map.value == nullptr) {
    out.status = status_of(ErrorCode::out_of_memory);
    return out;
  }
  out.rowmap = map.value;
  return out;
}

uint64_t registry_row_count(const RegistryTable& table) {
  return table.rowmap == nullptr ? 0 : rowmap_entry_count(*table.rowmap);
}

// Serves every registry table, not only grants. An ok read without an image or with zero length is
// turned into not_found here, so callers have a single case to test.
SystemRow read_grant_row(const RegistryTable& table, uint64_t row, uint8_t* page_buffer) {
  SystemRow read = read_system_row(system_store(*table.database), *table.rowmap, table.id, row, page_buffer);
  if (read.status.ok() && (read.image == nullptr || read.length == 0)) read.status = status_of(ErrorCode::not_found);
  return read;
}

SystemRow read_row_or_none(const RegistryTable& table, uint64_t row, uint8_t* page_buffer) {
  SystemRow read = read_grant_row(table, row, page_buffer);
  // Only not_found is softened; other failures keep their status. The caller has to test both the
  // status and the image.
  if (read.status.code == ErrorCode::not_found) {
    read = SystemRow{};
  }
  return read;
}

void read_text_cell(const SystemRow& row, const TableRecord& table, uint16_t column, uint32_t capacity, char* out) {
  if (capacity == 0 || out == nullptr) return;
  // Ended first, so that each early return below leaves an empty string in out.
  out[0] = 0;
  if (row.image == nullptr || column >= table.column_count) return;
  const uint32_t width = text_width(table.columns[column].type);
  if (width == 0) return;
  const TextField field = usable_text(system_cell(row, table, column), width);
  if (!field.usable) return;
  // One byte is kept for the terminator: with capacity 9 and a stored length of 20, 8 bytes are
  // copied.
  const uint32_t n = field.length < capacity - 1 ? field.length : capacity - 1;
  if (n != 0) std::memcpy(out, field.data, n);
  out[n] = 0;
}

// Only a stored byte of exactly 1 is true; absent, unreadable and other values all read as false.
bool read_bool_cell(const SystemRow& row, const TableRecord& table, uint16_t column) {
  if (row.image == nullptr || column >= table.column_count) return false;
  const CellView cell = system_cell(row, table, column);
  return cell.status.ok() && cell.state == CellState::value && cell.data != nullptr && cell.length > 0 &&
         cell.data[0] == 1;
}

int64_t read_time_cell(const SystemRow& row, const TableRecord& table, uint16_t column) {
  if (row.image == nullptr || column >= table.column_count) return 0;
  DateTimeParts parts;
  if (!parse_datetime_cell(system_cell(row, table, column), &parts)) return 0;
  // One day after the epoch at 01:00:05 gives 86400 + 3600 + 5 = 90005. A cell holding the epoch
  // itself gives 0, the same answer as an absent one.
  return (int64_t{parts.day} - kUnixEpochDay) * 86400 + int64_t{parts.hour} * 3600 + int64_t{parts.minute} * 60 +
         parts.second;
}

TextField read_blob_cell(const SystemRow& row, const TableRecord& table, uint16_t column) {
  if (row.image == nullptr || column >= table.column_count) return {};
  if (table.columns[column].type != code_of(ColumnType::blob)) return {};
  const CellView cell = system_cell(row, table, column);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < 2) return {};
  const uint32_t n = uint32_t{cell.data[0]} | (uint32_t{cell.data[1]} << 8);
  // The prefix is low byte first, so bytes 0x10, 0x01 mean 272, and the cell must then hold at
  // least 274 bytes. A length of 0 passes and gives a usable, empty field, while an absent cell
  // gives an unusable one.
  if (n > 4094 || uint64_t{n} + 2 > cell.length) return {};
  TextField field;
  field.usable = true;
  field.data = cell.data + 2;
  field.length = static_cast<uint16_t>(n);
  return field;
}

// Call this before the setters, since it overwrites the columns it loads. The cells are not
// copied: the page buffer behind the row must stay unchanged until the edit is written.
void load_row_texts(RowEdit& edit, const SystemRow& row, const TableRecord& table) {
  const uint16_t n = table.column_count < kEditColumns ? table.column_count : kEditColumns;
  for (uint16_t c = 0; c < n; ++c) {
    // Links live in the junction, not in the row, so the column keeps the state the edit already
    // has.
    if (table.columns[c].type == code_of(ColumnType::link)) continue;
    const CellView cell = system_cell(row, table, c);
    if (!cell.status.ok()) continue;
    const bool present = cell.state == CellState::value && cell.data != nullptr;
    edit.cells[c] = present ? cell.data : nullptr;
    // A damaged cell is written back as one nobody filled.
    const uint8_t state = static_cast<uint8_t>(cell.state);
    // A stored state of 1 is carried over as 1; every other column without a value becomes 2.
    edit.states[c] = present ? 0 : (state == 1 ? 1 : 2);
  }
}

// ---- Row writes --------------------------------------------------------------------------

Outcome<uint64_t> registry_append(const RegistryTable& table, const RowEdit& edit) {
  // Counted before the attempt, because an append that fails may already have changed pages.
  note_registry_change();
  Database& db = *table.database;
  return append_row(db.file, db.header, db.catalog, db.schema, *table.rowmap, table.id, edit.cells, edit.states,
                    state_count(table), false, false);
}

// Rewrites the row from the edit, and columns left unset go out as empty. To change one column,
// load the row first, as set_row_flag does.
Status registry_update(const RegistryTable& table, uint64_t row, const RowEdit& edit) {
  note_registry_change();
  Database& db = *table.database;
  return update_row(db.file, db.header, db.catalog, db.schema, *table.rowmap, table.id, row, edit.cells, edit.states,
                    state_count(table), false);
}

Status registry_delete(const RegistryTable& table, uint64_t row) {
  note_registry_change();
  Database& db = *table.database;
  return delete_row(db.file, db.header, db.catalog, *table.rowmap, db.schema, table.id, row, false);
}

Status set_row_flag(Database& database, const char* table_name, uint64_t row, uint16_t column, bool value) {
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  RegistryTable table = registry_table(database, table_name);
  if (!table.status.ok()) return table.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemRow read = read_grant_row(table, row, page.data());
  if (!read.status.ok()) return read.status;
  const TableRecord* record = table.record();
  if (record == nullptr) return status_of(ErrorCode::table_not_found);
  RowEdit edit;
  // The old cells go in first and the flag replaces one of them; in the other order the load would
  // bring the old flag back. They point into page, which lives until the update has returned.
  load_row_texts(edit, read, *record);
  edit_set_bool(edit, column, value);
  return registry_update(table, row, edit);
}

// ---- Links ----------------------------------------------------------------------------------

Outcome<int64_t> link_target(const RegistryTable& table, uint16_t link_column, uint64_t row) {
  const uint16_t junction = junction_of(table, link_column);
  if (junction == 0) return {status_ok(), -1};
  Database& db = *table.database;
  TargetList targets = junction_collect_targets(db.file, db.catalog, junction, row, 1, nullptr);
  if (!targets.status.ok()) return {targets.status, -1};
  const int64_t first = targets.count == 0 ? -1 : static_cast<int64_t>(targets.rows[0]);
  target_list_free(&targets);
  return {status_ok(), first};
}

Status add_link_pair(const RegistryTable& table, uint16_t link_column, uint64_t source, uint64_t target,
                     const char* target_table, uint32_t max_links) {
  const uint16_t junction = junction_of(table, link_column);
  if (junction == 0) return status_of(ErrorCode::not_found);
  if (target_table == nullptr) return status_of(ErrorCode::invalid_argument);
  Database& db = *table.database;
  // The target table's row map is passed on to the junction routine along with the pair, so the
  // table is resolved before anything is written.
  RegistryTable targets = registry_table(db, target_table);
  if (!targets.status.ok()) return targets.status;
  Outcome<TableRowMap*> pairs = system_rowmap(db, junction);
  if (!pairs.status.ok() || pairs.value == nullptr) return status_of(ErrorCode::out_of_memory);
  // Noted only after every lookup has succeeded, so a call refused earlier does not by itself
  // count as a change and abort the host's batch.
  note_registry_change();
  return junction_add_pairs(write_target(db), *pairs.value, junction, source, target, *targets.rowmap, max_links);
}

Status remove_link_pair(const RegistryTable& table, uint16_t link_column, uint64_t source, uint64_t target) {
  const uint16_t junction = junction_of(table, link_column);
  if (junction == 0) return status_of(ErrorCode::not_found);
  Database& db = *table.database;
  Outcome<TableRowMap*> pairs = system_rowmap(db, junction);
  if (!pairs.status.ok() || pairs.value == nullptr) return status_of(ErrorCode::out_of_memory);
  note_registry_change();
  return junction_remove_pairs(write_target(db), *pairs.value, junction, source, target);
}

namespace {

// Side 0 matches the row as the target of a pair, side 1 as its source. Unlike remove_link_pair, a
// column without a junction is a success, as there is nothing to remove.
Status remove_row_pairs(const RegistryTable& table, uint16_t link_column, uint64_t row, uint8_t side) {
  const uint16_t junction = junction_of(table, link_column);
  if (junction == 0) return status_ok();
  Database& db = *table.database;
  Outcome<TableRowMap*> pairs = system_rowmap(db, junction);
  if (!pairs.status.ok() || pairs.value == nullptr) return status_of(ErrorCode::out_of_memory);
  note_registry_change();
  return junction_remove_row_pairs(write_target(db), *pairs.value, junction, row, side).status;
}

}  // namespace

Status remove_link_pairs_to(const RegistryTable& table, uint16_t link_column, uint64_t target) {
  return remove_row_pairs(table, link_column, target, 0);
}

Status remove_link_pairs_from(const RegistryTable& table, uint16_t link_column, uint64_t source) {
  return remove_row_pairs(table, link_column, source, 1);
}

Status delete_linked_rows(Database& database, const char* table_name, uint16_t link_column, uint64_t target) {
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  RegistryTable table = registry_table(database, table_name);
  // Tested before the general status, because a missing table means no linked rows, while any
  // other failure has to be reported.
  if (registry_table_missing(table)) return status_ok();
  if (!table.status.ok()) return table.status;
  const uint16_t junction = junction_of(table, link_column);
  if (junction == 0) return status_ok();
  TargetList rows = linking_rows(database, junction, target);
  if (!rows.status.ok()) return rows.status;
  Status result;
  for (uint32_t i = 0; i < rows.count && result.ok(); ++i) {
    // The row's pairs go before the row itself, so no pair is left with a deleted row as its
    // source. A failure breaks out of the loop rather than returning, so that the list is still
    // freed below. Rows deleted before a failure stay deleted here; the change count lets
    // run_registry_write roll back or abort the batch.
    result = remove_link_pairs_from(table, link_column, rows.rows[i]);
    if (!result.ok()) break;
    result = registry_delete(table, rows.rows[i]);
    // A pair whose row is gone already leaves nothing to delete.
    if (result.code == ErrorCode::not_found) result = status_ok();
  }
  target_list_free(&rows);
  return result;
}

// ---- The change count ------------------------------------------------------------------------

uint64_t registry_change_count() { return t_changes; }
// Also called by run_registry_write when ensuring the tables adds one.
void note_registry_change() { ++t_changes; }

}  // namespace zeq
