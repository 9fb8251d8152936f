// The growing text buffer of the dumps and the saved-definition texts: an
// accounted block that grows by doubling from 4096 bytes. Once a growth is
// refused, every later append is dropped and the buffer stays failed, so
// that its owner reports 40002 once at the end instead of after every piece.
//
// Ownership: the record owns its block; dump_buffer_free releases it, or
// dump_buffer_take hands it to the caller (freed with mem_free).
// Threads: the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

inline constexpr uint64_t kDumpBufferInitialBytes = 4096;

struct DumpBuffer {
  char* data = nullptr;  // accounted; NUL-ended after the length when not null
  uint64_t length = 0;
  uint64_t capacity = 0;
  bool failed = false;
};

void dump_buffer_append(DumpBuffer* buffer, const char* bytes, size_t length);
void dump_buffer_append(DumpBuffer* buffer, const char* text);  // NUL-ended
// One byte, NUL included.
void dump_buffer_byte(DumpBuffer* buffer, char byte);
// For writers that place many small pieces: room for `more` bytes after the
// text (null once the buffer has failed); dump_buffer_commit then counts the
// bytes written there, at most `more`.
char* dump_buffer_room(DumpBuffer* buffer, uint64_t more);
void dump_buffer_commit(DumpBuffer* buffer, uint64_t written);
void dump_buffer_free(DumpBuffer* buffer);
// The block (null when nothing was ever appended); the record is left empty.
char* dump_buffer_take(DumpBuffer* buffer, uint64_t* length);

}  // namespace zeq
