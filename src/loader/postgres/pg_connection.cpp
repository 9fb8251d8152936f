/*
 * Builds outgoing protocol messages in one growing buffer, sends them over TLS or the plain
 * socket, ends the connection and loads the root certificate. A message is opened by
 * pg_begin_message, filled by the put calls and closed by pg_end_message, in that order, because
 * the length is known only at the end. Several messages may be queued before pg_flush sends them
 * together. The put calls return nothing: a refused growth is remembered in the buffer and
 * surfaces at the flush. The certificate reader needs no connection and reports through its own
 * error buffer.
 */
#include "loader/postgres/pg_connection.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "crypto/base64.h"
#include "net/net_alloc.h"
#include "net/tls_client.h"
#include "platform/file.h"
#include "platform/wipe.h"

namespace zeq {

Status pg_tls_send(TlsConnection& tls, const uint8_t* bytes, uint64_t length) {
  return tls_write(tls, static_cast<size_t>(length), bytes);
}

Outcome<uint64_t> pg_tls_recv(TlsConnection& tls, uint8_t* buffer, uint64_t capacity) {
  // A negative answer is a negated error code and becomes a Status again. Zero bytes passes as
  // success, so the caller must judge what an empty read means.
  const int64_t got = tls_read(tls, static_cast<size_t>(capacity), buffer);
  if (got < 0) return {status_of(static_cast<ErrorCode>(-got)), 0};
  return {status_ok(), static_cast<uint64_t>(got)};
}

void pg_tls_close(TlsConnection* tls) { tls_connection_release(tls); }

Status pg_fail(PgConnection& c, ErrorCode code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(c.message, sizeof c.message, format, args);
  va_end(args);
  c.last_error = static_cast<int32_t>(code);
  return status_of(code);
}

void pg_clear_error(PgConnection& c) {
  c.last_error = 0;
  c.message[0] = 0;
}

// ---- outgoing messages ----------------------------------------------------------

namespace {

// False leaves the bytes already queued in place but sets oom, so later appends are refused too
// and no message goes out with a hole in it. Capacity doubles: 1000 bytes queued and 3000 more
// need 4000, so a block of 1024 becomes 4096.
bool reserve(PgMessageBuffer& b, uint64_t more) {
  if (b.oom) return false;
  const uint64_t need = b.length + more;
  if (need < b.length) {
    b.oom = 1;
    return false;
  }
  if (need <= b.capacity) return true;
  uint64_t capacity = b.capacity == 0 ? kPgFirstSendBytes : b.capacity;
  while (capacity < need) {
    // Capacities are powers of two, so doubling once more from 2^63 would wrap to 0 and the loop
    // would never end.
    if (capacity > (uint64_t{1} << 62)) {
      b.oom = 1;
      return false;
    }
    capacity *= 2;
  }
  // A fresh block rather than a reallocation, so that the old one (which may
  // hold a password) is wiped before it goes back.
  auto* grown = static_cast<uint8_t*>(mem_alloc(capacity));
  if (grown == nullptr) {
    b.oom = 1;
    return false;
  }
  if (b.length > 0) std::memcpy(grown, b.data, b.length);
  if (b.data != nullptr) {
    platform::wipe_secret(b.data, b.capacity);
    mem_free(b.data);
  }
  b.data = grown;
  b.capacity = capacity;
  return true;
}

void store_be32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

// Keeps the block for the next messages. Wiping up to length is enough because appends write
// nowhere beyond it. Clearing oom here lets the connection build messages again after a failed
// flush.
void reset_buffer(PgMessageBuffer& b) {
  if (b.data != nullptr) platform::wipe_secret(b.data, b.length);
  b.length = 0;
  b.start = 0;
  b.oom = 0;
}

void free_buffers(PgConnection& c) {
  mem_free(c.receive);
  c.receive = nullptr;
  c.receive_capacity = c.received = c.consumed = 0;
  if (c.payload != nullptr) platform::wipe_secret(c.payload, c.payload_capacity);
  mem_free(c.payload);
  c.payload = nullptr;
  c.payload_capacity = c.payload_length = 0;
  if (c.send.data != nullptr) platform::wipe_secret(c.send.data, c.send.capacity);
  mem_free(c.send.data);
  c.send = PgMessageBuffer{};
}

}  // namespace

// Leaves four zero bytes where the length will go and remembers their offset. The type byte lies
// before that offset because the protocol's length counts itself but not the type.
void pg_begin_message(PgMessageBuffer& b, uint8_t type) {
  if (type != 0) pg_put_bytes(b, &type, 1);
  b.start = b.length;
  pg_put_u32(b, 0);
}

void pg_put_bytes(PgMessageBuffer& b, const void* bytes, uint64_t length) {
  if (length == 0 || !reserve(b, length)) return;
  std::memcpy(b.data + b.length, bytes, length);
  b.length += length;
}

void pg_put_text(PgMessageBuffer& b, std::string_view text) {
  pg_put_bytes(b, text.data(), text.size());
  const uint8_t nul = 0;
  pg_put_bytes(b, &nul, 1);
}

void pg_put_u32(PgMessageBuffer& b, uint32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, value);
  pg_put_bytes(b, bytes, 4);
}

void pg_end_message(PgMessageBuffer& b) {
  // After a refused growth the length slot may not exist, so nothing is patched.
  if (b.oom || b.length < b.start + 4) return;
  // For the query "SELECT 1" this is 4 for the length itself, 8 characters and the NUL: 13, while
  // 14 bytes go out with the type byte.
  const uint64_t length = b.length - b.start;
  if (length > UINT32_MAX) {
    b.oom = 1;
    return;
  }
  store_be32(b.data + b.start, static_cast<uint32_t>(length));
}

void pg_put_ssl_request(PgMessageBuffer& b) {
  pg_begin_message(b, 0);
  pg_put_u32(b, kPgSslRequestCode);
  pg_end_message(b);
}

void pg_put_startup_message(PgMessageBuffer& b, const char* user, const char* database) {
  pg_begin_message(b, 0);
  pg_put_u32(b, kPgProtocol30);
  const char* pairs[][2] = {{"user", user},
                            {"database", database},
                            {"client_encoding", "UTF8"},
                            {"application_name", "zeq"},
                            {"DateStyle", "ISO, MDY"}};
  for (const auto& pair : pairs) {
    pg_put_text(b, pair[0]);
    pg_put_text(b, pair[1] == nullptr ? "" : pair[1]);
  }
  // An empty name, a lone NUL, ends the list of pairs. A null user or database above goes out as
  // an empty value, which keeps names and values in step.
  pg_put_text(b, "");
  pg_end_message(b);
}

void pg_put_password_message(PgMessageBuffer& b, const char* password) {
  pg_begin_message(b, 'p');
  pg_put_text(b, password == nullptr ? "" : password);
  pg_end_message(b);
}

void pg_put_sasl_initial_response(PgMessageBuffer& b, const char* mechanism, const void* data, uint32_t length) {
  pg_begin_message(b, 'p');
  pg_put_text(b, mechanism);
  pg_put_u32(b, length);
  pg_put_bytes(b, data, length);
  pg_end_message(b);
}

// Unlike the initial response, the data carries no length of its own; it runs to the end of the
// message.
void pg_put_sasl_response(PgMessageBuffer& b, const void* data, uint64_t length) {
  pg_begin_message(b, 'p');
  pg_put_bytes(b, data, length);
  pg_end_message(b);
}

void pg_put_query(PgMessageBuffer& b, const char* query) {
  pg_begin_message(b, 'Q');
  pg_put_text(b, query == nullptr ? "" : query);
  pg_end_message(b);
}

void pg_put_terminate(PgMessageBuffer& b) {
  pg_begin_message(b, 'X');
  pg_end_message(b);
}

Status pg_flush(PgConnection& c) {
  PgMessageBuffer& b = c.send;
  // The whole queue is dropped, complete messages included, since a cut one would leave the server
  // waiting for bytes that never come.
  if (b.oom) {
    reset_buffer(b);
    return pg_fail(c, ErrorCode::out_of_memory, "pg: message buffer oom");
  }
  bool sent;
  if (c.tls != nullptr && c.stand_ins.wire != nullptr) {
    sent = true;
  } else if (c.tls != nullptr) {
    sent = pg_tls_send(*c.tls, b.data, b.length).ok();
  } else if (c.socket.socket == platform::kNoSocket) {
    sent = false;
  } else {
    sent = b.length == 0 || tcp_send(c.socket, static_cast<size_t>(b.length), b.data);
  }
  // Emptied whether or not the send worked, so a failed message is not sent again by the next
  // flush.
  reset_buffer(b);
  if (!sent) return pg_fail(c, ErrorCode::io_error, "pg: network send failed");
  return status_ok();
}

// ---- ending ---------------------------------------------------------------------

void pg_close_transport(PgConnection& c) {
  // With a wire feed the tls pointer only marks the route, so it is cleared without being
  // released.
  if (c.tls != nullptr && c.stand_ins.wire == nullptr) pg_tls_close(c.tls);
  c.tls = nullptr;
  tcp_close(&c.socket);
  c.connected = 0;
}

void pg_terminate(PgConnection& c) {
  // Bytes still queued go out ahead of Terminate. The result is ignored because the connection
  // ends either way.
  if (c.connected) {
    pg_put_terminate(c.send);
    (void)pg_flush(c);
  }
  pg_close_transport(c);
  free_buffers(c);
}

void pg_disconnect(PgConnection* c) {
  if (c == nullptr) return;
  pg_terminate(*c);
  // Freed after the transport has ended, as ca_data points into this block. The destructor is run
  // by hand below because the record's memory goes back through mem_free, not delete.
  mem_free(c->ca_block);
  c->~PgConnection();
  mem_free(c);
}

// ---- root CA file ---------------------------------------------------------------

namespace {

int32_t ca_fail(char* error, size_t capacity, ErrorCode code, const char* text) {
  if (error != nullptr && capacity > 0) std::snprintf(error, capacity, "%s", text);
  return -static_cast<int32_t>(code);
}

}  // namespace

// The outputs are cleared first and set only on success, so a failure leaves null and 0 and the
// caller has nothing to free.
int32_t pg_read_root_ca(const char* path, uint8_t** data, uint64_t* length, char* error, size_t capacity) {
  *data = nullptr;
  *length = 0;
  if (error != nullptr && capacity > 0) error[0] = 0;
  int fd = -1;
  if (path == nullptr || platform::file_open(path, platform::OpenMode::read_only, &fd) != 0)
    return ca_fail(error, capacity, ErrorCode::io_error, "pg connect: cannot open root CA file");
  int64_t size = 0;
  if (platform::file_size(fd, &size) != 0 || size <= 0 || static_cast<uint64_t>(size) > kPgMaxRootCaBytes) {
    platform::file_close(fd);
    return ca_fail(error, capacity, ErrorCode::io_error, "pg connect: root CA file is empty or too large");
  }
  auto* file = static_cast<uint8_t*>(mem_alloc(static_cast<uint64_t>(size) + 1));
  if (file == nullptr) {
    platform::file_close(fd);
    return -static_cast<int32_t>(ErrorCode::out_of_memory);
  }
  uint64_t done = 0;
  const int read_error = platform::file_pread(fd, 0, file, static_cast<uint64_t>(size), &done);
  platform::file_close(fd);
  // A file that shrank after its size was taken gives a short read, which counts as a failure.
  if (read_error != 0 || done != static_cast<uint64_t>(size)) {
    mem_free(file);
    return ca_fail(error, capacity, ErrorCode::io_error, "pg connect: cannot read root CA file");
  }
  file[size] = 0;

  const std::string_view text(reinterpret_cast<const char*>(file), static_cast<size_t>(size));
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const size_t begin = text.find(kBegin);
  // The search starts behind the begin marker, so an end marker standing earlier in the file is
  // not paired with it.
  const size_t end = begin == std::string_view::npos ? begin : text.find(kEnd, begin + kBegin.size());
  if (end == std::string_view::npos) {
    *data = file;
    *length = static_cast<uint64_t>(size);
    return 0;
  }
  // Gathered in place: the Base64 text is never longer than the file.
  size_t count = 0;
  // Reads and writes share the block. The write index starts at 0 and the read index behind the
  // marker, so no unread character is overwritten.
  char* gathered = reinterpret_cast<char*>(file);
  for (size_t i = begin + kBegin.size(); i < end; ++i) {
    const char ch = text[i];
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    gathered[count++] = ch;
  }
  if (count % 4 != 0) {
    mem_free(file);
    return ca_fail(error, capacity, ErrorCode::source_malformed, "pg connect: malformed PEM root CA");
  }
  // Four characters give at most three bytes, so 1600 characters reserve 1203. The extra three
  // keep the size above zero for an empty body.
  const uint64_t der_capacity = count / 4 * 3 + 3;
  auto* der = static_cast<uint8_t*>(mem_alloc(der_capacity));
  if (der == nullptr) {
    mem_free(file);
    return -static_cast<int32_t>(ErrorCode::out_of_memory);
  }
  const int64_t decoded = base64_decode(count, gathered, static_cast<size_t>(der_capacity), der);
  mem_free(file);
  if (decoded < 0) {
    mem_free(der);
    return ca_fail(error, capacity, ErrorCode::source_malformed, "pg connect: cannot base64-decode the PEM root CA");
  }
  *data = der;
  *length = static_cast<uint64_t>(decoded);
  return 0;
}

}  // namespace zeq
