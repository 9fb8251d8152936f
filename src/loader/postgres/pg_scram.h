// The client side of SCRAM-SHA-256 (RFC 5802, RFC 7677) over the SASL
// messages of the Postgres protocol, without channel binding: the GS2
// header is "n,,", the user name is left empty (the server takes it from
// the start-up packet), and the password goes in as its bytes, without
// SASLprep.
//
// Secrets: the salted password, the client key and every key derived from
// them live on the stack of one call and are wiped before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "loader/postgres/pg_connection.h"

namespace zeq {

inline constexpr size_t kScramNonceBytes = 18;  // 24 Base64 characters, no padding
inline constexpr size_t kScramMaxServerFirst = 1023;
inline constexpr size_t kScramMaxServerNonce = 968;
inline constexpr size_t kScramMaxSalt = 128;
inline constexpr int32_t kScramMaxIterations = 16000000;

struct ScramServerFirst {
  const char* nonce = nullptr;  // into the message
  size_t nonce_length = 0;
  uint8_t salt[kScramMaxSalt] = {};
  size_t salt_length = 0;
  int32_t iterations = 0;
};

// Draws the client nonce (or takes the connection's stand-in) and runs the
// exchange.
Status pg_scram_step(PgConnection& c, const char* password);
// The exchange with a given client nonce text (Base64, no commas).
Status pg_scram_exchange(PgConnection& c, const char* password, std::string_view client_nonce);

// Reads up to the Authentication message with the expected code and
// answers its data (the payload after the code) as a view into the
// connection's payload.
Status pg_await_auth(PgConnection& c, uint32_t expected, std::string_view* data);

bool scram_parse_server_first(std::string_view message, ScramServerFirst* out);

// ClientProof and ServerSignature, 32 bytes each, for the AuthMessage.
void scram_compute_proof(std::string_view password, const uint8_t* salt, size_t salt_length, int32_t iterations,
                         std::string_view auth_message, uint8_t* client_proof, uint8_t* server_signature);

}  // namespace zeq
