/*
 * Checks AES key expansion, single blocks, the counter stream and GCM sealing and opening against
 * published vectors, OpenSSL and each other. Most tests are Paths tests, which run twice, once at
 * the processor's normal level and once with the level lowered, so both implementations answer to
 * the same expectations. The data path is the same throughout: a key is expanded by schedule_for,
 * sealed with gcm_seal and opened again with gcm_open. Refused opens are checked for a second
 * property, that the plaintext buffer keeps its 0xEE fill. Tests that need OpenSSL are skipped
 * when it is not built in.
 */
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/test_bytes.h"
#include "platform/cpu_features.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace zeq {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

AesKeySchedule schedule_for(const Bytes& key) {
  AesKeySchedule s;
  // A refused key length only records a failure here and the test goes on, so callers must pass 16
  // or 32 bytes.
  EXPECT_TRUE(aes_expand_key(s, key.size(), key.data()));
  return s;
}

struct Sealed {
  Bytes ciphertext, tag;
};

Sealed seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plaintext) {
  AesKeySchedule s = schedule_for(key);
  // GCM does not pad: the ciphertext is as long as the plaintext, and the 16-byte tag is kept
  // apart.
  Sealed out{Bytes(plaintext.size()), Bytes(16)};
  gcm_seal(s, nonce.size(), nonce.data(), aad.size(), aad.data(), plaintext.size(), plaintext.data(),
           out.ciphertext.size(), out.ciphertext.data(), out.tag.size(), out.tag.data());
  return out;
}

// The plaintext buffer starts filled with 0xEE so that a refused open shows
// whether it wrote anything.
bool open(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& ciphertext, const Bytes& tag,
          Bytes& plaintext) {
  AesKeySchedule s = schedule_for(key);
  plaintext.assign(ciphertext.size(), 0xEE);
  return gcm_open(s, nonce.size(), nonce.data(), aad.size(), aad.data(), ciphertext.size(), ciphertext.data(),
                  tag.size(), tag.data(), plaintext.size(), plaintext.data());
}

// Runs a test once on the processor's own instructions (where it has them)
// and once on the portable code, which must give the same bytes.
class Paths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) platform::set_simd_level_for_testing(platform::SimdLevel::sse2);
  }
  // The level is not part of the fixture and would outlive the test. It is put back after both
  // variants, so that a portable run does not lower the level for whatever test comes next.
  void TearDown() override { platform::set_simd_level_for_testing(platform::SimdLevel::avx2); }
};

// The names become part of the test's full name, which ends in /Native or /Portable and can be
// used in a filter.
INSTANTIATE_TEST_SUITE_P(Aes, Paths, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Portable" : "Native");
});

TEST_P(Paths, Fips197Examples) {
  const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
  struct Case {
    const char* key;
    const char* cipher;
  };
  for (const Case& c :
       {Case{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        Case{"000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0", "8ea2b7ca516745bfeafc49904b496089"}}) {
    AesKeySchedule s = schedule_for(from_hex(c.key));
    uint8_t out[16];
    aes_encrypt_block(s, plain.data(), out);
    EXPECT_EQ(to_hex(out, 16), c.cipher);
    // In place too.
    uint8_t block[16];
    std::memcpy(block, plain.data(), 16);
    aes_encrypt_block(s, block, block);
    EXPECT_EQ(to_hex(block, 16), c.cipher);
  }
}

TEST(Aes, KeyExpansionMatchesTheStandardsLastRoundKey) {
  AesKeySchedule s = schedule_for(from_hex("2b3f4c92420bce57e3989dce43c2c7c5"));
  EXPECT_EQ(s.rounds, 10);
  // Ten rounds use eleven round keys of 16 bytes, so the last one starts at 10 * 16 = 160. Each
  // key is derived from the ones before it, so an early slip would show here too.
  EXPECT_EQ(to_hex(s.round_keys + 160, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
  AesKeySchedule t = schedule_for(from_hex("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f"));
  EXPECT_EQ(t.rounds, 14);
  // Fourteen rounds put the last key at 14 * 16 = 224.
  EXPECT_EQ(to_hex(t.round_keys + 224, 16), "fe4890d1e6188d0b046df344706c631e");
}

TEST(Aes, OtherKeyLengthsAreRefusedAndLeaveTheScheduleAlone) {
  // The key is as long as the largest length tried, so no length below points past its end.
  const Bytes key(33, 0x42);
  // 24 is on the list on purpose: AES-192 is a standard size but is not supported here.
  for (size_t n : {0, 1, 15, 17, 24, 31, 33}) {
    AesKeySchedule s;
    // A known fill makes a partial write visible, since the schedule must stay byte for byte the
    // same after a refusal.
    std::memset(&s, 0x5A, sizeof s);
    AesKeySchedule before = s;
    EXPECT_FALSE(aes_expand_key(s, n, key.data())) << n;
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0) << n;
  }
}

TEST_P(Paths, PublishedCasesWith96BitNonces) {
  const std::string p =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b391aafd255";
  const std::string k = "feffe9928665731c6d6a8f9467308308";
  const std::string iv = "cafebabefacedbaddecaf888", aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  const std::string c128 =
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
      "973d58e091473f5985";
  const std::string c256 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662898015ad";
  struct Case {
    const char* name;
    std::string key, nonce, aad, plain, cipher, tag;
  };
  // These are hex strings, two digits to a byte: 32 zeros make a 16-byte key or block, 64 a
  // 32-byte key and 24 a 12-byte nonce.
  const std::string zero16(32, '0'), zero32(64, '0'), zero12(24, '0');
  // In cases 4 and 16, 120 hex digits make 60 bytes, that is three full blocks and a tail of 12,
  // and additional data is present too. Cases 1 and 13 have neither, so only the tag is left to
  // compare. The 256-bit key of cases 15 and 16 is k written twice.
  const Case cases[] = {
      {"1", zero16, zero12, "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"2", zero16, zero12, "", zero16, "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"3", k, iv, "", p, c128, "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"4", k, iv, aad, p.substr(0, 120), c128.substr(0, 120), "5bc94fbc3221a5db94fae95ae7121a47"},
      {"13", zero32, zero12, "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14", zero32, zero12, "", zero16, "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"15", k + k, iv, "", p, c256, "b094dac5d93471bdec1a502270e3cc6c"},
      {"16", k + k, iv, aad, p.substr(0, 120), c256.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("test case ") + c.name);
    Bytes key = from_hex(c.key), nonce = from_hex(c.nonce), ad = from_hex(c.aad), plain = from_hex(c.plain);
    Sealed sealed = seal(key, nonce, ad, plain);
    EXPECT_EQ(to_hex(sealed.ciphertext), c.cipher);
    EXPECT_EQ(to_hex(sealed.tag), c.tag);
    // opened starts empty; open() sizes and fills it.
    Bytes opened;
    EXPECT_TRUE(open(key, nonce, ad, sealed.ciphertext, sealed.tag, opened));
    EXPECT_EQ(opened, plain);
  }
}

TEST_P(Paths, AnyChangedBitIsRefusedAndNothingIsWritten) {
  const Bytes key = from_hex("feffe9928665731c6d6a8f9467308308"), nonce = from_hex("cafebabefacedbaddecaf888");
  const Bytes aad = from_hex("17030300 2b"), plain = testing::bytes_of("seventeen bytes!!");
  // One full block and one extra byte, so the flips below also reach a ciphertext byte in a
  // partial block.
  ASSERT_EQ(plain.size(), 17u);
  Sealed good = seal(key, nonce, aad, plain);
  ASSERT_EQ(good.ciphertext.size(), 17u);
  Bytes out;
  ASSERT_TRUE(open(key, nonce, aad, good.ciphertext, good.tag, out));
  ASSERT_EQ(out, plain);
  auto refused = [&](Bytes ad, Bytes ct, Bytes tag, const std::string& what) {
    // The buffer must come back with its fill intact, so the tag has to be verified before the
    // first plaintext byte is stored.
    Bytes pt;
    EXPECT_FALSE(open(key, nonce, ad, ct, tag, pt)) << what;
    EXPECT_EQ(pt, Bytes(ct.size(), 0xEE)) << what;
  };
  for (size_t bit = 0; bit < good.ciphertext.size() * 8; ++bit) {
    Bytes ct = good.ciphertext;
    // Bit 135, the last one, is bit 7 of byte 16. The copy is made anew in each step, so exactly
    // one bit differs from the good message.
    ct[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    refused(aad, ct, good.tag, "ciphertext bit " + std::to_string(bit));
  }
  for (size_t bit = 0; bit < aad.size() * 8; ++bit) {
    Bytes ad = aad;
    ad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    refused(ad, good.ciphertext, good.tag, "aad bit " + std::to_string(bit));
  }
  for (size_t bit = 0; bit < 128; ++bit) {
    Bytes tag = good.tag;
    tag[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    refused(aad, good.ciphertext, tag, "tag bit " + std::to_string(bit));
  }
  // Moving a byte from the additional data to the ciphertext changes the
  // length block, so the split itself is authenticated.
  Bytes shifted_aad(aad.begin(), aad.end() - 1), shifted_ct = good.ciphertext;
  // The moved byte goes to the front, so additional data followed by ciphertext reads the same as
  // before; only the point where they are divided has changed.
  shifted_ct.insert(shifted_ct.begin(), aad.back());
  refused(shifted_aad, shifted_ct, good.tag, "aad/ciphertext split");
  // A truncated ciphertext.
  refused(aad, Bytes(good.ciphertext.begin(), good.ciphertext.end() - 1), good.tag, "truncated");
}

TEST_P(Paths, OnlyTheFirst12NonceBytesAnd16TagBytesCount) {
  const Bytes key(16, 0x11), aad = {1, 2, 3}, plain = testing::bytes_of("record body");
  Bytes nonce12(12, 0x22), nonce20 = nonce12;
  // The eight added bytes differ from the first twelve, so using them in any way would change the
  // ciphertext or the tag.
  nonce20.resize(20, 0x99);
  Sealed a = seal(key, nonce12, aad, plain), b = seal(key, nonce20, aad, plain);
  EXPECT_EQ(a.ciphertext, b.ciphertext);
  EXPECT_EQ(a.tag, b.tag);

  // The seal writes 16 tag bytes into a larger buffer and no more.
  AesKeySchedule s = schedule_for(key);
  // Both buffers are larger than needed, by 8 and 5 bytes, and the 0xCC fill shows where writing
  // stopped.
  Bytes tag(24, 0xCC), ct(plain.size() + 5, 0xCC);
  gcm_seal(s, 12, nonce12.data(), aad.size(), aad.data(), plain.size(), plain.data(), ct.size(), ct.data(), tag.size(),
           tag.data());
  EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 16), a.tag);
  EXPECT_EQ(Bytes(tag.begin() + 16, tag.end()), Bytes(8, 0xCC));
  EXPECT_EQ(Bytes(ct.begin() + static_cast<long>(plain.size()), ct.end()), Bytes(5, 0xCC));

  // Bytes after the 16th of a longer tag are not compared.
  Bytes longer_tag = a.tag;
  longer_tag.resize(20, 0x77);
  Bytes out;
  EXPECT_TRUE(open(key, nonce12, aad, a.ciphertext, longer_tag, out));
  EXPECT_EQ(out, plain);
}

TEST_P(Paths, SealAndOpenInPlace) {
  const Bytes key(16, 0x33), nonce(12, 0x44), aad = {9};
  const Bytes plain = testing::bytes_of("a record encrypted over itself, longer than one block");
  // The result sealed into a separate buffer is the reference for the in-place run.
  Sealed expected = seal(key, nonce, aad, plain);
  AesKeySchedule s = schedule_for(key);
  Bytes buf = plain;
  uint8_t tag[16];
  // Input and output are the same buffer, so each part of the plaintext must be read before the
  // ciphertext goes over it.
  gcm_seal(s, 12, nonce.data(), 1, aad.data(), buf.size(), buf.data(), buf.size(), buf.data(), 16, tag);
  EXPECT_EQ(buf, expected.ciphertext);
  ASSERT_TRUE(gcm_open(s, 12, nonce.data(), 1, aad.data(), buf.size(), buf.data(), 16, tag, buf.size(), buf.data()));
  EXPECT_EQ(buf, plain);
}

TEST_P(Paths, CounterWrapsInItsLastFourBytesOnly) {
  AesKeySchedule s = schedule_for(Bytes(16, 0x55));
  uint8_t counter[16];
  std::memset(counter, 0xAB, 12);
  // The low four bytes are at their maximum, so the next step has to give 00 00 00 00 without a
  // carry into the 0xAB bytes.
  std::memset(counter + 12, 0xFF, 4);
  uint8_t first[16], second[16];
  std::memcpy(first, counter, 16);
  std::memcpy(second, counter, 12);
  std::memset(second + 12, 0, 4);
  uint8_t k1[16], k2[16];
  aes_encrypt_block(s, first, k1);
  aes_encrypt_block(s, second, k2);
  // XOR with zeros leaves the key stream itself in the output, which can then be compared with the
  // two single blocks.
  uint8_t zeros[32] = {}, stream[32];
  aes_ctr_xor(s, counter, sizeof zeros, zeros, stream);
  EXPECT_EQ(to_hex(stream, 16), to_hex(k1, 16));
  EXPECT_EQ(to_hex(stream + 16, 16), to_hex(k2, 16));
  // The counter is left after the blocks used: nonce bytes unchanged, 00 00 00 01.
  EXPECT_EQ(to_hex(counter, 16), "abababababababababababab00000001");
}

#if ZEQ_HAVE_OPENSSL
Sealed openssl_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  // No nonce length is set, so OpenSSL uses its GCM default of 12 bytes, and callers must pass a
  // nonce of that size.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data());
  int n = 0;
  // A null output pointer is how OpenSSL is told that the input is additional data, which must
  // come before the plaintext.
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  Sealed out{Bytes(plain.size() + 16), Bytes(16)};
  int total = 0;
  if (!plain.empty()) {
    EVP_EncryptUpdate(ctx, out.ciphertext.data(), &n, plain.data(), static_cast<int>(plain.size()));
    total = n;
  }
  EVP_EncryptFinal_ex(ctx, out.ciphertext.data() + total, &n);
  out.ciphertext.resize(plain.size());
  // The tag can be read only after EVP_EncryptFinal_ex has finished the computation.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}
#endif

TEST_P(Paths, RandomMessagesMatchOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  // The fixed seed repeats the same messages on each run, so a round number in a failure is enough
  // to find the case again.
  std::mt19937_64 rng(38);
  for (int round = 0; round < testing::kDifferentialRounds; ++round) {
    // One round in four uses a 32-byte key. Round 7, for example, has 7 % 4 = 3 and so a 32-byte
    // key, and a message of 7 / 4 = 1 byte.
    Bytes key = testing::random_bytes(rng, round % 4 == 3 ? 32 : 16);
    Bytes nonce = testing::random_bytes(rng, 12), aad = testing::random_bytes(rng, rng() % 40);
    // Every length up to 100 in the first rounds, then longer records.
    Bytes plain = testing::random_bytes(rng, round < 400 ? round / 4 : rng() % 1200);
    Sealed ref = openssl_seal(key, nonce, aad, plain);
    Sealed ours = seal(key, nonce, aad, plain);
    ASSERT_EQ(ours.ciphertext, ref.ciphertext) << "round " << round;
    ASSERT_EQ(ours.tag, ref.tag) << "round " << round;
    Bytes opened;
    // Opening OpenSSL's output rather than our own keeps a fault shared by seal and open from
    // cancelling itself out.
    ASSERT_TRUE(open(key, nonce, aad, ref.ciphertext, ref.tag, opened)) << "round " << round;
    ASSERT_EQ(opened, plain);
    Bytes bad_tag = ref.tag;
    // The mask always has one bit set, so the tag is sure to differ from the right one.
    bad_tag[rng() % 16] ^= static_cast<uint8_t>(1 << (rng() % 8));
    ASSERT_FALSE(open(key, nonce, aad, ref.ciphertext, bad_tag, opened)) << "round " << round;
  }
#endif
}

// Counter blocks go through the rounds several at a time; a wrap of the low
// 32 bits inside such a group, and the tail after it, must still step one
// block at a time.
TEST_P(Paths, CounterStreamMatchesSingleBlocksAcrossWraps) {
  AesKeySchedule s = schedule_for(from_hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"));
  // The starts place the wrap differently: never for 0, after one block for 0xFFFFFFFF, after 6
  // for 0xFFFFFFFA, and after 11 for 0xFFFFFFF5, which is past the first eight blocks.
  for (uint32_t start : {0u, 0xFFFFFFFFu, 0xFFFFFFFAu, 0xFFFFFFF5u}) {
    // 127, 128 and 129 lie around eight full blocks. 16 * 17 + 5 = 277 is two groups of eight, one
    // single block and a tail of 5 bytes.
    for (size_t length : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{16 * 17 + 5}}) {
      SCOPED_TRACE(std::to_string(start) + " / " + std::to_string(length));
      uint8_t counter[16];
      std::memset(counter, 0xC3, 12);
      // The counter is stored with its highest byte first, so the last byte is the one that
      // changes at each step.
      counter[12] = static_cast<uint8_t>(start >> 24);
      counter[13] = static_cast<uint8_t>(start >> 16);
      counter[14] = static_cast<uint8_t>(start >> 8);
      counter[15] = static_cast<uint8_t>(start);
      uint8_t expected_counter[16];
      std::memcpy(expected_counter, counter, 16);
      // One byte more than the message, filled alike in both outputs, to catch a write past the
      // end.
      Bytes in(length + 1), out(length + 1, 0x5A), expected(length + 1, 0x5A);
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
      for (size_t at = 0; at < length; at += 16) {
        uint8_t k[16];
        aes_encrypt_block(s, expected_counter, k);
        for (size_t i = at; i < length && i < at + 16; ++i) expected[i] = in[i] ^ k[i - at];
        // The value for the next block, computed afresh from start; unsigned arithmetic wraps it,
        // so 0xFFFFFFFF + 0 + 1 gives 0.
        uint32_t c = start + static_cast<uint32_t>(at / 16) + 1;
        expected_counter[12] = static_cast<uint8_t>(c >> 24);
        expected_counter[13] = static_cast<uint8_t>(c >> 16);
        expected_counter[14] = static_cast<uint8_t>(c >> 8);
        expected_counter[15] = static_cast<uint8_t>(c);
      }
      aes_ctr_xor(s, counter, length, in.data(), out.data());
      EXPECT_EQ(out, expected);  // the byte after the message is untouched too
      // A partial block uses up a whole counter value: 277 bytes move the counter on by 18. A
      // length of 0 leaves it where it was.
      EXPECT_EQ(to_hex(counter, 16), to_hex(expected_counter, 16));
    }
  }
}

// memcpy, which must not be handed an empty vector's null data.
void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n != 0) std::memcpy(to, from, n);
}

// Every message length up to 1000 (so every tail and group boundary), at
// every alignment of the buffers, with additional data of 0..100 bytes and a
// few long enough to be hashed in groups; sealed in and out of place.
TEST_P(Paths, EveryLengthMatchesOpensslFromUnalignedBuffers) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  std::mt19937_64 rng(1001);
  for (size_t length = 0; length <= 1000; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    Bytes key = testing::random_bytes(rng, length % 2 == 0 ? 16 : 32);
    // Every seventh length takes one of the long sizes: length 0 gets 128, 7 gets 255 and 14 gets
    // 1031. The others get 0 to 100 bytes.
    size_t aad_length = length % 7 == 0 ? std::vector<size_t>{128, 255, 1031}[length % 3] : rng() % 101;
    Bytes nonce = testing::random_bytes(rng, 12), aad = testing::random_bytes(rng, aad_length);
    Bytes plain = testing::random_bytes(rng, length);
    Sealed ref = openssl_seal(key, nonce, aad, plain);
    AesKeySchedule s = schedule_for(key);
    // shift changes with each length and other only after sixteen, so 256 lengths in a row go
    // through all pairs of offsets. Length 35 gives shift 3 and other 2.
    const size_t shift = length % 16, other = (length / 16) % 16;
    // Offsets reach 15 at most, so 16 spare bytes always cover them.
    Bytes in(length + 16), out(length + 16), ad(aad_length + 16);
    copy_bytes(in.data() + shift, plain.data(), length);
    copy_bytes(ad.data() + other, aad.data(), aad_length);
    // The extra byte lets the tag be written one byte past the start of the array.
    uint8_t tag_area[17];
    gcm_seal(s, 12, nonce.data(), aad_length, ad.data() + other, length, in.data() + shift, length, out.data() + other,
             16, tag_area + 1);
    ASSERT_EQ(Bytes(out.begin() + static_cast<long>(other), out.begin() + static_cast<long>(other + length)),
              ref.ciphertext);
    ASSERT_EQ(Bytes(tag_area + 1, tag_area + 17), ref.tag);
    // In place, from an odd address.
    Bytes buf(length + 3);
    copy_bytes(buf.data() + 3, plain.data(), length);
    uint8_t tag[16];
    gcm_seal(s, 12, nonce.data(), aad_length, aad.data(), length, buf.data() + 3, length, buf.data() + 3, 16, tag);
    ASSERT_EQ(Bytes(buf.begin() + 3, buf.end()), ref.ciphertext);
    // The sealed bytes are opened where they lie, with the reference tag, so buf must hold the
    // plaintext again afterwards.
    ASSERT_TRUE(gcm_open(s, 12, nonce.data(), aad_length, aad.data(), length, buf.data() + 3, 16, ref.tag.data(),
                         length, buf.data() + 3));
    ASSERT_EQ(Bytes(buf.begin() + 3, buf.end()), plain);
    // Opening from an unaligned ciphertext into an unaligned plaintext.
    Bytes ct(length + 16), pt(length + 16, 0xEE);
    copy_bytes(ct.data() + other, ref.ciphertext.data(), length);
    ASSERT_TRUE(gcm_open(s, 12, nonce.data(), aad_length, ad.data() + other, length, ct.data() + other, 16,
                         ref.tag.data(), length, pt.data() + shift));
    ASSERT_EQ(Bytes(pt.begin() + static_cast<long>(shift), pt.begin() + static_cast<long>(shift + length)), plain);
    // A changed tag bit, ciphertext byte or additional-data byte is refused
    // and leaves the plaintext buffer as it was.
    Bytes bad_tag = ref.tag;
    bad_tag[rng() % 16] ^= static_cast<uint8_t>(1 << (rng() % 8));
    // into serves all three refusals below. Each must leave the fill intact, or the next
    // comparison would fail as well.
    Bytes untouched(length, 0xEE), into(length, 0xEE);
    ASSERT_FALSE(gcm_open(s, 12, nonce.data(), aad_length, aad.data(), length, ref.ciphertext.data(), 16,
                          bad_tag.data(), length, into.data()));
    ASSERT_EQ(into, untouched);
    // An empty message has no byte to change, and rng() % 0 would be undefined.
    if (length != 0) {
      Bytes bad_ct = ref.ciphertext;
      bad_ct[rng() % length] ^= static_cast<uint8_t>(1 << (rng() % 8));
      ASSERT_FALSE(gcm_open(s, 12, nonce.data(), aad_length, aad.data(), length, bad_ct.data(), 16, ref.tag.data(),
                            length, into.data()));
      ASSERT_EQ(into, untouched);
    }
    // The same guard as for the ciphertext: without additional data there is nothing to alter.
    if (aad_length != 0) {
      Bytes bad_aad = aad;
      bad_aad[rng() % aad_length] ^= static_cast<uint8_t>(1 << (rng() % 8));
      ASSERT_FALSE(gcm_open(s, 12, nonce.data(), aad_length, bad_aad.data(), length, ref.ciphertext.data(), 16,
                            ref.tag.data(), length, into.data()));
      ASSERT_EQ(into, untouched);
    }
  }
#endif
}

// Wrong sizes here stop the process instead of returning false, unlike a wrong tag. EXPECT_DEATH
// runs each call in a child process and matches the text against its error output, so the messages
// are part of what is tested.
TEST(GcmDeathTest, ShortNonceBuffersOrTagsStop) {
  AesKeySchedule s = schedule_for(Bytes(16, 1));
  // The arrays are large enough for every call; only the lengths passed are too small, each by
  // one: 11 for 12, 4 for 5, 15 for 16.
  uint8_t nonce[12] = {}, buf[32] = {}, tag[16] = {};
  EXPECT_DEATH(gcm_seal(s, 11, nonce, 0, nullptr, 4, buf, 4, buf, 16, tag), "nonce shorter");
  EXPECT_DEATH(gcm_seal(s, 12, nonce, 0, nullptr, 5, buf, 4, buf, 16, tag), "ciphertext buffer shorter");
  EXPECT_DEATH(gcm_seal(s, 12, nonce, 0, nullptr, 4, buf, 4, buf, 15, tag), "tag buffer shorter");
  EXPECT_DEATH(gcm_open(s, 11, nonce, 0, nullptr, 4, buf, 16, tag, 4, buf), "nonce shorter");
  EXPECT_DEATH(gcm_open(s, 12, nonce, 0, nullptr, 5, buf, 16, tag, 4, buf), "plaintext buffer shorter");
  EXPECT_DEATH(gcm_open(s, 12, nonce, 0, nullptr, 4, buf, 15, tag, 4, buf), "tag shorter");
}

}  // namespace
}  // namespace zeq
