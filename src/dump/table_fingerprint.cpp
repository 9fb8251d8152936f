#include "dump/table_fingerprint.h"

#include <cstring>

#include "core/checksum.h"
#include "database/database.h"
#include "dump/binary_dump.h"
#include "schema/column_types.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "table/page_buffer.h"
#include "table/row_access.h"

namespace zeq {
namespace {

constexpr uint64_t kStart = ~uint64_t{0};

uint64_t feed_u16(uint64_t crc, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return crc64_update(crc, 2, b);
}

uint64_t feed_u64(uint64_t crc, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return crc64_update(crc, 8, b);
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A row that is not there is passed over; a row that cannot be read is damage.
bool skippable(const RowView& view) { return view.status.code == ErrorCode::not_found; }

Status feed_row(const TableRecord& table, const RowView& view, const uint8_t* page, uint64_t* crc) {
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(page, kPageBytes), &head);
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    if (column.type == code_of(ColumnType::link) || (column.flags & kColumnFlagComputed) != 0) continue;
    if (column.type == code_of(ColumnType::big_number) || column.type >= kColumnTypeCount) {
      return status_of(ErrorCode::unsupported);
    }
    const CellView cell = read_row_cell(view.row_length, view.row, table, &head.levels, c, &head.blob_bits);
    if (!cell.status.ok()) return cell.status;
    const uint8_t state = static_cast<uint8_t>(cell.state);
    *crc = crc64_update(*crc, 1, &state);
    if (cell.state != CellState::value || cell.data == nullptr) continue;
    if (dump_prefixed_type(column.type)) {
      const Outcome<std::span<const uint8_t>> text = read_prefixed_cell(
          std::span<const uint8_t>(cell.data, static_cast<size_t>(cell.length)));
      if (!text.status.ok()) return text.status;
      *crc = crc64_update(*crc, text.value.size() + 2, cell.data);
    } else {
      const uint32_t width = dump_fixed_width(column.type);
      if (cell.length < width) return status_of(ErrorCode::corrupted);
      *crc = crc64_update(*crc, width, cell.data);
    }
  }
  return status_ok();
}

struct Sums {
  uint64_t rows = 0;
  uint64_t row_sum = 0;
  uint64_t pairs = 0;
  uint64_t pair_sum = 0;
};

Status sum_rows(Database& db, const TableRecord& table, uint8_t* page, Sums* sums) {
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table.id);
  if (!rowmap.status.ok()) return rowmap.status;
  if (rowmap.value == nullptr || rowmap.value->version == nullptr) return status_ok();
  const uint64_t covered = rowmap.value->version->covered;
  for (uint64_t n = 0; n < covered; ++n) {
    const RowView view = read_row(db.file, db.catalog, db.schema, *rowmap.value, table.id, n, page);
    if (skippable(view)) continue;
    if (!view.status.ok()) return view.status;
    if (view.row_length == 0) continue;
    uint64_t crc = feed_u64(kStart, n);
    const Status fed = feed_row(table, view, page, &crc);
    if (!fed.ok()) return fed;
    sums->rows += 1;
    sums->row_sum += ~crc;
  }
  return status_ok();
}

Status sum_pairs(Database& db, const TableRecord& table, uint8_t* page, Sums* sums) {
  for (uint16_t e = 0; e < table.column_count; ++e) {
    if (table.columns[e].type != code_of(ColumnType::link)) continue;
    const uint16_t junction = schema_find_junction(db.schema, table.id, e);
    if (junction == 0) continue;
    Outcome<TableRowMap*> rowmap = database_rowmap(db, junction);
    if (!rowmap.status.ok()) return rowmap.status;
    if (rowmap.value == nullptr || rowmap.value->version == nullptr) continue;
    const uint64_t covered = rowmap.value->version->covered;
    for (uint64_t n = 0; n < covered; ++n) {
      const RowView view = read_row(db.file, db.catalog, db.schema, *rowmap.value, junction, n, page);
      if (skippable(view)) continue;
      if (!view.status.ok()) return view.status;
      if (view.row_length == 0) continue;
      if (view.row_length < 34) return status_of(ErrorCode::corrupted);
      uint64_t crc = feed_u16(kStart, e);
      crc = feed_u64(crc, load_u64(view.row + 18));
      crc = feed_u64(crc, load_u64(view.row + 26));
      sums->pairs += 1;
      sums->pair_sum += ~crc;
    }
  }
  return status_ok();
}

}  // namespace

Status table_fingerprint(DatabaseHandle& handle, uint16_t table_id, uint64_t* out) {
  if (out == nullptr) return status_of(ErrorCode::invalid_argument);
  *out = 0;
  Database& db = handle.database;
  const TableRecord* table = schema_table_by_id(db.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  uint64_t layout = feed_u16(kStart, table->column_count);
  for (uint16_t c = 0; c < table->column_count; ++c) {
    const ColumnRecord& column = table->columns[c];
    layout = crc64_update(layout, 1, &column.type);
    layout = crc64_update(layout, strnlen(column.name, sizeof column.name), column.name);
  }
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  Sums sums;
  Status status = sum_rows(db, *table, page.data(), &sums);
  if (status.ok()) status = sum_pairs(db, *table, page.data(), &sums);
  if (!status.ok()) return status;
  layout = feed_u64(layout, sums.rows);
  layout = feed_u64(layout, sums.row_sum);
  layout = feed_u64(layout, sums.pairs);
  layout = feed_u64(layout, sums.pair_sum);
  *out = ~layout;
  return status_ok();
}

}  // namespace zeq
