/*
 * Loops over getrandom, since one call may return fewer bytes than asked; with length 0 the kernel
 * is not called.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace zeq::platform {

bool random_bytes(void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t got = getrandom(p, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

// On false, *out may be partly written and must not be used.
bool random_u64(uint64_t* out) { return random_bytes(out, sizeof(*out)); }

}  // namespace zeq::platform
