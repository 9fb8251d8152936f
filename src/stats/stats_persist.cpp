/*
 * Moves a manager's statistics between memory and the sidecar beside the database. Attaching loads
 * what concerns the whole database (planner memory, workload counters, query forms, link
 * profiles); a table's summaries follow when it is first looked up, and a column's value filters
 * when they are first needed. The loader hands each stored item to a sink, a small function that
 * finds or makes its place in the manager. A save rereads the stored counters and adds what this
 * process gained over its baseline, so that processes sharing the file keep each other's counts.
 * Apart from attach and close, the functions take no lock themselves and rely on the caller
 * holding the manager's.
 */
#include "stats/stats_persist.h"

#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "schema/schema.h"
#include "stats/data_profile.h"
#include "stats/link_profile.h"
#include "stats/scan_cache.h"
#include "stats/sidecar_io.h"
#include "stats/stats_keys.h"
#include "stats/stats_settings.h"
#include "stats/unique_index_store.h"
#include "stats/usage_image.h"
#include "stats/workload_memory.h"

namespace zeq {
namespace {

// The per-table bitmaps have 1,024 bytes, so 8,191 is the last id with a bit. Ids above it are
// neither loaded nor marked, and must be tested before bit or set_bit is called.
constexpr uint16_t kMaxStoredTable = 8191;
// How long a save waits for the sidecar's lock before it gives up and returns false, leaving the
// dirty marks for a later try.
constexpr uint32_t kSaveLockWaitMs = 2000;

StatsManager* of(void* context) { return static_cast<StatsManager*>(context); }

// The sinks run inside the load or merge that their caller makes under the
// manager's lock: the analysis follows no lock through the context pointer.
void sink_holds_lock(const StatsManager* m) ZEQ_ASSERT_CAPABILITY(m->lock) { (void)m; }

// No range check here: table 19 is bit 3 of byte 2, and an id above kMaxStoredTable would reach
// past the map.
bool bit(const uint8_t* map, uint16_t table) { return (map[table / 8] & (1u << (table % 8))) != 0; }
void set_bit(uint8_t* map, uint16_t table) { map[table / 8] |= static_cast<uint8_t>(1u << (table % 8)); }

// Compares before adding, since the sum itself would wrap: a counter near the top stays at
// 0xFFFFFFFF instead of restarting near 0.
uint32_t saturating(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// Without a current catalog the database counts as small, so nothing is saved on account of its
// size.
bool database_large(const StatsManager* m) {
  const CatalogVersion* v = m->handle->database.catalog.current;
  return v != nullptr && stats_database_is_large(v->entry_count);
}

// Query forms and link profiles are left out: stats_keep_refreshed tests them separately, and at
// close they alone cause no save.
bool any_dirty(const StatsManager* m) ZEQ_REQUIRES(m->lock) {
  return m->planner_dirty != 0 || m->workload_dirty != 0 || m->column_dirty != 0;
}

// ---- Sinks of a load -----------------------------------------------------------

void take_summaries(void* context, uint16_t table, uint16_t column, uint8_t type, uint8_t form, uint8_t flags,
                    KeySummary* keys, TextSummary* texts, GeoSummary* geos, uint32_t n, uint64_t build_ms,
                    uint32_t last_use_day, uint32_t bigram_day) {
  // The sink owns the three arrays from here on: they end up in the entry or are freed when no
  // entry can be made.
  StatsManager* m = of(context);
  sink_holds_lock(m);
  ColumnStats* e = find_entry(m, table, column);
  if (e == nullptr) e = add_entry(m, table, column);
  if (e == nullptr) {
    mem_free(keys);
    mem_free(texts);
    mem_free(geos);
    return;
  }
  // Frees the old buffers before the new pointers go in; the other way round would free what was
  // just loaded. It keeps the type and form, which are therefore set again below.
  clear_entry(*e);
  e->type = type;
  e->form = form;
  e->keys = keys;
  e->texts = texts;
  e->geos = geos;
  e->pages = n;
  e->build_ms = build_ms;
  // Geo entries hold no value filters, so the filter flags are ignored for them whatever the
  // sidecar says.
  const bool geo = form == kFormGeo;
  e->bigrams = form == kFormText && (flags & kSummaryBigrams) != 0 ? 1 : 0;
  e->collecting = !geo && (flags & kSummaryCollecting) != 0 ? 1 : 0;
  e->useless = !geo && (flags & kSummaryUseless) != 0 ? 1 : 0;
  e->over_budget = !geo && (flags & kSummaryOverBudget) != 0 ? 1 : 0;
  e->folds = 0;
  const uint32_t today = stats_today();
  // A stored day of 0 means none was recorded; today is used so that the entry does not look
  // unused for thousands of years.
  e->last_use_day = last_use_day != 0 ? last_use_day : today;
  e->bigram_last_use_day = bigram_day != 0 ? bigram_day : today;
}

void take_filters(void* context, uint16_t table, uint16_t column, uint32_t n, uint32_t* firsts, uint16_t* counts,
                  uint8_t* blocks, uint32_t total, uint8_t folds) {
  StatsManager* m = of(context);
  sink_holds_lock(m);
  ColumnStats* e = find_entry(m, table, column);
  // The filter arrays run parallel to the summaries, index by index, so a set made for another
  // number of pages cannot be attached. A refused set is freed here, as the sink owns it.
  if (e == nullptr || e->collecting == 0 || e->form == kFormGeo || e->pages != n) {
    mem_free(firsts);
    mem_free(counts);
    mem_free(blocks);
    return;
  }
  drop_filters(*e);
  e->filter_offsets = firsts;
  e->filter_lengths = counts;
  e->filter_blocks = blocks;
  // The block array arrives exactly full, so used and capacity start equal.
  e->blocks_used = e->blocks_capacity = total;
  e->folds = folds;
  e->pages_with_filter = 0;
  // The count of pages with a filter is not passed in but recounted from the lengths, where
  // kNoFilter marks a page without one.
  for (uint32_t i = 0; i < n; ++i) e->pages_with_filter += counts[i] != kNoFilter ? 1 : 0;
}

// Notes only where the filters lie in the sidecar. The column's summaries must have been taken
// before: without a collecting entry there is nothing to attach the place to, and it is dropped.
void hold_filters(void* context, uint16_t table, uint16_t column, const SidecarEntry& entry) {
  StatsManager* m = of(context);
  sink_holds_lock(m);
  ColumnStats* e = find_entry(m, table, column);
  if (e == nullptr || e->collecting == 0 || e->form == kFormGeo) return;
  drop_filters(*e);
  e->stored.offset = entry.offset;
  e->stored.length = entry.length;
  e->stored.nonce = entry.nonce;
  e->stored.crc = entry.crc;
  e->stored.flags = entry.flags;
  e->stored.type = entry.type;
  e->stored.held = 1;
}

void take_planner(void* context, uint16_t table, uint16_t column, uint8_t predicate, uint32_t observations,
                  float share) {
  StatsManager* m = of(context);
  sink_holds_lock(m);
  UsageSlots* usage = usage_slots_for_write(m);
  if (usage == nullptr) return;
  // Taking a slot may push out the weakest one of a full probe window, so a load can end with
  // fewer keys than were stored.
  PlannerMemorySlot& s = planner_slot_take(usage->planner, table, column, predicate);
  s.observations = observations;
  s.share = share;
}

void take_workload(void* context, const ColumnWorkloadSlot& slot) {
  StatsManager* m = of(context);
  sink_holds_lock(m);
  UsageSlots* usage = usage_slots_for_write(m);
  if (usage != nullptr) workload_slot_take(usage->workload, slot.table, slot.column, slot.predicate) = slot;
}

void take_profile(void* context, uint16_t table, uint16_t column, const DataProfile& profile) {
  StatsManager* m = of(context);
  sink_holds_lock(m);
  ColumnStats* e = find_entry(m, table, column);
  // A profile is freed with the summaries, so it is taken only for an entry that has some.
  if (e == nullptr || e->pages == 0) return;
  DataProfile* into = entry_profile_ensure(*e);
  if (into != nullptr) *into = profile;
}

void take_form(void* context, const QueryForm& form) {
  StatsManager* m = of(context);
  sink_holds_lock(m);
  WorkloadMemory* area = workload_memory_get(m);
  if (area != nullptr) query_form_merge(*area, form);
}

void take_link(void* context, const LinkProfile& profile) {
  StatsManager* m = of(context);
  sink_holds_lock(m);
  // Marks the link profiles dirty even though they come from the sidecar; attach and save put the
  // mark right afterwards.
  link_profile_put(m, profile);
}

// Kept as if this process had read the table: its fingerprint decides
// whether a statistics document may use it.
void take_measure(void* context, const MeasuredTable& measured) { (void)scan_cache_put(&of(context)->scans, measured); }

// Stored forms into a fresh area; stored links only where none is in memory.
struct SaveMerge {
  // What the sinks of a save share. The stored counters and forms go to buffers of their own, not
  // to the manager, because the merge needs the stored, current and baseline values side by side.
  StatsManager* m;
  ColumnWorkloadSlot* stored;
  WorkloadMemory* forms;
  bool any_form = false;
};

void store_form(void* context, const QueryForm& form) {
  auto* merge = static_cast<SaveMerge*>(context);
  query_form_merge(*merge->forms, form);
  merge->any_form = true;
}

void store_link(void* context, const LinkProfile& profile) {
  StatsManager* m = static_cast<SaveMerge*>(context)->m;
  sink_holds_lock(m);
  // A profile in memory wins over the stored one. A stored one that is missing here is added to
  // the manager, so the save writes it out again instead of losing it.
  if (link_profile_find(m, profile.table, profile.column) == nullptr) link_profile_put(m, profile);
}

// An imported observation replaces only one of no more observations.
void import_planner(void* context, uint16_t table, uint16_t column, uint8_t predicate, uint32_t observations,
                    float share) {
  StatsManager* m = of(context);
  sink_holds_lock(m);
  UsageSlots* usage = usage_slots_for_write(m);
  if (usage == nullptr) return;
  PlannerMemorySlot& s = planner_slot_take(usage->planner, table, column, predicate);
  // On a tie the import wins: 10 imported observations replace 10 held, 9 do not. A slot just
  // taken for a new key has 0 and accepts whatever comes.
  if (observations < s.observations) return;
  s.observations = observations;
  s.share = share;
}

// Only the 32-bit counts saturate; the 64-bit row counts are added plainly.
void add_counts(ColumnWorkloadSlot& into, const ColumnWorkloadSlot& more) {
  into.filters = saturating(into.filters, more.filters);
  into.seeks = saturating(into.seeks, more.seeks);
  into.rows_visited += more.rows_visited;
  into.rows_tested += more.rows_tested;
  into.rows_kept += more.rows_kept;
}

void import_workload(void* context, const ColumnWorkloadSlot& slot) {
  StatsManager* m = of(context);
  sink_holds_lock(m);
  UsageSlots* usage = usage_slots_for_write(m);
  // Adds to the counters held, where the load's sink overwrites them: 30 filters here and 12
  // imported give 42.
  if (usage != nullptr) add_counts(workload_slot_take(usage->workload, slot.table, slot.column, slot.predicate), slot);
}

// The stored workload table a save merges into.
void store_workload(void* context, const ColumnWorkloadSlot& slot) {
  auto* slots = static_cast<SaveMerge*>(context)->stored;
  workload_slot_take(slots, slot.table, slot.column, slot.predicate) = slot;
}

bool forgotten(const StatsManager* m, const QueryForm& f) ZEQ_REQUIRES(m->lock) {
  if (m->all_forgotten != 0) return true;
  if (f.table <= kMaxStoredTable && bit(m->forgotten_tables, f.table)) return true;
  for (uint32_t i = 0; i < f.token_count && i < kFormTokens; ++i) {
    const uint32_t t = f.tokens[i];
    // With bit 19 clear, bits 6 to 18 of a token are a table id: 0x1C5 shifted by 6 gives table 7.
    // The mask keeps the id within 8,191, so the map needs no range test. A form is thus dropped
    // when a table it merely mentions was forgotten, not only its primary one.
    if ((t & (1u << 19)) == 0 && bit(m->forgotten_tables, static_cast<uint16_t>((t >> 6) & 0x1FFF))) return true;
  }
  return false;
}

// stored forms, less the forgotten, plus what each current form gained
// over its baseline.
void merge_forms(const StatsManager* m, WorkloadMemory& merged) ZEQ_REQUIRES(m->lock) {
  for (QueryForm& f : merged.forms) {
    if (f.key != 0 && forgotten(m, f)) f = QueryForm{};
  }
  if (m->forms == nullptr) return;
  const uint32_t today = stats_today();
  for (const QueryForm& c : m->forms->forms) {
    if (c.key == 0 || c.token_count == 0) continue;
    // Looked up by tokens, not by position, as the same form may sit in different slots of the two
    // areas.
    const QueryForm* base = m->forms_baseline == nullptr ? nullptr
                                                         : query_form_find(*m->forms_baseline, c.tokens, c.token_count);
    query_form_add_delta(merged, c, base, today);
  }
}

void take_baseline(StatsManager* m) ZEQ_REQUIRES(m->lock) {
  // Untouched slots are their own baseline.
  if (m->usage != &kNoUsageSlots) {
    // The manager has its own slots here, so this call allocates nothing.
    UsageSlots* usage = usage_slots_for_write(m);
    std::memcpy(usage->baseline, usage->workload, sizeof usage->baseline);
  }
  mem_free(m->forms_baseline);
  m->forms_baseline = workload_memory_copy(m->forms);
}

// A counter can be below its baseline when its slot was given to another key and later taken anew:
// 3 against 10 yields 0, where a plain unsigned subtraction would wrap to a huge gain.
uint64_t above(uint64_t current, uint64_t base) { return current > base ? current - base : 0; }

// stored + (current - baseline) per key, leaving out what was forgotten.
void merge_workload(const StatsManager* m, const ColumnWorkloadSlot* stored, ColumnWorkloadSlot* merged)
    ZEQ_REQUIRES(m->lock) {
  for (uint32_t i = 0; i < kMemorySlots; ++i) merged[i] = ColumnWorkloadSlot{};
  // When all usage was forgotten, no stored slot is copied, and the result holds only what was
  // counted since the baseline.
  for (uint32_t i = 0; i < kMemorySlots && m->all_forgotten == 0; ++i) {
    const ColumnWorkloadSlot& s = stored[i];
    if (s.in_use == 0 || (s.table <= kMaxStoredTable && bit(m->forgotten_tables, s.table))) continue;
    workload_slot_take(merged, s.table, s.column, s.predicate) = s;
  }
  // The lookup takes a mutable pointer but the slots are only read; they may be the shared zeros,
  // which must not be written.
  auto* baseline = const_cast<ColumnWorkloadSlot*>(m->usage->baseline);
  for (uint32_t i = 0; i < kMemorySlots; ++i) {
    const ColumnWorkloadSlot& c = m->usage->workload[i];
    if (c.in_use == 0) continue;
    const ColumnWorkloadSlot* b = workload_slot_find(baseline, c.table, c.column, c.predicate);
    ColumnWorkloadSlot delta = c;
    if (b != nullptr) {
      delta.filters = static_cast<uint32_t>(above(c.filters, b->filters));
      delta.seeks = static_cast<uint32_t>(above(c.seeks, b->seeks));
      delta.rows_visited = above(c.rows_visited, b->rows_visited);
      delta.rows_tested = above(c.rows_tested, b->rows_tested);
      delta.rows_kept = above(c.rows_kept, b->rows_kept);
    }
    // With 120 filters stored, 50 counted here and a baseline of 40, the gain is 10 and the merged
    // slot gets 130. The 80 that other processes saved meanwhile survive.
    add_counts(workload_slot_take(merged, c.table, c.column, c.predicate), delta);
  }
}

}  // namespace

void stats_attach_sidecar(StatsManager* m, const char* path, uint64_t key) {
  if (m == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  m->database_key = key;
  // Set before the early returns, since the close compares it even when no sidecar is in use.
  m->opened_stamp = m->handle->database.header.commit_stamp;
  if (path == nullptr || stats_settings().enabled == 0) return;
  const size_t n = std::strlen(path);
  m->sidecar_path = static_cast<char*>(mem_alloc(n + 1));
  if (m->sidecar_path == nullptr) return;
  std::memcpy(m->sidecar_path, path, n + 1);
  SidecarSinks sinks;
  sinks.context = m;
  sinks.planner_memory = &take_planner;
  sinks.column_workload = &take_workload;
  sinks.query_form = &take_form;
  sinks.link_profile = &take_link;
  m->sidecar_kept = sidecar_load(path, key, kSidecarGlobal, sinks, &m->save_generation) ? 1 : 0;
  // The profiles just loaded equal the stored ones, so the mark their sink left is taken back.
  m->links_dirty = 0;
  // Must follow the load. With 100 filters loaded and a baseline still at 0, the next save would
  // take them for a gain and write 200.
  take_baseline(m);
}

void stats_load_table(StatsManager* m, uint16_t table) {
  if (m == nullptr || table > kMaxStoredTable || bit(m->loaded_tables, table)) return;
  // The mark also steers the save: from now on the table's statistics are written from memory, not
  // carried over from the old sidecar.
  set_bit(m->loaded_tables, table);  // a failed load is not tried again
  if (m->sidecar_path == nullptr || stats_settings().enabled == 0) return;
  SidecarSinks sinks;
  sinks.context = m;
  sinks.page_summaries = &take_summaries;
  sinks.value_filters_stored = &hold_filters;
  if (stats_settings().profiles != 0) sinks.data_profile = &take_profile;
  sinks.table_measure = &take_measure;
  if (!sidecar_load(m->sidecar_path, m->database_key, table, sinks, nullptr)) return;
  // The sink sets the collecting flags directly, so the count that the page reader goes by must be
  // renewed.
  recount_collecting(m);
  stats_enforce_budget(m, table);
}

void stats_take_stored_filters(StatsManager* m, ColumnStats& e) {
  if (e.stored.held == 0) return;
  // The description is copied out first, because the place in the entry is cleared before the read
  // starts.
  SidecarEntry entry;
  entry.kind = kBlobValueFilters;
  entry.table = e.table;
  entry.column = e.column;
  entry.type = e.stored.type;
  entry.flags = e.stored.flags;
  entry.crc = e.stored.crc;
  entry.offset = e.stored.offset;
  entry.length = e.stored.length;
  entry.nonce = e.stored.nonce;
  e.stored = StoredFilters{};  // tried once, read or not
  if (m == nullptr || m->sidecar_path == nullptr || stats_settings().enabled == 0) return;
  SidecarSinks sinks;
  sinks.context = m;
  sinks.value_filters = &take_filters;
  // A successful read does not prove that the filters were accepted: take_filters may have refused
  // them, and then the usage has not grown.
  if (sidecar_load_entry(m->sidecar_path, m->database_key, entry, sinks) && e.filter_lengths != nullptr) {
    stats_enforce_budget(m, e.table);
  }
}

void stats_take_table_filters(StatsManager* m, uint16_t table) {
  if (m == nullptr) return;
  for (uint32_t i = 0; i < m->count; ++i) {
    if (m->entries[i].stored.held != 0 && (table == 0 || m->entries[i].table == table)) {
      stats_take_stored_filters(m, m->entries[i]);
    }
  }
}

bool stats_save(StatsManager* m) {
  if (m == nullptr || m->sidecar_path == nullptr) return false;
  // What is saved must hold every filter that was stored, read or not.
  stats_take_table_filters(m, 0);
  // What is saved is read by later processes, which never build owed
  // profiles of statistics they load.
  stats_settle_profiles(m, 0);
  SidecarLock lock;
  // Held from the reread to the write: if another process saved in between, its counts would be
  // overwritten by a merge that never saw them.
  if (!sidecar_lock_take(m->sidecar_path, &lock, kSaveLockWaitMs)) return false;
  constexpr uint64_t kSlotsBytes = sizeof(UsageSlots::workload);
  // One allocation holds two tables, the stored counters and then the merged ones, so freeing the
  // first pointer frees both.
  auto* stored = static_cast<ColumnWorkloadSlot*>(mem_alloc(2 * kSlotsBytes));
  if (stored == nullptr) {
    sidecar_lock_release(lock);
    return false;
  }
  std::memset(static_cast<void*>(stored), 0, 2 * kSlotsBytes);
  ColumnWorkloadSlot* merged = stored + kMemorySlots;
  auto* forms = static_cast<WorkloadMemory*>(mem_alloc(sizeof(WorkloadMemory)));
  // Refused memory for the forms does not stop the save; only their merge is skipped.
  if (forms != nullptr) std::memset(static_cast<void*>(forms), 0, sizeof(WorkloadMemory));
  SaveMerge merge{m, stored, forms};
  SidecarSinks sinks;
  sinks.context = &merge;
  sinks.column_workload = &store_workload;
  if (forms != nullptr) sinks.query_form = &store_form;
  sinks.link_profile = &store_link;
  const bool links_were_dirty = m->links_dirty != 0;
  const bool stored_read = sidecar_load(m->sidecar_path, m->database_key, kSidecarGlobal, sinks, nullptr);
  // The link sink may have set the mark just now. Undone, it does not make a later check see a
  // change when this save fails.
  if (!links_were_dirty) m->links_dirty = 0;
  if (stored_read) {
    merge_workload(m, stored, merged);
    if (forms != nullptr) merge_forms(m, *forms);
  } else {
    std::memcpy(static_cast<void*>(merged), m->usage->workload, kSlotsBytes);
  }
  // Without a readable stored area (or the room for one) the current forms
  // are saved as they are; with neither stored nor current forms, none.
  const bool use_merged = stored_read && forms != nullptr && (merge.any_form || m->forms != nullptr);
  const WorkloadMemory* saved_forms = use_merged ? forms : m->forms;
  uint8_t keep[1024] = {};
  const Schema& schema = m->handle->database.schema;
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    const uint16_t id = schema.tables[i].id;
    // Tables never looked up have their stored statistics only in the sidecar, so they are marked
    // to be kept there; for the others memory is the newer source.
    if (id <= kMaxStoredTable && !bit(m->loaded_tables, id)) set_bit(keep, id);
  }
  SidecarContent content;
  content.entries = m->entries;
  content.entry_count = m->count;
  content.planner = m->usage->planner;
  content.planner_count = kMemorySlots;
  content.workload = merged;
  content.workload_count = kMemorySlots;
  content.forms = saved_forms;
  content.links = m->links;
  content.link_count = m->link_count;
  if (m->scans != nullptr) {
    content.measured = m->scans->tables;
    content.measured_count = kScanCacheTables;
  }
  // Stored key indexes of tables still in the schema stay, unless replaced.
  uint8_t indexed[1024] = {};
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    if (schema.tables[i].id <= kMaxStoredTable) set_bit(indexed, schema.tables[i].id);
  }
  content.key_indexes = m->key_indexes;
  content.key_index_count = m->key_index_count;
  content.key_index_tables = indexed;
  // A copy, so that a failed save leaves the manager's generation as it was.
  uint64_t generation = m->save_generation;
  const bool saved = sidecar_save(m->sidecar_path, m->database_key, &generation, stats_settings().budget_tenths, keep,
                                  content);
  sidecar_lock_release(lock);
  // Only a successful write moves the baseline and clears the marks. After a failure the gains and
  // the forgotten tables are still on record, and the next save applies them.
  if (saved) {
    m->save_generation = generation;
    m->sidecar_kept = 1;
    // Slots never written stay shared while the merged counters are empty.
    const bool any = std::any_of(merged, merged + kMemorySlots,
                                 [](const ColumnWorkloadSlot& w) { return w.in_use != 0; });
    UsageSlots* usage = m->usage != &kNoUsageSlots || any ? usage_slots_for_write(m) : nullptr;
    // Memory takes over the merged counters, and the baseline is then copied from them. In the
    // example of 120 stored and 10 gained, both stand at 130 and the next gain starts from 0.
    if (usage != nullptr) std::memcpy(usage->workload, merged, kSlotsBytes);
    // The merged area becomes the manager's own, and the local pointer is cleared so that the
    // release below does not free it. If both are null, there were no forms and nothing changes
    // hands.
    if (saved_forms == forms) {
      mem_free(m->forms);
      m->forms = forms;
      forms = nullptr;
    }
    take_baseline(m);
    m->planner_dirty = m->workload_dirty = m->column_dirty = m->forms_dirty = m->links_dirty = 0;
    m->measure_pending = 0;
    m->usage_asked = 0;
    for (uint32_t i = 0; i < m->key_index_count; ++i) m->key_indexes[i].dirty = 0;
    // The sidecar no longer holds the forgotten usage, so the tables' later counts must merge
    // normally again.
    std::memset(m->forgotten_tables, 0, sizeof m->forgotten_tables);
    m->all_forgotten = 0;
  }
  mem_free(forms);
  mem_free(stored);
  return saved;
}

void stats_save_after_build(StatsManager* m, bool new_entries, uint32_t rebuilt, uint32_t pages) {
  if (m == nullptr || m->sidecar_path == nullptr || rebuilt == 0 || stats_settings().enabled == 0) return;
  if (m->save_held != 0) return;
  // Without new entries, more than a quarter of the pages must have been rebuilt: 25 of 100 do not
  // save, 26 do. The product is taken in 64 bits so that it cannot wrap.
  if (!new_entries && uint64_t{rebuilt} * 4 <= pages) return;
  if (database_large(m)) stats_save(m);
}

bool stats_keep_refreshed(StatsManager* m) {
  if (m == nullptr || m->sidecar_path == nullptr || stats_settings().enabled == 0) return false;
  // Nothing changed since the last save, which counts as success without a write.
  if (!any_dirty(m) && m->forms_dirty == 0 && m->links_dirty == 0 && m->measure_pending == 0) return true;
  return stats_save(m);
}

void stats_close_saving(StatsManager* m) {
  if (m == nullptr) return;
  {
    // The guard's block ends before stats_close, so the lock is released before the manager it
    // belongs to goes away.
    MutexGuard<RecursiveMutex> guard(m->lock);
    const bool rows_changed = m->handle->database.header.commit_stamp != m->opened_stamp;
    const bool asked = (rows_changed || m->usage_asked != 0) && any_dirty(m);
    // A large database saves for newly built statistics alone. Usage counts need changed rows or a
    // host's request as well, and a small database needs both that and a sidecar already kept.
    const bool wanted = database_large(m) ? m->column_dirty != 0 || asked : m->sidecar_kept != 0 && asked;
    // A key index the unique check built is what makes the next process's
    // first commit cheap: it is kept whatever the database's size.
    if ((wanted || stats_key_indexes_dirty(m)) && m->sidecar_path != nullptr && stats_settings().enabled != 0) {
      stats_save(m);
    }
  }
  stats_close(m);
}

uint8_t* stats_usage_image(StatsManager* m, uint64_t* length) {
  // Exports the full current counters, not the gains over the baseline.
  return stats_usage_export(m->database_key, m->usage->planner, kMemorySlots, m->usage->workload, kMemorySlots,
                            m->forms, length);
}

bool stats_usage_merge(StatsManager* m, const uint8_t* image, uint64_t length) {
  SidecarSinks sinks;
  sinks.context = m;
  sinks.planner_memory = &import_planner;
  sinks.column_workload = &import_workload;
  sinks.query_form = &take_form;
  if (!stats_usage_import(m->database_key, image, length, sinks)) return false;
  // The baseline is left alone, so the next save sees the imported counts as gains: 40 in both, 12
  // imported, and 12 are added to what is stored.
  m->planner_dirty = 1;
  m->workload_dirty = 1;
  m->forms_dirty = 1;
  // Lets the close save the import even when the session changed no rows.
  m->usage_asked = 1;
  return true;
}

}  // namespace zeq
