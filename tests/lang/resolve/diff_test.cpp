// Diff and append stages: matching of keys and compared columns across the
// sides, kind agreement, precision slots, names after the stage, the width
// limit and the names an into would create.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace zeq::test {
namespace {

// a 1, b 2, c 3, p 4, e 5, noid 6, t1 7, t2 8, nums 9, dc 10, w 11, links 12, dup 13.
constexpr const char kSides[] = R"(
table a: id number, k number, name text, price number, d date, at datetime, only_a text
table b: ID number, k number, name text, price number, d date, at datetime, only_b number
table c: id number, k text, name text
table p: id number, name text, price text, only_p number
table e: id number, other text
table noid: k number, name text
table t1: id number, name text, qty number
table t2: id number, name text, qty text, extra bool
table nums: id number, k number, price number, qty number
table dc: id number, diff_cols number, x number
table w: k number, c1 number, c2 number, c3 number, c4 number, c5 number, c6 number, c7 number, c8 number, c9 number, c10 number, c11 number, c12 number, c13 number, c14 number, c15 number, c16 number, c17 number, c18 number, c19 number, c20 number, c21 number
table links: id number, k number, owner -> a, photo blob
table dup: id number, name text, NAME text
)";

#define MISMATCH(verb, name, lk, rk) \
  verb ": `" name "` is " lk " on the left and " rk " on the right; convert one in its side"

struct Case {
  const char* query;
  int code;
  const char* subject;
  const char* message;
};

const Case kCases[] = {
    {"diff a b [k]", 0, "", ""},
    {"diff a b [id]", 0, "", ""},
    {"diff a noid [id]", 11302, "id", ""},
    {"diff a b [nosuch]", 11302, "nosuch", ""},
    {"diff a b [k K]", 11304, "K", ""},
    {"diff a c [k]", 12302, "k", MISMATCH("diff", "k", "a number", "a text")},
    // A compared column that is not a key; columns on one side only are left out.
    {"diff a p [name]", 12302, "price", MISMATCH("diff", "price", "a number", "a text")},
    {"diff a c [name]", 12302, "k", MISMATCH("diff", "k", "a number", "a text")},
    // Keys of no class to compare by.
    {"diff links links [owner]", 12302, "owner", ""},
    {"diff links links [photo]", 12302, "photo", ""},
    // Whole rows over sides that share nothing but id.
    {"diff a e []", 12602, "", ""},
    {"diff a b []", 0, "", ""},
    // Precision entries.
    {"diff a b [k precision: 0.01]", 0, "", ""},
    {"diff a b [k precision: 0.01 precision: 1s]", 0, "", ""},
    {"diff nums nums [k precision: 1s]", 12302, "precision", ""},
    {"diff a b [k precision: [k: 0.1]]", 12302, "k", ""},
    {"diff a b [k precision: [nosuch: 0.1]]", 11302, "nosuch", ""},
    {"diff a b [k precision: [d: 0.5]]", 12302, "d", ""},
    {"diff a b [k precision: [d: 1d]]", 0, "", ""},
    {"diff a b [k precision: 0e5]", 10005, "precision",
     "precision must be above zero: a difference smaller than it does not count"},
    {"diff a b [k precision: [price: 0.0e3]]", 10005, "precision",
     "precision must be above zero: a difference smaller than it does not count"},
    {"diff a b [k precision: 1e-5]", 0, "", ""},
    // Append.
    {"from t1 append [from t2]", 12302, "qty", MISMATCH("append", "qty", "a number", "a text")},
    {"from a append [from b]", 0, "", ""},
    {"from a append [from b] show [only_b only_a name]", 0, "", ""},
    {"from a append [from b] show [left.name]", 11302, "name", ""},
    {"from a append [from dup]", 11304, "NAME", ""},
    {"from dup append [from a]", 11304, "NAME", ""},
    // Sides that are sub-queries.
    {"diff [from a show [k n: price]] [from nums show [k n: qty]] [k]", 0, "", ""},
    {"diff [from a show [k n: name]] [from nums show [k n: qty]] [k]", 12302, "n",
     MISMATCH("diff", "n", "a text", "a number")},
    {"diff [from a where [k > 1]] b [k]", 0, "", ""},
    // Names after a diff.
    {"diff a b [k] show [k left.price right.price diff.price diff_status diff_cols]", 0, "", ""},
    {"diff a b [k] where [diff_n_left > 0]", 0, "", ""},
    {"diff a b [k] show [left.only_a]", 11302, "only_a", ""},
    {"diff a b [] show [left.price]", 11302, "price", ""},
    {"diff a b [] show [price diff_status]", 0, "", ""},
    {"diff a b [] show [diff_cols]", 11302, "diff_cols", ""},
    // Shown whole, a keyed diff is 3N + K + 4 columns wide.
    {"diff w w [k]", 12517, "", ""},
    {"diff w w [k] show [k diff_status]", 0, "", ""},
    {"diff w w []", 0, "", ""},
    // The names an into creates from a diff.
    {"into fresh diff a b [k]", 0, "", ""},
    {"into fresh diff dc dc [diff_cols]", 11304, "diff_cols", ""},
    {"into fresh diff dc dc [diff_cols] show [x: diff_status]", 0, "", ""},
    {"into fresh from t1 append [from t1]", 0, "", ""},
};

class DiffRefusals : public ::testing::TestWithParam<Case> {};

TEST_P(DiffRefusals, GiveTheRefusalOfTheirRule) {
  const Case& c = GetParam();
  SchemaFixture fixture(kSides);
  Verdict v = resolve_text(fixture, c.query);
  ASSERT_NE(v.code, -1) << "does not parse (" << v.detail << "): " << c.query;
  EXPECT_EQ(v.code, c.code) << c.query << "\n  subject: " << v.subject << "\n  message: " << v.message;
  EXPECT_EQ(v.subject, c.subject) << c.query;
  EXPECT_EQ(v.message, c.message) << c.query;
}

INSTANTIATE_TEST_SUITE_P(Resolver, DiffRefusals, ::testing::ValuesIn(kCases));

// The stage found by walking down from the pipeline's last stage.
const ExprNode* two_source_stage(const ExprNode* stage) {
  while (stage && stage->kind != NodeKind::two_source) stage = stage->input;
  return stage;
}

std::string compared_names(const TwoSourceSpec& s) {
  std::string out;
  for (uint16_t j = 0; j < s.compared_count; ++j) {
    if (j) out += ' ';
    out += std::string(s.compared[j].name, s.compared[j].length);
  }
  return out;
}

TEST(DiffSides, RecordsKeysComparedColumnsAndIndexes) {
  SchemaFixture fixture(kSides);
  ParsedStatement st("diff a b [k]");
  ASSERT_TRUE(st.parsed());
  ASSERT_EQ(resolve_and_check(st.get(), fixture.provider()).code, ErrorCode::none);
  const TwoSourceSpec& s = *two_source_stage(st.pipeline())->two_source;
  // id (ID on the right too) and the key are not compared; only_a and only_b are one-sided.
  EXPECT_EQ(compared_names(s), "name price d at");
  EXPECT_EQ(s.left_column_count, 7);
  EXPECT_EQ(s.right_column_count, 7);
  EXPECT_EQ(s.left_key_index[0], 1);
  EXPECT_EQ(s.right_key_index[0], 1);
  EXPECT_EQ(s.key_kinds[0], static_cast<uint8_t>(ValueKind::number));
  EXPECT_EQ(s.compared_kinds[1], static_cast<uint8_t>(ValueKind::number));
  EXPECT_EQ(s.compared_kinds[3], static_cast<uint8_t>(ValueKind::datetime));
  EXPECT_EQ(s.left_compared_index[2], 4);
  EXPECT_EQ(s.right_compared_index[2], 4);
  for (uint16_t j = 0; j < s.compared_count; ++j) EXPECT_EQ(s.precision_slot[j], -1);
}

TEST(DiffSides, SettlesWhichPrecisionAppliesToEachColumn) {
  struct Row {
    const char* query;
    int slots[4];  // name price d at
  };
  const Row rows[] = {
      {"diff a b [k precision: 0.01]", {-1, 0, -1, -1}},
      {"diff a b [k precision: 0.01 precision: 1s]", {-1, 0, 1, 1}},
      // A named entry wins over a general one wherever it stands.
      {"diff a b [k precision: 0.01 precision: [price: 0.5]]", {-1, 1, -1, -1}},
      {"diff a b [k precision: [price: 0.5] precision: 1s]", {-1, 0, 1, 1}},
      {"diff a b [k precision: 1s precision: [at: 1m d: 2d]]", {-1, -1, 2, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    SchemaFixture fixture(kSides);
    ParsedStatement st(row.query);
    ASSERT_TRUE(st.parsed());
    ASSERT_EQ(resolve_and_check(st.get(), fixture.provider()).code, ErrorCode::none);
    const TwoSourceSpec& s = *two_source_stage(st.pipeline())->two_source;
    ASSERT_EQ(compared_names(s), "name price d at");
    for (int j = 0; j < 4; ++j) EXPECT_EQ(s.precision_slot[j], row.slots[j]) << "column " << j;
  }
}

TEST(DiffSides, AppendUnifiesColumnsByName) {
  SchemaFixture fixture(kSides);
  ParsedStatement st("from t1 append [from nums]");
  ASSERT_TRUE(st.parsed());
  ASSERT_EQ(resolve_and_check(st.get(), fixture.provider()).code, ErrorCode::none);
  const TwoSourceSpec& s = *two_source_stage(st.pipeline())->two_source;
  EXPECT_EQ(compared_names(s), "id name qty k price");
  const int left[] = {0, 1, 2, -1, -1};
  const int right[] = {0, -1, 3, 1, 2};
  for (int j = 0; j < 5; ++j) {
    EXPECT_EQ(s.left_compared_index[j], left[j]) << j;
    EXPECT_EQ(s.right_compared_index[j], right[j]) << j;
  }
}

TEST(DiffSides, NamesAfterTheStageBindToOutputPositions) {
  struct Row {
    const char* query;
    std::string expected;  // per show item: column index and bound kind
  };
  const Row rows[] = {
      // One key: keys 0, status 1..4, then left/right/diff of name 5..7, price 8..10.
      {"diff a b [k] show [k left.price RIGHT.price diff.price diff_status diff_n_left diff_cols]",
       "0:0 8:0 9:0 10:0 1:4 2:2 4:4"},
      // Whole rows: name price d at k, then the three status columns.
      {"diff a b [] show [price k diff_status diff_n_right]", "2:0 0:0 5:4 7:2"},
      {"from t1 append [from nums] show [qty k]", "2:2 3:2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    SchemaFixture fixture(kSides);
    ParsedStatement st(row.query);
    ASSERT_TRUE(st.parsed());
    ASSERT_EQ(resolve_and_check(st.get(), fixture.provider()).code, ErrorCode::none);
    const ExprNode* show = st.pipeline();
    ASSERT_EQ(show->kind, NodeKind::show);
    std::string got;
    for (uint64_t i = 0; i < show->show_items.count; ++i) {
      const ExprNode* e = show->show_items.items[i].expression;
      ASSERT_EQ(e->kind, NodeKind::column_name);
      EXPECT_EQ(e->table, -3);
      if (i) got += ' ';
      got += std::to_string(e->column) + ":" + std::to_string(e->value_kind);
    }
    EXPECT_EQ(got, row.expected);
  }
}

}  // namespace
}  // namespace zeq::test
