// The expression builders' nodes byte by byte, prepared queries under
// refused allocations (every tree freed on every path), aggregates against
// the sqlite3 library on the same random data, the checks of patches that
// the condition writes share, and a query claimed twice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "api/export_frame.h"
#include "core/expr_builders.h"
#include "calls/prepared_query.h"
#include "support/ast_hooks.h"
#include "support/memory_limit.h"
#include "zeq.h"

namespace zeq {
namespace {

// The tests work on the expression API from both ends. They build trees with the zeq_expr_ calls,
// then either cast the opaque handles back to the core records to read their fields, or run the
// tree through zeq_query_prepare and zeq_query_next. Ownership runs through all of it: a builder
// that succeeds takes its operands, one that answers null leaves them with the caller, and
// zeq_query_prepare consumes its tree whether it succeeds or not. Tests that need tables open a
// ScratchDb of their own, so no rows carry over from one to the next.
ExprNode* node(ZeqExpr* e) { return reinterpret_cast<ExprNode*>(e); }
ZeqExpr* expr(ExprNode* n) { return reinterpret_cast<ZeqExpr*>(n); }

class ScratchDb {
 public:
  ScratchDb() {
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable array,
    // not a pointer to a literal.
    char pattern[] = "/tmp/zeq-prepared-XXXXXX";
    dir_ = mkdtemp(pattern);
    db_ = zeq_create((dir_ + "/p.zeq").c_str());
  }
  ~ScratchDb() {
    // The handle is closed before the directory is removed, so the close still finds its file in
    // place.
    if (db_ != nullptr) zeq_close(db_);
    std::string command = "rm -rf '" + dir_ + "'";
    (void)std::system(command.c_str());
  }
  ZeqDb* db() const { return db_; }
  void exec(const std::string& text) const {
    // A failed ASSERT returns from exec alone: the test is marked as failed, but the caller
    // carries on with its next line.
    ASSERT_GE(zeq_dsl_exec(db_, text.c_str(), -1), 0) << text << ": " << zeq_last_error_message(db_);
  }

 private:
  std::string dir_;
  ZeqDb* db_ = nullptr;
};

// ---- Builders -------------------------------------------------------------------

TEST(ValueBuilders, LayoutsAreTheHostRecords) {
  // 70000 is 65536 + 4464, so 4464 is what remains. The length also runs far past the three
  // letters given, so building the value must not read that many bytes of text.
  const ZeqValue s = zeq_val_string("abc", 70000);
  EXPECT_EQ(s.kind, 4);
  EXPECT_EQ(s.payload, 4464u);  // the low 16 bits
  EXPECT_EQ(s.owned, 0);
  const ZeqValue dt = zeq_val_datetime_ms(2460371, 10, 20, 30, 456);
  uint8_t bytes[24];
  // Reading through a byte copy pins the offsets themselves: kind at 0, the day as four bytes at
  // 8, hour, minute and second at 12 to 14, and the milliseconds as two bytes at 16.
  std::memcpy(bytes, &dt, 24);
  int32_t day = 0;
  std::memcpy(&day, bytes + 8, 4);
  EXPECT_EQ(bytes[0], 8);
  EXPECT_EQ(day, 2460371);
  EXPECT_EQ(bytes[12], 10);
  EXPECT_EQ(bytes[13], 20);
  EXPECT_EQ(bytes[14], 30);
  uint16_t ms = 0;
  std::memcpy(&ms, bytes + 16, 2);
  EXPECT_EQ(ms, 456);
  const ZeqValue t = zeq_val_time(99, 1, 2);  // not range-tested
  EXPECT_EQ(t.kind, 6);
  // The hour takes the low byte, the minute the next and the second the third: 99 + 256 + 131072 =
  // 131427.
  EXPECT_EQ(t.payload, 99u | 1u << 8 | 2u << 16);
  const ZeqValue g = zeq_val_geo(1.5, -2.25);
  double lat = 0, lon = 0;
  std::memcpy(&lat, &g.payload, 8);
  std::memcpy(&lon, &g.data, 8);
  EXPECT_EQ(lat, 1.5);
  EXPECT_EQ(lon, -2.25);
  EXPECT_EQ(zeq_val_bool(7).payload, 1u);
  // The day count is kept as its 32-bit pattern with the upper half of the payload zero; a
  // sign-extended -5 would not compare equal.
  EXPECT_EQ(zeq_val_date(-5).payload, 0xFFFFFFFBu);
  const ZeqValue none = zeq_val_none();
  const uint8_t zero[24] = {};
  // The comparison spans all 24 bytes, gaps between the fields included, so an empty value has to
  // be cleared as a whole.
  EXPECT_EQ(std::memcmp(&none, zero, 24), 0);
  const ZeqValue n = zeq_val_number(0.1);
  EXPECT_EQ(n.payload, decimal64_from_double(0.1));
}

TEST(ExprBuilders, EdgeCasesOfTheirArguments) {
  const std::string long_name(200, 'x');
  ZeqExpr* w = zeq_expr_word(long_name.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(node(w)->kind, NodeKind::column_name);
  // A name of 200 letters is clipped, not refused, and the stored length agrees with the text that
  // was kept.
  EXPECT_EQ(node(w)->name_length, 127);
  EXPECT_EQ(std::string(node(w)->name), long_name.substr(0, 127));
  zeq_expr_free(w);
  w = zeq_expr_word("");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(node(w)->name_length, 0);

  ZeqExpr* input = expr(new_expr_node(NodeKind::scan));
  // The scan and the word with the empty name belong to avg from here on and go when it is freed.
  ZeqExpr* avg = zeq_expr_agg(input, 4, w);
  ASSERT_NE(avg, nullptr);
  EXPECT_EQ(node(avg)->kind, NodeKind::reduce);
  ASSERT_EQ(node(avg)->agg_entries.count, 1u);
  EXPECT_EQ(node(avg)->agg_entries.items[0].function, 4);
  ZeqExpr* v = zeq_expr_word("v");
  EXPECT_EQ(zeq_expr_agg(avg, 5, v), nullptr);  // median is refused; nothing taken
  EXPECT_EQ(zeq_expr_distinct(avg, nullptr), nullptr);

  // The refused cast leaves v with the test, so the same node can go into the next call. From
  // there v sits under cast, cast under call and call under both, and freeing both releases the
  // whole chain.
  EXPECT_EQ(zeq_expr_cast_to(v, 6), nullptr);
  ZeqExpr* cast = zeq_expr_cast_to(v, 7);
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(node(cast)->kind, NodeKind::cast);
  EXPECT_EQ(node(cast)->cast_kind, 7);

  ZeqExpr* call = zeq_expr_builtin(18, cast, nullptr, nullptr, 0);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(node(call)->kind, NodeKind::call);
  EXPECT_EQ(node(call)->function, 18);
  ZeqExpr* other = zeq_expr_literal_number(1);
  EXPECT_EQ(zeq_expr_builtin(19, other, nullptr, nullptr, 0), nullptr);
  // A second argument without a first is refused too. After both refusals other is still the
  // test's, and it ends up under choose.
  EXPECT_EQ(zeq_expr_builtin(0, nullptr, other, nullptr, 0), nullptr);

  ZeqExpr* both = zeq_expr_and(call, zeq_expr_literal_bool(1));
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(zeq_expr_choose_add_arg(both, other), 1);  // not a choose: the argument stays ours
  ZeqExpr* choose = zeq_expr_choose_alloc(2);
  ASSERT_NE(choose, nullptr);
  EXPECT_EQ(node(choose)->flags, 2u);
  EXPECT_EQ(zeq_expr_choose_alloc(3), nullptr);
  EXPECT_EQ(zeq_expr_choose_add_arg(choose, other), 0);
  EXPECT_EQ(node(choose)->args.count, 1u);
  EXPECT_EQ(zeq_expr_choose_add_arg(choose, nullptr), 1);

  ZeqExpr* like = zeq_expr_cmp_text("kind", 6, "ab", 2);
  ASSERT_NE(like, nullptr);
  EXPECT_EQ(node(like)->kind, NodeKind::compare);
  EXPECT_EQ(node(like)->op, 6);
  EXPECT_EQ(node(like)->left->kind, NodeKind::column_name);
  EXPECT_EQ(node(like)->right->kind, NodeKind::literal);
  // The text is a string literal here, so the node must not be marked as its owner: freeing the
  // tree would otherwise try to release static storage.
  EXPECT_EQ(node(like)->right->value.owned, 0);
  EXPECT_EQ(zeq_expr_cmp_number("kind", 7, 1), nullptr);  // no such operator
  EXPECT_EQ(zeq_expr_cmp_number(nullptr, 0, 1), nullptr);

  zeq_expr_free(avg);
  zeq_expr_free(both);
  zeq_expr_free(choose);
  zeq_expr_free(like);
  zeq_expr_free(nullptr);
}

TEST(ExprBuilders, ScanFindsTheTableInAnyCase) {
  ScratchDb s;
  s.exec("table/create Events [n: number]");
  ZeqExpr* scan = zeq_expr_scan(s.db(), "eVENTS");
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(node(scan)->kind, NodeKind::scan);
  EXPECT_GT(node(scan)->table, 0);
  EXPECT_EQ(node(scan)->by_name, 1);
  zeq_expr_free(scan);
  EXPECT_EQ(zeq_expr_scan(s.db(), "nope"), nullptr);
  EXPECT_EQ(zeq_last_error(s.db()), 11301);
  EXPECT_EQ(zeq_expr_scan(nullptr, "events"), nullptr);
  EXPECT_EQ(zeq_expr_scan(s.db(), nullptr), nullptr);
}

// ---- Validation -----------------------------------------------------------------

TEST(HandBuiltQuery, GroupedReduceAndPatchesAreRefused) {
  ScratchDb s;
  s.exec("table/create t [a: number b: text]");
  ZeqDb* db = s.db();
  DatabaseHandle* h = as_handle(db);

  // The public builders give no way to add a group key, so the tree is made with the core
  // functions underneath them.
  ExprNode* grouped = new_count_node(node(zeq_expr_scan(db, "t")));
  ASSERT_TRUE(reduce_node_add_group_key(grouped, new_expr_column(0)));
  // The refusal has already freed the tree, so freeing grouped afterwards would be a double free.
  EXPECT_EQ(zeq_query_prepare(db, expr(grouped)), nullptr);
  EXPECT_EQ(zeq_last_error(db), 10001);
  EXPECT_STREQ(zeq_last_error_message(db), "an aggregate that zeq_expr_count / zeq_expr_agg do not build");

  // The patches of an update: a column past the table, a window function.
  FieldPatch past{};
  past.column = 9;
  past.value = new_literal_node(Value{});
  // The table has columns 0 and 1, so 9 is out of range. The call answers the error code negated.
  // A refused scan is freed by the call, which is why no pointer to it is kept; the patch value
  // stays with the test and is freed by hand.
  EXPECT_EQ(validate_hand_built_query(h, node(zeq_expr_scan(db, "t")), &past, 1), -10001);
  EXPECT_STREQ(zeq_last_error_message(db), "a patch of a column the table does not have");
  free_expr_tree(const_cast<ExprNode*>(past.value));

  FieldPatch window{};
  window.column = 0;
  window.value = new_call_node(static_cast<uint16_t>(BuiltinFunction::running_sum), new_expr_column(0), nullptr,
                               nullptr);
  EXPECT_EQ(validate_hand_built_query(h, node(zeq_expr_scan(db, "t")), &window, 1), -12513);
  EXPECT_EQ(zeq_last_error(db), 12513);
  EXPECT_STREQ(zeq_last_error_message(db), "running-sum");
  free_expr_tree(const_cast<ExprNode*>(window.value));

  FieldPatch fine{};
  fine.column = 1;
  fine.value = new_column_name_node("b");
  // This scan is held in a variable, unlike the two before it, because a tree that passes has to
  // be freed here.
  ExprNode* tree = node(zeq_expr_scan(db, "t"));
  EXPECT_EQ(validate_hand_built_query(h, tree, &fine, 1), 0);
  free_expr_tree(tree);  // a tree that passes stays the caller's
  free_expr_tree(const_cast<ExprNode*>(fine.value));

  // A value nested deeper than the resolver follows is refused, not recursed into.
  ZeqExpr* deep = zeq_expr_literal_number(1);
  for (int i = 0; i < 20000 && deep != nullptr; ++i) {
    // Each negation takes the one before it, so deep is the single pointer that holds the whole
    // chain.
    ZeqExpr* outer = zeq_expr_neg(deep);
    ASSERT_NE(outer, nullptr);
    deep = outer;
  }
  EXPECT_EQ(zeq_query_prepare(db, zeq_expr_filter(zeq_expr_scan(db, "t"), deep)), nullptr);
  EXPECT_EQ(zeq_last_error(db), 10008);
}

// ---- Refused allocations ---------------------------------------------------------

// Both operands joined, or null with whichever was made freed: a builder
// that answers null takes nothing.
ZeqExpr* joined(ZeqExpr* left, ZeqExpr* right, ZeqExpr* (*join)(ZeqExpr*, ZeqExpr*)) {
  // Both operands are built before this runs, so one may be null while the other exists. The two
  // frees below rely on zeq_expr_free accepting null.
  ZeqExpr* out = left != nullptr && right != nullptr ? join(left, right) : nullptr;
  if (out == nullptr) {
    zeq_expr_free(left);
    zeq_expr_free(right);
  }
  return out;
}

TEST(HandBuiltQuery, EveryRefusedAllocationFreesTheTree) {
  ScratchDb s;
  s.exec("table/create t [a: number b: text]");
  s.exec("insert t [[a: 1 b: \"x\"] [a: 2 b: \"y\"] [a: 3 b: \"x\"]]");
  ZeqDb* db = s.db();
  // The body answers true when the query ran and gave the right sum, and false for a build that
  // was cut short. Before each early return it frees exactly the roots it still holds.
  const testing::RefusalRun run = testing::refuse_each_ask(400, [&](uint64_t, testing::CountingHooks&) {
    ZeqExpr* scan = zeq_expr_scan(db, "t");
    if (scan == nullptr) return false;
    ZeqExpr* cond = joined(zeq_expr_cmp_number("a", 3, 2), zeq_expr_cmp_text("b", 0, "x", 1), zeq_expr_or);
    ZeqExpr* filter = cond != nullptr ? zeq_expr_filter(scan, cond) : nullptr;
    // A null here means that cond or the filter node could not be made; either way nothing was
    // taken, so scan and cond are both still ours. Once filter exists it owns them, and freeing
    // them again would be wrong.
    if (filter == nullptr) {
      zeq_expr_free(scan);
      zeq_expr_free(cond);
      return false;
    }
    ZeqExpr* value = joined(zeq_expr_word("a"), zeq_expr_literal_number(2), zeq_expr_mul);
    ZeqExpr* sum = value != nullptr ? zeq_expr_agg(filter, 1, value) : nullptr;
    if (sum == nullptr) {
      zeq_expr_free(filter);
      zeq_expr_free(value);
      return false;
    }
    ZeqQuery* q = zeq_query_prepare(db, sum);
    // No free of sum here: the prepare that refused has released it. A refusal must also leave an
    // error code on the handle.
    if (q == nullptr) {
      EXPECT_NE(zeq_last_error(db), 0);
      return false;
    }
    uint64_t row = 0;
    const int32_t r = zeq_query_next(q, &row);
    // Rows 2 and 3 pass on a and row 1 passes on b = "x", so the sum of a * 2 is 2 + 4 + 6 = 12.
    const bool ok = r == 1 && zeq_agg_double(q, 0) == 12.0;
    zeq_query_free(q);
    return ok;
  });
  EXPECT_TRUE(run.finished);
  EXPECT_GT(run.asks, 5u);

  const testing::RefusalRun parsed = testing::refuse_each_ask(400, [&](uint64_t, testing::CountingHooks&) {
    ZeqQuery* q = zeq_dsl_parse(db, "from t where [a >= 2 or b = \"x\"] sort [a desc] take 2");
    if (q == nullptr) return false;
    uint64_t row = 0;
    int n = 0;
    while (zeq_query_next(q, &row) == 1) ++n;
    zeq_query_free(q);
    // All three rows match and take 2 keeps two. Once the parse has given a query, a short count
    // is a failure of the test and not just another refused run.
    if (n != 2) ADD_FAILURE() << n << " rows";
    return n == 2;
  });
  EXPECT_TRUE(parsed.finished);
}

TEST(HandBuiltQuery, AMemoryLimitRefusesWithItsCodeAndLeavesNothing) {
  ScratchDb s;
  s.exec("table/create t [a: number]");
  s.exec("insert t [[a: 1] [a: 2] [a: 3]]");
  ZeqDb* db = s.db();
  bool refused = false;
  bool ran = false;
  // The headroom goes 0, 512, 1536, 3584 and so on, 512 * (2^k - 1), up to 8388096, and stops at
  // the first round whose query gives its answer.
  for (uint64_t headroom = 0; headroom <= (uint64_t{8} << 20) && !ran; headroom = headroom * 2 + 512) {
    // The tree is built before the limit is set, so the limit bears on the prepare alone. Each
    // round needs a new one because the prepare consumes it.
    ZeqExpr* count = zeq_expr_count(zeq_expr_scan(db, "t"));
    ASSERT_NE(count, nullptr);
    // Counting starts after the tree was allocated, but the tree is freed while counting is on.
    // Releases can therefore exceed reservations, and the check below asks for at least as many,
    // not for equality.
    testing::CountingHooks hooks;
    ZeqQuery* q = nullptr;
    {
      // The limit ends with this block, so the query is stepped and freed without it.
      testing::ScopedMemoryLimit limit(headroom);
      q = zeq_query_prepare(db, count);
      if (q == nullptr) {
        EXPECT_EQ(zeq_last_error(db), 40002) << headroom;
        refused = true;
      }
    }
    if (q != nullptr) {
      uint64_t row = 0;
      ran = zeq_query_next(q, &row) == 1 && zeq_agg_long(q, 0) == 3;
      zeq_query_free(q);
    }
    // The tree was the query's, or freed with the refusal.
    EXPECT_EQ(hooks.counts().released >= hooks.counts().reserved, true) << headroom;
  }
  // Both ends must be reached: a loop that never refused, or never ran the query, would have
  // tested nothing.
  EXPECT_TRUE(refused);
  EXPECT_TRUE(ran);
}

// ---- Claims -----------------------------------------------------------------------

TEST(PreparedQuery, ASecondClaimFailsTheQueryForGood) {
  ScratchDb s;
  s.exec("table/create t [a: number]");
  s.exec("insert t [[a: 1] [a: 2]]");
  ZeqQuery* q = zeq_query_prepare(s.db(), zeq_expr_scan(s.db(), "t"));
  ASSERT_NE(q, nullptr);
  PreparedQuery* p = reinterpret_cast<PreparedQuery*>(q);
  uint64_t row = 0;
  EXPECT_EQ(zeq_query_next(q, &row), 1);
  p->node.state.store(1);  // another thread is inside the query
  EXPECT_EQ(zeq_query_next(q, &row), -31602);
  // The claim is cleared by hand, yet the next call still fails although a second row is waiting.
  // The failure must therefore be remembered somewhere other than in state.
  p->node.state.store(0);
  EXPECT_EQ(zeq_query_next(q, &row), -31602);
  zeq_query_free(q);
}

// ---- Aggregates against sqlite3 ---------------------------------------------------

#if ZEQ_HAVE_SQLITE3

TEST(PreparedQuery, AggregatesMatchSqlite) {
  ScratchDb s;
  ZeqDb* db = s.db();
  s.exec("table/create items [amount: number qty: number kind: text]");
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  sqlite3_exec(lite, "CREATE TABLE items(amount REAL, qty INTEGER, kind TEXT)", nullptr, nullptr, nullptr);
  // The fixed seed gives the same rows on each run, so a mismatch can be repeated.
  std::mt19937 random(41);
  std::string insert = "insert items [";
  sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < 3000; ++i) {
    const bool has = random() % 7 != 0;
    // Amounts run from -500.00 to 1499.99, so the filter amount < -900 selects no rows either.
    const long cents = static_cast<long>(random() % 200000) - 50000;
    const int qty = static_cast<int>(random() % 40);
    const std::string kind = "k" + std::to_string(random() % 5);
    char amount[48] = "";
    // The sign is printed apart from the digits, because dividing -5 cents by 100 gives 0 and
    // would lose it: -5 becomes "-0.05". Both databases get this same text.
    if (has)
      std::snprintf(amount, sizeof(amount), "%s%ld.%02ld", cents < 0 ? "-" : "", std::labs(cents) / 100,
                    std::labs(cents) % 100);
    // About one row in seven has no amount: the field is left out here and is NULL in the SQL row.
    insert += std::string("[") + (has ? "amount: " + std::string(amount) + " " : "") + "qty: " + std::to_string(qty) +
              " kind: \"" + kind + "\"]";
    const std::string sql = "INSERT INTO items VALUES (" + (has ? std::string(amount) : "NULL") + ", " +
                            std::to_string(qty) + ", '" + kind + "')";
    ASSERT_EQ(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
  insert += "]";
  s.exec(insert);

  struct Filter {
    const char* sql;
    // A function and not a ready tree, because each query consumes its condition and the next one
    // needs a new copy.
    ZeqExpr* (*build)();
  };
  // Each SQL text and its builder must say the same thing. The pairs show the operator codes: 0 is
  // =, 1 is !=, 2 is >, 4 is < and 5 is <=. A null condition means no filter.
  const Filter filters[] = {
      {"1", [] { return static_cast<ZeqExpr*>(nullptr); }},
      {"amount > 100", [] { return zeq_expr_cmp_number("amount", 2, 100); }},
      {"kind = 'k2'", [] { return zeq_expr_cmp_text("kind", 0, "k2", 2); }},
      {"qty <= 3 OR kind != 'k1'",
       [] { return zeq_expr_or(zeq_expr_cmp_number("qty", 5, 3), zeq_expr_cmp_text("kind", 1, "k1", 2)); }},
      {"amount < -900", [] { return zeq_expr_cmp_number("amount", 4, -900); }},
      {"qty > 1000", [] { return zeq_expr_cmp_number("qty", 2, 1000); }},  // no rows
  };
  // The position is also the function code given to zeq_expr_agg, so the order matters.
  const char* functions[] = {"COUNT(*)", "SUM(amount)", "MIN(amount)", "MAX(amount)", "AVG(amount)"};
  for (const Filter& f : filters) {
    for (uint8_t fn = 0; fn < 5; ++fn) {
      for (const bool on_qty : {false, true}) {
        // COUNT(*) takes no operand. It also has no "amount" to find, and the replace below would
        // throw.
        if (fn == 0 && on_qty) continue;
        std::string function = functions[fn];
        if (on_qty) function.replace(function.find("amount"), 6, "qty * 2");
        const std::string sql = "SELECT " + function + " FROM items WHERE " + f.sql;
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        // The type is asked before the value is read as a double, since a conversion makes a later
        // type answer undefined. With no rows, sqlite3 gives NULL for all of these but COUNT,
        // which gives 0.
        const bool null = sqlite3_column_type(st, 0) == SQLITE_NULL;
        const double want = sqlite3_column_double(st, 0);
        sqlite3_finalize(st);

        ZeqExpr* tree = zeq_expr_scan(db, "items");
        ZeqExpr* condition = f.build();
        if (condition != nullptr) tree = zeq_expr_filter(tree, condition);
        ZeqExpr* value = on_qty ? zeq_expr_mul(zeq_expr_word("qty"), zeq_expr_literal_number(2))
                                : zeq_expr_word("amount");
        if (fn == 0) {
          // A count has no use for the value, so it is freed here instead of passing into the
          // tree.
          zeq_expr_free(value);
          tree = zeq_expr_count(tree);
        } else {
          tree = zeq_expr_agg(tree, fn, value);
        }
        ZeqQuery* q = zeq_query_prepare(db, tree);
        ASSERT_NE(q, nullptr) << sql << ": " << zeq_last_error_message(db);
        uint64_t row = 0;
        ASSERT_EQ(zeq_query_next(q, &row), 1) << sql;
        const ZeqValue* values = nullptr;
        uint16_t count = 0;
        ASSERT_EQ(zeq_query_agg_results(q, &values, &count), 0) << sql;
        ASSERT_EQ(count, 1);
        if (null) {
          EXPECT_EQ(values[0].kind, 0) << sql;
        } else {
          EXPECT_EQ(values[0].kind, 2) << sql;
          // sqlite3 adds the amounts as binary doubles, so the last digits may differ. The margin
          // grows with the result, about 1.5e-6 for 1,500,000, and the fixed 1e-9 covers results
          // near zero.
          EXPECT_NEAR(zeq_agg_double(q, 0), want, std::fabs(want) * 1e-12 + 1e-9) << sql;
        }
        zeq_query_free(q);
      }
    }
  }
  sqlite3_close(lite);
}

#endif

}  // namespace
}  // namespace zeq
