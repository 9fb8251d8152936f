// Imports under faults: every allocation refused in turn and every write and
// every sync failed in turn, for an import that creates its table and for
// one that updates rows by key. After each, the import answered a failure
// and the file holds the state before it, or it succeeded whole; no bytes
// stay held, and the handle goes on working.
#include <gtest/gtest.h>

#include "exec/body_faults_support.h"
#include "import_support.h"

namespace zeq::importtest {
namespace {

using bodyfaults::BodyDb;
using bodyfaults::file_state;
using bodyfaults::first_difference;

// Built on first use and shared by both tests and both cases, which work on it through reset() and
// open(). The table `after` is no import's target: it serves the insert that tries the handle
// after a fault.
const BodyDb& base_db() {
  static const BodyDb db({
      "table/create stock [sku: text  qty: number]",
      "table/create after [n: number]",
      "insert stock [[sku: \"a\" qty: 1] [sku: \"b\" qty: 2] [sku: \"c\" qty: 3]]",
  });
  return db;
}

struct FaultCase {
  const char* name;
  ImportRequest request;
  std::vector<ZeqColumnSpec> specs;
  std::vector<Cells> rows;
};

FaultCase created() {
  FaultCase c{"Create", {}, {spec("Name", 7, 0), spec("born", 8, 1), spec("n", 1, 2)}, {}};
  c.request.target = "people";
  c.request.mode = TargetMode::create;
  c.rows = {{"Ada", "1815-12-10", "1"}, {"Alan", "1912-06-23", "2"}, {"Grace", "1906-12-09", "3"}};
  return c;
}

FaultCase by_key() {
  FaultCase c{"UpdateByKey", {}, {spec("sku", 7, 0), spec("qty", 1, 1)}, {}};
  c.request.target = "stock";
  c.request.mode = TargetMode::append;
  // This policy matches rows by key_column, which has to be among the imported specs, as sku is.
  // The keys include "d" and "D", which differ only in case.
  c.request.conflict_policy = 4;
  c.request.key_column = "sku";
  c.rows = {{"B", "20"}, {"d", "4"}, {"D", "40"}};
  return c;
}

// Turns the outcome into 0 or the negated error code, so that callers can compare it with the
// handle's last_error by sign alone.
int32_t run_case(DatabaseHandle* h, const FaultCase& c) {
  const ImportOutcome run = import_rows(h, c.request, c.specs, c.rows);
  return run.status.ok() ? 0 : -static_cast<int32_t>(run.status.code);
}

// The state after an import without faults, read once the handle is closed. The work file is left
// with the import in it, so callers reset it before their own runs.
std::string whole_state(const BodyDb& db, const FaultCase& c) {
  db.reset();
  DatabaseHandle* h = db.open();
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(run_case(h, c), 0) << h->message;
  close_impl(h);
  return file_state(db.work());
}

class ImportFaults : public ::testing::TestWithParam<FaultCase (*)()> {};

TEST_P(ImportFaults, EveryAllocationRefusedInTurn) {
  const BodyDb& db = base_db();
  const FaultCase c = GetParam()();
  const std::string whole = whole_state(db, c);
  // If both states were equal, the checks below could not tell a rollback from a finished import.
  ASSERT_NE(whole, db.before());
  DatabaseHandle* h = nullptr;
  int32_t last_error = 0;
  const uint32_t runs = bodyfaults::each_refusal(
      [&] {
        db.reset();
        h = db.open();
        ASSERT_NE(h, nullptr);
      },
      [&] {
        const int32_t r = run_case(h, c);
        // Copied while the handle is open, so that the check of the outcome needs no handle.
        last_error = h->last_error;
        EXPECT_EQ(h->write.txn.open, 0);
        EXPECT_EQ(h->settings.unique_enforced, 1);
        return r;
      },
      [&] {
        close_impl(h);
        h = nullptr;
      },
      [&](int32_t code, uint32_t run) {
        const std::string state = file_state(db.work());
        // An import may get over a refused allocation and succeed; it must then have written
        // everything.
        if (code >= 0) {
          EXPECT_TRUE(state == whole) << c.name << " run " << run << first_difference(state, whole);
          return;
        }
        EXPECT_EQ(last_error, -code) << c.name << " run " << run;
        EXPECT_TRUE(state == db.before())
            << c.name << " run " << run << " (" << code << ")" << first_difference(state, db.before());
      });
  EXPECT_GT(runs, 0u);
}

TEST_P(ImportFaults, EveryWriteAndSyncFailedInTurn) {
  const BodyDb& db = base_db();
  const FaultCase c = GetParam()();
  const std::string whole = whole_state(db, c);
  db.reset();
  DatabaseHandle* h = db.open();
  ASSERT_NE(h, nullptr);
  // A plan that fails nothing still counts, which tells how many writes and syncs this import
  // makes.
  platform::file_fault_install(platform::FileFaultPlan{});
  ASSERT_EQ(run_case(h, c), 0);
  const platform::FileFaultCounters counted = platform::file_fault_counters();
  platform::file_fault_clear();
  close_impl(h);
  ASSERT_GT(counted.writes, 0u);
  for (const bool sync : {false, true}) {
    // One ordinal past the count: with 12 writes the loop runs to 13, where no fault should trip
    // and the import has to succeed.
    const uint32_t last = (sync ? counted.syncs : counted.writes) + 1;
    for (uint32_t ordinal = 1; ordinal <= last; ++ordinal) {
      const std::string what = std::string(c.name) + ", " + faulttest::fault_name(sync, ordinal);
      db.reset();
      h = db.open();
      ASSERT_NE(h, nullptr) << what;
      // Installed after the open, so ordinals count from the import's own first write, as in the
      // counting run.
      faulttest::install_fault_at(sync, ordinal);
      const int32_t r = run_case(h, c);
      // Read before the plan is cleared, while the counters still belong to this run.
      const bool tripped = platform::file_fault_counters().tripped;
      platform::file_fault_clear();
      EXPECT_EQ(h->write.txn.open, 0) << what;
      if (!tripped) {
        EXPECT_EQ(r, 0) << what;
      }
      if (r < 0) {
        EXPECT_EQ(h->last_error, -r) << what;
      }
      const stmttest::Answer more = stmttest::exec(h, "insert after [n: 1]");
      EXPECT_EQ(more.result, 1) << what << ": the handle does not go on working: " << more.message;
      // Takes the probe row out again, so that the file can be compared with the two known states.
      EXPECT_GE(stmttest::exec(h, "delete/all after").result, 0) << what;
      close_impl(h);
      const std::string state = file_state(db.work());
      // A failed import may show either state, but never a mix; one that reports success must show
      // the whole import.
      EXPECT_TRUE(state == db.before() || state == whole)
          << what << " (" << r << "): the file holds a mix" << first_difference(state, r < 0 ? db.before() : whole);
      if (r >= 0) {
        EXPECT_TRUE(state == whole) << what;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Imports, ImportFaults, ::testing::Values(&created, &by_key),
                         [](const ::testing::TestParamInfo<FaultCase (*)()>& info) { return info.param().name; });

}  // namespace
}  // namespace zeq::importtest
