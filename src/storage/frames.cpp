#include "storage/frames.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "storage/page_codec.h"

namespace zeq {
namespace {

static_assert(kScratchLeaseBytes == kScratchBufferBytes);
static_assert(kFramePageBytes == kFrameClassBytes[3]);

[[noreturn]] void frames_defect(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

void check_class(uint8_t size_class) {
  if (size_class > 3) frames_defect("frames: a size class above 3");
}

// Grows the array to hold `needed` bytes, doubling from 256; new bytes zero.
bool framemap_grow(FrameMap& map, uint64_t needed) {
  if (needed <= map.length) return true;
  uint64_t size = map.length < kFrameMapInitialBytes ? kFrameMapInitialBytes : map.length;
  while (size < needed) {
    if (size > (UINT64_MAX >> 1)) return false;
    size <<= 1;
  }
  uint8_t* grown = static_cast<uint8_t*>(mem_realloc(map.bytes, size));
  if (grown == nullptr) return false;
  std::memset(grown + map.length, 0, size - map.length);
  map.bytes = grown;
  map.length = size;
  return true;
}

bool page_free(const FrameMap& map, uint64_t page) { return frame_byte_kind(frame_byte(map, page)) == kFrameKindFree; }

// The lowest free slot of a page of the class, or -1.
int free_slot_of_class(const FrameMap& map, uint64_t page, uint8_t size_class) {
  uint8_t byte = frame_byte(map, page);
  if (frame_byte_kind(byte) != size_class) return -1;
  uint8_t mask = frame_byte_mask(byte);
  for (uint32_t slot = 0; slot < kFramesPerPage[size_class]; ++slot) {
    if ((mask & (1u << slot)) == 0) return static_cast<int>(slot);
  }
  return -1;
}

void claim_or_die(FrameMap& map, const FrameRef& ref) {
  if (!frame_claim(map, ref).ok()) frames_defect("framemap_alloc: a free place was refused");
}

// The first page in [from, to) for which test answers true, or 0.
template <typename Test>
uint64_t first_page(uint64_t from, uint64_t to, Test test) {
  for (uint64_t page = from; page < to; ++page) {
    if (test(page)) return page;
  }
  return 0;
}

// Searches from the cursor to the page count, then from page 1 up to where
// the first search began: every page below the page count at most once.
template <typename Test>
uint64_t wrapped_search(const FrameMap& map, uint64_t cursor, Test test) {
  uint64_t start = cursor < 1 ? 1 : cursor;
  uint64_t found = first_page(start, map.page_count, test);
  if (found == 0) found = first_page(1, start < map.page_count ? start : map.page_count, test);
  return found;
}

bool deferred_grow(DeferredFrames& deferred) {
  if (deferred.count < deferred.capacity) return true;
  uint64_t capacity = deferred.capacity == 0 ? kDeferredInitialCapacity : deferred.capacity * 2;
  if (capacity > (UINT64_MAX / sizeof(FrameRef))) return false;
  FrameRef* frames = static_cast<FrameRef*>(mem_realloc(deferred.frames, capacity * sizeof(FrameRef)));
  if (frames == nullptr) return false;
  deferred.frames = frames;
  uint64_t* generations = static_cast<uint64_t*>(mem_realloc(deferred.generations, capacity * sizeof(uint64_t)));
  if (generations == nullptr) return false;  // the frames array keeps its larger size; harmless
  deferred.generations = generations;
  deferred.capacity = capacity;
  return true;
}

bool inside_current_copies(const FrameHolder& holder, uint64_t page) {
  uint64_t n = holder.pages_per_copy;
  return (page >= holder.copy_a && page < holder.copy_a + n) || (page >= holder.copy_b && page < holder.copy_b + n);
}

}  // namespace

uint8_t frame_byte(const FrameMap& map, uint64_t page) { return page < map.length ? map.bytes[page] : 0; }

uint64_t frame_offset(uint64_t page, uint32_t slot, uint8_t size_class) {
  check_class(size_class);
  return page * kFramePageBytes + static_cast<uint64_t>(slot) * kFrameClassBytes[size_class];
}

void frame_set(FrameMap& map, uint64_t page, uint8_t kind, uint8_t slot_mask) {
  if (page >= map.length) frames_defect("frame_set: a frame outside the map");
  map.bytes[page] = static_cast<uint8_t>((kind & 0x07) | (slot_mask << 4));
}

bool framemap_reset(FrameMap& map, uint64_t page_count) {
  if (!framemap_grow(map, page_count < 1 ? 1 : page_count)) return false;
  std::memset(map.bytes, 0, map.length);
  map.page_count = page_count < 1 ? 1 : page_count;
  for (uint64_t& cursor : map.cursors) cursor = 1;
  for (uint8_t& exhausted : map.class_exhausted) exhausted = 0;
  map.no_free_page = 0;
  frame_set(map, 0, kFrameKindSystem, 0);
  return true;
}

bool framemap_mark_pages(FrameMap& map, uint64_t first_page, uint64_t count) {
  if (count == 0) return true;
  if (first_page > UINT64_MAX - count) return false;
  uint64_t end = first_page + count;
  if (!framemap_grow(map, end)) return false;
  for (uint64_t page = first_page; page < end; ++page) frame_set(map, page, kFrameKindSystem, 0);
  if (map.page_count < end) map.page_count = end;
  return true;
}

Status frame_claim(FrameMap& map, const FrameRef& ref) {
  if (ref.size_class == 0 || ref.page == 0) return status_of(ErrorCode::corrupted);
  check_class(ref.size_class);
  if (ref.slot >= kFramesPerPage[ref.size_class]) return status_of(ErrorCode::corrupted);
  if (ref.page == UINT64_MAX || !framemap_grow(map, ref.page + 1)) return status_of(ErrorCode::out_of_memory);
  uint8_t byte = map.bytes[ref.page];
  uint8_t kind = frame_byte_kind(byte);
  uint8_t mask = frame_byte_mask(byte);
  uint8_t bit = static_cast<uint8_t>(1u << ref.slot);
  if ((kind != kFrameKindFree && kind != ref.size_class) || (mask & bit) != 0) {
    return status_of(ErrorCode::corrupted);
  }
  frame_set(map, ref.page, ref.size_class, static_cast<uint8_t>(mask | bit));
  if (map.page_count < ref.page + 1) map.page_count = ref.page + 1;
  return status_ok();
}

FrameRef framemap_alloc(FrameMap& map, uint8_t size_class) {
  if (size_class == 0) return FrameRef{};
  check_class(size_class);

  if (size_class <= 2 && map.class_exhausted[size_class] == 0) {
    uint64_t page = wrapped_search(map, map.cursors[size_class],
                                   [&](uint64_t p) { return free_slot_of_class(map, p, size_class) >= 0; });
    if (page != 0) {
      FrameRef ref{page, static_cast<uint8_t>(free_slot_of_class(map, page, size_class)), size_class};
      map.cursors[size_class] = page;
      claim_or_die(map, ref);
      return ref;
    }
    map.class_exhausted[size_class] = 1;
  }

  uint64_t page = 0;
  if (map.no_free_page == 0) {
    page = wrapped_search(map, map.cursors[0], [&](uint64_t p) { return page_free(map, p); });
    if (page != 0) {
      map.cursors[0] = page + 1;
    } else {
      map.no_free_page = 1;
    }
  }
  if (page == 0) {
    page = map.page_count < 1 ? 1 : map.page_count;
    if (page == UINT64_MAX || !framemap_grow(map, page + 1)) return FrameRef{};
  }
  FrameRef ref{page, 0, size_class};
  if (!frame_claim(map, ref).ok()) return FrameRef{};
  if (size_class <= 2) {
    map.cursors[size_class] = page;
    map.class_exhausted[size_class] = 0;
  }
  return ref;
}

FrameRef framemap_alloc_below(FrameMap& map, uint8_t size_class, uint64_t page_limit) {
  if (size_class == 0) return FrameRef{};
  check_class(size_class);
  uint64_t m = page_limit < map.page_count ? page_limit : map.page_count;
  for (uint64_t page = 1; page < m; ++page) {
    FrameRef ref{page, 0, size_class};
    if (page_free(map, page)) {
      // slot 0 of a free page
    } else if (size_class <= 2) {
      int slot = free_slot_of_class(map, page, size_class);
      if (slot < 0) continue;
      ref.slot = static_cast<uint8_t>(slot);
    } else {
      continue;
    }
    if (!frame_claim(map, ref).ok()) return FrameRef{};
    if (size_class <= 2) map.class_exhausted[size_class] = 0;
    return ref;
  }
  return FrameRef{};
}

void frame_release(FrameMap& map, const FrameRef& ref) {
  if (ref.size_class == 0 || ref.page == 0 || ref.page >= map.length) return;
  check_class(ref.size_class);
  if (ref.slot >= kFramesPerPage[ref.size_class]) return;
  uint8_t byte = map.bytes[ref.page];
  if (frame_byte_kind(byte) != ref.size_class) return;
  uint8_t mask = static_cast<uint8_t>(frame_byte_mask(byte) & ~(1u << ref.slot));
  map.class_exhausted[ref.size_class] = 0;
  if (mask != 0) {
    frame_set(map, ref.page, ref.size_class, mask);
  } else {
    frame_set(map, ref.page, kFrameKindFree, 0);
    map.no_free_page = 0;
  }
}

bool defer_frame(FrameHolder& holder, const FrameRef& ref, uint64_t pin_generation) {
  if (ref.size_class == 0) return true;
  DeferredFrames& deferred = holder.deferred;
  if (!deferred_grow(deferred)) {
    deferred.failed = 1;
    return false;
  }
  deferred.frames[deferred.count] = ref;
  deferred.generations[deferred.count] = pin_generation;
  ++deferred.count;
  return true;
}

void deferred_frames_clear(FrameHolder& holder) { holder.deferred.count = 0; }

void drop_old_catalog_pages(FrameHolder& holder) {
  if (holder.map_stale == 0) {
    FrameMap& map = holder.map;
    for (uint64_t i = 0; i < holder.old_pages_per_copy; ++i) {
      for (uint64_t page : {uint64_t{holder.old_copy_a} + i, uint64_t{holder.old_copy_b} + i}) {
        // Page 0 and the pages of the live copies stay system pages whatever
        // the superseded record says.
        if (page == 0 || page >= map.length || inside_current_copies(holder, page)) continue;
        if (frame_byte_kind(map.bytes[page]) == kFrameKindSystem) frame_set(map, page, kFrameKindFree, 0);
      }
    }
    map.no_free_page = 0;
  }
  holder.old_pages_per_copy = 0;
}

Status framemap_rebuild_begin(FrameHolder& holder) {
  FrameMap& map = holder.map;
  if (!framemap_reset(map, map.page_count)) return status_of(ErrorCode::out_of_memory);
  if (!framemap_mark_pages(map, holder.copy_a, holder.pages_per_copy) ||
      !framemap_mark_pages(map, holder.copy_b, holder.pages_per_copy) ||
      !framemap_mark_pages(map, holder.old_copy_a, holder.old_pages_per_copy) ||
      !framemap_mark_pages(map, holder.old_copy_b, holder.old_pages_per_copy)) {
    return status_of(ErrorCode::out_of_memory);
  }
  return status_ok();
}

Status framemap_rebuild_finish(FrameHolder& holder) {
  const DeferredFrames& deferred = holder.deferred;
  for (uint64_t i = 0; i < deferred.count; ++i) {
    Status status = frame_claim(holder.map, deferred.frames[i]);
    if (!status.ok()) return status;
  }
  holder.map_stale = 0;
  return status_ok();
}

Status trim_after_commit(FileRecord& file, FrameHolder& holder, uint64_t new_stamp, const FrameCatalogHooks& hooks) {
  holder.oldest_reader_stamp = oldest_reader_stamp(file, new_stamp);
  drop_old_catalog_pages(holder);
  if (holder.deferred.failed != 0) {
    holder.deferred.failed = 0;
    holder.map_stale = 1;
  }
  if (holder.map_stale != 0) {
    if (hooks.rebuild_map == nullptr) return status_of(ErrorCode::internal_error);
    Status status = hooks.rebuild_map(hooks.user, holder);
    if (!status.ok()) return status;
  }
  uint64_t pin_bound = hooks.oldest_pin_generation != nullptr ? hooks.oldest_pin_generation(hooks.user) : UINT64_MAX;
  // -1 (nobody reads at or below the new stamp) bounds nothing.
  uint64_t reader_bound = static_cast<uint64_t>(holder.oldest_reader_stamp);
  if (hooks.free_retired != nullptr) hooks.free_retired(hooks.user, holder, pin_bound, reader_bound);

  FrameMap& map = holder.map;
  const uint64_t mapped = map.page_count < map.length ? map.page_count : map.length;
  uint64_t end = mapped;
  while (end >= 2 && page_free(map, end - 1)) --end;
  if (end < 1) end = 1;
  // A last page that only this commit gave up stays: a page rewritten by
  // every commit takes two in turn, and when the other one is the last page,
  // cutting it would make the next commit grow the file again (a length
  // change its sync must carry) and write that page whole instead of only its
  // changed blocks. A later commit that does not give it up again cuts it.
  const uint64_t retired_top = holder.retired_top_page;
  holder.retired_top_page = 0;
  if (mapped - end == 1 && retired_top == end && mapped * kFramePageBytes == holder.file_end) return status_ok();
  uint64_t length = end * kFramePageBytes;
  if (length == holder.file_end) return status_ok();
  Status status = file_set_length(file, length);
  if (!status.ok()) return status;
  map.page_count = end;
  holder.file_end = length;
  return status_ok();
}

void frame_note_filled(FrameHolder& holder, const FrameRef& ref, uint8_t kind, uint16_t owner) {
  if (ref.size_class == 0 || ref.page == 0) return;
  uint32_t at = 0;
  while (at < holder.recent_count &&
         !(holder.recent[at].frame.page == ref.page && holder.recent[at].frame.slot == ref.slot &&
           holder.recent[at].frame.size_class == ref.size_class)) {
    ++at;
  }
  if (at == holder.recent_count && holder.recent_count == kRecentFrames) at = 0;  // the oldest goes
  if (at == holder.recent_count) ++holder.recent_count;
  for (uint32_t i = at + 1; i < holder.recent_count; ++i) holder.recent[i - 1] = holder.recent[i];
  holder.recent[holder.recent_count - 1] = RecentFrame{ref, owner, kind};
}

FrameRef framemap_take_filled_before(FrameHolder& holder, uint8_t size_class, uint8_t kind, uint16_t owner) {
  if (size_class == 0) return FrameRef{};
  for (uint32_t i = holder.recent_count; i-- > 0;) {
    const RecentFrame& noted = holder.recent[i];
    if (noted.frame.size_class != size_class || noted.kind != kind || noted.owner != owner) continue;
    const uint8_t byte = frame_byte(holder.map, noted.frame.page);
    const uint8_t page_kind = frame_byte_kind(byte);
    if ((page_kind != kFrameKindFree && page_kind != size_class) ||
        (frame_byte_mask(byte) & (1u << noted.frame.slot)) != 0) {
      continue;
    }
    if (!frame_claim(holder.map, noted.frame).ok()) continue;
    return noted.frame;
  }
  return FrameRef{};
}

void copy_marks_drop(CopyMarks& copy) {
  mem_free(copy.marks);
  mem_free(copy.first_image);
  mem_free(copy.first_entries);
  copy = CopyMarks{};
}

void copy_marks_forget(FrameHolder& holder) {
  for (CopyMarks& copy : holder.copy_marks) copy_marks_drop(copy);
}

void framemap_free(FrameHolder& holder) {
  copy_marks_forget(holder);
  mem_free(holder.map.bytes);
  mem_free(holder.deferred.frames);
  mem_free(holder.deferred.generations);
  if (holder.encode_cache != nullptr) {
    free_page_encode_cache(holder.encode_cache);
    mem_delete(holder.encode_cache);
  }
  mem_free(holder.build_page);
  mem_free(holder.kept_rowmap.image);
  holder = FrameHolder{};
}

uint8_t* frame_build_page(FrameHolder& holder) {
  if (holder.build_page == nullptr) holder.build_page = static_cast<uint8_t*>(mem_alloc(kFramePageBytes));
  return holder.build_page;
}

uint8_t* frame_kept_rowmap_page(FrameHolder& holder) {
  KeptRowMapImage& kept = holder.kept_rowmap;
  if (kept.image == nullptr) {
    kept = KeptRowMapImage{};
    kept.image = static_cast<uint8_t*>(mem_alloc(kFramePageBytes));
  }
  return kept.image;
}

ScratchLease take_scratch_page() {
  ScratchSlot* slots = scratch_slots();
  for (uint32_t i = 0; i < kScratchSlotCount; ++i) {
    int32_t expected = 0;
    if (!slots[i].claim.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    uint8_t* buffer = slots[i].buffer.load(std::memory_order_acquire);
    if (buffer == nullptr) {
      buffer = scratch_buffer_allocate();
      if (buffer == nullptr) {
        slots[i].claim.exchange(0, std::memory_order_release);
        return ScratchLease{};
      }
      slots[i].buffer.store(buffer, std::memory_order_release);
    }
    return ScratchLease{kScratchLeaseBytes, buffer};
  }
  uint8_t* own = static_cast<uint8_t*>(mem_alloc(kScratchLeaseBytes));
  if (own == nullptr) return ScratchLease{};
  return ScratchLease{kScratchLeaseBytes, own};
}

void give_scratch_page(ScratchLease lease) {
  if (lease.data == nullptr) return;
  ScratchSlot* slots = scratch_slots();
  for (uint32_t i = 0; i < kScratchSlotCount; ++i) {
    if (slots[i].buffer.load(std::memory_order_acquire) == lease.data) {
      slots[i].claim.exchange(0, std::memory_order_release);
      return;
    }
  }
  mem_free(lease.data);
}

}  // namespace zeq
