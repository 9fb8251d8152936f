// Replacing a file's contents so that a failure at any step leaves the old
// file as it was: the new bytes go to a fresh file beside it (same folder,
// same permission bits), are synced, and the fresh file is renamed over
// the old one; the folder is synced after the rename. A path that is a
// symbolic link keeps its link: the file it names is the one replaced.
//
// Threads: any; two replacements of one path at once leave one of the two.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

enum class ReplaceResult : uint8_t {
  replaced = 0,
  cannot_write = 1,  // the old file's bits or a fresh file could not be had
  write_error = 2,   // writing, syncing or renaming failed; the fresh file is gone
};

// The file must exist: its bits are the new file's.
ReplaceResult replace_file_contents(const char* path, const char* data, uint64_t length);

// An output file: replaced as above when it exists, made the same way with
// the usual bits when it does not. A FIFO or a device (standard output by
// its name, say) is written straight through, since nothing may be renamed
// over it; a failed write to it is a write_error. With `bits`, a new file
// gets those and a replaced one keeps only those of its own among them.
ReplaceResult write_output_file(const char* path, const char* data, uint64_t length, const uint32_t* bits = nullptr);

// An output file written in pieces, as write_output_file writes it whole:
// the fresh file beside it takes the bytes as they come and is moved over
// the path by stage_finish; stage_abandon (or a failed piece) leaves the old
// file as it was. A FIFO or a device cannot be staged: stage_begin answers
// `through`, and the caller writes it with write_output_file once whole.
struct StagedFile {
  char* fresh = nullptr;  // malloc'd
  int fd = -1;
  uint64_t written = 0;
  bool failed = false;
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();  // abandons what was not finished
};

enum class StageStart : uint8_t { staged = 0, through = 1, cannot_write = 2 };

StageStart stage_begin(const char* path, StagedFile* file, const uint32_t* bits = nullptr);
// Appends bytes; false once a write failed. Shaped as an OutputSink drain
// (the target is the StagedFile).
bool stage_append(void* file, const char* bytes, size_t length);
ReplaceResult stage_finish(StagedFile* file);
void stage_abandon(StagedFile* file);

}  // namespace zeq
