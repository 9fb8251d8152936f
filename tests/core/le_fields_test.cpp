/*
 * Checks functions that load and store little-endian numbers at a byte offset of a slice, and two
 * comparators for qsort. Each access takes the slice's length with its pointer, or a span; a field
 * that does not fit loads as zero, and its store returns false and changes nothing. The tests
 * compare the bytes themselves as well as round trips, then try offsets at and past the end, some
 * so large that offset plus width wraps. The comparators are checked on chosen pairs and against
 * std::sort on seeded random data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core/le_fields.h"

namespace zeq {
namespace {

TEST(LeFields, LoadsReadLittleEndian) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFF};
  EXPECT_EQ(load_u8(sizeof bytes, bytes, 9), 0xFFu);
  EXPECT_EQ(load_u16_le(sizeof bytes, bytes, 0), 0x0201u);
  // The last two of the ten bytes: 09 is the low byte and FF the high one.
  EXPECT_EQ(load_u16_le(sizeof bytes, bytes, 8), 0xFF09u);
  // Offset 1 is not a multiple of four; a field may start at any byte.
  EXPECT_EQ(load_u32_le(sizeof bytes, bytes, 1), 0x05040302u);
  EXPECT_EQ(load_u64_le(sizeof bytes, bytes, 0), 0x0807060504030201ull);
  EXPECT_EQ(load_u64_le(sizeof bytes, bytes, 2), 0xFF09080706050403ull);
  // The same two bytes read as signed give -247, which is 65289 less 65536.
  EXPECT_EQ(load_i16_le(sizeof bytes, bytes, 8), static_cast<int16_t>(0xFF09));
  const uint8_t minus_two[] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(load_i32_le(8, minus_two, 0), -2);
  EXPECT_EQ(load_i64_le(8, minus_two, 0), -2);
}

TEST(LeFields, StoresWriteLittleEndianAndRoundTrip) {
  uint8_t b[16] = {};
  // The field starts at offset 3 and its lowest byte, 44, comes first. The zeros on both sides
  // show that no neighbour was touched.
  EXPECT_TRUE(store_u32_le(sizeof b, b, 3, 0x11223344u));
  const uint8_t want32[] = {0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0};
  EXPECT_EQ(std::memcmp(b, want32, sizeof want32), 0);
  EXPECT_TRUE(store_u64_le(sizeof b, b, 8, 0x0102030405060708ull));
  EXPECT_EQ(b[8], 0x08);
  EXPECT_EQ(b[15], 0x01);
  // Stored as signed and read back as unsigned, so the test sees the bits and not merely a
  // matching pair of conversions.
  EXPECT_TRUE(store_i16_le(sizeof b, b, 0, -1));
  EXPECT_EQ(load_u16_le(sizeof b, b, 0), 0xFFFFu);
  EXPECT_TRUE(store_i32_le(sizeof b, b, 0, std::numeric_limits<int32_t>::min()));
  EXPECT_EQ(load_i32_le(sizeof b, b, 0), std::numeric_limits<int32_t>::min());
  EXPECT_TRUE(store_i64_le(sizeof b, b, 8, -1234567890123ll));
  EXPECT_EQ(load_i64_le(sizeof b, b, 8), -1234567890123ll);
  // This replaces the top byte of the 64-bit value above, so it must come after that value has
  // been read back.
  EXPECT_TRUE(store_u8(sizeof b, b, 15, 0xAB));
  EXPECT_EQ(load_u8(sizeof b, b, 15), 0xABu);
}

TEST(LeFields, DoublesKeepTheirBits) {
  uint8_t b[16] = {};
  EXPECT_TRUE(store_f64_le(sizeof b, b, 0, 1.0));
  // The bits of 1.0 are 0x3FF0000000000000; with the low byte first, 3F comes last.
  const uint8_t one[] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  EXPECT_EQ(std::memcmp(b, one, 8), 0);
  const double values[] = {-0.0,
                           51.477928,
                           -0.001545,
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max()};
  for (double v : values) {
    EXPECT_TRUE(store_f64_le(sizeof b, b, 8, v));
    double back = load_f64_le(sizeof b, b, 8);
    // The bytes are compared because == holds between -0.0 and 0.0 and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&back, &v, 8), 0) << v;
  }
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(store_f64_le(sizeof b, b, 3, nan));
  // A NaN is unequal even to itself, so it is checked by its class.
  EXPECT_TRUE(std::isnan(load_f64_le(sizeof b, b, 3)));
}

// A field that does not fit wholly inside the slice is never touched: the
// buffers are exactly the slice's size on the heap, so that any read beyond
// is caught, and a store that does not fit changes not even the bytes that
// would have fitted.
TEST(LeFields, AccessPastTheSliceReadsAndWritesNothing) {
  constexpr uint64_t kLength = 10;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kLength]);
  // The fill is not zero, so a load that returns zero cannot have taken its result from the
  // buffer.
  std::memset(buffer.get(), 0xA5, kLength);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The first pairs end shortly past the ten bytes, as 7 + 4 = 11. In those near the maximum the
  // sum wraps: max - 2 plus 4 gives 1, which a plain comparison of the sum with the length would
  // accept.
  const struct {
    uint64_t width;
    uint64_t offset;
  } outside[] = {
      {1, 10}, {2, 9},  {2, 10},  {4, 7},       {4, 9},       {8, 3},
      {8, 10}, {8, 11}, {2, max}, {4, max - 2}, {8, max - 6}, {8, max},  // offset + width overflows
  };
  for (const auto& c : outside) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " offset " << c.offset);
    EXPECT_FALSE(le_field_fits(kLength, c.offset, c.width));
    switch (c.width) {
      case 1:
        EXPECT_EQ(load_u8(kLength, buffer.get(), c.offset), 0u);
        EXPECT_FALSE(store_u8(kLength, buffer.get(), c.offset, 1));
        break;
      case 2:
        EXPECT_EQ(load_u16_le(kLength, buffer.get(), c.offset), 0u);
        EXPECT_EQ(load_i16_le(kLength, buffer.get(), c.offset), 0);
        EXPECT_FALSE(store_u16_le(kLength, buffer.get(), c.offset, 1));
        EXPECT_FALSE(store_i16_le(kLength, buffer.get(), c.offset, 1));
        break;
      case 4:
        EXPECT_EQ(load_u32_le(kLength, buffer.get(), c.offset), 0u);
        EXPECT_EQ(load_i32_le(kLength, buffer.get(), c.offset), 0);
        EXPECT_FALSE(store_u32_le(kLength, buffer.get(), c.offset, 1));
        EXPECT_FALSE(store_i32_le(kLength, buffer.get(), c.offset, 1));
        break;
      case 8:
        EXPECT_EQ(load_u64_le(kLength, buffer.get(), c.offset), 0u);
        EXPECT_EQ(load_i64_le(kLength, buffer.get(), c.offset), 0);
        EXPECT_EQ(load_f64_le(kLength, buffer.get(), c.offset), 0.0);
        EXPECT_FALSE(store_u64_le(kLength, buffer.get(), c.offset, 1));
        EXPECT_FALSE(store_i64_le(kLength, buffer.get(), c.offset, 1));
        EXPECT_FALSE(store_f64_le(kLength, buffer.get(), c.offset, 1.0));
        break;
    }
  }
  // No store from the table may have left a trace, not even {4, 7}, whose first three bytes lie
  // inside the slice.
  for (uint64_t i = 0; i < kLength; ++i) EXPECT_EQ(buffer[i], 0xA5) << i;

  // The last field that fits, at the very end.
  EXPECT_TRUE(le_field_fits(kLength, 2, 8));
  // A field of no width fits at the very end, where offset equals length.
  EXPECT_TRUE(le_field_fits(kLength, 10, 0));
  EXPECT_EQ(load_u64_le(kLength, buffer.get(), 2), 0xA5A5A5A5A5A5A5A5ull);
  EXPECT_TRUE(store_u16_le(kLength, buffer.get(), 8, 0x0102));
  EXPECT_EQ(buffer[9], 0x01);

  // A slice shorter than its buffer: the bytes past the slice stay.
  std::memset(buffer.get(), 0, kLength);
  // Offset 4 plus four bytes ends at 8, past the slice of 6 but within the buffer. The length
  // passed in decides, not the size of the allocation.
  EXPECT_FALSE(store_u32_le(6, buffer.get(), 4, 0xFFFFFFFFu));
  EXPECT_FALSE(store_f64_le(6, buffer.get(), 0, 2.0));
  for (uint64_t i = 0; i < kLength; ++i) EXPECT_EQ(buffer[i], 0) << i;

  // An empty or absent slice.
  EXPECT_EQ(load_u32_le(0, nullptr, 0), 0u);
  EXPECT_FALSE(store_u32_le(0, nullptr, 0, 1));
  // A null pointer is refused on its own account, even when the length claims a hundred bytes.
  EXPECT_EQ(load_u32_le(100, nullptr, 0), 0u);
  EXPECT_FALSE(store_u32_le(100, nullptr, 0, 1));
}

TEST(LeFields, SpanForms) {
  std::vector<uint8_t> v(12, 0);
  EXPECT_TRUE(store_u32_le(std::span<uint8_t>(v), 8, 0xCAFEF00Du));
  // The four bytes from 9 would end at 13, one past the vector; from 8 they end exactly at 12.
  EXPECT_FALSE(store_u32_le(std::span<uint8_t>(v), 9, 1));
  EXPECT_EQ(load_u32_le(std::span<const uint8_t>(v), 8), 0xCAFEF00Du);
  // The value stored at 8 lies in this range, so the zero comes from the refusal and not from
  // empty bytes.
  EXPECT_EQ(load_u64_le(std::span<const uint8_t>(v), 5), 0u);
  EXPECT_TRUE(store_f64_le(std::span<uint8_t>(v), 0, -2.5));
  EXPECT_EQ(load_f64_le(std::span<const uint8_t>(v), 0), -2.5);
}

TEST(Comparators, CompareU32IsUnsigned) {
  uint32_t one = 1;
  uint32_t top = 0xFFFFFFFFu;
  // Read as signed, the top value would be -1 and sort before one. A difference would mislead too,
  // since 1 minus 0xFFFFFFFF wraps to 2.
  EXPECT_EQ(compare_u32(&one, &top), -1);
  EXPECT_EQ(compare_u32(&top, &one), 1);
  EXPECT_EQ(compare_u32(&top, &top), 0);

  std::mt19937 rng(11);
  std::vector<uint32_t> pages(1000);
  // About a quarter of the values have the top bit set, and the narrow ranges make many
  // duplicates.
  for (auto& p : pages) p = (rng() % 4 == 0) ? 0x80000000u + rng() % 16 : rng() % 64;
  std::vector<uint32_t> want = pages;
  std::sort(want.begin(), want.end());
  std::qsort(pages.data(), pages.size(), sizeof(uint32_t), compare_u32);
  EXPECT_EQ(pages, want);
}

TEST(Comparators, CompareU64PairsByFirstThenSecond) {
  const uint64_t a[2] = {1, 9};
  const uint64_t b[2] = {2, 0};
  const uint64_t c[2] = {2, 1};
  const uint64_t d[2] = {~0ull, 0};
  // The first words decide here although the second word of a is the larger; the next checks share
  // the first word, so the second decides.
  EXPECT_EQ(compare_u64_pairs(a, b), -1);
  EXPECT_EQ(compare_u64_pairs(b, c), -1);
  EXPECT_EQ(compare_u64_pairs(c, b), 1);
  EXPECT_EQ(compare_u64_pairs(c, c), 0);
  EXPECT_EQ(compare_u64_pairs(d, a), 1);

  std::mt19937_64 rng(12);
  std::vector<std::pair<uint64_t, uint64_t>> pairs(1000);
  // Small ranges force ties in the first word, and values near the maximum catch a signed
  // comparison.
  for (auto& p : pairs) p = {rng() % 8 == 0 ? ~0ull - rng() % 3 : rng() % 20, rng() % 3 == 0 ? ~0ull : rng() % 20};
  // Flattened before the pairs are sorted, so that qsort really has work to do.
  std::vector<uint64_t> flat;
  for (const auto& p : pairs) {
    flat.push_back(p.first);
    flat.push_back(p.second);
  }
  std::sort(pairs.begin(), pairs.end());
  // One element is two words, so the count is that of the pairs and not of the words. Equal pairs
  // cannot be told apart, so it does not matter that qsort may reorder them.
  std::qsort(flat.data(), pairs.size(), 2 * sizeof(uint64_t), compare_u64_pairs);
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_EQ(flat[2 * i], pairs[i].first) << i;
    ASSERT_EQ(flat[2 * i + 1], pairs[i].second) << i;
  }
}

}  // namespace
}  // namespace zeq
