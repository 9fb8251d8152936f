// Inflate against zlib's deflate (raw streams at every level and strategy)
// and against hand-built streams that a correct decoder must refuse.
#include "loader/zip/inflate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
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
