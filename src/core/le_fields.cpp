#include "core/le_fields.h"

#include <cstring>

namespace zeq {

namespace {

template <typename T>
constexpr int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Sorted arrays need not be aligned for their element type: copy, not cast.
int compare_u32(const void* a, const void* b) {
  uint32_t x;
  uint32_t y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return three_way(x, y);
}

int compare_u64_pairs(const void* a, const void* b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a, sizeof x);
  std::memcpy(y, b, sizeof y);
  if (x[0] != y[0]) return three_way(x[0], y[0]);
  return three_way(x[1], y[1]);
}

}  // namespace zeq
