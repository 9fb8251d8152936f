// Importing a table of a SQLite file: every row lands as the sqlite3
// library reads it, ids are kept only when usable, companions receive the
// zones, failures roll back with the failing row, and cancels stop it.
#include <gtest/gtest.h>

#include "support/oracles.h"

#if ZEQ_HAVE_SQLITE3
#include <memory>
#include <vector>

#include "loader/sqlite/analysis.h"
#include "loader/sqlite/import.h"
#include "loader/sqlite_fixture.h"
#include "zeq.h"
#endif

namespace zeq::testing {
namespace {

#if ZEQ_HAVE_SQLITE3

// An engine database in a file of its own, the target of the imports; a new Host starts without
// the tables of an earlier one.
struct Host {
  ZeqDb* db = nullptr;
  std::string path;
  Host() {
    static int serial = 0;
    path = ::testing::TempDir() + "/import_host_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".zeq";
    std::remove(path.c_str());
    db = zeq_create(path.c_str());
  }
  ~Host() {
    // Closed before the removal, so the engine no longer has the file open when it is deleted.
    zeq_close(db);
    std::remove(path.c_str());
  }
  // The tests hold the public handle, while sqlite_import takes the internal type; both name the
  // same object.
  DatabaseHandle* handle() const { return reinterpret_cast<DatabaseHandle*>(db); }
  std::string rows(const std::string& query) {
    // Room for 4 MiB of JSON. The widest listing here, 3001 rows with about a million random blob
    // bytes, needs some two million characters for the hex digits alone.
    std::vector<char> buffer(1 << 22);
    const int64_t n = zeq_dsl_query_json(db, query.c_str(), static_cast<int32_t>(query.size()), 0, 0, buffer.data(),
                                         static_cast<uint32_t>(buffer.size()));
    // A failed query comes back as text that begins with "error", which the rollback tests look
    // for.
    if (n < 0) return "error " + std::to_string(n) + ": " + zeq_last_error_message(db);
    const std::string json(buffer.data(), static_cast<size_t>(n));
    // Only the part from "rows": up to the "observed" member is kept, such as "rows":[[1,"a"]], so
    // expectations need not spell out the rest of the document. If either mark is absent the whole
    // document is returned, and a failed comparison then shows it.
    const size_t from = json.find("\"rows\":");
    const size_t to = json.find(",\"observed\"");
    return from == std::string::npos || to == std::string::npos ? json : json.substr(from, to - from);
  }
};

SqliteImportOptions creating() {
  SqliteImportOptions o;
  // The other options keep their defaults; tests change them on the returned copy.
  o.create_if_missing = 1;
  return o;
}

Status import(Host& host, const std::string& path, const char* source, const char* target,
              const SqliteImportOptions* options, ZeqImportReport* report, const ZeqColumnSpec* specs = nullptr,
              int32_t count = 0) {
  return sqlite_import(host.handle(), path.c_str(), source, target, specs, count, options, report);
}

// The library's rows of a table as the engine's JSON document writes them:
// numbers, texts, blobs in hex, nulls.
std::string library_json(const std::string& path, const std::string& table, bool with_row_id_first) {
  // The result is compared as a string with what Host::rows cuts out, so commas, brackets and
  // number forms must match to the character.
  std::string out = "\"rows\":[";
  bool first_row = true;
  for (const Row& row : library_rows(path, table)) {
    out += first_row ? "[" : ",[";
    first_row = false;
    bool first = true;
    // Writes a comma before each value but the first of its row, so an optional row id and the
    // cells can share it.
    auto put = [&](const std::string& text) {
      out += first ? "" : ",";
      first = false;
      out += text;
    };
    // For tables whose own columns do not hold the row id; an INTEGER PRIMARY KEY is already among
    // the cells.
    if (with_row_id_first) put(std::to_string(row.row_id));
    for (const Cell& c : row.cells) {
      if (c.kind == 0) put("null");
      if (c.kind == 1) put(std::to_string(c.integer));
      if (c.kind == 2) {
        char buffer[32];
        // Fifteen significant digits without trailing zeros: 9.5 gives 9.5, 3.0 gives 3. The
        // longest form, as in -1.23456789012345e+308, has 22 characters and fits the buffer.
        std::snprintf(buffer, sizeof buffer, "%.15g", c.real);
        put(buffer);
      }
      // The text is not escaped, so the tables compared this way must hold no quotes, backslashes
      // or control characters.
      if (c.kind == 3) put("\"" + c.bytes + "\"");
      if (c.kind == 4) {
        std::string hex = "\"";
        // The bytes are taken as unsigned because a negative char would be widened: 0x80 would
        // print as ffffff80 and be cut to ff.
        for (unsigned char b : c.bytes) {
          char two[3];
          std::snprintf(two, sizeof two, "%02x", b);
          hex += two;
        }
        put(hex + "\"");
      }
    }
    out += "]";
  }
  return out + "]";
}

TEST(SqliteImport, NewTableFromTheAnalysis) {
  TempPath file("people");
  {
    // The inner scope closes the library's connection before the import opens the file.
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, born DATE, score, pic BLOB)");
    db.exec("INSERT INTO people VALUES (1, 'Ada', '1815-12-10', 9.5, x'01ff')");
    db.exec("INSERT INTO people VALUES (2, 'Edsger ж', '1930-05-11', NULL, NULL)");
    // Id 5 leaves a gap, so the comparison fails if rows are simply numbered 1 to 3. The empty
    // blob must come out as "" and stay apart from the null of the row before.
    db.exec("INSERT INTO people VALUES (5, 'x', NULL, 7, x'')");
  }
  Host host;
  ZeqImportReport report;
  const SqliteImportOptions options = creating();
  ASSERT_TRUE(import(host, file.path, "people", "people", &options, &report).ok()) << zeq_last_error_message(host.db);
  EXPECT_EQ(report.rows_read, 3u);
  EXPECT_EQ(report.rows_written, 3u);
  // Rows count from 1 and columns from 0, so "no failing value" is row 0 but column -1.
  EXPECT_EQ(report.error_column, -1);
  EXPECT_EQ(report.error_row, 0);
  EXPECT_EQ(host.rows("from people"), library_json(file.path, "people", false));
}

// Files of every page size, UTF-16 and overflowing texts import as the
// library reads them.
TEST(SqliteImport, PageSizesEncodingsAndLongRows) {
  for (const char* setup : {"PRAGMA page_size = 512", "PRAGMA page_size = 65536", "PRAGMA encoding = 'UTF-16be'",
                            "PRAGMA encoding = 'UTF-16le'"}) {
    SCOPED_TRACE(setup);
    TempPath file("formats");
    {
      SqliteFileDb db(file.path);
      // Runs before the first table is made, since page size and encoding are fixed once the
      // database has content.
      db.exec(setup);
      db.exec("CREATE TABLE t (n INTEGER, s TEXT, b BLOB)");
      // Blob lengths run up to 699 bytes. With 512-byte pages a record of more than 477 bytes (512
      // - 35) continues on overflow pages, so the rows mix both layouts.
      db.exec("INSERT INTO t SELECT value, 'text ' || value || ' ж€', randomblob(value % 700) FROM " + series(3000));
      // 600 random bytes give 1200 hex digits, cut to 1000: a long text that can still be written
      // to JSON unescaped. The integer is -(2^53 - 1).
      db.exec("INSERT INTO t VALUES (-9007199254740991, substr(hex(randomblob(600)), 1, 1000), NULL)");
    }
    Host host;
    ZeqImportReport report;
    const SqliteImportOptions options = creating();
    ASSERT_TRUE(import(host, file.path, "t", "t", &options, &report).ok()) << zeq_last_error_message(host.db);
    EXPECT_EQ(report.rows_written, 3001u);
    EXPECT_EQ(host.rows("from t"), library_json(file.path, "t", false));
  }
}

// Integers of every stored width and both signs, 0 and 1 (stored without
// bytes), reals, texts, blobs, nulls and a column added after the first rows
// land as the library reads them, and alike whether the file is UTF-8 (its
// values taken straight from the record) or UTF-16 (through the reader's
// values).
TEST(SqliteImport, EveryStoredFormLandsAlikeInEitherEncoding) {
  // Most values sit at the edge of a stored width or one past it: 127 fits one byte and 128 takes
  // two, 8388607 is the last of three bytes, and 140737488355327 is the last of six, after which
  // eight are used.
  const char* const integers[] = {"0",
                                  "1",
                                  "-1",
                                  "2",
                                  "127",
                                  "-128",
                                  "128",
                                  "32767",
                                  "-32768",
                                  "32768",
                                  "8388607",
                                  "-8388608",
                                  "8388608",
                                  "2147483647",
                                  "-2147483648",
                                  "2147483648",
                                  "140737488355327",
                                  "-140737488355328",
                                  "140737488355328",
                                  "9007199254740991",
                                  "-9007199254740991",
                                  "NULL"};
  // In a REAL column SQLite stores whole numbers such as 3.0 and -2.0 as integers to save space,
  // so the import meets integer records in a real column.
  const char* const reals[] = {"1.5", "-0.25", "3.0", "0.0", "-2.0", "123456.75", "NULL"};
  // The printf gives 200 times q, and 'eight888' is exactly eight bytes long.
  const char* const texts[] = {"'abc'", "''", "'ж€ z'", "printf('%.200c', 'q')", "'eight888'", "NULL"};
  const char* const blobs[] = {"x''", "x'00ff'", "x'0102030405060708090a'", "NULL"};
  std::string first_json;
  for (const char* encoding : {"UTF-8", "UTF-16le"}) {
    SCOPED_TRACE(encoding);
    TempPath file("stored_forms");
    {
      SqliteFileDb db(file.path);
      db.exec(std::string("PRAGMA encoding = '") + encoding + "'");
      db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB)");
      uint32_t n = 0;
      for (const char* i : integers) {
        // Each integer gets two rows. The two reals are picked once, before the loop body raises
        // n, while text and blob follow n: the first rows are (0, 1.5, 'abc', x'') and (0, 0.0,
        // '', x'00ff'). The divisors 7, 6 and 4 are the list lengths and must change with the
        // lists.
        for (const char* r : {reals[n % 7], reals[(n + 3) % 7]}) {
          const std::string row = std::string(i) + ", " + r + ", " + texts[n % 6] + ", " + blobs[n % 4];
          db.exec("INSERT INTO t (i, r, s, b) VALUES (" + row + ")");
          ++n;
        }
      }
      // Adding a column does not rewrite the rows: the 44 records already there end before it, and
      // a reader has to supply the null.
      db.exec("ALTER TABLE t ADD COLUMN late TEXT");
      db.exec("INSERT INTO t (i, r, s, b, late) VALUES (7, 7.25, 'after', x'07', 'late text')");
      db.exec("INSERT INTO t (i, late) VALUES (8, '')");
    }
    Host host;
    ZeqImportReport report;
    const SqliteImportOptions options = creating();
    ASSERT_TRUE(import(host, file.path, "t", "t", &options, &report).ok()) << zeq_last_error_message(host.db);
    // 22 integers with two rows each, and the two rows added after the ALTER TABLE.
    EXPECT_EQ(report.rows_written, 46u);
    const std::string json = host.rows("from t sort [id asc]");
    EXPECT_EQ(json, library_json(file.path, "t", false));
    // The UTF-8 pass comes first and leaves its JSON for the UTF-16 pass, so the two are compared
    // directly as well as each with the library.
    if (first_json.empty()) {
      first_json = json;
    } else {
      EXPECT_EQ(json, first_json);
    }
  }
}

// Texts that are not UTF-8, with the bad byte before, at and after an
// eight-byte boundary, go to the bad-value policy; the good ones around them,
// ASCII or not, land whole.
TEST(SqliteImport, TextsThatAreNotUtf8AreBadValues) {
  TempPath file("not_utf8");
  // The first eight are valid, with lengths around 8 and 16 bytes. A cast from blob to text keeps
  // the bytes unchecked, which gives the six bad ones: 0xff alone, as the eighth byte and as the
  // ninth, a lead byte cut off after 16 letters, a lead byte followed by an ordinary character,
  // and an encoded surrogate.
  const char* const texts[] = {
      "'plain'",
      "'seven77'",
      "'eight888'",
      "'ninechars'",
      "'sixteen-bytes-16'",
      "'ascii then é'",
      "'é'",
      "''",
      "CAST(x'ff' AS TEXT)",
      "CAST(x'41424344454647ff' AS TEXT)",
      "CAST(x'4142434445464748ff' AS TEXT)",
      "CAST(x'41424344454647484950515253545556c3' AS TEXT)",
      "CAST(x'c328' AS TEXT)",
      "CAST(x'eda080' AS TEXT)",
  };
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    for (const char* text : texts) db.exec(std::string("INSERT INTO t (v) VALUES (") + text + ")");
  }
  ZeqColumnSpec specs[2] = {};
  for (ZeqColumnSpec& spec : specs) {
    spec.version = ZEQ_LOADER_SPEC_VERSION;
    spec.include = 1;
  }
  std::snprintf(specs[0].name, sizeof specs[0].name, "id");
  specs[0].type = 1;
  std::snprintf(specs[1].name, sizeof specs[1].name, "v");
  // Source columns count from 0; the first spec keeps the 0 of its initializer for id.
  specs[1].source_column = 1;
  specs[1].type = 7;

  Host host;
  ZeqImportReport report;
  SqliteImportOptions options = creating();
  // With the policy left at its default, the first bad value ends the import: row 9, after the
  // eight valid texts.
  EXPECT_EQ(import(host, file.path, "t", "t", &options, &report, specs, 2).code, ErrorCode::conversion_error);
  EXPECT_EQ(report.error_row, 9);

  options.bad_value_policy = 2;
  // The same target is used again, and the 14 rows listed below show that the failed attempt left
  // none behind.
  ASSERT_TRUE(import(host, file.path, "t", "t", &options, &report, specs, 2).ok()) << zeq_last_error_message(host.db);
  // One adjustment for each bad text, which lands as null while its row is kept.
  EXPECT_EQ(report.adjustments, 6u);
  EXPECT_EQ(host.rows("from t sort [id asc] show [v]"),
            "\"rows\":[[\"plain\"],[\"seven77\"],[\"eight888\"],[\"ninechars\"],[\"sixteen-bytes-16\"],"
            "[\"ascii then é\"],[\"é\"],[\"\"],[null],[null],[null],[null],[null],[null]]");
}

TEST(SqliteImport, SourceIdsAreKeptOnlyWhenUsable) {
  TempPath file("ids");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE good (id, v)");
    // The columns have no declared type, so '2' is stored as text; it is still usable as the id 2.
    db.exec("INSERT INTO good VALUES (3, 'c'), (1, 'a'), ('2', 'b')");
    db.exec("CREATE TABLE bad (id, v)");
    db.exec("INSERT INTO bad VALUES (0, 'zero'), (-1, 'neg'), (2.5, 'half'), ('abc', 'text')");
  }
  Host host;
  ZeqImportReport report;
  const SqliteImportOptions options = creating();
  ASSERT_TRUE(import(host, file.path, "good", "good", &options, &report).ok()) << zeq_last_error_message(host.db);
  EXPECT_EQ(host.rows("from good sort [id asc]"), "\"rows\":[[1,\"a\"],[2,\"b\"],[3,\"c\"]]");
  ASSERT_TRUE(import(host, file.path, "bad", "bad", &options, &report).ok()) << zeq_last_error_message(host.db);
  // None of the four ids can be kept, so the engine numbers the rows 1 to 4 and the source's id
  // follows as an ordinary column, here as text because its values are mixed: 2.5 becomes "2.5".
  EXPECT_EQ(host.rows("from bad"),
            "\"rows\":[[1,\"0\",\"zero\"],[2,\"-1\",\"neg\"],[3,\"2.5\",\"half\"],[4,\"abc\",\"text\"]]");
  EXPECT_GE(report.adjustments, 1u);
}

// An id that cannot be kept far into the file, past a progress report:
// whichever bad-value policy, the table is made afresh with ids of its own
// and the report counts the rows once.
TEST(SqliteImport, AnIdThatCannotBeKeptLateInTheFileStartsTheRowsAfresh) {
  TempPath file("late_ids");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE late (id, v)");
    db.exec(
        "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 3000) "
        "INSERT INTO late SELECT CASE n WHEN 2500 THEN -7 ELSE n END, 'v' || n FROM g");
  }
  for (int32_t policy : {0, 1, 2}) {
    // A new host for each policy, as the table name is the same in all three runs.
    Host host;
    ZeqImportReport report;
    SqliteImportOptions options = creating();
    options.bad_value_policy = policy;
    ASSERT_TRUE(import(host, file.path, "late", "late", &options, &report).ok()) << zeq_last_error_message(host.db);
    // Rows from before the restart must not be added in; otherwise the count would exceed the 3000
    // in the file.
    EXPECT_EQ(report.rows_read, 3000u) << policy;
    EXPECT_EQ(report.rows_written, 3000u) << policy;
    // The bad id that caused the restart is not reported as a failing row, even under the policies
    // that would refuse a bad value.
    EXPECT_EQ(report.error_row, 0) << policy;
    EXPECT_STREQ(report.message, "") << policy;
    // The query's id is now the engine's own, and the source's id comes second: row 2500 shows -7,
    // and row 3000 shows its number twice.
    EXPECT_EQ(host.rows("from late where [id = 2500 or id = 3000] sort [id asc]"),
              "\"rows\":[[2500,-7,\"v2500\"],[3000,3000,\"v3000\"]]")
        << policy;
    // Counted in the table itself, so leftovers of the first attempt would show here even if the
    // report were right.
    EXPECT_EQ(host.rows("from late reduce [c: count()]"), "\"rows\":[[3000]]") << policy;
  }
}

TEST(SqliteImport, KeyedModesUpdateOrSkipExistingIds) {
  TempPath file("keyed");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    db.exec("INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  }
  Host host;
  ZeqImportReport report;
  SqliteImportOptions options = creating();
  ASSERT_TRUE(import(host, file.path, "t", "t", &options, &report).ok()) << zeq_last_error_message(host.db);
  {
    // The source changes between the imports: one row has an id the target holds but a new text,
    // and one row is new.
    SqliteFileDb db(file.path);
    db.exec("UPDATE t SET v = 'ONE' WHERE id = 1");
    db.exec("INSERT INTO t VALUES (3, 'three')");
  }
  options.mode = ZEQ_CONFLICT_SKIP_ID;
  ASSERT_TRUE(import(host, file.path, "t", "t", &options, &report).ok()) << zeq_last_error_message(host.db);
  // Ids 1 and 2 exist and are passed over, so 'one' stays although the file now says 'ONE'; only
  // id 3 is written.
  EXPECT_EQ(report.rows_skipped, 2u);
  EXPECT_EQ(report.rows_written, 1u);
  EXPECT_EQ(host.rows("from t sort [id asc]"), "\"rows\":[[1,\"one\"],[2,\"two\"],[3,\"three\"]]");
  options.mode = ZEQ_CONFLICT_UPDATE_ID;
  ASSERT_TRUE(import(host, file.path, "t", "t", &options, &report).ok()) << zeq_last_error_message(host.db);
  // All three ids exist by now. Each counts as written, including rows 2 and 3, whose values do
  // not change.
  EXPECT_EQ(report.rows_written, 3u);
  EXPECT_EQ(host.rows("from t sort [id asc]"), "\"rows\":[[1,\"ONE\"],[2,\"two\"],[3,\"three\"]]");
}

TEST(SqliteImport, TargetAndSourceChecks) {
  TempPath file("checks");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE t (v TEXT)");
    db.exec("INSERT INTO t VALUES ('a')");
    db.exec("CREATE TABLE g (a INT, b INT GENERATED ALWAYS AS (a * 2) VIRTUAL)");
  }
  Host host;
  ZeqImportReport report;
  // Null options do not ask for the table to be created, so a missing target is an error.
  EXPECT_EQ(import(host, file.path, "t", "missing", nullptr, &report).code, ErrorCode::table_not_found);
  SqliteImportOptions options = creating();
  ASSERT_TRUE(import(host, file.path, "t", "t", &options, &report).ok());
  // Stays set for the calls below. Their targets n and g do not exist, so those calls fail because
  // of the source and not the target.
  options.must_be_new = 1;
  EXPECT_EQ(import(host, file.path, "t", "t", &options, &report).code, ErrorCode::already_exists);
  EXPECT_EQ(import(host, file.path, "nope", "n", &options, &report).code, ErrorCode::table_not_found);
  EXPECT_STREQ(zeq_last_error_message(host.db), "sqlite analyze: no such table \"nope\"");
  EXPECT_EQ(import(host, file.path + ".absent", "t", "n", &options, &report).code, ErrorCode::file_not_found);
  EXPECT_STREQ(zeq_last_error_message(host.db), "sqlite: cannot open database file");
  // Host specs do not get around a column whose values the file does not hold.
  ZeqColumnSpec spec = {};
  spec.version = ZEQ_LOADER_SPEC_VERSION;
  std::snprintf(spec.name, sizeof spec.name, "a");
  spec.type = 1;
  spec.include = 1;
  // The one spec names only column a, yet the import is refused because of b, which is computed on
  // reading and has no stored values.
  EXPECT_EQ(import(host, file.path, "g", "g", &options, &report, &spec, 1).code, ErrorCode::unsupported);
  EXPECT_STREQ(zeq_last_error_message(host.db),
               "sqlite analyze: column \"b\" is GENERATED VIRTUAL (its values are not stored in the file) - not "
               "supported");
  // Calls sqlite_import directly, since the import helper takes its handle from a host and cannot
  // pass a null one.
  EXPECT_EQ(sqlite_import(nullptr, file.path.c_str(), "t", "t", nullptr, 0, &options, &report).code,
            ErrorCode::invalid_argument);
}

TEST(SqliteImport, AFailingRowRollsTheWholeImportBack) {
  TempPath file("too_long");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE t (v TEXT)");
    // The format pads 5 with zeros to 1025 characters. The two short texts before it are accepted
    // first, so there are rows to roll back when the third fails.
    db.exec("INSERT INTO t VALUES ('short'), ('also short'), (printf('%01025d', 5))");
  }
  Host host;
  ZeqImportReport report;
  const SqliteImportOptions options = creating();
  ZeqColumnSpec spec = {};
  spec.version = ZEQ_LOADER_SPEC_VERSION;
  std::snprintf(spec.name, sizeof spec.name, "v");
  spec.type = 4;
  spec.include = 1;
  const Status s = import(host, file.path, "t", "t", &options, &report, &spec, 1);
  EXPECT_NE(s.code, ErrorCode::none);
  // The row counts from 1 and the column from 0: the third row's only column.
  EXPECT_EQ(report.error_row, 3);
  EXPECT_EQ(report.error_column, 0);
  EXPECT_NE(report.message[0], 0);
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // query returned an error text.
  EXPECT_EQ(host.rows("from t").rfind("error", 0), 0u) << "the created table is gone with the rollback";
}

TEST(SqliteImport, ZoneCompanionsAndEmptyTexts) {
  TempPath file("zones");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE t (at TEXT, n)");
    // The same clock time with an offset, with Z and without a zone, one for each outcome a
    // companion column can show.
    db.exec("INSERT INTO t VALUES ('2024-01-01 10:00:00+02:00', 1)");
    db.exec("INSERT INTO t VALUES ('2024-01-01 10:00:00Z', '')");
    db.exec("INSERT INTO t VALUES ('2024-01-01 10:00:00', 3)");
  }
  auto analysis = std::make_unique<SqliteAnalysis>();
  ASSERT_TRUE(sqlite_analyze(nullptr, file.path.c_str(), "t", nullptr, analysis.get()).ok());
  // Two source columns give three specs: at, its companion at_tz, and n. The indexes used below
  // depend on that order.
  ASSERT_EQ(analysis->spec_count, 3u);
  ASSERT_STREQ(analysis->specs[1].name, "at_tz");
  analysis->specs[1].include = 1;
  // With this type set for n, its empty text in the second row lands as null instead of failing
  // the import.
  analysis->specs[2].type = 1;
  Host host;
  ZeqImportReport report;
  const SqliteImportOptions options = creating();
  ASSERT_TRUE(import(host, file.path, "t", "t", &options, &report, analysis->specs, 3).ok())
      << zeq_last_error_message(host.db);
  const std::string rows = host.rows("from t show [at_tz n]");
  // An offset is kept as written, Z becomes UTC, and a time without a zone leaves the companion
  // null.
  EXPECT_EQ(rows, "\"rows\":[[\"+02:00\",1],[\"UTC\",null],[null,3]]");
}

// Returning 0 asks the import to stop; user points to the test's counter, which must outlive the
// import.
int32_t stop_at_first_report(void* user, const char*, uint64_t, uint64_t) {
  ++*static_cast<int*>(user);
  return 0;
}

TEST(SqliteImport, ACancelAtTheFirstReportRollsBack) {
  TempPath file("cancel");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE t (v)");
    // Enough rows for at least one progress report; without one the import would run to its end
    // and never be cancelled.
    db.exec("INSERT INTO t SELECT value FROM " + series(1000));
  }
  Host host;
  ZeqImportReport report;
  SqliteImportOptions options = creating();
  int calls = 0;
  options.progress = stop_at_first_report;
  options.progress_user = &calls;
  EXPECT_EQ(import(host, file.path, "t", "t", &options, &report).code, ErrorCode::cancelled);
  // Exactly one call: after the refusal the import does not report again.
  EXPECT_EQ(calls, 1);
  // The cancel also takes back the table that the import had created, so the query fails.
  EXPECT_EQ(host.rows("from t").rfind("error", 0), 0u);
}

TEST(SqliteImport, AHundredThousandRows) {
  TempPath file("large");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE events (id INTEGER PRIMARY KEY, kind TEXT, amount INTEGER)");
    db.exec("INSERT INTO events SELECT value, 'kind ' || (value % 7), value * 3 FROM " + series(100000));
  }
  Host host;
  ZeqImportReport report;
  const SqliteImportOptions options = creating();
  ASSERT_TRUE(import(host, file.path, "events", "events", &options, &report).ok()) << zeq_last_error_message(host.db);
  EXPECT_EQ(report.rows_written, 100000u);
  // 99999 leaves 4 when divided by 7, and three times 99999 is 299997.
  EXPECT_EQ(host.rows("from events where [id = 99999]"), "\"rows\":[[99999,\"kind 4\",299997]]");
  // Three times the sum of 1 to 100000: 3 * 5000050000 = 15000150000, which is past the 32-bit
  // range. A lost or doubled row would change it.
  EXPECT_EQ(host.rows("from events reduce [s: sum(amount)]"), "\"rows\":[[15000150000]]");
}

#endif

}  // namespace
}  // namespace zeq::testing
