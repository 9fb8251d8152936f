#include "dump/junction_defrag.h"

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

namespace zeq {
namespace {

struct Pair {
  uint64_t source;
  uint64_t target;
};

const uint8_t* junction_row(const uint8_t* page, uint32_t slot) {
  return page + kPageHeadBytes + uint64_t{slot} * kJunctionStride;
}

uint32_t junction_rows_in_use(const uint8_t* page) {
  return std::min<uint32_t>(load_u16_le(kPageBytes, page, 0), kJunctionPageRows);
}

}  // namespace

void set_junction_ranges(CatalogEntry& entry, const uint8_t* page) {
  uint64_t source_low = kEmptyRangeLow;
  uint64_t source_high = kEmptyRangeHigh;
  uint64_t target_low = kEmptyRangeLow;
  uint64_t target_high = kEmptyRangeHigh;
  const uint32_t rows = junction_rows_in_use(page);
  for (uint32_t s = 0; s < rows; ++s) {
    const uint8_t* row = junction_row(page, s);
    if (row[0] != 0) continue;
    const uint64_t source = load_u64_le(kJunctionStride, row, kJunctionSourceOffset);
    const uint64_t target = load_u64_le(kJunctionStride, row, kJunctionTargetOffset);
    source_low = std::min(source_low, source);
    source_high = std::max(source_high, source);
    target_low = std::min(target_low, target);
    target_high = std::max(target_high, target);
  }
  entry.low = source_low;
  entry.high = source_high;
  set_entry_second_range(entry, target_low, target_high);
}

Status defragment_junction(FileRecord& file, FileHeader& header, CatalogHolder& holder, TableRowMap& rowmap,
                           TableRecord& junction) {
  const uint16_t junction_id = junction.id;
  uint32_t* listed = nullptr;
  uint32_t page_count = 0;
  Status status = catalog_list_pages(holder.current, kPageKindJunction, junction_id, &listed, &page_count);
  if (!status.ok()) return status;
  AccountedVector<uint32_t> pages(listed, listed + page_count);
  mem_free(listed);
  uint64_t n = 0;
  for (uint32_t page : pages) n += cat_get(holder, page)->rows;
  if (n == 0) return status_ok();

  AccountedVector<Pair> pairs;
  pairs.reserve(n);
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  for (uint32_t page : pages) {
    if (cat_get(holder, page)->rows == 0) continue;
    status = read_table_page(file, holder, page, kPageBytes, buffer.data());
    if (!status.ok()) return status;
    const uint32_t rows = junction_rows_in_use(buffer.data());
    for (uint32_t s = 0; s < rows; ++s) {
      const uint8_t* row = junction_row(buffer.data(), s);
      if (row[0] != 0) continue;
      if (pairs.size() >= n) return status_of(ErrorCode::corrupted);
      pairs.push_back(Pair{load_u64_le(kJunctionStride, row, kJunctionSourceOffset),
                           load_u64_le(kJunctionStride, row, kJunctionTargetOffset)});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.source < b.source; });

  for (uint32_t page : pages) {
    catalog_set_page_owner(holder, page, kPageKindFree, 0);
    *cat_mut(holder, page) = CatalogEntry{};
  }
  TableRowMap fresh;
  status = new_table_rowmap(pairs.size(), &fresh);
  if (!status.ok()) return status;
  fresh.catalog_failed = rowmap.catalog_failed;
  rowmap_take_over(rowmap, fresh);

  for (size_t at = 0; at < pairs.size();) {
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(kJunctionPageRows, pairs.size() - at));
    uint8_t* image = buffer.data();
    std::memset(image, 0, kPageBytes);
    store_u16_le(kPageBytes, image, 0, static_cast<uint16_t>(count));
    store_u32_le(kPageBytes, image, 2, kJunctionStride);
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* row = image + kPageHeadBytes + uint64_t{i} * kJunctionStride;
      row[1] = 2;
      store_u64_le(kJunctionStride, row, kJunctionSourceOffset, pairs[at + i].source);
      store_u64_le(kJunctionStride, row, kJunctionTargetOffset, pairs[at + i].target);
    }
    Outcome<uint32_t> added = catalog_add_page(file, header, holder, image, junction_id, kPageKindJunction);
    if (!added.status.ok()) return added.status;
    CatalogEntry* entry = cat_mut(holder, added.value);
    entry->rows = count;
    entry->dead = 0;
    entry->free = static_cast<uint32_t>(kPageRecordAreaBytes - uint64_t{kJunctionStride} * count);
    set_junction_ranges(*entry, image);
    for (uint32_t i = 0; i < count; ++i) {
      RowMapEntry row_entry;
      row_entry.page = added.value;
      row_entry.slot = static_cast<uint16_t>(i);
      Outcome<uint64_t> row = rowmap_add_row(rowmap, row_entry);
      if (!row.status.ok()) return row.status;
    }
    at += count;
  }
  junction.rowmap_length = pairs.size();
  return save_table_rowmap(file, header, holder, rowmap, junction_id);
}

}  // namespace zeq
