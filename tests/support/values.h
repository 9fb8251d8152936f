// Values and byte texts that tests build and compare: plain values, values
// over a test's own bytes, owned text values (the caller frees them with
// free_values), values of each kind laid out by hand (so that a test of the
// engine's own value makers does not lean on them), and bytes shown as
// lower-case hex.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/decimal64.h"
#include "core/decimal_arith.h"
#include "core/value.h"

namespace zeq::testing {

inline Value plain_value(ValueKind kind, uint64_t payload) {
  Value v;
  v.kind = kind;
  v.payload = payload;
  return v;
}

// Points into `bytes`, which must outlive the value.
inline Value borrowed_value(ValueKind kind, std::string_view bytes) {
  Value v = plain_value(kind, bytes.size());
  value_set_bytes(v, bytes.data());
  return v;
}

inline Value owned_text(const std::string& text) {
  Value v = borrowed_value(ValueKind::text, text);
  EXPECT_TRUE(value_make_owned(&v));
  return v;
}

inline Value number_bits(Decimal64 bits) { return plain_value(ValueKind::number, bits); }

inline Value decimal_value(uint64_t coefficient, int32_t exponent, bool negative = false) {
  return number_bits(decimal64_from_parts(negative ? 1 : 0, coefficient, exponent));
}

// Fails the test where the engine's decimal reader refuses the text.
inline Value decimal_of_text(const char* text) {
  Value v = plain_value(ValueKind::number, 0);
  EXPECT_TRUE(parse_decimal_text(text, std::strlen(text), &v.payload)) << text;
  return v;
}

inline Value row_id_value(uint64_t id) { return plain_value(ValueKind::row_id, id); }

inline Value bool_value(bool b) { return plain_value(ValueKind::boolean, b ? 1 : 0); }

// Points into `text`, which must outlive the value.
inline Value text_value(std::string_view text) { return borrowed_value(ValueKind::text, text); }

inline Value interval_value(int64_t nanoseconds) {
  return plain_value(ValueKind::interval, static_cast<uint64_t>(nanoseconds));
}

inline Value date_value(int32_t day) { return plain_value(ValueKind::date, static_cast<uint32_t>(day)); }

inline Value time_value(uint32_t h, uint32_t m, uint32_t s) {
  return plain_value(ValueKind::time, uint64_t{h} | (uint64_t{m} << 8) | (uint64_t{s} << 16));
}

// A datetime kind; the fraction is in the kind's own unit.
inline Value moment_value(ValueKind kind, int32_t day, uint32_t h, uint32_t m, uint32_t s, uint64_t fraction = 0) {
  Value v = plain_value(kind, uint64_t{static_cast<uint32_t>(day)} | (uint64_t{h} << 32) | (uint64_t{m} << 40) |
                                  (uint64_t{s} << 48));
  v.data = fraction;
  return v;
}

inline Value geo_value(double latitude, double longitude) {
  Value v = plain_value(ValueKind::geo_point, std::bit_cast<uint64_t>(latitude));
  v.data = std::bit_cast<uint64_t>(longitude);
  return v;
}

inline std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace zeq::testing
