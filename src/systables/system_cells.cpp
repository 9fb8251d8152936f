/*
 * Supplies the cell formats and row access that the system tables share. Text and bodies are
 * stored as a 2-byte length, the bytes and zero padding; dates take seven bytes and numbers are
 * decimal64. Rows are read singly with read_system_row, or in a walk with read_walk_row, and both
 * give a SystemRow from which system_cell takes one column. The found-row helpers accept a
 * finder's Outcome directly and treat not found as a normal result.
 */
#include "systables/system_cells.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/text_fold.h"
#include "storage/page_codec.h"
#include "table/row_access.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {

// Leaves the full message in the thread's last error and returns the bare code. A long table name
// is cut to the message buffer, and the "%s" keeps a percent sign in it from being taken as a
// format.
Status older_layout(const char* table_name) {
  char message[224];
  std::snprintf(message, sizeof message,
                "the system table %s has the layout of an older build, which this build does not read: make the "
                "database again with this build",
                table_name);
  set_thread_last_error(ErrorCode::version_mismatch, "%s", message);
  return status_of(ErrorCode::version_mismatch);
}

// For a width of 130 and the 3 bytes "abc", the cell gets 3 and 0 as its length, then the text,
// then 125 zeros. The padding overwrites whatever the buffer held. width is tested before width -
// 2 is used, as the subtraction would wrap below 2.
Status put_sized_cell(uint64_t buffer_length, uint8_t* buffer, const uint8_t* bytes, uint32_t length, uint32_t width) {
  if (buffer == nullptr || width < 2 || buffer_length < width) return status_of(ErrorCode::invalid_argument);
  if (length > width - 2) return status_of(ErrorCode::blob_too_large);
  if (length > 0 && bytes == nullptr) return status_of(ErrorCode::invalid_argument);
  store_u16_le(width, buffer, 0, static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(buffer + 2, bytes, length);
  std::memset(buffer + 2 + length, 0, width - 2 - length);
  return status_ok();
}

// Copies nothing: data points into cell, which must outlive the result. A stored length above the
// cell's room counts as corruption.
SizedCell read_sized_cell(uint64_t available, const uint8_t* cell, uint32_t width) {
  SizedCell out;
  if (cell == nullptr || width < 2 || available < width) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  uint16_t length = load_u16_le(width, cell, 0);
  if (length > width - 2) {
    out.status = status_of(ErrorCode::corrupted);
    return out;
  }
  out.length = length;
  out.data = cell + 2;
  return out;
}

// Tests the length itself so that too long a text gives invalid_argument; put_sized_cell alone
// would answer blob_too_large.
static Status put_text_cell(uint64_t buffer_length, uint8_t* buffer, const uint8_t* bytes, uint32_t length,
                            uint32_t width) {
  if (buffer == nullptr || buffer_length < width || length > width - 2) return status_of(ErrorCode::invalid_argument);
  return put_sized_cell(buffer_length, buffer, bytes, length, width);
}

Status put_text32_cell(uint64_t buffer_length, uint8_t* buffer, const uint8_t* bytes, uint32_t length) {
  return put_text_cell(buffer_length, buffer, bytes, length, kText32Cell);
}
Status put_text128_cell(uint64_t buffer_length, uint8_t* buffer, const uint8_t* bytes, uint32_t length) {
  return put_text_cell(buffer_length, buffer, bytes, length, kText128Cell);
}
Status put_text1024_cell(uint64_t buffer_length, uint8_t* buffer, const uint8_t* bytes, uint32_t length) {
  return put_text_cell(buffer_length, buffer, bytes, length, kText1024Cell);
}

// Returns the first table whose name matches, as a pointer into the schema that callers can write
// through. No match is reported by found staying false, not by an error status.
TableLookup lookup_table_by_name(Schema& schema, const char* name) {
  TableLookup out;
  if (name == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    if (name_equal(schema.tables[i].name, name)) {
      out.found = true;
      out.table = &schema.tables[i];
      return out;
    }
  }
  return out;
}

// Guards against an id that belongs to some other table. Null covers an unknown id, a wrong kind
// and a wrong name alike, so callers cannot tell them apart.
const TableRecord* checked_system_table(const Schema& schema, uint16_t table_id, const char* name, bool check_kind) {
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return nullptr;
  if (check_kind && table->kind != kTableKindSystem) return nullptr;
  if (!name_equal(table->name, name)) return nullptr;
  return table;
}

// Counts entries that have a page. The pages are not read, so a deleted mark inside one is not
// seen here.
uint64_t rowmap_live_count(const TableRowMap& rowmap) {
  uint64_t n = rowmap_entry_count(rowmap);
  uint64_t live = 0;
  for (uint64_t row = 0; row < n; ++row) {
    const RowMapEntry* entry = rowmap_get(rowmap, row);
    if (entry != nullptr && entry->page != kRowMapNoPage) ++live;
  }
  return live;
}

// Deletes row by row and then saves the row map once for the whole batch. On a failed delete it
// returns the count so far without that save.
Outcome<uint64_t> clear_system_rows(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id) {
  uint64_t count = 0;
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t row = 0; row < n; ++row) {
    Status s = delete_row(store.file, store.header, store.holder, rowmap, store.schema, table_id, row, true);
    // Row numbers without a live row do not count as deletions.
    if (s.code == ErrorCode::not_found) continue;
    if (!s.ok()) return {s, count};
    ++count;
  }
  return save_after_changes(store, rowmap, table_id, count);
}

// Saves the row map even for a count of 0, and passes the count back on failure too.
Outcome<uint64_t> save_after_changes(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                     uint64_t count) {
  Status saved = save_table_rowmap(store.file, store.header, store.holder, rowmap, table_id);
  if (!saved.ok()) return {saved, count};
  return {status_ok(), count};
}

// Takes a finder's result as it comes: not found gives found false without an error, while other
// failures are passed on in status. On a hit the row is read again into page_buffer, and the
// caller must leave that buffer alone while using the row.
FoundRow read_found_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                        const Outcome<uint64_t>& found, uint8_t* page_buffer) {
  FoundRow out;
  if (found.status.code == ErrorCode::not_found) return out;
  if (!found.status.ok()) {
    out.status = found.status;
    return out;
  }
  out.row = read_system_row(store, rowmap, table_id, found.value, page_buffer);
  if (!out.row.status.ok()) {
    out.status = out.row.status;
    return out;
  }
  out.found = true;
  return out;
}

// A row that was not found counts as deleted, so repeating a delete succeeds.
Status delete_found_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                        const Outcome<uint64_t>& found) {
  if (found.status.code == ErrorCode::not_found) return status_ok();
  if (!found.status.ok()) return found.status;
  return delete_row(store.file, store.header, store.holder, rowmap, store.schema, table_id, found.value, false);
}

// row matters just for an update; an append picks its own number, which is dropped here.
Status write_system_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, bool update,
                        uint64_t row, const uint8_t* const* values, const uint8_t* states, uint16_t count) {
  if (update) {
    return update_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, row, values, states,
                      count, true);
  }
  return append_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, values, states, count, true,
                    false)
      .status;
}

SystemRow read_system_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                          uint8_t* page_buffer) {
  SystemRow out;
  RowView view = read_row(store.file, store.holder, store.schema, rowmap, table_id, row, page_buffer);
  if (!view.status.ok()) {
    out.status = view.status;
    return out;
  }
  DataPageHead head;
  // Relies on read_row having left the row's page in page_buffer, as the levels and blob bits are
  // taken from that page's head.
  read_data_page_head(std::span<const uint8_t>(page_buffer, kPageBytes), &head);
  out.length = view.row_length;
  out.image = view.row;
  out.levels = head.levels;
  out.blob_bits = head.blob_bits;
  return out;
}

// Reads a page just when the entry's page differs from the one in walk, so neighbouring rows on
// one page cost a single read. The caller must pass the same page_buffer and walk on each step and
// not touch the buffer in between.
SystemRow read_walk_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                        uint8_t* page_buffer, WalkPage* walk) {
  SystemRow out;
  const RowMapEntry* entry = rowmap_get(rowmap, row);
  if (entry == nullptr || entry->page == kRowMapNoPage) {
    out.status = status_of(ErrorCode::not_found);
    return out;
  }
  if (page_buffer == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  if (walk->page != entry->page) {
    // Cleared before the read, so that after a failure walk does not claim a page the buffer may
    // not hold.
    walk->page = kRowMapNoPage;
    out.status = read_table_page(store.file, store.holder, entry->page, kPageBytes, page_buffer);
    if (!out.status.ok()) return out;
    walk->page = entry->page;
  }
  const TableRecord* table = schema_table_by_id(store.schema, table_id);
  if (table == nullptr) {
    out.status = status_of(ErrorCode::table_not_found);
    return out;
  }
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(page_buffer, kPageHeadBytes), &head);
  const uint32_t width = checked_page_stride(*table, head);
  // The whole slot must lie inside the record area: at a width of 100, slot 2 needs 300 bytes and
  // starts at 200. The 64-bit product cannot wrap for a large slot.
  if (width == 0 || (uint64_t{entry->slot} + 1) * width > kPageRecordAreaBytes) {
    out.status = status_of(ErrorCode::corrupted);
    return out;
  }
  const uint8_t* image = page_buffer + kPageHeadBytes + uint64_t{entry->slot} * width;
  // Gives the same code as an empty map entry, so a walk skips both kinds with one test.
  if (image[kRowDeletedOffset] != 0) {
    out.status = status_of(ErrorCode::not_found);
    return out;
  }
  out.length = width;
  out.image = image;
  out.levels = head.levels;
  out.blob_bits = head.blob_bits;
  return out;
}

CellView system_cell(const SystemRow& row, const TableRecord& table, uint16_t column) {
  return read_row_cell(row.length, row.image, table, &row.levels, column, &row.blob_bits);
}

// Folds every problem, from a failed read to a length that is too big, into usable being false,
// for callers that would skip such a cell and not report it.
TextField usable_text(const CellView& cell, uint32_t width) {
  TextField out;
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < width) return out;
  uint16_t length = load_u16_le(cell.length, cell.data, 0);
  if (length > width - 2) return out;
  out.usable = true;
  out.data = cell.data + 2;
  out.length = length;
  return out;
}

// Takes the cell's own length as the width, so it works for any body column of at least 2 bytes.
TextField usable_body(const CellView& cell) {
  TextField out;
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < 2) return out;
  SizedCell sized = read_sized_cell(cell.length, cell.data, static_cast<uint32_t>(cell.length));
  if (!sized.status.ok()) return out;
  out.usable = true;
  out.data = sized.data;
  out.length = sized.length;
  return out;
}

DateTimeParts datetime_from_seconds(int64_t seconds) {
  int64_t day = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero, so -1 second gives day 0 and rest -1; the shift makes it 86399
  // on day -1, which is 23:59:59 of the day before the epoch.
  if (rest < 0) {
    rest += 86400;
    day -= 1;
  }
  DateTimeParts p;
  p.day = static_cast<int32_t>(day + kUnixEpochDay);
  p.hour = static_cast<uint8_t>(rest / 3600);
  p.minute = static_cast<uint8_t>(rest / 60 % 60);
  p.second = static_cast<uint8_t>(rest % 60);
  return p;
}

// Bytes 0 to 3 hold the day, low byte first, followed by hour, minute and second;
// parse_datetime_cell and read_datetime_cell depend on this order.
void datetime_cell(const DateTimeParts& parts, uint8_t out[kDatetimeCell]) {
  store_u32_le(kDatetimeCell, out, 0, static_cast<uint32_t>(parts.day));
  out[4] = parts.hour;
  out[5] = parts.minute;
  out[6] = parts.second;
}

// *out is written only when the whole cell passes, so a caller's default survives a false return.
bool parse_datetime_cell(const CellView& cell, DateTimeParts* out) {
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length <= 6) return false;
  DateTimeParts p;
  p.day = load_i32_le(cell.length, cell.data, 0);
  p.hour = cell.data[4];
  p.minute = cell.data[5];
  p.second = cell.data[6];
  if (!clock_parts_valid(p)) return false;
  *out = p;
  return true;
}

Outcome<uint64_t> read_datetime_cell(uint64_t length, const uint8_t* cell) {
  if (cell == nullptr || length <= 6) return {status_of(ErrorCode::invalid_argument), 0};
  if (cell[4] > 23 || cell[5] > 59 || cell[6] > 59) return {status_of(ErrorCode::corrupted), 0};
  uint64_t v = 0;
  // Byte 6 ends up highest: day 1 at 02:03:04 gives 0x04030200000001. The seconds outrank the day,
  // so these numbers do not sort by time.
  for (int i = 6; i >= 0; --i) v = (v << 8) | cell[i];
  return {status_ok(), v};
}

// False means there was no readable number, and *out is then untouched. A number outside the int32
// range still returns true, with INT32_MIN as the result.
bool read_number_as_i32(const CellView& cell, int32_t* out) {
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < 8) return false;
  Decimal64 d = load_u64_le(cell.length, cell.data, 0);
  double x = decimal64_to_double(&d);
  // Written as a negated test so that NaN falls in here too; converting NaN or an out-of-range
  // double to int32_t would be undefined. The open bounds let 2147483647.9 through, which
  // truncates to 2147483647.
  if (!(x > -2147483649.0 && x < 2147483648.0)) {
    *out = INT32_MIN;
  } else {
    *out = static_cast<int32_t>(std::trunc(x));
  }
  return true;
}

}  // namespace zeq
