// Diagnosis without running, the affected-row rendering, and the preview of
// a write: nothing of it stays, the schema's version moves on by one.
#include <gtest/gtest.h>

#include <string>

#include "exec/query_render.h"
#include "exec/statement_diagnose.h"
#include "statement_support.h"

namespace zeq::stmttest {
namespace {

int32_t diagnose(DatabaseHandle* h, const std::string& text, std::string* message, std::string* detail = nullptr,
                 int32_t plan = 0) {
  char m[256] = {};
  char d[64] = {};
  const int32_t r = dsl_diagnose(h, text.data(), static_cast<int32_t>(text.size()), m, sizeof m, plan, d, sizeof d);
  *message = m;
  if (detail != nullptr) *detail = d;
  return r;
}

TEST(StatementDiagnose, Verdicts) {
  PeopleDb db(3);
  HandleGuard h(db.open());
  std::string message, detail;
  EXPECT_EQ(diagnose(h.h, "from people where [age > 3]", &message), 0) << message;
  EXPECT_EQ(diagnose(h.h, "from people where [age > 3]", &message, nullptr, 1), 0) << message;
  EXPECT_EQ(diagnose(h.h, "from people\nfrom people", &message), -10001);
  EXPECT_EQ(message.rfind("parse error: unexpected trailing input at line 2 col 1", 0), 0u) << message;
  EXPECT_EQ(diagnose(h.h, "from peple", &message, &detail), -11301);
  EXPECT_EQ(detail, "peple");
  EXPECT_EQ(message.rfind("resolve error: table_not_found 'peple'", 0), 0u) << message;
  EXPECT_EQ(diagnose(h.h, "from people where", &message), -10006);
  EXPECT_EQ(diagnose(h.h, "index/create people [name: equal]", &message), 0) << message;
  EXPECT_EQ(diagnose(h.h, "index/create people [nope: equal]", &message), -11302) << message;
  EXPECT_NE(message.find("index: the table people has no column nope"), std::string::npos) << message;
  EXPECT_EQ(exec(h.h, "from people").result, 3) << "diagnosis runs nothing";
  // A message buffer of one byte gets nothing, none at all is accepted.
  char one[1] = {'q'};
  EXPECT_EQ(dsl_diagnose(h.h, "from nosuch", -1, one, 1, 0, nullptr, 0), -11301);
  EXPECT_EQ(one[0], 'q');
  EXPECT_EQ(dsl_diagnose(h.h, "from nosuch", -1, nullptr, 0, 0, nullptr, 0), -11301);
}

TEST(StatementDiagnose, StoreStatementErrorKeepsTheCode) {
  PeopleDb db(1);
  HandleGuard h(db.open());
  h->last_error = 12345;
  store_statement_error(h.h, "from peple", -1);
  EXPECT_EQ(h->last_error, 12345);
  EXPECT_EQ(std::string(h->message).rfind("resolve error: table_not_found 'peple'", 0), 0u) << h->message;
  h->last_error = 40002;
  store_statement_error(h.h, "from peple", -1);
  EXPECT_EQ(std::string(h->message).rfind("out of memory: the statement could not be prepared", 0), 0u);
}

TEST(StatementDiagnose, RenderRows) {
  PeopleDb db(5);
  HandleGuard h(db.open());
  char buffer[2048];
  const uint64_t rows[] = {1, 3};
  EXPECT_EQ(render_rows(h.h, db.table(), rows, 2, buffer, sizeof buffer), 2);
  const std::string text = buffer;
  EXPECT_NE(text.find("p2"), std::string::npos) << text;
  EXPECT_NE(text.find("p4"), std::string::npos) << text;
  EXPECT_EQ(text.find("p1 "), std::string::npos) << text;
  EXPECT_EQ(render_rows(h.h, db.table(), nullptr, 0, buffer, sizeof buffer), 0);
  EXPECT_NE(std::string(buffer).find("name"), std::string::npos) << "no rows: the header and the footer" << buffer;
  EXPECT_NE(std::string(buffer).find("(0 rows)"), std::string::npos) << buffer;
  EXPECT_EQ(render_rows(h.h, db.table(), rows, 2, nullptr, 0), 0);
  EXPECT_EQ(render_rows(h.h, 999, rows, 2, buffer, sizeof buffer), -11301);
}

TEST(StatementDiagnose, PreviewOfAnInsertLeavesNothing) {
  PeopleDb db(2);
  HandleGuard h(db.open());
  const uint64_t version = h->database.schema.version;
  const Answer a = exec(h.h, "preview insert people [[id: 7 name: \"seven\"] [id: 8]]", false, 4096);
  EXPECT_EQ(a.result, 2) << a.message;
  EXPECT_NE(a.out.find("seven"), std::string::npos) << "the preview shows the rows it would write\n" << a.out;
  EXPECT_EQ(h->write.txn.open, 0);
  EXPECT_EQ(h->write.gate_held, 0);
  EXPECT_EQ(h->database.schema.version, version + 1);
  EXPECT_EQ(exec(h.h, "from people").result, 2);
  HandleGuard again(db.open());
  EXPECT_EQ(exec(again.h, "from people").result, 2);
}

}  // namespace
}  // namespace zeq::stmttest
