/*
 * Checks RSA signature verification with PKCS#1 v1.5 and PSS padding, and the MGF1 mask generation
 * that PSS rests on. With OpenSSL present, rsa_key makes and caches the keys, sign produces
 * genuine signatures or raw ones over hand-built messages, and pkcs1 and pss pass them to the
 * verifier under test. Signatures that must verify are set beside altered ones that must not, so
 * that a refusal can be traced to the alteration. Digests come from fixed seeds, but the OpenSSL
 * keys are new in each run. One test gets its key and signatures from a Python script instead.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "crypto/rsa_verify.h"
#include "crypto/sha2.h"
#include "support/python.h"
#include "verify_support.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#endif

namespace zeq {
namespace {

using testing::Bytes;

TEST(Mgf1, MasksAreHashChains) {
  // MGF1-SHA-256 of "foo" to 3 bytes and of "bar" to 50 bytes, one digest
  // and a cut one, and two counters.
  Bytes mask(50);
  mgf1(HashKind::sha256, 3, reinterpret_cast<const uint8_t*>("foo"), 3, mask.data());
  EXPECT_EQ(testing::to_hex(mask.data(), 3), "3bdaba");
  // 50 bytes are one full 32-byte digest and 18 bytes of the next; they overwrite the 3 bytes left
  // by the call before.
  mgf1(HashKind::sha256, 3, reinterpret_cast<const uint8_t*>("bar"), 50, mask.data());
  EXPECT_EQ(testing::to_hex(mask),
            "382576a7841021cc28fc4c0948753fb8312090cea942ea4c4e735d10dc724b155f9f6069f289d61daca0cb814502ef04eae1");
}

// The signatures here are filler, so a false result does not tell which check refused. The test
// with a 4608-bit key repeats the size limit with genuine signatures.
TEST(RsaVerify, KeysOutOfBoundsAreRefused) {
  const Bytes zero(256, 0), signature(256, 1), digest(32, 7);
  const uint8_t e[] = {1, 0, 1};
  EXPECT_FALSE(rsa_pkcs1_verify(zero.size(), zero.data(), 3, e, signature.size(), signature.data(), HashKind::sha256,
                                32, digest.data()));
  // 4353 bits: refused whatever the signature, before any exponentiation.
  Bytes huge(545, 0xFF);
  // The top byte adds a single bit: 544 * 8 + 1 = 4353.
  huge[0] = 0x01;
  // 0101.. is below the modulus 01FF.. and equally long, so neither its range nor its length is a
  // reason to refuse it.
  const Bytes big_signature(545, 0x01);
  EXPECT_FALSE(rsa_pkcs1_verify(huge.size(), huge.data(), 3, e, big_signature.size(), big_signature.data(),
                                HashKind::sha256, 32, digest.data()));
  EXPECT_FALSE(rsa_pss_verify(huge.size(), huge.data(), 3, e, big_signature.size(), big_signature.data(),
                              HashKind::sha256, 32, digest.data(), 32));
  // An exponent as long as the modulus is refused rather than run.
  Bytes modulus(256, 0xC3);
  // The modulus serves as its own exponent, 256 bytes long; it is odd and above the signature, so
  // the length of e is what sets this call apart.
  EXPECT_FALSE(rsa_pkcs1_verify(modulus.size(), modulus.data(), modulus.size(), modulus.data(), signature.size(),
                                signature.data(), HashKind::sha256, 32, digest.data()));
}

#if ZEQ_HAVE_OPENSSL
// Lets unique_ptr release keys through EVP_PKEY_free; it also makes RsaKey movable but not
// copyable.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// n and e are big-endian without leading zero bytes, copied out of key in the form the verifier
// takes.
struct RsaKey {
  Pkey key;
  Bytes n;
  Bytes e;
};

// Given a null pointer, OpenSSL allocates the number, and the caller has to free it. BN_num_bytes
// counts no leading zeros, so a 2048-bit modulus gives exactly 256 bytes.
Bytes bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// Keys are slow to make: one per size for the whole run, of exactly that
// many bits. Sizes past 4096 bits take four primes, which are faster to find.
const RsaKey& rsa_key(size_t bits) {
  // Inserting into a std::map leaves its elements in place, so a test may hold the returned
  // reference while other sizes are added.
  static std::map<size_t, RsaKey> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) return it->second;
  RsaKey key;
  // Key generation may return a modulus shorter than asked, so it is tried up to 20 times; reset
  // frees the rejected key. If no attempt fits, the check after the loop fails the test, but the
  // last key is still returned.
  for (int attempt = 0; attempt < 20; ++attempt) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)), 1);
    if (bits > 4096) {
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 4), 1);
    }
    EVP_PKEY* made = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &made), 1);
    // The generated key is owned separately from the context, so it outlives this call.
    EVP_PKEY_CTX_free(ctx);
    key.key.reset(made);
    if (EVP_PKEY_get_bits(made) == static_cast<int>(bits)) break;
  }
  EXPECT_EQ(EVP_PKEY_get_bits(key.key.get()), static_cast<int>(bits));
  key.n = bn_param(key.key.get(), OSSL_PKEY_PARAM_RSA_N);
  key.e = bn_param(key.key.get(), OSSL_PKEY_PARAM_RSA_E);
  return keys.emplace(bits, std::move(key)).first->second;
}

// Whatever is neither SHA-256 nor SHA-384 maps to SHA-512, so a further HashKind would need its
// own branch.
const EVP_MD* md_of(HashKind kind) {
  return kind == HashKind::sha256 ? EVP_sha256() : kind == HashKind::sha384 ? EVP_sha384() : EVP_sha512();
}

// salt < 0: PKCS#1 v1.5; otherwise PSS with that salt length. Without a hash
// (raw): the input is the whole encoded message, signed with no padding.
Bytes sign(const RsaKey& key, const Bytes& input, HashKind kind, int salt, bool raw = false) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.key.get(), nullptr);
  // gtest's ASSERT macros need a function returning void, so helpers with a result use EXPECT and
  // carry on after a failure.
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  if (raw) {
    // Without padding the input must be as long as the modulus and below it in value; the
    // hand-built messages are 256 bytes and start with 00.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
  } else {
    // The padding mode comes first because OpenSSL accepts a PSS salt length only once PSS is
    // selected. The input is taken as a finished digest and is not hashed again.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, salt < 0 ? RSA_PKCS1_PADDING : RSA_PKCS1_PSS_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, md_of(kind)), 1);
    if (salt >= 0) {
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt), 1);
      // The mask uses the same hash as the digest, since the verifier takes a single HashKind for
      // both.
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md_of(kind)), 1);
    }
  }
  size_t length = 0;
  // With a null output, this call only reports the room needed; the second one signs and sets the
  // true length.
  EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &length, input.data(), input.size()), 1);
  Bytes out(length);
  EXPECT_EQ(EVP_PKEY_sign(ctx, out.data(), &length, input.data(), input.size()), 1);
  out.resize(length);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

bool pkcs1(const RsaKey& key, const Bytes& signature, HashKind kind, const Bytes& digest) {
  return rsa_pkcs1_verify(key.n.size(), key.n.data(), key.e.size(), key.e.data(), signature.size(), signature.data(),
                          kind, digest.size(), digest.data());
}

// The salt length is an exact demand, not an upper limit: the tests expect a refusal when it is
// off by one either way.
bool pss(const RsaKey& key, const Bytes& signature, HashKind kind, const Bytes& hash, uint64_t salt) {
  return rsa_pss_verify(key.n.size(), key.n.data(), key.e.size(), key.e.data(), signature.size(), signature.data(),
                        kind, hash.size(), hash.data(), salt);
}

// The verifier takes digests, not messages, so random bytes of the right length stand for a
// message.
Bytes random_digest(std::mt19937_64& rng, HashKind kind) {
  Bytes digest(hash_digest_length(kind));
  for (uint8_t& b : digest) b = static_cast<uint8_t>(rng());
  return digest;
}
#endif

// Every size and hash, both paddings; each signature fails once any bit of
// it or of the digest changes, or with another hash or salt length.
TEST(RsaVerify, OpensslSignaturesVerifyAndEveryBitMatters) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpensslLib;
#else
  std::mt19937_64 rng(8017);
  for (size_t bits : {2048, 3072, 4096}) {
    const RsaKey& key = rsa_key(bits);
    for (HashKind kind : {HashKind::sha256, HashKind::sha384, HashKind::sha512}) {
      const Bytes digest = random_digest(rng, kind);
      const uint64_t h = digest.size();
      const Bytes v15 = sign(key, digest, kind, -1);
      const Bytes p = sign(key, digest, kind, static_cast<int>(h));
      ASSERT_TRUE(pkcs1(key, v15, kind, digest)) << bits;
      ASSERT_TRUE(pss(key, p, kind, digest, h)) << bits;
      EXPECT_FALSE(pss(key, p, kind, digest, h - 1));
      // SHA-256 gives 65 and SHA-384 gives 97, so both are tried with a longer salt; SHA-512 gives
      // 129 and is left out.
      if (2 * h + 1 <= 128) {
        EXPECT_FALSE(pss(key, p, kind, digest, h + 1));
      }
      // A genuine signature must not pass under the other padding, even with the right key and
      // digest.
      EXPECT_FALSE(pss(key, v15, kind, digest, h));
      EXPECT_FALSE(pkcs1(key, p, kind, digest));
      // Larger keys are sampled more thinly. The step is one more than a multiple of 8, so the bit
      // tested moves within the byte: with kBitStride 1 it is 9, which hits byte 0 bit 0, byte 1
      // bit 1, byte 2 bit 2.
      const size_t stride = bits == 2048 ? testing::kBitStride : 8 * testing::kBitStride + 1;
      for (size_t bit = 0; bit < 8 * v15.size(); bit += stride) {
        // Fresh copies on each pass keep the damage to one bit. Both signatures are as long as the
        // modulus, so one loop bound serves the two.
        Bytes a = v15, b = p;
        a[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        b[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_FALSE(pkcs1(key, a, kind, digest)) << bits << " bit " << bit;
        ASSERT_FALSE(pss(key, b, kind, digest, h)) << bits << " bit " << bit;
      }
      // Here the signatures stay intact and the digest changes.
      for (size_t bit = 0; bit < 8 * h; bit += 3 * stride) {
        Bytes d = digest;
        d[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_FALSE(pkcs1(key, v15, kind, d)) << bits << " digest bit " << bit;
        ASSERT_FALSE(pss(key, p, kind, d, h)) << bits << " digest bit " << bit;
      }
    }
  }
#endif
}

// A signature is exactly as long as the modulus: zero bytes in front leave
// its value alone but make it another encoding, and are refused in both
// paddings, as is a signature cut short by a leading zero byte.
TEST(RsaVerify, SignatureLengthMustBeTheModulusLength) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpensslLib;
#else
  std::mt19937_64 rng(8018);
  const RsaKey& key = rsa_key(2048);
  const Bytes digest = random_digest(rng, HashKind::sha256);
  const Bytes v15 = sign(key, digest, HashKind::sha256, -1);
  const Bytes p = sign(key, digest, HashKind::sha256, 32);
  ASSERT_TRUE(pkcs1(key, v15, HashKind::sha256, digest));
  ASSERT_TRUE(pss(key, p, HashKind::sha256, digest, 32));
  for (size_t zeros : {1, 2, 64}) {
    // The padded signatures are 257, 258 and 320 bytes long, with the same numeric value as the
    // valid one.
    Bytes a(zeros, 0), b(zeros, 0);
    a.insert(a.end(), v15.begin(), v15.end());
    b.insert(b.end(), p.begin(), p.end());
    EXPECT_FALSE(pkcs1(key, a, HashKind::sha256, digest)) << zeros;
    EXPECT_FALSE(pss(key, b, HashKind::sha256, digest, 32)) << zeros;
  }
  // Signatures whose value has a zero top byte, sent one byte short.
  int shortened = 0;
  // A top byte of zero turns up in about one signature out of 128 to 256, so 2000 tries normally
  // find two. PKCS#1 v1.5 signing is deterministic, so each try needs a new digest.
  for (int i = 0; i < 2000 && shortened < 2; ++i) {
    const Bytes d = random_digest(rng, HashKind::sha256);
    const Bytes s = sign(key, d, HashKind::sha256, -1);
    if (s[0] != 0) continue;
    ++shortened;
    // The full-length form has to verify first; then the missing zero byte is all that separates
    // it from the cut one.
    ASSERT_TRUE(pkcs1(key, s, HashKind::sha256, d));
    const Bytes cut(s.begin() + 1, s.end());
    EXPECT_FALSE(pkcs1(key, cut, HashKind::sha256, d));
  }
#endif
}

TEST(RsaVerify, PssSaltLengths) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpensslLib;
#else
  std::mt19937_64 rng(32);
  const RsaKey& key = rsa_key(2048);
  const Bytes digest = random_digest(rng, HashKind::sha256);
  for (int salt : {0, 1, 20, 32, 95}) {
    const Bytes p = sign(key, digest, HashKind::sha256, salt);
    // A verifier that worked out the salt length from the message would accept the neighbouring
    // lengths too; this one must hold to the length it is given.
    EXPECT_TRUE(pss(key, p, HashKind::sha256, digest, salt)) << salt;
    EXPECT_FALSE(pss(key, p, HashKind::sha256, digest, salt + 1)) << salt;
    // pss takes the length unsigned, so 0 - 1 would wrap to a huge value instead of testing a
    // neighbour.
    if (salt > 0) {
      EXPECT_FALSE(pss(key, p, HashKind::sha256, digest, salt - 1)) << salt;
    }
  }
#endif
}

// A modulus of 8·k + 1 bits: the encoded message is one byte shorter than
// the modulus. OpenSSL makes no such keys, so Python builds one from primes
// of 1025 and 1024 bits and signs with python3-cryptography.
TEST(RsaVerify, ModulusOneBitPastAByte) {
  // Setting the top two bits of each prime makes p * q at least 9/16 of 2^2049, so n has exactly
  // 2049 bits. The loop over p and q keeps e invertible. The seeded generator yields the same key
  // and digests every time. Output is one line with the bit length and n, then one line per hash
  // with name, digest, PSS and v1.5 signature.
  const char* script = R"(
import random, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils
rng = random.Random(2049)
def prime(bits):
    while True:
        c = rng.getrandbits(bits) | (3 << (bits - 2)) | 1
        if all(pow(a, c - 1, c) == 1 for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)):
            return c
e = 65537
while True:
    p, q = prime(1025), prime(1024)
    if (p - 1) % e and (q - 1) % e:
        break
n = p * q
d = pow(e, -1, (p - 1) * (q - 1))
key = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p), rsa.RSAPublicNumbers(e, n)).private_key()
print(n.bit_length(), n.to_bytes(257, 'big').hex())
for name, algo in (('sha256', hashes.SHA256()), ('sha512', hashes.SHA512())):
    digest = bytes(rng.getrandbits(8) for _ in range(algo.digest_size))
    pss = key.sign(digest, padding.PSS(padding.MGF1(algo), algo.digest_size), utils.Prehashed(algo))
    v15 = key.sign(digest, padding.PKCS1v15(), utils.Prehashed(algo))
    print(name, digest.hex(), pss.hex(), v15.hex())
)";
  const std::vector<std::string> lines = zeq::testing::run_python("rsa2049", script, {});
  ASSERT_EQ(lines.size(), 3u);
  // The five characters checked here are the ones skipped to reach the hex of n.
  ASSERT_EQ(lines[0].substr(0, 5), "2049 ");
  const Bytes n = testing::hex(lines[0].substr(5));
  ASSERT_EQ(n.size(), 257u);
  const uint8_t e[] = {1, 0, 1};
  for (size_t i = 1; i < 3; ++i) {
    std::vector<std::string> f;
    // Splits at single spaces. The last field ends at the line's end, which puts at one past the
    // size and stops the loop.
    for (size_t at = 0, sp; at <= lines[i].size(); at = sp + 1) {
      sp = lines[i].find(' ', at);
      if (sp == std::string::npos) sp = lines[i].size();
      f.push_back(lines[i].substr(at, sp - at));
    }
    ASSERT_EQ(f.size(), 4u);
    const HashKind kind = f[0] == "sha256" ? HashKind::sha256 : HashKind::sha512;
    const Bytes digest = testing::hex(f[1]), pss = testing::hex(f[2]), v15 = testing::hex(f[3]);
    EXPECT_TRUE(rsa_pss_verify(n.size(), n.data(), 3, e, pss.size(), pss.data(), kind, digest.size(), digest.data(),
                               digest.size()))
        << f[0];
    EXPECT_TRUE(rsa_pkcs1_verify(n.size(), n.data(), 3, e, v15.size(), v15.data(), kind, digest.size(), digest.data()))
        << f[0];
    Bytes changed = pss;
    // Flips one bit near the middle of the 257 bytes, leaving the length right.
    changed[128] ^= 0x10;
    EXPECT_FALSE(rsa_pss_verify(n.size(), n.data(), 3, e, changed.size(), changed.data(), kind, digest.size(),
                                digest.data(), digest.size()));
  }
}

// Encoded messages built by hand and signed raw: only the exact
// EMSA-PKCS1-v1_5 form verifies.
TEST(RsaVerify, Pkcs1EncodingIsExact) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpensslLib;
#else
  std::mt19937_64 rng(15);
  const RsaKey& key = rsa_key(2048);
  const Bytes digest = random_digest(rng, HashKind::sha256);
  const Bytes prefix = testing::hex("3031300d060960864801650304020105000420");
  const Bytes no_null = testing::hex(
      "302f300b0609608648016503040201"
      "0420");
  // 00 second FF.. 00 info digest, zero-padded on the right where shorter.
  auto encode = [&](size_t ff_run, const Bytes& info, uint8_t second) {
    // Starting from zeros, byte 0 and the separator that at++ steps over need no writing.
    Bytes em(256, 0x00);
    em[1] = second;
    size_t at = 2;
    for (size_t i = 0; i < ff_run; ++i) em[at++] = 0xFF;
    at++;
    for (uint8_t b : info) em[at++] = b;
    for (uint8_t b : digest) em[at++] = b;
    return em;
  };
  // 256 bytes less 3 for 00, the second byte and the separator, 19 for prefix and 32 for the
  // digest leave 202 bytes of FF.
  const size_t run = 256 - 3 - 19 - 32;
  EXPECT_TRUE(pkcs1(key, sign(key, encode(run, prefix, 0x01), HashKind::sha256, -1, true), HashKind::sha256, digest));
  // no_null is two bytes shorter than prefix, and the two extra FF bytes make up for it, so the
  // digest still ends at the last byte.
  EXPECT_FALSE(
      pkcs1(key, sign(key, encode(run + 2, no_null, 0x01), HashKind::sha256, -1, true), HashKind::sha256, digest));
  // One FF fewer moves everything after it forward, so the digest ends a byte early and a 00
  // trails it.
  EXPECT_FALSE(
      pkcs1(key, sign(key, encode(run - 1, prefix, 0x01), HashKind::sha256, -1, true), HashKind::sha256, digest));
  EXPECT_FALSE(pkcs1(key, sign(key, encode(run, prefix, 0x02), HashKind::sha256, -1, true), HashKind::sha256, digest));
  Bytes moved = encode(run, prefix, 0x01);  // the separator one byte early, an FF after it
  // With a run of 202, index 203 held the last FF and 204 the separator; swapping them leaves info
  // and digest where they were, from 205 on.
  moved[2 + run - 1] = 0x00;
  moved[2 + run] = 0xFF;
  EXPECT_FALSE(pkcs1(key, sign(key, moved, HashKind::sha256, -1, true), HashKind::sha256, digest));
  // A signature equal to or above the modulus.
  EXPECT_FALSE(pkcs1(key, key.n, HashKind::sha256, digest));
  Bytes above = key.n;
  above.back() += 1;
  EXPECT_FALSE(pkcs1(key, above, HashKind::sha256, digest));
#endif
}

TEST(RsaVerify, ValidSignatureUnderAnOversizedKeyIsRefused) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpensslLib;
#else
  std::mt19937_64 rng(4353);
  const RsaKey& key = rsa_key(4608);
  const Bytes digest = random_digest(rng, HashKind::sha256);
  // OpenSSL's signature is genuine here, so the refusal has to come from the size of the key.
  EXPECT_FALSE(pkcs1(key, sign(key, digest, HashKind::sha256, -1), HashKind::sha256, digest));
  EXPECT_FALSE(pss(key, sign(key, digest, HashKind::sha256, 32), HashKind::sha256, digest, 32));
#endif
}

// Many messages under fresh 2048-bit keys now and then: agreement with OpenSSL.
TEST(RsaVerify, RandomMessagesAgreeWithOpenssl) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpensslLib;
#else
  std::mt19937_64 rng(10000);
  const int rounds = 10000 / testing::kSampleDivisor;
  // One cached key serves all rounds; the digests, hashes and paddings are what vary.
  const RsaKey& key = rsa_key(2048);
  for (int round = 0; round < rounds; ++round) {
    // Walks through the hashes by number, which relies on 0, 1 and 2 being the values of HashKind.
    // As the padding alternates every round, six rounds cover each pair of hash and padding.
    const HashKind kind = static_cast<HashKind>(round % 3);
    const Bytes digest = random_digest(rng, kind);
    const bool use_pss = round % 2 == 0;
    Bytes signature = sign(key, digest, kind, use_pss ? static_cast<int>(digest.size()) : -1);
    ASSERT_TRUE(use_pss ? pss(key, signature, kind, digest, digest.size()) : pkcs1(key, signature, kind, digest))
        << round;
    // Picks one of the signature's 2048 bits; after this flip the signature just accepted must be
    // refused.
    const size_t bit = rng() % (8 * signature.size());
    signature[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    ASSERT_FALSE(use_pss ? pss(key, signature, kind, digest, digest.size()) : pkcs1(key, signature, kind, digest))
        << round;
  }
#endif
}

}  // namespace
}  // namespace zeq
