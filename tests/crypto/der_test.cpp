#include <gtest/gtest.h>

#include "crypto/der.h"
#include "verify_support.h"

namespace zeq {
namespace {

using testing::Bytes;
using testing::hex;

DerReader reader_of(const Bytes& bytes) { return der_reader(bytes.size(), bytes.data()); }

TEST(Der, EmptyStringEndsWithoutFailing) {
  DerReader reader = der_reader(0, nullptr);
  DerElement element;
  EXPECT_FALSE(der_next(reader, element));
  EXPECT_EQ(reader.failed, 0);
}

TEST(Der, MalformedHeadersSetFailed) {
  const char* cases[] = {
      "30 80 00 00",              // indefinite length
      "30 85 00 00 00 00 01 00",  // five length octets
      "04",                       // lone identifier octet
      "04 82 01",                 // length octets run off the end
      "04 03 aa bb",              // content runs off the end
      "04 84 ff ff ff ff aa",     // a four-octet length far past the end
  };
  for (const char* text : cases) {
    const Bytes bytes = hex(text);
    DerReader reader = reader_of(bytes);
    DerElement element;
    EXPECT_FALSE(der_next(reader, element)) << text;
    EXPECT_EQ(reader.failed, 1) << text;
    reader.pos = 0;  // a failed reader stays failed
    EXPECT_FALSE(der_next(reader, element)) << text;
  }
}

TEST(Der, ReadsLongAndShortForms) {
  const Bytes bytes = hex("04 84 00 00 00 02 aa bb 05 00 30 81 03 02 01 07");
  DerReader reader = reader_of(bytes);
  DerElement e;
  ASSERT_TRUE(der_next(reader, e));
  EXPECT_EQ(e.tag, kDerOctetString);
  EXPECT_EQ(e.length, 2u);
  EXPECT_EQ(e.content, bytes.data() + 6);
  EXPECT_EQ(e.whole, bytes.data());
  EXPECT_EQ(e.whole_length, 8u);
  ASSERT_TRUE(der_next(reader, e));  // empty content: the pointer sits at its end
  EXPECT_EQ(e.tag, 0x05);
  EXPECT_EQ(e.length, 0u);
  EXPECT_EQ(e.content, bytes.data() + 10);
  ASSERT_TRUE(der_next(reader, e));
  EXPECT_EQ(e.tag, kDerSequence);
  EXPECT_EQ(e.whole_length, 6u);
  DerReader inner = der_open(e);
  DerElement child;
  ASSERT_TRUE(der_next(inner, child));
  EXPECT_EQ(child.tag, kDerInteger);
  EXPECT_EQ(child.content[0], 7);
  EXPECT_FALSE(der_next(inner, child));
  EXPECT_EQ(inner.failed, 0);
  EXPECT_FALSE(der_next(reader, e));
  EXPECT_EQ(reader.failed, 0);
}

TEST(Der, EcdsaSignatureSplits) {
  const Bytes good = hex("30 06 02 01 05 02 01 07");
  uint64_t r_length = 0, s_length = 0;
  const uint8_t* r = nullptr;
  const uint8_t* s = nullptr;
  ASSERT_TRUE(der_parse_ecdsa_signature(good.size(), good.data(), &r_length, &r, &s_length, &s));
  EXPECT_EQ(r_length, 1u);
  EXPECT_EQ(*r, 5);
  EXPECT_EQ(s_length, 1u);
  EXPECT_EQ(*s, 7);

  const Bytes padded = hex("30 08 02 02 00 85 02 02 00 ff");  // a needed leading zero stays part of the number
  ASSERT_TRUE(der_parse_ecdsa_signature(padded.size(), padded.data(), &r_length, &r, &s_length, &s));
  EXPECT_EQ(r_length, 2u);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(s_length, 2u);

  const char* bad[] = {
      "30",                       // too short
      "30 03 02 01 05",           // no room for s
      "31 06 02 01 05 02 01 07",  // not a SEQUENCE
      "30 06 04 01 05 02 01 07",  // r not an INTEGER
      "30 06 02 01 05 04 01 07",  // s not an INTEGER
      "30 06 02 01 05 02 02 07",  // s runs past the sequence
      "30 07 02 01 05 02 01 07",  // the sequence runs past the input
      "30 00",                    // empty sequence
      // Other encodings of a valid signature, which would make it malleable:
      "30 06 02 01 05 02 01 07 ff",        // a byte after the sequence
      "30 09 02 01 05 02 01 07 02 01 01",  // a third element inside it
      "30 81 06 02 01 05 02 01 07",        // long form for a short length
      "30 82 00 06 02 01 05 02 01 07",     // a length with a leading zero octet
      "30 07 02 81 01 05 02 01 07",        // the same inside r
      "30 06 02 01 85 02 01 07",           // r negative (its zero octet left out)
      "30 07 02 01 05 02 02 00 07",        // s with a superfluous zero octet
      "30 05 02 00 02 01 07",              // r with no content octets
  };
  for (const char* text : bad) {
    const Bytes bytes = hex(text);
    EXPECT_FALSE(der_parse_ecdsa_signature(bytes.size(), bytes.data(), &r_length, &r, &s_length, &s)) << text;
  }
}

// Every prefix of a nested structure is refused or ends early, and nothing is
// read past it (the sanitizer sees a read outside the exact-size copy).
TEST(Der, TruncationAtEveryLengthStaysInside) {
  const Bytes whole = hex("30 0f 02 01 05 30 0a 04 84 00 00 00 02 aa bb 05 00");
  for (size_t n = 0; n < whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + n);
    DerReader reader = der_reader(cut.size(), cut.empty() ? nullptr : cut.data());
    DerElement e;
    EXPECT_FALSE(der_next(reader, e)) << n;
    EXPECT_EQ(reader.failed, n == 0 ? 0 : 1) << n;
  }
}

}  // namespace
}  // namespace zeq
