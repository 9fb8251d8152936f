// An export file that is written whole or not at all: the bytes go through
// a write-behind buffer into a fresh file beside the target (the target's
// name plus ".<16 hex digits>.tmp", created exclusively), which is synced
// and renamed over the target only when every byte went. Until then the
// target is never opened, so a failed export leaves whatever was there as
// it was, and no partial file behind.
//
// Invariants:
//  1. page_file_commit is the only step that touches the target, and only
//     through one rename; every failure before it removes the fresh file.
//  2. A failed write is sticky: later writes do nothing and the commit
//     fails, so a writer may check once, at the end.
//  3. The target is refused when it names the open database file, which the
//     rename would replace.
//
// Threads: one per PageFile; the file layer's fault plan applies to it.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/status.h"
#include "storage/file_layer.h"

namespace zeq {

inline constexpr uint32_t kPageFileBuffer = 1u << 18;
inline constexpr uint32_t kPagePathBytes = 4096;

struct PageFile {
  FileRecord file;
  char target[kPagePathBytes + 1] = {};
  char fresh[kPagePathBytes + 32] = {};
  uint8_t* pending = nullptr;  // accounted, kPageFileBuffer bytes
  uint32_t used = 0;
  uint64_t offset = 0;  // bytes already in the file
  bool open = false;
  bool failed = false;

  PageFile() = default;
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  ~PageFile();
};

// Creates the fresh file for `target`. 10001 a null, empty or overlong
// path; 50002 the target names the database file (database_fd, -1 for
// none), is a folder or another file that is not a regular one, or the
// fresh file cannot be made (a missing folder, no right);
// 40002 no buffer.
ErrorCode page_file_open(PageFile& page, const char* target, int database_fd);

// Appends bytes; false once any write has failed.
bool page_file_write(PageFile& page, const void* bytes, uint64_t length);
inline bool page_file_text(PageFile& page, const char* text) { return page_file_write(page, text, std::strlen(text)); }

// Flushes, syncs, closes and renames over the target: true when the target
// now holds the whole file; on false the fresh file is gone.
bool page_file_commit(PageFile& page);

// Closes and removes the fresh file; harmless when nothing is open.
void page_file_abandon(PageFile& page);

}  // namespace zeq
