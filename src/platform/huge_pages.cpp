#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace zeq::platform {

void* huge_region_map() {
  // Map one region more than needed and cut the ends, so that what is kept
  // is aligned and a huge page can back it whole.
  const uint64_t span = 2 * kHugeRegionBytes;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugeRegionBytes - 1) & ~(uintptr_t{kHugeRegionBytes} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t tail = start + span - (aligned + kHugeRegionBytes);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + kHugeRegionBytes), tail);
  void* region = reinterpret_cast<void*>(aligned);
  // Advice only: without it the region still works with small pages.
  (void)madvise(region, kHugeRegionBytes, MADV_HUGEPAGE);
  return region;
}

void huge_region_unmap(void* region) {
  if (region != nullptr) munmap(region, kHugeRegionBytes);
}

void advise_huge_pages(void* start, uint64_t length) {
  const uintptr_t mask = uintptr_t{kHugeRegionBytes} - 1;
  const auto first = reinterpret_cast<uintptr_t>(start);
  const uintptr_t begin = (first + mask) & ~mask;
  const uintptr_t end = (first + length) & ~mask;
  if (end <= begin) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zeq::platform
