// Well-formed UTF-8: the test every stored text passes and the step that
// writers of JSON use to replace what an older file may still hold.
//
// Well-formed means shortest form, no surrogates (U+D800 to U+DFFF) and
// nothing above U+10FFFF; NUL is a character like any other. Pure functions,
// callable from any thread.
#pragma once

#include <cstdint>

namespace zeq {

inline constexpr uint64_t kUtf8Valid = UINT64_MAX;

// One step at `position` (below `length`): a well-formed character and its
// byte length, or, when none starts there, the length of the maximal
// subpart of an ill-formed sequence (at least 1), which a reader replaces
// by one U+FFFD.
struct Utf8Step {
  uint32_t length;
  bool valid;
};
Utf8Step utf8_step(const uint8_t* bytes, uint64_t length, uint64_t position);

// The offset of the first byte that begins no well-formed character, or
// kUtf8Valid.
uint64_t utf8_invalid_at(const uint8_t* bytes, uint64_t length);

// Copies the bytes into `out` with each ill-formed piece replaced by U+FFFD
// (EF BF BD), as far as whole characters fit into `capacity`: a character
// is never split. The number of bytes written.
uint64_t utf8_copy_replacing(const uint8_t* bytes, uint64_t length, uint8_t* out, uint64_t capacity);

// Whether every byte is below 0x80 (plain ASCII is well formed), tested
// eight bytes at a time.
bool utf8_all_ascii(const uint8_t* bytes, uint64_t length);

inline uint64_t utf8_invalid_at(const char* bytes, uint64_t length) {
  return utf8_invalid_at(reinterpret_cast<const uint8_t*>(bytes), length);
}

}  // namespace zeq
