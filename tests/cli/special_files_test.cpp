// Paths that name something other than a regular file: the console refuses
// them at once with the engine's io_error, reading or writing, and never
// waits on a FIFO that has no writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cli/console_runner.h"

namespace zeq {
namespace {

using testing::fresh_dir;
using testing::run_zeq_within;
using testing::write_file;

constexpr unsigned kSeconds = 20;

std::string refusal(const std::string& path) {
  return "zeq: cannot open database " + path + " (io_error): the device or the file could not be read or written\n";
}

TEST(SpecialFiles, QueryAndExecRefuseAFifoADirectoryAndADevice) {
  const std::string dir = fresh_dir("special-files");
  const std::string fifo = dir + "/pipe.zeq";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir + "/folder.zeq";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string program = dir + "/program.zeq";
  write_file(program, "table/create t [n: number]\n");

  for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
    testing::ConsoleRun query = run_zeq_within({"query", path, "from t"}, kSeconds);
    EXPECT_EQ(query.exit_code, 1) << path;
    EXPECT_EQ(query.err, refusal(path));
    EXPECT_EQ(query.out, "");

    testing::ConsoleRun exec = run_zeq_within({"exec", path, "--file", program}, kSeconds);
    EXPECT_EQ(exec.exit_code, 1) << path;
    EXPECT_EQ(exec.err, refusal(path));

    testing::ConsoleRun create = run_zeq_within({"create", path}, kSeconds);
    EXPECT_EQ(create.exit_code, 1) << path;
    EXPECT_EQ(create.err, "zeq: refusing to overwrite existing file: " + path + "\n");
  }
}

}  // namespace
}  // namespace zeq
