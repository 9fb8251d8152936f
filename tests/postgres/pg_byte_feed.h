// A server's bytes handed to the Postgres client through its TLS hooks, at
// most `piece` bytes a receive call; what the client sends is swallowed.
// One feed per process: the hooks are process-wide. Shared by the protocol
// tests and the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "loader/postgres/pg_connection.h"

namespace zeq::testing {

struct PgByteFeed {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  size_t at = 0;
  size_t piece = 1;
};

inline PgByteFeed& pg_byte_feed() {
  static PgByteFeed feed;
  return feed;
}

inline Outcome<uint64_t> pg_byte_feed_recv(TlsConnection&, uint8_t* buffer, uint64_t capacity) {
  PgByteFeed& f = pg_byte_feed();
  const size_t n = std::min({f.length - f.at, static_cast<size_t>(capacity), f.piece});
  if (n != 0) std::memcpy(buffer, f.bytes + f.at, n);
  f.at += n;
  return {status_ok(), n};
}
inline Status pg_byte_feed_send(TlsConnection&, const uint8_t*, uint64_t) { return status_ok(); }
inline void pg_byte_feed_close(TlsConnection*) {}

// Points the TLS hooks at the feed.
inline void install_pg_byte_feed(PgHooks& hooks) {
  hooks.tls_recv.store(pg_byte_feed_recv);
  hooks.tls_send.store(pg_byte_feed_send);
  hooks.tls_close.store(pg_byte_feed_close);
}

}  // namespace zeq::testing
