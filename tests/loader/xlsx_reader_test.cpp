// The workbook package and the sheet reader over hand-made packages: the
// shapes that writers other than openpyxl produce (inline and rich strings,
// prefixed tags, missing references, byte order marks, CDATA).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "loader/xlsx/xlsx_package.h"
#include "loader/xlsx/xlsx_sheet.h"
#include "loader/zip_fixture.h"
#include "support/oracles.h"
#include "support/python.h"

namespace zeq {
namespace {

using zeq::testing::forge;
using zeq::testing::Member;
using zeq::testing::stored;
using zeq::testing::temp_path;
using zeq::testing::write_file;

// Declares the single id rId1, which is the one that one_sheet's workbook refers to.
const char kRels[] =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";

// `sheets` is raw markup, so a test can leave out names or ids. `pr` goes ahead of the sheet list.
std::string workbook_xml(const std::string& sheets, const std::string& pr = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns:r=\"r\">" + pr + "<sheets>" + sheets +
         "</sheets></workbook>";
}

// `before` is put between the root and sheetData, where the dimension element belongs.
std::string sheet_xml(const std::string& rows, const std::string& before = "") {
  return "<worksheet>" + before + "<sheetData>" + rows + "</sheetData></worksheet>";
}

// Writes the parts to a temporary file and opens it as a package for the lifetime of the object.
// The constructor does not assert: the outcome is kept in `status`, so tests can check refusals in
// the same way as successes.
struct Package {
  std::string path;
  XlsxPackage package;
  Status status;
  Package(const std::map<std::string, std::string>& parts, bool deflate) {
    std::vector<Member> members;
    for (const auto& [name, content] : parts) {
#if ZEQ_HAVE_ZLIB
      // Without zlib the flag has no effect and the parts are stored, so tests that loop over both
      // values still build and run.
      members.push_back(deflate ? zeq::testing::deflated(name, content) : stored(name, content));
#else
      (void)deflate;
      members.push_back(stored(name, content));
#endif
    }
    path = temp_path("zeq_xlsx");
    write_file(path, forge(members));
    status = xlsx_package_open(path.c_str(), package);
  }
  ~Package() {
    // Also runs when the open was refused, so closing such a package has to be harmless. The file
    // is removed after the package has let go of it.
    xlsx_package_close(package);
    std::remove(path.c_str());
  }
};

// The smallest package the tests need: a workbook with the sheet S, its relationship and the sheet
// part. Shared strings and styles are added when given, so by default both parts are absent.
std::map<std::string, std::string> one_sheet(const std::string& sheet, const std::string& shared = "",
                                             const std::string& styles = "") {
  std::map<std::string, std::string> parts = {{"xl/workbook.xml",
                                               workbook_xml("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>")},
                                              {"xl/_rels/workbook.xml.rels", kRels},
                                              {"xl/worksheets/sheet1.xml", sheet}};
  if (!shared.empty()) parts["xl/sharedStrings.xml"] = shared;
  if (!styles.empty()) parts["xl/styles.xml"] = styles;
  return parts;
}

// Every row as "index:" then "col=kind/class/text" per cell; a failure as "!code".
std::string read_rows(const XlsxPackage& package, uint32_t sheet = 0) {
  XlsxSheetReader* reader = nullptr;
  const Status opened = xlsx_sheet_open(package, sheet, &reader);
  // The prefix tells a sheet that could not be opened from one that failed while its rows were
  // read, which shows as a bare "!code".
  if (!opened.ok()) return "open!" + std::to_string(static_cast<int>(opened.code));
  std::string out;
  for (;;) {
    const int32_t got = xlsx_sheet_next_row(*reader);
    if (got == 0) break;
    if (got < 0) {
      // The rows read before the failure stay in the result, so a test can also state how far the
      // reader got.
      out += "!" + std::to_string(-got);
      break;
    }
    out += std::to_string(reader->row_index) + ":";
    for (uint32_t i = 0; i < reader->cell_count; ++i) {
      const XlsxCell& c = reader->cells[i];
      out += " " + std::to_string(c.column) + "=" + std::to_string(c.kind) + "/" + std::to_string(c.date_class);
      // A cell without text shows no third field: an empty cell in column 0 is "0=0/0", while one
      // with the number 1 is "0=1/0/1".
      if (c.text != nullptr) out += "/" + std::string(c.text, c.text_length);
    }
    if (reader->dropped_cells != 0) out += " dropped " + std::to_string(reader->dropped_cells);
    out += ";";
  }
  xlsx_sheet_close(reader);
  return out;
}

TEST(XlsxReader, CellShapes) {
  // Three entries, reached by index 0 to 2. The second joins its runs "ri" and "ch" to "rich". The
  // third decodes the escape _x000D_ to a carriage return and leaves its phonetic text out.
  const std::string shared =
      "<sst><si><t>zero</t></si><si><r><t>ri</t></r><r><rPr/><t>ch</t></r></si>"
      "<si><t>a&amp;b_x000D_</t><rPh><t>PHONETIC</t></rPh></si></sst>";
  // The kinds in the expected strings are 0 empty, 1 number, 2 text, 3 boolean and 4 error. A cell
  // without a reference follows the one before it: after D2 (column 3) comes column 4. Shared
  // string indexes outside the table, 5 and -1, become error cells that keep the index as text. IU
  // is 9 * 26 + 21 = 255, thus column 254; IV is 255, the last one kept, and the cell after it is
  // dropped.
  const struct {
    const char* what;
    std::string rows;
    std::string expected;
  } cases[] = {
      {"rows and cells without references",
       "<row><c><v>1</v></c><c><v>2</v></c></row><row><c r=\"D2\"><v>3</v></c><c><v>4</v></c></row>",
       "0: 0=1/0/1 1=1/0/2;1: 3=1/0/3 4=1/0/4;"},
      {"row numbers jump and continue", "<row r=\"4\"/><row r=\"10\"><c/></row><row/>", "3:;9: 0=0/0;10:;"},
      {"shared strings, rich text, phonetic runs left out",
       "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c><c t=\"s\"><v>5</v></c>"
       "<c t=\"s\"><v>-1</v></c></row>",
       "0: 0=2/0/zero 1=2/0/rich 2=2/0/a&b\r 3=4/0/5 4=4/0/-1;"},
      {"inline strings with runs and a phonetic run",
       "<row><c t=\"inlineStr\"><is><r><t>in</t></r><r><t xml:space=\"preserve\">line</t></r>"
       "<rPh sb=\"0\"><t>X</t></rPh></is></c><c t=\"inlineStr\"><is><t>&lt;&#x1F600;&gt;</t></is></c></row>",
       "0: 0=2/0/inline 1=2/0/<\xF0\x9F\x98\x80>;"},
      {"booleans, errors, formulas, formula strings",
       "<row><c t=\"b\"><v>1</v></c><c t=\"e\"><v>#DIV/0!</v></c><c><f>A1+1</f></c>"
       "<c t=\"str\"><f>\"x\"</f><v>x</v></c><c t=\"d\"><v>2024-01-02</v></c><c t=\"n\"><v>1.5E3</v></c></row>",
       "0: 0=3/0/1 1=4/0/#DIV/0! 2=0/0 3=2/0/x 4=1/0/2024-01-02 5=1/0/1.5E3;"},
      {"prefixed tags stream too", "<x:row r=\"2\"><x:c r=\"B2\" t=\"s\"><x:v>0</x:v></x:c></x:row>", "1: 1=2/0/zero;"},
      {"CDATA and comments",
       "<row><c t=\"inlineStr\"><is><t><![CDATA[a<b&amp;]]></t></is></c><!-- <row> --><c><v>7</v></c></row>",
       "0: 0=2/0/a<b& 1=1/0/7;"},
      {"column 255 kept, 256 dropped", "<row><c r=\"IU1\"><v>1</v></c><c r=\"IV1\"><v>2</v></c><c><v>3</v></c></row>",
       "0: 254=1/0/1 255=1/0/2 dropped 1;"},
      {"lone surrogate escape", "<row><c t=\"inlineStr\"><is><t>_xD83D_</t></is></c></row>", "!13201"},
      {"row cut by the end of sheetData", "<row><c><v>1</v></c>", "!13201"},
  };
  for (bool deflate : {false, true}) {
    for (const auto& c : cases) {
      // sheetData has a prefix while the rows mostly have none, so in each case the reader must
      // find the element by its local name.
      std::string sheet = "<worksheet><x:sheetData>" + c.rows + "</x:sheetData></worksheet>";
      Package p(one_sheet(sheet, shared), deflate);
      ASSERT_TRUE(p.status.ok()) << c.what;
      EXPECT_EQ(read_rows(p.package), c.expected) << c.what << (deflate ? " (deflated)" : " (stored)");
    }
  }
}

TEST(XlsxReader, A257thCellIsDropped) {
  std::string row = "<row>";
  // The references run A1 to Z1 over and over, so no cell lies beyond column 255. With 256 cells
  // kept per row, the 257th is the one that goes.
  for (int i = 0; i < 257; ++i) row += "<c r=\"" + std::string(1, static_cast<char>('A' + i % 26)) + "1\"><v>1</v></c>";
  row += "</row>";
  // Repeated columns do not matter: the count does.
  Package p(one_sheet(sheet_xml(row)), false);
  ASSERT_TRUE(p.status.ok());
  EXPECT_NE(read_rows(p.package).find("dropped 1;"), std::string::npos);
}

TEST(XlsxReader, ByteOrderMarkAndDeclarations) {
  // Byte order mark, XML declaration and DOCTYPE all stand ahead of the root and must be passed
  // over without disturbing the first row.
  const std::string sheet =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE w><worksheet><sheetData>"
      "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row></sheetData></worksheet>";
  for (bool deflate : {false, true}) {
    Package p(one_sheet(sheet), deflate);
    ASSERT_TRUE(p.status.ok());
    EXPECT_EQ(read_rows(p.package), "0: 0=1/0/5;");
  }
}

TEST(XlsxReader, DateClassesFromStyles) {
  // Custom formats are classed by their code: 164 has date and time parts and gives 3, while the
  // colour in 165 and the quoted word in 166 give 0. Format 14 is redefined as "0.00" here but
  // stays a date, so the built-in meaning wins. An id that is no number gives class 0.
  const std::string styles =
      "<styleSheet><numFmts count=\"4\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd hh:mm\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"[Red]0.00\"/><numFmt numFmtId=\"166\" formatCode=\"0.00&quot;days&quot;\"/>"
      "<numFmt numFmtId=\"14\" formatCode=\"0.00\"/></numFmts>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"14\"/></cellStyleXfs>"
      "<cellXfs count=\"8\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"21\"/><xf numFmtId=\"22\"/>"
      "<xf numFmtId=\"164\"/><xf numFmtId=\"165\"/><xf numFmtId=\"166\"/><xf numFmtId=\"x\"/></cellXfs></styleSheet>";
  std::string row = "<row>";
  // Nine cells for eight formats: style 8 lies one past the end of the table and must read as a
  // plain number.
  for (int s = 0; s <= 8; ++s) row += "<c s=\"" + std::to_string(s) + "\"><v>1</v></c>";
  row += "</row>";
  Package p(one_sheet(sheet_xml(row), "", styles), true);
  ASSERT_TRUE(p.status.ok());
  // The xf inside cellStyleXfs must not be counted. If it were, there would be nine formats and
  // each cell's style would point one entry too early.
  ASSERT_EQ(p.package.format_count, 8u);
  EXPECT_EQ(read_rows(p.package), "0: 0=1/0/1 1=1/1/1 2=1/2/1 3=1/3/1 4=1/3/1 5=1/0/1 6=1/0/1 7=1/0/1 8=1/0/1;");
}

TEST(XlsxReader, WorkbookPackageRules) {
  std::string seventy;
  for (int i = 1; i <= 70; ++i)
    seventy += "<sheet name=\"n" + std::to_string(i) + "\" r:id=\"rId" + std::to_string(i) + "\"/>";
  {
    // The package consists of the workbook part alone: opening it needs neither relationships nor
    // the sheets themselves.
    Package p({{"xl/workbook.xml", workbook_xml(seventy)}}, false);
    ASSERT_TRUE(p.status.ok());
    // The first 64 sheets are kept in order, and the other six are counted so that a caller can
    // tell that some are left out.
    EXPECT_EQ(p.package.sheet_count, 64u);
    EXPECT_EQ(p.package.sheets_beyond_limit, 6u);
    EXPECT_STREQ(p.package.sheets[63].name, "n64");
    // Without the relationship part, sheet n is read from sheet<n>.xml.
    EXPECT_STREQ(p.package.sheets[4].part_name, "xl/worksheets/sheet5.xml");
  }
  {
    // 60 letters and five escaped ampersands are 85 bytes in the file and 65 when decoded. The
    // length that counts is the decoded one, and a name over the limit is replaced by a numbered
    // one, not cut.
    const std::string long_name(60, 'x');
    Package p(
        {{"xl/workbook.xml",
          workbook_xml("<sheet name=\"" + long_name +
                           "&amp;&amp;&amp;&amp;&amp;\" r:id=\"a\"/>"
                           "<sheet name=\"T&#xE9;\" r:id=\"b\"/><sheet r:id=\"c\"/><sheet name=\"d\" r:id=\"zz\"/>",
                       "<workbookPr date1904=\"true\"/>")},
         {"xl/_rels/workbook.xml.rels",
          "<Relationships><Relationship Id=\"a\" Target=\"/xl/worksheets/data.xml\"/>"
          "<Relationship Id=\"b\" Target=\"worksheets/data.xml\"/><Relationship Id=\"c\"/>"
          "<Relationship Id=\"c\" Target=\"other.xml\"/></Relationships>"}},
        false);
    // The four sheets cover the fallbacks. A missing name gives "Sheet3" from the position. A
    // target with a leading slash starts at the package root and a relative one under xl/, so both
    // spellings reach data.xml. The id "zz" has no relationship and falls back to sheet4.xml.
    ASSERT_TRUE(p.status.ok());
    EXPECT_EQ(p.package.date1904, 1);
    EXPECT_STREQ(p.package.sheets[0].name, "Sheet1");  // 65 bytes decoded: too long
    EXPECT_STREQ(p.package.sheets[1].name, "T\xC3\xA9");
    EXPECT_STREQ(p.package.sheets[2].name, "Sheet3");
    EXPECT_STREQ(p.package.sheets[0].part_name, "xl/worksheets/data.xml");
    EXPECT_STREQ(p.package.sheets[1].part_name, "xl/worksheets/data.xml");
    EXPECT_STREQ(p.package.sheets[2].part_name, "xl/other.xml");  // the first with a target
    EXPECT_STREQ(p.package.sheets[3].part_name, "xl/worksheets/sheet4.xml");
    EXPECT_EQ(xlsx_choose_sheet(p.package, "t\xC3\xA9", -1), 1);
    EXPECT_EQ(xlsx_choose_sheet(p.package, "T\xC3\x89", -1), -1);  // only ASCII letters fold
    // A name that matches wins over the index, which points at another sheet here.
    EXPECT_EQ(xlsx_choose_sheet(p.package, "D", 0), 3);
    EXPECT_EQ(xlsx_choose_sheet(p.package, "", 2), 2);
    // There are four sheets, so index 4 is out of range and gives -1. With no name and an index of
    // -1 the choice falls on the first sheet.
    EXPECT_EQ(xlsx_choose_sheet(p.package, nullptr, 4), -1);
    EXPECT_EQ(xlsx_choose_sheet(p.package, nullptr, -1), 0);
    XlsxSheetReader* reader = nullptr;
    EXPECT_EQ(xlsx_sheet_open(p.package, 4, &reader).code, ErrorCode::invalid_argument);
    // The package opened although data.xml is not in it: a missing sheet part shows up when that
    // sheet is opened.
    EXPECT_EQ(xlsx_sheet_open(p.package, 0, &reader).code, ErrorCode::source_malformed);  // no such part
    // Neither failed call may leave a reader behind, so there is nothing to close here.
    EXPECT_EQ(reader, nullptr);
  }
  // All of these must fail in the package open, before any sheet is touched. Broken shared strings
  // or styles thus refuse the whole workbook, even if no cell would use them.
  const struct {
    const char* what;
    std::map<std::string, std::string> parts;
    ErrorCode code;
  } refused[] = {
      {"no workbook part", {{"xl/other.xml", "<a/>"}}, ErrorCode::source_malformed},
      {"no sheet", {{"xl/workbook.xml", workbook_xml("")}}, ErrorCode::source_malformed},
      {"malformed workbook", {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"a\""}}, ErrorCode::source_malformed},
      {"malformed shared strings",
       {{"xl/workbook.xml", workbook_xml("<sheet name=\"a\"/>")}, {"xl/sharedStrings.xml", "<sst><si><t>a</t"}},
       ErrorCode::source_malformed},
      {"undecodable shared string",
       {{"xl/workbook.xml", workbook_xml("<sheet name=\"a\"/>")},
        {"xl/sharedStrings.xml", "<sst><si><t>&#x110000;</t></si></sst>"}},
       ErrorCode::source_malformed},
      {"malformed styles",
       {{"xl/workbook.xml", workbook_xml("<sheet name=\"a\"/>")}, {"xl/styles.xml", "<styleSheet><cellXfs"}},
       ErrorCode::source_malformed},
  };
  for (const auto& c : refused) {
    Package p(c.parts, false);
    EXPECT_EQ(p.status.code, c.code) << c.what;
    // A refused open must not leave the package owning the archive.
    EXPECT_EQ(p.package.owns_archive, 0) << c.what;
  }
  // A part that fails its CRC-32.
  std::vector<Member> members = {stored("xl/workbook.xml", workbook_xml("<sheet name=\"a\"/>")),
                                 stored("xl/styles.xml", "<styleSheet/>")};
  // Flips one bit of the recorded checksum and leaves the content as it was. The XML is well
  // formed, so the answer is `corrupted` and not `source_malformed`.
  members[1].crc ^= 1;
  const std::string path = temp_path("zeq_xlsx_crc");
  write_file(path, forge(members));
  XlsxPackage package;
  EXPECT_EQ(xlsx_package_open(path.c_str(), package).code, ErrorCode::corrupted);
  xlsx_package_close(package);
  std::remove(path.c_str());
}

TEST(XlsxReader, SharedStringsShapes) {
  // The empty si has to take up an index of its own, or the entries after it would shift by one.
  // The last entry spells a surrogate pair as two escapes, which together make one character; a
  // lone half is refused in CellShapes.
  Package p({{"xl/workbook.xml", workbook_xml("<sheet name=\"a\"/>")},
             {"xl/sharedStrings.xml",
              "<x:sst><x:si><x:t>one</x:t></x:si><si/><si><t>  </t></si><si><t>_xD83D__xDE00_</t></si></x:sst>"}},
            true);
  ASSERT_TRUE(p.status.ok());
  ASSERT_EQ(p.package.string_count, 4u);
  EXPECT_STREQ(xlsx_shared_string(p.package, 0), "one");
  EXPECT_STREQ(xlsx_shared_string(p.package, 1), "");
  EXPECT_STREQ(xlsx_shared_string(p.package, 2), "");  // whitespace alone is no text
  EXPECT_STREQ(xlsx_shared_string(p.package, 3), "\xF0\x9F\x98\x80");
  // The length is in bytes: the single character takes four in UTF-8.
  EXPECT_EQ(xlsx_shared_string_length(p.package, 3), 4u);
}

TEST(XlsxReader, CellReferences) {
  // Results count from 0. XFD is 24 * 676 + 6 * 26 + 4 = 16384, so column 16383, and XFE is one
  // too many; row 1048576 is likewise the last. These are the bounds of the reference itself. The
  // reader's own limit of 256 columns is applied elsewhere.
  const struct {
    const char* text;
    bool ok;
    uint32_t column, row;
  } cases[] = {{"A1", true, 0, 0},    {"a1", true, 0, 0},  {"XFD1048576", true, 16383, 1048575},
               {"XFE1", false, 0, 0}, {"A0", false, 0, 0}, {"A1048577", false, 0, 0},
               {"1", false, 0, 0},    {"A", false, 0, 0},  {"A1B", false, 0, 0},
               {"AA10", true, 26, 9}, {"", false, 0, 0},   {"A-1", false, 0, 0}};
  for (const auto& c : cases) {
    // Starts from a value that no case expects, so a call that reports success without writing its
    // results is noticed.
    uint32_t column = 99, row = 99;
    EXPECT_EQ(xlsx_parse_cell_ref(c.text, std::strlen(c.text), &column, &row), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(column, c.column) << c.text;
      EXPECT_EQ(row, c.row) << c.text;
    }
  }
}

TEST(XlsxReader, SerialNumbersAsText) {
  // Serials 59 and 60 both give 28 February 1900, but 60 alone sets day60. 2958465 is the last day
  // accepted. A time takes the fraction alone, so 3.25 is 06:00:00, and a fraction that rounds up
  // to a full day wraps to 00:00:00. Milliseconds appear when they are not zero: 0.5000001 * 86400
  // is 43200.00864 seconds, thus .009. Exponents and signs are refused.
  const struct {
    const char* serial;
    uint8_t date_class;
    bool date1904;
    const char* expected;  // null: fails
    bool day60;
  } cases[] = {
      {"60", 1, false, "1900-02-28", true},
      {"61", 1, false, "1900-03-01", false},
      {"59", 1, false, "1900-02-28", false},
      {"1", 1, false, "1900-01-01", false},
      {"0", 1, false, "1899-12-31", false},
      {"2958465", 1, false, "9999-12-31", false},
      {"2958466", 1, false, nullptr, false},
      {"0", 1, true, "1904-01-01", false},
      {"45292.75", 3, false, "2024-01-01T18:00:00", false},
      {"45292.0000115741", 3, false, "2024-01-01T00:00:01", false},
      {"1.5", 3, true, "1904-01-02T12:00:00", false},
      {"0.99999999999", 2, false, "00:00:00", false},
      {"0.5", 2, false, "12:00:00", false},
      {"0.5000001", 2, false, "12:00:00.009", false},
      {"3.25", 2, false, "06:00:00", false},
      {".5", 2, false, "12:00:00", false},
      {"1E5", 1, false, nullptr, false},
      {"-1", 1, false, nullptr, false},
      {".", 1, false, nullptr, false},
      {"", 1, false, nullptr, false},
      {"42949672950", 1, false, nullptr, false},
  };
  for (const auto& c : cases) {
    char out[48];
    uint64_t length = 0;
    bool day60 = false;
    const bool ok = xlsx_serial_to_text(c.serial, std::strlen(c.serial), c.date_class, c.date1904, out, sizeof out,
                                        &length, &day60);
    // A case without an expected text must fail. The results are looked at after a success, since
    // they mean nothing otherwise.
    ASSERT_EQ(ok, c.expected != nullptr) << c.serial;
    if (ok) {
      EXPECT_EQ(std::string(out, length), c.expected) << c.serial;
      EXPECT_EQ(day60, c.day60) << c.serial;
    }
  }
  // "1900-01-01" has exactly ten characters, yet a buffer of ten is refused. Callers need room
  // beyond the text itself.
  char small[10];
  uint64_t length = 0;
  bool day60 = false;
  EXPECT_FALSE(xlsx_serial_to_text("1", 1, 1, false, small, sizeof small, &length, &day60));
}

TEST(XlsxReader, FormatClasses) {
  // The class is 1 for a date, 2 for a time and 3 for both. Quoted words and escaped letters do
  // not count: in d\h the h is a literal, which leaves a date. Bracketed colours and locales are
  // passed over. "[h]:mm" and "mmm" alone give 0, whereas "[h]:mm:ss" is a time.
  const struct {
    const char* code;
    uint8_t expected;
  } cases[] = {{"yyyy-mm-dd hh:mm", 3}, {"[Red]0.00", 0}, {"0.00\"days\"", 0}, {"mm:ss", 2}, {"[h]:mm", 0},
               {"[h]:mm:ss", 2},        {"d\\h", 1},      {"General", 0},      {"mmm", 0},   {"[$-409]d-mmm", 1},
               {"0.00 \"hours\" h", 2}};
  for (const auto& c : cases) EXPECT_EQ(xlsx_format_class(c.code, std::strlen(c.code)), c.expected) << c.code;
}

#if ZEQ_HAVE_ZLIB
// Rows whose texts hold entities and escapes at every offset, so that every
// refill boundary falls inside one somewhere.
std::string long_sheet(uint32_t rows, std::string* expected) {
  // The dimension names a single cell, so it says nothing about the number of rows and the row
  // count has to be found by counting.
  std::string xml = "<worksheet><dimension ref=\"A1\"/><sheetData>";
  for (uint32_t r = 0; r < rows; ++r) {
    // The run of x grows from 0 to 96 letters and starts again, which moves the entities behind it
    // to ever new offsets.
    std::string text(r % 97, 'x');
    // Four decoding steps in a row: the entity gives "&", the escape gives "A", the character
    // reference gives a four-byte character, and CR LF is folded to one line feed.
    text += "&amp;_x0041_&#x1F600;\r\n";
    xml += "<row r=\"" + std::to_string(r + 1) + "\"><c r=\"A" + std::to_string(r + 1) + "\"><v>" + std::to_string(r) +
           "</v></c><c t=\"inlineStr\"><is><t>" + text + "</t></is></c></row>";
    *expected += std::to_string(r) + ":" + " 0=1/0/" + std::to_string(r) + " 1=2/0/" + std::string(r % 97, 'x') +
                 "&A\xF0\x9F\x98\x80\n;";
  }
  return xml + "</sheetData></worksheet>";
}

TEST(XlsxReader, DeflatedSheetStreamsAcrossRefills) {
  std::string expected;
  const std::string sheet = long_sheet(60000, &expected);
  ASSERT_GT(sheet.size(), 8u << 20);  // larger than the buffer it starts with
  Package p(one_sheet(sheet), true);
  ASSERT_TRUE(p.status.ok());
  // Compared as a truth value, because EXPECT_EQ would print both strings, megabytes each, on a
  // mismatch.
  EXPECT_TRUE(read_rows(p.package) == expected);
  XlsxSheetReader* reader = nullptr;
  ASSERT_TRUE(xlsx_sheet_open(p.package, 0, &reader).ok());
  EXPECT_EQ(xlsx_sheet_row_count(*reader), 60000);  // A1 spans no rows: counted
  // The count is taken first and the next call still yields row 0, so counting must not use up
  // rows.
  EXPECT_EQ(xlsx_sheet_next_row(*reader), 1);
  EXPECT_EQ(reader->row_index, 0u);
  xlsx_sheet_close(reader);
}

TEST(XlsxReader, ForgedSheetSizesNeitherHangNorPass) {
  std::string expected;
  const std::string sheet = long_sheet(3000, &expected);
  // All four sizes are far below what the part really unpacks to.
  for (uint32_t declared : {0u, 1u, 7u, 100u}) {
    std::vector<Member> members = {stored("xl/workbook.xml", workbook_xml("<sheet name=\"S\"/>")),
                                   zeq::testing::deflated("xl/worksheets/sheet1.xml", sheet)};
    // Changes the declared size alone; the deflated data and its checksum stay right.
    members[1].size = declared;
    const std::string path = temp_path("zeq_xlsx_forged");
    write_file(path, forge(members));
    XlsxPackage package;
    ASSERT_TRUE(xlsx_package_open(path.c_str(), package).ok());
    // More bytes than the directory declares are refused as they appear,
    // before any row: a part that lies about its size is not read on.
    const std::string got = read_rows(package);
    EXPECT_EQ(got, "open!70001") << declared;
    xlsx_package_close(package);
    std::remove(path.c_str());
  }
  // A wrong CRC-32 reads row by row and is reported at the end of the sheet.
  std::vector<Member> members = {stored("xl/workbook.xml", workbook_xml("<sheet name=\"S\"/>")),
                                 zeq::testing::deflated("xl/worksheets/sheet1.xml", sheet)};
  // The checksum can be judged once the whole part has been unpacked, so all rows come out first
  // and the error takes the place of the final 0. A caller must not settle on the rows before it
  // has seen that 0.
  members[1].crc ^= 0x100;
  const std::string path = temp_path("zeq_xlsx_crc");
  write_file(path, forge(members));
  XlsxPackage package;
  ASSERT_TRUE(xlsx_package_open(path.c_str(), package).ok());
  EXPECT_EQ(read_rows(package), expected + "!70001");
  xlsx_package_close(package);
  std::remove(path.c_str());
}

TEST(XlsxReader, EveryTruncatedSheetStreamFails) {
  std::string expected;
  const std::string sheet = long_sheet(40, &expected);
  // Size and checksum are taken from the whole part and stay as they are, while the loop below
  // shortens the data.
  Member part = zeq::testing::deflated("xl/worksheets/sheet1.xml", sheet);
  const std::string whole = part.data;
  const std::string path = temp_path("zeq_xlsx_cut");
  // Runs from an empty stream to one that lacks its last byte, so the complete stream is not among
  // the cuts.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    part.data = whole.substr(0, cut);
    write_file(path, forge({stored("xl/workbook.xml", workbook_xml("<sheet name=\"S\"/>")), part}));
    XlsxPackage package;
    ASSERT_TRUE(xlsx_package_open(path.c_str(), package).ok());
    const std::string got = read_rows(package);
    // Depending on the cut, the failure comes at the open or at a later row. Both forms contain
    // "!", and either will do.
    EXPECT_TRUE(got.find("!") != std::string::npos) << cut;
    // Closed within the loop, because the next cut writes to the same path.
    xlsx_package_close(package);
  }
  std::remove(path.c_str());
}

TEST(XlsxReader, RowCounts) {
  // A range over several rows is taken at its word: A1:C5 gives 5 although there is one row, and
  // B3:C1000 gives 1000 - 3 + 1 = 998. If it spans one row or names one cell, the start tags are
  // counted, and there "rows" is no row while a tag split by a line break is.
  const struct {
    const char* before;
    const char* rows;
    int64_t expected;
  } cases[] = {
      {"<dimension ref=\"A1:C5\"/>", "<row/>", 5},
      {"<dimension ref=\"B3:C1000\"/>", "<row/>", 998},
      {"<dimension ref=\"A1:C1\"/>", "<row/><row r=\"7\"/><x:row/>", 3},
      {"<dimension ref=\"A1\"/>", "<row><c/></row><rows/><row\n/>", 2},
      {"", "<row/><row>", 2},
  };
  for (bool deflate : {false, true}) {
    for (const auto& c : cases) {
      Package p(one_sheet(sheet_xml(c.rows, c.before)), deflate);
      ASSERT_TRUE(p.status.ok());
      XlsxSheetReader* reader = nullptr;
      ASSERT_TRUE(xlsx_sheet_open(p.package, 0, &reader).ok());
      // Stored parts are always counted.
      const int64_t expected = deflate || std::strstr(c.before, ":") == nullptr ? c.expected : -2;
      if (expected != -2) {
        EXPECT_EQ(xlsx_sheet_row_count(*reader), expected) << c.before << c.rows;
      }
      xlsx_sheet_close(reader);
    }
  }
}
TEST(XlsxReader, RowCountsTakeStartTagsByTheirLocalName) {
  // With ":row" the first prefix makes a name of 195 + 4 = 199 bytes and the second one of 200.
  // Cut to 199, the second ends in ":ro" and is not counted. ":rowX" after the shorter prefix is
  // cut to ":row" and is counted, which makes two of three.
  const std::string p195(195, 'p'), p196(196, 'p');
  const struct {
    std::string rows;
    int64_t expected;
  } cases[] = {
      // Counted: row and any one-part prefix (an empty one too), ended by
      // blank, "/" or ">". Not: two colons, end tags, longer names, "<".
      {"<row/><x:row/><:row/><a:b:row/></row><rows/><row\t/><row><c/></row><row<", 5},
      // "row" and "w" in texts and values are no tags.
      {"<row><c t=\"inlineStr\"><is><t>arrow row w www</t></is></c><c><v>1</v></c></row>", 1},
      // A name of 199 bytes is read whole; a longer one by its first 199.
      {"<" + p195 + ":row/><" + p196 + ":row/><" + p195 + ":rowX/>", 2},
  };
  for (bool deflate : {false, true}) {
    for (const auto& c : cases) {
      Package p(one_sheet(sheet_xml(c.rows)), deflate);
      ASSERT_TRUE(p.status.ok());
      XlsxSheetReader* reader = nullptr;
      ASSERT_TRUE(xlsx_sheet_open(p.package, 0, &reader).ok());
      // The message shows the first 60 bytes of the case, enough to tell them apart without
      // printing the long prefixes.
      EXPECT_EQ(xlsx_sheet_row_count(*reader), c.expected) << c.rows.substr(0, 60) << (deflate ? " deflated" : "");
      xlsx_sheet_close(reader);
    }
  }
}

#if ZEQ_HAVE_ZLIB
TEST(XlsxReader, RowCountsAcrossTheCountingBuffersEdges) {
  // Prefixed rows with texts full of "w", about 9 MiB: tags fall across
  // every edge of the counting pass's 4 MiB buffer somewhere.
  std::string rows;
  uint64_t expected = 0;
  // `expected` goes up together with r, once per row added, whatever the number of rows needed to
  // pass 9 MiB.
  for (uint32_t r = 0; rows.size() < (9u << 20); ++r, ++expected) {
    // Every third row has a prefix, and the text length cycles from 0 to 40. Both change the
    // length of a row, so the tags keep shifting against the buffer's edges.
    rows += (r % 3 == 0 ? "<x:row r=\"" : "<row r=\"") + std::to_string(r + 1) + "\"><c t=\"inlineStr\"><is><t>" +
            std::string(r % 41, 'w') + "</t></is></c>" + (r % 3 == 0 ? "</x:row>" : "</row>");
  }
  Package p(one_sheet(sheet_xml(rows)), true);
  ASSERT_TRUE(p.status.ok());
  XlsxSheetReader* reader = nullptr;
  ASSERT_TRUE(xlsx_sheet_open(p.package, 0, &reader).ok());
  EXPECT_EQ(xlsx_sheet_row_count(*reader), static_cast<int64_t>(expected));
  // Reads the sheet after counting it, so the count is checked against the rows really delivered
  // and not just against the generator.
  uint64_t read = 0;
  while (xlsx_sheet_next_row(*reader) == 1) ++read;
  EXPECT_EQ(read, expected);
  xlsx_sheet_close(reader);
}
#endif

TEST(XlsxReader, NumberValuesAreWhatStrtodGives) {
  // strtod is the oracle: a text converts when strtod takes all of it, to
  // the very same double.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "7",
                                    "-7",
                                    "0.5",
                                    "45292.54166666666",
                                    "123.45",
                                    "1e5",
                                    "1E-3",
                                    " 5",
                                    "+5",
                                    "5.",
                                    ".5",
                                    "-",
                                    "1.2.3",
                                    "0x1A",
                                    "inf",
                                    "nan",
                                    "12a",
                                    "00012.5000",
                                    "-.5",
                                    "9007199254740993",
                                    "123456789012345",
                                    "1234567890123456",
                                    "0.1234567890123456789",
                                    "99999999999999999999999"};
  // A fixed seed, so a text that fails turns up again in the next run.
  std::mt19937_64 rng(17);
  for (int i = 0; i < 20000; ++i) {
    std::string t = rng() % 4 == 0 ? "-" : "";
    const uint32_t digits = 1 + rng() % 18;
    // The point may fall at 0 or behind the last digit. Neither is written: 0 is ruled out below,
    // and the loop ends before it reaches `digits`. Such texts are plain integers.
    const uint32_t point = rng() % (digits + 1);
    for (uint32_t d = 0; d < digits; ++d) {
      if (d == point && point != 0) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    char* end = nullptr;
    const double expected = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use. For "12a" that is after two characters,
    // so the text must be refused; for " 5", "0x1A" and "inf" it takes everything, so these must
    // convert.
    const bool whole = !t.empty() && end == t.c_str() + t.size();
    double got = 0;
    ASSERT_EQ(xlsx_number_value(t.c_str(), t.size(), &got), whole) << t;
    if (whole) {
      // Compares the bits, which == would not do: it takes -0 and 0 for equal and a NaN for
      // unequal to itself. 9007199254740993 is 2^53 + 1, which no double holds, so the rounding
      // has to agree as well.
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << t;
    }
  }
}

TEST(XlsxReader, RowsWithoutCellsStreamToo) {
  // Formatted empty rows close themselves; a sheet of nothing else must not
  // be gathered whole before its first row is handed out.
  std::string sheet = "<worksheet><sheetData>";
  for (uint32_t r = 1; r <= 700000; ++r) sheet += "<row r=\"" + std::to_string(r) + "\" ht=\"20\" customHeight=\"1\"/>";
  sheet += "</sheetData></worksheet>";
  // The text is larger than the memory bound at the end of the test. A reader that gathered it
  // whole could not stay below that bound.
  ASSERT_GT(sheet.size(), 24u << 20);
  const std::string path = temp_path("zeq_xlsx_empty_rows");
  write_file(path, forge({stored("xl/workbook.xml", workbook_xml("<sheet name=\"S\"/>")),
                          zeq::testing::deflated("xl/worksheets/sheet1.xml", sheet)}));
  sheet.clear();
  // clear() alone keeps the capacity; this asks for the storage to be given back.
  sheet.shrink_to_fit();
  memory_peak_reset();
  // Taken after the file is written, so the measurement starts with the reader and does not
  // include building the workbook.
  const uint64_t before = memory_info().in_use;
  XlsxPackage package;
  ASSERT_TRUE(xlsx_package_open(path.c_str(), package).ok());
  XlsxSheetReader* reader = nullptr;
  ASSERT_TRUE(xlsx_sheet_open(package, 0, &reader).ok());
  uint32_t rows = 0;
  int32_t got = 0;
  while ((got = xlsx_sheet_next_row(*reader)) == 1) {
    ASSERT_EQ(reader->row_index, rows);
    ASSERT_EQ(reader->cell_count, 0u);
    ++rows;
  }
  // The loop ends on an error as well as at the end of the sheet, and 0 stands for the latter
  // alone.
  EXPECT_EQ(got, 0);
  EXPECT_EQ(rows, 700000u);
  xlsx_sheet_close(reader);
  xlsx_package_close(package);
  EXPECT_LT(memory_info().peak - before, 24u << 20);
  std::remove(path.c_str());
}

TEST(XlsxReader, TwoMillionRowsStreamInBoundedMemory) {
  // Rows of varied lengths, deflated piece by piece so that the test itself
  // never holds the whole text.
  z_stream z{};
  // The negative window size makes zlib write raw deflate data without its own header and trailer,
  // which is the form a zip member has.
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string packed;
  // The checksum starts with all bits set and is inverted once at the end, where the Member is
  // built; between the pieces it is carried on as it is.
  uint32_t crc = 0xFFFFFFFFu;
  uint64_t size = 0;
  std::string piece = "<worksheet><dimension ref=\"A1:C2000000\"/><sheetData>";
  uint32_t seed = 12345;
  // Adds the current piece to checksum, size and compressed data, then empties it. The piece is
  // cleared last because zlib reads from its storage until the loop is done.
  const auto feed = [&](bool last) {
    crc = crc32_update(crc, piece.size(), piece.data());
    size += piece.size();
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    char out[65536];
    // A full output buffer may mean that more is waiting, so deflate is called again until it
    // leaves room. By then the piece is used up, and after Z_FINISH the stream is complete.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
    piece.clear();
  };
  for (uint32_t r = 1; r <= 2000000; ++r) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on each run. It varies
    // the numbers and gives texts of 0 to 39 letters.
    seed = seed * 1103515245u + 12345u;
    piece += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
             std::to_string(seed >> 8) + "</v></c><c t=\"inlineStr\"><is><t>" +
             std::string((seed >> 16) % 40, 'a' + r % 26) + "</t></is></c></row>";
    // Hands over about 1 MiB at a time, which keeps the plain text small; the last call below
    // takes the remainder and ends the stream.
    if (piece.size() > (1u << 20)) feed(false);
  }
  piece += "</sheetData></worksheet>";
  feed(true);
  deflateEnd(&z);
  Member sheet{"xl/worksheets/sheet1.xml", 8, packed, crc ^ 0xFFFFFFFFu, static_cast<uint32_t>(size)};
  // Over 100 MiB of XML against a bound of 24 MiB makes sure that the check at the end means
  // something.
  ASSERT_GT(size, 100u << 20);
  const std::string path = temp_path("zeq_xlsx_2m");
  write_file(path, forge({stored("xl/workbook.xml", workbook_xml("<sheet name=\"S\"/>")), sheet}));
  // The Member holds its own copy of the compressed data, so this one can go before memory is
  // measured.
  packed.clear();
  packed.shrink_to_fit();

  memory_peak_reset();
  const uint64_t before = memory_info().in_use;
  XlsxPackage package;
  ASSERT_TRUE(xlsx_package_open(path.c_str(), package).ok());
  XlsxSheetReader* reader = nullptr;
  ASSERT_TRUE(xlsx_sheet_open(package, 0, &reader).ok());
  // The part is deflated and its dimension spans many rows, so the answer comes from A1:C2000000;
  // the loop below then confirms it row by row.
  EXPECT_EQ(xlsx_sheet_row_count(*reader), 2000000);
  uint32_t rows = 0;
  int32_t got = 0;
  while ((got = xlsx_sheet_next_row(*reader)) == 1) {
    // Rows must arrive without a gap or a repeat: the index has to equal the number of rows read
    // so far.
    ASSERT_EQ(reader->row_index, rows) << rows;
    ASSERT_EQ(reader->cell_count, 2u) << rows;
    ++rows;
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(rows, 2000000u);
  xlsx_sheet_close(reader);
  xlsx_package_close(package);
  // The text buffer (16 MiB, grown only for a row that needs it), the
  // stream's input window, the row-count pass's buffer and the rows' store:
  // neither the part nor its stored bytes are ever held whole.
  EXPECT_GT(sheet.data.size(), 8u << 20);
  EXPECT_LT(memory_info().peak - before, 24u << 20) << "compressed " << sheet.data.size();
  std::remove(path.c_str());
}
#endif

}  // namespace
}  // namespace zeq
