// Inserts into a table with computed columns: rows land without a cell for
// the computed column and read back its value from the formula, whether they
// come from one row, several rows, chunks, upsert or into; a value given for
// a computed column refuses the statement and writes nothing; changing a
// stored column changes what the formula reads.
#include <gtest/gtest.h>

#include <string>

#include "exec/statement_support.h"

namespace zeq {
namespace {

using stmttest::Answer;
using stmttest::exec;
using stmttest::HandleGuard;
using stmttest::PeopleDb;

constexpr const char* kOrders =
    "table/create orders [id: number [autoincrement] name: text price: number qty: number "
    "total: number computed [price * qty] [decimals: 2] label: text computed [join [\"#\" name]]]";

// The boxed table of a plain read (a preview), without the preview's note.
std::string rows_of(DatabaseHandle* h, const std::string& query) {
  const Answer a = exec(h, query, true, 16384);
  EXPECT_GE(a.result, 0) << a.message;
  return a.out.substr(0, a.out.find("preview: "));
}

class ComputedInsert : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = std::make_unique<HandleGuard>(db_.open());
    ASSERT_EQ(exec(h(), kOrders).result, 0) << h()->message;
  }
  DatabaseHandle* h() { return handle_->h; }

  PeopleDb db_{0};
  std::unique_ptr<HandleGuard> handle_;
};

TEST_F(ComputedInsert, OneRowAndSeveralRowsReadBackTheirFormulas) {
  Answer a = exec(h(), "insert orders [name: \"a\" price: 2 qty: 3]");
  ASSERT_EQ(a.result, 1) << a.message;
  a = exec(h(), "insert orders [[name: \"b\" price: 1.5 qty: 4] [name: \"c\" price: 10 qty: 0] [name: \"d\"]]");
  ASSERT_EQ(a.result, 3) << a.message;
  EXPECT_EQ(rows_of(h(), "from orders"),
            "+----+------+-------+-------+-------+-------+\n"
            "| id | name | price | qty   | total | label |\n"
            "+----+------+-------+-------+-------+-------+\n"
            "| 1  | a    | 2     | 3     | 6.00  | #a    |\n"
            "| 2  | b    | 1.5   | 4     | 6.00  | #b    |\n"
            "| 3  | c    | 10    | 0     | 0.00  | #c    |\n"
            "| 4  | d    | empty | empty | none  | #d    |\n"
            "+----+------+-------+-------+-------+-------+\n"
            "(4 rows)\n");
  // The formula is what a condition reads, and the rows survive a reopen.
  EXPECT_EQ(exec(h(), "from orders where [total = 6]").result, 2);
  HandleGuard again(db_.open());
  EXPECT_EQ(exec(again.h, "from orders where [total = 6 and label = \"#b\"]").result, 1);
}

TEST_F(ComputedInsert, AffectedRowsShowTheComputedValue) {
  const Answer a = exec(h(), "insert orders [[name: \"p\" price: 2.5 qty: 2] [name: \"q\" price: 1 qty: 1]]", true,
                        4096);
  ASSERT_EQ(a.result, 2) << a.message;
  EXPECT_NE(a.out.find("| id | name | price | qty | total | label |\n"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("| p    | 2.5   | 2   | 5.00  | #p    |\n"), std::string::npos) << a.out;
  EXPECT_EQ(exec(h(), "from orders").result, 0) << "a preview writes nothing";
}

TEST_F(ComputedInsert, AValueForAComputedColumnIsRefused) {
  ASSERT_EQ(exec(h(), "insert orders [name: \"kept\" price: 1 qty: 1]").result, 1);
  struct Case {
    const char* text;
    const char* column;
  };
  const Case cases[] = {
      {"insert orders [name: \"x\" price: 1 qty: 1 total: 5]", "total"},
      {"insert orders [[name: \"y\" price: 1 qty: 1] [name: \"z\" label: \"mine\"]]", "label"},
      {"insert/upsert orders [id: 1 total: 7]", "total"},
      {"insert/upsert orders [[id: 1 price: 3] [id: 50 name: \"n\" total: 1]]", "total"},
      {"insert/ignore-duplicates orders [[id: 60 name: \"m\"] [id: 61 label: \"l\"]]", "label"},
      {"change orders [total: 10] where [id = 1]", "total"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Answer a = exec(h(), c.text);
    EXPECT_EQ(a.result, -10004) << a.message;
    EXPECT_EQ(a.message,
              "computed column '" + std::string(c.column) + "' is read-only (its value is derived, not stored)");
  }
  EXPECT_EQ(rows_of(h(), "from orders"),
            "+----+------+-------+-----+-------+-------+\n"
            "| id | name | price | qty | total | label |\n"
            "+----+------+-------+-----+-------+-------+\n"
            "| 1  | kept | 1     | 1   | 1.00  | #kept |\n"
            "+----+------+-------+-----+-------+-------+\n"
            "(1 row)\n");
}

TEST_F(ComputedInsert, ChangingAStoredColumnChangesTheComputedValue) {
  ASSERT_EQ(exec(h(), "insert orders [[name: \"a\" price: 2 qty: 3] [name: \"b\" price: 4 qty: 1]]").result, 2);
  ASSERT_EQ(exec(h(), "change orders [qty: 10 name: \"aa\"] where [id = 1]").result, 1);
  // An upsert that meets a row updates its stored cells; a new one is inserted.
  Answer a = exec(h(), "insert/upsert orders [[id: 2 price: 0.5] [id: 9 name: \"n\" price: 3 qty: 3]]");
  ASSERT_EQ(a.result, 2) << a.message;
  EXPECT_EQ(rows_of(h(), "from orders"),
            "+----+------+-------+-----+-------+-------+\n"
            "| id | name | price | qty | total | label |\n"
            "+----+------+-------+-----+-------+-------+\n"
            "| 1  | aa   | 2     | 10  | 20.00 | #aa   |\n"
            "| 2  | b    | 0.5   | 1   | 0.50  | #b    |\n"
            "| 9  | n    | 3     | 3   | 9.00  | #n    |\n"
            "+----+------+-------+-----+-------+-------+\n"
            "(3 rows)\n");
  // Inside one batch the change is seen by the next read before the commit.
  ASSERT_EQ(exec(h(), "change orders [price: 1] where [id = 9]").result, 1);
  EXPECT_EQ(exec(h(), "from orders where [id = 9 and total = 3]").result, 1);
}

TEST_F(ComputedInsert, ChunkedInsertKeepsTheFormula) {
  std::string text = "insert orders [\n";
  for (int i = 1; i <= 2500; ++i) {
    text += "  [name: \"r" + std::to_string(i) + "\" price: " + std::to_string(i) + " qty: 2]\n";
  }
  text += "]";
  const Answer a = exec(h(), text);
  ASSERT_EQ(a.result, 2500) << a.message;
  EXPECT_EQ(exec(h(), "from orders where [total = price * 2]").result, 2500);
  EXPECT_EQ(exec(h(), "from orders where [total = 5000 and label = \"#r2500\"]").result, 1);
  // A value for the computed column in the last chunk leaves nothing of the statement.
  std::string bad = text;
  bad.replace(bad.rfind("qty: 2"), 6, "qty: 2 total: 1");
  const Answer b = exec(h(), bad);
  EXPECT_EQ(b.result, -10004) << b.message;
  EXPECT_EQ(exec(h(), "from orders").result, 2500);
}

TEST_F(ComputedInsert, IntoATableWithAComputedColumn) {
  ASSERT_EQ(exec(h(), "table/create src [name: text price: number qty: number]").result, 0);
  ASSERT_EQ(exec(h(), "insert src [[name: \"s1\" price: 2 qty: 2] [name: \"s2\" price: 3 qty: 3]]").result, 2);
  Answer a = exec(h(), "into orders from src");
  ASSERT_EQ(a.result, 2) << a.message;
  EXPECT_EQ(exec(h(), "from orders where [(name = \"s1\" and total = 4) or (name = \"s2\" and total = 9)]").result, 2);
  // A result column that meets the computed column by name is a value for it.
  a = exec(h(), "into orders from src show [name total: price]");
  EXPECT_EQ(a.result, -10004) << a.message;
  EXPECT_EQ(a.message, "computed column 'total' is read-only (its value is derived, not stored)");
  EXPECT_EQ(exec(h(), "from orders").result, 2);
}

}  // namespace
}  // namespace zeq
