// Runs a Python script over lines of input and hands back its output lines:
// the oracle of the built-in function tests (decimal, datetime, math).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zeq::test {

inline std::vector<std::string> python_lines(const std::string& script, const std::vector<std::string>& input) {
  std::string dir = ::testing::TempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string stem = dir + "zeq_builtin_oracle_" + std::to_string(getpid()) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string script_path = stem + ".py";
  const std::string input_path = stem + ".txt";
  {
    std::ofstream s(script_path);
    s << script;
    std::ofstream in(input_path);
    for (const std::string& line : input) in << line << '\n';
  }
  const std::string command = std::string(ZEQ_PYTHON) + " " + script_path + " " + input_path;
  std::vector<std::string> out;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return out;
  std::string line;
  char chunk[4096];
  while (std::fgets(chunk, sizeof chunk, pipe)) {
    line += chunk;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      out.push_back(line);
      line.clear();
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << script;
  std::remove(script_path.c_str());
  std::remove(input_path.c_str());
  EXPECT_EQ(out.size(), input.size()) << "the oracle answered a different number of lines";
  return out;
}

}  // namespace zeq::test
