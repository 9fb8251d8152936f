// A server's bytes handed to the Postgres client in place of its TLS stream,
// at most `piece` bytes a receive call; what the client sends is swallowed.
// Shared by the protocol tests and the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loader/postgres/pg_connection.h"

namespace zeq::testing {

// Points the connection at `feed` over a stand-in TLS token (which the
// connection never releases while the feed is set).
inline void attach_pg_byte_feed(PgConnection& c, PgWireFeed& feed, TlsConnection& token) {
  c.stand_ins.wire = &feed;
  c.tls = &token;
}

}  // namespace zeq::testing
