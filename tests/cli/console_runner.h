// Runs the built zeq executable as a user would: arguments in, standard
// output, standard error and the exit code out. Standard input is /dev/null;
// standard output may go to a given file (for /dev/full).
#pragma once

#include <string>
#include <vector>

namespace zeq::testing {

struct ConsoleRun {
  std::string out;
  std::string err;
  int exit_code = -1;
};

ConsoleRun run_zeq(const std::vector<std::string>& args, const char* stdout_path = nullptr);
// The same, killed after `seconds` (exit code 128 + 9) when it has not ended.
ConsoleRun run_zeq_within(const std::vector<std::string>& args, unsigned seconds);

// `zeq auth ...` (words from "auth" on) run inside the test process with
// every sync failing; `*tripped` tells whether a sync was attempted.
ConsoleRun run_auth_with_failing_syncs(std::vector<std::string> words, bool* tripped);

// A fresh empty folder under the test's temporary root.
std::string fresh_dir(const std::string& name);
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace zeq::testing
