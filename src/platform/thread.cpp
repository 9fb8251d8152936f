#include "platform/thread.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace zeq::platform {

uint32_t current_thread_id() {
  thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

void sleep_ms(uint32_t milliseconds) {
  timespec want{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&want, &want) != 0 && errno == EINTR) {
  }
}

}  // namespace zeq::platform
