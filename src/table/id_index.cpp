#include "table/id_index.h"

#include "schema/row_cell_plan.h"

#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"
#include "table/page_buffer.h"
#include "table/page_minmax.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

struct PageWalk {
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  ~PageWalk() { mem_free(pages); }
};

// The page's row width when its head agrees with the table, else 0.
uint32_t page_width(const TableRecord& table, const DataPageHead& head) {
  const uint32_t w = row_image_width(table, &head.levels, &head.blob_bits);
  if (head.rows > 0 && (w == 0 || w != head.stride || uint64_t{head.rows} * w > kPageRecordAreaBytes)) return 0;
  return w;
}

}  // namespace

uint8_t summary_state(const uint8_t summary[16], uint16_t column) {
  if (column >= 64) return 0;
  return static_cast<uint8_t>((summary[column / 4] >> (2 * (column % 4))) & 3);
}

void set_summary_state(uint8_t summary[16], uint16_t column, uint8_t state) {
  if (column >= 64) return;
  const unsigned shift = 2 * (column % 4);
  summary[column / 4] = static_cast<uint8_t>((summary[column / 4] & ~(3u << shift)) | ((state & 3u) << shift));
}

Status rebuild_id_index(FileRecord& file, CatalogHolder& holder, const Schema& schema, uint16_t table_id,
                        ProgressCheck progress, void* context) {
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::column_not_found);
  const ColumnLookup id = find_id_column(*table);
  if (!id.found) return status_of(ErrorCode::column_not_found);
  PageWalk walk;
  Status status = catalog_list_pages(holder.current, kPageKindData, table_id, &walk.pages, &walk.count);
  if (!status.ok()) return status;
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  for (uint32_t k = 0; k < walk.count; ++k) {
    const uint32_t page = walk.pages[k];
    if (!read_table_page(file, holder, page, kPageBytes, buffer.data()).ok()) continue;
    DataPageHead head;
    read_data_page_head(buffer.span(), &head);
    const uint32_t w = page_width(*table, head);
    if (w == 0) return status_of(ErrorCode::corrupted);
    uint64_t low = kEmptyRangeLow;
    uint64_t high = kEmptyRangeHigh;
    // One plan for the page's layout instead of one look-up a cell.
    const RowCellPlan* plan = row_cell_plan(*table, head.levels, head.blob_bits);
    for (uint32_t j = 0; j < head.rows; ++j) {
      const uint8_t* row = buffer.slot(j, w);
      if (row[kRowDeletedOffset] != 0) continue;
      CellView cell = plan != nullptr ? read_planned_cell(w, row, *table, *plan, id.index)
                                      : read_row_cell(w, row, *table, &head.levels, id.index, &head.blob_bits);
      if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < 8) continue;
      const uint64_t value = load_u64_le(8, cell.data, 0);
      if (value == ~uint64_t{0}) continue;
      if (value < low) low = value;
      if (value > high) high = value;
    }
    CatalogEntry* entry = cat_mut(holder, page);
    entry->low = low;
    entry->high = high;
    if (progress != nullptr && progress(context, "rebuild_id_index", k + 1, walk.count) == 0) {
      return status_of(ErrorCode::cancelled);
    }
  }
  return status_ok();
}

Status rebuild_column_summaries(FileRecord& file, CatalogHolder& holder, const Schema& schema, uint16_t table_id) {
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const uint16_t m = table->column_count < 64 ? table->column_count : 64;
  PageWalk walk;
  Status status = catalog_list_pages(holder.current, kPageKindData, table_id, &walk.pages, &walk.count);
  if (!status.ok()) return status;
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  for (uint32_t k = 0; k < walk.count; ++k) {
    const uint32_t page = walk.pages[k];
    uint8_t summary[16] = {};
    const CatalogEntry* current = cat_get(holder, page);
    const bool readable = current != nullptr && current->rows != 0 &&
                          read_table_page(file, holder, page, kPageBytes, buffer.data()).ok();
    DataPageHead head;
    uint32_t w = 0;
    if (readable) {
      read_data_page_head(buffer.span(), &head);
      w = page_width(*table, head);
    }
    if (w != 0) {
      uint32_t live = 0;
      uint32_t present[64] = {};
      bool all_equal[64];
      const uint8_t* first[64] = {};
      uint64_t first_length[64] = {};
      for (uint16_t i = 0; i < m; ++i) all_equal[i] = true;
      const RowCellPlan* plan = row_cell_plan(*table, head.levels, head.blob_bits);
      for (uint32_t j = 0; j < head.rows; ++j) {
        const uint8_t* row = buffer.slot(j, w);
        if (row[kRowDeletedOffset] != 0) continue;
        ++live;
        for (uint16_t i = 0; i < m; ++i) {
          CellView cell = plan != nullptr ? read_planned_cell(w, row, *table, *plan, i)
                                          : read_row_cell(w, row, *table, &head.levels, i, &head.blob_bits);
          if (!cell.status.ok() || cell.state != CellState::value || (cell.data == nullptr && cell.length == 0)) {
            continue;
          }
          ++present[i];
          if (present[i] == 1) {
            first[i] = cell.data;
            first_length[i] = cell.length;
          } else if (cell.length != first_length[i] ||
                     (cell.length != 0 && std::memcmp(cell.data, first[i], cell.length) != 0)) {
            all_equal[i] = false;
          }
        }
      }
      if (live > 0) {
        for (uint16_t i = 0; i < m; ++i) {
          uint8_t state = 0;
          if (present[i] == 0) {
            state = 1;
          } else if (present[i] == live) {
            state = all_equal[i] ? 3 : 2;
          }
          set_summary_state(summary, i, state);
        }
      }
    }
    std::memcpy(cat_mut(holder, page)->summary, summary, sizeof(summary));
  }
  return status_ok();
}

}  // namespace zeq
