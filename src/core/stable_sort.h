// Stable sorts of plain records: a bottom-up merge sort over a scratch copy,
// and the insertion sort that gives the same order without one.
//
// before(a, b) says that a goes strictly before b; items it leaves unordered
// keep their input order. Only before is asked, and an item never moves past
// one it does not go before, so an order that is not a strict weak order
// (values of different kinds called equal) still ends in the same defined
// permutation on every run.
//
// Threads: the caller's; the arrays are the caller's private ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/memory.h"

namespace zeq {

// The length of the runs the merge sort first puts in order by insertion.
inline constexpr uint32_t kSortRun = 24;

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

// Insertion-sorted runs of kSortRun, then merges back and forth between the
// items and the caller's scratch of `count` items (not touched when count is
// at most kSortRun); two neighbouring runs already in order are copied whole.
template <typename T, typename Before>
void merge_sort_items(T* items, T* scratch, uint32_t count, Before before) {
  static_assert(std::is_trivially_copyable_v<T>);
  for (uint32_t start = 0; start < count; start += kSortRun) {
    insertion_sort_items(items + start, count - start < kSortRun ? count - start : kSortRun, before);
  }
  T* from = items;
  T* to = scratch;
  for (uint64_t width = kSortRun; width < count; width *= 2) {
    for (uint64_t lo = 0; lo < count; lo += 2 * width) {
      const uint64_t mid = lo + width < count ? lo + width : count;
      const uint64_t hi = lo + 2 * width < count ? lo + 2 * width : count;
      if (mid == hi || !before(from[mid], from[mid - 1])) {
        std::memcpy(to + lo, from + lo, (hi - lo) * sizeof(T));
        continue;
      }
      uint64_t i = lo, j = mid, k = lo;
      // The right item goes first only when strictly before: stability.
      while (i < mid && j < hi) to[k++] = before(from[j], from[i]) ? from[j++] : from[i++];
      if (i < mid) std::memcpy(to + k, from + i, (mid - i) * sizeof(T));
      if (j < hi) std::memcpy(to + k, from + j, (hi - j) * sizeof(T));
    }
    T* swap = from;
    from = to;
    to = swap;
  }
  if (from != items) std::memcpy(items, from, uint64_t{count} * sizeof(T));
}

// The merge sort over an accounted scratch copy, or, when that copy is
// refused, the insertion sort in quadratic time.
template <typename T, typename Before>
void stable_sort_items(T* items, uint32_t count, Before before) {
  if (count < 2) return;
  if (count <= kSortRun) {
    insertion_sort_items(items, count, before);
    return;
  }
  T* scratch = static_cast<T*>(mem_alloc(uint64_t{count} * sizeof(T)));
  if (scratch == nullptr) {
    insertion_sort_items(items, count, before);
    return;
  }
  merge_sort_items(items, scratch, count, before);
  mem_free(scratch);
}

}  // namespace zeq
