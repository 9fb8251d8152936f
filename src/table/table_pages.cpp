/*
 * Turns a logical page number into a checked page image by way of its catalog entry, and steps
 * through the pages of one kind and table. The copying reads meet in read_entry, which asks the
 * shared page cache first and otherwise has decode_page read, expand and check the stored bytes;
 * table_page_lease has decode_page write into a cache slot. Between read_page_for_rewrite and
 * end_page_rewrite a cached page may stay leased as the encoder's base. The iterator keeps its
 * place as a page number, so it can find its position when the version changes.
 */
#include "table/table_pages.h"

#include "schema/row_cell_plan.h"

#include <cstring>

#include "core/memory.h"
#include "storage/frames.h"
#include "storage/page_codec.h"
#include "storage/shared_page_cache.h"

namespace zeq {
namespace {

Status corrupted() { return status_of(ErrorCode::corrupted); }

// The frame an entry names must lie inside its frame page and within what
// the stored record can express; anything else is damage.
bool frame_fields_sound(const CatalogEntry& entry) {
  // The class is tested first because it indexes both tables below.
  if (entry.size_class > 3 || entry.frame_page == 0 || entry.frame_page >= kStoredFramePageLimit) return false;
  if (entry.slot >= kFramesPerPage[entry.size_class]) return false;
  if (entry.stored_length > kFrameClassBytes[entry.size_class]) return false;
  return entry.compressed <= 1;
}

// The entry must have passed frame_fields_sound, and `into` must have room for its stored length.
Status read_stored_bytes(FileRecord& file, const CatalogEntry& entry, uint8_t* into) {
  const uint64_t offset = frame_offset(entry.frame_page, entry.slot, entry.size_class);
  Outcome<uint64_t> read = file_read_at(file, offset, into, entry.stored_length);
  if (!read.status.ok()) return read.status;
  // A short read comes back with an ok status, so the byte count has to be compared too.
  if (read.value != entry.stored_length) return status_of(ErrorCode::io_error);
  return status_ok();
}

// With `offer`, a page read from the file is offered to the shared cache, as a
// page of a table of `run_pages` pages of its kind.
Status read_entry(FileRecord& file, uint32_t page, const CatalogEntry& entry, uint64_t buffer_length, uint8_t* buffer,
                  bool offer, uint32_t run_pages = 0);
uint32_t run_length(const CatalogVersion* version, uint8_t kind, uint16_t table_id);

// The key of page 0 in the run. The key of page p is this plus p, which is how page_iter_next gets
// the page back from a key.
constexpr uint64_t run_base(uint8_t kind, uint16_t table_id) { return catalog_index_key(kind, table_id, 0); }

bool index_usable(const CatalogVersion* version) {
  // The acquire load keeps the index reads that follow from moving ahead of the flag.
  return version != nullptr && version->index != nullptr && version->index_stale.load(std::memory_order_acquire) == 0;
}

// The index position past the run whose keys start at `base`.
uint32_t run_end(const CatalogVersion* version, uint64_t base) {
  // The key sought is the largest a run can hold. With pages 3, 7 and 9 at index positions 10 to
  // 12, the search answers 13, which is already the end.
  const uint32_t end = catalog_version_lower_bound(version, base + 0xFFFFFFFFull);
  // The lower bound of the last key of the run: step past it when present.
  return end < version->index_count && version->index[end] == base + 0xFFFFFFFFull ? end + 1 : end;
}

// Positions the iterator on the run of its kind and table in the current
// index, from its next page on; linear mode when the index cannot serve.
void locate_run(PageIterator* it) {
  const CatalogVersion* version = it->holder != nullptr ? it->holder->current : nullptr;
  it->version = version;
  if (!index_usable(version)) {
    // page_iter_next relocates only while this is 0, so an iterator that turns linear stays so
    // until it is initialised again. A null version also ends up here.
    it->linear = 1;
    it->position = it->next_page;
    return;
  }
  const uint64_t base = run_base(it->kind, it->table_id);
  it->linear = 0;
  it->changes = version->changes;
  // Starting from next_page leaves out what was already returned: with next_page 8 and pages 3, 7
  // and 9, the position is that of page 9.
  it->position = catalog_version_lower_bound(version, base + it->next_page);
  it->end = run_end(version, base);
}

// The pages of one kind and table, from the sorted index; 0 when it cannot
// tell.
uint32_t run_length(const CatalogVersion* version, uint8_t kind, uint16_t table_id) {
  if (!index_usable(version)) return 0;
  const uint64_t base = run_base(kind, table_id);
  const uint32_t from = catalog_version_lower_bound(version, base);
  const uint32_t to = run_end(version, base);
  return to > from ? to - from : 0;
}

}  // namespace

Status read_table_page(FileRecord& file, const CatalogVersion* version, uint32_t page, uint64_t buffer_length,
                       uint8_t* buffer) {
  const CatalogEntry* found = cat_get(version, page);
  if (buffer == nullptr || buffer_length < kPageBytes || found == nullptr) {
    return status_of(ErrorCode::invalid_argument);
  }
  // The run length goes along for the cache offer and plays no part in the read itself.
  return read_entry(file, page, *found, buffer_length, buffer, true, run_length(version, found->kind, found->owner));
}

namespace {

// The stored image of a written page decoded into `into` and checked.
Status decode_page(FileRecord& file, uint32_t page, const CatalogEntry& entry, uint8_t* into) {
  const std::span<uint8_t> image(into, kPageBytes);
  // A raw image is padded with zeros here, so its CRC needs no search for
  // where its bytes end.
  uint64_t zeros_from = kPageBytes;
  if (entry.compressed != 0) {
    // The lease serves twice: the stored bytes lie at its start, and the page that begins at
    // kPageBytes is working space for page_decode.
    ScratchLease lease = take_scratch_page();
    if (lease.data == nullptr || lease.size < kCodecScratchBytes) {
      give_scratch_page(lease);
      return status_of(ErrorCode::out_of_memory);
    }
    Status status = read_stored_bytes(file, entry, lease.data);
    bool decoded = false;
    if (status.ok()) {
      decoded = page_decode(std::span<const uint8_t>(lease.data, entry.stored_length), entry.stride,
                            std::span<uint8_t>(lease.data + kPageBytes, kPageBytes), image);
    }
    // Given back before either result is looked at, so that each way out returns the lease exactly
    // once.
    give_scratch_page(lease);
    if (!status.ok()) return status;
    if (!decoded) return corrupted();
  } else {
    Status status = read_stored_bytes(file, entry, into);
    if (!status.ok()) return status;
    // The caller's buffer may hold anything, so the tail is cleared: a stored length of 1,000
    // zeroes bytes 1,000 to 262,143, and zeros_from tells the CRC check so.
    std::memset(into + entry.stored_length, 0, kPageBytes - entry.stored_length);
    zeros_from = entry.stored_length;
  }
  // The head is compared with the entry only once the CRC holds.
  if (!page_crc_ok(entry, page, image, zeros_from) || !page_head_ok(entry, image)) return corrupted();
  return status_ok();
}

Status read_entry(FileRecord& file, uint32_t page, const CatalogEntry& entry, uint64_t buffer_length, uint8_t* buffer,
                  bool offer, uint32_t run_pages) {
  if (buffer == nullptr || buffer_length < kPageBytes) return status_of(ErrorCode::invalid_argument);
  // A page never written has no frame to read. This must come before frame_fields_sound, which
  // would call an entry with frame page 0 damaged.
  if (entry.size_class == 0 || entry.stored_length == 0) {
    std::memset(buffer, 0, kPageBytes);
    return status_ok();
  }
  // Tested ahead of the cache lookup, so an unsound entry answers corrupted whatever the cache
  // holds.
  if (!frame_fields_sound(entry)) return corrupted();
  SharedPageLease lease;
  if (shared_page_find(file, page, entry, &lease)) {
    std::memcpy(buffer, lease.page, kPageBytes);
    // The lease is held until the copy is complete.
    shared_page_release(&lease);
    return status_ok();
  }
  const Status status = decode_page(file, page, entry, buffer);
  if (!status.ok()) return status;
  // Offered only after decode_page has accepted the image, so damage is not passed on to other
  // readers.
  if (offer) shared_page_offer(file, page, entry, buffer, run_pages);
  return status_ok();
}

}  // namespace

Status read_table_page_entry(FileRecord& file, uint32_t page, const CatalogEntry& entry, uint64_t buffer_length,
                             uint8_t* buffer) {
  return read_entry(file, page, entry, buffer_length, buffer, false);
}

Status read_table_page_passing(FileRecord& file, const CatalogVersion* version, uint32_t page, uint64_t buffer_length,
                               uint8_t* buffer) {
  const CatalogEntry* found = cat_get(version, page);
  if (buffer == nullptr || buffer_length < kPageBytes || found == nullptr) {
    return status_of(ErrorCode::invalid_argument);
  }
  return read_entry(file, page, *found, buffer_length, buffer, false);
}

// Whatever `lease` held is overwritten first, so an earlier lease must be given back before the
// call. Never-written pages answer false as well, and read_table_page then supplies their zeros.
bool table_page_lease(FileRecord& file, const CatalogVersion* version, uint32_t page, SharedPageLease* lease) {
  *lease = SharedPageLease{};
  const CatalogEntry* found = cat_get(version, page);
  if (found == nullptr) return false;
  // One copy of the entry serves the lookup, the reservation and the decoding, so all three speak
  // of the same stored image.
  const CatalogEntry entry = *found;
  if (entry.size_class == 0 || entry.stored_length == 0 || !frame_fields_sound(entry)) return false;
  if (shared_page_find(file, page, entry, lease)) return true;
  // Decoded straight into the cache: the caller reads it there, and nothing
  // is copied. A failed read leaves the answer to the caller's own read.
  SharedPageSlot slot;
  // A reserved slot has to end in shared_page_publish or shared_page_abandon; both ways out below
  // see to that.
  if (!shared_page_reserve(file, page, entry, &slot, run_length(version, entry.kind, entry.owner))) return false;
  if (!decode_page(file, page, entry, slot.page).ok()) {
    shared_page_abandon(&slot);
    return false;
  }
  shared_page_publish(&slot, lease);
  return true;
}

// The buffer must hold a whole page, as no length is passed. When a base is set, the holder must
// outlive `rewrite`, because ending the rewrite reaches the encoder through it.
Status read_page_for_rewrite(FileRecord& file, CatalogHolder& holder, uint32_t page, uint8_t* buffer,
                             PageRewrite* rewrite) {
  // Ends whatever an earlier use of the same object still holds, before its lease is filled again.
  end_page_rewrite(rewrite);
  const CatalogEntry* found = cat_get(holder.current, page);
  if (found == nullptr || buffer == nullptr) return status_of(ErrorCode::invalid_argument);
  const CatalogEntry entry = *found;
  // The length limit is that of the encoder's block buffer, into which the stored bytes are read
  // below.
  const bool transposed_block = entry.compressed != 0 && entry.stride != 0 && entry.stored_length != 0 &&
                                entry.stored_length <= kEncodeBaseBlockBytes && frame_fields_sound(entry);
  // The null test on `rewrite` stands before the lease call, which writes into it.
  if (!transposed_block || rewrite == nullptr || holder.frames.compression_off != 0 ||
      !table_page_lease(file, holder.current, page, &rewrite->lease)) {
    return read_table_page(file, holder.current, page, kPageBytes, buffer);
  }
  // The caller changes its own copy, while the leased page stays as it was stored and can serve as
  // the base.
  std::memcpy(buffer, rewrite->lease.page, kPageBytes);
  if (holder.frames.encode_cache == nullptr) holder.frames.encode_cache = mem_new<PageEncodeCache>();
  PageEncodeCache* cache = holder.frames.encode_cache;
  uint8_t* block = page_encode_base_buffer(cache);
  // The order matters: the block's bytes must be in the encoder's buffer before
  // page_encode_base_set describes them.
  if (block == nullptr || !read_stored_bytes(file, entry, block).ok() ||
      !page_encode_base_set(cache, rewrite->lease.page, entry.stored_length, entry.stride)) {
    shared_page_release(&rewrite->lease);
    // Still a success: the buffer already has the page, and only the base is given up.
    return status_ok();
  }
  // Set last, as the mark that a base is in place; end_page_rewrite clears the encoder's base only
  // when it finds a holder here.
  rewrite->holder = &holder;
  return status_ok();
}

// The base is cleared before the lease goes back, since page_encode_base_set was given a pointer
// to the leased page. With the holder set to null, a second call does not clear the base again.
void end_page_rewrite(PageRewrite* rewrite) {
  if (rewrite == nullptr) return;
  if (rewrite->holder != nullptr) page_encode_base_clear(rewrite->holder->frames.encode_cache);
  rewrite->holder = nullptr;
  if (rewrite->lease.node != nullptr) shared_page_release(&rewrite->lease);
}

PageRewrite::~PageRewrite() { end_page_rewrite(this); }

// The iterator keeps the holder's address, so the holder must outlive it.
void page_iter_init(PageIterator* iterator, const CatalogHolder& holder, uint8_t kind, uint16_t table_id) {
  *iterator = PageIterator{};
  iterator->holder = &holder;
  iterator->kind = kind;
  iterator->table_id = table_id;
  locate_run(iterator);
}

bool page_iter_next(PageIterator* it, uint32_t* page) {
  if (it == nullptr || it->holder == nullptr) return false;

  if (it->linear == 0) {
    const CatalogVersion* version = it->holder->current;
    // The run is located again when the version was replaced, its index went stale or its change
    // count moved; next_page carries the place across.
    if (version != it->version || !index_usable(version) || version->changes != it->changes) locate_run(it);
  }

  if (it->linear != 0) {
    const CatalogVersion* version = it->holder->current;
    if (version == nullptr) return false;
    // The counter is 64 bits wide, so that it cannot wrap before it reaches the entry count.
    for (uint64_t at = it->position; at < version->entry_count; ++at) {
      const CatalogEntry* entry = cat_get(version, at);
      if (entry->kind == it->kind && entry->owner == it->table_id) {
        *page = static_cast<uint32_t>(at);
        it->position = static_cast<uint32_t>(at + 1);
        it->next_page = it->position;
        return true;
      }
    }
    // The place stays: pages given this kind and table later, ahead of it,
    // are still found.
    return false;
  }

  const CatalogVersion* version = it->version;
  const uint64_t base = run_base(it->kind, it->table_id);
  // Clamped to the present index count, so that no step reads past the index.
  uint32_t end = it->end < version->index_count ? it->end : version->index_count;
  while (it->position < end) {
    // The position moves on before the key is judged, so a skipped key is not met again. The lower
    // bound is tested first, which keeps key - base from wrapping below zero.
    const uint64_t key = version->index[it->position++];
    // A key outside the run, or behind the place already reached, means the
    // run moved without the change count showing it: skip such keys.
    if (key < base + it->next_page || key - base > 0xFFFFFFFFull) continue;
    const uint32_t found = static_cast<uint32_t>(key - base);
    if (found >= version->entry_count) continue;
    *page = found;
    it->next_page = found + 1;
    return true;
  }
  return false;
}

// Slot 4 with width 100 ends at 500 in the row area, and its bytes go to page offset 464. Only
// row_width bytes of a longer row are taken, and the page head is not touched.
Status page_row_slot(uint64_t buffer_length, uint8_t* page, uint16_t slot, uint32_t row_width, uint64_t row_length,
                     const uint8_t* row) {
  // Worked out in 64 bits, since slot and width together can pass 32.
  const uint64_t end = (uint64_t{slot} + 1) * row_width;
  if (page == nullptr || buffer_length < kPageBytes || row == nullptr || row_width == 0 || row_length < row_width ||
      end > kPageRecordAreaBytes) {
    return status_of(ErrorCode::internal_error);
  }
  std::memcpy(page + kPageHeadBytes + uint64_t{slot} * row_width, row, row_width);
  return status_ok();
}

// Where a row plan exists it answers through planned_page_stride; the checks below serve the other
// tables.
uint32_t checked_page_stride(const TableRecord& table, const DataPageHead& head) {
  const RowCellPlan* plan = row_cell_plan(table, head.levels, head.blob_bits);
  if (plan != nullptr) return planned_page_stride(*plan, head);
  const uint32_t width = row_image_width(table, &head.levels, &head.blob_bits);
  if (head.rows == 0) return width;
  // For example, 1,000 rows of width 300 would need 300,000 bytes, more than a page, and answer 0.
  if (width == 0 || width != head.stride || uint64_t{head.rows} * width > kPageRecordAreaBytes) return 0;
  return width;
}

// The answer is a phrase to follow the page's name in a message, and a literal that nobody frees.
// The slot is held against the rows and the page's end before its deleted flag is read.
const char* placed_row_fault(const uint8_t* page, uint32_t rows, uint32_t width, uint32_t slot) {
  if (width == 0) return "has a head that disagrees with its table";
  if (slot >= rows || kPageHeadBytes + (uint64_t{slot} + 1) * width > kPageBytes) return "holds no such slot";
  if (page[kPageHeadBytes + uint64_t{slot} * width + kRowDeletedOffset] != 0) return "holds it deleted";
  return nullptr;
}

}  // namespace zeq
