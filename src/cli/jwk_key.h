// Reading an agent's public key from a JSON Web Key file: an Ed25519 key
// (kty OKP) or a P-256 point (kty EC), never a private key. The file is read
// whole before anything else is opened, so a refused key changes nothing.
//
// Threads: any; the buffers are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

// The rights registry's method numbers of the two key kinds.
inline constexpr uint32_t kJwkMethodEd25519 = 1;
inline constexpr uint32_t kJwkMethodEs256 = 4;

inline constexpr size_t kJwkKeyCapacity = 65;  // the byte 4, x and y of P-256

// The key as the registry keeps it (32 bytes of Ed25519, or 4, x, y) and
// its method; false with the reason in the message buffer.
bool read_jwk_public_key(const char* path, uint8_t (&key)[kJwkKeyCapacity], uint32_t* key_length, uint32_t* method,
                         char* message, size_t capacity);

}  // namespace zeq
