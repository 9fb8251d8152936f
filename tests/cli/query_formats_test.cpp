// zeq query's four formats over rows made through the row builder: the CSV
// parsed back by Python's csv and the Markdown table split back into cells,
// each compared with the rows of the JSON document of the same query.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cli/console_runner.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

// Each test first builds a RowsDb, whose constructor writes eight rows into a scratch file,
// commits and closes it; the test then reads that file by path through console runs. query()
// serves runs that must succeed, while tests that expect a failure, a note or other options call
// run_zeq themselves. Two tests hand captured outputs to python(), which answers "same" or prints
// both sides; the rest compare with text written by hand.
struct RowsDb {
  filetest::ScratchDir dir;
  // Declared after dir, because members are initialised in declaration order and this initialiser
  // calls dir.file().
  std::string path = dir.file("q.zeq");
  RowsDb() {
    ZeqDb* db = zeq_create(path.c_str());
    EXPECT_NE(db, nullptr);
    EXPECT_GE(zeq_dsl_exec(db, "table/create t [n: number s: text b: bool]", -1), 0) << zeq_last_error_message(db);
    // After the plain first text, each row holds something a writer can get wrong: a comma,
    // quotes, a line feed, a pipe, a lone quote, no value at all, and a two-byte UTF-8 letter. A
    // null s is stored as none, not as an empty text.
    const struct {
      double n;
      const char* s;
      int b;
    } rows[] = {{1, "plain", 1},      {2.5, "a,b", 0}, {-3, "say \"hi\"", 1}, {4, "two\nlines", 0},
                {5, "bar | pipe", 1}, {6, "\"", 0},    {7, nullptr, 1},       {8, "caf\xC3\xA9", 0}};
    for (const auto& r : rows) {
      EXPECT_EQ(zeq_row_create(db, "t"), 0) << zeq_last_error_message(db);
      EXPECT_EQ(zeq_set_number(db, 0, r.n), 0);
      if (r.s != nullptr) {
        EXPECT_EQ(zeq_set_text(db, 1, r.s), 0);
      } else {
        EXPECT_EQ(zeq_set_none(db, 1), 0);
      }
      EXPECT_EQ(zeq_set_bool(db, 2, r.b), 0);
      EXPECT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
    }
    // The console opens the file by its path later, so the rows are committed and the handle
    // closed before the constructor ends.
    EXPECT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
    zeq_close(db);
  }
  std::string query(const char* format, const char* text = "from t") {
    const testing::ConsoleRun run = testing::run_zeq({"query", path, text, "--format", format});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
};

std::string python(const std::string& script, const std::string& a, const std::string& b) {
  filetest::ScratchDir dir;
  const std::string pa = dir.file("a"), pb = dir.file("b"), ps = dir.file("s.py");
  // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
  // file before Python opens it. Binary mode keeps CRLF and LF as the console wrote them.
  std::ofstream(pa, std::ios::binary) << a;
  std::ofstream(pb, std::ios::binary) << b;
  std::ofstream(ps) << script;
  // Standard error joins the output, so a Python traceback comes back in the string and cannot
  // equal "same". A pipe that fails to open leaves the string empty, which fails the comparison
  // too.
  FILE* pipe = popen((std::string(ZEQ_PYTHON) + " " + ps + " " + pa + " " + pb + " 2>&1").c_str(), "r");
  std::string out;
  char line[4096];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// The JSON cells as the two text formats write them: null empty, bools and
// numbers their JSON text, strings as they are.
constexpr char kCells[] =
    "import json, sys, csv, io, collections\n"
    "doc = json.load(open(sys.argv[1], encoding='utf-8'), object_pairs_hook=collections.OrderedDict)\n"
    "def cell(v):\n"
    "    if v is None: return ''\n"
    "    if v is True: return 'true'\n"
    "    if v is False: return 'false'\n"
    "    if isinstance(v, str): return v\n"
    "    return json.dumps(v)\n"
    "names = [c['name'] for c in doc['columns']]\n"
    "rows = [[cell(v) for v in r] for r in doc['rows']]\n";

TEST(QueryFormats, CsvReadsBackAsTheJsonRows) {
  RowsDb db;
  const std::string json = db.query("json");
  const std::string csv = db.query("csv");
  // Python's csv reader takes either line ending, so the parsed comparison below would pass with
  // bare line feeds. No row holds a CRLF itself, so finding one shows a record ending.
  EXPECT_NE(csv.find("\r\n"), std::string::npos);
  const std::string out = python(std::string(kCells) +
                                     "got = list(csv.reader(io.open(sys.argv[2], newline='', encoding='utf-8')))\n"
                                     "print('same' if got == [names] + rows else repr((got, [names] + rows)))\n",
                                 json, csv);
  EXPECT_EQ(out, "same\n");
}

TEST(QueryFormats, MarkdownCellsAreTheJsonRowsEscaped) {
  RowsDb db;
  const std::string json = db.query("json");
  const std::string md = db.query("md");
  // Whole lines are compared: "two\nlines" must come out as "two lines" and "bar | pipe" with a
  // backslash before its pipe. The extra empty string in want stands for the final line feed,
  // which leaves one empty piece after the split.
  const std::string out =
      python(std::string(kCells) +
                 "def md(t): return t.replace('\\n', ' ').replace('\\r', ' ').replace('|', '\\\\|')\n"
                 "want = ['| ' + ' | '.join(md(n) for n in names) + ' |', '|' + ' --- |' * len(names)]\n"
                 "want += ['| ' + ' | '.join(md(c) for c in r) + ' |' for r in rows]\n"
                 "got = open(sys.argv[2], encoding='utf-8').read().split('\\n')\n"
                 "print('same' if got == want + [''] else repr((got, want)))\n",
             json, md);
  EXPECT_EQ(out, "same\n");
}

TEST(QueryFormats, EdgeCellsByHand) {
  RowsDb db;
  const std::string csv = db.query("csv", "from t where [n = 6 or n = 4]");
  // Rows come in table order, not in the order of the condition. The lone quote is written as
  // four: one opening, two for the quote itself, one closing.
  EXPECT_EQ(csv, "n,s,b\r\n4,\"two\nlines\",false\r\n6,\"\"\"\",false\r\n");
  EXPECT_EQ(db.query("csv", "from t where [n > 100]"), "n,s,b\r\n");
  EXPECT_EQ(db.query("md", "from t where [n > 100]"), "| n | s | b |\n| --- | --- | --- |\n");
  EXPECT_EQ(db.query("md", "from t where [n = 5]"),
            "| n | s | b |\n| --- | --- | --- |\n| 5 | bar \\| pipe | true |\n");
}

TEST(QueryFormats, TheTableNoteAndAFullDisk) {
  RowsDb db;
  const testing::ConsoleRun run = testing::run_zeq({"query", db.path, "from t take 1", "--max-rows", "1"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "zeq: note: --max-rows/--max-text apply to json/csv/md output; ignored for table\n");
  EXPECT_NE(run.out.find("plain"), std::string::npos) << run.out;
  // Writes to /dev/full fail for lack of space, so each format has to notice the failed write and
  // turn it into exit code 1.
  for (const char* format : {"table", "json", "csv", "md"}) {
    const testing::ConsoleRun full = testing::run_zeq({"query", db.path, "from t", "--format", format}, "/dev/full");
    EXPECT_EQ(full.exit_code, 1) << format;
    EXPECT_EQ(full.err, "zeq: write error on standard output\n") << format;
  }
}

TEST(QueryFormats, MaxRowsAndTheBudget) {
  RowsDb db;
  const testing::ConsoleRun two = testing::run_zeq({"query", db.path, "from t", "--format", "csv", "--max-rows", "2"});
  EXPECT_EQ(two.out, "n,s,b\r\n1,plain,true\r\n2.5,\"a,b\",false\r\n");
  const testing::ConsoleRun over = testing::run_zeq({"query", db.path, "from t", "--budget", "3"});
  EXPECT_EQ(over.exit_code, 1);
  // rfind with position 0 tests for a prefix only, leaving the rest of the message free.
  EXPECT_EQ(over.err.rfind("zeq: query failed (query_budget_exceeded): ", 0), 0u) << over.err;
}

TEST(QueryPreview, SummarisesAndWritesNothing) {
  RowsDb db;
  const testing::ConsoleRun run = testing::run_zeq({"query", db.path, "  preview insert t [n: 9 s: \"new\" b: true]"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string summary = "1 row would be added - nothing was written\n";
  // Guards the subtraction below: with a shorter output the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(run.out.size(), summary.size());
  EXPECT_EQ(run.out.substr(run.out.size() - summary.size()), summary) << run.out;
  EXPECT_EQ(db.query("csv", "from t where [n = 9]"), "n,s,b\r\n");
  // "Preview" is no preview for the console: the text goes to the query
  // path over a read-only handle, and no summary line follows.
  const testing::ConsoleRun upper = testing::run_zeq({"query", db.path, "Preview insert t [n: 10]"});
  EXPECT_EQ(upper.out.find("nothing was written"), std::string::npos) << upper.out;
  EXPECT_EQ(db.query("csv", "from t where [n = 10]"), "n,s,b\r\n");
}

// Two statements in one query: the hint names the console command that
// runs a program, not the host's C call.
TEST(QueryHints, TwoStatementsPointAtAProgramFile) {
  RowsDb db;
  const testing::ConsoleRun run = testing::run_zeq({"query", db.path, "from t\nfrom t"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "zeq: query failed (invalid_argument): parse error: unexpected trailing input at line 2 col 1 (a program "
            "of several statements runs with zeq exec <db.zeq> --file FILE.zeq)\n  expected: where sort take show "
            "follow with attach append reduce group\n");
  EXPECT_EQ(run.err.find("zeq_dsl"), std::string::npos);
}

}  // namespace
}  // namespace zeq
