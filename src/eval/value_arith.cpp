/*
 * Computes one arithmetic operator on two values, choosing the rule by their kinds. eval_arith is
 * the entry: none on either side ends it at once, a moment or an interval leads to moment_rules,
 * and two numbers or row ids go to number_rules as decimals. moment_rules passes calendar moves
 * and differences to the two public moment functions and interval scaling to scale_interval.
 * Failures come back as an error result, and the arithmetic ones first put their text in the
 * thread's last error.
 */
#include "eval/value_arith.h"

#include <cmath>
#include <limits>

#include "core/civil_time.h"
#include "core/decimal_arith.h"

namespace zeq {
namespace {

__extension__ typedef __int128 i128;

constexpr const char* kDivisionByZero =
    "division by zero - where the divisor can be 0, say what to give: either(b = 0, then: none, else: a / b)";
constexpr const char* kNumberRange = "the result is out of the number range";

bool is_number_operand(ValueKind k) { return k == ValueKind::row_id || k == ValueKind::number; }

// A row id's payload is a plain integer and has to be converted, while a number's payload already
// is the decimal word.
Decimal64 number_of(const Value& v) { return v.kind == ValueKind::row_id ? decimal_from_u64(v.payload) : v.payload; }

Value interval_value(int64_t ns) {
  Value v;
  v.kind = ValueKind::interval;
  v.payload = static_cast<uint64_t>(ns);
  return v;
}

EvalResult arith_failure(const char* message) {
  record_thread_error(ErrorCode::arithmetic_error, "%s", message);
  return eval_fail(ErrorCode::arithmetic_error);
}

EvalResult number_rules(NodeKind op, const Value& left, const Value& right) {
  const Decimal64 a = number_of(left);
  const Decimal64 b = number_of(right);
  Decimal64 r;
  switch (op) {
    case NodeKind::add: r = decimal_add(a, b); break;
    case NodeKind::subtract: r = decimal_sub(a, b); break;
    case NodeKind::multiply: r = decimal_mul(a, b); break;
    case NodeKind::divide: r = decimal_div(a, b); break;
    case NodeKind::modulo: r = decimal_remainder(a, b); break;
    default: return eval_fail(ErrorCode::type_mismatch);
  }
  if (decimal64_is_special(r)) {
    // Tested once the result is known to be special; a coefficient of 0 catches zeros of either
    // sign and of any scale, such as 0.00.
    const bool zero_divisor = decimal64_is_finite(b) && decimal64_coefficient(b) == 0;
    if ((op == NodeKind::divide || op == NodeKind::modulo) && zero_divisor) return arith_failure(kDivisionByZero);
    return arith_failure(kNumberRange);
  }
  Value v;
  v.kind = ValueKind::number;
  v.payload = r;
  return eval_ok(v);
}

EvalResult scale_interval(NodeKind op, int64_t ns, const Value& number) {
  double factor;
  if (number.kind == ValueKind::row_id) {
    factor = static_cast<double>(number.payload);
  } else {
    factor = decimal64_to_double(&number.payload);
  }
  if (op == NodeKind::divide && factor == 0.0) {
    record_thread_error(ErrorCode::arithmetic_error, "an interval divided by zero");
    return eval_fail(ErrorCode::arithmetic_error);
  }
  const double x = op == NodeKind::multiply ? static_cast<double>(ns) * factor : static_cast<double>(ns) / factor;
  // Casting a double outside the int64 range is undefined, so the limits are tested before the
  // cast; NaN needs its own test because it fails the >= comparison.
  if (std::isnan(x) || std::fabs(x) >= 9223372036854775808.0) return fail_interval_range();
  // The cast cuts toward zero, so half is added away from zero first: 2.5 becomes 3.0 and gives 3,
  // -2.5 becomes -3.0 and gives -3.
  const double rounded = x < 0 ? x - 0.5 : x + 0.5;
  if (std::fabs(rounded) >= 9223372036854775808.0) return fail_interval_range();
  return eval_ok(interval_value(static_cast<int64_t>(rounded)));
}

EvalResult moment_rules(NodeKind op, const Value& left, const Value& right) {
  const bool lm = is_moment_kind(left.kind), rm = is_moment_kind(right.kind);
  const bool li = left.kind == ValueKind::interval, ri = right.kind == ValueKind::interval;
  const int64_t lns = static_cast<int64_t>(left.payload), rns = static_cast<int64_t>(right.payload);
  switch (op) {
    case NodeKind::add:
      if (lm && ri) return add_interval_to_datetime(left, rns);
      if (li && rm) return add_interval_to_datetime(right, lns);
      if (li && ri) {
        int64_t sum;
        if (__builtin_add_overflow(lns, rns, &sum)) return fail_interval_range();
        return eval_ok(interval_value(sum));
      }
      break;
    case NodeKind::subtract:
      if (lm && ri) {
        // The smallest int64 has no positive counterpart, so -rns below would overflow.
        if (rns == std::numeric_limits<int64_t>::min()) return fail_interval_range();
        return add_interval_to_datetime(left, -rns);
      }
      if (lm && rm) return subtract_datetimes(left, right);
      if (li && ri) {
        int64_t difference;
        if (__builtin_sub_overflow(lns, rns, &difference)) return fail_interval_range();
        return eval_ok(interval_value(difference));
      }
      break;
    case NodeKind::multiply:
      if (li && is_number_operand(right.kind)) return scale_interval(op, lns, right);
      if (ri && is_number_operand(left.kind)) return scale_interval(op, rns, left);
      break;
    case NodeKind::divide:
      if (li && is_number_operand(right.kind)) return scale_interval(op, lns, right);
      if (li && ri) {
        if (rns == 0) {
          record_thread_error(ErrorCode::arithmetic_error, "an interval divided by a zero interval");
          return eval_fail(ErrorCode::arithmetic_error);
        }
        Value v;
        v.kind = ValueKind::number;
        // A ratio of two intervals is a plain number: 90 minutes by 60 minutes gives 1.5.
        v.payload = decimal64_from_double(static_cast<double>(lns) / static_cast<double>(rns));
        return eval_ok(v);
      }
      break;
    default: break;
  }
  return eval_fail(ErrorCode::type_mismatch);
}

}  // namespace

EvalResult fail_interval_range() {
  record_thread_error(ErrorCode::arithmetic_error, "%s", kIntervalRangeMessage);
  return eval_fail(ErrorCode::arithmetic_error);
}

EvalResult add_interval_to_datetime(const Value& m, int64_t n) {
  const int64_t b = time_of_day_ns(m);
  int64_t t;
  if (__builtin_add_overflow(n, b, &t)) return fail_interval_range();
  const int64_t day = is_moment_kind(m.kind) ? value_day(m) : 0;
  // The division has to round down for times before midnight: 01:00 less 2 hours gives t = -1 hour
  // and day - 1, while 23:00 plus 2 hours gives 25 hours and day + 1.
  const int64_t new_day = day + floor_div(t, kNanosPerDay);
  if (new_day < kFirstCalendarDay || new_day > kLastCalendarDay) {
    record_thread_error(ErrorCode::arithmetic_error, "%s", kCalendarMessage);
    return eval_fail(ErrorCode::arithmetic_error);
  }
  return eval_ok(shift_moment(m, n));
}

EvalResult subtract_datetimes(const Value& left, const Value& right) {
  Value a = left, b = right;
  const int64_t offset_ns = int64_t{thread_session_offset()} * 60 * kNanosPerSecond;
  const bool ad = a.kind == ValueKind::date, bd = b.kind == ValueKind::date;
  if (ad != bd) {
    Value& date = ad ? a : b;
    // With a session offset of 120 minutes the date's midnight moves back 2 hours, to 22:00 of the
    // day before, so both sides are on the datetime's time base.
    date = shift_moment(make_datetime_value(ValueKind::datetime, value_day(date), 0, 0, 0, 0), -offset_ns);
  }
  const int64_t days = int64_t{value_day(a)} - value_day(b);
  // 106751 days are 9223286400000000000 ns and fit int64, but 23:50 more do not, so the sum is
  // built in 128 bits and tested again below.
  if (days < -106751 || days > 106751) return fail_interval_range();
  const i128 ns = static_cast<i128>(time_of_day_ns(a)) - time_of_day_ns(b) + static_cast<i128>(days) * kNanosPerDay;
  if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min()) {
    return fail_interval_range();
  }
  return eval_ok(interval_value(static_cast<int64_t>(ns)));
}

EvalResult eval_arith(NodeKind op, const Value& left, const Value& right) {
  // None wins over a kind mismatch: none plus a text gives none without an error.
  if (left.kind == ValueKind::none || right.kind == ValueKind::none) return eval_ok(Value{});
  if (is_moment_kind(right.kind) || left.kind == ValueKind::interval || right.kind == ValueKind::interval ||
      is_moment_kind(left.kind)) {
    return moment_rules(op, left, right);
  }
  if (!is_number_operand(left.kind) || !is_number_operand(right.kind)) return eval_fail(ErrorCode::type_mismatch);
  return number_rules(op, left, right);
}

}  // namespace zeq
