/*
 * Prints a broken invariant to stderr, flushing first because abort need not flush streams.
 */
#include "core/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace zeq {

void invariant_failed(const char* text, const char* file, int line) {
  std::fprintf(stderr, "zeq: invariant broken at %s:%d: %s\n", file, line, text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zeq
