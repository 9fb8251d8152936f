/*
 * Writes one table's statistics as a JSON document. write_stats_dump_json loads or builds the
 * entries under the manager's lock, then hands the columns to write_column, which adds the filter,
 * the profile and the first page summaries. Pages are reached through a PageView, which hides
 * whether an entry keeps one summary per page or one per run of pages. Summaries hold order keys
 * and packed prefixes rather than values, so key_value_text and json_text_prefix turn those back
 * into text.
 */
#include "stats/stats_dump_json.h"

#include <cstdio>
#include <cstring>

#include "core/civil_time.h"
#include "core/text_fold.h"
#include "schema/column_types.h"
#include "schema/schema.h"
#include "stats/data_profile.h"
#include "stats/stats_build.h"
#include "stats/stats_json.h"
#include "stats/stats_keys.h"
#include "stats/stats_persist.h"
#include "stats/stats_settings.h"
#include "storage/catalog_entry.h"
#include "storage/catalog_version.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// The word "other" doubles as the answer of has_form, so a type given its own word here also
// becomes one that is listed when its column has no entry.
const char* type_word(uint8_t type) {
  switch (static_cast<ColumnType>(type)) {
    case ColumnType::number: return "number";
    case ColumnType::date: return "date";
    case ColumnType::time: return "time";
    case ColumnType::datetime: return "datetime";
    case ColumnType::datetime_ms: return "datetime/ms";
    case ColumnType::datetime_ns: return "datetime/ns";
    case ColumnType::geo_point: return "geo-point";
    case ColumnType::text16:
    case ColumnType::text32:
    case ColumnType::text128:
    case ColumnType::text1024: return "text";
    default: return "other";
  }
}

const char* form_word(uint8_t form) { return form == kFormKey ? "key" : form == kFormText ? "text" : "geo-point"; }

bool has_form(uint8_t type) { return std::strcmp(type_word(type), "other") != 0; }

// Big-endian words to bytes in text order.
void word_bytes(uint64_t word, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(word >> (56 - 8 * i));
}

void write_suffix(JsonWriter& w, const char* key, uint64_t suffix) {
  // The key holds the text's last bytes reversed, most significant first.
  uint8_t reversed[8];
  word_bytes(suffix, reversed);
  uint32_t n = 0;
  while (n < 8 && reversed[n] != 0) ++n;
  uint8_t text[8];
  for (uint32_t i = 0; i < n; ++i) text[i] = reversed[n - 1 - i];
  // Eight bytes counted from the end can begin inside a character, so leading continuation bytes
  // (10xxxxxx) are dropped; json_text_prefix would stop at the first of them and write an empty
  // string.
  uint32_t start = 0;
  while (start < n && (text[start] & 0xC0) == 0x80) ++start;
  json_write_key(w, key);
  json_text_prefix(w, text + start, n - start, false);
}

// Holds a reference, so the entry must stay in place while the view is used. Page i and its
// summary have different positions in a grouped entry: with group_size 4, page 5 is described by
// summary 1.
struct PageView {
  const ColumnStats& e;
  uint32_t page(uint32_t i) const { return entry_grouped(e) ? e.group_pages[i] : summary_page(e, i); }
  uint32_t stamp(uint32_t i) const { return entry_grouped(e) ? e.group_stamps[i] : summary_stamp(e, i); }
  // The summary a page is described by: its run's, for a grouped entry.
  uint32_t slot(uint32_t i) const { return entry_grouped(e) ? i / e.group_size : i; }
};

// The stamp is compared with the checksum the catalog holds for the page now. A page that is gone,
// has another kind or owner, or carries another checksum no longer matches, so its summary counts
// as stale.
bool page_fresh(const CatalogVersion* v, uint16_t table, uint32_t page, uint32_t stamp) {
  const CatalogEntry* c = cat_get(v, page);
  return c != nullptr && c->kind == kPageKindData && c->owner == table && c->crc == stamp;
}

void write_value_filter(JsonWriter& w, const ColumnStats& e) {
  json_write_key(w, "value_filter");
  if (e.form == kFormGeo) {
    json_write_null(w);
    return;
  }
  json_begin_object(w);
  json_member_bool(w, "collecting", e.collecting != 0);
  json_member_uint(w, "pages", e.pages_with_filter);
  json_member_uint(w, "bytes", uint64_t{e.blocks_used} * 32);
  // Each fold halves the bits: 10, 5, 2, 1 for 0 to 3 folds. From 4 folds on the shift would give
  // 0, so 1 is written instead.
  json_member_uint(w, "bits_per_value", e.folds < 4 ? 10u >> e.folds : 1u);
  json_member_uint(w, "folds", e.folds);
  json_member_bool(w, "useless", e.useless != 0);
  json_member_bool(w, "over_budget", e.over_budget != 0);
  json_member_uint(w, "queries", e.queries);
  json_member_uint(w, "pages_tested", e.pages_tested);
  json_member_uint(w, "pages_pruned", e.pages_pruned);
  json_end_object(w);
}

void write_profile(JsonWriter& w, const ColumnStats& e) {
  json_write_key(w, "data");
  const DataProfile* p = e.profile;
  if (p == nullptr) {
    json_write_null(w);
    return;
  }
  json_begin_object(w);
  json_member_uint(w, "rows", p->rows);
  json_member_uint(w, "nones", p->nones);
  json_member_uint(w, "empties", p->empties);
  json_member_uint(w, "distinct", p->distinct);
  json_member_uint(w, "pages_changed_since", p->pages_changed_since);
  json_member_text(w, "meaning", data_meaning_name(p->meaning));
  json_write_key(w, "frequent");
  json_begin_array(w);
  for (uint32_t i = 0; i < p->frequent_count && i < kProfileFrequent; ++i) {
    // The hash goes out as 16 hex digits in a string, because json_member_uint caps numbers at
    // INT64_MAX and would merge hashes that have the top bit set.
    char hex[20];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(p->frequent_hashes[i]));
    json_begin_object(w);
    json_member_text(w, "hash", hex);
    json_member_uint(w, "count", p->frequent_rows[i]);
    json_end_object(w);
  }
  json_end_array(w);
  json_write_key(w, "quantiles");
  json_begin_array(w);
  // Quantiles are order keys or the first 8 text bytes. A text word cannot tell whether the text
  // went on, so it is written with an ellipsis; a geo column leaves the array empty.
  for (uint32_t i = 0; i < p->quantile_count && i < kProfileQuantiles && e.form != kFormGeo; ++i) {
    if (e.form == kFormText) {
      uint8_t bytes[8];
      word_bytes(p->quantiles[i], bytes);
      json_text_prefix(w, bytes, 8, true);
    } else {
      key_value_text(w, e.type, p->quantiles[i]);
    }
  }
  json_end_array(w);
  json_end_object(w);
}

void write_page(JsonWriter& w, const ColumnStats& e, const PageView& view, const CatalogVersion* v, uint32_t i) {
  json_begin_object(w);
  json_member_uint(w, "page", view.page(i));
  json_member_bool(w, "fresh", page_fresh(v, e.table, view.page(i), view.stamp(i)));
  // Summaries are indexed by slot, while page, stamp and filter length are indexed by i; using i
  // for the summaries of a grouped entry would read another run's summary or run past the array.
  const uint32_t s = view.slot(i);
  if (e.form == kFormKey && e.keys != nullptr) {
    const KeySummary& k = e.keys[s];
    if (k.greatest < k.least) {
      json_member_bool(w, "values", false);
    } else {
      json_write_key(w, "min");
      key_value_text(w, e.type, k.least);
      json_write_key(w, "max");
      key_value_text(w, e.type, k.greatest);
    }
  } else if (e.form == kFormText && e.texts != nullptr) {
    const TextSummary& t = e.texts[s];
    if (t.longest < t.shortest) {
      json_member_bool(w, "values", false);
    } else {
      uint8_t bytes[16];
      // The longest length covers the whole summary, so both bounds get the ellipsis together:
      // where "ab" is the least text and another one has 20 bytes, the minimum shows as "ab…".
      const bool more = t.longest > 16;
      word_bytes(t.low_prefix[0], bytes);
      word_bytes(t.low_prefix[1], bytes + 8);
      json_write_key(w, "min");
      json_text_prefix(w, bytes, 16, more);
      word_bytes(t.high_prefix[0], bytes);
      word_bytes(t.high_prefix[1], bytes + 8);
      json_write_key(w, "max");
      json_text_prefix(w, bytes, 16, more);
      write_suffix(w, "end_min", t.low_suffix);
      write_suffix(w, "end_max", t.high_suffix);
      json_member_uint(w, "len_min", t.shortest);
      json_member_uint(w, "len_max", t.longest);
    }
  } else if (e.form == kFormGeo && e.geos != nullptr) {
    const GeoSummary& g = e.geos[s];
    char box[128];
    const int n = std::snprintf(box, sizeof box, "[%.7g, %.7g, %.7g, %.7g]", g.lat_low, g.lon_low, g.lat_high,
                                g.lon_high);
    json_write_key(w, "box");
    json_write_raw(w, box, n > 0 ? static_cast<uint64_t>(n) : 0);
  }
  // Filter lengths are kept per page and count 32-byte blocks, so 3 prints 96. Null marks a page
  // without a filter; grouped entries leave the member out.
  if (e.form != kFormGeo && e.filter_lengths != nullptr && !entry_grouped(e)) {
    json_write_key(w, "filter_bytes");
    if (e.filter_lengths[i] == kNoFilter) {
      json_write_null(w);
    } else {
      json_write_int(w, int64_t{e.filter_lengths[i]} * 32);
    }
  }
  json_end_object(w);
}

void write_column(JsonWriter& w, const ColumnRecord& col, const ColumnStats* e, const CatalogVersion* v,
                  uint32_t limit) {
  json_begin_object(w);
  json_member_uint(w, "pages_per_entry", e != nullptr && e->group_size >= 2 ? e->group_size : 1);
  json_write_key(w, "name");
  json_write_string(w, col.name, strnlen(col.name, sizeof col.name));
  json_member_text(w, "type", type_word(col.type));
  json_member_bool(w, "statistics", (col.flags & kColumnFlagNoStats) == 0);
  if (e == nullptr || e->pages == 0) {
    json_member_uint(w, "entries", 0);
    json_end_object(w);
    return;
  }
  const PageView view{*e};
  json_member_text(w, "form", form_word(e->form));
  json_member_uint(w, "entries", e->pages);
  uint32_t fresh = 0;
  for (uint32_t i = 0; i < e->pages; ++i) fresh += page_fresh(v, e->table, view.page(i), view.stamp(i)) ? 1 : 0;
  json_member_uint(w, "fresh", fresh);
  json_member_uint(w, "bytes", entry_cost(*e));
  json_member_bool(w, "bigrams", e->bigrams != 0);
  write_value_filter(w, *e);
  write_profile(w, *e);
  const uint32_t shown = limit == 0 || limit > e->pages ? e->pages : limit;
  json_member_uint(w, "pages_shown", shown);
  json_write_key(w, "pages");
  json_begin_array(w);
  for (uint32_t i = 0; i < shown; ++i) write_page(w, *e, view, v, i);
  json_end_array(w);
  json_end_object(w);
}

}  // namespace

void key_value_text(JsonWriter& w, uint8_t type, uint64_t key) {
  char text[64];
  int n = 0;
  switch (static_cast<ColumnType>(type)) {
    case ColumnType::number: {
      // Keys with the top bit set stand for non-negative numbers and lose only that bit; the
      // others are stored inverted, so that greater magnitudes sort lower. 0xBFF0000000000000
      // gives 1 and 0x400FFFFFFFFFFFFF gives -1.
      const uint64_t bits = (key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key;
      double d;
      std::memcpy(&d, &bits, sizeof d);
      n = std::snprintf(text, sizeof text, "%.15g", d);
      json_write_raw(w, text, n > 0 ? static_cast<uint64_t>(n) : 0);
      return;
    }
    case ColumnType::date: {
      // Flipping the top bit undoes the bias that lets negative day numbers sort below positive
      // ones as unsigned keys; key 0x80000000 is day 0.
      const CivilDate c = civil_date_of_day(static_cast<int32_t>(static_cast<uint32_t>(key) ^ 0x80000000u));
      n = std::snprintf(text, sizeof text, "%04d-%02d-%02d", c.year, c.month, c.day);
      break;
    }
    case ColumnType::time:
      n = std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>((key >> 12) & 0x3F),
                        static_cast<unsigned>((key >> 6) & 0x3F), static_cast<unsigned>(key & 0x3F));
      break;
    case ColumnType::datetime:
    case ColumnType::datetime_ms:
    case ColumnType::datetime_ns: {
      // The low 15 bits hold the fraction of a second and are dropped, so all three types print
      // whole seconds. The rest is the biased day times 86400 plus the second of the day, where
      // 47109 is 13:05:09.
      const uint64_t seconds = key >> 15;
      const uint32_t of_day = static_cast<uint32_t>(seconds % 86400);
      const uint32_t day = static_cast<uint32_t>(seconds / 86400) ^ 0x80000000u;
      const CivilDate c = civil_date_of_day(static_cast<int32_t>(day));
      n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02u:%02u:%02u", c.year, c.month, c.day, of_day / 3600,
                        of_day / 60 % 60, of_day % 60);
      break;
    }
    default: n = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(key)); break;
  }
  json_write_string(w, text, n > 0 ? static_cast<uint64_t>(n) : 0);
}

void json_text_prefix(JsonWriter& w, const uint8_t* bytes, uint32_t length, bool ellipsis) {
  char text[80];
  uint32_t n = 0;
  uint32_t i = 0;
  // A character is started only below 72 bytes, so at most 75 are filled and the 3-byte ellipsis
  // still fits; the length is passed on, so no terminator is needed.
  while (i < length && n + 4 < sizeof text - 4) {
    const uint8_t b = bytes[i];
    uint32_t width = 0;
    if (b == 0) break;
    if (b < 0x80) width = 1;
    else if (b >= 0xC0 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF7) width = 4;
    else break;
    // A character cut off by the end of the bytes is left out whole: 'a' followed by a lone 0xC3
    // writes "a".
    if (i + width > length) break;
    bool whole = true;
    for (uint32_t k = 1; k < width; ++k) whole = whole && (bytes[i + k] & 0xC0) == 0x80;
    if (!whole) break;
    std::memcpy(text + n, bytes + i, width);
    n += width;
    i += width;
  }
  if (ellipsis) {
    std::memcpy(text + n, "\xE2\x80\xA6", 3);
    n += 3;
  }
  json_write_string(w, text, n);
}

void write_stats_dump_json(StatsManager* m, uint16_t table, JsonWriter& w, uint32_t limit) {
  MutexGuard<RecursiveMutex> guard(m->lock);
  stats_load_table(m, table);
  bool summarised = false;
  for (uint32_t i = 0; i < m->count; ++i) {
    if (m->entries[i].table == table && m->entries[i].pages > 0) summarised = true;
  }
  // The build's result is ignored: if it yields no entries, the document is still written and the
  // columns it lists show 0 entries.
  if (!summarised) (void)stats_build_table(m, table);
  stats_settle_profiles(m, table);
  const Database& db = m->handle->database;
  const TableRecord* t = schema_table_by_id(db.schema, table);
  PageIterator it;
  page_iter_init(&it, db.catalog, kPageKindData, table);
  uint32_t pages = 0, page = 0;
  while (page_iter_next(&it, &page)) ++pages;
  const StatsSettings settings = stats_settings();
  json_begin_object(w);
  json_write_key(w, "table");
  if (t == nullptr) {
    json_write_null(w);
  } else {
    json_write_string(w, t->name, strnlen(t->name, sizeof t->name));
  }
  json_member_uint(w, "pages", pages);
  stats_take_table_filters(m, table);  // what is stored is shown
  json_write_key(w, "budget");
  json_begin_object(w);
  json_member_uint(w, "bytes", stats_budget_bytes(m));
  json_member_uint(w, "used", stats_usage_bytes(m));
  json_member_uint(w, "percent_tenths", settings.budget_tenths);
  json_end_object(w);
  json_member_bool(w, "veil", settings.veil != 0);
  json_write_key(w, "columns");
  json_begin_array(w);
  for (uint16_t c = 0; t != nullptr && t->columns != nullptr && c < t->column_count; ++c) {
    const ColumnRecord& col = t->columns[c];
    const ColumnStats* e = find_entry(m, table, c);
    // A column without an entry is left out when it is named "id", has statistics switched off or
    // has no form. Other columns without an entry are listed with 0 entries, and a column that has
    // one is listed even with its flag set.
    if (e == nullptr && (name_equal(col.name, "id") || (col.flags & kColumnFlagNoStats) != 0 || !has_form(col.type))) {
      continue;
    }
    write_column(w, col, e, db.catalog.current, limit);
  }
  json_end_array(w);
  json_end_object(w);
}

}  // namespace zeq
