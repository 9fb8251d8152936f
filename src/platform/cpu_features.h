// Which vector instruction sets the running processor offers, for routines
// that pick a code path at run time. The tree itself is built for the
// baseline of its target; the faster paths carry their own target attributes.
//
// The answer is read once (thread-safe) and then only loaded. Tests may lower
// it to force the slower paths in turn; a level the processor lacks is never
// handed out.
#pragma once

#include <cstdint>

namespace zeq::platform {

// Ordered: each level implies the ones before it.
enum class SimdLevel : uint8_t {
  scalar = 0,  // plain C++ only
  sse2 = 1,    // SSE2 (always present on x86-64)
  sse42 = 2,   // plus SSSE3, SSE4.1, SSE4.2 and PCLMULQDQ
  avx2 = 3,    // plus AVX, AVX2 and BMI2
};

// The level in force: what the processor offers, or less when a test has
// lowered it.
SimdLevel simd_level();

// What the processor offers, whatever a test has chosen.
SimdLevel simd_level_detected();

// Carry-less multiplication on 256-bit registers (VPCLMULQDQ), offered by
// some AVX2 processors; used only when simd_level() is avx2.
bool cpu_has_vpclmulqdq();

// Test-only: caps simd_level() at the given level (clamped to the detected
// one) and answers the level now in force. Not for production code: paths
// already chosen by a running call are not switched.
SimdLevel set_simd_level_for_testing(SimdLevel level);

}  // namespace zeq::platform
