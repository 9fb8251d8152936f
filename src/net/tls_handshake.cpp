/*
 * Runs the client side of a TLS 1.3 handshake and leaves the connection holding application keys.
 * tls_handshake drives the order: draw keys, send ClientHello, read ServerHello, derive handshake
 * keys, read and check the server's flight, then send Finished and switch keys. Handshake messages
 * in both directions up to the server's Finished go through one running transcript hash, and
 * secrets and checks depend on the exact moment it is sampled. Received messages are gathered in
 * conn.flight, which must be empty whenever the read keys change. An error return leaves
 * established at 0.
 */
#include "net/tls_handshake.h"

#include <cstring>

#include "crypto/hmac_kdf.h"
#include "crypto/p256_ecdh.h"
#include "crypto/sha2.h"
#include "crypto/x25519.h"
#include "net/tls_record.h"
#include "net/tls_verify.h"
#include "platform/random.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

// Type bytes that open a handshake message's four-byte header; the other three bytes are the body
// length.
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;

// Appends through a bounds test; an overrun latches and nothing more is written.
struct Writer {
  uint8_t* out;
  size_t capacity;
  size_t length = 0;
  bool overflow = false;

  void bytes(size_t count, const uint8_t* from) {
    // length never exceeds capacity, so the subtraction cannot wrap, whereas length + count could.
    if (overflow || count > capacity - length) {
      overflow = true;
      return;
    }
    std::memcpy(out + length, from, count);
    length += count;
  }
  void u8(uint32_t v) {
    // Keeps the low byte only, which lets u16 and u24 pass shifted values: u24(0x012345) writes 01
    // 23 45.
    const uint8_t b = static_cast<uint8_t>(v);
    bytes(1, &b);
  }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u24(uint32_t v) {
    u8(v >> 16);
    u16(v);
  }
};

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// The transcript takes the four-byte message header and the body, but no record headers.
void hash_message(TlsConnection& conn, size_t length, const uint8_t* message) {
  sha256_update(conn.transcript, length, message);
}

// Gathers the next whole handshake message from the flight, reading records
// as needed; hashes and consumes it. The body stays valid until the next read.
Status next_message(TlsConnection& conn, uint8_t& type, size_t& length, const uint8_t*& body) {
  for (;;) {
    const size_t have = conn.flight_end - conn.flight_pos;
    if (have >= 4) {
      const uint8_t* head = conn.flight + conn.flight_pos;
      const size_t body_length = static_cast<size_t>(head[1]) << 16 | static_cast<size_t>(head[2]) << 8 | head[3];
      // A header of 0b 00 10 02 announces 4098 body bytes, so the message is complete once 4102
      // are there. Until then nothing is consumed, and another record is read; one record may also
      // hold several messages.
      if (have >= 4 + body_length) {
        type = head[0];
        length = body_length;
        body = head + 4;
        hash_message(conn, 4 + body_length, head);
        conn.flight_pos += 4 + body_length;
        return status_ok();
      }
    }
    Status s = tls_read_handshake_record(conn);
    if (!s) return s;
  }
}

// Handshake messages must not straddle a change of keys: bytes left over
// from the record that ended a phase were protected by the old keys.
Status require_flight_empty(TlsConnection& conn) {
  if (conn.flight_pos != conn.flight_end) return tls_fail(conn, "tls: handshake data past a key change");
  conn.flight_pos = conn.flight_end = 0;
  return status_ok();
}

Status draw_key_shares(TlsConnection& conn) {
  // Both key pairs are made up front because ClientHello offers both groups and the server picks
  // one later.
  if (!platform::random_bytes(conn.x25519_private, sizeof conn.x25519_private))
    return tls_fail(conn, "tls: no entropy for the ECDH key");
  // The X25519 base point is the coordinate 9, little-endian, so the rest of the array is zero.
  static const uint8_t kBasePoint[32] = {9};
  x25519(sizeof conn.x25519_public, conn.x25519_public, sizeof conn.x25519_private, conn.x25519_private,
         sizeof kBasePoint, kBasePoint);
  // Out-of-range draws are rare (about 2^-32): draw again.
  for (int attempt = 0;; ++attempt) {
    // At most 64 draws are made; a generator that keeps giving unusable keys ends in an error
    // instead of an endless loop.
    if (attempt == 64 || !platform::random_bytes(conn.p256_private, sizeof conn.p256_private))
      return tls_fail(conn, "tls: no entropy for the ECDH key");
    if (p256_public_key(conn.p256_private, conn.p256_public)) break;
  }
  return status_ok();
}

Status shared_secret(TlsConnection& conn, const TlsServerShare& share, uint8_t out[32]) {
  // tls_parse_server_hello lets through only the two offered groups with their right key lengths,
  // so anything but X25519 here is secp256r1.
  if (share.group == kTlsGroupX25519) {
    if (!x25519(32, out, sizeof conn.x25519_private, conn.x25519_private, share.length, share.key))
      return tls_fail(conn, "tls: x25519 failed");
  } else if (!p256_ecdh(conn.p256_private, share.length, share.key, out)) {
    return tls_fail(conn, "tls: secp256r1 failed");
  }
  return status_ok();
}

// Keeps the CertificateVerify for the verify-full check.
Status keep_certificate_verify(TlsConnection& conn, size_t length, const uint8_t* body, const uint8_t before[32]) {
  if (length <= 3) return tls_fail(conn, "tls: malformed CertificateVerify");
  // The body is a two-byte scheme, a two-byte length and the signature: 71 signature bytes need a
  // body of at least 75. The length is checked before the copy into the fixed buffer.
  const size_t signature_length = be16(body + 2);
  if (signature_length < 1 || signature_length > kTlsMaxSignature || length < signature_length + 4)
    return tls_fail(conn, "tls: bad CertificateVerify signature length");
  conn.verify_scheme = static_cast<uint16_t>(be16(body));
  std::memcpy(conn.verify_signature, body + 4, signature_length);
  conn.verify_signature_length = signature_length;
  // The signature covers the transcript up to but not including this message, so the earlier hash
  // has to be stored; the running one has already moved on.
  std::memcpy(conn.verify_transcript, before, 32);
  conn.have_certificate_verify = 1;
  return status_ok();
}

void finished_mac(const uint8_t traffic_secret[32], const uint8_t transcript_hash[32], uint8_t out[32]) {
  uint8_t key[32];
  // The MAC key is expanded from one side's handshake traffic secret. The server's secret checks
  // its Finished, and the client's makes ours.
  hkdf_expand_label(32, traffic_secret, 8, "finished", 0, nullptr, sizeof key, key);
  hmac_sha256(sizeof key, key, 32, transcript_hash, 32, out);
  platform::wipe_secret(key, sizeof key);
}

}  // namespace

// Order: EncryptedExtensions first; then Certificate and CertificateVerify
// together or not at all; then Finished. Anything else, or a repeat, is refused.
Status tls_read_server_flight(TlsConnection& conn) {
  for (;;) {
    uint8_t before[32];
    // Sampled before next_message, which hashes the message it returns. CertificateVerify and
    // Finished both authenticate what came before them, so a later sample would not match.
    tls_transcript_hash(conn, before);
    uint8_t type = 0;
    size_t length = 0;
    const uint8_t* body = nullptr;
    Status s = next_message(conn, type, length, body);
    if (!s) return s;
    // Starts false so that an unknown type falls through the switch and is refused.
    bool in_order = false;
    switch (type) {
      case kEncryptedExtensions:
        in_order = !conn.seen_encrypted_extensions;
        conn.seen_encrypted_extensions = 1;
        break;
      case kCertificate:
        in_order = conn.seen_encrypted_extensions && !conn.seen_certificate;
        conn.seen_certificate = 1;
        break;
      case kCertificateVerify:
        in_order = conn.seen_certificate && !conn.seen_certificate_verify;
        conn.seen_certificate_verify = 1;
        break;
      case kFinished:
        // Equal flags mean both or neither: a Certificate without its CertificateVerify gives 1
        // against 0 and is refused.
        in_order = conn.seen_encrypted_extensions && conn.seen_certificate == conn.seen_certificate_verify;
        break;
      default: break;
    }
    if (!in_order) return tls_fail(conn, "tls: unexpected handshake message in server flight");
    // Without verify_full the certificate messages are still ordered and hashed but not kept. A
    // body too long for the buffer leaves have_certificate at 0.
    if (type == kCertificate && conn.verify_full && length <= sizeof conn.certificate_message) {
      std::memcpy(conn.certificate_message, body, length);
      conn.certificate_message_length = length;
      conn.have_certificate = 1;
    }
    if (type == kCertificateVerify && conn.verify_full) {
      s = keep_certificate_verify(conn, length, body, before);
      if (!s) return s;
    }
    if (type == kFinished) {
      if (length != 32) return tls_fail(conn, "tls: bad server Finished length");
      uint8_t expected[32];
      finished_mac(conn.server_handshake_secret, before, expected);
      // Compared in constant time, so timing does not show how many leading bytes matched.
      const bool match = constant_time_equal(32, expected, body);
      platform::wipe_secret(expected, sizeof expected);
      if (!match) return tls_fail(conn, "tls: server Finished verification failed");
      return require_flight_empty(conn);
    }
  }
}

bool tls_sends_server_name(size_t length, const uint8_t* name) {
  if (length == 0) return false;
  bool digits_and_dots = true;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == ':') return false;
    if (name[i] != '.' && (name[i] < '0' || name[i] > '9')) digits_and_dots = false;
  }
  return !digits_and_dots;
}

Status tls_build_client_hello(TlsConnection& conn, size_t name_length, const uint8_t* name, size_t capacity,
                              uint8_t* buffer, size_t& length) {
  const bool with_name = tls_sends_server_name(name_length, name);
  // A name that cannot be framed in 16-bit lengths cannot be sent.
  if (with_name && name_length > 0xffff - 5) return tls_fail(conn, "tls: ClientHello buffer overflow");
  uint8_t random[32];
  if (!platform::random_bytes(random, sizeof random)) return tls_fail(conn, "tls: no entropy for ClientHello random");
  if (!platform::random_bytes(conn.session_id, sizeof conn.session_id))
    return tls_fail(conn, "tls: no entropy for ClientHello random");

  constexpr size_t kShares = 2 + (4 + 32) + (4 + kTlsP256PublicLength);
  // Lengths are written ahead of their contents, so these sums must match the bytes written below.
  // kShares is 2 + 36 + 69 = 107 and the fixed extensions come to 148; an 11-byte name adds 20,
  // making 168.
  constexpr size_t kFixedExtensions = 7 + 10 + 20 + 4 + kShares;
  const size_t extensions = kFixedExtensions + (with_name ? 9 + name_length : 0);
  Writer w{buffer, capacity};
  w.u8(kClientHello);
  // 75 counts the body outside the extensions: version 2, random 32, session id 33, suites 4,
  // compression 2 and the extensions length 2.
  w.u24(static_cast<uint32_t>(75 + extensions));
  // The legacy version field stays at the TLS 1.2 value; TLS 1.3 is negotiated in an extension.
  w.u16(0x0303);
  w.bytes(32, random);
  w.u8(32);
  w.bytes(32, conn.session_id);
  w.u16(2);
  w.u16(kTlsAes128GcmSha256);
  w.u8(1);
  w.u8(0);
  w.u16(static_cast<uint32_t>(extensions));
  // This table and the two after it enter kFixedExtensions as 7, 10 and 20 bytes, so a change in
  // size has to be made there too.
  static const uint8_t kVersions[] = {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04};
  w.bytes(sizeof kVersions, kVersions);
  static const uint8_t kGroups[] = {0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x1d, 0x00, 0x17};
  w.bytes(sizeof kGroups, kGroups);
  static const uint8_t kSchemes[] = {0x00, 0x0d, 0x00, 0x10, 0x00, 0x0e, 0x04, 0x03, 0x08, 0x04,
                                     0x04, 0x01, 0x08, 0x05, 0x08, 0x06, 0x05, 0x03, 0x06, 0x01};
  w.bytes(sizeof kSchemes, kSchemes);
  w.u16(0x0033);
  w.u16(kShares);
  // The list length leaves out its own two bytes: 105 of the 107.
  w.u16(kShares - 2);
  w.u16(kTlsGroupX25519);
  w.u16(32);
  w.bytes(32, conn.x25519_public);
  w.u16(kTlsGroupSecp256r1);
  w.u16(kTlsP256PublicLength);
  w.bytes(kTlsP256PublicLength, conn.p256_public);
  if (with_name) {
    w.u16(0x0000);
    w.u16(static_cast<uint32_t>(name_length + 5));
    w.u16(static_cast<uint32_t>(name_length + 3));
    w.u8(0);
    w.u16(static_cast<uint32_t>(name_length));
    w.bytes(name_length, name);
  }
  platform::wipe_secret(random, sizeof random);
  if (w.overflow) return tls_fail(conn, "tls: ClientHello buffer overflow");
  length = w.length;
  return status_ok();
}

Status tls_parse_server_hello(TlsConnection& conn, size_t length, const uint8_t* body, TlsServerShare& share) {
  // 35 bytes reach through version, random and the session id length, which is read next.
  if (length < 35) return tls_fail(conn, "tls: short ServerHello");
  uint8_t retry[32];
  // A HelloRetryRequest is a ServerHello whose random is the SHA-256 of this text.
  sha256(17, "HelloRetryRequest", sizeof retry, retry);
  if (std::memcmp(body + 2, retry, 32) == 0)
    return tls_fail(conn, "tls: server sent HelloRetryRequest (unsupported group?) - not handled");
  const size_t s = body[34];
  // With the session id of s bytes the fixed fields take s + 40, so the suite at 35 + s and the
  // extensions length at 38 + s are readable after this test.
  if (length < s + 40) return tls_fail(conn, "tls: malformed ServerHello");
  if (s != sizeof conn.session_id || std::memcmp(body + 35, conn.session_id, s) != 0)
    return tls_fail(conn, "tls: ServerHello did not echo the legacy session id");
  if (be16(body + 35 + s) != kTlsAes128GcmSha256)
    return tls_fail(conn, "tls: server chose an unsupported cipher suite");
  // With s = 32 and 46 bytes of extensions, they run from offset 72 to end = 118.
  const size_t end = s + 40 + be16(body + 38 + s);
  if (end > length) return tls_fail(conn, "tls: ServerHello extensions overflow");
  if (end - (s + 40) < 4) return tls_fail(conn, "tls: ServerHello without supported_versions (not TLS 1.3)");
  bool version_seen = false;
  bool share_seen = false;
  size_t at = s + 40;
  // data_length is checked against what is left, so at never passes end and the unsigned
  // difference cannot wrap. Extensions of other kinds are stepped over.
  while (end - at >= 4) {
    const uint32_t kind = be16(body + at);
    const size_t data_length = be16(body + at + 2);
    const uint8_t* data = body + at + 4;
    if (data_length > end - at - 4) return tls_fail(conn, "tls: ServerHello extension overflow");
    if (kind == 0x002b) {
      if (data_length != 2 || be16(data) != 0x0304) return tls_fail(conn, "tls: server did not select TLS 1.3");
      version_seen = true;
    } else if (kind == 0x0033) {
      if (data_length < 4) return tls_fail(conn, "tls: short key_share");
      const uint32_t group = be16(data);
      const size_t key_length = be16(data + 2);
      // Tying each group to its one key length bounds the copy into share.key to 32 or 65 bytes.
      const bool x25519_share = group == kTlsGroupX25519 && key_length == 32;
      const bool p256_share = group == kTlsGroupSecp256r1 && key_length == kTlsP256PublicLength;
      if (!(x25519_share || p256_share) || data_length < 4 + key_length)
        return tls_fail(conn, "tls: server key_share is not x25519/32 or secp256r1/65");
      share.group = static_cast<uint16_t>(group);
      share.length = key_length;
      std::memcpy(share.key, data + 4, key_length);
      share_seen = true;
    }
    at += 4 + data_length;
  }
  if (!version_seen) return tls_fail(conn, "tls: ServerHello without supported_versions (not TLS 1.3)");
  if (!share_seen) return tls_fail(conn, "tls: ServerHello without a key_share");
  return status_ok();
}

void tls_transcript_hash(const TlsConnection& conn, uint8_t out[32]) {
  // Finishing consumes a hash state, so a copy is finished and the running transcript can take
  // more messages.
  Sha256State copy = conn.transcript;
  sha256_finish(copy, 32, out);
}

void hkdf_extract(size_t salt_length, const uint8_t* salt, size_t key_length, const uint8_t* key, uint8_t out[32]) {
  static const uint8_t kZeros[32] = {};
  // HKDF defines a missing salt as a hash length of zeros.
  if (salt_length == 0) {
    salt_length = sizeof kZeros;
    salt = kZeros;
  }
  hmac_sha256(salt_length, salt, key_length, key, 32, out);
}

// The "derived" step between two extracts: its output salts the next one, with the hash of an
// empty transcript as context.
void tls_derive_secret_empty(const uint8_t secret[32], const char* label, uint8_t out[32]) {
  uint8_t empty_hash[32];
  sha256(0, "", sizeof empty_hash, empty_hash);
  hkdf_expand_label(32, secret, std::strlen(label), label, sizeof empty_hash, empty_hash, 32, out);
}

void tls_handshake_secrets(TlsConnection& conn, const uint8_t shared[32], const uint8_t hello_hash[32]) {
  static const uint8_t kZeros[32] = {};
  uint8_t early[32], derived[32];
  // No pre-shared key is used, so the early secret comes from zeros and the ECDH result enters at
  // the next extract.
  hkdf_extract(sizeof kZeros, kZeros, sizeof kZeros, kZeros, early);
  tls_derive_secret_empty(early, "derived", derived);
  hkdf_extract(sizeof derived, derived, 32, shared, conn.handshake_secret);
  // hello_hash must cover exactly ClientHello and ServerHello. The label lengths are counted by
  // hand, 12 here, and must follow any change of label.
  hkdf_expand_label(32, conn.handshake_secret, 12, "c hs traffic", 32, hello_hash, 32, conn.client_handshake_secret);
  hkdf_expand_label(32, conn.handshake_secret, 12, "s hs traffic", 32, hello_hash, 32, conn.server_handshake_secret);
  tls_derive_traffic_keys(conn.client_handshake_secret, conn.client_handshake_keys);
  tls_derive_traffic_keys(conn.server_handshake_secret, conn.server_handshake_keys);
  platform::wipe_secret(early, sizeof early);
  platform::wipe_secret(derived, sizeof derived);
}

void tls_application_secrets(TlsConnection& conn, const uint8_t finished_hash[32]) {
  static const uint8_t kZeros[32] = {};
  uint8_t derived[32];
  tls_derive_secret_empty(conn.handshake_secret, "derived", derived);
  // The chain goes on from the handshake secret with a zero key, as there is no further secret to
  // mix in.
  hkdf_extract(sizeof derived, derived, sizeof kZeros, kZeros, conn.master_secret);
  hkdf_expand_label(32, conn.master_secret, 12, "c ap traffic", 32, finished_hash, 32, conn.client_application_secret);
  hkdf_expand_label(32, conn.master_secret, 12, "s ap traffic", 32, finished_hash, 32, conn.server_application_secret);
  tls_derive_traffic_keys(conn.client_application_secret, conn.client_application_keys);
  tls_derive_traffic_keys(conn.server_application_secret, conn.server_application_keys);
  platform::wipe_secret(derived, sizeof derived);
}

Status tls_handshake(TlsConnection& conn) {
  Status s = draw_key_shares(conn);
  if (!s) return s;
  size_t hello_length = 0;
  s = tls_build_client_hello(conn, conn.server_name_length, conn.server_name, sizeof conn.flight, conn.flight,
                             hello_length);
  if (!s) return s;
  // next_message hashes what is received; the message we send has to be added here. The flight
  // buffer serves as scratch space for it and is reset before the first read.
  hash_message(conn, hello_length, conn.flight);
  s = tls_send_plaintext_handshake(conn, hello_length, conn.flight);
  if (!s) return s;
  conn.flight_end = conn.flight_pos = 0;

  uint8_t type = 0;
  size_t length = 0;
  const uint8_t* body = nullptr;
  s = next_message(conn, type, length, body);
  if (!s) return s;
  if (type != kServerHello) return tls_fail(conn, "tls: expected ServerHello");
  TlsServerShare share{};
  s = tls_parse_server_hello(conn, length, body, share);
  if (!s) return s;
  // Bytes after ServerHello arrived unprotected and must not be read as part of the protected
  // flight.
  s = require_flight_empty(conn);
  if (!s) return s;
  conn.group = share.group;

  uint8_t shared[32];
  s = shared_secret(conn, share, shared);
  // Both private keys go as soon as the shared secret is tried, before its status is looked at, so
  // failure wipes them too.
  platform::wipe_secret(conn.x25519_private, sizeof conn.x25519_private);
  platform::wipe_secret(conn.p256_private, sizeof conn.p256_private);
  if (!s) {
    platform::wipe_secret(shared, sizeof shared);
    return s;
  }
  uint8_t hello_hash[32];
  tls_transcript_hash(conn, hello_hash);
  tls_handshake_secrets(conn, shared, hello_hash);
  platform::wipe_secret(shared, sizeof shared);
  conn.read_keys = &conn.server_handshake_keys;
  conn.write_keys = &conn.client_handshake_keys;
  conn.protected_records = 1;

  s = tls_read_server_flight(conn);
  if (!s) return s;
  // The server is verified after its Finished has checked out and before our own Finished is sent.
  if (conn.verify_full) {
    s = tls_verify_server(conn);
    if (!s) return s;
  }

  uint8_t finished_hash[32];
  // The transcript now ends with the server's Finished. This one hash feeds both the application
  // secrets and our Finished, which is itself not added.
  tls_transcript_hash(conn, finished_hash);
  tls_application_secrets(conn, finished_hash);
  s = tls_send_change_cipher_spec(conn);
  if (!s) return s;
  // Header included: type, then a 24-bit length of 0x20, which is the 32-byte MAC.
  uint8_t finished[36] = {kFinished, 0x00, 0x00, 0x20};
  finished_mac(conn.client_handshake_secret, finished_hash, finished + 4);
  s = tls_send_protected(conn, conn.client_handshake_keys, kTlsHandshake, sizeof finished, finished);
  platform::wipe_secret(finished, sizeof finished);
  if (!s) return s;
  // The switch waits until our Finished has gone out under the handshake keys; setting established
  // then opens tls_read and tls_write.
  conn.write_keys = &conn.client_application_keys;
  conn.read_keys = &conn.server_application_keys;
  conn.established = 1;
  return status_ok();
}

}  // namespace zeq
