/*
 * Checks how group, reduce and pivot texts become trees, and where their limits and ordering rules
 * refuse a text. A reduce entry that computes on top of an aggregate is split: the reduce keeps
 * the aggregate under a hidden name such as %h0, and a show above it does the rest of the
 * calculation. A pivot that follows has to reach through that show and rebuild it for its own
 * columns. The last test drives the two helpers for such column references directly, on a tree
 * built by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/expr_builders.h"
#include "lang/parse/query_verbs.h"
#include "verb_dump.h"

namespace zeq::test {
namespace {

// With `group/ranges [start: d]` one column serves both ends and becomes the keys d_start and
// d_end. If start: and end: are both given, they keep their own names and go last, whatever their
// written place: `[gap: 2 client end: o.e start: o.s]` gives client, o.s, o.e. In the computed
// cases the show repeats the keys by their output names, so t.region is read back as region.
const TreeCase kGroupTrees[] = {
    {"from t group [region] reduce [n: count()]", "(reduce scan:t [n=count()] group[region])"},
    {"from t group [region]\n\n  reduce [n: count()]", "(reduce scan:t [n=count()] group[region])"},
    {"from t group [t.region exact(sku) exact(o.id) y: x + 1] reduce [n: count()]",
     "(reduce scan:t [n=count()] group[t.region sku:(call:exact sku) id:(call:exact o.id) y:(+ x 1)])"},
    {"from t group [a: x b: y] reduce [n: count()]", "(reduce scan:t [n=count()] group[a:x b:y])"},
    {"from t group [start: d] reduce [n: count()]", "(reduce scan:t [n=count()] group[start:d])"},
    {"from t group [exact] reduce [n: count()]", "(reduce scan:t [n=count()] group[exact])"},
    {"from t group [\n  a\n  b\n] reduce [n: count()]", "(reduce scan:t [n=count()] group[a b])"},
    // Ranges: the options become the last two keys, bit 0 and the gap.
    {"from t group/ranges [start: d] reduce [n: count()]", "(reduce/1 scan:t [n=count()] group[d_start:d d_end:d])"},
    {"from t group/ranges [start: s end: e gap: 1] reduce [n: count()]",
     "(reduce/1 scan:t [n=count()] group[s e] gap=1)"},
    {"from t group/ranges [gap: 2 client end: o.e start: o.s] reduce [n: count()]",
     "(reduce/1 scan:t [n=count()] group[client o.s o.e] gap=2)"},
    // Computed entries: a show of the named keys and the entries.
    {"from t group [region] reduce [r: round/to(avg(x), 2)]",
     "(show (reduce scan:t [%h0=avg(x)] group[region]) region=region r=(call:round/2 %h0 2))"},
    {"from t group [t.region exact(sku) z: 1] reduce [n: count() r: round(avg(x))]",
     "(show (reduce scan:t [n=count() %h0=avg(x)] group[t.region sku:(call:exact sku) z:1]) region=region sku=sku "
     "z=z n=n r=(call:round %h0))"},
    {"from t group/ranges [start: d] reduce [r: round(avg(x))]",
     "(show (reduce/1 scan:t [%h0=avg(x)] group[d_start:d d_end:d]) d_start=d_start d_end=d_end r=(call:round %h0))"},
};

TEST(Group, TreeShapes) {
  for (const TreeCase& c : kGroupTrees) EXPECT_EQ(verb_tree(c.text), c.tree) << c.text;
}

// Gives k0 to k(n-1), with a space before each name, so another key can be appended directly.
std::string keys(uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += " k" + std::to_string(i);
  return s;
}

TEST(Group, KeyLimits) {
  EXPECT_TRUE(parse_verbs_text("from t group [" + keys(32) + "] reduce [n: count()]").ok);
  std::string text = "from t group [" + keys(32) + " k32] reduce [n: count()]";
  VerbOutcome o = parse_verbs_text(text);
  EXPECT_EQ(o.code, 10005);
  // The + 1 steps over the space in the search text, so the expected offset is that of the 33rd
  // key itself.
  EXPECT_EQ(o.start, text.find(" k32]") + 1);
  // Ranges: 30 written keys and the two range keys.
  o = parse_verbs_text("from t group/ranges [" + keys(30) + " start: d] reduce [n: count()]");
  ASSERT_TRUE(o.ok);
  EXPECT_NE(o.tree.find("k29 d_start:d d_end:d]"), std::string::npos);
  text = "from t group/ranges [" + keys(31) + " start: d] reduce [n: count()]";
  o = parse_verbs_text(text);
  EXPECT_EQ(o.code, 10005);
  // Here the error points at the group verb (offset 7, after `from t `) and not at a key: 31
  // written keys plus the two range keys make 33, one over the limit of 32.
  EXPECT_EQ(o.start, 7u);
  EXPECT_EQ(o.message, "group/ranges takes at most 30 keys besides start: and end:");
}

// A computed cell moves its outer calculation above the pivot. For `r: sum(a) / count() * x` the
// reduce keeps %c0, the pivot spreads %c0 over the columns a and 7, and the show multiplies each
// of them by x. Other group keys such as region pass through the show, while the by: column is
// gone. A plain cell needs no show, even if the reduce holds a hidden aggregate. Repeated cols:
// lists add up, but a repeated by: replaces the earlier one.
const TreeCase kPivotTrees[] = {
    {"from t group [k] reduce [n: count()] pivot [by: k cols: [a]]",
     "(pivot (reduce scan:t [n=count()] group[k]) by=k cols[\"a\":a])"},
    {"from t group [k] reduce [n: count()] pivot [by: k cols: [2024 \"north\" n: \"\" blank: \"\" true none x: 5 "
     "2024-01-02 \"a\\tb\"]]",
     "(pivot (reduce scan:t [n=count()] group[k]) by=k cols[2024:2024 \"north\":north \"\":n \"\":blank true:true "
     "none:none 5:x date:2460312:2024-01-02 \"a\tb\":a\tb])"},
    {"from t group [k] reduce [n: count()]\n  pivot [\n  by: j by: k\n  cols: [a\n b]\n  cols: [c] cell: n\n]",
     "(pivot (reduce scan:t [n=count()] group[k]) by=k cell=n cols[\"a\":a \"b\":b \"c\":c])"},
    // A computed cell is computed per output column.
    {"from t group [k region] reduce [n: count() r: round/to(avg(x), 2)] pivot [by: k cols: [a b] cell: r]",
     "(show (pivot (reduce scan:t [n=count() %h0=avg(x)] group[k region]) by=k cell=%h0 cols[\"a\":a \"b\":b]) "
     "region=region a=(call:round/2 a 2) b=(call:round/2 b 2))"},
    {"from t group [k region] reduce [n: count() r: round/to(avg(x), 2)] pivot [by: k cols: [a b] cell: n]",
     "(pivot (reduce scan:t [n=count() %h0=avg(x)] group[k region]) by=k cell=n cols[\"a\":a \"b\":b])"},
    {"from t group [k region] reduce [n: count() r: round/to(avg(x), 2)] pivot [by: k cols: [a b]]",
     "(pivot (reduce scan:t [n=count() %h0=avg(x)] group[k region]) by=k cell=n cols[\"a\":a \"b\":b])"},
    {"from t group [k] reduce [r: sum(a) / count() * x] pivot [by: k cols: [a 7] cell: r]",
     "(show (pivot (reduce scan:t [%c0={sum(a) count() /}] group[k]) by=k cell=%c0 cols[\"a\":a 7:7]) "
     "a=(* a x) 7=(* 7 x))"},
    {"from t group [k] reduce [r: round(avg(x))] pivot [by: k cols: [a]] sort [a desc]",
     "(sort (show (pivot (reduce scan:t [%h0=avg(x)] group[k]) by=k cell=%h0 cols[\"a\":a]) a=(call:round a)) "
     "a:desc)"},
};

TEST(Pivot, TreeShapes) {
  for (const TreeCase& c : kPivotTrees) EXPECT_EQ(verb_tree(c.text), c.tree) << c.text;
}

TEST(Pivot, SixtyFourColumns) {
  std::string cols;
  for (int i = 0; i < 64; ++i) cols += " c" + std::to_string(i);
  EXPECT_TRUE(parse_verbs_text("from t group [k] reduce [n: count()] pivot [by: k cols: [" + cols + "]]").ok);
  std::string text = "from t group [k] reduce [n: count()] pivot [by: k cols: [" + cols + "] cols: [d \"e\"]]";
  VerbOutcome o = parse_verbs_text(text);
  // The limit counts columns over all cols: lists together: c0 to c63 use up the 64 places, and d
  // in the second list is refused.
  EXPECT_EQ(o.code, 12511);
  EXPECT_EQ(o.start, text.find("d \"e\""));  // the 65th
}

TEST(Pivot, OnlyRightAfterItsReduce) {
  // The show of a computed reduce counts only as long as nothing stands between.
  for (const char* text : {
           "from t group [k] reduce [n: count()] show [k n] pivot [by: k cols: [a]]",
           "from t group [k] reduce [r: round(avg(x))] where [r > 1] pivot [by: k cols: [a]]",
           "from t group [k] reduce [r: round(avg(x))] show [k r] pivot [by: k cols: [a]]",
           "from t reduce [r: round(avg(x))] pivot [by: k cols: [a]]",
           "from t append [from u group [k] reduce [r: round(avg(x))]] pivot [by: k cols: [a]]",
       }) {
    // The five texts put a show, a where or another show in between, leave out the group, or hide
    // the grouped reduce inside the brackets of an append.
    EXPECT_EQ(parse_verbs_text(text).code, 12508) << text;
  }
}

TEST(Pivot, CellRefsAndRenames) {
  // Built by hand: the parser never writes a name with '%'.
  ExprNode* a = new_column_name_node("%h0");
  // A second node with the same name, so that one reference can sit directly under the sum and the
  // other inside a call argument.
  ExprNode* b = new_column_name_node("%h0");
  ExprNode* n = new_column_name_node("n");
  ExprNode* k = new_column_name_node("k");
  ExprNode* sum = new_expr_node(NodeKind::add);
  sum->left = a;
  sum->right = new_call_node_list(static_cast<uint16_t>(BuiltinFunction::power), 1, &b);
  ExprNode* tree = new_either_node(k, sum, n);
  ExprNode* reduce = new_expr_node(NodeKind::reduce);
  // The reduce has one entry, named n, so that the n in the tree has something to refer to. %h0
  // has no entry here.
  ASSERT_TRUE(reduce_node_add_entry(reduce, 0, nullptr));
  ASSERT_TRUE(reduce_node_set_entry_name(reduce, "n"));
  CellRefs refs;
  scan_cell_refs(tree, reduce, "k", 1, &refs);
  // k matches the by: name passed in, which sets by_key and leaves k out of the count of 2.
  EXPECT_TRUE(refs.by_key);
  EXPECT_EQ(std::string(refs.aggregate, refs.aggregate_length), "%h0");
  EXPECT_EQ(refs.count, 2u);  // %h0 twice, then n
  // The numbers are the byte lengths of the two names. The new name is longer than the old one,
  // and both references must change, including the one in the call.
  rename_column_refs(tree, "%h0", 3, "north", 5);
  EXPECT_EQ(dump(tree), "(either k (+ north (call:power north)) n)");
  free_expr_tree(tree);
  // The reduce was passed to the scan but never linked into the tree, so it needs a free of its
  // own.
  free_expr_tree(reduce);
}

}  // namespace
}  // namespace zeq::test
