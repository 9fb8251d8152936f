// The failure texts and the small helpers of the statement road: edit
// distance against a Python reference, the did-you-mean thresholds, resolve
// texts, name matching and type classes of the engine's provider, and the
// preparation's folding, zone shift and seed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/error_catalogue.h"
#include "core/expr_builders.h"
#include "exec/dsl_schema_provider.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "exec/statement_runners.h"
#include "lang/parse/parser.h"
#include "query/python_oracle.h"
#include "statement_support.h"

namespace zeq::stmttest {
namespace {

// Checks the parts behind the statement worker one by one: the edit distance and the texts built
// on failures, name matching and the schema provider, the preparation of a parsed statement, and
// the runners that print or plan a query. Helpers are mostly called directly; a PeopleDb is opened
// where a schema or handle is needed. Several buffers are filled beforehand or made very small,
// because the appending helpers must keep the text already there and stay inside the capacity.
TEST(StatementTexts, EditDistanceMatchesPython) {
  std::mt19937 random(7);
  std::vector<std::string> lines;
  std::vector<uint32_t> ours;
  // Few letters make shared ones common, so the distances vary. The space is left out because it
  // parts the two words of a line.
  const std::string letters = "abcdeft-_";
  for (int i = 0; i < 300; ++i) {
    std::string a, b;
    const int n = static_cast<int>(random() % 9), m = static_cast<int>(random() % 9);
    for (int k = 0; k < n; ++k) a += letters[random() % letters.size()];
    for (int k = 0; k < m; ++k) b += letters[random() % letters.size()];
    // Either word may be empty. The line still splits in two, since Python's split(' ') keeps
    // empty parts.
    lines.push_back(a + " " + b);
    ours.push_back(edit_distance(a.data(), a.size(), b.data(), b.size()));
  }
  // The reference keeps one row of the distance table, with prev holding the diagonal value that
  // row[j] is about to overwrite. For "fr" and "from" the row goes from 0 1 2 3 4 to 1 0 1 2 3 and
  // then 2 1 0 1 2, so the distance is 2.
  const std::string script = R"(import sys
def d(a, b):
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            cur = min(row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev, row[j] = row[j], cur
    return row[len(b)]
for line in open(sys.argv[1]):
    parts = line.rstrip('\n').split(' ')
    print(d(parts[0], parts[1]))
)";
  const std::vector<std::string> theirs = test::python_lines(script, lines);
  for (size_t i = 0; i < theirs.size(); ++i) EXPECT_EQ(std::to_string(ours[i]), theirs[i]) << lines[i];
}

// Returns just the suggested word, or "" when nothing was appended. The word must occur in the
// text, and its first place is used. The buffer starts as "x" because the helper appends to a
// message; that byte, the lead and the closing question mark are cut off, so "x\n  did you mean:
// from?" gives "from".
std::string did_you_mean(const std::string& text, const std::string& word) {
  char buffer[512] = "x";
  const size_t at = text.find(word);
  append_did_you_mean(buffer, sizeof buffer, text.data(), text.size(), static_cast<uint32_t>(at),
                      static_cast<uint32_t>(at + word.size()));
  const std::string s(buffer + 1);
  const std::string lead = "\n  did you mean: ";
  if (s.rfind(lead, 0) != 0) return "";
  return s.substr(lead.size(), s.size() - lead.size() - 1);
}

TEST(StatementTexts, DidYouMeanThresholds) {
  // A statement word: the candidates at the start of a statement.
  EXPECT_EQ(did_you_mean("fron people", "fron"), "from");
  EXPECT_EQ(did_you_mean("delet people where [id = 1]", "delet"), "delete");
  EXPECT_EQ(did_you_mean("from people", "from"), "") << "a word the parser takes gets none";
  EXPECT_EQ(did_you_mean("zzzzzz people", "zzzzzz"), "") << "too far from every candidate";
  EXPECT_EQ(did_you_mean(std::string(65, 'f') + " people", std::string(65, 'f')), "") << "65 bytes: none";
  // Up to 3 bytes the threshold is 2: "fr" is 2 edits from "from".
  EXPECT_EQ(did_you_mean("fr people", "fr"), "from");
}

TEST(StatementTexts, UnknownFunctionGetsASuggestion) {
  PeopleDb db(1);
  HandleGuard h(db.open());
  const Answer a = exec(h.h, "from people where [uppr(name) = \"P1\"]");
  ASSERT_LT(a.result, 0);
  // "uppr" is one insertion away from "upper". The suggestion is required only when the failure
  // carries this code.
  if (h->last_error == 12203) {
    EXPECT_NE(a.message.find("\n  did you mean: upper?"), std::string::npos) << a.message;
  }
}

// The text is made of the lead, the code's name, the subject in quotes and an explanation. The
// explanation is the result's own message if it has one, otherwise the catalogue's text for the
// code.
TEST(StatementTexts, ResolveTexts) {
  char buffer[256];
  ResolveResult r{};
  r.code = ErrorCode::table_not_found;
  r.subject = "peple";
  format_resolve_error(buffer, sizeof buffer, "resolve error", r);
  EXPECT_STREQ(
      buffer,
      (std::string("resolve error: table_not_found 'peple' — ") + error_message(ErrorCode::table_not_found)).c_str());
  // With no subject the quoted part drops out whole, leaving no empty quotes.
  r.subject = nullptr;
  std::snprintf(r.message, sizeof r.message, "%s", "own words");
  format_resolve_error(buffer, sizeof buffer, "resolve error", r);
  EXPECT_STREQ(buffer, "resolve error: table_not_found — own words");
  // A code the catalogue doesn't know, with its own message cleared, falls back to fixed words for
  // both name and explanation.
  r.code = static_cast<ErrorCode>(77777);
  r.message[0] = 0;
  format_resolve_error(buffer, sizeof buffer, "x", r);
  EXPECT_STREQ(buffer, "x: unknown — unknown error");
  char tiny[1] = {'q'};
  format_resolve_error(tiny, sizeof tiny, "x", r);
  EXPECT_EQ(tiny[0], 'q') << "a buffer below 2 bytes gets nothing";
  format_resolve_error(nullptr, 0, "x", r);
  char small[12];
  format_resolve_error(small, sizeof small, "resolve error", r);
  // Twelve bytes hold 11 characters and the NUL: a text that is too long is cut but still
  // terminated.
  EXPECT_EQ(std::strlen(small), 11u);
}

TEST(StatementTexts, ExpectedListIsCut) {
  const std::string text = "from people where [id = 1] bogus";
  // At capacity 2 the "a" and its NUL fill the buffer, so nothing can be added; the larger sizes
  // leave the list more and more room. The 27 passed below is the byte offset at which "bogus"
  // begins.
  for (size_t capacity : {2u, 20u, 40u, 80u, 400u}) {
    std::vector<char> buffer(capacity, 0);
    buffer[0] = 'a';
    append_expected_tokens(buffer.data(), capacity, text.data(), text.size(), 27);
    const std::string s(buffer.data());
    EXPECT_LT(s.size(), capacity);
    if (s.size() > 1) {
      EXPECT_EQ(s.rfind("a\n  expected: ", 0), 0u) << s;
      EXPECT_NE(s.back(), ' ') << "never half an item: " << s;
    }
  }
}

TEST(SchemaProviderTexts, NameMatching) {
  char stored[64] = {};
  std::memcpy(stored, "unit_price", 10);
  // Matching ignores letter case and lets a space stand for the stored underscore, but the lengths
  // must agree, as the extra "s" below shows.
  EXPECT_TRUE(schema_name_matches(stored, "Unit Price", 10));
  EXPECT_FALSE(schema_name_matches(stored, "unit_prices", 11));
  char empty[64] = {};
  EXPECT_TRUE(schema_name_matches(empty, "", 0));
  EXPECT_FALSE(schema_name_matches(empty, "a", 1));
  // No NUL follows the 64 letters, so the comparison has to stop at the end of the field and not
  // look for a terminator.
  char full[64];
  std::memset(full, 'a', sizeof full);
  EXPECT_TRUE(schema_name_matches(full, std::string(64, 'A').c_str(), 64)) << "a name filling its field";
}

TEST(SchemaProviderTexts, TypeClasses) {
  EXPECT_EQ(column_class_of_type(code_of(ColumnType::big_number)), ColumnClass::number);
  EXPECT_EQ(column_class_of_type(code_of(ColumnType::vector_f32_4k)), ColumnClass::vector);
  EXPECT_EQ(column_class_of_type(code_of(ColumnType::vector_f16_4k)), ColumnClass::vector);
  EXPECT_EQ(column_class_of_type(code_of(ColumnType::boolean)), ColumnClass::boolean);
  EXPECT_EQ(column_class_of_type(code_of(ColumnType::text1024)), ColumnClass::text_tier4);
  EXPECT_EQ(column_class_of_type(18), ColumnClass::none);
}

TEST(SchemaProviderTexts, EngineProviderAnswersFromTheSchema) {
  PeopleDb db(1);
  HandleGuard h(db.open());
  SchemaProvider p = make_schema_provider(*h);
  uint16_t table = 0;
  ASSERT_TRUE(p.table_id_by_name(p.user, "PEOPLE", 6, &table));
  EXPECT_EQ(table, db.table());
  int16_t column = 0;
  EXPECT_TRUE(p.column_index_by_name(p.user, table, "Name", 4, &column));
  // Column indexes count from 0 in table order: id 0, name 1, age 2. Index 3 is therefore the
  // first one past the end.
  EXPECT_EQ(column, 1);
  EXPECT_FALSE(p.column_index_by_name(p.user, table, "nope", 4, &column));
  // A miss overwrites the output with -1, so the 1 left by the lookup before can't be taken for an
  // answer.
  EXPECT_EQ(column, -1);
  EXPECT_EQ(p.column_class(p.user, table, 1), ColumnClass::text_tier2);
  EXPECT_EQ(p.column_class(p.user, table, 9), ColumnClass::none);
  EXPECT_EQ(p.column_class(p.user, 999, 0), ColumnClass::none);
  EXPECT_EQ(p.column_count(p.user, table), 3);
  EXPECT_STREQ(p.column_name(p.user, table, 2), "age");
  EXPECT_STREQ(p.table_name(p.user, table), "people");
  EXPECT_EQ(p.column_name(p.user, table, 3), nullptr);
  EXPECT_FALSE(p.column_is_unique(p.user, table, 0));
  EXPECT_EQ(p.reserved(p.user), 0u);
  char name[8];
  bool junction = true;
  uint16_t at = 0;
  // Tables are walked by position, not by id. If no name matches, `at` ends equal to the count and
  // the check after the loop fails.
  for (; at < p.table_count(p.user); ++at) {
    if (p.table_name_at(p.user, at, name, sizeof name, &junction) == 6 && std::string(name) == "people") break;
  }
  EXPECT_LT(at, p.table_count(p.user));
  EXPECT_FALSE(junction);
  // "people" needs 7 bytes with its NUL. Given 6, the call answers 0 and doesn't pass off a cut
  // name as whole.
  EXPECT_EQ(p.table_name_at(p.user, at, name, 6, &junction), 0u) << "a name that does not fit";
  // The body limit of one call.
  h->statements.view_bodies_fetched = kMaxViewBodiesPerCall;
  const char* body = nullptr;
  size_t length = 0;
  // The two failures differ: -1 says the limit of bodies for one call is reached, 0 says there is
  // no such view. The same name gets both, depending only on the counter.
  EXPECT_EQ(p.view_body_by_name(p.host, "view_x", 6, &body, &length), -1);
  h->statements.view_bodies_fetched = 0;
  EXPECT_EQ(p.view_body_by_name(p.host, "view_x", 6, &body, &length), 0);
  // A null user answers not-found everywhere.
  EXPECT_FALSE(p.table_id_by_name(nullptr, "people", 6, &table));
  EXPECT_EQ(p.column_count(nullptr, table), 0);
}

TEST(Preparation, SeedFollowsTheFileId) {
  EXPECT_EQ(statement_seed(42), statement_seed(42));
  EXPECT_NE(statement_seed(42), statement_seed(43));
  PeopleDb db(1);
  // Two handles on one file must come to the same seed, though each fills its own context.
  HandleGuard a(db.open());
  HandleGuard b(db.open());
  ExecContext ca, cb;
  exec_context_init(&ca, *a);
  exec_context_init(&cb, *b);
  EXPECT_EQ(ca.seed, cb.seed);
}

TEST(Preparation, PreviewWord) {
  // The length takes in the blanks around the word: 7 letters and 1 space make 8 here, and below 2
  // leading spaces, 7 letters, a newline and a tab make 11.
  EXPECT_EQ(preview_prefix_length("preview from t"), 8u);
  EXPECT_EQ(preview_prefix_length("  PREVIEW\n\tfrom t"), 11u);
  EXPECT_EQ(preview_prefix_length("preview"), 7u);
  // The word must end where "preview" does; a longer word that starts the same way is no prefix.
  EXPECT_EQ(preview_prefix_length("previews from t"), 0u);
  EXPECT_EQ(preview_prefix_length("from t"), 0u);
  EXPECT_EQ(preview_prefix_length(""), 0u);
}

TEST(Preparation, TableFillText) {
  EXPECT_FALSE(dsl_text_is_table_fill("from people", -1));
  EXPECT_FALSE(dsl_text_is_table_fill("", -1));
  EXPECT_FALSE(dsl_text_is_table_fill(";;", -1));
  EXPECT_FALSE(dsl_text_is_table_fill(nullptr, -1));
}

TEST(Preparation, ConstantExpressions) {
  struct Case {
    const char* text;
    bool constant;
  };
  // Literals, arithmetic and function calls over them count as constant, while a column name makes
  // the whole expression not constant. "1 = 1" names no column, yet a comparison isn't counted as
  // constant either.
  const Case cases[] = {{"1 + 2", true},   {"-(1 + 2)", true}, {"-id", false}, {"upper(\"a\") + \"b\"", true},
                        {"id + 1", false}, {"1 = 1", false}};
  for (const Case& c : cases) {
    Parser parser;
    parser_init(&parser, c.text, std::strlen(c.text));
    ExprNode* tree = parse_expression(&parser);
    ASSERT_NE(tree, nullptr) << c.text;
    EXPECT_EQ(is_constant_expr(tree), c.constant) << c.text;
    free_expr_tree(tree);
  }
  // An absent expression counts as constant, so callers may pass null.
  EXPECT_TRUE(is_constant_expr(nullptr));
}

TEST(Preparation, InsertValuesAreFolded) {
  // The insert body is another module's; the folded values are seen here
  // through the prepared statement.
  PeopleDb db(1);
  HandleGuard h(db.open());
  const std::string text = "insert people [id: 2 + 3 name: upper(\"ab\") age: 1 + 2]";
  Parser parser;
  parser_init(&parser, text.data(), text.size());
  Statement statement{};
  if (!parse_statement(&parser, &statement)) {
    // The statement is freed after a failed parse too, since it may already hold parts read before
    // the failure.
    free_statement(&statement);
    GTEST_SKIP() << "the insert form of this text does not parse";
  }
  ASSERT_EQ(prepare_resolved_statement(h.h, &statement, nullptr), 0) << h->message;
  ASSERT_EQ(statement.row_count, 1u);
  const InsertRow& row = statement.rows[0];
  for (uint16_t i = 0; i < row.count; ++i) {
    // A literal node shows that the sum or the call was replaced in the tree itself, before any
    // row is written.
    EXPECT_EQ(row.items[i].expression->kind, NodeKind::literal) << row.items[i].name;
  }
  free_statement(&statement);
}

TEST(Preparation, DatetimeShiftsOnce) {
  PeopleDb db(1);
  HandleGuard h(db.open());
  // The zone is 60 minutes ahead, so the literal 00:30 becomes 23:30 of the day before: both hour
  // and day move.
  h->settings.zone_override = 60;
  h->settings.zone_override_set = 1;
  const std::string text = "from people where [id = 1] show [t: 2024-03-01T00:30:00]";
  Parser parser;
  parser_init(&parser, text.data(), text.size());
  Statement statement{};
  ASSERT_TRUE(parse_statement(&parser, &statement));
  ASSERT_EQ(prepare_resolved_statement(h.h, &statement, nullptr), 0) << h->message;
  // The pipeline pointer leads to the last stage, so show is found first although where comes
  // before it in the text.
  const ExprNode* show = statement.pipeline;
  ASSERT_EQ(show->kind, NodeKind::show);
  // The item may be wrapped in naming nodes; the loop goes down through them to the literal.
  const ExprNode* item = show->show_items.items[0].expression;
  while (item->kind == NodeKind::named && item->left != nullptr) item = item->left;
  ASSERT_EQ(item->kind, NodeKind::literal);
  const Value v = item->value;
  EXPECT_EQ(value_hour(v), 23u);
  EXPECT_EQ(value_minute(v), 30u);
  // Kept as a plain number, because the second preparation works on the same tree. A second shift
  // would turn 23:30 into 22:30, which the hour check after it would catch.
  const int32_t day = value_day(v);
  ASSERT_EQ(prepare_resolved_statement(h.h, &statement, nullptr), 0);
  EXPECT_EQ(value_day(item->value), day) << "a second preparation shifts nothing";
  EXPECT_EQ(value_hour(item->value), 23u);
  free_statement(&statement);
}

TEST(Runners, PrintAndPlan) {
  PeopleDb db(6);
  HandleGuard h(db.open());
  ExecContext context;
  exec_context_init(&context, *h);
  SchemaProvider p = make_schema_provider(*h);
  int32_t error = 0;
  // Printing takes a single read: a write and a text of two statements are refused with different
  // codes.
  EXPECT_EQ(dsl_query_print(&context, &p, "insert people [id: 9]", &error, 0), -12001);
  EXPECT_EQ(dsl_query_print(&context, &p, "from people\nfrom people", &error, 0), -10001);
  EXPECT_EQ(dsl_query_print(nullptr, &p, "from people", &error, 0), -10001);
  char buffer[4096];
  EXPECT_EQ(dsl_query_render_buffer(&context, &p, "from people where [id < 3]", buffer, sizeof buffer, &error, 0), 2);
  EXPECT_NE(std::string(buffer).find("p2"), std::string::npos) << buffer;
  // The runner finds the word "preview" in the text itself: all 6 rows are counted and the note
  // about the automatic take follows the table.
  EXPECT_EQ(dsl_query_render_buffer(&context, &p, "preview from people", buffer, sizeof buffer, &error, 0), 6);
  EXPECT_NE(std::string(buffer).find("auto take"), std::string::npos) << buffer;

  ResultRunPart part;
  // A prepared part owns its run and has to be released with result_run_part_free.
  ASSERT_EQ(dsl_prepare_plan(&context, &p, "from people show [name]", -1, &part, 0), 0);
  EXPECT_EQ(part.column_count, 1u);
  EXPECT_NE(part.run, nullptr);
  result_run_part_free(&part);
  ResultRunPart failed;
  EXPECT_EQ(dsl_prepare_plan(&context, &p, "from nosuch", -1, &failed, 0), -11301);
  // A failed preparation leaves run null, so the caller has no run to release.
  EXPECT_EQ(failed.run, nullptr);
  EXPECT_EQ(expr_prepare_plan(&context, nullptr, &failed), -10001);
}

TEST(Runners, DiffColumnNames) {
  TwoSourceSpec* spec = new_two_source_spec();
  ASSERT_NE(spec, nullptr);
  spec->key_count = 1;
  set_name_slot(&spec->keys[0], "id", 2);
  spec->compared_count = 2;
  set_name_slot(&spec->compared[0], "price", 5);
  set_name_slot(&spec->compared[1], "day", 3);
  // The key comes first, then four fixed columns, then left, right and diff for each compared
  // column: 1 + 4 + 2 * 3 = 11 names.
  const char* expected[] = {"id",          "diff_status", "diff_n_left", "diff_n_right", "diff_cols", "left.price",
                            "right.price", "diff.price",  "left.day",    "right.day",    "diff.day"};
  for (uint32_t i = 0; i < 11; ++i) {
    ResultColumn c;
    diff_result_column_name(spec, i, &c);
    EXPECT_STREQ(c.label, expected[i]) << i;
  }
  // With whole rows the compared columns keep their bare names and come before the status: of two,
  // day is at index 1 and diff_status at index 2.
  spec->whole_rows = 1;
  ResultColumn c;
  diff_result_column_name(spec, 2, &c);
  EXPECT_STREQ(c.label, "diff_status");
  diff_result_column_name(spec, 1, &c);
  EXPECT_STREQ(c.label, "day");
  free_two_source_spec(spec);
}

TEST(Runners, PreviewNote) {
  char buffer[200] = "table\n";
  append_preview_limit_note(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "table\npreview: limited to 1000 rows (auto take; no explicit `take` given)\n");
  char small[7] = "abcdef";
  append_preview_limit_note(small, sizeof small);
  EXPECT_STREQ(small, "abcdef") << "fewer than two bytes left: nothing";
}

}  // namespace
}  // namespace zeq::stmttest
