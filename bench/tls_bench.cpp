// The TLS client against local `openssl s_server -tls1_3` processes on
// 127.0.0.1, beside libssl's own client in this process doing the same:
// full handshakes per second (a fresh TCP connection each, no verification),
// and bulk throughput of application data read from a server that sends
// without end and written to one that discards. Both clients speak
// TLS_AES_128_GCM_SHA256 over X25519. The ratios at the end are this client's
// speed as a share of libssl's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_client.h"
#include "ratio_reporter.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/ssl.h>
#endif

namespace {

// Each iteration of the bulk benchmarks moves 4 << 20 = 4,194,304 bytes. An upload reaches that in
// exactly four writes of 1 MiB. A download stops at the first read that reaches or passes it.
constexpr size_t kBulkBytes = 4 << 20;

// A pid of -1 means that no process was started. ~Peers signals only a pid above 0, which matters
// because kill with -1 would reach every process this user may signal.
struct Server {
  pid_t pid = -1;
  int port = 0;
};

// Binds to port 0 so that the kernel picks an unused loopback port, then reads the choice back
// with getsockname. The socket is closed before returning so that the server process can bind the
// same port itself.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// Retries because a server that was just forked may not be listening yet: up to 500 attempts with
// 10 ms pauses, so about five seconds of waiting before it gives up with -1. Each attempt takes a
// new socket, since the state of one whose connect failed is unspecified. On success the caller
// owns the descriptor.
int connect_port(int port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Scratch folder with a P-256 leaf; the servers: 0 handshakes (idle stdin),
// 1 source (stdin /dev/zero), 2 sink (stdout /dev/null).
struct Peers {
  std::string folder;
  Server servers[3];
  // Becomes true only after all three forks. It does not show that openssl itself started; a
  // failed exec appears later as a session that cannot connect.
  bool ok = false;

  Peers() {
    char pattern[] = "/tmp/zeq-tls-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    // Set only once mkdtemp has replaced the X's with a real name, so that the destructor has no
    // folder to delete if that step failed.
    folder = pattern;
    // -nodes leaves the key without a passphrase, so the servers can load it without asking for
    // one.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=localhost -keyout " +
        folder + "/key.pem -out " + folder + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    for (int i = 0; i < 3; ++i) {
      servers[i].port = free_port();
      int idle[2];
      if (pipe(idle) != 0) return;
      servers[i].pid = fork();
      if (servers[i].pid == 0) {
        // s_server sends whatever arrives on its stdin to the client. Server 1 therefore streams
        // zeros without end, while the other two wait on a pipe that is never written to and send
        // no application data.
        const int in = i == 1 ? open("/dev/zero", O_RDONLY) : idle[0];
        const int out = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        const std::string accept = "127.0.0.1:" + std::to_string(servers[i].port);
        const std::string cert = folder + "/cert.pem", key = folder + "/key.pem";
        execlp("openssl", "openssl", "s_server", "-tls1_3", "-quiet", "-accept", accept.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), "-groups", "X25519", static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit ends the child without running the exit handlers
        // or flushing the stdio buffers it copied from the benchmark process.
        _exit(127);
      }
      close(idle[0]);  // the write end stays open, so the stdin never ends
    }
    ok = true;
  }
  // Runs after an early return from the constructor too, so it handles a partly filled array.
  // waitpid reaps each killed server before the folder with its key and certificate is removed.
  ~Peers() {
    for (Server& s : servers) {
      if (s.pid > 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
      }
    }
    if (!folder.empty()) std::system(("rm -rf " + folder).c_str());
  }
};

// The first call creates the certificate and starts the servers, and later calls return the same
// object. Both clients are therefore measured against the same three processes, which live until
// normal program exit.
Peers& peers() {
  static Peers p;
  return p;
}

// send may take only part of the data, so the loop goes on from the first unsent byte: with 16000
// bytes of which 10000 are taken, the next call offers the remaining 6000. MSG_NOSIGNAL turns a
// closed connection into an error return instead of a SIGPIPE.
bool fd_send(void* user, size_t count, const uint8_t* bytes) {
  const int fd = *static_cast<int*>(user);
  for (size_t done = 0; done < count;) {
    const ssize_t n = send(fd, bytes + done, count - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Passes on the result of one recv: the number of bytes, which may be below capacity, 0 when the
// peer has closed, or -1 on error.
int64_t fd_receive(void* user, size_t capacity, uint8_t* buffer) {
  return recv(*static_cast<int*>(user), buffer, capacity, 0);
}

// The connection's callbacks receive the address of fd, so a session must not be copied or moved
// while conn is in use. The benchmarks keep each one as a local variable.
struct ZeqSession {
  int fd = -1;
  zeq::TlsConnection* conn = nullptr;
  // conn stays null when the TCP connection fails, so callers need to test only conn. The 9 is the
  // length of "localhost" without its terminating zero.
  explicit ZeqSession(int port) {
    fd = connect_port(port);
    if (fd < 0) return;
    char error[256];
    conn = zeq::tls_client_open(fd_send, fd_receive, &fd, 9, reinterpret_cast<const uint8_t*>("localhost"), 0, 0,
                                nullptr, sizeof error, error);
  }
  ~ZeqSession() {
    // The connection is released while the descriptor its callbacks use is still open.
    zeq::tls_connection_release(conn);
    if (fd >= 0) close(fd);
  }
};

// The session is built and destroyed inside the loop, so an iteration covers the TCP connect, the
// handshake and the teardown.
void BM_Handshake_Zeq(benchmark::State& state) {
  if (!peers().ok) return state.SkipWithError("openssl s_server could not be started");
  for (auto _ : state) {
    ZeqSession s(peers().servers[0].port);
    if (s.conn == nullptr) return state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// UseRealTime counts the time spent waiting for the server process, which this process's CPU time
// would leave out. It also adds "/real_time" to the benchmark's name, and RatioReporter looks the
// result up under that name.
BENCHMARK(BM_Handshake_Zeq)->Unit(benchmark::kMillisecond)->UseRealTime();

// The handshake happens once before the loop, so only reads are timed. The 16384-byte buffer is
// the largest plaintext a TLS record may carry.
void BM_Download_Zeq(benchmark::State& state) {
  if (!peers().ok) return state.SkipWithError("openssl s_server could not be started");
  ZeqSession s(peers().servers[1].port);
  if (s.conn == nullptr) return state.SkipWithError("handshake failed");
  std::vector<uint8_t> buffer(16384);
  for (auto _ : state) {
    for (size_t got = 0; got < kBulkBytes;) {
      const int64_t n = zeq::tls_read(*s.conn, buffer.size(), buffer.data());
      // The source server never ends its stream, so an end of data counts as a failure here just
      // as an error does.
      if (n <= 0) return state.SkipWithError("read failed");
      got += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_Download_Zeq)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload_Zeq(benchmark::State& state) {
  if (!peers().ok) return state.SkipWithError("openssl s_server could not be started");
  ZeqSession s(peers().servers[2].port);
  if (s.conn == nullptr) return state.SkipWithError("handshake failed");
  std::vector<uint8_t> data(1 << 20, 'z');
  for (auto _ : state) {
    for (size_t sent = 0; sent < kBulkBytes; sent += data.size()) {
      if (!zeq::tls_write(*s.conn, data.size(), data.data())) return state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_Upload_Zeq)->Unit(benchmark::kMillisecond)->UseRealTime();

#if ZEQ_HAVE_OPENSSL
// Every session has its own context, so an iteration of BM_Handshake_Openssl includes creating and
// freeing it. ok is true only if SSL_connect returned 1.
struct OpensslSession {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool ok = false;
  explicit OpensslSession(int port) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    fd = connect_port(port);
    if (fd < 0) return;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    ok = SSL_connect(ssl) == 1;
  }
  // SSL_free accepts the null pointer left by a failed connect. SSL_set_fd does not hand over
  // ownership of the descriptor, so it is closed here.
  ~OpensslSession() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
};

void BM_Handshake_Openssl(benchmark::State& state) {
  if (!peers().ok) return state.SkipWithError("openssl s_server could not be started");
  for (auto _ : state) {
    OpensslSession s(peers().servers[0].port);
    if (!s.ok) return state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Handshake_Openssl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download_Openssl(benchmark::State& state) {
  if (!peers().ok) return state.SkipWithError("openssl s_server could not be started");
  OpensslSession s(peers().servers[1].port);
  if (!s.ok) return state.SkipWithError("handshake failed");
  std::vector<uint8_t> buffer(16384);
  for (auto _ : state) {
    for (size_t got = 0; got < kBulkBytes;) {
      const int n = SSL_read(s.ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) return state.SkipWithError("read failed");
      got += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_Download_Openssl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload_Openssl(benchmark::State& state) {
  if (!peers().ok) return state.SkipWithError("openssl s_server could not be started");
  OpensslSession s(peers().servers[2].port);
  if (!s.ok) return state.SkipWithError("handshake failed");
  std::vector<uint8_t> data(1 << 20, 'z');
  for (auto _ : state) {
    for (size_t sent = 0; sent < kBulkBytes; sent += data.size()) {
      if (SSL_write(s.ssl, data.data(), static_cast<int>(data.size())) <= 0) return state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_Upload_Openssl)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

class RatioReporter : public zeq_bench::TimesReporter {
 public:
  void print_ratios() const {
    const std::map<std::string, double>& kept = times();
    std::printf("\nTLS client speed as a share of libssl's:\n");
    for (const char* name : {"Handshake", "Download", "Upload"}) {
      // The key must match the registered name plus the suffix from UseRealTime, for example
      // "BM_Upload_Zeq/real_time". Renaming a benchmark without changing this turns its line into
      // "(no pair)", as does filtering out either side.
      auto ours = kept.find(std::string("BM_") + name + "_Zeq/real_time");
      auto theirs = kept.find(std::string("BM_") + name + "_Openssl/real_time");
      if (ours == kept.end() || theirs == kept.end() || ours->second <= 0) {
        std::printf("  %-10s (no pair)\n", name);
      } else {
        // Speed is the inverse of time, so libssl's time goes on top: 2.0 ms here against 1.5 ms
        // for libssl prints 0.75, and a value above 1 means this client is faster.
        std::printf("  %-10s %.2f\n", name, theirs->second / ours->second);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // libssl writes to its socket without MSG_NOSIGNAL, so a server closing the connection could
  // otherwise kill the process instead of failing the write.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
