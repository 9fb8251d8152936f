#include "cli/jwk_key.h"

#include <cstdio>

#include "zeq.h"

namespace zeq {
namespace {

constexpr size_t kMostRead = 8191;

bool fail(char* message, size_t capacity, const char* format, const char* path) {
  std::snprintf(message, capacity, format, path);
  return false;
}

}  // namespace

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

  int32_t reason = 0;
  const int32_t length = zeq_jwk_public_key(text, static_cast<uint32_t>(got), key, &reason);
  if (length == 32 || length == 65) {
    *key_length = static_cast<uint32_t>(length);
    *method = length == 65 ? kJwkMethodEs256 : kJwkMethodEd25519;
    return true;
  }
  switch (reason) {
    case 1: return fail(message, capacity, "%s is not a JWK (a JSON object)", path);
    case 2:
      return fail(message, capacity,
                  "%s holds a PRIVATE key (\"d\"): give the public one; the private key stays with the agent", path);
    case 3: return fail(message, capacity, "%s", "the P-256 JWK's x and y are not a point of the curve");
    case 4: return fail(message, capacity, "%s", "the Ed25519 JWK's x is not 32 bytes of base64url");
    default:
      return fail(message, capacity, "%s",
                  "the JWK is neither Ed25519 (kty OKP) nor P-256 (kty EC): this server verifies EdDSA and ES256");
  }
}

}  // namespace zeq
