#include "dump/binary_dump.h"

#include <bit>
#include <cstring>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "dump/dump_file.h"
#include "schema/column_types.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "table/page_buffer.h"
#include "table/row_walk.h"

namespace zeq {

void dump_put_header(DumpBuffer* buffer, const DumpHeader& header) {
  uint8_t b[kDumpHeaderBytes];
  store_u32_le(sizeof b, b, 0, header.magic);
  store_u16_le(sizeof b, b, 4, header.version);
  store_u16_le(sizeof b, b, 6, header.flags);
  store_i16_le(sizeof b, b, 8, header.zone_minutes);
  store_u16_le(sizeof b, b, 10, header.table_count);
  dump_buffer_append(buffer, reinterpret_cast<const char*>(b), sizeof b);
}

bool dump_read_header(const uint8_t* bytes, uint64_t length, DumpHeader* out) {
  if (bytes == nullptr || length < kDumpHeaderBytes) return false;
  out->magic = load_u32_le(length, bytes, 0);
  out->version = load_u16_le(length, bytes, 4);
  out->flags = load_u16_le(length, bytes, 6);
  out->zone_minutes = load_i16_le(length, bytes, 8);
  out->table_count = load_u16_le(length, bytes, 10);
  return true;
}

void dump_put_end(DumpBuffer* buffer, uint64_t rows, uint64_t pairs) {
  uint8_t b[kDumpEndBytes];
  store_u32_le(sizeof b, b, 0, kDumpEndMagic);
  store_u64_le(sizeof b, b, kDumpEndRows, rows);
  store_u64_le(sizeof b, b, kDumpEndPairs, pairs);
  dump_buffer_append(buffer, reinterpret_cast<const char*>(b), kDumpEndCrc);
  if (buffer->failed || buffer->data == nullptr) return;
  store_u64_le(sizeof b, b, kDumpEndCrc, crc64(buffer->data, buffer->length));
  dump_buffer_append(buffer, reinterpret_cast<const char*>(b) + kDumpEndCrc, kDumpEndBytes - kDumpEndCrc);
}

uint32_t dump_fixed_width(uint8_t type) {
  if (type >= kColumnTypeCount) return 0;
  switch (static_cast<ColumnType>(type)) {
    case ColumnType::number: return 8;
    case ColumnType::boolean: return 1;
    case ColumnType::date: return 4;
    case ColumnType::time: return 3;
    case ColumnType::datetime: return 7;
    case ColumnType::datetime_ms: return 9;
    case ColumnType::datetime_ns: return 11;
    case ColumnType::geo_point: return 16;
    case ColumnType::vector_f16_4k:
    case ColumnType::vector_f32_2k: return 8192;
    case ColumnType::vector_f32_4k: return 16384;
    default: return 0;
  }
}

bool dump_prefixed_type(uint8_t type) {
  return (type >= code_of(ColumnType::text16) && type <= code_of(ColumnType::text1024)) ||
         type == code_of(ColumnType::blob);
}

bool dump_value_type(uint8_t type) {
  return type == code_of(ColumnType::number) || (type >= code_of(ColumnType::boolean) && type < kColumnTypeCount);
}

bool dumped_table(const TableRecord& table) {
  if (table.kind == kTableKindSystem) return true;
  return table.kind == kTableKindOrdinary && table.name[0] != '_';
}

namespace {

using Ordinals = AccountedVector<uint32_t>;
// The most room reserved ahead of the rows; a larger dump grows past it.
constexpr uint64_t kDumpReserveLimit = uint64_t{1} << 34;
constexpr uint32_t kNoOrdinal = ~uint32_t{0};

void put_bytes(DumpBuffer* b, const void* bytes, size_t length) {
  dump_buffer_append(b, static_cast<const char*>(bytes), length);
}

void put_u16(DumpBuffer* b, uint16_t v) {
  uint8_t x[2];
  store_u16_le(2, x, 0, v);
  put_bytes(b, x, 2);
}

void put_u32(DumpBuffer* b, uint32_t v) {
  uint8_t x[4];
  store_u32_le(4, x, 0, v);
  put_bytes(b, x, 4);
}

void put_u64(DumpBuffer* b, uint64_t v) {
  uint8_t x[8];
  store_u64_le(8, x, 0, v);
  put_bytes(b, x, 8);
}

void put_name(DumpBuffer* b, const char* field, uint16_t capacity) {
  const uint16_t n = fixed_field_length(field, capacity);
  put_u16(b, n);
  put_bytes(b, field, n);
}

// A u32 count written once its value is known; nothing when the buffer failed.
void patch_u32(DumpBuffer* b, uint64_t at, uint32_t v) {
  if (b->failed || b->data == nullptr || at + 4 > b->length) return;
  store_u32_le(b->length, b->data, at, v);
}

bool is_link(const ColumnRecord& c) { return c.type == code_of(ColumnType::link); }

void put_column_attrs(DumpBuffer* b, const ColumnRecord& c) {
  uint8_t block[kDumpColumnAttrsBytes] = {};
  block[kDumpColumnFlags] = c.flags;
  block[kDumpColumnDecimals] = c.decimals;
  // The reserved word stays zero: the run-time word means nothing elsewhere.
  std::memcpy(block + kDumpColumnTag, c.tag, sizeof c.tag);
  std::memcpy(block + kDumpColumnComment, c.comment, sizeof c.comment);
  put_bytes(b, block, sizeof block);
}

void put_table_attrs(DumpBuffer* b, const Schema& schema, const TableRecord& t) {
  uint8_t block[kDumpTableAttrsBytes] = {};
  store_u16_le(sizeof block, block, kDumpTableSourceId, t.id);
  store_u64_le(sizeof block, block, kDumpTableNextId, t.next_id == 0 ? 1 : t.next_id);
  std::memcpy(block + kDumpTableReservedNames, t.reserved_names, sizeof t.reserved_names);
  std::memcpy(block + kDumpTableSortColumn, t.sort_column, sizeof t.sort_column);
  block[kDumpTableSortDescending] = t.sort_descending;
  std::memcpy(block + kDumpTableComment, t.comment, sizeof t.comment);
  block[kDumpTableColour] = t.colour;
  const CategoryRecord* category = nullptr;
  for (uint8_t i = 0; i < schema.category_count && i < kMaxCategories; ++i) {
    if (t.category != 0 && schema.categories[i].id == t.category) category = &schema.categories[i];
  }
  if (category != nullptr) {
    const uint8_t n = category->name_length <= kCategoryNameBytes ? category->name_length : kCategoryNameBytes;
    block[kDumpTableCategoryLength] = n;
    std::memcpy(block + kDumpTableCategoryName, category->name, n);
    store_u16_le(sizeof block, block, kDumpTableCategoryOrder, category->sort_order);
  }
  put_bytes(b, block, sizeof block);
  const uint16_t columns = t.column_count < 64 ? t.column_count : 64;
  const uint64_t bits = columns == 64 ? t.unique_group : t.unique_group & ((uint64_t{1} << columns) - 1);
  dump_buffer_byte(b, static_cast<char>(std::popcount(bits)));
  for (uint16_t c = 0; c < columns; ++c) {
    if ((bits >> c) & 1) put_name(b, t.columns[c].name, sizeof t.columns[c].name);
  }
}

Status put_definition(DumpBuffer* b, const Schema& schema, const TableRecord& t) {
  uint16_t values = 0;
  uint16_t links = 0;
  for (uint16_t c = 0; c < t.column_count; ++c) {
    const ColumnRecord& column = t.columns[c];
    if (is_link(column)) {
      const TableRecord* target = schema_table_by_id(schema, column.link_target);
      if (target == nullptr) return status_of(ErrorCode::not_found);
      if (!dumped_table(*target)) return status_of(ErrorCode::unsupported);
      ++links;
    } else if (!dump_value_type(column.type)) {
      return status_of(ErrorCode::unsupported);
    } else {
      ++values;
    }
  }
  put_name(b, t.name, sizeof t.name);
  dump_buffer_byte(b, static_cast<char>(t.id_rule));
  dump_buffer_byte(b, static_cast<char>(t.kind == kTableKindSystem ? 1 : 0));
  put_u16(b, values);
  for (uint16_t c = 0; c < t.column_count; ++c) {
    const ColumnRecord& column = t.columns[c];
    if (is_link(column)) continue;
    dump_buffer_byte(b, static_cast<char>(column.type));
    put_name(b, column.name, sizeof column.name);
    put_column_attrs(b, column);
  }
  put_u16(b, links);
  for (uint16_t c = 0; c < t.column_count; ++c) {
    const ColumnRecord& column = t.columns[c];
    if (!is_link(column)) continue;
    const TableRecord* target = schema_table_by_id(schema, column.link_target);
    put_name(b, column.name, sizeof column.name);
    put_name(b, target->name, sizeof target->name);
    put_u16(b, column.max_links);
    put_column_attrs(b, column);
  }
  put_table_attrs(b, schema, t);
  return status_ok();
}

// The most bytes one value cell takes in the dump: its marker and the
// widest value of its type.
uint64_t dump_cell_bound(uint8_t type) {
  return 1 + (dump_prefixed_type(type) ? 2 + kDumpBlobLimit : dump_fixed_width(type));
}

// Writes one cell at `out`; the bytes written, or a failure.
Outcome<uint64_t> put_cell(uint8_t* out, const TableRecord& t, const StoredRow& row, uint16_t c) {
  const ColumnRecord& column = t.columns[c];
  if ((column.flags & kColumnFlagComputed) != 0) {
    out[0] = kDumpCellEmpty;
    return {status_ok(), 1};
  }
  const CellView cell = read_row_cell(row.width, row.image, t, &row.head->levels, c, &row.head->blob_bits);
  if (!cell.status.ok()) return {cell.status, 0};
  if (cell.state == CellState::empty) {
    out[0] = kDumpCellEmpty;
    return {status_ok(), 1};
  }
  if (cell.state != CellState::value || cell.data == nullptr) {
    out[0] = kDumpCellNone;
    return {status_ok(), 1};
  }
  out[0] = kDumpCellValue;
  if (dump_prefixed_type(column.type)) {
    const Outcome<std::span<const uint8_t>> text = read_prefixed_cell(
        std::span<const uint8_t>(cell.data, static_cast<size_t>(cell.length)));
    if (!text.status.ok()) return {text.status, 0};
    if (text.value.size() > kDumpBlobLimit) return {status_of(ErrorCode::corrupted), 0};
    store_u16_le(2, out + 1, 0, static_cast<uint16_t>(text.value.size()));
    std::memcpy(out + 3, text.value.data(), text.value.size());
    return {status_ok(), 3 + text.value.size()};
  }
  const uint32_t width = dump_fixed_width(column.type);
  if (width == 0) return {status_of(ErrorCode::unsupported), 0};
  if (cell.length < width) return {status_of(ErrorCode::corrupted), 0};
  std::memcpy(out + 1, cell.data, width);
  return {status_ok(), 1 + uint64_t{width}};
}

// Where each dumped cell of a row lies under one page layout, worked out
// once a page from the layout's plan: the same answers put_cell reads.
struct CellPlan {
  uint16_t column = 0;
  uint8_t kind = 0;  // kPlanEmpty, kPlanFixed, kPlanPrefixed
  uint8_t stored = 0;
  uint32_t offset = 0;
  uint32_t cell_width = 0;
  uint32_t width = 0;  // a fixed value's bytes
};
constexpr uint8_t kPlanEmpty = 0;  // a computed column: always empty
constexpr uint8_t kPlanFixed = 1;
constexpr uint8_t kPlanPrefixed = 2;

void plan_cells(const TableRecord& t, const RowCellPlan& plan, CellPlan* out, uint16_t* count) {
  uint16_t n = 0;
  for (uint16_t c = 0; c < t.column_count; ++c) {
    const ColumnRecord& column = t.columns[c];
    if (is_link(column)) continue;
    CellPlan& p = out[n++];
    p.column = c;
    p.kind = (column.flags & kColumnFlagComputed) != 0 ? kPlanEmpty
             : dump_prefixed_type(column.type)         ? kPlanPrefixed
                                                       : kPlanFixed;
    p.stored = static_cast<uint8_t>(plan.stored >> c & 1);
    p.offset = plan.offset[c];
    p.cell_width = plan.cell_width[c];
    p.width = dump_fixed_width(column.type);
  }
  *count = n;
}

// put_cell for every dumped column of a row through the page's cell plans.
Outcome<uint64_t> put_planned_row(uint8_t* out, const StoredRow& row, const CellPlan* cells, uint16_t count) {
  uint8_t* at = out;
  const uint8_t* image = row.image;
  for (uint16_t j = 0; j < count; ++j) {
    const CellPlan& p = cells[j];
    const uint16_t c = p.column;
    const auto state = static_cast<CellState>((image[kRowStatesOffset + c / 4] >> (2 * (c % 4))) & 3);
    if (p.kind == kPlanEmpty || state == CellState::empty) {
      *at++ = kDumpCellEmpty;
      continue;
    }
    if (state != CellState::value || p.stored == 0) {
      *at++ = kDumpCellNone;
      continue;
    }
    if (uint64_t{p.offset} + p.cell_width > row.width) return {status_of(ErrorCode::corrupted), 0};
    const uint8_t* cell = image + p.offset;
    if (p.kind == kPlanPrefixed) {
      if (p.cell_width < 2) return {status_of(ErrorCode::invalid_argument), 0};
      const uint16_t n = load_u16_le(2, cell, 0);
      if (n > p.cell_width - 2 || n > kDumpBlobLimit) return {status_of(ErrorCode::corrupted), 0};
      *at++ = kDumpCellValue;
      std::memcpy(at, cell, 2 + uint64_t{n});
      at += 2 + uint64_t{n};
      continue;
    }
    if (p.width == 0) return {status_of(ErrorCode::unsupported), 0};
    if (p.cell_width < p.width) return {status_of(ErrorCode::corrupted), 0};
    *at++ = kDumpCellValue;
    std::memcpy(at, cell, p.width);
    at += p.width;
  }
  return {status_ok(), static_cast<uint64_t>(at - out)};
}

// One pass over a table's rows: the rows block (its count patched in at the
// end) and the ordinal of every row number. Each row is put together in
// place at the buffer's end; the cell layout is looked up once a page.
Status put_rows(DumpBuffer* b, Database& db, const TableRecord& t, uint8_t* page, Ordinals* ordinals, uint64_t* rows) {
  Outcome<TableRowMap*> rowmap = database_rowmap(db, t.id);
  if (!rowmap.status.ok()) return rowmap.status;
  if (rowmap.value == nullptr) return status_of(ErrorCode::io_error);
  const RowMapVersion* version = rowmap.value->version;
  ordinals->assign(version != nullptr ? version->covered : 0, kNoOrdinal);
  uint64_t bound = 0;
  for (uint16_t c = 0; c < t.column_count; ++c) {
    if (!is_link(t.columns[c])) bound += dump_cell_bound(t.columns[c].type);
  }
  const uint64_t count_at = b->length;
  put_u32(b, 0);
  uint32_t count = 0;
  Status failed = status_ok();
  CellPlan cells[kMaxColumns];
  uint16_t cell_count = 0;
  bool planned = false;
  uint32_t plan_page = kRowMapNoPage;
  const TableContext context{&db.file, &db.catalog, &db.schema, rowmap.value};
  const Status walked = walk_table_rows(context, t, RowWalkRules{}, page, [&](const StoredRow& row) {
    if (row.page != plan_page) {
      const RowCellPlan* found = row_cell_plan(t, row.head->levels, row.head->blob_bits);
      planned = found != nullptr;
      if (planned) plan_cells(t, *found, cells, &cell_count);
      plan_page = row.page;
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(dump_buffer_room(b, bound));
    if (out == nullptr) return true;
    uint64_t used = 0;
    if (planned) {
      const Outcome<uint64_t> put = put_planned_row(out, row, cells, cell_count);
      if (!put.status.ok()) {
        failed = put.status;
        return true;
      }
      used = put.value;
    } else {
      for (uint16_t c = 0; c < t.column_count; ++c) {
        if (is_link(t.columns[c])) continue;
        const Outcome<uint64_t> put = put_cell(out + used, t, row, c);
        if (!put.status.ok()) {
          failed = put.status;
          return true;
        }
        used += put.value;
      }
    }
    dump_buffer_commit(b, used);
    (*ordinals)[row.row] = count++;
    return false;
  });
  if (!walked.ok()) return walked;
  if (!failed.ok()) return failed;
  if (b->failed) return status_of(ErrorCode::out_of_memory);
  patch_u32(b, count_at, count);
  *rows += count;
  return status_ok();
}

uint32_t ordinal_of(const Ordinals& ordinals, uint64_t row) {
  return row < ordinals.size() ? ordinals[row] : kNoOrdinal;
}

Status put_pairs(DumpBuffer* b, Database& db, const TableRecord& t, uint8_t* page,
                 const AccountedVector<Ordinals>& ordinals, const AccountedVector<int32_t>& index_of, uint64_t* pairs) {
  const Ordinals& own = ordinals[static_cast<size_t>(index_of[t.id])];
  for (uint16_t c = 0; c < t.column_count; ++c) {
    const ColumnRecord& column = t.columns[c];
    if (!is_link(column)) continue;
    const uint16_t junction_id = schema_find_junction(db.schema, t.id, c);
    const TableRecord* junction = junction_id != 0 ? schema_table_by_id(db.schema, junction_id) : nullptr;
    const int32_t target_index = index_of[column.link_target];
    if (junction == nullptr || target_index < 0) {
      put_u32(b, 0);
      continue;
    }
    const Ordinals& targets = ordinals[static_cast<size_t>(target_index)];
    Outcome<TableRowMap*> rowmap = database_rowmap(db, junction_id);
    if (!rowmap.status.ok()) return rowmap.status;
    if (rowmap.value == nullptr) return status_of(ErrorCode::io_error);
    const uint64_t count_at = b->length;
    put_u32(b, 0);
    uint32_t count = 0;
    bool short_row = false;
    const TableContext context{&db.file, &db.catalog, &db.schema, rowmap.value};
    const Status walked = walk_table_rows(context, *junction, RowWalkRules{}, page, [&](const StoredRow& row) {
      if (row.width < 34) {
        short_row = true;
        return true;
      }
      const uint32_t source = ordinal_of(own, load_u64_le(row.width, row.image, 18));
      const uint32_t target = ordinal_of(targets, load_u64_le(row.width, row.image, 26));
      if (source == kNoOrdinal || target == kNoOrdinal) return false;
      put_u64(b, source);
      put_u64(b, target);
      ++count;
      return b->failed;
    });
    if (!walked.ok()) return walked;
    if (short_row) return status_of(ErrorCode::corrupted);
    patch_u32(b, count_at, count);
    *pairs += count;
  }
  return status_ok();
}

}  // namespace

Status build_binary_dump(DatabaseHandle& handle, DumpBuffer* out) {
  Database& db = handle.database;
  const Schema& schema = db.schema;
  AccountedVector<uint16_t> tables;
  AccountedVector<int32_t> index_of(uint32_t{kMaxTables} + 1, -1);
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    if (!dumped_table(t)) continue;
    index_of[t.id] = static_cast<int32_t>(tables.size());
    tables.push_back(t.id);
  }
  if (tables.size() > UINT16_MAX) return status_of(ErrorCode::too_large);
  DumpHeader header;
  header.zone_minutes = db.header.zone_minutes;
  header.table_count = static_cast<uint16_t>(tables.size());
  dump_put_header(out, header);
  for (uint16_t id : tables) {
    Status s = put_definition(out, schema, *schema_table_by_id(schema, id));
    if (!s.ok()) return s;
  }
  // Room for the rows at once, as their tables' rows take it at their first
  // layout: each doubling of the buffer would copy all of it into fresh
  // memory.
  uint64_t estimate = out->length;
  for (uint16_t id : tables) {
    const TableRecord& t = *schema_table_by_id(schema, id);
    Outcome<TableRowMap*> rowmap = database_rowmap(db, id);
    if (!rowmap.status.ok() || rowmap.value == nullptr || rowmap.value->version == nullptr) continue;
    const uint64_t row = uint64_t{row_image_width(t, nullptr, nullptr)} + t.column_count;
    const uint64_t covered = rowmap.value->version->covered;
    if (estimate >= kDumpReserveLimit || covered > (kDumpReserveLimit - estimate) / row) {
      estimate = kDumpReserveLimit;
      break;
    }
    estimate += covered * row;
  }
  // Only a help: when the budget refuses it, the rows grow the buffer as
  // they come (the refused growth left the block as it was).
  if (!out->failed && estimate > out->length && dump_buffer_room(out, estimate - out->length) == nullptr) {
    out->failed = false;
  }
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  AccountedVector<Ordinals> ordinals(tables.size());
  uint64_t rows = 0;
  uint64_t pairs = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    Status s = put_rows(out, db, *schema_table_by_id(schema, tables[i]), page.data(), &ordinals[i], &rows);
    if (!s.ok()) return s;
    if (out->failed) return status_of(ErrorCode::out_of_memory);
  }
  for (uint16_t id : tables) {
    Status s = put_pairs(out, db, *schema_table_by_id(schema, id), page.data(), ordinals, index_of, &pairs);
    if (!s.ok()) return s;
  }
  dump_put_end(out, rows, pairs);
  return out->failed ? status_of(ErrorCode::out_of_memory) : status_ok();
}

Status write_binary_dump(DatabaseHandle& handle, const char* path) {
  if (path == nullptr || path[0] == 0) return status_of(ErrorCode::invalid_argument);
  DumpBuffer buffer;
  Status s = build_binary_dump(handle, &buffer);
  if (s.ok()) s = write_dump_file(path, buffer.data, buffer.length);
  dump_buffer_free(&buffer);
  return s;
}

}  // namespace zeq
