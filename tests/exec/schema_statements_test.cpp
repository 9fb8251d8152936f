// Schema statements on the statement road: table/create, index/create and
// index/drop with their preview through the worker, a failing create that
// leaves no row in _indexes or _computed, plain reads that show computed
// columns, the dispatch by op byte, and one schema statement given as text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "exec/ddl_text.h"
#include "exec/statement_support.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "mutation/ddl_dispatch.h"
#include "mutation/index_marks.h"
#include "systables/system_cells.h"

namespace zeq {
namespace {

using stmttest::exec;
using stmttest::HandleGuard;
using stmttest::PeopleDb;

// Runs schema statements through three entries: exec, dispatch_ddl_op with a bare payload, and
// parse_and_exec_ddl with raw text. Two helpers look at what was stored: mark_count passes no
// buffer and so asks only for the number of index marks, and live_rows counts a table's rows.
// Where persistence matters, the first handle commits before a second one is opened and checked.
uint32_t mark_count(Database& db, const char* table) {
  uint32_t count = 0;
  EXPECT_TRUE(index_marks_read(db, table, nullptr, 0, &count).ok());
  return count;
}

// Counts through the row map of the database passed in, so each handle is checked by what it sees
// itself. A table missing from the schema gives 0, the same as an empty one.
uint64_t live_rows(Database& db, const char* table) {
  const TableRecord* t = schema_table_by_name(db.schema, table);
  if (t == nullptr) return 0;
  return rowmap_live_count(*database_rowmap(db, t->id).value);
}

TEST(SchemaStatements, CreateMarkPreviewAndReopen) {
  PeopleDb db(3);
  {
    HandleGuard h(db.open());
    auto a = exec(h.h,
                  "table/create orders [id: number [autoincrement] total: number [decimals: 2] sku: text "
                  "twice: number computed [total * 2] [decimals: 2] index [sku: equal]]");
    ASSERT_EQ(a.result, 0) << a.message;
    // The result counts the two lines that would alter something, sku and total; the id line is
    // shown but not counted.
    auto preview = exec(h.h, "preview index/create orders [sku: equal range total: range id: equal]", false, 4096);
    EXPECT_EQ(preview.result, 2) << preview.message;
    EXPECT_EQ(preview.out,
              "change sku: equal -> equal range\nadd total: range\nsame id (the catalog answers for id)\n");
    // Still only the mark from the create, so the preview stored nothing.
    EXPECT_EQ(mark_count(h->database, "orders"), 1u);
    ASSERT_EQ(exec(h.h, "index/create orders [sku: equal range total: range]").result, 0);
    ASSERT_EQ(exec(h.h, "index/drop orders [total]").result, 0);
    // Marks count columns, not modes: total's mark came and went, and sku's equal and range share
    // one.
    EXPECT_EQ(mark_count(h->database, "orders"), 1u);
    ASSERT_EQ(commit_with_callback(h.h), 0) << h->message;
  }
  HandleGuard h(db.open());
  const TableRecord* t = schema_table_by_name(h->database.schema, "orders");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->id_rule, kIdRuleAuto);
  char modes[64];
  ASSERT_TRUE(index_mark_modes_text(h->database, "orders", "sku", modes, sizeof modes).ok());
  EXPECT_STREQ(modes, "equal range");
  EXPECT_EQ(live_rows(h->database, "_computed"), 1u);
}

TEST(SchemaStatements, AFailingCreateLeavesNoRows) {
  PeopleDb db(3);
  HandleGuard h(db.open());
  // This table stores a mark and a formula first, so the counts compared below do not start from
  // nothing.
  ASSERT_EQ(exec(h.h, "table/create first [a: text b: number c: number computed [b + 1] index [a: equal]]").result, 0);
  const uint64_t marks = live_rows(h->database, "_indexes");
  const uint64_t formulas = live_rows(h->database, "_computed");
  // The index section is written before the formula's type fails.
  auto a = exec(h.h, "table/create second [a: text b: number c: text computed [b * 2] index [a: equal]]");
  EXPECT_EQ(a.result, -11401) << a.message;
  EXPECT_EQ(schema_table_by_name(h->database.schema, "second"), nullptr);
  EXPECT_EQ(live_rows(h->database, "_indexes"), marks);
  EXPECT_EQ(live_rows(h->database, "_computed"), formulas);
  // A commit after the failure would write out anything the create had left pending; a second
  // handle then looks for it.
  ASSERT_EQ(commit_with_callback(h.h), 0) << h->message;
  HandleGuard again(db.open());
  EXPECT_EQ(live_rows(again->database, "_indexes"), marks);
  EXPECT_EQ(live_rows(again->database, "_computed"), formulas);
  EXPECT_EQ(schema_table_by_name(again->database.schema, "second"), nullptr);
}

TEST(SchemaStatements, PlainReadsShowComputedValues) {
  PeopleDb db(0);
  HandleGuard h(db.open());
  ASSERT_EQ(exec(h.h,
                 "table/create t [n: number label: text computed [join [\"n=\" n]] twice: number computed [n * 2]]")
                .result,
            0);
  // The rows go in through append_row, below the statement layer, so the transaction is opened and
  // committed by hand.
  ASSERT_EQ(begin_txn(h.h), 0);
  Database& d = h->database;
  const uint16_t t = schema_table_by_name(d.schema, "t")->id;
  for (int i = 1; i <= 3; ++i) {
    // Only n is given, as 10, 20 and 30. label and twice stay empty, so the values read later must
    // come from the formulas: twice is 20, 40 and 60, and the filter above 30 keeps two rows.
    rowtest::Row row{stmttest::number_cell(i * 10), rowtest::empty(), rowtest::empty()};
    rowtest::Pending p(row);
    ASSERT_TRUE(append_row(d.file, d.header, d.catalog, d.schema, *database_rowmap(d, t).value, t, p.values.data(),
                           p.states.data(), p.count(), true, false)
                    .status.ok());
  }
  ASSERT_EQ(commit_with_callback(h.h), 0);
  EXPECT_EQ(exec(h.h, "from t").result, 3);
  // A preview renders the rows: a plain read shows the computed columns.
  auto all = exec(h.h, "from t", true, 4096);
  EXPECT_NE(all.out.find("| n  | label | twice |\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("| 20 | n=20  | 40    |\n"), std::string::npos) << all.out;
  auto some = exec(h.h, "from t where [twice > 30] show [twice]", true, 4096);
  EXPECT_EQ(some.out.find("label"), std::string::npos) << some.out;
  EXPECT_NE(some.out.find("| 40    |\n| 60    |\n"), std::string::npos) << some.out;
  EXPECT_EQ(exec(h.h, "from t where [twice > 30] show [twice]").result, 2);
}

TEST(SchemaStatements, DispatchByOp) {
  PeopleDb db(1);
  HandleGuard h(db.open());
  struct Case {
    uint8_t op;
    ErrorCode code;
    const char* message;
  };
  // Three outcomes: 7 and 36 are unknown numbers, the group from 12 is known but refused here, and
  // the rest succeed with only a name in the payload.
  const Case cases[] = {
      {7, ErrorCode::internal_error, "schema operation 7 does not exist"},
      {36, ErrorCode::internal_error, "schema operation 36 does not exist"},
      {8, ErrorCode::none, ""},
      {11, ErrorCode::none, ""},
      {1, ErrorCode::none, ""},
      {2, ErrorCode::none, ""},
      {12, ErrorCode::not_ddl,
       "table/copy, table/fill, database/zone and the view and watch statements run through zeq_dsl_exec"},
      {20, ErrorCode::not_ddl,
       "table/copy, table/fill, database/zone and the view and watch statements run through zeq_dsl_exec"},
      {35, ErrorCode::not_ddl,
       "table/copy, table/fill, database/zone and the view and watch statements run through zeq_dsl_exec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    DdlPayload payload{};
    payload.op = c.op;
    std::strcpy(payload.name, "people");
    // The message is kept per thread, so one left by the previous case must go before an empty one
    // can be expected.
    clear_thread_last_error();
    EXPECT_EQ(dispatch_ddl_op(*h, payload).code, c.code);
    EXPECT_EQ(std::string(thread_last_error().message), c.message);
  }
}

TEST(SchemaStatements, TextStatements) {
  PeopleDb db(2);
  HandleGuard h(db.open());
  struct Case {
    const char* text;
    int32_t result;
    uint8_t before_apply;
    const char* message_part;
  };
  // The cases share one handle and run in order. before_apply is 1 where the text is refused
  // before anything is applied, as for a parse error or an unknown table; the unknown column gives
  // 0, as success does.
  const Case cases[] = {
      {"table/create t [a: number]\n\n", 0, 0, ""},
      {"from people", -12003, 1, ""},
      {"table/create [a: number]", -10005, 1, "parse error"},
      {"table/create u [a: number]\ntable/create v [b: number]", -10001, 1, "unexpected trailing input"},
      {"index/create nosuch [a: equal]", -11301, 1, ""},
      {"index/create people [nope: equal]", -11302, 0, "index: the table people has no column nope"},
      {"index/create people [name: equal]", 0, 0, ""},
      {"table/create people [a: number]", -11303, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 7 is neither expected value, so a call that leaves the flag unset fails the check.
    uint8_t before = 7;
    clear_thread_last_error();
    EXPECT_EQ(parse_and_exec_ddl(h.h, c.text, static_cast<uint32_t>(std::strlen(c.text)), nullptr, &before), c.result);
    EXPECT_EQ(before, c.before_apply);
    // An empty message_part is found in any string, so those cases test only the code and the
    // flag.
    EXPECT_NE(std::string(thread_last_error().message).find(c.message_part), std::string::npos)
        << thread_last_error().message;
  }
  EXPECT_NE(schema_table_by_name(h->database.schema, "t"), nullptr);
  // The first line of the two-statement text was valid by itself, yet it must not have run.
  EXPECT_EQ(schema_table_by_name(h->database.schema, "u"), nullptr);
  EXPECT_EQ(mark_count(h->database, "people"), 1u);
}

TEST(SchemaStatements, NoStatsRefusalsComeFromTheExecution) {
  PeopleDb db(2);
  HandleGuard h(db.open());
  // The tail begins with the quote that closes the column name, so prefix, name and tail build the
  // whole message.
  const char* const kTail =
      "' keeps no statistics anyway (only a stored number, date, time, datetime, text or geo-point column other "
      "than id has them)";
  struct Case {
    const char* text;
    const char* name;
  };
  // Even a number column is refused when it is id. In the second case n passes and ID fails, and
  // the message repeats the name as typed.
  const Case cases[] = {
      {"table/create t [id: number  n: number no-stats [id]]", "id"},
      {"table/create t [id: number  n: number no-stats [n ID]]", "ID"},
      {"table/create t [n: number f: bool no-stats [f]]", "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = exec(h.h, c.text);
    EXPECT_EQ(a.result, -11401) << a.message;
    EXPECT_EQ(a.message, std::string("no-stats: '") + c.name + kTail);
  }
  // None of the refused creates left a table behind, so the name t is still free for the create
  // below.
  EXPECT_EQ(schema_table_by_name(h->database.schema, "t"), nullptr);
  ASSERT_EQ(exec(h.h, "table/create t [id: number  n: number no-stats [n]]").result, 0);
}

}  // namespace
}  // namespace zeq
