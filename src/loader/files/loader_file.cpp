/*
 * Wraps the engine's file object for the loaders and adds message, allocation and stream helpers
 * around it. A record from the open call passes through the size and read calls and ends in the
 * close, and the line lookup is built on the same positioned read. Read results pair a status with
 * a value, so the status is tested first.
 */
#include "loader/files/loader_file.h"

#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "loader/files/loader_text.h"
#include "storage/file_object.h"

namespace zeq {

Status loader_file_open(const char* path, FileRecord** out) { return file_open_impl(path, out); }

Outcome<int64_t> loader_file_size(FileRecord* file) {
  if (file == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  return file_size(*file);
}

Outcome<uint64_t> loader_read_at(FileRecord* file, uint64_t offset, void* buffer, uint64_t length) {
  if (file == nullptr || buffer == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  return file_read_at(*file, offset, buffer, length);
}

Outcome<uint64_t> loader_read_held(FileRecord* file, uint64_t offset, void* buffer, uint64_t length) {
  if (file == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  return file_object_read_at(*file, offset, buffer, length);
}

void loader_file_close(FileRecord* file) { file_object_close(file); }

void loader_path_for_message(const char* path, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  out[0] = 0;
  if (path == nullptr) return;
  const size_t length = std::strlen(path);
  // Strictly less leaves room for the NUL, which the copy of length + 1 bytes takes along.
  if (length < capacity) {
    std::memcpy(out, path, length + 1);
    return;
  }
  // Three dots, one byte of path and the NUL need five bytes; a smaller buffer keeps the empty
  // text set above.
  if (capacity < 5) return;
  // The end of a path names the file: keep it, and start on a character.
  size_t from = length - (capacity - 4);
  while (from < length && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80) ++from;
  std::snprintf(out, capacity, "...%s", path + from);
}

void loader_unreadable_text(const char* family, const char* path, const Status& failed, char* out, size_t capacity) {
  char shown[100];
  loader_path_for_message(path, shown, sizeof shown);
  switch (failed.code) {
    case ErrorCode::file_not_found: std::snprintf(out, capacity, "%s: no such file: %s", family, shown); break;
    case ErrorCode::access_denied:
      std::snprintf(out, capacity, "%s: %s cannot be opened: permission denied", family, shown);
      break;
    case ErrorCode::out_of_memory: std::snprintf(out, capacity, "%s: no memory to read %s", family, shown); break;
    default:
      std::snprintf(out, capacity, "%s: %s cannot be read (%s)", family, shown, error_name_or_unknown(failed.code));
      break;
  }
}

Outcome<uint64_t> loader_line_at(FileRecord* file, uint64_t offset) {
  constexpr uint64_t kPiece = 65536;
  uint8_t* piece = static_cast<uint8_t*>(mem_alloc(kPiece));
  if (piece == nullptr) return {status_of(ErrorCode::out_of_memory), 0};
  uint64_t line = 1;
  bool after_cr = false;
  Status status = status_ok();
  for (uint64_t at = 0; at < offset;) {
    // The last piece is cut at offset, so a line end standing on offset itself is not counted.
    const uint64_t want = offset - at < kPiece ? offset - at : kPiece;
    Outcome<uint64_t> got = loader_read_at(file, at, piece, want);
    if (!got.status.ok()) {
      status = got.status;
      break;
    }
    // A file that ends before offset stops the count here, with success and the line reached so
    // far.
    if (got.value == 0) break;
    line += count_line_ends(piece, got.value, after_cr);
    // Carried over because a CR LF may be split between two reads; the LF opening the next piece
    // must not count again.
    after_cr = piece[got.value - 1] == '\r';
    at += got.value;
  }
  mem_free(piece);
  return {status, line};
}

char* alloc_text(uint64_t n) {
  // Here n + 1 would wrap to zero and ask for an empty block.
  if (n == UINT64_MAX) return nullptr;
  return static_cast<char*>(mem_alloc(n + 1));
}

ZeqColumnSpec* alloc_column_specs(uint64_t n) {
  if (n > (UINT64_MAX - 16) / sizeof(ZeqColumnSpec)) return nullptr;
  return static_cast<ZeqColumnSpec*>(mem_alloc(n * sizeof(ZeqColumnSpec)));
}

bool fwrite_text(std::FILE* stream, const char* text) {
  const size_t length = std::strlen(text);
  if (length == 0) return true;
  return std::fwrite(text, 1, length, stream) == length;
}

bool fwrite_quoted_name(std::FILE* stream, const char* name) {
  if (std::fputc('"', stream) == EOF) return false;
  for (const char* p = name; *p != 0; ++p) {
    // An inner quote gets its extra quote first and is then written itself by the next statement.
    if (*p == '"' && std::fputc('"', stream) == EOF) return false;
    if (std::fputc(*p, stream) == EOF) return false;
  }
  return std::fputc('"', stream) != EOF;
}

}  // namespace zeq
