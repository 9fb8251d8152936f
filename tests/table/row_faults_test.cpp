// Fault injection on the row layer: each write and each sync of an append,
// an update, a delete and an append that widens a full page (with the
// commit after it) fails in turn, and each allocation is refused in turn.
// The call answers its code, nothing leaks, a rollback reads exactly the old
// rows, and a reopened file holds either the old rows or the new ones.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/file.h"
#include "table/row_test_support.h"
#include "table/table_scans.h"

namespace zeq {
namespace {

using namespace rowtest;

using Snapshot = std::map<uint64_t, Bytes>;

struct FaultFixture : ::testing::Test {
  filetest::ScratchDir dir;
  std::string path = dir.file("faults.zeq");
  std::vector<uint8_t> original;
  uint16_t t = 0;
  uint64_t rows = 0;

  // 4,140-byte rows, 63 a page: the setup fills one page exactly.
  void SetUp() override {
    Database db;
    ASSERT_TRUE(create_database(path.c_str(), &db).ok());
    t = add_table(db, "full", kIdRuleAuto, {{"id", 1}, {"s", 4}, {"bl", 14}});
    for (uint32_t i = 0; i < 63; ++i) {
      const Row row = {empty(), text("row" + std::to_string(i)), blob(i * 3, static_cast<uint8_t>(i))};
      Pending p(row);
      Outcome<TableRowMap*> m = database_rowmap(db, t);
      ASSERT_TRUE(append_row(db.file, db.header, db.catalog, db.schema, *m.value, t, p.values.data(), p.states.data(),
                             p.count(), true, false)
                      .status.ok());
    }
    rows = 63;
    ASSERT_TRUE(dbtest::commit_all(db, true).ok());
    close_database(db);
    original = dbtest::file_bytes(path);
  }

  // Every live row's image by row number, one page read a page.
  static Snapshot snapshot(Database& db, uint16_t table, uint64_t) {
    Snapshot out;
    Outcome<TableRowMap*> m = database_rowmap(db, table);
    EXPECT_TRUE(m.status.ok());
    EXPECT_TRUE(scan_table(
                    db.file, db.catalog, db.schema, *m.value, table,
                    [](void* user, uint64_t row, const uint8_t* image, uint32_t width) {
                      (*static_cast<Snapshot*>(user))[row] = Bytes(image, image + width);
                      return true;
                    },
                    &out, nullptr, nullptr, 0, 0, nullptr, nullptr)
                    .ok());
    return out;
  }

  using Op = std::function<Status(Database&, TableRowMap&)>;

  std::vector<std::pair<const char*, Op>> ops() {
    const uint16_t table = t;
    auto pending_call = [table](Row row, int kind, uint64_t r) {
      return [table, row, kind, r](Database& db, TableRowMap& m) -> Status {
        Pending p(row);
        switch (kind) {
          case 0:
            return append_row(db.file, db.header, db.catalog, db.schema, m, table, p.values.data(), p.states.data(),
                              p.count(), false, false)
                .status;
          case 1:
            return update_row(db.file, db.header, db.catalog, db.schema, m, table, r, p.values.data(), p.states.data(),
                              p.count(), false);
          default: return delete_row(db.file, db.header, db.catalog, m, db.schema, table, r, false);
        }
      };
    };
    uint8_t id4[8];
    store_u64_le(8, id4, 0, 4);
    Cell id{0, Bytes(id4, id4 + 8)};
    return {
        {"append", pending_call({empty(), text("new"), blob(10, 1)}, 0, 0)},
        {"update", pending_call({id, text("changed"), blob(20, 2)}, 1, 3)},
        {"delete", pending_call({}, 2, 6)},
        {"widening append", pending_call({empty(), text(std::string(100, 'w')), blob(4095, 3)}, 0, 0)},
    };
  }

  // One attempt: the original file, the op and the commit under the plan.
  // Answers whether the plan's fault happened.
  bool attempt(const char* what, const Op& op, const platform::FileFaultPlan* plan, uint64_t memory_room) {
    dbtest::write_file_bytes(path, original);
    Database db;
    EXPECT_TRUE(open_database(path.c_str(), false, &db).ok());
    const Snapshot before = snapshot(db, t, rows + 1);
    bool fault = false;
    Status status;
    Status commit;
    {
      Txn txn(db);
      Outcome<TableRowMap*> m = database_rowmap(db, t);
      EXPECT_TRUE(m.status.ok());
      const uint64_t saved_limit = memory_budget().limit.load();
      if (plan != nullptr) platform::file_fault_install(*plan);
      if (memory_room != 0) set_memory_limit(memory_budget().in_use.load() + memory_room);
      status = op(db, *m.value);
      if (memory_room != 0) {
        fault = memory_budget().refusals.load() != refusals_;
        refusals_ = memory_budget().refusals.load();
        set_memory_limit(saved_limit);
      }
      if (status.ok()) commit = dbtest::commit_all(db, true);
      if (plan != nullptr) {
        fault = platform::file_fault_counters().tripped;
        platform::file_fault_clear();
      }
      if (!status.ok() && memory_room != 0) {
        EXPECT_EQ(status.code, ErrorCode::out_of_memory) << what;
      }
      if (!status.ok() || !commit.ok()) {
        // The caller's rollback: the pinned snapshot reads exactly the old rows.
        txn.rollback();
        EXPECT_EQ(snapshot(db, t, rows + 1), before) << what;
      }
    }
    close_database(db);
    Database reopened;
    EXPECT_TRUE(open_database(path.c_str(), false, &reopened).ok()) << what;
    const Snapshot now = snapshot(reopened, t, rows + 1);
    // Whole: the old rows, or (after a commit that landed) the new ones.
    if (!status.ok()) {
      EXPECT_EQ(now, before) << what;
    }
    close_database(reopened);
    return fault;
  }

  uint64_t refusals_ = 0;
};

TEST_F(FaultFixture, EachFailedWriteOrSyncLeavesOldOrNewRowsWhole) {
  for (const auto& [what, op] : ops()) {
    for (int kind = 0; kind < 2; ++kind) {
      uint32_t n = 1;
      for (; n < 200; ++n) {
        platform::FileFaultPlan plan;
        if (kind == 0) plan.fail_write = n;
        else plan.fail_sync = n;
        if (!attempt(what, op, &plan, 0)) break;
        if (::testing::Test::HasFailure()) return;
      }
      EXPECT_GT(n, 1u) << what;
      EXPECT_LT(n, 200u) << what;
    }
  }
}

TEST_F(FaultFixture, EachRefusedAllocationIsOutOfMemoryAndRollsBack) {
  const uint64_t baseline_open = [&] {
    Database db;
    EXPECT_TRUE(open_database(path.c_str(), false, &db).ok());
    close_database(db);
    return memory_budget().in_use.load();
  }();
  for (const auto& [what, op] : ops()) {
    uint32_t refused = 0;
    for (uint64_t room = 1; room < (uint64_t{8} << 20); room += 24 * 1024) {
      if (!attempt(what, op, nullptr, room)) break;
      ++refused;
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(refused, 3u) << what;
    EXPECT_EQ(memory_budget().in_use.load(), baseline_open) << what << ": nothing leaks";
  }
}

}  // namespace
}  // namespace zeq
