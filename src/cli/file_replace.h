// Replacing a file's contents so that a failure at any step leaves the old
// file as it was: the new bytes go to a fresh file beside it (same folder,
// same permission bits), are synced, and the fresh file is renamed over
// the old one; the folder is synced after the rename. A path that is a
// symbolic link keeps its link: the file it names is the one replaced.
//
// Threads: any; two replacements of one path at once leave one of the two.
#pragma once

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
// over it; a failed write to it is a write_error.
ReplaceResult write_output_file(const char* path, const char* data, uint64_t length);

}  // namespace zeq
