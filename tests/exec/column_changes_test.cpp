// Dropping and renaming columns through the statement road: the page
// rewrite of a drop (every slot and row number kept, later cells moved
// down, catalog entries recounted), the refusals with their codes and
// messages, and the system tables that follow a rename or a drop. Every
// check reopens the file, so what is seen is what was committed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "database/system_tables.h"
#include "mutation/column_drop.h"
#include "mutation/column_rename.h"
#include "mutation/index_marks.h"
#include "schema/schema.h"
#include "statement_support.h"
#include "storage/catalog_entry.h"
#include "systables/colors_captions.h"
#include "systables/computed_table.h"
#include "table/page_buffer.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "zeq.h"

namespace zeq {
namespace {

using stmttest::Answer;
using stmttest::exec;

// A database file and a handle on it that each check can reopen.
class ColumnDb {
 public:
  // dir_ is declared before path_, and so exists by the time the file name is asked of it.
  ColumnDb() : path_(dir_.file("c.zeq")) {
    h_ = create_impl(path_.c_str());
    EXPECT_NE(h_, nullptr);
  }
  ~ColumnDb() { close_impl(h_); }
  DatabaseHandle* h() { return h_; }
  // This reference, and those from table and rowmap, belong to the current handle. reopen closes
  // that handle, so fetch them again afterwards.
  Database& db() { return h_->database; }

  // The statement, committed; its result.
  Answer run(const std::string& text) {
    Answer a = exec(h_, text);
    // exec can leave a transaction open. Committing it here is what lets a later reopen see the
    // change, and leaves none open for the next statement.
    if (h_->write.txn.open != 0) {
      const int32_t committed = commit_with_callback(h_);
      EXPECT_EQ(committed, 0) << text << ": " << h_->message;
    }
    return a;
  }
  // For statements that must succeed. A failed ASSERT returns from this helper alone, so the
  // calling test is marked as failed but goes on.
  void ok(const std::string& text) {
    const Answer a = run(text);
    ASSERT_GE(a.result, 0) << text << ": " << a.message;
  }
  // Closes before opening the same path, so later reads see what reached the file.
  void reopen() {
    close_impl(h_);
    h_ = open_impl(path_.c_str());
    ASSERT_NE(h_, nullptr);
  }
  // The rendered result of a query.
  std::string render(const std::string& query) {
    // Runs as a preview with 4 MiB of output, enough for the thousands of rows of the page test.
    const Answer a = exec(h_, query, true, 1 << 22);
    EXPECT_GE(a.result, 0) << query << ": " << a.message;
    // The text from "preview:" on is cut away, so that results compare by the drawn table and its
    // row count alone.
    const size_t footer = a.out.find("preview:");
    return footer == std::string::npos ? a.out : a.out.substr(0, footer);
  }
  // The name must be that of an existing table, because the reference is formed even after the
  // expectation fails.
  const TableRecord& table(const char* name) {
    const TableRecord* t = schema_table_by_name(db().schema, name);
    EXPECT_NE(t, nullptr) << name;
    return *t;
  }
  std::string columns(const char* name) { return stmttest::column_names(table(name)); }
  TableRowMap& rowmap(const char* name) {
    Outcome<TableRowMap*> m = database_rowmap(db(), table(name).id);
    EXPECT_TRUE(m.status.ok());
    return *m.value;
  }
  // The table's data pages in catalog order. Tests compare pages before and after a drop by their
  // position in this list.
  std::vector<uint32_t> pages(const char* name) {
    std::vector<uint32_t> out;
    PageIterator it;
    page_iter_init(&it, db().catalog, kPageKindData, table(name).id);
    uint32_t p = 0;
    while (page_iter_next(&it, &p)) out.push_back(p);
    return out;
  }

 private:
  filetest::ScratchDir dir_;
  std::string path_;
  DatabaseHandle* h_ = nullptr;
};

// Rows from and to are both included. Row 97, for example, has a 97, b "b97", 300 letters w as c,
// and d 291. Ids are left to autoincrement.
std::string rows_text(uint32_t from, uint32_t to) {
  std::string text = "insert t [";
  for (uint32_t i = from; i <= to; ++i) {
    // Every 97th row carries a long text, so that some pages hold the text
    // column at a wider level than others.
    const std::string c = i % 97 == 0 ? std::string(300, 'w') : "c" + std::to_string(i);
    text += "[a: " + std::to_string(i) + " b: \"b" + std::to_string(i) + "\" c: \"" + c +
            "\" d: " + std::to_string(i * 3) + "]";
  }
  return text + "]";
}

// Where each live row stands: its page's position in the table's page list
// and its slot.
std::map<uint64_t, std::pair<size_t, uint16_t>> placement(ColumnDb& f) {
  std::map<uint64_t, std::pair<size_t, uint16_t>> out;
  const std::vector<uint32_t> pages = f.pages("t");
  TableRowMap& map = f.rowmap("t");
  for (uint64_t r = 0; r < rowmap_entry_count(map); ++r) {
    const RowMapEntry* e = rowmap_get(map, r);
    // Row numbers without an entry or a page, such as those of deleted rows, have no place to
    // record.
    if (e == nullptr || e->page == kRowMapNoPage) continue;
    // The position in the page list is recorded instead of the page number, so the comparison
    // holds even if the rewrite puts a page under another number.
    size_t at = 0;
    while (at < pages.size() && pages[at] != e->page) ++at;
    EXPECT_LT(at, pages.size()) << "row " << r << " on a page the table does not own";
    out[r] = {at, e->slot};
  }
  return out;
}

// The drop must rewrite pages in place of rebuilding the table: same rows, same slots, same page
// count, with the removed cell gone from each slot. Rendering checks the values, placement the
// positions, and the loop the catalog's figures.
TEST(ColumnDrop, MiddleColumnKeepsEverySlotAndRow) {
  ColumnDb f;
  f.ok("table/create t [id: number [autoincrement] a: number b: text c: text d: number]");
  f.ok(rows_text(1, 6000));
  // Removes 857 of the 6000 rows and leaves dead slots in the pages. Without them the checks on
  // dead counts below would compare zeros.
  f.ok("delete t where [a % 7 = 0]");
  f.reopen();
  // The query names the columns that will remain, in table order, so its text must equal a plain
  // from t after the drop.
  const std::string before = f.render("from t show [id a c d]");
  const auto placed = placement(f);
  // Entries are copied by value, because the drop and the reopen replace what the catalog holds.
  std::vector<CatalogEntry> entries;
  for (uint32_t p : f.pages("t")) entries.push_back(*cat_get(f.db().catalog, p));
  ASSERT_GE(entries.size(), 2u) << "the fixture must span pages";
  f.ok("table/remove t [b]");
  f.reopen();
  EXPECT_EQ(f.columns("t"), "id a c d");
  EXPECT_EQ(f.render("from t"), before);
  EXPECT_EQ(placement(f), placed) << "a row moved";
  const std::vector<uint32_t> pages = f.pages("t");
  ASSERT_EQ(pages.size(), entries.size());
  PageBuffer page;
  for (size_t i = 0; i < pages.size(); ++i) {
    const CatalogEntry& e = *cat_get(f.db().catalog, pages[i]);
    ASSERT_TRUE(read_table_page(f.db().file, f.db().catalog, pages[i], kPageBytes, page.data()).ok());
    DataPageHead head;
    read_data_page_head(page.span(), &head);
    EXPECT_EQ(e.rows, entries[i].rows) << "page " << i;
    EXPECT_EQ(e.rows + e.dead, head.rows) << "page " << i << ": every slot is kept";
    EXPECT_EQ(e.dead, entries[i].dead) << "page " << i;
    // The record area less the slots in use, dead ones included, times the stride. A narrower row
    // therefore frees its saved bytes once per slot.
    EXPECT_EQ(e.free, kPageRecordAreaBytes - uint64_t{head.rows} * head.stride) << "page " << i;
    // Dropping b does not touch the ids, so the lowest and highest id recorded for the page must
    // not move.
    EXPECT_EQ(e.low, entries[i].low) << "page " << i << ": the id range stays";
    EXPECT_EQ(e.high, entries[i].high) << "page " << i;
    // The stride stored in the page must agree with the one computed from the new schema, or cells
    // would be read at wrong offsets.
    EXPECT_EQ(head.stride, checked_page_stride(f.table("t"), head)) << "page " << i;
  }
  // The table goes on working at its new width.
  f.ok("insert t [a: 1 c: \"new\" d: 2]");
  // Two rows have a = 1, the first of the fill and the one just inserted. The fill sets d to three
  // times a, which is at least 3, so the query for d = 0 finds these two.
  f.ok("change t [d: 0] where [a = 1]");
  EXPECT_EQ(f.run("from t where [d = 0]").result, 2);
}

TEST(ColumnDrop, LastFirstAndComputedColumns) {
  struct Case {
    const char* removed;
    const char* columns;
    const char* query;  // the same rows before the drop
  };
  // Together these cover the last column, a first data column taken along with the formula that
  // uses it, a computed column alone, and two neighbours named in reverse order.
  const Case cases[] = {
      {"[d]", "id a b c total", "from t show [id a b c total]"},
      {"[a total]", "id b c d", "from t show [id b c d]"},
      {"[total]", "id a b c d", "from t show [id a b c d]"},
      {"[c b]", "id a d total", "from t show [id a d total]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    ColumnDb f;
    f.ok(
        "table/create t [id: number [autoincrement] a: number b: text c: bool d: date total: number computed [a * "
        "2]]");
    // Some cells are left out, so that missing values too must survive the move of the columns
    // around them.
    f.ok("insert t [[a: 1 b: \"x\" c: true d: 2026-01-02] [a: 2 c: false] [b: \"z\" d: 2027-03-04]]");
    const std::string before = f.render(c.query);
    f.ok(std::string("table/remove t ") + c.removed);
    f.reopen();
    EXPECT_EQ(f.columns("t"), c.columns);
    EXPECT_EQ(f.render("from t"), before);
  }
}

TEST(ColumnDrop, IdGroupAndDefragKey) {
  ColumnDb f;
  f.ok("table/create t [id: number [autoincrement] a: number b: text]");
  f.ok("insert t [[a: 1 b: \"x\"] [a: 2 b: \"y\"] [a: 3 b: \"z\"]]");
  Database& db = f.db();
  TableRecord& t = *schema_table_by_name(db.schema, "t");
  // Copies two bytes, the letter and its terminator.
  std::memcpy(t.sort_column, "a", 2);
  // Bits 1 and 2 stand for the columns at those positions, a and b, with id at position 0.
  uint64_t group = 0b110;
  ASSERT_TRUE(schema_set_unique_group_bits(&db.schema, "t", &group).ok());
  // The record was edited directly and not by a statement, so the schema is marked as changed by
  // hand. The empty transaction that follows then writes it to the file.
  f.h()->write.schema_changed = 1;
  ASSERT_EQ(begin_txn(f.h()), 0);
  ASSERT_EQ(commit_with_callback(f.h()), 0);
  f.ok("table/remove t [a]");
  f.reopen();
  // The whole group is cleared. It does not shrink to b alone, which would have made b unique by
  // itself.
  EXPECT_EQ(f.table("t").unique_group, 0u) << "a group that held the column is gone";
  EXPECT_EQ(f.table("t").sort_column[0], '\0') << "the defrag key went with its column";
  f.ok("table/remove t [id]");
  f.reopen();
  EXPECT_EQ(f.columns("t"), "b");
  EXPECT_EQ(f.table("t").id_rule, kIdRuleNone);
  for (uint32_t p : f.pages("t")) {
    const CatalogEntry& e = *cat_get(f.db().catalog, p);
    // The low bound is the largest number and the high bound 0, an empty range that no id falls
    // into, since the rows have none any more.
    EXPECT_EQ(e.low, ~uint64_t{0});
    EXPECT_EQ(e.high, 0u);
  }
  EXPECT_EQ(f.render("from t"), "+---+\n| b |\n+---+\n| x |\n| y |\n| z |\n+---+\n(3 rows)\n");
  f.ok("insert t [b: \"w\"]");
  EXPECT_EQ(f.run("from t").result, 4);
}

// Calls drop_column directly, past the checks of the statement, to see its own error codes and its
// progress callback.
TEST(ColumnDrop, CallsRefuseWhatTheyCannotDrop) {
  ColumnDb f;
  f.ok("table/create u [n: number]");
  f.ok("table/create t [a: number owner_link: link u]");
  f.ok("table/create e [x: number]");
  // The statement road opens a transaction by itself. The direct calls below need one opened here.
  ASSERT_EQ(begin_txn(f.h()), 0);
  Database& db = f.db();
  // The map of t is passed even where the case names no table or an unknown one, as those are
  // refused by the name.
  TableRowMap& map = f.rowmap("t");
  struct Case {
    const char* table;
    const char* column;
    ErrorCode code;
  };
  const Case cases[] = {
      {nullptr, "a", ErrorCode::invalid_argument},      {"nope", "a", ErrorCode::table_not_found},
      {"t", nullptr, ErrorCode::column_not_found},      {"t", "zz", ErrorCode::column_not_found},
      {"t", "owner_link", ErrorCode::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column == nullptr ? "(no column)" : c.column);
    EXPECT_EQ(drop_column(db, map, c.table, c.column, nullptr, nullptr).code, c.code);
  }
  EXPECT_EQ(f.columns("t"), "a owner_link");
  // A progress check that stops after the first page.
  f.ok("insert e [[x: 1] [x: 2]]");
  int calls = 0;
  // Captures nothing, so it converts to a plain function pointer, and the call count travels
  // through context. Returning 0 asks the drop to stop.
  auto stop = [](void* context, const char* stage, uint32_t done, uint32_t total) {
    EXPECT_STREQ(stage, "drop_column");
    // Two small rows fit on one page, so the single report is page 1 of 1.
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(total, 1u);
    ++*static_cast<int*>(context);
    return 0;
  };
  // The insert above went through run, which committed the transaction opened earlier, so the drop
  // needs a new one.
  ASSERT_EQ(begin_txn(f.h()), 0);
  // The stop counts even though it is answered after the last page: the drop reports cancelled and
  // does not finish.
  EXPECT_EQ(drop_column(f.db(), f.rowmap("e"), "e", "x", stop, &calls).code, ErrorCode::cancelled);
  EXPECT_EQ(calls, 1);
  // The cancelled drop may have rewritten its page, so the transaction is rolled back and not
  // committed.
  EXPECT_EQ(rollback_txn(f.h(), 1), 0);
}

TEST(ColumnDrop, RemoveRefusals) {
  ColumnDb f;
  f.ok("table/create u [n: number]");
  f.ok("table/create t [price: number qty: number total: number computed [price * qty] owner_link: link u]");
  f.ok("insert t [price: 2 qty: 3]");
  struct Case {
    const char* statement;
    int32_t result;
    const char* message;  // its start
  };
  // price and qty feed the formula of total, so they cannot go while total stays, even when both
  // are named. A column named twice is refused as not found, as is an unknown one.
  const Case cases[] = {
      {"table/remove t [qty]", -10007, ""},         {"table/remove t [price qty]", -10007, ""},
      {"table/remove t [total total]", -11302, ""}, {"table/remove t [nope]", -11302, ""},
      {"table/remove nope [qty]", -11301, ""},
  };
  const std::string before = f.render("from t");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const Answer a = f.run(c.statement);
    EXPECT_EQ(a.result, c.result) << a.message;
    // rfind with position 0 tests for a prefix. An empty expected message matches whatever text
    // came back.
    EXPECT_EQ(a.message.rfind(c.message, 0), 0u) << a.message;
    // Checked after each refusal, so a partly applied drop would show up at the statement that
    // caused it.
    EXPECT_EQ(f.columns("t"), "price qty total owner_link");
    EXPECT_EQ(f.render("from t"), before);
  }
  // Taking the formula along lets its columns go.
  f.ok("table/remove t [qty total]");
  f.reopen();
  EXPECT_EQ(f.columns("t"), "price owner_link");
  EXPECT_EQ(f.render("from t show [price]"), "+-------+\n| price |\n+-------+\n| 2     |\n+-------+\n(1 row)\n");
}

// The links of owner_link live in a junction table of their own, which counts in the schema.
// Removing the column must remove that table too and leave the cells on both sides of it readable.
TEST(ColumnDrop, RemoveOfALinkColumnTakesItsJunction) {
  ColumnDb f;
  f.ok("table/create u [id: number n: number]");
  f.ok("table/create t [a: number owner_link: link u b: text]");
  f.ok("insert u [id: 1 n: 1]");
  f.ok("insert t [a: 5 owner_link: 1 b: \"x\"]");
  const uint32_t tables = f.db().schema.table_count;
  f.ok("table/remove t [owner_link]");
  EXPECT_EQ(f.columns("t"), "a b");
  EXPECT_EQ(f.db().schema.table_count, tables - 1) << "the junction goes with its column";
  f.reopen();
  EXPECT_NE(f.render("from t show [a b]").find("| 5 | x |"), std::string::npos) << f.render("from t show [a b]");
}

// Covers the id column in both directions, the _link ending gained or lost, and names already
// taken. Taken names are matched without regard to case: Total clashes with total, and the message
// repeats the spelling given.
TEST(ColumnRename, Refusals) {
  ColumnDb f;
  f.ok("table/create u [n: number]");
  f.ok("table/create t [id: number [autoincrement] status: number total: number owner_link: link u]");
  struct Case {
    const char* statement;
    int32_t result;
    const char* message;
  };
  const Case cases[] = {
      {"table/rename t.id t.key", -10001,
       "the id column's name is fixed - to keep its values as data: table/extend t [id_: number], change/all t "
       "[id_: to-number(id)], table/remove t [id]"},
      {"table/rename u.n u.id", -10001,
       "no column becomes id by a rename - a table gets its id with table/extend t [id: number [autoincrement]]"},
      {"table/rename t.status t.status_link", -11308, ""},
      {"table/rename t.owner_link t.owner", -11308, ""},
      {"table/rename t.status t.Total", -11304,
       "resolve error: column_exists 'Total' — a column with this name already exists"},
      {"table/rename t.status t.id", -11304,
       "resolve error: column_exists 'id' — a column with this name already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const Answer a = f.run(c.statement);
    EXPECT_EQ(a.result, c.result) << a.message;
    EXPECT_EQ(a.message.rfind(c.message, 0), 0u) << a.message;
    EXPECT_EQ(f.columns("t"), "id status total owner_link");
  }
  f.ok("table/rename t.owner_link t.holder_link");
  f.ok("table/rename t.Status t.Total_Sum");
  // Two renames succeeded: one from link name to link name, and one that finds status as Status
  // and stores Total_Sum in lower case.
  f.reopen();
  EXPECT_EQ(f.columns("t"), "id total_sum total holder_link");
}

TEST(ColumnRename, DirectCallsOnTheRecord) {
  ColumnDb f;
  f.ok("table/create u [n: number]");
  f.ok("table/create t [a: number b_link: link u]");
  Schema& schema = f.db().schema;
  // One name of 65 characters, which is refused as too long.
  const std::string kLong(65, 'x');
  struct Case {
    const char* table;
    const char* old_name;
    const char* new_name;
    ErrorCode code;
  };
  // Names are normalised before they are compared. "B Link" becomes b_link and clashes with the
  // link column, and "x y_link" would give a number column the link ending. Renaming a to "A"
  // clashes with itself.
  const Case cases[] = {
      {nullptr, "a", "x", ErrorCode::invalid_argument},
      {"nope", "a", "x", ErrorCode::table_not_found},
      {"t", "ID", "x", ErrorCode::invalid_argument},
      {"t", "a", "Id", ErrorCode::invalid_argument},
      {"t", "zz", "x", ErrorCode::column_not_found},
      {"t", "a", nullptr, ErrorCode::invalid_value},
      {"t", "a", "", ErrorCode::invalid_value},
      {"t", "a", "A", ErrorCode::already_exists},
      {"t", "a", "B Link", ErrorCode::already_exists},
      {"t", "a", "x y_link", ErrorCode::link_suffix},
      {"t", "a", kLong.c_str(), ErrorCode::invalid_value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_name == nullptr ? "(none)" : c.new_name);
    EXPECT_EQ(rename_column(schema, c.table, c.old_name, c.new_name).code, c.code);
  }
  EXPECT_EQ(f.columns("t"), "a b_link");
  TableRecord& t = *schema_table_by_name(schema, "t");
  // Sets the defrag key to a directly in the record. The rename below must carry it along, or it
  // would name a column that is gone.
  std::memcpy(t.sort_column, "a", 2);
  EXPECT_TRUE(rename_column(schema, "t", "A", "Total Sum").ok());
  EXPECT_EQ(f.columns("t"), "total_sum b_link");
  EXPECT_STREQ(t.sort_column, "total_sum") << "the defrag key follows";
}

// Replacement works on whole identifiers. qtys and qty_2 are other names, text in quotes is data,
// and qty followed by a parenthesis is a function call. QTY matches because case does not count.
TEST(ColumnRename, FormulaRenamer) {
  struct Case {
    const char* formula;
    const char* renamed;
    // Compared as zero or nonzero, so the 1 for the formula with two occurrences means that
    // something was replaced.
    uint32_t replaced;
  };
  const Case cases[] = {
      {"price * qty", "price * quantity", 1},  {"price * QTY + qty", "price * quantity + quantity", 1},
      {"upper(\"qty\")", "upper(\"qty\")", 0}, {"qtys + qty_2 + price", "qtys + qty_2 + price", 0},
      {"qty(price)", "qty(price)", 0},
  };
  char out[64];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    // Starts at 9, so a call that left it unwritten would fail the cases expecting 0.
    uint32_t replaced = 9;
    const int32_t n = replace_identifier_in_formula(c.formula, static_cast<uint32_t>(std::strlen(c.formula)), "qty",
                                                    "quantity", out, sizeof out, &replaced);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.renamed);
    EXPECT_EQ(replaced != 0, c.replaced != 0);
  }
  uint32_t replaced = 0;
  // The result "quantity * quantity" has 19 characters and the capacity is 16, so the call must
  // answer -1 and not a shortened formula.
  EXPECT_EQ(replace_identifier_in_formula("qty * qty", 9, "qty", "quantity", out, 16, &replaced), -1)
      << "a result past the capacity";
}

// Reads the stored caption below the API. A missing _captions table and a missing row give
// different texts, so a failed comparison tells which it was.
std::string caption(ColumnDb& f, const char* table, const char* column) {
  const TableRecord* c = schema_table_by_name(f.db().schema, "_captions");
  if (c == nullptr) return "<no _captions>";
  const uint16_t id = c->id;
  PageBuffer page;
  const CaptionRead r = captions_read(system_store(f.db()), *system_rowmap(f.db(), id).value, id, table, column,
                                      page.data());
  // The caption comes back as a pointer and a length, so it is copied into a string while page is
  // still alive.
  return r.found ? std::string(reinterpret_cast<const char*>(r.caption), r.length) : "<none>";
}

// Like caption, but a formula is looked up by the id of its table, where a caption is looked up by
// the table's name.
std::string formula(ColumnDb& f, const char* table, const char* column) {
  const TableRecord* c = schema_table_by_name(f.db().schema, "_computed");
  if (c == nullptr) return "<no _computed>";
  const uint16_t id = c->id;
  const uint16_t owner = f.table(table).id;
  PageBuffer page;
  const ComputedRead r = computed_read(system_store(f.db()), *system_rowmap(f.db(), id).value, id, owner, column,
                                       page.data());
  return r.found ? std::string(reinterpret_cast<const char*>(r.formula), r.formula_length) : "<none>";
}

// The keys of the table's index marks in stored order, joined by spaces. Up to 8 are read, more
// than the tests create.
std::string marks(ColumnDb& f, const char* table) {
  IndexMark found[8];
  uint32_t count = 0;
  // A failed read gives a text that no expected key list equals, so it cannot pass for an empty
  // list.
  if (!index_marks_read(f.db(), table, found, 8, &count).ok()) return "<error>";
  std::string out;
  for (uint32_t i = 0; i < count; ++i) out += std::string(out.empty() ? "" : " ") + found[i].key;
  return out;
}

// A rename must reach captions, formulas and index marks along with the schema. Table s has a qty
// column too, and shows that rows belonging to another table are left alone.
TEST(ColumnRename, SystemTablesFollow) {
  ColumnDb f;
  ASSERT_EQ(zeq_ensure_system_tables(reinterpret_cast<ZeqDb*>(f.h())), 0);
  f.ok(
      "table/create t [price: number qty: number total: number computed [price * qty] note: text computed "
      "[upper(\"qty\")] other: number]");
  f.ok("table/create s [qty: number]");
  f.ok("index/create t [qty: equal]");
  f.ok("index/create s [qty: equal]");
  auto* api = reinterpret_cast<ZeqDb*>(f.h());
  ASSERT_EQ(zeq_captions_set(api, "t", "qty", "Quantity"), 0);
  ASSERT_EQ(zeq_captions_set(api, "s", "qty", "Other quantity"), 0);
  f.ok("insert t [price: 2 qty: 3]");
  f.ok("table/rename t.qty t.Quantity");
  f.reopen();
  EXPECT_EQ(caption(f, "t", "quantity"), "Quantity");
  EXPECT_EQ(caption(f, "t", "qty"), "<none>");
  EXPECT_EQ(caption(f, "s", "qty"), "Other quantity") << "another table's caption stays";
  // The column is stored in lower case, so the formula names quantity, while the caption
  // "Quantity" is free text and is unchanged.
  EXPECT_EQ(formula(f, "t", "total"), "price * quantity");
  EXPECT_EQ(formula(f, "t", "note"), "upper(\"qty\")") << "a string is no name";
  EXPECT_EQ(marks(f, "t"), "quantity");
  EXPECT_EQ(marks(f, "s"), "qty");
  // The value 6 is 2 times 3, so the rewritten formula still finds its column after the reopen.
  EXPECT_EQ(
      f.render("from t show [quantity total]"),
      "+----------+-------+\n| quantity | total |\n+----------+-------+\n| 3        | 6     |\n+----------+-------+\n"
      "(1 row)\n");
  // Renaming a computed column moves its own formula row.
  f.ok("table/rename t.total t.amount");
  f.reopen();
  // The formula text is the same as before. The row is now found under amount and no longer under
  // total.
  EXPECT_EQ(formula(f, "t", "amount"), "price * quantity");
  EXPECT_EQ(formula(f, "t", "total"), "<none>");
  EXPECT_EQ(f.render("from t show [amount]"), "+--------+\n| amount |\n+--------+\n| 6      |\n+--------+\n(1 row)\n");
}

// The counterpart for a drop: rows about removed columns must vanish, and those of price and of
// table s must stay as controls.
TEST(ColumnDrop, SystemTablesFollow) {
  ColumnDb f;
  ASSERT_EQ(zeq_ensure_system_tables(reinterpret_cast<ZeqDb*>(f.h())), 0);
  f.ok("table/create t [price: number qty: number total: number computed [price * 2] other: number]");
  auto* api = reinterpret_cast<ZeqDb*>(f.h());
  ASSERT_EQ(zeq_captions_set(api, "t", "qty", "Quantity"), 0);
  ASSERT_EQ(zeq_captions_set(api, "t", "price", "Price"), 0);
  // Creates three marks: qty alone, price alone, and the pair of other and qty. Dropping qty takes
  // the first and the third, although other remains.
  f.ok("index/create t [qty: equal price: range [other qty]: equal]");
  f.ok("table/create s [qty: number]");
  f.ok("index/create s [qty: equal]");
  // total is computed from price, which stays. It is dropped here to see its formula row go.
  f.ok("table/remove t [qty total]");
  f.reopen();
  EXPECT_EQ(marks(f, "t"), "price") << "a mark whose key names a dropped column goes, a tuple's too";
  EXPECT_EQ(marks(f, "s"), "qty");
  EXPECT_EQ(caption(f, "t", "qty"), "<none>");
  EXPECT_EQ(caption(f, "t", "price"), "Price");
  EXPECT_EQ(formula(f, "t", "total"), "<none>");
  EXPECT_EQ(f.columns("t"), "price other");
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// Through the exported calls, as a host program makes them.
TEST(ColumnChangesApi, StatementsAndPrograms) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("api.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  // A length of -1 has the call measure the text itself. db is captured by reference, so the same
  // lambda uses the new handle after the reopen.
  auto run = [&](const char* text) { return zeq_dsl_exec(db, text, -1); };
  ASSERT_GE(run("table/create t [id: number [autoincrement] a: number b: text c: number]"), 0);
  ASSERT_GE(run("insert t [[a: 1 b: \"x\" c: 10] [a: 2 b: \"y\" c: 20]]"), 0);
  // The first statement is good and the second is refused for the _link ending, which tests
  // whether a program stands or falls as a whole.
  const std::string program = "table/remove t [b]\ntable/rename t.c t.c_link";
  // Starts at a value that is no statement's index, so the check below sees whether the call wrote
  // it.
  int32_t index = -2;
  char text[256] = {};
  EXPECT_EQ(zeq_dsl_exec_all_err(db, program.data(), static_cast<int32_t>(program.size()), text, sizeof text, &index),
            -11308);
  // Statements count from 0, so 1 is the rename.
  EXPECT_EQ(index, 1);
  EXPECT_EQ(run("from t where [b = \"x\"]"), 1) << "the program's first statement was rolled back with it";
  EXPECT_EQ(run("table/rename t.id t.key"), -10001);
  EXPECT_STREQ(zeq_last_error_message(db),
               "the id column's name is fixed - to keep its values as data: table/extend t [id_: number], change/all "
               "t [id_: to-number(id)], table/remove t [id]");
  EXPECT_EQ(run("table/remove t [b]"), 0) << zeq_last_error_message(db);
  EXPECT_EQ(run("table/rename t.c t.Cost"), 0) << zeq_last_error_message(db);
  zeq_close(db);
  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(run("from t where [cost = 20 and a = 2]"), 1) << zeq_last_error_message(db);
  // Column b is gone from the file too, so a query naming it is an error and not an empty result.
  EXPECT_LT(run("from t where [b = \"x\"]"), 0);
  // Written after the drop, the rename and the reopen. The id continues at 3, so autoincrement has
  // kept its place.
  EXPECT_GE(run("insert t [a: 3 cost: 30]"), 0) << zeq_last_error_message(db);
  EXPECT_EQ(run("from t where [id = 3 and cost = 30]"), 1) << zeq_last_error_message(db);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
