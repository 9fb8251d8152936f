// The two key forms: which values share a key and which stay apart.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/decimal64.h"
#include "core/value.h"
#include "eval/value_keys.h"
#include "eval/value_sets.h"
#include "support/values.h"

namespace zeq::test {
namespace {

Value moment(ValueKind kind, int32_t day, uint8_t h, uint8_t m, uint8_t s, uint64_t fraction) {
  return testing::moment_value(kind, day, h, m, s, fraction);
}

Value number(uint64_t coefficient, int32_t exponent, bool negative = false) {
  return testing::decimal_value(coefficient, exponent, negative);
}

Value row_id(uint64_t id) { return testing::row_id_value(id); }

// The position starts at 0 and ends as the key's length, so the returned string holds just the
// bytes written.
std::string group_key(const Value& v, bool exact = false) {
  uint8_t buffer[4096];
  uint32_t at = 0;
  EXPECT_TRUE(encode_group_key(v, buffer, &at, sizeof buffer, exact));
  return std::string(reinterpret_cast<char*>(buffer), at);
}

// encode_key_value takes the capacity before the position, the other way round from
// encode_group_key.
std::string join_key(const Value& v) {
  uint8_t buffer[4096];
  uint32_t at = 0;
  EXPECT_TRUE(encode_key_value(v, buffer, sizeof buffer, &at));
  return std::string(reinterpret_cast<char*>(buffer), at);
}

// Equal keys exactly where the value order of the form calls the values equal.
TEST(ValueKeys, FormsMeetWhereTheirOrderMeets) {
  struct Case {
    const char* what;
    Value a, b;
    bool group_equal, join_equal;
  };
  // The second value differs only by bits put into the top payload byte, which neither key form
  // may let through.
  const Value noon = moment(ValueKind::datetime, 2460000, 12, 0, 0, 0);
  Value noon_with_top = noon;
  noon_with_top.payload |= 0x5Aull << 56;
  const Case cases[] = {
      {"scale", number(15, -1), number(150, -2), true, true},
      {"row id and number", row_id(5), number(5, 0), false, true},
      {"precisions of one instant", noon, moment(ValueKind::datetime_ms, 2460000, 12, 0, 0, 0), false, true},
      {"ms and ns of one instant", moment(ValueKind::datetime_ms, 2460000, 12, 0, 0, 7),
       moment(ValueKind::datetime_ns, 2460000, 12, 0, 0, 7000000), false, true},
      {"unused top byte", noon, noon_with_top, true, true},
      {"one second apart", noon, moment(ValueKind::datetime, 2460000, 12, 0, 1, 0), false, false},
      {"zero signs", number(0, 0), number(0, 3, true), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_key(c.a) == group_key(c.b), c.group_equal) << c.what;
    EXPECT_EQ(join_key(c.a) == join_key(c.b), c.join_equal) << c.what;
    // Sort comparison calls values of different kinds equal, while group keys keep them apart, so
    // the two can be held against each other only within one kind.
    if (c.a.kind == c.b.kind) {
      EXPECT_EQ(compare_values_for_sort(c.a, c.b, false) == 0, c.group_equal) << c.what;
    }
  }
}

TEST(ValueKeys, RefusalsKeepThePosition) {
  uint8_t buffer[64];
  // Starting at 3 rather than 0 exposes a refusal that resets the position as well as one that
  // advances it.
  uint32_t at = 3;
  Value blob;
  blob.kind = ValueKind::blob;
  EXPECT_FALSE(encode_group_key(blob, buffer, &at, sizeof buffer, false));
  EXPECT_FALSE(encode_key_value(blob, buffer, sizeof buffer, &at));
  std::string text(kMaxKeyText + 1, 'a');
  Value long_text;
  long_text.kind = ValueKind::text;
  long_text.payload = text.size();
  value_set_bytes(long_text, text.data());
  EXPECT_FALSE(encode_group_key(long_text, buffer, &at, sizeof buffer, true));
  EXPECT_FALSE(encode_key_value(long_text, buffer, sizeof buffer, &at));  // its folded bytes do not fit
  // With the position at 3, a capacity of 10 leaves seven bytes, too few for a number's key.
  EXPECT_FALSE(encode_group_key(number(1, 0), buffer, &at, 10, false));
  // The position is never reset between the calls, so this one check covers all five refusals.
  EXPECT_EQ(at, 3u);
}

}  // namespace
}  // namespace zeq::test
