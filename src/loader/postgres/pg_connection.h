// The Postgres client's connection record (frontend/backend protocol 3.0),
// its outgoing message buffer with the message writers, the flush, the two
// ways of ending the transport, the process-wide hooks through which the
// client reaches TLS and SCRAM, and the root CA file reader.
//
// Ownership: pg_connect (pg_startup.h) allocates a connection through the
// accounted allocator and hands it to the host; pg_disconnect frees it with
// every buffer it owns. A connection has no lock: one thread uses it at a
// time. It belongs to no database handle.
//
// Errors: every failing operation leaves its code and a complete sentence in
// the record (pg_fail); a successful start-up or import clears them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/status.h"
#include "net/tcp_connect.h"
#include "net/tls_connection.h"

namespace zeq {

inline constexpr uint64_t kPgReceiveBufferBytes = 65536;
inline constexpr uint64_t kPgFirstPayloadBytes = 8192;
inline constexpr uint64_t kPgFirstSendBytes = 1024;
inline constexpr uint64_t kPgMaxMessageLength = uint64_t{1} << 30;
inline constexpr uint64_t kPgMaxRootCaBytes = 1048576;
inline constexpr size_t kPgErrorBytes = 512;
inline constexpr size_t kPgServerVersionBytes = 32;
inline constexpr uint32_t kPgProtocol30 = 196608;
inline constexpr uint32_t kPgSslRequestCode = 80877103;

enum class PgSslMode : int32_t { disable = 1, require = 2, verify_full = 3 };

// Outgoing bytes. After a refused growth `oom` sticks, appends do nothing,
// and the next flush reports 40002.
struct PgMessageBuffer {
  uint8_t* data = nullptr;
  uint64_t length = 0;
  uint64_t capacity = 0;
  uint64_t start = 0;  // offset of the message being built
  uint8_t oom = 0;
};

// The server's bytes in place of the TLS stream, at most `piece` bytes a
// receive; what the client sends is swallowed.
struct PgWireFeed {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  size_t at = 0;
  size_t piece = 1;
};

// What a test or fuzz target sets on its own connection, kept across the
// start-up's reset of the connection.
struct PgStandIns {
  PgWireFeed* wire = nullptr;         // with tls set: read this, not the TLS stream
  const char* scram_nonce = nullptr;  // the SCRAM client nonce, not a random one
  int32_t scram_most_iterations = 0;  // a lower SCRAM iteration limit; 0 none
};

struct PgConnection {
  TcpSocket socket;
  TlsConnection* tls = nullptr;  // set while the traffic runs over TLS
  uint8_t tls_verified = 0;      // the TLS peer passed verify-full
  const uint8_t* ca_data = nullptr;
  uint64_t ca_length = 0;

  uint8_t* receive = nullptr;  // raw bytes from the server
  uint64_t receive_capacity = 0;
  uint64_t received = 0;
  uint64_t consumed = 0;

  uint8_t message_type = 0;  // of the last message read
  uint8_t* payload = nullptr;
  uint64_t payload_capacity = 0;
  uint64_t payload_length = 0;

  PgMessageBuffer send;

  char server_version[kPgServerVersionBytes] = {};
  uint8_t integer_datetimes_seen = 0;
  uint8_t integer_datetimes_on = 0;
  // The server reads backslashes in quoted literals as escapes.
  uint8_t backslash_escapes = 0;
  int32_t backend_pid = 0;
  int32_t backend_key = 0;
  uint8_t transaction_status = 0;
  uint8_t connected = 0;

  int32_t last_error = 0;  // positive ErrorCode, 0 none
  char message[kPgErrorBytes] = {};

  uint8_t* ca_block = nullptr;  // owned; ca_data is a view into it
  uint64_t ca_block_length = 0;

  PgStandIns stand_ins;
};

// The TLS client's calls over a connection's TLS stream.
Status pg_tls_send(TlsConnection& tls, const uint8_t* bytes, uint64_t length);
Outcome<uint64_t> pg_tls_recv(TlsConnection& tls, uint8_t* buffer, uint64_t capacity);
void pg_tls_close(TlsConnection* tls);

// ---- errors -------------------------------------------------------------------

// Stores the code and the printf-formatted text (cut to 511 bytes) in the
// connection and answers the code as a Status.
Status pg_fail(PgConnection& c, ErrorCode code, const char* format, ...) __attribute__((format(printf, 3, 4)));
void pg_clear_error(PgConnection& c);

// ---- outgoing messages ----------------------------------------------------------

// type 0: no type byte (the start-up packets).
void pg_begin_message(PgMessageBuffer& b, uint8_t type);
void pg_put_bytes(PgMessageBuffer& b, const void* bytes, uint64_t length);
void pg_put_text(PgMessageBuffer& b, std::string_view text);  // with its NUL
void pg_put_u32(PgMessageBuffer& b, uint32_t value);
// Writes the length of the message begun last.
void pg_end_message(PgMessageBuffer& b);

void pg_put_ssl_request(PgMessageBuffer& b);
void pg_put_startup_message(PgMessageBuffer& b, const char* user, const char* database);
void pg_put_password_message(PgMessageBuffer& b, const char* password);
void pg_put_sasl_initial_response(PgMessageBuffer& b, const char* mechanism, const void* data, uint32_t length);
void pg_put_sasl_response(PgMessageBuffer& b, const void* data, uint64_t length);
void pg_put_query(PgMessageBuffer& b, const char* query);
void pg_put_terminate(PgMessageBuffer& b);

// Sends the buffer (through TLS when the connection has it) and empties it;
// the sent bytes are wiped, as they may hold a password. 40002 after a
// refused growth, 50002 when the send fails.
Status pg_flush(PgConnection& c);

// ---- ending ---------------------------------------------------------------------

// Abrupt end: TLS released, socket closed, connected cleared. Sends nothing.
void pg_close_transport(PgConnection& c);
// Orderly end: Terminate when connected, then the transport and the
// receive, payload and send buffers.
void pg_terminate(PgConnection& c);
// Ends and frees a connection from pg_connect; nothing for null.
void pg_disconnect(PgConnection* c);

// The first certificate of a PEM file as DER, or the whole file taken as
// DER when it has no complete marker pair. 0, or the negated code with the
// text in the error buffer (-40002 with none). The caller frees *data with
// mem_free.
int32_t pg_read_root_ca(const char* path, uint8_t** data, uint64_t* length, char* error, size_t capacity);

}  // namespace zeq
