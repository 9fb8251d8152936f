// The compact sort keys against the sort's value comparison: for every pair
// of values of a kind, their words order as compare_values_for_sort orders
// the values (NaN above +inf, zeros of any sign and exponent equal, 1.5 with
// 1.50, both ends of every range), the value a word gives back compares
// equal to the one imaged, damaged or too wide values have no word, and the
// radix sort of words is the stable sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "eval/value_sets.h"
#include "query/sort_key_images.h"

namespace zeq::test {
namespace {

Value of(ValueKind kind, uint64_t payload, uint64_t data = 0) {
  Value v;
  v.kind = kind;
  v.payload = payload;
  v.data = data;
  return v;
}

Value number(uint32_t sign, uint64_t coefficient, int32_t exponent) {
  return of(ValueKind::number, decimal64_from_parts(sign, coefficient, exponent));
}

// day, hour, minute, second of a datetime payload.
uint64_t moment(int32_t day, uint8_t h, uint8_t m, uint8_t s) {
  return uint64_t{static_cast<uint32_t>(day)} | uint64_t{h} << 32 | uint64_t{m} << 40 | uint64_t{s} << 48;
}

int sign_of(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

std::vector<std::vector<Value>> imaged_values() {
  return {
      {
          of(ValueKind::number, 0xF000000000000000ull),  // -inf
          number(1, 9999999999999999ull, 369),
          number(1, 12345, -2),
          number(1, 15, -1),
          number(1, 150, -2),
          number(1, 1, -398),
          of(ValueKind::number, 0xB1C0000000000000ull),  // -0
          of(ValueKind::number, kDecimal64Zero),
          number(0, 0, 7),
          number(0, 1, -398),
          number(0, 7, -390),
          number(0, 1, 0),
          number(0, 10, -1),
          number(0, 9007199254740993ull, 0),  // a coefficient of the large form
          number(0, 9007199254740993ull, -20),
          number(0, 9999999999999999ull, 369),
          of(ValueKind::number, 0x7000000000000000ull),  // +inf
          of(ValueKind::number, 0x7800000000000000ull),  // NaN
          of(ValueKind::number, 0xF800000000000000ull),  // NaN with its sign set
      },
      {of(ValueKind::row_id, 0), of(ValueKind::row_id, 1), of(ValueKind::row_id, (uint64_t{1} << 53) - 1),
       of(ValueKind::row_id, ~uint64_t{0})},
      {of(ValueKind::boolean, 0), of(ValueKind::boolean, 1)},
      {of(ValueKind::date, static_cast<uint32_t>(INT32_MIN)), of(ValueKind::date, static_cast<uint32_t>(-5)),
       of(ValueKind::date, 0), of(ValueKind::date, 2460000), of(ValueKind::date, INT32_MAX)},
      {of(ValueKind::time, 0), of(ValueKind::time, 0x1E0C), of(ValueKind::time, 0x3B3B17),
       of(ValueKind::time, 0x00000C)},
      {of(ValueKind::interval, static_cast<uint64_t>(INT64_MIN)), of(ValueKind::interval, static_cast<uint64_t>(-5)),
       of(ValueKind::interval, 0), of(ValueKind::interval, 7), of(ValueKind::interval, INT64_MAX)},
      {of(ValueKind::datetime, moment(INT32_MIN, 0, 0, 0)), of(ValueKind::datetime, moment(-1, 23, 59, 59)),
       of(ValueKind::datetime, moment(2460000, 0, 0, 1)), of(ValueKind::datetime, moment(2460000, 1, 0, 0)),
       of(ValueKind::datetime, moment(2460000, 0, 59, 0)), of(ValueKind::datetime, moment(INT32_MAX, 23, 59, 59))},
      {of(ValueKind::datetime_ms, moment(-(1 << 23), 0, 0, 0), 0),
       of(ValueKind::datetime_ms, moment(2460000, 12, 0, 0), 999),
       of(ValueKind::datetime_ms, moment(2460000, 12, 0, 1), 0),
       of(ValueKind::datetime_ms, moment(2460000, 12, 0, 1), 1),
       of(ValueKind::datetime_ms, moment((1 << 23) - 1, 23, 59, 59), 999)},
  };
}

TEST(SortKeyImagesTest, WordsOrderAsTheValuesCompare) {
  for (const std::vector<Value>& kind : imaged_values()) {
    for (const Value& a : kind) {
      uint64_t ia = 0;
      ASSERT_TRUE(sort_key_image(a, &ia)) << "kind " << int(a.kind) << " payload " << a.payload;
      const Value back = sort_key_value(a.kind, ia);
      EXPECT_EQ(back.kind, a.kind);
      EXPECT_EQ(compare_values_for_sort(back, a, false), 0) << "kind " << int(a.kind) << " payload " << a.payload;
      uint64_t again = 0;
      ASSERT_TRUE(sort_key_image(back, &again));
      EXPECT_EQ(again, ia);
      for (const Value& b : kind) {
        uint64_t ib = 0;
        ASSERT_TRUE(sort_key_image(b, &ib));
        const int words = ia < ib ? -1 : (ia > ib ? 1 : 0);
        EXPECT_EQ(words, sign_of(compare_values_for_sort(a, b, false)))
            << "kind " << int(a.kind) << ": " << a.payload << " against " << b.payload;
      }
    }
  }
}

TEST(SortKeyImagesTest, ValuesWithoutAWordAreRefused) {
  Value text = of(ValueKind::text, 1);
  static const char kByte[] = "a";
  value_set_bytes(text, kByte);
  const Value refused[] = {
      Value{},
      text,
      of(ValueKind::geo_point, 0, 0),
      of(ValueKind::datetime_ns, moment(2460000, 1, 2, 3), 5),
      of(ValueKind::datetime_ms, moment(1 << 23, 0, 0, 0), 0),
      of(ValueKind::datetime_ms, moment(-(1 << 23) - 1, 0, 0, 0), 0),
      of(ValueKind::number, 0x6000000000000000ull | uint64_t{800} << 50 | 5),  // an exponent no encoder writes
  };
  for (const Value& v : refused) {
    uint64_t image = 0;
    EXPECT_FALSE(sort_key_image(v, &image)) << "kind " << int(v.kind) << " payload " << v.payload;
  }
}

// The radix sort against the standard stable sort.
void check_radix_sort(std::vector<SortEntry> items) {
  const uint64_t n = items.size();
  std::vector<SortEntry> expected = items;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const SortEntry& a, const SortEntry& b) { return a.key < b.key; });
  std::vector<SortEntry> scratch(n);
  sort_entries_by_key(items.data(), scratch.data(), n);
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_EQ(items[i].key, expected[i].key) << n << " entries, at " << i;
    ASSERT_EQ(items[i].ref, expected[i].ref) << n << " entries, at " << i;
  }
}

TEST(SortKeyImagesTest, RadixSortIsTheStableSort) {
  std::mt19937_64 random(11);
  for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{100}, uint64_t{50000}}) {
    for (const uint64_t spread : {uint64_t{1}, uint64_t{7}, uint64_t{1} << 20, ~uint64_t{0}}) {
      std::vector<SortEntry> items(n);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t r = random();
        items[i] = SortEntry{spread == ~uint64_t{0} ? r : (r % spread) << 40 | (r % 3), i};
      }
      check_radix_sort(items);
    }
  }
}

TEST(SortKeyImagesTest, RadixSortOverKeysOfEveryShape) {
  std::mt19937_64 random(23);
  // Datetimes of a year (33 varying bits, three digits), one varying top
  // bit, the low bit alone, a span that ends at bit 63, spans of two and of
  // three digits, and keys all alike but one.
  const auto datetime = [](uint64_t r) {
    const uint64_t day = (2460311 + r % 366) ^ 0x80000000u;
    return day << 24 | (r >> 9) % 24 << 16 | (r >> 14) % 60 << 8 | (r >> 20) % 60;
  };
  for (int shape = 0; shape < 7; ++shape) {
    for (const uint64_t n : {uint64_t{2}, uint64_t{3}, uint64_t{1000}, uint64_t{70000}}) {
      std::vector<SortEntry> items(n);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t r = random();
        uint64_t key = 0;
        switch (shape) {
          case 0: key = datetime(r); break;
          case 1: key = (r & 1) << 63 | 0x1234; break;
          case 2: key = r & 1; break;
          case 3: key = r | (uint64_t{1} << 63); break;
          case 4: key = (r & 0x3FFFFF) << 20; break;
          case 5: key = r & 0x1FFFFFFFFull; break;
          default: key = i == n / 2 ? 8 : 7; break;
        }
        items[i] = SortEntry{key, i};
      }
      SCOPED_TRACE("shape " + std::to_string(shape) + ", " + std::to_string(n) + " entries");
      check_radix_sort(items);
    }
  }
}

}  // namespace
}  // namespace zeq::test
