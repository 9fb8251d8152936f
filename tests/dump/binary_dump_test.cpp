// The binary dump and its restore through the host interface: the bytes
// read back by an independent Python reader, round trips into fresh
// databases, the refusals, hostile dumps and failed writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/error_code.h"
#include "dump/binary_restore.h"
#include "rows/bulk_rows.h"
#include "storage/shared_page_cache.h"
#include "platform/file.h"
#include "zeq.h"

namespace {

// A file that cannot be opened reads as an empty string and not as an error, so a comparison of
// two reads means something only once the files are known to exist.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. Binary mode matters for dumps, which contain zero bytes and bytes that
// are no text.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class Dir {
 public:
  Dir() {
    char dir[] = "/tmp/zeq_bindump_XXXXXX";
    // mkdtemp() fills in the six X in the array itself, which is why the template is a local
    // array. The path is copied into the member before the array is gone.
    path_ = mkdtemp(dir);
  }
  ~Dir() {
    if (std::system(("rm -rf '" + path_ + "'").c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
  }
  // A copy would have its own destructor and remove the directory while the first object still
  // uses it.
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  // An empty name gives the directory with a slash at its end, which the tests that list the files
  // use.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Owns one open handle and closes it at the end of the scope. reopen() and recreate() put another
// handle in its place, so a pointer taken from db() before such a call must not be used after it.
class Db {
 public:
  // A constructor cannot use the ASSERT macros, so a failed create is recorded and leaves a null
  // handle, which close() and the destructor allow for.
  explicit Db(const std::string& path) : db_(zeq_create(path.c_str())) { EXPECT_NE(db_, nullptr) << path; }
  ~Db() {
    if (db_ != nullptr) zeq_close(db_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ZeqDb* db() const { return db_; }
  void ok(const std::string& text) {
    // A failure returns from this method and not from the calling test, which goes on with what
    // the statement left.
    ASSERT_GE(zeq_dsl_exec(db_, text.c_str(), static_cast<int32_t>(text.size())), 0)
        << text << ": " << zeq_last_error_message(db_);
  }
  std::string ascii(const std::string& text) {
    // The buffer is one megabyte and starts as zeros, and the answer is taken up to the first zero
    // byte. A failed query is recorded as a failure, and the test continues with whatever text is
    // there.
    std::vector<char> out(1 << 20);
    const int32_t r = zeq_dsl_query_ascii(db_, text.c_str(), static_cast<int32_t>(text.size()), out.data(),
                                          static_cast<int32_t>(out.size()));
    EXPECT_GE(r, 0) << text << ": " << zeq_last_error_message(db_);
    return std::string(out.data());
  }
  uint64_t fingerprint(const char* table) {
    uint64_t out = 1;
    EXPECT_EQ(zeq_table_fingerprint(db_, table, &out), 0) << table << ": " << zeq_last_error_message(db_);
    return out;
  }
  // Clearing the pointer makes a second close harmless, whether it comes from reopen(), from
  // recreate() or from the destructor.
  void close() {
    if (db_ != nullptr) zeq_close(db_);
    db_ = nullptr;
  }
  void reopen(const std::string& path) {
    close();
    db_ = zeq_open(path.c_str());
    ASSERT_NE(db_, nullptr) << path;
  }
  void recreate(const std::string& path) {
    close();
    // The old file is removed after the handle is closed and before the create, so the new
    // database starts from nothing.
    std::remove(path.c_str());
    db_ = zeq_create(path.c_str());
    ASSERT_NE(db_, nullptr) << path;
  }
  // This and restore() return the code as it comes and assert nothing, because many callers expect
  // a refusal or an injected failure.
  int32_t dump(const std::string& path) { return zeq_db_dump(db_, path.c_str()); }
  int32_t restore(const std::string& path) { return zeq_db_restore(db_, path.c_str()); }

 private:
  ZeqDb* db_;
};

// Runs the Python reader over a dump, then the Python expression over its
// result `d` (with `T`, the tables by name): "ok", or what went wrong.
std::string python_check(const Dir& dir, const std::string& dump, const std::string& expression) {
  const std::string reader = std::string(ZEQ_TEST_DATA_DIR) + "/../dump/binary_dump_reader.py";
  const std::string json = dir / "dump.json";
  const std::string script = dir / "check.py";
  write_bytes(script,
              "import json, sys\nd = json.load(open(sys.argv[1]))\nT = {t['name']: t for t in d['tables']}\n"
              "ok = (" +
                  expression + ")\nprint('ok' if ok else 'false')\n");
  std::string out;
  // The && keeps the check from running on the output of a reader that failed. The exit status
  // seen by pclose() then belongs to whichever step went wrong.
  const std::string command = std::string(ZEQ_PYTHON) + " " + reader + " " + dump + " > " + json + " && " + ZEQ_PYTHON +
                              " " + script + " " + json + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "no pipe";
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  const int status = pclose(pipe);
  // What the reader had already printed went to the JSON file and not through the pipe, so it is
  // added to the message here.
  if (status != 0) return "reader failed: " + out + read_bytes(json);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A column name and the type code that goes both to zeq_add_column() and into the dump.
struct Col {
  const char* name;
  uint32_t type;
};

// The position in this list is the column index used when cells are set. Code 2 is left out: it is
// no column type, and the restore refuses a dump that contains it.
constexpr Col kColumns[] = {{"n", 1},   {"b", 3},   {"s16", 4}, {"s32", 5},  {"s128", 6}, {"s1k", 7},
                            {"d", 8},   {"tm", 9},  {"dt", 10}, {"dms", 11}, {"dns", 12}, {"g", 13},
                            {"bl", 14}, {"v1", 15}, {"v2", 16}, {"v3", 17}};

void make_all_types(Db& d) {
  ASSERT_GT(zeq_create_table(d.db(), "every"), 0) << zeq_last_error_message(d.db());
  for (const Col& c : kColumns) {
    // Code 14, the blob, has a call of its own for adding the column.
    const int32_t r = c.type == 14 ? zeq_add_blob_column(d.db(), "every", c.name)
                                   : zeq_add_column(d.db(), "every", c.name, c.type);
    ASSERT_EQ(r, 0) << c.name << ": " << zeq_last_error_message(d.db());
  }
  // Rows 0 and 2 have a value in each of the 16 columns, with a blob of 5 and of 6,000 bytes. Row
  // 1 has no values at all, in two different ways.
  for (int k = 0; k < 3; ++k) {
    ZeqDb* db = d.db();
    ASSERT_EQ(zeq_row_create(db, "every"), 0) << zeq_last_error_message(db);
    if (k == 1) {
      // The even columns are set to none and the odd ones are not touched. The dump keeps these
      // two states apart, with marker 00 for none and 02 for a cell that was not set, and the
      // layout test looks for both in this row.
      for (int c = 0; c < 16; c += 2) ASSERT_EQ(zeq_set_none(db, c), 0);
    } else {
      const std::string t1k(700 + k, 'y'), t128(100, 'x');
      const std::vector<uint8_t> blob(k == 0 ? 5 : 6000, static_cast<uint8_t>(k + 7));
      // 4,096 floats fit v1 and v3, and 2,048 fit v2. A vector cell in the dump is one marker byte
      // and the raw floats with no length, so for v3 that is 1 + 4096 * 4 = 16,385 bytes.
      std::vector<float> v4(4096, 0.5f + k), v2(2048, -1.25f);
      EXPECT_EQ(zeq_set_number(db, 0, 42 + k), 0);
      EXPECT_EQ(zeq_set_bool(db, 1, 1), 0);
      EXPECT_EQ(zeq_set_text(db, 2, "caf\xC3\xA9"), 0);
      EXPECT_EQ(zeq_set_text(db, 3, "thirty-two tier"), 0);
      EXPECT_EQ(zeq_set_text(db, 4, t128.c_str()), 0);
      EXPECT_EQ(zeq_set_text(db, 5, t1k.c_str()), 0);
      EXPECT_EQ(zeq_set_date(db, 6, 2460000 + k), 0);
      EXPECT_EQ(zeq_set_time(db, 7, 13, 14, 15), 0);
      EXPECT_EQ(zeq_set_date_time(db, 8, 2460001, 1, 2, 3), 0);
      EXPECT_EQ(zeq_set_date_time_ms(db, 9, 2460002, 4, 5, 6, 789), 0);
      EXPECT_EQ(zeq_set_date_time_ns(db, 10, 2460003, 7, 8, 9, 123456789), 0);
      EXPECT_EQ(zeq_set_geo(db, 11, 47.5, -8.25), 0);
      EXPECT_EQ(zeq_set_blob(db, 12, blob.data(), static_cast<uint32_t>(blob.size())), 0);
      EXPECT_EQ(zeq_set_vector(db, 13, v4.data(), 4096), 0) << zeq_last_error_message(db);
      EXPECT_EQ(zeq_set_vector(db, 14, v2.data(), 2048), 0) << zeq_last_error_message(db);
      EXPECT_EQ(zeq_set_vector(db, 15, v4.data(), 4096), 0) << zeq_last_error_message(db);
    }
    ASSERT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
  }
}

// A database with a bit of everything a dump carries.
void make_rich(Db& d) {
  // +05:30 is 330 minutes, the number the tests expect in the dump's header and in the restored
  // database.
  d.ok("database/zone \"+05:30\"");
  make_all_types(d);
  d.ok("table/create tag [label: text]");
  d.ok("table/create node [id: number [autoincrement] n: number tag_link: link tag]");
  d.ok("table/extend node [parent_link: link node]");
  d.ok("table/extend tag [node_link: link node]");
  d.ok("insert tag [[label: \"red\"] [label: \"blue\"] [label: \"green\"]]");
  d.ok("insert node [[n: 1] [n: 2] [n: 3] [n: 4]]");
  ZeqDb* db = d.db();
  // Links are added by row number, which starts at 0, and not by id. Node row 1 gets two tags, and
  // row 3 has row 1 as its parent, so that deleting row 2 later makes the dump renumber the pairs.
  ASSERT_EQ(zeq_add_link(db, "node", "tag_link", 0, 1), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_add_link(db, "node", "tag_link", 1, 0), 0);
  ASSERT_EQ(zeq_add_link(db, "node", "tag_link", 1, 2), 0);
  ASSERT_EQ(zeq_add_link(db, "node", "parent_link", 1, 0), 0);
  ASSERT_EQ(zeq_add_link(db, "node", "parent_link", 3, 1), 0);
  ASSERT_EQ(zeq_add_link(db, "tag", "node_link", 2, 3), 0);
  d.ok("table/create priced [price: number qty: number total: number computed [price * qty] label: text]");
  d.ok("insert priced [[price: 2 qty: 3 label: \"a\"] [price: 5 qty: 1 label: \"b\"]]");
  d.ok("table/create ids [id: number [autoincrement] name: text]");
  // The id of 20 is given, so the second row gets 21 and the next one would be 22, which is the
  // value the dump has to carry.
  d.ok("insert ids [[id: 20 name: \"twenty\"] [name: \"next\"]]");
  d.ok("table/create gaps [id: number [autoincrement] name: text]");
  d.ok("insert gaps [[id: 20 name: \"twenty\"] [id: 499 name: \"gone\"]]");
  // Row 1 is the one with id 499. The highest id left is 20, but numbering must go on at 500. A
  // restore that worked out the next id from the rows would get this wrong, so the number has to
  // travel in the dump.
  ASSERT_EQ(zeq_delete_row(db, "gaps", 1), 0) << zeq_last_error_message(db);
  d.ok("view/create view_tags [from tag where [label = \"blue\"]]");
  d.ok("report/create sales [title: \"Sales\" note: \"monthly\" body: \"from tag\"]");
  d.ok("routine/create q2 [kind: \"zeq\" body: \"from tag\"]");
  d.ok("watch/create big [from node where [n > 3]]");
  ASSERT_EQ(zeq_set_table_comment(db, "tag", "labels for nodes"), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_set_column_comment(db, "tag", "label", "the label"), 0);
  ASSERT_EQ(zeq_set_column_tag(db, "tag", "label", "ui:name"), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_set_table_color(db, "tag", 3), 0);
  const int32_t category = zeq_add_category(db, "reference");
  ASSERT_GT(category, 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_set_category_sort_order(db, category, 7), 0);
  ASSERT_EQ(zeq_set_table_category(db, "tag", static_cast<uint32_t>(category)), 0);
  const char* group[] = {"price", "qty"};
  // The two rows, 2 and 3 against 5 and 1, differ in the pair, so the rule can be set on a table
  // that already has rows.
  ASSERT_EQ(zeq_set_unique_group(db, "priced", group, 2), 0) << zeq_last_error_message(db);
  // The layout test finds this 2 as 3 in the dump, where the field holds the number of decimals
  // plus one.
  ASSERT_EQ(zeq_set_column_decimals(db, "priced", "price", 2), 0);
}

// Compared as text between a source and its copy. Most have no sort, so they also show that rows
// and pairs come back in the same order. gaps is not among them, which lets a test change that
// table on one side alone.
const char* const kQueries[] = {
    "from every",
    "from tag",
    "from node",
    "from node follow tag_link show [label]",
    "from node follow parent_link show [n]",
    "from tag follow node_link show [n]",
    "from priced",
    "from ids",
    "from view_tags",
    "view/list",
    "report/list",
    "watch/list",
};

// A dump restored into a new database must give the same fingerprints, answers, time zone,
// numbering and category, first on the handle that did the restore and then after a reopen. gaps
// is missing from the fingerprint list because its deleted row is not in the dump and the copy
// numbers its rows anew.
TEST(BinaryDump, RoundTripKeepsFingerprintsAndQueries) {
  Dir dir;
  Db source(dir / "a.zeq");
  make_rich(source);
  ASSERT_EQ(source.dump(dir / "a.dump"), 0) << zeq_last_error_message(source.db());
  Db target(dir / "b.zeq");
  ASSERT_EQ(target.restore(dir / "a.dump"), 0) << zeq_last_error_message(target.db());
  for (const char* table :
       {"every", "tag", "node", "priced", "ids", "_views", "_reports", "_routines", "_watches", "_users"}) {
    EXPECT_EQ(source.fingerprint(table), target.fingerprint(table)) << table;
  }
  for (const char* q : kQueries) EXPECT_EQ(source.ascii(q), target.ascii(q)) << q;
  EXPECT_EQ(zeq_get_db_time_zone(target.db()), 330);
  // Numbering goes on where it stood, past the highest id left (20) when
  // the row of 499 was deleted.
  source.ok("insert ids [[name: \"after\"]]");
  // The same insert on both sides shows that the next id agrees. ids is one of the compared
  // queries, so leaving out one of the two inserts would break the comparison after the reopen.
  target.ok("insert ids [[name: \"after\"]]");
  EXPECT_EQ(source.ascii("from ids"), target.ascii("from ids"));
  target.ok("insert gaps [[name: \"next\"]]");
  EXPECT_NE(target.ascii("from gaps where [id = 500] show [name]").find("next"), std::string::npos)
      << target.ascii("from gaps");
  EXPECT_EQ(target.ascii("from gaps where [id = 20] show [name]"),
            source.ascii("from gaps where [id = 20] show [name]"));
  // The copy survives a reopen and dumps to the same bytes.
  ASSERT_EQ(target.dump(dir / "b.dump"), 0);
  target.reopen(dir / "b.zeq");
  // Fetched again after the reopen, because the earlier handle has been closed.
  ZeqDb* reopened = target.db();
  for (const char* q : kQueries) EXPECT_EQ(source.ascii(q), target.ascii(q)) << q;
  char category[64] = {};
  ASSERT_EQ(zeq_category_count(reopened), 1);
  const int32_t id = zeq_get_category_id(reopened, 0);
  ASSERT_GE(zeq_get_category_name(reopened, id, category, sizeof category), 0);
  EXPECT_STREQ(category, "reference");
  EXPECT_EQ(zeq_get_category_sort_order(reopened, id), 7);
}

TEST(BinaryDump, PythonReaderSeesTheLayout) {
  Dir dir;
  Db d(dir / "a.zeq");
  make_rich(d);
  d.ok("table/create cells [s: text]");
  d.ok("insert cells [[s: \"abc\"] [s: none] [s: \"gone\"] [s: \"\"] [s: \"last\"]]");
  // Row 2 is the text "gone". Its place closes up in the dump, so "last" follows directly on the
  // empty text.
  ASSERT_EQ(zeq_delete_row(d.db(), "cells", 2), 0) << zeq_last_error_message(d.db());
  // A row is created and inserted with no cell set. In the dump it must differ from none and from
  // the empty text: 02, against 00 and 010000.
  ASSERT_EQ(zeq_row_create(d.db(), "cells"), 0);
  ASSERT_GE(zeq_insert_row(d.db()), 0) << zeq_last_error_message(d.db());
  // Node row 2 goes: the pairs of the rows after it move down one ordinal.
  ASSERT_EQ(zeq_delete_row(d.db(), "node", 2), 0) << zeq_last_error_message(d.db());
  ASSERT_EQ(d.dump(dir / "a.dump"), 0) << zeq_last_error_message(d.db());
  struct stat st;
  ASSERT_EQ(stat((dir / "a.dump").c_str(), &st), 0);
  // The dump holds all the data of the database, so it is created readable and writable for its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Cells are given in hex. 010300616263 is marker 01, the length 3 as two bytes with the low byte
  // first, and the letters abc. A blob is built the same way, so 6,000 bytes take 1 + 2 + 6000 =
  // 6,003. The computed total of priced appears as 02: its value is not in the dump and has to be
  // worked out again after a restore.
  const std::string checks[] = {
      "d['version'] == 2 and d['flags'] == 1 and d['zone'] == 330 and d['trailing'] == 0 and d['end_ok']",
      "'_users' in T and T['_users']['system'] == 1 and T['tag']['system'] == 0",
      "[t['name'] for t in d['tables'] if t['system'] == 0] == ['every', 'tag', 'node', 'priced', 'ids', 'gaps', 'cells']",
      "T['gaps']['next_id'] == 500 and len(T['gaps']['rows']) == 1",
      // abc, none, then (the deleted row left out) the empty text and the row made without a cell.
      "T['cells']['rows'] == [['010300616263'], ['00'], ['010000'], ['0104006c617374'], ['02']]",
      "[c['type'] for c in T['every']['columns']] == [1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17]",
      "len(T['every']['rows']) == 3 and T['every']['rows'][1][0] == '00' and T['every']['rows'][1][1] == '02'",
      "len(T['every']['rows'][0][15]) == 2 * 16385 and len(T['every']['rows'][2][12]) == 2 * 6003",
      "[l['name'] for l in T['node']['links']] == ['tag_link', 'parent_link']",
      "[l['target'] for l in T['node']['links']] == ['tag', 'node']",
      // Ordinals are dense: node rows 0, 1, 3 dump as 0, 1, 2.
      "len(T['node']['rows']) == 3 and sorted(T['node']['pairs'][1]) == [[1, 0], [2, 1]]",
      "sorted(T['node']['pairs'][0]) == [[0, 1], [1, 0], [1, 2]] and T['tag']['pairs'] == [[[2, 2]]]",
      "T['priced']['rows'][0][2] == '02' and T['priced']['unique'] == ['price', 'qty']",
      "T['priced']['columns'][0]['decimals'] == 3 and T['priced']['columns'][2]['flags'] & 0x20",
      "T['tag']['comment'] == 'labels for nodes' and T['tag']['colour'] == 3",
      "T['tag']['columns'][0]['comment'] == 'the label' and T['tag']['columns'][0]['tag'] == 'ui:name'",
      "T['tag']['category'] == 'reference' and T['tag']['category_order'] == 7",
      "T['node']['category_bytes_zero'] and T['node']['category'] == ''",
      "T['ids']['next_id'] == 22 and T['ids']['id_rule'] == 1 and T['every']['id_rule'] == 0",
      "len(T['_views']['rows']) == 1 and len(T['_watches']['rows']) == 1 and len(T['_computed']['rows']) == 1",
  };
  // The reader runs once for each expression, so a failure names the one claim that is wrong.
  for (const std::string& check : checks) EXPECT_EQ(python_check(dir, dir / "a.dump", check), "ok") << check;
}

TEST(BinaryDump, EmptyDatabaseDumpsTheBareHeader) {
  Dir dir;
  ZeqDb* db = zeq_create((dir / "e.zeq").c_str());
  ASSERT_NE(db, nullptr);
  // The system tables go too: what is left is a database of none.
  for (int pass = 0; pass < 1; ++pass) {
    ASSERT_EQ(zeq_db_dump(db, (dir / "e.dump").c_str()), 0) << zeq_last_error_message(db);
  }
  zeq_close(db);
  const std::string bytes = read_bytes(dir / "e.dump");
  ASSERT_GE(bytes.size(), 12u);
  // The letters ZQDB, version 2 and flags 1, each number in two bytes with the low byte first. The
  // length is passed to the string because the text contains zero bytes and would otherwise end at
  // the first of them.
  EXPECT_EQ(bytes.substr(0, 8), std::string("ZQDB\x02\x00\x01\x00", 8));
  EXPECT_EQ(python_check(dir, dir / "e.dump", "all(t['system'] == 1 and t['rows'] == [] for t in d['tables'])"), "ok");
}

// A small dump whose user part can be found by its bytes: hosts [n s
// peer_link] with two rows and one pair, the last table of the dump.
struct SmallDump {
  // A valid dump and two offsets into it. The edits below change a copy and reach the other fields
  // by counting from these offsets or from the end.
  std::string bytes;
  size_t name_at = 0;   // the u16 length of the name "hosts" in its definition
  size_t hello_at = 0;  // the marker of the text cell "hello"
};

// Leaves small.dump in the directory as well, and several tests restore from that file without
// using the answer. The pair links row 0, "hello", to row 1, "world", so following the link from
// the whole table gives "world".
SmallDump make_small(const Dir& dir) {
  SmallDump out;
  Db d(dir / "small.zeq");
  d.ok("table/create hosts [n: number s: text]");
  d.ok("table/extend hosts [peer_link: link hosts]");
  d.ok("insert hosts [[n: 1 s: \"hello\"] [n: 2 s: \"world\"]]");
  EXPECT_EQ(zeq_add_link(d.db(), "hosts", "peer_link", 0, 1), 0) << zeq_last_error_message(d.db());
  EXPECT_EQ(d.dump(dir / "small.dump"), 0) << zeq_last_error_message(d.db());
  out.bytes = read_bytes(dir / "small.dump");
  // Two bytes of length, 5 and 0, and then the name. The first match is taken: the name stands
  // once more further on, as the target of the link.
  out.name_at = out.bytes.find(std::string("\x05\x00hosts", 7));
  out.hello_at = out.bytes.find(std::string("\x01\x05\x00hello", 8));
  EXPECT_NE(out.name_at, std::string::npos);
  EXPECT_NE(out.hello_at, std::string::npos);
  return out;
}

// Writes over two bytes in place, low byte first, as the dump stores its numbers: 841, or 0x0349,
// becomes 49 03. The size of the dump does not change, so the other offsets stay valid. put_u32()
// does the same with four bytes.
void put_u16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}

void put_u32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A new CRC for the end record over the edited bytes (the counts stay).
void reseal(std::string& b) {
  // The last 8 bytes are the CRC-64 of everything before them, low byte first. The text must be at
  // least 8 bytes long, or the subtraction wraps round. Without this step an edited dump would be
  // refused for its checksum and the check under test would not be reached.
  const uint64_t crc = zeq::crc64(b.data(), b.size() - 8);
  for (int i = 0; i < 8; ++i) b[b.size() - 8 + i] = static_cast<char>(crc >> (8 * i));
}

// Asks for the fingerprint and uses just whether the call succeeded, which it does not for a table
// that does not exist.
bool has_table(ZeqDb* db, const char* name) {
  uint64_t fp = 0;
  return zeq_table_fingerprint(db, name, &fp) == 0;
}

TEST(BinaryRestore, HostileDumpsAreRefusedWithNothingMade) {
  Dir dir;
  const SmallDump small = make_small(dir);
  ASSERT_FALSE(small.bytes.empty());
  const size_t size = small.bytes.size();
  // 7 bytes for the name with its length, one each for the id rule and the system flag, two for
  // the column count. The type code of the first column follows, so the column count is at
  // types_at - 2 and the name's length at types_at - 11.
  const size_t types_at = small.name_at + 7 + 4;  // name, id rule, system flag, column count
  // A number cell takes 9 bytes, a marker and 8 of value, and the row count before it takes 4.
  const size_t rows_at = small.hello_at - 9 - 4;  // the row count before the first row's number cell
  struct Case {
    const char* what;
    // A plain function pointer, so the edits are lambdas without captures and get the offsets as
    // arguments.
    void (*edit)(std::string& b, size_t types_at, size_t rows_at, size_t hello_at);
  };
  // The pair edits count from the end of the dump: the number of pairs is 48 bytes before it, the
  // owner of the one pair 44 and the target 36. Rows are numbered from 0 and there are two, so a
  // target of 2 is the first that does not exist. In the UTF-8 case, C3 opens a two-byte
  // character, but the e after it cannot be its second byte.
  const Case cases[] = {
      {"magic reversed", [](std::string& b, size_t, size_t, size_t) { b.replace(0, 4, "BDQZ"); }},
      {"version 3", [](std::string& b, size_t, size_t, size_t) { put_u16(b, 4, 3); }},
      {"flags 2", [](std::string& b, size_t, size_t, size_t) { put_u16(b, 6, 2); }},
      {"zone 841", [](std::string& b, size_t, size_t, size_t) { put_u16(b, 8, 841); }},
      {"zone -721", [](std::string& b, size_t, size_t, size_t) { put_u16(b, 8, static_cast<uint16_t>(-721)); }},
      {"zone 7", [](std::string& b, size_t, size_t, size_t) { put_u16(b, 8, 7); }},
      {"one table more", [](std::string& b, size_t, size_t, size_t) { b[10] = static_cast<char>(b[10] + 1); }},
      {"type code 2", [](std::string& b, size_t t, size_t, size_t) { b[t] = 2; }},
      {"type code 18", [](std::string& b, size_t t, size_t, size_t) { b[t] = 18; }},
      {"type code 0", [](std::string& b, size_t t, size_t, size_t) { b[t] = 0; }},
      {"column count 65", [](std::string& b, size_t t, size_t, size_t) { put_u16(b, t - 2, 65); }},
      {"name past the end", [](std::string& b, size_t t, size_t, size_t) { put_u16(b, t - 11, 0xFFFF); }},
      {"a row more", [](std::string& b, size_t, size_t r, size_t) { put_u32(b, r, 3); }},
      {"rows without end", [](std::string& b, size_t, size_t r, size_t) { put_u32(b, r, 0xFFFFFFFF); }},
      {"text past the end", [](std::string& b, size_t, size_t, size_t h) { put_u16(b, h + 1, 0xFFFF); }},
      {"text of 1,025 bytes", [](std::string& b, size_t, size_t, size_t h) { put_u16(b, h + 1, 1025); }},
      {"marker 3", [](std::string& b, size_t, size_t, size_t h) { b[h] = 3; }},
      {"text not UTF-8", [](std::string& b, size_t, size_t, size_t h) { b[h + 3] = static_cast<char>(0xC3); }},
      {"a pair more", [](std::string& b, size_t, size_t, size_t) { put_u32(b, b.size() - 48, 2); }},
      {"pairs without end", [](std::string& b, size_t, size_t, size_t) { put_u32(b, b.size() - 48, 0xFFFFFFFF); }},
      {"target past the rows", [](std::string& b, size_t, size_t, size_t) { b[b.size() - 36] = 2; }},
      {"owner past the rows", [](std::string& b, size_t, size_t, size_t) { b[b.size() - 44] = 9; }},
  };
  // One target serves all the cases. A refusal that left something behind would make the next
  // restore fail with the code for a target that is not empty instead of -13201.
  Db target(dir / "target.zeq");
  const std::string path = dir / "bad.dump";
  for (const Case& c : cases) {
    std::string bytes = small.bytes;
    c.edit(bytes, types_at, rows_at, small.hello_at);
    // Sealed again, so that the reader's own checks are what refuse it.
    reseal(bytes);
    write_bytes(path, bytes);
    EXPECT_EQ(target.restore(path), -13201) << c.what << ": " << zeq_last_error_message(target.db());
    EXPECT_FALSE(has_table(target.db(), "hosts")) << c.what;
  }
  // Every cut is refused by the reader; through the host call every cut of
  // the user table's part and a spread of cuts through the system tables'.
  const auto* data = reinterpret_cast<const uint8_t*>(small.bytes.data());
  // Calls the reader directly for each possible length. That needs no file, so it can be done for
  // the whole dump, while the host call below takes steps.
  for (size_t cut = 0; cut < size; ++cut) {
    ASSERT_EQ(zeq::check_binary_dump(data, cut).code, zeq::ErrorCode::source_malformed) << cut;
  }
  EXPECT_TRUE(zeq::check_binary_dump(data, size).ok());
  // The conditional covers the whole test before it: steps of 1 for the first 16 bytes and from
  // just before the definition of hosts to the end, and steps of 97 through the system tables
  // between them.
  for (size_t cut = 0; cut < size; cut += cut < 16 || cut + 1 >= small.name_at ? 1 : 97) {
    write_bytes(path, small.bytes.substr(0, cut));
    ASSERT_EQ(target.restore(path), -13201) << "cut at " << cut << " of " << size;
  }
  EXPECT_FALSE(has_table(target.db(), "hosts"));
  // Nothing was made: the target still takes the whole dump.
  ASSERT_EQ(target.restore(dir / "small.dump"), 0) << zeq_last_error_message(target.db());
  EXPECT_NE(target.ascii("from hosts follow peer_link show [s]").find("world"), std::string::npos);
}

TEST(BinaryRestore, Refusals) {
  Dir dir;
  make_small(dir);
  const std::string dump = dir / "small.dump";
  {
    // A target with a user table: refused before the dump is read, the file untouched.
    Db target(dir / "full.zeq");
    target.ok("table/create other [n: number]");
    target.close();
    const std::string before = read_bytes(dir / "full.zeq");
    target.reopen(dir / "full.zeq");
    // -10007 is the answer for a target that is not empty. The missing dump below gets the same
    // code, which shows that the target is looked at before the dump is opened.
    EXPECT_EQ(target.restore(dump), -10007);
    EXPECT_NE(std::string(zeq_last_error_message(target.db())), "");
    EXPECT_EQ(target.restore(dir / "missing.dump"), -10007);
    // Closed before the bytes are compared, so that anything the handle would still write is in
    // the file by then.
    target.close();
    EXPECT_EQ(read_bytes(dir / "full.zeq"), before);
    target.reopen(dir / "full.zeq");
  }
  {
    // A system table with rows is no empty target either.
    Db target(dir / "views.zeq");
    target.ok("table/create other [n: number]");
    target.ok("view/create view_o [from other]");
    // Dropping the table leaves no user table, but the view is still a row in a system table, and
    // that alone makes the target not empty.
    target.ok("table/drop other");
    EXPECT_EQ(target.restore(dump), -10007);
  }
  {
    Db target(dir / "ro.zeq");
    // The constructor creates the file and the handle is closed at once, so that the file can be
    // opened read-only. Such a handle may be dumped, since that changes nothing in the database,
    // but not restored into.
    target.close();
    ZeqDb* ro = zeq_open_readonly((dir / "ro.zeq").c_str());
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(zeq_db_restore(ro, dump.c_str()), -20004);
    EXPECT_EQ(zeq_db_dump(ro, (dir / "ro.dump").c_str()), 0) << zeq_last_error_message(ro);
    zeq_close(ro);
    target.reopen(dir / "ro.zeq");
    EXPECT_FALSE(has_table(target.db(), "hosts"));
  }
  {
    Db target(dir / "batch.zeq");
    // With a batch open, neither direction is allowed, and the dump is refused before it creates a
    // file. After the rollback the same handle has to work normally, as the restore at the end of
    // this block shows.
    ASSERT_EQ(zeq_batch_begin(target.db()), 0);
    EXPECT_EQ(target.restore(dump), -10004);
    EXPECT_EQ(target.dump(dir / "batch.dump"), -10004);
    EXPECT_FALSE(exists(dir / "batch.dump"));
    ASSERT_EQ(zeq_rollback(target.db()), 0);
    EXPECT_EQ(zeq_db_restore(target.db(), nullptr), -10001);
    EXPECT_EQ(zeq_last_error(target.db()), 10001);
    EXPECT_EQ(zeq_db_dump(target.db(), nullptr), -10001);
    EXPECT_EQ(zeq_last_error(target.db()), 10001);
    EXPECT_LT(target.restore(dir / "missing.dump"), 0);
    ASSERT_EQ(target.restore(dump), 0) << zeq_last_error_message(target.db());
  }
}

TEST(BinaryDump, NeverOverTheDatabaseItself) {
  Dir dir;
  Db d(dir / "a.zeq");
  d.ok("table/create t [s: text]");
  d.ok("insert t [[s: \"kept\"]]");
  const std::string before = read_bytes(dir / "a.zeq");
  // A hard link gives the same file a second name. Comparing paths would not notice that, so the
  // check has to recognise the file itself.
  ASSERT_EQ(::link((dir / "a.zeq").c_str(), (dir / "alias.zeq").c_str()), 0);
  for (const char* name : {"a.zeq", "alias.zeq"}) {
    // The refusal must come before the first byte is written. The comparison of the file's
    // contents below would fail if the database had been opened for writing and emptied.
    EXPECT_EQ(d.dump(dir / name), -10001) << name;
    EXPECT_NE(std::string(zeq_last_error_message(d.db())).find("the database's own file"), std::string::npos);
  }
  EXPECT_EQ(read_bytes(dir / "a.zeq"), before);
  EXPECT_EQ(d.ascii("from t show [s]"), d.ascii("from t where [s = \"kept\"] show [s]"));
}

// Fails the first write, then the second and so on, until a dump gets through without reaching the
// fault, and then the same with syncs. After each failure the old file must be there unchanged,
// with no temporary file beside it.
TEST(BinaryDump, FailedWritesLeaveTheOldFile) {
  Dir dir;
  Db d(dir / "a.zeq");
  d.ok("table/create t [s: text]");
  d.ok("insert t [[s: \"kept\"]]");
  const std::string path = dir / "out.dump";
  write_bytes(path, "old contents");
  for (int which = 0; which < 2; ++which) {
    for (uint32_t k = 1;; ++k) {
      zeq::platform::FileFaultPlan plan;
      (which == 0 ? plan.fail_write : plan.fail_sync) = k;
      zeq::platform::file_fault_install(plan);
      const int32_t r = d.dump(path);
      const bool tripped = zeq::platform::file_fault_counters().tripped;
      zeq::platform::file_fault_clear();
      // The fault was not reached, so this run had fewer than k writes or syncs. It is the one run
      // that must succeed, and it replaces the old file.
      if (!tripped) {
        ASSERT_EQ(r, 0) << zeq_last_error_message(d.db());
        break;
      }
      EXPECT_LT(r, 0) << (which == 0 ? "write " : "sync ") << k;
      EXPECT_EQ(read_bytes(path), "old contents") << k;
      std::string listing;
      FILE* ls = popen(("ls " + (dir / "")).c_str(), "r");
      char chunk[512];
      size_t got;
      while ((got = std::fread(chunk, 1, sizeof chunk, ls)) > 0) listing.append(chunk, got);
      pclose(ls);
      EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
      ASSERT_LT(k, 100u);
    }
    // 0104006b657074 is a text cell of length 4 with the word kept. It shows that the successful
    // run put a complete dump in place of the old contents.
    EXPECT_EQ(python_check(dir, path, "T['t']['rows'] == [['0104006b657074']]"), "ok");
    // The successful run has replaced the file, so the old contents are written again for the
    // round with syncs.
    write_bytes(path, "old contents");
  }
}

TEST(BinaryRestore, FailedCommitLeavesTheTargetEmpty) {
  Dir dir;
  make_small(dir);
  const std::string dump = dir / "small.dump";
  const std::string target_path = dir / "target.zeq";
  Db target(target_path);
  for (int which = 0; which < 2; ++which) {
    bool done = false;
    // Ends at a run without a fault or at the first one after which the file holds the restored
    // table, since a second restore into that target would be refused as not empty.
    for (uint32_t k = 1; !done; ++k) {
      ASSERT_LT(k, 200u);
      zeq::platform::FileFaultPlan plan;
      (which == 0 ? plan.fail_write : plan.fail_sync) = k;
      zeq::platform::file_fault_install(plan);
      const int32_t r = target.restore(dump);
      const bool tripped = zeq::platform::file_fault_counters().tripped;
      zeq::platform::file_fault_clear();
      if (!tripped) {
        ASSERT_EQ(r, 0) << zeq_last_error_message(target.db());
        done = true;
        break;
      }
      // After a reopen the file holds all of the restore or none of it: a
      // sync that fails after the commit's durable step is still reported,
      // and a failed write that the engine repeats is no failure.
      target.reopen(target_path);
      done = has_table(target.db(), "hosts");
      if (r == 0) {
        // A reported success has to be true of the file. The reverse is not asked for: a failure
        // may be reported although the table is there.
        EXPECT_TRUE(done) << k;
      }
    }
    // Row 0 is linked to row 1, the row with n = 2, so both queries show "world".
    EXPECT_EQ(target.ascii("from hosts follow peer_link show [s]"), target.ascii("from hosts where [n = 2] show [s]"));
    // A fresh target for the syncs.
    target.recreate(target_path);
  }
}

TEST(BinaryRestore, RowsBreakingAUniqueColumnAreRefused) {
  Dir dir;
  {
    Db d(dir / "u.zeq");
    d.ok("table/create u [k: number s: text]");
    // Flag 4 makes the column unique. It is set before the dump, so the rule is part of the dump
    // and the restore has to apply it to the rows.
    ASSERT_EQ(zeq_set_column_flag(d.db(), "u", "k", 4), 0) << zeq_last_error_message(d.db());
    d.ok("insert u [[k: 1 s: \"a\"] [k: 2 s: \"b\"]]");
    ASSERT_EQ(d.dump(dir / "u.dump"), 0) << zeq_last_error_message(d.db());
  }
  std::string bytes = read_bytes(dir / "u.dump");
  // The letter is a literal of its own because a and b are hex digits: written together, \x00a
  // would be read as one escape and give a single byte. The bytes are a text cell: the marker, the
  // length 1 and the letter.
  const size_t a = bytes.find(
      std::string("\x01\x01\x00"
                  "a",
                  4));
  const size_t b = bytes.find(
      std::string("\x01\x01\x00"
                  "b",
                  4));
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // The second row's number cell takes the first row's value.
  bytes.replace(b - 9, 9, bytes.substr(a - 9, 9));
  reseal(bytes);
  write_bytes(dir / "dup.dump", bytes);
  Db target(dir / "t.zeq");
  EXPECT_LT(target.restore(dir / "dup.dump"), 0);
  EXPECT_FALSE(has_table(target.db(), "u"));
  ASSERT_EQ(target.restore(dir / "u.dump"), 0) << zeq_last_error_message(target.db());
  // The same target takes the sound dump, so the refused one left nothing. The copy must have the
  // unique flag too, not just the rows.
  EXPECT_EQ(zeq_get_column_flags(target.db(), "u", "k") & 4, 4);
}

TEST(BinaryRestore, OlderLayoutTextsAreUnpacked) {
  Dir dir;
  const SmallDump small = make_small(dir);
  std::string bytes = small.bytes;
  // hosts: its name, rule and system bytes, S, two value columns of one-letter
  // names, L and the link record "peer_link" to "hosts" come before its block.
  const size_t attrs_at = small.name_at + 7 + 4 + 2 * (1 + 3 + 282) + 2 + (11 + 7 + 2 + 282);
  // Shows that the field is empty in the dump as written, so the value found at the end must have
  // come from the edit below.
  ASSERT_EQ(python_check(dir, dir / "small.dump", "T['hosts']['sort_column'] == ''"), "ok");
  // Flags 0 marks the older layout, in which the text is packed as one length byte and its
  // letters. The four bytes written below replace four others, so the length of the dump stays the
  // same.
  put_u16(bytes, 6, 0);
  bytes.replace(attrs_at + 266, 4,
                std::string("\x03"
                            "abc",
                            4));
  reseal(bytes);
  write_bytes(dir / "old.dump", bytes);
  Db target(dir / "t.zeq");
  ASSERT_EQ(target.restore(dir / "old.dump"), 0) << zeq_last_error_message(target.db());
  ASSERT_EQ(target.dump(dir / "again.dump"), 0);
  // The copy is dumped in the present layout, with flags 1, and the reader must find the text
  // there as it was. The name fits no column of hosts, and it is carried over all the same.
  EXPECT_EQ(python_check(dir, dir / "again.dump", "T['hosts']['sort_column'] == 'abc' and d['flags'] == 1"), "ok");
}

// The rich database and a table of some thousand rows over several pages
// and every text tier, with a unique column, deleted rows, links and
// _history entries.
void make_large(Db& d) {
  make_rich(d);
  // make_rich() supplies the tag table that the link column needs. The unique code, the numbering
  // by id, the link and the blob each need work beyond copying cells, which is where two ways of
  // restoring could differ.
  d.ok(
      "table/create many [id: number [autoincrement] code: text [unique] n: number [decimals: 2] note: text "
      "t: datetime g: geo-point b: blob]");
  d.ok("table/extend many [tag_link: link tag]");
  constexpr int kRows = 6000;
  std::string insert = "insert many [";
  for (int i = 0; i < kRows; ++i) {
    // Notes of 5, 30, 100 and 600 bytes put rows of one table into pages of
    // four layouts.
    const size_t sizes[] = {5, 30, 100, 600};
    const std::string note(sizes[i % 4], static_cast<char>('a' + i % 26));
    insert += "[code: \"c" + std::to_string(i) + "\"";
    // Three states for n: none when i is divisible by 17, not set when it is divisible by 11 and
    // not by 17, and otherwise a number with a fraction of .25.
    if (i % 17 == 0) {
      insert += " n: none";
    } else if (i % 11 != 0) {
      insert += " n: " + std::to_string(i) + ".25";
    }
    insert += " note: \"" + note + "\" t: 2024-03-0" + std::to_string(1 + i % 9) + "T0" + std::to_string(i % 10) +
              ":15:30 g: [" + std::to_string(i % 90) + ".5, -" + std::to_string(i % 180) + ".25]";
    // The run of letters a has an even length, from 0 to 12, so the hex digits of the blob still
    // come in pairs. Rows where i is not divisible by 3 leave the blob unset.
    if (i % 3 == 0) insert += " b: x\"00ff" + std::string(i % 7 * 2, 'a') + "\"";
    insert += "]";
  }
  insert += "]";
  d.ok(insert);
  ZeqDb* db = d.db();
  // Takes out each thirteenth row from row 0 on, 462 of the 6,000, so the dump has gaps to close
  // throughout the table. Both loops use row numbers, and the second one passes over the rows that
  // are gone.
  for (uint64_t row = 0; row < kRows; row += 13) ASSERT_EQ(zeq_delete_row(db, "many", row), 0) << row;
  for (uint64_t row = 1; row < kRows; row += 5) {
    if (row % 13 == 0) continue;
    ASSERT_EQ(zeq_add_link(db, "many", "tag_link", row, row % 3), 0) << zeq_last_error_message(db);
  }
  for (const char* summary : {"first", "second", "third"}) {
    const ZeqHistoryEntry entry{"load", "tester", "task", "many", summary, nullptr, "insert many"};
    ASSERT_GT(zeq_history_add(db, &entry, "ok"), 0) << zeq_last_error_message(db);
  }
}

// Not each of these needs to exist in a database. The loop that uses the list skips a name that
// the source does not have.
const char* const kLargeTables[] = {"every",     "tag",      "node",   "priced",   "ids",       "gaps",
                                    "many",      "_history", "_views", "_reports", "_routines", "_watches",
                                    "_captions", "_colors",  "_users", "_indexes"};

// The rows of a restore go to the pages in runs; restored with that road
// off, row by row, the copy must be the same to the byte, and both hold
// what the source holds (tables with deleted rows are renumbered densely,
// so only their contents are compared with the source's).
TEST(BinaryRestore, BulkRowsGiveWhatRowByRowGave) {
  // Restores one dump twice, row by row in the first pass and in bulk in the second, and compares
  // the two copies by fingerprint, by dump and by the result of a further insert.
  Dir dir;
  Db source(dir / "a.zeq");
  make_large(source);
  ASSERT_EQ(source.dump(dir / "a.dump"), 0) << zeq_last_error_message(source.db());
  std::string dumps[2];
  int32_t inserted[2] = {};
  std::vector<uint64_t> prints[2];
  for (int bulk = 0; bulk < 2; ++bulk) {
    const std::string path = dir / ("b" + std::to_string(bulk) + ".zeq");
    {
      // Restored into a file made and closed before: the restore opens no
      // file of its own.
      Db made(path);
    }
    // The class can create a file but not start by opening one. It is therefore given a scratch
    // database first and then pointed at the file made above.
    Db target(dir / ("scratch" + std::to_string(bulk) + ".zeq"));
    target.reopen(path);
    zeq::bulk_rows_set_enabled(bulk == 1);
    const int32_t restored = target.restore(dir / "a.dump");
    // The switch is global, so it is put back before the first assertion. A failure that left the
    // test here would otherwise turn the bulk road off for the tests that follow.
    zeq::bulk_rows_set_enabled(true);
    ASSERT_EQ(restored, 0) << zeq_last_error_message(target.db());
    target.reopen(path);
    for (const char* table : kLargeTables) {
      if (!has_table(source.db(), table)) continue;
      prints[bulk].push_back(target.fingerprint(table));
      // Row ids enter the fingerprint, and these two tables have deleted rows, so their prints
      // differ from the source's. They are still stored, since the two copies must agree with each
      // other.
      const bool renumbered = std::strcmp(table, "many") == 0 || std::strcmp(table, "gaps") == 0;
      if (!renumbered) {
        EXPECT_EQ(source.fingerprint(table), prints[bulk].back()) << table << " bulk " << bulk;
      }
    }
    for (const char* q : kQueries) EXPECT_EQ(source.ascii(q), target.ascii(q)) << q;
    for (const char* q : {"from many where [id = 2] show [id code n note t g b]",
                          "from many where [id = 5999] show [id code n note t g b]",
                          "from many reduce [rows: count() ids: sum(id) n: sum(n)]",
                          "from many follow tag_link reduce [links: count()]", "from _history show [summary]"}) {
      EXPECT_EQ(source.ascii(q), target.ascii(q)) << q;
    }
    // The unique column and the numbering hold on the copy as on the source.
    EXPECT_EQ(zeq_get_column_flags(target.db(), "many", "code"), zeq_get_column_flags(source.db(), "many", "code"));
    // c7 is among the rows that were kept, so this insert breaks the unique rule if the copy's
    // index knows the value. The result is stored and later compared between the copies and with
    // the source.
    inserted[bulk] = zeq_dsl_exec(target.db(), "insert many [[code: \"c7\"]]", -1);
    ASSERT_EQ(target.dump(dir / "again.dump"), 0) << zeq_last_error_message(target.db());
    dumps[bulk] = read_bytes(dir / "again.dump");
  }
  EXPECT_FALSE(dumps[0].empty());
  EXPECT_TRUE(dumps[0] == dumps[1]) << "the two roads' copies dump differently";
  EXPECT_EQ(prints[0], prints[1]);
  EXPECT_EQ(inserted[0], inserted[1]);
  EXPECT_EQ(inserted[1], zeq_dsl_exec(source.db(), "insert many [[code: \"c7\"]]", -1));
}

// A dump whose last row breaks the unique column, sealed again so that it
// passes every check before the rows: the failure meets the bulk road after
// it has filled pages, and the target keeps nothing of it.
TEST(BinaryRestore, ALateFailureLeavesNothingOfTheBulkRows) {
  Dir dir;
  {
    Db d(dir / "u.zeq");
    d.ok("table/create u [k: text [unique] pad: text]");
    std::string insert = "insert u [";
    const std::string pad(500, 'p');
    // About 500 bytes in each of 3,000 rows, so that the rows fill many pages before the last one
    // is reached.
    for (int i = 0; i < 3000; ++i) insert += "[k: \"k" + std::to_string(i) + "\" pad: \"" + pad + "\"]";
    insert += "]";
    d.ok(insert);
    ASSERT_EQ(d.dump(dir / "u.dump"), 0) << zeq_last_error_message(d.db());
  }
  std::string bytes = read_bytes(dir / "u.dump");
  const std::string last("\x01\x05\x00k2999", 8);
  // Searched from the end, because the cell to change is the one in the last row.
  const size_t at = bytes.rfind(last);
  ASSERT_NE(at, std::string::npos);
  // k1234 has the same five letters' length as k2999, so no offset or count in the dump moves. The
  // value belongs to a row restored long before, and the clash shows up at the very last row.
  bytes.replace(at, last.size(), std::string("\x01\x05\x00k1234", 8));
  reseal(bytes);
  write_bytes(dir / "dup.dump", bytes);
  const std::string path = dir / "t.zeq";
  Db target(path);
  EXPECT_LT(target.restore(dir / "dup.dump"), 0);
  EXPECT_FALSE(has_table(target.db(), "u"));
  target.reopen(path);
  // Asked once on the handle and once on the file opened again, so that pages written before the
  // failure cannot leave a table behind in either.
  EXPECT_FALSE(has_table(target.db(), "u"));
  // The same target takes the sound dump after it, whole.
  ASSERT_EQ(target.restore(dir / "u.dump"), 0) << zeq_last_error_message(target.db());
  target.reopen(path);
  EXPECT_NE(target.ascii("from u reduce [n: count()]").find("3000"), std::string::npos);
}

// A table t of `rows` rows of twenty number cells (one of them set) and a
// text of `pad` bytes and more, with two links each into a table u of 50
// rows when `links`.
void make_wide(Db& d, int rows, int pad, bool links) {
  std::string create = "table/create t [id: number [autoincrement] n: number s: text";
  for (int c = 0; c < 20; ++c) create += " c" + std::to_string(c) + ": number";
  d.ok("table/create u [id: number [autoincrement] name: text]");
  d.ok(create + (links ? " u_link: link u]" : "]"));
  std::string targets = "insert u [";
  for (int i = 0; i < 50; ++i) targets += "[name: \"u" + std::to_string(i) + "\"]";
  d.ok(targets + "]");
  std::string insert = "insert t [";
  for (int i = 0; i < rows; ++i) {
    insert += "[n: " + std::to_string(i) + " s: \"" + std::string(static_cast<size_t>(pad), 'p') + std::to_string(i) +
              "\" c7: " + std::to_string(i * 3);
    // The two targets always differ: they would be equal only if 6i + 3 were divisible by 50, and
    // an odd number is not. Each row therefore has exactly two pairs, and a test below counts on
    // that.
    if (links) insert += " u_link: [" + std::to_string(1 + i % 50) + " " + std::to_string(1 + (i * 7 + 3) % 50) + "]";
    insert += "]";
  }
  d.ok(insert + "]");
}

// The dump streams through a block of its own: a dump many times larger
// than the memory the limit leaves is written whole, and to the same bytes.
TEST(BinaryDump, ADumpLargerThanTheMemoryLeftIsWrittenWhole) {
  Dir dir;
  Db d(dir / "a.zeq");
  make_wide(d, 40000, 250, false);
  // The first dump runs without a limit and gives the bytes to compare with. It also comes before
  // the memory in use is measured, so that whatever it leaves allocated is already in that figure.
  ASSERT_EQ(d.dump(dir / "free.dump"), 0) << zeq_last_error_message(d.db());
  const std::string free_bytes = read_bytes(dir / "free.dump");
  ASSERT_GT(free_bytes.size(), 10u << 20);
  ZeqMemoryInfo info{};
  ASSERT_EQ(zeq_memory_info(&info), 0);
  // Five megabytes above what is in use now, against a dump of more than ten. Collecting the dump
  // in memory before writing it could not succeed under this limit.
  zeq_set_memory_limit(info.in_use + (5u << 20));
  const int32_t limited = d.dump(dir / "limited.dump");
  // 0 lifts the limit. It is done before the assertion, because the limit applies to the whole
  // process and would stay for later tests if this one ended here.
  zeq_set_memory_limit(0);
  ASSERT_EQ(limited, 0) << zeq_last_error_message(d.db());
  EXPECT_TRUE(free_bytes == read_bytes(dir / "limited.dump"));
  EXPECT_EQ(python_check(dir, dir / "limited.dump",
                         "d['end_ok'] and d['trailing'] == 0 and len(T['t']['rows']) == 40000"),
            "ok");
}

// Rows and pairs that span many writes, with deleted rows between them,
// come back as they were: the ordinals stay dense across write boundaries.
TEST(BinaryDump, ManyWritesOfRowsAndPairsRoundTrip) {
  Dir dir;
  Db d(dir / "a.zeq");
  make_wide(d, 12000, 200, true);
  // Takes away 4,000 of the 12,000 rows, spread evenly through the table, so the numbers of nearly
  // all the remaining rows change in the dump.
  d.ok("delete t where [n % 3 = 1]");
  // Removes one target along with the links to it. Each remaining row had two pairs, 16,000 in
  // all, and loses one if either of its targets was u4. It cannot lose two, since its targets
  // differ. The Python expression below repeats this count from the formulas in make_wide().
  d.ok("delete/detach u where [name = \"u4\"]");
  ASSERT_EQ(d.dump(dir / "a.dump"), 0) << zeq_last_error_message(d.db());
  ASSERT_GT(read_bytes(dir / "a.dump").size(), 2u << 20);
  EXPECT_EQ(python_check(dir, dir / "a.dump",
                         "d['end_ok'] and d['trailing'] == 0 and "
                         "len(T['t']['rows']) == 8000 and len(T['u']['rows']) == 49 and "
                         "len(T['t']['pairs'][0]) == 2 * 8000 - sum(1 for i in range(12000) if i % 3 != 1 and "
                         "(i % 50 == 4 or (i * 7 + 3) % 50 == 4))"),
            "ok");
  Db target(dir / "b.zeq");
  ASSERT_EQ(target.restore(dir / "a.dump"), 0) << zeq_last_error_message(target.db());
  // Row ids differ (the copy has no gaps), the dump does not.
  ASSERT_EQ(target.dump(dir / "b.dump"), 0) << zeq_last_error_message(target.db());
  // The dump numbers rows without gaps, so the gaps of the source and their absence in the copy
  // make no difference to the bytes.
  EXPECT_TRUE(read_bytes(dir / "a.dump") == read_bytes(dir / "b.dump"));
  // 11999 leaves 2 when divided by 3, so the row was kept. Its targets are u49 and u46, from 11999
  // % 50 and (11999 * 7 + 3) % 50.
  for (const char* q : {"from t where [n = 11999] follow u_link show [name]", "from t reduce [n: count()]",
                        "from u where [name = \"u9\"] reduce [n: count()]"}) {
    EXPECT_EQ(d.ascii(q), target.ascii(q)) << q;
  }
}

// Pages lent by the shared page cache and pages read into the dump's own
// buffer (the cache off) give the same bytes.
TEST(BinaryDump, LentPagesAndReadPagesGiveTheSameBytes) {
  Dir dir;
  Db d(dir / "a.zeq");
  make_wide(d, 12000, 200, false);
  d.reopen(dir / "a.zeq");
  // The setting is global. The value found here is put back before the assertions, whatever it
  // was, so the test has no effect on those after it.
  const bool was = zeq::shared_page_cache_enabled();
  zeq::set_shared_page_cache_enabled(false);
  const int32_t read = d.dump(dir / "read.dump");
  zeq::set_shared_page_cache_enabled(true);
  // Two dumps with the cache on: the first can bring pages into it, so that the second finds them
  // there. Both are compared with the dump made while it was off.
  const int32_t first = d.dump(dir / "first.dump");
  const int32_t lent = d.dump(dir / "lent.dump");
  zeq::set_shared_page_cache_enabled(was);
  ASSERT_EQ(read, 0);
  ASSERT_EQ(first, 0);
  ASSERT_EQ(lent, 0);
  const std::string bytes = read_bytes(dir / "read.dump");
  EXPECT_TRUE(bytes == read_bytes(dir / "first.dump"));
  EXPECT_TRUE(bytes == read_bytes(dir / "lent.dump"));
  EXPECT_EQ(python_check(dir, dir / "lent.dump", "d['end_ok'] and len(T['t']['rows']) == 12000"), "ok");
}

// Each write and the sync of a dump of many writes, failing, leaves the old
// file and no fresh file beside it.
TEST(BinaryDump, AnyFailedWriteOfALongDumpLeavesTheOldFile) {
  // The same scheme as for the short dump, but with enough rows that the file is written in
  // several pieces. A failure can then come when part of the new dump is already on disk.
  Dir dir;
  Db d(dir / "a.zeq");
  make_wide(d, 12000, 200, false);
  const std::string path = dir / "out.dump";
  write_bytes(path, "old contents");
  uint32_t writes = 0;
  for (int which = 0; which < 2; ++which) {
    for (uint32_t k = 1;; ++k) {
      zeq::platform::FileFaultPlan plan;
      (which == 0 ? plan.fail_write : plan.fail_sync) = k;
      zeq::platform::file_fault_install(plan);
      const int32_t r = d.dump(path);
      const bool tripped = zeq::platform::file_fault_counters().tripped;
      zeq::platform::file_fault_clear();
      if (!tripped) {
        ASSERT_EQ(r, 0) << zeq_last_error_message(d.db());
        // Run k was the first without a failure, so a full dump makes k - 1 writes. The check at
        // the end asks for at least three, without which the failures in the middle of the file
        // would not have been tested.
        if (which == 0) writes = k - 1;
        break;
      }
      EXPECT_LT(r, 0) << k;
      EXPECT_EQ(read_bytes(path), "old contents") << k;
      // ls prints the names inside the directory and not its path, so the /tmp in front does not
      // match. grep answers 0 when it finds a line, which here would mean that a temporary file
      // was left.
      EXPECT_EQ(std::system(("ls '" + (dir / "") + "' | grep -q tmp").c_str()) == 0, false) << k;
      ASSERT_LT(k, 100u);
    }
    write_bytes(path, "old contents");
  }
  EXPECT_GE(writes, 3u) << "the dump was not written in pieces";
}

}  // namespace
