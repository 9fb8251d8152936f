/*
 * Keeps deep copies of measured tables and sets of page tallies in fixed slot arrays inside one
 * lazily allocated cache block. Measurements are copied in and lent out by pointer, while tally
 * sets move: taking one empties its slot and keeping one hands it back. Each array has its own
 * replacement cursor, which wraps around.
 */
#include "stats/scan_cache.h"

#include <cstring>
#include <new>

#include "core/memory.h"

namespace zeq {
namespace {

void release(MeasuredTable& t) {
  mem_free(t.column);
  t = MeasuredTable{};
}

}  // namespace

// The whole value is copied first, so the bound still points at the source's bytes until the last
// line redirects it to `store`. A 300-byte text is cut to 256 bytes.
void copy_bound(Value& bound, char* store, const Value& from) {
  bound = from;
  if (!value_has_bytes(from.kind)) return;
  const uint64_t n = from.payload < kScanBoundBytes ? from.payload : kScanBoundBytes;
  if (n > 0) std::memcpy(store, value_bytes(from), n);
  bound.payload = n;
  bound.owned = 0;
  value_set_bytes(bound, store);
}

const MeasuredTable* scan_cache_find(const ScanCache* cache, uint16_t table, uint64_t fingerprint) {
  if (cache == nullptr) return nullptr;
  for (const MeasuredTable& t : cache->tables) {
    if (t.column != nullptr && t.table == table && t.fingerprint == fingerprint) return &t;
  }
  return nullptr;
}

bool scan_cache_put(ScanCache** cache, const MeasuredTable& measured) {
  if (*cache == nullptr) {
    void* block = mem_alloc(sizeof(ScanCache));
    if (block == nullptr) return false;
    *cache = new (block) ScanCache();
  }
  // A non-null `column` marks a slot as used, so a table without columns still gets one element.
  const uint32_t n = measured.columns == 0 ? 1 : measured.columns;
  auto* columns = static_cast<MeasuredColumn*>(mem_alloc(sizeof(MeasuredColumn) * n));
  if (columns == nullptr) return false;
  for (uint32_t i = 0; i < measured.columns; ++i) {
    // The copied bounds still refer to the source record's bytes; copy_bound moves them to this
    // column's arrays.
    MeasuredColumn& c = *new (&columns[i]) MeasuredColumn(measured.column[i]);
    copy_bound(c.min, c.min_bytes, measured.column[i].min);
    copy_bound(c.max, c.max_bytes, measured.column[i].max);
  }
  ScanCache& s = **cache;
  uint32_t slot = s.next;
  for (uint32_t i = 0; i < kScanCacheTables; ++i) {
    if (s.tables[i].column != nullptr && s.tables[i].table == measured.table) slot = i;
  }
  // The cursor also advances when the table's older entry sat at it, so the fresh entry is not the
  // next one replaced.
  if (slot == s.next) s.next = (s.next + 1) % kScanCacheTables;
  release(s.tables[slot]);
  s.tables[slot] = measured;
  s.tables[slot].column = columns;
  return true;
}

void scan_cache_free(ScanCache* cache) {
  if (cache == nullptr) return;
  for (MeasuredTable& t : cache->tables) release(t);
  for (TablePageTallies*& set : cache->page_sets) {
    scan_cache_free_pages(set);
    set = nullptr;
  }
  cache->~ScanCache();
  mem_free(cache);
}

TablePageTallies* scan_cache_take_pages(ScanCache* cache, uint16_t table) {
  if (cache == nullptr) return nullptr;
  for (TablePageTallies*& set : cache->page_sets) {
    if (set != nullptr && set->table == table) {
      TablePageTallies* taken = set;
      // Clearing the slot ends the cache's ownership, so scan_cache_free cannot free the set
      // again.
      set = nullptr;
      return taken;
    }
  }
  return nullptr;
}

void scan_cache_keep_pages(ScanCache** cache, TablePageTallies* set) {
  if (set == nullptr) return;
  if (*cache == nullptr) {
    void* block = mem_alloc(sizeof(ScanCache));
    if (block == nullptr) {
      scan_cache_free_pages(set);
      return;
    }
    *cache = new (block) ScanCache();
  }
  ScanCache& s = **cache;
  for (TablePageTallies*& slot : s.page_sets) {
    if (slot != nullptr && slot->table == set->table) {
      scan_cache_free_pages(slot);
      slot = set;
      return;
    }
  }
  for (TablePageTallies*& slot : s.page_sets) {
    if (slot == nullptr) {
      slot = set;
      return;
    }
  }
  TablePageTallies*& oldest = s.page_sets[s.next_set];
  s.next_set = (s.next_set + 1) % kScanCacheTables;
  scan_cache_free_pages(oldest);
  oldest = set;
}

void scan_cache_free_pages(TablePageTallies* set) {
  if (set == nullptr) return;
  page_tallies_free(set);
  set->~TablePageTallies();
  mem_free(set);
}

}  // namespace zeq
