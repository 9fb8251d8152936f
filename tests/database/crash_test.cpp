// Atomic commit under failure: every write and every sync of a transaction
// fails in turn (as after a power cut: nothing reaches the file afterwards),
// or one write is cut short, or one sync fails; every reopen then sees
// exactly the state before or exactly the state after, with sound pages, and
// a leftover commit-in-progress byte is trimmed and cleared by the next
// read-write open. Then a real kill: a child process committing in a loop is
// killed with SIGKILL at random moments, and every reopen holds a prefix of
// its commits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/le_fields.h"
#include "db_test_support.h"
#include "platform/file.h"

namespace zeq {
namespace {

using dbtest::ScopedDatabase;
using dbtest::ScratchDir;
using dbtest::table_rows;

// What a reopen sees of the two tables.
struct Fingerprint {
  std::vector<std::vector<uint8_t>> t_rows;
  bool has_u = false;
  std::vector<std::vector<uint8_t>> u_rows;
  uint32_t catalog_pages = 0;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint(Database& db) {
  Fingerprint out;
  out.catalog_pages = db.header.catalog_pages;
  if (const TableRecord* t = schema_table_by_name(db.schema, "t")) out.t_rows = table_rows(db, t->id);
  if (const TableRecord* u = schema_table_by_name(db.schema, "u")) {
    out.has_u = true;
    out.u_rows = table_rows(db, u->id);
  }
  return out;
}

// The transaction: rows of "t" rewritten and appended, a table "u" made and
// filled, and enough catalog entries that the commit grows the copies.
Status run_transaction(Database& db) {
  const TableRecord* t = schema_table_by_name(db.schema, "t");
  if (t == nullptr) return status_of(ErrorCode::table_not_found);
  Status status = dbtest::rewrite_every(db, t->id, 9, 40, 700);
  if (status.ok()) status = dbtest::append_rows(db, "t", 12, 900);
  if (!status.ok()) return status;
  if (dbtest::add_table(db, "u", {{"n", 1}, {"b", 14}}) == 0) return status_of(ErrorCode::invalid_argument);
  status = dbtest::append_rows(db, "u", 4, 50);
  if (status.ok()) status = dbtest::grow_catalog(db, 4200);
  return status.ok() ? dbtest::commit_all(db, true) : status;
}

struct Outcomes : dbtest::LearnedCommit<Fingerprint> {
  uint64_t base_size = 0;
};

Outcomes learn_outcomes(const ScratchDir& dir, const std::string& base) {
  Outcomes out;
  out.base_size = dbtest::file_bytes(base).size();
  static_cast<dbtest::LearnedCommit<Fingerprint>&>(out) = dbtest::learn_commit(base, dir.file("learn.zeq"), fingerprint,
                                                                               run_transaction, "");
  EXPECT_EQ(out.after.catalog_pages, 2u);
  return out;
}

// Runs the transaction under a fault plan on a fresh copy of the base file,
// then checks what a read-write and a read-only reopen see. Answers whether
// the new state was seen.
bool run_faulted(const ScratchDir& dir, const std::string& base, const Outcomes& known,
                 const platform::FileFaultPlan& plan, const std::string& what) {
  std::string path = dir.file("faulted.zeq");
  std::filesystem::remove(path);
  std::filesystem::copy_file(base, path);
  {
    ScopedDatabase db;
    EXPECT_TRUE(open_database(path.c_str(), false, &*db).ok()) << what;
    platform::file_fault_install(plan);
    (void)run_transaction(*db);
    platform::file_fault_clear();
  }
  std::vector<uint8_t> bytes = dbtest::file_bytes(path);
  bool interrupted = load_u8(bytes.size(), bytes.data(), page0::commit_in_progress) != 0;
  bool saw_after = false;
  {
    ScopedDatabase db;
    if (!dbtest::reopen_shows_one_state(db, path, known.before, known.after, fingerprint, what, &saw_after))
      return false;
  }
  bytes = dbtest::file_bytes(path);
  EXPECT_EQ(load_u8(bytes.size(), bytes.data(), page0::commit_in_progress), 0) << what;
  if (interrupted && !saw_after) {
    EXPECT_EQ(bytes.size(), known.base_size) << what;  // trimmed back
  }
  ScopedDatabase reader;
  EXPECT_TRUE(open_database(path.c_str(), true, &*reader).ok()) << what;
  Fingerprint seen = fingerprint(*reader);
  EXPECT_TRUE(seen == (saw_after ? known.after : known.before)) << what;
  return saw_after;
}

TEST(CrashSafety, EveryFailedWriteOrSyncLeavesTheOldOrTheNewState) {
  ScratchDir dir;
  std::string base = dir.file("base.zeq");
  dbtest::make_forty_row_base(base, 0);
  Outcomes known = learn_outcomes(dir, base);
  ASSERT_GT(known.writes, 10u);
  ASSERT_GE(known.syncs, 2u);

  uint32_t old_states = 0;
  uint32_t new_states = 0;
  auto tally = [&](bool after) { (after ? new_states : old_states) += 1; };
  for (uint32_t i = 1; i <= known.writes; ++i) {
    platform::FileFaultPlan power_cut;
    power_cut.fail_write = i;
    power_cut.sticky = true;
    tally(run_faulted(dir, base, known, power_cut, "power cut at write " + std::to_string(i)));

    platform::FileFaultPlan cut_short;
    cut_short.short_write = i;
    cut_short.short_write_bytes = 60;  // through the middle of block B for a header write
    tally(run_faulted(dir, base, known, cut_short, "write " + std::to_string(i) + " cut short"));
  }
  for (uint32_t i = 1; i <= known.syncs; ++i) {
    platform::FileFaultPlan power_cut;
    power_cut.fail_sync = i;
    power_cut.sticky = true;
    tally(run_faulted(dir, base, known, power_cut, "power cut at sync " + std::to_string(i)));

    platform::FileFaultPlan failed_sync;
    failed_sync.fail_sync = i;
    tally(run_faulted(dir, base, known, failed_sync, "sync " + std::to_string(i) + " failed"));
  }
  // Both ends are reached: faults before the flip keep the old state,
  // faults after it keep the new one.
  EXPECT_GT(old_states, 0u);
  EXPECT_GT(new_states, 0u);
}

// ---- A real kill --------------------------------------------------------------------

constexpr const char* kCounterTable = "counter";

// Row 0 holds the number of rows; row i (i >= 1) holds i + 1.
bool check_prefix_state(Database& db, uint64_t* rows_out) {
  const TableRecord* table = schema_table_by_name(db.schema, kCounterTable);
  if (table == nullptr) return false;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table->id);
  if (!rowmap.status.ok()) return false;
  const std::vector<std::vector<uint8_t>> stored = table_rows(db, table->id);
  const uint64_t rows = stored.size();
  for (uint64_t i = 0; i < rows; ++i) {
    uint64_t value = dbtest::number_at(stored[i], *table, 0);
    if (value != (i == 0 ? rows : i + 1)) return false;
  }
  *rows_out = rows;
  return table->rowmap_length == rows;
}

[[noreturn]] void commit_forever(const std::string& path) {
  Database db;
  if (!open_database(path.c_str(), false, &db).ok()) _exit(2);
  const uint16_t id = schema_table_by_name(db.schema, kCounterTable)->id;
  for (;;) {
    uint64_t rows = dbtest::covered_rows(db, id);
    const TableRecord& table = *schema_table_by_id(db.schema, id);
    if (!dbtest::append_row(db, id, dbtest::make_row(table, static_cast<uint32_t>(rows + 1)), nullptr).ok()) _exit(3);
    if (!dbtest::rewrite_row(db, id, 0, dbtest::make_row(table, static_cast<uint32_t>(rows + 1))).ok()) _exit(4);
    if (!dbtest::commit_all(db).ok()) _exit(5);
  }
}

TEST(CrashSafety, KilledCommitterLeavesAPrefixOfItsCommits) {
  ScratchDir dir;
  std::string path = dir.file("killed.zeq");
  {
    ScopedDatabase db;
    ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
    uint16_t id = dbtest::add_table(*db, kCounterTable, {{"n", 1}});
    ASSERT_TRUE(dbtest::append_row(*db, id, dbtest::make_row(*schema_table_by_id(db->schema, id), 1), nullptr).ok());
    ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
  }
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  uint64_t last_rows = 1;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 200; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) commit_forever(path);
    usleep(static_cast<useconds_t>(delay_us(random)));
    kill(child, SIGKILL);
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wait_status)) << "round " << round << " child exited with " << WEXITSTATUS(wait_status);

    ScopedDatabase db;
    Status status = open_database(path.c_str(), false, &*db);
    ASSERT_TRUE(status.ok()) << "round " << round << " code " << static_cast<int>(status.code);
    uint64_t rows = 0;
    ASSERT_TRUE(check_prefix_state(*db, &rows)) << "round " << round;
    ASSERT_GE(rows, last_rows) << "round " << round;
    last_rows = rows;
    if (round % 20 == 0) dbtest::expect_pages_sound(*db);
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(50)) break;
  }
  EXPECT_GT(last_rows, 1u);  // the children got commits through
  RecordProperty("rows_committed", static_cast<int>(last_rows));
}

}  // namespace
}  // namespace zeq
