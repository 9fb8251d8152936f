/*
 * Gives back the catalog pages a table owns, one page kind after another, and drops its cached row
 * map if there is one. The two functions do not call each other.
 */
#include "mutation/table_state.h"

#include "core/memory.h"
#include "table/rowmap_disk.h"

namespace zeq {
namespace {

// Only pages of these kinds are released; a new kind of page owned by tables has to be added here.
constexpr uint8_t kOwnedKinds[] = {kPageKindData, kPageKindJunction, kPageKindRowMap};

}  // namespace

Status free_table_pages(Database& database, uint16_t table_id) {
  CatalogHolder& holder = database.catalog;
  for (const uint8_t kind : kOwnedKinds) {
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    Status listed = catalog_list_pages(holder.current, kind, table_id, &pages, &count);
    if (!listed.ok()) return listed;
    // The result is dropped on purpose: failures are read from the holder's counters after the
    // loops.
    for (uint32_t i = 0; i < count; ++i) (void)catalog_clear_entry(holder, pages[i]);
    mem_free(pages);
  }
  // A chunk that could not be copied left the change on the scratch entry.
  if (holder.failed != 0 || holder.freed_failed != 0) return status_of(ErrorCode::out_of_memory);
  return status_ok();
}

bool table_state_forget(Database& database, uint16_t table_id) {
  const RowMapCache& cache = database.rowmaps;
  bool cached = false;
  for (uint64_t i = 0; i < cache.count && cache.rowmaps != nullptr; ++i)
    cached = cached || cache.table_ids[i] == table_id;
  // Called only for a table found in the cache, which is also what the return value reports.
  if (cached) database_forget_table(database, table_id);
  return cached;
}

}  // namespace zeq
