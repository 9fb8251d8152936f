#include "platform/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zeq::platform {

int make_directory(const char* path) {
  if (path == nullptr) return EINVAL;
  return ::mkdir(path, 0777) == 0 ? 0 : errno;
}

int make_private_directory(const char* path) {
  if (path == nullptr) return EINVAL;
  if (::mkdir(path, 0700) != 0) return errno;
  // The umask may have taken the owner's bits too; nobody else's are there.
  return ::chmod(path, 0700) == 0 ? 0 : errno;
}

}  // namespace zeq::platform
