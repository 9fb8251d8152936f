// The read-only file object behind zeq_file_open: a stream closed under the
// object (as an importer's failure path may leave it) answers 10007 to the
// host's size and reads, and the record's bytes go back to the budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/memory.h"
#include "storage/file_object.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(FileObject, ClosedStreamIsWrongState) {
  const std::string path = testing::temp_path("file_object");
  testing::write_file(path, "0123456789");
  const uint64_t before = memory_budget().in_use.load();
  FileRecord* record = nullptr;
  ASSERT_TRUE(file_open_impl(path.c_str(), &record).ok());
  ASSERT_NE(record, nullptr);
  EXPECT_GT(memory_budget().in_use.load(), before);
  ZeqFile* file = reinterpret_cast<ZeqFile*>(record);
  char buffer[16] = {};
  EXPECT_EQ(zeq_file_read_at(file, 8, buffer, 16), 2);
  EXPECT_EQ(std::string(buffer, 2), "89");
  file_close(*record);
  EXPECT_EQ(zeq_file_size(file), -10007);
  EXPECT_EQ(zeq_file_read_at(file, 0, buffer, 4), -10007);
  EXPECT_EQ(zeq_file_read_at(file, 0, buffer, 0), -10007);
  EXPECT_EQ(zeq_file_read_at(file, UINT64_MAX, buffer, 4), -10007);
  zeq_file_close(file);  // the stream is not closed twice; the record is freed
  EXPECT_EQ(memory_budget().in_use.load(), before);
  std::remove(path.c_str());
}

TEST(FileObject, RefusedRecordClosesTheFile) {
  const std::string path = testing::temp_path("file_object_limit");
  testing::write_file(path, "x");
  const size_t descriptors = open_descriptors();
  const uint64_t in_use = memory_budget().in_use.load();
  set_memory_limit(in_use + 1);
  FileRecord* record = reinterpret_cast<FileRecord*>(this);
  const Status s = file_open_impl(path.c_str(), &record);
  set_memory_limit(0);
  EXPECT_EQ(s.code, ErrorCode::out_of_memory);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(memory_budget().in_use.load(), in_use);
  EXPECT_EQ(open_descriptors(), descriptors);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zeq
