#include "platform/wipe.h"

#include <string.h>

namespace zeq::platform {

void wipe_secret(void* buffer, size_t length) {
  if (length != 0) explicit_bzero(buffer, length);
}

}  // namespace zeq::platform
