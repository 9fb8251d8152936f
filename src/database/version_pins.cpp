#include "database/version_pins.h"

#include <cstdio>
#include <cstdlib>

#include "core/memory.h"

namespace zeq {
namespace {

[[noreturn]] void snapshot_defect(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

void clear_database_pointers(Database* database, const VersionPinSet& set) {
  if (database == nullptr) return;
  if (database->scope_pins == &set) database->scope_pins = nullptr;
  if (database->recent_pins == &set) database->recent_pins = nullptr;
}

bool schema_has_table(const Schema& schema, uint16_t table_id) {
  return schema_table_by_id(schema, table_id) != nullptr;
}

// The position of a table in a pin set; count when it is not there.
uint32_t pin_set_find(const VersionPinSet& set, uint16_t table_id) {
  const PinnedRowMap* slots = set.slots();
  for (uint32_t i = 0; i < set.count; ++i) {
    if (slots[i].table_id == table_id && slots[i].version != nullptr) return i;
  }
  return set.count;
}

}  // namespace

void begin_snapshot(Database& database, VersionPinSet& set) {
  if (set.active != 0) {
    unpin_all_versions(set);
    set.active = 0;
    if (database.scope_pins == &set) database.scope_pins = nullptr;
  }
  set.count = 0;
  set.active = 1;
  database.recent_pins = &set;
  RowMapCache& cache = database.rowmaps;
  for (uint64_t i = 0; i < cache.count && cache.rowmaps != nullptr; ++i) {
    pin_table_version(set, cache.table_ids[i], cache.rowmaps[i]);
  }
}

void release_pin_set(Database* database, VersionPinSet& set) {
  if (set.active == 0 && set.count == 0) {
    clear_database_pointers(database, set);
    return;
  }
  unpin_all_versions(set);
  set.active = 0;
  clear_database_pointers(database, set);
}

void restore_pinned_versions(Database& database, Schema& schema, VersionPinSet& set) {
  if (set.active == 0) return;
  RowMapCache& cache = database.rowmaps;

  // Cached maps: back to the pinned version, or forgotten when the table did
  // not exist at the snapshot or no longer exists.
  for (uint64_t i = 0; i < cache.count && cache.rowmaps != nullptr;) {
    uint16_t table_id = cache.table_ids[i];
    TableRowMap& rowmap = cache.rowmaps[i];
    uint32_t at = pin_set_find(set, table_id);
    if (at == set.count || !schema_has_table(schema, table_id)) {
      uint64_t before = cache.count;
      database_forget_table(database, table_id);
      if (cache.count == before) ++i;  // not removed: do not loop on it
      continue;
    }
    if (rowmap.pinned != 0) snapshot_defect("rowmap_restore on a pinned version");
    RowMapVersion* pinned = set.slots()[at].version;
    if (rowmap.version != pinned && rowmap.lock_block != nullptr) {
      SpinGuard guard(rowmap.lock_block->spin);
      pinned->refs.fetch_add(1, std::memory_order_relaxed);
      rowmap_drop_ref_locked(rowmap.version);
      rowmap.version = pinned;
    }
    rowmap.failed = 0;
    rowmap.scratch = RowMapEntry{};
    rowmap.catalog_failed = &database.catalog.failed;
    bool pages_sound = true;
    for (uint32_t k = 0; k < rowmap.rowmap_page_count; ++k) {
      // A range listed before it was read has no page on the list yet.
      if (rowmap.rowmap_pages[k] == kRowMapNoPage) continue;
      const CatalogEntry* entry = cat_get(database.catalog, rowmap.rowmap_pages[k]);
      if (entry == nullptr || entry->kind != kPageKindRowMap || entry->owner != table_id) {
        pages_sound = false;
        break;
      }
    }
    if (!pages_sound) {
      mem_free(rowmap.rowmap_pages);
      rowmap.rowmap_pages = nullptr;
      rowmap.rowmap_page_count = 0;
      rowmap.rowmap_page_capacity = 0;
      rowmap.all_dirty = 1;
    }
    ++i;
  }

  // Tables dropped since the snapshot come back with their pinned maps.
  PinnedRowMap* const slots = set.slots();
  for (uint32_t k = 0; k < set.count; ++k) {
    uint16_t table_id = slots[k].table_id;
    if (slots[k].version == nullptr || !schema_has_table(schema, table_id)) continue;
    bool cached = false;
    for (uint64_t i = 0; i < cache.count; ++i) {
      if (cache.table_ids[i] == table_id) {
        cached = true;
        break;
      }
    }
    if (cached || cache.rowmaps == nullptr || cache.count >= kRowMapCacheSlots) continue;
    RowMapLockBlock* block = slots[k].lock_block;
    {
      SpinGuard guard(block->spin);
      slots[k].version->refs.fetch_add(1, std::memory_order_relaxed);
      ++block->users;
    }
    TableRowMap restored;
    restored.version = slots[k].version;
    restored.lock_block = block;
    restored.all_dirty = 1;
    restored.catalog_failed = &database.catalog.failed;
    cache.table_ids[cache.count] = table_id;
    cache.rowmaps[cache.count] = restored;
    ++cache.count;
  }

  for (uint16_t t = 0; t < schema.table_count && schema.tables != nullptr; ++t) {
    TableRecord& table = schema.tables[t];
    const TableRowMap* rowmap = nullptr;
    for (uint64_t i = 0; i < cache.count; ++i) {
      if (cache.table_ids[i] == table.id) {
        rowmap = &cache.rowmaps[i];
        break;
      }
    }
    // A table without a cached map (never used, or damaged) keeps its
    // length: its rows are still in the file, read at its first use.
    if (rowmap != nullptr) table.rowmap_length = rowmap->version != nullptr ? rowmap->version->covered : 0;
  }
  database.catalog.failed = 0;
  // Tables that came back without a cached map load at their next use.
  database.all_rowmaps_loaded = 0;

  unpin_all_versions(set);
  set.active = 0;
  clear_database_pointers(&database, set);
}

}  // namespace zeq
