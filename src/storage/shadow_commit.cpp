#include "storage/shadow_commit.h"

#include "storage/shared_page_cache.h"

#include <atomic>
#include <cstring>
#include <span>

#include "core/checksum.h"
#include "core/invariant.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/schema.h"
#include "platform/clock.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "storage/snapshot.h"
#include "schema/row_image.h"

namespace zeq {
namespace {

// Transactions open in the process: the first of two to end must not
// switch the protection off for the other.
std::atomic<uint32_t> g_transaction_open{0};

constexpr const char* kHolderFailedWrite =
    "out of memory while changing the catalog: the transaction stops here, nothing of it is saved; roll back";
constexpr const char* kBadPageHead =
    "a page about to be written has rows that do not fit it, or no row size: nothing of it is written";
constexpr const char* kLostWrittenLog =
    "out of memory while noting the pages this transaction wrote: nothing was saved; roll back";
constexpr const char* kHolderFailedCommit =
    "out of memory while copying a page a reader holds: nothing was saved; roll back, and close cursors you no "
    "longer need";
constexpr const char* kAfterFlipRefused =
    "an earlier commit failed after the header was rewritten, so the file may or may not hold it: reopen the "
    "database before committing again";
constexpr const char* kNoWriterByte = "commit without the writer byte";
constexpr const char* kStaleView =
    "another writer committed since this view of the database was loaded: nothing of this write was stored; "
    "reload and repeat the transaction";
constexpr const char* kAfterFlipFailed =
    "the commit reached the file but could not be made durable: reopen the database to see what the file holds";

uint64_t current_pin_generation(const CatalogHolder& holder) {
  return holder.pin_block != nullptr ? holder.pin_block->pin_generation.load(std::memory_order_relaxed) : 0;
}

struct GuardedWrite {
  Status status;
  // After a failure: the header the file held before was written back and
  // synced. When not, the failed write's bytes may stand in the file.
  bool restored = false;
};

// A header write that, when it fails, tries once to put back what the file
// held, so that a write cut short does not leave block B torn. A failed write
// may still have landed whole, so the restore counts only once it is durable.
GuardedWrite write_header_guarded(FileRecord& file, FileHeader& next, const FileHeader& on_disk) {
  GuardedWrite out;
  FileHeader attempt = next;
  out.status = write_file_header(file, attempt);
  if (out.status.ok()) {
    next = attempt;
    return out;
  }
  FileHeader previous = on_disk;
  out.restored = write_file_header(file, previous).ok() && sync_file(file).ok();
  return out;
}

// Whether this transaction's catalog collides with the one committed since
// its view was taken: a schema page changed on both sides, or a page this
// transaction holds as data of a touched table is another table's there.
Status check_conflict(FileRecord& file, const CatalogHolder& holder, uint64_t begin_stamp, const uint16_t* touched,
                      uint32_t touched_count) {
  Outcome<uint64_t> stamp = read_commit_stamp(file);
  if (stamp.status.ok() && stamp.value == begin_stamp) return status_ok();
  Outcome<FileHeader> committed_header = read_file_header(file);
  if (!committed_header.status.ok()) return committed_header.status;
  CatalogHolder committed;
  Status status = load_catalog(file, committed_header.value, &committed);
  if (!status.ok()) return status;
  uint32_t shared = catalog_entry_count(holder) < catalog_entry_count(committed) ? catalog_entry_count(holder)
                                                                                 : catalog_entry_count(committed);
  for (uint32_t page = 0; page < shared && status.ok(); ++page) {
    const CatalogEntry* ours = cat_get(holder, page);
    const CatalogEntry* theirs = cat_get(committed, page);
    if (ours->kind == kPageKindSchema && theirs->kind == kPageKindSchema && ours->crc != theirs->crc) {
      status = status_of(ErrorCode::transaction_conflict);
    } else if (ours->kind == kPageKindData && theirs->kind == kPageKindData && theirs->owner != ours->owner) {
      for (uint32_t i = 0; i < touched_count; ++i) {
        if (touched[i] == ours->owner) {
          status = status_of(ErrorCode::transaction_conflict);
          break;
        }
      }
    }
  }
  free_catalog_holder(committed);
  return status;
}

[[maybe_unused]] bool same_frame(const FrameRef& a, const FrameRef& b) {
  return a.page == b.page && a.slot == b.slot && a.size_class == b.size_class;
}

// The copy a commit wrote (the one `work` does not name yet) lies apart from
// the copy the published header names, and holds every entry.
[[maybe_unused]] bool copy_apart_and_whole(const FileHeader& published, const FileHeader& work) {
  const uint64_t named = published.current_copy == 1 ? published.catalog_copy_b : published.catalog_copy_a;
  const uint64_t written = work.current_copy == 1 ? work.catalog_copy_a : work.catalog_copy_b;
  const bool apart = written + work.catalog_pages <= named || named + published.catalog_pages <= written;
  return apart && uint64_t{work.catalog_entries} <= uint64_t{work.catalog_pages} * kCatalogEntriesPerPage;
}

// Whether the file's commit-in-progress byte reads clear (false when it
// cannot be read).
bool commit_mark_clear(FileRecord& file) {
  uint8_t byte = 1;
  Outcome<uint64_t> got = file_read_at(file, page0::commit_in_progress, &byte, 1);
  return got.status.ok() && got.value == 1 && byte == 0;
}

void fail(CommitTrack& track, CommitPhase phase, Status status) {
  track.phase = phase;
  track.code = status.code;
}

}  // namespace

void set_transaction_open_anywhere(bool open) {
  if (open) {
    g_transaction_open.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  uint32_t count = g_transaction_open.load(std::memory_order_relaxed);
  while (count != 0 && !g_transaction_open.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                                                 std::memory_order_relaxed)) {
  }
}
bool transaction_open_anywhere() { return g_transaction_open.load(std::memory_order_acquire) != 0; }
bool transaction_open_elsewhere(const CatalogHolder& holder) {
  const uint32_t open = g_transaction_open.load(std::memory_order_acquire);
  return open > (holder.counts_open_txn != 0 ? 1u : 0u);
}

// ---- The page write path ---------------------------------------------------------

Outcome<uint64_t> read_commit_stamp_held(FileRecord& file) {
  const bool held = std::atomic_ref<uint8_t>(file.writer_byte_held).load() != 0;
  if (held && file.stamp_known != 0) {
    Outcome<uint64_t> out;
    out.value = file.stamp_under_byte;
    return out;
  }
  Outcome<uint64_t> stamp = read_commit_stamp(file);
  if (held && stamp.status.ok()) {
    file.stamp_under_byte = stamp.value;
    file.stamp_known = 1;
  }
  return stamp;
}

Status check_view_current(FileRecord& file, const FileHeader& header) {
  Outcome<uint64_t> stamp = read_commit_stamp_held(file);
  if (!stamp.status.ok()) return stamp.status;
  if (stamp.value == header.commit_stamp) return status_ok();
  set_thread_last_error(ErrorCode::transaction_conflict, "%s", kStaleView);
  return status_of(ErrorCode::transaction_conflict);
}

Outcome<uint32_t> find_free_catalog_entry(FileHeader& header, CatalogHolder& holder) {
  uint32_t count = catalog_entry_count(holder);
  if (!transaction_open_elsewhere(holder) && holder.freed_failed == 0 && holder.current != nullptr) {
    for (uint32_t page = holder.first_free; page < count; ++page) {
      if (cat_get(holder, page)->kind == kPageKindFree && !catalog_bitmap_test(holder.freed, page)) {
        holder.first_free = page;
        Outcome<uint32_t> out;
        out.value = page;
        return out;
      }
    }
  }
  holder.first_free = count;
  return catalog_append_entry(header, holder);
}

namespace {

// Writes a frame's image. A frame inside the file is read back first and
// only the blocks that differ are written: the frame is free in the published
// catalog (or this transaction's own), so a power cut that lands some blocks
// leaves nothing anyone reads, and a commit's first sync makes the whole
// image durable. A frame reused two commits later mostly holds the same
// bytes (a row map or schema page one row apart); a frame past the settled
// end held only this transaction's earlier images, mostly of other pages, and
// is written whole. The encoder's image lies in the page or the lease's first
// half; the second half takes the read.
Status write_frame_image(FileRecord& file, const FrameHolder& frames, uint64_t offset, const EncodedPage& encoded,
                         const ScratchLease& lease) {
  const uint8_t* image = encoded.data;
  const uint64_t length = encoded.length;
  // Written whole without a read: an image of one block, whose read costs as
  // much as the write it could spare, and a transposed one, where a row more
  // or less moves every column after the first and so nearly every block.
  if (frames.frames_in_doubt == 0 && length > kCatalogWriteBlockBytes && encoded.stride == 0 &&
      offset + length <= frames.file_end && offset + length <= frames.settled_end && lease.size >= kCodecScratchBytes) {
    uint8_t* stored = lease.data + kPageBytes;
    Outcome<uint64_t> got = file_read_at(file, offset, stored, length);
    if (got.status.ok() && got.value == length) return write_changed_blocks(file, offset, image, stored, length);
  }
  Outcome<uint64_t> wrote = file_write_at(file, offset, image, length);
  if (!wrote.status.ok()) return wrote.status;
  return wrote.value == length ? status_ok() : status_of(ErrorCode::io_error);
}

constexpr uint64_t kUsedUnknown = ~uint64_t{0};

// write_page_frame, also answering the image's CRC-32 (page_image_crc32) in
// *crc once encoded. The page's used length is found once, here or by a
// caller that stamped the head (else kUsedUnknown), and serves the encoder
// and the CRC: a page too short to compress is stored raw without the
// encoder, as the encoder would store it, and the zeros after the used bytes
// are scanned only once.
Status write_frame_and_crc(FileRecord& file, CatalogHolder& holder, uint32_t page, const uint8_t* image,
                           uint64_t page_bound, uint8_t kind, uint16_t owner, uint32_t* crc,
                           uint64_t used = kUsedUnknown) {
  if (image == nullptr || holder.current == nullptr || page >= catalog_entry_count(holder)) {
    return status_of(ErrorCode::internal_error);
  }
  if (holder.failed != 0) {
    set_thread_last_error(ErrorCode::out_of_memory, "%s", kHolderFailedWrite);
    return status_of(ErrorCode::out_of_memory);
  }
  if (kind == kPageKindFree) {
    const CatalogEntry* entry = cat_get(holder, page);
    kind = entry->kind;
    owner = entry->owner;
  }
  bool open_for_rows = false;
  if (kind == kPageKindData || kind == kPageKindJunction) {
    uint64_t rows = load_u16_le(kPageBytes, image, data_page::rows);
    uint64_t width = load_u32_le(kPageBytes, image, data_page::stride);
    if ((rows != 0 && width == 0) || rows * width > data_page::row_area_bytes ||
        (kind == kPageKindJunction && width != kJunctionStride)) {
      set_thread_last_error(ErrorCode::internal_error, "%s", kBadPageHead);
      return status_of(ErrorCode::internal_error);
    }
    open_for_rows = width != 0 && (rows + 1) * width <= data_page::row_area_bytes;
    if (kind == kPageKindData && rows != 0) {
      note_written_page(holder, page, owner, static_cast<uint32_t>(width), image + data_page::levels,
                        image + data_page::blob_bits);
    }
  }
  Status status = rebuild_frame_map(holder);
  if (!status.ok()) return status;

  CatalogEntry* entry = cat_mut(holder, page);
  if (holder.failed != 0) {
    set_thread_last_error(ErrorCode::out_of_memory, "%s", kHolderFailedWrite);
    return status_of(ErrorCode::out_of_memory);
  }

  ScratchLease lease = take_scratch_page();
  // A page that still has room for a record stays raw: the next append then
  // changes only its head and its tail, which is all a commit of one row
  // writes (against the frame it held two commits ago) and all it sums, where
  // a transposed block would be compressed and written whole again. The write
  // that fills the page compresses it for good.
  bool compress = holder.frames.compression_off == 0 && lease.size >= kCodecScratchBytes && !open_for_rows;
  if (compress && holder.frames.encode_cache == nullptr) holder.frames.encode_cache = mem_new<PageEncodeCache>();
  // Found once: the encoder and the CRC both need it.
  if (used == kUsedUnknown) used = page_used_length(std::span<const uint8_t>(image, kPageBytes));
  EncodedPage encoded;
  if (used <= kCompressMinLength) {
    encoded.length = used;
    encoded.data = image;
    if (crc != nullptr) *crc = ~crc32_register_after_zeros(crc32_update(0xFFFFFFFFu, used, image), kPageBytes - used);
  } else {
    status = encode_page(&encoded, std::span<const uint8_t>(image, kPageBytes), compress,
                         std::span<uint8_t>(lease.data, lease.size), holder.frames.encode_cache, used, crc, kind);
    if (!status.ok()) {
      give_scratch_page(lease);
      return status;
    }
  }
  const uint64_t length = encoded.length;
  const uint8_t size_class = frame_class_for_length(length);
  FrameMap& map = holder.frames.map;
  const bool owned = catalog_page_owned(holder, page);
  const bool had_frame = entry->size_class != 0;
  const FrameRef old_frame{entry->frame_page, entry->slot, entry->size_class};
  FrameRef target = old_frame;
  bool took_new = false;

  if (length != 0 && (!had_frame || !owned || size_class != entry->size_class)) {
    if (page_bound == kNoPageBound) {
      target = framemap_take_filled_before(holder.frames, size_class, kind, owner);
      if (target.page == 0) target = framemap_alloc(map, size_class);
      if (target.page == 0) {
        give_scratch_page(lease);
        return status_of(ErrorCode::out_of_memory);
      }
    } else {
      target = framemap_alloc_below(map, size_class, page_bound);
      if (target.page == 0) {
        give_scratch_page(lease);  // no room below the bound: the image stays where it is
        return status_ok();
      }
    }
    took_new = true;
  }
  ZEQ_INVARIANT(!took_new || !had_frame || !same_frame(target, old_frame),
                "shadow_commit 1: a new frame is never the one the entry names");
  ZEQ_INVARIANT(length == 0 || took_new || owned,
                "shadow_commit 1: only the frame of a page this transaction owns is written in place");
  if (length != 0) {
    if (target.page >= kStoredFramePageLimit) {
      if (took_new) frame_release(map, target);
      give_scratch_page(lease);
      return status_of(ErrorCode::file_size_limit);
    }
    uint64_t offset = frame_offset(target.page, target.slot, target.size_class);
    shared_page_forget_frame(file, target.page, target.slot, target.size_class);
    status = write_frame_image(file, holder.frames, offset, encoded, lease);
    if (!status.ok()) {
      holder.frames.frames_in_doubt = 1;
      if (took_new) frame_release(map, target);
      give_scratch_page(lease);
      return status;
    }
    if (offset + length > holder.frames.file_end) holder.frames.file_end = offset + length;
    frame_note_filled(holder.frames, target, kind, owner);
  }
  if ((took_new || length == 0) && had_frame) {
    if (owned) {
      frame_release(map, old_frame);
    } else {
      defer_frame(holder.frames, old_frame, current_pin_generation(holder));
    }
  }
  if (length == 0) {
    entry->frame_page = 0;
    entry->slot = 0;
    entry->size_class = 0;
    entry->compressed = 0;
    entry->stored_length = 0;
    entry->stride = 0;
  } else {
    entry->frame_page = target.page;
    entry->slot = target.slot;
    entry->size_class = size_class;
    entry->compressed = encoded.compressed;
    entry->stored_length = static_cast<uint32_t>(length);
    entry->stride = encoded.stride;
  }
  give_scratch_page(lease);
  return status_ok();
}

}  // namespace

Status write_page_frame(FileRecord& file, CatalogHolder& holder, uint32_t page, const uint8_t* image,
                        uint64_t page_bound, uint8_t kind, uint16_t owner) {
  return write_frame_and_crc(file, holder, page, image, page_bound, kind, owner, nullptr);
}

Outcome<uint32_t> shadow_write_page(FileRecord& file, FileHeader& header, CatalogHolder& holder, uint32_t page,
                                    uint8_t* image) {
  Outcome<uint32_t> out;
  if (image == nullptr || holder.current == nullptr || page >= catalog_entry_count(holder)) {
    out.status = status_of(ErrorCode::internal_error);
    return out;
  }
  out.status = check_view_current(file, header);
  if (!out.status.ok()) return out;
  if (catalog_page_owned(holder, page)) {
    const CatalogEntry* entry = cat_get(holder, page);
    uint64_t used = kUsedUnknown;
    if (entry->kind == kPageKindData || entry->kind == kPageKindJunction) {
      used = stamp_page_head(image, page, entry->owner, entry->kind);
    }
    uint32_t crc = 0;
    out.status = write_frame_and_crc(file, holder, page, image, kNoPageBound, kPageKindFree, 0, &crc, used);
    if (!out.status.ok()) return out;
    cat_mut(holder, page)->crc = crc;
    out.value = page;
    return out;
  }

  Outcome<uint32_t> found = find_free_catalog_entry(header, holder);
  if (!found.status.ok()) return found;
  const uint32_t shadow = found.value;
  ZEQ_INVARIANT(shadow != page && cat_get(holder, shadow)->kind == kPageKindFree,
                "shadow_commit 1: a shadow takes a free entry, never one a catalog names");
  catalog_mark_owned(holder, shadow);
  const CatalogEntry source = *cat_get(holder, page);  // the search may have grown the catalog
  uint64_t used = kUsedUnknown;
  if (source.kind == kPageKindData || source.kind == kPageKindJunction) {
    used = stamp_page_head(image, shadow, source.owner, source.kind);
  }
  uint32_t crc = 0;
  out.status = write_frame_and_crc(file, holder, shadow, image, kNoPageBound, source.kind, source.owner, &crc, used);
  if (!out.status.ok()) return out;

  catalog_set_page_owner(holder, shadow, source.kind, source.owner);
  CatalogEntry* copy = cat_mut(holder, shadow);
  copy->rows = source.rows;
  copy->dead = source.dead;
  copy->free = source.free;
  copy->low = source.low;
  copy->high = source.high;
  std::memcpy(copy->summary, source.summary, sizeof(copy->summary));
  copy->crc = crc;

  catalog_set_page_owner(holder, page, kPageKindFree, 0);  // marks it freed and defers its frame
  *cat_mut(holder, page) = CatalogEntry{};
  out.value = shadow;
  return out;
}

Outcome<uint32_t> catalog_add_page(FileRecord& file, FileHeader& header, CatalogHolder& holder, uint8_t* image,
                                   uint16_t owner, uint8_t kind) {
  Outcome<uint32_t> out;
  if (image == nullptr) {
    out.status = status_of(ErrorCode::internal_error);
    return out;
  }
  out.status = check_view_current(file, header);
  if (!out.status.ok()) return out;
  Outcome<uint32_t> found = find_free_catalog_entry(header, holder);
  if (!found.status.ok()) return found;
  uint32_t page = found.value;
  ZEQ_INVARIANT(cat_get(holder, page)->kind == kPageKindFree,
                "shadow_commit 1: a new page takes a free entry, never one a catalog names");
  catalog_mark_owned(holder, page);

  uint64_t used = kUsedUnknown;
  if (kind == kPageKindData || kind == kPageKindJunction) used = stamp_page_head(image, page, owner, kind);
  uint32_t crc = 0;
  out.status = write_frame_and_crc(file, holder, page, image, kNoPageBound, kind, owner, &crc, used);
  if (!out.status.ok()) return out;

  catalog_set_page_owner(holder, page, kind, owner);
  CatalogEntry* entry = cat_mut(holder, page);
  entry->rows = 0;
  entry->dead = 0;
  entry->free = static_cast<uint32_t>(kCatalogPageBytes);
  entry->crc = crc;
  entry->low = ~uint64_t{0};
  entry->high = 0;
  std::memset(entry->summary, 0, sizeof(entry->summary));
  if (kind == kPageKindJunction) std::memset(entry->summary, 0xFF, 8);
  out.value = page;
  return out;
}

Status check_written_pages(CatalogHolder& holder, const Schema* schema) {
  WrittenPageLog& log = holder.written;
  if (log.out_of_memory != 0) {
    set_thread_last_error(ErrorCode::out_of_memory, "%s", kLostWrittenLog);
    return status_of(ErrorCode::out_of_memory);
  }
  if (log.count == 0 || schema == nullptr) return status_ok();
  uint32_t entries = catalog_entry_count(holder);
  uint64_t words = (uint64_t{entries} + 63) / 64;
  auto* seen = static_cast<uint64_t*>(mem_alloc(words * sizeof(uint64_t)));
  if (seen == nullptr && entries > 0) return status_of(ErrorCode::out_of_memory);
  if (seen != nullptr) std::memset(seen, 0, words * sizeof(uint64_t));
  Status status;
  for (uint32_t i = log.count; i-- > 0;) {
    const WrittenPageItem& item = log.items[i];
    if (item.page >= entries) continue;
    uint64_t bit = uint64_t{1} << (item.page % 64);
    if ((seen[item.page / 64] & bit) != 0) continue;
    seen[item.page / 64] |= bit;
    const CatalogEntry* entry = cat_get(holder, item.page);
    if (entry->kind != kPageKindData || entry->owner != item.table_id) continue;
    const TableRecord* table = schema_table_by_id(*schema, item.table_id);
    if (table == nullptr) continue;
    TextLevelMap levels;
    std::memcpy(levels.bytes, item.text_levels, sizeof(levels.bytes));
    BlobLevelBits blob_bits = load_u64_le(sizeof(item.blob_bits), item.blob_bits, 0);
    uint32_t width = row_image_width(*table, &levels, &blob_bits);
    if (width != item.row_width) {
      set_thread_last_error(ErrorCode::internal_error,
                            "page %u of table %u was written with rows of %u bytes, its schema gives %u: nothing "
                            "was saved; roll back",
                            item.page, unsigned{item.table_id}, item.row_width, width);
      status = status_of(ErrorCode::internal_error);
      break;
    }
  }
  mem_free(seen);
  return status;
}

// ---- The commit ------------------------------------------------------------------

namespace {

// After a failure at or past the flip the file may name the new copy while
// the stamp still reads the old one; a writer whose view is the old catalog
// would then pass its stamp check and write into frames the named copy uses.
// One unsynced stamp write makes every such view stale; it needs no sync, for
// it guards other writers of the running system, not what a power cut keeps.
void move_stamp_past_flip(FileRecord& file, const FileHeader& header, uint64_t new_stamp) {
  FileHeader moved = header;
  moved.commit_stamp = new_stamp;
  if (!write_commit_stamp(file, moved).ok()) (void)write_commit_stamp(file, moved);
}

// The steps after the lease was taken; the caller releases the lease.
Status commit_under_lease(FileRecord& file, FileHeader& header, CatalogHolder& holder, uint64_t begin_stamp,
                          const uint16_t* touched, uint32_t touched_count, CommitTrack& track) {
  // This commit writes the stamp (or moves it past a failed flip): what was
  // read of it no longer holds.
  file.stamp_known = 0;
  Status status;
  if (touched_count > 0 && begin_stamp != 0) {
    status = check_conflict(file, holder, begin_stamp, touched, touched_count);
    if (!status.ok()) {
      fail(track, CommitPhase::refused, status);
      return status;
    }
  }

  // The file learns that a commit is under way; the mark becomes durable with
  // the new catalog copy, by the first of the commit's two syncs. The mark
  // (and any header put back before the flip) keeps the zone and the feature
  // flags the file holds: what the transaction set lands with the flip, with
  // the rows it shifted, or goes with a failed commit's rollback.
  FileHeader durable = header;
  Outcome<int16_t> zone = read_zone_minutes(file);
  Outcome<uint64_t> flags = read_feature_flags(file);
  status = zone.status.ok() ? flags.status : zone.status;
  if (!status.ok()) {
    fail(track, CommitPhase::failed, status);
    return status;
  }
  durable.zone_minutes = zone.value;
  durable.feature_flags = flags.value;
  // A mark this writer did not leave is another writer's commit that stopped
  // before its flip (killed, or failed at a write or sync) and may have
  // written into the unnamed copy without moving the stamp: what this writer
  // kept of the copies no longer says what they hold.
  if (!commit_mark_clear(file)) copy_marks_forget(holder.frames);
  FileHeader mark = durable;
  mark.commit_in_progress = 1;
  status = write_header_guarded(file, mark, durable).status;
  if (!status.ok()) {
    fail(track, CommitPhase::failed, status);
    return status;
  }
  header.commit_in_progress = 1;
  FileHeader work = header;
  track.phase = CommitPhase::marked;

  // The new catalog, into the copy the header does not name; then the first
  // sync: the transaction's frames, the mark and the copy are durable.
  const FileHeader published = header;
  const uint64_t new_stamp = header.commit_stamp + 1;
  retire_deferred_frames(holder, new_stamp);
  work.catalog_entries = catalog_entry_count(holder);
  status = grow_catalog_copies(work, holder, kCatalogEntriesPerPage);
  if (status.ok()) {
    status = track.copy_in_doubt != 0 ? write_catalog_copy_whole(file, work, holder, true)
                                      : write_catalog_copy(file, work, holder, true);
    if (status.ok()) status = sync_file(file);
    track.copy_in_doubt = status.ok() ? 0 : 1;
    if (!status.ok()) holder.frames.frames_in_doubt = 1;
  }
  if (!status.ok()) {
    // What the copies hold on the disk is no longer known.
    copy_marks_forget(holder.frames);
    revert_catalog_growth(published, holder);
    fail(track, CommitPhase::failed, status);
    return status;
  }
  track.phase = CommitPhase::copy_written;

  // The flip: copies, pages per copy and current byte in one header write.
  ZEQ_INVARIANT(track.phase == CommitPhase::copy_written && copy_apart_and_whole(published, work),
                "shadow_commit 3: the flip names a synced copy that lies apart from the named one and holds "
                "every entry");
  work.current_copy = header.current_copy == 1 ? 0 : 1;
  GuardedWrite flip = write_header_guarded(file, work, mark);
  status = flip.status;
  if (!status.ok() && !flip.restored) {
    // The flip may have landed: a rollback and repeat would write into frames
    // the file's catalog now uses.
    set_thread_last_error(status.code, "%s", kAfterFlipFailed);
    move_stamp_past_flip(file, header, new_stamp);
    fail(track, CommitPhase::failed_after_flip, status);
    return status;
  }
  if (!status.ok()) {
    revert_catalog_growth(published, holder);
    fail(track, CommitPhase::failed, status);
    return status;
  }
  header = work;
  track.phase = CommitPhase::flipped;

  // The second sync: the commit has landed. The cleared mark, the commit time
  // and the new stamp follow without a sync of their own; they become durable
  // with the next commit's first sync, and a reopen that finds the mark still
  // set trims, which is harmless after a landed commit.
  status = sync_file(file);
  if (status.ok()) {
    work.commit_in_progress = 0;
    work.last_commit_time = platform::wall_seconds();
    const GuardedWrite cleared = write_header_guarded(file, work, header);
    status = cleared.status;
    if (status.ok()) {
      header = work;
    } else if (cleared.restored) {
      // The file holds the synced flip again, mark still set: the commit has
      // landed, and reporting it failed would invite the caller to repeat it.
      status = status_ok();
    }
  }
  bool stamp_tried = false;
  if (status.ok()) {
    stamp_tried = true;
    header.commit_stamp = new_stamp;
    status = write_commit_stamp(file, header);
    if (!status.ok()) status = write_commit_stamp(file, header);  // a cut stamp must not stay behind
  }
  if (!status.ok()) {
    if (!stamp_tried) move_stamp_past_flip(file, header, new_stamp);
    set_thread_last_error(status.code == ErrorCode::none ? ErrorCode::io_error : status.code, "%s", kAfterFlipFailed);
    if (status.code == ErrorCode::none) status = status_of(ErrorCode::io_error);
    fail(track, CommitPhase::failed_after_flip, status);
    return status;
  }
  track.phase = CommitPhase::landed;

  // Tidy-up: nothing here is reported, the commit has landed.
  const uint64_t old_stamp = new_stamp - 1;
  if (lock_reader_stamp(file, new_stamp) == 1) unlock_reader_stamp(file, old_stamp);
  (void)trim_after_commit(file, holder.frames, new_stamp, catalog_frame_hooks(holder));
  holder.frames.settled_end = holder.frames.file_end;
  clear_txn_catalog_state(holder);
  // Readers pin what the writer publishes: the index is built here, never
  // under a pin.
  (void)catalog_rebuild_index(holder);
  track.phase = CommitPhase::idle;
  track.code = ErrorCode::none;
  return status_ok();
}

}  // namespace

Status commit_catalog(FileRecord& file, FileHeader& header, CatalogHolder& holder, uint32_t owner, uint64_t begin_stamp,
                      const uint16_t* touched_tables, uint32_t touched_count, const Schema* schema,
                      CommitTrack* track) {
  CommitTrack local;
  CommitTrack& t = track != nullptr ? *track : local;
  if (t.phase == CommitPhase::failed_after_flip) {
    set_thread_last_error(t.code, "%s", kAfterFlipRefused);
    return status_of(t.code);
  }
  const uint8_t copy_in_doubt = t.copy_in_doubt;
  t = CommitTrack{};
  t.copy_in_doubt = copy_in_doubt;
  if (holder.failed != 0 || holder.current == nullptr) {
    set_thread_last_error(ErrorCode::out_of_memory, "%s", kHolderFailedCommit);
    fail(t, CommitPhase::refused, status_of(ErrorCode::out_of_memory));
    return status_of(ErrorCode::out_of_memory);
  }
  Status status = check_written_pages(holder, schema);
  if (status.ok() && std::atomic_ref<uint8_t>(file.writer_byte_held).load() == 0) {
    set_thread_last_error(ErrorCode::internal_error, "%s", kNoWriterByte);
    status = status_of(ErrorCode::internal_error);
  }
  if (status.ok()) {
    // Under the writer byte nobody else commits: a stamp other than the one
    // this view was loaded at means another writer landed since, and this
    // catalog would write over it.
    Outcome<uint64_t> stamp = read_commit_stamp_held(file);
    status = stamp.status;
    if (status.ok() && stamp.value != header.commit_stamp) status = status_of(ErrorCode::transaction_conflict);
  }
  if (status.ok()) status = acquire_writer_lease(file, LeaseKind::commit, owner, 0);
  if (!status.ok()) {
    fail(t, CommitPhase::refused, status);
    return status;
  }
  status = commit_under_lease(file, header, holder, begin_stamp, touched_tables, touched_count, t);
  (void)release_writer_lease(file, owner);
  return status;
}

// ---- Reclamation and the frame map --------------------------------------------------

uint64_t oldest_pin_generation(const CatalogHolder& holder) {
  CatalogPinBlock* block = holder.pin_block;
  if (block == nullptr) return ~uint64_t{0};
  SpinGuard guard(block->spin);
  return block->head != nullptr ? block->head->first_pin_generation : ~uint64_t{0};
}

void free_retired_frames(CatalogHolder& holder, uint64_t pin_bound, uint64_t reader_stamp) {
  if (holder.current == nullptr || holder.pinned != 0) return;
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  if (!catalog_list_pages(holder.current, kPageKindRetired, 0, &pages, &count).ok()) return;
  FrameHolder& frames = holder.frames;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t page = pages[i];
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry == nullptr || entry->kind != kPageKindRetired || entry->low > reader_stamp || entry->high > pin_bound) {
      continue;
    }
    const FrameRef frame{entry->frame_page, entry->slot, entry->size_class};
    // A chunk that cannot be copied leaves the entry for a later pass,
    // without failing the transaction.
    CatalogChunk* chunk = catalog_chunk_mut(holder, page / kCatalogChunkEntries);
    if (chunk == nullptr) continue;
    CatalogEntry& writable = chunk->entries[page % kCatalogChunkEntries];
    writable.frame_page = 0;
    writable.slot = 0;
    writable.size_class = 0;
    writable.compressed = 0;
    writable.stored_length = 0;
    writable.stride = 0;
    writable.low = 0;
    writable.high = 0;
    catalog_set_page_owner(holder, page, kPageKindFree, 0);
    if (frames.map_stale == 0 && frame.size_class != 0 && frame.page < frames.map.length) {
      frame_release(frames.map, frame);
    }
  }
  mem_free(pages);
}

Status trim_unused_pages(FileRecord& file, FileHeader& header, CatalogHolder& holder) {
  Status status = rebuild_frame_map(holder);
  if (!status.ok()) return status;
  FrameHolder& frames = holder.frames;
  frames.oldest_reader_stamp = oldest_reader_stamp(file, header.commit_stamp);
  free_retired_frames(holder, oldest_pin_generation(holder), static_cast<uint64_t>(frames.oldest_reader_stamp));

  if (holder.freed_failed == 0 && holder.current != nullptr) {
    uint32_t count = catalog_entry_count(holder);
    uint32_t keep = 1;
    for (uint32_t page = count; page-- > 0;) {
      if (cat_get(holder, page)->kind != kPageKindFree || catalog_bitmap_test(holder.freed, page)) {
        keep = page + 1;
        break;
      }
    }
    if (keep < count) {
      CatalogVersion* version = catalog_unshare(holder);
      if (version == nullptr) {
        holder.failed = 1;
      } else {
        version->entry_count = keep;
        header.catalog_entries = keep;
      }
    }
  }
  status = rebuild_frame_map(holder);
  if (!status.ok()) return status;

  FrameMap& map = frames.map;
  uint64_t end = map.length < map.page_count ? map.length : map.page_count;
  while (end >= 2 && frame_byte_kind(frame_byte(map, end - 1)) == kFrameKindFree) --end;
  if (end < 1) end = 1;
  uint64_t length = end * kFramePageBytes;
  if (length == frames.file_end) return status_ok();
  status = file_set_length(file, length);
  if (!status.ok()) return status;
  map.page_count = end;
  frames.file_end = length;
  return status_ok();
}

FrameCatalogHooks catalog_frame_hooks(CatalogHolder& holder) {
  FrameCatalogHooks hooks;
  hooks.user = &holder;
  hooks.rebuild_map = [](void* user, FrameHolder&) { return rebuild_frame_map(*static_cast<CatalogHolder*>(user)); };
  hooks.oldest_pin_generation = [](void* user) { return oldest_pin_generation(*static_cast<CatalogHolder*>(user)); };
  hooks.free_retired = [](void* user, FrameHolder&, uint64_t pin_bound, uint64_t reader_bound) {
    free_retired_frames(*static_cast<CatalogHolder*>(user), pin_bound, reader_bound);
  };
  return hooks;
}

}  // namespace zeq
