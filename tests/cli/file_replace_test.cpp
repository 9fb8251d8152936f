// fmt --write's replacement of a file: the old file stays whole whenever a
// step fails (a write, a sync, the rename), no fresh file is left behind,
// and a replaced file keeps its permission bits. Also: a full standard
// output never looks like success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/console_runner.h"
#include "cli/file_replace.h"
#include "platform/file.h"
#include "storage/file_test_support.h"

namespace zeq {
namespace {

using testing::read_file;
using testing::write_file;

// Puts a fault plan in force for one scope. The destructor clears it however the scope is left,
// including the early return of a failed ASSERT, so a planned fault cannot reach a later case or
// test.
struct FaultGuard {
  explicit FaultGuard(const platform::FileFaultPlan& plan) { platform::file_fault_install(plan); }
  ~FaultGuard() { platform::file_fault_clear(); }
};

// Counts whatever the folder holds, under any name, so a leftover temporary file shows up without
// the test knowing how it is named. The iterator leaves out "." and "..", so an empty folder gives
// 0.
size_t entries_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(FileReplace, KeepsThePermissionBits) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("a.zeq");
  write_file(path, "old");
  // Under the common umask of 022 a new file opened with 0666 gets 0644, so 0640 shows that the
  // old bits were carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(replace_file_contents(path.c_str(), "new text\n", 9), ReplaceResult::replaced);
  EXPECT_EQ(read_file(path), "new text\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(entries_in(dir.path().string()), 1u);
}

TEST(FileReplace, AFailedStepLeavesTheOldFileWhole) {
  struct Case {
    const char* what;
    platform::FileFaultPlan plan;
  };
  platform::FileFaultPlan write_fails;
  write_fails.fail_write = 1;
  write_fails.write_errno = 28;  // ENOSPC
  // The new text is 7 bytes long, so a cut at 3 leaves only a part of it written.
  platform::FileFaultPlan write_cut;
  write_cut.short_write = 1;
  write_cut.short_write_bytes = 3;
  platform::FileFaultPlan sync_fails;
  sync_fails.fail_sync = 1;
  platform::FileFaultPlan rename_fails;
  rename_fails.fail_rename = 1;
  const Case cases[] = {{"write", write_fails},
                        {"short write", write_cut},
                        {"sync", sync_fails},
                        {"rename", rename_fails}};
  for (const Case& c : cases) {
    filetest::ScratchDir dir;
    const std::string path = dir.file("a.zeq");
    // The old text has two spaces and the new one has one, so reading the file back tells which of
    // the two is there.
    write_file(path, "from  t\n");
    {
      // The inner block ends the plan before the file is read back, so the checks below run
      // without faults.
      FaultGuard guard(c.plan);
      EXPECT_EQ(replace_file_contents(path.c_str(), "from t\n", 7), ReplaceResult::write_error) << c.what;
    }
    EXPECT_EQ(read_file(path), "from  t\n") << c.what;
    // The one entry is the old file; a second would be a fresh file left behind.
    EXPECT_EQ(entries_in(dir.path().string()), 1u) << c.what;
  }
}

TEST(FileReplace, AFileThatCannotBeOpenedIsNotWritten) {
  filetest::ScratchDir dir;
  // The missing file must not be created either, hence the count of 0 after the call.
  EXPECT_EQ(replace_file_contents(dir.file("none.zeq").c_str(), "x", 1), ReplaceResult::cannot_write);
  EXPECT_EQ(entries_in(dir.path().string()), 0u);
  // The byte 0xFF occurs nowhere in valid UTF-8. The dot after it ends the hexadecimal escape.
  EXPECT_EQ(replace_file_contents("bad\xFF.zeq", "x", 1), ReplaceResult::cannot_write);
}

TEST(FileReplace, FmtWriteOnACanonicalFileTouchesNothing) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("a.zeq");
  write_file(path, "from t\n");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const testing::ConsoleRun run = testing::run_zeq({"fmt", path, "--write"});
  EXPECT_EQ(run.exit_code, 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A rename over the file would change its inode even with equal bytes, and a rewrite in place
  // would change its modification time, so the two checks cover both ways of replacing it.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(FileReplace, FmtWriteInAFolderItCannotWriteKeepsTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  filetest::ScratchDir dir;
  const std::string path = dir.file("a.zeq");
  write_file(path, "from  t\n");
  // With 0500 the folder can be read and entered but takes no new entry, while the file in it
  // keeps its own permissions.
  ASSERT_EQ(::chmod(dir.path().string().c_str(), 0500), 0);
  const testing::ConsoleRun run = testing::run_zeq({"fmt", path, "--write"});
  // The folder is writable again before the checks, since removing its entries needs write
  // permission on it.
  ASSERT_EQ(::chmod(dir.path().string().c_str(), 0700), 0);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "zeq: cannot write \"" + path + "\"\n");
  EXPECT_EQ(read_file(path), "from  t\n");
}

TEST(StandardOutput, AFullDiskIsAnError) {
  filetest::ScratchDir dir;
  const std::string program = dir.file("a.zeq");
  write_file(program, "from  t\n");
  const std::vector<std::vector<std::string>> commands = {{"--version"},
                                                          {"tokens", "from t"},
                                                          {"fmt", program},
                                                          {"create", dir.file("d.zeq")}};
  for (const auto& args : commands) {
    // Writes to /dev/full fail with ENOSPC once they reach the device, so even output that was
    // buffered must be noticed before the program exits.
    const testing::ConsoleRun run = testing::run_zeq(args, "/dev/full");
    EXPECT_EQ(run.exit_code, 1) << args[0];
    EXPECT_EQ(run.err, "zeq: write error on standard output\n") << args[0];
  }
}

}  // namespace
}  // namespace zeq
