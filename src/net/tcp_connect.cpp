/*
 * Turns a host and port into a connected socket and wraps sending, receiving and closing on it.
 * tcp_connect resolves the name and hands the list to tcp_connect_addresses, which takes addresses
 * one by one from a callback and stops at the first that connects. The socket is non-blocking only
 * while a timed connect is pending.
 */
#include "net/tcp_connect.h"

#include <cstdio>
#include <utility>

namespace zeq {

namespace {

// One address: a connected socket, or kNoSocket with nothing left open.
int64_t connect_one(const platform::SocketAddress& address, int32_t timeout_ms) {
  const int64_t s = platform::socket_open(address);
  if (s == platform::kNoSocket) return s;
  if (timeout_ms <= 0) {
    if (platform::socket_connect(s, address)) return s;
    platform::socket_close(s);
    return platform::kNoSocket;
  }
  bool connected = false;
  if (platform::socket_set_nonblocking(s, true)) {
    switch (platform::socket_connect_start(s, address)) {
      case platform::ConnectStart::connected: connected = true; break;
      case platform::ConnectStart::in_progress: connected = tcp_wait_connected(s, timeout_ms); break;
      case platform::ConnectStart::failed: break;
    }
  }
  // Back to blocking mode, where the send and receive time-outs do the limiting. If either setting
  // fails, a socket that did connect is closed below and the next address is tried.
  if (connected && platform::socket_set_nonblocking(s, false) && platform::socket_set_timeouts(s, timeout_ms)) {
    return s;
  }
  platform::socket_close(s);
  return platform::kNoSocket;
}

// The context pairs the list with a cursor that starts null and is advanced by each call.
bool next_listed(void* context, platform::SocketAddress* out) {
  auto* state = static_cast<std::pair<platform::AddressList*, void*>*>(context);
  return platform::address_list_next(*state->first, &state->second, out);
}

}  // namespace

bool tcp_wait_connected(int64_t socket, int32_t timeout_ms) {
  return platform::socket_wait_connected(socket, timeout_ms);
}

Status tcp_connect_addresses(NextAddressFn next, void* context, int32_t timeout_ms, TcpSocket* out) {
  out->socket = platform::kNoSocket;
  out->connected = 0;
  platform::SocketAddress address;
  // The time-out is spent per address: three silent addresses at 5000 ms can take 15 seconds.
  while (next(context, &address)) {
    const int64_t s = connect_one(address, timeout_ms);
    if (s != platform::kNoSocket) {
      out->socket = s;
      out->connected = 1;
      return status_ok();
    }
  }
  return status_of(ErrorCode::service_unavailable);
}

Status tcp_connect(const char* host, uint16_t port, int32_t timeout_ms, TcpSocket* out) {
  out->socket = platform::kNoSocket;
  out->connected = 0;
  // The longest port, 65535, needs six bytes with its NUL.
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(port));
  platform::AddressList list;
  if (!platform::socket_resolve(host, port_text, &list)) return status_of(ErrorCode::host_unreachable);
  std::pair<platform::AddressList*, void*> walk{&list, nullptr};
  const Status status = tcp_connect_addresses(next_listed, &walk, timeout_ms, out);
  // Released only after the walk, whose cursor runs over this list, and on success and failure
  // alike.
  platform::socket_release_addresses(&list);
  return status;
}

bool tcp_send(const TcpSocket& socket, size_t length, const void* bytes) {
  return socket.connected != 0 && platform::socket_send_all(socket.socket, length, bytes);
}

int64_t tcp_receive(const TcpSocket& socket, size_t capacity, void* buffer) {
  // Negative, because 0 would read as the peer having closed.
  if (socket.connected == 0) return -1;
  return platform::socket_receive(socket.socket, capacity, buffer);
}

void tcp_close(TcpSocket* socket) {
  platform::socket_close(socket->socket);
  socket->socket = platform::kNoSocket;
  socket->connected = 0;
}

}  // namespace zeq
