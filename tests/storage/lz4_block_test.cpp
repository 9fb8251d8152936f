#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/lz4_block.h"
#include "support/simd_levels.h"

#include "support/oracles.h"
#if ZEQ_HAVE_LZ4
#include <lz4.h>
#include <lz4hc.h>
#endif

namespace zeq {
namespace {

using Bytes = std::vector<uint8_t>;

enum class Shape { random, repetitive, text, zeros, short_period, numeric, runs, compressed };

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::random: return "random";
    case Shape::repetitive: return "repetitive";
    case Shape::text: return "text";
    case Shape::zeros: return "zeros";
    case Shape::short_period: return "short_period";
    case Shape::numeric: return "numeric";
    case Shape::runs: return "runs";
    case Shape::compressed: return "compressed";
  }
  return "?";
}

Bytes make_data(Shape shape, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  switch (shape) {
    case Shape::random:
      for (auto& b : out) b = static_cast<uint8_t>(rng());
      break;
    case Shape::repetitive: {
      // Runs of a few distinct chunks, with the occasional changed byte.
      Bytes chunk(37);
      for (auto& b : chunk) b = static_cast<uint8_t>(rng());
      for (size_t i = 0; i < n; ++i) out[i] = chunk[i % chunk.size()];
      for (size_t i = 0; i < n / 50; ++i) out[rng() % n] = static_cast<uint8_t>(rng());
      break;
    }
    case Shape::text: {
      static const char* words[] = {"the ", "page ", "codec ",  "stores ",     "rows ",   "and ", "columns ",
                                    "of ",  "a ",    "table, ", "compressed ", "block. ", "zeq\n"};
      size_t i = 0;
      while (i < n) {
        const char* w = words[rng() % 13];
        for (size_t k = 0; w[k] != 0 && i < n; ++k) out[i++] = static_cast<uint8_t>(w[k]);
      }
      break;
    }
    case Shape::zeros: break;
    case Shape::short_period: {
      const uint32_t period = 1 + rng() % 15;
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>('a' + i % period);
      break;
    }
    case Shape::numeric: {
      // Little-endian 8-byte counters with small random steps, like an id column.
      uint64_t v = 1000;
      for (size_t i = 0; i + 8 <= n; i += 8) {
        v += rng() % 7;
        std::memcpy(&out[i], &v, 8);
      }
      break;
    }
    case Shape::runs: {
      // Runs of one byte, 20 to 2,000 long, as sparse pages and padding give.
      size_t i = 0;
      while (i < n) {
        const size_t run = 20 + rng() % 1981;
        const uint8_t value = rng() % 4 == 0 ? 0 : static_cast<uint8_t>(rng());
        for (size_t k = 0; k < run && i < n; ++k) out[i++] = value;
      }
      break;
    }
    case Shape::compressed: {
      // Blocks of text as another LZ4 compressor made them, end to end.
      size_t i = 0;
      while (i < n) {
        const Bytes plain = make_data(Shape::text, 65536, static_cast<uint32_t>(rng()));
        Bytes block(plain.size() + plain.size() / 255 + 16);
        const uint64_t made = lz4_compress(plain.size(), plain.data(), block.size(), block.data());
        for (uint64_t k = 0; k < made && i < n; ++k) out[i++] = block[k];
      }
      break;
    }
  }
  return out;
}

// Largest block our compressor can make from n bytes (all literals).
uint64_t worst_case(uint64_t n) { return n + n / 255 + 16; }

Bytes compress(const Bytes& in) {
  Bytes out(worst_case(in.size()));
  const uint64_t n = lz4_compress(in.size(), in.data(), out.size(), out.data());
  EXPECT_GT(n, 0u);
  out.resize(n);
  return out;
}

// Decodes into an exactly sized heap buffer so that the sanitizer sees any
// write past the capacity.
int64_t decode(const Bytes& block, uint64_t capacity, Bytes* out) {
  Bytes src(block);  // exact size: reads past the end are caught too
  out->assign(capacity, 0xEE);
  return lz4_decompress(src.size(), src.empty() ? nullptr : src.data(), capacity, out->empty() ? nullptr : out->data());
}

// An independent walk over a block: checks the end rules every LZ4 decoder may
// rely on (last sequence literal only, last 5 bytes literals, last match
// starting at least 12 bytes before the end) and that it decodes to n bytes.
void expect_well_formed(const Bytes& block, uint64_t n) {
  size_t ip = 0;
  uint64_t out = 0;
  uint64_t last_match_start = 0;
  bool any_match = false;
  for (;;) {
    ASSERT_LT(ip, block.size());
    const uint8_t token = block[ip++];
    uint64_t lit = token >> 4;
    if (lit == 15) {
      uint8_t b;
      do {
        ASSERT_LT(ip, block.size());
        b = block[ip++];
        lit += b;
      } while (b == 255);
    }
    ip += lit;
    out += lit;
    ASSERT_LE(ip, block.size());
    if (ip == block.size()) {
      if (n >= 13) {
        EXPECT_GE(lit, 5u) << "last literals";
      }
      break;
    }
    ip += 2;
    uint64_t m = (token & 15) + 4;
    if ((token & 15) == 15) {
      uint8_t b;
      do {
        ASSERT_LT(ip, block.size());
        b = block[ip++];
        m += b;
      } while (b == 255);
    }
    last_match_start = out;
    any_match = true;
    out += m;
  }
  EXPECT_EQ(out, n);
  if (any_match) {
    EXPECT_LE(last_match_start + 12, n);
  }
}

struct Case {
  Shape shape;
  size_t length;
};

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  const Shape shapes[] = {Shape::random,       Shape::repetitive, Shape::text, Shape::zeros,
                          Shape::short_period, Shape::numeric,    Shape::runs, Shape::compressed};
  for (Shape s : shapes) {
    for (size_t n = 0; n <= 300; ++n) cases.push_back({s, n});
    for (size_t n : {4095u, 65535u, 65536u, 65537u, 131072u, 262144u, 1u << 20}) cases.push_back({s, n});
  }
  return cases;
}

TEST(Lz4Block, RoundTripsThroughOurDecoder) {
  uint32_t seed = 1;
  for (const Case& c : all_cases()) {
    SCOPED_TRACE(std::string(shape_name(c.shape)) + " " + std::to_string(c.length));
    const Bytes in = make_data(c.shape, c.length, seed++);
    const Bytes block = compress(in);
    expect_well_formed(block, in.size());
    Bytes out;
    ASSERT_EQ(decode(block, in.size(), &out), static_cast<int64_t>(in.size()));
    ASSERT_EQ(out, in);
    // A capacity one short of the content is refused, never overrun.
    if (!in.empty()) {
      ASSERT_EQ(decode(block, in.size() - 1, &out), -1);
    }
  }
}

TEST(Lz4Block, PickedUpAtAnyMarkTheBlockIsTheNewContent) {
  // Marks of one block, then a source that agrees with it up to some mark
  // and differs after: the block picked up there is a well-formed block of
  // the new source, for every shape and for the first and the last mark.
  uint32_t seed = 40;
  for (Shape shape : {Shape::text, Shape::numeric, Shape::repetitive, Shape::short_period}) {
    SCOPED_TRACE(shape_name(shape));
    const Bytes before = make_data(shape, 200000, seed++);
    Bytes block(worst_case(before.size()));
    Lz4Marks marks;
    const uint64_t length = lz4_compress_marked(before.size(), before.data(), block.size(), block.data(), 0, 0, &marks);
    ASSERT_GT(length, 0u);
    ASSERT_GE(marks.count, 1u);
    for (uint32_t i = 1; i < marks.count; ++i) {
      ASSERT_GE(marks.source[i], marks.source[i - 1] + kLz4MarkSpacing);
      ASSERT_GT(marks.output[i], marks.output[i - 1]);
    }
    for (uint32_t pick : {0u, marks.count / 2, marks.count - 1}) {
      SCOPED_TRACE(pick);
      Bytes after = before;
      const Bytes tail = make_data(Shape::random, 5000, seed++);
      const uint64_t room = std::min<uint64_t>(tail.size(), after.size() - marks.source[pick]);
      std::copy(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(room),
                after.begin() + static_cast<std::ptrdiff_t>(marks.source[pick]));
      after.resize(std::min<uint64_t>(after.size(), std::max<uint64_t>(after.size() - 777, marks.source[pick] + 12)));
      Bytes resumed(worst_case(after.size()));
      std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(marks.output[pick]), resumed.begin());
      const uint64_t n = lz4_compress_marked(after.size(), after.data(), resumed.size(), resumed.data(),
                                             marks.source[pick], marks.output[pick], nullptr);
      if (marks.source[pick] + 12 > after.size()) {
        EXPECT_EQ(n, 0u);  // a match that ran to the end's limit leaves no room to go on
        continue;
      }
      ASSERT_GT(n, 0u);
      resumed.resize(n);
      expect_well_formed(resumed, after.size());
      Bytes out;
      ASSERT_EQ(decode(resumed, after.size(), &out), static_cast<int64_t>(after.size()));
      ASSERT_EQ(out, after);
    }
  }
  // A start or an output past the ends is refused.
  const Bytes small = make_data(Shape::text, 1000, 1);
  Bytes out(worst_case(small.size()));
  EXPECT_EQ(lz4_compress_marked(small.size(), small.data(), out.size(), out.data(), 1001, 0, nullptr), 0u);
  EXPECT_EQ(lz4_compress_marked(small.size(), small.data(), out.size(), out.data(), 0, out.size() + 1, nullptr), 0u);
  // Picked up less than 12 bytes before the end, the kept last match could
  // end too close to it: refused. From 12 bytes on, the rest is literals.
  EXPECT_EQ(lz4_compress_marked(small.size(), small.data(), out.size(), out.data(), 989, 0, nullptr), 0u);
  const uint64_t n = lz4_compress_marked(small.size(), small.data(), out.size(), out.data(), 988, 0, nullptr);
  ASSERT_GT(n, 0u);
  Bytes tail;
  out.resize(n);
  ASSERT_EQ(decode(out, 12, &tail), 12);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), small.begin() + 988));
}

TEST(Lz4Block, CompressesWhatRepeats) {
  const Bytes zeros = make_data(Shape::zeros, 262144, 0);
  EXPECT_LT(compress(zeros).size(), 1100u);
  const Bytes text = make_data(Shape::text, 262144, 3);
  EXPECT_LT(compress(text).size(), text.size() / 2);
  const Bytes random = make_data(Shape::random, 262144, 4);
  EXPECT_LE(compress(random).size(), worst_case(random.size()));
}

TEST(Lz4Block, KnownBlock) {
  // Literals "abcd", then a match of 15 at offset 4, then the five last literals.
  const std::string s = "abcdabcdabcdabcdabcdabcd";
  const Bytes in(s.begin(), s.end());
  const Bytes expected = {0x4B, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x50, 'd', 'a', 'b', 'c', 'd'};
  EXPECT_EQ(compress(in), expected);
  // Below 13 bytes everything is one literal run.
  const Bytes tiny = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
  Bytes block = compress(tiny);
  ASSERT_EQ(block.size(), 13u);
  EXPECT_EQ(block[0], 0xC0);
  EXPECT_EQ(compress(Bytes{}), Bytes{0x00});
}

TEST(Lz4Block, CompressRefusesWhatDoesNotFit) {
  for (Shape shape : {Shape::text, Shape::random, Shape::zeros}) {
    const Bytes in = make_data(shape, 5000, 9);
    const Bytes block = compress(in);
    for (uint64_t cap : {uint64_t{0}, uint64_t{1}, block.size() / 2, block.size() - 1}) {
      Bytes out(cap);
      EXPECT_EQ(lz4_compress(in.size(), in.data(), cap, cap == 0 ? nullptr : out.data()), 0u) << cap;
    }
    Bytes exact(block.size());
    ASSERT_EQ(lz4_compress(in.size(), in.data(), exact.size(), exact.data()), block.size());
    EXPECT_EQ(exact, block);
  }
}

// The greedy pass written out plainly, position by position, on the public
// helpers: the tuned compressor must make exactly the same block.
uint64_t plain_compress(const Bytes& in, Bytes* out) {
  const uint64_t n = in.size();
  const uint8_t* s = in.data();
  out->assign(worst_case(n), 0);
  uint64_t pos = 0;
  if (n < 13) {
    EXPECT_TRUE(lz4_emit_sequence(out->size(), out->data(), &pos, n, s, 0, 0));
    return pos;
  }
  std::vector<uint32_t> table(4096, 0);
  const auto word = [&](uint64_t q) {
    return static_cast<uint32_t>(s[q] | s[q + 1] << 8 | s[q + 2] << 16 | static_cast<uint32_t>(s[q + 3]) << 24);
  };
  // The slot of the five bytes at q.
  const auto hash = [&](uint64_t q) {
    const uint64_t five = word(q) | uint64_t{s[q + 4]} << 32;
    return static_cast<uint32_t>(((five << 24) * 889523592379ull) >> 52);
  };
  uint64_t a = 0, q = 0, misses = 0;
  while (q < n - 12) {
    const uint32_t h = hash(q);
    const uint32_t cand = table[h];
    table[h] = static_cast<uint32_t>(q);
    if (q == cand || q - cand > 65535 || word(cand) != word(q)) {
      q += 1 + (misses >> 6);
      ++misses;
      continue;
    }
    uint64_t m = cand;
    while (q > a && m > 0 && s[q - 1] == s[m - 1]) {
      --q;
      --m;
    }
    uint64_t len = 4;
    while (q + len < n - 5 && s[m + len] == s[q + len]) ++len;
    EXPECT_TRUE(lz4_emit_sequence(out->size(), out->data(), &pos, q - a, s + a, static_cast<uint32_t>(q - m), len));
    misses = 0;
    a = q = q + len;
    if (q < n - 10 && q >= 2) table[hash(q - 2)] = static_cast<uint32_t>(q - 2);
  }
  EXPECT_TRUE(lz4_emit_sequence(out->size(), out->data(), &pos, n - a, s + a, 0, 0));
  return pos;
}

TEST(Lz4Block, MatchesThePlainGreedyPass) {
  uint32_t seed = 300;
  for (const Case& c : all_cases()) {
    if (c.length > 262144) continue;
    SCOPED_TRACE(std::string(shape_name(c.shape)) + " " + std::to_string(c.length));
    const Bytes in = make_data(c.shape, c.length, seed++);
    Bytes plain;
    plain.resize(plain_compress(in, &plain));
    ASSERT_EQ(compress(in), plain);
  }
}

struct Malformed {
  const char* what;
  Bytes block;
  uint64_t capacity;
};

TEST(Lz4Block, MalformedBlocksAnswerMinusOne) {
  const std::vector<Malformed> table = {
      {"empty block", {}, 16},
      {"offset 0", {0x10, 'a', 0x00, 0x00, 0x00}, 16},
      {"offset past the output start", {0x10, 'a', 0x02, 0x00, 0x00}, 16},
      {"offset past the output start, no literals", {0x00, 0x01, 0x00, 0x00}, 16},
      {"literal run past the input", {0x50, 'a', 'b', 'c'}, 16},
      {"extended literal run past the input", {0xF0, 0x05, 'a', 'b'}, 64},
      {"literals past the capacity", {0x50, 'a', 'b', 'c', 'd', 'e'}, 4},
      {"match past the capacity", {0x1F, 'a', 0x01, 0x00, 0x0B, 0x00}, 30},
      {"match exactly one past the capacity", {0x10, 'a', 0x01, 0x00, 0x00}, 4},
      {"block ending after a match", {0x10, 'a', 0x01, 0x00}, 16},
      {"truncated offset", {0x10, 'a', 0x01}, 16},
      {"truncated literal length", {0xF0}, 300},
      {"truncated literal length after 255", {0xF0, 0xFF}, 300},
      {"truncated match length", {0x1F, 'a', 0x01, 0x00}, 300},
      {"truncated match length after 255", {0x1F, 'a', 0x01, 0x00, 0xFF}, 300},
      {"literal count above the source length", {0xF0, 0xFF, 0xFF, 0xFF, 0x00}, 1000},
      {"match length above the capacity", {0x1F, 'a', 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}, 100},
  };
  for (const Malformed& m : table) {
    Bytes out;
    EXPECT_EQ(decode(m.block, m.capacity, &out), -1) << m.what;
  }
}

TEST(Lz4Block, WellFormedEdgeBlocks) {
  Bytes out;
  // A lone literal-only token with nothing after it is an empty block.
  EXPECT_EQ(decode({0x00}, 0, &out), 0);
  // A single byte repeated through offset 1 reproduces the run, also where
  // the destination has no slack for wide copies.
  const Bytes run = {0x1F, 'a', 0x01, 0x00, 0x0B, 0x00};
  for (uint64_t cap : {31u, 32u, 100u}) {
    ASSERT_EQ(decode(run, cap, &out), 31) << cap;
    EXPECT_EQ(std::string(out.begin(), out.begin() + 31), std::string(31, 'a'));
  }
  // Offsets 2 to 20 repeat their pattern.
  for (uint32_t k = 2; k <= 20; ++k) {
    Bytes block = {static_cast<uint8_t>(std::min<uint32_t>(k, 15) << 4 | 15)};
    if (k >= 15) block.push_back(static_cast<uint8_t>(k - 15));
    for (uint32_t i = 0; i < k; ++i) block.push_back(static_cast<uint8_t>('A' + i));
    block.push_back(static_cast<uint8_t>(k));
    block.push_back(0);
    block.push_back(100);  // match of 15 + 4 + 100 = 119
    block.push_back(0x00);
    const uint64_t n = k + 119;
    for (uint64_t cap : {n, n + 64}) {
      ASSERT_EQ(decode(block, cap, &out), static_cast<int64_t>(n)) << k;
      for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 'A' + i % k) << k << " at " << i;
    }
  }
}

// Blocks made of random sequences (every offset from 1 to 40 and far ones,
// literal and match lengths around the nibble and extension limits), so that
// each copy path of the decoder runs far from the block's ends as well as near
// them; the content is checked against a byte-by-byte replay.
TEST(Lz4Block, RandomSequencesDecodeExactly) {
  std::mt19937 rng(77);
  const uint64_t lengths[] = {0,  1,  4,  5,  14, 15, 16,  17,  18,  19,  20, 31,
                              32, 33, 34, 35, 48, 64, 200, 269, 270, 271, 700};
  for (int round = 0; round < 40; ++round) {
    Bytes block(300000);
    uint64_t pos = 0;
    Bytes expected;
    Bytes literals;
    while (expected.size() < 100000) {
      const uint64_t lit = lengths[rng() % std::size(lengths)];
      literals.resize(lit);
      for (auto& c : literals) c = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 'a' + rng() % 3);
      expected.insert(expected.end(), literals.begin(), literals.end());
      if (expected.empty()) continue;
      uint64_t offset = rng() % 2 ? 1 + rng() % 40 : 1 + rng() % 65535;
      offset = std::min<uint64_t>(offset, expected.size());
      const uint64_t match = std::max<uint64_t>(4, lengths[rng() % std::size(lengths)] + rng() % 3);
      ASSERT_TRUE(lz4_emit_sequence(block.size(), block.data(), &pos, lit, literals.data(),
                                    static_cast<uint32_t>(offset), match));
      for (uint64_t i = 0; i < match; ++i) expected.push_back(expected[expected.size() - offset]);
    }
    literals.assign(rng() % 40, 'z');
    ASSERT_TRUE(lz4_emit_sequence(block.size(), block.data(), &pos, literals.size(), literals.data(), 0, 0));
    expected.insert(expected.end(), literals.begin(), literals.end());
    block.resize(pos);
    for (uint64_t extra : {0u, 1u, 15u, 64u}) {
      Bytes out;
      ASSERT_EQ(decode(block, expected.size() + extra, &out), static_cast<int64_t>(expected.size())) << round;
      out.resize(expected.size());
      ASSERT_EQ(out, expected) << round << " " << extra;
    }
    Bytes out;
    ASSERT_EQ(decode(block, expected.size() - 1, &out), -1) << round;
  }
}

TEST(Lz4Block, EveryTruncationIsRefusedOrAConsistentPrefix) {
  for (Shape shape : {Shape::text, Shape::repetitive, Shape::numeric, Shape::random}) {
    const Bytes in = make_data(shape, 3000, 17);
    const Bytes block = compress(in);
    for (size_t cut = 0; cut < block.size(); ++cut) {
      const Bytes part(block.begin(), block.begin() + cut);
      Bytes out;
      const int64_t r = decode(part, in.size(), &out);
      // A cut right after a sequence's literals is itself a valid block; its
      // output must then be a prefix of the original.
      if (r >= 0) {
        ASSERT_LT(static_cast<uint64_t>(r), in.size());
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + r, in.begin())) << cut;
      }
    }
  }
}

TEST(Lz4Block, EmitSequenceEncodesLengths) {
  struct Row {
    uint64_t literals;
    uint64_t match;
    Bytes head;  // token and literal-length bytes
    Bytes tail;  // match-length bytes after the offset
  };
  const std::vector<Row> rows = {
      {0, 4, {0x00}, {}},
      {14, 18, {0xEE}, {}},
      {15, 19, {0xFF, 0x00}, {0x00}},
      {269, 273, {0xFF, 0xFE}, {0xFE}},
      {270, 274, {0xFF, 0xFF, 0x00}, {0xFF, 0x00}},
      {600, 0, {0xF0, 0xFF, 0xFF, 0x4B}, {}},
  };
  for (const Row& r : rows) {
    const Bytes lits(r.literals, 'x');
    Bytes out(2000, 0);
    uint64_t pos = 3;
    ASSERT_TRUE(lz4_emit_sequence(out.size(), out.data(), &pos, r.literals, lits.data(), 0x1234, r.match));
    Bytes expected = r.head;
    expected.insert(expected.end(), lits.begin(), lits.end());
    if (r.match != 0) {
      expected.push_back(0x34);
      expected.push_back(0x12);
      expected.insert(expected.end(), r.tail.begin(), r.tail.end());
    }
    ASSERT_EQ(pos, 3 + expected.size()) << r.literals;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 3)) << r.literals;

    // One byte less of room: refused, nothing moves.
    Bytes tight(3 + expected.size() - 1, 0);
    uint64_t at = 3;
    EXPECT_FALSE(lz4_emit_sequence(tight.size(), tight.data(), &at, r.literals, lits.data(), 0x1234, r.match));
    EXPECT_EQ(at, 3u);
  }
  Bytes out(64);
  uint64_t pos = 0;
  for (uint64_t bad_match : {1u, 2u, 3u})
    EXPECT_FALSE(lz4_emit_sequence(64, out.data(), &pos, 1, out.data(), 1, bad_match));
  EXPECT_FALSE(lz4_emit_sequence(64, out.data(), &pos, 1, out.data(), 0, 4));
  EXPECT_EQ(pos, 0u);
}

TEST(Lz4Block, MatchLength) {
  Bytes s(100, 7);
  struct Row {
    uint64_t a, b, limit;
    int64_t differ_at;  // index (from b) where the bytes differ, -1 none
    uint64_t expected;
  };
  const std::vector<Row> rows = {
      {0, 10, 100, -1, 90}, {0, 10, 50, -1, 40}, {0, 10, 100, 0, 0},   {0, 10, 100, 7, 7},   {0, 10, 100, 8, 8},
      {0, 10, 100, 19, 19}, {3, 40, 45, -1, 5},  {0, 10, 200, -1, 90}, {10, 10, 100, -1, 0}, {0, 100, 100, -1, 0},
  };
  for (const Row& r : rows) {
    Bytes t = s;
    if (r.differ_at >= 0) t[r.b + r.differ_at] = 9;
    EXPECT_EQ(lz4_match_length(t.size(), t.data(), r.a, r.b, r.limit), r.expected) << r.a << " " << r.b;
  }
}

TEST(Lz4Block, OurBlocksDecodeWithLiblz4) {
#if !ZEQ_HAVE_LZ4
  GTEST_SKIP() << testing::kNoLz4;
#else
  uint32_t seed = 100;
  for (const Case& c : all_cases()) {
    SCOPED_TRACE(std::string(shape_name(c.shape)) + " " + std::to_string(c.length));
    const Bytes in = make_data(c.shape, c.length, seed++);
    const Bytes block = compress(in);
    Bytes out(in.size() + 1);
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(block.size()), static_cast<int>(in.size()));
    ASSERT_EQ(r, static_cast<int>(in.size()));
    out.resize(in.size());
    ASSERT_EQ(out, in);
  }
#endif
}

TEST(Lz4Block, Liblz4BlocksDecodeWithOurs) {
#if !ZEQ_HAVE_LZ4
  GTEST_SKIP() << testing::kNoLz4;
#else
  uint32_t seed = 200;
  for (const Case& c : all_cases()) {
    const Bytes in = make_data(c.shape, c.length, seed++);
    const int bound = LZ4_compressBound(static_cast<int>(in.size()));
    for (int mode = 0; mode < 4; ++mode) {
      if (mode == 3 && in.size() > 65536) continue;  // the optimal parser is slow on long inputs
      SCOPED_TRACE(std::string(shape_name(c.shape)) + " " + std::to_string(c.length) + " mode " + std::to_string(mode));
      Bytes block(bound);
      static const char empty_source[1] = {0};  // liblz4 wants a real pointer even for 0 bytes
      const char* src = in.empty() ? empty_source : reinterpret_cast<const char*>(in.data());
      char* dst = reinterpret_cast<char*>(block.data());
      const int n = static_cast<int>(in.size());
      int size = 0;
      switch (mode) {
        case 0: size = LZ4_compress_default(src, dst, n, bound); break;
        case 1: size = LZ4_compress_fast(src, dst, n, bound, 8); break;
        case 2: size = LZ4_compress_HC(src, dst, n, bound, 9); break;
        case 3: size = LZ4_compress_HC(src, dst, n, bound, LZ4HC_CLEVEL_MAX); break;
      }
      ASSERT_GT(size, 0);
      block.resize(size);
      Bytes out;
      ASSERT_EQ(decode(block, in.size(), &out), static_cast<int64_t>(in.size()));
      ASSERT_EQ(out, in);
    }
  }
#endif
}

// The greedy pass finds what liblz4's default pass finds: on every shape of
// a full page its block is no more than 1% longer (a worse hash or a
// step that grows too soon shows here first).
TEST(Lz4Block, BlocksAreAsShortAsLiblz4s) {
#if !ZEQ_HAVE_LZ4
  GTEST_SKIP() << testing::kNoLz4;
#else
  uint32_t seed = 500;
  for (Shape shape : {Shape::random, Shape::repetitive, Shape::text, Shape::zeros, Shape::short_period, Shape::numeric,
                      Shape::runs, Shape::compressed}) {
    SCOPED_TRACE(shape_name(shape));
    const Bytes in = make_data(shape, 262144, seed++);
    Bytes theirs(LZ4_compressBound(static_cast<int>(in.size())));
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                          reinterpret_cast<char*>(theirs.data()), static_cast<int>(in.size()),
                                          static_cast<int>(theirs.size()));
    ASSERT_GT(size, 0);
    EXPECT_LE(compress(in).size(), static_cast<size_t>(size) + static_cast<size_t>(size) / 100 + 16);
  }
#endif
}

// The wide copy and fill, each path forced in turn: every length up to a few
// chunks past the dispatch threshold and a few large ones, every alignment of
// either side within 32 bytes; the bytes around the range stay as they were.
TEST(Lz4Block, WideCopyAndZeroMatchTheirDefinition) {
  std::mt19937 rng(300);
  Bytes source(70000);
  for (auto& b : source) b = static_cast<uint8_t>(rng());
  std::vector<uint64_t> lengths;
  for (uint64_t n = 0; n <= 600; ++n) lengths.push_back(n);
  for (uint64_t n : {1023u, 4096u, 65535u, 65600u}) lengths.push_back(n);
  testing::for_each_simd_level([&] {
    for (uint64_t n : lengths) {
      const uint64_t step = n > 600 ? 5 : (n > 64 ? 3 : 1);
      for (uint64_t from = 0; from < 32; from += step) {
        const uint64_t to = (from * 7 + n) % 32;
        Bytes dst(n + 64, 0xAB);
        copy_bytes(dst.data() + to, source.data() + from, n);
        Bytes expected(n + 64, 0xAB);
        std::memcpy(expected.data() + to, source.data() + from, n);
        ASSERT_EQ(dst, expected) << n << " from " << from << " to " << to;
        zero_bytes(dst.data() + to, n);
        std::memset(expected.data() + to, 0, n);
        ASSERT_EQ(dst, expected) << n << " zeroed at " << to;
      }
    }
  });
}

// Decoding under each path: ours and liblz4's blocks of every shape at the
// sizes where literal runs and matches take the wide copies, into a
// destination that ends exactly at the content.
TEST(Lz4Block, EveryVectorPathDecodesTheSame) {
  uint32_t seed = 400;
  const Shape shapes[] = {Shape::random, Shape::repetitive,   Shape::text,
                          Shape::zeros,  Shape::short_period, Shape::numeric};
  std::vector<std::pair<Bytes, Bytes>> blocks;  // content, block
  for (Shape shape : shapes) {
    for (size_t n : {257u, 300u, 1000u, 4097u, 65537u, 262144u}) {
      Bytes in = make_data(shape, n, seed++);
      blocks.emplace_back(in, compress(in));
#if ZEQ_HAVE_LZ4
      Bytes block(LZ4_compressBound(static_cast<int>(n)));
      const int size = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                            reinterpret_cast<char*>(block.data()), static_cast<int>(n),
                                            static_cast<int>(block.size()));
      ASSERT_GT(size, 0);
      block.resize(size);
      blocks.emplace_back(in, block);
#endif
    }
  }
  testing::for_each_simd_level([&] {
    for (const auto& [in, block] : blocks) {
      Bytes out;
      ASSERT_EQ(decode(block, in.size(), &out), static_cast<int64_t>(in.size()));
      ASSERT_EQ(out, in);
      ASSERT_EQ(decode(block, in.size() - 1, &out), -1);
    }
  });
}

// Runs of every short period and of lengths about the wide stores' steps,
// each followed by literals that bring the block's end near: every vector
// path and liblz4 give the expected bytes, and no path writes past the exact
// capacity.
TEST(Lz4Block, RunsOfEveryShortPeriodDecodeExactly) {
  std::mt19937 rng(91);
  std::vector<std::pair<Bytes, Bytes>> blocks;  // content, block
  for (uint32_t period = 1; period < 16; ++period) {
    for (uint64_t run : {19u, 31u, 32u, 33u, 63u, 64u, 65u, 97u, 255u, 256u, 1000u, 4099u}) {
      for (uint64_t tail : {5u, 20u, 40u, 100u}) {
        Bytes block(run + tail + 64);
        uint64_t pos = 0;
        Bytes expected(period);
        for (auto& c : expected) c = static_cast<uint8_t>(rng());
        ASSERT_TRUE(lz4_emit_sequence(block.size(), block.data(), &pos, period, expected.data(), period, run));
        for (uint64_t i = 0; i < run; ++i) expected.push_back(expected[expected.size() - period]);
        Bytes literals(tail);
        for (auto& c : literals) c = static_cast<uint8_t>(rng());
        ASSERT_TRUE(lz4_emit_sequence(block.size(), block.data(), &pos, tail, literals.data(), 0, 0));
        expected.insert(expected.end(), literals.begin(), literals.end());
        block.resize(pos);
        blocks.emplace_back(expected, block);
      }
    }
  }
  testing::for_each_simd_level([&] {
    for (const auto& [in, block] : blocks) {
      for (uint64_t extra : {0u, 1u, 31u, 100u}) {
        Bytes out;
        ASSERT_EQ(decode(block, in.size() + extra, &out), static_cast<int64_t>(in.size())) << in.size();
        out.resize(in.size());
        ASSERT_EQ(out, in);
      }
      Bytes out;
      ASSERT_EQ(decode(block, in.size() - 1, &out), -1);
    }
  });
#if ZEQ_HAVE_LZ4
  for (const auto& [in, block] : blocks) {
    Bytes theirs(in.size());
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(theirs.data()),
                                  static_cast<int>(block.size()), static_cast<int>(theirs.size())),
              static_cast<int>(in.size()));
    ASSERT_EQ(theirs, in);
  }
#endif
}

// ---- Splicing a changed source into an old block ----------------------------

struct SplicedSource {
  const Bytes* bytes;
};

void read_spliced(const void* context, uint64_t from, uint64_t count, uint8_t* out) {
  const Bytes& b = *static_cast<const SplicedSource*>(context)->bytes;
  std::memcpy(out, b.data() + from, count);
}

// The granules where `after` differs from `before`, each widened by `widen`
// granules on both sides (a caller may mark more than changed, never less).
std::vector<uint64_t> changed_granules(const Bytes& before, const Bytes& after, uint64_t widen) {
  const uint64_t granules = (after.size() + kLz4SpliceGranule - 1) / kLz4SpliceGranule;
  std::vector<uint64_t> bits((granules + 63) / 64 + 1, 0);
  for (size_t i = 0; i < after.size(); ++i) {
    if (before[i] == after[i]) continue;
    const uint64_t g = i / kLz4SpliceGranule;
    for (uint64_t k = g >= widen ? g - widen : 0; k <= g + widen && k < granules; ++k)
      bits[k / 64] |= uint64_t{1} << (k % 64);
  }
  return bits;
}

// Splices `after` into the block of `before`: the answer decodes (ours and
// liblz4) to `after` and keeps the end rules; with `compact` (few changes),
// it is about as short as a fresh block. Answers the spliced length (0 when
// it did not fit).
uint64_t expect_spliced(const Bytes& before, const Bytes& block, const Bytes& after, uint64_t widen,
                        bool compact = true, uint64_t capacity = 0) {
  const std::vector<uint64_t> bits = changed_granules(before, after, widen);
  const SplicedSource context{&after};
  Lz4SpliceSource source;
  source.length = after.size();
  source.changed = bits.data();
  source.read = read_spliced;
  source.context = &context;
  if (capacity == 0) capacity = worst_case(after.size());
  Bytes out(capacity);
  Bytes work(after.size());
  const uint64_t n = lz4_splice(source, block.size(), block.data(), out.size(), out.data(), work.data());
  if (n == 0) return 0;
  EXPECT_LE(n, capacity);
  out.resize(n);
  expect_well_formed(out, after.size());
  Bytes decoded;
  EXPECT_EQ(decode(out, after.size(), &decoded), static_cast<int64_t>(after.size()));
  EXPECT_TRUE(decoded == after);
#if ZEQ_HAVE_LZ4
  Bytes theirs(after.size() + 1);
  EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(out.data()), reinterpret_cast<char*>(theirs.data()),
                                static_cast<int>(out.size()), static_cast<int>(after.size())),
            static_cast<int>(after.size()));
  theirs.resize(after.size());
  EXPECT_TRUE(theirs == after);
#endif
  if (compact) {
    const Bytes fresh = compress(after);
    EXPECT_LE(n, fresh.size() + fresh.size() / 8 + 64);
  }
  return n;
}

TEST(Lz4Splice, TheSplicedBlockIsTheChangedSource) {
  // Scattered bytes, one span, the first and the last bytes, every byte,
  // none: on every shape, with exact and widened granule marks.
  struct Change {
    const char* name;
    void (*apply)(Bytes& b, std::mt19937& rng);
    bool compact;
  };
  const Change changes[] = {
      {"scattered",
       [](Bytes& b, std::mt19937& rng) {
         for (size_t i = 0; i < b.size() / 97; ++i) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
       },
       false},
      {"span",
       [](Bytes& b, std::mt19937& rng) {
         const size_t at = rng() % b.size();
         for (size_t i = at; i < std::min(b.size(), at + 3000); ++i) b[i] = static_cast<uint8_t>(rng());
       },
       false},
      // A run is compressed without the bytes before it: on a source made of
      // one repeated chunk, what followed the first bytes is compressed anew
      // and not as tightly.
      {"first", [](Bytes& b, std::mt19937&) { b[0] ^= 0x55; }, false},
      {"last", [](Bytes& b, std::mt19937&) { b[b.size() - 1] ^= 0x55; }, true},
      {"last thirteen",
       [](Bytes& b, std::mt19937&) {
         for (size_t i = b.size() >= 13 ? b.size() - 13 : 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
       },
       true},
      {"every byte",
       [](Bytes& b, std::mt19937&) {
         for (auto& x : b) x = static_cast<uint8_t>(x + 1);
       },
       false},
      {"none", [](Bytes&, std::mt19937&) {}, true},
  };
  uint32_t seed = 700;
  for (Shape shape : {Shape::random, Shape::repetitive, Shape::text, Shape::zeros, Shape::short_period, Shape::numeric,
                      Shape::runs}) {
    for (size_t n : {13u, 64u, 200u, 4096u, 70000u, 262144u}) {
      const Bytes before = make_data(shape, n, seed++);
      const Bytes block = compress(before);
      for (const Change& change : changes) {
        for (uint64_t widen : {0u, 3u}) {
          SCOPED_TRACE(std::string(shape_name(shape)) + " " + std::to_string(n) + " " + change.name + " widen " +
                       std::to_string(widen));
          std::mt19937 rng(seed);
          Bytes after = before;
          change.apply(after, rng);
          EXPECT_GT(expect_spliced(before, block, after, widen, change.compact), 0u);
        }
      }
    }
  }
}

TEST(Lz4Splice, KeepsTheOldSequencesAwayFromTheChanges) {
  // One changed byte in the middle of a long source: the spliced block shares
  // its first and last parts with the old block byte for byte.
  const Bytes before = make_data(Shape::text, 200000, 9);
  const Bytes block = compress(before);
  Bytes after = before;
  after[100000] ^= 0x20;
  const std::vector<uint64_t> bits = changed_granules(before, after, 0);
  const SplicedSource context{&after};
  Lz4SpliceSource source{after.size(), bits.data(), read_spliced, &context};
  Bytes out(worst_case(after.size()));
  Bytes work(after.size());
  const uint64_t n = lz4_splice(source, block.size(), block.data(), out.size(), out.data(), work.data());
  ASSERT_GT(n, 0u);
  size_t head = 0;
  while (head < n && head < block.size() && out[head] == block[head]) ++head;
  size_t tail = 0;
  while (tail < n && tail < block.size() && out[n - 1 - tail] == block[block.size() - 1 - tail]) ++tail;
  EXPECT_GT(head, block.size() / 3);
  EXPECT_GT(tail, block.size() / 5);
}

TEST(Lz4Splice, RefusesWhatDoesNotFitAndMalformedBlocks) {
  const Bytes before = make_data(Shape::text, 50000, 31);
  const Bytes block = compress(before);
  Bytes after = before;
  for (size_t i = 0; i < after.size(); i += 50) after[i] ^= 0x11;
  const std::vector<uint64_t> bits = changed_granules(before, after, 0);
  const SplicedSource context{&after};
  Lz4SpliceSource source{after.size(), bits.data(), read_spliced, &context};
  Bytes work(after.size());
  // A capacity one short of what it needs is refused, and never overrun.
  const uint64_t n = expect_spliced(before, block, after, 0);
  ASSERT_GT(n, 0u);
  Bytes tight(n - 1);
  EXPECT_EQ(lz4_splice(source, block.size(), block.data(), tight.size(), tight.data(), work.data()), 0u);
  // Every truncation of the old block, and a block of another length, is
  // refused: the changes reach to the end, so every sequence is read.
  Bytes out(worst_case(after.size()));
  for (size_t cut = 1; cut < block.size(); cut += 997) {
    Bytes shorter(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(lz4_splice(source, shorter.size(), shorter.data(), out.size(), out.data(), work.data()), 0u) << cut;
  }
  Lz4SpliceSource longer = source;
  longer.length = after.size() - 1;
  EXPECT_EQ(lz4_splice(longer, block.size(), block.data(), out.size(), out.data(), work.data()), 0u);
  // An offset that points before the start.
  Bytes bad = block;
  bad[0] = 0x04;  // no literals, then a match
  bad[1] = 0x01;
  bad[2] = 0x00;
  EXPECT_EQ(lz4_splice(source, bad.size(), bad.data(), out.size(), out.data(), work.data()), 0u);
}

}  // namespace
}  // namespace zeq
