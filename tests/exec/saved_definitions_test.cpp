// Saved definitions: the name rule, the report and routine statements over
// _reports and _routines, view/drop and view/rename over _views with their
// colour rules, and the listings of views.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "database/system_tables.h"
#include "exec/listings.h"
#include "exec/saved_names.h"
#include "exec/saved_statements.h"
#include "exec_support.h"
#include "systables/body_rows.h"
#include "systables/colors_captions.h"
#include "systables/views_queries.h"
#include "table/page_buffer.h"
#include "watch_bodies_absent.h"

namespace zeq::exectest {
namespace {

// Mapping comes before judging: capitals are lowered and spaces become underscores, and the result
// is then accepted or refused. That is why "My View" passes as my_view while " a" fails as _a.
TEST(SavedNames, Rule) {
  struct Case {
    std::string written;
    const char* stored;  // null: refused
  } cases[] = {
      {"My View", "my_view"},
      {"sales-2024", "sales-2024"},
      {"a", "a"},
      {"_x", nullptr},
      {"-x", nullptr},
      {"123", nullptr},
      {"__", nullptr},
      {"a.b", nullptr},
      {"caf\xC3\xA9", nullptr},
      {"", nullptr},
      {std::string(64, 'a'), nullptr},  // filled below
      {std::string(65, 'a'), nullptr},
      {" a", nullptr},  // the space maps to a leading underscore
  };
  // This string must outlive the loop, since the case keeps only a pointer into it. Index 10 is
  // the 64-character entry counted from zero, so a row added above it means changing the index
  // too.
  const std::string sixty_four(64, 'a');
  cases[10].stored = sixty_four.c_str();
  for (const Case& c : cases) {
    char out[kSavedNameBytes];
    // The length is passed along with the data, and out is compared only for names that should be
    // accepted.
    const bool ok = map_saved_name(c.written.data(), c.written.size(), out);
    EXPECT_EQ(ok, c.stored != nullptr) << c.written;
    if (c.stored != nullptr) {
      EXPECT_STREQ(out, c.stored) << c.written;
    }
  }
}

// A payload with its op and names, for names the parser's words cannot carry.
DdlPayload named_payload(DdlOp op, const char* name, const char* name2 = "") {
  // The payload starts zeroed and each copy stops one byte short of the field, so a name stays
  // terminated even when it is cut. Drops leave name2 empty.
  DdlPayload payload{};
  payload.op = static_cast<uint8_t>(op);
  std::strncpy(payload.name, name, kDdlNameBytes - 1);
  std::strncpy(payload.name2, name2, kDdlNameBytes - 1);
  return payload;
}

// Parses the text and hands the payload straight to the report and routine entry point, without
// committing. A parse failure returns 1, which no test expects, since expected results are 0 or a
// negated code.
int32_t run(BodyFixture& f, const std::string& text) {
  Parsed p(text);
  EXPECT_TRUE(p.ok) << text;
  if (!p.ok) return 1;
  return ddl_saved_body_statement(f.h.h, p.ddl());
}

// The names of the rows of a body table, in row order.
std::vector<std::string> body_names(BodyFixture& f, const char* table_name) {
  Database& db = f.h->database;
  const TableRecord* t = schema_table_by_name(db.schema, table_name);
  std::vector<std::string> names;
  if (t == nullptr) return names;
  // Only the id is kept past this point; the record is looked up again for each read, so nothing
  // relies on t staying valid across the calls in between.
  const uint16_t id = t->id;
  TableRowMap* rowmap = database_rowmap(db, id).value;
  PageBuffer page;
  for (uint64_t r = 0; r < rowmap_entry_count(*rowmap); ++r) {
    Outcome<BodyRow> row = read_body_row(system_store(db), *rowmap, *schema_table_by_id(db.schema, id), r, page.data());
    // Dropped rows keep their place in the row map, so a row that can't be read is passed over.
    // Any other read failure is skipped the same way and shows up only as a name absent from the
    // result.
    if (!row.status.ok()) continue;
    // The name comes as a pointer and a length, and is copied out before the page buffer serves
    // the next row.
    names.emplace_back(reinterpret_cast<const char*>(row.value.name.data), row.value.name.length);
  }
  return names;
}

// The steps run in order on one fixture, and each relies on what the earlier ones left. R2 with id
// 1 is refused for its id alone, as no r2 exists yet; the same name with id 7 then goes in. Once r
// has become r3, dropping r finds nothing and answers -10002.
TEST(SavedBodies, ReportsAndRoutines) {
  BodyFixture f;
  struct Step {
    const char* text;
    int32_t result;
  } steps[] = {
      {"report/create r [title: \"Sales\" body: \"from t\"]", 0},
      {"report/create r [body: \"from u\"]", -10003},
      {"report/create R2 [id: 1 body: \"from u\"]", -10003},  // r got id 1
      {"report/create r2 [id: 7 body: \"from u\"]", 0},
      {"report/rename r r2", -10003},
      {"report/rename r r3", 0},
      {"report/drop r", -10002},
      {"report/drop r3", 0},
      {"routine/create a [kind: \"sql\" body: \"select 1\"]", 0},
      {"routine/create b [kind: \"sql\" body: \"select 2\"]", 0},
      {"routine/rename a b", -10003},
      {"routine/create c [kind: \"\" body: \"x\"]", -10001},
      {"routine/drop a", 0},
  };
  for (const Step& s : steps) EXPECT_EQ(run(f, s.text), s.result) << s.text << ": " << f.message();
  // A name that breaks the rule answers -12101 on a drop, and so does the new name of a rename,
  // even when the old name exists.
  EXPECT_EQ(ddl_saved_body_statement(f.h.h, named_payload(DdlOp::report_drop, "_bad")), -12101);
  EXPECT_EQ(ddl_saved_body_statement(f.h.h, named_payload(DdlOp::routine_rename, "b", "-x")), -12101);
  EXPECT_EQ(ddl_saved_body_statement(f.h.h, named_payload(DdlOp::routine_drop, "B")), 0);  // mapped
  // Of the reports only r2 is left, r having been renamed to r3 and dropped. No routine remains: a
  // and b were dropped, and c was refused for its empty kind.
  EXPECT_EQ(body_names(f, "_reports"), std::vector<std::string>({"r2"}));
  EXPECT_TRUE(body_names(f, "_routines").empty());
  EXPECT_EQ(commit_with_callback(f.h.h), 0);
}

// A rename may change only the name. The row is read back at number 0, so the test also requires
// the renamed routine to keep its row number, along with its explicit id 9 and its three other
// texts.
TEST(SavedBodies, RenameKeepsTheRest) {
  BodyFixture f;
  ASSERT_EQ(run(f, "routine/create a [kind: \"k\" note: \"n\" body: \"b\" id: 9]"), 0);
  ASSERT_EQ(run(f, "routine/rename a z"), 0);
  Database& db = f.h->database;
  const uint16_t id = schema_table_by_name(db.schema, "_routines")->id;
  TableRowMap* rowmap = database_rowmap(db, id).value;
  PageBuffer page;
  Outcome<BodyRow> row = read_body_row(system_store(db), *rowmap, *schema_table_by_id(db.schema, id), 0, page.data());
  ASSERT_TRUE(row.status.ok());
  EXPECT_EQ(row.value.id, 9u);
  auto text = [](const BodyText& t) { return std::string(reinterpret_cast<const char*>(t.data), t.length); };
  EXPECT_EQ(text(row.value.name), "z");
  // For a routine, the third text is its kind.
  EXPECT_EQ(text(row.value.third), "k");
  EXPECT_EQ(text(row.value.note), "n");
  EXPECT_EQ(text(row.value.body), "b");
}

// With no _reports table, a create answers -10002 instead of making the table. The call returns
// the code negated, while last_error keeps it positive.
TEST(SavedBodies, MissingTable) {
  BodyFixture f(false);
  EXPECT_EQ(run(f, "report/create r [body: \"from t\"]"), -10002);
  EXPECT_EQ(f.h->last_error, 10002);
}

// Lengths are tested around their limits: a title of 128 bytes is taken and one of 129 refused, as
// is a note of 1025. Bodies must be well-formed UTF-8, yet may hold the non-ASCII letter that a
// name may not. The last create reuses the name a, so it succeeds only if none of the refused ones
// left a row behind.
TEST(SavedBodies, TextChecks) {
  BodyFixture f;
  const std::string long_title(129, 't');
  EXPECT_EQ(run(f, "report/create a [title: \"" + long_title + "\" body: \"x\"]"), -10001);
  EXPECT_EQ(run(f, "report/create a [body: \"\xED\xA0\x80\"]"), -10001);  // a surrogate
  EXPECT_EQ(run(f, "report/create a [body: \"\xC0\xAF\"]"), -10001);      // overlong
  EXPECT_EQ(run(f, "report/create a [note: \"" + std::string(1025, 'n') + "\" body: \"x\"]"), -10001);
  EXPECT_EQ(run(f, "report/create a [title: \"" + std::string(128, 't') + "\" body: \"caf\xC3\xA9\"]"), 0);
}

// A view written straight into _views, as view/create leaves it.
void add_view(BodyFixture& f, const char* name, const char* body) {
  Database& db = f.h->database;
  Outcome<uint16_t> views = ensure_views_table(db);
  ASSERT_TRUE(views.status.ok());
  TableRowMap* rowmap = database_rowmap(db, views.value).value;
  ASSERT_TRUE(views_insert_row(system_store(db), *rowmap, views.value, name, "t",
                               reinterpret_cast<const uint8_t*>(body), static_cast<uint32_t>(std::strlen(body)))
                  .status.ok());
}

// False means either that the target has no colour row or that the read failed. The _colors table
// must exist, because its record is used without a check.
bool has_colors(BodyFixture& f, const char* target) {
  Database& db = f.h->database;
  const uint16_t id = schema_table_by_name(db.schema, "_colors")->id;
  PageBuffer page;
  ColorRead read = colors_read(system_store(db), *database_rowmap(db, id).value, id, target, page.data());
  return read.status.ok() && read.found;
}

void set_colors(BodyFixture& f, const char* target) {
  Database& db = f.h->database;
  const uint16_t id = schema_table_by_name(db.schema, "_colors")->id;
  // The array has five bytes with its terminator; the length of 4 given below stores only the
  // word.
  const uint8_t body[] = "rule";
  ASSERT_TRUE(colors_write(system_store(db), *database_rowmap(db, id).value, id, target, true, 1, true, body, 4).ok());
}

// Views have their own entry points, one for drop and one for rename, instead of the shared one
// that run uses. Whatever parses and is not a drop goes to the rename, so pass only these two
// statements.
int32_t run_view(BodyFixture& f, const std::string& text) {
  Parsed p(text);
  EXPECT_TRUE(p.ok) << text;
  if (!p.ok) return 1;
  if (p.ddl().op == static_cast<uint8_t>(DdlOp::view_drop)) return ddl_view_drop(f.h.h, p.ddl());
  return ddl_view_rename(f.h.h, p.ddl());
}

// Returns the entries of a listing followed by one "header:" item. A successful listing with no
// rows therefore still gives one element, and an empty vector means failure, with the positive
// error in code.
std::vector<std::string> listed(BodyFixture& f, DdlOp op, const char* name, int32_t* code) {
  const char* header = nullptr;
  uint32_t count = 0;
  char* entries = render_listing_statement(f.h.h, static_cast<uint8_t>(op), name, &header, &count);
  std::vector<std::string> out;
  *code = entries == nullptr ? f.h->last_error : 0;
  if (entries == nullptr) return out;
  const char* p = entries;
  // The entries lie back to back in one block, each ending in a zero byte. After view_fresh_one,
  // 14 characters long, p moves 15 bytes to reach the next name.
  for (uint32_t i = 0; i < count; ++i) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  out.emplace_back(std::string("header:") + header);
  // The block belongs to the caller, and by now every entry has been copied out of it.
  mem_free(entries);
  return out;
}

// The refusals come first and must leave view_my_view and its colours as they were, because the
// successful rename then starts from them. An unusable new name answers -10001 here, not the
// -12101 that routines give.
TEST(Views, DropAndRename) {
  BodyFixture f;
  add_view(f, "view_my_view", "from t");
  add_view(f, "view_other", "from u");
  set_colors(f, "view_my_view");
  EXPECT_EQ(ddl_view_drop(f.h.h, named_payload(DdlOp::view_drop, "view my view")), -10002);  // no mapping on drop
  EXPECT_EQ(run_view(f, "view/rename View_My_View view_other"), -10003);
  EXPECT_EQ(ddl_view_rename(f.h.h, named_payload(DdlOp::view_rename, "view_my_view", "_x")), -10001);
  EXPECT_EQ(run_view(f, "view/rename view_nothing view_fresh"), -10002);
  ASSERT_EQ(ddl_view_rename(f.h.h, named_payload(DdlOp::view_rename, "View_My_View", "View Fresh One")), 0)
      << f.message();
  // The colour row has to follow the view: gone under the old name and found under the mapped new
  // one.
  EXPECT_FALSE(has_colors(f, "view_my_view"));
  EXPECT_TRUE(has_colors(f, "view_fresh_one"));
  int32_t code = 0;
  EXPECT_EQ(listed(f, DdlOp::view_list, nullptr, &code),
            std::vector<std::string>({"view_fresh_one", "view_other", "header:name"}));
  // The info listing maps the name it is given and rebuilds the create statement, which also shows
  // that the body came through the rename unchanged.
  EXPECT_EQ(listed(f, DdlOp::view_info, "View Fresh One", &code),
            std::vector<std::string>({"view/create view_fresh_one [from t]", "header:statement"}));
  // A drop does fold case, although it does not turn spaces into underscores. The colours must go
  // with the view.
  ASSERT_EQ(run_view(f, "view/drop VIEW_FRESH_ONE"), 0) << f.message();
  EXPECT_FALSE(has_colors(f, "view_fresh_one"));
  EXPECT_EQ(listed(f, DdlOp::view_list, nullptr, &code), std::vector<std::string>({"view_other", "header:name"}));
  EXPECT_EQ(commit_with_callback(f.h.h), 0);
}

// Views and tables share one set of names. View_Sales is lowered to view_sales before the check,
// so it collides with the table.
TEST(Views, RenameOntoATable) {
  BodyFixture f;
  add_view(f, "view_v", "from t");
  ASSERT_NE(handletest::add_table(*f.h, "view_sales"), 0);
  EXPECT_EQ(run_view(f, "view/rename view_v View_Sales"), -10003);
}

TEST(Listings, Refusals) {
  // Declared before the fixture, so it is destroyed after it and holds for the fixture's whole
  // life. The watch listing at the end expects 80001 under it.
  exectest::WatchBodiesAbsent no_watches;
  BodyFixture f;
  int32_t code = 0;
  // A name that breaks the rule is simply an unknown view here, with 10002 and a hint, whereas
  // routine/info reports the name itself with 12101.
  EXPECT_TRUE(listed(f, DdlOp::view_info, "a.b", &code).empty());
  EXPECT_EQ(code, 10002);
  EXPECT_EQ(f.message(), "view/info: no view named 'a.b' (view/list lists them)");
  EXPECT_TRUE(listed(f, DdlOp::routine_info, "a.b", &code).empty());
  EXPECT_EQ(code, 12101);
  EXPECT_TRUE(listed(f, DdlOp::routine_info, "-x", &code).empty());
  EXPECT_EQ(code, 12101);
  EXPECT_TRUE(listed(f, DdlOp::routine_info, std::string(65, 'a').c_str(), &code).empty());
  EXPECT_EQ(code, 12101);
  EXPECT_TRUE(listed(f, DdlOp::watch_list, nullptr, &code).empty());
  EXPECT_EQ(code, 80001);
}

// Having no _views table counts as having no views: the listing succeeds with only its header, and
// the text form returns 0 and overwrites the buffer with an empty string.
TEST(Listings, NoViewsTable) {
  BodyFixture f(false);
  int32_t code = 0;
  EXPECT_EQ(listed(f, DdlOp::view_list, nullptr, &code), std::vector<std::string>({"header:name"}));
  EXPECT_EQ(code, 0);
  char buffer[16] = "junk";
  EXPECT_EQ(view_list_text(f.h.h, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

// The result counts the views, not what fitted. Eight bytes leave room for seven characters and
// the terminator: five for alpha, one for the line break and one for the first letter of beta.
TEST(Listings, CutToTheBuffer) {
  BodyFixture f;
  add_view(f, "alpha", "from t");
  add_view(f, "beta", "from t");
  char buffer[8];
  EXPECT_EQ(view_list_text(f.h.h, buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "alpha\nb");
}

}  // namespace
}  // namespace zeq::exectest
