/*
 * Keeps the column statistics of one open database within a byte budget, together with the
 * counters that record how its columns are filtered. stats_open hangs one manager on the database
 * handle, and stats_close frees what it owns. Entries sit in one growing array and are looked up
 * by table and column; stats_enforce_budget makes them coarser step by step, and expand_entry
 * turns grouped records back into one per page. Usage counters live in small hashed slot arrays
 * that stay a shared constant until the first write. Changes raise dirty flags on the manager, and
 * the functions that take m->lock may nest because it is recursive.
 */
#include "stats/stats_manager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "core/text_fold.h"
#include "platform/clock.h"
#include "schema/column_types.h"
#include "schema/schema.h"
#include "stats/data_profile.h"
#include "stats/link_profile.h"
#include "stats/scan_cache.h"
#include "stats/stats_keys.h"
#include "stats/stats_settings.h"
#include "stats/workload_memory.h"

namespace zeq {

namespace {

// Equality and IN-list are the two predicates for which planner_memory_advice lets usable column
// statistics take precedence, and the two that planner_memory_reset_column clears.
constexpr uint8_t kEq = 0;
constexpr uint8_t kInList = 2;
constexpr uint32_t kStaleDays = 30;

// Day 0 means no day was recorded and does not count as old. The test today >= day keeps the
// unsigned subtraction from wrapping when the clock has gone back. A day of 1000 is not old on
// 1029 and is old on 1030.
bool day_is_old(uint32_t day, uint32_t today) { return day != 0 && today >= day && today - day >= kStaleDays; }

}  // namespace

// The bytes charged to the budget for one summary record, not the size of the struct: a text
// record is a TextSummary with or without bigrams, yet it is charged 32 bytes less once the
// entry's bigrams flag is cleared.
uint32_t summary_bytes(const ColumnStats& e) {
  switch (e.form) {
    case kFormKey: return 24;
    case kFormGeo: return 40;
    case kFormText: return e.bigrams != 0 ? 96 : 64;
    default: return 0;
  }
}

// A grouped entry pays for one record per group plus 8 bytes per page for its page number and
// stamp. With 16 pages to a group, a key entry of 160 pages falls from 3,840 bytes to 10 * 24 +
// 160 * 8 = 1,520. Filters add 6 bytes per page for offset and length, plus their blocks.
uint64_t entry_cost(const ColumnStats& e) {
  if (entry_grouped(e)) return uint64_t{summary_bytes(e)} * e.group_count + uint64_t{8} * e.pages;
  uint64_t cost = uint64_t{summary_bytes(e)} * e.pages;
  if (e.filter_lengths != nullptr) cost += uint64_t{6} * e.pages + uint64_t{kFilterBlockBytes} * e.blocks_used;
  return cost;
}

namespace {

// The table is not part of the hash, so the same column number in different tables shares one
// probe window and the slot's own key tells them apart. Column 3 with predicate 2 gives 24 ^ 2 =
// 26, so its window starts at 26 * 433 = 11,258 modulo kMemorySlots.
uint32_t probe_slot(uint16_t column, uint8_t predicate, uint32_t i) {
  return ((uint32_t{predicate} ^ (uint32_t{column} * 8)) * 433 + i) % kMemorySlots;
}

// A free slot ends the search, because slot_take fills the first free slot of a window. This holds
// only while no single slot is freed in the middle of a window: a gap would hide the keys stored
// behind it.
template <class Slot>
Slot* slot_find(Slot* slots, uint16_t table, uint16_t column, uint8_t predicate) {
  for (uint32_t i = 0; i < kMemoryProbes; ++i) {
    Slot& s = slots[probe_slot(column, predicate, i)];
    if (s.in_use == 0) return nullptr;
    if (s.table == table && s.column == column && s.predicate == predicate) return &s;
  }
  return nullptr;
}

// The matching slot, else the first free one, else the weakest of the window
// (fewest by `weight`, the first of equals), cleared and given the key.
template <class Slot, class Weight>
Slot& slot_take(Slot* slots, uint16_t table, uint16_t column, uint8_t predicate, Weight weight) {
  // The window is not empty, so when the loop ends without returning, every slot in it was in use
  // under another key and this points at one of them.
  Slot* weakest = nullptr;
  for (uint32_t i = 0; i < kMemoryProbes; ++i) {
    Slot& s = slots[probe_slot(column, predicate, i)];
    if (s.in_use == 0) {
      s = Slot{};
      s.table = table;
      s.column = column;
      s.predicate = predicate;
      s.in_use = 1;
      return s;
    }
    if (s.table == table && s.column == column && s.predicate == predicate) return s;
    // The strict comparison keeps the earliest slot when weights are equal.
    if (weakest == nullptr || weight(s) < weight(*weakest)) weakest = &s;
  }
  *weakest = Slot{};
  // The evicted slot is rekeyed in place and stays in use, so the window gets no gap and slot_find
  // still reaches the slots after it.
  weakest->table = table;
  weakest->column = column;
  weakest->predicate = predicate;
  weakest->in_use = 1;
  return *weakest;
}

// The limit is tested before adding, so the sum cannot wrap: 0xFFFFFFFF plus 1 stays 0xFFFFFFFF.
uint32_t saturating_add(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// Gives stats_close the untyped signature that the handle's service table stores.
void free_manager(void* block) { stats_close(static_cast<StatsManager*>(block)); }

// Without a current catalog the count is 0, which brings the budget down to its configured
// minimum.
uint64_t catalog_pages(const StatsManager* m) {
  const CatalogVersion* v = m->handle->database.catalog.current;
  return v == nullptr ? 0 : v->entry_count;
}

// Capacity goes 8, 16, 32 and so on. Growing may move the array, so a ColumnStats pointer obtained
// earlier must not be used after an entry is added. When memory is refused, the entries and the
// capacity stay as they were.
bool ensure_capacity(StatsManager* m) ZEQ_REQUIRES(m->lock) {
  if (m->count < m->capacity) return true;
  const uint32_t next = m->capacity == 0 ? 8 : m->capacity * 2;
  void* grown = mem_realloc(m->entries, uint64_t{next} * sizeof(ColumnStats));
  if (grown == nullptr) return false;
  m->entries = static_cast<ColumnStats*>(grown);
  m->capacity = next;
  return true;
}

}  // namespace

// ---- Lifecycle -------------------------------------------------------------------

const UsageSlots kNoUsageSlots{};

// The first write swaps the shared constant for a private UsageSlots. If that allocation is
// refused, the answer is null and the constant stays in place, so callers must check before
// writing. The cast is sound because past this point the slots are the manager's own and not the
// constant.
UsageSlots* usage_slots_for_write(StatsManager* m) {
  if (m->usage == &kNoUsageSlots) {
    UsageSlots* own = mem_new<UsageSlots>();
    if (own == nullptr) return nullptr;
    m->usage = own;
  }
  return const_cast<UsageSlots*>(m->usage);
}

StatsManager* stats_open(DatabaseHandle& handle) {
  void* block = mem_alloc(sizeof(StatsManager));
  if (block == nullptr) return nullptr;
  StatsManager* m = new (block) StatsManager();
  m->handle = &handle;
  handle.services.stats_manager = m;
  handle.services.stats_manager_free = &free_manager;
  // The hook points into the manager's own block, so the manager must stay at this address while
  // the handle uses it.
  handle.services.stats_page_read_hook = &m->page_read;
  return m;
}

// The manager's destructor in all but name, run when nothing else reaches
// it: the analysis exempts destructors, not the function that ends a block.
void stats_close(StatsManager* m) ZEQ_NO_THREAD_SAFETY_ANALYSIS {
  if (m == nullptr) return;
  // Each entry's buffers are released before the array that holds the pointers to them.
  for (uint32_t i = 0; i < m->count; ++i) clear_entry(m->entries[i]);
  mem_free(m->entries);
  mem_free(m->sidecar_path);
  mem_free(m->forms);
  mem_free(m->forms_baseline);
  mem_free(m->links);
  scan_cache_free(m->scans);
  for (uint32_t i = 0; i < m->key_index_count; ++i) mem_free(m->key_indexes[i].payload);
  mem_free(m->key_indexes);
  // The shared constant was not allocated and must not be freed.
  if (m->usage != &kNoUsageSlots) mem_delete(const_cast<UsageSlots*>(m->usage));
  // The object was built by placement new in a raw block, so its destructor is called by hand
  // before the block is freed.
  m->~StatsManager();
  mem_free(m);
}

// ---- Entries -----------------------------------------------------------------------

uint32_t stats_today() { return static_cast<uint32_t>(platform::wall_seconds() / 86400 + 2440588); }

// Gives false when statistics are switched off, when the table or column is unknown, when the
// column is computed or flagged against statistics, when it is named id, and when its type has no
// summary form.
bool column_eligible(const Schema& schema, uint16_t table, uint16_t column) {
  if (stats_settings().enabled == 0) return false;
  const TableRecord* t = schema_table_by_id(schema, table);
  if (t == nullptr || t->columns == nullptr || column >= t->column_count) return false;
  const ColumnRecord& c = t->columns[column];
  if ((c.flags & (kColumnFlagNoStats | kColumnFlagComputed)) != 0) return false;
  if (name_equal(c.name, "id")) return false;
  return column_form(c.type) != kFormNone;
}

// The pointer leads into the entries array and holds until add_entry makes that array grow.
ColumnStats* find_entry(StatsManager* m, uint16_t table, uint16_t column) {
  if (m == nullptr) return nullptr;
  for (uint32_t i = 0; i < m->count; ++i) {
    if (m->entries[i].table == table && m->entries[i].column == column) return &m->entries[i];
  }
  return nullptr;
}

// Does not look for an existing entry, so callers call find_entry first: of two entries with the
// same key, find_entry would return only the earlier one. Null means that the array could not
// grow.
ColumnStats* add_entry(StatsManager* m, uint16_t table, uint16_t column) {
  if (!ensure_capacity(m)) return nullptr;
  ColumnStats* e = new (&m->entries[m->count++]) ColumnStats();
  e->table = table;
  e->column = column;
  return e;
}

// Pointers and counters are reset together, because a non-null filter_lengths is what entry_cost,
// fold_filter and group_entry take as the sign that filters are present.
void drop_filters(ColumnStats& e) {
  mem_free(e.filter_offsets);
  mem_free(e.filter_lengths);
  mem_free(e.filter_blocks);
  e.filter_offsets = nullptr;
  e.filter_lengths = nullptr;
  e.filter_blocks = nullptr;
  e.blocks_used = 0;
  e.blocks_capacity = 0;
  e.pages_with_filter = 0;
  e.stored = StoredFilters{};
}

void rebuild_key_blocks(ColumnStats& e) {
  mem_free(e.blocks);
  e.blocks = nullptr;
  e.block_count = 0;
  if (e.form != kFormKey || e.keys == nullptr || e.pages == 0) return;
  // Rounds up so that a partial last run gets its own block: one page more than two full runs
  // makes three blocks, the last with a count of 1.
  const uint32_t n = (e.pages + kKeyBlockSummaries - 1) / kKeyBlockSummaries;
  auto* blocks = static_cast<KeyBlock*>(mem_alloc(uint64_t{n} * sizeof(KeyBlock)));
  if (blocks == nullptr) return;
  for (uint32_t b = 0; b < n; ++b) {
    KeyBlock k;
    k.first = b * kKeyBlockSummaries;
    k.count = std::min(kKeyBlockSummaries, e.pages - k.first);
    k.first_page = e.keys[k.first].page;
    k.last_page = e.keys[k.first + k.count - 1].page;
    for (uint32_t i = k.first; i < k.first + k.count; ++i) {
      const KeySummary& s = e.keys[i];
      // Stamps are added before the empty test, so pages without values count in the sum too.
      k.stamp_sum += s.stamp;
      // A greatest below the least marks a summary without values; it must not affect the range.
      if (s.greatest < s.least) continue;
      k.least = std::min(k.least, s.least);
      k.greatest = std::max(k.greatest, s.greatest);
    }
    blocks[b] = k;
  }
  e.blocks = blocks;
  e.block_count = n;
}

namespace {

void drop_groups(ColumnStats& e) {
  mem_free(e.group_pages);
  mem_free(e.group_stamps);
  e.group_pages = nullptr;
  e.group_stamps = nullptr;
  e.group_size = 0;
  e.group_count = 0;
}

uint32_t record_size(uint8_t form) { return form == kFormKey ? sizeof(KeySummary) : sizeof(TextSummary); }

// Widens one summary until it also covers another. An empty source changes nothing, and an empty
// target takes the source's bounds but keeps its own page and stamp. Every bound is merged
// separately, so the result need not describe one real text: lengths 3 to 5 merged with 4 to 9
// give 3 to 9.
void merge_text(TextSummary& into, const TextSummary& s) {
  if (s.longest < s.shortest) return;
  if (into.longest < into.shortest) {
    const uint32_t page = into.page, stamp = into.stamp;
    into = s;
    into.page = page;
    into.stamp = stamp;
    return;
  }
  // Compares 16-byte prefixes held as two words, the first word being the more significant.
  auto below = [](const uint64_t a[2], const uint64_t b[2]) { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; };
  if (below(s.low_prefix, into.low_prefix)) std::memcpy(into.low_prefix, s.low_prefix, 16);
  if (below(into.high_prefix, s.high_prefix)) std::memcpy(into.high_prefix, s.high_prefix, 16);
  into.low_suffix = std::min(into.low_suffix, s.low_suffix);
  into.high_suffix = std::max(into.high_suffix, s.high_suffix);
  into.shortest = std::min(into.shortest, s.shortest);
  into.longest = std::max(into.longest, s.longest);
  for (int i = 0; i < 32; ++i) into.bigrams[i] |= s.bigrams[i];
}

}  // namespace

// Replaces the per-page summaries with one record per kGroupPages pages. Entries with filters, in
// memory or stored, are refused, as are geo entries and those with fewer than two pages. All three
// buffers are obtained before anything changes, so a false answer leaves the entry intact.
bool group_entry(ColumnStats& e) {
  if (entry_grouped(e) || e.pages < 2 || e.filter_lengths != nullptr || e.stored.held != 0) return false;
  if (!(e.form == kFormKey && e.keys != nullptr) && !(e.form == kFormText && e.texts != nullptr)) return false;
  // With groups of 16, 40 pages make three runs, the last covering 8 pages.
  const uint32_t runs = (e.pages + kGroupPages - 1) / kGroupPages;
  auto* pages = static_cast<uint32_t*>(mem_alloc(uint64_t{e.pages} * 4));
  auto* stamps = static_cast<uint32_t*>(mem_alloc(uint64_t{e.pages} * 4));
  void* records = mem_alloc(uint64_t{runs} * record_size(e.form));
  if (pages == nullptr || stamps == nullptr || records == nullptr) {
    mem_free(pages);
    mem_free(stamps);
    mem_free(records);
    return false;
  }
  // The page numbers and stamps must be saved before the records are freed: the group records do
  // not carry them, and expand_entry needs them back.
  for (uint32_t i = 0; i < e.pages; ++i) {
    pages[i] = summary_page(e, i);
    stamps[i] = summary_stamp(e, i);
  }
  for (uint32_t r = 0; r < runs; ++r) {
    const uint32_t from = r * kGroupPages, to = std::min(e.pages, from + kGroupPages);
    if (e.form == kFormKey) {
      KeySummary g;  // page and stamp 0, no value yet
      for (uint32_t i = from; i < to; ++i) {
        const KeySummary& s = e.keys[i];
        if (s.greatest < s.least) continue;
        g.least = std::min(g.least, s.least);
        g.greatest = std::max(g.greatest, s.greatest);
      }
      static_cast<KeySummary*>(records)[r] = g;
    } else {
      TextSummary g;
      for (uint32_t i = from; i < to; ++i) merge_text(g, e.texts[i]);
      static_cast<TextSummary*>(records)[r] = g;
    }
  }
  mem_free(e.keys);
  mem_free(e.texts);
  e.keys = e.form == kFormKey ? static_cast<KeySummary*>(records) : nullptr;
  e.texts = e.form == kFormText ? static_cast<TextSummary*>(records) : nullptr;
  e.group_pages = pages;
  e.group_stamps = stamps;
  e.group_size = kGroupPages;
  e.group_count = runs;
  // Key blocks index the per-page records by position, and those positions no longer exist.
  mem_free(e.blocks);
  e.blocks = nullptr;
  e.block_count = 0;
  return true;
}

// Gives every page its own record again, filled with the bounds of its group. The lost precision
// does not come back: the ranges stay as wide as the group's, which still covers each page. An
// entry that is not grouped counts as success, and a refused allocation leaves the groups in
// place.
bool expand_entry(ColumnStats& e) {
  if (!entry_grouped(e)) return true;
  const uint32_t size = record_size(e.form);
  // At least one record is requested, so an entry without pages does not ask for zero bytes.
  auto* records = static_cast<uint8_t*>(mem_alloc(uint64_t{std::max<uint32_t>(1, e.pages)} * size));
  if (records == nullptr) return false;
  const uint8_t* groups = e.form == kFormKey ? reinterpret_cast<const uint8_t*>(e.keys)
                                             : reinterpret_cast<const uint8_t*>(e.texts);
  for (uint32_t i = 0; i < e.pages; ++i) {
    uint8_t* at = records + uint64_t{i} * size;
    // With a group size of 16, page index 20 copies record 1.
    std::memcpy(at, groups + uint64_t{i / e.group_size} * size, size);
    // Page then stamp open every record.
    std::memcpy(at, &e.group_pages[i], 4);
    std::memcpy(at + 4, &e.group_stamps[i], 4);
  }
  mem_free(e.keys);
  mem_free(e.texts);
  e.keys = e.form == kFormKey ? reinterpret_cast<KeySummary*>(records) : nullptr;
  e.texts = e.form == kFormText ? reinterpret_cast<TextSummary*>(records) : nullptr;
  // The loop above reads the group arrays, so they can go only now. With one key record per page
  // restored, the key blocks can be rebuilt.
  drop_groups(e);
  rebuild_key_blocks(e);
  return true;
}

// Frees the data but leaves the entry in the array with its table, column, form, flags and days of
// last use, so it can be filled again. The profile goes too, and pointers to it become invalid.
void clear_entry(ColumnStats& e) {
  drop_filters(e);
  drop_groups(e);
  mem_free(e.blocks);
  e.blocks = nullptr;
  e.block_count = 0;
  mem_free(e.keys);
  mem_free(e.texts);
  mem_free(e.geos);
  e.keys = nullptr;
  e.texts = nullptr;
  e.geos = nullptr;
  e.pages = 0;
  mem_free(e.profile);
  e.profile = nullptr;
  e.profile_owed = 0;
}

// page_read.enabled is a count of collecting entries, not a plain switch, so it has to be
// recomputed after any entry's collecting flag changes.
void recount_collecting(StatsManager* m) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < m->count; ++i) n += m->entries[i].collecting != 0 ? 1 : 0;
  m->page_read.enabled = n;
}

// The entry stays in the array with form kFormNone, so a later find_entry still returns it,
// without data. Clearing useless and over_budget also removes those marks from
// planner_memory_advice's decision.
void column_stats_forget(StatsManager* m, uint16_t table, uint16_t column) {
  if (m == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  ColumnStats* e = find_entry(m, table, column);
  if (e == nullptr) return;
  clear_entry(*e);
  e->collecting = e->useless = e->folds = e->over_budget = e->bigrams = 0;
  e->form = kFormNone;
  recount_collecting(m);
  m->column_dirty = 1;
}

namespace {

// The query forms that mention the table (0: every form), in the workload
// memory and its baseline.
void forget_forms(StatsManager* m, uint16_t table) ZEQ_REQUIRES(m->lock) {
  // When the memory cannot forget just this table, every form is cleared, so no form of the
  // forgotten table is left behind. Table 0 takes the same path without trying.
  if (m->forms != nullptr && (table == 0 || !workload_memory_forget_table(*m->forms, table))) {
    for (QueryForm& f : m->forms->forms) f = QueryForm{};
  }
  if (m->forms_baseline != nullptr) {
    if (table == 0) {
      for (QueryForm& f : m->forms_baseline->forms) f = QueryForm{};
    } else {
      workload_baseline_forget_table(*m->forms_baseline, table);
    }
  }
  m->forms_dirty = 1;
}

}  // namespace

// Table 0 forgets all tables. For any other table, the usage slots are filtered only if the
// manager has its own; the query forms are treated in both cases.
void stats_forget_table(StatsManager* m, uint16_t table) {
  if (m == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  // Slots never written hold nothing to forget.
  UsageSlots* usage = m->usage != &kNoUsageSlots ? usage_slots_for_write(m) : nullptr;
  if (table == 0) {
    if (usage != nullptr) *usage = UsageSlots{};
    m->all_forgotten = 1;
  } else if (usage == nullptr) {
    // One bit per table id, eight to a byte: table 13 sets bit 5 of byte 1. Ids above 8191 get no
    // bit.
    if (table <= 8191) m->forgotten_tables[table / 8] |= static_cast<uint8_t>(1u << (table % 8));
  } else {
    // The baseline keeps its probe windows: a cleared slot there only means
    // the whole current count of that key is new.
    for (auto& s : usage->baseline) {
      if (s.in_use == 0 || s.table != table) continue;
      s.filters = s.seeks = 0;
      s.rows_visited = s.rows_tested = s.rows_kept = 0;
    }
    if (table <= 8191) m->forgotten_tables[table / 8] |= static_cast<uint8_t>(1u << (table % 8));
    // Set the other tables' slots aside and insert them again: removing one
    // from a probe window must not cut the windows of the others. Without
    // the room to set them aside, every table's history goes.
    auto* planner = static_cast<PlannerMemorySlot*>(mem_alloc(sizeof usage->planner));
    auto* workload = static_cast<ColumnWorkloadSlot*>(mem_alloc(sizeof usage->workload));
    if (planner != nullptr) std::memcpy(planner, usage->planner, sizeof usage->planner);
    if (workload != nullptr) std::memcpy(workload, usage->workload, sizeof usage->workload);
    for (auto& s : usage->planner) s = PlannerMemorySlot{};
    for (auto& s : usage->workload) s = ColumnWorkloadSlot{};
    // Both copies are required: if either allocation failed, nothing is inserted again and both
    // arrays stay empty.
    for (uint32_t i = 0; planner != nullptr && workload != nullptr && i < kMemorySlots; ++i) {
      const PlannerMemorySlot& p = planner[i];
      if (p.in_use != 0 && p.table != table) {
        // slot_take sets up the key, then the whole saved slot is assigned over it, which brings
        // back its counters.
        slot_take(usage->planner, p.table, p.column, p.predicate,
                  [](const PlannerMemorySlot& x) { return x.observations; }) = p;
      }
      const ColumnWorkloadSlot& w = workload[i];
      if (w.in_use != 0 && w.table != table) {
        slot_take(usage->workload, w.table, w.column, w.predicate,
                  [](const ColumnWorkloadSlot& x) { return x.filters; }) = w;
      }
    }
    mem_free(planner);
    mem_free(workload);
  }
  forget_forms(m, table);
  m->planner_dirty = 1;
  m->workload_dirty = 1;
  m->usage_asked = 1;
}

// The index counts records, not pages. A grouped entry has only group_count of them, and its real
// page numbers are in group_pages.
uint32_t summary_page(const ColumnStats& e, uint32_t i) {
  if (e.form == kFormKey) return e.keys[i].page;
  if (e.form == kFormText) return e.texts[i].page;
  return e.geos[i].page;
}

uint32_t summary_stamp(const ColumnStats& e, uint32_t i) {
  if (e.form == kFormKey) return e.keys[i].stamp;
  if (e.form == kFormText) return e.texts[i].stamp;
  return e.geos[i].stamp;
}

// ---- Budget ----------------------------------------------------------------------

uint64_t stats_budget_bytes(const StatsManager* m) {
  const StatsSettings s = stats_settings();
  // budget_tenths is in tenths of a percent, hence the division by 1000. With 1,000 catalog pages
  // and a value of 10, the budget is 1% of 262,144,000, or 2,621,440 bytes, unless the minimum is
  // higher.
  const uint64_t bytes = catalog_pages(m) * 262144 * s.budget_tenths / 1000;
  return bytes < s.minimum_budget ? s.minimum_budget : bytes;
}

// Summed afresh on every call, so stats_enforce_budget sees the effect of each reduction at once.
uint64_t stats_usage_bytes(const StatsManager* m) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < m->count; ++i) sum += entry_cost(m->entries[i]);
  return sum;
}

// Halves each page's filter by joining neighbouring blocks with OR: four blocks become 0|1 and
// 2|3, while a single block is copied unchanged. A merged block has the bits of both, so it lets
// more values through. Without filters in memory only the fold count rises.
bool fold_filter(ColumnStats& e) {
  if (e.filter_lengths == nullptr) {
    ++e.folds;
    return true;
  }
  uint32_t total = 0;
  for (uint32_t p = 0; p < e.pages; ++p) {
    const uint16_t n = e.filter_lengths[p];
    if (n == kNoFilter || n == 0) continue;
    // This sizing rule must match the one in the copying loop below, or the new buffer would not
    // fit what is written. Both loops skip pages without blocks.
    total += n == 1 ? 1 : n / 2;
  }
  uint8_t* blocks = static_cast<uint8_t*>(mem_alloc(uint64_t{total} * kFilterBlockBytes));
  // Refused before any offset or length has changed, so the filters remain usable at their old
  // size.
  if (blocks == nullptr) return false;
  uint32_t at = 0;
  for (uint32_t p = 0; p < e.pages; ++p) {
    const uint16_t n = e.filter_lengths[p];
    if (n == kNoFilter || n == 0) continue;
    const uint8_t* old = e.filter_blocks + uint64_t{e.filter_offsets[p]} * kFilterBlockBytes;
    const uint16_t m = n == 1 ? 1 : n / 2;
    for (uint16_t j = 0; j < m; ++j) {
      uint8_t* out = blocks + uint64_t{at + j} * kFilterBlockBytes;
      if (n == 1) {
        std::memcpy(out, old, kFilterBlockBytes);
        continue;
      }
      for (uint32_t b = 0; b < kFilterBlockBytes; ++b) {
        out[b] = old[2 * j * kFilterBlockBytes + b] | old[(2 * j + 1) * kFilterBlockBytes + b];
      }
    }
    // Offsets count blocks, not bytes. The old offset was read into the source pointer before
    // being overwritten here.
    e.filter_offsets[p] = at;
    e.filter_lengths[p] = m;
    at += m;
  }
  mem_free(e.filter_blocks);
  e.filter_blocks = blocks;
  e.blocks_used = e.blocks_capacity = total;
  ++e.folds;
  return true;
}

// Each round makes one reduction and then measures again, starting from the mildest step: fold
// filters, clear old bigram sets, drop filters, group summaries, and finally clear whole entries.
// Grouping and clearing pass over the spared table, but the filter and bigram steps do not. Takes
// no lock itself.
void stats_enforce_budget(StatsManager* m, uint16_t spared) {
  if (m == nullptr || m->count == 0) return;
  const uint64_t budget = stats_budget_bytes(m);
  bool changed = false;
  // Relief is undone only below half the budget. Between half and the full budget nothing changes,
  // so an entry near the limit does not swing between being reduced and being rebuilt.
  if (stats_usage_bytes(m) * 2 < budget) {
    // Room again: filters may be collected, and grouped entries are dropped
    // so that their next use rebuilds them page by page.
    for (uint32_t i = 0; i < m->count; ++i) {
      ColumnStats& e = m->entries[i];
      if (e.over_budget != 0) changed = true;
      e.over_budget = 0;
      if (entry_grouped(e) && e.table != spared) {
        clear_entry(e);
        changed = true;
      }
    }
  }
  const uint32_t today = stats_today();
  while (stats_usage_bytes(m) > budget) {
    changed = true;
    auto filtered = [](const ColumnStats& e) {
      return e.collecting != 0 && e.filter_lengths != nullptr && e.blocks_used > 0;
    };
    ColumnStats* pick = nullptr;
    for (uint32_t i = 0; i < m->count; ++i) {
      ColumnStats& e = m->entries[i];
      // The largest filter goes first. Folding raises folds even when every page is already down
      // to one block, so the limit of three also ends rounds that free nothing.
      if (filtered(e) && e.folds < 3 && e.blocks_used != 1 && (pick == nullptr || e.blocks_used > pick->blocks_used)) {
        pick = &e;
      }
    }
    if (pick != nullptr) {
      // Without memory for the smaller copy, the pass stops here and usage may stay above the
      // budget.
      if (!fold_filter(*pick)) break;
      continue;
    }
    for (uint32_t i = 0; i < m->count; ++i) {
      ColumnStats& e = m->entries[i];
      // An entry whose bigram use was never dated has day 0, which is not old, so its bigrams are
      // kept at this step.
      if (e.form == kFormText && e.bigrams != 0 && e.pages > 0 && day_is_old(e.bigram_last_use_day, today) &&
          (pick == nullptr || e.pages > pick->pages)) {
        pick = &e;
      }
    }
    if (pick != nullptr) {
      // Clearing the flag lowers the charge from 96 to 64 bytes per record, which moves the loop
      // forward.
      pick->bigrams = 0;
      // A grouped entry holds only group_count records; looping over its pages would run past the
      // buffer.
      const uint32_t records = entry_grouped(*pick) ? pick->group_count : pick->pages;
      for (uint32_t p = 0; p < records; ++p) std::memset(pick->texts[p].bigrams, 0, 32);
      continue;
    }
    for (uint32_t i = 0; i < m->count; ++i) {
      ColumnStats& e = m->entries[i];
      if (filtered(e) && (pick == nullptr || e.blocks_used > pick->blocks_used)) pick = &e;
    }
    if (pick != nullptr) {
      drop_filters(*pick);
      // Collecting stops and over_budget records why. The mark is lifted at the top of this
      // function once usage is below half the budget.
      pick->collecting = 0;
      pick->over_budget = 1;
      continue;
    }
    // Coarser summaries next: one per 16 pages, for entries long unused
    // first (the costliest of them), else the least recently used.
    for (uint32_t i = 0; i < m->count; ++i) {
      ColumnStats& e = m->entries[i];
      // Entries with filters are left out because group_entry refuses them. At 32 pages, a key
      // entry goes from 768 bytes to 2 * 24 + 32 * 8 = 304.
      if (entry_grouped(e) || e.pages < 32 || e.filter_lengths != nullptr || e.table == spared) continue;
      if (e.form != kFormKey && e.form != kFormText) continue;
      if (pick == nullptr) {
        pick = &e;
        continue;
      }
      const bool old_e = day_is_old(e.last_use_day, today), old_p = day_is_old(pick->last_use_day, today);
      if (old_e != old_p) {
        if (old_e) pick = &e;
        continue;
      }
      // Two old entries are compared by cost alone. Among the others the earlier day is picked, so
      // an entry with day 0 gives way to old ones but comes before every dated recent one.
      if (!old_e && e.last_use_day != pick->last_use_day) {
        if (e.last_use_day < pick->last_use_day) pick = &e;
        continue;
      }
      if (entry_cost(e) > entry_cost(*pick)) pick = &e;
    }
    if (pick != nullptr && group_entry(*pick)) continue;
    // Grouping can fail for lack of memory or because of stored filters. The choice is then
    // dropped so that the next search starts without a candidate.
    pick = nullptr;
    // Whole entries last: the long unused first, then the least recently used.
    for (uint32_t i = 0; i < m->count; ++i) {
      ColumnStats& e = m->entries[i];
      // Entries without pages are skipped, since clearing them would free no summaries. As
      // clear_entry sets pages to 0, no entry is chosen here twice in one call.
      if (e.pages == 0 || e.table == spared) continue;
      if (pick == nullptr) {
        pick = &e;
        continue;
      }
      const bool old_e = day_is_old(e.last_use_day, today), old_p = day_is_old(pick->last_use_day, today);
      if (old_e != old_p) {
        if (old_e) pick = &e;
        continue;
      }
      // Unlike in the grouping step, the day of last use comes before cost even between two old
      // entries.
      if (e.last_use_day != pick->last_use_day) {
        if (e.last_use_day < pick->last_use_day) pick = &e;
        continue;
      }
      if (entry_cost(e) > entry_cost(*pick)) pick = &e;
    }
    // What remains belongs to the spared table or has no pages, so the pass may end above the
    // budget.
    if (pick == nullptr) break;
    clear_entry(*pick);
    pick->bigrams = 0;
    pick->collecting = 0;
  }
  if (changed) {
    recount_collecting(m);
    m->column_dirty = 1;
  }
}

// ---- Planner memory and workload counters ---------------------------------------------

PlannerMemorySlot& planner_slot_take(PlannerMemorySlot* slots, uint16_t table, uint16_t column, uint8_t predicate) {
  // When the window is full, the slot with the fewest observations is replaced. The array is a
  // parameter, so it need not be the manager's own.
  return slot_take(slots, table, column, predicate, [](const PlannerMemorySlot& x) { return x.observations; });
}

ColumnWorkloadSlot& workload_slot_take(ColumnWorkloadSlot* slots, uint16_t table, uint16_t column, uint8_t predicate) {
  return slot_take(slots, table, column, predicate, [](const ColumnWorkloadSlot& x) { return x.filters; });
}

ColumnWorkloadSlot* workload_slot_find(ColumnWorkloadSlot* slots, uint16_t table, uint16_t column, uint8_t predicate) {
  return slot_find(slots, table, column, predicate);
}

// In automatic mode the answer follows the current catalog size, so it can change while the
// database is open.
bool planner_memory_on(const StatsManager* m) {
  const StatsSettings s = stats_settings();
  return s.planner_memory == MemoryMode::on ||
         (s.planner_memory == MemoryMode::automatic && stats_database_is_large(catalog_pages(m)));
}

const PlannerMemorySlot* planner_memory_find(const StatsManager* m, uint16_t table, uint16_t column,
                                             uint8_t predicate) {
  return slot_find(m->usage->planner, table, column, predicate);
}

const ColumnWorkloadSlot* workload_find(const StatsManager* m, uint16_t table, uint16_t column, uint8_t predicate) {
  return slot_find(m->usage->workload, table, column, predicate);
}

uint8_t planner_memory_advice(StatsManager* m, uint16_t table, uint16_t column, uint8_t predicate) {
  if (m == nullptr || !planner_memory_on(m)) return 0;
  MutexGuard<RecursiveMutex> guard(m->lock);
  if (predicate == kEq || predicate == kInList) {
    const ColumnStats* e = find_entry(m, table, column);
    // Usable statistics over at least 8 pages make the remembered share unnecessary for equality
    // and IN-list, so no advice is given.
    if (e != nullptr && e->useless == 0 && e->over_budget == 0 && e->form != kFormGeo && e->pages >= 8) return 0;
  }
  const PlannerMemorySlot* s = slot_find(m->usage->planner, table, column, predicate);
  // Fewer than four observations are too few to act on.
  if (s == nullptr || s->observations < 4) return 0;
  return s->share >= 0.35f ? 2 : 1;
}

void planner_memory_note(StatsManager* m, uint16_t table, uint16_t column, uint8_t predicate, uint64_t kept,
                         uint64_t visited) {
  // Nothing is recorded when no row was visited, which also rules out a division by zero below.
  if (m == nullptr || visited == 0 || !planner_memory_on(m)) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  float share = static_cast<float>(static_cast<double>(kept) / static_cast<double>(visited));
  if (share > 1.0f) share = 1.0f;
  UsageSlots* usage = usage_slots_for_write(m);
  if (usage == nullptr) return;
  PlannerMemorySlot& s = slot_take(usage->planner, table, column, predicate,
                                   [](const PlannerMemorySlot& x) { return x.observations; });
  // Zero observations means a newly taken slot or one cleared by planner_memory_reset_column; the
  // first share is then stored as it is and not averaged with 0.
  if (s.observations == 0) {
    s.share = share;
    s.observations = 1;
  } else {
    // A moving average in which the new share weighs a quarter: 0.40 followed by 0.80 gives 0.50.
    s.share = s.share + (share - s.share) * 0.25f;
    if (s.observations != 0xFFFFFFFFu) ++s.observations;
  }
  m->planner_dirty = 1;
}

// The slots stay in use with zero observations, because freeing them would cut the probe window
// for slot_find. The next note then starts a fresh average.
void planner_memory_reset_column(StatsManager* m, uint16_t table, uint16_t column) {
  if (m->usage == &kNoUsageSlots) return;
  // Cannot be null here: the shared constant was ruled out above, so no allocation takes place.
  UsageSlots* usage = usage_slots_for_write(m);
  for (uint8_t predicate : {kEq, kInList}) {
    PlannerMemorySlot* s = slot_find(usage->planner, table, column, predicate);
    if (s == nullptr) continue;
    s->observations = 0;
    s->share = 0.0f;
    m->planner_dirty = 1;
  }
}

// Stops at the n-th data page, so the cost depends on n and not on the size of a large table.
bool table_has_min_pages(const StatsManager* m, uint16_t table, uint32_t n) {
  if (n == 0) return true;
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, m->handle->database.catalog.current, kPageKindData, table);
  uint32_t page = 0, seen = 0;
  while (seen < n && catalog_pages_next(cursor, &page)) ++seen;
  return seen >= n;
}

// Mode on asks for at least 8 data pages in the table; automatic looks at the whole database
// through planner_memory_on and ignores the table's size.
bool workload_recording_on(const StatsManager* m, uint16_t table) {
  if (m == nullptr) return false;
  const MemoryMode mode = stats_settings().workload_memory;
  if (mode == MemoryMode::on) return table_has_min_pages(m, table, 8);
  return mode == MemoryMode::automatic && planner_memory_on(m);
}

// Each recorded call counts as one filter, and a seek raises seeks as well. The filter count is
// also the weight that decides which slot a full window gives up.
void workload_note(StatsManager* m, uint16_t table, uint16_t column, uint8_t predicate, bool seek, uint64_t visited,
                   uint64_t tested, uint64_t kept) {
  if (m == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  if (!workload_recording_on(m, table)) return;
  UsageSlots* usage = usage_slots_for_write(m);
  if (usage == nullptr) return;
  ColumnWorkloadSlot& s = slot_take(usage->workload, table, column, predicate,
                                    [](const ColumnWorkloadSlot& x) { return x.filters; });
  s.filters = saturating_add(s.filters, 1);
  if (seek) s.seeks = saturating_add(s.seeks, 1);
  s.rows_visited += visited;
  s.rows_tested += tested;
  s.rows_kept += kept;
  m->workload_dirty = 1;
}

// ---- Profiles ----------------------------------------------------------------------

const DataProfile* column_profile(StatsManager* m, uint16_t table, uint16_t column) {
  if (m == nullptr || stats_settings().enabled == 0) return nullptr;
  MutexGuard<RecursiveMutex> guard(m->lock);
  // Runs before the lookup, so that the entry and its profile are read in the state it leaves.
  stats_settle_profiles(m, table);
  const ColumnStats* e = find_entry(m, table, column);
  return e != nullptr ? e->profile : nullptr;
}

// Creates the profile on first need. The entry owns it and clear_entry frees it; null means that
// memory was refused.
DataProfile* entry_profile_ensure(ColumnStats& e) {
  if (e.profile == nullptr) {
    void* block = mem_alloc(sizeof(DataProfile));
    if (block == nullptr) return nullptr;
    e.profile = new (block) DataProfile();
  }
  return e.profile;
}

const LinkProfile* link_profile_find(const StatsManager* m, uint16_t table, uint16_t column) {
  if (m == nullptr) return nullptr;
  for (uint32_t i = 0; i < m->link_count; ++i) {
    if (m->links[i].table == table && m->links[i].column == column) return &m->links[i];
  }
  return nullptr;
}

// Stores a copy, replacing the profile of the same table and column or adding a new one. Growth
// may move the array, so pointers from link_profile_find do not outlast an insertion. If growth is
// refused, the stored profiles are unchanged.
bool link_profile_put(StatsManager* m, const LinkProfile& p) {
  if (m == nullptr) return false;
  for (uint32_t i = 0; i < m->link_count; ++i) {
    if (m->links[i].table == p.table && m->links[i].column == p.column) {
      m->links[i] = p;
      m->links_dirty = 1;
      return true;
    }
  }
  if (m->link_count == m->link_capacity) {
    const uint32_t next = m->link_capacity == 0 ? 8 : m->link_capacity * 2;
    void* grown = mem_realloc(m->links, uint64_t{next} * sizeof(LinkProfile));
    if (grown == nullptr) return false;
    m->links = static_cast<LinkProfile*>(grown);
    m->link_capacity = next;
  }
  m->links[m->link_count++] = p;
  m->links_dirty = 1;
  return true;
}

// ---- Query forms ---------------------------------------------------------------------

WorkloadMemory* workload_memory_get(StatsManager* m) {
  if (m == nullptr) return nullptr;
  if (m->forms == nullptr) {
    void* block = mem_alloc(sizeof(WorkloadMemory));
    if (block == nullptr) return nullptr;
    // No constructor runs on this block; the zero bytes are its empty state.
    std::memset(block, 0, sizeof(WorkloadMemory));
    m->forms = static_cast<WorkloadMemory*>(block);
  }
  return m->forms;
}

// Runs without form tokens are ignored. Whether recording is on is asked first, so the workload
// memory is not allocated for a database that records nothing.
void record_query_run(StatsManager* m, const FormTokenSet& form, uint64_t visited, uint64_t returned, uint64_t ms,
                      const SelectivitySummary* filter) {
  if (m == nullptr || stats_settings().enabled == 0 || form.count == 0) return;
  bool on = false;
  {
    // workload_recording_on may walk the table's catalog pages, so it is called under the lock, as
    // in workload_note.
    MutexGuard<RecursiveMutex> guard(m->lock);
    on = workload_recording_on(m, static_cast<uint16_t>(form.table));
  }
  if (!on) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  WorkloadMemory* area = workload_memory_get(m);
  if (area == nullptr) return;
  query_form_record(*area, form, visited, returned, ms, filter, stats_today());
  m->forms_dirty = 1;
}

}  // namespace zeq
