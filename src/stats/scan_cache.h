// What one full read of a table measured for its statistics document, kept
// so that later documents need no read while the table is unchanged: per
// result column its name and type, the counts, the distinct-value estimate
// and the bounds with their own copies of at most 256 bytes.
//
// An entry is keyed by the table and a fingerprint of everything the read
// depends on (the data pages as the catalog lists them, the row map, the
// columns, the zone); a commit that touches the table changes the
// fingerprint, so the entry is simply never found again. Up to eight tables
// are kept, the oldest replaced first. Beside them the cache keeps per-page
// tallies (stats/page_tally.h) of up to eight tables.
//
// Threads: under the statistics manager's lock.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "stats/page_tally.h"

namespace zeq {

inline constexpr uint32_t kScanBoundBytes = kBoundCopyBytes;
inline constexpr uint32_t kScanCacheTables = 8;

struct MeasuredColumn {
  char name[256] = {};
  int32_t type = 0;  // as the cursor answered it, negative on failure
  uint64_t values = 0;
  uint64_t nones = 0;
  uint64_t empties = 0;
  uint64_t distinct = 0;
  uint8_t seen = 0;
  uint8_t min_cut = 0;
  uint8_t max_cut = 0;
  Value min;
  Value max;
  char min_bytes[kScanBoundBytes];
  char max_bytes[kScanBoundBytes];
};

struct MeasuredTable {
  uint16_t table = 0;
  uint64_t fingerprint = 0;
  uint64_t rows = 0;
  uint32_t columns = 0;
  MeasuredColumn* column = nullptr;  // accounted, `columns` of them
};

struct ScanCache {
  MeasuredTable tables[kScanCacheTables];
  uint32_t next = 0;  // the slot replaced next
  // The per-page tallies of up to eight tables, so that a read after a
  // commit reads only the changed pages; null slots are free.
  TablePageTallies* page_sets[kScanCacheTables] = {};
  uint32_t next_set = 0;
};

// Points a copied bound at its own storage: `from` is the bound as another
// record holds it, its bytes (if any) at most kScanBoundBytes.
void copy_bound(Value& bound, char* store, const Value& from);

// The entry of (table, fingerprint), or null.
const MeasuredTable* scan_cache_find(const ScanCache* cache, uint16_t table, uint64_t fingerprint);
// Keeps a copy of `measured` (replacing the table's older entry, else the
// oldest); false when memory is refused (nothing changes then).
bool scan_cache_put(ScanCache** cache, const MeasuredTable& measured);
void scan_cache_free(ScanCache* cache);

// The table's page tallies taken out of the cache (the caller owns them
// now), or null.
TablePageTallies* scan_cache_take_pages(ScanCache* cache, uint16_t table);
// Gives a set back (replacing the oldest when every slot is used); a set
// that cannot be kept is freed.
void scan_cache_keep_pages(ScanCache** cache, TablePageTallies* set);
void scan_cache_free_pages(TablePageTallies* set);

}  // namespace zeq
