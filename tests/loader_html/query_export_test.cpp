// One query into a file: the CSV and the HTML of the same query hold the
// same rows (read back by Python's csv module and html.parser), the report
// carries the exporter's counts and message, the refusals answer before any
// file is made, and every other writer takes a query as well.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "html_support.h"

namespace zeq::htmltest {
namespace {

// Runs queries over one small orders table through zeq_query_export, choosing the writer by
// number: 0 CSV, 1 XLSX, 2 HTML, 3 SQL dump, 4 SQLite. CSV and HTML files are read back into rows
// of strings by Python, so the two can be compared directly, while the other formats are checked
// by their first bytes and the report. The remaining tests look at the error code, the message and
// the folder after a refusal, a failed query or a cancel.
const char kCsvReader[] = R"(
import csv, sys
for row in csv.reader(open(sys.argv[1], encoding='utf-8', newline='')):
    print('|'.join('x' + x.encode('utf-8').hex() for x in row))
)";

// Fields arrive as an x followed by hex, joined by bars, so neither commas nor newlines in the
// data can split them. The x keeps an empty field visible: "x61|x" is cut at the bar into "x61"
// and "x", which unhex turns into "a" and an empty string.
std::vector<std::vector<std::string>> csv_rows(const std::string& bytes) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : zeq::testing::run_python_over("query_csv_read", kCsvReader, bytes)) {
    out.emplace_back();
    size_t at = 0;
    while (at <= line.size()) {
      const size_t bar = line.find('|', at);
      const std::string field = line.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
      out.back().push_back(unhex(field));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
  }
  return out;
}

class QueryExport : public ExportFixture {
 protected:
  void SetUp() override {
    // Has to come first, because it opens the db_ that exec uses.
    ExportFixture::SetUp();
    exec("table/create orders [id: number [autoincrement] who: text total: number paid: bool]");
    // The comma and quotes need CSV quoting and the angle brackets need HTML escaping, so one
    // value tests both writers.
    exec("insert orders [[who: \"Ann, \\\"the\\\" <first>\" total: 10.5 paid: true]]");
    exec("insert orders [[who: \"Bob & Co\" total: 99 paid: false]]");
    exec("insert orders [[who: \"Cy\" total: 3]]");
  }
};

TEST_F(QueryExport, CsvAndHtmlOfOneQueryHoldTheSameRows) {
  // Of the totals 10.5, 99 and 3 the condition drops 3. Sorting downwards puts 99 first, and
  // doubled becomes 198 and 21.
  const char* query = "from orders where [total > 5] sort [total desc] show [who total paid doubled: total * 2]";
  ZeqQueryExportReport csv{};
  ASSERT_EQ(zeq_query_export(db_, 0, query, -1, nullptr, out("q.csv").c_str(), &csv), 0) << zeq_last_error_message(db_);
  ZeqQueryExportReport html{};
  ASSERT_EQ(zeq_query_export(db_, 2, query, -1, "", out("q.html").c_str(), &html), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(csv.rows_written, 2u);
  EXPECT_EQ(html.rows_written, 2u);
  EXPECT_STREQ(csv.message, "");
  EXPECT_STREQ(html.message, "");

  const std::vector<std::vector<std::string>> from_csv = csv_rows(read_all(out("q.csv")));
  std::string complaints;
  EXPECT_EQ(xmllint_html(out("q.html"), &complaints), 0) << complaints;
  const Page page = parse_page(read_all(out("q.html")));
  EXPECT_EQ(page.title, "result");
  ASSERT_EQ(page.tables.size(), 1u);
  EXPECT_EQ(page.tables[0].caption, "result");
  std::vector<std::vector<std::string>> from_html = texts_of(page.tables[0]);
  // The CSV has its header as the first row, so the page's header cells are put in front before
  // comparing.
  from_html.insert(from_html.begin(), page.tables[0].head);
  EXPECT_EQ(from_html, from_csv);
  EXPECT_EQ(from_csv, (std::vector<std::vector<std::string>>{{"who", "total", "paid", "doubled"},
                                                             {"Bob & Co", "99", "false", "198"},
                                                             {"Ann, \"the\" <first>", "10.5", "true", "21"}}));
  // A length cuts the text: only "from orders".
  ASSERT_EQ(zeq_query_export(db_, 2, "from orders where [total > 1000]", 11, "all", out("all.html").c_str(), &html), 0);
  // The whole text would match nothing, as the largest total is 99, so 3 rows prove that the query
  // ended after 11 characters.
  EXPECT_EQ(html.rows_written, 3u);
}

TEST_F(QueryExport, RefusalsComeBeforeAnyFile) {
  ZeqQueryExportReport report;
  // Filled with junk, so that the zero count and empty message below show that a refusal clears
  // the report too.
  std::memset(&report, 0x55, sizeof report);
  EXPECT_EQ(zeq_query_export(db_, 0, nullptr, -1, "r", out("x.csv").c_str(), &report), -10001);
  EXPECT_STREQ(zeq_last_error_message(db_), "query export: query or path is null");
  EXPECT_EQ(report.rows_written, 0u);
  EXPECT_STREQ(report.message, "");
  EXPECT_EQ(zeq_query_export(db_, 2, "from orders", -1, "r", nullptr, &report), -10001);
  EXPECT_STREQ(zeq_last_error_message(db_), "query export: query or path is null");
  // 5 is the first number past the known formats, and -1 lies below them.
  for (int32_t format : {5, -1, 1000}) {
    EXPECT_EQ(zeq_query_export(db_, format, "from orders", -1, "r", out("x.csv").c_str(), &report), -10001);
    EXPECT_STREQ(zeq_last_error_message(db_), "query export: unknown format");
  }
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"export.zeq"}));
}

// The XLSX, SQL dump and SQLite writers take the query too: each file holds
// the query's rows, and the report carries the writer's row count.
TEST_F(QueryExport, TheOtherWritersTakeTheQuery) {
  const char* query = "from orders where [total > 5] show [who total]";
  const struct {
    int32_t format;
    const char* file;
    // A std::string with an explicit length, because the 16-byte SQLite header ends in a null byte
    // that a C string would lose.
    std::string starts;
  } writers[] = {{1, "q.xlsx", std::string("PK\x03\x04", 4)},
                 {3, "q.sql", "BEGIN TRANSACTION;"},
                 {4, "q.sqlite", std::string("SQLite format 3\0", 16)}};
  for (const auto& w : writers) {
    SCOPED_TRACE(w.file);
    ZeqQueryExportReport report{};
    ASSERT_EQ(zeq_query_export(db_, w.format, query, -1, "picked", out(w.file).c_str(), &report), 0)
        << zeq_last_error_message(db_);
    EXPECT_EQ(report.rows_written, 2u);
    EXPECT_STREQ(report.message, "");
    const std::string bytes = read_all(out(w.file));
    EXPECT_EQ(bytes.compare(0, w.starts.size(), w.starts), 0);
    // The dump is plain text, so its rows can be searched for directly.
    if (w.format == 3) {
      EXPECT_NE(bytes.find("CREATE TABLE"), std::string::npos) << bytes;
      EXPECT_NE(bytes.find("Bob & Co"), std::string::npos) << bytes;
    }
  }
}

TEST_F(QueryExport, AQueryTheEngineRefusesCarriesTheExportersText) {
  zeq::testing::write_file(out("keep.html"), "kept");
  zeq::testing::write_file(out("keep.csv"), "kept");
  ZeqQueryExportReport report{};
  const int32_t html = zeq_query_export(db_, 2, "from nowhere", -1, "r", out("keep.html").c_str(), &report);
  EXPECT_LT(html, 0);
  EXPECT_EQ(std::string(report.message).rfind("html export: the query failed: ", 0), 0u) << report.message;
  // The call returns the error as a negative number, while zeq_last_error gives the same number as
  // a positive one.
  EXPECT_EQ(zeq_last_error(db_), -html);
  const int32_t csv = zeq_query_export(db_, 0, "from nowhere", -1, "r", out("keep.csv").c_str(), &report);
  // The code belongs to the failed query and is the same for both writers; the message prefix
  // tells them apart.
  EXPECT_EQ(csv, html);
  EXPECT_EQ(std::string(report.message).rfind("csv export: the query failed: ", 0), 0u) << report.message;
  EXPECT_EQ(read_all(out("keep.html")), "kept");
  EXPECT_EQ(read_all(out("keep.csv")), "kept");
}

TEST_F(QueryExport, ACancelLeavesNoFile) {
  std::string insert = "insert orders [";
  for (int i = 0; i < 600; ++i) insert += "[who: \"w" + std::to_string(i) + "\" total: " + std::to_string(i) + "]";
  // The rows go in before the callback is set, so the cancel cannot hit the insert.
  exec(insert + "]");
  ASSERT_EQ(zeq_set_progress_callback(
                db_,
                [](void* user, const char*, uint64_t, uint64_t) -> int32_t {
                  // Returning 1 asks to go on, which leaves zeq_cancel as the sole cause of the
                  // stop.
                  zeq_cancel(static_cast<ZeqDb*>(user));
                  return 1;
                },
                db_),
            0);
  zeq::testing::write_file(out("keep.csv"), "kept");
  for (int32_t format : {0, 2}) {
    ZeqQueryExportReport report{};
    const std::string path = out(format == 0 ? "c.csv" : "c.html");
    EXPECT_EQ(zeq_query_export(db_, format, "from orders", -1, "r", path.c_str(), &report), -60001) << format;
    EXPECT_NE(std::string(report.message).find("cancelled"), std::string::npos) << report.message;
    EXPECT_FALSE(exists(path)) << format;
  }
  // The report may be null, and a cancel must also spare a file that was already at the path.
  EXPECT_EQ(zeq_query_export(db_, 0, "from orders", -1, "r", out("keep.csv").c_str(), nullptr), -60001);
  EXPECT_EQ(read_all(out("keep.csv")), "kept");
  // The full listing also rules out working files left by any of the three cancelled exports.
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"export.zeq", "keep.csv"}));
}

}  // namespace
}  // namespace zeq::htmltest
