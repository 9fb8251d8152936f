/*
 * Turns a table and row number into a stored row for one run: the pinned row map names a page and
 * slot, and the page comes from a round-robin cache. The main buffer is member 0 and slot k is
 * member k + 1; a member's view points at its own buffer or at a leased shared page.
 * init_page_slots must run before the first page is asked for, and free_page_slots gives back slot
 * buffers and leases. A page pointer holds until its member is replaced, so a later miss can end
 * it. Page failures are left in page_error, row map failures in run_error.
 */
#include "eval/page_cache.h"

#include <cstring>
#include <new>
#include <span>

#include "core/memory.h"
#include "database/database.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"
#include "storage/snapshot.h"
#include "table/page_source.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

const CatalogVersion* context_version(const RowContext& context) {
  return context.catalog_holder != nullptr ? context.catalog_holder->current : nullptr;
}

// Loads a page for a member: the overlay's image first (copied into the
// buffer), else the shared cache's page lent without a copy, else the store
// read into the buffer. The member's earlier lease goes first.
Status load_into(RowContext& context, uint32_t page, uint8_t* buffer, SharedPageLease* lease, const uint8_t** view) {
  shared_page_release(lease);
  *view = nullptr;
  // The overlay is asked before the lease, or the shared page would hide the transaction's own
  // image; fetch_page then asks it again and does the copy.
  if (context.database != nullptr && page_source_image(context.overlay_hooks, page) == nullptr &&
      table_page_lease(context.database->file, context_version(context), page, lease)) {
    *view = lease->page;
    return status_ok();
  }
  const Status loaded = fetch_page(context.database, context.catalog_holder, context.overlay_hooks, page, buffer);
  // After a failure the view stays null, so the caller must not leave a page number filed for this
  // member.
  if (loaded.ok()) *view = buffer;
  return loaded;
}

}  // namespace

// row_context_page calls this after a load, not on a hit, so a page evicted and loaded again is
// reported again. A run with an overlay reports nothing.
void row_context_page_loaded(RowContext& context, uint32_t page, const uint8_t* image) {
  const PageReadHook* hook = context.page_read_hook;
  if (hook == nullptr || hook->enabled == 0 || hook->callback == nullptr || context.overlay_hooks != nullptr) return;
  const CatalogEntry* entry = cat_get(context_version(context), page);
  if (entry == nullptr || entry->kind != kPageKindData) return;
  hook->callback(hook->user, entry->owner, page, entry->crc, image);
}

namespace {

// Opens the next entry of the arrays. The caller has checked slot_count against slot_capacity,
// which is all the block has room for; a refused buffer changes nothing.
bool add_slot(RowContext& context) {
  uint8_t* buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (buffer == nullptr) return false;
  context.slots[context.slot_count] = buffer;
  context.slot_pages[context.slot_count] = kNoCachedPage;
  context.slot_views[context.slot_count] = nullptr;
  // The block is raw memory, so the lease is constructed here before load_into or free_page_slots
  // releases it.
  new (&context.slot_leases[context.slot_count]) SharedPageLease();
  ++context.slot_count;
  return true;
}

// Also clears up a half-made pair, when one of the two allocations in start_page_map was refused.
void drop_page_map(RowContext& context) {
  mem_free(context.seen_bitmap);
  mem_free(context.page_map);
  context.seen_bitmap = nullptr;
  context.page_map = nullptr;
  context.page_map_size = 0;
}

// Starts the re-read watch: the bitmap and the map, seeded with the pages held.
void start_page_map(RowContext& context) {
  const uint32_t pages = context_page_count(context);
  if (pages == 0) {
    // Capacity equal to the count freezes growth: row_context_page then skips both growing
    // branches and replaces the members it has.
    context.slot_capacity = context.slot_count;
    return;
  }
  // One bit a page, rounded up to whole 64-bit words: 100 pages take (100 + 63) / 64 = 2 words, 16
  // bytes, and the map beside it 400 bytes.
  context.seen_bitmap = static_cast<uint64_t*>(mem_alloc((uint64_t{pages} + 63) / 64 * 8));
  context.page_map = static_cast<uint32_t*>(mem_alloc(uint64_t{pages} * 4));
  if (context.seen_bitmap == nullptr || context.page_map == nullptr) {
    drop_page_map(context);
    context.slot_capacity = context.slot_count;
    return;
  }
  std::memset(context.seen_bitmap, 0, (uint64_t{pages} + 63) / 64 * 8);
  std::memset(context.page_map, 0, uint64_t{pages} * 4);
  context.page_map_size = pages;
  auto seed = [&](uint32_t p) {
    if (p < pages) context.seen_bitmap[p / 64] |= uint64_t{1} << (p % 64);
  };
  // The main page is marked as seen but gets no map entry, because row_context_page compares
  // main_page_number before it looks at the map. The bounds test in seed also drops kNoCachedPage.
  seed(context.main_page_number);
  for (uint32_t i = 0; i < context.slot_count; ++i) {
    const uint32_t p = context.slot_pages[i];
    if (p < pages) {
      seed(p);
      // Stored as slot + 1 so that the zeroed map means "not held": slot 0 is written as 1.
      context.page_map[p] = i + 1;
    }
  }
}

// A map pinned late, or pinned now when the file still stands at the run's
// snapshot (the cache's maps then match the pages the run reads).
const TableRowMap* late_rowmap(RowContext& context, uint16_t table) {
  LateRowMaps* late = context.late_rowmaps;
  if (late == nullptr) return nullptr;
  for (uint32_t i = 0; i < late->count; ++i) {
    if (late->ids[i] == table) return &late->tables[i];
  }
  const Database* database = context.database;
  if (late->count == LateRowMaps::kCapacity || database == nullptr || context.catalog_holder == nullptr ||
      database->catalog.current != context.catalog_holder->current) {
    return nullptr;
  }
  const Outcome<TableRowMap*> loaded = database_open_rowmap(*database, table);
  const TableRowMap* source = loaded.value;
  if (source == nullptr || source->version == nullptr || source->lock_block == nullptr || source->pinned != 0) {
    return nullptr;
  }
  // The copy shares the source's version and lock block but has its own pin. The count goes up
  // last, so release_late_rowmaps walks only entries whose pin was taken.
  TableRowMap* copy = new (&late->tables[late->count]) TableRowMap();
  copy->pinned = 1;
  copy->lock_block = source->lock_block;
  RowMapVersion* version = source->version;
  pin_rowmap_version(*source->lock_block, *version, context.commit_stamp);
  copy->version = version;
  late->ids[late->count++] = table;
  return copy;
}

}  // namespace

void release_late_rowmaps(LateRowMaps* late) {
  if (late == nullptr) return;
  for (uint32_t i = 0; i < late->count; ++i) {
    TableRowMap& t = late->tables[i];
    if (t.version != nullptr) unpin_version(t.lock_block, t.version);
    // Clearing the entry with its version keeps one pin from being dropped twice.
    t = TableRowMap{};
  }
  late->count = 0;
}

uint32_t context_page_count(const RowContext& context) {
  const CatalogVersion* version = context_version(context);
  return version != nullptr ? version->entry_count : 0;
}

const TableRowMap* row_context_rowmap(const RowContext& context, uint16_t table) {
  for (uint32_t i = 0; context.tables != nullptr && context.table_ids != nullptr && i < context.table_count; ++i) {
    if (static_cast<uint16_t>(context.table_ids[i]) == table) return &context.tables[i];
  }
  // A lookup can pin a map and add it to the run's late maps, hence the cast on a context taken as
  // const.
  if (const TableRowMap* late = late_rowmap(const_cast<RowContext&>(context), table)) return late;
  // A table whose row map did not load has none here; its rows are not gone.
  ErrorCode refused = context.database != nullptr ? refuse_damaged_table(*context.database, table) : ErrorCode::none;
  // A sound map that the run's context lacks was refused memory when the
  // context was made: the run cannot read the table, which is not empty.
  if (refused == ErrorCode::none && context.database != nullptr &&
      find_loaded_rowmap(context.database->rowmaps, table) != nullptr) {
    refused = ErrorCode::out_of_memory;
  }
  // The first error of the run stands; a slot already set is not overwritten.
  if (refused != ErrorCode::none && context.run_error != nullptr && *context.run_error == 0) {
    *context.run_error = static_cast<int32_t>(refused);
  }
  return nullptr;
}

Status fetch_page(Database* database, const CatalogHolder* holder, const PageSource* overlay, uint32_t page,
                  uint8_t* buffer) {
  if (buffer == nullptr) return status_of(ErrorCode::invalid_argument);
  const Outcome<const uint8_t*> image = fetch_page_image(database != nullptr ? &database->file : nullptr,
                                                         holder != nullptr ? holder->current : nullptr, overlay, page,
                                                         buffer);
  if (!image.status.ok()) return image.status;
  // The cache's slots are its own buffers, so a held image is copied in.
  if (image.value != buffer) std::memcpy(buffer, image.value, kPageBytes);
  return status_ok();
}

void init_page_slots(RowContext& context) {
  // Slots only, as the main buffer is the remaining member: at most 255. A catalog of 40 pages
  // gives 40, one of 3 is raised to 7, and a context without a holder keeps 255. The fields are
  // overwritten without freeing, so a context already in use needs free_page_slots first.
  uint32_t capacity = kPageCacheLimit - 1;
  if (context.catalog_holder != nullptr) {
    const uint32_t pages = context_page_count(context);
    capacity = pages < capacity ? pages : capacity;
  }
  if (capacity < kFirstSlots) capacity = kFirstSlots;
  context.slot_count = 0;
  context.replacement_cursor = 0;
  context.misses = 0;
  context.rereads = 0;
  context.main_view = nullptr;
  context.main_lease = SharedPageLease{};
  // One block for the four arrays; add_slot fills an entry when it opens it,
  // so a run that reads one page touches one entry, not the table's count.
  static_assert(alignof(SharedPageLease) <= alignof(uint8_t*));
  // The block holds the buffer pointers, the views, the leases and then the page numbers. With
  // 8-byte pointers and 255 slots, words is 2040 and the leases start at byte 4080.
  const uint64_t words = uint64_t{capacity} * sizeof(uint8_t*);
  auto* block = static_cast<uint8_t*>(
      mem_alloc(words * 2 + uint64_t{capacity} * sizeof(SharedPageLease) + uint64_t{capacity} * sizeof(uint32_t)));
  // Not reported as an error: with no slots the member count stays 1, so the main buffer serves
  // each miss.
  if (block == nullptr) {
    context.slots = nullptr;
    context.slot_pages = nullptr;
    context.slot_views = nullptr;
    context.slot_leases = nullptr;
    context.slot_capacity = 0;
    return;
  }
  context.slots = reinterpret_cast<uint8_t**>(block);
  context.slot_views = reinterpret_cast<const uint8_t**>(block + words);
  context.slot_leases = reinterpret_cast<SharedPageLease*>(block + words * 2);
  context.slot_pages = reinterpret_cast<uint32_t*>(block + words * 2 + uint64_t{capacity} * sizeof(SharedPageLease));
  context.slot_capacity = capacity;
}

void free_page_slots(RowContext& context) {
  shared_page_release(&context.main_lease);
  context.main_view = nullptr;
  context.main_page_number = kNoCachedPage;
  // Only the opened entries hold anything.
  if (context.slots != nullptr) {
    for (uint32_t i = 0; i < context.slot_count; ++i) {
      mem_free(context.slots[i]);
      shared_page_release(&context.slot_leases[i]);
    }
  }
  // slots is the start of the shared block, so this one call frees all four arrays; the leases
  // must be released before it.
  mem_free(context.slots);
  context.slots = nullptr;
  context.slot_pages = nullptr;
  context.slot_views = nullptr;
  context.slot_leases = nullptr;
  drop_page_map(context);
  context.slot_count = 0;
  context.slot_capacity = 0;
  context.replacement_cursor = 0;
  context.misses = 0;
  context.rereads = 0;
}

// page_error is written on failure and not cleared on success, so it has meaning only after a null
// answer.
const uint8_t* row_context_page(RowContext& context, uint32_t page) {
  if (context.main_page == nullptr || context.database == nullptr) {
    context.page_error = static_cast<uint32_t>(ErrorCode::internal_error);
    return nullptr;
  }
  if (context.main_page_number == page) return context.main_view;
  if (context.page_map != nullptr && page < context.page_map_size) {
    const uint32_t held = context.page_map[page];
    if (held != 0) return context.slot_views[held - 1];
  } else {
    // Until the map exists there are at most 7 slots to scan, since growth past them happens only
    // with the map in place.
    for (uint32_t i = 0; i < context.slot_count; ++i) {
      if (context.slot_pages[i] == page) return context.slot_views[i];
    }
  }
  ++context.misses;
  const bool has_slots = context.slots != nullptr;
  if (has_slots && context.main_page_number != kNoCachedPage && context.slot_count < kFirstSlots &&
      context.slot_count < context.slot_capacity) {
    if (add_slot(context)) {
      // Points the cursor at the slot just opened: the first one makes slot_count 1, and slot 0 is
      // member 1. Nothing held is evicted for this page.
      context.replacement_cursor = context.slot_count;
    } else {
      context.slot_capacity = context.slot_count;
    }
  } else if (has_slots && context.slot_count < context.slot_capacity) {
    // Full at 7 (or at a frozen capacity): grow only when evicted pages return.
    if (context.page_map == nullptr && context.misses > context.slot_count) start_page_map(context);
    if (context.seen_bitmap != nullptr && page < context.page_map_size) {
      uint64_t& word = context.seen_bitmap[page / 64];
      const uint64_t bit = uint64_t{1} << (page % 64);
      // A miss on a page whose bit is already set means it was asked for before and is no longer
      // held.
      if ((word & bit) != 0) {
        ++context.rereads;
      } else {
        word |= bit;
      }
      // The rereads must reach the member count before the cache doubles: 8 of them take 7 slots
      // to 15, then 16 take 15 to 31, up to the capacity.
      if (context.rereads >= context.slot_count + 1) {
        uint32_t target = 2 * context.slot_count + 1;
        if (target > context.slot_capacity) target = context.slot_capacity;
        const uint32_t first_new = context.slot_count;
        while (context.slot_count < target) {
          if (!add_slot(context)) {
            context.slot_capacity = context.slot_count;
            break;
          }
        }
        // Member number of the first new slot, so the empty buffers fill before a held page is
        // evicted. Growing from 7 to 15 slots sets it to 8.
        if (context.slot_count > first_new) context.replacement_cursor = first_new + 1;
        context.rereads = 0;
      }
    }
  }
  const uint32_t members = context.slot_count + 1;
  // The cursor may stand one past the last member; the remainder wraps it. With 7 slots, 8 % 8
  // picks the main buffer.
  const uint32_t victim = context.replacement_cursor % members;
  context.replacement_cursor = victim + 1;
  if (victim == 0) {
    const Status loaded = load_into(context, page, context.main_page, &context.main_lease, &context.main_view);
    if (!loaded.ok()) {
      // load_into has already given up the old view, so keeping the old number would turn the next
      // request for that page into a hit with a null view.
      context.main_page_number = kNoCachedPage;
      context.page_error = static_cast<uint32_t>(loaded.code);
      return nullptr;
    }
    context.main_page_number = page;
    row_context_page_loaded(context, page, context.main_view);
    return context.main_view;
  }
  const uint32_t k = victim - 1;
  const uint32_t old = context.slot_pages[k];
  // The old page is unfiled from the map and the slot before the load, so a failed load leaves an
  // empty slot and no entry that leads to it.
  if (context.page_map != nullptr && old < context.page_map_size) context.page_map[old] = 0;
  context.slot_pages[k] = kNoCachedPage;
  uint8_t* buffer = context.slots[k];
  if (buffer == nullptr) {
    context.page_error = static_cast<uint32_t>(ErrorCode::invalid_argument);
    return nullptr;
  }
  const Status loaded = load_into(context, page, buffer, &context.slot_leases[k], &context.slot_views[k]);
  if (!loaded.ok()) {
    context.page_error = static_cast<uint32_t>(loaded.code);
    return nullptr;
  }
  context.slot_pages[k] = page;
  if (context.page_map != nullptr && page < context.page_map_size) context.page_map[page] = k + 1;
  row_context_page_loaded(context, page, context.slot_views[k]);
  return context.slot_views[k];
}

// The fields of *out are filled along the way, so they are complete only when the answer is true.
bool locate_stored_row(RowContext& context, uint16_t table, uint64_t row, StoredRow* out, ErrorCode* code) {
  *code = ErrorCode::none;
  const TableRowMap* rowmap = row_context_rowmap(context, table);
  if (rowmap == nullptr || context.schema == nullptr) {
    *code = ErrorCode::internal_error;
    return false;
  }
  out->table = schema_table_by_id(*context.schema, table);
  if (out->table == nullptr) {
    *code = ErrorCode::table_not_found;
    return false;
  }
  const RowMapVersion* version = rowmap->version;
  const RowMapEntry* entry = rowmap_get(version, row);
  // A null entry below covered may only mean that its part of the map is not loaded, so the range
  // is fetched and asked for again. A row at or past covered is simply absent.
  if (entry == nullptr && version != nullptr && row < version->covered) {
    // A range of the map that cannot be read: its rows are not missing.
    const Status range = rowmap_need_rows(version, row, row + 1);
    if (!range.ok()) {
      *code = range.code;
      return false;
    }
    entry = rowmap_get(version, row);
  }
  // The code is still none here, which tells the caller that there is no such row and nothing
  // failed.
  if (entry == nullptr || entry->page == kRowMapNoPage) return false;
  out->page = row_context_row_page(context, entry->page, entry->slot);
  // The fallback code keeps a page failure from looking like a missing row when page_error is 0.
  if (out->page == nullptr) {
    *code = context.page_error != 0 ? static_cast<ErrorCode>(context.page_error) : ErrorCode::internal_error;
    return false;
  }
  read_data_page_head(std::span<const uint8_t>(out->page, kPageBytes), &out->head);
  out->width = checked_page_stride(*out->table, out->head);
  out->slot = entry->slot;
  // The map names a row of the page: a head that disagrees with the table, a
  // slot past the page's rows or one it has deleted is damage, never read.
  const char* damage = placed_row_fault(out->page, out->head.rows, out->width, out->slot);
  if (damage != nullptr) [[unlikely]] {
    record_thread_error(ErrorCode::corrupted, "table %u: row %llu is placed at slot %u of page %u, which %s", table,
                        static_cast<unsigned long long>(row), unsigned{out->slot}, entry->page, damage);
    *code = ErrorCode::corrupted;
    return false;
  }
  return true;
}

}  // namespace zeq
