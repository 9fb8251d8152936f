// A CSV file whose one field is 100 MB, imported through the host interface
// under a memory limit: the import is refused by the column's size limit,
// named with its line and column, and never by the memory limit; nothing of
// the table is left behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

constexpr uint64_t kFieldBytes = 100'000'000;

void write_huge_field_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("a,b,c\n1,", f);
  const std::string piece(1 << 20, 'x');
  uint64_t left = kFieldBytes;
  while (left > 0) {
    const size_t n = left < piece.size() ? static_cast<size_t>(left) : piece.size();
    ASSERT_EQ(std::fwrite(piece.data(), 1, n, f), n);
    left -= n;
  }
  std::fputs(",3\n4,5,6\n", f);
  ASSERT_EQ(std::fclose(f), 0);
}

TEST(CsvHugeField, AHundredMegabyteFieldIsRefusedByItsColumnLimitWithinTheMemoryLimit) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("huge.csv");
  write_huge_field_file(path);
  struct Case {
    const char* what;
    int32_t blob;  // the b column loaded as a blob
    const char* message;
  } cases[] = {
      {"as text", 0,
       "csv import: line 2, column \"b\": the value is 100000000 bytes, over the 1024-byte text limit - import "
       "stopped (load the column into a blob: zeq import --blob b, or leave it out: --skip b)"},
      {"as a blob", 1,
       "csv import: line 2, column \"b\": the value is 100000000 bytes, over the 8190-byte blob limit - import "
       "stopped (shorten the source value, or leave the column out: zeq import --skip b)"},
  };
  const uint64_t previous_limit = zeq_memory_limit();
  constexpr uint64_t kLimit = 256u << 20;
  for (const Case& c : cases) {
    ZeqDb* db = zeq_create(dir.file(std::string("h") + (c.blob ? "b" : "t") + ".zeq").c_str());
    ASSERT_NE(db, nullptr);
    ZeqCsvAnalysis analysis{};
    ASSERT_EQ(zeq_csv_analyze(db, path.c_str(), nullptr, &analysis), 0) << zeq_last_error_message(db);
    ASSERT_EQ(analysis.column_count, 3u);
    if (c.blob) analysis.columns[1].type = 14;
    zeq_set_memory_limit(kLimit);
    zeq_memory_peak_reset();
    ZeqMemoryInfo before{};
    zeq_memory_info(&before);
    ZeqCsvImportOptions options{};
    options.version = 1;
    options.header = 1;
    options.create_if_missing = 1;
    ZeqImportReport report{};
    const int32_t result = zeq_csv_import(db, path.c_str(), "t", analysis.columns,
                                          static_cast<int32_t>(analysis.column_count), &options, &report);
    ZeqMemoryInfo after{};
    zeq_memory_info(&after);
    zeq_set_memory_limit(previous_limit);
    EXPECT_LT(result, 0) << c.what;
    EXPECT_STREQ(report.message, c.message) << c.what;
    // The window holds the one field; the memory limit is never what stops it.
    EXPECT_EQ(after.refusals, before.refusals) << c.what;
    EXPECT_LT(after.peak - before.in_use, kLimit) << c.what;
    EXPECT_LT(zeq_column_count(db, "t"), 0) << c.what;  // no table is left behind
    zeq_close(db);
  }
}

}  // namespace
}  // namespace zeq
