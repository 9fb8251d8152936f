#include "cli/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/command_helpers.h"
#include "platform/file.h"
#include "platform/random.h"

namespace zeq {
namespace {

// The bytes into a fresh file beside `path`, moved over it once synced;
// `mode` null keeps the bits a new file gets.
ReplaceResult replace_beside(const char* path, const uint32_t* mode, const char* data, uint64_t length) {
  const size_t path_length = std::strlen(path);
  const size_t room = path_length + 32;
  char* fresh = static_cast<char*>(std::malloc(room));
  if (fresh == nullptr) return ReplaceResult::cannot_write;
  int fd = -1;
  int error = EEXIST;
  for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
    uint64_t tag = 0;
    (void)platform::random_u64(&tag);
    std::snprintf(fresh, room, "%s.%016llx.tmp", path, static_cast<unsigned long long>(tag));
    error = platform::file_open(fresh, platform::OpenMode::create_exclusive, &fd);
  }
  if (error != 0) {
    std::free(fresh);
    return ReplaceResult::cannot_write;
  }
  uint64_t done = 0;
  bool ok = (mode == nullptr || platform::file_set_mode(fd, *mode) == 0) &&
            platform::file_pwrite(fd, 0, data, length, &done) == 0 && platform::file_sync(fd) == 0;
  ok = platform::file_close(fd) == 0 && ok;
  if (ok) ok = platform::file_rename(fresh, path) == 0;
  if (!ok) (void)platform::file_remove(fresh);
  std::free(fresh);
  return ok ? ReplaceResult::replaced : ReplaceResult::write_error;
}

ReplaceResult write_through(const char* path, const char* data, uint64_t length) {
  std::FILE* out = open_path(path, "wb");
  if (out == nullptr) return ReplaceResult::cannot_write;
  bool ok = std::fwrite(data, 1, length, out) == length;
  ok = std::fflush(out) == 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  return ok ? ReplaceResult::replaced : ReplaceResult::write_error;
}

// An existing file is replaced where it really lies: through a symbolic
// link the link stays and the file it names gets the new bytes.
ReplaceResult replace_existing(const char* path, int old_fd, const char* data, uint64_t length) {
  uint32_t mode = 0;
  const int mode_error = platform::file_mode(old_fd, &mode);
  (void)platform::file_close(old_fd);
  if (mode_error != 0) return ReplaceResult::cannot_write;
  char* real = realpath(path, nullptr);
  if (real == nullptr) return ReplaceResult::cannot_write;
  const ReplaceResult result = replace_beside(real, &mode, data, length);
  std::free(real);
  return result;
}

}  // namespace

ReplaceResult replace_file_contents(const char* path, const char* data, uint64_t length) {
  if (path_units(path) == 0) return ReplaceResult::cannot_write;
  int old_fd = -1;
  if (platform::file_open(path, platform::OpenMode::read_only, &old_fd) != 0) return ReplaceResult::cannot_write;
  return replace_existing(path, old_fd, data, length);
}

ReplaceResult write_output_file(const char* path, const char* data, uint64_t length) {
  if (path_units(path) == 0) return ReplaceResult::cannot_write;
  int old_fd = -1;
  const int opened = platform::file_open(path, platform::OpenMode::read_only, &old_fd);
  if (opened == ENOENT) return replace_beside(path, nullptr, data, length);
  if (opened == EINVAL) return write_through(path, data, length);
  if (opened != 0) return ReplaceResult::cannot_write;
  return replace_existing(path, old_fd, data, length);
}

}  // namespace zeq
