#include "crypto/hmac_kdf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/test_bytes.h"
#include "support/simd_levels.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#endif

namespace zeq {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::from_hex;
using testing::to_hex;

Bytes mac(const Bytes& key, const Bytes& msg) {
  Bytes out(32);
  hmac_sha256(key.size(), key.data(), msg.size(), msg.data(), out.size(), out.data());
  return out;
}

Bytes expand(const Bytes& prk, const Bytes& info, size_t n) {
  Bytes out(n);
  hkdf_expand(prk.size(), prk.data(), info.size(), info.data(), n, out.data());
  return out;
}

Bytes pbkdf2(const Bytes& password, const Bytes& salt, uint32_t iterations) {
  Bytes out(32);
  pbkdf2_hmac_sha256(password.size(), password.data(), salt.size(), salt.data(), iterations, out.size(), out.data());
  return out;
}

Bytes range_bytes(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(Hmac, Rfc4231Sha256Cases) {
  struct Case {
    Bytes key, data;
    const char* mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), bytes_of("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {range_bytes(1, 26), Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(20, 0x0c), bytes_of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {Bytes(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {Bytes(), Bytes(), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    std::string want = c.mac;
    EXPECT_EQ(to_hex(mac(c.key, c.data)).substr(0, want.size()), want);
    // The same through a keyed state fed byte by byte.
    HmacSha256State s;
    hmac_sha256_init(s, c.key.size(), c.key.data());
    for (uint8_t b : c.data) hmac_sha256_update(s, 1, &b);
    uint8_t out[32];
    hmac_sha256_finish(s, out);
    EXPECT_EQ(to_hex(out, 32).substr(0, want.size()), want);
  }
}

TEST(Hmac, KeysBeyondTheBlockAreHashedFirst) {
  std::mt19937_64 rng(3);
  Bytes msg = bytes_of("message");
  Bytes k64 = testing::random_bytes(rng, 64), k65 = testing::random_bytes(rng, 65);
  auto hashed = [](const Bytes& k) {
    Bytes d(32);
    sha256(k.size(), k.data(), d.size(), d.data());
    return d;
  };
  EXPECT_EQ(mac(k65, msg), mac(hashed(k65), msg));
  EXPECT_NE(mac(k64, msg), mac(hashed(k64), msg));
  // Trailing zero bytes pad the key block, so a key and its zero-extension
  // up to 64 bytes are the same key.
  Bytes k20 = testing::random_bytes(rng, 20), k20z = k20;
  k20z.resize(64, 0);
  EXPECT_EQ(mac(k20, msg), mac(k20z, msg));
}

TEST(Hmac, OneKeyedStateServesManyMessages) {
  const Bytes key = bytes_of("a key for several messages");
  HmacSha256State keyed;
  hmac_sha256_init(keyed, key.size(), key.data());
  for (const char* text : {"", "first", "second, longer than one block of sixty-four bytes in all, surely"}) {
    HmacSha256State copy = keyed;
    hmac_sha256_update(copy, std::strlen(text), text);
    uint8_t out[32];
    hmac_sha256_finish(copy, out);
    EXPECT_EQ(Bytes(out, out + 32), mac(key, bytes_of(text))) << text;
  }
}

TEST(Hmac, EveryKeyLengthAndRandomInputsMatchOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  std::mt19937_64 rng(99);
  auto reference = [](const Bytes& key, const Bytes& msg) {
    unsigned char out[32];
    unsigned int n = 0;
    static const uint8_t kNone = 0;
    HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out,
         &n);
    return Bytes(out, out + n);
  };
  for (size_t k = 0; k <= 200; ++k) {
    Bytes key = testing::random_bytes(rng, k), msg = testing::random_bytes(rng, k * 3);
    ASSERT_EQ(mac(key, msg), reference(key, msg)) << "key length " << k;
  }
  for (int round = 0; round < testing::kDifferentialRounds; ++round) {
    Bytes key = testing::random_bytes(rng, rng() % 150), msg = testing::random_bytes(rng, rng() % 1000);
    ASSERT_EQ(mac(key, msg), reference(key, msg)) << "round " << round;
  }
#endif
}

TEST(Hkdf, Rfc5869Sha256Cases) {
  struct Case {
    Bytes ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {Bytes(22, 0x0b), range_bytes(0, 13), range_bytes(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range_bytes(0, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), Bytes(), Bytes(), 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Extract is HMAC keyed with the salt; an empty salt stands for 32 zeros.
    Bytes salt = c.salt.empty() ? Bytes(32, 0) : c.salt;
    Bytes prk = mac(salt, c.ikm);
    EXPECT_EQ(to_hex(prk), c.prk);
    EXPECT_EQ(to_hex(expand(prk, c.info, c.length)), c.okm);
  }
}

TEST(Hkdf, ShorterOutputsArePrefixesOfLongerOnes) {
  const Bytes prk = from_hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const Bytes info = bytes_of("context");
  const Bytes longest = expand(prk, info, 100);
  for (size_t n = 0; n <= longest.size(); ++n) {
    ASSERT_EQ(expand(prk, info, n), Bytes(longest.begin(), longest.begin() + static_cast<long>(n))) << n;
  }
  // 33 bytes take a second block whose first byte ends the output.
  Bytes block1 = mac(prk, Bytes{'c', 'o', 'n', 't', 'e', 'x', 't', 1});
  Bytes msg2 = block1;
  msg2.insert(msg2.end(), info.begin(), info.end());
  msg2.push_back(2);
  EXPECT_EQ(expand(prk, info, 33).back(), mac(prk, msg2)[0]);
  // The largest output is 255 blocks, the last one full.
  Bytes full(kHkdfMaxOutput);
  hkdf_expand(prk.size(), prk.data(), info.size(), info.data(), full.size(), full.data());
  EXPECT_EQ(Bytes(full.begin(), full.begin() + 100), longest);
}

TEST(Hkdf, ExpandLabelBuildsTheTls13Info) {
  // The early secret of a TLS 1.3 handshake without a PSK and its "derived"
  // secret over the empty transcript (RFC 8448, simple 1-RTT handshake).
  const Bytes early = mac(Bytes(32, 0), Bytes(32, 0));
  EXPECT_EQ(to_hex(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  uint8_t empty_hash[32];
  sha256(0, nullptr, sizeof empty_hash, empty_hash);
  uint8_t derived[32];
  hkdf_expand_label(early.size(), early.data(), 7, "derived", 32, empty_hash, 32, derived);
  EXPECT_EQ(to_hex(derived, 32), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");

  // With an empty context the info is 00 20 0D "tls13 derived" 00.
  const Bytes info = from_hex("00200d 746c73313320 64657269766564 00");
  ASSERT_EQ(info.size(), 17u);
  hkdf_expand_label(early.size(), early.data(), 7, "derived", 0, nullptr, 32, derived);
  EXPECT_EQ(Bytes(derived, derived + 32), expand(early, info, 32));

  // The longest label and context fit, and both length bytes are the RFC's.
  const Bytes label(kHkdfMaxLabel, 'L'), context(kHkdfMaxContext, 'C');
  Bytes long_info = {0x00, 0x10, static_cast<uint8_t>(6 + kHkdfMaxLabel)};
  for (char c : std::string("tls13 ")) long_info.push_back(static_cast<uint8_t>(c));
  long_info.insert(long_info.end(), label.begin(), label.end());
  long_info.push_back(static_cast<uint8_t>(kHkdfMaxContext));
  long_info.insert(long_info.end(), context.begin(), context.end());
  ASSERT_EQ(long_info.size(), 514u);
  uint8_t out[16];
  hkdf_expand_label(early.size(), early.data(), label.size(), label.data(), context.size(), context.data(), 16, out);
  EXPECT_EQ(Bytes(out, out + 16), expand(early, long_info, 16));
}

TEST(Hkdf, RandomExpansionsMatchOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  ASSERT_NE(kdf, nullptr);
  std::mt19937_64 rng(5869);
  for (int round = 0; round < testing::kDifferentialRounds; ++round) {
    Bytes prk = testing::random_bytes(rng, 1 + rng() % 64), info = testing::random_bytes(rng, rng() % 600);
    size_t n = 1 + rng() % 300;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk.data(), prk.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes ref(n);
    ASSERT_EQ(EVP_KDF_derive(ctx, ref.data(), n, params), 1);
    EVP_KDF_CTX_free(ctx);
    ASSERT_EQ(expand(prk, info, n), ref) << "round " << round;
  }
  EVP_KDF_free(kdf);
#endif
}

// Under each vector level, so that both SHA-256 compressions run the
// iteration loop.
TEST(Pbkdf2, PublishedSha256Vectors) {
  testing::for_each_simd_level([] {
    const Bytes password = bytes_of("password"), salt = bytes_of("salt");
    EXPECT_EQ(to_hex(pbkdf2(password, salt, 1)), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(to_hex(pbkdf2(password, salt, 2)), "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
    EXPECT_EQ(to_hex(pbkdf2(password, salt, 4096)), "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    EXPECT_EQ(to_hex(
                  pbkdf2(bytes_of("passwordPASSWORDpassword"), bytes_of("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096)),
              "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1");
    EXPECT_EQ(pbkdf2(password, salt, 0), pbkdf2(password, salt, 1));
  });
}

#if ZEQ_HAVE_OPENSSL
void expect_random_inputs_match_openssl(int rounds) {
  std::mt19937_64 rng(8018);
  for (int round = 0; round < rounds; ++round) {
    // Passwords beyond 64 bytes take the hashed-key path.
    Bytes password = testing::random_bytes(rng, rng() % 100), salt = testing::random_bytes(rng, rng() % 80);
    uint32_t iterations = 1 + static_cast<uint32_t>(rng() % 40);
    unsigned char ref[32];
    static const uint8_t kNone = 0;
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.empty() ? reinterpret_cast<const char*>(&kNone)
                                                 : reinterpret_cast<const char*>(password.data()),
                                static_cast<int>(password.size()), salt.empty() ? &kNone : salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), 32, ref),
              1);
    ASSERT_EQ(pbkdf2(password, salt, iterations), Bytes(ref, ref + 32)) << "round " << round;
  }
}
#endif

TEST(Pbkdf2, RandomInputsMatchOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  expect_random_inputs_match_openssl(testing::kDifferentialRounds);
  // And on each SHA-256 path in turn.
  testing::for_each_simd_level([] { expect_random_inputs_match_openssl(testing::kSlowRounds); });
#endif
}

// The iteration count of a new password record, once, against OpenSSL.
TEST(Pbkdf2, PasswordRecordCountMatchesOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  const Bytes password = bytes_of("correct horse battery staple"), salt = range_bytes(0, 16);
  const uint32_t iterations = testing::kOptimisedBuild ? 600000 : 20000;
  unsigned char ref[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                              salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                              32, ref),
            1);
  testing::for_each_simd_level([&] { EXPECT_EQ(pbkdf2(password, salt, iterations), Bytes(ref, ref + 32)); });
#endif
}

TEST(ConstantTimeEqual, ComparesEveryByte) {
  uint8_t a[32], b[32];
  std::memset(a, 7, sizeof a);
  std::memcpy(b, a, sizeof a);
  EXPECT_TRUE(constant_time_equal(sizeof a, a, b));
  EXPECT_TRUE(constant_time_equal(0, a, b));
  for (size_t i = 0; i < sizeof a; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      b[i] ^= static_cast<uint8_t>(1 << bit);
      ASSERT_FALSE(constant_time_equal(sizeof a, a, b)) << i << " " << bit;
      b[i] ^= static_cast<uint8_t>(1 << bit);
    }
  }
}

TEST(HmacKdfDeathTest, LengthsBeyondTheLimitsStop) {
  uint8_t out[kHkdfMaxOutput + 1];
  const uint8_t key[32] = {};
  const Bytes label(kHkdfMaxLabel + 1, 'L'), context(kHkdfMaxContext + 1, 'C');
  EXPECT_DEATH(pbkdf2_hmac_sha256(1, "p", 1, "s", 1, 64, out), "one 32-byte block");
  EXPECT_DEATH(pbkdf2_hmac_sha256(1, "p", 1, "s", 1, 31, out), "one 32-byte block");
  EXPECT_DEATH(hkdf_expand(32, key, 0, nullptr, kHkdfMaxOutput + 1, out), "255 blocks");
  EXPECT_DEATH(hkdf_expand_label(32, key, label.size(), label.data(), 0, nullptr, 32, out), "label longer");
  EXPECT_DEATH(hkdf_expand_label(32, key, 7, "derived", context.size(), context.data(), 32, out), "context longer");
  EXPECT_DEATH(hmac_sha256(32, key, 0, nullptr, 31, out), "shorter than the MAC");
}

}  // namespace
}  // namespace zeq
