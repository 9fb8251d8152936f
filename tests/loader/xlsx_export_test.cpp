// XLSX export through the host call and the export body: workbooks that
// openpyxl and unzip read (values, number formats, dates, the frozen pane,
// colour-rule fills, sheet names), hostile texts, the row limit, and the
// failures that must leave no file behind and an existing one untouched.
#include "loader/xlsx/xlsx_export.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/memory.h"
#include "loader/xlsx/xlsx_writer.h"
#include "loader/zip/zip_reader.h"
#include "platform/file.h"
#include "storage/file_test_support.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;
using zeq::testing::command_output;

// A path that cannot be opened reads as an empty string and raises no error, so a comparison with
// non-empty contents also proves that the file is there.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entry's text, through our zip reader.
std::string entry_text(const std::string& path, const char* name) {
  ZipArchive archive;
  if (!zip_open(path.c_str(), archive).ok()) return "<no archive>";
  bool found = false;
  ZipEntry entry;
  // Failures come back as marker texts. This one stays in place both when the entry is not found
  // and when its extraction fails, so a search for wanted XML fails and the printed text shows how
  // far the reading got.
  std::string text = "<no entry>";
  if (zip_find_entry(archive, name, &found, &entry).ok() && found) {
    uint8_t* data = nullptr;
    uint64_t length = 0;
    // The text takes its own copy of the bytes, because the extracted buffer belongs to the caller
    // and is freed on the next line.
    if (zip_extract(archive, entry, &data, &length).ok()) text.assign(reinterpret_cast<char*>(data), length);
    mem_free(data);
  }
  zip_close(archive);
  return text;
}

// openpyxl prints, per sheet, its title and frozen pane, then per cell its
// reference, value, number format, fill and boldness.
const char kReader[] = R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
for ws in wb.worksheets:
    print('sheet %s pane=%s' % (ws.title, ws.freeze_panes))
    for row in ws.iter_rows():
        for c in row:
            if c.value is None:
                continue
            fill = c.fill.fgColor.rgb if c.fill is not None and c.fill.patternType == 'solid' else '-'
            v = c.value
            text = v.isoformat() if hasattr(v, 'isoformat') else repr(v)
            print('%s %s %s|%s|%s%s' % (c.coordinate, type(v).__name__, text, c.number_format, fill,
                                        ' bold' if c.font.b else ''))
)PY";

// The lines a script prints about the workbook at `path` (openpyxl reads
// only files named .xlsx).
std::vector<std::string> python_on_workbook(const std::string& script, const std::string& path) {
  const std::string script_path = zeq::testing::temp_path("zeq_xlsx_export_script");
  zeq::testing::write_file(script_path, script);
  std::string output;
  // EXPECT rather than ASSERT: a fatal assertion needs a function that returns void, and the
  // script file still has to be removed after a failed run. The command is joined with bare spaces
  // and no quoting, so neither path may contain a space.
  EXPECT_EQ(command_output(std::string(ZEQ_PYTHON) + " " + script_path + " " + path, &output), 0) << output;
  std::remove(script_path.c_str());
  std::vector<std::string> lines;
  std::stringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> openpyxl_cells(const std::string& path) { return python_on_workbook(kReader, path); }

// Matches whole lines, not parts of them: a cell expected as "A1 int 7|General|-" is not found if
// the reader printed " bold" or a fill colour at its end.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Each name is followed by a space, so an empty result means an empty directory. The order of a
// directory listing is unspecified, which is why the tests compare the result with "" and nothing
// else.
std::string files_in(const ScratchDir& dir) {
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir.file("")))) {
    names += e.path().filename().string() + " ";
  }
  return names;
}

// Gives each test a new database, open from SetUp to TearDown, and short helpers for building
// tables. A row is built in steps: zeq_row_create names the table, the setters fill the row by
// column index starting from 0, and insert() adds it. The database keeps the pending row between
// these calls, so one row must be inserted before the next is begun.
class XlsxExport : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = zeq_create(dir_.file("export.zeq").c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    // Faults are cleared before the database is closed, so that a plan left installed by a test
    // cannot hit the writes of the close. TearDown also runs when SetUp has failed, hence the null
    // check that follows.
    platform::file_fault_clear();
    if (db_ != nullptr) zeq_close(db_);
  }
  DatabaseHandle* h() { return reinterpret_cast<DatabaseHandle*>(db_); }
  std::string out(const char* name = "out.xlsx") { return work_.file(name); }

  // Columns get their indexes in the order of the list, and the setters use those indexes. An
  // ASSERT that fails here leaves this helper alone; the calling test carries on with the failure
  // recorded.
  void table(const char* name, std::initializer_list<std::pair<const char*, uint32_t>> columns) {
    // A created table is reported by a value above zero, an added column by exactly 0, hence the
    // two different checks.
    ASSERT_GT(zeq_create_table(db_, name), 0) << zeq_last_error_message(db_);
    for (const auto& c : columns) ASSERT_EQ(zeq_add_column(db_, name, c.first, c.second), 0) << c.first;
  }
  void insert() { ASSERT_GE(zeq_insert_row(db_), 0) << zeq_last_error_message(db_); }

  // Sales [n b t d tm dt dtms] with a colour rule on n, and two tables
  // whose 36-byte names agree in their first 31 bytes, one with a text that
  // looks like an escape.
  static constexpr const char* kLongOne = "a_table_name_of_forty_bytes_long_one";
  static constexpr const char* kLongTwo = "a_table_name_of_forty_bytes_long_two";
  // Row i of Sales lands in sheet row i + 2, below the header: 7 in A2, 250.5 in A3, 5 in A4. The
  // expected lines of the read-back test depend on these values, so the two must change together.
  void make_three_tables() {
    table("Sales", {{"n", 1}, {"b", 3}, {"t", 7}, {"d", 8}, {"tm", 9}, {"dt", 10}, {"dtms", 11}});
    // A leap day, so that day + 1 must come out as 1 March 2024 and a wrong day count shows at
    // once.
    const int32_t day = julian_day_of(2024, 2, 29);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(zeq_row_create(db_, "Sales"), 0);
      ASSERT_EQ(zeq_set_number(db_, 0, i == 1 ? 250.5 : 7 - i), 0);
      ASSERT_EQ(zeq_set_bool(db_, 1, i % 2), 0);
      ASSERT_EQ(zeq_set_text(db_, 2, i == 2 ? "" : "caf\xc3\xa9"), 0);
      // The last row sets an empty text but none of its date and time columns. This keeps two
      // cases apart: an empty text is still exported as a cell, a value never set leaves no cell.
      if (i != 2) {
        ASSERT_EQ(zeq_set_date(db_, 3, day + i), 0);
        ASSERT_EQ(zeq_set_time(db_, 4, 6, 30, 15), 0);
        ASSERT_EQ(zeq_set_date_time(db_, 5, day, 12, 0, 0), 0);
        ASSERT_EQ(zeq_set_date_time_ms(db_, 6, day, 1, 2, 3, 250), 0);
      }
      insert();
    }
    // 12 is the byte length of the rule text and must change with it. Of the three values 7, 250.5
    // and 5, the rule matches only 250.5.
    ASSERT_EQ(zeq_colors_set_sheet(db_, "Sales", "red: n > 100", 12), 0) << zeq_last_error_message(db_);
    ASSERT_EQ(zeq_colors_set_enabled(db_, "Sales", 1), 0) << zeq_last_error_message(db_);
    table(kLongOne, {{"t", 7}});
    ASSERT_EQ(zeq_row_create(db_, kLongOne), 0);
    ASSERT_EQ(zeq_set_text(db_, 0, "_x0041_ stays"), 0);
    insert();
    table(kLongTwo, {{"n", 1}});
    ASSERT_EQ(zeq_row_create(db_, kLongTwo), 0);
    ASSERT_EQ(zeq_set_number(db_, 0, -0.125), 0);
    insert();
  }

  // The database lives in one directory and the exports go to the other, so a test can demand that
  // the output directory is empty without meeting the database's own files.
  ScratchDir dir_, work_;
  ZeqDb* db_ = nullptr;
};

TEST_F(XlsxExport, ThreeSheetsReadBackThroughOpenpyxl) {
  make_three_tables();
  ZeqXlsxExportReport report;
  // The report is filled with junk first, so that the zero notes and the empty message checked
  // below must have been written by the export and cannot be left over from a zeroed struct.
  std::memset(&report, 0x5A, sizeof report);
  const char* names[] = {"Sales", kLongOne, kLongTwo};
  ASSERT_EQ(zeq_xlsx_export(db_, names, 3, out().c_str(), nullptr, &report), 0) << zeq_last_error_message(db_);
  // Three rows of Sales and one from each of the long-named tables; header rows are not counted.
  EXPECT_EQ(report.rows, 5);
  EXPECT_EQ(report.tables, 3);
  EXPECT_EQ(report.notes, 0);
  EXPECT_STREQ(report.message, "");

  std::string unzip;
  // unzip -t reads every entry and compares its checksum, an independent check of the archive
  // before openpyxl looks at the contents.
  EXPECT_EQ(command_output("unzip -t " + out() + " 2>&1", &unzip), 0) << unzip;

  uint8_t red[3];
  const auto lines = openpyxl_cells(out());
  const std::string joined = [&] {
    std::string j;
    for (const auto& l : lines) j += l + "\n";
    return j;
  }();
  // The rule's fill is one of red's five levels.
  std::string red_fill = "?";
  // openpyxl gives a colour as eight hex digits with alpha first, hence the FF in front. The test
  // does not fix which level the rule gets: it tries all five and keeps the one found on A3. If
  // none fits, the "?" stays, and both the A3 line and the check after the loop fail.
  for (uint32_t level = 1; level <= 5; ++level) {
    col_style_fill_rgb(1, level, &red[0], &red[1], &red[2]);
    char rgb[16];
    std::snprintf(rgb, sizeof rgb, "FF%02X%02X%02X", red[0], red[1], red[2]);
    if (joined.find(std::string("A3 float 250.5|General|") + rgb) != std::string::npos) red_fill = rgb;
  }
  // A sheet name holds at most 31 characters. The first long name is cut to exactly that; the
  // second would be cut to the same text, so it keeps 28 characters and ends in ~2.
  const std::vector<std::string> expected = {
      "sheet Sales pane=A2",
      "A1 str 'n'|General|FFD9D9D9 bold",
      "B1 str 'b'|General|FFD9D9D9 bold",
      "G1 str 'dtms'|General|FFD9D9D9 bold",
      "A2 int 7|General|-",
      "B2 bool False|General|-",
      "C2 str 'caf\xc3\xa9'|General|-",
      "D2 datetime 2024-02-29T00:00:00|yyyy\\-mm\\-dd|-",
      "E2 time 06:30:15|hh:mm:ss|-",
      "F2 datetime 2024-02-29T12:00:00|yyyy\\-mm\\-dd\\ hh:mm:ss|-",
      "G2 datetime 2024-02-29T01:02:03.250000|yyyy\\-mm\\-dd\\ hh:mm:ss.000|-",
      "A3 float 250.5|General|" + red_fill,
      "B3 bool True|General|-",
      "D3 datetime 2024-03-01T00:00:00|yyyy\\-mm\\-dd|-",
      "A4 int 5|General|-",
      "C4 str ''|General|-",
      "sheet a_table_name_of_forty_bytes_lon pane=A2",
      // openpyxl leaves the escape of the underscore undecoded.
      "A2 str '_x005F_x0041_ stays'|General|-",
      "sheet a_table_name_of_forty_bytes_~2 pane=A2",
      "A2 float -0.125|General|-",
  };
  for (const auto& line : expected) EXPECT_TRUE(has_line(lines, line)) << line << "\nin:\n" << joined;
  EXPECT_NE(red_fill, "?") << joined;
  EXPECT_FALSE(has_line(lines, "D4 datetime 2024-03-01T00:00:00|yyyy\\-mm\\-dd|-")) << "a none cell is left out";
  EXPECT_EQ(joined.find("E4 "), std::string::npos) << "a none cell is left out";
}

TEST_F(XlsxExport, RulesThatLookAtNeighbouringRowsSeeTheRightRows) {
  table("trend", {{"n", 1}});
  // The values land in A2 to A8. Red matches 5, the first 8 and 9; green matches 1, 3 and 2. The
  // second 8 in A6 is neither above its equal neighbour nor below the 2 that follows, so it stays
  // plain. A2 has no row above it and A8 none below.
  for (double v : {1, 5, 3, 8, 8, 2, 9}) {
    ASSERT_EQ(zeq_row_create(db_, "trend"), 0);
    ASSERT_EQ(zeq_set_number(db_, 0, v), 0);
    insert();
  }
  const std::string sheet = "red: n > above\ngreen: n < below";
  ASSERT_EQ(zeq_colors_set_sheet(db_, "trend", sheet.c_str(), static_cast<int32_t>(sheet.size())), 0)
      << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_colors_set_enabled(db_, "trend", 1), 0);
  const char* names[] = {"trend"};
  ASSERT_EQ(zeq_xlsx_export(db_, names, 1, out().c_str(), nullptr, nullptr), 0) << zeq_last_error_message(db_);
  // 1 5 3 8 8 2 9: red a rise from the row above, green a rise to the row below.
  const auto lines = openpyxl_cells(out());
  // The fill is whatever follows the last bar of the cell's line: "-" for none, "?" if the cell
  // was not printed at all. The space after the reference keeps A2 from matching a line for A20.
  auto fill_of = [&](const char* cell) {
    for (const auto& l : lines) {
      if (l.rfind(std::string(cell) + " ", 0) == 0) return l.substr(l.rfind('|') + 1);
    }
    return std::string("?");
  };
  EXPECT_EQ(fill_of("A2"), fill_of("A4")) << "both green";
  EXPECT_EQ(fill_of("A3"), fill_of("A5")) << "both red";
  EXPECT_NE(fill_of("A2"), fill_of("A3"));
  EXPECT_NE(fill_of("A2"), "-");
  EXPECT_NE(fill_of("A3"), "-");
  EXPECT_EQ(fill_of("A6"), "-");
  EXPECT_EQ(fill_of("A7"), fill_of("A2")) << "2 < 9 below";
  EXPECT_EQ(fill_of("A8"), fill_of("A3")) << "9 > 2 above";

  // A saved view carries rules of its own.
  ASSERT_EQ(zeq_view_create(db_, "view_trend", "from trend"), 0) << zeq_last_error_message(db_);
  const std::string view_sheet = "blue: n = 8";
  ASSERT_EQ(zeq_colors_set_sheet(db_, "view_trend", view_sheet.c_str(), static_cast<int32_t>(view_sheet.size())), 0)
      << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_colors_set_enabled(db_, "view_trend", 1), 0);
  const char* view[] = {"view_trend"};
  ASSERT_EQ(zeq_xlsx_export(db_, view, 1, out().c_str(), nullptr, nullptr), 0) << zeq_last_error_message(db_);
  const auto view_lines = openpyxl_cells(out());
  int coloured = 0;
  // Counts cells with a solid fill other than the header's grey. With the rules of the table
  // underneath, six cells would be coloured instead of two, so the count also shows that the view
  // does not take them over.
  for (const auto& l : view_lines) {
    if (l.find("|General|FF") != std::string::npos && l.find("FFD9D9D9") == std::string::npos) ++coloured;
  }
  EXPECT_EQ(coloured, 2) << "the two cells holding 8";
}

TEST_F(XlsxExport, OptionsLeaveOutHeaderPaneAndColours) {
  make_three_tables();
  ZeqXlsxExportOptions options{};
  // Export without an options struct writes a header row, as the other tests show. Once a struct
  // is passed its header field decides, so zeroed options mean no header, and a caller who wants
  // one must set it to 1.
  options.header = 0;
  options.no_colors = 1;
  // Spreadsheet programs do not accept a slash, a colon or an asterisk in a sheet name; each is
  // replaced by one underscore, which gives q_1_x_.
  options.sheet_name = "q/1:x*";
  const char* names[] = {"Sales"};
  ASSERT_EQ(zeq_xlsx_export(db_, names, 1, out().c_str(), &options, nullptr), 0) << zeq_last_error_message(db_);
  const auto lines = openpyxl_cells(out());
  EXPECT_TRUE(has_line(lines, "sheet q_1_x_ pane=None"));
  // Without a header the data begins in row 1, so 250.5, in A3 elsewhere, is now in A2.
  EXPECT_TRUE(has_line(lines, "A1 int 7|General|-"));
  EXPECT_TRUE(has_line(lines, "A2 float 250.5|General|-")) << "no colours";
  const std::string styles = entry_text(out(), "xl/styles.xml");
  // The first two fills of a styles part are reserved by the format (none and gray125), so a count
  // of 2 means that the export added no fill of its own.
  EXPECT_NE(styles.find("<fills count=\"2\">"), std::string::npos) << "no header, no grey fill: " << styles;
  EXPECT_EQ(entry_text(out(), "xl/worksheets/sheet1.xml").find("<pane"), std::string::npos);
  // One sheet: rId1 is the sheet, rId2 the styles.
  const std::string rels = entry_text(out(), "xl/_rels/workbook.xml.rels");
  EXPECT_NE(rels.find("Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                      "worksheet\" Target=\"worksheets/sheet1.xml\""),
            std::string::npos)
      << rels;
  EXPECT_NE(rels.find("Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                      "styles\" Target=\"styles.xml\""),
            std::string::npos)
      << rels;
  EXPECT_NE(entry_text(out(), "xl/workbook.xml").find("<sheet name=\"q_1_x_\" sheetId=\"1\" r:id=\"rId1\"/>"),
            std::string::npos);
}

TEST_F(XlsxExport, EveryTableWhenNoneAreNamedAtMostSixtyFour) {
  for (int i = 0; i < 66; ++i) {
    const std::string name = "t" + std::to_string(100 + i);
    ASSERT_GT(zeq_create_table(db_, name.c_str()), 0);
    ASSERT_EQ(zeq_add_column(db_, name.c_str(), "n", 1), 0);
  }
  ZeqXlsxExportReport report{};
  // Too many tables are handled in two ways. When the caller names none, the export takes 64 of
  // the 66 and adds a note to the report; a caller who names 65 gets an error instead, as the
  // refusal test checks.
  ASSERT_EQ(zeq_xlsx_export(db_, nullptr, 0, out().c_str(), nullptr, &report), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report.tables, 64);
  EXPECT_EQ(report.notes, 1);
  const std::string workbook = entry_text(out(), "xl/workbook.xml");
  EXPECT_NE(workbook.find("sheetId=\"64\""), std::string::npos);
  EXPECT_EQ(workbook.find("sheetId=\"65\""), std::string::npos);
}

TEST_F(XlsxExport, HostileTextsStayWellFormedAndReadBack) {
  table("hostile", {{"t", 7}});
  // Markup, control bytes, look-alikes of the _xHHHH_ escape (only the first is a complete one),
  // escapes late in a long text, and characters of several bytes. Each \x01 is written as the
  // seven bytes _x0001_, so the text of 1024 of them grows to 7168 bytes.
  const std::string texts[] = {
      "x<y&z>\"q\" 'a'",
      std::string("ctl \x01\x02\x1b\x7f tab\tlf\ncr\r end"),
      "_x0041_ and _X0041_ and _x00zz_ and _x004",
      std::string(1000, 'w') + "<&>",
      std::string(1024, '\x01'),
      "emoji \xf0\x9f\x98\x80 \xe6\x97\xa5",
  };
  for (const auto& t : texts) {
    ASSERT_EQ(zeq_row_create(db_, "hostile"), 0);
    ASSERT_EQ(zeq_set_text(db_, 0, t.c_str()), 0) << zeq_last_error_message(db_);
    insert();
  }
  const char* names[] = {"hostile"};
  ASSERT_EQ(zeq_xlsx_export(db_, names, 1, out().c_str(), nullptr, nullptr), 0) << zeq_last_error_message(db_);
  const std::string sheet = entry_text(out(), "xl/worksheets/sheet1.xml");
  const std::string sheet_path = work_.file("sheet1.xml");
  zeq::testing::write_file(sheet_path, sheet);
  std::string lint;
  EXPECT_EQ(command_output("xmllint --noout " + sheet_path + " 2>&1", &lint), 0) << lint;
  // Quotes need no escape in element text, only in attributes, so they stay as they are.
  EXPECT_NE(sheet.find("x&lt;y&amp;z&gt;\"q\""), std::string::npos);
  // Only the complete escape gets its underscore rewritten as _x005F_; otherwise a reader would
  // turn _x0041_ into the letter A. The capital X and the non-hex digits do not form an escape and
  // are left alone.
  EXPECT_NE(sheet.find("_x005F_x0041_ and _X0041_ and _x00zz_"), std::string::npos);
  // XML 1.0 forbids most control characters even as character references, so they take the _xHHHH_
  // form. A carriage return is allowed but must be a reference, since an XML parser turns a raw
  // one into a line feed. Tab, line feed and 0x7F may stand as they are.
  EXPECT_NE(sheet.find("ctl _x0001__x0002__x001B_\x7f tab\tlf\ncr&#13; end"), std::string::npos);

  // Our own import reads every text back unchanged.
  ZeqXlsxImportOptions import{};
  import.sheet_index = -1;
  import.header_mode = 1;
  import.create_if_missing = 1;
  ZeqImportReport report{};
  ASSERT_EQ(zeq_xlsx_import(db_, out().c_str(), "back", nullptr, 0, &import, &report), 0)
      << zeq_last_error_message(db_) << " " << report.message;
  ZeqCsvExportOptions csv{};
  ASSERT_EQ(zeq_csv_export(db_, "back", work_.file("back.csv").c_str(), &csv, nullptr), 0);
  const std::string back = read_all(work_.file("back.csv"));
  size_t expected_size = 0;
  for (const auto& t : texts) {
    // Builds the CSV record expected for each text: a field with a comma, a quote or a line break
    // is put in quotes, and its own quotes are doubled. So "q" inside a text becomes ""q"" in the
    // file.
    const bool quote = t.find_first_of(",\"\r\n") != std::string::npos;
    std::string q;
    for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    const std::string record = (quote ? "\"" + q + "\"" : t) + "\n";
    expected_size += record.size();
    EXPECT_NE(back.find(record), std::string::npos) << t.substr(0, 60);
  }
  // Finding every record does not exclude extra ones. The equal total size does: a header line, a
  // further row or a changed byte count would show here.
  EXPECT_EQ(back.size(), expected_size);
}

TEST_F(XlsxExport, TextsPastTheSpreadsheetCellLengthAreWrittenWhole) {
  // A vector renders as a text of more than 32,767 characters.
  table("long", {{"v", 17}});
  // At about fifteen characters a number and a comma, 4096 numbers give some 65,000 characters,
  // about twice the cell length. The text built here must follow the export's own rendering
  // exactly: square brackets, commas without spaces, nine significant digits.
  std::vector<float> values(4096);
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = -1.23456789e-10f * static_cast<float>(i + 1);
    char piece[40];
    std::snprintf(piece, sizeof piece, "%s%.9g", i == 0 ? "" : ",", values[i]);
    text += piece;
  }
  text += "]";
  ASSERT_GT(text.size(), 32767u);
  ASSERT_EQ(zeq_row_create(db_, "long"), 0);
  ASSERT_EQ(zeq_set_vector(db_, 0, values.data(), 4096), 0) << zeq_last_error_message(db_);
  insert();
  const char* names[] = {"long"};
  ASSERT_EQ(zeq_xlsx_export(db_, names, 1, out().c_str(), nullptr, nullptr), 0) << zeq_last_error_message(db_);
  const auto lines = python_on_workbook(
      "import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "v = wb.active['A2'].value\n"
      "print(len(v)); print(v[:40]); print(v[-40:])\n",
      out());
  // The length and forty characters at each end are compared, which is enough to reveal a cut text
  // and keeps a failure message readable.
  EXPECT_EQ(lines,
            (std::vector<std::string>{std::to_string(text.size()), text.substr(0, 40), text.substr(text.size() - 40)}));
}

TEST_F(XlsxExport, RefusalsNameTheirCause) {
  table("t", {{"n", 1}});
  std::vector<const char*> many(65, "t");
  const char* null_name[] = {nullptr};
  const char* empty_name[] = {""};
  const std::string long_text(65, 'x');
  const char* long_name[] = {long_text.c_str()};
  const char* missing[] = {"missing"};
  // A null message marks a case in which just the code and the "xlsx export: " prefix are checked.
  // An empty name is refused with the same words as a null one.
  const struct {
    const char* const* names;
    int32_t count;
    int32_t code;
    const char* message;
  } cases[] = {
      {many.data(), 65, -10001, "xlsx export: too many tables (max 64 per workbook)"},
      {null_name, 1, -10001, "xlsx export: null table name"},
      {empty_name, 1, -10001, "xlsx export: null table name"},
      {long_name, 1, -10001, "xlsx export: table name too long"},
      {missing, 1, -11301, nullptr},
  };
  for (const auto& c : cases) {
    ZeqXlsxExportReport report{};
    EXPECT_EQ(zeq_xlsx_export(db_, c.names, c.count, out().c_str(), nullptr, &report), c.code);
    if (c.message != nullptr) {
      EXPECT_STREQ(zeq_last_error_message(db_), c.message);
      EXPECT_STREQ(report.message, c.message);
    } else {
      EXPECT_EQ(std::string(report.message).rfind("xlsx export: ", 0), 0u) << report.message;
    }
    EXPECT_FALSE(std::filesystem::exists(out()));
  }
  EXPECT_EQ(zeq_xlsx_export(db_, nullptr, 0, nullptr, nullptr, nullptr), -10001);
  EXPECT_STREQ(zeq_last_error_message(db_), "xlsx export: path is null");
  EXPECT_EQ(zeq_xlsx_export(db_, nullptr, 0, work_.file("no/such/folder.xlsx").c_str(), nullptr, nullptr), -50002);
  EXPECT_STREQ(zeq_last_error_message(db_), "xlsx export: cannot open output file");
  // Checked after all the refusals above, so neither a partial output nor the missing folders may
  // have been created.
  EXPECT_EQ(files_in(work_), "");
  // Never over the database's own file.
  const std::string db_bytes = read_all(dir_.file("export.zeq"));
  const char* table_name[] = {"t"};
  EXPECT_EQ(zeq_xlsx_export(db_, table_name, 1, dir_.file("export.zeq").c_str(), nullptr, nullptr), -50002);
  EXPECT_STREQ(zeq_last_error_message(db_), "xlsx export: cannot open output file");
  // The error code alone would not show that the file was left alone, so its bytes are compared
  // with those read before the call.
  EXPECT_EQ(read_all(dir_.file("export.zeq")), db_bytes);
}

TEST_F(XlsxExport, AnEmptyDatabaseHasNothingToExport) {
  EXPECT_EQ(zeq_xlsx_export(db_, nullptr, 0, out().c_str(), nullptr, nullptr), -10002);
  EXPECT_STREQ(zeq_last_error_message(db_), "xlsx export: nothing to export");
}

// A table of 600 rows for the failures below.
void fill_rows(ZeqDb* db, const char* name, int rows) {
  ASSERT_GT(zeq_create_table(db, name), 0);
  ASSERT_EQ(zeq_add_column(db, name, "n", 1), 0);
  ASSERT_EQ(zeq_add_column(db, name, "t", 7), 0);
  // One committed batch, so no write of the rows is left for a later call.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int i = 0; i < rows; ++i) {
    ASSERT_EQ(zeq_row_create(db, name), 0);
    ASSERT_EQ(zeq_set_number(db, 0, i), 0);
    ASSERT_EQ(zeq_set_text(db, 1, ("row " + std::to_string(i * 7919)).c_str()), 0);
    ASSERT_GE(zeq_insert_row(db), 0);
  }
  ASSERT_EQ(zeq_commit(db), 0);
}

// The export reports every 256 rows without a total: the first call stops it.
int32_t stop_at_first(void* user, const char* stage, uint64_t, uint64_t) {
  EXPECT_STREQ(stage, "xlsx_export");
  // The user pointer leads to the test's counter. Returning 0 asks the export to stop, and a
  // counter still at 1 afterwards shows that it made no further call.
  ++*static_cast<int*>(user);
  return 0;
}

TEST_F(XlsxExport, FailuresLeaveNoFileAndAnExistingOneUntouched) {
  // 600 rows are enough to reach the progress report at row 256, which the cancel case depends on.
  fill_rows(db_, "rows", 600);
  const char* names[] = {"rows"};
  const std::string before = "an older file at the path";
  struct Case {
    const char* what;
    platform::FileFaultPlan plan;
    bool cancel;
    int32_t code;
    const char* message;
  };
  std::vector<Case> cases;
  // The export must make at least five writes for the last of these faults to happen; if it made
  // fewer, the tripped check below would fail the case instead of letting it pass unnoticed.
  for (uint32_t n : {1u, 2u, 5u}) {
    Case c{"failed write", {}, false, -50002, nullptr};
    c.plan.fail_write = n;
    cases.push_back(c);
  }
  {
    Case c{"cut write", {}, false, -50002, nullptr};
    c.plan.short_write = 3;
    c.plan.short_write_bytes = 5;
    cases.push_back(c);
  }
  {
    Case c{"failed sync", {}, false, -50002, "xlsx export: cannot finish file"};
    c.plan.fail_sync = 1;
    cases.push_back(c);
  }
  {
    // The rename comes when the new contents are already written beside the path, so this case
    // shows that even a finished file is removed again on failure.
    Case c{"failed rename", {}, false, -50002, "xlsx export: cannot finish file"};
    c.plan.fail_rename = 1;
    cases.push_back(c);
  }
  cases.push_back(Case{"cancel", {}, true, -60001, "xlsx export: cancelled"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each fault runs twice, first with nothing at the path and then with an older file there,
    // which must keep its bytes.
    for (bool existing : {false, true}) {
      if (existing) zeq::testing::write_file(out(), before);
      ZeqXlsxExportOptions options{};
      options.header = 1;
      int calls = 0;
      if (c.cancel) {
        options.progress = &stop_at_first;
        options.progress_user = &calls;
      }
      ZeqXlsxExportReport report{};
      // The plan is in force for the export alone: it is installed right before the call and
      // cleared right after it, with the counters read in between.
      platform::file_fault_install(c.plan);
      const int32_t result = zeq_xlsx_export(db_, names, 1, out().c_str(), &options, &report);
      const bool tripped = platform::file_fault_counters().tripped;
      platform::file_fault_clear();
      EXPECT_EQ(result, c.code);
      if (c.cancel) {
        EXPECT_EQ(calls, 1);
      } else {
        EXPECT_TRUE(tripped);
      }
      if (c.message != nullptr) {
        EXPECT_STREQ(report.message, c.message);
      } else {
        const std::string m = report.message;
        // Either text is accepted, because it depends on which part of the workbook the failing
        // write belongs to.
        EXPECT_TRUE(m == "xlsx export: write error" || m == "xlsx export: cannot write workbook parts") << m;
      }
      EXPECT_STREQ(zeq_last_error_message(db_), report.message);
      if (existing) {
        EXPECT_EQ(read_all(out()), before);
        // The older file is removed once it has been checked, so that the same empty-directory
        // check holds for both rounds and the next case starts with a free path.
        std::filesystem::remove(out());
      }
      EXPECT_EQ(files_in(work_), "") << "nothing left beside the path";
    }
  }
  // With nothing injected the same export succeeds over the older file.
  zeq::testing::write_file(out(), before);
  ASSERT_EQ(zeq_xlsx_export(db_, names, 1, out().c_str(), nullptr, nullptr), 0) << zeq_last_error_message(db_);
  // The header takes row 1, so the last of the 600 data rows is row 601.
  EXPECT_NE(entry_text(out(), "xl/worksheets/sheet1.xml").find("<row r=\"601\">"), std::string::npos);
}

TEST_F(XlsxExport, PartWritersAtTheirEdges) {
  char letters[4];
  // The last index of each letter count and the first of the next. Index 63 is BL: 26 single
  // letters leave 37, which is 1 (B) times 26 plus 11 (L). The result is not read as a terminated
  // string; the returned length marks its end.
  const struct {
    uint32_t index;
    const char* letters;
  } columns[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {63, "BL"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& c : columns) {
    EXPECT_EQ(std::string(letters, xlsx_column_letters(c.index, letters)), c.letters);
  }
  XlsxStyleTable styles;
  xlsx_style_table_init(styles);
  EXPECT_EQ(xlsx_style_add(styles, XlsxStyle{}), 0u);
  // Splits i into digits of mixed base, so no two styles are alike for i below 5 * 5 * 6 * 5 * 2 =
  // 1500. For example, 187 gives number format 2, fill colour 2, fill level 1, text colour 1 and
  // no bold. With the plain style at index 0, the loop fills the table.
  for (uint32_t i = 1; i < kXlsxMaxStyles; ++i) {
    XlsxStyle s;
    s.number_format = static_cast<uint8_t>(i % 5);
    s.fill_color = static_cast<uint8_t>(i / 5 % 5);
    s.fill_level = static_cast<uint8_t>(i / 25 % 6);
    s.text_color = static_cast<uint8_t>(i / 150 % 5);
    s.bold = static_cast<uint8_t>(i / 750 % 2);
    xlsx_style_add(styles, s);
  }
  XlsxStyle last;
  last.bold = 1;
  // The loop never sets header_fill, so this style cannot match one already in the table and
  // really needs a new place.
  last.header_fill = 1;
  last.text_color = 4;
  last.fill_color = 4;
  last.fill_level = 5;
  EXPECT_EQ(xlsx_style_add(styles, last), 0u) << "a full table gives the plain style";
  char out[64];
  // "a&lt;b" is six bytes and fits a buffer of exactly six, so no terminator is written; with one
  // byte less the result is -1, not a shortened text.
  EXPECT_EQ(xml_escape_text("a<b", 3, out, 6), 6);
  EXPECT_EQ(xml_escape_text("a<b", 3, out, 5), -1);
  // In an attribute the quote is escaped too: six bytes for &quot; and five for &amp; make 11.
  EXPECT_EQ(xml_escape_attr("\"&", 2, out, sizeof out), 11);
  EXPECT_EQ(std::string(out, 11), "&quot;&amp;");
}

// Rows above the sheet's limit: a table knows its count and is refused at
// once; a view over it finds out while writing. Both leave no file.
TEST_F(XlsxExport, RowLimitOfASheet) {
  ASSERT_GT(zeq_create_table(db_, "big"), 0);
  ASSERT_EQ(zeq_add_column(db_, "big", "n", 1), 0);
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  // One row more than fits: 1,048,576 data rows, while the header leaves room for 1,048,575.
  for (int64_t i = 0; i < kXlsxMaxDataRows + 1; ++i) {
    ASSERT_EQ(zeq_row_create(db_, "big"), 0);
    ASSERT_EQ(zeq_set_number(db_, 0, static_cast<double>(i % 1000)), 0);
    ASSERT_GE(zeq_insert_row(db_), 0);
  }
  ASSERT_EQ(zeq_commit(db_), 0) << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_view_create(db_, "view_big", "from big"), 0) << zeq_last_error_message(db_);
  ZeqXlsxExportReport report{};
  const char* table[] = {"big"};
  EXPECT_EQ(zeq_xlsx_export(db_, table, 1, out().c_str(), nullptr, &report), -10001);
  EXPECT_STREQ(report.message,
               "xlsx export: \"big\" has 1048576 rows \xe2\x80\x94 over the xlsx limit of 1048575; export a narrowed "
               "view (e.g. with take) or another format");
  const char* view[] = {"view_big"};
  EXPECT_EQ(zeq_xlsx_export(db_, view, 1, out().c_str(), nullptr, &report), -10001);
  EXPECT_STREQ(report.message,
               "xlsx export: \"view_big\" exceeds the xlsx limit of 1048575 rows \xe2\x80\x94 export a narrowed view "
               "(e.g. with take) or another format");
  EXPECT_EQ(files_in(work_), "");

  // One row fewer fits: with the header the last data row is row 1,048,576.
  ASSERT_EQ(zeq_delete_row(db_, "big", 0), 0) << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_xlsx_export(db_, view, 1, out().c_str(), nullptr, &report), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report.rows, kXlsxMaxDataRows);
  const std::string sheet = entry_text(out(), "xl/worksheets/sheet1.xml");
  // The first row was deleted, so the last one still holds the value made from i = 1,048,575, and
  // that modulo 1000 is 575.
  EXPECT_NE(sheet.find("<row r=\"1048576\"><c r=\"A1048576\"><v>575</v></c></row></sheetData>"), std::string::npos)
      << sheet.substr(sheet.size() - 200);
}

}  // namespace
}  // namespace zeq
