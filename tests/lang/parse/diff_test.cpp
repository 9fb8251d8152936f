/*
 * Feeds diff statements to the parser and checks what comes back in three ways: as a printed tree,
 * as the raw fields of the two-source record, and as an error code with its offset. The tree table
 * covers the shapes a diff may take, including bracketed queries as sides and verbs that follow
 * it. The remaining tests cover what a printed tree does not show: values left for later stages,
 * the limits on keys and precisions, and the cap on nesting.
 */
#include <gtest/gtest.h>

#include <string>

#include "verb_dump.h"

namespace zeq::test {
namespace {

// Keys and precisions may be mixed in the brackets, yet each group keeps its written order:
// `[precision: 1s k precision: 5 exact(j)]` gives keys k and j!, then the precisions 1s
// (1000000000 nanoseconds) and 5. Empty brackets give whole=1. In the append error, offset 15 is
// the word diff just inside the bracket.
const TreeCase kDiffTrees[] = {
    {"diff a b [id]", "(diff scan:a scan:b keys[id] whole=0)"},
    {"diff a b []", "(diff scan:a scan:b keys[] whole=1)"},
    {"diff a b [id exact(code) precision: 0.01]", "(diff scan:a scan:b keys[id code!] whole=0 prec[:#0.01])"},
    {"diff a b [id precision: [price: 0.5 due: 1d]]",
     "(diff scan:a scan:b keys[id] whole=0 prec[price:#0.5 due:interval:86400000000000])"},
    {"diff a b [precision: 1s k precision: 5 exact(j)]",
     "(diff scan:a scan:b keys[k j!] whole=0 prec[:interval:1000000000 :5])"},
    {"diff/all a b [k]", "(diff/1 scan:a scan:b keys[k] whole=0)"},
    {"diff [from a where [x > 1]] b [k]", "(diff (where scan:a (> x 1)) scan:b keys[k] whole=0)"},
    {"diff\n  [\n  from a\n  ]\n  [from b show [k]]\n  [\n  k\n  precision: [\n  x: 2\n  ]\n  ]",
     "(diff scan:a (show scan:b k=k) keys[k] whole=0 prec[x:2])"},
    {"diff _history b [k]", "(diff scan:_history scan:b keys[k] whole=0)"},
    {"diff a b [k] where [diff.x > 1] take 3", "(take 3 0 (where (diff scan:a scan:b keys[k] whole=0) (> diff.x 1)))"},
    {"from t append [diff a b [k]]", "error 10005 at 15: append takes a query in brackets: append [from t show [...]]"},
    {"diff [from a append [from c]] [from b] [k]", "(diff (append scan:a scan:c) scan:b keys[k] whole=0)"},
};

TEST(Diff, TreeShapes) {
  for (const TreeCase& c : kDiffTrees) EXPECT_EQ(verb_tree(c.text), c.tree) << c.text;
}

TEST(Diff, RecordFields) {
  const char text[] = "diff/all a b [k1 exact(k2) precision: [p: 3]]";
  Parser p;
  // The length is passed without the terminating zero of the array, so sizeof gives one too many.
  parser_init(&p, text, sizeof(text) - 1);
  Statement st;
  ASSERT_TRUE(parse_statement(&p, &st));
  const ExprNode* stage = st.pipeline;
  ASSERT_EQ(stage->kind, NodeKind::two_source);
  EXPECT_EQ(stage->flags, 1u);
  const TwoSourceSpec* spec = stage->two_source;
  EXPECT_EQ(spec->append, 0);
  EXPECT_EQ(spec->whole_rows, 0);
  ASSERT_EQ(spec->key_count, 2);
  EXPECT_EQ(std::string(spec->keys[1].name), "k2");
  EXPECT_EQ(spec->keys[1].length, 2);
  EXPECT_EQ(spec->key_exact[0], 0);
  EXPECT_EQ(spec->key_exact[1], 1);
  ASSERT_EQ(spec->precision_count, 1);
  EXPECT_EQ(spec->precision_names[0].length, 1);
  EXPECT_EQ(spec->precision_values[0]->kind, NodeKind::literal);
  EXPECT_EQ(spec->compared_count, 0);
  // Parsing alone leaves the comparison data unfilled: compared_count is 0, the precision slots
  // are -1 and the left key indexes are 0.
  for (int16_t slot : spec->precision_slot) EXPECT_EQ(slot, -1);
  for (int16_t index : spec->left_key_index) EXPECT_EQ(index, 0);
  free_statement(&st);
}

TEST(Diff, SixteenKeysAndSixtyFourPrecisions) {
  std::string keys;
  for (int i = 0; i < 16; ++i) keys += " k" + std::to_string(i);
  EXPECT_TRUE(parse_verbs_text("diff a b [" + keys + "]").ok);
  // k0 to k15 fill the 16 places, so the exact key is the 17th. The error points at the name
  // inside exact(...), not at the word exact.
  std::string text = "diff a b [" + keys + " exact(k16)]";
  VerbOutcome o = parse_verbs_text(text);
  EXPECT_EQ(o.code, 10005);
  EXPECT_EQ(o.start, text.find("k16"));
  EXPECT_EQ(o.message, "a diff key has at most 16 columns");

  std::string precisions;
  for (int i = 0; i < 64; ++i) precisions += " p" + std::to_string(i) + ": 1";
  EXPECT_TRUE(parse_verbs_text("diff a b [k precision: [" + precisions + "]]").ok);
  text = "diff a b [k precision: [" + precisions + "] precision: 2]";
  o = parse_verbs_text(text);
  EXPECT_EQ(o.code, 10005);
  // Named and unnamed precisions share one limit of 64. The text holds the word precision twice,
  // and rfind picks the second, which is the 65th entry.
  EXPECT_EQ(o.start, text.rfind("precision"));
  EXPECT_EQ(o.message, "too many precision entries");
  text = "diff a b [k precision: [" + precisions + " p64: 1]]";
  o = parse_verbs_text(text);
  EXPECT_EQ(o.start, text.find("p64"));
  EXPECT_EQ(o.message, "too many precision entries");
}

TEST(Diff, NestedSidesStopAtTheDepthCap) {
  std::string text = "diff ";
  // The brackets are left open on purpose: 10008 has to come from the nesting, before the parser
  // gets to the missing ends.
  for (int i = 0; i < 2000; ++i) text += "[from a append ";
  VerbOutcome o = parse_verbs_text(text);
  EXPECT_EQ(o.code, 10008);
}

}  // namespace
}  // namespace zeq::test
