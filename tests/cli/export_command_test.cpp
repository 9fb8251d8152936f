// zeq export read back by other readers: the workbook by Python's openpyxl,
// the SQLite file by the sqlite3 library, the JSON file against the query
// command's own document. Also what a user meets around it: a full disk on
// standard output or at the output path, a replaced file's permission bits,
// and a new database that never takes the place of a file already there,
// even one that appears after the console looked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/console_runner.h"
#include "platform/file.h"
#include "storage/file_test_support.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace zeq {
namespace {

using testing::ConsoleRun;
using testing::read_file;
using testing::run_zeq;
using testing::write_file;

// Three rows in city, one in river, and a view that picks the two coastal cities; the counts in
// the export messages come from these. The handle is closed in the constructor, so each console
// run opens a finished file. The comma in one name would split it in two if a writer or reader cut
// cells at commas.
struct ExportDb {
  filetest::ScratchDir dir;
  std::string path = dir.file("e.zeq");
  ExportDb() {
    ZeqDb* db = zeq_create(path.c_str());
    EXPECT_NE(db, nullptr);
    const char* program =
        "table/create city [name: text people: number coastal: bool]\n"
        "insert city [name: \"Lisbon\" people: 545000 coastal: true]\n"
        "insert city [name: \"Madrid\" people: 3300000 coastal: false]\n"
        "insert city [name: \"Porto, north\" people: 232000 coastal: true]\n"
        "table/create river [name: text]\n"
        "insert river [name: \"Tagus\"]\n"
        "view/create view_coast [\n"
        "  from city\n"
        "    where [coastal = true]\n"
        "]\n";
    EXPECT_GE(zeq_dsl_exec_all(db, program, -1), 0) << zeq_last_error_message(db);
    zeq_close(db);
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

// Standard error is joined to the output and the exit status is not looked at: a script that fails
// puts its traceback into the returned text, and the caller's comparison fails and shows it.
std::string python(const std::string& script, const std::string& argument) {
  filetest::ScratchDir dir;
  const std::string ps = dir.file("s.py");
  std::ofstream(ps) << script;
  FILE* pipe = popen((std::string(ZEQ_PYTHON) + " " + ps + " " + argument + " 2>&1").c_str(), "r");
  std::string out;
  char line[4096];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// Counts everything directly in the directory, links and FIFOs too, so a temporary file left
// beside an output changes the number.
size_t entries_in(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

// Prints each sheet's title, then its rows indented by two spaces, one from the first argument and
// one from print's separator. An empty cell becomes an empty string. A boolean cell prints as True
// or False, which tells it from a number 1 or 0.
constexpr char kSheets[] =
    "import sys, openpyxl\n"
    "book = openpyxl.load_workbook(sys.argv[1])\n"
    "for sheet in book.worksheets:\n"
    "    print(sheet.title)\n"
    "    for row in sheet.iter_rows(values_only=True):\n"
    "        print(' ', '|'.join('' if v is None else str(v) for v in row))\n";

TEST(ExportCommand, AWholeBaseWorkbookHasASheetPerTableAndView) {
  ExportDb db;
  const std::string all = db.file("all.xlsx");
  const ConsoleRun run = run_zeq({"export", db.path, "--format", "xlsx", all});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The view counts as a table here: 3 + 1 + 2 rows over two tables and one view.
  EXPECT_EQ(run.out, "exported 6 row(s) across 3 table(s) to " + all + "\n");
  EXPECT_EQ(python(kSheets, all),
            "city\n  name|people|coastal\n  Lisbon|545000|True\n  Madrid|3300000|False\n  Porto, north|232000|True\n"
            "river\n  name\n  Tagus\n"
            "view_coast\n  name|people|coastal\n  Lisbon|545000|True\n  Porto, north|232000|True\n");

  const std::string tables = db.file("tables.xlsx");
  // Without views the two rows of view_coast and its sheet go, leaving 4 rows in 2 tables.
  const ConsoleRun plain = run_zeq({"export", db.path, "--no-views", "--format", "xlsx", tables});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "exported 4 row(s) across 2 table(s) to " + tables + "\n");
  EXPECT_EQ(python(kSheets, tables),
            "city\n  name|people|coastal\n  Lisbon|545000|True\n  Madrid|3300000|False\n  Porto, north|232000|True\n"
            "river\n  name\n  Tagus\n");
}

TEST(ExportCommand, ASqliteFileOpensInSqlite) {
#if !ZEQ_HAVE_SQLITE3
  GTEST_SKIP() << "the sqlite3 library (Debian package libsqlite3-dev) is not installed";
#else
  ExportDb db;
  const std::string out = db.file("out.db");
  // The list names a table and a view together; the view's rows are written as an ordinary SQLite
  // table, as the check on sqlite_master shows.
  const ConsoleRun run = run_zeq({"export", db.path, "--format", "sqlite", "--table", "city,view_coast", out});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "exported 5 row(s) across 2 table(s) to " + out + "\n");
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open_v2(out.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Gives a result as text, cells parted by a bar and each row ended by a newline. SQLite returns
  // a null pointer for a NULL cell, which must not reach the std::string constructor, so it
  // becomes an empty string.
  auto rows = [&](const char* sql) {
    std::string text;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(lite);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* cell = sqlite3_column_text(st, c);
        text += (c > 0 ? "|" : "") + std::string(cell != nullptr ? reinterpret_cast<const char*>(cell) : "");
      }
      text += "\n";
    }
    sqlite3_finalize(st);
    return text;
  };
  EXPECT_EQ(rows("select name from sqlite_master where type = 'table' order by name"), "city\nview_coast\n");
  // Booleans arrive as 1 and 0, and the order by rowid shows that the rows were written in table
  // order.
  EXPECT_EQ(rows("select name, people, coastal from city order by rowid"),
            "Lisbon|545000|1\nMadrid|3300000|0\nPorto, north|232000|1\n");
  EXPECT_EQ(rows("select name from view_coast order by rowid"), "Lisbon\nPorto, north\n");
  sqlite3_close(lite);
#endif
}

// A table named as SQLite names its own (sqlite_master, sqlite_...) is
// written under another name, said on standard error: the file opens in
// sqlite3 with every table, and the script runs there.
TEST(ExportCommand, ATableNamedAsSqlitesOwnIsRenamedAndTheFileOpens) {
#if !ZEQ_HAVE_SQLITE3
  GTEST_SKIP() << "the sqlite3 library (Debian package libsqlite3-dev) is not installed";
#else
  ExportDb db;
  // The engine itself accepts this table name; the clash arises only when the table is written for
  // SQLite.
  write_file(db.file("p.zeq"), "table/create sqlite_master [word: text]\ninsert sqlite_master [[word: \"own\"]]\n");
  ASSERT_EQ(run_zeq({"exec", db.path, "--file", db.file("p.zeq")}).exit_code, 0);
  const std::string out = db.file("out.db"), script = db.file("out.sql");
  const char* note =
      ": table \"sqlite_master\" written as \"zeq_sqlite_master\" (SQLite reserves names beginning with sqlite_)\n";
  // Both formats must rename and both must say so. The export still succeeds, so the note on
  // standard error is no sign of failure.
  ConsoleRun run = run_zeq({"export", db.path, "--format", "sqlite", "--table", "sqlite_master,river", out});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "exported 2 row(s) across 2 table(s) to " + out + "\n");
  EXPECT_EQ(run.err, std::string("zeq: sqlite export") + note);
  run = run_zeq({"export", db.path, "--format", "sql-dump", "--table", "sqlite_master,river", script});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, std::string("zeq: sql dump") + note);
  // Takes the connection as an argument, as it serves first the exported file and then the memory
  // database. A statement that does not prepare returns SQLite's message as its text, so the
  // comparison shows the reason.
  auto rows = [](sqlite3* lite, const char* sql) {
    std::string text;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(lite, sql, -1, &st, nullptr) != SQLITE_OK) return std::string(sqlite3_errmsg(lite));
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* cell = sqlite3_column_text(st, c);
        text += (c > 0 ? "|" : "") + std::string(cell != nullptr ? reinterpret_cast<const char*>(cell) : "");
      }
      text += "\n";
    }
    sqlite3_finalize(st);
    return text;
  };
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open_v2(out.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(rows(lite, "pragma integrity_check"), "ok\n");
  // There is no filter on the type here, so the check also proves that the file holds no objects
  // besides the two tables.
  EXPECT_EQ(rows(lite, "select name from sqlite_master order by rowid"), "zeq_sqlite_master\nriver\n");
  EXPECT_EQ(rows(lite, "select word from zeq_sqlite_master"), "own\n");
  EXPECT_EQ(rows(lite, "select name from river"), "Tagus\n");
  sqlite3_close(lite);
  // The old connection is closed by now, so the variable is free for an empty database in which
  // the script has to make everything itself.
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(lite, read_file(script).c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "");
  // sqlite3_free takes a null pointer without harm, so it needs no check when the script ran well.
  sqlite3_free(error);
  EXPECT_EQ(rows(lite, "select word from zeq_sqlite_master"), "own\n");
  sqlite3_close(lite);
#endif
}

// Every column type comes back from an export and an import with its schema
// and its rows; a blob through SQLite only, as a workbook has no cell that
// tells a blob's text apart from a text.
TEST(ExportCommand, EveryTypeComesBackFromXlsxAndSqlite) {
  ExportDb db;
  // The rows hold a fraction, a quote inside a text, a leap day and negative numbers. The last one
  // sets only n, so unset values of every other type have to come back unset.
  write_file(
      db.file("t.zeq"),
      "table/create every [n: number b: bool t: text d: date tm: time dt: datetime g: geo-point]\n"
      "insert every [[n: 1.5 b: true t: \"it's\" d: 2024-02-29 tm: 10:30:00 dt: 2024-02-29T10:30:00 g: [1.5, "
      "2.25]] [n: -42 b: false t: \"x\" d: 1999-12-31 tm: 00:00:01 dt: 1970-01-01T00:00:00 g: [-45, 0]] [n: 7]]\n");
  ASSERT_EQ(run_zeq({"exec", db.path, "--file", db.file("t.zeq")}).exit_code, 0);
  ZeqDb* h = zeq_open(db.path.c_str());
  ASSERT_NE(h, nullptr);
  // The blob table is made through the calls of the library: column k takes numbers and column bl
  // takes blobs, as the setters below show.
  ASSERT_GT(zeq_create_table(h, "bytes"), 0);
  ASSERT_EQ(zeq_add_column(h, "bytes", "k", 1), 0);
  ASSERT_EQ(zeq_add_column(h, "bytes", "bl", 14), 0);
  for (int k = 1; k <= 2; ++k) {
    // The zero byte in front would end the value early if it were handled as a C string. The
    // second row stores only the first byte, a blob that is nothing but that zero.
    const uint8_t blob[] = {0x00, 0xAB, static_cast<uint8_t>(k), 0xFF};
    // A row is begun, its cells are set by column index, and the insert then stores it.
    ASSERT_EQ(zeq_row_create(h, "bytes"), 0);
    ASSERT_EQ(zeq_set_number(h, 0, k), 0);
    ASSERT_EQ(zeq_set_blob(h, 1, blob, k == 1 ? 4 : 1), 0);
    ASSERT_GE(zeq_insert_row(h), 0) << zeq_last_error_message(h);
  }
  zeq_close(h);
  struct Source {
    const char* format;
    const char* table;
    const char* query;
  } sources[] = {{"xlsx", "every", "from every sort [n asc]"},
                 {"sqlite", "every", "from every sort [n asc]"},
                 {"sqlite", "bytes", "from bytes sort [k asc]"}};
  // The round trip goes from the source to a file and into a new database. Schema and rows are
  // printed by the same console commands on both sides, so any difference comes from the export or
  // the import.
  for (const Source& source : sources) {
    const char* format = source.format;
    const ConsoleRun schema = run_zeq({"schema", db.path, source.table});
    const ConsoleRun rows = run_zeq({"query", db.path, source.query, "--format", "csv"});
    ASSERT_EQ(schema.exit_code, 0) << schema.err;
    ASSERT_EQ(rows.exit_code, 0) << rows.err;
    const std::string stem = std::string(source.table) + "_" + format;
    const std::string file = db.file(stem + "." + format);
    ConsoleRun run = run_zeq({"export", db.path, "--format", format, "--table", source.table, file});
    ASSERT_EQ(run.exit_code, 0) << stem << ": " << run.err;
    const std::string back = db.file(stem + ".zeq");
    ASSERT_EQ(run_zeq({"create", back}).exit_code, 0);
    std::vector<std::string> args = {"import", back, "--table", source.table, "--source", format, "--path", file};
    // A SQLite file can hold many tables, so its import is told which one to read; the workbook
    // here is imported without that.
    if (std::string(format) == "sqlite") args.insert(args.end(), {"--source-table", source.table});
    run = run_zeq(args);
    ASSERT_EQ(run.exit_code, 0) << stem << ": " << run.err;
    EXPECT_EQ(run_zeq({"schema", back, source.table}).out, schema.out) << stem;
    // The queries sort by a column whose values are all different, so the result does not depend
    // on the order in which the import stored the rows.
    EXPECT_EQ(run_zeq({"query", back, source.query, "--format", "csv"}).out, rows.out) << stem;
  }
}

TEST(ExportCommand, AJsonFileIsTheQueryDocument) {
  ExportDb db;
  const std::string out = db.file("city.json");
  const ConsoleRun run = run_zeq({"export", db.path, "--table", "city", "--format", "json", out});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // An export of one table to JSON reports no table count, unlike the workbook's message.
  EXPECT_EQ(run.out, "exported 3 row(s) to " + out + "\n");
  const ConsoleRun query = run_zeq({"query", db.path, "from city", "--format", "json"});
  ASSERT_EQ(query.exit_code, 0) << query.err;
  // The file must match the query's standard output byte for byte, down to its last newline.
  EXPECT_EQ(read_file(out), query.out);
}

// Names the engine holds but the statement language would read as
// something else (a number first, a dash that ends a word): the console
// writes no statement for them, and the exporters that take names still
// reach them.
TEST(ExportCommand, ANameNoStatementCanHoldIsRefusedNotMisread) {
  ExportDb db;
  ZeqDb* h = zeq_open(db.path.c_str());
  ASSERT_NE(h, nullptr);
  // Only the library's calls can make these tables, as no statement can name them.
  for (const char* name : {"2024-report", "a--b", "ends-"}) {
    ASSERT_GE(zeq_create_table(h, name), 0) << name << ": " << zeq_last_error_message(h);
    ASSERT_EQ(zeq_add_column(h, name, "n", 1), 0) << zeq_last_error_message(h);
  }
  // The console opens the file for itself, so the new tables have to be in it first.
  ASSERT_EQ(zeq_commit(h), 0);
  zeq_close(h);
  for (const char* name : {"2024-report", "a--b", "ends-"}) {
    // A CSV export is refused before any output is made, so no file may be found afterwards.
    const ConsoleRun run = run_zeq({"export", db.path, "--table", name, "--format", "csv", db.file("o.csv")});
    EXPECT_EQ(run.exit_code, 1) << name;
    EXPECT_EQ(run.err, std::string("zeq: export failed: the name ") + name +
                           " cannot be written in a statement; export it with --format sql-dump|html|xlsx|sqlite\n");
    EXPECT_FALSE(testing::file_exists(db.file("o.csv")));
    // This format takes the table's name without going through a statement. The tables have no
    // rows, so success reports 0 rows in 1 table.
    const ConsoleRun dump = run_zeq({"export", db.path, "--table", name, "--format", "sql-dump", db.file("o.sql")});
    EXPECT_EQ(dump.exit_code, 0) << name << ": " << dump.err;
    EXPECT_EQ(dump.out, "exported 0 row(s) across 1 table(s) to " + db.file("o.sql") + "\n");
  }
}

TEST(ExportCommand, TheDatabaseItselfIsNeverTheOutput) {
  ExportDb db;
  const std::string link = db.file("other-name.csv");
  // The link has another name and ending, so comparing paths as text would not find that it is the
  // database.
  ASSERT_EQ(::symlink(db.path.c_str(), link.c_str()), 0);
  const std::string before = read_file(db.path);
  // Two paths with six formats each make twelve refusals. The bytes are compared after all of
  // them, so damage by any one would show.
  for (const std::string& out : {db.path, link}) {
    for (const char* format : {"csv", "json", "sqlite", "xlsx", "html", "sql-dump"}) {
      const ConsoleRun run = run_zeq({"export", db.path, "--table", "river", "--format", format, out});
      EXPECT_EQ(run.exit_code, 1) << format << " " << out;
    }
  }
  EXPECT_EQ(read_file(db.path), before);
  // The file must also still open and give its row. CSV lines end in CR LF.
  const ConsoleRun query = run_zeq({"query", db.path, "from river", "--format", "csv"});
  EXPECT_EQ(query.out, "name\r\nTagus\r\n");
}

TEST(ExportCommand, AFullDiskIsAnErrorWhereverTheBytesGo) {
  ExportDb db;
  // The second argument says where standard output goes, and /dev/full fails every write as a full
  // disk would. The rows go to an ordinary file, so what fails is only the closing report, and
  // that alone must make the exit code 1.
  const ConsoleRun to_stdout = run_zeq({"export", db.path, "--table", "city", "--format", "csv", db.file("c.csv")},
                                       "/dev/full");
  EXPECT_EQ(to_stdout.exit_code, 1);
  EXPECT_EQ(to_stdout.err, "zeq: write error on standard output\n");

  // Here the rows themselves cannot be written. The error names the output path, and no report of
  // exported rows may appear on standard output.
  for (const char* format : {"csv", "json"}) {
    const ConsoleRun to_file = run_zeq({"export", db.path, "--table", "city", "--format", format, "/dev/full"});
    EXPECT_EQ(to_file.exit_code, 1) << format;
    EXPECT_EQ(to_file.err, "zeq: write error on \"/dev/full\"\n") << format;
    EXPECT_EQ(to_file.out, "") << format;
  }
  // A device is written through, never renamed over: the exporters refuse it.
  const ConsoleRun dump = run_zeq({"export", db.path, "--format", "sql-dump", "/dev/full"});
  EXPECT_EQ(dump.exit_code, 1);
  EXPECT_EQ(dump.err, "zeq: export failed (io_error): sql dump: cannot open output file\n");
  struct stat info {};
  ASSERT_EQ(::stat("/dev/full", &info), 0);
  // Still a character device, so nothing was renamed over it.
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  const ConsoleRun query = run_zeq({"query", db.path, "from city"}, "/dev/full");
  EXPECT_EQ(query.exit_code, 1);
  EXPECT_EQ(query.err, "zeq: write error on standard output\n");
}

TEST(ExportCommand, ADumpNeverTakesThePlaceOfADeviceOrAFifo) {
  ExportDb db;
  const std::string fifo = db.file("pipe");
  // Nothing reads this FIFO. A blocking open for writing would wait for a reader, so the dump has
  // to refuse the path without one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& target : {std::string("/dev/full"), fifo}) {
    for (const char* kind : {"binary", "text"}) {
      std::vector<std::string> args = {"dump", db.path, target};
      if (std::string(kind) == "text") args.push_back("--text");
      const ConsoleRun run = run_zeq(args);
      EXPECT_EQ(run.exit_code, 1) << target << " " << kind;
      // Only the beginning is compared; the reason given in the brackets is left open.
      EXPECT_EQ(run.err.rfind("zeq: dump failed (", 0), 0u) << run.err;
      struct stat info {};
      ASSERT_EQ(::lstat(target.c_str(), &info), 0);
      EXPECT_FALSE(S_ISREG(info.st_mode)) << target << " " << kind;
    }
  }
  EXPECT_EQ(entries_in(db.dir.path()), 2u);  // the database and the FIFO
}

TEST(ExportCommand, AReplacedFileKeepsItsBitsAndNothingIsLeftBeside) {
  ExportDb db;
  struct Target {
    const char* format;
    const char* name;
  };
  // Each output exists already with other content and with bits 0640, so both the replacing and
  // the keeping of the bits can be seen.
  for (const Target& t : {Target{"csv", "o.csv"}, Target{"json", "o.json"}, Target{"xlsx", "o.xlsx"},
                          Target{"html", "o.html"}, Target{"sqlite", "o.db"}, Target{"sql-dump", "o.sql"}}) {
    const std::string out = db.file(t.name);
    write_file(out, "old");
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
    const ConsoleRun run = run_zeq({"export", db.path, "--table", "city", "--format", t.format, out});
    EXPECT_EQ(run.exit_code, 0) << t.format << ": " << run.err;
    EXPECT_NE(read_file(out), "old") << t.format;
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u) << t.format;
  }
  EXPECT_EQ(entries_in(db.dir.path()), 7u);  // the database and the six outputs
}

// A copy of the rows is readable by whoever may read the database, not by
// whoever the umask lets in.
TEST(ExportCommand, ANewFileGetsTheDatabaseFilesBitsWhateverTheUmask) {
  ExportDb db;
  // umask sets the new mask and returns the old one in one call. The destructor puts the old one
  // back even when an ASSERT leaves the test early. With a mask of 0 nothing is taken from the
  // mode a file is created with, so narrow bits on an output cannot come from the umask.
  struct UmaskGuard {
    mode_t saved = ::umask(0);
    ~UmaskGuard() { ::umask(saved); }
  } open_umask;
  for (const unsigned bits : {0600u, 0640u}) {
    ASSERT_EQ(::chmod(db.path.c_str(), bits), 0);
    for (const char* format : {"csv", "json", "xlsx", "html", "sqlite", "sql-dump"}) {
      // to_string writes the bits in decimal, 384 for 0600 and 416 for 0640. Each name is
      // therefore used once, and every export makes a new file instead of replacing one.
      const std::string out = db.file(std::string("new_") + std::to_string(bits) + "." + format);
      const ConsoleRun run = run_zeq({"export", db.path, "--table", "city", "--format", format, out});
      EXPECT_EQ(run.exit_code, 0) << format << ": " << run.err;
      struct stat info {};
      ASSERT_EQ(::stat(out.c_str(), &info), 0) << format;
      EXPECT_EQ(info.st_mode & 07777, bits) << format;
    }
  }
}

TEST(ExportCommand, ALinkedOutputStaysALinkAndItsFileGetsTheRows) {
  ExportDb db;
  const std::string real = db.file("real.csv");
  const std::string link = db.file("link.csv");
  write_file(real, "old");
  // These bits differ from those of a usual new file, so finding them again shows that they were
  // kept.
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const ConsoleRun run = run_zeq({"export", db.path, "--table", "river", "--format", "csv", link});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(real), "name\r\nTagus\r\n");
  struct stat info {};
  // lstat looks at the link itself, where stat would follow it to the file.
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  // The database, the link and its file, with no temporary file left over.
  EXPECT_EQ(entries_in(db.dir.path()), 3u);
}

TEST(ExportCommand, AFifoIsWrittenThroughNotReplaced) {
  ExportDb db;
  const std::string fifo = db.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // The reader runs on its own thread because opening a FIFO for writing waits until someone opens
  // it for reading. It ends when the writer closes, and got is looked at only after the join.
  std::thread reader([&] { got = read_file(fifo); });
  const ConsoleRun run = run_zeq({"export", db.path, "--table", "river", "--format", "csv", fifo});
  reader.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(got, "name\r\nTagus\r\n");
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// A path the console's probe takes for free but that exists when the file
// is made: a link that points nowhere. The exclusive create refuses it with
// the probe's own text, and nothing appears where the link points.
TEST(CreateNeverOverwrites, AFileThatAppearsAfterTheProbeIsRefused) {
  filetest::ScratchDir dir;
  const std::string link = dir.file("late.zeq");
  const std::string target = dir.file("made-later.zeq");
  // The target does not exist, so a check that follows the link finds no file, while the link's
  // own name is taken.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const ConsoleRun create = run_zeq({"create", link});
  EXPECT_EQ(create.exit_code, 1);
  EXPECT_EQ(create.err, "zeq: refusing to overwrite existing file: " + link + "\n");
  EXPECT_FALSE(testing::file_exists(target));

  ExportDb db;
  const std::string dump = dir.file("d.bin");
  // The dump is a good one from another database, so the refusal of the restore can only be about
  // its output path.
  ASSERT_EQ(run_zeq({"dump", db.path, dump}).exit_code, 0);
  const ConsoleRun restore = run_zeq({"restore", link, dump});
  EXPECT_EQ(restore.exit_code, 1);
  EXPECT_EQ(restore.err,
            "zeq: refusing to restore into an existing file: " + link + " (restore makes a new database)\n");
  EXPECT_FALSE(testing::file_exists(target));
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(CreateNeverOverwrites, TheHostCallKeepsAnExistingFileWhole) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("precious.zeq");
  write_file(path, "notes that are not a database\n");
  EXPECT_EQ(zeq_create(path.c_str()), nullptr);
  // The same code that the losing side gets in the test of two creates at once.
  EXPECT_EQ(zeq_last_open_error(), 10003);
  EXPECT_EQ(read_file(path), "notes that are not a database\n");
}

// A create that fails at any write or sync after its file was made leaves
// no file behind, so the same path can be tried again.
TEST(CreateNeverOverwrites, AFailedCreateLeavesNothingBehind) {
  filetest::ScratchDir dir;
  int failures = 0;
  // Makes the first, then the second, up to the twelfth write or sync of a create fail. A create
  // that needs fewer of them than nth never meets the fault and succeeds; such a case is closed
  // and passed over.
  for (uint32_t nth = 1; nth <= 12; ++nth) {
    for (bool sync : {false, true}) {
      const std::string path = dir.file("f" + std::to_string(nth) + (sync ? "s" : "w") + ".zeq");
      platform::FileFaultPlan plan;
      if (sync) {
        plan.fail_sync = nth;
      } else {
        plan.fail_write = nth;
      }
      platform::file_fault_install(plan);
      ZeqDb* db = zeq_create(path.c_str());
      // Read before the plan is cleared. The clearing comes before the second create, which has to
      // run without faults.
      const bool tripped = platform::file_fault_counters().tripped;
      platform::file_fault_clear();
      if (db != nullptr) {
        zeq_close(db);
        continue;
      }
      ++failures;
      // A failure must come from the planned fault and not from something else.
      EXPECT_TRUE(tripped) << path;
      EXPECT_FALSE(testing::file_exists(path)) << path;
      ZeqDb* again = zeq_create(path.c_str());
      EXPECT_NE(again, nullptr) << path << ": " << zeq_last_open_error_message();
      if (again != nullptr) zeq_close(again);
    }
  }
  // Guards against a loop that proves nothing: if the faults never reached the creates, every case
  // would be passed over.
  EXPECT_GT(failures, 2);
}

// Two creates of one path at once: one database, made by exactly one of
// them, and the other refused, round after round.
TEST(CreateNeverOverwrites, TwoCreatesAtOnceMakeOneDatabase) {
  filetest::ScratchDir dir;
  for (int round = 0; round < 40; ++round) {
    const std::string path = dir.file("race" + std::to_string(round) + ".zeq");
    std::atomic<int> ready{0};
    ZeqDb* made[2] = {nullptr, nullptr};
    int32_t refused[2] = {0, 0};
    // Each thread counts itself in and spins until both are there, so the two creates start as
    // close together as possible. Each writes only its own slots of the arrays, which are read
    // after the joins.
    auto create = [&](int who) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      made[who] = zeq_create(path.c_str());
      // Asked at once on the thread whose create failed, so that the answer belongs to that call.
      if (made[who] == nullptr) refused[who] = zeq_last_open_error();
    };
    std::thread a(create, 0);
    std::thread b(create, 1);
    a.join();
    b.join();
    // The two comparisons add up as 0 or 1 each, so the sum is 1 only when one create succeeded
    // and the other did not.
    ASSERT_EQ((made[0] != nullptr) + (made[1] != nullptr), 1) << "round " << round;
    const int loser = made[0] != nullptr ? 1 : 0;
    EXPECT_EQ(refused[loser], 10003) << "round " << round;
    ZeqDb* winner = made[1 - loser];
    // The winner's database must be usable, not merely open: it takes a new table, and after
    // closing, a separate read-only open has to find it. Damage done to the file by the loser
    // would show here.
    EXPECT_GE(zeq_dsl_exec(winner, "table/create t [n: number]", -1), 0) << zeq_last_error_message(winner);
    zeq_close(winner);
    ZeqDb* again = zeq_open_readonly(path.c_str());
    ASSERT_NE(again, nullptr) << "round " << round;
    EXPECT_GE(zeq_column_count(again, "t"), 1);
    zeq_close(again);
  }
}

}  // namespace
}  // namespace zeq
