// The TLS 1.3 client's connection record, shared by the record layer, the
// handshake, the server verification and the data calls.
//
// One record is one allocation from the network allocator, zeroed when it is
// made; every buffer the client needs lives inside it, so the record layer
// and the handshake allocate nothing. The transport is a pair of caller
// callbacks, not a socket. The server name and the caller's root certificate
// are borrowed and read only while the handshake runs.
//
// Ownership and threads: the caller owns an open connection and releases it
// with tls_connection_release (which wipes every secret first). One thread
// uses a connection at a time; connections share nothing.
//
// Only TLS_AES_128_GCM_SHA256 is spoken. The client offers two key shares,
// X25519 and secp256r1, and keys whichever group the server selects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes_gcm.h"
#include "crypto/sha2.h"

namespace zeq {

// Writes every byte or answers false.
using TlsSendFn = bool (*)(void* user, size_t count, const uint8_t* bytes);
// Reads at most capacity bytes: the count read, 0 when the peer closed,
// negative on failure.
using TlsReceiveFn = int64_t (*)(void* user, size_t capacity, uint8_t* buffer);

inline constexpr uint8_t kTlsChangeCipherSpec = 20;
inline constexpr uint8_t kTlsAlert = 21;
inline constexpr uint8_t kTlsHandshake = 22;
inline constexpr uint8_t kTlsApplicationData = 23;

inline constexpr size_t kTlsRecordHeaderLength = 5;
inline constexpr size_t kTlsMaxPlaintext = 16384;                   // 2^14, the most a record carries
inline constexpr size_t kTlsMaxRecordBody = 16384 + 256;            // the longest body accepted
inline constexpr size_t kTlsRecordBuffer = 16640;                   // record and plaintext
inline constexpr size_t kTlsIncomingBuffer = 4 * kTlsRecordBuffer;  // bytes taken from the transport, unread
inline constexpr size_t kTlsFlightBuffer = 65536;                   // gathered handshake bytes
inline constexpr size_t kTlsCertificateBuffer = 65536;              // the server's Certificate body
inline constexpr size_t kTlsMaxSignature = 1024;                    // CertificateVerify signature
inline constexpr size_t kTlsErrorLength = 256;
inline constexpr size_t kTlsSecretLength = 32;
inline constexpr size_t kTlsP256PublicLength = 65;  // 0x04, X, Y

inline constexpr uint16_t kTlsGroupX25519 = 0x001D;
inline constexpr uint16_t kTlsGroupSecp256r1 = 0x0017;
inline constexpr uint16_t kTlsAes128GcmSha256 = 0x1301;

// One direction's keys for one phase.
struct TrafficKeys {
  AesKeySchedule aes;  // the expanded 16-byte write key
  uint8_t iv[12];      // the static write IV
  uint64_t sequence;   // records sealed or opened so far under these keys
};

struct TlsConnection {
  TlsSendFn send;
  TlsReceiveFn receive;
  void* user;
  Sha256State transcript;  // every handshake message sent and consumed, in order

  uint8_t x25519_private[32];
  uint8_t x25519_public[32];
  uint8_t p256_private[32];
  uint8_t p256_public[kTlsP256PublicLength];
  uint8_t session_id[32];  // the legacy session id sent, which the server must echo
  uint16_t group;          // the key-exchange group the server chose

  uint8_t handshake_secret[kTlsSecretLength];
  uint8_t client_handshake_secret[kTlsSecretLength];
  uint8_t server_handshake_secret[kTlsSecretLength];
  uint8_t master_secret[kTlsSecretLength];
  uint8_t client_application_secret[kTlsSecretLength];
  uint8_t server_application_secret[kTlsSecretLength];
  TrafficKeys client_handshake_keys;
  TrafficKeys server_handshake_keys;
  TrafficKeys client_application_keys;
  TrafficKeys server_application_keys;

  uint8_t protected_records;  // 1 once the handshake keys are in force
  uint8_t established;        // 1 once the client Finished went out
  TrafficKeys* write_keys;
  TrafficKeys* read_keys;

  uint8_t record[kTlsRecordBuffer];     // outgoing header, ciphertext, tag
  uint8_t plaintext[kTlsRecordBuffer];  // payload of the last record read
  // The transport is read in large pieces, several records at a time.
  uint8_t incoming[kTlsIncomingBuffer];
  uint64_t incoming_pos;
  uint64_t incoming_end;
  uint8_t flight[kTlsFlightBuffer];  // handshake bytes received, not yet consumed
  uint64_t flight_end;
  uint64_t flight_pos;
  uint64_t app_length;  // a data record's payload in plaintext, not yet delivered from app_pos
  uint64_t app_pos;

  uint8_t verify_full;
  uint64_t server_name_length;
  const uint8_t* server_name;
  uint64_t ca_length;  // 0: the process-wide trusted roots
  const uint8_t* ca;

  uint8_t certificate_message[kTlsCertificateBuffer];
  uint64_t certificate_message_length;
  uint16_t verify_scheme;
  uint8_t verify_signature[kTlsMaxSignature];
  uint64_t verify_signature_length;
  uint8_t verify_transcript[32];  // transcript hash before the CertificateVerify
  uint8_t have_certificate;
  uint8_t have_certificate_verify;

  // Which server flight messages were seen, so that a repeat or an
  // EncryptedExtensions/Certificate/CertificateVerify out of order is refused.
  uint8_t seen_encrypted_extensions;
  uint8_t seen_certificate;
  uint8_t seen_certificate_verify;

  char error[kTlsErrorLength];  // NUL-terminated text of the last failure
};

}  // namespace zeq
