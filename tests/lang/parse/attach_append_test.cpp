#include <gtest/gtest.h>

#include <string>

#include "core/expr_builders.h"
#include "lang/parse/query_verbs.h"
#include "verb_dump.h"

namespace zeq::test {
namespace {

const TreeCase kAttachTrees[] = {
    // Along a link: flags bit 1, bit 0 for left.
    {"from orders attach customers", "(attach/2 scan:orders customers)"},
    {"from t attach orders.customer", "(attach/2 scan:t orders.customer)"},
    {"from t attach/inner customers", "(attach/2 scan:t customers)"},
    {"from t attach/left customers", "(attach/3 scan:t customers)"},
    {"from t attach customers where [customers.name = \"x\"]",
     "(where (attach/2 scan:t customers) (= customers.name \"x\"))"},
    // On values: the first pair in the node, the others in its key list, in written order.
    {"from orders attach customers [orders.customer_id = customers.id]",
     "(attach/0 scan:orders customers orders.customer_id=customers.id)"},
    {"from orders attach/left customers [orders.customer_id = customers.id]",
     "(attach/1 scan:orders customers orders.customer_id=customers.id)"},
    {"from a attach b [a.x = b.x and a.y = b.y]", "(attach/0 scan:a b a.x=b.x a.y=b.y)"},
    {"from a attach b [a.x = b.x  a.y = b.y]", "(attach/0 scan:a b a.x=b.x a.y=b.y)"},
    {"from a attach b [\n  a.x >= b.lo\n  a.x < b.hi and a.k != b.k\n]",
     "(attach/0 scan:a b a.x>=b.lo a.x<b.hi a.k!=b.k)"},
    {"from a attach b [a.x = b.x] attach c [b.y <= c.y]", "(attach/0 (attach/0 scan:a b a.x=b.x) c b.y<=c.y)"},
    // append: a two-source stage marked as append, whole rows, no keys.
    {"from t append [from t2 show [a]]", "(append scan:t (show scan:t2 a=a))"},
    {"from t append\n  [\n  from t2\n  where [x > 1]\n  ]\n  take 5",
     "(take 5 0 (append scan:t (where scan:t2 (> x 1))))"},
    {"from t append [from u append [from v]]", "(append scan:t (append scan:u scan:v))"},
};

TEST(AttachAppend, TreeShapes) {
  for (const TreeCase& c : kAttachTrees) EXPECT_EQ(verb_tree(c.text), c.tree) << c.text;
}

TEST(AttachAppend, EightConditionsAndNoMore) {
  std::string conditions;
  for (int i = 0; i < 8; ++i) conditions += " a.x" + std::to_string(i) + " = b.x";
  VerbOutcome o = parse_verbs_text("from a attach b [" + conditions + "]");
  ASSERT_TRUE(o.ok);
  EXPECT_NE(o.tree.find("a.x0=b.x a.x1=b.x"), std::string::npos);
  EXPECT_NE(o.tree.find("a.x7=b.x)"), std::string::npos);
  std::string text = "from a attach b [" + conditions + " and a.z = b.z]";
  o = parse_verbs_text(text);
  EXPECT_EQ(o.code, 12403);
  EXPECT_EQ(o.start, text.find('['));
  EXPECT_EQ(o.message, "");
}

TEST(AttachAppend, AppendStageRecord) {
  const char text[] = "from t append [from u]";
  Parser p;
  parser_init(&p, text, sizeof(text) - 1);
  Statement st;
  ASSERT_TRUE(parse_statement(&p, &st));
  const ExprNode* stage = st.pipeline;
  ASSERT_EQ(stage->kind, NodeKind::two_source);
  EXPECT_EQ(stage->flags, 0u);
  EXPECT_EQ(stage->input, nullptr);
  const TwoSourceSpec* spec = stage->two_source;
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->append, 1);
  EXPECT_EQ(spec->whole_rows, 1);
  EXPECT_EQ(spec->key_count, 0);
  EXPECT_EQ(spec->precision_count, 0);
  for (int16_t slot : spec->precision_slot) EXPECT_EQ(slot, -1);
  EXPECT_EQ(dump_stage(spec->left), "scan:t");
  EXPECT_EQ(dump_stage(spec->right), "scan:u");
  free_statement(&st);
}

TEST(AttachAppend, CollectJoinComparisons) {
  auto cmp = [](const char* l, const char* r) {
    ExprNode* n = new_expr_node(NodeKind::compare);
    n->left = new_column_name_node(l);
    n->right = new_column_name_node(r);
    return n;
  };
  // ((c1 and c2) and (c3 and c4)) comes out left before right.
  ExprNode* tree = new_and_node(new_and_node(cmp("a", "b"), cmp("c", "d")), new_and_node(cmp("e", "f"), cmp("g", "h")));
  ExprNode* out[8];
  uint32_t count = 0;
  ASSERT_TRUE(collect_join_comparisons(tree, out, &count, 8));
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(out[0]->left->name[0], 'a');
  EXPECT_EQ(out[3]->left->name[0], 'g');
  count = 0;
  EXPECT_FALSE(collect_join_comparisons(tree, out, &count, 3));
  ExprNode* with_or = new_and_node(cmp("a", "b"), new_expr_node(NodeKind::logical_or));
  count = 0;
  EXPECT_FALSE(collect_join_comparisons(with_or, out, &count, 8));
  ExprNode* missing = new_and_node(cmp("a", "b"), nullptr);
  count = 0;
  EXPECT_FALSE(collect_join_comparisons(missing, out, &count, 8));
  free_expr_tree(tree);
  free_expr_tree(with_or);
  free_expr_tree(missing);
}

}  // namespace
}  // namespace zeq::test
