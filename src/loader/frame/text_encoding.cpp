#include "loader/frame/text_encoding.h"

#include <cstring>

namespace zeq {
namespace {

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Writes one unit when it fits; counts it either way.
struct UnitSink {
  uint8_t* buffer;
  uint64_t capacity;
  bool big_endian;
  uint64_t needed = 0;
  void put16(uint32_t unit) {
    if (buffer != nullptr && needed + 2 <= capacity) {
      const uint8_t hi = static_cast<uint8_t>(unit >> 8);
      const uint8_t lo = static_cast<uint8_t>(unit);
      buffer[needed] = big_endian ? hi : lo;
      buffer[needed + 1] = big_endian ? lo : hi;
    }
    needed += 2;
  }
};

struct ByteSink {
  uint8_t* buffer;
  uint64_t capacity;
  uint64_t needed = 0;
  void put(const uint8_t* bytes, uint32_t count) {
    // A character is written whole or not at all.
    if (buffer != nullptr && needed + count <= capacity) {
      for (uint32_t i = 0; i < count; ++i) buffer[needed + i] = bytes[i];
    }
    needed += count;
  }
};

template <class Sink>
Outcome<uint64_t> finish(const Sink& sink, const uint8_t* buffer, uint64_t capacity) {
  if (buffer == nullptr || sink.needed <= capacity) return {status_ok(), sink.needed};
  return {status_of(ErrorCode::buffer_too_small), sink.needed > UINT32_MAX ? UINT32_MAX : sink.needed};
}

}  // namespace

Utf8Check utf8_validate(uint64_t length, const uint8_t* bytes) {
  uint64_t i = 0;
  while (i < length) {
    // Mostly ASCII: eight bytes at a time while no high bit is set.
    while (length - i >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= length) break;
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    uint32_t extra = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return {false, i};
    }
    if (length - i <= extra) return {false, i};
    if (bytes[i + 1] < low || bytes[i + 1] > high) return {false, i};
    for (uint32_t k = 2; k <= extra; ++k) {
      if (!continuation(bytes[i + k])) return {false, i};
    }
    i += extra + 1;
  }
  return {true, 0};
}

Outcome<uint64_t> utf8_to_utf16(uint64_t length, const uint8_t* bytes, bool big_endian, uint64_t capacity,
                                uint8_t* buffer) {
  UnitSink sink{buffer, capacity, big_endian};
  uint64_t i = 0;
  while (i < length) {
    const uint8_t b = bytes[i];
    uint32_t extra = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return {status_of(ErrorCode::source_malformed), 0};
    }
    if (length - i <= extra) return {status_of(ErrorCode::source_malformed), 0};
    for (uint32_t k = 1; k <= extra; ++k) {
      if (!continuation(bytes[i + k])) return {status_of(ErrorCode::source_malformed), 0};
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      sink.put16(0xD800 | ((cp >> 10) & 0x3FF));
      sink.put16(0xDC00 | (cp & 0x3FF));
    } else {
      sink.put16(cp);
    }
  }
  return finish(sink, buffer, capacity);
}

Outcome<uint64_t> utf16_to_utf8(uint64_t length, const uint8_t* bytes, bool big_endian, uint64_t capacity,
                                uint8_t* buffer) {
  if (length % 2 != 0) return {status_of(ErrorCode::source_malformed), 0};
  auto unit_at = [&](uint64_t at) -> uint32_t {
    return big_endian ? (uint32_t{bytes[at]} << 8) | bytes[at + 1] : (uint32_t{bytes[at + 1]} << 8) | bytes[at];
  };
  ByteSink sink{buffer, capacity};
  uint64_t i = 0;
  while (i < length) {
    uint32_t cp = unit_at(i);
    i += 2;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return {status_of(ErrorCode::source_malformed), 0};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i >= length) return {status_of(ErrorCode::source_malformed), 0};
      const uint32_t low = unit_at(i);
      if (low < 0xDC00 || low > 0xDFFF) return {status_of(ErrorCode::source_malformed), 0};
      i += 2;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    uint8_t out[4];
    uint32_t n = 0;
    if (cp < 0x80) {
      out[n++] = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
      out[n++] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      out[n++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out[n++] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      out[n++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[n++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
      out[n++] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      out[n++] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      out[n++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[n++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    }
    sink.put(out, n);
  }
  return finish(sink, buffer, capacity);
}

Utf16Bom utf16_bom(uint64_t length, const uint8_t* bytes) {
  if (length < 2) return Utf16Bom::none;
  if (bytes[0] == 0xFF && bytes[1] == 0xFE) return Utf16Bom::little;
  if (bytes[0] == 0xFE && bytes[1] == 0xFF) return Utf16Bom::big;
  return Utf16Bom::none;
}

}  // namespace zeq
