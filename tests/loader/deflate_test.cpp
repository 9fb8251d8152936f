// The deflate encoder against zlib's inflate and our own: streams that
// decode to what was written (window slides, long runs, random bytes, the
// repository's sources), sizes beside zlib's level 6, the same stream
// whatever the pieces, and a sink that refuses.
#include "loader/zip/deflate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "loader/zip/inflate.h"
#include "support/oracles.h"

#if ZEQ_HAVE_ZLIB
#include <zlib.h>
#endif

namespace zeq {
namespace {

using Bytes = std::vector<uint8_t>;

// Sink for deflate_reset: it appends each piece to the vector behind `user`, which must outlive
// the stream. Returning 0 accepts the bytes; any other value, as in refuse_second, refuses them.
int collect(void* user, const uint8_t* bytes, uint64_t length) {
  static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), bytes, bytes + length);
  return 0;
}

// The stream of `input` written in pieces of at most `piece` bytes (0: at once).
Bytes deflate_of(const Bytes& input, size_t piece = 0) {
  auto state = std::make_unique<DeflateState>();
  Bytes out;
  deflate_reset(*state, &collect, &out);
  // A step longer than the input makes one write of everything, and stays above zero for empty
  // input, where the loop body never runs and the finish alone writes the stream.
  if (piece == 0) piece = input.size() + 1;
  for (size_t at = 0; at < input.size(); at += piece) {
    // The last piece is cut to what is left: 10 bytes in pieces of 7 go out as 7 and 3.
    EXPECT_TRUE(deflate_write(*state, input.data() + at, std::min(piece, input.size() - at)));
  }
  EXPECT_TRUE(deflate_finish(*state));
  return out;
}

// A decode that fails is recorded but does not stop the test: the length then counts as 0 and the
// result is empty.
Bytes our_inflate(const Bytes& stream) {
  uint8_t* data = nullptr;
  uint64_t length = 0;
  const Status s = inflate_to_buffer(stream.data(), stream.size(), 0, 1ull << 30, &data, &length);
  EXPECT_TRUE(s.ok());
  Bytes out(data, data + (s.ok() ? length : 0));
  // The decoded buffer belongs to the caller, so it is freed here once its bytes are copied out.
  mem_free(data);
  return out;
}

#if ZEQ_HAVE_ZLIB
Bytes zlib_inflate(const Bytes& stream, size_t expected) {
  z_stream z{};
  // Negative window bits tell zlib to expect raw deflate data with a 32 KiB window, without the
  // zlib header and checksum.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  // The spare 16 bytes let a stream that decodes to slightly too much still reach its end, so that
  // the caller's comparison shows the extra bytes.
  Bytes out(expected + 16);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Window bits of -15 leave zlib's wrapper out here too, so its size compares directly with our raw
// stream.
size_t zlib6_size(const Bytes& input) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, input.size()) + 64);
  z.next_in = const_cast<uint8_t*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}
#endif

// std::mt19937 is fully specified by the standard, so a seed gives the same bytes on every
// platform. A smaller alphabet makes the bytes compressible: with 4 values each byte carries 2
// bits. An alphabet of 0 would divide by zero.
Bytes random_bytes(size_t n, uint32_t seed, uint32_t alphabet = 256) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
  return b;
}

// The engine's own sources, concatenated: real text of some 100s of KiB.
Bytes repository_sources() {
  Bytes all;
  const std::filesystem::path root = std::filesystem::path(ZEQ_TEST_DATA_DIR) / ".." / ".." / "src" / "loader";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting keeps the concatenated input the same from
  // run to run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    all.insert(all.end(), text.begin(), text.end());
  }
  return all;
}

TEST(Deflate, EmptyInputIsTheBareFinalBlock) {
  // Bit by bit from the low end: 1 for the final block, 01 for fixed Huffman codes, then the seven
  // zero bits of the end-of-block code, 10 bits padded to two bytes.
  EXPECT_EQ(deflate_of({}), (Bytes{0x03, 0x00}));
  EXPECT_TRUE(our_inflate(deflate_of({})).empty());
}

TEST(Deflate, StreamsDecodeWithZlibAndOurInflateAndStayNearZlibSize) {
#if !ZEQ_HAVE_ZLIB
  GTEST_SKIP() << zeq::testing::kNoZlib;
#else
  Bytes window_crossing;  // text with repeats near and beyond 32 KiB back, over several slides
  {
    // Each copy repeats the one 40000 bytes earlier, which is further than deflate's largest
    // distance of 32768.
    const Bytes block = random_bytes(40000, 7, 16);
    for (int i = 0; i < 6; ++i) window_crossing.insert(window_crossing.end(), block.begin(), block.end());
    // These copies lie exactly 32768 bytes apart, the largest distance that deflate can still
    // express.
    const Bytes near = random_bytes(32768, 8, 4);
    for (int i = 0; i < 4; ++i) window_crossing.insert(window_crossing.end(), near.begin(), near.end());
  }
  Bytes three_byte_repeats;
  for (int i = 0; i < 5000; ++i) {
    const uint8_t b[4] = {'a', 'b', 'c', static_cast<uint8_t>('0' + i % 10)};
    three_byte_repeats.insert(three_byte_repeats.end(), b, b + 4);
  }
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"one byte", Bytes{'x'}},
      {"three bytes", Bytes{'a', 'b', 'c'}},
      {"a run of 300", Bytes(300, 'q')},
      {"all equal, 3 MiB", Bytes(3u << 20, 0)},
      {"random bytes", random_bytes(300000, 1)},
      {"small alphabet", random_bytes(200000, 2, 4)},
      {"window crossing", window_crossing},
      {"short repeats", three_byte_repeats},
      {"repository sources", repository_sources()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = deflate_of(c.input);
    EXPECT_EQ(zlib_inflate(stream, c.input.size()), c.input);
    EXPECT_EQ(our_inflate(stream), c.input);
    const size_t zlib = zlib6_size(c.input);
    // Tiny streams differ by a few header bytes; the rest within 10 %.
    EXPECT_LE(stream.size(), zlib + zlib / 10 + 8) << "zlib level 6: " << zlib;
  }
  // A wrong or nearly empty source directory would make the last case prove little, so its size is
  // checked too.
  EXPECT_GT(repository_sources().size(), 200000u);
#endif
}

TEST(Deflate, PiecesGiveTheSameStreamAsOneWrite) {
  Bytes input = repository_sources();
  input.resize(std::min<size_t>(input.size(), 300000));
  const Bytes whole = deflate_of(input);
  for (size_t piece : {1u, 7u, 262u, 4096u, 65536u, 100000u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(deflate_of(input, piece), whole);
  }
}

TEST(Deflate, RestartsCleanlyAfterAStream) {
  auto state = std::make_unique<DeflateState>();
  // The inputs differ in length and alphabet, so anything left over from the first stream would
  // show in the second, which is compared with one from a new state.
  const Bytes first = random_bytes(150000, 3, 8), second = random_bytes(90000, 4, 3);
  for (const Bytes* input : {&first, &second}) {
    Bytes out;
    deflate_reset(*state, &collect, &out);
    ASSERT_TRUE(deflate_write(*state, input->data(), input->size()));
    ASSERT_TRUE(deflate_finish(*state));
    EXPECT_EQ(our_inflate(out), *input);
    EXPECT_EQ(out, deflate_of(*input));
  }
  // The vector that the sink wrote to went out of scope with the loop, so both calls must be
  // refused without reaching the sink.
  EXPECT_FALSE(deflate_finish(*state)) << "finished once already";
  EXPECT_FALSE(deflate_write(*state, first.data(), 1));
}

struct Refuser {
  int calls = 0;
};

// Accepts the first call and refuses from the second on, counting all of them, so a call after the
// refusal would show.
int refuse_second(void* user, const uint8_t*, uint64_t) {
  auto* r = static_cast<Refuser*>(user);
  return ++r->calls >= 2 ? 1 : 0;
}

TEST(Deflate, ARefusingSinkFailsTheStreamForGood) {
  auto state = std::make_unique<DeflateState>();
  Refuser refuser;
  deflate_reset(*state, &refuse_second, &refuser);
  // Random bytes over the full range do not shrink, so about 1 MiB of output has to pass through
  // the sink, enough for a second call within this one write.
  const Bytes input = random_bytes(1u << 20, 5);
  EXPECT_FALSE(deflate_write(*state, input.data(), input.size()));
  EXPECT_EQ(refuser.calls, 2);
  EXPECT_FALSE(deflate_write(*state, input.data(), 10));
  EXPECT_FALSE(deflate_finish(*state));
  EXPECT_EQ(refuser.calls, 2) << "the sink is not called after it refused";
}

}  // namespace
}  // namespace zeq
