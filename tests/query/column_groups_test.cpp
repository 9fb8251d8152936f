// The exact sum of the group stage's column path against decimal_add itself:
// fed the same words, with the stage's way out (settle, decimal_add, load
// back) where the sum leaves its coefficient, it gives the same word bit for
// bit: digits, exponent, rounding past 16 digits, infinities and zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/decimal_arith.h"
#include "core/memory.h"
#include "eval/aggregates.h"
#include "query/column_groups.h"
#include "query/query_fixture.h"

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

// Many groups (past a chunk of flat words, fed a row at a time) through
// both paths: the keys, their order and every result word alike. The keys
// come in other spellings (5.0 beside 5, PARIS beside paris), whole and
// fractional numbers, long texts that overflow a batch's bytes and so take
// the row path between batch rows; the sums run past 16 digits.
class ManyGroupsTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kRows = 20000;

  static void SetUpTestSuite() {
    db_ = new rowtest::RowDb();
    table_ = rowtest::add_table(db_->d(), "t", kIdRuleManual, {{"id", 1}, {"k", 1}, {"x", 1}, {"name", 7}});
    for (uint64_t i = 1; i <= kRows; ++i) {
      const uint64_t g = (i * 7919) % 9000;
      rowtest::Row row{rowtest::u64_cell(i)};
      if (i % 211 == 0) {
        row.push_back(rowtest::none());
      } else if (i % 97 == 0) {
        row.push_back(rowtest::u64_cell(decimal64_from_parts(0, g * 10, -1)));  // g as g.0
      } else if (i % 101 == 0) {
        row.push_back(rowtest::u64_cell(decimal64_from_parts(i % 2, g * 10 + 5, -1)));
      } else {
        row.push_back(rowtest::u64_cell(decimal64_from_parts(0, g, 0)));
      }
      if (i % 53 == 0) {
        row.push_back(rowtest::none());
      } else if (i % 389 == 0) {
        row.push_back(rowtest::u64_cell(i % 2 == 0 ? kDecimal64Infinity : kDecimal64NaN));
      } else {
        // Coefficients near 16 digits (their sums round), small ones at four
        // exponents, negatives and zeros of either sign.
        const uint64_t m = i % 13 == 0 ? 9999999999999999ull - i : i % 17 == 0 ? 0 : (i * 104729) % 1000003;
        row.push_back(rowtest::u64_cell(decimal64_from_parts(i % 3 == 0 ? 1 : 0, m, -static_cast<int>(i % 4))));
      }
      std::string name = "g" + std::to_string((i * 31) % 7000);
      if (i % 89 == 0) {
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      if (i % 8 == 0) name += std::string(900, static_cast<char>('a' + i % 5));
      row.push_back(rowtest::text(name));
      const auto appended = db_->append(table_, row);
      ASSERT_TRUE(appended.status.ok()) << i << " " << static_cast<uint32_t>(appended.status.code);
    }
    ASSERT_TRUE(db_->commit().ok());
    db_->rowmap(table_);
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  struct Answer {
    ErrorCode code = ErrorCode::none;
    std::vector<std::vector<std::string>> keys;
    std::vector<std::vector<uint64_t>> words;  // kind, payload, data of each result
  };

  static Answer run(const std::string& text, uint8_t path) {
    ExecContext context;
    context.database = &db_->d();
    context.catalog_holder = &db_->d().catalog;
    context.schema = &db_->d().schema;
    RowMapCache& cache = db_->d().rowmaps;
    context.tables = cache.rowmaps;
    context.table_ids = reinterpret_cast<int16_t*>(cache.table_ids);
    context.table_count = static_cast<uint32_t>(cache.count);
    context.column_path = path;
    Answer out;
    Query q(text, &db_->d().schema);
    EXPECT_TRUE(q.ok()) << text;
    if (!q.ok()) return out;
    QueryRequest request;
    request.root = q.pipeline();
    QueryRun* r = open_query_run(&request, &context, nullptr);
    if (r == nullptr) return out;
    uint64_t row = 0;
    while (query_run_next(r, &row)) {
      const GroupBlock* b = r->ctx.group_block;
      if (b == nullptr || row >= b->group_count) break;
      std::vector<std::string> keys;
      for (uint32_t k = 0; k < b->key_count; ++k) {
        const Value& v = b->keys[row * b->key_count + k];
        std::string key = std::to_string(static_cast<int>(v.kind)) + ":";
        key += value_has_bytes(v.kind) ? std::string(value_bytes(v), v.payload) : std::to_string(v.payload);
        keys.push_back(key);
      }
      std::vector<uint64_t> words;
      for (uint32_t e = 0; e < b->aggregate_count; ++e) {
        const Value& v = b->aggregates[row * b->aggregate_count + e];
        words.insert(words.end(), {static_cast<uint64_t>(v.kind), v.payload, v.data});
      }
      out.keys.push_back(keys);
      out.words.push_back(words);
    }
    out.code = query_run_error(r);
    close_query_run(r);
    return out;
  }

  static rowtest::RowDb* db_;
  static uint16_t table_;
};
rowtest::RowDb* ManyGroupsTest::db_ = nullptr;
uint16_t ManyGroupsTest::table_ = 0;

TEST_F(ManyGroupsTest, ColumnPathGivesTheRowPathsGroupsAndWords) {
  const char* const queries[] = {
      "from t group [k] reduce [n: count() s: sum(x) a: avg(x) hi: max(x) lo: min(x) s2: sum(x)]",
      "from t group [name] reduce [a: avg(x) n: count() s: sum(x) hi: max(x) r: sum(id) / count()]",
      "from t group [k name] reduce [n: count() a: avg(x) s: sum(x) si: sum(id) ai: avg(id)]",
      "from t where [id % 3 != 0] group [k] reduce [s: sum(x) lo: min(x) n: count() a: avg(k)]",
      "from t group [id] reduce [n: count() s: sum(x) a: avg(x)]",
      // Keys and results past 2 MiB, in blocks advised for huge pages and
      // moved as they grow.
      "from t group [id name k] reduce [n: count() s: sum(x) a: avg(x) hi: max(x) lo: min(x) si: sum(id)]",
  };
  for (const char* q : queries) {
    const Answer columns = run(q, 1);
    const Answer rows = run(q, 0);
    EXPECT_EQ(columns.code, ErrorCode::none) << q << ": " << thread_last_error().message;
    EXPECT_EQ(columns.code, rows.code) << q;
    EXPECT_GT(columns.keys.size(), 4096u) << q;
    EXPECT_EQ(columns.keys, rows.keys) << q;
    EXPECT_EQ(columns.words, rows.words) << q;
  }
}

// A refusal anywhere in the growth of many groups (their chunks of words,
// keys, memo and dense table) ends the run with 40002 and gives every byte
// back.
class ManyGroupsRefusalTest : public ManyGroupsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ManyGroupsRefusalTest, EveryRefusedAllocationGives40002AndLeaksNothing) {
  const char* text = GetParam();
  ExecContext context;
  context.database = &db_->d();
  context.catalog_holder = &db_->d().catalog;
  context.schema = &db_->d().schema;
  RowMapCache& cache = db_->d().rowmaps;
  context.tables = cache.rowmaps;
  context.table_ids = reinterpret_cast<int16_t*>(cache.table_ids);
  context.table_count = static_cast<uint32_t>(cache.count);
  Query q(text, &db_->d().schema);
  ASSERT_TRUE(q.ok());
  set_memory_limit(0);
  const uint64_t base = memory_budget().in_use.load();
  memory_peak_reset();
  ASSERT_EQ(pull_all(q.pipeline(), context).code, ErrorCode::none);
  const uint64_t need = memory_peak_reset() - base;
  // The groups' own allocations come last: the limits sweep the last
  // three megabytes before the run fits, where they are refused.
  const uint64_t sweep = 3 * 1024 * 1024;
  bool fitted = false;
  for (uint64_t extra = need > sweep ? need - sweep : 0; extra <= need && !fitted; extra += 49152) {
    set_memory_limit(base + extra);
    const ErrorCode code = pull_all(q.pipeline(), context).code;
    set_memory_limit(0);
    EXPECT_EQ(memory_budget().in_use.load(), base) << extra;
    if (code == ErrorCode::none) fitted = true;
    else EXPECT_EQ(code, ErrorCode::out_of_memory) << extra;
  }
  EXPECT_TRUE(fitted);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, ManyGroupsRefusalTest,
    ::testing::Values("from t where [id <= 12000] group [k] reduce [n: count() s: sum(x) a: avg(x) hi: max(x)]",
                      // Keys moved into a new block of 2 MiB and more as they grow.
                      "from t group [id name k] reduce [n: count() s: sum(x) hi: max(x)]"));

}  // namespace
}  // namespace zeq::test
