#include "dump/dump_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/file_hints.h"
#include "platform/random.h"
#include "storage/file_layer.h"

namespace zeq {

Status dump_file_begin(const char* path, DumpFileWriter* out) {
  dump_file_abandon(out);
  if (path == nullptr || path[0] == '\0') return Status{ErrorCode::invalid_argument};
  bool exists = false;
  uint32_t mode = 0;
  if (!replaceable_target(path, &exists, &mode)) return status_from_errno(EINVAL);
  std::string fresh;
  int fd = -1;
  int error = EEXIST;
  for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
    uint64_t tag = 0;
    (void)platform::random_u64(&tag);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(tag));
    fresh.assign(path);
    fresh.append(suffix);
    error = platform::file_open(fresh.c_str(), platform::OpenMode::create_exclusive, &fd);
  }
  if (error != 0) return status_from_errno(error);
  // Owner-only before the first byte goes in.
  error = platform::file_set_mode(fd, 0600);
  if (error != 0) {
    (void)platform::file_close(fd);
    (void)platform::file_remove(fresh.c_str());
    return status_from_errno(error);
  }
  out->path.assign(path);
  out->fresh = std::move(fresh);
  out->fd = fd;
  out->length = 0;
  return Status{};
}

Status dump_file_write(DumpFileWriter* writer, const void* data, uint64_t length) {
  if (writer->fd < 0) return Status{ErrorCode::invalid_argument};
  if (length == 0) return Status{};
  uint64_t done = 0;
  int error = platform::file_pwrite(writer->fd, writer->length, data, length, &done);
  if (error == 0) error = platform::file_start_writeback(writer->fd, writer->length, length);
  if (error != 0) return status_from_errno(error);
  writer->length += length;
  return Status{};
}

Status dump_file_finish(DumpFileWriter* writer) {
  if (writer->fd < 0) return Status{ErrorCode::invalid_argument};
  int error = platform::file_sync(writer->fd);
  const int close_error = platform::file_close(writer->fd);
  writer->fd = -1;
  if (error == 0 && close_error != 0) error = close_error;
  if (error == 0) error = platform::file_rename(writer->fresh.c_str(), writer->path.c_str());
  if (error != 0) {
    (void)platform::file_remove(writer->fresh.c_str());
    writer->fresh.clear();
    return status_from_errno(error);
  }
  writer->fresh.clear();
  return Status{};
}

void dump_file_abandon(DumpFileWriter* writer) {
  if (writer->fd >= 0) (void)platform::file_close(writer->fd);
  if (!writer->fresh.empty()) (void)platform::file_remove(writer->fresh.c_str());
  writer->fd = -1;
  writer->fresh.clear();
  writer->length = 0;
}

Status write_dump_file(const char* path, const void* data, uint64_t length) {
  DumpFileWriter writer;
  Status status = dump_file_begin(path, &writer);
  if (status.ok()) status = dump_file_write(&writer, data, length);
  if (status.ok()) return dump_file_finish(&writer);
  dump_file_abandon(&writer);
  return status;
}

bool names_database_file(int database_fd, const char* path) {
  platform::FileIdentity database;
  if (database_fd < 0 || path == nullptr || platform::file_identity(database_fd, &database) != 0) return false;
  int fd = -1;
  if (platform::file_open(path, platform::OpenMode::read_only, &fd) != 0) return false;
  platform::FileIdentity target;
  const bool same = platform::file_identity(fd, &target) == 0 && target.device == database.device &&
                    target.inode == database.inode;
  (void)platform::file_close(fd);
  return same;
}

bool replaceable_target(const char* path, bool* exists, uint32_t* mode) {
  *exists = false;
  *mode = 0;
  int fd = -1;
  const int error = platform::file_open(path, platform::OpenMode::read_only, &fd);
  if (error == EISDIR || error == EINVAL) return false;
  if (error != 0) return true;
  *exists = platform::file_mode(fd, mode) == 0;
  (void)platform::file_close(fd);
  return true;
}

}  // namespace zeq
