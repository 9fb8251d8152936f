/*
 * Opens a TLS connection over caller callbacks and moves application data through it.
 * tls_client_open allocates and zeroes one record, runs the handshake in it, and either returns it
 * or copies out the error and releases it. tls_write and tls_read refuse to work until the
 * handshake has set established. What a read cannot deliver at once waits in plaintext between
 * app_pos and app_length.
 */
#include "net/tls_client.h"

#include <algorithm>
#include <cstring>

#include "net/net_alloc.h"
#include "net/tls_handshake.h"
#include "net/tls_record.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

// tls_read returns byte counts, so errors travel as negated codes while the text stays in the
// connection.
int64_t read_failed(TlsConnection& conn, const char* text) {
  tls_fail(conn, text);
  return -static_cast<int64_t>(ErrorCode::tls_error);
}

int64_t deliver(TlsConnection& conn, size_t capacity, uint8_t* buffer) {
  // A 1000-byte payload read with capacity 300 comes out as 300, 300, 300 and 100 bytes.
  const size_t count = std::min<size_t>(capacity, conn.app_length - conn.app_pos);
  std::memcpy(buffer, conn.plaintext + conn.app_pos, count);
  conn.app_pos += count;
  return static_cast<int64_t>(count);
}

}  // namespace

TlsConnection* tls_client_open(TlsSendFn send, TlsReceiveFn receive, void* user, size_t server_name_length,
                               const uint8_t* server_name, uint8_t verify_full, size_t ca_length, const uint8_t* ca,
                               size_t error_capacity, char* error) {
  auto* conn = static_cast<TlsConnection*>(net_alloc(sizeof(TlsConnection)));
  if (conn == nullptr) {
    if (error_capacity != 0) error[0] = 0;
    return nullptr;
  }
  // Zeroing supplies the starting state: empty buffers, sequence numbers at 0, no messages seen,
  // not established. The transcript still needs its own init.
  std::memset(static_cast<void*>(conn), 0, sizeof *conn);
  conn->send = send;
  conn->receive = receive;
  conn->user = user;
  conn->verify_full = verify_full;
  conn->server_name_length = server_name_length;
  conn->server_name = server_name;
  conn->ca_length = ca_length;
  conn->ca = ca;
  sha256_init(conn->transcript);
  const Status s = tls_handshake(*conn);
  // Borrowed for the handshake only.
  conn->server_name = nullptr;
  conn->server_name_length = 0;
  conn->ca = nullptr;
  conn->ca_length = 0;
  if (s) return conn;
  if (error_capacity != 0) {
    // With capacity 8, "tls: not established" is cut to "tls: no" and the NUL. The copy must come
    // before the release, which wipes the text.
    const size_t n = std::min(error_capacity - 1, std::strlen(conn->error));
    std::memcpy(error, conn->error, n);
    error[n] = 0;
  }
  tls_connection_release(conn);
  return nullptr;
}

Status tls_write(TlsConnection& conn, size_t count, const uint8_t* bytes) {
  if (!conn.established) return tls_fail(conn, "tls: not established");
  for (size_t done = 0; done < count;) {
    // 40000 bytes go out as records of 16384, 16384 and 7232; a failure midway leaves the earlier
    // ones sent.
    const size_t piece = std::min(count - done, kTlsMaxPlaintext);
    const Status s = tls_send_protected(conn, *conn.write_keys, kTlsApplicationData, piece, bytes + done);
    if (!s) return s;
    done += piece;
  }
  return status_ok();
}

int64_t tls_read(TlsConnection& conn, size_t capacity, uint8_t* buffer) {
  if (!conn.established) return read_failed(conn, "tls: not established");
  // Leftovers are served without touching the transport, so one call never joins two records.
  if (conn.app_pos < conn.app_length) return deliver(conn, capacity, buffer);
  conn.app_pos = conn.app_length = 0;
  for (;;) {
    TlsRecordView view;
    Status s = tls_next_record(conn, view);
    if (!s) return -static_cast<int64_t>(s.code);
    // A record the caller has room for is opened straight into its buffer;
    // one it would take in pieces waits in plaintext.
    const bool direct = tls_record_room(view, true) <= capacity;
    uint8_t* out = direct ? buffer : conn.plaintext;
    uint8_t type = 0;
    size_t length = 0;
    s = tls_open_record(conn, view, true, direct ? capacity : sizeof conn.plaintext, out, type, length);
    if (!s) return -static_cast<int64_t>(s.code);
    if (type == kTlsChangeCipherSpec || type == kTlsHandshake) continue;
    if (type == kTlsAlert) {
      // An alert is a level byte and a description byte; description 0 is close_notify.
      if (length >= 2 && out[1] == 0) return 0;
      return read_failed(conn, "tls: server alert");
    }
    if (type != kTlsApplicationData) return read_failed(conn, "tls: unexpected record type");
    // An empty data record is not the end of the stream: read on.
    if (length == 0) continue;
    if (direct) return static_cast<int64_t>(length);
    conn.app_length = length;
    conn.app_pos = 0;
    return deliver(conn, capacity, buffer);
  }
}

void tls_connection_release(TlsConnection* conn) {
  if (conn == nullptr) return;
  // Wiped before the free, while the block is still ours.
  platform::wipe_secret(conn, sizeof *conn);
  net_free(conn);
}

}  // namespace zeq
