// table/create and its sections: the shape of the new table (id rules,
// column order, junction names, refusals), the messages of the sections in
// (statement, code, message) tables, and a create with every section that
// survives commit and reopen, or leaves the database as it was when an
// allocation or a write fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "database/system_tables.h"
#include "mutation/computed_binding.h"
#include "mutation/index_marks.h"
#include "mutation/table_create.h"
#include "mutation/table_sections.h"
#include "mutation_support.h"
#include "platform/file.h"
#include "systables/computed_table.h"
#include "table/page_buffer.h"
#include "support/memory_limit.h"
#include "table/row_test_support.h"

namespace zeq {
namespace {

using mutationtest::last_message;
using mutationtest::parse;

// Runs parsed table/create and table/extend statements against scratch databases and checks the
// stored schema, the error codes and messages, and the state left by failed allocations and failed
// file operations. Tests that call create() get parsing, a cleared thread message and
// ddl_table_create in one step, so a message read afterwards belongs to that call. Where the text
// cannot express a payload, a test parses a near one and edits it before calling the operation
// directly. shape_of() condenses a schema into a comparable snapshot, and the failure tests demand
// that it equals the one taken before, or shows the finished table.
Status create(Database& db, const std::string& text) {
  auto p = parse(text);
  EXPECT_EQ(p->code, ErrorCode::none) << text;
  if (p->code != ErrorCode::none) return status_of(p->code);
  clear_thread_last_error();
  return ddl_table_create(db, p->ddl());
}

// Joins the names in stored order, which differs from the order of the statement once a link is
// written before other columns. Each name is cut to the length fixed_field_length finds in its
// 64-byte field, so padding does not reach the comparison.
std::string column_names(const TableRecord& t) {
  std::string out;
  for (uint16_t c = 0; c < t.column_count; ++c) {
    if (!out.empty()) out += ' ';
    out.append(t.columns[c].name, fixed_field_length(t.columns[c].name, 64));
  }
  return out;
}

// Looks up the formula stored for one column of the table whose id is owner. The two bracketed
// results keep a missing _computed table apart from a missing row, so a failed comparison shows
// which it was. The formula is copied into a string while page is still alive.
std::string computed_formula(Database& db, uint16_t owner, const char* column) {
  const TableRecord* c = schema_table_by_name(db.schema, "_computed");
  if (c == nullptr) return "<no _computed>";
  const uint16_t id = c->id;
  PageBuffer page;
  ComputedRead r = computed_read(system_store(db), *database_rowmap(db, id).value, id, owner, column, page.data());
  if (!r.found) return "<none>";
  return std::string(reinterpret_cast<const char*>(r.formula), r.formula_length);
}

TEST(TableCreate, Shape) {
  rowtest::RowDb f;
  Database& db = f.d();
  // Cases d and e link to this table, so it has to exist before the loop reaches them.
  ASSERT_TRUE(create(db, "table/create target [n: number]").ok());
  struct Case {
    const char* statement;
    uint8_t id_rule;
    const char* columns;
  };
  // An id column gets the automatic rule with autoincrement and the manual rule without it; a
  // table without an id has none. Columns keep the written order except links, which go last: d
  // writes owner_link first and stores it at position 3, after n, total and t.
  const Case cases[] = {
      {"table/create a [id: number [autoincrement] n: number]", kIdRuleAuto, "id n"},
      {"table/create b [n: number id: number]", kIdRuleManual, "n id"},
      {"table/create c [n: number s: text]", kIdRuleNone, "n s"},
      {"table/create d [owner_link: link target n: number total: number computed [n * 2] t: text]", kIdRuleNone,
       "n total t owner_link"},
      {"table/create e [a_link: link target b_link: link target]", kIdRuleNone, "a_link b_link"},
      {"table/create MixedName [x: date]", kIdRuleNone, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    ASSERT_TRUE(create(db, c.statement).ok()) << last_message();
  }
  // Runs parallel to cases, index by index. The last entry is in small letters because MixedName
  // is stored that way.
  const char* names[] = {"a", "b", "c", "d", "e", "mixedname"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TableRecord* t = schema_table_by_name(db.schema, names[i]);
    ASSERT_NE(t, nullptr) << names[i];
    EXPECT_EQ(t->kind, kTableKindOrdinary);
    EXPECT_EQ(t->id_rule, cases[i].id_rule) << names[i];
    EXPECT_EQ(column_names(*t), cases[i].columns) << names[i];
  }
  // Junctions follow the link's position; a computed column has its flag.
  const TableRecord* d = schema_table_by_name(db.schema, "d");
  // Position 1 of d is total, the computed column; 0x20 is the flag checked here.
  EXPECT_EQ(d->columns[1].flags & 0x20, 0x20);
  char junction[32];
  // The name is built from the owner's id and the link's stored position, so it has to be formed
  // after the create has given d an id.
  std::snprintf(junction, sizeof junction, "_jct_%u_3", unsigned{d->id});
  const TableRecord* j = schema_table_by_name(db.schema, junction);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->junction_owner, d->id);
  EXPECT_EQ(j->junction_column, 3);
  EXPECT_EQ(computed_formula(db, d->id, "total"), "n * 2");
  const uint16_t e = schema_table_by_name(db.schema, "e")->id;
  // b_link is the second of two links, at position 1, and so has a junction of its own beside that
  // of a_link.
  std::snprintf(junction, sizeof junction, "_jct_%u_1", unsigned{e});
  EXPECT_NE(schema_table_by_name(db.schema, junction), nullptr);
}

TEST(TableCreate, Refusals) {
  rowtest::RowDb f;
  Database& db = f.d();
  // Compared after the three name refusals below, to show that none of them left a table behind.
  const uint16_t before = db.schema.table_count;
  {
    auto p = parse("table/create x [n: number]");
    // The name is written into the payload after parsing, so the refusal tested here comes from
    // ddl_table_create itself and not from the parser.
    std::snprintf(p->ddl().name, sizeof p->ddl().name, "tmpq-x");
    clear_thread_last_error();
    EXPECT_EQ(ddl_table_create(db, p->ddl()).code, ErrorCode::invalid_argument);
    EXPECT_EQ(last_message(), "");
  }
  // Names are stored in small letters: capitals would reach the prefix that
  // an open clears away as leftover query spills.
  EXPECT_EQ(create(db, "table/create TMPQ-orders [n: number]").code, ErrorCode::invalid_argument);
  EXPECT_EQ(create(db, "table/create Tmpq-x [n: number]").code, ErrorCode::invalid_argument);
  EXPECT_EQ(db.schema.table_count, before);
  EXPECT_EQ(create(db, "table/create a [x_link: link nowhere]").code, ErrorCode::table_not_found);
  // The parser stops at 128 definitions; a host's payload may hold more.
  {
    rowtest::RowDb g;
    auto p = parse("table/create wide [a: number b_link: link wide]");
    ASSERT_EQ(p->code, ErrorCode::none);
    // Starts as 130 copies of the number column a. The first 129 are renamed c0 to c128 to keep
    // names distinct, and the last slot becomes the link, which gives 129 stored definitions and
    // one link.
    std::vector<ColumnDef> defs(130, p->ddl().columns[0]);
    for (int i = 0; i < 129; ++i) std::snprintf(defs[i].name, sizeof defs[i].name, "c%d", i);
    defs[129] = p->ddl().columns[1];
    // A separate payload is pointed at the vector, while the parsed one keeps its own columns
    // pointer for free_statement in ~Parsed. defs must outlive both calls below.
    DdlPayload copy = p->ddl();
    copy.columns = defs.data();
    copy.column_def_count = 130;
    EXPECT_EQ(ddl_table_create(g.d(), copy).code, ErrorCode::too_many_columns);
    // The refusal comes before a table is left in the schema.
    EXPECT_EQ(schema_table_by_name(g.d().schema, "wide"), nullptr);
    // With the count at 129 the link has to move into slot 128, or the payload would end in a
    // stored column. Both calls give the same code, but this one is refused by a later limit.
    copy.column_def_count = 129;
    defs[128] = defs[129];  // 128 stored definitions and a link pass this step
    EXPECT_EQ(ddl_table_create(g.d(), copy).code, ErrorCode::too_many_columns);  // past 64 columns
  }
  // 65 is one past the column limit and well under the parser's 128 definitions, so the statement
  // parses and the create has to refuse it.
  std::string sixty_five = "table/create wide [";
  for (int i = 0; i < 65; ++i) sixty_five += " c" + std::to_string(i) + ": number";
  sixty_five += "]";
  {
    rowtest::RowDb g;
    EXPECT_EQ(create(g.d(), sixty_five).code, ErrorCode::too_many_columns);
  }
}

TEST(TableCreate, SectionMessages) {
  struct Case {
    const char* statement;
    ErrorCode code;
    const char* message;
  };
  // An empty message means that the refusal carries its code alone. The no-stats rows show that a
  // missing column and a column without statistics are different errors: [id] without an id column
  // is column_not_found, while [ID] with one matches regardless of case, gives type_mismatch and
  // is quoted as written.
  const Case cases[] = {
      {"table/create t [id: number [autoincrement from: 1000] n: number]", ErrorCode::none, ""},
      {"table/create t [n: number s: text no-stats [id]]", ErrorCode::column_not_found, ""},
      {"table/create t [id: number n: number no-stats [ID]]", ErrorCode::type_mismatch,
       "no-stats: 'ID' keeps no statistics anyway (only a stored number, date, time, datetime, text or geo-point "
       "column other than id has them)"},
      {"table/create t [f: bool no-stats [f]]", ErrorCode::type_mismatch,
       "no-stats: 'f' keeps no statistics anyway (only a stored number, date, time, datetime, text or geo-point "
       "column other than id has them)"},
      {"table/create t [n: number c: number computed [n + 1] no-stats [c]]", ErrorCode::type_mismatch,
       "no-stats: 'c' keeps no statistics anyway (only a stored number, date, time, datetime, text or geo-point "
       "column other than id has them)"},
      {"table/create t [n: number defrag [nope]]", ErrorCode::column_not_found, ""},
      {"table/create t [n: number index [n: contains]]", ErrorCode::type_mismatch,
       "index: contains is not a word for n (a value with an order: equal, range)"},
      {"table/create t [n: number c: text computed [n * 2]]", ErrorCode::type_mismatch, ""},
      {"table/create t [n: number c: number computed [today()]]", ErrorCode::invalid_value,
       "computed column: the formula may use only this row's columns and scalar functions \xE2\x80\x94 not now() / "
       "today(), aggregates, window functions or other tables"},
      {"table/create t [n: number b: blob unique [b]]", ErrorCode::invalid_argument, ""},
      // A computed column has no cell: no write would keep such a group.
      {"table/create t [n: number c: number computed [n * 0] unique [c]]", ErrorCode::invalid_argument, ""},
      {"table/create t [n: number c: number computed [n * 0] unique [n c]]", ErrorCode::invalid_argument, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // A fresh database for each case, since they all create a table named t and the first one
    // succeeds.
    rowtest::RowDb f;
    EXPECT_EQ(create(f.d(), c.statement).code, c.code);
    EXPECT_EQ(last_message(), c.message);
  }
}

TEST(TableCreate, SectionsLand) {
  rowtest::RowDb f;
  Database& db = f.d();
  // Stored positions used by the checks below: id 0, total 1, name 2, sku 3, twice 4. The defrag
  // key is written as Total on purpose, to show that the stored sort column takes the column's own
  // spelling.
  ASSERT_TRUE(create(db,
                     "table/create orders [\n"
                     "  id: number [autoincrement from: 500]\n"
                     "  total: number [decimals: 2] #money ; what was paid\n"
                     "  name: text\n"
                     "  sku: text\n"
                     "  twice: number computed [total * 2] [decimals: 1]\n"
                     "  unique [name exact(sku)]\n"
                     "  color [green]\n"
                     "  defrag [Total desc]\n"
                     "  index [name: equal range exact(sku): equal id: equal]\n"
                     "  no-stats [name]\n"
                     "]")
                  .ok())
      << last_message();
  const TableRecord* t = schema_table_by_name(db.schema, "orders");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->id_rule, kIdRuleAuto);
  EXPECT_EQ(t->next_id, 500u);
  EXPECT_EQ(t->colour, 2);
  EXPECT_EQ(std::string(t->sort_column), "total");
  EXPECT_EQ(t->sort_descending, 1);
  // Bit n stands for column n: name at 2 and sku at 3 give 0b1100.
  EXPECT_EQ(t->unique_group, 0b1100u);
  // exact() in the unique list sets 0x80 on its own member alone: sku has it, name does not.
  EXPECT_EQ(t->columns[3].flags & 0x80, 0x80);
  EXPECT_EQ(t->columns[2].flags & 0x80, 0);
  // 0x40 marks a column listed under no-stats.
  EXPECT_EQ(t->columns[2].flags & 0x40, 0x40);
  // Decimals are stored one higher than written, which leaves 0 to mean that none were given: 2 is
  // kept as 3, and the 1 of twice as 2.
  EXPECT_EQ(t->columns[1].decimals, 3);
  // The tag is read with a given length, because a tag that fills its field has no terminator.
  EXPECT_EQ(std::string(t->columns[1].tag, 5), "money");
  EXPECT_EQ(std::string(t->columns[1].comment), "what was paid");
  EXPECT_EQ(t->columns[4].decimals, 2);
  EXPECT_EQ(computed_formula(db, t->id, "twice"), "total * 2");
  uint32_t count = 0;
  // A null list with capacity 0 asks for the count alone. The index section has three targets and
  // four words, yet two marks are counted, so marks map one to one to neither.
  ASSERT_TRUE(index_marks_read(db, "orders", nullptr, 0, &count).ok());
  EXPECT_EQ(count, 2u);
  // A start below the next id refuses with the next id in both places.
  schema_table_by_name(db.schema, "orders")->next_id = 1500;
  // Parsed but never created: the table exists, and the autoincrement step is applied to it alone.
  // The start of 1000 lies below the next id of 1500, so the message has to name 1500 as the least
  // start accepted.
  auto again = parse("table/create orders [id: number [autoincrement from: 1000]]");
  const uint16_t id = schema_table_by_name(db.schema, "orders")->id;
  EXPECT_EQ(apply_autoincrement_from(db, id, again->ddl()).code, ErrorCode::invalid_value);
  EXPECT_EQ(last_message(),
            "ids below 1500 are given out already and an id is never given again: write [autoincrement from: 1500] "
            "or more");
}

TEST(TableCreate, CommentsWithControlCharactersAreRefused) {
  // The second literal is split after \x7f because a hex escape takes in every hex digit that
  // follows, and the b would become part of it.
  for (const char* statement : {"table/create t [n: number ; a\tb\n]",
                                "table/create t [n: number #a\x7f"
                                "b]"}) {
    SCOPED_TRACE(statement);
    rowtest::RowDb f;
    auto p = parse(statement);
    if (p->code != ErrorCode::none) continue;  // the parser refused the byte itself
    clear_thread_last_error();
    EXPECT_EQ(ddl_table_create(f.d(), p->ddl()).code, ErrorCode::invalid_value);
    EXPECT_EQ(last_message(),
              "comment: a comment, tag or note holds no control characters (line breaks, tabs) - write it on one "
              "line");
  }
  rowtest::RowDb f;
  auto p = parse("table/create t [n: number]");
  // In a statement a line break ends a ; comment, so the break is put straight into the payload's
  // note to reach the check.
  std::snprintf(p->ddl().note, sizeof p->ddl().note, "two\nlines");
  EXPECT_EQ(ddl_table_create(f.d(), p->ddl()).code, ErrorCode::invalid_value);
}

// Needs a table named people to exist, as owner_link points to it. Stored positions are id 0,
// total 1, name 2, twice 3, owner_link 4, and the index section yields 3 marks. The round-trip and
// failure tests rely on these numbers.
const char kEverySection[] =
    "table/create orders [\n"
    "  id: number [autoincrement]\n"
    "  total: number [decimals: 2 required] #money ; paid\n"
    "  name: text [unique]\n"
    "  twice: number computed [total * 2]\n"
    "  owner_link: link people [max-links: 3]\n"
    "  unique [name total]\n"
    "  color [blue]\n"
    "  defrag [name]\n"
    "  index [name: equal exact(name): equal [name total]: range]\n"
    "  no-stats [total]\n"
    "]";

// What the failure tests compare. The table list takes in system tables and junctions too, so a
// leftover of a half-done create shows even when orders itself is gone.
struct Shape {
  std::vector<std::string> tables;
  std::string columns;
  uint32_t marks = 0;
  std::string formula;
  bool operator==(const Shape&) const = default;
};

Shape shape_of(Database& db) {
  Shape s;
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    s.tables.emplace_back(db.schema.tables[i].name, fixed_field_length(db.schema.tables[i].name, 64));
  }
  const TableRecord* t = schema_table_by_name(db.schema, "orders");
  // Without orders the other fields keep their defaults, so two states before the create compare
  // by their table names.
  if (t == nullptr) return s;
  s.columns = column_names(*t);
  index_marks_read(db, "orders", nullptr, 0, &s.marks);
  s.formula = computed_formula(db, t->id, "twice");
  return s;
}

using LimitGuard = testing::ScopedMemoryLimit;

TEST(TableCreate, RoundTripOfEverySection) {
  rowtest::RowDb f;
  ASSERT_TRUE(create(f.d(), "table/create people [n: number]").ok());
  ASSERT_TRUE(create(f.d(), kEverySection).ok()) << last_message();
  ASSERT_TRUE(f.commit().ok());
  const Shape before = shape_of(f.d());
  EXPECT_EQ(before.columns, "id total name twice owner_link");
  EXPECT_EQ(before.marks, 3u);
  EXPECT_EQ(before.formula, "total * 2");
  // The records are loaded anew from the file, so t is looked up after this call and not kept from
  // before it.
  ASSERT_TRUE(reopen_database_record(f.d(), f.path.c_str()).ok());
  EXPECT_EQ(shape_of(f.d()), before);
  const TableRecord* t = schema_table_by_name(f.d().schema, "orders");
  EXPECT_EQ(t->colour, 3);
  EXPECT_EQ(t->columns[4].max_links, 3);
  // total at 1 and name at 2 give 0b110, whatever order the unique list names them in.
  EXPECT_EQ(t->unique_group, 0b110u);
  EXPECT_EQ(t->columns[1].flags & 0x40, 0x40);
}

TEST(TableCreate, EveryRefusedAllocationLeavesTheDatabaseAsItWas) {
  // Declared before the database and so destroyed after it. Its saved() value is the limit put
  // back after each attempt.
  LimitGuard guard;
  rowtest::RowDb f;
  ASSERT_TRUE(create(f.d(), "table/create people [n: number]").ok());
  // The table for index marks is made and committed first, so it belongs to the snapshot and is
  // not something a refused create has to take away.
  ASSERT_TRUE(ensure_indexes_table(f.d()).status.ok());
  ASSERT_TRUE(f.commit().ok());
  const Shape before = shape_of(f.d());
  auto p = parse(kEverySection);
  ASSERT_EQ(p->code, ErrorCode::none);
  int refusals = 0;
  // Each round allows a little more memory until the create succeeds. Steps are 1024 bytes up to
  // 65536, so that small allocations are refused one after another, and 32768 from there on to
  // keep the run short.
  for (uint64_t budget = 0;; budget += budget < 65536 ? 1024 : 32768) {
    // Ends the test at 1 GiB if the create never succeeds.
    ASSERT_LT(budget, uint64_t{1} << 30);
    Status s;
    {
      rowtest::Txn txn(f.d());
      // The limit is set relative to the memory in use now, so the create has budget + 1 bytes to
      // spare whatever earlier rounds have kept.
      set_memory_limit(memory_budget().in_use.load() + budget + 1);
      s = ddl_table_create(f.d(), p->ddl());
      // Lifted before the rollback and the snapshot, which must not fail for want of memory
      // themselves.
      set_memory_limit(guard.saved());
      // A refused copy-on-write entry marks the catalog; the commit then refuses.
      if (s.ok() && f.d().catalog.failed != 0) s = status_of(ErrorCode::out_of_memory);
      if (!s.ok()) txn.rollback();
    }
    if (s.ok()) break;
    EXPECT_EQ(s.code, ErrorCode::out_of_memory) << budget;
    EXPECT_EQ(shape_of(f.d()), before) << budget;
    ++refusals;
  }
  // Guards against a loop that succeeds almost at once and so tests nothing.
  EXPECT_GT(refusals, 3);
  const Status committed = f.commit();
  ASSERT_TRUE(committed.ok()) << static_cast<int>(committed.code);
  ASSERT_TRUE(reopen_database_record(f.d(), f.path.c_str()).ok());
  EXPECT_EQ(shape_of(f.d()).marks, 3u);
}

TEST(TableCreate, EveryFailedWriteOrSyncOfTheCommitLeavesOneWholeState) {
  filetest::ScratchDir dir;
  const std::string base = dir.file("base.zeq");
  Shape before;
  {
    // The inner scope closes the base database before the loop copies its file.
    dbtest::ScopedDatabase db;
    ASSERT_TRUE(create_database(base.c_str(), &*db).ok());
    ASSERT_TRUE(create(*db, "table/create people [n: number]").ok());
    ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
    before = shape_of(*db);
  }
  auto p = parse(kEverySection);
  int failures = 0;
  // Round 0 fails the write with the given ordinal, round 1 the sync.
  for (int sync = 0; sync < 2; ++sync) {
    for (uint32_t ordinal = 1; ordinal < 400; ++ordinal) {
      const std::string path = dir.file("f" + std::to_string(sync) + "_" + std::to_string(ordinal) + ".zeq");
      std::filesystem::copy_file(base, path);
      platform::FileFaultPlan plan;
      (sync ? plan.fail_sync : plan.fail_write) = ordinal;
      Status made, committed;
      bool tripped = false;
      {
        dbtest::ScopedDatabase db;
        ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
        // The create runs before the fault is installed, so ordinals count the operations of the
        // commit alone.
        made = ddl_table_create(*db, p->ddl());
        ASSERT_TRUE(made.ok()) << last_message();
        platform::file_fault_install(plan);
        committed = dbtest::commit_all(*db, true);
        // Read before file_fault_clear() ends the plan.
        tripped = platform::file_fault_counters().tripped;
        platform::file_fault_clear();
      }
      // Opened after the first database has closed, so the shape comes from what reached the file
      // and not from memory.
      dbtest::ScopedDatabase reopened;
      ASSERT_TRUE(open_database(path.c_str(), false, &*reopened).ok()) << ordinal;
      const Shape after = shape_of(*reopened);
      std::filesystem::remove(path);
      // The commit used fewer operations than ordinal, so each of them has had its turn. It must
      // have succeeded, and the loop moves on to the next kind; 400 is just an upper bound.
      if (!tripped) {
        ASSERT_TRUE(committed.ok());
        EXPECT_EQ(after.marks, 3u);
        break;
      }
      ++failures;
      if (committed.ok()) continue;  // a fault the commit survived
      // Before the flip nothing of the create lands; after it all of it.
      if (!(after == before)) {
        EXPECT_EQ(after.marks, 3u) << ordinal << " " << sync;
        EXPECT_EQ(after.formula, "total * 2") << ordinal << " " << sync;
        EXPECT_EQ(after.columns, "id total name twice owner_link") << ordinal << " " << sync;
      }
    }
  }
  EXPECT_GT(failures, 2);
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// The steps table/extend will call: decimals of existing columns, and the
// unique section with its row check over stored rows.
TEST(TableSections, ExtendSteps) {
  rowtest::RowDb f;
  Database& db = f.d();
  ASSERT_TRUE(create(db, "table/create t [a: number [decimals: 2] b: number c: text]").ok());
  // nope is not a column of t, and the call still succeeds: decimals for unknown names are passed
  // over. Stored values are one higher than written, so none gives 0 and 0 gives 1.
  auto decimals = parse(
      "table/extend t [a: number [decimals: none] b: number [decimals: 0] nope: number [decimals: 1]]");
  ASSERT_EQ(decimals->code, ErrorCode::none);
  ASSERT_TRUE(apply_column_decimals(db, "t", decimals->ddl()).ok());
  const TableRecord* t = schema_table_by_name(db.schema, "t");
  EXPECT_EQ(t->columns[0].decimals, 0);
  EXPECT_EQ(t->columns[1].decimals, 1);
  EXPECT_EQ(apply_column_decimals(db, "nope", decimals->ddl()).code, ErrorCode::table_not_found);
  EXPECT_EQ(apply_column_decimals(db, nullptr, decimals->ddl()).code, ErrorCode::invalid_argument);
  // The id outlasts the record pointer, so later checks look the table up again by id.
  const uint16_t id = t->id;
  const rowtest::Row row{rowtest::u64_cell(decimal64_from_parts(0, 1, 0)),
                         rowtest::u64_cell(decimal64_from_parts(0, 2, 0)), rowtest::text("same")};
  // Two rows equal in a and c, so a unique group over those two columns has a clash to find.
  ASSERT_TRUE(f.append(id, row).status.ok());
  ASSERT_TRUE(f.append(id, row).status.ok());
  auto unique = parse("table/extend t [unique [a c]]");
  ASSERT_EQ(unique->code, ErrorCode::none);
  // With the row check the clash refuses the section and the group stays empty. Without it the
  // same section is accepted over the same rows, and a at 0 and c at 2 give 0b101.
  EXPECT_EQ(apply_unique_section(db, "t", unique->ddl(), true).code, ErrorCode::already_exists);
  EXPECT_EQ(schema_table_by_id(db.schema, id)->unique_group, 0u);
  EXPECT_TRUE(apply_unique_section(db, "t", unique->ddl(), false).ok());
  EXPECT_EQ(schema_table_by_id(db.schema, id)->unique_group, 0b101u);
  // An empty list clears the group even with the row check on and equal rows stored, since no
  // group remains to clash.
  auto cleared = parse("table/extend t [unique []]");
  EXPECT_TRUE(apply_unique_section(db, "t", cleared->ddl(), true).ok());
  EXPECT_EQ(schema_table_by_id(db.schema, id)->unique_group, 0u);
  // Notes: an explicitly empty comment clears, a missing one keeps; a tag of 16 bytes fills the field.
  auto noted = parse("table/extend t [a: number #abcdefghijklmnop ; kept\n]");
  ASSERT_EQ(noted->code, ErrorCode::none);
  ASSERT_TRUE(apply_column_notes(db, "t", noted->ddl()).ok());
  t = schema_table_by_id(db.schema, id);
  EXPECT_EQ(std::string(t->columns[0].tag, 16), "abcdefghijklmnop");
  EXPECT_EQ(std::string(t->columns[0].comment), "kept");
  auto untouched = parse("table/extend t [a: number #x]");
  ASSERT_TRUE(apply_column_notes(db, "t", untouched->ddl()).ok());
  EXPECT_EQ(std::string(schema_table_by_id(db.schema, id)->columns[0].comment), "kept");
  auto emptied = parse("table/extend t [a: number #x]");
  // The statement is the same as the one before. Setting has_note by hand turns the missing
  // comment into an explicitly empty one, which clears the stored text.
  emptied->ddl().columns[0].has_note = 1;
  ASSERT_TRUE(apply_column_notes(db, "t", emptied->ddl()).ok());
  EXPECT_EQ(std::string(schema_table_by_id(db.schema, id)->columns[0].comment), "");
  // Sections: an empty defrag removes the key; an empty no-stats list clears the flags.
  auto sections = parse("table/extend t [defrag [b desc] no-stats [a]]");
  ASSERT_TRUE(apply_table_sections(db, "t", sections->ddl()).ok());
  EXPECT_EQ(std::string(schema_table_by_id(db.schema, id)->sort_column), "b");
  auto none = parse("table/extend t [defrag [] no-stats []]");
  ASSERT_TRUE(apply_table_sections(db, "t", none->ddl()).ok());
  t = schema_table_by_id(db.schema, id);
  EXPECT_EQ(t->sort_column[0], '\0');
  EXPECT_EQ(t->sort_descending, 0);
  EXPECT_EQ(t->columns[0].flags & 0x40, 0);
}

}  // namespace
}  // namespace zeq
