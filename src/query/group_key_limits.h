// The limits of the group stage's keys and the message of a key past them,
// shared by the stage's interface and its internal state.
#pragma once

#include <cstdint>

namespace zeq {

inline constexpr uint32_t kGroupKeyBytes = 4096;
inline constexpr uint32_t kMaxGroupKeys = 32;
inline constexpr const char* kGroupKeyMessage =
    "group: a row's key is longer than 4096 bytes - group by a shorter value";

}  // namespace zeq
