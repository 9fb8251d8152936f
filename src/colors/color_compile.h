// Compilation of a whole colour-rule text, one rule a line, into
// CompiledColorRules (color_rules.h). Lines that do not compile (blank,
// disabled, malformed, an impossible date) are left out without a report;
// the validator says why. The result does not point into the text.
#pragma once

#include <cstdint>

#include "colors/color_rules.h"

namespace zeq {

// Null only when memory is refused for the record or its line array.
CompiledColorRules* compile_color_rules(const char* text, uint64_t length);

// True with `out` filled; false with nothing left allocated.
bool compile_color_line(const char* text, uint64_t length, CompiledColorLine* out);

}  // namespace zeq
