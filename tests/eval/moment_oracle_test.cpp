// Calendar days and moment arithmetic against Python's datetime: every day of
// the calendar both ways (a digest computed by the interpreter), and the
// committed table of shifts, differences and datetime texts
// (tools/gen_moment_cases.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "eval/compare_cast.h"
#include "eval/value_arith.h"

namespace zeq {
namespace {

// Python counts 1 January of year 1 as ordinal 1, which this offset turns into day number 1721426.
// The script below adds the same number as a literal, so the two must change together.
constexpr int32_t kOrdinalToJulian = 1721425;

// The __extension__ mark keeps pedantic warnings about the non-standard 128-bit type quiet.
__extension__ typedef unsigned __int128 u128;

TEST(MomentOracle, EveryCalendarDayBothWays) {
  const char* script =
      "import datetime\n"
      "h = 0\n"
      "for o in range(1, datetime.date.max.toordinal() + 1):\n"
      "    d = datetime.date.fromordinal(o)\n"
      "    h = (h * 1000003 + (o + 1721425) * 100000000 + d.year * 10000 + d.month * 100 + d.day) % (1 << 61)\n"
      "print(h)\n";
  // The shell gets the script inside single quotes, so the script text itself must not contain
  // one.
  const std::string command = std::string(ZEQ_PYTHON) + " -c '" + script + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  unsigned long long want = 0;
  ASSERT_EQ(std::fscanf(pipe, "%llu", &want), 1);
  pclose(pipe);

  // The running value stays below 2^61, but times 1000003 it needs about 81 bits, so a 64-bit word
  // would wrap where Python's integers do not.
  u128 h = 0;
  int32_t mismatches = 0;
  // Each step multiplies the previous value, so both sides must visit the same days in the same
  // ascending order. For 1 January 1970 both add 2440588 * 100000000 + 19700101. Failed round
  // trips are counted instead of reported one by one, which keeps a broken conversion from
  // printing millions of lines.
  for (int32_t jdn = kFirstCalendarDay; jdn <= kLastCalendarDay; ++jdn) {
    const CivilDate c = civil_date_of_day(jdn);
    if (julian_day_of(c.year, c.month, c.day) != jdn) ++mismatches;
    h = (h * 1000003 + static_cast<u128>(jdn) * 100000000 + c.year * 10000 + c.month * 100 + c.day) %
        (static_cast<u128>(1) << 61);
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(static_cast<unsigned long long>(h), want);
  EXPECT_EQ(julian_day_of(1970, 1, 1), kUnixEpochDay);
  EXPECT_EQ(julian_day_of(1, 1, 1), kFirstCalendarDay);
  EXPECT_EQ(julian_day_of(9999, 12, 31), kLastCalendarDay);
}

// Reads four fields starting at `at`: kind, Python ordinal, second of the day and fraction. Second
// 45296 becomes 12:34:56. A date (kind 5) uses the day alone, though its line still carries all
// four fields.
Value moment(const std::vector<std::string>& f, size_t at) {
  const int kind = std::stoi(f[at]);
  const int32_t day = std::stoi(f[at + 1]) + kOrdinalToJulian;
  const uint32_t sec = static_cast<uint32_t>(std::stoul(f[at + 2]));
  const uint32_t frac = static_cast<uint32_t>(std::stoul(f[at + 3]));
  if (kind == 5) return make_date_value(day);
  return make_datetime_value(static_cast<ValueKind>(kind), day, sec / 3600, (sec / 60) % 60, sec % 60, frac);
}

// Writes a value back in the field order that moment() reads, so a shift's result compares as
// plain text. The kind comes first, which also exposes a result of the wrong precision.
std::string moment_text(const Value& v) {
  const int kind = static_cast<int>(v.kind);
  const uint32_t sec = kind == 5 ? 0 : value_hour(v) * 3600 + value_minute(v) * 60 + value_second(v);
  const uint32_t frac = v.kind == ValueKind::datetime_ms   ? value_millis(v)
                        : v.kind == ValueKind::datetime_ns ? value_nanos(v)
                                                           : 0;
  return std::to_string(kind) + " " + std::to_string(value_day(v) - kOrdinalToJulian) + " " + std::to_string(sec) +
         " " + std::to_string(frac);
}

// Hex lets a text with spaces or odd bytes survive the split into words: "4a" gives "J". A last
// digit without a partner is dropped.
std::string unhex(const std::string& x) {
  std::string out;
  for (size_t i = 0; i + 1 < x.size(); i += 2) out.push_back(static_cast<char>(std::stoi(x.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(MomentOracle, ShiftsDifferencesAndTexts) {
  std::ifstream in(ZEQ_TEST_DATA_DIR "/moment_cases.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int cases = 0, failures = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    std::string got, want;
    // The shift branch tells failures apart by the thread's last message, so one left by an
    // earlier line must not be there to be read.
    clear_thread_last_error();
    if (f[0] == "shift") {
      const EvalResult r = add_interval_to_datetime(moment(f, 1), std::stoll(f[5]));
      want = f[6];
      for (size_t i = 7; i < f.size(); ++i) want += " " + f[i];
      if (r.status.ok()) {
        got = moment_text(r.value);
      } else if (std::string(thread_last_error().message) == kCalendarMessage) {
        got = "calendar";
      } else if (std::string(thread_last_error().message) == kIntervalRangeMessage) {
        got = "range";
      } else {
        got = "code " + std::to_string(static_cast<uint32_t>(r.status.code));
      }
    } else if (f[0] == "diff") {
      // The offset is thread state and has to be in place before the subtraction runs. It goes
      // back to 0 after each line, so a shift never runs under a neighbour's offset.
      set_thread_session_offset(std::stoi(f[9]));
      const EvalResult r = subtract_datetimes(moment(f, 1), moment(f, 5));
      want = f[10];
      got = r.status.ok() ? std::to_string(static_cast<int64_t>(r.value.payload))
                          : (r.status.code == ErrorCode::arithmetic_error ? "range" : "code");
      if (r.status.ok() && r.value.kind != ValueKind::interval) got = "not an interval";
    } else if (f[0] == "text") {
      set_thread_session_offset(std::stoi(f[2]));
      const std::string text = unhex(f[1]);
      const EvalResult r = read_datetime_text(text.size(), text.data());
      want = f[3] + (f.size() > 4 ? " " + f[4] : "");
      if (r.status.ok()) {
        got = std::to_string(value_day(r.value) - kOrdinalToJulian) + " " +
              std::to_string(value_hour(r.value) * 3600 + value_minute(r.value) * 60 + value_second(r.value));
      } else {
        got = r.status.code == ErrorCode::conversion_error ? "refused" : "code";
      }
    }
    set_thread_session_offset(0);
    ++cases;
    // The right side runs only on a mismatch, so every failure is counted while just the first 30
    // are printed.
    if (got != want && ++failures <= 30) ADD_FAILURE() << line << "\n  got " << got;
  }
  EXPECT_EQ(failures, 0);
  // A truncated or empty table would otherwise pass with no failures.
  EXPECT_GT(cases, 2500);
}

}  // namespace
}  // namespace zeq
