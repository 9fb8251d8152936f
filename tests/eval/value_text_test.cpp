// Value text: every kind's rendering, cuts at the capacity, the session
// shift of datetimes, intervals, blobs, number cells and the cell decoders.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "eval/value_text.h"
#include "row_fixture.h"

namespace zeq::test {
namespace {

// Prefilling with '#' makes a missing terminator visible: find then gives npos, or an index past
// the capacity, and the check fails. The 8 spare bytes keep a small overrun inside the string.
// With capacity 0 there is no text to return, so the result only tells whether the first byte
// changed.
std::string render(const Value& v, size_t capacity = 256, int32_t decimals = -1) {
  std::string buffer(capacity + 8, '#');
  value_to_text(v, buffer.data(), capacity, decimals);
  if (capacity == 0) return buffer.substr(0, 1) == "#" ? "<untouched>" : "<written>";
  EXPECT_LT(buffer.find('\0'), capacity);
  return std::string(buffer.c_str());
}

// Also checks that the returned length is that of the text stored, without the terminator, so a
// cut interval must report its cut length.
std::string interval(int64_t ns, size_t capacity = 64) {
  std::string buffer(capacity + 1, '#');
  const size_t n = interval_to_text(ns, buffer.data(), capacity);
  EXPECT_EQ(std::strlen(buffer.c_str()), n);
  return std::string(buffer.c_str());
}

TEST(ValueText, EveryKind) {
  // The offset is state of the thread, and the datetime cases below expect their stored time
  // unshifted.
  set_thread_session_offset(0);
  Value geo;
  geo.kind = ValueKind::geo_point;
  // Both coordinates are stored as the raw bits of a double, the first in payload and the second
  // in data.
  geo.payload = std::bit_cast<uint64_t>(47.3769);
  geo.data = std::bit_cast<uint64_t>(-8.5);
  const uint8_t bytes[2] = {0x0A, 0xFF};
  Value blob;
  blob.kind = ValueKind::blob;
  blob.payload = 2;
  value_set_bytes(blob, bytes);
  // The interval is 86400 + 3600 + 60 + 1.5 seconds. Fractions are padded to the width of their
  // kind: 7 gives .007 in milliseconds, 12 gives .000000012 in nanoseconds.
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value{}, "none"},
      {rid(42), "42"},
      {num("2.50"), "2.5"},
      {boolean(true), "true"},
      {txt("héllo"), "héllo"},
      {make_date_value(2440588), "1970-01-01"},
      {make_time_value(7, 5, 9), "07:05:09"},
      {dt(2024, 1, 1, 0, 30, 0), "2024-01-01 00:30:00"},
      {make_datetime_value(ValueKind::datetime_ms, 2440588, 1, 2, 3, 7), "1970-01-01 01:02:03.007"},
      {make_datetime_value(ValueKind::datetime_ns, 2440588, 1, 2, 3, 12), "1970-01-01 01:02:03.000000012"},
      {geo, "(47.3769, -8.5)"},
      {interval_ns(90061500000000), "1d 1h 1m 1.5s"},
      {blob, "x\"0aff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.v), c.want);
  Value strange;
  // Kind numbers outside the table above must still leave a terminated, empty text.
  strange.kind = static_cast<ValueKind>(13);
  EXPECT_EQ(render(strange), "");
  strange.kind = static_cast<ValueKind>(255);
  EXPECT_EQ(render(strange), "");
  EXPECT_EQ(render(txt("abc"), 0), "<untouched>");
}

TEST(ValueText, SessionOffsetShiftsDatetimesOnly) {
  // The offset is in minutes: 00:30 less 60 falls back over midnight into the previous year.
  set_thread_session_offset(-60);
  EXPECT_EQ(render(dt(2024, 1, 1, 0, 30, 0)), "2023-12-31 23:30:00");
  EXPECT_EQ(render(date_of(2024, 1, 1)), "2024-01-01");
  EXPECT_EQ(render(make_time_value(0, 30, 0)), "00:30:00");
  EXPECT_EQ(render(make_datetime_value(ValueKind::datetime_ms, julian_day_of(2024, 1, 1), 0, 30, 0, 250)),
            "2023-12-31 23:30:00.250");
  set_thread_session_offset(840);
  EXPECT_EQ(render(dt(2024, 12, 31, 12, 0, 0)), "2025-01-01 02:00:00");
  set_thread_session_offset(0);
  // A refused offset returns false and leaves the 0 set just above in force.
  EXPECT_FALSE(set_thread_session_offset(841));
  EXPECT_FALSE(set_thread_session_offset(-721));
  EXPECT_EQ(thread_session_offset(), 0);
}

TEST(ValueText, CutsAndNumbers) {
  std::string text(300, 't');
  EXPECT_EQ(render(txt(text.c_str()), 193).size(), 192u);
  EXPECT_EQ(render(num("2.5"), 64, 3), "2.500");
  // Capacity 8 leaves 7 bytes: five digits and two dots marking the cut. Capacity 2 leaves one
  // byte, too few for the dots, so a bare digit stays.
  EXPECT_EQ(render(num("123456789012"), 8), "12345..");
  EXPECT_EQ(render(num("123456789012"), 2), "1");
  EXPECT_EQ(render(dt(2024, 1, 1, 0, 30, 0), 5), "2024");
  char b[4];
  format_number_cell(num("-1.5").payload, b, sizeof(b), -1);
  EXPECT_STREQ(b, "-..");  // a cut number keeps capacity - 1 bytes, the last two marked
  Value inf;
  inf.kind = ValueKind::number;
  inf.payload = kDecimal64NegativeInfinity;
  EXPECT_EQ(render(inf), "-inf");
}

TEST(ValueText, Intervals) {
  EXPECT_EQ(interval(0), "0s");
  EXPECT_EQ(interval(2 * 3600 * kNanosPerSecond), "2h");
  EXPECT_EQ(interval(-1250000000), "-1.25s");
  EXPECT_EQ(interval(-86400 * kNanosPerSecond), "-1d");
  EXPECT_EQ(interval(1), "0.000000001s");
  EXPECT_EQ(interval(61 * kNanosPerSecond), "1m 1s");
  // The magnitude of INT64_MIN is one more than INT64_MAX, so it does not fit an int64_t once
  // negated; the last digit, 8 against 7 below, shows it is kept exactly.
  EXPECT_EQ(interval(INT64_MIN), "-106751d 23h 47m 16.854775808s");
  EXPECT_EQ(interval(INT64_MAX), "106751d 23h 47m 16.854775807s");
  // Five bytes and the terminator end exactly after the hours; one byte less cuts inside that
  // part, with no mark.
  EXPECT_EQ(interval(90061500000000, 6), "1d 1h");
  EXPECT_EQ(interval(90061500000000, 5), "1d 1");
  EXPECT_EQ(interval(-5, 1), "");
}

TEST(ValueText, BlobsTagsAndCellDecoders) {
  const uint8_t bytes[3] = {0x00, 0x7F, 0xAB};
  char b[16];
  blob_hex_text(b, sizeof(b), 0, bytes);
  EXPECT_STREQ(b, "x\"\"");
  // Each byte takes two digits beside the x, two quotes and the terminator: one byte needs 6, two
  // need 8, so 7 holds one and the closing quote is kept.
  blob_hex_text(b, 7, 3, bytes);
  EXPECT_STREQ(b, "x\"00\"");
  blob_hex_text(b, 2, 3, bytes);
  EXPECT_STREQ(b, "");
  EXPECT_TRUE(is_text_tag("text", 4));
  EXPECT_TRUE(is_text_tag("text:report", 11));
  EXPECT_FALSE(is_text_tag("texts", 5));
  EXPECT_FALSE(is_text_tag("tex", 3));

  uint8_t cell[16] = {};
  GeoPointCell g = decode_geo_point(15, cell);
  EXPECT_EQ(static_cast<uint32_t>(g.status.code), 10001u);
  EXPECT_TRUE(std::isnan(g.latitude) && std::isnan(g.longitude));
  const uint8_t ms[9] = {0x0C, 0x3E, 0x25, 0x00, 23, 59, 59, 0xE7, 0x03};  // 999 ms
  EXPECT_TRUE(read_datetime_ms_cell(9, ms).status.ok());
  EXPECT_EQ(read_datetime_ms_cell(9, ms).fraction, 999u);
  EXPECT_EQ(static_cast<uint32_t>(read_datetime_ms_cell(8, ms).status.code), 10001u);
  uint8_t bad[9];
  std::memcpy(bad, ms, 9);
  bad[7] = 0xE8;  // 1000 ms
  EXPECT_EQ(static_cast<uint32_t>(read_datetime_ms_cell(9, bad).status.code), 70001u);
  // The fraction becomes 0x0300, 768 ms, which is in range, so hour 24 alone must cause the
  // refusal.
  bad[7] = 0;
  bad[4] = 24;
  EXPECT_EQ(static_cast<uint32_t>(read_datetime_ms_cell(9, bad).status.code), 70001u);
  const uint8_t ns[11] = {0x0C, 0x3E, 0x25, 0x00, 1, 2, 3, 0x00, 0xCA, 0x9A, 0x3B};  // 10^9
  EXPECT_EQ(static_cast<uint32_t>(read_datetime_ns_cell(11, ns).status.code), 70001u);
  // The fraction is still out of range here, yet the answer is 10001: the length is judged before
  // the content.
  EXPECT_EQ(static_cast<uint32_t>(read_datetime_ns_cell(10, ns).status.code), 10001u);
}

TEST(ValueText, TextFormAppends) {
  set_thread_session_offset(120);
  char b[32];
  size_t p = 0;
  b[0] = '\0';
  value_text_append(txt("at "), b, &p, sizeof(b));
  value_text_append(dt(2024, 1, 1, 23, 30, 0), b, &p, sizeof(b));
  EXPECT_STREQ(b, "at 2024-01-02 01:30:00");
  // A none appends nothing, so the interval follows the datetime directly.
  value_text_append(Value{}, b, &p, sizeof(b));
  value_text_append(interval_ns(5 * kNanosPerSecond), b, &p, sizeof(b));
  EXPECT_STREQ(b, "at 2024-01-02 01:30:005s");
  // 24 bytes are in use, so 7 more fit before the terminator and p stops at 31.
  value_text_append(txt("overflowing the buffer"), b, &p, sizeof(b));
  EXPECT_EQ(p, 31u);
  EXPECT_EQ(std::strlen(b), 31u);
  const uint8_t bytes[2] = {0x0A, 0xFF};
  Value blob;
  blob.kind = ValueKind::blob;
  blob.payload = 2;
  value_set_bytes(blob, bytes);
  // Moving p back to 0 is enough to start over; appended blobs are bare hex, without the x and
  // quotes of value_to_text.
  p = 0;
  value_text_append(blob, b, &p, sizeof(b));
  EXPECT_STREQ(b, "0aff");
  set_thread_session_offset(0);
}

}  // namespace
}  // namespace zeq::test
