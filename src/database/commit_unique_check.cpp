#include "database/commit_unique_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "storage/catalog_version.h"
#include "storage/page_codec.h"
#include "schema/row_cell_plan.h"
#include "table/page_buffer.h"
#include "table/page_minmax.h"
#include "table/row_access.h"
#include "table/row_walk.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "table/unique_constraints.h"
#include "table/unique_keys.h"

namespace zeq {
namespace {

constexpr char kGroupViolation[] =
    "composite unique constraint violated: this combination of column values already exists";

struct ListedTable {
  uint16_t table_id = 0;
  uint64_t first_new = 0;
};

// Opened, not read whole: the rows are looked up one by one, and only a
// stored holder of a new id asks for the page records.
TableRowMap* cached_rowmap(Database& database, uint16_t table_id) {
  return database_open_rowmap(database, table_id).value;
}

// A stored row as the check reads it: its image inside a page the
// transaction holds or the work page.
struct LocatedRow {
  const uint8_t* image = nullptr;
  uint32_t width = 0;
  DataPageHead head;
  uint32_t page = 0;
  uint16_t slot = 0;
};

// The head and row width of the page read last, so that a run of rows on one
// page reads its head once. The source does not change during the check and
// the work page keeps the page it names, so a page number names one image.
struct HeadMemo {
  uint32_t page = kRowMapNoPage;
  const uint8_t* image = nullptr;
  DataPageHead head;
  uint32_t width = 0;
  const RowCellPlan* plan = nullptr;  // the page's cell plan, when it has one of its width
};

bool locate_row(FileRecord& file, const CatalogHolder& holder, const PageSource* pages, const TableRowMap& rowmap,
                uint64_t row, const TableRecord& table, uint8_t* work, uint32_t* cached, LocatedRow* out,
                HeadMemo* memo = nullptr) {
  const RowMapEntry* entry = rowmap_get(rowmap, row);
  if (entry == nullptr || entry->page == kRowMapNoPage || entry->page == 0) return false;
  const uint8_t* page = read_page_via_batch(file, holder, pages, entry->page, work, cached);
  if (page == nullptr) return false;
  if (memo != nullptr && memo->page == entry->page && memo->image == page) {
    out->head = memo->head;
    out->width = memo->width;
  } else {
    read_data_page_head(std::span<const uint8_t>(page, kPageHeadBytes), &out->head);
    out->width = walk_page_width(table, out->head, true);
    if (memo != nullptr) {
      const RowCellPlan* plan = row_cell_plan(table, out->head.levels, out->head.blob_bits);
      *memo = HeadMemo{entry->page, page, out->head, out->width,
                       plan != nullptr && plan->width == out->width ? plan : nullptr};
    }
  }
  if (out->width == 0 || !walk_slot_live(out->head, out->width, entry->slot, page)) return false;
  out->image = page + kPageHeadBytes + uint64_t{entry->slot} * out->width;
  out->page = entry->page;
  out->slot = entry->slot;
  return true;
}

// The update entries of one table: a run of the sorted list.
struct EntryRun {
  const TxnUpdateEntry* first = nullptr;
  uint32_t count = 0;
  // The entry of a row, by binary search; null when none.
  const TxnUpdateEntry* find(uint64_t row) const {
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (first[mid].row < row) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < count && first[lo].row == row ? &first[lo] : nullptr;
  }
};

EntryRun entries_of(const TxnState& txn, uint16_t table_id) {
  EntryRun run;
  for (uint32_t i = 0; i < txn.update_count; ++i) {
    if (txn.updates[i].table_id != table_id) continue;
    if (run.first == nullptr) run.first = &txn.updates[i];
    ++run.count;
  }
  return run;
}

bool marks(const TxnUpdateEntry* entry, uint16_t column) {
  return entry != nullptr && (entry->whole_row != 0 || (column < 64 && ((entry->changed_columns >> column) & 1) != 0));
}

enum class Verdict : uint8_t { ok, violation, out_of_memory, needs_general_path };

struct CheckScope {
  Database& database;
  const PageSource* pages;
  const TableRecord& table;
  TableRowMap& rowmap;
  uint64_t first_new;
  EntryRun run;
  uint8_t* work;
  UniqueKeyCache* cache = nullptr;  // the filters; none on a handle's first check
  uint32_t cached = kRowMapNoPage;
  UniqueKeyCache* tally = nullptr;  // where pages read and ruled out are counted
  const StoredIndexStore* store = nullptr;
};

// The key of a present cell into key_buffer; false when the cell has none.
bool cell_key(const LocatedRow& row, const TableRecord& table, uint16_t column, uint8_t* key_buffer, UniqueKey* key) {
  CellView cell = read_row_cell(row.width, row.image, table, &row.head.levels, column, &row.head.blob_bits);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr) return false;
  const ColumnRecord& c = table.columns[column];
  *key = make_unique_key(c.type, (c.flags & kColumnFlagExact) != 0, cell.data, cell.width, key_buffer);
  return true;
}

struct IdProbeJudge {
  const TableRowMap* rowmap;
  uint64_t first_new;
};

// A stored holder of a new id counts when it is an old row that the
// transaction's row map still places on that page and slot.
bool old_live_holder(void* user, uint32_t page, uint16_t slot, uint64_t) {
  auto* judge = static_cast<IdProbeJudge*>(user);
  // A few new rows of a map not read whole: a holder that is one of them is
  // told without the page records, which the whole map would have to build.
  const RowMapVersion* version = judge->rowmap->version;
  if (rowmap_is_partial(version) && version->covered - std::min(judge->first_new, version->covered) <= 64) {
    for (uint64_t r = judge->first_new; r < version->covered; ++r) {
      const RowMapEntry* entry = rowmap_get(version, r);
      if (entry != nullptr && entry->page == page && entry->slot == slot) return false;
    }
  }
  PageRefLookup ref = rowmap_get_page_ref(*judge->rowmap, page, slot);
  if (!ref.found || ref.row >= judge->first_new) return false;
  const RowMapEntry* entry = rowmap_get(*judge->rowmap, ref.row);
  return entry != nullptr && entry->page == page && entry->slot == slot;
}

// 8-byte values (the ids of new rows, key hashes) in an accounted array
// that doubles.
struct IdList {
  uint64_t* ids = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  ~IdList() { mem_free(ids); }
  bool push(uint64_t id) {
    if (count == capacity) {
      const uint64_t grown = capacity == 0 ? 256 : capacity * 2;
      auto* moved = static_cast<uint64_t*>(mem_realloc(ids, grown * sizeof(uint64_t)));
      if (moved == nullptr) return false;
      ids = moved;
      capacity = grown;
    }
    ids[count++] = id;
    return true;
  }
};

// ---- Stored rows, page by page ---------------------------------------------------

bool rewritten(const TxnUpdateEntry* entry, uint16_t target) {
  if (target == kUniqueGroupTarget) return entry != nullptr && entry->group != 0;
  return marks(entry, target);
}

// The key of one row image for a column (through the page's plan when it has
// one) or for the group; false when the row has none.
bool image_key(const uint8_t* row, uint32_t width, const DataPageHead& head, const RowCellPlan* plan,
               const TableRecord& table, uint16_t target, uint8_t* buffer, UniqueKey* key) {
  if (target == kUniqueGroupTarget) {
    uint32_t length = 0;
    if (row_unique_key(row, width, table, &head.levels, &head.blob_bits, table.unique_group, buffer,
                       kGroupKeyBufferBytes, &length) != 1) {
      return false;
    }
    *key = UniqueKey{buffer, length};
    return true;
  }
  const CellView cell = plan != nullptr ? read_planned_cell(width, row, table, *plan, target)
                                        : read_row_cell(width, row, table, &head.levels, target, &head.blob_bits);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr) return false;
  const ColumnRecord& c = table.columns[target];
  *key = make_unique_key(c.type, (c.flags & kColumnFlagExact) != 0, cell.data, cell.width, buffer);
  return true;
}

// What the filters of a column were built under: the table's row layout and
// the target. Filters of another layout are dropped.
uint64_t table_shape(const TableRecord& table, uint16_t target) {
  uint64_t h = kFnvOffset;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= kFnvPrime;
    }
  };
  mix(target);
  mix(table.column_count);
  mix(table.unique_group);
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    mix(uint64_t{column.type} | (uint64_t{column.flags} << 8));
    mix(fnv1a64(reinterpret_cast<const uint8_t*>(column.name), fixed_field_length(column.name, 64)));
  }
  return h;
}

void free_index_pages(UniqueKeyCache& cache, StoredKeyIndex& index) {
  cache.bytes -= index.bytes;
  for (uint32_t i = 0; i < index.page_count; ++i) page_key_filter_free(&index.pages[i].filter);
  mem_free(index.pages);
  index.pages = nullptr;
  index.page_count = 0;
  index.bytes = 0;
}

// The cache's index of a table's column (or group), made when missing; null
// when it cannot be. A cache of another file, a table gone from the schema
// and a changed layout lose their filters first.
StoredKeyIndex* cache_index(UniqueKeyCache& cache, const Database& database, const TableRecord& table,
                            uint16_t target) {
  if (cache.file_id != database.header.file_id) {
    for (uint32_t i = 0; i < cache.index_count; ++i) free_index_pages(cache, cache.indexes[i]);
    cache.index_count = 0;
    cache.file_id = database.header.file_id;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < cache.index_count; ++i) {
    if (schema_table_by_id(database.schema, cache.indexes[i].table_id) == nullptr) {
      free_index_pages(cache, cache.indexes[i]);
      continue;
    }
    cache.indexes[kept++] = cache.indexes[i];
  }
  cache.index_count = kept;
  const uint64_t shape = table_shape(table, target);
  for (uint32_t i = 0; i < cache.index_count; ++i) {
    StoredKeyIndex& index = cache.indexes[i];
    if (index.table_id != table.id || index.column != target) continue;
    if (index.shape != shape) {
      free_index_pages(cache, index);
      index.shape = shape;
    }
    return &index;
  }
  if (cache.index_count == cache.index_capacity) {
    const uint32_t grown = cache.index_capacity == 0 ? 8 : cache.index_capacity * 2;
    auto* moved = static_cast<StoredKeyIndex*>(mem_realloc(cache.indexes, uint64_t{grown} * sizeof(StoredKeyIndex)));
    if (moved == nullptr) return nullptr;
    cache.indexes = moved;
    cache.index_capacity = grown;
  }
  StoredKeyIndex& made = cache.indexes[cache.index_count++];
  made = StoredKeyIndex{table.id, target, shape, nullptr, 0, 0};
  return &made;
}

// Orders records that are sorted by their page number.
template <typename Record>
bool by_page(const Record& record, uint32_t page) {
  return record.page < page;
}

PageStamp stamp_of(uint32_t page, const CatalogEntry& entry) {
  return PageStamp{page, entry.crc, entry.frame_page, entry.stored_length, entry.slot, entry.rows, entry.dead};
}

bool stamp_names_image(const PageStamp& stamp, const CatalogEntry& entry) {
  return stamp.crc == entry.crc && stamp.frame_page == entry.frame_page && stamp.frame_slot == entry.slot &&
         stamp.stored_length == entry.stored_length && stamp.rows == entry.rows && stamp.dead == entry.dead;
}

StoredPageFilter* find_page_filter(const StoredKeyIndex& index, uint32_t page) {
  StoredPageFilter* const end = index.pages + index.page_count;
  StoredPageFilter* const at = std::lower_bound(index.pages, end, page, by_page<StoredPageFilter>);
  return at != end && at->page == page ? at : nullptr;
}

uint64_t cache_room(const UniqueKeyCache& cache) {
  uint64_t most = kUniqueCacheMaxBytes;
  const uint64_t limit = memory_budget().limit.load(std::memory_order_relaxed);
  if (limit != 0 && limit / 16 < most) most = limit / 16;
  return cache.bytes < most ? most - cache.bytes : 0;
}

// Doubles a list of plain records when it is full; false when memory is refused.
template <typename Record>
bool room_for_one(Record*& items, uint32_t count, uint32_t& capacity) {
  if (count < capacity) return true;
  const uint32_t grown = capacity == 0 ? 64 : capacity * 2;
  auto* moved = static_cast<Record*>(mem_realloc(items, uint64_t{grown} * sizeof(Record)));
  if (moved == nullptr) return false;
  items = moved;
  capacity = grown;
  return true;
}

// The filters a check keeps, in page order, and which of them it took over
// without reading their page.
struct FilterList {
  StoredPageFilter* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  IdList taken_over;
  ~FilterList() {
    for (uint32_t i = 0; i < count; ++i) page_key_filter_free(&items[i].filter);
    mem_free(items);
  }
  bool push(StoredPageFilter& filter) {
    if (!room_for_one(items, count, capacity)) return false;
    items[count++] = filter;
    filter.filter = PageKeyFilter{};
    return true;
  }
};

// Whether a slot is where the transaction put one of its few new rows, or
// a row it rewrote in the target: such a slot holds a key of the set but
// no old row that counts. Told from the row map's entries alone, without
// the page records; false when the transaction wrote too much to ask so.
bool written_here(const CheckScope& s, uint16_t target, uint32_t page, uint16_t slot) {
  constexpr uint64_t kFewRows = 64;
  const uint64_t covered = s.rowmap.version != nullptr ? s.rowmap.version->covered : 0;
  if (covered - std::min(s.first_new, covered) > kFewRows || s.run.count > kFewRows) return false;
  for (uint64_t r = s.first_new; r < covered; ++r) {
    const RowMapEntry* entry = rowmap_get(s.rowmap, r);
    if (entry != nullptr && entry->page == page && entry->slot == slot) return true;
  }
  for (uint32_t i = 0; i < s.run.count; ++i) {
    const TxnUpdateEntry& update = s.run.first[i];
    if (!rewritten(&update, target)) continue;
    const RowMapEntry* entry = rowmap_get(s.rowmap, update.row);
    if (entry != nullptr && entry->page == page && entry->slot == slot) return true;
  }
  return false;
}

// The old rows of one stored page looked up in the set: a live slot counts
// when the transaction's row map places an old row there that it did not
// rewrite. With `hashes`, the hash of every live slot's key is kept too
// (the filter of the image); *filterable tells whether all of them are
// there: the page was read, its head is sound and no hash was refused.
Verdict scan_page(CheckScope& s, uint16_t target, const UniqueKeySet& set, uint32_t page, uint64_t old_end,
                  uint8_t* key_buffer, IdList* hashes, bool* filterable) {
  *filterable = false;
  const uint8_t* image = read_page_via_batch(s.database.file, s.database.catalog, s.pages, page, s.work, &s.cached);
  if (image == nullptr) return Verdict::ok;
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
  const uint32_t width = walk_page_width(s.table, head, true);
  if (width == 0 && head.rows > 0) return Verdict::ok;
  *filterable = hashes != nullptr;
  const RowCellPlan* plan = row_cell_plan(s.table, head.levels, head.blob_bits);
  if (plan != nullptr && plan->width != width) plan = nullptr;
  // Which row a slot holds is asked only of a slot whose key the set holds:
  // the page records of a row map read only at its tail (a fresh handle's)
  // would have the whole map read to build them.
  PageRefView refs;
  bool refs_made = false;
  UniqueKey key;
  for (uint32_t slot = 0; slot < head.rows; ++slot) {
    if (!walk_slot_live(head, width, static_cast<uint16_t>(slot), image)) continue;
    const uint8_t* row = image + kPageHeadBytes + uint64_t{slot} * width;
    if (!image_key(row, width, head, plan, s.table, target, key_buffer, &key)) continue;
    const uint64_t hash = fnv1a64(key.data, key.length);
    if (hashes != nullptr && !hashes->push(hash)) {
      // The filter is given up, not the check.
      hashes = nullptr;
      *filterable = false;
    }
    if (!unique_set_contains_hashed(&set, key, hash)) continue;
    if (written_here(s, target, page, static_cast<uint16_t>(slot))) continue;
    if (!refs_made) {
      refs = rowmap_page_refs(s.rowmap, page);
      refs_made = true;
    }
    const PageRefLookup ref = page_ref_at(refs, slot);
    if (!ref.found || ref.row >= old_end) continue;
    const RowMapEntry* entry = rowmap_get(s.rowmap, ref.row);
    if (entry != nullptr && entry->page == page && entry->slot == slot && !rewritten(s.run.find(ref.row), target)) {
      return Verdict::violation;
    }
  }
  return Verdict::ok;
}

// The answer's place of a page, or -1.
int64_t answer_place(const StoredIndexAnswer& answer, uint32_t page) {
  const PageStamp* const begin = answer.pages;
  const PageStamp* const end = begin + answer.count;
  const PageStamp* const at = std::lower_bound(begin, end, page, by_page<PageStamp>);
  return at != end && at->page == page ? at - begin : int64_t{-1};
}

struct StampList {
  PageStamp* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  ~StampList() { mem_free(items); }
  bool push(const PageStamp& stamp) {
    if (!room_for_one(items, count, capacity)) return false;
    items[count++] = stamp;
    return true;
  }
};

// The stored old rows judged through a stored index: a page is passed over
// only when the index was built from the very image the catalog names now,
// the transaction does not hold it, and the index rules every key out.
Verdict check_by_stored_index(CheckScope& s, uint16_t target, const UniqueKeySet& set, uint8_t* key_buffer,
                              const StoredIndexAnswer& answer, uint64_t old_end) {
  const CatalogHolder& holder = s.database.catalog;
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, holder.current, kPageKindData, s.table.id);
  uint32_t page = 0;
  Verdict verdict = Verdict::ok;
  while (verdict == Verdict::ok && catalog_pages_next(cursor, &page)) {
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry == nullptr) continue;
    if (page_source_image(s.pages, page) == nullptr) {
      const int64_t at = answer_place(answer, page);
      if (at >= 0 && stamp_names_image(answer.pages[at], *entry) && answer.may_hold[at] == 0) {
        if (s.tally != nullptr) ++s.tally->pages_ruled_out;
        continue;
      }
    }
    bool filterable = false;
    verdict = scan_page(s, target, set, page, old_end, key_buffer, nullptr, &filterable);
    if (s.tally != nullptr) ++s.tally->pages_read;
  }
  return verdict;
}

// Stored images the index does not speak for (new, or changed since it was
// built) that the transaction does not hold: each must be read from the file.
uint32_t pages_unanswered(const CheckScope& s, const StoredIndexAnswer& answer) {
  const CatalogHolder& holder = s.database.catalog;
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, holder.current, kPageKindData, s.table.id);
  uint32_t page = 0;
  uint32_t unanswered = 0;
  while (catalog_pages_next(cursor, &page)) {
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry == nullptr || page_source_image(s.pages, page) != nullptr) continue;
    const int64_t at = answer_place(answer, page);
    if (at < 0 || !stamp_names_image(answer.pages[at], *entry)) ++unanswered;
  }
  return unanswered;
}

// Every stored page read plainly, the keys of the images the transaction
// does not hold gathered on the way and handed to the store, so that the
// next handle (of this process or another) rules those pages out unread.
Verdict check_keeping_keys(CheckScope& s, uint16_t target, const UniqueKeySet& set, uint8_t* key_buffer,
                           uint64_t old_end, uint64_t shape) {
  const CatalogHolder& holder = s.database.catalog;
  IdList hashes;
  IdList firsts;
  StampList stamps;
  bool keeping = true;
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, holder.current, kPageKindData, s.table.id);
  uint32_t page = 0;
  Verdict verdict = Verdict::ok;
  while (verdict == Verdict::ok && catalog_pages_next(cursor, &page)) {
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry == nullptr) continue;
    // A page the transaction only read (a write looking for room loads
    // pages it may not use) is still the stored image: its keys are kept.
    const uint8_t* image = page_source_image(s.pages, page);
    const bool stored = image == nullptr || page_image_crc32(image) == entry->crc;
    const uint64_t mark = hashes.count;
    bool filterable = false;
    verdict = scan_page(s, target, set, page, old_end, key_buffer, keeping && stored ? &hashes : nullptr, &filterable);
    if (s.tally != nullptr) ++s.tally->pages_read;
    if (!keeping || !stored) continue;
    if (!filterable) {
      // An image whose keys were not all gathered is left out of the index,
      // so the next check reads it.
      hashes.count = mark;
      continue;
    }
    keeping = firsts.push(mark) && stamps.push(stamp_of(page, *entry));
  }
  if (verdict != Verdict::ok || !keeping || !firsts.push(hashes.count)) return verdict;
  const StoredKeysSeen seen{stamps.items, stamps.count, firsts.ids, hashes.ids};
  s.store->keep(s.store->user, s.table.id, target, shape, seen);
  if (s.tally != nullptr) ++s.tally->stored_index_kept;
  return verdict;
}

// The stored old rows looked up in the set of the transaction's keys, each
// page read only when the transaction holds it, its filter is missing or
// stale, or its filter admits one of the keys.
Verdict check_stored_rows(CheckScope& s, uint16_t target, const UniqueKeySet& set, uint8_t* key_buffer) {
  const uint64_t covered = s.rowmap.version != nullptr ? s.rowmap.version->covered : 0;
  const uint64_t old_end = s.first_new < covered ? s.first_new : covered;
  if (old_end == 0 || set.count == 0) return Verdict::ok;
  if (s.store != nullptr && set.count <= kStoredIndexMaxKeys) {
    const uint64_t shape = table_shape(s.table, target);
    IdList wanted;
    bool gathered = true;
    for (uint32_t slot = 0; slot < set.capacity && gathered; ++slot) {
      if (set.offsets[slot] != kUniqueSetEmpty) gathered = wanted.push(set.hashes[slot]);
    }
    StoredIndexAnswer answer;
    if (gathered && s.store->lookup != nullptr &&
        s.store->lookup(s.store->user, s.table.id, target, shape, wanted.ids, static_cast<uint32_t>(wanted.count),
                        &answer)) {
      const bool fresh = pages_unanswered(s, answer) <= kStoredIndexStalePages;
      Verdict verdict = Verdict::ok;
      if (fresh) verdict = check_by_stored_index(s, target, set, key_buffer, answer, old_end);
      stored_index_answer_free(&answer);
      if (fresh) {
        if (s.tally != nullptr) ++s.tally->stored_index_used;
        return verdict;
      }
    }
    // A handle's first check reads every page anyway: it keeps their keys.
    if (s.cache == nullptr && s.store->keep != nullptr) {
      return check_keeping_keys(s, target, set, key_buffer, old_end, shape);
    }
  }
  StoredKeyIndex* index = s.cache != nullptr ? cache_index(*s.cache, s.database, s.table, target) : nullptr;
  const CatalogHolder& holder = s.database.catalog;
  FilterList kept;
  IdList hashes;
  Verdict verdict = Verdict::ok;
  uint64_t room = s.cache != nullptr ? cache_room(*s.cache) : 0;
  if (index != nullptr) room += index->bytes;  // given back when the list replaces them
  uint64_t filtered_keys = 0;
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, holder.current, kPageKindData, s.table.id);
  uint32_t page = 0;
  while (verdict == Verdict::ok && catalog_pages_next(cursor, &page)) {
    // A page of no live rows is read too (once: its filter is empty), as the
    // rows, not the entry's count, say what it holds.
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry == nullptr) continue;
    const bool held = page_source_image(s.pages, page) != nullptr;
    if (index != nullptr && !held) {
      StoredPageFilter* known = find_page_filter(*index, page);
      if (known != nullptr && stamp_names_image(*known, *entry)) {
        StoredPageFilter carried = *known;
        const uint64_t bytes = page_key_filter_bytes(carried.filter);
        const uint32_t keys = carried.filter.count;
        if (bytes <= room && kept.push(carried)) {
          // The index gives the filter up: it now lives in the list.
          known->filter = PageKeyFilter{};
          room -= bytes;
          filtered_keys += keys;
          if (kept.taken_over.push(kept.count - 1)) continue;
          bool filterable = false;
          verdict = scan_page(s, target, set, page, old_end, key_buffer, nullptr, &filterable);
          if (s.tally != nullptr) ++s.tally->pages_read;
          continue;
        }
      }
    }
    const bool build = index != nullptr && !held;
    hashes.count = 0;
    bool filterable = false;
    verdict = scan_page(s, target, set, page, old_end, key_buffer, build ? &hashes : nullptr, &filterable);
    if (s.tally != nullptr) ++s.tally->pages_read;
    if (verdict != Verdict::ok || !filterable) continue;
    StoredPageFilter made;
    static_cast<PageStamp&>(made) = stamp_of(page, *entry);
    if (!page_key_filter_build(&made.filter, hashes.ids, static_cast<uint32_t>(hashes.count))) continue;
    const uint64_t bytes = page_key_filter_bytes(made.filter);
    if (bytes > room || !kept.push(made)) {
      page_key_filter_free(&made.filter);
      continue;
    }
    room -= bytes;
  }
  if (verdict == Verdict::ok && kept.taken_over.count > 0) {
    // Past about one key per stored row of those pages, reading them is the
    // cheaper way.
    bool read_all = uint64_t{set.count} * kept.taken_over.count > filtered_keys;
    IdList wanted;  // the set's hashes, gathered once for all the pages
    for (uint32_t slot = 0; slot < set.capacity && !read_all; ++slot) {
      if (set.offsets[slot] != kUniqueSetEmpty && !wanted.push(set.hashes[slot])) read_all = true;
    }
    for (uint64_t i = 0; i < kept.taken_over.count && verdict == Verdict::ok; ++i) {
      const StoredPageFilter& f = kept.items[kept.taken_over.ids[i]];
      bool admitted = read_all;
      for (uint64_t k = 0; k < wanted.count && !admitted; ++k)
        admitted = page_key_filter_may_hold(f.filter, wanted.ids[k]);
      if (!admitted) {
        if (s.tally != nullptr) ++s.tally->pages_ruled_out;
        continue;
      }
      bool filterable = false;
      verdict = scan_page(s, target, set, f.page, old_end, key_buffer, nullptr, &filterable);
      if (s.tally != nullptr) ++s.tally->pages_read;
    }
  }
  if (index != nullptr) {
    free_index_pages(*s.cache, *index);
    index->pages = kept.items;
    index->page_count = kept.count;
    for (uint32_t i = 0; i < kept.count; ++i) index->bytes += page_key_filter_bytes(kept.items[i].filter);
    s.cache->bytes += index->bytes;
    kept.items = nullptr;
    kept.count = 0;
  }
  return verdict;
}

// The id ranges of the table's data pages that admit one of the sorted ids,
// found in one walk of the table's pages: a commit of a few rising ids into a
// large table admits one page or none, and keeps nothing of the others.
// False when refused.
bool admitting_ranges(const CatalogHolder& holder, uint16_t table_id, const uint64_t* ids, uint64_t count,
                      PageMinMaxSet* out) {
  *out = PageMinMaxSet{};
  if (count == 0) return true;
  PageIterator it;
  page_iter_init(&it, holder, kPageKindData, table_id);
  uint32_t page = 0;
  while (page_iter_next(&it, &page)) {
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry == nullptr || entry->kind != kPageKindData || entry->owner != table_id || entry->rows == 0) continue;
    uint64_t low = 0;
    uint64_t high = 0;
    entry_range(*entry, kRangeSideFirst, &low, &high);
    if (low > high || low > ids[count - 1] || high < ids[0]) continue;
    const uint64_t* first = std::lower_bound(ids, ids + count, low);
    if (first == ids + count || *first > high) continue;
    if (out->count == out->capacity) {
      const uint64_t grown = out->capacity == 0 ? 8 : out->capacity * 2;
      auto* entries = static_cast<PageMinMax*>(mem_realloc(out->entries, grown * sizeof(PageMinMax)));
      if (entries == nullptr) {
        page_minmax_free(out);
        return false;
      }
      out->entries = entries;
      out->capacity = grown;
    }
    out->entries[out->count++] = PageMinMax{page, low, high};
  }
  return true;
}

// The keys the transaction wrote (rewritten old rows, then new rows) go into
// the set first, a repeat among them being a violation; then the stored rows
// that stay are looked up in it, so the set holds only the transaction's
// keys. The fast path looks the new ids up in the id ranges instead, all at
// once, each admitting page read once.
Verdict check_column(CheckScope& s, uint16_t column, bool fast_path) {
  UniqueKeySet set;
  if (!unique_set_init(&set, 256)) return Verdict::out_of_memory;
  uint8_t key_buffer[kUniqueKeyBufferBytes];
  const uint64_t covered = s.rowmap.version != nullptr ? s.rowmap.version->covered : 0;
  FileRecord& file = s.database.file;
  const CatalogHolder& holder = s.database.catalog;
  Verdict verdict = Verdict::ok;
  LocatedRow row;
  UniqueKey key;
  HeadMemo memo;
  auto insert = [&]() {
    const int inserted = unique_set_insert(&set, key);
    if (inserted < 0) verdict = Verdict::out_of_memory;
    if (inserted == 0) verdict = Verdict::violation;
    return verdict == Verdict::ok;
  };
  if (!fast_path) {
    for (uint32_t i = 0; i < s.run.count && verdict == Verdict::ok; ++i) {
      const TxnUpdateEntry& entry = s.run.first[i];
      if (entry.row >= s.first_new || !marks(&entry, column)) continue;
      if (!locate_row(file, holder, s.pages, s.rowmap, entry.row, s.table, s.work, &s.cached, &row, &memo)) continue;
      if (cell_key(row, s.table, column, key_buffer, &key)) insert();
    }
  }
  IdList ids;
  for (uint64_t r = s.first_new; r < covered && verdict == Verdict::ok; ++r) {
    if (!locate_row(file, holder, s.pages, s.rowmap, r, s.table, s.work, &s.cached, &row, &memo)) continue;
    if (!fast_path) {
      if (cell_key(row, s.table, column, key_buffer, &key)) insert();
      continue;
    }
    // The fast path compares the ids' bytes, not their keys: only the cell
    // is read, through the page's plan when it has one.
    const CellView cell = memo.plan != nullptr && memo.page == row.page
                              ? read_planned_cell(row.width, row.image, s.table, *memo.plan, column)
                              : read_row_cell(row.width, row.image, s.table, &row.head.levels, column,
                                              &row.head.blob_bits);
    if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr) continue;
    // Repeats among the new ids show up next to each other once sorted, so
    // the fast path needs no key set; a cell of another width cannot be
    // compared that way and sends the column down the general path.
    if (cell.length != 8) {
      verdict = Verdict::needs_general_path;
    } else if (!ids.push(load_u64_le(8, cell.data, 0))) {
      verdict = Verdict::out_of_memory;
    }
  }
  if (verdict == Verdict::ok && fast_path && ids.count > 0) {
    if (!std::is_sorted(ids.ids, ids.ids + ids.count)) std::sort(ids.ids, ids.ids + ids.count);
    if (std::adjacent_find(ids.ids, ids.ids + ids.count) != ids.ids + ids.count) verdict = Verdict::violation;
  }
  // Without old rows no stored holder can count, and the probe would read
  // back every page the transaction wrote.
  if (verdict == Verdict::ok && fast_path && ids.count > 0 && s.first_new > 0) {
    IdProbeJudge judge{&s.rowmap, s.first_new};
    PageMinMaxSet ranges;
    if (!admitting_ranges(holder, s.table.id, ids.ids, ids.count, &ranges)) {
      verdict = Verdict::out_of_memory;
    } else if (ranges.count > 0) {
      // The probe reads into its own buffer: the work page keeps its page.
      Outcome<bool> found = probe_sorted_ids(file, holder, s.table, column, ranges, ids.ids, ids.count, s.pages,
                                             &old_live_holder, &judge);
      if (found.status.code == ErrorCode::out_of_memory) verdict = Verdict::out_of_memory;
      if (found.status.ok() && found.value) verdict = Verdict::violation;
    }
    page_minmax_free(&ranges);
  }
  if (verdict == Verdict::ok && !fast_path) verdict = check_stored_rows(s, column, set, key_buffer);
  unique_set_free(&set);
  return verdict;
}

Verdict check_group(CheckScope& s) {
  UniqueKeySet set;
  MemSlice area = alloc_bytes(kGroupKeyBufferBytes);
  if (area.data == nullptr || !unique_set_init(&set, 256)) {
    mem_free_slice(&area);
    return Verdict::out_of_memory;
  }
  auto* key = static_cast<uint8_t*>(area.data);
  const uint64_t covered = s.rowmap.version != nullptr ? s.rowmap.version->covered : 0;
  FileRecord& file = s.database.file;
  const CatalogHolder& holder = s.database.catalog;
  Verdict verdict = Verdict::ok;
  uint32_t length = 0;
  auto insert = [&]() {
    const int inserted = unique_set_insert(&set, UniqueKey{key, length});
    if (inserted < 0) verdict = Verdict::out_of_memory;
    if (inserted == 0) verdict = Verdict::violation;
  };
  for (uint32_t i = 0; i < s.run.count && verdict == Verdict::ok; ++i) {
    const TxnUpdateEntry& entry = s.run.first[i];
    if (entry.row >= s.first_new || entry.group == 0) continue;
    if (row_key_via_batch(file, holder, s.pages, s.rowmap, entry.row, s.table, s.work, &s.cached, key, &length)) {
      insert();
    }
  }
  for (uint64_t r = s.first_new; r < covered && verdict == Verdict::ok; ++r) {
    if (row_key_via_batch(file, holder, s.pages, s.rowmap, r, s.table, s.work, &s.cached, key, &length)) insert();
  }
  if (verdict == Verdict::ok) verdict = check_stored_rows(s, kUniqueGroupTarget, set, key);
  unique_set_free(&set);
  mem_free_slice(&area);
  return verdict;
}

int32_t fail(UniqueCheckReport* report, ErrorCode code) {
  report->code = code;
  if (code != ErrorCode::already_exists) report->message[0] = '\0';
  return -static_cast<int32_t>(code);
}

const uint8_t* batch_image(void* user, uint32_t page) {
  return batch_held_image(static_cast<TxnState*>(user)->batch, page);
}

struct RisingIds {
  const TxnState* txn = nullptr;
  uint16_t table_id = 0;
  uint64_t covered = 0;
};
thread_local RisingIds t_rising_ids;

// Strictly rising ids are distinct, and without old rows nothing stored can
// hold one of them: the column has nothing to find.
bool rising_ids_hold(const TxnState& txn, uint16_t table_id, uint64_t first_new, const TableRowMap& rowmap) {
  const RisingIds& note = t_rising_ids;
  return note.txn == &txn && note.table_id == table_id && first_new == 0 && rowmap.version != nullptr &&
         rowmap.version->covered == note.covered;
}

}  // namespace

void unique_cache_free(UniqueKeyCache* cache) {
  for (uint32_t i = 0; i < cache->index_count; ++i) free_index_pages(*cache, cache->indexes[i]);
  mem_free(cache->indexes);
  const StoredIndexStore store = cache->store;
  *cache = UniqueKeyCache{};
  cache->store = store;
}

void stored_index_answer_free(StoredIndexAnswer* answer) {
  mem_free(answer->pages);
  mem_free(answer->may_hold);
  *answer = StoredIndexAnswer{};
}

PageSource txn_batch_pages(TxnState& txn) { return PageSource{&txn, &batch_image, nullptr}; }

void note_rising_ids(const TxnState& txn, uint16_t table_id, uint64_t covered) {
  t_rising_ids = RisingIds{&txn, table_id, covered};
}

void withdraw_rising_ids() { t_rising_ids = RisingIds{}; }

uint32_t set_unique_violation_message(char* message, const TableRecord& table, uint16_t column) {
  const uint16_t length = column < table.column_count ? fixed_field_length(table.columns[column].name, 64) : 0;
  const char* name = column < table.column_count ? table.columns[column].name : "";
  const int written = std::snprintf(message, kUniqueMessageBytes,
                                    "unique constraint violated on column '%.*s': value already exists",
                                    static_cast<int>(length), name);
  return written < 0 ? 0 : static_cast<uint32_t>(written);
}

void sort_update_checks(TxnState& txn) {
  TxnUpdateEntry* e = txn.updates;
  const uint32_t n = txn.update_count;
  if (e == nullptr || n < 2) return;
  auto before = [](const TxnUpdateEntry& a, const TxnUpdateEntry& b) {
    return a.table_id != b.table_id ? a.table_id < b.table_id : a.row < b.row;
  };
  for (uint32_t gap = n / 2; gap > 0; gap /= 2) {
    for (uint32_t i = gap; i < n; ++i) {
      const TxnUpdateEntry moving = e[i];
      uint32_t j = i;
      while (j >= gap && before(moving, e[j - gap])) {
        e[j] = e[j - gap];
        j -= gap;
      }
      e[j] = moving;
    }
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (kept > 0 && e[kept - 1].table_id == e[i].table_id && e[kept - 1].row == e[i].row) {
      e[kept - 1].changed_columns |= e[i].changed_columns;
      e[kept - 1].whole_row |= e[i].whole_row;
      e[kept - 1].group |= e[i].group;
    } else {
      e[kept++] = e[i];
    }
  }
  txn.update_count = kept;
}

const uint8_t* read_page_via_batch(FileRecord& file, const CatalogHolder& holder, const PageSource* pages,
                                   uint32_t page, uint8_t* work_page, uint32_t* cached) {
  // The source does not change during the check, so a page read into the
  // work page is one it does not hold.
  if (*cached == page) return work_page;
  if (const uint8_t* held = page_source_image(pages, page)) return held;
  // The check reads each page once: a page from the file is not kept in
  // the shared cache for it.
  const Status read = read_table_page_passing(file, holder.current, page, kPageBytes, work_page);
  *cached = read.ok() ? page : kRowMapNoPage;
  return read.ok() ? work_page : nullptr;
}

bool row_key_via_batch(FileRecord& file, const CatalogHolder& holder, const PageSource* pages,
                       const TableRowMap& rowmap, uint64_t row, const TableRecord& table, uint8_t* work_page,
                       uint32_t* cached, uint8_t* key_buffer, uint32_t* key_length) {
  LocatedRow located;
  if (!locate_row(file, holder, pages, rowmap, row, table, work_page, cached, &located)) return false;
  return row_unique_key(located.image, located.width, table, &located.head.levels, &located.head.blob_bits,
                        table.unique_group, key_buffer, kGroupKeyBufferBytes, key_length) == 1;
}

int32_t check_unique_at_commit(Database& database, TxnState& txn, uint8_t enforce, const PageSource* pages,
                               UniqueCheckReport* report, UniqueKeyCache* cache) {
  *report = UniqueCheckReport{};
  UniqueKeyCache* tally = cache;
  const StoredIndexStore* store = cache != nullptr && cache->store.lookup != nullptr ? &cache->store : nullptr;
  if (cache != nullptr && cache->checks++ == 0) cache = nullptr;
  sort_update_checks(txn);
  ListedTable listed[kCommitCheckMaxTables];
  uint32_t listed_count = 0;
  auto listed_already = [&](uint16_t id) {
    for (uint32_t i = 0; i < listed_count; ++i) {
      if (listed[i].table_id == id) return true;
    }
    return false;
  };
  for (uint32_t i = 0; i < txn.touched_count && i < kTxnMaxTouchedTables; ++i) {
    if (listed_already(txn.touched[i].table_id)) continue;
    listed[listed_count++] = ListedTable{txn.touched[i].table_id, txn.touched[i].first_new_row};
  }
  for (uint32_t i = 0; i < txn.update_count; ++i) {
    const uint16_t id = txn.updates[i].table_id;
    if (listed_already(id)) continue;
    if (listed_count >= kCommitCheckMaxTables) return fail(report, ErrorCode::invalid_argument);
    TableRowMap* rowmap = cached_rowmap(database, id);
    const uint64_t covered = rowmap != nullptr && rowmap->version != nullptr ? rowmap->version->covered : 0;
    listed[listed_count++] = ListedTable{id, covered};
  }

  PageBuffer work;
  if (listed_count > 0 && !work.ok()) return fail(report, ErrorCode::out_of_memory);
  for (uint32_t t = 0; t < listed_count; ++t) {
    const TableRecord* table = schema_table_by_id(database.schema, listed[t].table_id);
    TableRowMap* rowmap = cached_rowmap(database, listed[t].table_id);
    if (table == nullptr || rowmap == nullptr) continue;
    CheckScope scope{
        database, pages,         *table, *rowmap, listed[t].first_new, entries_of(txn, table->id), work.data(),
        cache,    kRowMapNoPage, tally,  store};
    const ColumnLookup id = find_id_column(*table);
    for (uint16_t k = 0; k < table->column_count; ++k) {
      const ColumnRecord& column = table->columns[k];
      const bool is_id = id.found && id.index == k;
      const bool checked = (enforce == 1 && (column.flags & kColumnFlagUnique) != 0) ||
                           (table->id_rule == kIdRuleManual && is_id);
      if (!checked || !unique_checked_type(column.type)) continue;
      const bool fast_path = is_id;
      if (fast_path && rising_ids_hold(txn, table->id, listed[t].first_new, *rowmap)) continue;
      Verdict verdict = check_column(scope, k, fast_path);
      if (verdict == Verdict::needs_general_path) verdict = check_column(scope, k, false);
      if (verdict == Verdict::out_of_memory) return fail(report, ErrorCode::out_of_memory);
      if (verdict == Verdict::violation) {
        set_unique_violation_message(report->message, *table, k);
        return fail(report, ErrorCode::already_exists);
      }
    }
    if (enforce == 1 && table->unique_group != 0) {
      const Verdict verdict = check_group(scope);
      if (verdict == Verdict::out_of_memory) return fail(report, ErrorCode::out_of_memory);
      if (verdict == Verdict::violation) {
        std::snprintf(report->message, kUniqueMessageBytes, "%s", kGroupViolation);
        return fail(report, ErrorCode::already_exists);
      }
    }
  }
  return 0;
}

}  // namespace zeq
