// SHA-256, SHA-384 and SHA-512 (FIPS 180-4) as plain value records.
//
// A state holds no owned memory and no pointer: copying it forks the
// computation (finish a copy for an intermediate digest, keep hashing the
// original). Nothing here allocates or keeps global state; any thread may
// hash with its own state.
//
// SHA-256 runs on the x86 SHA extensions where the processor has them and
// platform::simd_level() is at least sse42 (chosen per call, so a test that
// lowers the level reaches the other path at once), and on plain C++
// otherwise; SHA-384 and SHA-512 always on plain C++. Every path gives the
// same bytes, and none indexes memory or branches by the data.
//
// Contract: the output capacity given to a finish or one-shot call is at
// least the digest length (exactly the digest length is written), and a
// HashKind is 0, 1 or 2. Breaking either stops the process: no input from
// outside reaches them. A finished state is spent (and wiped); initialise it
// again before reuse.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

inline constexpr size_t kSha256DigestLength = 32;
inline constexpr size_t kSha384DigestLength = 48;
inline constexpr size_t kSha512DigestLength = 64;
inline constexpr size_t kSha256BlockLength = 64;
inline constexpr size_t kSha512BlockLength = 128;

struct Sha256State {
  uint32_t h[8];
  uint8_t block[kSha256BlockLength];
  uint64_t buffered;  // bytes waiting in block, 0..63 between calls
  uint64_t total;     // bytes fed so far
};

// Also serves SHA-384: is_384 selects its initial value and 48-byte digest.
struct Sha512State {
  uint64_t h[8];
  uint8_t block[kSha512BlockLength];
  uint64_t buffered;  // 0..127 between calls
  uint64_t total;
  uint8_t is_384;
};

enum class HashKind : uint8_t { sha256 = 0, sha384 = 1, sha512 = 2 };

// 32, 48 or 64.
constexpr size_t hash_digest_length(HashKind kind) { return 32 + 16 * static_cast<size_t>(kind); }

void sha256_init(Sha256State& state);
void sha256_update(Sha256State& state, size_t length, const void* bytes);
void sha256_finish(Sha256State& state, size_t capacity, uint8_t* out);
void sha256_compress(Sha256State& state, const uint8_t* block);
void sha256(size_t length, const void* bytes, size_t capacity, uint8_t* out);

void sha384_init(Sha512State& state);
void sha512_init(Sha512State& state);
void sha512_update(Sha512State& state, size_t length, const void* bytes);
// Writes 64 bytes, or 48 for a SHA-384 state.
void sha512_finish(Sha512State& state, size_t capacity, uint8_t* out);
void sha512_compress(Sha512State& state, const uint8_t* block);

void hash_by_kind(HashKind kind, size_t length, const void* bytes, size_t capacity, uint8_t* out);

}  // namespace zeq
