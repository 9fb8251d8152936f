// Diagnostics: whether a ZEQ program parses and, if not, its first syntax
// error with a coarse class for editors; and the small lookups over error
// codes that the language tools use. Syntax only: names and kinds need a
// schema and are the resolver's. Any thread; messages are constant texts, so
// a Diagnostic may be kept and read later.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error_code.h"

namespace zeq {

enum class DiagnosticClass : uint8_t {
  none = 0,
  incomplete = 1,
  malformed = 2,
  not_found = 3,
  request = 4,
  invalid_value = 5,
  unsupported = 6,
  other = 7,
};

struct Diagnostic {
  ErrorCode code;
  DiagnosticClass diagnostic_class;
  uint8_t reserved[3];
  uint32_t start;
  uint32_t end;
  uint32_t line;
  uint32_t column;
  const char* message;
};

// True with the diagnostic filled when the text holds an error; false when it
// parses, when `out` is null or `enabled` is false. At most 16 parsed
// statements live at a time. Out of memory is itself the diagnostic (40002).
bool diagnose_text(const char* text, size_t length, Diagnostic* out, bool enabled);

bool dsl_is_known_error_code(int64_t code);
DiagnosticClass diagnostic_class(int64_t code);
ErrorCode dsl_error_parent(int64_t code);

}  // namespace zeq
