// table/rename and table/drop through the statement road: the refusals with
// their codes and messages, what follows a renamed table into the system
// tables (grants, captions, colour rules, formulas, index marks) and what
// goes with a dropped one (its pages, junctions, row maps and those rows),
// the cascade over links that point at the table, the grant rows' modes, and
// a run of renames and drops beside sqlite3 doing the same to a mirror.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "database/system_tables.h"
#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "handle/transactions.h"
#include "mutation/ddl_dispatch.h"
#include "mutation/grants_upkeep.h"
#include "mutation/junction_pairs.h"
#include "schema/schema.h"
#include "statement_support.h"
#include "storage/file_test_support.h"
#include "systables/system_cells.h"
#include "table/junction_readers.h"
#include "table/page_buffer.h"
#include "table/row_append.h"
#include "zeq.h"

#ifdef ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace zeq {
namespace {

using filetest::ScratchDir;
using stmttest::handle_of;
using stmttest::run;

// Each test makes its own database in its own scratch directory. The members initialise in the
// order they stand, since path needs dir and db needs path. The destructor closes the handle in
// its body, which runs before dir is destroyed, so the file is closed before its directory object
// goes.
struct Db {
  ScratchDir dir;
  std::string path = dir.file("d.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ~Db() {
    if (db != nullptr) zeq_close(db);
  }
  // The database is reached through the current handle on each call, because reopen puts another
  // handle in its place. A reference or a table record taken before a reopen must not be used
  // after it, which is why the tests keep ids and look the records up again.
  Database& d() { return handle_of(db)->database; }
  // A result below zero is an error code; zero or more is success, and for a query the number of
  // rows. The ASSERT returns from this function only, so a test goes on after a statement that
  // failed, with the failure on record.
  void exec(const std::string& text) { ASSERT_GE(run(db, text), 0) << text << ": " << zeq_last_error_message(db); }
  void reopen() {
    zeq_close(db);
    db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
  }
  const TableRecord* table(const char* name) { return schema_table_by_name(d().schema, name); }
  // Work straight on the database inside a transaction of the handle.
  template <typename Body>
  void in_txn(Body body) {
    // When the transaction cannot begin, the ASSERT leaves here and the body never runs outside
    // one.
    ASSERT_EQ(begin_txn(handle_of(db)), 0);
    body(d());
    // The body writes past the statement road, so the flag is raised by hand here, for bodies that
    // add only rows too. It has to stand before the commit.
    handle_of(db)->write.schema_changed = 1;
    ASSERT_EQ(commit_with_callback(handle_of(db)), 0) << handle_of(db)->message;
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The ordinary tables and their junctions, sorted.
std::vector<std::string> table_names(const Schema& schema) {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    // A junction is judged by its owner's kind. The junction of orders is listed, the one of
    // _grants is left out, and a junction whose owner no longer exists is left out as well.
    const TableRecord* owner = t.kind == kTableKindJunction ? schema_table_by_id(schema, t.junction_owner) : &t;
    if (owner != nullptr && owner->kind == kTableKindOrdinary) out.emplace_back(t.name, strnlen(t.name, 64));
  }
  return sorted(out);
}

// Calls each(row number, row) for every live row of the system table `id`.
template <typename Each>
void each_system_row(Database& d, uint16_t id, Each each) {
  TableRowMap& map = *database_rowmap(d, id).value;
  PageBuffer page;
  // The loop goes over all entries of the row map, not over the live count, because a deleted row
  // keeps its number. Rows that do not read well are passed over, and the callback gets the true
  // row number, which grant_rows needs to find the row's pairs.
  for (uint64_t r = 0; r < rowmap_entry_count(map); ++r) {
    const SystemRow row = read_system_row(system_store(d), map, id, r, page.data());
    if (row.status.ok()) each(r, row);
  }
}

// The cell's text, or `none` when it holds no usable text.
std::string cell_text(const SystemRow& row, const TableRecord& table, uint16_t column, const char* none) {
  const TextField f = usable_text128(system_cell(row, table, column));
  return f.usable ? std::string(reinterpret_cast<const char*>(f.data), f.length) : none;
}

// One text column of every live row of a system table, sorted.
std::vector<std::string> system_texts(Database& d, const char* table_name, uint16_t column) {
  const TableRecord* table = schema_table_by_name(d.schema, table_name);
  // A missing table gives a marker and not an empty list, so it cannot pass for a table without
  // rows.
  if (table == nullptr) return {"<no table>"};
  const uint16_t id = table->id;
  std::vector<std::string> out;
  each_system_row(d, id, [&](uint64_t, const SystemRow& row) {
    out.push_back(cell_text(row, *schema_table_by_id(d.schema, id), column, "<none>"));
  });
  return sorted(out);
}

// The row numbers one row's link points at, as the host reads them.
std::vector<uint64_t> links_of(ZeqDb* db, const char* table, const char* column, int64_t row) {
  uint64_t ids[64];
  const int32_t n = zeq_get_links(db, table, column, row, ids, 64);
  // A negative code becomes one huge number in the list, -1 for example 18446744073709551615. An
  // error therefore fails a comparison with the expected rows, even when the expected list is
  // empty.
  if (n < 0) return {static_cast<uint64_t>(n)};
  return std::vector<uint64_t>(ids, ids + n);
}

// Finds the junction by its owner's id and the position of the link column in the owner, counted
// from 0. In orders customer_link is 3 and product_link is 4. The result 0 means there is none, so
// callers that go on to use the id check it first.
uint16_t junction_of(const Schema& schema, uint16_t owner, uint16_t column) {
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    if (t.kind == kTableKindJunction && t.junction_owner == owner && t.junction_column == column) return t.id;
  }
  return 0;
}

// Adds up the pages of three kinds that the current catalog lists under one table id. A junction
// has an id of its own, so its pages are not part of its owner's total and must be asked for
// separately.
uint32_t pages_owned(const Database& d, uint16_t table_id) {
  uint32_t total = 0;
  for (const uint8_t kind : {kPageKindData, kPageKindJunction, kPageKindRowMap}) {
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    EXPECT_TRUE(catalog_list_pages(d.catalog.current, kind, table_id, &pages, &count).ok());
    // The list is allocated by the call and belongs to the caller. Only its length is wanted here.
    mem_free(pages);
    total += count;
  }
  return total;
}

// Searches the list of cached ids directly and does not go through database_rowmap, so that asking
// the question changes nothing in the cache it asks about.
bool cached(const Database& d, uint16_t table_id) {
  for (uint64_t i = 0; i < d.rowmaps.count; ++i) {
    if (d.rowmaps.table_ids[i] == table_id) return true;
  }
  return false;
}

// ---- Grant rows, written straight into _grants -------------------------------

uint8_t kTrue[8] = {1};

// Builds a cell of the full text width whatever the length of the string. The append calls get
// only a pointer to its bytes, so the vector must be kept in a variable until the row is written.
std::vector<uint8_t> text_cell(const std::string& s) {
  std::vector<uint8_t> cell(kText128Cell);
  EXPECT_TRUE(put_text128_cell(cell.size(), cell.data(), reinterpret_cast<const uint8_t*>(s.data()),
                               static_cast<uint32_t>(s.size()))
                  .ok());
  return cell;
}

// Appends a group with only its name filled and returns the row number. That number, and not the
// name, is what add_grant links to and what grant_rows prints.
uint64_t add_group(Database& d, const std::string& name) {
  const uint16_t groups = schema_table_by_name(d.schema, "_groups")->id;
  const std::vector<uint8_t> n = text_cell(name);
  const uint8_t* values[3] = {n.data(), nullptr, nullptr};
  // State 0 stands beside a cell that has data, state 2 beside a null pointer. The two arrays must
  // agree position by position.
  const uint8_t states[3] = {0, 2, 2};
  Outcome<uint64_t> row = append_row(d.file, d.header, d.catalog, d.schema, *database_rowmap(d, groups).value, groups,
                                     values, states, 3, false, false);
  EXPECT_TRUE(row.status.ok());
  return row.value;
}

// Writes a grant in two steps: the row itself, then the pair that ties it to its group. An empty
// database name is how the tests write a grant on the database they are in.
void add_grant(Database& d, uint64_t group, const std::string& database, const std::string& table,
               bool suspended = false) {
  const TableRecord* grants = schema_table_by_name(d.schema, "_grants");
  const uint16_t id = grants->id;
  const uint16_t groups = grants->columns[0].link_target;
  const std::vector<uint8_t> db_cell = text_cell(database), table_cell = text_cell(table);
  // Seven entries are written out and the last two become null by the language's rule, which
  // matches the state 2 at positions 7 and 8. Column 6 is the suspended flag and gets data only
  // when it is asked for.
  const uint8_t* values[9] = {nullptr, db_cell.data(), table_cell.data(),          kTrue,
                              nullptr, nullptr,        suspended ? kTrue : nullptr};
  // The group link in column 0 is marked 2, because a link's targets are not in the row's cells
  // but in the junction table.
  const uint8_t states[9] = {2, 0, 0, 0, 2, 2, static_cast<uint8_t>(suspended ? 0 : 2), 2, 2};
  Outcome<uint64_t> row = append_row(d.file, d.header, d.catalog, d.schema, *database_rowmap(d, id).value, id, values,
                                     states, 9, false, false);
  ASSERT_TRUE(row.status.ok());
  const uint16_t junction = junction_of(d.schema, id, 0);
  const JunctionWriteTarget target{&d.file, &d.header, &d.catalog};
  // The pair needs the grant's row number, so it can only be added after the row. Without it the
  // grant would exist but show no group in grant_rows.
  ASSERT_TRUE(junction_add_pairs(target, *database_rowmap(d, junction).value, junction, row.value, group,
                                 *database_rowmap(d, groups).value, 0)
                  .ok());
}

// "database|table|suspended|groups" of every live grant row, sorted.
std::vector<std::string> grant_rows(Database& d) {
  const TableRecord* grants = schema_table_by_name(d.schema, "_grants");
  const uint16_t id = grants->id;
  const uint16_t junction = junction_of(d.schema, id, 0);
  std::vector<std::string> out;
  each_system_row(d, id, [&](uint64_t r, const SystemRow& row) {
    // A flag cell without a value counts as not suspended, and its data is looked at only when it
    // has one.
    const CellView s = system_cell(row, *grants, 6);
    // A cell without usable text prints as nothing. "|orders|-|0," thus reads: no database name,
    // table orders, not suspended, linked to group row 0.
    std::string line = cell_text(row, *grants, 1, "") + "|" + cell_text(row, *grants, 2, "") + "|" +
                       (s.state == CellState::value && s.data[0] ? "s" : "-") + "|";
    TargetList targets = junction_collect_targets(d.file, d.catalog, junction, r, 1, nullptr);
    for (uint32_t k = 0; k < targets.count; ++k) line += std::to_string(targets.rows[k]) + ",";
    target_list_free(&targets);
    out.push_back(line);
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Each pair is one row of the junction table, so the live rows of its map are the live pairs.
uint64_t live_pairs(Database& d, uint16_t junction) { return rowmap_live_count(*database_rowmap(d, junction).value); }

// ---- The shop: orders link to customers and products, with everything a
// system table can hold about orders.

void make_shop(Db& s) {
  // The order matters: the link targets are created before orders, and their rows inserted before
  // the rows that link to them. Links are written by id but read back as row numbers, so
  // customer_link: 2 comes back from links_of as row 1. The first order has total 2 * 3 = 6,
  // customer row 0 and product row 0; the second has total 5, customer row 1 and no product.
  for (const char* text : {
           "table/create customers [id: number name: text]",
           "table/create products [id: number label: text]",
           "table/create orders [price: number qty: number total: number computed [price * qty] "
           "customer_link: link customers product_link: link products]",
           "insert customers [[id: 1 name: \"ann\"] [id: 2 name: \"bo\"]]",
           "insert products [[id: 1 label: \"pen\"]]",
           "insert orders [[price: 2 qty: 3 customer_link: 1 product_link: 1] [price: 5 qty: 1 customer_link: 2]]",
           "index/create orders [price: equal]",
       }) {
    s.exec(text);
  }
  ASSERT_EQ(zeq_captions_set(s.db, "orders", "price", "Unit price"), 0) << zeq_last_error_message(s.db);
  // A null column addresses the caption of the table itself. Both forms are set because a rename
  // must carry both and a drop must remove both.
  ASSERT_EQ(zeq_captions_set(s.db, "orders", nullptr, "Orders"), 0) << zeq_last_error_message(s.db);
  // 16 is the length of the rule text in bytes, without its terminator, and has to change together
  // with the text.
  ASSERT_EQ(zeq_colors_set_sheet(s.db, "orders", "red row: qty > 2", 16), 0) << zeq_last_error_message(s.db);
  // Four grants to tell apart: two on orders of this database that differ only in capitals, one on
  // an orders of another database, and one on another table. A rename or drop of orders must reach
  // the first two and leave the last two.
  s.in_txn([](Database& d) {
    const uint64_t staff = add_group(d, "staff");
    add_grant(d, staff, "", "orders");
    add_grant(d, staff, "", "Orders");
    add_grant(d, staff, "other", "orders");
    add_grant(d, staff, "", "customers");
  });
}

// An error comes back as its code in angle brackets, so it can't be taken for a caption that is
// not set, which reads as an empty string. sheet and formula report errors in the same way.
std::string caption(ZeqDb* db, const char* table, const char* column) {
  char buffer[128] = {};
  uint32_t length = 0;
  const int32_t r = zeq_captions_get(db, table, column, buffer, sizeof buffer - 1, &length);
  return r < 0 ? "<" + std::to_string(r) + ">" : std::string(buffer, length);
}

std::string sheet(ZeqDb* db, const char* target) {
  char buffer[256] = {};
  uint32_t length = 0;
  const int32_t r = zeq_colors_get_sheet(db, target, buffer, sizeof buffer - 1, &length);
  return r < 0 ? "<" + std::to_string(r) + ">" : std::string(buffer, length);
}

// This call reports no length, so the string ends at the terminator in the buffer.
std::string formula(ZeqDb* db, const char* table, const char* column) {
  char buffer[256] = {};
  const int32_t r = zeq_computed_formula(db, table, column, buffer, sizeof buffer);
  return r < 0 ? "<" + std::to_string(r) + ">" : std::string(buffer);
}

TEST(TableRename, CarriesTheTableIntoEverySystemTable) {
  Db s;
  make_shop(s);
  const uint16_t id = s.table("orders")->id;
  // The junction is found by id and column position, neither of which a rename may change, so the
  // same lookup has to give the same junction afterwards.
  const uint16_t customer_junction = junction_of(s.d().schema, id, 3);
  s.exec("table/rename orders Sales");
  // The first pass checks what the open handle holds in memory, the second what the file gives
  // back. The reopen stands at the end of the body for that reason.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "same handle" : "after a reopen");
    ASSERT_NE(s.table("sales"), nullptr);
    EXPECT_EQ(s.table("orders"), nullptr);
    EXPECT_EQ(s.table("sales")->id, id) << "the table keeps its id";
    EXPECT_EQ(junction_of(s.d().schema, id, 3), customer_junction) << "and its junctions";
    // Total is computed, so a match on 6 shows that the formula still works out price * qty under
    // the new name. Only the first order has that total.
    EXPECT_EQ(run(s.db, "from sales where [total = 6]"), 1) << zeq_last_error_message(s.db);
    // The second order links to customer id 2, which is row 1 of customers.
    EXPECT_EQ(links_of(s.db, "sales", "customer_link", 1), (std::vector<uint64_t>{1}));
    EXPECT_EQ(links_of(s.db, "sales", "product_link", 0), (std::vector<uint64_t>{0}));
    EXPECT_EQ(caption(s.db, "sales", "price"), "Unit price");
    EXPECT_EQ(caption(s.db, "sales", nullptr), "Orders");
    // The old name gives an empty caption and no error code, although no such table is left. A
    // "<...>" here would be a failed call.
    EXPECT_EQ(caption(s.db, "orders", "price"), "");
    EXPECT_EQ(sheet(s.db, "sales"), "red row: qty > 2");
    EXPECT_EQ(sheet(s.db, "orders"), "");
    EXPECT_EQ(formula(s.db, "sales", "total"), "price * qty");
    // The texts are compared exactly, so this also fixes the spelling: the statement said Sales,
    // and the index mark and the grant rows hold sales.
    EXPECT_EQ(system_texts(s.d(), "_indexes", 1), (std::vector<std::string>{"sales"}));
    // Both rows of this database follow, whatever their capitals; the row
    // of another database's registry stays.
    EXPECT_EQ(grant_rows(s.d()), sorted({"other|orders|-|0,", "|customers|-|0,", "|sales|-|0,", "|sales|-|0,"}));
    s.reopen();
  }
}

TEST(TableDrop, TakesThePagesJunctionsAndRowsOfTheTable) {
  Db s;
  make_shop(s);
  const uint16_t id = s.table("orders")->id;
  const uint16_t junctions[2] = {junction_of(s.d().schema, id, 3), junction_of(s.d().schema, id, 4)};
  // 0 would mean that no junction was found, and the checks for pages that are gone would then
  // pass without testing anything.
  ASSERT_NE(junctions[0], 0);
  ASSERT_NE(junctions[1], 0);
  // These checks before the drop give the zeros after it their meaning: there were pages and
  // cached maps to take away.
  ASSERT_GT(pages_owned(s.d(), id), 0u);
  ASSERT_GT(pages_owned(s.d(), junctions[0]), 0u);
  ASSERT_TRUE(cached(s.d(), id));
  ASSERT_TRUE(cached(s.d(), junctions[0]));
  // The exact difference of 3 holds only while the drop brings no other map into the cache. The
  // count is therefore taken directly before the statement.
  const uint64_t cache_before = s.d().rowmaps.count;
  s.exec("table/drop orders");
  EXPECT_EQ(s.d().rowmaps.count, cache_before - 3) << "the table's map and its two junctions' go";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "same handle" : "after a reopen");
    EXPECT_EQ(table_names(s.d().schema), (std::vector<std::string>{"customers", "products"}));
    for (const uint16_t gone : {id, junctions[0], junctions[1]}) {
      EXPECT_EQ(pages_owned(s.d(), gone), 0u) << gone;
      EXPECT_FALSE(cached(s.d(), gone)) << gone;
    }
    EXPECT_EQ(caption(s.db, "orders", "price"), "");
    EXPECT_EQ(caption(s.db, "orders", nullptr), "");
    EXPECT_EQ(sheet(s.db, "orders"), "");
    // The shop has a single computed column, orders.total, so the table of formulas must be empty
    // once orders is gone.
    EXPECT_EQ(rowmap_live_count(*database_rowmap(s.d(), s.table("_computed")->id).value), 0u);
    EXPECT_EQ(system_texts(s.d(), "_indexes", 1), std::vector<std::string>{});
    EXPECT_EQ(grant_rows(s.d()), sorted({"other|orders|-|0,", "|customers|-|0,"}));
    // The shop made four grants with one group pair each. The two on orders of this database go,
    // which leaves 4 - 2 = 2 pairs.
    EXPECT_EQ(live_pairs(s.d(), junction_of(s.d().schema, s.table("_grants")->id, 0)), 2u)
        << "a revoked grant takes its group pair";
    EXPECT_EQ(run(s.db, "from customers"), 2);
    s.reopen();
  }
  // The ids come back for new tables: they start empty, whatever the dropped
  // tables held and whatever the cache kept.
  s.exec("table/create fresh [price: number qty: number]");
  s.exec("table/create links [n: number a_link: link customers b_link: link products]");
  // The new table must get exactly the dropped table's id, or the checks below would not show that
  // nothing was left behind under it.
  EXPECT_EQ(s.table("fresh")->id, id);
  EXPECT_EQ(run(s.db, "from fresh"), 0);
  s.exec("insert links [n: 1 a_link: 2]");
  // Customer id 2 is row 1. The column after it was left out of the insert and must read as empty,
  // with no pairs from an earlier junction.
  EXPECT_EQ(links_of(s.db, "links", "a_link", 0), (std::vector<uint64_t>{1}));
  EXPECT_EQ(links_of(s.db, "links", "b_link", 0), std::vector<uint64_t>{});
  // fresh has no column total. A formula found here could only be the one of the dropped orders,
  // which had the same id.
  EXPECT_EQ(formula(s.db, "fresh", "total"), "");
}

TEST(TableDrop, CascadeDropsTheLinksOfOtherTablesFirst) {
  Db s;
  for (const char* text : {
           "table/create tag [id: number label: text]",
           "table/create a [n: number tag_link: link tag]",
           "table/create b [m: text tag_link: link tag]",
           "table/create other [id: number]",
           "table/create c [n: number other_link: link other tag_link: link tag]",
           "insert tag [[id: 1 label: \"red\"] [id: 2 label: \"blue\"]]",
           "insert other [id: 7]",
           "insert a [[n: 1 tag_link: 1] [n: 2 tag_link: [1 2]]]",
           "insert b [m: \"x\" tag_link: 2]",
           "insert c [n: 3 other_link: 7 tag_link: 2]",
       }) {
    s.exec(text);
  }
  // The plain drop is tried first and must leave everything in place, since the cascade after it
  // works on the same tables and rows.
  EXPECT_EQ(run(s.db, "table/drop tag"), -11505);
  EXPECT_STREQ(zeq_last_error_message(s.db),
               "resolve error: table_referenced 'tag' — the table is the target of another table's link: drop that "
               "link column first");
  s.exec("table/drop-cascade tag");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "same handle" : "after a reopen");
    // A junction's name is made of its owner's id and the position of its link column. other_link
    // stands at 1, before the link that is dropped, so both its name and its position stay.
    const std::string other_junction = "_jct_" + std::to_string(s.table("c")->id) + "_1";
    EXPECT_EQ(table_names(s.d().schema), sorted({"a", "b", "c", "other", other_junction}))
        << "the junctions of the dropped links are gone";
    EXPECT_EQ(s.table("a")->column_count, 1);
    EXPECT_EQ(s.table("b")->column_count, 1);
    // c had three columns and loses only the last one; a and b each lose one of two.
    EXPECT_EQ(s.table("c")->column_count, 2);
    EXPECT_EQ(links_of(s.db, "c", "other_link", 0), (std::vector<uint64_t>{0}));
    EXPECT_EQ(run(s.db, "from a where [n = 2]"), 1) << zeq_last_error_message(s.db);
    EXPECT_EQ(run(s.db, "from b where [m = \"x\"]"), 1) << zeq_last_error_message(s.db);
    s.reopen();
  }
}

// Links that other columns follow: the pages are rewritten with the later
// columns' states moved down, so their values, nones and unset cells read
// as before, and the later links keep their pairs.
TEST(TableDrop, ALinkThatOtherColumnsFollowLeavesTheirCellsAsTheyWere) {
  Db s;
  s.exec("table/create tag [id: number label: text]");
  s.exec("table/create other [id: number]");
  s.exec("table/create c [n: number tag_link: link tag other_link: link other]");
  // A stored column after the links, as a later table/extend would add it.
  s.in_txn([](Database& d) { ASSERT_TRUE(schema_add_column(&d.schema, "c", "note", 4).ok()); });
  s.exec("insert tag [[id: 1 label: \"red\"] [id: 2 label: \"blue\"]]");
  s.exec("insert other [[id: 7] [id: 8]]");
  std::string rows = "insert c [";
  // The notes go by i % 3: 0 gets a text, 1 an explicit none, 2 no note at all, a thousand rows of
  // each. Links alternate by i % 2. Row number i holds n = i, which the checks below rely on.
  for (int i = 0; i < 3000; ++i) {
    rows += "[n: " + std::to_string(i) + " tag_link: " + std::to_string(1 + i % 2) +
            " other_link: " + std::to_string(7 + i % 2) + (i % 3 == 0 ? " note: \"n" + std::to_string(i) + "\"" : "") +
            (i % 3 == 1 ? " note: none" : "") + "]";
  }
  s.exec(rows + "]");
  // 5 % 3 is 2, so the deleted row is one whose note was never set. Its slot stays, and the rows
  // after it keep their numbers.
  s.exec("delete c where [n = 5]");
  const uint16_t c = s.table("c")->id;
  // Taken after the delete, so that the comparison below measures the cascade alone.
  const uint32_t pages_before = pages_owned(s.d(), c);
  s.exec("table/drop-cascade tag");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "same handle" : "after a reopen");
    ASSERT_EQ(s.table("c")->column_count, 3);
    EXPECT_EQ(std::string(s.table("c")->columns[2].name), "note");
    // other_link was column 2 and is now column 1. Its junction is found at the new position, but
    // the table keeps the _2 in its name, so a name does not tell a junction's present position.
    EXPECT_EQ(junction_of(s.d().schema, c, 1), s.table(("_jct_" + std::to_string(c) + "_2").c_str())->id)
        << "the later junction moves down one position under its name";
    EXPECT_EQ(pages_owned(s.d(), c), pages_before) << "slots stay where they were";
    EXPECT_EQ(run(s.db, "from c"), 2999) << zeq_last_error_message(s.db);
    EXPECT_EQ(run(s.db, "from c where [note = \"n2997\"]"), 1) << zeq_last_error_message(s.db);
    // None matches both the explicit none and the cell never set: 1000 + 1000, less the deleted
    // row, is 1999. States moved to the wrong column would change this count.
    EXPECT_EQ(run(s.db, "from c where [note = none]"), 1999) << zeq_last_error_message(s.db);
    EXPECT_EQ(run(s.db, "from c where [n = 2998]"), 1);
    // 2999 is odd, so the row links to id 8, which is row 1 of other; row 0 links to id 7, which
    // is row 0.
    EXPECT_EQ(links_of(s.db, "c", "other_link", 2999), (std::vector<uint64_t>{1}));
    EXPECT_EQ(links_of(s.db, "c", "other_link", 0), (std::vector<uint64_t>{0}));
    s.reopen();
  }
}

// A host's pending row survives a drop of another table (the cached row maps
// move) and lands in its own table; one for the dropped table is refused.
TEST(TableDrop, APendingRowOfTheBuilderMeetsTheDrop) {
  Db s;
  s.exec("table/create a [n: number]");
  s.exec("table/create b [n: number]");
  s.exec("table/create c [n: number]");
  for (const char* t : {"a", "b", "c"}) s.exec(std::string("insert ") + t + " [n: 1]");
  ASSERT_EQ(zeq_row_create(s.db, "c"), 0) << zeq_last_error_message(s.db);
  ASSERT_EQ(zeq_set_number(s.db, 0, 42), 0);
  // The pending row for c is open while a, the table created before the others, is dropped.
  s.exec("table/drop a");
  EXPECT_GE(zeq_insert_row(s.db), 0) << zeq_last_error_message(s.db);
  EXPECT_EQ(run(s.db, "from c where [n = 42]"), 1);
  // b still has its one row, so the pending row did not land in a neighbour of the table it was
  // meant for.
  EXPECT_EQ(run(s.db, "from b"), 1);
  ASSERT_EQ(zeq_row_create(s.db, "b"), 0) << zeq_last_error_message(s.db);
  ASSERT_EQ(zeq_set_number(s.db, 0, 7), 0);
  s.exec("table/drop b");
  // The row was started while b existed. It must be refused now, and d below takes over the same
  // id to show that it is not kept for later either.
  EXPECT_LT(zeq_insert_row(s.db), 0);
  s.exec("table/create d [n: number]");
  EXPECT_EQ(run(s.db, "from d"), 0) << "the new table takes b's id, not its pending row";
  s.reopen();
  EXPECT_EQ(run(s.db, "from c"), 2);
  EXPECT_EQ(run(s.db, "from d"), 0);
}

// The op's own refusals, with the payload as a host call would give it (the
// parser keeps spaces, "_" and "view_" names from the statements).
TEST(TableRename, RefusalsOfTheOperation) {
  Db s;
  s.exec("table/create old_orders [n: number]");
  s.exec("table/create orders [n: number tag_link: link old_orders]");
  s.exec("view/create view_recent [from orders]");
  struct Case {
    const char* from;
    const char* to;
    ErrorCode code;
    const char* message;
  };
  // Names are compared without regard to capitals, and a space counts as "_": Old Orders meets
  // old_orders. A change of capitals alone meets the table's own name, and a view's name is taken
  // for tables too. An empty message is compared exactly, so it says that the operation leaves no
  // text of its own.
  const Case cases[] = {
      {"orders", "Old Orders", ErrorCode::already_exists, ""},
      {"orders", "OLD_ORDERS", ErrorCode::already_exists, ""},
      {"orders", "Orders", ErrorCode::already_exists, ""},
      {"orders", "View_Recent", ErrorCode::already_exists, ""},
      {"orders", "tmpq-1", ErrorCode::invalid_argument, ""},
      {"tmpq-1", "x", ErrorCode::invalid_argument, ""},
      {"orders", "_hidden", ErrorCode::invalid_value, ""},
      {"orders", "1234", ErrorCode::invalid_value, ""},
      {"nosuch", "x", ErrorCode::table_not_found, ""},
      {"_colors", "colours", ErrorCode::invalid_argument,
       "table/rename: _colors is named by the engine - it keeps its name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // Every case gets a transaction of its own and is rolled back, so that each one starts from
    // the same schema.
    ASSERT_EQ(begin_txn(handle_of(s.db)), 0);
    DdlPayload payload{};
    payload.op = static_cast<uint8_t>(DdlOp::table_rename);
    std::strcpy(payload.name, c.from);
    std::strcpy(payload.name2, c.to);
    // Without this a text left by an earlier case could be read as the message of this one.
    clear_thread_last_error();
    EXPECT_EQ(dispatch_ddl_op(*handle_of(s.db), payload).code, c.code);
    EXPECT_STREQ(thread_last_error().message, c.message);
    ASSERT_EQ(zeq_rollback(s.db), 0);
  }
  ASSERT_EQ(begin_txn(handle_of(s.db)), 0);
  DdlPayload payload{};
  payload.op = static_cast<uint8_t>(DdlOp::table_drop);
  const uint16_t junction = junction_of(s.d().schema, s.table("orders")->id, 1);
  // The name is read from the junction's record, as it contains the id of its owner. Such a table
  // goes only with its link column, and the message has to say so.
  std::snprintf(payload.name, sizeof payload.name, "%s", schema_table_by_id(s.d().schema, junction)->name);
  EXPECT_EQ(dispatch_ddl_op(*handle_of(s.db), payload).code, ErrorCode::invalid_argument);
  EXPECT_NE(std::string(thread_last_error().message).find("drop that column with table/remove"), std::string::npos);
  std::strcpy(payload.name, "old_orders");
  EXPECT_EQ(dispatch_ddl_op(*handle_of(s.db), payload).code, ErrorCode::table_referenced)
      << "the op refuses a dangling link even without the resolver";
  ASSERT_EQ(zeq_rollback(s.db), 0);
  // old_orders, orders and the junction of tag_link are left; the view is not in this list.
  EXPECT_EQ(table_names(s.d().schema).size(), 3u);
}

TEST(GrantsUpkeep, ModesOverTheMatchingRows) {
  Db s;
  s.exec("table/create orders [n: number]");
  uint64_t staff = 0, audit = 0;
  s.in_txn([&](Database& d) {
    staff = add_group(d, "staff");
    audit = add_group(d, "audit");
    add_grant(d, staff, "", "orders");
    add_grant(d, audit, "", "ORDERS", true);
    add_grant(d, audit, "", "orders");
    add_grant(d, audit, "", "copy");
  });
  s.in_txn([&](Database& d) {
    // Three rows name orders in some spelling, and one of them is suspended already, so 2 are
    // changed. The last argument has no effect in this mode: no row names a table audit
    // afterwards.
    Outcome<uint64_t> suspended = grants_rename_table(d, "", "orders", GrantsMode::suspend, "audit");
    ASSERT_TRUE(suspended.status.ok());
    EXPECT_EQ(suspended.value, 2u) << "the row suspended already is not counted";
    Outcome<uint64_t> copied = grants_rename_table(d, "", "orders", GrantsMode::copy, "copy");
    ASSERT_TRUE(copied.status.ok());
    // The count is of the three matching rows, not of the rows written: only one new grant appears
    // in the list below.
    EXPECT_EQ(copied.value, 3u);
    EXPECT_EQ(grants_rename_table(d, "", "orders", GrantsMode::rename, "").status.code, ErrorCode::invalid_argument);
    // An empty table name matches no grant. It must not be taken to mean every table.
    EXPECT_EQ(grants_rename_table(d, "", "", GrantsMode::drop, nullptr).value, 0u);
  });
  const std::string s_ = std::to_string(staff) + ",", a_ = std::to_string(audit) + ",";
  // audit had a grant on copy already: it keeps that one, staff gets a new
  // one, suspended as its grant on orders is.
  EXPECT_EQ(grant_rows(s.d()),
            sorted({"|ORDERS|s|" + a_, "|copy|-|" + a_, "|copy|s|" + s_, "|orders|s|" + a_, "|orders|s|" + s_}));
}

#ifdef ZEQ_HAVE_SQLITE3
// Renames and drops at random over a few tables with rows, mirrored in
// sqlite3 by ALTER TABLE ... RENAME TO and DROP TABLE: the same tables with
// the same row counts after every step, and after a reopen at the end.
TEST(TableRenameDrop, MatchesSqliteOverARandomRun) {
  Db s;
  sqlite3* mirror = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &mirror), SQLITE_OK);
  // The error pointer stays null when the SQL succeeds, and sqlite3_free accepts null. The text is
  // read only when the check fails.
  auto lite = [&](const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(mirror, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
    sqlite3_free(error);
  };
  auto lite_state = [&] {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // The names are gathered and the statement finalized before the counting starts, as the same
    // variable is used again below. Ordering by name gives the byte order that sorted() gives on
    // the other side, so the lists can be compared directly.
    sqlite3_prepare_v2(mirror, "select name from sqlite_master where type = 'table' order by name", -1, &st, nullptr);
    std::vector<std::string> names;
    while (sqlite3_step(st) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const std::string& n : names) {
      sqlite3_prepare_v2(mirror, ("select count(*) from " + n).c_str(), -1, &st, nullptr);
      sqlite3_step(st);
      out.push_back(n + ":" + std::to_string(sqlite3_column_int(st, 0)));
      sqlite3_finalize(st);
    }
    return out;
  };
  auto zeq_state = [&] {
    std::vector<std::string> out;
    // A query returns its row count, so a table t3 with four rows reads "t3:4" on both sides. An
    // error would show as a negative count.
    for (const std::string& n : table_names(s.d().schema))
      out.push_back(n + ":" + std::to_string(run(s.db, "from " + n)));
    return out;
  };
  // The seed is fixed, so a failing step comes again on the next run.
  std::mt19937 random(20261228);
  std::vector<std::string> live;
  // One counter serves both created and renamed tables, so no name comes twice: t0, renamed to r1,
  // is followed by t2.
  int made = 0;
  for (int step = 0; step < 60; ++step) {
    const unsigned pick = random() % 4;
    // 0 creates, as does any pick while no table is left; 1 drops; 2 and 3 rename, so renames are
    // twice as likely as drops.
    if (live.empty() || pick == 0) {
      const std::string name = "t" + std::to_string(made++);
      // Zero to four rows, so that empty tables are renamed and dropped too.
      const int rows = static_cast<int>(random() % 5);
      s.exec("table/create " + name + " [n: number]");
      lite("create table " + name + " (n)");
      for (int r = 0; r < rows; ++r) {
        s.exec("insert " + name + " [n: " + std::to_string(r) + "]");
        lite("insert into " + name + " values (" + std::to_string(r) + ")");
      }
      live.push_back(name);
    } else if (pick == 1) {
      const size_t at = random() % live.size();
      s.exec("table/drop " + live[at]);
      lite("drop table " + live[at]);
      live.erase(live.begin() + static_cast<long>(at));
    } else {
      const size_t at = random() % live.size();
      const std::string to = "r" + std::to_string(made++);
      s.exec("table/rename " + live[at] + " " + to);
      lite("alter table " + live[at] + " rename to " + to);
      live[at] = to;
    }
    // The comparison stops the run at the first step where the two sides differ, because all later
    // steps build on it.
    ASSERT_EQ(zeq_state(), lite_state()) << "step " << step;
  }
  s.reopen();
  EXPECT_EQ(zeq_state(), lite_state());
  sqlite3_close(mirror);
}
#endif

}  // namespace
}  // namespace zeq
