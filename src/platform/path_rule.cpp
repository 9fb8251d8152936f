/*
 * Decodes the path one code point at a time, refusing malformed UTF-8 and adding up UTF-16 units
 * until the limit is passed.
 */
#include "platform/path_rule.h"

namespace zeq::platform {

uint32_t utf8_path_units(const char* path) {
  if (path == nullptr) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(path);
  // The terminating NUL is counted up front, so an empty path gives 1 and 0 is free to mean
  // refused.
  uint64_t units = 1;
  while (*p != 0) {
    const unsigned char c = *p;
    uint32_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      code = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return 0;
    }
    for (uint32_t i = 1; i <= extra; ++i) {
      // A NUL fails this test too, so a sequence cut off by the end of the string is never read
      // past.
      if ((p[i] & 0xC0) != 0x80) return 0;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return 0;
    units += code >= 0x10000 ? 2 : 1;
    if (units > kPathUnitsMax) return 0;
    p += extra + 1;
  }
  return static_cast<uint32_t>(units);
}

}  // namespace zeq::platform
