#include "loader/postgres/pg_startup.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "loader/postgres/pg_messages.h"
#include "loader/postgres/pg_scram.h"
#include "net/net_alloc.h"
#include "net/tls_client.h"

namespace zeq {
namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void copy_error(char* error, int32_t capacity, const char* text) {
  if (error != nullptr && capacity > 0) std::snprintf(error, static_cast<size_t>(capacity), "%s", text);
}

Status authenticate(PgConnection& c, const char* password) {
  if (c.payload_length < 4)
    return pg_fail(c, ErrorCode::source_malformed, "pg: malformed Authentication message (protocol error)");
  const uint32_t request = be32(c.payload);
  switch (request) {
    case 0: return status_ok();
    case 3:
      // Only a server whose certificate verified may see the password itself.
      if (c.tls == nullptr || !c.tls_verified)
        return pg_fail(c, ErrorCode::unsupported,
                       "pg: the server asks for the password in clear text (its `password` authentication method); "
                       "it is sent only over TLS with sslmode=verify-full - connect with verify-full, or switch "
                       "the server to scram-sha-256");
      if (password == nullptr)
        return pg_fail(c, ErrorCode::invalid_value, "pg: server requires a password (cleartext) and none was given");
      pg_put_password_message(c.send, password);
      return pg_flush(c);
    case 5:
      return pg_fail(c, ErrorCode::unsupported,
                     "pg: md5 authentication is not supported (no-legacy); switch the server to scram-sha-256");
    case 10: {
      const int32_t found = pg_find_sasl_mechanism(c.payload + 4, c.payload_length - 4, "SCRAM-SHA-256");
      if (found < 0)
        return pg_fail(c, ErrorCode::source_malformed, "pg: malformed SASL mechanism list (protocol error)");
      if (found == 0)
        return pg_fail(c, ErrorCode::unsupported,
                       "pg: server offers no supported SASL mechanism (need SCRAM-SHA-256; channel-binding-only "
                       "is not supported)");
      if (password == nullptr)
        return pg_fail(c, ErrorCode::invalid_value, "pg: server requires a password (SCRAM) and none was given");
      return pg_scram_step(c, password);
    }
    default:
      return pg_fail(c, ErrorCode::unsupported, "pg: unsupported authentication request %d",
                     static_cast<int32_t>(request));
  }
}

}  // namespace

int32_t pg_find_sasl_mechanism(const uint8_t* list, uint64_t length, std::string_view name) {
  uint64_t at = 0;
  while (at < length) {
    const void* nul = std::memchr(list + at, 0, static_cast<size_t>(length - at));
    if (nul == nullptr) return -1;
    const uint64_t name_length = static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - (list + at));
    if (name_length == 0) return 0;
    if (name_length == name.size() && std::memcmp(list + at, name.data(), name.size()) == 0) return 1;
    at += name_length + 1;
  }
  return -1;
}

bool pg_socket_send(void* connection, size_t length, const uint8_t* bytes) {
  auto& c = *static_cast<PgConnection*>(connection);
  if (c.socket.socket == platform::kNoSocket) return false;
  return tcp_send(c.socket, length, bytes);
}

int64_t pg_socket_recv(void* connection, size_t capacity, uint8_t* buffer) {
  auto& c = *static_cast<PgConnection*>(connection);
  if (c.socket.socket == platform::kNoSocket) return -1;
  const int64_t got = tcp_receive(c.socket, capacity, buffer);
  return got < 0 ? -1 : got;
}

Status pg_tls_open(PgConnection& c, const char* host, int32_t sslmode) {
  // verify-full without a root of the caller's checks against the trusted roots.
  const bool verify = sslmode == static_cast<int32_t>(PgSslMode::verify_full);
  pg_put_ssl_request(c.send);
  if (Status s = pg_flush(c); !s.ok()) return s;
  if (c.socket.socket == platform::kNoSocket)
    return pg_fail(c, ErrorCode::invalid_argument, "pg tls: the SSLRequest answer could not be read");
  uint8_t answer = 0;
  const int64_t got = tcp_receive(c.socket, 1, &answer);
  if (got < 0) return pg_fail(c, ErrorCode::service_unavailable, "pg tls: the SSLRequest answer could not be read");
  if (got == 0) return pg_fail(c, ErrorCode::stale_handle, "pg tls: server closed the connection during SSLRequest");
  if (answer == 'N')
    return pg_fail(c, ErrorCode::invalid_value,
                   "pg tls: server does not support TLS; use sslmode=disable for a plaintext connection");
  if (answer != 'S')
    return pg_fail(c, ErrorCode::source_malformed, "pg tls: unexpected SSLRequest answer (protocol error)");
  char error[kTlsErrorLength] = {};
  const size_t host_length = std::strlen(host);
  const bool have_ca = c.ca_data != nullptr && c.ca_length > 0;
  c.tls = tls_client_open(pg_socket_send, pg_socket_recv, &c, host_length, reinterpret_cast<const uint8_t*>(host),
                          verify ? 1 : 0, have_ca ? static_cast<size_t>(c.ca_length) : 0, have_ca ? c.ca_data : nullptr,
                          sizeof error, error);
  if (c.tls == nullptr)
    return pg_fail(c, ErrorCode::io_error, "pg tls: handshake failed (%.*s)", 300,
                   error[0] != 0 ? error : "out of memory");
  c.tls_verified = verify ? 1 : 0;
  return status_ok();
}

Status pg_startup_conversation(PgConnection& c, const char* database, const char* user, const char* password) {
  pg_put_startup_message(c.send, user, database);
  if (Status s = pg_flush(c); !s.ok()) return s;
  for (;;) {
    if (Status s = pg_read_message(c); !s.ok()) return s;
    switch (c.message_type) {
      case 'A':
      case 'N': continue;
      case 'S': pg_parameter_status(c); continue;
      case 'K':
        c.backend_pid = c.payload_length >= 4 ? static_cast<int32_t>(be32(c.payload)) : 0;
        c.backend_key = c.payload_length >= 8 ? static_cast<int32_t>(be32(c.payload + 4)) : 0;
        continue;
      case 'R':
        if (Status s = authenticate(c, password); !s.ok()) return s;
        continue;
      case 'E': return pg_error_response(c);
      case 'Z':
        c.transaction_status = c.payload_length > 0 ? c.payload[0] : 0;
        if (c.integer_datetimes_seen && !c.integer_datetimes_on)
          return pg_fail(c, ErrorCode::version_mismatch,
                         "pg: server reports integer_datetimes=off (pre-8.4 float timestamps) - not supported");
        c.connected = 1;
        pg_clear_error(c);
        return status_ok();
      default: {
        const uint8_t type = c.message_type;
        return pg_fail(c, ErrorCode::source_malformed, "pg: unexpected message '%c' during startup (protocol error)",
                       type >= 32 && type < 127 ? static_cast<char>(type) : '?');
      }
    }
  }
}

Status pg_startup(PgConnection& c, const char* host, uint16_t port, const char* database, const char* user,
                  const char* password, int32_t sslmode, int32_t timeout_ms, const uint8_t* ca_data,
                  uint64_t ca_length) {
  uint8_t* ca_block = c.ca_block;
  const uint64_t ca_block_length = c.ca_block_length;
  const PgStandIns stand_ins = c.stand_ins;
  c.~PgConnection();
  new (&c) PgConnection{};
  c.stand_ins = stand_ins;
  c.ca_block = ca_block;
  c.ca_block_length = ca_block_length;

  if (host == nullptr || host[0] == 0) return pg_fail(c, ErrorCode::invalid_argument, "pg: host is empty");
  if (user == nullptr || user[0] == 0) return pg_fail(c, ErrorCode::invalid_argument, "pg: user is empty");
  if (database == nullptr || database[0] == 0) return pg_fail(c, ErrorCode::invalid_argument, "pg: database is empty");
  c.receive = static_cast<uint8_t*>(mem_alloc(kPgReceiveBufferBytes));
  if (c.receive == nullptr) return pg_fail(c, ErrorCode::out_of_memory, "pg: oom");
  c.receive_capacity = kPgReceiveBufferBytes;
  c.ca_data = ca_data;
  c.ca_length = ca_length;

  const uint16_t real_port = port == 0 ? 5432 : port;
  const Status connected = tcp_connect(host, real_port, timeout_ms, &c.socket);
  if (!connected.ok()) {
    pg_terminate(c);
    if (connected.code == ErrorCode::host_unreachable)
      return pg_fail(c, ErrorCode::io_error, "pg: cannot resolve host \"%.*s\"", 200, host);
    return pg_fail(c, ErrorCode::io_error, "pg: cannot connect to %.*s:%u", 200, host, unsigned{real_port});
  }

  // Short messages written back to back (a TLS Finished, then the start-up
  // packet) would otherwise wait out the server's delayed acknowledgement.
  (void)platform::socket_set_nodelay(c.socket.socket);

  Status s;
  if (sslmode != static_cast<int32_t>(PgSslMode::disable)) {
    const int32_t mode = sslmode == static_cast<int32_t>(PgSslMode::verify_full)
                             ? sslmode
                             : static_cast<int32_t>(PgSslMode::require);
    s = pg_tls_open(c, host, mode);
  }
  if (s.ok()) s = pg_startup_conversation(c, database, user, password);
  if (!s.ok()) pg_close_transport(c);
  return s;
}

int32_t pg_connect(const ZeqPgConnectParams* params, PgConnection** out, char* error, int32_t capacity) {
  if (error != nullptr && capacity > 0) error[0] = 0;
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || params == nullptr) {
    copy_error(error, capacity, "pg connect: params/out is null");
    return -static_cast<int32_t>(ErrorCode::invalid_argument);
  }
  if (params->version != 1) {
    copy_error(error, capacity, "pg connect: unsupported params version");
    return -static_cast<int32_t>(ErrorCode::version_mismatch);
  }
  net_use_allocator(NetAllocator::accounted);
  void* block = mem_alloc(sizeof(PgConnection));
  if (block == nullptr) {
    copy_error(error, capacity, "pg connect: out of memory");
    return -static_cast<int32_t>(ErrorCode::out_of_memory);
  }
  auto* c = new (block) PgConnection{};
  if (params->root_cert != nullptr && params->root_cert[0] != 0) {
    char text[256];
    const int32_t r = pg_read_root_ca(params->root_cert, &c->ca_block, &c->ca_block_length, text, sizeof text);
    if (r < 0) {
      if (r != -static_cast<int32_t>(ErrorCode::out_of_memory)) copy_error(error, capacity, text);
      pg_disconnect(c);
      return r;
    }
  }
  const Status s = pg_startup(*c, params->host, params->port, params->database, params->user, params->password,
                              params->sslmode, params->connect_timeout_ms, c->ca_block, c->ca_block_length);
  if (!s.ok()) {
    copy_error(error, capacity, c->message);
    pg_disconnect(c);
    return -static_cast<int32_t>(s.code);
  }
  *out = c;
  return 0;
}

}  // namespace zeq
