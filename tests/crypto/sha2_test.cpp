#include "crypto/sha2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/test_bytes.h"
#include "support/simd_levels.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace zeq {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// Streams the message through the incremental calls in pieces of the given
// sizes (cycled), so that buffered and direct blocks mix.
Bytes stream_hash(HashKind kind, const Bytes& msg, const std::vector<size_t>& pieces) {
  Bytes out(hash_digest_length(kind));
  size_t pos = 0, k = 0;
  auto next = [&] {
    size_t n = pieces.empty() ? msg.size() : pieces[k++ % pieces.size()];
    if (n > msg.size() - pos) n = msg.size() - pos;
    size_t at = pos;
    pos += n;
    return std::pair<size_t, size_t>{at, n};
  };
  if (kind == HashKind::sha256) {
    Sha256State s;
    sha256_init(s);
    while (pos < msg.size()) {
      auto [at, n] = next();
      sha256_update(s, n, msg.data() + at);
    }
    sha256_finish(s, out.size(), out.data());
  } else {
    Sha512State s;
    if (kind == HashKind::sha384) {
      sha384_init(s);
    } else {
      sha512_init(s);
    }
    while (pos < msg.size()) {
      auto [at, n] = next();
      sha512_update(s, n, msg.data() + at);
    }
    sha512_finish(s, out.size(), out.data());
  }
  return out;
}

Bytes one_shot(HashKind kind, const Bytes& msg) {
  Bytes out(hash_digest_length(kind));
  hash_by_kind(kind, msg.size(), msg.data(), out.size(), out.data());
  return out;
}

struct Vector {
  HashKind kind;
  std::string message;
  size_t repeat;
  const char* digest;
};

TEST(Sha2, PublishedDigests) {
  const Vector vectors[] = {
      {HashKind::sha256, "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {HashKind::sha256, "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashKind::sha256, k448, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {HashKind::sha256, "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {HashKind::sha384, "", 1,
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {HashKind::sha384, "abc", 1,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {HashKind::sha384, k896, 1,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {HashKind::sha384, "a", 1000000,
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
      {HashKind::sha512, "", 1,
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {HashKind::sha512, "abc", 1,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {HashKind::sha512, k896, 1,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {HashKind::sha512, "a", 1000000,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const auto& v : vectors) {
    std::string text;
    for (size_t i = 0; i < v.repeat; ++i) text += v.message;
    Bytes msg(text.begin(), text.end());
    SCOPED_TRACE(std::to_string(static_cast<int>(v.kind)) + " over " + std::to_string(msg.size()) + " bytes");
    EXPECT_EQ(to_hex(one_shot(v.kind, msg)), v.digest);
    EXPECT_EQ(to_hex(stream_hash(v.kind, msg, {1, 63, 64, 65, 127, 128, 129})), v.digest);
  }
}

TEST(Sha2, WritesExactlyTheDigestLength) {
  for (int k = 0; k < 3; ++k) {
    auto kind = static_cast<HashKind>(k);
    uint8_t out[80];
    std::memset(out, 0xA5, sizeof out);
    hash_by_kind(kind, 3, "abc", sizeof out, out);
    size_t n = hash_digest_length(kind);
    EXPECT_EQ(n, 32u + 16u * k);
    for (size_t i = n; i < sizeof out; ++i) ASSERT_EQ(out[i], 0xA5) << "kind " << k << " byte " << i;
  }
  // An empty message may come with no buffer at all.
  uint8_t out[32];
  sha256(0, nullptr, sizeof out, out);
  EXPECT_EQ(to_hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha2, PiecesOfAnySizeMatchOneUpdate) {
  std::mt19937_64 rng(7);
  Bytes msg = testing::random_bytes(rng, 1000);
  const std::vector<std::vector<size_t>> splits = {{1},   {63},      {64},        {65},      {127}, {128},
                                                   {129}, {0, 1, 0}, {55, 9, 64}, {111, 17}, {1000}};
  for (int k = 0; k < 3; ++k) {
    auto kind = static_cast<HashKind>(k);
    Bytes whole = one_shot(kind, msg);
    for (const auto& split : splits) {
      EXPECT_EQ(stream_hash(kind, msg, split), whole) << "kind " << k << " first piece " << split[0];
    }
  }
}

#if ZEQ_HAVE_OPENSSL
Bytes openssl_digest(HashKind kind, const uint8_t* bytes, size_t length) {
  const EVP_MD* mds[3] = {EVP_sha256(), EVP_sha384(), EVP_sha512()};
  unsigned char ref[64];
  unsigned int ref_len = 0;
  EXPECT_EQ(EVP_Digest(bytes, length, ref, &ref_len, mds[static_cast<int>(kind)], nullptr), 1);
  return Bytes(ref, ref + ref_len);
}
#endif

// Every length from 0 to 300 crosses the padding boundaries at 55/56/63/64
// and 111/112/127/128; OpenSSL is the reference. Under each vector level, so
// that the SHA-extension and the plain compressions both meet every length,
// one-shot and fed in pieces that straddle the block buffer.
TEST(Sha2, EveryShortLengthMatchesOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  std::mt19937_64 rng(11);
  const Bytes msg = testing::random_bytes(rng, 300);
  testing::for_each_simd_level([&] {
    for (size_t n = 0; n <= msg.size(); ++n) {
      Bytes part(msg.begin(), msg.begin() + static_cast<long>(n));
      for (int k = 0; k < 3; ++k) {
        const auto kind = static_cast<HashKind>(k);
        const Bytes ref = openssl_digest(kind, msg.data(), n);
        ASSERT_EQ(one_shot(kind, part), ref) << "kind " << k << " n " << n;
        ASSERT_EQ(stream_hash(kind, part, {7, 64, 1, 129}), ref) << "kind " << k << " n " << n << " in pieces";
      }
    }
  });
#endif
}

// A few megabytes in one update (the long runs of whole blocks taken
// straight from the input) and in uneven pieces; SHA-256 under each vector
// level.
TEST(Sha2, MegabytesMatchOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  std::mt19937_64 rng(13);
  const Bytes msg = testing::random_bytes(rng, (3 << 20) + 77);
  auto check = [&](HashKind kind) {
    const Bytes ref = openssl_digest(kind, msg.data(), msg.size());
    EXPECT_EQ(one_shot(kind, msg), ref) << "kind " << static_cast<int>(kind);
    EXPECT_EQ(stream_hash(kind, msg, {100000, 3, 65537}), ref) << "kind " << static_cast<int>(kind) << " in pieces";
  };
  testing::for_each_simd_level([&] { check(HashKind::sha256); });
  check(HashKind::sha384);
  check(HashKind::sha512);
#endif
}

TEST(Sha2, RandomMessagesMatchOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  std::mt19937_64 rng(12345);
  for (int round = 0; round < testing::kDifferentialRounds; ++round) {
    Bytes msg = testing::random_bytes(rng, rng() % 2048);
    const auto kind = static_cast<HashKind>(rng() % 3);
    std::vector<size_t> pieces = {1 + rng() % 200, 1 + rng() % 200, 1 + rng() % 200};
    ASSERT_EQ(stream_hash(kind, msg, pieces), openssl_digest(kind, msg.data(), msg.size()))
        << "round " << round << " kind " << static_cast<int>(kind) << " length " << msg.size();
  }
#endif
}

// One SHA-256 compression from a chaining value that is not the initial one
// gives the same words on every path (the SHA-extension path reorders the
// words into its own register layout and back).
TEST(Sha2, CompressionsAgreeAcrossPaths) {
  std::mt19937_64 rng(180);
  for (int round = 0; round < 200; ++round) {
    Sha256State start;
    for (auto& w : start.h) w = static_cast<uint32_t>(rng());
    const Bytes block = testing::random_bytes(rng, 64);
    std::vector<Sha256State> after;
    testing::for_each_simd_level([&] {
      Sha256State s = start;
      sha256_compress(s, block.data());
      after.push_back(s);
    });
    for (size_t i = 1; i < after.size(); ++i) {
      ASSERT_EQ(0, std::memcmp(after[i].h, after[0].h, sizeof start.h)) << "round " << round << " level " << i;
    }
  }
}

TEST(Sha2, FinishingACopyLeavesTheOriginalUsable) {
  const std::string first = "the handshake so far, ", second = "and the rest of it";
  const std::string whole = first + second;
  {
    Sha256State s;
    sha256_init(s);
    sha256_update(s, first.size(), first.data());
    Sha256State fork = s;
    uint8_t mid[32], expect_mid[32];
    sha256_finish(fork, sizeof mid, mid);
    sha256(first.size(), first.data(), sizeof expect_mid, expect_mid);
    EXPECT_EQ(to_hex(mid, 32), to_hex(expect_mid, 32));
    sha256_update(s, second.size(), second.data());
    uint8_t end[32], expect_end[32];
    sha256_finish(s, sizeof end, end);
    sha256(whole.size(), whole.data(), sizeof expect_end, expect_end);
    EXPECT_EQ(to_hex(end, 32), to_hex(expect_end, 32));
  }
  {
    Sha512State s;
    sha384_init(s);
    sha512_update(s, first.size(), first.data());
    Sha512State fork = s;
    uint8_t mid[48], expect_mid[48];
    sha512_finish(fork, sizeof mid, mid);
    hash_by_kind(HashKind::sha384, first.size(), first.data(), sizeof expect_mid, expect_mid);
    EXPECT_EQ(to_hex(mid, 48), to_hex(expect_mid, 48));
    sha512_update(s, second.size(), second.data());
    uint8_t end[48], expect_end[48];
    sha512_finish(s, sizeof end, end);
    hash_by_kind(HashKind::sha384, whole.size(), whole.data(), sizeof expect_end, expect_end);
    EXPECT_EQ(to_hex(end, 48), to_hex(expect_end, 48));
  }
}

TEST(Sha2, CompressIsOneRawBlockOfTheStandard) {
  // One compression of "abc" padded by hand equals the digest of "abc".
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  Sha256State s;
  sha256_init(s);
  sha256_compress(s, block);
  EXPECT_EQ(s.h[0], 0xba7816bfu);
  EXPECT_EQ(s.h[7], 0xf20015adu);
  uint8_t block512[128] = {'a', 'b', 'c', 0x80};
  block512[127] = 24;
  Sha512State t;
  sha512_init(t);
  sha512_compress(t, block512);
  EXPECT_EQ(t.h[0], 0xddaf35a193617abaull);
}

TEST(Sha2DeathTest, ShortOutputOrUnknownKindStops) {
  uint8_t out[64];
  EXPECT_DEATH(sha256(3, "abc", 31, out), "output shorter");
  EXPECT_DEATH(hash_by_kind(HashKind::sha384, 3, "abc", 47, out), "output shorter");
  EXPECT_DEATH(hash_by_kind(HashKind::sha512, 3, "abc", 63, out), "output shorter");
  EXPECT_DEATH(hash_by_kind(static_cast<HashKind>(3), 3, "abc", sizeof out, out), "unknown hash kind");
}

}  // namespace
}  // namespace zeq
