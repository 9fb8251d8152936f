#include "table/unique_lookups.h"

#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "table/page_buffer.h"
#include "table/page_minmax.h"
#include "table/row_access.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

RowLookupResult failed(Status status) { return RowLookupResult{status, 0, 0}; }
RowLookupResult failed(ErrorCode code) { return failed(status_of(code)); }

}  // namespace

RowLookupResult find_by_unique_value(const TableContext& context, uint16_t table_id, uint16_t column,
                                     const uint8_t* value, const PageSource* source) {
  const TableRecord* table = schema_table_by_id(*context.schema, table_id);
  if (table == nullptr) return failed(ErrorCode::table_not_found);
  if (column >= table->column_count || value == nullptr) return failed(ErrorCode::internal_error);
  PageBuffer buffer;
  if (!buffer.ok()) return failed(ErrorCode::out_of_memory);
  const ColumnRecord& col = table->columns[column];
  const bool exact = (col.flags & kColumnFlagExact) != 0;
  RowLookupResult result;
  RowWalkRules rules{FetchFailure::fail, true, source, 0};
  result.status = walk_table_rows(context, *table, rules, buffer.data(), [&](const StoredRow& row) {
    CellView cell = read_row_cell(row.width, row.image, *table, &row.head->levels, column, &row.head->blob_bits);
    if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr) return false;
    if (!cells_equal(col.type, exact, value, cell.data, cell.width)) return false;
    result.found = 1;
    result.row = row.row;
    return true;
  });
  if (!result.status.ok()) return failed(result.status);
  return result;
}

RowLookupResult find_by_unique_group(const TableContext& context, uint16_t table_id, const PendingValues& pending,
                                     const PageSource* source) {
  const TableRecord* table = schema_table_by_id(*context.schema, table_id);
  if (table == nullptr) return failed(ErrorCode::table_not_found);
  if (table->unique_group == 0) return RowLookupResult{};
  MemSlice keys = alloc_bytes(2 * uint64_t{kGroupKeyBufferBytes});
  PageBuffer buffer;
  if (keys.data == nullptr || !buffer.ok()) {
    mem_free_slice(&keys);
    return failed(ErrorCode::out_of_memory);
  }
  auto* wanted = static_cast<uint8_t*>(keys.data);
  uint8_t* stored = wanted + kGroupKeyBufferBytes;
  uint32_t length = 0;
  RowLookupResult result;
  if (group_key_from_values(*table, pending, wanted, kGroupKeyBufferBytes, &length) == 1) {
    RowWalkRules rules{FetchFailure::fail, true, source, 0};
    result.status = walk_table_rows(context, *table, rules, buffer.data(), [&](const StoredRow& row) {
      uint32_t got = 0;
      if (row_unique_key(row.image, row.width, *table, &row.head->levels, &row.head->blob_bits, table->unique_group,
                         stored, kGroupKeyBufferBytes, &got) != 1 ||
          got != length || std::memcmp(stored, wanted, length) != 0) {
        return false;
      }
      result.found = 1;
      result.row = row.row;
      return true;
    });
  }
  mem_free_slice(&keys);
  if (!result.status.ok()) return failed(result.status);
  return result;
}

namespace {

// The row in a slot that holds `id`. A map not yet read whole is asked first
// for the rows the id suggests (rows added in id order sit at id - 1 or id),
// taken when it places one of them in that slot; else it is read whole.
Outcome<PageRefLookup> row_in_slot(const TableRowMap& rowmap, uint32_t page, uint16_t slot, uint64_t id) {
  const RowMapVersion* version = rowmap.version;
  if (rowmap_is_partial(version)) {
    for (uint64_t row : {id - 1, id}) {
      if (row >= version->covered) continue;
      const RowMapEntry* entry = rowmap_get(version, row);
      if (entry != nullptr && entry->page == page && entry->slot == slot) return {status_ok(), {true, row}};
    }
    const Status whole = rowmap_need_all(version);
    if (!whole.ok()) return {whole, {}};
  }
  return {status_ok(), rowmap_get_page_ref(rowmap, page, slot)};
}

}  // namespace

RowLookupResult find_row_by_id_value(const TableContext& context, uint16_t table_id, uint64_t id,
                                     const PageSource* source) {
  const TableRecord* table = schema_table_by_id(*context.schema, table_id);
  if (table == nullptr) return failed(ErrorCode::column_not_found);
  const ColumnLookup id_column = find_id_column(*table);
  if (!id_column.found) return failed(ErrorCode::column_not_found);
  Outcome<PageList> candidates = minmax_candidate_pages(*context.holder, table_id, kPageKindData, 0, id, id);
  if (!candidates.status.ok()) {
    // Without the range choice every page of the table is a candidate.
    candidates.value = PageList{};
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    Status listed = catalog_list_pages(context.holder->current, kPageKindData, table_id, &pages, &count);
    if (!listed.ok()) return failed(ErrorCode::out_of_memory);
    candidates.value.pages = pages;
    candidates.value.count = count;
    candidates.value.capacity = count;
  }
  PageList& list = candidates.value;
  if (list.count == 0) {
    page_list_free(&list);
    return RowLookupResult{};
  }
  PageBuffer buffer;
  if (!buffer.ok()) {
    page_list_free(&list);
    return failed(ErrorCode::out_of_memory);
  }
  RowLookupResult result;
  for (uint32_t i = 0; i < list.count && result.found == 0 && result.status.ok(); ++i) {
    const uint32_t page = list.pages[i];
    const CatalogEntry* entry = cat_get(*context.holder, page);
    if (entry == nullptr || entry->kind != kPageKindData || entry->owner != table_id || entry->rows == 0) continue;
    Outcome<const uint8_t*> image = fetch_page_image(*context.file, *context.holder, source, page, buffer.data());
    if (!image.status.ok()) continue;
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(image.value, kPageHeadBytes), &head);
    const uint32_t width = walk_page_width(*table, head, true);
    if (width == 0) {
      result.status = status_of(ErrorCode::corrupted);
      break;
    }
    const IdCellPlace place = id_cell_place(*table, id_column.index, head, width);
    for (uint32_t s = 0; s < head.rows; ++s) {
      if (!walk_slot_live(head, width, static_cast<uint16_t>(s), image.value)) continue;
      const uint8_t* row = image.value + kPageHeadBytes + uint64_t{s} * width;
      uint64_t held = 0;
      if (!row_id_at(row, width, *table, head, id_column.index, place, &held) || held != id) continue;
      Outcome<PageRefLookup> ref = row_in_slot(*context.rowmap, page, static_cast<uint16_t>(s), id);
      if (!ref.status.ok()) {
        result.status = ref.status;
        break;
      }
      if (!ref.value.found) continue;
      result.found = 1;
      result.row = ref.value.row;
      break;
    }
  }
  page_list_free(&list);
  if (!result.status.ok()) return failed(result.status);
  return result;
}

}  // namespace zeq
