// Transactions of a handle: the state table of begin, commit and rollback,
// the sticky abort by code family, the failed-commit state, the rollback of
// schema, catalog and row maps, and the durability of what a commit says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle/handle_view.h"
#include "handle/write_batch.h"
#include "handle_support.h"
#include "platform/file.h"

namespace zeq::handletest {
namespace {

// Drives the transaction calls of a DatabaseHandle and checks the answer, the message, the
// handle's own fields and the rows the file then holds. StateTable feeds a list of Step values to
// run_call, and state_of reads the resulting state back; each step starts from the state the
// previous one left, so the order of the list matters. The other tests call the functions directly
// on scratch files of their own. Codes go into set_last_error positive and come back negative. A
// fault plan belongs to no handle, so it is cleared before later file work.
enum class Call { begin, commit, rollback, reload, fail_40002, fail_10002, fail_commit };
enum class State { closed, open, aborted, failed };

// commit_failed is looked at first, so a failed commit reads as failed whatever txn.open and
// aborted hold; aborted counts only while a transaction is open.
State state_of(const DatabaseHandle& h) {
  if (h.write.scope.commit_failed != 0) return State::failed;
  if (h.write.txn.open == 0) return State::closed;
  return h.write.aborted != 0 ? State::aborted : State::open;
}

struct Step {
  Call call;
  int32_t code;         // the call's answer
  const char* message;  // part of the handle's message after it; null: not looked at
  State next;
};

// Only reload uses the path. fail_commit needs an open transaction, because it adds a table first;
// if that gives 0 it answers 1, a code no step expects, so the step fails visibly.
int32_t run_call(DatabaseHandle& h, Call call, const std::string& path) {
  switch (call) {
    case Call::begin: return begin_txn(&h);
    case Call::commit: return commit_with_callback(&h);
    case Call::rollback: return rollback_txn(&h, 1);
    case Call::reload: return reload_handle(&h, path.c_str());
    case Call::fail_40002: return set_last_error(&h, 40002, "refused");
    case Call::fail_10002: return set_last_error(&h, 10002, "no such row");
    case Call::fail_commit: {
      // A write in the batch, then a commit whose first sync fails.
      if (add_table(h, "t") == 0) return 1;
      platform::FileFaultPlan plan;
      plan.fail_sync = 1;
      platform::file_fault_install(plan);
      const int32_t result = commit_with_callback(&h);
      // Cleared before returning, so that the steps after this one and the final look at the file
      // run without the fault.
      platform::file_fault_clear();
      return result;
    }
  }
  return 0;
}

TEST(Transactions, StateTable) {
  ScratchDir dir;
  const std::string path = dir.file("t.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  // Code 10002 leaves the transaction open, while 40002 aborts it, and then begin and commit both
  // answer -10007 until a rollback. With nothing open, commit answers 0 but rollback answers
  // -10001.
  const Step steps[] = {
      {Call::rollback, -10001, "nothing to roll back", State::closed},
      {Call::commit, 0, nullptr, State::closed},
      {Call::begin, 0, nullptr, State::open},
      {Call::begin, -10007, "already open", State::open},
      {Call::reload, -10007, "reload refused", State::open},
      {Call::fail_10002, -10002, "no such row", State::open},
      {Call::begin, -10007, "already open", State::open},
      {Call::fail_40002, -40002, "refused", State::aborted},
      {Call::begin, -10007, "ran into out_of_memory", State::aborted},
      {Call::commit, -10007, "ran into out_of_memory", State::aborted},
      {Call::rollback, 0, nullptr, State::closed},
      {Call::begin, 0, nullptr, State::open},
      {Call::fail_commit, -50002, nullptr, State::failed},
      {Call::commit, -50002, "the previous commit of this transaction failed", State::failed},
      {Call::begin, -10007, "the previous commit of this transaction failed", State::failed},
      {Call::reload, -10007, "reload refused", State::failed},
      {Call::rollback, 0, nullptr, State::closed},
      {Call::begin, 0, nullptr, State::open},
      {Call::commit, 0, nullptr, State::closed},
      {Call::rollback, -10001, "nothing to roll back", State::closed},
  };
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    EXPECT_EQ(run_call(*h, step.call, path), step.code);
    if (step.message != nullptr) {
      EXPECT_NE(message_of(*h).find(step.message), std::string::npos) << message_of(*h);
    }
    EXPECT_EQ(state_of(*h), step.next);
    // An aborted or failed transaction still holds the gate; only the return to closed gives it
    // up.
    EXPECT_EQ(h->write.gate_held != 0, step.next != State::closed);
  }
  // The failed commit saved nothing; the file is sound and without "t".
  EXPECT_EQ(rows_on_disk(path, "t"), -1);
}

TEST(Transactions, StickyAbortByFamily) {
  ScratchDir dir;
  const std::string path = dir.file("f.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  struct Case {
    int32_t code;
    bool aborts;
  };
  // In these cases the ten-thousands digit decides: 4, 5, 7 and 9 abort, while 1, 2, 3, 6 and 8 do
  // not. For example, 40002 aborts and 31701 does not.
  const Case cases[] = {{10001, false}, {10002, false}, {20004, false}, {30005, false}, {31701, false}, {40002, true},
                        {50002, true},  {60001, false}, {70001, true},  {80001, false}, {90001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case gets its own transaction, since an abort lasts until the rollback and would
    // otherwise leak into the next case.
    ASSERT_EQ(begin_txn(h.h), 0);
    EXPECT_EQ(set_last_error(h.h, c.code, "x"), -c.code);
    EXPECT_EQ(h->write.aborted != 0, c.aborts);
    if (c.aborts) {
      EXPECT_EQ(h->write.aborting_code, c.code);
    }
    ASSERT_EQ(rollback_txn(h.h, 1), 0);
    EXPECT_EQ(h->write.aborted, 0);
  }
  // Outside a transaction nothing aborts; unknown codes are refused.
  EXPECT_EQ(set_last_error(h.h, 40002, "x"), -40002);
  EXPECT_EQ(h->write.aborted, 0);
  EXPECT_EQ(set_last_error(h.h, 12345678, "x"), -10001);
  // The refused code was not recorded: last_error still holds the 40002 of the call before.
  EXPECT_EQ(h->last_error, 40002);
  std::string long_text(400, 'a');
  set_last_error(h.h, 10002, long_text.c_str());
  // An overlong message is cut rather than refused: 400 characters go in, 255 remain.
  EXPECT_EQ(message_of(*h).size(), 255u);
}

TEST(Transactions, RollbackRestoresSchemaCatalogAndRows) {
  ScratchDir dir;
  const std::string path = dir.file("r.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  ASSERT_EQ(begin_txn(h.h), 0);
  const uint16_t kept = add_table(*h, "kept");
  ASSERT_TRUE(append_rows(*h, kept, 10).ok());
  ASSERT_EQ(commit_handle(h.h), 0);
  // Taken after the commit, as the count the rollback must bring back.
  const uint32_t entries = catalog_entry_count(h->database.catalog);

  ASSERT_EQ(begin_txn(h.h), 0);
  const uint16_t gone = add_table(*h, "gone");
  ASSERT_TRUE(append_rows(*h, gone, 5).ok());
  // Adding to the committed table as well makes the rollback shrink an existing row map, not just
  // drop a new table.
  ASSERT_TRUE(append_rows(*h, kept, 500, 100).ok());
  ASSERT_EQ(rollback_txn(h.h, 1), 0);
  EXPECT_EQ(schema_table_by_name(h->database.schema, "gone"), nullptr);
  EXPECT_EQ(dbtest::covered_rows(h->database, kept), 10u);
  EXPECT_EQ(catalog_entry_count(h->database.catalog), entries);
  // Row 9 is the tenth row and the seeds start at 1, hence seed 10. The table record is looked up
  // again because a rollback moves it.
  EXPECT_EQ(dbtest::read_row(h->database, kept, 9),
            dbtest::make_row(*schema_table_by_id(h->database.schema, kept), 10));
  // The handle writes on after the rollback, and the commit lands.
  ASSERT_EQ(begin_txn(h.h), 0);
  ASSERT_TRUE(append_rows(*h, kept, 3, 50).ok());
  ASSERT_EQ(commit_handle(h.h), 0);
  EXPECT_EQ(rows_on_disk(path, "kept"), 13);
  EXPECT_EQ(rows_on_disk(path, "gone"), -1);
}

TEST(Transactions, ReadOnlyHandleRefusesBegin) {
  ScratchDir dir;
  const std::string path = dir.file("ro.zeq");
  // Creates the file and closes it, so that there is something to open read-only.
  close_impl(create_impl(path.c_str()));
  HandleGuard h(open_readonly_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  EXPECT_EQ(begin_txn(h.h), -20004);
  EXPECT_NE(message_of(*h).find("handle is read-only (zeq_open_readonly)"), std::string::npos);
  EXPECT_EQ(h->write.txn.open, 0);
  EXPECT_EQ(h->write.gate_held, 0);
  // A writable handle with nothing open would answer 0 here.
  EXPECT_EQ(commit_handle(h.h), -20004);
}

// Each write and each sync of a commit fails in turn: the commit answers a
// code, the rollback leaves the handle usable, and the file holds the old
// state or the new one, never anything else.
TEST(Transactions, EveryWriteAndSyncOfACommitFails) {
  for (int kind = 0; kind < 2; ++kind) {
    // No upper bound here: the loop ends once n is past the last write or sync of the commit, so
    // the fault no longer trips.
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE((kind == 0 ? "write " : "sync ") + std::to_string(n));
      ScratchDir dir;
      const std::string path = dir.file("c.zeq");
      HandleGuard h(create_impl(path.c_str()));
      ASSERT_NE(h.h, nullptr);
      ASSERT_EQ(begin_txn(h.h), 0);
      const uint16_t t = add_table(*h, "t");
      ASSERT_TRUE(append_rows(*h, t, 20).ok());
      ASSERT_EQ(commit_handle(h.h), 0);
      ASSERT_EQ(begin_txn(h.h), 0);
      ASSERT_TRUE(append_rows(*h, t, 30, 40).ok());
      platform::FileFaultPlan plan;
      // Limits the fault to this database's own file descriptor.
      plan.target_fd = h->database.file.fd;
      if (kind == 0) plan.fail_write = n;
      else plan.fail_sync = n;
      platform::file_fault_install(plan);
      const int32_t result = commit_handle(h.h);
      const bool tripped = platform::file_fault_counters().tripped;
      platform::file_fault_clear();
      if (result == 0) {
        // A write after the commit landed (the cleared mark, the stamp) may
        // fail without failing it.
        EXPECT_EQ(rows_on_disk(path, "t"), 50);
        // Success without a trip means the commit has fewer than n operations of this kind;
        // success with a trip moves on to the next n.
        if (!tripped) break;
        continue;
      }
      EXPECT_LT(result, 0);
      // Until the rollback, a repeated commit gives the first failure's code again.
      EXPECT_EQ(commit_handle(h.h), result);
      EXPECT_NE(message_of(*h).find("previous commit"), std::string::npos);
      const int64_t rows = rows_on_disk(path, "t");
      EXPECT_TRUE(rows == 20 || rows == 50) << rows;
      ASSERT_EQ(rollback_txn(h.h, 1), 0);
      ASSERT_EQ(begin_txn(h.h), 0);
      ASSERT_TRUE(append_rows(*h, t, 1, 90).ok());
      ASSERT_EQ(commit_handle(h.h), 0);
      // The rollback has to take up whichever state the file holds: 20 rows become 21, and 50
      // become 51.
      EXPECT_EQ(rows_on_disk(path, "t"), rows + 1);
      // Stops the test if commits still fail at n = 200.
      ASSERT_LT(n, 200u);
    }
  }
}

}  // namespace
}  // namespace zeq::handletest

namespace zeq::handletest {
namespace {

TEST(Transactions, CloseRollsBackAnOpenBatchAndFreesTheGate) {
  ScratchDir dir;
  const std::string path = dir.file("close.zeq");
  // A plain pointer, because the test closes this handle itself.
  DatabaseHandle* a = create_impl(path.c_str());
  ASSERT_NE(a, nullptr);
  HandleGuard b(open_impl(path.c_str()));
  ASSERT_NE(b.h, nullptr);
  ASSERT_EQ(begin_txn(a), 0);
  ASSERT_TRUE(append_rows(*a, add_table(*a, "t"), 4).ok());
  close_impl(a);
  // With a short wait, a gate still held by the closed handle shows up as a failed begin.
  set_write_gate_timeout_ms(50);
  EXPECT_EQ(begin_txn(b.h), 0);
  // The timeout is set without a handle, so it is put back for the tests that follow.
  set_write_gate_timeout_ms(0);
  EXPECT_EQ(schema_table_by_name(b->database.schema, "t"), nullptr);
  ASSERT_EQ(rollback_txn(b.h, 1), 0);
  EXPECT_EQ(rows_on_disk(path, "t"), -1);
}

}  // namespace
}  // namespace zeq::handletest
