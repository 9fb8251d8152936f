// Every built-in function's edge cases and messages as one table of (call,
// arguments, result or code and message), plus the checks a table cannot
// show: bit-exact rounding results, ring limits, exact matching, the session
// offset and the dispatch of ids.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "builtin_calls.h"
#include "core/decimal_arith.h"
#include "eval/eval_helpers.h"

namespace zeq::test {
namespace {

using F = BuiltinFunction;

// One row of a table. The call tree is built when the table function runs and evaluated later by
// run_cases; expect is compared with the string from outcome_text, so a failure is written as its
// code, plus ": " and the message where one is recorded.
struct Case {
  const char* what;
  ExprNode* call;
  const char* expect;
};

// Named because the number and date tables use them throughout. Other variants are passed as plain
// numbers beside the call, for example 1 on replace for replacing all matches.
constexpr uint32_t kTo = kCallFlagTo;
constexpr uint32_t kStep = kCallFlagStep;
// One minute in nanoseconds, the unit interval_ns takes here: 15 * kMinute is 900'000'000'000. The
// largest use, 1440 * kMinute for a day, is 86'400'000'000'000 and needs the 64-bit type.
constexpr int64_t kMinute = 60'000'000'000;

// Wraps a node and not a value, because exact has to stand as a child inside another call. call_of
// cannot build that, since it turns its arguments into literals.
ExprNode* exact_of(ExprNode* inner) { return new_call_node(static_cast<uint16_t>(F::exact), inner, nullptr, nullptr); }

// Matching ignores case unless exact is used, so HELLO finds "Hello". A none argument mostly makes
// the result none, but the is-… tests answer false for it. A position that does not exist, such as
// part 0 or part 3 of "a,b", is none, while an empty part that does exist, the third of "a,b,,c",
// is the empty text.
std::vector<Case> text_cases() {
  // replace/all goes on after the text it has just matched: in "aaa" the match "aa" becomes "b",
  // one "a" is left, and the result is "ba". The "a\xFF" "b" literal is split because a hex escape
  // takes in as many hex digits as follow, and b is one; the stray byte then counts as one
  // character, giving 3. Id 42 expects the bare code, so a message recorded under 11401 would fail
  // that row.
  return {
      {"trim blanks", call_of(F::trim, {txt("  a b  ")}), "'a b'"},
      {"trim U+3000 only", call_of(F::trim, {txt(" \xE3\x80\x80 \t")}), "''"},
      {"trim empty", call_of(F::trim, {txt("")}), "''"},
      {"trim none", call_of(F::trim, {none()}), "none"},
      {"trim number", call_of(F::trim, {num("5")}), "11401: `trim` takes no number"},
      {"upper sharp s", call_of(F::upper, {txt("straße")}), "'STRAßE'"},
      {"upper Greek and Cyrillic", call_of(F::upper, {txt("αβγ жё ǆ")}), "'ΑΒΓ ЖЁ Ǆ'"},
      {"lower", call_of(F::lower, {txt("ÀÉÎ ΣΑΣ İ")}), "'àéî σασ i'"},
      {"upper none", call_of(F::upper, {none()}), "none"},
      {"lower bool", call_of(F::lower, {boolean(true)}), "11401: `lower` takes no bool"},
      {"replace first", call_of(F::replace, {txt("Hello hello"), txt("HELLO"), txt("x")}), "'x hello'"},
      {"replace/all", call_of(F::replace, {txt("Hello hello"), txt("HELLO"), txt("x")}, 1), "'x x'"},
      {"replace/all no overlap", call_of(F::replace, {txt("aaa"), txt("aa"), txt("b")}, 1), "'ba'"},
      {"replace empty what", call_of(F::replace, {txt("abc"), txt(""), txt("x")}), "'abc'"},
      {"replace none with", call_of(F::replace, {txt("abc"), txt("b"), none()}), "none"},
      {"replace no match", call_of(F::replace, {txt("abc"), txt("z"), txt("x")}), "'abc'"},
      {"replace folded length differs", call_of(F::replace, {txt("GRÜN grün"), txt("ÜN"), txt("-")}, 1), "'GR- gr-'"},
      {"replace number what", call_of(F::replace, {txt("abc"), num("1"), txt("x")}),
       "11401: `replace`: text and number do not combine"},
      {"take-after", call_of(F::take_after, {txt("key=value"), txt("=")}), "'value'"},
      {"take-after at end", call_of(F::take_after, {txt("key="), txt("=")}), "''"},
      {"take-before missing", call_of(F::take_before, {txt("abc"), txt("x")}), "none"},
      {"take-before", call_of(F::take_before, {txt("a-b-c"), txt("-")}), "'a'"},
      {"take-before empty marker", call_of(F::take_before, {txt("abc"), txt("")}), "none"},
      {"take-after folded", call_of(F::take_after, {txt("fooXbar"), txt("x")}), "'bar'"},
      {"take-between", call_of(F::take_between, {txt("x[1]y"), txt("["), txt("]")}), "'1'"},
      {"take-between close before open", call_of(F::take_between, {txt("]x["), txt("["), txt("]")}), "none"},
      {"take-between none", call_of(F::take_between, {txt("x[1]y"), none(), txt("]")}), "none"},
      {"take-between empty", call_of(F::take_between, {txt("x[1]y"), txt("["), txt("")}), "none"},
      {"split-part empty part", call_of(F::split_part, {txt("a,b,,c"), txt(","), num("3")}), "''"},
      {"split-part last", call_of(F::split_part, {txt("a,b,,c"), txt(","), num("4")}), "'c'"},
      {"split-part past end", call_of(F::split_part, {txt("a,b"), txt(","), num("3")}), "none"},
      {"split-part zero", call_of(F::split_part, {txt("a,b"), txt(","), num("0")}), "none"},
      {"split-part: a half n rounds down to the even 2", call_of(F::split_part, {txt("a,b,c"), txt(","), num("2.5")}),
       "'b'"},
      {"split-part: a half n rounds up to the even 4", call_of(F::split_part, {txt("a,b,c,d"), txt(","), num("3.5")}),
       "'d'"},
      {"split-part id", call_of(F::split_part, {txt("a,b"), txt(","), rid(1)}), "'a'"},
      {"split-part text n", call_of(F::split_part, {txt("a,b"), txt(","), txt("1")}),
       "11401: `split-part`: text and text do not combine"},
      {"length-of", call_of(F::length_of, {txt("héllo")}), "5"},
      {"length-of stray byte",
       call_of(F::length_of, {txt("a\xFF"
                                  "b")}),
       "3"},
      {"length-of empty", call_of(F::length_of, {txt("")}), "0"},
      {"length-of none", call_of(F::length_of, {none()}), "none"},
      {"is-numeric -12.50", call_of(F::is_numeric, {txt("-12.50")}), "true"},
      {"is-numeric .5", call_of(F::is_numeric, {txt(".5")}), "true"},
      {"is-numeric 5.", call_of(F::is_numeric, {txt("5.")}), "true"},
      {"is-numeric -.5", call_of(F::is_numeric, {txt("-.5")}), "true"},
      {"is-numeric +7", call_of(F::is_numeric, {txt("+7")}), "true"},
      {"is-numeric 1e5", call_of(F::is_numeric, {txt("1e5")}), "false"},
      {"is-numeric .", call_of(F::is_numeric, {txt(".")}), "false"},
      {"is-numeric +", call_of(F::is_numeric, {txt("+")}), "false"},
      {"is-numeric 1,5", call_of(F::is_numeric, {txt("1,5")}), "false"},
      {"is-numeric space", call_of(F::is_numeric, {txt(" 1")}), "false"},
      {"is-numeric 17 digits", call_of(F::is_numeric, {txt("12345678901234567")}), "false"},
      {"is-numeric none", call_of(F::is_numeric, {none()}), "false"},
      {"is-numeric number", call_of(F::is_numeric, {num("3")}), "true"},
      {"is-numeric date", call_of(F::is_numeric, {date_of(2024, 1, 1)}), "false"},
      {"is-bool Yes", call_of(F::is_bool, {txt("Yes")}), "true"},
      {"is-bool 0", call_of(F::is_bool, {num("0")}), "true"},
      {"is-bool FALSE", call_of(F::is_bool, {txt("FALSE")}), "true"},
      {"is-bool y", call_of(F::is_bool, {txt("y")}), "false"},
      {"is-bool none", call_of(F::is_bool, {none()}), "false"},
      {"exact", call_of(F::exact, {txt("Ab")}), "'Ab'"},
      {"exact none", call_of(F::exact, {none()}), "none"},
      {"exact number", call_of(F::exact, {num("1")}), "11401: `exact` takes no number"},
      {"extract", call_of(F::extract, {txt("a")}), "10001: `extract`: an argument is out of its range"},
      {"id 42", call_of(42, {txt("a")}), "11401"},
      {"window call without a window", call_of(F::running_sum, {num("1")}),
       "90001: window function: no window frame: a check before it let it pass"},
  };
}

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The values are decimal, so 1.005 and
// 1.015 are true ties at two places and give 1.00 (shown as "1") and 1.02. Error codes separate
// the causes: 10001 for a bad places or step argument, 11401 for a wrong kind, 11405 for a result
// that is no number in range.
std::vector<Case> number_cases() {
  // With a step, the quotient is rounded and multiplied back: 7.5 / 5 = 1.5 goes to 2 and gives
  // 10, 12.5 / 5 = 2.5 also goes to 2 and gives 10, 17.5 / 5 = 3.5 goes to 4 and gives 20. floor
  // goes towards minus infinity, so -1 / 5 = -0.2 becomes -1 and gives -5. The row 0.3 by 0.1
  // expects 0.3, which holds because the quotient is exactly 3 in decimal; in binary floating
  // point it falls just below 3.
  return {
      {"round 2.5", call_of(F::round, {num("2.5")}), "2"},
      {"round 3.5", call_of(F::round, {num("3.5")}), "4"},
      {"round -2.5", call_of(F::round, {num("-2.5")}), "-2"},
      {"round/to 1.005", call_of(F::round, {num("1.005"), num("2")}, kTo), "1"},
      {"round/to 1.015", call_of(F::round, {num("1.015"), num("2")}, kTo), "1.02"},
      {"round/to 500 places", call_of(F::round, {num("123.456"), num("500")}, kTo), "123.456"},
      {"round/to -1", call_of(F::round, {num("1"), num("-1")}, kTo),
       "10001: round/to takes 0 or more decimal places; to round to hundreds, round(x / 100) * 100"},
      {"round/to none", call_of(F::round, {num("1"), none()}, kTo), "none"},
      {"round/to text places", call_of(F::round, {num("1"), txt("2")}, kTo),
       "11401: `round/to`: number and text do not combine"},
      {"round/to 2.5 places is 2", call_of(F::round, {num("1.23456"), num("2.5")}, kTo), "1.23"},
      {"floor -0.5", call_of(F::floor, {num("-0.5")}), "-1"},
      {"ceil -0.5", call_of(F::ceil, {num("-0.5")}), "0"},
      {"ceil 0.1", call_of(F::ceil, {num("0.1")}), "1"},
      {"truncate -1.7", call_of(F::truncate, {num("-1.7")}), "-1"},
      {"floor id", call_of(F::floor, {rid(7)}), "7"},
      {"abs -3.25", call_of(F::abs, {num("-3.25")}), "3.25"},
      {"abs none", call_of(F::abs, {none()}), "none"},
      {"abs text", call_of(F::abs, {txt("5")}), "11401: `abs` takes no text"},
      {"round infinity", call_of(F::round, {number_value(kDecimal64Infinity)}),
       "11405: `round`: the result is no number in range"},
      {"round/step 7.5 by 5", call_of(F::round, {num("7.5"), num("5")}, kStep), "10"},
      {"round/step 12.5 by 5", call_of(F::round, {num("12.5"), num("5")}, kStep), "10"},
      {"round/step 17.5 by 5", call_of(F::round, {num("17.5"), num("5")}, kStep), "20"},
      {"floor/step -1 by 5", call_of(F::floor, {num("-1"), num("5")}, kStep), "-5"},
      {"floor/step 0.3 by 0.1", call_of(F::floor, {num("0.3"), num("0.1")}, kStep), "0.3"},
      {"floor/step 1 by 3", call_of(F::floor, {num("1"), num("3")}, kStep), "0"},
      {"round/step by 0", call_of(F::round, {num("7"), num("0")}, kStep), "10001: the step must be above zero"},
      {"round/step by -5", call_of(F::round, {num("7"), num("-5")}, kStep), "10001: the step must be above zero"},
      {"round/step by 1h", call_of(F::round, {num("7"), interval_ns(60 * kMinute)}, kStep),
       "11401: `round/step`: number and interval do not combine"},
      {"round/step none", call_of(F::round, {none(), num("5")}, kStep), "none"},
      {"power 2^10", call_of(F::power, {num("2"), num("10")}), "1024"},
      {"power 2^-2", call_of(F::power, {num("2"), num("-2")}), "0.25"},
      {"power 0^0", call_of(F::power, {num("0"), num("0")}), "1"},
      {"power 0^-1", call_of(F::power, {num("0"), num("-1")}), "11405: zero to a negative power"},
      {"power -8^0.5", call_of(F::power, {num("-8"), num("0.5")}), "11405: a negative number to a fractional power"},
      {"power 10^400", call_of(F::power, {num("10"), num("400")}), "11405: the result is out of the number range"},
      {"power -2^2000", call_of(F::power, {num("-2"), num("2000")}), "11405: the result is out of the number range"},
      {"power 10^64 whole", call_of(F::power, {num("10"), num("64")}),
       "10000000000000000000000000000000000000000000000000000000000000000"},
      {"power 4^0.5", call_of(F::power, {num("4"), num("0.5")}), "2"},
      {"power none", call_of(F::power, {num("2"), none()}), "none"},
      {"sqrt -1", call_of(F::sqrt, {num("-1")}), "11405: the square root of a negative number"},
      {"sqrt 2", call_of(F::sqrt, {num("2")}), "1.414213562373095"},
      {"sqrt 0", call_of(F::sqrt, {num("0")}), "0"},
  };
}

// The expected texts hold for a session offset of 0, which the fixture sets; with another offset
// the parts of a datetime move. Flag 1 makes day-of count weekdays from Monday = 1 to Sunday = 7.
// For start-of, 1 is week, 2 is month and 3 is year, and 4 is refused with 90001. Weeks start on
// Monday, so Sunday 2024-03-03 goes back six days to 2024-02-26.
std::vector<Case> date_cases() {
  // Steps of time also send ties to the even multiple: 10:07:30 is 40.5 quarter hours and goes
  // down to 40, which is 10:00, while 10:22:30 is 41.5 and goes up to 42, which is 10:30. A plain
  // time that rounds up to 24:00 wraps to 00:00:00, but a datetime carries into the next day, and
  // past 9999-12-31 that is an error. 7m is refused because 1440 minutes are not a multiple of 7.
  return {
      {"year-of", call_of(F::year_of, {dt(2024, 12, 31, 23, 30, 0)}), "2024"},
      {"month-of", call_of(F::month_of, {dt(2024, 12, 31, 23, 30, 0)}), "12"},
      {"day-of", call_of(F::day_of, {dt(2024, 12, 31, 23, 30, 0)}), "31"},
      {"hour-of", call_of(F::hour_of, {dt(2024, 12, 31, 23, 30, 0)}), "23"},
      {"day-of/week Monday", call_of(F::day_of, {date_of(2024, 1, 1)}, 1), "1"},
      {"day-of/week Sunday", call_of(F::day_of, {date_of(2024, 1, 7)}, 1), "7"},
      {"hour-of time", call_of(F::hour_of, {tod(17, 5, 0)}), "17"},
      {"hour-of date", call_of(F::hour_of, {date_of(2024, 1, 1)}), "11401: `hour-of` takes no date"},
      {"year-of text", call_of(F::year_of, {txt("2024-01-01")}), "11401: `year-of` takes no text"},
      {"year-of none", call_of(F::year_of, {none()}), "none"},
      {"start-of/month", call_of(F::start_of, {date_of(2024, 2, 29)}, 2), "2024-02-01"},
      {"start-of/week of a Sunday", call_of(F::start_of, {date_of(2024, 3, 3)}, 1), "2024-02-26"},
      {"start-of/year", call_of(F::start_of, {dt(2024, 6, 1, 10, 0, 0)}, 3), "2024-01-01 00:00:00"},
      {"start-of bad flags", call_of(F::start_of, {date_of(2024, 2, 29)}, 4), "90001"},
      {"start-of time", call_of(F::start_of, {tod(1, 0, 0)}, 1), "11401: `start-of` takes no time"},
      {"round/step 10:07:30 by 15m", call_of(F::round, {tod(10, 7, 30), interval_ns(15 * kMinute)}, kStep), "10:00:00"},
      {"round/step 10:22:30 by 15m", call_of(F::round, {tod(10, 22, 30), interval_ns(15 * kMinute)}, kStep),
       "10:30:00"},
      {"floor/step 23:59:59 by 1h", call_of(F::floor, {tod(23, 59, 59), interval_ns(60 * kMinute)}, kStep), "23:00:00"},
      {"round/step 23:50 by 1h wraps", call_of(F::round, {tod(23, 50, 0), interval_ns(60 * kMinute)}, kStep),
       "00:00:00"},
      {"round/step datetime by 1h", call_of(F::round, {dt(2024, 12, 31, 23, 30, 0), interval_ns(60 * kMinute)}, kStep),
       "2025-01-01 00:00:00"},
      {"floor/step datetime by 1d",
       call_of(F::floor, {dt(2024, 12, 31, 23, 30, 0), interval_ns(1440 * kMinute)}, kStep), "2024-12-31 00:00:00"},
      {"step 7m", call_of(F::round, {tod(10, 0, 0), interval_ns(7 * kMinute)}, kStep),
       "10001: a step of time must be above zero and divide a day (1s, 15m, 1h, 1d \xE2\x80\xA6)"},
      {"step 0s", call_of(F::round, {tod(10, 0, 0), interval_ns(0)}, kStep),
       "10001: a step of time must be above zero and divide a day (1s, 15m, 1h, 1d \xE2\x80\xA6)"},
      {"datetime round past the calendar",
       call_of(F::round, {dt(9999, 12, 31, 23, 59, 0), interval_ns(60 * kMinute)}, kStep),
       "11405: the date leaves the calendar: dates run from 0001-01-01 to 9999-12-31"},
      {"is-date 2024-02-30", call_of(F::is_date, {txt("2024-02-30")}), "false"},
      {"is-date 2024.02.29", call_of(F::is_date, {txt("2024.02.29")}), "true"},
      {"is-date 2024/02/29", call_of(F::is_date, {txt("2024/02/29")}), "false"},
      {"is-date none", call_of(F::is_date, {none()}), "false"},
      {"is-date date", call_of(F::is_date, {date_of(2024, 1, 1)}), "true"},
      {"is-date datetime", call_of(F::is_date, {dt(2024, 1, 1, 1, 0, 0)}), "true"},
      {"is-datetime date text", call_of(F::is_datetime, {txt("2024-02-29")}), "true"},
      {"is-datetime", call_of(F::is_datetime, {txt("2024-02-29 10:00:00")}), "true"},
      {"is-datetime Z", call_of(F::is_datetime, {txt("2024-02-29T10:00:00Z")}), "true"},
      {"is-datetime bad hour", call_of(F::is_datetime, {txt("2024-02-29 25:00:00")}), "false"},
      {"is-date datetime text", call_of(F::is_date, {txt("2024-02-29 10:00:00")}), "false"},
  };
}

// The geo tests answer false for a none or a text in place of the point, whereas distance gives
// none. A radius travels in the first coordinate of a geo value, in metres: one degree along the
// equator is about 111194.93 m, so geo(111200, 0) reaches the other point and geo(111000, 0) does
// not. A polygon of two corners is an argument error.
std::vector<Case> geo_finance_mask_cases() {
  // One point shared by several rows, so that "same point" rows compare identical coordinates.
  const Value p = geo(48.5, 11.5);
  // Finance: 1000 * 1.05^2 = 1102.5, and at rate 0 the balance is 1200 - 3 * (1200 / 12) = 900.
  // Periods must be whole, so 2.5 is refused here although split-part rounds it. Mask flags
  // combine: 1 is stable, 2 hides what is before the marker, 4 what is after it, 6 what is between
  // two markers, and 5 is stable after a marker. If a marker is missing or unusable, the whole
  // text is hidden. Stars count characters, not bytes: "héllo" gives five.
  return {
      {"within", call_of(F::geo_within, {p, geo(48, 11), geo(49, 12)}), "true"},
      {"within edge", call_of(F::geo_within, {geo(48, 11.5), geo(48, 11), geo(49, 12)}), "true"},
      {"within outside", call_of(F::geo_within, {geo(50, 11.5), geo(48, 11), geo(49, 12)}), "false"},
      {"within none", call_of(F::geo_within, {none(), geo(48, 11), geo(49, 12)}), "false"},
      {"within text", call_of(F::geo_within, {txt("x"), geo(48, 11), geo(49, 12)}), "false"},
      {"within without corners", call_of(F::geo_within, {p}), "90001"},
      {"near radius 0 same point", call_of(F::geo_near, {p, p, geo(0, 0)}), "true"},
      {"near radius 0 other point", call_of(F::geo_near, {p, geo(48.5, 11.5000001), geo(0, 0)}), "false"},
      {"near 112 km", call_of(F::geo_near, {geo(0, 0), geo(0, 1), geo(111200, 0)}), "true"},
      {"near 111 km", call_of(F::geo_near, {geo(0, 0), geo(0, 1), geo(111000, 0)}), "false"},
      {"near none", call_of(F::geo_near, {none(), p, geo(10, 0)}), "false"},
      {"near without radius", call_of(F::geo_near, {p, p}), "90001"},
      {"inside square", inside_of(geo(5, 5), {geo(0, 0), geo(0, 10), geo(10, 10), geo(10, 0)}), "true"},
      {"inside outside", inside_of(geo(15, 5), {geo(0, 0), geo(0, 10), geo(10, 10), geo(10, 0)}), "false"},
      {"inside none", inside_of(none(), {geo(0, 0), geo(0, 10), geo(10, 10)}), "false"},
      {"inside two corners", inside_of(geo(5, 5), {geo(0, 0), geo(0, 10)}),
       "10001: `geo-inside`: an argument is out of its range"},
      {"distance one degree", call_of(F::distance, {geo(0, 0), geo(0, 1)}), "111194.9266445587"},
      {"distance same", call_of(F::distance, {p, p}), "0"},
      {"distance none", call_of(F::distance, {none(), p}), "none"},
      {"distance number", call_of(F::distance, {p, num("5")}), "none"},
      {"compound", finance_of(F::compound, {num("1000"), num("0.05"), num("2")}), "1102.5"},
      {"compound 0 periods", finance_of(F::compound, {num("1000"), num("0.05"), num("0")}), "1000"},
      {"compound rate -1", finance_of(F::compound, {num("1000"), num("-1"), num("3")}), "0"},
      {"payment rate 0", finance_of(F::payment, {num("1200"), num("0"), num("12")}), "100"},
      {"payment", finance_of(F::payment, {num("1000"), num("0.01"), num("12")}), "88.8487886783416"},
      {"balance after 0", finance_of(F::balance, {num("1000"), num("0.01"), num("12"), num("0")}), "1000"},
      {"balance 0 periods", finance_of(F::balance, {num("1000"), num("0.01"), num("0"), num("0")}), "1000"},
      {"balance rate 0", finance_of(F::balance, {num("1200"), num("0"), num("12"), num("3")}), "900"},
      {"payment 0 periods", finance_of(F::payment, {num("1000"), num("0.01"), num("0")}),
       "10004: payment needs at least one period"},
      {"periods 2.5", finance_of(F::compound, {num("1000"), num("0.01"), num("2.5")}),
       "10004: periods: is a whole number of 0 or more"},
      {"periods -1", finance_of(F::payment, {num("1000"), num("0.01"), num("-1")}),
       "10004: periods: is a whole number of 0 or more"},
      {"after 13 of 12", finance_of(F::balance, {num("1000"), num("0.01"), num("12"), num("13")}),
       "10004: after: is a whole number from 0 to periods"},
      {"payment rate -1", finance_of(F::payment, {num("1000"), num("-1"), num("3")}),
       "11405: a rate of -1 (-100%) leaves no payment: the formula takes zero to a negative power"},
      {"balance rate -1", finance_of(F::balance, {num("1000"), num("-1"), num("3"), num("1")}),
       "11405: a rate of -1 (-100%) leaves no payment: the formula takes zero to a negative power"},
      {"compound overflow", finance_of(F::compound, {num("1000"), num("1000"), num("200")}),
       "11405: the result is out of the number range"},
      {"finance none", finance_of(F::payment, {num("1000"), none(), num("3")}), "none"},
      {"finance text", finance_of(F::compound, {txt("x"), num("0"), num("1")}),
       "11401: `compound`: a value of a kind it does not take"},
      {"finance id", finance_of(F::compound, {rid(1000), num("0"), rid(1)}), "1000"},
      {"finance short list", finance_of(F::balance, {num("1"), num("0"), num("1")}), "90001"},
      {"mask/stars", call_of(F::mask, {txt("abc")}), "'***'"},
      {"mask/stars chars", call_of(F::mask, {txt("héllo")}), "'*****'"},
      {"mask/stars empty", call_of(F::mask, {txt("")}), "''"},
      {"mask/stars none", call_of(F::mask, {none()}), "none"},
      {"mask/stars number", call_of(F::mask, {num("1")}), "11401: `mask` takes no number"},
      {"mask after", call_of(F::mask, {txt("user-x17"), txt("-")}, 4), "'user-***'"},
      {"mask before", call_of(F::mask, {txt("user-x17"), txt("-")}, 2), "'****-x17'"},
      {"mask marker missing", call_of(F::mask, {txt("user-x17"), txt("#")}, 4), "'********'"},
      {"mask marker none", call_of(F::mask, {txt("ab-c"), none()}, 4), "'****'"},
      {"mask marker number", call_of(F::mask, {txt("ab-c"), num("1")}, 4), "'****'"},
      {"mask between", call_of(F::mask, {txt("a[123]b"), txt("["), txt("]")}, 6), "'a[***]b'"},
      {"mask between open only", call_of(F::mask, {txt("a[123b"), txt("["), txt("]")}, 6), "'******'"},
      {"mask/stable golden", call_of(F::mask, {txt("Anna")}, 1), "'Ymzy'"},
      {"mask/stable golden Anne", call_of(F::mask, {txt("Anne")}, 1), "'Snft'"},
      {"mask/stable keeps punctuation", call_of(F::mask, {txt("Jo Ann-Lee, 42")}, 1), "'Oj Wzs-Art, 27'"},
      {"mask/stable Cyrillic", call_of(F::mask, {txt("Жё Ё")}, 1), "'Тё Ё'"},
      {"mask/stable after", call_of(F::mask, {txt("card-1234"), txt("-")}, 5), "'card-2274'"},
  };
}

// Expects and does not assert, so one wrong row does not stop the rest of the table. The row's
// what is printed with a mismatch, because the line number is the same for all rows.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(run_text(c.call), c.expect) << c.what;
  }
}

// The session offset is state of the thread that outlives a test. It is reset before each test, so
// the tables see UTC, and again afterwards, so an offset set here does not reach tests outside
// this fixture, even when an ASSERT ends the test early.
class BuiltinEdges : public ::testing::Test {
 protected:
  void SetUp() override { set_thread_session_offset(0); }
  void TearDown() override { set_thread_session_offset(0); }
};

// The table is built inside the test body and so after SetUp; the same goes for the three tests
// below.
TEST_F(BuiltinEdges, Text) { run_cases(text_cases()); }
TEST_F(BuiltinEdges, Numbers) { run_cases(number_cases()); }
TEST_F(BuiltinEdges, DatesAndTimes) { run_cases(date_cases()); }
TEST_F(BuiltinEdges, GeographyFinanceMasking) { run_cases(geo_finance_mask_cases()); }

TEST_F(BuiltinEdges, SessionOffsetMovesLocalParts) {
  // The offset is in minutes. 2024-12-31 23:30 UTC becomes 00:30 on 1 January 2025 local time, so
  // year, month, day and hour all change at once. ASSERT is used because the expectations below
  // mean nothing if the offset was not taken.
  ASSERT_TRUE(set_thread_session_offset(60));
  const Value at = dt(2024, 12, 31, 23, 30, 0);
  EXPECT_EQ(run_text(call_of(F::year_of, {at})), "2025");
  EXPECT_EQ(run_text(call_of(F::month_of, {at})), "1");
  EXPECT_EQ(run_text(call_of(F::day_of, {at})), "1");
  EXPECT_EQ(run_text(call_of(F::hour_of, {at})), "0");
  // A plain time has no date or zone, so the offset leaves its hour as it is.
  EXPECT_EQ(run_text(call_of(F::hour_of, {tod(17, 5, 0)})), "17");
  // At +120 the input is 12:00 local on 1 June 2024. Its local year starts at 2024-01-01 00:00,
  // which is 22:00 UTC on the day before.
  ASSERT_TRUE(set_thread_session_offset(120));
  // Local midnight of 1 January as a UTC instant.
  EXPECT_EQ(run_text(call_of(F::start_of, {dt(2024, 6, 1, 10, 0, 0)}, 3)), "2023-12-31 22:00:00");
  // The step grid starts at local midnight: 10:40 local is 08:40 UTC.
  ASSERT_TRUE(set_thread_session_offset(-330));
  // At -330, 12:00 UTC is 06:30 local. Floored to the hour that is 06:00 local, or 11:30 UTC. A
  // grid laid on UTC hours would give 12:00 and miss the half-hour offset.
  EXPECT_EQ(run_text(call_of(F::floor, {dt(2024, 1, 1, 12, 0, 0), interval_ns(60 * kMinute)}, kStep)),
            "2024-01-01 11:30:00");
}

// These checks look at payloads because the text form hides the difference: 1.00 is printed as
// "1", as the number table expects, though its coefficient and exponent differ from those of a
// plain 1.
TEST_F(BuiltinEdges, RoundingKeepsTheWrittenDigits) {
  // round/to of 1.005 to 2 places is 1.00 (coefficient 100, exponent -2); of 1.5 it is 1.5 as it came.
  const EvalResult a = run_call(call_of(F::round, {num("1.005"), num("2")}, kTo));
  // A failed result has no value worth decoding, so the test stops here in that case.
  ASSERT_TRUE(a.status.ok());
  EXPECT_EQ(decimal64_coefficient(a.value.payload), 100u);
  // The stored exponent is biased; taking off the bias gives -2, and 100 * 10^-2 is 1.00.
  EXPECT_EQ(decimal64_biased_exponent(a.value.payload) - kDecimal64Bias, -2);
  const Value x = num("1.50");
  // The input already has two places, so nothing is rounded. Comparing whole payloads shows that
  // the trailing zero of 1.50 survives as well as the value.
  const EvalResult b = run_call(call_of(F::round, {x, num("2")}, kTo));
  EXPECT_EQ(b.value.payload, x.payload);
  // ceil of -0.5 is the canonical zero, not -0.
  EXPECT_EQ(run_call(call_of(F::ceil, {num("-0.5")})).value.payload, kDecimal64Zero);
  // abs keeps coefficient and exponent.
  EXPECT_EQ(run_call(call_of(F::abs, {num("-2.50")})).value.payload, num("2.50").payload);
  // Dropping 20 or more digits: the dropped part is nonzero, the rest is 0.
  EXPECT_EQ(number_text(decimal_round_places(number_of_text("-1e-30").payload, RoundMode::down, 2)), "-0.01");
  // 1e-30 is far below half of 0.01, so half-even gives 0, while the down mode above must still
  // move its negative input to the next step, -0.01.
  EXPECT_EQ(number_text(decimal_round_places(number_of_text("1e-30").payload, RoundMode::half_even, 2)), "0");
  // The value is just under 0.0001. Keeping 3 of 20 places drops 17 digits, more than the 16 the
  // coefficient has, so what is left is 0 and rounding up must add one unit of the third place.
  EXPECT_EQ(number_text(decimal_round_places(number_of_text("9999999999999999e-20").payload, RoundMode::up, 3)),
            "0.001");
}

// Two different limits are covered: 1024 bytes for a resulting text (10008) and 4096 bytes for the
// buffer in which the case is mapped (10004). Both inputs grow by half, because the mapped
// character takes 3 bytes instead of 2.
TEST_F(BuiltinEdges, CaseMappingLimits) {
  // 500 x U+0250 (1000 bytes) upper-cases to 500 x U+2C6F (1500 bytes).
  std::string s;
  // The input stays below 1024 bytes, so the failure can come only from the length after mapping.
  for (int i = 0; i < 500; ++i) s += "\xC9\x90";
  EXPECT_EQ(run_text(call_of(F::upper, {txt(s.c_str())})),
            "10008: upper: the text would be longer than 1024 bytes; longer content belongs in a blob");
  // 2000 x U+0250 grows past the 4096-byte buffer.
  std::string big;
  // 4000 bytes in and 6000 out: the input would fit the 4096-byte buffer, the output does not.
  for (int i = 0; i < 2000; ++i) big += "\xC9\x90";
  EXPECT_EQ(run_text(call_of(F::upper, {txt(big.c_str())})), "10004: upper / lower: the text grows past 4096 bytes");
  std::string r(600, 'a');
  // Flag 1 replaces all 600 letters, giving 1200 bytes. A single replacement would give 601 and
  // pass.
  EXPECT_EQ(run_text(call_of(F::replace, {txt(r.c_str()), txt("a"), txt("bb")}, 1)),
            "10008: replace: the text would be longer than 1024 bytes; longer content belongs in a blob");
  // The limit is inclusive: exactly 1024 bytes still succeed.
  std::string ok(1024, 'a');
  EXPECT_EQ(run_text(call_of(F::upper, {txt(ok.c_str())})), "'" + std::string(1024, 'A') + "'");
}

// The calls are put together with new_call_node_ex because exact_of returns a node, which call_of
// does not accept as an argument.
TEST_F(BuiltinEdges, ExactMakesMarkersByteExact) {
  // An exact first argument: the folded match no longer counts.
  EXPECT_EQ(run_text(new_call_node_ex(static_cast<uint16_t>(F::replace), exact_of(lit(txt("Hello hello"))),
                                      lit(txt("HELLO")), lit(txt("x")), 0)),
            "'Hello hello'");
  // With an exact marker the capital "Hello" is passed over, and the first match is the second
  // word.
  EXPECT_EQ(run_text(new_call_node_ex(static_cast<uint16_t>(F::replace), lit(txt("Hello hello")),
                                      exact_of(lit(txt("hello"))), lit(txt("x")), 0)),
            "'Hello x'");
  // replace looks at its first two arguments only; take-between at all three.
  EXPECT_EQ(run_text(new_call_node_ex(static_cast<uint16_t>(F::replace), lit(txt("Hello")), lit(txt("HELLO")),
                                      exact_of(lit(txt("x"))), 0)),
            "'x'");
  // A folded "x" would match the capital X right after "a" and give an empty text. The exact
  // closing marker passes it over and matches the small x, leaving "Xb".
  EXPECT_EQ(run_text(new_call_node_ex(static_cast<uint16_t>(F::take_between), lit(txt("aXbxc")), lit(txt("a")),
                                      exact_of(lit(txt("x"))), 0)),
            "'Xb'");
  // Flag 4 keeps the text up to and including the marker. The exact x is the fourth character, so
  // only "c" is hidden; a folded match at the capital X would give "aX***".
  EXPECT_EQ(run_text(new_call_node_ex(static_cast<uint16_t>(F::mask), lit(txt("aXbxc")), exact_of(lit(txt("x"))),
                                      nullptr, 4)),
            "'aXbx*'");
}

TEST_F(BuiltinEdges, ArgumentsFailWithTheirOwnMessage) {
  // A failing argument passes its code and innermost message on; a missing one is 90001 without a text.
  ExprNode* inner = call_of(F::sqrt, {num("-4")});
  // round adds no text of its own: the message stays the one sqrt recorded.
  EXPECT_EQ(run_text(new_call_node(static_cast<uint16_t>(F::round), inner, nullptr, nullptr)),
            "11405: the square root of a negative number");
  EXPECT_EQ(run_text(new_call_node(static_cast<uint16_t>(F::trim), nullptr, nullptr, nullptr)), "90001");
  // call_of leaves the third child null here, so this is a malformed call and an error. A literal
  // none in the same place gives none, as the text table shows.
  EXPECT_EQ(run_text(call_of(F::replace, {txt("abc"), txt("b")})), "90001");
  // A text before a failing separator: the separator's failure, not none.
  EXPECT_EQ(run_text(new_call_node(static_cast<uint16_t>(F::split_part), lit(txt("a,b")), call_of(F::sqrt, {num("-1")}),
                                   lit(num("1")))),
            "11405: the square root of a negative number");
  // A marker that fails only widens the hidden part and leaves no message behind.
  EXPECT_EQ(run_text(new_call_node_ex(static_cast<uint16_t>(F::mask), lit(txt("ab-c")), call_of(F::sqrt, {num("-1")}),
                                      nullptr, 4)),
            "'****'");
  // run_call clears the last error before evaluating, not after, so this sees what the mask call
  // left behind. It has to follow that call directly: another run_text in between would clear the
  // evidence.
  EXPECT_EQ(thread_last_error().code, 0u);
}

// The seed reaches mask through the RowContext given to run_text. The tables pass no context, so
// their stable results do not depend on the seeds used here.
TEST_F(BuiltinEdges, MaskStableDependsOnTheStatementSeed) {
  RowContext a;
  a.seed = 1;
  RowContext b;
  b.seed = 2;
  const std::string with_a = run_text(call_of(F::mask, {txt("Anna Smith 1984")}, 1), &a);
  // The tree is built anew, so equal output must come from the seed and the text and not from
  // anything kept in a node.
  EXPECT_EQ(with_a, run_text(call_of(F::mask, {txt("Anna Smith 1984")}, 1), &a));
  EXPECT_NE(with_a, run_text(call_of(F::mask, {txt("Anna Smith 1984")}, 1), &b));
  // Golden outputs: these pin the constants, which decide every pseudonym a database shows.
  EXPECT_EQ(with_a, "'Euvy Untff 4635'");
  // The second seed is pinned too, so a change in how the seed is mixed in shows even if the
  // outputs for the two seeds still differ.
  EXPECT_EQ(run_text(call_of(F::mask, {txt("Anna Smith 1984")}, 1), &b), "'Mlsh Tvzux 6650'");
}

TEST_F(BuiltinEdges, RingResultsLiveForEightFurtherResults) {
  // The results are kept while further ones are made: a text result refers to a ring buffer, and a
  // later result may reuse that buffer.
  std::vector<EvalResult> kept;
  // The eight results are made before the first is read. The inputs alternate so that a reused
  // buffer shows a wrong text: with seven buffers, the eighth result "ABC" would replace the
  // first, and kept[0] would no longer read "XYZ".
  for (int i = 0; i < 8; ++i) kept.push_back(run_call(call_of(F::upper, {txt(i % 2 ? "abc" : "xyz")})));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(text_of(kept[i]), i % 2 ? "ABC" : "XYZ");
}

// Seven ring results made by the later arguments bring the ring round to the
// buffer that holds the first argument's text: the result must not be
// written over the text it is still reading.
ExprNode* lower_seven_times(const char* text) {
  ExprNode* n = lit(txt(text));
  // The calls are nested, so the innermost runs first and each one makes a result of its own. The
  // text no longer changes after the first, which makes the rest pure ring steps.
  for (int i = 0; i < 7; ++i) n = new_call_node(static_cast<uint16_t>(F::lower), n, nullptr, nullptr);
  return n;
}

TEST_F(BuiltinEdges, ResultsAreNotWrittenOverTheirOwnInput) {
  // upper makes the first ring result and the nested lower calls the next seven, so the result of
  // replace is the ninth and comes round to the buffer holding "ABCABCABC". Each "A" grows into
  // "xyzw", so 9 bytes become 18 and writing in place would overrun text not yet read.
  EXPECT_EQ(run_text(new_call_node_ex(static_cast<uint16_t>(F::replace), call_of(F::upper, {txt("abcabcabc")}),
                                      lit(txt("A")), lower_seven_times("XYZW"), 1)),
            "'xyzwBCxyzwBCxyzwBC'");
  // U+0250 (2 bytes) upper-cases to U+2C6F (3 bytes), read from the same buffer.
  ExprNode* subject = call_of(F::lower, {txt("x-\xC9\x90\xC9\x90\xC9\x90\xC9\x90\xC9\x90\xC9\x90")});
  // "-" has no case, so the marker comes out unchanged and the seven calls serve only to move the
  // ring on. What follows the marker is 12 bytes, which upper turns into 18.
  ExprNode* tail = new_call_node(static_cast<uint16_t>(F::take_after), subject, lower_seven_times("-"), nullptr);
  EXPECT_EQ(run_text(new_call_node(static_cast<uint16_t>(F::upper), tail, nullptr, nullptr)),
            "'\xE2\xB1\xAF\xE2\xB1\xAF\xE2\xB1\xAF\xE2\xB1\xAF\xE2\xB1\xAF\xE2\xB1\xAF'");
  // mask writes a byte that starts no character as two; the hidden part follows the marker.
  ExprNode* raw = call_of(F::replace, {txt("\xFF\xFF\xFF#abc"), txt("z"), txt("y")});
  // Each of the three stray bytes is written as two, so the output runs ahead of the input from
  // the first byte on. The marker "#" is kept and the three characters after it become stars.
  EXPECT_EQ(run_text(new_call_node_ex(static_cast<uint16_t>(F::mask), raw, lower_seven_times("#"), nullptr, 4)),
            "'\xC3\xBF\xC3\xBF\xC3\xBF#***'");
}

// Shows that the ring belongs to the thread. With one ring for both threads, results of one would
// appear among the kept results of the other. The two words have the same length, so a mix-up
// changes the letters and not the size.
TEST(BuiltinThreads, RingResultsOfTwoThreadsStayApart) {
  // Each thread keeps eight results alive while the other computes its own.
  auto work = [](const char* in, const char* want, bool* ok) {
    *ok = true;
    // Many rounds give the threads a chance to overlap; the loop ends at the first wrong result.
    for (int round = 0; round < 300 && *ok; ++round) {
      EvalResult kept[8];
      for (EvalResult& k : kept) k = run_call(call_of(BuiltinFunction::upper, {txt(in)}));
      // Compared only after all eight exist, so the oldest has been exposed to seven later results
      // of its own thread and to whatever the other thread did meanwhile.
      for (const EvalResult& k : kept) *ok = *ok && text_of(k) == want;
    }
  };
  // Starts false and is set to true by the thread itself, so a thread whose work did not run would
  // fail the check.
  bool a = false;
  bool b = false;
  std::thread t1(work, "alpha", "ALPHA", &a);
  std::thread t2(work, "omega", "OMEGA", &b);
  // Both joins must come before the flags are read: they end the writes to a and b and keep these
  // locals alive while the threads use them.
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

}  // namespace
}  // namespace zeq::test
