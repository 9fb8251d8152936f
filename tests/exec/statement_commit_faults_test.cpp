// A statement's commit failing at each of its writes and syncs in turn: the
// call answers the commit's code, the handle goes on working, and a reopen
// sees either the state before the statement or the statement whole.
#include <gtest/gtest.h>

#include <string>

#include "file_fault_support.h"
#include "platform/file.h"
#include "statement_support.h"

namespace zeq::stmttest {
namespace {

struct FaultCase {
  bool sync;
  uint32_t ordinal;
};

TEST(StatementCommitFaults, EveryWriteAndSyncInTurn) {
  for (const bool sync : {false, true}) {
    for (uint32_t ordinal = 1; ordinal <= (sync ? 4u : 14u); ++ordinal) {
      PeopleDb db(5);
      HandleGuard h(db.open());
      ASSERT_NE(h.h, nullptr);
      faulttest::install_fault_at(sync, ordinal);
      const Answer a = exec(h.h, "insert people [id: 99 name: \"late\"]");
      const bool tripped = platform::file_fault_counters().tripped;
      platform::file_fault_clear();
      const std::string what = faulttest::fault_name(sync, ordinal);
      if (!tripped || a.result >= 0) {
        // A fault after the commit point (or none): the success is durable.
        EXPECT_EQ(a.result, 1) << what << ": " << a.message;
        HandleGuard again(db.open());
        EXPECT_EQ(exec(again.h, "from people where [id = 99]").result, 1) << what;
        continue;
      }
      EXPECT_EQ(h->last_error, -a.result) << what << ": the call answers the commit's code";
      EXPECT_EQ(h->write.txn.open, 0) << what;
      // The handle works on, and a reopen sees one of the two states whole.
      const int32_t after = exec(h.h, "from people").result;
      EXPECT_TRUE(after == 5 || after == 6) << what << ": " << after << " " << h->message;
      HandleGuard again(db.open());
      ASSERT_NE(again.h, nullptr) << what;
      const int32_t seen = exec(again.h, "from people").result;
      EXPECT_TRUE(seen == 5 || seen == 6) << what << ": " << seen;
      EXPECT_EQ(exec(again.h, "from people where [id = 99]").result, seen - 5) << what;
      EXPECT_EQ(exec(again.h, "insert people [id: 100]").result, 1) << what << ": " << again->message;
    }
  }
}

}  // namespace
}  // namespace zeq::stmttest
