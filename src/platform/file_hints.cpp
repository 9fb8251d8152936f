/*
 * Passes range hints to posix_fadvise and sync_file_range, counting a lack of support as success.
 */
#include "platform/file_hints.h"

#include <fcntl.h>

#include <cerrno>

namespace zeq::platform {

int file_advise_read_soon(int fd, uint64_t offset, uint64_t length) {
  // Larger values would turn negative as off_t. A length of 0 passes and means up to the end of
  // the file.
  if (fd < 0 || offset > INT64_MAX || length > INT64_MAX) return EINVAL;
  const int error = ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
  // posix_fadvise returns its error number directly and does not set errno.
  return error == ESPIPE ? 0 : error;
}

int file_start_writeback(int fd, uint64_t offset, uint64_t length) {
  if (fd < 0 || offset > INT64_MAX || length > INT64_MAX) return EINVAL;
  for (;;) {
    if (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) == 0) {
      return 0;
    }
    const int error = errno;
    if (error == EINTR) continue;
    // No such call on this kernel or file system: the final sync does it all.
    if (error == ENOSYS || error == EINVAL || error == ESPIPE || error == EOPNOTSUPP) return 0;
    return error;
  }
}

}  // namespace zeq::platform
