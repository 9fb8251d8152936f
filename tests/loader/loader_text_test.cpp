// The loader's shared text helpers: zone suffixes, offsets, companion names,
// the size-limit message, UTF-16 conversion and the quoted-name writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/memory.h"
#include "loader/files/loader_file.h"
#include "loader/files/loader_text.h"
#include "exec/statement_support.h"
#include "storage/file_object.h"
#include "support/python.h"

namespace zeq {
namespace {

TEST(LoaderText, ZoneSuffixes) {
  struct Case {
    const char* text;
    bool has_zone;
    int32_t offset;
    uint64_t length;
  };
  const Case cases[] = {
      {"12:00:00Z", true, 0, 8},
      {"12:00:00z", true, 0, 8},
      {"2024-05-01", false, 0, 10},
      {"2024-05-01Z", false, 0, 11},
      {"10:30+02:00", true, 7200, 5},
      {"10:30+0200", true, 7200, 5},
      {"10:30+02", true, 7200, 5},
      {"10:30+14:00", true, 50400, 5},
      {"10:30+15:00", false, 0, 11},
      {"10:30+02:60", false, 0, 11},
      {"10:30+2", false, 0, 7},
      {"10:30+02:0", false, 0, 10},
      {"2024-05-01T10:30:00-05:00", true, -18000, 19},
      {"2024-05-01T10:30:00-0530", true, -19800, 19},
      {"10:30 -05:00", false, 0, 12},
      {"2024-05-01 10:30", false, 0, 16},
      {"+02:00", false, 0, 6},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uint64_t n = std::char_traits<char>::length(c.text);
    const ZoneSuffix z = split_zone_suffix(c.text, n);
    EXPECT_EQ(z.text, c.text);
    EXPECT_EQ(z.has_zone != 0, c.has_zone);
    EXPECT_EQ(z.offset, c.offset);
    EXPECT_EQ(z.length, c.length);
  }
  EXPECT_EQ(split_zone_suffix(nullptr, 0).has_zone, 0);
}

TEST(LoaderText, UtcOffsets) {
  struct Case {
    int32_t offset;
    const char* text;
  };
  const Case cases[] = {{0, "UTC"}, {19800, "+05:30"}, {-12600, "-03:30"}, {59, "+00:00"}, {-50400, "-14:00"}};
  for (const Case& c : cases) {
    char buffer[16];
    EXPECT_EQ(format_utc_offset(c.offset, buffer, sizeof buffer), std::char_traits<char>::length(c.text));
    EXPECT_STREQ(buffer, c.text);
  }
  char small[4];
  EXPECT_EQ(format_utc_offset(7200, small, sizeof small), 6u);  // cut: the count says so
  EXPECT_STREQ(small, "+02");
  EXPECT_EQ(format_utc_offset(0, nullptr, 8), 0u);
}

TEST(LoaderText, CompanionNames) {
  char buffer[65];
  make_tz_column_name(nullptr, 0, "start", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "start_tz");
  const char* const taken[] = {"start", "start_tz"};
  make_tz_column_name(taken, 2, "start", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "start_tz2");
  const char* const folded[] = {"START TZ", "Start_Tz2"};
  make_tz_column_name(folded, 2, "start", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "start_tz3");
  const char* const free_names[] = {"other"};
  make_tz_column_name(free_names, 1, "start", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "start_tz");
  char cut[6];
  make_tz_column_name(nullptr, 0, "start", cut, sizeof cut);
  EXPECT_STREQ(cut, "start");
}

TEST(LoaderText, SizeLimitMessages) {
  char buffer[512];
  EXPECT_FALSE(format_size_limit_error(buffer, sizeof buffer, "sqlite", 4, 1024, "note"));
  ASSERT_TRUE(format_size_limit_error(buffer, sizeof buffer, "sqlite", 7, 1025, "note"));
  EXPECT_STREQ(buffer,
               "sqlite import: the value in column \"note\" is 1025 bytes, over the 1024-byte text limit - import "
               "stopped (shorten the source value, leave the column out, or load it into a blob explicitly: zeq "
               "import --blob note, or column spec type = blob)");
  EXPECT_FALSE(format_size_limit_error(buffer, sizeof buffer, "sqlite", 14, 8190, "pic"));
  ASSERT_TRUE(format_size_limit_error(buffer, sizeof buffer, "ndjson", 14, 8191, "pic"));
  EXPECT_STREQ(buffer,
               "ndjson import: the value in column \"pic\" is 8191 bytes, over the 8190-byte blob limit - import "
               "stopped (shorten the source value or leave the column out)");
  EXPECT_FALSE(format_size_limit_error(buffer, sizeof buffer, "sqlite", 1, 100000, "n"));
}

std::vector<uint8_t> utf16(const std::u16string& text, bool big_endian) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    const uint8_t hi = static_cast<uint8_t>(unit >> 8), lo = static_cast<uint8_t>(unit);
    bytes.push_back(big_endian ? hi : lo);
    bytes.push_back(big_endian ? lo : hi);
  }
  return bytes;
}

TEST(LoaderText, Utf16ToUtf8) {
  const std::u16string text = u"aÿ€\U0001D11E z";
  const std::string expected = "aÿ€\U0001D11E z";
  for (bool big : {false, true}) {
    const std::vector<uint8_t> bytes = utf16(text, big);
    const Outcome<uint64_t> measured = utf16_to_utf8(bytes.size(), bytes.data(), big, 0, nullptr);
    ASSERT_TRUE(measured.status.ok());
    EXPECT_EQ(measured.value, expected.size());
    std::string out(expected.size(), '\0');
    const Outcome<uint64_t> done = utf16_to_utf8(bytes.size(), bytes.data(), big, out.size(), out.data());
    ASSERT_TRUE(done.status.ok());
    EXPECT_EQ(out, expected);
    const Outcome<uint64_t> short_by_one = utf16_to_utf8(bytes.size(), bytes.data(), big, out.size() - 1, out.data());
    EXPECT_EQ(short_by_one.status.code, ErrorCode::buffer_too_small);
    EXPECT_EQ(short_by_one.value, expected.size());
  }
  const struct {
    std::u16string text;
  } bad[] = {{u"\xD800"}, {u"a\xD800"}, {u"\xDC00"}, {u"\xD800x"}, {u"\xD800\xD800"}};
  for (const auto& c : bad) {
    const std::vector<uint8_t> bytes = utf16(c.text, false);
    EXPECT_EQ(utf16_to_utf8(bytes.size(), bytes.data(), false, 0, nullptr).status.code, ErrorCode::source_malformed);
  }
  const uint8_t odd[3] = {'a', 0, 'b'};
  EXPECT_EQ(utf16_to_utf8(3, odd, false, 0, nullptr).status.code, ErrorCode::source_malformed);
  EXPECT_TRUE(utf16_to_utf8(0, nullptr, false, 0, nullptr).status.ok());
}

TEST(LoaderFile, QuotedNamesAndTexts) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(fwrite_quoted_name(stream, "a\"b"));
  EXPECT_TRUE(fwrite_text(stream, " and "));
  EXPECT_TRUE(fwrite_text(stream, ""));
  EXPECT_TRUE(fwrite_quoted_name(stream, ""));
  std::rewind(stream);
  char buffer[64] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, stream);
  std::fclose(stream);
  EXPECT_EQ(std::string(buffer, n), "\"a\"\"b\" and \"\"");
}

TEST(LoaderFile, AllocationsRefuseAWrappingSize) {
  EXPECT_EQ(alloc_text(UINT64_MAX), nullptr);
  char* text = alloc_text(3);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(mem_block_size(text), 4u);
  mem_free(text);
  EXPECT_EQ(alloc_column_specs(UINT64_MAX / 8), nullptr);
  ZeqColumnSpec* specs = alloc_column_specs(64);
  ASSERT_NE(specs, nullptr);
  EXPECT_EQ(mem_block_size(specs), 64 * sizeof(ZeqColumnSpec));
  mem_free(specs);
  uint8_t byte = 0;
  EXPECT_EQ(loader_read_at(nullptr, 0, &byte, 1).status.code, ErrorCode::invalid_argument);
}

// The line of a byte, read back from the file in pieces: LF, CR and CR LF
// each end one line, also where a piece ends between a CR and its LF.
TEST(LoaderFile, LineOfAnOffsetCountsEachLineEndOnce) {
  std::string bytes;
  for (int i = 0; bytes.size() < 70000; ++i)
    bytes += std::string(i % 7, 'x') + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\r" : "\n");
  bytes.resize(65535);
  bytes += "\r\nafter\rlast";  // the CR is the piece's last byte, its LF the next piece's first
  stmttest::ScratchDir dir;
  const std::string path = dir.file("lines.txt");
  zeq::testing::write_file(path, bytes);
  FileRecord* file = nullptr;
  ASSERT_TRUE(file_open_impl(path.c_str(), &file).ok());
  auto expected = [&](uint64_t offset) {
    uint64_t line = 1;
    for (uint64_t i = 0; i < offset; ++i) {
      if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n'))) ++line;
    }
    return line;
  };
  for (uint64_t offset : {0ull, 2ull, 5ull, 65535ull, 65537ull, 65538ull, 65543ull, 65544ull,
                          static_cast<unsigned long long>(bytes.size())}) {
    EXPECT_EQ(loader_line_at(file, offset).value, expected(offset)) << offset;
  }
  loader_file_close(file);
  const auto* raw = reinterpret_cast<const uint8_t*>("\n\r\r\n\nx\r");
  EXPECT_EQ(count_line_ends(raw, 7, false), 5u);
  EXPECT_EQ(count_line_ends(raw, 7, true), 4u);  // the first LF ends the line of a CR before it
  EXPECT_EQ(count_line_ends(raw, 0, true), 0u);
}

// A path in a message keeps its end, where the file's name is, and never
// splits a character.
TEST(LoaderFile, PathsForMessages) {
  char out[16];
  loader_path_for_message("/tmp/a.csv", out, sizeof out);
  EXPECT_STREQ(out, "/tmp/a.csv");
  loader_path_for_message("/very/long/folder/name/a.csv", out, sizeof out);
  EXPECT_STREQ(out, "...r/name/a.csv");
  // The cut would fall inside an é: it moves past it.
  loader_path_for_message("/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9/bb.csv", out, sizeof out);
  EXPECT_STREQ(out, "...\xc3\xa9\xc3\xa9/bb.csv");
  char message[128];
  loader_unreadable_text("csv import", "/x/none.csv", status_of(ErrorCode::file_not_found), message, sizeof message);
  EXPECT_STREQ(message, "csv import: no such file: /x/none.csv");
  loader_unreadable_text("csv import", "/x/a.csv", status_of(ErrorCode::access_denied), message, sizeof message);
  EXPECT_STREQ(message, "csv import: /x/a.csv cannot be opened: permission denied");
  loader_unreadable_text("csv import", "/x/a.csv", status_of(ErrorCode::io_error), message, sizeof message);
  EXPECT_STREQ(message, "csv import: /x/a.csv cannot be read (io_error)");
}

}  // namespace
}  // namespace zeq
