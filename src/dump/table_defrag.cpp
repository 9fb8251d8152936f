#include "dump/table_defrag.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/page_buffer.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "table/tier_upgrades.h"

namespace zeq {
namespace {

constexpr uint32_t kRowArea = static_cast<uint32_t>(kPageRecordAreaBytes);
constexpr uint32_t kKeyBytes = 32;

template <class T>
using Scratch = std::vector<T, AccountedAllocator<T>>;

struct DefragSortItem {
  uint8_t key[kKeyBytes];
  uint8_t key_length;
  uint32_t page;
  uint16_t slot;
  uint32_t source;  // the page's place in the plan's page list
  uint64_t row;
  uint64_t order;  // the key as one unsigned word, for the keys that map onto one
};

struct Run {
  FileRecord& file;
  FileHeader& header;
  CatalogHolder& holder;
  TableRowMap& rowmap;
  const TableRecord& table;
  uint16_t table_id;
};

// The table's data pages now, in page order.
Status list_pages(const CatalogHolder& holder, uint16_t table_id, Scratch<uint32_t>* out) {
  out->clear();
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  Status status = catalog_list_pages(holder.current, kPageKindData, table_id, &pages, &count);
  if (!status.ok()) return status;
  out->assign(pages, pages + count);
  mem_free(pages);
  return status_ok();
}

bool is_table_page(const CatalogHolder& holder, uint16_t table_id, uint32_t page) {
  const CatalogEntry* entry = cat_get(holder, page);
  return entry != nullptr && entry->kind == kPageKindData && entry->owner == table_id;
}

// The head's width when the page agrees with the table; else 0.
uint32_t well_formed_width(const TableRecord& table, const uint8_t* image, DataPageHead* head) {
  read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), head);
  if (head->rows == 0) return 0;
  const uint32_t width = checked_page_stride(table, *head);
  if (width == 0 || uint64_t{head->rows} * width > kRowArea) return 0;
  return width;
}

// Head bytes 30 to 45 as read, 46 to 63 zero.
void finish_head(uint8_t* out, const uint8_t* in, uint16_t rows) {
  store_u16_le(kPageBytes, out, data_page::rows, rows);
  std::memcpy(out + 2, in + 2, 28);
  std::memcpy(out + 30, in + 30, 16);
  std::memset(out + 46, 0, 18);
}

// Moves a row's entry to (page, slot), keeping its other fields.
void move_entry(TableRowMap& rowmap, uint64_t row, uint32_t page, uint16_t slot) {
  const RowMapEntry* current = rowmap_get(rowmap, row);
  RowMapEntry entry = current != nullptr ? *current : RowMapEntry{};
  entry.page = page;
  entry.slot = slot;
  *rm_mut(rowmap, row) = entry;
  rowmap_mark_dirty(rowmap, row);
}

Outcome<uint32_t> write_back(Run& run, uint32_t page, uint8_t* image) {
  Outcome<uint32_t> written = shadow_write_page(run.file, run.header, run.holder, page, image);
  if (!written.status.ok()) return written;
  if (!rowmap_move_page(run.rowmap, page, written.value)) return {status_of(ErrorCode::out_of_memory), 0};
  return written;
}

// Squeezes the live slots of a page to its front. Answers the rows kept and
// the page's number afterwards.
Status compact_page(Run& run, uint32_t* page, uint32_t* kept) {
  *kept = 0;
  PageBuffer in;
  PageBuffer out;
  if (!in.ok() || !out.ok()) return status_of(ErrorCode::out_of_memory);
  Status status = read_table_page(run.file, run.holder, *page, kPageBytes, in.data());
  if (!status.ok()) return status;
  DataPageHead head;
  const uint32_t width = well_formed_width(run.table, in.data(), &head);
  if (width == 0) return status_ok();
  std::memset(out.data(), 0, kPageBytes);
  uint32_t j = 0;
  for (uint32_t s = 0; s < head.rows; ++s) {
    const uint8_t* row = in.slot(s, width);
    if (row[kRowDeletedOffset] != 0) continue;
    std::memcpy(out.slot(j, width), row, width);
    if (j != s) {
      const PageRefLookup ref = rowmap_get_page_ref(run.rowmap, *page, static_cast<uint16_t>(s));
      if (ref.found) {
        RowMapEntry entry = *rowmap_get(run.rowmap, ref.row);
        entry.slot = static_cast<uint16_t>(j);
        status = rowmap_set_entry(run.rowmap, ref.row, entry);
        if (!status.ok()) return status;
      }
    }
    ++j;
  }
  finish_head(out.data(), in.data(), static_cast<uint16_t>(j));
  Outcome<uint32_t> written = write_back(run, *page, out.data());
  if (!written.status.ok()) return written.status;
  CatalogEntry* entry = cat_mut(run.holder, written.value);
  entry->rows = j;
  entry->dead = 0;
  entry->free = kRowArea - j * width;
  *page = written.value;
  *kept = j;
  return status_ok();
}

// Pours the live rows of `source` into the free slots after `destination`'s
// last one. Both numbers follow their pages' new places.
Status merge_pages(Run& run, uint32_t* source, uint32_t* destination, uint32_t* moved_out) {
  *moved_out = 0;
  PageBuffer s_image;
  PageBuffer d_image;
  if (!s_image.ok() || !d_image.ok()) return status_of(ErrorCode::out_of_memory);
  Status status = read_table_page(run.file, run.holder, *source, kPageBytes, s_image.data());
  if (status.ok()) status = read_table_page(run.file, run.holder, *destination, kPageBytes, d_image.data());
  if (!status.ok()) return status;
  DataPageHead sh;
  DataPageHead dh;
  const uint32_t width = well_formed_width(run.table, s_image.data(), &sh);
  read_data_page_head(d_image.span(), &dh);
  if (width == 0 || std::memcmp(sh.levels.bytes, dh.levels.bytes, 16) != 0 || sh.blob_bits != dh.blob_bits) {
    return status_ok();
  }
  if (dh.rows != 0 && checked_page_stride(run.table, dh) != width) return status_ok();
  const uint32_t capacity = page_row_capacity(width);
  uint32_t next = dh.rows;
  if (next >= capacity) return status_ok();
  struct Move {
    uint64_t row;
    uint16_t slot;
  };
  Scratch<Move> moves;
  uint32_t moved = 0;
  for (uint32_t s = 0; s < sh.rows && next < capacity; ++s) {
    uint8_t* row = s_image.slot(s, width);
    if (row[kRowDeletedOffset] != 0) continue;
    std::memcpy(d_image.slot(next, width), row, width);
    row[kRowDeletedOffset] = 1;
    const PageRefLookup ref = rowmap_get_page_ref(run.rowmap, *source, static_cast<uint16_t>(s));
    if (ref.found) moves.push_back(Move{ref.row, static_cast<uint16_t>(next)});
    ++next;
    ++moved;
  }
  if (moved == 0) return status_ok();
  for (const Move& move : moves) {
    RowMapEntry entry = *rowmap_get(run.rowmap, move.row);
    entry.page = *destination;
    entry.slot = move.slot;
    status = rowmap_set_entry(run.rowmap, move.row, entry);
    if (!status.ok()) return status;
  }
  finish_head(d_image.data(), d_image.data(), static_cast<uint16_t>(next));
  finish_head(s_image.data(), s_image.data(), sh.rows);
  Outcome<uint32_t> d_written = write_back(run, *destination, d_image.data());
  if (!d_written.status.ok()) return d_written.status;
  *destination = d_written.value;
  CatalogEntry* d_entry = cat_mut(run.holder, *destination);
  d_entry->rows += moved;
  d_entry->free = kRowArea - next * width;
  Outcome<uint32_t> s_written = write_back(run, *source, s_image.data());
  if (!s_written.status.ok()) return s_written.status;
  *source = s_written.value;
  CatalogEntry* s_entry = cat_mut(run.holder, *source);
  s_entry->rows = s_entry->rows > moved ? s_entry->rows - moved : 0;
  s_entry->dead += moved;
  s_entry->free = static_cast<uint32_t>(
      kRowArea - std::min<uint64_t>(kRowArea, (uint64_t{s_entry->rows} + s_entry->dead) * width));
  *moved_out = moved;
  return status_ok();
}

// ---- Sort keys ----------------------------------------------------------------

bool sortable(uint8_t type) {
  switch (static_cast<ColumnType>(type)) {
    case ColumnType::number:
    case ColumnType::boolean:
    case ColumnType::text32:
    case ColumnType::text128:
    case ColumnType::text1024:
    case ColumnType::date:
    case ColumnType::time:
    case ColumnType::datetime:
    case ColumnType::datetime_ms:
    case ColumnType::datetime_ns:
    case ColumnType::geo_point: return true;
    default: return false;
  }
}

bool stored_column(const ColumnRecord& column) {
  return column.type != code_of(ColumnType::link) && (column.flags & kColumnFlagComputed) == 0;
}

bool dated(uint8_t type) {
  return type == code_of(ColumnType::date) ||
         (type >= code_of(ColumnType::datetime) && type <= code_of(ColumnType::datetime_ns));
}

void fill_key(DefragSortItem& item, const uint8_t* row, uint32_t width, uint8_t type, uint32_t offset,
              uint16_t column) {
  item.key_length = 0;
  if (column < 64 && cell_state(kRowStatesBytes, row + kRowStatesOffset, column) != CellState::value) return;
  const uint8_t* cell = row + offset;
  uint32_t n = 0;
  switch (static_cast<ColumnType>(type)) {
    case ColumnType::number:
    case ColumnType::geo_point: n = 8; break;
    case ColumnType::boolean: n = 1; break;
    case ColumnType::date: n = 4; break;
    case ColumnType::time: n = 3; break;
    case ColumnType::datetime: n = 7; break;
    case ColumnType::datetime_ms: n = 9; break;
    case ColumnType::datetime_ns: n = 11; break;
    default: {
      if (offset + 2 > width) return;
      const uint32_t length = load_u16_le(width, row, offset);
      n = std::min({length, kKeyBytes, width - offset - 2});
      cell += 2;
      break;
    }
  }
  if (offset + n > width) return;
  std::memcpy(item.key, cell, n);
  item.key_length = static_cast<uint8_t>(n);
}

int sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int compare_bytes(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  const int c = std::memcmp(a, b, std::min(na, nb));
  if (c != 0) return c < 0 ? -1 : 1;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

int compare_doubles(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;  // equal or unordered
}

int compare_defrag_keys(const DefragSortColumn& sort, const DefragSortItem& a, const DefragSortItem& b) {
  if (a.key_length == 0 || b.key_length == 0) return (a.key_length != 0) - (b.key_length != 0);
  switch (static_cast<ColumnType>(sort.type)) {
    case ColumnType::number: {
      const uint64_t x = load_u64_le(8, a.key, 0);
      const uint64_t y = load_u64_le(8, b.key, 0);
      if (sort.is_id) return sign(static_cast<int64_t>(x) < static_cast<int64_t>(y) ? -1 : (x != y ? 1 : 0));
      const Decimal64 dx = x;
      const Decimal64 dy = y;
      return compare_doubles(decimal64_to_double(&dx), decimal64_to_double(&dy));
    }
    case ColumnType::geo_point: {
      double x = 0;
      double y = 0;
      std::memcpy(&x, a.key, 8);
      std::memcpy(&y, b.key, 8);
      return compare_doubles(x, y);
    }
    case ColumnType::boolean: return sign(int{a.key[0]} - int{b.key[0]});
    case ColumnType::date:
      return sign(int64_t{static_cast<int32_t>(load_u32_le(4, a.key, 0))} -
                  int64_t{static_cast<int32_t>(load_u32_le(4, b.key, 0))});
    case ColumnType::time: {
      const uint32_t x = a.key[0] | (uint32_t{a.key[1]} << 8) | (uint32_t{a.key[2]} << 16);
      const uint32_t y = b.key[0] | (uint32_t{b.key[1]} << 8) | (uint32_t{b.key[2]} << 16);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case ColumnType::datetime:
    case ColumnType::datetime_ms:
    case ColumnType::datetime_ns: {
      const int64_t dx = static_cast<int32_t>(load_u32_le(4, a.key, 0));
      const int64_t dy = static_cast<int32_t>(load_u32_le(4, b.key, 0));
      if (dx != dy) return dx < dy ? -1 : 1;
      return compare_bytes(a.key + 4, a.key_length - 4u, b.key + 4, b.key_length - 4u);
    }
    default: return compare_bytes(a.key, a.key_length, b.key, b.key_length);
  }
}

// The live rows with their keys, when the table has a sort column and all
// its pages one layout; else nothing to sort.
struct SortPlan {
  bool sortable = false;
  DefragSortColumn column;
  Scratch<uint32_t> pages;  // the pages the rows come from, given up after the write
  Scratch<DefragSortItem> items;
  DataPageHead common;
  uint32_t width = 0;
};

Status gather_sort(Run& run, SortPlan* plan) {
  plan->column = choose_defrag_sort_column(run.table);
  if (!plan->column.found) return status_ok();
  Status status = list_pages(run.holder, run.table_id, &plan->pages);
  if (!status.ok()) return status;
  uint64_t counted = 0;
  for (uint32_t page : plan->pages) counted += cat_get(run.holder, page)->rows;
  if (counted < 2) return status_ok();
  plan->items.reserve(counted);
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  bool first = true;
  uint32_t offset = 0;
  for (uint32_t source = 0; source < plan->pages.size(); ++source) {
    const uint32_t page = plan->pages[source];
    if (cat_get(run.holder, page)->rows == 0) continue;
    status = read_table_page(run.file, run.holder, page, kPageBytes, buffer.data());
    if (!status.ok()) return status;
    DataPageHead head;
    const uint32_t w = well_formed_width(run.table, buffer.data(), &head);
    if (w == 0) return status_ok();
    if (first) {
      plan->common = head;
      plan->width = w;
      offset = cell_offset(run.table, plan->column.column, &head.levels, &head.blob_bits);
      first = false;
    } else if (std::memcmp(head.levels.bytes, plan->common.levels.bytes, 16) != 0 ||
               head.blob_bits != plan->common.blob_bits) {
      return status_ok();  // rows of different layouts cannot be copied byte for byte
    }
    const PageRefView refs = rowmap_page_refs(run.rowmap, page);
    for (uint32_t s = 0; s < head.rows; ++s) {
      const uint8_t* row = buffer.slot(s, w);
      if (row[kRowDeletedOffset] != 0) continue;
      const PageRefLookup ref = page_ref_at(refs, s);
      if (!ref.found) continue;
      if (plan->items.size() >= counted) return status_of(ErrorCode::corrupted);
      DefragSortItem item;
      fill_key(item, row, w, plan->column.type, offset, plan->column.column);
      item.page = page;
      item.slot = static_cast<uint16_t>(s);
      item.source = source;
      item.row = ref.row;
      plan->items.push_back(item);
    }
  }
  plan->sortable = plan->items.size() >= 2;
  return status_ok();
}

// Keys whose order one unsigned 64-bit word keeps (an empty key is 0, every
// other key above it), so that the sort compares words. A number compared
// as a double qualifies only while no key is unordered.
bool sort_by_order_word(const DefragSortColumn& sort) {
  switch (static_cast<ColumnType>(sort.type)) {
    case ColumnType::number:
    case ColumnType::boolean:
    case ColumnType::date:
    case ColumnType::time:
    case ColumnType::datetime: return true;
    default: return false;
  }
}

// False for a key with no place in the words' order (a NaN).
bool order_word(const DefragSortColumn& sort, const DefragSortItem& item, uint64_t* word) {
  *word = 0;
  if (item.key_length == 0) return true;
  switch (static_cast<ColumnType>(sort.type)) {
    case ColumnType::number: {
      if (!sort.is_id) {
        const Decimal64 stored = load_u64_le(8, item.key, 0);
        // Plus zero: both zeros compare equal.
        const double value = decimal64_to_double(&stored) + 0.0;
        if (value != value) return false;
        uint64_t bits = 0;
        std::memcpy(&bits, &value, 8);
        *word = ((bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63)) + 1;
        return true;
      }
      // Signed order of the stored bits, shifted to unsigned; the top word
      // gives way to the empty key.
      const uint64_t flipped = load_u64_le(8, item.key, 0) ^ (uint64_t{1} << 63);
      *word = flipped == ~uint64_t{0} ? flipped : flipped + 1;
      return true;
    }
    case ColumnType::boolean: *word = uint64_t{item.key[0]} + 1; return true;
    case ColumnType::date: *word = uint64_t{load_u32_le(4, item.key, 0) ^ 0x80000000u} + 1; return true;
    case ColumnType::datetime:
      // The day, then hour, minute and second as unsigned bytes.
      *word = ((uint64_t{load_u32_le(4, item.key, 0) ^ 0x80000000u} << 24) | (uint64_t{item.key[4]} << 16) |
               (uint64_t{item.key[5]} << 8) | item.key[6]) +
              1;
      return true;
    default: *word = (item.key[0] | (uint64_t{item.key[1]} << 8) | (uint64_t{item.key[2]} << 16)) + 1; return true;
  }
}

// The most row bytes the sorted write gathers before it adds their pages:
// with rows in random order every old page feeds every new one, so rows are
// collected a window at a time, each old page visited once per window.
constexpr uint64_t kSortWindowBytes = uint64_t{64} << 20;

// Frees an accounted block on scope exit.
struct ScratchBlock {
  uint8_t* data = nullptr;
  explicit ScratchBlock(uint8_t* block) : data(block) {}
  ~ScratchBlock() { mem_free(data); }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
};

// Where each sorted page ends in the item list: at the page capacity, and
// for a dated key also where the day changes.
void page_ends(const SortPlan& plan, uint32_t capacity, Scratch<size_t>* ends) {
  const auto& items = plan.items;
  for (size_t at = 0; at < items.size();) {
    size_t end = std::min(items.size(), at + capacity);
    if (plan.column.by_day) {
      size_t e = at + 1;
      while (e < end && items[e].key_length == items[at].key_length &&
             (items[at].key_length < 4 || std::memcmp(items[e].key, items[at].key, 4) == 0)) {
        ++e;
      }
      end = e;
    }
    ends->push_back(end);
    at = end;
  }
}

// One row of a window, listed by the old page it comes from.
struct Gathered {
  uint32_t at;  // its place in the window
  uint16_t slot;
  uint64_t row;
};

// Copies the row images of items [first, last) into window[0 ..), in item
// order, visiting each old page once: from the shared cache in place when it
// holds the page, else read into `buffer`. `order` lists the rows by old page.
Status gather_rows(Run& run, const SortPlan& plan, size_t first, size_t last, uint8_t* window, uint8_t* buffer,
                   Scratch<uint32_t>& counts, Scratch<Gathered>& order) {
  const auto& items = plan.items;
  const uint32_t width = plan.width;
  const size_t sources = plan.pages.size();
  std::fill(counts.begin(), counts.end(), 0);
  for (size_t i = first; i < last; ++i) ++counts[items[i].source + 1];
  for (size_t p = 0; p < sources; ++p) counts[p + 1] += counts[p];
  order.resize(last - first);
  for (size_t i = first; i < last; ++i) {
    const DefragSortItem& item = items[i];
    order[counts[item.source]++] = Gathered{static_cast<uint32_t>(i - first), item.slot, item.row};
  }
  // counts[p] is now where source p's run ends in `order`.
  uint32_t at = 0;
  for (size_t p = 0; p < sources; ++p) {
    const uint32_t end = counts[p];
    if (end == at) continue;
    SharedPageLease lease;
    const uint8_t* image = nullptr;
    if (table_page_lease(run.file, run.holder.current, plan.pages[p], &lease)) {
      image = lease.page;
    } else {
      Status status = read_table_page(run.file, run.holder, plan.pages[p], kPageBytes, buffer);
      if (!status.ok()) return status;
      image = buffer;
    }
    const uint8_t* rows = image + kPageHeadBytes;
    for (; at < end; ++at) {
      std::memcpy(window + uint64_t{order[at].at} * width, rows + uint64_t{order[at].slot} * width, width);
    }
    if (lease.node != nullptr) shared_page_release(&lease);
  }
  return status_ok();
}

// Writes the sorted rows into fresh pages, gives up the old ones and rebuilds
// the page references.
Status write_sorted(Run& run, SortPlan& plan, DefragProgress progress, void* user, uint64_t* done, uint64_t total) {
  const DefragSortColumn& sort = plan.column;
  auto& items = plan.items;
  bool by_word = sort_by_order_word(sort);
  for (size_t i = 0; by_word && i < items.size(); ++i) by_word = order_word(sort, items[i], &items[i].order);
  if (by_word) {
    std::sort(items.begin(), items.end(), [&sort](const DefragSortItem& a, const DefragSortItem& b) {
      return sort.descending ? a.order > b.order : a.order < b.order;
    });
  } else {
    std::sort(items.begin(), items.end(), [&sort](const DefragSortItem& a, const DefragSortItem& b) {
      const int c = compare_defrag_keys(sort, a, b);
      return sort.descending ? c > 0 : c < 0;
    });
  }
  const uint32_t width = plan.width;
  const uint32_t capacity = page_row_capacity(width);
  Scratch<size_t> ends;
  page_ends(plan, capacity, &ends);

  // The window holds at least one page's rows; a refused one is halved
  // towards that.
  const uint64_t one_page = uint64_t{capacity} * width;
  uint64_t window_bytes = std::max(one_page, std::min<uint64_t>(kSortWindowBytes, uint64_t{width} * items.size()));
  uint8_t* block = nullptr;
  for (;;) {
    block = static_cast<uint8_t*>(mem_alloc(window_bytes));
    if (block != nullptr || window_bytes == one_page) break;
    window_bytes = std::max(one_page, window_bytes / 2);
  }
  const ScratchBlock window(block);
  PageBuffer buffer;
  PageBuffer out;
  if (window.data == nullptr || !buffer.ok() || !out.ok()) return status_of(ErrorCode::out_of_memory);
  Scratch<uint32_t> counts(plan.pages.size() + 1);
  Scratch<Gathered> order;
  Scratch<uint64_t> places;  // (page << 16) | slot of each row of the window

  uint64_t written_pages = 0;
  Scratch<uint32_t> new_pages(ends.size());
  size_t page_at = 0;  // the next page of `ends`
  for (size_t first = 0; first < items.size();) {
    // As many whole pages as the window holds.
    size_t chunk_end = page_at;
    size_t last = first;
    while (chunk_end < ends.size() && uint64_t{width} * (ends[chunk_end] - first) <= window_bytes) {
      last = ends[chunk_end++];
    }
    Status status = gather_rows(run, plan, first, last, window.data, buffer.data(), counts, order);
    if (!status.ok()) return status;
    places.resize(last - first);
    for (size_t at = first; page_at < chunk_end; ++page_at) {
      const size_t end = ends[page_at];
      const uint32_t rows = static_cast<uint32_t>(end - at);
      std::memset(out.data(), 0, kPageBytes);
      DataPageHead head;
      head.rows = static_cast<uint16_t>(rows);
      head.stride = width;
      head.levels = plan.common.levels;
      head.blob_bits = plan.common.blob_bits;
      write_data_page_head(out.span(), head);
      std::memcpy(out.slot(0, width), window.data + uint64_t{at - first} * width, uint64_t{rows} * width);
      Outcome<uint32_t> added = catalog_add_page(run.file, run.header, run.holder, out.data(), run.table_id,
                                                 kPageKindData);
      if (!added.status.ok()) return added.status;
      CatalogEntry* entry = cat_mut(run.holder, added.value);
      entry->rows = rows;
      entry->dead = 0;
      entry->free = static_cast<uint32_t>(kRowArea - uint64_t{rows} * width);
      for (size_t i = at; i < end; ++i) places[i - first] = (uint64_t{added.value} << 16) | (i - at);
      new_pages[page_at] = added.value;
      ++written_pages;
      at = end;
      const bool go_on = progress == nullptr || progress(user, "defragment:sort", *done + written_pages, total) != 0;
      if (!go_on) return status_of(ErrorCode::cancelled);
    }
    // In old-page order the row numbers come nearly ascending.
    for (const Gathered& g : order) {
      move_entry(run.rowmap, g.row, static_cast<uint32_t>(places[g.at] >> 16), static_cast<uint16_t>(places[g.at]));
    }
    first = last;
  }
  *done += written_pages;
  for (uint32_t page : plan.pages) {
    if (!is_table_page(run.holder, run.table_id, page)) continue;
    Status status = catalog_clear_entry(run.holder, page);
    if (!status.ok()) table_invariant_failed("defragment: an old page could not be given up");
  }
  // The page references straight from the pages written, a page's slots in
  // order; pages in ascending number, so that each record goes at the end,
  // and its last slot first, so that its buffer is sized once.
  rowmap_clear_page_refs(run.rowmap);
  Scratch<uint32_t> by_number(ends.size());
  for (uint32_t k = 0; k < by_number.size(); ++k) by_number[k] = k;
  std::sort(by_number.begin(), by_number.end(),
            [&new_pages](uint32_t a, uint32_t b) { return new_pages[a] < new_pages[b]; });
  for (uint32_t k : by_number) {
    const size_t start = k == 0 ? 0 : ends[k - 1];
    const size_t end = ends[k];
    const uint32_t page = new_pages[k];
    Status status = page_ref_set(run.rowmap, page, static_cast<uint16_t>(end - 1 - start), items[end - 1].row);
    for (size_t i = start; status.ok() && i + 1 < end; ++i) {
      status = page_ref_set(run.rowmap, page, static_cast<uint16_t>(i - start), items[i].row);
    }
    if (!status.ok()) return status;
  }
  return status_ok();
}

// Narrows the text tiers and blob levels the page's live rows do not need.
Status retier_pages(Run& run, const Schema& schema) {
  Scratch<uint32_t> pages;
  Status status = list_pages(run.holder, run.table_id, &pages);
  if (!status.ok()) return status;
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  for (uint32_t page : pages) {
    if (!is_table_page(run.holder, run.table_id, page) || cat_get(run.holder, page)->rows == 0) continue;
    status = read_table_page(run.file, run.holder, page, kPageBytes, buffer.data());
    if (!status.ok()) return status;
    DataPageHead head;
    uint32_t width = well_formed_width(run.table, buffer.data(), &head);
    if (width == 0) continue;
    for (uint16_t c = 0; c < run.table.column_count && c < 64; ++c) {
      const uint8_t type = run.table.columns[c].type;
      if (!stored_column(run.table.columns[c])) continue;
      if (type >= code_of(ColumnType::text16) && type <= code_of(ColumnType::text128)) {
        const uint8_t level = head.levels.get(c);
        if (level == 0) continue;
        const uint8_t needed = page_text_tier_needed(buffer.data(), run.table, head.levels, c, width);
        if (needed >= level) continue;
        Outcome<uint32_t> lowered = lower_text_tier(run.file, run.header, run.holder, schema, run.rowmap, run.table_id,
                                                    page, c, needed);
        if (!lowered.status.ok()) return lowered.status;
        page = lowered.value;
      } else if (type == code_of(ColumnType::blob)) {
        if (!blob_bit(head.blob_bits, c) ||
            blob_column_needs_wide_cells(buffer.data(), run.table, head.levels, head.blob_bits, c, width)) {
          continue;
        }
        Outcome<uint32_t> lowered = lower_blob_level(run.file, run.header, run.holder, schema, run.rowmap, run.table_id,
                                                     page, c);
        if (!lowered.status.ok()) return lowered.status;
        page = lowered.value;
      } else {
        continue;
      }
      status = read_table_page(run.file, run.holder, page, kPageBytes, buffer.data());
      if (!status.ok()) return status;
      width = well_formed_width(run.table, buffer.data(), &head);
      if (width == 0) break;
    }
  }
  return status_ok();
}

bool report(DefragProgress progress, void* user, const char* stage, uint64_t done, uint64_t total) {
  return progress == nullptr || progress(user, stage, done, total) != 0;
}

}  // namespace

DefragSortColumn choose_defrag_sort_column(const TableRecord& table) {
  DefragSortColumn out;
  if (table.columns == nullptr) return out;
  uint16_t length = 0;
  if (fixed_name_len(table.sort_column, &length) != nullptr) {
    char name[65] = {};
    std::memcpy(name, table.sort_column, length);
    const ColumnLookup found = find_column_by_name(table, name);
    if (found.found && sortable(table.columns[found.index].type) && stored_column(table.columns[found.index])) {
      out.found = true;
      out.column = found.index;
      out.by_day = dated(table.columns[found.index].type);
    }
  }
  if (!out.found) {
    for (uint16_t c = 0; c < table.column_count; ++c) {
      if (name_equal(table.columns[c].name, "id") && sortable(table.columns[c].type) &&
          stored_column(table.columns[c])) {
        out.found = true;
        out.column = c;
        break;
      }
    }
  }
  if (!out.found) return out;
  out.type = table.columns[out.column].type;
  out.is_id = name_equal(table.columns[out.column].name, "id");
  out.descending = table.sort_descending != 0;
  return out;
}

Status defragment_table(FileRecord& file, FileHeader& header, CatalogHolder& holder, TableRowMap& rowmap,
                        const Schema& schema, uint16_t table_id, DefragProgress progress, void* user) {
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const uint32_t base_width = row_image_width(*table, nullptr, nullptr);
  if (base_width == 0 || holder.current == nullptr) return status_ok();
  const uint32_t cap = page_row_capacity(base_width);
  Run run{file, header, holder, rowmap, *table, table_id};

  Scratch<uint32_t> pages;
  Status status = list_pages(holder, table_id, &pages);
  if (!status.ok()) return status;
  const uint64_t p = pages.size();
  // A table that never held a row has no map to rewrite.
  if (p == 0) return status_ok();
  uint64_t total = 3 * p;
  uint64_t done = 0;
  // When the rows will be sorted into fresh pages, squeezing and merging the
  // old ones first would only be thrown away: those phases then just count.
  SortPlan plan;
  status = gather_sort(run, &plan);
  if (!status.ok()) return status;
  const bool rework = !plan.sortable;

  for (uint32_t& page : pages) {
    const CatalogEntry* entry = cat_get(holder, page);
    const uint64_t slots = uint64_t{entry->rows} + entry->dead;
    if (rework && slots > 0 && entry->dead * 100 / slots > 24) {
      uint32_t kept = 0;
      status = compact_page(run, &page, &kept);
      if (!status.ok()) return status;
    }
    if (!report(progress, user, "defragment:compact", ++done, total)) return status_of(ErrorCode::cancelled);
  }

  status = list_pages(holder, table_id, &pages);
  if (!status.ok()) return status;
  total = std::max<uint64_t>(total, 2 * p + pages.size());
  for (size_t j = 0; j < pages.size(); ++j) {
    const uint32_t live_j = cat_get(holder, pages[j])->rows;
    if (rework && live_j != 0 && live_j < cap / 2) {
      for (size_t k = 0; k < pages.size(); ++k) {
        if (k == j) continue;
        const uint32_t live_k = cat_get(holder, pages[k])->rows;
        if (live_k < 1 || uint64_t{live_j} + live_k > cap) continue;
        uint32_t moved = 0;
        status = merge_pages(run, &pages[j], &pages[k], &moved);
        if (!status.ok()) return status;
        if (moved > 0) break;
      }
    }
    if (!report(progress, user, "defragment:merge", ++done, total)) return status_of(ErrorCode::cancelled);
  }

  status = list_pages(holder, table_id, &pages);
  if (!status.ok()) return status;
  total = std::max<uint64_t>(total, done + pages.size());
  for (uint32_t& page : pages) {
    const CatalogEntry* entry = cat_get(holder, page);
    if (rework && entry->rows == 0 && entry->dead > 0) {
      uint32_t kept = 0;
      status = compact_page(run, &page, &kept);
      if (!status.ok()) return status;
    }
    if (!report(progress, user, "defragment:sweep", ++done, total)) return status_of(ErrorCode::cancelled);
  }

  uint64_t live = 0;
  for (uint32_t page : pages) live += cat_get(holder, page)->rows;
  total = std::max<uint64_t>(total, done + (live + cap - 1) / cap);
  if (plan.sortable) {
    status = write_sorted(run, plan, progress, user, &done, total);
    if (!status.ok()) return status;
  }

  // Sorted pages all carry the layout the rows had; with every text at its
  // type's tier and no wide blob cells there is nothing to narrow.
  const bool narrowest = plan.sortable && plan.common.blob_bits == 0 &&
                         std::all_of(std::begin(plan.common.levels.bytes), std::end(plan.common.levels.bytes),
                                     [](uint8_t b) { return b == 0; });
  if (!narrowest) {
    status = retier_pages(run, schema);
    if (!status.ok()) return status;
  }
  (void)report(progress, user, "defragment:done", total, total);
  return save_table_rowmap(file, header, holder, rowmap, table_id);
}

}  // namespace zeq
