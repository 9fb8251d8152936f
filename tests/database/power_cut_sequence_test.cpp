// Power cuts across a run of commits rather than inside one: the second sync
// of a commit makes it durable, while its cleared mark, its stamp and its
// trim reach the disk only with the next commit's first sync. A cut anywhere
// in a run of commits (some that grow the catalog or rewrite committed
// pages) must reopen on a committed state no older than the last commit that
// returned success, and the file must take more commits and survive a second
// cut after them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/le_fields.h"
#include "db_test_support.h"
#include "platform/file.h"
#include "storage/power_cut.h"

namespace zeq {
namespace {

using dbtest::append_rows;
using dbtest::grow_catalog;
using dbtest::ScopedDatabase;
using dbtest::ScratchDir;

using Rows = std::vector<std::vector<uint8_t>>;

Rows rows_of(Database& db, const char* name) {
  Rows rows;
  const TableRecord* table = schema_table_by_name(db.schema, name);
  if (table == nullptr) return rows;
  const uint16_t id = table->id;
  for (uint64_t i = 0; i < dbtest::covered_rows(db, id); ++i) rows.push_back(dbtest::read_row(db, id, i));
  return rows;
}

uint64_t next_id_of(Database& db, const char* name) {
  const TableRecord* table = schema_table_by_name(db.schema, name);
  return table == nullptr ? 0 : table->next_id;
}

// The next ids travel with the row maps when only rows were appended: a cut
// must leave both of a commit or neither.
struct State {
  Rows t;
  Rows u;
  uint64_t t_next = 0;
  uint64_t u_next = 0;
  bool operator==(const State&) const = default;
};

State state_of(Database& db) {
  return State{rows_of(db, "t"), rows_of(db, "u"), next_id_of(db, "t"), next_id_of(db, "u")};
}

// Appends rows and moves the table's next id past ids they would have taken.
Status append_numbered(Database& db, const char* name, uint32_t count, uint32_t seed) {
  Status status = append_rows(db, name, count, seed);
  TableRecord* table = schema_table_by_name(db.schema, name);
  if (status.ok() && table != nullptr) table->next_id = (table->next_id == 0 ? 1 : table->next_id) + count + seed;
  return status;
}

// The run: each step is one committed transaction.
const std::vector<std::function<Status(Database&)>>& steps() {
  static const std::vector<std::function<Status(Database&)>> all = {
      [](Database& db) {
        Status status = append_numbered(db, "t", 6, 100);
        return status.ok() ? dbtest::commit_all(db) : status;
      },
      [](Database& db) {
        const uint16_t id = schema_table_by_name(db.schema, "t")->id;
        Status status = dbtest::rewrite_every(db, id, 7, 40, 300);
        return status.ok() ? dbtest::commit_all(db) : status;
      },
      [](Database& db) {
        Status status = append_rows(db, "t", 1, 400);
        if (status.ok()) status = grow_catalog(db, 4200);
        return status.ok() ? dbtest::commit_all(db) : status;
      },
      [](Database& db) {
        if (dbtest::add_table(db, "u", {{"n", 1}, {"s", 6}}) == 0) return status_of(ErrorCode::invalid_argument);
        Status status = append_rows(db, "u", 5, 500);
        return status.ok() ? dbtest::commit_all(db, true) : status;
      },
      [](Database& db) {
        Status status = append_numbered(db, "u", 3, 600);
        if (status.ok()) status = grow_catalog(db, 8400);
        return status.ok() ? dbtest::commit_all(db) : status;
      },
      [](Database& db) {
        Status status = append_numbered(db, "t", 4, 700);
        if (status.ok()) status = append_numbered(db, "u", 2, 800);
        return status.ok() ? dbtest::commit_all(db) : status;
      },
  };
  return all;
}

// The states after 0, 1, ... steps, and the writes the whole run makes.
struct Learned {
  std::vector<State> states;
  uint32_t writes = 0;
};

Learned learn(const ScratchDir& dir, const std::string& base) {
  Learned out;
  std::string path = dir.file("learn.zeq");
  std::filesystem::remove(path);
  std::filesystem::copy_file(base, path);
  ScopedDatabase db;
  EXPECT_TRUE(open_database(path.c_str(), false, &*db).ok());
  out.states.push_back(state_of(*db));
  platform::file_fault_install(platform::FileFaultPlan{});
  for (const auto& step : steps()) {
    EXPECT_TRUE(step(*db).ok()) << thread_last_error().message;
    out.states.push_back(state_of(*db));
  }
  out.writes = platform::file_fault_counters().writes;
  platform::file_fault_clear();
  return out;
}

// Runs the steps from the file's state until one fails; answers how many
// returned success.
size_t run_steps(Database& db) {
  size_t done = 0;
  for (const auto& step : steps()) {
    if (!step(db).ok()) break;
    ++done;
  }
  return done;
}

// Which learned state the file is in, or -1.
int state_index(const Learned& learned, Database& db) {
  State seen = state_of(db);
  for (size_t i = 0; i < learned.states.size(); ++i) {
    if (learned.states[i] == seen) return static_cast<int>(i);
  }
  return -1;
}

TEST(PowerCutSequence, ACutAnywhereInARunOfCommitsKeepsEveryAcknowledgedOne) {
  ScratchDir dir;
  std::string base = dir.file("base.zeq");
  dbtest::make_forty_row_base(base, 1);
  Learned learned = learn(dir, base);
  ASSERT_EQ(learned.states.size(), steps().size() + 1);
  ASSERT_GT(learned.writes, 10u);
  const std::string path = dir.file("cut.zeq");
  // Every third write by default; ZEQ_POWER_CUT_SEEDS (as in the single-commit
  // cuts) asks for every write with that many seeds each.
  const char* asked = std::getenv("ZEQ_POWER_CUT_SEEDS");
  const uint64_t seeds = asked != nullptr && std::atoi(asked) > 0 ? static_cast<uint64_t>(std::atoi(asked)) : 1;
  const uint32_t stride = asked != nullptr ? 1 : 3;
  std::vector<uint32_t> points;
  for (uint32_t at = 1; at <= learned.writes; at += stride) points.push_back(at);
  points.push_back(learned.writes + 1);  // no write fails: the cut comes after the last commit returned
  for (uint32_t cut_at : points) {
    if (::testing::Test::HasFailure()) break;
    for (uint64_t seed = 0; seed < seeds && !::testing::Test::HasFailure(); ++seed) {
      const std::string what = "cut at write " + std::to_string(cut_at) + ", seed " + std::to_string(seed);
      std::filesystem::remove(path);
      std::filesystem::copy_file(base, path);
      size_t acknowledged = 0;
      {
        filetest::PowerCutModel model;
        {
          ScopedDatabase db;
          ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok()) << what;
          platform::FileFaultPlan plan;
          plan.fail_write = cut_at;
          plan.sticky = true;
          model.install(plan);
          acknowledged = run_steps(*db);
          model.uninstall();
        }
        model.cut(seed * 7919 + cut_at);
      }
      int landed = -1;
      {
        ScopedDatabase db;
        Status status = open_database(path.c_str(), false, &*db);
        ASSERT_TRUE(status.ok()) << what << ": code " << static_cast<int>(status.code);
        landed = state_index(learned, *db);
        ASSERT_GE(landed, static_cast<int>(acknowledged)) << what << ": acknowledged " << acknowledged;
        ASSERT_LE(landed, static_cast<int>(acknowledged) + 1) << what;
        dbtest::expect_pages_sound(*db);
      }
      // More commits after the reopen, then a second cut in the middle of them.
      size_t second = 0;
      {
        filetest::PowerCutModel model;
        {
          ScopedDatabase db;
          ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok()) << what;
          model.install();
          for (uint32_t k = 0; k < 3; ++k) {
            Status status = append_rows(*db, "t", 2, 900 + 10 * k);
            if (status.ok()) status = dbtest::commit_all(*db);
            ASSERT_TRUE(status.ok()) << what << ": " << thread_last_error().message;
            ++second;
          }
          model.uninstall();
        }
        model.cut(seed * 104729 + cut_at);
      }
      ScopedDatabase db;
      Status status = open_database(path.c_str(), false, &*db);
      ASSERT_TRUE(status.ok()) << what << ", second cut: code " << static_cast<int>(status.code);
      const Rows& before = learned.states[static_cast<size_t>(landed)].t;
      EXPECT_EQ(rows_of(*db, "t").size(), before.size() + 2 * second) << what << ", second cut";
      dbtest::expect_pages_sound(*db);
      Status next = append_rows(*db, "t", 1, 999);
      if (next.ok()) next = dbtest::commit_all(*db);
      EXPECT_TRUE(next.ok()) << what << ", after the second cut: " << thread_last_error().message;
    }
  }
}

}  // namespace
}  // namespace zeq
