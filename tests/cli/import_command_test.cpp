// `zeq import` as a user runs it, the rows read back with `zeq query`: the
// values of each file format land as the source holds them, the column
// options change what the analysis would have chosen, a failed import
// leaves neither a table nor a _history entry, and a successful one leaves
// its entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/console_runner.h"
#include "zeq.h"

namespace zeq::testing {
namespace {

// One folder and one new database for each test, with helpers that go through the console
// commands. The name given picks the folder, so each test passes its own. The order of the fields
// matters: db is built from dir, and members are initialized in the order they are declared.
struct Workspace {
  std::string dir;
  std::string db;
  explicit Workspace(const char* name) : dir(fresh_dir(name)), db(dir + "/d.zeq") {
    const ConsoleRun made = run_zeq({"create", db});
    // An ASSERT returns from its function and cannot stand in a constructor, so a failed create is
    // recorded here and the test body still runs.
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }
  // Returns the full path, which the tests pass on to the command and also expect word for word in
  // its messages.
  std::string put(const std::string& name, const std::string& bytes) {
    write_file(dir + "/" + name, bytes);
    return dir + "/" + name;
  }
  ConsoleRun import(std::vector<std::string> options) {
    std::vector<std::string> args = {"import", db};
    args.insert(args.end(), options.begin(), options.end());
    return run_zeq(args);
  }
  // Returns the result of a query with bare line feeds, so that expected texts are easy to write.
  // A failed query is recorded as a test failure and whatever was printed is still returned.
  std::string csv(const std::string& statement) {
    const ConsoleRun run = run_zeq({"query", db, statement, "--format", "csv"});
    EXPECT_EQ(run.exit_code, 0) << statement << ": " << run.err;
    std::string lines;  // records end in CR LF
    // Every CR is dropped, also one inside a quoted cell, while line feeds inside a cell stay. A
    // test about carriage returns in values has to read run.out itself.
    for (char c : run.out)
      if (c != '\r') lines += c;
    return lines;
  }
  // Gives the schema text, or the error text in brackets when the command fails. This lets a test
  // check that a table does not exist by comparing the returned string, without a recorded
  // failure.
  std::string schema(const std::string& table) {
    const ConsoleRun run = run_zeq({"schema", db, table});
    return run.exit_code == 0 ? run.out : "(" + run.err + ")";
  }
  // Only import entries are asked for, so entries of other kinds do not disturb the comparison.
  // With no import recorded the result is the header line alone.
  std::string history() {
    return csv("from _history where [kind = \"import\"] show [kind target summary statement status]");
  }
};

// The codes start with zeros, so they show whether a column was taken as text or as a number. The
// rows are already in order of birth, which is why a sort on born gives the lines back as they
// stand here.
const char kPeople[] =
    "code,name,city,born\n"
    "007,Ada,London,1815-12-10\n"
    "042,Alan,Wilmslow,1912-06-23\n";

TEST(ImportCommand, CsvRowsLandAndTheImportIsInHistory) {
  Workspace w("import_csv");
  const std::string path = w.put("p.csv", kPeople);
  const ConsoleRun run = w.import({"--table", "people", "--source", "csv", "--path", path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 2 row(s) into \"people\" (0 skipped)\n");
  EXPECT_EQ(run.err, "");
  // The sort fixes the order of the rows, so the comparison does not rest on the order in which
  // the table returns them.
  EXPECT_EQ(w.csv("from people sort [born asc] show [code name city born]"),
            "code,name,city,born\n007,Ada,London,1815-12-10\n042,Alan,Wilmslow,1912-06-23\n");
  // The summary holds commas and is therefore quoted. The statement comes out as nothing between
  // two commas, an empty text, where an empty cell would be written "{}".
  EXPECT_EQ(w.history(), "kind,target,summary,statement,status\nimport,people,\"zeq import from csv " + path +
                             ": 2 row(s) into people, 0 skipped\",,ok\n");
}

TEST(ImportCommand, ColumnOptionsOverrideTheAnalysis) {
  Workspace w("import_options");
  const std::string path = w.put("p.csv", kPeople);
  // TEXT in capitals keeps the leading zeros that a number column drops;
  // the city is left out although the option names it in other case.
  const ConsoleRun run = w.import(
      {"--table", "people", "--source", "csv", "--path", path, "--type", "code=TEXT", "--skip", "CITY"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The skipped city is missing from the schema itself, not merely empty in the rows, and born is
  // still detected as a date beside the column whose type was given.
  EXPECT_EQ(w.schema("people"), "table/create people [\n  code: text\n  name: text\n  born: date\n]\n\n");
  EXPECT_EQ(w.csv("from people sort [code asc]"), "code,name,born\n007,Ada,1815-12-10\n042,Alan,1912-06-23\n");
}

// zeq's own CSV, from `zeq export` and from `zeq query`, imports back to the
// same column types and cells: an empty cell is written "{}" and read as an
// empty field, a text that is "{}" or "\N" is quoted and stays a text.
// Blobs come back as their hexadecimal text (nothing in a CSV field tells
// a blob from a text).
TEST(ImportCommand, ZeqsOwnCsvImportsBackToTheSameTable) {
  Workspace w("import_round_trip");
  // The four rows leave out different cells, so nearly every column has both a value and a gap.
  // Two values of s are texts spelled like an empty cell. The backslashes pass two readers: four
  // in this source are two in the program and one in the stored text, giving \N.
  const std::string program =
      w.put("t.zeq",
            "table/create t [n: number b: bool s: text d: date tm: time dt: datetime dtm: "
            "datetime/ms dtn: datetime/ns g: geo-point]\n"
            "insert t [n: 1.5 b: true s: \"x, y\" d: 2024-01-02 tm: 10:11:12 dt: "
            "2024-01-02T03:04:05 dtm: 2024-01-02T03:04:05.123 dtn: 2024-01-02T03:04:05.123456789 "
            "g: [52.5, 13.4]]\n"
            "insert t [n: -12345678901234.56 s: \"{}\"]\n"
            "insert t [b: false s: \"\\\\N\" d: 1815-12-10 n: 0.000123]\n"
            "insert t [tm: 23:59:59 g: [-33.5, -70.25] s: \"\\\"quoted\\\"\"]\n");
  const ConsoleRun made = run_zeq({"exec", w.db, "--file", program});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The same table leaves by two ways: export writes e.csv itself, and the output of query is
  // saved as q.csv below. The loop then imports both and holds them to the same expectations.
  const ConsoleRun exported = run_zeq({"export", w.db, "--table", "t", "--format", "csv", w.dir + "/e.csv"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const ConsoleRun queried = run_zeq({"query", w.db, "from t", "--format", "csv"});
  ASSERT_EQ(queried.exit_code, 0) << queried.err;
  // The raw output is saved, not the result of csv(), so the import reads the line ends and quotes
  // exactly as zeq wrote them.
  w.put("q.csv", queried.out);
  // JSON serves as the reference for the cells, so the check does not lean on the CSV form that is
  // being tested. No sort is given, so the rows must also come back in the same order.
  const std::string original = run_zeq({"query", w.db, "from t", "--format", "json"}).out;
  std::string schema = w.schema("t");
  for (const char* source : {"e", "q"}) {
    const std::string table = std::string(source) + "_back";
    const ConsoleRun back = w.import({"--table", table, "--source", "csv", "--path", w.dir + "/" + source + ".csv"});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out, "imported 4 row(s) into \"" + table + "\" (0 skipped)\n");
    std::string expected_schema = schema;
    // The first " t " in the schema is the table's name in its opening line, so "table/create t ["
    // becomes "table/create e_back [" and the column lines stay untouched.
    expected_schema.replace(expected_schema.find(" t "), 3, " " + table + " ");
    EXPECT_EQ(w.schema(table), expected_schema) << source;
    EXPECT_EQ(run_zeq({"query", w.db, "from " + table, "--format", "json"}).out, original) << source;
  }
}

// Type detection keeps a column text when a number would not give its
// values back as written; a zero alone, a zero before the point and a minus
// sign stay numbers.
TEST(ImportCommand, LeadingZerosAndPlusSignsKeepTheirColumnText) {
  Workspace w("import_leading_zeros");
  // In "code" the zero follows a minus sign: -01 would come back as -1. In "mixed" the first
  // value, 12, is a fine number, but 007 in the second row is enough to keep the whole column
  // text.
  const std::string path = w.put("z.csv",
                                 "zip,phone,code,small,zero,neg,mixed\n"
                                 "09001,+318855443322,-01,0.5,0,-3,12\n"
                                 "10115,+49301234567,7,0.25,0,-0.5,007\n");
  const ConsoleRun run = w.import({"--table", "z", "--source", "csv", "--path", path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(w.schema("z"),
            "table/create z [\n  zip: text\n  phone: text\n  code: text\n  small: number\n  zero: number\n  neg: "
            "number\n  mixed: text\n]\n\n");
  EXPECT_EQ(w.csv("from z sort [zip asc]"),
            "zip,phone,code,small,zero,neg,mixed\n09001,+318855443322,-01,0.5,0,-3,12\n10115,+49301234567,7,0.25,0,"
            "-0.5,007\n");
  // NDJSON texts that read as numbers follow the same rule.
  const std::string lines = w.put("z.ndjson", "{\"zip\":\"09001\",\"n\":\"12\"}\n{\"zip\":\"10115\",\"n\":\"-3\"}\n");
  // Both fields are JSON strings. The column n still becomes a number, because 12 and -3 come back
  // as they were written, while 09001 would lose its zero.
  const ConsoleRun ndjson = w.import({"--table", "zn", "--source", "ndjson", "--path", lines});
  ASSERT_EQ(ndjson.exit_code, 0) << ndjson.err;
  EXPECT_EQ(w.schema("zn"), "table/create zn [\n  zip: text\n  n: number\n]\n\n");
  EXPECT_EQ(w.csv("from zn sort [zip asc]"), "zip,n\n09001,12\n10115,-3\n");
}

// The type comes from the first 100 records; a later value that does not
// fit stops the import with its line, its column, its value and the options
// that get past it. "\N" and "{}" are empty cells, not values that do not fit.
TEST(ImportCommand, ALaterValueThatDoesNotFitNamesItsLine) {
  Workspace w("import_late_value");
  std::string text = "id_code,amount\n";
  for (int i = 1; i <= 150; ++i)
    text += "a" + std::to_string(i) + "," + std::to_string(i) + (i % 40 == 0 ? ".5" : "") + "\n";
  text += "b1,\\N\nb2,{}\nb3,n/a\n";
  const std::string path = w.put("late.csv", text);
  const ConsoleRun run = w.import({"--table", "late", "--source", "csv", "--path", path});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(
      run.err,
      "zeq: import failed (conversion_error): csv import: line 154, column \"amount\": \"n/a\" is not a number - "
      "import stopped (load the column as text: zeq import --type amount=text, or leave it out: --skip amount)\n");
  // Searching backwards from position 0 can match only at the start, so rfind(text, 0) == 0 means
  // "begins with". The other tests use the same form to show that a table is absent.
  EXPECT_EQ(w.schema("late").rfind("(zeq: schema failed", 0), 0u) << "nothing lands";
  const ConsoleRun as_text = w.import({"--table", "late", "--source", "csv", "--path", path, "--type", "amount=text"});
  ASSERT_EQ(as_text.exit_code, 0) << as_text.err;
  // The row b1 shows that \N is an empty cell in a text column as well, and a40 that a number
  // loaded as text keeps its fraction.
  EXPECT_EQ(w.csv("from late where [id_code = \"b1\" or id_code = \"b3\" or id_code = \"a40\"] sort [id_code asc]"),
            "id_code,amount\na40,40.5\nb1,{}\nb3,n/a\n");
}

TEST(ImportCommand, BlobTakesLongTextThatWouldStopTheImport) {
  Workspace w("import_blob");
  // A text cell holds at most 1024 bytes, so 1500 is over the limit while the second note is well
  // within it.
  const std::string long_text(1500, 'x');
  const std::string path = w.put("notes.csv", "id,note\n1," + long_text + "\n2,short\n");
  const ConsoleRun refused = w.import({"--table", "notes", "--source", "csv", "--path", path});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("zeq: import failed (", 0), 0u) << refused.err;
  EXPECT_EQ(w.schema("notes").rfind("(zeq: schema failed", 0), 0u) << "a failed import leaves no table";
  EXPECT_EQ(w.history(), "kind,target,summary,statement,status\n") << "nor an entry";

  // The same file and table name are used again, which works because the refused import created
  // nothing. The option says NOTE and the header says note: column options match without regard to
  // case.
  const ConsoleRun run = w.import({"--table", "notes", "--source", "csv", "--path", path, "--blob", "NOTE"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 2 row(s) into \"notes\" (0 skipped)\n");
  EXPECT_NE(w.schema("notes").find("note: blob"), std::string::npos) << w.schema("notes");
  // Only the id is shown, which keeps the long blob, printed as two hexadecimal digits a byte, out
  // of the comparison.
  EXPECT_EQ(w.csv("from notes where [id = 2] show [id]"), "id\n2\n");
}

TEST(ImportCommand, HeaderNamesEqualButForCaseBecomeDistinctColumns) {
  Workspace w("import_duplicates");
  const std::string path = w.put("d.csv", "tag,Tag,n\nred,blue,1\n");
  // The second name is made distinct, and the column options tell the two
  // apart by it: the first is left out, the second lands as a blob (its
  // bytes written back in hexadecimal).
  const ConsoleRun run = w.import(
      {"--table", "d", "--source", "csv", "--path", path, "--blob", "tag_2", "--skip", "TAG"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The renaming is reported on standard output after the row count, so a user learns the name
  // that the column options need.
  EXPECT_EQ(run.out, "imported 1 row(s) into \"d\" (0 skipped)\nrenamed column \"Tag\" -> \"tag_2\"\n");
  EXPECT_EQ(w.schema("d"), "table/create d [\n  tag_2: blob\n  n: number\n]\n\n");
  // 62 6c 75 65 are the bytes of "blue", the value under the second header, so the skip took out
  // the first column and not this one.
  EXPECT_EQ(w.csv("from d"), "tag_2,n\n626c7565,1\n");
  // Without options both land.
  ASSERT_EQ(w.import({"--table", "both", "--source", "csv", "--path", path}).exit_code, 0);
  // The first import skipped a column, so this one goes into a table of its own where both columns
  // can be seen side by side.
  EXPECT_EQ(w.csv("from both"), "tag,tag_2,n\nred,blue,1\n");
}

TEST(ImportCommand, TypeComesAfterBlob) {
  Workspace w("import_order");
  const std::string path = w.put("p.csv", kPeople);
  // Both options name the city, and the type wins, while name, given only to --blob, stays a blob.
  // The blob list holds two columns separated by a comma, and CITY again differs in case from the
  // header.
  const ConsoleRun run = w.import(
      {"--table", "people", "--source", "csv", "--path", path, "--blob", "city,name", "--type", "CITY=text"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string schema = w.schema("people");
  EXPECT_NE(schema.find("  city: text\n"), std::string::npos) << schema;
  EXPECT_NE(schema.find("  name: blob\n"), std::string::npos) << schema;
}

TEST(ImportCommand, NdjsonValuesLand) {
  Workspace w("import_ndjson");
  // The blank line between the first two records counts neither as a row nor as a skipped one: the
  // report says 3 and 0. The second record has no "ok" at all, which lands as an empty cell.
  const std::string path = w.put("n.ndjson",
                                 "{\"id\":1,\"name\":\"Ada\",\"ok\":true}\n\n"
                                 "{\"id\":2,\"name\":\"Alan\"}\n"
                                 "{\"id\":3,\"name\":\"Grace\",\"ok\":false}\n");
  const ConsoleRun run = w.import({"--table", "n", "--source", "ndjson", "--path", path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 3 row(s) into \"n\" (0 skipped)\n");
  EXPECT_EQ(w.csv("from n sort [id asc] show [id name ok]"), "id,name,ok\n1,Ada,true\n2,Alan,{}\n3,Grace,false\n");
}

// A workbook of two sheets made by the engine's own writer.
std::string two_sheet_workbook(Workspace& w) {
  // The sheets come from a second database in the same folder, so the workspace's own database
  // holds only what the test imports. The checks here are EXPECTs, because an ASSERT cannot be
  // used in a function that returns a value.
  const std::string source = w.dir + "/source.zeq";
  EXPECT_EQ(run_zeq({"create", source}).exit_code, 0);
  const std::string program = w.put("s.zeq",
                                    "table/create first [name: text n: number]\n"
                                    "table/create second [word: text]\n"
                                    "insert first [[name: \"a\" n: 1] [name: \"b\" n: 2]]\n"
                                    "insert second [[word: \"x\"] [word: \"y\"] [word: \"z\"]]\n");
  // The tables are created and filled by console commands first; only then is the database opened
  // through the library for the export.
  const ConsoleRun seeded = run_zeq({"exec", source, "--file", program});
  EXPECT_EQ(seeded.exit_code, 0) << seeded.err;
  ZeqDb* db = zeq_open(source.c_str());
  EXPECT_NE(db, nullptr);
  // The first sheet of the book has to be "first", since the test below imports without --sheet
  // and expects that table's rows. The 2 in the export call is the length of this array.
  const char* names[] = {"first", "second"};
  const std::string path = w.dir + "/book.xlsx";
  ZeqXlsxExportReport report{};
  EXPECT_EQ(zeq_xlsx_export(db, names, 2, path.c_str(), nullptr, &report), 0) << report.message;
  zeq_close(db);
  return path;
}

TEST(ImportCommand, XlsxTakesTheFirstSheetUnlessOneIsNamed) {
  Workspace w("import_xlsx");
  const std::string book = two_sheet_workbook(w);
  // Without --sheet the two rows of "first" arrive; "second" has three rows, so the count alone
  // already tells the sheets apart.
  ConsoleRun run = w.import({"--table", "t1", "--source", "xlsx", "--path", book});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 2 row(s) into \"t1\" (0 skipped)\n");
  EXPECT_EQ(w.csv("from t1 sort [n asc] show [name n]"), "name,n\na,1\nb,2\n");
  // The sheet "second" has a single column, so skipping it leaves nothing to import, and the
  // command fails instead of making a table without columns. The name t2 is used again right
  // after.
  run = w.import({"--table", "t2", "--source", "xlsx", "--path", book, "--sheet", "second", "--skip", "WORD"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("zeq: import failed ("), std::string::npos) << "no column left: " << run.err;
  run = w.import({"--table", "t2", "--source", "xlsx", "--path", book, "--sheet", "second", "--type", "word=text"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(w.csv("from t2 sort [word asc] show [word]"), "word\nx\ny\nz\n");
  // The book has no sheet of this name. The import must fail here and not fall back to the first
  // sheet.
  run = w.import({"--table", "t3", "--source", "xlsx", "--path", book, "--sheet", "third"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind("zeq: import failed (", 0), 0u) << run.err;
}

TEST(ImportCommand, SqliteTableLandsWithItsValues) {
  Workspace w("import_sqlite");
  const std::string file = w.dir + "/s.db";
  // The source database is made by Python's own sqlite3 module, so the import is tried on a file
  // that zeq did not write. One weight is None, which SQLite stores as NULL and the import shows
  // as "{}".
  const std::string script = w.put("make.py",
                                   "import sqlite3, sys\n"
                                   "c = sqlite3.connect(sys.argv[1])\n"
                                   "c.execute('create table pets (name text, weight real, born text)')\n"
                                   "c.executemany('insert into pets values (?, ?, ?)',"
                                   " [('Rex', 12.5, '2020-02-29'), ('Tom', None, '2019-01-01')])\n"
                                   "c.commit()\n");
  // The single quotes keep each path one word for the shell. A script that fails gives a status
  // other than 0, and the test stops here before it imports from a broken file.
  ASSERT_EQ(std::system((std::string(ZEQ_PYTHON) + " '" + script + "' '" + file + "'").c_str()), 0);
  ConsoleRun run = w.import({"--table", "pets", "--source", "sqlite", "--path", file, "--source-table", "pets"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 2 row(s) into \"pets\" (0 skipped)\n");
  EXPECT_EQ(w.csv("from pets sort [name asc] show [name weight born]"),
            "name,weight,born\nRex,12.5,2020-02-29\nTom,{},2019-01-01\n");
  // The column options work on this source as on CSV: "Weight" leaves out the column weight in
  // spite of its capital.
  run = w.import({"--table", "light", "--source", "sqlite", "--path", file, "--source-table", "pets", "--skip",
                  "Weight", "--type", "born=text"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(w.schema("light"), "table/create light [\n  name: text\n  born: text\n]\n\n");
  // The file is sound but has no table of this name, so the failure comes from --source-table
  // alone.
  run = w.import({"--table", "x", "--source", "sqlite", "--path", file, "--source-table", "none"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind("zeq: import failed (", 0), 0u) << run.err;
  // Two imports from this file have succeeded by now, so the entry is searched for in the history
  // instead of comparing the whole of it.
  EXPECT_NE(w.history().find("zeq import from sqlite " + file + ": 2 row(s) into pets, 0 skipped"), std::string::npos);
}

// Workbooks from openpyxl, the spreadsheet library of Python.
std::string openpyxl_book(Workspace& w, const std::string& body) {
  // Builds a workbook from the Python lines in body, which run between the creation of the book
  // and its saving. They may use ws, wb and datetime, must stand at the outer level, and must end
  // in a line break, or wb.save would be joined to their last line. A second call in one workspace
  // writes to the same b.xlsx.
  const std::string book = w.dir + "/b.xlsx";
  const std::string script = w.put("book.py",
                                   "import datetime, sys, openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\n" + body +
                                       "wb.save(sys.argv[1])\n");
  EXPECT_EQ(std::system((std::string(ZEQ_PYTHON) + " '" + script + "' '" + book + "'").c_str()), 0);
  return book;
}

// Asks the same interpreter that builds the books. The error output is dropped, because a missing
// module is an expected answer here: the tests then skip instead of failing.
bool have_openpyxl() {
  return std::system((std::string(ZEQ_PYTHON) + " -c 'import openpyxl' 2>/dev/null").c_str()) == 0;
}

TEST(ImportCommand, DateCellsInATextColumnAreTheirIsoTexts) {
  if (!have_openpyxl()) GTEST_SKIP() << "openpyxl is not installed (Debian package python3-openpyxl)";
  Workspace w("import_xlsx_dates");
  // Excel files store dates as day numbers, and 42005 is the number of 2015-01-01. Rows b and e
  // therefore hold the same number in "when", and only the date format of the cell tells them
  // apart: b must give 2015-01-01 and e 42005. The word in row a makes the column text.
  const std::string book = openpyxl_book(w,
                                         "ws.append(['name', 'when', 'day'])\n"
                                         "ws.append(['a', 'soon', datetime.date(2015, 1, 1)])\n"
                                         "ws.append(['b', datetime.date(2015, 1, 1), datetime.date(2016, 2, 29)])\n"
                                         "ws.append(['c', datetime.datetime(2015, 1, 1, 10, 30), None])\n"
                                         "ws.append(['d', datetime.time(10, 30), None])\n"
                                         "ws.append(['e', 42005, None])\n");
  const ConsoleRun run = w.import({"--table", "t", "--source", "xlsx", "--path", book});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 5 row(s) into \"t\" (0 skipped)\n");
  EXPECT_EQ(w.schema("t"), "table/create t [\n  name: text\n  when: text\n  day: date\n]\n\n");
  // The text column holds the date as the date column shows it; a plain
  // number keeps its digits.
  EXPECT_EQ(w.csv("from t sort [name asc]"),
            "name,when,day\na,soon,2015-01-01\nb,2015-01-01,2016-02-29\nc,2015-01-01T10:30:00,{}\nd,10:30:00,{}\n"
            "e,42005,{}\n");
}

TEST(ImportCommand, AWorkbookWithBytesAfterItsArchiveImports) {
  if (!have_openpyxl()) GTEST_SKIP() << "openpyxl is not installed (Debian package python3-openpyxl)";
  Workspace w("import_xlsx_trailing");
  // The loop writes the numbers 0 to 9882 under one header row, so the sheet has 9884 rows, of
  // which 9883 are data.
  const std::string book = openpyxl_book(w,
                                         "ws.append(['n', 'name'])\n"
                                         "for i in range(9883): ws.append([i, 'row %d' % i])\n");
  {
    std::string bytes = read_file(book);
    // The index runs through the 8 characters of "padding\n" and does not reach the closing zero
    // byte. 911 is 113 times 8 plus 7, so the last line stops just before its line break.
    for (int i = 0; i < 911; ++i) bytes += "padding\n"[i % 8];
    write_file(book, bytes);
  }
  // openpyxl itself still reads the workbook with the bytes after it.
  const std::string check = w.put("check.py",
                                  "import sys, openpyxl\n"
                                  "print(openpyxl.load_workbook(sys.argv[1], read_only=True).active.max_row)\n");
  // Error output joins the pipe, so if Python fails, its message ends up in the line compared
  // below and is printed with the failed check.
  FILE* pipe = popen((std::string(ZEQ_PYTHON) + " '" + check + "' '" + book + "' 2>&1").c_str(), "r");
  char line[64] = {};
  ASSERT_NE(pipe, nullptr);
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  EXPECT_STREQ(line, "9884\n");
  const ConsoleRun run = w.import({"--table", "t", "--source", "xlsx", "--path", book});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 9883 row(s) into \"t\" (0 skipped)\n");
  // The last data row is read back, which shows that the rows arrived to the end and not only that
  // they were counted.
  EXPECT_EQ(w.csv("from t where [n = 9882] show [name]"), "name\nrow 9882\n");
}

TEST(ImportCommand, ASqliteTextOverTheLimitNamesItsColumn) {
  Workspace w("import_sqlite_long");
  const std::string file = w.dir + "/s.db";
  const std::string script =
      w.put("make.py",
            "import sqlite3, sys\n"
            "c = sqlite3.connect(sys.argv[1])\n"
            "c.execute('create table notes (title text, body text)')\n"
            "c.executemany('insert into notes values (?, ?)', [('a', 'short'), ('b', 'x' * 1025)])\n"
            "c.execute('create table days (d date)')\n"
            "c.executemany('insert into days values (?)', [('2020-01-01',), ('soon',)])\n"
            "c.commit()\n");
  ASSERT_EQ(std::system((std::string(ZEQ_PYTHON) + " '" + script + "' '" + file + "'").c_str()), 0);
  ConsoleRun run = w.import({"--table", "notes", "--source", "sqlite", "--path", file, "--source-table", "notes"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "zeq: import failed (conversion_error): sqlite import: row 2, column \"body\": the value is 1025 bytes, "
            "over the 1024-byte text limit - import stopped (load the column into a blob: zeq import --blob body, or "
            "leave it out: --skip body)\n");
  // The first row would have fitted, yet the table does not exist afterwards. The line break
  // inside the brackets is the one that ends the error message.
  EXPECT_EQ(w.schema("notes"), "(zeq: schema failed (table_not_found): no such table\n)");
  // The type is forced to date, so "soon" in the second row has to stop the import. The advice
  // names text here and a blob above: a long value needs another type of storage, a value that is
  // no date only needs a text column.
  run = w.import(
      {"--table", "days", "--source", "sqlite", "--path", file, "--source-table", "days", "--type", "d=date"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "zeq: import failed (conversion_error): sqlite import: row 2, column \"d\": \"soon\" is not a date "
            "(YYYY-MM-DD) - import stopped (load the column as text: zeq import --type d=text, or leave it out: --skip "
            "d)\n");
}

TEST(ImportCommand, ASecondImportAddsToTheTable) {
  Workspace w("import_twice");
  const std::string path = w.put("p.csv", kPeople);
  // Nothing differs between the two runs. The first creates the table, the second finds it with
  // the same columns and adds its rows without looking for equal ones, so Ada is there twice.
  for (int i = 0; i < 2; ++i) {
    const ConsoleRun run = w.import({"--table", "people", "--source", "csv", "--path", path});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  EXPECT_EQ(w.csv("from people where [code = \"007\"] show [name]"), "name\nAda\nAda\n");
  const std::string history = w.history();
  const size_t first = history.find("2 row(s) into people");
  ASSERT_NE(first, std::string::npos) << history;
  // Searching on from first + 1 skips the match already found, so a second match means a second
  // entry.
  EXPECT_NE(history.find("2 row(s) into people", first + 1), std::string::npos) << "one entry each: " << history;
}

// A table holds 64 columns: a wider file is refused whole, naming its
// count, until --skip leaves enough out, and then every kept column lands
// with its values.
std::string numbered_line(const std::string& prefix, int from, int to) {
  // Both ends are included: ("h", 1, 3) gives "h1,h2,h3", and an empty prefix gives plain numbers.
  // The tests use it for headers as well as for rows of values.
  std::string line;
  for (int i = from; i <= to; ++i) line += (i > from ? "," : "") + prefix + std::to_string(i);
  return line;
}

std::string skip_list(const std::string& prefix, const std::vector<int>& columns) {
  // Joins the chosen column names with commas, the form --skip takes: ("h", {3, 6}) gives "h3,h6".
  std::string list;
  for (int c : columns) list += (list.empty() ? "" : ",") + prefix + std::to_string(c);
  return list;
}

TEST(ImportCommand, MoreThan64ColumnsAreRefusedUntilSkipLeavesEnoughOut) {
  Workspace w("import_wide");
  // 94 columns under a header, and 110 columns of numbers without one.
  const std::string with_header = w.put("h94.csv", numbered_line("h", 1, 94) + "\n" + numbered_line("", 1, 94) + "\n" +
                                                       numbered_line("", 101, 194) + "\n");
  // Both lines hold only numbers, so the first is data and not a header. Column c holds c in the
  // first row and 200 + c in the second, so a value tells which column and row it came from. In
  // the file with a header the second row holds 100 + c.
  const std::string headerless = w.put("n110.csv",
                                       numbered_line("", 1, 110) + "\n" + numbered_line("", 201, 310) + "\n");
  // The last member is the number of columns above the limit of 64: 94 - 64 = 30 and 110 - 64 =
  // 46. All are kept as text because they are only pasted into the expected message.
  const struct {
    std::string path;
    const char* columns;
    const char* over;
  } refused[] = {{with_header, "94", "30"}, {headerless, "110", "46"}};
  for (const auto& c : refused) {
    const ConsoleRun run = w.import({"--table", "wide", "--source", "csv", "--path", c.path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zeq: import failed (too_many_columns): csv import: " + c.path + " has " + c.columns +
                           " columns and a table holds at most 64 - leave " + c.over +
                           " of them out (zeq import --skip, or column specs with include = 0)\n");
    EXPECT_EQ(w.schema("wide").rfind("(zeq: schema failed", 0), 0u) << "nothing is created";
  }
  // One column short of enough.
  std::vector<int> skipped;
  // Takes 3, 6, 9 and so on up to 87, which makes 29 columns. 94 - 29 = 65 columns remain, one
  // more than a table holds, and the message must count what remains and not what the file has.
  for (int c = 3; skipped.size() < 29; c += 3) skipped.push_back(c);
  ConsoleRun run = w.import(
      {"--table", "wide", "--source", "csv", "--path", with_header, "--skip", skip_list("h", skipped)});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "zeq: import failed (too_many_columns): csv import: 65 columns of " + with_header +
                         " to import and a table holds at most 64 - leave 1 of them out (zeq import --skip, or column "
                         "specs with include = 0)\n");
  // Three imports have been refused by now, and none of them left an entry.
  EXPECT_EQ(w.history(), "kind,target,summary,statement,status\n");

  // Every third column and the last one out: columns past the first 64 are
  // named and kept too.
  skipped.push_back(94);
  // With h94 also out, 30 columns are skipped and exactly 64 remain, the most that a table takes.
  run = w.import({"--table", "wide", "--source", "csv", "--path", with_header, "--skip", skip_list("h", skipped)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 2 row(s) into \"wide\" (0 skipped)\n");
  std::string names, first, second;
  // Builds the expected header and both rows from the same list of skipped columns, so h1 goes
  // with 1 and 101, and h92 with 92 and 192. A value that slid into a neighbouring column would
  // show.
  for (int c = 1; c <= 94; ++c) {
    if (std::find(skipped.begin(), skipped.end(), c) != skipped.end()) continue;
    names += (names.empty() ? "" : ",") + ("h" + std::to_string(c));
    first += (first.empty() ? "" : ",") + std::to_string(c);
    second += (second.empty() ? "" : ",") + std::to_string(100 + c);
  }
  // The query's show list separates names by spaces, while the CSV header uses commas.
  std::string show_list = names;
  std::replace(show_list.begin(), show_list.end(), ',', ' ');
  EXPECT_EQ(w.csv("from wide sort [h1 asc] show [" + show_list + "]"), names + "\n" + first + "\n" + second + "\n");
  const std::string schema = w.schema("wide");
  // Each column line of the schema is "name: type" and the opening line has no colon, so the
  // number of colons is the number of columns.
  EXPECT_EQ(std::count(schema.begin(), schema.end(), ':'), 64) << schema;

  // Without a header the columns are numbered by their place in the file.
  std::vector<int> first_ones;
  // Leaving out the first 46 of 110 keeps col47 to col110, again exactly 64.
  for (int c = 1; c <= 46; ++c) first_ones.push_back(c);
  run = w.import({"--table", "tall", "--source", "csv", "--path", headerless, "--skip", skip_list("col", first_ones)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 2 row(s) into \"tall\" (0 skipped)\n");
  std::string kept = numbered_line("col", 47, 110);
  std::string kept_list = kept;
  std::replace(kept_list.begin(), kept_list.end(), ',', ' ');
  // The kept columns are still called col47 onwards instead of starting again at col1, and they
  // hold 47 to 110 and 247 to 310, the values from those places in the file.
  EXPECT_EQ(w.csv("from tall sort [col47 asc] show [" + kept_list + "]"),
            kept + "\n" + numbered_line("", 47, 110) + "\n" + numbered_line("", 247, 310) + "\n");
}

// A field past the file's last column has nowhere to go: the import stops
// at its line, naming both counts, and keeps nothing.
TEST(ImportCommand, ARecordWithMoreFieldsThanColumnsStopsTheImport) {
  Workspace w("import_ragged");
  const std::string ten = numbered_line("c", 1, 10);
  const struct {
    const char* name;
    std::string text;
    const char* line;
    const char* fields;
    const char* columns;
  } cases[] = {
      {"r25.csv", ten + "\n" + numbered_line("", 1, 10) + "\n" + numbered_line("", 1, 25) + "\n", "3", "25", "10"},
      {"r130.csv", ten + "\n" + numbered_line("", 1, 130) + "\n", "2", "130", "10"},
      {"trailing.csv", "a,b,c\n1,2,3,x\n", "2", "4", "3"},
      {"broken.csv", "a,b,c\n1,\"two\nlines\",3,4,5\n6,7,8\n", "2", "5", "3"},
      {"after.csv", "a,b,c\n1,\"two\nlines\",3\n4,5,6,7\n", "4", "4", "3"},
      {"bare.csv", "1,2\n3,4,5\n", "2", "3", "2"},
  };
  // The same table name serves every case; this works only as long as no case leaves a table
  // behind, which the last check of each round confirms.
  for (const auto& c : cases) {
    const std::string path = w.put(c.name, c.text);
    const ConsoleRun run = w.import({"--table", "r", "--source", "csv", "--path", path});
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, std::string("zeq: import failed (source_malformed): csv import: line ") + c.line + " of " +
                           path + " has " + c.fields + " fields, but the file has " + c.columns +
                           " columns - import stopped (quote a value that holds the delimiter, or remove the extra "
                           "values)\n")
        << c.name;
    EXPECT_EQ(w.schema("r").rfind("(zeq: schema failed", 0), 0u) << c.name << ": nothing is kept";
  }
  // An empty field past the last column loses nothing; a quoted line break
  // stays in its value.
  const std::string path = w.put("fine.csv", "a,b,c\n1,\"two\nlines\",3\n4,5,6,\n");
  // The last line, "4,5,6,", has a fourth field, but it is empty, so the record is taken and the
  // table still has three columns.
  const ConsoleRun run = w.import({"--table", "r", "--source", "csv", "--path", path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 2 row(s) into \"r\" (0 skipped)\n");
  EXPECT_EQ(w.schema("r"), "table/create r [\n  a: number\n  b: text\n  c: number\n]\n\n");
  // csv() drops only carriage returns, so the line feed inside the quoted value is still there to
  // be compared.
  EXPECT_EQ(w.csv("from r sort [a asc]"), "a,b,c\n1,\"two\nlines\",3\n4,5,6\n");
}

// A first line with a long value is analysed like any other: all its
// columns, and the text-limit refusal a header line's file gets.
TEST(ImportCommand, ALongFirstLineKeepsItsColumns) {
  Workspace w("import_long_first");
  // A pattern for the refusal message: @ stands for the line, % for the column and # for the size
  // of the value.
  const std::string refusal =
      "zeq: import failed (conversion_error): csv import: line @, column \"%\": the value is # bytes, over the "
      "1024-byte text limit - import stopped (load the column into a blob: zeq import --blob %, or leave it out: "
      "--skip %)\n";
  // Fills a copy of the pattern. The column occurs three times, so it is replaced in a loop that
  // ends when no % is left; a column name holding a % would keep it running. The column goes in
  // before the line and the size, so its name must not hold @ or # either.
  auto expected = [&](const std::string& column, size_t bytes, int line) {
    std::string text = refusal;
    for (size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, column);
    text.replace(text.find('@'), 1, std::to_string(line));
    return text.replace(text.find('#'), 1, std::to_string(bytes));
  };
  const struct {
    const char* name;
    std::string text;
    const char* column;
    size_t bytes;
    int line;
  } cases[] = {
      {"mid.csv", "1," + std::string(2000, 'x') + ",3\n4,5,6\n", "col2", 2000, 1},
      {"past4k.csv", "1," + std::string(5000, 'x') + ",3\n4,5,6\n", "col2", 5000, 1},
      {"lead.csv", std::string(5000, 'y') + ",2,3\nz,5,6\n", "col1", 5000, 1},
      {"words.csv", "abc," + std::string(2000, 'x') + ",def\nghi,jkl,mno\n", "col2", 2000, 1},
      {"header.csv", "a,b,c\n1," + std::string(2000, 'x') + ",3\n4,5,6\n", "b", 2000, 2},
  };
  for (const auto& c : cases) {
    const std::string path = w.put(c.name, c.text);
    const ConsoleRun run = w.import({"--table", "l", "--source", "csv", "--path", path});
    EXPECT_EQ(run.exit_code, 1) << c.name;
    // The whole message is compared, so a wrong size, such as that of a value cut short during the
    // analysis, would fail as well.
    EXPECT_EQ(run.err, expected(c.column, c.bytes, c.line)) << c.name;
    EXPECT_EQ(w.schema("l").rfind("(zeq: schema failed", 0), 0u) << c.name;
  }
  // As a blob the long value lands whole beside its neighbours.
  const std::string path = w.put("mid.csv", "1," + std::string(5000, 'x') + ",3\n4,5,6\n");
  // The column has no header name, so the option uses the one made from its place, the same name
  // that the refusal above advises.
  const ConsoleRun run = w.import({"--table", "l", "--source", "csv", "--path", path, "--blob", "col2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 2 row(s) into \"l\" (0 skipped)\n");
  EXPECT_EQ(w.schema("l"), "table/create l [\n  col1: number\n  col2: blob\n  col3: number\n]\n\n");
  std::string hex;
  // The letter x is the byte 0x78, so 5000 of them read back as 10000 hexadecimal digits. The 5 in
  // the second row is stored as a character in the same blob column and reads back as 35.
  for (int i = 0; i < 5000; ++i) hex += "78";
  EXPECT_EQ(w.csv("from l sort [col1 asc]"), "col1,col2,col3\n1," + hex + ",3\n4,35,6\n");
}

}  // namespace
}  // namespace zeq::testing
