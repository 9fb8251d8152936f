// Trees built by a host without text: every malformation the builders'
// callers can produce is refused with 10001 and its sentence, and sound trees
// pass with the table their rows belong to.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/ast_alloc.h"
#include "lang/resolve/host_trees.h"
#include "lang/resolve/resolver.h"
#include "support/memory_limit.h"
#include "test_util.h"

namespace zeq::test {
namespace {

// customers 1 (3 columns), orders 2 (4 columns).
constexpr const char kHost[] = R"(
table customers: id number, name text, city text
table orders: id number, total number, qty number, note text
)";

// Links the children but copies nothing, so a child belongs to the tree it is passed into and goes
// with it when free_expr_tree gets the root. Pipeline stages hang from input and operands from
// left and right, which is why value nodes pass nullptr for input. Fields not set here stay as
// new_expr_node left them.
ExprNode* node(NodeKind kind, ExprNode* input = nullptr, ExprNode* left = nullptr, ExprNode* right = nullptr) {
  ExprNode* n = new_expr_node(kind);
  n->input = input;
  n->left = left;
  n->right = right;
  return n;
}
// Table numbers count from 1 in the order of kHost, so 2 is orders and both 0 and 9 name no table.
ExprNode* scan(int16_t table) {
  ExprNode* n = node(NodeKind::scan);
  n->table = table;
  return n;
}
// Columns count from 0, unlike tables: in orders, with 4 columns, col(3) is the last one and
// col(4) is already past the end.
ExprNode* col(uint16_t column) {
  ExprNode* n = node(NodeKind::column_index);
  n->column = column;
  return n;
}
ExprNode* lit() {
  ExprNode* n = node(NodeKind::literal);
  n->value.kind = ValueKind::number;
  return n;
}
// Only the shape is filled in; the node's comparison operator is left unset, since these cases
// turn on operands and columns.
ExprNode* eq(ExprNode* a, ExprNode* b) { return node(NodeKind::compare, nullptr, a, b); }
ExprNode* where(ExprNode* input, ExprNode* condition) { return node(NodeKind::where, input, condition); }
// With keys at 0 the list stays as the new node had it, and the key argument is ignored. Only the
// first slot receives the key, so a count above 1 would leave the rest zeroed, that is, with null
// keys.
ExprNode* sort(ExprNode* input, uint64_t keys, ExprNode* key) {
  ExprNode* n = node(NodeKind::sort, input);
  if (keys) {
    n->sort_keys.items = static_cast<SortKey*>(ast_alloc(sizeof(SortKey) * keys));
    std::memset(n->sort_keys.items, 0, sizeof(SortKey) * keys);
    n->sort_keys.count = keys;
    n->sort_keys.items[0].key = key;
  }
  return n;
}
// A reduce of one entry (function 0 is count), with a group key when asked.
ExprNode* reduce(ExprNode* input, uint8_t function, ExprNode* argument, bool group_key = false, bool entry = true) {
  ExprNode* n = node(NodeKind::reduce, input);
  if (entry) {
    n->agg_entries.items = static_cast<AggEntry*>(ast_alloc(sizeof(AggEntry)));
    // Zeroing comes first so that any field of the entry not assigned below has a known value. The
    // cast to void* quiets compilers that warn about memset over a class type that is not trivial.
    std::memset(static_cast<void*>(n->agg_entries.items), 0, sizeof(AggEntry));
    n->agg_entries.count = 1;
    n->agg_entries.items[0].function = function;
    n->agg_entries.items[0].argument = argument;
  }
  if (group_key) {
    n->group_keys.items = static_cast<ExprNode**>(ast_alloc(sizeof(ExprNode*)));
    // Column 0 exists in both tables, so a refusal of this tree comes from having a group key and
    // not from a bad column number.
    n->group_keys.items[0] = col(0);
    n->group_keys.count = 1;
  }
  return n;
}

// Stands for "rows of no table": a passing tree reports it once a reduce has replaced the table's
// rows, and a refusal carries it when the node is not one a pipeline can hold.
constexpr uint16_t kNone = kNoTableRead;
// Must stay above kTrees: objects in one source file are initialized in order, and the rows copy
// this string while they are built.
const std::string kOk;

// The tree is built by a function instead of being stored, so each test allocates its own when it
// runs and can free it without touching the table of cases.
struct TreeCase {
  const char* what;
  std::function<ExprNode*()> build;
  std::string subject;  // empty: passes
  // For a refusal this is the detail of the result, mostly the table being read when the fault was
  // met. A scan of unknown table 9 reports that same 9, and a missing pipeline reports 0.
  uint16_t detail;      // for a pass: the table of the rows
};

// Cases sit on both sides of a limit where there is one: column 3 passes on orders and fails on
// customers, which has 3 columns. A stage's input is judged before the stage itself, so a where
// without a condition is reported ahead of column 9 in the where above it. Columns by name pass
// above a reduce because only columns by number depend on a table.
const TreeCase kTrees[] = {
    {"scan", [] { return scan(2); }, kOk, 2},
    {"scan of table 0", [] { return scan(0); }, "a scan of a table the schema does not hold", 0},
    {"scan of an unknown table", [] { return scan(9); }, "a scan of a table the schema does not hold", 9},
    {"no pipeline", [] { return static_cast<ExprNode*>(nullptr); }, "a pipeline node is missing (null)", 0},
    {"where over nothing", [] { return where(nullptr, eq(col(0), lit())); }, "a pipeline node is missing (null)", 0},
    {"last column", [] { return where(scan(2), eq(col(3), lit())); }, kOk, 2},
    {"column past the end", [] { return where(scan(2), eq(col(4), lit())); },
     "a column number past the table's columns", 2},
    {"column past the end on the right", [] { return where(scan(1), eq(lit(), col(3))); },
     "a column number past the table's columns", 1},
    {"take is transparent", [] { return where(node(NodeKind::take, scan(2)), eq(col(3), lit())); }, kOk, 2},
    {"take over a bad where", [] { return node(NodeKind::take, where(scan(2), eq(col(9), lit()))); },
     "a column number past the table's columns", 2},
    {"filter without condition", [] { return where(scan(2), nullptr); }, "a filter without its condition", 2},
    {"the deepest fault wins", [] { return where(where(scan(2), nullptr), eq(col(9), lit())); },
     "a filter without its condition", 2},
    {"sort", [] { return sort(scan(2), 1, col(1)); }, kOk, 2},
    {"sort without keys", [] { return sort(scan(2), 0, nullptr); }, "a sort without keys", 2},
    {"sort with a null key", [] { return sort(scan(2), 1, nullptr); }, "a sort key is missing (null)", 2},
    {"count", [] { return reduce(scan(2), 0, nullptr); }, kOk, kNone},
    {"sum of a column", [] { return reduce(scan(2), 1, col(1)); }, kOk, kNone},
    {"sum without value", [] { return reduce(scan(2), 1, nullptr); }, "an aggregate without its value", 2},
    {"sum of a column past the end", [] { return reduce(scan(2), 1, col(4)); },
     "a column number past the table's columns", 2},
    {"count of a column past the end", [] { return reduce(scan(2), 0, col(4)); },
     "a column number past the table's columns", 2},
    {"reduce with a group key", [] { return reduce(scan(2), 0, nullptr, true); },
     "an aggregate that zeq_expr_count / zeq_expr_agg do not build", 2},
    {"reduce without entries", [] { return reduce(scan(2), 0, nullptr, false, false); },
     "an aggregate that zeq_expr_count / zeq_expr_agg do not build", 2},
    {"column above a reduce", [] { return where(reduce(scan(2), 0, nullptr), eq(col(0), lit())); },
     "a column by number where no table is read", 0},
    {"named column above a reduce", [] { return where(reduce(scan(2), 0, nullptr), node(NodeKind::column_name)); }, kOk,
     kNone},
    {"show stage", [] { return node(NodeKind::show, scan(2)); },
     "a value where a pipeline goes, or a node no zeq_expr_* function builds", kNone},
    {"show stage below a where", [] { return where(node(NodeKind::show, scan(2)), lit()); },
     "a value where a pipeline goes, or a node no zeq_expr_* function builds", kNone},
    {"value as pipeline", [] { return lit(); },
     "a value where a pipeline goes, or a node no zeq_expr_* function builds", kNone},
    {"distinct", [] { return node(NodeKind::distinct, scan(2)); }, kOk, 2},
    {"distinct on a column past the end", [] { return node(NodeKind::distinct, scan(2), col(4)); },
     "a column number past the table's columns", 2},
    {"operator without right", [] { return where(scan(2), eq(col(0), nullptr)); },
     "an operator without one of its operands", 2},
    {"and without left", [] { return where(scan(2), node(NodeKind::logical_and, nullptr, nullptr, lit())); },
     "an operator without one of its operands", 2},
    {"choose without arguments", [] { return where(scan(2), node(NodeKind::choose)); }, "a choose without arguments",
     2},
    {"not over nothing", [] { return where(scan(2), node(NodeKind::logical_not)); }, "a value node is missing (null)",
     2},
    {"cast of a column past the end", [] { return where(scan(2), node(NodeKind::cast, nullptr, col(4))); },
     "a column number past the table's columns", 2},
    {"call without its operand", [] { return where(scan(2), node(NodeKind::call)); }, "a value node is missing (null)",
     2},
    {"call with a bad third operand",
     [] {
       ExprNode* c = node(NodeKind::call, nullptr, col(0), lit());
       // The first two operands are sound, so the refusal can only come from checking third as
       // well as left and right.
       c->third = col(7);
       return where(scan(2), c);
     },
     "a column number past the table's columns", 2},
    {"scan where a value goes", [] { return where(scan(2), scan(2)); },
     "a pipeline where a value goes, or a node no zeq_expr_* function builds", 2},
};

class HostTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(HostTree, IsJudgedAsItsShapeDeserves) {
  const TreeCase& c = GetParam();
  SchemaFixture fixture(kHost);
  ExprNode* tree = c.build();
  // No case expects 1234, so a pass that forgets to write the table shows up as a mismatch.
  uint16_t table = 1234;
  ResolveResult r = validate_expr_tree(tree, fixture.provider(), &table);
  if (c.subject.empty()) {
    EXPECT_EQ(static_cast<int>(r.code), 0) << c.what << ": " << (r.subject ? r.subject : "");
    EXPECT_EQ(table, c.detail) << c.what;
  } else {
    EXPECT_EQ(static_cast<int>(r.code), 10001) << c.what;
    // The null test matters because building a std::string from a null pointer is undefined.
    EXPECT_EQ(std::string(r.subject ? r.subject : ""), c.subject) << c.what;
    EXPECT_EQ(r.detail, c.detail) << c.what;
  }
  // The checks above are EXPECT and not ASSERT, so a failing case still gets here and frees its
  // tree. The "no pipeline" case passes null, which free_expr_tree therefore has to accept.
  free_expr_tree(tree);
}

// Each row becomes a test named by its position, so a row inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Validate, HostTree, ::testing::ValuesIn(kTrees));

TEST(HostTrees, ProviderWithoutColumnCountHoldsNoTable) {
  SchemaFixture fixture(kHost);
  // A copy is changed so that the fixture's own provider keeps its callback. The same scan of
  // table 2 passes in kTrees, which leaves the missing callback as the only cause of the refusal.
  SchemaProvider p = *fixture.provider();
  p.column_count = nullptr;
  ExprNode* tree = scan(2);
  uint16_t table = 0;
  ResolveResult r = validate_expr_tree(tree, &p, &table);
  EXPECT_EQ(static_cast<int>(r.code), 10001);
  EXPECT_STREQ(r.subject, "a scan of a table the schema does not hold");
  EXPECT_EQ(validate_expr_tree(tree, nullptr, &table).code, ErrorCode::invalid_argument);
  free_expr_tree(tree);
}

TEST(HostTrees, LooseValuesAreCheckedAgainstTheTableGiven) {
  SchemaFixture fixture(kHost);
  // Column 2 is the last of the 3 in customers, so the node is valid for table 1. The same node is
  // refused below when no table is given, which shows that the verdict depends on the table passed
  // in.
  ExprNode* v = eq(col(2), lit());
  EXPECT_EQ(static_cast<int>(validate_value_node(v, 1, fixture.provider()).code), 0);
  ResolveResult r = validate_value_node(v, kNoTableRead, fixture.provider());
  EXPECT_STREQ(r.subject, "a column by number where no table is read");
  // The detail is 0 here, not the kNoTableRead that was passed in.
  EXPECT_EQ(r.detail, 0);
  r = validate_value_node(nullptr, 2, fixture.provider());
  EXPECT_STREQ(r.subject, "a value node is missing (null)");
  EXPECT_EQ(r.detail, 2);
  free_expr_tree(v);
}

TEST(HostTrees, LongPipelinesAndDeepValuesDoNotExhaustTheStack) {
  SchemaFixture fixture(kHost);
  // A long chain of stages is walked in a loop.
  ExprNode* tree = scan(2);
  for (int i = 0; i < 5000; ++i) tree = node(NodeKind::take, tree);
  // Column 1 can only be checked once the table is known, and that is the scan beneath 5000 takes,
  // so the result has to travel the whole chain.
  tree = where(tree, eq(col(1), lit()));
  uint16_t table = 0;
  EXPECT_EQ(static_cast<int>(validate_expr_tree(tree, fixture.provider(), &table).code), 0);
  EXPECT_EQ(table, 2);
  // Values nested past the bound are refused, down either side.
  ExprNode* left_deep = lit();
  ExprNode* right_deep = lit();
  for (int i = 0; i < 3500; ++i) {
    left_deep = node(NodeKind::add, nullptr, left_deep, lit());
    right_deep = node(NodeKind::logical_not, nullptr, right_deep);
  }
  for (ExprNode* deep : {left_deep, right_deep}) {
    ResolveResult r = validate_value_node(deep, 2, fixture.provider());
    EXPECT_EQ(r.code, ErrorCode::too_large);
    EXPECT_EQ(r.detail, 2);
  }
  // Unlinked by hand, so that freeing does not recurse as deep.
  for (ExprNode* deep : {left_deep, right_deep}) {
    while (deep) {
      // Both chains nest through left, so following that link reaches every level. It is read
      // before the node is freed, and cutting it leaves free_expr_tree one level to release, along
      // with the literal on the right of an add.
      ExprNode* next = deep->left;
      deep->left = nullptr;
      free_expr_tree(deep);
      deep = next;
    }
  }
  ExprNode* stage = tree->input;
  // The where is cut off first and freed with its condition; the takes and the scan then go one at
  // a time through input.
  tree->input = nullptr;
  free_expr_tree(tree);
  while (stage) {
    ExprNode* next = stage->input;
    stage->input = nullptr;
    free_expr_tree(stage);
    stage = next;
  }
}

// The window checks climb a pipeline from its bottom through a block that
// orders its stages; without the block (the budget refuses it) they search
// each stage's parent from the top. The answers are the same either way.
TEST(HostTrees, WindowChecksAgreeWithAndWithoutTheirBlock) {
  SchemaFixture fixture(kHost);
  std::string takes;
  for (int i = 0; i < 300; ++i) takes += " take 5";
  // The texts with and without a sort mostly come in pairs, short and with 300 takes in between,
  // so both ways of finding a parent are tried near the window and far from it.
  const std::string texts[] = {
      "from orders sort [id asc] show [x: prev(total)]",
      "from orders show [x: prev(total)]",
      "from orders sort [id asc]" + takes + " show [x: prev(total)]",
      "from orders" + takes + " show [x: prev(total)]",
      "from orders" + takes + " where [is-duplicate([qty])]",
      "from orders sort [qty asc]" + takes + " where [is-duplicate([qty])]",
      "from orders group [qty] reduce [n: count()] show [x: prev(n)]",
  };
  int refused = 0;
  for (const std::string& text : texts) {
    ParsedStatement st(text);
    ASSERT_TRUE(st.parsed()) << text;
    fixture.begin_statement();
    // Names must resolve for every text, including those whose windows are refused later, so the
    // refusals counted below come from check_pipeline_windows alone.
    ASSERT_EQ(static_cast<int>(resolve_statement(st.get(), fixture.provider()).code), 0) << text;
    bool windowed = false;
    const ResolveResult with_block = check_pipeline_windows(st.pipeline(), &windowed);
    bool windowed_without = false;
    ResolveResult without_block{};
    {
      // The limit ends with this block, so only the second check runs without memory and the next
      // text is parsed under the normal budget. The result is declared outside to outlive it.
      testing::ScopedMemoryLimit limit(0);
      without_block = check_pipeline_windows(st.pipeline(), &windowed_without);
    }
    EXPECT_EQ(with_block.code, without_block.code) << text;
    // Null and empty subjects are treated as equal, since a pass may carry either.
    EXPECT_STREQ(with_block.subject ? with_block.subject : "", without_block.subject ? without_block.subject : "")
        << text;
    EXPECT_EQ(windowed, windowed_without) << text;
    refused += resolve_failed(with_block) ? 1 : 0;
  }
  EXPECT_GE(refused, 2);  // the table holds refusals as well as passes
  // A host pipeline of 50,000 stages: climbed once, not once per stage.
  ExprNode* tree = scan(2);
  // Searching for each parent from the top would cost about 50,000 × 50,000 / 2, or 1.25 billion
  // steps, so a return to that path shows as a very slow test.
  for (int i = 0; i < 50000; ++i) tree = node(NodeKind::take, tree);
  bool windowed = false;
  EXPECT_EQ(static_cast<int>(check_pipeline_windows(tree, &windowed).code), 0);
  // Freed stage by stage, since releasing the root whole could recurse 50,000 levels deep.
  while (tree) {
    ExprNode* next = tree->input;
    tree->input = nullptr;
    free_expr_tree(tree);
    tree = next;
  }
}

}  // namespace
}  // namespace zeq::test
