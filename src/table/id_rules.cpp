#include "table/id_rules.h"

#include <algorithm>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/page_buffer.h"
#include "table/page_minmax.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "table/unique_keys.h"
#include "table/unique_lookups.h"

namespace zeq {
namespace {

bool has_row(const RowMapEntry* entry) { return entry != nullptr && entry->page != kRowMapNoPage && entry->page != 0; }

uint64_t live_rows(const TableRowMap& rowmap) {
  const RowMapVersion* v = rowmap.version;
  if (v == nullptr) return 0;
  uint64_t n = 0;
  for (uint64_t r = 0; r < v->covered; ++r) n += has_row(rowmap_get(v, r));
  return n;
}

// A page read and checked for the id cell: its width and the cell's offset.
struct IdPage {
  uint32_t page = kRowMapNoPage;
  uint32_t width = 0;
  uint32_t offset = 0;
  DataPageHead head;
};

Status load_id_page(FileRecord& file, const CatalogHolder& holder, const TableRecord& table, uint16_t id_column,
                    uint32_t page, uint8_t* buffer, IdPage* out) {
  out->page = kRowMapNoPage;
  Status status = read_table_page(file, holder, page, kPageBytes, buffer);
  if (!status.ok()) return status;
  read_data_page_head(std::span<const uint8_t>(buffer, kPageHeadBytes), &out->head);
  out->width = checked_page_stride(table, out->head);
  out->offset = cell_offset(table, id_column, &out->head.levels, &out->head.blob_bits);
  if (out->width == 0 || uint64_t{out->offset} + 8 > out->width) return status_of(ErrorCode::corrupted);
  out->page = page;
  return status_ok();
}

bool slot_fits(const IdPage& page, uint16_t slot) { return (uint64_t{slot} + 1) * page.width <= kPageRecordAreaBytes; }

// The id range of a page's live slots that hold an id.
void page_id_range(const uint8_t* buffer, const IdPage& page, uint16_t id_column, uint64_t* low, uint64_t* high) {
  *low = kEmptyRangeLow;
  *high = kEmptyRangeHigh;
  for (uint32_t s = 0; s < page.head.rows; ++s) {
    if (!slot_fits(page, static_cast<uint16_t>(s))) break;
    const uint8_t* row = buffer + kPageHeadBytes + uint64_t{s} * page.width;
    if (row[kRowDeletedOffset] != 0) continue;
    if (cell_state(kRowStatesBytes, row + kRowStatesOffset, id_column) != CellState::value) continue;
    const uint64_t id = load_u64_le(8, row + page.offset, 0);
    *low = std::min(*low, id);
    *high = std::max(*high, id);
  }
}

}  // namespace

int compare_page_slot(const PendingId& a, const PendingId& b) {
  if (a.page != b.page) return a.page < b.page ? -1 : 1;
  if (a.slot != b.slot) return a.slot < b.slot ? -1 : 1;
  return 0;
}

PendingId* alloc_pending_ids(uint64_t n) {
  if (n >= (uint64_t{1} << 60)) return nullptr;
  return static_cast<PendingId*>(mem_alloc(n * sizeof(PendingId)));
}

void set_cell_state(uint64_t area_length, uint8_t* area, uint32_t column, CellState state) {
  if (column >= 64) table_invariant_failed("col_index < 64u");
  if (area == nullptr || area_length <= column / 4) table_invariant_failed("cell state area too short");
  const unsigned shift = 2 * (column % 4);
  area[column / 4] = static_cast<uint8_t>((area[column / 4] & ~(3u << shift)) |
                                          ((static_cast<unsigned>(state) & 3u) << shift));
}

Status set_table_id_mode(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema,
                         TableRowMap& rowmap, uint16_t table_id, uint8_t rule) {
  TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (rule == kIdRuleAuto || rule == kIdRuleManual) {
    const ColumnLookup id = find_id_column(*table);
    if (!id.found) return status_of(ErrorCode::column_not_found);
    Status status = rule == kIdRuleAuto
                        ? number_rows_without_id(file, header, holder, schema, rowmap, table_id, id.index)
                        : check_manual_ids(file, header, holder, schema, rowmap, table_id, id.index);
    if (!status.ok()) return status;
    table = schema_table_by_id(schema, table_id);
  }
  table->id_rule = rule;
  return status_ok();
}

Status number_rows_without_id(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema,
                              TableRowMap& rowmap, uint16_t table_id, uint16_t id_column) {
  TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (id_column >= table->column_count || id_column >= 64 ||
      table->columns[id_column].type != code_of(ColumnType::number)) {
    return status_of(ErrorCode::internal_error);
  }
  const uint64_t live = live_rows(rowmap);
  if (live == 0) {
    table->next_id = std::max<uint64_t>(table->next_id, 1);
    return status_ok();
  }
  PendingId* pending = alloc_pending_ids(live);
  if (pending == nullptr) return status_of(ErrorCode::out_of_memory);
  struct Freed {
    PendingId* p;
    ~Freed() { mem_free(p); }
  } freed{pending};
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);

  uint64_t largest = table->next_id > 0 ? table->next_id - 1 : 0;
  uint64_t count = 0;
  IdPage page;
  const RowMapVersion* v = rowmap.version;
  for (uint64_t r = 0; r < v->covered; ++r) {
    const RowMapEntry* entry = rowmap_get(v, r);
    if (!has_row(entry)) continue;
    if (entry->page != page.page) {
      Status status = load_id_page(file, holder, *table, id_column, entry->page, buffer.data(), &page);
      if (!status.ok()) return status;
    }
    if (!slot_fits(page, entry->slot)) return status_of(ErrorCode::corrupted);
    const uint8_t* row = buffer.slot(entry->slot, page.width);
    if (cell_state(kRowStatesBytes, row + kRowStatesOffset, id_column) != CellState::value) {
      if (count < live) pending[count++] = PendingId{entry->page, entry->slot, 0, 0};
    } else {
      largest = std::max(largest, load_u64_le(8, row + page.offset, 0));
    }
  }
  if (count == 0) {
    table->next_id = largest + 1;
    return status_ok();
  }
  if (largest > kMaxRowId - 1 || kMaxRowId - largest < count) {
    set_thread_last_error(ErrorCode::invalid_argument, "the rows without an id would need ids past 2^53 - 1");
    return status_of(ErrorCode::invalid_argument);
  }
  for (uint64_t i = 0; i < count; ++i) pending[i].id = largest + 1 + i;
  std::sort(pending, pending + count,
            [](const PendingId& a, const PendingId& b) { return compare_page_slot(a, b) < 0; });

  const uint8_t summary_value = static_cast<uint8_t>(2 - (table->columns[id_column].flags & kColumnFlagSummary));
  for (uint64_t i = 0; i < count;) {
    const uint32_t at = pending[i].page;
    Status status = load_id_page(file, holder, *table, id_column, at, buffer.data(), &page);
    if (!status.ok()) return status;
    for (; i < count && pending[i].page == at; ++i) {
      if (!slot_fits(page, pending[i].slot)) return status_of(ErrorCode::corrupted);
      uint8_t* row = buffer.slot(pending[i].slot, page.width);
      store_u64_le(8, row + page.offset, 0, pending[i].id);
      set_cell_state(kRowStatesBytes, row + kRowStatesOffset, id_column, CellState::value);
      if ((row[kRowSummaryOffset] & 3) == 0) row[kRowSummaryOffset] = summary_value;
    }
    uint64_t low = 0;
    uint64_t high = 0;
    page_id_range(buffer.data(), page, id_column, &low, &high);
    Outcome<uint32_t> written = shadow_write_page(file, header, holder, at, buffer.data());
    if (!written.status.ok()) return written.status;
    if (!rowmap_move_page(rowmap, at, written.value)) return status_of(ErrorCode::out_of_memory);
    CatalogEntry* entry = cat_mut(holder, written.value);
    entry->low = low;
    entry->high = high;
    std::memset(entry->summary, 0, sizeof(entry->summary));
    page.page = kRowMapNoPage;
  }
  table->next_id = largest + count + 1;
  return save_table_rowmap(file, header, holder, rowmap, table_id);
}

Status check_manual_ids(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema,
                        TableRowMap& rowmap, uint16_t table_id, uint16_t id_column) {
  (void)header;
  TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (id_column >= table->column_count || id_column >= 64) return status_of(ErrorCode::internal_error);
  const uint64_t live = live_rows(rowmap);
  if (live == 0) return status_ok();
  uint64_t* ids = alloc_u64_array(live);
  if (ids == nullptr) return status_of(ErrorCode::out_of_memory);
  struct Freed {
    uint64_t* p;
    ~Freed() { mem_free(p); }
  } freed{ids};
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  uint64_t count = 0;
  uint64_t position = 0;
  IdPage page;
  const RowMapVersion* v = rowmap.version;
  for (uint64_t r = 0; r < v->covered; ++r) {
    const RowMapEntry* entry = rowmap_get(v, r);
    if (!has_row(entry)) continue;
    ++position;
    if (entry->page != page.page) {
      Status status = load_id_page(file, holder, *table, id_column, entry->page, buffer.data(), &page);
      if (!status.ok()) return status;
    }
    if (!slot_fits(page, entry->slot)) return status_of(ErrorCode::corrupted);
    const uint8_t* row = buffer.slot(entry->slot, page.width);
    if (cell_state(kRowStatesBytes, row + kRowStatesOffset, id_column) != CellState::value) {
      set_thread_last_error(ErrorCode::id_rows_unnumbered,
                            "row %llu has no id: give every row an id first, or switch to [autoincrement] (the rows "
                            "get numbers)",
                            static_cast<unsigned long long>(position));
      return status_of(ErrorCode::id_rows_unnumbered);
    }
    if (count < live) ids[count++] = load_u64_le(8, row + page.offset, 0);
  }
  // Rows written in id order, as imports and appends leave them, need no sort.
  if (!std::is_sorted(ids, ids + count)) std::sort(ids, ids + count);
  for (uint64_t i = 1; i < count; ++i) {
    if (ids[i] == ids[i - 1]) {
      set_thread_last_error(ErrorCode::already_exists, "id %llu is held by more than one row: each id once",
                            static_cast<unsigned long long>(ids[i]));
      return status_of(ErrorCode::already_exists);
    }
  }
  if (count > 0 && ids[count - 1] >= table->next_id) table->next_id = ids[count - 1] + 1;
  return status_ok();
}

Status reassign_row_id(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema, TableRowMap& rowmap,
                       uint16_t table_id, uint64_t old_id, uint64_t new_id) {
  if (old_id < 1 || old_id > kMaxRowId || new_id < 1 || new_id > kMaxRowId) {
    return status_of(ErrorCode::invalid_argument);
  }
  if (old_id == new_id) return status_ok();
  TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::column_not_found);
  const ColumnLookup id = find_id_column(*table);
  if (!id.found || id.index >= 64) return status_of(ErrorCode::column_not_found);
  TableContext context{&file, &holder, &schema, &rowmap};
  RowLookupResult old_row = find_row_by_id_value(context, table_id, old_id, nullptr);
  if (!old_row.status.ok()) return old_row.status;
  if (old_row.found == 0) return status_of(ErrorCode::not_found);
  RowLookupResult taken = find_row_by_id_value(context, table_id, new_id, nullptr);
  if (!taken.status.ok()) return taken.status;
  if (taken.found != 0) return status_of(ErrorCode::already_exists);
  const RowMapEntry* entry = rowmap_get(rowmap, old_row.row);
  if (!has_row(entry)) return status_of(ErrorCode::not_found);
  const uint32_t at = entry->page;
  const uint16_t slot = entry->slot;
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  IdPage page;
  Status status = load_id_page(file, holder, *table, id.index, at, buffer.data(), &page);
  if (!status.ok()) return status;
  if (!slot_fits(page, slot)) return status_of(ErrorCode::corrupted);
  uint8_t* row = buffer.slot(slot, page.width);
  store_u64_le(8, row + page.offset, 0, new_id & 0x00FFFFFFFFFFFFFFull);
  Outcome<uint32_t> written = shadow_write_page(file, header, holder, at, buffer.data());
  if (!written.status.ok()) return written.status;
  if (!rowmap_move_page(rowmap, at, written.value)) return status_of(ErrorCode::out_of_memory);
  // The range follows the image just written (the page as it now lies),
  // so it cannot miss the new id when a second read would fail.
  uint64_t low = 0;
  uint64_t high = 0;
  page_id_range(buffer.data(), page, id.index, &low, &high);
  CatalogEntry* changed = cat_mut(holder, written.value);
  changed->low = low;
  changed->high = high;
  if (new_id >= table->next_id) table->next_id = new_id + 1;
  return save_table_rowmap(file, header, holder, rowmap, table_id);
}

}  // namespace zeq
