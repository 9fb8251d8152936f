/*
 * Parses change, delete and into statements and compares the resulting fields and pipeline dumps
 * with expected text. ParsedStatement gives access to the fields of a single statement, while
 * parse_text runs a whole program and returns its trees joined by newlines. The last test feeds
 * very deep or very long input to several statement forms and expects the depth cap to answer
 * before anything else goes wrong.
 */
#include <gtest/gtest.h>

#include <string>

#include "statement_test_util.h"

namespace zeq::test {
namespace {

// Joins the items with single spaces, so a statement without items gives the empty string that the
// delete and into cases expect.
std::string items_of(Statement& st) {
  std::string s;
  for (uint16_t i = 0; i < st.item_count; ++i) s += (i ? " " : "") + item_text(st.items[i]);
  return s;
}

TEST(Mutations, Shapes) {
  struct Case {
    const char* text;
    StatementKind kind;
    // 0 stands for both the plain form and /restrict, 1 for /cascade and 2 for /detach.
    uint8_t delete_mode;
    // Compared with delete_all or change_all, whichever the statement sets, so one column serves
    // both kinds.
    bool all;
    // The target and the scanned table are separate: "delete t from u" has target t but a pipeline
    // over u. Without a from, the pipeline scans the target itself.
    const char* target;
    const char* pipeline;
    const char* items;
  };
  const Case cases[] = {
      {"delete t where [x = 1]", StatementKind::remove, 0, false, "t", "(where scan:t (= x 1))", ""},
      {"delete/restrict t where [x = 1]", StatementKind::remove, 0, false, "t", "(where scan:t (= x 1))", ""},
      {"delete/cascade t where [x = 1]", StatementKind::remove, 1, false, "t", "(where scan:t (= x 1))", ""},
      {"delete/detach t where [x = 1]", StatementKind::remove, 2, false, "t", "(where scan:t (= x 1))", ""},
      {"delete/all t", StatementKind::remove, 0, true, "t", "scan:t", ""},
      {"delete t from u where [x = 1]", StatementKind::remove, 0, false, "t", "(where scan:u (= x 1))", ""},
      {"delete t where [x = 1] sort [x asc]", StatementKind::remove, 0, false, "t",
       "(sort (where scan:t (= x 1)) x:asc)", ""},
      {"delete t\n  where [x = 1]", StatementKind::remove, 0, false, "t", "(where scan:t (= x 1))", ""},
      {"delete _history where [x = 1]", StatementKind::remove, 0, false, "_history", "(where scan:_history (= x 1))",
       ""},
      {"change t [a: 1] where [x = 2]", StatementKind::change, 0, false, "t", "(where scan:t (= x 2))", "a=1"},
      {"change/all t [a: a + 1 b: \"x\"]", StatementKind::change, 0, true, "t", "scan:t", "a=(+ a 1) b=\"x\""},
      {"change t [u.a: 1] from u where [u.x = 1]", StatementKind::change, 0, false, "t", "(where scan:u (= u.x 1))",
       "u.a=1"},
      {"change t [\n  a: 1\n  b: 2\n] where [x]", StatementKind::change, 0, false, "t", "(where scan:t x)", "a=1 b=2"},
      {"into x from t", StatementKind::into, 0, false, "x", "scan:t", ""},
      {"into x\n  from t where [a = 1]", StatementKind::into, 0, false, "x", "(where scan:t (= a 1))", ""},
      {"into x from t\n  take 5", StatementKind::into, 0, false, "x", "(take 5 0 scan:t)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedStatement p(c.text);
    ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
    Statement& st = p.st();
    EXPECT_EQ(st.kind, c.kind);
    EXPECT_STREQ(st.target_name, c.target);
    EXPECT_EQ(dump(st.pipeline), c.pipeline);
    EXPECT_EQ(items_of(st), c.items);
    EXPECT_EQ(st.delete_mode, c.delete_mode);
    EXPECT_EQ(st.delete_all || st.change_all, c.all);
    // The parse records the target by name and leaves target_table at 0.
    EXPECT_EQ(st.target_table, 0);
  }
}

TEST(Mutations, QualifiedItemOfAChange) {
  ParsedStatement p("change t [u.a: 1 t.a: 2] from t attach u [t.k = u.k] where [t.x = 1]");
  ASSERT_TRUE(p.ok()) << p.code();
  ASSERT_EQ(p.st().item_count, 2);
  // The parts are stored the other way round from how they are written: for u.a, name is the
  // column "a" and sub_name is the table "u".
  EXPECT_STREQ(p.st().items[0].name, "a");
  EXPECT_STREQ(p.st().items[0].sub_name, "u");
  EXPECT_STREQ(p.st().items[1].sub_name, "t");
  // -1 marks a column that has not been matched to a table's column yet.
  EXPECT_EQ(p.st().items[0].column, -1);
  // The same column of the same table twice is a duplicate; of two tables it is not.
  ParsedStatement dup("change t [u.a: 1 U.A: 2] where [x]");
  // U.A repeats u.a, so the duplicate check ignores case in both parts.
  EXPECT_EQ(dup.code(), 12604);
}

TEST(Mutations, StatementsFollowOnTheirOwnLines) {
  Outcome o = parse_text("delete t where [x = 1]\nchange t [a: 1] where [x = 2]\ninto y from t\nfrom y");
  EXPECT_TRUE(o.ok) << o.code << " " << o.shown;
  EXPECT_EQ(o.tree, "(where scan:t (= x 1))\n(where scan:t (= x 2))\nscan:t\nscan:y");
  // A from on the same line continues the delete, so the result is one tree; on a new line, as
  // above, it starts a statement of its own.
  Outcome same_line = parse_text("delete/all t from u");
  EXPECT_TRUE(same_line.ok);
  EXPECT_EQ(same_line.tree, "scan:u");
}

std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// The depth and pipeline caps hold inside every statement form.
TEST(Mutations, DepthCapsInEveryForm) {
  constexpr const char* kDepth = "the statement nests too deeply: at most 1000 levels of brackets, operators and verbs";
  // The verb chains use 1001 repeats, one past the cap of 1000. The bracket and operator texts go
  // far beyond it, so that a parser which recursed without counting would exhaust its stack.
  // Several are never closed: the cap must be reported before the end of the text is.
  const std::string texts[] = {
      "insert t [a: " + std::string(1 << 20, '('),
      "insert t [[a: 1] [b: " + repeat("not ", 100000) + "x]]",
      "change t [a: " + repeat("a + ", 100000) + "1] where [x]",
      "change t [a: 1] where [" + repeat("a in [from t where [", 20000) + "b",
      "delete t where [x]" + repeat(" take 1", 1001),
      "delete t from u" + repeat("\n where [x]", 1001),
      "into x from t" + repeat(" sort [a asc]", 1001),
      "delete t where [" + repeat("(", 100000),
  };
  for (const std::string& text : texts) {
    // Some texts run to a megabyte, so the trace shows just the first 40 characters.
    SCOPED_TRACE(text.substr(0, 40));
    Outcome o = parse_text(text);
    EXPECT_EQ(o.code, 10008) << o.shown;
    // The message is compared as well because 10008 is also the code of a list that is too long.
    EXPECT_EQ(o.message, kDepth);
  }
  // Bracketed bodies are passed over without recursion: deep nesting only
  // has to be closed.
  std::string deep = "view/create view_v [" + repeat("[", 200000) + "x" + repeat("]", 200000) + "]";
  EXPECT_TRUE(parse_text(deep).ok);
  // The same depth without closing brackets is an unclosed body, not a nesting error: 12103 for a
  // view and 10006 for a computed column's formula.
  EXPECT_EQ(parse_text("view/create view_v [" + repeat("[", 200000)).code, 12103);
  EXPECT_EQ(parse_text("table/create t [a: number computed [" + repeat("[", 200000)).code, 10006);
}

}  // namespace
}  // namespace zeq::test
