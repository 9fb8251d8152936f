// zeq query as CSV or Markdown and zeq export as CSV write rows as they are
// read, with or without --max-rows. They must give the bytes recorded in
// streamed_results.expected for every kind of cell (written by a build that
// rendered these formats from the whole query JSON document, a road of its
// own), for rows wider than the first row buffer and for empty results, and
// the streamed road must not grow with the result.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/console_runner.h"
#include "storage/file_test_support.h"
#include "zeq.h"

extern char** environ;

namespace zeq {
namespace {

using testing::ConsoleRun;
using testing::read_file;
using testing::run_zeq;

// Every cell kind the document writes; RichDb puts it in a zone or not.
const char kProgram[] =
    "table/create tag [id: number [autoincrement] name: text weight: number [decimals: 2]]\n"
    "table/create item [\n"
    "  n: number\n"
    "  s: text\n"
    "  ok: bool\n"
    "  day: date\n"
    "  tm: time\n"
    "  at: datetime\n"
    "  at_ms: datetime/ms\n"
    "  at_ns: datetime/ns\n"
    "  place: geo-point\n"
    "  raw: blob\n"
    "  twice: number computed [n * 2]\n"
    "]\n"
    "table/extend item [tag_link: link tag]\n"
    "insert tag [name: \"red, hot\" weight: 1.5]\n"
    "insert tag [name: \"say \\\"hi\\\"\" weight: 2]\n"
    "insert tag [name: \"pipe | and\\ttab\"]\n"
    "insert item [n: 1 s: \"plain\" ok: true day: 2024-02-29 tm: 23:59:59 at: 2024-12-31T23:30:00 "
    "at_ms: 2024-01-01T00:00:00.250 at_ns: 2024-01-01T00:00:00.000000001 place: [47.5, -8.25] raw: x\"00ff10\"]\n"
    "insert item [n: -0 s: \"two\\nlines\\r\\nand CR\" ok: false]\n"
    "insert item [n: 9007199254740993 s: \"\\\"\"]\n"
    "insert item [n: 1E+20 s: \"\"]\n"
    "insert item [n: 1E-200 s: none]\n"
    "insert item [n: 0.1 s: \"caf\\xc3\\xa9 \\\\ back\\\\slash, comma\"]\n"
    "insert item []\n"
    "change item [tag_link: [1 3]] where [n = 1]\n"
    "change item [tag_link: [2]] where [n = 0.1]\n"
    "insert item [n: 123456.789 s: \"tab\\there \\\\ | bar [1 2]\" at: 0001-01-01T00:00:00 ok: true]\n";

const char* const kQueries[] = {
    "from item",
    "from tag",
    "from item show [n twice at place raw]",
    "from item show [half: n / 2 label: upper(s)]",
    "from item follow tag_link",
    "from item where [n > 1000000000000]",
    "from item where [n = 42]",
    "from item sort [n desc] take 3",
    "from tag reduce [count: count()]",
    "table/list",
    "from raw",
};

struct RichDb {
  filetest::ScratchDir dir;
  std::string path = dir.file("r.zeq");
  // zone: a zone that moves the clock, or null for none.
  explicit RichDb(const char* zone = "+05:45") {
    ZeqDb* db = zeq_create(path.c_str());
    EXPECT_NE(db, nullptr);
    if (zone != nullptr) {
      EXPECT_GE(zeq_dsl_exec(db, (std::string("database/zone \"") + zone + "\"").c_str(), -1), 0)
          << zeq_last_error_message(db);
    }
    EXPECT_GE(zeq_dsl_exec_all(db, kProgram, -1), 0) << zeq_last_error_message(db);
    // A blob column read as text may hold bytes that are not UTF-8.
    EXPECT_GE(zeq_dsl_exec(db, "table/create raw [r: blob]", -1), 0) << zeq_last_error_message(db);
    EXPECT_EQ(zeq_set_column_tag(db, "raw", "r", "text"), 0) << zeq_last_error_message(db);
    for (const char* bytes : {"a\xff,b\xc3", "\xe2\x82", "caf\xc3\xa9 \"q\""}) {
      EXPECT_EQ(zeq_row_create(db, "raw"), 0) << zeq_last_error_message(db);
      EXPECT_EQ(zeq_set_blob(db, 0, reinterpret_cast<const uint8_t*>(bytes), std::strlen(bytes)), 0);
      EXPECT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
    }
    EXPECT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
    zeq_close(db);
  }
};

ConsoleRun query(const std::string& db, const std::string& text, const char* format, bool whole_document,
                 int max_text = 0) {
  std::vector<std::string> args = {"query", db, text, "--format", format};
  if (max_text > 0) {
    args.push_back("--max-text");
    args.push_back(std::to_string(max_text));
  }
  if (whole_document) {
    args.push_back("--max-rows");
    args.push_back("100000000");
  }
  return run_zeq(args);
}

// The expected runs, keyed by zone, query, format and text cap: a line
// "== KEY OUT_BYTES ERR_BYTES" and then the two outputs' bytes.
using Expected = std::map<std::string, std::pair<std::string, std::string>>;

std::string expected_key(const std::string& zone, const char* text, const char* format, int max_text) {
  return zone + "|" + text + "|" + format + "|" + std::to_string(max_text);
}

Expected read_expected(const std::string& bytes) {
  Expected runs;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t line_end = bytes.find('\n', at);
    if (bytes.compare(at, 3, "== ") != 0 || line_end == std::string::npos) break;
    const std::string line = bytes.substr(at + 3, line_end - at - 3);
    const size_t err_space = line.rfind(' ');
    const size_t out_space = line.rfind(' ', err_space - 1);
    const size_t out_bytes = std::stoul(line.substr(out_space + 1, err_space - out_space - 1));
    const size_t err_bytes = std::stoul(line.substr(err_space + 1));
    at = line_end + 1;
    runs[line.substr(0, out_space)] = {bytes.substr(at, out_bytes), bytes.substr(at + out_bytes, err_bytes)};
    at += out_bytes + err_bytes + 1;
  }
  return runs;
}

TEST(StreamedResults, EveryCellKindMatchesTheWholeDocument) {
  const std::string expected_path = std::string(ZEQ_CLI_CASES) + "/streamed_results.expected";
  // ZEQ_RECORD_EXPECTED=1 writes the file anew from this build's whole-document runs.
  const bool record = std::getenv("ZEQ_RECORD_EXPECTED") != nullptr;
  const Expected expected = record ? Expected{} : read_expected(read_file(expected_path));
  std::string recorded;
  for (const char* zone : {"+05:45", static_cast<const char*>(nullptr)}) {
    RichDb db(zone);
    const std::string where = zone != nullptr ? zone : "no zone";
    for (const char* text : kQueries) {
      for (const char* format : {"csv", "md"}) {
        for (int max_text : {0, 4}) {
          const std::string key = expected_key(where, text, format, max_text);
          const ConsoleRun whole = query(db.path, text, format, true, max_text);
          if (record) {
            recorded += "== " + key + " " + std::to_string(whole.out.size()) + " " + std::to_string(whole.err.size()) +
                        "\n" + whole.out + whole.err + "\n";
            continue;
          }
          const ConsoleRun streamed = query(db.path, text, format, false, max_text);
          EXPECT_EQ(streamed.exit_code, 0) << key << ": " << streamed.err;
          const auto found = expected.find(key);
          ASSERT_NE(found, expected.end()) << key;
          EXPECT_EQ(streamed.out, found->second.first) << key;
          EXPECT_EQ(streamed.err, found->second.second) << key;
          EXPECT_EQ(whole.out, found->second.first) << key;
          EXPECT_EQ(whole.err, found->second.second) << key;
        }
      }
    }
    // The rows of the first query really hold the edge cells compared above.
    const std::string csv = query(db.path, "from item", "csv", false).out;
    EXPECT_NE(csv.find("\"two\nlines\r\nand CR\""), std::string::npos) << csv;
    EXPECT_NE(csv.find("{}"), std::string::npos) << csv;
    EXPECT_NE(csv.find(zone != nullptr ? "2024-12-31T23:30:00+05:45" : "2024-12-31T23:30:00,"), std::string::npos)
        << csv;
    EXPECT_NE(csv.find("0001-01-01T00:00:00"), std::string::npos) << csv;
    EXPECT_NE(query(db.path, "from raw", "csv", false).out.find("\"a\xEF\xBF\xBD,b\xEF\xBF\xBD\""), std::string::npos);
  }
  if (record) testing::write_file(expected_path, recorded);
}

TEST(StreamedResults, AnExportIsTheStreamedQueryOfItsTable) {
  RichDb db(nullptr);
  for (const char* table : {"item", "tag", "raw"}) {
    const std::string out = db.dir.file(std::string(table) + ".csv");
    const ConsoleRun run = run_zeq({"export", db.path, "--table", table, "--format", "csv", out});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(out), query(db.path, std::string("from ") + table, "csv", true).out) << table;
  }
}

TEST(StreamedResults, AFailingRowLeavesTheFolderAsItWas) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("f.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  // Row 1501 of 2000 divides by zero, long after the first lines were made.
  ASSERT_GE(zeq_dsl_exec(db, "table/create t [x: number inv: number computed [10 / x]]", -1), 0);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(zeq_row_create(db, "t"), 0) << zeq_last_error_message(db);
    ASSERT_EQ(zeq_set_number(db, 0, i == 1500 ? 0 : i + 1), 0);
    ASSERT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  zeq_close(db);
  const std::string old = dir.file("old.csv");
  testing::write_file(old, "old\n");
  const ConsoleRun run = run_zeq({"export", path, "--table", "t", "--format", "csv", old});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("zeq: export failed (arithmetic_error): ", 0), 0u) << run.err;
  EXPECT_EQ(read_file(old), "old\n");
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // the database and the old file, nothing beside them
  const ConsoleRun printed = run_zeq({"query", path, "from t", "--format", "csv"});
  EXPECT_EQ(printed.exit_code, 1);
  EXPECT_EQ(printed.out, "");
}

TEST(StreamedResults, RowsWiderThanTheFirstBufferAndManyColumns) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("w.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  std::string columns;
  for (int i = 0; i < 60; ++i) columns += " c" + std::to_string(i) + ": text";
  ASSERT_GE(zeq_dsl_exec(db, ("table/create w [" + columns + "]").c_str(), -1), 0) << zeq_last_error_message(db);
  // Control bytes take six bytes each in JSON: one row's document form is
  // several times its 64 KiB of cell bytes.
  const std::string controls(1000, '\x01');
  const std::string quotes(1000, '"');
  for (int row = 0; row < 3; ++row) {
    ASSERT_EQ(zeq_row_create(db, "w"), 0) << zeq_last_error_message(db);
    for (int i = 0; i < 60; ++i) {
      const std::string& text = (i + row) % 2 == 0 ? controls : quotes;
      ASSERT_EQ(zeq_set_text(db, i, (text + std::to_string(i)).c_str()), 0) << zeq_last_error_message(db);
    }
    ASSERT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  zeq_close(db);
  for (const char* format : {"csv", "md"}) {
    const ConsoleRun streamed = query(path, "from w", format, false);
    const ConsoleRun whole = query(path, "from w", format, true);
    ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
    EXPECT_GT(streamed.out.size(), 3u * 60u * 1000u) << format;
    EXPECT_EQ(streamed.out, whole.out) << format;
  }
}

// The peak resident size of one zeq run, in KiB.
long peak_kib(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = ZEQ_CLI_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

TEST(StreamedResults, AMillionRowsDoNotGrowTheProcess) {
  filetest::ScratchDir dir;
  const std::string csv = dir.file("m.csv");
  {
    std::ofstream out(csv, std::ios::binary);
    out << "id,note\n";
    for (int i = 1; i <= 1000000; ++i) out << i << ",note " << (i % 977) << "\n";
  }
  const std::string path = dir.file("m.zeq");
  ASSERT_EQ(run_zeq({"create", path}).exit_code, 0);
  const ConsoleRun imported = run_zeq({"import", path, "--table", "m", "--source", "csv", "--path", csv});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  // A scan that reads every cell and answers nothing: what reading the
  // table costs whatever the output.
  const long scan = peak_kib({"query", path, "from m where [note = \"none of them\" or id < 0]", "--format", "csv"});
  const long exported = peak_kib({"export", path, "--table", "m", "--format", "csv", dir.file("m.out.csv")});
  const long printed = peak_kib({"query", path, "from m", "--format", "csv"});
  ASSERT_GT(scan, 0);
  ASSERT_GT(exported, 0);
  ASSERT_GT(printed, 0);
  // The rows' CSV alone is about 15 MiB and their document twice that.
  EXPECT_LT(exported, scan + 12 * 1024) << "scan " << scan << " KiB";
  EXPECT_LT(printed, scan + 16 * 1024) << "scan " << scan << " KiB";
  const std::string text = read_file(dir.file("m.out.csv"));
  EXPECT_EQ(text.substr(0, 10), "id,note\r\n1");
  const std::string last = "\r\n1000000,note 529\r\n";
  ASSERT_GT(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

}  // namespace
}  // namespace zeq
