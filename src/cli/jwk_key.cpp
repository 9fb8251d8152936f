#include "cli/jwk_key.h"

#include <cstdio>
#include <cstring>

#include "zeq.h"

namespace zeq {
namespace {

constexpr size_t kMostRead = 8191;
constexpr size_t kMostMemberText = 199;

bool is_raw_string(const cli::JsonValue& value, const char* quoted) {
  const size_t n = std::strlen(quoted);
  return value.kind == cli::JsonKind::string && value.len == n && std::memcmp(value.data, quoted, n) == 0;
}

bool fail(char* message, size_t capacity, const char* format, const char* path) {
  std::snprintf(message, capacity, format, path);
  return false;
}

}  // namespace

bool jwk_base64url_member(const cli::JsonValue& object, const char* name, uint8_t* out, size_t length) {
  cli::JsonValue member;
  if (!cli::json_object_get(object, name, member) || member.kind != cli::JsonKind::string) return false;
  char text[kMostMemberText];
  const int64_t n = cli::json_string_value(member, text, sizeof text);
  if (n < 0 || n % 4 == 1) return false;
  for (int64_t i = 0; i < n; ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
    if (!alphabet) return false;
  }
  // The decoder refuses left-over bits and any output beyond `length`.
  return zeq_base64url_decode(text, static_cast<uint64_t>(n), out, length) == static_cast<int64_t>(length);
}

bool read_jwk_public_key(const char* path, uint8_t (&key)[kJwkKeyCapacity], uint32_t* key_length, uint32_t* method,
                         char* message, size_t capacity) {
  *key_length = 0;
  *method = 0;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return fail(message, capacity, "cannot read %s", path);
  char text[kMostRead];
  const size_t got = std::fread(text, 1, sizeof text, file);
  const bool read_error = std::ferror(file) != 0;
  std::fclose(file);
  if (read_error) return fail(message, capacity, "cannot read %s", path);

  size_t start = 0;
  if (got >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) start = 3;
  cli::JsonValue jwk;
  if (!cli::json_parse_document(got - start, text + start, jwk) || jwk.kind != cli::JsonKind::object) {
    return fail(message, capacity, "%s is not a JWK (a JSON object)", path);
  }
  cli::JsonValue member;
  if (cli::json_object_get(jwk, "d", member)) {
    return fail(message, capacity,
                "%s holds a PRIVATE key (\"d\"): give the public one; the private key stays with the agent", path);
  }
  cli::JsonValue kty;
  cli::JsonValue crv;
  cli::json_object_get(jwk, "kty", kty);
  cli::json_object_get(jwk, "crv", crv);
  if (is_raw_string(kty, "\"EC\"") && is_raw_string(crv, "\"P-256\"")) {
    uint8_t x[32];
    uint8_t y[32];
    if (!jwk_base64url_member(jwk, "x", x, sizeof x) || !jwk_base64url_member(jwk, "y", y, sizeof y) ||
        zeq_p256_point_on_curve(x, y) != 1) {
      return fail(message, capacity, "%s", "the P-256 JWK's x and y are not a point of the curve");
    }
    key[0] = 4;
    std::memcpy(key + 1, x, sizeof x);
    std::memcpy(key + 33, y, sizeof y);
    *key_length = 65;
    *method = kJwkMethodEs256;
    return true;
  }
  if (is_raw_string(kty, "\"OKP\"") && is_raw_string(crv, "\"Ed25519\"")) {
    if (!jwk_base64url_member(jwk, "x", key, 32)) {
      return fail(message, capacity, "%s", "the Ed25519 JWK's x is not 32 bytes of base64url");
    }
    *key_length = 32;
    *method = kJwkMethodEd25519;
    return true;
  }
  return fail(message, capacity, "%s",
              "the JWK is neither Ed25519 (kty OKP) nor P-256 (kty EC): this server verifies EdDSA and ES256");
}

}  // namespace zeq
