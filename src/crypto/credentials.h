// The credential texts that the rights registry stores as a credential's
// material, shared with the agent server that signs users in against them:
//
//   password  pbkdf2-sha256$i=<iterations>$<salt, Base64>$<key, Base64>
//   invite    zeq-invite$until=<unix seconds>$secret=sha256:<64 hex digits>
//   api_key   zeq-client$id=<id>$scope=<scope>$secret=sha256:<64 hex digits>
//   ed25519,  zeq-client$id=<id>$scope=<scope>$key=<public key, Base64url>
//   es256
//   passkey   zeq-passkey$id=..$alg=..$key=..[$e=..][$count=..], any order
//
// Only digests of secrets and public keys are ever written; this module never
// checks a secret against a record. The builders return false when the text
// does not fit (the buffer then holds an empty string); the parsers return
// false for any malformed record. Pure functions apart from the salt drawn
// from the system's generator; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

inline constexpr size_t kPasswordRecordCapacity = 128;  // 127 characters and a NUL
inline constexpr size_t kInviteRecordCapacity = 128;
inline constexpr size_t kAgentRecordCapacity = 256;  // 255 characters and a NUL
inline constexpr size_t kClientIdLength = 26;
inline constexpr size_t kSecretDigestLength = 71;  // "sha256:" and 64 hex digits

struct AgentKeyRecord {
  char client_id[kClientIdLength + 1];
  uint8_t may_write;   // scope "zeq.read zeq.write"
  uint8_t has_secret;  // a secret field was present
  char secret_digest[kSecretDigestLength + 1];
  uint8_t public_key[65];
  uint64_t public_key_length;  // 0, 32 (Ed25519) or 65 (P-256 point)
};

struct PasskeyRecord {
  uint8_t credential_id[255];
  uint64_t credential_id_length;
  int32_t algorithm;  // COSE: -7 ES256, -8 EdDSA, anything else RS256
  uint8_t public_key[512];
  uint64_t public_key_length;
  uint8_t rsa_exponent[8];
  uint64_t rsa_exponent_length;  // 0 when absent
  uint64_t sign_count;           // 0 when absent
};

// Draws a 16-byte salt; false, with nothing derived, when the system gives
// no random bytes.
bool make_password_record(size_t password_length, const void* password, char (&out)[kPasswordRecordCapacity],
                          uint32_t iterations);
// The digest is over the secret's characters as handed out.
bool make_invite_record(int64_t expires_at, size_t secret_length, const char* secret,
                        char (&out)[kInviteRecordCapacity]);
// False also for a client id holding "$" or a NUL, which would change the
// record's fields.
bool make_agent_client_record(size_t client_id_length, const char* client_id, bool may_write, size_t secret_length,
                              const char* secret, char (&out)[kAgentRecordCapacity]);

bool parse_agent_key_record(size_t length, const char* text, AgentKeyRecord& record);
bool parse_passkey_record(size_t length, const char* text, PasskeyRecord& record);

}  // namespace zeq
