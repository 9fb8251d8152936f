#include "query/scan_stages.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "database/database.h"
#include "eval/page_cache.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/page_codec.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

constexpr uint64_t kCandidateLimit = 4096;
constexpr uint64_t kCandidateMapThreshold = 262208;

const CatalogVersion* scan_catalog(const RowContext& context) {
  return context.catalog_holder != nullptr ? context.catalog_holder->current : nullptr;
}

bool bit_set(const TableScanState& s, uint32_t page) {
  return page < s.bit_count && (s.page_bits[page / 64] >> (page % 64) & 1) != 0;
}

uint8_t page_fill_state(const CatalogEntry& entry, uint16_t column) {
  return static_cast<uint8_t>((entry.summary[column / 4] >> (2 * (column % 4))) & 3);
}

bool page_passes(const TableScanState& s, const CatalogEntry& entry) {
  if (entry.kind != kPageKindData || entry.owner != s.table || entry.rows == 0) return false;
  if (s.id_range_on != 0) {
    if (entry.low > entry.high || entry.low > s.id_high || entry.high < s.id_low) return false;
  }
  if (s.id_list != nullptr) {
    if (entry.low > entry.high) return false;
    const uint64_t* end = s.id_list + s.id_list_count;
    const uint64_t* first = std::lower_bound(s.id_list, end, entry.low);
    if (first == end || *first > entry.high) return false;
  }
  if (s.fill_on != 0) {
    const uint8_t state = page_fill_state(entry, s.fill_column);
    if (s.fill_mode == 1 && (state == 2 || state == 3)) return false;
    if (s.fill_mode == 2 && state == 1) return false;
  }
  return true;
}

void set_bit(TableScanState& s, uint32_t page) { s.page_bits[page / 64] |= uint64_t{1} << (page % 64); }

// The id check of one row: kMiss only when the id cell is read and misses;
// kDamaged for an id cell under 8 bytes.
enum IdCheck { kMiss = 0, kPass = 1, kDamaged = 2 };

// The page's image with the scan's id-cell layout set for it; null when the
// page cannot be had (the row then passes, for the stage that reads it to
// report).
const uint8_t* id_page(TableScanState& s, RowContext& context, uint32_t number) {
  const uint8_t* page = row_context_page(context, number);
  if (number != s.test_page || page != s.test_image) s.test_image_held = 0;
  if (page == nullptr) return nullptr;
  if (s.cached_page != number) {
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(page, kPageBytes), &head);
    s.cached_levels = head.levels;
    s.cached_blob_bits = head.blob_bits;
    s.cached_width = checked_page_stride(*s.table_record, head);
    s.cached_page = number;
    s.cached_id_offset = s.cached_width != 0 ? cell_offset(*s.table_record, static_cast<uint16_t>(s.id_column),
                                                           &s.cached_levels, &s.cached_blob_bits)
                                             : 0;
  }
  return page;
}

IdCheck id_at_slot(const TableScanState& s, const uint8_t* page, uint16_t slot) {
  if (s.cached_width == 0) return kPass;
  const uint64_t start = kPageHeadBytes + uint64_t{slot} * s.cached_width;
  if (start + s.cached_width > kPageBytes) return kPass;
  const uint8_t* row = page + start;
  if (cell_state(kRowStatesBytes, row + kRowStatesOffset, static_cast<uint32_t>(s.id_column)) != CellState::value) {
    return kMiss;
  }
  if (uint64_t{s.cached_id_offset} + 8 > s.cached_width) return kDamaged;
  const uint64_t v = load_u64_le(8, row + s.cached_id_offset, 0);
  if (s.id_range_on != 0 && (v < s.id_low || v > s.id_high)) return kMiss;
  if (s.id_list != nullptr) return std::binary_search(s.id_list, s.id_list + s.id_list_count, v) ? kPass : kMiss;
  return kPass;
}

IdCheck id_cell_matches(TableScanState& s, RowContext& context, const RowMapEntry& entry) {
  const uint8_t* page = id_page(s, context, entry.page);
  return page != nullptr ? id_at_slot(s, page, entry.slot) : kPass;
}

// Under an id condition, a slot whose row the map places there and whose id
// cell misses is no candidate: the page's id cells are read in one strided
// pass instead of one row look-up each. Anything less certain stays a
// candidate for the walk's own check.
struct SlotFilter {
  const uint8_t* image = nullptr;
  uint32_t usable = 0;  // slots whose row lies inside the page
  uint32_t width = 0;
  uint32_t id_offset = 0;
  uint32_t state_byte = 0;
  uint32_t state_shift = 0;
};

SlotFilter slot_filter(TableScanState& s, RowContext& context, uint32_t number) {
  SlotFilter f;
  if (s.id_column < 0 || s.id_column >= 64 || (s.id_range_on == 0 && s.id_list == nullptr)) return f;
  if (uint32_t(s.id_column) / 4 >= kRowStatesBytes) return f;
  const uint8_t* image = id_page(s, context, number);
  if (image == nullptr || s.cached_width == 0 || uint64_t{s.cached_id_offset} + 8 > s.cached_width) return f;
  f.image = image;
  f.width = s.cached_width;
  f.usable = static_cast<uint32_t>((kPageBytes - kPageHeadBytes) / f.width);
  f.id_offset = s.cached_id_offset;
  f.state_byte = kRowStatesOffset + uint32_t(s.id_column) / 4;
  f.state_shift = 2 * (uint32_t(s.id_column) % 4);
  return f;
}

bool slot_misses(const TableScanState& s, const SlotFilter& f, const RowMapVersion* version, uint32_t number,
                 uint32_t slot, uint64_t row) {
  if (slot >= f.usable) return false;
  const uint8_t* image = f.image + kPageHeadBytes + uint64_t{slot} * f.width;
  bool miss = ((image[f.state_byte] >> f.state_shift) & 3) != static_cast<uint8_t>(CellState::value);
  if (!miss) {
    const uint64_t v = load_u64_le(8, image + f.id_offset, 0);
    if (s.id_range_on != 0 && (v < s.id_low || v > s.id_high)) miss = true;
    if (!miss && s.id_list != nullptr) miss = !std::binary_search(s.id_list, s.id_list + s.id_list_count, v);
  }
  if (!miss) return false;
  const RowMapEntry* entry = rowmap_get(version, row);
  return entry != nullptr && entry->page == number && entry->slot == slot;
}

// Under one id: the slot holding it, found by halving when the page's id
// cells rise with their slots (rows are added in id order), else -1 and the
// slot-by-slot pass decides. A hit is only taken when the row map places
// that row in that slot and its cell holds a value.
int64_t slot_of_single_id(const TableScanState& s, const RowContext& context, const SlotFilter& f,
                          const RowMapVersion* version, uint32_t number, const uint64_t* words, uint32_t capacity) {
  // An open transaction may hold two rows of one id until its commit refuses them.
  if (context.overlay_hooks != nullptr) return -1;
  if (f.image == nullptr || s.id_list != nullptr || s.id_range_on == 0 || s.id_low != s.id_high) return -1;
  const uint32_t slots = capacity < f.usable ? capacity : f.usable;
  const auto id_at = [&](uint32_t slot) {
    return load_u64_le(8, f.image + kPageHeadBytes + uint64_t{slot} * f.width + f.id_offset, 0);
  };
  uint32_t low = 0;
  uint32_t high = slots;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (id_at(mid) < s.id_low) low = mid + 1;
    else high = mid;
  }
  if (low >= slots || id_at(low) != s.id_low || words[low] == 0) return -1;
  const uint8_t* row = f.image + kPageHeadBytes + uint64_t{low} * f.width;
  if (((row[f.state_byte] >> f.state_shift) & 3) != static_cast<uint8_t>(CellState::value)) return -1;
  const RowMapEntry* entry = rowmap_get(version, words[low] - 1);
  if (entry == nullptr || entry->page != number || entry->slot != low) return -1;
  return low;
}

// Reads the ranges of a partly read map that hold `row` (once per range);
// false with the code in the slot when the range is damaged.
bool rows_readable(const RowMapVersion* version, uint64_t row, uint64_t* ready, int32_t* error_slot) {
  if (row < *ready || !rowmap_is_partial(version)) return true;
  const Status status = rowmap_need_rows(version, row, row + 1);
  if (!status.ok()) {
    set_slot_error(error_slot, status.code);
    return false;
  }
  *ready = (row / kRowMapPageEntries + 1) * kRowMapPageEntries;
  return true;
}

// For the first plain walk over a partly read map: the stored range that
// holds `row` read into the scan's view instead of the map; false when the
// walk reads the range into the map instead (rows_readable).
bool view_range(TableScanState& s, const RowMapVersion* version, uint64_t row) {
  if (s.view_walk == 0) s.view_walk = rowmap_note_row_walk(version) ? 2 : 1;
  if (s.view_walk != 1) return false;
  if (s.view == nullptr) s.view = static_cast<uint8_t*>(mem_alloc_page_slot());
  const uint64_t range = row / kRowMapPageEntries;
  if (s.view == nullptr || !rowmap_view_range(version, range, s.view)) {
    s.view_first = s.view_end = 0;
    return false;
  }
  s.view_first = range * kRowMapPageEntries;
  s.view_end = s.view_first + kRowMapPageEntries;
  return true;
}

// Under one id, with a map not yet read whole: the rows of the slots that hold
// the id, found without the page records. A row's number is guessed from its
// id (rows added in id order sit at id - 1 or id) and taken only when the map
// places that row in that slot; false when any slot defeats the guess (the
// map is then read whole and the records decide).
bool partial_candidates(TableScanState& s, RowContext& context, const RowMapVersion* version, const uint32_t* pages,
                        uint32_t count) {
  if (context.overlay_hooks != nullptr || s.id_list != nullptr || s.id_range_on == 0 || s.id_low != s.id_high ||
      s.id_column < 0 || s.id_column >= 64) {
    return false;
  }
  uint64_t found[8];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!bit_set(s, pages[i])) continue;
    const SlotFilter f = slot_filter(s, context, pages[i]);
    if (f.image == nullptr) return false;
    const uint32_t rows = std::min<uint32_t>(load_u16_le(kPageBytes, f.image, 0), f.usable);
    const auto id_at = [&](uint32_t slot) {
      return load_u64_le(8, f.image + kPageHeadBytes + uint64_t{slot} * f.width + f.id_offset, 0);
    };
    const auto placed_at = [&](uint32_t slot) {
      for (uint64_t row : {s.id_low - 1, s.id_low}) {
        if (row >= version->covered) continue;
        const RowMapEntry* entry = rowmap_get(version, row);
        if (entry != nullptr && entry->page == pages[i] && entry->slot == slot) return row;
      }
      return ~uint64_t{0};
    };
    // Rows are added in id order, so the page's ids mostly rise with their
    // slots: halving finds the slot, as the walk with page records does.
    uint32_t low = 0;
    uint32_t high = rows;
    while (low < high) {
      const uint32_t mid = low + (high - low) / 2;
      if (id_at(mid) < s.id_low) low = mid + 1;
      else high = mid;
    }
    if (low < rows && id_at(low) == s.id_low) {
      const uint8_t* image = f.image + kPageHeadBytes + uint64_t{low} * f.width;
      const uint64_t row = ((image[f.state_byte] >> f.state_shift) & 3) == static_cast<uint8_t>(CellState::value)
                               ? placed_at(low)
                               : ~uint64_t{0};
      if (row != ~uint64_t{0}) {
        if (n == std::size(found)) return false;
        found[n++] = row;
        continue;
      }
    }
    for (uint32_t slot = 0; slot < rows; ++slot) {
      const uint8_t* image = f.image + kPageHeadBytes + uint64_t{slot} * f.width;
      if (((image[f.state_byte] >> f.state_shift) & 3) != static_cast<uint8_t>(CellState::value) ||
          load_u64_le(8, image + f.id_offset, 0) != s.id_low) {
        continue;
      }
      const uint64_t row = placed_at(slot);
      if (row == ~uint64_t{0} || n == std::size(found)) return false;
      found[n++] = row;
    }
  }
  std::sort(found, found + n);
  n = static_cast<uint32_t>(std::unique(found, found + n) - found);
  s.candidates = static_cast<uint64_t*>(mem_alloc(uint64_t{n} * 8 + 8));
  if (s.candidates == nullptr) return false;
  std::copy(found, found + n, s.candidates);
  s.candidate_count = n;
  s.candidate_cursor = 0;
  s.candidate_mode = 1;
  return true;
}

// With a map not yet read whole: the rows on the listed pages, found from the
// map's end back (an id range near the top sits in the last ranges), as many
// as their catalog entries count; false when the map does not give exactly
// those (its page records decide then).
bool tail_candidates(TableScanState& s, RowContext& context, const RowMapVersion* version, const uint32_t* pages,
                     uint32_t count, uint64_t sum) {
  uint32_t* listed = static_cast<uint32_t*>(mem_alloc(uint64_t{count} * 4 + 4));
  uint64_t* ids = static_cast<uint64_t*>(mem_alloc(sum * 8 + 8));
  uint32_t n = 0;
  bool ok = listed != nullptr && ids != nullptr;
  for (uint32_t i = 0; ok && i < count; ++i) {
    if (bit_set(s, pages[i])) listed[n++] = pages[i];
  }
  if (ok) {
    std::sort(listed, listed + n);
    ok = rowmap_rows_on_pages(version, listed, n, sum, ids);
  }
  mem_free(listed);
  if (!ok) {
    mem_free(ids);
    return false;
  }
  uint64_t kept = 0;
  uint32_t filtered_page = 0;
  SlotFilter filter;
  for (uint64_t k = 0; k < sum; ++k) {
    const RowMapEntry* entry = rowmap_get(version, ids[k]);
    if (entry == nullptr) continue;
    if (entry->page != filtered_page) {
      filtered_page = entry->page;
      filter = slot_filter(s, context, entry->page);
    }
    if (filter.image != nullptr && slot_misses(s, filter, version, entry->page, entry->slot, ids[k])) continue;
    ids[kept++] = ids[k];
  }
  std::sort(ids, ids + kept);
  s.candidates = ids;
  s.candidate_count = static_cast<uint32_t>(kept);
  s.candidate_cursor = 0;
  s.candidate_mode = 1;
  return true;
}

// Candidate row ids from the listed pages' row lists; declines (leaving the
// walk) when the rows are too many or anything is missing.
void collect_candidates(TableScanState& s, RowContext& context, const TableRowMap* rowmap,
                        const CatalogVersion* catalog, const uint32_t* pages, uint32_t count) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!bit_set(s, pages[i])) continue;
    const CatalogEntry* entry = cat_get(catalog, pages[i]);
    if (entry != nullptr) sum += entry->rows;
  }
  if (count == 0 || sum == 0) {
    s.candidate_mode = 1;
    s.candidate_count = 0;
    return;
  }
  const RowMapVersion* version = rowmap != nullptr ? rowmap->version : nullptr;
  if (rowmap_is_partial(version)) {
    if (partial_candidates(s, context, version, pages, count)) return;
    // Against a walk that would read every range, the rows of the pages are
    // worth taking even when they are more than the page records would give.
    if (sum <= std::max(candidate_limit(version->covered), version->covered / 8) &&
        tail_candidates(s, context, version, pages, count, sum)) {
      return;
    }
    // Declining leaves the walk in row order, which reads the ranges it
    // reaches; a damaged one is the walk's to report.
    if (!rowmap_need_all(version).ok()) return;
  }
  if (version == nullptr || sum > candidate_limit(version->covered) || version->pages == nullptr) return;
  uint64_t* ids = static_cast<uint64_t*>(mem_alloc(sum * 8));
  if (ids == nullptr) return;
  uint64_t n = 0;
  uint64_t seen = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!bit_set(s, pages[i])) continue;
    uint32_t position = 0;
    if (!rowmap_find_page(version, pages[i], &position)) continue;
    const PageRowRefs& refs = version->pages[position];
    if (refs.references == nullptr) continue;
    const uint64_t* words = page_ref_slots(refs.references);
    const SlotFilter filter = slot_filter(s, context, pages[i]);
    const int64_t hit = slot_of_single_id(s, context, filter, version, pages[i], words, refs.capacity);
    if (hit >= 0) {
      // Ids are unique: the other rows of the page are counted, not read.
      for (uint32_t k = 0; k < refs.capacity; ++k) seen += words[k] != 0 ? 1 : 0;
      if (seen > sum) {
        mem_free(ids);
        return;
      }
      ids[n++] = words[hit] - 1;
      continue;
    }
    for (uint32_t k = 0; k < refs.capacity; ++k) {
      if (words[k] == 0) continue;
      if (seen == sum) {
        mem_free(ids);
        return;
      }
      ++seen;
      if (filter.image != nullptr && slot_misses(s, filter, version, pages[i], k, words[k] - 1)) continue;
      ids[n++] = words[k] - 1;
    }
  }
  if (seen != sum) {
    mem_free(ids);
    return;
  }
  if (!std::is_sorted(ids, ids + n)) std::sort(ids, ids + n);
  const uint64_t unique = static_cast<uint64_t>(std::unique(ids, ids + n) - ids);
  s.candidates = ids;
  s.candidate_count = static_cast<uint32_t>(unique);
  s.candidate_cursor = 0;
  s.candidate_mode = 1;
}

// Page at a time needs a tally to take the passing rows (a count keeps no
// row order), no id condition (its cells are checked row by row) and every
// candidate page's row list agreeing in size with its catalog entry. Takes
// the page list; false leaves it and changes nothing.
bool start_page_mode(TableScanState& s, const TableRowMap* rowmap, const CatalogVersion* catalog) {
  if (s.tally == nullptr || s.row_test == nullptr || s.test_table == nullptr || s.bound != nullptr ||
      s.id_range_on != 0 || s.id_list != nullptr || s.page_list == nullptr) {
    return false;
  }
  const RowMapVersion* version = rowmap != nullptr ? rowmap->version : nullptr;
  if (version == nullptr) return false;
  if (rowmap_is_partial(version) && !rowmap_need_all(version).ok()) return false;
  if (version->pages == nullptr) return false;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < s.page_list_count; ++i) {
    const uint32_t p = s.page_list[i];
    if (!bit_set(s, p)) continue;
    const CatalogEntry* entry = cat_get(catalog, p);
    uint32_t position = 0;
    if (entry == nullptr || !rowmap_find_page(version, p, &position)) return false;
    const PageRowRefs& refs = version->pages[position];
    if (refs.references == nullptr || refs.used < 0 || uint64_t(refs.used) != entry->rows ||
        refs.capacity > refs.references->capacity || refs.capacity > kPageRefsMaxSlots) {
      return false;
    }
    s.page_list[kept++] = p;
  }
  std::sort(s.page_list, s.page_list + kept);
  kept = static_cast<uint32_t>(std::unique(s.page_list, s.page_list + kept) - s.page_list);
  s.mode_pages = s.page_list;
  s.mode_page_count = kept;
  s.page_list = nullptr;
  s.page_list_count = 0;
  s.page_mode = 1;
  return true;
}

bool order_less_asc(const PageOrderItem& a, const PageOrderItem& b) {
  if (a.state != b.state) return a.state < b.state;
  if (a.key != b.key) return a.key < b.key;
  return a.page < b.page;
}
bool order_less_desc(const PageOrderItem& a, const PageOrderItem& b) {
  if (a.state != b.state) return a.state < b.state;
  if (a.key != b.key) return a.key > b.key;
  return a.page < b.page;
}

void order_pages(TableScanState& s, RowContext& context) {
  const CatalogVersion* catalog = scan_catalog(context);
  uint32_t n = 0;
  for (uint32_t p = 0; p < s.bit_count; ++p) n += bit_set(s, p) ? 1 : 0;
  if (n == 0) return;
  s.order = static_cast<PageOrderItem*>(mem_alloc(uint64_t{n} * sizeof(PageOrderItem)));
  if (s.order == nullptr) return;
  uint32_t k = 0;
  for (uint32_t p = 0; p < s.bit_count; ++p) {
    if (bit_set(s, p)) s.order[k++] = PageOrderItem{0, p, 0};
  }
  if (s.key_is_id != 0) {
    for (uint32_t i = 0; i < n; ++i) {
      const CatalogEntry* entry = cat_get(catalog, s.order[i].page);
      if (entry != nullptr && entry->high >= entry->low) {
        s.order[i].state = 1;
        s.order[i].key = s.descending != 0 ? entry->high : entry->low;
      }
    }
  } else {
    const IndexManager* im = context.index_manager;
    uint32_t* pages = static_cast<uint32_t*>(mem_alloc(uint64_t{n} * 4));
    uint64_t* lows = static_cast<uint64_t*>(mem_alloc(uint64_t{n} * 8));
    uint64_t* highs = static_cast<uint64_t*>(mem_alloc(uint64_t{n} * 8));
    uint8_t* states = static_cast<uint8_t*>(mem_alloc(n));
    bool ok = im != nullptr && im->page_key_ranges != nullptr && pages != nullptr && lows != nullptr &&
              highs != nullptr && states != nullptr;
    if (ok) {
      for (uint32_t i = 0; i < n; ++i) pages[i] = s.order[i].page;
      ok = im->page_key_ranges(im->user, s.table, s.sort_column, pages, n, lows, highs, states, context.index_context);
    }
    if (ok) {
      for (uint32_t i = 0; i < n; ++i) {
        s.order[i].state = states[i] < 3 ? states[i] : 0;
        s.order[i].key = s.descending != 0 ? highs[i] : lows[i];
      }
    }
    mem_free(pages);
    mem_free(lows);
    mem_free(highs);
    mem_free(states);
    if (!ok) {
      mem_free(s.order);
      s.order = nullptr;
      return;
    }
  }
  std::sort(s.order, s.order + n, s.descending != 0 ? order_less_desc : order_less_asc);
  s.order_count = n;
  s.order_cursor = 0;
  s.current_page = -1;
  s.place = 0;
  s.page_order_on = 1;
}

void find_id_column(TableScanState& s, const RowContext& context) {
  if (context.schema == nullptr) return;
  const TableRecord* t = schema_table_by_id(*context.schema, s.table);
  if (t == nullptr) return;
  for (uint16_t c = 0; c < t->column_count; ++c) {
    if (t->columns[c].type == code_of(ColumnType::number) && name_equal(t->columns[c].name, "id")) {
      s.id_column = static_cast<int16_t>(c);
      s.table_record = t;
      return;
    }
  }
}

// Under one id of a table whose id rule keeps ids unique, rows mostly hold
// the id one above their row number: when row id - 1 lies on a page the
// catalog lets pass and its cell holds the id, it is the only row that can,
// and no other page is looked at. An open transaction may hold two rows of
// one id until its commit refuses them (read through its overlay, or from
// the pages it has written), so it takes the general path.
bool guessed_single_id(TableScanState& s, RowContext& context, const TableRowMap* rowmap,
                       const CatalogVersion* catalog) {
  if (context.overlay_hooks != nullptr || context.database == nullptr || context.database->txn_rowmaps != nullptr ||
      s.id_range_on == 0 || s.id_low != s.id_high || s.id_low == 0 || s.id_list != nullptr || s.fill_on != 0 ||
      s.bound != nullptr || s.id_column < 0 || s.id_column >= 64 || s.table_record == nullptr ||
      s.table_record->id_rule == kIdRuleNone) {
    return false;
  }
  const RowMapVersion* version = rowmap != nullptr ? rowmap->version : nullptr;
  const uint64_t row = s.id_low - 1;
  if (version == nullptr || row >= version->covered || !rowmap_need_rows(version, row, row + 1).ok()) return false;
  const RowMapEntry* entry = rowmap_get(version, row);
  if (entry == nullptr || entry->page == kRowMapNoPage || entry->page >= s.bit_count) return false;
  const CatalogEntry* page_entry = cat_get(catalog, entry->page);
  if (page_entry == nullptr || !page_passes(s, *page_entry)) return false;
  const uint8_t* image = id_page(s, context, entry->page);
  if (image == nullptr || entry->slot >= load_u16_le(kPageBytes, image, 0) || s.cached_width == 0 ||
      kPageHeadBytes + (uint64_t{entry->slot} + 1) * s.cached_width > kPageBytes ||
      uint64_t{s.cached_id_offset} + 8 > s.cached_width || id_at_slot(s, image, entry->slot) != kPass) {
    return false;
  }
  s.candidates = static_cast<uint64_t*>(mem_alloc(8));
  if (s.candidates == nullptr) return false;
  s.candidates[0] = row;
  s.candidate_count = 1;
  s.candidate_cursor = 0;
  s.candidate_mode = 1;
  set_bit(s, entry->page);
  return true;
}

// False with a code in the slot when preparation failed.
bool prepare(TableScanState& s, RowContext& context, const TableRowMap* rowmap) {
  s.prepared = 1;
  const CatalogVersion* catalog = scan_catalog(context);
  const uint32_t n = catalog->entry_count;
  if (s.id_range_on != 0 || s.id_list != nullptr) find_id_column(s, context);
  s.page_bits = static_cast<uint64_t*>(mem_alloc((uint64_t{n} + 63) / 64 * 8 + 8));
  if (s.page_bits == nullptr) {
    mem_free(s.page_list);
    s.page_list = nullptr;
    set_slot_error(s.error_slot, ErrorCode::out_of_memory);
    return false;
  }
  std::memset(s.page_bits, 0, (uint64_t{n} + 63) / 64 * 8 + 8);
  s.bit_count = n;
  bool any = false;
  uint32_t first = 0;
  if (s.page_list_mode != 0) {
    for (uint32_t i = 0; i < s.page_list_count; ++i) {
      const uint32_t p = s.page_list[i];
      const CatalogEntry* entry = cat_get(catalog, p);
      if (p >= n || entry == nullptr || !page_passes(s, *entry)) continue;
      if (!any) first = p;
      any = true;
      set_bit(s, p);
    }
    if (!start_page_mode(s, rowmap, catalog)) {
      collect_candidates(s, context, rowmap, catalog, s.page_list, s.page_list_count);
    }
    mem_free(s.page_list);
    s.page_list = nullptr;
    s.page_list_count = 0;
  } else if (guessed_single_id(s, context, rowmap, catalog)) {
    any = true;
  } else {
    const bool narrowing = s.id_range_on != 0 || s.id_list != nullptr || s.fill_on != 0;
    uint32_t* collection = narrowing ? static_cast<uint32_t*>(mem_alloc(uint64_t{n} * 4 + 4)) : nullptr;
    uint32_t collected = 0;
    for (uint32_t p = 0; p < n; ++p) {
      const CatalogEntry* entry = cat_get(catalog, p);
      if (!page_passes(s, *entry)) continue;
      if (!any) first = p;
      any = true;
      set_bit(s, p);
      if (collection != nullptr) collection[collected++] = p;
    }
    if (collection != nullptr) {
      collect_candidates(s, context, rowmap, catalog, collection, collected);
      mem_free(collection);
    }
  }
  if (!any) {
    if (s.bound != nullptr) order_pages(s, context);
    return true;
  }
  if (rowmap == nullptr || rowmap->version == nullptr || rowmap->version->covered == 0) {
    record_thread_error(ErrorCode::corrupted, "table %u: page %u holds live rows, the row map holds none", s.table,
                        first);
    set_slot_error(s.error_slot, ErrorCode::corrupted);
    return false;
  }
  if (s.bound != nullptr) {
    // Rows in page order come from the page records, which a partly read map
    // builds only for its second such walk or when the walk cannot do
    // without them (walk_page_order).
    if (rowmap_is_partial(rowmap->version) && !rowmap_note_page_walk(rowmap->version)) {
      s.order_from_entries = 1;
    } else {
      const Status whole = rowmap_need_all(rowmap->version);
      if (!whole.ok()) {
        set_slot_error(s.error_slot, whole.code);
        return false;
      }
    }
    order_pages(s, context);
  }
  return true;
}

// False when the row does not count; a damaged id cell also stops the scan.
bool id_check(TableScanState& s, RowContext& context, const RowMapEntry& entry, bool* stop) {
  if (s.id_column < 0) return true;
  const IdCheck c = id_cell_matches(s, context, entry);
  if (c == kDamaged) {
    record_thread_error(ErrorCode::corrupted, "table %u: the id cell of page %u is shorter than 8 bytes", s.table,
                        entry.page);
    set_slot_error(s.error_slot, ErrorCode::corrupted);
    *stop = true;
    return false;
  }
  return c == kPass;
}

bool counts(TableScanState& s, const RowMapVersion* version, uint64_t row, const RowMapEntry** out) {
  const RowMapEntry* entry = rowmap_get(version, row);
  if (entry == nullptr || entry->page == kRowMapNoPage || !bit_set(s, entry->page)) return false;
  *out = entry;
  return true;
}

bool yield(TableScanState& s, RowContext& context, uint64_t id, uint64_t* row) {
  const ErrorCode code = row_budget_check(context);
  if (code != ErrorCode::none) {
    set_slot_error(s.error_slot, code);
    return false;
  }
  *row = id;
  return true;
}

// The where condition's verdict on the row, read in place.
CellVerdict tested_row(TableScanState& s, RowContext& context, const RowMapEntry& entry) {
  const bool held = s.test_image_held != 0 && entry.page == s.test_page;
  const uint8_t* page = held ? s.test_image : row_context_page(context, entry.page);
  if (page == nullptr) return CellVerdict::undecided;
  s.test_image_held = 1;
  if (entry.page != s.test_page || page != s.test_image) {
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(page, kPageBytes), &head);
    s.test_width = checked_page_stride(*s.test_table, head);
    s.test_plan = held_row_plan(s.test_plans, *s.test_table, head.levels, head.blob_bits);
    s.test_page = entry.page;
    s.test_image = page;
  }
  const uint32_t width = s.test_width;
  if (width == 0 || s.test_plan == nullptr || kPageHeadBytes + (uint64_t{entry.slot} + 1) * width > kPageBytes) {
    return CellVerdict::undecided;
  }
  return run_cell_test(*s.row_test, *s.test_plan, page + kPageHeadBytes + uint64_t{entry.slot} * width, width);
}

// False when the row is not yielded; a refused row still counts against the
// work budget, whose failure stops the scan.
bool passes_test(TableScanState& s, RowContext& context, const RowMapEntry& entry, bool* stop) {
  s.last_passed = 0;
  if (s.row_test == nullptr) return true;
  const CellVerdict v = tested_row(s, context, entry);
  if (v != CellVerdict::fails) {
    s.last_passed = v == CellVerdict::passes ? 1 : 0;
    return true;
  }
  const ErrorCode code = row_budget_check(context);
  if (code != ErrorCode::none) {
    set_slot_error(s.error_slot, code);
    *stop = true;
    return false;
  }
  ++s.unseen;
  return false;
}

// A row that passed into the tally: visited, counted, never yielded.
bool tallied(TableScanState& s, RowContext& context, bool* stop) {
  if (s.tally == nullptr || s.last_passed == 0) return false;
  const ErrorCode code = row_budget_check(context);
  if (code != ErrorCode::none) {
    set_slot_error(s.error_slot, code);
    *stop = true;
    return true;
  }
  ++*s.tally;
  ++s.unseen;
  return true;
}

bool walk_rows(TableScanState& s, RowContext& context, const TableRowMap* rowmap, uint64_t* row) {
  const RowMapVersion* version = rowmap != nullptr ? rowmap->version : nullptr;
  if (s.candidate_mode != 0) {
    while (s.candidate_cursor < s.candidate_count) {
      const uint64_t id = s.candidates[s.candidate_cursor++];
      const RowMapEntry* entry = nullptr;
      if (!counts(s, version, id, &entry)) continue;
      bool stop = false;
      if ((s.id_column >= 0 && !id_check(s, context, *entry, &stop)) || !passes_test(s, context, *entry, &stop) ||
          tallied(s, context, &stop)) {
        if (stop) return false;
        continue;
      }
      return yield(s, context, id, row);
    }
    return false;
  }
  const uint64_t end = version != nullptr ? version->covered : 0;
  while (s.next_row < end) {
    if (!rows_readable(version, s.next_row, &s.rows_ready, s.error_slot)) return false;
    const uint64_t id = s.next_row++;
    const RowMapEntry* entry = nullptr;
    if (!counts(s, version, id, &entry)) continue;
    bool stop = false;
    if (!id_check(s, context, *entry, &stop) || !passes_test(s, context, *entry, &stop) || tallied(s, context, &stop)) {
      if (stop) return false;
      continue;
    }
    return yield(s, context, id, row);
  }
  return false;
}

// `n` rows visited at once, as that many row checks would count them;
// false (the code in the slot) when one would have stopped the scan.
bool visited_rows(TableScanState& s, RowContext& context, uint64_t n) {
  if (n == 0) return true;
  ErrorCode code = ErrorCode::none;
  if (context.cancel_word != nullptr && context.operation_id != 0 &&
      __atomic_load_n(const_cast<const uint64_t*>(context.cancel_word), __ATOMIC_ACQUIRE) == context.operation_id) {
    code = ErrorCode::cancelled;
  } else if (context.work_budget != 0 && context.rows_visited + n > context.work_budget) {
    context.rows_visited = std::max(context.rows_visited + 1, context.work_budget + 1);
    code = ErrorCode::query_budget_exceeded;
  } else {
    context.rows_visited += n;
  }
  if (code != ErrorCode::none) {
    set_slot_error(s.error_slot, code);
    return false;
  }
  return true;
}

// `n` rows visited that the stage above never sees.
bool refused_rows(TableScanState& s, RowContext& context, uint64_t n) {
  if (!visited_rows(s, context, n)) return false;
  s.unseen += n;
  return true;
}

// `n` rows passed into the tally at once.
bool tallied_rows(TableScanState& s, RowContext& context, uint64_t n) {
  if (!refused_rows(s, context, n)) return false;
  *s.tally += n;
  return true;
}

// Tests the current page's next stretch of slots into the batch; its
// refused rows are counted once the page is done. False when the scan stops.
bool test_page_slots(TableScanState& s, RowContext& context) {
  const uint32_t page = static_cast<uint32_t>(s.mode_page);
  const uint8_t* image = row_context_page(context, page);
  s.test_image_held = 0;
  uint32_t width = 0;
  const RowCellPlan* plan = nullptr;
  if (image != nullptr) {
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(image, kPageBytes), &head);
    width = checked_page_stride(*s.test_table, head);
    plan = width != 0 ? held_row_plan(s.page_plans, *s.test_table, head.levels, head.blob_bits) : nullptr;
  }
  // Rows that cannot be tested here (past the page, or no page or layout to
  // read) take the row-by-row path, which reports what is wrong.
  const uint32_t usable = plan == nullptr
                              ? 0
                              : std::min<uint32_t>(s.mode_capacity,
                                                   static_cast<uint32_t>((kPageBytes - kPageHeadBytes) / width));
  const uint32_t room = static_cast<uint32_t>(std::size(s.batch_slots));
  uint32_t listed = 0;
  if (s.mode_slot < usable) {
    s.mode_slot = run_cell_test_slots(*s.row_test, *plan, image + kPageHeadBytes, width, s.mode_words, s.mode_slot,
                                      usable, s.batch_slots, s.batch_verdicts, room, &listed);
  }
  if (s.mode_slot >= usable && s.mode_slot < s.mode_capacity) {
    // The buffer mostly has room past the page's rows: skip it when empty.
    uint64_t any = 0;
    for (uint32_t k = s.mode_slot; k < s.mode_capacity; ++k) any |= s.mode_words[k];
    if (any == 0) s.mode_slot = s.mode_capacity;
  }
  for (; s.mode_slot >= usable && s.mode_slot < s.mode_capacity && listed < room; ++s.mode_slot) {
    if (s.mode_words[s.mode_slot] == 0) continue;
    s.batch_slots[listed] = static_cast<uint16_t>(s.mode_slot);
    s.batch_verdicts[listed++] = CellVerdict::undecided;
  }
  s.batch_count = listed;
  s.batch_cursor = 0;
  s.mode_listed += listed;
  if (s.mode_slot < s.mode_capacity) return true;
  return refused_rows(s, context, s.mode_used > s.mode_listed ? s.mode_used - s.mode_listed : 0);
}

bool walk_pages(TableScanState& s, RowContext& context, const TableRowMap* rowmap, uint64_t* row) {
  const RowMapVersion* version = rowmap != nullptr ? rowmap->version : nullptr;
  if (version == nullptr || version->pages == nullptr) return false;
  for (;;) {
    // Passing rows the map places where the page has them are tallied in
    // one step, before any other row is looked at.
    uint64_t passed = 0;
    while (s.batch_cursor < s.batch_count) {
      const uint32_t i = s.batch_cursor++;
      const uint16_t slot = s.batch_slots[i];
      const uint64_t id = s.mode_words[slot] - 1;
      const RowMapEntry* entry = rowmap_get(version, id);
      // A row the map places elsewhere is read from there, or not at all.
      if (entry == nullptr || entry->page != static_cast<uint32_t>(s.mode_page)) continue;
      if (s.batch_verdicts[i] == CellVerdict::passes && entry->slot == slot) {
        ++passed;
        continue;
      }
      if (!tallied_rows(s, context, passed)) return false;
      passed = 0;
      bool stop = false;
      if (!passes_test(s, context, *entry, &stop) || tallied(s, context, &stop)) {
        if (stop) return false;
        continue;
      }
      return yield(s, context, id, row);
    }
    if (!tallied_rows(s, context, passed)) return false;
    if (s.mode_page >= 0 && s.mode_slot < s.mode_capacity) {
      if (!test_page_slots(s, context)) return false;
      continue;
    }
    s.mode_page = -1;
    if (s.mode_cursor >= s.mode_page_count) return false;
    const uint32_t page = s.mode_pages[s.mode_cursor++];
    uint32_t position = 0;
    if (!rowmap_find_page(version, page, &position) || version->pages[position].references == nullptr) continue;
    s.mode_page = static_cast<int32_t>(page);
    s.mode_words = page_ref_slots(version->pages[position].references);
    s.mode_capacity = version->pages[position].capacity;
    s.mode_used = static_cast<uint32_t>(std::max(version->pages[position].used, 0));
    s.mode_listed = 0;
    s.mode_slot = 0;
  }
}

bool bound_stops(TableScanState& s, RowContext& context, const PageOrderItem& item) {
  if (s.bound == nullptr || s.bound->active == 0 || item.state == 0 || s.bound->value.kind == ValueKind::none) {
    return false;
  }
  if (item.state == 2) return true;
  uint64_t key = 0;
  if (s.key_is_id != 0) {
    if (s.bound->value.kind != ValueKind::row_id) return false;
    key = s.bound->value.payload;
  } else {
    const IndexManager* im = context.index_manager;
    if (im == nullptr || im->key_of_value == nullptr ||
        !im->key_of_value(im->user, s.table, s.sort_column, host_values(&s.bound->value), &key)) {
      return false;
    }
  }
  return s.descending != 0 ? item.key < key : item.key > key;
}

// Pages of the first batch found from a partly read map's entries; each
// later batch doubles, and past the largest the page records are built.
constexpr uint32_t kOrderBatchFirstPages = 16;
constexpr uint32_t kOrderBatchMaxPages = 256;

void free_order_batch(TableScanState& s) {
  mem_free(s.order_rows);
  mem_free(s.order_slots);
  mem_free(s.order_row_start);
  s.order_rows = nullptr;
  s.order_slots = nullptr;
  s.order_row_start = nullptr;
  s.order_batch_first = s.order_batch_end = 0;
  s.order_batch_version = nullptr;
}

// Sorts the rows order_rows[from, to) by slot, their slots alongside; false
// when memory is refused.
bool sort_by_slot(TableScanState& s, uint32_t from, uint32_t to) {
  if (std::is_sorted(s.order_slots + from, s.order_slots + to)) return true;
  auto* packed = static_cast<uint64_t*>(mem_alloc(uint64_t{to - from} * 8));
  if (packed == nullptr) return false;
  // Row numbers need at most 47 bits: the slot goes above them.
  for (uint32_t k = from; k < to; ++k) packed[k - from] = (uint64_t{s.order_slots[k]} << 48) | s.order_rows[k];
  std::sort(packed, packed + (to - from));
  for (uint32_t k = from; k < to; ++k) {
    s.order_slots[k] = static_cast<uint16_t>(packed[k - from] >> 48);
    s.order_rows[k] = packed[k - from] & ((uint64_t{1} << 48) - 1);
  }
  mem_free(packed);
  return true;
}

// Rows added in id order sit at row id - 1 (or id): each page's rows are
// looked for under its id range first, which reads only the stored ranges
// that hold them, and they come page by page. False unless every page's
// rows are exactly there.
bool guess_order_rows(TableScanState& s, const CatalogVersion* catalog, const RowMapVersion* version, uint32_t first,
                      uint32_t n, uint64_t expected) {
  uint64_t found = 0;
  for (uint32_t i = 0; i < n; ++i) {
    s.order_row_start[i] = static_cast<uint32_t>(found);
    const uint32_t page = s.order[first + i].page;
    const CatalogEntry* entry = cat_get(catalog, page);
    if (entry == nullptr || entry->rows == 0) continue;
    if (entry->low == 0 || entry->high < entry->low) return false;
    const uint64_t begin = entry->low - 1;
    const uint64_t end = std::min(version->covered, entry->high + 1);
    if (end <= begin || end - begin > 2 * (uint64_t{entry->rows} + entry->dead) + 64) return false;
    if (!rowmap_need_rows(version, begin, end).ok()) return false;
    for (uint64_t row = begin; row < end; ++row) {
      const RowMapEntry& e = version->chunks[row / kRowMapChunkEntries]->entries[row % kRowMapChunkEntries];
      if (e.page != page) continue;
      if (found == expected) return false;
      s.order_rows[found] = row;
      s.order_slots[found++] = e.slot;
    }
    if (found - s.order_row_start[i] != entry->rows) return false;
    if (!sort_by_slot(s, s.order_row_start[i], static_cast<uint32_t>(found))) return false;
  }
  s.order_row_start[n] = static_cast<uint32_t>(found);
  return found == expected;
}

// The same from the map's entries read from the last range back
// (rowmap_rows_on_pages), bucketed by page.
bool search_order_rows(TableScanState& s, const RowMapVersion* version, uint32_t first, uint32_t n, uint64_t expected) {
  struct Listed {
    uint32_t page;
    uint32_t item;
  };
  auto* listed = static_cast<Listed*>(mem_alloc(uint64_t{n} * sizeof(Listed)));
  auto* pages = static_cast<uint32_t*>(mem_alloc(uint64_t{n} * 4));
  auto* rows = static_cast<uint64_t*>(mem_alloc(expected * 8 + 8));
  auto* items = static_cast<uint32_t*>(mem_alloc(expected * 4 + 4));
  bool ok = listed != nullptr && pages != nullptr && rows != nullptr && items != nullptr;
  if (ok) {
    for (uint32_t i = 0; i < n; ++i) listed[i] = Listed{s.order[first + i].page, i};
    std::sort(listed, listed + n, [](const Listed& x, const Listed& y) { return x.page < y.page; });
    for (uint32_t i = 0; i < n; ++i) pages[i] = listed[i].page;
    ok = rowmap_rows_on_pages(version, pages, n, expected, rows);
  }
  if (ok) std::memset(s.order_row_start, 0, (uint64_t{n} + 1) * 4);
  for (uint64_t k = 0; ok && k < expected; ++k) {
    const RowMapEntry* entry = rowmap_get(version, rows[k]);
    const uint32_t* at = entry != nullptr ? std::lower_bound(pages, pages + n, entry->page) : pages + n;
    ok = at != pages + n && *at == entry->page;
    if (ok) {
      items[k] = listed[at - pages].item;
      ++s.order_row_start[items[k] + 1];
    }
  }
  if (ok) {
    for (uint32_t i = 0; i < n; ++i) s.order_row_start[i + 1] += s.order_row_start[i];
    // The rows came last first: placed from the back, each page's run comes
    // out in row order, which is slot order on a page filled by appends.
    for (uint64_t k = 0; k < expected; ++k) {
      const uint32_t at = --s.order_row_start[items[k] + 1];
      s.order_rows[at] = rows[k];
      s.order_slots[at] = rowmap_get(version, rows[k])->slot;
    }
    // Each bucket's start moved down to the one before it: shift back.
    for (uint32_t i = 0; i < n; ++i) s.order_row_start[i] = s.order_row_start[i + 1];
    s.order_row_start[n] = static_cast<uint32_t>(expected);
    for (uint32_t i = 0; ok && i < n; ++i) ok = sort_by_slot(s, s.order_row_start[i], s.order_row_start[i + 1]);
  }
  mem_free(listed);
  mem_free(pages);
  mem_free(rows);
  mem_free(items);
  return ok;
}

// The rows of the order items from `first` on, for the next batch of pages,
// from the entries of a partly read map: each page's rows by slot, as its
// record lists them. False when the entries cannot tell them (a range
// unreadable, more or fewer rows naming the pages than their catalog entries
// count, memory refused) or the batch would be too large: the page records
// decide then.
bool gather_order_batch(TableScanState& s, RowContext& context, const RowMapVersion* version, uint32_t first) {
  free_order_batch(s);
  if (first >= s.order_count) return false;
  const CatalogVersion* catalog = scan_catalog(context);
  const auto gather = [&](uint32_t n, bool guess) {
    uint64_t expected = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const CatalogEntry* entry = cat_get(catalog, s.order[first + i].page);
      if (entry != nullptr) expected += entry->rows;
    }
    if (expected >= UINT32_MAX) return false;
    s.order_rows = static_cast<uint64_t*>(mem_alloc(expected * 8 + 8));
    s.order_slots = static_cast<uint16_t*>(mem_alloc(expected * 2 + 2));
    s.order_row_start = static_cast<uint32_t*>(mem_alloc((uint64_t{n} + 1) * 4));
    const bool ok = s.order_rows != nullptr && s.order_slots != nullptr && s.order_row_start != nullptr &&
                    (guess ? guess_order_rows(s, catalog, version, first, n, expected)
                           : search_order_rows(s, version, first, n, expected));
    if (!ok) {
      free_order_batch(s);
      return false;
    }
    s.order_batch_first = first;
    s.order_batch_end = first + n;
    s.order_batch_version = version;
    return true;
  };
  // A guess reads a page's own rows: one page at a time, so that a walk the
  // bound stops soon gathers no page it does not read. A search reads the
  // map's entries whole: a batch of pages for each pass.
  if (gather(1, true)) return true;
  if (s.order_batch_pages == 0) s.order_batch_pages = kOrderBatchFirstPages;
  if (s.order_batch_pages > kOrderBatchMaxPages) return false;
  const uint32_t n = std::min(s.order_count - first, s.order_batch_pages);
  s.order_batch_pages *= 2;
  return gather(n, false);
}

// Leaves the walk from the entries for the page records; the page in hand
// goes on from the slot after the last row yielded. False with the code in
// the slot when the map cannot be read whole.
bool order_from_records(TableScanState& s, const RowMapVersion* version) {
  uint32_t resume = 0;
  if (s.current_page >= 0 && s.order_rows != nullptr) {
    const uint32_t item = static_cast<uint32_t>(s.order_cursor - 1 - s.order_batch_first);
    const uint32_t at = s.order_row_start[item] + s.place;
    resume = at < s.order_row_start[item + 1] ? s.order_slots[at] : kPageRefsMaxSlots;
  }
  s.order_from_entries = 0;
  free_order_batch(s);
  const Status whole = rowmap_need_all(version);
  if (!whole.ok()) {
    set_slot_error(s.error_slot, whole.code);
    return false;
  }
  // The page's record is found again in the walk's next step.
  s.order_version = nullptr;
  s.place = resume;
  return true;
}

// Whether a page-order walk ends before `item`: its bound rules out every
// page from there on.
bool order_stops(TableScanState& s, RowContext& context, const PageOrderItem& item) {
  if (!bound_stops(s, context, item)) return false;
  s.stopped_early = 1;
  s.order_cursor = s.order_count;
  return true;
}

// Row `id` of the page a page-order walk is on: false when it is passed
// over; else *result is what the walk's step returns.
bool offer_page_row(TableScanState& s, RowContext& context, const RowMapVersion* version, uint64_t id, uint32_t page,
                    uint64_t* row, bool* result) {
  const RowMapEntry* entry = rowmap_get(version, id);
  if (entry == nullptr || entry->page != page) return false;
  bool stop = false;
  // The bound test drops the rows that cannot be kept before they are bound.
  if (!id_check(s, context, *entry, &stop) || !passes_test(s, context, *entry, &stop) || tallied(s, context, &stop)) {
    if (!stop) return false;
    *result = false;
    return true;
  }
  *result = yield(s, context, id, row);
  return true;
}

bool walk_page_order(TableScanState& s, RowContext& context, const TableRowMap* rowmap, uint64_t* row) {
  const RowMapVersion* version = rowmap != nullptr ? rowmap->version : nullptr;
  for (;;) {
    if (s.current_page < 0) {
      if (s.order_cursor >= s.order_count) return false;
      const PageOrderItem& item = s.order[s.order_cursor];
      if (order_stops(s, context, item)) return false;
      ++s.order_cursor;
      uint32_t position = 0;
      if (version == nullptr || version->pages == nullptr || !rowmap_find_page(version, item.page, &position) ||
          version->pages[position].references == nullptr) {
        continue;
      }
      s.current_page = static_cast<int32_t>(item.page);
      s.order_version = version;
      s.order_position = position;
      s.place = 0;
    }
    const uint32_t page = static_cast<uint32_t>(s.current_page);
    if (version != s.order_version) {
      // A newer map: the page's record is found again, or the page is done.
      uint32_t position = 0;
      if (version == nullptr || version->pages == nullptr || !rowmap_find_page(version, page, &position) ||
          version->pages[position].references == nullptr) {
        s.current_page = -1;
        continue;
      }
      s.order_version = version;
      s.order_position = position;
    }
    const auto& record = version->pages.at(s.order_position, &s.order_chunk);
    if (s.place >= record.capacity) {
      s.current_page = -1;
      continue;
    }
    const uint64_t word = page_ref_slots(record.references)[s.place++];
    if (word == 0) continue;
    bool result = false;
    if (offer_page_row(s, context, version, word - 1, page, row, &result)) return result;
  }
}

// walk_page_order over a partly read map, each page's rows from the batch
// the map's entries gave; the page records take over when they cannot.
bool walk_order_entries(TableScanState& s, RowContext& context, const TableRowMap* rowmap, uint64_t* row) {
  const RowMapVersion* version = rowmap != nullptr ? rowmap->version : nullptr;
  while (s.order_from_entries != 0) {
    if (s.current_page < 0) {
      if (s.order_cursor >= s.order_count) return false;
      const PageOrderItem& item = s.order[s.order_cursor];
      if (order_stops(s, context, item)) return false;
      const uint32_t index = s.order_cursor;
      const bool held = s.order_rows != nullptr && version == s.order_batch_version && index >= s.order_batch_first &&
                        index < s.order_batch_end;
      if (!held && (version == nullptr || !gather_order_batch(s, context, version, index))) {
        if (!order_from_records(s, version)) return false;
        break;
      }
      ++s.order_cursor;
      s.current_page = static_cast<int32_t>(item.page);
      s.order_version = version;
      s.place = 0;
    }
    if (version != s.order_batch_version) {
      if (!order_from_records(s, version)) return false;
      break;
    }
    const uint32_t page = static_cast<uint32_t>(s.current_page);
    const uint32_t item = s.order_cursor - 1 - s.order_batch_first;
    const uint32_t at = s.order_row_start[item] + s.place;
    if (at >= s.order_row_start[item + 1]) {
      s.current_page = -1;
      continue;
    }
    ++s.place;
    bool result = false;
    if (offer_page_row(s, context, version, s.order_rows[at], page, row, &result)) return result;
  }
  return walk_page_order(s, context, rowmap, row);
}

// The scan's row map, prepared on the first step; null when the scan yields
// nothing (at its end, or after a failure with the code in the slot).
const TableRowMap* ready_rowmap(TableScanState& s, RowContext& context) {
  const TableRowMap* rowmap = row_context_rowmap_hinted(context, s.table, &s.rowmap_hint);
  if (context.table_count == 0 || rowmap == nullptr || scan_catalog(context) == nullptr) return nullptr;
  if (s.prepared == 0 && !prepare(s, context, rowmap)) return nullptr;
  return s.page_bits != nullptr ? rowmap : nullptr;
}

bool scan_step(TableScanState& s, RowContext& context, uint64_t* row) {
  // The stages above may have read other pages since the last step.
  s.test_image_held = 0;
  const TableRowMap* rowmap = ready_rowmap(s, context);
  if (rowmap == nullptr) return false;
  if (s.page_order_on != 0) {
    return s.order_from_entries != 0 ? walk_order_entries(s, context, rowmap, row)
                                     : walk_page_order(s, context, rowmap, row);
  }
  if (s.page_mode != 0) return walk_pages(s, context, rowmap, row);
  // No page order could be made (no key ranges for the pages): the bound
  // only ever skips pages, so every row is read in row order instead.
  return walk_rows(s, context, rowmap, row);
}

// The next row of the row-id or candidate walk that counts (its place in
// *entry), without the row test or the row check; false at the end or on a
// failure (the code in the slot).
bool next_counting_row(TableScanState& s, RowContext& context, const RowMapVersion* version, uint64_t* id,
                       const RowMapEntry** entry) {
  for (;;) {
    if (s.candidate_mode != 0) {
      if (s.candidate_cursor >= s.candidate_count) return false;
      *id = s.candidates[s.candidate_cursor++];
    } else {
      if (version == nullptr || s.next_row >= version->covered) return false;
      if (!rows_readable(version, s.next_row, &s.rows_ready, s.error_slot)) return false;
      *id = s.next_row++;
    }
    if (!counts(s, version, *id, entry)) continue;
    bool stop = false;
    if (s.id_column >= 0 && !id_check(s, context, **entry, &stop)) {
      if (stop) return false;
      continue;
    }
    return true;
  }
}

bool id_seek_step(void* state, RowContext& context, uint64_t* row) {
  IdSeekState& s = *static_cast<IdSeekState*>(state);
  const TableRowMap* rowmap = row_context_rowmap(context, s.table);
  if (rowmap == nullptr) return false;
  const RowMapVersion* version = rowmap->version;
  uint64_t end = version != nullptr ? version->covered : 0;
  if (s.end < end) end = s.end;
  while (s.next_row < end) {
    if (!rows_readable(version, s.next_row, &s.rows_ready, s.error_slot)) return false;
    const uint64_t id = s.next_row++;
    const RowMapEntry* entry = rowmap_get(version, id);
    if (entry == nullptr || entry->page == kRowMapNoPage) continue;
    const ErrorCode code = row_budget_check(context);
    if (code != ErrorCode::none) {
      set_slot_error(s.error_slot, code);
      return false;
    }
    *row = id;
    return true;
  }
  return false;
}

void id_seek_close(void* state) { mem_free(state); }

}  // namespace

uint64_t candidate_limit(uint64_t rowmap_entries) {
  return rowmap_entries < kCandidateMapThreshold ? kCandidateLimit : rowmap_entries / 64;
}

ErrorCode row_budget_check(RowContext& context) {
  if (context.cancel_word != nullptr && context.operation_id != 0 &&
      __atomic_load_n(const_cast<const uint64_t*>(context.cancel_word), __ATOMIC_ACQUIRE) == context.operation_id) {
    return ErrorCode::cancelled;
  }
  ++context.rows_visited;
  if (context.work_budget != 0 && context.rows_visited > context.work_budget) return ErrorCode::query_budget_exceeded;
  return ErrorCode::none;
}

RowStream open_table_scan(uint16_t table, int32_t* error_slot) {
  void* block = mem_alloc(sizeof(TableScanState));
  if (block == nullptr) {
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  TableScanState* s = new (block) TableScanState();
  s->table = table;
  s->error_slot = error_slot;
  return RowStream{s, table_scan_next, table_scan_close};
}

bool table_scan_next(void* state, RowContext& context, uint64_t* row) {
  return scan_step(*static_cast<TableScanState*>(state), context, row);
}
bool table_scan_next_dispatch(void* state, RowContext& context, uint64_t* row) {
  return scan_step(*static_cast<TableScanState*>(state), context, row);
}

void table_scan_close(void* state) {
  if (state == nullptr) return;
  TableScanState* s = static_cast<TableScanState*>(state);
  mem_free(s->page_bits);
  mem_free(s->page_list);
  mem_free(s->candidates);
  mem_free(s->order);
  free_order_batch(*s);
  mem_free(s->mode_pages);
  mem_free_page_slot(s->view);
  mem_free(s);
}

RowStream open_id_seek_stream(uint16_t table, uint64_t start, uint64_t count, int32_t* error_slot) {
  void* block = mem_alloc(sizeof(IdSeekState));
  if (block == nullptr) {
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  IdSeekState* s = new (block) IdSeekState();
  s->table = table;
  s->next_row = start;
  s->end = count == 0 || start + count < start ? ~uint64_t{0} : start + count;
  s->error_slot = error_slot;
  return RowStream{s, id_seek_next, id_seek_close};
}

bool id_seek_next(void* state, RowContext& context, uint64_t* row) { return id_seek_step(state, context, row); }

TableScanState* plain_table_scan(const RowStream& stream) {
  if (stream.state == nullptr || stream.next != table_scan_next) return nullptr;
  TableScanState* s = static_cast<TableScanState*>(stream.state);
  return s->prepared == 0 ? s : nullptr;
}

bool scan_set_id_range(RowStream& stream, uint64_t low, uint64_t high) {
  TableScanState* s = plain_table_scan(stream);
  if (s == nullptr) return false;
  s->id_range_on = 1;
  s->id_low = low;
  s->id_high = high;
  return true;
}

bool scan_set_fill_condition(RowStream& stream, uint16_t column, uint8_t mode) {
  TableScanState* s = plain_table_scan(stream);
  if (s == nullptr || column >= 64) return false;
  s->fill_on = 1;
  s->fill_column = column;
  s->fill_mode = mode;
  return true;
}

bool scan_set_page_list(RowStream& stream, uint32_t* pages, uint32_t count) {
  TableScanState* s = plain_table_scan(stream);
  if (s == nullptr) {
    mem_free(pages);
    return false;
  }
  mem_free(s->page_list);
  s->page_list_mode = 1;
  s->page_list = pages;
  s->page_list_count = count;
  return true;
}

TableScanState* row_taking_scan(const RowStream& stream) {
  if (stream.state == nullptr || stream.next != table_scan_next) return nullptr;
  TableScanState* s = static_cast<TableScanState*>(stream.state);
  if (s->tally != nullptr || s->bound != nullptr || s->page_order_on != 0 || s->page_mode != 0) return nullptr;
  return s;
}

uint32_t table_scan_take_rows(TableScanState& s, RowContext& context, uint64_t* ids, uint32_t* pages, uint16_t* slots,
                              uint32_t room) {
  s.test_image_held = 0;
  const TableRowMap* rowmap = ready_rowmap(s, context);
  if (rowmap == nullptr || s.page_order_on != 0 || s.page_mode != 0) return 0;
  const RowMapVersion* version = rowmap->version;
  uint32_t n = 0;
  if (s.candidate_mode == 0 && s.id_column < 0 && version != nullptr) {
    // The plain walk: entries straight from the map's chunks, a partly read
    // map's a stored range at a time once the range is in (or in view).
    const uint64_t end = version->covered;
    const bool partial = version->partial.load(std::memory_order_acquire) != 0;
    // Rows run page by page: the page's verdict is kept while they stay on it.
    uint32_t last_page = kRowMapNoPage;
    bool last_wanted = false;
    const auto wanted = [&](uint32_t page) {
      if (page != last_page) {
        last_page = page;
        last_wanted = page != kRowMapNoPage && bit_set(s, page);
      }
      return last_wanted;
    };
    while (n < room && s.next_row < end) {
      uint64_t held_end = end;
      if (partial && s.next_row >= s.rows_ready) {
        if ((s.next_row < s.view_first || s.next_row >= s.view_end) && !view_range(s, version, s.next_row) &&
            !rows_readable(version, s.next_row, &s.rows_ready, s.error_slot)) {
          return 0;
        }
        if (s.next_row >= s.view_first && s.next_row < s.view_end) {
          const uint64_t view_end = std::min(end, s.view_end);
          const uint8_t* in = s.view + kRowMapEntriesOffset + (s.next_row - s.view_first) * kRowMapStoredEntryBytes;
          uint64_t row = s.next_row;
          for (; n < room && row < view_end; ++row, in += kRowMapStoredEntryBytes) {
            const uint32_t page = load_u32_le(kRowMapStoredEntryBytes, in, 1);
            if (!wanted(page)) continue;
            ids[n] = row;
            pages[n] = page;
            slots[n++] = load_u16_le(kRowMapStoredEntryBytes, in, 5);
          }
          s.next_row = row;
          continue;
        }
      }
      if (partial) held_end = std::min(end, s.rows_ready);
      const uint64_t chunk = s.next_row / kRowMapChunkEntries;
      const uint64_t chunk_end = std::min<uint64_t>(held_end, (chunk + 1) * kRowMapChunkEntries);
      const RowMapEntry* entries = version->chunks[chunk]->entries;
      uint64_t row = s.next_row;
      for (; n < room && row < chunk_end; ++row) {
        const RowMapEntry& entry = entries[row % kRowMapChunkEntries];
        if (!wanted(entry.page)) continue;
        ids[n] = row;
        pages[n] = entry.page;
        slots[n++] = entry.slot;
      }
      s.next_row = row;
    }
  } else {
    uint64_t id = 0;
    const RowMapEntry* entry = nullptr;
    while (n < room && next_counting_row(s, context, version, &id, &entry)) {
      ids[n] = id;
      pages[n] = entry->page;
      slots[n++] = entry->slot;
    }
    if (s.error_slot != nullptr && *s.error_slot != 0) return 0;
  }
  // Every row taken is visited, whether the consumer keeps it or not.
  return visited_rows(s, context, n) ? n : 0;
}

bool scan_set_row_test(RowStream& stream, const CellTest* test, const TableRecord* table, uint64_t* tally) {
  TableScanState* s = plain_table_scan(stream);
  if (s == nullptr || test == nullptr || table == nullptr || test->count == 0) return false;
  s->row_test = test;
  s->test_table = table;
  s->tally = tally;
  return true;
}

bool scan_set_bound_test(RowStream& stream, const CellTest* test, const TableRecord* table) {
  TableScanState* s = plain_table_scan(stream);
  if (s == nullptr || test == nullptr || table == nullptr || s->row_test != nullptr) return false;
  s->row_test = test;
  s->test_table = table;
  return true;
}

bool scan_set_page_order(RowStream& stream, const ScanBound* bound, uint16_t column, bool descending, bool key_is_id) {
  TableScanState* s = plain_table_scan(stream);
  if (s == nullptr || bound == nullptr) return false;
  s->bound = bound;
  s->sort_column = column;
  s->descending = descending ? 1 : 0;
  s->key_is_id = key_is_id ? 1 : 0;
  stream.next = table_scan_next_dispatch;
  return true;
}

}  // namespace zeq
