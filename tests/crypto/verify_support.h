// Helpers of the signature, DER and certificate tests: hex text to bytes and
// back, and the note a test gives when OpenSSL is missing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifndef ZEQ_HAVE_OPENSSL
#error "ZEQ_HAVE_OPENSSL comes from tests/CMakeLists.txt (zeq_test_openssl)"
#endif

namespace zeq::testing {

inline constexpr const char kNoOpensslLib[] = "OpenSSL is not linked (Debian package libssl-dev)";

using Bytes = std::vector<uint8_t>;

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
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) { return to_hex(bytes.data(), bytes.size()); }

}  // namespace zeq::testing
