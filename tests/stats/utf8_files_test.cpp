// Files by UTF-8 path: the refusals that never reach the file system, the
// mode cut to 7 characters, and the record arrays' overflow test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/memory.h"
#include "stats/utf8_files.h"
#include "storage/file_test_support.h"

namespace zeq {
namespace {

TEST(Utf8Paths, UnitsCountedAsUtf16WithTheNul) {
  EXPECT_EQ(utf8_path_units("abc"), 4u);
  EXPECT_EQ(utf8_path_units("\xC3\xA9"), 2u);
  EXPECT_EQ(utf8_path_units("\xF0\x9F\x98\x80"), 3u);  // a surrogate pair
  EXPECT_EQ(utf8_path_units(""), 1u);
  EXPECT_EQ(utf8_path_units(nullptr), 0u);
  const char* invalid[] = {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"};
  for (const char* p : invalid) EXPECT_EQ(utf8_path_units(p), 0u) << p;
  EXPECT_EQ(utf8_path_units(std::string(4095, 'a').c_str()), 4096u);
  EXPECT_EQ(utf8_path_units(std::string(4096, 'a').c_str()), 0u);
  EXPECT_EQ(utf8_path_units((std::string(4093, 'a') + "\xF0\x9F\x98\x80").c_str()), 4096u);
  EXPECT_EQ(utf8_path_units((std::string(4094, 'a') + "\xF0\x9F\x98\x80").c_str()), 0u);
}

TEST(Utf8Files, RefusedPathsTouchNothing) {
  filetest::ScratchDir dir;
  const std::string bad = dir.file("bad\xFF");
  EXPECT_EQ(fopen_utf8(bad.c_str(), "wb"), nullptr);
  EXPECT_EQ(delete_file_utf8(bad.c_str()), -1);
  EXPECT_EQ(fopen_utf8(nullptr, "rb"), nullptr);
  EXPECT_EQ(fopen_utf8(dir.file("x").c_str(), nullptr), nullptr);
  EXPECT_EQ(delete_file_utf8(nullptr), -1);
  const std::string long_path = dir.path().string() + "/" + std::string(4096, 'a');
  EXPECT_EQ(fopen_utf8(long_path.c_str(), "wb"), nullptr);
}

TEST(Utf8Files, OpenWriteAndDelete) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("caf\xC3\xA9.txt");
  std::FILE* f = fopen_utf8(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fputs("hi", f), 1);
  std::fclose(f);
  // Past its 7th character the mode is not read: the "+" would make a
  // write stream, so the read below must fail.
  f = fopen_utf8(path.c_str(), "r      +");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fputs("more", f) == EOF || std::fflush(f) != 0, true);
  std::fclose(f);
  EXPECT_EQ(delete_file_utf8(path.c_str()), 0);
  EXPECT_EQ(delete_file_utf8(path.c_str()), -1);
}

TEST(RecordArrays, OverflowGivesNullAndReservesNothing) {
  const uint64_t before = memory_info().in_use;
  EXPECT_EQ(alloc_records96(UINT64_MAX / 96 + 1), nullptr);
  EXPECT_EQ(alloc_records48(UINT64_MAX / 48 + 1), nullptr);
  EXPECT_EQ(alloc_records24(UINT64_MAX / 24 + 1), nullptr);
  EXPECT_EQ(memory_info().in_use, before);
  auto* records = static_cast<uint8_t*>(alloc_records96(3));
  ASSERT_NE(records, nullptr);
  for (int i = 0; i < 288; ++i) EXPECT_EQ(records[i], 0);
  mem_free(records);
}

}  // namespace
}  // namespace zeq
