// Built-in calls as the language writes them: parsed, resolved and settled as
// a statement is prepared, then evaluated on a real row image, so that the
// rules read the call nodes the parser builds (refinement flags, the bounds
// of within and near, the corners of inside, the named fields of finance,
// the parts of mask, the typo count of like).
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>

#include "../lang/resolve/schema_fixture.h"
#include "core/civil_time.h"
#include "eval/row_fixture.h"
#include "exec/literal_settle.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"

namespace zeq::test {
namespace {

// SetUp fills the row by position, so the column order here must match its list of cells. A new
// column needs a state there as well.
constexpr const char* kSchema =
    "table events: id number, amount number, flag bool, name text, day date, at time, ts datetime, tms datetime-ms, "
    "tns datetime-ns, place geo, data blob\n";

// The parser is given a pointer into text_, so the text must outlive the parse and keep its
// address. That is why the fixture holds a Parsed through a pointer and replaces it whole.
struct Parsed {
  explicit Parsed(const std::string& text) : text_(text) {
    parser_init(&parser_, text_.data(), text_.size());
    ok = parse_statement(&parser_, &statement);
  }
  // This runs whether or not the parse succeeded, so statement is value-initialized before the
  // constructor body hands it to the parser.
  ~Parsed() { free_statement(&statement); }
  std::string text_;
  Parser parser_{};
  Statement statement{};
  bool ok = false;
};

// Follows the input links from the pipeline's head, so with two stages of one kind the one nearer
// the head is returned. Null means the pipeline has no such stage, and run checks for that.
const ExprNode* stage_of(const ExprNode* pipeline, NodeKind kind) {
  for (const ExprNode* s = pipeline; s != nullptr; s = s->input) {
    if (s->kind == kind) return s;
  }
  return nullptr;
}

class BuiltinQuery : public ::testing::Test {
 protected:
  BuiltinQuery() : schema(kSchema) {}
  void SetUp() override {
    // The offset is set per thread and not per fixture, so it is reset before each test. The
    // hour-of(ts) = 23 condition counts on the time reading back as it was written.
    set_thread_session_offset(0);
    Value place;
    place.kind = ValueKind::geo_point;
    // A point carries its latitude as raw double bits in payload and its longitude the same way in
    // data. The place conditions below depend on 47.5 being the latitude and 8.25 the longitude.
    place.payload = std::bit_cast<uint64_t>(47.5);
    place.data = std::bit_cast<uint64_t>(8.25);
    // Ten values but eleven states: data, the last column, has only a state. tms and tns get blank
    // values with a state different from that of the filled cells.
    f.write(0,
            {rid(1), num("250.5"), boolean(true), txt("Zürich-Nord"), date_of(2024, 3, 1), make_time_value(9, 7, 30),
             dt(2024, 3, 1, 23, 30, 0), Value{}, Value{}, place},
            {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 2});
  }

  // The value of the where condition, or of the first show item, on row 0.
  EvalResult run(const std::string& query_text, NodeKind stage) {
    // Replacing the previous statement frees its tree. The nodes picked below point into the new
    // one, which therefore stays in the fixture while they are evaluated.
    parsed = std::make_unique<Parsed>(query_text);
    EXPECT_TRUE(parsed->ok) << query_text;
    // ASSERT macros need a function returning void, so each check that must stop the run is an
    // EXPECT followed by an explicit return.
    if (!parsed->ok) return eval_fail(ErrorCode::invalid_argument);
    TodayContext today;
    // A constant instant instead of the clock keeps the outcome the same on any day the test runs.
    today_at(&today, 1709287200, 0);
    // This rewrites the tree in place, so the resolver below checks the settled literals and not
    // the raw ones.
    normalize_ast_literals(parsed->statement.pipeline, &today);
    schema.begin_statement();
    const ResolveResult r = resolve_and_check(&parsed->statement, schema.provider());
    EXPECT_EQ(static_cast<uint32_t>(r.code), 0u) << query_text << ": " << r.message;
    const ExprNode* s = stage_of(parsed->statement.pipeline, stage);
    EXPECT_NE(s, nullptr) << query_text;
    if (s == nullptr) return eval_fail(ErrorCode::internal_error);
    // A where stage keeps its condition in left. For a show stage only the first item is
    // evaluated, so a test with several items would see just that one.
    const ExprNode* e = stage == NodeKind::where ? s->left : s->show_items.items[0].expression;
    EvalRow row = f.row(0);
    // The last error is thread state. Clearing it right before evaluation means a message read by
    // a test comes from this expression and not from an earlier one.
    clear_thread_last_error();
    return eval_expr_with_message(e, &row);
  }
  EvalResult where(const std::string& condition) {
    return run("from events where [" + condition + "]", NodeKind::where);
  }

  SchemaFixture schema;
  RowFixture f;
  std::unique_ptr<Parsed> parsed;
};

// The row has amount 250.5 and name Zürich-Nord. length-of gives 11 because ü counts as one
// character although it takes two bytes. round(250.5) is 250, so this tie does not go up, while
// round/step by 100 takes 2.505 steps to 3 and gives 300. 2024-03-01 is a Friday, day 5 of the
// week.
TEST_F(BuiltinQuery, ConditionsWithBuiltInCalls) {
  // At latitude 47.5 the 0.01 degrees of longitude between 8.25 and 8.26 are about 750 metres,
  // inside a radius of 1000 and outside 100. compound is 1000 * 1.05 * 1.05 = 1102.5; at rate 0 a
  // payment is 1200 / 12 = 100 and five of ten periods leave 500. In like, zorach differs from
  // zürich in two letters, one too many for typos: 1, and under exact a difference in case counts
  // as a typo.
  const char* const holds[] = {
      "upper(name) = \"ZÜRICH-NORD\"",
      "exact(lower(name)) = \"zürich-nord\"",
      "length-of(name) = 11",
      "trim(\"  x \") = \"x\"",
      "replace/all(name, \"R\", \"r\") = \"Zürich-Nord\"",
      "take-after(name, \"-\") = \"Nord\"",
      "take-before(name, \"-\") = \"Zürich\"",
      "take-between(name, \"ü\", \"-\") = \"rich\"",
      "split-part(name, \"-\", 2) = \"Nord\"",
      "is-numeric(\"1.5\")",
      "is-bool(\"yes\")",
      "is-date(\"2024-02-29\")",
      "round(amount) = 250",
      "round/to(amount, 0) = 250",
      "round/step(amount, 100) = 300",
      "floor/step(amount, 100) = 200",
      "ceil(amount) = 251",
      "floor(amount) = 250",
      "truncate(amount) = 250",
      "abs(0 - amount) = amount",
      "power(2, 10) = 1024",
      "sqrt(amount) > 15.8",
      "year-of(ts) = 2024",
      "month-of(ts) = 3",
      "day-of(ts) = 1",
      "day-of/week(day) = 5",
      "hour-of(ts) = 23",
      "hour-of(at) = 9",
      "place within [lat: [48, 47] lon: [9, 8]]",
      "place near [center: [47.5, 8.26] radius: 1000]",
      "not (place near [center: [47.5, 8.26] radius: 100])",
      "place inside [[47, 8] [48, 8] [48, 9] [47, 9]]",
      "distance(place, place) = 0",
      "compound(rate: 0.05, amount: 1000, periods: 2) = 1102.5",
      "payment(amount: 1200, periods: 12, rate: 0) = 100",
      "balance(after: 5, amount: 1000, rate: 0, periods: 10) = 500",
      "like(name, \"zurich-nord\", typos: 1)",
      "like(name, \"zürihc%\", typos: 1)",
      "not like(name, \"zorach-nord\", typos: 1)",
      "not like(exact(name), \"zürich-nord\", typos: 0)",
      "like(exact(name), \"zürich-Nord\", typos: 1)",
  };
  for (const char* c : holds) {
    const EvalResult r = where(c);
    EXPECT_TRUE(is_true(r)) << c << " -> code " << code_of(r) << " " << thread_last_error().message;
  }
}

// The failing call sits inside a comparison, so each case also shows that the error passes through
// the outer operator unchanged. The negative arguments are written as subtractions, for instance 0
// - amount, which is -250.5 on this row.
TEST_F(BuiltinQuery, FailuresKeepTheirMessages) {
  const struct {
    const char* condition;
    uint32_t code;
    const char* message;
  } cases[] = {
      {"sqrt(0 - amount) > 1", 11405, "the square root of a negative number"},
      {"round/to(amount, 0 - 1) = 1", 10001,
       "round/to takes 0 or more decimal places; to round to hundreds, round(x / 100) * 100"},
      {"power(0, 0 - 1) = 1", 11405, "zero to a negative power"},
      {"payment(amount: 1000, rate: 0.01, periods: 0) = 1", 10004, "payment needs at least one period"},
  };
  for (const auto& c : cases) {
    const EvalResult r = where(c.condition);
    EXPECT_EQ(code_of(r), c.code) << c.condition;
    // The whole text is compared, so rewording a message in the evaluator means changing it here
    // too.
    EXPECT_STREQ(thread_last_error().message, c.message) << c.condition;
  }
}

// Stars replace characters and not bytes: the 12-byte name gives 11 stars. The delimiters
// themselves stay visible, so between ü and the dash only the four letters of rich are covered.
TEST_F(BuiltinQuery, MaskInAShowItem) {
  const struct {
    const char* item;
    const char* shown;
  } cases[] = {
      {"m: mask/stars(name)", "***********"},
      {"m: mask/stars(name, after: \"-\")", "Zürich-****"},
      {"m: mask/stars(name, before: \"-\")", "******-Nord"},
      {"m: mask/stars(name, between: [\"ü\" \"-\"])", "Zü****-Nord"},
  };
  for (const auto& c : cases) {
    const EvalResult r = run(std::string("from events show [") + c.item + "]", NodeKind::show);
    EXPECT_EQ(text_of(r), c.shown) << c.item;
  }
  // The stable form keeps the shape: letter classes, the dash.
  const std::string stable = text_of(run("from events show [m: mask/stable(name, after: \"-\")]", NodeKind::show));
  // The size is in bytes, 12 with the two of ü. It is asserted because the checks below index up
  // to byte 11.
  ASSERT_EQ(stable.size(), std::string("Zürich-Nord").size());
  // Z, two bytes of ü, four letters and the dash make 8 bytes, so the masked part starts at index
  // 8.
  EXPECT_EQ(stable.substr(0, 8), "Zürich-");
  // Only the letter class is checked, not the letter: a capital where N stood, then three small
  // letters for ord.
  EXPECT_TRUE(stable[8] >= 'A' && stable[8] <= 'Z');
  for (size_t i = 9; i < 12; ++i) EXPECT_TRUE(stable[i] >= 'a' && stable[i] <= 'z') << stable;
}

}  // namespace
}  // namespace zeq::test
