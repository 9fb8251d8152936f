/*
 * Builds the peers a TLS client test talks to: certificates made by the openssl command, child
 * processes wired up through pipes, and a blocking loopback socket. A test makes a folder, puts a
 * certificate in it, starts a server on that certificate, then connects a socket to the server's
 * port. Both servers run on the same child process code, one with its output looped into its
 * input, the other read line by line. Failures come back as false, an empty string or -1, not as
 * exceptions, so each result needs checking before the next step.
 */
#include "net/openssl_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef ZEQ_PYTHON
#define ZEQ_PYTHON "/usr/bin/python3"
#endif

namespace zeq::testing {

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zeq_tls_XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer with a
  // closing zero. If it fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempFolder::~TempFolder() {
  if (!path_.empty()) run_command("rm -rf '" + path_ + "'");
}

bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Any kind other than "p256" or "p384" gets an RSA 2048 key. File names come from the kind, so a
// second call with the same kind and folder overwrites the first pair.
bool make_self_signed(const std::string& folder, const std::string& kind, TestCertificate& out) {
  std::string key_option = "-newkey rsa:2048";
  if (kind == "p256") key_option = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  if (kind == "p384") key_option = "-newkey ec -pkeyopt ec_paramgen_curve:P-384";
  out.cert_pem = folder + "/" + kind + "_cert.pem";
  out.key_pem = folder + "/" + kind + "_key.pem";
  const std::string der = folder + "/" + kind + "_cert.der";
  const std::string log = folder + "/" + kind + "_req.log";
  if (!run_command("openssl req -x509 " + key_option + " -nodes -days 2 -subj /CN=localhost" +
                   " -addext subjectAltName=DNS:localhost -addext basicConstraints=critical,CA:TRUE -keyout '" +
                   out.key_pem + "' -out '" + out.cert_pem + "' >'" + log + "' 2>&1"))
    return false;
  // Appends to the log with 2>> because the first command has already written its output there.
  if (!run_command("openssl x509 -in '" + out.cert_pem + "' -outform DER -out '" + der + "' 2>>'" + log + "'"))
    return false;
  const std::string bytes = read_text_file(der);
  out.cert_der.assign(bytes.begin(), bytes.end());
  return !out.cert_der.empty();
}

LoopbackSocket::~LoopbackSocket() {
  if (fd >= 0) close(fd);
}

// Each try uses a new socket, since one whose connect failed can't portably be used again. The
// deadline is checked after a try, so even a wait of 0 makes one attempt.
bool LoopbackSocket::connect_to(int port, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      timeval limit{20, 0};  // a stuck peer fails the test instead of hanging it
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      return true;
    }
    close(fd);
    fd = -1;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A short send continues from where it stopped: with 1000 bytes and 600 taken, the next round
// offers 400 from offset 600. The call is recorded in sends once, even if it fails, while
// bytes_sent grows only when everything went out.
bool loopback_send(void* user, size_t count, const uint8_t* bytes) {
  auto* s = static_cast<LoopbackSocket*>(user);
  s->sends.push_back(count);
  size_t done = 0;
  while (done < count) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process.
    const ssize_t n = send(s->fd, bytes + done, count - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  s->bytes_sent += count;
  return true;
}

// Passes on recv's result: possibly fewer bytes than capacity, 0 once the peer has closed,
// negative on an error or when the receive time-out runs out.
int64_t loopback_receive(void* user, size_t capacity, uint8_t* buffer) {
  auto* s = static_cast<LoopbackSocket*>(user);
  for (;;) {
    const ssize_t n = recv(s->fd, buffer, capacity, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ChildProcess::~ChildProcess() { stop(); }

// True means only that the fork worked. A program that can't be executed shows up later as exit
// status 127.
bool ChildProcess::start(const std::vector<std::string>& argv, bool echo_loop, const std::string& log_path) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    if (echo_loop) {
      dup2(fds[0], 0);
    } else {
      const int null_in = open("/dev/null", O_RDONLY);
      dup2(null_in, 0);
    }
    dup2(fds[1], 1);
    // The copy on descriptor 2 does not inherit close-on-exec, so stderr stays open in the new
    // program.
    if (log >= 0) dup2(log, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  if (log >= 0) close(log);
  // While the parent held a write end, read_line could never see the end of the stream.
  close(fds[1]);
  if (echo_loop) {
    close(fds[0]);
  } else {
    out_fd_ = fds[0];
  }
  return pid_ > 0;
}

// Bytes after the newline wait in pending_: reading "41000\nok" returns "41000" and keeps "ok".
// The deadline covers the whole call, and an unfinished line stays buffered.
std::string ChildProcess::read_line(int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (out_fd_ < 0 || left.count() <= 0) return "";
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buffer[256];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// A normal exit gives its own status, death by a signal gives 128. Reaping clears pid_, so stop()
// can't signal a reused process id, and a second call returns -1.
int ChildProcess::wait_exit(int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ChildProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool OpensslServer::start(const TestCertificate& leaf, const std::vector<std::string>& options,
                          const std::string& folder) {
  port_ = free_loopback_port();
  keylog_ = folder + "/keylog_" + std::to_string(port_) + ".txt";
  log_ = folder + "/s_server_" + std::to_string(port_) + ".log";
  // Without -quiet, session details printed to stdout would go round the loop and reach the client
  // as data.
  std::vector<std::string> argv = {"openssl",    "s_server",    "-tls1_3",
                                   "-quiet",     "-accept",     "127.0.0.1:" + std::to_string(port_),
                                   "-cert",      leaf.cert_pem, "-key",
                                   leaf.key_pem, "-keylogfile", keylog_};
  argv.insert(argv.end(), options.begin(), options.end());
  return child_.start(argv, true, log_);
}

// The script's first output line must be its port. A time-out yields an empty line, which atoi
// turns into 0, so the start fails.
bool FakeServer::start(const std::string& scenario) {
  const std::string script = std::string(ZEQ_TEST_DATA_DIR) + "/../net/fake_tls_server.py";
  if (!child_.start({ZEQ_PYTHON, script, scenario}, false, "/dev/null")) return false;
  port_ = std::atoi(child_.read_line(10000).c_str());
  return port_ > 0;
}

}  // namespace zeq::testing
