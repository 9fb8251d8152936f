/*
 * Reads, finds, inserts and updates index marks, turning table cells into the NUL-ended fields of
 * IndexMarkRow and back. Finding a mark reads row after row through index_read_row, which copies
 * the text cells and normalises the search modes on the way out. Insert builds a row from its
 * arguments alone, while update starts from the old cells and replaces those it was given. The row
 * functions first check that the table id really names the _indexes table.
 */
#include "systables/index_marks.h"

#include <cstring>

#include "core/le_fields.h"
#include "table/row_access.h"
#include "table/row_append.h"

namespace zeq {

namespace {

// The last argument is false, so the name must match but the table's kind is not tested.
const TableRecord* marks_table(const SystemTableStore& store, uint16_t table_id) {
  return checked_system_table(store.schema, table_id, "_indexes", false);
}

uint32_t text_length(const char* text) { return text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)); }

}  // namespace

// Copies at most buffer_size - 1 bytes and a NUL, so a 300-byte text in a 257-byte field keeps its
// first 256. buffer_size must be at least 1. A cell without value returns ok with the buffer
// untouched, so the caller has to clear it beforehand.
Status index_copy_text_cell(const SystemRow& row, const TableRecord& table, uint16_t column, char* buffer,
                            uint32_t buffer_size) {
  CellView cell = system_cell(row, table, column);
  if (!cell.status.ok()) return cell.status;
  if (cell.state != CellState::value || cell.data == nullptr) return status_ok();
  // Any type other than text128 is taken as the wide cell, so callers must pass text columns.
  const uint32_t width = table.columns[column].type == code_of(ColumnType::text128) ? kText128Cell : kText1024Cell;
  if (cell.length < width) return status_of(ErrorCode::invalid_argument);
  uint16_t length = load_u16_le(cell.length, cell.data, 0);
  // The stored length is checked against the cell's room before the copy, which would otherwise
  // read past the cell.
  if (length > width - 2) return status_of(ErrorCode::corrupted);
  uint32_t n = length < buffer_size - 1 ? length : buffer_size - 1;
  std::memcpy(buffer, cell.data + 2, n);
  buffer[n] = '\0';
  return status_ok();
}

// Builds the new text in out and copies it back over the field. A field of "text  geo " splits
// into "text" and "geo" and becomes "text geo-point". The bounds on i also cover a field whose 64
// bytes hold no NUL.
void normalize_search_modes(char field[64]) {
  char out[64] = {};
  uint32_t used = 0;
  uint32_t i = 0;
  while (i < 64 && field[i] != '\0') {
    while (i < 64 && field[i] == ' ') ++i;
    if (i >= 64 || field[i] == '\0') break;
    uint32_t start = i;
    while (i < 64 && field[i] != '\0' && field[i] != ' ') ++i;
    const char* word = field + start;
    uint32_t length = i - start;
    // Just the whole word changes; "geometry" and "geo-point" pass as they are. Pointing word at
    // the literal leaves i alone, so the scan goes on after the original three bytes.
    if (length == 3 && std::memcmp(word, "geo", 3) == 0) word = "geo-point", length = 9;
    // Counts the separating space and the widened word: with 55 bytes used, "geo" needs 55 + 1 + 9
    // = 65.
    const uint32_t needed = used + (used > 0 ? 1 : 0) + length;
    // A word that does not fit is dropped whole, and so are the words after it, even shorter ones.
    // The limit of 63 keeps a byte for the NUL.
    if (needed > 63) break;
    if (used > 0) out[used++] = ' ';
    std::memcpy(out + used, word, length);
    used += length;
    if (i >= 64) break;
  }
  // out started as zeros and holds at most 63 bytes of text, so copying all 64 ends the field with
  // a NUL and clears what was left of the old text.
  std::memcpy(field, out, 64);
}

// With a limit of 256, a 300-byte text is cut to 256 when cut is set and refused when it is not.
// An empty text sets *absent and leaves the cell's old bytes alone, so the caller must go by the
// flag and not by the cell.
Status index_put_text(const char* text, uint32_t limit, uint8_t* cell, uint32_t cell_size, bool wide, bool cut,
                      bool* absent) {
  uint32_t length = text_length(text);
  if (length > limit) {
    if (!cut) return status_of(ErrorCode::invalid_argument);
    length = limit;
  }
  if (length == 0) {
    if (!cut) return status_of(ErrorCode::invalid_argument);
    *absent = true;
    return status_ok();
  }
  const uint32_t room = wide ? 1024 : 128;
  // The cell needs the 2 length bytes and the full text width, 130 or 1026 bytes, however short
  // the text is.
  if (cell_size < 2 + room || length > room) return status_of(ErrorCode::invalid_argument);
  // index_update_row passes cells that already hold the old value; without the clearing, a shorter
  // text would leave the old tail behind it.
  std::memset(cell, 0, cell_size);
  store_u16_le(cell_size, cell, 0, static_cast<uint16_t>(length));
  std::memcpy(cell + 2, text, length);
  *absent = false;
  return status_ok();
}

// A deleted or empty row is no error: it gives ok with present false, and callers must test that
// flag before the fields.
Outcome<IndexMarkRow> index_read_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                     uint64_t row, uint8_t* page_buffer) {
  IndexMarkRow out;
  const TableRecord* table = marks_table(store, table_id);
  if (table == nullptr || table->column_count < 5) return {status_of(ErrorCode::internal_error), out};
  SystemRow r = read_system_row(store, rowmap, table_id, row, page_buffer);
  if (r.status.code == ErrorCode::not_found) return {status_ok(), out};
  if (!r.status.ok()) return {r.status, out};
  Status s = index_copy_text_cell(r, *table, 1, out.table_name, sizeof out.table_name);
  if (s.ok()) s = index_copy_text_cell(r, *table, 2, out.key, sizeof out.key);
  if (s.ok()) s = index_copy_text_cell(r, *table, 3, out.search_modes, sizeof out.search_modes);
  if (s.ok()) normalize_search_modes(out.search_modes);
  if (s.ok()) s = index_copy_text_cell(r, *table, 4, out.note, sizeof out.note);
  // Returns a blank row, not the fields filled so far.
  if (!s.ok()) return {s, IndexMarkRow{}};
  out.present = true;
  return {status_ok(), out};
}

// Returns the first match in row order. A row that cannot be read ends the search with its error
// and is not skipped.
Outcome<uint64_t> index_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                 const char* table_name, const char* key, uint8_t* page_buffer) {
  if (table_name == nullptr || key == nullptr || key[0] == '\0') return {status_of(ErrorCode::invalid_argument), 0};
  if (marks_table(store, table_id) == nullptr) return {status_of(ErrorCode::internal_error), 0};
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    Outcome<IndexMarkRow> mark = index_read_row(store, rowmap, table_id, r, page_buffer);
    if (!mark.status.ok()) return {mark.status, 0};
    if (!mark.value.present) continue;
    if (std::strcmp(mark.value.table_name, table_name) == 0 && std::strcmp(mark.value.key, key) == 0) {
      return {status_ok(), r};
    }
  }
  return {status_of(ErrorCode::not_found), 0};
}

// The search modes go in as given, since normalising happens on reading. The note is the one
// optional text: it is cut to 256 bytes, and a null or empty one is stored as none.
Outcome<uint64_t> index_insert_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                   const char* table_name, const char* key, const char* search_modes, const char* note,
                                   int64_t created_at) {
  const TableRecord* table = marks_table(store, table_id);
  if (table == nullptr || table->column_count < 6) return {status_of(ErrorCode::internal_error), 0};
  const uint32_t table_length = text_length(table_name);
  const uint32_t key_length = text_length(key);
  const uint32_t modes_length = text_length(search_modes);
  // text_length gives 0 for null, so the lengths above can be taken before the pointers are
  // tested.
  if (table_name == nullptr || key == nullptr || search_modes == nullptr || modes_length == 0 || modes_length > 63 ||
      key_length == 0 || key_length > 255 || table_length == 0 || table_length > 128) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  uint8_t name_cell[kText128Cell], key_cell[kText1024Cell], modes_cell[kText128Cell], note_cell[kText1024Cell];
  Status s = put_text128_cell(sizeof name_cell, name_cell, reinterpret_cast<const uint8_t*>(table_name), table_length);
  if (s.ok()) s = put_text1024_cell(sizeof key_cell, key_cell, reinterpret_cast<const uint8_t*>(key), key_length);
  if (s.ok()) {
    s = put_text128_cell(sizeof modes_cell, modes_cell, reinterpret_cast<const uint8_t*>(search_modes), modes_length);
  }
  if (!s.ok()) return {s, 0};
  uint32_t note_length = text_length(note);
  if (note_length > 256) note_length = 256;
  if (note_length > 0) {
    s = put_text1024_cell(sizeof note_cell, note_cell, reinterpret_cast<const uint8_t*>(note), note_length);
    if (!s.ok()) return {s, 0};
  }
  uint8_t created[kDatetimeCell];
  datetime_cell(datetime_from_seconds(created_at), created);
  const uint8_t* values[kMaxColumns] = {nullptr, name_cell, key_cell, modes_cell, note_length > 0 ? note_cell : nullptr,
                                        created};
  uint8_t states[kMaxColumns];
  std::memset(states, 2, sizeof states);
  // State 0 marks a value and 1 marks none: column 0 is none, and the note depends on its length.
  // Columns past the sixth keep state 2 and a null value.
  const uint8_t first[6] = {1, 0, 0, 0, static_cast<uint8_t>(note_length > 0 ? 0 : 1), 0};
  std::memcpy(states, first, sizeof first);
  const uint16_t count = table->column_count > kMaxColumns ? kMaxColumns : table->column_count;
  return append_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, values, states, count, true,
                    false);
}

// A null argument keeps the column's old value. An empty note clears the note, while an empty
// table name, key or mode list is refused.
Status index_update_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                        const char* table_name, const char* key, const char* search_modes, const char* note,
                        uint8_t* page_buffer) {
  const TableRecord* table = marks_table(store, table_id);
  if (table == nullptr || table->column_count < 6) return status_of(ErrorCode::internal_error);
  SystemRow r = read_system_row(store, rowmap, table_id, row, page_buffer);
  if (!r.status.ok()) return r.status;
  static constexpr uint32_t kCellRoom[6] = {8, kText128Cell, kText1024Cell, kText128Cell, kText1024Cell, kDatetimeCell};
  uint8_t cells[6][kText1024Cell] = {};
  bool absent[6] = {};
  for (uint16_t c = 0; c < 6; ++c) {
    CellView cell = system_cell(r, *table, c);
    if (!cell.status.ok()) return cell.status;
    absent[c] = cell.state != CellState::value || cell.data == nullptr;
    // Bounded by the source cell and by the column's room; bytes the source does not have stay
    // zero.
    if (!absent[c]) std::memcpy(cells[c], cell.data, cell.length < kCellRoom[c] ? cell.length : kCellRoom[c]);
  }
  Status s;
  if (table_name != nullptr) s = index_put_text(table_name, 128, cells[1], kText128Cell, false, false, &absent[1]);
  if (s.ok() && key != nullptr) s = index_put_text(key, 255, cells[2], kText1024Cell, true, false, &absent[2]);
  if (s.ok() && search_modes != nullptr) {
    s = index_put_text(search_modes, 63, cells[3], kText128Cell, false, false, &absent[3]);
  }
  if (s.ok() && note != nullptr) s = index_put_text(note, 256, cells[4], kText1024Cell, true, true, &absent[4]);
  // Comes after all the arguments have been tried, so a refused one leaves the stored row as it
  // was.
  if (!s.ok()) return s;
  const uint8_t* values[kMaxColumns] = {};
  uint8_t states[kMaxColumns];
  std::memset(states, 2, sizeof states);
  for (uint16_t c = 0; c < 6; ++c) {
    values[c] = absent[c] ? nullptr : cells[c];
    states[c] = absent[c] ? 1 : 0;
  }
  const uint16_t count = table->column_count > kMaxColumns ? kMaxColumns : table->column_count;
  return update_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, row, values, states, count,
                    true);
}

}  // namespace zeq
