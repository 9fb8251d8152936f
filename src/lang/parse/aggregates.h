// The aggregate codes and names (from the core table), and hidden names. The parse functions of aggregate and window
// calls are declared in parser.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/builtin_table.h"

namespace zeq {

// Writes '%', the letter and the decimal number, then a NUL; the buffer holds
// at least 8 bytes. Hidden names cannot be written in the language.
void format_hidden_name(char* buffer, char letter, uint32_t number);

}  // namespace zeq
