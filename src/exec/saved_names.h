// The names of saved definitions (views, reports, routines): the mapping that
// turns a name as written into the stored name, and the rule it must meet.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

inline constexpr uint32_t kSavedNameMax = 64;
inline constexpr uint32_t kSavedNameBytes = kSavedNameMax + 1;

// Maps `text` into `out` (NUL-ended): a space becomes "_", an ASCII capital
// its small letter; digits, small latin letters, "_" and "-" stay. False
// (out emptied) for a length outside 1..64, any other byte, a mapped name
// without a latin letter, or one beginning with "_" or "-".
bool map_saved_name(const char* text, size_t length, char out[kSavedNameBytes]);

}  // namespace zeq
