#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file.h"

namespace zeq::platform {
namespace {

// Only a regular file opens; the others are refused without waiting (a FIFO
// with no writer would block a plain open), and a regular file's descriptor
// blocks as usual once open.
TEST(FileOpen, RefusesWhatIsNotARegularFileWithoutWaiting) {
  char tmpl[] = "/tmp/zeq-open-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  alarm(20);  // a regression hangs in open; end it as a failure

  for (OpenMode mode : {OpenMode::read_only, OpenMode::read_write}) {
    int fd = 7;
    EXPECT_EQ(file_open(fifo.c_str(), mode, &fd), EINVAL);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(file_open(dir.c_str(), mode, &fd), EISDIR);
    EXPECT_EQ(file_open("/dev/null", mode, &fd), EINVAL);
  }
  EXPECT_EQ(file_probe_readable(fifo.c_str()), 0);
  EXPECT_EQ(file_probe_readable((dir + "/missing").c_str()), ENOENT);

  const std::string regular = dir + "/file";
  int fd = -1;
  ASSERT_EQ(file_open(regular.c_str(), OpenMode::create_exclusive, &fd), 0);
  EXPECT_EQ(file_close(fd), 0);
  for (OpenMode mode : {OpenMode::read_only, OpenMode::read_write}) {
    ASSERT_EQ(file_open(regular.c_str(), mode, &fd), 0);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_ACCMODE, mode == OpenMode::read_only ? O_RDONLY : O_RDWR);
    EXPECT_EQ(file_close(fd), 0);
  }
  alarm(0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zeq::platform
