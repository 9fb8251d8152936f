/*
 * Finds, reads, writes, deletes and copies rows of two three-cell tables: colours (target,
 * enabled, body) and captions (table name, column name, caption). Single-row operations first
 * search for the row by the bytes of its key cells, then use the row number found to read, replace
 * or delete it. Updates supply all three cells, so a cell that should stay as it was is taken from
 * the stored row and encoded again. Text read from a row points into the page buffer, which must
 * therefore stay untouched until that text has been copied or used.
 */
#include "systables/colors_captions.h"

#include <cstring>

#include "core/memory.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/rowmap_disk.h"

namespace zeq {

namespace {

// One caption held in memory while captions_copy_table works: a column name of up to 64 bytes and
// a caption of up to 128, each with a terminator. The members are plain char arrays, so there is
// no padding and the size is 65 + 129 = 194.
struct CaptionCopyEntry {
  char column_name[65];
  char caption[129];
};
static_assert(sizeof(CaptionCopyEntry) == 194);

// Null counts as length 0, so callers for whom null and empty differ must test the pointer
// themselves.
uint32_t text_length(const char* text) { return text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)); }
const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Compares byte for byte, with case significant. Lengths are compared first, so a stored "ab" does
// not match "abc", and memcmp is skipped for two empty texts. An unusable field matches nothing,
// not even an empty text.
bool matches(const TextField& stored, const char* text) {
  const uint32_t n = text_length(text);
  return stored.usable && stored.length == n && (n == 0 || std::memcmp(stored.data, text, n) == 0);
}

// Whether the row's column_name cell is absent (fails to read or holds no value).
bool column_absent(const CellView& cell) { return !cell.status.ok() || cell.state != CellState::value; }

bool caption_row_matches(const SystemRow& row, const TableRecord& table, const char* table_name,
                         const char* column_name) {
  if (!matches(usable_text128(system_cell(row, table, 0)), table_name)) return false;
  CellView column = system_cell(row, table, 1);
  // A null column_name asks for the table's own caption, which is the row whose column cell is
  // absent. A stored empty column name is not absent and does not match here.
  if (column_name == nullptr) return column_absent(column);
  return matches(usable_text128(column), column_name);
}

// Accepts the rows whose table_name cell equals the name.
auto table_named(const char* name) {
  // The lambda keeps the pointer, not a copy of the text, so the name must stay alive until the
  // scan is over.
  return [name](const SystemRow& row, const TableRecord& table) {
    return matches(usable_text128(system_cell(row, table, 0)), name);
  };
}

// The stored enabled byte when it reads as 0 or 1; `fallback` otherwise.
bool stored_enabled(const CellView& cell, bool fallback) {
  // colors_read passes false as the fallback and colors_write passes true. A stored byte of 2, for
  // example, counts as neither and gives the fallback.
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < 1) return fallback;
  if (cell.data[0] > 1) return fallback;
  return cell.data[0] == 1;
}

}  // namespace

Outcome<uint64_t> colors_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                  const char* target, uint8_t* page_buffer) {
  // Refused here because matches would treat a null target as an empty text and could find a row
  // with an empty target.
  if (target == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  return find_system_row(store, rowmap, table_id, page_buffer,
                         [target](const SystemRow& row, const TableRecord& table) {
                           return matches(usable_text128(system_cell(row, table, 0)), target);
                         });
}

ColorRead colors_read(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id, const char* target,
                      uint8_t* page_buffer) {
  ColorRead out;
  // The table record is needed below to locate the cells of the row, so the check comes before the
  // search.
  const TableRecord* table = checked_system_table(store.schema, table_id, "_colors", true);
  if (table == nullptr) {
    out.status = status_of(ErrorCode::internal_error);
    return out;
  }
  // The search and the read that follows share page_buffer; the body returned by this function
  // lies in it.
  FoundRow hit = read_found_row(store, rowmap, table_id, colors_find_row(store, rowmap, table_id, target, page_buffer),
                                page_buffer);
  // The status is passed on as it stands; colors_copy takes an ok status with found still false to
  // mean that there is no such row.
  if (!hit.found) {
    out.status = hit.status;
    return out;
  }
  out.enabled = stored_enabled(system_cell(hit.row, *table, 1), false);
  TextField body = usable_body(system_cell(hit.row, *table, 2));
  // A body that is not usable leaves null and length 0, yet the row still counts as found.
  if (body.usable) out.body = body.data, out.body_length = body.length;
  out.found = true;
  return out;
}

// Replaces or adds the row of one target. set_enabled and set_body choose which cells come from
// the caller; the other is carried over from an existing row. A new row defaults to enabled with
// an empty body.
Status colors_write(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* target,
                    bool set_enabled, uint8_t enabled, bool set_body, const uint8_t* body, uint32_t body_length) {
  const TableRecord* table = checked_system_table(store.schema, table_id, "_colors", true);
  if (table == nullptr) return status_of(ErrorCode::internal_error);
  const uint32_t target_length = text_length(target);
  // body_length is checked only with set_body, since it is ignored otherwise.
  if (target == nullptr || target_length > 128 || (set_body && body_length > kBodyMaxBytes)) {
    return status_of(ErrorCode::invalid_argument);
  }
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  Outcome<uint64_t> found = colors_find_row(store, rowmap, table_id, target, page.data());
  // Only not_found leads on to a new row. Going on after another failure could add a second row
  // for a target that already has one.
  if (!found.status.ok() && found.status.code != ErrorCode::not_found) return found.status;
  const bool existing = found.status.ok();
  bool enabled_value = true;
  const uint8_t* body_bytes = nullptr;
  uint32_t body_count = 0;
  SystemRow row;
  if (existing) row = read_system_row(store, rowmap, table_id, found.value, page.data());
  if (set_enabled) {
    // Only the lowest bit counts, so 2 stores false and 3 stores true.
    enabled_value = (enabled & 1) != 0;
  } else if (existing && row.status.ok()) {
    enabled_value = stored_enabled(system_cell(row, *table, 1), true);
  }
  if (set_body) {
    body_bytes = body;
    // A null body stores an empty one, whatever body_length says.
    body_count = body == nullptr ? 0 : body_length;
  } else if (existing && row.status.ok()) {
    TextField stored = usable_body(system_cell(row, *table, 2));
    // The kept body still points into page, so page must not be reused before put_sized_cell has
    // copied these bytes.
    if (stored.usable) body_bytes = stored.data, body_count = stored.length;
  }
  uint8_t target_cell[kText128Cell];
  Status s = put_text128_cell(sizeof target_cell, target_cell, bytes_of(target), target_length);
  if (!s.ok()) return s;
  uint8_t enabled_cell = enabled_value ? 1 : 0;
  // From a successful allocation to mem_free there is no return, so the cell is released on
  // failure too.
  uint8_t* cell = static_cast<uint8_t*>(mem_alloc(kBodyCell));
  if (cell == nullptr) return status_of(ErrorCode::out_of_memory);
  s = put_sized_cell(kBodyCell, cell, body_bytes, body_count, kBodyCell);
  if (s.ok()) {
    const uint8_t* values[3] = {target_cell, &enabled_cell, cell};
    const uint8_t states[3] = {0, 0, 0};
    s = write_system_row(store, rowmap, table_id, existing, found.value, values, states, 3);
  }
  mem_free(cell);
  return s;
}

Status colors_delete(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* target) {
  if (checked_system_table(store.schema, table_id, "_colors", true) == nullptr) {
    return status_of(ErrorCode::internal_error);
  }
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  // The search outcome is handed over unexamined; delete_found_row settles what a failed or empty
  // search returns.
  return delete_found_row(store, rowmap, table_id, colors_find_row(store, rowmap, table_id, target, page.data()));
}

// Copies both the body and the enabled flag from one target to another. The result is 1 when a row
// was copied and 0 when the source has none, which is not an error.
Outcome<uint32_t> colors_copy(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* from,
                              const char* to) {
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  ColorRead source = colors_read(store, rowmap, table_id, from, page.data());
  if (!source.status.ok()) return {source.status, 0};
  if (!source.found) return {status_ok(), 0};
  // The body is moved out of the page buffer before the writes begin. At least one byte is
  // requested, so an empty body does not lead to a request for zero bytes.
  uint8_t* body = static_cast<uint8_t*>(mem_alloc(source.body_length > 0 ? source.body_length : 1));
  if (body == nullptr) return {status_of(ErrorCode::out_of_memory), 0};
  if (source.body_length > 0) std::memcpy(body, source.body, source.body_length);
  // Two writes carry the row over: the first sets the body and leaves the flag alone, the second
  // sets the flag and keeps the body just stored. The second call finds the row made by the first,
  // so it updates rather than adds.
  Status s = colors_write(store, rowmap, table_id, to, false, 0, true, body, source.body_length);
  if (s.ok()) s = colors_write(store, rowmap, table_id, to, true, source.enabled ? 1 : 0, false, nullptr, 0);
  mem_free(body);
  if (!s.ok()) return {s, 0};
  return {status_ok(), 1};
}

Outcome<uint64_t> captions_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                    const char* table_name, const char* column_name, uint8_t* page_buffer) {
  // Only the table name must be given; a null column_name is a valid key here and selects the
  // table's own caption.
  if (table_name == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  return find_system_row(store, rowmap, table_id, page_buffer,
                         [table_name, column_name](const SystemRow& row, const TableRecord& table) {
                           return caption_row_matches(row, table, table_name, column_name);
                         });
}

CaptionRead captions_read(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                          const char* table_name, const char* column_name, uint8_t* page_buffer) {
  CaptionRead out;
  const TableRecord* table = checked_system_table(store.schema, table_id, "_captions", true);
  if (table == nullptr) {
    out.status = status_of(ErrorCode::internal_error);
    return out;
  }
  FoundRow hit = read_found_row(store, rowmap, table_id,
                                captions_find_row(store, rowmap, table_id, table_name, column_name, page_buffer),
                                page_buffer);
  if (!hit.found) {
    out.status = hit.status;
    return out;
  }
  TextField caption = usable_text128(system_cell(hit.row, *table, 2));
  // As with colours, a caption cell that is not usable gives null and length 0 while the row is
  // still reported as found.
  if (caption.usable) out.caption = caption.data, out.length = caption.length;
  out.found = true;
  return out;
}

// Replaces the caption of one table or column, or adds a row when the search finds none.
Status captions_write(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* table_name,
                      const char* column_name, const char* caption) {
  if (checked_system_table(store.schema, table_id, "_captions", true) == nullptr) {
    return status_of(ErrorCode::internal_error);
  }
  if (table_name == nullptr || caption == nullptr) return status_of(ErrorCode::invalid_argument);
  const uint32_t table_length = text_length(table_name);
  const uint32_t column_length = text_length(column_name);
  const uint32_t caption_length = text_length(caption);
  // Names are limited to 64 bytes although their cells take 128. A null column_name is allowed but
  // an empty one is refused, which keeps absence as the one form this function writes for a
  // table's own caption. An empty caption is accepted.
  if (table_length == 0 || table_length > 64 ||
      (column_name != nullptr && (column_length == 0 || column_length > 64)) || caption_length > 128) {
    return status_of(ErrorCode::invalid_argument);
  }
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  Outcome<uint64_t> found = captions_find_row(store, rowmap, table_id, table_name, column_name, page.data());
  // As in colors_write, only not_found may turn into a new row.
  if (!found.status.ok() && found.status.code != ErrorCode::not_found) return found.status;
  uint8_t cells[3][kText128Cell];
  Status s = put_text128_cell(kText128Cell, cells[0], bytes_of(table_name), table_length);
  if (s.ok() && column_name != nullptr)
    s = put_text128_cell(kText128Cell, cells[1], bytes_of(column_name), column_length);
  if (s.ok()) s = put_text128_cell(kText128Cell, cells[2], bytes_of(caption), caption_length);
  if (!s.ok()) return s;
  // Without a column name cells[1] is never filled, so its value is null and its state is 1 to
  // keep those bytes from being used.
  const uint8_t* values[3] = {cells[0], column_name != nullptr ? cells[1] : nullptr, cells[2]};
  const uint8_t states[3] = {0, static_cast<uint8_t>(column_name != nullptr ? 0 : 1), 0};
  return write_system_row(store, rowmap, table_id, found.status.ok(), found.value, values, states, 3);
}

Status captions_delete(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* table_name,
                       const char* column_name) {
  if (checked_system_table(store.schema, table_id, "_captions", true) == nullptr) {
    return status_of(ErrorCode::internal_error);
  }
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  return delete_found_row(store, rowmap, table_id,
                          captions_find_row(store, rowmap, table_id, table_name, column_name, page.data()));
}

Outcome<uint64_t> captions_drop_table(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                      const char* table_name) {
  if (checked_system_table(store.schema, table_id, "_captions", true) == nullptr) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  // An empty name is refused before the scan, so rows with an empty table_name cell cannot be
  // taken for a table's captions.
  if (table_name == nullptr || table_name[0] == '\0') return {status_of(ErrorCode::invalid_argument), 0};
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  // A failed delete ends the drop: a caption must not outlive its table.
  return change_system_rows(store, rowmap, table_id, page.data(), true, table_named(table_name),
                            [&store, &rowmap, table_id](uint64_t r, const SystemRow&, const TableRecord&) {
                              // Runs for each row that table_named accepts, so the table's own
                              // caption goes along with those of its columns.
                              return delete_row(store.file, store.header, store.holder, rowmap, store.schema, table_id,
                                                r, true);
                            });
}

// Moves a table's own caption and its column captions to the new name. Only the table name
// changes, but update_row takes all three cells, so the other two are encoded again from the old
// row.
Outcome<uint64_t> captions_rename_table(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                        const char* old_name, const char* new_name) {
  if (checked_system_table(store.schema, table_id, "_captions", true) == nullptr) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  const uint32_t new_length = text_length(new_name);
  if (old_name == nullptr || new_name == nullptr || old_name[0] == '\0' || new_length == 0 || new_length > 64) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  return change_system_rows(
      store, rowmap, table_id, page.data(), true, table_named(old_name),
      [&store, &rowmap, table_id, new_name, new_length](uint64_t r, const SystemRow& row, const TableRecord& table) {
        uint8_t cells[3][kText128Cell];
        // The result is not checked because new_length is already known to be 1 to 64, well inside
        // a 128-byte text cell. The two copies below come from cells of the same type.
        put_text128_cell(kText128Cell, cells[0], bytes_of(new_name), new_length);
        TextField column = usable_text128(system_cell(row, table, 1));
        TextField caption = usable_text128(system_cell(row, table, 2));
        if (column.usable) put_text128_cell(kText128Cell, cells[1], column.data, column.length);
        if (caption.usable) put_text128_cell(kText128Cell, cells[2], caption.data, caption.length);
        // An absent column name stays absent, so the table's own caption remains one under the new
        // name. A caption that is not usable is written without value.
        const uint8_t* values[3] = {cells[0], column.usable ? cells[1] : nullptr, caption.usable ? cells[2] : nullptr};
        const uint8_t states[3] = {0, static_cast<uint8_t>(column.usable ? 0 : 1),
                                   static_cast<uint8_t>(caption.usable ? 0 : 1)};
        return update_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, r, values, states, 3,
                          true);
      });
}

Outcome<uint32_t> captions_rename_column(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                         const char* table_name, const char* old_column, const char* new_column) {
  const TableRecord* table = checked_system_table(store.schema, table_id, "_captions", true);
  if (table == nullptr) return {status_of(ErrorCode::internal_error), 0};
  const uint32_t new_length = text_length(new_column);
  // old_column must not be null: captions_find_row would take null as the table's own caption, and
  // the rename would turn that into a column caption.
  if (table_name == nullptr || old_column == nullptr || new_column == nullptr || new_length == 0 || new_length > 64) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  Outcome<uint64_t> found = captions_find_row(store, rowmap, table_id, table_name, old_column, page.data());
  // A column without a caption has nothing to rename, so this is success with a count of 0.
  if (found.status.code == ErrorCode::not_found) return {status_ok(), 0};
  if (!found.status.ok()) return {found.status, 0};
  SystemRow row = read_system_row(store, rowmap, table_id, found.value, page.data());
  if (!row.status.ok()) return {row.status, 0};
  CellView stored_table = system_cell(row, *table, 0);
  // The ways in which the stored table name can fail get separate codes: no value gives not_found,
  // a cell that is too short invalid_argument, and unusable content corrupted.
  if (!stored_table.status.ok() || stored_table.state != CellState::value) return {status_of(ErrorCode::not_found), 0};
  if (stored_table.length < kText128Cell) return {status_of(ErrorCode::invalid_argument), 0};
  TextField table_text = usable_text128(stored_table);
  if (!table_text.usable) return {status_of(ErrorCode::corrupted), 0};
  uint8_t cells[3][kText128Cell];
  // The table name is encoded again from the stored row rather than from the argument.
  put_text128_cell(kText128Cell, cells[0], table_text.data, table_text.length);
  put_text128_cell(kText128Cell, cells[1], bytes_of(new_column), new_length);
  TextField caption = usable_text128(system_cell(row, *table, 2));
  if (caption.usable) put_text128_cell(kText128Cell, cells[2], caption.data, caption.length);
  const uint8_t* values[3] = {cells[0], cells[1], caption.usable ? cells[2] : nullptr};
  const uint8_t states[3] = {0, 0, static_cast<uint8_t>(caption.usable ? 0 : 1)};
  Status s = update_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, found.value, values,
                        states, 3, true);
  if (!s.ok()) return {s, 0};
  // This function calls update_row directly and saves the row map itself; success is reported only
  // once both have worked.
  s = save_table_rowmap(store.file, store.header, store.holder, rowmap, table_id);
  if (!s.ok()) return {s, 0};
  return {status_ok(), 1};
}

// Works in two passes: it first collects the matching captions in memory, then writes them under
// the new table name. The writes can add rows to the very table being scanned, so the scan is
// finished before the first of them, and n is fixed beforehand.
Outcome<uint64_t> captions_copy_table(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                      const char* from, const char* to) {
  const TableRecord* table = checked_system_table(store.schema, table_id, "_captions", true);
  if (table == nullptr || from == nullptr || to == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  const uint64_t n = rowmap_entry_count(rowmap);
  PageBuffer page;
  // There is room for every row to match, and at least one entry even for an empty table. The
  // division guards the product against overflow; three rows need 3 * 194 = 582 bytes.
  const uint64_t entries_wanted = n == 0 ? 1 : n;
  CaptionCopyEntry* entries = entries_wanted > UINT64_MAX / sizeof(CaptionCopyEntry)
                                  ? nullptr
                                  : static_cast<CaptionCopyEntry*>(
                                        mem_alloc(entries_wanted * sizeof(CaptionCopyEntry)));
  // Either allocation can fail alone, so entries is released here as well.
  if (!page.ok() || entries == nullptr) {
    mem_free(entries);
    return {status_of(ErrorCode::out_of_memory), 0};
  }
  uint64_t count = 0;
  for (uint64_t r = 0; r < n; ++r) {
    SystemRow row = read_system_row(store, rowmap, table_id, r, page.data());
    // A row that fails to read is passed over and does not stop the copy.
    if (!row.status.ok()) continue;
    if (!matches(usable_text128(system_cell(row, *table, 0)), from)) continue;
    CaptionCopyEntry& e = entries[count++];
    // The copies below add no terminator; the zeros set here end the texts.
    std::memset(&e, 0, sizeof e);
    TextField column = usable_text128(system_cell(row, *table, 1));
    TextField caption = usable_text128(system_cell(row, *table, 2));
    // A stored column name over 64 bytes is kept whole enough to be refused by the write.
    if (column.usable) std::memcpy(e.column_name, column.data, column.length > 64 ? 64 : column.length);
    // A stored name of 70 bytes becomes its first 64 bytes plus this one, 65 in all, which
    // captions_write refuses instead of storing a shortened name. The array then has no terminator
    // of its own.
    if (column.usable && column.length > 64) e.column_name[64] = 'x';
    if (caption.usable) std::memcpy(e.caption, caption.data, caption.length);
  }
  Status s;
  for (uint64_t i = 0; i < count && s.ok(); ++i) {
    CaptionCopyEntry& e = entries[i];
    // One byte longer than column_name and filled with zeros, so that even a full 65-byte name
    // ends in a terminator before its length is taken.
    char column[66] = {};
    std::memcpy(column, e.column_name, sizeof e.column_name);
    // An empty column name turns back into null and so names the table's own caption. Captions the
    // target already has for the same columns are replaced, and its others stay. The first failure
    // ends the loop, and its status is returned with a count of 0.
    s = captions_write(store, rowmap, table_id, to, column[0] == '\0' ? nullptr : column, e.caption);
  }
  mem_free(entries);
  if (!s.ok()) return {s, 0};
  return {status_ok(), count};
}

}  // namespace zeq
