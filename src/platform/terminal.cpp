#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zeq::platform {
namespace {

// Signals whose default action ends or stops the process while echo is off.
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr int kWatchedCount = sizeof(kWatched) / sizeof(kWatched[0]);

// Shared with the signal handler, so plain globals; a mutex keeps one reader.
struct termios g_shown;
struct termios g_hidden;
struct sigaction g_previous[kWatchedCount];
volatile sig_atomic_t g_installed[kWatchedCount];

std::mutex& reader_mutex() {
  static std::mutex mutex;
  return mutex;
}

void install_one(int index);

extern "C" void on_watched_signal(int sig) {
  int saved_errno = errno;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_shown);
  int index = 0;
  while (index < kWatchedCount && kWatched[index] != sig) ++index;
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  if (sig == SIGTSTP) {
    // Stop now with echo back on; when continued, hide the typing again.
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(SIGTSTP);
    if (index < kWatchedCount) install_one(index);
    tcsetattr(STDIN_FILENO, TCSANOW, &g_hidden);
  } else {
    // The default action (ending the process) takes place once this returns.
    raise(sig);
  }
  errno = saved_errno;
}

void install_one(int index) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_watched_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : kWatched) sigaddset(&action.sa_mask, sig);
  sigaction(kWatched[index], &action, nullptr);
}

// Takes over only the signals left at their default action: a host's own
// handler or an ignored signal (nohup) stays as it is.
void install_handlers() {
  for (int i = 0; i < kWatchedCount; ++i) {
    g_installed[i] = 0;
    if (sigaction(kWatched[i], nullptr, &g_previous[i]) != 0) continue;
    if ((g_previous[i].sa_flags & SA_SIGINFO) != 0 || g_previous[i].sa_handler != SIG_DFL) continue;
    g_installed[i] = 1;
    install_one(i);
  }
}

void remove_handlers() {
  for (int i = 0; i < kWatchedCount; ++i) {
    if (g_installed[i] != 0) sigaction(kWatched[i], &g_previous[i], nullptr);
    g_installed[i] = 0;
  }
}

void write_stderr(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

SecretLine read_line_bytes(bool terminal) {
  SecretLine out;
  out.terminal = terminal;
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = SecretStatus::failed;
      out.text.clear();
      return out;
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    if (out.text.size() >= kSecretLineLimit) {
      out.status = SecretStatus::too_long;
      out.text.clear();
      return out;
    }
    out.text.push_back(c);
  }
  if (!any) {
    out.status = SecretStatus::end_of_input;
    return out;
  }
  if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
  out.status = SecretStatus::line;
  return out;
}

}  // namespace

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

SecretLine read_secret_line(const char* prompt) {
  if (!stdin_is_terminal()) return read_line_bytes(false);

  std::lock_guard<std::mutex> lock(reader_mutex());
  SecretLine out;
  out.terminal = true;
  struct termios shown;
  if (tcgetattr(STDIN_FILENO, &shown) != 0) return out;  // never read a secret with echo on
  struct termios hidden = shown;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  g_shown = shown;
  g_hidden = hidden;

  // Watched signals are blocked while the handlers and the settings change,
  // so none arrives between them.
  sigset_t watched, before;
  sigemptyset(&watched);
  for (int sig : kWatched) sigaddset(&watched, sig);
  pthread_sigmask(SIG_BLOCK, &watched, &before);
  install_handlers();
  bool hid = tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  if (hid) {
    if (prompt != nullptr) write_stderr(prompt);
    out = read_line_bytes(true);
    write_stderr("\n");
  }

  pthread_sigmask(SIG_BLOCK, &watched, &before);
  tcsetattr(STDIN_FILENO, TCSANOW, &shown);
  remove_handlers();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return out;
}

}  // namespace zeq::platform
