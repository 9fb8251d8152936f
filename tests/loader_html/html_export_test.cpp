// The HTML page as a browser reads it: well-formed for xmllint, and the
// cells Python's html.parser finds equal the table's; hostile texts and
// names stay text; colour rules give their exact style attribute; and a
// failed export never touches a file already at the path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "html_support.h"
#include "loader/html/html_export.h"
#include "loader/html/page_file.h"

namespace zeq::htmltest {
namespace {

// Builds tables with statements, exports them into a scratch folder and judges the file that lands
// there. Finished pages mostly go through exported(), which runs xmllint and then the Python
// reader, so expectations are written against decoded texts, classes and styles; raw bytes are
// searched where decoding would hide a difference. HtmlCellOpen needs no database and drives the
// tag and escape writers on a PageFile directly. The failure test aims many exports at one
// existing file, so its steps run in order and rely on that file surviving.
class HtmlExport : public ExportFixture {
 protected:
  // [id name amount ok day] with texts that are markup.
  void make_people() {
    // The inserts leave id out, so autoincrement numbers the rows 1, 2 and 3. The second row has
    // no day and the third has just a name, which gives the empty cells expected later.
    exec("table/create people [id: number [autoincrement] name: text amount: number ok: bool day: date]");
    exec("insert people [[name: \"<script>alert(1)</script>\" amount: 12.5 ok: true day: 2024-05-06]]");
    exec("insert people [[name: \"Tom & \\\"Jerry\\\" > 'x'\" amount: -3 ok: false]]");
    exec("insert people [[name: \"Zo\xc3\xab \xe2\x98\x95\"]]");
  }
  // ASSERT needs a void function, so this uses EXPECT, and a page xmllint complains about is still
  // parsed for the caller's checks.
  Page exported(const std::string& path) {
    std::string complaints;
    EXPECT_EQ(xmllint_html(path, &complaints), 0) << complaints;
    EXPECT_EQ(complaints, "");
    return parse_page(read_all(path));
  }
};

TEST_F(HtmlExport, CellsReadBackAsTheTableHoldsThem) {
  make_people();
  ZeqHtmlExportReport report{};
  const char* names[] = {"people"};
  ASSERT_EQ(zeq_html_export(db_, names, 1, out("p.html").c_str(), nullptr, &report), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report.rows_written, 3);
  EXPECT_EQ(report.sources_written, 1u);
  EXPECT_STREQ(report.message, "");
  const Page page = exported(out("p.html"));
  EXPECT_EQ(page.title, "people");
  ASSERT_EQ(page.tables.size(), 1u);
  const PageTable& t = page.tables[0];
  EXPECT_EQ(t.caption, "people");
  EXPECT_EQ(t.head, (std::vector<std::string>{"id", "name", "amount", "ok", "day"}));
  EXPECT_EQ(texts_of(t), (std::vector<std::vector<std::string>>{
                             {"1", "<script>alert(1)</script>", "12.5", "true", "2024-05-06"},
                             {"2", "Tom & \"Jerry\" > 'x'", "-3", "false", ""},
                             {"3", "Zo\xc3\xab \xe2\x98\x95", "", "", ""},
                         }));
  // The id and number columns are right-aligned; nothing is coloured.
  for (const auto& row : t.rows) {
    // Has to be fatal: the lines below index into the row and would read past its end if cells
    // were missing.
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0].cls, "n");
    EXPECT_EQ(row[1].cls, "");
    EXPECT_EQ(row[2].cls, "n");
    EXPECT_EQ(row[3].cls, "");
    for (const Cell& c : row) EXPECT_FALSE(c.has_style);
  }
  // The markup in the data is text on the page, never a tag.
  const std::string bytes = read_all(out("p.html"));
  // The parsed page has its entities decoded, so whether markup was escaped can only be seen in
  // the file's own bytes.
  EXPECT_EQ(bytes.find("<script>"), std::string::npos);
  EXPECT_NE(bytes.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"), std::string::npos);
  EXPECT_NE(bytes.find("<td>Tom &amp; &quot;Jerry&quot; &gt; 'x'</td>"), std::string::npos);
  // A cell without a value opens and closes at once.
  EXPECT_NE(bytes.find("<td class=\"n\"></td><td></td><td></td></tr>"), std::string::npos);
  // rfind from position 0 can match at the very start and nowhere else, so 0 means the file begins
  // with this text.
  EXPECT_EQ(bytes.rfind("<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>people</title>\n", 0), 0u);
  // The closing lines take 9 + 9 + 8 + 8 = 34 bytes, newlines included, so the number must change
  // with the text. On a shorter file the subtraction wraps and substr throws.
  EXPECT_EQ(bytes.substr(bytes.size() - 34), "</tbody>\n</table>\n</body>\n</html>\n");
}

TEST_F(HtmlExport, NamesThatAreMarkupStayText) {
  // Table names hold no markup; the label of a query's rows may.
  exec("table/create base [a: number]");
  exec("insert base [[a: 1]]");
  ZeqQueryExportReport report{};
  // Format 2 is HTML, and a length of -1 takes the query up to its terminating null. The label
  // becomes both title and caption.
  ASSERT_EQ(zeq_query_export(db_, 2, "from base", -1, "x<y&z \"q\"", out("n.html").c_str(), &report), 0)
      << zeq_last_error_message(db_);
  const std::string bytes = read_all(out("n.html"));
  EXPECT_NE(bytes.find("<title>x&lt;y&amp;z &quot;q&quot;</title>"), std::string::npos);
  EXPECT_NE(bytes.find("<caption>x&lt;y&amp;z &quot;q&quot;</caption>"), std::string::npos);
  const Page page = exported(out("n.html"));
  EXPECT_EQ(page.title, "x<y&z \"q\"");
  ASSERT_EQ(page.tables.size(), 1u);
  EXPECT_EQ(page.tables[0].caption, "x<y&z \"q\"");
  EXPECT_EQ(page.tables[0].head, (std::vector<std::string>{"a"}));
  EXPECT_EQ(texts_of(page.tables[0]), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(HtmlExport, EveryTableAndViewUnlessViewsAreLeftOut) {
  exec("table/create a [v: number]");
  exec("table/create b [w: text]");
  exec("insert a [[v: 1] [v: 2] [v: 3]]");
  exec("insert b [[w: \"x\"]]");
  exec("view/create view_big [from a where [v > 1]]");
  ZeqHtmlExportReport report{};
  ASSERT_EQ(zeq_html_export(db_, nullptr, 0, out("all.html").c_str(), nullptr, &report), 0)
      << zeq_last_error_message(db_);
  Page page = exported(out("all.html"));
  std::vector<std::string> captions;
  for (const auto& t : page.tables) captions.push_back(t.caption);
  EXPECT_EQ(captions, (std::vector<std::string>{"a", "b", "view_big"}));
  // With several sources the title is the first one's name.
  EXPECT_EQ(page.title, "a");
  EXPECT_EQ(texts_of(page.tables[2]), (std::vector<std::vector<std::string>>{{"2"}, {"3"}}));
  // Rows add up over the sources: 3 from a, 1 from b and the 2 in view_big whose v is above 1.
  EXPECT_EQ(report.rows_written, 6);
  EXPECT_EQ(report.sources_written, 3u);

  ZeqHtmlExportOptions options{};
  options.version = 1;
  options.no_views = 1;
  ASSERT_EQ(zeq_html_export(db_, nullptr, 0, out("tables.html").c_str(), &options, &report), 0);
  page = exported(out("tables.html"));
  EXPECT_EQ(page.tables.size(), 2u);
  EXPECT_EQ(report.sources_written, 2u);
}

TEST_F(HtmlExport, ColourRulesGiveTheirStyleAndNoColorsNone) {
  exec("table/create sales [item: text amount: number]");
  exec("insert sales [[item: \"small\" amount: 5] [item: \"big\" amount: 50]]");
  // A condition on amount colours the amount cell, not the whole row, while col[item] names the
  // cell to colour. The number after the dot is the fill level, worth 0.12 of opacity per step.
  set_colors("sales", "green.3: amount > 10\ntext red: amount > 10\nblue.5 col[item]: item = \"small\"");
  const char* names[] = {"sales"};
  ASSERT_EQ(zeq_html_export(db_, names, 1, out("c.html").c_str(), nullptr, nullptr), 0) << zeq_last_error_message(db_);
  Page page = exported(out("c.html"));
  ASSERT_EQ(page.tables.size(), 1u);
  const auto& rows = page.tables[0].rows;
  ASSERT_EQ(rows.size(), 2u);
  // Level 5 gives 5 * 0.12 = 0.60. The amount here is 5, which is not above 10, so its cell stays
  // plain.
  EXPECT_EQ(rows[0][0].style, "background:rgba(59,120,255,0.60);");
  EXPECT_FALSE(rows[0][1].has_style);
  EXPECT_FALSE(rows[1][0].has_style);
  // Both amount rules match 50 and share one style attribute: the level 3 fill, 3 * 0.12 = 0.36,
  // then the text colour.
  EXPECT_EQ(rows[1][1].style, "background:rgba(19,161,14,0.36);color:rgb(197,15,31);");
  EXPECT_EQ(rows[1][1].cls, "n");
  EXPECT_NE(read_all(out("c.html"))
                .find("<td class=\"n\" style=\"background:rgba(19,161,14,0.36);color:rgb(197,15,31);\">50</td>"),
            std::string::npos);

  ZeqHtmlExportOptions options{};
  options.no_colors = 1;
  ASSERT_EQ(zeq_html_export(db_, names, 1, out("plain.html").c_str(), &options, nullptr), 0);
  page = exported(out("plain.html"));
  for (const auto& row : page.tables[0].rows) {
    for (const Cell& c : row) EXPECT_FALSE(c.has_style);
  }
  // Switched off, the same sheet colours nothing.
  ASSERT_EQ(zeq_colors_set_enabled(db_, "sales", 0), 0);
  ASSERT_EQ(zeq_html_export(db_, names, 1, out("off.html").c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(read_all(out("off.html")).find("style=\""), std::string::npos);
}

TEST_F(HtmlExport, RulesOnTheNextAndPreviousRowSeeTheirNeighbours) {
  exec("table/create s [v: number]");
  // The order 3, 1, 2 gives each rule one row to match. The first row has no previous and the last
  // has no next, and a comparison with a missing neighbour must not match, or these two cells
  // would carry an extra colour.
  exec("insert s [[v: 3] [v: 1] [v: 2]]");
  set_colors("s", "red.2: v > prev\nyellow.4: v > next");
  const char* names[] = {"s"};
  ASSERT_EQ(zeq_html_export(db_, names, 1, out("nb.html").c_str(), nullptr, nullptr), 0) << zeq_last_error_message(db_);
  const Page page = exported(out("nb.html"));
  const auto& rows = page.tables[0].rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].style, "background:rgba(232,147,12,0.48);");  // 3 > the next 1
  EXPECT_FALSE(rows[1][0].has_style);
  EXPECT_EQ(rows[2][0].style, "background:rgba(197,15,31,0.24);");  // 2 > the previous 1
}

TEST(HtmlCellOpen, StylesByFillLevelAndTextColour) {
  // Code 0 means no colour, and a level without a fill is ignored. Levels are held to 1 to 5:
  // level 0 gives the same 0.12 as level 1, and level 9 gives 5 * 0.12 = 0.60. Text code 5 and
  // fill code 7 have no colour, yet the tag still gets a style attribute, left empty.
  const struct {
    int32_t text, fill, level;
    bool numeric;
    const char* tag;
  } cases[] = {
      {0, 0, 0, false, "<td>"},
      {0, 0, 3, true, "<td class=\"n\">"},
      {1, 2, 3, false, "<td style=\"background:rgba(19,161,14,0.36);color:rgb(197,15,31);\">"},
      {1, 2, 3, true, "<td class=\"n\" style=\"background:rgba(19,161,14,0.36);color:rgb(197,15,31);\">"},
      {0, 4, 0, false, "<td style=\"background:rgba(232,147,12,0.12);\">"},
      {0, 1, 1, false, "<td style=\"background:rgba(197,15,31,0.12);\">"},
      {0, 3, 9, false, "<td style=\"background:rgba(59,120,255,0.60);\">"},
      {3, 0, 0, false, "<td style=\"color:rgb(59,120,255);\">"},
      {5, 7, 2, false, "<td style=\"\">"},
  };
  filetest::ScratchDir dir;
  for (const auto& c : cases) {
    PageFile page;
    ASSERT_EQ(page_file_open(page, dir.file("cell").c_str(), -1), ErrorCode::none);
    // The cases share one file name, so each commit has to replace what the case before it left
    // there.
    ASSERT_TRUE(html_cell_open(page, c.text, c.fill, c.level, c.numeric));
    ASSERT_TRUE(page_file_commit(page));
    EXPECT_EQ(read_all(dir.file("cell")), c.tag);
  }
  PageFile page;
  ASSERT_EQ(page_file_open(page, dir.file("esc").c_str(), -1), ErrorCode::none);
  // The length of 10 is spelled out because the text holds a null byte, where a plain C string
  // would end.
  const std::string text("a\"&<>\x01\xc3\xa9\0z", 10);
  ASSERT_TRUE(html_escape(page, text.data(), text.size()));
  ASSERT_TRUE(page_file_commit(page));
  // The letter a takes 1 byte and the four entities 6 + 5 + 4 + 4 = 19. The other five bytes pass
  // unchanged, control byte and null included, which makes 25.
  EXPECT_EQ(read_all(dir.file("esc")), std::string("a&quot;&amp;&lt;&gt;\x01\xc3\xa9\0z", 25));
}

// A failed export leaves the file at the path as it was and nothing beside it.
TEST_F(HtmlExport, AFailureNeverTouchesTheFileAtThePath) {
  exec("table/create big [v: number t: text]");
  std::string insert = "insert big [";
  // Enough rows for the progress callback, first called after 256 of them, to come in the middle
  // of the export.
  for (int i = 0; i < 3000; ++i) insert += "[v: " + std::to_string(i) + " t: \"row text " + std::to_string(i) + "\"]";
  exec(insert + "]");
  const std::string path = out("keep.html");
  const std::string before = "precious bytes\n";
  zeq::testing::write_file(path, before);
  // Listing the folder as well as comparing bytes catches a half-written working file left beside
  // the target. A step that makes a file of its own must remove it before calling this.
  auto untouched = [&](const char* what) {
    EXPECT_EQ(read_all(path), before) << what;
    EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"export.zeq", "keep.html"})) << what;
  };
  // The first name exists and the second does not, so one bad name is shown to stop the whole
  // export.
  const char* missing[] = {"big", "nope"};
  ZeqHtmlExportReport report{};
  EXPECT_EQ(zeq_html_export(db_, missing, 2, path.c_str(), nullptr, &report), -11301);
  EXPECT_STREQ(report.message, "html export: no such table or view: nope");
  EXPECT_STREQ(zeq_last_error_message(db_), "html export: no such table or view: nope");
  untouched("a missing source");

  const char* big[] = {"big"};
  // Each plan breaks one stage: a write, the sync or the rename. The old bytes can survive all of
  // them because the page reaches its path by a rename at the end.
  struct Fault {
    const char* what;
    platform::FileFaultPlan plan;
  } faults[] = {
      {"the first write fails",
       [] {
         platform::FileFaultPlan p;
         p.fail_write = 1;
         return p;
       }()},
      {"a write is cut short",
       [] {
         platform::FileFaultPlan p;
         p.short_write = 1;
         p.short_write_bytes = 10;
         return p;
       }()},
      {"the sync fails",
       [] {
         platform::FileFaultPlan p;
         p.fail_sync = 1;
         return p;
       }()},
      {"the rename fails",
       [] {
         platform::FileFaultPlan p;
         p.fail_rename = 1;
         return p;
       }()},
  };
  for (const Fault& f : faults) {
    // Installed just before the export and cleared just after, so the plan meets the export's file
    // calls and not those of the checks around it.
    platform::file_fault_install(f.plan);
    report = ZeqHtmlExportReport{};
    EXPECT_EQ(zeq_html_export(db_, big, 1, path.c_str(), nullptr, &report), -50002) << f.what;
    const platform::FileFaultCounters counters = platform::file_fault_counters();
    platform::file_fault_clear();
    // Shows that the error came from the planned failure and not from something else.
    EXPECT_TRUE(counters.tripped) << f.what;
    EXPECT_STREQ(report.message, "html export: write error") << f.what;
    EXPECT_STREQ(zeq_last_error_message(db_), "html export: write error") << f.what;
    untouched(f.what);
  }

  // A callback that stops at its first call (after 256 rows).
  ZeqHtmlExportOptions options{};
  int calls = 0;
  // Returning 0 stops the export and 1 lets it go on. A lambda must capture nothing to become a C
  // function pointer, so the counter travels through progress_user. A count of exactly 1 shows
  // that no call follows the stop.
  options.progress = [](void* user, const char* stage, uint64_t, uint64_t) -> int32_t {
    ++*static_cast<int*>(user);
    return std::string(stage) == "html_export" ? 0 : 1;
  };
  options.progress_user = &calls;
  EXPECT_EQ(zeq_html_export(db_, big, 1, path.c_str(), &options, &report), -60001);
  EXPECT_EQ(calls, 1);
  EXPECT_STREQ(zeq_last_error_message(db_), "html export: cancelled");
  untouched("a stop from the callback");

  // The host's cancel of the running operation, asked from its callback.
  ASSERT_EQ(zeq_set_progress_callback(
                db_,
                [](void* user, const char*, uint64_t, uint64_t) -> int32_t {
                  // The callback itself returns 1, to go on, so the stop comes from zeq_cancel
                  // alone and must end with the same code.
                  zeq_cancel(static_cast<ZeqDb*>(user));
                  return 1;
                },
                db_),
            0);
  EXPECT_EQ(zeq_html_export(db_, big, 1, path.c_str(), nullptr, &report), -60001);
  // Taken off again, or it would cancel the later exports in this test.
  ASSERT_EQ(zeq_set_progress_callback(db_, nullptr, nullptr), 0);
  untouched("a cancel");

  // A folder that is not there, and the database file itself.
  EXPECT_EQ(zeq_html_export(db_, big, 1, out("no/such/folder.html").c_str(), nullptr, &report), -50002);
  EXPECT_STREQ(report.message, "html export: cannot open output file");
  EXPECT_EQ(zeq_html_export(db_, big, 1, dir_.path().c_str(), nullptr, &report), -50002);
  EXPECT_STREQ(report.message, "html export: cannot open output file");
  const std::string fifo = out("pipe");
  // Opening a pipe for writing normally waits for a reader, so the export has to refuse it without
  // hanging, and must not put a page in its place.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(zeq_html_export(db_, big, 1, fifo.c_str(), nullptr, &report), -50002);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  // Removed because untouched() expects exactly two names in the folder.
  std::filesystem::remove(fifo);
  const std::string database_before = read_all(db_path_);
  // A page renamed onto this path would replace the open database, so the call must fail and leave
  // its bytes alone.
  EXPECT_EQ(zeq_html_export(db_, big, 1, db_path_.c_str(), nullptr, &report), -50002);
  EXPECT_EQ(read_all(db_path_), database_before);
  untouched("the database as the path");

  // And when it succeeds the page takes the path's place.
  ASSERT_EQ(zeq_html_export(db_, big, 1, path.c_str(), nullptr, &report), 0);
  EXPECT_EQ(report.rows_written, 3000);
  EXPECT_EQ(exported(path).tables[0].rows.size(), 3000u);
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"export.zeq", "keep.html"}));
}

TEST_F(HtmlExport, RefusalsAndTheirMessages) {
  exec("table/create t [a: number]");
  ZeqHtmlExportReport report{};
  EXPECT_EQ(zeq_html_export(db_, nullptr, 0, nullptr, nullptr, &report), -10001);
  EXPECT_STREQ(zeq_last_error_message(db_), "html export: path is null");
  // An empty name is answered as a bad argument, -10001, not as a missing table, -11301.
  const char* bad[] = {""};
  EXPECT_EQ(zeq_html_export(db_, bad, 1, out("x.html").c_str(), nullptr, &report), -10001);
  EXPECT_STREQ(zeq_last_error_message(db_), "html export: bad source list");
  EXPECT_FALSE(exists(out("x.html")));
  // A second database without tables, since db_ already holds t. The message is read from the
  // handle that failed.
  ZeqDb* empty = zeq_create(dir_.file("empty.zeq").c_str());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(zeq_html_export(empty, nullptr, 0, out("x.html").c_str(), nullptr, &report), -10002);
  EXPECT_STREQ(zeq_last_error_message(empty), "html export: nothing to export");
  zeq_close(empty);
  EXPECT_FALSE(exists(out("x.html")));
}

}  // namespace
}  // namespace zeq::htmltest
