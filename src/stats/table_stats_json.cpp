/*
 * Writes the JSON document of a table's statistics: its size, then per column the counts, bounds,
 * index, page pruning and recorded workload. table_stats_json_get_work takes the read lock and
 * calls scan_and_write, where measures_now chooses between measure_table, which gives real counts,
 * and name_columns, which only asks a cursor for names and types. Either way the result is a
 * MeasuredTable whose column array belongs to the caller, and write_column turns its entries into
 * JSON. Measures are kept in the manager's scan cache, under the manager's lock, and found again
 * by table_fingerprint. table_measure_refresh does the measuring without a document, so a later
 * document of the unchanged table can use the kept result.
 */
#include "stats/table_stats_json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/json_writer.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "database/database.h"
#include "eval/aggregates.h"
#include "eval/value_sets.h"
#include "exec/cursor_open.h"
#include "exec/result_cursor.h"
#include "exec/statement_errors.h"
#include "handle/handle_lock.h"
#include "handle/progress.h"
#include "mutation/index_marks.h"
#include "query/json_cells.h"
#include "rows/cell_reads.h"
#include "schema/column_types.h"
#include "schema/schema.h"
#include "stats/data_profile.h"
#include "stats/equal_pages.h"
#include "stats/forms_json.h"
#include "stats/link_profile.h"
#include "stats/page_tally.h"
#include "stats/profile_json.h"
#include "stats/scan_cache.h"
#include "stats/stats_build.h"
#include "stats/stats_json.h"
#include "stats/stats_keys.h"
#include "stats/stats_manager.h"
#include "stats/stats_persist.h"
#include "stats/stats_settings.h"
#include "storage/catalog_entry.h"
#include "storage/catalog_version.h"
#include "storage/rowmap_version.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// Result columns past this number are neither measured nor written: measured_column_count cuts the
// count here, and the arrays are sized from the cut count.
constexpr uint32_t kMaxColumns = 64;
constexpr char kNotBuilt[] = "no statistics are built yet";
// A table of at most this many data pages is measured at its first
// document: the bound within which a first estimate builds its profiles.
constexpr uint32_t kFirstReadMaxPages = kProfileBuildMaxPages;

// In row order: later values are compared with the kept (possibly cut) copy.
void tally_value(ColumnScanTally& t, const Value& v) {
  ++t.values;
  // Equal values hash alike and a HyperLogLog register only keeps a maximum, so a repeated value
  // leaves the distinct estimate as it was.
  hll_add(t.registers, mix64(stats_value_hash(v)));
  // The first value becomes both bounds, so the comparisons below never meet a bound that was not
  // set. For 5, 3, 9: 5 sets both, 3 replaces the minimum and 9 the maximum.
  if (t.seen == 0) {
    t.seen = 1;
    keep_bound_copy(t.min, t.min_bytes, t.min_cut, v);
    keep_bound_copy(t.max, t.max_bytes, t.max_cut, v);
    return;
  }
  if (compare_values_for_reduce(v, t.min) < 0) {
    keep_bound_copy(t.min, t.min_bytes, t.min_cut, v);
  } else if (compare_values_for_reduce(v, t.max) > 0) {
    keep_bound_copy(t.max, t.max_bytes, t.max_cut, v);
  }
}

uint64_t distinct_estimate(const ColumnScanTally& t) {
  if (t.values == 0) return 0;
  // Adding 0.5 before the truncating cast rounds to the nearest whole number: 41.6 becomes 42.1
  // and then 42, while 41.4 becomes 41.
  return static_cast<uint64_t>(hll_estimate(t.registers) + 0.5);
}

// Null is the answer for a type that cannot be indexed: write_index then writes a null index and
// write_pruning gives the reason. A new column type falls into that default until it is listed
// here.
const char* index_form(uint8_t type) {
  switch (static_cast<ColumnType>(type)) {
    case ColumnType::number:
    case ColumnType::date:
    case ColumnType::time:
    case ColumnType::datetime:
    case ColumnType::datetime_ms:
    case ColumnType::datetime_ns: return "key";
    case ColumnType::text16:
    case ColumnType::text32:
    case ColumnType::text128:
    case ColumnType::text1024: return "text";
    case ColumnType::geo_point: return "geo-point";
    default: return nullptr;
  }
}

// Goes by the name alone. Both callers have already passed the type through index_form, so an id
// column of a type without a form is reported as not indexable.
bool is_id_name(const char* name) { return name_equal(name, "id"); }

// The stored mark whose key is exactly this column; false without one.
bool column_mark(DatabaseHandle& h, const TableRecord& t, const char* column, char* words, size_t capacity) {
  // Emptied first, because write_index prints the buffer whatever this function answers; each
  // false return leaves an empty text there.
  words[0] = 0;
  uint32_t count = 0;
  // The first call passes no array and only asks for the count; the second, below, fills an array
  // of that size. No marks ends the search before a zero-byte allocation.
  if (!index_marks_read(h.database, t.name, nullptr, 0, &count).ok() || count == 0) return false;
  auto* marks = static_cast<IndexMark*>(mem_alloc(sizeof(IndexMark) * count));
  if (marks == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) new (&marks[i]) IndexMark();
  uint32_t got = 0;
  bool found = false;
  if (index_marks_read(h.database, t.name, marks, count, &got).ok()) {
    // Bounded by both numbers: got may not exceed what was filled, and count is the number of
    // slots that exist.
    for (uint32_t i = 0; i < got && i < count && !found; ++i) {
      if (name_equal(marks[i].key, column)) {
        std::snprintf(words, capacity, "%s", marks[i].search_modes);
        found = true;
      }
    }
  }
  mem_free(marks);
  return found;
}

// Null stands for a computed column or a type without a form. Otherwise an object is written even
// for an unmarked column, with "on" false and empty words.
void write_index(JsonWriter& w, DatabaseHandle& h, const TableRecord& t, const ColumnRecord* col) {
  json_write_key(w, "index");
  const char* form = col == nullptr ? nullptr : index_form(col->type);
  if (form == nullptr) {
    json_write_null(w);
    return;
  }
  json_begin_object(w);
  // The id column is reported as on without a look at the stored marks, since it is served by the
  // catalog.
  if (is_id_name(col->name)) {
    json_member_bool(w, "on", true);
    json_member_text(w, "kind", "catalog");
    json_member_text(w, "form", form);
    json_member_text(w, "words", "equal range");
  } else {
    char words[64];
    const bool on = column_mark(h, t, col->name, words, sizeof words);
    json_member_bool(w, "on", on);
    json_member_text(w, "kind", "pages");
    json_member_text(w, "form", form);
    json_member_text(w, "words", words);
  }
  json_end_object(w);
}

void write_pruning(JsonWriter& w, DatabaseHandle& h, const TableRecord& t, const ColumnRecord* col, uint16_t index,
                   bool measured) {
  json_write_key(w, "pruning");
  json_begin_object(w);
  const char* reason = nullptr;
  // The first reason that fits wins. The null test has to lead, as the later ones read through
  // col, and geo_point needs a test of its own because index_form accepts it.
  if (col == nullptr) {
    reason = "computed column: no stored values to index";
  } else if (index_form(col->type) == nullptr) {
    reason = "type is not indexable";
  } else if ((col->flags & kColumnFlagNoStats) != 0) {
    reason = "statistics are off for this column (zeq_set_column_stats)";
  } else if (col->type == code_of(ColumnType::geo_point)) {
    reason = "geo-point: 2-D boxes have no single-key estimate";
  } else if (is_id_name(col->name)) {
    reason = "id is always served by the catalog";
  } else if (!measured) {
    // Asking for the entry would build the table's statistics: a full pass.
    reason = kNotBuilt;
  }
  // With a reason the object ends here, so it holds neither page figures nor a "value_filter"
  // member.
  if (reason != nullptr) {
    json_member_text(w, "reason", reason);
    json_end_object(w);
    return;
  }
  StatsManager* m = handle_stats(h);
  ValueSummary summary;
  bool entry = false;
  uint8_t over_budget = 0, useless = 0, collecting = 0, folds = 0;
  uint32_t filter_pages = 0, blocks = 0;
  if (m != nullptr) {
    // The entry is shared, so its figures are copied to locals under the lock and the pointer is
    // not used after this block. The JSON is then written without holding the lock.
    MutexGuard<RecursiveMutex> guard(m->lock);
    ColumnStats* e = column_stats_get(m, t.id, index);
    if (e != nullptr) {
      // Comes before the copies below, so that they show the entry as this call leaves it.
      stats_take_stored_filters(m, *e);
      entry = true;
      summary = column_value_summary(*e);
      over_budget = e->over_budget;
      useless = e->useless;
      collecting = e->collecting;
      folds = e->folds;
      filter_pages = e->pages_with_filter;
      blocks = e->blocks_used;
    }
  }
  if (summary.valid != 0) {
    json_write_key(w, "eq_pages_frac");
    json_fixed(w, summary.fraction, 4);
    json_member_uint(w, "pages", summary.pages);
    json_member_text(w, "label", pruning_label(summary.pages, summary.fraction));
  } else {
    json_member_text(w, "reason", "no values");
  }
  // Null means no entry or a column that collects no filter. Over budget is tested before useless,
  // so a column with both flags is reported as over budget only.
  json_write_key(w, "value_filter");
  if (!entry) {
    json_write_null(w);
  } else if (over_budget != 0) {
    json_begin_object(w);
    json_member_bool(w, "over_budget", true);
    json_end_object(w);
  } else if (useless != 0) {
    json_begin_object(w);
    json_member_bool(w, "useful", false);
    json_end_object(w);
  } else if (collecting == 0) {
    json_write_null(w);
  } else {
    json_begin_object(w);
    json_member_uint(w, "pages", filter_pages);
    // A filter block is 32 bytes, so 100 blocks give 3200. The count is widened before the
    // multiplication, which keeps a large one from wrapping at 32 bits.
    json_member_uint(w, "bytes", uint64_t{blocks} * 32);
    // Each fold halves the 10 bits per value, rounding down: 0 to 3 folds give 10, 5, 2 and 1.
    // From 4 folds on the shift would give 0, so 1 is written instead.
    json_member_uint(w, "bits_per_value", folds < 4 ? 10u >> folds : 1u);
    json_end_object(w);
  }
  json_end_object(w);
}

void write_workload(JsonWriter& w, DatabaseHandle& h, uint16_t table, bool found, uint16_t column) {
  // Indexed by a slot's predicate number, so the order of these names is part of the meaning and
  // kClassCount must match their number.
  static constexpr const char* kClasses[] = {"eq", "range", "in_list", "contains", "affix", "geo-point", "fuzzy"};
  constexpr uint32_t kClassCount = 7;
  StatsManager* m = handle_stats(h);
  bool recording = false;
  uint64_t filters = 0, seeks = 0, visited = 0;
  uint64_t tested[kClassCount] = {}, kept[kClassCount] = {};
  bool present[kClassCount] = {};
  if (m != nullptr) {
    // The sums are gathered in locals under the lock and written after it is released. Several
    // slots may belong to one column, which is why everything is added up and not assigned.
    MutexGuard<RecursiveMutex> guard(m->lock);
    recording = workload_recording_on(m, table);
    for (const ColumnWorkloadSlot& s : m->usage->workload) {
      // Without a stored column the index means nothing, so found being false skips every slot and
      // keeps another column's counters out.
      if (s.in_use == 0 || s.table != table || s.column != column || !found) continue;
      filters += s.filters;
      seeks += s.seeks;
      visited += s.rows_visited;
      // A predicate number outside the name table still counts in the three totals above, but is
      // kept from indexing past the class arrays.
      if (s.predicate < kClassCount) {
        present[s.predicate] = true;
        tested[s.predicate] += s.rows_tested;
        kept[s.predicate] += s.rows_kept;
      }
    }
  }
  json_write_key(w, "workload");
  json_begin_object(w);
  json_member_bool(w, "recording", recording);
  if (!recording) {
    const MemoryMode mode = stats_settings().workload_memory;
    const char* reason = mode == MemoryMode::automatic
                             ? "auto mode records large databases only; agent hosts enable it with "
                               "zeq_set_workload_memory(2)"
                         : mode == MemoryMode::off
                             ? "workload memory is off (zeq_set_workload_memory)"
                             : "table under 8 pages: a filter reads it whole cheaply, no index can pay off";
    json_member_text(w, "reason", reason);
  }
  if (found) {
    json_member_uint(w, "filters", filters);
    json_member_uint(w, "seeks", seeks);
    // Filters that did not seek count as scans: 10 filters with 4 seeks give 6. The test keeps the
    // unsigned difference from wrapping should seeks be the larger number.
    json_member_uint(w, "scans", filters >= seeks ? filters - seeks : 0);
    // A whole-number average, rounded down: 100 rows visited over 3 filters give 33. No filters
    // give 0 and avoid a division by zero.
    json_member_uint(w, "rows_visited_avg", filters == 0 ? 0 : visited / filters);
    json_write_key(w, "classes");
    json_begin_array(w);
    for (uint32_t c = 0; c < kClassCount; ++c) {
      if (present[c]) json_text(w, kClasses[c]);
    }
    json_end_array(w);
    json_write_key(w, "selectivity");
    json_begin_array(w);
    for (uint32_t c = 0; c < kClassCount; ++c) {
      // A class that was used but tested no rows stays in "classes" and is left out here, where
      // its share would have a zero divisor.
      if (tested[c] == 0) continue;
      json_begin_object(w);
      json_member_text(w, "class", kClasses[c]);
      json_member_uint(w, "rows", tested[c]);
      json_member_uint(w, "kept", kept[c]);
      json_write_key(w, "share");
      json_share(w, kept[c], tested[c], 4);
      json_end_object(w);
    }
    json_end_array(w);
  }
  json_end_object(w);
}

void write_bound(JsonWriter& w, const char* key, const MeasuredColumn& c, const Value& v, bool measured) {
  json_write_key(w, key);
  // A measured column holding only nones and empties has seen still at 0; its bounds were never
  // set and must not be printed.
  if (!measured || c.seen == 0) {
    json_write_null(w);
    return;
  }
  ResultCell cell;
  // State 0 makes the cell an ordinary value; read_table counts state 1 as a none and state 2 as
  // an empty.
  cell.state = 0;
  cell.value = v;
  json_write_cell(w, cell, 0, nullptr, -1, false);
}

// Null keeps "not known" apart from a measured count of 0.
void write_count(JsonWriter& w, const char* key, uint64_t n, bool measured) {
  if (measured) {
    json_member_uint(w, key, n);
  } else {
    json_member_null(w, key);
  }
}

// Unmeasured: the counts and bounds, which only a read of the rows gives,
// are null; what the schema, the marks and the usage counters tell is kept.
void write_column(JsonWriter& w, DatabaseHandle& h, const TableRecord& t, const MeasuredColumn& c, bool measured) {
  const ColumnLookup look = find_column_by_name(t, c.name);
  // Null when the result column matches no stored one. write_pruning and write_workload then
  // ignore look.index, so passing it on below does no harm.
  const ColumnRecord* col = look.found && t.columns != nullptr ? &t.columns[look.index] : nullptr;
  json_begin_object(w);
  json_member_text(w, "name", c.name);
  // A negative type from the cursor marks a column without a stored type and is written as the
  // computed type code.
  json_column_type(w, c.type < 0 ? kComputedTypeCode : static_cast<uint32_t>(c.type));
  write_count(w, "values", c.values, measured);
  write_count(w, "nones", c.nones, measured);
  write_count(w, "empties", c.empties, measured);
  write_count(w, "distinct_est", c.distinct, measured);
  write_bound(w, "min", c, c.min, measured);
  write_bound(w, "max", c, c.max, measured);
  // Written only when set, so a missing flag tells the reader that the bound is shown whole.
  if (c.min_cut != 0) json_member_bool(w, "min_cut", true);
  if (c.max_cut != 0) json_member_bool(w, "max_cut", true);
  json_member_bool(w, "statistics", col == nullptr || (col->flags & kColumnFlagNoStats) == 0);
  write_index(w, h, t, col);
  write_pruning(w, h, t, col, look.index, measured);
  write_data_profile_json(w, h, t.id, col != nullptr, look.index);
  write_workload(w, h, t.id, col != nullptr, look.index);
  json_end_object(w);
}

// The running key is shifted and added to the word before mixing, so the result depends on the
// order of the words and not just on which ones went in. Every caller must therefore feed the same
// words in the same order.
uint64_t fold_in(uint64_t k, uint64_t word) { return mix64(k ^ (word + 0x9E3779B97F4A7C15ull + (k << 6) + (k >> 2))); }

// Everything one full read of the table depends on: each data page as the
// catalog lists it (its number, checksum, row counts and stored frame), the
// row map's extent, the columns and the zone. *pages: the data page count.
uint64_t table_fingerprint(const DatabaseHandle& h, const TableRecord& t, uint32_t* pages) {
  uint64_t k = fold_in(0, t.id);
  PageIterator it;
  page_iter_init(&it, h.database.catalog, kPageKindData, t.id);
  uint32_t count = 0, page = 0;
  while (page_iter_next(&it, &page)) {
    ++count;
    k = fold_in(k, page);
    const CatalogEntry* e = cat_get(h.database.catalog, page);
    // A listed page without a catalog entry still counts through its number, which was folded in
    // above.
    if (e == nullptr) continue;
    // Two fields share one word, the first in the upper 32 bits: a crc of 1 with 5 rows gives
    // 4294967301.
    k = fold_in(k, (uint64_t{e->crc} << 32) | e->rows);
    k = fold_in(k, (uint64_t{e->dead} << 32) | e->stored_length);
    k = fold_in(k, (e->frame_page << 2) | e->slot);
  }
  *pages = count;
  k = fold_in(k, count);
  // Opened for its extent alone, so that a fresh handle that has read
  // nothing yet computes what the read that measured the table computed.
  const Outcome<TableRowMap*> rowmap = database_open_rowmap(h.database, t.id);
  if (rowmap.status.ok() && rowmap.value != nullptr) {
    const RowMapVersion* v = rowmap.value->version;
    // All ones stands for a row map without a version, so that it differs from a version that
    // covers 0.
    k = fold_in(k, v == nullptr ? ~uint64_t{0} : v->covered);
  }
  for (uint16_t c = 0; t.columns != nullptr && c < t.column_count; ++c) {
    const ColumnRecord& col = t.columns[c];
    k = fold_in(k, (uint64_t{col.type} << 8) | col.flags);
    k = fold_in(k, hash_folded_text(col.name, strnlen(col.name, sizeof col.name), 0) ^ col.name[0]);
  }
  // The offset may be negative; the cast gives it a fixed unsigned form, -60 becoming 4294967236,
  // so the same zone folds in the same word each time.
  return fold_in(k, static_cast<uint32_t>(handle_zone_minutes(h)));
}

// A read is kept only while nothing else than the table's own pages can
// change its answer: not inside a transaction (its own writes show), not
// for computed columns (their formulas read the clock and other tables),
// not for links (their pairs live in the junction's pages).
bool read_may_be_kept(const DatabaseHandle& h, const TableRecord& t) {
  // The null test matters beyond this function: when the answer is true, measure_table, read_pages
  // and table_measure_refresh lock the manager without testing it again.
  if (h.write.txn.open != 0 || handle_stats(h) == nullptr || t.columns == nullptr) return false;
  for (uint16_t c = 0; c < t.column_count; ++c) {
    if ((t.columns[c].flags & kColumnFlagComputed) != 0) return false;
    if (t.columns[c].type == code_of(ColumnType::link)) return false;
  }
  return true;
}

// Sets the thread's session offset for the life of the object and puts the old one back on every
// way out of the scope.
struct ZoneScope {
  int32_t saved;
  // The old offset is saved in the initializer, which runs before the body changes it.
  explicit ZoneScope(int32_t minutes) : saved(thread_session_offset()) { (void)set_thread_session_offset(minutes); }
  ~ZoneScope() { (void)set_thread_session_offset(saved); }
  // Not copyable, since a second object would restore the offset a second time, possibly after
  // someone else had set it.
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;
};

// Asks the cursor for name and type, so it has to run before the cursor is closed.
void measure_column(ResultCursor* cursor, uint32_t i, const ColumnScanTally& tally, MeasuredColumn* c) {
  if (result_column_name_impl(cursor, static_cast<int32_t>(i), c->name, sizeof c->name) < 0) c->name[0] = 0;
  c->name[sizeof c->name - 1] = 0;
  c->type = result_column_type_impl(cursor, static_cast<int32_t>(i));
  c->values = tally.values;
  c->nones = tally.nones;
  c->empties = tally.empties;
  c->distinct = distinct_estimate(tally);
  c->seen = tally.seen;
  c->min_cut = tally.min_cut;
  c->max_cut = tally.max_cut;
  // Bounds are copied into the column's own buffers because read_table frees the tallies while the
  // measured column lives on.
  copy_bound(c->min, c->min_bytes, tally.min);
  copy_bound(c->max, c->max_bytes, tally.max);
}

// Whether the cursor's columns are the table's stored columns in order, read
// by a plain scan that no row budget can stop.
bool reads_stored_columns(const ResultCursor* c, const TableRecord& t) {
  // The test for a null run stands before the read of its budget, and read_table relies on it too:
  // it uses cursor->run->ctx only after this function has said yes.
  if (c->listing != 0 || c->spool != 0 || c->run == nullptr || c->run->ctx.work_budget != 0 ||
      c->column_count != t.column_count || t.column_count == 0) {
    return false;
  }
  for (uint32_t i = 0; i < c->column_count; ++i) {
    const ResultColumn& r = c->columns[i];
    // A negative slot number means the column is not of that kind. Demanding r.column == i makes
    // tally i belong to stored column i, which the page read needs.
    if (r.expression != nullptr || r.aggregate_slot >= 0 || r.group_slot >= 0 || r.computed_slot >= 0 ||
        r.table != static_cast<int16_t>(t.id) || r.column != i) {
      return false;
    }
  }
  return true;
}

// The tallies from the table's pages, the kept tallies of unchanged pages
// reused; the set is taken out of the manager's cache for the read (its lock
// is not held while pages are read) and given back after it.
PageReadAnswer read_pages(DatabaseHandle& h, const TableRecord& t, const RowContext& context, ColumnScanTally* tallies,
                          uint64_t* rows) {
  // Not tested for null: read_table comes here only when from_pages is set, which measure_table
  // takes from read_may_be_kept.
  StatsManager* manager = handle_stats(h);
  TablePageTallies* set = nullptr;
  {
    MutexGuard<RecursiveMutex> guard(manager->lock);
    set = scan_cache_take_pages(manager->scans, t.id);
  }
  if (set == nullptr) {
    void* block = mem_alloc(sizeof(TablePageTallies));
    // Running out of memory here is not an error of the read; read_table falls back to the cursor.
    if (block == nullptr) return PageReadAnswer::declined;
    set = new (block) TablePageTallies();
  }
  const PageReadAnswer answer = tally_table_pages(context, t, set, tallies, rows);
  // A set from an unfinished read is dropped and not given back, so the cache never gets it. The
  // tallies may be partly filled by now, which the caller has to undo.
  if (answer != PageReadAnswer::read) {
    scan_cache_free_pages(set);
    return answer;
  }
  MutexGuard<RecursiveMutex> guard(manager->lock);
  scan_cache_keep_pages(&manager->scans, set);
  return answer;
}

// The internal query over the whole table, opened unread.
Outcome<ResultCursor*> open_table_cursor(DatabaseHandle& h, const TableRecord& t) {
  char text[200];
  // The precision stops at the field's size, so a name that fills it without a terminator is not
  // read past its end.
  const int n = std::snprintf(text, sizeof text, "from %.*s", static_cast<int>(strnlen(t.name, sizeof t.name)), t.name);
  // snprintf answers the length it wanted to write. 199 characters and the terminator just fill
  // the buffer; anything longer was cut and would name another table, so it is refused.
  if (n < 1 || n > 199) return {status_of(ErrorCode::invalid_argument), nullptr};
  // Raised only around the open and lowered before any error is looked at, so each return below
  // leaves the depth balanced.
  ++h.statements.internal_query_depth;
  CursorOpened opened = cursor_open(h, text, n, true);
  --h.statements.internal_query_depth;
  if (opened.cursor == nullptr) {
    // Looks for a cause in turn: the open's own code, the handle's last error, then a reported
    // engine bug. Thus a null cursor never comes back with a status of none.
    ErrorCode code = opened.code;
    if (code == ErrorCode::none && h.last_error != 0) code = static_cast<ErrorCode>(h.last_error);
    if (code == ErrorCode::none) {
      code = static_cast<ErrorCode>(-report_engine_bug(&h, "zeq.c_api_introspect.table_stats_json_get_work", __LINE__));
    }
    return {status_of(code), nullptr};
  }
  return {status_ok(), opened.cursor};
}

uint32_t measured_column_count(const ResultCursor* cursor) {
  const int32_t n = result_column_count_impl(cursor);
  // A negative answer counts as no columns; 70 columns are cut to 64.
  if (n < 0) return 0;
  return static_cast<uint32_t>(n) > kMaxColumns ? kMaxColumns : static_cast<uint32_t>(n);
}

// The result columns' names and types alone, no row read: what a document
// of a table not measured yet shows of its columns.
Status name_columns(DatabaseHandle& h, const TableRecord& t, MeasuredTable* m) {
  const Outcome<ResultCursor*> opened = open_table_cursor(h, t);
  if (!opened.status.ok()) return opened.status;
  ResultCursor* cursor = opened.value;
  const uint32_t columns = measured_column_count(cursor);
  // At least one slot is asked for, so that a result without columns does not make a zero-byte
  // request and null can only mean that memory ran out.
  auto* named = static_cast<MeasuredColumn*>(mem_alloc(sizeof(MeasuredColumn) * (columns == 0 ? 1 : columns)));
  if (named == nullptr) {
    result_close_impl(cursor);
    return status_of(ErrorCode::out_of_memory);
  }
  for (uint32_t i = 0; i < columns; ++i) {
    MeasuredColumn& c = *new (&named[i]) MeasuredColumn();
    if (result_column_name_impl(cursor, static_cast<int32_t>(i), c.name, sizeof c.name) < 0) c.name[0] = 0;
    c.name[sizeof c.name - 1] = 0;
    c.type = result_column_type_impl(cursor, static_cast<int32_t>(i));
  }
  result_close_impl(cursor);
  // The array now belongs to *m. The row count is not set here; scan_and_write fills it from the
  // catalog.
  m->table = t.id;
  m->columns = columns;
  m->column = named;
  return status_ok();
}

// Reads the table once into *m (its columns accounted): from its pages when
// `from_pages` allows and the cursor's columns are the stored ones, else
// through the cursor.
Status read_table(DatabaseHandle& h, const TableRecord& t, bool from_pages, MeasuredTable* m) {
  // The cursor is opened even when the pages are read directly: it supplies the names, the types
  // and the row context for that read.
  const Outcome<ResultCursor*> opened = open_table_cursor(h, t);
  if (!opened.status.ok()) return opened.status;
  ResultCursor* cursor = opened.value;
  const uint32_t columns = measured_column_count(cursor);
  const uint32_t slots = columns == 0 ? 1 : columns;
  auto* tallies = static_cast<ColumnScanTally*>(mem_alloc(sizeof(ColumnScanTally) * slots));
  auto* measured = static_cast<MeasuredColumn*>(mem_alloc(sizeof(MeasuredColumn) * slots));
  if (tallies == nullptr || measured == nullptr) {
    mem_free(tallies);
    mem_free(measured);
    result_close_impl(cursor);
    return status_of(ErrorCode::out_of_memory);
  }
  for (uint32_t i = 0; i < columns; ++i) new (&tallies[i]) ColumnScanTally();
  uint64_t rows = 0;
  ErrorCode failed = ErrorCode::none;
  // The order of the tests is needed: reads_stored_columns proves that cursor->run exists before
  // its context is passed on.
  const bool by_pages = from_pages && reads_stored_columns(cursor, t) &&
                        read_pages(h, t, cursor->run->ctx, tallies, &rows) == PageReadAnswer::read;
  if (!by_pages) {
    // A page read that gave up may have left part of its counts behind. Starting from fresh
    // tallies and 0 rows keeps the cursor's pass from counting those rows twice.
    for (uint32_t i = 0; i < columns; ++i) new (&tallies[i]) ColumnScanTally();
    rows = 0;
  }
  while (!by_pages) {
    // Negative is an error code with its sign turned, 0 is the end and a positive answer is one
    // row.
    const int32_t r = result_next_impl(cursor);
    if (r < 0) {
      failed = static_cast<ErrorCode>(-r);
      break;
    }
    if (r == 0) break;
    ++rows;
    for (uint32_t i = 0; i < columns; ++i) {
      const CursorSlot* s = cursor_slot(cursor, static_cast<int32_t>(i));
      // Each column of a row adds to exactly one of nones, empties and values, so on this path the
      // three sum to the row count. A missing slot counts as a none.
      if (s == nullptr || s->state == 1) {
        ++tallies[i].nones;
      } else if (s->state == 2) {
        ++tallies[i].empties;
      } else {
        tally_value(tallies[i], s->value);
      }
    }
  }
  // The run is asked for an error after either path, so that a read that ended early is not passed
  // off as a whole one.
  if (failed == ErrorCode::none && cursor->run != nullptr) failed = query_run_error(cursor->run);
  if (failed == ErrorCode::none) {
    for (uint32_t i = 0; i < columns; ++i) measure_column(cursor, i, tallies[i], new (&measured[i]) MeasuredColumn());
  }
  result_close_impl(cursor);
  mem_free(tallies);
  if (failed != ErrorCode::none) {
    mem_free(measured);
    return status_of(failed);
  }
  // *m is written on success only; after a failure it holds nothing from here that the caller
  // would have to free.
  m->table = t.id;
  m->rows = rows;
  m->columns = columns;
  m->column = measured;
  return status_ok();
}

// The measured columns of the table: the kept read while the table is as
// it was then, else a new read, kept for the next call where it may be.
Status measure_table(DatabaseHandle& h, const TableRecord& t, MeasuredTable* m, uint32_t* pages) {
  StatsManager* manager = handle_stats(h);
  const bool keep = read_may_be_kept(h, t);
  if (keep) {
    // Also sets *pages, so the early return on a kept measure still gives the caller its page
    // count.
    const uint64_t fingerprint = table_fingerprint(h, t, pages);
    // The guard ends with this block, so the lock is free again before read_table starts on the
    // rows.
    MutexGuard<RecursiveMutex> guard(manager->lock);
    // A measure a refresh kept beside the file comes in with the table's
    // other stored statistics.
    stats_load_table(manager, t.id);
    const MeasuredTable* kept = scan_cache_find(manager->scans, t.id, fingerprint);
    if (kept != nullptr) {
      const uint32_t slots = kept->columns == 0 ? 1 : kept->columns;
      // The kept measure belongs to the cache and may go once the lock is released, so the caller
      // gets a copy. If that allocation fails, the code goes on to a new read instead of reporting
      // an error.
      auto* columns = static_cast<MeasuredColumn*>(mem_alloc(sizeof(MeasuredColumn) * slots));
      if (columns != nullptr) {
        for (uint32_t i = 0; i < kept->columns; ++i) {
          MeasuredColumn& c = *new (&columns[i]) MeasuredColumn(kept->column[i]);
          // The bounds are copied again into the new column's buffers, so that they do not lean on
          // the cache's bytes.
          copy_bound(c.min, c.min_bytes, kept->column[i].min);
          copy_bound(c.max, c.max_bytes, kept->column[i].max);
        }
        *m = *kept;
        // Must follow the assignment above, which brings in the cache's own array pointer. Without
        // this line the caller's mem_free would release memory that the cache still uses.
        m->column = columns;
        return status_ok();
      }
    }
  }
  const Status read = read_table(h, t, keep, m);
  if (!read.ok()) return read;
  // The read loads the row map, which is part of the fingerprint.
  m->fingerprint = table_fingerprint(h, t, pages);
  // The result of the put is ignored: if the measure is not kept, this call still has its answer
  // and a later one reads again.
  if (keep) {
    MutexGuard<RecursiveMutex> guard(manager->lock);
    (void)scan_cache_put(&manager->scans, *m);
  }
  return status_ok();
}

// The table's data pages and the live rows on them, as the catalog lists
// them: no page is read.
void count_table_pages(const DatabaseHandle& h, const TableRecord& t, uint32_t* pages, uint64_t* rows) {
  PageIterator it;
  page_iter_init(&it, h.database.catalog, kPageKindData, t.id);
  uint32_t count = 0, page = 0;
  uint64_t live = 0;
  while (page_iter_next(&it, &page)) {
    ++count;
    const CatalogEntry* e = cat_get(h.database.catalog, page);
    // A page without a catalog entry is counted as a page but adds no rows.
    if (e != nullptr) live += e->rows;
  }
  *pages = count;
  *rows = live;
}

// Whether the document measures the table now. A table of a few pages is
// read at once, within the bound a first estimate builds its profiles in.
// A larger one is read only once statistics of it were built (a refresh or
// a query's build left summaries, profiles or a measure, in memory or beside
// the file), or when nothing could ever build them (statistics off, no
// manager, no column that takes statistics and a read that is never kept):
// its first document on a fresh handle reads no data page.
bool measures_now(DatabaseHandle& h, const TableRecord& t, uint32_t pages) {
  if (pages <= kFirstReadMaxPages || stats_settings().enabled == 0) return true;
  StatsManager* m = handle_stats(h);
  if (m == nullptr) return true;
  bool buildable = read_may_be_kept(h, t);
  // Looks for one column that takes statistics, and only if the read itself cannot be kept; the
  // loop stops at the first found.
  for (uint16_t c = 0; c < t.column_count && !buildable; ++c) buildable = column_eligible(h.database.schema, t.id, c);
  if (!buildable) return true;
  MutexGuard<RecursiveMutex> guard(m->lock);
  // Loading comes before the searches, otherwise statistics stored beside the file would go
  // unnoticed on a fresh handle.
  stats_load_table(m, t.id);
  for (uint32_t i = 0; i < m->count; ++i) {
    // An entry with 0 pages exists but was not built, so it does not count.
    if (m->entries[i].table == t.id && m->entries[i].pages != 0) return true;
  }
  for (uint32_t i = 0; i < m->link_count; ++i) {
    if (m->links[i].table == t.id) return true;
  }
  if (m->scans == nullptr) return false;
  for (const MeasuredTable& kept : m->scans->tables) {
    // A null column array marks a free place in the cache, whose table number must not be
    // believed.
    if (kept.column != nullptr && kept.table == t.id) return true;
  }
  for (const TablePageTallies* set : m->scans->page_sets) {
    if (set != nullptr && set->table == t.id) return true;
  }
  return false;
}

Status scan_and_write(DatabaseHandle& h, const TableRecord& t, char* out, int64_t capacity, int64_t* length,
                      bool* built) {
  MeasuredTable m;
  uint32_t pages = 0;
  uint64_t live = 0;
  count_table_pages(h, t, &pages, &live);
  const bool measured = measures_now(h, t, pages);
  *built = measured;
  const Status got = measured ? measure_table(h, t, &m, &pages) : name_columns(h, t, &m);
  // Nothing has been written to the output yet and no column array is owned, so the return needs
  // no cleanup.
  if (!got.ok()) return got;
  // The live rows in the catalog stand in for the count that a read would have given.
  if (!measured) m.rows = live;

  // Set before the first bound is written, so dates and times are formatted under the handle's
  // zone; the thread's own offset returns when the function ends.
  ZoneScope zone(handle_zone_minutes(h));
  JsonWriter w;
  json_writer_init_for_buffer(w, out, static_cast<uint64_t>(capacity));
  json_begin_object(w);
  json_write_key(w, "table");
  json_write_string(w, t.name, strnlen(t.name, sizeof t.name));
  json_member_uint(w, "rows", m.rows);
  json_member_uint(w, "pages", pages);
  json_member_bool(w, "built", measured);
  if (!measured) json_member_text(w, "basis", "unknown");
  json_write_key(w, "sorted_by");
  // An empty sort column name means that the table is not kept sorted, which is written as null.
  if (t.sort_column[0] != 0) {
    char sorted[96];
    const int n = std::snprintf(sorted, sizeof sorted, "%.*s %s",
                                static_cast<int>(strnlen(t.sort_column, sizeof t.sort_column)), t.sort_column,
                                t.sort_descending != 0 ? "desc" : "asc");
    json_write_string(w, sorted, n > 0 ? static_cast<uint64_t>(n) : 0);
  } else {
    json_write_null(w);
  }
  json_write_key(w, "columns");
  json_begin_array(w);
  for (uint32_t i = 0; i < m.columns; ++i) write_column(w, h, t, m.column[i], measured);
  json_end_array(w);
  write_table_forms_json(w, h, t.id);
  write_link_profiles_json(w, h, t);
  json_end_object(w);
  // Freed before the writer's result is looked at, so the error return and the normal one both
  // release it.
  mem_free(m.column);
  // A document that does not finish properly is reported here, and *length then keeps the 0 set by
  // the caller.
  const ErrorCode code = json_finish_into_buffer(w, out, static_cast<uint64_t>(capacity));
  if (code != ErrorCode::none) return status_of(code);
  *length = static_cast<int64_t>(w.len);
  return status_ok();
}

}  // namespace

const char* pruning_label(uint32_t pages, double f) {
  // Size is judged first, so 7 pages are a small table whatever the fraction. With 10 pages, 0.15
  // means 1.5 pages and is clustered, 0.25 means 2.5 pages and is partial, and 0.5 is scattered.
  if (pages < 8) return "small_table";
  if (f <= 0.05 || pages * f <= 2.0) return "clustered";
  if (f <= 0.3) return "partial";
  return "scattered";
}

void table_measure_refresh(DatabaseHandle& h, uint16_t table) {
  const TableRecord* t = schema_table_by_id(h.database.schema, table);
  // A measure that may not be kept would be thrown away at once, so no work is done for it.
  if (t == nullptr || !read_may_be_kept(h, *t)) return;
  read_lock(&h);
  handle_enter_call(h);
  MeasuredTable m;
  uint32_t pages = 0;
  if (measure_table(h, *t, &m, &pages).ok()) {
    // This copy is not needed; the refresh only wants what measure_table left in the cache.
    mem_free(m.column);
    StatsManager* manager = handle_stats(h);
    MutexGuard<RecursiveMutex> guard(manager->lock);
    // Set under the lock, and also when the kept measure still matched and nothing was read.
    manager->measure_pending = 1;
  }
  handle_leave(h);
  read_unlock(&h);
}

Status table_stats_json_get_work(DatabaseHandle& h, const char* table, char* out, int64_t capacity, int64_t* length,
                                 bool* built) {
  *length = 0;
  bool measured = false;
  // Refused before any lock is taken, so this return has nothing to undo.
  if (out == nullptr || capacity < 2) return status_of(ErrorCode::invalid_argument);
  // Leaves an empty text in the buffer when the table is not found.
  out[0] = 0;
  // From here on there is one way out, so op_end and read_unlock run whatever the result.
  read_lock(&h);
  (void)op_begin(h);
  Status result;
  // A null name is treated like an unknown one and answers table_not_found.
  const TableRecord* t = table == nullptr ? nullptr : table_named(h.database.schema, table);
  if (t == nullptr) {
    result = status_of(ErrorCode::table_not_found);
  } else {
    result = scan_and_write(h, *t, out, capacity, length, &measured);
  }
  // The pointer is optional. A failed document reports false even if the table had been measured.
  if (built != nullptr) *built = result.ok() && measured;
  op_end(h);
  read_unlock(&h);
  return result;
}

}  // namespace zeq
