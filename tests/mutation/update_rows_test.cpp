// Updating rows: the in-place way and the row-by-row way give the same rows,
// patches read the row as it was, required columns and the id column refuse,
// page facts stay true, unique clashes beside sqlite3 UNIQUE, and the
// value_to_cell table.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "core/expr_builders.h"
#include "link_fixture.h"
#include "table/page_minmax.h"
#include "storage/shadow_commit.h"
#include "table/tier_upgrades.h"
#include "support/sqlite.h"

namespace zeq {
namespace {

using mtest::groups_of;
using mtest::LinkedDb;
using mtest::number_cell;
using rowtest::Cell;
using rowtest::Row;

// Checks update_rows on small databases for new values, refusals, page id ranges, text levels and
// unique clashes, and value_to_cell by itself. UpdateDb fills a table and remembers its row
// numbers, Patches owns the expression trees, and update() groups the chosen rows by page before
// it applies them. The patched columns decide which way an update takes, so several tests make a
// change once with numbers alone and once with a text added. Two tests compare results with a
// second source: the row-by-row way and sqlite3.
Value number_value(int64_t v) {
  Value out;
  out.kind = ValueKind::number;
  out.payload = decimal64_from_parts(v < 0 ? 1 : 0, static_cast<uint64_t>(v < 0 ? -v : v), 0);
  return out;
}
// A text value whose bytes live to the end of the test program (literal
// nodes borrow them).
Value text_value(const std::string& s) {
  // A deque leaves its elements in place when it grows at the end, so the pointers held by earlier
  // values stay good. A vector would move the strings, and a short string keeps its bytes inside
  // the object.
  static std::deque<std::string> kept;
  kept.push_back(s);
  Value out;
  out.kind = ValueKind::text;
  // The payload of a text is its length; the bytes are attached separately below.
  out.payload = s.size();
  value_set_bytes(out, kept.back().data());
  return out;
}

// Owns the expression trees of a set of patches.
struct Patches {
  std::vector<FieldPatch> list;
  // set() hands the tree over to this struct, so a test must not free it or put the same node into
  // two patches. update() takes Patches by reference, because the destructor of a copy would free
  // the same trees again.
  ~Patches() {
    for (FieldPatch& p : list) free_expr_tree(const_cast<ExprNode*>(p.value));
  }
  void set(uint16_t column, ExprNode* value) {
    FieldPatch p;
    p.column = column;
    p.value = value;
    list.push_back(p);
  }
};

// Table: id (manual), a number, b number, s text16, r number required.
struct UpdateDb {
  LinkedDb l;
  uint16_t t = 0;
  // rows[i] is the row number of the row with id i + 1.
  std::vector<uint64_t> rows;
  // b_flags lets a test make column b unique, which changes the way an update takes.
  explicit UpdateDb(uint64_t n, uint8_t b_flags = 0) {
    t = rowtest::add_table(l.db(), "things", kIdRuleManual,
                           {{"id", 1}, {"a", 1}, {"b", 1, b_flags}, {"s", 4}, {"r", 1, kColumnFlagRequired}});
    for (uint64_t id = 1; id <= n; ++id) {
      // Row values follow from the id: id 3 has a = 3, b = 103, s = "s3" and r = 7. The tests work
      // out what they expect from this.
      Row row{rowtest::u64_cell(id), number_cell(static_cast<int64_t>(id)), number_cell(static_cast<int64_t>(100 + id)),
              rowtest::text("s" + std::to_string(id)), number_cell(7)};
      Outcome<uint64_t> r = l.rows.append(t, row);
      EXPECT_TRUE(r.status.ok());
      rows.push_back(r.value);
    }
    EXPECT_TRUE(l.save(t).ok());
  }
  Status update(const std::vector<uint64_t>& ids, const Patches& p, bool enforce = true) {
    PageIdGroups groups = groups_of(l, t, ids);
    const Status s = update_rows(groups, p.list.data(), static_cast<uint32_t>(p.list.size()), l.db(), l.rows.rowmap(t),
                                 t, enforce);
    // Freed before the status is returned, so a refused update gives its groups back too.
    free_page_groups(&groups);
    return s;
  }
  Row read(uint64_t r) {
    Row row;
    EXPECT_TRUE(l.rows.read(t, r, &row).ok());
    return row;
  }
};

TEST(UpdateRows, PatchesReadTheRowAsItWasInBothWays) {
  UpdateDb u(10);
  {
    Patches swap;  // numbers only: the in-place way
    swap.set(1, new_expr_column(2));
    swap.set(2, new_expr_column(1));
    ASSERT_TRUE(u.update({u.rows[1], u.rows[3]}, swap).ok());
  }
  // rows[1] has id 2, with a = 2 and b = 102. Both patches must read the old row: if the second
  // saw the result of the first, b would stay 102.
  EXPECT_EQ(u.read(u.rows[1])[1], number_cell(102));
  EXPECT_EQ(u.read(u.rows[1])[2], number_cell(2));
  EXPECT_EQ(u.read(u.rows[0])[1], number_cell(1));
  {
    Patches with_text;  // a text patch: the row-by-row way
    with_text.set(1, new_expr_column(2));
    with_text.set(2, new_expr_column(1));
    with_text.set(3, new_literal_node(text_value("a text longer than sixteen")));
    ASSERT_TRUE(u.update({u.rows[4]}, with_text).ok());
  }
  const Row r = u.read(u.rows[4]);
  EXPECT_EQ(r[1], number_cell(105));
  EXPECT_EQ(r[2], number_cell(5));
  EXPECT_EQ(r[3], rowtest::text("a text longer than sixteen"));
  EXPECT_EQ(u.read(u.rows[5])[3], rowtest::text("s6"));
  ASSERT_TRUE(u.l.rows.commit().ok());
  EXPECT_EQ(u.read(u.rows[4])[3], rowtest::text("a text longer than sixteen"));
}

TEST(UpdateRows, RefusalsOfRequiredAndIdColumnsAndNoRows) {
  UpdateDb u(4);
  for (const bool with_text : {false, true}) {
    Patches p;
    // An empty Value stands for none, which the required column r at position 4 must refuse.
    p.set(4, new_literal_node(Value{}));
    // Adding a text sends the update the other way, and the refusal has to be the same.
    if (with_text) p.set(3, new_literal_node(text_value("x")));
    rowtest::Txn txn(u.l.db());
    EXPECT_EQ(u.update({u.rows[0]}, p).code, ErrorCode::invalid_value) << with_text;
    txn.rollback();
  }
  Patches id;
  id.set(0, new_literal_node(number_value(9)));
  clear_thread_last_error();
  EXPECT_EQ(u.update({u.rows[0]}, id).code, ErrorCode::invalid_argument);
  EXPECT_STREQ(thread_last_error().message, "an id does not change: a row keeps the id it was given (reference 3.2)");
  Patches none_a;
  none_a.set(1, new_literal_node(Value{}));
  // With no rows chosen the update succeeds and changes nothing.
  EXPECT_TRUE(u.update({}, none_a).ok());
  ASSERT_TRUE(u.update({u.rows[2]}, none_a).ok());
  // State 1 is a cell that holds none. Column a is not required, so the same empty value that r
  // refused is accepted here.
  EXPECT_EQ(u.read(u.rows[2])[1].state, 1);
  EXPECT_EQ(u.read(u.rows[1])[1], number_cell(2));
}

// Every page's id range holds the ids of its live rows, after updates of
// both ways.
TEST(UpdateRows, PagesKeepTheirIdRangesAndRowsStayFoundById) {
  UpdateDb u(5000);  // two pages
  Patches fixed;
  fixed.set(1, new_literal_node(number_value(-1)));
  std::vector<uint64_t> chosen;
  // Every third row, those with i % 3 == 0, gets a = -1.
  for (size_t i = 0; i < u.rows.size(); i += 3) chosen.push_back(u.rows[i]);
  ASSERT_TRUE(u.update(chosen, fixed).ok());
  Patches text;
  text.set(3, new_literal_node(text_value("now a much longer text than before")));
  // One row towards each end of the table. 4500 divides by 3, so that row has been through both
  // ways, while row 5 has seen the text update alone.
  ASSERT_TRUE(u.update({u.rows[5], u.rows[4500]}, text).ok());
  TableRowMap& map = u.l.rows.rowmap(u.t);
  for (uint64_t i = 0; i < u.rows.size(); ++i) {
    const RowMapEntry* e = rowmap_get(map, u.rows[i]);
    ASSERT_NE(e, nullptr);
    const CatalogEntry* entry = cat_get(u.l.db().catalog, e->page);
    // The row at index i has id i + 1, which must lie within the low and high of the page that now
    // holds it.
    ASSERT_LE(entry->low, i + 1);
    ASSERT_GE(entry->high, i + 1);
    // The page range is checked for every row; the full read is kept to each 61st row and the one
    // at 4500.
    if (i % 61 != 0 && i != 4500) continue;
    const Row r = u.read(u.rows[i]);
    ASSERT_EQ(r[1], i % 3 == 0 ? number_cell(-1) : number_cell(static_cast<int64_t>(i + 1))) << i;
  }
  EXPECT_GE(rowtest::data_pages(u.l.db(), u.t).size(), 2u);
  EXPECT_EQ(u.read(u.rows[4500])[3], rowtest::text("now a much longer text than before"));
  ASSERT_TRUE(u.l.rows.commit().ok());
}

// Finds the page through the row map on each call, because an update may have put the row on a
// different page. The level is read from the stored head.
uint8_t page_level(LinkedDb& l, uint16_t table, uint64_t row, uint16_t column) {
  const RowMapEntry* e = rowmap_get(l.rows.rowmap(table), row);
  const DataPageHead head = rowtest::stored_head(l.db(), e->page);
  return text_tier_level(head.levels, column);
}

TEST(UpdateRowsText, PagesTakeTheNarrowestLevelsTheirTextsNeed) {
  UpdateDb u(5000);  // two pages
  const uint64_t first = u.rows[3];
  const uint64_t other = u.rows[4900];
  // The two rows must lie on different pages, or the check that the other page keeps its level
  // would mean nothing.
  ASSERT_NE(rowmap_get(u.l.rows.rowmap(u.t), first)->page, rowmap_get(u.l.rows.rowmap(u.t), other)->page);
  Patches longer;
  longer.set(3, new_literal_node(text_value("twenty bytes of text")));
  ASSERT_TRUE(u.update({first}, longer).ok());
  // Column s is declared as text16. The new text has 20 bytes and takes its page to level 1; the
  // 100 bytes further down take it to level 2.
  EXPECT_EQ(page_level(u.l, u.t, first, 3), 1);
  EXPECT_EQ(page_level(u.l, u.t, other, 3), 0);
  EXPECT_EQ(u.read(first)[3], rowtest::text("twenty bytes of text"));
  // A neighbour on the widened page keeps its own text although its cell has changed width.
  EXPECT_EQ(u.read(u.rows[2])[3], rowtest::text("s3"));
  Patches hundred;
  hundred.set(3, new_literal_node(text_value(std::string(100, 'h'))));
  ASSERT_TRUE(u.update({first}, hundred).ok());
  EXPECT_EQ(page_level(u.l, u.t, first, 3), 2);
  Patches shorter;
  shorter.set(3, new_literal_node(text_value("ten bytes.")));
  ASSERT_TRUE(u.update({first}, shorter).ok());
  EXPECT_EQ(page_level(u.l, u.t, first, 3), 0);  // back to the declared tier
  Patches none;
  none.set(3, new_literal_node(Value{}));
  ASSERT_TRUE(u.update({u.rows[2]}, none).ok());
  EXPECT_EQ(u.read(u.rows[2])[3].state, 1);
  EXPECT_EQ(u.read(first)[3], rowtest::text("ten bytes."));
  ASSERT_TRUE(u.l.rows.commit().ok());
}

TEST(UpdateRowsText, AFullPageIsWidenedAndEveryRowUpdatedOnce) {
  UpdateDb u(3800);  // one page, nearly full at the narrowest level
  std::vector<uint64_t> chosen;
  // Every second row is given a longer text, so changed and unchanged rows lie side by side on the
  // page being widened.
  for (size_t i = 0; i < u.rows.size(); i += 2) chosen.push_back(u.rows[i]);
  Patches p;
  p.set(3, new_literal_node(text_value("a text of forty bytes, exactly forty!!!!")));
  p.set(1, new_expr_column(2));
  ASSERT_TRUE(u.update(chosen, p).ok());
  // At the wider level the rows no longer fit on one page, so the update has to spread them over
  // more.
  EXPECT_GE(rowtest::data_pages(u.l.db(), u.t).size(), 2u);
  // Steps by one while i % 100 is below 4 and by 23 otherwise, which reads neighbouring rows as
  // well as rows far apart, with both odd and even indexes.
  for (size_t i = 0; i < u.rows.size(); i += (i % 100 < 4 ? 1 : 23)) {
    const Row r = u.read(u.rows[i]);
    if (i % 2 == 0) {
      ASSERT_EQ(r[3], rowtest::text("a text of forty bytes, exactly forty!!!!")) << i;
      // a takes the value of b, which is 100 plus the id, and the id is i + 1.
      ASSERT_EQ(r[1], number_cell(static_cast<int64_t>(100 + i + 1))) << i;
    } else {
      ASSERT_EQ(r[3], rowtest::text("s" + std::to_string(i + 1))) << i;
      ASSERT_EQ(r[1], number_cell(static_cast<int64_t>(i + 1))) << i;
    }
  }
  ASSERT_TRUE(u.l.rows.commit().ok());
}

// The text page way against the row-by-row way (taken when a patched column
// is unique): random texts of every length on random rows give the same
// rows, and every page's head and rows agree with the table.
TEST(UpdateRowsText, TheTextPageWayAgreesWithTheRowByRowWay) {
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 rng(8104);
  UpdateDb pages_way(900);
  // Same rows as above, except that b is unique here. The row numbers chosen from the first
  // database are used on both, which relies on both handing out the same numbers.
  UpdateDb rows_way(900, kColumnFlagUnique);
  for (int round = 0; round < 6; ++round) {
    std::vector<uint64_t> chosen;
    for (uint64_t r : pages_way.rows) {
      if (rng() % 4 == 0) chosen.push_back(r);
    }
    // One round in three, on average, draws a length up to 199 and the others one up to 29, so
    // empty, short and long texts can all occur.
    const size_t length = rng() % 3 == 0 ? rng() % 200 : rng() % 30;
    const bool none = rng() % 5 == 0;
    const std::string text(length, static_cast<char>('a' + round));
    for (UpdateDb* u : {&pages_way, &rows_way}) {
      Patches p;
      p.set(3, new_literal_node(none ? Value{} : text_value(text)));
      // Sets b to itself. No value changes, but the patch names the unique column, and that sends
      // the second database the row-by-row way.
      p.set(2, new_expr_column(2));
      ASSERT_TRUE(u->update(chosen, p).ok()) << round;
    }
  }
  for (size_t i = 0; i < pages_way.rows.size(); ++i) {
    ASSERT_EQ(pages_way.read(pages_way.rows[i]), rows_way.read(rows_way.rows[i])) << i;
  }
  ASSERT_TRUE(pages_way.l.rows.commit().ok());
  dbtest::expect_pages_sound(pages_way.l.db());
}

// A page whose head gives another row width than the table's is damage:
// every way refuses it before a row changes, and so does the delete.
TEST(UpdateRows, APageOfAnotherWidthIsRefusedByEveryWay) {
  UpdateDb u(10);
  const uint64_t row = u.rows[2];
  const RowMapEntry* e = rowmap_get(u.l.rows.rowmap(u.t), row);
  std::vector<uint8_t> page(kPageBytes);
  ASSERT_TRUE(read_table_page(u.l.db().file, u.l.db().catalog, e->page, page.size(), page.data()).ok());
  // Raises the four-byte field at offset 2 by 8, so the head gives a row width 8 more than the
  // table's.
  store_u32_le(kPageBytes, page.data(), 2, load_u32_le(kPageBytes, page.data(), 2) + 8);
  // Copied out because e points into the row map, which rowmap_move_page changes below.
  const uint32_t old_page = e->page;
  Outcome<uint32_t> written = shadow_write_page(u.l.db().file, u.l.db().header, u.l.db().catalog, old_page,
                                                page.data());
  ASSERT_TRUE(written.status.ok());
  // The shadow write puts the page in a new place. The map has to follow, or the updates would not
  // meet the altered page.
  ASSERT_TRUE(rowmap_move_page(u.l.rows.rowmap(u.t), old_page, written.value));
  Patches fixed;
  // A number alone, a text alone and both together, so that each way meets the altered page.
  fixed.set(1, new_literal_node(number_value(3)));
  EXPECT_EQ(u.update({row}, fixed).code, ErrorCode::corrupted);
  Patches text;
  text.set(3, new_literal_node(text_value("x")));
  EXPECT_EQ(u.update({row}, text).code, ErrorCode::corrupted);
  Patches both;  // a text and a number together
  both.set(3, new_literal_node(text_value("y")));
  both.set(2, new_expr_column(2));
  EXPECT_EQ(u.update({row}, both).code, ErrorCode::corrupted);
  PageIdGroups groups = groups_of(u.l, u.t, {row});
  EXPECT_EQ(delete_page_groups(groups, u.l.db(), u.l.rows.rowmap(u.t), u.t).code, ErrorCode::corrupted);
  free_page_groups(&groups);
}

TEST(UpdateRows, UniqueClashesByLookupAndByStateAlike) {
  // Three and four chosen rows out of eight, as the clash may be found in different ways depending
  // on how many rows change. The results must not differ.
  for (const size_t n : {size_t{3}, size_t{4}}) {
    UpdateDb u(8, kColumnFlagUnique);
    std::vector<uint64_t> chosen(u.rows.begin(), u.rows.begin() + n);
    {
      Patches same;  // b := b is no clash
      // Each row meets its own stored value, which must not count as a clash.
      same.set(2, new_expr_column(2));
      EXPECT_TRUE(u.update(chosen, same).ok()) << n;
    }
    {
      Patches onto;  // b := a + 100 of the next rows' ids... the first row takes 101 = its own value
      // 108 is what b holds in the row with id 8, which is not among the chosen ones. The chosen
      // rows would also clash with one another.
      onto.set(2, new_literal_node(number_value(108)));
      rowtest::Txn txn(u.l.db());
      EXPECT_EQ(u.update(chosen, onto).code, ErrorCode::already_exists) << n;
      // Undone so that the next block starts from the original values.
      txn.rollback();
    }
    {
      Patches off;  // without enforcement the clash is let through
      off.set(2, new_literal_node(number_value(108)));
      rowtest::Txn txn(u.l.db());
      EXPECT_TRUE(u.update({u.rows[0]}, off, false).ok()) << n;
      txn.rollback();
    }
  }
}

#if ZEQ_HAVE_SQLITE3
using testing::sqlite_exec;

// b := a on random subsets, where a repeats values: refused exactly when
// sqlite3's UNIQUE refuses the same UPDATE, and the same rows otherwise.
TEST(UpdateRowsOracle, UniqueUpdatesAgreeWithSqlite) {
  std::mt19937 rng(26);
  for (int trial = 0; trial < 16; ++trial) {
    const uint64_t n = 6 + rng() % 20;
    LinkedDb l;
    const uint16_t t = rowtest::add_table(l.db(), "u", kIdRuleManual,
                                          {{"id", 1}, {"a", 1}, {"b", 1, kColumnFlagUnique}, {"s", 4}});
    sqlite3* sq = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &sq), SQLITE_OK);
    ASSERT_EQ(sqlite_exec(sq, "CREATE TABLE u(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER UNIQUE)"), SQLITE_OK);
    std::vector<uint64_t> rows;
    for (uint64_t id = 1; id <= n; ++id) {
      // Draws from n / 2 + 3 values so that repeats are likely: with n = 10, ten rows share the
      // eight values 0 to 7.
      const int64_t a = static_cast<int64_t>(rng() % (n / 2 + 3));
      // b starts at 1001, far above the largest possible a, which is 14 for n = 25. A clash can
      // therefore come only from two chosen rows with the same a, and the order in which either
      // side visits the rows cannot change the outcome.
      const int64_t b = static_cast<int64_t>(1000 + id);
      Outcome<uint64_t> r = l.rows.append(t, Row{rowtest::u64_cell(id), number_cell(a), number_cell(b),
                                                 rowtest::text("x")});
      ASSERT_TRUE(r.status.ok());
      rows.push_back(r.value);
      ASSERT_EQ(sqlite_exec(sq, "INSERT INTO u VALUES(" + std::to_string(id) + "," + std::to_string(a) + "," +
                                    std::to_string(b) + ")"),
                SQLITE_OK);
    }
    ASSERT_TRUE(l.save(t).ok());
    std::vector<uint64_t> chosen;
    std::string list;
    for (uint64_t i = 0; i < n; ++i) {
      if (rng() % 3 != 0) continue;
      chosen.push_back(rows[i]);
      // sqlite gets ids, which are i + 1, while update_rows gets row numbers; both lists name the
      // same rows.
      list += (list.empty() ? "" : ",") + std::to_string(i + 1);
    }
    if (chosen.empty()) continue;
    // Odd trials add a text patch, so both ways are compared with sqlite. The text column has no
    // counterpart there.
    const bool with_text = trial % 2 == 1;
    Patches p;
    p.set(2, new_expr_column(1));
    if (with_text) p.set(3, new_literal_node(text_value("changed")));
    const int rc = sqlite_exec(sq, "UPDATE u SET b = a WHERE id IN (" + list + ")");
    PageIdGroups groups = groups_of(l, t, chosen);
    rowtest::Txn txn(l.db());
    const Status s = update_rows(groups, p.list.data(), static_cast<uint32_t>(p.list.size()), l.db(), l.rows.rowmap(t),
                                 t, true);
    free_page_groups(&groups);
    ASSERT_EQ(s.ok(), rc == SQLITE_OK) << trial << " code " << static_cast<uint32_t>(s.code);
    if (!s.ok()) {
      EXPECT_EQ(s.code, ErrorCode::already_exists);
      // sqlite undoes a refused UPDATE by itself; here the rollback does it. The comparison below
      // then expects the first values of b on both sides.
      txn.rollback();
    } else {
      txn.finish();
    }
    sqlite3_stmt* st = nullptr;
    // Ordered by id, so step i of the query belongs to rows[i].
    ASSERT_EQ(sqlite3_prepare_v2(sq, "SELECT b FROM u ORDER BY id", -1, &st, nullptr), SQLITE_OK);
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      Row row;
      ASSERT_TRUE(l.rows.read(t, rows[i], &row).ok());
      EXPECT_EQ(row[2], number_cell(sqlite3_column_int64(st, 0))) << trial << " row " << i;
    }
    sqlite3_finalize(st);
    sqlite3_close(sq);
  }
}
#else
// Keeps the test's name in builds without sqlite3, where it is reported as skipped.
TEST(UpdateRowsOracle, UniqueUpdatesAgreeWithSqlite) {
  GTEST_SKIP() << "sqlite3 not installed (Debian package libsqlite3-dev)";
}
#endif

struct CellCase {
  Value value;
  uint8_t type;
  ErrorCode code;
  std::vector<uint8_t> bytes;  // the cell's first bytes when it succeeds
};

TEST(ValueToCell, KindsAgainstColumnTypes) {
  Value dt;
  dt.kind = ValueKind::datetime;
  // The day number takes the low 32 bits, with the hour from bit 32, the minute from bit 40 and
  // the second from bit 48. 2460000 is 0x258960, which gives the bytes 60 89 25 00 in dt_bytes,
  // followed by 10, 20, 30.
  dt.payload = 2460000 | (uint64_t{10} << 32) | (uint64_t{20} << 40) | (uint64_t{30} << 48);
  Value dt_ms = dt;
  dt_ms.kind = ValueKind::datetime_ms;
  // Milliseconds are kept in data, apart from the packed payload.
  dt_ms.data = 250;
  Value boolean;
  boolean.kind = ValueKind::boolean;
  boolean.payload = 1;
  Value id;
  id.kind = ValueKind::row_id;
  id.payload = 5;
  const std::string long_text(1025, 'x');
  // 8190 is the longest blob accepted and is 0x1FFE, hence the length bytes FE 1F in its case; one
  // byte more is blob_too_large.
  const std::string blob_max(8190, 'b');
  const std::string blob_over(8191, 'b');
  const std::vector<uint8_t> dt_bytes{0x60, 0x89, 0x25, 0x00, 10, 20, 30};
  // Takes the vector by value, so dt_bytes stays as it is for the other cases.
  auto with = [](std::vector<uint8_t> v, std::initializer_list<uint8_t> more) {
    v.insert(v.end(), more);
    return v;
  };
  // A datetime fits a finer column, where the missing fraction is written as zeros, but one with
  // milliseconds is refused by the coarser type 10. Where bytes is empty on success, as for the
  // numbers, the status alone is checked.
  const std::vector<CellCase> cases = {
      {Value{}, 1, ErrorCode::none, {}},
      {number_value(3), 1, ErrorCode::none, {}},
      {number_value(3), 4, ErrorCode::type_mismatch, {}},
      {boolean, 3, ErrorCode::none, {1}},
      {boolean, 1, ErrorCode::type_mismatch, {}},
      {text_value("hi"), 4, ErrorCode::none, {2, 0, 'h', 'i'}},
      {text_value("hi"), 14, ErrorCode::none, {2, 0, 'h', 'i'}},
      {text_value(long_text), 7, ErrorCode::type_mismatch, {}},
      {text_value(blob_max), 14, ErrorCode::none, {0xFE, 0x1F, 'b'}},
      {text_value(blob_over), 14, ErrorCode::blob_too_large, {}},
      {dt, 10, ErrorCode::none, dt_bytes},
      {dt, 11, ErrorCode::none, with(dt_bytes, {0, 0})},
      {dt, 12, ErrorCode::none, with(dt_bytes, {0, 0, 0, 0})},
      {dt_ms, 10, ErrorCode::type_mismatch, {}},
      {dt_ms, 11, ErrorCode::none, with(dt_bytes, {250, 0})},
      {dt_ms, 12, ErrorCode::none, with(dt_bytes, {0x80, 0xB2, 0xE6, 0x0E})},  // 250,000,000 ns
      {id, 1, ErrorCode::type_mismatch, {}},
  };
  // Filled with 0xAA rather than zeros, so a cell byte that was never written does not pass for an
  // expected zero.
  std::vector<uint8_t> buffer(kPatchCellBytes, 0xAA);
  for (size_t i = 0; i < cases.size(); ++i) {
    const CellCase& c = cases[i];
    Outcome<uint32_t> got = value_to_cell(c.value, c.type, buffer.data(), buffer.size());
    EXPECT_EQ(got.status.code, c.code) << i;
    if (c.code != ErrorCode::none) continue;
    ASSERT_GE(buffer.size(), c.bytes.size());
    // Compares just the leading bytes; what lies behind them in the buffer is left over or filler.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(c.bytes.size())), c.bytes) << i;
  }
  uint8_t small[4];
  // Four bytes cannot hold a number's cell, and the call reports that instead of writing past the
  // end.
  EXPECT_EQ(value_to_cell(number_value(1), 1, small, sizeof small).status.code, ErrorCode::internal_error);
}

}  // namespace
}  // namespace zeq
