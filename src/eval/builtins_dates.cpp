// The date and time functions: year-of, month-of, day-of, day-of/week,
// hour-of, start-of, the time forms of round/step and floor/step, is-date and
// is-datetime. Datetimes are UTC instants; every part a user reads is taken
// in the session's local time (the thread's session minute offset).
#include <cstring>

#include "core/civil_time.h"
#include "core/decimal_arith.h"
#include "core/status.h"
#include "eval/builtins.h"
#include "eval/compare_cast.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"
#include "eval/value_arith.h"

namespace zeq {
namespace {

constexpr int64_t kNanosPerMinute = 60 * kNanosPerSecond;
constexpr int64_t kNanosPerHour = 3600 * kNanosPerSecond;

const char kTimeStepMessage[] = "a step of time must be above zero and divide a day (1s, 15m, 1h, 1d \xE2\x80\xA6)";

int64_t offset_ns() { return int64_t{thread_session_offset()} * kNanosPerMinute; }

// The local calendar day of a date or datetime.
int32_t local_day(const Value& v) {
  if (v.kind == ValueKind::date) return value_day(v);
  // Flooring matters for offsets west of UTC: at -300 minutes, 02:00 UTC sums to -3 hours, which
  // floors to -1 and gives the previous day, where plain division would give 0 and keep the UTC
  // day.
  return static_cast<int32_t>(value_day(v) + floor_div(offset_ns() + time_of_day_ns(v), kNanosPerDay));
}

// The payload packs the hour in its lowest byte, then the minute, then the second; nothing finer
// is read.
int64_t time_value_ns(const Value& v) {
  const uint64_t p = v.payload;
  return (int64_t{static_cast<uint8_t>(p)} * 3600 + int64_t{static_cast<uint8_t>(p >> 8)} * 60 +
          int64_t{static_cast<uint8_t>(p >> 16)}) *
         kNanosPerSecond;
}

Value small_number(int64_t n) {
  return number_value(decimal64_from_parts(n < 0 ? 1 : 0, static_cast<uint64_t>(n < 0 ? -n : n), 0));
}

}  // namespace

EvalResult builtin_date_part(const ExprNode* call, const EvalRow* row) {
  const ArgumentResult a = eval_argument(call->left, row);
  if (!a.status.ok()) return pass_on(a.status);
  if (a.is_none) return eval_ok(Value{});
  const bool hour = call->function == static_cast<uint16_t>(BuiltinFunction::hour_of);
  const Value& v = a.value;
  // A time carries no zone, so its hour is read straight from the low byte with no session offset.
  if (hour && v.kind == ValueKind::time) return eval_ok(small_number(static_cast<uint8_t>(v.payload)));
  if (!is_moment_kind(v.kind)) return eval_fail(ErrorCode::type_mismatch);
  if (hour) {
    if (v.kind == ValueKind::date) return eval_fail(ErrorCode::type_mismatch);
    return eval_ok(small_number(floor_mod(time_of_day_ns(v) + offset_ns(), kNanosPerDay) / kNanosPerHour));
  }
  const int32_t day = local_day(v);
  switch (static_cast<BuiltinFunction>(call->function)) {
    case BuiltinFunction::year_of: return eval_ok(small_number(civil_date_of_day(day).year));
    case BuiltinFunction::month_of: return eval_ok(small_number(civil_date_of_day(day).month));
    default:
      // Days are Julian day numbers, which are multiples of 7 on Mondays, so Monday is 1 and
      // Sunday 7: 2451545, 1 January 2000, leaves 5 and gives 6, Saturday.
      if (call->flags == 1) return eval_ok(small_number(floor_mod(day, 7) + 1));
      return eval_ok(small_number(civil_date_of_day(day).day));
  }
}

EvalResult builtin_start_of(const ExprNode* call, const EvalRow* row) {
  const ArgumentResult a = eval_argument(call->left, row);
  if (!a.status.ok()) return pass_on(a.status);
  if (a.is_none) return eval_ok(Value{});
  const Value& v = a.value;
  if (!is_moment_kind(v.kind)) return eval_fail(ErrorCode::type_mismatch);
  const int32_t j = local_day(v);
  int32_t start = 0;
  switch (call->flags) {
    case 1: start = static_cast<int32_t>(j - floor_mod(j, 7)); break;
    case 2: {
      const CivilDate c = civil_date_of_day(j);
      start = julian_day_of(c.year, c.month, 1);
      break;
    }
    case 3: start = julian_day_of(civil_date_of_day(j).year, 1, 1); break;
    default: return eval_fail(ErrorCode::internal_error);
  }
  if (v.kind == ValueKind::date) return eval_ok(make_date_value(start));
  // start is a local day, so its midnight is first built as if UTC and then moved back by the
  // offset: at +120 minutes the result is 22:00 UTC of the day before.
  return eval_ok(shift_moment(make_datetime_value(v.kind, start, 0, 0, 0, 0), -offset_ns()));
}

EvalResult time_step_round(const Value& x, int64_t s, bool nearest) {
  // The test for s below 1 comes first because a remainder by zero would be undefined. A divisor
  // of the day makes the steps restart evenly at each midnight.
  if (s < 1 || kNanosPerDay % s != 0) return builtin_fail(ErrorCode::invalid_argument, kTimeStepMessage);
  // Ties go to the even multiple: with a 15m step, 00:22:30 has q 1 and rises to 00:30, while
  // 00:07:30 has q 0 and stays at 00:00. Without nearest, q is never raised.
  auto up = [&](int64_t q, int64_t r) { return nearest && (2 * r > s || (2 * r == s && (q & 1) != 0)); };
  if (x.kind == ValueKind::time) {
    const int64_t t = time_value_ns(x);
    int64_t q = t / s;
    if (up(q, t % s)) ++q;
    // Rounding up can reach a full day, which wraps: 23:59 at 15m gives q 96 and so 00:00.
    const int64_t seconds = (q * s) % kNanosPerDay / kNanosPerSecond;
    return eval_ok(make_time_value(static_cast<uint32_t>(seconds / 3600), static_cast<uint32_t>(seconds / 60 % 60),
                                   static_cast<uint32_t>(seconds % 60)));
  }
  const int64_t m = floor_mod(offset_ns() + time_of_day_ns(x), kNanosPerDay);
  int64_t q = m / s;
  if (up(q, m % s)) ++q;
  // Only the difference is added to the UTC value, so the local grid decides the result without a
  // conversion back, and rounding up near midnight moves into the next day.
  return add_interval_to_datetime(x, q * s - m);
}

EvalResult builtin_is_date(const ExprNode* call, const EvalRow* row, bool datetime) {
  const ArgumentResult a = eval_argument(call->left, row);
  if (!a.status.ok()) return pass_on(a.status);
  const Value& v = a.value;
  // A value that is already a moment passes either test; the datetime flag only widens which texts
  // are accepted.
  if (is_moment_kind(v.kind)) return eval_bool(true);
  if (v.kind != ValueKind::text) return eval_bool(false);
  const char* s = value_bytes(v);
  const size_t n = s != nullptr ? static_cast<size_t>(v.payload) : 0;
  if (n == 10) {
    int32_t y = 0, mo = 0, d = 0;
    if (read_date_text(n, s, 0, &y, &mo, &d)) return eval_bool(true);
  }
  if (datetime && n > 18) {
    // A refused text is an answer here, not a failure: the reader's message must not linger.
    const ThreadLastError saved = thread_last_error();
    const bool ok = read_datetime_text(n, s).status.ok();
    thread_last_error() = saved;
    return eval_bool(ok);
  }
  return eval_bool(false);
}

}  // namespace zeq
