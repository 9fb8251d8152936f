#include "dump/rowmap_compact.h"

#include <algorithm>

#include "core/le_fields.h"
#include "core/memory.h"
#include "dump/junction_defrag.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/page_buffer.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

constexpr uint64_t kNoNewRow = ~uint64_t{0};

bool live_entry(const RowMapEntry* entry) {
  return entry != nullptr && entry->page != kRowMapNoPage && entry->page != 0;
}

uint64_t live_rows(const TableRowMap& rowmap) {
  const RowMapVersion* version = rowmap.version;
  if (version == nullptr) return 0;
  uint64_t live = 0;
  for (uint64_t row = 0; row < version->covered; ++row) live += live_entry(rowmap_get(version, row)) ? 1 : 0;
  return live;
}

struct JunctionSides {
  uint16_t junction;
  bool source;  // the pairs' source row numbers are this table's
  bool target;
};

// Rewrites the table's old row numbers in one junction's pages.
Status remap_junction(Database& db, const JunctionSides& sides, const AccountedVector<uint64_t>& remap,
                      uint8_t* image) {
  CatalogHolder& holder = db.catalog;
  uint32_t* listed = nullptr;
  uint32_t count = 0;
  Status status = catalog_list_pages(holder.current, kPageKindJunction, sides.junction, &listed, &count);
  if (!status.ok()) return status;
  AccountedVector<uint32_t> pages(listed, listed + count);
  mem_free(listed);
  // Loaded before any of its pages moves: a lazy load checks the stored map
  // against the pages the catalog holds now.
  Outcome<TableRowMap*> junction_map = database_rowmap(db, sides.junction);
  if (!junction_map.status.ok()) return junction_map.status;
  for (uint32_t page : pages) {
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry == nullptr || entry->rows == 0) continue;
    status = read_table_page(db.file, holder, page, kPageBytes, image);
    if (!status.ok()) return status;
    const uint32_t rows = std::min<uint32_t>(load_u16_le(kPageBytes, image, 0), kJunctionPageRows);
    bool touched = false;
    for (uint32_t s = 0; s < rows; ++s) {
      uint8_t* row = image + kPageHeadBytes + uint64_t{s} * kJunctionStride;
      if (row[0] != 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (side == 0 ? !sides.source : !sides.target) continue;
        const uint32_t offset = side == 0 ? kJunctionSourceOffset : kJunctionTargetOffset;
        const uint64_t old_row = load_u64_le(kJunctionStride, row, offset);
        if (old_row >= remap.size() || remap[old_row] == kNoNewRow) continue;
        store_u64_le(kJunctionStride, row, offset, remap[old_row]);
        touched = true;
      }
    }
    if (!touched) continue;
    Outcome<uint32_t> written = shadow_write_page(db.file, db.header, holder, page, image);
    if (!written.status.ok()) return written.status;
    set_junction_ranges(*cat_mut(holder, written.value), image);
    if (!rowmap_move_page(*junction_map.value, page, written.value)) return status_of(ErrorCode::out_of_memory);
  }
  return status_ok();
}

}  // namespace

bool rowmap_worth_compacting(const TableRowMap& rowmap) {
  return rowmap.version != nullptr && rowmap.version->covered > 0 && 2 * live_rows(rowmap) < rowmap.version->covered;
}

Status compact_rowmap(Database& db, TableRowMap& rowmap, uint16_t table_id) {
  TableRecord* table = schema_table_by_id(db.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const uint64_t covered = rowmap.version != nullptr ? rowmap.version->covered : 0;
  const uint64_t live = live_rows(rowmap);
  if (covered == 0 || live == 0) {
    RowMapVersion* version = rowmap_unshare(rowmap);
    if (version == nullptr) {
      rowmap_mark_failed(rowmap);
    } else {
      version->covered = 0;
      rowmap.all_dirty = 1;
    }
    rowmap_clear_page_refs(rowmap);
    table->rowmap_length = 0;
    return save_table_rowmap(db.file, db.header, db.catalog, rowmap, table_id);
  }
  if (live == covered) return status_ok();

  AccountedVector<uint64_t> remap(covered, kNoNewRow);
  TableRowMap fresh;
  Status status = new_table_rowmap(live, &fresh);
  if (!status.ok()) return status;
  fresh.catalog_failed = rowmap.catalog_failed;
  uint64_t next = 0;
  for (uint64_t row = 0; row < covered; ++row) {
    const RowMapEntry* entry = rowmap_get(rowmap, row);
    if (!live_entry(entry)) continue;
    Outcome<uint64_t> added = rowmap_add_row(fresh, *entry);
    if (!added.status.ok()) {
      release_rowmap(fresh);
      return added.status;
    }
    remap[row] = next++;
  }

  // Links into the table, then the table's own links; a self link is both.
  AccountedVector<JunctionSides> junctions;
  LinkRefList incoming;
  status = find_links_into_table(db.schema, table_id, &incoming);
  if (!status.ok()) {
    release_rowmap(fresh);
    return status;
  }
  for (uint32_t i = 0; i < incoming.count; ++i) {
    junctions.push_back(JunctionSides{incoming.items[i].junction_table, false, true});
  }
  link_refs_free(&incoming);
  for (uint32_t t = 0; t < db.schema.table_count; ++t) {
    const TableRecord& junction = db.schema.tables[t];
    if (junction.kind != kTableKindJunction || junction.junction_owner != table_id) continue;
    auto known = std::find_if(junctions.begin(), junctions.end(),
                              [&](const JunctionSides& s) { return s.junction == junction.id; });
    if (known != junctions.end()) {
      known->source = true;
    } else {
      junctions.push_back(JunctionSides{junction.id, true, false});
    }
  }
  PageBuffer image;
  if (!image.ok()) {
    release_rowmap(fresh);
    return status_of(ErrorCode::out_of_memory);
  }
  for (const JunctionSides& sides : junctions) {
    status = remap_junction(db, sides, remap, image.data());
    if (!status.ok()) {
      release_rowmap(fresh);
      return status;
    }
  }

  // The appends built the new map's page references as they went.
  rowmap_take_over(rowmap, fresh);
  table->rowmap_length = live;
  return save_table_rowmap(db.file, db.header, db.catalog, rowmap, table_id);
}

}  // namespace zeq
