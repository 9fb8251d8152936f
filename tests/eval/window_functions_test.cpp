// Window functions on a frame over the rows of a group block, built by hand:
// ties and nones in ranks, the first of equal values in min and max, the
// count and min/max messages, a blob group key (which the resolver keeps out
// of queries, so only a built tree reaches it), and every allocation of a
// grouped computation refused in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/builtin_table.h"
#include "core/expr_builders.h"
#include "core/memory.h"
#include "eval/eval.h"
#include "eval/window_frame.h"
#include "support/values.h"
#include "table/refusal_support.h"

namespace zeq::test {
namespace {

using testing::bool_value;
using testing::borrowed_value;
using testing::decimal_of_text;
using testing::text_value;

// Rows of the group block: x (number), cat (text), data (blob).
struct GroupRows {
  // The keys lie flat, three per row, so row r, column c is at r * 3 + c. The block points into
  // this vector, which must not grow once the constructor has set that pointer.
  std::vector<Value> keys;
  GroupBlock block;
  std::vector<uint64_t> ids;
  WindowFrame frame;
  RowContext context;
  EvalRow row;

  // The context and row point at members of this same object, so it has to stay where it was
  // built; sample() returns it as a temporary that is constructed directly in the caller's
  // variable.
  explicit GroupRows(const std::vector<std::vector<Value>>& rows) {
    for (const auto& r : rows) keys.insert(keys.end(), r.begin(), r.end());
    block.keys = keys.data();
    block.group_count = static_cast<uint32_t>(rows.size());
    block.key_count = 3;
    for (uint64_t i = 0; i < rows.size(); ++i) ids.push_back(i);
    reset();
  }
  ~GroupRows() { free_window_slots(&frame); }

  // Gives the next computation an empty frame over the same rows. The slots are freed first,
  // because assigning a new WindowFrame would lose the only hold on them.
  void reset() {
    free_window_slots(&frame);
    frame = WindowFrame{};
    frame.ids = ids.data();
    frame.count = static_cast<uint32_t>(ids.size());
    frame.computed_rows = 1;
    context = RowContext{};
    context.group_block = &block;
    context.sort_block = &frame;
    row = EvalRow{};
    row.context = &context;
  }

  // The frame's position and the context's group must name the same row: a window answer and the
  // keys that column() reads would otherwise belong to different rows.
  EvalResult at(const ExprNode* node, uint32_t position) {
    frame.position = position;
    context.current_group = static_cast<int32_t>(position);
    return eval_expr_with_message(node, &row);
  }
};

// Table -2 makes the column read a key of the current group, so 0 is x, 1 is cat and 2 is data.
ExprNode* column(uint16_t c) {
  ExprNode* n = new_expr_node(NodeKind::column_index);
  n->table = -2;
  n->column = c;
  return n;
}

// A window call: the value (or none), then the group block's keys.
struct Call {
  // Owned together with the value and group nodes passed in, which free_expr_tree releases with
  // it; a copy would free the same tree twice, hence the deleted copies.
  ExprNode* node;
  Call(BuiltinFunction f, ExprNode* value, std::vector<ExprNode*> group = {}, uint32_t flags = 0) {
    node = new_call_node_ex(static_cast<uint16_t>(f), value, nullptr, nullptr, flags);
    for (ExprNode* g : group) node_add_arg(node, g);
  }
  ~Call() { free_expr_tree(node); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// A failure becomes its code followed by the thread's last message, so one string comparison
// checks both. Kinds the tests do not expect give "?", which fails the comparison.
std::string text_of(const EvalResult& r) {
  if (!r.status.ok()) return std::to_string(static_cast<uint32_t>(r.status.code)) + ": " + thread_last_error().message;
  const Value& v = r.value;
  switch (v.kind) {
    case ValueKind::none: return "none";
    case ValueKind::text: return std::string(value_bytes(v), v.payload);
    case ValueKind::number: {
      char buffer[kDecimal64TextCapacity];
      const Decimal64 d = v.payload;
      decimal64_format(&d, buffer, sizeof buffer);
      return buffer;
    }
    default: return "?";
  }
}

std::vector<std::string> column_of(GroupRows& rows, const ExprNode* node) {
  std::vector<std::string> out;
  for (uint32_t p = 0; p < rows.frame.count; ++p) {
    // Without this, a failure that sets no message would show the one left by an earlier row.
    clear_thread_last_error();
    out.push_back(text_of(rows.at(node, p)));
  }
  return out;
}

// At namespace scope, so the bytes outlive the values made from them in sample().
const std::string kBytes = "\x01\x02";

// The texts differ in case on purpose: grouping by cat folds a with A and b with B, giving two
// groups of two rows. The none in the last row tests how each function treats a missing number.
GroupRows sample() {
  const Value blob = borrowed_value(ValueKind::blob, kBytes);
  return GroupRows({{decimal_of_text("10"), text_value("a"), blob},
                    {decimal_of_text("10"), text_value("A"), blob},
                    {decimal_of_text("20"), text_value("b"), blob},
                    {Value{}, text_value("B"), blob}});
}

TEST(WindowFunctions, AnswersOverComputedRows) {
  using F = BuiltinFunction;
  GroupRows rows = sample();
  const auto agg = [](AggFunc a) { return static_cast<uint32_t>(a); };
  struct Case {
    const char* what;
    Call call;
    std::vector<std::string> expect;
  };
  // The sum of x is 40, so share gives 10 / 40 = 0.25 and 20 / 40 = 0.5. A none gets no rank or
  // share and adds nothing to the running sum, which stays at 40. The average of the group b, B is
  // 20, since its none is not counted. As a group key, none forms a group of its own, so the max
  // there is B.
  Case cases[] = {
      {"rank ties and none", {F::rank, column(0)}, {"1", "1", "3", "none"}},
      {"running sum over none", {F::running_sum, column(0)}, {"10", "20", "40", "40"}},
      {"rank by folded group", {F::rank, column(0), {column(1)}}, {"1", "1", "1", "none"}},
      {"row number by folded group", {F::row_number, nullptr, {column(1)}}, {"1", "2", "1", "2"}},
      {"share", {F::share, column(0)}, {"0.25", "0.25", "0.5", "none"}},
      // Among equal values the first row in window order is the answer.
      {"min of texts", {F::win_agg, column(1), {}, agg(AggFunc::min)}, {"a", "a", "a", "a"}},
      {"max of texts by group", {F::win_agg, column(1), {column(0)}, agg(AggFunc::max)}, {"a", "a", "b", "B"}},
      {"count of rows", {F::win_agg, nullptr, {}, agg(AggFunc::count)}, {"4", "4", "4", "4"}},
      {"avg by folded group", {F::win_agg, column(0), {column(1)}, agg(AggFunc::avg)}, {"10", "10", "20", "20"}},
      {"count of numbers",
       {F::win_agg, column(0), {}, agg(AggFunc::count)},
       std::vector<std::string>(4,
                                "11401: count(x) counts the rows a condition is true for - the cells holding a "
                                "value: count(is-value(x))")},
      {"min of blobs",
       {F::win_agg, column(2), {}, agg(AggFunc::min)},
       std::vector<std::string>(4, "11401: min / max in a show take a number, a text, a date, a time or a datetime")},
      {"blob group key",
       {F::rank, column(0), {column(2)}},
       std::vector<std::string>(4,
                                "10001: a window's group key is a column of text, number, date, time or bool - a "
                                "link is grouped by a column of the linked row")},
  };
  for (Case& c : cases) {
    // All cases share one frame, so each starts without the slots of the case before.
    rows.reset();
    EXPECT_EQ(column_of(rows, c.call.node), c.expect) << c.what;
  }
}

TEST(WindowFunctions, AnswersDoNotDependOnTheOrderRowsAreAsked) {
  GroupRows rows = sample();
  Call rank(BuiltinFunction::rank, column(0));
  Call sum(BuiltinFunction::running_sum, column(0));
  // Starts with the last row and asks row 2 twice. The two calls alternate on one frame with no
  // reset, so the results of one must not be taken for the other's.
  const std::vector<uint32_t> order = {3, 1, 2, 0, 2};
  const std::vector<std::string> ranks = {"none", "1", "3", "1", "3"};
  const std::vector<std::string> sums = {"40", "20", "40", "10", "40"};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(text_of(rows.at(rank.node, order[i])), ranks[i]) << i;
    EXPECT_EQ(text_of(rows.at(sum.node, order[i])), sums[i]) << i;
  }
}

TEST(WindowFunctions, EveryRefusalOfAGroupedComputationGives40002AndLeavesNothing) {
  GroupRows rows = sample();
  Call max(BuiltinFunction::win_agg, column(1), {column(0)}, static_cast<uint32_t>(AggFunc::max));
  Call share(BuiltinFunction::share, column(0), {column(1)});
  Call rank(BuiltinFunction::rank, column(0), {column(1)});
  for (const Call* call : {&max, &share, &rank}) {
    rows.reset();
    // The answers with no allocation refused, against which every run below is compared.
    const std::vector<std::string> whole = column_of(rows, call->node);
    const uint32_t refused = refusal::each_refusal(
        [&] {
          // Each run has to compute from nothing; slots kept from an earlier run would skip the
          // allocations to be refused.
          rows.reset();
          const std::vector<std::string> got = column_of(rows, call->node);
          // Frees the slots before the run ends, so that whatever is still held afterwards was
          // left behind by the computation.
          free_window_slots(&rows.frame);
          return got;
        },
        [&](const std::vector<std::string>& got, uint32_t run) {
          // A row may still be right in a run with a refusal, as a later row can succeed after an
          // earlier one failed. What may not happen is a wrong answer or another code; text_of
          // puts the code first, so five characters tell.
          for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] != whole[i]) {
              EXPECT_EQ(got[i].substr(0, 5), "40002") << "run " << run;
            }
          }
        });
    // With no refusal at all the comparison above would have proved nothing.
    EXPECT_GT(refused, 0u);
  }
}

}  // namespace
}  // namespace zeq::test
