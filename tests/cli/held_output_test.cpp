// The held output behind the console's CSV and Markdown results: what is
// held comes back whole and in order, and a temporary file that fails, at
// its write or only at its flush as a filling disk does, prints nothing and
// is named for what it is rather than as a shortage of memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/output_sink.h"

namespace zeq {
namespace {

std::string contents_of(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char piece[4096];
  for (size_t n = 0; (n = std::fread(piece, 1, sizeof piece, file)) != 0;) text.append(piece, n);
  return text;
}

std::string report_of(const HeldOutput& held) {
  testing::internal::CaptureStderr();
  report_held_failure(held);
  return testing::internal::GetCapturedStderr();
}

TEST(HeldOutput, MoreThanTheMemoryPartComesBackWholeAndInOrder) {
  HeldOutput held;
  std::string sent;
  // Pieces of a sink's size, past the memory part into the temporary file.
  for (int i = 0; i < 7; ++i) {
    const std::string piece(1u << 20, static_cast<char>('a' + i));
    ASSERT_TRUE(drain_to_held(&held, piece.data(), piece.size()));
    sent += piece;
  }
  ASSERT_NE(held.spill, nullptr);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(held_copy_to(held, out));
  EXPECT_FALSE(held.spill_failed);
  EXPECT_TRUE(contents_of(out) == sent);
  std::fclose(out);
  EXPECT_EQ(report_of(held), "zeq: out of memory\n");
}

TEST(HeldOutput, AFailingTemporaryFilePrintsNothingAndSaysSo) {
  struct Case {
    const char* what;
    const char* path;
    const char* mode;
    bool refused_at_write;
  };
  const Case cases[] = {
      // A stream that takes no write at all.
      {"refused at the write", "/dev/null", "rb", true},
      // Writes land in the stream's buffer; the device refuses them at the
      // flush, as a disk that fills does.
      {"refused at the flush", "/dev/full", "w+b", false},
  };
  for (const Case& c : cases) {
    HeldOutput held;
    const std::string first(1000, 'a');
    ASSERT_TRUE(drain_to_held(&held, first.data(), first.size())) << c.what;
    held.spill = std::fopen(c.path, c.mode);
    ASSERT_NE(held.spill, nullptr) << c.what;
    const std::string rest(100, 'b');
    EXPECT_EQ(drain_to_held(&held, rest.data(), rest.size()), !c.refused_at_write) << c.what;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    if (!c.refused_at_write) {
      EXPECT_FALSE(held_copy_to(held, out)) << c.what;
    }
    EXPECT_TRUE(held.spill_failed) << c.what;
    EXPECT_EQ(contents_of(out), "") << c.what;
    std::fclose(out);
    EXPECT_EQ(report_of(held), "zeq: cannot hold the result in a temporary file\n") << c.what;
  }
}

}  // namespace
}  // namespace zeq
