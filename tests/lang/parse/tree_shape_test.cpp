/*
 * Feeds query texts to the parser and compares the tree it builds, dumped as an S-expression, with
 * the expected text. Three tables each run through a loop: conditions by where_tree, values by
 * show_tree, whole statements by parse_text, which also reports success and the error. Two more
 * tests call parser_init and parse_statement themselves and look at the nodes: addresses, operator
 * codes, value kinds and packed payloads. In those two the nodes must be read before
 * free_statement, and the text must outlive the statement, because a string value can point into
 * it.
 */
#include <gtest/gtest.h>

#include <string>

#include "lang_test_util.h"

namespace zeq::test {
namespace {

// One row shared by the three tables below. What the text stands for depends on the table: a bare
// condition, a bare value or a full statement, so a row moved to another table will not parse as
// it did.
struct ShapeCase {
  // Also streamed into the expectations, so that a failing row is identified by its query and not
  // by an index.
  const char* text;
  // The dump is prefix notation with the operator first. A # precedes numbers with a fraction or
  // an exponent, and the two whole numbers here that exceed the signed 64-bit range, such as
  // 10000000000000000000. A column written this.table.column ends in an exclamation mark: this.t.c
  // gives t.c!.
  const char* tree;
};

// Conditions, as they stand in `from t where [...]`.
const ShapeCase kConditions[] = {
    {"a in [1.5, 2]", "(or (= a #1.5) (= a 2))"},
    {"a in [\"x\", \"y\", 3]", "(in a [\"x\" \"y\" 3])"},
    {"a in [b, 1]", "(or (= a b) (= a 1))"},
    {"a in [1, b, 2]", "(or (or (= a 1) (= a b)) (= a 2))"},
    {"a in [1, 2,]", "(in a [1 2])"},
    {"a in [\n  1,\n  2\n]", "(in a [1 2])"},
    {"a in [true, none, 2024-01-01]", "(in a [true none date:2460311])"},
    {"a not in [1, 2]", "(not (in a [1 2]))"},
    {"a in [from u show [k]]", "(in a [(show scan:u k=k)])"},
    {"a not in [from u where [b = 1]]", "(not (in a [(where scan:u (= b 1))]))"},
    {"t.a in [1.5]", "(= t.a #1.5)"},
    {"a + 1 in [b]", "(= (+ a 1) b)"},
    {"a between 1 and 5", "(and (>= a 1) (<= a 5))"},
    {"this.t.c between 1 and 5", "(and (>= t.c! 1) (<= t.c! 5))"},
    {"a between b + 1 and c * 2", "(and (>= a (+ b 1)) (<= a (* c 2)))"},
    {"x or y and z", "(or x (and y z))"},
    {"not x = 1", "(not (= x 1))"},
    {"not not x", "(not (not x))"},
    {"x - y - z", "(- (- x y) z)"},
    {"5-3", "(- 5 3)"},
    {"x-1 = 2", "(= x-1 2)"},
    {"-x * y", "(* (neg x) y)"},
    {"- -x", "(neg (neg x))"},
    {"(x or y) and z", "(and (or x y) z)"},
    {"a % 2 != 0", "(!= (% a 2) 0)"},
    {"a <= b", "(<= a b)"},
    {"a not b", "(and a (not b))"},
    {"y or z", "(or y z)"},
    {"(y or z) x", "(and (or y z) x)"},
    {"a b c", "(and (and a b) c)"},
    {"p within [lat: [20, 10] lon: [40, 30]]", "(call:geo-within p geo:10.000000,30.000000 geo:20.000000,40.000000)"},
    {"p within [lat: [10, 20] lon: [30, 40]]", "(call:geo-within p geo:10.000000,30.000000 geo:20.000000,40.000000)"},
    {"p near [center: [1, -2] radius: 1_000]", "(call:geo-near p geo:1.000000,-2.000000 geo:1000.000000,0.000000)"},
    {"p near [center: [1, 2] radius: 0]", "(call:geo-near p geo:1.000000,2.000000 geo:0.000000,0.000000)"},
    {"p inside [[0, 0] [0, 1] [1, 1]]",
     "(call:geo-inside p [geo:0.000000,0.000000 geo:0.000000,1.000000 geo:1.000000,1.000000])"},
    {"p inside [[0, 0], [0, 1], [1, 1]]",
     "(call:geo-inside p [geo:0.000000,0.000000 geo:0.000000,1.000000 geo:1.000000,1.000000])"},
    {"x = [-33.9, 18.4]", "(= x geo:-33.900000,18.400000)"},
    {"x = true y = none", "(and (= x true) (= y none))"},
    {"True = truex", "(= True truex)"},
};

// Values, as they stand in `from t show [x: ...]`.
const ShapeCase kValues[] = {
    {"cases [a then 1 b then 2 else 3]", "(either a 1 (either b 2 3))"},
    {"cases [a then 1 else 2]", "(either a 1 2)"},
    {"match y [1 then \"a\" \"k\" then \"b\" else \"c\"]", "(match y \"c\" 1->\"a\" \"k\"->\"b\")"},
    {"match y [\n  true then 1\n  none then 2\n  else 3\n]", "(match y 3 true->1 none->2)"},
    {"match y [12345678901234567 then 1 else 2]", "(match y 2 12345678901234567->1)"},
    {"choose [a b]", "(choose a b)"},
    {"choose/true [a b]", "(choose/1 a b)"},
    {"choose/positive [a\n b]", "(choose/2 a b)"},
    {"join [\"a\" b]", "(join \"a\" (cast:4 b))"},
    {"join [x y z]", "(join (join (cast:4 x) (cast:4 y)) (cast:4 z))"},
    {"join [x]", "(cast:4 x)"},
    {"either(c, then: 1, else: 2)", "(either c 1 2)"},
    {"now()", "(clock)"},
    {"today ()", "(clock/1)"},
    {"yesterday()", "(clock/2)"},
    {"today", "today"},
    {"today / 2", "(/ today 2)"},
    {"upper", "upper"},
    {"is-none", "is-none"},
    {"not-none", "not-none"},
    {"is-none(a)", "(is-none a)"},
    {"is-empty(a)", "(is-empty a)"},
    {"is-value(a)", "(is-value a)"},
    {"is-blank(a)", "(is-blank a)"},
    {"not-blank(a)", "(not-blank a)"},
    {"tab.col", "tab.col"},
    {"this.col", "this.col"},
    {"this.tab.col", "tab.col!"},
    // Built-in calls.
    {"upper(name)", "(call:upper name)"},
    {"trim(lower(a))", "(call:trim (call:lower a))"},
    {"round(a)", "(call:round a)"},
    {"round/to(a, 0.05)", "(call:round/2 a #0.05)"},
    {"round/step(a, 5)", "(call:round/4 a 5)"},
    {"floor/step(a, 5)", "(call:floor/4 a 5)"},
    {"start-of/month(d)", "(call:start-of/2 d)"},
    {"start-of/year(d)", "(call:start-of/3 d)"},
    {"day-of(d)", "(call:day-of d)"},
    {"day-of/week(d)", "(call:day-of/1 d)"},
    {"replace(s, a, b)", "(call:replace s a b)"},
    {"replace/all(s, a, b)", "(call:replace/1 s a b)"},
    {"split-part(s, \",\", 2)", "(call:split-part s \",\" 2)"},
    {"to-date(a)", "(cast:5 a)"},
    {"to-string(a)", "(cast:4 a)"},
    {"to-datetime(a)", "(cast:7 a)"},
    {"contains(a, \"b\")", "(contains a \"b\")"},
    {"exact(a + b)", "(call:exact (+ a b))"},
    {"like(name, \"Vor%\")", "(like name \"Vor%\")"},
    {"like(name, \"Vor%\", typos: 2)", "(like/2 name \"Vor%\")"},
    {"compound(rate: r, periods: n, amount: a)", "(call:compound a r n)"},
    {"payment(periods: n, amount: a, rate: r)", "(call:payment a r n)"},
    {"balance(after: k, amount: a, rate: r, periods: n)", "(call:balance a r n k)"},
    {"moving-avg(a, 3)", "(call:moving-avg a 3)"},
    {"power(a, 2)", "(call:power a 2)"},
    {"is-duplicate([a b])", "(is-duplicate a b)"},
    {"is-duplicate([exact(t.sku) t.b exact(c)])", "(is-duplicate (call:exact t.sku) t.b (call:exact c))"},
    // Windows and window aggregates.
    {"avg(total, [category])", "(call:win-agg/4 total category)"},
    {"sum(a)", "(call:win-agg/1 a)"},
    {"sum (a)", "(call:win-agg/1 a)"},
    {"min(a, [t.g exact(h)])", "(call:win-agg/2 a t.g (call:exact h))"},
    {"count()", "(call:win-agg)"},
    {"count([g])", "(call:win-agg g)"},
    {"count(a)", "(call:win-agg a)"},
    {"rank(a)", "(call:rank a)"},
    {"rank(a, [c])", "(call:rank a c)"},
    {"row-number()", "(call:row-number)"},
    {"row-number([c d])", "(call:row-number c d)"},
    {"running-sum(amount, [account])", "(call:running-sum amount account)"},
    {"share(a, [r])", "(call:share a r)"},
    // Neighbours.
    {"prev(a)", "(neighbour limit=0 step=1 a)"},
    {"next(a)", "(neighbour/1 limit=0 step=1 a)"},
    {"prev(a, else: 0, step: 2)", "(neighbour limit=0 step=2 a 0)"},
    {"prev(a, step: 2, else: 0)", "(neighbour limit=0 step=2 a 0)"},
    {"prev(a, limit: 1_000)", "(neighbour limit=1000 step=1 a)"},
    {"prev(a, [region])", "(neighbour limit=0 step=1 a (= region this.region))"},
    {"prev(a, [t.region])", "(neighbour limit=0 step=1 a (= t.region t.region!))"},
    {"prev(a, [b > 1 c])", "(neighbour limit=0 step=1 a (> b 1) (= c this.c))"},
    {"prev(a, [p or q])", "(neighbour limit=0 step=1 a (or p q))"},
    {"prev(a, [a b c d e f g h])",
     "(neighbour limit=0 step=1 a (= a this.a) (= b this.b) (= c this.c) (= d this.d) (= e this.e) (= f this.f) (= "
     "g this.g) (= h this.h))"},
    // Literals.
    {"1_000", "1000"},
    {"007", "7"},
    {"10000000000000000000", "#10000000000000000000"},
    {"1234567890123456", "1234567890123456"},
    {"12345678901234560000", "#12345678901234560000"},
    {"1_000.5", "#1000.5"},
    {"0e999999999", "#0e999999999"},
    {"9.999999999999999e384", "#9.999999999999999e384"},
    {"1e-398", "#1e-398"},
    {"0.1234567890123456", "#0.1234567890123456"},
    {"2024-02-29", "date:2460370"},
    {"1970-01-01", "date:2440588"},
};

// An in-list of plain constants stays one node, but a column or a # number in it turns the whole
// list into equalities chained with or: [1, b, 2] gives (or (or (= a 1) (= a b)) (= a 2)).
// Conditions side by side are joined by and, grouping to the left. A hyphen inside a name belongs
// to it, so x-1 is one column while 5-3 subtracts. The within bounds are put in ascending order:
// lat [20, 10] and lat [10, 20] give the same low corner.
TEST(TreeShapes, Conditions) {
  for (const ShapeCase& c : kConditions) EXPECT_EQ(where_tree(c.text), c.tree) << c.text;
}

// Several forms are rewritten while parsing. A cases block becomes nested either nodes, and join
// casts each part that is not already a string: join ["a" b] casts only b. Named arguments are put
// into a fixed order, so compound(rate: r, periods: n, amount: a) dumps as a r n. Words such as
// today or upper are calls only when parentheses follow; alone they are columns. In prev, a bare
// column in the brackets becomes an equality with this row, [region] giving (= region
// this.region), while a comparison is kept as written.
TEST(TreeShapes, Values) {
  for (const ShapeCase& c : kValues) EXPECT_EQ(show_tree(c.text), c.tree) << c.text;
}

// Whole statements. The last stage is the outermost node, so from, where, sort, take reads from
// the inside out in the tree. The numbers of take are count, then skip: take 1_000 skip 20 gives
// 1000 20, and a missing skip gives 0. A show item without a label is named after its column,
// t.price as price and exact(name) as name. Text from a semicolon to the line end leaves no trace
// in the tree.
const ShapeCase kPipelines[] = {
    {"from orders where [a = 1] sort [a asc b desc] take 10",
     "(take 10 0 (sort (where scan:orders (= a 1)) a:asc b:desc))"},
    {"from orders\n  where [a = 1]\n\n  take 1_000 skip 20", "(take 1000 20 (where scan:orders (= a 1)))"},
    {"from _history", "scan:_history"},
    {"from orders ; open ones\r\n  where [a = 1] ; first\r\n", "(where scan:orders (= a 1))"},
    {"from t show/unique [a]", "(distinct (show scan:t a=a))"},
    {"from t show [t.price exact(name) n: 1]", "(show scan:t price=t.price name=(call:exact name) n=1)"},
    {"from t show [a: x  b: x]", "(show scan:t a=x b=x)"},
    {"from t show [m: mask/stars(name, between: [\"a\" \"z\"])]", "(show scan:t m=(call:mask/6 name \"a\" \"z\"))"},
    {"from t show [m: mask/stable(u.name)]", "(show scan:t m=(call:mask/1 u.name))"},
    {"from t show [m: mask/stars(name, before: \"@\")]", "(show scan:t m=(call:mask/2 name \"@\"))"},
    {"from t follow customers.orders", "(follow customers.orders scan:t)"},
    {"from t follow orders", "(follow orders scan:t)"},
    {"from t follow/back orders", "(follow/1 orders scan:t)"},
    {"from t with/any orders []", "(with orders scan:t)"},
    {"from t with/none-back c.orders [\n a = 1\n]", "(with/3 c.orders scan:t (= a 1))"},
    {"from t with/none o [a b]", "(with/1 o scan:t (and a b))"},
    {"from t where [a in [from u where [b in [from v]]]]", "(where scan:t (in a [(where scan:u (in b [scan:v]))]))"},
};

TEST(TreeShapes, Pipelines) {
  for (const ShapeCase& c : kPipelines) {
    Outcome o = parse_text(c.text);
    // This expectation does not stop the loop, so a row that fails to parse prints its error code
    // and message here and the later rows still run.
    EXPECT_TRUE(o.ok) << c.text << ": " << o.code << " " << o.shown;
    EXPECT_EQ(o.tree, c.tree) << c.text;
  }
}

// The two column nodes of between are separate nodes, so that freeing one never touches the other.
TEST(TreeShapes, BetweenCopiesTheColumn) {
  Parser p;
  const char text[] = "from t where [a between 1 and 5]";
  // The length passed on leaves out the terminating zero, which sizeof counts.
  parser_init(&p, text, sizeof(text) - 1);
  Statement st;
  ASSERT_TRUE(parse_statement(&p, &st));
  // The pipeline points at its last stage, here the where, and that node keeps its condition in
  // left.
  const ExprNode* cond = st.pipeline->left;
  ASSERT_EQ(cond->kind, NodeKind::logical_and);
  EXPECT_NE(cond->left->left, cond->right->left);
  // The left comparison is the lower bound and the right one the upper, as in the table row (and
  // (>= a 1) (<= a 5)), so 3 is the code of >= and 5 that of <=.
  EXPECT_EQ(cond->left->op, 3);
  EXPECT_EQ(cond->right->op, 5);
  free_statement(&st);
  free_statement(&st);  // twice is harmless
}

// Ten literals in one statement, each checked for kind and packed form. The indices below follow
// the columns a to j, so a literal inserted in the middle shifts all the later checks.
TEST(TreeShapes, LiteralRepresentation) {
  Parser p;
  const char text[] =
      "from t where [a = \"plain\" b = \"a\\tb\" c = x\"0aFF\" d = 12:30:05 e = 2024-01-01T00:30:00+01:00 "
      "f = 2024-01-01T12:00:00.5 g = 2024-01-01T12:00:00.123456 h = 2024-01-01T12:00:00Z i = 90m j = x\"\"]";
  parser_init(&p, text, sizeof(text) - 1);
  Statement st;
  ASSERT_TRUE(parse_statement(&p, &st)) << parser_error_text(&p);
  // These pointers refer to nodes of the statement and are valid only until free_statement.
  std::vector<const ExprNode*> literals;
  // An explicit stack walks the nested and nodes down to the ten comparisons.
  std::vector<const ExprNode*> stack = {st.pipeline->left};
  while (!stack.empty()) {
    const ExprNode* n = stack.back();
    stack.pop_back();
    if (n->kind == NodeKind::logical_and) {
      // The right side is pushed first so that the left is popped first, which keeps the literals
      // in source order.
      stack.push_back(n->right);
      stack.push_back(n->left);
    } else {
      literals.push_back(n->right);
    }
  }
  // An assertion rather than an expectation, because the fixed indices below would read past the
  // vector if a literal were lost.
  ASSERT_EQ(literals.size(), 10u);
  const Value& plain = literals[0]->value;
  EXPECT_EQ(plain.owned, 0);
  // Offset 19 is the p of plain, just after the opening quote at 18, so the bytes were not copied.
  EXPECT_EQ(value_bytes(plain), text + 19);  // borrowed from the statement text
  const Value& escaped = literals[1]->value;
  // The query holds a backslash and a t where the value holds one tab, so the value cannot point
  // into the text and owns its bytes.
  EXPECT_EQ(escaped.owned, 1);
  EXPECT_EQ(std::string(value_bytes(escaped), escaped.payload), "a\tb");
  const Value& blob = literals[2]->value;
  EXPECT_EQ(blob.kind, ValueKind::blob);
  EXPECT_EQ(blob.payload, 2u);
  // The cast is needed where char is signed: the byte would otherwise compare as -1 and not as
  // 255.
  EXPECT_EQ(static_cast<unsigned char>(value_bytes(blob)[1]), 0xFF);
  // A time is packed with the hour in the lowest byte, then the minute, then the second.
  EXPECT_EQ(literals[3]->value.payload, 12u | (30u << 8) | (5u << 16));
  const Value& shifted = literals[4]->value;
  EXPECT_EQ(shifted.kind, ValueKind::datetime);
  // The literal is converted by its offset: 00:30 at +01:00 is 23:30 on the day before, so 2460311
  // for 2024-01-01 drops to 2460310. The day number fills the low 32 bits, the hour the next 8 and
  // the minute the 8 after that.
  EXPECT_EQ(static_cast<int32_t>(shifted.payload & 0xFFFFFFFF), 2460310);  // 2023-12-31
  EXPECT_EQ((shifted.payload >> 32) & 0xFF, 23u);
  EXPECT_EQ((shifted.payload >> 40) & 0xFF, 30u);
  EXPECT_EQ(literals[4]->zone_given, 1);
  EXPECT_EQ(literals[5]->value.kind, ValueKind::datetime_ms);
  // The fraction is scaled to the unit of the kind: .5 is 500 milliseconds, while the six digits
  // of .123456 need the finer kind and become 123456000 nanoseconds.
  EXPECT_EQ(literals[5]->value.data, 500u);
  EXPECT_EQ(literals[5]->zone_given, 0);
  EXPECT_EQ(literals[6]->value.kind, ValueKind::datetime_ns);
  EXPECT_EQ(literals[6]->value.data, 123456000u);
  // Z counts as a given zone just as an offset does, but leaves the hour at 12.
  EXPECT_EQ(literals[7]->zone_given, 1);
  EXPECT_EQ((literals[7]->value.payload >> 32) & 0xFF, 12u);
  EXPECT_EQ(literals[8]->value.kind, ValueKind::interval);
  // Intervals are counted in nanoseconds: 90 minutes of 60,000,000,000 each.
  EXPECT_EQ(literals[8]->value.payload, 90ull * 60'000'000'000ull);
  EXPECT_EQ(literals[9]->value.kind, ValueKind::blob);
  EXPECT_EQ(literals[9]->value.payload, 0u);
  // An empty blob has length 0 but still a pointer that is not null.
  EXPECT_NE(value_bytes(literals[9]->value), nullptr);
  free_statement(&st);
}

}  // namespace
}  // namespace zeq::test
