/*
 * Charges allocations against one process-wide atomic byte budget and provides the memory behind
 * them. An allocation reserves its bytes first, then takes them from the heap or a mapped
 * huge-page region, and gives the reservation back if that fails. A reservation over the limit
 * asks the reclaim hook once, then is refused and may notify the host. Crossing the soft threshold
 * just raises a flag, which memory_relief later consumes by freeing idle scratch buffers. Regions
 * are tracked as bit masks under two mutexes, and reservations are made outside those locks
 * because a reclaim can free memory through them.
 */
#include "core/memory.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/invariant.h"
#include "core/status.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/huge_pages.h"
#include "platform/system_memory.h"

namespace zeq {

static_assert(std::endian::native == std::endian::little, "the block tag is written as a little-endian word");
// notify_memory_host passes a pointer to this struct to the host's callback, so its size and
// offsets are part of an interface and are pinned here.
static_assert(sizeof(MemoryInfo) == 64);
static_assert(offsetof(MemoryInfo, in_use) == 0);
static_assert(offsetof(MemoryInfo, peak) == 8);
static_assert(offsetof(MemoryInfo, limit) == 16);
static_assert(offsetof(MemoryInfo, refusals) == 24);
static_assert(offsetof(MemoryInfo, live_blocks) == 32);
static_assert(offsetof(MemoryInfo, limit_source) == 40);
static_assert(offsetof(MemoryInfo, soft_threshold) == 48);
static_assert(offsetof(MemoryInfo, reliefs) == 56);

namespace {

// Constant initialisation makes the budget usable by allocations that run before dynamic
// initialisers.
constinit MemoryBudget g_budget;
constinit ScratchSlot g_scratch[kScratchSlotCount];
constinit std::atomic<bool> g_release_overrun{false};

constexpr uint64_t kHeaderBytes = sizeof(MemBlockHeader);
// The least limit whose hundredfold does not fit 64 bits.
constexpr uint64_t kWideLimit = 184467440737095517ULL;

// Valid for blocks of mem_alloc, mem_realloc and mem_alloc_zeroed_page_block. Page slots and
// scratch buffers carry no header and must not come here.
MemBlockHeader* header_of(const void* block) {
  return reinterpret_cast<MemBlockHeader*>(static_cast<uint8_t*>(const_cast<void*>(block)) - kHeaderBytes);
}

// Records the payload size without the header and returns the payload's address, just behind the
// header.
void* stamp_header(void* raw, uint64_t n) {
  auto* header = static_cast<MemBlockHeader*>(raw);
  header->size = n;
  header->tag = kMemBlockTag;
  return static_cast<uint8_t*>(raw) + kHeaderBytes;
}

// Blocks of this size and more start on a 64-byte boundary: the kernel copies
// a read into a buffer that is not 32-byte aligned an order of magnitude more
// slowly, and page buffers are read into all the time. The size in the header
// tells the two kinds apart.
constexpr uint64_t kAlignedBlockBytes = 4096;
// A whole 64-byte lead keeps the payload on the boundary; the header sits at the lead's end,
// directly before the payload.
constexpr uint64_t kAlignedLead = 64;

// Adds the lead and rounds up to a multiple of the alignment: 4096 gives 4160, and 5000 gives
// 5120.
uint64_t aligned_total(uint64_t n) { return (n + kAlignedLead + kAlignedLead - 1) / kAlignedLead * kAlignedLead; }

// A block with its header, not charged to the budget.
void* heap_block(uint64_t n) {
  if (n < kAlignedBlockBytes) {
    void* raw = std::malloc(n + kHeaderBytes);
    return raw == nullptr ? nullptr : stamp_header(raw, n);
  }
  // Keeps the sum in aligned_total from wrapping into a small allocation.
  if (n > UINT64_MAX - 2 * kAlignedLead) return nullptr;
  auto* raw = static_cast<uint8_t*>(std::aligned_alloc(kAlignedLead, aligned_total(n)));
  return raw == nullptr ? nullptr : stamp_header(raw + kAlignedLead - kHeaderBytes, n);
}

// Blocks carved from a huge-page region carry this tag instead (the bytes
// "IQEZ", then 'P'): their free gives them back to the region.
constexpr uint64_t kRegionBlockTag = kMemBlockTag | (uint64_t{'P'} << 32);
void give_region_block(void* block);

// Undoes heap_block or a region block without touching the budget. The tag has to be tested first:
// a region block is also larger than kAlignedBlockBytes, and its address must not reach std::free.
void heap_block_free(void* block) {
  MemBlockHeader* header = header_of(block);
  if (header->tag == kRegionBlockTag) {
    give_region_block(block);
  } else if (header->size < kAlignedBlockBytes) {
    std::free(header);
  } else {
    std::free(static_cast<uint8_t*>(block) - kAlignedLead);
  }
}

// Raises pressure once per upward crossing. With a limit of 1000 and a threshold of 80, use of 799
// arms it, 800 raises pressure and disarms, and 900 does nothing more until use has been below 800
// again. A limit or threshold of 0 switches the check off.
void check_soft_threshold(uint64_t used) {
  MemoryBudget& b = g_budget;
  uint64_t limit = b.limit.load(std::memory_order_relaxed);
  uint64_t threshold = b.soft_threshold.load(std::memory_order_relaxed);
  if (limit == 0 || threshold == 0) return;
  bool below;
  if (limit >= kWideLimit) {
    // Dividing first avoids overflow: set_memory_soft_threshold caps the percentage at 100, so the
    // product stays within the limit.
    below = used < threshold * (limit / 100);
  } else {
    // used may exceed a limit lowered under it, so its hundredfold is taken wide.
    below = static_cast<unsigned __int128>(used) * 100 < static_cast<unsigned __int128>(limit) * threshold;
  }
  if (below) {
    b.armed.exchange(1, std::memory_order_acq_rel);
  } else if (b.armed.exchange(0, std::memory_order_acq_rel) == 1) {
    // The exchange on armed lets one thread see the 1, so racing reservations raise pressure once
    // for a crossing.
    b.pressure.exchange(1, std::memory_order_acq_rel);
  }
}

// Counts each refusal but calls the hook at most once per wall-clock second. The hook runs on the
// refused thread.
void refuse(uint64_t n) {
  MemoryBudget& b = g_budget;
  b.refusals.fetch_add(1, std::memory_order_relaxed);
  OverBudgetHook hook = b.over_budget_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  int64_t now = platform::wall_seconds();
  int64_t last = b.notify_second.load(std::memory_order_acquire);
  // Zero means nobody was notified yet. A clock that was set back also stays quiet until it passes
  // the last notified second.
  if (last != 0 && now - last <= 0) return;
  // Of several racing refusals, only the one that claims the second notifies.
  if (b.notify_second.compare_exchange_strong(last, now, std::memory_order_acq_rel)) hook(n);
}

// Guards host_callback and host_user as a pair. A failed exchange stores the value it saw in
// expected, which therefore goes back to 0 before the next try.
void lock_host_spin() {
  int32_t expected = 0;
  while (!g_budget.host_spin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
}

void unlock_host_spin() { g_budget.host_spin.store(0, std::memory_order_release); }

// Makes a second caller of init_memory_budget wait until the first has settled the limit, since
// initialised is set before that.
std::mutex g_init_mutex;

}  // namespace

MemoryBudget& memory_budget() { return g_budget; }

namespace {
std::atomic<MemoryReclaimHook> g_reclaim_hook{nullptr};

// Checks the limit and adds n as one atomic step. A failed exchange reloads used, and the limit is
// read again on each round. With 90 of 100 in use, 10 more fit and 11 are refused.
bool try_reserve(uint64_t n, uint64_t* next_out) {
  MemoryBudget& b = g_budget;
  uint64_t used = b.in_use.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t limit = b.limit.load(std::memory_order_relaxed);
    const uint64_t next = used + n;
    // The first test catches a sum that wrapped; a limit of 0 means unlimited.
    if (next < used || (limit != 0 && next > limit)) return false;
    if (b.in_use.compare_exchange_weak(used, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      *next_out = next;
      return true;
    }
  }
}
}  // namespace

void set_memory_reclaim_hook(MemoryReclaimHook hook) { g_reclaim_hook.store(hook, std::memory_order_release); }

// Charges n bytes or changes nothing but the refusal count. A successful call must be matched by
// mem_release of the same total.
bool mem_reserve(uint64_t n) {
  MemoryBudget& b = g_budget;
  uint64_t next = 0;
  if (!try_reserve(n, &next)) {
    MemoryReclaimHook hook = g_reclaim_hook.load(std::memory_order_acquire);
    // A hook result of 0 means there is no point in retrying. Otherwise the second try_reserve
    // decides, since other threads may have taken what was freed.
    if (hook == nullptr || hook(n) == 0 || !try_reserve(n, &next)) {
      refuse(n);
      return false;
    }
  }
  uint64_t peak = b.peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this thread or another has recorded at
  // least next.
  while (peak < next && !b.peak.compare_exchange_weak(peak, next, std::memory_order_relaxed)) {
  }
  check_soft_threshold(next);
  return true;
}

// Takes n off the count, stopping at zero. A caller passes what it reserved, because an excess
// would hide other blocks' bytes.
void mem_release(uint64_t n) {
  MemoryBudget& b = g_budget;
  uint64_t used = b.in_use.load(std::memory_order_relaxed);
  uint64_t next;
  bool overrun;
  do {
    overrun = n > used;
    next = overrun ? 0 : used - n;
  } while (!b.in_use.compare_exchange_weak(used, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  // A wrapped count would refuse every later reservation of the process; a
  // defect is reported once and the count stays at zero.
  if (overrun && !g_release_overrun.exchange(true, std::memory_order_acq_rel)) {
    set_thread_last_error(ErrorCode::internal_error,
                          "memory released that was never reserved (%llu bytes, %llu in use): an engine defect",
                          static_cast<unsigned long long>(n), static_cast<unsigned long long>(used));
  }
  // Falling below the threshold arms the next pressure signal.
  check_soft_threshold(next);
}

// The budget is charged the payload alone, not the header or alignment padding. A size of 0 still
// yields a block of its own, which must be freed.
void* mem_alloc(uint64_t n) {
  if (n > UINT64_MAX - kHeaderBytes) return nullptr;
  if (!mem_reserve(n)) return nullptr;
  void* block = heap_block(n);
  if (block == nullptr) {
    // The heap had no memory although the budget had room, so the charge is undone.
    mem_release(n);
    return nullptr;
  }
  g_budget.blocks_allocated.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void mem_free(void* block) {
  if (block == nullptr) return;
  // Read before the free, because the header goes away with the block.
  uint64_t size = header_of(block)->size;
  heap_block_free(block);
  // Released after the memory is back, so that the count does not fall ahead of it.
  mem_release(size);
  g_budget.blocks_freed.fetch_add(1, std::memory_order_relaxed);
}

// On a null result the old block is untouched and still the caller's. A size of 0 shrinks to an
// empty block rather than freeing. The block counters do not change, since one block replaces
// another.
void* mem_realloc(void* block, uint64_t n) {
  if (block == nullptr) return mem_alloc(n);
  if (n > UINT64_MAX - kHeaderBytes) return nullptr;
  MemBlockHeader* header = header_of(block);
  uint64_t old_size = header->size;
  // This path also takes in region blocks, so std::realloc below sees plain malloc pointers alone.
  if (old_size >= kAlignedBlockBytes || n >= kAlignedBlockBytes) {
    // An aligned block moves: the heap's realloc would not keep the boundary.
    const uint64_t growth = n > old_size ? n - old_size : 0;
    // Just the growth is charged, although both blocks exist during the copy: going from 5000 to
    // 8000 reserves 3000.
    if (growth > 0 && !mem_reserve(growth)) return nullptr;
    void* moved = heap_block(n);
    if (moved == nullptr) {
      if (growth > 0) mem_release(growth);
      return nullptr;
    }
    std::memcpy(moved, block, n < old_size ? n : old_size);
    heap_block_free(block);
    // A shrinking move gives back the difference once the old block is gone.
    if (n < old_size) mem_release(old_size - n);
    return moved;
  }
  if (n <= old_size) {
    void* raw = std::realloc(header, n + kHeaderBytes);
    if (raw == nullptr) return nullptr;
    if (old_size != n) mem_release(old_size - n);
    // The header needs the new size, because mem_free releases whatever it says.
    return stamp_header(raw, n);
  }
  uint64_t growth = n - old_size;
  // Reserved before the heap is asked, so a refusal leaves the block as it was.
  if (!mem_reserve(growth)) return nullptr;
  void* raw = std::realloc(header, n + kHeaderBytes);
  if (raw == nullptr) {
    mem_release(growth);
    return nullptr;
  }
  return stamp_header(raw, n);
}

uint64_t mem_block_size(const void* block) { return header_of(block)->size; }

// Clearing the fields makes a second call on the same slice do nothing.
void mem_free_slice(MemSlice* slice) {
  if (slice->data != nullptr) mem_free(slice->data);
  slice->data = nullptr;
  slice->length = 0;
}

// Settles the limit once, in this order: one already set by the host, ZEQ_MEMORY_LIMIT, half the
// physical memory. Later calls just make sure that a hook is installed.
void init_memory_budget() {
  std::lock_guard<std::mutex> guard(g_init_mutex);
  MemoryBudget& b = g_budget;
  OverBudgetHook no_hook = nullptr;
  // Installs the default hook when there is none; a hook set earlier stays.
  b.over_budget_hook.compare_exchange_strong(no_hook, &notify_memory_host, std::memory_order_acq_rel);
  if (b.initialised.load(std::memory_order_acquire) != 0) return;
  b.initialised.store(1, std::memory_order_release);
  if (b.limit_source.load(std::memory_order_acquire) == static_cast<uint32_t>(LimitSource::host)) return;

  const char* text = platform::environment_variable("ZEQ_MEMORY_LIMIT");
  // An empty variable counts as unset.
  if (text != nullptr && text[0] != '\0') {
    uint64_t size = 0;
    if (parse_memory_size(text, &size)) {
      b.limit.exchange(size);
      b.limit_source.exchange(static_cast<uint32_t>(LimitSource::environment));
    } else {
      // Text that is no size lifts the limit instead of falling back to half the memory; the
      // source records why.
      b.limit.exchange(0);
      b.limit_source.exchange(static_cast<uint32_t>(LimitSource::environment_invalid));
    }
  } else {
    uint64_t physical = platform::physical_memory_bytes();
    // Without a known memory size, the limit and its source stay as they are.
    if (physical == 0) return;
    b.limit.exchange(physical / 2);
    b.limit_source.exchange(static_cast<uint32_t>(LimitSource::physical_half));
  }
  b.armed.exchange(1);
}

// Reads blanks, digits, an optional unit directly behind them, an optional b, then blanks. "512MB"
// gives 536870912, while "512 MB" is rejected because a letter follows the blank. On failure the
// result is 0.
bool parse_memory_size(const char* text, uint64_t* out) {
  *out = 0;
  if (text == nullptr) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tested before multiplying: 18446744073709551615 passes, and one more is rejected at its last
    // digit.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  unsigned shift = 0;
  switch (*p) {
    case 'k':
    case 'K':
      shift = 10;
      ++p;
      break;
    case 'm':
    case 'M':
      shift = 20;
      ++p;
      break;
    case 'g':
    case 'G':
      shift = 30;
      ++p;
      break;
    case 't':
    case 'T':
      shift = 40;
      ++p;
      break;
    default: break;
  }
  if (*p == 'b' || *p == 'B') ++p;
  for (; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  }
  // For t the largest count is 16777215, since 16777216 shifted by 40 would be 2^64.
  if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
  *out = value << shift;
  return true;
}

const char* memory_limit_source_name(uint32_t source) {
  switch (static_cast<LimitSource>(source)) {
    case LimitSource::none: return "no limit";
    case LimitSource::physical_half: return "the engine's default limit: half the physical memory";
    case LimitSource::environment: return "the limit of ZEQ_MEMORY_LIMIT";
    case LimitSource::host: return "the limit of zeq_set_memory_limit";
    case LimitSource::environment_invalid: return "no limit (ZEQ_MEMORY_LIMIT was not a size)";
  }
  // Reached for numbers outside the enum.
  return "no limit";
}

// The fields are loaded one after another, so under concurrent use they need not belong to the
// same moment.
MemoryInfo memory_info() {
  const MemoryBudget& b = g_budget;
  MemoryInfo info{};
  info.in_use = b.in_use.load(std::memory_order_relaxed);
  info.peak = b.peak.load(std::memory_order_relaxed);
  info.limit = b.limit.load(std::memory_order_relaxed);
  info.refusals = b.refusals.load(std::memory_order_relaxed);
  // Freed first: a block counted between the two loads can only raise the difference.
  uint64_t freed = b.blocks_freed.load(std::memory_order_acquire);
  uint64_t allocated = b.blocks_allocated.load(std::memory_order_acquire);
  info.live_blocks = allocated > freed ? allocated - freed : 0;
  info.limit_source = b.limit_source.load(std::memory_order_relaxed);
  info.soft_threshold = b.soft_threshold.load(std::memory_order_relaxed);
  info.reliefs = b.reliefs.load(std::memory_order_relaxed);
  return info;
}

// Both fields change under the lock, so a notification cannot pair a new callback with old user
// data. One that already copied the old pair may still call it after this returns, so that data
// must outlive it.
void set_memory_host_callback(MemoryHostCallback callback, void* user) {
  lock_host_spin();
  g_budget.host_callback = callback;
  g_budget.host_user = user;
  unlock_host_spin();
}

// Returns the previous percentage. Values above 100 become 100, and 0 turns the signal off. The
// new value takes effect at the next reservation or release.
uint32_t set_memory_soft_threshold(uint32_t percent) {
  return g_budget.soft_threshold.exchange(percent > 100 ? 100 : percent, std::memory_order_acq_rel);
}

// Zero removes the limit. Lowering it below current use frees nothing; it makes later reservations
// fail until enough is released. The host source keeps init_memory_budget from replacing the
// value.
void set_memory_limit(uint64_t bytes) {
  MemoryBudget& b = g_budget;
  b.limit.exchange(bytes, std::memory_order_acq_rel);
  b.limit_source.exchange(static_cast<uint32_t>(LimitSource::host), std::memory_order_acq_rel);
  // Armed again so that crossing the new threshold is signalled even if the old one was already
  // crossed.
  b.armed.exchange(1, std::memory_order_acq_rel);
}

// Returns the old peak and restarts it from the current use, not from zero.
uint64_t memory_peak_reset() {
  return g_budget.peak.exchange(g_budget.in_use.load(std::memory_order_relaxed), std::memory_order_acq_rel);
}

// The pair is copied and the lock dropped before the call; a callback that calls
// set_memory_host_callback would otherwise spin forever.
void notify_memory_host(uint64_t requested) {
  lock_host_spin();
  MemoryHostCallback callback = g_budget.host_callback;
  void* user = g_budget.host_user;
  unlock_host_spin();
  if (callback == nullptr) return;
  MemoryInfo info = memory_info();
  callback(user, &info, requested);
}

// Answers true when this call consumed a pressure signal, even if there was no buffer to free.
bool memory_relief() {
  MemoryBudget& b = g_budget;
  if (b.pressure.load(std::memory_order_acquire) == 0) return false;
  uint32_t raised = 1;
  // Of several threads that see the flag, one clears it and does the work.
  if (!b.pressure.compare_exchange_strong(raised, 0, std::memory_order_acq_rel)) return false;
  b.reliefs.fetch_add(1, std::memory_order_relaxed);

  for (ScratchSlot& slot : g_scratch) {
    int32_t idle = 0;
    // A claimed slot is in use, so its buffer is left alone.
    if (!slot.claim.compare_exchange_strong(idle, 1, std::memory_order_acquire)) continue;
    uint8_t* buffer = slot.buffer.exchange(nullptr, std::memory_order_acq_rel);
    scratch_buffer_free(buffer);
    // The claim is held until the buffer is freed, then the slot is open again with a null buffer.
    slot.claim.exchange(0, std::memory_order_release);
  }
  return true;
}

// Adds one event to the slot of a name, found by linear probing. Names are compared by address, so
// equal texts at two addresses get two slots, and the text must stay valid until census_write has
// read it. When no slot is left the event is dropped.
void census_record(const char* name, uint64_t bytes) {
  if (name == nullptr) return;
  uint64_t start = (reinterpret_cast<uintptr_t>(name) >> 4) % kCensusSlotCount;
  for (uint32_t i = 0; i < kCensusSlotCount; ++i) {
    CensusSlot& slot = g_budget.census[(start + i) % kCensusSlotCount];
    const char* held = slot.name.load(std::memory_order_acquire);
    if (held == nullptr) {
      if (!slot.name.compare_exchange_strong(held, name, std::memory_order_acq_rel)) {
        // The failed exchange put the winner's name into held; if it is the same name, both
        // threads share the slot.
        if (held != name) continue;
      }
    } else if (held != name) {
      continue;
    }
    slot.count.fetch_add(1, std::memory_order_relaxed);
    slot.bytes.fetch_add(bytes, std::memory_order_relaxed);
    return;
  }
}

// Appends a line with name, count and bytes for each used slot, so repeated calls on one path add
// to the file.
ErrorCode census_write(const char* path) {
  if (path == nullptr || path[0] == '\0') return ErrorCode::invalid_argument;
  std::FILE* file = std::fopen(path, "ab");
  if (file == nullptr) return ErrorCode::io_error;
  bool written = true;
  for (const CensusSlot& slot : g_budget.census) {
    const char* name = slot.name.load(std::memory_order_acquire);
    if (name == nullptr) continue;
    unsigned long long count = slot.count.load(std::memory_order_relaxed);
    unsigned long long bytes = slot.bytes.load(std::memory_order_relaxed);
    if (std::fprintf(file, "%s %llu %llu\n", name, count, bytes) < 0) written = false;
  }
  // Buffered output may fail only when it is flushed here, so the result of the close counts too.
  if (std::fclose(file) != 0) written = false;
  return written ? ErrorCode::none : ErrorCode::io_error;
}

// A user must hold a slot's claim while working with its buffer, since memory_relief frees buffers
// of unclaimed slots.
ScratchSlot* scratch_slots() { return g_scratch; }

namespace {

constexpr uint32_t kSlotsPerRegion = static_cast<uint32_t>(platform::kHugeRegionBytes / kPageSlotBytes);
static_assert(kSlotsPerRegion == 8, "a region's slots fit one byte of marks");
// Slots past this many regions (8 GiB) are ordinary buffers.
constexpr uint32_t kMaxSlotRegions = 4096;

struct SlotRegion {
  uint8_t* base = nullptr;
  uint8_t used = 0;  // bit i: slot i is handed out
};

// Fixed room for the region records: growing an array here would reserve
// from the budget under the lock, and a refused reservation may reclaim cache
// pages, whose frees come back to this lock.
std::mutex g_slot_mutex;
SlotRegion g_slot_regions[kMaxSlotRegions];
uint32_t g_slot_region_count = 0;  // records in use at the front

// `width` adjacent free slots of one region, marked: partly used regions
// first, so that empty ones can go back. Null past the last region.
uint8_t* take_slots_locked(uint32_t width) {
  // A width of 2 gives binary 11.
  const uint32_t mask = (1u << width) - 1;
  SlotRegion* spare = nullptr;
  for (uint32_t i = 0; i < g_slot_region_count; ++i) {
    SlotRegion& r = g_slot_regions[i];
    if (r.used == 0) {
      if (spare == nullptr) spare = &r;
      continue;
    }
    for (uint32_t k = 0; k + width <= kSlotsPerRegion; ++k) {
      // With slots 0 and 2 used and a width of 2, positions 0 to 2 collide; position 3 is free, so
      // slots 3 and 4 are marked.
      if (((r.used >> k) & mask) != 0) continue;
      r.used = static_cast<uint8_t>(r.used | (mask << k));
      return r.base + uint64_t{k} * kPageSlotBytes;
    }
  }
  // A new region is mapped when no partly used one has a fitting gap and none is empty.
  if (spare == nullptr) {
    if (g_slot_region_count == kMaxSlotRegions) return nullptr;
    void* region = platform::huge_region_map();
    if (region == nullptr) return nullptr;
    spare = &g_slot_regions[g_slot_region_count++];
    spare->base = static_cast<uint8_t*>(region);
    spare->used = 0;
  }
  spare->used = static_cast<uint8_t>(mask);
  return spare->base;
}

// False when the slot lies in no region (an ordinary buffer).
bool give_slot_locked(uint8_t* slot) {
  const auto at = reinterpret_cast<uintptr_t>(slot);
  // Rounding the address down finds the region's start, which relies on regions being aligned to
  // their own size.
  const uintptr_t base = at & ~(uintptr_t{platform::kHugeRegionBytes} - 1);
  for (uint32_t i = 0; i < g_slot_region_count; ++i) {
    SlotRegion& r = g_slot_regions[i];
    if (reinterpret_cast<uintptr_t>(r.base) != base) continue;
    r.used = static_cast<uint8_t>(r.used & ~(1u << ((at - base) / kPageSlotBytes)));
    if (r.used != 0) return true;
    // Keep one empty region; give back any other.
    for (uint32_t k = 0; k < g_slot_region_count; ++k) {
      if (k != i && g_slot_regions[k].used == 0) {
        platform::huge_region_unmap(r.base);
        // The last record fills the hole, which keeps the records in use at the front. After this,
        // r no longer describes the released region.
        r = g_slot_regions[--g_slot_region_count];
        g_slot_regions[g_slot_region_count] = SlotRegion{};
        break;
      }
    }
    return true;
  }
  return false;
}

}  // namespace

// The slot has no header and uncleared contents, and must go back through mem_free_page_slot.
void* mem_alloc_page_slot() {
  // Reserved before the lock: a refusal may reclaim cache pages, which free
  // their slots through it.
  if (!mem_reserve(kPageSlotBytes)) return nullptr;
  uint8_t* slot = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_slot_mutex);
    slot = take_slots_locked(1);
  }
  if (slot == nullptr) {
    // The heap steps in when no region can be had; give_slot_locked later finds no region for the
    // address.
    slot = static_cast<uint8_t*>(std::aligned_alloc(kAlignedLead, kPageSlotBytes));
    if (slot == nullptr) {
      mem_release(kPageSlotBytes);
      return nullptr;
    }
  }
  g_budget.blocks_allocated.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

void mem_free_page_slot(void* slot) {
  if (slot == nullptr) return;
  bool in_region = false;
  {
    std::lock_guard<std::mutex> guard(g_slot_mutex);
    in_region = give_slot_locked(static_cast<uint8_t*>(slot));
  }
  // The heap is called after the lock is dropped.
  if (!in_region) std::free(slot);
  mem_release(kPageSlotBytes);
  g_budget.blocks_freed.fetch_add(1, std::memory_order_relaxed);
}

// A scratch buffer is two adjacent page slots: a fresh process decodes its
// first pages through it, and a region's huge page costs less to fault in
// than the buffer's 128 small pages.
static_assert(kScratchBufferBytes == 2 * kPageSlotBytes);

uint8_t* scratch_buffer_allocate() {
  if (!mem_reserve(kScratchBufferBytes)) return nullptr;
  uint8_t* pair = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_slot_mutex);
    // Asking for both slots at once ensures that they are neighbours in one region.
    pair = take_slots_locked(2);
  }
  if (pair == nullptr) pair = static_cast<uint8_t*>(std::aligned_alloc(kAlignedLead, kScratchBufferBytes));
  if (pair == nullptr) mem_release(kScratchBufferBytes);
  // Scratch buffers count in the bytes in use but not in the block counters, here and in
  // scratch_buffer_free.
  return pair;
}

void scratch_buffer_free(uint8_t* buffer) {
  if (buffer == nullptr) return;
  bool in_region = false;
  {
    std::lock_guard<std::mutex> guard(g_slot_mutex);
    in_region = give_slot_locked(buffer);
    // While the second slot is still marked, the first return cannot empty the region, so the
    // mapping outlives both calls.
    if (in_region) (void)give_slot_locked(buffer + kPageSlotBytes);
  }
  if (!in_region) std::free(buffer);
  mem_release(kScratchBufferBytes);
}

// Includes a region that is kept although it is empty.
uint32_t page_slot_regions() {
  std::lock_guard<std::mutex> guard(g_slot_mutex);
  return g_slot_region_count;
}

// ---- Zeroed page blocks ---------------------------------------------------------

namespace {

// Each block is a 64-byte lead (its header in the last 16 bytes) and the
// page: seven fit a region.
constexpr uint64_t kPageBlockSpan = kAlignedLead + kPageBlockBytes;
// The leads take the room of an eighth page.
constexpr uint32_t kBlocksPerRegion = static_cast<uint32_t>(platform::kHugeRegionBytes / kPageBlockSpan);
static_assert(kBlocksPerRegion == 7, "a region's blocks fit one byte of marks");
// Blocks past this many regions (7 GiB) come from the heap.
constexpr uint32_t kMaxBlockRegions = 4096;

struct BlockRegion {
  uint8_t* base = nullptr;
  uint8_t used = 0;     // bit i: block i is handed out
  uint8_t written = 0;  // bit i: block i was handed out since the mapping (no longer zero)
};

// Fixed room, as for the page slots: nothing here reserves from the budget
// under the lock.
std::mutex g_block_mutex;
BlockRegion g_block_regions[kMaxBlockRegions];
uint32_t g_block_region_count = 0;
constexpr uint8_t kAllBlocks = (1u << kBlocksPerRegion) - 1;

// A block's payload and whether its bytes are still the mapping's zeros.
uint8_t* take_block_locked(bool* zero) {
  // As with the slots, an empty region is remembered and used only when no partly used one has a
  // free block.
  BlockRegion* spare = nullptr;
  for (uint32_t i = 0; i < g_block_region_count; ++i) {
    BlockRegion& r = g_block_regions[i];
    if (r.used == kAllBlocks) continue;
    if (r.used == 0 && spare == nullptr) {
      spare = &r;
      continue;
    }
    if (r.used == 0) continue;
    // Counting the trailing ones gives the lowest free block: binary 0001011 yields 2.
    const int at = std::countr_one(r.used);
    const uint8_t bit = static_cast<uint8_t>(1u << at);
    *zero = (r.written & bit) == 0;
    r.used = static_cast<uint8_t>(r.used | bit);
    // Marked when handed out, because the user may write to it from then on.
    r.written = static_cast<uint8_t>(r.written | bit);
    return r.base + uint64_t(at) * kPageBlockSpan + kAlignedLead;
  }
  if (spare == nullptr) {
    if (g_block_region_count == kMaxBlockRegions) return nullptr;
    void* region = platform::huge_region_map();
    if (region == nullptr) return nullptr;
    spare = &g_block_regions[g_block_region_count++];
    spare->base = static_cast<uint8_t*>(region);
    spare->used = 0;
    spare->written = 0;
  }
  const int at = std::countr_one(spare->used);
  const uint8_t bit = static_cast<uint8_t>(1u << at);
  *zero = (spare->written & bit) == 0;
  spare->used = static_cast<uint8_t>(spare->used | bit);
  spare->written = static_cast<uint8_t>(spare->written | bit);
  return spare->base + uint64_t(at) * kPageBlockSpan + kAlignedLead;
}

// Takes the payload address. Block 2 lies at two spans plus the lead, and the division still gives
// 2.
void give_region_block(void* block) {
  const auto at = reinterpret_cast<uintptr_t>(block);
  const uintptr_t base = at & ~(uintptr_t{platform::kHugeRegionBytes} - 1);
  std::lock_guard<std::mutex> guard(g_block_mutex);
  for (uint32_t i = 0; i < g_block_region_count; ++i) {
    BlockRegion& r = g_block_regions[i];
    if (reinterpret_cast<uintptr_t>(r.base) != base) continue;
    r.used = static_cast<uint8_t>(r.used & ~(1u << ((at - base) / kPageBlockSpan)));
    if (r.used != 0) return;
    // Keep one empty region; give back any other.
    for (uint32_t k = 0; k < g_block_region_count; ++k) {
      if (k != i && g_block_regions[k].used == 0) {
        platform::huge_region_unmap(r.base);
        // The written marks go with the mapping. A region that is kept retains them, so its old
        // blocks are cleared on reuse.
        r = g_block_regions[--g_block_region_count];
        g_block_regions[g_block_region_count] = BlockRegion{};
        break;
      }
    }
    return;
  }
  invariant_failed("memory: a region block freed outside its regions", __FILE__, __LINE__);
}

}  // namespace

// The block has a header like those of mem_alloc and is freed with mem_free.
void* mem_alloc_zeroed_page_block() {
  if (!mem_reserve(kPageBlockBytes)) return nullptr;
  bool zero = false;
  uint8_t* block = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_block_mutex);
    block = take_block_locked(&zero);
  }
  if (block != nullptr) {
    stamp_header(block - kHeaderBytes, kPageBlockBytes);
    // Replaces the ordinary tag from stamp_header, so that heap_block_free returns the block to
    // its region.
    header_of(block)->tag = kRegionBlockTag;
    // A block handed out before holds its last user's bytes.
    if (!zero) std::memset(block, 0, kPageBlockBytes);
  } else {
    block = static_cast<uint8_t*>(heap_block(kPageBlockBytes));
    if (block == nullptr) {
      mem_release(kPageBlockBytes);
      return nullptr;
    }
    // Heap memory comes with unspecified contents, so it is cleared each time.
    std::memset(block, 0, kPageBlockBytes);
  }
  g_budget.blocks_allocated.fetch_add(1, std::memory_order_relaxed);
  return block;
}

uint32_t page_block_regions() {
  std::lock_guard<std::mutex> guard(g_block_mutex);
  return g_block_region_count;
}

}  // namespace zeq
