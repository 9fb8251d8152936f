// The engine's read-only file object: one open of any file, for hosts and for
// the importers that read their sources through it. The object is an
// accounted record holding a FileRecord; its owner closes it once with
// file_object_close, which frees it.
//
// Threads: reads are positioned (no shared position), so one object may be
// read from several threads at once; open and close belong to the owner.
#pragma once

#include "core/status.h"
#include "storage/file_layer.h"

namespace zeq {

// Opens `path` (UTF-8) read-only. *out is null first and on failure. 10001
// no path or out, or a path that does not convert; 40002 the record refused;
// the mapped system error of a failed open.
Status file_open_impl(const char* path, FileRecord** out);
// Closes the stream (its outcome is not reported) and frees the record.
// Nothing for null.
void file_object_close(FileRecord* file);

// The bytes from `offset`, at most `count`: fewer at the end of the file, 0
// past it (an offset beyond any file included). 10007 on a closed stream.
Outcome<uint64_t> file_object_read_at(FileRecord& file, uint64_t offset, void* buffer, uint64_t count);

}  // namespace zeq
