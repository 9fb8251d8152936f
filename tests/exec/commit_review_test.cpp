// The commit path under the threats a user meets: a power cut during a zone
// shift's commit, a setting made in a batch whose commit failed, rows
// appended to a table without ids and rolled back, a reassigned id rolled
// back in a table with automatic ids, and a change through attach over
// thousands of rows beside sqlite3's UPDATE ... FROM.
#include <gtest/gtest.h>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "platform/file.h"
#include "rows/reassign_id.h"
#include "storage/file_test_support.h"
#include "storage/power_cut.h"
#include "support/oracles.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

struct Db {
  ScratchDir dir;
  std::string path = dir.file("review.zeq");
  ZeqDb* db = nullptr;
  Db() { db = zeq_create(path.c_str()); }
  ~Db() { zeq_close(db); }
  DatabaseHandle& h() { return *reinterpret_cast<DatabaseHandle*>(db); }
  int32_t run(const std::string& text) {
    return dsl_exec_worker(&h(), text.data(), static_cast<int32_t>(text.size()), nullptr, 0, 0);
  }
  std::string out(const std::string& text) {
    std::string buffer(1 << 16, '\0');
    const int32_t r = dsl_exec_worker(&h(), text.data(), static_cast<int32_t>(text.size()), buffer.data(),
                                      static_cast<uint32_t>(buffer.size()), 0);
    return std::to_string(r) + ":" + buffer.c_str();
  }
  void reopen() {
    zeq_close(db);
    db = zeq_open(path.c_str());
  }
};

// Every row's datetime (column 1) as the handle reads it in its zone.
std::string clocks(ZeqDb* db) {
  std::string out;
  for (uint64_t r = 0; zeq_read_row(db, "ev", r) == 0; ++r) {
    int32_t day = 0, hour = 0, minute = 0, second = 0, state = 0;
    if (zeq_get_datetime(db, 1, &day, &hour, &minute, &second, &state) != 0) return "refused";
    out += std::to_string(day) + " " + std::to_string(hour) + ":" + std::to_string(minute) + ":" +
           std::to_string(second) + ";";
  }
  return out;
}

// A zone shift keeps every wall clock: whatever a power cut leaves of its
// commit (cut after each sync in turn failed, everything unsynced then kept,
// dropped or torn at random), the rows read as before, the zone and the rows
// having moved together or not at all.
TEST(CommitReview, PowerCutDuringAZoneShiftKeepsZoneAndRowsTogether) {
  for (uint32_t failed_sync = 0; failed_sync <= 4; ++failed_sync) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      Db d;
      ASSERT_NE(d.db, nullptr);
      ASSERT_EQ(d.run("table/create ev [id: number at: datetime]"), 0) << zeq_last_error_message(d.db);
      ASSERT_EQ(d.run("insert ev [[id: 1 at: 2024-01-02T03:04:05] [id: 2 at: 1999-12-31T23:30:00]]"), 2);
      const std::string before = clocks(d.db);
      {
        filetest::PowerCutModel model;
        platform::FileFaultPlan plan;
        plan.fail_sync = failed_sync;
        plan.sticky = true;  // the power is gone: nothing after the failed sync reaches the disk
        model.install(plan);
        (void)d.run("database/zone-shift \"+03:00\"");
        zeq_close(d.db);
        d.db = nullptr;
        model.uninstall();
        model.cut(seed);
      }
      const std::string what = "sync " + std::to_string(failed_sync) + " seed " + std::to_string(seed);
      d.db = zeq_open(d.path.c_str());
      ASSERT_NE(d.db, nullptr) << what;
      EXPECT_EQ(clocks(d.db), before) << what;
      // The check means something: the same rows under another zone read otherwise.
      ASSERT_EQ(d.run("database/zone-keep \"-05:00\""), 0) << zeq_last_error_message(d.db);
      EXPECT_NE(clocks(d.db), before) << what;
    }
  }
}

// One process shifts the zone back and forth while another reads: every
// read, whatever it caught of a commit, shows the wall clocks as written.
TEST(CommitReview, ReaderInAnotherProcessSeesZoneAndRowsTogether) {
  Db d;
  ASSERT_NE(d.db, nullptr);
  ASSERT_EQ(d.run("table/create ev [id: number at: datetime]"), 0);
  ASSERT_EQ(d.run("insert ev [[id: 1 at: 2024-01-02T03:04:05] [id: 2 at: 1999-12-31T23:30:00]]"), 2);
  const std::string before = clocks(d.db);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(stop[1]);
    ZeqDb* reader = zeq_open_readonly(d.path.c_str());
    if (reader == nullptr) _exit(2);
    int reads = 0;
    for (int i = 0; i < 100000; ++i) {
      pollfd p{stop[0], POLLIN, 0};
      if (poll(&p, 1, 0) > 0) break;
      (void)zeq_refresh(reader);
      const std::string seen = clocks(reader);
      if (seen == "refused" || seen.empty()) continue;  // a read may be refused, never wrong
      if (seen != before) _exit(1);
      ++reads;
    }
    _exit(reads > 0 ? 0 : 3);
  }
  close(stop[0]);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(d.run(i % 2 == 0 ? "database/zone-shift \"+03:00\"" : "database/zone-shift \"+00:00\""), 0)
        << zeq_last_error_message(d.db);
  }
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a read showed shifted rows in the other zone; 3: no read at all";
  EXPECT_EQ(clocks(d.db), before);
}

// A compression switch made inside a batch goes back with a rollback; a
// commit that failed before it landed must not have stored it either.
TEST(CommitReview, SettingOfAFailedCommitDoesNotOutliveTheRollback) {
  for (const bool sync : {false, true}) {
    for (uint32_t ordinal = 1; ordinal <= (sync ? 3u : 8u); ++ordinal) {
      Db d;
      ASSERT_NE(d.db, nullptr);
      ASSERT_EQ(d.run("table/create t [id: number]"), 0);
      ASSERT_EQ(d.run("insert t [id: 1]"), 1);
      ASSERT_EQ(zeq_batch_begin(d.db), 0);
      ASSERT_EQ(zeq_set_page_compression(d.db, 0), 0);
      ASSERT_EQ(d.run("insert t [id: 2]"), 1);
      platform::FileFaultPlan plan;
      (sync ? plan.fail_sync : plan.fail_write) = ordinal;
      platform::file_fault_install(plan);
      const int32_t committed = zeq_commit(d.db);
      platform::file_fault_clear();
      const std::string what = std::string(sync ? "sync " : "write ") + std::to_string(ordinal);
      if (committed == 0) continue;
      (void)zeq_rollback(d.db);
      d.reopen();
      ASSERT_NE(d.db, nullptr) << what;
      const int32_t rows = d.run("from t");
      ASSERT_TRUE(rows == 1 || rows == 2) << what;
      EXPECT_EQ(zeq_get_page_compression(d.db), rows == 1 ? 1 : 0) << what << ": rows " << rows;
    }
  }
}

// Rows appended to a table without ids and rolled back: the numbers they
// took are handed out again, and what is committed afterwards reads back.
TEST(CommitReview, RolledBackAppendsToATableWithoutIds) {
  Db d;
  ASSERT_NE(d.db, nullptr);
  ASSERT_EQ(d.run("table/create log [n: number s: text]"), 0);
  ASSERT_EQ(d.run("insert log [[n: 1 s: \"a\"] [n: 2 s: \"b\"]]"), 2);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  std::string many = "insert log [";
  for (int i = 0; i < 3000; ++i) many += "[n: " + std::to_string(100 + i) + " s: \"" + std::string(60, 'x') + "\"]";
  ASSERT_EQ(d.run(many + "]"), 3000) << zeq_last_error_message(d.db);
  ASSERT_EQ(zeq_rollback(d.db), 0);
  EXPECT_EQ(d.run("from log"), 2);
  ASSERT_EQ(d.run("insert log [n: 3 s: \"c\"]"), 1) << zeq_last_error_message(d.db);
  EXPECT_EQ(d.run("from log"), 3);
  EXPECT_EQ(d.out("from log where [n = 3]").substr(0, 2), "1:");
  d.reopen();
  ASSERT_NE(d.db, nullptr);
  EXPECT_EQ(d.run("from log"), 3) << zeq_last_error_message(d.db);
  EXPECT_EQ(d.run("from log where [n >= 100]"), 0);
  EXPECT_EQ(d.run("from log where [n = 3]"), 1);
}

// Pages written for rows appended in a batch and rolled back are free space
// again: batch after batch rolled back does not make the file grow.
TEST(CommitReview, RolledBackAppendsLeaveNoPagesBehind) {
  Db d;
  ASSERT_NE(d.db, nullptr);
  ASSERT_EQ(d.run("table/create log [n: number s: text]"), 0);
  ASSERT_EQ(d.run("insert log [n: 1 s: \"a\"]"), 1);
  std::string many = "insert log [";
  for (int i = 0; i < 3000; ++i) many += "[n: " + std::to_string(100 + i) + " s: \"" + std::string(80, 'y') + "\"]";
  many += "]";
  auto size_of = [&] {
    struct stat info {};
    return ::stat(d.path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  };
  uint64_t first = 0;
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(zeq_batch_begin(d.db), 0);
    ASSERT_EQ(d.run(many), 3000) << zeq_last_error_message(d.db);
    ASSERT_EQ(zeq_rollback(d.db), 0);
    ASSERT_EQ(d.run("insert log [n: 2 s: \"b\"]"), 1) << zeq_last_error_message(d.db);
    if (round == 1) first = size_of();
  }
  EXPECT_LE(size_of(), first) << "rounds after the second grew the file";
  d.reopen();
  ASSERT_NE(d.db, nullptr);
  EXPECT_EQ(d.run("from log"), 7);
}

// A reassigned id in a table with automatic ids moves the next id; a
// rollback puts it back, and the next insert gets the id it would have had.
TEST(CommitReview, ReassignedAutomaticIdRolledBack) {
  Db d;
  ASSERT_NE(d.db, nullptr);
  ASSERT_EQ(d.run("table/create seq [id: number [autoincrement] v: text]"), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(d.run("insert seq [[v: \"a\"] [v: \"b\"]]"), 2) << zeq_last_error_message(d.db);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  ASSERT_TRUE(reassign_id_body(d.h(), "seq", 2, 900).ok()) << d.h().message;
  ASSERT_EQ(zeq_rollback(d.db), 0);
  EXPECT_GE(zeq_find_row_by_id(d.db, "seq", 2), 0);
  EXPECT_LT(zeq_find_row_by_id(d.db, "seq", 900), 0);
  ASSERT_EQ(d.run("insert seq [v: \"c\"]"), 1) << zeq_last_error_message(d.db);
  EXPECT_GE(zeq_find_row_by_id(d.db, "seq", 3), 0);
  d.reopen();
  ASSERT_NE(d.db, nullptr);
  EXPECT_GE(zeq_find_row_by_id(d.db, "seq", 3), 0);
  EXPECT_LT(zeq_find_row_by_id(d.db, "seq", 901), 0);
  ASSERT_EQ(d.run("insert seq [v: \"d\"]"), 1) << zeq_last_error_message(d.db);
  EXPECT_GE(zeq_find_row_by_id(d.db, "seq", 4), 0);
}

// Over a thousand matched rows (each one a page write of its own): the same
// rows change as in sqlite3, and the changed values read back after a reopen.
TEST(CommitReview, ChangeThroughAttachOnThousandsOfRows) {
#if !ZEQ_HAVE_SQLITE3
  GTEST_SKIP() << oracles::kNoSqlite3;
#else
  constexpr int kRows = 1500;
  Db d;
  ASSERT_NE(d.db, nullptr);
  ASSERT_EQ(d.run("table/create t [id: number k: number x: number]"), 0);
  ASSERT_EQ(d.run("table/create u [id: number k: number y: number]"), 0);
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  sqlite3_exec(lite,
               "create table t(id integer primary key, k integer, x integer);"
               "create table u(id integer primary key, k integer, y integer)",
               nullptr, nullptr, nullptr);
  std::mt19937 rng(7);
  std::string zt = "insert t [", zu = "insert u [";
  sqlite3_exec(lite, "begin", nullptr, nullptr, nullptr);
  for (int i = 1; i <= kRows; ++i) {
    const int k = static_cast<int>(rng() % (kRows + kRows / 4));
    const int x = static_cast<int>(rng() % 1000);
    zt += "[id: " + std::to_string(i) + " k: " + std::to_string(k) + " x: " + std::to_string(x) + "]";
    const std::string st = "insert into t values(" + std::to_string(i) + "," + std::to_string(k) + "," +
                           std::to_string(x) + ")";
    sqlite3_exec(lite, st.c_str(), nullptr, nullptr, nullptr);
    const int y = static_cast<int>(rng() % 1000);
    zu += "[id: " + std::to_string(i) + " k: " + std::to_string(i) + " y: " + std::to_string(y) + "]";
    const std::string su = "insert into u values(" + std::to_string(i) + "," + std::to_string(i) + "," +
                           std::to_string(y) + ")";
    sqlite3_exec(lite, su.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(lite, "commit", nullptr, nullptr, nullptr);
  ASSERT_EQ(d.run(zt + "]"), kRows);
  ASSERT_EQ(d.run(zu + "]"), kRows);
  const auto start = std::chrono::steady_clock::now();
  const int32_t changed = d.run("change/all t [x: u.y + t.x] from t attach u [t.k = u.k]");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("change through attach over %d rows: %d changed in %.2f s\n", kRows, changed, seconds);
  sqlite3_exec(lite, "update t set x = u.y + t.x from u where t.k = u.k", nullptr, nullptr, nullptr);
  EXPECT_EQ(changed, sqlite3_changes(lite)) << zeq_last_error_message(d.db);
  d.reopen();
  ASSERT_NE(d.db, nullptr);
  // Row by row: every x as sqlite has it.
  std::map<int64_t, int64_t> ours;
  for (uint64_t r = 0; zeq_read_row(d.db, "t", r) == 0; ++r) {
    double id = 0, x = 0;
    int32_t state = 0;
    ASSERT_EQ(zeq_get_number(d.db, 0, &id, &state), 0);
    ASSERT_EQ(zeq_get_number(d.db, 2, &x, &state), 0);
    ours[static_cast<int64_t>(id)] = static_cast<int64_t>(x);
  }
  std::map<int64_t, int64_t> theirs;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(lite, "select id, x from t", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) theirs[sqlite3_column_int64(st, 0)] = sqlite3_column_int64(st, 1);
  sqlite3_finalize(st);
  EXPECT_EQ(ours, theirs);
  sqlite3_close(lite);
#endif
}

}  // namespace
}  // namespace zeq
