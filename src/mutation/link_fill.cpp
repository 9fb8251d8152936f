/*
 * Links source rows to target rows by comparing key cells, in steps whose order matters. The
 * target's keys go into a value set that chains equal keys. The junction's live pairs go into two
 * hash sets, or the junction is emptied when the run clears. Each source row is then looked up and
 * falls into one outcome, and the pairs found gather in memory to be written last. All table cells
 * are thus read before the first pair is written, and a failed run that has touched the junction
 * is put back from its snapshot.
 */
#include "mutation/link_fill.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "database/version_pins.h"
#include "eval/value_sets.h"
#include "eval/value_text.h"
#include "mutation/junction_pairs.h"
#include "schema/column_types.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "storage/snapshot.h"
#include "table/cell_value.h"
#include "table/page_buffer.h"
#include "table/page_minmax.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// ---- Pair set -----------------------------------------------------------------------

struct PairSlot {
  uint64_t first;
  uint64_t second;
  uint64_t value;
  // Zero marks an empty slot, which is what the memset leaves; a key of (0, 0) is therefore a
  // valid key.
  uint64_t used;
};
static_assert(sizeof(PairSlot) == 32);

// Open-addressed hash table from a pair of numbers to a value, with linear probing. The capacity
// is a power of two, so a mask picks the slot, and at most half the slots are filled, so a probe
// always meets an empty one. Nothing is ever removed, so no tombstones are needed. The set owns
// its slots.
struct PairSet {
  PairSlot* slots = nullptr;
  uint64_t capacity = 0;
  uint64_t count = 0;
  ~PairSet() { mem_free(slots); }
};

// Doubles from 16 until the wanted count fills at most half: 64 wanted gives 128 slots. False when
// memory runs out.
bool pair_set_init(PairSet* set, uint64_t wanted) {
  uint64_t capacity = 16;
  while (capacity < 2 * wanted) capacity *= 2;
  set->slots = static_cast<PairSlot*>(mem_alloc(capacity * sizeof(PairSlot)));
  if (set->slots == nullptr) return false;
  std::memset(set->slots, 0, capacity * sizeof(PairSlot));
  set->capacity = capacity;
  return true;
}

// Returns the slot that holds the key, or the empty slot where it belongs. The loop ends only
// because the table is never full.
PairSlot* pair_set_place(PairSlot* slots, uint64_t capacity, uint64_t first, uint64_t second) {
  uint64_t at = link_pair_hash(first, second) & (capacity - 1);
  while (slots[at].used != 0 && (slots[at].first != first || slots[at].second != second)) {
    at = (at + 1) & (capacity - 1);
  }
  return &slots[at];
}

// Adds the pair or overwrites its value. With 128 slots, the put that finds 64 pairs held grows
// the table to 256 (128 < 2 * 65). Growing frees the old slots, so a pointer from pair_set_get is
// dead after a put on the same set. On false the set is unchanged.
bool pair_set_put(PairSet* set, uint64_t first, uint64_t second, uint64_t value) {
  if (set->capacity < 2 * (set->count + 1)) {
    const uint64_t grown = set->capacity * 2;
    auto* slots = static_cast<PairSlot*>(mem_alloc(grown * sizeof(PairSlot)));
    if (slots == nullptr) return false;
    std::memset(slots, 0, grown * sizeof(PairSlot));
    // The mask changes with the capacity, so each pair is placed afresh rather than copied to its
    // old position.
    for (uint64_t i = 0; i < set->capacity; ++i) {
      if (set->slots[i].used != 0)
        *pair_set_place(slots, grown, set->slots[i].first, set->slots[i].second) = set->slots[i];
    }
    mem_free(set->slots);
    set->slots = slots;
    set->capacity = grown;
  }
  PairSlot* slot = pair_set_place(set->slots, set->capacity, first, second);
  if (slot->used == 0) ++set->count;
  *slot = PairSlot{first, second, value, 1};
  return true;
}

const PairSlot* pair_set_get(const PairSet& set, uint64_t first, uint64_t second) {
  const PairSlot* slot = pair_set_place(set.slots, set.capacity, first, second);
  return slot->used != 0 ? slot : nullptr;
}

// ---- Cell reader over one cached page --------------------------------------------------

struct CellReader {
  // Database, table and row map are borrowed and must outlive the reader; only the page buffer is
  // owned.
  Database* db = nullptr;
  const TableRecord* table = nullptr;
  const TableRowMap* rowmap = nullptr;
  uint16_t column = 0;
  bool id_column = false;
  uint8_t* page = nullptr;
  // The page now in the buffer; kRowMapNoPage means that the buffer holds nothing usable.
  uint32_t page_number = kRowMapNoPage;
  ~CellReader() { mem_free(page); }
};

// Only the table's real id column sets id_column, which reader_value hands to cell_to_value. False
// when the page buffer can't be had.
bool reader_init(CellReader* r, Database& db, const TableRecord* table, const TableRowMap* rowmap, uint16_t column) {
  r->db = &db;
  r->table = table;
  r->rowmap = rowmap;
  r->column = column;
  const ColumnLookup id = find_id_column(*table);
  r->id_column = id.found && id.index == column;
  r->page = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  return r->page != nullptr;
}

// The value of the row's cell (none for no value); *present false when the
// row is gone.
Status reader_value(CellReader& r, uint64_t row, Value* out, bool* present) {
  *out = Value{};
  *present = false;
  const RowMapEntry* entry = rowmap_get(*r.rowmap, row);
  if (entry == nullptr || entry->page == kRowMapNoPage || entry->page == 0) return status_ok();
  // Rows that follow each other on one page cost a single read. The number is cleared before the
  // read, so that a failed read can't leave a half-filled buffer passing for the old page.
  if (entry->page != r.page_number) {
    r.page_number = kRowMapNoPage;
    Status status = read_table_page(r.db->file, r.db->catalog, entry->page, kPageBytes, r.page);
    if (!status.ok()) return status;
    r.page_number = entry->page;
  }
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(r.page, kPageBytes), &head);
  const uint32_t width = checked_page_stride(*r.table, head);
  // The row map and the page must agree: a slot beyond the page's row count is reported as
  // corruption and not read.
  if (width == 0 || entry->slot >= head.rows) return status_of(ErrorCode::corrupted);
  const uint8_t* image = r.page + kPageHeadBytes + uint64_t{entry->slot} * width;
  // A nonzero first byte means the row is gone, so *present stays false. From the next step on the
  // row exists, even if its cell turns out to hold no value.
  if (image[0] != 0) return status_ok();
  *present = true;
  const CellView cell = read_row_cell(width, image, *r.table, &head.levels, r.column, &head.blob_bits);
  if (!cell.status.ok()) return cell.status;
  if (cell.state == CellState::read_as_empty) return status_of(ErrorCode::corrupted);
  if (cell.state != CellState::value || cell.data == nullptr) return status_ok();
  Outcome<Value> v = cell_to_value(std::span<const uint8_t>(cell.data, cell.length), r.table->columns[r.column].type,
                                   r.id_column);
  if (!v.status.ok()) return v.status;
  *out = v.value;
  return status_ok();
}

// Values of this class are kept out of the index and never looked up in it, so a source row with
// such a key ends as unmatched.
bool is_nan(const Value& v) { return v.kind == ValueKind::number && canonical_number(v).number_class == 3; }

// Type codes 1 to 13 can serve as keys, unless the column is computed.
bool key_type_refused(const ColumnRecord& c) {
  return c.type == 0 || c.type >= 14 || (c.flags & kColumnFlagComputed) != 0;
}

// Counts rows over both scans, target then source, and passes the caller's wish to stop back to
// the run.
struct Progress {
  LinkFillProgress function = nullptr;
  void* user = nullptr;
  uint64_t steps = 0;
  uint64_t total = 0;
  // False when the run is to stop.
  bool step() {
    ++steps;
    // The callback runs at steps 1024, 2048 and so on, so a cancel during the scans takes effect
    // only at those points.
    if (function == nullptr || steps % kLinkFillProgressStep != 0) return true;
    return function(user, "link_fill", steps, total) != 0;
  }
  bool call(const char* operation, uint64_t done, uint64_t of) {
    return function == nullptr || function(user, operation, done, of) != 0;
  }
};

// Everything a failed writing run puts back.
struct FillSnapshot {
  Database* db = nullptr;
  CatalogSnapshot catalog;
  VersionPinSet* pins = nullptr;  // accounted
  bool taken = false;

  Status take(Database& database) {
    db = &database;
    // The block is made by placement new in accounted memory, so the destructor has to run
    // ~VersionPinSet by hand before mem_free.
    if (pins == nullptr) {
      void* block = mem_alloc(sizeof(VersionPinSet));
      if (block == nullptr) return status_of(ErrorCode::out_of_memory);
      pins = new (block) VersionPinSet();
    }
    Status status = open_catalog_snapshot(&catalog, database.catalog, database.header, &database.schema);
    if (!status.ok()) return status;
    begin_snapshot(database, *pins);
    // begin_snapshot returns no status; fewer pins than row maps shows that some could not be
    // pinned. Both halves are then released, and taken stays false so that nothing is restored
    // from a partial snapshot.
    if (pins->count != database.rowmaps.count) {
      release_pin_set(&database, *pins);
      free_catalog_snapshot(catalog);
      return status_of(ErrorCode::out_of_memory);
    }
    taken = true;
    return status_ok();
  }
  // Does nothing unless a snapshot is held, so it may be called on any failure. The schema is
  // restored first because restore_pinned_versions is handed it.
  void put_back() {
    if (!taken) return;
    restore_catalog_snapshot(catalog, db->catalog, &db->header, &db->schema);
    restore_pinned_versions(*db, db->schema, *pins);
    taken = false;
  }
  // Gives the snapshot up without restoring, after which the changes stand. The destructor calls
  // it too, so leaving scope never undoes anything.
  void drop() {
    if (!taken) return;
    free_catalog_snapshot(catalog);
    release_pin_set(db, *pins);
    taken = false;
  }
  ~FillSnapshot() {
    drop();
    if (pins != nullptr) {
      pins->~VersionPinSet();
      mem_free(pins);
    }
  }
};

// Adds one row to the caller's list. A full or missing items array only sets overflow; the run
// goes on and its counts stay complete.
void list_row(LinkFillRows* rows, CellReader* id_reader, uint64_t row, const Value& key, LinkFillOutcome outcome,
              uint32_t candidates) {
  if (rows == nullptr) return;
  if (rows->items == nullptr || rows->count >= rows->capacity) {
    rows->overflow = 1;
    return;
  }
  LinkFillRow& item = rows->items[rows->count++];
  item = LinkFillRow{};
  item.outcome = static_cast<uint8_t>(outcome);
  item.candidates = candidates;
  if (id_reader != nullptr) {
    Value id;
    bool present = false;
    // An id that can't be read doesn't fail the run: the item keeps its default of -1.
    if (reader_value(*id_reader, row, &id, &present).ok() && id.kind == ValueKind::row_id) {
      item.id = static_cast<int64_t>(id.payload);
    }
  }
  if (key.kind == ValueKind::none) {
    std::memcpy(item.key_text, "none", 5);
  } else {
    // The 193 bytes are 48 characters of up to four UTF-8 bytes each, plus the ending NUL, so the
    // cut below has all the characters it keeps.
    value_to_text(key, item.key_text, kLinkFillKeyTextBytes, -1);
  }
  link_fill_cut_key(item.key_text);
}

// Appends pairs to the first junction page with room, then to new pages.
Status write_fill_pairs(Database& db, TableRowMap& jrowmap, uint16_t junction, const uint64_t* pairs, uint64_t count,
                        Progress& progress) {
  if (count == 0) return status_ok();
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  uint64_t written = 0;
  // Enters pairs already placed on a page into its catalog ranges and the row map. Pair from + i
  // must sit in slot first_slot + i: with first_slot 5 and n 3, the pairs go to slots 5, 6 and 7.
  auto record = [&](uint32_t page, uint32_t first_slot, uint64_t from, uint64_t n) -> Status {
    CatalogEntry* entry = cat_mut(db.catalog, page);
    for (uint64_t i = 0; i < n; ++i) {
      junction_widen_ranges(*entry, pairs[2 * (from + i)], pairs[2 * (from + i) + 1]);
      RowMapEntry row;
      row.page = page;
      row.slot = static_cast<uint16_t>(first_slot + i);
      Outcome<uint64_t> added = rowmap_add_row(jrowmap, row);
      if (!added.status.ok()) return added.status;
    }
    return status_ok();
  };
  PageIterator it;
  page_iter_init(&it, db.catalog, kPageKindJunction, junction);
  uint32_t page = 0;
  while (page_iter_next(&it, &page)) {
    const CatalogEntry* entry = cat_get(db.catalog, page);
    if (entry == nullptr || entry->free < kJunctionStride) continue;
    Status status = read_table_page(db.file, db.catalog, page, kPageBytes, buffer.data());
    if (!status.ok()) return status;
    const uint32_t slots = load_u16_le(kPageBytes, buffer.data(), 0);
    // The page's own slot count has the last word over the catalog's free bytes; a page at the
    // limit sends all pairs to new pages.
    if (slots >= kJunctionSlotLimit) break;
    if (!progress.call("link_fill:write", 0, count)) return status_of(ErrorCode::cancelled);
    // With three slots left and ten pairs, pairs 0 to 2 go here, written becomes 3 and the loop
    // below starts at pair 3.
    const uint64_t n = std::min<uint64_t>(count, kJunctionSlotLimit - slots);
    for (uint64_t i = 0; i < n; ++i) junction_append_slot(buffer.data(), pairs[2 * i], pairs[2 * i + 1]);
    // The page may land under another number. From here on the catalog entry and the row map must
    // use landed.value, not page.
    Outcome<uint32_t> landed = shadow_write_page(db.file, db.header, db.catalog, page, buffer.data());
    if (!landed.status.ok()) return landed.status;
    CatalogEntry* e = cat_mut(db.catalog, landed.value);
    e->rows += static_cast<uint32_t>(n);
    e->free = static_cast<uint32_t>(kPageRecordAreaBytes - uint64_t{kJunctionStride} * (slots + n));
    // Moves the rows already on the page to its new number; without this they would still point at
    // the old page. The pairs just added are entered afterwards by record, with the new number.
    if (!rowmap_move_page(jrowmap, page, landed.value)) return status_of(ErrorCode::out_of_memory);
    status = record(landed.value, slots, 0, n);
    if (!status.ok()) return status;
    written = n;
    // At most one existing page is topped up, and the iterator isn't used again after the catalog
    // has changed.
    break;
  }
  while (written < count) {
    if (!progress.call("link_fill:write", written, count)) return status_of(ErrorCode::cancelled);
    // The buffer is reused, so the previous page's slots and count must go before the stride is
    // set and new pairs are appended.
    std::memset(buffer.data(), 0, kPageBytes);
    store_u32_le(kPageBytes, buffer.data(), 2, kJunctionStride);
    const uint64_t n = std::min<uint64_t>(count - written, kJunctionSlotLimit);
    for (uint64_t i = 0; i < n; ++i) {
      junction_append_slot(buffer.data(), pairs[2 * (written + i)], pairs[2 * (written + i) + 1]);
    }
    Outcome<uint32_t> added = catalog_add_page(db.file, db.header, db.catalog, buffer.data(), junction,
                                               kPageKindJunction);
    if (!added.status.ok()) return added.status;
    CatalogEntry* e = cat_mut(db.catalog, added.value);
    e->rows = static_cast<uint32_t>(n);
    // A later run finds its page with room by this number, so it has to match the slots really
    // used.
    e->free = static_cast<uint32_t>(kPageRecordAreaBytes - uint64_t{kJunctionStride} * n);
    Status status = record(added.value, 0, written, n);
    if (!status.ok()) return status;
    written += n;
  }
  return save_table_rowmap(db.file, db.header, db.catalog, jrowmap, junction);
}

// Frees every page of the junction and empties its row map.
Status clear_junction(Database& db, TableRowMap& jrowmap, uint16_t junction) {
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  // The page numbers are listed first, so that clearing entries doesn't disturb a walk over the
  // catalog.
  Status status = catalog_list_pages(db.catalog.current, kPageKindJunction, junction, &pages, &count);
  if (!status.ok()) return status;
  for (uint32_t i = 0; i < count && status.ok(); ++i) status = catalog_clear_entry(db.catalog, pages[i]);
  mem_free(pages);
  if (!status.ok()) return status;
  // Row map entries are cleared as well as pages, or they would go on pointing at freed pages. A
  // row map without a version covers no rows.
  const uint64_t covered = jrowmap.version != nullptr ? jrowmap.version->covered : 0;
  for (uint64_t r = 0; r < covered; ++r) {
    const RowMapEntry* e = rowmap_get(jrowmap, r);
    if (e->page == kRowMapNoPage) continue;
    status = rowmap_clear_entry(jrowmap, r);
    if (!status.ok()) return status;
  }
  return save_table_rowmap(db.file, db.header, db.catalog, jrowmap, junction);
}

}  // namespace

uint32_t link_pair_hash(uint64_t first, uint64_t second) {
  // Arithmetic wraps at 32 bits. The bytes are taken by shifts, lowest first, so the result
  // doesn't depend on the machine's byte order.
  uint32_t h = 0x84222325u;
  for (uint64_t word : {first, second}) {
    for (int b = 0; b < 8; ++b) h = (h ^ static_cast<uint8_t>(word >> (8 * b))) * 435u;
  }
  return h;
}

void link_fill_cut_key(char* text) {
  size_t chars = 0;
  size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted. The loop stops at
    // the first byte of the 49th character, so the cut never splits one.
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
      if (chars == kLinkFillKeyChars) break;
      ++chars;
    }
  }
  if (text[i] == '\0') return;
  // Tests only the kept characters, one by one, and doesn't parse them as a number.
  bool numeric = true;
  for (size_t k = 0; k < i; ++k) {
    const char c = text[k];
    numeric &= (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
  }
  text[i] = '\0';
  // A number cut short would read as a different number. Sixty digits become the first 46 followed
  // by "..", 48 characters in all; other text is cut without a mark.
  if (numeric && i >= 2) {
    text[i - 1] = '.';
    text[i - 2] = '.';
  }
}

Status link_fill_run(Database& db, const char* source_name, const char* link_name, const char* source_key_name,
                     const char* target_key_name, uint32_t mode, LinkFillSummary* summary, LinkFillProgress progress_fn,
                     void* progress_user, LinkFillRows* rows) {
  LinkFillSummary counts;
  if (summary != nullptr) *summary = counts;
  if (rows != nullptr) {
    rows->count = 0;
    rows->overflow = 0;
  }
  // Mode is two bits, so 3 is dry and clear together: the rows are counted as if the junction were
  // empty, while it stays untouched.
  if (source_name == nullptr || link_name == nullptr || source_key_name == nullptr || target_key_name == nullptr ||
      mode > 3) {
    return status_of(ErrorCode::invalid_argument);
  }
  const bool dry = (mode & kLinkFillModeDry) != 0;
  const bool clear = (mode & kLinkFillModeClear) != 0;
  const TableRecord* source = schema_table_by_name(db.schema, source_name);
  if (source == nullptr) return status_of(ErrorCode::table_not_found);
  if (source->kind != kTableKindOrdinary) return status_of(ErrorCode::invalid_argument);
  const ColumnLookup link = find_column_by_name(*source, link_name);
  if (!link.found) return status_of(ErrorCode::column_not_found);
  const ColumnRecord& link_column = source->columns[link.index];
  if (link_column.type != code_of(ColumnType::link)) return status_of(ErrorCode::invalid_argument);
  const uint16_t junction = schema_find_junction(db.schema, source->id, link.index);
  if (junction == 0) return status_of(ErrorCode::not_found);
  const ColumnLookup source_key = find_column_by_name(*source, source_key_name);
  if (!source_key.found) return status_of(ErrorCode::column_not_found);
  if (key_type_refused(source->columns[source_key.index])) return status_of(ErrorCode::invalid_argument);
  const TableRecord* target = schema_table_by_id(db.schema, link_column.link_target);
  if (target == nullptr) return status_of(ErrorCode::table_not_found);
  const ColumnLookup target_key = find_column_by_name(*target, target_key_name);
  if (!target_key.found) return status_of(ErrorCode::column_not_found);
  if (key_type_refused(target->columns[target_key.index])) return status_of(ErrorCode::invalid_argument);
  // Copied out while the records are still in place, since link_column may dangle once row maps
  // are made. The column lookups stay usable because they hold indexes.
  const uint16_t source_id = source->id;
  const uint16_t target_id = target->id;
  const uint32_t cap = link_column.max_links;
  Outcome<TableRowMap*> smap = database_rowmap(db, source_id);
  Outcome<TableRowMap*> tmap = database_rowmap(db, target_id);
  Outcome<TableRowMap*> jmap = database_rowmap(db, junction);
  if (!smap.status.ok() || !tmap.status.ok() || !jmap.status.ok()) return status_of(ErrorCode::out_of_memory);
  // The schema's records may move while row maps are made: look them up again.
  source = schema_table_by_id(db.schema, source_id);
  target = schema_table_by_id(db.schema, target_id);
  TableRowMap& source_rows = *smap.value;
  TableRowMap& target_rows = *tmap.value;
  TableRowMap& junction_rows = *jmap.value;

  // This counts row numbers, including those of rows that are gone, so the scans must check each
  // one for presence.
  const uint64_t source_count = source_rows.version != nullptr ? source_rows.version->covered : 0;
  const uint64_t target_count = target_rows.version != nullptr ? target_rows.version->covered : 0;
  Progress progress{progress_fn, progress_user, 0, std::min<uint64_t>(source_count + target_count, 0xFFFFFFFFu)};
  FillSnapshot snapshot;
  // Every return from here on must go through finish. It hands out the counts reached so far and,
  // on failure, restores the snapshot; a plain return would only drop the snapshot and leave
  // half-made changes.
  auto finish = [&](Status status) {
    if (summary != nullptr) *summary = counts;
    if (!status.ok()) snapshot.put_back();
    return status;
  };

  ValueSet index;
  struct IndexFreer {
    ValueSet* s;
    ~IndexFreer() { value_set_free(s); }
  } index_freer{&index};
  if (!value_set_init(&index,
                      static_cast<uint32_t>(std::max<uint64_t>(16, std::min<uint64_t>(target_count, 1u << 30))))) {
    return finish(status_of(ErrorCode::out_of_memory));
  }
  {
    CellReader reader;
    if (!reader_init(&reader, db, target, &target_rows, target_key.index))
      return finish(status_of(ErrorCode::out_of_memory));
    for (uint64_t r = 0; r < target_count; ++r) {
      Value key;
      bool present = false;
      Status status = reader_value(reader, r, &key, &present);
      if (!status.ok()) return finish(status);
      // Target rows without a usable key stay out, so an empty source key can never match an empty
      // target key. They also skip the progress step, so steps may end below the total.
      if (!present || key.kind == ValueKind::none || is_nan(key)) continue;
      // The payload is the target's row number. Equal keys are all inserted and chained, which is
      // how ambiguity shows later.
      if (!value_set_insert(&index, key, r)) return finish(status_of(ErrorCode::out_of_memory));
      if (!progress.step()) return finish(status_of(ErrorCode::cancelled));
    }
  }

  // existing is keyed by (source row, target row); link_counts by (source row, 0), with the number
  // of live links as its value. Both stay empty when the run clears.
  PairSet existing;
  PairSet link_counts;
  if (!pair_set_init(&existing, 64) || !pair_set_init(&link_counts, 64))
    return finish(status_of(ErrorCode::out_of_memory));
  if (!clear) {
    PageBuffer page;
    if (!page.ok()) return finish(status_of(ErrorCode::out_of_memory));
    uint32_t* pages = nullptr;
    uint32_t page_count = 0;
    Status status = catalog_list_pages(db.catalog.current, kPageKindJunction, junction, &pages, &page_count);
    for (uint32_t p = 0; p < page_count && status.ok(); ++p) {
      status = read_table_page(db.file, db.catalog, pages[p], kPageBytes, page.data());
      if (!status.ok()) break;
      const uint32_t slots = junction_slot_count(page.data());
      for (uint32_t s = 0; s < slots; ++s) {
        const JunctionSlot pair = junction_slot_at(page.data(), s);
        if (!pair.live) continue;
        // held points into link_counts. The first put changes the other set, and held->value + 1
        // is worked out before the second put can grow this one. A pair stored twice counts twice
        // towards the cap.
        const PairSlot* held = pair_set_get(link_counts, pair.source, 0);
        if (!pair_set_put(&existing, pair.source, pair.target, 1) ||
            !pair_set_put(&link_counts, pair.source, 0, held == nullptr ? 1 : held->value + 1)) {
          status = status_of(ErrorCode::out_of_memory);
          // Leaves only the slot loop; the page loop then ends on the failed status, and the page
          // list is still freed below.
          break;
        }
      }
    }
    mem_free(pages);
    if (!status.ok()) return finish(status);
  } else if (!dry) {
    // The snapshot must come before the clearing, since a later failure or stop has to bring the
    // old pairs back. The junction ends up empty if no row matches.
    Status status = snapshot.take(db);
    if (!status.ok()) return finish(status);
    status = clear_junction(db, junction_rows, junction);
    if (!status.ok()) return finish(status);
  }

  CellReader key_reader;
  if (!reader_init(&key_reader, db, source, &source_rows, source_key.index))
    return finish(status_of(ErrorCode::out_of_memory));
  CellReader id_cells;
  CellReader* id_reader = nullptr;
  if (rows != nullptr) {
    // Ids are needed only for the list, so a run without one never reads them. A source without an
    // "id" column lists its rows with -1.
    const ColumnLookup id = find_column_by_name(*source, "id");
    if (id.found) {
      if (!reader_init(&id_cells, db, source, &source_rows, id.index))
        return finish(status_of(ErrorCode::out_of_memory));
      id_reader = &id_cells;
    }
  }
  // Pair k lies at positions 2k and 2k + 1. Until the scan is over nothing is written, so a failed
  // scan in a run that doesn't clear has nothing to undo.
  uint64_t* pending = nullptr;
  uint64_t pending_count = 0;
  uint64_t pending_capacity = 0;
  struct PendingFreer {
    // Holds the address of the pointer, not its value, because mem_realloc may move the block.
    uint64_t** p;
    ~PendingFreer() { mem_free(*p); }
  } pending_freer{&pending};
  for (uint64_t r = 0; r < source_count; ++r) {
    const RowMapEntry* entry = rowmap_get(source_rows, r);
    if (entry == nullptr || entry->page == kRowMapNoPage || entry->page == 0) continue;
    if (!progress.step()) return finish(status_of(ErrorCode::cancelled));
    Value key;
    bool present = false;
    Status status = reader_value(key_reader, r, &key, &present);
    if (!status.ok()) return finish(status);
    if (!present) continue;
    // Each row counted here falls into exactly one of the six other counts, so after a full scan
    // they add up to scanned.
    ++counts.scanned;
    if (key.kind == ValueKind::none) {
      ++counts.empty;
      list_row(rows, id_reader, r, key, LinkFillOutcome::empty, 0);
      continue;
    }
    const uint32_t first = is_nan(key) ? kValueSetAbsent : value_set_find(&index, key);
    if (first == kValueSetAbsent) {
      ++counts.unmatched;
      list_row(rows, id_reader, r, key, LinkFillOutcome::unmatched, 0);
      continue;
    }
    // A next of 0 or more means that at least two target rows share the key, and neither is
    // chosen.
    if (index.items[first].next >= 0) {
      uint32_t n = 0;
      // The walk stops at the cap: three equal keys give 3, while 1500 give 999.
      for (int32_t at = static_cast<int32_t>(first); at >= 0 && n < kLinkFillCandidateCap; at = index.items[at].next)
        ++n;
      ++counts.ambiguous;
      list_row(rows, id_reader, r, key, LinkFillOutcome::ambiguous, n);
      continue;
    }
    const uint64_t t = index.items[first].payload;
    // Tested before the cap, so a full row that already has this very link counts as already and
    // not as capped.
    if (!clear && pair_set_get(existing, r, t) != nullptr) {
      ++counts.already;
      continue;
    }
    const PairSlot* held = clear ? nullptr : pair_set_get(link_counts, r, 0);
    // A cap of 0 means no limit. With a cap of 2, a row holding 2 links is capped and one holding
    // 1 is matched. A run adds at most one link per source row, so link_counts needs no update,
    // and after a clear no cap can be reached.
    if (cap != 0 && held != nullptr && held->value >= cap) {
      ++counts.capped;
      list_row(rows, id_reader, r, key, LinkFillOutcome::capped, 0);
      continue;
    }
    ++counts.matched;
    if (dry) continue;
    if (pending_count == pending_capacity) {
      const uint64_t grown = pending_capacity == 0 ? 256 : pending_capacity * 2;
      // Sixteen bytes per pair: the first block holds 256 pairs in 4096 bytes, and each later one
      // doubles that.
      auto* more = static_cast<uint64_t*>(mem_realloc(pending, grown * 16));
      if (more == nullptr) return finish(status_of(ErrorCode::out_of_memory));
      pending = more;
      pending_capacity = grown;
    }
    pending[2 * pending_count] = r;
    pending[2 * pending_count + 1] = t;
    ++pending_count;
  }
  if (!dry && pending_count > 0) {
    // A clearing run already holds its snapshot; taking another here would record the emptied
    // junction as the state to go back to.
    if (!snapshot.taken) {
      Status status = snapshot.take(db);
      if (!status.ok()) return finish(status);
    }
    Status status = write_fill_pairs(db, junction_rows, junction, pending, pending_count, progress);
    if (!status.ok()) return finish(status);
  }
  // Past this point nothing can be put back, which is why the answer of the last progress call is
  // ignored. That call reports the full total even if skipped rows kept the steps below it.
  snapshot.drop();
  progress.call("link_fill", progress.total, progress.total);
  return finish(status_ok());
}

}  // namespace zeq
