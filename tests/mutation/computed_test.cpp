// Computed columns: the formula check and class inference as tables of
// cases, formulas bound into reads with sqlite3's virtual generated columns
// as the oracle of their values, the widening of plain reads, and the
// failures of a missing formula and a computed join key.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "database/system_tables.h"
#include "exec/literal_settle.h"
#include "query/result_columns.h"
#include "lang/resolve/resolver.h"
#include "mutation/computed_binding.h"
#include "mutation/computed_formula.h"
#include "mutation/table_create.h"
#include "mutation_support.h"
#include "query/python_oracle.h"
#include "query/query_run.h"
#include "query/result_print.h"
#include "query/schema_record_provider.h"
#include "systables/computed_table.h"
#include "table/page_buffer.h"
#include "table/row_test_support.h"

namespace zeq {
namespace {

using mutationtest::last_message;
using mutationtest::parse;

const char kGeneral[] =
    "computed column: the formula may use only this row's columns and scalar functions \xE2\x80\x94 not now() / "
    "today(), aggregates, window functions or other tables";

struct FormulaTable : ::testing::Test {
  rowtest::RowDb f;
  const TableRecord* t = nullptr;
  // The column order matters to the tests: price is 0, qty 1, flag 7, long 8 and the computed
  // total 9. The code of long is overwritten in the schema record after the create, and t points
  // at that same record, so later edits of it are seen by compile.
  void SetUp() override {
    auto p = parse(
        "table/create t [price: number qty: number name: text born: date other: date at: datetime clock: time "
        "flag: bool long: text total: number computed [price * qty]]");
    ASSERT_EQ(p->code, ErrorCode::none);
    ASSERT_TRUE(ddl_table_create(f.d(), p->ddl()).ok()) << last_message();
    TableRecord* w = schema_table_by_name(f.d().schema, "t");
    w->columns[8].type = 7;  // a string1024 column
    t = w;
  }
  // Compiles against the computed column at index 9 with the type.
  Outcome<ExprNode*> compile(const std::string& formula, uint8_t type) {
    // Without this, a case that expects an empty message would read the one left by the case
    // before it.
    clear_thread_last_error();
    return compile_computed_formula(*t, 9, type, formula.data(), static_cast<uint32_t>(formula.size()));
  }
};

TEST_F(FormulaTable, CheckMessages) {
  struct Case {
    const char* formula;
    uint8_t type;
    ErrorCode code;
    const char* message;
  };
  // Cases with type_mismatch expect an empty message, so a wrong class is reported by its code
  // alone. The case "a + b extra" also fixes an order: the table has neither a nor b, yet the
  // trailing text is what gets reported, so the syntax is settled before the column names are
  // looked up.
  const Case cases[] = {
      {"price * qty", 1, ErrorCode::none, ""},
      {"price * qty", 6, ErrorCode::type_mismatch, ""},
      {"price * qty", 7, ErrorCode::none, ""},
      {"price * qty", 2, ErrorCode::none, ""},
      {"qty * 2", 1, ErrorCode::none, ""},
      {"today()", 8, ErrorCode::invalid_value, kGeneral},
      {"now()", 10, ErrorCode::invalid_value, kGeneral},
      {"sum(price)", 1, ErrorCode::none, ""},  // a windowed aggregate: a call, and calls pass
      {"total + 1", 1, ErrorCode::invalid_value, "computed column: the formula may not use its own column"},
      {"u.price", 1, ErrorCode::invalid_value,
       "computed column: the formula may not name another table's column (table.column): it reads only this row"},
      {"nope + 1", 1, ErrorCode::invalid_value, "computed column: the formula names a column the table does not have"},
      {"a + b extra", 1, ErrorCode::invalid_value, "computed column: the formula has text after its expression"},
      {"price *", 1, ErrorCode::invalid_value, "computed column: the formula is not a valid expression"},
      {"(price", 1, ErrorCode::invalid_value, "computed column: the formula is not a valid expression"},
      {"qty in [from t show [qty]]", 3, ErrorCode::invalid_value,
       "computed column: the formula may not use a sub-query: it reads only this row"},
      {"running-sum(qty)", 1, ErrorCode::none, ""},
      {"upper(name)", 6, ErrorCode::none, ""},
      {"upper(name)", 1, ErrorCode::type_mismatch, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    Outcome<ExprNode*> r = compile(c.formula, c.type);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(last_message(), c.message);
    // Refused cases come through here as well, so the value of a failed outcome must be one that
    // free_expr_tree accepts.
    free_expr_tree(r.value);
  }
  // No text at all is a caller's mistake with a code of its own, invalid_argument, while a bad
  // formula gives invalid_value.
  EXPECT_EQ(compile_computed_formula(*t, 9, 1, nullptr, 0).status.code, ErrorCode::invalid_argument);
  // Another computed column is refused too.
  TableRecord* w = schema_table_by_name(f.d().schema, "t");
  // Sets the computed mark on the stored column flag by hand. The record is the one t points at,
  // so the next compile sees flag as a second computed column.
  w->columns[7].flags |= 0x20;
  EXPECT_EQ(compile("flag", 3).status.code, ErrorCode::invalid_value);
  EXPECT_EQ(last_message(),
            "computed column: the formula may not use another computed column \xE2\x80\x94 only stored ones");
}

TEST_F(FormulaTable, ClassInference) {
  struct Case {
    const char* formula;
    ValueClass expected;
  };
  // An operand of unknown class, here long, does not spoil a sum whose other side is known: price
  // + long is a number, while long + long stays unknown. An interval may stand on either side of a
  // date or datetime, but added to a time it gives a plain number.
  const Case cases[] = {
      {"price * qty", ValueClass::number},
      {"2", ValueClass::number},
      {"name", ValueClass::text},
      {"long", ValueClass::unknown},
      {"born - other", ValueClass::interval},
      {"at - born", ValueClass::interval},
      {"born + (born - other)", ValueClass::date},
      {"(born - other) + at", ValueClass::datetime},
      {"(born - other) + (at - born)", ValueClass::interval},
      {"clock + (born - other)", ValueClass::number},
      {"price + long", ValueClass::number},
      {"long + long", ValueClass::unknown},
      {"price > qty", ValueClass::boolean},
      {"not flag", ValueClass::boolean},
      {"join [name \"x\"]", ValueClass::text},
      {"length-of(name)", ValueClass::number},
      {"round(price)", ValueClass::number},
      {"is-numeric(name)", ValueClass::boolean},
      {"\"text\"", ValueClass::text},
      {"true", ValueClass::boolean},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    Outcome<ExprNode*> r = compile(c.formula, 2);  // big_number accepts every class
    ASSERT_TRUE(r.status.ok()) << last_message();
    EXPECT_EQ(formula_value_class(r.value, *t), c.expected);
    free_expr_tree(r.value);
  }
  // Column indexes are positions in the table: the formula names qty, which is 1, and not price,
  // which is 0. The literal on the right must already hold a number value once compiled.
  Outcome<ExprNode*> folded = compile("qty * 2", 1);
  ASSERT_TRUE(folded.status.ok());
  EXPECT_EQ(folded.value->right->value.kind, ValueKind::number);
  EXPECT_TRUE(formula_uses_column(folded.value, 1));
  EXPECT_FALSE(formula_uses_column(folded.value, 0));
  free_expr_tree(folded.value);
}

// A database with one table of computed columns and the rows of a read.
struct ReadDb {
  rowtest::RowDb f;
  uint16_t t = 0;
  ExecContext context{};

  // The create text must name its table t, because the id is looked up by that name. Checks here
  // are EXPECT, since the ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit ReadDb(const char* create) {
    auto p = parse(create);
    EXPECT_EQ(p->code, ErrorCode::none);
    EXPECT_TRUE(ddl_table_create(f.d(), p->ddl()).ok()) << last_message();
    t = schema_table_by_name(f.d().schema, "t")->id;
  }
  // Rebuilds the context from the present state of the database. read calls it before opening each
  // query, so a table created between two reads, such as u in the attach test, is covered.
  void refresh() {
    context = ExecContext{};
    context.database = &f.d();
    context.catalog_holder = &f.d().catalog;
    context.schema = &f.d().schema;
    // Asks for the row map of every table first; the cache's arrays and count are taken only
    // afterwards, so that they include whatever these calls brought in.
    for (uint16_t i = 0; i < f.d().schema.table_count; ++i) database_rowmap(f.d(), f.d().schema.tables[i].id);
    RowMapCache& cache = f.d().rowmaps;
    context.tables = cache.rowmaps;
    context.table_ids = reinterpret_cast<int16_t*>(cache.table_ids);
    context.table_count = static_cast<uint32_t>(cache.count);
  }
};

// Names are filled before the first row is pulled, so a query that fails while running can still
// have names to compare. Look at code before relying on rows.
struct ReadResult {
  ErrorCode code = ErrorCode::none;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
};

// Takes one query from text to printed cells: parse, settle literals, resolve, bind the formulas,
// run. The first step that fails puts its code in the result and ends the read. With widen false,
// expand_computed_columns is told not to add columns to a plain read.
ReadResult read(ReadDb& db, const std::string& text, bool widen = true) {
  ReadResult out;
  // The parser is given a writable pointer, so it works on a copy, which lives until the function
  // returns and thus outlasts the statement.
  std::string owned = text;
  Parser parser;
  parser_init(&parser, owned.data(), owned.size());
  Statement st{};
  if (!parse_statement(&parser, &st)) {
    out.code = parser.error_code;
    free_statement(&st);
    return out;
  }
  TodayContext today;
  // A fixed moment in place of the clock makes date literals settle to the same values on every
  // run.
  today_at(&today, 1709287200, 0);
  normalize_ast_literals(st.pipeline, &today);
  test::SchemaRecordProvider provider(&db.f.d().schema);
  ResolveResult resolved = resolve_and_check(&st, provider.provider());
  if (resolved.code != ErrorCode::none) {
    out.code = resolved.code;
    free_statement(&st);
    return out;
  }
  FormulaTextList list;
  // Cleared after resolving, so a message found after a failed read comes from binding the
  // formulas or from a later step.
  clear_thread_last_error();
  Status s = expand_computed_columns(&st.pipeline, &db.f.d(), &list, widen);
  if (!s.ok()) {
    out.code = s.code;
    free_statement(&st);
    // The list is filled while formulas are bound into the tree, and both exits that hold the two
    // free the tree first and the list second. Keep that order.
    free_computed_bindings(&list);
    return out;
  }
  db.refresh();
  QueryRequest request;
  request.root = st.pipeline;
  QueryRun* run = open_query_run(&request, &db.context, nullptr);
  if (run == nullptr) {
    // A null run has no error to ask for, so this code stands for every failure to open.
    out.code = ErrorCode::out_of_memory;
  } else {
    ResultColumn columns[kMaxResultColumns];
    const uint32_t count = describe_result_columns(st.pipeline, &db.context, columns, kMaxResultColumns);
    for (uint32_t c = 0; c < count; ++c) {
      char name[256];
      result_column_name(&db.context, columns[c], name, sizeof name);
      out.names.emplace_back(name);
    }
    PageBuffer page;
    uint64_t row = 0;
    while (query_run_next(run, &row)) {
      std::vector<std::string> cells;
      for (uint32_t c = 0; c < count; ++c) {
        // Zeroed for each cell, so a cell for which nothing is written comes out as empty text.
        char cell[512] = {};
        result_cell_text(run->ctx, run, row, columns[c], page.data(), cell, sizeof cell, c);
        cells.emplace_back(cell);
      }
      out.rows.push_back(cells);
    }
    // The error is read from the run, so this has to come before the run is closed.
    out.code = query_run_error(run);
    close_query_run(run);
  }
  free_statement(&st);
  free_computed_bindings(&list);
  return out;
}

// Positions count in the tests: total is 4, label 5 and big 6. The three formulas are repeated in
// the SQLite table that fill creates, so a change to one must be made in both.
const char kOracleTable[] =
    "table/create t [id: number price: number [decimals: 2] qty: number name: text "
    "total: number computed [price * qty + 1] [decimals: 2] label: text computed [upper(name)] "
    "big: bool computed [price * qty > 500]]";

// Loads the same rows into both databases. An ASSERT that fails here returns only from this
// helper, and the calling test goes on.
void fill(ReadDb& db, sqlite3* lite, int rows) {
  ASSERT_EQ(sqlite3_exec(lite,
                         "create table t (id integer, price real, qty integer, name text, "
                         "total real generated always as (price * qty + 1) virtual, "
                         "label text generated always as (upper(name)) virtual, "
                         "big integer generated always as (price * qty > 500) virtual)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (int i = 1; i <= rows; ++i) {
    // Prices run from 0.00 to 399.99 and quantities from 0 to 8, so big comes out both ways: row 2
    // is 158.38 x 2 = 316.76, not over 500, and row 3 is 237.57 x 3 = 712.71, over it.
    const uint64_t cents = (uint64_t(i) * 7919) % 40000;
    const int qty = i % 9;
    const std::string name = "item" + std::to_string(i % 37) + (i % 2 ? "a" : "b");
    rowtest::Row row;
    row.push_back(rowtest::u64_cell(uint64_t(i)));
    // The price is built from whole cents with exponent -2, so 7919 becomes exactly 79.19 without
    // passing through a binary fraction.
    row.push_back(rowtest::u64_cell(decimal64_from_parts(0, cents, -2)));
    row.push_back(rowtest::u64_cell(decimal64_from_parts(0, uint64_t(qty), 0)));
    row.push_back(rowtest::text(name));
    // The three computed columns still need a cell each in the stored row. They are left empty,
    // and the values seen by a read come from the formulas.
    row.push_back(rowtest::empty());
    row.push_back(rowtest::empty());
    row.push_back(rowtest::empty());
    ASSERT_TRUE(db.f.append(db.t, row).status.ok());
    char sql[256];
    // Writes the price from the same cents as above. The two-digit padding keeps small remainders
    // right: 5 cents must become 0.05, not 0.5.
    std::snprintf(sql, sizeof sql, "insert into t (id, price, qty, name) values (%d, %llu.%02llu, %d, '%s')", i,
                  static_cast<unsigned long long>(cents / 100), static_cast<unsigned long long>(cents % 100), qty,
                  name.c_str());
    ASSERT_EQ(sqlite3_exec(lite, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_TRUE(db.f.commit().ok());
}

std::vector<std::vector<std::string>> lite_rows(sqlite3* lite, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> cells;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      // A NULL becomes empty text. The cell is copied at once, because SQLite's pointer does not
      // outlive the next step.
      const unsigned char* v = sqlite3_column_text(st, c);
      cells.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
    }
    out.push_back(cells);
  }
  sqlite3_finalize(st);
  return out;
}

// Compares two tables of cells: numbers through Python's decimal at the
// places given per column (-1 a text, -2 a bool against 0/1).
void expect_same(const std::vector<std::vector<std::string>>& zeq, const std::vector<std::vector<std::string>>& lite,
                 const std::vector<int>& places) {
  // Rows are paired by position, so both queries must return them in the same order; nothing is
  // sorted here.
  ASSERT_EQ(zeq.size(), lite.size());
  std::vector<std::string> lines;
  for (size_t r = 0; r < zeq.size(); ++r) {
    ASSERT_EQ(zeq[r].size(), places.size());
    for (size_t c = 0; c < places.size(); ++c) {
      if (places[c] == -1) {
        EXPECT_EQ(zeq[r][c], lite[r][c]) << r << " " << c;
      } else if (places[c] == -2) {
        // SQLite has no boolean type and gives 1 or 0 for the comparison, so the answer is put
        // into words before comparing.
        EXPECT_EQ(zeq[r][c], lite[r][c] == "1" ? "true" : "false") << r << " " << c;
      } else {
        // The script splits each line at blanks into exactly three fields, so a number cell must
        // be neither empty nor contain a space.
        lines.push_back(zeq[r][c] + " " + lite[r][c] + " " + std::to_string(places[c]));
      }
    }
  }
  // Only SQLite's value is rounded, half to even, to the places of the column; the other side must
  // already be exact. The comparison is by value, so 80.190 would equal 80.19.
  const char script[] =
      "import sys\n"
      "from decimal import Decimal, ROUND_HALF_EVEN\n"
      "for line in open(sys.argv[1]):\n"
      "    a, b, p = line.split()\n"
      "    q = Decimal(1).scaleb(-int(p))\n"
      "    ok = Decimal(a) == Decimal(b).quantize(q, rounding=ROUND_HALF_EVEN)\n"
      "    print('ok' if ok else 'differ ' + line.strip())\n";
  for (const std::string& answer : test::python_lines(script, lines)) EXPECT_EQ(answer, "ok");
}

TEST(ComputedReads, ValuesMatchSqliteVirtualColumns) {
  ReadDb db(kOracleTable);
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  fill(db, lite, 300);
  // A plain read shows every column, the computed ones with their values.
  ReadResult all = read(db, "from t");
  ASSERT_EQ(all.code, ErrorCode::none) << last_message();
  const std::vector<std::string> names = {"id", "price", "qty", "name", "total", "label", "big"};
  EXPECT_EQ(all.names, names);
  // SQLite keeps price as a binary float, so it is printed with two places. The list of places
  // follows the order of the selected columns.
  expect_same(all.rows, lite_rows(lite, "select id, printf('%.2f', price), qty, name, total, label, big from t"),
              {0, 2, 0, -1, 2, -1, -2});
  EXPECT_EQ(all.rows[0][4], "80.19");  // 79.19 x 1 + 1 with the column's two places
  // A projection binds only the references it names.
  ReadResult some = read(db, "from t where [big] show [label total qty]");
  ASSERT_EQ(some.code, ErrorCode::none) << last_message();
  expect_same(some.rows, lite_rows(lite, "select label, total, qty from t where big"), {-1, 2, 0});
  // Two empty results would also compare equal, so this makes sure the filter on the computed
  // column let some rows through.
  EXPECT_FALSE(some.rows.empty());
  // Uses the computed column in the filter, in the sort and in the output of one query.
  ReadResult sorted = read(db, "from t where [total > 1000] sort [total desc] take 5 show [id total]");
  ASSERT_EQ(sorted.code, ErrorCode::none) << last_message();
  expect_same(sorted.rows, lite_rows(lite, "select id, total from t where total > 1000 order by total desc limit 5"),
              {0, 2});
  sqlite3_close(lite);
}

TEST(ComputedReads, MissingFormulaAndPlainTables) {
  ReadDb db(kOracleTable);
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  fill(db, lite, 3);
  sqlite3_close(lite);
  // Mutations are prepared without widening: nothing is added on top.
  ReadResult narrow = read(db, "from t", false);
  ASSERT_EQ(narrow.code, ErrorCode::none);
  // The formula's row gone: every read of the table fails with its message.
  Database& d = db.f.d();
  const TableRecord* c = schema_table_by_name(d.schema, "_computed");
  ASSERT_NE(c, nullptr);
  const uint16_t cid = c->id;
  // Takes away only the stored formula of label. The column stays in the schema, so a read that
  // shows every column still has to bind it and fails with not_found.
  ASSERT_TRUE(computed_delete(system_store(d), *database_rowmap(d, cid).value, cid, db.t, "label").ok());
  ReadResult broken = read(db, "from t");
  EXPECT_EQ(broken.code, ErrorCode::not_found);
  EXPECT_EQ(last_message(),
            "computed column label: its formula is not in the database (_computed has no row for it) - drop the "
            "column and add it again");
  // A read that names no computed column is not affected.
  ReadResult plain = read(db, "from t show [id name]");
  EXPECT_EQ(plain.code, ErrorCode::none);
  EXPECT_EQ(plain.rows.size(), 3u);
  // The lookup gives null for label, whose formula is gone, while total in the same table still
  // gets its expression.
  EXPECT_EQ(computed_formula_expr(d, db.t, 5, nullptr), nullptr);
  FormulaTextList list;
  ExprNode* total = computed_formula_expr(d, db.t, 4, &list);
  ASSERT_NE(total, nullptr);
  // The column was declared with two places and the expression carries 3, one more than the
  // declared number.
  EXPECT_EQ(total->decimals, 3);
  // The name is taken with its length, not as a terminated string.
  EXPECT_EQ(std::string(total->name, total->name_length), "total");
  free_expr_tree(total);
  free_computed_bindings(&list);
}

TEST(ComputedReads, AttachWideningAndComputedKeys) {
  ReadDb db(kOracleTable);
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  fill(db, lite, 4);
  sqlite3_close(lite);
  auto p = parse("table/create u [code: number note: text]");
  ASSERT_TRUE(ddl_table_create(db.f.d(), p->ddl()).ok());
  // The planner does not run attach yet; the widened columns are what counts here.
  ReadResult joined = read(db, "from t attach u [t.qty = u.code]");
  const std::vector<std::string> names = {"t.id",    "t.price", "t.qty",  "t.name", "t.total",
                                          "t.label", "t.big",   "u.code", "u.note"};
  EXPECT_EQ(joined.names, names);
  // The same join as before except for the key: total is computed where qty is stored, and that
  // alone turns the read into an unsupported one.
  ReadResult key = read(db, "from t attach u [t.total = u.code]");
  EXPECT_EQ(key.code, ErrorCode::unsupported);
  EXPECT_EQ(last_message(),
            "a computed column cannot be a join key: copy the value into a column with into, then attach on it");
}

}  // namespace
}  // namespace zeq
