/*
 * Keeps the formula rows of computed columns, four cells to a row: owner id, column name, formula
 * body and stored flag. Lookups go through computed_find_row, which tests the first two cells;
 * write, read and delete then act on the row number it returns. Reads hand back pointers into the
 * caller's page buffer, while the writers bring a PageBuffer of their own. A rename is put
 * together from the read, the delete and the write, in that order.
 */
#include "systables/computed_table.h"

#include <cstring>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/rowmap_disk.h"

namespace zeq {

namespace {

// The owner is kept as a decimal number and compared by its low 16 bits, so a cell of 7 belongs to
// table 7 and a cell of -1 to table 65535. A cell without a readable number belongs to no table.
bool belongs_to(const SystemRow& row, const TableRecord& table, uint16_t owner) {
  int32_t id = 0;
  if (!read_number_as_i32(system_cell(row, table, 0), &id)) return false;
  return static_cast<uint16_t>(static_cast<uint32_t>(id) & 0xFFFF) == owner;
}

// Equal bytes return before any folding; "Total" and "total" match through the second comparison.
// An unusable cell matches nothing, which also keeps its data pointer from being read.
bool column_matches(const TextField& stored, const char* name, uint32_t length) {
  if (!stored.usable) return false;
  if (stored.length == length && std::memcmp(stored.data, name, length) == 0) return true;
  return fold_compare(reinterpret_cast<const char*>(stored.data), stored.length, name, length) == 0;
}

}  // namespace

// The owner is tested first, so names are decoded just for rows of the right table. The length of
// the wanted name is measured once, outside the per-row test.
Outcome<uint64_t> computed_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                    uint16_t owner, const char* column_name, uint8_t* page_buffer) {
  if (column_name == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  const uint32_t length = static_cast<uint32_t>(std::strlen(column_name));
  return find_system_row(store, rowmap, table_id, page_buffer,
                         [owner, column_name, length](const SystemRow& row, const TableRecord& table) {
                           return belongs_to(row, table, owner) &&
                                  column_matches(usable_text128(system_cell(row, table, 1)), column_name, length);
                         });
}

// Overwrites the row of this owner and column if there is one, else appends a new one. An update
// writes all four cells, so writing "Total" over "total" changes the stored spelling too.
Status computed_write(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, uint16_t owner,
                      const char* column_name, const uint8_t* formula, uint32_t formula_length, uint8_t stored) {
  if (checked_system_table(store.schema, table_id, "_computed", true) == nullptr) {
    return status_of(ErrorCode::internal_error);
  }
  const uint32_t name_length = column_name == nullptr ? 0 : static_cast<uint32_t>(std::strlen(column_name));
  if (name_length == 0 || name_length > 64 || formula_length > kBodyMaxBytes)
    return status_of(ErrorCode::invalid_argument);
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  Outcome<uint64_t> found = computed_find_row(store, rowmap, table_id, owner, column_name, page.data());
  // Not found is an expected result here and leads to the append; any other failure stops before a
  // row is written.
  if (!found.status.ok() && found.status.code != ErrorCode::not_found) return found.status;
  uint8_t owner_cell[8];
  store_u64_le(8, owner_cell, 0, decimal64_from_double(static_cast<double>(owner)));
  uint8_t name_cell[kText128Cell];
  Status s = put_text128_cell(sizeof name_cell, name_cell, reinterpret_cast<const uint8_t*>(column_name), name_length);
  if (!s.ok()) return s;
  uint8_t* body = static_cast<uint8_t*>(mem_alloc(kBodyCell));
  if (body == nullptr) return status_of(ErrorCode::out_of_memory);
  // A null formula or a zero length is stored as a body of length 0, not as a column without
  // value.
  const bool has_formula = formula_length > 0 && formula != nullptr;
  s = put_sized_cell(kBodyCell, body, has_formula ? formula : nullptr, has_formula ? formula_length : 0, kBodyCell);
  uint8_t stored_cell = stored;
  const uint8_t* values[4] = {owner_cell, name_cell, body, &stored_cell};
  const uint8_t states[4] = {0, 0, 0, 0};
  // An error from building the body skips this step instead of returning, so that the heap cell is
  // freed below on both paths.
  if (s.ok()) s = write_system_row(store, rowmap, table_id, found.status.ok(), found.value, values, states, 4);
  mem_free(body);
  return s;
}

// On a hit, formula points into page_buffer and holds until that buffer is used again. An unusable
// body leaves it null with length 0, although found is still true.
ComputedRead computed_read(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id, uint16_t owner,
                           const char* column_name, uint8_t* page_buffer) {
  ComputedRead out;
  const TableRecord* table = checked_system_table(store.schema, table_id, "_computed", true);
  if (table == nullptr) {
    out.status = status_of(ErrorCode::internal_error);
    return out;
  }
  FoundRow hit = read_found_row(store, rowmap, table_id,
                                computed_find_row(store, rowmap, table_id, owner, column_name, page_buffer),
                                page_buffer);
  if (!hit.found) {
    out.status = hit.status;
    return out;
  }
  TextField formula = usable_body(system_cell(hit.row, *table, 2));
  if (formula.usable) out.formula = formula.data, out.formula_length = formula.length;
  CellView flag = system_cell(hit.row, *table, 3);
  // Just a byte of exactly 1 reads as stored: a 2, a missing cell or an unreadable one gives
  // false.
  out.stored = flag.status.ok() && flag.state == CellState::value && flag.data != nullptr && flag.length >= 1 &&
               flag.data[0] == 1;
  out.found = true;
  return out;
}

// Deleting a formula that does not exist succeeds, since delete_found_row turns not found into ok.
Status computed_delete(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, uint16_t owner,
                       const char* column_name) {
  if (checked_system_table(store.schema, table_id, "_computed", true) == nullptr) {
    return status_of(ErrorCode::internal_error);
  }
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  return delete_found_row(store, rowmap, table_id,
                          computed_find_row(store, rowmap, table_id, owner, column_name, page.data()));
}

// Picks rows by owner alone, whatever their column name, and leaves the walk to
// change_system_rows.
Outcome<uint64_t> computed_drop_table(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                      uint16_t owner) {
  if (checked_system_table(store.schema, table_id, "_computed", true) == nullptr) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  return change_system_rows(
      store, rowmap, table_id, page.data(), true,
      [owner](const SystemRow& row, const TableRecord& table) { return belongs_to(row, table, owner); },
      [&store, &rowmap, table_id](uint64_t r, const SystemRow&, const TableRecord&) {
        return delete_row(store.file, store.header, store.holder, rowmap, store.schema, table_id, r, true);
      });
}

// The delete has to come before the write. Renaming "total" to "Total" the other way round would
// let the write overwrite the old row, which matches it by folded case, and the delete would then
// remove that same row.
Status computed_rename_column(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, uint16_t owner,
                              const char* old_name, const char* new_name) {
  if (checked_system_table(store.schema, table_id, "_computed", true) == nullptr) {
    return status_of(ErrorCode::internal_error);
  }
  const size_t new_length = new_name == nullptr ? 0 : std::strlen(new_name);
  // Tested ahead of the delete, so a name that computed_write would refuse leaves the old row in
  // place.
  if (new_length == 0 || new_length > 64) return status_of(ErrorCode::invalid_argument);
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  ComputedRead current = computed_read(store, rowmap, table_id, owner, old_name, page.data());
  if (!current.status.ok()) return current.status;
  // A column without a formula row has nothing to move, which counts as success.
  if (!current.found) return status_ok();
  uint8_t* formula = nullptr;
  if (current.formula_length > 0) {
    formula = static_cast<uint8_t*>(mem_alloc(current.formula_length));
    if (formula == nullptr) return status_of(ErrorCode::out_of_memory);
    // current.formula points into page; the copy gives the steps below bytes that do not depend on
    // that buffer.
    std::memcpy(formula, current.formula, current.formula_length);
  }
  Status s = computed_delete(store, rowmap, table_id, owner, old_name);
  if (s.ok()) {
    s = computed_write(store, rowmap, table_id, owner, new_name, formula, current.formula_length,
                       current.stored ? 1 : 0);
  }
  mem_free(formula);
  return s;
}

}  // namespace zeq
