// The evaluator over real row images: column reads by type and cell state,
// none rules, logic, presence and blank tests, sets and ranges, choices,
// contains, like, join and negation, the messages it leaves, and the blocks a
// run publishes in its row context.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <pthread.h>
#include <thread>
#include <vector>

#include "core/decimal_arith.h"
#include "eval/compare_cast.h"
#include "eval/eval_helpers.h"
#include "row_fixture.h"

namespace zeq::test {
namespace {

// Each test gets a fresh table of three rows: row 0 full, row 1 with none, empty and blank cells,
// row 2 with a damaged amount. Tests change the context of this fixture, and those that hang local
// arrays on it take them off again at the end.
class EvalTest : public ::testing::Test {
 protected:
  // The error record and the session offset belong to the thread and outlive a test, so both are
  // reset before the rows are written.
  void SetUp() override {
    clear_thread_last_error();
    set_thread_session_offset(0);
    const uint8_t blob[2] = {0x0A, 0xFF};
    Value b;
    b.kind = ValueKind::blob;
    b.payload = 2;
    value_set_bytes(b, blob);
    Value geo;
    geo.kind = ValueKind::geo_point;
    // A geo point keeps the bits of its two doubles, the first coordinate in payload and the
    // second in data.
    geo.payload = std::bit_cast<uint64_t>(47.5);
    geo.data = std::bit_cast<uint64_t>(8.25);
    // Row 0: every cell holds a value.
    f.write(0,
            {rid(7), num("12.5"), boolean(true), txt("Zürich"), date_of(2024, 2, 29), make_time_value(6, 30, 0),
             dt(2024, 1, 1, 0, 30, 0),
             make_datetime_value(ValueKind::datetime_ms, julian_day_of(2024, 1, 1), 1, 2, 3, 45),
             make_datetime_value(ValueKind::datetime_ns, julian_day_of(2024, 1, 1), 1, 2, 3, 5), geo, b},
            std::vector<uint8_t>(kColumnCount, 0));
    // Row 1: none (1), empty (2) and blank text cells.
    std::vector<uint8_t> states(kColumnCount, 1);
    states[kId] = 0;
    states[kAmount] = 2;
    states[kName] = 0;
    f.write(1, {rid(8), Value{}, Value{}, txt("   ")}, states);
    // Row 2: a damaged amount.
    f.write(2, {rid(9), num("1")}, {0, 0});
    // The damage comes after the write, so the cell state still has its normal form and only
    // decoding can notice.
    f.damage(2, kAmount);
  }
  RowFixture f;
};

TEST_F(EvalTest, ColumnReadsByType) {
  EvalRow r = f.row(0);
  EXPECT_EQ(Tree(col(kId)).on(r).value.kind, ValueKind::row_id);
  EXPECT_EQ(Tree(col(kId)).on(r).value.payload, 7u);
  EvalResult amount = Tree(col(kAmount)).on(r);
  ASSERT_EQ(amount.value.kind, ValueKind::number);
  EXPECT_EQ(decimal64_compare(amount.value.payload, num("12.5").payload), 0);
  EXPECT_EQ(text_of(Tree(col(kName)).on(r)), "Zürich");
  EXPECT_EQ(Tree(col(kDay)).on(r).value.kind, ValueKind::date);
  // The milliseconds of a datetime/ms sit in data, apart from the day and time.
  EXPECT_EQ(Tree(col(kTms)).on(r).value.data, 45u);
  EXPECT_EQ(Tree(col(kTns)).on(r).value.kind, ValueKind::datetime_ns);
  EXPECT_EQ(Tree(col(kPlace)).on(r).value.kind, ValueKind::geo_point);
  // Blob cells read as none; their presence is still a stored value.
  EXPECT_EQ(Tree(col(kData)).on(r).value.kind, ValueKind::none);
  EXPECT_TRUE(is_true(Tree(unary(NodeKind::is_value, col(kData))).on(r)));
  EXPECT_TRUE(is_false(Tree(unary(NodeKind::is_blank, col(kData))).on(r)));
}

// is_none holds for state 1 and state 2, is_empty for state 2 alone, and is_blank also takes in
// text made of white space. The name of three spaces is therefore blank and yet a value.
TEST_F(EvalTest, CellStatesDecidePresenceNotValues) {
  EvalRow r1 = f.row(1);
  EXPECT_EQ(Tree(col(kAmount)).on(r1).value.kind, ValueKind::none);
  // Empty (state 2) amount, none (state 1) flag, blank text name.
  struct Case {
    NodeKind kind;
    uint16_t column;
    bool want;
  } cases[] = {
      {NodeKind::is_none, kAmount, true},    {NodeKind::is_empty, kAmount, true}, {NodeKind::is_value, kAmount, false},
      {NodeKind::not_empty, kAmount, false}, {NodeKind::is_blank, kAmount, true}, {NodeKind::is_none, kFlag, true},
      {NodeKind::is_empty, kFlag, false},    {NodeKind::not_none, kFlag, false},  {NodeKind::predicate, kFlag, true},
      {NodeKind::is_none, kName, false},     {NodeKind::is_blank, kName, true},   {NodeKind::not_blank, kName, false},
      {NodeKind::is_value, kName, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_true(Tree(unary(c.kind, col(c.column))).on(r1)), c.want)
        << static_cast<int>(c.kind) << " on column " << c.column;
  }
  // A computed empty text is never is-empty.
  EXPECT_TRUE(is_false(Tree(unary(NodeKind::is_empty, lit(txt("")))).on(r1)));
  // The text is an em space and a tab, so blankness is decided on decoded characters, not on ASCII
  // bytes.
  EXPECT_TRUE(is_true(Tree(unary(NodeKind::is_blank, lit(txt("\xE2\x80\x83\t")))).on(r1)));
}

TEST_F(EvalTest, DamagedCellsAndBadColumnsFail) {
  EvalRow r2 = f.row(2);
  EXPECT_EQ(code_of(Tree(col(kAmount)).on(r2)), 70001u);
  // The presence test reads the state without decoding: damaged is not a value.
  EXPECT_TRUE(is_true(Tree(unary(NodeKind::is_none, col(kAmount))).on(r2)));
  // A column number beyond the table is an error for the read and for the presence test alike;
  // neither may answer none, which would hide a badly built plan.
  EXPECT_EQ(code_of(Tree(col(40)).on(r2)), 90001u);
  EXPECT_EQ(code_of(Tree(unary(NodeKind::is_none, col(40))).on(r2)), 90001u);
  EXPECT_EQ(static_cast<uint32_t>(eval_expr(nullptr, &r2).status.code), 90001u);
}

// None equals none, differs from any number and is not less than one, and each of these gives a
// bool. compare_typed_values alone answers false for none against none, so the evaluator has to
// settle none before it calls down.
TEST_F(EvalTest, NoneRulesOfComparisons) {
  EvalRow r = f.row(1);
  const Value n{};
  EXPECT_TRUE(is_true(Tree(cmp(0, lit(n), lit(n))).on(r)));
  EXPECT_TRUE(is_true(Tree(cmp(1, lit(n), lit(num("3")))).on(r)));
  EXPECT_TRUE(is_false(Tree(cmp(4, lit(n), lit(num("3")))).on(r)));
  EXPECT_TRUE(is_false(Tree(cmp(1, lit(n), lit(n))).on(r)));
  // Stored none against a literal: the empty amount.
  EXPECT_TRUE(is_false(Tree(cmp(0, col(kAmount), lit(num("0")))).on(r)));
  // Even a pattern that matches every text does not match none.
  EXPECT_TRUE(is_false(Tree(new_like_node(lit(n), lit(txt("%")), 0)).on(r)));
}

TEST_F(EvalTest, LogicShortCircuitsAndTruth) {
  EvalRow r = f.row(0);
  // The right side would fail: and/or must not reach it.
  ExprNode* failing = binary(NodeKind::divide, lit(num("1")), lit(num("0")));
  EXPECT_TRUE(is_false(Tree(binary(NodeKind::logical_and, lit(num("0")), failing)).on(r)));
  // The node went into the previous Tree, so a new one is built instead of sharing it between two
  // trees.
  failing = binary(NodeKind::divide, lit(num("1")), lit(num("0")));
  EXPECT_TRUE(is_true(Tree(binary(NodeKind::logical_or, lit(txt("x")), failing)).on(r)));
  // None counts as false in logic, so its negation is true and not none.
  EXPECT_TRUE(is_true(Tree(unary(NodeKind::logical_not, lit(Value{}))).on(r)));
  // Only some kinds have a false value: the number 0 and the empty text do, but row id 0 and an
  // interval of length zero are true.
  const Value truths[][2] = {{num("0"), boolean(false)},
                             {txt(""), boolean(false)},
                             {rid(0), boolean(true)},
                             {interval_ns(0), boolean(true)}};
  for (const auto& t : truths) EXPECT_EQ(value_truth(t[0]), (t[1].payload & 1) != 0);
  Value nan;
  nan.kind = ValueKind::number;
  nan.payload = kDecimal64NaN;
  // NaN is false and infinity true, so the test is more than a comparison with zero.
  EXPECT_FALSE(value_truth(nan));
  Value inf = nan;
  inf.payload = kDecimal64Infinity;
  EXPECT_TRUE(value_truth(inf));
}

TEST_F(EvalTest, InAndBetween) {
  EvalRow r = f.row(0);
  const Value list[] = {num("1"), Value{}, num("12.50")};
  EXPECT_TRUE(is_true(Tree(new_in_list_node(col(kAmount), 3, list)).on(r)));
  // None finds the none stored in the list; against a list without one, the last check of this
  // kind below gives false, not none.
  EXPECT_TRUE(is_true(Tree(new_in_list_node(lit(Value{}), 3, list)).on(r)));
  const Value texts[] = {txt("zürich"), num("2")};  // a failing comparison counts as not equal
  EXPECT_TRUE(is_true(Tree(new_in_list_node(col(kName), 2, texts)).on(r)));
  const Value none_free[] = {num("1")};
  EXPECT_TRUE(is_false(Tree(new_in_list_node(lit(Value{}), 1, none_free)).on(r)));

  // The operand is in left, the lower bound in right and the upper bound in third, which the
  // binary helper does not fill.
  auto between = [](ExprNode* x, ExprNode* lo, ExprNode* hi) {
    ExprNode* n = binary(NodeKind::between, x, lo);
    n->third = hi;
    return n;
  };
  // The lower bound is included: 12.5 lies between 12.5 and 13.
  EXPECT_TRUE(is_true(Tree(between(col(kAmount), lit(num("12.5")), lit(num("13")))).on(r)));
  // A none bound makes the answer false, while a bound of the wrong kind is a type mismatch.
  EXPECT_TRUE(is_false(Tree(between(lit(num("3")), lit(Value{}), lit(num("5")))).on(r)));
  EXPECT_EQ(code_of(Tree(between(lit(num("3")), lit(txt("a")), lit(num("5")))).on(r)), 11401u);
  // With no upper bound in the node the tree is malformed, which is an internal error, not an open
  // range.
  EXPECT_EQ(code_of(Tree(binary(NodeKind::between, lit(num("3")), lit(num("1")))).on(r)), 90001u);
}

TEST_F(EvalTest, SubqueryListsComeFromTheContext) {
  EvalRow r = f.row(0);
  ExprNode* in = new_expr_node(NodeKind::in);
  in->left = col(kId);
  in->subquery = new_expr_node(NodeKind::scan);
  // The plan number is the index into the context's subquery lists. With no lists set, or with
  // plan 1 when only one list exists, the read fails with 90001.
  in->plan = 0;
  Tree t(in);
  EXPECT_EQ(code_of(t.on(r)), 90001u);
  Value values[] = {num("3"), num("7")};
  ValueList list{values, 2, nullptr};
  f.context().subquery_lists = &list;
  f.context().subquery_count = 1;
  // The row id 7 matches the number 7 from the list, so membership uses the same mixed comparison
  // as equality.
  EXPECT_TRUE(is_true(t.on(r)));
  // A subquery without rows is a valid list that contains nothing; the answer is false.
  list.count = 0;
  EXPECT_TRUE(is_false(t.on(r)));
  in->plan = 1;
  EXPECT_EQ(code_of(t.on(r)), 90001u);
  // The list lives on this test's stack, so the pointer is taken out of the context before the
  // function returns.
  f.context().subquery_lists = nullptr;
}

TEST_F(EvalTest, ChooseEitherMatch) {
  EvalRow r = f.row(0);
  // The mode goes into the node's flags. Mode 0 passes over none and takes the next value; mode 2
  // passes over -1 and 0 and takes the row id 4. When nothing qualifies, the result is none.
  auto choose = [](uint32_t mode, std::vector<Value> values) {
    ExprNode* n = new_expr_node(NodeKind::choose);
    n->flags = mode;
    for (const Value& v : values) choose_node_add_arg(n, lit(v));
    return n;
  };
  EvalResult c = Tree(choose(1, {num("0"), txt(""), boolean(false), Value{}})).on(r);
  EXPECT_TRUE(is_false(c));
  EXPECT_EQ(Tree(choose(2, {num("-1"), num("0")})).on(r).value.kind, ValueKind::none);
  EXPECT_EQ(Tree(choose(2, {num("-1"), rid(4)})).on(r).value.payload, 4u);
  EvalResult plain = Tree(choose(0, {Value{}, num("2")})).on(r);
  EXPECT_EQ(decimal64_compare(plain.value.payload, num("2").payload), 0);
  EXPECT_EQ(Tree(choose(0, {})).on(r).value.kind, ValueKind::none);

  ExprNode* e = new_either_node(col(kFlag), lit(txt("yes")), nullptr);
  EXPECT_EQ(text_of(Tree(e).on(r)), "yes");
  // A false condition with no else branch gives none, not an error.
  EXPECT_EQ(Tree(new_either_node(lit(boolean(false)), lit(txt("yes")), nullptr)).on(r).value.kind, ValueKind::none);

  ExprNode* m = new_expr_node(NodeKind::match);
  m->left = lit(Value{});
  match_node_add_arm(m, num("1"), lit(txt("one")));
  // An arm whose value is none matches a none subject, so the else branch in third is not reached.
  match_node_add_arm(m, Value{}, lit(txt("nothing")));
  m->third = lit(txt("else"));
  EXPECT_EQ(text_of(Tree(m).on(r)), "nothing");
  ExprNode* m2 = new_expr_node(NodeKind::match);
  m2->left = col(kName);
  // Arms compare text with case folded, like equality does.
  match_node_add_arm(m2, txt("ZÜRICH"), lit(txt("city")));
  EXPECT_EQ(text_of(Tree(m2).on(r)), "city");
}

TEST_F(EvalTest, ContainsLikeAndStandIns) {
  EvalRow r = f.row(0);
  EXPECT_TRUE(is_true(Tree(new_contains_node(col(kName), lit(txt("RICH")))).on(r)));
  EXPECT_TRUE(is_true(Tree(new_contains_node(col(kName), lit(txt("")))).on(r)));
  // Containment needs text on the right; a number is not turned into text first.
  EXPECT_EQ(code_of(Tree(new_contains_node(col(kName), lit(num("1")))).on(r)), 11401u);
  EXPECT_TRUE(is_true(Tree(new_like_node(col(kName), lit(txt("z%h")), 0)).on(r)));
  EXPECT_TRUE(is_false(Tree(new_like_node(col(kName), lit(txt("z%x")), 0)).on(r)));
  EXPECT_TRUE(is_true(Tree(new_like_node(col(kName), lit(txt("ZÜRICH")), 0)).on(r)));
  // The pattern has to cover the whole text, so "Züric" without a trailing % does not match
  // "Zürich".
  EXPECT_TRUE(is_false(Tree(new_like_node(col(kName), lit(txt("Züric")), 0)).on(r)));
  EXPECT_TRUE(is_true(Tree(new_like_node(lit(txt("")), lit(txt("%%")), 0)).on(r)));
  clear_thread_last_error();
  // The last argument is the number of typos allowed; 1 is accepted in the check further down, and
  // 4 is refused as an argument error.
  EXPECT_EQ(code_of(Tree(new_like_node(col(kName), lit(txt("z")), 4)).on(r)), 10001u);
  EXPECT_STREQ(thread_last_error().message, "`like`: an argument is out of its range");
  // A pattern of 256 bytes is too long and fails with an error, since cutting it would change what
  // it matches.
  std::string long_pattern(256, 'a');
  EXPECT_EQ(code_of(Tree(new_like_node(col(kName), lit(txt(long_pattern.c_str())), 0)).on(r)), 10001u);
  // Typos and built-in calls reach their rules; window functions and neighbour
  // rows outside a window stage find no frame: 90001, never a made-up answer.
  EXPECT_TRUE(is_true(Tree(new_like_node(col(kName), lit(txt("zurich")), 1)).on(r)));
  EXPECT_EQ(text_of(
                Tree(new_call_node(static_cast<uint16_t>(BuiltinFunction::upper), col(kName), nullptr, nullptr)).on(r)),
            "ZÜRICH");
  clear_thread_last_error();
  EXPECT_EQ(
      code_of(Tree(new_call_node(static_cast<uint16_t>(BuiltinFunction::rank), col(kAmount), nullptr, nullptr)).on(r)),
      90001u);
  EXPECT_NE(std::strstr(thread_last_error().message, "no window frame"), nullptr);
  EXPECT_EQ(code_of(Tree(new_expr_node(NodeKind::neighbour)).on(r)), 90001u);
  EXPECT_EQ(code_of(Tree(new_expr_node(NodeKind::clock)).on(r)), 90001u);
  // A sort node is a plan step with no value, so evaluating it fails with a type mismatch.
  EXPECT_EQ(code_of(Tree(new_expr_node(NodeKind::sort)).on(r)), 11401u);
}

TEST_F(EvalTest, JoinRingAndLimit) {
  EvalRow r = f.row(0);
  // The inner join's text is the left side of the outer one, and the number is added in its
  // printed form, 12.5.
  ExprNode* j = binary(NodeKind::concat, binary(NodeKind::concat, col(kName), lit(txt("-"))), col(kAmount));
  EXPECT_EQ(text_of(Tree(j).on(r)), "Zürich-12.5");
  // 1024 bytes pass, 1025 fail with the join message.
  std::string a(1000, 'a'), b(24, 'b');
  EXPECT_EQ(text_of(Tree(binary(NodeKind::concat, lit(txt(a.c_str())), lit(txt(b.c_str())))).on(r)).size(), 1024u);
  std::string c(25, 'c');
  clear_thread_last_error();
  EXPECT_EQ(code_of(Tree(binary(NodeKind::concat, lit(txt(a.c_str())), lit(txt(c.c_str())))).on(r)), 10008u);
  EXPECT_STREQ(thread_last_error().message,
               "join: the text would be longer than 1024 bytes; longer content belongs in a blob");
  // A join text survives seven further ring texts and is overwritten by the eighth.
  Tree first(binary(NodeKind::concat, lit(txt("first")), lit(txt("!"))));
  // The result refers to a ring buffer and does not own the text. Whoever needs it beyond seven
  // further joins has to copy it.
  EvalResult kept = first.on(r);
  for (int i = 0; i < 7; ++i) Tree(binary(NodeKind::concat, lit(txt("x")), lit(txt("y")))).on(r);
  EXPECT_EQ(text_of(kept), "first!");
  Tree(binary(NodeKind::concat, lit(txt("x")), lit(txt("y")))).on(r);
  EXPECT_NE(text_of(kept), "first!");
}

TEST_F(EvalTest, NegationAndArithmeticMessages) {
  EvalRow r = f.row(0);
  Value smallest = interval_ns(INT64_MIN);
  // The negative of INT64_MIN does not fit into 64 bits, so it is an arithmetic error and not a
  // silent wrap.
  EXPECT_EQ(code_of(Tree(unary(NodeKind::negate, lit(smallest))).on(r)), 11405u);
  Value nan;
  nan.kind = ValueKind::number;
  nan.payload = kDecimal64NaN;
  // Negation leaves the NaN bits as they are, without flipping the sign.
  EXPECT_EQ(Tree(unary(NodeKind::negate, lit(nan))).on(r).value.payload, kDecimal64NaN);
  // Row ids have no negative form, so the result changes kind to number.
  EvalResult neg = Tree(unary(NodeKind::negate, col(kId))).on(r);
  EXPECT_EQ(neg.value.kind, ValueKind::number);
  EXPECT_EQ(code_of(Tree(unary(NodeKind::negate, col(kName))).on(r)), 11401u);

  clear_thread_last_error();
  EXPECT_EQ(code_of(Tree(binary(NodeKind::divide, col(kAmount), lit(num("0")))).on(r)), 11405u);
  EXPECT_STREQ(
      thread_last_error().message,
      "division by zero - where the divisor can be 0, say what to give: either(b = 0, then: none, else: a / b)");
  // The first message stays when callers up the tree report the same code.
  Tree outer(binary(NodeKind::add, binary(NodeKind::divide, col(kAmount), lit(num("0"))), lit(num("1"))));
  clear_thread_last_error();
  EXPECT_EQ(code_of(outer.on(r)), 11405u);
  EXPECT_NE(std::strstr(thread_last_error().message, "division by zero"), nullptr);
}

// The message names the operator and the kinds of the evaluated sides. With two operands it names
// both, with one it says what the operator does not take.
TEST_F(EvalTest, TypeMismatchMessagesNameTheKinds) {
  EvalRow r = f.row(0);
  struct Case {
    ExprNode* node;
    const char* message;
  } cases[] = {
      {binary(NodeKind::add, col(kName), col(kFlag)), "`+`: text and bool do not combine"},
      {binary(NodeKind::multiply, col(kTs), lit(num("2"))), "`*`: datetime and number do not combine"},
      {cmp(2, col(kFlag), lit(boolean(false))), "`>`: bool and bool do not combine"},
      {unary(NodeKind::negate, col(kName)), "`-` takes no text"},
  };
  for (const Case& c : cases) {
    // From here on the Tree holds the node; the table itself only carries the pointer.
    Tree t(c.node);
    clear_thread_last_error();
    EXPECT_EQ(code_of(t.on(r)), 11401u);
    EXPECT_STREQ(thread_last_error().message, c.message);
  }
  // Codes without an evaluation message, and nodes without operator text, write nothing.
  clear_thread_last_error();
  Tree add(binary(NodeKind::add, col(kName), col(kFlag)));
  EXPECT_EQ(eval_error_message(ErrorCode::corrupted, add.node, &r), nullptr);
  ExprNode* lit_node = lit(num("1"));
  EXPECT_EQ(eval_error_message(ErrorCode::type_mismatch, lit_node, &r), nullptr);
  // This node was never given to a Tree, so the test frees it itself.
  free_expr_tree(lit_node);
  EXPECT_EQ(thread_last_error().code, 0u);
}

TEST_F(EvalTest, CastsThroughTheTreeKeepTheSpecificMessage) {
  EvalRow r = f.row(0);
  ExprNode* cast = unary(NodeKind::cast, lit(txt("12345678901234567")));
  // Cast kind 2 is to-number, as the message prefix shows.
  cast->cast_kind = 2;
  clear_thread_last_error();
  EXPECT_EQ(code_of(Tree(cast).on(r)), 11406u);
  EXPECT_STREQ(thread_last_error().message,
               "to-number: \"12345678901234567\" cannot be converted: more than 16 significant digits \xE2\x80\x94 a "
               "number holds 16 exactly");
  ExprNode* plain = unary(NodeKind::cast, col(kPlace));
  plain->cast_kind = 2;
  clear_thread_last_error();
  EXPECT_EQ(code_of(Tree(plain).on(r)), 11406u);
  EXPECT_STREQ(thread_last_error().message, "to-number: (47.5, 8.25) cannot be converted");
  ExprNode* none_cast = unary(NodeKind::cast, lit(Value{}));
  // None passes through a cast as none, so no conversion is tried and no message arises.
  none_cast->cast_kind = 5;
  EXPECT_EQ(Tree(none_cast).on(r).value.kind, ValueKind::none);
}

TEST_F(EvalTest, BlocksOfTheRowContext) {
  RowContext& ctx = f.context();
  // This row has a context but no table row behind it, so each reference can draw only on the
  // block set for it.
  EvalRow bare;
  bare.context = &ctx;
  ExprNode* g = new_expr_column(1);
  // Table -2 sends a column reference to the group block, and -3 further down to the pivot rows.
  // While the block is not set, the reference fails with 90001.
  g->table = -2;
  Tree group_ref(g);
  EXPECT_EQ(code_of(group_ref.on(bare)), 90001u);
  const Value keys[] = {txt("a"), txt("b")};
  const Value aggs[] = {num("10"), num("20"), num("30"), num("40")};
  const int32_t failures[] = {0, 0, 0, 11405};
  // Two groups with one key and two aggregates each. Columns count the keys first, so column 1 in
  // group 1 is the first aggregate, at index 1 * 2 + 0 = 2, which is 30.
  GroupBlock block{keys, aggs, failures, 2, 1, 2};
  ctx.group_block = &block;
  ctx.current_group = 1;
  EXPECT_EQ(decimal64_compare(group_ref.on(bare).value.payload, num("30").payload), 0);
  // Column 2 leads to index 3, where a failure code is stored. It comes out when that aggregate is
  // read, although the array also holds a value there; the other aggregates stay readable.
  g->column = 2;
  EXPECT_EQ(code_of(group_ref.on(bare)), 11405u);
  g->column = 0;
  EXPECT_EQ(text_of(group_ref.on(bare)), "b");
  // A column past the keys and aggregates gives none here, unlike a bad column of a table, which
  // is an error.
  g->column = 9;
  EXPECT_EQ(group_ref.on(bare).value.kind, ValueKind::none);

  ExprNode* p = new_expr_column(1);
  p->table = -3;
  Tree pivot_ref(p);
  EXPECT_EQ(code_of(pivot_ref.on(bare)), 90001u);
  // Pivot rows lie one after the other, two values wide: row 1, column 1 is index 1 * 2 + 1 = 3,
  // which is 40. A row past the end reads as none.
  PivotRowBlock pivot{aggs, 2, 2};
  ctx.pivot_rows = &pivot;
  ctx.current_pivot_row = 1;
  EXPECT_EQ(decimal64_compare(pivot_ref.on(bare).value.payload, num("40").payload), 0);
  ctx.current_pivot_row = 2;
  EXPECT_EQ(pivot_ref.on(bare).value.kind, ValueKind::none);

  ExprNode* item = new_expr_node(NodeKind::item_ref);
  item->column = 1;
  Tree item_ref(item);
  EXPECT_EQ(code_of(item_ref.on(bare)), 90001u);
  // Item 1 has a key in the array but is not marked present, so reading it fails; the flag
  // decides, not the value.
  const uint8_t present[] = {1, 0};
  CellBuffer cells{keys, present, 2};
  ctx.cell_buffer = &cells;
  EXPECT_EQ(code_of(item_ref.on(bare)), 90001u);
  item->column = 0;
  EXPECT_EQ(text_of(item_ref.on(bare)), "a");

  Tree dup(new_expr_node(NodeKind::is_duplicate));
  EXPECT_EQ(code_of(dup.on(bare)), 90001u);
  const uint8_t flags[] = {0, 1};
  DuplicateFlags dflags{flags, 2, 1};
  ctx.duplicate_flags = &dflags;
  EXPECT_TRUE(is_true(dup.on(bare)));
  // The blocks are local to this test, so the whole context is reset before they go out of scope.
  ctx = RowContext{};
}

TEST_F(EvalTest, JoinedRowsAndOuterReferences) {
  const int16_t tables[] = {1, 2};
  // An id with all bits set stands for no row in that table's place. Reads and presence tests then
  // see none and do not go looking for a row.
  const uint64_t ids[] = {~uint64_t{0}, 5};
  JoinedRow joined{&f.context(), tables, ids, 2};
  EvalRow r;
  r.context = &f.context();
  r.joined = &joined;
  EXPECT_EQ(Tree(col(kAmount)).on(r).value.kind, ValueKind::none);  // no row in that place
  EXPECT_TRUE(is_true(Tree(unary(NodeKind::is_none, col(kAmount))).on(r)));
  ExprNode* other = col(kAmount);
  other->table = 2;
  EXPECT_EQ(code_of(Tree(other).on(r)), 90001u);  // the table is not among the run's tables
  ExprNode* missing = col(kAmount);
  missing->table = 3;
  EXPECT_EQ(code_of(Tree(missing).on(r)), 90001u);

  // A `this` reference reads the outer row.
  EvalRow outer = f.row(0);
  EvalRow inner = f.row(1);
  // The inner row points to the outer one. The qualifier "this" follows that link and finds id 7,
  // while the same column without it reads the inner row's id 8.
  inner.outer = &outer;
  ExprNode* self = col(kId);
  set_node_qualifier(self, "this");
  EXPECT_EQ(Tree(self).on(inner).value.payload, 7u);
  EXPECT_EQ(Tree(col(kId)).on(inner).value.payload, 8u);
}

TEST(EvalThreads, RingTextsAreThreadLocal) {
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The number is captured by value because the loop changes t while threads run. Each thread
    // writes only its own element of bad, so no lock is needed, and the counts are read after
    // every join.
    threads.emplace_back([t, &bad] {
      EvalRow row;
      RowContext ctx;
      row.context = &ctx;
      const std::string mine = "thread-" + std::to_string(t);
      Tree join(binary(NodeKind::concat, lit(txt(mine.c_str())), lit(txt("/"))));
      ExprNode* cast = unary(NodeKind::cast, lit(num("1")));
      cast->cast_kind = 4;
      Tree to_string(cast);
      for (int i = 0; i < 2000; ++i) {
        // Both results are held at once and checked after the second evaluation, so a ring shared
        // between threads would show as foreign or overwritten text.
        EvalResult a = join.on(row);
        EvalResult b = to_string.on(row);
        if (text_of(a) != mine + "/" || text_of(b) != "1") ++bad[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << t;
}

}  // namespace
}  // namespace zeq::test

namespace zeq::test {
namespace {

// The deepest trees the parser lets through (1000 levels) evaluate on a host
// thread with a small stack.
TEST(EvalDepth, ThousandLevelsOnASmallStack) {
  ExprNode* tree = lit(num("1"));
  // Even steps wrap the tree in a negation and odd ones in an either around a join. The innermost
  // steps make -1, then "a-1", then the negation of that text, whose error has to travel up
  // through all remaining levels.
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      tree = unary(NodeKind::negate, tree);
    } else {
      tree = new_either_node(lit(boolean(true)), binary(NodeKind::concat, lit(txt("a")), tree), nullptr);
    }
  }
  // Carries the tree into the thread and the result out of it; it lives on this stack frame, which
  // stays in place until the join.
  struct Job {
    ExprNode* tree;
    EvalResult result;
  } job{tree, {}};
  // Plain pthreads are used because std::thread offers no way to choose the stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
#if defined(__SANITIZE_ADDRESS__)
  const size_t stack = 4u << 20;  // sanitizer frames are several times larger
#else
  const size_t stack = 1u << 20;
#endif
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  Job* j = static_cast<Job*>(p);
                  EvalRow row;
                  RowContext ctx;
                  row.context = &ctx;
                  j->result = eval_expr_with_message(j->tree, &row);
                  return nullptr;
                },
                &job),
            0);
  // The join comes before the result is read and the tree freed, since the thread uses both until
  // it ends.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // The innermost join meets a negated text.
  EXPECT_EQ(code_of(job.result), 11401u);
  free_expr_tree(tree);
}

}  // namespace
}  // namespace zeq::test
