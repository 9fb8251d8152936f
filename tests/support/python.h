// Scratch files and child commands for tests that check against Python:
// a fresh file in the test's temporary directory (the caller removes it),
// a whole file written, and everything a command prints.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zeq::testing {

// A new empty file whose name starts with `stem`, unique even across
// processes running side by side.
inline std::string temp_path(const char* stem) {
  std::string path = ::testing::TempDir() + "/" + stem + "XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  return path;
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// Runs the command through the shell and answers its exit status as pclose
// gives it (-1 where it could not start); what it prints goes to `*output`.
inline int command_output(const std::string& command, std::string* output) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output->append(chunk, got);
  return pclose(pipe);
}

}  // namespace zeq::testing
