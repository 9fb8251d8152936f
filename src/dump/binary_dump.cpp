/*
 * Writes a database's logical content as one stream of little-endian bytes. stream_binary_dump
 * picks the tables, gathers the header and all definitions in a memory buffer so that a refused
 * schema puts nothing into the stream, then writes every table's rows and after them every table's
 * pairs. While rows are written, each table at either end of a link gets a vector from row number
 * to ordinal; the pairs are translated through these vectors, so all the rows must come first. One
 * page buffer serves all the walks, one after another. The two public writers differ only in where
 * the stream ends up.
 */
#include "dump/binary_dump.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "dump/dump_stream.h"
#include "platform/file_hints.h"
#include "schema/column_types.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/frames.h"
#include "storage/shared_page_cache.h"
#include "table/page_buffer.h"
#include "table/row_walk.h"
#include "table/table_pages.h"

namespace zeq {

// The fields fill the 12 bytes without a gap: four bytes at 0, then two each at 4, 6, 8 and 10. A
// failed append is not reported here; the caller finds it in the buffer's failed flag.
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
  // On false, out keeps what it held before.
  if (bytes == nullptr || length < kDumpHeaderBytes) return false;
  out->magic = load_u32_le(length, bytes, 0);
  out->version = load_u16_le(length, bytes, 4);
  out->flags = load_u16_le(length, bytes, 6);
  out->zone_minutes = load_i16_le(length, bytes, 8);
  out->table_count = load_u16_le(length, bytes, 10);
  return true;
}

// A 0 does not tell a prefixed type from one a dump cannot hold, so callers ask dump_prefixed_type
// first and take a 0 after that as unsupported.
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

// The range test needs the text tiers to keep adjoining codes from text16 to text1024; a tier
// numbered outside it would be written as a fixed type of width 0 and refused.
bool dump_prefixed_type(uint8_t type) {
  return (type >= code_of(ColumnType::text16) && type <= code_of(ColumnType::text1024)) ||
         type == code_of(ColumnType::blob);
}

bool dump_value_type(uint8_t type) {
  return type == code_of(ColumnType::number) || (type >= code_of(ColumnType::boolean) && type < kColumnTypeCount);
}

// A system table is taken whatever its name: the underscore test applies to ordinary tables only,
// and every other kind is left out.
bool dumped_table(const TableRecord& table) {
  if (table.kind == kTableKindSystem) return true;
  return table.kind == kTableKindOrdinary && table.name[0] != '_';
}

namespace {

using Ordinals = AccountedVector<uint32_t>;
// Cannot clash with a real ordinal: put_rows refuses more than 4294967295 rows, so the highest
// ordinal is 4294967294, one below this value.
constexpr uint32_t kNoOrdinal = ~uint32_t{0};

void put_bytes(DumpBuffer* b, const void* bytes, size_t length) {
  dump_buffer_append(b, static_cast<const char*>(bytes), length);
}

void put_u16(DumpBuffer* b, uint16_t v) {
  uint8_t x[2];
  store_u16_le(2, x, 0, v);
  put_bytes(b, x, 2);
}

void put_u32(DumpStream* s, uint32_t v) {
  uint8_t x[4];
  store_u32_le(4, x, 0, v);
  dump_stream_put(s, x, 4);
}

void put_name(DumpBuffer* b, const char* field, uint16_t capacity) {
  const uint16_t n = fixed_field_length(field, capacity);
  put_u16(b, n);
  put_bytes(b, field, n);
}

bool is_link(const ColumnRecord& c) { return c.type == code_of(ColumnType::link); }

void put_column_attrs(DumpBuffer* b, const ColumnRecord& c) {
  // Zeroed first, so that bytes no field fills are the same in every dump. The copies below take
  // the size of the record's field, not of the block's: a tag of more than 16 bytes would run from
  // offset 10 into the comment at 26, and a comment of more than 256 past the end of the block.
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
  // A next id of 0 goes out as 1, so the field is at least 1 in every dump.
  store_u64_le(sizeof block, block, kDumpTableNextId, t.next_id == 0 ? 1 : t.next_id);
  std::memcpy(block + kDumpTableReservedNames, t.reserved_names, sizeof t.reserved_names);
  std::memcpy(block + kDumpTableSortColumn, t.sort_column, sizeof t.sort_column);
  block[kDumpTableSortDescending] = t.sort_descending;
  std::memcpy(block + kDumpTableComment, t.comment, sizeof t.comment);
  block[kDumpTableColour] = t.colour;
  const CategoryRecord* category = nullptr;
  // Category 0 means none. When no category has the table's id, the length, name and order stay
  // zero, just as for a table without one.
  for (uint8_t i = 0; i < schema.category_count && i < kMaxCategories; ++i) {
    if (t.category != 0 && schema.categories[i].id == t.category) category = &schema.categories[i];
  }
  if (category != nullptr) {
    // The length is cut to the field's size before it is stored, so the stored length and the
    // copied bytes agree and the copy stays inside the name field.
    const uint8_t n = category->name_length <= kCategoryNameBytes ? category->name_length : kCategoryNameBytes;
    block[kDumpTableCategoryLength] = n;
    std::memcpy(block + kDumpTableCategoryName, category->name, n);
    store_u16_le(sizeof block, block, kDumpTableCategoryOrder, category->sort_order);
  }
  put_bytes(b, block, sizeof block);
  const uint16_t columns = t.column_count < 64 ? t.column_count : 64;
  // Drops bits that stand for no column, so that the count byte equals the number of names after
  // it: with 3 columns the mask is 7, and a stray bit 5 is ignored. 64 columns are a case apart
  // because shifting a 64-bit value by 64 is undefined.
  const uint64_t bits = columns == 64 ? t.unique_group : t.unique_group & ((uint64_t{1} << columns) - 1);
  dump_buffer_byte(b, static_cast<char>(std::popcount(bits)));
  for (uint16_t c = 0; c < columns; ++c) {
    if ((bits >> c) & 1) put_name(b, t.columns[c].name, sizeof t.columns[c].name);
  }
}

// The first loop both checks and counts, since each count stands before its columns. A refusal
// therefore comes before any byte of this table is appended. Values go first and links second,
// each in schema order, and the rows and pairs sections keep the same two orders, so a change of
// order here must be made there too.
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
    // Not tested for null again: the first loop has already found every link's target.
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
  // Every prefixed type is charged the blob limit, so a text cell counts 1 + 2 + 8190 = 8193 bytes
  // however narrow its tier, while a date counts 1 + 4 = 5. A type of width 0 leaves 1, which is
  // all put_cell writes before it refuses such a type.
  return 1 + (dump_prefixed_type(type) ? 2 + kDumpBlobLimit : dump_fixed_width(type));
}

// Writes one cell at `out`; the bytes written, or a failure.
Outcome<uint64_t> put_cell(uint8_t* out, const TableRecord& t, const StoredRow& row, uint16_t c) {
  const ColumnRecord& column = t.columns[c];
  // Tested before the cell is read, so whatever the row holds for a computed column neither
  // reaches the dump nor can fail it.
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
  // The marker is set before the value is checked. That does no harm, because put_rows commits a
  // row's bytes only when all of its cells succeeded.
  out[0] = kDumpCellValue;
  if (dump_prefixed_type(column.type)) {
    const Outcome<std::span<const uint8_t>> text = read_prefixed_cell(
        std::span<const uint8_t>(cell.data, static_cast<size_t>(cell.length)));
    if (!text.status.ok()) return {text.status, 0};
    // Keeps the length within the two-byte prefix and the cell within the room that
    // dump_cell_bound reckoned.
    if (text.value.size() > kDumpBlobLimit) return {status_of(ErrorCode::corrupted), 0};
    store_u16_le(2, out + 1, 0, static_cast<uint16_t>(text.value.size()));
    std::memcpy(out + 3, text.value.data(), text.value.size());
    return {status_ok(), 3 + text.value.size()};
  }
  const uint32_t width = dump_fixed_width(column.type);
  if (width == 0) return {status_of(ErrorCode::unsupported), 0};
  // A cell may be wider than its value, and then only the leading width bytes are taken; a
  // narrower one would make the copy read into the next cell.
  if (cell.length < width) return {status_of(ErrorCode::corrupted), 0};
  std::memcpy(out + 1, cell.data, width);
  return {status_ok(), 1 + uint64_t{width}};
}

// Where each dumped cell of a row lies under one page layout, worked out
// once a page from the layout's plan: the same answers put_cell reads.
struct CellPlan {
  uint16_t column = 0;
  uint8_t kind = 0;  // kPlanEmpty, kPlanFixed, kPlanPrefixed
  // 1 when the page's layout stores the column. With 0, a cell whose state says it has a value is
  // still written as none.
  uint8_t stored = 0;
  uint32_t offset = 0;
  // The bytes the cell takes up in the row, for a prefixed type with its two-byte length.
  uint32_t cell_width = 0;
  uint32_t width = 0;  // a fixed value's bytes
};
constexpr uint8_t kPlanEmpty = 0;  // a computed column: always empty
constexpr uint8_t kPlanFixed = 1;
constexpr uint8_t kPlanPrefixed = 2;

// Fills one entry for each column that is not a link, in schema order, so `out` needs room for all
// the table's columns. A plan holds only for rows of the page whose head gave the levels and blob
// bits it was looked up with.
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
    // The shift binds tighter than the mask, so this is bit c of the stored set: with bits 0 and 2
    // set, column 2 gives 1 and column 1 gives 0.
    p.stored = static_cast<uint8_t>(plan.stored >> c & 1);
    p.offset = plan.offset[c];
    p.cell_width = plan.cell_width[c];
    p.width = dump_fixed_width(column.type);
  }
  *count = n;
}

// Bytes that a short copy may read and write past what it was asked for.
constexpr uint64_t kCopySlack = 16;
constexpr uint64_t kShortCopy = 64;

// Copies n bytes, short ones 16 at a time: the cells of a row are mostly a
// few bytes long, and one call of the general copy for each costs more than
// the copy. Reads and writes up to kCopySlack bytes past n when n is short.
inline void copy_cell(uint8_t* to, const uint8_t* from, uint64_t n) {
  if (n > kShortCopy) {
    std::memcpy(to, from, n);
    return;
  }
  // For n = 17 the loop runs at 0 and 16 and moves 32 bytes, 15 past the end, which is the most it
  // can overrun. The next cell written overwrites the surplus, and after a row's last cell it
  // falls into the slack put_rows adds to the room it asks for. n = 0 copies nothing.
  for (uint64_t i = 0; i < n; i += 16) std::memcpy(to + i, from + i, 16);
}
// For rows too near the end of the page: there the surplus read would leave the page, even though
// the output has room for it.
inline void copy_exact(uint8_t* to, const uint8_t* from, uint64_t n) { std::memcpy(to, from, n); }

// put_cell for every dumped column of a row through the page's cell plans;
// `copy` is copy_cell when the row's page holds kCopySlack bytes past it.
template <void (*copy)(uint8_t*, const uint8_t*, uint64_t)>
Outcome<uint64_t> put_planned_row(uint8_t* out, const StoredRow& row, const CellPlan* cells, uint16_t count) {
  uint8_t* at = out;
  const uint8_t* image = row.image;
  for (uint16_t j = 0; j < count; ++j) {
    const CellPlan& p = cells[j];
    const uint16_t c = p.column;
    // States are packed four to a byte, lowest bits first: column 6 is in byte 1, shifted down by
    // 4. The index is the schema column and not j, because link columns have a state too but no
    // plan entry.
    const auto state = static_cast<CellState>((image[kRowStatesOffset + c / 4] >> (2 * (c % 4))) & 3);
    if (p.kind == kPlanEmpty || state == CellState::empty) {
      *at++ = kDumpCellEmpty;
      continue;
    }
    if (state != CellState::value || p.stored == 0) {
      *at++ = kDumpCellNone;
      continue;
    }
    // Added in 64 bits so that the sum cannot wrap. It is tested for each row, since the plan
    // comes from the layout while the width comes from the row.
    if (uint64_t{p.offset} + p.cell_width > row.width) return {status_of(ErrorCode::corrupted), 0};
    const uint8_t* cell = image + p.offset;
    if (p.kind == kPlanPrefixed) {
      // Must come before the subtraction below, which would wrap to a huge limit for a cell of 0
      // or 1 bytes and let any length through.
      if (p.cell_width < 2) return {status_of(ErrorCode::invalid_argument), 0};
      const uint16_t n = load_u16_le(2, cell, 0);
      // A cell 18 bytes wide holds at most 16 bytes of text; a longer length would copy the
      // neighbouring cells.
      if (n > p.cell_width - 2 || n > kDumpBlobLimit) return {status_of(ErrorCode::corrupted), 0};
      *at++ = kDumpCellValue;
      // The stored prefix is already the little-endian u16 the dump wants, so prefix and text go
      // out in one copy and give the same bytes as put_cell.
      copy(at, cell, 2 + uint64_t{n});
      at += 2 + uint64_t{n};
      continue;
    }
    if (p.width == 0) return {status_of(ErrorCode::unsupported), 0};
    if (p.cell_width < p.width) return {status_of(ErrorCode::corrupted), 0};
    *at++ = kDumpCellValue;
    copy(at, cell, p.width);
    at += p.width;
  }
  return {status_ok(), static_cast<uint64_t>(at - out)};
}

// The pages a walk reads, lent by the shared page cache where it holds them
// (no copy) and otherwise read into the walk's own buffer; the next few
// pages' stored frames are asked of the kernel ahead of their reads.
struct DumpPages {
  FileRecord* file = nullptr;
  const CatalogVersion* version = nullptr;
  // At most one page is held: lend_page gives back the last one before it asks for another, and
  // give_back returns the one still held after the walk.
  SharedPageLease held;
  AccountedVector<uint32_t> order;  // the table's pages in walk order
  size_t next = 0;                  // the first page of `order` not yet advised
};
constexpr size_t kReadAheadPages = 4;
// Beyond this many distinct page runs the walk reads without advice.
constexpr size_t kReadAheadOrderLimit = size_t{1} << 16;

// `next` only moves forward, also past pages that are skipped, so each entry of `order` is
// considered once however often this is called. An `end` beyond the list is harmless.
void advise_up_to(DumpPages* pages, size_t end) {
  for (; pages->next < end && pages->next < pages->order.size(); ++pages->next) {
    const CatalogEntry* entry = cat_get(pages->version, pages->order[pages->next]);
    // Without a catalog entry or a stored frame there is nothing on disk to ask for. The result of
    // the call below is dropped because the advice affects speed alone.
    if (entry == nullptr || entry->size_class == 0 || entry->stored_length == 0) continue;
    (void)platform::file_advise_read_soon(pages->file->fd,
                                          frame_offset(entry->frame_page, entry->slot, entry->size_class),
                                          entry->stored_length);
  }
}

const uint8_t* lend_page(void* user, uint32_t page) {
  auto* pages = static_cast<DumpPages*>(user);
  // The pointer handed out for the previous page is dead from here on, so the walk must not use it
  // after asking for another.
  if (pages->held.page != nullptr) shared_page_release(&pages->held);
  return table_page_lease(*pages->file, pages->version, page, &pages->held) ? pages->held.page : nullptr;
}

void give_back(DumpPages* pages) {
  if (pages->held.page != nullptr) shared_page_release(&pages->held);
}

// The number of row-map entries that name a page: the rows a walk with head
// checks visits (any other entry it meets fails it). With it, the pages in
// the order the walk meets them, for the read-ahead.
Outcome<uint64_t> count_rows(const RowMapVersion* version, DumpPages* pages) {
  pages->order.clear();
  pages->next = 0;
  if (version == nullptr || version->covered == 0) return {status_ok(), 0};
  // Must succeed before the loop, which reads entries one by one and takes an absent one for
  // corruption.
  const Status loaded = rowmap_need_rows(version, 0, version->covered);
  if (!loaded.ok()) return {loaded, 0};
  uint64_t rows = 0;
  // The rows of a few pages (text tiers) can take turns in the row map: a
  // page met again among the last few is not listed again.
  uint32_t recent[8];
  std::fill(std::begin(recent), std::end(recent), kRowMapNoPage);
  uint32_t newest = 0;
  for (uint64_t r = 0; r < version->covered; ++r) {
    const RowMapEntry* entry = rowmap_get(version, r);
    if (entry == nullptr) return {status_of(ErrorCode::corrupted), 0};
    // Page 0 counts as no page too. Skipping these entries also means that the filler in `recent`
    // can never match a real page.
    if (entry->page == kRowMapNoPage || entry->page == 0) continue;
    ++rows;
    // Only the listing stops at the limit; the rows are still counted. Entries naming pages 7, 7,
    // 9, 7 give 4 rows and the order 7, 9.
    if (entry->page == recent[newest] || pages->order.size() >= kReadAheadOrderLimit) continue;
    if (std::find(std::begin(recent), std::end(recent), entry->page) != std::end(recent)) continue;
    // The eight places are used in turn, so a new page pushes out the one listed longest ago. A
    // page that comes back after that is listed twice, which costs only a repeated advice.
    newest = (newest + 1) % 8;
    recent[newest] = entry->page;
    pages->order.push_back(entry->page);
  }
  return {status_ok(), rows};
}

// A table's rows block: its live count, then every live row, each put
// together in place at the stream's end with the cell layout looked up once
// a page; with `ordinals`, the ordinal of every row number for the pairs.
Status put_rows(DumpStream* out, Database& db, const TableRecord& t, uint8_t* page, Ordinals* ordinals,
                uint64_t* rows) {
  Outcome<TableRowMap*> rowmap = database_rowmap(db, t.id);
  if (!rowmap.status.ok()) return rowmap.status;
  if (rowmap.value == nullptr) return status_of(ErrorCode::io_error);
  const RowMapVersion* version = rowmap.value->version;
  DumpPages pages;
  pages.file = &db.file;
  pages.version = db.catalog.current;
  const Outcome<uint64_t> live = count_rows(version, &pages);
  if (!live.status.ok()) return live.status;
  // Both the count in the stream and the ordinals are 32 bits wide.
  if (live.value > UINT32_MAX) return status_of(ErrorCode::too_large);
  // Indexed by row number, so it has a place for deleted rows as well; they keep kNoOrdinal, and
  // that is how pairs naming them are dropped later.
  if (ordinals != nullptr) ordinals->assign(version != nullptr ? version->covered : 0, kNoOrdinal);
  // The most one row can take, with the slack for short copies. A table with a number and a date
  // column needs 16 + 9 + 5 = 30 bytes. Link columns add nothing, as their content goes into the
  // pairs section.
  uint64_t bound = kCopySlack;
  for (uint16_t c = 0; c < t.column_count; ++c) {
    if (!is_link(t.columns[c])) bound += dump_cell_bound(t.columns[c].type);
  }
  put_u32(out, static_cast<uint32_t>(live.value));
  uint32_t count = 0;
  Status failed = status_ok();
  CellPlan cells[kMaxColumns];
  uint16_t cell_count = 0;
  bool planned = false;
  uint32_t plan_page = kRowMapNoPage;
  // Rows whose slot ends this far before the page's end may be copied short.
  uint64_t short_slots = 0;
  size_t visited_pages = 0;
  advise_up_to(&pages, kReadAheadPages);
  const PageSource source{&pages, lend_page, nullptr};
  RowWalkRules rules;
  rules.source = &source;
  const TableContext context{&db.file, &db.catalog, &db.schema, rowmap.value};
  // The callback returns true to stop the walk. Why it stopped is then in `failed` or in the
  // stream's status, so both must be looked at after the walk's own status.
  const Status walked = walk_table_rows(context, t, rules, page, [&](const StoredRow& row) {
    if (row.page != plan_page) {
      // Without a plan for this layout, the page's rows take the slower way through put_cell.
      const RowCellPlan* found = row_cell_plan(t, row.head->levels, row.head->blob_bits);
      planned = found != nullptr;
      if (planned) plan_cells(t, *found, cells, &cell_count);
      plan_page = row.page;
      // Were the page's body 1000 bytes and a row 100, this would give 984 / 100 = 9: slots 0 to 8
      // end at 900 or before and may be copied short, while slot 9 ends at 1000 and must be copied
      // exactly.
      short_slots = (kPageBytes - kPageHeadBytes - kCopySlack) / row.width;
      // Pages 0 to 3 are advised before the walk. On entering the first page the end becomes 1 + 4
      // = 5, which adds page 4, so the advice stays a few pages ahead.
      advise_up_to(&pages, ++visited_pages + kReadAheadPages);
    }
    uint8_t* at = dump_stream_room(out, bound);
    if (at == nullptr) return true;
    Outcome<uint64_t> put{status_ok(), 0};
    if (planned) {
      put = row.slot < short_slots ? put_planned_row<copy_cell>(at, row, cells, cell_count)
                                   : put_planned_row<copy_exact>(at, row, cells, cell_count);
    } else {
      for (uint16_t c = 0; c < t.column_count && put.status.ok(); ++c) {
        if (is_link(t.columns[c])) continue;
        const Outcome<uint64_t> cell = put_cell(at + put.value, t, row, c);
        put = {cell.status, put.value + cell.value};
      }
    }
    if (!put.status.ok()) {
      failed = put.status;
      return true;
    }
    dump_stream_commit(out, put.value);
    // Taken before the count goes up, so the first row gets ordinal 0. Rows 0, 2 and 5, met in
    // that order, get 0, 1 and 2.
    if (ordinals != nullptr) (*ordinals)[row.row] = count;
    ++count;
    return false;
  });
  // Comes before every return below, so the last page is given back when the walk failed as well.
  give_back(&pages);
  if (!walked.ok()) return walked;
  if (!failed.ok()) return failed;
  if (!out->status.ok()) return out->status;
  // The walk meets every entry the count took, or fails.
  if (count != live.value) return status_of(ErrorCode::corrupted);
  *rows += count;
  return status_ok();
}

// A row number past the end, as any is for an empty vector, is treated like a deleted row: the
// pair naming it is left out.
uint32_t ordinal_of(const Ordinals& ordinals, uint64_t row) {
  return row < ordinals.size() ? ordinals[row] : kNoOrdinal;
}

// The pairs of one junction whose both rows are dumped: counted in a first
// walk (the count comes before them), written in a second.
Status put_junction_pairs(DumpStream* out, Database& db, const TableRecord& junction, TableRowMap* rowmap,
                          uint8_t* page, const Ordinals& own, const Ordinals& targets, uint64_t* pairs) {
  const TableContext context{&db.file, &db.catalog, &db.schema, rowmap};
  uint64_t counted = 0;
  uint64_t written = 0;
  // The count stands before the pairs in a stream that is only appended to, hence two walks. Both
  // apply the same tests to the same rows, so they arrive at the same number.
  for (int pass = 0; pass < 2; ++pass) {
    bool short_row = false;
    const Status walked = walk_table_rows(context, junction, RowWalkRules{}, page, [&](const StoredRow& row) {
      // The second row number lies at offset 26 and takes 8 bytes, so a row must reach 34 for both
      // loads to stay inside it.
      if (row.width < 34) {
        short_row = true;
        return true;
      }
      const uint32_t source = ordinal_of(own, load_u64_le(row.width, row.image, 18));
      const uint32_t target = ordinal_of(targets, load_u64_le(row.width, row.image, 26));
      // A pair with an end that is not dumped is passed over in both walks; skipping it in one
      // alone would make the count wrong.
      if (source == kNoOrdinal || target == kNoOrdinal) return false;
      if (pass == 0) {
        ++counted;
        return false;
      }
      uint8_t* at = dump_stream_room(out, 16);
      if (at == nullptr) return true;
      store_u64_le(16, at, 0, source);
      store_u64_le(16, at, 8, target);
      dump_stream_commit(out, 16);
      ++written;
      return false;
    });
    if (!walked.ok()) return walked;
    if (short_row) return status_of(ErrorCode::corrupted);
    if (pass == 0) {
      if (counted > UINT32_MAX) return status_of(ErrorCode::too_large);
      put_u32(out, static_cast<uint32_t>(counted));
    }
  }
  if (!out->status.ok()) return out->status;
  // The count is already in the stream and cannot be changed, so a differing second walk has to
  // fail the dump.
  if (written != counted) return status_of(ErrorCode::corrupted);
  *pairs += written;
  return status_ok();
}

Status put_pairs(DumpStream* out, Database& db, const TableRecord& t, uint8_t* page,
                 const AccountedVector<Ordinals>& ordinals, const AccountedVector<int32_t>& index_of, uint64_t* pairs) {
  // Callers pass only dumped tables, so the index is not -1.
  const Ordinals& own = ordinals[static_cast<size_t>(index_of[t.id])];
  for (uint16_t c = 0; c < t.column_count; ++c) {
    const ColumnRecord& column = t.columns[c];
    if (!is_link(column)) continue;
    const uint16_t junction_id = schema_find_junction(db.schema, t.id, c);
    const TableRecord* junction = junction_id != 0 ? schema_table_by_id(db.schema, junction_id) : nullptr;
    const int32_t target_index = index_of[column.link_target];
    if (junction == nullptr || target_index < 0) {
      // A zero count is still written: the blocks carry no column name, so leaving one out would
      // shift every later block onto the wrong link.
      put_u32(out, 0);
      continue;
    }
    Outcome<TableRowMap*> rowmap = database_rowmap(db, junction_id);
    if (!rowmap.status.ok()) return rowmap.status;
    if (rowmap.value == nullptr) return status_of(ErrorCode::io_error);
    const Status s = put_junction_pairs(out, db, *junction, rowmap.value, page, own,
                                        ordinals[static_cast<size_t>(target_index)], pairs);
    if (!s.ok()) return s;
  }
  return status_ok();
}

// The whole dump into the stream, which the caller finishes.
Status stream_binary_dump(DatabaseHandle& handle, DumpStream* out) {
  Database& db = handle.database;
  const Schema& schema = db.schema;
  AccountedVector<uint16_t> tables;
  // Maps a table id to its place in `tables`, with -1 for a table that is not dumped. The extra
  // slot makes kMaxTables itself a valid index.
  AccountedVector<int32_t> index_of(uint32_t{kMaxTables} + 1, -1);
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    if (!dumped_table(t)) continue;
    index_of[t.id] = static_cast<int32_t>(tables.size());
    tables.push_back(t.id);
  }
  if (tables.size() > UINT16_MAX) return status_of(ErrorCode::too_large);
  // Only the ends of a link need their rows' ordinals.
  AccountedVector<uint8_t> linked(tables.size(), 0);
  for (size_t i = 0; i < tables.size(); ++i) {
    const TableRecord& t = *schema_table_by_id(schema, tables[i]);
    for (uint16_t c = 0; c < t.column_count; ++c) {
      if (!is_link(t.columns[c])) continue;
      // The source needs ordinals for the first number of a pair and the target for the second; a
      // table linked to itself is simply marked twice.
      linked[i] = 1;
      const int32_t target = index_of[t.columns[c].link_target];
      if (target >= 0) linked[static_cast<size_t>(target)] = 1;
    }
  }
  DumpBuffer definitions;
  DumpHeader header;
  header.zone_minutes = db.header.zone_minutes;
  header.table_count = static_cast<uint16_t>(tables.size());
  dump_put_header(&definitions, header);
  Status s = status_ok();
  for (uint16_t id : tables) {
    s = put_definition(&definitions, schema, *schema_table_by_id(schema, id));
    // Leaves the loop instead of returning, so that the buffer is freed below on failure too.
    if (!s.ok()) break;
  }
  // Appends do not report failure one by one; the flag is read once here, before any of the bytes
  // are used.
  if (s.ok() && definitions.failed) s = status_of(ErrorCode::out_of_memory);
  if (s.ok()) dump_stream_put(out, definitions.data, definitions.length);
  dump_buffer_free(&definitions);
  if (!s.ok()) return s;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  // One vector for each dumped table, in the order of `tables`. Those of tables without links stay
  // empty, which saves four bytes for every row number.
  AccountedVector<Ordinals> ordinals(tables.size());
  uint64_t rows = 0;
  uint64_t pairs = 0;
  // All rows go out before the first pair, because a link may point to a table that comes later in
  // the list and whose ordinals would not exist yet.
  for (size_t i = 0; i < tables.size(); ++i) {
    s = put_rows(out, db, *schema_table_by_id(schema, tables[i]), page.data(), linked[i] != 0 ? &ordinals[i] : nullptr,
                 &rows);
    if (!s.ok()) return s;
  }
  for (uint16_t id : tables) {
    s = put_pairs(out, db, *schema_table_by_id(schema, id), page.data(), ordinals, index_of, &pairs);
    if (!s.ok()) return s;
  }
  uint8_t end[kDumpEndBytes];
  store_u32_le(sizeof end, end, 0, kDumpEndMagic);
  store_u64_le(sizeof end, end, kDumpEndRows, rows);
  store_u64_le(sizeof end, end, kDumpEndPairs, pairs);
  // The end record goes out in two parts: its first 20 bytes must have passed through the stream
  // before the checksum is read, so that they are covered by it, and the 8 checksum bytes follow.
  dump_stream_put(out, end, kDumpEndCrc);
  store_u64_le(sizeof end, end, kDumpEndCrc, dump_stream_crc(*out));
  dump_stream_put(out, end + kDumpEndCrc, kDumpEndBytes - kDumpEndCrc);
  return out->status;
}

// Frees the stream on every way out, a refused allocation's unwinding
// included, so no fresh file is left beside the path.
struct StreamGuard {
  DumpStream* stream;
  ~StreamGuard() { dump_stream_free(stream); }
};

}  // namespace

Status build_binary_dump(DatabaseHandle& handle, DumpBuffer* out) {
  DumpStream stream;
  // Declared after the stream, so it is destroyed first and frees a stream that still exists.
  const StreamGuard guard{&stream};
  Status s = dump_stream_to_memory(&stream, out);
  if (s.ok()) s = stream_binary_dump(handle, &stream);
  if (s.ok()) s = dump_stream_finish(&stream);
  return s;
}

Status write_binary_dump(DatabaseHandle& handle, const char* path) {
  // The null test must stand first, since the second test reads through the pointer.
  if (path == nullptr || path[0] == 0) return status_of(ErrorCode::invalid_argument);
  DumpStream stream;
  const StreamGuard guard{&stream};
  Status s = dump_stream_to_file(&stream, path);
  if (s.ok()) s = stream_binary_dump(handle, &stream);
  // Finishing is tried only when every step before it succeeded, so a dump that failed halfway
  // does not take the place of a file already at the path.
  if (s.ok()) s = dump_stream_finish(&stream);
  return s;
}

}  // namespace zeq
