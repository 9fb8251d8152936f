// CSV export through the host call and the export body: every column type
// written and read back by Python's csv module and by the sqlite3 command's
// CSV import, the dialect options, query and view sources, and the failures
// that must leave no file behind (a failed write, a failed last flush, a
// file-size limit the kernel enforces, a cancel).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "loader/csv/csv_export.h"
#include "loader/frame/cell_text.h"
#include "loader/frame/row_source.h"
#include "platform/file.h"
#include "storage/file_test_support.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;
using zeq::testing::command_output;
using zeq::testing::run_python_over;

// Exports tables, queries and views to files in a scratch directory and compares the bytes, or the
// values that another reader finds in them, with expected ones. The fixture makes a database for
// each test, and helpers bring records into a common form of hex fields joined by bars, which
// commas and line breaks inside values cannot disturb. Failure tests arrange a write fault, a
// limit or a stopping callback before the export and look for the output file afterwards. The
// later tests send the same rows down different export paths and require equal bytes.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Lower-case digits, as Python's bytes.hex prints them; SQLite's hex gives upper case and is
// lowered in the query that uses it.
std::string hex_of(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Python reads the file with its csv module (encoding and delimiter as
// given) and prints each record as the hex of its fields joined by "|".
const char kPythonReader[] = R"(
import csv, sys
data = open(sys.argv[1], 'rb').read()
encoding, delimiter = sys.argv[2].split(':')
text = data.decode(encoding)
import io
for row in csv.reader(io.StringIO(text, newline=''), delimiter=chr(int(delimiter))):
    print('|'.join(x.encode('utf-8').hex() for x in row))
)";

std::vector<std::string> python_records(const std::string& bytes, const char* encoding = "utf-8",
                                        char delimiter = ',') {
  // The delimiter travels as a decimal number, "utf-8:44" for a comma, so a tab or a bar needs no
  // quoting on the way to the script.
  return run_python_over("csv_export_read", kPythonReader, bytes,
                         std::string(encoding) + ":" + std::to_string(static_cast<int>(delimiter)));
}

// Gives one record in the form the Python reader prints. Empty fields leave nothing between the
// bars, so a record of 3 and eleven empty cells is "33" and eleven bars.
std::string record(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i > 0 ? "|" : "") + hex_of(fields[i]);
  return out;
}

class CsvExport : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.file("export.zeq");
    db_ = zeq_create(db_path_.c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    // Cleared before the close, so a fault plan left by a test that ended early strikes neither
    // the closing writes nor the next test.
    platform::file_fault_clear();
    // Some tests close the handle themselves and set it to null.
    if (db_ != nullptr) zeq_close(db_);
  }
  // The host's handle and the loader's are the same object; this cast gives access to the internal
  // export calls.
  DatabaseHandle* h() { return reinterpret_cast<DatabaseHandle*>(db_); }
  // A failed assertion in here ends this helper alone; the test that called it runs on with the
  // failure recorded.
  void exec(const std::string& text) {
    ASSERT_GE(zeq_dsl_exec(db_, text.c_str(), static_cast<int32_t>(text.size())), 0)
        << text << ": " << zeq_last_error_message(db_);
  }
  std::string out(const std::string& name = "out.csv") { return dir_.file(name); }

  // [id n b t d tm dt dtms dtns g bl v] with three rows: plain values, the
  // texts that need quoting, and a row of none cells.
  void make_every_type_table() {
    ASSERT_GT(zeq_create_table(db_, "every"), 0);
    const struct {
      const char* name;
      uint32_t type;
    } columns[] = {{"id", 1},  {"n", 1},     {"b", 3},     {"t", 7},  {"d", 8},   {"tm", 9},
                   {"dt", 10}, {"dtms", 11}, {"dtns", 12}, {"g", 13}, {"bl", 14}, {"v", 16}};
    for (const auto& c : columns) ASSERT_EQ(zeq_add_column(db_, "every", c.name, c.type), 0) << c.name;
    const int32_t day = julian_day_of(2024, 5, 6);
    // The column takes 2,048 floats. Two fractions that a float holds exactly come first and the
    // rest are zeros, which keeps the expected text easy to build.
    std::vector<float> vector(2048, 0.0f);
    vector[0] = 0.5f;
    vector[1] = -1.25f;
    auto row = [&](uint64_t id, bool none, double number, bool flag, const char* text, const std::string& blob,
                   double lat, double lon) {
      ASSERT_EQ(zeq_row_create(db_, "every"), 0) << zeq_last_error_message(db_);
      ASSERT_EQ(zeq_set_id(db_, 0, id), 0);
      // For the none row just the id is set; the other cells are left as zeq_row_create made them.
      if (!none) {
        ASSERT_EQ(zeq_set_number(db_, 1, number), 0);
        ASSERT_EQ(zeq_set_bool(db_, 2, flag ? 1 : 0), 0);
        ASSERT_EQ(zeq_set_text(db_, 3, text), 0);
        ASSERT_EQ(zeq_set_date(db_, 4, day), 0);
        ASSERT_EQ(zeq_set_time(db_, 5, 7, 8, 9), 0);
        ASSERT_EQ(zeq_set_date_time(db_, 6, day, 7, 8, 9), 0);
        ASSERT_EQ(zeq_set_date_time_ms(db_, 7, day, 7, 8, 9, 10), 0);
        ASSERT_EQ(zeq_set_date_time_ns(db_, 8, day, 7, 8, 9, 1), 0);
        ASSERT_EQ(zeq_set_geo(db_, 9, lat, lon), 0);
        ASSERT_EQ(zeq_set_blob(db_, 10, reinterpret_cast<const uint8_t*>(blob.data()),
                               static_cast<uint32_t>(blob.size())),
                  0);
        ASSERT_EQ(zeq_set_vector(db_, 11, vector.data(), 2048), 0) << zeq_last_error_message(db_);
      }
      ASSERT_GE(zeq_insert_row(db_), 0) << zeq_last_error_message(db_);
    };
    row(1, false, 12.5, true, "plain", "h\xc3\xa9llo", 52.5, 13.4);
    // The bytes 00 ff are not UTF-8, so this blob comes out as hexadecimal, while the first row's
    // blob is UTF-8 and comes out as text.
    row(2, false, -3, false, "a,b \"quoted\"\nnext\rline\r\nend Zo\xc3\xab \xe2\x98\x95", std::string("\x00\xff", 2),
        0.1, -0.2);
    row(3, true, 0, false, "", "", 0, 0);
  }

  std::string vector_text_expected() {
    std::string v = "[0.5,-1.25";
    // Starts at 2 because the two leading values are already in the text.
    for (int i = 2; i < 2048; ++i) v += ",0";
    return v + "]";
  }

  // The point's text puts longitude first although the setter takes latitude first: 52.5, 13.4 is
  // written as POINT(13.4 52.5). The milliseconds appear with three digits and the nanoseconds
  // with nine.
  std::vector<std::string> every_type_expected() {
    const std::string vec = vector_text_expected();
    return {
        record({"id", "n", "b", "t", "d", "tm", "dt", "dtms", "dtns", "g", "bl", "v"}),
        record({"1", "12.5", "true", "plain", "2024-05-06", "07:08:09", "2024-05-06T07:08:09",
                "2024-05-06T07:08:09.010", "2024-05-06T07:08:09.000000001", "POINT(13.4 52.5)", "h\xc3\xa9llo", vec}),
        record({"2", "-3", "false", "a,b \"quoted\"\nnext\rline\r\nend Zo\xc3\xab \xe2\x98\x95", "2024-05-06",
                "07:08:09", "2024-05-06T07:08:09", "2024-05-06T07:08:09.010", "2024-05-06T07:08:09.000000001",
                "POINT(-0.2 0.1)", "00ff", vec}),
        record({"3", "", "", "", "", "", "", "", "", "", "", ""}),
    };
  }

  ScratchDir dir_;
  std::string db_path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(CsvExport, EveryColumnTypeReadsBackThroughPython) {
  make_every_type_table();
  ZeqCsvExportReport report;
  // A pattern in the report shows that the call sets its fields itself, the empty message
  // included.
  std::memset(&report, 0x5A, sizeof report);
  ASSERT_EQ(zeq_csv_export(db_, "every", out().c_str(), nullptr, &report), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report.rows_written, 3u);
  EXPECT_EQ(report.hex_fallbacks, 1u);  // the 00 ff blob
  EXPECT_STREQ(report.message, "");
  EXPECT_EQ(python_records(read_all(out())), every_type_expected());
}

TEST_F(CsvExport, Utf16OutputCarriesItsMarkAndTheSameValues) {
  make_every_type_table();
  const struct {
    uint32_t encoding;
    const char* python;
    std::string mark;
  } cases[] = {{2, "utf-16-le", "\xff\xfe"}, {3, "utf-16-be", "\xfe\xff"}};
  for (const auto& c : cases) {
    ZeqCsvExportOptions options{};
    // A given options record is taken as it stands: a zeroed header field means no header, unlike
    // a null options pointer, which gives one.
    options.header = 1;
    options.encoding = c.encoding;
    options.use_column_tags = 1;
    ASSERT_EQ(zeq_csv_export(db_, "every", out().c_str(), &options, nullptr), 0) << zeq_last_error_message(db_);
    const std::string bytes = read_all(out());
    ASSERT_EQ(bytes.substr(0, 2), c.mark) << c.python;
    // Every character is two bytes: the header record's first LF too.
    const std::string header_end = c.encoding == 2 ? std::string("\n\0", 2) : std::string("\0\n", 2);
    // The twelve names have 22 letters and 11 commas between them, so the line feed is character
    // 33 and lies 66 bytes after the mark.
    EXPECT_EQ(bytes.substr(2 + 2 * 33, 2), header_end) << c.python;
    // The mark is cut off first because Python's utf-16-le and utf-16-be codecs would keep it as a
    // character of the first field.
    EXPECT_EQ(python_records(bytes.substr(2), c.python), every_type_expected()) << c.python;
  }
}

TEST_F(CsvExport, SqliteCommandImportsTheSameValues) {
  std::string probe;
  if (command_output("sqlite3 -version 2>&1", &probe) != 0)
    GTEST_SKIP() << "the sqlite3 command is not installed (Debian package sqlite3)";
  make_every_type_table();
  ASSERT_EQ(zeq_csv_export(db_, "every", out().c_str(), nullptr, nullptr), 0) << zeq_last_error_message(db_);
  const char* names[] = {"id", "n", "b", "t", "d", "tm", "dt", "dtms", "dtns", "g", "bl", "v"};
  std::string select;
  // SQLite turns each column into lower-case hex and joins them with bars, the same form that
  // record builds, so line breaks within values do not split the printed rows.
  for (const char* n : names) select += std::string(select.empty() ? "" : "||'|'||") + "lower(hex(\"" + n + "\"))";
  // The import creates table t and takes its column names from the header. Ordering by rowid keeps
  // the order of the file.
  const std::string command = "sqlite3 :memory: \".import --csv '" + out() + "' t\" \"select " + select +
                              " from t order by rowid\" 2>&1";
  std::string printed;
  ASSERT_EQ(command_output(command, &printed), 0) << printed;
  std::vector<std::string> expected = every_type_expected();
  expected.erase(expected.begin());  // the header named the columns
  std::string joined;
  for (const std::string& e : expected) joined += e + "\n";
  EXPECT_EQ(printed, joined);
}

TEST_F(CsvExport, DialectOptionsShapeTheBytes) {
  exec("table/create d [name: text note: text]");
  exec("insert d [[name: \"a;b\" note: \"x,y\"] [name: \" lead\" note: none] [name: \"q\\\"\" note: \"\"]]");
  // Rows stored before a column existed hold empty cells in it.
  ASSERT_EQ(zeq_add_column(db_, "d", "later", 7), 0) << zeq_last_error_message(db_);
  const char* none_text = "N,A";
  struct Case {
    const char* what;
    ZeqCsvExportOptions options;
    std::string expected;
  };
  // Starts from a zeroed record, so what a case does not name keeps the meaning of zero: delimiter
  // 0 is a comma, and null texts write nothing.
  auto options = [](uint32_t header, uint32_t delimiter, uint32_t crlf, const char* none, const char* empty) {
    ZeqCsvExportOptions o{};
    o.header = header;
    o.delimiter = delimiter;
    o.crlf = crlf;
    o.none_text = none;
    o.empty_text = empty;
    return o;
  };
  const Case cases[] = {
      {"defaults through a zeroed record but the header", options(1, 0, 0, nullptr, nullptr),
       "name,note,later\na;b,\"x,y\",\n lead,,\n\"q\"\"\",,\n"},
      {"semicolon delimiter, CR LF, no header", options(0, ';', 1, nullptr, nullptr),
       "\"a;b\";x,y;\r\n lead;;\r\n\"q\"\"\";;\r\n"},
      {"none text quoted for its comma, empty text", options(0, 0, 0, none_text, "E"),
       "a;b,\"x,y\",E\n lead,\"N,A\",E\n\"q\"\"\",,E\n"},
  };
  // Quoting follows the delimiter in use: a;b is bare between commas and quoted between
  // semicolons, x,y the other way round. A leading space alone does not call for quotes. The third
  // case keeps three states apart: a none cell gives the none text, a cell of the later column
  // gives E, and a stored text of length zero gives neither.
  for (const Case& c : cases) {
    ASSERT_EQ(zeq_csv_export(db_, "d", out().c_str(), &c.options, nullptr), 0) << c.what << zeq_last_error_message(db_);
    EXPECT_EQ(read_all(out()), c.expected) << c.what;
  }
  // Without options: header, comma, LF.
  ASSERT_EQ(zeq_csv_export(db_, "d", out().c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(read_all(out()), cases[0].expected);
}

// The import reads an unquoted {} or \N as an empty field: a text that is
// one of them is quoted, while none and empty texts set to them stay bare,
// and the file imports back with the same cells.
TEST_F(CsvExport, TextsThatReadAsEmptyFieldsAreQuoted) {
  exec("table/create m [label: text n: number]");
  // After the C++ and the statement's own escapes, the second label is a backslash and an N.
  exec("insert m [[label: \"{}\" n: 1] [label: \"\\\\N\" n: none] [label: \"{}x\"]]");
  ZeqCsvExportOptions o{};
  o.header = 1;
  o.none_text = "\\N";
  o.empty_text = "{}";
  ASSERT_EQ(zeq_csv_export(db_, "m", out().c_str(), &o, nullptr), 0) << zeq_last_error_message(db_);
  // Only a text equal to one of the markers is quoted; {}x is longer and stays bare. The third row
  // was given no n, so its cell is empty and written as the bare {}.
  EXPECT_EQ(read_all(out()), "label,n\n\"{}\",1\n\"\\N\",\\N\n{}x,{}\n");
  ZeqCsvImportOptions in{};
  in.version = 1;
  in.header = 1;
  in.create_if_missing = 1;
  // Turns the bare markers into none on the way back, which is why both missing numbers read as
  // null below.
  in.empty_as_none = 1;
  ZeqImportReport report{};
  ASSERT_EQ(zeq_csv_import(db_, out().c_str(), "back", nullptr, 0, &in, &report), 0) << report.message;
  const char* query = "from back show [label n]";
  char json[4096];
  ASSERT_GE(zeq_dsl_query_json(db_, query, static_cast<int32_t>(std::strlen(query)), 0, 0, json, sizeof json), 0);
  EXPECT_NE(std::string(json).find("\"rows\":[[\"{}\",1],[\"\\\\N\",null],[\"{}x\",null]]"), std::string::npos) << json;
}

// The export reads through the handle's open batch: rows not yet committed are written, and after
// a rollback the same call gives the stored row alone.
TEST_F(CsvExport, RowsOfTheOpenBatchAreExported) {
  exec("table/create t [a: number]");
  exec("insert t [[a: 1]]");
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  exec("insert t [[a: 2] [a: 3]]");
  ZeqCsvExportReport report{};
  ASSERT_EQ(zeq_csv_export(db_, "t", out().c_str(), nullptr, &report), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(read_all(out()), "a\n1\n2\n3\n");
  ASSERT_EQ(zeq_rollback(db_), 0);
  ASSERT_EQ(zeq_csv_export(db_, "t", out().c_str(), nullptr, &report), 0);
  EXPECT_EQ(read_all(out()), "a\n1\n");
  // A table made inside the batch has no stored row map yet.
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  exec("table/create fresh [a: number]");
  exec("insert fresh [[a: 5] [a: 6]]");
  ASSERT_EQ(zeq_csv_export(db_, "fresh", out().c_str(), nullptr, &report), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(read_all(out()), "a\n5\n6\n");
  ASSERT_EQ(zeq_rollback(db_), 0);
}

TEST_F(CsvExport, SpaceSeparatorAndTheHandlesZone) {
  ASSERT_GT(zeq_create_table(db_, "times"), 0);
  ASSERT_EQ(zeq_add_column(db_, "times", "ns", 12), 0);
  ASSERT_EQ(zeq_row_create(db_, "times"), 0);
  ASSERT_EQ(zeq_set_date_time_ns(db_, 0, julian_day_of(2024, 5, 6), 7, 8, 9, 1), 0);
  ASSERT_GE(zeq_insert_row(db_), 0);
  // A zeroed record with one field set, so the output has no header.
  ZeqCsvExportOptions options{};
  options.space_separator = 1;
  ASSERT_EQ(zeq_csv_export(db_, "times", out().c_str(), &options, nullptr), 0);
  EXPECT_EQ(read_all(out()), "2024-05-06 07:08:09.000000001\n");
  // Date-times are written in the handle's zone, as the cell reads give them.
  ASSERT_EQ(zeq_set_timezone_offset(db_, 120), 0) << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_csv_export(db_, "times", out().c_str(), nullptr, nullptr), 0);
  // 120 minutes east moves 07:08:09 to 09:08:09; the fraction is not touched.
  EXPECT_EQ(read_all(out()), "ns\n2024-05-06T09:08:09.000000001\n");
  ZeqCsvExportReport report{};
  // A null table with a query text takes the query's rows instead, and a length of -1 marks a
  // NUL-terminated query. Both ways must give the same local time.
  ASSERT_TRUE(csv_export(*h(), nullptr, out().c_str(), nullptr, &report, "from times", -1).ok()) << report.message;
  EXPECT_EQ(read_all(out()), "ns\n2024-05-06T09:08:09.000000001\n");
}

TEST_F(CsvExport, MalformedNoneTextFailsUtf16Output) {
  exec("table/create d [name: text note: text]");
  exec("insert d [[name: \"a\" note: none]]");
  ZeqCsvExportOptions options{};
  options.encoding = 2;
  // These bytes are no valid UTF-8, so the conversion to UTF-16 has nothing to turn them into and
  // the export fails at the none cell.
  options.none_text = "\xff\xfe";
  ZeqCsvExportReport report{};
  EXPECT_EQ(zeq_csv_export(db_, "d", out().c_str(), &options, &report), -13201);
  EXPECT_STREQ(report.message, "csv export: a field could not be written");
  EXPECT_FALSE(exists(out()));
  // The same bytes go out unchanged in UTF-8, which does not convert them.
  options.encoding = 0;
  ASSERT_EQ(zeq_csv_export(db_, "d", out().c_str(), &options, &report), 0);
  EXPECT_EQ(read_all(out()), "a,\xff\xfe\n");
}

TEST_F(CsvExport, QuotingRulesOfOneField) {
  char storage[64];
  const struct {
    const char* field;
    char delimiter;
    const char* expected;
  } cases[] = {
      {"a,b", ',', "\"a,b\""},       {"say \"hi\"", ',', "\"say \"\"hi\"\"\""},
      {" lead ", ',', " lead "},     {"a,b", ';', "a,b"},
      {"a;b", ';', "\"a;b\""},       {"x\ny", ',', "\"x\ny\""},
      {"x\ry", ',', "\"x\ry\""},     {"", ',', ""},
      {"\"", ',', "\"\"\"\""},       {"a|b", '|', "\"a|b\""},
      {"~}{ a,b", '|', "~}{ a,b"},   {"a\tb", '\t', "\"a\tb\""},
      {"a,b\t", '\t', "\"a,b\t\""},  {"\x7f\xc3\xa9", '~', "\x7f\xc3\xa9"},
      {"x\x7ey", '\x7e', "\"x~y\""},
  };
  // Each append leaves just its own field in the buffer, and the field gets a leading delimiter
  // unless the line stands at a record's start. The second append of the same text therefore gives
  // the delimiter and the expected form, not both fields together.
  for (const auto& c : cases) {
    CsvLineBuffer line;
    line.bytes = storage;
    line.capacity = sizeof storage;
    line.delimiter = c.delimiter;
    ASSERT_EQ(csv_append_field(line, std::strlen(c.field), c.field), ErrorCode::none) << c.field;
    EXPECT_EQ(std::string(line.bytes, line.length), c.expected) << c.field;
    ASSERT_EQ(csv_append_field(line, std::strlen(c.field), c.field), ErrorCode::none);
    EXPECT_EQ(std::string(line.bytes, line.length), std::string(1, c.delimiter) + c.expected) << "second field";
  }
  // A field whose quoting does not fit is refused, not cut.
  CsvLineBuffer line;
  line.bytes = storage;
  line.capacity = 8;
  // Six quotes double to twelve and need two more around them, 14 bytes against a capacity of 8.
  EXPECT_EQ(csv_append_field(line, 6, "\"\"\"\"\"\""), ErrorCode::buffer_too_small);
  EXPECT_EQ(csv_append_field(line, 6, "abcdef"), ErrorCode::none);
  // One whose worst case would not fit but whose quoting does.
  line.at_record_start = true;
  // Five bytes could need 12 if each were a quote, but this field needs 7, so the capacity check
  // has to use the real count.
  ASSERT_EQ(csv_append_field(line, 5, "ab,cd"), ErrorCode::none);
  EXPECT_EQ(std::string(line.bytes, line.length), "\"ab,cd\"");
}

TEST(CsvCellText, ValueForms) {
  char b[64];
  // Both helpers turn a result into the text it left in the shared buffer, taking the returned
  // value as its length, or into "error" when the call failed.
  auto text = [&](Outcome<uint32_t> r) { return r.status.ok() ? std::string(b, r.value) : "error"; };
  auto text64 = [&](Outcome<uint64_t> r) { return r.status.ok() ? std::string(b, r.value) : "error"; };
  const int32_t day = julian_day_of(2024, 5, 6);
  EXPECT_EQ(text(date_text(kUnixEpochDay, b, sizeof b)), "1970-01-01");
  EXPECT_EQ(text(date_text(2415021, b, sizeof b)), "1900-01-01");
  EXPECT_EQ(text(time_text(23, 59, 59, b, sizeof b)), "23:59:59");
  // The two numbers after the seconds are a fraction and its kind: kind 1 writes three digits of
  // milliseconds, kind 2 nine digits of nanoseconds, kind 0 no fraction.
  EXPECT_EQ(text(datetime_text(day, 7, 8, 9, 10, 1, b, sizeof b, 'T')), "2024-05-06T07:08:09.010");
  EXPECT_EQ(text(datetime_text(day, 7, 8, 9, 1, 2, b, sizeof b, ' ')), "2024-05-06 07:08:09.000000001");
  EXPECT_EQ(text(datetime_text(day, 0, 0, 0, 0, 0, b, sizeof b, 'T')), "2024-05-06T00:00:00");
  EXPECT_EQ(text(geo_point_text(52.5, 13.4, b, sizeof b)), "POINT(13.4 52.5)");
  EXPECT_EQ(text(geo_point_text(0.1, -0.2, b, sizeof b)), "POINT(-0.2 0.1)");
  // 1/3 needs 16 digits to read back, 2/3 needs 17.
  const std::string third = text(geo_point_text(1.0 / 3, 0, b, sizeof b));
  // The text begins with "POINT(0 ", eight characters, so the latitude is read from offset 8. It
  // must give back the very same double.
  EXPECT_EQ(std::strtod(third.c_str() + 8, nullptr), 1.0 / 3) << third;
  EXPECT_EQ(text(bool_text(true, b, sizeof b)), "true");
  EXPECT_EQ(text(bool_text(false, b, 5)), "error");  // no room for the NUL
  const uint8_t bytes[] = {0x00, 0xFF, 0x10, 0xAB};
  EXPECT_EQ(text64(hex_text(bytes, 4, b, sizeof b)), "00ff10ab");
  // Lengths 1, 2 and 3 cover two padding signs, one and none.
  EXPECT_EQ(text64(base64_text(bytes, 1, b, sizeof b)), "AA==");
  EXPECT_EQ(text64(base64_text(bytes, 2, b, sizeof b)), "AP8=");
  EXPECT_EQ(text64(base64_text(bytes, 3, b, sizeof b)), "AP8Q");
  const float floats[] = {0.5f, -1.25f, 1e-7f, 16777216.0f};
  // Floats are written with as many digits as reading them back takes: 1e-7 needs nine, 0.5 just
  // one.
  EXPECT_EQ(text64(vector_text(floats, 4, b, sizeof b)), "[0.5,-1.25,1.00000001e-07,16777216]");
  // Counting without a buffer; too small a buffer names the length needed.
  EXPECT_EQ(hex_text(bytes, 4, nullptr, 0).value, 8u);
  // Eight digits fit into eight bytes, but the NUL does not. The call fails and still returns 8,
  // the length without the NUL.
  const Outcome<uint64_t> short_hex = hex_text(bytes, 4, b, 8);
  EXPECT_EQ(short_hex.status.code, ErrorCode::buffer_too_small);
  EXPECT_EQ(short_hex.value, 8u);
  const Outcome<uint64_t> short_vector = vector_text(floats, 4, b, 10);
  EXPECT_EQ(short_vector.status.code, ErrorCode::buffer_too_small);
  // The vector text above has 35 characters, and that is the length reported although the buffer
  // offered was 10.
  EXPECT_EQ(short_vector.value, 35u);
}

TEST_F(CsvExport, BlobFormsFollowTagsThenTheOption) {
  ASSERT_GT(zeq_create_table(db_, "blobs"), 0);
  ASSERT_EQ(zeq_add_column(db_, "blobs", "cred", 14), 0);
  ASSERT_EQ(zeq_add_column(db_, "blobs", "plain", 14), 0);
  // Only one of two columns with equal contents gets the tag, so one exported line shows the
  // tagged and the untagged treatment side by side.
  ASSERT_EQ(zeq_set_column_tag(db_, "blobs", "cred", "bin:cred"), 0);
  ASSERT_EQ(zeq_row_create(db_, "blobs"), 0);
  const uint8_t word[] = {'h', 'i', '!'};
  ASSERT_EQ(zeq_set_blob(db_, 0, word, 3), 0);
  ASSERT_EQ(zeq_set_blob(db_, 1, word, 3), 0);
  ASSERT_GE(zeq_insert_row(db_), 0);
  struct Case {
    uint32_t blob_form;
    uint32_t use_tags;
    const char* expected;
  } cases[] = {
      {0, 1, "686921,hi!\n"},   // the tag says hexadecimal; the other is UTF-8 text
      {3, 1, "686921,aGkh\n"},  // Base64 by the option
      {3, 0, "aGkh,aGkh\n"},    // tags off: the option for both
      {2, 0, "686921,686921\n"},
  };
  for (const Case& c : cases) {
    ZeqCsvExportOptions options{};
    options.blob_form = c.blob_form;
    options.use_column_tags = c.use_tags;
    ASSERT_EQ(zeq_csv_export(db_, "blobs", out().c_str(), &options, nullptr), 0) << zeq_last_error_message(db_);
    EXPECT_EQ(read_all(out()), c.expected) << c.blob_form << "/" << c.use_tags;
  }
}

TEST_F(CsvExport, StrictBlobsRefuseBytesThatAreNotUtf8) {
  make_every_type_table();
  ZeqCsvExportOptions options{};
  options.header = 1;
  options.strict_blobs = 1;
  ZeqCsvExportReport report{};
  // The first row's blob is text and passes; the 00 ff of the second stops the export. A file
  // begun by then must be gone afterwards.
  EXPECT_EQ(zeq_csv_export(db_, "every", out().c_str(), &options, &report), -11406);
  EXPECT_STREQ(report.message, "csv export: cell serialize error");
  EXPECT_STREQ(zeq_last_error_message(db_), "csv export: cell serialize error");
  EXPECT_FALSE(exists(out()));
}

TEST_F(CsvExport, RefusalsNameTheirCause) {
  exec("table/create t [a: number]");
  exec("insert t [[a: 1]]");
  // A view can be read through a query, but its bare name in place of a table is refused like an
  // unknown one.
  ASSERT_EQ(zeq_view_create(db_, "view_t", "from t"), 0) << zeq_last_error_message(db_);
  std::filesystem::create_directories(dir_.file("a_folder"));
  ZeqCsvExportOptions bad_encoding{};
  bad_encoding.encoding = 4;
  ZeqCsvExportOptions same_bytes{};
  // A single quote serves as both characters, so that their being equal is the one thing wrong
  // with these options.
  same_bytes.delimiter = '\'';
  same_bytes.quote = '\'';
  const struct {
    const char* what;
    const char* source;
    std::string path;
    const ZeqCsvExportOptions* options;
    int32_t code;
    const char* message;
  } cases[] = {
      {"a view by name", "view_t", out(), nullptr, -11301, "csv export: table not found"},
      {"no such table", "nope", out(), nullptr, -11301, "csv export: table not found"},
      {"encoding 4", "t", out(), &bad_encoding, -10001, "csv export: unsupported encoding"},
      {"delimiter equal to quote", "t", out(), &same_bytes, -10001,
       "csv export: the delimiter and the quote must differ and be neither CR nor LF"},
      {"a folder as path", "t", dir_.file("a_folder"), nullptr, -50002, "csv export: cannot open output file"},
      {"the database file itself", "t", db_path_, nullptr, -50002, "csv export: cannot open output file"},
      {"a missing folder", "t", dir_.file("no/such/out.csv"), nullptr, -50002, "csv export: cannot open output file"},
  };
  for (const auto& c : cases) {
    ZeqCsvExportReport report{};
    EXPECT_EQ(zeq_csv_export(db_, c.source, c.path.c_str(), c.options, &report), c.code) << c.what;
    EXPECT_STREQ(report.message, c.message) << c.what;
    EXPECT_STREQ(zeq_last_error_message(db_), c.message) << c.what;
    // Checked after each refusal, so none of them may create the usual output file, not even those
    // found after the options were read.
    EXPECT_FALSE(exists(out())) << c.what;
  }
  EXPECT_EQ(zeq_csv_export(db_, "t", nullptr, nullptr, nullptr), -10001);
  EXPECT_STREQ(zeq_last_error_message(db_), "csv export: table/path is null");
  EXPECT_EQ(zeq_csv_export(db_, nullptr, out().c_str(), nullptr, nullptr), -10001);
  // The database survived the attempt to write over it.
  zeq_close(db_);
  // Opening the file again reads the table from disk, which shows that the refused export did not
  // damage the stored bytes.
  db_ = zeq_open(db_path_.c_str());
  ASSERT_NE(db_, nullptr);
  ASSERT_EQ(zeq_csv_export(db_, "t", out().c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(read_all(out()), "a\n1\n");
}

TEST_F(CsvExport, AnExistingFileIsReplaced) {
  exec("table/create t [a: number]");
  exec("insert t [[a: 7]]");
  // The old file is far longer than the new output of four bytes; anything left of it would show
  // as x after the row.
  zeq::testing::write_file(out(), std::string(10000, 'x'));
  ASSERT_EQ(zeq_csv_export(db_, "t", out().c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(read_all(out()), "a\n7\n");
}

TEST_F(CsvExport, EmptyTableGivesTheHeaderOrNothing) {
  exec("table/create e [a: number b: text]");
  ZeqCsvExportReport report{};
  ASSERT_EQ(zeq_csv_export(db_, "e", out().c_str(), nullptr, &report), 0);
  EXPECT_EQ(read_all(out()), "a,b\n");
  EXPECT_EQ(report.rows_written, 0u);
  // A zeroed record asks for no header. With no rows either, the export succeeds and the file
  // exists with a length of zero.
  ZeqCsvExportOptions options{};
  ASSERT_EQ(zeq_csv_export(db_, "e", out().c_str(), &options, &report), 0);
  EXPECT_TRUE(exists(out()));
  EXPECT_EQ(read_all(out()), "");
}

// Rows enough for several megabytes of output: more than one buffered write.
void fill_rows(ZeqDb* db, int rows) {
  ASSERT_GT(zeq_create_table(db, "big"), 0);
  ASSERT_EQ(zeq_add_column(db, "big", "id", 1), 0);
  ASSERT_EQ(zeq_add_column(db, "big", "t", 7), 0);
  const std::string text(200, 'w');
  for (int i = 1; i <= rows; ++i) {
    ASSERT_EQ(zeq_row_create(db, "big"), 0);
    ASSERT_EQ(zeq_set_id(db, 0, static_cast<uint64_t>(i)), 0);
    ASSERT_EQ(zeq_set_text(db, 1, text.c_str()), 0);
    ASSERT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
  }
}

TEST_F(CsvExport, FailedWritesLeaveNoFile) {
  fill_rows(db_, 12000);  // about 2.5 MB: three buffered writes
  // Closed and opened again so that the writes of the rows are over before a fault plan counts
  // writes.
  zeq_close(db_);
  db_ = zeq_open(db_path_.c_str());
  ASSERT_NE(db_, nullptr);
  struct Case {
    const char* what;
    platform::FileFaultPlan plan;
  };
  // The first two numbers pick a write, counted from one, with 0 for none: the first fails
  // outright, the second stops after 1,000 bytes. On Linux error 28 is a full device and 5 an
  // input/output error.
  auto plan = [](uint32_t fail, uint32_t cut, int error) {
    platform::FileFaultPlan p;
    p.fail_write = fail;
    p.write_errno = error;
    p.short_write = cut;
    p.short_write_bytes = 1000;
    p.short_write_errno = error;
    return p;
  };
  const Case cases[] = {
      {"the first write, the device full", plan(1, 0, 28)},
      {"a later write fails", plan(2, 0, 5)},
      {"a write cut short", plan(0, 2, 28)},
      {"the last flush fails", plan(3, 0, 28)},
  };
  for (const Case& c : cases) {
    platform::file_fault_install(c.plan);
    ZeqCsvExportReport report{};
    EXPECT_EQ(zeq_csv_export(db_, "big", out().c_str(), nullptr, &report), -50002) << c.what;
    // Read before the plan is cleared. The tripped flag shows that the planned write was reached,
    // so a case cannot pass because of some other error.
    const platform::FileFaultCounters counters = platform::file_fault_counters();
    platform::file_fault_clear();
    EXPECT_TRUE(counters.tripped) << c.what;
    EXPECT_STREQ(report.message, "csv export: write error") << c.what;
    EXPECT_STREQ(zeq_last_error_message(db_), "csv export: write error") << c.what;
    EXPECT_FALSE(exists(out())) << c.what;
  }
  // A small table goes out in its one final flush: failing it is failing the export.
  exec("table/create small [a: number]");
  exec("insert small [[a: 1]]");
  platform::file_fault_install(plan(1, 0, 28));
  EXPECT_EQ(zeq_csv_export(db_, "small", out().c_str(), nullptr, nullptr), -50002);
  platform::file_fault_clear();
  EXPECT_FALSE(exists(out()));
  // Without a plan the same export on the same handle succeeds: the failures left nothing behind
  // that stops it.
  ASSERT_EQ(zeq_csv_export(db_, "big", out().c_str(), nullptr, nullptr), 0);
  uint64_t expected = 5;  // "id,t" and its LF
  // A row is its id, a comma, 200 bytes of text and a line feed. For 12,000 rows that is 2,424,000
  // bytes and 48,894 id digits; with the header the file has 2,472,899.
  for (int i = 1; i <= 12000; ++i) expected += std::to_string(i).size() + 202;
  EXPECT_EQ(std::filesystem::file_size(out()), expected);
}

// The kernel's own refusal past a file-size limit: the nearest to a full
// device that a test without root can make.
TEST_F(CsvExport, FileSizeLimitOfTheKernelFailsTheExport) {
  fill_rows(db_, 6000);
  zeq_close(db_);  // the rows' commit is not the export's to fail
  db_ = zeq_open(db_path_.c_str());
  ASSERT_NE(db_, nullptr);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Passing the limit raises SIGXFSZ, which ends the process by default. With the signal ignored,
  // the write returns an error that the export can report.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The soft limit alone is lowered, because a process without privileges can raise it again but
  // not a lowered hard limit. The 6,000 rows come to more than 1.2 MB, well past 256 KiB.
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ZeqCsvExportReport report{};
  const int32_t result = zeq_csv_export(db_, "big", out().c_str(), nullptr, &report);
  // Limit and handler are put back before the checks, so the test's own output and the tests after
  // it run without them.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, -50002);
  EXPECT_STREQ(report.message, "csv export: write error");
  EXPECT_FALSE(exists(out()));
}

// A real full device where the test may mount one: a 256 KiB tmpfs.
TEST_F(CsvExport, FullDeviceFailsTheExport) {
  const std::string mount_point = dir_.file("small_fs");
  std::filesystem::create_directories(mount_point);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (needs CAP_SYS_ADMIN)";
  }
  // Unmounts on the way out of the test, also when an assertion leaves it early. MNT_DETACH takes
  // the mount away even if a file on it is still open.
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  // The database lies outside the mount, so the small device fills with nothing but the export.
  fill_rows(db_, 6000);
  const std::string path = mount_point + "/out.csv";
  ZeqCsvExportReport report{};
  const int32_t result = zeq_csv_export(db_, "big", path.c_str(), nullptr, &report);
  // Taken at once, because the second export writes to the same path and would hide a file left by
  // the first.
  const bool left = exists(path);
  // A table that fits still goes out whole on the same device.
  exec("table/create small [a: number]");
  exec("insert small [[a: 1] [a: 2]]");
  const int32_t small = zeq_csv_export(db_, "small", path.c_str(), nullptr, nullptr);
  const std::string small_bytes = read_all(path);
  EXPECT_EQ(result, -50002);
  EXPECT_STREQ(report.message, "csv export: write error");
  EXPECT_FALSE(left);
  EXPECT_EQ(small, 0);
  EXPECT_EQ(small_bytes, "a\n1\n2\n");
}

// A progress callback with memory: it counts its calls, keeps the last stage and row count, can
// run two statements on the exporting handle at the first call, and can ask for a stop.
struct Stopper {
  uint64_t calls = 0;
  uint64_t stop_at = 0;
  ZeqDb* db = nullptr;
  const char* change = nullptr;  // run at the first call
  const char* second = nullptr;
  // What the second statement returned, -1 until it has run. Despite the name it may be a delete,
  // as in the test that compares the two roads.
  int64_t inserted = -1;
  uint64_t last_done = 0;
  std::string stage;
  int64_t changed = -1;
  static int32_t progress(void* user, const char* stage, uint64_t done, uint64_t) {
    auto* s = static_cast<Stopper*>(user);
    ++s->calls;
    s->stage = stage;
    s->last_done = done;
    if (s->change != nullptr && s->calls == 1) {
      s->changed = zeq_dsl_exec(s->db, s->change, -1);
      // A failed change puts its message where the stage belongs, so the test that prints or
      // compares the stage shows the cause.
      if (s->changed < 0) s->stage = zeq_last_error_message(s->db);
      if (s->second != nullptr) s->inserted = zeq_dsl_exec(s->db, s->second, -1);
    }
    // Zero cancels the export and 1 lets it go on; a stop_at of 0 lets it run to the end.
    return s->stop_at != 0 && done >= s->stop_at ? 0 : 1;
  }
};

TEST_F(CsvExport, CancelLeavesNoFile) {
  fill_rows(db_, 1000);
  Stopper stopper;
  stopper.stop_at = 512;
  ZeqCsvExportOptions options{};
  options.header = 1;
  options.progress = &Stopper::progress;
  options.progress_user = &stopper;
  ZeqCsvExportReport report{};
  EXPECT_EQ(zeq_csv_export(db_, "big", out().c_str(), &options, &report), -60001);
  EXPECT_STREQ(report.message, "csv export: cancelled");
  EXPECT_EQ(stopper.stage, "csv_export");
  // The calls come at 256 and 512 rows, and the second one asks for the stop. No further call may
  // follow it.
  EXPECT_EQ(stopper.last_done, 512u);
  EXPECT_FALSE(exists(out()));
  // Without the stop the progress runs every 256 rows to the end.
  stopper = Stopper{};
  options.progress_user = &stopper;
  ASSERT_EQ(zeq_csv_export(db_, "big", out().c_str(), &options, &report), 0);
  // 1,000 rows pass 256, 512 and 768; the last 232 do not fill another step.
  EXPECT_EQ(stopper.calls, 3u);
  EXPECT_EQ(report.rows_written, 1000u);
}

TEST_F(CsvExport, TableChangedDuringTheExportKeepsItsRowSet) {
  fill_rows(db_, 600);
  zeq_close(db_);
  db_ = zeq_open(db_path_.c_str());
  ASSERT_NE(db_, nullptr);
  // The exporting handle itself changes the table after the first 256 rows
  // (another handle's commit shows at its next refresh, which is timed).
  Stopper changer;
  changer.db = db_;
  changer.change = "delete big where [id > 500 or id = 300]";
  changer.second = "insert big [[id: 700 t: \"late\"]]";
  ZeqCsvExportOptions options{};
  options.progress = &Stopper::progress;
  options.progress_user = &changer;
  ZeqCsvExportReport report{};
  ASSERT_EQ(zeq_csv_export(db_, "big", out().c_str(), &options, &report), 0) << zeq_last_error_message(db_);
  // Still the plain stage name, so the change made from within the callback did not fail.
  EXPECT_EQ(changer.stage, "csv_export");
  // Ids 501 to 600 are 100 rows, and id 300 is one more.
  EXPECT_EQ(changer.changed, 101);
  EXPECT_EQ(changer.inserted, 1);
  std::vector<int> ids;
  std::istringstream lines(read_all(out()));
  // The options ask for no header, so each line begins with an id, and atoi stops at the comma
  // behind it.
  for (std::string line; std::getline(lines, line);) ids.push_back(std::atoi(line.c_str()));
  ASSERT_GE(ids.size(), 256u);
  // The rows written before the change stay; after it the deleted rows are
  // passed over and the row added later is not in the row set.
  const std::set<int> before(ids.begin(), ids.begin() + 256);
  std::set<int> expected;
  for (int id = 1; id <= 600; ++id) {
    // A row is expected if it was written before the change or if the delete spared it. Id 700
    // lies outside the loop, so its appearance would make the sets differ.
    if (before.count(id) != 0 || !(id > 500 || id == 300)) expected.insert(id);
  }
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()), expected);
  // The set hides repeated ids; the equal count rules them out.
  EXPECT_EQ(ids.size(), expected.size());
  EXPECT_EQ(report.rows_written, expected.size());
  EXPECT_LT(expected.size(), 600u);  // the change did reach rows not yet written
}

// The query's rows as the general cell renderer forms them, cell by cell
// through the cursor's getters, joined with the field writer of the export.
std::string rendered_cell_by_cell(DatabaseHandle& h, const char* query) {
  const CursorOpened opened = export_cursor_open(h, query, -1);
  if (opened.cursor == nullptr) return "open failed";
  ResultCursor* cursor = opened.cursor;
  // The writer and the line work in buffers they are handed, so these vectors must live as long as
  // both. The sizes are the export's own constants.
  std::vector<char> text(kExportTextBytes), blob(kExportBlobBytes), line_bytes(kCsvLineBytes);
  std::vector<float> vector(kExportVectorFloats);
  CsvCellWriter w;
  w.handle = &h;
  w.text = text.data();
  w.blob = reinterpret_cast<uint8_t*>(blob.data());
  w.vector = vector.data();
  CsvLineBuffer line;
  line.bytes = line_bytes.data();
  std::string out;
  const int32_t count = result_column_count_impl(cursor);
  for (int32_t c = 0; c < count; ++c) {
    char name[80];
    if (result_column_name_impl(cursor, c, name, sizeof name) < 0) return "name failed";
    // A check that does not return, since gtest's fatal assertions cannot be used in a function
    // that returns a value; failures that must stop here come back as a text that no export
    // equals.
    EXPECT_EQ(csv_append_field(line, std::strlen(name), name), ErrorCode::none);
    // The line holds one field at a time, so it is copied out after each append and before the
    // next one overwrites it.
    out.append(line.bytes, line.length);
  }
  out += '\n';
  line.at_record_start = true;
  for (;;) {
    const int32_t next = result_next_impl(cursor);
    // Negative is an error, 0 the end of the rows, anything else a row to read.
    if (next < 0) return "next failed";
    if (next == 0) break;
    for (int32_t c = 0; c < count; ++c) {
      int32_t state = 0;
      uint32_t length = 0;
      if (!csv_query_cell_text(w, cursor, c, &state, &length).ok()) return "cell failed";
      // A state other than 0 marks a cell without a value, which becomes an empty field whatever
      // is still in the text buffer.
      EXPECT_EQ(csv_append_field(line, state == 0 ? length : 0, w.text), ErrorCode::none);
      out.append(line.bytes, line.length);
    }
    out += '\n';
    line.at_record_start = true;
  }
  (void)set_thread_session_offset(cursor->zone);
  result_close_impl(cursor);
  return out;
}

// The export of a query, and of the table, writes each cell as the general
// renderer does: numbers of every exponent, sign and stored places (-0, NaN
// and the infinities among them), ids, texts that need quoting, date-times
// of the edge years in several zones, none and empty cells, and random
// stored bits.
TEST_F(CsvExport, QueryCellsMatchTheCellByCellRenderer) {
  // BID64 bits: sign, biased exponent (398 is 10^0) and a small coefficient.
  auto bid = [](bool negative, int32_t exponent, uint64_t coefficient) {
    // The exponent is stored with 398 added, above 53 bits of coefficient. An exponent of -2 and a
    // coefficient of 13350 stand for 133.50, stored with the biased exponent 396 and the trailing
    // zero kept.
    return (negative ? 1ull << 63 : 0) | (static_cast<uint64_t>(exponent + 398) << 53) | coefficient;
  };
  std::vector<uint64_t> numbers = {bid(false, 0, 0),
                                   bid(true, 0, 0),
                                   bid(true, -5, 0),
                                   bid(false, 0, 1),
                                   bid(false, -2, 13350),
                                   bid(true, -2, 5),
                                   bid(false, -3, 125),
                                   bid(false, -3, 135),
                                   bid(false, 5, 42),
                                   bid(false, -20, 7),
                                   bid(false, -398, 1),
                                   bid(false, 369, 9999999999999999),
                                   bid(true, -16, 1234567890123456),
                                   0x7C00000000000000ull,
                                   0x7800000000000000ull,
                                   0xF800000000000000ull,
                                   bid(false, -1, 999999999999999)};
  // A fixed seed gives the same numbers on each run, so a mismatch can be repeated.
  std::mt19937_64 random(20261229);
  for (int i = 0; i < 300; ++i) {
    const uint64_t bits = random();
    // Half plain small-coefficient numbers, half anything the 64 bits say.
    numbers.push_back(i % 2 == 0 ? bid(bits & 1, static_cast<int32_t>(bits >> 1 & 63) - 40, (bits >> 8) % 100000000)
                                 : bits);
  }
  const std::vector<std::string> texts = {"", "plain", "a,b", "say \"hi\"", "cr\rlf\n", "Zo\xc3\xab", "x"};
  // A leap day, the first and last days of the four-digit years, the epoch, and day number 1,
  // which lies long before year 1.
  const int32_t days[] = {julian_day_of(2024, 2, 29), julian_day_of(1, 1, 1), julian_day_of(9999, 12, 31),
                          julian_day_of(1970, 1, 1), 1};
  // "cells" holds every word; "plain" only those the encoder writes (a
  // query's number text is cut at 511 bytes, a table's is not, and only
  // the exponents past those reach that length).
  auto fill = [&](const char* table, bool every) {
    ASSERT_GT(zeq_create_table(db_, table), 0);
    const char* names[] = {"id", "n", "fixed", "t", "dt", "d", "wide"};
    const uint32_t types[] = {1, 1, 1, 7, 10, 8, 1};
    for (size_t i = 0; i < std::size(names); ++i) ASSERT_EQ(zeq_add_column(db_, table, names[i], types[i]), 0);
    // The same bits go into three columns: n without set places, this one with two, and wide with
    // 16, so each number is rendered under three rules.
    ASSERT_EQ(zeq_set_column_decimals(db_, table, "fixed", 2), 0) << zeq_last_error_message(db_);
    ASSERT_EQ(zeq_set_column_decimals(db_, table, "wide", 16), 0) << zeq_last_error_message(db_);
    uint64_t id = 0;
    for (uint64_t bits : numbers) {
      // Leaves out plain numbers whose exponent field exceeds 767; NaN and the infinities are kept
      // by the first test and are not compared by exponent.
      if (!every && !decimal64_is_special(bits) && decimal64_biased_exponent(bits) > 767) continue;
      ASSERT_EQ(zeq_row_create(db_, table), 0) << zeq_last_error_message(db_);
      ASSERT_EQ(zeq_set_id(db_, 0, ++id), 0);
      // Each eleventh row keeps its id alone, which puts cells without a value among the others.
      if (id % 11 != 0) {
        ASSERT_EQ(zeq_set_number_bid(db_, 1, bits), 0);
        ASSERT_EQ(zeq_set_number_bid(db_, 2, bits), 0);
        ASSERT_EQ(zeq_set_number_bid(db_, 6, bits), 0);
        ASSERT_EQ(zeq_set_text(db_, 3, texts[id % texts.size()].c_str()), 0);
        const int32_t day = days[id % std::size(days)];
        ASSERT_EQ(zeq_set_date_time(db_, 4, day, static_cast<int32_t>(id % 24), static_cast<int32_t>(id % 60),
                                    static_cast<int32_t>(id * 7 % 60)),
                  0);
        ASSERT_EQ(zeq_set_date(db_, 5, day), 0);
      }
      ASSERT_GE(zeq_insert_row(db_), 0) << zeq_last_error_message(db_);
    }
  };
  fill("cells", true);
  fill("plain", false);
  // The second query adds a computed column and one under another name, whose cells do not come
  // straight from a column called that.
  const char* queries[] = {"from cells", "from cells show [id n fixed t dt d wide twice: id * 2 label: t]"};
  // Offsets in minutes: two hours east, five and a half west, and a minute short of a whole day
  // either way, so the date can change in both directions.
  for (const int32_t zone : {0, 120, -330, -1439, 1439}) {
    ASSERT_EQ(zeq_set_timezone_offset(db_, zone), 0) << zeq_last_error_message(db_);
    for (const char* query : queries) {
      ZeqCsvExportReport report{};
      ASSERT_TRUE(csv_export(*h(), nullptr, out().c_str(), nullptr, &report, query, -1).ok())
          << report.message << ": " << zeq_last_error(db_) << " " << zeq_last_error_message(db_);
      // 17 chosen numbers and 300 random ones make 317 rows, none of them skipped in this table.
      EXPECT_EQ(report.rows_written, numbers.size());
      const std::string expected = rendered_cell_by_cell(*h(), query);
      EXPECT_EQ(read_all(out()), expected) << query << " in zone " << zone;
    }
    if (zone != 0) continue;
    // The table's own road reads the stored cells in its own order and
    // renders them alike (date-times apart, which it leaves in the stored
    // zone: compared in zone 0).
    auto sorted_lines = [](const std::string& text) {
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    ASSERT_EQ(zeq_csv_export(db_, "plain", out().c_str(), nullptr, nullptr), 0) << zeq_last_error_message(db_);
    // Sorted because the two sides may order the rows differently. A text with a line feed splits
    // its record into two lines, but it does so on both sides alike.
    EXPECT_EQ(sorted_lines(read_all(out())), sorted_lines(rendered_cell_by_cell(*h(), "from plain")));
  }
}

// Date-times of the table's road, whose date texts are kept per day, in
// several zones: days far apart that share a place among the kept ones,
// days that a zone moves across midnight and across a year, the edge years
// (the first and last of four digits, and one before them), none cells.
TEST_F(CsvExport, TableDateTimesMatchTheCellByCellRendererInEveryZone) {
  ASSERT_GT(zeq_create_table(db_, "moments"), 0);
  ASSERT_EQ(zeq_add_column(db_, "moments", "n", 1), 0);
  ASSERT_EQ(zeq_add_column(db_, "moments", "dt", 10), 0);
  std::vector<int32_t> days;
  const int32_t base = julian_day_of(2023, 12, 30);
  // Nine days, each 1,024 after the one before, are the ones meant to compete for one place among
  // the kept texts.
  for (int32_t k = 0; k < 9; ++k) days.push_back(base + 1024 * k);
  // Forty days in a row from 30 December cross the end of the year on the third.
  for (int32_t k = 0; k < 40; ++k) days.push_back(base + k);
  for (const int32_t d : {julian_day_of(1, 1, 1), julian_day_of(9999, 12, 31), julian_day_of(0, 6, 1), 1}) {
    days.push_back(d);
  }
  std::mt19937 random(1229);
  int n = 0;
  // Three passes over the 53 days return to each of them after others have been written, so a kept
  // text is used again or has to be made anew.
  for (int round = 0; round < 3; ++round) {
    for (const int32_t day : days) {
      ASSERT_EQ(zeq_row_create(db_, "moments"), 0);
      ASSERT_EQ(zeq_set_number(db_, 0, ++n), 0);
      // Each thirteenth row stores no date-time.
      if (n % 13 != 0) {
        ASSERT_EQ(zeq_set_date_time(db_, 1, day, static_cast<int32_t>(random() % 24),
                                    static_cast<int32_t>(random() % 60), static_cast<int32_t>(random() % 60)),
                  0)
            << zeq_last_error_message(db_);
      }
      ASSERT_GE(zeq_insert_row(db_), 0) << zeq_last_error_message(db_);
    }
  }
  for (const int32_t zone : {0, 120, -330, -1439, 1439}) {
    ASSERT_EQ(zeq_set_timezone_offset(db_, zone), 0) << zeq_last_error_message(db_);
    ASSERT_EQ(zeq_csv_export(db_, "moments", out().c_str(), nullptr, nullptr), 0) << zeq_last_error_message(db_);
    // Compared without sorting: the table's export must give the rows in the query's order as well
    // as with the same text.
    EXPECT_EQ(read_all(out()), rendered_cell_by_cell(*h(), "from moments")) << "zone " << zone;
  }
}

TEST_F(CsvExport, QueriesAndViewsAsSources) {
  exec("table/create p [id: number [autoincrement] name: text born: date price: number]");
  exec("insert p [[name: \"Ada, Countess\" born: 1815-12-10 price: 2.5] [name: \"Grace\" born: 1906-12-09 price: 4]]");
  // The view keeps prices above 3, which leaves the second row alone; the query on the view must
  // show that filter.
  ASSERT_EQ(zeq_view_create(db_, "view_p", "from p where [price > 3]"), 0) << zeq_last_error_message(db_);
  const struct {
    const char* query;
    std::vector<std::string> expected;
  } cases[] = {
      {"from p sort [name asc]",
       {record({"id", "name", "born", "price"}), record({"1", "Ada, Countess", "1815-12-10", "2.5"}),
        record({"2", "Grace", "1906-12-09", "4"})}},
      {"from view_p", {record({"id", "name", "born", "price"}), record({"2", "Grace", "1906-12-09", "4"})}},
      {"from p where [id = 99]", {record({"id", "name", "born", "price"})}},
      {"from p sort [id asc] show [name twice: price * 2 later: born]",
       {record({"name", "twice", "later"}), record({"Ada, Countess", "5", "1815-12-10"}),
        record({"Grace", "8", "1906-12-09"})}},
  };
  for (const auto& c : cases) {
    ZeqCsvExportReport report{};
    const Status s = csv_export(*h(), nullptr, out().c_str(), nullptr, &report, c.query, -1);
    ASSERT_TRUE(s.ok()) << c.query << ": " << report.message;
    // The first expected record is the header, which rows_written does not count.
    EXPECT_EQ(report.rows_written, c.expected.size() - 1) << c.query;
    EXPECT_EQ(python_records(read_all(out())), c.expected) << c.query;
  }
  // A system table is a table too: the stored view reads back by name.
  ZeqCsvExportReport system{};
  ASSERT_EQ(zeq_csv_export(db_, "_views", out().c_str(), nullptr, &system), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(system.rows_written, 1u);
  EXPECT_NE(read_all(out()).find("view_p"), std::string::npos);
  // Removes the last good output; otherwise the check after the failing query would find that
  // file.
  std::filesystem::remove(out());
  ZeqCsvExportReport report{};
  const Status bad = csv_export(*h(), nullptr, out().c_str(), nullptr, &report, "from nowhere", -1);
  EXPECT_FALSE(bad.ok());
  // The message has this fixed beginning, and what follows is left open because it comes from the
  // query.
  EXPECT_EQ(std::string(report.message).rfind("csv export: the query failed: ", 0), 0u) << report.message;
  EXPECT_FALSE(exists(out()));
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// The row road (a batch of rows under one hold, a page's layout resolved
// once) against the road that reads each cell through its own getter call.
class CsvExportRoads : public CsvExport {
 protected:
  // Exports one table by both roads under two sets of options and requires equal files and equal
  // counts. The second set gives none and empty cells different texts, so a road that confused the
  // two states would show it.
  void expect_same_roads(const char* table, const std::string& what) {
    ZeqCsvExportOptions plain{};
    plain.header = 1;
    plain.use_column_tags = 1;
    ZeqCsvExportOptions marked = plain;
    marked.none_text = "<none>";
    marked.empty_text = "<empty>";
    marked.crlf = 1;
    marked.delimiter = ';';
    for (const ZeqCsvExportOptions* options : {&plain, &marked}) {
      ZeqCsvExportReport by_row{}, by_cell{};
      ASSERT_TRUE(csv_export(*h(), table, out("row.csv").c_str(), options, &by_row, nullptr, 0).ok()) << by_row.message;
      ASSERT_TRUE(csv_export_cellwise(*h(), table, out("cell.csv").c_str(), options, &by_cell).ok()) << by_cell.message;
      const std::string rows = read_all(out("row.csv"));
      EXPECT_EQ(rows, read_all(out("cell.csv"))) << what;
      EXPECT_EQ(by_row.rows_written, by_cell.rows_written) << what;
      EXPECT_EQ(by_row.hex_fallbacks, by_cell.hex_fallbacks) << what;
      // Two empty files would also be equal; this makes sure that something was compared.
      EXPECT_GT(rows.size(), 0u);
    }
  }
};

TEST_F(CsvExportRoads, EveryColumnType) {
  make_every_type_table();
  expect_same_roads("every", "every type");
}

TEST_F(CsvExportRoads, ManyPagesDeletedRowsStatesAndTheOpenBatch) {
  ASSERT_GT(zeq_create_table(db_, "mix"), 0);
  const struct {
    const char* name;
    uint32_t type;
  } columns[] = {{"id", 1}, {"n", 1}, {"t", 4}, {"b", 3}, {"dt", 10}, {"long", 7}};
  for (const auto& c : columns) ASSERT_EQ(zeq_add_column(db_, "mix", c.name, c.type), 0) << c.name;
  // Up to 49 days are added to 27 February of a leap year, so the dates pass the 29th and reach
  // into April.
  const int32_t base = julian_day_of(2024, 2, 27);
  auto add = [&](int k) {
    ASSERT_EQ(zeq_row_create(db_, "mix"), 0) << zeq_last_error_message(db_);
    ASSERT_EQ(zeq_set_id(db_, 0, static_cast<uint64_t>(k)), 0);
    // n: none, left empty, -0, or a value; the others likewise by residue.
    if (k % 7 == 0) {
      ASSERT_EQ(zeq_set_none(db_, 1), 0);
    } else if (k % 11 != 0) {
      // Row 7 holds none, row 11 is left unset, row 10 holds -0, and row 3, being odd, holds
      // -3.75.
      ASSERT_EQ(zeq_set_number(db_, 1, k % 5 == 0 ? -0.0 : (k % 2 ? -1.0 : 1.0) * k * 1.25), 0);
    }
    static const char* const kTexts[] = {"a,b", "say \"hi\"", "", "line\nbreak", "plain"};
    if (k % 13 == 0) {
      ASSERT_EQ(zeq_set_none(db_, 2), 0);
    } else if (k % 17 != 0) {
      ASSERT_EQ(zeq_set_text(db_, 2, kTexts[k % 5]), 0);
    }
    if (k % 19 != 0) {
      ASSERT_EQ(zeq_set_bool(db_, 3, k % 2), 0);
    }
    if (k % 23 == 0) {
      ASSERT_EQ(zeq_set_none(db_, 4), 0);
    } else if (k % 29 != 0) {
      ASSERT_EQ(zeq_set_date_time(db_, 4, base + k % 50, k % 24, k % 60, (k * 7) % 60), 0);
    }
    // Lengths from 0 to 299 vary how many rows a page holds. Two rows of three end in a line
    // break, a semicolon and a quote, which need quoting under either delimiter.
    const std::string long_text = std::string(static_cast<size_t>(k % 300), 'x') + (k % 3 ? "\r\n;\"" : "");
    ASSERT_EQ(zeq_set_text(db_, 5, long_text.c_str()), 0);
    ASSERT_GE(zeq_insert_row(db_), 0) << zeq_last_error_message(db_);
  };
  for (int k = 1; k <= 3000; ++k) add(k);
  // Deletes 334 of the 3,000 rows, spread evenly, so the export meets gaps all through the table.
  for (int64_t r = 0; r < 3000; r += 9) ASSERT_EQ(zeq_delete_row(db_, "mix", r), 0) << zeq_last_error_message(db_);
  expect_same_roads("mix", "stored rows");
  // The open batch's own rows and deletes, read from its page images.
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  for (int k = 3001; k <= 3100; ++k) add(k);
  // The result is ignored because some of these rows are already gone: 486 is both 1 + 5 * 97 and
  // a multiple of 9.
  for (int64_t r = 1; r < 3000; r += 97) (void)zeq_delete_row(db_, "mix", r);
  expect_same_roads("mix", "open batch");
  // The same rows once more after the commit, now read as stored pages and not as the batch's
  // images.
  ASSERT_EQ(zeq_commit(db_), 0) << zeq_last_error_message(db_);
  expect_same_roads("mix", "committed");
}

// Rows deleted after the first batch, by the exporting handle
// itself: each road runs on its own copy of the same file.
TEST_F(CsvExportRoads, RowsChangedBetweenBatches) {
  exec("table/create w [id: number [autoincrement]  t: text  n: number  dt: datetime]");
  for (int k = 0; k < 8; ++k) {
    std::string batch = "insert w [";
    for (int j = 0; j < 100; ++j) {
      const int v = k * 100 + j;
      // The texts run from r0 to r799, and each fourth one carries a comma and so needs quotes.
      // Ids start at 1, one above the number in the text.
      batch += "[t: \"r" + std::to_string(v) + (v % 4 ? "" : ",q") + "\" n: " + std::to_string(v % 9 - 4) +
               " dt: 2024-03-0" + std::to_string(1 + v % 9) + "T10:11:12] ";
    }
    exec(batch + "]");
  }
  zeq_close(db_);
  // Keeps TearDown from closing the handle a second time. The close comes before the copies so
  // that they are taken from a finished file.
  db_ = nullptr;
  std::string written[2];
  // The callback deletes rows, so the second road would find a changed table if both worked on one
  // file.
  for (int road = 0; road < 2; ++road) {
    const std::string copy = dir_.file("road" + std::to_string(road) + ".zeq");
    std::filesystem::copy_file(db_path_, copy, std::filesystem::copy_options::overwrite_existing);
    ZeqDb* db = zeq_open(copy.c_str());
    ASSERT_NE(db, nullptr);
    Stopper changer;
    changer.db = db;
    changer.change = "delete w where [id > 600 or id = 300 or id = 258]";
    // Runs in the same callback, right after the first delete; its count lands in the field named
    // inserted.
    changer.second = "delete w where [id > 400 and id < 420]";
    ZeqCsvExportOptions options{};
    options.header = 1;
    options.progress = &Stopper::progress;
    options.progress_user = &changer;
    ZeqCsvExportReport report{};
    auto& handle = *reinterpret_cast<DatabaseHandle*>(db);
    const std::string path = out("road" + std::to_string(road) + ".csv");
    const Status s = road == 0 ? csv_export(handle, "w", path.c_str(), &options, &report, nullptr, 0)
                               : csv_export_cellwise(handle, "w", path.c_str(), &options, &report);
    EXPECT_TRUE(s.ok()) << report.message;
    // Ids 601 to 800 are 200 rows, with 300 and 258 making 202. The second statement removes 401
    // to 419, which is 19.
    EXPECT_EQ(changer.changed, 202) << changer.stage;
    EXPECT_EQ(changer.inserted, 19);
    written[road] = read_all(path);
    zeq_close(db);
  }
  EXPECT_EQ(written[0], written[1]);
  // The first 256 rows are out when the change comes. Row 257 opens the next batch and survives,
  // while 258 beside it must be missing, so the deletes count from the very next batch on.
  EXPECT_NE(written[0].find("\n257,"), std::string::npos);
  EXPECT_EQ(written[0].find("\n258,"), std::string::npos);
  EXPECT_EQ(written[0].find("\n401,"), std::string::npos);
  EXPECT_EQ(written[0].find("\n601,"), std::string::npos);
}

}  // namespace
}  // namespace zeq
