/*
 * Puts new bytes in place of a file's old ones by writing a fresh file in the same folder and
 * renaming it over the path. A StagedFile carries the state: open_beside fills it, stage_append
 * adds bytes at its written offset, and stage_finish syncs, closes and renames, or removes the
 * fresh file on failure. The whole-buffer functions run that same sequence in one call. Targets
 * that cannot be opened as regular files skip the staging and go through write_through.
 */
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

// A fresh file beside `path` (its final name), empty and open; `mode` null
// keeps the bits a new file gets. The fresh name is kept for the rename.
bool open_beside(const char* path, const uint32_t* mode, StagedFile* file) {
  // The suffix needs 22 bytes with its NUL (a dot, 16 hex digits, ".tmp"), so 32 leaves slack. The
  // allocation adds room for a second copy of `path` and its NUL.
  const size_t room = std::strlen(path) + 32;
  char* fresh = static_cast<char*>(std::malloc(room + std::strlen(path) + 1));
  if (fresh == nullptr) return false;
  int fd = -1;
  int error = EEXIST;
  // Only a name clash is worth another tag; any other error ends the loop at once.
  for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
    uint64_t tag = 0;
    (void)platform::random_u64(&tag);
    std::snprintf(fresh, room, "%s.%016llx.tmp", path, static_cast<unsigned long long>(tag));
    error = platform::file_open(fresh, platform::OpenMode::create_exclusive, &fd);
  }
  if (error != 0) {
    std::free(fresh);
    return false;
  }
  // The final name rides behind the fresh one's NUL.
  std::strcpy(fresh + std::strlen(fresh) + 1, path);
  file->fresh = fresh;
  file->fd = fd;
  file->written = 0;
  // A mode that cannot be set still counts as opened: the failure is kept in `failed`, so
  // stage_finish removes the file and answers write_error.
  file->failed = mode != nullptr && platform::file_set_mode(fd, *mode) != 0;
  return true;
}

ReplaceResult replace_beside(const char* path, const uint32_t* mode, const char* data, uint64_t length) {
  StagedFile file;
  if (!open_beside(path, mode, &file)) return ReplaceResult::cannot_write;
  (void)stage_append(&file, data, length);
  return stage_finish(&file);
}

// Takes over `old_fd` and closes it on every path, so callers must not use it afterwards.
StageStart stage_existing(const char* path, int old_fd, StagedFile* file, const uint32_t* bits) {
  uint32_t mode = 0;
  const int mode_error = platform::file_mode(old_fd, &mode);
  (void)platform::file_close(old_fd);
  if (mode_error != 0) return StageStart::cannot_write;
  // Bits can only be taken away: an old 0644 with `bits` 0600 gives 0600, and an old 0600 with
  // `bits` 0644 stays 0600.
  if (bits != nullptr) mode &= *bits;
  char* real = realpath(path, nullptr);
  if (real == nullptr) return StageStart::cannot_write;
  const bool opened = open_beside(real, &mode, file);
  std::free(real);
  return opened ? StageStart::staged : StageStart::cannot_write;
}

ReplaceResult write_through(const char* path, const char* data, uint64_t length) {
  std::FILE* out = open_path(path, "wb");
  if (out == nullptr) return ReplaceResult::cannot_write;
  bool ok = std::fwrite(data, 1, length, out) == length;
  // The call stands left of `&&` so that it runs even after a failed write; the same goes for
  // fclose, which must release the stream.
  ok = std::fflush(out) == 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  return ok ? ReplaceResult::replaced : ReplaceResult::write_error;
}

// An existing file is replaced where it really lies: through a symbolic
// link the link stays and the file it names gets the new bytes.
ReplaceResult replace_existing(const char* path, int old_fd, const char* data, uint64_t length) {
  StagedFile file;
  if (stage_existing(path, old_fd, &file, nullptr) != StageStart::staged) return ReplaceResult::cannot_write;
  (void)stage_append(&file, data, length);
  return stage_finish(&file);
}

}  // namespace

ReplaceResult replace_file_contents(const char* path, const char* data, uint64_t length) {
  if (path_units(path) == 0) return ReplaceResult::cannot_write;
  int old_fd = -1;
  if (platform::file_open(path, platform::OpenMode::read_only, &old_fd) != 0) return ReplaceResult::cannot_write;
  return replace_existing(path, old_fd, data, length);
}

ReplaceResult write_output_file(const char* path, const char* data, uint64_t length, const uint32_t* bits) {
  if (path_units(path) == 0) return ReplaceResult::cannot_write;
  int old_fd = -1;
  const int opened = platform::file_open(path, platform::OpenMode::read_only, &old_fd);
  if (opened == ENOENT) return replace_beside(path, bits, data, length);
  if (opened == EINVAL) return write_through(path, data, length);
  if (opened != 0) return ReplaceResult::cannot_write;
  StagedFile file;
  if (stage_existing(path, old_fd, &file, bits) != StageStart::staged) return ReplaceResult::cannot_write;
  (void)stage_append(&file, data, length);
  return stage_finish(&file);
}

StagedFile::~StagedFile() { stage_abandon(this); }

// `file` must hold nothing yet, since its fields are overwritten without being released. It is
// left untouched when the answer is `through`.
StageStart stage_begin(const char* path, StagedFile* file, const uint32_t* bits) {
  if (path_units(path) == 0) return StageStart::cannot_write;
  int old_fd = -1;
  const int opened = platform::file_open(path, platform::OpenMode::read_only, &old_fd);
  if (opened == ENOENT) return open_beside(path, bits, file) ? StageStart::staged : StageStart::cannot_write;
  if (opened == EINVAL) return StageStart::through;
  if (opened != 0) return StageStart::cannot_write;
  return stage_existing(path, old_fd, file, bits);
}

bool stage_append(void* target, const char* bytes, size_t length) {
  StagedFile* file = static_cast<StagedFile*>(target);
  // A failure sticks: later pieces are refused, and stage_finish then drops the file, so callers
  // may ignore this result.
  if (file->failed || file->fd < 0) return false;
  uint64_t done = 0;
  if (platform::file_pwrite(file->fd, file->written, bytes, length, &done) != 0) file->failed = true;
  file->written += length;
  return !file->failed;
}

ReplaceResult stage_finish(StagedFile* file) {
  if (file->fresh == nullptr) return ReplaceResult::cannot_write;
  bool ok = !file->failed && platform::file_sync(file->fd) == 0;
  ok = platform::file_close(file->fd) == 0 && ok;
  file->fd = -1;
  // Points into the same allocation as the fresh name, so the buffer is freed only after the
  // rename.
  const char* final_path = file->fresh + std::strlen(file->fresh) + 1;
  if (ok) ok = platform::file_rename(file->fresh, final_path) == 0;
  if (!ok) (void)platform::file_remove(file->fresh);
  std::free(file->fresh);
  file->fresh = nullptr;
  return ok ? ReplaceResult::replaced : ReplaceResult::write_error;
}

// Does nothing after stage_finish or a second call, since both leave `fd` at -1 and `fresh` null;
// the destructor relies on this.
void stage_abandon(StagedFile* file) {
  if (file->fd >= 0) (void)platform::file_close(file->fd);
  file->fd = -1;
  if (file->fresh != nullptr) (void)platform::file_remove(file->fresh);
  std::free(file->fresh);
  file->fresh = nullptr;
}

}  // namespace zeq
