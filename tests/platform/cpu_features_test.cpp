#include "platform/cpu_features.h"

#include <gtest/gtest.h>

namespace zeq::platform {
namespace {

TEST(CpuFeatures, ATestCanLowerTheLevelButNeverRaiseItAboveTheProcessor) {
  const SimdLevel detected = simd_level_detected();
  EXPECT_EQ(simd_level(), detected);
#if defined(__x86_64__)
  EXPECT_GE(detected, SimdLevel::sse2);  // part of the x86-64 baseline
#endif
  EXPECT_EQ(set_simd_level_for_testing(SimdLevel::scalar), SimdLevel::scalar);
  EXPECT_EQ(simd_level(), SimdLevel::scalar);
  EXPECT_EQ(simd_level_detected(), detected);
  // Asking for more than the processor has gives what it has.
  EXPECT_EQ(set_simd_level_for_testing(SimdLevel::avx2), detected);
  EXPECT_EQ(simd_level(), detected);
  if (cpu_has_vpclmulqdq()) {
    EXPECT_EQ(detected, SimdLevel::avx2);
  }
}

}  // namespace
}  // namespace zeq::platform
