// The statistics of one open database: per-column page summaries and value
// filters (ColumnStats), the planner memory and the column workload
// counters, the memory budget they are held within, and the lock.
//
// A summary belongs to one data page and carries the page's catalog CRC as
// its stamp: it describes the page only while the catalog still records that
// CRC, so every rewrite of a page makes its summary stale and the page a
// candidate until the next build renews it. Statistics are disposable: a
// refused allocation, statistics switched off or a missing entry only mean
// that a filter reads its whole table.
//
// The build: stats_build.h; pruning: pruning_hooks.h.
//
// Threads: every entry point takes the manager's recursive lock (queries of
// one handle may run side by side under its shared lock), and the helpers
// that need it held say so (ZEQ_REQUIRES); the fields it guards are marked.
// The handle and the hooks are set at open and only read after; the page
// reader reads the collecting count (page_read.enabled) without the lock.
#pragma once

#include <cstdint>

#include "core/thread_safety.h"
#include "eval/eval_records.h"
#include "handle/handle.h"
#include "query/query_run.h"

namespace zeq {

struct DataProfile;
struct LinkProfile;
struct WorkloadMemory;

struct KeySummary {
  uint32_t page = 0;
  uint32_t stamp = 0;
  uint64_t least = ~uint64_t{0};  // least > greatest: no value on the page
  uint64_t greatest = 0;
};
static_assert(sizeof(KeySummary) == 24);

struct TextSummary {
  uint32_t page = 0;
  uint32_t stamp = 0;
  uint64_t low_prefix[2] = {};  // [0] the high word
  uint64_t high_prefix[2] = {};
  uint64_t low_suffix = 0;
  uint64_t high_suffix = 0;
  uint16_t shortest = 0xFFFF;  // longest < shortest: no text on the page
  uint16_t longest = 0;
  uint8_t bigrams[32] = {};
  uint8_t zero[4] = {};
};
static_assert(sizeof(TextSummary) == 96);

struct GeoSummary {
  uint32_t page = 0;
  uint32_t stamp = 0;
  double lat_low = 1.0;  // lat_low > lat_high: no point on the page
  double lat_high = 0.0;
  double lon_low = 0.0;
  double lon_high = 0.0;
};
static_assert(sizeof(GeoSummary) == 40);

inline constexpr uint16_t kNoFilter = 0xFFFF;

// A column's value filters as the sidecar lists them, not read yet: most
// processes that load a table use the filters of a column or two, so each
// column's are read on their first use (stats_take_stored_filters). Only
// the blob the directory named at the load is taken: its checksum over the
// same place and length.
struct StoredFilters {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t nonce = 0;
  uint32_t crc = 0;
  uint8_t flags = 0;
  uint8_t type = 0;
  uint8_t held = 0;  // 1 while the filters wait to be read
};

// One block of up to kKeyBlockSummaries consecutive key summaries: a range
// query meets or misses the whole block with one test of its bounds, while
// the block is intact (it holds exactly the table's pages of its span, each
// with its stamp still current).
inline constexpr uint32_t kKeyBlockSummaries = 256;

struct KeyBlock {
  uint32_t first = 0;  // index of the block's first summary
  uint32_t count = 0;
  uint32_t first_page = 0;
  uint32_t last_page = 0;
  uint64_t stamp_sum = 0;
  uint64_t least = ~uint64_t{0};  // over the summaries that hold a value
  uint64_t greatest = 0;
};
static_assert(sizeof(KeyBlock) == 40);

struct ColumnStats {
  uint16_t table = 0;
  uint16_t column = 0;
  uint8_t type = 0;
  uint8_t form = 255;
  uint8_t bigrams = 0;
  uint8_t collecting = 0;
  // Value filters, per summary: first block and block count (kNoFilter: none).
  uint32_t* filter_offsets = nullptr;
  uint16_t* filter_lengths = nullptr;
  uint8_t* filter_blocks = nullptr;
  uint32_t blocks_used = 0;
  uint32_t blocks_capacity = 0;
  uint32_t pages_with_filter = 0;
  StoredFilters stored;  // dropped with the filters
  uint8_t useless = 0;
  uint32_t queries = 0;
  uint32_t pages_tested = 0;
  uint32_t pages_pruned = 0;
  uint8_t folds = 0;
  uint8_t over_budget = 0;
  uint32_t last_use_day = 0;
  uint32_t bigram_last_use_day = 0;
  DataProfile* profile = nullptr;  // data_profile.h; freed with the summaries
  // The first build was a query's, which leaves the profile (and the table's
  // link profiles) to their first reader: stats_settle_profiles builds them.
  uint8_t profile_owed = 0;
  KeySummary* keys = nullptr;
  TextSummary* texts = nullptr;
  GeoSummary* geos = nullptr;
  uint32_t pages = 0;  // summaries held, in catalog order
  uint64_t build_ms = 0;
  KeyBlock* blocks = nullptr;  // key form only; null: pruning goes page by page
  uint32_t block_count = 0;
  // Grouped by the budget: one summary (page and stamp 0) per run of
  // group_size pages in the summary array, each page's number and stamp in
  // the two arrays. Turned back into one summary per page before any use.
  uint8_t group_size = 0;
  uint32_t group_count = 0;
  uint32_t* group_pages = nullptr;
  uint32_t* group_stamps = nullptr;
};

inline constexpr uint8_t kGroupPages = 16;

inline constexpr uint32_t kMemorySlots = 512;
inline constexpr uint32_t kMemoryProbes = 16;

struct PlannerMemorySlot {
  uint16_t table = 0;
  uint16_t column = 0;
  uint8_t predicate = 0;
  uint8_t in_use = 0;
  uint32_t observations = 0;
  float share = 0.0f;
};

struct ColumnWorkloadSlot {
  uint16_t table = 0;
  uint16_t column = 0;
  uint8_t predicate = 0;
  uint8_t in_use = 0;
  uint32_t filters = 0;
  uint32_t seeks = 0;
  uint64_t rows_visited = 0;
  uint64_t rows_tested = 0;
  uint64_t rows_kept = 0;
};

struct ScanCache;

// The planner memory, the workload counters and the baseline a save merges
// them against. Most handles never record any usage, so a manager reads the
// shared zeros of kNoUsageSlots until its first write makes its own copy
// (usage_slots_for_write): an open neither allocates nor clears them.
struct UsageSlots {
  PlannerMemorySlot planner[kMemorySlots] = {};
  ColumnWorkloadSlot workload[kMemorySlots] = {};
  // The workload counters as they stood at open or at the last save: a save
  // adds only what was counted since to what other processes saved.
  ColumnWorkloadSlot baseline[kMemorySlots] = {};
};
extern const UsageSlots kNoUsageSlots;

// A stored key index of the commit-time unique check (unique_index_store.h)
// that this handle built: kept beside the file at the next save while dirty.
struct HeldKeyIndex {
  uint16_t table = 0;
  uint16_t target = 0;  // a column, or 0xFFFF for the composite group
  uint8_t type = 0;     // the column's type code (0 for the group)
  uint8_t dirty = 0;
  uint8_t* payload = nullptr;  // accounted
  uint64_t length = 0;
};

struct StatsManager {
  DatabaseHandle* handle = nullptr;
  ColumnStats* entries ZEQ_GUARDED_BY(lock) ZEQ_PT_GUARDED_BY(lock) = nullptr;
  uint32_t count ZEQ_GUARDED_BY(lock) = 0;
  uint32_t capacity ZEQ_GUARDED_BY(lock) = 0;
  const UsageSlots* usage ZEQ_GUARDED_BY(lock) = &kNoUsageSlots;  // written through usage_slots_for_write
  uint8_t planner_dirty ZEQ_GUARDED_BY(lock) = 0;
  uint8_t workload_dirty ZEQ_GUARDED_BY(lock) = 0;
  // The page reader's hook; its enabled word is the count of collecting entries.
  PageReadHook page_read;
  PredicateHook predicate;  // column uses noted by the query runs
  uint8_t column_dirty ZEQ_GUARDED_BY(lock) = 0;
  uint8_t refresh ZEQ_GUARDED_BY(lock) = 0;
  // Set while the user's refresh builds: collecting columns get a filter on
  // every page that has none (stats_refresh_table).
  uint8_t fill_filters ZEQ_GUARDED_BY(lock) = 0;
  uint8_t query_build ZEQ_GUARDED_BY(lock) = 0;  // set while the planner's hooks ask for a column's statistics
  // Columns the planner asked for once while they had no statistics, in a
  // database whose statistics are never saved: their build waits for the
  // second ask, so that a process that runs one query and exits reads the
  // table once, not twice (table << 16 | column; full: every ask builds).
  uint32_t asked_once[64] ZEQ_GUARDED_BY(lock) = {};
  uint32_t asked_once_count ZEQ_GUARDED_BY(lock) = 0;
  // The sidecar: the database path (accounted; null: nothing is loaded or
  // saved), the file id it is bound to, the generation of the last save
  // seen, and the tables whose stored statistics were looked up (one bit
  // per table id up to 8,191).
  char* sidecar_path ZEQ_GUARDED_BY(lock) = nullptr;
  uint64_t database_key ZEQ_GUARDED_BY(lock) = 0;
  uint64_t save_generation ZEQ_GUARDED_BY(lock) = 0;
  // A readable sidecar stood beside the file at open, or a save made one:
  // a database under the size threshold then keeps it up to date when its
  // rows change, as a refresh asked it to.
  uint8_t sidecar_kept ZEQ_GUARDED_BY(lock) = 0;
  // A refresh measured a table for its statistics document since the last
  // save: the refresh's own save takes it along.
  uint8_t measure_pending ZEQ_GUARDED_BY(lock) = 0;
  // Set while the host's refresh runs: it saves once, at its end.
  uint8_t save_held ZEQ_GUARDED_BY(lock) = 0;
  // The commit stamp the handle saw at open: a close with the same stamp
  // and no statistics built ends a session that changed no rows, and its
  // usage counts alone do not rewrite what other sessions saved.
  uint64_t opened_stamp ZEQ_GUARDED_BY(lock) = 0;
  // The host forgot or imported usage history: kept at close as a change of
  // rows would be.
  uint8_t usage_asked ZEQ_GUARDED_BY(lock) = 0;
  uint8_t loaded_tables[1024] ZEQ_GUARDED_BY(lock) = {};
  // Usage forgotten since the last save: what other processes saved of
  // these tables (or of all) is not merged back.
  uint8_t forgotten_tables[1024] ZEQ_GUARDED_BY(lock) = {};
  uint8_t all_forgotten ZEQ_GUARDED_BY(lock) = 0;
  // Query forms (workload_memory.h): null until the first is recorded or
  // loaded; the baseline is the copy taken at open or at the last save.
  WorkloadMemory* forms ZEQ_GUARDED_BY(lock) = nullptr;
  WorkloadMemory* forms_baseline ZEQ_GUARDED_BY(lock) = nullptr;
  uint8_t forms_dirty ZEQ_GUARDED_BY(lock) = 0;
  // Link profiles (link_profile.h), one per (table, link column).
  LinkProfile* links ZEQ_GUARDED_BY(lock) ZEQ_PT_GUARDED_BY(lock) = nullptr;
  uint32_t link_count ZEQ_GUARDED_BY(lock) = 0;
  uint32_t link_capacity ZEQ_GUARDED_BY(lock) = 0;
  uint8_t links_dirty ZEQ_GUARDED_BY(lock) = 0;
  WorkloadHook run_hook;  // given to every user query run of the handle
  // The last full reads of the table statistics documents (scan_cache.h).
  ScanCache* scans ZEQ_GUARDED_BY(lock) = nullptr;
  HeldKeyIndex* key_indexes ZEQ_GUARDED_BY(lock) ZEQ_PT_GUARDED_BY(lock) = nullptr;  // accounted
  uint32_t key_index_count ZEQ_GUARDED_BY(lock) = 0;
  uint32_t key_index_capacity ZEQ_GUARDED_BY(lock) = 0;
  RecursiveMutex lock;
};

// ---- Lifecycle -----------------------------------------------------------------

// A new manager for the handle, or null when memory is refused.
StatsManager* stats_open(DatabaseHandle& handle);
void stats_close(StatsManager* manager);

// ---- Entries ------------------------------------------------------------------

// Today as a Julian day number of the system clock.
uint32_t stats_today();
// Whether the column gets statistics: statistics on, the table and column
// exist, not named id, not computed, no no-stats mark, a type with a form.
bool column_eligible(const Schema& schema, uint16_t table, uint16_t column);
uint32_t summary_page(const ColumnStats& entry, uint32_t index);
uint32_t summary_stamp(const ColumnStats& entry, uint32_t index);
ColumnStats* find_entry(StatsManager* manager, uint16_t table, uint16_t column) ZEQ_REQUIRES(manager->lock);
// Frees an entry's buffers; keeps its table, column, type and form.
void clear_entry(ColumnStats& entry);
void drop_filters(ColumnStats& entry);
// Whether the entry holds one summary per run of pages.
inline bool entry_grouped(const ColumnStats& e) { return e.group_size >= 2; }
// Merges each run of kGroupPages summaries into one (key and text forms, at
// least two pages, no value filter); false when refused or not allowed.
bool group_entry(ColumnStats& entry);
// One summary per page again: each page gets its run's bounds with its own
// number and stamp, so a page written since is judged stale as any other.
// False when memory is refused (the entry is left grouped).
bool expand_entry(ColumnStats& entry);
// Rebuilds the key form's block index over the entry's summaries; without
// one (other forms, no summaries, memory refused) pruning goes page by page.
void rebuild_key_blocks(ColumnStats& entry);
void recount_collecting(StatsManager* manager) ZEQ_REQUIRES(manager->lock);
// A zeroed entry appended for (table, column); null when refused.
ColumnStats* add_entry(StatsManager* manager, uint16_t table, uint16_t column) ZEQ_REQUIRES(manager->lock);
// Forgets the usage history of a table (0: every table).
void stats_forget_table(StatsManager* manager, uint16_t table);
void column_stats_forget(StatsManager* manager, uint16_t table, uint16_t column);

// ---- Budget ------------------------------------------------------------------

uint64_t stats_budget_bytes(const StatsManager* manager);
uint64_t stats_usage_bytes(const StatsManager* manager) ZEQ_REQUIRES(manager->lock);
// What an entry holds: its summaries, per-page filter places and blocks.
uint32_t summary_bytes(const ColumnStats& entry);
uint64_t entry_cost(const ColumnStats& entry);
// Brings the usage within the budget; `spared` (0: none) loses no entry.
void stats_enforce_budget(StatsManager* manager, uint16_t spared) ZEQ_REQUIRES(manager->lock);
// Halves a value filter's blocks per page; false when memory is refused.
bool fold_filter(ColumnStats& entry);

// ---- Planner memory and workload counters ---------------------------------------

// The manager's own usage slots, made (zeroed, accounted) on the first
// write; null when refused, and then nothing is recorded.
UsageSlots* usage_slots_for_write(StatsManager* manager) ZEQ_REQUIRES(manager->lock);

bool planner_memory_on(const StatsManager* manager);
// 0 no advice, 1 selective, 2 kept 35 % or more: do not prune.
uint8_t planner_memory_advice(StatsManager* manager, uint16_t table, uint16_t column, uint8_t predicate);
void planner_memory_note(StatsManager* manager, uint16_t table, uint16_t column, uint8_t predicate, uint64_t kept,
                         uint64_t visited);
// Zeroes the eq and in_list observations of a column.
void planner_memory_reset_column(StatsManager* manager, uint16_t table, uint16_t column) ZEQ_REQUIRES(manager->lock);
bool workload_recording_on(const StatsManager* manager, uint16_t table);
// Whether the table has at least n data pages in the current catalog.
bool table_has_min_pages(const StatsManager* manager, uint16_t table, uint32_t n);
void workload_note(StatsManager* manager, uint16_t table, uint16_t column, uint8_t predicate, bool seek,
                   uint64_t visited, uint64_t tested, uint64_t kept);
// The slot of a key in a table of kMemorySlots slots: the matching one,
// else the first free one of its probe window, else the window's weakest
// (fewest observations or filters), cleared and given the key.
PlannerMemorySlot& planner_slot_take(PlannerMemorySlot* slots, uint16_t table, uint16_t column, uint8_t predicate);
ColumnWorkloadSlot& workload_slot_take(ColumnWorkloadSlot* slots, uint16_t table, uint16_t column, uint8_t predicate);
ColumnWorkloadSlot* workload_slot_find(ColumnWorkloadSlot* slots, uint16_t table, uint16_t column, uint8_t predicate);
// The slot of a key, or null.
const PlannerMemorySlot* planner_memory_find(const StatsManager* manager, uint16_t table, uint16_t column,
                                             uint8_t predicate) ZEQ_REQUIRES(manager->lock);
const ColumnWorkloadSlot* workload_find(const StatsManager* manager, uint16_t table, uint16_t column, uint8_t predicate)
    ZEQ_REQUIRES(manager->lock);

// ---- Profiles ------------------------------------------------------------------

// The column's data profile as the last build left it, or null (none built,
// statistics off). Does not build.
const DataProfile* column_profile(StatsManager* manager, uint16_t table, uint16_t column);
// The entry's profile, allocated zeroed (accounted) when missing; null when refused.
DataProfile* entry_profile_ensure(ColumnStats& entry);
// Builds the profiles a query's first build left owed, for one table or (0)
// every table; callers hold the lock. Nothing when none is owed.
void stats_settle_profiles(StatsManager* manager, uint16_t table);
const LinkProfile* link_profile_find(const StatsManager* manager, uint16_t table, uint16_t column)
    ZEQ_REQUIRES(manager->lock);
// Replaces the profile of the same (table, column) or appends it (the array
// doubles from 8); false when refused. Marks the link profiles dirty.
bool link_profile_put(StatsManager* manager, const LinkProfile& profile) ZEQ_REQUIRES(manager->lock);

// ---- Query forms ------------------------------------------------------------------

// The manager's workload memory, allocated zeroed (accounted) on first
// need; null when refused.
WorkloadMemory* workload_memory_get(StatsManager* manager) ZEQ_REQUIRES(manager->lock);
// The query-run hook: records the run when statistics and workload
// recording are on for the form's primary table (`filter` null: the run's
// filter was not on the primary table).
void record_query_run(StatsManager* manager, const FormTokenSet& form, uint64_t rows_visited, uint64_t rows_returned,
                      uint64_t milliseconds, const SelectivitySummary* filter);

// ---- Handle --------------------------------------------------------------------

inline StatsManager* handle_stats(const DatabaseHandle& h) {
  return static_cast<StatsManager*>(h.services.stats_manager);
}

}  // namespace zeq
