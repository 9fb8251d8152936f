// The file loaders' shared plumbing: positioned reads and the close of a
// source file opened through the engine's read-only file object, and the
// accounted NUL-terminated strings they hand to their callers.
//
// Threads: the caller's. A file record belongs to the loader that opened it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/status.h"
#include "storage/file_layer.h"
#include "zeq.h"

namespace zeq {

// Opens a source file (UTF-8 path) read-only into a record of its own;
// *out is null first and on failure. 10001 no path or out; 40002; the
// mapped system error of a failed open.
Status loader_file_open(const char* path, FileRecord** out);
// The file's size in bytes; 10001 for an absent file.
Outcome<int64_t> loader_file_size(FileRecord* file);
// Up to `length` bytes at `offset`; the value is the count read, smaller at
// the end of the file (callers that need the whole range compare it). 10001
// for an absent file or buffer.
Outcome<uint64_t> loader_read_at(FileRecord* file, uint64_t offset, void* buffer, uint64_t length);
// As loader_read_at, asking only for what the file holds now (a count far
// past its end names more memory than the caller has); 10007 once closed.
Outcome<uint64_t> loader_read_held(FileRecord* file, uint64_t offset, void* buffer, uint64_t length);
// Closes a file from loader_file_open and frees its record; nothing for null.
void loader_file_close(FileRecord* file);

// A source file's path as a message shows it: whole when it fits in
// `capacity` - 1 bytes, else its end behind "...", no character split.
void loader_path_for_message(const char* path, char* out, size_t capacity);
// "<family>: no such file: <path>" and its kin for a source that could not
// be opened, sized or read with the status `failed`.
void loader_unreadable_text(const char* family, const char* path, const Status& failed, char* out, size_t capacity);
// The line (from 1) that the byte at `offset` of the file stands on: LF,
// CR and CR LF each end one line. Reads the file from its start.
Outcome<uint64_t> loader_line_at(FileRecord* file, uint64_t offset);

// An accounted block of n + 1 bytes for a text of n bytes and its NUL; null
// when n + 1 wraps or the budget refuses. Freed with mem_free.
char* alloc_text(uint64_t n);

// An accounted array of n column specs, not cleared; null when the size
// overflows or the budget refuses. Freed with mem_free.
ZeqColumnSpec* alloc_column_specs(uint64_t n);

// One write of the whole text; true when every byte went (an empty text
// writes nothing and succeeds).
bool fwrite_text(std::FILE* stream, const char* text);
// The name in double quotes, each inner double quote doubled; false at the
// first failed write.
bool fwrite_quoted_name(std::FILE* stream, const char* name);

}  // namespace zeq
