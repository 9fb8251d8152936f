// The exported calls the console takes values through instead of reading
// them back out of JSON text: each must give what the document says, and
// refuse what the console relies on being refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

std::string quote(const std::string& text) {
  std::vector<char> buffer(6 * text.size() + 3);
  const int64_t n = zeq_json_quote(text.data(), text.size(), buffer.data(), buffer.size());
  EXPECT_GE(n, 0) << text;
  return n < 0 ? std::string() : std::string(buffer.data(), static_cast<size_t>(n));
}

TEST(ConsoleServiceCalls, AQuotedTextReadsBackAsItselfAndIllFormedBytesAsReplacements) {
  struct Case {
    std::string text;
    std::string read_back;
  };
  // The explicit length 11 keeps the text going past its zero byte. A lone bad byte reads back as
  // one replacement character and so does a sequence cut short, while \xc0\xaf gives two. The "b"
  // is a separate literal because the hex escape would otherwise take it in as a digit.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"say \"hi\" \\ back", "say \"hi\" \\ back"},
      {std::string("nul\0and\x01\x1f\n\t", 11), std::string("nul\0and\x01\x1f\n\t", 11)},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    const std::string quoted = quote(c.text);
    // Fatal, because front and back need a non-empty string, and two characters make them two
    // separate quotation marks.
    ASSERT_GE(quoted.size(), 2u) << c.text;
    EXPECT_EQ(quoted.front(), '"');
    EXPECT_EQ(quoted.back(), '"');
    for (char ch : quoted) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "a raw control byte in " << quoted;
    JsonValue value;
    ASSERT_TRUE(json_parse_document(quoted.size(), quoted.data(), value)) << quoted;
    ASSERT_EQ(value.kind, JsonKind::string) << quoted;
    // Decoding does not lengthen a text, since an escape is longer than the bytes it stands for,
    // so the quoted size with one byte to spare is enough.
    std::vector<char> text(quoted.size() + 1);
    const int64_t n = json_string_value(value, text.data(), text.size());
    ASSERT_GE(n, 0) << quoted;
    EXPECT_EQ(std::string(text.data(), static_cast<size_t>(n)), c.read_back) << quoted;
  }
}

TEST(ConsoleServiceCalls, AQuoteThatDoesNotFitLeavesAnEmptyText) {
  const std::string text = "x\"y";
  char buffer[16];
  const int64_t whole = zeq_json_quote(text.data(), text.size(), buffer, sizeof buffer);
  ASSERT_EQ(whole, 6);  // "x\"y" with its quotation marks
  // The returned length leaves out the terminating zero: six characters need seven bytes, and with
  // exactly six the next call fails.
  EXPECT_EQ(zeq_json_quote(text.data(), text.size(), buffer, static_cast<uint64_t>(whole) + 1), whole);
  // Filled with a nonzero byte, so that a zero at the front afterwards must have been written by
  // the failing call.
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(zeq_json_quote(text.data(), text.size(), buffer, static_cast<uint64_t>(whole)), -10009);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(zeq_json_quote(nullptr, 1, buffer, sizeof buffer), -10001);
  EXPECT_EQ(zeq_json_quote(text.data(), text.size(), nullptr, 0), -10001);
}

// Reads the digits that follow the first "member": in the document, with no space allowed after
// the colon. From {"returned":2,"total":5} the member total gives "5". An absent member gives an
// empty string, which equals no printed count.
std::string number_after(const std::string& doc, const char* member) {
  const std::string key = std::string("\"") + member + "\":";
  const size_t at = doc.find(key);
  if (at == std::string::npos) return "";
  size_t end = at + key.size();
  while (end < doc.size() && (doc[end] == '-' || (doc[end] >= '0' && doc[end] <= '9'))) ++end;
  return doc.substr(at + key.size(), end - at - key.size());
}

TEST(ConsoleServiceCalls, QueryCountsAreTheDocumentsOwn) {
  filetest::ScratchDir dir;
  ZeqDb* db = zeq_create(dir.file("c.zeq").c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec(db, "table/create t [n: number]", -1), 0) << zeq_last_error_message(db);
  ASSERT_GE(zeq_dsl_exec(db, "insert t [[n: 1] [n: 2] [n: 3] [n: 4] [n: 5]]", -1), 0) << zeq_last_error_message(db);
  struct Case {
    const char* query;
    int64_t max_rows;
  };
  // The table has five rows. The limit of 2 is the case in which returned and total can differ,
  // and n > 9 matches no row.
  for (const Case& c :
       {Case{"from t", 0}, Case{"from t", 2}, Case{"from t where [n > 3]", 0}, Case{"from t where [n > 9]", 1}}) {
    std::vector<char> plain(1 << 16), counted(1 << 16);
    const int64_t a = zeq_dsl_query_json(db, c.query, -1, c.max_rows, 0, plain.data(), plain.size());
    // Starting at -1 exposes a call that leaves the counts unset, since "-1" would not match the
    // number in the document.
    int64_t returned = -1, total = -1;
    const int64_t b = zeq_dsl_query_json_counts(db, c.query, -1, c.max_rows, 0, counted.data(), counted.size(),
                                                &returned, &total);
    ASSERT_GT(a, 0) << c.query;
    ASSERT_EQ(a, b) << c.query;
    const std::string doc(plain.data(), static_cast<size_t>(a));
    EXPECT_EQ(doc, std::string(counted.data(), static_cast<size_t>(b))) << c.query;
    EXPECT_EQ(std::to_string(returned), number_after(doc, "returned")) << doc;
    EXPECT_EQ(std::to_string(total), number_after(doc, "total")) << doc;
  }
  // A failing call must reset both counts, which the starting value 7 makes visible. The
  // eight-byte buffer is too small for the document.
  int64_t returned = 7, total = 7;
  char small[8];
  EXPECT_LT(zeq_dsl_query_json_counts(db, "from t", -1, 0, 0, small, sizeof small, &returned, &total), 0);
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(total, 0);
  // Both count pointers may be null, even when the query fails.
  EXPECT_LT(zeq_dsl_query_json_counts(db, "from nowhere", -1, 0, 0, small, sizeof small, nullptr, nullptr), 0);
  zeq_close(db);
}

TEST(ConsoleServiceCalls, TheBuiltFlagIsTheDocumentsBuiltMember) {
  filetest::ScratchDir dir;
  ZeqDb* db = zeq_create(dir.file("s.zeq").c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec(db, "table/create t [n: number]", -1), 0) << zeq_last_error_message(db);
  std::string insert = "insert t [";
  for (int i = 0; i < 300; ++i) insert += "[n: " + std::to_string(i) + "]";
  ASSERT_GE(zeq_dsl_exec(db, (insert + "]").c_str(), -1), 0) << zeq_last_error_message(db);
  // The first pass runs before any refresh and accepts either flag, as long as the document agrees
  // with it. The second follows zeq_stats_refresh and must report the statistics as built.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      ASSERT_GE(zeq_stats_refresh(db, "t"), 0) << zeq_last_error_message(db);
    }
    std::vector<char> plain(1 << 16), flagged(1 << 16);
    const int64_t a = zeq_table_stats_json(db, "t", plain.data(), static_cast<int32_t>(plain.size()));
    int32_t built = -1;
    const int64_t b = zeq_table_stats_json_ex(db, "t", flagged.data(), static_cast<int32_t>(flagged.size()), &built);
    ASSERT_GT(a, 0);
    ASSERT_EQ(a, b);
    const std::string doc(plain.data(), static_cast<size_t>(a));
    EXPECT_EQ(doc, std::string(flagged.data(), static_cast<size_t>(b)));
    // Also catches a flag that was never written, because it starts at -1.
    ASSERT_TRUE(built == 0 || built == 1) << built;
    EXPECT_NE(doc.find(built == 1 ? "\"built\":true" : "\"built\":false"), std::string::npos) << doc;
    if (pass == 1) {
      EXPECT_EQ(built, 1) << doc;
    }
  }
  // Starts at a value the flag cannot take, so the 0 below shows that a failing call clears it.
  int32_t built = 5;
  char out[4096];
  EXPECT_LT(zeq_table_stats_json_ex(db, "missing", out, sizeof out, &built), 0);
  EXPECT_EQ(built, 0);
  zeq_close(db);
}

TEST(ConsoleServiceCalls, AJwkGivesItsPublicKeyOrTheReasonItIsRefused) {
  // RFC 8032's first test key, and its bytes.
  const char* const kEd25519X = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  const uint8_t kEd25519Key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                   0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                   0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  // 43 base64url characters carry 258 bits, the unpadded length for 32 bytes, so these members
  // have the length of real coordinates.
  const std::string zeros(43, 'A');
  struct Case {
    std::string text;
    int32_t length;
    int32_t reason;
  };
  // An accepted key gives its length in bytes. A refused one gives 0 and a reason, and the fourth
  // case shows that a private member d is enough for refusal even next to a public part that is
  // accepted alone.
  const std::vector<Case> cases = {
      {std::string("{\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"x\":\"") + kEd25519X + "\"}", 32, 0},
      {"[1, 2]", 0, 1},
      {"not json", 0, 1},
      {std::string("{\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"x\":\"") + kEd25519X + "\",\"d\":\"" + zeros + "\"}", 0, 2},
      {"{\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"" + zeros + "\",\"y\":\"" + zeros + "\"}", 0, 3},
      {"{\"kty\":\"RSA\",\"n\":\"AQAB\",\"e\":\"AQAB\"}", 0, 5},
  };
  for (const Case& c : cases) {
    uint8_t key[65] = {};
    int32_t reason = -1;
    EXPECT_EQ(zeq_jwk_public_key(c.text.data(), static_cast<uint32_t>(c.text.size()), key, &reason), c.length)
        << c.text;
    if (c.length == 0) {
      // Only refusals have their reason compared; it starts at -1, so one left unset would fail.
      EXPECT_EQ(reason, c.reason) << c.text;
    }
    if (c.length == 32) {
      EXPECT_EQ(std::memcmp(key, kEd25519Key, 32), 0);
    }
  }
  uint8_t key[65];
  // A wrong call is kept apart from a refused key: a null text with a nonzero length, or a null
  // output, gives a negative code and not 0. The null reason pointer is passed in both calls.
  EXPECT_EQ(zeq_jwk_public_key(nullptr, 4, key, nullptr), -10001);
  EXPECT_EQ(zeq_jwk_public_key("{}", 2, nullptr, nullptr), -10001);
}

}  // namespace
}  // namespace zeq
