// AES (FIPS 197), encrypting direction only, and GCM (NIST SP 800-38D) with
// 96-bit nonces and 16-byte tags.
//
// An AesKeySchedule is filled once and then only read, so one schedule may
// serve several threads; its owner wipes it (platform::wipe_secret) when the
// key is released. Seal and open keep their working state on the stack and
// wipe it; nothing is allocated.
//
// On x86-64 processors with AES-NI and PCLMULQDQ (chosen at run time, and
// only while platform::simd_level() is at least sse42) the rounds and GHASH
// run on those instructions, eight blocks at a time, with no table lookups.
// Elsewhere the rounds are bitsliced (aes_bitsliced.h) and GHASH multiplies
// with integer multiplies (ghash_portable.h): neither indexes memory or
// branches by secret bytes, and both paths give the same bytes. The key
// expansion uses the bitsliced S-box on every processor. The tag comparison
// does not stop at the first difference.
//
// Contract (a breach stops the process; the record layer passes fixed sizes):
// a nonce of at least 12 bytes, of which the first 12 are used; ciphertext and
// plaintext capacities of at least the message length; a tag capacity (seal)
// and tag length (open) of at least 16, of which exactly 16 are written or
// compared. The message buffers may be one and the same (in place).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

inline constexpr size_t kAesBlockLength = 16;
inline constexpr size_t kGcmNonceLength = 12;
inline constexpr size_t kGcmTagLength = 16;

struct AesKeySchedule {
  uint8_t round_keys[240];  // 11 or 15 round keys; the bytes beyond are not written
  int32_t rounds;           // 10 for a 16-byte key, 14 for a 32-byte key
};

// True for a 16- or 32-byte key; any other length leaves the schedule as it was.
bool aes_expand_key(AesKeySchedule& schedule, size_t key_length, const uint8_t* key);
void aes_encrypt_block(const AesKeySchedule& schedule, const uint8_t* in, uint8_t* out);

// Counter mode from the given counter block, whose last four bytes step as a
// big-endian number modulo 2^32 (the first twelve never change). The counter
// block is advanced past the blocks used.
void aes_ctr_xor(const AesKeySchedule& schedule, uint8_t* counter, size_t length, const uint8_t* in, uint8_t* out);

void gcm_seal(const AesKeySchedule& schedule, size_t nonce_length, const uint8_t* nonce, size_t aad_length,
              const uint8_t* aad, size_t plaintext_length, const uint8_t* plaintext, size_t ciphertext_capacity,
              uint8_t* ciphertext, size_t tag_capacity, uint8_t* tag);

// False, with the plaintext buffer untouched, when the tag does not match.
bool gcm_open(const AesKeySchedule& schedule, size_t nonce_length, const uint8_t* nonce, size_t aad_length,
              const uint8_t* aad, size_t ciphertext_length, const uint8_t* ciphertext, size_t tag_length,
              const uint8_t* tag, size_t plaintext_capacity, uint8_t* plaintext);

}  // namespace zeq
