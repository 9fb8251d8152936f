#include "stats/stats_build.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "stats/data_profile.h"
#include "stats/equal_pages.h"
#include "stats/link_profile.h"
#include "stats/stats_keys.h"
#include "stats/stats_persist.h"
#include "stats/stats_settings.h"
#include "stats/summary_builder.h"
#include "storage/page_codec.h"
#include "platform/clock.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

constexpr uint32_t kPageSize = kStatsPageBytes;
constexpr uint32_t kRowArea = kStatsRowArea;

uint32_t record_bytes(uint8_t form) { return summary_record_bytes(form); }

void* summaries_of(ColumnStats& e) {
  return e.form == kFormKey ? static_cast<void*>(e.keys)
                            : (e.form == kFormText ? static_cast<void*>(e.texts) : static_cast<void*>(e.geos));
}

CellRead read_cell(const uint8_t* row, uint32_t width, const TableRecord& t, const DataPageHead& head, uint16_t column,
                   const uint8_t** data, uint64_t* length) {
  return classify_cell(read_row_cell(width, row, t, &head.levels, column, &head.blob_bits), data, length);
}

std::atomic<PassReading> g_reading{PassReading::columns};

uint32_t find_summary(const ColumnStats& e, uint32_t page) {
  uint32_t low = 0, high = e.pages;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (summary_page(e, mid) < page) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < e.pages && summary_page(e, low) == page ? low : UINT32_MAX;
}

bool filter_storage_ready(ColumnStats& e) {
  if (e.filter_lengths != nullptr) return true;
  const uint32_t n = std::max<uint32_t>(1, e.pages);
  e.filter_offsets = static_cast<uint32_t*>(mem_alloc(uint64_t{n} * 4));
  e.filter_lengths = static_cast<uint16_t*>(mem_alloc(uint64_t{n} * 2));
  if (e.filter_offsets == nullptr || e.filter_lengths == nullptr) {
    drop_filters(e);
    return false;
  }
  std::memset(e.filter_offsets, 0, uint64_t{n} * 4);
  std::memset(e.filter_lengths, 0xFF, uint64_t{n} * 2);
  e.pages_with_filter = 0;
  return true;
}

bool build_page_filter(ColumnStats& e, uint32_t index, const TableRecord& t, const uint8_t* image) {
  if (e.filter_lengths == nullptr || index >= e.pages || e.filter_lengths[index] != kNoFilter) return false;
  DataPageHead head;
  if (!read_data_page_head(std::span<const uint8_t>(image, kPageSize), &head)) return false;
  const uint32_t width = checked_page_stride(t, head);
  const uint32_t rows = width == 0 || uint64_t{head.rows} * width >= kRowArea + 1 ? 0 : head.rows;
  PageHashes hashes;
  // Every row of the page has its layout: one plan for all of them.
  const RowCellPlan* plan = rows != 0 ? row_cell_plan(t, head.levels, head.blob_bits) : nullptr;
  if (plan != nullptr && plan->width != width) plan = nullptr;
  for (uint32_t k = 0; k < rows && !hashes.unhashable; ++k) {
    const uint64_t at = 64 + uint64_t{k} * width;
    if (at + width > kPageSize || image[at] != 0) continue;
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    const CellRead r = plan != nullptr
                           ? classify_cell(read_planned_cell(width, image + at, t, *plan, e.column), &data, &length)
                           : read_cell(image + at, width, t, head, e.column, &data, &length);
    if (r == CellRead::nothing) continue;
    uint64_t h = 0;
    if (r == CellRead::unseen || !value_hash(e.form, e.type, data, length, &h)) {
      hashes.unhashable = true;
      break;
    }
    hashes.push(h, 256);
    if (hashes.grow_failed) {
      hashes.release();
      return false;
    }
  }
  uint32_t first = 0;
  uint16_t blocks = 0;
  const bool ok = append_filter(&e.filter_blocks, &e.blocks_capacity, &e.blocks_used, hashes, hashes.unhashable,
                                e.folds, &first, &blocks);
  hashes.release();
  if (!ok) return false;
  e.filter_offsets[index] = first;
  e.filter_lengths[index] = blocks;
  ++e.pages_with_filter;
  return true;
}

}  // namespace

ErrorCode stats_table_pass(StatsManager* m, uint16_t table, const uint32_t* entries, uint32_t count, uint32_t* rebuilt,
                           ProfileSketch* sketches) {
  *rebuilt = 0;
  Database& db = m->handle->database;
  const TableRecord* t = schema_table_by_id(db.schema, table);
  if (t == nullptr) return ErrorCode::table_not_found;
  if (count == 0) return ErrorCode::none;
  for (uint32_t i = 0; i < count; ++i) {
    const ColumnStats& e = m->entries[entries[i]];
    if (e.table != table || e.column >= t->column_count) return ErrorCode::column_not_found;
    const uint8_t type = t->columns[e.column].type;
    if (e.type != type || e.form != column_form(type)) return ErrorCode::type_mismatch;
  }
  Builder* builders = static_cast<Builder*>(mem_alloc(uint64_t{count} * sizeof(Builder)));
  uint8_t* page = static_cast<uint8_t*>(mem_alloc(kPageSize));
  if (builders == nullptr || page == nullptr) {
    mem_free(builders);
    mem_free(page);
    return ErrorCode::out_of_memory;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const ColumnStats& e = m->entries[entries[i]];
    Builder& b = *new (&builders[i]) Builder();
    b.entry = entries[i];
    b.column = e.column;
    b.type = e.type;
    b.form = e.form;
    b.folds = e.folds;
    b.collecting = e.collecting != 0;
    b.bigrams = e.form == kFormText && e.bigrams != 0;
  }
  ErrorCode status = ErrorCode::none;
  const CatalogVersion* version = db.catalog.current;
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, version, kPageKindData, table);
  uint32_t number = 0;
  while (status == ErrorCode::none && catalog_pages_next(cursor, &number)) {
    const CatalogEntry* c = cat_get(version, number);
    if (c == nullptr) continue;
    bool any_fresh = false;
    bool any_stale = false;
    for (uint32_t i = 0; i < count && status == ErrorCode::none; ++i) {
      Builder& b = builders[i];
      const ColumnStats& e = m->entries[b.entry];
      if (!builder_make_room(b)) {
        status = ErrorCode::out_of_memory;
        break;
      }
      while (b.old_at < e.pages && summary_page(e, b.old_at) < number) ++b.old_at;
      const bool current = b.old_at < e.pages && summary_page(e, b.old_at) == number &&
                           summary_stamp(e, b.old_at) == c->crc;
      // A current page without a filter is read again for it; its summary
      // comes out as it was.
      const bool unfiltered = current && m->fill_filters != 0 && b.collecting &&
                              (e.filter_lengths == nullptr || e.filter_lengths[b.old_at] == kNoFilter);
      b.fresh = !current || unfiltered;
      b.has_value = false;
      b.unseen = false;
      if (!b.fresh) {
        const uint32_t size = record_bytes(b.form);
        std::memcpy(b.current(),
                    static_cast<const uint8_t*>(summaries_of(const_cast<ColumnStats&>(e))) + uint64_t{b.old_at} * size,
                    size);
        if (b.collecting && !builder_reuse_filter(b, e, b.old_at)) status = ErrorCode::out_of_memory;
      } else {
        empty_record(b.form, b.current(), number, c->crc);
        any_fresh = true;
        any_stale = any_stale || !current;
      }
    }
    if (status != ErrorCode::none) break;
    if (any_stale) ++*rebuilt;
    if ((any_fresh || sketches != nullptr) && c->rows != 0) {
      // A page the cache holds (checked when it went in) is read in place.
      SharedPageLease lease;
      const bool leased = table_page_lease(db.file, version, number, &lease);
      const Status read = leased ? status_ok() : read_table_page(db.file, version, number, kPageSize, page);
      const uint8_t* image = leased ? lease.page : page;
      DataPageHead head;
      const uint32_t width = read.ok() && read_data_page_head(std::span<const uint8_t>(image, kPageSize), &head)
                                 ? checked_page_stride(*t, head)
                                 : 0;
      if (!read.ok()) {
        for (uint32_t i = 0; i < count; ++i) {
          if (!builders[i].fresh) continue;
          // A stamp that never matches: the page is tried again next time.
          *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(builders[i].current()) + 4) = c->crc + 1;
        }
      } else if (head.rows != 0 && width != 0 && uint64_t{head.rows} * width < kRowArea + 1) {
        // Every row of the page has its layout: one plan for all of them.
        const RowCellPlan* plan = row_cell_plan(*t, head.levels, head.blob_bits);
        if (plan != nullptr && plan->width == width &&
            g_reading.load(std::memory_order_relaxed) == PassReading::columns) {
          for (uint32_t i = 0; i < count; ++i) {
            Builder& b = builders[i];
            if (!b.fresh && sketches == nullptr) continue;
            builder_scan_page(b, *plan, image, head.rows, width, sketches != nullptr ? &sketches[i] : nullptr);
          }
        } else {
          for (uint32_t k = 0; k < head.rows; ++k) {
            const uint64_t at = 64 + uint64_t{k} * width;
            if (at + width > kPageSize || image[at] != 0) continue;
            for (uint32_t i = 0; i < count; ++i) {
              Builder& b = builders[i];
              if (!b.fresh && sketches == nullptr) continue;
              const CellView cv = plan != nullptr
                                      ? read_planned_cell(width, image + at, *t, *plan, b.column)
                                      : read_row_cell(width, image + at, *t, &head.levels, b.column, &head.blob_bits);
              if (sketches != nullptr) {
                // A cell the engine cannot read counts as empty.
                const CellState state = cv.status.ok() ? cv.state : CellState::read_as_empty;
                profile_feed_cell(sketches[i], b.form, b.type, state, cv.data, cv.length);
              }
              if (!b.fresh) continue;
              const uint8_t* data = nullptr;
              uint64_t length = 0;
              const CellRead r = classify_cell(cv, &data, &length);
              if (r == CellRead::unseen) b.unseen = true;
              if (r == CellRead::value) builder_add_value(b, data, length);
            }
          }
        }
      } else if (head.rows != 0) {
        // A head that does not fit its table: the engine's own read fails
        // there, so the page stays a candidate.
        for (uint32_t i = 0; i < count; ++i) builders[i].unseen = builders[i].fresh || builders[i].unseen;
      }
      shared_page_release(&lease);
    }
    for (uint32_t i = 0; i < count; ++i) {
      Builder& b = builders[i];
      if (b.fresh) {
        if (b.unseen) widen(b.form, b.current());
        if (b.collecting && !builder_finish_filter(b)) status = ErrorCode::out_of_memory;
      }
      ++b.count;
    }
  }
  if (status == ErrorCode::none) {
    for (uint32_t i = 0; i < count; ++i) builder_commit(builders[i], m->entries[builders[i].entry]);
  }
  for (uint32_t i = 0; i < count; ++i) builder_free(builders[i]);
  mem_free(builders);
  mem_free(page);
  return status;
}

void count_stale_pages(const StatsManager* m, const ColumnStats& e, uint32_t* pages, uint32_t* stale) {
  *pages = 0;
  *stale = 0;
  const CatalogVersion* v = m->handle->database.catalog.current;
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, v, kPageKindData, e.table);
  uint32_t page = 0;
  uint32_t at = 0;
  const bool grouped = entry_grouped(e);
  auto page_of = [&](uint32_t i) { return grouped ? e.group_pages[i] : summary_page(e, i); };
  auto stamp_of = [&](uint32_t i) { return grouped ? e.group_stamps[i] : summary_stamp(e, i); };
  while (catalog_pages_next(cursor, &page)) {
    ++*pages;
    while (at < e.pages && page_of(at) < page) ++at;
    const CatalogEntry* c = cat_get(v, page);
    if (at >= e.pages || page_of(at) != page || c == nullptr || stamp_of(at) != c->crc) ++*stale;
  }
}

namespace {

// Profiles are built with the first summaries of a column, and renewed by a
// refresh once a quarter of the pages they were built from changed.
bool profiles_due(const StatsManager* m, const uint32_t* wanted, uint32_t count, bool fresh_entries)
    ZEQ_REQUIRES(m->lock) {
  if (stats_settings().profiles == 0) return false;
  if (fresh_entries) return true;
  if (m->refresh == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const DataProfile* p = m->entries[wanted[i]].profile;
    if (p == nullptr || p->pages_changed_since * 4 > p->pages_at_build) return true;
  }
  return false;
}

// Zeroed sketches, or null when refused (the build goes on without).
ProfileSketch* make_sketches(uint32_t count) {
  void* block = mem_alloc(uint64_t{count} * sizeof(ProfileSketch));
  if (block == nullptr) return nullptr;
  auto* sketches = static_cast<ProfileSketch*>(block);
  for (uint32_t i = 0; i < count; ++i) new (&sketches[i]) ProfileSketch();
  return sketches;
}

void finish_profiles(StatsManager* m, const uint32_t* wanted, uint32_t count, ProfileSketch* sketches, uint32_t rebuilt)
    ZEQ_REQUIRES(m->lock) {
  if (sketches == nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      DataProfile* p = m->entries[wanted[i]].profile;
      if (p != nullptr) p->pages_changed_since += rebuilt;
    }
    return;
  }
  const uint32_t today = stats_today();
  const uint32_t pages = m->entries[wanted[0]].pages;
  for (uint32_t i = 0; i < count; ++i) {
    ColumnStats& e = m->entries[wanted[i]];
    DataProfile* p = entry_profile_ensure(e);
    if (p == nullptr) continue;
    const bool text = e.type >= 4 && e.type <= 7;
    profile_finish(sketches[i], *p, e.form, text, e.type == 1, today, pages);
  }
}

// The rows of a table's pages of one kind, as the catalog counts them.
uint64_t catalog_rows(const CatalogVersion* version, uint8_t kind, uint16_t table) {
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, version, kind, table);
  uint32_t page = 0;
  uint64_t pairs = 0;
  while (catalog_pages_next(cursor, &page)) {
    const CatalogEntry* c = cat_get(version, page);
    if (c != nullptr) pairs += c->rows;
  }
  return pairs;
}

// Whether the column's page bounds alone leave an equality about two pages
// or fewer to read (its values follow the table's order): its filters
// would rule out next to nothing more, at the cost of a filter a page.
bool bounds_suffice(const ColumnStats& e) {
  if (e.pages == 0 || entry_grouped(e)) return false;
  const ValueSummary s = column_value_summary(e);
  return s.valid != 0 && s.fraction * s.pages <= 2.0;
}

// The user's refresh: the key and text columns start collecting, in
// column order, while the filters they may come to fit within the budget
// beside what is held, so that the pass never holds filters the budget
// would drop at once. A page's filter takes at most twice its 10 bits a
// value (blocks are a power of two) and its place in the page arrays.
// A column whose bounds suffice does not start.
void start_filling(StatsManager* m, uint16_t table, const uint32_t* wanted, uint32_t count) ZEQ_REQUIRES(m->lock) {
  CatalogPageCursor cursor;
  const CatalogVersion* version = m->handle->database.catalog.current;
  catalog_pages_begin(cursor, version, kPageKindData, table);
  uint32_t page = 0, pages = 0;
  while (catalog_pages_next(cursor, &page)) ++pages;
  const uint64_t bound = catalog_rows(version, kPageKindData, table) * 10 / 8 * 2 +
                         uint64_t{pages} * (kFilterBlockBytes + 6);
  const uint64_t budget = stats_budget_bytes(m);
  uint64_t held = stats_usage_bytes(m);
  for (uint32_t i = 0; i < count; ++i) {
    ColumnStats& e = m->entries[wanted[i]];
    if (e.form == kFormGeo || e.collecting != 0 || bounds_suffice(e)) continue;
    if (held + bound > budget) break;
    stats_start_collecting(m, e, pages);
    if (e.collecting != 0) held += bound;
  }
}

}  // namespace

void link_profiles_refresh(StatsManager* m, uint16_t table, bool forced) {
  if (m == nullptr || stats_settings().profiles == 0) return;
  Database& db = m->handle->database;
  const TableRecord* t = schema_table_by_id(db.schema, table);
  if (t == nullptr || t->columns == nullptr) return;
  const uint32_t today = stats_today();
  for (uint16_t c = 0; c < t->column_count; ++c) {
    if (t->columns[c].type != 0) continue;
    const LinkProfile* old = link_profile_find(m, table, c);
    if (!forced) {
      if (m->refresh == 0) continue;
      if (old != nullptr) {
        const uint16_t junction = schema_find_junction(db.schema, table, c);
        if (junction != 0 && junction == old->junction) {
          const uint64_t now = catalog_rows(db.catalog.current, kPageKindJunction, junction);
          const uint64_t moved = now > old->links ? now - old->links : old->links - now;
          if (moved * 4 <= old->links) continue;
        } else if (junction == 0 && old->junction == 0 && old->links == 0) {
          continue;
        }
      }
    }
    LinkProfile fresh;
    if (link_profile_build(db, table, c, today, &fresh)) (void)link_profile_put(m, fresh);
  }
}

namespace {

// A table of fewer pages is built at the first ask: its pass costs little.
constexpr uint32_t kDeferredBuildPages = 64;

// True the first time the planner asks for a column that has no entry, of a
// table of kDeferredBuildPages or more, in a database whose statistics live
// in memory only: that query scans, and the next ask builds. A build made
// for one query costs a second pass over the table on top of the query's
// own, which a process that runs one query and exits never earns back; a
// later query of a longer-lived handle finds the statistics as before, one
// query late.
bool first_planner_ask(StatsManager* m, uint16_t table, uint16_t column) ZEQ_REQUIRES(m->lock) {
  if (m->query_build == 0 || m->refresh != 0) return false;
  if (m->handle->statements.plans_only.load(std::memory_order_relaxed) != 0) return false;
  const CatalogVersion* version = m->handle->database.catalog.current;
  if (version == nullptr) return false;
  if (m->sidecar_path != nullptr && stats_database_is_large(version->entry_count)) return false;
  if (!table_has_min_pages(m, table, kDeferredBuildPages)) return false;
  const uint32_t key = uint32_t{table} << 16 | column;
  for (uint32_t i = 0; i < m->asked_once_count; ++i) {
    if (m->asked_once[i] == key) return false;
  }
  if (m->asked_once_count == std::size(m->asked_once)) return false;
  m->asked_once[m->asked_once_count++] = key;
  return true;
}

}  // namespace

ColumnStats* column_stats_get(StatsManager* m, uint16_t table, uint16_t column) {
  if (m == nullptr) return nullptr;
  MutexGuard<RecursiveMutex> guard(m->lock);
  const Schema& schema = m->handle->database.schema;
  if (!column_eligible(schema, table, column)) return nullptr;
  const uint8_t type = schema_table_by_id(schema, table)->columns[column].type;
  const uint8_t form = column_form(type);
  stats_load_table(m, table);
  ColumnStats* e = find_entry(m, table, column);
  if (e == nullptr && first_planner_ask(m, table, column)) return nullptr;
  if (e != nullptr && entry_grouped(*e) && !expand_entry(*e)) clear_entry(*e);
  if (e != nullptr && e->form == form && e->type == type) {
    if (e->form == kFormKey && e->blocks == nullptr) rebuild_key_blocks(*e);
    uint32_t pages = 0, stale = 0;
    count_stale_pages(m, *e, &pages, &stale);
    if (stale == 0) {
      e->last_use_day = stats_today();
      return e;
    }
  }
  const bool built = stats_build_table(m, table);
  e = find_entry(m, table, column);
  if (e == nullptr || e->form != form || e->type != type || (!built && e->pages == 0)) return nullptr;
  e->last_use_day = stats_today();
  return e;
}

bool stats_build_table(StatsManager* m, uint16_t table) {
  if (m == nullptr) return false;
  MutexGuard<RecursiveMutex> guard(m->lock);
  const Schema& schema = m->handle->database.schema;
  // Stored statistics first, so that what the build renews replaces them
  // and the filters of current pages are carried over.
  stats_load_table(m, table);
  stats_take_table_filters(m, table);
  const uint32_t entries_before = m->count;
  for (uint32_t i = 0; i < m->count; ++i) {
    ColumnStats& e = m->entries[i];
    if (e.table == table && entry_grouped(e) && !expand_entry(e)) clear_entry(e);
  }
  const TableRecord* t = schema_table_by_id(schema, table);
  if (t == nullptr) return false;
  for (uint32_t i = 0; i < m->count; ++i) {
    ColumnStats& e = m->entries[i];
    if (e.table != table || e.pages == 0 || column_eligible(schema, table, e.column)) continue;
    clear_entry(e);
    e.collecting = 0;
    e.form = kFormNone;
    m->column_dirty = 1;
  }
  uint32_t wanted[64];
  uint32_t wanted_count = 0;
  bool fresh_entries = false;
  for (uint16_t c = 0; c < t->column_count && c < 64; ++c) {
    if (!column_eligible(schema, table, c)) continue;
    ColumnStats* e = find_entry(m, table, c);
    if (e == nullptr) e = add_entry(m, table, c);
    if (e == nullptr) continue;  // refused: this column stays without statistics
    const uint8_t type = t->columns[c].type;
    if (e->form != column_form(type) || e->type != type) {
      clear_entry(*e);
      e->form = column_form(type);
      e->type = type;
      e->bigrams = 0;
      e->collecting = 0;
      e->useless = 0;
      e->queries = e->pages_tested = e->pages_pruned = 0;
      e->folds = 0;
      e->over_budget = 0;
    }
    fresh_entries = fresh_entries || e->pages == 0;
    wanted[wanted_count++] = static_cast<uint32_t>(e - m->entries);
  }
  if (wanted_count == 0) return false;
  if (m->fill_filters != 0) start_filling(m, table, wanted, wanted_count);
  bool owed = false;
  for (uint32_t i = 0; i < wanted_count; ++i) owed = owed || m->entries[wanted[i]].profile_owed != 0;
  bool due = profiles_due(m, wanted, wanted_count, fresh_entries) || (owed && stats_settings().profiles != 0);
  // A query plans on page summaries alone: while nothing would be saved
  // after this build, the profiles its first build brings wait for their
  // first reader, who builds them then (stats_settle_profiles).
  const CatalogVersion* version = m->handle->database.catalog.current;
  const bool owing = due && m->query_build != 0 && m->refresh == 0 && (fresh_entries || owed) && version != nullptr &&
                     !stats_database_is_large(version->entry_count);
  if (owing) {
    for (uint32_t i = 0; i < wanted_count; ++i) m->entries[wanted[i]].profile_owed = 1;
    due = false;
  }
  ProfileSketch* sketches = due ? make_sketches(wanted_count) : nullptr;
  const uint64_t started = platform::tick_ms();
  uint32_t rebuilt = 0;
  const ErrorCode status = stats_table_pass(m, table, wanted, wanted_count, &rebuilt, sketches);
  const uint64_t ended = platform::tick_ms();
  recount_collecting(m);
  if (status != ErrorCode::none) {
    mem_free(sketches);
    return false;
  }
  m->column_dirty = 1;
  if (m->fill_filters != 0) {
    // A first build learns only now that a column's bounds suffice.
    for (uint32_t i = 0; i < wanted_count; ++i) {
      ColumnStats& e = m->entries[wanted[i]];
      if (e.collecting == 0 || !bounds_suffice(e)) continue;
      drop_filters(e);
      e.collecting = 0;
    }
    recount_collecting(m);
  }
  finish_profiles(m, wanted, wanted_count, sketches, rebuilt);
  const bool profiled = sketches != nullptr;
  if (profiled) {
    for (uint32_t i = 0; i < wanted_count; ++i) m->entries[wanted[i]].profile_owed = 0;
  }
  mem_free(sketches);
  link_profiles_refresh(m, table, profiled);
  if (rebuilt > 0) {
    for (uint32_t i = 0; i < wanted_count; ++i) m->entries[wanted[i]].build_ms = ended >= started ? ended - started : 0;
  }
  stats_enforce_budget(m, table);
  stats_save_after_build(m, m->count > entries_before, rebuilt, m->entries[wanted[0]].pages);
  return true;
}

void stats_settle_profiles(StatsManager* m, uint16_t table) {
  if (m == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  const uint8_t was_query = m->query_build;
  m->query_build = 0;
  // A build may append entries: look again after each.
  for (uint32_t i = 0; i < m->count; ++i) {
    const ColumnStats& e = m->entries[i];
    if (e.profile_owed == 0 || (table != 0 && e.table != table)) continue;
    const uint16_t owner = e.table;
    (void)stats_build_table(m, owner);
    // Built, or not to be had (the table went, sketches were refused): the
    // first build would have gone without them too.
    for (uint32_t k = 0; k < m->count; ++k) {
      if (m->entries[k].table == owner) m->entries[k].profile_owed = 0;
    }
  }
  m->query_build = was_query;
}

void stats_profiles_ready(StatsManager* m, uint16_t table) {
  if (m == nullptr || stats_settings().enabled == 0 || stats_settings().profiles == 0) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  stats_load_table(m, table);
  stats_settle_profiles(m, table);
  const Schema& schema = m->handle->database.schema;
  const TableRecord* t = schema_table_by_id(schema, table);
  if (t == nullptr) return;
  bool missing = false;
  bool held = false;
  for (uint16_t c = 0; c < t->column_count && c < 64 && !missing; ++c) {
    if (!column_eligible(schema, table, c)) continue;
    const ColumnStats* e = find_entry(m, table, c);
    missing = e == nullptr || e->pages == 0 || e->profile == nullptr;
    held = held || (e != nullptr && e->pages != 0);
  }
  if (!missing) return;
  // A larger table is not read for one estimate: its arms without a
  // profile say they know nothing ("unknown") until a refresh builds them.
  if (table_has_min_pages(m, table, kProfileBuildMaxPages + 1)) return;
  // Summaries held without profiles get them as a refresh would give them.
  const uint8_t was_refresh = m->refresh;
  if (held) m->refresh = 1;
  (void)stats_build_table(m, table);
  m->refresh = was_refresh;
}

void stats_start_collecting(StatsManager* m, ColumnStats& e, uint32_t pages) {
  if (e.collecting != 0 || e.useless != 0 || e.over_budget != 0 || pages < kStartCollectingPages) return;
  e.collecting = 1;
  e.queries = e.pages_tested = e.pages_pruned = 0;
  recount_collecting(m);
  planner_memory_reset_column(m, e.table, e.column);
}

bool stats_refresh_table(StatsManager* m, uint16_t table, bool with_filters) {
  if (m == nullptr || stats_settings().enabled == 0) return false;
  MutexGuard<RecursiveMutex> guard(m->lock);
  for (uint32_t i = 0; i < m->count; ++i) {
    ColumnStats& e = m->entries[i];
    if (e.table != table || e.useless == 0) continue;
    e.useless = 0;
    e.queries = e.pages_tested = e.pages_pruned = 0;
    m->column_dirty = 1;
  }
  m->refresh = 1;
  m->fill_filters = with_filters ? 1 : 0;
  const bool built = stats_build_table(m, table);
  m->fill_filters = 0;
  m->refresh = 0;
  recount_collecting(m);
  return built;
}

void set_pass_reading(PassReading reading) { g_reading.store(reading, std::memory_order_relaxed); }

void on_page_read(void* manager, uint16_t table, uint32_t number, uint32_t crc, const uint8_t* image) {
  StatsManager* m = static_cast<StatsManager*>(manager);
  if (m == nullptr || image == nullptr || stats_settings().enabled == 0 || m->page_read.enabled == 0) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  Database& db = m->handle->database;
  const CatalogEntry* c = cat_get(db.catalog.current, number);
  const TableRecord* t = schema_table_by_id(db.schema, table);
  if (c == nullptr || t == nullptr || c->kind != kPageKindData || c->owner != table || c->crc != crc) return;
  bool built = false;
  for (uint32_t i = 0; i < m->count; ++i) {
    ColumnStats& e = m->entries[i];
    if (e.table != table || e.collecting == 0 || e.form == kFormGeo || entry_grouped(e) ||
        e.column >= t->column_count) {
      continue;
    }
    if (t->columns[e.column].type != e.type) continue;
    const uint32_t index = find_summary(e, number);
    if (index == UINT32_MAX || summary_stamp(e, index) != crc) continue;
    // Filters still in the sidecar cover the pages they were saved with;
    // they are read at their first probe, not for a page another column's
    // query reads.
    if (e.stored.held != 0) continue;
    if (e.filter_lengths != nullptr && e.filter_lengths[index] != kNoFilter) continue;
    if (!filter_storage_ready(e)) continue;
    built = build_page_filter(e, index, *t, image) || built;
  }
  if (built) {
    m->column_dirty = 1;
    stats_enforce_budget(m, table);
  }
}

}  // namespace zeq
