#include "dump/dump_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/random.h"
#include "storage/file_layer.h"

namespace zeq {

Status write_dump_file(const char* path, const void* data, uint64_t length) {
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
  uint64_t done = 0;
  error = platform::file_set_mode(fd, 0600);
  if (error == 0) error = platform::file_pwrite(fd, 0, data, length, &done);
  if (error == 0) error = platform::file_sync(fd);
  const int close_error = platform::file_close(fd);
  if (error == 0 && close_error != 0) error = close_error;
  if (error == 0) error = platform::file_rename(fresh.c_str(), path);
  if (error != 0) {
    (void)platform::file_remove(fresh.c_str());
    return status_from_errno(error);
  }
  return Status{};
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
