#include "storage/file_object.h"

#include <cstdint>
#include <new>

#include "core/memory.h"

namespace zeq {

namespace {
// What positioned reads take; nothing lies beyond it in any file.
constexpr uint64_t kLastOffset = (uint64_t{1} << 63) - 1;
}  // namespace

Status file_open_impl(const char* path, FileRecord** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || path == nullptr) return status_of(ErrorCode::invalid_argument);
  Outcome<FileRecord> opened = file_open_utf8(path, "rb");
  if (!opened.status.ok()) return opened.status;
  void* block = mem_alloc(sizeof(FileRecord));
  if (block == nullptr) {
    file_close(opened.value);
    return status_of(ErrorCode::out_of_memory);
  }
  *out = new (block) FileRecord(opened.value);
  return status_ok();
}

void file_object_close(FileRecord* file) {
  if (file == nullptr) return;
  if (file->open != 0) file_close(*file);
  file->~FileRecord();
  mem_free(file);
}

Outcome<uint64_t> file_object_read_at(FileRecord& file, uint64_t offset, void* buffer, uint64_t count) {
  Outcome<uint64_t> out;
  if (file.open == 0) {
    out.status = status_of(ErrorCode::wrong_state);
    return out;
  }
  if (count == 0 || offset > kLastOffset) return out;
  // A count far past the end names more memory than the caller has; some kernels check the whole range before
  // reading, so the read asks only for what the file holds now.
  const Outcome<int64_t> size = file_size(file);
  if (!size.status.ok()) {
    out.status = size.status;
    return out;
  }
  const uint64_t held = static_cast<uint64_t>(size.value);
  if (offset >= held) return out;
  if (count > held - offset) count = held - offset;
  return file_read_at(file, offset, buffer, count);
}

}  // namespace zeq
