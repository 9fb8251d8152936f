// watch/create, watch/drop and watch/list as a host runs them: the names'
// rule, every refusal with its code and message, the canonical listing with
// its settings block, note and invalid mark, and the statements' effect
// rolling back with their transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_limit.h"
#include "watch/watch_statements.h"
#include "watch_host_fixture.h"

namespace zeq::watchtest {
namespace {

constexpr const char* kOrders =
    "table/create orders [id: number [autoincrement] status: text total: number amount: number]";

TEST(WatchStatements, NamesFollowTheRule) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"Paid_Orders", "paid_orders"},
      {"a b", "a_b"},
      {"x-1", "x-1"},
      {"7up", "7up"},
      {"123", nullptr},
      {"-a", nullptr},
      {"_a", nullptr},
      {"", nullptr},
      {"a.b", nullptr},
      {"caf\xC3\xA9", nullptr},
  };
  for (const Case& c : cases) {
    char out[65];
    const bool ok = normalize_watch_name(c.in, out);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    if (c.out != nullptr) {
      EXPECT_STREQ(out, c.out) << c.in;
    }
  }
  char out[65];
  EXPECT_TRUE(normalize_watch_name(std::string(64, 'a').c_str(), out));
  EXPECT_FALSE(normalize_watch_name(std::string(65, 'a').c_str(), out));
}

TEST(WatchStatements, CreatedWatchIsStoredNormalisedAndListed) {
  WatchDb w;
  w.ok("table/create Orders [id: number [autoincrement] status: text total: number]");
  w.ok("watch/create Paid_Orders [from Orders where [status = \"paid\"]] ; the paid ones");
  w.ok("watch/create big [from orders where [total > 10]] [on: entered left  columns: total  limit: 50]");
  w.ok("watch/create every [from orders]");
  EXPECT_EQ(w.list(), (std::vector<std::string>{
                          "watch/create paid_orders [from orders where [status = \"paid\"]] ; the paid ones",
                          "watch/create big [from orders where [total > 10]] [on: entered left  columns: total  "
                          "limit: 50]",
                          "watch/create every [from orders]",
                      }));
}

TEST(WatchStatements, ConditionOverTwoLinesLosesNoLaterWatch) {
  WatchDb w;
  w.ok(kOrders);
  w.ok("watch/create two [from orders where [total > 1\n  amount < 5]]");
  w.ok("watch/create after [from orders]");
  EXPECT_EQ(w.list(), (std::vector<std::string>{"watch/create two [from orders where [total > 1", "  amount < 5]]",
                                                "watch/create after [from orders]"}));
}

TEST(WatchStatements, RefusalsCarryTheirCodeAndMessage) {
  WatchDb w;
  w.ok(kOrders);
  w.ok("table/create noid [n: number]");
  w.ok("view/create view_paid [from orders where [status = \"paid\"]]");
  w.ok("watch/create taken [from orders]");
  const std::string long_condition = "total > " + std::string(1017, '1');  // 1025 bytes
  struct Case {
    std::string text;
    int64_t code;
    const char* message;  // the start of the message
  } cases[] = {
      {"watch/create x [from nowhere]", -11301, "watch/create: no table named nowhere"},
      {"watch/create x [from view_paid]", -12804, "watch/create: a view cannot be watched"},
      {"watch/create TAKEN [from orders]", -10003, "watch/create: a watch named taken exists (watch/drop it first)"},
      {"watch/create x [from orders where [" + long_condition + "]]", -12804,
       "watch/create: the condition is longer than 1024 bytes"},
      {"watch/create x [from noid]", -12805, "watch/create: the table noid has no id column"},
      {"watch/create x [from orders where [total > 1 and nosuch = 2]]", -11302, "watch/create: "},
      {"watch/create x [from orders where [status = \"a\"]] [columns: nosuch]", -11302,
       "watch/create: columns: no column named nosuch"},
  };
  for (const Case& c : cases) {
    const int64_t r = w.exec(c.text);
    EXPECT_EQ(r, c.code) << c.text << ": " << w.message();
    if (r < 0) {
      EXPECT_EQ(w.message().rfind(c.message, 0), 0u) << c.text << ": " << w.message();
    }
  }
  // Nothing of the refused statements stayed.
  EXPECT_EQ(w.list(), (std::vector<std::string>{"watch/create taken [from orders]"}));
}

TEST(WatchStatements, RefusedMemoryLeavesNoWatchBehind) {
  WatchDb w;
  w.ok(kOrders);
  w.ok("insert orders [status: \"paid\" total: 20]");
  bool created = false;
  // The write also holds what a rollback needs to load the view again.
  for (uint64_t headroom = 0; headroom <= (uint64_t{16} << 20) && !created; headroom += 32 * 1024) {
    int64_t r = 0;
    {
      zeq::testing::ScopedMemoryLimit limit(headroom);
      r = w.exec("watch/create big [from orders where [total > 10]]");
    }
    if (r == 0) {
      created = true;
      break;
    }
    EXPECT_EQ(r, -40002) << headroom << ": " << w.message();
    (void)zeq_rollback(w.db());  // a commit refused for memory asks for it
    EXPECT_TRUE(w.list().empty()) << headroom;
  }
  ASSERT_TRUE(created);
  EXPECT_EQ(w.list().size(), 1u);
  // A rename refused for memory keeps the watch as it was.
  for (uint64_t headroom = 0; headroom <= (uint64_t{16} << 20); headroom += 32 * 1024) {
    int64_t r = 0;
    {
      zeq::testing::ScopedMemoryLimit limit(headroom);
      r = w.exec("table/rename orders.total orders.sum");
    }
    if (r == 0) break;
    EXPECT_EQ(r, -40002) << headroom << ": " << w.message();
    (void)zeq_rollback(w.db());
    EXPECT_EQ(w.list(), (std::vector<std::string>{"watch/create big [from orders where [total > 10]]"})) << headroom;
  }
  EXPECT_EQ(w.list(), (std::vector<std::string>{"watch/create big [from orders where [sum > 10]]"}));
  w.ok("change orders [sum: 30] where [id = 1]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("big", "orders", 3, 1, uint64_t{1} << 2)}));
}

TEST(WatchStatements, ThirtyThirdWatchOnOneTableIsRefused) {
  WatchDb w;
  w.ok(kOrders);
  for (int i = 0; i < 32; ++i) w.ok("watch/create w" + std::to_string(i) + " [from orders]");
  EXPECT_EQ(w.exec("watch/create w32 [from orders]"), -10001);
  EXPECT_EQ(w.message(), "watch/create: the table orders carries 32 watches already, the most it may");
  // Another table still takes watches.
  w.ok("table/create other [id: number [autoincrement] n: number]");
  w.ok("watch/create w32 [from other]");
}

TEST(WatchStatements, DropRemovesTheWatchAndItsEvents) {
  WatchDb w;
  w.ok(kOrders);
  w.ok("watch/create paid [from orders where [status = \"paid\"]]");
  w.ok("insert orders [status: \"paid\" total: 1]");
  EXPECT_EQ(w.events().size(), 1u);
  w.ok("watch/drop PAID");
  EXPECT_TRUE(w.list().empty());
  w.ok("insert orders [status: \"paid\" total: 2]");
  EXPECT_TRUE(w.events().empty());
  EXPECT_EQ(w.exec("watch/drop paid"), -10002);
  EXPECT_EQ(w.message(), "watch/drop: no watch named paid (watch/list lists them)");
}

TEST(WatchStatements, DropWithoutAnyWatchesTable) {
  WatchDb w;
  EXPECT_EQ(w.exec("watch/drop nothing"), -10002);
  EXPECT_EQ(w.message(), "watch/drop: no watch named nothing (watch/list lists them)");
  EXPECT_TRUE(w.list().empty());
}

TEST(WatchStatements, RolledBackCreateAndDropLeaveNothing) {
  WatchDb w;
  w.ok(kOrders);
  ASSERT_EQ(zeq_batch_begin(w.db()), 0);
  w.ok("watch/create paid [from orders where [status = \"paid\"]]");
  ASSERT_EQ(zeq_rollback(w.db()), 0);
  EXPECT_TRUE(w.list().empty());
  w.ok("insert orders [status: \"paid\"]");
  EXPECT_TRUE(w.events().empty());

  w.ok("watch/create paid [from orders where [status = \"paid\"]]");
  ASSERT_EQ(zeq_batch_begin(w.db()), 0);
  w.ok("watch/drop paid");
  ASSERT_EQ(zeq_rollback(w.db()), 0);
  EXPECT_EQ(w.list().size(), 1u);
  w.ok("insert orders [status: \"paid\"]");
  EXPECT_EQ(w.events().size(), 1u);
}

TEST(WatchStatements, InvalidWatchIsListedWithItsMark) {
  WatchDb w;
  w.ok(kOrders);
  w.ok("watch/create big [from orders where [total > 10]]");
  w.ok("watch/create noted [from orders where [total > 1]] ; keep");
  // The column goes: the commit's recompile leaves both watches invalid.
  w.ok("table/remove orders [total]");
  const std::vector<std::string> lines = w.list();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("watch/create big [from orders where [total > 10]] ; (invalid: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("watch/create noted [from orders where [total > 1]] ; keep (invalid: ", 0), 0u) << lines[1];
}

TEST(WatchStatements, WatchSurvivesReopenAndAnotherHandleSeesIt) {
  WatchDb w;
  w.ok(kOrders);
  w.ok("watch/create paid [from orders where [status = \"paid\"]] [on: inserted]");
  ZeqDb* other = zeq_open(w.path().c_str());
  ASSERT_NE(other, nullptr);
  const std::string insert = "insert orders [status: \"paid\" total: 3]";
  ASSERT_GE(zeq_dsl_exec(other, insert.c_str(), -1), 0) << zeq_last_error_message(other);
  EXPECT_EQ(WatchDb::events_of(other), (std::vector<Event>{ev("paid", "orders", 1, 1)}));
  zeq_close(other);
}

}  // namespace
}  // namespace zeq::watchtest
