// Texts are UTF-8 throughout: what a file from before the check may still
// hold (forged here by writing the bytes into the page under the row
// writes) reaches `zeq query --format json` as U+FFFD, in a document that
// Python's json reads; the old row's other cells still change.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/console_runner.h"
#include "database/db_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

// What Python prints for the document on standard input, or its complaint.
std::string python_prints(const std::string& document, const std::string& program) {
  filetest::ScratchDir dir;
  const std::string input = dir.file("doc.json");
  testing::write_file(input, document);
  const std::string command = std::string(ZEQ_PYTHON) + " -c '" + program + "' < " + input + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char line[4096];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// Overwrites the stored bytes `from` of row `row` with `to` (as long),
// straight into the page: no row write sees them.
void forge_text(const std::string& path, const char* table_name, uint64_t row, const std::string& from,
                const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  dbtest::ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
  const TableRecord* table = schema_table_by_name(db->schema, table_name);
  ASSERT_NE(table, nullptr);
  std::vector<uint8_t> image = dbtest::read_row(*db, table->id, row);
  ASSERT_FALSE(image.empty());
  auto at = std::search(image.begin(), image.end(), from.begin(), from.end());
  ASSERT_NE(at, image.end());
  std::memcpy(&*at, to.data(), to.size());
  ASSERT_TRUE(dbtest::rewrite_row(*db, table->id, row, image).ok());
  ASSERT_TRUE(dbtest::commit_all(*db).ok()) << thread_last_error().message;
}

TEST(Utf8Texts, AnOldFilesBadBytesComeOutAsReplacementCharacters) {
  filetest::ScratchDir dir;
  const std::string db = dir.file("old.zeq"), program = dir.file("rows.zeq");
  testing::write_file(program,
                      "table/create t [id: number [autoincrement] s: text n: number]\n"
                      "insert t [s: \"MARK-one\" n: 1]\n"
                      "insert t [s: \"\xE2\x82\xAC ok\" n: 2]\n");
  ASSERT_EQ(testing::run_zeq({"create", db}).exit_code, 0);
  const testing::ConsoleRun seeded = testing::run_zeq({"exec", db, "--file", program});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  // A stray byte, a cut three-byte character and a surrogate.
  forge_text(db, "t", 0, "MARK-one",
             std::string("\xFF"
                         "A\xE2\x82"
                         "B\xED\xA0\x80"));

  const char* read_texts =
      "import json,sys; d=json.load(sys.stdin); print([r[1].encode(\"utf-8\").hex() for r in d[\"rows\"]])";
  const std::string expected = "['efbfbd41efbfbd42efbfbdefbfbdefbfbd', 'e282ac206f6b']\n";
  testing::ConsoleRun run = testing::run_zeq({"query", db, "from t", "--format", "json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(python_prints(run.out, read_texts), expected);

  // The old text stays while the row's other cells change, by a statement
  // and through the host's row edit.
  testing::write_file(dir.file("change.zeq"), "change t [n: 5] where [n = 1]\n");
  const testing::ConsoleRun changed = testing::run_zeq({"exec", db, "--file", dir.file("change.zeq")});
  EXPECT_EQ(changed.exit_code, 0) << changed.err;
  ZeqDb* handle = zeq_open(db.c_str());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(zeq_row_edit(handle, "t", 0), 0) << zeq_last_error_message(handle);
  ASSERT_EQ(zeq_set_number(handle, 2, 6), 0);
  EXPECT_EQ(zeq_update_row(handle, 0), 0) << zeq_last_error_message(handle);
  // A new text for it is held to the rule.
  EXPECT_EQ(zeq_dsl_exec(handle, "change t [s: \"x\\xC0\\xAF\"] where [n = 6]", -1), -10004);
  EXPECT_STREQ(zeq_last_error_message(handle), "column \"s\": the text is not valid UTF-8 at byte 1");
  zeq_close(handle);

  run = testing::run_zeq({"query", db, "from t sort [id asc]", "--format", "json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(python_prints(run.out, read_texts), expected);
  EXPECT_EQ(python_prints(run.out, "import json,sys; print([r[2] for r in json.load(sys.stdin)[\"rows\"]])"),
            "[6, 2]\n");
}

// Statements refuse bad bytes whichever way they came: a \x escape or raw
// bytes in the statement text, in an insert, a change, an upsert or an
// into; nothing is stored and the run stays in _history.
TEST(Utf8Texts, StatementsRefuseTextsThatAreNotUtf8) {
  filetest::ScratchDir dir;
  const std::string db = dir.file("new.zeq"), program = dir.file("schema.zeq");
  testing::write_file(program,
                      "table/create t [id: number [autoincrement] s: text n: number]\n"
                      "table/create src [id: number [autoincrement] s: text]\n"
                      "insert t [s: \"kept\" n: 1]\n"
                      "insert src [s: \"ab\"]\n");
  ASSERT_EQ(testing::run_zeq({"create", db}).exit_code, 0);
  ASSERT_EQ(testing::run_zeq({"exec", db, "--file", program}).exit_code, 0);
  const struct {
    const char* statement;
    uint32_t offset;
  } cases[] = {
      {"insert t [s: \"ok\\xFF\\xFE\" n: 2]", 2},
      {"insert t [s: \"ok\xFF\" n: 2]", 2},
      {"insert t [s: \"caf\xC3\" n: 2]", 3},
      {"insert t [s: \"\\xF4\\x90\\x80\\x80\" n: 2]", 0},
      {"insert t [s: \"\\xF0\\x8F\\xBF\\xBF\" n: 2]", 0},
      {"change t [s: \"\xC3\xA9\\xED\\xBF\\xBF\"] where [n = 1]", 2},
      {"insert/upsert t [id: 1 s: \"\\xC0\\x80\"]", 0},
      {"insert/upsert t [id: 9 s: \"\\xC0\\x80\"]", 0},
      {"into t from src show [s: \"ab\\x80\" n: 3]", 2},
  };
  for (const auto& c : cases) {
    testing::write_file(dir.file("one.zeq"), std::string(c.statement) + "\n");
    const testing::ConsoleRun run = testing::run_zeq({"exec", db, "--file", dir.file("one.zeq")});
    EXPECT_EQ(run.exit_code, 1) << c.statement;
    const std::string message = "column \"s\": the text is not valid UTF-8 at byte " + std::to_string(c.offset) + "\n";
    EXPECT_NE(run.err.find("(invalid_value)"), std::string::npos) << c.statement << ": " << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << c.statement << ": " << run.err;
    EXPECT_EQ(run.err.find("_history"), std::string::npos) << c.statement << ": " << run.err;
  }
  const testing::ConsoleRun rows = testing::run_zeq({"query", db, "from t", "--format", "json"});
  ASSERT_EQ(rows.exit_code, 0) << rows.err;
  EXPECT_EQ(python_prints(rows.out, "import json,sys; print([r[1:] for r in json.load(sys.stdin)[\"rows\"]])"),
            "[['kept', 1]]\n");
  // The log keeps the failed runs, their raw bytes as U+FFFD.
  const testing::ConsoleRun log = testing::run_zeq({"query", db, "from _history", "--format", "json"});
  ASSERT_EQ(log.exit_code, 0) << log.err;
  EXPECT_EQ(python_prints(log.out,
                          "import json,sys; print(sum(\"ok\\ufffd\" in r[9] for r in json.load(sys.stdin)[\"rows\"]))"),
            "1\n");
}

}  // namespace
}  // namespace zeq
