#include "text/dump_buffer.h"

#include <cstring>

#include "core/memory.h"

namespace zeq {

namespace {

bool make_room(DumpBuffer* buffer, uint64_t more) {
  if (buffer->failed) return false;
  // One byte beyond the text keeps it NUL-ended.
  const uint64_t need = buffer->length + more + 1;
  if (need <= buffer->capacity) return true;
  uint64_t size = buffer->capacity == 0 ? kDumpBufferInitialBytes : buffer->capacity;
  while (size < need) {
    if (size > UINT64_MAX / 2) {
      buffer->failed = true;
      return false;
    }
    size *= 2;
  }
  void* grown = mem_realloc(buffer->data, size);
  if (grown == nullptr) {
    buffer->failed = true;
    return false;
  }
  buffer->data = static_cast<char*>(grown);
  buffer->capacity = size;
  return true;
}

}  // namespace

void dump_buffer_append(DumpBuffer* buffer, const char* bytes, size_t length) {
  if (!make_room(buffer, length)) return;
  if (length > 0) std::memcpy(buffer->data + buffer->length, bytes, length);
  buffer->length += length;
  buffer->data[buffer->length] = '\0';
}

void dump_buffer_append(DumpBuffer* buffer, const char* text) { dump_buffer_append(buffer, text, std::strlen(text)); }

void dump_buffer_byte(DumpBuffer* buffer, char byte) { dump_buffer_append(buffer, &byte, 1); }

char* dump_buffer_room(DumpBuffer* buffer, uint64_t more) {
  return make_room(buffer, more) ? buffer->data + buffer->length : nullptr;
}

void dump_buffer_commit(DumpBuffer* buffer, uint64_t written) {
  if (buffer->failed || buffer->data == nullptr) return;
  buffer->length += written;
  buffer->data[buffer->length] = '\0';
}

void dump_buffer_free(DumpBuffer* buffer) {
  mem_free(buffer->data);
  *buffer = DumpBuffer{};
}

char* dump_buffer_take(DumpBuffer* buffer, uint64_t* length) {
  char* data = buffer->data;
  if (length != nullptr) *length = buffer->length;
  *buffer = DumpBuffer{};
  return data;
}

}  // namespace zeq
