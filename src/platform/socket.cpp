/*
 * Wraps the Linux socket calls behind 64-bit handles and plain address records. A caller resolves
 * a name, steps through the list copying out one address at a time, opens a socket for it and
 * connects, either blocking or by starting the connect and waiting for it. Both ways of waiting
 * share one poll loop. Sends loop until every byte is taken, while a receive returns after the
 * first successful recv.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace zeq::platform {

namespace {

const sockaddr* address_of(const SocketAddress& address) { return reinterpret_cast<const sockaddr*>(address.bytes); }

int fd_of(int64_t socket) { return static_cast<int>(socket); }

// poll for the socket's connect to finish, with the remaining time counted
// down across interruptions; then the connect's own outcome from SO_ERROR,
// since a refused connect also reports the socket writable.
bool wait_connected(int fd, int32_t timeout_ms) {
  // The deadline is fixed once, so repeated signals cannot stretch the wait. With 1000 ms asked
  // and a signal after 300, the next poll gets 700.
  const uint64_t deadline = tick_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    // poll takes -1 as no limit, which is how a time-out of 0 or less is carried out.
    int wait = -1;
    if (timeout_ms > 0) {
      const uint64_t now = tick_ms();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    // This call succeeding only means the outcome could be read; the outcome itself is in `error`,
    // 0 for a finished connect.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0 && (p.revents & POLLOUT) != 0;
  }
}

}  // namespace

bool socket_resolve(const char* host, const char* port, AddressList* out) {
  // Any list still held here is overwritten without being freed, so release it before reusing the
  // record.
  out->head = nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc;
  do {
    rc = getaddrinfo(host, port, &hints, &list);
  } while (rc == EAI_SYSTEM && errno == EINTR);
  if (rc != 0) return false;
  if (list == nullptr) return false;
  out->head = list;
  return true;
}

// The cursor points at the entry last looked at, inside the resolver's list, so the list must
// outlive the stepping. At the end it stays on the last entry, and a further call answers false
// again.
bool address_list_next(const AddressList& list, void** cursor, SocketAddress* out) {
  for (;;) {
    auto* at = *cursor == nullptr ? static_cast<addrinfo*>(list.head) : static_cast<addrinfo*>(*cursor)->ai_next;
    if (at == nullptr) return false;
    *cursor = at;
    // An address too long for the record is one no socket here could use.
    if (at->ai_addr == nullptr || at->ai_addrlen > sizeof(out->bytes)) continue;
    out->family = at->ai_family;
    out->type = at->ai_socktype;
    out->protocol = at->ai_protocol;
    out->length = static_cast<uint32_t>(at->ai_addrlen);
    // The address is copied, so the record stays valid after the list is released.
    std::memset(out->bytes, 0, sizeof(out->bytes));
    std::memcpy(out->bytes, at->ai_addr, at->ai_addrlen);
    return true;
  }
}

void socket_release_addresses(AddressList* list) {
  if (list->head != nullptr) freeaddrinfo(static_cast<addrinfo*>(list->head));
  // Clearing the head makes a second release do nothing.
  list->head = nullptr;
}

int64_t socket_open(const SocketAddress& address) {
  const int fd = ::socket(address.family, address.type | SOCK_CLOEXEC, address.protocol);
  return fd < 0 ? kNoSocket : fd;
}

void socket_close(int64_t socket) {
  // No retry on EINTR: Linux has released the descriptor either way.
  if (socket >= 0) ::close(fd_of(socket));
}

bool socket_connect(int64_t socket, const SocketAddress& address) {
  if (::connect(fd_of(socket), address_of(address), address.length) == 0) return true;
  if (errno != EINTR) return false;
  // The 0 means no time limit.
  return wait_connected(fd_of(socket), 0);
}

ConnectStart socket_connect_start(int64_t socket, const SocketAddress& address) {
  if (::connect(fd_of(socket), address_of(address), address.length) == 0) return ConnectStart::connected;
  // An interrupted connect carries on in the kernel, so it counts as in progress and is finished
  // with socket_wait_connected.
  return errno == EINPROGRESS || errno == EINTR ? ConnectStart::in_progress : ConnectStart::failed;
}

bool socket_wait_connected(int64_t socket, int32_t timeout_ms) { return wait_connected(fd_of(socket), timeout_ms); }

bool socket_set_nonblocking(int64_t socket, bool nonblocking) {
  const int flags = fcntl(fd_of(socket), F_GETFL);
  if (flags < 0) return false;
  const int wanted = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  // The second system call is skipped when the flag already has the wanted state.
  return wanted == flags || fcntl(fd_of(socket), F_SETFL, wanted) == 0;
}

bool socket_set_timeouts(int64_t socket, int32_t timeout_ms) {
  timeval t{};
  // 1500 ms becomes 1 s and 500000 us. A value of 0 switches the time-outs off.
  t.tv_sec = timeout_ms / 1000;
  t.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  return setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t)) == 0 &&
         setsockopt(fd_of(socket), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof(t)) == 0;
}

bool socket_set_nodelay(int64_t socket) {
  const int on = 1;
  return setsockopt(fd_of(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// After a false, some leading bytes may already have been sent, and the caller is not told how
// many.
bool socket_send_all(int64_t socket, size_t length, const void* bytes) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t sent = ::send(fd_of(socket), p, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

int64_t socket_receive(int64_t socket, size_t capacity, void* buffer) {
  for (;;) {
    const ssize_t got = ::recv(fd_of(socket), buffer, capacity, 0);
    // A capacity of 0 can also give 0 here, which then does not mean the peer closed the stream.
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

}  // namespace zeq::platform
