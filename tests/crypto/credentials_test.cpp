#include "crypto/credentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/hmac_kdf.h"
#include "crypto/sha2.h"
#include "crypto/test_bytes.h"
#include "support/python.h"

namespace zeq {
namespace {

using testing::Bytes;
using testing::to_hex;

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

Bytes decode_std(const std::string& text) {
  Bytes out(text.size());
  int64_t n = base64_decode(text.size(), text.data(), out.size(), out.data());
  EXPECT_GE(n, 0) << text;
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string url(const Bytes& b) {
  std::string out(base64url_encoded_length(b.size()) + 1, '\0');
  out.resize(base64url_encode(b.size(), b.data(), out.size(), out.data()));
  return out;
}

std::string sha256_hex(const std::string& text) {
  uint8_t d[32];
  sha256(text.size(), text.data(), sizeof d, d);
  return to_hex(d, 32);
}

// 600000 iterations take seconds unoptimised and sanitized; the slow build
// makes its records with fewer, still six digits long.
constexpr uint32_t kIterations = testing::kOptimisedBuild ? 600000 : 100000;

TEST(PasswordRecord, LayoutLengthAndFreshSalt) {
  const std::string password = "correct horse battery staple";
  char a[kPasswordRecordCapacity], b[kPasswordRecordCapacity];
  ASSERT_TRUE(make_password_record(password.size(), password.data(), a, kIterations));
  ASSERT_TRUE(make_password_record(password.size(), password.data(), b, kIterations));
  const std::string record = a;
  EXPECT_EQ(record.size(), 92u);
  auto parts = split(record, '$');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "pbkdf2-sha256");
  EXPECT_EQ(parts[1], "i=" + std::to_string(kIterations));
  EXPECT_EQ(parts[2].size(), 24u);
  EXPECT_EQ(parts[3].size(), 44u);
  EXPECT_EQ(decode_std(parts[2]).size(), 16u);
  EXPECT_NE(record, std::string(b));
  EXPECT_NE(split(b, '$')[2], parts[2]);

  // The key re-derives from the password and the stored salt.
  Bytes salt = decode_std(parts[2]);
  uint8_t key[32];
  pbkdf2_hmac_sha256(password.size(), password.data(), salt.size(), salt.data(), kIterations, 32, key);
  EXPECT_EQ(decode_std(parts[3]), Bytes(key, key + 32));
}

TEST(PasswordRecord, RederivesWithOpensslKdf) {
  // Bytes a shell would mangle, a multi-byte character and more than a block.
  const std::vector<std::string> passwords = {"p", "with $ and ' and \" in it",
                                              "gr\xC3\xBC\xC3\x9F"
                                              "e",
                                              std::string(100, 'x')};
  for (const auto& password : passwords) {
    char record[kPasswordRecordCapacity];
    ASSERT_TRUE(make_password_record(password.size(), password.data(), record, kIterations));
    auto parts = split(record, '$');
    ASSERT_EQ(parts.size(), 4u);
    Bytes salt = decode_std(parts[2]);
    const Bytes pw(password.begin(), password.end());
    std::string command = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:" + to_hex(pw) +
                          " -kdfopt hexsalt:" + to_hex(salt) + " -kdfopt iter:" + std::to_string(kIterations) +
                          " PBKDF2 2>&1";
    std::string output;
    int rc = testing::command_output(command, &output);
    if (rc != 0 && output.find("not found") != std::string::npos)
      GTEST_SKIP() << "the openssl command is missing (Debian package openssl)";
    ASSERT_EQ(rc, 0) << output;
    std::string hex;
    for (char c : output) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    }
    EXPECT_EQ(hex, to_hex(decode_std(parts[3]))) << password;
  }
}

TEST(InviteRecord, DigestIsOverTheSecretText) {
  // 32 random bytes as the console hands them out: 43 Base64url characters.
  std::mt19937_64 rng(1);
  const std::string secret = url(testing::random_bytes(rng, 32));
  ASSERT_EQ(secret.size(), 43u);
  char record[kInviteRecordCapacity];
  ASSERT_TRUE(make_invite_record(1767225600, secret.size(), secret.data(), record));
  EXPECT_EQ(std::string(record), "zeq-invite$until=1767225600$secret=sha256:" + sha256_hex(secret));
  EXPECT_EQ(std::strlen(record), 106u);

  // Negative and extreme moments print as signed decimals and still fit.
  ASSERT_TRUE(make_invite_record(INT64_MIN, secret.size(), secret.data(), record));
  EXPECT_EQ(split(record, '$')[1], "until=-9223372036854775808");
  ASSERT_TRUE(make_invite_record(-1, 0, "", record));
  EXPECT_EQ(std::string(record), "zeq-invite$until=-1$secret=sha256:" + sha256_hex(""));
}

TEST(AgentClientRecord, ScopesAndRoundTrip) {
  const std::string id = "zeq-AAECAwQFBgcICQoLDA0ODw";
  ASSERT_EQ(id.size(), kClientIdLength);
  const std::string secret = "the client secret, shown once";
  for (bool may_write : {false, true}) {
    char record[kAgentRecordCapacity];
    ASSERT_TRUE(make_agent_client_record(id.size(), id.data(), may_write, secret.size(), secret.data(), record));
    const std::string scope = may_write ? "zeq.read zeq.write" : "zeq.read";
    EXPECT_EQ(std::string(record), "zeq-client$id=" + id + "$scope=" + scope + "$secret=sha256:" + sha256_hex(secret));
    AgentKeyRecord parsed;
    ASSERT_TRUE(parse_agent_key_record(std::strlen(record), record, parsed));
    EXPECT_EQ(std::string(parsed.client_id), id);
    EXPECT_EQ(parsed.may_write, may_write ? 1 : 0);
    EXPECT_EQ(parsed.has_secret, 1);
    EXPECT_EQ(std::string(parsed.secret_digest), "sha256:" + sha256_hex(secret));
    EXPECT_EQ(parsed.public_key_length, 0u);
  }
}

TEST(AgentClientRecord, IdsThatWouldChangeTheFieldsOrNotFitAreRefused) {
  char record[kAgentRecordCapacity];
  std::memset(record, 'X', sizeof record);
  // An id carrying a field separator would smuggle a field of its own.
  const std::string forged = "zeq-AAAAAAAAAAAAAAAAAAAAAA$key=" + std::string(43, 'A');
  EXPECT_FALSE(make_agent_client_record(forged.size(), forged.data(), true, 1, "s", record));
  EXPECT_EQ(record[0], '\0');
  const std::string with_nul("zeq-AAAAAAAAAAAA\0AAAAAAAAA", 26);
  EXPECT_FALSE(make_agent_client_record(with_nul.size(), with_nul.data(), true, 1, "s", record));
  // 255 characters fit, 256 do not.
  const size_t fixed = std::string("zeq-client$id=$scope=zeq.read$secret=").size() + kSecretDigestLength;
  std::string id(255 - fixed, 'i');
  ASSERT_TRUE(make_agent_client_record(id.size(), id.data(), false, 1, "s", record));
  EXPECT_EQ(std::strlen(record), 255u);
  id += 'i';
  EXPECT_FALSE(make_agent_client_record(id.size(), id.data(), false, 1, "s", record));
  EXPECT_EQ(record[0], '\0');
  // An empty id prints as nothing after "id=" (a record the parser refuses).
  ASSERT_TRUE(make_agent_client_record(0, "", false, 1, "s", record));
  EXPECT_EQ(std::string(record).substr(0, 18), "zeq-client$id=$sco");
  AgentKeyRecord parsed;
  EXPECT_FALSE(parse_agent_key_record(std::strlen(record), record, parsed));
}

const std::string kId = "zeq-AAECAwQFBgcICQoLDA0ODw";
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(AgentKeyRecord, KeyForms) {
  std::mt19937_64 rng(2);
  Bytes ed = testing::random_bytes(rng, 32), p256 = testing::random_bytes(rng, 65);
  p256[0] = 0x04;
  ASSERT_EQ(url(ed).size(), 43u);
  ASSERT_EQ(url(p256).size(), 87u);
  for (const Bytes* key : {&ed, &p256}) {
    std::string text = "zeq-client$id=" + kId + "$scope=zeq.read$key=" + url(*key);
    AgentKeyRecord r;
    ASSERT_TRUE(parse_agent_key_record(text.size(), text.data(), r)) << text;
    EXPECT_EQ(r.public_key_length, key->size());
    EXPECT_EQ(Bytes(r.public_key, r.public_key + r.public_key_length), *key);
    EXPECT_EQ(r.has_secret, 0);
  }
}

TEST(AgentKeyRecord, MalformedRecordsAreRefused) {
  const std::string base = "zeq-client$id=" + kId + "$scope=zeq.read";
  const std::string good_key = url(Bytes(32, 7));
  std::string odd_bits_key = good_key;
  odd_bits_key.back() = 'B';  // the last character's two leftover bits are not zero
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {base + "$secret=" + kDigest, true},
      {base + "$secret=" + kDigest + "$", true},    // one "$" at the end closes the text
      {base + "$secret=" + kDigest + "$$", false},  // an empty field
      {base + "$$secret=" + kDigest, false},
      {"zeq-client$id=" + kId.substr(1) + "$scope=zeq.read$secret=" + kDigest, false},  // 25-character id
      {"zeq-client$id=" + kId + "x$scope=zeq.read$secret=" + kDigest, false},
      {"zeq-client$id=" + kId + "$scope=zeq.write$secret=" + kDigest, false},
      {"zeq-client$id=" + kId + "$scope=zeq.read zeq.write$secret=" + kDigest, true},
      {"zeq-client$id=" + kId + "$secret=" + kDigest, false},  // no scope
      {"zeq-client$scope=zeq.read$secret=" + kDigest, false},  // no id
      {base, false},                                           // neither secret nor key
      {base + "$secret=" + kDigest.substr(1), false},          // a secret of another length
      {base + "$key=" + good_key, true},
      {base + "$key=" + url(Bytes(33, 7)), false},  // 33 bytes
      {base + "$key=" + url(Bytes(31, 7)), false},
      {base + "$key=" + odd_bits_key, false},
      {base + "$key=" + good_key + "=", false},
      {base + "$key=", false},
      {base + "$key=" + good_key + "$note=hello", false},  // a field of any other name
      {base + "$ab", false},                               // shorter than 4 characters
      {"zeq-clientx$id=" + kId, false},
      {"zeq-client$", false},
      {"zeq-client", false},
      {"", false},
  };
  for (const auto& c : cases) {
    AgentKeyRecord r;
    EXPECT_EQ(parse_agent_key_record(c.text.size(), c.text.data(), r), c.ok) << c.text;
  }
}

TEST(AgentKeyRecord, RepeatedFieldKeepsItsLaterValue) {
  const std::string text = "zeq-client$id=" + kId + "$scope=zeq.read zeq.write$secret=" + kDigest + "$scope=zeq.read";
  AgentKeyRecord r;
  ASSERT_TRUE(parse_agent_key_record(text.size(), text.data(), r));
  EXPECT_EQ(r.may_write, 0);
  // Parsing clears what an earlier parse left.
  std::memset(&r, 0x7F, sizeof r);
  const std::string key_only = "zeq-client$id=" + kId + "$scope=zeq.read$key=" + url(Bytes(32, 1));
  ASSERT_TRUE(parse_agent_key_record(key_only.size(), key_only.data(), r));
  EXPECT_EQ(r.has_secret, 0);
  EXPECT_EQ(r.secret_digest[0], '\0');
  EXPECT_EQ(r.public_key[40], 0);
}

TEST(PasskeyRecord, FieldsInAnyOrder) {
  std::mt19937_64 rng(3);
  Bytes id = testing::random_bytes(rng, 16), key = testing::random_bytes(rng, 77), e = {1, 0, 1};
  const std::vector<std::string> fields = {"id=" + url(id), "alg=-7", "key=" + url(key), "e=" + url(e), "count=42"};
  std::vector<size_t> order = {0, 1, 2, 3, 4};
  do {
    std::string text = "zeq-passkey";
    for (size_t i : order) text += "$" + fields[i];
    PasskeyRecord r;
    ASSERT_TRUE(parse_passkey_record(text.size(), text.data(), r)) << text;
    EXPECT_EQ(Bytes(r.credential_id, r.credential_id + r.credential_id_length), id);
    EXPECT_EQ(r.algorithm, -7);
    EXPECT_EQ(Bytes(r.public_key, r.public_key + r.public_key_length), key);
    EXPECT_EQ(Bytes(r.rsa_exponent, r.rsa_exponent + r.rsa_exponent_length), e);
    EXPECT_EQ(r.sign_count, 42u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(PasskeyRecord, FieldRules) {
  const std::string id = "id=" + url(Bytes(16, 5)), key = "key=" + url(Bytes(65, 4));
  const std::string base = "zeq-passkey$" + id + "$" + key;
  struct Case {
    std::string text;
    bool ok;
    int32_t alg;
    uint64_t count;
  };
  const Case cases[] = {
      {base + "$alg=-8", true, -8, 0},
      {base + "$alg=-", true, 0, 0},  // a minus sign alone counts as 0
      {base + "$alg=257", true, 257, 0},
      {base + "$alg=2147483647", true, INT32_MAX, 0},
      {base + "$alg=-2147483648", true, INT32_MIN, 0},
      {base + "$alg=2147483648", false, 0, 0},  // beyond 32 bits
      {base + "$alg=4294967289", false, 0, 0},  // would wrap round to -7
      {base + "$alg=99999999999999999999", false, 0, 0},
      {base + "$alg=7-", false, 0, 0},
      {base + "$alg=+7", false, 0, 0},
      {base, false, 0, 0},  // no alg
      {"zeq-passkey$" + id + "$alg=-7", false, 0, 0},
      {"zeq-passkey$" + key + "$alg=-7", false, 0, 0},
      {base + "$alg=-7$count=", false, 0, 0},
      {base + "$alg=-7$count=18446744073709551615", true, -7, UINT64_MAX},
      {base + "$alg=-7$count=18446744073709551616", false, 0, 0},
      {base + "$alg=-7$count=1x", false, 0, 0},
      {base + "$alg=-7$count=5$count=6", true, -7, 6},
      {base + "$alg=-7$e=" + url(Bytes(8, 1)), true, -7, 0},
      {base + "$alg=-7$e=" + url(Bytes(9, 1)), false, 0, 0},
      {base + "$alg=-7$e=AQ=", false, 0, 0},
      {"zeq-passkey$id=" + url(Bytes(255, 1)) + "$" + key + "$alg=-7", true, -7, 0},
      {"zeq-passkey$id=" + url(Bytes(256, 1)) + "$" + key + "$alg=-7", false, 0, 0},
      {"zeq-passkey$id=QUJDR$" + key + "$alg=-7", false, 0, 0},  // length 1 modulo 4
      {"zeq-passkey$id=QR$" + key + "$alg=-7", false, 0, 0},     // leftover bits
      {"zeq-passkey$" + id + "$key=" + url(Bytes(512, 2)) + "$alg=-7", true, -7, 0},
      {"zeq-passkey$" + id + "$key=" + url(Bytes(513, 2)) + "$alg=-7", false, 0, 0},
      {"zeq-passkey$" + id + "$key=$alg=-7", false, 0, 0},
      {base + "$alg=-7$name=x", false, 0, 0},
      {base + "$alg=-7$", true, -7, 0},
      {base + "$$alg=-7", false, 0, 0},
      {"zeq-passkey$", false, 0, 0},
      {"zeq-passkeys" + id, false, 0, 0},
  };
  for (const auto& c : cases) {
    PasskeyRecord r;
    bool ok = parse_passkey_record(c.text.size(), c.text.data(), r);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(r.algorithm, c.alg) << c.text;
      EXPECT_EQ(r.sign_count, c.count) << c.text;
    }
  }
}

// Forged or damaged records: every truncation and random byte changes of a
// valid record are answered, never read past.
TEST(CredentialParsers, DamagedRecordsAreAnsweredWithoutOverreads) {
  std::mt19937_64 rng(5);
  const std::string agent = "zeq-client$id=" + kId + "$scope=zeq.read$key=" + url(testing::random_bytes(rng, 65)) +
                            "$secret=" + kDigest;
  const std::string passkey = "zeq-passkey$id=" + url(testing::random_bytes(rng, 40)) +
                              "$alg=-257$key=" + url(testing::random_bytes(rng, 300)) + "$e=AQAB$count=12";
  AgentKeyRecord a;
  PasskeyRecord p;
  ASSERT_TRUE(parse_agent_key_record(agent.size(), agent.data(), a));
  ASSERT_TRUE(parse_passkey_record(passkey.size(), passkey.data(), p));
  for (const std::string* text : {&agent, &passkey}) {
    for (size_t n = 0; n <= text->size(); ++n) {
      // A heap copy of exactly n bytes, so that the sanitizer sees any overread.
      std::vector<char> cut(text->begin(), text->begin() + static_cast<long>(n));
      parse_agent_key_record(cut.size(), cut.data(), a);
      parse_passkey_record(cut.size(), cut.data(), p);
    }
    for (int round = 0; round < testing::kDifferentialRounds; ++round) {
      std::vector<char> t(text->begin(), text->end());
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
        t[rng() % t.size()] = "$=-_A0\xFF\0"[rng() % 8];
      }
      parse_agent_key_record(t.size(), t.data(), a);
      parse_passkey_record(t.size(), t.data(), p);
      EXPECT_LE(a.public_key_length, sizeof a.public_key);
      EXPECT_LE(p.public_key_length, sizeof p.public_key);
      EXPECT_LE(p.credential_id_length, sizeof p.credential_id);
    }
  }
}

}  // namespace
}  // namespace zeq
