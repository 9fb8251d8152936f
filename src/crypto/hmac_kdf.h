// HMAC-SHA-256 (RFC 2104), HKDF-Expand (RFC 5869) with the TLS 1.3
// HKDF-Expand-Label form (RFC 8446 7.1), and PBKDF2-HMAC-SHA-256 (RFC 8018).
//
// A keyed HmacSha256State is a plain value: copy it to MAC many messages
// under one key. Everything works on caller storage and the stack; any
// thread may call. States and intermediate values are wiped when spent.
//
// Contract (a breach stops the process; callers pass fixed lengths):
// hkdf_expand output at most 255 blocks (8160 bytes); hkdf_expand_label
// label at most 249 bytes and context at most 255; pbkdf2 output exactly 32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/sha2.h"

namespace zeq {

inline constexpr size_t kHmacSha256Length = 32;
inline constexpr size_t kHkdfMaxOutput = 255 * 32;
inline constexpr size_t kHkdfMaxLabel = 249;
inline constexpr size_t kHkdfMaxContext = 255;
// 2 + 1 + "tls13 " + label + 1 + context at their largest.
inline constexpr size_t kHkdfLabelCapacity = 3 + 6 + kHkdfMaxLabel + 1 + kHkdfMaxContext;

struct HmacSha256State {
  Sha256State inner;      // has absorbed the key block XOR 0x36
  uint8_t outer_pad[64];  // the key block XOR 0x5C
};

void hmac_sha256_init(HmacSha256State& state, size_t key_length, const void* key);
inline void hmac_sha256_update(HmacSha256State& state, size_t length, const void* bytes) {
  sha256_update(state.inner, length, bytes);
}
// Writes 32 bytes; the state is spent (and wiped).
void hmac_sha256_finish(HmacSha256State& state, uint8_t* out);
void hmac_sha256(size_t key_length, const void* key, size_t message_length, const void* message, size_t capacity,
                 uint8_t* out);

// Any info length is taken: the info is streamed, never copied.
void hkdf_expand(size_t key_length, const void* key, size_t info_length, const void* info, size_t out_length,
                 uint8_t* out);
void hkdf_expand_label(size_t secret_length, const void* secret, size_t label_length, const void* label,
                       size_t context_length, const void* context, size_t out_length, uint8_t* out);

// The first 32-byte block only; iterations 0 and 1 both give U1.
void pbkdf2_hmac_sha256(size_t password_length, const void* password, size_t salt_length, const void* salt,
                        uint32_t iterations, size_t out_length, uint8_t* out);

// Equal bytes, in time that depends on the length only: for MACs, digests and
// anything else derived from a secret.
bool constant_time_equal(size_t length, const void* a, const void* b);

}  // namespace zeq
