// Programs of statements: segments and their transactions, the separator
// rules, the failing statement's index and message, and the figures of the
// last program.
#include <gtest/gtest.h>

#include <string>

#include "exec/statement_program.h"
#include "statement_support.h"

namespace zeq::stmttest {
namespace {

// Runs texts of several statements through dsl_exec_all_worker and checks the result, the failing
// statement's index and the message, then the handle's gate and transaction fields. A result of 0
// or more counts the statements run, not their rows; a negative one is the error code negated.
// Indexes start at 0, while the messages count statements from 1. The rows of each PeopleDb are
// known, so a later read shows what was kept and what was rolled back.
struct ProgramAnswer {
  int32_t result;
  uint32_t index;
  std::string message;
};

ProgramAnswer run_program(DatabaseHandle* h, const std::string& text) {
  char buffer[2048] = {};
  // Preset to the no-index value, so a failure that names no statement can be told from one at
  // index 0.
  uint32_t index = kNoStatementIndex;
  const int32_t r = dsl_exec_all_worker(h, text.data(), static_cast<int32_t>(text.size()), buffer, sizeof buffer,
                                        &index);
  return ProgramAnswer{r, index, buffer};
}

TEST(Programs, ReadsRunWithoutATransaction) {
  PeopleDb db(10);
  HandleGuard h(db.open());
  // Three reads in two segments answer 3, though they find 10, 3 and 2 rows.
  const ProgramAnswer a = run_program(h.h, "from people\nfrom people where [id < 4]\n\n;;\n\nfrom people take 2\n");
  EXPECT_EQ(a.result, 3) << a.message;
  EXPECT_EQ(h->write.gate_held, 0) << "a program of reads passes no gate";
  EXPECT_EQ(h->write.txn.open, 0);
  EXPECT_EQ(h->statements.last_program.transactions, 0);
}

TEST(Programs, ReadOnlyHandleRunsReads) {
  PeopleDb db(4);
  HandleGuard h(db.open_readonly());
  EXPECT_EQ(run_program(h.h, "from people\nfrom people").result, 2);
  const ProgramAnswer a = run_program(h.h, "from people\ndelete people where [id = 1]");
  EXPECT_EQ(a.result, -20004) << a.message;
}

TEST(Programs, SeparatorRules) {
  PeopleDb db(3);
  HandleGuard h(db.open());
  const ProgramAnswer a = run_program(h.h, "from people\n;;\nfrom people");
  EXPECT_EQ(a.result, -12109);
  EXPECT_EQ(a.index, kNoStatementIndex);
  EXPECT_EQ(a.message.rfind("parse error: separator_spacing at line 2 col 1\n  ", 0), 0u) << a.message;
  EXPECT_NE(a.message.find("; nothing was run"), std::string::npos) << a.message;

  const ProgramAnswer b = run_program(h.h, "from people from people");
  EXPECT_EQ(b.result, -12112) << b.message;
  EXPECT_EQ(b.index, 0u);
  EXPECT_EQ(b.message.rfind("parse error in statement 1: statement_same_line", 0), 0u) << b.message;

  ASSERT_EQ(begin_txn(h.h), 0);
  // A ';;' would end a segment, which can't be done in a transaction the caller holds. Without one
  // the statements join that transaction, and it stays open until the rollback below.
  const ProgramAnswer c = run_program(h.h, "from people\n\n;;\n\nfrom people");
  EXPECT_EQ(c.result, -10001);
  EXPECT_NE(c.message.find("inside a transaction the caller opened"), std::string::npos) << c.message;
  EXPECT_EQ(run_program(h.h, "from people\nfrom people").result, 2) << "a program without ';;' joins the batch";
  EXPECT_EQ(h->write.txn.open, 1);
  EXPECT_EQ(rollback_txn(h.h, 1), 0);
}

TEST(Programs, AStatementOnTheLastLineOfAStreamedInsertIsRefused) {
  PeopleDb db(0);
  HandleGuard h(db.open());
  // Each call gives 1100 rows with ids from `first` on. Starting the second program at 2001 keeps
  // its ids clear of 1 to 1100, so its failure can't come from a duplicate id.
  auto rows = [](int first) {
    std::string text = "insert people [\n";
    for (int i = first; i < first + 1100; ++i) text += "  [id: " + std::to_string(i) + "]\n";
    return text;
  };
  const ProgramAnswer ok = run_program(h.h, rows(1) + "]\nfrom people");
  ASSERT_EQ(ok.result, 2) << ok.message;
  const ProgramAnswer a = run_program(h.h, rows(2001) + "] from people");
  EXPECT_EQ(a.result, -12112) << a.message;
  EXPECT_EQ(a.index, 0u);
  EXPECT_NE(a.message.find("statement_same_line"), std::string::npos) << a.message;
  EXPECT_EQ(exec(h.h, "from people").result, 1100) << "the refused statement's rows are rolled back";
}

TEST(Programs, FailingStatementIsNamed) {
  PeopleDb db(3);
  HandleGuard h(db.open());
  const ProgramAnswer a = run_program(h.h, "from people\nfrom nosuch\nfrom people");
  EXPECT_EQ(a.result, -11301);
  EXPECT_EQ(a.index, 1u);
  EXPECT_EQ(a.message.rfind("resolve error in statement 2: table_not_found 'nosuch'", 0), 0u) << a.message;
  // The index runs on across segments: the failing extend is the second statement of its segment
  // but the third of the program, so index 2 and "statement 3".
  const ProgramAnswer b = run_program(
      h.h,
      "from people\n\n;;\n\ntable/extend people [x: number]\ntable/extend people [y: number computed [nosuch + 1]]");
  EXPECT_EQ(b.result, -10004);
  EXPECT_EQ(b.index, 2u);
  EXPECT_EQ(b.message.rfind("exec error in statement 3: computed column: the formula names a column", 0), 0u)
      << b.message;
  EXPECT_EQ(h->write.txn.open, 0) << "the failing segment is rolled back";
  EXPECT_EQ(h->write.gate_held, 0);
}

TEST(Programs, TableFillMustStandAlone) {
  PeopleDb db(3);
  HandleGuard h(db.open());
  const ProgramAnswer a = run_program(h.h, "from people\ntable/fill people by name");
  ASSERT_LT(a.result, 0) << a.message;
  if (a.result == -10001) {
    EXPECT_EQ(a.index, 1u);
    EXPECT_NE(a.message.find("table/fill commits on its own"), std::string::npos) << a.message;
  }
}

TEST(Programs, InvalidArguments) {
  EXPECT_EQ(dsl_exec_all_worker(nullptr, "from t", -1, nullptr, 0, nullptr), -10001);
  PeopleDb db(1);
  HandleGuard h(db.open());
  EXPECT_EQ(dsl_exec_all_worker(h.h, nullptr, -1, nullptr, 0, nullptr), -10001);
  EXPECT_EQ(dsl_exec_all_worker(h.h, "", -1, nullptr, 0, nullptr), -10001);
  // A length of -1 takes the text up to its NUL, and both the buffer and the index pointer may be
  // null.
  EXPECT_EQ(dsl_exec_all_worker(h.h, "from people\nfrom people", -1, nullptr, 0, nullptr), 2);
}

}  // namespace
}  // namespace zeq::stmttest
