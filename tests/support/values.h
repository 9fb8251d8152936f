// Values and byte texts that tests build and compare: plain values, values
// over a test's own bytes, owned text values (the caller frees them with
// free_values), and bytes shown as lower-case hex.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/value.h"

namespace zeq::testing {

inline Value plain_value(ValueKind kind, uint64_t payload) {
  Value v;
  v.kind = kind;
  v.payload = payload;
  return v;
}

// Points into `bytes`, which must outlive the value.
inline Value borrowed_value(ValueKind kind, const std::string& bytes) {
  Value v = plain_value(kind, bytes.size());
  value_set_bytes(v, bytes.data());
  return v;
}

inline Value owned_text(const std::string& text) {
  Value v = borrowed_value(ValueKind::text, text);
  EXPECT_TRUE(value_make_owned(&v));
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
