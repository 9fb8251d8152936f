// Hints to the kernel about how a file is about to be used: reading ahead a
// range that will be read soon, and starting the write-back of a range just
// written so that a later sync finds most of it on the disk already.
//
// Neither changes what a read returns or what a sync promises; a file system
// that takes no hints answers 0. Answers 0 or an errno value, as the rest of
// the platform layer. Threads: any.
#pragma once

#include <cstdint>

namespace zeq::platform {

// posix_fadvise WILLNEED over the range.
int file_advise_read_soon(int fd, uint64_t offset, uint64_t length);

// sync_file_range with SYNC_FILE_RANGE_WRITE alone: queues the range's dirty
// pages for writing and returns without waiting. A file system that cannot
// do it answers 0. A write-back failure it meets is answered (EIO, ENOSPC):
// the caller must not take the file as written, since a later sync of the
// same descriptor may no longer report it.
int file_start_writeback(int fd, uint64_t offset, uint64_t length);

}  // namespace zeq::platform
