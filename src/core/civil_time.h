// Calendar days and moments: Julian day numbers to and from the proleptic
// Gregorian calendar, the fields of date, time and datetime values, the time
// of day of a datetime, moving a moment by nanoseconds, and the shift of a
// UTC datetime into a session's zone.
//
// Pure functions on the caller's values, safe from any thread; they read no
// state. Nothing overflows: arithmetic on
// nanoseconds is done in 128 bits, and day numbers outside the 32-bit range
// wrap instead of trapping (callers check the calendar range first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.h"

namespace zeq {

inline constexpr int64_t kNanosPerSecond = 1000000000;
inline constexpr int64_t kNanosPerDay = 86400 * kNanosPerSecond;
inline constexpr int32_t kFirstCalendarDay = 1721426;  // 0001-01-01
inline constexpr int32_t kLastCalendarDay = 5373484;   // 9999-12-31
inline constexpr int32_t kUnixEpochDay = 2440588;      // 1970-01-01

struct CivilDate {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
};

// Integer formulas with truncating division; meaningful for days from 0001-01-01 on.
int32_t julian_day_of(int32_t year, int32_t month, int32_t day);
CivilDate civil_date_of_day(int64_t day);
// "%04d-%02d-%02d", cut to the capacity and NUL-ended; the length written.
size_t date_text_of_day(int32_t day, char* buffer, size_t capacity);
int32_t days_in_month(int32_t year, int32_t month);  // 0 for a month outside 1..12

// Floor division and its non-negative remainder.
inline int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Value fields.
inline bool is_datetime_kind(ValueKind k) {
  return k == ValueKind::datetime || k == ValueKind::datetime_ms || k == ValueKind::datetime_ns;
}
inline bool is_moment_kind(ValueKind k) { return k == ValueKind::date || is_datetime_kind(k); }
inline int32_t value_day(const Value& v) { return static_cast<int32_t>(static_cast<uint32_t>(v.payload)); }
inline uint32_t value_hour(const Value& v) { return static_cast<uint32_t>((v.payload >> 32) & 0xFF); }
inline uint32_t value_minute(const Value& v) { return static_cast<uint32_t>((v.payload >> 40) & 0xFF); }
inline uint32_t value_second(const Value& v) { return static_cast<uint32_t>((v.payload >> 48) & 0xFF); }
inline uint32_t value_millis(const Value& v) { return static_cast<uint32_t>(v.data & 0xFFFF); }
inline uint32_t value_nanos(const Value& v) { return static_cast<uint32_t>(v.data & 0xFFFFFFFF); }

Value make_date_value(int32_t day);
Value make_time_value(uint32_t hour, uint32_t minute, uint32_t second);
// kind 7, 8 or 9; the fraction is milliseconds for 8, nanoseconds for 9.
Value make_datetime_value(ValueKind kind, int32_t day, uint32_t hour, uint32_t minute, uint32_t second,
                          uint32_t fraction);

// (hour x 3600 + minute x 60 + second) x 10^9 plus the sub-second part; 0
// for kinds other than the datetimes.
int64_t time_of_day_ns(const Value& moment);

// The moment moved by n nanoseconds, of the same kind (finer parts than the
// kind holds are dropped, a date moves by whole days rounded down); none for
// other kinds. No calendar check.
Value shift_moment(const Value& moment, int64_t nanoseconds);

// A datetime moved by whole minutes (hour, minute, second and day; the
// sub-second part stays); other kinds and 0 minutes are left alone.
void shift_by_session_offset(Value* value, int32_t minutes);

// The local day of a moment: a date as it is, a datetime's day moved by the
// offset (in minutes).
int32_t local_day_of(const Value& moment, int32_t minutes);

}  // namespace zeq
