#include "core/builtin_table.h"
#include "core/expr_node.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zeq {
namespace {

TEST(BuiltinTable, RowsAreDenseUniqueAndFoundByName) {
  std::set<std::string> names;
  std::set<uint8_t> places;
  for (uint16_t id = 0; id < kBuiltinFunctionCount; ++id) {
    const BuiltinRow& row = kBuiltinTable[id];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<uint16_t>(row.id), id);
    EXPECT_EQ(builtin_row(id), &row);
    EXPECT_TRUE(names.insert(row.name).second) << "named twice";
    EXPECT_EQ(find_builtin_named(row.name), &row);
    EXPECT_STREQ(builtin_function_name(id), row.name);
    EXPECT_LE(row.min_arguments, row.max_arguments);
    bool any_form = false;
    for (const BuiltinForm& form : row.forms) {
      if (form.arguments == 0) continue;
      any_form = true;
      EXPECT_GE(form.arguments, row.min_arguments);
      EXPECT_LE(form.arguments, row.max_arguments);
    }
    EXPECT_EQ(any_form, row.spelling == BuiltinSpelling::call) << "only plain calls have forms";
    if (row.spelling == BuiltinSpelling::internal) {
      EXPECT_EQ(row.offered, 0) << "made by other syntax, never offered as a call";
    } else {
      EXPECT_GT(row.offered, 0);
      EXPECT_TRUE(places.insert(row.offered).second) << "offered in the place of another";
    }
    if (row.spelling == BuiltinSpelling::window) {
      EXPECT_NE(row.window, BuiltinWindow::none);
    }
    if (row.spelling == BuiltinSpelling::refused) {
      EXPECT_EQ(row.detail, nullptr);
    }
  }
  EXPECT_EQ(kBuiltinsOffered.count, places.size());
  EXPECT_EQ(builtin_row(kBuiltinFunctionCount), nullptr);
  EXPECT_EQ(builtin_function_name(kBuiltinFunctionCount), nullptr);
  EXPECT_EQ(find_builtin_named("round/to"), nullptr);
  EXPECT_EQ(find_builtin_named(""), nullptr);
}

TEST(BuiltinTable, RowsOfSomeFunctions) {
  using F = BuiltinFunction;
  struct Case {
    const char* name;
    F id;
    BuiltinSpelling spelling;
    uint8_t min_arguments, max_arguments;
    BuiltinArgs arguments;
    BuiltinResult result;
  };
  const Case cases[] = {
      {"trim", F::trim, BuiltinSpelling::call, 1, 1, BuiltinArgs::text, BuiltinResult::text},
      {"round", F::round, BuiltinSpelling::call, 1, 2, BuiltinArgs::rounding, BuiltinResult::rounding},
      {"split-part", F::split_part, BuiltinSpelling::call, 3, 3, BuiltinArgs::texts_then_number, BuiltinResult::text},
      {"is-bool", F::is_bool, BuiltinSpelling::call, 1, 1, BuiltinArgs::text, BuiltinResult::boolean},
      {"start-of", F::start_of, BuiltinSpelling::call, 1, 1, BuiltinArgs::date, BuiltinResult::first_argument},
      {"balance", F::balance, BuiltinSpelling::fields, 4, 4, BuiltinArgs::all_numbers, BuiltinResult::number},
      {"row-number", F::row_number, BuiltinSpelling::window, 0, 0, BuiltinArgs::none, BuiltinResult::number},
      {"geo-inside", F::geo_inside, BuiltinSpelling::internal, 1, 1, BuiltinArgs::geo_subject, BuiltinResult::boolean},
      {"extract", F::extract, BuiltinSpelling::refused, 1, 1, BuiltinArgs::none, BuiltinResult::untyped},
      {"win-agg", F::win_agg, BuiltinSpelling::internal, 0, 1, BuiltinArgs::window_aggregate, BuiltinResult::aggregate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BuiltinRow* row = find_builtin_named(c.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->id, c.id);
    EXPECT_EQ(row->spelling, c.spelling);
    EXPECT_EQ(row->min_arguments, c.min_arguments);
    EXPECT_EQ(row->max_arguments, c.max_arguments);
    EXPECT_EQ(row->arguments, c.arguments);
    EXPECT_EQ(row->result, c.result);
  }
}

TEST(BuiltinTable, AggregatesAreDenseAndUnique) {
  std::set<std::string> names;
  std::set<uint8_t> places;
  for (uint8_t code = 0; code < kAggFuncCount; ++code) {
    const AggregateRow& row = kAggregateTable[code];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<uint8_t>(row.code), code);
    EXPECT_STREQ(agg_func_name(code), row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "named twice";
    EXPECT_EQ(find_builtin_named(row.name), nullptr) << "also a built-in";
    EXPECT_NE(row.detail, nullptr);
    if (row.window_offered != 0) {
      EXPECT_TRUE(places.insert(row.window_offered).second);
    }
  }
  EXPECT_EQ(agg_func_name(kAggFuncCount), nullptr);
  EXPECT_FALSE(aggregate_keeps_decimals(kAggFuncCount));
  EXPECT_FALSE(aggregate_keeps_decimals(static_cast<uint8_t>(AggFunc::count)));
  EXPECT_TRUE(aggregate_keeps_decimals(static_cast<uint8_t>(AggFunc::percentile)));
  // Window aggregates are offered from the first place on, without gaps.
  uint8_t expected = 1;
  for (uint8_t place : places) EXPECT_EQ(place, expected++);
}

}  // namespace
}  // namespace zeq
