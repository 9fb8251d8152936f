// The registry's password records and key digests are for the file's owner
// alone: the first registry write makes a database file owner-only, under
// any umask and whatever bits the file had.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zeq.h"

namespace {

unsigned mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return static_cast<unsigned>(info.st_mode) & 0777u;
}

struct Case {
  mode_t umask;
  unsigned chmod_to;  // 0: left as created
  bool ensure_only;   // zeq_auth_ensure in place of a user
};

TEST(RegistryFileMode, TheFirstRegistryWriteMakesTheFileOwnerOnly) {
  const Case cases[] = {{022, 0, false}, {0, 0, false}, {0, 0644, true}, {022, 0664, false}, {0, 0700, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = ::testing::TempDir() + "/registry_mode_" + std::to_string(::getpid()) + "_" +
                            std::to_string(n++);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/server.zeq";
    const mode_t saved = ::umask(c.umask);
    ZeqDb* db = zeq_create(path.c_str());
    ::umask(saved);
    ASSERT_NE(db, nullptr);
    if (c.chmod_to != 0) {
      ASSERT_EQ(::chmod(path.c_str(), c.chmod_to), 0);
    }
    const unsigned before = mode_of(path);
    if (c.ensure_only) {
      ASSERT_EQ(zeq_auth_ensure(db), 0) << zeq_last_error_message(db);
    } else {
      ASSERT_GE(zeq_auth_add_user(db, "root", 1), 0) << zeq_last_error_message(db);
    }
    EXPECT_EQ(mode_of(path), before & 0700u) << "umask " << c.umask << " bits " << before;
    EXPECT_EQ(mode_of(path) & 077u, 0u);
    zeq_close(db);
    // Opened again, the file holds the user and keeps its bits.
    db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    if (!c.ensure_only) {
      EXPECT_GE(zeq_auth_find(db, 0, "root"), 0);
    }
    zeq_close(db);
    EXPECT_EQ(mode_of(path) & 077u, 0u);
  }
}

}  // namespace
