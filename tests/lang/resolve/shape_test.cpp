// Resolved shapes that the planner relies on: show items substituted into
// later stages, item references inside a show, views spliced over their
// scans, links and attach pairs written into the stage nodes, output columns
// of reduce and pivot, statement targets, and the kind of every built-in.
#include <gtest/gtest.h>

#include <string>

#include "core/expr_builders.h"
#include "lang/resolve/bind.h"
#include "lang/resolve/typing.h"
#include "test_util.h"

namespace zeq::test {
namespace {

// customers 1, orders 2, tags 3.
constexpr const char kShop[] = R"(
table customers: id number, name text, since date, city text, vip bool, town text
table orders: id number, total number, qty number, placed date, at datetime, t time, status text, pos geo, customer_id number, customer_link -> customers, tags_link -> tags
table tags: id number, label text, parent_link -> tags
view big_orders: from orders where [total > 100]
view open_orders: from orders where [status = "open"]
view outer_view: from big_orders where [qty > 1]
view counted: from orders group [status] reduce [n: count()]
)";

// Parses, then resolves, one statement and expects code 0 from both steps, so each test can go
// straight to the tree. The tree is read through st, which frees it, so node pointers taken from
// r.st must not outlive the Resolved. With check false the call is resolve_statement instead of
// resolve_and_check, but success is still expected.
struct Resolved {
  explicit Resolved(SchemaFixture& fixture, std::string_view text, bool check = true) : st(text) {
    EXPECT_TRUE(st.parsed()) << text;
    // The expectation above only records the failure, since a constructor cannot use the fatal
    // ASSERT forms. This return keeps an unparsed statement away from the resolver and leaves
    // result at its zero value.
    if (!st.parsed()) return;
    fixture.begin_statement();
    result = check ? resolve_and_check(st.get(), fixture.provider()) : resolve_statement(st.get(), fixture.provider());
    EXPECT_EQ(static_cast<int>(result.code), 0)
        << text << ": " << (result.subject ? result.subject : "") << " " << result.message;
  }
  ParsedStatement st;
  ResolveResult result{};
};

// A later stage gets its own copy of the item expression. The printed ~ stands only on the root of
// the copy: the expanded `qty + 1` inside carries no mark of its own.
TEST(Shapes, ShowItemsAreSubstitutedIntoTheWhereThatNamesThem) {
  SchemaFixture fx(kShop);
  Resolved r(fx, "from orders show [a: qty + 1  b: a * 2] where [b > 3]");
  const ExprNode* where = r.st.pipeline();
  ASSERT_EQ(where->kind, NodeKind::where);
  // b stands for a copy of `a * 2` whose item reference to a is expanded.
  EXPECT_EQ(bound(where->left), "(> ~(* (+ qty@2.2 1) 2) 3)");
  // Inside the show, item b reads item a's value.
  const ExprNode* show = where->input;
  // #0 is the index of item a in the same show. The copy made for the where above does not alter
  // this tree, which still holds the reference.
  EXPECT_EQ(bound(show->show_items.items[1].expression), "(* #0 2)");
  // The reference node carries the kind of the item it points to, so later typing need not look
  // the item up.
  EXPECT_EQ(show->show_items.items[1].expression->left->value_kind, static_cast<uint8_t>(ValueKind::number));
}

// The root of a pipeline is its last stage and input leads to the one before, so sort->input is
// the where and the take lies below that. Both stages name net and each gets a copy.
TEST(Shapes, SubstitutionWorksAcrossTakeWhereAndSort) {
  SchemaFixture fx(kShop);
  Resolved r(fx, "from orders show [net: total - qty] take 5 where [net > 10] sort [net desc]");
  const ExprNode* sort = r.st.pipeline();
  EXPECT_EQ(bound(sort->sort_keys.items[0].key), "~(- total@2.1 qty@2.2)");
  EXPECT_EQ(bound(sort->input->left), "(> ~(- total@2.1 qty@2.2) 10)");
}

// Unlike the number item in the first test, a text item read by a later item is copied, not
// referenced: b prints as the upper call instead of #0. A plain column is copied too, and d ends
// at town, column 5 counted from 0. These copies carry no ~.
TEST(Shapes, TextItemsAndPlainColumnsAreCopiedInsideAShow) {
  SchemaFixture fx(kShop);
  Resolved r(fx, "from customers show [a: upper(name)  b: a  c: town  d: c]");
  const ExprNode* show = r.st.pipeline();
  EXPECT_EQ(bound(show->show_items.items[1].expression), "(upper name@1.1)");
  EXPECT_EQ(bound(show->show_items.items[3].expression), "town@1.5");
}

// A bare copy of town would lose the name that later stages use, so the key is wrapped in a named
// node that holds city2 around the substituted column.
TEST(Shapes, GroupKeyNamingAnItemKeepsTheName) {
  SchemaFixture fx(kShop);
  Resolved r(fx, "from customers show [city2: town] group [city2] reduce [n: count()] where [city2 = \"x\"]");
  const ExprNode* where = r.st.pipeline();
  const ExprNode* reduce = where->input;
  EXPECT_EQ(bound(reduce->group_keys.items[0]), "(named:city2 ~town@1.5)");
  // Above the reduce the key is output column 0, a text.
  EXPECT_EQ(bound(where->left), "(= city2@out-2.0 \"x\")");
  // The output column takes its kind from the grouped column, although its table is now the
  // negative output marker and not a table of the schema.
  EXPECT_EQ(where->left->left->value_kind, static_cast<uint8_t>(ValueKind::text));
}

// The window function gets the expression of a in place of a reference, while the ordinary sum in
// item s, within the same show, keeps #0.
TEST(Shapes, WindowFunctionsSeeTheItemExpressionItself) {
  SchemaFixture fx(kShop);
  Resolved r(fx, "from orders sort [id asc] show [a: total * 2  r: running-sum(a)  s: a + 1]");
  const ExprNode* show = r.st.pipeline();
  EXPECT_EQ(bound(show->show_items.items[1].expression), "(running-sum (* total@2.1 2))");
  EXPECT_EQ(bound(show->show_items.items[2].expression), "(+ #0 1)");
}

// The qualifier stays as written while the name changes from amount to total, so the second show
// looks through the rename in the first. The ! is how bound() prints the lowest bit of flags.
TEST(Shapes, ThisBeforeAnItemReachesTheColumnBehindIt) {
  SchemaFixture fx(kShop);
  Resolved r(fx, "from orders show [amount: total] show [n: this.amount]");
  EXPECT_EQ(bound(r.st.pipeline()->show_items.items[0].expression), "this.total!@2.1");
}

// With one key, status is output 0 and the reduce items follow in written order: n is 1, s is 2, m
// is 3. The condition names them as n, m, s, so the expected indexes 1, 3, 2 show that numbering
// follows the reduce and not the order of use.
TEST(Shapes, ReduceOutputsAreNumberedKeysFirst) {
  SchemaFixture fx(kShop);
  Resolved r(
      fx,
      "from orders group [status] reduce [n: count()  s: sum(total)  m: min(placed)] where [n > 1 and m > 2020-01-01 and s > 1]");
  const ExprNode* cond = r.st.pipeline()->left;
  EXPECT_EQ(bound(cond), "(and (and (> n@out-2.1 1) (> m@out-2.3 lit5)) (> s@out-2.2 1))");
  // cond->left is the inner `and`, its right the comparison on m, and the left of that the column
  // m. min keeps the kind of placed, a date.
  EXPECT_EQ(cond->left->right->left->value_kind, static_cast<uint8_t>(ValueKind::date));
}

// The two indexes count in separate lists: t is group key 1 of [status t], and s is reduce item 1
// of [n s]. After the pivot the remaining key comes first, then the cols in order, so status is 0,
// a is 1 and b is 2. The table marker moves from -2 for a reduce to -3 for a pivot.
TEST(Shapes, PivotRecordsItsKeyAndCellAndNumbersItsColumns) {
  SchemaFixture fx(kShop);
  Resolved r(
      fx,
      "from orders group [status t] reduce [n: count()  s: sum(total)] pivot [by: t cols: [a b] cell: s] where [a > 1 and status = \"x\" and b > 2]");
  const ExprNode* pivot = r.st.pipeline()->input;
  ASSERT_EQ(pivot->kind, NodeKind::pivot);
  EXPECT_EQ(pivot->pivot_key_index, 1);
  EXPECT_EQ(pivot->pivot_cell_index, 1);
  EXPECT_EQ(bound(r.st.pipeline()->left), "(and (and (> a@out-3.1 1) (= status@out-3.0 \"x\")) (> b@out-3.2 2))");
}

// The body of the view takes the place of the scan, so the filter on total runs below the one in
// the statement. The name big_orders survives only as a qualifier, and the column behind it binds
// to table 2, orders.
TEST(Shapes, AViewIsSplicedOverItsScan) {
  SchemaFixture fx(kShop);
  Resolved r(fx, "from big_orders where [qty > 1 and big_orders.total < 500]");
  EXPECT_EQ(bound(r.st.pipeline()),
            "(where (where scan:orders@2 (> total@2.1 100)) (and (> qty@2.2 1) (< big_orders.total@2.1 500)))");
  EXPECT_EQ(fx.prepared_trees(), 1);
  EXPECT_EQ(fx.bodies_handed_out(), 1);
}

// outer_view reads big_orders, which reads orders. Each level hands out one body, hence 2, and the
// inner filter on total ends up nearest the scan.
TEST(Shapes, ViewsInsideViewsAreExpandedInTurn) {
  SchemaFixture fx(kShop);
  Resolved r(fx, "from outer_view");
  EXPECT_EQ(bound(r.st.pipeline()), "(where (where scan:orders@2 (> total@2.1 100)) (> qty@2.2 1))");
  EXPECT_EQ(fx.bodies_handed_out(), 2);
}

// The body of counted ends in a reduce, so its reader sees output columns: status is 0 and n is 1,
// as if the reduce had been written in the statement itself.
TEST(Shapes, AViewOfGroupsDeliversItsOutput) {
  SchemaFixture fx(kShop);
  Resolved r(fx, "from counted where [n > 1]");
  EXPECT_EQ(bound(r.st.pipeline()->left), "(> n@out-2.1 1)");
  SchemaFixture fx2(kShop);
  Verdict v = resolve_text(fx2, "from counted where [counted.n > 1]");
  EXPECT_EQ(v.code, 11302);  // a qualified name above a reduce is no output column
}

TEST(Shapes, ASplicedViewOwnsItsTexts) {
  SchemaFixture fx(kShop);
  Resolved r(fx, "from open_orders");
  // This must come after resolving and before the literal is read: only then does an intact "open"
  // show that the spliced tree has bytes of its own.
  fx.scramble_view_bodies();
  const ExprNode* literal = r.st.pipeline()->left->right;
  // For a text value the payload is the byte length, which the last check relies on, so a literal
  // of another kind must stop the test here.
  ASSERT_EQ(literal->value.kind, ValueKind::text);
  EXPECT_EQ(literal->value.owned, 1);
  EXPECT_EQ(std::string(value_bytes(literal->value), literal->value.payload), "open");
}

// Three things are recorded: the table reached, the column that owns the link, and the direction.
// Column 2.9 is orders.customer_link, so going from orders to customers is fwd and from customers
// to orders is back. With parent_link both ends are tags, table 3, so the table numbers alone
// cannot tell the direction.
TEST(Shapes, FollowAndWithRecordTheirLinks) {
  SchemaFixture fx(kShop);
  {
    Resolved r(fx, "from orders follow customers");
    EXPECT_EQ(bound(r.st.pipeline()), "(follow customers->1 via 2.9 fwd scan:orders@2)");
  }
  {
    Resolved r(fx, "from customers follow orders where [qty > 1]");
    EXPECT_EQ(bound(r.st.pipeline()->input), "(follow orders->2 via 2.9 back scan:customers@1)");
  }
  {
    Resolved r(fx, "from tags follow/back parent_link");
    EXPECT_EQ(bound(r.st.pipeline()), "(follow parent_link->3 via 3.2 back scan:tags@3)");
  }
  {
    Resolved r(fx, "from customers with/none-back orders [qty > 1]");
    EXPECT_EQ(bound(r.st.pipeline()), "(with orders->2 via 2.9 back scan:customers@1 (> qty@2.2 1))");
  }
}

// The first pair is stored in left, right and op of the attach node, and further pairs in
// attach_keys. In each, the left side belongs to the rows already in scope and the right side to
// the attached table, whichever way the user wrote it.
TEST(Shapes, AttachPairsStandScopeSideFirst) {
  SchemaFixture fx(kShop);
  {
    Resolved r(fx, "from orders attach customers [customers.id = orders.customer_id]");
    const ExprNode* a = r.st.pipeline();
    EXPECT_EQ(a->table, 1);
    EXPECT_EQ(bound(a->left), "orders.customer_id@2.8");
    EXPECT_EQ(bound(a->right), "customers.id@1.0");
    EXPECT_EQ(a->op, static_cast<uint8_t>(CompareOp::eq));
  }
  {
    Resolved r(fx, "from orders attach customers [orders.customer_id = customers.id  customers.since < orders.placed]");
    const AttachKey& k = r.st.pipeline()->attach_keys.items[0];
    EXPECT_EQ(bound(k.left), "orders.placed@2.3");
    EXPECT_EQ(bound(k.right), "customers.since@1.2");
    // Swapping the sides mirrors the operator: `customers.since < orders.placed` becomes
    // `orders.placed > customers.since`. Keeping lt would reverse the condition.
    EXPECT_EQ(k.op, static_cast<uint8_t>(CompareOp::gt));
  }
  {
    Resolved r(fx, "from orders attach customers where [customers.name = \"x\"]");
    const ExprNode* a = r.st.pipeline()->input;
    EXPECT_EQ(a->table, 1);
    // Without written pairs the attach falls back on a declared link, here customer_link, column 9
    // of orders, followed forwards.
    EXPECT_EQ(a->link_resolved, 1);
    EXPECT_EQ(a->link_owner_table, 2);
    EXPECT_EQ(a->link_owner_column, 9);
    EXPECT_EQ(a->link_direction, 1);
  }
}

// A target that the schema declares gets its table number. An undeclared one such as archive
// resolves without error and is marked -1.
TEST(Shapes, StatementTargets) {
  SchemaFixture fx(kShop);
  {
    Resolved r(fx, "into customers from orders show [name: status]");
    EXPECT_EQ(r.st.get()->target_table, 1);
  }
  {
    Resolved r(fx, "into archive from orders");
    EXPECT_EQ(r.st.get()->target_table, -1);
  }
}

TEST(Shapes, TheResolverStopsAtTheNodeCapOfExpandedItems) {
  SchemaFixture fx(kShop);
  // Each item doubles the one before: item k expands to 2^(k+2) - 1 nodes.
  auto query = [](int items) {
    std::string q = "from orders show [a0: qty + qty";
    for (int i = 1; i < items; ++i)
      q += "  a" + std::to_string(i) + ": a" + std::to_string(i - 1) + " + a" + std::to_string(i - 1);
    return q + "] where [a" + std::to_string(items - 1) + " > 1]";
  };
  // 14 items: the condition holds 1 + 32767 + 1 nodes; 15 items: 65537.
  EXPECT_EQ(resolve_text(fx, query(14)).code, 0);
  Verdict v = resolve_text(fx, query(15));
  EXPECT_EQ(v.code, 10008);
  EXPECT_EQ(v.message, "the show items expand into too large an expression: at most 65536 nodes");
  // Item 39 would expand to 2^41 - 1 nodes, so the cap has to take effect before such a copy is
  // built, not after.
  v = resolve_text(fx, query(40));
  EXPECT_EQ(v.code, 10008);
  EXPECT_EQ(v.message, "the show items expand into too large an expression: at most 65536 nodes");
}

// No later stage is needed to reach the cap here: text items are copied within the show, and each
// one names its predecessor twice, which doubles the copy 39 times.
TEST(Shapes, TextItemsCopiedInsideAShowAreCappedToo) {
  SchemaFixture fx(kShop);
  std::string q = "from customers show [a0: join [name name]";
  for (int i = 1; i < 40; ++i)
    q += "  a" + std::to_string(i) + ": join [a" + std::to_string(i - 1) + " a" + std::to_string(i - 1) + "]";
  q += "]";
  Verdict v = resolve_text(fx, q);
  EXPECT_EQ(v.code, 10008);
  EXPECT_EQ(v.message, "the show items expand into too large an expression: at most 65536 nodes");
}

// Item k is k + 2 levels deep and the comparison adds one: 900 items give 902 levels, 1200 give
// 1202. The expansion grows by only two nodes per item, about 2400 in all, so the node cap stays
// out of play.
TEST(Shapes, TheResolverStopsAtTheDepthCapOfExpandedItems) {
  SchemaFixture fx(kShop);
  auto query = [](int items) {
    std::string q = "from orders show [a0: qty + 1";
    for (int i = 1; i < items; ++i) q += "  a" + std::to_string(i) + ": a" + std::to_string(i - 1) + " + 1";
    return q + "] where [a" + std::to_string(items - 1) + " > 1]";
  };
  EXPECT_EQ(resolve_text(fx, query(900)).code, 0);
  Verdict v = resolve_text(fx, query(1200));
  EXPECT_EQ(v.code, 10008);
  EXPECT_EQ(v.message, "the show items expand into too deep an expression: at most 1000 levels");
}

struct KindCase {
  const char* item;
  ValueKind kind;
};

// Several kinds depend on the argument and not on the function: round/step gives a datetime for at
// but a number for total, and start-of gives a date for placed but a datetime for at. In choose,
// either and match a none branch is passed over and the other branch decides the kind.
TEST(Shapes, EveryBuiltInYieldsItsKind) {
  const KindCase cases[] = {
      {"trim(status)", ValueKind::text},
      {"upper(status)", ValueKind::text},
      {"lower(status)", ValueKind::text},
      {"replace(status, \"a\", \"b\")", ValueKind::text},
      {"replace/all(status, \"a\", \"b\")", ValueKind::text},
      {"take-before(status, \"a\")", ValueKind::text},
      {"take-after(status, \"a\")", ValueKind::text},
      {"take-between(status, \"a\", \"b\")", ValueKind::text},
      {"split-part(status, \",\", 1)", ValueKind::text},
      {"length-of(status)", ValueKind::number},
      {"round(total)", ValueKind::number},
      {"round/to(total, 0.05)", ValueKind::number},
      {"round/step(at, 15m)", ValueKind::datetime},
      {"round/step(total, 5)", ValueKind::number},
      {"floor(total)", ValueKind::number},
      {"floor/step(t, 15m)", ValueKind::time},
      {"ceil(total)", ValueKind::number},
      {"truncate(total)", ValueKind::number},
      {"abs(total)", ValueKind::number},
      {"year-of(placed)", ValueKind::number},
      {"month-of(placed)", ValueKind::number},
      {"day-of(placed)", ValueKind::number},
      {"day-of/week(at)", ValueKind::number},
      {"is-numeric(status)", ValueKind::boolean},
      {"mask/stars(status)", ValueKind::text},
      {"pos within [lat: [1, 2] lon: [3, 4]]", ValueKind::boolean},
      {"pos near [center: [1, 2] radius: 5]", ValueKind::boolean},
      {"pos inside [[0, 0] [0, 1] [1, 1]]", ValueKind::boolean},
      {"distance(pos, [1, 2])", ValueKind::number},
      {"running-sum(total)", ValueKind::number},
      {"moving-avg(total, 3)", ValueKind::number},
      {"moving-sum(total, 3)", ValueKind::number},
      {"row-number()", ValueKind::number},
      {"rank(total)", ValueKind::number},
      {"is-date(status)", ValueKind::boolean},
      {"is-datetime(status)", ValueKind::boolean},
      {"is-bool(status)", ValueKind::boolean},
      {"start-of/month(placed)", ValueKind::date},
      {"start-of/week(at)", ValueKind::datetime},
      {"power(total, 2)", ValueKind::number},
      {"sqrt(total)", ValueKind::number},
      {"compound(amount: 100, rate: 0.05, periods: 3)", ValueKind::number},
      {"payment(amount: 100, rate: 0.05, periods: 3)", ValueKind::number},
      {"balance(amount: 100, rate: 0.05, periods: 3, after: 2)", ValueKind::number},
      {"exact(status)", ValueKind::text},
      {"share(total)", ValueKind::number},
      {"hour-of(at)", ValueKind::number},
      {"sum(total)", ValueKind::number},
      {"avg(total)", ValueKind::number},
      {"count()", ValueKind::number},
      {"min(placed)", ValueKind::date},
      {"max(status)", ValueKind::text},
      {"contains(status, \"a\")", ValueKind::boolean},
      {"like(status, \"a%\")", ValueKind::boolean},
      {"now()", ValueKind::datetime},
      {"today()", ValueKind::date},
      {"yesterday()", ValueKind::date},
      {"join [status qty]", ValueKind::text},
      {"to-number(status)", ValueKind::number},
      {"to-date(status)", ValueKind::date},
      {"choose [none qty]", ValueKind::number},
      {"either(qty > 1, then: none, else: placed)", ValueKind::date},
      {"match status [\"a\" then none else at]", ValueKind::datetime},
      {"at - placed", ValueKind::interval},
      {"placed + 5d", ValueKind::date},
      {"5d + placed", ValueKind::date},
      {"(at - placed) / (at - placed)", ValueKind::number},
      {"(at - placed) / 2", ValueKind::interval},
      {"-(at - placed)", ValueKind::interval},
      {"qty % 2", ValueKind::number},
      {"prev(placed)", ValueKind::date},
  };
  for (const KindCase& c : cases) {
    SchemaFixture fx(kShop);
    // The sort gives order-dependent items such as prev, running-sum and row-number a defined row
    // order, and does no harm to the rest.
    std::string text = std::string("from orders sort [id asc] show [x: ") + c.item + "]";
    Resolved r(fx, text);
    const ExprNode* show = r.st.pipeline();
    ASSERT_EQ(show->kind, NodeKind::show) << c.item;
    EXPECT_EQ(expr_value_kind(show->show_items.items[0].expression, fx.provider()), c.kind) << c.item;
  }
  // extract is not read by the parser yet; its kind is untyped.
  ExprNode* call = new_call_node(static_cast<uint16_t>(BuiltinFunction::extract), nullptr, nullptr, nullptr);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(expr_value_kind(call, nullptr), ValueKind::none);
  // This node was built by hand and belongs to no ParsedStatement, so the test has to free it
  // itself.
  free_expr_tree(call);
}

}  // namespace
}  // namespace zeq::test
