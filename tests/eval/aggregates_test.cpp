/*
 * Checks the aggregate engine by feeding values into a slot and comparing what comes out with
 * known answers. The basic path is a spec copied into a slot, values added one at a time, the
 * result read, and the slot freed last, because a result can refer to storage the slot holds. Most
 * checks compare results as text, with a table for numeric cases and separate tests for counting,
 * intervals, moments and text. Later tests run small step programs over finished aggregates,
 * squeeze the memory limit, and compare generated data with answers computed by a Python script.
 */
#include "eval/aggregates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/decimal_arith.h"
#include "core/expr_node.h"
#include "core/memory.h"
#include "core/status.h"
#include "support/memory_limit.h"
#include "support/values.h"

namespace zeq {
namespace {

Value num_text(const char* s) { return testing::decimal_of_text(s); }
Value rid(uint64_t id) { return testing::row_id_value(id); }
Value txt(const char* s) { return testing::text_value(s); }
Value interval(int64_t n) { return testing::interval_value(n); }
Value date(int32_t day) { return testing::date_value(day); }
Value tod(int h, int m, int s) { return testing::time_value(h, m, s); }
Value dt(ValueKind kind, int32_t day, int h, int m, int s, uint32_t frac = 0) {
  return testing::moment_value(kind, day, h, m, s, frac);
}
Value boolean(bool b) { return testing::bool_value(b); }

// Kinds other than number come back as "kind N" instead of failing, so a result of the wrong kind
// shows up in the comparison message.
std::string text_of(const Value& v) {
  if (v.kind == ValueKind::none) return "none";
  if (v.kind != ValueKind::number) return "kind " + std::to_string(static_cast<int>(v.kind));
  char buffer[kDecimal64TextCapacity];
  decimal64_format(&v.payload, buffer, sizeof buffer);
  return buffer;
}

// The level travels as text with an explicit length and no terminator copied, so it must fit in
// s.level. With no level given, level_length keeps its default.
AggregateSpec spec(AggFunc kind, const char* level = nullptr) {
  AggregateSpec s;
  s.kind = static_cast<uint8_t>(kind);
  if (level != nullptr) {
    s.level_length = static_cast<uint16_t>(std::strlen(level));
    std::memcpy(s.level, level, s.level_length);
  }
  return s;
}

// Feeds the values and answers the result; the slot is freed, its result's
// text taken first.
struct Feed {
  // Owned by this object from constructor to destructor. Tests that need flags such as kind_error
  // read them here after feeding.
  AggregateSlot slot;
  explicit Feed(const AggregateSpec& s) { init_aggregate_slot(&slot, s); }
  ~Feed() { free_aggregate_slots(&slot, 1); }
  // The returned value may point into the slot, so use it only while this Feed is alive.
  Value feed(const std::vector<Value>& values) {
    for (const Value& v : values) aggregate_add(&slot, v, false);
    return aggregate_result(&slot);
  }
};

// The text is built while r still exists, and the returned string owns its characters, so callers
// may keep it after the slot is gone.
std::string result_text(AggregateSpec s, const std::vector<Value>& values) {
  Feed r(s);
  return text_of(r.feed(values));
}

TEST(Aggregates, ResultTable) {
  // Takes the spec by value, so the flag is set on a copy and the table entries stay independent.
  auto nearest = [](AggregateSpec s) {
    s.nearest = 1;
    return s;
  };
  // Divides by n instead of n - 1. For 1..4 the mean is 2.5 and the squared deviations add up to
  // 5, giving 5/4 = 1.25 here and 5/3 = 1.666666666666667 for a sample.
  auto population = [](AggregateSpec s) {
    s.population = 1;
    return s;
  };
  std::vector<Value> one_to_four = {num_text("1"), num_text("2"), num_text("3"), num_text("4")};
  // Row ids rather than numbers, so the percentile cases also check that row ids are accepted and
  // come out as plain numbers.
  std::vector<Value> one_to_ten;
  for (int i = 1; i <= 10; ++i) one_to_ten.push_back(rid(i));
  // Percentiles interpolate at rank level * (n - 1), counted from zero. Level 0.9 over 1..10 gives
  // rank 8.1, a tenth of the way from 9 to 10, hence 9.1, while nearest takes 9. The median of
  // 1..4 has rank 1.5, hence 2.5, and nearest settles that tie on the lower value, 2. An
  // unreadable level gives the same answer as level 0.
  struct Case {
    const char* what;
    AggregateSpec s;
    std::vector<Value> values;
    const char* want;
  } cases[] = {
      {"sum of 1, 2.5, row id 3", spec(AggFunc::sum), {num_text("1"), num_text("2.5"), rid(3)}, "6.5"},
      {"sum of nothing", spec(AggFunc::sum), {}, "none"},
      {"sum of nones", spec(AggFunc::sum), {Value{}, Value{}}, "none"},
      {"avg of 1, 2", spec(AggFunc::avg), {num_text("1"), num_text("2")}, "1.5"},
      {"avg of a third", spec(AggFunc::avg), {num_text("1"), num_text("0"), num_text("0")}, "0.3333333333333333"},
      {"median of 1..4", spec(AggFunc::median), one_to_four, "2.5"},
      {"median/nearest of 1..4", nearest(spec(AggFunc::median)), one_to_four, "2"},
      {"percentile 0.9 of 1..10", spec(AggFunc::percentile, "0.9"), one_to_ten, "9.1"},
      {"percentile/nearest 0.9", nearest(spec(AggFunc::percentile, "0.9")), one_to_ten, "9"},
      {"percentile 0", spec(AggFunc::percentile, "0"), one_to_ten, "1"},
      {"percentile 1", spec(AggFunc::percentile, "1"), one_to_ten, "10"},
      {"percentile unreadable level", spec(AggFunc::percentile, "x"), one_to_ten, "1"},
      {"variance/sample 1..4", spec(AggFunc::variance), one_to_four, "1.666666666666667"},
      {"variance/population 1..4", population(spec(AggFunc::variance)), one_to_four, "1.25"},
      {"stddev/sample one value", spec(AggFunc::stddev), {num_text("3")}, "none"},
      {"stddev/population one value", population(spec(AggFunc::stddev)), {num_text("3")}, "0"},
      {"min of numbers", spec(AggFunc::min), {num_text("3"), num_text("-2"), Value{}, num_text("7")}, "-2"},
      {"max of numbers", spec(AggFunc::max), {num_text("3"), num_text("-2"), num_text("7")}, "7"},
      {"min of nothing", spec(AggFunc::min), {Value{}}, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(result_text(c.s, c.values), c.want) << c.what;
}

TEST(Aggregates, CountsRowsConditionsAndDistinctValues) {
  {
    Feed r(spec(AggFunc::count));
    // Reading an untouched count gives 0, whereas sum and min of nothing give none.
    EXPECT_EQ(text_of(aggregate_result(&r.slot)), "0");
    for (int i = 0; i < 5; ++i) aggregate_add(&r.slot, boolean(true), true);
    EXPECT_EQ(text_of(aggregate_result(&r.slot)), "5");
  }
  // Fed with the last argument false, count takes its values as conditions: the two trues count,
  // false and none do not.
  EXPECT_EQ(result_text(spec(AggFunc::count), {boolean(true), boolean(false), Value{}, boolean(true)}), "2");
  {
    Feed r(spec(AggFunc::count));
    // A number is not a condition, so it marks the slot with a kind error.
    r.feed({num_text("1")});
    EXPECT_TRUE(r.slot.kind_error);
  }
  AggregateSpec unique = spec(AggFunc::count);
  unique.unique = 1;
  // Distinct text ignores case by default, so "a" and "A" are one value, and none is left out: the
  // answer is 2.
  EXPECT_EQ(result_text(unique, {txt("a"), txt("A"), txt("b"), Value{}}), "2");
  EXPECT_EQ(result_text(unique, {}), "0");
  // Numbers are matched by value and not by spelling: 1.5 and 1.50 are the same entry.
  EXPECT_EQ(result_text(unique, {num_text("1.5"), num_text("1.50"), num_text("2"), num_text("3")}), "3");

  // A call to exact as the argument makes distinct counting case sensitive, so "a", "A" and "b"
  // count as 3 and the repeated "a" adds nothing. The spec holds only a pointer to this node, so
  // the node must outlive its use.
  ExprNode exact_call{};
  exact_call.kind = NodeKind::call;
  exact_call.function = static_cast<uint16_t>(BuiltinFunction::exact);
  unique.argument = &exact_call;
  EXPECT_EQ(result_text(unique, {txt("a"), txt("A"), txt("b"), txt("a")}), "3");
}

TEST(Aggregates, IntervalsAndKindErrors) {
  {
    Feed r(spec(AggFunc::avg));
    // The average of intervals stays an interval: (1000000000 + 2000000000) / 2 = 1500000000.
    const Value v = r.feed({interval(1000000000), interval(2000000000)});
    EXPECT_EQ(v.kind, ValueKind::interval);
    EXPECT_EQ(static_cast<int64_t>(v.payload), 1500000000);
  }
  {
    Feed r(spec(AggFunc::sum));
    // Mixing numbers and intervals in one sum has no meaningful answer, so the result is none and
    // the slot is flagged.
    EXPECT_EQ(text_of(r.feed({num_text("1"), interval(5)})), "none");
    EXPECT_TRUE(r.slot.kind_error);
  }
  {
    Feed r(spec(AggFunc::sum));
    // One past INT64_MAX does not fit the interval's 64-bit payload. The overflow is reported
    // through kind_error instead of wrapping to a negative interval.
    r.feed({interval(INT64_MAX), interval(1)});
    EXPECT_TRUE(r.slot.kind_error);
  }
  {
    Feed r(spec(AggFunc::variance));
    EXPECT_EQ(text_of(r.feed({num_text("1"), txt("x")})), "none");
    EXPECT_TRUE(r.slot.kind_error);
  }
}

TEST(Aggregates, PercentilesOfMoments) {
  {
    Feed r(spec(AggFunc::median));
    const Value v = r.feed({date(2460311), date(2460312)});
    EXPECT_EQ(v.kind, ValueKind::date);
    EXPECT_EQ(v.payload, 2460311u);  // half a day is dropped
  }
  {
    Feed r(spec(AggFunc::median));
    // The two moments are an hour apart across midnight, so the midpoint, 00:10, must carry into
    // the second day.
    const Value v = r.feed({dt(ValueKind::datetime, 2460311, 23, 40, 0), dt(ValueKind::datetime, 2460312, 0, 40, 0)});
    EXPECT_EQ(v.payload, dt(ValueKind::datetime, 2460312, 0, 10, 0).payload);
  }
  {
    Feed r(spec(AggFunc::median));
    const Value v = r.feed({dt(ValueKind::datetime_ms, 10, 0, 0, 0, 1), dt(ValueKind::datetime_ms, 10, 0, 0, 0, 4)});
    EXPECT_EQ(v.kind, ValueKind::datetime_ms);
    EXPECT_EQ(v.data, 2u);  // 2.5 ms keeps its whole milliseconds
  }
  {
    Feed r(spec(AggFunc::percentile, "0.75"));
    // With two values the rank is 0.75 * 1, so the answer lies three quarters of the way through
    // the two hours: 10:00 + 1:30 = 11:30.
    const Value v = r.feed({tod(10, 0, 0), tod(12, 0, 0)});
    EXPECT_EQ(v.payload, tod(11, 30, 0).payload);
  }
  // A time of day wraps at midnight: 23:00 plus two hours is 01:00.
  EXPECT_EQ(shift_moment_by_nanos(tod(23, 0, 0), 2 * 3600000000000ll).payload, tod(1, 0, 0).payload);
  // Dates round down, not toward zero: one nanosecond before day 100 already belongs to day 99.
  EXPECT_EQ(shift_moment_by_nanos(date(100), -1).payload, 99u);
}

TEST(Aggregates, MinimumTextOutlivesItsSource) {
  Feed r(spec(AggFunc::min));
  // The source strings are overwritten straight after each add. A slot that kept only a pointer to
  // them would then report "zzzz" or "XXXXX", so it has to hold its own copy of the current
  // minimum.
  std::string page = "pear";
  aggregate_add(&r.slot, txt(page.c_str()), false);
  page = "zzzz";
  std::string blob_bytes = "apple";
  aggregate_add(&r.slot, txt(blob_bytes.c_str()), false);
  blob_bytes = "XXXXX";
  const Value v = aggregate_result(&r.slot);
  EXPECT_EQ(std::string(value_bytes(v), v.payload), "apple");

  Feed b(spec(AggFunc::max));
  std::string bytes = "\x01\x02";
  Value blob;
  blob.kind = ValueKind::blob;
  // For text and blobs the payload is the byte length, which is why the checks build their strings
  // from value_bytes and payload together.
  blob.payload = 2;
  value_set_bytes(blob, bytes.data());
  aggregate_add(&b.slot, blob, false);
  bytes = "..";
  const Value m = aggregate_result(&b.slot);
  EXPECT_EQ(std::string(value_bytes(m), m.payload), "\x01\x02");
}

// Zero-initialised first, so fields not set here are zero. The operand is a borrowed pointer and
// must stay alive while the program runs.
AggStep step(uint8_t op, AggFunc function = AggFunc::count, ExprNode* operand = nullptr) {
  AggStep s{};
  s.op = op;
  s.function = static_cast<uint8_t>(function);
  s.operand = operand;
  return s;
}

TEST(Aggregates, ProgramsOverAggregates) {
  ProgramFlags flags;
  // The steps work on a stack: the two op 0 steps take the next values in order, 10 and then 2.5,
  // and the last step leaves 10 - 2.5 = 7.5.
  const AggStep minus[] = {step(0, AggFunc::sum), step(0, AggFunc::sum), step(3)};
  const Value sums[] = {num_text("10"), num_text("2.5")};
  EXPECT_EQ(text_of(eval_aggregate_program(minus, 3, sums, &flags)), "7.5");
  // A none on either side makes the whole expression none, without counting as an error.
  const Value with_none[] = {Value{}, num_text("2.5")};
  EXPECT_EQ(text_of(eval_aggregate_program(minus, 3, with_none, &flags)), "none");
  ExprNode literal{};
  literal.kind = NodeKind::literal;
  literal.value = num_text("3");
  // Traced with 2 as input: 2 becomes -2, the literal 3 is pushed, and the product is -6.
  const AggStep neg[] = {step(0), step(7), step(1, AggFunc::count, &literal), step(4)};
  const Value count[] = {num_text("2")};
  EXPECT_EQ(text_of(eval_aggregate_program(neg, 4, count, &flags)), "-6");
  // The second step wants two operands but finds one. The program yields none and leaves
  // kind_error unset.
  const AggStep too_few[] = {step(0), step(2)};
  EXPECT_EQ(text_of(eval_aggregate_program(too_few, 2, count, &flags)), "none");
  EXPECT_FALSE(flags.kind_error);
  // Builds 2 / (3 - 3). Division by zero gives none and sets arithmetic_error.
  const AggStep div[] = {step(0), step(1, AggFunc::count, &literal), step(1, AggFunc::count, &literal), step(3),
                         step(5)};
  EXPECT_EQ(text_of(eval_aggregate_program(div, 5, count, &flags)), "none");
  EXPECT_TRUE(flags.arithmetic_error);

  // Entries: plain count, then min(t1) - min(t2) over times.
  AggStep parts[] = {step(0, AggFunc::min), step(0, AggFunc::min), step(3)};
  // An entry whose parts.count is zero is a plain aggregate with one slot. An entry with parts
  // gets one slot for each aggregate step, so these two entries expand to 1 + 2 = 3 specs, laid
  // out in entry order.
  AggEntry entries[2] = {};
  entries[0].function = static_cast<uint8_t>(AggFunc::count);
  entries[1].parts.count = 3;
  entries[1].parts.items = parts;
  AggregateSpec* specs = nullptr;
  uint16_t spec_count = 0;
  ASSERT_TRUE(expand_aggregates(2, entries, &specs, &spec_count));
  ASSERT_EQ(spec_count, 3);
  EXPECT_EQ(specs[1].kind, static_cast<uint8_t>(AggFunc::min));
  AggregateSlot slots[3];
  for (int i = 0; i < 3; ++i) init_aggregate_slot(&slots[i], specs[i]);
  // The array from expand_aggregates belongs to the caller. It can go now because each slot was
  // initialised from its own spec.
  mem_free(specs);
  aggregate_add(&slots[0], boolean(true), true);
  aggregate_add(&slots[1], tod(10, 0, 0), false);
  aggregate_add(&slots[2], tod(9, 0, 0), false);
  Value results[2];
  int32_t errors[2];
  bool arith = false;
  // Cleared first so that the code and message checked below can only come from this call.
  clear_thread_last_error();
  // Subtracting 9:00 from 10:00 is refused as a type mismatch, so the call returns false. The
  // count in the first entry is still delivered, and the failed entry is none.
  EXPECT_FALSE(finish_group_results(2, entries, slots, results, errors, &arith));
  EXPECT_EQ(thread_last_error().code, static_cast<uint32_t>(ErrorCode::type_mismatch));
  EXPECT_STREQ(thread_last_error().message, kTimeMinusTimeMessage);
  EXPECT_EQ(text_of(results[0]), "1");
  EXPECT_EQ(results[1].kind, ValueKind::none);

  // A recorded error in per-cell mode lands in the entry's cell.
  slots[1].recorded_error = static_cast<int32_t>(ErrorCode::arithmetic_error);
  clear_thread_last_error();
  // Passes only the second entry, with slots starting at its first aggregate, so its outcome lands
  // at index 0. The call returns true here because the error is reported in errors rather than
  // failing the group.
  EXPECT_TRUE(finish_group_results(1, &entries[1], &slots[1], results, errors, &arith));
  EXPECT_EQ(errors[0], static_cast<int32_t>(ErrorCode::arithmetic_error));
  free_aggregate_slots(slots, 3);
}

class AggregateMemory : public testing::MemoryBalanceTest {};

TEST_F(AggregateMemory, RefusedListsMarkTheSlotAndLeakNothing) {
  std::vector<std::string> texts;
  // 300 texts but only 37 distinct ones, since i % 37 runs from 0 to 36.
  for (int i = 0; i < 300; ++i) texts.push_back("value " + std::to_string(i % 37));
  bool done = false;
  // Each round allows 200 bytes more than the last, so the refusal moves to a later allocation
  // until the whole list fits. The loop ends at the first round that succeeds.
  for (uint64_t extra = 0; extra < 64000 && !done; extra += 200) {
    AggregateSpec s = spec(AggFunc::count);
    s.unique = 1;
    AggregateSlot slot;
    init_aggregate_slot(&slot, s);
    // Set after the slot is initialised, so the adds and the result are what run under the limit.
    set_memory_limit(base_ + extra);
    for (const std::string& t : texts) aggregate_add(&slot, txt(t.c_str()), false);
    const Value v = aggregate_result(&slot);
    if (!slot.out_of_memory) {
      EXPECT_EQ(text_of(v), "37");
      done = true;
    }
    set_memory_limit(0);
    free_aggregate_slots(&slot, 1);
    // Usage must return to the starting level after refused rounds too, which shows that a partly
    // built list is released.
    EXPECT_EQ(memory_budget().in_use.load(), base_) << extra;
  }
  // Without this, a test in which every round ran out of memory would pass without ever checking
  // the count.
  EXPECT_TRUE(done);
}

// Python's statistics and decimal on generated data sets.
TEST(AggregateOracle, StatisticsAndDecimalAgree) {
  // A fixed seed gives the same data sets on every run, so a failure can be repeated.
  uint64_t seed = 99;
  // A linear congruential generator on wrapping 64-bit arithmetic. The shift keeps the top 31
  // bits, because the low bits of such a generator repeat in short cycles.
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
  // The process id keeps test processes running at the same time from overwriting each other's
  // files.
  const std::string input = "/tmp/zeq_agg_oracle_" + std::to_string(getpid()) + ".txt";
  const std::string script = "/tmp/zeq_agg_oracle_" + std::to_string(getpid()) + ".py";
  std::vector<std::vector<std::string>> sets;
  for (int s = 0; s < 40; ++s) {
    std::vector<std::string> set;
    // At least two values per set, since sample variance and standard deviation need two.
    const int n = 2 + static_cast<int>(next() % 300);
    for (int i = 0; i < n; ++i) {
      std::string t = std::to_string(static_cast<int64_t>(next() % 2000000) - 1000000);
      // Half of the integers get a decimal point before their last two digits: "12345" becomes
      // "123.45". The next two lines supply a leading zero, so "45" goes through ".45" to "0.45"
      // and "-45" through "-.45" to "-0.45".
      if (next() % 2) t.insert(t.size() > 2 ? t.size() - 2 : 0, ".");
      if (t[0] == '.') t = "0" + t;
      if (t.rfind("-.", 0) == 0) t = "-0" + t.substr(1);
      set.push_back(t);
    }
    sets.push_back(set);
  }
  FILE* f = std::fopen(input.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (const auto& set : sets) {
    for (size_t i = 0; i < set.size(); ++i) std::fprintf(f, "%s%s", i ? " " : "", set[i].c_str());
    std::fprintf(f, "\n");
  }
  std::fclose(f);
  f = std::fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The script adds up at 50 digits and rounds to 16 afterwards, half to even, so the sum and
  // average are each rounded once. The 'inclusive' quantiles use the same n - 1 ranks as
  // percentile. One line is printed per data set, in input order.
  std::fprintf(f,
               "import statistics, decimal, sys\n"
               "decimal.getcontext().prec = 16\n"
               "decimal.getcontext().rounding = decimal.ROUND_HALF_EVEN\n"
               "for line in open(sys.argv[1]):\n"
               "    xs = [decimal.Decimal(t) for t in line.split()]\n"
               "    fs = [float(x) for x in xs]\n"
               "    with decimal.localcontext() as c:\n"
               "        c.prec = 50\n"
               "        total = sum(xs)\n"
               "    avg = total / decimal.Decimal(len(xs))\n"
               "    q = statistics.quantiles(fs, n=10, method='inclusive')\n"
               "    out = ['{:f}'.format(+total), '{:f}'.format(avg), repr(statistics.median(fs))]\n"
               "    out += [repr(x) for x in q]\n"
               "    out += [repr(statistics.variance(fs)), repr(statistics.pvariance(fs)),\n"
               "            repr(statistics.stdev(fs)), repr(statistics.pstdev(fs))]\n"
               "    print(' '.join(out))\n");
  std::fclose(f);
  FILE* pipe = popen((std::string(ZEQ_PYTHON) + " " + script + " " + input).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Reads the payload as a decimal without checking the kind, so it is only for results known to
  // be numbers.
  auto as_double = [](const Value& v) { return decimal64_to_double(&v.payload); };
  // Sends Python's text through the same parser and formatter as the results, so that differences
  // in spelling such as trailing zeros do not count as mismatches.
  auto decimal_text = [](std::string t) {
    Decimal64 d;
    EXPECT_TRUE(parse_decimal_text(t.c_str(), t.size(), &d)) << t;
    char buffer[kDecimal64TextCapacity];
    decimal64_format(&d, buffer, sizeof buffer);
    return std::string(buffer);
  };
  for (const auto& set : sets) {
    char line[8192];
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    std::vector<std::string> want;
    for (char* tok = std::strtok(line, " \n"); tok != nullptr; tok = std::strtok(nullptr, " \n")) want.push_back(tok);
    // Three leading values, nine deciles and four spread measures: 3 + 9 + 4 = 16. Indexes 0 to 2
    // are sum, average and median, 3 to 11 the deciles, and 12 to 15 the variances and deviations.
    ASSERT_EQ(want.size(), 16u);
    std::vector<Value> values;
    for (const std::string& t : set) values.push_back(num_text(t.c_str()));
    // Sum and average are compared exactly, because both sides are decimal. The remaining
    // statistics come from Python floats and are compared within a tolerance.
    EXPECT_EQ(result_text(spec(AggFunc::sum), values), decimal_text(want[0]));
    EXPECT_EQ(result_text(spec(AggFunc::avg), values), decimal_text(want[1]));
    // The tolerance grows with the expected value but never drops below 1e-9, so results near zero
    // can still match. For 1000 it is about 0.000001.
    auto close = [](double got, const std::string& w, const char* what) {
      const double x = std::stod(w);
      EXPECT_NEAR(got, x, 1e-9 * (1 + std::fabs(x))) << what;
    };
    {
      Feed r(spec(AggFunc::median));
      close(as_double(r.feed(values)), want[2], "median");
    }
    for (int level = 1; level <= 9; ++level) {
      const std::string l = "0." + std::to_string(level);
      Feed r(spec(AggFunc::percentile, l.c_str()));
      // Level 1 reads index 3, the first decile, and level 9 reads index 11.
      close(as_double(r.feed(values)), want[2 + level], l.c_str());
    }
    AggregateSpec pop;
    {
      Feed r(spec(AggFunc::variance));
      close(as_double(r.feed(values)), want[12], "variance");
    }
    pop = spec(AggFunc::variance);
    pop.population = 1;
    {
      Feed r(pop);
      close(as_double(r.feed(values)), want[13], "pvariance");
    }
    {
      Feed r(spec(AggFunc::stddev));
      close(as_double(r.feed(values)), want[14], "stdev");
    }
    // Only the kind changes. The population flag set above stays on, which makes this the
    // population deviation.
    pop.kind = static_cast<uint8_t>(AggFunc::stddev);
    {
      Feed r(pop);
      close(as_double(r.feed(values)), want[15], "pstdev");
    }
  }
  pclose(pipe);
  std::remove(input.c_str());
  std::remove(script.c_str());
}

}  // namespace
}  // namespace zeq
