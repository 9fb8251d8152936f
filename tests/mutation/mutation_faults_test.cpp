// Every allocation refused in turn, and every page write failed in turn, for
// the deletes, updates, pair writes and link fill: the operation answers a
// code, leaves no bytes behind, and the rollback puts back what it changed.
#include <gtest/gtest.h>

#include <memory>

#include "core/expr_builders.h"
#include "link_fixture.h"
#include "mutation/link_fill.h"
#include "platform/file.h"
#include "table/refusal_support.h"

namespace zeq {
namespace {

using mtest::groups_of;
using mtest::LinkedDb;
using mtest::Pair;

// users <- orders (user_link) <- notes (order_link): a chain to cascade along.
struct Graph {
  LinkedDb l;
  uint16_t users = 0, orders = 0, notes = 0, ju = 0, jo = 0;
  std::vector<uint64_t> u, o, n;
  Graph() {
    users = l.table("users");
    orders = l.table("orders");
    notes = l.table("notes");
    ju = l.link(orders, "user_link", users);
    jo = l.link(notes, "order_link", orders);
    u = l.fill(users, 1, 6);
    o = l.fill(orders, 1, 12);
    n = l.fill(notes, 1, 12);
    for (size_t i = 0; i < o.size(); ++i) EXPECT_TRUE(l.add(ju, o[i], u[i % u.size()]).ok());
    for (size_t i = 0; i < n.size(); ++i) EXPECT_TRUE(l.add(jo, n[i], o[i % o.size()]).ok());
    EXPECT_TRUE(l.rows.commit().ok());
  }
  struct State {
    std::vector<uint64_t> users, orders, notes;
    std::vector<Pair> ju, jo;
    bool operator==(const State&) const = default;
  };
  State state() { return State{l.live_ids(users), l.live_ids(orders), l.live_ids(notes), l.pairs(ju), l.pairs(jo)}; }
};

// Runs op inside a transaction rolled back after it, once for every
// allocation it makes refused; each refused run must answer a code and leave
// the state as it was.
template <class Op>
void each_refusal_rolled_back(Graph& g, Op op) {
  const Graph::State before = g.state();
  std::unique_ptr<rowtest::Txn> txn;
  const uint32_t runs = refusal::each_refusal_around([&] { txn = std::make_unique<rowtest::Txn>(g.l.db()); }, op,
                                                     [&] {
                                                       txn->rollback();
                                                       txn.reset();
                                                     },
                                                     [&](ErrorCode code, uint32_t run) {
                                                       EXPECT_NE(code, ErrorCode::none) << "run " << run;
                                                       EXPECT_TRUE(g.state() == before) << "run " << run;
                                                     });
  EXPECT_GT(runs, 0u);
  EXPECT_TRUE(g.state() == before);
}

TEST(MutationFaults, RefusedMemoryInDeletesUpdatesPairsAndFill) {
  Graph g;
  for (const DeleteMode mode : {DeleteMode::restrict_rows, DeleteMode::detach, DeleteMode::cascade}) {
    each_refusal_rolled_back(g, [&] {
      const std::vector<uint64_t> rows = mode == DeleteMode::restrict_rows ? std::vector<uint64_t>{g.n[0], g.n[3]}
                                                                           : std::vector<uint64_t>{g.u[0], g.u[2]};
      const uint16_t table = mode == DeleteMode::restrict_rows ? g.notes : g.users;
      PageIdGroups groups = groups_of(g.l, table, rows);
      const RowMapGetter getter = g.l.getter();
      const Status s = delete_rows(groups, mode, g.l.db(), g.l.rows.rowmap(table), table, &getter);
      free_page_groups(&groups);
      return s.code;
    });
  }
  for (const bool text_too : {false, true}) {
    each_refusal_rolled_back(g, [&] {
      FieldPatch patches[1];
      Value v;
      v.kind = ValueKind::number;
      v.payload = decimal64_from_parts(0, 5, 0);
      ExprNode* literal = new_literal_node(v);
      patches[0].column = 1;
      patches[0].value = literal;
      PageIdGroups groups = groups_of(g.l, g.orders, {g.o[1], g.o[2], g.o[5]});
      // With the unique flag the row-by-row way is taken for three rows.
      TableRecord& t = g.l.rows.table(g.orders);
      if (text_too) t.columns[1].flags |= kColumnFlagUnique;
      const Status s = update_rows(groups, patches, 1, g.l.db(), g.l.rows.rowmap(g.orders), g.orders, true);
      t.columns[1].flags &= static_cast<uint8_t>(~kColumnFlagUnique);
      free_page_groups(&groups);
      free_expr_tree(literal);
      return s.code;
    });
  }
  each_refusal_rolled_back(g, [&] { return g.l.add(g.ju, g.o[0], g.u[3]).code; });
  each_refusal_rolled_back(g, [&] {
    LinkFillSummary s;
    return link_fill_run(g.l.db(), "orders", "user_link", "v", "v", kLinkFillModeClear, &s, nullptr, nullptr, nullptr)
        .code;
  });
}

// Fails the k-th write to the file for k = 1, 2, ... until a run meets no
// failure; each failed run answers a code and the rollback restores the state.
template <class Op>
uint32_t each_failed_write(Graph& g, Op op) {
  const Graph::State before = g.state();
  for (uint32_t k = 1; k < 400; ++k) {
    rowtest::Txn txn(g.l.db());
    platform::FileFaultPlan plan;
    plan.fail_write = k;
    platform::file_fault_install(plan);
    const ErrorCode code = op();
    const bool tripped = platform::file_fault_counters().tripped;
    platform::file_fault_clear();
    txn.rollback();
    EXPECT_TRUE(g.state() == before) << "write " << k;
    if (!tripped) {
      EXPECT_EQ(code, ErrorCode::none);
      return k - 1;
    }
    EXPECT_NE(code, ErrorCode::none) << "write " << k;
  }
  ADD_FAILURE() << "the writes never ended";
  return 0;
}

TEST(MutationFaults, FailedPageWritesAreReportedAndRolledBack) {
  Graph g;
  EXPECT_GT(each_failed_write(g,
                              [&] {
                                PageIdGroups groups = groups_of(g.l, g.users, {g.u[1]});
                                const RowMapGetter getter = g.l.getter();
                                const Status s = delete_rows(groups, DeleteMode::cascade, g.l.db(),
                                                             g.l.rows.rowmap(g.users), g.users, &getter);
                                free_page_groups(&groups);
                                return s.code;
                              }),
            0u);
  EXPECT_GT(each_failed_write(g,
                              [&] {
                                LinkFillSummary s;
                                return link_fill_run(g.l.db(), "notes", "order_link", "v", "v", kLinkFillModeClear, &s,
                                                     nullptr, nullptr, nullptr)
                                    .code;
                              }),
            0u);
}

}  // namespace
}  // namespace zeq
