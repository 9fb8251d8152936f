/*
 * Answers the query engine's index requests with table scans limited to the pages that may hold
 * matching rows. A hook finds the column's entry through entry_for, collects candidate pages by
 * testing the page summaries, for equality and lists thins them with the value filters, and passes
 * the list to answer, which decides whether the pruning pays. A page is dropped only when a
 * current summary or filter rules it out; one with a missing or outdated summary stays in. Hooks
 * that use an entry hold the manager's recursive lock from lookup to answer, and an empty stream
 * tells the host that the index does not serve the request.
 */
#include "stats/pruning_hooks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/memory.h"
#include "query/index_lookups.h"
#include "query/query_run.h"
#include "query/scan_stages.h"
#include "schema/schema.h"
#include "stats/stats_build.h"
#include "stats/stats_keys.h"
#include "stats/stats_persist.h"

namespace zeq {

namespace {

// Relies on ZeqValue and Value having the same layout; hook_in_list casts a whole array the same
// way, so their sizes must agree too.
const Value& as_value(const ZeqValue* v) { return *reinterpret_cast<const Value*>(v); }

// A growing list of page numbers with no destructor: whoever holds it must release it or hand the
// array on.
struct Candidates {
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  bool failed = false;

  void push(uint32_t page) {
    // Failure sticks: later pushes do nothing, so a walk can run to its end and check once.
    if (failed) return;
    if (count == capacity) {
      // Capacity runs 16, 32, 64 and so on.
      const uint32_t next = capacity == 0 ? 16 : capacity * 2;
      void* grown = mem_realloc(pages, uint64_t{next} * 4);
      if (grown == nullptr) {
        failed = true;
        return;
      }
      pages = static_cast<uint32_t*>(grown);
      capacity = next;
    }
    pages[count++] = page;
  }
  // Leaves `failed` as it is, so the scans can release the list and still report the failure.
  void release() {
    mem_free(pages);
    pages = nullptr;
    count = capacity = 0;
  }
};

// Walks the table's data pages with rows; `keep(index)` is asked for pages
// with a current summary (index into the entry's), every other page is kept.
template <class Keep>
bool scan_pages(StatsManager* m, const ColumnStats& e, Candidates* out, Keep keep) {
  // Catalog pages and summaries both come in ascending page order, so `at` only moves forward and
  // the walk is a single merge.
  const CatalogVersion* v = m->handle->database.catalog.current;
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, v, kPageKindData, e.table);
  uint32_t page = 0;
  uint32_t at = 0;
  while (catalog_pages_next(cursor, &page)) {
    const CatalogEntry* c = cat_get(v, page);
    if (c == nullptr || c->rows == 0) continue;
    while (at < e.pages && summary_page(e, at) < page) ++at;
    // A summary speaks for a page only while its stamp equals the page's present checksum in the
    // catalog. After a rewrite they differ and the page is kept untested.
    const bool current = at < e.pages && summary_page(e, at) == page && summary_stamp(e, at) == c->crc;
    if (!current || keep(at)) out->push(page);
  }
  if (out->failed) out->release();
  return !out->failed;
}

// The key form's walk, block by block where the entry has its block index
// and the catalog its sorted index: an intact block (the table's pages of its
// span are exactly its summaries' pages, each stamp current) whose bounds
// miss the query (`meets(least, greatest)` false) drops all its pages at
// once; an intact block that meets it tests each summary; a block that is
// not intact goes page by page. Pages outside every block are candidates.
template <class Keep, class Meets>
bool scan_key_pages(StatsManager* m, const ColumnStats& e, Candidates* out, Keep keep, Meets meets) {
  // The result is the same set of pages scan_pages would give, in the same ascending order; the
  // blocks merely save tests. With a block of keys 100 to 200 and a query for 250 to 300, one
  // comparison drops all its pages.
  const CatalogVersion* v = m->handle->database.catalog.current;
  CatalogPageCursor probe;
  catalog_pages_begin(probe, v, kPageKindData, e.table);
  if (e.blocks == nullptr || !probe.by_index) return scan_pages(m, e, out, keep);
  // Index keys of one table's data pages are this base plus the page number, so a run of pages is
  // a run of positions in the sorted index.
  const uint64_t base = catalog_index_key(kPageKindData, e.table, 0);
  auto page_at = [&](uint32_t position, uint32_t* page) {
    // Ends at the index's end or at the first key that belongs to another table or page kind.
    if (position >= v->index_count) return false;
    const uint64_t key = v->index[position];
    if (key < base || key - base > 0xFFFFFFFFull) return false;
    *page = static_cast<uint32_t>(key - base);
    return true;
  };
  auto keep_unsummarised = [&](uint32_t page) {
    const CatalogEntry* c = cat_get(v, page);
    if (c != nullptr && c->rows != 0) out->push(page);
  };
  uint32_t position = catalog_version_lower_bound(v, base);
  uint32_t page = 0;
  for (uint32_t b = 0; b < e.block_count; ++b) {
    const KeyBlock& k = e.blocks[b];
    // Pages that lie before the block and in no other block have no usable summary here and are
    // kept if they hold rows.
    while (page_at(position, &page) && page < k.first_page) {
      keep_unsummarised(page);
      ++position;
    }
    const uint32_t end = catalog_version_lower_bound(v, base + uint64_t{k.last_page} + 1);
    // The number of catalog pages in the span must equal the number of summaries. Together with
    // the check of each summary's page below, this shows that no page was added to the span or
    // left it.
    bool intact = end - position == k.count && uint64_t{k.first} + k.count <= e.pages;
    uint64_t sum = 0;
    for (uint32_t i = k.first; intact && i < k.first + k.count; ++i) {
      const CatalogEntry* c = cat_get(v, e.keys[i].page);
      // Every stamp, not only their sum: two changed pages must not cancel out.
      intact = c != nullptr && c->kind == kPageKindData && c->owner == e.table && c->crc == e.keys[i].stamp;
      sum += e.keys[i].stamp;
    }
    intact = intact && sum == k.stamp_sum;
    if (intact) {
      // A block with greatest below least holds no keys, so its pages are dropped without asking
      // meets.
      if (k.greatest >= k.least && meets(k.least, k.greatest)) {
        for (uint32_t i = k.first; i < k.first + k.count; ++i) {
          const CatalogEntry* c = cat_get(v, e.keys[i].page);
          if (c->rows != 0 && keep(i)) out->push(e.keys[i].page);
        }
      }
      position = end;
      continue;
    }
    // The block has changed, so its pages are merged with the summaries one by one, as in
    // scan_pages, starting at the block's first summary.
    uint32_t at = k.first;
    for (; position < end && page_at(position, &page); ++position) {
      const CatalogEntry* c = cat_get(v, page);
      if (c == nullptr || c->rows == 0) continue;
      while (at < e.pages && e.keys[at].page < page) ++at;
      const bool current = at < e.pages && e.keys[at].page == page && e.keys[at].stamp == c->crc;
      if (!current || keep(at)) out->push(page);
    }
    position = end;
  }
  // What is left lies behind the last block, such as pages appended since the blocks were made.
  while (page_at(position, &page)) {
    keep_unsummarised(page);
    ++position;
  }
  if (out->failed) out->release();
  return !out->failed;
}

// The common frame: the entry of the form wanted, or null.
ColumnStats* entry_for(StatsManager* m, uint16_t table, uint16_t column, uint8_t form) {
  // Null also stands for an entry of another form, so a caller may read the summary array of the
  // form it asked for without checking again.
  if (m == nullptr || !column_eligible(m->handle->database.schema, table, column)) return nullptr;
  // The planner's build: it needs the page summaries only.
  MutexGuard<RecursiveMutex> guard(m->lock);
  // The old value is put back instead of 0, because the lock is recursive and an outer call may
  // have set the flag already.
  const uint8_t was_query = m->query_build;
  m->query_build = 1;
  ColumnStats* e = column_stats_get(m, table, column);
  m->query_build = was_query;
  return e != nullptr && e->form == form ? e : nullptr;
}

// The stream hooks start with this, so that any early return leaves the host with a valid "not
// served" answer.
void no_stream(ZeqRowStream* out) { *out = ZeqRowStream{}; }

// Applies the pay rule and hands the scan out; the list is consumed.
void answer(ZeqRowStream* out, const ColumnStats& e, Candidates& c) {
  no_stream(out);
  // Too little pruned means no stream, and the list is released.
  if (!prune_pays(c.count, e.pages)) {
    c.release();
    return;
  }
  // With zero candidates there may be no array yet. The push allocates one and the count goes back
  // to 0, so the scan gets a list that visits no page.
  if (c.pages == nullptr) c.push(0), c.count = 0;  // a list of no pages, still a list
  // Nothing to free: the push failed on a list that had no array.
  if (c.failed) return;
  RowStream scan = open_table_scan(e.table, nullptr);
  if (scan.next == nullptr || !scan_set_page_list(scan, c.pages, c.count)) {
    close_stream(scan);
    // The list is freed here only when no scan was opened; once it was passed to
    // scan_set_page_list it is left to the scan.
    if (scan.next == nullptr) mem_free(c.pages);
    c.pages = nullptr;
    return;
  }
  c.pages = nullptr;
  *out = engine_stream_for_host(scan);
}

// ---- Key form --------------------------------------------------------------------

bool key_in(const KeySummary& s, uint64_t low, uint64_t high) {
  // Two closed ranges overlap when each begins no later than the other ends. A page with greatest
  // below least has no keys and never matches.
  return s.greatest >= s.least && high >= s.least && s.greatest >= low;
}

// Sorted keys: the first not below the page's least must not pass its greatest.
bool list_meets(const KeySummary& s, const uint64_t* keys, uint32_t n) {
  if (s.greatest < s.least) return false;
  // For keys 5 and 40 and a page of 10 to 30, the first key not below 10 is 40, which is past 30,
  // so the page is dropped; a page of 10 to 50 is kept.
  const uint64_t* at = std::lower_bound(keys, keys + n, s.least);
  return at != keys + n && *at <= s.greatest;
}

// ---- Text form ---------------------------------------------------------------------

bool prefix_below(uint64_t ah, uint64_t al, uint64_t bh, uint64_t bl) { return ah != bh ? ah < bh : al < bl; }

// A summary that has seen no text keeps its longest length below its shortest.
bool text_empty(const TextSummary& s) { return s.longest < s.shortest; }

// Each test can prove the text absent, none can prove it present: a kept page may still have no
// match. Prefix, suffix and length must all lie within the page's bounds.
bool text_exact_meets(const TextSummary& s, const TextKey& k) {
  if (text_empty(s)) return false;
  if (prefix_below(k.prefix_high, k.prefix_low, s.low_prefix[0], s.low_prefix[1])) return false;
  if (prefix_below(s.high_prefix[0], s.high_prefix[1], k.prefix_high, k.prefix_low)) return false;
  if (k.suffix < s.low_suffix || k.suffix > s.high_suffix) return false;
  return k.length >= s.shortest && k.length <= s.longest;
}

// Compares prefixes alone, so texts that differ only after the prefix count as equal and the page
// is kept.
bool text_range_meets(const TextSummary& s, uint64_t lh, uint64_t ll, uint64_t hh, uint64_t hl) {
  if (text_empty(s)) return false;
  if (prefix_below(s.high_prefix[0], s.high_prefix[1], lh, ll)) return false;
  return !prefix_below(hh, hl, s.low_prefix[0], s.low_prefix[1]);
}

// False for null, for a value that is no text and for a text that text_key refuses; the callers
// then give up on the index for the whole request.
bool text_value_key(const Value* v, bool bigrams, TextKey* key) {
  return v != nullptr && v->kind == ValueKind::text && text_key(value_bytes(*v), v->payload, bigrams, key);
}

// Must hash a value as the stored filters hashed theirs; a mismatch would drop pages that do hold
// the value.
bool value_probe_hash(const ColumnStats& e, const Value& v, uint64_t* hash) {
  if (e.form == kFormText) {
    if (v.kind != ValueKind::text) return false;
    bool ok = false;
    *hash = folded_text_hash(value_bytes(v), v.payload, &ok);
    return ok;
  }
  uint64_t key = 0;
  if (!value_order_key(e.type, v, &key)) return false;
  *hash = key_hash(key);
  return true;
}

// ---- The value-filter step -----------------------------------------------------------

void probe_filters(StatsManager* m, ColumnStats& e, const Value* values, uint32_t count, Candidates& c)
    ZEQ_REQUIRES(m->lock) {
  if (c.count == 0) return;
  // Filters are gathered from the first equality or list query that leaves candidates. Until some
  // page has one, the candidates stay as they are.
  stats_start_collecting(m, e, e.pages);
  stats_take_stored_filters(m, e);
  if (e.collecting == 0 || e.pages_with_filter == 0 || e.filter_lengths == nullptr) return;
  // Up to 64 values need no allocation. If a larger list is refused memory, the function returns
  // with the candidates untouched, which costs time but no rows.
  uint64_t stack[64];
  uint64_t* hashes = count <= 64 ? stack : static_cast<uint64_t*>(mem_alloc(uint64_t{count} * 8));
  if (hashes == nullptr) return;
  bool hashed = true;
  // One value without a hash stops the filtering altogether, since a page could hold just that
  // value.
  for (uint32_t i = 0; i < count && hashed; ++i) hashed = value_probe_hash(e, values[i], &hashes[i]);
  if (hashed) {
    const CatalogVersion* v = m->handle->database.catalog.current;
    uint32_t tested = 0, pruned = 0, kept = 0, at = 0;
    // The candidates ascend, as the scans made them, so `at` never goes back. Kept pages are moved
    // to the front of the same array; `kept` cannot overtake k.
    for (uint32_t k = 0; k < c.count; ++k) {
      const uint32_t page = c.pages[k];
      while (at < e.pages && summary_page(e, at) < page) ++at;
      const CatalogEntry* entry = cat_get(v, page);
      bool keep = true;
      if (at < e.pages && summary_page(e, at) == page && entry != nullptr && summary_stamp(e, at) == entry->crc &&
          e.filter_lengths[at] != kNoFilter) {
        ++tested;
        const uint16_t n = e.filter_lengths[at];
        const uint8_t* blocks = e.filter_blocks + uint64_t{e.filter_offsets[at]} * kFilterBlockBytes;
        keep = false;
        // The page stays if its filter may contain any one of the values. A filter of length 0
        // skips the loop and drops the page.
        for (uint32_t i = 0; i < count && !keep && n != 0; ++i) keep = sbbf_may_contain(blocks, n, hashes[i]);
        if (!keep) ++pruned;
      }
      if (keep) c.pages[kept++] = page;
    }
    c.count = kept;
    if (tested > 0) {
      ++e.queries;
      e.pages_tested += tested;
      e.pages_pruned += pruned;
    }
    // After at least 8 queries and 256 tested pages, filters that prune under 10 percent are given
    // up: 99 pruned of 1000 drops them (9900 < 10000), 100 of 1000 keeps them.
    if (e.queries > 7 && e.pages_tested > 255 && uint64_t{100} * e.pages_pruned < uint64_t{10} * e.pages_tested) {
      drop_filters(e);
      e.collecting = 0;
      e.useless = 1;
      recount_collecting(m);
      m->column_dirty = 1;
    }
  }
  if (hashes != stack) mem_free(hashes);
}

// ---- Candidate builders ----------------------------------------------------------------

bool key_range_candidates(StatsManager* m, ColumnStats& e, uint64_t low, uint64_t high, Candidates* c) {
  // An inverted range matches nothing: success with an empty list, not a failure.
  if (high < low) return true;
  return scan_key_pages(
      m, e, c, [&](uint32_t i) { return key_in(e.keys[i], low, high); },
      [&](uint64_t least, uint64_t greatest) { return high >= least && greatest >= low; });
}

bool list_candidates(StatsManager* m, ColumnStats& e, const Value* values, uint32_t count, Candidates* c) {
  if (e.form == kFormKey) {
    uint64_t stack[64];
    uint64_t* keys = count <= 64 ? stack : static_cast<uint64_t*>(mem_alloc(uint64_t{count} * 8));
    if (keys == nullptr) return false;
    bool ok = true;
    // A value with no order key in this column type fails the whole list; leaving it out would
    // lose its rows.
    for (uint32_t i = 0; i < count && ok; ++i) ok = value_order_key(e.type, values[i], &keys[i]);
    if (ok) {
      // list_meets and the block test below both search by lower_bound, which needs the keys
      // sorted.
      std::sort(keys, keys + count);
      ok = scan_key_pages(
          m, e, c, [&](uint32_t i) { return list_meets(e.keys[i], keys, count); },
          [&](uint64_t least, uint64_t greatest) {
            // The same test as list_meets, applied to a block's bounds.
            const uint64_t* at = std::lower_bound(keys, keys + count, least);
            return at != keys + count && *at <= greatest;
          });
    }
    if (keys != stack) mem_free(keys);
    return ok;
  }
  TextKey* keys = static_cast<TextKey*>(mem_alloc(uint64_t{count} * sizeof(TextKey)));
  if (keys == nullptr) return false;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) ok = text_value_key(&values[i], false, &keys[i]);
  if (ok) {
    ok = scan_pages(m, e, c, [&](uint32_t i) {
      // Each page is tried against each key until one fits, so the work grows with list length
      // times pages.
      for (uint32_t k = 0; k < count; ++k) {
        if (text_exact_meets(e.texts[i], keys[k])) return true;
      }
      return false;
    });
  }
  mem_free(keys);
  return ok;
}

// Gives 0 for an unknown table or column.
uint8_t column_type(StatsManager* m, uint16_t table, uint16_t column) {
  const TableRecord* t = schema_table_by_id(m->handle->database.schema, table);
  return t != nullptr && column < t->column_count && t->columns != nullptr ? t->columns[column].type : 0;
}

// ---- The hooks -------------------------------------------------------------------------

bool hook_eligible(void* user, uint16_t table, uint16_t column, uint32_t) {
  const StatsManager* m = static_cast<const StatsManager*>(user);
  return m != nullptr && column_eligible(m->handle->database.schema, table, column);
}

void hook_in_list(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* values,
                  uint32_t count, uint64_t) {
  no_stream(out);
  StatsManager* m = static_cast<StatsManager*>(user);
  if (m == nullptr || values == nullptr || count == 0) return;
  // The lock covers lookup, scan, filters and answer, because the entry pointer and its arrays
  // belong to the manager. entry_for locks again, which the recursive mutex allows.
  MutexGuard<RecursiveMutex> guard(m->lock);
  const uint8_t form = column_form(column_type(m, table, column));
  if (form != kFormKey && form != kFormText) return;
  ColumnStats* e = entry_for(m, table, column, form);
  if (e == nullptr) return;
  const Value* v = reinterpret_cast<const Value*>(values);
  Candidates c;
  if (!list_candidates(m, *e, v, count, &c)) return;
  probe_filters(m, *e, v, count, c);
  answer(out, *e, c);
}

void hook_equal(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* value,
                uint64_t context) {
  // A null value becomes a list of none, which hook_in_list leaves unserved.
  hook_in_list(out, user, table, column, value, value == nullptr ? 0 : 1, context);
}

void hook_range(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* low,
                const ZeqValue* high, uint64_t) {
  no_stream(out);
  StatsManager* m = static_cast<StatsManager*>(user);
  if (m == nullptr || (low == nullptr && high == nullptr)) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  const uint8_t form = column_form(column_type(m, table, column));
  if (form != kFormKey && form != kFormText) return;
  ColumnStats* e = entry_for(m, table, column, form);
  if (e == nullptr) return;
  Candidates c;
  if (form == kFormKey) {
    // A missing bound leaves that side open: 0 at the low end, all ones at the high end.
    uint64_t lk = 0, hk = ~uint64_t{0};
    // A bound without an order key gets a second try in date_moment_bound, whose flag tells low
    // from high. If that fails too, the request is not served.
    if (low != nullptr && !value_order_key(e->type, as_value(low), &lk) &&
        !date_moment_bound(e->type, as_value(low), true, &lk)) {
      return;
    }
    if (high != nullptr && !value_order_key(e->type, as_value(high), &hk) &&
        !date_moment_bound(e->type, as_value(high), false, &hk)) {
      return;
    }
    if (!key_range_candidates(m, *e, lk, hk, &c)) return;
  } else {
    TextKey lk, hk;
    // The same open upper end for texts: a prefix of all ones, used unless a high bound replaces
    // it.
    hk.prefix_high = hk.prefix_low = ~uint64_t{0};
    if (low != nullptr && !text_value_key(&as_value(low), false, &lk)) return;
    if (high != nullptr && !text_value_key(&as_value(high), false, &hk)) return;
    const bool ok = scan_pages(m, *e, &c, [&](uint32_t i) {
      return text_range_meets(e->texts[i], lk.prefix_high, lk.prefix_low, hk.prefix_high, hk.prefix_low);
    });
    if (!ok) return;
  }
  answer(out, *e, c);
}

void hook_contains(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* text, uint64_t) {
  no_stream(out);
  StatsManager* m = static_cast<StatsManager*>(user);
  if (m == nullptr || text == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  if (column_form(column_type(m, table, column)) != kFormText) return;
  TextKey needle;
  // The third argument asks for the needle's character pairs, which the page test below needs. An
  // empty needle is not served.
  if (!text_value_key(&as_value(text), true, &needle) || needle.length == 0) return;
  ColumnStats* e = entry_for(m, table, column, kFormText);
  if (e == nullptr) return;
  e->bigram_last_use_day = stats_today();
  if (e->bigrams == 0) {
    // Bigram sets are made only once a contains asks for them.
    clear_entry(*e);
    e->bigrams = 1;
    (void)stats_build_table(m, table);
    // The entry is looked up again after the rebuild and checked anew, since the earlier pointer
    // and the bigram flag need not hold any more.
    e = find_entry(m, table, column);
    if (e == nullptr || e->form != kFormText || e->bigrams == 0) return;
  }
  Candidates c;
  const bool ok = scan_pages(m, *e, &c, [&](uint32_t i) {
    const TextSummary& s = e->texts[i];
    if (text_empty(s) || s.longest < needle.length) return false;
    for (int b = 0; b < 32; ++b) {
      // Any pair of the needle that is missing from the page rules it out: needle bits 0110
      // against page bits 0100 leave 0010, so the page is dropped. Having all pairs does not prove
      // a match.
      if ((needle.bigrams[b] & ~s.bigrams[b]) != 0) return false;
    }
    return true;
  });
  if (ok) answer(out, *e, c);
}

void hook_affix(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* text, uint8_t suffix,
                uint64_t) {
  no_stream(out);
  StatsManager* m = static_cast<StatsManager*>(user);
  if (m == nullptr || text == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  if (column_form(column_type(m, table, column)) != kFormText) return;
  TextKey k;
  if (!text_value_key(&as_value(text), false, &k) || k.length == 0) return;
  ColumnStats* e = entry_for(m, table, column, kFormText);
  if (e == nullptr) return;
  const uint32_t n = k.length;
  Candidates c;
  bool ok;
  if (suffix != 0) {
    const uint64_t low = k.suffix;
    // The known ending bytes sit at the top of the word, and the bytes below them may be anything:
    // with n = 2 the low 48 bits run from zeros to ones. From 8 bytes on the word is full, and the
    // shift would no longer be defined.
    const uint64_t high = n <= 7 ? low | (~uint64_t{0} >> (8 * n)) : low;
    ok = scan_pages(m, *e, &c, [&](uint32_t i) {
      const TextSummary& s = e->texts[i];
      return !text_empty(s) && s.longest >= n && s.low_suffix <= high && s.high_suffix >= low;
    });
  } else {
    uint64_t hh = k.prefix_high, hl = k.prefix_low;
    if (n <= 15) {
      // Fills the unknown bytes of the 16-byte prefix with 0xFF for the upper end. For "abc" the
      // first word runs from 0x6162630000000000 to 0x616263FFFFFFFFFF and the second up to all
      // ones. A text of 16 bytes or more has equal ends.
      for (uint32_t b = n; b < 16; ++b) {
        if (b < 8) {
          hh |= uint64_t{0xFF} << (56 - 8 * b);
        } else {
          hl |= uint64_t{0xFF} << (56 - 8 * (b - 8));
        }
      }
    }
    ok = scan_pages(m, *e, &c,
                    [&](uint32_t i) { return text_range_meets(e->texts[i], k.prefix_high, k.prefix_low, hh, hl); });
  }
  if (ok) answer(out, *e, c);
}

void hook_geo(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, double lat_low, double lat_high,
              double lon_low, double lon_high, uint64_t) {
  no_stream(out);
  StatsManager* m = static_cast<StatsManager*>(user);
  if (m == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  if (column_form(column_type(m, table, column)) != kFormGeo) return;
  ColumnStats* e = entry_for(m, table, column, kFormGeo);
  if (e == nullptr) return;
  // A box past a meridian of ±180 wraps around: stored longitudes never
  // leave [-180, 180], so such a box bounds no longitude. The box widens by
  // a hair so that a point on its edge never falls to rounding.
  const bool wraps = lon_low < -180.0 || lon_high > 180.0;
  const double margin = 1e-9;
  // The wrap test above uses the box as given; after widening, a box that ends exactly at 180
  // would count as wrapping. At 180 degrees the margin is about 1.18e-9.
  lat_low -= margin + std::fabs(lat_low) * 1e-12;
  lat_high += margin + std::fabs(lat_high) * 1e-12;
  lon_low -= margin + std::fabs(lon_low) * 1e-12;
  lon_high += margin + std::fabs(lon_high) * 1e-12;
  Candidates c;
  const bool ok = scan_pages(m, *e, &c, [&](uint32_t i) {
    const GeoSummary& s = e->geos[i];
    // A page without points has inverted bounds. The negated form also drops a page whose latitude
    // bounds are NaN.
    if (!(s.lat_low <= s.lat_high)) return false;
    if (!(lat_high >= s.lat_low && s.lat_high >= lat_low)) return false;
    // A wrapping box is judged by latitude alone.
    return wraps || (lon_high >= s.lon_low && s.lon_high >= lon_low);
  });
  if (ok) answer(out, *e, c);
}

uint8_t hook_advise(void* user, uint16_t table, uint16_t column, uint8_t predicate) {
  return planner_memory_advice(static_cast<StatsManager*>(user), table, column, predicate);
}

void hook_report(void* user, uint16_t table, uint16_t column, uint8_t predicate, uint64_t rows, uint64_t table_rows) {
  planner_memory_note(static_cast<StatsManager*>(user), table, column, predicate, rows, table_rows);
}

// Reports each page's key bounds with a state: 1 for known bounds, 2 for a current summary without
// keys, 0 for unknown. The pages may come in any order, since each is found by its own binary
// search.
bool hook_page_key_ranges(void* user, uint16_t table, uint16_t column, const uint32_t* pages, uint32_t count,
                          uint64_t* lows, uint64_t* highs, uint8_t* states, uint64_t) {
  StatsManager* m = static_cast<StatsManager*>(user);
  if (m == nullptr || pages == nullptr || lows == nullptr || highs == nullptr || states == nullptr) return false;
  MutexGuard<RecursiveMutex> guard(m->lock);
  if (column_form(column_type(m, table, column)) != kFormKey) return false;
  ColumnStats* e = entry_for(m, table, column, kFormKey);
  if (e == nullptr) return false;
  const CatalogVersion* v = m->handle->database.catalog.current;
  for (uint32_t i = 0; i < count; ++i) {
    const KeySummary* s = nullptr;
    uint32_t low = 0, high = e->pages;
    while (low < high) {
      const uint32_t mid = low + (high - low) / 2;
      if (e->keys[mid].page < pages[i]) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    const CatalogEntry* c = cat_get(v, pages[i]);
    // Owner and kind are checked as well as the stamp, because the page numbers come from the
    // caller and need not belong to this table's data.
    if (low < e->pages && e->keys[low].page == pages[i] && c != nullptr && c->owner == table &&
        c->kind == kPageKindData && e->keys[low].stamp == c->crc) {
      s = &e->keys[low];
    }
    if (s == nullptr) {
      // Unknown pages get the full key range, so a caller that looks only at the bounds still
      // keeps them.
      states[i] = 0;
      lows[i] = 0;
      highs[i] = ~uint64_t{0};
    } else if (s->greatest < s->least) {
      states[i] = 2;
      lows[i] = s->least;
      highs[i] = s->greatest;
    } else {
      states[i] = 1;
      lows[i] = s->least;
      highs[i] = s->greatest;
    }
  }
  return true;
}

bool hook_key_of_value(void* user, uint16_t table, uint16_t column, const ZeqValue* value, uint64_t* key) {
  StatsManager* m = static_cast<StatsManager*>(user);
  if (m == nullptr || value == nullptr || key == nullptr) return false;
  const uint8_t type = column_type(m, table, column);
  // The key is comparable with the bounds from hook_page_key_ranges, which are given for key-form
  // columns only.
  if (type == 0 || column_form(type) != kFormKey) return false;
  return value_order_key(type, as_value(value), key);
}

void note_use(void* user, uint16_t table, int16_t column, uint8_t predicate, uint8_t served, uint64_t visited,
              uint64_t tested, uint64_t kept) {
  // A negative column number means there is no column to note the use for.
  if (column < 0) return;
  workload_note(static_cast<StatsManager*>(user), table, static_cast<uint16_t>(column), predicate, served != 0, visited,
                tested, kept);
}

bool recording(void* user, uint16_t table, const ExprNode*) {
  StatsManager* m = static_cast<StatsManager*>(user);
  if (m == nullptr) return false;
  MutexGuard<RecursiveMutex> guard(m->lock);
  return workload_recording_on(m, table);
}

}  // namespace

// The table stores m as a plain pointer, so the manager must outlive its users. Fields not set
// here stay zero.
void stats_hook_table(StatsManager* m, ZeqIndexManager* out) {
  ZeqIndexManager t{};
  t.user = m;
  t.can_use = hook_eligible;
  t.seek_equal = hook_equal;
  t.seek_range = hook_range;
  t.seek_in_list = hook_in_list;
  t.seek_contains = hook_contains;
  t.seek_geo = hook_geo;
  t.seek_affix = hook_affix;
  t.advise = hook_advise;
  t.report_access = hook_report;
  t.page_key_ranges = hook_page_key_ranges;
  t.key_of_value = hook_key_of_value;
  *out = t;
}

// Gives the candidates without the pay rule of answer. On true the caller owns *pages, which may
// be null with a count of 0 when no page can hold the value; false means the index cannot say.
bool equal_candidates(StatsManager* m, uint16_t table, uint16_t column, const Value& value, uint32_t** pages,
                      uint32_t* count) {
  *pages = nullptr;
  *count = 0;
  if (m == nullptr) return false;
  MutexGuard<RecursiveMutex> guard(m->lock);
  const uint8_t form = column_form(column_type(m, table, column));
  if (form != kFormKey && form != kFormText) return false;
  ColumnStats* e = entry_for(m, table, column, form);
  if (e == nullptr) return false;
  Candidates c;
  if (!list_candidates(m, *e, &value, 1, &c)) return false;
  probe_filters(m, *e, &value, 1, c);
  *pages = c.pages;
  *count = c.count;
  return true;
}

bool key_range_pages(StatsManager* m, ColumnStats& e, uint64_t low, uint64_t high, bool by_blocks, uint32_t** pages,
                     uint32_t* count) {
  *pages = nullptr;
  *count = 0;
  if (m == nullptr || e.form != kFormKey) return false;
  MutexGuard<RecursiveMutex> guard(m->lock);
  KeyBlock* blocks = e.blocks;
  // Hiding the block index makes scan_key_pages fall back to the plain page walk, so both ways can
  // be run on one entry.
  if (!by_blocks) e.blocks = nullptr;
  Candidates c;
  const bool ok = key_range_candidates(m, e, low, high, &c);
  // Put back before the failure check, so that no return path loses the blocks; the lock keeps
  // other threads from seeing the entry without them.
  e.blocks = blocks;
  if (!ok) return false;
  *pages = c.pages;
  *count = c.count;
  return true;
}

// The hook keeps m as its user pointer, which note_use and recording cast back.
PredicateHook stats_predicate_hook(StatsManager* m) {
  PredicateHook h;
  h.user = m;
  h.note = note_use;
  h.filter = recording;
  return h;
}

}  // namespace zeq
