// The statement worker end to end on a file: reads counted and rendered,
// the failure texts of parse, trailing input and resolution, the gate rule
// (reads never pass it), previews, stand-ins that refuse without keeping
// anything, and the batch rules.
#include <gtest/gtest.h>

#include <string>

#include "exec/statement_errors.h"
#include "statement_support.h"
#include "watch_bodies_absent.h"

namespace zeq::stmttest {
namespace {

// Runs single statements through dsl_exec_worker and checks the row count or negated code, the
// message and last_error, then what the call left behind in the gate and transaction fields. Each
// test opens its own handle on a PeopleDb whose rows follow person(). Tests that need a batch open
// it with begin_txn and end it themselves; the worker must leave it open, and still usable after a
// read or after a failure that came before any write.
TEST(StatementWorker, ReadsAreCounted) {
  PeopleDb db(40);
  HandleGuard h(db.open());
  ASSERT_NE(h.h, nullptr);
  EXPECT_EQ(exec(h.h, "from people").result, 40);
  // Ages are 20 + i % 50 except every 7th row, which has none.
  int expected = 0;
  // The count comes from the formula that wrote the rows. Rows 31 to 40 have ages 51 to 60, but
  // row 35 has none, so 9 are expected; its -1 fails the test here just as a missing age fails the
  // query's condition.
  for (uint32_t i = 1; i <= 40; ++i) expected += person(i).age > 50 ? 1 : 0;
  EXPECT_EQ(exec(h.h, "from people where [age > 50]").result, expected);
  EXPECT_EQ(exec(h.h, "from people where [id = 17]").result, 1);
  EXPECT_EQ(exec(h.h, "  from people take 5\n\n").result, 5);
  EXPECT_EQ(h->write.gate_held, 0) << "a read passes no gate";
  EXPECT_EQ(h->write.txn.open, 0);
}

TEST(StatementWorker, PreviewRendersTheTable) {
  PeopleDb db(3);
  HandleGuard h(db.open());
  const Answer a = exec(h.h, "preview from people", false, 4096);
  EXPECT_EQ(a.result, 3) << a.message;
  EXPECT_NE(a.out.find("p2"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("name"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("auto take"), std::string::npos) << "no take given: the note is appended\n" << a.out;
  // This preview is asked for by the flag and not by the word in the text. The take given in the
  // text keeps the note away.
  const Answer b = exec(h.h, "from people take 2", true, 4096);
  EXPECT_EQ(b.result, 2);
  EXPECT_EQ(b.out.find("auto take"), std::string::npos) << b.out;
  // The word is found in any letter case.
  EXPECT_EQ(exec(h.h, "PreView from people", false, 4096).result, 3);
}

TEST(StatementWorker, PreviewTakesAThousandRows) {
  PeopleDb db(1200);
  HandleGuard h(db.open());
  // The file holds more rows than the 1000 a preview takes by itself, so the limit shows in the
  // count. The same text without preview gives all 1200.
  EXPECT_EQ(exec(h.h, "from people", true, 0).result, 1000) << "a preview without a buffer counts its rows";
  EXPECT_EQ(exec(h.h, "from people").result, 1200);
  EXPECT_EQ(exec(h.h, "from people take 1100", true, 0).result, 1100) << "an explicit take stands";
  EXPECT_EQ(exec(h.h, "from people", true, 1 << 20).result, 1000);
}

// One failing text and the answer it must get. The code is held positive, as last_error keeps it;
// the worker's result is the same number negated.
struct FailureCase {
  const char* text;
  int32_t code;
  const char* message_start;  // the message begins so
  const char* contains;       // and holds this, when given
};

TEST(StatementWorker, FailureTexts) {
  PeopleDb db(2);
  HandleGuard h(db.open());
  // "from people where" is 17 characters long, so column 18 lies just past its end, where the
  // missing part belongs. The empty text is refused as an argument with 10001, while blanks alone
  // get as far as the parser and answer 10005.
  const FailureCase cases[] = {
      {"from people where", 10006, "parse error: incomplete_input at line 1 col 18", "\n  expected: "},
      {"from people\nfrom people", 10001,
       "parse error: unexpected trailing input at line 2 col 1 (a multi-statement program belongs to "
       "zeq_dsl_exec_all)",
       nullptr},
      {"from people\n\n;;\n\nfrom people", 10001, "parse error: unexpected trailing input at line 3 col 1", nullptr},
      {"from peple", 11301, "resolve error: table_not_found 'peple' — ", nullptr},
      {"from people where [agee > 3]", 11302, "resolve error: ", "agee"},
      {"", 10001, "", nullptr},
      {"   ", 10005, "parse error: malformed_input", "nothing to run"},
  };
  for (const FailureCase& c : cases) {
    const Answer a = exec(h.h, c.text);
    EXPECT_EQ(a.result, -c.code) << c.text << ": " << a.message;
    EXPECT_EQ(h->last_error, c.code) << c.text;
    EXPECT_EQ(a.message.rfind(c.message_start, 0), 0u) << c.text << ": " << a.message;
    if (c.contains != nullptr) {
      EXPECT_NE(a.message.find(c.contains), std::string::npos) << c.text << ": " << a.message;
    }
    // The whole message stays below 256 bytes, even where a list of expected tokens was appended.
    EXPECT_LT(a.message.size(), 256u);
  }
}

TEST(StatementWorker, ExpectedListStopsAtTwelveWords) {
  PeopleDb db(1);
  HandleGuard h(db.open());
  const Answer a = exec(h.h, "from people where [id = 1] bogus");
  ASSERT_LT(a.result, 0);
  // The lead is 13 bytes: a newline, two spaces, "expected:" and a space. Skipping them leaves
  // only the list.
  const size_t at = a.message.find("\n  expected: ");
  ASSERT_NE(at, std::string::npos) << a.message;
  // At most 12 words after the punctuation and name items, "..." when there were more.
  const std::string list = a.message.substr(at + 13);
  // Words are counted by the spaces between them, so n spaces mean n + 1 words. The bound of 21
  // allows 9 punctuation and name items besides the 12 words.
  size_t words = 0;
  for (size_t i = 0; i < list.size(); ++i) words += list[i] == ' ' ? 1 : 0;
  EXPECT_LE(words + 1, 12u + 9u) << list;
}

TEST(StatementWorker, ReadOnlyHandleReadsAndRefusesWrites) {
  PeopleDb db(5);
  HandleGuard h(db.open_readonly());
  ASSERT_NE(h.h, nullptr);
  EXPECT_EQ(exec(h.h, "from people").result, 5);
  const Answer a = exec(h.h, "insert people [id: 9 name: \"x\"]");
  EXPECT_EQ(a.result, -20004) << a.message;
  EXPECT_EQ(h->write.txn.open, 0);
}

TEST(StatementWorker, StandInsRefuseAndKeepNothing) {
  exectest::WatchBodiesAbsent no_watches;
  PeopleDb db(5);
  HandleGuard h(db.open());
  const uint64_t version = h->database.schema.version;
  const char* texts[] = {
      "watch/create w [from people where [id > 1]]",
  };
  for (const char* text : texts) {
    const Answer a = exec(h.h, text);
    EXPECT_EQ(a.result, -80001) << text << ": " << a.message;
    EXPECT_NE(a.message.find("not in this build"), std::string::npos) << text << ": " << a.message;
    EXPECT_EQ(h->write.txn.open, 0) << text;
    EXPECT_EQ(h->write.gate_held, 0) << text << ": a gate taken outside a batch is given back";
    EXPECT_EQ(h->write.schema_changed, 0) << text;
  }
  // The refused attempt may have moved the schema version on, but it must never go back.
  EXPECT_GE(h->database.schema.version, version);
  EXPECT_EQ(exec(h.h, "from people").result, 5);
}

TEST(StatementWorker, PreviewRules) {
  PeopleDb db(5);
  HandleGuard h(db.open());
  // Creating a view or a table can't be previewed. The same code answers a preview inside a batch,
  // even of a read that would run there without the word.
  EXPECT_EQ(exec(h.h, "preview view/create view_v [from people]").result, -12002);
  EXPECT_EQ(exec(h.h, "preview table/create t [a: number]").result, -12002);
  ASSERT_EQ(begin_txn(h.h), 0);
  EXPECT_EQ(exec(h.h, "preview from people").result, -12002) << "no preview inside a batch";
  EXPECT_EQ(exec(h.h, "from people").result, 5);
  EXPECT_EQ(h->write.aborted, 0) << "a read in a batch leaves it usable";
  EXPECT_EQ(rollback_txn(h.h, 1), 0);
}

TEST(StatementWorker, FailureBeforeAnyWriteLeavesTheBatchUsable) {
  PeopleDb db(5);
  HandleGuard h(db.open());
  ASSERT_EQ(begin_txn(h.h), 0);
  EXPECT_EQ(exec(h.h, "from nosuch").result, -11301);
  // The copy would write, but its source isn't found while names are resolved, before anything is
  // changed. The batch is therefore not marked aborted and the commit at the end succeeds.
  EXPECT_EQ(exec(h.h, "table/copy nosuch people2").result, -11301);
  EXPECT_EQ(h->write.aborted, 0);
  EXPECT_EQ(h->write.txn.open, 1);
  EXPECT_EQ(exec(h.h, "from people").result, 5);
  EXPECT_EQ(commit_with_callback(h.h), 0) << h->message;
}

TEST(StatementWorker, InvalidArguments) {
  EXPECT_EQ(dsl_exec_worker(nullptr, "from t", -1, nullptr, 0, 0), -10001);
  PeopleDb db(1);
  HandleGuard h(db.open());
  EXPECT_EQ(dsl_exec_worker(h.h, nullptr, -1, nullptr, 0, 0), -10001);
  EXPECT_EQ(dsl_exec_worker(h.h, "from people", -1, nullptr, 0, 0), 1);
  // A length stops the text before its NUL.
  EXPECT_EQ(dsl_exec_worker(h.h, "from peoplexyz", 11, nullptr, 0, 0), 1);
}

TEST(StatementWorker, EngineBugText) {
  PeopleDb db(1);
  HandleGuard h(db.open());
  // Cleared so that no code is on record, which is the one case that answers 90001. The message
  // then repeats the function name and the line number passed in, here 77.
  h->last_error = 0;
  EXPECT_EQ(report_engine_bug(h.h, "zeq.c_api_query.dsl_exec_worker", 77), -90001);
  EXPECT_STREQ(h->message,
               "a failure with no code recorded, answered by zeq.c_api_query.dsl_exec_worker (line 77): a bug of the "
               "engine");
  // Once a code is recorded it wins: its negation is returned, and the engine isn't blamed for an
  // ordinary failure.
  h->last_error = 11301;
  EXPECT_EQ(report_engine_bug(h.h, "x", 1), -11301) << "a recorded code is the answer";
}

}  // namespace
}  // namespace zeq::stmttest
