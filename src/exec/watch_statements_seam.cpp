/*
 * Reaches the watch layer through the handle's table of optional calls, so a handle without the
 * table or the entry gets an error instead of a null call. Validation answers positive codes,
 * while the bodies answer negated ones.
 */
#include "exec/watch_statements_seam.h"

#include <string>

#include "core/memory.h"

namespace zeq {
namespace {

constexpr const char* kNotInstalled = "%s: the watches are not in this build";

int32_t not_installed(DatabaseHandle* handle, const char* statement) {
  set_thread_last_error(ErrorCode::unsupported, kNotInstalled, statement);
  return store_error(handle, ErrorCode::unsupported, kNotInstalled, statement);
}

}  // namespace

int32_t watch_create_validate(DatabaseHandle& handle, const DdlPayload& payload) {
  const WatchServices* bodies = handle.services.watch;
  if (bodies == nullptr || bodies->validate == nullptr) return -not_installed(&handle, "watch/create");
  const int32_t r = bodies->validate(handle, payload);
  return r < 0 ? -r : 0;
}

char* watch_list_block(DatabaseHandle* handle, bool comment, uint32_t* count) {
  const WatchServices* bodies = handle->services.watch;
  if (bodies == nullptr || bodies->list_text == nullptr) {
    not_installed(handle, "watch/list");
    return nullptr;
  }
  // Grown until the text leaves room: a cut listing fills its buffer.
  uint64_t size = 4096;
  // Sizes run 4096, 16384 and so on, fourfold, up to 2^26 bytes, where the text is taken as it
  // stands. A 5000-byte listing fills the first buffer (4095 + 1 is not below 4096) and is drawn
  // again into 16384.
  for (;;) {
    char* buffer = static_cast<char*>(mem_alloc(size));
    if (buffer == nullptr) {
      store_error(handle, ErrorCode::out_of_memory, nullptr);
      return nullptr;
    }
    buffer[0] = '\0';
    const int32_t listed = bodies->list_text(*handle, buffer, static_cast<uint32_t>(size), comment);
    if (listed < 0) {
      mem_free(buffer);
      return nullptr;
    }
    const uint64_t used = std::char_traits<char>::length(buffer);
    if (used + 1 < size || size >= (uint64_t{1} << 26)) {
      *count = static_cast<uint32_t>(listed);
      return buffer;
    }
    mem_free(buffer);
    size *= 4;
  }
}

}  // namespace zeq
