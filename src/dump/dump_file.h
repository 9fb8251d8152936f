// Writing a finished dump to its path. Dumps can carry the rights
// registry's credential digests, so the file is owner-only (0600), and a
// dump is written whole or not at all: the bytes go to a fresh file beside
// the path, are synced and renamed over it, so a failure at any step leaves
// whatever was at the path unchanged and no partial dump behind.
//
// A dump too large to hold in memory goes through a DumpFileWriter: begin
// makes the fresh file, each write appends at its end and starts the kernel
// writing it back (so the one sync at the end finds most of it on the disk),
// finish syncs it once and renames it over the path, abandon removes it.
//
// Threads: any; two dumps to one path at once leave one of the two. One
// writer belongs to one thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"

namespace zeq {

struct DumpFileWriter {
  std::string path;
  std::string fresh;  // the file being written beside the path
  int fd = -1;
  uint64_t length = 0;  // bytes written so far
};

// The fresh owner-only file for `path`, refusals as write_dump_file.
Status dump_file_begin(const char* path, DumpFileWriter* out);
// Appends the bytes; a failure leaves the writer to be abandoned.
Status dump_file_write(DumpFileWriter* writer, const void* data, uint64_t length);
// Syncs, closes and renames the file over the path; on a failure the fresh
// file is removed and the path keeps what it held.
Status dump_file_finish(DumpFileWriter* writer);
// Closes and removes the fresh file; nothing when none is open.
void dump_file_abandon(DumpFileWriter* writer);

// 10001 a null or empty path; a folder, FIFO or device at the path is
// refused as EINVAL (the rename would replace the node); otherwise the file
// layer's codes (the errno kept as the detail).
Status write_dump_file(const char* path, const void* data, uint64_t length);

// Whether the path names the open database file (by device and inode, so a
// link or another spelling counts): the rename that finishes a dump would
// put the dump in place of the database.
bool names_database_file(int database_fd, const char* path);

// What may stand at an export's path before its finished file is renamed
// over it: nothing, or a regular file, whose permission bits the new file
// takes (*mode, with *exists). A folder, a FIFO or a device answers false:
// the rename would replace the node itself.
bool replaceable_target(const char* path, bool* exists, uint32_t* mode);

}  // namespace zeq
