// The client side of a full TLS 1.3 handshake over a TlsConnection: one
// ClientHello offering TLS_AES_128_GCM_SHA256 with X25519 and secp256r1 key
// shares, the ServerHello checks, the key schedule, the server's protected
// flight, the Finished exchange and the switch to application keys.
//
// States (each function named moves to the next; any failure stops where it
// is and leaves the connection fit only to be released):
//   start -> ClientHello sent (tls_build_client_hello, plaintext record)
//   -> ServerHello accepted (tls_parse_server_hello, tls_handshake_secrets):
//      handshake keys in force, protected_records = 1
//   -> EncryptedExtensions, then Certificate and CertificateVerify (both or
//      neither), then the server Finished, each at most once and in that order
//   -> verify-full checks when asked (tls_verify_server)
//   -> tls_application_secrets, change_cipher_spec, client Finished sent
//   -> established = 1, application keys in force.
//
// Invariants:
// 1. transcript holds every handshake message sent or consumed, whole and in
//    order, except the client Finished.
// 2. No alert is ever sent; HelloRetryRequest, resumption, early data and
//    client certificates are refused, not negotiated.
// 3. Nothing here allocates; secrets that only a step needs are wiped on the
//    way out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "net/tls_connection.h"

namespace zeq {

// The key share the server picked, as it sent it.
struct TlsServerShare {
  uint16_t group;
  size_t length;  // 32 for X25519, 65 for secp256r1
  uint8_t key[65];
};

Status tls_handshake(TlsConnection& conn);

// The server name goes out unless it is empty, holds a colon, or is digits and
// dots only (an address literal).
bool tls_sends_server_name(size_t length, const uint8_t* name);

// Writes the ClientHello from the connection's random session id and key
// shares (all drawn before).
Status tls_build_client_hello(TlsConnection& conn, size_t name_length, const uint8_t* name, size_t capacity,
                              uint8_t* buffer, size_t& length);
Status tls_parse_server_hello(TlsConnection& conn, size_t length, const uint8_t* body, TlsServerShare& share);

// The server's protected flight through its checked Finished; the handshake
// keys must be in force.
Status tls_read_server_flight(TlsConnection& conn);

void tls_transcript_hash(const TlsConnection& conn, uint8_t out[32]);
void hkdf_extract(size_t salt_length, const uint8_t* salt, size_t key_length, const uint8_t* key, uint8_t out[32]);
void tls_derive_secret_empty(const uint8_t secret[32], const char* label, uint8_t out[32]);

// The first half of the key schedule from the shared secret and the hash of
// ClientHello and ServerHello: handshake_secret, both handshake traffic
// secrets and keys.
void tls_handshake_secrets(TlsConnection& conn, const uint8_t shared[32], const uint8_t hello_hash[32]);
// The second half from the hash through the server Finished: master_secret,
// both application traffic secrets and keys.
void tls_application_secrets(TlsConnection& conn, const uint8_t finished_hash[32]);

}  // namespace zeq
