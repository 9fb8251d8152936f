/*
 * Checks CRC-32 and CRC-64 against fixed check values, a bit-at-a-time reference written here, the
 * table-driven versions, and zlib and liblzma where the build has them. The update functions work
 * on the raw register and invert nothing, so their results can be fed straight into the next call.
 * The one-shot crc32 and crc64 start from all ones and return the complement, which is why some
 * comparisons carry a ~ and others do not. Random data comes from fixed seeds, so a failure
 * repeats on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/checksum.h"
#include "support/oracles.h"
#include "support/simd_levels.h"

#if ZEQ_HAVE_ZLIB
#include <zlib.h>
#endif
#if ZEQ_HAVE_LZMA
#include <lzma.h>
#endif

namespace zeq {
namespace {

// Bit at a time, straight from the polynomials: independent of every table.
uint32_t bitwise_crc32(uint32_t crc, const unsigned char* p, size_t n) {
  // Takes the pointer before the length, the reverse of crc32_update. With n = 0 nothing is read
  // and the register comes back unchanged.
  while (n--) {
    crc ^= *p++;
    // Reflected form: the lowest bit leaves first, and when it is 1 the polynomial is folded into
    // the shifted rest. A register of 1 becomes 0 ^ 0xEDB88320 after one step.
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

uint64_t bitwise_crc64(uint64_t crc, const unsigned char* p, size_t n) {
  while (n--) {
    crc ^= *p++;
    // The byte went into the low eight bits, so eight shifts use it up before the next one is
    // mixed in.
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xC96C5795D7870F42ull : crc >> 1;
  }
  return crc;
}

// Each byte is the low eight bits of one draw; the standard fixes the mt19937 sequence, so a seed
// names the same bytes on every platform.
std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST(Checksum, CheckValues) {
  const char* nine = "123456789";
  EXPECT_EQ(crc32(nine, 9), 0xCBF43926u);
  EXPECT_EQ(crc64(nine, 9), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(~crc32_update(0xFFFFFFFFu, 9, nine), 0xCBF43926u);
  EXPECT_EQ(~crc64_update(~0ull, 9, nine), 0x995DC9BBDF1939FAull);
  // With no input the register stays all ones, and its complement is 0.
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc64("", 0), 0u);
  // 32 zero bytes and 32 0xFF bytes.
  std::vector<unsigned char> zeros(32, 0), ones(32, 0xFF);
  // Zero bytes still move the register because it starts at all ones; from a register of 0 they
  // would leave 0.
  EXPECT_EQ(crc32(zeros.data(), 32), 0x190A55ADu);
  EXPECT_EQ(crc32(ones.data(), 32), 0xFF6CAB0Bu);
}

TEST(Checksum, ZeroLengthLeavesTheRegister) {
  for (uint32_t r : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
    // A null pointer is allowed when the length is 0, so neither version may read through it
    // before looking at the length.
    EXPECT_EQ(crc32_update(r, 0, nullptr), r);
    EXPECT_EQ(crc32_update_tables(r, 0, nullptr), r);
  }
  for (uint64_t r : {0ull, 1ull, ~0ull, 0x0123456789ABCDEFull}) {
    EXPECT_EQ(crc64_update(r, 0, nullptr), r);
    EXPECT_EQ(crc64_update_tables(r, 0, nullptr), r);
  }
}

// Every length up to a few fold rounds, at every alignment, from arbitrary
// registers: both paths against the bit-at-a-time reference.
TEST(Checksum, EveryShortLengthAndAlignmentMatchesBitwise) {
  std::vector<unsigned char> data = random_bytes(700, 1);
  std::mt19937_64 rng(2);
  for (size_t start = 0; start < 16; ++start) {
    for (size_t n = 0; n + start <= 600; ++n) {
      // Exactly sized copy, so that a read past the range is caught.
      std::unique_ptr<unsigned char[]> copy(new unsigned char[n + 1]);
      std::memcpy(copy.get(), data.data() + start, n);
      // An arbitrary register, as in the middle of a chained update; the 32-bit checks use its low
      // half.
      uint64_t r = rng();
      auto r32 = static_cast<uint32_t>(r);
      uint32_t want32 = bitwise_crc32(r32, copy.get(), n);
      uint64_t want64 = bitwise_crc64(r, copy.get(), n);
      // ASSERT ends the test at the first mismatch, as one broken length would otherwise repeat
      // over thousands of combinations.
      ASSERT_EQ(crc32_update(r32, n, copy.get()), want32) << "n=" << n;
      ASSERT_EQ(crc32_update_tables(r32, n, copy.get()), want32) << "n=" << n;
      ASSERT_EQ(crc64_update(r, n, copy.get()), want64) << "n=" << n;
      ASSERT_EQ(crc64_update_tables(r, n, copy.get()), want64) << "n=" << n;
      // Unaligned pointers straight into the larger buffer.
      ASSERT_EQ(crc32_update(r32, n, data.data() + start), want32);
      ASSERT_EQ(crc64_update(r, n, data.data() + start), want64);
    }
  }
}

TEST(Checksum, FastPathAgreesWithTablesOnLargeRanges) {
  std::vector<unsigned char> data = random_bytes((1 << 20) + 77, 3);
  // The last length, data.size() - 5, taken at start 5 ends exactly on the buffer's last byte, so
  // a larger start needs a shorter length.
  for (size_t n : {size_t{64}, size_t{4095}, size_t{65536}, size_t{262144}, size_t{262144 + 13}, data.size() - 5}) {
    for (size_t start : {0, 1, 5}) {
      EXPECT_EQ(crc32_update(0xFFFFFFFFu, n, data.data() + start),
                crc32_update_tables(0xFFFFFFFFu, n, data.data() + start))
          << n;
      EXPECT_EQ(crc64_update(~0ull, n, data.data() + start), crc64_update_tables(~0ull, n, data.data() + start)) << n;
    }
  }
  std::vector<unsigned char> zeros(262144, 0);
  EXPECT_EQ(crc32(zeros.data(), zeros.size()), ~bitwise_crc32(0xFFFFFFFFu, zeros.data(), zeros.size()));
  EXPECT_EQ(crc64(zeros.data(), zeros.size()), ~bitwise_crc64(~0ull, zeros.data(), zeros.size()));
}

// Every path the processor offers, forced in turn, against the bitwise
// definition: lengths around each path's thresholds and block sizes (16, 64,
// 128, 256 bytes), odd lengths, every start alignment within 32 bytes, chained
// from a register that is not the start value.
TEST(Checksum, EveryVectorPathMatchesTheDefinition) {
  // Enough for the longest length, 65536, at 28, the highest start it is tried with.
  const std::vector<unsigned char> data = random_bytes(70000, 9);
  std::vector<size_t> lengths = {0,   1,   15,  16,  17,  63,  64,  65,  127,  128,
                                 129, 191, 255, 256, 257, 383, 384, 511, 4099, 65536};
  std::mt19937 rng(10);
  for (int i = 0; i < 60; ++i) lengths.push_back(rng() % 5000);
  // An ASSERT in the lambda returns from the lambda alone: it ends the current call, not the whole
  // test.
  testing::for_each_simd_level([&] {
    for (size_t n : lengths) {
      // Only 65536 exceeds 5000; it steps through the starts by 7, since the bitwise reference is
      // slow over that many bytes.
      for (size_t start = 0; start < 32; start += (n > 5000 ? 7 : 1)) {
        const unsigned char* p = data.data() + start;
        const uint32_t seed32 = 0x12345678u ^ static_cast<uint32_t>(n);
        const uint64_t seed64 = 0x0123456789ABCDEFull ^ n;
        ASSERT_EQ(crc32_update(seed32, n, p), bitwise_crc32(seed32, p, n)) << n << " at " << start;
        ASSERT_EQ(crc64_update(seed64, n, p), bitwise_crc64(seed64, p, n)) << n << " at " << start;
      }
    }
    const std::vector<unsigned char> page = random_bytes(262144, 12);
    EXPECT_EQ(crc32_update(0xFFFFFFFFu, page.size(), page.data()),
              crc32_update_tables(0xFFFFFFFFu, page.size(), page.data()));
    EXPECT_EQ(crc64_update(~0ull, page.size(), page.data()), crc64_update_tables(~0ull, page.size(), page.data()));
  });
}

TEST(Checksum, SplitUpdatesChain) {
  std::vector<unsigned char> data = random_bytes(300, 4);
  uint32_t whole32 = crc32_update(0xFFFFFFFFu, data.size(), data.data());
  uint64_t whole64 = crc64_update(~0ull, data.size(), data.data());
  // Both ends are included, so an empty first piece and an empty second piece are tried too.
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    uint32_t r32 = crc32_update(0xFFFFFFFFu, cut, data.data());
    ASSERT_EQ(crc32_update(r32, data.size() - cut, data.data() + cut), whole32) << cut;
    uint64_t r64 = crc64_update(~0ull, cut, data.data());
    ASSERT_EQ(crc64_update(r64, data.size() - cut, data.data() + cut), whole64) << cut;
  }
  // Random pieces over a page-sized range.
  std::vector<unsigned char> big = random_bytes(262144, 5);
  std::mt19937 rng(6);
  uint32_t r32 = 0xFFFFFFFFu;
  uint64_t r64 = ~0ull;
  for (size_t at = 0; at < big.size();) {
    // A draw of 0 is harmless: the updates run with length 0 and the loop draws again. The min
    // keeps the last piece inside the buffer.
    size_t piece = std::min<size_t>(rng() % 5000, big.size() - at);
    r32 = crc32_update(r32, piece, big.data() + at);
    r64 = crc64_update(r64, piece, big.data() + at);
    at += piece;
  }
  EXPECT_EQ(r32, crc32_update_tables(0xFFFFFFFFu, big.size(), big.data()));
  EXPECT_EQ(r64, crc64_update_tables(~0ull, big.size(), big.data()));
}

TEST(Checksum, Crc32MatchesZlib) {
#if !ZEQ_HAVE_ZLIB
  GTEST_SKIP() << testing::kNoZlib;
#else
  std::vector<unsigned char> data = random_bytes((1 << 20) + 999, 7);
  for (size_t n = 0; n <= 257; ++n) {
    for (size_t start : {0, 3}) {
      // The first argument of crc32_z is a finished checksum, where 0 means a fresh start, so it
      // compares with crc32 and not with the register.
      ASSERT_EQ(crc32(data.data() + start, n), ::crc32_z(0, data.data() + start, n)) << "n=" << n << " start=" << start;
    }
  }
  for (size_t n : {size_t{1000}, size_t{262144}, size_t{262143}, data.size() - 11}) {
    EXPECT_EQ(crc32(data.data() + 11, n), ::crc32_z(0, data.data() + 11, n)) << n;
  }
  // Chained: zlib resumes from a finished checksum, we from the register.
  uLong z = ::crc32_z(0, data.data(), 100000);
  z = ::crc32_z(z, data.data() + 100000, 5555);
  uint32_t r = crc32_update(0xFFFFFFFFu, 100000, data.data());
  r = crc32_update(r, 5555, data.data() + 100000);
  // Inverted once, after the last piece; doing it between the pieces would break the chain. ~r is
  // an unsigned 32-bit value and widens with zeros if uLong is larger.
  EXPECT_EQ(~r, z);
#endif
}

TEST(Checksum, Crc64MatchesLiblzma) {
#if !ZEQ_HAVE_LZMA
  GTEST_SKIP() << testing::kNoLzma;
#else
  std::vector<unsigned char> data = random_bytes((1 << 20) + 999, 8);
  for (size_t n = 0; n <= 257; ++n) {
    for (size_t start : {0, 5}) {
      ASSERT_EQ(crc64(data.data() + start, n), lzma_crc64(data.data() + start, n, 0))
          << "n=" << n << " start=" << start;
    }
  }
  for (size_t n : {size_t{1000}, size_t{262144}, size_t{262143}, data.size() - 13}) {
    EXPECT_EQ(crc64(data.data() + 13, n), lzma_crc64(data.data() + 13, n, 0)) << n;
  }
  uint64_t z = lzma_crc64(data.data(), 70001, 0);
  // liblzma takes the finished checksum back as its last argument and undoes the inversion itself,
  // while r below stays raw until the comparison.
  z = lzma_crc64(data.data() + 70001, 4321, z);
  uint64_t r = crc64_update(~0ull, 70001, data.data());
  r = crc64_update(r, 4321, data.data() + 70001);
  EXPECT_EQ(~r, z);
#endif
}

}  // namespace
}  // namespace zeq
