#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_connect.h"
#include "platform/socket.h"

namespace zeq {
namespace {

using Clock = std::chrono::steady_clock;

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A loopback IPv4 socket bound to a free port; listening with the backlog
// given, or only bound (so that a connect to it is refused) with -1.
struct Loopback {
  int fd = -1;
  uint16_t port = 0;
  explicit Loopback(int backlog, int family = AF_INET) {
    fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
    if (backlog >= 0) {
      EXPECT_EQ(listen(fd, backlog), 0);
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  ~Loopback() { close(fd); }
};

// A listener that never accepts, its queue filled by connections of our own,
// so that the next connect waits for an answer that does not come.
struct SilentListener {
  Loopback listener{0};
  std::vector<TcpSocket> queued;
  SilentListener() {
    for (int i = 0; i < 16; ++i) {
      TcpSocket s;
      if (!tcp_connect("127.0.0.1", listener.port, 200, &s).ok()) return;
      queued.push_back(s);
    }
    ADD_FAILURE() << "the listen queue never filled";
  }
  ~SilentListener() {
    for (TcpSocket& s : queued) tcp_close(&s);
  }
};

platform::SocketAddress address_of(const char* literal, uint16_t port) {
  platform::AddressList list;
  EXPECT_TRUE(platform::socket_resolve(literal, std::to_string(port).c_str(), &list)) << literal;
  platform::SocketAddress a{};
  void* cursor = nullptr;
  EXPECT_TRUE(platform::address_list_next(list, &cursor, &a));
  platform::socket_release_addresses(&list);
  return a;
}

struct AddressArray {
  std::vector<platform::SocketAddress> addresses;
  size_t next = 0;
  size_t asked = 0;
};

bool next_in_array(void* context, platform::SocketAddress* out) {
  auto* a = static_cast<AddressArray*>(context);
  ++a->asked;
  if (a->next == a->addresses.size()) return false;
  *out = a->addresses[a->next++];
  return true;
}

int timeout_ms_of(int fd, int option) {
  timeval t{};
  socklen_t length = sizeof(t);
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, option, &t, &length), 0);
  return static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000);
}

// Both ways over a connected pair, and the socket left blocking with the
// time-out as both socket time-outs (none without a time-out).
TEST(TcpConnect, ConnectsToAListeningLoopbackPort) {
  Loopback listener(4);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (int32_t timeout : {0, -5, 1500}) {
      TcpSocket s;
      ASSERT_TRUE(tcp_connect(host, listener.port, timeout, &s).ok()) << host << " " << timeout;
      EXPECT_EQ(s.connected, 1);
      ASSERT_GE(s.socket, 0);
      const int fd = static_cast<int>(s.socket);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      const int expected = timeout > 0 ? timeout : 0;
      EXPECT_EQ(timeout_ms_of(fd, SO_RCVTIMEO), expected);
      EXPECT_EQ(timeout_ms_of(fd, SO_SNDTIMEO), expected);

      const int peer = accept(listener.fd, nullptr, nullptr);
      ASSERT_GE(peer, 0);
      ASSERT_TRUE(tcp_send(s, 5, "hello"));
      char got[8] = {};
      size_t have = 0;
      while (have < 5) {
        const ssize_t n = recv(peer, got + have, 5 - have, 0);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
      }
      EXPECT_EQ(std::string(got, 5), "hello");
      ASSERT_EQ(send(peer, "back", 4, 0), 4);
      char back[4];
      size_t read = 0;
      while (read < 4) {
        const int64_t n = tcp_receive(s, 4 - read, back + read);
        ASSERT_GT(n, 0);
        read += static_cast<size_t>(n);
      }
      EXPECT_EQ(std::string(back, 4), "back");
      close(peer);
      char one;
      EXPECT_EQ(tcp_receive(s, 1, &one), 0) << "the peer's close reads as the end";
      tcp_close(&s);
      EXPECT_EQ(s.socket, platform::kNoSocket);
      EXPECT_EQ(s.connected, 0);
    }
  }
}

// A refused port is 30001 with the record at (-1, 0) and no socket left open,
// blocking or not; port 0 goes to the resolver as "0" and is refused too.
TEST(TcpConnect, RefusedPortIsServiceUnavailable) {
  Loopback bound_only(-1);
  for (uint16_t port : {bound_only.port, uint16_t{0}}) {
    for (int32_t timeout : {0, 1000}) {
      const int before = open_descriptors();
      TcpSocket s{42, 1};
      const Status st = tcp_connect("127.0.0.1", port, timeout, &s);
      EXPECT_EQ(st.code, ErrorCode::service_unavailable) << port << " " << timeout;
      EXPECT_EQ(s.socket, platform::kNoSocket);
      EXPECT_EQ(s.connected, 0);
      EXPECT_EQ(open_descriptors(), before);
    }
  }
}

TEST(TcpConnect, NameThatDoesNotResolveIsHostUnreachable) {
  for (const char* host : {"no-such-host.invalid", "", "bad..name.invalid"}) {
    TcpSocket s{42, 1};
    EXPECT_EQ(tcp_connect(host, 80, 500, &s).code, ErrorCode::host_unreachable) << host;
    EXPECT_EQ(s.socket, platform::kNoSocket);
    EXPECT_EQ(s.connected, 0);
  }
}

// The connect waits out its time-out against a listener that never answers,
// then gives up with nothing left open.
TEST(TcpConnect, TimesOutAgainstAListenerThatNeverAccepts) {
  SilentListener silent;
  const int before = open_descriptors();
  TcpSocket s{42, 1};
  const auto start = Clock::now();
  EXPECT_EQ(tcp_connect("127.0.0.1", silent.listener.port, 300, &s).code, ErrorCode::service_unavailable);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 280) << "the time-out was cut short";
  EXPECT_EQ(s.socket, platform::kNoSocket);
  EXPECT_EQ(open_descriptors(), before);
}

// Addresses are tried in order, each with the whole time-out: a refused IPv6
// address and a silent one come before the reachable IPv4 one.
TEST(TcpConnect, LaterAddressConnectsWhenEarlierOnesFail) {
  Loopback good(4);
  Loopback refused_v6(-1, AF_INET6);
  SilentListener silent;
  AddressArray list;
  list.addresses = {address_of("::1", refused_v6.port), address_of("127.0.0.1", silent.listener.port),
                    address_of("127.0.0.1", good.port), address_of("127.0.0.1", good.port)};
  TcpSocket s;
  const auto start = Clock::now();
  ASSERT_TRUE(tcp_connect_addresses(next_in_array, &list, 250, &s).ok());
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 230) << "the silent address was not given its time-out";
  EXPECT_EQ(list.next, 3u) << "stops at the first address that connects";
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  ASSERT_EQ(getpeername(static_cast<int>(s.socket), reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(ntohs(peer.sin_port), good.port);
  tcp_close(&s);

  AddressArray none;
  EXPECT_EQ(tcp_connect_addresses(next_in_array, &none, 0, &s).code, ErrorCode::service_unavailable);
}

// A connected socket with a time-out does not wait for ever on a silent peer.
TEST(TcpConnect, ReceiveTimeOutEndsAWaitForSilence) {
  Loopback listener(4);
  TcpSocket s;
  ASSERT_TRUE(tcp_connect("127.0.0.1", listener.port, 200, &s).ok());
  const int peer = accept(listener.fd, nullptr, nullptr);
  char byte;
  EXPECT_LT(tcp_receive(s, 1, &byte), 0);
  close(peer);
  tcp_close(&s);
}

// Writing to a peer that has gone is a failed send, not a SIGPIPE that ends
// the host; the host's signal disposition is left as it was.
TEST(TcpConnect, SendToAClosedPeerFailsWithoutSigpipe) {
  struct sigaction before {};
  sigaction(SIGPIPE, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL) << "the test needs SIGPIPE at its default, which ends the process";
  Loopback listener(4);
  TcpSocket s;
  ASSERT_TRUE(tcp_connect("127.0.0.1", listener.port, 0, &s).ok());
  const int peer = accept(listener.fd, nullptr, nullptr);
  close(peer);
  std::vector<char> chunk(65536, 'x');
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = !tcp_send(s, chunk.size(), chunk.data());
  EXPECT_TRUE(failed);
  struct sigaction after {};
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  tcp_close(&s);
  TcpSocket never;
  EXPECT_FALSE(tcp_send(never, 1, "x"));
  EXPECT_LT(tcp_receive(never, 1, chunk.data()), 0);
}

// Signals that interrupt the calls (a handler without SA_RESTART) neither
// fail them nor cut their waits short.
std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1); }

struct Interrupter {
  pthread_t target = pthread_self();
  std::atomic<bool> stop{false};
  std::thread thread;
  struct sigaction old {};
  Interrupter() {
    struct sigaction sa {};
    sa.sa_handler = count_interruption;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    thread = std::thread([this] {
      while (!stop.load()) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
      }
    });
  }
  ~Interrupter() {
    stop.store(true);
    thread.join();
    sigaction(SIGUSR1, &old, nullptr);
  }
};

TEST(TcpConnect, InterruptedCallsCarryOn) {
  Loopback listener(4);
  SilentListener silent;
  g_interruptions.store(0);
  {
    Interrupter interrupter;
    // A time-out still runs its whole length.
    TcpSocket s;
    const auto start = Clock::now();
    EXPECT_EQ(tcp_connect("127.0.0.1", silent.listener.port, 300, &s).code, ErrorCode::service_unavailable);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 280);

    // A blocking connect interrupted while it waits for room in the queue.
    std::thread make_room([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      close(accept(silent.listener.fd, nullptr, nullptr));
    });
    TcpSocket blocking;
    EXPECT_TRUE(tcp_connect("127.0.0.1", silent.listener.port, 0, &blocking).ok());
    make_room.join();
    tcp_close(&blocking);

    // A receive that waits for bytes sent later.
    ASSERT_TRUE(tcp_connect("127.0.0.1", listener.port, 0, &s).ok());
    const int peer = accept(listener.fd, nullptr, nullptr);
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      send(peer, "z", 1, 0);
    });
    char byte = 0;
    EXPECT_EQ(tcp_receive(s, 1, &byte), 1);
    EXPECT_EQ(byte, 'z');
    late.join();
    close(peer);
    tcp_close(&s);
  }
  EXPECT_GT(g_interruptions.load(), 10) << "the calls were not interrupted";
}

}  // namespace
}  // namespace zeq
