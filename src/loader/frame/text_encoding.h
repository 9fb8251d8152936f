// The loader's text encodings: the strict UTF-8 check every source text and
// text cell passes, and the conversions between UTF-8 and UTF-16 that the
// file readers and the CSV writer need.
//
// Pure functions over caller buffers: no allocation, any thread.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace zeq {

struct Utf8Check {
  bool valid = true;
  uint64_t bad_offset = 0;  // first byte of the first bad sequence when not valid
};

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no stray continuation bytes, no sequence cut by the end.
Utf8Check utf8_validate(uint64_t length, const uint8_t* bytes);

// UTF-8 to UTF-16 units, little-endian or big-endian. Without a buffer: the
// bytes needed. With one: the bytes written; 10009 when it is short, after
// every whole unit that fits, with the bytes needed (at most 2^32 - 1) as the
// value. 13201 for a bad or cut
// sequence (only the continuation bytes are checked, not the forms).
Outcome<uint64_t> utf8_to_utf16(uint64_t length, const uint8_t* bytes, bool big_endian, uint64_t capacity,
                                uint8_t* buffer);

// UTF-16 to UTF-8: the same convention; 13201 for an odd byte count or a
// broken surrogate pair.
Outcome<uint64_t> utf16_to_utf8(uint64_t length, const uint8_t* bytes, bool big_endian, uint64_t capacity,
                                uint8_t* buffer);

enum class Utf16Bom : uint8_t { none = 0, little = 1, big = 2 };
// The byte-order mark at the start of the bytes, if any (FF FE or FE FF).
Utf16Bom utf16_bom(uint64_t length, const uint8_t* bytes);

}  // namespace zeq
