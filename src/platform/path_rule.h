// What a file path may be: valid UTF-8 that, counted in UTF-16 units with its
// terminating NUL, fits 4,096 units. The engine and the console refuse any
// other path before the file system is asked, so that a path that works on
// one platform works on every other.
//
// Threads: any; no state.
#pragma once

#include <cstdint>

namespace zeq::platform {

inline constexpr uint32_t kPathUnitsMax = 4096;

// The UTF-16 length of the path with its NUL, or 0 when it is null, not
// valid UTF-8 or longer than kPathUnitsMax units.
uint32_t utf8_path_units(const char* path);

}  // namespace zeq::platform
