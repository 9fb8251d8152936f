// The insert statement end to end: literal rows in chunks of 1,024 inside
// one transaction, ids of numbering tables, the value-kind table, the repeat
// refusal across chunk borders, ignore-duplicates and upsert, a value that
// is not a literal, and sqlite3's INSERT OR IGNORE as the oracle of the
// final rows.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec/statement_program.h"
#include "statement_support.h"
#include "support/oracles.h"
#include "support/sqlite.h"
namespace zeq::stmttest {
namespace {

std::string rows_text(const char* verb, const char* table, uint32_t first, uint32_t count, uint32_t repeat_at = 0,
                      uint32_t repeat_of = 0) {
  std::string text = std::string(verb) + " " + table + " [\n";
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = first + i;
    // i counts from 0 and repeat_at from 1, hence i + 1. Name and age below still use the row's
    // own id, not the shown one.
    const uint32_t shown = (repeat_at != 0 && i + 1 == repeat_at) ? first + repeat_of - 1 : id;
    text += "  [id: " + std::to_string(shown) + " name: \"n" + std::to_string(id) +
            "\" age: " + std::to_string(id % 90) + "]\n";
  }
  text += "]";
  return text;
}

TEST(InsertStatement, RowsLandAndCommit) {
  // The database starts with 3 people, which the later count of 6 builds on: 3 + 1 + 2.
  PeopleDb db(3);
  HandleGuard h(db.open());
  const Answer a = exec(h.h, "insert people [id: 10 name: \"ten\" age: 41]");
  EXPECT_EQ(a.result, 1) << a.message;
  // The statement ran outside a batch, so it has to end its own transaction and give back the
  // write gate before it returns.
  EXPECT_EQ(h->write.txn.open, 0);
  EXPECT_EQ(h->write.gate_held, 0);
  EXPECT_EQ(exec(h.h, "from people where [id = 10 and age = 41 and name = \"ten\"]").result, 1);
  // Two rows in one flat block of rows; the file holds them after a reopen.
  EXPECT_EQ(exec(h.h, "insert people [[id: 11 name: \"a\"] [id: 12 age: none]]").result, 2);
  // A second handle opened while the first is still open sees what was committed to the file, not
  // what the first handle holds in memory.
  HandleGuard again(db.open());
  EXPECT_EQ(exec(again.h, "from people").result, 6);
  EXPECT_EQ(exec(again.h, "from people where [id = 12 and is-none(age)]").result, 1);
}

TEST(InsertStatement, ChunksOfAThousandTwentyFourInOneTransaction) {
  PeopleDb db(0);
  HandleGuard h(db.open());
  // 2,500 rows make chunks of 1,024, 1,024 and 452, so the insert crosses two chunk borders and
  // ends on a partial chunk.
  const Answer a = exec(h.h, rows_text("insert", "people", 1, 2500));
  ASSERT_EQ(a.result, 2500) << a.message;
  EXPECT_EQ(exec(h.h, "from people").result, 2500);
  // A failure in the last chunk leaves nothing of the statement.
  std::string bad = rows_text("insert", "people", 5000, 2100);
  // The last "age: " belongs to row 2100, with id 7099 and age 7099 % 90 = 79. Replacing up to the
  // closing bracket turns "age: 79" into "age: true" and leaves the rest of the row intact. Row
  // 2100 is in the third chunk (2,048 rows come before it), so two full chunks precede the
  // failure.
  const size_t last_age = bad.rfind("age: ");
  bad.replace(last_age, bad.find(']', last_age) - last_age, "age: true");
  const Answer b = exec(h.h, bad);
  EXPECT_EQ(b.result, -11401) << b.message;
  EXPECT_NE(b.message.find("a bool value does not fit column \"age\""), std::string::npos) << b.message;
  EXPECT_EQ(exec(h.h, "from people").result, 2500) << "the failing statement's transaction is rolled back";
  // Trailing input after a streamed insert.
  const Answer c = exec(h.h, rows_text("insert", "people", 9000, 1500) + "\nfrom people");
  EXPECT_EQ(c.result, -10001);
  // rfind with position 0 can match only at the start, so comparing it with 0 is a prefix test.
  // The tests use it where the message may go on after the checked part.
  EXPECT_EQ(c.message.rfind("parse error: unexpected trailing input at line 1503 col 1", 0), 0u) << c.message;
  // The whole statement is refused even though its 1,500 rows were well formed and more than one
  // chunk long.
  EXPECT_EQ(exec(h.h, "from people").result, 2500);
}

TEST(InsertStatement, RepeatAcrossAChunkBorderNamesTheRow) {
  PeopleDb db(0);
  HandleGuard h(db.open());
  // Row 5 is in the first chunk and row 2100 in the third, so the repeat is found only if the ids
  // seen are kept from chunk to chunk. The row number in the message counts from the start of the
  // statement, not of the chunk.
  const Answer a = exec(h.h, rows_text("insert/upsert", "people", 1, 2500, 2100, 5));
  EXPECT_EQ(a.result, -10003) << a.message;
  EXPECT_EQ(a.message.rfind("insert/upsert: row 2100 repeats column \"id\" = 5 of an earlier row", 0), 0u) << a.message;
  EXPECT_EQ(exec(h.h, "from people").result, 0);
  const Answer b = exec(h.h, "insert/ignore-duplicates people [[id: 7] [id: 7]]");
  // Ignoring duplicates covers rows the table already holds. Two rows of one statement with the
  // same id are refused under this verb too.
  EXPECT_EQ(b.result, -10003);
  EXPECT_EQ(b.message.rfind("insert/ignore-duplicates: row 2 repeats column \"id\" = 7", 0), 0u) << b.message;
}

TEST(InsertStatement, IgnoreDuplicatesAndUpsert) {
  PeopleDb db(5);
  HandleGuard h(db.open());
  const Answer a = exec(h.h, "insert/ignore-duplicates people [[id: 2 name: \"x\"] [id: 20 name: \"y\"]]");
  // The result counts the rows written: id 2 exists and is passed over, id 20 is new, so two given
  // rows give 1. The table then goes from 5 rows to 6.
  EXPECT_EQ(a.result, 1) << a.message;
  EXPECT_EQ(exec(h.h, "from people where [id = 2 and name = \"p2\"]").result, 1) << "the met row is left alone";
  EXPECT_EQ(exec(h.h, "from people").result, 6);
  // An upsert that gives only the id updates no cell.
  EXPECT_EQ(exec(h.h, "insert/upsert people [id: 3]").result, 1);
  EXPECT_EQ(exec(h.h, "from people").result, 6);
  const Answer b = exec(h.h, "insert/upsert people [id: 3 name: \"z\"]");
  // An updated row counts in the result just as an inserted one does, so the result alone does not
  // tell which happened; the row count after it does.
  EXPECT_EQ(b.result, 1) << b.message;
  EXPECT_EQ(exec(h.h, "from people where [id = 3 and name = \"z\"]").result, 1) << "the met row is updated";
  EXPECT_EQ(exec(h.h, "from people").result, 6);
  EXPECT_EQ(exec(h.h, "insert/upsert people [id: 30 name: \"new\"]").result, 1) << "a row not met is inserted";
  EXPECT_EQ(exec(h.h, "from people").result, 7);
}

// The conflict refusals of upsert and ignore-duplicates, one text for both.
TEST(InsertStatement, UpsertConflictTexts) {
  PeopleDb db(0);
  HandleGuard h(db.open());
  // Two unique columns are needed so that one new row can meet two stored rows at once.
  ASSERT_GE(exec(h.h, "table/create u [code: text [unique] tag: text [unique] n: number]").result, 0);
  ASSERT_EQ(exec(h.h, "insert u [[code: \"a\" tag: \"x\"] [code: \"b\" tag: \"y\"]]").result, 2);
  const char* differ =
      "upsert: the row matches DIFFERENT existing rows through different unique dimensions \xE2\x80\x94 resolve the "
      "conflict explicitly (e.g. address the row by id)";
  for (const char* verb : {"insert/upsert", "insert/ignore-duplicates"}) {
    // Code "a" meets the first stored row and tag "y" the second. No single row is the one to
    // update or to pass over, so both verbs refuse.
    const Answer a = exec(h.h, std::string(verb) + " u [code: \"a\" tag: \"y\"]");
    EXPECT_EQ(a.result, -10004) << verb;
    EXPECT_EQ(a.message, differ) << verb;
  }
  EXPECT_EQ(exec(h.h, "from u").result, 2) << "nothing was written";
}

TEST(InsertStatement, IdsOfANumberingTable) {
  // The callback adds the table straight to the schema, which lets the test choose the id rule
  // without going through table/create.
  TablesDb db([](Database& d) {
    rowtest::add_table(d, "auto", kIdRuleAuto,
                       {{"id", code_of(ColumnType::number)}, {"a", code_of(ColumnType::number)}});
  });
  HandleGuard h(db.open());
  struct Case {
    const char* text;
    int32_t result;
    const char* message;
  };
  // The cases share one table and their order matters: id 40 must be taken before the repeat of 40
  // is refused, and the last row leaves its id to the table. 9007199254740992 is 2^53, one past
  // the largest id allowed.
  const Case cases[] = {
      {"insert auto [id: 0 a: 1]", -10001, "insert: id 0 is not a whole number from 1 to 9007199254740991 (2^53 - 1)"},
      {"insert auto [id: 2.5 a: 1]", -11401,
       "insert: an id is a whole number \xE2\x80\x94 this literal has a fractional part or is out of range"},
      {"insert auto [id: 9007199254740992 a: 1]", -10001, "insert: id 9007199254740992 is not a whole number"},
      {"insert auto [id: 40 a: 1]", 1, ""},
      {"insert auto [id: 40 a: 2]", -10003, "insert: the table already has a row with id 40"},
      {"insert auto [a: 3]", 1, ""},
  };
  for (const Case& c : cases) {
    const Answer a = exec(h.h, c.text);
    EXPECT_EQ(a.result, c.result) << c.text << ": " << a.message;
    // Only refusals have a text to compare; a success is judged by its row count.
    if (c.result < 0) {
      EXPECT_EQ(a.message.rfind(c.message, 0), 0u) << c.text << ": " << a.message;
    }
  }
  // The refused second insert of id 40 had a = 2, so finding a = 1 shows that the stored row was
  // not overwritten.
  EXPECT_EQ(exec(h.h, "from auto where [id = 40 and a = 1]").result, 1);
  // Two of the six cases succeed: the given id 40 and the row numbered by the table.
  EXPECT_EQ(exec(h.h, "from auto").result, 2);
}

TEST(InsertStatement, ValueKinds) {
  TablesDb db([](Database& d) {
    // One column of each kind under test. The table has no id column, so a case can name just the
    // columns it is about.
    rowtest::add_table(d, "kinds", kIdRuleNone,
                       {{"n", code_of(ColumnType::number)},
                        {"b", code_of(ColumnType::boolean)},
                        {"t", code_of(ColumnType::text16)},
                        {"d", code_of(ColumnType::date)},
                        {"tm", code_of(ColumnType::time)},
                        {"dt", code_of(ColumnType::datetime)},
                        {"ns", code_of(ColumnType::datetime_ns)},
                        {"g", code_of(ColumnType::geo_point)},
                        {"bl", code_of(ColumnType::blob)}});
  });
  HandleGuard h(db.open());
  struct Case {
    const char* items;
    int32_t result;
    const char* message;  // the start of the message
  };
  // A null message marks a case that must succeed. Values are not converted between kinds: a date
  // does not fit a datetime column, nor a datetime a date column. The last two cases mark the edge
  // of what counts as a literal: -(1 + 2) is folded to -3 and taken, while the comparison 1 = 1 is
  // refused.
  const Case cases[] = {
      {"n: 5 b: true t: \"hi\" d: 2024-01-02", 1, nullptr},
      {"tm: 10:11:12 dt: 2024-01-02T03:04:05 ns: 2024-01-02T03:04:05.123", 1, nullptr},
      {"bl: \"text into a blob\"", 1, nullptr},
      {"n: none b: none", 1, nullptr},
      {"n: true", -11401, "insert: a bool value does not fit column \"n\""},
      {"b: 1", -11401, "insert: a number value does not fit column \"b\""},
      {"d: \"2024-01-01\"", -11401, "insert: a string value does not fit column \"d\""},
      {"dt: 2024-01-02", -11401, "insert: a date value does not fit column \"dt\""},
      {"d: 2024-01-02T03:04:05", -11401, "insert: a datetime value does not fit column \"d\""},
      {"n: 1 = 1", -10004, "insert: the value for column \"n\" is not a literal"},
      {"n: -(1 + 2)", 1, nullptr},
  };
  for (const Case& c : cases) {
    const Answer a = exec(h.h, std::string("insert kinds [") + c.items + "]");
    EXPECT_EQ(a.result, c.result) << c.items << ": " << a.message;
    if (c.message != nullptr) {
      EXPECT_EQ(a.message.rfind(c.message, 0), 0u) << c.items << ": " << a.message;
    }
  }
  EXPECT_EQ(exec(h.h, "from kinds where [n = -3]").result, 1) << "the folded negation is stored";
  // The equality holds only if the fraction .123 was kept when the value was stored.
  EXPECT_EQ(exec(h.h, "from kinds where [ns = 2024-01-02T03:04:05.123]").result, 1);
  // Texts at and past the tier's and the language's limits.
  const std::string long_text(2000, 'x');
  // 2,000 bytes is past the limit and 1,024 further down is exactly at it. The column is declared
  // text16, yet the 1,024-byte text is accepted, so the declared tier is not what bounds the
  // length.
  const Answer a = exec(h.h, "insert kinds [t: \"" + long_text + "\"]");
  EXPECT_EQ(a.result, -11401) << a.message;
  EXPECT_EQ(a.message.rfind("insert: the value for column \"t\" is 2000 bytes, over the 1024-byte text limit", 0), 0u)
      << a.message;
  EXPECT_EQ(exec(h.h, "insert kinds [t: \"" + std::string(1024, 'y') + "\"]").result, 1);
}

TEST(InsertStatement, TheTableMustBeOrdinaryAndExist) {
  PeopleDb db(1);
  HandleGuard h(db.open());
  EXPECT_LT(exec(h.h, "insert nosuch [a: 1]").result, 0);
  // A statement that fails on its table name must not leave a transaction open behind it.
  EXPECT_EQ(h->write.txn.open, 0);
}

TEST(InsertStatement, ProgramOfSegments) {
  PeopleDb db(0);
  HandleGuard h(db.open());
  char message[512] = {};
  uint32_t index = 0;
  // The ";;" splits the program into two segments, each with its own transaction. The first
  // inserts 3,000 rows and reads them back; the second inserts id 5001 and then fails on a bool
  // given for name.
  const std::string program = rows_text("insert", "people", 1, 3000) +
                              "\nfrom people\n\n;;\n\ninsert people [id: 5001]\ninsert people [id: 5001 name: true]";
  const int32_t r = dsl_exec_all_worker(h.h, program.data(), static_cast<int32_t>(program.size()), message,
                                        sizeof message, &index);
  EXPECT_EQ(r, -11401) << message;
  // The index counts statements from 0 across the whole program: insert, from, insert, and the
  // failing insert at 3.
  EXPECT_EQ(index, 3u);
  EXPECT_NE(std::string(message).find("1 earlier transaction(s), 2 statement(s), stay committed"), std::string::npos)
      << message;
  EXPECT_EQ(h->statements.last_program.transactions, 1);
  // Rows written and rows read both count: 3,000 inserted and 3,000 returned by the from
  // statement.
  EXPECT_EQ(h->statements.last_program.rows, 3000 + 3000);
  EXPECT_EQ(exec(h.h, "from people").result, 3000) << "the second segment is rolled back, the first stays";
  // In a caller's batch nothing commits until the caller does.
  ASSERT_EQ(begin_txn(h.h), 0);
  const std::string two = "insert people [id: 7001]\ninsert people [id: 7002]";
  // A length of -1 stands for text that ends at its terminating zero, and the message buffer and
  // index may be null when the caller does not want them.
  EXPECT_EQ(dsl_exec_all_worker(h.h, two.data(), -1, nullptr, 0, nullptr), 2);
  // Inside a batch the end of the program does not commit; the transaction stays open for the
  // caller to end.
  EXPECT_EQ(h->write.txn.open, 1);
  EXPECT_EQ(rollback_txn(h.h, 1), 0);
  EXPECT_EQ(exec(h.h, "from people").result, 3000);
}

TEST(InsertStatement, FailureAfterAWriteAbortsTheBatch) {
  PeopleDb db(2);
  HandleGuard h(db.open());
  ASSERT_EQ(begin_txn(h.h), 0);
  // The first row is written, the second refused: the batch cannot go on.
  const Answer a = exec(h.h, "insert people [[id: 50] [id: 51 age: true]]");
  EXPECT_EQ(a.result, -11401);
  // Row 50 was already written when row 51 was refused. The statement cannot be undone alone
  // inside the batch, so only a rollback is left.
  EXPECT_EQ(h->write.aborted, 1) << "a statement that wrote and failed aborts the batch";
  // The count is 2 + 1: the row written before the failure stays visible until the rollback.
  EXPECT_EQ(exec(h.h, "from people").result, 3) << "reads still run in an aborted batch";
  // Later writes are refused even when they are valid on their own.
  EXPECT_LT(exec(h.h, "insert people [id: 52]").result, 0);
  EXPECT_EQ(rollback_txn(h.h, 1), 0);
  EXPECT_EQ(exec(h.h, "from people").result, 2);
}

TEST(InsertStatement, ARepeatRefusedInABatchWritesNothingOfItsChunk) {
  PeopleDb db(2);
  HandleGuard h(db.open());
  ASSERT_EQ(begin_txn(h.h), 0);
  // The repeat is refused before any row of the chunk is written, so the
  // batch goes on.
  const Answer a = exec(h.h, "insert/upsert people [[id: 50] [id: 51] [id: 50]]");
  EXPECT_EQ(a.result, -10003) << a.message;
  EXPECT_EQ(a.message.rfind("insert/upsert: row 3 repeats column \"id\" = 50 of an earlier row", 0), 0u) << a.message;
  // Unlike the failure after a write in the test above, this refusal comes before the chunk is
  // written, so the batch may continue and commit.
  EXPECT_EQ(h->write.aborted, 0) << "nothing of the statement was written";
  EXPECT_EQ(exec(h.h, "from people").result, 2);
  EXPECT_EQ(exec(h.h, "insert people [id: 52]").result, 1);
  EXPECT_EQ(commit_with_callback(h.h), 0) << h->message;
  HandleGuard again(db.open());
  // A fresh handle finds the 2 starting rows and id 52. None of the refused rows 50 and 51 came
  // along with the commit.
  EXPECT_EQ(exec(again.h, "from people").result, 3);
}

TEST(InsertStatement, AFailedSchemaStatementInABatchLeavesItUsable) {
  PeopleDb db(2);
  HandleGuard h(db.open());
  ASSERT_EQ(begin_txn(h.h), 0);
  EXPECT_EQ(exec(h.h, "insert people [id: 60]").result, 1);
  // Taken after the first insert and before the failing statement, so a later difference comes
  // from that statement alone.
  const uint64_t version = h->database.schema.version;
  // The formula fails its check after the schema scope opened.
  const Answer a = exec(h.h, "table/extend people [extra: number computed [nosuch + 1]]");
  EXPECT_EQ(a.result, -10004) << a.message;
  EXPECT_EQ(h->write.aborted, 0) << "the schema, catalog and row maps were put back: nothing was written";
  // The contents of the schema are restored but its version is not turned back, so code here must
  // not take an unchanged version as the sign of a failed change.
  EXPECT_GT(h->database.schema.version, version) << "the version moves on";
  EXPECT_EQ(exec(h.h, "insert people [id: 61]").result, 1);
  EXPECT_EQ(commit_with_callback(h.h), 0) << h->message;
  HandleGuard again(db.open());
  // 2 starting rows plus ids 60 and 61, written on either side of the failed statement in one
  // batch.
  EXPECT_EQ(exec(again.h, "from people").result, 4);
}

TEST(InsertStatement, ReadOnlyHandleRefusesAndAReaderNeverBlocksAWriter) {
  PeopleDb db(2);
  HandleGuard reader(db.open_readonly());
  HandleGuard writer(db.open());
  // The reader runs a query first and stays open, so the write below happens beside a handle that
  // has already read the file.
  EXPECT_EQ(exec(reader.h, "from people").result, 2);
  EXPECT_EQ(exec(reader.h, "insert people [id: 9]").result, -20004);
  EXPECT_EQ(exec(writer.h, "insert people [id: 9]").result, 1);
  HandleGuard second(db.open());
  // 2 starting rows plus id 9 from the writer; the read-only handle's refused insert added
  // nothing.
  EXPECT_EQ(exec(second.h, "from people").result, 3);
  EXPECT_EQ(exec(second.h, "insert people [id: 10]").result, 1) << "the other handle's gate was given back";
}

TEST(InsertStatement, AReadingHandleNeverDelaysAWriter) {
  PeopleDb db(2);
  HandleGuard reader(db.open());
  HandleGuard writer(db.open());
  // The timeout is set without a handle, so it is shared with other tests and has to be put back
  // at the end. The checks in between are all EXPECT, which lets a failing run still reach that
  // line.
  const uint32_t saved = write_gate_timeout_ms();
  set_write_gate_timeout_ms(100);
  // Reads and a failed write of the reader keep no gate.
  EXPECT_EQ(exec(reader.h, "from people").result, 2);
  EXPECT_EQ(exec(reader.h, "preview from people", false, 1024).result, 2);
  // Id 1 exists, so this write fails. The next check is that the failure path gives the gate back
  // too.
  EXPECT_EQ(exec(reader.h, "insert people [id: 1]").result, -10003);
  EXPECT_EQ(reader->write.gate_held, 0);
  // Had the reader kept the gate, this insert would have to wait for it, up to the short timeout
  // set above.
  const Answer a = exec(writer.h, "insert people [id: 3]");
  EXPECT_EQ(a.result, 1) << a.message;
  HandleGuard later(db.open());
  EXPECT_EQ(exec(later.h, "from people").result, 3);
  set_write_gate_timeout_ms(static_cast<int32_t>(saved));
}

#if ZEQ_HAVE_SQLITE3
struct Sqlite : testing::SqliteDb {
  // Returns the first two columns of each row joined as "id|text", for example "7|c12". The second
  // column must not be null, since its pointer goes straight into a string; the inserts below
  // always give a code.
  std::set<std::string> rows(const std::string& sql) {
    std::set<std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.insert(std::to_string(sqlite3_column_int64(st, 0)) + "|" +
                 reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    return out;
  }
};
#endif

TEST(InsertStatement, IgnoreDuplicatesMatchesSqlite) {
#if !ZEQ_HAVE_SQLITE3
  GTEST_SKIP() << testing::kNoSqlite3;
#else
  TablesDb db([](Database& d) {
    rowtest::add_table(d, "u", kIdRuleManual,
                       {{"id", code_of(ColumnType::number)},
                        {"code", code_of(ColumnType::text16), kColumnFlagUnique},
                        {"n", code_of(ColumnType::number)}});
  });
  HandleGuard h(db.open());
  Sqlite lite;
  ASSERT_EQ(lite.run("CREATE TABLE u (id INTEGER PRIMARY KEY, code TEXT UNIQUE, n INTEGER)"), SQLITE_OK);
  // The fixed seed gives the same statements on every run, so a mismatch can be reproduced.
  std::mt19937 random(11);
  for (int statement = 0; statement < 40; ++statement) {
    const bool ignore = random() % 2 == 0;
    const uint32_t rows = 1 + random() % 4;
    std::string zeq_text = std::string(ignore ? "insert/ignore-duplicates" : "insert") + " u [";
    std::string sql = std::string(ignore ? "INSERT OR IGNORE" : "INSERT") + " INTO u (id, code, n) VALUES ";
    // Ids and codes used in the current statement. The insert verbs here refuse a repeat inside
    // one statement, while sqlite's OR IGNORE would skip it, so repeats are kept out and only
    // clashes with stored rows are compared.
    std::set<uint32_t> ids;
    std::set<std::string> codes;
    for (uint32_t r = 0; r < rows; ++r) {
      // Ids come from 1 to 60 and up to 160 rows are tried, so clashes with stored rows become
      // common as the run goes on.
      uint32_t id = 1 + random() % 60;
      std::string code = "c" + std::to_string(random() % 60);
      while (ids.count(id) != 0) id = 1 + random() % 60;  // no repeated target in one statement
      while (codes.count(code) != 0) code = "c" + std::to_string(random() % 60);
      ids.insert(id);
      codes.insert(code);
      zeq_text += "[id: " + std::to_string(id) + " code: \"" + code + "\" n: " + std::to_string(r) + "]";
      sql += std::string(r == 0 ? "" : ", ") + "(" + std::to_string(id) + ", '" + code + "', " + std::to_string(r) +
             ")";
    }
    zeq_text += "]";
    const int32_t ours = exec(h.h, zeq_text).result;
    const int theirs = lite.run(sql);
    // Only success against failure is compared, because the two engines number their errors
    // differently. A plain insert that clashes must leave none of its rows in either engine, or
    // later statements would drift apart.
    EXPECT_EQ(ours >= 0, theirs == SQLITE_OK) << zeq_text << " -> " << ours << ": " << h->message;
    if (ours >= 0) {
      // sqlite3_changes leaves out the rows that OR IGNORE skipped, which matches the result here:
      // the number of rows written.
      EXPECT_EQ(ours, sqlite3_changes(lite.db)) << zeq_text;
    }
  }
  // The final rows agree: every (id, code) pair of sqlite is found here.
  const std::set<std::string> expected = lite.rows("SELECT id, code FROM u");
  // Equal counts, together with every expected pair being found below, mean that neither side has
  // a row the other lacks.
  EXPECT_EQ(exec(h.h, "from u").result, static_cast<int32_t>(expected.size()));
  for (const std::string& row : expected) {
    // The id is all digits, so the first bar is always the separator.
    const std::string id = row.substr(0, row.find('|'));
    const std::string code = row.substr(row.find('|') + 1);
    EXPECT_EQ(exec(h.h, "from u where [id = " + id + " and code = \"" + code + "\"]").result, 1) << row;
  }
#endif
}

}  // namespace
}  // namespace zeq::stmttest
