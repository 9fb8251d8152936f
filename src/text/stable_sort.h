// A stable sort of plain records for the listings: a bottom-up merge sort
// over an accounted scratch copy, or, when that copy is refused, the
// insertion sort that gives the same order in quadratic time.
//
// Threads: the caller's; the array is the caller's private one.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/memory.h"

namespace zeq {

// before(a, b): a must come before b (strictly). Equal items keep their order.
template <typename T, typename Before>
void insertion_sort_items(T* items, uint32_t count, Before before) {
  static_assert(std::is_trivially_copyable_v<T>);
  for (uint32_t i = 1; i < count; ++i) {
    T held;
    std::memcpy(&held, &items[i], sizeof(T));
    uint32_t j = i;
    while (j > 0 && before(held, items[j - 1])) {
      std::memcpy(&items[j], &items[j - 1], sizeof(T));
      --j;
    }
    if (j != i) std::memcpy(&items[j], &held, sizeof(T));
  }
}

template <typename T, typename Before>
void stable_sort_items(T* items, uint32_t count, Before before) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (count < 2) return;
  if (count <= 16) {
    insertion_sort_items(items, count, before);
    return;
  }
  T* scratch = static_cast<T*>(mem_alloc(uint64_t{count} * sizeof(T)));
  if (scratch == nullptr) {
    insertion_sort_items(items, count, before);
    return;
  }
  T* from = items;
  T* to = scratch;
  for (uint32_t run = 1; run < count; run *= 2) {
    for (uint32_t left = 0; left < count; left += 2 * run) {
      const uint32_t mid = left + run < count ? left + run : count;
      const uint32_t end = left + 2 * run < count ? left + 2 * run : count;
      uint32_t i = left, j = mid, k = left;
      while (i < mid && j < end) {
        // The right item goes first only when strictly before: stability.
        if (before(from[j], from[i])) {
          std::memcpy(&to[k++], &from[j++], sizeof(T));
        } else {
          std::memcpy(&to[k++], &from[i++], sizeof(T));
        }
      }
      if (i < mid) std::memcpy(&to[k], &from[i], sizeof(T) * (mid - i)), k += mid - i;
      if (j < end) std::memcpy(&to[k], &from[j], sizeof(T) * (end - j));
    }
    T* swap = from;
    from = to;
    to = swap;
  }
  if (from != items) std::memcpy(items, from, sizeof(T) * count);
  mem_free(scratch);
}

}  // namespace zeq
