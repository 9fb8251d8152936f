// The exact sum of the group stage's column path against decimal_add itself:
// fed the same words, with the stage's way out (settle, decimal_add, load
// back) where the sum leaves its coefficient, it gives the same word bit for
// bit: digits, exponent, rounding past 16 digits, infinities and zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/decimal64.h"
#include "core/decimal_arith.h"
#include "eval/aggregates.h"
#include "query/column_groups.h"

namespace zeq::test {
namespace {

// What the stage does with one value.
void add_as_the_stage(ColumnSum& sum, Decimal64& word, bool& live, Decimal64 v) {
  if (!live) {
    word = decimal_add(word, v);
    live = column_sum_load(sum, word, 0);
    return;
  }
  if (column_sum_add(sum, v)) return;
  word = decimal_add(column_sum_word(sum), v);
  live = column_sum_load(sum, word, 0);
}

Decimal64 result(const ColumnSum& sum, Decimal64 word, bool live) { return live ? column_sum_word(sum) : word; }

void expect_same_chain(const std::vector<Decimal64>& values) {
  Decimal64 want = kDecimal64Zero;
  ColumnSum sum;
  Decimal64 word = kDecimal64Zero;
  bool live = true;
  for (size_t i = 0; i < values.size(); ++i) {
    want = decimal_add(want, values[i]);
    add_as_the_stage(sum, word, live, values[i]);
    ASSERT_EQ(result(sum, word, live), want) << "after value " << i << " of " << values.size();
  }
}

Decimal64 parts(int sign, uint64_t coefficient, int32_t exponent) {
  return decimal64_from_parts(static_cast<uint32_t>(sign), coefficient, exponent);
}

TEST(ColumnSum, GivesDecimalAddsWordsOnChosenChains) {
  const std::vector<std::vector<Decimal64>> chains = {
      // Mixed exponents: the sum takes the smallest seen since it was zero.
      {parts(0, 15, -1), parts(0, 225, -2), parts(0, 3, 0), parts(1, 1, -3)},
      // Back to zero, then a value of a larger exponent.
      {parts(0, 150, -2), parts(1, 15, -1), parts(0, 7, 0), parts(0, 0, -5), parts(1, 0, -2)},
      // Zeros of other exponents leave a nonzero sum as it is.
      {parts(0, 5, 0), parts(0, 0, -4), parts(1, 0, -9), parts(0, 1, 0)},
      // Past 16 digits: rounded half to even at each step.
      {parts(0, 9999999999999999, -2), parts(0, 1, -2), parts(0, 5, -3), parts(0, 9999999999999999, -2),
       parts(1, 9999999999999999, -2), parts(0, 4, -2)},
      // Large-form coefficients and an exponent gap past 16 digits.
      {parts(0, 9007199254740993, 0), parts(0, 1, -20), parts(0, 1, 20), parts(1, 9007199254740993, 0)},
      // Overflow to infinity, then infinity minus infinity.
      {parts(0, 9999999999999999, 369), parts(0, 9999999999999999, 369), kDecimal64NegativeInfinity, parts(0, 1, 0)},
      {kDecimal64NaN, parts(0, 1, 0)},
      // Smallest exponents.
      {parts(0, 1, -398), parts(1, 1, -398), parts(0, 3, -383), parts(0, 2, 369)},
  };
  for (const auto& chain : chains) expect_same_chain(chain);
}

TEST(ColumnSum, GivesDecimalAddsWordsOnRandomChains) {
  std::mt19937_64 random(20261230);
  for (int round = 0; round < 400; ++round) {
    std::vector<Decimal64> values;
    const int base = static_cast<int>(random() % 12) - 8;
    for (int i = 0; i < 300; ++i) {
      const uint64_t digits = 1 + random() % (round % 3 == 0 ? 16 : 6);
      uint64_t m = random() % 10000000000000000ull;
      for (uint64_t d = digits; d < 16; ++d) m /= 10;
      if (random() % 20 == 0) m = 0;
      const int exponent = base + static_cast<int>(random() % 4) -
                           (round % 5 == 0 ? static_cast<int>(random() % 30) : 0);
      values.push_back(parts(static_cast<int>(random() % 3 == 0), m, exponent));
    }
    expect_same_chain(values);
    if (HasFatalFailure()) return;
  }
}

// The reduce stage's slots: a batch column added at once leaves the slot as
// aggregate_add leaves it value by value, whatever kinds come.
TEST(ColumnSum, ReduceSlotsMatchAggregateAddValueByValue) {
  std::mt19937_64 random(7);
  for (uint8_t kind : {static_cast<uint8_t>(AggFunc::sum), static_cast<uint8_t>(AggFunc::avg),
                       static_cast<uint8_t>(AggFunc::max), static_cast<uint8_t>(AggFunc::min)}) {
    for (int round = 0; round < 60; ++round) {
      std::vector<Value> values(700);
      for (Value& v : values) {
        const uint64_t pick = random() % 40;
        if (pick < 3) continue;  // none
        if (pick == 3) {
          v.kind = ValueKind::row_id;
          v.payload = random() % 100000;
        } else if (pick == 4 && round % 4 == 0) {
          v.kind = ValueKind::text;  // a kind error
        } else if (pick == 5 && round % 3 == 0) {
          v.kind = ValueKind::number;
          v.payload = random() % 2 ? kDecimal64Infinity : kDecimal64NaN;
        } else {
          v.kind = ValueKind::number;
          const uint64_t m = random() % (round % 2 ? 10000000000000000ull : 100000);
          v.payload = parts(static_cast<int>(random() % 4 == 0), m, static_cast<int>(random() % 3) - 2);
        }
      }
      AggregateSpec spec;
      spec.kind = kind;
      AggregateSlot one;
      AggregateSlot batch;
      init_aggregate_slot(&one, spec);
      init_aggregate_slot(&batch, spec);
      for (const Value& v : values) aggregate_add(&one, v, false);
      const bool sums = kind == static_cast<uint8_t>(AggFunc::sum) || kind == static_cast<uint8_t>(AggFunc::avg);
      for (uint32_t from = 0; from < values.size(); from += 256) {
        const uint32_t to = std::min<uint32_t>(static_cast<uint32_t>(values.size()), from + 256);
        if (sums) {
          add_column_to_sum_slot(batch, values.data(), from, to);
        } else {
          add_column_to_extreme_slot(batch, values.data(), from, to);
        }
      }
      EXPECT_EQ(batch.sum, one.sum);
      EXPECT_EQ(batch.count, one.count);
      EXPECT_EQ(batch.seen, one.seen);
      EXPECT_EQ(batch.kind_error, one.kind_error);
      const Value& a = kind == static_cast<uint8_t>(AggFunc::max) ? batch.maximum : batch.minimum;
      const Value& b = kind == static_cast<uint8_t>(AggFunc::max) ? one.maximum : one.minimum;
      EXPECT_EQ(a.kind, b.kind);
      EXPECT_EQ(a.payload, b.payload);
      free_aggregate_slots(&one, 1);
      free_aggregate_slots(&batch, 1);
    }
  }
}

}  // namespace
}  // namespace zeq::test
