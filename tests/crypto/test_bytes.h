// Byte helpers shared by the crypto tests: hex in and out, seeded random
// bytes, and the iteration counts of the differential tests. kSlowRounds is
// for the costly ones (a key exchange, a key derivation per round): the full
// count in an optimised build, a tenth under the sanitizers' debug build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr const char kNoOpenssl[] = "OpenSSL is not installed (Debian package libssl-dev)";

inline constexpr int kDifferentialRounds = 10000;
#if defined(NDEBUG)
inline constexpr int kSlowRounds = 10000;
#else
inline constexpr int kSlowRounds = 1000;
#endif

inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  int high = -1;
  for (char c : hex) {
    int v = nibble(c);
    if (v < 0) continue;  // spaces and line breaks of pasted vectors
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace zeq::testing
