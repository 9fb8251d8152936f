// The statement cases of tests/data/statement_cases.txt, run in order on one
// database: each statement's result and the start of its message.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "statement_support.h"

namespace zeq::stmttest {
namespace {

struct Case {
  int line;
  std::string statement;
  int32_t result;
  std::string message;
};

std::vector<Case> read_cases() {
  std::vector<Case> cases;
  std::ifstream in(ZEQ_TEST_DATA_DIR "/statement_cases.txt");
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find(" | ");
    const size_t b = line.find(" | ", a + 3);
    if (a == std::string::npos || b == std::string::npos) {
      ADD_FAILURE() << "line " << number << " has no three fields";
      continue;
    }
    Case c{number, line.substr(0, a), std::stoi(line.substr(a + 3, b - a - 3)), line.substr(b + 3)};
    for (size_t at = c.statement.find("\\n"); at != std::string::npos; at = c.statement.find("\\n", at)) {
      c.statement.replace(at, 2, "\n");
    }
    cases.push_back(c);
  }
  return cases;
}

TEST(StatementCases, FromTheDataFile) {
  TablesDb db([](Database& d) {
    rowtest::add_table(d, "people", kIdRuleManual,
                       {{"id", code_of(ColumnType::number)},
                        {"name", code_of(ColumnType::text32)},
                        {"age", code_of(ColumnType::number)}});
    rowtest::add_table(d, "numbered", kIdRuleAuto,
                       {{"id", code_of(ColumnType::number)}, {"a", code_of(ColumnType::number)}});
    rowtest::add_table(d, "kinds", kIdRuleNone,
                       {{"n", code_of(ColumnType::number)},
                        {"b", code_of(ColumnType::boolean)},
                        {"t", code_of(ColumnType::text32)},
                        {"d", code_of(ColumnType::date)},
                        {"dt", code_of(ColumnType::datetime)},
                        {"ms", code_of(ColumnType::datetime_ms)},
                        {"ns", code_of(ColumnType::datetime_ns)},
                        {"bl", code_of(ColumnType::blob)}});
  });
  HandleGuard h(db.open());
  ASSERT_EQ(exec(h.h, "insert people [[id: 1] [id: 2] [id: 3] [id: 4] [id: 5]]").result, 5) << h->message;
  const std::vector<Case> cases = read_cases();
  ASSERT_GT(cases.size(), 20u);
  for (const Case& c : cases) {
    const Answer a = exec(h.h, c.statement);
    EXPECT_EQ(a.result, c.result) << "line " << c.line << ": " << c.statement << "\n" << a.message;
    if (c.message != "-") {
      EXPECT_EQ(a.message.rfind(c.message, 0), 0u) << "line " << c.line << ": " << c.statement << "\n" << a.message;
    }
  }
}

}  // namespace
}  // namespace zeq::stmttest
