#include "loader/files/loader_file.h"

#include <cstring>

#include "core/memory.h"
#include "storage/file_object.h"

namespace zeq {

Outcome<uint64_t> loader_read_at(FileRecord* file, uint64_t offset, void* buffer, uint64_t length) {
  if (file == nullptr || buffer == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  return file_read_at(*file, offset, buffer, length);
}

void loader_file_close(FileRecord* file) { file_object_close(file); }

char* alloc_text(uint64_t n) {
  if (n == UINT64_MAX) return nullptr;
  return static_cast<char*>(mem_alloc(n + 1));
}

bool fwrite_text(std::FILE* stream, const char* text) {
  const size_t length = std::strlen(text);
  if (length == 0) return true;
  return std::fwrite(text, 1, length, stream) == length;
}

bool fwrite_quoted_name(std::FILE* stream, const char* name) {
  if (std::fputc('"', stream) == EOF) return false;
  for (const char* p = name; *p != 0; ++p) {
    if (*p == '"' && std::fputc('"', stream) == EOF) return false;
    if (std::fputc(*p, stream) == EOF) return false;
  }
  return std::fputc('"', stream) != EOF;
}

}  // namespace zeq
