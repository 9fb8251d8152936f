// The text dump through the host interface: the exact program of small
// databases, the refusals with their messages, the round trip into an empty
// database (equal answers, a byte-identical second dump), stored texts that
// try to add a statement, a cancel from another thread, and a large table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/checksum.h"
#include "database/database.h"
#include "dump/text_dump.h"
#include "platform/file.h"
#include "rows/bulk_rows.h"
#include "schema/schema.h"
#include "zeq.h"

namespace {

// Binary mode keeps the bytes as they are, since dumps are compared byte by byte. A file that
// cannot be opened gives an empty string, not a failure.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program as a dump writes it: the first line, the text, and the end
// line with the rows and the CRC-64 of all before it.
std::string sealed(const std::string& body, int rows) {
  const std::string text = zeq::kTextDumpFirstLine + body;
  char end[64];
  // The sum is padded to sixteen hex digits, so leading zeros stay. With a row count of ten digits
  // the line is 55 characters long and fits the buffer.
  std::snprintf(end, sizeof end, "; end of dump: %d rows, crc64 %016llx\n", rows,
                static_cast<unsigned long long>(zeq::crc64(text.data(), text.size())));
  return text + end;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A temporary directory apart from the databases, so one test can hold several. Declared before
// its Db objects, it is destroyed after them, when their handles are closed and the files can go.
class Dir {
 public:
  Dir() {
    char dir[] = "/tmp/zeq_text_dump_XXXXXX";
    path_ = mkdtemp(dir);
  }
  ~Dir() {
    if (std::system(("rm -rf '" + path_ + "'").c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One database at its own path in a shared Dir. run() fails the test on an error, while query()
// and dump() turn an error into text, so a test can compare a refusal with the same EXPECT_EQ as
// an answer.
class Db {
 public:
  Db(const Dir& dir, const std::string& name) : path_(dir / name) { db_ = zeq_create(path_.c_str()); }
  ~Db() {
    if (db_ != nullptr) zeq_close(db_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ZeqDb* db() const { return db_; }
  void forget() { db_ = nullptr; }
  const std::string& path() const { return path_; }

  void run(const std::string& program) {
    ASSERT_GE(zeq_dsl_exec_all(db_, program.c_str(), static_cast<int32_t>(program.size())), 0)
        << program << ": " << zeq_last_error_message(db_);
  }
  std::string query(const std::string& text) {
    // The answer must fit in one mebibyte, the size given to the call; on success it is read up to
    // its zero byte.
    std::vector<char> buffer(1 << 20);
    const int32_t r = zeq_dsl_query_ascii(db_, text.c_str(), static_cast<int32_t>(text.size()), buffer.data(), 1 << 20);
    if (r < 0) return "error " + std::to_string(r) + ": " + zeq_last_error_message(db_);
    return buffer.data();
  }
  // The program text, or "error N: message".
  std::string dump(const std::string& file, bool schema_only = false) {
    const int32_t r = schema_only ? zeq_db_dump_schema(db_, file.c_str()) : zeq_db_dump_text(db_, file.c_str());
    // Tests that need a working dump look for the word "error" in the result, so their rows and
    // names must not contain it.
    if (r != 0) return "error " + std::to_string(r) + ": " + zeq_last_error_message(db_);
    return read_file(file);
  }

 private:
  std::string path_;
  ZeqDb* db_ = nullptr;
};

// Everything the language can state, with links both ways and each saved
// kind, in a database whose zone is not UTC.
const char kRich[] =
    "database/zone \"-03:30\"\n"
    "table/create tag [ ; tags, \"quoted\"\n"
    "  id: number [autoincrement]\n"
    "  name: text [required unique] #label ; the tag's word\n"
    "  weight: number [decimals: 2]\n"
    "]\n"
    "table/create node [\n"
    "  id: number\n"
    "  title: text\n"
    "  at: datetime\n"
    "  at_ms: datetime/ms\n"
    "  at_ns: datetime/ns\n"
    "  day: date\n"
    "  tm: time\n"
    "  ok: bool\n"
    "  place: geo-point\n"
    "  raw: blob\n"
    "  big: text\n"
    "  twice: number computed [weight_of * 2]\n"
    "  weight_of: number\n"
    "]\n"
    "table/extend node [tag_link: link tag]\n"
    "table/extend tag [best_link: link node [max-links: 1]]\n"
    "table/extend node [parent_link: link node]\n"
    "insert tag [name: \"red\" weight: 1.25]\n"
    "insert tag [name: \"caf\xC3\xA9\" weight: 2]\n"
    "insert tag [name: \"tab\\there\"]\n"
    "insert node [id: 10 title: \"first\" at: 2024-05-01T01:00:00 at_ms: 2024-05-01T23:59:59.250 "
    "at_ns: 2024-05-01T00:00:00.000000001 day: 2000-02-29 tm: 00:00:01 ok: false place: [47.5, -8.25] "
    "raw: x\"00ff\" big: \"a longer text than sixteen bytes\" weight_of: 3]\n"
    "insert node [id: 20 title: none weight_of: 0.5]\n"
    "insert node [id: 30]\n"
    "change node [tag_link: [1 2]] where [id = 10]\n"
    "change node [tag_link: [3]] where [id = 20]\n"
    "change node [parent_link: [10]] where [id = 20 or id = 30]\n"
    "change tag [best_link: [30]] where [id = 1]\n"
    "view/create view_heavy [from tag where [weight > 1] sort [name asc]]\n"
    "view/create view_titled [from node where [title != none]]\n"
    "report/create tags [title: \"Tags\" note: \"all of them\" body: \"from tag\"]\n"
    "routine/create q2 [kind: \"zeq\" body: \"from node take 1\"]\n"
    "watch/create heavy [from tag where [weight > 5]] ; big ones\n";

// Asked of both databases in the comparisons of a replayed kRich. The names come from that
// program, so a table, view, report or routine renamed there must be renamed here.
const char* const kRichQueries[] = {
    "from tag",
    "from node",
    "from node show [id title twice at at_ms at_ns place raw]",
    "from view_heavy",
    "from view_titled",
    "from node follow tag_link",
    "from node follow parent_link",
    "from tag follow best_link",
    "report/info tags",
    "routine/info q2",
    "watch/list",
};

TEST(TextDump, LiteralsOfEveryType) {
  Dir dir;
  Db db(dir, "a.zeq");
  // Some values are written in forms the dump does not keep: 1E+20 comes back as 1e20, 1e-7 in a
  // geo-point as 0.0000001, and the two bytes of the accented letter as \xc3\xa9.
  db.run(
      "table/create t [\n  id: number [autoincrement]\n  n: number\n  b: bool\n  s: text\n  d: date\n  tm: time\n"
      "  dt: datetime\n  dms: datetime/ms\n  dns: datetime/ns\n  g: geo-point\n  bl: blob\n]\n"
      "insert t [n: 1.5 b: true s: \"say \\\"hi\\\"\\tcaf\xC3\xA9 \\\\ end\" d: 2024-02-29 tm: 13:14:15 "
      "dt: 2024-01-01T01:00:00 dms: 2024-01-01T01:00:00.007 dns: 2024-01-01T01:00:00.000000009 "
      "g: [47.5, -8.25] bl: x\"00ff10\"]\n"
      "insert t [n: 1E+20 b: false]\n"
      "insert t [n: 1E-200 s: none]\n"
      "insert t [n: -0.000001 g: [0.1, 1e-7] d: 0001-01-01]\n"
      "insert t []\n");
  // The ids the counter gave are written out, unset cells are left out and none is kept, so the
  // empty fifth insert becomes [id: 5]. Cells follow the column order: the fourth row was given g
  // before d and comes back with d first.
  EXPECT_EQ(
      db.dump(dir / "a.zeqt"),
      sealed("\n"
             "; schema\n"
             "table/create t [\n  id: number [autoincrement]\n  n: number\n  b: bool\n  s: text\n  d: date\n"
             "  tm: time\n  dt: datetime\n  dms: datetime/ms\n  dns: datetime/ns\n  g: geo-point\n  bl: blob\n]\n\n"
             "; users, rights and saved settings are in the binary dump\n\n"
             "; data\n"
             "insert t [id: 1 n: 1.5 b: true s: \"say \\\"hi\\\"\\tcaf\\xc3\\xa9 \\\\ end\" d: 2024-02-29 "
             "tm: 13:14:15 dt: 2024-01-01T01:00:00 dms: 2024-01-01T01:00:00.007 "
             "dns: 2024-01-01T01:00:00.000000009 g: [47.5, -8.25] bl: x\"00ff10\"]\n\n"
             "insert t [id: 2 n: 1e20 b: false]\n\n"
             "insert t [id: 3 n: 1e-200 s: none]\n\n"
             "insert t [id: 4 n: -0.000001 d: 0001-01-01 g: [0.1, 0.0000001]]\n\n"
             "insert t [id: 5]\n",
             5));
}

// A host that set a decimal-comma LC_NUMERIC still gets points the dump can
// replay: "[47,5, -8,25]" would read back as other numbers.
TEST(TextDump, ACommaLocaleKeepsThePoint) {
  const char* now = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale answers a pointer into storage that a later call may change, so the name is copied
  // before the loop below switches.
  const std::string saved = now != nullptr ? now : "C";
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      switched = true;
      break;
    }
  }
  if (!switched)
    GTEST_SKIP()
        << "no locale with a decimal comma installed (Debian package locales, then localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
  Dir dir;
  Db db(dir, "a.zeq");
  db.run(
      "table/create t [id: number [autoincrement] g: geo-point]\n"
      "insert t [g: [47.5, -8.25]]\ninsert t [g: [0.1, 1e-7]]\n");
  const std::string text = db.dump(dir / "a.zeqt");
  // Put back before the checks, so that a failed one leaves no decimal comma behind for the tests
  // that follow.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_NE(text.find("insert t [id: 1 g: [47.5, -8.25]]"), std::string::npos) << text;
  EXPECT_NE(text.find("insert t [id: 2 g: [0.1, 0.0000001]]"), std::string::npos) << text;
}

// A zone west of UTC moves a stored 01:00 UTC to the day before, and the
// zone line comes first so that the replay reads it the same way.
TEST(TextDump, ZoneMovesDatetimes) {
  Dir dir;
  Db db(dir, "a.zeq");
  db.run(
      "table/create t [dt: datetime dms: datetime/ms]\ninsert t [dt: 2024-01-01T01:00:00 dms: "
      "2024-03-01T00:10:00.500]\n");
  // The row goes in before the zone is set and its stored instants stay; the dump shows them moved
  // back by 3:30. 01:00 on 1 January becomes 21:30 the day before, and 00:10 on 1 March 2024
  // becomes 20:40 on 29 February.
  db.run("database/zone-keep \"-03:30\"\n");
  const std::string text = db.dump(dir / "a.zeqt");
  EXPECT_EQ(text, sealed("\n"
                         "database/zone \"-03:30\"\n\n"
                         "; schema\n"
                         "table/create t [\n  dt: datetime\n  dms: datetime/ms\n]\n\n"
                         "; users, rights and saved settings are in the binary dump\n\n"
                         "; data\n"
                         "insert t [dt: 2023-12-31T21:30:00 dms: 2024-02-29T20:40:00.500]\n",
                         1));
  // No zone is set on the copy by hand, so equal answers need the program's own zone statement to
  // have run before its rows.
  Db copy(dir, "b.zeq");
  ASSERT_EQ(zeq_db_restore_text(copy.db(), (dir / "a.zeqt").c_str()), 0) << zeq_last_error_message(copy.db());
  EXPECT_EQ(db.query("from t"), copy.query("from t"));
  EXPECT_EQ(copy.dump(dir / "b.zeqt"), text);
}

TEST(TextDump, EmptyDatabase) {
  Dir dir;
  Db db(dir, "a.zeq");
  // With nothing to list, the sections close up to their headings. The full dump adds the data
  // heading and the structure dump does not.
  const std::string empty = "\n; schema\n; users, rights and saved settings are in the binary dump\n";
  EXPECT_EQ(db.dump(dir / "a.zeqt"), sealed(empty + "\n; data\n", 0));
  EXPECT_EQ(db.dump(dir / "s.zeqt", true), sealed(empty, 0));
  // The constant equals the length of this shortest form, so a change to one of the fixed lines
  // must change it as well.
  EXPECT_EQ(sealed(empty, 0).size(), zeq::kTextDumpLeastBytes);
  struct stat st {};
  ASSERT_EQ(stat((dir / "a.zeqt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The structure keeps tables, links, views and watches and leaves out rows,
// pairs, reports and routines.
TEST(TextDump, StructureOnly) {
  Dir dir;
  Db db(dir, "a.zeq");
  // Kept and dropped kinds both go in, so the exact text below shows what is left out: the end
  // line counts 0 rows although two were stored.
  db.run(
      "table/create t [id: number [autoincrement] n: number]\ntable/create u [id: number name: text]\n"
      "table/extend t [u_link: link u]\ninsert u [id: 7 name: \"x\"]\ninsert t [n: 1]\n"
      "change t [u_link: [7]] where [id = 1]\nview/create view_n [from t where [n > 0]]\n"
      "report/create r [body: \"from t\"]\nwatch/create w [from t where [n > 5]]\n");
  EXPECT_EQ(db.dump(dir / "s.zeqt", true), sealed("\n"
                                                  "; schema\n"
                                                  "table/create t [\n  id: number [autoincrement]\n  n: number\n]\n\n"
                                                  "table/create u [\n  id: number\n  name: text\n]\n\n"
                                                  "; links\n"
                                                  "table/extend t [\n  u_link: link u\n]\n\n"
                                                  "; views\n"
                                                  "view/create view_n [\n  from t\n    where [n > 0]\n]\n\n"
                                                  "; users, rights and saved settings are in the binary dump\n\n"
                                                  "; watches\n"
                                                  "watch/create w [from t where [n > 5]]\n",
                                                  0));
  Db copy(dir, "b.zeq");
  ASSERT_EQ(zeq_db_restore_text(copy.db(), (dir / "s.zeqt").c_str()), 0) << zeq_last_error_message(copy.db());
  EXPECT_NE(copy.query("from view_n").find("(0 rows)"), std::string::npos) << copy.query("from view_n");
}

// The counter is written only when it is ahead of the ids the rows hold.
TEST(TextDump, AutoincrementStart) {
  struct Case {
    const char* largest;
    const char* option;
  } cases[] = {{"10", "[autoincrement from: 1000]"}, {"999", "[autoincrement]"}};
  // The counter starts at 1000 in both cases. With a row of id 10 it is ahead and must be stated;
  // with a row of id 999 the next id follows from the rows, 999 + 1, and the plain option is
  // enough.
  for (const Case& c : cases) {
    Dir dir;
    Db db(dir, "a.zeq");
    db.run(std::string("table/create t [id: number [autoincrement from: 1000] n: number]\ninsert t [id: ") + c.largest +
           " n: 1]\n");
    const std::string text = db.dump(dir / "s.zeqt", true);
    EXPECT_NE(text.find(std::string("  id: number ") + c.option + "\n"), std::string::npos) << c.largest << text;
    ASSERT_EQ(db.dump(dir / "a.zeqt").find("error"), std::string::npos);
    Db copy(dir, "b.zeq");
    ASSERT_EQ(zeq_db_restore_text(copy.db(), (dir / "a.zeqt").c_str()), 0) << zeq_last_error_message(copy.db());
    // The same insert without an id on both sides makes the counters visible: unequal ones would
    // give the new rows different ids.
    copy.run("insert t [n: 2]\n");
    db.run("insert t [n: 2]\n");
    EXPECT_EQ(db.query("from t"), copy.query("from t")) << c.largest;
  }
}

TEST(TextDump, LinkPairs) {
  Dir dir;
  Db db(dir, "a.zeq");
  // The rows of b have the numbers 0, 1 and 2 for the ids 5, 6 and 4. The change lists 6 5 4, so
  // neither the order written nor the order of the ids matches the expected 5 6 4.
  db.run(
      "table/create a [id: number name: text]\ntable/create b [id: number]\ntable/extend a [b_link: link b]\n"
      "insert a [id: 1 name: \"one\"]\ninsert a [id: 2]\ninsert a [id: 3]\n"
      "insert b [id: 5]\ninsert b [id: 6]\ninsert b [id: 4]\n"
      "change a [b_link: [6 5 4]] where [id = 2]\nchange a [b_link: [5]] where [id = 1]\n");
  // Owner 8 gets a pair whose target is then deleted, and owner 3 is deleted itself; the section
  // compared below must show neither.
  db.run(
      "insert b [id: 9]\ninsert a [id: 8]\nchange a [b_link: [9]] where [id = 8]\ndelete/detach b where [id = 9]\n"
      "delete a where [id = 3]\n");
  const std::string text = db.dump(dir / "a.zeqt");
  EXPECT_EQ(text.find("id: 3]"), std::string::npos) << "a deleted row is left out";
  const size_t section = text.find("; link pairs");
  // The section is cut out up to the end line, found from the back, so the row count and the sum
  // stay out of the comparison.
  const std::string pairs = text.substr(section, text.rfind(zeq::kTextDumpEndHead) - section);
  // Owners by row number, targets by row number: b's ids 5, 6, 4.
  EXPECT_EQ(pairs,
            "; link pairs\n"
            "change a [b_link: [5]] where [id = 1]\n\n"
            "change a [b_link: [5 6 4]] where [id = 2]\n");
  Db copy(dir, "b.zeq");
  ASSERT_EQ(zeq_db_restore_text(copy.db(), (dir / "a.zeqt").c_str()), 0) << zeq_last_error_message(copy.db());
  // Pairs come back in owner and target row order: the answers are equal as sets.
  const char* q = "from a follow b_link sort [id asc]";
  EXPECT_EQ(db.query(q), copy.query(q));
}

// A table whose number column "id" has no rule exists only in a file that a
// host or a fault wrote; the dump names what it cannot say.
void forge_no_id_rule(const std::string& path, const char* table) {
  // The caller must have closed its own handle on the file first and must open a new one
  // afterwards. The changed rule is written to the schema pages and then committed; without both
  // steps it would stay in this process's memory.
  zeq::Database db;
  ASSERT_TRUE(zeq::open_database(path.c_str(), false, &db).ok());
  zeq::schema_table_by_name(db.schema, table)->id_rule = zeq::kIdRuleNone;
  EXPECT_TRUE(zeq::write_schema_pages(db).ok());
  EXPECT_TRUE(zeq::commit_database(db).ok());
  zeq::close_database(db);
}

TEST(TextDump, Refusals) {
  Dir dir;
  {
    Db db(dir, "inf.zeq");
    db.run("table/create t [id: number n: number]\n");
    // The row is built through the host setters because the language has no literal for such a
    // number.
    ASSERT_EQ(zeq_row_create(db.db(), "t"), 0);
    ASSERT_EQ(zeq_set_id(db.db(), 0, 4), 0);
    ASSERT_EQ(zeq_set_number_bid(db.db(), 1, 0x7800000000000000ull), 0) << zeq_last_error_message(db.db());
    ASSERT_GE(zeq_insert_row(db.db()), 0) << zeq_last_error_message(db.db());
    EXPECT_EQ(db.dump(dir / "inf.zeqt"),
              "error -80001: table t, column n, row id 4: a number that is not finite (an infinity or NaN a host "
              "wrote) has no literal; the text dump cannot carry it - use the binary dump (zeq_db_dump), or change "
              "the cell");
    EXPECT_FALSE(exists(dir / "inf.zeqt"));
    EXPECT_EQ(zeq_last_error(db.db()), 80001);
  }
  {
    // Long names: the message is cut to 239 bytes.
    Db db(dir, "long.zeq");
    const std::string table(60, 't');
    const std::string column(60, 'c');
    db.run("table/create " + table + " [id: number " + column + ": number]\n");
    ASSERT_EQ(zeq_row_create(db.db(), table.c_str()), 0);
    ASSERT_EQ(zeq_set_id(db.db(), 0, 1), 0);
    ASSERT_EQ(zeq_set_number_bid(db.db(), 1, 0x7C00000000000000ull), 0);
    ASSERT_GE(zeq_insert_row(db.db()), 0) << zeq_last_error_message(db.db());
    // The names are 60 bytes each, so "table", "column" and the names take 135 bytes, the row id
    // part 12 and the start of the explanation 92: 239 together.
    EXPECT_EQ(db.dump(dir / "long.zeqt"),
              "error -80001: table " + table + ", column " + column +
                  ", row id 1: a number that is not finite (an infinity or NaN a host wrote) has no literal; the "
                  "text dump ");
  }
  {
    Db db(dir, "noid.zeq");
    db.run("table/create t [n: number]\n");
    ASSERT_EQ(zeq_row_create(db.db(), "t"), 0);
    ASSERT_EQ(zeq_set_number_bid(db.db(), 0, 0xF800000000000000ull), 0) << zeq_last_error_message(db.db());
    ASSERT_GE(zeq_insert_row(db.db()), 0) << zeq_last_error_message(db.db());
    EXPECT_EQ(db.dump(dir / "noid.zeqt"),
              "error -80001: table t, column n: a number that is not finite (an infinity or NaN a host wrote) has no "
              "literal; the text dump cannot carry it - use the binary dump (zeq_db_dump), or change the cell");
  }
  {
    Db db(dir, "rule.zeq");
    db.run("table/create t [id: number n: number]\ninsert t [id: 1 n: 2]\n");
    // The handle is given up before forge_no_id_rule opens the same file; h below is a new one,
    // closed by hand, that reads the changed schema.
    zeq_close(db.db());
    db.forget();
    forge_no_id_rule(dir / "rule.zeq", "t");
    ZeqDb* h = zeq_open((dir / "rule.zeq").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zeq_db_dump_text(h, (dir / "rule.zeqt").c_str()), -80001);
    EXPECT_STREQ(zeq_last_error_message(h),
                 "table t: an id column without a rule has no words in the language; the text dump cannot carry it "
                 "\xE2\x80\x94 use the binary dump (zeq_db_dump)");
    // The structure dump of the same table succeeds: the missing rule stops the full dump, which
    // has rows to write.
    EXPECT_EQ(zeq_db_dump_schema(h, (dir / "rule.zeqt").c_str()), 0) << zeq_last_error_message(h);
    zeq_close(h);
  }
  {
    Db db(dir, "links.zeq");
    db.run(
        "table/create t [n: number]\ntable/create u [name: text]\ntable/extend t [u_link: link u]\n"
        "insert t [n: 1]\ninsert u [name: \"x\"]\n");
    EXPECT_EQ(db.dump(dir / "l.zeqt").find("error"), std::string::npos) << "a link without pairs needs no ids";
    ASSERT_EQ(zeq_add_link(db.db(), "t", "u_link", 0, 0), 0) << zeq_last_error_message(db.db());
    EXPECT_EQ(db.dump(dir / "l.zeqt"),
              "error -80001: a link of a table without an id has pairs: the text dump names rows by their id - the "
              "binary dump carries them");
  }
  {
    Db db(dir, "batch.zeq");
    db.run("table/create t [n: number]\n");
    ASSERT_EQ(zeq_batch_begin(db.db()), 0);
    EXPECT_EQ(zeq_db_dump_text(db.db(), (dir / "b.zeqt").c_str()), -10004);
    EXPECT_EQ(zeq_db_dump_schema(db.db(), (dir / "b.zeqt").c_str()), -10004);
    EXPECT_EQ(zeq_rollback(db.db()), 0);
    EXPECT_EQ(zeq_db_dump_text(db.db(), nullptr), -10001);
    EXPECT_EQ(zeq_db_dump_schema(db.db(), nullptr), -10001);
    EXPECT_EQ(zeq_db_restore_text(db.db(), nullptr), -10001);
    EXPECT_EQ(zeq_last_error(db.db()), 10001);
    // The file's bytes are read before the refused call and compared after it, to show that it did
    // not touch them. The query then shows that the handle still works.
    const std::string before = read_file(db.path());
    EXPECT_EQ(zeq_db_dump_text(db.db(), db.path().c_str()), -10001) << "never over the database itself";
    EXPECT_EQ(read_file(db.path()), before);
    EXPECT_EQ(db.query("from t").rfind("error", 0), std::string::npos);
    write_file(dir / "empty.zeqt", "");
    EXPECT_EQ(zeq_db_restore_text(db.db(), (dir / "empty.zeqt").c_str()), -13201);
    EXPECT_LT(zeq_db_restore_text(db.db(), (dir / "missing.zeqt").c_str()), 0);
    EXPECT_FALSE(exists(dir / "b.zeqt"));
  }
}

// A view that no longer resolves is carried commented out line by line, and
// an invalid watch on one line, so that the rest of the program still runs.
TEST(TextDump, BrokenViewAndWatch) {
  Dir dir;
  Db db(dir, "a.zeq");
  // Removing column m at the end leaves the view and the watch naming a column that is gone.
  db.run(
      "table/create t [id: number [autoincrement] n: number m: number]\ninsert t [n: 1 m: 2]\n"
      "view/create view_m [from t\n  where [m > 1]]\nwatch/create w [from t where [n > 0\n  m > 1]]\n"
      "table/remove t [m]\n");
  const std::string text = db.dump(dir / "a.zeqt");
  EXPECT_NE(text.find("; views\n; view/create view_m [from t\n;   where [m > 1]]\n\n"), std::string::npos) << text;
  // The line feed in the watch is written as the two characters \n to keep it on one line, and the
  // reason it no longer resolves follows as a note.
  EXPECT_NE(text.find("; watches\n; watch/create w [from t where [n > 0\\n  m > 1]] ; (invalid: no such column: m)\n"),
            std::string::npos)
      << text;
  Db copy(dir, "b.zeq");
  ASSERT_EQ(zeq_db_restore_text(copy.db(), (dir / "a.zeqt").c_str()), 0) << zeq_last_error_message(copy.db());
  EXPECT_EQ(db.query("from t"), copy.query("from t"));
}

TEST(TextDump, RoundTrip) {
  Dir dir;
  Db db(dir, "a.zeq");
  db.run(kRich);
  const std::string first = db.dump(dir / "a.zeqt");
  ASSERT_EQ(first.find("error"), std::string::npos) << first;
  Db copy(dir, "b.zeq");
  ASSERT_EQ(zeq_db_restore_text(copy.db(), (dir / "a.zeqt").c_str()), 0) << zeq_last_error_message(copy.db());
  for (const char* q : kRichQueries) {
    const std::string answer = db.query(q);
    // Errors are ruled out first, as two databases that give the same error would pass the
    // comparison.
    EXPECT_EQ(answer.rfind("error", 0), std::string::npos) << q << ": " << answer;
    EXPECT_EQ(answer, copy.query(q)) << q;
  }
  EXPECT_EQ(copy.dump(dir / "b.zeqt"), first);
}

// Each stored text holds a line feed and a statement; after the round trip
// the statement has not run and the text is still one text.
TEST(TextDump, StoredTextsAddNoStatement) {
  Dir dir;
  Db db(dir, "a.zeq");
  // In the first insert the line feeds reach the language as escapes; the view holds real ones.
  // The view and the watch also carry a comment with a closing bracket that looks like the end of
  // the statement.
  db.run(
      "table/create t [id: number [autoincrement] n: number s: text]\ntable/create log [n: number]\n"
      "insert t [n: 1 s: \"line\\ninsert log [n: 666]\\n;;\\n\"]\n"
      "view/create view_t [from t\n  ; ] insert log [n: 666]\n  where [n > 0]]\n"
      "watch/create w [from t where [n > 0]] ; note ] insert log [n: 666]\n");
  ASSERT_EQ(zeq_set_table_comment(db.db(), "t", "c\ninsert log [n: 666]"), 0) << zeq_last_error_message(db.db());
  ASSERT_EQ(zeq_set_column_comment(db.db(), "t", "n", "c\r\n;;\n\ninsert log [n: 666]"), 0);
  const std::string first = db.dump(dir / "a.zeqt");
  ASSERT_EQ(first.find("error"), std::string::npos) << first;
  // No line of the program may begin with the planted insert. This reads the text itself; the
  // empty log table below shows the same after a replay.
  EXPECT_EQ(first.find("\ninsert log"), std::string::npos) << first;
  Db copy(dir, "b.zeq");
  ASSERT_EQ(zeq_db_restore_text(copy.db(), (dir / "a.zeqt").c_str()), 0) << zeq_last_error_message(copy.db());
  EXPECT_NE(copy.query("from log").find("(0 rows)"), std::string::npos) << copy.query("from log");
  EXPECT_EQ(db.query("from t"), copy.query("from t"));
  EXPECT_EQ(db.query("from view_t"), copy.query("from view_t"));
  EXPECT_EQ(copy.dump(dir / "b.zeqt"), first);
}

// The restore's runner refuses a statement that shares its line with the
// one before, so a text written past its statement cannot run, even in a
// program whose end line matches it.
TEST(TextDump, RestoreRefusesTrailingInput) {
  Dir dir;
  Db db(dir, "a.zeq");
  // sealed() gives the program a matching sum, so what is refused is the second insert on the data
  // line and not the file as damaged.
  write_file(dir / "p.zeqt",
             sealed("\n; schema\ntable/create t [n: number]\n\n; users, rights and saved settings are in the binary "
                    "dump\n\n; data\ninsert t [n: 1] insert t [n: 2]\n",
                    1));
  EXPECT_EQ(zeq_db_restore_text(db.db(), (dir / "p.zeqt").c_str()), -12112);
  // Even the table made by the program's first statement is gone: a refused restore is undone as a
  // whole.
  EXPECT_NE(db.query("from t").find("no such table"), std::string::npos) << db.query("from t");
}

// A write, sync or rename of the dump that fails leaves the file that was
// at the path as it was, and no other file beside it.
TEST(TextDump, FailedWriteKeepsTheOldFile) {
  Dir dir;
  Db db(dir, "a.zeq");
  db.run("table/create t [n: number]\ninsert t [n: 1]\n");
  write_file(dir / "a.zeqt", "old");
  const struct {
    const char* name;
    zeq::platform::FileFaultPlan plan;
  } cases[] = {{"write", {.fail_write = 1}}, {"sync", {.fail_sync = 1}}, {"rename", {.fail_rename = 1}}};
  for (const auto& c : cases) {
    // The fault is in force for the dump alone and is cleared before the checks, so it cannot
    // reach the file calls of the next case.
    zeq::platform::file_fault_install(c.plan);
    const int32_t r = zeq_db_dump_text(db.db(), (dir / "a.zeqt").c_str());
    zeq::platform::file_fault_clear();
    EXPECT_EQ(r, -50002) << c.name;
    EXPECT_EQ(read_file(dir / "a.zeqt"), "old") << c.name;
  }
  // Two names are expected, a.zeq and a.zeqt; a third would be a temporary file left by a failed
  // dump.
  EXPECT_EQ(std::system(("test $(ls '" + (dir / "") + "' | wc -l) -eq 2").c_str()), 0);
}

std::atomic<int> g_calls{0};
int32_t count_and_cancel(void* user, const char* stage, uint64_t, uint64_t) {
  if (std::strcmp(stage, "dump:text") != 0) return 1;
  // fetch_add answers the count before this call, so 2 means the third report of the dump's stage,
  // and that one cancels.
  if (g_calls.fetch_add(1) == 2) zeq_cancel(static_cast<ZeqDb*>(user));
  return 1;
}

// A large table: another thread sees the dump's progress and cancels it;
// no file is left. Uncancelled, the dump replays into an equal table.
TEST(TextDump, LargeTableCancelAndReplay) {
  Dir dir;
  Db db(dir, "a.zeq");
  constexpr int kRows = 100000;
  std::string program = "table/create t [id: number [autoincrement] n: number s: text]\n";
  for (int i = 0; i < kRows; ++i) {
    program += "insert t [n: " + std::to_string(i * 7 % 1000) + ".25 s: \"row " + std::to_string(i) + "\"]\n";
  }
  db.run(program);
  std::atomic<bool> done{false};
  std::atomic<bool> seen{false};
  // Polls the progress from a thread of its own and asks for a cancel each time it sees the dump's
  // stage. The stage may be null, so it is tested before strcmp reads it.
  std::thread watcher([&] {
    while (!done.load()) {
      const char* stage = nullptr;
      uint64_t op = 0;
      if (zeq_progress(db.db(), &op, nullptr, nullptr, &stage) == 1 && stage != nullptr &&
          std::strcmp(stage, "dump:text") == 0) {
        seen = true;
        zeq_cancel(db.db());
      }
    }
  });
  int32_t r = 0;
  // A dump may end before the watcher has seen it, so up to twenty are tried, and the first
  // cancelled one ends the loop.
  for (int attempt = 0; attempt < 20 && r != -60001; ++attempt) r = zeq_db_dump_text(db.db(), (dir / "a.zeqt").c_str());
  // Set before join(), or the watcher would go on polling and join() would not return.
  done = true;
  watcher.join();
  EXPECT_TRUE(seen.load());
  EXPECT_EQ(r, -60001);
  EXPECT_FALSE(exists(dir / "a.zeqt"));

  ASSERT_EQ(zeq_set_progress_callback(db.db(), count_and_cancel, db.db()), 0);
  EXPECT_EQ(zeq_db_dump_text(db.db(), (dir / "a.zeqt").c_str()), -60001);
  // Exactly three calls: the third cancels, and the dump makes no further report of this stage.
  EXPECT_EQ(g_calls.load(), 3);
  ASSERT_EQ(zeq_set_progress_callback(db.db(), nullptr, nullptr), 0);

  const std::string first = db.dump(dir / "a.zeqt");
  ASSERT_EQ(first.find("error"), std::string::npos) << first.substr(0, 200);
  Db copy(dir, "b.zeq");
  ASSERT_EQ(zeq_db_restore_text(copy.db(), (dir / "a.zeqt").c_str()), 0) << zeq_last_error_message(copy.db());
  // The answer is a single row, which fits the buffer of query(). Count, sum and largest id are
  // compared here; the second dump below compares the rows in full.
  const char* q = "from t reduce [rows: count() total: sum(n) last: max(id)]";
  EXPECT_EQ(db.query(q), copy.query(q));
  EXPECT_EQ(copy.dump(dir / "b.zeqt"), first);
}

// The dump's text with its end line made again over `body` (the text
// without its end line): rows are the lines that begin with "insert ".
std::string resealed(const std::string& body) {
  // Unlike sealed(), this takes a body that already holds the first line. Rows are counted by
  // line, so an insert of two rows on one line counts once.
  int rows = 0;
  for (size_t at = 0; at < body.size();) {
    if (body.compare(at, 7, "insert ") == 0) ++rows;
    const size_t end = body.find('\n', at);
    // A last line without a line feed ends the loop; npos + 1 would wrap to 0 and start the count
    // again.
    at = end == std::string::npos ? body.size() : end + 1;
  }
  char end[64];
  std::snprintf(end, sizeof end, "; end of dump: %d rows, crc64 %016llx\n", rows,
                static_cast<unsigned long long>(zeq::crc64(body.data(), body.size())));
  return body + end;
}

std::string without_end_line(const std::string& text) {
  // Searched from the back, as a stored text earlier in the program may hold the same words.
  const size_t end = text.rfind("; end of dump: ");
  return end == std::string::npos ? text : text.substr(0, end);
}

// The rows a restore runs as statements of many rows come out as the
// program run statement by statement leaves them, for the dump's own form
// and for lines edited into other forms around it; a line that no longer
// parses is refused by both with the same code and nothing is restored.
TEST(TextDump, ReplayJoinsRowsAsTheProgramRunsThem) {
  Dir dir;
  Db db(dir, "a.zeq");
  db.run(kRich);
  // More rows than one joined statement takes, texts that look like the
  // ends of rows and of statements, rows without items between others, and
  // ids with gaps.
  std::string program = "table/create many [id: number [autoincrement] code: text [unique] n: number s: text]\n";
  // The ids run 1, 4, 7 and so on up to 14998 for i = 4999. The text in every fifth row holds
  // brackets, a semicolon, quotes and a backslash, so a reader that ended a row at the first "]"
  // would cut it in the wrong place.
  for (int i = 0; i < 5000; ++i) {
    program += "insert many [id: " + std::to_string(i * 3 + 1) + " code: \"c" + std::to_string(i) + "\"";
    if (i % 7 == 0) program += " n: none";
    if (i % 5 == 0) program += " s: \"] [n: 1] ; \\\" \\\\ x\\\"00\\\"\"";
    program += "]\n";
  }
  db.run(program);
  db.run("table/create bare [note: text]\ninsert bare [note: \"one\"]\n");
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(zeq_row_create(db.db(), "bare"), 0) << zeq_last_error_message(db.db());
    ASSERT_GE(zeq_insert_row(db.db()), 0) << zeq_last_error_message(db.db());
  }
  const std::string text = db.dump(dir / "a.zeqt");
  ASSERT_EQ(text.find("error"), std::string::npos) << text.substr(0, 200);
  // These two checks pin the line forms this test depends on; if the dump wrote its rows another
  // way, the comparison below could pass while testing something else.
  ASSERT_NE(text.find("\ninsert many [id: 1 "), std::string::npos);
  ASSERT_NE(text.find("\ninsert bare []\n"), std::string::npos);
  const std::string body = without_end_line(text);
  const size_t links = body.find("\n; link pairs\n");
  ASSERT_NE(links, std::string::npos);
  // The edits go in before the link pairs, so still among the rows: two rows in one insert, a note
  // behind a row, blank lines, a row without an id and a space after the bracket. The new ids
  // start at 90001, well above the generated 14998.
  const std::string edits =
      "\ninsert many [[id: 90001 code: \"x1\"] [id: 90002 code: \"x2\"]]\n"
      "insert many [id: 90003 code: \"x3\"] ; a note\n"
      "\n\n"
      "insert many [id: 90004 code: \"x4\" s: \"a\"]\n"
      "insert tag [name: \"edited\"]\n"
      "insert many [ id: 90005 code: \"x5\"]\n";
  const std::string edited = resealed(body.substr(0, links) + edits + body.substr(links));
  // The brackets balance in number, two opened and two closed, but the first row closes one too
  // many, so counting them over the line would not find the error.
  const std::string broken = resealed(
      body.substr(0, links) + "\ninsert many [id: 90006 code: \"x6\"]] [id: 90007 code: \"x7\"\n" + body.substr(links));
  const std::string* const programs[] = {&text, &edited, &broken};
  for (int made = 0; made < 3; ++made) {
    const std::string& program_text = *programs[made];
    const std::string file = dir / ("p" + std::to_string(made) + ".zeqt");
    write_file(file, program_text);
    Db restored(dir, "r" + std::to_string(made) + ".zeq");
    Db ran(dir, "s" + std::to_string(made) + ".zeq");
    const int32_t r = zeq_db_restore_text(restored.db(), file.c_str());
    const int32_t direct = zeq_dsl_exec_all(ran.db(), program_text.c_str(), static_cast<int32_t>(program_text.size()));
    if (programs[made] == &broken) {
      EXPECT_LT(r, 0);
      EXPECT_EQ(zeq_last_error(restored.db()), zeq_last_error(ran.db()));
      EXPECT_NE(restored.query("from many").rfind("error", 0), std::string::npos) << "a table was left";
      continue;
    }
    ASSERT_GE(direct, 0) << zeq_last_error_message(ran.db());
    ASSERT_EQ(r, 0) << zeq_last_error_message(restored.db());
    for (const char* table : {"many", "tag", "node", "bare"}) {
      // a and b start unequal, so two calls that wrote nothing would not pass as equal.
      uint64_t a = 0, b = 1;
      ASSERT_EQ(zeq_table_fingerprint(restored.db(), table, &a), 0) << table;
      ASSERT_EQ(zeq_table_fingerprint(ran.db(), table, &b), 0) << table;
      EXPECT_EQ(a, b) << table;
    }
    for (const char* q : kRichQueries) EXPECT_EQ(restored.query(q), ran.query(q)) << q;
    // 4999 * 3 + 1 is 14998, the last generated row, and x5 is the last of the edited ones.
    const char* q = "from many where [code = \"x5\" or id = 4999 * 3 + 1] show [id code n s]";
    EXPECT_EQ(restored.query(q), ran.query(q));
  }
}

// The columns and one row of the long inserts below: every kind the dump
// writes, negative numbers, a zone-moved datetime, and ids with gaps.
constexpr const char* kLongTable =
    "table/create wide [id: number [autoincrement] code: text [unique] n: number neg: number s: text d: date "
    "tm: time dt: datetime dms: datetime/ms g: geo-point b: bool]\n";

// Writes row i in one of two spellings of the same values. Wrapped, the literals stand in
// parentheses and so are read as expressions; neg and g stay bare in both. Row 5 has id 11, code
// "c5" and n 5.5.
std::string long_row(int i, bool wrapped) {
  const auto v = [wrapped](const std::string& literal) { return wrapped ? "(" + literal + ")" : literal; };
  std::string row = "[id: " + v(std::to_string(i * 2 + 1)) + " code: " + v("\"c" + std::to_string(i) + "\"");
  row += " n: " + v(std::to_string(i) + "." + std::to_string(i % 1000));
  if (i % 3 == 0) row += " neg: -" + std::to_string(i) + ".25";
  row += " s: " + v(i % 11 == 0 ? std::string("none") : "\"t " + std::to_string(i) + "\\\"q\\\"\"");
  // 10 + i % 19 keeps the day between 10 and 28, so the date exists; i % 10 keeps the hour to one
  // digit behind the 0.
  row += " d: " + v("2024-02-" + std::to_string(10 + i % 19)) + " tm: " + v("0" + std::to_string(i % 10) + ":15:30");
  row += " dt: " + v("2024-03-01T0" + std::to_string(i % 10) + ":00:00") + " dms: " + v("2024-03-01T23:59:59.125");
  if (i % 4 == 0) row += " g: [" + std::to_string(i % 90) + ".5, -" + std::to_string(i % 180) + ".25]";
  row += " b: " + v(i % 2 == 0 ? "true" : "false") + "]";
  return row;
}

// One insert of many rows stores exactly what the same values store when
// each is read as an expression and written by the one-row road.
TEST(TextDump, ALongInsertStoresWhatItsValuesAsExpressionsStore) {
  Dir dir;
  std::string texts[2];
  uint64_t prints[2] = {0, 1};
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    Db db(dir, "w" + std::to_string(wrapped) + ".zeq");
    std::string program = std::string("database/zone \"+05:30\"\n") + kLongTable + "insert wide [";
    for (int i = 0; i < 3000; ++i) program += (i == 0 ? "" : " ") + long_row(i, wrapped == 1);
    // These values begin with a literal and go on with an operator: 1 + 2, 7 * 6 and 0 - 4. A
    // reader that stopped at the literal would store 1, 7 and 0.
    program += "]\ninsert wide [n: 1 + 2 s: \"a\" b: true]\ninsert wide [[n: 7 * 6] [n: 5 neg: 0 - 4]]\n";
    // The bulk road is on for the plain spelling and off for the wrapped one. It is switched on
    // again before the check, because a failed ASSERT returns from the test and would leave it off
    // for later ones.
    zeq::bulk_rows_set_enabled(wrapped == 0);
    const int32_t ran = zeq_dsl_exec_all(db.db(), program.c_str(), static_cast<int32_t>(program.size()));
    zeq::bulk_rows_set_enabled(true);
    ASSERT_GE(ran, 0) << zeq_last_error_message(db.db());
    EXPECT_EQ(db.query("from wide where [n = 3 and s = \"a\" and b] reduce [k: count()]"),
              db.query("from wide where [id = 1] reduce [k: count()]"))
        << "a literal an operator follows is read as the whole expression";
    // Two rows match on the left, the ones with n 42 and neg -4; the ids up to 3 are 1 and 3,
    // which makes two as well.
    EXPECT_EQ(db.query("from wide where [n = 42 or neg = -4] reduce [k: count()]"),
              db.query("from wide where [id <= 3] reduce [k: count()]"));
    ASSERT_EQ(zeq_table_fingerprint(db.db(), "wide", &prints[wrapped]), 0) << zeq_last_error_message(db.db());
    texts[wrapped] = db.dump(dir / ("w" + std::to_string(wrapped) + ".zeqt"));
  }
  ASSERT_EQ(texts[0].find("error"), std::string::npos) << texts[0].substr(0, 200);
  // Row i = 2997 as a sample: its id is 2997 * 2 + 1 = 5995, n ends in 2997 % 1000 = 997, and neg
  // is there because 2997 divides by 3.
  EXPECT_NE(texts[0].find("insert wide [id: 5995 code: \"c2997\" n: 2997.997 neg: -2997.25 "), std::string::npos);
  EXPECT_EQ(prints[0], prints[1]);
  EXPECT_TRUE(texts[0] == texts[1]) << "the two roads stored different rows";
}

// A long insert that breaks a rule deep inside, after the bulk road has
// filled pages, leaves nothing of itself in the table.
TEST(TextDump, ALongInsertBrokenLateLeavesNothing) {
  struct Case {
    const char* what;
    std::string broken;  // row 3000's replacement
  };
  // "c4" is the code of row i = 4 and 11 the id of row i = 5 (5 * 2 + 1), both earlier in the same
  // insert; 12 is a number where a date belongs; "kept" is the code of the row stored before the
  // insert.
  const Case cases[] = {
      {"a repeated unique text", "[id: 9001 code: \"c4\"]"},
      {"a repeated id", "[id: 11 code: \"fresh\"]"},
      {"a value of the wrong kind", "[id: 9003 code: \"fresh\" d: 12]"},
      {"a unique text of a stored row", "[id: 9005 code: \"kept\"]"},
  };
  Dir dir;
  Db kept(dir, "kept.zeq");
  kept.run(kLongTable);
  // Id 100001 lies above the largest id of the long insert, 3999 * 2 + 1 = 7999, so this row does
  // not clash with the good rows.
  kept.run("insert wide [id: 100001 code: \"kept\"]\n");
  for (const Case& c : cases) {
    Db db(dir, std::string("b") + std::to_string(&c - cases) + ".zeq");
    db.run(kLongTable);
    db.run("insert wide [id: 100001 code: \"kept\"]\n");
    std::string program = "insert wide [";
    // Row 3000 is i = 2999, so 2999 good rows come before the broken one and 1000 after it.
    for (int i = 0; i < 4000; ++i) program += (i == 0 ? "" : " ") + (i == 2999 ? c.broken : long_row(i, false));
    program += "]\n";
    EXPECT_LT(zeq_dsl_exec_all(db.db(), program.c_str(), static_cast<int32_t>(program.size())), 0) << c.what;
    EXPECT_EQ(db.query("from wide"), kept.query("from wide")) << c.what;
  }
}

}  // namespace
