// Scratch files: made in TMPDIR (else /tmp) with no name, so that nothing is
// left in the folder while they are open or after; a missing folder fails
// with its errno and no descriptor.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file.h"

namespace zeq::platform {
namespace {

// Sets TMPDIR for the scope and puts the old value back.
struct TempFolder {
  explicit TempFolder(const char* value) {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) setenv("TMPDIR", value, 1);
    else unsetenv("TMPDIR");
  }
  ~TempFolder() {
    if (had_) setenv("TMPDIR", old_.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  bool had_ = false;
  std::string old_;
};

uint32_t entries_of(const std::string& folder) {
  uint32_t n = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* e = readdir(dir)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  closedir(dir);
  return n;
}

TEST(FileScratch, HasNoNameAndHoldsWhatIsWritten) {
  char tmpl[] = "/tmp/zeq-scratch-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  {
    TempFolder in(folder.c_str());
    int fd = -1;
    ASSERT_EQ(file_open_scratch(&fd), 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(entries_of(folder), 0u);
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    uint64_t done = 0;
    ASSERT_EQ(file_pwrite(fd, 4096, bytes.data(), bytes.size(), &done), 0);
    std::string back(bytes.size(), '\0');
    ASSERT_EQ(file_pread(fd, 4096, back.data(), back.size(), &done), 0);
    EXPECT_EQ(done, bytes.size());
    EXPECT_TRUE(back == bytes);
    EXPECT_EQ(file_close(fd), 0);
    EXPECT_EQ(entries_of(folder), 0u);
  }
  {
    TempFolder unset(nullptr);  // the system folder
    int fd = -1;
    ASSERT_EQ(file_open_scratch(&fd), 0);
    EXPECT_EQ(file_close(fd), 0);
  }
  EXPECT_EQ(rmdir(folder.c_str()), 0);
}

TEST(FileScratch, AMissingFolderFailsWithItsErrno) {
  TempFolder missing("/tmp/zeq-no-such-folder-for-scratch");
  int fd = 7;
  EXPECT_EQ(file_open_scratch(&fd), ENOENT);
  EXPECT_EQ(fd, -1);
}

}  // namespace
}  // namespace zeq::platform
