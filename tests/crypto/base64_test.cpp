#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/test_bytes.h"
#include "support/python.h"

namespace zeq {
namespace {

using testing::Bytes;

std::string encode(const std::string& in) {
  std::string out(base64_encoded_length(in.size()), '?');
  out.resize(base64_encode(in.size(), in.data(), out.size(), out.data()));
  return out;
}

std::string encode_url(const std::string& in) {
  std::string out(base64url_encoded_length(in.size()) + 1, '?');
  size_t n = base64url_encode(in.size(), in.data(), out.size(), out.data());
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

// The decoded bytes as text, or "-1".
std::string decode(const std::string& text, size_t capacity = 64) {
  uint8_t out[64];
  int64_t n = base64_decode(text.size(), text.data(), capacity, out);
  return n < 0 ? "-1" : std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string decode_url(const std::string& text, size_t capacity = 64) {
  uint8_t out[64];
  int64_t n = base64url_decode(text.size(), text.data(), capacity, out);
  return n < 0 ? "-1" : std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(encode(plain), coded);
    EXPECT_EQ(decode(coded), plain);
    std::string url = coded;
    url.erase(url.find_last_not_of('=') + 1);
    EXPECT_EQ(encode_url(plain), url);
    EXPECT_EQ(decode_url(url), plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyIn62And63) {
  const std::string bytes = "\xfb\xff\xbf";  // 62, 63, 62, 63
  EXPECT_EQ(encode(bytes), "+/+/");
  EXPECT_EQ(encode_url(bytes), "-_-_");
  EXPECT_EQ(decode("+/+/"), bytes);
  EXPECT_EQ(decode_url("-_-_"), bytes);
  EXPECT_EQ(decode("-_-_"), "-1");
  EXPECT_EQ(decode_url("+/+/"), "-1");
}

TEST(Base64, StandardDecoderRefusesMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"AAAAA", "-1"},                 // not a multiple of 4
      {"A===", "-1"},                  // one data character
      {"AA=A", "-1"},                  // padding then data
      {"AA==", std::string(1, '\0')},  // one zero byte
      {"QR==", "A"},                   // stray low bits ignored
      {"QUJ=", "AB"},
      {"AA==AAAA", "-1"},  // padding before the last group
      {"AAA=AAAA", "-1"},
      {"Zm9v\nYmFy", "-1"},  // line break
      {"Zm9v YmE", "-1"},    // space
      {"Zm9*", "-1"},
      {"====", "-1"},
      {"Zm9\xC3", "-1"},  // non-ASCII
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decode(text), want) << text;
}

TEST(Base64, UrlDecoderTakesOnlyCanonicalUnpaddedText) {
  EXPECT_EQ(decode_url("QQ"), "A");
  EXPECT_EQ(decode_url("QR"), "-1");  // non-zero leftover bits
  EXPECT_EQ(decode_url("QUI"), "AB");
  EXPECT_EQ(decode_url("QUJ"), "-1");
  EXPECT_EQ(decode_url("QQ=="), "-1");   // "=" is not in the url alphabet
  EXPECT_EQ(decode_url("QUJDR"), "-1");  // length 1 modulo 4
  EXPECT_EQ(decode_url("Q"), "-1");
  EXPECT_EQ(decode_url(""), "");
  EXPECT_EQ(decode_url("QUJD"), "ABC");
  EXPECT_EQ(decode_url("QU.D"), "-1");
}

TEST(Base64, OutputOneByteShortIsRefused) {
  EXPECT_EQ(decode("Zm9vYmFy", 6), "foobar");
  EXPECT_EQ(decode("Zm9vYmFy", 5), "-1");
  EXPECT_EQ(decode("Zm9vYg==", 3), "-1");
  EXPECT_EQ(decode_url("Zm9vYmFy", 6), "foobar");
  EXPECT_EQ(decode_url("Zm9vYmFy", 5), "-1");
  EXPECT_EQ(decode_url("Zm9vYg", 3), "-1");
  // Nothing is written past the capacity, and groups before the failing one stay.
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(base64_decode(8, "Zm9vYmFy", 4, out), -1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "foo");
  EXPECT_EQ(out[3], 0xEE);
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(base64url_decode(8, "Zm9vYmFy", 4, out), -1);
  EXPECT_EQ(out[4], 0xEE);
}

TEST(Base64, CredentialFieldSizes) {
  EXPECT_EQ(base64_encoded_length(16), 24u);
  EXPECT_EQ(base64_encoded_length(32), 44u);
  EXPECT_EQ(base64url_encoded_length(16), 22u);
  EXPECT_EQ(base64url_encoded_length(32), 43u);
  EXPECT_EQ(base64url_encoded_length(65), 87u);
}

TEST(Base64, RandomRoundTripsAgreeWithPython) {
  // Round trips of every length, and the exact text python's base64 module
  // gives for one long random buffer.
  std::mt19937_64 rng(4648);
  for (size_t n = 0; n < 200; ++n) {
    Bytes b = testing::random_bytes(rng, n);
    std::string in(b.begin(), b.end());
    std::string s = encode(in), u = encode_url(in);
    ASSERT_EQ(s.size(), base64_encoded_length(n));
    ASSERT_EQ(u.size(), base64url_encoded_length(n));
    uint8_t out[256];
    ASSERT_EQ(base64_decode(s.size(), s.data(), sizeof out, out), static_cast<int64_t>(n));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(out), n), in);
    ASSERT_EQ(base64url_decode(u.size(), u.data(), sizeof out, out), static_cast<int64_t>(n));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(out), n), in);
  }
  Bytes b = testing::random_bytes(rng, 1000);
  std::string in(b.begin(), b.end());
  auto lines = testing::run_python_over("base64",
                                        "import base64, sys\n"
                                        "b = open(sys.argv[1], 'rb').read()\n"
                                        "print(base64.b64encode(b).decode())\n"
                                        "print(base64.urlsafe_b64encode(b).decode().rstrip('='))\n",
                                        in);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(encode(in), lines[0]);
  EXPECT_EQ(encode_url(in), lines[1]);
}

TEST(Base64DeathTest, ShortEncoderOutputStops) {
  char out[8];
  EXPECT_DEATH(base64_encode(4, "abcd", 7, out), "output shorter");
  EXPECT_DEATH(base64url_encode(4, "abcd", 6, out), "output shorter");  // 6 characters need 7
}

}  // namespace
}  // namespace zeq
