// The system-table set-up of a new database against the layouts written out
// here column by column (names, types, flags, tags), with each table's kind,
// id rule, id and junctions; the registry order; the ensure step by name;
// the checks that refuse older layouts; and the set-up again after a reopen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/text_fold.h"
#include "database/database.h"
#include "database/db_test_support.h"
#include "database/history_log.h"
#include "database/system_tables.h"
#include "mutation/system_table_steps.h"
#include "rows/system_table_setup.h"
#include "schema/schema.h"
#include "table/row_test_support.h"

namespace zeq {
namespace {

// One expected column, its type and flags given as raw numbers, so a changed type code or flag bit
// shows up here as a mismatch. Plain columns list four values and leave both link fields at zero;
// link columns fill all six.
struct Col {
  const char* name;
  uint8_t type;
  uint8_t flags;
  const char* tag;
  // Id of the linked table, which must itself be in the same list: group_link in _users holds 11,
  // the id of _groups, and user_link in _credentials holds 12, the id of _users.
  uint16_t link_target = 0;
  uint16_t max_links = 0;
};

// One expected table. In the list, kind 2 marks the system tables and kind 1 the junctions that
// belong to their link columns; expect_layouts compares different fields for the two kinds.
struct Expected {
  uint16_t id;
  const char* name;
  uint8_t kind;
  uint8_t id_rule;
  std::vector<Col> columns;
  // Used by junctions only. Owner is a table id and column a position counted from zero, and the
  // junction's name repeats both: _jct_12_4 belongs to table 12, _users, whose fifth column,
  // position 4, is group_link.
  uint16_t junction_owner = 0;
  uint16_t junction_column = 0;
};

// Written out from the layouts' tables, in the set-up's order of creation.
const std::vector<Expected>& expected_layouts() {
  // Ids run from 1 to 20 without a gap, and each junction comes right after the table that owns
  // it. A table put in the middle moves every later id, and with them the link targets, the
  // junction owners and the numbers inside the junction names, so all of these have to be changed
  // together.
  static const std::vector<Expected> layouts = {
      {1,
       "_queries",
       2,
       0,
       {{"owner", 6, 0, ""},
        {"label", 6, 0, ""},
        {"created_at", 10, 0, ""},
        {"last_run_at", 10, 0, ""},
        {"query_body", 14, 0x08, "text:query"}}},
      {2, "_colors", 2, 0, {{"target", 6, 0, ""}, {"enabled", 3, 0, ""}, {"rule_body", 14, 0x08, "text:colors"}}},
      {3,
       "_workspace",
       2,
       0,
       {{"tab_index", 1, 0, ""},
        {"tab_name", 6, 0, ""},
        {"query_body", 14, 0x08, "text:query"},
        {"updated_at", 10, 0, ""}}},
      {4, "_captions", 2, 0, {{"table_name", 6, 0, ""}, {"column_name", 6, 0, ""}, {"caption", 6, 0, ""}}},
      {5,
       "_routines",
       2,
       1,
       {{"id", 1, 0, ""},
        {"name", 6, 0x06, ""},
        {"kind", 5, 0x02, ""},
        {"note", 7, 0, ""},
        {"routine_body", 14, 0x0A, "text:routine"}}},
      {6, "_views", 2, 0, {{"name", 6, 0, ""}, {"base_table", 6, 0, ""}, {"view_body", 14, 0x08, "text:view"}}},
      {7,
       "_computed",
       2,
       0,
       {{"owner_table", 1, 0, ""},
        {"column_name", 6, 0, ""},
        {"formula_body", 14, 0x08, "text:formula"},
        {"stored", 3, 0, ""}}},
      {8,
       "_watches",
       2,
       1,
       {{"id", 1, 0, ""},
        {"name", 6, 0, ""},
        {"base_table", 6, 0, ""},
        {"condition", 7, 0, ""},
        {"columns", 7, 0, ""},
        {"mass_limit", 1, 0, ""},
        {"note", 7, 0, ""},
        {"created_at", 10, 0, ""},
        {"created_by", 6, 0, ""},
        {"event_types", 6, 0, ""}}},
      {9,
       "_indexes",
       2,
       1,
       {{"id", 1, 0, ""},
        {"table_name", 6, 0, ""},
        {"key", 7, 0, ""},
        {"search_modes", 6, 0, ""},
        {"note", 7, 0, ""},
        {"created_at", 10, 0, ""}}},
      {10,
       "_history",
       2,
       0,
       {{"seq", 1, 0, ""},
        {"started_at", 11, 0, ""},
        {"finished_at", 11, 0, ""},
        {"task", 5, 0, ""},
        {"actor", 5, 0, ""},
        {"kind", 4, 0, ""},
        {"target", 5, 0, ""},
        {"summary", 6, 0, ""},
        {"reason", 5, 0, ""},
        {"statement", 5, 0, ""},
        {"status", 4, 0, ""}}},
      {11, "_groups", 2, 0, {{"name", 6, 0, ""}, {"can_create_table", 3, 0, ""}, {"created_at", 10, 0, ""}}},
      {12,
       "_users",
       2,
       0,
       {{"name", 6, 0, ""},
        {"is_root", 3, 0, ""},
        {"disabled", 3, 0, ""},
        {"created_at", 10, 0, ""},
        {"group_link", 0, 0, "", 11, 0}}},
      {13, "_jct_12_4", 1, 0, {{"_source", 1, 0, ""}, {"_target", 1, 0, ""}}, 12, 4},
      {14,
       "_credentials",
       2,
       0,
       {{"user_link", 0, 0, "", 12, 1},
        {"method", 5, 0, ""},
        {"material", 14, 0x08, "bin:cred"},
        {"label", 6, 0, ""},
        {"disabled", 3, 0, ""},
        {"created_at", 10, 0, ""}}},
      {15, "_jct_14_0", 1, 0, {{"_source", 1, 0, ""}, {"_target", 1, 0, ""}}, 14, 0},
      {16,
       "_grants",
       2,
       0,
       {{"group_link", 0, 0, "", 11, 1},
        {"database", 6, 0, ""},
        {"table_name", 6, 0, ""},
        {"can_read", 3, 0, ""},
        {"can_write", 3, 0, ""},
        {"can_schema", 3, 0, ""},
        {"suspended", 3, 0, ""},
        {"why_suspended", 6, 0, ""},
        {"created_at", 10, 0, ""}}},
      {17, "_jct_16_0", 1, 0, {{"_source", 1, 0, ""}, {"_target", 1, 0, ""}}, 16, 0},
      {18,
       "_signins",
       2,
       0,
       {{"user_link", 0, 0, "", 12, 1},
        {"client_id", 7, 0, ""},
        {"client_name", 6, 0, ""},
        {"scope", 6, 0, ""},
        {"resource", 7, 0, ""},
        {"token_hash", 6, 0, ""},
        {"previous_hash", 6, 0, ""},
        {"created_at", 10, 0, ""},
        {"used_at", 10, 0, ""},
        {"expires_at", 10, 0, ""},
        {"revoked", 3, 0, ""},
        {"why_revoked", 6, 0, ""}}},
      {19, "_jct_18_0", 1, 0, {{"_source", 1, 0, ""}, {"_target", 1, 0, ""}}, 18, 0},
      {20,
       "_reports",
       2,
       1,
       {{"id", 1, 0, ""},
        {"name", 6, 0x06, ""},
        {"title", 6, 0, ""},
        {"note", 7, 0, ""},
        {"report_body", 14, 0x0A, "text:report"}}},
  };
  return layouts;
}

// Reads text from a fixed-size array that need not end in a zero byte: it stops at the first zero
// or at the capacity, whichever comes first. The tag "text:query" in its 16 bytes gives n = 10; a
// text that fills all 16 gives n = 16 without a read past the end.
std::string field(const char* bytes, size_t capacity) {
  size_t n = 0;
  while (n < capacity && bytes[n] != '\0') ++n;
  return std::string(bytes, n);
}

// Matches the whole schema against the list, finding tables by id rather than by position. A
// failed ASSERT in here leaves only this helper; the calling test goes on with its next line.
void expect_layouts(const Schema& schema) {
  const auto& layouts = expected_layouts();
  // The lookups below would not notice an extra table, so the count has to match as well.
  ASSERT_EQ(schema.table_count, layouts.size());
  for (const Expected& e : layouts) {
    const TableRecord* t = schema_table_by_id(schema, e.id);
    ASSERT_NE(t, nullptr) << e.name;
    EXPECT_EQ(field(t->name, 64), e.name);
    EXPECT_EQ(t->kind, e.kind) << e.name;
    EXPECT_EQ(t->id_rule, e.id_rule) << e.name;
    // For other kinds the two junction fields are left unchecked, since the zeros in the list are
    // only defaults there.
    if (e.kind == 1) {
      EXPECT_EQ(t->junction_owner, e.junction_owner) << e.name;
      EXPECT_EQ(t->junction_column, e.junction_column) << e.name;
    }
    // This has to stop the helper on a mismatch, because the loop walks the table's columns by the
    // expected count and would otherwise compare entries the table does not have.
    ASSERT_EQ(t->column_count, e.columns.size()) << e.name;
    for (size_t i = 0; i < e.columns.size(); ++i) {
      const ColumnRecord& c = t->columns[i];
      const Col& x = e.columns[i];
      EXPECT_EQ(field(c.name, 64), x.name) << e.name << "." << i;
      EXPECT_EQ(c.type, x.type) << e.name << "." << x.name;
      // Junction columns are held to name and type only; their flags, tags and link fields are not
      // compared.
      if (e.kind == 2) {
        EXPECT_EQ(c.flags, x.flags) << e.name << "." << x.name;
        EXPECT_EQ(field(c.tag, 16), x.tag) << e.name << "." << x.name;
        EXPECT_EQ(c.link_target, x.link_target) << e.name << "." << x.name;
        EXPECT_EQ(c.max_links, x.max_links) << e.name << "." << x.name;
      }
    }
  }
}

// A fresh database in its own scratch directory. Member order matters: path is made from dir, and
// db, declared last, is destroyed first, while the directory still exists. The constructor uses
// EXPECT because gtest's ASSERT cannot be used in a constructor, so a failed create is reported
// but the test body still runs.
struct SetupDb {
  dbtest::ScratchDir dir;
  std::string path = dir.file("setup.zeq");
  dbtest::ScopedDatabase db;
  SetupDb() { EXPECT_TRUE(create_database(path.c_str(), &*db).ok()); }
  Status commit() { return dbtest::commit_all(*db, true); }
};

// Checks the layouts three times: as built in memory, as read back from the file, and after a
// second set-up. The commit has to come before the close, since the second check relies on what it
// wrote.
TEST(SystemSetup, NewDatabaseHoldsEveryLayoutInOrderAndKeepsItAcrossAReopen) {
  SetupDb f;
  ASSERT_TRUE(ensure_all_system_tables(*f.db).ok());
  expect_layouts(f.db->schema);
  // The full set-up does not make _exec_keys; it appears only when asked for by name, as the next
  // test does.
  EXPECT_EQ(schema_table_by_name(f.db->schema, "_exec_keys"), nullptr);
  ASSERT_TRUE(f.commit().ok());
  close_database(*f.db);
  ASSERT_TRUE(open_database(f.path.c_str(), false, &*f.db).ok());
  expect_layouts(f.db->schema);
  // Ensuring again makes nothing and passes every check.
  ASSERT_TRUE(ensure_all_system_tables(*f.db).ok());
  expect_layouts(f.db->schema);
}

// All cases share one database, so tables pile up from case to case and the final count depends on
// the whole list.
TEST(SystemSetup, EnsureByExactName) {
  SetupDb f;
  struct Case {
    const char* name;
    ErrorCode code;
  };
  // Names match exactly, case included: "_History" is unsupported although "_history" is made. A
  // null name is answered in the same way as an unknown one.
  const Case cases[] = {{"_History", ErrorCode::unsupported}, {"_nothing", ErrorCode::unsupported},
                        {nullptr, ErrorCode::unsupported},    {"_exec_keys", ErrorCode::none},
                        {"_history", ErrorCode::none},        {"_credentials", ErrorCode::none}};
  for (const Case& c : cases) {
    Outcome<uint16_t> id = ensure_system_table(*f.db, c.name);
    EXPECT_EQ(id.status.code, c.code) << (c.name ? c.name : "(null)");
    if (c.code == ErrorCode::none) {
      const TableRecord* t = schema_table_by_id(f.db->schema, id.value);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(field(t->name, 64), c.name);
    }
  }
  // _credentials brought _groups, _users and the two junctions with it.
  EXPECT_NE(schema_table_by_name(f.db->schema, "_groups"), nullptr);
  EXPECT_NE(schema_table_by_name(f.db->schema, "_users"), nullptr);
  // Taken after the loop, so it counts what the three accepted names made, with the tables they
  // depend on: 1 for _exec_keys, 1 for _history and 5 for _credentials. The refused names added
  // none. Ensuring _credentials again must leave the count at 7.
  const uint16_t before = f.db->schema.table_count;
  EXPECT_TRUE(ensure_system_table(*f.db, "_credentials").status.ok());
  EXPECT_EQ(f.db->schema.table_count, before);
  EXPECT_EQ(before, 7);  // _exec_keys, _history, _groups, _users, its junction, _credentials, its junction
}

TEST(SystemSetup, NotOpenAnswersWrongStateForEveryStep) {
  SetupDb f;
  // Only the flag is cleared; the database underneath was really created. The checks below are
  // EXPECTs, so a failing one still reaches the line at the end that sets the flag back before the
  // fixture is torn down.
  f.db->open = 0;
  EXPECT_EQ(ensure_all_system_tables(*f.db).code, ErrorCode::wrong_state);
  EXPECT_EQ(ensure_auth_tables(*f.db).code, ErrorCode::wrong_state);
  for (const char* name : {"_users", "_queries", "_colors", "_computed", "_indexes", "_watches", "_exec_keys"}) {
    EXPECT_EQ(ensure_system_table(*f.db, name).status.code, ErrorCode::wrong_state) << name;
  }
  // The history step answers the same cleared flag with io_error, not wrong_state, which is why
  // _history is absent from the list of names above. A caller that tests for wrong_state alone
  // would miss it.
  EXPECT_EQ(ensure_history_table(*f.db).status.code, ErrorCode::io_error);
  // The refusals come before anything is added to the schema.
  EXPECT_EQ(f.db->schema.table_count, 0);
  f.db->open = 1;
}

// An existing table of a system table's name made with another layout.
struct OlderCase {
  const char* name;
  // Name and raw type code of each column, in table order; the checks go by position.
  std::vector<std::pair<const char*, uint8_t>> columns;
  uint8_t id_rule;
  // A code of none means the older layout is accepted and the existing table is kept.
  ErrorCode code;
  // Flags by column position. Columns beyond the end of this list get 0, so cases that do not
  // depend on flags leave it out.
  std::vector<uint8_t> flags = {};
};

TEST(SystemSetup, OlderLayoutsAreRefusedWithTheirMessage) {
  // Required flags are tested as bits that must be present. For the name column of _routines the
  // layout asks for 0x06: 0x02 lacks bit 0x04 and is refused, while 0x07 contains both bits and
  // passes. Column names count for the body tables, where "heading" in place of "title" fails
  // _reports, but not for _groups, which passes with three foreign names.
  const OlderCase cases[] = {
      // Body tables: four columns; a name that lost its unique flag; extra flags pass.
      {"_routines", {{"id", 1}, {"name", 6}, {"kind", 5}, {"note", 7}}, 1, ErrorCode::version_mismatch},
      {"_routines",
       {{"id", 1}, {"name", 6}, {"kind", 5}, {"note", 7}, {"routine_body", 14}},
       1,
       ErrorCode::version_mismatch,
       {0, 0x02, 0x02, 0, 0x0A}},
      {"_routines",
       {{"id", 1}, {"name", 6}, {"kind", 5}, {"note", 7}, {"routine_body", 14}},
       1,
       ErrorCode::none,
       {0x01, 0x07, 0x03, 0x40, 0x0A}},
      {"_reports",
       {{"id", 1}, {"name", 6}, {"heading", 6}, {"note", 7}, {"report_body", 14}},
       1,
       ErrorCode::version_mismatch,
       {0, 0x06, 0, 0, 0x0A}},
      // _views: a second column of another type fails; extra columns pass.
      {"_views", {{"name", 6}, {"base_table", 7}, {"view_body", 14}}, 0, ErrorCode::version_mismatch},
      {"_views", {{"name", 6}, {"base_table", 6}, {"x", 1}, {"y", 3}}, 0, ErrorCode::none},
      {"_queries", {{"owner", 1}, {"label", 6}}, 0, ErrorCode::version_mismatch},
      // _workspace: only the second column's type counts.
      {"_workspace", {{"tab_index", 6}, {"tab_name", 6}}, 0, ErrorCode::none},
      {"_workspace", {{"tab_index", 1}}, 0, ErrorCode::version_mismatch},
      {"_captions", {{"table_name", 6}, {"column_name", 5}}, 0, ErrorCode::version_mismatch},
      {"_colors", {{"anything", 3}}, 0, ErrorCode::none},
      {"_computed", {{"owner_table", 1}, {"column_name", 1}}, 0, ErrorCode::version_mismatch},
      {"_indexes", {{"x", 3}}, 0, ErrorCode::none},
      {"_exec_keys", {{"x", 3}}, 0, ErrorCode::none},
      {"_history", {{"x", 3}}, 0, ErrorCode::none},
      // _watches: type 6 at 1, 2, 8 and at 9 when present.
      {"_watches",
       {{"id", 1},
        {"name", 6},
        {"base_table", 6},
        {"condition", 7},
        {"columns", 7},
        {"mass_limit", 1},
        {"note", 7},
        {"created_at", 10},
        {"created_by", 7},
        {"event_types", 6}},
       1,
       ErrorCode::version_mismatch},
      {"_watches",
       {{"id", 1},
        {"name", 6},
        {"base_table", 6},
        {"condition", 7},
        {"columns", 7},
        {"mass_limit", 1},
        {"note", 7},
        {"created_at", 10},
        {"created_by", 6},
        {"event_types", 1}},
       1,
       ErrorCode::version_mismatch},
      // Nine columns pass the check and are brought up to date (event_types added).
      {"_watches",
       {{"id", 1},
        {"name", 6},
        {"base_table", 6},
        {"condition", 7},
        {"columns", 7},
        {"mass_limit", 1},
        {"note", 7},
        {"created_at", 10},
        {"created_by", 6}},
       1,
       ErrorCode::none},
      // Registry: column count and types only.
      {"_groups", {{"title", 6}, {"may_create", 3}, {"made", 10}}, 0, ErrorCode::none},
      {"_groups", {{"name", 6}, {"can_create_table", 3}}, 0, ErrorCode::version_mismatch},
      {"_users", {{"name", 6}, {"is_root", 3}, {"disabled", 3}, {"created_at", 10}}, 0, ErrorCode::version_mismatch},
      {"_grants", {{"group_link", 6}}, 0, ErrorCode::version_mismatch},
  };
  for (const OlderCase& c : cases) {
    // Several cases use the same table name, so each needs a database of its own.
    SetupDb f;
    // Adds the table straight to the schema, past the ensure step, which would have made the
    // current layout instead.
    Outcome<uint16_t> made = schema_add_table(&f.db->schema, c.name, kTableKindSystem, c.id_rule);
    ASSERT_TRUE(made.status.ok());
    for (size_t i = 0; i < c.columns.size(); ++i) {
      ASSERT_TRUE(schema_add_column(&f.db->schema, c.name, c.columns[i].first, c.columns[i].second).ok());
      uint8_t flags = i < c.flags.size() ? c.flags[i] : 0;
      // Adding a column takes only a name and a type, so the flags are written into the record
      // afterwards. The table started without columns, so the column just added is at position i.
      schema_table_by_id(f.db->schema, made.value)->columns[i].flags = flags;
    }
    const uint16_t tables = f.db->schema.table_count;
    // Without this, a message left by an earlier case could satisfy the comparison below even if
    // this call set none.
    clear_thread_last_error();
    Outcome<uint16_t> id = ensure_system_table(*f.db, c.name);
    EXPECT_EQ(id.status.code, c.code) << c.name;
    if (c.code == ErrorCode::version_mismatch) {
      // The whole text is compared, so any change of wording in the ensure step has to be made
      // here too.
      std::string expected = std::string("the system table ") + c.name +
                             " has the layout of an older build, which this build does not read: make the database "
                             "again with this build";
      EXPECT_EQ(std::string(thread_last_error().message), expected);
      EXPECT_EQ(thread_last_error().code, 80002u);
      // _users and _grants are refused after _groups was made.
      const bool after_groups = std::strcmp(c.name, "_users") == 0 || std::strcmp(c.name, "_grants") == 0;
      // A refusal does not undo tables made on the way: for _users and _grants the count goes from
      // 1 to 2, for the others it stays at 1.
      EXPECT_EQ(f.db->schema.table_count, tables + (after_groups ? 1 : 0)) << c.name;
    }
    if (c.code == ErrorCode::none) {
      // The answer is the id of the table that was already there, so no second table was made
      // under the name.
      EXPECT_EQ(id.value, made.value) << c.name;
      // The one accepted _watches case starts with nine columns, so ten here shows that ensure
      // added the missing one at the end, position 9.
      if (std::strcmp(c.name, "_watches") == 0) {
        const TableRecord* t = schema_table_by_id(f.db->schema, made.value);
        ASSERT_EQ(t->column_count, 10);
        EXPECT_TRUE(name_equal(t->columns[9].name, "event_types"));
        EXPECT_EQ(t->columns[9].type, code_of(ColumnType::text128));
      }
    }
  }
}

// A _watches of an older build that holds rows gets event_types with every
// row kept, its new cell empty, across a commit and a reopen.
TEST(SystemSetup, AnOlderWatchesTableWithRowsGetsItsNewColumn) {
  using namespace rowtest;
  SetupDb f;
  Outcome<uint16_t> made = schema_add_table(&f.db->schema, "_watches", kTableKindSystem, kIdRuleAuto);
  ASSERT_TRUE(made.status.ok());
  const std::pair<const char*, uint8_t> columns[] = {{"id", 1},        {"name", 6},        {"base_table", 6},
                                                     {"condition", 7}, {"columns", 7},     {"mass_limit", 1},
                                                     {"note", 7},      {"created_at", 10}, {"created_by", 6}};
  for (const auto& c : columns) ASSERT_TRUE(schema_add_column(&f.db->schema, "_watches", c.first, c.second).ok());
  const uint16_t id = made.value;
  for (int i = 0; i < 3; ++i) {
    // Nine cells, as the older table has; only name and base_table are filled, and the rest, id
    // included, are handed over as empty.
    Row row(9, empty());
    row[1] = text("w" + std::to_string(i));
    row[2] = text("orders");
    Pending pending(row);
    Outcome<TableRowMap*> map = database_rowmap(*f.db, id);
    ASSERT_TRUE(map.status.ok());
    ASSERT_TRUE(append_row(f.db->file, f.db->header, f.db->catalog, f.db->schema, *map.value, id, pending.values.data(),
                           pending.states.data(), pending.count(), true, false)
                    .status.ok());
  }
  // Commits the rows under the nine-column layout first, so the ensure step meets a table whose
  // rows are already stored; the second commit then stores the added column.
  ASSERT_TRUE(f.commit().ok());
  Outcome<uint16_t> ensured = ensure_system_table(*f.db, "_watches");
  ASSERT_TRUE(ensured.status.ok()) << thread_last_error().message;
  ASSERT_TRUE(f.commit().ok());
  close_database(*f.db);
  ASSERT_TRUE(open_database(f.path.c_str(), false, &*f.db).ok());
  // Looked up again by name, because the schema was loaded anew by the reopen.
  const TableRecord* t = schema_table_by_name(f.db->schema, "_watches");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->column_count, 10);
  // One buffer serves all three rows. read_row fills it, and the page head is then read from the
  // same bytes, so the head must be read again after each row.
  std::vector<uint8_t> page(kPageBytes);
  Outcome<TableRowMap*> map = database_rowmap(*f.db, t->id);
  ASSERT_TRUE(map.status.ok());
  for (uint64_t r = 0; r < 3; ++r) {
    RowView view = read_row(f.db->file, f.db->catalog, f.db->schema, *map.value, t->id, r, page.data());
    ASSERT_TRUE(view.status.ok()) << r;
    DataPageHead head;
    read_data_page_head(page, &head);
    CellView name = read_row_cell(view.row_length, view.row, *t, &head.levels, 1, &head.blob_bits);
    ASSERT_TRUE(name.status.ok());
    // A text cell begins with its length as two little-endian bytes, followed by the characters:
    // "w1" is stored as 02 00 77 31, so the text starts at data + 2. Row numbers follow the order
    // of the appends, so row 1 must hold "w1".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data) + 2, load_u16_le(name.length, name.data, 0)),
              "w" + std::to_string(r));
    // Position 9 did not exist when these rows were written. The read must succeed and report an
    // empty cell, not fail on a row from before the column.
    CellView events = read_row_cell(view.row_length, view.row, *t, &head.levels, 9, &head.blob_bits);
    ASSERT_TRUE(events.status.ok());
    EXPECT_EQ(events.state, CellState::empty) << r;
  }
  // The next ensure finds it up to date.
  EXPECT_TRUE(ensure_system_table(*f.db, "_watches").status.ok());
  EXPECT_EQ(schema_table_by_name(f.db->schema, "_watches")->column_count, 10);
}

// Plants one table that its check must refuse, then shows that the set-up neither stops there nor
// lets the later successes hide the error.
TEST(SystemSetup, SetupRunsEveryStepAndAnswersTheFirstFailure) {
  SetupDb f;
  // An older _captions (fourth step) fails the set-up; every later table is still made.
  Outcome<uint16_t> made = schema_add_table(&f.db->schema, "_captions", kTableKindSystem, 0);
  ASSERT_TRUE(made.status.ok());
  // One column of type 1 where the layout starts with two of type 6.
  ASSERT_TRUE(schema_add_column(&f.db->schema, "_captions", "table_name", 1).ok());
  EXPECT_EQ(ensure_all_system_tables(*f.db).code, ErrorCode::version_mismatch);
  // Every system table of the full set-up except _captions, which exists already, and the
  // junctions, which are not checked here. The first three come before the failing step, the
  // others after it.
  for (const char* name :
       {"_queries", "_colors", "_workspace", "_routines", "_views", "_computed", "_watches", "_indexes", "_history",
        "_groups", "_users", "_credentials", "_grants", "_signins", "_reports"}) {
    EXPECT_NE(schema_table_by_name(f.db->schema, name), nullptr) << name;
  }
}

// A refused call answers -10001 and leaves the capacity alone; an accepted one answers the
// capacity that was in force before it.
TEST(SystemSetup, HistoryCapacityRules) {
  // The capacity is not tied to a database object, so the last line puts the saved value back for
  // tests that run later in the process.
  const uint32_t saved = history_capacity();
  EXPECT_EQ(history_set_capacity(0), -10001);
  // 2^32 is one more than a 32-bit capacity can hold, while 0xFFFFFFFF, accepted below, is the
  // largest that fits. Cut down to 32 bits, 2^32 would become 0.
  EXPECT_EQ(history_set_capacity(uint64_t{1} << 32), -10001);
  EXPECT_EQ(history_capacity(), saved);
  EXPECT_EQ(history_set_capacity(0xFFFFFFFFull), saved);
  EXPECT_EQ(history_set_capacity(7), 0xFFFFFFFF);
  EXPECT_EQ(history_set_capacity(saved), 7);
}

}  // namespace
}  // namespace zeq
