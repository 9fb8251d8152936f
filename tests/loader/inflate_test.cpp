// Inflate against zlib's deflate (raw streams at every level and strategy)
// and against hand-built streams that a correct decoder must refuse.
#include "loader/zip/inflate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "support/oracles.h"

#if ZEQ_HAVE_ZLIB
#include <zlib.h>
#endif

namespace zeq {
namespace {

using Bytes = std::vector<uint8_t>;

// Whole-stream decode; the status, and the output on success.
Status inflate_all(const Bytes& stream, Bytes* out, uint64_t expected = 0, uint64_t cap = 0) {
  uint8_t* data = nullptr;
  uint64_t length = 0;
  const Status status = inflate_to_buffer(stream.data(), stream.size(), expected, cap, &data, &length);
  if (status.ok()) {
    EXPECT_EQ(data[length], 0);
    out->assign(data, data + length);
    mem_free(data);
  } else {
    EXPECT_EQ(data, nullptr);
  }
  return status;
}

// Resumable decode through a sliding buffer of `buffer_size` bytes that keeps
// only the last 32 KiB each time it makes room, as a streaming reader does.
Status inflate_sliding(const Bytes& stream, uint64_t buffer_size, Bytes* out) {
  InflateState state;
  state.input = stream.data();
  state.input_length = stream.size();
  Bytes buffer(buffer_size);
  uint64_t fill = 0;
  out->clear();
  uint64_t stalls = 0;
  while (state.done == 0) {
    const uint64_t before = fill;
    const Status status = inflate_step(state, buffer.data(), buffer.size(), &fill);
    if (!status.ok()) return status;
    out->insert(out->end(), buffer.begin() + before, buffer.begin() + fill);
    if (fill == before && ++stalls > 4) return status_of(ErrorCode::internal_error);
    if (fill > kInflateWindow) {
      const uint64_t drop = fill - kInflateWindow;
      std::memmove(buffer.data(), buffer.data() + drop, kInflateWindow);
      fill -= drop;
    }
  }
  return status_ok();
}

// A bit writer for hand-built streams: fields least significant bit first,
// Huffman codes most significant bit first.
struct BitWriter {
  Bytes bytes;
  uint32_t bits = 0;
  void put(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1u) bytes.back() |= static_cast<uint8_t>(1u << (bits % 8));
    }
  }
  void code(uint32_t code, uint32_t length) {
    for (uint32_t i = length; i-- > 0;) put((code >> i) & 1u, 1);
  }
};

// Canonical codes for a set of lengths, as the format assigns them.
std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths) {
  uint32_t count[16] = {};
  for (uint8_t l : lengths) count[l]++;
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i)
    if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
  return codes;
}

struct Code {
  std::vector<uint8_t> lengths;
  std::vector<uint32_t> codes;
  explicit Code(std::vector<uint8_t> l) : lengths(std::move(l)), codes(canonical_codes(lengths)) {}
  void emit(BitWriter& w, uint32_t symbol) const { w.code(codes[symbol], lengths[symbol]); }
};

Code fixed_literals() {
  std::vector<uint8_t> l(288);
  for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return Code(l);
}
Code fixed_distances() { return Code(std::vector<uint8_t>(32, 5)); }

// A dynamic block header whose code-length code gives symbols 0 to 15 four
// bits each, so that every length is written as itself.
void dynamic_header(BitWriter& w, bool final_block, uint32_t hlit, uint32_t hdist, const std::vector<uint8_t>& lit,
                    const std::vector<uint8_t>& dist) {
  w.put(final_block ? 1 : 0, 1);
  w.put(2, 2);
  w.put(hlit, 5);
  w.put(hdist, 5);
  w.put(15, 4);
  static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (uint8_t symbol : order) w.put(symbol < 16 ? 4 : 0, 3);
  for (uint8_t l : lit) w.code(l, 4);
  for (uint8_t l : dist) w.code(l, 4);
}

TEST(Inflate, HuffmanBuildAnswersCompleteIncompleteAndOversubscribed) {
  HuffmanTable t;
  const uint8_t complete[] = {1, 2, 3, 3};
  const uint8_t incomplete[] = {1, 0, 0};
  const uint8_t over[] = {1, 1, 2};
  const uint8_t none[] = {0, 0, 0, 0};
  EXPECT_EQ(huffman_build(t, complete, 4), 0);
  EXPECT_GT(huffman_build(t, incomplete, 3), 0);
  EXPECT_LT(huffman_build(t, over, 3), 0);
  EXPECT_EQ(huffman_build(t, none, 4), 0);
}

TEST(Inflate, HandBuiltStreams) {
  const Code lit = fixed_literals();
  const Code dist = fixed_distances();
  struct Case {
    const char* what;
    Bytes stream;
    ErrorCode code;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    BitWriter w;  // one literal, then a match of 258 at distance 1
    w.put(1, 1), w.put(1, 2), lit.emit(w, 'a'), lit.emit(w, 285), dist.emit(w, 0), lit.emit(w, 256);
    cases.push_back({"distance 1, length 258", w.bytes, ErrorCode::none, std::string(259, 'a')});
  }
  {
    BitWriter w;
    w.put(1, 1), w.put(1, 2), lit.emit(w, 'a'), lit.emit(w, 257), dist.emit(w, 1), lit.emit(w, 256);
    cases.push_back({"distance past the output", w.bytes, ErrorCode::source_malformed, ""});
  }
  {
    BitWriter w;
    w.put(1, 1), w.put(1, 2), lit.emit(w, 286);
    cases.push_back({"length symbol 286", w.bytes, ErrorCode::source_malformed, ""});
  }
  {
    BitWriter w;
    w.put(1, 1), w.put(1, 2), lit.emit(w, 'a'), lit.emit(w, 257), dist.emit(w, 30);
    cases.push_back({"distance symbol 30", w.bytes, ErrorCode::source_malformed, ""});
  }
  {
    BitWriter w;
    w.put(1, 1), w.put(3, 2), w.put(0, 8);
    cases.push_back({"block type 3", w.bytes, ErrorCode::source_malformed, ""});
  }
  {
    BitWriter w;
    w.put(0, 1), w.put(1, 2), lit.emit(w, 'x'), lit.emit(w, 256);
    cases.push_back({"no final block", w.bytes, ErrorCode::source_malformed, ""});
  }
  cases.push_back({"empty stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, ErrorCode::none, ""});
  cases.push_back(
      {"stored block, NLEN wrong", {0x01, 0x02, 0x00, 0xFD, 0xFE, 'h', 'i'}, ErrorCode::source_malformed, ""});
  cases.push_back(
      {"stored block, data short", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'h', 'i'}, ErrorCode::source_malformed, ""});
  cases.push_back({"stored block, pair cut", {0x01, 0x03, 0x00}, ErrorCode::source_malformed, ""});
  cases.push_back({"empty input", {}, ErrorCode::source_malformed, ""});
  {
    // Literals a (97) and end of block at two bits, length 3 (257) at one;
    // the distance code is a lone code of length 1.
    std::vector<uint8_t> l(258, 0);
    l[97] = 2, l[256] = 2, l[257] = 1;
    const std::vector<uint8_t> d = {1};
    BitWriter w;
    dynamic_header(w, true, 1, 0, l, d);
    const Code cl(l), cd(d);
    cl.emit(w, 97), cl.emit(w, 257), cd.emit(w, 0), cl.emit(w, 256);
    cases.push_back({"lone distance code of length 1", w.bytes, ErrorCode::none, "aaaa"});
  }
  {
    std::vector<uint8_t> l(258, 0);
    l[97] = 2, l[256] = 2, l[257] = 1;
    BitWriter w;
    dynamic_header(w, true, 1, 2, l, {1, 1, 2});
    cases.push_back({"over-subscribed distance code", w.bytes, ErrorCode::source_malformed, ""});
  }
  {
    std::vector<uint8_t> l(258, 0);
    l[97] = 1, l[256] = 2;  // incomplete with two codes
    BitWriter w;
    dynamic_header(w, true, 1, 0, l, {0});
    cases.push_back({"incomplete literal code", w.bytes, ErrorCode::source_malformed, ""});
  }
  {
    std::vector<uint8_t> l(258, 0);
    l[97] = 1, l[98] = 1;  // no end-of-block code
    BitWriter w;
    dynamic_header(w, true, 1, 0, l, {0});
    cases.push_back({"no end-of-block length", w.bytes, ErrorCode::source_malformed, ""});
  }
  {
    std::vector<uint8_t> l(258, 0);
    l[97] = 1, l[256] = 1;
    BitWriter w;  // all-zero distance lengths: fine while no match comes
    dynamic_header(w, true, 1, 0, l, {0});
    const Code cl(l);
    cl.emit(w, 97), cl.emit(w, 97), cl.emit(w, 256);
    cases.push_back({"no distance codes, no match", w.bytes, ErrorCode::none, "aa"});
  }
  for (uint32_t field : {0u, 1u}) {
    BitWriter w;  // HLIT or HDIST of 30 (the fields could hold 31)
    w.put(1, 1), w.put(2, 2), w.put(field == 0 ? 30 : 0, 5), w.put(field == 1 ? 30 : 0, 5), w.put(15, 4);
    for (int i = 0; i < 40; ++i) w.put(0, 8);
    cases.push_back({field == 0 ? "HLIT 30" : "HDIST 30", w.bytes, ErrorCode::source_malformed, ""});
  }
  {
    BitWriter w;  // a repeat of the previous length as the very first length
    w.put(1, 1), w.put(2, 2), w.put(0, 5), w.put(0, 5), w.put(15, 4);
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // Symbols 0 to 14 at four bits: fifteen codes leave one unused.
    for (uint8_t s : order) w.put(s <= 14 ? 4 : 0, 3);
    w.code(0, 4);
    cases.push_back({"code-length code incomplete", w.bytes, ErrorCode::source_malformed, ""});
  }
  for (const Case& c : cases) {
    Bytes out;
    const Status whole = inflate_all(c.stream, &out);
    EXPECT_EQ(whole.code, c.code) << c.what;
    if (whole.ok()) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.what;
    }
    const Status step = inflate_sliding(c.stream, 1024, &out);
    EXPECT_EQ(step.code, c.code) << c.what << " (resumable)";
    if (step.ok()) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.what << " (resumable)";
    }
  }
}

TEST(Inflate, RepeatWithoutPreviousLengthIsRefused) {
  BitWriter w;
  w.put(1, 1), w.put(2, 2), w.put(0, 5), w.put(0, 5), w.put(15, 4);
  static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  // Symbols 0..14 and 16 at four bits: sixteen codes, complete.
  std::vector<uint8_t> lengths(19, 0);
  for (int s = 0; s <= 14; ++s) lengths[s] = 4;
  lengths[16] = 4;
  for (uint8_t s : order) w.put(lengths[s], 3);
  const Code code(lengths);
  code.emit(w, 16);
  w.put(0, 2);
  for (int i = 0; i < 8; ++i) w.put(0, 8);
  Bytes out;
  EXPECT_EQ(inflate_all(w.bytes, &out).code, ErrorCode::source_malformed);
}

TEST(Inflate, StepWaitsForRoomAndResumesExactly) {
  const Code lit = fixed_literals();
  BitWriter w;
  w.put(1, 1), w.put(1, 2);
  std::string text;
  for (int i = 0; i < 600; ++i) text += static_cast<char>('a' + i % 26);
  for (char c : text) lit.emit(w, static_cast<uint8_t>(c));
  lit.emit(w, 256);
  InflateState state;
  state.input = w.bytes.data();
  state.input_length = w.bytes.size();
  Bytes buffer(4096);
  uint64_t fill = 0;
  ASSERT_TRUE(inflate_step(state, buffer.data(), 257, &fill).ok());
  EXPECT_EQ(fill, 0u);
  EXPECT_EQ(state.done, 0);
  ASSERT_TRUE(inflate_step(state, buffer.data(), 300, &fill).ok());
  EXPECT_EQ(fill, 43u);  // stops once 257 bytes of room or fewer remain
  ASSERT_TRUE(inflate_step(state, buffer.data(), buffer.size(), &fill).ok());
  EXPECT_EQ(state.done, 1);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + fill), text);
}

// A complete code with one code of every length from 1 to 14 and two of 15:
// symbols[i] gets length i + 1, the last one 15 as well.
std::vector<uint8_t> staircase(const std::vector<uint32_t>& symbols, size_t count) {
  std::vector<uint8_t> lengths(count, 0);
  for (size_t i = 0; i < symbols.size(); ++i) lengths[symbols[i]] = static_cast<uint8_t>(i < 15 ? i + 1 : 15);
  return lengths;
}

// Codes longer than any lookup index: literals and the end of the block at
// every length up to 15, distances at every length up to 15. The output
// comes from a plain model of the copies.
struct LongCodes {
  Bytes stream;
  std::string expected;
};

LongCodes long_code_stream() {
  std::vector<uint32_t> lit_symbols;
  for (uint32_t c = 'A'; c < 'A' + 13; ++c) lit_symbols.push_back(c);  // lengths 1..13
  lit_symbols.push_back(257);                                          // length 3, at 14 bits
  lit_symbols.push_back(256);                                          // end, at 15 bits
  lit_symbols.push_back(285);                                          // length 258, at 15 bits
  const std::vector<uint8_t> lit = staircase(lit_symbols, 286);
  std::vector<uint32_t> dist_symbols;
  for (uint32_t d = 0; d < 16; ++d) dist_symbols.push_back(d);
  const std::vector<uint8_t> dist = staircase(dist_symbols, 16);
  BitWriter w;
  dynamic_header(w, true, 29, 15, lit, dist);
  const Code cl(lit), cd(dist);
  static const uint32_t kBase[16] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193};
  static const uint32_t kExtra[16] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6};
  LongCodes out;
  for (int round = 0; round < 20; ++round) {
    for (uint32_t c = 'A'; c < 'A' + 13; ++c) {
      cl.emit(w, c);
      out.expected += static_cast<char>(c);
    }
  }
  for (uint32_t d = 0; d < 16; ++d) {
    const bool longest = d % 2 == 1;
    cl.emit(w, longest ? 285 : 257);
    cd.emit(w, d);
    const uint32_t extra = kExtra[d] == 0 ? 0 : (1u << kExtra[d]) - 1;  // the farthest of each code
    w.put(extra, kExtra[d]);
    const uint32_t distance = kBase[d] + extra;
    for (uint32_t i = 0; i < (longest ? 258u : 3u); ++i) out.expected += out.expected[out.expected.size() - distance];
  }
  cl.emit(w, 256);
  out.stream = w.bytes;
  return out;
}

// The same with many long codes of one length, so that they start with
// many different patterns: literals A, B and C at 1, 2 and 3 bits and 256
// more symbols at 11; distances 0 to 4 at 1 to 5 bits and 16 more at 9.
LongCodes wide_code_stream() {
  std::vector<uint8_t> lit(286, 0);
  lit['A'] = 1, lit['B'] = 2, lit['C'] = 3;
  std::vector<uint32_t> long_literals;
  for (uint32_t c = 0; c < 256; ++c) {
    if (lit[c] == 0) long_literals.push_back(c);
  }
  for (uint32_t symbol : long_literals) lit[symbol] = 11;
  lit[256] = lit[257] = lit[285] = 11;
  std::vector<uint8_t> dist(21, 9);
  for (uint32_t d = 0; d < 5; ++d) dist[d] = static_cast<uint8_t>(d + 1);
  BitWriter w;
  dynamic_header(w, true, 29, 20, lit, dist);
  const Code cl(lit), cd(dist);
  static const uint32_t kBase[21] = {1,  2,  3,  4,   5,   7,   9,   13,  17,  25,  33,
                                     49, 65, 97, 129, 193, 257, 385, 513, 769, 1025};
  static const uint32_t kExtra[21] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9};
  LongCodes out;
  for (int round = 0; round < 8; ++round) {
    for (uint32_t c : {uint32_t{'A'}, uint32_t{'B'}, uint32_t{'C'}}) {
      cl.emit(w, c);
      out.expected += static_cast<char>(c);
    }
    for (uint32_t c : long_literals) {
      cl.emit(w, c);
      out.expected += static_cast<char>(c);
    }
  }
  for (uint32_t d = 0; d < 21; ++d) {
    const bool longest = d % 2 == 0;
    cl.emit(w, longest ? 285 : 257);
    cd.emit(w, d);
    const uint32_t extra = kExtra[d] == 0 ? 0 : d % 3;
    w.put(extra, kExtra[d]);
    const uint32_t distance = kBase[d] + extra;
    for (uint32_t i = 0; i < (longest ? 258u : 3u); ++i) out.expected += out.expected[out.expected.size() - distance];
  }
  cl.emit(w, 256);
  out.stream = w.bytes;
  return out;
}

TEST(Inflate, CodesLongerThanTheLookupDecodeAndEveryCutIsRefused) {
  for (const LongCodes& codes : {long_code_stream(), wide_code_stream()}) {
    Bytes out;
    ASSERT_TRUE(inflate_all(codes.stream, &out).ok());
    EXPECT_EQ(std::string(out.begin(), out.end()), codes.expected);
    ASSERT_TRUE(inflate_sliding(codes.stream, 40000, &out).ok());
    EXPECT_EQ(std::string(out.begin(), out.end()), codes.expected);
    for (size_t cut = 0; cut < codes.stream.size(); ++cut) {
      const Bytes part(codes.stream.begin(), codes.stream.begin() + cut);
      EXPECT_EQ(inflate_all(part, &out).code, ErrorCode::source_malformed) << "cut " << cut;
      EXPECT_EQ(inflate_sliding(part, 40000, &out).code, ErrorCode::source_malformed) << "cut " << cut;
    }
    // A flipped bit may decode to other bytes, but both modes agree on it.
    for (size_t bit = 0; bit < codes.stream.size() * 8; ++bit) {
      Bytes damaged = codes.stream;
      damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      Bytes whole, stepped;
      const Status a = inflate_all(damaged, &whole);
      const Status b = inflate_sliding(damaged, 40000, &stepped);
      EXPECT_EQ(a.code, b.code) << bit;
      if (a.ok() && b.ok()) {
        EXPECT_EQ(whole, stepped) << bit;
      }
    }
  }
}

TEST(Inflate, PatternsNoCodeStartsWithAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> lit, dist;
    std::vector<std::pair<uint32_t, uint32_t>> bits;  // raw (code, length) pairs after the header
    ErrorCode code;
    std::string expected;
  };
  std::vector<uint8_t> only_end(258, 0);
  only_end[256] = 1;
  std::vector<uint8_t> lit(258, 0);
  lit['a'] = 2, lit[256] = 2, lit[257] = 1;  // a: 10, end: 11, length 3: 0
  std::vector<uint8_t> over_long =
      staircase({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 256, 'o'}, 258);
  over_long['p'] = 15;  // one code more than 15 bits leave room for
  const std::vector<Case> cases = {
      {"lone end-of-block code, its code", only_end, {0}, {{0, 1}}, ErrorCode::none, ""},
      {"lone end-of-block code, the unused pattern", only_end, {0}, {{1, 1}, {0, 8}}, ErrorCode::source_malformed, ""},
      {"lone distance code, its code", lit, {1}, {{2, 2}, {0, 1}, {0, 1}, {3, 2}}, ErrorCode::none, "aaaa"},
      {"lone distance code, the unused pattern",
       lit,
       {1},
       {{2, 2}, {0, 1}, {1, 1}, {3, 2}},
       ErrorCode::source_malformed,
       ""},
      {"no distance code at all, a match", lit, {0}, {{2, 2}, {0, 1}, {0, 8}, {3, 2}}, ErrorCode::source_malformed, ""},
      {"over-subscribed at 15 bits", over_long, {0}, {{0, 1}, {0, 8}}, ErrorCode::source_malformed, ""},
  };
  for (const Case& c : cases) {
    BitWriter w;
    dynamic_header(w, true, static_cast<uint32_t>(c.lit.size() - 257), static_cast<uint32_t>(c.dist.size() - 1), c.lit,
                   c.dist);
    for (const auto& [code, length] : c.bits) w.code(code, length);
    for (int i = 0; i < 4; ++i) w.put(0, 8);
    Bytes out;
    const Status whole = inflate_all(w.bytes, &out);
    EXPECT_EQ(whole.code, c.code) << c.what;
    if (whole.ok()) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.what;
    }
    EXPECT_EQ(inflate_sliding(w.bytes, 1024, &out).code, c.code) << c.what << " (resumable)";
  }
}

// Fixed-code literals, then one match: what each mode makes of it.
Bytes literals_then_match(const std::string& literals, uint32_t length_symbol, uint32_t distance_symbol, uint32_t extra,
                          uint32_t extra_bits) {
  const Code lit = fixed_literals();
  const Code dist = fixed_distances();
  BitWriter w;
  w.put(1, 1), w.put(1, 2);
  for (char c : literals) lit.emit(w, static_cast<uint8_t>(c));
  lit.emit(w, length_symbol);
  dist.emit(w, distance_symbol);
  w.put(extra, extra_bits);
  lit.emit(w, 256);
  return w.bytes;
}

TEST(Inflate, DistancesUpToTheFirstByteAndNoFurther) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i * 7 % 26);
  struct Match {
    uint32_t symbol, extra, extra_bits, distance;
  };
  struct Case {
    size_t produced;
    Match reaches, beyond;
  };
  // Symbol 24 covers distances 4,097 to 6,144 with 11 extra bits.
  const Case cases[] = {{1, {0, 0, 0, 1}, {1, 0, 0, 2}},
                        {4, {3, 0, 0, 4}, {4, 0, 1, 5}},
                        {5000, {24, 903, 11, 5000}, {24, 904, 11, 5001}}};
  for (const Case& c : cases) {
    const std::string before = text.substr(0, c.produced);
    for (const Match& m : {c.reaches, c.beyond}) {
      const Bytes stream = literals_then_match(before, 257, m.symbol, m.extra, m.extra_bits);
      Bytes whole, stepped;
      const Status a = inflate_all(stream, &whole);
      const Status b = inflate_sliding(stream, 40000, &stepped);
      if (m.distance <= c.produced) {
        ASSERT_TRUE(a.ok()) << c.produced;
        ASSERT_TRUE(b.ok()) << c.produced;
        std::string expected = before;
        for (int i = 0; i < 3; ++i) expected += expected[expected.size() - m.distance];
        EXPECT_EQ(std::string(whole.begin(), whole.end()), expected) << c.produced;
        EXPECT_EQ(stepped, whole) << c.produced;
      } else {
        EXPECT_EQ(a.code, ErrorCode::source_malformed) << c.produced << " distance " << m.distance;
        EXPECT_EQ(b.code, ErrorCode::source_malformed) << c.produced << " distance " << m.distance;
      }
    }
  }
}

TEST(Inflate, StepMatchesReachIntoTheKeptWindowOnly) {
  // 70,000 literals through a buffer that keeps only the last 32 KiB, then a
  // match at the window's full reach: 32,768 bytes back (symbol 29, 13 extra
  // bits of 8,191).
  std::string text;
  std::mt19937 rng(3);
  for (int i = 0; i < 70000; ++i) text += static_cast<char>('a' + rng() % 26);
  const Bytes stream = literals_then_match(text, 285, 29, 8191, 13);
  std::string expected = text;
  for (int i = 0; i < 258; ++i) expected += expected[expected.size() - 32768];
  for (uint64_t buffer : {kInflateWindow + 258, kInflateWindow + 300, uint64_t{1} << 20}) {
    Bytes out;
    ASSERT_TRUE(inflate_sliding(stream, buffer, &out).ok()) << buffer;
    EXPECT_EQ(std::string(out.begin(), out.end()), expected) << buffer;
  }
  // A caller that keeps less than the window: the match reaches past the
  // start of what it kept and is refused, not read from outside.
  InflateState state;
  state.input = stream.data();
  state.input_length = stream.size();
  Bytes kept(20000);
  uint64_t fill = 0;
  Status status;
  while (state.done == 0 && status.ok()) {
    status = inflate_step(state, kept.data(), kept.size(), &fill);
    if (fill > 10000) {
      std::memmove(kept.data(), kept.data() + fill - 10000, 10000);
      fill = 10000;
    }
  }
  EXPECT_EQ(status.code, ErrorCode::source_malformed);
}

TEST(Inflate, WordCopiesStayInsideTheBufferAndTheCap) {
  // Eight literals and a match of 258 at distance 8: 266 bytes, a copy whose
  // whole words would run past the end of a buffer of exactly that size.
  const Bytes stream = literals_then_match("abcdefgh", 285, 5, 1, 1);  // 7 + 1
  std::string expected = "abcdefgh";
  for (int i = 0; i < 258; ++i) expected += expected[expected.size() - 8];
  Bytes out;
  ASSERT_TRUE(inflate_all(stream, &out, 266, 266).ok());
  EXPECT_EQ(std::string(out.begin(), out.end()), expected);
  EXPECT_EQ(inflate_all(stream, &out, 266, 265).code, ErrorCode::buffer_too_small);
  // Step mode into a buffer of exactly 266 bytes (the match starts with 258
  // of room).
  InflateState state;
  state.input = stream.data();
  state.input_length = stream.size();
  std::vector<uint8_t> exact(266);
  uint64_t fill = 0;
  ASSERT_TRUE(inflate_step(state, exact.data(), exact.size(), &fill).ok());
  EXPECT_EQ(fill, 266u);
  EXPECT_EQ(state.done, 0);  // the end-of-block code waits for room
  EXPECT_EQ(std::string(exact.begin(), exact.end()), expected);
}

#if ZEQ_HAVE_ZLIB
Bytes zlib_deflate(const Bytes& input, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, input.size()) + 64);
  z.next_in = const_cast<Bytes::value_type*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes sample(const char* kind, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  if (std::strcmp(kind, "random") == 0) {
    for (auto& b : out) b = static_cast<uint8_t>(rng());
  } else if (std::strcmp(kind, "text") == 0) {
    static const char* words[] = {"<row r=\"", "\"><c r=\"A", "\" t=\"s\"><v>", "</v></c>", "</row>", "zeq ", "1904"};
    size_t at = 0;
    while (at < size) {
      const char* word = words[rng() % 7];
      for (const char* p = word; *p != 0 && at < size; ++p) out[at++] = static_cast<uint8_t>(*p);
      if (at < size) out[at++] = static_cast<uint8_t>('0' + rng() % 10);
    }
  } else {  // runs: long repeats with distances near the window's edge
    for (size_t i = 0; i < size; ++i)
      out[i] = i >= 32768 && rng() % 8 != 0 ? out[i - 32768] : static_cast<uint8_t>(rng() % 4);
  }
  return out;
}

TEST(Inflate, MatchesZlibAtEveryLevelAndStrategy) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const size_t sizes[] = {1, 2, 257, 4096, 70000, 300000};
  uint32_t seed = 1;
  for (const char* kind : {"random", "text", "runs"}) {
    for (size_t size : sizes) {
      const Bytes input = sample(kind, size, seed++);
      for (int level = 0; level <= 9; ++level) {
        for (int strategy : strategies) {
          const Bytes stream = zlib_deflate(input, level, strategy);
          Bytes out;
          ASSERT_TRUE(inflate_all(stream, &out).ok()) << kind << " " << size << " level " << level << " s " << strategy;
          ASSERT_EQ(out, input) << kind << " " << size << " level " << level << " strategy " << strategy;
          if (size >= 4096 && level % 3 == 0) {
            ASSERT_TRUE(inflate_sliding(stream, 40000, &out).ok()) << kind << " " << size << " level " << level;
            ASSERT_EQ(out, input) << kind << " " << size << " level " << level << " (resumable)";
          }
        }
      }
    }
  }
}

// Input handed over in pieces of every size from one byte up, with more to
// follow until the last: each step stops short of the pieces' end while it
// goes on, and the output is zlib's input, at every level and strategy.
TEST(Inflate, InputInPiecesOfAnySize) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_FIXED};
  uint32_t seed = 99;
  for (const char* kind : {"random", "text", "runs"}) {
    const Bytes input = sample(kind, 200000, seed++);
    for (int level : {0, 1, 6, 9}) {
      for (int strategy : strategies) {
        const Bytes stream = zlib_deflate(input, level, strategy);
        for (uint32_t piece : {1u, 7u, 1023u, 1025u, 5000u, 65537u}) {
          InflateState state;
          state.input = stream.data();
          Bytes out(input.size() + 1024);
          uint64_t fill = 0;
          uint64_t given = 0;
          Status status;
          uint32_t stalls = 0;
          while (status.ok() && state.done == 0 && stalls < 3) {
            if (given < stream.size()) {
              given = given + piece < stream.size() ? given + piece : stream.size();
              state.input_length = given;
              state.input_more = given < stream.size() ? 1 : 0;
            }
            const uint64_t before = fill;
            status = inflate_step(state, out.data(), out.size(), &fill);
            // A step stops with input left over only for want of more.
            if (state.input_more != 0 && state.done == 0) {
              EXPECT_LT(state.input_length - state.position, kInflateInputMargin);
            }
            stalls = fill == before && state.input_more == 0 ? stalls + 1 : 0;
          }
          ASSERT_TRUE(status.ok()) << kind << " level " << level << " piece " << piece;
          ASSERT_EQ(state.done, 1) << kind << " level " << level << " piece " << piece;
          out.resize(fill);
          ASSERT_TRUE(out == input) << kind << " level " << level << " strategy " << strategy << " piece " << piece;
        }
      }
    }
  }
}

TEST(Inflate, HundredMegabytesThroughBothModes) {
  Bytes input(100u << 20);
  std::mt19937 rng(7);
  for (size_t i = 0; i < input.size(); i += 4096) {
    const uint8_t value = static_cast<uint8_t>(rng() % 3);
    std::memset(input.data() + i, value, 4096);
    input[i] = static_cast<uint8_t>(rng());
  }
  const Bytes stream = zlib_deflate(input, 6, Z_DEFAULT_STRATEGY);
  Bytes out;
  ASSERT_TRUE(inflate_all(stream, &out, 0, 0).ok());
  EXPECT_TRUE(out == input);
  ASSERT_TRUE(inflate_sliding(stream, 1u << 20, &out).ok());
  EXPECT_TRUE(out == input);
}

TEST(Inflate, CapAndCapacityHint) {
  const Bytes thousand = sample("text", 1000, 3);
  Bytes longer = thousand;
  longer.push_back('!');
  Bytes out;
  EXPECT_TRUE(inflate_all(zlib_deflate(thousand, 6, Z_DEFAULT_STRATEGY), &out, 0, 1000).ok());
  EXPECT_EQ(out, thousand);
  EXPECT_EQ(inflate_all(zlib_deflate(longer, 6, Z_DEFAULT_STRATEGY), &out, 0, 1000).code, ErrorCode::buffer_too_small);
  EXPECT_EQ(inflate_all(zlib_deflate(longer, 0, Z_DEFAULT_STRATEGY), &out, 0, 1000).code, ErrorCode::buffer_too_small);
  // A wrong hint costs only growth.
  EXPECT_TRUE(inflate_all(zlib_deflate(longer, 9, Z_DEFAULT_STRATEGY), &out, 3, 0).ok());
  EXPECT_EQ(out, longer);
  // A bomb: 200 MiB of zeros under a 1 MiB cap stops at the cap.
  Bytes zeros(200u << 20, 0);
  const Bytes bomb = zlib_deflate(zeros, 9, Z_DEFAULT_STRATEGY);
  zeros.clear();
  zeros.shrink_to_fit();
  EXPECT_EQ(inflate_all(bomb, &out, 0, 1u << 20).code, ErrorCode::buffer_too_small);
}

TEST(Inflate, EveryTruncationIsRefused) {
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    for (int level : {0, 1, 9}) {
      const Bytes input = sample("text", 3000, 11);
      const Bytes stream = zlib_deflate(input, level, strategy);
      for (size_t cut = 0; cut < stream.size(); ++cut) {
        const Bytes part(stream.begin(), stream.begin() + cut);
        Bytes out;
        EXPECT_EQ(inflate_all(part, &out).code, ErrorCode::source_malformed) << level << " cut " << cut;
        EXPECT_EQ(inflate_sliding(part, 40000, &out).code, ErrorCode::source_malformed) << level << " cut " << cut;
      }
    }
  }
}

TEST(Inflate, StreamsEndingInsideTheLastWordDecode) {
  // Short streams end within the eight bytes a refill takes at once; every
  // length near that edge, in both modes.
  for (int level : {1, 6}) {
    for (size_t size = 0; size < 400; ++size) {
      const Bytes input = sample("text", size, static_cast<uint32_t>(size));
      const Bytes stream = zlib_deflate(input, level, Z_DEFAULT_STRATEGY);
      Bytes out;
      ASSERT_TRUE(inflate_all(stream, &out).ok()) << size;
      ASSERT_EQ(out, input) << size;
      ASSERT_TRUE(inflate_sliding(stream, 40000, &out).ok()) << size;
      ASSERT_EQ(out, input) << size;
    }
  }
}

TEST(Inflate, FlippedBitsNeverReadOutside) {
  // A flipped bit may still decode (to other bytes: the zip layer's CRC
  // catches those); it must never crash or read past the stream.
  const Bytes input = sample("text", 2000, 5);
  const Bytes stream = zlib_deflate(input, 9, Z_DEFAULT_STRATEGY);
  for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
    Bytes damaged = stream;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    Bytes out, out2;
    const Status a = inflate_all(damaged, &out);
    const Status b = inflate_sliding(damaged, 40000, &out2);
    EXPECT_EQ(a.code, b.code) << bit;
    if (a.ok() && b.ok()) {
      EXPECT_EQ(out, out2) << bit;
    }
  }
}
#endif

}  // namespace
}  // namespace zeq
