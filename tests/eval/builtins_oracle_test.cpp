// The built-in functions against Python: decimal for the rounding modes, step
// rounding and a model of the square-and-multiply powers; datetime for date
// parts, start-of and the time-step grid under session offsets; math and
// small models for the great circle, polygons, finance and like with typos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "builtin_calls.h"
#include "eval/like_fuzzy.h"
#include "query/python_oracle.h"

namespace zeq::test {
namespace {

using F = BuiltinFunction;

// Draws a random decimal as text, such as "-123E-4", so that the engine and Python parse the same
// characters. Leading digits may be zero, so max_digits is an upper limit, and a zero may come out
// as "-0E3". The coefficient is built in a uint64_t, which holds 19 digits without overflow; a
// larger max_digits could wrap. Both exponent limits can be drawn.
std::string decimal_text(std::mt19937_64& rng, int max_digits, int min_exp, int max_exp) {
  const int digits = 1 + static_cast<int>(rng() % max_digits);
  uint64_t c = 0;
  for (int i = 0; i < digits; ++i) c = c * 10 + rng() % 10;
  // The remainder is taken unsigned and lies in 0..max_exp - min_exp, so adding a negative min_exp
  // afterwards is safe. With -24 and 4 there are 29 exponents.
  const int e = min_exp + static_cast<int>(rng() % static_cast<uint64_t>(max_exp - min_exp + 1));
  return std::string(rng() % 2 ? "-" : "") + std::to_string(c) + "E" + std::to_string(e);
}

// 500 digits are needed because quantize raises an error when its result exceeds the context's
// precision: a 16-digit number times 10^4 with 21 places takes up to 41 digits, more than Python's
// default of 28. show brings equal values to one spelling: zero of either sign is "0", 1.50 is
// "1.5" and 1E+3 is "1000".
constexpr const char* kDecimalPrelude =
    "import sys\n"
    "from decimal import *\n"
    "getcontext().prec = 500\n"
    "getcontext().Emax = 999999\n"
    "getcontext().Emin = -999999\n"
    "def show(d):\n"
    "    if d == 0: return '0'\n"
    "    return format(d.normalize(), 'f')\n";

// As in the other oracle tests here, each case adds one line to input and one result to ours at
// the same index. Python then answers all lines in a single run, and the answers are compared by
// position. A case that filled just one of the vectors would shift the ones after it.
TEST(BuiltinOracle, RoundingModesAgainstPythonDecimal) {
  std::mt19937_64 rng(21);
  std::vector<std::string> input;
  std::vector<std::string> ours;
  const struct {
    F function;
    uint32_t flags;
    const char* python_mode;
  } modes[] = {{F::round, kCallFlagTo, "ROUND_HALF_EVEN"},
               {F::floor, 0, "ROUND_FLOOR"},
               {F::ceil, 0, "ROUND_CEILING"},
               {F::truncate, 0, "ROUND_DOWN"}};
  for (int i = 0; i < 4000; ++i) {
    const std::string x = decimal_text(rng, 16, -24, 4);
    const auto& m = modes[i % 4];
    // The flags field also tells whether the function takes a number of places. Rounding draws 0
    // to 21 of them; floor, ceil and truncate have zero flags, get no second argument, and Python
    // is told 0 places for them.
    const int places = m.flags ? static_cast<int>(rng() % 22) : 0;
    input.push_back(x + " " + std::to_string(places) + " " + m.python_mode);
    ExprNode* call = m.flags ? call_of(m.function, {number_of_text(x.c_str()), num(std::to_string(places).c_str())},
                                       m.flags)
                             : call_of(m.function, {number_of_text(x.c_str())});
    ours.push_back(run_text(call));
  }
  // The quantum is 10^-p: with p = 2 it is 0.01, and 2.345 under ROUND_HALF_EVEN becomes 2.34, the
  // even neighbour. Padding zeros that quantize adds for a large p are removed again by show.
  const std::vector<std::string> theirs =
      python_lines(std::string(kDecimalPrelude) +
                       "for line in open(sys.argv[1]):\n"
                       "    x, p, mode = line.split()\n"
                       "    q = Decimal(x).quantize(Decimal(1).scaleb(-int(p)), rounding=mode)\n"
                       "    print(show(q))\n",
                   input);
  // A different count has to end the test here, since the loop below indexes theirs by the
  // positions of ours.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << input[i];
}

TEST(BuiltinOracle, StepRoundingAgainstPythonDecimal) {
  std::mt19937_64 rng(2121);
  std::vector<std::string> input;
  std::vector<std::string> ours;
  for (int i = 0; i < 3000; ++i) {
    // Steps of few digits keep every multiple exact in 16 digits.
    const std::string x = decimal_text(rng, 10, -6, 3);
    std::string s = decimal_text(rng, 3, -4, 2);
    // The model needs a positive step: it divides by s and takes the remainder to lie in 0..s. The
    // sign is therefore dropped here and a zero coefficient is replaced on the next line.
    if (s[0] == '-') s.erase(0, 1);
    // Only the digits before the E decide whether the step is zero; the exponent cannot make it
    // so.
    if (std::stoull(s.substr(0, s.find('E'))) == 0) s = "5E0";
    const bool nearest = i % 2 == 0;
    input.push_back(x + " " + s + " " + (nearest ? "1" : "0"));
    ours.push_back(run_text(
        call_of(nearest ? F::round : F::floor, {number_of_text(x.c_str()), number_of_text(s.c_str())}, kCallFlagStep)));
  }
  // The model floors the quotient, so the remainder h is not negative even for a negative x.
  // Nearest moves up when h is over half a step, or exactly half with an odd multiple. For step 2,
  // x = 3 gives f = 1 and h = 1, a tie on an odd f, so the answer is 4; x = 5 gives f = 2 and
  // stays at 4.
  const std::vector<std::string> theirs =
      python_lines(std::string(kDecimalPrelude) +
                       "for line in open(sys.argv[1]):\n"
                       "    x, s, nearest = line.split()\n"
                       "    x, s = Decimal(x), Decimal(s)\n"
                       "    f = (x / s).to_integral_value(rounding=ROUND_FLOOR)\n"
                       "    if nearest == '1':\n"
                       "        h = x - f * s\n"
                       "        if h + h > s or (h + h == s and f % 2 != 0): f += 1\n"
                       "    print(show(f * s))\n",
                   input);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << input[i];
}

// The order of operations is part of what is compared. The model goes from the lowest bit up,
// multiplying the result before squaring the base: for y = 5 it computes x, then x^2 and x^4, then
// x * x^4. Each product is rounded to 16 digits, so another order could differ in the last digit.
// A negative power is one division at the end, and y = 0 leaves the result at 1, also for x = 0.
TEST(BuiltinOracle, WholePowersAgainstAModelOfSquareAndMultiply) {
  std::mt19937_64 rng(33);
  std::vector<std::string> input;
  std::vector<std::string> ours;
  for (int i = 0; i < 3000; ++i) {
    const std::string x = decimal_text(rng, 5, -4, 1);
    // Exponents run from -64 to 64, both included.
    const int y = static_cast<int>(rng() % 129) - 64;
    input.push_back(x + " " + std::to_string(y));
    ours.push_back(run_text(call_of(F::power, {number_of_text(x.c_str()), num(std::to_string(y).c_str())})));
  }
  // Every product rounded to 16 digits as decimal64 rounds (not the correctly rounded power).
  const std::vector<std::string> theirs =
      python_lines(std::string(kDecimalPrelude) +
                       "c = Context(prec=16, rounding=ROUND_HALF_EVEN, Emax=384, Emin=-383, clamp=1, traps=[])\n"
                       "for line in open(sys.argv[1]):\n"
                       "    x, y = line.split()\n"
                       "    x, y = Decimal(x), int(y)\n"
                       "    if y < 0 and x == 0:\n"
                       "        print('11405: zero to a negative power'); continue\n"
                       "    r, b, n = Decimal(1), x, abs(y)\n"
                       "    while n:\n"
                       "        if n & 1: r = c.multiply(r, b)\n"
                       "        n >>= 1\n"
                       "        if n: b = c.multiply(b, b)\n"
                       "    if y < 0: r = c.divide(Decimal(1), r)\n"
                       "    print('11405: the result is out of the number range' if r.is_infinite() else show(r))\n",
                   input);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << input[i];
}

// Times are held in UTC and off is the session offset in minutes. midnight takes a local date and
// returns the UTC instant at which that day begins: with off = 60, local 2024-01-01 starts at
// 2023-12-31 23:00:00. It reads just year, month and day, so a date or a datetime will do.
constexpr const char* kDatePrelude =
    "import sys\n"
    "from datetime import *\n"
    "def text(t): return t.strftime('%Y-%m-%d %H:%M:%S')\n"
    "def midnight(local, off): return datetime(local.year, local.month, local.day) - timedelta(minutes=off)\n";

// The value's fields are UTC, while its parts and period starts are expected in session time. With
// 60 minutes, 2024-02-29 23:30 is local 2024-03-01 00:30, so the month part is 3 and the month
// starts at 2024-02-29 23:00:00 UTC.
TEST(BuiltinOracle, DatePartsAndStartOfAgainstPythonDatetime) {
  const int offsets[] = {-720, -330, 0, 60, 345, 840};
  const int times[][3] = {{0, 0, 0}, {11, 59, 59}, {23, 30, 0}};
  std::vector<std::string> input;
  std::vector<std::string> ours;
  // Both end days are included: 31 + 366 + 31 = 428 days with six offsets give 2568 rows, across
  // the leap day and two changes of year.
  const int32_t first = julian_day_of(2023, 12, 1);
  const int32_t last = julian_day_of(2025, 1, 31);
  for (int32_t day = first; day <= last; ++day) {
    for (int off : offsets) {
      // All six offsets are multiples of 3, so a given day has the same time under each offset and
      // the time changes from day to day. The guard keeps a negative remainder from being used as
      // an index.
      const auto& t = times[(day + off) % 3 < 0 ? 0 : (day + off) % 3];
      // The offset is state of the thread rather than an argument of the calls, so it must be set
      // before any call of this row is run.
      ASSERT_TRUE(set_thread_session_offset(off));
      const Value at = make_datetime_value(ValueKind::datetime, day, t[0], t[1], t[2], 0);
      const CivilDate c = civil_date_of_day(day);
      char line[96];
      std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d", c.year, c.month, c.day, t[0], t[1], t[2], off);
      input.push_back(line);
      std::string row;
      // The order and separators of this row must match Python's print exactly, because whole
      // lines are compared: year, month, day, hour and weekday, then three starts each ended by
      // "|", then the two results for a plain date.
      for (const F f : {F::year_of, F::month_of, F::day_of, F::hour_of}) row += run_text(call_of(f, {at})) + " ";
      // With flag 1 the result is compared with isoweekday, which counts Monday as 1 and Sunday as
      // 7.
      row += run_text(call_of(F::day_of, {at}, 1)) + " ";
      // Periods 1, 2 and 3 line up with Python's starts list: week, month, year. The week begins
      // on Monday, as weekday() is 0 there.
      for (uint32_t period = 1; period <= 3; ++period) row += run_text(call_of(F::start_of, {at}, period)) + "|";
      // A plain date has no time to shift, so the model works out these last two results from the
      // date as written, without the offset.
      row += run_text(call_of(F::day_of, {make_date_value(day)}, 1)) + " ";
      row += run_text(call_of(F::start_of, {make_date_value(day)}, 1));
      ours.push_back(row);
    }
  }
  // The offset would otherwise stay set for whatever runs next on this thread.
  set_thread_session_offset(0);
  const std::vector<std::string> theirs = python_lines(
      std::string(kDatePrelude) +
          "for line in open(sys.argv[1]):\n"
          "    y, mo, d, h, mi, s, off = map(int, line.split())\n"
          "    utc = datetime(y, mo, d, h, mi, s)\n"
          "    local = utc + timedelta(minutes=off)\n"
          "    week = local.date() - timedelta(days=local.weekday())\n"
          "    starts = [midnight(week, off), midnight(local.replace(day=1), off), midnight(local.replace(month=1, day=1), off)]\n"
          "    own = date(y, mo, d)\n"
          "    print('%d %d %d %d %d ' % (local.year, local.month, local.day, local.hour, local.isoweekday())\n"
          "          + ''.join(text(x) + '|' for x in starts)\n"
          "          + '%d %s' % (own.isoweekday(), (own - timedelta(days=own.weekday())).isoformat()))\n",
      input);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << input[i];
}

// A time of day and a datetime are rounded in different ways. The time is put on the grid directly
// and wraps at midnight, so 23:59:59 to the nearest 15 minutes is 00:00:00. The datetime is put on
// the grid of its local day and the UTC value moves by the same difference, possibly into another
// day. With -330 minutes and a floor of 4 hours, 00:00 UTC is local 18:30, goes down to 16:00, and
// becomes 21:30 UTC of the day before.
TEST(BuiltinOracle, TimeStepGridAgainstPythonDatetime) {
  const int64_t second = 1000000000;
  // Each step divides 86400 seconds evenly, so midnight is itself a grid point and the grid of one
  // day joins that of the next.
  const int64_t steps[] = {second, 90 * second, 15 * 60 * second, 3600 * second, 4 * 3600 * second, 86400 * second};
  const int offsets[] = {-330, 0, 60, 840};
  std::mt19937_64 rng(7);
  std::vector<std::string> input;
  std::vector<std::string> ours;
  for (int i = 0; i < 2500; ++i) {
    const int64_t step = steps[rng() % 6];
    const int off = offsets[rng() % 4];
    const bool nearest = rng() % 2 == 0;
    // Seconds of the day, dense near midnight and the step's half-way points.
    uint32_t s = static_cast<uint32_t>(rng() % 86400);
    // These seconds run from 23:30:00 to 00:29:59, where rounding up can cross midnight.
    if (i % 5 == 0) s = static_cast<uint32_t>((86400 - 1800 + rng() % 3600) % 86400);
    // Exact ties at half a step plus 0, 1 or 2 steps, which test both even and odd grid numbers.
    // For 900 seconds they are 450, 1350 and 2250, and nearest takes them to 0, 1800 and 1800. For
    // an i divisible by 35 this replaces the choice above.
    if (i % 7 == 0) s = static_cast<uint32_t>((step / second / 2 + (rng() % 3) * (step / second)) % 86400);
    // The days are 28 and 29 February and 1 March 2024, so a move over midnight can also cross the
    // leap day or the end of the month.
    const int32_t day = julian_day_of(2024, 2, 28) + static_cast<int32_t>(rng() % 3);
    ASSERT_TRUE(set_thread_session_offset(off));
    const Value t = make_time_value(s / 3600, s / 60 % 60, s % 60);
    const Value at = make_datetime_value(ValueKind::datetime, day, s / 3600, s / 60 % 60, s % 60, 0);
    const F f = nearest ? F::round : F::floor;
    const CivilDate c = civil_date_of_day(day);
    char line[96];
    std::snprintf(line, sizeof line, "%d %d %d %u %lld %d %d", c.year, c.month, c.day, s,
                  static_cast<long long>(step / second), off, nearest ? 1 : 0);
    input.push_back(line);
    ours.push_back(run_text(call_of(f, {t, interval_ns(step)}, kCallFlagStep)) + " " +
                   run_text(call_of(f, {at, interval_ns(step)}, kCallFlagStep)));
  }
  set_thread_session_offset(0);
  const std::vector<std::string> theirs =
      python_lines(std::string(kDatePrelude) +
                       "def grid(m, step, nearest):\n"
                       "    q, r = divmod(m, step)\n"
                       "    if nearest and (2 * r > step or (2 * r == step and q % 2 == 1)): q += 1\n"
                       "    return q * step\n"
                       "for line in open(sys.argv[1]):\n"
                       "    y, mo, d, s, step, off, nearest = map(int, line.split())\n"
                       "    t = grid(s, step, nearest) % 86400\n"
                       "    utc = datetime(y, mo, d) + timedelta(seconds=s)\n"
                       "    local = utc + timedelta(minutes=off)\n"
                       "    m = local.hour * 3600 + local.minute * 60 + local.second\n"
                       "    moved = utc + timedelta(seconds=grid(m, step, nearest) - m)\n"
                       "    print('%02d:%02d:%02d %s' % (t // 3600, t // 60 % 60, t % 60, text(moved)))\n",
                   input);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << input[i];
}

// Doubles the way the tests read them back: a number's text, or its code.
double number_of_outcome(const EvalResult& r) {
  // NaN compares false with everything, so a failed call or a result of another kind fails the
  // EXPECT_LE checks instead of passing as a number.
  if (!r.status.ok() || r.value.kind != ValueKind::number) return std::nan("");
  return decimal64_to_double(&r.value.payload);
}

// The results leave the engine as 16-digit decimals of libm doubles: a
// difference in the last of the 16 digits is allowed.
void expect_close(double ours, double theirs, const std::string& what) {
  // A relative limit would be zero here and demand an exact match, so an absolute one is used.
  if (theirs == 0) {
    EXPECT_LE(std::fabs(ours), 1e-9) << what;
    return;
  }
  // The limit is relative: near 1.0 it allows two units of the sixteenth digit, near 9.9 almost
  // twenty.
  EXPECT_LE(std::fabs(ours - theirs), std::fabs(theirs) * 2e-15) << what << ": " << ours << " vs " << theirs;
}

// The distance model caps h at 1, since rounding may push it just above and asin would then raise
// an error. The polygon model flips inside at each edge crossed by a ray of growing longitude. An
// edge counts when exactly one end lies above the point's latitude, so a corner shared by two
// edges is not counted twice, and a level edge is skipped before the division by yj - yi.
TEST(BuiltinOracle, GreatCircleAndPolygonsAgainstPythonMath) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180), unit(0, 1);
  std::vector<std::string> input;
  std::vector<double> distances;
  std::vector<int> insides;
  for (int i = 0; i < 1500; ++i) {
    const double a = lat(rng), b = lon(rng), c = lat(rng), d = lon(rng);
    // A small random polygon around a centre (3 to 12 corners, not necessarily convex).
    const int corners = 3 + static_cast<int>(rng() % 10);
    // The factor keeps the centre within 81 and 162 degrees. With a radius below 5, corners stay
    // within 86 and 167, so no polygon reaches a pole or the 180 degree meridian, where plain
    // planar crossing tests would not fit.
    const double clat = lat(rng) * 0.9, clon = lon(rng) * 0.9;
    std::vector<Value> poly;
    char line[4096];
    // 17 significant digits bring a double back unchanged, so Python calculates with the same
    // inputs. n is the end of the text so far, and each later snprintf continues there.
    int n = std::snprintf(line, sizeof line, "%.17g %.17g %.17g %.17g", a, b, c, d);
    const double plat = clat + (unit(rng) - 0.5) * 8, plon = clon + (unit(rng) - 0.5) * 8;
    n += std::snprintf(line + n, sizeof line - n, " %.17g %.17g %d", plat, plon, corners);
    for (int k = 0; k < corners; ++k) {
      // The angles go once round the centre in equal parts while each corner draws its own radius
      // from 1 to 5, which makes dents possible.
      const double angle = 2 * M_PI * k / corners, radius = 1 + unit(rng) * 4;
      poly.push_back(geo(clat + radius * std::sin(angle), clon + radius * std::cos(angle)));
      // The corner is printed from the value itself, latitude in payload and longitude in data, so
      // Python sees the coordinates the value holds.
      n += std::snprintf(line + n, sizeof line - n, " %.17g %.17g", std::bit_cast<double>(poly.back().payload),
                         std::bit_cast<double>(poly.back().data));
    }
    input.push_back(line);
    distances.push_back(number_of_outcome(run_call(call_of(F::distance, {geo(a, b), geo(c, d)}))));
    ExprNode* call = call_of(F::geo_inside, {geo(plat, plon)});
    EXPECT_TRUE(node_append_values(call, poly.size(), poly.data(), false));
    const EvalResult r = run_call(call);
    // -1 equals neither of Python's answers, so a failed call shows up as a mismatch.
    insides.push_back(r.status.ok() ? static_cast<int>(r.value.payload & 1) : -1);
  }
  const std::vector<std::string> theirs = python_lines(
      "import sys, math\n"
      "R = 0.017453292519943295\n"
      "for line in open(sys.argv[1]):\n"
      "    v = [float(x) for x in line.split()]\n"
      "    a, b, c, d, plat, plon, n = v[0], v[1], v[2], v[3], v[4], v[5], int(v[6])\n"
      "    h = math.sin((c - a) * R / 2) ** 2 + math.cos(a * R) * math.cos(c * R) * math.sin((d - b) * R / 2) ** 2\n"
      "    dist = math.asin(math.sqrt(min(h, 1.0))) * 12742000.0\n"
      "    pts = [(v[7 + 2 * k], v[8 + 2 * k]) for k in range(n)]\n"
      "    inside, j = False, n - 1\n"
      "    for i in range(n):\n"
      "        (yi, xi), (yj, xj) = pts[i], pts[j]\n"
      "        if (plat < yi) != (plat < yj) and plon < (plat - yi) * (xj - xi) / (yj - yi) + xi: inside = not inside\n"
      "        j = i\n"
      "    print(repr(dist), 1 if inside else 0)\n",
      input);
  ASSERT_EQ(theirs.size(), input.size());
  int inside_count = 0;
  for (size_t i = 0; i < theirs.size(); ++i) {
    double dist = 0;
    int inside = 0;
    ASSERT_EQ(std::sscanf(theirs[i].c_str(), "%lf %d", &dist, &inside), 2);
    expect_close(distances[i], dist, "distance " + input[i]);
    EXPECT_EQ(insides[i], inside) << input[i];
    inside_count += inside;
  }
  // Of 1500 points, more than 200 must lie inside and more than 200 outside; otherwise a function
  // with one fixed answer could agree nearly everywhere.
  EXPECT_GT(inside_count, 200);
  EXPECT_LT(inside_count, 1300);
}

TEST(BuiltinOracle, FinanceAgainstPythonFormulas) {
  std::mt19937_64 rng(9);
  std::vector<std::string> input;
  std::vector<double> ours;
  for (int i = 0; i < 2000; ++i) {
    const F f = i % 3 == 0 ? F::compound : i % 3 == 1 ? F::payment : F::balance;
    const int amount = 1 + static_cast<int>(rng() % 1000000);
    const int rate_bp = static_cast<int>(rng() % 3000) - 500;  // -5 % .. +25 % per period
    const int periods = 1 + static_cast<int>(rng() % 360);
    // Both ends occur: after 0 periods the whole amount is still owed, after the last one the
    // balance is about zero.
    const int after = static_cast<int>(rng() % (periods + 1));
    const std::string rate = std::to_string(rate_bp) + "E-4";
    // The function's enum number travels in the line and picks the formula in Python: 35 compound,
    // 36 payment, anything else balance. The "37 " test in the comparison below depends on it too,
    // so renumbering the enum means changing these places. All lines carry five fields, though
    // after is used for balance alone.
    input.push_back(std::to_string(static_cast<int>(f)) + " " + std::to_string(amount) + " " + rate + " " +
                    std::to_string(periods) + " " + std::to_string(after));
    ExprNode* call = f == F::balance
                         ? finance_of(f, {rid(amount), number_of_text(rate.c_str()), rid(periods), rid(after)})
                         : finance_of(f, {rid(amount), number_of_text(rate.c_str()), rid(periods)});
    ours.push_back(number_of_outcome(run_call(call)));
  }
  // A zero rate is handled apart because the formulas divide by r or by a term that becomes 0. For
  // 1000 at 0.1 over 2 periods the payment is about 576.19; the balance after one period is 1100 -
  // 576.19 = 523.81, and after two 1210 - 1210 = 0.
  const std::vector<std::string> theirs = python_lines(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    f, a, r, n, k = line.split()\n"
      "    f, a, r, n, k = int(f), float(a), float(r), float(n), float(k)\n"
      "    if f == 35: print(repr(a * (1 + r) ** n)); continue\n"
      "    p = a / n if r == 0 else a * r / (1 - (1 + r) ** -n)\n"
      "    if f == 36: print(repr(p)); continue\n"
      "    print(repr(a - k * p if r == 0 else a * (1 + r) ** k - p * ((1 + r) ** k - 1) / r))\n",
      input);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    const double t = std::stod(theirs[i]);
    // A balance near zero is the difference of two large terms: compare against the amount's scale.
    if (input[i].rfind("37 ", 0) == 0) {
      // The amount begins after the three characters "37 ", and stod stops at the next space. For
      // an amount of 1000000 the first limit is 0.001.
      const double scale = std::max(1e-9 * std::stod(input[i].substr(3)), 2e-15 * std::fabs(t));
      EXPECT_LE(std::fabs(ours[i] - t), scale) << input[i];
    } else {
      expect_close(ours[i], t, input[i]);
    }
  }
}

// The model fills the complete distance table and compares with the limit at the end. Swapped
// neighbours cost 1, so "ab" against "ba" is one typo rather than two, and "%" takes any run of
// characters, even an empty one, at no cost.
TEST(BuiltinOracle, LikeWithTyposAgainstAnUnboundedDistance) {
  std::mt19937_64 rng(11);
  // The model is fitted to this list: it decodes sequences of at most two bytes and folds just A,
  // B, C and É. A longer character or another capital added here needs the same addition in chars
  // or fold. The byte FF never occurs in valid UTF-8 and stands as a character of its own.
  const char* const alphabet[] = {"a", "b", "c", "A", "B", "%", "é", "É", "\xFF"};
  auto random_text = [&](size_t max) {
    std::string s;
    const size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % 9];
    return s;
  };
  std::vector<std::string> input;
  std::vector<int> ours;
  int matches = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string subject = random_text(9);
    // "%" is a wildcard in the pattern, so it is kept out of the subject. Replacing single bytes
    // is safe, as no byte of a longer UTF-8 character equals "%".
    for (char& ch : subject) {
      if (ch == '%') ch = 'c';
    }
    std::string pattern = random_text(7);
    if (i % 2 == 0) {
      // Half the pairs are near misses: the subject with a few edits, swaps or a wildcard.
      pattern = subject;
      // Zero to three edits work on bytes, not characters, so they can split an é and leave stray
      // bytes for the lenient decoding. The check for an empty pattern protects the remainder by
      // its size below.
      for (int e = static_cast<int>(rng() % 4); e > 0 && !pattern.empty(); --e) {
        const size_t at = rng() % pattern.size();
        switch (rng() % 4) {
          case 0: pattern.erase(at, 1); break;
          case 1: pattern.insert(at, alphabet[rng() % 9]); break;
          case 2: pattern[at] = 'b'; break;
          default:
            if (at + 1 < pattern.size()) std::swap(pattern[at], pattern[at + 1]);
        }
      }
    }
    const uint32_t typos = static_cast<uint32_t>(rng() % 4);
    const bool exact = rng() % 4 == 0;
    // Hex carries bytes that are not valid text through the input file. The leading "x" keeps an
    // empty string visible as a field, which split() would otherwise drop; Python cuts it off
    // again. "aé" becomes "x61c3a9".
    auto hex = [](const std::string& s) {
      std::string h = "x";
      char b[3];
      for (unsigned char ch : s) {
        std::snprintf(b, sizeof b, "%02x", ch);
        h += b;
      }
      return h;
    };
    input.push_back(hex(subject) + " " + hex(pattern) + " " + std::to_string(typos) + " " + (exact ? "1" : "0"));
    ours.push_back(like_fuzzy_match(subject.size(), subject.data(), pattern.size(), pattern.data(), typos, exact) ? 1
                                                                                                                  : 0);
    matches += ours.back();
  }
  // The model: lenient UTF-8 (a stray byte is its own character), simple
  // folding of these letters, and an edit distance with swaps where "%" is free.
  const std::vector<std::string> theirs = python_lines(
      "import sys\n"
      "def chars(b):\n"
      "    out, i = [], 0\n"
      "    while i < len(b):\n"
      "        if b[i] >= 0xC0 and b[i] < 0xE0 and i + 1 < len(b) and 0x80 <= b[i + 1] < 0xC0:\n"
      "            out.append(((b[i] & 0x1F) << 6) | (b[i + 1] & 0x3F)); i += 2\n"
      "        else:\n"
      "            out.append(b[i]); i += 1\n"
      "    return out\n"
      "def fold(c): return ord(chr(c).lower()) if chr(c) in 'ABCÉ' else c\n"
      "def distance(s, p):\n"
      "    W = -1\n"
      "    pat = []\n"
      "    for c in p:\n"
      "        if c == 37:\n"
      "            if not pat or pat[-1] != W: pat.append(W)\n"
      "        else: pat.append(c)\n"
      "    n, INF = len(pat), 10 ** 9\n"
      "    D = [[INF] * (n + 1) for _ in range(len(s) + 1)]\n"
      "    D[0][0] = 0\n"
      "    for k in range(1, n + 1): D[0][k] = D[0][k - 1] + (0 if pat[k - 1] == W else 1)\n"
      "    for i in range(1, len(s) + 1):\n"
      "        f = s[i - 1]\n"
      "        D[i][0] = i\n"
      "        for k in range(1, n + 1):\n"
      "            p = pat[k - 1]\n"
      "            if p == W: D[i][k] = min(D[i][k - 1], D[i - 1][k]); continue\n"
      "            d = min(D[i - 1][k - 1] + (p != f), D[i - 1][k] + 1, D[i][k - 1] + 1)\n"
      "            if i >= 2 and k >= 2 and p != f and pat[k - 2] != W and s[i - 2] == p and f == pat[k - 2]:\n"
      "                d = min(d, D[i - 2][k - 2] + 1)\n"
      "            D[i][k] = d\n"
      "    return D[len(s)][n]\n"
      "for line in open(sys.argv[1]):\n"
      "    s, p, t, exact = line.split()\n"
      "    s, p = chars(bytes.fromhex(s[1:])), chars(bytes.fromhex(p[1:]))\n"
      "    if exact == '0': s, p = [fold(c) for c in s], [fold(c) for c in p]\n"
      "    print(1 if distance(s, p) <= int(t) else 0)\n",
      input);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(std::to_string(ours[i]), theirs[i]) << input[i];
  // Both answers occur often enough to mean something.
  EXPECT_GT(matches, 1000);
  // With 6000 pairs this also asks for more than 1000 that do not match.
  EXPECT_LT(matches, 5000);
}

}  // namespace
}  // namespace zeq::test
