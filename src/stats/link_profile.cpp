/*
 * Measures how a link column's pairs spread over owners and targets. link_profile_build scans the
 * junction's pages once and feeds each live pair's two ids to a distinct-count sketch and a
 * bounded sample per side. After the scan, the sketches give the distinct counts, and
 * link_sample_finish turns the samples into links-per-id quantiles and a share of pages per id.
 * The samples must be finished after the scan, because that step reads the junction id and page
 * count the scan leaves in the profile.
 */
#include "stats/link_profile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "schema/schema.h"
#include "stats/data_profile.h"
#include "table/page_minmax.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

constexpr uint32_t kPageSize = 262144;
constexpr uint32_t kJunctionRowsMax = 7708;  // 34-byte rows after the 64-byte head
constexpr uint32_t kPageShareProbes = 256;

// Level L keeps the keys whose top L hash bits are zero, about 1 in 8 at level 3. Level 0 is a
// case of its own, as a shift by 64 is undefined. A key that passes a level has passed all lower
// ones, so a key still in the sample has been counted since its first link.
bool in_sample(uint64_t key, uint32_t level) { return level == 0 || (mix64(key) >> (64 - level)) == 0; }

// The mask works as a remainder only while kLinkSampleSlots is a power of two.
uint32_t home_slot(uint64_t key) { return static_cast<uint32_t>(mix64(key ^ 0x5BD1E995ull) & (kLinkSampleSlots - 1)); }

// Finds the key's count by linear probing, adding the key with count 0 if it is new. Key 0 marks a
// free slot, so it must not be passed in, and at least one slot must stay free or the search for a
// new key would not end.
uint32_t& place(LinkSampler& s, uint64_t key) {
  uint32_t slot = home_slot(key);
  while (s.keys[slot] != key && s.keys[slot] != 0) slot = (slot + 1) & (kLinkSampleSlots - 1);
  if (s.keys[slot] == 0) {
    s.keys[slot] = key;
    s.counts[slot] = 0;
    ++s.key_count;
  }
  return s.counts[slot];
}

// Raises the level until the sample fits again; the keys left are taken out
// and put back from their home slots, in slot order, so that no probe chain
// has a gap.
void thin(LinkSampler& s) {
  // One step up may drop too few keys, hence the loop. The level stops at 63, which keeps the
  // shift in in_sample within range.
  while (s.key_count > kLinkSampleKeys && s.level <= 62) {
    ++s.level;
    for (uint32_t i = 0; i < kLinkSampleSlots; ++i) {
      if (s.keys[i] != 0 && !in_sample(s.keys[i], s.level)) {
        s.keys[i] = 0;
        s.counts[i] = 0;
        --s.key_count;
      }
    }
    const uint32_t n = s.key_count;
    // One block holds both arrays, 8 bytes of key and 4 of count each. The keys come first so that
    // they stay aligned, and max avoids a request for zero bytes.
    auto* kept = static_cast<uint64_t*>(mem_alloc(uint64_t{std::max(n, 1u)} * 12));
    if (kept == nullptr) {
      // Without room, one key at a time: a key put back never lands past a
      // gap, as its chain is walked afresh.
      for (uint32_t i = 0; i < kLinkSampleSlots; ++i) {
        if (s.keys[i] == 0) continue;
        const uint64_t key = s.keys[i];
        const uint32_t count = s.counts[i];
        s.keys[i] = 0;
        s.counts[i] = 0;
        // place counts the key again when it puts it back, so it is taken off the total first.
        --s.key_count;
        place(s, key) = count;
      }
      continue;
    }
    auto* kept_counts = reinterpret_cast<uint32_t*>(kept + n);
    uint32_t at = 0;
    for (uint32_t i = 0; i < kLinkSampleSlots; ++i) {
      if (s.keys[i] == 0) continue;
      kept[at] = s.keys[i];
      kept_counts[at] = s.counts[i];
      ++at;
      s.keys[i] = 0;
      s.counts[i] = 0;
    }
    // Reset because place raises the count anew for each key it puts back.
    s.key_count = 0;
    for (uint32_t i = 0; i < at; ++i) place(s, kept[i]) = kept_counts[i];
    mem_free(kept);
  }
}

// Sums the row counts held in the catalog, so no page is read from the file.
uint64_t table_rows(const CatalogVersion* version, uint16_t table, uint8_t kind) {
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, version, kind, table);
  uint32_t page = 0;
  uint64_t rows = 0;
  while (catalog_pages_next(cursor, &page)) {
    const CatalogEntry* c = cat_get(version, page);
    if (c != nullptr) rows += c->rows;
  }
  return rows;
}

// Rounds the sketch's estimate and caps it by what is possible: no more distinct ids than pairs,
// nor than the side has rows. An estimate of 1040.3 with 5000 pairs and 1000 rows gives 1000. A
// row count of 0 sets no cap.
uint64_t distinct_of(const uint8_t* registers, uint64_t pairs, uint64_t side_rows) {
  if (pairs == 0) return 0;
  const double e = std::floor(hll_estimate(registers) + 0.5);
  uint64_t d = e >= static_cast<double>(pairs) ? pairs : static_cast<uint64_t>(e);
  if (side_rows != 0 && d > side_rows) d = side_rows;
  return d;
}

}  // namespace

LinkProfile link_profile_new() {
  LinkProfile p;
  // NaN means not measured, which a share of 0 could not tell apart.
  p.pages_frac[0] = p.pages_frac[1] = std::numeric_limits<float>::quiet_NaN();
  return p;
}

// Overwrites the sampler without freeing it, so it must not hold buffers yet. If either allocation
// fails, the other is given back and the sampler is left empty.
bool link_sample_init(LinkSampler& s) {
  s = LinkSampler{};
  s.keys = static_cast<uint64_t*>(mem_alloc(uint64_t{kLinkSampleSlots} * 8));
  s.counts = static_cast<uint32_t*>(mem_alloc(uint64_t{kLinkSampleSlots} * 4));
  if (s.keys == nullptr || s.counts == nullptr) {
    link_sample_free(s);
    return false;
  }
  std::memset(s.keys, 0, uint64_t{kLinkSampleSlots} * 8);
  std::memset(s.counts, 0, uint64_t{kLinkSampleSlots} * 4);
  return true;
}

void link_sample_free(LinkSampler& s) {
  mem_free(s.keys);
  mem_free(s.counts);
  s = LinkSampler{};
}

void link_sample_add(LinkSampler& s, uint64_t id) {
  if (s.keys == nullptr) return;
  // Stored as id + 1, so that id 0 differs from a free slot; link_sample_finish takes the 1 off
  // again.
  const uint64_t key = id + 1;
  if (!in_sample(key, s.level)) return;
  uint32_t& count = place(s, key);
  // Stops at the largest value instead of wrapping to 0. The count must be raised before thin
  // runs, as thin may move or drop the slot behind the reference.
  if (count != 0xFFFFFFFFu) ++count;
  thin(s);
}

void link_sample_finish(LinkProfile& p, uint32_t side, const LinkSampler& s, const CatalogHolder& holder) {
  if (side > 1 || s.keys == nullptr) return;
  // Set before the allocations, so the sample size is known even when memory is refused and the
  // quantiles are left as they were.
  p.sample[side] = s.key_count;
  if (s.key_count == 0) return;
  auto* counts = static_cast<uint32_t*>(mem_alloc(uint64_t{s.key_count} * 4));
  auto* keys = static_cast<uint64_t*>(mem_alloc(uint64_t{s.key_count} * 8));
  if (counts == nullptr || keys == nullptr) {
    mem_free(counts);
    mem_free(keys);
    return;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < kLinkSampleSlots && n < s.key_count; ++i) {
    if (s.keys[i] == 0) continue;
    counts[n] = s.counts[i];
    keys[n] = s.keys[i];
    ++n;
  }
  // Sorting breaks the pairing with `keys`, which are used from here on just to probe page ranges.
  std::sort(counts, counts + n);
  auto at = [&](double x) {
    // Takes the nearest rank, with no interpolation: for n = 5, p50 is index 2, and p90 is
    // floor(3.6 + 0.5) = 4, the largest.
    const uint64_t i = static_cast<uint64_t>(std::floor(x * (n - 1) + 0.5));
    return counts[std::min<uint64_t>(i, n - 1)];
  };
  p.p50[side] = at(0.5);
  p.p90[side] = at(0.9);
  p.p99[side] = at(0.99);
  p.max_seen[side] = counts[n - 1];
  mem_free(counts);
  Outcome<PageMinMaxSet> ranges = load_page_minmax(holder, p.junction, kPageKindJunction, static_cast<uint8_t>(side));
  if (ranges.status.ok()) {
    const PageMinMaxSet& set = ranges.value;
    if (set.count > 0 && p.junction_pages != 0) {
      const uint32_t m = std::min(n, kPageShareProbes);
      uint64_t hits = 0;
      for (uint32_t j = 0; j < m; ++j) {
        // Spreads the probes evenly over the sample: with n = 1000 and m = 256, probe 1 takes key
        // 3. The keys lie in slot order, which the hash sets, so the picks do not favour low or
        // high ids.
        const uint64_t id = keys[uint64_t{n} * j / m] - 1;
        // Counts the pages whose range could hold the id. Stopping at the first low above it
        // relies on entries ordered by `low`.
        for (uint32_t k = 0; k < set.count && set.entries[k].low <= id; ++k) hits += id <= set.entries[k].high ? 1 : 0;
      }
      // Mean pages per id over all junction pages: 512 hits from 256 probes are 2 pages each, and
      // with 40 pages the share is 0.05.
      const double share = static_cast<double>(hits) / m / p.junction_pages;
      p.pages_frac[side] = static_cast<float>(std::min(1.0, share));
    }
    PageMinMaxSet owned = set;
    page_minmax_free(&owned);
  }
  mem_free(keys);
}

// Needs an existing column of type 0 that has a junction. *out is written only on success, so a
// failed build leaves the caller's profile as it was.
bool link_profile_build(Database& db, uint16_t table, uint16_t column, uint32_t today, LinkProfile* out) {
  const TableRecord* t = schema_table_by_id(db.schema, table);
  if (t == nullptr || t->columns == nullptr || column >= t->column_count || t->columns[column].type != 0) return false;
  const uint16_t junction = schema_find_junction(db.schema, table, column);
  if (junction == 0) return false;
  // One version serves both the row counts and the scan, so the caps in distinct_of belong to the
  // same state as the pairs.
  const CatalogVersion* version = db.catalog.current;
  LinkProfile p = link_profile_new();
  p.table = table;
  p.column = column;
  p.junction = junction;
  p.target = t->columns[column].link_target;
  p.built_day = today;
  p.owner_rows = table_rows(version, table, kPageKindData);
  p.target_rows = table_rows(version, p.target, kPageKindData);
  uint8_t registers[2][kSketchRegisters] = {};
  LinkSampler samplers[2];
  uint8_t* page = static_cast<uint8_t*>(mem_alloc(kPageSize));
  // Stops at the first failure, so a sampler may never have been set up; the frees at the end then
  // meet its empty default.
  const bool ready = page != nullptr && link_sample_init(samplers[0]) && link_sample_init(samplers[1]);
  bool ok = ready;
  if (ready) {
    CatalogPageCursor cursor;
    catalog_pages_begin(cursor, version, kPageKindJunction, junction);
    uint32_t number = 0;
    while (ok && catalog_pages_next(cursor, &number)) {
      const CatalogEntry* c = cat_get(version, number);
      // Pages without rows stay out of junction_pages, which later divides the page share.
      if (c == nullptr || c->rows == 0) continue;
      ++p.junction_pages;
      if (!read_table_page(db.file, version, number, kPageSize, page).ok()) {
        ok = false;
        break;
      }
      // The stored count is capped at what a page can hold, (262144 - 64) / 34 = 7708 rows, so a
      // larger number cannot lead the loop past the buffer.
      const uint32_t rows = std::min<uint32_t>(load_u16_le(kPageSize, page, 0), kJunctionRowsMax);
      for (uint32_t k = 0; k < rows; ++k) {
        const uint8_t* row = page + 64 + uint64_t{k} * kJunctionStride;
        // Rows with a nonzero first byte are passed over and count neither as links nor in the
        // samples.
        if (row[0] != 0) continue;
        ++p.links;
        // The two ids fill the last 16 of the row's 34 bytes, from 18 and from 26. The first is
        // the owner and the second the target, the same order as the side index 0 and 1.
        const uint64_t ids[2] = {load_u64_le(16, row + 18, 0), load_u64_le(16, row + 18, 8)};
        for (uint32_t side = 0; side < 2; ++side) {
          // The bare finaliser, without the golden-ratio step.
          hll_add(registers[side], mix64(ids[side]));
          link_sample_add(samplers[side], ids[side]);
        }
      }
    }
  }
  // After a page that could not be read, the partial figures are dropped and not scaled up.
  if (ok) {
    p.owners_with_links = distinct_of(registers[0], p.links, p.owner_rows);
    p.targets_with_links = distinct_of(registers[1], p.links, p.target_rows);
    link_sample_finish(p, 0, samplers[0], db.catalog);
    link_sample_finish(p, 1, samplers[1], db.catalog);
    *out = p;
  }
  link_sample_free(samplers[0]);
  link_sample_free(samplers[1]);
  mem_free(page);
  return ok;
}

}  // namespace zeq
