// TCP connect: resolves a host name and port and opens a connected socket,
// trying every address the resolver gives in its order, each with the whole
// time-out; a time-out also becomes the connected socket's send and receive
// time-out. Also the send and receive calls that a transport over the socket
// needs.
//
// Results: 0, 50003 (host_unreachable) when the name does not resolve,
// 30001 (service_unavailable) when no address took the connection. No
// message is written: callers word their own. The socket belongs to the
// caller, who closes it with tcp_close. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "platform/socket.h"

namespace zeq {

struct TcpSocket {
  int64_t socket = platform::kNoSocket;
  uint8_t connected = 0;
};

// A time-out of 0 or less connects blocking and sets no socket time-outs.
Status tcp_connect(const char* host, uint16_t port, int32_t timeout_ms, TcpSocket* out);

// Waits for a non-blocking connect to finish; true only when it connected.
bool tcp_wait_connected(int64_t socket, int32_t timeout_ms);

// The address loop behind tcp_connect, over any source of addresses: `next`
// gives the next one and answers false after the last.
using NextAddressFn = bool (*)(void* context, platform::SocketAddress* out);
Status tcp_connect_addresses(NextAddressFn next, void* context, int32_t timeout_ms, TcpSocket* out);

// Every byte sent (false on failure, time-out or a closed peer); never raises
// SIGPIPE.
bool tcp_send(const TcpSocket& socket, size_t length, const void* bytes);
// Bytes read, 0 when the peer closed, negative on failure or time-out.
int64_t tcp_receive(const TcpSocket& socket, size_t capacity, void* buffer);
// Closes the socket (when there is one) and resets the record.
void tcp_close(TcpSocket* socket);

}  // namespace zeq
