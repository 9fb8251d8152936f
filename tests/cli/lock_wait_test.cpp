// Another process holds the database's writer byte and never lets it go (a
// stopped process, a debugger): every console command that writes gives up
// after --lock-wait with the busy error and exit 1, leaves the file as it was,
// and goes through once the holder is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/console_runner.h"

namespace zeq {
namespace {

using testing::ConsoleRun;
using testing::fresh_dir;
using testing::run_zeq;
using testing::run_zeq_within;
using testing::write_file;

// A lock may cover bytes past the end of a file, so nothing has to be stored at this offset. It
// must be the byte that zeq itself locks for writing; otherwise the child would block nobody.
constexpr uint64_t kWriterByte = 1ull << 62;

// A child that takes the writer byte and stops itself; 0 when it could not.
pid_t stopped_writer(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // Opened after the fork, so the descriptor is the child's own. An F_OFD_SETLK lock belongs to
    // this open file and lasts while it stays open, also while the process is stopped.
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock lock;
    // The zeroing also sets l_pid, which must be 0 for the F_OFD commands or fcntl fails with
    // EINVAL.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(kWriterByte);
    lock.l_len = 1;
    // F_OFD_SETLK does not wait: if the byte is already taken, the answer is 'n' at once.
    const char answer = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  const ssize_t n = pid > 0 ? ::read(ready[0], &answer, 1) : -1;
  ::close(ready[0]);
  int status = 0;
  // The 'y' is sent before the child stops, so the answer alone is not enough. WUNTRACED lets
  // waitpid return on a stop as well as on an exit, and WIFSTOPPED tells the two apart. On any
  // failure the child is killed and reaped here, so the caller has nothing to clean up.
  if (pid > 0 && (n != 1 || answer != 'y' || ::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return 0;
  }
  // A failed fork leaves -1 in pid, which becomes 0 too, so callers have one value to test.
  return pid > 0 ? pid : 0;
}

// SIGKILL ends a stopped process without a SIGCONT, and its lock goes with its descriptor. The
// wait reaps the child. The pid must not be 0, since kill would then signal the caller's whole
// process group; the tests assert this first.
void end_writer(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

struct WritingCommand {
  const char* what;
  std::vector<std::string> words;  // after the global option
};

TEST(LockWait, EveryWritingCommandEndsBusyWhileAnotherProcessHoldsTheWriter) {
  const std::string dir = fresh_dir("lock-wait");
  const std::string db = dir + "/held.zeq";
  const std::string setup = dir + "/setup.zeq";
  const std::string program = dir + "/insert.zeq";
  const std::string csv = dir + "/rows.csv";
  // The table starts with the single row 1, while exec would add 2 and import 3, so a write that
  // got through changes the count checked at the end.
  write_file(setup, "table/create t [n: number]\ninsert t [n: 1]\n");
  write_file(program, "insert t [n: 2]\n");
  write_file(csv, "n\n3\n");
  ASSERT_EQ(run_zeq({"create", db}).exit_code, 0);
  ASSERT_EQ(run_zeq({"exec", db, "--file", setup}).exit_code, 0);

  const std::vector<WritingCommand> commands = {
      {"exec", {"exec", db, "--file", program}},
      {"import", {"import", db, "--table", "t", "--source", "csv", "--path", csv}},
      {"repack", {"repack", db}},
      {"compression", {"compression", db, "off"}},
  };
  const pid_t holder = stopped_writer(db);
  ASSERT_NE(holder, 0);
  for (const WritingCommand& command : commands) {
    // The option stands before the command word. A wait of one second leaves wide room under the
    // 20 seconds checked below, even on a slow machine.
    std::vector<std::string> args = {"--lock-wait", "1"};
    args.insert(args.end(), command.words.begin(), command.words.end());
    const auto started = std::chrono::steady_clock::now();
    const ConsoleRun run = run_zeq_within(args, 30);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(run.exit_code, 1) << command.what << ": " << run.err;
    EXPECT_NE(run.err.find("lock_timeout"), std::string::npos) << command.what << ": " << run.err;
    EXPECT_LT(seconds, 20.0) << command.what;
  }
  // The holder has to be gone before the last exec, which needs the writer byte itself.
  end_writer(holder);

  // Nothing of the refused writes landed, and the file takes writes again.
  ConsoleRun count = run_zeq({"query", db, "from t reduce [n: count()]", "--format", "csv"});
  EXPECT_EQ(count.exit_code, 0) << count.err;
  // The header and a count of 1: only the setup row is there. CSV lines end with CR LF.
  EXPECT_EQ(count.out, "n\r\n1\r\n");
  EXPECT_EQ(run_zeq({"exec", db, "--file", program}).exit_code, 0);
}

TEST(LockWait, TheDefaultWaitEndsToo) {
  const std::string dir = fresh_dir("lock-wait-default");
  const std::string db = dir + "/held.zeq";
  const std::string setup = dir + "/setup.zeq";
  write_file(setup, "table/create t [n: number]\n");
  ASSERT_EQ(run_zeq({"create", db}).exit_code, 0);
  const pid_t holder = stopped_writer(db);
  ASSERT_NE(holder, 0);
  // No --lock-wait is given here, so the busy error has to come from the wait that zeq uses by
  // itself.
  const ConsoleRun run = run_zeq_within({"exec", db, "--file", setup}, 60);
  end_writer(holder);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("lock_timeout"), std::string::npos) << run.err;
}

TEST(LockWait, RefusesAWaitThatIsNotWholeSeconds) {
  // One value below the range, one that is no number, one with a fraction, and one just past the
  // upper bound of 86400.
  for (const char* bad : {"-1", "x", "1.5", "86401"}) {
    const ConsoleRun run = run_zeq({"--lock-wait", bad, "query", "nothing.zeq", "from t"});
    EXPECT_EQ(run.exit_code, 2) << bad;
    // rfind with position 0 matches only at the start, so the message must be the first thing on
    // stderr. No nothing.zeq is made by this test, yet the complaint has to be about the option.
    EXPECT_EQ(run.err.rfind("zeq: --lock-wait needs whole seconds from 0 to 86400 (0 waits without end)\n", 0), 0u)
        << run.err;
  }
}

}  // namespace
}  // namespace zeq
