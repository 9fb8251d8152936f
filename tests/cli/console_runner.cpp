/*
 * Starts the zeq executable as a child process, gathers its exit code and output, and gives the
 * console tests their shared folder and file helpers. run_zeq and run_zeq_within both go through
 * run_zeq_until, which sends the child's output to files under one temporary root and reads them
 * back once wait_for has reaped the child. Those files have fixed names, so runs in one test
 * process must follow one another, not overlap. run_auth_with_failing_syncs spawns nothing: it
 * calls the command in this process between installing and clearing a fault plan.
 */
#include "cli/console_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "platform/file.h"

extern char** environ;

namespace zeq::testing {
namespace {

// One folder per test process, removed when the process ends.
struct TempRoot {
  std::string path;
  TempRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/zeq-cli-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    char* made = mkdtemp(templ.data());
    path = made != nullptr ? made : "";
  }
  ~TempRoot() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

std::string temp_root() {
  // Made on the first call and shared by all later ones; as a function static it is destroyed at
  // normal process exit, which removes the folder.
  static TempRoot root;
  return root.path;
}

}  // namespace

std::string fresh_dir(const std::string& name) {
  const std::string path = temp_root() + "/" + name;
  // Clearing first lets a name be used again by a later test in the same process.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream all;
  all << file.rdbuf();
  return all.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

namespace {

// Waits for the child; past the deadline (0: none) it is killed, so that a
// run that would hang ends as a failure with the signal's exit code.
int wait_for(pid_t pid, unsigned seconds) {
  int status = 0;
  if (seconds == 0) {
    waitpid(pid, &status, 0);
    return status;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL only ends the child; this second wait reaps it and fills the status, which the
      // caller turns into 128 + 9 = 137.
      waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ConsoleRun run_zeq_until(const std::vector<std::string>& args, const char* stdout_path, unsigned seconds) {
  ConsoleRun run;
  const std::string dir = temp_root();
  const std::string out_path = stdout_path != nullptr ? stdout_path : dir + "/.stdout";
  const std::string err_path = dir + "/.stderr";
  std::vector<char*> argv;
  std::string program = ZEQ_CLI_PATH;
  argv.push_back(program.data());
  // argv needs writable strings that live until the spawn; the pointers are taken once the vector
  // is complete, so no reallocation moves them.
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The exit code stays -1 here, which no run that started can give.
  if (spawned != 0) return run;
  const int status = wait_for(pid, seconds);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (stdout_path == nullptr) run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

}  // namespace

ConsoleRun run_zeq(const std::vector<std::string>& args, const char* stdout_path) {
  return run_zeq_until(args, stdout_path, 0);
}

ConsoleRun run_zeq_within(const std::vector<std::string>& args, unsigned seconds) {
  return run_zeq_until(args, nullptr, seconds);
}

ConsoleRun run_auth_with_failing_syncs(std::vector<std::string> words, bool* tripped) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  platform::FileFaultPlan plan;
  plan.fail_sync = 1;
  plan.sticky = true;
  ConsoleRun run;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  platform::file_fault_install(plan);
  run.exit_code = cmd_auth_args(static_cast<int>(argv.size()), argv.data());
  *tripped = platform::file_fault_counters().tripped;
  // Cleared before returning, so the plan does not carry over into later tests.
  platform::file_fault_clear();
  run.out = ::testing::internal::GetCapturedStdout();
  run.err = ::testing::internal::GetCapturedStderr();
  return run;
}

}  // namespace zeq::testing
