#include "loader/sqlite/output_file.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "dump/dump_file.h"
#include "loader/files/export_mode.h"
#include "platform/file.h"
#include "platform/random.h"

namespace zeq {

ErrorCode output_open(ExportOutput* out, const DatabaseHandle& h, const char* path, uint32_t buffer_bytes) {
  out->path = path;
  if (path == nullptr || path[0] == 0) return ErrorCode::io_error;
  if (h.database.file.open != 0 && names_database_file(h.database.file.fd, path)) return ErrorCode::io_error;
  bool exists = false;
  uint32_t mode = 0;
  if (!replaceable_target(path, &exists, &mode)) return ErrorCode::io_error;
  if (buffer_bytes > 0) {
    out->buffer = static_cast<uint8_t*>(mem_alloc(buffer_bytes));
    if (out->buffer == nullptr) return ErrorCode::out_of_memory;
    out->capacity = buffer_bytes;
  }
  const size_t length = std::strlen(path);
  constexpr size_t kSuffix = 22;  // ".tmp-", 16 hex digits and the NUL
  out->temp_path = static_cast<char*>(mem_alloc(length + kSuffix));
  if (out->temp_path == nullptr) return ErrorCode::out_of_memory;
  // A fresh name each try; an existing file is never opened or replaced.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t tag = 0;
    if (!platform::random_u64(&tag)) return ErrorCode::io_error;
    std::snprintf(out->temp_path, length + kSuffix, "%s.tmp-%016llx", path, static_cast<unsigned long long>(tag));
    Outcome<FileRecord> f = file_open_utf8(out->temp_path, "wb+");
    if (f.status.code == ErrorCode::already_exists) {
      clear_thread_last_error();
      continue;
    }
    if (!f.status.ok()) return ErrorCode::io_error;
    (void)set_export_file_mode(f.value.fd, h.database.file.open != 0 ? h.database.file.fd : -1, exists, mode);
    out->file = f.value;
    out->open = 1;
    return ErrorCode::none;
  }
  return ErrorCode::io_error;
}

bool output_flush(ExportOutput* out) {
  if (out->used == 0) return true;
  const bool ok = file_write_at(out->file, out->offset, out->buffer, out->used).status.ok();
  out->offset += out->used;
  out->used = 0;
  return ok;
}

bool output_write_through(ExportOutput* out, const void* bytes, uint64_t length) {
  if (!output_flush(out)) return false;
  if (length >= out->capacity) {
    const bool ok = file_write_at(out->file, out->offset, bytes, length).status.ok();
    out->offset += length;
    return ok;
  }
  std::memcpy(out->buffer, bytes, length);
  out->used = static_cast<uint32_t>(length);
  return true;
}

bool output_commit(ExportOutput* out) {
  if (out->open == 0) return false;
  if (!output_flush(out) || !sync_file(out->file).ok()) {
    output_abort(out);
    return false;
  }
  out->open = 0;
  const bool closed = file_close(out->file).ok();
  if (!closed || platform::file_rename(out->temp_path, out->path) != 0) {
    (void)file_remove_utf8(out->temp_path);
    return false;
  }
  return true;
}

void output_abort(ExportOutput* out) {
  if (out->open == 0) return;
  out->open = 0;
  (void)file_close(out->file);
  (void)file_remove_utf8(out->temp_path);
}

void output_free(ExportOutput* out) {
  output_abort(out);
  mem_free(out->temp_path);
  mem_free(out->buffer);
  out->temp_path = nullptr;
  out->buffer = nullptr;
}

}  // namespace zeq
