// Test peers for the TLS client on 127.0.0.1: `openssl s_server -tls1_3`
// turned into an echo server (its stdout, which carries what it receives,
// feeds its own stdin, which it sends back), the scripted fake server
// fake_tls_server.py, throw-away certificates made with `openssl req`, and a
// loopback socket whose callbacks the TLS client drives.
//
// Every child process is killed and reaped when its object goes; nothing
// reaches beyond the loopback address.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeq::testing {

// A fresh folder under the system temp folder, removed with its contents.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command; true on exit status 0. Output goes to the log path
// when one is given.
bool run_command(const std::string& command);

// A self-signed leaf for localhost. kind: "rsa", "p256", "p384".
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::vector<uint8_t> cert_der;
};
bool make_self_signed(const std::string& folder, const std::string& kind, TestCertificate& out);

// A loopback TCP client; the TLS client's callbacks take a LoopbackSocket*.
struct LoopbackSocket {
  int fd = -1;
  uint64_t bytes_sent = 0;
  std::vector<size_t> sends;  // the size of each send call
  ~LoopbackSocket();
  // Retries a refused connect until the deadline (the server may still be
  // starting).
  bool connect_to(int port, int wait_ms);
};
bool loopback_send(void* user, size_t count, const uint8_t* bytes);
int64_t loopback_receive(void* user, size_t capacity, uint8_t* buffer);

// A child process with its stdin and stdout as given; killed on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // echo_loop: the child's stdout feeds its own stdin. Otherwise stdout is
  // readable through read_line and stdin is /dev/null. stderr goes to the log.
  bool start(const std::vector<std::string>& argv, bool echo_loop, const std::string& log_path);
  // One line of the child's stdout without its newline; empty after the time.
  std::string read_line(int wait_ms);
  void stop();
  // The exit status after the child ended by itself; -1 while it runs.
  int wait_exit(int wait_ms);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

int free_loopback_port();

// openssl s_server -tls1_3 echoing on a free port with the given leaf and
// further options; keylog_path receives its secrets.
class OpensslServer {
 public:
  bool start(const TestCertificate& leaf, const std::vector<std::string>& options, const std::string& folder);
  int port() const { return port_; }
  const std::string& keylog_path() const { return keylog_; }
  const std::string& log_path() const { return log_; }

 private:
  ChildProcess child_;
  int port_ = 0;
  std::string keylog_;
  std::string log_;
};

// fake_tls_server.py serving one connection with one scenario.
class FakeServer {
 public:
  bool start(const std::string& scenario);
  int port() const { return port_; }
  // The line it prints after checking the client's Finished ("client finished ok").
  std::string verdict(int wait_ms) { return child_.read_line(wait_ms); }

 private:
  ChildProcess child_;
  int port_ = 0;
};

std::string read_text_file(const std::string& path);

}  // namespace zeq::testing
