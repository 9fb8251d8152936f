#include "platform/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace zeq::platform {
namespace {

TEST(MakeDirectory, MakesOnceAndSaysWhyNot) {
  const std::string root = ::testing::TempDir() + "/make_directory_test";
  std::filesystem::remove_all(root);
  ASSERT_EQ(make_directory(root.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(make_directory(root.c_str()), EEXIST);
  EXPECT_EQ(make_directory((root + "/no/such").c_str()), ENOENT);
  EXPECT_EQ(make_directory(nullptr), EINVAL);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zeq::platform
