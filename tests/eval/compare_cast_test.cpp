// Comparisons across kinds, the five casts with their messages, the number
// text reader, and eval_arith's pairs with their codes and messages.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "core/decimal_arith.h"
#include "eval/compare_cast.h"
#include "eval/value_arith.h"
#include "row_fixture.h"

namespace zeq::test {
namespace {

Value nan_number() { return testing::number_bits(kDecimal64NaN); }
Value geo(double lat, double lon) { return testing::geo_value(lat, lon); }
std::string text_value(const EvalResult& r) { return text_of(r); }

// 1 true, 0 false, -1 11401.
int compare(const Value& a, uint8_t op, const Value& b, bool exact = false) {
  const EvalResult r = compare_typed_values(a, op, b, exact);
  // Any other failure becomes -2, which no row below asks for, so an unexpected error code cannot
  // pass for a type mismatch.
  if (!r.status.ok()) return r.status.code == ErrorCode::type_mismatch ? -1 : -2;
  return static_cast<int>(r.value.payload & 1);
}

// The op numbers can be read off the rows: 0 is equal, 1 not equal, 2 greater, 4 less and 6
// containment. Text folds case, so "abd" is greater than "ABC", but ß does not fold to ss, so
// "Straße" does not contain "SSE". None against none gives false at this level; the rule that none
// equals none is applied above this function, as NoneRulesOfComparisons in eval_test.cpp shows.
TEST(Compare, MatrixOverKinds) {
  set_thread_session_offset(0);
  struct Case {
    Value a;
    uint8_t op;
    Value b;
    int want;
    // Session offset in minutes, added to a datetime before its day is compared with a date. 23:30
    // on January 1 with 120 becomes 01:30 on January 2, and 00:30 with -60 falls back to 23:30 on
    // December 31.
    int32_t offset;
  } cases[] = {
      {rid(5), 0, num("5.00"), 1, 0},
      {num("5.00"), 0, rid(5), 1, 0},
      {rid(0), 4, num("0.5"), 1, 0},
      {nan_number(), 1, nan_number(), 1, 0},
      {nan_number(), 0, nan_number(), 0, 0},
      {nan_number(), 2, num("1"), 0, 0},
      {num("1.5"), 0, num("1.50"), 1, 0},
      {txt("abc"), 0, txt("ABC"), 1, 0},
      {txt("abd"), 2, txt("ABC"), 1, 0},
      {txt("ab"), 4, txt("abc"), 1, 0},
      {txt("Straße"), 6, txt("SSE"), 0, 0},
      {txt("Grüße"), 6, txt("ÜSS"), 0, 0},
      {txt("Grüße"), 6, txt("RÜ"), 1, 0},
      {txt(""), 6, txt(""), 1, 0},
      {txt(""), 6, txt("a"), 0, 0},
      {boolean(true), 0, boolean(true), 1, 0},
      {boolean(true), 2, boolean(false), -1, 0},
      {geo(1, 2), 0, geo(1, 2), 1, 0},
      {geo(NAN, 2), 0, geo(NAN, 2), 0, 0},
      {geo(NAN, 2), 1, geo(NAN, 2), 1, 0},
      {geo(1, 2), 4, geo(1, 2), -1, 0},
      {interval_ns(-1), 4, interval_ns(0), 1, 0},
      {make_time_value(1, 0, 0), 2, make_time_value(0, 59, 59), 1, 0},
      {date_of(2024, 1, 1), 0, dt(2024, 1, 1, 23, 59, 59), 1, 0},
      {dt(2024, 1, 1, 23, 30, 0), 0, date_of(2024, 1, 2), 1, 120},
      {dt(2024, 1, 1, 23, 30, 0), 0, date_of(2024, 1, 1), 0, 120},
      {dt(2024, 1, 1, 0, 30, 0), 0, date_of(2023, 12, 31), 1, -60},
      {dt(2024, 1, 1, 1, 2, 3), 0, make_datetime_value(ValueKind::datetime_ms, julian_day_of(2024, 1, 1), 1, 2, 3, 0),
       1, 0},
      {make_datetime_value(ValueKind::datetime_ns, julian_day_of(2024, 1, 1), 1, 2, 3, 1000000), 0,
       make_datetime_value(ValueKind::datetime_ms, julian_day_of(2024, 1, 1), 1, 2, 3, 1), 1, 0},
      {date_of(2024, 1, 1), 6, dt(2024, 1, 1, 0, 0, 0), -1, 0},
      {num("1"), 0, txt("1"), -1, 0},
      {Value{}, 0, Value{}, 0, 0},
      {make_time_value(1, 0, 0), 0, dt(2024, 1, 1, 1, 0, 0), -1, 0},
      {num("1"), 6, num("1"), 0, 0},
  };
  for (const Case& c : cases) {
    // The offset is thread state that stays until it is set again, so each row sets its own, and
    // the reset after the loop keeps the last one from leaking into later tests on this thread.
    set_thread_session_offset(c.offset);
    EXPECT_EQ(compare(c.a, c.op, c.b), c.want)
        << "kinds " << int(c.a.kind) << " op " << int(c.op) << " " << int(c.b.kind) << " offset " << c.offset;
  }
  set_thread_session_offset(0);
  // With the exact flag, case folding is off, so a pair that was equal in the table now differs.
  EXPECT_EQ(compare(txt("abc"), 0, txt("ABC"), true), 0);
  EXPECT_EQ(compare(txt("B"), 2, txt("a"), true), 0);  // bytes: 'B' < 'a'
  // A blob has no equality even with itself: the result is a type mismatch, not false.
  Value blob;
  blob.kind = ValueKind::blob;
  EXPECT_EQ(compare(blob, 0, blob), -1);
}

// The cast lets a point lead or trail and accepts a plus sign, but refuses an exponent, a leading
// blank and an underscore. The reader tested in ParseNumberTextOutcomes does take "1e5", so the
// ban on exponents belongs to the cast and not to the reader.
TEST(Cast, ToNumber) {
  struct Case {
    Value v;
    const char* want;  // number text, or the message
  } cases[] = {
      {txt("007.50"), "7.5"},
      {txt("-.5"), "-0.5"},
      {txt("5."), "5"},
      {txt("+3"), "3"},
      {rid(12), "12"},
      {boolean(true), "1"},
      {boolean(false), "0"},
      {txt("12345678901234567"),
       "to-number: \"12345678901234567\" cannot be converted: more than 16 significant digits \xE2\x80\x94 a number "
       "holds 16 exactly"},
      {txt("1e5"), "to-number: \"1e5\" cannot be converted"},
      {txt(" 1"), "to-number: \" 1\" cannot be converted"},
      {txt("1_000"), "to-number: \"1_000\" cannot be converted"},
      {txt("."), "to-number: \".\" cannot be converted"},
      {txt(""), "to-number: \"\" cannot be converted"},
      {date_of(2024, 1, 2), "to-number: 2024-01-02 cannot be converted"},
  };
  for (const Case& c : cases) {
    // Without this, the 11406 left by one failing row would make the check below believe that the
    // next row had recorded its own message, and the old text would be compared.
    clear_thread_last_error();
    EvalResult r = cast_to_number(c.v);
    // A failing cast may return conversion_error with nothing recorded; the general message is
    // then written here. If the cast has already recorded a more specific text, such as the one
    // about 16 digits, the code check leaves it alone.
    if (r.status.code == ErrorCode::conversion_error && thread_last_error().code != 11406) {
      fail_not_convertible("to-number", c.v);
    }
    if (r.status.ok()) {
      char b[64];
      decimal64_format(&r.value.payload, b, sizeof(b));
      EXPECT_STREQ(b, c.want);
    } else {
      EXPECT_EQ(static_cast<uint32_t>(r.status.code), 11406u);
      EXPECT_STREQ(thread_last_error().message, c.want);
    }
  }
  // A long text shows its first 68 bytes and three points.
  std::string seventy(70, 'q');
  clear_thread_last_error();
  fail_not_convertible("to-number", txt(seventy.c_str()));
  EXPECT_EQ(std::string(thread_last_error().message),
            "to-number: \"" + std::string(68, 'q') + "...\" cannot be converted");
}

TEST(Cast, ParseNumberTextOutcomes) {
  // A decimal64 exponent ends at 369, yet 1e370 fits because a zero can move into the coefficient:
  // 10e369. 99e384 is 9.9e385 and lies above the largest value. 1234567890123456e-414 would have
  // to lose 16 digits to reach the smallest exponent, -398, and it has only 16. The ten-digit
  // exponent must end as out of range too, not wrap round in a 32-bit integer.
  struct Case {
    const char* text;
    // 0 means the text was read, 1 that it is no number text, 2 that it has more than 16
    // significant digits and 3 that the value is out of range.
    uint32_t outcome;
    const char* want;
  } cases[] = {
      {"7.50", 0, "7.5"},
      {"-0", 0, "0"},
      {"1e5", 0, "100000"},
      {"1.5E-3", 0, "0.0015"},
      {"12345678901234567", 2, nullptr},
      {"1234567890123456e-414", 3, nullptr},
      {"1e370", 0, nullptr},
      {"1e386", 3, nullptr},
      {"99e384", 3, nullptr},
      {"", 1, nullptr},
      {"+", 1, nullptr},
      {"1e", 1, nullptr},
      {"1.2.3", 1, nullptr},
      {"0.000", 0, "0"},
      {"100", 0, "100"},
      {"1e9999999999", 3, nullptr},
  };
  for (const Case& c : cases) {
    Decimal64 d = 0;
    // Only the low byte of the return value carries the outcome, so the rest is masked off.
    EXPECT_EQ(parse_number_text(std::strlen(c.text), c.text, &d) & 0xFF, c.outcome) << c.text;
    // A failed read has to overwrite the output with NaN; d starts at 0, which a caller could
    // mistake for a parsed zero.
    if (c.outcome != 0) {
      EXPECT_EQ(d, kDecimal64NaN) << c.text;
    }
    if (c.want != nullptr) {
      char b[64];
      decimal64_format(&d, b, sizeof(b));
      EXPECT_STREQ(b, c.want) << c.text;
    }
  }
  Decimal64 d = 0;
  ASSERT_EQ(parse_number_text(4, "7.50", &d), 0u);
  EXPECT_EQ(decimal64_coefficient(d), 75u);  // trailing zeros are not kept
  // The printed form hides the sign, since "-0" came out as "0" in the table, so the bits are
  // compared here.
  ASSERT_EQ(parse_number_text(2, "-0", &d), 0u);
  EXPECT_EQ(d, kDecimal64NegativeZero);
}

TEST(Cast, BoolDateDatetimeString) {
  EXPECT_TRUE(is_true(cast_to_bool(txt("Yes"))));
  EXPECT_TRUE(is_false(cast_to_bool(txt("NO"))));
  EXPECT_EQ(code_of(cast_to_bool(txt("y"))), 11406u);
  // NaN casts to true, although value_truth in the evaluator tests counts it as false; the two
  // rules are separate and must not be merged.
  EXPECT_TRUE(is_true(cast_to_bool(nan_number())));
  EXPECT_TRUE(is_false(cast_to_bool(num("0"))));
  EXPECT_TRUE(is_true(cast_to_bool(rid(3))));
  EXPECT_EQ(code_of(cast_to_bool(date_of(2024, 1, 1))), 11406u);

  EXPECT_EQ(code_of(cast_to_date(txt("2024.02.30"))), 11406u);
  EXPECT_EQ(cast_to_date(txt("2024.02.29")).value.payload, static_cast<uint32_t>(julian_day_of(2024, 2, 29)));
  // Both separators work alone, but one date text may not mix them.
  EXPECT_EQ(code_of(cast_to_date(txt("2024-02.29"))), 11406u);
  set_thread_session_offset(120);
  // 23:30 plus 120 minutes is 01:30, so the cast yields the local day, January 2, and not the
  // stored UTC day.
  EXPECT_EQ(value_day(cast_to_date(dt(2024, 1, 1, 23, 30, 0)).value), julian_day_of(2024, 1, 2));
  // Local midnight of a date moved to UTC.
  EvalResult midnight = cast_to_datetime(date_of(2024, 1, 2));
  // 00:00 on January 2 less 120 minutes is 22:00 on January 1, the reverse of the step above.
  EXPECT_EQ(value_day(midnight.value), julian_day_of(2024, 1, 1));
  EXPECT_EQ(value_hour(midnight.value), 22u);
  set_thread_session_offset(0);
  // An offset written in the text is subtracted to reach UTC: 10:00 less 5:30 is 04:30.
  EvalResult zoned = cast_to_datetime(txt("2024-03-01 10:00:00+05:30"));
  EXPECT_EQ(value_hour(zoned.value), 4u);
  EXPECT_EQ(value_minute(zoned.value), 30u);
  EXPECT_EQ(code_of(cast_to_datetime(txt("2024-03-01T10:00:00.5Z"))), 11406u);
  EXPECT_EQ(code_of(cast_to_datetime(num("1"))), 11406u);

  EXPECT_EQ(text_value(cast_to_string(num("2.50"))), "2.5");
  EXPECT_EQ(text_value(cast_to_string(interval_ns(1500000000))), "1.5s");
  const char* t = "kept";
  EXPECT_EQ(value_bytes(cast_to_string(txt(t)).value), t);  // a text is returned unchanged
  std::string big(700, 0x5A);
  Value blob;
  blob.kind = ValueKind::blob;
  // For a blob the payload is its byte count. 700 bytes are below 1024, so what breaks the limit
  // is the length of the text made from them, not the stored size.
  blob.payload = big.size();
  value_set_bytes(blob, big.data());
  clear_thread_last_error();
  EXPECT_EQ(code_of(cast_to_string(blob)), 10008u);
  EXPECT_STREQ(thread_last_error().message,
               "to-string: the text would be longer than 1024 bytes; longer content belongs in a blob");
}

// None on either side gives none with code 0. Operand order matters for some pairs: a date less an
// interval has a meaning, an interval less a date is a mismatch.
TEST(Arith, PairsCodesAndMessages) {
  // Intervals are signed 64-bit nanoseconds, so the edge rows lean on the lopsided range: 0 less
  // INT64_MIN would be 2^63, one more than INT64_MAX. For the same reason a datetime less
  // INT64_MIN cannot be worked out by negating the interval and adding it.
  struct Case {
    NodeKind op;
    Value a, b;
    uint32_t code;
    const char* message;  // for 11405
  } cases[] = {
      {NodeKind::add, Value{}, num("1"), 0, nullptr},
      {NodeKind::add, num("1"), Value{}, 0, nullptr},
      {NodeKind::divide, num("1"), num("0"), 11405,
       "division by zero - where the divisor can be 0, say what to give: either(b = 0, then: none, else: a / b)"},
      {NodeKind::modulo, num("1"), num("0"), 11405,
       "division by zero - where the divisor can be 0, say what to give: either(b = 0, then: none, else: a / b)"},
      {NodeKind::multiply, num("9000000000000000"), num("1"), 0, nullptr},
      {NodeKind::subtract, make_time_value(1, 0, 0), make_time_value(0, 0, 0), 11401, nullptr},
      {NodeKind::multiply, date_of(2024, 1, 1), num("2"), 11401, nullptr},
      {NodeKind::add, date_of(2024, 1, 1), date_of(2024, 1, 1), 11401, nullptr},
      {NodeKind::subtract, interval_ns(1), date_of(2024, 1, 1), 11401, nullptr},
      {NodeKind::divide, num("1"), interval_ns(1), 11401, nullptr},
      {NodeKind::modulo, interval_ns(5), interval_ns(2), 11401, nullptr},
      {NodeKind::add, txt("a"), num("1"), 11401, nullptr},
      {NodeKind::divide, interval_ns(10), num("0"), 11405, "an interval divided by zero"},
      {NodeKind::divide, interval_ns(10), interval_ns(0), 11405, "an interval divided by a zero interval"},
      {NodeKind::add, interval_ns(INT64_MAX), interval_ns(1), 11405,
       "the interval is out of range (about 292 years each way)"},
      {NodeKind::subtract, interval_ns(0), interval_ns(INT64_MIN), 11405,
       "the interval is out of range (about 292 years each way)"},
      {NodeKind::subtract, dt(2024, 1, 1, 0, 0, 0), interval_ns(INT64_MIN), 11405,
       "the interval is out of range (about 292 years each way)"},
      {NodeKind::multiply, interval_ns(INT64_MAX), num("2"), 11405,
       "the interval is out of range (about 292 years each way)"},
      {NodeKind::add, make_datetime_value(ValueKind::datetime, kLastCalendarDay, 23, 59, 59, 0),
       interval_ns(kNanosPerSecond), 11405, "the date leaves the calendar: dates run from 0001-01-01 to 9999-12-31"},
  };
  for (const Case& c : cases) {
    clear_thread_last_error();
    const EvalResult r = eval_arith(c.op, c.a, c.b);
    EXPECT_EQ(static_cast<uint32_t>(r.status.code), c.code)
        << int(c.op) << " " << int(c.a.kind) << " " << int(c.b.kind);
    // eval_arith reports a mismatch by status alone and leaves the thread's record empty; the text
    // that names the two kinds is made later, from the expression node.
    if (c.code == 11401) {
      EXPECT_EQ(thread_last_error().code, 0u);
    }
    if (c.message) {
      EXPECT_STREQ(thread_last_error().message, c.message);
    }
    if (c.code == 0 && (c.a.kind == ValueKind::none || c.b.kind == ValueKind::none)) {
      EXPECT_EQ(r.value.kind, ValueKind::none);
    }
  }
  Value big;
  big.kind = ValueKind::number;
  // 9e384 is still a valid decimal64, but ten times that is 9e385, beyond the largest value of
  // just under 1e385.
  big.payload = decimal64_from_parts(0, 9, 384);
  clear_thread_last_error();
  EXPECT_EQ(code_of(eval_arith(NodeKind::multiply, big, num("10"))), 11405u);
  EXPECT_STREQ(thread_last_error().message, "the result is out of the number range");
}

TEST(Arith, ResultsByKind) {
  // A row id takes part in arithmetic as a number, so the sum is a number and not another row id.
  EvalResult r = eval_arith(NodeKind::add, rid(7), num("0.5"));
  ASSERT_EQ(r.value.kind, ValueKind::number);
  EXPECT_EQ(decimal64_compare(r.value.payload, num("7.5").payload), 0);
  EXPECT_EQ(eval_arith(NodeKind::subtract, dt(2024, 1, 2, 0, 0, 0), dt(2024, 1, 1, 12, 0, 0)).value.payload,
            uint64_t{12 * 3600} * kNanosPerSecond);
  EXPECT_EQ(eval_arith(NodeKind::subtract, date_of(2024, 1, 2), date_of(2024, 1, 1)).value.kind, ValueKind::interval);
  // Adding an interval to a date keeps the kind date, whichever side the interval stands on.
  EXPECT_EQ(eval_arith(NodeKind::add, date_of(2024, 1, 1), interval_ns(kNanosPerDay)).value.kind, ValueKind::date);
  EXPECT_EQ(eval_arith(NodeKind::add, interval_ns(kNanosPerDay), date_of(2024, 1, 1)).value.kind, ValueKind::date);
  EXPECT_EQ(static_cast<int64_t>(
                eval_arith(NodeKind::multiply, interval_ns(10 * kNanosPerSecond), num("0.5")).value.payload),
            5 * kNanosPerSecond);
  // Fractions of a nanosecond round half away from zero: 1.5 gives 2, -1.5 gives -2 and 4.5 gives
  // 5. The last one tells this rule from round_half_even, which would give 4.
  EXPECT_EQ(static_cast<int64_t>(eval_arith(NodeKind::multiply, interval_ns(3), num("0.5")).value.payload), 2);
  EXPECT_EQ(static_cast<int64_t>(eval_arith(NodeKind::multiply, num("-0.5"), interval_ns(3)).value.payload), -2);
  EXPECT_EQ(static_cast<int64_t>(eval_arith(NodeKind::divide, interval_ns(9), rid(2)).value.payload), 5);
  EvalResult ratio = eval_arith(NodeKind::divide, interval_ns(90 * 60 * kNanosPerSecond),
                                interval_ns(30 * 60 * kNanosPerSecond));
  // The unit cancels when an interval is divided by an interval: 90 minutes by 30 minutes is the
  // plain number 3.
  ASSERT_EQ(ratio.value.kind, ValueKind::number);
  EXPECT_EQ(decimal64_compare(ratio.value.payload, num("3").payload), 0);
  // This compares bits, not values: 7 modulo 2.5 must be stored as 20 with exponent -1. A 2 with
  // exponent 0 is numerically equal but would fail.
  EXPECT_EQ(eval_arith(NodeKind::modulo, num("7"), num("2.5")).value.payload, decimal64_from_parts(0, 20, -1));
  // A datetime/ms plus 1.5 ms keeps millisecond precision and drops the half.
  Value ms = make_datetime_value(ValueKind::datetime_ms, julian_day_of(2024, 1, 1), 0, 0, 0, 1);
  EvalResult later = eval_arith(NodeKind::add, ms, interval_ns(1500000));
  EXPECT_EQ(later.value.kind, ValueKind::datetime_ms);
  EXPECT_EQ(value_millis(later.value), 2u);
}

}  // namespace
}  // namespace zeq::test
