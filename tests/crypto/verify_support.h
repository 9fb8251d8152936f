// Helpers of the signature, DER and certificate tests: the sampling of the
// long loops and the note a test gives when OpenSSL is missing; hex text
// comes from the shared byte helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/test_bytes.h"

#ifndef ZEQ_HAVE_OPENSSL
#error "ZEQ_HAVE_OPENSSL comes from tests/CMakeLists.txt (zeq_test_openssl)"
#endif

namespace zeq::testing {

inline constexpr const char kNoOpensslLib[] = "OpenSSL is not linked (Debian package libssl-dev)";

// The sanitizer build runs the long differential and bit-change loops over a
// sample (every kBitStride-th bit, kRounds / kSampleDivisor rounds); the
// release build runs them whole.
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
inline constexpr size_t kBitStride = 11;
inline constexpr int kSampleDivisor = 100;
#else
inline constexpr size_t kBitStride = 1;
inline constexpr int kSampleDivisor = 1;
#endif

// Hex digits to bytes; spaces are skipped.
inline Bytes hex(std::string_view text) { return from_hex(text); }

}  // namespace zeq::testing
