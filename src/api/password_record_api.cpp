// The password record for hosts and the console: the same text the agent
// server checks a password against, made without a handle.
#include <cstdint>
#include <cstring>

#include "crypto/credentials.h"
#include "zeq.h"

extern "C" {

ZEQ_API int32_t zeq_password_record(const void* password, uint32_t length, uint32_t iterations, char* out,
                                    int32_t capacity) {
  constexpr int32_t kInvalidArgument = 10001;
  constexpr int32_t kWrongState = 10007;
  if (out != nullptr && capacity > 0) out[0] = 0;
  if (password == nullptr || length == 0 || iterations == 0 || out == nullptr ||
      capacity < static_cast<int32_t>(zeq::kPasswordRecordCapacity)) {
    return -kInvalidArgument;
  }
  char record[zeq::kPasswordRecordCapacity] = {};
  if (!zeq::make_password_record(length, password, record, iterations)) return -kWrongState;
  const size_t made = std::strlen(record);
  std::memcpy(out, record, made + 1);
  return static_cast<int32_t>(made);
}

}  // extern "C"
