#include <gtest/gtest.h>

#include <string>

#include "lang/parse/aggregates.h"
#include "lang_test_util.h"

namespace zeq::test {
namespace {

struct AggregateOutcome {
  bool ok = false;
  int32_t code = 0;
  uint32_t at = 0;
  std::string message;
  uint8_t function = 255;
  std::string argument;
  AggOptions options{};
};

// An aggregate call as an arithmetic reduce entry reads it.
AggregateOutcome read_aggregate(std::string_view text) {
  AggregateOutcome out;
  Parser p;
  parser_init(&p, text.data(), text.size());
  ExprNode* argument = nullptr;
  out.ok = parse_aggregate_call(&p, &out.function, &argument, &out.options);
  out.argument = argument ? dump(argument) : "";
  free_expr_tree(argument);
  out.code = static_cast<int32_t>(p.error_code);
  out.at = p.error_span.start_offset;
  if (p.error_message) out.message = p.error_message;
  return out;
}

TEST(AggregateCalls, ReduceEntryForms) {
  AggregateOutcome count = read_aggregate("count()");
  EXPECT_TRUE(count.ok);
  EXPECT_EQ(count.function, 0);
  EXPECT_EQ(count.argument, "");
  EXPECT_TRUE(read_aggregate("count(x)").ok);
  AggregateOutcome unique = read_aggregate("count/unique(x)");
  EXPECT_TRUE(unique.ok);
  EXPECT_EQ(unique.options.unique, 1);
  AggregateOutcome sum = read_aggregate("sum() + 1");
  EXPECT_EQ(sum.code, 10005);
  EXPECT_EQ(sum.at, 6u);  // the token after the )
  AggregateOutcome empty_unique = read_aggregate("count/unique()");
  EXPECT_EQ(empty_unique.code, 10005);
  EXPECT_EQ(empty_unique.at, 0u);
  EXPECT_EQ(empty_unique.message, "count/unique counts the distinct values of something: count/unique(x)");
  AggregateOutcome stddev = read_aggregate("stddev(x)");
  EXPECT_EQ(stddev.code, 12104);
  EXPECT_EQ(stddev.message, "stddev and variance name their divisor: /sample (n - 1) or /population (n)");
  AggregateOutcome sample = read_aggregate("stddev/sample(x)");
  EXPECT_TRUE(sample.ok);
  EXPECT_EQ(sample.function, 7);
  EXPECT_EQ(sample.options.population, 0);
  AggregateOutcome population = read_aggregate("variance/population(x * 2)");
  EXPECT_TRUE(population.ok);
  EXPECT_EQ(population.options.population, 1);
  EXPECT_EQ(population.argument, "(* x 2)");
  AggregateOutcome wrong = read_aggregate("median/sample(x)");
  EXPECT_EQ(wrong.code, 12204);
  EXPECT_EQ(wrong.at, 7u);
  EXPECT_TRUE(read_aggregate("median/nearest(x)").options.nearest);
  EXPECT_EQ(read_aggregate("sum/x(y)").code, 12204);
}

TEST(AggregateCalls, PercentileLevels) {
  AggregateOutcome missing = read_aggregate("percentile(x)");
  EXPECT_EQ(missing.code, 10005);
  EXPECT_EQ(missing.at, 12u);
  for (const char* bad : {"percentile(x, 95)", "percentile(x, 1.01)", "percentile(x, 1.5)"}) {
    AggregateOutcome o = read_aggregate(bad);
    EXPECT_EQ(o.code, 10005) << bad;
    EXPECT_EQ(o.message, "the level of percentile is a share from 0 to 1: percentile(x, 0.95), not 95") << bad;
  }
  AggregateOutcome text = read_aggregate("percentile(x, \"0.5\")");
  EXPECT_EQ(text.message, "percentile takes its level as a number from 0 to 1: percentile(x, 0.95)");
  for (const char* good : {"percentile(x, 0)", "percentile(x, 1)", "percentile(x, 0.5)", "percentile(x, 1.0)"}) {
    EXPECT_TRUE(read_aggregate(good).ok) << good;
  }
  AggregateOutcome separated = read_aggregate("percentile/nearest(x, 0.9_5)");
  ASSERT_TRUE(separated.ok);
  EXPECT_EQ(std::string(separated.options.level, separated.options.level_length), "0.95");
  EXPECT_EQ(separated.options.nearest, 1);
}

// Inside a computed reduce entry the calls are collected and replaced by hidden names.
TEST(AggregateCalls, CollectedFromAComputedEntry) {
  const char text[] = "round/to(avg(x), 2) + max(y) * count()";
  Parser p;
  parser_init(&p, text, sizeof(text) - 1);
  AggCollector collector{};
  collector.base = 3;
  p.agg_collector = &collector;
  ExprNode* tree = parse_expression(&p);
  p.agg_collector = nullptr;
  ASSERT_NE(tree, nullptr) << parser_error_text(&p);
  EXPECT_EQ(dump(tree), "(+ (call:round/2 %h3 2) (* %h4 %h5))");
  ASSERT_EQ(collector.count, 3);
  EXPECT_EQ(collector.calls[0].function, 4);
  EXPECT_EQ(dump(collector.calls[0].argument), "x");
  EXPECT_EQ(collector.calls[2].function, 0);
  EXPECT_EQ(collector.calls[2].argument, nullptr);
  for (uint16_t i = 0; i < collector.count; ++i) free_expr_tree(collector.calls[i].argument);
  free_expr_tree(tree);
}

TEST(AggregateCalls, CollectorHoldsAtMost32) {
  const char text[] = "sum(a) + sum(b)";
  Parser p;
  parser_init(&p, text, sizeof(text) - 1);
  AggCollector collector{};
  collector.base = 31;
  p.agg_collector = &collector;
  ExprNode* tree = parse_expression(&p);
  p.agg_collector = nullptr;
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(p.error_code, ErrorCode::malformed_input);
  EXPECT_EQ(collector.count, 1);
  free_expr_tree(collector.calls[0].argument);
}

TEST(AggregateCalls, NestedAggregatesInACollectedArgumentAreRefused) {
  const char text[] = "sum(avg(x))";
  Parser p;
  parser_init(&p, text, sizeof(text) - 1);
  AggCollector collector{};
  p.agg_collector = &collector;
  ExprNode* tree = parse_expression(&p);
  p.agg_collector = nullptr;
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(p.error_code, ErrorCode::aggregate_outside_reduce);
  EXPECT_EQ(p.error_span.start_offset, 4u);
  EXPECT_EQ(collector.count, 0);
}

TEST(AggregateCalls, NamesAndHiddenNames) {
  EXPECT_STREQ(agg_func_name(0), "count");
  EXPECT_STREQ(agg_func_name(8), "variance");
  EXPECT_EQ(agg_func_name(9), nullptr);
  char buffer[16];
  format_hidden_name(buffer, 'h', 0);
  EXPECT_STREQ(buffer, "%h0");
  format_hidden_name(buffer, 'c', 31);
  EXPECT_STREQ(buffer, "%c31");
}

}  // namespace
}  // namespace zeq::test
