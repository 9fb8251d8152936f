// An in-memory transport for the TLS client's record layer and handshake:
// bytes queued for the client to receive (handed out in pieces of at most
// `chunk` bytes, so that reads across piece boundaries are exercised), what the
// client sent, and an optional hook that answers each send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/tls_connection.h"
#include "net/tls_record.h"

namespace zeq::testing {

struct MemoryPeer {
  std::vector<uint8_t> inbound;
  size_t read_pos = 0;
  size_t chunk = 1 << 20;
  bool fail_receive = false;
  bool fail_send = false;
  std::vector<std::vector<uint8_t>> sent;
  std::function<void(MemoryPeer&, const std::vector<uint8_t>&)> on_send;

  void queue(const std::vector<uint8_t>& bytes) { inbound.insert(inbound.end(), bytes.begin(), bytes.end()); }
};

inline bool memory_send(void* user, size_t count, const uint8_t* bytes) {
  auto* peer = static_cast<MemoryPeer*>(user);
  if (peer->fail_send) return false;
  peer->sent.emplace_back(bytes, bytes + count);
  if (peer->on_send) peer->on_send(*peer, peer->sent.back());
  return true;
}

inline int64_t memory_receive(void* user, size_t capacity, uint8_t* buffer) {
  auto* peer = static_cast<MemoryPeer*>(user);
  if (peer->fail_receive) return -1;
  size_t n = peer->inbound.size() - peer->read_pos;
  if (n > capacity) n = capacity;
  if (n > peer->chunk) n = peer->chunk;
  std::copy(peer->inbound.begin() + peer->read_pos, peer->inbound.begin() + peer->read_pos + n, buffer);
  peer->read_pos += n;
  return static_cast<int64_t>(n);
}

// A zeroed connection on the heap (it is too large for a test's stack).
inline std::unique_ptr<TlsConnection> memory_connection(MemoryPeer& peer) {
  auto conn = std::make_unique<TlsConnection>();
  conn->send = memory_send;
  conn->receive = memory_receive;
  conn->user = &peer;
  return conn;
}

inline std::vector<uint8_t> record(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = {type, 0x03, 0x03, static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A protected record sealed under keys, as a server would send it.
inline std::vector<uint8_t> sealed(TrafficKeys& keys, uint8_t inner_type, const std::vector<uint8_t>& payload,
                                   size_t padding = 0) {
  std::vector<uint8_t> inner = payload;
  inner.push_back(inner_type);
  inner.insert(inner.end(), padding, 0);
  const size_t length = inner.size() + 16;
  std::vector<uint8_t> out = {0x17, 0x03, 0x03, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.resize(5 + length);
  uint8_t nonce[12];
  tls_record_nonce(keys, nonce);
  gcm_seal(keys.aes, 12, nonce, 5, out.data(), inner.size(), inner.data(), inner.size(), out.data() + 5, 16,
           out.data() + 5 + inner.size());
  keys.sequence += 1;
  return out;
}

}  // namespace zeq::testing
