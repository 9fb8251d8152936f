#include "storage/catalog_pages.h"

#include <cstring>

#include "core/checksum.h"
#include "core/invariant.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "storage/frames.h"
#include "storage/page_codec.h"

namespace zeq {
namespace {

constexpr uint64_t kRecord = kCatalogRecordBytes;

// Two page buffers from a scratch lease, given back when it goes: a commit
// then neither allocates nor faults in fresh pages for its catalog copy.
class PageBuffers {
 public:
  PageBuffers() : lease_(take_scratch_page()) {}
  ~PageBuffers() { give_scratch_page(lease_); }
  PageBuffers(const PageBuffers&) = delete;
  PageBuffers& operator=(const PageBuffers&) = delete;
  uint8_t* first() const { return lease_.data; }
  uint8_t* second() const { return lease_.data + kCatalogPageBytes; }
  explicit operator bool() const { return lease_.data != nullptr; }

 private:
  ScratchLease lease_;
};
static_assert(kScratchLeaseBytes >= 2 * kCatalogPageBytes);

uint64_t copy_page_offset(uint32_t first_page, uint32_t index) {
  return (uint64_t{first_page} + index) * kCatalogPageBytes;
}

// A read that meets the end of the file found a file shorter than its
// header says: damage, not a failing disk.
Status read_exact(FileRecord& file, uint64_t offset, uint8_t* buffer, uint64_t length) {
  Outcome<uint64_t> got = file_read_at(file, offset, buffer, length);
  if (!got.status.ok()) return got.status;
  if (got.value != length) return status_of(ErrorCode::corrupted);
  return status_ok();
}

bool runs_overlap(uint64_t a, uint64_t b, uint64_t length) { return a < b + length && b < a + length; }

// The header's catalog fields against each other and the file's size, before
// anything is sized by them: copies apart from each other and from page 0,
// the current one inside the file, the other one starting at most at its end
// (a run a growth placed last may lie past an extension that a power cut
// lost, but never further: the frame map is sized by it), the entries within
// the current copy's room.
Status check_catalog_header(const FileHeader& header, uint64_t file_bytes) {
  const uint64_t pages = header.catalog_pages;
  const uint64_t a = header.catalog_copy_a;
  const uint64_t b = header.catalog_copy_b;
  const uint64_t current = header.current_copy == 1 ? b : a;
  const uint64_t other = header.current_copy == 1 ? a : b;
  const uint64_t file_pages = file_bytes / kCatalogPageBytes;
  bool sound = header.current_copy <= 1 && pages >= 1 && a >= 1 && b >= 1 && !runs_overlap(a, b, pages) &&
               a + pages <= UINT32_MAX && b + pages <= UINT32_MAX && current + pages <= file_pages &&
               other <= file_pages && header.catalog_entries <= kCatalogMaxEntries &&
               uint64_t{header.catalog_entries} <= pages * kCatalogEntriesPerPage;
  return sound ? status_ok() : status_of(ErrorCode::corrupted);
}

// A loaded entry's frame against the file: a stored image lies wholly inside
// it, in a slot its class has. Retired frames may lie past the end (a trim
// after an interrupted commit cut the file below them): they are dropped when
// the frame map is rebuilt.
bool entry_frame_sound(const CatalogEntry& entry, uint64_t file_bytes) {
  if (entry.size_class == 0) return true;
  if (entry.frame_page == 0 || entry.slot >= kFramesPerPage[entry.size_class]) return false;
  if (entry.kind == kPageKindRetired) return true;
  const uint64_t class_bytes = kFrameClassBytes[entry.size_class];
  if (entry.stored_length == 0 || entry.stored_length > class_bytes) return false;
  const uint64_t start = entry.frame_page * kCatalogPageBytes + uint64_t{entry.slot} * class_bytes;
  return start <= file_bytes && entry.stored_length <= file_bytes - start;
}

}  // namespace

// ---- Stored form --------------------------------------------------------------

void pack_catalog_entry(const CatalogEntry& e, uint8_t out[kCatalogRecordBytes]) {
  std::memset(out, 0, kRecord);
  namespace r = catalog_record;
  store_u16_le(kRecord, out, r::owner, e.owner);
  store_u8(kRecord, out, r::kind, e.kind);
  store_u32_le(kRecord, out, r::rows, e.rows);
  store_u32_le(kRecord, out, r::dead, e.dead);
  store_u32_le(kRecord, out, r::free_bytes, e.free);
  store_u32_le(kRecord, out, r::crc, e.crc);
  store_u64_le(kRecord, out, r::low, e.low);
  store_u64_le(kRecord, out, r::high, e.high);
  std::memcpy(out + r::summary, e.summary, sizeof(e.summary));
  store_u32_le(kRecord, out, r::frame_page, static_cast<uint32_t>(e.frame_page));
  store_u8(kRecord, out, r::frame_page_hi, static_cast<uint8_t>(e.frame_page >> 32));
  store_u8(kRecord, out, r::slot_class, static_cast<uint8_t>((e.slot & 3) | ((e.size_class & 3) << 2)));
  store_u8(kRecord, out, r::compressed, e.compressed);
  store_u16_le(kRecord, out, r::stored_length, static_cast<uint16_t>(e.stored_length));
  store_u8(kRecord, out, r::stored_length_hi, static_cast<uint8_t>(e.stored_length >> 16));
  store_u16_le(kRecord, out, r::stride, static_cast<uint16_t>(e.stride));
  store_u8(kRecord, out, r::stride_hi, static_cast<uint8_t>(e.stride >> 16));
}

CatalogEntry unpack_catalog_entry(const uint8_t record[kCatalogRecordBytes]) {
  namespace r = catalog_record;
  CatalogEntry e;
  e.owner = load_u16_le(kRecord, record, r::owner);
  e.kind = load_u8(kRecord, record, r::kind);
  e.rows = load_u32_le(kRecord, record, r::rows);
  e.dead = load_u32_le(kRecord, record, r::dead);
  e.free = load_u32_le(kRecord, record, r::free_bytes);
  e.crc = load_u32_le(kRecord, record, r::crc);
  e.low = load_u64_le(kRecord, record, r::low);
  e.high = load_u64_le(kRecord, record, r::high);
  std::memcpy(e.summary, record + r::summary, sizeof(e.summary));
  e.frame_page = uint64_t{load_u32_le(kRecord, record, r::frame_page)} |
                 (uint64_t{load_u8(kRecord, record, r::frame_page_hi)} << 32);
  uint8_t slot_class = load_u8(kRecord, record, r::slot_class);
  e.slot = slot_class & 3;
  e.size_class = (slot_class >> 2) & 3;
  e.compressed = load_u8(kRecord, record, r::compressed);
  e.stored_length = uint32_t{load_u16_le(kRecord, record, r::stored_length)} |
                    (uint32_t{load_u8(kRecord, record, r::stored_length_hi)} << 16);
  e.stride = uint32_t{load_u16_le(kRecord, record, r::stride)} |
             (uint32_t{load_u8(kRecord, record, r::stride_hi)} << 16);
  if (e.kind == kPageKindRetired) e.high = 0;
  return e;
}

namespace {

// The bytes a built copy page's records take, in whole write blocks; from
// there to the trailer's block the page is zero.
uint64_t catalog_used_bytes(uint64_t records) {
  const uint64_t bytes = records * kCatalogRecordBytes;
  return (bytes + kCatalogWriteBlockBytes - 1) / kCatalogWriteBlockBytes * kCatalogWriteBlockBytes;
}
constexpr uint64_t kCatalogTrailerBlock = kCatalogPageBytes - kCatalogWriteBlockBytes;

}  // namespace

namespace {

// The CRC of a copy page whose bytes past its records' blocks, up to the
// trailer's block, are zero: those are carried across, not read.
uint32_t catalog_page_crc(const uint8_t* page, uint64_t records) {
  const uint64_t used = catalog_used_bytes(records);
  if (used >= kCatalogTrailerBlock) return crc32(page, kCatalogTrailerOffset);
  uint32_t reg = crc32_update(0xFFFFFFFFu, used, page);
  reg = crc32_register_after_zeros(reg, kCatalogTrailerBlock - used);
  return ~crc32_update(reg, kCatalogTrailerOffset - kCatalogTrailerBlock, page + kCatalogTrailerBlock);
}

}  // namespace

namespace {

uint64_t catalog_page_records(const CatalogVersion* version, uint32_t page_index) {
  const uint64_t first = uint64_t{page_index} * kCatalogEntriesPerPage;
  const uint64_t count = version != nullptr ? version->entry_count : 0;
  if (count <= first) return 0;
  return count - first < kCatalogEntriesPerPage ? count - first : kCatalogEntriesPerPage;
}

// A copy page's records' blocks and its trailer's block, built as
// build_catalog_page builds them; the bytes between are left as they were
// (zero in the page this stands for). Answers the records on the page.
uint64_t build_catalog_page_ends(const CatalogVersion* version, uint32_t page_index, uint8_t* page) {
  const uint64_t first = uint64_t{page_index} * kCatalogEntriesPerPage;
  const uint64_t records = catalog_page_records(version, page_index);
  const uint64_t used = catalog_used_bytes(records);
  for (uint64_t i = 0; i < records; ++i) pack_catalog_entry(*cat_get(version, first + i), page + i * kRecord);
  std::memset(page + records * kRecord, 0, used - records * kRecord);
  const uint64_t tail = used > kCatalogTrailerBlock ? used : kCatalogTrailerBlock;
  std::memset(page + tail, 0, kCatalogPageBytes - tail);
  std::memcpy(page + kCatalogTrailerOffset, kCatalogMagic, sizeof(kCatalogMagic));
  store_u32_le(kCatalogPageBytes, page, kCatalogVersionOffset, kCatalogPageFormat);
  store_u32_le(kCatalogPageBytes, page, kCatalogCrcOffset, catalog_page_crc(page, records));
  return records;
}

}  // namespace

void build_catalog_page(const CatalogVersion* version, uint32_t page_index, uint8_t* page) {
  std::memset(page, 0, kCatalogPageBytes);
  (void)build_catalog_page_ends(version, page_index, page);
}

namespace {

// `trailer` points at the page's trailer (its last 64 bytes).
Status check_catalog_trailer(const uint8_t* trailer, uint32_t crc) {
  constexpr uint64_t kTrailerBytes = kCatalogPageBytes - kCatalogTrailerOffset;
  if (std::memcmp(trailer, kCatalogMagic, sizeof(kCatalogMagic)) != 0 ||
      load_u32_le(kTrailerBytes, trailer, kCatalogVersionOffset - kCatalogTrailerOffset) != kCatalogPageFormat ||
      load_u32_le(kTrailerBytes, trailer, kCatalogCrcOffset - kCatalogTrailerOffset) != crc) {
    return status_of(ErrorCode::corrupted);
  }
  return status_ok();
}

}  // namespace

Status check_catalog_page(const uint8_t* page) {
  return check_catalog_trailer(page + kCatalogTrailerOffset, crc32(page, kCatalogTrailerOffset));
}

// ---- Holders ------------------------------------------------------------------

Status new_catalog_holder(uint32_t entry_capacity, CatalogHolder* out, EntryFill fill) {
  *out = CatalogHolder{};
  Status status = catalog_holder_init(*out, entry_capacity, fill);
  if (!status.ok()) {
    *out = CatalogHolder{};
    return status.code == ErrorCode::file_size_limit ? status : status_of(ErrorCode::out_of_memory);
  }
  FrameHolder& frames = out->frames;
  frames.copy_a = 1;
  frames.copy_b = 2;
  frames.pages_per_copy = 1;
  frames.map.page_count = 3;
  frames.file_end = 3 * kCatalogPageBytes;
  frames.settled_end = frames.file_end;
  frames.map_stale = 1;
  return status_ok();
}

void free_catalog_holder(CatalogHolder& holder) {
  if (holder.pinned != 0) {
    holder = CatalogHolder{};
    return;
  }
  catalog_holder_release(holder);
  framemap_free(holder.frames);
  holder = CatalogHolder{};
}

namespace {

// A copy page is read through a window a sixteenth of its size: its records
// are unpacked and its CRC folded as each part comes, so that an open touches
// a few pages of fresh memory rather than a whole page's worth.
constexpr uint64_t kCatalogReadWindow = kCatalogPageBytes / 16;
static_assert(kCatalogReadWindow % kCatalogRecordBytes == 0);
static_assert(kCatalogPageBytes - kCatalogReadWindow <= kCatalogTrailerOffset);
static_assert(kScratchLeaseBytes >= kCatalogReadWindow);

// Page `offset` of the current copy: entries first .. first + take - 1 into
// the version's fresh chunks. Every byte is read and checked before an
// entry's frame is judged, so a damaged page answers as the whole-page read
// would.
Status load_copy_page(FileRecord& file, uint64_t offset, uint8_t* window, CatalogVersion* version, uint64_t first,
                      uint64_t take, uint64_t file_bytes) {
  uint32_t reg = 0xFFFFFFFFu;
  bool frames_sound = true;
  for (uint64_t at = 0; at < kCatalogPageBytes; at += kCatalogReadWindow) {
    Status status = read_exact(file, offset + at, window, kCatalogReadWindow);
    if (!status.ok()) return status;
    const uint64_t summed = at + kCatalogReadWindow <= kCatalogTrailerOffset ? kCatalogReadWindow
                                                                             : kCatalogTrailerOffset - at;
    // The zeros that end a part (most of a page past its records) are
    // carried across, not summed byte by byte.
    const uint64_t used = page_used_length(std::span<const uint8_t>(window, summed));
    reg = crc32_register_after_zeros(crc32_update(reg, used, window), summed - used);
    const uint64_t records_end = (at + kCatalogReadWindow) / kRecord < take ? (at + kCatalogReadWindow) / kRecord
                                                                            : take;
    for (uint64_t k = at / kRecord; k < records_end; ++k) {
      // Fresh chunks belong to this version alone: written where they lie.
      CatalogEntry& entry =
          version->chunks[(first + k) / kCatalogChunkEntries]->entries[(first + k) % kCatalogChunkEntries];
      entry = unpack_catalog_entry(window + (k * kRecord - at));
      frames_sound = frames_sound && entry_frame_sound(entry, file_bytes);
    }
  }
  Status status = check_catalog_trailer(window + (kCatalogTrailerOffset - (kCatalogPageBytes - kCatalogReadWindow)),
                                        ~reg);
  if (status.ok() && !frames_sound) status = status_of(ErrorCode::corrupted);
  return status;
}

// A scratch page that some earlier call made, claimed; none when every made
// one is in use or none was made yet (nothing is allocated here).
ScratchLease take_made_scratch_page() {
  ScratchSlot* slots = scratch_slots();
  for (uint32_t i = 0; i < kScratchSlotCount; ++i) {
    if (slots[i].buffer.load(std::memory_order_acquire) == nullptr) continue;
    int32_t idle = 0;
    if (!slots[i].claim.compare_exchange_strong(idle, 1, std::memory_order_acquire)) continue;
    // Memory relief may have freed it between the two looks.
    uint8_t* buffer = slots[i].buffer.load(std::memory_order_acquire);
    if (buffer != nullptr) return ScratchLease{kScratchLeaseBytes, buffer};
    slots[i].claim.exchange(0, std::memory_order_release);
  }
  return ScratchLease{};
}

}  // namespace

Status load_catalog(FileRecord& file, const FileHeader& header, CatalogHolder* out) {
  *out = CatalogHolder{};
  uint32_t first_page = header.current_copy == 1 ? header.catalog_copy_b : header.catalog_copy_a;
  uint32_t pages = header.catalog_pages;
  uint32_t entries = header.catalog_entries;
  Outcome<int64_t> size = file_size(file);
  if (!size.status.ok()) return size.status;
  const uint64_t bytes = size.value > 0 ? static_cast<uint64_t>(size.value) : 0;
  Status status = check_catalog_header(header, bytes);
  if (!status.ok()) return status;
  status = new_catalog_holder(entries, out, EntryFill::by_caller);
  if (!status.ok()) return status;

  // A scratch page made already serves as the window. A fresh process has
  // none: the open still makes the process's scratch buffer, as it always
  // has, but leaves its pages untouched and reads through a heap block,
  // whose pages, freed at once, are the ones the schema read takes next.
  ScratchLease lease = take_made_scratch_page();
  if (lease.data == nullptr) give_scratch_page(take_scratch_page());
  uint8_t* const window = lease.data != nullptr ? lease.data : static_cast<uint8_t*>(mem_alloc(kCatalogReadWindow));
  auto give_back = [&]() {
    if (lease.data != nullptr) {
      give_scratch_page(lease);
    } else {
      mem_free(window);
    }
  };
  if (window == nullptr) {
    free_catalog_holder(*out);
    return status_of(ErrorCode::out_of_memory);
  }
  CatalogVersion* version = out->current;
  uint64_t loaded = 0;
  for (uint32_t i = 0; i < pages && loaded < entries; ++i) {
    uint64_t take = entries - loaded < kCatalogEntriesPerPage ? entries - loaded : kCatalogEntriesPerPage;
    status = load_copy_page(file, copy_page_offset(first_page, i), window, version, loaded, take, bytes);
    if (!status.ok()) {
      give_back();
      free_catalog_holder(*out);
      return status;
    }
    loaded += take;
  }
  give_back();
  version->entry_count = entries;

  FrameHolder& frames = out->frames;
  frames.copy_a = header.catalog_copy_a;
  frames.copy_b = header.catalog_copy_b;
  frames.pages_per_copy = pages;
  frames.compression_off = (header.feature_flags & kFeatureCompressionOff) != 0 ? 1 : 0;
  frames.file_end = bytes;
  frames.settled_end = bytes;
  frames.map.page_count = (bytes + kCatalogPageBytes - 1) / kCatalogPageBytes;
  frames.map_stale = 1;
  return status_ok();
}

namespace {

Status write_exact(FileRecord& file, uint64_t offset, const uint8_t* bytes, uint64_t length) {
  Outcome<uint64_t> wrote = file_write_at(file, offset, bytes, length);
  if (!wrote.status.ok()) return wrote.status;
  return wrote.value == length ? status_ok() : status_of(ErrorCode::io_error);
}

// Writes the blocks of copy page `page_index` that differ from `stored`, the
// page the file holds there, read back whole. A copy page mostly holds a few
// blocks of records, then zeros up to the trailer's block: when the file's
// page is zero between those ends too, only the ends are built and compared.
Status write_changed_copy_page(FileRecord& file, uint64_t offset, const CatalogVersion* version, uint32_t page_index,
                               uint8_t* built, const uint8_t* stored) {
  const uint64_t used = catalog_used_bytes(catalog_page_records(version, page_index));
  if (used >= kCatalogTrailerBlock ||
      page_used_length(std::span<const uint8_t>(stored + used, kCatalogTrailerBlock - used)) != 0) {
    build_catalog_page(version, page_index, built);
    return write_changed_blocks(file, offset, built, stored, kCatalogPageBytes);
  }
  (void)build_catalog_page_ends(version, page_index, built);
  Status status = write_changed_blocks(file, offset, built, stored, used);
  if (!status.ok()) return status;
  return write_changed_blocks(file, offset + kCatalogTrailerBlock, built + kCatalogTrailerBlock,
                              stored + kCatalogTrailerBlock, kCatalogPageBytes - kCatalogTrailerBlock);
}

constexpr uint64_t kMarkUnknown = ~uint64_t{0};

// The mark copy page `page_index` would carry for the version as it is now.
CopyPageMark page_mark_now(const CatalogVersion* version, uint32_t page_index) {
  CopyPageMark mark;
  mark.records = catalog_page_records(version, page_index);
  if (mark.records == 0) return mark;
  const uint64_t first = uint64_t{page_index} * kCatalogEntriesPerPage;
  const uint64_t last = first + mark.records - 1;
  mark.stamps[0] = version->chunks[first / kCatalogChunkEntries]->stamp;
  if (last / kCatalogChunkEntries != first / kCatalogChunkEntries) {
    mark.stamps[1] = version->chunks[last / kCatalogChunkEntries]->stamp;
  }
  return mark;
}

bool same_mark(const CopyPageMark& a, const CopyPageMark& b) {
  return a.records == b.records && a.stamps[0] == b.stamps[0] && a.stamps[1] == b.stamps[1];
}

// The marks of the copy at first_page, made afresh (every page unknown) when
// they were kept for another place or size; null when they cannot be had.
CopyPageMark* copy_marks_for(FrameHolder& frames, bool copy_b, uint32_t first_page, uint32_t pages) {
  CopyMarks& copy = frames.copy_marks[copy_b ? 1 : 0];
  if (copy.marks != nullptr && copy.first_page == first_page && copy.pages == pages) return copy.marks;
  copy_marks_drop(copy);
  auto* marks = static_cast<CopyPageMark*>(mem_alloc(uint64_t{pages} * sizeof(CopyPageMark)));
  if (marks == nullptr) return nullptr;
  for (uint32_t i = 0; i < pages; ++i) {
    marks[i] = CopyPageMark{};
    marks[i].records = kMarkUnknown;
  }
  copy.marks = marks;
  copy.first_page = first_page;
  copy.pages = pages;
  return marks;
}

// Whether the file's page at `offset` is the page the version builds (for the
// debug check of a skipped page).
[[maybe_unused]] bool copy_page_matches(FileRecord& file, uint64_t offset, const CatalogVersion* version,
                                        uint32_t page_index, uint8_t* built, uint8_t* stored) {
  Outcome<uint64_t> got = file_read_at(file, offset, stored, kCatalogPageBytes);
  if (!got.status.ok() || got.value != kCatalogPageBytes) return false;
  build_catalog_page(version, page_index, built);
  return std::memcmp(built, stored, kCatalogPageBytes) == 0;
}

// Whether the kept entries have room for `records`, grown to it if not (kept
// as they are): sized to the catalog, not to a full page, so a small
// database keeps little.
bool kept_entries_fit(CopyMarks& copy, uint64_t records) {
  if (copy.first_entries != nullptr && copy.first_room >= records) return true;
  if (records > kCatalogEntriesPerPage) return false;
  uint64_t room = copy.first_room < 64 ? 64 : copy.first_room;
  while (room < records) room *= 2;
  if (room > kCatalogEntriesPerPage) room = kCatalogEntriesPerPage;
  auto* grown = static_cast<uint8_t*>(mem_realloc(copy.first_entries, room * sizeof(CatalogEntry)));
  if (grown == nullptr) return false;
  copy.first_entries = grown;
  copy.first_room = room;
  return true;
}

// Keeps copy page 0 as the version builds it, which is what the file holds
// there once it was written or compared: the next commit patches it. Without
// the memory nothing is kept, and the next commit reads the page back.
void keep_first_copy_page(CopyMarks& copy, const CatalogVersion* version) {
  const uint64_t records = catalog_page_records(version, 0);
  if (copy.first_image == nullptr) copy.first_image = static_cast<uint8_t*>(mem_alloc(kCatalogPageBytes));
  if (copy.first_image == nullptr || !kept_entries_fit(copy, records)) {
    mem_free(copy.first_image);
    mem_free(copy.first_entries);
    copy.first_image = nullptr;
    copy.first_entries = nullptr;
    copy.first_room = 0;
    copy.first_records = 0;
    return;
  }
  build_catalog_page(version, 0, copy.first_image);
  for (uint64_t e = 0; e < records; ++e) {
    std::memcpy(copy.first_entries + e * sizeof(CatalogEntry), cat_get(version, e), sizeof(CatalogEntry));
  }
  copy.first_records = records;
}

// Writes copy page 0 from its kept image: the entries that differ from the
// ones it was packed from are packed into it, the trailer's CRC is redone,
// and the 4 KiB blocks that changed are written (runs of them in one write).
// The image then holds what the file holds, as a read back would have shown.
Status write_first_copy_page_kept(FileRecord& file, uint64_t offset, const CatalogVersion* version, CopyMarks& copy) {
  constexpr uint64_t kBlocks = kCatalogPageBytes / kCatalogWriteBlockBytes;
  static_assert(kBlocks == 64, "one dirty bit per block of a copy page");
  uint8_t* image = copy.first_image;
  const uint64_t records = catalog_page_records(version, 0);
  uint64_t dirty = 0;
  // The CRC is linear: each changed record moves it by the CRC of the
  // change carried across the bytes after it, so the untouched records are
  // never summed again.
  uint32_t crc = load_u32_le(kCatalogPageBytes, image, kCatalogCrcOffset);
  auto replace = [&](uint64_t e, const uint8_t* record) {
    uint8_t* at = image + e * kCatalogRecordBytes;
    uint8_t change[kCatalogRecordBytes];
    for (uint64_t b = 0; b < kCatalogRecordBytes; ++b) change[b] = at[b] ^ record[b];
    const uint64_t after = kCatalogTrailerOffset - (e + 1) * kCatalogRecordBytes;
    crc ^= crc32_register_after_zeros(crc32_update(0, kCatalogRecordBytes, change), after);
    std::memcpy(at, record, kCatalogRecordBytes);
    dirty |= uint64_t{1} << (e * kCatalogRecordBytes / kCatalogWriteBlockBytes);
  };
  for (uint64_t e = 0; e < records; ++e) {
    const CatalogEntry* now = cat_get(version, e);
    uint8_t* held = copy.first_entries + e * sizeof(CatalogEntry);
    if (e < copy.first_records && std::memcmp(held, now, sizeof(CatalogEntry)) == 0) continue;
    std::memcpy(held, now, sizeof(CatalogEntry));
    uint8_t record[kCatalogRecordBytes];
    pack_catalog_entry(*now, record);
    if (std::memcmp(image + e * kCatalogRecordBytes, record, kCatalogRecordBytes) != 0) replace(e, record);
  }
  static constexpr uint8_t kZeroRecord[kCatalogRecordBytes] = {};
  for (uint64_t e = records; e < copy.first_records; ++e) {
    if (std::memcmp(image + e * kCatalogRecordBytes, kZeroRecord, kCatalogRecordBytes) != 0) replace(e, kZeroRecord);
  }
  copy.first_records = records;
  if (load_u32_le(kCatalogPageBytes, image, kCatalogCrcOffset) != crc) {
    store_u32_le(kCatalogPageBytes, image, kCatalogCrcOffset, crc);
    dirty |= uint64_t{1} << (kBlocks - 1);
  }
  for (uint64_t block = 0; block < kBlocks;) {
    if (((dirty >> block) & 1) == 0) {
      ++block;
      continue;
    }
    uint64_t end = block + 1;
    while (end < kBlocks && ((dirty >> end) & 1) != 0) ++end;
    Status status = write_exact(file, offset + block * kCatalogWriteBlockBytes, image + block * kCatalogWriteBlockBytes,
                                (end - block) * kCatalogWriteBlockBytes);
    if (!status.ok()) return status;
    block = end;
  }
  return status_ok();
}

// Copy pages whose chunks kept the stamps they had when this writer last
// wrote or compared that page are neither read nor built: every write of an
// entry takes its chunk a new stamp, and every way the file's page could
// have changed since (a failed write or sync, another writer's commit, which
// makes this one reload, a move of the copies) forgets the marks. The
// others are read back and only their differing blocks written.
Status write_copy_pages(FileRecord& file, const FileHeader& header, CatalogHolder& holder, bool other_copy,
                        bool skip_same) {
  bool to_b = other_copy ? header.current_copy == 0 : header.current_copy == 1;
  uint32_t first_page = to_b ? header.catalog_copy_b : header.catalog_copy_a;
  uint32_t pages = header.catalog_pages;
  if (uint64_t{catalog_entry_count(holder)} > uint64_t{pages} * kCatalogEntriesPerPage || first_page == 0) {
    return status_of(ErrorCode::internal_error);
  }
  PageBuffers buffers;
  if (!buffers) return status_of(ErrorCode::out_of_memory);
  uint8_t* const built = buffers.first();
  uint8_t* const stored = buffers.second();
  CopyPageMark* marks = copy_marks_for(holder.frames, to_b, first_page, pages);
  for (uint32_t i = 0; i < pages; ++i) {
    uint64_t offset = copy_page_offset(first_page, i);
    const CopyPageMark now = page_mark_now(holder.current, i);
    if (skip_same && marks != nullptr && same_mark(marks[i], now)) {
      ZEQ_INVARIANT(copy_page_matches(file, offset, holder.current, i, built, stored),
                    "catalog_pages: a copy page skipped for its chunks' stamps holds what the catalog builds");
      continue;
    }
    Status status;
    bool done = false;
    CopyMarks& copy = holder.frames.copy_marks[to_b ? 1 : 0];
    // The catalog may have grown past what the kept entries have room for.
    const bool patched = skip_same && i == 0 && marks != nullptr && copy.first_image != nullptr &&
                         kept_entries_fit(copy, catalog_page_records(holder.current, 0));
    if (patched) {
      status = write_first_copy_page_kept(file, offset, holder.current, copy);
      ZEQ_INVARIANT(!status.ok() || copy_page_matches(file, offset, holder.current, i, built, stored),
                    "catalog_pages: a copy page patched from its kept image holds what the catalog builds");
      done = true;
    }
    if (!done && skip_same) {
      Outcome<uint64_t> got = file_read_at(file, offset, stored, kCatalogPageBytes);
      if (got.status.ok() && got.value == kCatalogPageBytes) {
        status = write_changed_copy_page(file, offset, holder.current, i, built, stored);
        done = true;
      }
    }
    if (!done) {
      build_catalog_page(holder.current, i, built);
      status = write_exact(file, offset, built, kCatalogPageBytes);
      if (status.ok() && offset + kCatalogPageBytes > holder.frames.file_end) {
        holder.frames.file_end = offset + kCatalogPageBytes;
      }
    }
    if (!status.ok()) {
      copy_marks_forget(holder.frames);
      return status;
    }
    if (marks != nullptr) {
      marks[i] = now;
      if (i == 0 && !patched) keep_first_copy_page(copy, holder.current);
    }
  }
  return status_ok();
}

}  // namespace

Status write_changed_blocks(FileRecord& file, uint64_t offset, const uint8_t* bytes, const uint8_t* stored,
                            uint64_t length) {
  constexpr uint64_t kBlock = kCatalogWriteBlockBytes;
  uint64_t run_start = 0;
  bool in_run = false;
  for (uint64_t at = 0; at < length; at += kBlock) {
    const uint64_t span = length - at < kBlock ? length - at : kBlock;
    if (std::memcmp(bytes + at, stored + at, span) != 0) {
      if (!in_run) run_start = at;
      in_run = true;
      continue;
    }
    if (in_run) {
      Status status = write_exact(file, offset + run_start, bytes + run_start, at - run_start);
      if (!status.ok()) return status;
      in_run = false;
    }
  }
  return in_run ? write_exact(file, offset + run_start, bytes + run_start, length - run_start) : status_ok();
}

Status write_catalog_copy(FileRecord& file, const FileHeader& header, CatalogHolder& holder, bool other_copy) {
  return write_copy_pages(file, header, holder, other_copy, true);
}

Status write_catalog_copy_whole(FileRecord& file, const FileHeader& header, CatalogHolder& holder, bool other_copy) {
  return write_copy_pages(file, header, holder, other_copy, false);
}

Status rebuild_frame_map(CatalogHolder& holder) {
  FrameHolder& frames = holder.frames;
  if (frames.map_stale == 0) return status_ok();
  Status status = framemap_rebuild_begin(frames);
  if (!status.ok()) return status;
  const uint64_t pages = frames.map.page_count;
  const uint32_t count = catalog_entry_count(holder);
  for (uint32_t page = 0; page < count; ++page) {
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry->size_class == 0) continue;
    if (entry->kind == kPageKindRetired && entry->frame_page >= pages) {
      // The file was cut below this retired frame (a trim after an
      // interrupted commit): its place may be handed out again, so the entry
      // must not name it any more, or freeing it later would free another
      // page's frame.
      CatalogChunk* chunk = catalog_chunk_mut(holder, page / kCatalogChunkEntries);
      if (chunk == nullptr) return status_of(ErrorCode::out_of_memory);
      CatalogEntry& cut = chunk->entries[page % kCatalogChunkEntries];
      cut.frame_page = 0;
      cut.slot = 0;
      cut.size_class = 0;
      continue;
    }
    status = frame_claim(frames.map, FrameRef{entry->frame_page, entry->slot, entry->size_class});
    if (!status.ok()) return status;
  }
  return framemap_rebuild_finish(frames);
}

Status grow_catalog_copies(FileHeader& header, CatalogHolder& holder, uint32_t entries_per_page) {
  if (entries_per_page == 0) return status_of(ErrorCode::internal_error);
  uint64_t needed = (uint64_t{catalog_entry_count(holder)} + entries_per_page - 1) / entries_per_page;
  uint64_t have = header.catalog_pages;
  if (have >= needed) return status_ok();
  uint64_t size = have < 1 ? 1 : have;
  while (size < needed) size *= 2;

  Status status = rebuild_frame_map(holder);
  if (!status.ok()) return status;
  FrameHolder& frames = holder.frames;
  uint64_t first = frames.map.page_count < 1 ? 1 : frames.map.page_count;
  if (first + 2 * size > UINT32_MAX) return status_of(ErrorCode::file_size_limit);
  if (!framemap_mark_pages(frames.map, first, size) || !framemap_mark_pages(frames.map, first + size, size)) {
    frames.map_stale = 1;  // partly marked: the next use rebuilds it
    return status_of(ErrorCode::out_of_memory);
  }
  frames.old_copy_a = frames.copy_a;
  frames.old_copy_b = frames.copy_b;
  frames.old_pages_per_copy = frames.pages_per_copy;
  frames.copy_a = static_cast<uint32_t>(first);
  frames.copy_b = static_cast<uint32_t>(first + size);
  frames.pages_per_copy = static_cast<uint32_t>(size);
  header.catalog_copy_a = frames.copy_a;
  header.catalog_copy_b = frames.copy_b;
  header.catalog_pages = frames.pages_per_copy;
  return status_ok();
}

void revert_catalog_growth(const FileHeader& published, CatalogHolder& holder) {
  FrameHolder& frames = holder.frames;
  if (frames.copy_a == published.catalog_copy_a && frames.copy_b == published.catalog_copy_b &&
      frames.pages_per_copy == published.catalog_pages) {
    return;
  }
  frames.copy_a = published.catalog_copy_a;
  frames.copy_b = published.catalog_copy_b;
  frames.pages_per_copy = published.catalog_pages;
  frames.old_copy_a = 0;
  frames.old_copy_b = 0;
  frames.old_pages_per_copy = 0;
  frames.map_stale = 1;  // the fresh runs were marked as system pages
}

// ---- Commit-time entries ------------------------------------------------------

Status retire_deferred_frames(CatalogHolder& holder, uint64_t commit_stamp) {
  DeferredFrames& deferred = holder.frames.deferred;
  bool stopped = false;
  for (uint64_t i = 0; i < deferred.count && !stopped; ++i) {
    const FrameRef ref = deferred.frames[i];
    if (ref.size_class == 0) continue;
    if (ref.page > holder.frames.retired_top_page) holder.frames.retired_top_page = ref.page;
    uint32_t count = catalog_entry_count(holder);
    uint32_t found = count;
    if (holder.freed_failed == 0) {
      for (uint32_t p = holder.first_free; p < count; ++p) {
        const CatalogEntry* entry = cat_get(holder, p);
        if (entry->kind == kPageKindFree && !catalog_bitmap_test(holder.freed, p)) {
          found = p;
          break;
        }
      }
    }
    holder.first_free = found;
    if (found < count && catalog_chunk_mut(holder, found / kCatalogChunkEntries) == nullptr) found = count;
    if (found == count) {
      if (count >= kCatalogMaxEntries || !catalog_reserve(holder, uint64_t{count} + 1)) {
        stopped = true;
        break;
      }
      CatalogEntry* appended = cat_mut(holder, count);
      if (cat_is_scratch(holder, appended)) {
        stopped = true;
        break;
      }
      *appended = CatalogEntry{};
      holder.current->entry_count = count + 1;
    }
    catalog_set_page_owner(holder, found, kPageKindRetired, 0);
    CatalogEntry* entry = cat_mut(holder, found);
    entry->frame_page = ref.page;
    entry->slot = ref.slot;
    entry->size_class = ref.size_class;
    entry->compressed = 0;
    entry->stored_length = 0;
    entry->stride = 0;
    entry->low = commit_stamp;
    entry->high = deferred.generations[i];
  }
  if (stopped) deferred.failed = 1;
  deferred_frames_clear(holder.frames);
  return status_ok();
}

Outcome<uint32_t> catalog_append_entry(FileHeader&, CatalogHolder& holder) {
  Outcome<uint32_t> out;
  uint32_t n = catalog_entry_count(holder);
  if (holder.current == nullptr) {
    out.status = status_of(ErrorCode::internal_error);
    return out;
  }
  if (n >= kCatalogMaxEntries) {
    out.status = status_of(ErrorCode::file_size_limit);
    return out;
  }
  if (!catalog_reserve(holder, uint64_t{n} + 1)) {
    out.status = status_of(ErrorCode::out_of_memory);
    return out;
  }
  // A refused chunk copy hands out the scratch entry: the count must not
  // grow over an entry that was never written.
  CatalogEntry* entry = cat_mut(holder, n);
  if (cat_is_scratch(holder, entry)) {
    out.status = status_of(ErrorCode::out_of_memory);
    return out;
  }
  *entry = CatalogEntry{};
  holder.current->entry_count = n + 1;
  out.value = n;
  return out;
}

void note_written_page(CatalogHolder& holder, uint32_t page, uint16_t table_id, uint32_t row_width,
                       const uint8_t text_levels[16], const uint8_t blob_bits[8]) {
  if (holder.pinned != 0) return;
  WrittenPageLog& log = holder.written;
  WrittenPageItem item;
  item.page = page;
  item.table_id = table_id;
  item.row_width = row_width;
  std::memcpy(item.text_levels, text_levels, sizeof(item.text_levels));
  std::memcpy(item.blob_bits, blob_bits, sizeof(item.blob_bits));
  if (log.count > 0 && log.items[log.count - 1].page == page) {
    log.items[log.count - 1] = item;
    return;
  }
  if (log.count >= kWrittenLogMaxItems) {
    log.out_of_memory = 1;
    return;
  }
  if (log.count == log.capacity) {
    uint64_t capacity = log.capacity == 0 ? kWrittenLogInitialCapacity : uint64_t{log.capacity} * 2;
    if (capacity > kWrittenLogMaxItems) capacity = kWrittenLogMaxItems;
    auto* grown = static_cast<WrittenPageItem*>(mem_realloc(log.items, capacity * sizeof(WrittenPageItem)));
    if (grown == nullptr) {
      log.out_of_memory = 1;
      return;
    }
    log.items = grown;
    log.capacity = static_cast<uint32_t>(capacity);
  }
  log.items[log.count++] = item;
}

// ---- Page heads -----------------------------------------------------------------

uint64_t stamp_page_head(uint8_t* image, uint32_t page, uint16_t owner, uint8_t kind) {
  // The body's CRC over its bytes up to the last non-zero one, the zeros
  // after it carried across.
  const uint64_t body = kCatalogPageBytes - kCatalogRecordBytes;
  const uint8_t* start = image + kCatalogRecordBytes;
  const uint64_t used = page_used_length(std::span<const uint8_t>(start, body));
  const uint64_t check = ~crc64_register_after_zeros(crc64_update(~uint64_t{0}, used, start), body - used);
  store_u64_le(kCatalogPageBytes, image, 30, check);
  store_u32_le(kCatalogPageBytes, image, 46, page);
  store_u16_le(kCatalogPageBytes, image, 50, owner);
  store_u8(kCatalogPageBytes, image, 52, kind);
  if (used != 0) return kCatalogRecordBytes + used;
  return page_used_length(std::span<const uint8_t>(image, kCatalogRecordBytes));
}

}  // namespace zeq
