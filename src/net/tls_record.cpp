/*
 * Frames, seals and opens records between the caller's transport and the buffers of one
 * connection. Going out, tls_send_protected builds and encrypts a record in conn.record. Coming
 * in, bytes collect in conn.incoming, tls_next_record marks out one record there and
 * tls_open_record turns it into payload; tls_read_record and tls_read_handshake_record build on
 * that pair. Both directions take their nonce from a sequence counter in TrafficKeys, so records
 * must be sealed and opened in wire order.
 */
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
  // The counter belongs to the key: a fresh key starts again at 0, and resetting it under an old
  // key would repeat nonces.
  keys.sequence = 0;
  platform::wipe_secret(key, sizeof key);
}

// The 64-bit sequence is XORed big-endian into the last eight of the twelve iv bytes. Sequence 1
// changes only nonce[11], and sequence 256 only nonce[10].
void tls_record_nonce(const TrafficKeys& keys, uint8_t nonce[12]) {
  std::memcpy(nonce, keys.iv, 12);
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(keys.sequence >> (56 - 8 * i));
}

namespace {

// At least `count` unread bytes in the incoming buffer (count at most its
// size), the unread ones moved to its start first when the rest would not
// fit after them.
Status fill_incoming(TlsConnection& conn, size_t count) {
  while (conn.incoming_end - conn.incoming_pos < count) {
    // Moving the unread bytes only when the tail is too short saves copies. Since count fits the
    // buffer, room below is at least 1 on each pass, so a result of 0 from receive means a closed
    // connection and not a full buffer.
    if (sizeof conn.incoming - conn.incoming_pos < count) {
      const size_t rest = conn.incoming_end - conn.incoming_pos;
      if (rest != 0) std::memmove(conn.incoming, conn.incoming + conn.incoming_pos, rest);
      conn.incoming_pos = 0;
      conn.incoming_end = rest;
    }
    const size_t room = sizeof conn.incoming - conn.incoming_end;
    const int64_t got = conn.receive(conn.user, room, conn.incoming + conn.incoming_end);
    if (got < 0) return tls_fail(conn, "tls: socket receive failed");
    if (got == 0) return tls_fail(conn, "tls: server closed the connection");
    // A callback that claims more than it was offered is treated as broken.
    if (static_cast<uint64_t>(got) > room) return tls_fail(conn, "tls: socket receive failed");
    conn.incoming_end += static_cast<size_t>(got);
  }
  return status_ok();
}

}  // namespace

Status tls_send_protected(TlsConnection& conn, TrafficKeys& keys, uint8_t inner_type, size_t count,
                          const uint8_t* bytes) {
  // The 22 bytes are the 5-byte header, the inner type byte and the 16-byte tag. A count of 100
  // gives a length field of 117.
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
  // memmove lets the caller's bytes overlap conn.record.
  if (count != 0) std::memmove(body, bytes, count);
  body[count] = inner_type;
  uint8_t nonce[12];
  tls_record_nonce(keys, nonce);
  // Sealed in place, with the finished header as associated data; the header must therefore hold
  // its final length before this call.
  gcm_seal(keys.aes, sizeof nonce, nonce, kTlsRecordHeaderLength, header, inner, body, inner, body, kGcmTagLength,
           body + inner);
  // Advanced before the send, so a failed send cannot leave a used nonce to be used again.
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

Status tls_next_record(TlsConnection& conn, TlsRecordView& view) {
  Status s = fill_incoming(conn, kTlsRecordHeaderLength);
  if (!s) return s;
  const uint8_t* header = conn.incoming + conn.incoming_pos;
  const size_t body_length = static_cast<size_t>(header[3]) << 8 | header[4];
  // Refused before waiting for the body, because fill_incoming needs a count that the buffer can
  // hold.
  if (body_length > kTlsMaxRecordBody) return tls_fail(conn, "tls: oversized record");
  s = fill_incoming(conn, kTlsRecordHeaderLength + body_length);
  if (!s) return s;
  // The pointer is taken afresh, since the second fill may have moved the record to the start of
  // the buffer.
  view.header = conn.incoming + conn.incoming_pos;
  view.body = view.header + kTlsRecordHeaderLength;
  view.body_length = body_length;
  conn.incoming_pos += kTlsRecordHeaderLength + body_length;
  return status_ok();
}

size_t tls_record_room(const TlsRecordView& view, bool protected_records) {
  // A body shorter than the tag keeps its full length here, which avoids an unsigned wrap;
  // tls_open_record then refuses it.
  if (protected_records && view.body_length >= kGcmTagLength) return view.body_length - kGcmTagLength;
  return view.body_length;
}

Status tls_open_record(TlsConnection& conn, const TlsRecordView& view, bool protected_records, size_t capacity,
                       uint8_t* out, uint8_t& type, size_t& length) {
  const uint8_t outer = view.header[0];
  const size_t body_length = view.body_length;
  // This record type travels unencrypted even after keys are in force, so it is answered before
  // decryption and uses up no sequence number.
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
    ZEQ_INVARIANT(inner <= capacity, "tls_record: the opened record fits its buffer");
    uint8_t nonce[12];
    tls_record_nonce(keys, nonce);
    if (!gcm_open(keys.aes, sizeof nonce, nonce, kTlsRecordHeaderLength, view.header, inner, view.body, kGcmTagLength,
                  view.body + inner, capacity, out))
      return tls_fail(conn, "tls: record authentication failed (bad key/tag)");
    keys.sequence += 1;
    // The plaintext is content, one type byte, then optional zero padding, so the type is the last
    // nonzero byte. Five bytes 68 69 17 00 00 (hex) give end = 3, type 0x17 and length 2.
    size_t end = inner;
    while (end > 0 && out[end - 1] == 0) --end;
    if (end == 0) return tls_fail(conn, "tls: decrypted record has no content type");
    type = out[end - 1];
    length = end - 1;
    return status_ok();
  }
  ZEQ_INVARIANT(body_length <= capacity, "tls_record: the record fits its buffer");
  std::memcpy(out, view.body, body_length);
  type = outer;
  length = body_length;
  return status_ok();
}

Status tls_read_record(TlsConnection& conn, bool protected_records, uint8_t& type, size_t& length) {
  TlsRecordView view;
  const Status s = tls_next_record(conn, view);
  if (!s) return s;
  return tls_open_record(conn, view, protected_records, sizeof conn.plaintext, conn.plaintext, type, length);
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
  // Drops the consumed front of the flight. With flight_pos 10 and flight_end 30, the 20 unread
  // bytes move to the start; flight_end is reduced first because it serves as the length of the
  // move.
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
