// Runs a test body once under each vector level the processor offers, from
// plain C++ up, so that every code path chosen at run time is checked against
// the same expectations. The level in force is restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/cpu_features.h"

namespace zeq::testing {

inline const char* simd_level_name(platform::SimdLevel level) {
  switch (level) {
    case platform::SimdLevel::scalar: return "scalar";
    case platform::SimdLevel::sse2: return "sse2";
    case platform::SimdLevel::sse42: return "sse4.2+pclmul";
    case platform::SimdLevel::avx2: return "avx2";
  }
  return "?";
}

template <typename Body>
void for_each_simd_level(Body body) {
  const platform::SimdLevel detected = platform::simd_level_detected();
  for (int l = 0; l <= static_cast<int>(detected); ++l) {
    const auto level = static_cast<platform::SimdLevel>(l);
    ASSERT_EQ(platform::set_simd_level_for_testing(level), level);
    SCOPED_TRACE(std::string("vector level ") + simd_level_name(level));
    body();
  }
  platform::set_simd_level_for_testing(platform::SimdLevel::avx2);
}

}  // namespace zeq::testing
