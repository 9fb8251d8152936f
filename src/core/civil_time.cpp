/*
 * Converts between calendar dates and Julian day numbers, packs days and clock fields into Value
 * words, and moves those values in time. A shift unpacks the fields into one count of nanoseconds
 * or seconds, splits it by floor division into whole days and a non-negative rest, then repacks
 * that rest through the make functions. No state is shared, so calls may come in any order.
 */
#include "core/civil_time.h"

#include <cstdio>

namespace zeq {
namespace {

__extension__ typedef __int128 i128;

// Division truncates toward zero, so a negative remainder is moved up by b and the quotient down
// by one; this needs b > 0. With b = kNanosPerDay, a = -1 gives -1 and a rest of 86399999999999.
int64_t floor_div128(i128 a, int64_t b, int64_t* rest) {
  i128 q = a / b;
  i128 r = a % b;
  if (r < 0) {
    --q;
    r += b;
  }
  *rest = static_cast<int64_t>(r);
  return static_cast<int64_t>(q);
}

}  // namespace

int32_t julian_day_of(int32_t year, int32_t month, int32_t day) {
  const int64_t y = year, m = month, d = day;
  // -1 for January and February, otherwise 0: those months count with the year before, which puts
  // the leap day last. 2000-01-01 gives 2483334 + 336 - 51 + 1 - 32075 = 2451545.
  const int64_t a = (m - 14) / 12;
  const int64_t jdn = (1461 * (y + 4800 + a)) / 4 + (367 * (m - 2 - 12 * a)) / 12 - (3 * ((y + 4900 + a) / 100)) / 4 +
                      d - 32075;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(jdn)));
}

CivilDate civil_date_of_day(int64_t day) {
  const int64_t a = day + 32044;
  const int64_t b = (4 * a + 3) / 146097;
  const int64_t r = a - (146097 * b) / 4;
  const int64_t d = (4 * r + 3) / 1461;
  const int64_t e = r - (1461 * d) / 4;
  // Months count from March = 0, so 10 and 11 are January and February of the next year, hence m /
  // 10 below. Day 2440588 gives b = 67, d = 69, e = 306, m = 10: 1970-01-01.
  const int64_t m = (5 * e + 2) / 153;
  CivilDate out;
  out.day = static_cast<int32_t>(e - (153 * m + 2) / 5 + 1);
  out.month = static_cast<int32_t>(m + 3 - 12 * (m / 10));
  out.year = static_cast<int32_t>(100 * b + d - 4800 + m / 10);
  return out;
}

size_t date_text_of_day(int32_t day, char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  const CivilDate c = civil_date_of_day(day);
  const int n = std::snprintf(buffer, capacity, "%04d-%02d-%02d", c.year, c.month, c.day);
  if (n < 0) return 0;
  // snprintf returns the uncut length: ten characters into a capacity of 8 report 7.
  return static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
}

int32_t days_in_month(int32_t year, int32_t month) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

Value make_date_value(int32_t day) {
  Value v;
  v.kind = ValueKind::date;
  // Going through uint32_t keeps a negative day from sign-extending into the upper half.
  v.payload = static_cast<uint32_t>(day);
  return v;
}

Value make_time_value(uint32_t hour, uint32_t minute, uint32_t second) {
  Value v;
  v.kind = ValueKind::time;
  // The hour starts at bit 0 here, but at bit 32 in a datetime, so value_hour and its siblings
  // don't fit this kind.
  v.payload = uint64_t{hour & 0xFF} | (uint64_t{minute & 0xFF} << 8) | (uint64_t{second & 0xFF} << 16);
  return v;
}

Value make_datetime_value(ValueKind kind, int32_t day, uint32_t hour, uint32_t minute, uint32_t second,
                          uint32_t fraction) {
  Value v;
  v.kind = kind;
  v.payload = uint64_t{static_cast<uint32_t>(day)} | (uint64_t{hour & 0xFF} << 32) | (uint64_t{minute & 0xFF} << 40) |
              (uint64_t{second & 0xFF} << 48);
  if (kind == ValueKind::datetime_ms) v.data = fraction & 0xFFFF;
  else if (kind == ValueKind::datetime_ns) v.data = fraction;
  return v;
}

int64_t time_of_day_ns(const Value& m) {
  if (!is_datetime_kind(m.kind)) return 0;
  int64_t t = (int64_t{value_hour(m)} * 3600 + int64_t{value_minute(m)} * 60 + value_second(m)) * kNanosPerSecond;
  if (m.kind == ValueKind::datetime_ms) t += int64_t{value_millis(m)} * 1000000;
  if (m.kind == ValueKind::datetime_ns) t += value_nanos(m);
  return t;
}

Value shift_moment(const Value& m, int64_t n) {
  int64_t rest = 0;
  if (m.kind == ValueKind::date) {
    const int64_t days = floor_div128(n, kNanosPerDay, &rest);
    return make_date_value(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value_day(m) + days))));
  }
  if (!is_datetime_kind(m.kind)) return Value{};
  // Widened before adding, since n near the int64_t limits plus a time of day could overflow.
  const i128 t = static_cast<i128>(n) + time_of_day_ns(m);
  const int64_t days = floor_div128(t, kNanosPerDay, &rest);
  const int64_t seconds = rest / kNanosPerSecond;
  const int64_t below = rest % kNanosPerSecond;
  uint32_t fraction = 0;
  if (m.kind == ValueKind::datetime_ms) fraction = static_cast<uint32_t>(below / 1000000);
  if (m.kind == ValueKind::datetime_ns) fraction = static_cast<uint32_t>(below);
  const int32_t day = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(int64_t{value_day(m)} + days)));
  return make_datetime_value(m.kind, day, static_cast<uint32_t>(seconds / 3600),
                             static_cast<uint32_t>((seconds / 60) % 60), static_cast<uint32_t>(seconds % 60), fraction);
}

void shift_by_session_offset(Value* v, int32_t minutes) {
  if (v == nullptr || minutes == 0 || !is_datetime_kind(v->kind)) return;
  // May be negative: 00:30 moved by -60 minutes gives -1800, so days = -1 and rest = 84600, which
  // is 23:30 the day before.
  const int64_t s = int64_t{value_hour(*v)} * 3600 + (int64_t{value_minute(*v)} + minutes) * 60 + value_second(*v);
  const int64_t days = floor_div(s, 86400);
  const int64_t rest = floor_mod(s, 86400);
  const int32_t day = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(int64_t{value_day(*v)} + days)));
  // Saved before the rebuild, which passes a zero fraction and would lose it.
  const uint64_t sub = v->data;
  *v = make_datetime_value(v->kind, day, static_cast<uint32_t>(rest / 3600), static_cast<uint32_t>((rest / 60) % 60),
                           static_cast<uint32_t>(rest % 60), 0);
  v->data = sub;
}

int32_t local_day_of(const Value& m, int32_t minutes) {
  if (!is_datetime_kind(m.kind)) return value_day(m);
  if (minutes == 0) return value_day(m);
  // Only the day carry matters here: 23:30 plus 60 minutes passes kNanosPerDay and adds one day.
  const int64_t t = time_of_day_ns(m) + int64_t{minutes} * 60 * kNanosPerSecond;
  return static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(int64_t{value_day(m)} + floor_div(t, kNanosPerDay))));
}

}  // namespace zeq
