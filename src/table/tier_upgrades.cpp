#include "table/tier_upgrades.h"

#include <algorithm>
#include <cstring>

#include "core/le_fields.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/page_buffer.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

constexpr uint8_t kBlobCode = code_of(ColumnType::blob);
constexpr uint32_t kBlobNarrowCellBytes = 4096;

bool tierable_text(uint8_t code) { return code >= 4 && code <= 6; }

Outcome<uint32_t> fail(Status status) { return {status, 0}; }
Outcome<uint32_t> fail(ErrorCode code) { return {status_of(code), 0}; }

// Live and deleted slots in [from, to) of a page of the given stride.
void count_slots(const uint8_t* image, uint32_t stride, uint32_t from, uint32_t to, uint32_t* live, uint32_t* dead) {
  *live = 0;
  *dead = 0;
  for (uint32_t s = from; s < to; ++s) {
    if (image[kPageHeadBytes + uint64_t{s} * stride + kRowDeletedOffset] != 0) ++*dead;
    else ++*live;
  }
}

// Head bytes 30 to 45 of the old page, the rest of the head new.
void build_head(uint8_t* image, const uint8_t* old_image, uint16_t rows, uint32_t stride, const TextLevelMap& levels,
                BlobLevelBits bits) {
  std::memset(image, 0, kPageBytes);
  DataPageHead head;
  head.rows = rows;
  head.stride = stride;
  head.levels = levels;
  head.blob_bits = bits;
  write_data_page_head(std::span<uint8_t>(image, kPageHeadBytes), head);
  if (old_image != nullptr) std::memcpy(image + 30, old_image + 30, 16);
  std::memset(image + 46, 0, 18);
}

// Rewrites page p (already read into `image`) under a new layout. Slots that
// no longer fit move, in order and unchanged, to a new page of the old layout.
Outcome<uint32_t> rewrite_layout(FileRecord& file, FileHeader& header, CatalogHolder& holder, const TableRecord& table,
                                 TableRowMap& rowmap, uint16_t table_id, uint32_t page, const uint8_t* image,
                                 const TextLevelMap& new_levels, BlobLevelBits new_bits) {
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
  const uint32_t wo = row_image_width(table, &head.levels, &head.blob_bits);
  const uint32_t wn = row_image_width(table, &new_levels, &new_bits);
  // A head that disagrees with the table would have the copies read past the page.
  if (checked_page_stride(table, head) == 0 || wn == 0) return fail(ErrorCode::corrupted);
  const uint32_t rows = head.rows;
  const uint32_t keep = std::min<uint32_t>({rows, page_row_capacity(wn), 65535u});

  PageBuffer work;
  if (!work.ok()) return fail(ErrorCode::out_of_memory);

  if (keep < rows) {
    build_head(work.data(), nullptr, 0, wo, head.levels, head.blob_bits);
    Outcome<uint32_t> added = catalog_add_page(file, header, holder, work.data(), table_id, kPageKindData);
    if (!added.status.ok()) return added;
    const uint32_t q = added.value;
    const uint32_t moved = rows - keep;
    std::memcpy(work.data() + kPageHeadBytes, image + kPageHeadBytes + uint64_t{keep} * wo, uint64_t{moved} * wo);
    for (uint32_t s = keep; s < rows; ++s) {
      PageRefLookup ref = rowmap_get_page_ref(rowmap, page, static_cast<uint16_t>(s));
      if (!ref.found) continue;
      RowMapEntry entry;
      entry.page = q;
      entry.slot = static_cast<uint16_t>(s - keep);
      Status status = rowmap_set_entry(rowmap, ref.row, entry);
      if (!status.ok()) return fail(status);
    }
    store_u16_le(kPageBytes, work.data(), data_page::rows, static_cast<uint16_t>(moved));
    std::memset(work.data() + 46, 0, 18);
    Outcome<uint32_t> written = shadow_write_page(file, header, holder, q, work.data());
    if (!written.status.ok()) return written;
    if (written.value != q && !rowmap_move_page(rowmap, q, written.value)) return fail(ErrorCode::out_of_memory);
    const CatalogEntry old_entry = *cat_get(holder, page);
    CatalogEntry* entry = cat_mut(holder, written.value);
    uint32_t live = 0;
    uint32_t dead = 0;
    count_slots(image, wo, keep, rows, &live, &dead);
    entry->rows = live;
    entry->dead = dead;
    entry->free = static_cast<uint32_t>(kPageRecordAreaBytes - uint64_t{moved} * wo);
    entry->low = old_entry.low;
    entry->high = old_entry.high;
  }

  build_head(work.data(), image, static_cast<uint16_t>(keep), wn, new_levels, new_bits);
  for (uint32_t s = 0; s < keep; ++s) {
    relayout_row(table, image + kPageHeadBytes + uint64_t{s} * wo, head.levels, head.blob_bits, work.slot(s, wn),
                 new_levels, new_bits);
  }
  Outcome<uint32_t> written = shadow_write_page(file, header, holder, page, work.data());
  if (!written.status.ok()) return written;
  if (!rowmap_move_page(rowmap, page, written.value)) return fail(ErrorCode::out_of_memory);
  uint32_t live = 0;
  uint32_t dead = 0;
  count_slots(image, wo, 0, keep, &live, &dead);
  CatalogEntry* entry = cat_mut(holder, written.value);
  entry->rows = live;
  entry->dead = dead;
  entry->free = static_cast<uint32_t>(kPageRecordAreaBytes - uint64_t{keep} * wn);
  return {status_ok(), written.value};
}

struct Prepared {
  Status status;
  const TableRecord* table = nullptr;
};

Prepared find_column(const Schema& schema, uint16_t table_id, uint16_t column, bool blob) {
  Prepared out;
  out.table = schema_table_by_id(schema, table_id);
  if (out.table == nullptr) {
    out.status = status_of(ErrorCode::table_not_found);
    return out;
  }
  if (column >= out.table->column_count || out.table->columns == nullptr ||
      (blob ? out.table->columns[column].type != kBlobCode : !tierable_text(out.table->columns[column].type)) ||
      (out.table->columns[column].flags & kColumnFlagComputed) != 0) {
    out.status = status_of(ErrorCode::internal_error);
  }
  return out;
}

Status read_page(FileRecord& file, const CatalogHolder& holder, uint32_t page, const PageBuffer& buffer) {
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  return read_table_page(file, holder, page, kPageBytes, buffer.data());
}

}  // namespace

uint8_t text_tier_level(const TextLevelMap& levels, uint32_t column) {
  if (column > 63) table_invariant_failed("col_index out of range (max 63)");
  return levels.get(column);
}

void set_text_tier_level(TextLevelMap& levels, uint32_t column, uint8_t level) {
  if (column > 63) table_invariant_failed("col_index out of range (max 63)");
  if (level > kTextMaxTier) table_invariant_failed("upgrade level out of range (max TEXT_MAX_TIER = string1024)");
  levels.set(column, level);
}

void relayout_row(const TableRecord& table, const uint8_t* source, const TextLevelMap& source_levels,
                  BlobLevelBits source_bits, uint8_t* destination, const TextLevelMap& destination_levels,
                  BlobLevelBits destination_bits) {
  std::memcpy(destination, source, kRowHeadBytes);
  uint64_t from = kRowHeadBytes;
  uint64_t to = kRowHeadBytes;
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const uint32_t ws = column_cell_width(table, c, &source_levels, &source_bits);
    const uint32_t wd = column_cell_width(table, c, &destination_levels, &destination_bits);
    const uint32_t n = std::min(ws, wd);
    std::memcpy(destination + to, source + from, n);
    if (wd > n) std::memset(destination + to + n, 0, wd - n);
    from += ws;
    to += wd;
  }
}

Outcome<uint32_t> upgrade_text_tier(FileRecord& file, FileHeader& header, CatalogHolder& holder, const Schema& schema,
                                    TableRowMap& rowmap, uint16_t table_id, uint32_t page, uint16_t column,
                                    uint8_t level) {
  Prepared prepared = find_column(schema, table_id, column, false);
  if (!prepared.status.ok()) return fail(prepared.status);
  if (level > kTextMaxTier) level = kTextMaxTier;
  PageBuffer buffer;
  Status status = read_page(file, holder, page, buffer);
  if (!status.ok()) return fail(status);
  DataPageHead head;
  read_data_page_head(buffer.span(), &head);
  if (text_tier_level(head.levels, column) >= level) return {status_ok(), page};
  TextLevelMap levels = head.levels;
  set_text_tier_level(levels, column, level);
  return rewrite_layout(file, header, holder, *prepared.table, rowmap, table_id, page, buffer.data(), levels,
                        head.blob_bits);
}

uint8_t page_text_tier_needed(const uint8_t* page, const TableRecord& table, const TextLevelMap& levels,
                              uint16_t column, uint32_t stride) {
  if (page == nullptr || column >= table.column_count || table.columns == nullptr) return 0;
  const uint8_t code = table.columns[column].type;
  if (!tierable_text(code) || (table.columns[column].flags & kColumnFlagComputed) != 0) return 0;
  const uint16_t rows = load_u16_le(kPageBytes, page, data_page::rows);
  const BlobLevelBits bits = load_u64_le(kPageBytes, page, data_page::blob_bits);
  const uint32_t offset = cell_offset(table, column, &levels, &bits);
  const uint32_t width = column_cell_width(table, column, &levels, &bits);
  uint32_t longest = 0;
  if (stride != 0 && offset + width <= stride) {
    for (uint32_t s = 0; s < rows; ++s) {
      if (kPageHeadBytes + (uint64_t{s} + 1) * stride > kPageBytes) break;
      const uint8_t* row = page + kPageHeadBytes + uint64_t{s} * stride;
      if (row[kRowDeletedOffset] != 0) continue;
      if (column < 64 && cell_state(kRowStatesBytes, row + kRowStatesOffset, column) != CellState::value) continue;
      const uint32_t n = load_u16_le(stride, row, offset);
      longest = std::max(longest, n);
    }
  }
  uint8_t tier = text_tier_needed(longest);
  if (tier > kTextMaxTier) tier = kTextMaxTier;
  return std::max(tier, text_code_tier(code));
}

Outcome<uint32_t> lower_text_tier(FileRecord& file, FileHeader& header, CatalogHolder& holder, const Schema& schema,
                                  TableRowMap& rowmap, uint16_t table_id, uint32_t page, uint16_t column,
                                  uint8_t level) {
  Prepared prepared = find_column(schema, table_id, column, false);
  if (!prepared.status.ok()) return fail(prepared.status);
  PageBuffer buffer;
  Status status = read_page(file, holder, page, buffer);
  if (!status.ok()) return fail(status);
  DataPageHead head;
  read_data_page_head(buffer.span(), &head);
  if (level >= text_tier_level(head.levels, column)) return {status_ok(), page};
  TextLevelMap levels = head.levels;
  set_text_tier_level(levels, column, level);
  return rewrite_layout(file, header, holder, *prepared.table, rowmap, table_id, page, buffer.data(), levels,
                        head.blob_bits);
}

Outcome<uint32_t> upgrade_blob_level(FileRecord& file, FileHeader& header, CatalogHolder& holder, const Schema& schema,
                                     TableRowMap& rowmap, uint16_t table_id, uint32_t page, uint16_t column) {
  Prepared prepared = find_column(schema, table_id, column, true);
  if (!prepared.status.ok()) return fail(prepared.status);
  if (column > 63) table_invariant_failed("col_index out of range (max 63)");
  PageBuffer buffer;
  Status status = read_page(file, holder, page, buffer);
  if (!status.ok()) return fail(status);
  DataPageHead head;
  read_data_page_head(buffer.span(), &head);
  if (blob_bit(head.blob_bits, column)) return {status_ok(), page};
  const BlobLevelBits bits = head.blob_bits | (BlobLevelBits{1} << column);
  return rewrite_layout(file, header, holder, *prepared.table, rowmap, table_id, page, buffer.data(), head.levels,
                        bits);
}

bool blob_column_needs_wide_cells(const uint8_t* page, const TableRecord& table, const TextLevelMap& levels,
                                  BlobLevelBits bits, uint16_t column, uint32_t width) {
  if (page == nullptr || width == 0 || column >= table.column_count || table.columns == nullptr ||
      table.columns[column].type != kBlobCode || (table.columns[column].flags & kColumnFlagComputed) != 0) {
    return false;
  }
  const uint16_t rows = load_u16_le(kPageBytes, page, data_page::rows);
  const uint32_t offset = cell_offset(table, column, &levels, &bits);
  const uint32_t cell = column_cell_width(table, column, &levels, &bits);
  if (uint64_t{offset} + cell > width) return false;
  for (uint32_t s = 0; s < rows; ++s) {
    if (kPageHeadBytes + (uint64_t{s} + 1) * width > kPageBytes) break;
    const uint8_t* row = page + kPageHeadBytes + uint64_t{s} * width;
    if (row[kRowDeletedOffset] != 0) continue;
    if (column < 64 && cell_state(kRowStatesBytes, row + kRowStatesOffset, column) != CellState::value) continue;
    if (load_u16_le(width, row, offset) > kBlobNarrowCellBytes - 2) return true;
  }
  return false;
}

Outcome<uint32_t> lower_blob_level(FileRecord& file, FileHeader& header, CatalogHolder& holder, const Schema& schema,
                                   TableRowMap& rowmap, uint16_t table_id, uint32_t page, uint16_t column) {
  Prepared prepared = find_column(schema, table_id, column, true);
  if (!prepared.status.ok()) return fail(prepared.status);
  if (column > 63) table_invariant_failed("col_index out of range (max 63)");
  PageBuffer buffer;
  Status status = read_page(file, holder, page, buffer);
  if (!status.ok()) return fail(status);
  DataPageHead head;
  read_data_page_head(buffer.span(), &head);
  if (!blob_bit(head.blob_bits, column)) return {status_ok(), page};
  const BlobLevelBits bits = head.blob_bits & ~(BlobLevelBits{1} << column);
  return rewrite_layout(file, header, holder, *prepared.table, rowmap, table_id, page, buffer.data(), head.levels,
                        bits);
}

}  // namespace zeq
