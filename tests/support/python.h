// Scratch files and child commands for tests that check against Python:
// a fresh file in the test's temporary directory (the caller removes it),
// a whole file written, everything a command prints, and a Python script run
// over lines of input for the lines it prints.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// Runs `script` with Python over a file holding `input` (its path the first
// argument, `extra_arg` the second where given) and answers the lines it
// printed. A run that fails fails the test; `name` labels it.
inline std::vector<std::string> run_python_over(const std::string& name, const std::string& script,
                                                std::string_view input, const std::string& extra_arg = "") {
  const std::string script_path = temp_path(("zeq_" + name + "_script").c_str());
  const std::string input_path = temp_path(("zeq_" + name + "_input").c_str());
  write_file(script_path, script);
  write_file(input_path, input);
  std::string command = std::string(ZEQ_PYTHON) + " " + script_path + " " + input_path;
  if (!extra_arg.empty()) command += " " + extra_arg;
  std::string output;
  EXPECT_EQ(command_output(command, &output), 0) << name;
  std::remove(script_path.c_str());
  std::remove(input_path.c_str());
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(output.substr(start, end - start));
  return lines;
}

// The same over input lines, each given its line feed.
inline std::vector<std::string> run_python(const std::string& name, const std::string& script,
                                           const std::vector<std::string>& input, const std::string& extra_arg = "") {
  std::string text;
  for (const std::string& line : input) text += line + '\n';
  return run_python_over(name, script, text, extra_arg);
}

}  // namespace zeq::testing
