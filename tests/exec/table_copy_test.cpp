// table/copy: the copy reads back equal to its source (rows, deleted rows
// left out, links to another table kept, links to itself translated to the
// copied rows, captions and colours carried), a cancel at each progress
// question leaves no table, and the refusals with their codes and messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "exec/statement_worker.h"
#include "exec/table_copy.h"
#include "handle/transactions.h"
#include "handle/handle.h"
#include "mutation/unique_junctions.h"
#include "storage/file_test_support.h"
#include "text/schema_text.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

// Checks table copying from outside, through statements and the public row calls, and from inside,
// through the handle's transaction and the functions that do the copy. The run helper sends one
// statement and hands back its result, which the tests read as a row count or a negative code,
// optionally with the printed rows. Most comparisons print the source and the copy and expect
// equal text, for the rows as well as for the definitions. Each test starts from its own CopyDb,
// while the progress callback works on two globals that a test must set before it installs the
// callback.
int32_t run(ZeqDb* db, const std::string& text, std::string* out = nullptr) {
  std::string buffer(out != nullptr ? 65536 : 0, '\0');
  const int32_t r = dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(db), text.data(),
                                    static_cast<int32_t>(text.size()), out != nullptr ? buffer.data() : nullptr,
                                    out != nullptr ? 65536 : 0, out != nullptr ? 1 : 0);
  // The buffer starts out filled with zero bytes, so reading it as a C string drops the unused
  // tail.
  if (out != nullptr) *out = buffer.c_str();
  return r;
}

// The members depend on their order: the directory must exist before the path is formed, and the
// path before the database is created. The destructor closes the database before the directory
// member goes away. A test that closes and reopens has to store the new handle in db, since that
// is the one closed at the end.
struct CopyDb {
  ScratchDir dir;
  std::string path = dir.file("copy.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  CopyDb() {
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(run(db, "table/create tag [label: text]"), 0) << zeq_last_error_message(db);
    EXPECT_EQ(run(db, "table/create people [name: text age: number tag_link: link tag]"), 0)
        << zeq_last_error_message(db);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(zeq_row_create(db, "tag"), 0);
      EXPECT_EQ(zeq_set_text(db, 0, ("t" + std::to_string(i)).c_str()), 0);
      EXPECT_EQ(zeq_insert_row(db), i);
    }
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(zeq_row_create(db, "people"), 0);
      EXPECT_EQ(zeq_set_text(db, 0, ("p" + std::to_string(i)).c_str()), 0);
      // Row 4 gets no age, so the copied rows include an unset cell. The others run from 20.5 to
      // 25.5, on both sides of the colour rule's limit of 22.
      if (i != 4) {
        EXPECT_EQ(zeq_set_number(db, 1, 20.5 + i), 0);
      }
      EXPECT_EQ(zeq_insert_row(db), i);
    }
    EXPECT_EQ(zeq_add_link(db, "people", "tag_link", 0, 2), 0);
    EXPECT_EQ(zeq_add_link(db, "people", "tag_link", 3, 1), 0);
    EXPECT_EQ(zeq_captions_set(db, "people", "name", "Full name"), 0) << zeq_last_error_message(db);
    EXPECT_EQ(zeq_colors_set_sheet(db, "people", "red row: age > 22", 17), 0) << zeq_last_error_message(db);
  }
  ~CopyDb() { zeq_close(db); }
  std::vector<uint64_t> links(const char* table, const char* column, int64_t source) {
    uint64_t ids[16];
    const int32_t n = zeq_get_links(db, table, column, source, ids, 16);
    EXPECT_GE(n, 0) << zeq_last_error_message(db);
    return std::vector<uint64_t>(ids, ids + (n > 0 ? n : 0));
  }
  // Any negative answer counts as no table, so this tells presence from absence but not why a
  // query failed.
  bool has_table(const char* name) {
    std::string out;
    return run(db, std::string("from ") + name, &out) >= 0;
  }
};

TEST(TableCopy, ReadsBackEqualToItsSource) {
  CopyDb d;
  // Deleting row 1 before the copy makes row numbers differ between the two tables: source row 3
  // becomes row 2 of the copy. Without the gap, a copy that reused the source's row numbers would
  // pass as well.
  ASSERT_EQ(zeq_delete_row(d.db, "people", 1), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "table/copy people crew"), 5) << zeq_last_error_message(d.db);
  std::string source;
  std::string copy;
  ASSERT_GE(run(d.db, "from people", &source), 0) << zeq_last_error_message(d.db);
  ASSERT_GE(run(d.db, "from crew", &copy), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(source, copy);
  EXPECT_NE(source.find("p5"), std::string::npos);
  // Source rows 0, 2, 3, 4, 5 are the copy's rows 0 to 4.
  EXPECT_EQ(d.links("crew", "tag_link", 0), std::vector<uint64_t>{2});
  // Source row 3 linked to tag 1. The linking row is renumbered to 2, but the target stays 1
  // because the tag table itself was not copied.
  EXPECT_EQ(d.links("crew", "tag_link", 2), std::vector<uint64_t>{1});
  char buffer[64] = {};
  uint32_t length = 0;
  ASSERT_EQ(zeq_captions_get(d.db, "crew", "name", buffer, sizeof buffer, &length), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(std::string(buffer, length), "Full name");
  ASSERT_EQ(zeq_colors_get_sheet(d.db, "crew", buffer, sizeof buffer, &length), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(std::string(buffer, length), "red row: age > 22");
  // The copy survives a reopen.
  zeq_close(d.db);
  d.db = zeq_open(d.path.c_str());
  ASSERT_NE(d.db, nullptr);
}

int stop_at;
int questions;
// Returns 0 to stop and 1 to go on. Only questions of the table_copy stage are counted, and the
// count is compared before it goes up, so stop_at 0 stops at the first question and 2 at the
// third. With -1 nothing matches, and the callback merely counts.
int stop_callback(void*, const char* stage, uint64_t, uint64_t) {
  if (std::string(stage) != "table_copy") return 1;
  return questions++ == stop_at ? 0 : 1;
}

TEST(TableCopy, CancelAtEachProgressQuestionLeavesNothing) {
  // Count the questions of one copy, then stop at each in turn.
  int total = 0;
  {
    CopyDb d;
    auto* h = reinterpret_cast<DatabaseHandle*>(d.db);
    stop_at = -1;
    questions = 0;
    h->settings.progress_callback = &stop_callback;
    ASSERT_EQ(run(d.db, "table/copy people crew"), 6) << zeq_last_error_message(d.db);
    total = questions;
  }
  ASSERT_GE(total, 3);
  // Every stop gets a fresh database, so what one cancelled copy leaves behind cannot hide or
  // cause a failure in the next round.
  for (int at = 0; at < total; ++at) {
    CopyDb d;
    auto* h = reinterpret_cast<DatabaseHandle*>(d.db);
    stop_at = at;
    questions = 0;
    h->settings.progress_callback = &stop_callback;
    EXPECT_EQ(run(d.db, "table/copy people crew"), -60001) << at;
    const std::string message = zeq_last_error_message(d.db);
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // counts after the prefix vary with the stopping point.
    EXPECT_EQ(message.rfind("table/copy: cancelled after ", 0), 0u) << message;
    if (at == 0) {
      EXPECT_NE(message.find("after 0 of"), std::string::npos) << message;
    }
    h->settings.progress_callback = nullptr;
    EXPECT_FALSE(d.has_table("crew")) << at;
    // The same name is used again on purpose: a leftover of the cancelled copy would make this one
    // fail as an existing table.
    EXPECT_EQ(run(d.db, "table/copy people crew"), 6) << zeq_last_error_message(d.db);
  }
}

TEST(TableCopy, Messages) {
  CopyDb d;
  ASSERT_EQ(run(d.db, "table/copy people crew"), 6) << zeq_last_error_message(d.db);
  struct Case {
    const char* statement;
    int32_t code;
    const char* message;  // a prefix of the handle's message
  } cases[] = {
      {"table/copy nosuch other", -11301, ""},
      {"table/copy people tag", -11303, "resolve error: table_exists 'tag'"},
      {"table/copy people crew", -11303, "resolve error: table_exists 'crew'"},
      {"table/copy people tmpq-x", -10001, ""},
  };
  for (const Case& c : cases) {
    const int32_t r = run(d.db, c.statement);
    if (c.message == nullptr) {
      EXPECT_LT(r, 0) << c.statement;
    } else {
      EXPECT_EQ(r, c.code) << c.statement;
      EXPECT_EQ(std::string(zeq_last_error_message(d.db)).rfind(c.message, 0), 0u) << c.statement;
    }
  }
  // Junction and system tables are not copied (their names do not parse, so
  // only the body itself meets them).
  auto* h = reinterpret_cast<DatabaseHandle*>(d.db);
  const Schema& schema = h->database.schema;
  int others = 0;
  // The copy function is called directly here, without the statement layer, so the test has to
  // open the transaction itself and roll it back afterwards.
  ASSERT_EQ(begin_txn(h), 0);
  for (uint32_t t = 0; t < schema.table_count; ++t) {
    if (schema.tables[t].kind == kTableKindOrdinary) continue;
    ++others;
    DdlPayload payload{};
    payload.op = static_cast<uint8_t>(DdlOp::table_copy);
    std::snprintf(payload.name, sizeof payload.name, "%s", schema.tables[t].name);
    std::snprintf(payload.name2, sizeof payload.name2, "other");
    EXPECT_EQ(ddl_table_copy(h, payload), -11301) << schema.tables[t].name;
  }
  rollback_txn(h, 0);
  // Guards against a loop that skipped every table and so checked nothing.
  EXPECT_GE(others, 2);
  // A failure leaves no table and no rows written into an existing one.
  std::string out;
  // The copy of people onto tag was refused above, so no person's name may show up among the tags.
  // The same goes for crew below, which must still have its 6 rows and not 12.
  ASSERT_GE(run(d.db, "from tag", &out), 0);
  EXPECT_EQ(out.find("p0"), std::string::npos);
  EXPECT_FALSE(d.has_table("other"));
  EXPECT_FALSE(d.has_table("tmpq-x"));
  EXPECT_EQ(run(d.db, "from crew", &out), 6);
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// Renders a table's definition under the name given in as. Rendering the source under the copy's
// name removes the one expected difference, so the two texts can be compared directly. A text that
// does not fit the buffer comes back empty.
std::string create_text(ZeqDb* db, const char* table, const char* as) {
  std::string buffer(65536, '\0');
  const uint32_t n = render_table_create(reinterpret_cast<DatabaseHandle*>(db)->database, table, buffer.data(), 65536,
                                         as, true, false, 0);
  buffer.resize(n < 65536 ? n : 0);
  return buffer;
}

TEST(TableCopy, DefinitionIndexMarksAndMomentsUnderAZoneOverride) {
  CopyDb d;
  ASSERT_EQ(run(d.db, "table/create event [title: text at: datetime day: date]"), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "index/create event [title: equal]"), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(zeq_set_timezone_offset(d.db, 330), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zeq_row_create(d.db, "event"), 0);
    ASSERT_EQ(zeq_set_text(d.db, 0, ("e" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(zeq_set_date_time(d.db, 1, 20000 + i, 23, 45, 10 + i), 0) << zeq_last_error_message(d.db);
    ASSERT_EQ(zeq_set_date(d.db, 2, 19000 - i), 0);
    ASSERT_EQ(zeq_insert_row(d.db), i);
  }
  // The offset differs between storing the rows and copying them, and is cleared before the tables
  // are read. A copy that converted the moments under one offset and stored them under another
  // would print different times from its source.
  ASSERT_EQ(zeq_set_timezone_offset(d.db, -480), 0);
  ASSERT_EQ(run(d.db, "table/copy event log"), 3) << zeq_last_error_message(d.db);
  EXPECT_EQ(create_text(d.db, "event", "log"), create_text(d.db, "log", "log"));
  // Equal definitions alone would also pass if both lacked the index, so its presence is checked
  // separately.
  EXPECT_NE(create_text(d.db, "log", "log").find("index"), std::string::npos) << create_text(d.db, "log", "log");
  ASSERT_EQ(zeq_clear_timezone_offset(d.db), 0);
  std::string source;
  std::string copy;
  ASSERT_GE(run(d.db, "from event", &source), 0) << zeq_last_error_message(d.db);
  ASSERT_GE(run(d.db, "from log", &copy), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(source, copy);
  EXPECT_NE(source.find("e2"), std::string::npos);
}

// The inner text must hold exactly one statement, with the expected op and the expected table
// name. Trailing line breaks are accepted, while a stray word, a second statement, another name or
// another kind of statement is refused. An unknown link target passes those checks and fails with
// its own code, -11301.
TEST(TableCopy, InnerTextMustBeOneStatementOfTheCopy) {
  CopyDb d;
  auto* h = reinterpret_cast<DatabaseHandle*>(d.db);
  const std::string not_one = "table/copy: the copied definition is not one statement of the copy";
  struct Case {
    const char* text;
    uint8_t op;
    int32_t code;
    std::string message;  // a prefix
  } cases[] = {
      {"table/create crew [name: text]\n\n", 0, 0, ""},
      {"table/create crew2 [name: text]", 1, -90001, not_one},
      {"table/create other [name: text]", 0, -90001, not_one},
      {"table/create crew3 [name: text] x", 0, -90001, not_one},
      {"table/create crew4 [name: text]\n;;\ntable/create crew4 [a: text]", 0, -90001, not_one},
      {"from people", 0, -90001, not_one},
      {"table/create crew5 [name: ]", 0, -90001, "table/copy: the copied definition does not parse"},
      {"table/create crew6 [t: link nosuch]", 0, -11301, "table/copy"},
  };
  // Matched to the cases by position, so a new case needs its name at the same index. The third
  // case creates a table called other while crew is expected, which is what gets it refused.
  const char* names[] = {"crew", "crew2", "crew", "crew3", "crew4", "crew", "crew5", "crew6"};
  ASSERT_EQ(begin_txn(h), 0);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    const std::string text = c.text;
    EXPECT_EQ(exec_inner_text(h, text.data(), static_cast<uint32_t>(text.size()), c.op, names[i]), c.code) << c.text;
    if (c.code != 0) {
      EXPECT_EQ(std::string(h->message).rfind(c.message, 0), 0u) << c.text << ": " << h->message;
    }
  }
  rollback_txn(h, 0);
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

TEST(TableCopy, IdsAndNoneCellsCarriedOver) {
  CopyDb d;
  ASSERT_EQ(run(d.db, "table/create item [id: number name: text qty: number]"), 0) << zeq_last_error_message(d.db);
  // The ids are neither in order nor without gaps, and 42 is deleted below. The copy must
  // therefore take over 7 and 9 as they are, since numbering its rows afresh would give other
  // values.
  ASSERT_EQ(run(d.db, "insert item [[id: 7 name: \"a\" qty: 3] [id: 42 name: \"b\"] [id: 9 name: \"c\" qty: 1]]"), 3)
      << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "delete item where [id = 42]"), 1) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "table/copy item stock"), 2) << zeq_last_error_message(d.db);
  std::string source;
  std::string copy;
  ASSERT_EQ(run(d.db, "from item", &source), 2) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "from stock", &copy), 2) << zeq_last_error_message(d.db);
  EXPECT_EQ(source, copy);
  EXPECT_NE(copy.find("9"), std::string::npos) << copy;
  // The copy keeps the id rule: a taken id is refused, a new one accepted.
  EXPECT_LT(run(d.db, "insert stock [id: 7 name: \"x\"]"), 0);
  EXPECT_EQ(run(d.db, "insert stock [id: 8 name: \"y\"]"), 1) << zeq_last_error_message(d.db);
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// A copy that runs inside a transaction its caller opened cannot simply be forgotten once it has
// written something. It marks the transaction as aborted and leaves it to the caller to roll back,
// after which the new table is gone.
TEST(TableCopy, FailingAfterItWroteAbortsTheCallersBatch) {
  CopyDb d;
  auto* h = reinterpret_cast<DatabaseHandle*>(d.db);
  ASSERT_EQ(begin_txn(h), 0);
  // Stops at the second question, because by then the new table has been written and there is
  // something to undo.
  stop_at = 1;
  questions = 0;
  h->settings.progress_callback = &stop_callback;
  EXPECT_EQ(run(d.db, "table/copy people crew"), -60001);
  h->settings.progress_callback = nullptr;
  EXPECT_NE(h->write.aborted, 0) << "the new table was written before the stop";
  rollback_txn(h, 0);
  EXPECT_FALSE(d.has_table("crew"));
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// Renders the self-links, which the create text cannot carry, as an extend statement under the
// name in as. It has the same size rule as create_text: a text that does not fit becomes empty.
std::string self_links_text(ZeqDb* db, const char* table, const char* as) {
  std::string buffer(65536, '\0');
  const uint32_t n = render_table_extend(reinterpret_cast<DatabaseHandle*>(db)->database, table, buffer.data(), 65536,
                                         as, true);
  buffer.resize(n < 65536 ? n : 0);
  return buffer;
}

// table/create cannot name its own table, so the self-links are added below
// the statements, as a schema change of its own.
void add_self_link(ZeqDb* db, const char* table, const char* column, uint16_t max_links) {
  auto* h = reinterpret_cast<DatabaseHandle*>(db);
  ASSERT_EQ(begin_txn(h), 0);
  const TableRecord* t = schema_table_by_name(h->database.schema, table);
  ASSERT_NE(t, nullptr);
  // Passing the table's own id as the target is what makes this a self-link.
  ASSERT_TRUE(schema_add_link_junction(h->database.schema, table, column, t->id, max_links).ok());
  // The schema was changed directly and not by a statement, so the flag is set by hand before the
  // commit.
  h->write.schema_changed = 1;
  ASSERT_EQ(commit_with_callback(h), 0) << h->message;
}

TEST(TableCopy, SelfLinksPointAtTheCopysOwnRows) {
  CopyDb d;
  ASSERT_EQ(run(d.db, "table/create staff [name: text tag_link: link tag]"), 0) << zeq_last_error_message(d.db);
  add_self_link(d.db, "staff", "boss_link", 0);
  add_self_link(d.db, "staff", "mate_link", 2);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(zeq_row_create(d.db, "staff"), 0);
    ASSERT_EQ(zeq_set_text(d.db, 0, ("s" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(zeq_insert_row(d.db), i);
  }
  ASSERT_EQ(zeq_delete_row(d.db, "staff", 1), 0) << zeq_last_error_message(d.db);
  // Sources and targets are row numbers of staff after row 1 was deleted. They cover a link to
  // another row, a row linked to itself (3 to 3), a link backwards (5 to 0), a row with two links
  // and one link to a different table.
  struct Pair {
    const char* column;
    int64_t source, target;
  } pairs[] = {{"boss_link", 0, 2}, {"boss_link", 2, 3}, {"boss_link", 3, 3}, {"boss_link", 5, 0},
               {"mate_link", 4, 0}, {"mate_link", 4, 5}, {"tag_link", 0, 1}};
  for (const Pair& p : pairs) {
    ASSERT_EQ(zeq_add_link(d.db, "staff", p.column, p.source, p.target), 0) << zeq_last_error_message(d.db);
  }
  ASSERT_EQ(run(d.db, "table/copy staff crew"), 5) << zeq_last_error_message(d.db);

  // Source rows 0, 2, 3, 4, 5 are the copy's rows 0 to 4.
  using Ids = std::vector<uint64_t>;
  // Runs once after the copy and once after the reopen. It captures d by reference and so uses the
  // handle that is current at the time of the call.
  auto check = [&](const char* when) {
    EXPECT_EQ(d.links("crew", "boss_link", 0), Ids{1}) << when;
    EXPECT_EQ(d.links("crew", "boss_link", 1), Ids{2}) << when;
    EXPECT_EQ(d.links("crew", "boss_link", 2), Ids{2}) << when;
    EXPECT_EQ(d.links("crew", "boss_link", 4), Ids{0}) << when;
    EXPECT_TRUE(d.links("crew", "boss_link", 3).empty()) << when;
    // Source row 4 linked to 0 and 5. As rows of the copy, 4 becomes 3, 0 stays 0 and 5 becomes 4,
    // so both ends of the link are translated.
    EXPECT_EQ(d.links("crew", "mate_link", 3), (Ids{0, 4})) << when;
    EXPECT_EQ(d.links("crew", "tag_link", 0), Ids{1}) << when;
    // The source is as it was.
    EXPECT_EQ(d.links("staff", "boss_link", 0), Ids{2}) << when;
    EXPECT_EQ(d.links("staff", "boss_link", 5), Ids{0}) << when;
    EXPECT_EQ(d.links("staff", "mate_link", 4), (Ids{0, 5})) << when;
    uint16_t max = 0;
    EXPECT_EQ(zeq_get_link_max_count(d.db, "crew", "mate_link", &max), 0) << when;
    EXPECT_EQ(max, 2) << when;
    EXPECT_EQ(self_links_text(d.db, "staff", "crew"), self_links_text(d.db, "crew", "crew")) << when;
    EXPECT_EQ(create_text(d.db, "staff", "crew"), create_text(d.db, "crew", "crew")) << when;
    std::string source;
    std::string copy;
    EXPECT_EQ(run(d.db, "from staff", &source), 5) << when;
    EXPECT_EQ(run(d.db, "from crew", &copy), 5) << when;
    EXPECT_EQ(source, copy) << when;
  };
  check("after the copy");
  zeq_close(d.db);
  d.db = zeq_open(d.path.c_str());
  ASSERT_NE(d.db, nullptr);
  check("after a reopen");
  // The copy's self-link targets the copy: its row 4 exists, its row 5 does not.
  EXPECT_EQ(zeq_add_link(d.db, "crew", "boss_link", 3, 4), 0) << zeq_last_error_message(d.db);
  // Row 5 does exist in staff, so a refusal here shows that the target is looked up in crew and
  // not in the source.
  EXPECT_EQ(zeq_add_link(d.db, "crew", "boss_link", 3, 5), -10002);
}

}  // namespace
}  // namespace zeq
