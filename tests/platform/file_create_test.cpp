#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/file.h"

namespace zeq::platform {
namespace {

// Exclusive create syncs the parent directory: it must find that directory for
// a bare name, a relative path and an absolute one, and still refuse an
// existing file without touching it.
TEST(FileCreate, SyncsTheParentOfEveryPathForm) {
  char tmpl[] = "/tmp/zeq-create-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);

  for (const char* path : {"bare.db", "sub/nested.db", "./dot.db"}) {
    int fd = -1;
    EXPECT_EQ(file_open(path, OpenMode::create_exclusive, &fd), 0) << path;
    EXPECT_GE(fd, 0) << path;
    uint64_t done = 0;
    EXPECT_EQ(file_pwrite(fd, 0, "z", 1, &done), 0);
    EXPECT_EQ(file_close(fd), 0);
    EXPECT_EQ(file_open(path, OpenMode::create_exclusive, &fd), EEXIST) << path;
    struct stat st {};
    ASSERT_EQ(stat(path, &st), 0) << path;
    EXPECT_EQ(st.st_size, 1) << path << ": an existing file is never truncated";
    EXPECT_EQ(file_remove(path), 0);
  }
  std::string absolute = dir + "/absolute.db";
  int fd = -1;
  EXPECT_EQ(file_open(absolute.c_str(), OpenMode::create_exclusive, &fd), 0);
  EXPECT_EQ(file_close(fd), 0);
  EXPECT_EQ(file_remove(absolute.c_str()), 0);

  // A parent that does not exist is the open's own error, not a sync's.
  EXPECT_EQ(file_open("missing/x.db", OpenMode::create_exclusive, &fd), ENOENT);

  ASSERT_EQ(chdir(cwd), 0);
  rmdir((dir + "/sub").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace zeq::platform
