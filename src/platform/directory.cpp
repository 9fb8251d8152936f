#include "platform/directory.h"

#include <sys/stat.h>

#include <cerrno>

namespace zeq::platform {

int make_directory(const char* path) {
  if (path == nullptr) return EINVAL;
  return ::mkdir(path, 0777) == 0 ? 0 : errno;
}

}  // namespace zeq::platform
