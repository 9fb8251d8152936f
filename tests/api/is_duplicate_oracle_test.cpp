// is-duplicate through zeq.h against the sqlite3 library: the first row of
// each key in sort order is row_number() = 1 over a partition by the key
// (texts folded with lower()), the later rows are the others; an order with
// ties inside a key group is refused with 12501.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "../exec/cursor_fixture.h"
#include "api/export_frame.h"
#include "query/stage_rows.h"
#include "zeq.h"

namespace zeq::cursortest {
namespace {

#if ZEQ_HAVE_SQLITE3

std::vector<int64_t> sqlite_ids(sqlite3* lite, const std::string& sql) {
  std::vector<int64_t> ids;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(lite);
  while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  return ids;
}

// The ids of the query's rows, or the failure's code (negative) alone.
std::vector<int64_t> zeq_ids(ZeqDb* d, const std::string& text) {
  ZeqResult* r = zeq_dsl_open(d, text.c_str(), -1);
  if (r == nullptr) return {zeq_last_error(d)};
  std::vector<int64_t> ids;
  int32_t step = 0;
  while ((step = zeq_result_next(r)) == 1) {
    uint64_t id = 0;
    int32_t state = 0;
    EXPECT_EQ(zeq_result_get_id(r, 0, &id, &state), 0);
    ids.push_back(static_cast<int64_t>(id));
  }
  zeq_result_close(r);
  if (step < 0) return {step};
  return ids;
}

class IsDuplicateOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    sqlite3_exec(lite_, "CREATE TABLE items(id INTEGER, amount REAL, kind TEXT, flag INTEGER)", nullptr, nullptr,
                 nullptr);
    std::mt19937 random(4111);
    const char* kinds[] = {"red", "Red", "RED", "blue", "Blue", "green", "gold"};
    std::string insert = "insert items [";
    for (int64_t i = 1; i <= 600; ++i) {
      const bool has_amount = random() % 8 != 0;
      const int cents = static_cast<int>(random() % 4000);  // ties happen
      const bool has_kind = random() % 10 != 0;
      const std::string kind = kinds[random() % 7];
      const bool flag = random() % 3 != 0;
      char amount[32];
      std::snprintf(amount, sizeof(amount), "%d.%02d", cents / 100, cents % 100);
      insert += "[id: " + std::to_string(i) + (has_amount ? std::string(" amount: ") + amount : "") +
                (has_kind ? " kind: \"" + kind + "\"" : "") + " flag: " + (flag ? "true" : "false") + "]";
      const std::string sql = "INSERT INTO items VALUES (" + std::to_string(i) + ", " +
                              (has_amount ? amount : std::string("NULL")) + ", " +
                              (has_kind ? "'" + kind + "'" : std::string("NULL")) + ", " + (flag ? "1" : "0") + ")";
      ASSERT_EQ(sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    insert += "]";
    ASSERT_EQ(zeq_dsl_exec(d(), insert.c_str(), -1), 600) << zeq_last_error_message(d());
  }
  void TearDown() override { sqlite3_close(lite_); }
  ZeqDb* d() { return as_public(db_.handle()); }

  CursorDb db_{{{"id", 1}, {"amount", 1, 3}, {"kind", 4}, {"flag", 3}}};
  sqlite3* lite_ = nullptr;
};

TEST_F(IsDuplicateOracle, FirstOfEachKeyIsRowNumberOneOfItsPartition) {
  struct Keys {
    const char* zeq;
    const char* sql;
  };
  const Keys keys[] = {{"kind", "lower(kind)"},
                       {"kind flag", "lower(kind), flag"},
                       {"exact(kind)", "kind"},
                       {"amount", "amount"}};
  struct Order {
    const char* zeq;
    const char* sql;
  };
  const Order orders[] = {{"sort [id asc]", "id"},
                          {"sort [amount desc id asc]", "amount IS NULL, amount DESC, id"},
                          {"sort [flag asc id desc]", "flag, id DESC"}};
  size_t rows = 0;
  for (const Keys& k : keys) {
    for (const Order& o : orders) {
      for (const bool first : {true, false}) {
        for (const bool filtered : {false, true}) {
          const std::string zeq = std::string("from items") + (filtered ? " where [flag]" : "") + " " + o.zeq +
                                  " where [" + (first ? "not " : "") + "is-duplicate([" + k.zeq + "])] show [id]";
          const std::string sql =
              std::string("SELECT id FROM (SELECT id, amount, flag, row_number() OVER (PARTITION BY ") + k.sql +
              " ORDER BY " + o.sql + ") AS n FROM items" + (filtered ? " WHERE flag = 1" : "") + ") WHERE n " +
              (first ? "= 1" : "> 1") + " ORDER BY " + o.sql;
          const std::vector<int64_t> expected = sqlite_ids(lite_, sql);
          EXPECT_EQ(zeq_ids(d(), zeq), expected) << zeq << "\n" << sql;
          rows += expected.size();
        }
      }
    }
  }
  EXPECT_GT(rows, 1000u);
}

TEST_F(IsDuplicateOracle, TiesInsideAKeyGroupAreRefused) {
  // Equal amounts inside one folded kind (none meeting none), by sqlite3.
  const std::vector<int64_t> tied =
      sqlite_ids(lite_, "SELECT count(*) FROM (SELECT 1 FROM items GROUP BY lower(kind), amount HAVING count(*) > 1)");
  ASSERT_EQ(tied.size(), 1u);
  ASSERT_GT(tied[0], 0);
  EXPECT_EQ(zeq_ids(d(), "from items sort [amount desc] where [not is-duplicate([kind])] show [id]"),
            std::vector<int64_t>{-12501});
  EXPECT_NE(std::string(zeq_last_error_message(d())).find("two rows of one group have equal sort keys"),
            std::string::npos);
  // With exact kinds each group is smaller, but the fixture still ties some.
  EXPECT_EQ(zeq_ids(d(), "from items sort [amount desc] where [is-duplicate([exact(kind)])] show [id]"),
            std::vector<int64_t>{-12501});
  // Keyed on the id, no group holds two rows: the ties do not matter.
  EXPECT_EQ(zeq_ids(d(), "from items sort [amount desc] where [is-duplicate([id])] show [id]"), std::vector<int64_t>{});
}

// A table with ruled ids, where a sort holding the id orders every row
// apart: the first row of each key is found in one pass without sorting all
// rows, and must answer as the sort and the marks do.
class FirstOfGroupOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    sqlite3_exec(lite_, "CREATE TABLE events(id INTEGER, ts TEXT, user INTEGER, amount REAL, kind TEXT)", nullptr,
                 nullptr, nullptr);
    ASSERT_EQ(zeq_set_timezone_offset(d(), 0), 0);
    ASSERT_GE(zeq_dsl_exec(d(),
                           "table/create events [id: number ts: datetime user: number amount: number "
                           "[decimals: 2] kind: text]",
                           -1),
              0)
        << zeq_last_error_message(d());
    std::mt19937 random(977);
    const char* kinds[] = {"red", "Red", "RED", "blue", "Blue", "green"};
    std::string insert = "insert events [";
    for (int64_t i = 1; i <= kRows; ++i) {
      // Few distinct moments and amounts, so that rows of one key tie on
      // them and only the id tells them apart; some cells are none.
      const bool has_ts = random() % 9 != 0;
      char ts[32];
      std::snprintf(ts, sizeof ts, "2024-01-%02d %02d:00:00", static_cast<int>(1 + random() % 5),
                    static_cast<int>(random() % 4));
      const bool has_user = random() % 12 != 0;
      const int user = static_cast<int>(random() % 40);
      const bool has_amount = random() % 8 != 0;
      const int cents = static_cast<int>(random() % 300) - 100;
      const bool has_kind = random() % 10 != 0;
      const std::string kind = kinds[random() % 6];
      char amount[32];
      std::snprintf(amount, sizeof amount, "%s%d.%02d", cents < 0 ? "-" : "", std::abs(cents) / 100,
                    std::abs(cents) % 100);
      std::string zeq_ts = ts;
      zeq_ts[10] = 'T';
      insert += "[id: " + std::to_string(i) + (has_ts ? " ts: " + zeq_ts : "") +
                (has_user ? " user: " + std::to_string(user) : "") +
                (has_amount ? std::string(" amount: ") + amount : "") + (has_kind ? " kind: \"" + kind + "\"" : "") +
                "]";
      const std::string sql = "INSERT INTO events VALUES (" + std::to_string(i) + ", " +
                              (has_ts ? "'" + std::string(ts) + "'" : std::string("NULL")) + ", " +
                              (has_user ? std::to_string(user) : std::string("NULL")) + ", " +
                              (has_amount ? amount : std::string("NULL")) + ", " +
                              (has_kind ? "'" + kind + "'" : std::string("NULL")) + ")";
      ASSERT_EQ(sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    insert += "]";
    ASSERT_EQ(zeq_dsl_exec(d(), insert.c_str(), -1), kRows) << zeq_last_error_message(d());
  }
  void TearDown() override { sqlite3_close(lite_); }
  ZeqDb* d() { return as_public(db_.handle()); }

  static constexpr int64_t kRows = 4000;
  CursorDb db_;
  sqlite3* lite_ = nullptr;
};

TEST_F(FirstOfGroupOracle, FirstOfEachKeyIsRowNumberOneOfItsPartition) {
  struct Pair {
    const char* zeq;
    const char* sql;
  };
  const Pair keys[] = {{"user", "user"}, {"kind", "lower(kind)"}, {"user kind", "user, lower(kind)"}};
  const Pair orders[] = {{"sort [ts asc id asc]", "ts IS NULL, ts, id"},
                         {"sort [amount desc id desc]", "amount IS NULL, amount DESC, id DESC"},
                         {"sort [id desc]", "id DESC"},
                         {"sort [user asc ts desc id asc]", "user IS NULL, user, ts IS NULL, ts DESC, id"}};
  const Pair filters[] = {{"", ""}, {" where [amount > 0.5]", " WHERE amount > 0.5"}};
  size_t rows = 0;
  // Threshold 1: the kept rows are copied as for a table past the page cache.
  for (uint32_t threshold : {0u, 1u}) {
    set_row_copy_page_threshold(threshold);
    for (const Pair& k : keys) {
      for (const Pair& o : orders) {
        for (const Pair& f : filters) {
          const std::string zeq = std::string("from events") + f.zeq + " " + o.zeq + " where [not is-duplicate([" +
                                  k.zeq + "])] show [id]";
          const std::string sql = std::string("SELECT id FROM (SELECT id, ts, user, amount, row_number() OVER ") +
                                  "(PARTITION BY " + k.sql + " ORDER BY " + o.sql + ") AS n FROM events" + f.sql +
                                  ") WHERE n = 1 ORDER BY " + o.sql;
          const std::vector<int64_t> expected = sqlite_ids(lite_, sql);
          EXPECT_EQ(zeq_ids(d(), zeq), expected) << zeq << "\n" << sql << "\ncopy threshold " << threshold;
          rows += expected.size();
        }
      }
    }
  }
  set_row_copy_page_threshold(0);
  EXPECT_GT(rows, 1000u);
}

TEST_F(FirstOfGroupOracle, HoldsAnEntryPerKeyNotPerRow) {
  // Every row sorted holds at least 60 bytes a row, where four folded kinds
  // hold a few hundred bytes whatever the rows; both runs share the rest (the
  // run, its page buffers). Each query runs once before it is measured, so
  // that the pages it reads are held already.
  const auto peak_of = [&](const char* text, size_t* rows) {
    *rows = zeq_ids(d(), text).size();
    zeq_memory_peak_reset();
    ZeqMemoryInfo before{};
    EXPECT_EQ(zeq_memory_info(&before), 0);
    EXPECT_EQ(zeq_ids(d(), text).size(), *rows);
    ZeqMemoryInfo after{};
    EXPECT_EQ(zeq_memory_info(&after), 0);
    return after.peak - before.in_use;
  };
  size_t firsts = 0;
  size_t all = 0;
  const uint64_t first_peak = peak_of("from events sort [ts asc id asc] where [not is-duplicate([kind])] show [id]",
                                      &firsts);
  const uint64_t sort_peak = peak_of("from events sort [ts asc id asc] show [id]", &all);
  EXPECT_EQ(firsts, 4u);  // red, blue, green and none
  EXPECT_EQ(all, static_cast<size_t>(kRows));
  EXPECT_LT(first_peak + uint64_t{kRows} * 48, sort_peak);
}

TEST_F(FirstOfGroupOracle, AnOpenTransactionsRowsAnswerAsTheSortDoes) {
  const char* query = "from events sort [user asc id asc] where [not is-duplicate([user])] show [id]";
  const std::vector<int64_t> committed = zeq_ids(d(), query);
  ASSERT_FALSE(committed.empty());
  ASSERT_GT(committed[0], 0);
  // Until commit refuses it, a second row of id 1 with its user may stand
  // beside the first: one group then holds two tied rows.
  const std::vector<int64_t> user = sqlite_ids(lite_, "SELECT coalesce(user, -1) FROM events WHERE id = 1");
  ASSERT_EQ(user.size(), 1u);
  const std::string twin = "insert events [[id: 1" +
                           (user[0] >= 0 ? " user: " + std::to_string(user[0]) : std::string()) + "]]";
  ASSERT_EQ(zeq_batch_begin(d()), 0);
  ASSERT_EQ(zeq_dsl_exec(d(), twin.c_str(), -1), 1) << zeq_last_error_message(d());
  EXPECT_EQ(zeq_ids(d(), query), std::vector<int64_t>{-12501});
  ASSERT_EQ(zeq_rollback(d()), 0);
  // A new row of its own id is the last of its user: the answer stands.
  ASSERT_EQ(zeq_batch_begin(d()), 0);
  ASSERT_EQ(zeq_dsl_exec(d(), "insert events [[id: 5000 user: 3]]", -1), 1) << zeq_last_error_message(d());
  EXPECT_EQ(zeq_ids(d(), query), committed);
  ASSERT_EQ(zeq_rollback(d()), 0);
  EXPECT_EQ(zeq_ids(d(), query), committed);
}

#else
TEST(IsDuplicateOracle, FirstOfEachKeyIsRowNumberOneOfItsPartition) {
  GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)";
}
#endif

}  // namespace
}  // namespace zeq::cursortest
