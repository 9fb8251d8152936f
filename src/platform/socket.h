// TCP sockets of the platform layer: name resolution, connecting with or
// without a time-out, whole sends and single receives, closing.
//
// A socket is a 64-bit handle, -1 for none; the caller owns it and closes it
// with socket_close. Every call retries when a signal interrupts it and none
// changes the process's signal dispositions: sends never raise SIGPIPE, a
// peer that went away is a failed send. Any thread may call; one socket is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq::platform {

inline constexpr int64_t kNoSocket = -1;

// One address the resolver gave, as a plain record (no system header needed).
struct SocketAddress {
  int32_t family;
  int32_t type;
  int32_t protocol;
  uint32_t length;  // bytes of `bytes` in use
  alignas(8) uint8_t bytes[128];
};

// The resolver's list, released with socket_release_addresses.
struct AddressList {
  void* head = nullptr;
};

// Stream (TCP) addresses of both families for a host name or literal and a
// decimal port text, in the resolver's order. False when the name does not
// resolve or resolves to nothing; the list is then empty.
bool socket_resolve(const char* host, const char* port, AddressList* out);
// Steps through the list: `*cursor` starts null; false after the last one.
bool address_list_next(const AddressList& list, void** cursor, SocketAddress* out);
void socket_release_addresses(AddressList* list);

// A socket for the address's family, type and protocol; kNoSocket on failure.
int64_t socket_open(const SocketAddress& address);
void socket_close(int64_t socket);

// A blocking connect; true once connected. An interrupted connect goes on
// in the kernel, so it is waited for rather than started again.
bool socket_connect(int64_t socket, const SocketAddress& address);

enum class ConnectStart : uint8_t { connected, in_progress, failed };
// connect on a non-blocking socket.
ConnectStart socket_connect_start(int64_t socket, const SocketAddress& address);
// Waits for a non-blocking connect to finish: true only when it succeeded
// (a refused or failed connect is false, as is running out of time). A
// time-out of 0 or less waits without limit.
bool socket_wait_connected(int64_t socket, int32_t timeout_ms);

bool socket_set_nonblocking(int64_t socket, bool nonblocking);
// The receive time-out, then the send time-out, both to `timeout_ms`.
bool socket_set_timeouts(int64_t socket, int32_t timeout_ms);

// Small writes go out at once instead of waiting for the peer's
// acknowledgement of the last (Nagle's algorithm off), for request-response
// protocols whose messages are short.
bool socket_set_nodelay(int64_t socket);

// Sends every byte (several calls when the kernel takes part of them); false
// on failure, a time-out or a closed peer.
bool socket_send_all(int64_t socket, size_t length, const void* bytes);
// One receive: the bytes read (at most `capacity`), 0 when the peer closed
// the stream, -1 on failure or when the receive time-out ran out.
int64_t socket_receive(int64_t socket, size_t capacity, void* buffer);

}  // namespace zeq::platform
