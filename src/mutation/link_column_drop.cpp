#include "mutation/link_column_drop.h"

#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "mutation/table_state.h"
#include "mutation/unique_junctions.h"
#include "schema/row_layout.h"
#include "schema/schema.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/page_buffer.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// Two-bit entries of 64 positions (text levels, cell states) lose position
// p: the later ones move down one, the top one takes `top`.
void drop_two_bit(uint8_t* bytes, uint16_t p, uint8_t top) {
  TextLevelMap map;
  std::memcpy(map.bytes, bytes, sizeof map.bytes);
  for (uint32_t c = p; c + 1 < 64; ++c) map.set(c, map.get(c + 1));
  map.set(63, top);
  std::memcpy(bytes, map.bytes, sizeof map.bytes);
}

BlobLevelBits drop_bit(BlobLevelBits bits, uint16_t p) {
  const BlobLevelBits below = p == 0 ? 0 : bits & ((BlobLevelBits{1} << p) - 1);
  const BlobLevelBits above = p >= 63 ? 0 : (bits >> (p + 1)) << p;
  return below | above;
}

// A link has no cell, so its rows keep their width and their cells: each
// page of the table is written once with the page's maps and every slot's
// cell states (live or not) losing the link's position. The pages' column
// summaries are cleared, as after any rewrite of their states.
Status drop_link_position(Database& database, TableRowMap& rowmap, uint16_t table_id, uint16_t position) {
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  Status s = catalog_list_pages(database.catalog.current, kPageKindData, table_id, &pages, &count);
  for (uint32_t i = 0; i < count && s.ok(); ++i) {
    s = read_table_page(database.file, database.catalog, pages[i], kPageBytes, page.data());
    if (!s.ok()) break;
    DataPageHead head;
    if (!read_data_page_head(page.span(), &head) || head.stride < kRowHeadBytes ||
        uint64_t{head.rows} * head.stride > kPageRecordAreaBytes) {
      s = status_of(ErrorCode::corrupted);
      break;
    }
    drop_two_bit(head.levels.bytes, position, 0);
    head.blob_bits = drop_bit(head.blob_bits, position);
    if (!write_data_page_head(page.span(), head)) {
      s = status_of(ErrorCode::corrupted);
      break;
    }
    for (uint32_t slot = 0; slot < head.rows; ++slot) {
      drop_two_bit(page.slot(slot, head.stride) + kRowStatesOffset, position, static_cast<uint8_t>(CellState::empty));
    }
    Outcome<uint32_t> written = shadow_write_page(database.file, database.header, database.catalog, pages[i],
                                                  page.data());
    if (!written.status.ok()) {
      s = written.status;
      break;
    }
    if (!rowmap_move_page(rowmap, pages[i], written.value)) {
      s = status_of(ErrorCode::out_of_memory);
      break;
    }
    CatalogEntry* entry = cat_mut(database.catalog, written.value);
    std::memset(entry->summary, 0, sizeof entry->summary);
  }
  mem_free(pages);
  if (!s.ok()) return s;
  return save_table_rowmap(database.file, database.header, database.catalog, rowmap, table_id);
}

}  // namespace

Status drop_link_column(Database& database, TableRowMap& rowmap, const char* table_name, const char* column_name) {
  if (table_name == nullptr || table_name[0] == '\0') return status_of(ErrorCode::invalid_argument);
  Schema& schema = database.schema;
  TableRecord* table = schema_table_by_name(schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (column_name == nullptr || column_name[0] == '\0' || table->column_count == 0) {
    return status_of(ErrorCode::column_not_found);
  }
  const ColumnLookup column = find_column_by_name(*table, column_name);
  if (!column.found) return status_of(ErrorCode::column_not_found);
  if (table->columns[column.index].type != 0) return status_of(ErrorCode::type_mismatch);
  const uint16_t table_id = table->id;
  const uint16_t position = column.index;
  char stored_table[65] = {};
  char stored_column[65] = {};
  std::memcpy(stored_table, table->name, fixed_field_length(table->name, 64));
  std::memcpy(stored_column, table->columns[position].name, fixed_field_length(table->columns[position].name, 64));

  uint16_t junction_id = 0;
  char junction_name[65] = {};
  for (uint16_t t = 0; t < schema.table_count; ++t) {
    const TableRecord& j = schema.tables[t];
    if (j.kind == kTableKindJunction && j.junction_owner == table_id && j.junction_column == position) {
      junction_id = j.id;
      std::memcpy(junction_name, j.name, fixed_field_length(j.name, 64));
      break;
    }
  }
  if (junction_id != 0) {
    Status freed = free_table_pages(database, junction_id);
    if (!freed.ok()) return freed;
    Status removed = schema_remove_table(&schema, junction_name);
    if (!removed.ok()) return removed;
    // The id goes back to the pool: a later table must not find this map.
    table_state_forget(database, junction_id);
  }

  Status removed = schema_remove_column(&schema, stored_table, stored_column);
  if (!removed.ok()) return removed;
  schema_shift_junction_columns(schema, table_id, position);
  table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  unique_mask_drop_bit(&table->unique_group, position);
  // The last column costs no page write: nothing follows its state.
  if (position == table->column_count) return status_ok();
  return drop_link_position(database, rowmap, table_id, position);
}

}  // namespace zeq
