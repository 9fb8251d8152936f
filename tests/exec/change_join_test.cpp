// change through attach: the rows of t get values from the rows of u they
// are joined with, beside sqlite3's UPDATE ... FROM on random tables; a row
// of t matched twice (12609, nothing changed); a where over the joined row;
// no match; a unique clash changing nothing; a link column set through the
// join; inside a batch rolled back; each allocation refused and each write
// and sync failed in turn.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "platform/file.h"
#include "storage/file_test_support.h"
#include "support/oracles.h"
#include "table/refusal_support.h"
#include "zeq.h"
#include "support/sqlite.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

// id, k, x, s; -1 / "<none>" for none.
using Row = std::tuple<int64_t, int64_t, int64_t, std::string>;
// Both readers, JoinDb::rows and Lite::rows, turn a null text into this marker and a null number
// into -1, so the two maps compare with plain ==. It holds as long as test data keeps to other
// texts and non-negative numbers.
const std::string kNone = "<none>";

// One statement's outcome. The message is copied into a string straight after the call, so
// statements run later do not alter what a test compares.
struct Ran {
  // The number of rows written or found, or a negated error code such as -12609.
  int32_t result;
  std::string message;
};

// A fresh database file with tables tag, t and u. The members initialise in declaration order, dir
// then path then db, and each needs the one before it. The destructor body closes the handle
// before dir is destroyed.
struct JoinDb {
  ScratchDir dir;
  std::string path = dir.file("join.zeq");
  // Tests close this handle and assign a reopened one. The destructor closes whichever handle is
  // current, so a test that closes it must put a new one in its place.
  ZeqDb* db = zeq_create(path.c_str());
  // With unique_x the values of x must differ between rows. The tag rows 1, 2 and 3 are inserted
  // for both forms, so a link to tag 7 names a row that does not exist.
  explicit JoinDb(bool unique_x = false) {
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(run("table/create tag [id: number label: text]").result, 0) << zeq_last_error_message(db);
    const std::string t = std::string("table/create t [id: number k: number x: number s: text tag_link: link tag") +
                          (unique_x ? " unique [x]]" : "]");
    EXPECT_EQ(run(t).result, 0) << zeq_last_error_message(db);
    EXPECT_EQ(run("table/create u [id: number k: number y: number z: text]").result, 0) << zeq_last_error_message(db);
    EXPECT_EQ(run("insert tag [[id: 1 label: \"a\"] [id: 2 label: \"b\"] [id: 3 label: \"c\"]]").result, 3);
  }
  ~JoinDb() { zeq_close(db); }
  // Runs with no output buffer and a last argument of 0, so the change is kept. The preview in
  // CountsRenderingAndTheWrittenTable passes a buffer and 1 instead.
  Ran run(const std::string& text) {
    const int32_t r = dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(db), text.data(),
                                      static_cast<int32_t>(text.size()), nullptr, 0, 0);
    return Ran{r, zeq_last_error_message(db)};
  }
  // Reads from the row that the last zeq_read_row made current, so a caller must position first. A
  // nonzero state means there is no value and gives -1.
  int64_t number(int32_t column) {
    double v = 0;
    int32_t state = 0;
    EXPECT_EQ(zeq_get_number(db, column, &v, &state), 0) << zeq_last_error_message(db);
    return state == 0 ? static_cast<int64_t>(v) : -1;
  }
  // Walks row numbers from 0 until zeq_read_row answers nonzero. Columns are read by position: 0
  // is id, 1 k, 2 x and 3 s. Keying by id makes the comparison independent of the order in which
  // rows are stored. The walk moves the current row.
  std::map<int64_t, Row> rows() {
    std::map<int64_t, Row> out;
    for (uint64_t r = 0; zeq_read_row(db, "t", r) == 0; ++r) {
      // The longest text a change puts into s comes from u.z in fill_random: two characters plus
      // at most 39 more, 41 in all, which fits.
      char text[64];
      int32_t state = 0;
      EXPECT_GE(zeq_get_text(db, 3, text, sizeof text, &state), 0);
      const int64_t id = number(0);
      out[id] = Row{id, number(1), number(2), state == 0 ? std::string(text) : kNone};
    }
    return out;
  }
  // The ids of the tags that the t row with this id links to. Links come back as row numbers of
  // tag, so each target is read and its id column taken, which lets tests compare with the ids
  // they wrote in statements.
  std::set<int64_t> links(int64_t id) {
    const int64_t source = zeq_find_row_by_id(db, "t", static_cast<uint64_t>(id));
    EXPECT_GE(source, 0) << id;
    uint64_t targets[8];
    const int32_t n = zeq_get_links(db, "t", "tag_link", source, targets, 8);
    EXPECT_GE(n, 0) << zeq_last_error_message(db);
    std::set<int64_t> ids;
    // A negative n has already failed the expectation above. The loop then does not run and the
    // set stays empty.
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(zeq_read_row(db, "tag", targets[i]), 0);
      ids.insert(number(0));
    }
    return ids;
  }
};

#if ZEQ_HAVE_SQLITE3
// The sqlite side of the comparison, with the same columns for t and u but without tag_link, which
// the compared statements do not touch.
struct Lite : testing::SqliteDb {
  Lite() {
    exec("create table t(id integer primary key, k integer, x integer, s text)");
    exec("create table u(id integer primary key, k integer, y integer, z text)");
  }
  std::map<int64_t, Row> rows() {
    std::map<int64_t, Row> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select id, k, x, s from t", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto num = [&](int c) { return sqlite3_column_type(st, c) == SQLITE_NULL ? -1 : sqlite3_column_int64(st, c); };
      // sqlite3_column_text gives a null pointer for NULL, and its text lasts only until the next
      // step or finalize, so the line below copies it into the Row at once.
      const unsigned char* s = sqlite3_column_text(st, 3);
      out[num(0)] = Row{num(0), num(1), num(2), s == nullptr ? kNone : reinterpret_cast<const char*>(s)};
    }
    // An unfinalized statement would keep sqlite3_close from closing the database.
    sqlite3_finalize(st);
    return out;
  }
};
#endif

// t rows 1..n with keys that repeat and miss; u rows with distinct keys, so
// that no row of t is matched twice (sqlite would then pick one).
void fill_random(JoinDb& d, std::mt19937& rng, uint32_t t_rows, uint32_t u_rows, std::vector<std::string>* sql) {
  // The same random draws go into one zeq insert and into separate sqlite inserts collected in
  // sql, which the caller must run. Both sides then start from identical rows.
  std::string zt = "insert t [";
  for (uint32_t i = 1; i <= t_rows; ++i) {
    // Keys range over 0 to 29 while u holds fewer than 30 of them, so some rows of t find no
    // partner and others share one.
    const int64_t k = static_cast<int64_t>(rng() % 30);
    const int64_t x = static_cast<int64_t>(rng() % 100);
    const std::string s = "s" + std::to_string(rng() % 5);
    zt += "[id: " + std::to_string(i) + " k: " + std::to_string(k) + " x: " + std::to_string(x) + " s: \"" + s + "\"]";
    sql->push_back("insert into t values(" + std::to_string(i) + "," + std::to_string(k) + "," + std::to_string(x) +
                   ",'" + s + "')");
  }
  ASSERT_EQ(d.run(zt + "]").result, static_cast<int32_t>(t_rows)) << d.run("").message;
  std::vector<int64_t> keys;
  for (int64_t k = 0; k < 30; ++k) keys.push_back(k);
  // Shuffling the 30 keys and taking the first u_rows gives distinct keys in random order. u_rows
  // must therefore not exceed 30.
  std::shuffle(keys.begin(), keys.end(), rng);
  std::string zu = "insert u [";
  for (uint32_t i = 1; i <= u_rows; ++i) {
    const int64_t y = static_cast<int64_t>(rng() % 200);
    // About one row in four has no z. The step with where [u.z = none] needs such rows to have
    // something to change.
    const bool none = rng() % 4 == 0;
    const std::string z = "z" + std::to_string(rng() % 7) + std::string(rng() % 40, 'w');
    zu += "[id: " + std::to_string(i) + " k: " + std::to_string(keys[i - 1]) + " y: " + std::to_string(y) +
          " z: " + (none ? std::string("none") : "\"" + z + "\"") + "]";
    sql->push_back("insert into u values(" + std::to_string(i) + "," + std::to_string(keys[i - 1]) + "," +
                   std::to_string(y) + "," + (none ? std::string("null") : "'" + z + "'") + ")");
  }
  ASSERT_EQ(d.run(zu + "]").result, static_cast<int32_t>(u_rows)) << d.run("").message;
}

// The steps build on each other: each statement runs on the rows the previous one left, so x and s
// drift away from the inserted values while both engines must stay equal.
TEST(ChangeJoin, BesideSqliteUpdateFrom) {
#if !ZEQ_HAVE_SQLITE3
  GTEST_SKIP() << oracles::kNoSqlite3;
#else
  struct Step {
    const char* zeq;
    const char* sql;
  } steps[] = {
      {"change/all t [x: u.y] from t attach u [t.k = u.k]", "update t set x = u.y from u where t.k = u.k"},
      {"change t [x: u.y + t.x s: u.z] from t attach u [t.k = u.k] where [u.y > 50]",
       "update t set x = u.y + t.x, s = u.z from u where t.k = u.k and u.y > 50"},
      {"change t [s: \"low\"] from t attach u [t.k = u.k] where [t.x < 60 and u.id > 3]",
       "update t set s = 'low' from u where t.k = u.k and t.x < 60 and u.id > 3"},
      {"change t [x: u.y + 1 s: u.z] from t attach u [u.k = t.k] where [u.z = none]",
       "update t set x = u.y + 1, s = u.z from u where u.k = t.k and u.z is null"},
      {"change/all t [x: t.x * 2] from t attach u [t.k = u.k]", "update t set x = t.x * 2 from u where t.k = u.k"},
  };
  // Seed 1 gives 27 rows of t and 11 of u, seed 6 gives 62 and 26. More seeds would need care:
  // seed 8 would ask for 32 distinct keys out of 30.
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    JoinDb d;
    Lite lite;
    std::vector<std::string> sql;
    fill_random(d, rng, 20 + seed * 7, 8 + seed * 3, &sql);
    for (const std::string& q : sql) lite.exec(q);
    // A difference here lies in the fill, and would make the later comparisons meaningless.
    ASSERT_EQ(d.rows(), lite.rows());
    for (const Step& s : steps) {
      const Ran r = d.run(s.zeq);
      EXPECT_GE(r.result, 0) << s.zeq << ": " << r.message;
      lite.exec(s.sql);
      // sqlite3_changes counts rows the UPDATE wrote even when the new value equals the old one.
      // The result of change must count the same way, as when s is already "low".
      EXPECT_EQ(r.result, sqlite3_changes(lite.db)) << s.zeq;
      EXPECT_EQ(d.rows(), lite.rows()) << "seed " << seed << ": " << s.zeq;
    }
    const std::map<int64_t, Row> committed = d.rows();
    // Closing and opening again makes the rows come from the file and not from the old handle's
    // memory.
    zeq_close(d.db);
    d.db = zeq_open(d.path.c_str());
    ASSERT_NE(d.db, nullptr);
    EXPECT_EQ(d.rows(), committed) << "what was committed reads back";
  }
#endif
}

// t: rows 1-4 with keys 1, 2, 2, 3; u: keys 1, 2, 9.
void fill_small(JoinDb& d) {
  // Joined on k, rows 1, 2 and 3 of t find a partner and get y values 100, 200 and 200. Row 4 and
  // the u row with key 9 stay unmatched, so a change without a where answers 3.
  ASSERT_EQ(d.run("insert t [[id: 1 k: 1 x: 10 s: \"a\"] [id: 2 k: 2 x: 20 s: \"b\"] [id: 3 k: 2 x: 30 s: \"c\"] "
                  "[id: 4 k: 3 x: 40 s: \"d\"]]")
                .result,
            4);
  ASSERT_EQ(
      d.run("insert u [[id: 1 k: 1 y: 100 z: \"one\"] [id: 2 k: 2 y: 200 z: \"two\"] [id: 3 k: 9 y: 900]]").result, 3);
}

TEST(ChangeJoin, RowMatchedTwiceIsRefusedAndNothingChanges) {
  JoinDb d;
  fill_small(d);
  // These two inserts give key 3 two partners, so the t row with id 4 is matched by both u rows 4
  // and 5.
  ASSERT_EQ(d.run("insert u [id: 4 k: 3 y: 300]").result, 1);
  ASSERT_EQ(d.run("insert u [id: 5 k: 3 y: 301]").result, 1);
  const auto before = d.rows();
  const Ran r = d.run("change/all t [x: u.y s: \"changed\"] from t attach u [t.k = u.k]");
  EXPECT_EQ(r.result, -12609);
  // The message counts rows from 0, so its row 3 is the row with id 4.
  EXPECT_EQ(r.message,
            "change_ambiguous_match: row 3 of the table was matched by two rows of the attached table, so there is no "
            "one value to write — narrow the attach condition or the where");
  EXPECT_EQ(d.rows(), before);
  // A where that keeps one of the two rows makes the change good again.
  EXPECT_EQ(d.run("change t [x: u.y] from t attach u [t.k = u.k] where [u.id != 5]").result, 4);
  EXPECT_EQ(std::get<2>(d.rows()[4]), 300);
}

TEST(ChangeJoin, CountsRenderingAndTheWrittenTable) {
  JoinDb d;
  fill_small(d);
  // A where that no joined row passes is a success with 0 rows, not an error.
  EXPECT_EQ(d.run("change t [x: u.y] from t attach u [t.k = u.k] where [u.y > 100000]").result, 0);
  // Rows 2 and 3 of t share the same u row. The where on t.x picks row 3 alone, so it gets 200 and
  // row 2 keeps 20.
  EXPECT_EQ(d.run("change t [x: u.y] from t attach u [t.k = u.k] where [t.x = 30]").result, 1);
  EXPECT_EQ(std::get<2>(d.rows()[3]), 200);
  EXPECT_EQ(std::get<2>(d.rows()[2]), 20) << "the where chose one joined row";
  // The set-words name the attached table: its rows are written.
  EXPECT_EQ(d.run("change u [z: t.s] from t attach u [t.k = u.k] where [t.id = 1]").result, 1);
  EXPECT_EQ(d.run("from u where [z = \"a\"]").result, 1);
  // A preview renders the changed rows of the target and keeps nothing.
  const auto kept = d.rows();
  std::string out(8192, '\0');
  const std::string text = "change t [s: u.z] from t attach u [t.k = u.k] where [t.id = 2]";
  // The last argument of 1 asks for a preview: the changed row is rendered into out and the table
  // must read as before.
  const int32_t n = dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(d.db), text.data(),
                                    static_cast<int32_t>(text.size()), out.data(), static_cast<uint32_t>(out.size()),
                                    1);
  EXPECT_EQ(n, 1) << zeq_last_error_message(d.db);
  EXPECT_NE(out.find("two"), std::string::npos) << out.c_str();
  EXPECT_EQ(out.find("one"), std::string::npos) << out.c_str();
  EXPECT_EQ(d.rows(), kept);
  // A value that does not fit the column.
  const Ran bad = d.run("change/all t [x: u.z] from t attach u [t.k = u.k]");
  EXPECT_EQ(bad.result, -11401);
  EXPECT_EQ(bad.message,
            "change: a patched value does not fit its column — a wrong type (convert it explicitly: to-number / "
            "to-date / to-datetime) or text over 1024 bytes (longer content belongs in a blob column)");
  EXPECT_EQ(d.rows(), kept);
}

TEST(ChangeJoin, LinkFormAndLeftRefused) {
  JoinDb d;
  fill_small(d);
  // attach/left is refused before any row is read: its unmatched rows
  // have no values to write.
  const auto before = d.rows();
  EXPECT_EQ(d.run("change/all t [x: u.y] from t attach/left u [t.k = u.k]").result, -12607);
  EXPECT_EQ(d.rows(), before);
  // Along a link: each t row with its linked tags.
  ASSERT_EQ(d.run("change t [tag_link: 3] where [id = 1]").result, 1);
  ASSERT_EQ(d.run("change t [tag_link: 1] where [id = 2]").result, 1);
  // With no condition, attach tag follows the link column. Row 1 takes label "c" from tag 3, row 2
  // takes "a" from tag 1, and rows 3 and 4 have no links, which gives 2.
  EXPECT_EQ(d.run("change/all t [s: tag.label] from t attach tag").result, 2) << d.run("").message;
  EXPECT_EQ(std::get<3>(d.rows()[1]), "c");
  EXPECT_EQ(std::get<3>(d.rows()[2]), "a");
  EXPECT_EQ(std::get<3>(d.rows()[3]), "c") << "a row without links is not joined";
}

TEST(ChangeJoin, UniqueClashChangesNothing) {
  JoinDb d(true);
  fill_small(d);
  const auto before = d.rows();
  // Rows 2 and 3 both get 200.
  const Ran r = d.run("change/all t [x: u.y] from t attach u [t.k = u.k]");
  EXPECT_EQ(r.result, -10003);
  EXPECT_EQ(r.message,
            "change: the new value of a unique column (x) is already held by another row (or by two of the changed "
            "rows) — nothing was changed");
  EXPECT_EQ(d.rows(), before);
  // A value held by a row the change leaves alone.
  const Ran held = d.run("change t [x: 40] from t attach u [t.k = u.k] where [u.id = 1]");
  // Only t row 1 is joined here, and 40 is already the x of row 4. The clash check must therefore
  // look beyond the rows being changed.
  EXPECT_EQ(held.result, -10003);
  EXPECT_EQ(d.rows(), before);
  // The new values are 110, 220 and 230, distinct from one another and from the untouched 40, so
  // the same join now passes.
  EXPECT_EQ(d.run("change/all t [x: u.y + t.x] from t attach u [t.k = u.k]").result, 3);
}

TEST(ChangeJoin, LinkColumnsThroughAttach) {
  JoinDb d;
  fill_small(d);
  // Row 4 has no partner in u. Giving it links beforehand shows whether the join reaches a row it
  // should leave alone.
  ASSERT_EQ(d.run("change t [tag_link: [1 3]] where [id = 4]").result, 1);
  // A link column and a plain column are set by one statement, so both kinds of write have to land
  // together.
  EXPECT_EQ(d.run("change/all t [tag_link: 2 x: u.y] from t attach u [t.k = u.k]").result, 3);
  for (const int64_t id : {1, 2, 3}) EXPECT_EQ(d.links(id), (std::set<int64_t>{2})) << id;
  EXPECT_EQ(d.links(4), (std::set<int64_t>{1, 3})) << "an unmatched row keeps its links";
  EXPECT_EQ(std::get<2>(d.rows()[1]), 100);
  // An empty block removes the links. Key 2 selects t rows 2 and 3, and row 1 keeps tag 2.
  EXPECT_EQ(d.run("change t [tag_link: []] from t attach u [t.k = u.k] where [u.k = 2]").result, 2);
  EXPECT_TRUE(d.links(2).empty());
  EXPECT_TRUE(d.links(3).empty());
  EXPECT_EQ(d.links(1), (std::set<int64_t>{2}));
  // No tag has id 7, so the change is refused and the earlier link to tag 2 must survive.
  const Ran missing = d.run("change/all t [tag_link: 7] from t attach u [t.k = u.k]");
  EXPECT_EQ(missing.result, -11503) << missing.message;
  EXPECT_EQ(d.links(1), (std::set<int64_t>{2}));
}

TEST(ChangeJoin, InsideABatchRolledBack) {
  JoinDb d;
  fill_small(d);
  const auto before = d.rows();
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  EXPECT_EQ(d.run("change/all t [x: u.y s: u.z] from t attach u [t.k = u.k]").result, 3);
  EXPECT_EQ(std::get<3>(d.rows()[3]), "two") << "the batch sees its own change";
  EXPECT_EQ(d.run("change/all t [tag_link: 1] from t attach u [t.k = u.k]").result, 3);
  EXPECT_EQ(d.links(2), (std::set<int64_t>{1}));
  // Key 1 now has two partners, u rows 1 and 6, which makes the next change ambiguous.
  ASSERT_EQ(d.run("insert u [id: 6 k: 1 y: 5]").result, 1);
  // The refused statement does not end the batch: the rollback after it still answers 0 and undoes
  // the earlier changes.
  EXPECT_EQ(d.run("change/all t [x: u.y] from t attach u [t.k = u.k]").result, -12609);
  EXPECT_EQ(zeq_rollback(d.db), 0);
  EXPECT_EQ(d.rows(), before);
  EXPECT_TRUE(d.links(2).empty());
  // And committed in a batch of its own.
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  // The answer 3 also shows that the rollback removed u row 6. Had it stayed, t row 1 would be
  // matched twice and the answer would be -12609.
  EXPECT_EQ(d.run("change/all t [x: u.y] from t attach u [t.k = u.k]").result, 3);
  EXPECT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  zeq_close(d.db);
  d.db = zeq_open(d.path.c_str());
  EXPECT_EQ(std::get<2>(d.rows()[2]), 200);
}

TEST(ChangeJoin, EachRefusedAllocationAnswersACodeAndLeavesTheTable) {
  JoinDb d;
  fill_small(d);
  std::map<int64_t, Row> before;
  std::set<int64_t> links_before;
  // x is computed from its own old value, so a change applied twice would show: row 1 goes from 10
  // to 110, and a second pass would make it 210.
  const std::string text = "change/all t [x: t.x + u.y s: u.z tag_link: [1 2]] from t attach u [t.k = u.k]";
  const uint32_t runs = refusal::each_refusal_around(
      [&] {
        before = d.rows();
        links_before = d.links(2);
      },
      [&] {
        return dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(d.db), text.data(), static_cast<int32_t>(text.size()),
                               nullptr, 0, 0);
      },
      [&] {
        // Reopened, so that the file is what is compared and the handle's
        // kept buffers and row-map versions start afresh every run.
        zeq_close(d.db);
        d.db = zeq_open(d.path.c_str());
        ASSERT_NE(d.db, nullptr);
        // Row maps load at a table's first use: loaded here, so that the
        // bytes compared do not depend on whether the check read the tables.
        (void)d.rows();
        (void)d.links(2);
      },
      [&](int32_t code, uint32_t run) {
        // Two outcomes pass: a success with the whole change in place, or an error code with rows
        // and links as they were. A partial change fails both branches.
        if (code >= 0) {
          // A refusal the page cache absorbs (it reads on without the slot):
          // then the statement must have landed whole.
          std::map<int64_t, Row> whole = before;
          // The expected rows are worked out from the snapshot, apart from the engine. Row 2 has k
          // 2 and x 20, so it must read 220 and "two". Row 4 has k 3 and stays as it is.
          for (auto& [id, row] : whole) {
            const int64_t k = std::get<1>(row);
            if (k == 1 || k == 2) {
              std::get<2>(row) += k == 1 ? 100 : 200;
              std::get<3>(row) = k == 1 ? "one" : "two";
            }
          }
          EXPECT_EQ(code, 3) << "run " << run;
          EXPECT_EQ(d.rows(), whole) << "run " << run;
          EXPECT_EQ(d.links(2), (std::set<int64_t>{1, 2})) << "run " << run;
          return;
        }
        EXPECT_EQ(d.rows(), before) << "run " << run;
        EXPECT_EQ(d.links(2), links_before) << "run " << run;
      });
  EXPECT_GT(runs, 0u);
  // The sweep must end on a run whose statement went through, so the links are the new ones.
  EXPECT_EQ(d.links(2), (std::set<int64_t>{1, 2}));
}

// Each write and sync of the statement failed in turn: a failure answers a
// code, and a reopen sees the rows and links before the statement or after
// it, whole.
TEST(ChangeJoin, EachFailedWriteOrSyncLeavesTheOldOrTheNewState) {
  const std::string text = "change/all t [x: t.x + u.y s: u.z tag_link: [1 2]] from t attach u [t.k = u.k]";
  std::map<int64_t, Row> old_rows;
  std::map<int64_t, Row> new_rows;
  {
    // A separate database supplies the old and new states. The fill is fixed, so its rows can be
    // compared by value with those of the databases below.
    JoinDb d;
    fill_small(d);
    old_rows = d.rows();
    ASSERT_EQ(d.run(text).result, 3);
    new_rows = d.rows();
  }
  uint32_t tripped_runs = 0;
  for (const bool sync : {false, true}) {
    for (uint32_t ordinal = 1; ordinal <= 40; ++ordinal) {
      // Each failure gets its own database, so the damage of one run cannot colour the next.
      JoinDb d;
      fill_small(d);
      // The plan is made after the fill, so creating and filling the database pass undisturbed and
      // counting starts with the statement.
      platform::FileFaultPlan plan;
      (sync ? plan.fail_sync : plan.fail_write) = ordinal;
      platform::file_fault_install(plan);
      const Ran r = d.run(text);
      const bool tripped = platform::file_fault_counters().tripped;
      // Cleared before the reopen, so that recovery and the reads that follow meet no planned
      // failure.
      platform::file_fault_clear();
      const std::string what = std::string(sync ? "sync " : "write ") + std::to_string(ordinal);
      // An untripped plan means the statement made fewer writes or syncs than ordinal, so larger
      // ordinals would add nothing. This ends the current sweep, and the loop goes on from writes
      // to syncs.
      if (!tripped) break;
      ++tripped_runs;
      EXPECT_TRUE(r.result == 3 || r.result < 0) << what << ": " << r.message;
      zeq_close(d.db);
      d.db = zeq_open(d.path.c_str());
      ASSERT_NE(d.db, nullptr) << what;
      const auto seen = d.rows();
      const bool changed = seen == new_rows;
      EXPECT_TRUE(changed || seen == old_rows) << what;
      // Links must be on the same side as the rows: new rows with old links, or the reverse, would
      // be a torn statement.
      EXPECT_EQ(d.links(1), changed ? (std::set<int64_t>{1, 2}) : std::set<int64_t>{}) << what;
      // The rule runs one way. A success must be found in the file, while an error code may still
      // leave the new state there.
      if (r.result >= 0) {
        EXPECT_TRUE(changed) << what << ": a success is durable";
      }
    }
  }
  // Guards against an empty pass, where the faults never reached the statement and nothing was
  // checked.
  EXPECT_GT(tripped_runs, 2u);
}

}  // namespace
}  // namespace zeq
