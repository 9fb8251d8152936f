// Visiting a table's stored rows in row-map order, for the uniqueness checks
// and the lookups: one page buffer, a page fetched (from the caller's page
// source or the store) only when a row's page differs from the last one.
//
// A slot is a row when it lies inside the page's rows, ends within the row
// area and its deleted flag is 0. With head checks on, a page whose head
// disagrees with the table (row width 0, a stride unlike the width, rows
// past the row area) and an entry that names a slot which is no row are
// damage (70001); with them off, the width comes from the table and the
// page's layout alone and only slots that fit are read.
//
// Threads: the caller's, under its lock; nothing is kept between calls.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"
#include "storage/page_codec.h"
#include "storage/rowmap_version.h"
#include "table/page_source.h"

namespace zeq {

// What the searches over stored rows take: the database's file, the catalog
// version it reads, the decoded schema and the table's row map.
struct TableContext {
  FileRecord* file = nullptr;
  const CatalogHolder* holder = nullptr;
  const Schema* schema = nullptr;
  const TableRowMap* rowmap = nullptr;
};

// One stored row as a visitor sees it.
struct StoredRow {
  uint64_t row = 0;
  uint32_t page = 0;
  uint16_t slot = 0;
  const uint8_t* image = nullptr;
  uint32_t width = 0;
  const DataPageHead* head = nullptr;
};

enum class FetchFailure : uint8_t { skip_page, fail };

struct RowWalkRules {
  FetchFailure fetch_failure = FetchFailure::fail;
  bool check_heads = true;
  const PageSource* source = nullptr;
  uint64_t first_row = 0;  // the walk starts at this row number
};

// The width under which a page's slots are read: 0 when the head is damage
// (with checks) or no row fits.
inline uint32_t walk_page_width(const TableRecord& table, const DataPageHead& head, bool check_heads) {
  const uint32_t w = row_image_width(table, &head.levels, &head.blob_bits);
  if (!check_heads) return w;
  if (w == 0) return 0;
  if (head.rows > 0 && (w != head.stride || uint64_t{head.rows} * w > kPageRecordAreaBytes)) return 0;
  return w;
}

inline bool walk_slot_live(const DataPageHead& head, uint32_t width, uint16_t slot, const uint8_t* page) {
  if (width == 0 || slot >= head.rows || (uint64_t{slot} + 1) * width > kPageRecordAreaBytes) return false;
  return page[kPageHeadBytes + uint64_t{slot} * width + kRowDeletedOffset] == 0;
}

// Calls visit(const StoredRow&) -> bool (true stops) for every live row.
// `buffer` holds 262,144 bytes. The fetch's status when fetch failures fail,
// 70001 for damage when heads are checked, else 0. *stopped tells whether the
// visitor stopped the walk.
template <class Visit>
Status walk_table_rows(const TableContext& context, const TableRecord& table, const RowWalkRules& rules,
                       uint8_t* buffer, Visit&& visit, bool* stopped = nullptr) {
  if (stopped != nullptr) *stopped = false;
  const RowMapVersion* version = context.rowmap != nullptr ? context.rowmap->version : nullptr;
  if (version == nullptr) return status_ok();
  uint32_t loaded = kRowMapNoPage;
  bool usable = false;
  const uint8_t* image = nullptr;
  DataPageHead head;
  uint32_t width = 0;
  for (uint64_t r = rules.first_row; r < version->covered; ++r) {
    const RowMapEntry* entry = rowmap_get(version, r);
    if (entry == nullptr) {
      // A range of a partly read map that cannot be read in.
      const Status range = rowmap_need_rows(version, r, r + 1);
      if (!range.ok()) return range;
      entry = rowmap_get(version, r);
      if (entry == nullptr) return status_of(ErrorCode::corrupted);
    }
    if (entry->page == kRowMapNoPage || entry->page == 0) continue;
    if (entry->page != loaded) {
      loaded = entry->page;
      usable = false;
      Outcome<const uint8_t*> fetched = fetch_page_image(*context.file, *context.holder, rules.source, loaded, buffer);
      if (!fetched.status.ok()) {
        if (rules.fetch_failure == FetchFailure::fail) return fetched.status;
        continue;
      }
      image = fetched.value;
      read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
      width = walk_page_width(table, head, rules.check_heads);
      if (width == 0) {
        if (rules.check_heads) return status_of(ErrorCode::corrupted);
        continue;
      }
      usable = true;
    }
    if (!usable) continue;
    // With head checks, a row the map places where the page holds none is
    // damage, never a row passed over.
    if (!walk_slot_live(head, width, entry->slot, image)) {
      if (rules.check_heads) return status_of(ErrorCode::corrupted);
      continue;
    }
    StoredRow row{r, loaded, entry->slot, image + kPageHeadBytes + uint64_t{entry->slot} * width, width, &head};
    if (visit(row)) {
      if (stopped != nullptr) *stopped = true;
      return status_ok();
    }
  }
  return status_ok();
}

}  // namespace zeq
