// Durable one-row commits through zeq.h into a table whose last page is open
// (stored raw and written as head and tail blocks): many of them, then a
// reopen, give every row; two processes committing in turn into the same page
// lose none of each other's rows.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "database/database.h"
#include "database/db_test_support.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

constexpr uint32_t kBaseRows = 5000;  // 220,064 bytes of a page of 44-byte rows (5,956 fit)

bool put(ZeqDb* db, uint64_t n) {
  const std::string text = "r" + std::to_string(n % 977);
  return zeq_row_create(db, "t") == 0 && zeq_set_number_bid(db, 0, n) == 0 && zeq_set_text(db, 1, text.c_str()) == 0 &&
         zeq_insert_row(db) >= 0;
}

bool commit_one(ZeqDb* db, uint64_t n) { return zeq_batch_begin(db) == 0 && put(db, n) && zeq_commit(db) == 0; }

void make_base(const std::string& path) {
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec(db, "table/create t [n: number s: text]", -1), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (uint64_t n = 1; n <= kBaseRows; ++n) ASSERT_TRUE(put(db, n)) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  zeq_close(db);
}

// The counters the table's rows hold, from a fresh read-only open.
std::multiset<uint64_t> stored_counters(const std::string& path) {
  std::multiset<uint64_t> out;
  dbtest::ScopedDatabase db;
  EXPECT_TRUE(open_database(path.c_str(), true, &*db).ok());
  const TableRecord* table = schema_table_by_name(db->schema, "t");
  EXPECT_NE(table, nullptr);
  if (table == nullptr) return out;
  for (const std::vector<uint8_t>& row : dbtest::table_rows(*db, table->id)) {
    out.insert(dbtest::number_at(row, *table, 0));
  }
  dbtest::expect_pages_sound(*db);
  return out;
}

std::multiset<uint64_t> counters_up_to(uint64_t last) {
  std::multiset<uint64_t> out;
  for (uint64_t n = 1; n <= last; ++n) out.insert(n);
  return out;
}

TEST(OneRowCommits, ManyThenAReopenGiveEveryRow) {
  ScratchDir dir;
  const std::string path = dir.file("many.zeq");
  make_base(path);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  // Past the page's end: the last of them go to a new page.
  const uint64_t last = 6100;
  for (uint64_t n = kBaseRows + 1; n <= last; ++n) ASSERT_TRUE(commit_one(db, n)) << n << zeq_last_error_message(db);
  zeq_close(db);
  EXPECT_EQ(stored_counters(path), counters_up_to(last));
}

// The writer of one side: waits for the token, commits one row, hands the
// token on; `turns` times.
bool take_turns(const std::string& path, int wait_fd, int pass_fd, uint64_t first, uint32_t turns) {
  ZeqDb* db = zeq_open(path.c_str());
  bool ok = db != nullptr;
  for (uint32_t t = 0; t < turns; ++t) {
    char token = 0;
    if (read(wait_fd, &token, 1) != 1) return false;
    ok = ok && commit_one(db, first + 2 * t);
    token = ok ? 'y' : 'n';
    if (write(pass_fd, &token, 1) != 1) return false;
  }
  if (db != nullptr) zeq_close(db);
  return ok;
}

TEST(OneRowCommits, TwoProcessesCommittingInTurn) {
  ScratchDir dir;
  const std::string path = dir.file("turns.zeq");
  make_base(path);
  constexpr uint32_t kTurns = 30;
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Odd counters after the base.
    const bool ok = take_turns(path, to_child[0], to_parent[1], kBaseRows + 2, kTurns);
    _exit(ok ? 0 : 1);
  }
  // The parent goes first: its token starts in its own pipe.
  const char start = 'y';
  ASSERT_EQ(write(to_parent[1], &start, 1), 1);
  const bool ok = take_turns(path, to_parent[0], to_child[1], kBaseRows + 1, kTurns);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stored_counters(path), counters_up_to(kBaseRows + 2 * kTurns));
}

}  // namespace
}  // namespace zeq
