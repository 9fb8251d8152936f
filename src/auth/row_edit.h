// The registry's row record and row routines: every registry row is built or
// changed in one RowEdit and handed to the row layer; every registry read
// pulls texts and flags out of a read row with the readers here; the links
// between registry rows (a user's groups, a credential's or sign-in's user,
// a grant's group) are followed, added and removed through the junction
// routines here.
//
// A RowEdit owns the cell images it points at (its pools), except cells set
// with edit_set_cell or loaded from a row, which point into the caller's
// memory and must outlive the write. Rows read here point into the caller's
// page buffer and live until it is reused.
//
// Every write routine counts itself in the thread's registry change count
// before it writes, so that the write runner can tell whether a failed body
// left anything behind (registry_write.h).
//
// Threads: the caller's, under the handle's write token (writers) or at
// least a read of the handle (readers). The clock is process-wide.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "systables/system_cells.h"

namespace zeq {

inline constexpr uint16_t kEditColumns = 12;
inline constexpr uint32_t kEditShortTexts = 4;
inline constexpr uint32_t kEditTexts = 3;
inline constexpr uint32_t kEditCutTexts = 4;
inline constexpr uint32_t kEditLongTexts = 2;
inline constexpr uint32_t kEditBools = 6;
inline constexpr uint32_t kEditTimes = 3;
inline constexpr uint32_t kRegistryNameMax = 64;

struct RowEdit {
  const uint8_t* cells[kEditColumns] = {};
  // A column nobody set stays "empty" (no value), as the row layer writes it.
  uint8_t states[kEditColumns] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  uint8_t short_texts[kEditShortTexts][kText32Cell] = {};
  uint8_t texts[kEditTexts][kText128Cell] = {};
  uint8_t cut_texts[kEditCutTexts][kText128Cell] = {};
  uint8_t long_texts[kEditLongTexts][kText1024Cell] = {};
  uint8_t bools[kEditBools] = {};
  uint8_t now[kDatetimeCell] = {};
  uint8_t times[kEditTimes][kDatetimeCell] = {};
  uint32_t short_text_count = 0;
  uint32_t text_count = 0;
  uint32_t cut_text_count = 0;
  uint32_t long_text_count = 0;
  uint32_t bool_count = 0;
  uint32_t time_count = 0;
};

// The setters take the next slot of their pool; a full pool or a column past
// the record is an engine defect and stops the process.
void edit_set_short_text(RowEdit& edit, uint16_t column, const char* text, uint32_t length);  // 0..32 bytes
void edit_set_text(RowEdit& edit, uint16_t column, const char* text, uint32_t length);        // 0..128 bytes
// Null counts as empty; longer than 128 bytes keeps the longest prefix that
// ends on a character boundary.
void edit_set_text_cut(RowEdit& edit, uint16_t column, const char* text);
// Null counts as empty; false (nothing set) for more than 1024 bytes.
bool edit_set_long_text(RowEdit& edit, uint16_t column, const char* text);
void edit_set_bool(RowEdit& edit, uint16_t column, bool value);
void edit_set_now(RowEdit& edit, uint16_t column);
void edit_set_time(RowEdit& edit, uint16_t column, int64_t unix_seconds);
// A cell image the caller keeps (a blob: u16 length, then the bytes).
void edit_set_cell(RowEdit& edit, uint16_t column, const uint8_t* cell);

// ---- The clock -------------------------------------------------------------------

// Unix seconds of every registry time: the system clock's, or the time pinned
// (for tests) until it is unpinned.
void pin_registry_time(int64_t unix_seconds);
void unpin_registry_time();
int64_t registry_now();

// ---- Names -------------------------------------------------------------------------

// Registry names (users, groups, grant tables) compare with the row layer's
// case folding: equal bytes, or equal simple case folds.
bool registry_names_equal(const char* a, uint32_t a_length, const char* b, uint32_t b_length);

// ---- Tables and rows ---------------------------------------------------------------

struct RegistryTable {
  Status status;  // 11301 missing, 40002 without a row map
  uint16_t id = 0;
  TableRowMap* rowmap = nullptr;
  const TableRecord* record() const;
  Database* database = nullptr;
};
RegistryTable registry_table(Database& database, const char* name);
// As registry_table, a missing table being no failure (found false).
inline bool registry_table_missing(const RegistryTable& t) { return t.status.code == ErrorCode::table_not_found; }

uint64_t registry_row_count(const RegistryTable& table);

// The row of an id: 10002 when the id has no row or the row is empty.
SystemRow read_grant_row(const RegistryTable& table, uint64_t row, uint8_t* page_buffer);
// As read_grant_row, a missing row being no failure: the image comes back
// empty (null) with an ok status.
SystemRow read_row_or_none(const RegistryTable& table, uint64_t row, uint8_t* page_buffer);

// The text of a string cell into out (capacity bytes, NUL-ended, at most
// capacity - 1 bytes of it): empty for an absent or unreadable cell or a
// stored length over the column's own width.
void read_text_cell(const SystemRow& row, const TableRecord& table, uint16_t column, uint32_t capacity, char* out);
bool read_bool_cell(const SystemRow& row, const TableRecord& table, uint16_t column);
// Unix seconds of a datetime cell; 0 when absent or not a valid time of day.
int64_t read_time_cell(const SystemRow& row, const TableRecord& table, uint16_t column);
// The bytes of a length-prefixed blob cell (at most 4094); empty otherwise.
TextField read_blob_cell(const SystemRow& row, const TableRecord& table, uint16_t column);

// Points every stored (non-link) column of the edit at the row's own cell.
void load_row_texts(RowEdit& edit, const SystemRow& row, const TableRecord& table);

// ---- Row writes ----------------------------------------------------------------------

Outcome<uint64_t> registry_append(const RegistryTable& table, const RowEdit& edit);
Status registry_update(const RegistryTable& table, uint64_t row, const RowEdit& edit);
Status registry_delete(const RegistryTable& table, uint64_t row);

// Reads the row (10002 when missing or empty), keeps all its cells and
// rewrites it with the bool column set to the value. 10001 without a name.
Status set_row_flag(Database& database, const char* table_name, uint64_t row, uint16_t column, bool value);

// ---- Links -----------------------------------------------------------------------------

// The first target of the row's pairs in the column's junction, or -1 when
// the column has no junction or the row no pair.
Outcome<int64_t> link_target(const RegistryTable& table, uint16_t link_column, uint64_t row);

// Adds (source, target). 10002 without a junction or without the target
// row, 10001 without a target table name, 11301 target table missing, 40002
// a row map refused, 10003 the pair exists, 10004 the source holds
// max_links pairs (0: no cap). The source row is not looked up.
Status add_link_pair(const RegistryTable& table, uint16_t link_column, uint64_t source, uint64_t target,
                     const char* target_table, uint32_t max_links);
// Removes (source, target): 10002 without a junction or without the pair.
Status remove_link_pair(const RegistryTable& table, uint16_t link_column, uint64_t source, uint64_t target);
// Every pair whose target is the row; nothing without a junction.
Status remove_link_pairs_to(const RegistryTable& table, uint16_t link_column, uint64_t target);
// Every pair whose source is the row; nothing without a junction.
Status remove_link_pairs_from(const RegistryTable& table, uint16_t link_column, uint64_t source);
// Deletes every row of the table linking to the target, with its pairs;
// nothing without the table or its junction. 10001 without a name.
Status delete_linked_rows(Database& database, const char* table_name, uint16_t link_column, uint64_t target);

// ---- The change count --------------------------------------------------------------------

// Writes attempted on this thread; the runner compares it around a body.
uint64_t registry_change_count();
void note_registry_change();

}  // namespace zeq
