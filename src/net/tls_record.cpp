#include "net/tls_record.h"

#include <cstdio>
#include <cstring>

#include "core/invariant.h"
#include "crypto/hmac_kdf.h"
#include "platform/wipe.h"

namespace zeq {

Status tls_fail(TlsConnection& conn, const char* text) {
  std::snprintf(conn.error, sizeof conn.error, "%s", text);
  return status_of(ErrorCode::tls_error);
}

void tls_derive_traffic_keys(const uint8_t secret[kTlsSecretLength], TrafficKeys& keys) {
  uint8_t key[16];
  hkdf_expand_label(kTlsSecretLength, secret, 3, "key", 0, nullptr, sizeof key, key);
  hkdf_expand_label(kTlsSecretLength, secret, 2, "iv", 0, nullptr, sizeof keys.iv, keys.iv);
  aes_expand_key(keys.aes, sizeof key, key);
  keys.sequence = 0;
  platform::wipe_secret(key, sizeof key);
}

void tls_record_nonce(const TrafficKeys& keys, uint8_t nonce[12]) {
  std::memcpy(nonce, keys.iv, 12);
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(keys.sequence >> (56 - 8 * i));
}

Status tls_recv_exact(TlsConnection& conn, size_t count, uint8_t* buffer) {
  size_t have = 0;
  while (have < count) {
    const int64_t got = conn.receive(conn.user, count - have, buffer + have);
    if (got < 0) return tls_fail(conn, "tls: socket receive failed");
    if (got == 0) return tls_fail(conn, "tls: server closed the connection");
    // A callback that claims more than it was offered is treated as broken.
    if (static_cast<uint64_t>(got) > count - have) return tls_fail(conn, "tls: socket receive failed");
    have += static_cast<size_t>(got);
  }
  return status_ok();
}

Status tls_send_protected(TlsConnection& conn, TrafficKeys& keys, uint8_t inner_type, size_t count,
                          const uint8_t* bytes) {
  ZEQ_INVARIANT(count + 22 <= sizeof conn.record, "tls_record: protected payload fits the record buffer");
  uint8_t* header = conn.record;
  uint8_t* body = conn.record + kTlsRecordHeaderLength;
  const size_t inner = count + 1;
  const size_t length = inner + kGcmTagLength;
  header[0] = kTlsApplicationData;
  header[1] = 0x03;
  header[2] = 0x03;
  header[3] = static_cast<uint8_t>(length >> 8);
  header[4] = static_cast<uint8_t>(length);
  if (count != 0) std::memmove(body, bytes, count);
  body[count] = inner_type;
  uint8_t nonce[12];
  tls_record_nonce(keys, nonce);
  gcm_seal(keys.aes, sizeof nonce, nonce, kTlsRecordHeaderLength, header, inner, body, inner, body, kGcmTagLength,
           body + inner);
  keys.sequence += 1;
  if (!conn.send(conn.user, kTlsRecordHeaderLength + length, conn.record))
    return tls_fail(conn, "tls: socket send failed");
  return status_ok();
}

Status tls_send_plaintext_handshake(TlsConnection& conn, size_t count, const uint8_t* bytes) {
  const uint8_t header[5] = {kTlsHandshake, 0x03, 0x01, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  if (!conn.send(conn.user, sizeof header, header) || !conn.send(conn.user, count, bytes))
    return tls_fail(conn, "tls: socket send failed");
  return status_ok();
}

Status tls_send_change_cipher_spec(TlsConnection& conn) {
  static const uint8_t kRecord[6] = {kTlsChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
  if (!conn.send(conn.user, sizeof kRecord, kRecord)) return tls_fail(conn, "tls: socket send failed");
  return status_ok();
}

Status tls_read_record(TlsConnection& conn, bool protected_records, uint8_t& type, size_t& length) {
  uint8_t header[kTlsRecordHeaderLength];
  Status s = tls_recv_exact(conn, sizeof header, header);
  if (!s) return s;
  const size_t body_length = static_cast<size_t>(header[3]) << 8 | header[4];
  if (body_length > kTlsMaxRecordBody) return tls_fail(conn, "tls: oversized record");
  s = tls_recv_exact(conn, body_length, conn.record);
  if (!s) return s;
  const uint8_t outer = header[0];
  if (outer == kTlsChangeCipherSpec) {
    type = kTlsChangeCipherSpec;
    length = 0;
    return status_ok();
  }
  if (protected_records) {
    if (outer != kTlsApplicationData) return tls_fail(conn, "tls: unexpected encrypted record type");
    if (body_length < kGcmTagLength) return tls_fail(conn, "tls: encrypted record too short");
    TrafficKeys& keys = *conn.read_keys;
    const size_t inner = body_length - kGcmTagLength;
    uint8_t nonce[12];
    tls_record_nonce(keys, nonce);
    if (!gcm_open(keys.aes, sizeof nonce, nonce, sizeof header, header, inner, conn.record, kGcmTagLength,
                  conn.record + inner, sizeof conn.plaintext, conn.plaintext))
      return tls_fail(conn, "tls: record authentication failed (bad key/tag)");
    keys.sequence += 1;
    size_t end = inner;
    while (end > 0 && conn.plaintext[end - 1] == 0) --end;
    if (end == 0) return tls_fail(conn, "tls: decrypted record has no content type");
    type = conn.plaintext[end - 1];
    length = end - 1;
    return status_ok();
  }
  std::memcpy(conn.plaintext, conn.record, body_length);
  type = outer;
  length = body_length;
  return status_ok();
}

Status tls_read_handshake_record(TlsConnection& conn) {
  uint8_t type = 0;
  size_t length = 0;
  do {
    Status s = tls_read_record(conn, conn.protected_records != 0, type, length);
    if (!s) return s;
  } while (type == kTlsChangeCipherSpec);
  if (type == kTlsAlert) return tls_fail(conn, "tls: server sent an alert during the handshake");
  if (type != kTlsHandshake) return tls_fail(conn, "tls: expected a handshake record");
  if (conn.flight_end + length > sizeof conn.flight) return tls_fail(conn, "tls: handshake flight too large");
  if (conn.flight_pos != 0) {
    conn.flight_end -= conn.flight_pos;
    std::memmove(conn.flight, conn.flight + conn.flight_pos, conn.flight_end);
    conn.flight_pos = 0;
  }
  std::memcpy(conn.flight + conn.flight_end, conn.plaintext, length);
  conn.flight_end += length;
  return status_ok();
}

}  // namespace zeq
