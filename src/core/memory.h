// The accounted allocator and the process-wide memory budget.
//
// Every allocation of the engine reserves its size in one MemoryBudget before
// it asks the heap, and releases exactly that size when it frees. A refused
// reservation is reported by the allocating code as 40002 (out_of_memory).
//
// Invariants:
//  1. in_use is the sum of the sizes of live accounted blocks plus the
//     headerless accounted buffers (scratch buffers); headers are not charged.
//  2. A reservation never brings in_use past a non-zero limit (equality is
//     allowed) and never wraps past 2^64; a refused one changes only refusals.
//  3. Pressure is raised once per upward crossing of the soft threshold and
//     consumed by exactly one memory_relief.
//  4. The host callback hears of refusals at most once per clock second,
//     process-wide, on the refused thread, inside the refused reservation.
//
// All threads share the budget without a lock: in_use moves by
// compare-and-swap and atomic subtraction, counters by atomic increments.
//
// A block from mem_alloc/mem_realloc carries a 16-byte MemBlockHeader and is
// freed only by mem_free (or mem_free_slice), never by the plain heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error_code.h"
#include "zeq.h"

namespace zeq {

struct MemBlockHeader {
  uint64_t size;  // bytes asked for, header excluded; the amount charged
  uint64_t tag;   // kMemBlockTag: the bytes "IQEZ" then four zeros
};
static_assert(sizeof(MemBlockHeader) == 16);
static_assert(offsetof(MemBlockHeader, size) == 0);
static_assert(offsetof(MemBlockHeader, tag) == 8);
constexpr uint64_t kMemBlockTag = 0x5A455149ULL;  // little-endian 'I' 'Q' 'E' 'Z' 0 0 0 0

// The host's report; its layout is the host interface's ZeqMemoryInfo.
using MemoryInfo = ZeqMemoryInfo;
using MemoryHostCallback = ZeqMemoryCallback;
using OverBudgetHook = void (*)(uint64_t requested);

enum class LimitSource : uint32_t {
  none = 0,
  physical_half = 1,
  environment = 2,
  host = 3,
  environment_invalid = 4,
};

constexpr uint32_t kCensusSlotCount = 2048;

struct CensusSlot {
  std::atomic<const char*> name{nullptr};
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> bytes{0};
};

struct MemoryBudget {
  std::atomic<uint64_t> in_use{0};
  std::atomic<uint64_t> peak{0};
  std::atomic<uint64_t> limit{0};
  std::atomic<uint32_t> limit_source{0};
  std::atomic<uint32_t> soft_threshold{85};
  std::atomic<uint32_t> armed{1};
  std::atomic<uint32_t> pressure{0};
  std::atomic<uint64_t> refusals{0};
  std::atomic<uint64_t> blocks_allocated{0};
  std::atomic<uint64_t> blocks_freed{0};
  std::atomic<uint64_t> reliefs{0};
  std::atomic<int64_t> notify_second{0};
  std::atomic<OverBudgetHook> over_budget_hook{nullptr};
  // The callback and its user pointer change together under host_spin, so a
  // notification never pairs a new callback with an old user pointer.
  std::atomic<int32_t> host_spin{0};
  MemoryHostCallback host_callback = nullptr;
  void* host_user = nullptr;
  std::atomic<uint8_t> initialised{0};
  CensusSlot census[kCensusSlotCount];
};

// The one budget of the process.
MemoryBudget& memory_budget();

// Charges n bytes; false when refused (over the limit, or the sum would wrap).
bool mem_reserve(uint64_t n);
// Memory held only to save work (the shared page cache): on a refused
// reservation the hook is asked to give back at least `wanted` bytes and the
// reservation is tried once more, so that cached pages never cost a caller
// its memory. The hook must not wait for a lock (it may be called from under
// any lock) and answers the bytes it gave back.
using MemoryReclaimHook = uint64_t (*)(uint64_t wanted);
void set_memory_reclaim_hook(MemoryReclaimHook hook);

// Gives n bytes back and re-tests the soft threshold. More than is in use
// clamps the count at zero; the first such release of the process puts 90001
// into the thread's last error.
void mem_release(uint64_t n);

// Accounted block of n bytes (n = 0 gives a valid block), 16-byte aligned, and
// 64-byte aligned from 4 KiB; null when refused. The caller reports 40002.
void* mem_alloc(uint64_t n);
void mem_free(void* block);  // nothing for null
// Old block stays valid and charged on failure; null block allocates.
void* mem_realloc(void* block, uint64_t n);
// The payload size of a block from mem_alloc.
uint64_t mem_block_size(const void* block);

// Two words {length, pointer} whose pointer is a block from mem_alloc.
struct MemSlice {
  uint64_t length;
  void* data;
};
static_assert(sizeof(MemSlice) == 16);
// Frees the block (when not null) and zeroes both words.
void mem_free_slice(MemSlice* slice);

// One-time set-up of the limit (host, ZEQ_MEMORY_LIMIT, half the physical
// memory) and of the over-budget hook; cheap to call again. (The query-tree
// allocator charges the budget from the start without it: core/ast_alloc.h.)
void init_memory_budget();

// Size text: blanks, digits, an optional K/M/G/T (either case) directly after
// them, an optional B/b, then only blanks, CR and LF. False when it is not a
// size or does not fit 64 bits.
bool parse_memory_size(const char* text, uint64_t* out);

// The text for a limit source, as the out-of-memory message names it.
const char* memory_limit_source_name(uint32_t source);

// The counters as the host sees them.
MemoryInfo memory_info();

// Host settings, as the exports set them.
void set_memory_host_callback(MemoryHostCallback callback, void* user);
uint32_t set_memory_soft_threshold(uint32_t percent);  // stores min(percent, 100); answers the old one
void set_memory_limit(uint64_t bytes);                 // 0 = no limit; re-arms pressure
uint64_t memory_peak_reset();                          // answers the previous peak

// The installed over-budget hook: hands a snapshot of the counters and the
// refused size to the host's callback, when one is set.
void notify_memory_host(uint64_t requested);

// When pressure is raised, one caller consumes it and gives back the idle
// scratch buffers; what a handle holds beyond them (statistics, unpinned
// snapshot versions) is for the handle's own layers to give back. True for
// the caller that consumed it.
bool memory_relief();

// Allocation census: name (a static text, compared by address), count, bytes.
// No allocation path records here by default; a full census drops the note.
void census_record(const char* name, uint64_t bytes);
// Appends "name count bytes" lines to the file at path (UTF-8).
// invalid_argument for a null or empty path, io_error when it cannot be written.
ErrorCode census_write(const char* path);

// Process-wide scratch buffers: a claim word taken by compare-and-swap 0 -> 1
// and given back by exchange to 0, and the buffer (kScratchBufferBytes,
// headerless, from scratch_buffer_allocate), kept once made. A claimed slot's
// buffer belongs to its claimer alone.
constexpr uint32_t kScratchSlotCount = 8;
constexpr uint64_t kScratchBufferBytes = 524288;

struct ScratchSlot {
  std::atomic<int32_t> claim{0};
  std::atomic<uint8_t*> buffer{nullptr};
};

ScratchSlot* scratch_slots();               // kScratchSlotCount slots
uint8_t* scratch_buffer_allocate();         // null when refused
void scratch_buffer_free(uint8_t* buffer);  // nothing for null

// Accounted page slots: headerless buffers of kPageSlotBytes for decoded
// pages that are filled as soon as they are had (the shared page cache).
// They are carved eight to a huge-page region (platform/huge_pages.h), so
// that filling 100 MB of them faults some fifty times rather than 25,000;
// where no region can be mapped a slot is an ordinary headerless buffer.
// Each slot is charged kPageSlotBytes while it lives, as any block is; a
// region whose slots are all free goes back to the system, but one such
// region is kept for the next slot. Null when refused. Any thread.
constexpr uint64_t kPageSlotBytes = 262144;
void* mem_alloc_page_slot();
void mem_free_page_slot(void* slot);  // nothing for null
// Regions the slots hold mapped now, for tests.
uint32_t page_slot_regions();

// Zeroed page blocks: blocks as from mem_alloc (kPageBlockBytes, freed by
// mem_free or mem_realloc like any block) for pages that are built up in
// place, handed out zeroed. They are carved seven to a huge-page region, so
// that a fresh one is neither cleared nor faulted in 4 KiB at a time; a
// region whose blocks are all free goes back to the system, but one such
// region is kept. Where no region can be had the block comes from the heap,
// cleared. Null when refused. Any thread.
constexpr uint64_t kPageBlockBytes = 262144;
void* mem_alloc_zeroed_page_block();
// Regions the blocks hold mapped now, for tests.
uint32_t page_block_regions();

// STL allocator over the accounted blocks. A refusal throws std::bad_alloc,
// which every exported frame catches and reports as 40002.
template <class T>
struct AccountedAllocator {
  using value_type = T;
  static_assert(alignof(T) <= 16, "accounted blocks are 16-byte aligned");

  AccountedAllocator() noexcept = default;
  template <class U>
  AccountedAllocator(const AccountedAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* block = mem_alloc(static_cast<uint64_t>(count) * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) noexcept { mem_free(block); }

  template <class U>
  bool operator==(const AccountedAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using AccountedVector = std::vector<T, AccountedAllocator<T>>;
using AccountedString = std::basic_string<char, std::char_traits<char>, AccountedAllocator<char>>;

// A T in an accounted block; null when refused. Freed with mem_delete.
template <class T, class... Args>
T* mem_new(Args&&... args) {
  static_assert(alignof(T) <= 16, "accounted blocks are 16-byte aligned");
  void* block = mem_alloc(sizeof(T));
  if (block == nullptr) return nullptr;
  try {
    return new (block) T(std::forward<Args>(args)...);
  } catch (...) {
    mem_free(block);
    throw;
  }
}

template <class T>
void mem_delete(T* object) {
  if (object == nullptr) return;
  object->~T();
  mem_free(object);
}

}  // namespace zeq
