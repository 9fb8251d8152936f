/*
 * Shrinks a range inward to 2 MiB boundaries and advises only that part.
 */
#include "platform/memory_advice.h"

#include <sys/mman.h>

namespace zeq::platform {

void advise_huge_pages(void* start, uint64_t length) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto first = reinterpret_cast<uintptr_t>(start);
  // Bytes from 3 MiB to 7 MiB give 4 MiB to 6 MiB.
  const uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (first + length) & ~(kHuge - 1);
  if (end <= begin) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zeq::platform
