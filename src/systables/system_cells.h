// What every system table's code shares: the storage context its row
// operations take, length-prefixed cells, the table check, reading one row's
// cells under its page's layout, datetime cells, the refusal of a layout
// made by an older build, and the keyed tables' row search, found-row read,
// insert-or-update and change-every-matching-row walk.
//
// Cells built here are handed to append_row and update_row; cells read here
// point into the caller's page buffer and live until it is reused. Nothing
// here allocates except alloc-free formatting into the thread's last error
// and what the row writes it calls allocate.
//
// Threads: the caller's; writers hold the handle's write token, readers at
// least its shared lock. No state is kept between calls.
#pragma once

#include <cstdint>
#include <span>

#include "core/civil_time.h"
#include "core/status.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"

namespace zeq {

// The open database's parts that the row operations of system tables use.
struct SystemTableStore {
  FileRecord& file;
  FileHeader& header;
  CatalogHolder& holder;
  Schema& schema;
};

inline constexpr uint32_t kText32Cell = 34;
inline constexpr uint32_t kText128Cell = 130;
inline constexpr uint32_t kText1024Cell = 1026;
inline constexpr uint32_t kBodyCell = 8192;
inline constexpr uint32_t kBodyMaxBytes = 8190;
inline constexpr uint32_t kDatetimeCell = 7;

// Stores the "older build" message naming the table as the thread's last
// error and answers 80002.
Status older_layout(const char* table_name);

// u16 length, the bytes, zeros to the width. 10001 for a buffer shorter than
// the width, 11403 for more bytes than the width less 2.
Status put_sized_cell(uint64_t buffer_length, uint8_t* buffer, const uint8_t* bytes, uint32_t length, uint32_t width);

struct SizedCell {
  Status status;
  uint16_t length = 0;
  const uint8_t* data = nullptr;
};
// 10001 when fewer than `width` bytes are available, 70001 for a stored
// length above the width less 2.
SizedCell read_sized_cell(uint64_t available, const uint8_t* cell, uint32_t width);

// 10001 for a buffer shorter than the cell or a text over the tier's limit.
Status put_text32_cell(uint64_t buffer_length, uint8_t* buffer, const uint8_t* bytes, uint32_t length);
Status put_text128_cell(uint64_t buffer_length, uint8_t* buffer, const uint8_t* bytes, uint32_t length);
Status put_text1024_cell(uint64_t buffer_length, uint8_t* buffer, const uint8_t* bytes, uint32_t length);

struct TableLookup {
  Status status;
  bool found = false;
  TableRecord* table = nullptr;
};
// The first table whose name equals (name_equal); 10001 without a name.
TableLookup lookup_table_by_name(Schema& schema, const char* name);

// The table of the id when it exists, bears the name (name_equal) and, with
// check_kind, is of the system kind; null otherwise.
const TableRecord* checked_system_table(const Schema& schema, uint16_t table_id, const char* name, bool check_kind);

// Row numbers handed out in the row map (live and deleted).
inline uint64_t rowmap_entry_count(const TableRowMap& rowmap) {
  return rowmap.version == nullptr ? 0 : rowmap.version->covered;
}
// Row numbers whose entry names a page.
uint64_t rowmap_live_count(const TableRowMap& rowmap);

// Deletes every live row with the row-map save deferred (row numbers without
// a row passed over, any other failure returned at once), then saves the row
// map once. The number deleted.
Outcome<uint64_t> clear_system_rows(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id);

// One stored row read into a page buffer, with its page's layout.
struct SystemRow {
  Status status;
  uint64_t length = 0;
  const uint8_t* image = nullptr;
  TextLevelMap levels;
  BlobLevelBits blob_bits = 0;
};
SystemRow read_system_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                          uint8_t* page_buffer);

// The page a read-only walk last read into its buffer, so that rows of one
// page are found without reading it again. Local to one walk: nothing may
// write to the table or the buffer while it is in use.
struct WalkPage {
  uint32_t page = kRowMapNoPage;
};
// read_system_row with the walk's page: the same answers.
SystemRow read_walk_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                        uint8_t* page_buffer, WalkPage* walk);
CellView system_cell(const SystemRow& row, const TableRecord& table, uint16_t column);

// ---- Row searches and row changes shared by the keyed system tables ----------

// The first row that reads and that `match(row, table)` accepts, by a
// read-only walk; 11301 without the table, 10002 when no row matches.
template <typename Match>
Outcome<uint64_t> find_system_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                  uint8_t* page_buffer, Match match) {
  const TableRecord* table = schema_table_by_id(store.schema, table_id);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  WalkPage walk;
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    SystemRow row = read_walk_row(store, rowmap, table_id, r, page_buffer, &walk);
    if (!row.status.ok()) continue;
    if (match(row, *table)) return {status_ok(), r};
  }
  return {status_of(ErrorCode::not_found), 0};
}

// The row a search found, read: `found` false with an ok status when the
// search found none, false with the failure when the search or the read
// failed.
struct FoundRow {
  Status status;
  bool found = false;
  SystemRow row;
};
FoundRow read_found_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                        const Outcome<uint64_t>& found, uint8_t* page_buffer);

// Deletes the row a search found (row-map save not deferred); ok when the
// search found none.
Status delete_found_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                        const Outcome<uint64_t>& found);

// The row rewritten in place when `update`, else a new row appended; the
// row-map save deferred.
Status write_system_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, bool update,
                        uint64_t row, const uint8_t* const* values, const uint8_t* states, uint16_t count);

// Saves the row map after a run of deferred changes: the count, or the
// save's failure with it.
Outcome<uint64_t> save_after_changes(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                     uint64_t count);

// Calls `change(r, row, table)` (row-map save deferred) on every row that
// reads and that `match(row, table)` accepts, then saves the row map once;
// the number of changes that succeeded. The table record is looked up again
// after each change, which may move the schema. With `stop_on_error` a
// failure other than 10002 ends the walk and is returned unsaved; without
// it a failed change passes the row over.
template <typename Match, typename Change>
Outcome<uint64_t> change_system_rows(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                     uint8_t* page_buffer, bool stop_on_error, Match match, Change change) {
  const TableRecord* table = schema_table_by_id(store.schema, table_id);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  uint64_t count = 0;
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    SystemRow row = read_system_row(store, rowmap, table_id, r, page_buffer);
    if (!row.status.ok() || !match(row, *table)) continue;
    Status s = change(r, row, *table);
    table = schema_table_by_id(store.schema, table_id);
    if (s.ok()) {
      ++count;
    } else if (stop_on_error && s.code != ErrorCode::not_found) {
      return {s, count};
    }
  }
  return save_after_changes(store, rowmap, table_id, count);
}

// A text cell that reads, holds a value, spans at least `width` bytes and
// whose stored length is at most width - 2.
struct TextField {
  bool usable = false;
  const uint8_t* data = nullptr;
  uint16_t length = 0;
};
TextField usable_text(const CellView& cell, uint32_t width);
inline TextField usable_text128(const CellView& cell) { return usable_text(cell, kText128Cell); }

// A length-prefixed body cell that reads and holds a value, its stored
// length within the span; unusable otherwise.
TextField usable_body(const CellView& cell);

// ---- Datetimes ------------------------------------------------------------------

struct DateTimeParts {
  int32_t day = 0;  // Julian day number
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
};

inline bool clock_parts_valid(const DateTimeParts& p) { return p.hour <= 23 && p.minute <= 59 && p.second <= 59; }
// floor(seconds / 86400) + 2,440,588 and the clock of the non-negative remainder.
DateTimeParts datetime_from_seconds(int64_t seconds);
// The 7-byte cell: i32 day, hour, minute, second.
void datetime_cell(const DateTimeParts& parts, uint8_t out[kDatetimeCell]);
// The parts of a cell that spans more than 6 bytes and holds a valid clock.
bool parse_datetime_cell(const CellView& cell, DateTimeParts* out);

// The cell's first seven bytes as a little-endian number (day in bits 0-31,
// hour, minute, second above). 10001 for 6 bytes or fewer, 70001 for a clock
// out of range.
Outcome<uint64_t> read_datetime_cell(uint64_t length, const uint8_t* cell);

// A number cell's Decimal64 as a double truncated to i32 (INT32_MIN outside
// that range or for no number); false when the cell does not hold 8 bytes.
bool read_number_as_i32(const CellView& cell, int32_t* out);

}  // namespace zeq
