// Literal settling, and whole queries through the parser, the resolver, the
// settling and the evaluator over a real row image.
#include <gtest/gtest.h>

#include <string>

#include "../lang/resolve/schema_fixture.h"
#include "core/civil_time.h"
#include "core/decimal64.h"
#include "eval/row_fixture.h"
#include "eval/value_text.h"
#include "exec/literal_settle.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"

namespace zeq::test {
namespace {

// The column order is a contract with SetUp, which gives seven values and eleven state codes by
// position: the columns from id to ts hold values, tms, tns and place are none (1), and data is
// empty (2).
constexpr const char* kSchema =
    "table events: id number, amount number, flag bool, name text, day date, at time, ts datetime, tms datetime-ms, "
    "tns datetime-ns, place geo, data blob\n";

// Hold it by pointer and don't copy it: the parser is given the address of text_'s bytes, and the
// destructor frees the statement tree, also after a failed parse.
struct Query {
  explicit Query(const std::string& text) : text_(text) {
    parser_init(&parser_, text_.data(), text_.size());
    parsed = parse_statement(&parser_, &statement);
  }
  ~Query() { free_statement(&statement); }
  std::string text_;
  Parser parser_{};
  Statement statement{};
  bool parsed = false;
};

// The condition of the query's where stage.
const ExprNode* where_condition(const ExprNode* pipeline) {
  // The pipeline pointer is the last stage and input leads back towards the source, so of several
  // where stages the last one is found.
  for (const ExprNode* s = pipeline; s != nullptr; s = s->input) {
    if (s->kind == NodeKind::where) return s->left;
  }
  return nullptr;
}

class SettledQuery : public ::testing::Test {
 protected:
  SettledQuery() : schema(kSchema) {}
  void SetUp() override {
    set_thread_session_offset(0);
    clear_thread_last_error();
    f.write(0,
            {rid(1), num("250.5"), boolean(true), txt("Zürich"), date_of(2024, 3, 1), make_time_value(9, 0, 0),
             dt(2024, 3, 1, 10, 0, 0)},
            {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2});
  }
  // Parses, resolves, settles with a fixed clock and evaluates the where condition on row 0.
  EvalResult run(const std::string& condition, int32_t offset = 0) {
    // Kept in the fixture so that the settled tree outlives the call and a test can settle and
    // evaluate it again; the next run replaces and frees it.
    query = std::make_unique<Query>("from events where [" + condition + "]");
    EXPECT_TRUE(query->parsed) << condition;
    if (!query->parsed) return eval_fail(ErrorCode::invalid_argument);
    // As a statement is prepared: literals settle in the session's zone, then names resolve.
    set_thread_session_offset(offset);
    TodayContext today;
    today_at(&today, 1709287200 /* 2024-03-01 10:00:00 UTC */, offset);
    normalize_ast_literals(query->statement.pipeline, &today);
    schema.begin_statement();
    const ResolveResult r = resolve_and_check(&query->statement, schema.provider());
    EXPECT_EQ(static_cast<uint32_t>(r.code), 0u) << condition << ": " << r.message;
    EvalRow row = f.row(0);
    const EvalResult out = eval_expr_with_message(where_condition(query->statement.pipeline), &row);
    // The offset belongs to the thread, not to the query, so it goes back to 0 here and doesn't
    // leak into a later test.
    set_thread_session_offset(0);
    return out;
  }

  SchemaFixture schema;
  RowFixture f;
  std::unique_ptr<Query> query;
};

// Traced against the row: 250.5 % 7 is 250.5 - 35 * 7 = 5.5, 11:00 at +01:00 is the stored 10:00
// UTC, and the fixed clock also stands at 10:00, so ts <= now() holds only through equality.
TEST_F(SettledQuery, EventsPredicates) {
  struct Case {
    const char* condition;
    int want;  // 1 true, 0 false
  } cases[] = {
      {"amount > 100 and name = \"zürich\"", 1},
      {"amount * 2 = 501", 1},
      {"amount - 0.5 >= 250", 1},
      {"amount % 7 = 5.5", 1},
      {"-amount < 0", 1},
      {"id = 1", 1},
      {"ts > 2024-03-01T09:59:59", 1},
      {"ts = 2024-03-01T11:00:00+01:00", 1},
      {"day = today()", 1},
      {"day = yesterday()", 0},
      {"ts <= now()", 1},
      {"day + 1d > day", 1},
      {"ts - 2024-03-01T00:00:00Z = 10h", 1},
      {"amount in [1, 250.50]", 1},
      {"amount between 250 and 251", 1},
      {"contains(name, \"RICH\")", 1},
      {"like(name, \"z%\")", 1},
      {"is-none(tms) and is-empty(data)", 1},
      {"is-value(at) and not is-blank(name)", 1},
      {"tms = none", 1},
  };
  for (const Case& c : cases) {
    const EvalResult r = run(c.condition);
    EXPECT_TRUE(r.status.ok()) << c.condition << ": " << thread_last_error().message;
    // The kind is checked too, because the low payload bit alone would let a value of another kind
    // pass for a truth value.
    EXPECT_EQ(r.value.kind, ValueKind::boolean) << c.condition;
    EXPECT_EQ(static_cast<int>(r.value.payload & 1), c.want) << c.condition;
  }
}

TEST_F(SettledQuery, ZoneOfTheSessionMovesLiteralsOnce) {
  // 11:00 local at +60 is 10:00 UTC.
  EXPECT_TRUE(is_true(run("ts = 2024-03-01T11:00:00", 60)));
  ASSERT_TRUE(query);
  // A second settling leaves the literal alone.
  TodayContext today;
  today_at(&today, 1709287200, 60);
  set_thread_session_offset(60);
  // Shifting again would turn 11:00, already settled to 10:00 UTC, into 09:00 and make the
  // equality false.
  normalize_ast_literals(query->statement.pipeline, &today);
  EvalRow row = f.row(0);
  EXPECT_TRUE(is_true(eval_expr(where_condition(query->statement.pipeline), &row)));
  set_thread_session_offset(0);
  // The local day at +840 is already 2024-03-02 at 10:00 UTC.
  EXPECT_TRUE(is_true(run("day = yesterday()", 840)));
}

// The last condition is the counter-case: 10:00 without a zone is local time at +60, so 09:00 UTC,
// and ts isn't found. The lists with tms show that a none item doesn't hide a match, before or
// after it.
TEST_F(SettledQuery, DatetimesInListsKeepTheirZone) {
  // ts is 10:00 UTC, 11:00 local at +60; tms is none.
  const char* const matching[] = {
      "ts in [2024-03-01T11:00:00]",       "ts in [2024-01-01T00:00:00, 2024-03-01T11:00:00]",
      "ts in [2024-03-01T10:00:00Z, tms]", "ts in [tms, 2024-03-01T10:00:00Z]",
      "ts in [2024-03-01T11:00:00, tms]",  "ts in [2024-03-01T10:00:00Z, 2024-03-01T11:00:00]",
      "not (ts in [2024-03-01T10:00:00])",
  };
  for (const char* c : matching) EXPECT_TRUE(is_true(run(c, 60))) << c;
}

TEST_F(SettledQuery, FailuresCarryTheirMessages) {
  EXPECT_EQ(code_of(run("amount / 0 > 1")), 11405u);
  EXPECT_NE(std::string(thread_last_error().message).find("division by zero"), std::string::npos);
  clear_thread_last_error();  // the same code keeps the first text until a statement clears it
  // 250.5 - 1000 is -749.5. This failure shares its code with the division by zero, so only the
  // text tells the two apart.
  EXPECT_EQ(code_of(run("sqrt(amount - 1000) > 1")), 11405u);
  EXPECT_STREQ(thread_last_error().message, "the square root of a negative number");
}

TEST(LiteralSettle, TodayAndLiterals) {
  TodayContext t;
  today_at(&t, 1709287200 + 13 * 3600 + 59 * 60 + 30, 0);  // 2024-03-01 23:59:30 UTC
  EXPECT_EQ(t.utc_day, julian_day_of(2024, 3, 1));
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.minute, 59);
  EXPECT_EQ(t.second, 30);
  // Fifteen minutes after 23:59:30 is 00:14:30 of the next day, so the local day moves on for the
  // same instant.
  today_at(&t, 1709287200 + 13 * 3600 + 59 * 60 + 30, 15);
  EXPECT_EQ(t.local_day, julian_day_of(2024, 3, 2));
  // One second before the epoch must round down to the previous day at hour 23; a division that
  // truncates towards zero would give the epoch day itself.
  today_at(&t, -1, 0);
  EXPECT_EQ(t.utc_day, kUnixEpochDay - 1);
  EXPECT_EQ(t.hour, 23);

  ExprNode* neg = new_expr_node(NodeKind::negate);
  Value n;
  n.kind = ValueKind::number;
  neg->left = new_literal_node(n);
  set_node_name(neg->left, "1.50");
  ExprNode* list_owner = new_in_list_node(neg, 1, &n);
  list_owner->values.items[0] = rid(0);
  normalize_ast_literals(list_owner, &t);
  // Read through list_owner->left, not neg: settling leaves a literal where the negation stood.
  // 1.50 becomes sign 1, coefficient 150, exponent -2, so the trailing zero survives.
  ASSERT_EQ(list_owner->left->kind, NodeKind::literal);
  EXPECT_EQ(list_owner->left->value.payload, decimal64_from_parts(1, 150, -2));
  EXPECT_EQ(list_owner->left->name_length, 0u);
  EXPECT_EQ(list_owner->values.items[0].kind, ValueKind::number);
  EXPECT_EQ(list_owner->values.items[0].payload, kDecimal64Zero);
  free_expr_tree(list_owner);
}

}  // namespace
}  // namespace zeq::test

// The resolver's declarative schema, compiled into this test program too.
#include "../lang/resolve/schema_fixture.cpp"
