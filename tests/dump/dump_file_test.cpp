// Writing a finished dump: owner-only, and whole or not at all.
#include "dump/dump_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file.h"

namespace {

struct Folder {
  Folder() {
    char name[] = "/tmp/zeq_dump_file_XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const char* leaf) const { return path + "/" + leaf; }
  int entries() const {
    int count = 0;
    std::string command = "ls -A '" + path + "' | wc -l";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
      if (std::fscanf(pipe, "%d", &count) != 1) count = -1;
      pclose(pipe);
    }
    return count;
  }
  std::string path;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(DumpFile, WritesOwnerOnlyAndReplacesWhole) {
  Folder folder;
  const std::string path = folder.file("d.bin");
  {
    std::ofstream old(path);
    old << "old contents";
  }
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(zeq::write_dump_file(path.c_str(), "fresh", 5).ok());
  EXPECT_EQ(contents(path), "fresh");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.entries(), 1);
}

TEST(DumpFile, EachFailedStepLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    zeq::platform::FileFaultPlan plan;
  };
  Case cases[3] = {{"write", {}}, {"sync", {}}, {"rename", {}}};
  cases[0].plan.fail_write = 1;
  cases[1].plan.fail_sync = 1;
  cases[2].plan.fail_rename = 1;
  for (const Case& c : cases) {
    Folder folder;
    const std::string path = folder.file("d.bin");
    {
      std::ofstream old(path);
      old << "old contents";
    }
    zeq::platform::file_fault_install(c.plan);
    const zeq::Status status = zeq::write_dump_file(path.c_str(), "fresh", 5);
    zeq::platform::file_fault_clear();
    EXPECT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(contents(path), "old contents") << c.name;
    EXPECT_EQ(folder.entries(), 1) << c.name;
  }
}

TEST(DumpFile, RefusesNoPathAndAMissingFolder) {
  EXPECT_EQ(zeq::write_dump_file(nullptr, "x", 1).code, zeq::ErrorCode::invalid_argument);
  EXPECT_EQ(zeq::write_dump_file("", "x", 1).code, zeq::ErrorCode::invalid_argument);
  EXPECT_FALSE(zeq::write_dump_file("/nonexistent-folder-zeq/d.bin", "x", 1).ok());
}

}  // namespace
