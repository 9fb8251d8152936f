#include "stats/utf8_files.h"

#include <cstring>

#include "core/memory.h"
#include "platform/file.h"

namespace zeq {
namespace {

void* alloc_records(uint64_t n, uint64_t size) {
  if (n != 0 && n > UINT64_MAX / size) return nullptr;
  void* block = mem_alloc(n * size);
  if (block != nullptr) std::memset(block, 0, n * size);
  return block;
}

}  // namespace

uint32_t utf8_path_units(const char* path) {
  if (path == nullptr) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(path);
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

std::FILE* fopen_utf8(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || utf8_path_units(path) == 0) return nullptr;
  char cut[8] = {};
  std::strncpy(cut, mode, 7);
  return std::fopen(path, cut);
}

int delete_file_utf8(const char* path) {
  if (utf8_path_units(path) == 0) return -1;
  return platform::file_remove(path) == 0 ? 0 : -1;
}

void* alloc_records24(uint64_t n) { return alloc_records(n, 24); }
void* alloc_records48(uint64_t n) { return alloc_records(n, 48); }
void* alloc_records96(uint64_t n) { return alloc_records(n, 96); }

}  // namespace zeq
