#include "loader/postgres/pg_scram.h"

#include <cstring>

#include "crypto/base64.h"
#include "crypto/hmac_kdf.h"
#include "crypto/sha2.h"
#include "loader/postgres/pg_messages.h"
#include "platform/random.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

constexpr uint32_t kSaslContinue = 11;
constexpr uint32_t kSaslFinal = 12;
constexpr size_t kClientFinalCapacity = 1024;
constexpr std::string_view kWithoutProofHead = "c=biws,r=";

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Keys of one exchange, wiped on every way out.
struct ScramKeys {
  uint8_t client_proof[32];
  uint8_t server_signature[32];
  ~ScramKeys() { platform::wipe_secret(this, sizeof *this); }
};

}  // namespace

Status pg_await_auth(PgConnection& c, uint32_t expected, std::string_view* data) {
  for (;;) {
    if (Status s = pg_read_message(c); !s.ok()) return s;
    const uint8_t type = c.message_type;
    if (type == 'A' || type == 'N') continue;
    if (type == 'S') {
      pg_parameter_status(c);
      continue;
    }
    if (type == 'E') return pg_error_response(c);
    if (type == 'R' && c.payload_length >= 4 && be32(c.payload) == expected) {
      *data = std::string_view(reinterpret_cast<const char*>(c.payload) + 4, c.payload_length - 4);
      return status_ok();
    }
    return pg_fail(c, ErrorCode::source_malformed,
                   "pg scram: unexpected message during SASL exchange (protocol error)");
  }
}

bool scram_parse_server_first(std::string_view message, ScramServerFirst* out) {
  *out = ScramServerFirst{};
  size_t at = 0;
  bool iterations_seen = false;
  while (at < message.size()) {
    if (message.size() - at < 2 || message[at + 1] != '=') return false;
    const char letter = message[at];
    const size_t value_start = at + 2;
    size_t value_end = message.find(',', value_start);
    if (value_end == std::string_view::npos) value_end = message.size();
    const std::string_view value = message.substr(value_start, value_end - value_start);
    if (letter == 'r') {
      out->nonce = value.data();
      out->nonce_length = value.size();
    } else if (letter == 's') {
      const int64_t n = base64_decode(value.size(), value.data(), sizeof out->salt, out->salt);
      if (n < 1) return false;
      out->salt_length = static_cast<size_t>(n);
    } else if (letter == 'i') {
      if (value.empty() || value.size() > 9) return false;
      int32_t count = 0;
      for (const char ch : value) {
        if (ch < '0' || ch > '9') return false;
        count = count * 10 + (ch - '0');
      }
      out->iterations = count;
      iterations_seen = true;
    }
    at = value_end == message.size() ? value_end : value_end + 1;
  }
  return out->nonce_length > 0 && out->salt_length > 0 && iterations_seen && out->iterations >= 1 &&
         out->iterations <= kScramMaxIterations;
}

void scram_compute_proof(std::string_view password, const uint8_t* salt, size_t salt_length, int32_t iterations,
                         std::string_view auth_message, uint8_t* client_proof, uint8_t* server_signature) {
  struct Secrets {
    uint8_t salted_password[32];
    uint8_t client_key[32];
    uint8_t stored_key[32];
    uint8_t client_signature[32];
    uint8_t server_key[32];
    ~Secrets() { platform::wipe_secret(this, sizeof *this); }
  } k;
  static constexpr char kClientKey[] = "Client Key";
  static constexpr char kServerKey[] = "Server Key";
  pbkdf2_hmac_sha256(password.size(), password.data(), salt_length, salt, static_cast<uint32_t>(iterations), 32,
                     k.salted_password);
  hmac_sha256(32, k.salted_password, sizeof kClientKey - 1, kClientKey, 32, k.client_key);
  sha256(32, k.client_key, 32, k.stored_key);
  hmac_sha256(32, k.stored_key, auth_message.size(), auth_message.data(), 32, k.client_signature);
  for (size_t i = 0; i < 32; ++i) client_proof[i] = k.client_key[i] ^ k.client_signature[i];
  hmac_sha256(32, k.salted_password, sizeof kServerKey - 1, kServerKey, 32, k.server_key);
  hmac_sha256(32, k.server_key, auth_message.size(), auth_message.data(), 32, server_signature);
}

Status pg_scram_step(PgConnection& c, const char* password) {
  if (c.stand_ins.scram_nonce != nullptr) return pg_scram_exchange(c, password, c.stand_ins.scram_nonce);
  uint8_t random[kScramNonceBytes];
  if (!platform::random_bytes(random, sizeof random))
    return pg_fail(c, ErrorCode::io_error, "pg scram: no OS entropy source for the client nonce");
  char nonce[base64_encoded_length(kScramNonceBytes)];
  const size_t length = base64_encode(sizeof random, random, sizeof nonce, nonce);
  return pg_scram_exchange(c, password, std::string_view(nonce, length));
}

Status pg_scram_exchange(PgConnection& c, const char* password, std::string_view client_nonce) {
  // client-first-message: the GS2 header, then the bare part.
  char client_first[64];
  const int first_length = std::snprintf(client_first, sizeof client_first, "n,,n=,r=%.*s",
                                         static_cast<int>(client_nonce.size()), client_nonce.data());
  if (first_length < 0 || static_cast<size_t>(first_length) >= sizeof client_first)
    return pg_fail(c, ErrorCode::invalid_argument, "pg scram: client nonce too long");
  const std::string_view first_bare(client_first + 3, static_cast<size_t>(first_length) - 3);
  pg_put_sasl_initial_response(c.send, "SCRAM-SHA-256", client_first, static_cast<uint32_t>(first_length));
  if (Status s = pg_flush(c); !s.ok()) return s;

  std::string_view data;
  if (Status s = pg_await_auth(c, kSaslContinue, &data); !s.ok()) return s;
  if (data.empty() || data.size() > kScramMaxServerFirst)
    return pg_fail(c, ErrorCode::source_malformed, "pg scram: oversized server-first message");
  // The payload is overwritten by the next read: keep a copy.
  char server_first[kScramMaxServerFirst];
  std::memcpy(server_first, data.data(), data.size());
  const std::string_view server_first_text(server_first, data.size());
  ScramServerFirst parsed;
  if (!scram_parse_server_first(server_first_text, &parsed))
    return pg_fail(c, ErrorCode::source_malformed, "pg scram: malformed server-first message");
  if (c.stand_ins.scram_most_iterations > 0 && parsed.iterations > c.stand_ins.scram_most_iterations)
    return pg_fail(c, ErrorCode::source_malformed, "pg scram: malformed server-first message");
  const std::string_view server_nonce(parsed.nonce, parsed.nonce_length);
  if (server_nonce.size() < client_nonce.size() || server_nonce.substr(0, client_nonce.size()) != client_nonce)
    return pg_fail(c, ErrorCode::invalid_value, "pg scram: server nonce does not extend the client nonce");
  if (server_nonce.size() > kScramMaxServerNonce)
    return pg_fail(c, ErrorCode::source_malformed, "pg scram: oversized server nonce");

  char client_final[kClientFinalCapacity];
  size_t final_length = 0;
  std::memcpy(client_final, kWithoutProofHead.data(), kWithoutProofHead.size());
  final_length = kWithoutProofHead.size();
  std::memcpy(client_final + final_length, server_nonce.data(), server_nonce.size());
  final_length += server_nonce.size();
  const std::string_view without_proof(client_final, final_length);

  // AuthMessage = client-first-bare "," server-first "," without-proof.
  char auth_message[64 + kScramMaxServerFirst + kClientFinalCapacity];
  size_t auth_length = 0;
  for (const std::string_view part :
       {first_bare, std::string_view(","), server_first_text, std::string_view(","), without_proof}) {
    std::memcpy(auth_message + auth_length, part.data(), part.size());
    auth_length += part.size();
  }

  ScramKeys keys;
  const std::string_view password_bytes(password == nullptr ? "" : password);
  scram_compute_proof(password_bytes, parsed.salt, parsed.salt_length, parsed.iterations,
                      std::string_view(auth_message, auth_length), keys.client_proof, keys.server_signature);
  std::memcpy(client_final + final_length, ",p=", 3);
  final_length += 3;
  final_length += base64_encode(32, keys.client_proof, sizeof client_final - final_length, client_final + final_length);
  pg_put_sasl_response(c.send, client_final, final_length);
  if (Status s = pg_flush(c); !s.ok()) return s;

  if (Status s = pg_await_auth(c, kSaslFinal, &data); !s.ok()) return s;
  if (data.size() <= 5 || data.substr(0, 2) != "v=")
    return pg_fail(c, ErrorCode::source_malformed, "pg scram: malformed server-final message");
  uint8_t signature[48];
  const std::string_view encoded = data.substr(2);
  const int64_t n = base64_decode(encoded.size(), encoded.data(), sizeof signature, signature);
  if (n != 32 || !constant_time_equal(32, signature, keys.server_signature))
    return pg_fail(c, ErrorCode::invalid_value, "pg scram: server signature mismatch (not the real server?)");
  return status_ok();
}

}  // namespace zeq
