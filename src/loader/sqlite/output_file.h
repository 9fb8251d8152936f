// The output file of an SQLite or SQL dump export: created under a fresh
// temporary name beside the target and moved over the target only once it
// is complete, so a failed export never leaves a partial file and never
// harms a file that was there before.
//
// Invariants:
//  1. Every byte reaches the file through the engine's file layer, so a
//     failed or short write is seen (and injected faults are too).
//  2. output_commit flushes, syncs and closes the file before the rename:
//     a crash after the rename cannot leave the target empty.
//  3. After a failure the temporary file is closed and removed by
//     output_abort (also run by output_free); the target is untouched.
//
// Threads: one export's, on its thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/status.h"
#include "handle/handle.h"
#include "storage/file_layer.h"

namespace zeq {

struct ExportOutput {
  FileRecord file;
  const char* path = nullptr;  // the caller's target
  char* temp_path = nullptr;   // accounted
  uint8_t open = 0;
  uint64_t offset = 0;  // sequential writes: bytes handed to the file so far
  uint8_t* buffer = nullptr;
  uint32_t used = 0;
  uint32_t capacity = 0;
};

// Creates the temporary file (with a write-behind buffer of buffer_bytes
// for sequential writes, none for 0). 40002 when memory is refused; 50002
// when the path names the database's own file or the file cannot be made.
ErrorCode output_open(ExportOutput* out, const DatabaseHandle& handle, const char* path, uint32_t buffer_bytes);
// The buffer flushed first, or a write too large for it made directly.
bool output_write_through(ExportOutput* out, const void* bytes, uint64_t length);
// Sequential bytes through the buffer: false on a failed write.
inline bool output_write(ExportOutput* out, const void* bytes, uint64_t length) {
  if (length > out->capacity - out->used) return output_write_through(out, bytes, length);
  std::memcpy(out->buffer + out->used, bytes, length);
  out->used += static_cast<uint32_t>(length);
  return true;
}
bool output_flush(ExportOutput* out);
// Flush, sync, close and rename over the target: false on any failure
// (the temporary file then removed).
bool output_commit(ExportOutput* out);
// Closes and removes the temporary file, when one is open.
void output_abort(ExportOutput* out);
// output_abort, then the buffers freed.
void output_free(ExportOutput* out);

}  // namespace zeq
