/*
 * Checks how ill-formed UTF-8 is found and repaired. utf8_invalid_at reports the offset of the
 * first bad sequence, or kUtf8Valid, while the JSON string writer and utf8_copy_replacing put
 * U+FFFD in place of what they cannot keep. Each test walks a table of byte strings and prints the
 * row's name on a mismatch. The copy test also feeds its output back to utf8_invalid_at, so the
 * validator has to be right before that check means anything.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "core/utf8.h"

namespace zeq {
namespace {

struct Utf8Case {
  const char* name;
  std::string_view bytes;
  // Offset of the byte that starts the bad sequence, not of the byte where the damage shows: E2 82
  // followed by x gives 0, though x at offset 2 is what breaks it.
  uint64_t first_bad;  // kUtf8Valid when well formed
};

constexpr uint64_t kOk = kUtf8Valid;

TEST(Utf8, FindsTheFirstIllFormedByte) {
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal, so the row with a NUL is three bytes long;
  // going through const char* would end it after one.
  const Utf8Case cases[] = {
      {"empty", ""sv, kOk},
      {"ASCII with NUL", "a\0b"sv, kOk},
      {"two bytes, lowest", "\xC2\x80"sv, kOk},
      {"two bytes, highest", "\xDF\xBF"sv, kOk},
      {"three bytes, lowest", "\xE0\xA0\x80"sv, kOk},
      {"last before the surrogates", "\xED\x9F\xBF"sv, kOk},
      {"first after the surrogates", "\xEE\x80\x80"sv, kOk},
      {"U+FFFD and U+FFFF", "\xEF\xBF\xBD\xEF\xBF\xBF"sv, kOk},
      {"four bytes, lowest", "\xF0\x90\x80\x80"sv, kOk},
      {"four bytes, emoji", "x\xF0\x9F\x98\x80y"sv, kOk},
      {"four bytes, U+10FFFF", "\xF4\x8F\xBF\xBF"sv, kOk},
      {"lone continuation", "ab\x80"sv, 2},
      {"FF and FE", "\xFF\xFE"sv, 0},
      {"overlong NUL C0 80", "\xC0\x80"sv, 0},
      {"overlong C1 BF", "a\xC1\xBF"sv, 1},
      {"overlong three bytes E0 9F BF", "\xE0\x9F\xBF"sv, 0},
      {"overlong four bytes F0 8F BF BF", "\xF0\x8F\xBF\xBF"sv, 0},
      {"surrogate ED A0 80", "ok\xED\xA0\x80"sv, 2},
      {"surrogate ED BF BF", "\xED\xBF\xBF"sv, 0},
      {"above U+10FFFF: F4 90 80 80", "\xF4\x90\x80\x80"sv, 0},
      {"lead F5", "\xF5\x80\x80\x80"sv, 0},
      {"five-byte lead F8", "\xF8\x88\x80\x80\x80"sv, 0},
      {"two bytes cut", "abc\xC3"sv, 3},
      {"three bytes cut after two", "\xE2\x82"sv, 0},
      {"four bytes cut after three", "z\xF0\x9F\x98"sv, 1},
      {"continuation missing mid-text", "\xE2\x82x"sv, 0},
      {"bad byte after a good character", "\xC3\xA9\xFF"sv, 2},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(utf8_invalid_at(c.bytes.data(), c.bytes.size()), c.first_bad) << c.name;
  }
}

std::string escaped(std::string_view text) {
  char buf[256];
  JsonWriter w;
  json_writer_init(w, buf, sizeof buf);
  json_write_string(w, text);
  // An overflow would leave cut text to compare, so it is reported as its own failure.
  EXPECT_FALSE(w.overflow);
  return std::string(json_text(w));
}

// One U+FFFD per maximal ill-formed piece, as Unicode recommends.
TEST(Utf8, JsonStringsReplaceEachIllFormedPieceOnce) {
  using namespace std::string_view_literals;
  const std::string r = "\xEF\xBF\xBD";
  // A piece is the longest prefix that could still have become a character. E2 82 is such a
  // prefix, so it yields one U+FFFD; A0 may not follow ED, so ED, A0 and 80 yield three.
  const struct {
    const char* name;
    std::string_view in;
    std::string out;
  } cases[] = {
      {"FF FE", "\xFF\xFE"sv, "\"" + r + r + "\""},
      {"cut three-byte sequence is one piece", "a\xE2\x82z"sv, "\"a" + r + "z\""},
      {"cut four-byte sequence at the end", "\xF0\x9F\x98"sv, "\"" + r + "\""},
      {"surrogate: lead alone, then two strays", "\xED\xA0\x80"sv, "\"" + r + r + r + "\""},
      {"overlong C0 80", "\xC0\x80"sv, "\"" + r + r + "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80"sv, "\"" + r + r + r + r + "\""},
      {"good text around a bad byte", "\xC3\xA9\x80\"\xF0\x9F\x98\x80"sv, "\"\xC3\xA9" + r + "\\\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.name;
}

// The copy that logs use: U+FFFD in place of each ill-formed piece, and a
// full buffer ends before a character rather than inside one.
TEST(Utf8, CopyReplacingNeverSplitsACharacter) {
  using namespace std::string_view_literals;
  const std::string r = "\xEF\xBF\xBD";
  // After "ab", a capacity of 5 leaves 3 bytes, too few for the 4-byte emoji but just enough for
  // the 3-byte U+FFFD; a capacity of 4 leaves only 2.
  const struct {
    const char* name;
    std::string_view in;
    uint64_t capacity;
    std::string out;
  } cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xF0\x9F\x98\x80"sv, 64, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"each piece once", "\xFFx\xE2\x82"sv, 64, r + "x" + r},
      {"a four-byte character that does not fit is left out", "ab\xF0\x9F\x98\x80"sv, 5, "ab"},
      {"a replacement that does not fit is left out", "ab\xFF"sv, 4, "ab"},
      {"exactly full", "ab\xFF"sv, 5, "ab" + r},
  };
  for (const auto& c : cases) {
    std::string out(c.capacity, '\0');
    const uint64_t n = utf8_copy_replacing(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(),
                                           reinterpret_cast<uint8_t*>(out.data()), c.capacity);
    // The return value is the number of bytes written, so the unused zero bytes are trimmed before
    // comparing.
    out.resize(n);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(utf8_invalid_at(out.data(), out.size()), kUtf8Valid) << c.name;
  }
}

}  // namespace
}  // namespace zeq
