// View, report, routine and zone statements end to end through the
// statement worker: results, boxes (a preview's buffer gets them), the implicit transaction (a failure
// leaves nothing) and the read-only listings.
#include <gtest/gtest.h>

#include <string>

#include "rows/system_table_setup.h"
#include "statement_support.h"
#include "zeq.h"

namespace zeq::stmttest {
namespace {

// Runs statements for saved reports, routines, views and the zone through exec on one handle,
// checking result codes, rendered text and stored messages. SetUp first adds the system tables and
// commits them in a transaction of its own, with the schema marked as changed. Statements within a
// test build on one another, so an expected count depends on the creates, renames and drops before
// it. Two tests also swap the guard for one on a newly opened handle, to read back what was
// committed. The guard is declared after the database and so is destroyed before it.
struct SavedRoad : ::testing::Test {
  PeopleDb db{3};
  HandleGuard h{db.open()};
  void SetUp() override {
    ASSERT_NE(h.h, nullptr);
    ASSERT_EQ(begin_txn(h.h), 0);
    ASSERT_TRUE(ensure_all_system_tables(h->database).ok());
    h->write.schema_changed = 1;
    ASSERT_EQ(commit_with_callback(h.h), 0);
  }
};

TEST_F(SavedRoad, ReportsAndRoutines) {
  EXPECT_EQ(exec(h.h, "report/create sales [title: \"Sales\" note: \"monthly\" body: \"from people\"]").result, 0);
  EXPECT_EQ(exec(h.h, "report/create costs [body: \"from people take 1\"]").result, 0);
  // The name alone decides: a different body under a taken name is still refused.
  const Answer again = exec(h.h, "report/create sales [body: \"x\"]");
  EXPECT_EQ(again.result, -10003);
  // The refused create must not leave its implicit transaction open for the statements that
  // follow.
  EXPECT_EQ(h->write.txn.open, 0);
  const Answer list = exec(h.h, "report/list", true, 4096);
  // A listing's result is its row count: sales and costs make 2, and the refused duplicate adds
  // none.
  EXPECT_EQ(list.result, 2) << list.message;
  EXPECT_NE(list.out.find("sales"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("monthly"), std::string::npos) << list.out;
  const Answer info = exec(h.h, "report/info sales", true, 4096);
  EXPECT_EQ(info.result, 1) << info.message;
  EXPECT_NE(info.out.find("report/create sales"), std::string::npos) << info.out;
  EXPECT_EQ(exec(h.h, "report/info nothing", true, 4096).result, -10002);
  EXPECT_EQ(exec(h.h, "report/info SALES", true, 4096).result, 1) << "the name as written is mapped";
  EXPECT_EQ(exec(h.h, "report/rename sales revenue").result, 0);
  EXPECT_EQ(exec(h.h, "report/drop costs").result, 0);
  // Two reports less the dropped costs leave 1; the rename keeps the count.
  EXPECT_EQ(exec(h.h, "report/list", true, 4096).result, 1);
  EXPECT_EQ(exec(h.h, "routine/create r [kind: \"sql\" body: \"select 1\"]").result, 0);
  EXPECT_EQ(exec(h.h, "routine/list", true, 4096).result, 1);
  // A box that does not fit is reported.
  EXPECT_EQ(exec(h.h, "routine/list", true, 8).result, -10009);
}

TEST_F(SavedRoad, Views) {
  EXPECT_EQ(exec(h.h, "view/create view_adults [from people where [age > 30]]").result, 0) << h->message;
  const Answer dup = exec(h.h, "view/create view_adults [from people]");
  EXPECT_EQ(dup.result, -10003);
  const Answer insert_body = exec(h.h, "view/create view_x [insert people [id: 9]]");
  EXPECT_EQ(insert_body.result, -12801);
  EXPECT_NE(std::string(last_error_message_impl(h.h)).find("a view's body is one read"), std::string::npos)
      << last_error_message_impl(h.h);
  const Answer unresolved = exec(h.h, "view/create view_y [from nowhere]");
  EXPECT_EQ(unresolved.result, -11301);
  // With position 0 as its limit, rfind can match only at the start, so this checks the message's
  // prefix and leaves its ending free.
  EXPECT_EQ(std::string(last_error_message_impl(h.h)).rfind("view/create: the body does not resolve", 0), 0u)
      << last_error_message_impl(h.h);
  EXPECT_EQ(exec(h.h, "view/create view_people [from people]").result, 0);
  const Answer list = exec(h.h, "view/list", true, 4096);
  // Of the five creates only view_adults and view_people succeeded, so 2 are listed.
  EXPECT_EQ(list.result, 2) << list.message;
  EXPECT_NE(list.out.find("view_adults"), std::string::npos) << list.out;
  const Answer info = exec(h.h, "view/info view_adults", true, 4096);
  EXPECT_EQ(info.result, 1) << info.message;
  EXPECT_NE(info.out.find("view/create view_adults [from people where [age > 30]]"), std::string::npos) << info.out;
  EXPECT_EQ(exec(h.h, "view/rename view_people view_everyone").result, 0) << h->message;
  EXPECT_EQ(exec(h.h, "view/drop view_adults").result, 0);
  EXPECT_EQ(exec(h.h, "view/list", true, 4096).result, 1);
  // The renamed view still resolves to people, and a read's result is its row count: 3.
  EXPECT_EQ(exec(h.h, "from view_everyone").result, 3) << h->message;
}

TEST_F(SavedRoad, RenamedViewKeepsItsColoursAcrossAReopen) {
  ASSERT_EQ(exec(h.h, "view/create view_a [from people]").result, 0) << h->message;
  ASSERT_EQ(exec(h.h, "view/create view_b [from people where [age > 30]]").result, 0) << h->message;
  const std::string sheet = "red row: age > 30";
  // view_b is not renamed, so it shows whether the rename disturbs another view's sheet.
  for (const char* target : {"view_a", "view_b"}) {
    ASSERT_EQ(zeq_colors_set_sheet(reinterpret_cast<ZeqDb*>(h.h), target, sheet.data(),
                                   static_cast<int32_t>(sheet.size())),
              0);
  }
  // The renamed view's colour row is a new row of _colors in a commit that
  // moves no id.
  ASSERT_EQ(exec(h.h, "view/rename view_a view_z").result, 0) << h->message;
  // The guard is destroyed and rebuilt in the same storage, so the fixture's own destructor later
  // finds a live object there.
  h.~HandleGuard();
  new (&h) HandleGuard(db.open());
  char buffer[64];
  uint32_t length = 0;
  ASSERT_EQ(zeq_colors_get_sheet(reinterpret_cast<ZeqDb*>(h.h), "view_z", buffer, sizeof buffer, &length), 0);
  // The string is built from the returned length, so the check does not depend on a terminator.
  EXPECT_EQ(std::string(buffer, length), sheet);
  ASSERT_EQ(zeq_colors_get_sheet(reinterpret_cast<ZeqDb*>(h.h), "view_b", buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(length, sheet.size());
  EXPECT_EQ(exec(h.h, "from view_z").result, 3) << h->message;
}

TEST_F(SavedRoad, Zones) {
  const Answer shown = exec(h.h, "database/zone", true, 64);
  EXPECT_EQ(shown.result, 1);
  EXPECT_EQ(shown.out, "+00:00\n");
  EXPECT_EQ(exec(h.h, "database/zone \"+05:30\"").result, 0) << h->message;
  EXPECT_EQ(h->write.txn.open, 0) << "the set commits before the call returns";
  EXPECT_EQ(exec(h.h, "database/zone", true, 64).out, "+05:30\n");
  EXPECT_EQ(exec(h.h, "database/zone-keep \"-03:30\"").result, 0);
  EXPECT_EQ(exec(h.h, "database/zone", true, 64).out, "-03:30\n");
  // The zone was set twice, to +05:30 and then -03:30; the reopened handle must show the later
  // one.
  h.~HandleGuard();
  new (&h) HandleGuard(db.open());
  EXPECT_EQ(exec(h.h, "database/zone", true, 64).out, "-03:30\n") << "the zone was written with the header";
}

}  // namespace
}  // namespace zeq::stmttest
