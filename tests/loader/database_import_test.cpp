// Import of a table or view of another database file, through the host
// interface: what arrives, what is left out, and that a failure leaves the
// open database as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/python.h"
#include "zeq.h"

namespace {

using zeq::testing::temp_path;
using zeq::testing::write_file;

// Ties one scratch database file to one open handle. The constructor deletes leftovers from an
// earlier run before creating the file, and the destructor closes the handle before deleting it.
// After close() the handle is null, which is how the destructor knows not to close it twice;
// exec() is for use before that point.
struct Db {
  std::string path;
  ZeqDb* db = nullptr;
  explicit Db(const char* stem) {
    path = temp_path(stem);
    std::remove(path.c_str());
    db = zeq_create(path.c_str());
  }
  ~Db() {
    if (db != nullptr) zeq_close(db);
    std::remove(path.c_str());
  }
  void exec(const char* text) {
    // A fatal gtest assertion returns only from this helper, so the calling test goes on after a
    // failed statement; the text and the engine's message are printed to show which one it was.
    ASSERT_GE(zeq_dsl_exec(db, text, -1), 0) << text << ": " << zeq_last_error_message(db);
  }
  // Closed so that another handle reads what was committed.
  void close() {
    zeq_close(db);
    db = nullptr;
  }
};

// Flattens a query result into one string per row, with cells joined by "|", so that tests can
// compare whole tables at once. A query that cannot be opened gives a single line starting with
// "error: ", which shows up in a failed comparison and is also what has_table looks for.
std::vector<std::string> rows_of(ZeqDb* db, const std::string& query) {
  std::vector<std::string> lines;
  ZeqResult* result = zeq_dsl_open(db, query.c_str(), static_cast<int32_t>(query.size()));
  if (result == nullptr) return {std::string("error: ") + zeq_last_error_message(db)};
  const int32_t columns = zeq_result_column_count(result);
  while (zeq_result_next(result) == 1) {
    std::string line;
    for (int32_t c = 0; c < columns; ++c) {
      char text[4096];
      int32_t state = 0;
      const int32_t n = zeq_result_get_text(result, c, text, sizeof text, &state);
      if (c > 0) line += "|";
      // The whole "n < 0 || state != 0" is the condition of the choice. A cell without a value, or
      // one that cannot be read, becomes "~": the pet row with only a name reads "3|zed|~|~|~".
      line += n < 0 || state != 0 ? std::string("~") : std::string(text, static_cast<size_t>(n));
    }
    lines.push_back(line);
  }
  zeq_result_close(result);
  return lines;
}

// Judges existence by whether a query on the name opens. No lines means an existing but empty
// table, so that is tested first and also keeps the [0] below from indexing an empty vector. rfind
// with position 0 matches the prefix only at the start of the line.
bool has_table(ZeqDb* db, const char* name) {
  return rows_of(db, std::string("from ") + name + " take 1").empty() ||
         rows_of(db, std::string("from ") + name + " take 1")[0].rfind("error: ", 0) != 0;
}

// Zeroing first leaves the progress callback and its user pointer null, so tests set only what
// they need. Version 1 is accepted by the import; RefusedSourcesAndNames shows 2 being turned
// down.
ZeqDbImportOptions options_of(uint32_t append, uint32_t policy = 0) {
  ZeqDbImportOptions o;
  std::memset(&o, 0, sizeof o);
  o.version = 1;
  o.append = append;
  o.conflict_policy = policy;
  return o;
}

// A source with a table that links to another, a blob, a geo-point and a
// view with a computed column.
struct Source {
  Db file{"zeq_dbimport_src"};
  Source() {
    // owner has to exist before pet, whose link column names it. Its autoincrement ids 1 and 2 are
    // what the pet rows link to.
    file.exec("table/create owner [id: number [autoincrement] name: text]");
    file.exec("insert owner [[name: \"o1\"] [name: \"o2\"]]");
    file.exec(
        "table/create pet [id: number [autoincrement] name: text [required] born: date weight: number place: "
        "geo-point owner_link: link owner]");
    // The rows are filled unevenly on purpose of coverage: rex has every column, tom lacks born
    // and place, and zed has only the required name, so missing values are imported too.
    file.exec(
        "insert pet [[name: \"rex\" born: 2020-01-02 weight: 12.5 place: [51.25, 4.5] owner_link: [1]] [name: "
        "\"tom\" weight: 3 owner_link: [2]] [name: \"zed\"]]");
    // Only rex and tom pass the filter, giving 12.5 * 2 = 25 and 3 * 2 = 6; zed has no weight and
    // drops out.
    file.exec("view/create view_heavy [from pet where [weight > 1] show [name twice: weight * 2]]");
    file.close();
  }
};

TEST(DatabaseImport, TableArrivesWithoutItsLinkColumns) {
  Source source;
  Db target("zeq_dbimport_dst");
  ZeqDbImportReport report;
  ASSERT_EQ(zeq_zeq_import(target.db, source.file.path.c_str(), "pet", "pets", nullptr, &report), 0) << report.message;
  EXPECT_EQ(report.rows_read, 3u);
  EXPECT_EQ(report.rows_written, 3u);
  EXPECT_EQ(report.columns_left_out, 1u);
  EXPECT_STREQ(report.message, "1 link column(s) left out: their targets are in the source database");
  EXPECT_EQ(rows_of(target.db, "from pets"),
            (std::vector<std::string>{"1|rex|2020-01-02|12.5|(51.25, 4.5)", "2|tom|~|3|~", "3|zed|~|~|~"}));
  // The source's column options came along: name stays required.
  EXPECT_LT(zeq_dsl_exec(target.db, "insert pets [[born: 2021-01-01]]", -1), 0);

  // A second import without append is refused; with it the rows come again.
  EXPECT_EQ(zeq_zeq_import(target.db, source.file.path.c_str(), "pet", "pets", nullptr, &report), -10003);
  EXPECT_STREQ(report.message, "zeq import: the target table exists (add rows to it with append)");
  // The same text must be reachable both from the report and as the last error of the target
  // handle.
  EXPECT_STREQ(zeq_last_error_message(target.db), report.message);
  // Appended again under policy 0 the source ids clash: nothing lands.
  ZeqDbImportOptions append = options_of(1);
  EXPECT_LT(zeq_zeq_import(target.db, source.file.path.c_str(), "pet", "pets", &append, &report), 0);
  EXPECT_EQ(rows_of(target.db, "from pets").size(), 3u);
  // Policy 3 keeps the rows whose id is there; policy 2 rewrites them.
  append = options_of(1, ZEQ_CONFLICT_SKIP_ID);
  ASSERT_EQ(zeq_zeq_import(target.db, source.file.path.c_str(), "pet", "pets", &append, &report), 0);
  EXPECT_EQ(report.rows_skipped, 3u);
  // Spoils the weights of rows 1 and 2 so that the rewrite is visible: the next import has to
  // bring back 12.5 and 3. Without this step, policy 2 could not be told from policy 3 by the
  // table's content.
  ASSERT_GE(zeq_dsl_exec(target.db, "change pets [weight: 99] where [id < 3]", -1), 0);
  append = options_of(1, ZEQ_CONFLICT_UPDATE_ID);
  ASSERT_EQ(zeq_zeq_import(target.db, source.file.path.c_str(), "pet", "pets", &append, &report), 0);
  EXPECT_EQ(report.rows_written, 3u);
  EXPECT_EQ(rows_of(target.db, "from pets"),
            (std::vector<std::string>{"1|rex|2020-01-02|12.5|(51.25, 4.5)", "2|tom|~|3|~", "3|zed|~|~|~"}));
}

TEST(DatabaseImport, ViewWithAComputedColumn) {
  Source source;
  Db target("zeq_dbimport_dst");
  ZeqDbImportReport report;
  // The view was created as view_heavy; the different case here checks that the source name is
  // matched without regard to case.
  ASSERT_EQ(zeq_zeq_import(target.db, source.file.path.c_str(), "View_Heavy", "heavy", nullptr, &report), 0)
      << report.message;
  EXPECT_EQ(report.rows_written, 2u);
  EXPECT_EQ(rows_of(target.db, "from heavy"), (std::vector<std::string>{"rex|25", "tom|6"}));
  // The computed column became a number column.
  EXPECT_EQ(rows_of(target.db, "from heavy where [twice > 10]"), (std::vector<std::string>{"rex|25"}));
}

TEST(DatabaseImport, BlobsAndClockValuesArriveUnchanged) {
  Db source("zeq_dbimport_src");
  source.exec("table/create b [data: blob at: datetime ms: datetime/ms t: time ok: bool]");
  source.exec(
      "insert b [[data: x\"00ff10\" at: 2024-03-04T05:06:07 ms: 2024-03-04T05:06:07.125 t: 23:59:58 ok: true]]");
  // Read while the source is still open, then compared with the imported rows through the same
  // rows_of formatting.
  const std::vector<std::string> before = rows_of(source.db, "from b");
  source.close();
  Db target("zeq_dbimport_dst");
  ZeqDbImportReport report;
  ASSERT_EQ(zeq_zeq_import(target.db, source.path.c_str(), "b", "b", nullptr, &report), 0) << report.message;
  EXPECT_EQ(rows_of(target.db, "from b"), before);
  // Pins the blob's text form, so that the comparison above is known to have covered real data and
  // not an error line.
  EXPECT_EQ(before[0].rfind("x\"00ff10\"|", 0), 0u) << before[0];
}

// Returning 0 from the progress callback cancels the import; count_call returns 1 to let it go on.
int32_t cancel_at_first(void*, const char*, uint64_t, uint64_t) { return 0; }

TEST(DatabaseImport, FailureMidwayLeavesNoTable) {
  Db source("zeq_dbimport_src");
  source.exec("table/create big [n: number]");
  std::string rows = "insert big [";
  // 300 rows are enough to reach the first progress call, which comes at row 256. With fewer than
  // 256 the callback would not run and the import would complete.
  for (int i = 0; i < 300; ++i) rows += "[n: " + std::to_string(i) + "] ";
  source.exec((rows + "]").c_str());
  source.close();
  Db target("zeq_dbimport_dst");
  ZeqDbImportOptions options = options_of(0);
  options.progress = &cancel_at_first;
  ZeqDbImportReport report;
  EXPECT_EQ(zeq_zeq_import(target.db, source.path.c_str(), "big", "copy", &options, &report), -60001);
  EXPECT_STREQ(report.message, "zeq import: cancelled");
  // Rows handled before the cancel do not count as written, since none of them stay in the target.
  EXPECT_EQ(report.rows_written, 0u);
  EXPECT_FALSE(has_table(target.db, "copy"));
  // Nothing stands in the way of the next attempt.
  ASSERT_EQ(zeq_zeq_import(target.db, source.path.c_str(), "big", "copy", nullptr, &report), 0) << report.message;
  EXPECT_EQ(rows_of(target.db, "from copy").size(), 300u);
}

// Expects progress_user to point to an int, and counts only calls for the "zeq_import" stage.
int32_t count_call(void* user, const char* stage, uint64_t, uint64_t) {
  if (std::strcmp(stage, "zeq_import") == 0) ++*static_cast<int*>(user);
  return 1;
}

TEST(DatabaseImport, ProgressOnceEvery256Rows) {
  // The sizes sit around the interval: 255 rows give 0 calls, 256 give 1, and 600 give 2 (at 256
  // and 512), with no extra call for the remaining rows.
  for (int rows : {255, 256, 600}) {
    Db source("zeq_dbimport_src");
    source.exec("table/create r [n: number]");
    std::string insert = "insert r [";
    for (int i = 0; i < rows; ++i) insert += "[n: " + std::to_string(i) + "] ";
    source.exec((insert + "]").c_str());
    source.close();
    Db target("zeq_dbimport_dst");
    int calls = 0;
    ZeqDbImportOptions options = options_of(0);
    options.progress = &count_call;
    options.progress_user = &calls;
    ZeqDbImportReport report;
    ASSERT_EQ(zeq_zeq_import(target.db, source.path.c_str(), "r", "r", &options, &report), 0) << report.message;
    EXPECT_EQ(calls, rows / 256) << rows;
    EXPECT_EQ(report.rows_written, static_cast<uint64_t>(rows));
  }
}

TEST(DatabaseImport, RefusedSourcesAndNames) {
  Source source;
  Db target("zeq_dbimport_dst");
  const std::string forged = temp_path("zeq_dbimport_forged");
  // Must outlive the cases array, which keeps only the pointer from c_str().
  const std::string long_name(68, 'p');
  write_file(forged, std::string(600000, '\x5a'));
  struct Case {
    std::string path;
    const char* source_name;
    const char* target_name;
    int32_t code;  // 0: any failure
    const char* message;
  } cases[] = {
      {"/nonexistent/dir/source.zeq", "pet", "t", 0, "zeq import: cannot open the source database"},
      {forged, "pet", "t", 0, "zeq import: cannot open the source database"},
      {source.file.path, "nothing", "t", -11301, "zeq import: no such table or view in the source database"},
      {source.file.path, "view_nothing", "t", -11301, "zeq import: no such table or view in the source database"},
      {source.file.path, "pet\"]\ntable/drop owner", "t", -11301,
       "zeq import: no such table or view in the source database"},
      {source.file.path, "pet] [x", "t", -11301, "zeq import: no such table or view in the source database"},
      {source.file.path, "pet", "t]\ntable/create evil [x: text", -10001,
       "zeq import: the target table could not be looked up"},
      {source.file.path, "pet", "a\"b", -10001, "zeq import: the target table could not be looked up"},
      {source.file.path, long_name.c_str(), "t", -10001, "zeq import: source name too long"},
  };
  for (const Case& c : cases) {
    ZeqDbImportReport report;
    // Filled with a nonzero pattern so that the checks on message and rows_read pass only if the
    // import sets those fields itself, even when it fails early.
    std::memset(&report, 0x33, sizeof report);
    const int32_t got = zeq_zeq_import(target.db, c.path.c_str(), c.source_name, c.target_name, nullptr, &report);
    if (c.code != 0) {
      EXPECT_EQ(got, c.code) << c.source_name;
    } else {
      EXPECT_LT(got, 0) << c.path;
    }
    EXPECT_STREQ(report.message, c.message) << c.source_name;
    EXPECT_EQ(report.rows_read, 0u);
    EXPECT_FALSE(has_table(target.db, "t"));
    // One target name carries a table/create statement after a closing bracket and line break;
    // this table would exist if a name were run as query text.
    EXPECT_FALSE(has_table(target.db, "evil"));
  }
  ZeqDbImportOptions bad = options_of(0);
  bad.version = 2;
  ZeqDbImportReport report;
  EXPECT_EQ(zeq_zeq_import(target.db, source.file.path.c_str(), "pet", "t", &bad, &report), -10001);
  EXPECT_STREQ(report.message, "zeq import: unknown options version");
  ZeqDbImportOptions append = options_of(1);
  // Shares its code with a missing source table, so the message is what tells the two apart.
  EXPECT_EQ(zeq_zeq_import(target.db, source.file.path.c_str(), "pet", "t", &append, &report), -11301);
  EXPECT_STREQ(report.message, "zeq import: append needs an existing target table");
  // Not owned by a Db, so it has to be removed by hand.
  std::remove(forged.c_str());
}

// The source path is opened while the target handle still holds the same file. Either outcome is
// accepted: a full copy, or a failure with a message and no table b. The original rows must be
// intact in both cases.
TEST(DatabaseImport, SourceFileThatIsTheTargetFile) {
  Db d("zeq_dbimport_self");
  d.exec("table/create a [n: number]");
  d.exec("insert a [[n: 1] [n: 2]]");
  ZeqDbImportReport report;
  const int32_t got = zeq_zeq_import(d.db, d.path.c_str(), "a", "b", nullptr, &report);
  if (got == 0) {
    EXPECT_EQ(rows_of(d.db, "from b"), (std::vector<std::string>{"1", "2"}));
  } else {
    EXPECT_NE(report.message[0], 0);
    EXPECT_FALSE(has_table(d.db, "b"));
  }
  EXPECT_EQ(rows_of(d.db, "from a"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
