// The TLS 1.3 record layer under the handshake and the data calls: reads
// from the caller's transport in large pieces, the 5-byte record header,
// AES-128-GCM protection under per-direction traffic keys, the inner content
// type, and the gathering of handshake messages into the connection's flight
// buffer.
//
// Invariants:
// 1. A TrafficKeys sequence advances only after a successful seal or open,
//    so a refused record leaves the keys as they were.
// 2. Once protected_records is 1, every record read is either a
//    change_cipher_spec (skipped by the callers) or a protected record; an
//    unprotected handshake or alert record is refused.
// 3. Nothing here allocates: every buffer is inside the TlsConnection.
//
// Every call returns Status 50005 with the text in the connection's error on
// failure; no alert is ever sent. One thread per connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "net/tls_connection.h"

namespace zeq {

// Sets the connection's error text and answers tls_error.
Status tls_fail(TlsConnection& conn, const char* text);

void tls_derive_traffic_keys(const uint8_t secret[kTlsSecretLength], TrafficKeys& keys);
void tls_record_nonce(const TrafficKeys& keys, uint8_t nonce[12]);

// count at most kTlsRecordBuffer - 22 (callers send at most 2^14).
Status tls_send_protected(TlsConnection& conn, TrafficKeys& keys, uint8_t inner_type, size_t count,
                          const uint8_t* bytes);
Status tls_send_plaintext_handshake(TlsConnection& conn, size_t count, const uint8_t* bytes);
Status tls_send_change_cipher_spec(TlsConnection& conn);

// The next whole record, header and body, in the incoming buffer: valid
// until the next read of the connection.
struct TlsRecordView {
  const uint8_t* header = nullptr;
  const uint8_t* body = nullptr;
  size_t body_length = 0;
};
Status tls_next_record(TlsConnection& conn, TlsRecordView& view);
// The payload length once opened: a protected body less its tag, else the body.
size_t tls_record_room(const TlsRecordView& view, bool protected_records);
// Opens the record into `out` (capacity at least tls_record_room): its
// content type (the inner one for a protected record) and payload length. A
// change_cipher_spec writes nothing. Bytes of `out` past the payload are
// overwritten as well.
Status tls_open_record(TlsConnection& conn, const TlsRecordView& view, bool protected_records, size_t capacity,
                       uint8_t* out, uint8_t& type, size_t& length);
// One record: its content type and payload length, the payload in
// conn.plaintext.
Status tls_read_record(TlsConnection& conn, bool protected_records, uint8_t& type, size_t& length);
// Appends the next handshake payload to conn.flight, skipping
// change_cipher_spec records.
Status tls_read_handshake_record(TlsConnection& conn);

}  // namespace zeq
