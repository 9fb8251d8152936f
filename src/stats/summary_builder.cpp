/*
 * Builds a column's page summaries (order-key bounds, text bounds or a coordinate box) and the
 * block filters over its value hashes. Room for the record must be made first; cells then reach it
 * through builder_scan_page or singly through builder_add_value. Hashes gather in PageHashes until
 * builder_finish_filter turns them into blocks, while builder_reuse_filter copies a page's old
 * blocks instead. builder_commit finally moves the arrays into the ColumnStats entry. A cell that
 * sets unseen or unhashable makes the finished filter all ones, so it cannot deny a value the page
 * may hold.
 */
#include "stats/summary_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/le_fields.h"
#include "core/memory.h"
#include "stats/data_profile.h"

namespace zeq {

namespace {

constexpr uint32_t kFirstSummaries = 64;
constexpr uint32_t kFirstHashes = 512;
constexpr uint32_t kFirstBlocks = 256;
// A power of two, so the doubling in filter_block_count lands on it exactly, and small enough for
// the 16-bit filter lengths.
constexpr uint32_t kMaxFilterBlocks = 1024;

// Compares the two words as one 128-bit number, high word first: {1, 9} is below {2, 0}, and {2,
// 3} below {2, 4}.
bool text_key_below(const uint64_t a[2], const uint64_t b[2]) { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; }

// Sorted, without duplicates; the new count.
uint32_t sort_unique(uint64_t* hashes, uint32_t count) {
  std::sort(hashes, hashes + count);
  return static_cast<uint32_t>(std::unique(hashes, hashes + count) - hashes);
}

// Room for `more` blocks after `used`, growing from max(capacity, 256) by doubling.
bool reserve_blocks(uint8_t** blocks, uint32_t* capacity, uint32_t used, uint32_t more) {
  if (uint64_t{used} + more <= *capacity) return true;
  // With 256 blocks held, 250 used and 8 more wanted, 258 do not fit and the capacity becomes 512.
  // The sums are 64-bit so they cannot wrap, and a capacity beyond 32 bits is refused.
  uint64_t next = std::max<uint64_t>(*capacity, kFirstBlocks);
  while (next < uint64_t{used} + more) next *= 2;
  if (next > 0xFFFFFFFFu) return false;
  void* grown = mem_realloc(*blocks, next * kFilterBlockBytes);
  if (grown == nullptr) return false;
  *blocks = static_cast<uint8_t*>(grown);
  *capacity = static_cast<uint32_t>(next);
  return true;
}

// The key form's page: bounds kept in registers and written back once, the
// first key of an empty record (least all ones, greatest 0) setting both.
template <bool Fresh, bool Collecting, bool Sketched>
void scan_keys(Builder& b, const uint8_t* row, uint32_t rows, uint32_t width, uint32_t state_at, uint32_t shift,
               uint32_t offset, uint32_t cell_width, bool stored, ProfileSketch* sketch) {
  // Only a fresh scan has a record to fill. Otherwise the current record is not touched and the
  // pass serves the sketch alone.
  KeySummary* s = Fresh ? static_cast<KeySummary*>(b.current()) : nullptr;
  uint64_t least = Fresh ? s->least : 0, greatest = Fresh ? s->greatest : 0;
  const uint8_t type = b.type;
  for (uint32_t k = 0; k < rows; ++k, row += width) {
    // A row whose first byte is not zero is skipped entirely: it reaches neither the bounds, nor
    // the hashes, nor the sketch.
    if (row[0] != 0) continue;
    const auto state = static_cast<CellState>((row[state_at] >> shift) & 3);
    if (state != CellState::value || !stored) {
      if (Fresh && state == CellState::read_as_empty) b.unseen = true;
      if (Sketched) profile_feed_cell(*sketch, kFormKey, type, state, nullptr, 0);
      continue;
    }
    const uint8_t* cell = row + offset;
    uint64_t key = 0;
    if (!cell_order_key(type, cell, cell_width, &key)) {
      // A NaN: no key, but a sort over page bounds must still meet the row.
      if (Fresh) {
        b.hashes.unhashable = true;
        b.unseen = true;
      }
      if (Sketched) profile_feed_cell(*sketch, kFormKey, type, state, cell, cell_width);
      continue;
    }
    if (Fresh) {
      least = std::min(least, key);
      greatest = std::max(greatest, key);
    }
    // The hash is computed once and shared by the filter and the sketch, and not at all when
    // neither wants it.
    if (Collecting || Sketched) {
      const uint64_t hash = key_hash(key);
      if (Fresh && Collecting) b.hashes.push(hash, kFirstHashes);
      if (Sketched) profile_feed_key(*sketch, type, key, hash, cell, cell_width);
    }
  }
  if (Fresh) {
    s->least = least;
    s->greatest = greatest;
  }
}

// Turns the run-time question of a sketch into a template argument, so the row loop does not test
// for it at each cell.
template <bool Fresh, bool Collecting>
void scan_keys_sketched(Builder& b, const uint8_t* row, uint32_t rows, uint32_t width, uint32_t state_at,
                        uint32_t shift, uint32_t offset, uint32_t cell_width, bool stored, ProfileSketch* sketch) {
  if (sketch != nullptr) {
    scan_keys<Fresh, Collecting, true>(b, row, rows, width, state_at, shift, offset, cell_width, stored, sketch);
  } else {
    scan_keys<Fresh, Collecting, false>(b, row, rows, width, state_at, shift, offset, cell_width, stored, sketch);
  }
}

// text_summary_merge of a key without a bigram set (the record's stays zero).
void text_bounds_merge(TextSummary& s, const TextBounds& k, bool first) {
  if (first) {
    s.low_prefix[0] = s.high_prefix[0] = k.prefix_high;
    s.low_prefix[1] = s.high_prefix[1] = k.prefix_low;
    s.low_suffix = s.high_suffix = k.suffix;
    s.shortest = s.longest = k.length;
    return;
  }
  const uint64_t prefix[2] = {k.prefix_high, k.prefix_low};
  if (text_key_below(prefix, s.low_prefix)) {
    s.low_prefix[0] = prefix[0];
    s.low_prefix[1] = prefix[1];
  }
  if (text_key_below(s.high_prefix, prefix)) {
    s.high_prefix[0] = prefix[0];
    s.high_prefix[1] = prefix[1];
  }
  s.low_suffix = std::min(s.low_suffix, k.suffix);
  s.high_suffix = std::max(s.high_suffix, k.suffix);
  s.shortest = std::min(s.shortest, k.length);
  s.longest = std::max(s.longest, k.length);
}

}  // namespace

// Sizes a filter at 10 bits per distinct hash, halved with each fold (10, 5, 2, 1) and never below
// 1, then rounds up to a power of two of 256-bit blocks. With 120 hashes and no folds, 1200 bits
// need 5 blocks and get 8; with one fold, 600 bits need 3 and get 4. A page without hashes gets no
// block.
uint32_t filter_block_count(uint32_t distinct, uint8_t folds) {
  if (distinct == 0) return 0;
  const uint64_t bits = folds < 4 ? 10u >> folds : 1u;
  const uint64_t need = (uint64_t{distinct} * bits + 255) / 256;
  uint64_t n = 1;
  while (n < need && n < kMaxFilterBlocks) n *= 2;
  return static_cast<uint32_t>(n);
}

// These must equal the sizes of the three structs, because builder_commit hands the raw record
// bytes over as arrays of them. A form that is neither key nor text counts as geo.
uint32_t summary_record_bytes(uint8_t form) { return form == kFormKey ? 24 : (form == kFormText ? 96 : 40); }

// When growth fails the hash is lost and grow_failed stays set until release.
// builder_finish_filter checks that flag, since a filter lacking a hash would deny a value that is
// present.
void PageHashes::push(uint64_t h, uint32_t first_capacity) {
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

// Removes duplicates in place and returns how many hashes remain at the front of items. The order
// afterwards is ascending if they were sorted, or that of first appearance if the table was used.
uint32_t PageHashes::distinct() {
  // Few hashes sort faster than a table is cleared.
  if (count < 64) return sort_unique(items, count);
  // At least twice as many slots as hashes, so at most half fill up and each probe meets a free
  // slot: 100 hashes take 256 slots.
  uint64_t size = 128;
  while (size < uint64_t{count} * 2) size *= 2;
  if (size > table_size) {
    void* grown = mem_realloc(table, size * 8);
    // Refused: sorting gives the same set.
    if (grown == nullptr) return sort_unique(items, count);
    table = static_cast<uint64_t*>(grown);
    table_size = static_cast<uint32_t>(size);
  }
  // The table may be larger from an earlier page; only the part this page's mask can reach is
  // cleared and used.
  std::memset(table, 0, size * 8);
  const uint64_t mask = size - 1;
  bool zero = false;
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The write position n never passes the read position i, so compacting within the same array
    // overwrites no hash still to be read.
    const uint64_t h = items[i];
    if (h == 0) {
      // 0 marks a free slot, so a zero hash is counted beside the table.
      if (!zero) items[n++] = 0;
      zero = true;
      continue;
    }
    uint64_t j = h & mask;
    while (table[j] != 0 && table[j] != h) j = (j + 1) & mask;
    if (table[j] == 0) {
      table[j] = h;
      items[n++] = h;
    }
  }
  return n;
}

void PageHashes::release() {
  mem_free(items);
  mem_free(table);
  *this = PageHashes{};
}

// Sorts a cell into three cases: unseen when the read failed or the cell reads as empty, nothing
// when there is no value or no bytes, and value otherwise. The two outputs are written only for
// value.
CellRead classify_cell(const CellView& cv, const uint8_t** data, uint64_t* length) {
  if (!cv.status.ok() || cv.state == CellState::read_as_empty) return CellRead::unseen;
  if (cv.state != CellState::value || cv.data == nullptr || cv.length == 0) return CellRead::nothing;
  *data = cv.data;
  *length = cv.length;
  return CellRead::value;
}

void text_summary_merge(TextSummary& s, const TextKey& k, bool first) {
  const uint64_t prefix[2] = {k.prefix_high, k.prefix_low};
  // The first key sets both ends, so whatever the record held before does not count as a bound.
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
  // The page's set is the union of its keys' sets: a bit stays clear only if no merged key had it.
  for (int i = 0; i < 32; ++i) s.bigrams[i] |= k.bigrams[i];
}

// Opens the bounds to the full range of the form, so a comparison with them rules nothing out. The
// page number and stamp stay as they are.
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

// Starts a record for a page with no value in it yet. For keys that state shows in the bounds
// themselves, greatest below least; the text and geo forms rely on the builder's has_value
// instead.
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

bool append_filter(uint8_t** blocks, uint32_t* capacity, uint32_t* used, PageHashes& page, bool unhashable,
                   uint8_t folds, uint32_t* first, uint16_t* length) {
  // This pointer stays good across the call to distinct, which reorders items but does not
  // reallocate them.
  const uint64_t* hashes = page.items;
  const uint32_t distinct = unhashable ? 0 : page.distinct();
  // An unhashable page gets a single block of all ones, which answers every probe with maybe. Zero
  // blocks is a different answer: a filter for a page that had no hashes.
  const uint32_t n = unhashable ? 1 : filter_block_count(distinct, folds);
  // A failure here leaves used, first and length unchanged, so the blocks appended earlier remain
  // valid.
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

void builder_free(Builder& b) {
  mem_free(b.records);
  mem_free(b.offsets);
  mem_free(b.lengths);
  mem_free(b.blocks);
  b.hashes.release();
  b = Builder{};
}

// Ensures a slot for record b.count, and for its filter offset and length when collecting.
// Capacity grows only after all arrays have, so if a later one fails, those already enlarged are
// merely bigger than recorded and the next call asks for the same size again.
bool builder_make_room(Builder& b) {
  if (b.count < b.capacity) return true;
  const uint32_t next = b.capacity == 0 ? kFirstSummaries : b.capacity * 2;
  void* records = mem_realloc(b.records, uint64_t{next} * summary_record_bytes(b.form));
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

// Adds one cell to the current record. The key branch must agree with scan_keys, which does the
// same work for whole pages without calling this.
void builder_add_value(Builder& b, const uint8_t* cell, uint64_t length) {
  void* record = b.current();
  if (b.form == kFormGeo) {
    if (length < 16) return;
    const double lat = load_f64_le(length, cell, 0), lon = load_f64_le(length, cell, 8);
    // Skipped before any comparison: std::min and std::max would keep a NaN taken as the first
    // bound, because every comparison with it is false.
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
    // Greatest below least marks a record without keys. A first key of 7 gives 7 and 7; a
    // following 3 gives 3 and 7.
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
  // The text follows a two-byte length, which must fit the cell: 20 bytes hold at most 18 of text,
  // so a stored length of 19 marks the page unseen and nothing beyond the cell is read.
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
  // Without bigrams wanted, a shorter key with bounds alone is enough.
  if (!b.bigrams) {
    TextBounds key;
    if (!text_key_bounds(text, n, &key)) {
      b.unseen = true;
      return;
    }
    text_bounds_merge(*static_cast<TextSummary*>(record), key, !b.has_value);
    b.has_value = true;
    return;
  }
  TextKey key;
  if (!text_key(text, n, true, &key)) {
    b.unseen = true;
    return;
  }
  text_summary_merge(*static_cast<TextSummary*>(record), key, !b.has_value);
  b.has_value = true;
}

// Turns the gathered hashes into the filter of record b.count, whose slot builder_make_room must
// have provided. Afterwards the hash buffer is kept for the next page with its count at 0; unseen
// and has_value are not reset here.
bool builder_finish_filter(Builder& b) {
  if (b.hashes.grow_failed) return false;
  const bool all_ones = b.hashes.unhashable || b.unseen;
  const bool ok = append_filter(&b.blocks, &b.blocks_capacity, &b.blocks_used, b.hashes, all_ones, b.folds,
                                &b.offsets[b.count], &b.lengths[b.count]);
  b.hashes.count = 0;
  b.hashes.unhashable = false;
  return ok;
}

// Carries an unchanged filter over without rehashing. The blocks land at a new place, so the
// offset is rewritten: 4 blocks from old offset 40, with 12 used here, get offset 12 and leave 16
// used. A page the entry has no filter for is marked kNoFilter and takes no blocks.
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

// Moves ownership of the arrays from the builder to the entry. Each moved pointer is cleared in
// the builder, so a later builder_free does not free what the entry now holds.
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
  // Comes after the new keys and page count are in place, since it works from the entry.
  rebuild_key_blocks(e);
  if (b.collecting) {
    // Must precede the assignments below, so that it acts on the entry's old filters and not on
    // those being moved in. When the builder was not collecting, the entry's filters are left
    // alone.
    drop_filters(e);
    e.filter_offsets = b.offsets;
    e.filter_lengths = b.lengths;
    e.filter_blocks = b.blocks;
    e.blocks_used = b.blocks_used;
    e.blocks_capacity = b.blocks_capacity;
    e.pages_with_filter = 0;
    // A length of 0 counts as having a filter; only kNoFilter does not.
    for (uint32_t i = 0; i < b.count; ++i) e.pages_with_filter += b.lengths[i] != kNoFilter ? 1 : 0;
    b.offsets = nullptr;
    b.lengths = nullptr;
    b.blocks = nullptr;
  }
}

void builder_scan_page(Builder& b, const RowCellPlan& plan, const uint8_t* page, uint32_t rows, uint32_t width,
                       ProfileSketch* sketch) {
  const uint16_t c = b.column;
  // Cell states are packed four to a byte, two bits each: column 5 is in the second state byte at
  // shift 2.
  const uint32_t state_at = kRowStatesOffset + c / 4u;
  const uint32_t shift = 2 * (c % 4u);
  const uint32_t offset = plan.offset[c];
  const uint32_t cell_width = plan.cell_width[c];
  // A computed column reads no bytes, whatever its state says.
  const bool stored = (plan.stored >> c & 1) != 0 && cell_width != 0;
  const uint8_t* first = page + 64;
  if (b.form == kFormKey) {
    // The choice is made once per page so the key loop runs without these tests. A page that is
    // not fresh gets no new bounds or hashes, whatever collecting says.
    if (b.fresh && b.collecting) {
      scan_keys_sketched<true, true>(b, first, rows, width, state_at, shift, offset, cell_width, stored, sketch);
    } else if (b.fresh) {
      scan_keys_sketched<true, false>(b, first, rows, width, state_at, shift, offset, cell_width, stored, sketch);
    } else {
      scan_keys_sketched<false, false>(b, first, rows, width, state_at, shift, offset, cell_width, stored, sketch);
    }
    return;
  }
  const uint8_t* row = first;
  for (uint32_t k = 0; k < rows; ++k, row += width) {
    if (row[0] != 0) continue;
    const auto state = static_cast<CellState>((row[state_at] >> shift) & 3);
    const bool value = state == CellState::value && stored;
    if (b.fresh) {
      if (value) builder_add_value(b, row + offset, cell_width);
      // Such a cell adds nothing to the bounds, so the page is marked unseen to keep its filter
      // from ruling the row out.
      if (state == CellState::read_as_empty) b.unseen = true;
    }
    if (sketch != nullptr) {
      // The sketch is fed each remaining row, with a null pointer and length 0 where no bytes are
      // stored, so it also learns of cells without a value.
      profile_feed_cell(*sketch, b.form, b.type, state, value ? row + offset : nullptr, value ? cell_width : 0);
    }
  }
}

}  // namespace zeq
