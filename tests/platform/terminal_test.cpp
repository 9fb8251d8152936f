/*
 * Tests read_secret_line on both kinds of standard input. For a pipe or a file, PipedStdin swaps
 * descriptor 0 of the test process itself, and what is left on it afterwards shows how far the
 * call read. For a terminal, Pty forks a child that calls read_secret_line on the slave side,
 * while the parent types into the master side, watches the ECHO flag and takes the child's result
 * from a pipe. The parent waits for echo to go off before it types or sends a signal, because that
 * is its sign that the child is reading.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/terminal.h"

namespace zeq::platform {
namespace {

// Standard input replaced for one test: a pipe, or a file for input larger
// than a pipe holds.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& input) {
    int in = -1;
    // The input is written before anyone reads it, so it has to fit in the pipe's own buffer; a
    // longer write would block for good in this single thread.
    if (input.size() < 4096) {
      int fds[2];
      EXPECT_EQ(pipe(fds), 0);
      EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
      // With the write end closed, the reader meets end of input after the last byte instead of
      // waiting for more.
      close(fds[1]);
      in = fds[0];
    } else {
      FILE* file = tmpfile();
      EXPECT_EQ(fwrite(input.data(), 1, input.size(), file), input.size());
      fflush(file);
      in = dup(fileno(file));
      fclose(file);
      // The duplicate shares its offset with the stream, which the writing left at the end;
      // without the seek the reader would find nothing.
      lseek(in, 0, SEEK_SET);
    }
    saved_ = dup(STDIN_FILENO);
    dup2(in, STDIN_FILENO);
    close(in);
  }
  ~PipedStdin() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  // Reads straight from the descriptor to the end, so bytes that read_secret_line took beyond its
  // line would be missing here.
  std::string rest() {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
};

TEST(SecretLine, PipeGivesOneLineAndLeavesTheRestUnread) {
  PipedStdin in("pa ss\r\nnext line\n");
  SecretLine line = read_secret_line("Password: ");
  EXPECT_EQ(line.status, SecretStatus::line);
  EXPECT_FALSE(line.terminal);
  EXPECT_EQ(line.text, "pa ss");
  EXPECT_EQ(in.rest(), "next line\n");
}

TEST(SecretLine, PipeEndsAndLimits) {
  // The limit counts the text without its line break. An empty line is still a line, unlike end of
  // input, and a last line without a break counts too. A line that is too long gives no text at
  // all.
  struct Case {
    std::string input;
    SecretStatus status;
    std::string text;
  } cases[] = {
      {"", SecretStatus::end_of_input, ""},
      {"\n", SecretStatus::line, ""},
      {"no line break", SecretStatus::line, "no line break"},
      {std::string(kSecretLineLimit, 'x') + "\n", SecretStatus::line, std::string(kSecretLineLimit, 'x')},
      {std::string(kSecretLineLimit + 1, 'x') + "\n", SecretStatus::too_long, ""},
  };
  for (const Case& c : cases) {
    PipedStdin in(c.input);
    SecretLine line = read_secret_line(nullptr);
    EXPECT_EQ(line.status, c.status) << c.input.size();
    EXPECT_EQ(line.text, c.text) << c.input.size();
  }
}

// A child reads a secret from a pseudo-terminal of its own; the parent types
// into the master side and watches the terminal's settings on the slave side.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    slave_name_ = ptsname(master_);
    // Kept open by the parent so that the settings can still be read after the child has ended.
    slave_ = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    // The open slave means the master never reports an end, so screen() relies on a read that
    // fails once nothing is waiting.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    close(master_);
    close(slave_);
  }

  // The child writes "<status> <terminal> <text>" to `report` and exits 0.
  pid_t start_reader(int report) {
    pid_t pid = fork();
    if (pid == 0) {
      // Only a session leader without a terminal can gain a controlling one by opening it.
      setsid();
      int tty = open(slave_name_.c_str(), O_RDWR);  // becomes the controlling terminal
      dup2(tty, STDIN_FILENO);
      dup2(tty, STDERR_FILENO);
      SecretLine line = read_secret_line("Secret: ");
      std::string out = std::to_string(static_cast<int>(line.status)) + " " + (line.terminal ? "1" : "0") + " " +
                        line.text;
      if (write(report, out.data(), out.size()) < 0) _exit(3);
      // _exit leaves out the exit handlers and buffered output that the child copied from the test
      // process.
      _exit(0);
    }
    return pid;
  }

  bool echo_on() {
    struct termios t;
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

  // Guards against a hang only; the reader turns echo off within moments.
  bool wait_for_echo(bool on) {
    // 2000 rounds of 5 ms give at least 10 seconds.
    for (int i = 0; i < 2000; ++i) {
      if (echo_on() == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void type(const std::string& text) {
    EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  std::string screen() {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(master_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
};

std::string read_report(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(SecretLine, TerminalHidesTheTypingAndRestoresEcho) {
  Pty pty;
  ASSERT_TRUE(pty.echo_on());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = pty.start_reader(fds[1]);
  // The parent's copy of the write end must go, or read_report would never see the pipe end.
  close(fds[1]);
  ASSERT_TRUE(pty.wait_for_echo(false));
  pty.type("hunter2\n");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_report(fds[0]), "0 1 hunter2");
  close(fds[0]);
  EXPECT_TRUE(pty.echo_on());
  std::string screen = pty.screen();
  // Finding the prompt shows that the screen was captured, which gives the missing password in the
  // next check its meaning.
  EXPECT_NE(screen.find("Secret: "), std::string::npos);
  EXPECT_EQ(screen.find("hunter2"), std::string::npos);
}

TEST(SecretLine, EndingSignalRestoresEcho) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Pty pty;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = pty.start_reader(fds[1]);
    close(fds[1]);
    ASSERT_TRUE(pty.wait_for_echo(false)) << sig;
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child must die of the signal itself, not exit normally, so the echo has to be restored
    // without swallowing the signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_EQ(read_report(fds[0]), "") << sig;
    close(fds[0]);
    EXPECT_TRUE(pty.echo_on()) << sig;
  }
}

TEST(SecretLine, StopAndContinueKeepsTheTypingHidden) {
  Pty pty;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = pty.start_reader(fds[1]);
  close(fds[1]);
  ASSERT_TRUE(pty.wait_for_echo(false));
  kill(pid, SIGTSTP);
  int status = 0;
  // Stopped (echo shown while stopped) or, in an orphaned group, the stop is
  // discarded; either way the read goes on hidden after SIGCONT.
  for (int i = 0; i < 200; ++i) {
    // WUNTRACED makes waitpid report a stop as well as an end. If none shows within about a
    // second, the loop runs out without a failure and the test goes on.
    if (waitpid(pid, &status, WUNTRACED | WNOHANG) == pid) {
      EXPECT_TRUE(WIFSTOPPED(status));
      EXPECT_TRUE(pty.echo_on());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGCONT);
  ASSERT_TRUE(pty.wait_for_echo(false));
  pty.type("after stop\n");
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_report(fds[0]), "0 1 after stop");
  close(fds[0]);
  EXPECT_TRUE(pty.echo_on());
  EXPECT_EQ(pty.screen().find("after stop"), std::string::npos);
}

}  // namespace
}  // namespace zeq::platform
