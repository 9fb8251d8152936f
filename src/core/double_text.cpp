#include "core/double_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zeq {
namespace {

uint32_t finish(std::to_chars_result r, char* out, uint32_t capacity) {
  if (r.ec != std::errc() || r.ptr >= out + capacity) return 0;
  *r.ptr = '\0';
  return static_cast<uint32_t>(r.ptr - out);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

uint32_t double_text_g(double value, int precision, char* out, uint32_t capacity) {
  if (capacity == 0) return 0;
  // "%.0g" means one significant digit.
  return finish(std::to_chars(out, out + capacity - 1, value, std::chars_format::general,
                              precision < 1 ? 1 : precision),
                out, capacity);
}

uint32_t double_text_f(double value, int precision, char* out, uint32_t capacity) {
  if (capacity == 0) return 0;
  return finish(std::to_chars(out, out + capacity - 1, value, std::chars_format::fixed, precision), out, capacity);
}

uint64_t double_from_text(const char* begin, const char* end, double* value) {
  const char* at = begin;
  while (at < end && is_space(*at)) ++at;
  bool negative = false;
  if (at < end && (*at == '+' || *at == '-')) negative = *at++ == '-';
  // from_chars takes a minus sign itself but no plus; a sign after a sign
  // is no number.
  if (at == end || *at == '+' || *at == '-') return 0;
  double read = 0;
  if (end - at > 2 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
    // strtod's hexadecimal form; "0x" with no digit after it reads as 0.
    const std::from_chars_result hex = std::from_chars(at + 2, end, read, std::chars_format::hex);
    if (hex.ptr != at + 2) {
      if (hex.ec == std::errc::result_out_of_range) {
        const char* p = at + 2;
        while (p < hex.ptr && *p != 'p' && *p != 'P') ++p;
        const bool tiny = p + 1 < hex.ptr && p[1] == '-';
        read = tiny ? 0.0 : std::numeric_limits<double>::infinity();
      }
      *value = negative ? -read : read;
      return static_cast<uint64_t>(hex.ptr - begin);
    }
    if (hex.ptr == at + 2) {
      *value = negative ? -0.0 : 0.0;
      return static_cast<uint64_t>(at + 1 - begin);
    }
  }
  const std::from_chars_result r = std::from_chars(at, end, read);
  if (r.ptr == at) return 0;
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range: the decimal magnitude (digits of the whole part, or
    // minus the zeros after the point, plus the exponent) says which end.
    int64_t magnitude = 0;
    bool seen_nonzero = false;
    bool in_fraction = false;
    const char* c = at;
    for (; c < r.ptr && *c != 'e' && *c != 'E'; ++c) {
      if (*c == '.') {
        in_fraction = true;
      } else if (!seen_nonzero && *c == '0') {
        if (in_fraction) --magnitude;
      } else {
        seen_nonzero = true;
        if (!in_fraction) ++magnitude;
      }
    }
    if (c < r.ptr) {
      ++c;
      const bool minus = c < r.ptr && *c == '-';
      if (c < r.ptr && (*c == '-' || *c == '+')) ++c;
      int64_t exponent = 0;
      for (; c < r.ptr && exponent < 100000; ++c) exponent = exponent * 10 + (*c - '0');
      magnitude += minus ? -exponent : exponent;
    }
    const bool tiny = magnitude <= 0;
    read = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  *value = negative ? -read : read;
  return static_cast<uint64_t>(r.ptr - begin);
}

}  // namespace zeq
