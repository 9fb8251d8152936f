#include "cli/command_helpers.h"

#include <cstdio>
#include <cstring>

#include "cli/statement_bodies.h"
#include "core/error_catalogue.h"
#include "core/memory.h"
#include "handle/handle_open.h"
#include "stats/utf8_files.h"

namespace zeq {
namespace {

constexpr uint64_t kReadSlack = 0x100001;
constexpr uint64_t kProgramLimit = 4294967295ull;

bool grow_to(ProgramBuffer* buffer, uint64_t needed) {
  if (buffer->capacity >= needed) return true;
  uint64_t capacity = buffer->capacity == 0 ? 4096 : buffer->capacity;
  while (capacity < needed) capacity *= 2;
  void* grown = mem_realloc(buffer->data, capacity);
  if (grown == nullptr) return false;
  buffer->data = static_cast<char*>(grown);
  buffer->capacity = capacity;
  return true;
}

}  // namespace

const char* code_name(int64_t code) {
  const uint64_t magnitude = code < 0 ? static_cast<uint64_t>(-code) : static_cast<uint64_t>(code);
  if (magnitude > UINT32_MAX || !is_known_error_code(static_cast<uint32_t>(magnitude))) return "unknown";
  return error_name(static_cast<ErrorCode>(magnitude));
}

void note_failure(DatabaseHandle* handle, int64_t code) {
  if (!handle_valid(handle) || code == 0) return;
  handle->last_error = static_cast<int32_t>(code < 0 ? -code : code);
}

bool file_readable(const char* path) {
  std::FILE* probe = fopen_utf8(path, "rb");
  if (probe == nullptr) return false;
  std::fclose(probe);
  return true;
}

DatabaseHandle* open_command_database(const char* path, bool write) {
  if (!file_readable(path)) {
    std::fprintf(stderr, "zeq: database not found: %s (run `zeq create %s` first)\n", path ? path : "",
                 path ? path : "");
    return nullptr;
  }
  DatabaseHandle* handle = write ? open_impl(path) : open_readonly_impl(path);
  if (!handle_valid(handle)) {
    if (handle != nullptr) close_impl(handle);
    std::fprintf(stderr, "zeq: cannot open database %s (%s): %s\n", path, code_name(last_open_error()),
                 last_open_error_message_impl());
    return nullptr;
  }
  return handle;
}

void free_program_buffer(ProgramBuffer* buffer) {
  mem_free(buffer->data);
  buffer->data = nullptr;
  buffer->capacity = 0;
}

bool read_program_file(const char* path, ProgramBuffer* buffer, const char** text, uint32_t* length) {
  std::FILE* file = fopen_utf8(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "zeq: cannot open \"%s\"\n", path ? path : "");
    return false;
  }
  uint64_t total = 0;
  for (;;) {
    if (!grow_to(buffer, total + kReadSlack)) {
      std::fclose(file);
      std::fprintf(stderr, "zeq: out of memory reading \"%s\"\n", path);
      return false;
    }
    const size_t got = std::fread(buffer->data + total, 1, buffer->capacity - total - 1, file);
    if (got == 0) break;
    total += got;
    if (total >= kProgramLimit) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    std::fprintf(stderr, "zeq: read error on \"%s\"\n", path);
    return false;
  }
  if (total >= kProgramLimit) {
    std::fprintf(stderr, "zeq: \"%s\" is 4 GiB or larger - split it\n", path);
    return false;
  }
  buffer->data[total] = 0;
  const void* nul = std::memchr(buffer->data, 0, total);
  if (nul != nullptr) {
    std::fprintf(stderr, "zeq: \"%s\" contains a NUL byte at offset %llu - not ZEQ text\n", path,
                 static_cast<unsigned long long>(static_cast<const char*>(nul) - buffer->data));
    return false;
  }
  uint64_t skip = 0;
  if (total >= 3 && std::memcmp(buffer->data, "\xEF\xBB\xBF", 3) == 0) skip = 3;
  *text = buffer->data + skip;
  *length = static_cast<uint32_t>(total - skip);
  return true;
}

void report_failure(DatabaseHandle* handle, const char* operation, int64_t code, const char* statement,
                    uint32_t length) {
  note_failure(handle, code);
  const char* name = code_name(code);
  const char* message = handle_valid(handle) ? last_error_message_impl(handle) : nullptr;
  char diagnosis[512] = {};
  // A failure that left no text of its own is explained by the validator's
  // diagnosis of the same statement.
  if (handle_valid(handle) && handle->message[0] == 0 && statement != nullptr) {
    const int32_t checked = validate_statement(handle, statement, static_cast<int32_t>(length), diagnosis,
                                               sizeof diagnosis);
    if (checked != 0) {
      handle->last_error = checked;
      if (diagnosis[0] != 0) message = diagnosis;
    }
  }
  std::fprintf(stderr, "zeq: %s failed (%s): %s\n", operation, name != nullptr ? name : "error",
               message != nullptr ? message : "");
}

int64_t file_size_of(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  int64_t size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::fclose(file);
  return size;
}

}  // namespace zeq
