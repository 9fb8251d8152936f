// Runs a Python script over lines of input and hands back its output lines:
// the oracle of the built-in function tests (decimal, datetime, math).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python.h"

namespace zeq::test {

inline std::vector<std::string> python_lines(const std::string& script, const std::vector<std::string>& input) {
  std::vector<std::string> out = testing::run_python("builtin_oracle", script, input);
  EXPECT_EQ(out.size(), input.size()) << "the oracle answered a different number of lines";
  return out;
}

}  // namespace zeq::test
