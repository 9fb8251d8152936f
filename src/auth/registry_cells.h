// What the grant, credential, sign-in and access code shares about registry
// rows: a registry table opened with its row map (its layout checked by
// column count and names), whether a row id holds a row, reading texts,
// flags and times out of a row, building a row's cells, and the link pairs
// of the registry's one-target links (a credential's or sign-in's user, a
// grant's group).
//
// Cells read point into the caller's page buffer and live until it is
// reused. Threads: under the handle's write token for the writers, at least
// a read of the handle for the readers.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/status.h"
#include "database/database.h"
#include "systables/system_cells.h"

namespace zeq {

inline constexpr uint16_t kRegistryMaxColumns = 12;

struct RegistryTable {
  Status status;
  bool present = false;
  uint16_t id = 0;
  TableRowMap* rowmap = nullptr;
};

// 11301 when missing, 40002 without a row map, 80002 for a table whose
// columns are not the registry's (checked by count and by name).
RegistryTable open_registry_table(Database& database, const char* name);

// Whether the row id holds a row (its row-map entry names a page).
bool registry_row_present(const RegistryTable& table, uint64_t row);

// The junction of a table's link column; 0 when it has none.
uint16_t registry_junction(const Schema& schema, uint16_t table_id, uint16_t column);

// The first target of the row's pairs in the link column, -1 when none.
Outcome<int64_t> registry_link_target(Database& database, uint16_t table_id, uint16_t column, uint64_t row);

// Pairs the source row with the target row through the link column (the
// target table being the column's link target), at most `cap` pairs a
// source (0: no cap): 10002 without a junction or target row, 10003 for a
// live pair, 10004 at the cap.
Status registry_link(Database& database, uint16_t table_id, uint16_t column, uint64_t source, uint64_t target,
                     uint32_t cap);

// Deletes the row after removing its pairs in the link column. 10002 when
// the id holds no row.
Status registry_delete_row(Database& database, const RegistryTable& table, uint16_t link_column, uint64_t row,
                           bool defer_save = false);

// ---- Reading a row ------------------------------------------------------------

struct RegistryRow {
  Status status;
  SystemRow row;
  const TableRecord* layout = nullptr;
};
// 10002 for an id without a row or an empty row.
RegistryRow read_registry_row(Database& database, const RegistryTable& table, uint64_t row, uint8_t* page);

// A text cell's bytes; empty when absent, unreadable or over `limit`.
std::string_view registry_text(const RegistryRow& row, uint16_t column, uint32_t limit);
bool registry_flag(const RegistryRow& row, uint16_t column);
// Unix seconds; 0 when absent or not a valid time.
int64_t registry_seconds(const RegistryRow& row, uint16_t column);
// A length-prefixed blob's bytes; empty when absent or unreadable.
std::string_view registry_blob(const RegistryRow& row, uint16_t column);

// ---- Building a row ---------------------------------------------------------------

// A row's cells for append_row and update_row, each either pointing at a
// cell the caller keeps alive, or absent. A fresh record has every column
// absent; cells_of_row points every stored column at the read row's cells.
struct RegistryCells {
  const uint8_t* values[kRegistryMaxColumns] = {};
  uint8_t states[kRegistryMaxColumns] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  void set(uint16_t column, const uint8_t* cell) {
    values[column] = cell;
    states[column] = 0;
  }
  void clear(uint16_t column) {
    values[column] = nullptr;
    states[column] = 1;
  }
};
RegistryCells cells_of_row(const RegistryRow& row);

inline const uint8_t* flag_cell(bool on) {
  static const uint8_t yes[8] = {1};
  static const uint8_t no[8] = {0};
  return on ? yes : no;
}

// The text cut to `limit` bytes without splitting a UTF-8 sequence.
size_t cut_on_character(std::string_view text, size_t limit);

Outcome<uint64_t> registry_append(Database& database, const RegistryTable& table, const RegistryCells& cells);
Status registry_update(Database& database, const RegistryTable& table, uint64_t row, const RegistryCells& cells,
                       bool defer_save = false);

}  // namespace zeq
