#include "mutation/page_rewrites.h"

#include <cstring>

#include "database/database.h"
#include "query/eval.h"
#include "schema/column_types.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

constexpr uint32_t kFixedCellBytes = 16;
constexpr uint8_t kRowChangedMark = 0x02;

bool fixed_type(uint8_t code) { return code == 1 || code == 3 || (code >= 8 && code <= 13); }

// The row width of a page when its head agrees with the table, else 0.
uint32_t checked_width(const TableRecord& table, const DataPageHead& head) {
  const uint32_t width = row_image_width(table, &head.levels, &head.blob_bits);
  if (width == 0) return 0;
  if (head.rows > 0 && (width != head.stride || uint64_t{head.rows} * width > kPageRecordAreaBytes)) return 0;
  return width;
}

void set_state(uint8_t* row, uint16_t column, uint8_t state) {
  uint8_t& byte = row[kRowStatesOffset + column / 4];
  const uint32_t shift = 2 * (column % 4);
  byte = static_cast<uint8_t>((byte & ~(3u << shift)) | (uint32_t{state} << shift));
}

struct PatchedCell {
  uint8_t bytes[kFixedCellBytes];
  uint8_t state;  // 0 a value, 1 none
};

}  // namespace

bool update_fits_text_path(const FieldPatch* patches, uint32_t patch_count, const TableRecord& table) {
  if (patches == nullptr || table.columns == nullptr) return false;
  const ColumnLookup id = find_id_column(table);
  bool text = false;
  for (uint32_t p = 0; p < patch_count; ++p) {
    const uint16_t c = patches[p].column;
    if (c >= table.column_count) return false;
    const ColumnRecord& column = table.columns[c];
    if (!fixed_type(column.type) && !is_text_code(column.type)) return false;
    if ((column.flags & kColumnFlagComputed) != 0) return false;
    if (id.found && id.index == c && column.type == code_of(ColumnType::number)) return false;
    text |= is_text_code(column.type);
  }
  return text;
}

Status update_fixed_in_place(const PageIdGroups& groups, const FieldPatch* patches, uint32_t patch_count,
                             Database& db, TableRowMap& rowmap, uint16_t table_id, const TableRecord& table,
                             UniqueUpdateState* unique) {
  if (patch_count == 0 || patch_count > kMaxFieldPatches) return status_of(ErrorCode::internal_error);
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  PatchedCell cells[kMaxFieldPatches];
  const uint8_t* values[kMaxColumns];
  uint8_t states[kMaxColumns];
  RowContext context = mutation_row_context(db);
  for (uint32_t g = 0; g < groups.group_count; ++g) {
    const PageGroup& group = groups.groups[g];
    if (group.count == 0) continue;
    Status status = read_table_page(db.file, db.catalog, group.page, kPageBytes, page.data());
    if (!status.ok()) return status;
    DataPageHead head;
    read_data_page_head(page.span(), &head);
    const uint32_t width = checked_width(table, head);
    if (width == 0) return status_of(ErrorCode::corrupted);
    for (uint32_t i = 0; i < group.count; ++i) {
      const uint16_t slot = group.slots[i];
      if (slot >= head.rows || (uint64_t{slot} + 1) * width > kPageRecordAreaBytes) {
        return status_of(ErrorCode::corrupted);
      }
      uint8_t* row = page.slot(slot, width);
      capture_row_change(rowmap, group.row_ids[i], page.data(), head, table, slot, width);
      EvalRow eval_row;
      eval_row.page = page.data();
      eval_row.levels = &head.levels;
      eval_row.table = &table;
      eval_row.slot = slot;
      eval_row.row_width = width;
      eval_row.context = &context;
      eval_row.blob_bits = &head.blob_bits;
      for (uint32_t p = 0; p < patch_count; ++p) {
        EvalResult r = eval_expr(patches[p].value, &eval_row);
        if (!r.status.ok()) {
          if (thread_last_error().code != static_cast<uint32_t>(r.status.code)) {
            eval_error_message(r.status.code, patches[p].value, &eval_row);
          }
          return r.status;
        }
        const ColumnRecord& column = table.columns[patches[p].column];
        const bool none = r.value.kind == ValueKind::none;
        if (none && (column.flags & kColumnFlagRequired) != 0) return status_of(ErrorCode::invalid_value);
        if (!none && (column.flags & kColumnFlagComputed) != 0) return status_of(ErrorCode::invalid_value);
        std::memset(cells[p].bytes, 0, kFixedCellBytes);
        cells[p].state = none ? 1 : 0;
        if (!none) {
          Outcome<uint32_t> encoded = value_to_cell(r.value, column.type, cells[p].bytes, kFixedCellBytes);
          if (!encoded.status.ok()) return encoded.status;
        }
      }
      if (unique != nullptr && unique->active != 0) {
        for (uint16_t c = 0; c < table.column_count; ++c) {
          const CellView view = read_row_cell(width, row, table, &head.levels, c, &head.blob_bits);
          values[c] = view.status.ok() ? view.data : nullptr;
          states[c] = view.status.ok() ? static_cast<uint8_t>(view.state) : 2;
        }
        for (uint32_t p = 0; p < patch_count; ++p) {
          values[patches[p].column] = cells[p].state == 0 ? cells[p].bytes : nullptr;
          states[patches[p].column] = cells[p].state;
        }
        const PendingValues pending{values, states, table.column_count};
        status = unique_state_check_row(unique, db.schema, row, width, &head.levels, &head.blob_bits, pending);
        if (!status.ok()) return status;
      }
      for (uint32_t p = 0; p < patch_count; ++p) {
        const uint16_t c = patches[p].column;
        if ((table.columns[c].flags & kColumnFlagComputed) != 0) continue;
        const uint32_t offset = cell_offset(table, c, &head.levels, &head.blob_bits);
        const uint32_t cell_width = column_cell_width(table, c, &head.levels, &head.blob_bits);
        if (cell_width > kFixedCellBytes || uint64_t{offset} + cell_width > width) return status_of(ErrorCode::corrupted);
        if (cells[p].state == 0) std::memcpy(row + offset, cells[p].bytes, cell_width);
        set_state(row, c, cells[p].state);
      }
      row[1] |= kRowChangedMark;
    }
    Outcome<uint32_t> written = shadow_write_page(db.file, db.header, db.catalog, group.page, page.data());
    if (!written.status.ok()) return written.status;
    if (!rowmap_move_page(rowmap, group.page, written.value)) return status_of(ErrorCode::out_of_memory);
    CatalogEntry* entry = cat_mut(db.catalog, written.value);
    std::memset(entry->summary, 0, sizeof entry->summary);
  }
  return save_table_rowmap(db.file, db.header, db.catalog, rowmap, table_id);
}

}  // namespace zeq
