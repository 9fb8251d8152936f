#include "stats/stats_build.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "stats/data_profile.h"
#include "stats/link_profile.h"
#include "stats/stats_keys.h"
#include "stats/stats_persist.h"
#include "stats/stats_settings.h"
#include "storage/page_codec.h"
#include "platform/clock.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

constexpr uint32_t kPageSize = 262144;
constexpr uint32_t kRowArea = 262080;
constexpr uint32_t kFirstSummaries = 64;
constexpr uint32_t kFirstHashes = 512;
constexpr uint32_t kFirstBlocks = 256;
constexpr uint32_t kMaxFilterBlocks = 1024;

uint32_t record_bytes(uint8_t form) { return form == kFormKey ? 24 : (form == kFormText ? 96 : 40); }

void* summaries_of(ColumnStats& e) {
  return e.form == kFormKey ? static_cast<void*>(e.keys)
                            : (e.form == kFormText ? static_cast<void*>(e.texts) : static_cast<void*>(e.geos));
}

bool text_key_below(const uint64_t a[2], const uint64_t b[2]) { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; }

void text_summary_merge(TextSummary& s, const TextKey& k, bool first) {
  const uint64_t prefix[2] = {k.prefix_high, k.prefix_low};
  if (first) {
    s.low_prefix[0] = s.high_prefix[0] = prefix[0];
    s.low_prefix[1] = s.high_prefix[1] = prefix[1];
    s.low_suffix = s.high_suffix = k.suffix;
    s.shortest = s.longest = k.length;
    std::memcpy(s.bigrams, k.bigrams, 32);
    return;
  }
  if (text_key_below(prefix, s.low_prefix)) std::memcpy(s.low_prefix, prefix, 16);
  if (text_key_below(s.high_prefix, prefix)) std::memcpy(s.high_prefix, prefix, 16);
  s.low_suffix = std::min(s.low_suffix, k.suffix);
  s.high_suffix = std::max(s.high_suffix, k.suffix);
  s.shortest = std::min(s.shortest, k.length);
  s.longest = std::max(s.longest, k.length);
  for (int i = 0; i < 32; ++i) s.bigrams[i] |= k.bigrams[i];
}

// A summary that admits every value: for a page with a cell it could not see.
void widen(uint8_t form, void* record) {
  if (form == kFormKey) {
    KeySummary& s = *static_cast<KeySummary*>(record);
    s.least = 0;
    s.greatest = ~uint64_t{0};
  } else if (form == kFormText) {
    TextSummary& s = *static_cast<TextSummary*>(record);
    s.low_prefix[0] = s.low_prefix[1] = 0;
    s.high_prefix[0] = s.high_prefix[1] = ~uint64_t{0};
    s.low_suffix = 0;
    s.high_suffix = ~uint64_t{0};
    s.shortest = 0;
    s.longest = 0xFFFF;
    std::memset(s.bigrams, 0xFF, 32);
  } else {
    GeoSummary& s = *static_cast<GeoSummary*>(record);
    s.lat_low = s.lon_low = -std::numeric_limits<double>::infinity();
    s.lat_high = s.lon_high = std::numeric_limits<double>::infinity();
  }
}

void empty_record(uint8_t form, void* record, uint32_t page, uint32_t stamp) {
  if (form == kFormKey) {
    *static_cast<KeySummary*>(record) = KeySummary{page, stamp};
  } else if (form == kFormText) {
    TextSummary s;
    s.page = page;
    s.stamp = stamp;
    *static_cast<TextSummary*>(record) = s;
  } else {
    GeoSummary s;
    s.page = page;
    s.stamp = stamp;
    *static_cast<GeoSummary*>(record) = s;
  }
}

// Sorted, without duplicates; the new count.
uint32_t sort_unique(uint64_t* hashes, uint32_t count) {
  std::sort(hashes, hashes + count);
  return static_cast<uint32_t>(std::unique(hashes, hashes + count) - hashes);
}

// Room for `more` blocks after `used`, growing from max(capacity, 256) by doubling.
bool reserve_blocks(uint8_t** blocks, uint32_t* capacity, uint32_t used, uint32_t more) {
  if (uint64_t{used} + more <= *capacity) return true;
  uint64_t next = std::max<uint64_t>(*capacity, kFirstBlocks);
  while (next < uint64_t{used} + more) next *= 2;
  if (next > 0xFFFFFFFFu) return false;
  void* grown = mem_realloc(*blocks, next * kFilterBlockBytes);
  if (grown == nullptr) return false;
  *blocks = static_cast<uint8_t*>(grown);
  *capacity = static_cast<uint32_t>(next);
  return true;
}

// Appends a page filter over the distinct hashes (or one block of all ones)
// and answers its first block and length.
bool append_filter(uint8_t** blocks, uint32_t* capacity, uint32_t* used, uint64_t* hashes, uint32_t count,
                   bool unhashable, uint8_t folds, uint32_t* first, uint16_t* length) {
  const uint32_t distinct = unhashable ? 0 : sort_unique(hashes, count);
  const uint32_t n = unhashable ? 1 : filter_block_count(distinct, folds);
  if (!reserve_blocks(blocks, capacity, *used, n)) return false;
  uint8_t* at = n == 0 ? nullptr : *blocks + uint64_t{*used} * kFilterBlockBytes;
  if (n > 0) std::memset(at, unhashable ? 0xFF : 0, uint64_t{n} * kFilterBlockBytes);
  if (!unhashable) {
    for (uint32_t i = 0; i < distinct; ++i) sbbf_insert(at, n, hashes[i]);
  }
  *first = *used;
  *length = static_cast<uint16_t>(n);
  *used += n;
  return true;
}

struct Hashes {
  uint64_t* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  bool grow_failed = false;
  bool unhashable = false;

  void push(uint64_t h, uint32_t first_capacity) {
    if (count == capacity) {
      const uint32_t next = capacity == 0 ? first_capacity : capacity * 2;
      void* grown = mem_realloc(items, uint64_t{next} * 8);
      if (grown == nullptr) {
        grow_failed = true;
        return;
      }
      items = static_cast<uint64_t*>(grown);
      capacity = next;
    }
    items[count++] = h;
  }
};

// What a live cell of a page tells: a value, nothing, or something the
// summary cannot see (the engine would fail on it).
enum class CellRead : uint8_t { value, nothing, unseen };

CellRead classify_cell(const CellView& cv, const uint8_t** data, uint64_t* length) {
  if (!cv.status.ok() || cv.state == CellState::read_as_empty) return CellRead::unseen;
  if (cv.state != CellState::value || cv.data == nullptr || cv.length == 0) return CellRead::nothing;
  *data = cv.data;
  *length = cv.length;
  return CellRead::value;
}

CellRead read_cell(const uint8_t* row, uint32_t width, const TableRecord& t, const DataPageHead& head, uint16_t column,
                   const uint8_t** data, uint64_t* length) {
  return classify_cell(read_row_cell(width, row, t, &head.levels, column, &head.blob_bits), data, length);
}

struct Builder {
  uint32_t entry = 0;
  uint16_t column = 0;
  uint8_t type = 0;
  uint8_t form = 0;
  uint8_t folds = 0;
  bool collecting = false;
  bool bigrams = false;
  uint8_t* records = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t* offsets = nullptr;
  uint16_t* lengths = nullptr;
  uint8_t* blocks = nullptr;
  uint32_t blocks_used = 0;
  uint32_t blocks_capacity = 0;
  uint32_t old_at = 0;
  bool fresh = false;
  bool has_value = false;
  bool unseen = false;
  Hashes hashes;

  void* current() { return records + uint64_t{count} * record_bytes(form); }
};

void builder_free(Builder& b) {
  mem_free(b.records);
  mem_free(b.offsets);
  mem_free(b.lengths);
  mem_free(b.blocks);
  mem_free(b.hashes.items);
  b = Builder{};
}

bool builder_make_room(Builder& b) {
  if (b.count < b.capacity) return true;
  const uint32_t next = b.capacity == 0 ? kFirstSummaries : b.capacity * 2;
  void* records = mem_realloc(b.records, uint64_t{next} * record_bytes(b.form));
  if (records == nullptr) return false;
  b.records = static_cast<uint8_t*>(records);
  if (b.collecting) {
    void* offsets = mem_realloc(b.offsets, uint64_t{next} * 4);
    if (offsets == nullptr) return false;
    b.offsets = static_cast<uint32_t*>(offsets);
    void* lengths = mem_realloc(b.lengths, uint64_t{next} * 2);
    if (lengths == nullptr) return false;
    b.lengths = static_cast<uint16_t*>(lengths);
  }
  b.capacity = next;
  return true;
}

void builder_add_value(Builder& b, const uint8_t* cell, uint64_t length) {
  void* record = b.current();
  if (b.form == kFormGeo) {
    if (length < 16) return;
    const double lat = load_f64_le(length, cell, 0), lon = load_f64_le(length, cell, 8);
    if (std::isnan(lat) || std::isnan(lon)) return;
    GeoSummary& s = *static_cast<GeoSummary*>(record);
    if (!b.has_value) {
      s.lat_low = s.lat_high = lat;
      s.lon_low = s.lon_high = lon;
    } else {
      s.lat_low = std::min(s.lat_low, lat);
      s.lat_high = std::max(s.lat_high, lat);
      s.lon_low = std::min(s.lon_low, lon);
      s.lon_high = std::max(s.lon_high, lon);
    }
    b.has_value = true;
    return;
  }
  if (b.form == kFormKey) {
    uint64_t key = 0;
    if (!cell_order_key(b.type, cell, length, &key)) {
      // A NaN: no key, but a sort over page bounds must still meet the row.
      b.hashes.unhashable = true;
      b.unseen = true;
      return;
    }
    if (b.collecting) b.hashes.push(key_hash(key), kFirstHashes);
    KeySummary& s = *static_cast<KeySummary*>(record);
    if (s.greatest < s.least) {
      s.least = s.greatest = key;
    } else {
      s.least = std::min(s.least, key);
      s.greatest = std::max(s.greatest, key);
    }
    return;
  }
  if (length < 2) {
    b.unseen = true;
    return;
  }
  const uint16_t n = load_u16_le(length, cell, 0);
  if (length < uint64_t{n} + 2) {
    b.unseen = true;
    return;
  }
  const char* text = reinterpret_cast<const char*>(cell + 2);
  if (b.collecting) {
    bool ok = false;
    const uint64_t h = folded_text_hash(text, n, &ok);
    if (ok) {
      b.hashes.push(h, kFirstHashes);
    } else {
      b.hashes.unhashable = true;
    }
  }
  TextKey key;
  if (!text_key(text, n, b.bigrams, &key)) {
    b.unseen = true;
    return;
  }
  text_summary_merge(*static_cast<TextSummary*>(record), key, !b.has_value);
  b.has_value = true;
}

bool builder_finish_filter(Builder& b) {
  if (b.hashes.grow_failed) return false;
  const bool all_ones = b.hashes.unhashable || b.unseen;
  const bool ok = append_filter(&b.blocks, &b.blocks_capacity, &b.blocks_used, b.hashes.items, b.hashes.count, all_ones,
                                b.folds, &b.offsets[b.count], &b.lengths[b.count]);
  b.hashes.count = 0;
  b.hashes.unhashable = false;
  return ok;
}

bool builder_reuse_filter(Builder& b, const ColumnStats& e, uint32_t old_index) {
  if (e.filter_lengths == nullptr || old_index >= e.pages || e.filter_lengths[old_index] == kNoFilter) {
    b.offsets[b.count] = 0;
    b.lengths[b.count] = kNoFilter;
    return true;
  }
  const uint16_t n = e.filter_lengths[old_index];
  if (!reserve_blocks(&b.blocks, &b.blocks_capacity, b.blocks_used, n)) return false;
  if (n > 0)
    std::memcpy(b.blocks + uint64_t{b.blocks_used} * kFilterBlockBytes,
                e.filter_blocks + uint64_t{e.filter_offsets[old_index]} * kFilterBlockBytes,
                uint64_t{n} * kFilterBlockBytes);
  b.offsets[b.count] = b.blocks_used;
  b.lengths[b.count] = n;
  b.blocks_used += n;
  return true;
}

void builder_commit(Builder& b, ColumnStats& e) {
  mem_free(e.keys);
  mem_free(e.texts);
  mem_free(e.geos);
  e.keys = nullptr;
  e.texts = nullptr;
  e.geos = nullptr;
  if (b.form == kFormKey) e.keys = reinterpret_cast<KeySummary*>(b.records);
  if (b.form == kFormText) e.texts = reinterpret_cast<TextSummary*>(b.records);
  if (b.form == kFormGeo) e.geos = reinterpret_cast<GeoSummary*>(b.records);
  e.pages = b.count;
  b.records = nullptr;
  rebuild_key_blocks(e);
  if (b.collecting) {
    drop_filters(e);
    e.filter_offsets = b.offsets;
    e.filter_lengths = b.lengths;
    e.filter_blocks = b.blocks;
    e.blocks_used = b.blocks_used;
    e.blocks_capacity = b.blocks_capacity;
    e.pages_with_filter = 0;
    for (uint32_t i = 0; i < b.count; ++i) e.pages_with_filter += b.lengths[i] != kNoFilter ? 1 : 0;
    b.offsets = nullptr;
    b.lengths = nullptr;
    b.blocks = nullptr;
  }
}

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
  Hashes hashes;
  for (uint32_t k = 0; k < rows && !hashes.unhashable; ++k) {
    const uint64_t at = 64 + uint64_t{k} * width;
    if (at + width > kPageSize || image[at] != 0) continue;
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    const CellRead r = read_cell(image + at, width, t, head, e.column, &data, &length);
    if (r == CellRead::nothing) continue;
    uint64_t h = 0;
    if (r == CellRead::unseen || !value_hash(e.form, e.type, data, length, &h)) {
      hashes.unhashable = true;
      break;
    }
    hashes.push(h, 256);
    if (hashes.grow_failed) {
      mem_free(hashes.items);
      return false;
    }
  }
  uint32_t first = 0;
  uint16_t blocks = 0;
  const bool ok = append_filter(&e.filter_blocks, &e.blocks_capacity, &e.blocks_used, hashes.items, hashes.count,
                                hashes.unhashable, e.folds, &first, &blocks);
  mem_free(hashes.items);
  if (!ok) return false;
  e.filter_offsets[index] = first;
  e.filter_lengths[index] = blocks;
  ++e.pages_with_filter;
  return true;
}

}  // namespace

uint32_t filter_block_count(uint32_t distinct, uint8_t folds) {
  if (distinct == 0) return 0;
  const uint64_t bits = folds < 4 ? 10u >> folds : 1u;
  const uint64_t need = (uint64_t{distinct} * bits + 255) / 256;
  uint64_t n = 1;
  while (n < need && n < kMaxFilterBlocks) n *= 2;
  return static_cast<uint32_t>(n);
}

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
    for (uint32_t i = 0; i < count && status == ErrorCode::none; ++i) {
      Builder& b = builders[i];
      const ColumnStats& e = m->entries[b.entry];
      if (!builder_make_room(b)) {
        status = ErrorCode::out_of_memory;
        break;
      }
      while (b.old_at < e.pages && summary_page(e, b.old_at) < number) ++b.old_at;
      b.fresh = !(b.old_at < e.pages && summary_page(e, b.old_at) == number && summary_stamp(e, b.old_at) == c->crc);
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
      }
    }
    if (status != ErrorCode::none) break;
    if (any_fresh) ++*rebuilt;
    if ((any_fresh || sketches != nullptr) && c->rows != 0) {
      const Status read = read_table_page(db.file, version, number, kPageSize, page);
      DataPageHead head;
      const uint32_t width = read.ok() && read_data_page_head(std::span<const uint8_t>(page, kPageSize), &head)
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
        for (uint32_t k = 0; k < head.rows; ++k) {
          const uint64_t at = 64 + uint64_t{k} * width;
          if (at + width > kPageSize || page[at] != 0) continue;
          for (uint32_t i = 0; i < count; ++i) {
            Builder& b = builders[i];
            if (!b.fresh && sketches == nullptr) continue;
            const CellView cv = plan != nullptr
                                    ? read_planned_cell(width, page + at, *t, *plan, b.column)
                                    : read_row_cell(width, page + at, *t, &head.levels, b.column, &head.blob_bits);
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
      } else if (head.rows != 0) {
        // A head that does not fit its table: the engine's own read fails
        // there, so the page stays a candidate.
        for (uint32_t i = 0; i < count; ++i) builders[i].unseen = builders[i].fresh || builders[i].unseen;
      }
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
bool profiles_due(const StatsManager* m, const uint32_t* wanted, uint32_t count, bool fresh_entries) {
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

void finish_profiles(StatsManager* m, const uint32_t* wanted, uint32_t count, ProfileSketch* sketches,
                     uint32_t rebuilt) {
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

uint64_t junction_pairs(const CatalogVersion* version, uint16_t junction) {
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, version, kPageKindJunction, junction);
  uint32_t page = 0;
  uint64_t pairs = 0;
  while (catalog_pages_next(cursor, &page)) {
    const CatalogEntry* c = cat_get(version, page);
    if (c != nullptr) pairs += c->rows;
  }
  return pairs;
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
          const uint64_t now = junction_pairs(db.catalog.current, junction);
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

ColumnStats* column_stats_get(StatsManager* m, uint16_t table, uint16_t column) {
  if (m == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(m->lock);
  const Schema& schema = m->handle->database.schema;
  if (!column_eligible(schema, table, column)) return nullptr;
  const uint8_t type = schema_table_by_id(schema, table)->columns[column].type;
  const uint8_t form = column_form(type);
  stats_load_table(m, table);
  ColumnStats* e = find_entry(m, table, column);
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
  std::lock_guard<std::recursive_mutex> guard(m->lock);
  const Schema& schema = m->handle->database.schema;
  // Stored statistics first, so that what the build renews replaces them.
  stats_load_table(m, table);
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
  ProfileSketch* sketches = profiles_due(m, wanted, wanted_count, fresh_entries) ? make_sketches(wanted_count)
                                                                                 : nullptr;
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
  finish_profiles(m, wanted, wanted_count, sketches, rebuilt);
  const bool profiled = sketches != nullptr;
  mem_free(sketches);
  link_profiles_refresh(m, table, profiled);
  if (rebuilt > 0) {
    for (uint32_t i = 0; i < wanted_count; ++i) m->entries[wanted[i]].build_ms = ended >= started ? ended - started : 0;
  }
  stats_enforce_budget(m, table);
  stats_save_after_build(m, m->count > entries_before, rebuilt, m->entries[wanted[0]].pages);
  return true;
}

bool stats_refresh_table(StatsManager* m, uint16_t table) {
  if (m == nullptr || stats_settings().enabled == 0) return false;
  std::lock_guard<std::recursive_mutex> guard(m->lock);
  for (uint32_t i = 0; i < m->count; ++i) {
    ColumnStats& e = m->entries[i];
    if (e.table != table || e.useless == 0) continue;
    e.useless = 0;
    e.queries = e.pages_tested = e.pages_pruned = 0;
    m->column_dirty = 1;
  }
  m->refresh = 1;
  const bool built = stats_build_table(m, table);
  m->refresh = 0;
  recount_collecting(m);
  return built;
}

void on_page_read(void* manager, uint16_t table, uint32_t number, uint32_t crc, const uint8_t* image) {
  StatsManager* m = static_cast<StatsManager*>(manager);
  if (m == nullptr || image == nullptr || stats_settings().enabled == 0 || m->page_read.enabled == 0) return;
  std::lock_guard<std::recursive_mutex> guard(m->lock);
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
