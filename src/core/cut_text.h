#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace zeq {

// Formatted pieces appended behind what a fixed buffer holds, cut silently
// at its end; the buffer stays NUL-terminated once anything was put.
struct CutText {
  char* buffer;
  size_t capacity;
  size_t used = 0;

  void put(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used + 1 >= capacity) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer + used, capacity - used, format, args);
    va_end(args);
    if (n < 0) return;
    used += static_cast<size_t>(n) < capacity - used ? static_cast<size_t>(n) : capacity - used - 1;
  }
};

}  // namespace zeq
