// CSV files imported through zeq_csv_import as a host calls it: files that
// Python's csv module writes under every quoting rule read back as Python
// reads them, streamed imports equal whole ones, every conflict policy, the
// markers, the rollback of a failed import, and malformed or oversized
// files refused with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "import_support.h"
#include "core/memory.h"
#include "loader/csv/csv_import.h"
#include "loader/files/loader_file.h"
#include "stats/stats_build.h"
#include "stats/stats_manager.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq::importtest {
namespace {

using stmttest::ScratchDir;

ZeqCsvImportOptions create_options() {
  ZeqCsvImportOptions o;
  std::memset(&o, 0, sizeof o);
  o.version = 1;
  o.header = 2;
  o.create_if_missing = 1;
  return o;
}

class CsvImport : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = zeq_create(dir_.file("i.zeq").c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    csv_set_stream_limits(CsvStreamLimits{});
    zeq_close(db_);
  }
  std::string file(const std::string& bytes) {
    const std::string path = dir_.file("f" + std::to_string(++files_) + ".csv");
    zeq::testing::write_file(path, bytes);
    return path;
  }
  int32_t import(const std::string& bytes, const char* table, const ZeqCsvImportOptions* options,
                 const std::vector<ZeqColumnSpec>& specs = {}) {
    std::memset(&report_, 0x33, sizeof report_);
    path_ = file(bytes);
    return zeq_csv_import(db_, path_.c_str(), table, specs.empty() ? nullptr : specs.data(),
                          static_cast<int32_t>(specs.size()), options, &report_);
  }
  // The message with "@" standing for the last file's path as messages show it.
  std::string shown(const std::string& message, const std::string& path = "") const {
    char cut[72];
    loader_path_for_message(path.empty() ? path_.c_str() : path.c_str(), cut, sizeof cut);
    std::string text = message;
    const size_t at = text.find('@');
    if (at != std::string::npos) text.replace(at, 1, cut);
    return text;
  }
  int64_t exec(const std::string& text) { return zeq_dsl_exec(db_, text.c_str(), -1); }
  std::vector<std::string> rows(const std::string& query) {
    return query_rows(reinterpret_cast<DatabaseHandle*>(db_), query);
  }
  bool exists(const char* table) { return table_exists(reinterpret_cast<DatabaseHandle*>(db_), table); }
  ScratchDir dir_;
  ZeqDb* db_ = nullptr;
  ZeqImportReport report_;
  std::string path_;
  int files_ = 0;
};

TEST_F(CsvImport, CreatesTheTableFromItsAnalysis) {
  const ZeqCsvImportOptions o = create_options();
  ASSERT_EQ(import("name,born,score,ok\nAda,1815-12-10,36.5,yes\n\"Hopper, Grace\",1906-12-09,85,no\n", "people", &o),
            0)
      << zeq_last_error_message(db_);
  EXPECT_EQ(report_.rows_read, 2u);
  EXPECT_EQ(report_.rows_written, 2u);
  EXPECT_EQ(report_.rows_skipped, 0u);
  EXPECT_EQ(report_.error_row, 0);
  EXPECT_EQ(report_.error_column, -1);
  EXPECT_STREQ(report_.message, "");
  EXPECT_EQ(rows("from people show [name born score ok]"),
            (std::vector<std::string>{"Ada|1815-12-10|36.5|true", "Hopper, Grace|1906-12-09|85|false"}));
  EXPECT_EQ(zeq_last_error(db_), 0);
}

// Python writes every quoting rule and line end; its reader's view of each
// file is the oracle for ours.
TEST_F(CsvImport, FilesWrittenByPythonReadBackAsPythonReadsThem) {
  const char kWrite[] = R"PY(
import csv, sys
out = sys.argv[2]
rows = [
    ['a', 'b', 'c'],
    ['plain', 'with,comma', 'with "quotes"'],
    ['line\nfeed', 'cr\rlf\r\n', ' padded '],
    ['caf\u00e9 \u65e5\u672c \U0001F600', '', '""'],
    ['12', '-3.5', 'x;y|z\tw'],
    ['', '', ''],
]
modes = [('minimal', csv.QUOTE_MINIMAL, '\r\n'), ('all', csv.QUOTE_ALL, '\n'),
         ('nonnumeric', csv.QUOTE_NONNUMERIC, '\r\n'), ('strings', csv.QUOTE_MINIMAL, '\n')]
for name, mode, end in modes:
    with open(out + '.' + name, 'w', newline='', encoding='utf-8') as f:
        csv.writer(f, quoting=mode, lineterminator=end).writerows(rows)
for name, _, _ in modes:
    with open(out + '.' + name, newline='', encoding='utf-8') as f:
        for record in list(csv.reader(f))[1:]:
            print(name + '\t' + '\t'.join(v.encode('unicode_escape').decode('ascii') for v in record))
)PY";
  const std::string base = dir_.file("py");
  const std::vector<std::string> expected = zeq::testing::run_python_over("csv_write", kWrite, "", base);
  ASSERT_EQ(expected.size(), 20u);
  for (const char* mode : {"minimal", "all", "nonnumeric", "strings"}) {
    ZeqColumnSpec specs[3] = {spec("a", 7, 0), spec("b", 7, 1), spec("c", 7, 2)};
    ZeqCsvImportOptions o = create_options();
    o.header = 1;
    const std::string table = std::string("t_") + mode;
    ASSERT_EQ(zeq_csv_import(db_, (base + "." + mode).c_str(), table.c_str(), specs, 3, &o, &report_), 0)
        << mode << ": " << zeq_last_error_message(db_);
    EXPECT_EQ(report_.rows_written, 5u) << mode;
    const std::string py = std::string(ZEQ_PYTHON) + " -c \"import sys; print(repr(sys.argv))\"";
    std::vector<std::string> ours;
    for (const std::string& line : rows("from " + table + " show [a b c]")) {
      // The same escaping as the Python side, none read as the empty text.
      std::string escaped = std::string(mode);
      size_t start = 0;
      for (int field = 0; field < 3; ++field) {
        const size_t bar = field < 2 ? line.find('|', start) : line.size();
        std::string v = line.substr(start, bar - start);
        start = bar + 1;
        if (v == "~") v.clear();
        std::string e;
        for (unsigned char ch : v) {
          if (ch == '\n') e += "\\n";
          else if (ch == '\r') e += "\\r";
          else if (ch == '\t') e += "\\t";
          else if (ch == '\\') e += "\\\\";
          else e += static_cast<char>(ch);
        }
        escaped += "\t" + e;
      }
      ours.push_back(escaped);
    }
    std::vector<std::string> theirs;
    for (const std::string& line : expected) {
      if (line.rfind(std::string(mode) + "\t", 0) == 0) theirs.push_back(line);
    }
    // Python escapes non-ASCII; compare the ASCII rows exactly and the
    // non-ASCII row by its UTF-8 text.
    ASSERT_EQ(ours.size(), theirs.size()) << mode;
    for (size_t i = 0; i < ours.size(); ++i) {
      if (theirs[i].find("\\x") != std::string::npos || theirs[i].find("\\u") != std::string::npos ||
          theirs[i].find("\\U") != std::string::npos) {
        EXPECT_EQ(ours[i], std::string(mode) + "\tcaf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\t\t\"\"");
      } else {
        EXPECT_EQ(ours[i], theirs[i]) << mode << " row " << i;
      }
    }
  }
}

TEST_F(CsvImport, EdgesOfRecords) {
  ZeqCsvImportOptions o = create_options();
  ASSERT_EQ(import("a,b\n1,x\n\n2,y\n", "t", &o), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.rows_written, 3u);  // the blank line is a row of untouched cells
  EXPECT_EQ(rows("from t show [a b]"), (std::vector<std::string>{"1|x", "~|~", "2|y"}));
  // With a header and a single line nothing is read.
  o.header = 1;
  ASSERT_EQ(import("x,y", "one", &o), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.rows_read, 0u);
  // More fields than mapped count as adjustments; fewer leave cells untouched.
  o.header = 0;
  std::vector<ZeqColumnSpec> specs = {spec("p", 4, 0), spec("q", 4, 1)};
  ASSERT_EQ(import("1,2,3,4\n5\n6,7\n", "wide", &o, specs), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.adjustments, 1u);
  EXPECT_EQ(rows("from wide show [p q]"), (std::vector<std::string>{"1|2", "5|~", "6|7"}));
}

TEST_F(CsvImport, MarkersAndEmptyFields) {
  ASSERT_GE(exec("table/create m [id: number [autoincrement] a: text b: text]"), 0);
  ASSERT_GE(exec("insert m [a: \"old\" b: \"old\"]"), 0);
  ZeqCsvImportOptions o = create_options();
  o.header = 1;
  o.conflict_policy = ZEQ_CONFLICT_UPDATE_ID;
  o.none_marker = "NULL";
  o.ignore_marker = "-";
  const std::vector<ZeqColumnSpec> specs = {spec("id", 1, 0), spec("a", 4, 1), spec("b", 4, 2)};
  ASSERT_EQ(import("id,a,b\n1,,NULL\n", "m", &o, specs), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(rows("from m show [a b]"), (std::vector<std::string>{"old|~"}));
  ASSERT_EQ(import("id,a,b\n1,-,new\n", "m", &o, specs), 0);
  EXPECT_EQ(rows("from m show [a b]"), (std::vector<std::string>{"old|new"}));
  o.empty_as_none = 1;
  ASSERT_EQ(import("id,a,b\n1,,-\n", "m", &o, specs), 0);
  EXPECT_EQ(rows("from m show [a b]"), (std::vector<std::string>{"~|new"}));
  EXPECT_EQ(report_.rows_written, 1u);
}

TEST_F(CsvImport, EveryConflictPolicy) {
  const struct {
    uint32_t policy;
    const char* key;
    std::vector<std::string> expected;
    uint64_t written, skipped;
  } cases[] = {
      {0, nullptr, {"1|a|10", "2|b|20", "3|b|99", "4|c|30"}, 2, 0},
      {1, nullptr, {"1|a|10", "2|b|20", "3|b|99", "4|c|30"}, 2, 0},
      {2, nullptr, {"1|a|10", "2|b|99", "3|c|30"}, 2, 0},
      {3, nullptr, {"1|a|10", "2|b|20", "3|c|30"}, 1, 1},
      {4, "name", {"1|a|10", "2|b|99", "3|c|30"}, 2, 0},
      {5, "name", {"1|a|10", "2|b|20", "3|c|30"}, 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string table = "p" + std::to_string(n++);
    ASSERT_GE(exec("table/create " + table + " [id: number [autoincrement] name: text v: number]"), 0);
    ASSERT_GE(exec("insert " + table + " [name: \"a\" v: 10]"), 0);
    ASSERT_GE(exec("insert " + table + " [name: \"b\" v: 20]"), 0);
    ZeqCsvImportOptions o = create_options();
    o.header = 1;
    o.conflict_policy = c.policy;
    o.key_column = c.key;
    std::vector<ZeqColumnSpec> specs = {spec("name", 4, 1), spec("v", 1, 2)};
    if (c.policy == 2 || c.policy == 3) specs.push_back(spec("id", 1, 0));
    ASSERT_EQ(import("id,name,v\n2,b,99\n3,c,30\n", table.c_str(), &o, specs), 0)
        << c.policy << ": " << zeq_last_error_message(db_);
    EXPECT_EQ(rows("from " + table + " show [id name v]"), c.expected) << c.policy;
    EXPECT_EQ(report_.rows_written, c.written) << c.policy;
    EXPECT_EQ(report_.rows_skipped, c.skipped) << c.policy;
  }
  // An id of a row that does not exist yet makes a new row under policy 2.
  ZeqCsvImportOptions o = create_options();
  o.header = 1;
  o.conflict_policy = 2;
  ASSERT_EQ(import("id,name,v\n12,z,1\n", "p2", &o, {spec("id", 1, 0), spec("name", 4, 1), spec("v", 1, 2)}), 0);
  EXPECT_EQ(rows("from p2 where [id = 12] show [name]"), (std::vector<std::string>{"z"}));
}

TEST_F(CsvImport, WidthsAndBlobTags) {
  ZeqCsvImportOptions o = create_options();
  o.header = 1;
  const std::string text = "short,data\n" + std::string(20, 's') + ",aGVsbG8=\n";
  ZeqColumnSpec data = spec("data", 14, 1);
  data.blob_encoding = 3;
  ASSERT_EQ(import(text, "wide", &o, {spec("short", 4, 0), data}), 0) << zeq_last_error_message(db_);
  o.text_widths = 1;
  EXPECT_EQ(import(text, "narrow", &o, {spec("short", 4, 0), data}), -11406);
  EXPECT_FALSE(exists("narrow"));
  o.text_widths = 0;
  o.tag_blob_columns = 1;
  ASSERT_EQ(import(text, "tagged", &o, {spec("short", 4, 0), data}), 0) << zeq_last_error_message(db_);
  char tag[32] = {};
  ASSERT_GE(zeq_get_column_tag(db_, "tagged", "data", tag, sizeof tag), 0);
  EXPECT_STREQ(tag, "bin");
  ASSERT_GE(zeq_get_column_tag(db_, "wide", "data", tag, sizeof tag), 0);
  EXPECT_STREQ(tag, "");
  EXPECT_EQ(rows("from tagged show [short]"), (std::vector<std::string>{std::string(20, 's')}));
}

TEST_F(CsvImport, KeyColumnFaultsAreNamed) {
  ASSERT_GE(exec("table/create k [name: text v: number flag: bool]"), 0);
  const struct {
    const char* key;
    int32_t result;
    const char* message;
  } cases[] = {
      {nullptr, -10001, "csv import: *_key conflict policy requires key_column"},
      {"", -10001, "csv import: *_key conflict policy requires key_column"},
      {"nope", -11302, "csv import: key_column not found in target table"},
      {"flag", -11401, "csv import: key_column type must be text, number or date"},
      {"v", -10001, "csv import: key_column is not among the imported columns"},
  };
  for (const auto& c : cases) {
    ZeqCsvImportOptions o = create_options();
    o.conflict_policy = 4;
    o.key_column = c.key;
    EXPECT_EQ(import("name,flag\nx,yes\n", "k", &o, {spec("name", 4, 0), spec("flag", 3, 1)}), c.result)
        << (c.key ? c.key : "(null)");
    EXPECT_STREQ(zeq_last_error_message(db_), c.message);
  }
}

TEST_F(CsvImport, TargetRules) {
  ZeqCsvImportOptions o = create_options();
  o.create_if_missing = 0;
  EXPECT_EQ(import("a\n1\n", "absent", &o), -11301);
  EXPECT_STREQ(zeq_last_error_message(db_), "csv import: target table does not exist");
  EXPECT_EQ(import("a\n1\n", "absent", nullptr), -11301);
  ASSERT_GE(exec("table/create here [a: number]"), 0);
  o.fail_if_exists = 1;
  EXPECT_EQ(import("a\n1\n", "here", &o), -10003);
  EXPECT_STREQ(zeq_last_error_message(db_), "csv import: target table already exists");
  EXPECT_EQ(zeq_csv_import(db_, dir_.file("none.csv").c_str(), "here", nullptr, 0, nullptr, &report_), -10010);
  // Spec names are legalised before they are looked for; one that is still
  // not a column is named by its spec position.
  o.fail_if_exists = 0;
  o.header = 1;
  ASSERT_GE(exec("table/create named [first_name: text]"), 0);
  ASSERT_EQ(import("first name\nAda\n", "named", &o, {spec("first name", 4, 0)}), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(import("first name,x\nAda,1\n", "named", &o, {spec("first name", 4, 0), spec("other", 1, 1)}), -11302);
  EXPECT_STREQ(zeq_last_error_message(db_), "csv import: target column not found");
  EXPECT_EQ(report_.error_row, 0);
  EXPECT_EQ(report_.error_column, 1);
  EXPECT_EQ(rows("from named show [first_name]"), (std::vector<std::string>{"Ada"}));
}

TEST_F(CsvImport, AFailingRowRollsBackEverything) {
  ZeqCsvImportOptions o = create_options();
  std::string text = "n,label\n";
  for (int i = 1; i <= 600; ++i) text += std::to_string(i) + ",x\n";
  text += "oops,y\n";
  const std::vector<ZeqColumnSpec> specs = {spec("n", 1, 0), spec("label", 4, 1)};
  o.header = 1;
  EXPECT_EQ(import(text, "created", &o, specs), -11406);
  EXPECT_FALSE(exists("created"));
  EXPECT_EQ(report_.error_row, 601);
  EXPECT_EQ(report_.error_column, 0);
  // The header is line 1: the record 601 stands on line 602.
  EXPECT_STREQ(report_.message,
               "csv import: line 602, column \"n\": \"oops\" is not a number - import stopped (load the column as "
               "text: zeq import --type n=text, or leave it out: --skip n)");
  ASSERT_GE(exec("table/create kept [n: number label: text]"), 0);
  ASSERT_GE(exec("insert kept [n: 0 label: \"before\"]"), 0);
  EXPECT_EQ(import(text, "kept", &o, specs), -11406);
  // A table that was there keeps its column types: only leaving the column out helps.
  EXPECT_STREQ(report_.message,
               "csv import: line 602, column \"n\": \"oops\" is not a number - import stopped (the table's column "
               "keeps its type: leave the column out with zeq import --skip n)");
  EXPECT_EQ(rows("from kept show [n label]"), (std::vector<std::string>{"0|before"}));
  // Policy 2 stores none for the bad value and counts it.
  o.bad_value_policy = 2;
  ASSERT_EQ(import(text, "kept", &o, specs), 0);
  EXPECT_EQ(report_.rows_written, 601u);
  EXPECT_EQ(report_.adjustments, 1u);
  o.bad_value_policy = 1;
  ASSERT_EQ(import(text, "kept", &o, specs), 0);
  EXPECT_EQ(report_.rows_skipped, 1u);
}

// A delimiter byte past ASCII cuts characters apart: the pieces are no
// UTF-8 and are refused as values, though the file as a whole was well-formed.
TEST_F(CsvImport, ADelimiterInsideACharacterLeavesNoBrokenText) {
  ZeqCsvImportOptions o = create_options();
  o.header = 0;
  o.delimiter = 0xC3;
  // "a" and then a continuation byte and "x": no character can start so.
  const std::string text =
      "a\xc3\xa9"
      "x\nc\xc3\xa9"
      "y\n";
  EXPECT_EQ(import(text, "cut", &o, {spec("left", 7, 0), spec("right", 7, 1)}), -11406);
  EXPECT_FALSE(exists("cut"));
  o.bad_value_policy = 2;
  ASSERT_EQ(import(text, "cut", &o, {spec("left", 7, 0), spec("right", 7, 1)}), 0);
  EXPECT_EQ(report_.adjustments, 2u);
  EXPECT_EQ(rows("from cut show [left right]"), (std::vector<std::string>{"a|~", "c|~"}));
}

// A spec that asks for rounding stores numbers of more than 16 significant
// digits rounded and counts them; under the update-by-key policy a second
// import of the same file finds each row by its rounded key.
TEST_F(CsvImport, RoundedNumbersAreCountedAndKeyTheirRows) {
  ZeqCsvImportOptions o = create_options();
  o.header = 1;
  std::vector<ZeqColumnSpec> specs = {spec("lat", 1, 0), spec("name", 4, 1)};
  const std::string text = "lat,name\n52.520008000000001,Berlin\n-0.18065000000000001,Quito\n1.5,exact\n";
  EXPECT_EQ(import(text, "places", &o, specs), -11406);
  specs[0].round_number = 1;
  ASSERT_EQ(import(text, "places", &o, specs), 0) << report_.message;
  EXPECT_EQ(report_.rounded_cells, 2u);
  EXPECT_EQ(report_.adjustments, 0u);
  o.conflict_policy = 4;
  o.key_column = "lat";
  ASSERT_EQ(import("lat,name\n52.520008000000001,Berlin again\n", "places", &o, specs), 0) << report_.message;
  EXPECT_EQ(report_.rows_written, 1u);
  EXPECT_EQ(rows("from places sort [lat asc] show [lat name]"),
            (std::vector<std::string>{"-0.18065|Quito", "1.5|exact", "52.520008|Berlin again"}));
}

TEST_F(CsvImport, OversizedValuesNameTheirLimit) {
  ZeqCsvImportOptions o = create_options();
  o.header = 1;
  const std::string big(2000, 'v');
  EXPECT_EQ(import("note\n" + big + "\n", "notes", &o, {spec("note", 7, 0)}), -11406);
  EXPECT_STREQ(report_.message,
               "csv import: line 2, column \"note\": the value is 2000 bytes, over the 1024-byte text limit - import "
               "stopped (load the column into a blob: zeq import --blob note, or leave it out: --skip note)");
  EXPECT_STREQ(zeq_last_error_message(db_), report_.message);
  o.bad_value_policy = 2;
  ASSERT_EQ(import("note\n" + big + "\n", "notes", &o, {spec("note", 7, 0)}), 0);
  EXPECT_EQ(report_.adjustments, 1u);
  // A field of 10 MB in a number column.
  o.bad_value_policy = 0;
  const std::string huge(10 * 1000 * 1000, '7');
  EXPECT_EQ(import("n\n\"" + huge + "x\"\n", "nums", &o, {spec("n", 1, 0)}), -11406);
  EXPECT_EQ(std::string(report_.message),
            "csv import: line 2, column \"n\": \"" + std::string(40, '7') +
                "...\" is not a number - import stopped (load the column as text: zeq import --type n=text, or leave "
                "it out: --skip n)");
  EXPECT_FALSE(exists("nums"));
}

TEST_F(CsvImport, MalformedFilesNameTheLineAndByte) {
  const std::string utf16 = std::string("\xff\xfe", 2) + std::string("a\0,\0b\0\n\0\"\0x\0\"\0y\0", 16);
  const struct {
    std::string text;
    int32_t result;
    const char* message;
    int64_t row;
    int32_t column;
  } cases[] = {
      {"a,b\n1,2\n3,\"open\n", -13201,
       "csv import: malformed quoting in @: the quoted field that opens at line 3, byte offset 10 is never closed "
       "(close it; inside it write a quote twice)",
       2, 1},
      {"a,b\n1,2\n\"x\"y,2\n", -13201,
       "csv import: malformed quoting in @ at line 3, byte offset 11: a closing quote must be followed by the "
       "delimiter or a line end (inside a quoted field write a quote twice)",
       2, -1},
      {"a,b\n\"1\n2\",\"3\"\"4\"5\n", -13201,
       "csv import: malformed quoting in @ at line 3, byte offset 16: a closing quote must be followed by the "
       "delimiter or a line end (inside a quoted field write a quote twice)",
       1, 1},
      // A UTF-16 file is read whole as UTF-8: the offset is the file's own.
      {utf16, -13201,
       "csv import: malformed quoting in @ at line 2, byte offset 16: a closing quote must be followed by the "
       "delimiter or a line end (inside a quoted field write a quote twice)",
       1, -1},
      {"a,b\n1,\xc3\x28\n", -13201,
       "csv import: @ is not UTF-8: byte 0xC3 at line 2, byte offset 6 - the file must be UTF-8, or UTF-16 with a "
       "byte-order mark (convert it first)",
       0, -1},
      {std::string("a,b\n1,x\0y\n", 10), -13201,
       "csv import: @ holds a NUL byte at line 2, byte offset 7 - the file must be UTF-8 text, or UTF-16 with a "
       "byte-order mark",
       0, -1},
      {"", -13201, "csv import: @ is empty (0 bytes) - there is nothing to import", 0, -1},
  };
  for (const auto& c : cases) {
    ZeqCsvImportOptions o = create_options();
    o.header = 1;
    EXPECT_EQ(import(c.text, "bad", &o, {spec("a", 4, 0), spec("b", 4, 1)}), c.result) << c.text;
    EXPECT_EQ(zeq_last_error_message(db_), shown(c.message)) << c.text;
    if (c.row > 0) {
      EXPECT_EQ(report_.error_row, c.row) << c.text;
      EXPECT_EQ(report_.error_column, c.column) << c.text;
      EXPECT_EQ(report_.message, shown(c.message));
    }
    EXPECT_FALSE(exists("bad"));
  }
  ZeqCsvImportOptions o = create_options();
  const std::string absent = dir_.file("absent.csv");
  EXPECT_EQ(zeq_csv_import(db_, absent.c_str(), "bad", nullptr, 0, &o, &report_), -10010);
  EXPECT_EQ(zeq_last_error_message(db_), shown("csv analyze: no such file: @", absent));
  const std::vector<ZeqColumnSpec> specs = {spec("a", 4, 0)};
  EXPECT_EQ(zeq_csv_import(db_, absent.c_str(), "bad", specs.data(), 1, &o, &report_), -10010);
  EXPECT_EQ(zeq_last_error_message(db_), shown("csv import: no such file: @", absent));
}

// A field past the file's last column is a bad value of its record, under
// each bad-value policy, wherever the window cuts the file; an empty one
// loses nothing and passes.
TEST_F(CsvImport, FieldsPastTheLastColumnAreBadValues) {
  std::string text = "a,b,c\n";
  for (int i = 0; i < 3000; ++i) {
    text += std::to_string(i) + (i % 500 == 7 ? ",\"x\ny\",z,extra,more\n" : i % 3 == 0 ? ",p,q,\n" : ",p,q\n");
  }
  const std::vector<ZeqColumnSpec> specs = {spec("a", 1, 0), spec("b", 4, 1), spec("c", 4, 2)};
  for (uint64_t window : {0u, 4096u, 4101u}) {
    csv_set_stream_limits(CsvStreamLimits{window == 0 ? 0u : 1u, window, 1 << 20});
    ZeqCsvImportOptions o = create_options();
    o.header = 1;
    EXPECT_EQ(import(text, "stop", &o, specs), -13201) << window;
    EXPECT_EQ(zeq_last_error_message(db_),
              shown("csv import: line 9 of @ has 5 fields, but the file has 3 columns - import stopped (quote a "
                    "value that holds the delimiter, or remove the extra values)"))
        << window;
    EXPECT_EQ(report_.error_row, 8);
    EXPECT_EQ(report_.error_column, 3);
    EXPECT_FALSE(exists("stop"));
    o.bad_value_policy = 1;
    ASSERT_EQ(import(text, "skipped", &o, specs), 0) << zeq_last_error_message(db_);
    EXPECT_EQ(report_.rows_read, 3000u);
    EXPECT_EQ(report_.rows_written, 2994u);
    EXPECT_EQ(report_.rows_skipped, 6u);
    EXPECT_EQ(rows("from skipped where [a = 7]"), std::vector<std::string>{});
    for (int policy : {2, 3}) {
      o.bad_value_policy = policy;
      const std::string table = "keep" + std::to_string(policy);
      ASSERT_EQ(import(text, table.c_str(), &o, specs), 0) << zeq_last_error_message(db_);
      EXPECT_EQ(report_.rows_written, 3000u);
      EXPECT_EQ(report_.rows_skipped, 0u);
      // The records with an empty field past the columns count too.
      EXPECT_EQ(report_.adjustments, 1004u);
      EXPECT_EQ(rows("from " + table + " where [a = 507] show [a b c]"), std::vector<std::string>{"507|x\ny|z"});
    }
    ASSERT_GE(exec("table/drop skipped"), 0);
    ASSERT_GE(exec("table/drop keep2"), 0);
    ASSERT_GE(exec("table/drop keep3"), 0);
  }
  // Without a header the first record sets the count.
  ZeqCsvImportOptions o = create_options();
  o.header = 0;
  EXPECT_EQ(import("1,2\n3,4\n5,6,7\n", "bare", &o), -13201);
  EXPECT_EQ(zeq_last_error_message(db_),
            shown("csv import: line 3 of @ has 3 fields, but the file has 2 columns - import stopped (quote a value "
                  "that holds the delimiter, or remove the extra values)"));
  // Specs that describe more columns than the first record has widen it.
  EXPECT_EQ(import("1,2\n3,4,5\n", "wider", &o, {spec("p", 1, 0), spec("q", 1, 2)}), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(rows("from wider show [p q]"), (std::vector<std::string>{"1|~", "3|5"}));
}

TEST_F(CsvImport, ALineAThousandTimesLonger) {
  // 100,000 fields in one record beside records of a hundred bytes.
  std::string line;
  for (int i = 0; i < 100000; ++i) line += (i ? "," : "") + std::to_string(i % 10);
  const std::string text = "a,b\n1,2\n" + line + "\n3,4\n";
  ZeqCsvImportOptions o = create_options();
  o.header = 1;
  // The record's values past the two columns are bad values: the import
  // stops at them, or, under a policy that drops a bad value, goes on
  // without them and counts the record.
  EXPECT_EQ(import(text, "long", &o, {spec("a", 1, 0), spec("b", 1, 1)}), -13201);
  EXPECT_EQ(report_.error_row, 2);
  EXPECT_EQ(report_.error_column, 2);  // the first value past the columns
  o.bad_value_policy = 2;
  ASSERT_EQ(import(text, "long", &o, {spec("a", 1, 0), spec("b", 1, 1)}), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.rows_written, 3u);
  EXPECT_EQ(report_.adjustments, 1u);
  ZeqCsvAnalysis a;
  ASSERT_EQ(zeq_csv_analyze(db_, file(line + "\n").c_str(), nullptr, &a), 0);
  EXPECT_EQ(a.column_count, 64u);
  EXPECT_EQ(a.field_count, 100000u);
  // Streamed through a small window, the same record grows it.
  csv_set_stream_limits(CsvStreamLimits{1, 4096, 1 << 20});
  ASSERT_EQ(import(text, "long2", &o, {spec("a", 1, 0), spec("b", 1, 1)}), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(rows("from long2 show [a b]"), rows("from long show [a b]"));
}

TEST_F(CsvImport, StreamedImportEqualsWholeImport) {
  // Tens of MiB: quoted fields across lines, CR LF, doubled quotes, non-ASCII.
  std::string text = "\xef\xbb\xbfid_no,name,amount,note\r\n";
  for (int i = 0; text.size() < 20u * 1048576; ++i) {
    text += std::to_string(i) + ",\"n" + std::to_string(i * 7 % 1000) + "\"," + std::to_string(i % 977) + "." +
            std::to_string(i % 100) + ",";
    if (i % 3 == 0) text += "\"multi\r\nline \"\"" + std::to_string(i) + "\"\" caf\xc3\xa9\"";
    else text += "plain " + std::string(90, static_cast<char>('a' + i % 26));
    text += "\r\n";
  }
  const std::string path = file(text);
  ZeqCsvImportOptions o = create_options();
  ASSERT_EQ(zeq_csv_import(db_, path.c_str(), "whole", nullptr, 0, &o, &report_), 0) << zeq_last_error_message(db_);
  const uint64_t whole_rows = report_.rows_written;
  EXPECT_GT(whole_rows, 100000u);
  csv_set_stream_limits(CsvStreamLimits{1, 65536, 0});
  ASSERT_EQ(zeq_csv_import(db_, path.c_str(), "streamed", nullptr, 0, &o, &report_), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.rows_written, whole_rows);
  EXPECT_EQ(rows("from whole sort [id_no asc] show [id_no name amount note]"),
            rows("from streamed sort [id_no asc] show [id_no name amount note]"));
}

// Unquoted values are read where they stand in the window, quoted ones are
// undone into the reader's own bytes: every record edge reads the same whole
// and through a small window whose cuts fall everywhere, and a refused value
// is named from whichever bytes held it.
TEST_F(CsvImport, WindowAndQuotedValuesReadAlikeAtEveryCut) {
  const char* lines[] = {"1,plain,2.5",   "2,\"quoted\",3",    "3,\"a \"\"b\"\"\",4", "4,mid\"quote,5", "5,,6",
                         "6,\"\",7",      "7,trail,",          "8,\"multi\nline\",9", "9,x,10,",        "10",
                         "11,cr-only,12", "12,\"cr\r\nlf\",13"};
  std::string text = "n,label,amount\n";
  for (int i = 0; text.size() < 300000; ++i) {
    const char* line = lines[i % (sizeof lines / sizeof lines[0])];
    text += line;
    text += i % 7 == 3 ? "\r\n" : i % 11 == 5 ? "\r" : "\n";
  }
  text += "13,last,14";  // no line end after the last record
  const std::string path = file(text);
  ZeqCsvImportOptions o = create_options();
  o.header = 1;
  const std::vector<ZeqColumnSpec> specs = {spec("n", 1, 0), spec("label", 7, 1), spec("amount", 1, 2)};
  ASSERT_EQ(zeq_csv_import(db_, path.c_str(), "whole", specs.data(), 3, &o, &report_), 0)
      << zeq_last_error_message(db_);
  const uint64_t written = report_.rows_written;
  const uint64_t adjusted = report_.adjustments;
  EXPECT_GT(written, 10000u);
  const std::vector<std::string> expected = {"1|plain|2.5", "2|quoted|3", "3|a \"b\"|4", "4|mid\"quote|5"};
  std::vector<std::string> first = rows("from whole show [n label amount]");
  first.resize(4);
  EXPECT_EQ(first, expected);
  for (uint64_t window : {4096u, 4099u, 8192u}) {
    csv_set_stream_limits(CsvStreamLimits{1, window, 1 << 20});
    const std::string table = "w" + std::to_string(window);
    ASSERT_EQ(zeq_csv_import(db_, path.c_str(), table.c_str(), specs.data(), 3, &o, &report_), 0)
        << zeq_last_error_message(db_);
    EXPECT_EQ(report_.rows_written, written);
    EXPECT_EQ(report_.adjustments, adjusted);
    EXPECT_EQ(rows("from " + table + " show [n label amount]"), rows("from whole show [n label amount]")) << window;
  }
  // A refused value far into a streamed file, unquoted and then quoted.
  for (const char* bad : {"12ab", "\"1\"\"2\""}) {
    std::string broken = text.substr(0, 200000);
    broken.resize(broken.rfind('\n') + 1);
    broken += std::string("77,x,") + bad + "\n";
    csv_set_stream_limits(CsvStreamLimits{1, 4096, 1 << 20});
    EXPECT_EQ(import(broken, "bad", &o, specs), -11406);
    const std::string shown = bad[0] == '"' ? "1\"2" : bad;
    // The line an editor shows: every LF, CR LF or lone CR before the record
    // ends one, those inside quoted values too.
    std::string unified;
    for (size_t i = 0; i + 1 < broken.size(); ++i) {
      if (broken[i] == '\r' && broken[i + 1] == '\n') continue;
      unified += broken[i] == '\r' ? '\n' : broken[i];
    }
    const size_t line = std::count(unified.begin(), unified.end(), '\n') + 1;
    EXPECT_EQ(std::string(report_.message),
              "csv import: line " + std::to_string(line) + ", column \"amount\": \"" + shown +
                  "\" is not a number - import stopped (load the column as text: zeq import --type amount=text, or "
                  "leave it out: --skip amount)")
        << bad;
    EXPECT_EQ(report_.error_column, 2);
  }
}

// A file small enough to be loaded whole is read through a window all the
// same: a byte that is no UTF-8 far into it, also where a window's edge cuts
// the characters around it, refuses the file as a whole load refuses it. A
// file past the threshold refuses the record that holds the byte instead.
TEST_F(CsvImport, BadUtf8PastTheFirstWindowIsRefusedAtEveryCut) {
  std::string clean = "n,word\n";
  for (int i = 0; clean.size() < 40000; ++i) {
    clean += std::to_string(i) + ",caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e " + std::to_string(i % 7) + "\n";
  }
  const size_t bad_at = clean.find("\n999,caf") + 8;  // the record of row 1000
  ASSERT_EQ(clean.substr(bad_at, 2), "\xc3\xa9");
  const std::vector<ZeqColumnSpec> specs = {spec("n", 1, 0), spec("word", 7, 1)};
  ZeqCsvImportOptions o = create_options();
  o.header = 1;
  ASSERT_EQ(import(clean, "loaded", &o, specs), 0) << zeq_last_error_message(db_);
  const std::vector<std::string> expected = rows("from loaded show [n word]");
  ASSERT_EQ(expected.size(), report_.rows_written);
  const std::string bad_bytes[] = {
      "\xc3(", "\x80", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", std::string(1, '\0')};
  for (uint64_t window = 4096; window < 4104; ++window) {
    csv_set_stream_limits(CsvStreamLimits{0, window, 0});
    const std::string table = "w" + std::to_string(window);
    ASSERT_EQ(import(clean, table.c_str(), &o, specs), 0) << window << ": " << zeq_last_error_message(db_);
    EXPECT_EQ(rows("from " + table + " show [n word]"), expected) << window;
    for (const std::string& bad : bad_bytes) {
      const std::string broken = clean.substr(0, bad_at) + bad + clean.substr(bad_at + 2);
      csv_set_stream_limits(CsvStreamLimits{0, window, 0});
      EXPECT_EQ(import(broken, "bad", &o, specs), -13201) << window;
      // Named where it stands: the header is line 1, row 1000 line 1001.
      const std::string message = zeq_last_error_message(db_);
      const std::string where = "at line 1001, byte offset " + std::to_string(bad_at) + " - the file must be UTF-8";
      EXPECT_NE(message.find(where), std::string::npos) << window << ": " << message;
      EXPECT_NE(message.find(bad[0] == 0 ? " holds a NUL byte " : " is not UTF-8: byte 0x"), std::string::npos)
          << message;
      EXPECT_FALSE(exists("bad"));
      csv_set_stream_limits(CsvStreamLimits{1, window, 0});
      const bool nul = bad[0] == 0;
      EXPECT_EQ(import(broken, "bad", &o, specs), nul ? -13201 : -11406) << window;
      if (!nul) {
        EXPECT_EQ(report_.error_row, 1000) << window;
      }
      EXPECT_FALSE(exists("bad"));
    }
  }
}

TEST_F(CsvImport, TheWindowCeilingStopsARecordThatDoesNotFit) {
  csv_set_stream_limits(CsvStreamLimits{1, 4096, 65536});
  ZeqCsvImportOptions o = create_options();
  o.header = 1;
  const std::string text = "a\nsmall\n\"" + std::string(200000, 'x') + "\"\nafter\n";
  EXPECT_EQ(import(text, "w", &o, {spec("a", 7, 0)}), -10009);
  EXPECT_STREQ(zeq_last_error_message(db_), "csv import: read error");
  EXPECT_EQ(report_.error_row, 2);
  EXPECT_FALSE(exists("w"));
  EXPECT_EQ(kCsvWindowCeiling, 268435456u);
}

TEST_F(CsvImport, ProgressReportsBytesAndCancels) {
  std::string text = "n\n";
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + "\n";
  struct Seen {
    std::vector<uint64_t> done;
    uint64_t total = 0;
    size_t stop_at = 0;
  } seen;
  ZeqCsvImportOptions o = create_options();
  o.progress_user = &seen;
  o.progress = [](void* user, const char* stage, uint64_t done, uint64_t total) -> int32_t {
    auto* s = static_cast<Seen*>(user);
    if (std::strcmp(stage, "csv_import") != 0) return 1;  // the commit reports its own stage
    s->done.push_back(done);
    s->total = total;
    return s->stop_at != 0 && s->done.size() >= s->stop_at ? 0 : 1;
  };
  ASSERT_EQ(import(text, "prog", &o), 0) << zeq_last_error_message(db_);
  ASSERT_GE(seen.done.size(), 7u);
  EXPECT_EQ(seen.total, text.size());
  for (size_t i = 1; i < seen.done.size(); ++i) EXPECT_GT(seen.done[i], seen.done[i - 1]);
  seen = Seen{};
  seen.stop_at = 2;  // at record 512
  EXPECT_EQ(import(text, "cancelled", &o), -60001);
  EXPECT_STREQ(zeq_last_error_message(db_), "csv import: cancelled");
  EXPECT_FALSE(exists("cancelled"));
}

TEST_F(CsvImport, TheHandlesProgressCallbackAlsoStopsIt) {
  std::string text = "n\n";
  for (int i = 0; i < 1000; ++i) text += std::to_string(i) + "\n";
  int calls = 0;
  ASSERT_EQ(zeq_set_progress_callback(
                db_,
                [](void* user, const char* stage, uint64_t, uint64_t) -> int32_t {
                  if (std::strcmp(stage, "csv_import") != 0) return 1;
                  return ++*static_cast<int*>(user) < 3 ? 1 : 0;
                },
                &calls),
            0);
  const ZeqCsvImportOptions o = create_options();
  EXPECT_EQ(import(text, "stopped", &o), -60001);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(exists("stopped"));
  zeq_set_progress_callback(db_, nullptr, nullptr);
}

TEST_F(CsvImport, SourceIdColumns) {
  ZeqCsvImportOptions o = create_options();
  // Text ids: the table numbers its rows, the source column moves aside.
  ASSERT_EQ(import("id,name\nabc,x\ndef,y\n", "texts", &o), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(rows("from texts show [id name]"), (std::vector<std::string>{"1|x", "2|y"}));
  EXPECT_GE(report_.adjustments, 1u);
  // Number ids that cannot be ids: the first pass fails and the second
  // imports them under a free name.
  ASSERT_EQ(import("id,name\n5,x\n5,y\n", "dups", &o), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.rows_written, 2u);
  EXPECT_EQ(rows("from dups show [id name]"), (std::vector<std::string>{"1|x", "2|y"}));
  // Good ids are kept.
  ASSERT_EQ(import("id,name\n7,x\n9,y\n", "good", &o), 0);
  EXPECT_EQ(rows("from good show [id name]"), (std::vector<std::string>{"7|x", "9|y"}));
}

TEST_F(CsvImport, StreamsWhenTheBudgetRefusesTheWholeFile) {
  // 8 MiB of which only a small column is imported, under 6 MiB of headroom.
  std::string text = "n,padding\n";
  uint64_t records = 0;
  for (int i = 0; text.size() < 8u * 1048576; ++i, ++records)
    text += std::to_string(i) + "," + std::string(200, 'p') + "\n";
  const std::string path = file(text);
  csv_set_stream_limits(CsvStreamLimits{0, 65536, 0});
  const uint64_t saved = memory_budget().limit.load();
  set_memory_limit(memory_budget().in_use.load() + 6u * 1048576);
  ZeqCsvImportOptions o = create_options();
  o.header = 1;
  const ZeqColumnSpec n = spec("n", 1, 0);
  const int32_t r = zeq_csv_import(db_, path.c_str(), "budget", &n, 1, &o, &report_);
  set_memory_limit(saved);
  ASSERT_EQ(r, 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.rows_written, records);
}

// The entries of a table in the handle's statistics, and whether every one
// of them is current for every page.
struct TableEntries {
  uint32_t count = 0;
  bool current = true;
};
TableEntries entries_of(ZeqDb* db, const char* table) {
  auto& h = *reinterpret_cast<DatabaseHandle*>(db);
  StatsManager* m = handle_stats(h);
  const TableRecord* t = table_named(h.database.schema, table);
  TableEntries out;
  if (m == nullptr || t == nullptr) return out;
  for (uint32_t i = 0; i < m->count; ++i) {
    if (m->entries[i].table != t->id) continue;
    ++out.count;
    uint32_t pages = 0, stale = 0;
    count_stale_pages(m, m->entries[i], &pages, &stale);
    out.current = out.current && stale == 0 && m->entries[i].pages == pages;
  }
  return out;
}

std::string dump_of(ZeqDb* db, const char* table) {
  std::vector<char> text(1 << 20);
  const int32_t n = zeq_stats_dump_json(db, table, 0, text.data(), static_cast<int32_t>(text.size()));
  if (n < 0) return "failed " + std::to_string(n);
  std::string json(text.data(), static_cast<size_t>(n));
  // A build's duration is the one thing two builds of the same rows differ in.
  for (size_t at = json.find("\"build_ms\":"); at != std::string::npos; at = json.find("\"build_ms\":", at + 1)) {
    const size_t end = json.find_first_of(",}", at);
    json.erase(at, end - at);
  }
  return json;
}

// A database that keeps its statistics in memory only: an import into a
// table without statistics leaves the build to the table's first use, which
// then holds what a refresh at the import would have built; a table whose
// statistics were built is refreshed at the import's end as before.
TEST_F(CsvImport, AFirstBuildInMemoryWaitsForTheTablesFirstUse) {
  std::string csv = "n,word,day\n";
  for (int i = 0; i < 3000; ++i) {
    csv += std::to_string((i * 7919) % 501) + ",w" + std::to_string((i * 31) % 53) + ",2024-01-" +
           std::to_string(1 + i % 28) + "\n";
  }
  const ZeqCsvImportOptions o = create_options();
  ZeqDb* other = zeq_create(dir_.file("other.zeq").c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(import(csv, "fresh", &o), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(entries_of(db_, "fresh").count, 0u);
  ASSERT_EQ(zeq_csv_import(other, file(csv).c_str(), "fresh", nullptr, 0, &o, &report_), 0);
  ASSERT_EQ(zeq_stats_refresh(other, "fresh"), 1);
  ASSERT_EQ(entries_of(other, "fresh").count, 3u);
  EXPECT_TRUE(entries_of(other, "fresh").current);
  const std::string waited = dump_of(db_, "fresh");
  EXPECT_EQ(waited, dump_of(other, "fresh"));
  EXPECT_NE(waited.find("\"distinct\""), std::string::npos) << waited;
  EXPECT_EQ(entries_of(db_, "fresh").count, 3u);

  // Statistics held now: the next import's end renews them at once.
  ZeqCsvImportOptions append = o;
  append.create_if_missing = 0;
  ASSERT_EQ(import(csv, "fresh", &append), 0) << zeq_last_error_message(db_);
  const TableEntries after = entries_of(db_, "fresh");
  EXPECT_EQ(after.count, 3u);
  EXPECT_TRUE(after.current);
  zeq_close(other);
}

// A geo point imported from a file and the same point written in a statement
// are one double, bit for bit, and the one strtod reads: texts of many
// digits, where a reader that multiplies digit by digit drifts by some ulp.
TEST_F(CsvImport, GeoPointsAreTheDoublesAStatementWrites) {
  std::mt19937_64 random(81);
  auto decimal = [&](int whole_limit) {
    const int digits = 12 + static_cast<int>(random() % 9);
    std::string text = random() % 2 ? "-" : "";
    text += std::to_string(random() % static_cast<uint64_t>(whole_limit)) + ".";
    for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + random() % 10);
    return text;
  };
  std::vector<std::pair<std::string, std::string>> points;
  std::string csv = "n,p\n";
  std::string insert = "insert typed [";
  for (int i = 0; i < 400; ++i) {
    points.emplace_back(decimal(90), decimal(180));
    const auto& [latitude, longitude] = points.back();
    csv += std::to_string(i) + ",POINT(" + longitude + " " + latitude + ")\n";
    insert += "[n: " + std::to_string(i) + " p: [" + latitude + ", " + longitude + "]]";
  }
  insert += "]";
  ZeqCsvImportOptions o = create_options();
  ASSERT_EQ(import(csv, "imported", &o, {spec("n", 1, 0), spec("p", 13, 1)}), 0) << zeq_last_error_message(db_);
  ASSERT_EQ(exec("table/create typed [n: number p: geo-point]"), 0) << zeq_last_error_message(db_);
  ASSERT_GE(exec(insert), 0) << zeq_last_error_message(db_);

  auto read = [&](const char* query) {
    std::vector<std::pair<double, double>> out;
    ZeqResult* result = zeq_dsl_open(db_, query, -1);
    EXPECT_NE(result, nullptr) << zeq_last_error_message(db_);
    if (result == nullptr) return out;
    while (zeq_result_next(result) == 1) {
      double latitude = 0, longitude = 0;
      int32_t state = -1;
      EXPECT_GE(zeq_result_get_geo(result, 1, &latitude, &longitude, &state), 0);
      EXPECT_EQ(state, 0);
      out.emplace_back(latitude, longitude);
    }
    zeq_result_close(result);
    return out;
  };
  const auto imported = read("from imported sort [n asc] show [n p]");
  const auto written = read("from typed sort [n asc] show [n p]");
  ASSERT_EQ(imported.size(), points.size());
  ASSERT_EQ(written.size(), points.size());
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (size_t i = 0; i < points.size(); ++i) {
    const double latitude = std::strtod(points[i].first.c_str(), nullptr);
    const double longitude = std::strtod(points[i].second.c_str(), nullptr);
    EXPECT_TRUE(same(imported[i].first, written[i].first) && same(imported[i].second, written[i].second))
        << points[i].first << " " << points[i].second;
    EXPECT_TRUE(same(imported[i].first, latitude) && same(imported[i].second, longitude))
        << points[i].first << " " << points[i].second;
  }
}

}  // namespace
}  // namespace zeq::importtest
