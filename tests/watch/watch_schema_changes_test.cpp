// Watches under schema changes, as a host sees them: a column rename
// rewrites the whole words of conditions and columns texts (strings,
// comments, calls and qualified names untouched) and the watch goes on
// reporting; a table rename rewrites the base table only; a table drop takes
// exactly its own watches; the changes roll back with their transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mutation/rename_in_text.h"
#include "core/memory.h"
#include "watch_host_fixture.h"

namespace zeq::watchtest {
namespace {

TEST(WatchRenameText, OnlyWholeUnquotedWordsChange) {
  struct Case {
    const char* in;
    const char* out;  // null: nothing replaced
  } cases[] = {
      {"total > 10", "amount > 10"},
      {"TOTAL > 10 and totals > 1", "amount > 10 and totals > 1"},
      {"status = \"total\"", nullptr},
      {"a > 1 ; total here", nullptr},
      {"total(3) > 1", nullptr},
      {"total.x > 1", nullptr},
      {"total > 1 and Total < 9", "amount > 1 and amount < 9"},
      {"totals", nullptr},
  };
  for (const Case& c : cases) {
    RenamedText r = rename_column_in_text(c.in, static_cast<uint32_t>(std::strlen(c.in)), "total", "amount");
    ASSERT_TRUE(r.status.ok()) << c.in;
    if (c.out == nullptr) {
      EXPECT_EQ(r.text, nullptr) << c.in;
    } else {
      ASSERT_NE(r.text, nullptr) << c.in;
      EXPECT_EQ(std::string(r.text, r.length), c.out);
    }
    mem_free(r.text);
  }
}

TEST(WatchSchemaChanges, ColumnRenameRewritesConditionAndColumnsAndKeepsReporting) {
  WatchDb w;
  w.ok("table/create orders [id: number [autoincrement] total: number totals: number status: text]");
  w.ok("insert orders [[total: 5 totals: 1 status: \"total\"] [total: 20 totals: 2 status: \"x\"]]");
  w.ok(
      "watch/create big [from orders where [total > 10 and totals > 0 and status != \"total\"]] [columns: total]"
      " ; total stays here");
  w.ok("watch/create plain [from orders where [totals > 1]]");
  w.ok("table/rename orders.total orders.amount");
  EXPECT_EQ(w.list(), (std::vector<std::string>{
                          "watch/create big [from orders where [amount > 10 and totals > 0 and status != \"total\"]] "
                          "[columns: amount] ; total stays here",
                          "watch/create plain [from orders where [totals > 1]]",
                      }));
  w.ok("change orders [amount: 30] where [id = 2]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("big", "orders", 3, 2, uint64_t{1} << 1)}));
  // The rewritten watch survives a reopen: the stored texts changed too.
  ZeqDb* again = zeq_open(w.path().c_str());
  ASSERT_NE(again, nullptr);
  ASSERT_GE(zeq_dsl_exec(again, "change orders [amount: 3] where [id = 2]", -1), 0) << zeq_last_error_message(again);
  EXPECT_EQ(WatchDb::events_of(again), (std::vector<Event>{ev("big", "orders", 4, 2)}));
  zeq_close(again);
}

TEST(WatchSchemaChanges, TableRenameRewritesTheBaseTableOnly) {
  WatchDb w;
  w.ok("table/create orders [id: number [autoincrement] total: number]");
  w.ok("watch/create big [from orders where [total > 10]] ; orders");
  w.ok("table/rename orders sales");
  EXPECT_EQ(w.list(), (std::vector<std::string>{"watch/create big [from sales where [total > 10]] ; orders"}));
  w.ok("insert sales [total: 11]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("big", "sales", 1, 1)}));
}

TEST(WatchSchemaChanges, RenamesByCallCarryIntoWatchesAsTheStatementsDo) {
  WatchDb w;
  w.ok("table/create orders [id: number [autoincrement] total: number]");
  w.ok("watch/create big [from orders where [total > 10]] [columns: total]");
  ASSERT_EQ(zeq_rename_column(w.db(), "orders", "total", "amount"), 0) << zeq_last_error_message(w.db());
  ASSERT_EQ(zeq_rename_table(w.db(), "orders", "sales"), 0) << zeq_last_error_message(w.db());
  EXPECT_EQ(w.list(),
            (std::vector<std::string>{"watch/create big [from sales where [amount > 10]] [columns: amount]"}));
  w.ok("insert sales [amount: 11]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("big", "sales", 1, 1)}));
  ASSERT_EQ(zeq_drop_table(w.db(), "sales", 0), 0) << zeq_last_error_message(w.db());
  EXPECT_TRUE(w.list().empty());
}

TEST(WatchSchemaChanges, TableDropTakesExactlyItsWatches) {
  WatchDb w;
  w.ok("table/create orders [id: number [autoincrement] total: number]");
  w.ok("table/create other [id: number [autoincrement] n: number]");
  w.ok("watch/create a [from orders]");
  w.ok("watch/create b [from other]");
  w.ok("watch/create c [from orders where [total > 1]]");
  w.ok("table/drop orders");
  EXPECT_EQ(w.list(), (std::vector<std::string>{"watch/create b [from other]"}));
  // A new table of the old name is not watched by the dropped watches.
  w.ok("table/create orders [id: number [autoincrement] total: number]");
  w.ok("insert orders [total: 5]");
  EXPECT_TRUE(w.events().empty());
  w.ok("insert other [n: 1]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("b", "other", 1, 1)}));
}

TEST(WatchSchemaChanges, RolledBackRenameRestoresTheWatch) {
  WatchDb w;
  w.ok("table/create orders [id: number [autoincrement] total: number]");
  w.ok("watch/create big [from orders where [total > 10]]");
  ASSERT_EQ(zeq_batch_begin(w.db()), 0);
  w.ok("table/rename orders.total orders.amount");
  w.ok("table/rename orders sales");
  ASSERT_EQ(zeq_rollback(w.db()), 0);
  EXPECT_EQ(w.list(), (std::vector<std::string>{"watch/create big [from orders where [total > 10]]"}));
  w.ok("insert orders [total: 11]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("big", "orders", 1, 1)}));
}

TEST(WatchSchemaChanges, RenamedColumnOfAWatchWithoutConditionReportsAll) {
  // Its watched columns are every column: the rename leaves no text to
  // rewrite, and the rows changed after it in the transaction were judged
  // against a column that is no longer the one compiled.
  WatchDb w;
  w.ok("table/create orders [id: number [autoincrement] total: number n: number]");
  w.ok("insert orders [total: 20 n: 1]");
  w.ok("watch/create every [from orders]");
  ASSERT_EQ(zeq_batch_begin(w.db()), 0);
  w.ok("table/rename orders.n orders.m");
  w.ok("change orders [m: 2] where [id = 1]");
  ASSERT_EQ(zeq_commit(w.db()), 0) << w.message();
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("every", "orders", 6, 0)}));
  // Compiled again at that commit, the watch reports rows from then on.
  w.ok("change orders [m: 3] where [id = 1]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("every", "orders", 3, 1, uint64_t{1} << 2)}));
}

}  // namespace
}  // namespace zeq::watchtest
