// The directory export into a real folder: the refusal before anything is
// written when targets exist, names that would leave the folder, a failure
// midway that keeps what was there, a cancel after some files, the index
// page and its links, and CSV's skipping of views.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html_support.h"
#include "loader/html/dir_export.h"

namespace zeq::htmltest {
namespace {

// Gives each test an empty folder "out" inside the scratch folder, next to the database file.
// Tests can therefore also look one level up for files that escaped.
class DirExport : public ExportFixture {
 protected:
  void SetUp() override {
    ExportFixture::SetUp();
    folder_ = dir_.file("out");
    std::filesystem::create_directories(folder_);
  }
  // Holds 2 + 1 + 3 = 6 rows. The tests rely on a being exported first, b second and c third;
  // creation order and name order agree here, so they do not tell which of the two decides.
  void three_tables() {
    exec("table/create a [v: number]");
    exec("table/create b [w: text]");
    exec("table/create c [x: number]");
    exec("insert a [[v: 1] [v: 2]]");
    exec("insert b [[w: \"hi\"]]");
    exec("insert c [[x: 7] [x: 8] [x: 9]]");
  }
  std::string in_folder(const std::string& name) { return folder_ + "/" + name; }
  // Compared with lists in sorted order, and as the whole content of the folder, so a leftover
  // temporary file would fail the test too.
  std::vector<std::string> listing() { return folder_names(folder_); }
  std::string folder_;
};

TEST_F(DirExport, ExistingTargetsRefuseTheWholeExportUntouched) {
  three_tables();
  zeq::testing::write_file(in_folder("a.csv"), "old a\n");
  zeq::testing::write_file(in_folder("c.csv"), "old c\n");
  ZeqDirExportReport report{};
  // Null names with a count of 0 export everything, and null options mean CSV without overwriting.
  // All targets are checked before the first write: b.csv was free, yet it is not created.
  EXPECT_EQ(zeq_dir_export(db_, nullptr, 0, folder_.c_str(), nullptr, &report), -10003);
  EXPECT_STREQ(report.message, "2 file(s) already exist in the folder (first: a.csv)");
  EXPECT_STREQ(zeq_last_error_message(db_), "2 file(s) already exist in the folder (first: a.csv)");
  EXPECT_EQ(report.files_written, 0u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.csv", "c.csv"}));
  EXPECT_EQ(read_all(in_folder("a.csv")), "old a\n");
  EXPECT_EQ(read_all(in_folder("c.csv")), "old c\n");

  ZeqDirExportOptions options{};
  // Other tests leave the version at 0, which is accepted as well.
  options.version = 1;
  options.overwrite = 1;
  ASSERT_EQ(zeq_dir_export(db_, nullptr, 0, folder_.c_str(), &options, &report), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report.files_written, 3u);
  EXPECT_EQ(report.rows_written, 6u);
  // The report still held the refusal from the first call; a successful export clears the message.
  EXPECT_STREQ(report.message, "");
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.csv", "b.csv", "c.csv"}));
  EXPECT_EQ(read_all(in_folder("a.csv")), "v\n1\n2\n");
  EXPECT_EQ(read_all(in_folder("b.csv")), "w\nhi\n");
  EXPECT_EQ(read_all(in_folder("c.csv")), "x\n7\n8\n9\n");
}

TEST_F(DirExport, AnExistingIndexAloneIsTheFirstExistingFile) {
  three_tables();
  zeq::testing::write_file(in_folder("index.html"), "old index");
  ZeqDirExportOptions options{};
  options.format = 1;
  ZeqDirExportReport report{};
  // With HTML the index page is a target like the table pages, so it alone is enough to refuse,
  // although no page of a table exists yet.
  EXPECT_EQ(zeq_dir_export(db_, nullptr, 0, folder_.c_str(), &options, &report), -10003);
  EXPECT_STREQ(report.message, "1 file(s) already exist in the folder (first: index.html)");
  EXPECT_EQ(listing(), (std::vector<std::string>{"index.html"}));
}

TEST_F(DirExport, NamesThatWouldLeaveTheFolderAreRefused) {
  three_tables();
  // The backslash is refused on every platform, not just where it separates folders.
  const char* bad[] = {"../x", "a/b", ".", "..", "a\\b", "/etc/passwd"};
  for (const char* name : bad) {
    // The valid name comes first, so a check made only when each file's turn came would already
    // have written a.csv.
    const char* names[] = {"a", name};
    ZeqDirExportReport report{};
    EXPECT_EQ(zeq_dir_export(db_, names, 2, folder_.c_str(), nullptr, &report), -10001) << name;
    EXPECT_EQ(std::string(report.message), std::string("dir export: not a file name: ") + name);
    EXPECT_EQ(report.files_written, 0u) << name;
  }
  EXPECT_TRUE(listing().empty());
  // A file from "../x" would land beside the folder, not in it, so the parent is listed too.
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"export.zeq", "out"}));

  // A name that is neither a table nor a view: nothing written either.
  const char* missing[] = {"a", "nope", "c"};
  ZeqDirExportReport report{};
  EXPECT_EQ(zeq_dir_export(db_, missing, 3, folder_.c_str(), nullptr, &report), -11301);
  EXPECT_STREQ(report.message, "dir export: no such table or view: nope");
  EXPECT_TRUE(listing().empty());
}

TEST_F(DirExport, AFailureMidwayKeepsWhatWasThereAndWhatWasDone) {
  three_tables();
  zeq::testing::write_file(in_folder("b.csv"), "old b\n");
  zeq::testing::write_file(in_folder("c.csv"), "old c\n");
  ZeqDirExportOptions options{};
  // Needed because b.csv and c.csv exist; without it the export would be refused with -10003
  // before any write could fail.
  options.overwrite = 1;
  // The second file's only write fails.
  platform::FileFaultPlan plan;
  plan.fail_write = 2;
  platform::file_fault_install(plan);
  ZeqDirExportReport report{};
  EXPECT_EQ(zeq_dir_export(db_, nullptr, 0, folder_.c_str(), &options, &report), -50002);
  // Read before the clear. The tripped flag shows that the error came from the plan and not from
  // some other cause.
  const platform::FileFaultCounters counters = platform::file_fault_counters();
  platform::file_fault_clear();
  EXPECT_TRUE(counters.tripped);
  EXPECT_STREQ(report.message, "dir export: b failed: csv export: write error");
  // Only completed files count. The export stops at b, so c is never reached and keeps its old
  // content.
  EXPECT_EQ(report.files_written, 1u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.csv", "b.csv", "c.csv"}));
  EXPECT_EQ(read_all(in_folder("a.csv")), "v\n1\n2\n");
  EXPECT_EQ(read_all(in_folder("b.csv")), "old b\n");
  EXPECT_EQ(read_all(in_folder("c.csv")), "old c\n");

  // HTML pages the same way, the failing page named.
  options.format = 1;
  // Starting from a fresh plan drops the write fault, leaving only the rename fault.
  plan = platform::FileFaultPlan{};
  // A page reaches its final name by a rename. The first one puts a.html in place and the second,
  // for b, fails, so the old b.html is still whole.
  plan.fail_rename = 2;
  platform::file_fault_install(plan);
  zeq::testing::write_file(in_folder("b.html"), "old page");
  EXPECT_EQ(zeq_dir_export(db_, nullptr, 0, folder_.c_str(), &options, &report), -50002);
  platform::file_fault_clear();
  EXPECT_STREQ(report.message, "dir export: b failed");
  EXPECT_EQ(read_all(in_folder("b.html")), "old page");
  EXPECT_TRUE(exists(in_folder("a.html")));
  // The index is not written ahead of the pages, so a failed export leaves no index with links to
  // pages that were never made.
  EXPECT_FALSE(exists(in_folder("index.html")));

  // A folder that is not there fails on the first file.
  options = ZeqDirExportOptions{};
  // The export does not create the folder. No target exists there, so the check for existing files
  // passes and the error comes from opening the first file.
  EXPECT_EQ(zeq_dir_export(db_, nullptr, 0, dir_.file("missing").c_str(), &options, &report), -50002);
  EXPECT_STREQ(report.message, "dir export: a failed: csv export: cannot open output file");
}

TEST_F(DirExport, ACancelAfterTheSecondFileKeepsTwo) {
  for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) exec(std::string("table/create ") + t + " [v: number]");
  ZeqDirExportOptions options{};
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  // Nonzero continues and 0 cancels. After the first file done is 1 and the export goes on; after
  // the second it is 2 and it stops. The lambda captures nothing, so that it converts to a plain
  // function pointer, and the vector arrives through progress_user.
  options.progress = [](void* user, const char* stage, uint64_t done, uint64_t total) -> int32_t {
    auto* s = static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(user);
    if (std::string(stage) == "dir_export") s->emplace_back(done, total);
    return done < 2 ? 1 : 0;
  };
  options.progress_user = &seen;
  ZeqDirExportReport report{};
  EXPECT_EQ(zeq_dir_export(db_, nullptr, 0, folder_.c_str(), &options, &report), -60001);
  EXPECT_STREQ(report.message, "dir export: cancelled");
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 5}, {2, 5}}));
  // A cancel does not roll back: the files already finished stay and are counted.
  EXPECT_EQ(listing(), (std::vector<std::string>{"t1.csv", "t2.csv"}));
  EXPECT_EQ(report.files_written, 2u);
}

TEST_F(DirExport, TheIndexLinksThePagesWritten) {
  exec("table/create sales [amount: number]");
  exec("insert sales [[amount: 5] [amount: 50]]");
  exec("table/create empty [v: number]");
  // Of the amounts 5 and 50 only 50 passes the filter, so the view has one row.
  exec("view/create view_big [from sales where [amount > 10]]");
  exec("table/create cafe_orders [v: number]");
  ZeqDirExportOptions options{};
  options.format = 1;
  ZeqDirExportReport report{};
  // A name as the host spells it is the file's name as it stands.
  const char* names[] = {"view_big", "sales", "empty", "Cafe Orders~"};
  // One unknown name refuses the whole call. It also writes nothing, or the next call, which does
  // not overwrite, would stop at existing files.
  EXPECT_EQ(zeq_dir_export(db_, names, 4, folder_.c_str(), &options, &report), -11301);
  // This spelling finds the table created as cafe_orders, and the page keeps the spelling that was
  // passed in.
  names[3] = "Cafe Orders";
  // The trailing slash must not lead to a doubled separator or a different folder.
  ASSERT_EQ(zeq_dir_export(db_, names, 4, (folder_ + "/").c_str(), &options, &report), 0)
      << zeq_last_error_message(db_);
  // Counts the four pages but not the index, though the folder then holds five files. The rows are
  // 1 from the view, 2 from sales and none from the two empty tables.
  EXPECT_EQ(report.files_written, 4u);
  EXPECT_EQ(report.rows_written, 3u);
  std::vector<std::string> expected_files{"index.html", "view_big.html", "sales.html", "empty.html",
                                          "Cafe Orders.html"};
  // Sorting goes by byte value, which puts the capital C of "Cafe Orders.html" before the
  // lowercase names.
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(listing(), expected_files);
  const std::string index = read_all(in_folder("index.html"));
  std::string complaints;
  EXPECT_EQ(xmllint_html(in_folder("index.html"), &complaints), 0) << complaints;
  EXPECT_EQ(complaints, "");
  // The space is percent-encoded in the link target only; the visible text keeps it.
  EXPECT_NE(index.find("<tr><td><a href=\"Cafe%20Orders.html\">Cafe Orders</a></td><td>Table</td>"
                       "<td class=\"n\">0</td></tr>\n"),
            std::string::npos);
  EXPECT_NE(index.find("<tr><td><a href=\"view_big.html\">view_big</a></td><td>View</td><td class=\"n\">1</td>"),
            std::string::npos);
  const Page page = parse_page(index);
  EXPECT_EQ(page.title, "Export");
  EXPECT_EQ(page.links.size(), 4u);
  // Each link names a page that is there, and that page holds its rows.
  const Page sales = parse_page(read_all(in_folder("sales.html")));
  EXPECT_EQ(texts_of(sales.tables.at(0)), (std::vector<std::vector<std::string>>{{"5"}, {"50"}}));

  // No index asked for: none written.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
  options.no_index = 1;
  const char* one[] = {"sales"};
  ASSERT_EQ(zeq_dir_export(db_, one, 1, folder_.c_str(), &options, &report), 0);
  EXPECT_EQ(listing(), (std::vector<std::string>{"sales.html"}));
}

TEST_F(DirExport, ATableNamedIndexIsNotLostUnderTheIndexPage) {
  exec("table/create index [v: number]");
  exec("insert index [[v: 1]]");
  ZeqDirExportOptions options{};
  options.format = 1;
  ZeqDirExportReport report{};
  // The folder is empty, so this refusal is not about an existing file: two outputs of the same
  // export would both be index.html, and one would replace the other.
  EXPECT_EQ(zeq_dir_export(db_, nullptr, 0, folder_.c_str(), &options, &report), -10003);
  EXPECT_STREQ(report.message, "dir export: the page of index would be the index page (index.html)");
  EXPECT_TRUE(listing().empty());
  // Without an index page the name is free, and the caption below shows that index.html is now the
  // table's own page.
  options.no_index = 1;
  ASSERT_EQ(zeq_dir_export(db_, nullptr, 0, folder_.c_str(), &options, &report), 0);
  EXPECT_EQ(parse_page(read_all(in_folder("index.html"))).tables.at(0).caption, "index");
}

TEST_F(DirExport, CsvFilesSkipViews) {
  exec("table/create base [v: number]");
  exec("view/create view_one [from base]");
  exec("view/create view_two [from base]");
  const char* views[] = {"view_one", "view_two"};
  ZeqDirExportReport report{};
  // When only views are named nothing remains to write, which is an error and not an empty
  // success. The skipped views are still counted.
  EXPECT_EQ(zeq_dir_export(db_, views, 2, folder_.c_str(), nullptr, &report), -10002);
  EXPECT_STREQ(report.message, "dir export: nothing to export (CSV skips views)");
  EXPECT_EQ(report.views_skipped, 2u);
  ASSERT_EQ(zeq_dir_export(db_, nullptr, 0, folder_.c_str(), nullptr, &report), 0);
  // Again 2 and not 4: each call counts from zero. Views also count as skipped when everything is
  // exported, but here the table makes the call succeed.
  EXPECT_EQ(report.views_skipped, 2u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"base.csv"}));
}

TEST_F(DirExport, RefusalsOfTheOptions) {
  exec("table/create base [v: number]");
  ZeqDirExportOptions options{};
  // Format 0 is CSV and 1 is HTML; 2 is the first value outside that range.
  options.format = 2;
  ZeqDirExportReport report{};
  EXPECT_EQ(zeq_dir_export(db_, nullptr, 0, folder_.c_str(), &options, &report), -10001);
  EXPECT_STREQ(report.message, "dir export: unknown format");
  EXPECT_EQ(zeq_dir_export(db_, nullptr, 0, nullptr, nullptr, &report), -10001);
  EXPECT_STREQ(zeq_last_error_message(db_), "dir export: folder is null");
  // Long enough that the folder and file name no longer fit the path limit, which is reported
  // before any file is touched.
  const std::string deep(4100, 'd');
  EXPECT_EQ(zeq_dir_export(db_, nullptr, 0, deep.c_str(), nullptr, &report), -10001);
  EXPECT_STREQ(report.message, "dir export: path too long");
  EXPECT_TRUE(listing().empty());
}

TEST(JoinFolderPath, OneSeparatorAndTheCapacity) {
  char buffer[16];
  ASSERT_TRUE(join_folder_path(buffer, sizeof buffer, "out", "a", ".csv"));
  EXPECT_STREQ(buffer, "out/a.csv");
  ASSERT_TRUE(join_folder_path(buffer, sizeof buffer, "out/", "a", ".csv"));
  EXPECT_STREQ(buffer, "out/a.csv");
  // A trailing backslash also counts as a separator, so no slash is added after it.
  ASSERT_TRUE(join_folder_path(buffer, sizeof buffer, "out\\", "a", ".csv"));
  EXPECT_STREQ(buffer, "out\\a.csv");
  EXPECT_TRUE(join_folder_path(buffer, sizeof buffer, "folder", "abcd", ".csv"));  // 15 bytes and the NUL
  // One letter more gives 6 + 1 + 5 + 4 = 16 bytes, leaving no room for the NUL. The join reports
  // failure instead of cutting the path short.
  EXPECT_FALSE(join_folder_path(buffer, sizeof buffer, "folder", "abcde", ".csv"));
}

}  // namespace
}  // namespace zeq::htmltest
