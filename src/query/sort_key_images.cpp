#include "query/sort_key_images.h"

#include <bit>
#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "platform/huge_pages.h"

namespace zeq {

namespace {

constexpr uint64_t kHalf = uint64_t{1} << 63;
constexpr uint64_t kCoefficientBits = (uint64_t{1} << 53) - 1;
constexpr uint64_t kLeastFull = 1000000000000000ull;  // 10^15: a coefficient scaled to 16 digits
// The special numbers sit at the ends, past every finite image.
constexpr uint64_t kMinusInfinity = 0;
constexpr uint64_t kPlusInfinity = ~uint64_t{0} - 1;
constexpr uint64_t kNaN = ~uint64_t{0};
// A datetime with milliseconds holds its day in 24 bits.
constexpr int64_t kDayOffset = int64_t{1} << 23;

uint8_t byte_at(uint64_t word, int i) { return static_cast<uint8_t>(word >> (8 * i)); }
uint64_t day_bits(uint64_t payload) { return uint64_t{static_cast<uint32_t>(payload) ^ 0x80000000u}; }

// Finite numbers by sign, then the position of the leading digit, then the
// coefficient scaled to 16 digits: 1.5 and 1.50 share an image, zeros of
// either sign are one image.
bool number_image(Decimal64 d, uint64_t* out) {
  if (decimal64_is_nan(d)) {
    *out = kNaN;
    return true;
  }
  if (decimal64_is_infinite(d)) {
    *out = decimal64_sign(d) ? kMinusInfinity : kPlusInfinity;
    return true;
  }
  uint64_t m = decimal64_coefficient(d);
  if (m == 0) {
    *out = kHalf;
    return true;
  }
  // An exponent past the encoder's range is a damaged word: its value order
  // stays with the generic comparison.
  const int32_t exponent = decimal64_biased_exponent(d);
  if (exponent > kDecimal64MaxBiasedExponent) return false;
  uint32_t digits = 1;
  for (uint64_t t = m; t >= 10; t /= 10) ++digits;
  const uint32_t top = static_cast<uint32_t>(exponent) + digits;
  for (uint32_t i = digits; i < 16; ++i) m *= 10;
  const uint64_t magnitude = (uint64_t{top} << 53) | (m - kLeastFull);
  *out = decimal64_sign(d) ? kHalf - 1 - magnitude : kHalf | magnitude;
  return true;
}

Decimal64 number_of_image(uint64_t image) {
  if (image == kNaN) return 0x7800000000000000ull;
  if (image == kPlusInfinity) return 0x7000000000000000ull;
  if (image == kMinusInfinity) return 0xF000000000000000ull;
  if (image == kHalf) return kDecimal64Zero;
  const uint32_t sign = image < kHalf ? 1 : 0;
  const uint64_t magnitude = sign ? kHalf - 1 - image : image - kHalf;
  const int32_t top = static_cast<int32_t>(magnitude >> 53);
  uint64_t m = (magnitude & kCoefficientBits) + kLeastFull;
  int32_t biased = top - 16;
  // A number below the 16-digit exponent range had zeros in the digits the
  // scaling added: take them off again.
  for (; biased < 0; ++biased) m /= 10;
  return decimal64_from_parts(sign, m, biased - kDecimal64Bias);
}

constexpr int kDigitBits = 11;

// The byte-wise form, for counts past 32 bits: a position where all
// entries agree moves nothing and is skipped.
void sort_entries_by_byte(SortEntry* items, SortEntry* scratch, uint64_t n) {
  uint64_t table[8][256];
  std::memset(table, 0, sizeof table);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t k = items[i].key;
    for (int b = 0; b < 8; ++b) ++table[b][byte_at(k, b)];
  }
  SortEntry* from = items;
  SortEntry* to = scratch;
  for (int b = 0; b < 8; ++b) {
    uint64_t* count = table[b];
    if (count[byte_at(from[0].key, b)] == n) continue;
    uint64_t sum = 0;
    for (int v = 0; v < 256; ++v) {
      const uint64_t c = count[v];
      count[v] = sum;
      sum += c;
    }
    for (uint64_t i = 0; i < n; ++i) to[count[byte_at(from[i].key, b)]++] = from[i];
    SortEntry* t = from;
    from = to;
    to = t;
  }
  if (from != items) std::memcpy(items, from, n * sizeof(SortEntry));
}

}  // namespace

bool sort_key_image(const Value& v, uint64_t* image) {
  const uint64_t p = v.payload;
  switch (v.kind) {
    case ValueKind::row_id: *image = p; return true;
    case ValueKind::number: return number_image(p, image);
    case ValueKind::boolean: *image = p & 0xFF; return true;
    case ValueKind::date: *image = day_bits(p); return true;
    case ValueKind::time:
      *image = uint64_t{byte_at(p, 0)} << 16 | uint64_t{byte_at(p, 1)} << 8 | byte_at(p, 2);
      return true;
    case ValueKind::interval: *image = p ^ kHalf; return true;
    case ValueKind::datetime:
      *image = day_bits(p) << 24 | uint64_t{byte_at(p, 4)} << 16 | uint64_t{byte_at(p, 5)} << 8 | byte_at(p, 6);
      return true;
    case ValueKind::datetime_ms: {
      const int64_t day = static_cast<int32_t>(static_cast<uint32_t>(p));
      if (day < -kDayOffset || day >= kDayOffset) return false;
      *image = static_cast<uint64_t>(day + kDayOffset) << 40 | uint64_t{byte_at(p, 4)} << 32 |
               uint64_t{byte_at(p, 5)} << 24 | uint64_t{byte_at(p, 6)} << 16 | static_cast<uint16_t>(v.data);
      return true;
    }
    default: return false;
  }
}

Value sort_key_value(ValueKind kind, uint64_t image) {
  Value v;
  v.kind = kind;
  switch (kind) {
    case ValueKind::row_id:
    case ValueKind::boolean: v.payload = image; break;
    case ValueKind::number: v.payload = number_of_image(image); break;
    case ValueKind::date: v.payload = (image ^ 0x80000000u) & 0xFFFFFFFFu; break;
    case ValueKind::time: v.payload = (image >> 16 & 0xFF) | (image & 0xFF00) | (image & 0xFF) << 16; break;
    case ValueKind::interval: v.payload = image ^ kHalf; break;
    case ValueKind::datetime:
      v.payload = ((image >> 24 ^ 0x80000000u) & 0xFFFFFFFFu) | (image >> 16 & 0xFF) << 32 | (image >> 8 & 0xFF) << 40 |
                  (image & 0xFF) << 48;
      break;
    case ValueKind::datetime_ms: {
      const int64_t day = static_cast<int64_t>(image >> 40) - kDayOffset;
      v.payload = uint64_t{static_cast<uint32_t>(static_cast<int32_t>(day))} | (image >> 32 & 0xFF) << 32 |
                  (image >> 24 & 0xFF) << 40 | (image >> 16 & 0xFF) << 48;
      v.data = image & 0xFFFF;
      break;
    }
    default: v.kind = ValueKind::none; break;
  }
  return v;
}

void sort_entries_by_key(SortEntry* items, SortEntry* scratch, uint64_t n) {
  if (n < 2) return;
  // Only the bits where some two keys differ take part: they lie in one
  // span, cut into the fewest digits of at most 11 bits. A datetime of a
  // year's rows, 33 such bits, then takes three passes where bytes would
  // take five.
  uint64_t differ = 0;
  for (uint64_t i = 1; i < n; ++i) differ |= items[i].key ^ items[0].key;
  if (differ == 0) return;
  if (n > 0xFFFFFFFFull) {
    sort_entries_by_byte(items, scratch, n);
    return;
  }
  const int low = std::countr_zero(differ);
  const int span = 64 - std::countl_zero(differ) - low;
  const int digits = (span + kDigitBits - 1) / kDigitBits;
  const int width = (span + digits - 1) / digits;
  const uint64_t mask = (uint64_t{1} << width) - 1;
  // The counts of the digit being moved, and of the next one, counted as
  // the entries move.
  uint32_t counts[2][uint32_t{1} << kDigitBits];
  std::memset(counts[0], 0, sizeof counts[0]);
  for (uint64_t i = 0; i < n; ++i) ++counts[0][(items[i].key >> low) & mask];
  SortEntry* from = items;
  SortEntry* to = scratch;
  for (int d = 0; d < digits; ++d) {
    uint32_t* count = counts[d & 1];
    uint32_t* next = counts[(d + 1) & 1];
    const int shift = low + d * width;
    const int next_shift = shift + width;
    const bool counting = d + 1 < digits;
    if (counting) std::memset(next, 0, sizeof counts[0]);
    uint32_t sum = 0;
    for (uint64_t v = 0; v <= mask; ++v) {
      const uint32_t c = count[v];
      count[v] = sum;
      sum += c;
    }
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t k = from[i].key;
      to[count[(k >> shift) & mask]++] = from[i];
      if (counting) ++next[(k >> next_shift) & mask];
    }
    SortEntry* t = from;
    from = to;
    to = t;
  }
  if (from != items) std::memcpy(items, from, n * sizeof(SortEntry));
}

void* filled_block(uint64_t n) {
  void* block = mem_alloc(n);
  if (block != nullptr) platform::advise_huge_pages(block, n);
  return block;
}

void* grown_block(void* block, uint64_t n) {
  if (block == nullptr || n < platform::kHugeRegionBytes) return mem_realloc(block, n);
  void* moved = filled_block(n);
  if (moved == nullptr) return nullptr;
  const uint64_t old_size = mem_block_size(block);
  std::memcpy(moved, block, old_size < n ? old_size : n);
  mem_free(block);
  return moved;
}

}  // namespace zeq
