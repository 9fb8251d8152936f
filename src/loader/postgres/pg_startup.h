// Connecting to a Postgres server: the parameter checks, the TCP
// connect, the optional TLS upgrade through an SSLRequest, the StartupMessage,
// the authentication exchange and the wait for the first ReadyForQuery.
//
// The start-up never retries, never falls back from TLS to plain text, and
// sends a cleartext password only over TLS whose server passed verify-full.
// Every failure after the TCP connect leaves the transport closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "loader/postgres/pg_connection.h"
#include "zeq.h"

namespace zeq {

// 0 with the new connection in *out, or the negated code with the message in
// the error buffer (cut to capacity - 1 bytes, NUL-terminated when the
// capacity is above 0; the buffer may be null).
int32_t pg_connect(const ZeqPgConnectParams* params, PgConnection** out, char* error, int32_t capacity);

Status pg_startup(PgConnection& c, const char* host, uint16_t port, const char* database, const char* user,
                  const char* password, int32_t sslmode, int32_t timeout_ms, const uint8_t* ca_data,
                  uint64_t ca_length);

// From the StartupMessage to ReadyForQuery over the connection's transport
// (the receive buffer must exist). A cleartext password goes only when the
// connection's TLS peer passed verify-full.
Status pg_startup_conversation(PgConnection& c, const char* database, const char* user, const char* password);

// SSLRequest, the one-byte answer, the handshake.
Status pg_tls_open(PgConnection& c, const char* host, int32_t sslmode);

// Transport callbacks of the TLS client over the connection's socket.
bool pg_socket_send(void* connection, size_t length, const uint8_t* bytes);
int64_t pg_socket_recv(void* connection, size_t capacity, uint8_t* buffer);

// Whether the SASL mechanism list (NUL-terminated names ended by an empty
// one) offers `name`: 1 found, 0 not, -1 malformed.
int32_t pg_find_sasl_mechanism(const uint8_t* list, uint64_t length, std::string_view name);

}  // namespace zeq
