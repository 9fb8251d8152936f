// Credential-text exports: the console makes an agent's key, a passkey
// invitation and a password record (the text the agent server checks a
// password against) from these, reads stored ones back and takes an agent's
// public key from its JWK file, without linking the cryptography itself and
// without a handle. The buffers that held a secret's digest input are the
// caller's; nothing here keeps one.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/error_code.h"
#include "core/json_reader.h"
#include "crypto/base64.h"
#include "crypto/credentials.h"
#include "crypto/ecdsa.h"
#include "zeq.h"

static_assert(sizeof(ZeqAgentKey) == 40);
static_assert(offsetof(ZeqAgentKey, key_length) == 36);

namespace {

constexpr int32_t kBadArgument = -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);
constexpr int32_t kTooSmall = -static_cast<int32_t>(zeq::ErrorCode::buffer_too_small);

const char* scope_of(int32_t may_write) { return may_write != 0 ? "zeq.read zeq.write" : "zeq.read"; }

// A client id goes into a "$"-separated text: a "$" would add a field.
bool client_id_fits(const char* id) { return id != nullptr && id[0] != '\0' && std::strchr(id, '$') == nullptr; }

int32_t copy_out(const char* text, char* out, uint32_t capacity) {
  const size_t n = std::strlen(text);
  if (n >= capacity) {
    out[0] = '\0';
    return kTooSmall;
  }
  std::memcpy(out, text, n + 1);
  return static_cast<int32_t>(n);
}

bool is_raw_string(const zeq::JsonValue& value, const char* quoted) {
  const size_t n = std::strlen(quoted);
  return value.kind == zeq::JsonKind::string && value.len == n && std::memcmp(value.data, quoted, n) == 0;
}

// The member as canonical unpadded base64url of exactly `length` bytes.
bool base64url_member(const zeq::JsonValue& object, const char* name, uint8_t* out, size_t length) {
  constexpr size_t kMostMemberText = 199;
  zeq::JsonValue member;
  if (!zeq::json_object_get(object, name, member) || member.kind != zeq::JsonKind::string) return false;
  char text[kMostMemberText];
  const int64_t n = zeq::json_string_value(member, text, sizeof text);
  if (n < 0 || n % 4 == 1) return false;
  for (int64_t i = 0; i < n; ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
    if (!alphabet) return false;
  }
  // The decoder refuses left-over bits and any output beyond `length`.
  return zeq::base64url_decode(static_cast<uint64_t>(n), text, length, out) == static_cast<int64_t>(length);
}

int32_t refuse_jwk(int32_t* reason, int32_t why) {
  if (reason != nullptr) *reason = why;
  return 0;
}

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_jwk_public_key(const void* text, uint32_t length, uint8_t* key, int32_t* reason) {
  if (reason != nullptr) *reason = 0;
  if ((text == nullptr && length > 0) || key == nullptr) return kBadArgument;
  const char* bytes = static_cast<const char*>(text);
  uint32_t start = 0;
  if (length >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) start = 3;
  zeq::JsonValue jwk;
  if (!zeq::json_parse_document(length - start, bytes + start, jwk) || jwk.kind != zeq::JsonKind::object) {
    return refuse_jwk(reason, 1);
  }
  zeq::JsonValue member;
  if (zeq::json_object_get(jwk, "d", member)) return refuse_jwk(reason, 2);
  zeq::JsonValue kty;
  zeq::JsonValue crv;
  (void)zeq::json_object_get(jwk, "kty", kty);
  (void)zeq::json_object_get(jwk, "crv", crv);
  if (is_raw_string(kty, "\"EC\"") && is_raw_string(crv, "\"P-256\"")) {
    uint8_t x[32];
    uint8_t y[32];
    if (!base64url_member(jwk, "x", x, sizeof x) || !base64url_member(jwk, "y", y, sizeof y) ||
        !zeq::ec_point_on_curve(0, 32, x, 32, y)) {
      return refuse_jwk(reason, 3);
    }
    key[0] = 4;
    std::memcpy(key + 1, x, sizeof x);
    std::memcpy(key + 33, y, sizeof y);
    return 65;
  }
  if (is_raw_string(kty, "\"OKP\"") && is_raw_string(crv, "\"Ed25519\"")) {
    if (!base64url_member(jwk, "x", key, 32)) return refuse_jwk(reason, 4);
    return 32;
  }
  return refuse_jwk(reason, 5);
}

ZEQ_API int64_t zeq_base64url_encode(const void* bytes, uint64_t length, char* out, uint64_t capacity) {
  if ((bytes == nullptr && length > 0) || out == nullptr || capacity == 0) return kBadArgument;
  if (length > (UINT64_MAX - 2) / 4 || zeq::base64url_encoded_length(length) >= capacity) {
    out[0] = '\0';
    return kTooSmall;
  }
  return static_cast<int64_t>(zeq::base64url_encode(length, bytes, capacity, out));
}

ZEQ_API int64_t zeq_base64url_decode(const char* text, uint64_t length, uint8_t* out, uint64_t capacity) {
  if ((text == nullptr && length > 0) || (out == nullptr && capacity > 0)) return kBadArgument;
  const int64_t n = zeq::base64url_decode(length, text, capacity, out);
  return n < 0 ? kBadArgument : n;
}

ZEQ_API int32_t zeq_agent_secret_record(const char* client_id, int32_t may_write, const char* secret,
                                        uint32_t secret_length, char* out, uint32_t capacity) {
  if (out == nullptr || capacity == 0) return kBadArgument;
  out[0] = '\0';
  if (!client_id_fits(client_id) || secret == nullptr || secret_length == 0) return kBadArgument;
  char record[zeq::kAgentRecordCapacity];
  if (!zeq::make_agent_client_record(std::strlen(client_id), client_id, may_write != 0, secret_length, secret,
                                     record)) {
    return kTooSmall;
  }
  return copy_out(record, out, capacity);
}

ZEQ_API int32_t zeq_agent_key_text(const char* client_id, int32_t may_write, const uint8_t* key, uint32_t key_length,
                                   char* out, uint32_t capacity) {
  if (out == nullptr || capacity == 0) return kBadArgument;
  out[0] = '\0';
  if (!client_id_fits(client_id) || key == nullptr) return kBadArgument;
  if (key_length != 32 && !(key_length == 65 && key[0] == 4)) return kBadArgument;
  char key_text[zeq::base64url_encoded_length(65) + 1];
  zeq::base64url_encode(key_length, key, sizeof key_text, key_text);
  const size_t needed = std::strlen("zeq-client$id=") + std::strlen(client_id) + std::strlen("$scope=") +
                        std::strlen(scope_of(may_write)) + std::strlen("$key=") + std::strlen(key_text);
  if (needed >= capacity) return kTooSmall;
  std::memcpy(out, "zeq-client$id=", 15);
  std::strcat(out, client_id);
  std::strcat(out, "$scope=");
  std::strcat(out, scope_of(may_write));
  std::strcat(out, "$key=");
  std::strcat(out, key_text);
  return static_cast<int32_t>(needed);
}

ZEQ_API int32_t zeq_invite_record(int64_t expires_at, const char* secret, uint32_t secret_length, char* out,
                                  uint32_t capacity) {
  if (out == nullptr || capacity == 0) return kBadArgument;
  out[0] = '\0';
  if (secret == nullptr || secret_length == 0) return kBadArgument;
  char record[zeq::kInviteRecordCapacity];
  if (!zeq::make_invite_record(expires_at, secret_length, secret, record)) return kTooSmall;
  return copy_out(record, out, capacity);
}

ZEQ_API int32_t zeq_agent_key_parse(const void* material, uint32_t length, ZeqAgentKey* out) {
  if (out == nullptr) return 0;
  std::memset(out, 0, sizeof *out);
  if (material == nullptr) return 0;
  zeq::AgentKeyRecord record;
  if (!zeq::parse_agent_key_record(length, static_cast<const char*>(material), record)) return 0;
  static_assert(sizeof out->client_id > zeq::kClientIdLength);
  std::memcpy(out->client_id, record.client_id, sizeof record.client_id);
  out->may_write = record.may_write;
  out->has_secret = record.has_secret;
  out->key_length = static_cast<uint32_t>(record.public_key_length);
  return 1;
}

ZEQ_API int32_t zeq_passkey_parse(const void* material, uint32_t length, int32_t* algorithm, uint64_t* sign_count) {
  if (algorithm != nullptr) *algorithm = 0;
  if (sign_count != nullptr) *sign_count = 0;
  if (material == nullptr) return 0;
  zeq::PasskeyRecord record;
  const bool ok = zeq::parse_passkey_record(length, static_cast<const char*>(material), record);
  if (ok) {
    if (algorithm != nullptr) *algorithm = record.algorithm;
    if (sign_count != nullptr) *sign_count = record.sign_count;
  }
  return ok ? 1 : 0;
}

ZEQ_API int32_t zeq_p256_point_on_curve(const uint8_t* x, const uint8_t* y) {
  if (x == nullptr || y == nullptr) return 0;
  return zeq::ec_point_on_curve(0, 32, x, 32, y) ? 1 : 0;
}

}  // extern "C"

extern "C" {

ZEQ_API int32_t zeq_password_record(const void* password, uint32_t length, uint32_t iterations, char* out,
                                    int32_t capacity) {
  constexpr int32_t kInvalidArgument = 10001;
  constexpr int32_t kWrongState = 10007;
  if (out != nullptr && capacity > 0) out[0] = 0;
  if (password == nullptr || length == 0 || iterations == 0 || out == nullptr ||
      capacity < static_cast<int32_t>(zeq::kPasswordRecordCapacity)) {
    return -kInvalidArgument;
  }
  char record[zeq::kPasswordRecordCapacity] = {};
  if (!zeq::make_password_record(length, password, record, iterations)) return -kWrongState;
  const size_t made = std::strlen(record);
  std::memcpy(out, record, made + 1);
  return static_cast<int32_t>(made);
}

}  // extern "C"
