// Analysis and import of worksheets into tables of a database: the proposal
// from a sample, then rows through the import road, read back by a query.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "import_support.h"
#include "loader/xlsx/xlsx_analysis.h"
#include "loader/xlsx/xlsx_import.h"
#include "loader/zip_fixture.h"
#include "support/python.h"

namespace zeq::importtest {
namespace {

using stmttest::ScratchDir;
using zeq::testing::forge;
using zeq::testing::stored;

// Each string in `sheets` is the bare inside of a sheetData element. Sheet i gets the name S(i+1),
// the relationship id r(i+1) and the part sheet(i+1).xml, so two entries give S1 and S2, joined to
// their parts through the relationships part. `workbook_pr` lands ahead of the sheet list, where
// the 1904 date switch goes.
std::string workbook_with(const std::vector<std::string>& sheets, const std::string& styles = "",
                          const std::string& workbook_pr = "") {
  std::string list, rels;
  std::vector<zeq::testing::Member> members;
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    list += "<sheet name=\"S" + n + "\" r:id=\"r" + n + "\"/>";
    rels += "<Relationship Id=\"r" + n + "\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    members.push_back(
        stored("xl/worksheets/sheet" + n + ".xml", "<worksheet><sheetData>" + sheets[i] + "</sheetData></worksheet>"));
  }
  members.push_back(stored("xl/workbook.xml", "<workbook>" + workbook_pr + "<sheets>" + list + "</sheets></workbook>"));
  members.push_back(stored("xl/_rels/workbook.xml.rels", "<Relationships>" + rels + "</Relationships>"));
  // A test that passes no styles gets a package without a styles part, so that shape is covered as
  // well.
  if (!styles.empty()) members.push_back(stored("xl/styles.xml", styles));
  return forge(members);
}

// The row carries no number, so the reader has to place it by its order after the row before it.
std::string row(const std::vector<std::string>& cells) {
  std::string out = "<row>";
  for (const std::string& c : cells) out += c;
  return out + "</row>";
}
// The text goes into the XML as it is, so a caller must escape it first, as the "x &amp; y" cell
// below does.
std::string str(const std::string& text) { return "<c t=\"inlineStr\"><is><t>" + text + "</t></is></c>"; }
// `style` is a position in cellXfs, not a number format id: style 1 picks the second xf of
// kStyles, which in turn points at format 14.
std::string num(const std::string& v, int style = 0) {
  return "<c s=\"" + std::to_string(style) + "\"><v>" + v + "</v></c>";
}
// Used where a column has to be skipped or lie far to the right; the other cell helpers write no
// reference and so fill columns from the left.
std::string at(const std::string& ref, const std::string& v) { return "<c r=\"" + ref + "\"><v>" + v + "</v></c>"; }
std::string boolean(bool v) { return std::string("<c t=\"b\"><v>") + (v ? "1" : "0") + "</v></c>"; }

// cellXfs: 0 General, 1 date (14), 2 date-time (22), 3 custom with milliseconds, 4 time (21)
const char kStyles[] =
    "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd hh:mm:ss.000\"/></numFmts>"
    "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"22\"/><xf numFmtId=\"164\"/>"
    "<xf numFmtId=\"21\"/></cellXfs></styleSheet>";

// Each test gets its own scratch folder and a newly created database in it. The handle is closed
// in TearDown, which runs before the members, and with them the folder object, are destroyed.
class XlsxImport : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.file("xlsx.zeq");
    h_ = create_impl(db_path_.c_str());
    // A fatal failure here keeps the test body from running, but TearDown still runs, which is why
    // it checks the handle for null.
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    if (h_ != nullptr) close_impl(h_);
  }
  // The counter goes up before it is used, so the files are book1.xlsx, book2.xlsx and so on, and
  // a later workbook in the same test never overwrites an earlier one.
  std::string book(const std::string& bytes) {
    const std::string path = dir_.file("book" + std::to_string(++books_) + ".xlsx");
    zeq::testing::write_file(path, bytes);
    return path;
  }
  // The result is cleared first, so callers may hand in an uninitialized or already used struct
  // and never see values of an earlier analysis. With neither a sheet name nor an index given, the
  // first sheet is read. A header of -1 asks for detection, 0 says that the first row is data.
  Status analyze(const std::string& path, XlsxSheetAnalysis* out, int32_t header = -1, int32_t sample = 0) {
    std::memset(out, 0, sizeof *out);
    XlsxAnalyzeOptions options{1, nullptr, -1, header, sample};
    return xlsx_analyze(*h_, path.c_str(), &options, out);
  }
  ScratchDir dir_;
  std::string db_path_;
  DatabaseHandle* h_ = nullptr;
  int books_ = 0;
};

// Flattens a proposal into one string that a case can state literally: name, type code and sample,
// each column closed by a blank. A number column "age" whose first value is 36 becomes "age:1[36]
// ".
std::string spec_line(const XlsxSheetAnalysis& a) {
  std::string out;
  for (uint32_t i = 0; i < a.column_count; ++i) {
    out += std::string(a.specs[i].name) + ":" + std::to_string(a.specs[i].type) + "[" + a.samples[i] + "] ";
  }
  return out;
}

TEST_F(XlsxImport, AnalysisProposesNamesAndTypes) {
  // The type codes in the expected strings are 1 number, 3 boolean, 4 and 5 text, 8 date, 9 time,
  // 10 date-time and 11 date-time with milliseconds. Columns without a header are named by
  // position from 1. A boolean column that also holds a text falls back to text, and its sample is
  // then the raw "0" of the cell.
  const struct {
    const char* what;
    std::vector<std::string> rows;
    int32_t header;
    std::string expected;
  } cases[] = {
      {"header detected, text and number",
       {row({str("name"), str("age")}), row({str("Ada"), num("36")}), row({str("Grace Brewster Hopper"), num("85.5")})},
       -1,
       "name:5[Ada] age:1[36] "},
      {"a number in the first row makes it data",
       {row({str("a"), num("1")}), row({str("b"), num("2")})},
       -1,
       "col1:4[a] col2:1[1] "},
      {"header mode 0 samples the first row",
       {row({str("x"), str("y")}), row({str("p"), str("q")})},
       0,
       "col1:4[x] col2:4[y] "},
      {"repeated header names",
       {row({str("Total"), str("Total")}), row({num("1"), num("2")})},
       -1,
       "Total:1[1] Total_2:1[2] "},
      {"booleans, and booleans with a text",
       {row({str("b"), str("m")}), row({boolean(true), boolean(false)}), row({boolean(false), str("t")})},
       -1,
       "b:3[1] m:4[0] "},
      {"dates, date-times, milliseconds, times",
       {row({str("d"), str("dt"), str("ms"), str("t")}),
        row({num("45292", 1), num("45292.5", 2), num("45292.5", 3), num("0.25", 4)}),
        row({num("45293", 1), num("45293.75", 2), num("45292.50001", 3), num("0.5", 4)})},
       -1,
       "d:8[45292] dt:10[45292.5] ms:11[45292.5] t:9[0.25] "},
      {"an empty column between two used ones",
       {row({at("A1", "1"), at("C1", "3")}), row({at("A2", "4")})},
       -1,
       "col1:1[1] col2:5[] col3:1[3] "},
      {"error cells count to neither side",
       {row({str("n")}), row({num("1")}), row({"<c t=\"e\"><v>#N/A</v></c>"})},
       -1,
       "n:1[1] "},
  };
  for (const auto& c : cases) {
    std::string rows;
    for (const std::string& r : c.rows) rows += r;
    // Left uninitialized on purpose of speed or style does not matter here: analyze() clears it
    // before the call.
    XlsxSheetAnalysis a;
    const Status s = analyze(book(workbook_with({rows}, kStyles)), &a, c.header);
    // Stops the whole loop, because spec_line must not walk the columns of an analysis that
    // failed.
    ASSERT_TRUE(s.ok()) << c.what << " " << h_->message;
    EXPECT_EQ(spec_line(a), c.expected) << c.what;
  }
}

TEST_F(XlsxImport, AnalysisCountsAndRefusals) {
  std::string rows = row({str("id"), str("v")});
  // One header and 1000 data rows, far more than the five rows the analysis below may sample.
  for (int i = 1; i <= 1000; ++i) rows += row({num(std::to_string(i)), num(std::to_string(i * 2))});
  XlsxSheetAnalysis a;
  ASSERT_TRUE(analyze(book(workbook_with({rows, row({str("x")})})), &a, -1, 5).ok());
  EXPECT_EQ(a.sheet_count, 2u);
  EXPECT_STREQ(a.sheet_names[1], "S2");
  EXPECT_EQ(a.header_present, 1);
  // 1001 rows less the header. The sheet has no dimension element and the sample is five rows, so
  // the figure has to come from counting the rows, not from the sample.
  EXPECT_EQ(a.declared_rows, 1000);
  EXPECT_EQ(a.column_count, 2u);

  // BM is column 2 * 26 + 13 = 65. Its cell is reported as dropped and does not widen the
  // proposal, which keeps column A alone.
  ASSERT_TRUE(analyze(book(workbook_with({row({at("A1", "1"), at("BM1", "2")})})), &a).ok());
  EXPECT_EQ(a.column_count, 1u);
  EXPECT_EQ(a.dropped_cells, 1u);

  // BZ is column 78, so the sheet's one cell is dropped too. What is left counts as a sheet
  // without cells and is refused instead of giving a proposal with no columns.
  EXPECT_EQ(analyze(book(workbook_with({row({at("BZ1", "1")})})), &a).code, ErrorCode::source_malformed);
  EXPECT_STREQ(h_->message, "xlsx analyze: sheet has no cells");
  // A zip end record takes 22 bytes. The text is longer than that, so its length alone cannot be
  // the ground for the refusal.
  EXPECT_EQ(analyze(book("not a zip at all, longer than twenty-two bytes"), &a).code, ErrorCode::source_malformed);
  EXPECT_STREQ(h_->message, "xlsx analyze: not a readable xlsx workbook");
  // The next call goes to xlsx_analyze directly to pass a sheet name, so the clearing that
  // analyze() does has to be done by hand.
  std::memset(&a, 0, sizeof a);
  XlsxAnalyzeOptions named{1, "nope", -1, -1, 0};
  EXPECT_EQ(xlsx_analyze(*h_, book(workbook_with({row({str("x")})})).c_str(), &named, &a).code, ErrorCode::not_found);
  EXPECT_STREQ(h_->message, "xlsx analyze: sheet not found");
  // The first row is complete and would be enough for a proposal, but the second row and its cell
  // are never closed. The analysis fails as a whole and does not propose from the good part.
  EXPECT_EQ(analyze(book(workbook_with({row({str("x")}) + "<row><c><v>1</v>"})), &a).code, ErrorCode::source_malformed);
  EXPECT_STREQ(h_->message, "xlsx analyze: malformed worksheet");
}

TEST_F(XlsxImport, ImportsWithoutSpecsIntoANewTable) {
  const std::string rows =
      row({str("name"), str("born"), str("when"), str("score"), str("ok"), str("note")}) +
      row({str("Ada"), num("5"), num("45292.5", 2), num("1.5"), boolean(true), str("x &amp; y")}) +
      row({str("Alan"), num("60", 1), num("45293.25", 2), num("-2"), boolean(false), "<c t=\"e\"><v>#DIV/0!</v></c>"}) +
      "<row r=\"9\"/>" + row({str("Grace"), num("61", 1), num("45294", 2), num("3"), boolean(true)});
  // The born column: serial 5 is General, so the column is a number.
  XlsxImportOptions options{1, nullptr, -1, -1, 1, 0, 0, 0, 0, 0, nullptr, nullptr};
  ZeqImportReport report{};
  // No column specs are passed and the table does not exist, so names and types come from the
  // header row and the sampled cells.
  const Status s = xlsx_import(*h_, book(workbook_with({rows}, kStyles)).c_str(), "people", nullptr, 0, &options,
                               &report, 0, nullptr);
  ASSERT_TRUE(s.ok()) << report.message << " / " << h_->message;
  // The header and the empty row 9 are not counted as rows read, which leaves Ada, Alan and Grace.
  EXPECT_EQ(report.rows_read, 3u);
  EXPECT_EQ(report.rows_written, 3u);
  EXPECT_EQ(report.adjustments, 1u);  // the error cell
  // A null is shown as "~". Alan's note is null because of the error cell, which counts as an
  // adjustment; Grace's note is null because her row has no sixth cell, which does not. The
  // fraction .5 of a serial is noon and .25 is six in the morning.
  EXPECT_EQ(query_rows(h_, "from people show [name born when score ok note]"),
            (std::vector<std::string>{"Ada|5|2024-01-01 12:00:00|1.5|true|x & y",
                                      "Alan|60|2024-01-02 06:00:00|-2|false|~",
                                      "Grace|61|2024-01-03 00:00:00|3|true|~"}));
}

TEST_F(XlsxImport, DateCellsBecomeTheTargetsType) {
  ASSERT_GE(stmttest::exec(h_, "table/create dates [d: date dt: datetime t: time txt: text n: number]").result, 0)
      << h_->message;
  // The two rows set the cell's format against the column's type: in the first the date column
  // gets a date cell and the datetime column a General number, in the second it is the other way
  // round.
  const std::string rows = row({num("60", 1), num("45292.75"), num("0.5", 4), num("45292", 1), num("45292", 1)}) +
                           row({num("61"), num("1.5", 1), num("45292.25"), num("7"), num("0.125")});
  for (bool date1904 : {false, true}) {
    // Empties the table but keeps its columns, so the second pass reads back its own two rows and
    // not those of the 1900 pass.
    ASSERT_GE(stmttest::exec(h_, "delete/all dates").result, 0) << h_->message;
    // The last argument is the source column, counted from 0, and follows the order of the cells
    // in the rows above.
    std::vector<ZeqColumnSpec> specs = {spec("d", 8, 0), spec("dt", 10, 1), spec("t", 9, 2), spec("txt", 5, 3),
                                        spec("n", 1, 4)};
    // The header field is 0: both rows are data, and with detection a row could be taken for
    // names.
    XlsxImportOptions options{1, nullptr, -1, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr};
    ZeqImportReport report{};
    const std::string pr = date1904 ? "<workbookPr date1904=\"1\"/>" : "";
    const Status s = xlsx_import(*h_, book(workbook_with({rows}, kStyles, pr)).c_str(), "dates", specs.data(),
                                 static_cast<int32_t>(specs.size()), &options, &report, 0, nullptr);
    ASSERT_TRUE(s.ok()) << report.message;
    EXPECT_EQ(report.adjustments, date1904 ? 0u : 1u);  // the 29 February 1900 that never was
    // The same serials land 1462 days later in the 1904 system, so 45292 is 2024-01-01 in one pass
    // and 2028-01-02 in the other. Serial 60 is an ordinary day there, 1904-03-01, hence no
    // adjustment. The time column takes the fraction alone: 45292.25 gives 06:00:00 in both.
    const std::vector<std::string> expected =
        // A date-formatted cell bound for a datetime column keeps only its
        // date; bound for a text column it is the date's text, and only a
        // General number keeps its digits there.
        date1904 ? std::vector<std::string>{"1904-03-01|2028-01-02 18:00:00|12:00:00|2028-01-02|45292",
                                            "1904-03-02|1904-01-02 00:00:00|06:00:00|7|0.125"}
                 : std::vector<std::string>{"1900-02-28|2024-01-01 18:00:00|12:00:00|2024-01-01|45292",
                                            "1900-03-01|1900-01-01 00:00:00|06:00:00|7|0.125"};
    EXPECT_EQ(query_rows(h_, "from dates show [d dt t txt n]"), expected) << date1904;
  }
}

TEST_F(XlsxImport, RefusalsAndRollBack) {
  const std::string good = workbook_with({row({str("a")}) + row({str("x")})});
  ZeqImportReport report{};
  XlsxImportOptions options{1, nullptr, -1, -1, 0, 0, 4, 0, 0, 0, nullptr, nullptr};
  // The table is missing and may not be created, yet the answer is invalid_argument: the options
  // are checked before the table is looked up.
  EXPECT_EQ(xlsx_import(*h_, book(good).c_str(), "t", nullptr, 0, &options, &report, 0, nullptr).code,
            ErrorCode::invalid_argument);
  EXPECT_STREQ(h_->message, "xlsx import: key conflict policies are not supported yet");
  options.conflict_policy = 0;
  // With the policy back at 0 the same call gets as far as the lookup and fails there, since
  // creating a table is not allowed.
  EXPECT_EQ(xlsx_import(*h_, book(good).c_str(), "t", nullptr, 0, &options, &report, 0, nullptr).code,
            ErrorCode::table_not_found);
  EXPECT_FALSE(table_exists(h_, "t"));
  // A worksheet that breaks after some rows leaves no table behind.
  options.create_if_missing = 1;
  std::string rows = row({str("a")});
  for (int i = 0; i < 300; ++i) rows += row({str("v" + std::to_string(i))});
  rows += "<row><c t=\"inlineStr\"><is><t>_xD800_</t></is></c></row>";
  // Clears any text the earlier calls may have put in the report, so the message checked below
  // must come from this import.
  std::memset(&report, 0, sizeof report);
  EXPECT_EQ(xlsx_import(*h_, book(workbook_with({rows})).c_str(), "t", nullptr, 0, &options, &report, 0, nullptr).code,
            ErrorCode::source_malformed);
  // The 300 rows ahead of the undecodable surrogate escape are well formed, so the failure comes
  // late. The table has to go with them; if it stayed, the table/create below would meet an
  // existing table.
  EXPECT_FALSE(table_exists(h_, "t"));
  EXPECT_NE(std::string(report.message).find("malformed worksheet"), std::string::npos) << report.message;
  // An existing table with fail-if-exists.
  ASSERT_GE(stmttest::exec(h_, "table/create t [a: text]").result, 0) << h_->message;
  options.create_if_missing = 0;
  options.fail_if_exists = 1;
  EXPECT_EQ(xlsx_import(*h_, book(good).c_str(), "t", nullptr, 0, &options, &report, 0, nullptr).code,
            ErrorCode::already_exists);
  EXPECT_STREQ(h_->message, "xlsx import: target table already exists");
}

}  // namespace
}  // namespace zeq::importtest
