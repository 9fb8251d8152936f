/*
 * Checks how reduce blocks are parsed, by comparing dumped trees, error codes and error offsets.
 * An entry is first tried as a plain aggregate or as arithmetic over aggregates, which stays
 * inside the reduce; anything more general is split into hidden aggregates plus a show stage above
 * the reduce. The limit tests probe both sides of the caps on names, hidden aggregates and steps.
 * The allocation tests then refuse memory during parsing and demand a clean failure or an
 * unchanged tree. The last test calls parse_reduce directly to check who owns the computed
 * expressions.
 */
#include <gtest/gtest.h>

#include <string>

#include "lang/parse/reduce.h"
#include "support/ast_hooks.h"
#include "verb_dump.h"

namespace zeq::test {
namespace {

// Braces hold postfix steps, %h a hidden aggregate and %c an arithmetic part computed inside the
// reduce. The %h number counts the calls collected so far in the block, including those folded
// into a %c part. In the case with entries n, a, m and k, avg(x) is %h0, sum(a), sum(b) and sum(c)
// use up 1 to 3 inside %c0 and %c1, and min(d) therefore becomes %h4. The plain count() takes no
// number.
const TreeCase kReduceTrees[] = {
    // Plain aggregates, named by their function when unnamed.
    {"from t reduce [sum(x)]", "(reduce scan:t [sum=sum(x)])"},
    {"from t reduce [total: sum(amount) n: count()]", "(reduce scan:t [total=sum(amount) n=count()])"},
    {"from t reduce [count: count() sum: sum(x)]", "(reduce scan:t [count=count() sum=sum(x)])"},
    {"from t reduce [sum(x) s: sum(y)]", "(reduce scan:t [sum=sum(x) s=sum(y)])"},
    {"from t reduce [quartiles: sum(x)]", "(reduce scan:t [quartiles=sum(x)])"},
    {"from t reduce [(max(x))]", "(reduce scan:t [max=max(x)])"},
    {"from t reduce [m: median/nearest(x) s: stddev/population(y) u: count/unique(z) p: percentile(x, 0.9)]",
     "(reduce scan:t [m=median/nearest(x) s=stddev/population(y) u=count/unique(z) p=percentile@0.9(x)])"},
    {"from t reduce [\n  n: count()\n\n  s: sum(x)\n]", "(reduce scan:t [n=count() s=sum(x)])"},
    // Arithmetic entries: one entry of postfix steps, and no show.
    {"from t reduce [d: sum(a) - sum(b)]", "(reduce scan:t [d={sum(a) sum(b) -}])"},
    {"from t reduce [d: sum(a)-sum(b)]", "(reduce scan:t [d={sum(a) sum(b) -}])"},
    {"from t reduce [pct: sum(x) * 100 / count()]", "(reduce scan:t [pct={sum(x) 100 * count() /}])"},
    {"from t reduce [d: -sum(a) % 3]", "(reduce scan:t [d={sum(a) neg 3 %}])"},
    {"from t reduce [x: (sum(a) + 1.5) * 2]", "(reduce scan:t [x={sum(a) #1.5 + 2 *}])"},
    {"from t reduce [d: sum(a) - sum(b) n: count()]", "(reduce scan:t [d={sum(a) sum(b) -} n=count()])"},
    // General computed entries: hidden aggregates and a show over the reduce.
    {"from t reduce [a: round/to(avg(x), 2)]", "(show (reduce scan:t [%h0=avg(x)]) a=(call:round/2 %h0 2))"},
    {"from t reduce [a: round/to(avg(x), 2) b: max(y) + round/to(min(y), 1)]",
     "(show (reduce scan:t [%h0=avg(x) %h1=max(y) %h2=min(y)]) a=(call:round/2 %h0 2) "
     "b=(+ %h1 (call:round/2 %h2 1)))"},
    {"from t reduce [m: sum(a) / sum(b) + x]", "(show (reduce scan:t [%c0={sum(a) sum(b) /}]) m=(+ %c0 x))"},
    {"from t reduce [m: x + sum(a) * 2]", "(show (reduce scan:t [%c0={sum(a) 2 *}]) m=(+ x %c0))"},
    {"from t reduce [r: round(sum(a) / count())]",
     "(show (reduce scan:t [%h0=sum(a) %h1=count()]) r=(call:round (/ %h0 %h1)))"},
    {"from t reduce [n: count() a: round/to(avg(x), 2) m: (sum(a) - sum(b)) * x k: sum(c) + 1 - min(d) * x]",
     "(show (reduce scan:t [n=count() %h0=avg(x) %c0={sum(a) sum(b) -} %c1={sum(c) 1 +} %h4=min(d)]) n=n "
     "a=(call:round/2 %h0 2) m=(* %c0 x) k=(- %c1 (* %h4 x)))"},
    // The trial's error (sum without its call) is dropped with its state.
    {"from t reduce [m: max(y) + sum]", "(show (reduce scan:t [%h0=max(y)]) m=(+ %h0 sum))"},
    // A sub-query inside an entry has aggregates of its own.
    {"from t reduce [a: either(k in [from u reduce [m: round(max(z))]], then: sum(x), else: 0)]",
     "(show (reduce scan:t [%h0=sum(x)]) a=(either (in k [(show (reduce scan:u) m=(call:round %h0))]) %h0 0))"},
    {"from t reduce [n: count(k in [from u show [s: sum(y, [g])]])]",
     "(reduce scan:t [n=count((in k [(show scan:u "
     "s=(call:win-agg/1 y g))]))])"},
    {"from t reduce [a: round/to(avg(x), 2)] where [a > 1]",
     "(where (show (reduce scan:t [%h0=avg(x)]) a=(call:round/2 %h0 2)) (> a 1))"},
    // Quartiles.
    {"from t reduce [quartiles(price)]",
     "(reduce scan:t [price_min=min(price) price_q1=percentile@0.25(price) price_median=median(price) "
     "price_q3=percentile@0.75(price) price_max=max(price)])"},
    {"from t reduce [q: quartiles(total * 2) n: count()]",
     "(reduce scan:t [q_min=min((* total 2)) q_q1=percentile@0.25((* total 2)) q_median=median((* total 2)) "
     "q_q3=percentile@0.75((* total 2)) q_max=max((* total 2)) n=count()])"},
    {"from t reduce [quartiles(o.price)]",
     "(reduce scan:t [price_min=min(o.price) price_q1=percentile@0.25(o.price) price_median=median(o.price) "
     "price_q3=percentile@0.75(o.price) price_max=max(o.price)])"},
};

TEST(Reduce, TreeShapes) {
  for (const TreeCase& c : kReduceTrees) EXPECT_EQ(verb_tree(c.text), c.tree) << c.text;
}

// Each entry begins with a space, so the result can be followed directly by another entry that
// also begins with one.
std::string entries(uint32_t n, const char* prefix = "e") {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += std::string(" ") + prefix + std::to_string(i) + ": count()";
  return s;
}

TEST(Reduce, ThirtyTwoNamesAndNoMore) {
  EXPECT_TRUE(parse_verbs_text("from t reduce [" + entries(32) + "]").ok);
  std::string text = "from t reduce [" + entries(32) + " e32: count()]";
  VerbOutcome o = parse_verbs_text(text);
  EXPECT_EQ(o.code, 10005);
  // A named entry too many is reported at its expression, since the name has been read by then; an
  // unnamed one is reported at its function word. The search finds the last entry because no other
  // count() is followed by a bracket.
  EXPECT_EQ(o.start, text.find("count()]"));  // after the name
  text = "from t reduce [" + entries(32) + " sum(x)]";
  o = parse_verbs_text(text);
  EXPECT_EQ(o.code, 10005);
  EXPECT_EQ(o.start, text.find("sum(x)]"));
  // Quartiles need room for five names.
  EXPECT_TRUE(parse_verbs_text("from t reduce [" + entries(27) + " quartiles(p)]").ok);
  // 28 names plus the five of quartiles make 33, and the error points at the quartiles word. With
  // 27 the total is exactly 32.
  text = "from t reduce [" + entries(28) + " quartiles(p)]";
  o = parse_verbs_text(text);
  EXPECT_EQ(o.code, 10005);
  EXPECT_EQ(o.start, text.find("quartiles"));
}

TEST(Reduce, HiddenAggregatesAreCountedPerBlock) {
  // 32 collected calls fit one block; the 33rd fails, also across entries.
  std::string sums;
  // Each copy of this text adds 16 aggregate calls. The leading 0 and the surrounding round() in
  // the entries force the general reading, where every sum is collected as a hidden aggregate.
  for (int i = 0; i < 16; ++i) sums += " + sum(x" + std::to_string(i) + ")";
  std::string two = "from t reduce [a: round(0" + sums + ") b: round(0" + sums + ")]";
  VerbOutcome o = parse_verbs_text(two);
  ASSERT_TRUE(o.ok) << o.code;
  // The second entry continues the numbering of the first, so its sixteenth sum is number 31.
  EXPECT_NE(o.tree.find("%h31=sum(x15)"), std::string::npos);
  std::string three = "from t reduce [a: round(0" + sums + ") b: round(0" + sums + ") c: round(avg(y))]";
  o = parse_verbs_text(three);
  EXPECT_EQ(o.code, 10005);
  // The offset is that of round's closing parenthesis, just after avg(y): the 33rd call is read to
  // its end before it is refused.
  EXPECT_EQ(o.start, three.find("))]") + 1);
}

TEST(Reduce, ComputedPartOverFortyEightStepsIsTooLarge) {
  // 25 aggregates and 24 additions need 49 steps.
  std::string part = "sum(a0)";
  for (int i = 1; i < 25; ++i) part += " + sum(a" + std::to_string(i) + ")";
  std::string text = "from t reduce [m: x * (" + part + ")]";
  VerbOutcome o = parse_verbs_text(text);
  EXPECT_EQ(o.code, 10008);
  // The part is split off after the entries are read, and the error is placed at the reduce verb,
  // not at the entry.
  EXPECT_EQ(o.start, text.find("reduce"));
  // 48 steps still make one part.
  std::string fits = "sum(a0)";
  for (int i = 1; i < 24; ++i) fits += " + sum(a" + std::to_string(i) + ")";
  o = parse_verbs_text("from t reduce [m: x * -(" + fits + ")]");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_NE(o.tree.find("m=(* x %c0)"), std::string::npos) << o.tree;
}

TEST(Reduce, ArithmeticTrialKeepsFortyEightSteps) {
  // As an arithmetic entry, 48 steps fit and the 49th sends the entry on to
  // the general reading, which splits the same 49 steps and refuses them.
  std::string sums;
  // With the leading -sum(a) this gives 24 aggregates, 23 additions and one negation, 48 steps in
  // all. The second text adds another negation and reaches 49.
  for (int i = 1; i < 24; ++i) sums += " + sum(a)";
  VerbOutcome o = parse_verbs_text("from t reduce [d: -sum(a)" + sums + "]");
  ASSERT_TRUE(o.ok);
  // The absence of a show proves the entry was kept as arithmetic and did not fall back to the
  // general reading.
  EXPECT_EQ(o.tree.find("show"), std::string::npos);
  o = parse_verbs_text("from t reduce [d: -(-sum(a))" + sums + "]");
  EXPECT_EQ(o.code, 10008);
}

// Every refused allocation ends in 40002 with nothing left allocated, or, when
// the refusal fell into a trial that was then read again, in the same tree.
void check_out_of_memory_everywhere(const std::string& text) {
  const std::string expected = verb_tree(text);
  // verb_tree returns a text starting with "error" when the parse fails. Stopping here keeps a
  // broken sample from serving as the expected tree.
  ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << expected;
  // The callback parses the text afresh for each refusal, with a new parser and statement, so no
  // state carries over from one run to the next.
  const testing::RefusalRun run = testing::refuse_each_ask(200000, [&](uint64_t n, const testing::CountingHooks&) {
    Parser p;
    parser_init(&p, text.data(), text.size());
    Statement st;
    const bool ok = parse_statement(&p, &st);
    // The tree has to be turned into text before free_statement releases it.
    const std::string tree = ok ? dump_stage(st.pipeline) : "";
    // This runs after a failed parse too: whatever was built before the refusal must still be
    // given back.
    free_statement(&st);
    if (ok) {
      EXPECT_EQ(tree, expected) << "refusal " << n;
    } else {
      EXPECT_EQ(p.error_code, ErrorCode::out_of_memory) << "refusal " << n << ": " << parser_error_text(&p);
      // An out-of-memory failure carries just its code; the message pointer stays null.
      EXPECT_EQ(p.error_message, nullptr);
    }
    return ok;
  });
  // Without this check, a run that stopped early would pass although later allocations had never
  // been refused.
  EXPECT_TRUE(run.finished) << text;
}

TEST(Reduce, OutOfMemoryEverywhereLeavesNothingBehind) {
  // The block mixes plain, arithmetic, general and quartile entries, so refusals land in each kind
  // of reading, including the trials that are abandoned and read again.
  check_out_of_memory_everywhere(
      "from t reduce [n: count() d: sum(a) - sum(b) a: round/to(avg(x), 2) m: x * (sum(a) / min(b)) + 1 "
      "quartiles(p) q: quartiles(total * 2) s: stddev/sample(y)]");
}

TEST(Reduce, OutOfMemoryInTheOtherVerbsLeavesNothingBehind) {
  // The texts cover grouping by keys and by ranges, pivot with escaped strings, both attach forms,
  // append with a nested query, and diff with its precision lists.
  for (const char* text : {
           "from t group/ranges [k a: x + 1 exact(s) start: d gap: 5d] reduce [n: count() r: round(avg(x))]",
           "from t group [k] reduce [n: count()] pivot [by: k cols: [a \"b\\tc\" x: \"y\\n\" 5] cell: n]",
           "from t group [k region] reduce [n: count() r: round/to(avg(x), 2)] "
           "pivot [by: k cols: [a \"b\\tc\"] cell: r]",
           "from a attach b [a.x = b.x  a.y > b.y and a.z = b.z] attach/left c.d append [from u where [x > 1]]",
           "diff/all [from a where [x in [1, 2]]] b [k exact(j) precision: 0.5 precision: [p: 1d q: 2]] show [k]",
       }) {
    check_out_of_memory_everywhere(text);
  }
}

TEST(Reduce, FreeReduceParseGivesBackComputedExpressions) {
  const char text[] = "reduce [a: round(avg(x)) b: max(y) + 1 - x]";
  Parser p;
  // The size of the array includes the terminating NUL, which is not part of the statement.
  parser_init(&p, text, sizeof(text) - 1);
  ReduceParse rp{};
  // The scan node becomes the input of the reduce. The test keeps no pointer of its own to it and
  // releases it through the returned tree.
  ExprNode* reduce = parse_reduce(&p, new_expr_node(NodeKind::scan), &rp);
  ASSERT_NE(reduce, nullptr);
  EXPECT_EQ(rp.count, 2);
  EXPECT_TRUE(rp.has_computed);
  // The two collected calls are avg(x) and max(y). The second is counted although it ends up
  // inside the computed part %c0, which holds max(y) + 1.
  EXPECT_EQ(rp.hidden_count, 2);
  EXPECT_EQ(rp.computed_count, 1);
  EXPECT_NE(rp.computed[0], nullptr);
  EXPECT_EQ(dump(rp.computed[1]), "(- %c0 x)");
  // The computed expressions belong to rp and not to the reduce tree, so the two are freed
  // separately. The slots are reset to null, which keeps a stale pointer from being used
  // afterwards.
  free_reduce_parse(&rp);
  EXPECT_EQ(rp.computed[0], nullptr);
  free_expr_tree(reduce);
}

}  // namespace
}  // namespace zeq::test
