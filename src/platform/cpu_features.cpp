/*
 * Finds the processor's vector level once and combines it with a cap that tests can lower. The
 * level in force is the smaller of the two, so a cap never raises it. Detection sits behind
 * function-local statics, which C++ initialises once even when threads race.
 */
#include "platform/cpu_features.h"

#include <atomic>

namespace zeq::platform {
namespace {

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZEQ_CPU_X86 1
#endif

SimdLevel detect() {
#if ZEQ_CPU_X86
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("sse2")) return SimdLevel::scalar;
  // The first missing group ends the climb: a processor with AVX2 but without PCLMULQDQ is
  // reported as sse2.
  if (!(__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2") &&
        __builtin_cpu_supports("pclmul")))
    return SimdLevel::sse2;
  // __builtin_cpu_supports reports AVX only when the system also saves the
  // wide registers.
  if (!(__builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")))
    return SimdLevel::sse42;
  return SimdLevel::avx2;
#else
  return SimdLevel::scalar;
#endif
}

// Constant-initialised, so that callers in other initialisers see it.
std::atomic<SimdLevel> g_cap{SimdLevel::avx2};

}  // namespace

SimdLevel simd_level_detected() {
  static const SimdLevel detected = detect();
  return detected;
}

SimdLevel simd_level() {
  // Relaxed order is enough, since the cap guards no other data.
  const SimdLevel cap = g_cap.load(std::memory_order_relaxed);
  const SimdLevel detected = simd_level_detected();
  return cap < detected ? cap : detected;
}

bool cpu_has_vpclmulqdq() {
#if ZEQ_CPU_X86
  static const bool has = [] {
    __builtin_cpu_init();
    // Asks for the detected level, not the capped one, so the cached answer does not depend on a
    // cap set before the first call.
    return simd_level_detected() == SimdLevel::avx2 && __builtin_cpu_supports("vpclmulqdq");
  }();
  return has;
#else
  return false;
#endif
}

SimdLevel set_simd_level_for_testing(SimdLevel level) {
  g_cap.store(level, std::memory_order_relaxed);
  return simd_level();
}

}  // namespace zeq::platform
