/*
 * Checks paths against the path rule before opening or deleting a file, and allocates zeroed
 * record arrays.
 */
#include "stats/utf8_files.h"

#include <cstring>

#include "core/memory.h"
#include "platform/file.h"

namespace zeq {
namespace {

void* alloc_records(uint64_t n, uint64_t size) {
  // Dividing avoids the overflow it tests for: 2^60 records of 24 bytes would wrap to 2^63 bytes.
  if (n != 0 && n > UINT64_MAX / size) return nullptr;
  void* block = mem_alloc(n * size);
  if (block != nullptr) std::memset(block, 0, n * size);
  return block;
}

}  // namespace

std::FILE* fopen_utf8(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || utf8_path_units(path) == 0) return nullptr;
  char cut[8] = {};
  // strncpy ends no mode of 7 or more characters; the zeroed eighth byte does.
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
