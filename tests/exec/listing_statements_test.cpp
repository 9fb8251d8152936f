// The listing statements: the boxes in the caller's buffer with their row
// counts, sort keys from the statement, a buffer too small answering 10009,
// the saved listings, and the statement worker (which renders nothing into
// a buffer) drawing on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/listing_statements.h"
#include "exec/statement_support.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"

namespace zeq {
namespace {

// Holds copies of the drawn text and of the handle's message, so later calls on the same handle
// cannot change an earlier answer.
struct Listed {
  int32_t result;
  std::string out;
  std::string message;
};

// Parses the text and calls the drawing function itself, without the statement worker, so the test
// decides the buffer and its capacity.
Listed listing(DatabaseHandle* h, const std::string& text, uint32_t capacity) {
  Parser parser;
  parser_init(&parser, text.data(), text.size());
  Statement st;
  EXPECT_TRUE(parse_statement(&parser, &st)) << text;
  // One byte more than the capacity passed on, and zeroed, so the text ends in a NUL even if the
  // whole capacity is used.
  std::vector<char> buffer(capacity + 1, '\0');
  const uint8_t op = st.ddl.op;
  // The choice rests on the order of DdlOp: values from report_list upwards go to
  // draw_saved_listing, lower ones to draw_table_listing. A new operation must be placed on the
  // right side of that value.
  const bool saved = op >= static_cast<uint8_t>(DdlOp::report_list);
  const int32_t r = saved ? draw_saved_listing(h, st.ddl, buffer.data(), capacity)
                          : draw_table_listing(h, st.ddl, buffer.data(), capacity);
  // Freed only after drawing, which still reads st.ddl.
  free_statement(&st);
  return Listed{r, buffer.data(), h->message};
}

TEST(ListingStatements, DrawIntoTheCallersBufferAndAnswerTheRowCount) {
  stmttest::PeopleDb db(3);
  stmttest::HandleGuard h(db.open());
  Listed a = listing(h.h, "table/list", 4096);
  EXPECT_EQ(a.result, 1) << a.message;
  EXPECT_EQ(a.out,
            "+--------+----------+--------------+\n"
            "| name   | type     | column-count |\n"
            "+--------+----------+--------------+\n"
            "| people | table    | 3            |\n"
            "+--------+----------+--------------+\n"
            "(1 row)\n");
  a = listing(h.h, "table/info people sort [name desc]", 8192);
  EXPECT_EQ(a.result, 3) << a.message;
  const size_t name = a.out.find("| name "), id = a.out.find("| id "), age = a.out.find("| age ");
  ASSERT_NE(id, std::string::npos) << a.out;
  EXPECT_LT(name, id);
  EXPECT_LT(id, age) << "name, id, age: descending by name\n" << a.out;
  a = listing(h.h, "table/system", 8192);
  EXPECT_GE(a.result, 0) << a.message;

  // One border line of this box takes 37 bytes with its line break, so 40 bytes cannot hold the
  // six lines.
  a = listing(h.h, "table/list", 40);
  EXPECT_EQ(a.result, -static_cast<int32_t>(ErrorCode::buffer_too_small));
  EXPECT_NE(a.message.find("table/list"), std::string::npos) << a.message;

  a = listing(h.h, "report/list", 4096);
  // An empty listing is no error: the result is 0 and the headings are still drawn.
  EXPECT_EQ(a.result, 0) << a.message;
  EXPECT_EQ(
      a.out,
      "+------+-------+------+\n| name | title | note |\n+------+-------+------+\n+------+-------+------+\n(0 rows)\n");
  a = listing(h.h, "routine/info nothing", 4096);
  EXPECT_EQ(a.result, -static_cast<int32_t>(ErrorCode::not_found)) << a.message;
  EXPECT_NE(a.message.find("no routine named nothing"), std::string::npos) << a.message;
}

TEST(ListingStatements, WithoutABufferTheBoxGoesToStandardOutput) {
  stmttest::PeopleDb db(2);
  stmttest::HandleGuard h(db.open());
  ::testing::internal::CaptureStdout();
  const stmttest::Answer a = stmttest::exec(h.h, "table/list sort [column-count asc]");
  // The capture ends before the checks, so their failure messages are not swallowed by it.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.result, 1) << a.message;
  EXPECT_NE(printed.find("| people | table    | 3            |\n"), std::string::npos) << printed;
  // The row count line, eight characters with its line break, has to be the last thing printed.
  EXPECT_EQ(printed.substr(printed.size() - 8), "(1 row)\n");
}

}  // namespace
}  // namespace zeq
