// The statement text calls as a host makes them: the buffer texts of
// zeq_dsl_exec_err, keyed runs (once per key, on one handle, two handles in
// threads and two processes), the view shortcuts' refusals, validation, the
// boxed table and its refusals, and cursors opened through the exports.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../exec/cursor_fixture.h"
#include "api/export_frame.h"
#include "zeq.h"

namespace zeq::cursortest {
namespace {

// Exported calls are driven against a fresh CursorDb in each test, with db_of turning its internal
// handle into the public one. Outcomes are checked by return code, by message text and by reading
// the table back, so a refused or replayed statement that still wrote rows shows up in the count.
// Steps within a test share one database, so an expected count is the sum of the inserts before it
// and moves when a step is added. Calls return error codes as negative numbers, while
// zeq_last_error gives the same codes as positive ones: -11301 and 11301 for an unknown table.
ZeqDb* db_of(CursorDb& db) { return as_public(db.handle()); }

// Opens a new cursor per call, so the count is what the handle sees at that moment, including rows
// committed through another handle. The loop stops at the first step that does not return 1.
int64_t row_count(ZeqDb* db) {
  ZeqResult* r = zeq_dsl_open(db, "from items", -1);
  EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
  int64_t n = 0;
  while (zeq_result_next(r) == 1) ++n;
  zeq_result_close(r);
  return n;
}

TEST(StatementCalls, ErrorTextsOfExecErr) {
  CursorDb db;
  ZeqDb* d = db_of(db);
  // A length of -1 has the call take the text up to its terminator, while 0 is refused as empty
  // even though the text is not. Just the start of a message is compared, because what follows it
  // may carry detail. The cases run in order on one database.
  struct Case {
    const char* text;
    int32_t length;
    int64_t result;
    const char* prefix;
  } cases[] = {
      {nullptr, -1, -10001, "invalid argument"},
      {"from items", 0, -10001, "empty DSL string"},
      {"from nowhere", -1, -11301, "resolve error"},
      {"from items\nfrom items", -1, -10001, "parse error"},
      {"insert items [n: 1]", -1, 1, ""},
      {"preview table/drop items", -1, -12002, "preview error: statement not allowed in preview mode"},
  };
  for (const Case& k : cases) {
    char buffer[512];
    // Filled with x and no terminator, so a call that leaves the buffer untouched cannot pass for
    // one that wrote an empty text.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(zeq_dsl_exec_err(d, k.text, k.length, buffer, sizeof(buffer)), k.result) << (k.text ? k.text : "null");
    EXPECT_EQ(std::string(buffer).substr(0, std::strlen(k.prefix)), k.prefix) << buffer;
    // An empty prefix matches whatever is in the buffer, so success needs its own check that the
    // text was emptied.
    if (k.result >= 0) {
      EXPECT_STREQ(buffer, "");
    }
  }
  char buffer[512];
  EXPECT_EQ(zeq_dsl_exec_err(d, "from items\nfrom items", -1, buffer, sizeof(buffer)), -10001);
  EXPECT_NE(std::string(buffer).find("zeq_dsl_exec_all"), std::string::npos) << buffer;
  // Without a handle there is no last error to ask for, so the buffer is where the caller learns
  // the reason.
  EXPECT_EQ(zeq_dsl_exec_err(nullptr, "from items", -1, buffer, sizeof(buffer)), -10001);
  EXPECT_STREQ(buffer, "invalid argument");
  // The one row comes from the single insert case; it also shows that the refused preview left the
  // table in place.
  EXPECT_EQ(row_count(d), 1);
}

TEST(StatementCalls, KeyedRunsExecuteOncePerKey) {
  CursorDb db;
  ZeqDb* d = db_of(db);
  int32_t replayed = -1;
  // The first run inserts two rows, returns 2 and sets replayed to 0. The second finds k1, returns
  // the recorded 2 with replayed at 1 and inserts nothing, so the table stays at two rows instead
  // of four.
  EXPECT_EQ(zeq_dsl_exec_keyed(d, "insert items [[n: 1] [n: 2]]", -1, "k1", &replayed), 2);
  EXPECT_EQ(replayed, 0);
  EXPECT_EQ(zeq_dsl_exec_keyed(d, "insert items [[n: 1] [n: 2]]", -1, "k1", &replayed), 2);
  EXPECT_EQ(replayed, 1);
  EXPECT_EQ(row_count(d), 2);
  int64_t stored = 0;
  // Lookup returns 1 and fills in the recorded result for a known key, 0 for an unknown one and a
  // negative code for an empty one.
  EXPECT_EQ(zeq_dsl_exec_key_lookup(d, "k1", &stored), 1);
  EXPECT_EQ(stored, 2);
  EXPECT_EQ(zeq_dsl_exec_key_lookup(d, "k2", &stored), 0);
  EXPECT_EQ(zeq_dsl_exec_key_lookup(d, "", &stored), -10001);
  // A failing statement leaves no key behind; a retry runs it.
  EXPECT_LT(zeq_dsl_exec_keyed(d, "insert nowhere [n: 1]", -1, "k3", &replayed), 0);
  EXPECT_EQ(zeq_dsl_exec_key_lookup(d, "k3", &stored), 0);
  EXPECT_EQ(zeq_dsl_exec_keyed(d, "insert items [n: 3]", -1, "k3", &replayed), 1);
  EXPECT_EQ(replayed, 0);
  // A key too long to record rolls the statement back with it.
  const std::string long_key(129, 'k');
  EXPECT_EQ(zeq_dsl_exec_keyed(d, "insert items [n: 4]", -1, long_key.c_str(), &replayed), -10001);
  // Two rows from k1 and one from k3; a fourth would mean the insert outlived its refused key.
  EXPECT_EQ(row_count(d), 3);
  // An empty key runs plainly and records nothing.
  EXPECT_EQ(zeq_dsl_exec_keyed(d, "insert items [n: 5]", -1, "", &replayed), 1);
  EXPECT_EQ(row_count(d), 4);
  // Inside a batch the keyed run refuses.
  ASSERT_EQ(zeq_batch_begin(d), 0);
  EXPECT_EQ(zeq_dsl_exec_keyed(d, "insert items [n: 6]", -1, "k4", &replayed), -10007);
  EXPECT_NE(std::string(zeq_last_error_message(d)).find("call it outside the batch"), std::string::npos);
  // Rollback succeeding shows that the refusal left the batch open, for the caller to end.
  EXPECT_EQ(zeq_rollback(d), 0);
}

TEST(StatementCalls, EmptyKeyNeverCreatesTheKeyTable) {
  CursorDb db;
  ZeqDb* d = db_of(db);
  int64_t stored = 0;
  // With no key table yet, a lookup answers "not found" instead of failing, and must not create
  // the table to do so.
  EXPECT_EQ(zeq_dsl_exec_key_lookup(d, "missing", &stored), 0);
  // A null key counts as an empty one, and the replayed pointer may be null too.
  EXPECT_EQ(zeq_dsl_exec_keyed(d, "insert items [n: 1]", -1, nullptr, nullptr), 1);
  EXPECT_EQ(schema_table_by_name(db.handle()->database.schema, "_exec_keys"), nullptr);
}

TEST(StatementCalls, KeyedRunsOnTwoHandlesInThreadsExecuteOnce) {
  CursorDb db;
  // A second handle on the same file, so a key recorded through one has to be found through the
  // other.
  ZeqDb* other = zeq_open(db.path().c_str());
  ASSERT_NE(other, nullptr);
  ZeqDb* handles[2] = {db_of(db), other};
  for (int round = 0; round < 10; ++round) {
    const std::string key = "round-" + std::to_string(round);
    std::atomic<int> replays{0};
    std::vector<std::thread> threads;
    for (ZeqDb* h : handles) {
      // The handle is captured by value because the loop variable changes; the references to key
      // and replays hold because both threads are joined before the round ends.
      threads.emplace_back([&, h] {
        int32_t replayed = 0;
        const int64_t r = zeq_dsl_exec_keyed(h, "insert items [n: 7]", -1, key.c_str(), &replayed);
        EXPECT_EQ(r, 1) << zeq_last_error_message(h);
        replays.fetch_add(replayed);
      });
    }
    for (std::thread& t : threads) t.join();
    // Both threads get 1 back, so the result alone cannot tell a run from a replay. The sum can: 0
    // would mean both ran, 2 that neither did.
    EXPECT_EQ(replays.load(), 1);
  }
  zeq_close(other);
  EXPECT_EQ(row_count(db_of(db)), 10);
}

TEST(StatementCalls, KeyedRunsInTwoProcessesExecuteOnce) {
  CursorDb db;
  const std::string path = db.path();
  // Closed before the fork so that neither child inherits an open handle; each child and later the
  // parent open the file by path.
  db.close();
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, since a failed expectation there would be
    // recorded in its own copy of the test state. 10 means the open failed, 20 plus the round
    // means that keyed run did not return 1, so 23 points at p-3.
    if (pid == 0) {
      ZeqDb* h = zeq_open(path.c_str());
      int status = h == nullptr ? 10 : 0;
      for (int round = 0; round < 5 && status == 0; ++round) {
        const std::string key = "p-" + std::to_string(round);
        if (zeq_dsl_exec_keyed(h, "insert items [n: 9]", -1, key.c_str(), nullptr) != 1) status = 20 + round;
      }
      zeq_close(h);
      // Leaves at once, without running the destructors and exit handlers copied from the parent
      // or going on into the remaining tests.
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ZeqDb* h = zeq_open(path.c_str());
  ASSERT_NE(h, nullptr);
  // Both children go through the same five keys, so ten calls leave five rows.
  EXPECT_EQ(row_count(h), 5);
  zeq_close(h);
}

TEST(StatementCalls, ViewShortcutsRefuseBeforeBuilding) {
  CursorDb db;
  ZeqDb* d = db_of(db);
  const char* not_words[] = {"my view", "v[1]", "line\nbreak", "tab\tx", "ctl\x01"};
  for (const char* name : not_words) {
    EXPECT_EQ(zeq_view_create(d, name, "from items"), -10001) << name;
    EXPECT_EQ(zeq_view_drop(d, name), -10001) << name;
    EXPECT_EQ(zeq_view_rename(d, name, "b"), -10001) << name;
  }
  EXPECT_EQ(zeq_view_create(d, "", "from items"), -10001);
  EXPECT_EQ(zeq_view_create(d, "v", ""), -10001);
  // 10 + 1 + 181 bytes fit the 192-byte statement; one more does not.
  const std::string fits(181, 'v');
  const std::string too_long(182, 'v');
  // No view of this name exists, so success is not asked for, just that the code is not the one
  // for a refused name.
  EXPECT_NE(zeq_view_drop(d, fits.c_str()), -10001);
  EXPECT_EQ(zeq_view_drop(d, too_long.c_str()), -10001);
}

TEST(StatementCalls, ValidateWithoutRunning) {
  CursorDb db;
  ZeqDb* d = db_of(db);
  char message[512];
  char hint[64];
  EXPECT_EQ(zeq_dsl_validate(d, "from items where [n > 1]", -1, message, sizeof(message)), 0);
  EXPECT_STREQ(message, "");
  EXPECT_EQ(zeq_dsl_validate(d, "preview insert items [n: 1]", -1, message, sizeof(message)), 0);
  EXPECT_EQ(zeq_dsl_validate(d, "from items\nfrom items", -1, message, sizeof(message)), -10001);
  EXPECT_NE(std::string(message).find("zeq_dsl_exec_all"), std::string::npos) << message;
  const int32_t r = zeq_dsl_validate_ex(d, "from items show [nope]", -1, message, sizeof(message), hint, sizeof(hint));
  EXPECT_LT(r, 0);
  EXPECT_STREQ(hint, "nope");
  // One byte holds the terminator and nothing else: the text is empty, but the code is the same as
  // with a full buffer.
  EXPECT_EQ(zeq_dsl_validate(d, "from items show [nope]", -1, message, 1), r);
  EXPECT_STREQ(message, "");
  EXPECT_EQ(zeq_dsl_validate(d, "", 0, message, sizeof(message)), -10001);
  EXPECT_STREQ(message, "empty DSL string");
  // The validated preview insert wrote nothing.
  EXPECT_EQ(row_count(d), 0);
}

TEST(StatementCalls, BoxedTablesAndTheirRefusals) {
  CursorDb db;
  ZeqDb* d = db_of(db);
  ASSERT_EQ(zeq_dsl_exec(d, "insert items [[n: 1] [n: 2] [n: 3]]", -1), 3);
  char buffer[8192];
  EXPECT_EQ(zeq_dsl_query_ascii(d, "from items show [n]", -1, buffer, sizeof(buffer)), 3);
  EXPECT_NE(std::string(buffer).find("(3 rows)\n"), std::string::npos) << buffer;
  // A buffer that cuts the table: refused, and nothing passed off as whole.
  EXPECT_EQ(zeq_dsl_query_ascii(d, "from items show [n]", -1, buffer, 40), -10009);
  EXPECT_STREQ(buffer, "");
  // A syntax error below 9 bytes of buffer writes nothing.
  std::memset(buffer, 'x', 16);
  EXPECT_LT(zeq_dsl_query_ascii(d, "from items where [", -1, buffer, 8), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_LT(zeq_dsl_query_ascii(d, "from items where [", -1, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(std::string(buffer).substr(0, 11), "parse error") << buffer;
  EXPECT_EQ(zeq_dsl_query_ascii(d, "table/list\nfrom items", -1, buffer, sizeof(buffer)), -10001);
  EXPECT_EQ(zeq_dsl_query_ascii(d, "table/list", -1, buffer, sizeof(buffer)), 1);
  // The database's zone, not the handle's override.
  ASSERT_EQ(zeq_set_timezone_offset(d, 60), 0);
  EXPECT_EQ(zeq_dsl_query_ascii(d, "database/zone", -1, buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "+--------+\n| zone   |\n+--------+\n| +00:00 |\n+--------+\n(1 row)\n");
  ::testing::internal::CaptureStdout();
  // With no buffer the table is printed to standard output, which is why the capture starts before
  // this call.
  EXPECT_EQ(zeq_dsl_query_ascii(d, "from items show [n]", -1, nullptr, 0), 3);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("(3 rows)"), std::string::npos);
}

TEST(StatementCalls, CursorsThroughTheExports) {
  CursorDb db;
  ZeqDb* d = db_of(db);
  ASSERT_EQ(zeq_dsl_exec(d, "insert items [[n: 1] [n: 2]]", -1), 2);
  ZeqResult* r = zeq_dsl_open(d, "from items show [n]", -1);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(zeq_result_op(r), 0u);
  ASSERT_EQ(zeq_result_next(r), 1);
  // Committed while the cursor is between its rows. The cursor still gives its second row and then
  // ends, because it reads the version it was opened on.
  EXPECT_EQ(zeq_dsl_exec(d, "insert items [n: 3]", -1), 1);
  ASSERT_EQ(zeq_result_next(r), 1);
  EXPECT_EQ(zeq_result_next(r), 0);
  zeq_result_close(r);
  EXPECT_EQ(zeq_dsl_open(d, "insert items [n: 4]", -1), nullptr);
  EXPECT_EQ(zeq_last_error(d), 12001);
  EXPECT_EQ(zeq_dsl_open(nullptr, "from items", -1), nullptr);
  // The answer is about the whole statement, not about whether it contains a sort: the same sort
  // followed by a reduce gives 0.
  EXPECT_EQ(zeq_dsl_is_blocking(d, "from items sort [n asc]", -1), 1);
  EXPECT_EQ(zeq_dsl_is_blocking(d, "from items sort [n asc] reduce [c: count()]", -1), 0);
  EXPECT_EQ(zeq_dsl_is_blocking(d, "from items", -1), 0);
  // Limit 2, offset 1: of the three rows the first is passed over and two remain.
  ZeqResult* table = zeq_result_open_table(d, "items", 2, 1);
  ASSERT_NE(table, nullptr);
  int64_t rows = 0;
  while (zeq_result_next(table) == 1) ++rows;
  EXPECT_EQ(rows, 2);
  zeq_result_close(table);
  EXPECT_EQ(zeq_result_open_table(d, "nowhere", 0, 0), nullptr);
  EXPECT_EQ(zeq_last_error(d), 11301);
  char json[4096];
  const int64_t n = zeq_dsl_query_json(d, "from items show [n]", -1, 2, 0, json, sizeof(json));
  ASSERT_GT(n, 0) << zeq_last_error_message(d);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(json));
  // The total goes on counting past the limit of two, which is how the caller learns that a row
  // was left out.
  EXPECT_NE(std::string(json).find("\"returned\":2,\"total\":3,\"truncated\":true"), std::string::npos) << json;
  EXPECT_EQ(zeq_dsl_query_json(d, "from items", -1, 0, 0, json, 10), -10009);
  EXPECT_STREQ(json, "");
  // Inside a batch the document sees the batch's own rows.
  ASSERT_EQ(zeq_batch_begin(d), 0);
  ASSERT_EQ(zeq_dsl_exec(d, "insert items [n: 4]", -1), 1);
  ASSERT_GT(zeq_dsl_query_json(d, "from items", -1, 0, 0, json, sizeof(json)), 0);
  EXPECT_NE(std::string(json).find("\"total\":4"), std::string::npos) << json;
  EXPECT_EQ(zeq_rollback(d), 0);
}

TEST(StatementCalls, ASmallSnapshotBudgetTakesBackIdleCursors) {
  CursorDb db;
  ZeqDb* d = db_of(db);
  ASSERT_EQ(zeq_dsl_exec(d, "insert items [[n: 1] [n: 2]]", -1), 2);
  ZeqResult* idle = zeq_dsl_open(d, "from items", -1);
  ASSERT_NE(idle, nullptr);
  ASSERT_EQ(zeq_result_next(idle), 1);
  // Commits leave the cursor's version behind; a budget of one byte gives it up.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(zeq_dsl_exec(d, "insert items [n: 3]", -1), 1);
  ASSERT_EQ(zeq_set_snapshot_budget(d, 1), 0);
  // Asked twice because the loss must be lasting: a later 0 would read as a normal end of rows.
  EXPECT_EQ(zeq_result_next(idle), -31602);
  EXPECT_EQ(zeq_result_next(idle), -31602);
  zeq_result_close(idle);
  // A cursor opened afterwards reads its own, current version.
  ZeqResult* fresh = zeq_dsl_open(d, "from items", -1);
  ASSERT_NE(fresh, nullptr);
  int rows = 0;
  while (zeq_result_next(fresh) == 1) ++rows;
  EXPECT_EQ(rows, 5);
  zeq_result_close(fresh);
}

TEST(StatementCalls, ProgramsThroughTheExports) {
  CursorDb db;
  ZeqDb* d = db_of(db);
  // Newlines separate statements and a line of ;; separates transactions, so this is two
  // transactions holding two statements and one. The call returns the number of statements, 3,
  // while four rows are inserted.
  EXPECT_EQ(zeq_dsl_exec_all(d, "insert items [[n: 1] [n: 2]]\ninsert items [n: 3]\n\n;;\n\ninsert items [n: 4]", -1),
            3);
  int32_t transactions = -1, statements = -1;
  int64_t rows = -1;
  ASSERT_EQ(zeq_dsl_last_program(d, &transactions, &statements, &rows), 0);
  EXPECT_EQ(transactions, 2);
  EXPECT_EQ(statements, 3);
  EXPECT_EQ(rows, 4);
  char buffer[512];
  int32_t index = 7;
  const int32_t r = zeq_dsl_exec_all_err(
      d, "insert items [n: 5]\n\n;;\n\ninsert items [n: 6]\n\n;;\n\ninsert items [n: 7]\ninsert nowhere [n: 8]", -1,
      buffer, sizeof(buffer), &index);
  EXPECT_LT(r, 0);
  // The index counts statements from 0 across the whole program: n 5, 6 and 7 are 0 to 2, and the
  // insert into nowhere is 3.
  EXPECT_EQ(index, 3);
  EXPECT_NE(std::string(buffer).find("statement"), std::string::npos) << buffer;
  ASSERT_EQ(zeq_dsl_last_program(d, &transactions, &statements, &rows), 0);
  // The first two transactions stay committed. The third fails at its second statement, which
  // takes n: 7 back with it, so two rows join the earlier four.
  EXPECT_EQ(transactions, 2);
  EXPECT_EQ(statements, 2);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(row_count(d), 6);
  EXPECT_EQ(zeq_dsl_last_program(d, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(zeq_dsl_exec_all_err(d, nullptr, -1, buffer, sizeof(buffer), &index), -10001);
  EXPECT_EQ(index, -1);
}

TEST(StatementCalls, TableCursorsByLimitAndIdRange) {
  CursorDb db;
  ZeqDb* d = db_of(db);
  ASSERT_EQ(zeq_dsl_exec(d, "insert items [[n: 1] [n: 2] [n: 3] [n: 4] [n: 5] [n: 6] [n: 7]]", -1), 7);
  // Collects the first column of a cursor and closes it, so a cursor can be opened right in the
  // call and must not be used afterwards.
  auto ns = [](ZeqResult* r) {
    std::vector<int> out;
    while (zeq_result_next(r) == 1) {
      double x = 0;
      int32_t state = 0;
      EXPECT_EQ(zeq_result_get_number(r, 0, &x, &state), 0);
      out.push_back(static_cast<int>(x));
    }
    zeq_result_close(r);
    return out;
  };
  // A limit of 0 means no limit, and the offset of 5 is then ignored: all seven rows come back.
  EXPECT_EQ(ns(zeq_result_open_table(d, "items", 0, 5)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(ns(zeq_result_open_table(d, "items", 2, 5)), (std::vector<int>{6, 7}));
  EXPECT_EQ(ns(zeq_result_open_table(d, "ITEMS", 3, 0)), (std::vector<int>{1, 2, 3}));
  // Row ids count from 0: ids 3 and 4 hold the fourth and fifth rows.
  EXPECT_EQ(ns(zeq_result_open_table_at(d, "items", 3, 2)), (std::vector<int>{4, 5}));
  // Here too a count of 0 means no limit, but the starting id still holds.
  EXPECT_EQ(ns(zeq_result_open_table_at(d, "items", 3, 0)), (std::vector<int>{4, 5, 6, 7}));
  EXPECT_EQ(ns(zeq_result_open_table_at(d, "items", 0, 1)), (std::vector<int>{1}));
  EXPECT_EQ(zeq_result_open_table_at(d, nullptr, 1, 1), nullptr);
  EXPECT_EQ(zeq_last_error(d), 10001);
  ZeqResult* spool = zeq_result_open_spool_capped(d, "from items", -1, 3);
  ASSERT_NE(spool, nullptr);
  // The count is known before the first step: three of the seven rows are kept, and the truncated
  // flag tells that more existed.
  EXPECT_EQ(zeq_result_spool_count(spool), 3);
  EXPECT_EQ(zeq_result_spool_truncated(spool), 1);
  zeq_result_close(spool);
  // Grouped rows cannot be read again by id: the spool keeps their values.
  const char* grouped = "from items where [n > 2] group [n] reduce [c: count()] sort [n desc]";
  // The filter leaves 3 to 7, each a group of its own, and the spool has to hand them out in the
  // sorted order.
  EXPECT_EQ(ns(zeq_result_open_spool(d, grouped, -1)), (std::vector<int>{7, 6, 5, 4, 3}));
}

}  // namespace
}  // namespace zeq::cursortest
