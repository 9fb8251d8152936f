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

#else
TEST(IsDuplicateOracle, FirstOfEachKeyIsRowNumberOneOfItsPartition) {
  GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)";
}
#endif

}  // namespace
}  // namespace zeq::cursortest
