// The strict UTF-8 check and the UTF-16 conversions, the latter against
// Python's codecs (little- and big-endian, with and without a byte-order
// mark).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader/frame/text_encoding.h"
#include "support/python.h"

namespace zeq {
namespace {

Utf8Check check(const std::string& bytes) {
  return utf8_validate(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

TEST(Utf8Validate, StrictForms) {
  struct Case {
    std::string bytes;
    bool valid;
    uint64_t offset;
  };
  const Case cases[] = {
      {"", true, 0},
      {"plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, 0},
      {"\xc0\x80", false, 0},           // overlong NUL
      {"ab\xc1\xbf", false, 2},         // overlong
      {"\xe0\x9f\xbf", false, 0},       // overlong three-byte
      {"\xed\xa0\x80", false, 0},       // a surrogate
      {"\xed\x9f\xbf", true, 0},        // the last before the surrogates
      {"\xf0\x8f\xbf\xbf", false, 0},   // overlong four-byte
      {"\xf4\x90\x80\x80", false, 0},   // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", true, 0},    // U+10FFFF
      {"x\xf5\x80\x80\x80", false, 1},  // lead byte F5
      {"x\xff", false, 1},
      {"xy\x80", false, 2},       // stray continuation
      {"abc\xe2\x82", false, 3},  // cut by the end
      {"abc\xf0", false, 3},
      {"a\xe2\x28\xa1", false, 1},  // a bad second byte
  };
  for (const Case& c : cases) {
    const Utf8Check got = check(c.bytes);
    EXPECT_EQ(got.valid, c.valid) << ::testing::PrintToString(c.bytes);
    if (!c.valid) {
      EXPECT_EQ(got.bad_offset, c.offset) << ::testing::PrintToString(c.bytes);
    }
  }
}

// Long ASCII runs are read in words: a bad or cut sequence at every place
// in and after a word is still found at its own first byte, and good
// sequences between runs still pass.
TEST(Utf8Validate, BadSequencesAfterAsciiRunsOfEveryLength) {
  const std::string bad[] = {"\x80", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80"};
  for (size_t run = 0; run <= 25; ++run) {
    for (const std::string& tail : bad) {
      const std::string ascii(run, 'a');
      const Utf8Check got = check(ascii + tail + std::string(run % 9, 'z'));
      EXPECT_FALSE(got.valid) << run << " " << ::testing::PrintToString(tail);
      EXPECT_EQ(got.bad_offset, run) << run << " " << ::testing::PrintToString(tail);
    }
    const std::string good = std::string(run, 'b') + "\xc3\xa9" + std::string(run, 'c') + "\xf0\x9f\x98\x80";
    EXPECT_TRUE(check(good).valid) << run;
  }
}

std::string to_utf16(const std::string& text, bool big_endian) {
  Outcome<uint64_t> need = utf8_to_utf16(text.size(), reinterpret_cast<const uint8_t*>(text.data()), big_endian, 0,
                                         nullptr);
  EXPECT_TRUE(need.status.ok());
  std::string out(need.value, '\0');
  Outcome<uint64_t> wrote = utf8_to_utf16(text.size(), reinterpret_cast<const uint8_t*>(text.data()), big_endian,
                                          out.size(), reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_TRUE(wrote.status.ok());
  EXPECT_EQ(wrote.value, need.value);
  return out;
}

std::string to_utf8(const std::string& bytes, bool big_endian, ErrorCode* code = nullptr) {
  Outcome<uint64_t> need = utf16_to_utf8(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), big_endian, 0,
                                         nullptr);
  if (code != nullptr) *code = need.status.code;
  if (!need.status.ok()) return "";
  std::string out(need.value, '\0');
  utf16_to_utf8(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), big_endian, out.size(),
                reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(Utf16, EdgeCases) {
  EXPECT_EQ(to_utf16("", false), "");
  EXPECT_EQ(hex(to_utf16("\xf0\x9f\x98\x80", false)), "3dd800de");
  EXPECT_EQ(hex(to_utf16("\xf0\x9f\x98\x80", true)), "d83dde00");
  const std::string text = "a\xe2\x82\xac";  // 4 bytes of UTF-16
  uint8_t buffer[3] = {0xEE, 0xEE, 0xEE};
  Outcome<uint64_t> short_by_one = utf8_to_utf16(text.size(), reinterpret_cast<const uint8_t*>(text.data()), false,
                                                 sizeof buffer, buffer);
  EXPECT_EQ(short_by_one.status.code, ErrorCode::buffer_too_small);
  EXPECT_EQ(short_by_one.value, 4u);
  EXPECT_EQ(buffer[0], 'a');  // the unit that fits is written
  EXPECT_EQ(buffer[2], 0xEE);
  const std::string cut = "ab\xe2\x82";
  EXPECT_EQ(utf8_to_utf16(cut.size(), reinterpret_cast<const uint8_t*>(cut.data()), false, 0, nullptr).status.code,
            ErrorCode::source_malformed);
  ErrorCode code = ErrorCode::none;
  to_utf8(std::string("\x00\xd8", 2), false, &code);  // a high surrogate alone
  EXPECT_EQ(code, ErrorCode::source_malformed);
  to_utf8(std::string("\x00\xdc\x41\x00", 4), false, &code);  // a low one first
  EXPECT_EQ(code, ErrorCode::source_malformed);
  to_utf8(std::string("abc", 3), false, &code);  // odd byte count
  EXPECT_EQ(code, ErrorCode::source_malformed);
}

constexpr const char* kCodecs = R"PY(
import sys
for line in open(sys.argv[1], encoding="utf-8"):
    text = bytes.fromhex(line.strip()).decode("utf-8")
    print(text.encode("utf-16-le").hex(), text.encode("utf-16-be").hex(),
          ("\ufeff" + text).encode("utf-16-le").hex(), ("\ufeff" + text).encode("utf-16-be").hex())
)PY";

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Utf16, MatchesPythonCodecsBothWaysWithAndWithoutAMark) {
  const std::vector<std::string> texts = {"plain ASCII",
                                          "\xd0\xa6\xd0\xb5\xd0\xbd\xd0\xb0",
                                          "\xe2\x82\xac 12,50",
                                          "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89 mixed",
                                          "\xef\xbb\xbf"
                                          "after a mark",
                                          "\xf4\x8f\xbf\xbf",
                                          std::string("nul\0inside", 10)};
  std::string input;
  for (const std::string& t : texts) input += hex(t) + "\n";
  const std::vector<std::string> lines = testing::run_python_over("utf16", kCodecs, input);
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::string> forms;
    size_t from = 0;
    while (from <= lines[i].size()) {
      const size_t space = lines[i].find(' ', from);
      forms.push_back(lines[i].substr(from, space == std::string::npos ? std::string::npos : space - from));
      if (space == std::string::npos) break;
      from = space + 1;
    }
    ASSERT_EQ(forms.size(), 4u);
    EXPECT_EQ(hex(to_utf16(texts[i], false)), forms[0]);
    EXPECT_EQ(hex(to_utf16(texts[i], true)), forms[1]);
    EXPECT_EQ(to_utf8(unhex(forms[0]), false), texts[i]);
    EXPECT_EQ(to_utf8(unhex(forms[1]), true), texts[i]);
    for (int marked = 2; marked <= 3; ++marked) {
      const std::string bytes = unhex(forms[marked]);
      const Utf16Bom bom = utf16_bom(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
      ASSERT_EQ(bom, marked == 2 ? Utf16Bom::little : Utf16Bom::big);
      EXPECT_EQ(to_utf8(bytes.substr(2), bom == Utf16Bom::big), texts[i]);
    }
  }
  EXPECT_EQ(utf16_bom(3, reinterpret_cast<const uint8_t*>("abc")), Utf16Bom::none);
}

}  // namespace
}  // namespace zeq
