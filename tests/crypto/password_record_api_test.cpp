// The exported password record: what a host stores for a password, checked
// by an independent PBKDF2 and against the refusals of its arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/base64.h"
#include "crypto/test_bytes.h"
#include "zeq.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace zeq {
namespace {

// The three fields after the first '$'; the scheme name before it is not kept.
struct Parts {
  std::string iterations, salt, key;
};

// "pbkdf2-sha256$i=1000$S$K" gives "i=1000", "S" and "K". With fewer than three '$' all fields
// stay empty. All three positions need the test: if b is npos, b + 1 wraps to 0 and c finds the
// first '$' again.
Parts split(const std::string& record) {
  Parts p;
  const size_t a = record.find('$'), b = record.find('$', a + 1), c = record.find('$', b + 1);
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return p;
  p.iterations = record.substr(a + 1, b - a - 1);
  p.salt = record.substr(b + 1, c - b - 1);
  p.key = record.substr(c + 1);
  return p;
}

TEST(PasswordRecordApi, DerivesAsPbkdf2WithAFreshSalt) {
#if !ZEQ_HAVE_OPENSSL
  GTEST_SKIP() << testing::kNoOpenssl;
#else
  // Bytes a terminal could send: non-ASCII, a NUL, the longest the console takes.
  for (const std::string& password : {std::string("correct horse battery"),
                                      std::string("p\xC3\xA4ss\0w\xE2\x80\x94rd!", 13), std::string(256, 'x')}) {
    char record[128];
    // The length goes along with the pointer because the second password has a NUL inside: strlen
    // would stop after 5 of its 13 bytes.
    const int32_t length = zeq_password_record(password.data(), static_cast<uint32_t>(password.size()), 1000, record,
                                               static_cast<int32_t>(sizeof record));
    ASSERT_GT(length, 0);
    // The returned length leaves out the terminating NUL.
    ASSERT_EQ(static_cast<size_t>(length), std::strlen(record));
    ASSERT_EQ(std::string(record).rfind("pbkdf2-sha256$i=1000$", 0), 0u) << record;
    const Parts p = split(record);
    uint8_t salt[32], key[48];
    // Both buffers are larger than the expected 16 and 32 bytes, so an overlong field shows up as
    // a wrong count.
    ASSERT_EQ(base64_decode(p.salt.size(), p.salt.data(), sizeof salt, salt), 16) << record;
    ASSERT_EQ(base64_decode(p.key.size(), p.key.data(), sizeof key, key), 32) << record;
    unsigned char expected[32];
    // OpenSSL gets the decoded salt bytes, not their base64 text.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, 16, 1000, EVP_sha256(), 32,
                                expected),
              1);
    EXPECT_EQ(std::memcmp(expected, key, 32), 0) << record;

    char again[128];
    ASSERT_GT(zeq_password_record(password.data(), static_cast<uint32_t>(password.size()), 1000, again, 128), 0);
    // Same password and iterations, so only a new salt can make the records differ.
    EXPECT_NE(split(again).salt, p.salt);
  }
#endif
}

TEST(PasswordRecordApi, RefusesWhatCannotMakeARecord) {
  char out[128];
  const char pw[] = "twelve bytes";
  struct Call {
    const void* password;
    uint32_t length;
    uint32_t iterations;
    char* out;
    int32_t capacity;
  };
  // Each call spoils one argument. Capacity 127 is refused although the record may be shorter,
  // while 128 is accepted in the test above.
  for (const Call& c : {Call{nullptr, 12, 10, out, 128}, Call{pw, 0, 10, out, 128}, Call{pw, 12, 0, out, 128},
                        Call{pw, 12, 10, nullptr, 128}, Call{pw, 12, 10, out, 127}, Call{pw, 12, 10, out, -1}}) {
    // With 'z' everywhere, a zero in out[0] proves that the refusal itself wrote an empty string,
    // even at capacity 127.
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(zeq_password_record(c.password, c.length, c.iterations, c.out, c.capacity), -10001);
    if (c.out != nullptr && c.capacity > 0) {
      EXPECT_EQ(out[0], 0);
    }
  }
}

}  // namespace
}  // namespace zeq
