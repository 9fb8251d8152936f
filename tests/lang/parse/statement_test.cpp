/*
 * Pins down the statement level of the parser: the tables that turn numbers into names, the checks
 * on single words, and what parse_statement leaves behind when it succeeds, fails or runs out of
 * memory. The table and word tests call their functions directly with hand-made input. The others
 * set up a Parser with parser_init, and where a Statement is parsed it goes to free_statement
 * whether or not the parse succeeded.
 */
#include <gtest/gtest.h>

#include <string>

#include "lang_test_util.h"
#include "support/ast_hooks.h"

namespace zeq::test {
namespace {

TEST(Statement, DdlOpTables) {
  EXPECT_STREQ(ddl_op_name(0), "table/create");
  EXPECT_STREQ(ddl_op_name(4), "table/rename");
  // Op 7 has no name but still has a class, "schema" below, so a null name does not prove that a
  // number lies outside the tables. 36 does lie outside: both lookups answer null for it.
  EXPECT_EQ(ddl_op_name(7), nullptr);
  EXPECT_STREQ(ddl_op_name(22), "database/zone");
  EXPECT_STREQ(ddl_op_name(35), "routine/info");
  EXPECT_EQ(ddl_op_name(36), nullptr);
  EXPECT_STREQ(ddl_op_class(0), "schema");
  // 7 and 8, 20 and 21, and 22 and 23 sit on either side of a change of class, so a table shifted
  // by one entry fails here.
  EXPECT_STREQ(ddl_op_class(7), "schema");
  EXPECT_STREQ(ddl_op_class(8), "read");
  EXPECT_STREQ(ddl_op_class(17), "rows");
  EXPECT_STREQ(ddl_op_class(20), "schema");
  EXPECT_STREQ(ddl_op_class(21), "read");
  EXPECT_STREQ(ddl_op_class(22), "schema");
  EXPECT_STREQ(ddl_op_class(23), "rows");
  EXPECT_STREQ(ddl_op_class(35), "read");
  EXPECT_EQ(ddl_op_class(36), nullptr);
  EXPECT_STREQ(insert_mode_name(2), "insert/ignore-duplicates");
  EXPECT_EQ(insert_mode_name(3), nullptr);
}

TEST(Statement, ReservedWords) {
  auto word = [](const char* text) {
    LexToken t;
    t.kind = LexTokenKind::word;
    t.text = text;
    t.length = static_cast<int32_t>(std::strlen(text));
    return t;
  };
  for (const char* w : {"from", "From", "FROM", "is-duplicate", "mask", "this", "having"}) {
    EXPECT_TRUE(is_reserved_word(word(w))) << w;
  }
  // "fromage" and "is-duplicatexxxxx" begin with a reserved word, so a match on the prefix alone
  // would fail: the whole length has to agree.
  for (const char* w : {"table", "diff", "within", "near", "inside", "fromage", "is-duplicatexxxxx"}) {
    EXPECT_FALSE(is_reserved_word(word(w))) << w;
  }
  // The token's kind counts as well as its text: a system token is not reserved.
  LexToken system = word("_from");
  system.kind = LexTokenKind::system;
  EXPECT_FALSE(is_reserved_word(system));
  EXPECT_TRUE(is_reserved_word_text("Select", 6) == false);
  EXPECT_TRUE(is_reserved_word_text("NOT", 3));
  EXPECT_TRUE(is_negated_check_word("not-none", 8));
  EXPECT_TRUE(is_negated_check_word("not-value", 9));
  EXPECT_TRUE(is_negated_check_word("not-empty", 9));
  EXPECT_FALSE(is_negated_check_word("not-blank", 9));
  // A null text with a non-zero length has to be answered before any character is read.
  EXPECT_FALSE(is_negated_check_word(nullptr, 8));
}

TEST(Statement, StartWords) {
  auto word = [](const char* text) {
    LexToken t;
    t.kind = LexTokenKind::word;
    t.text = text;
    t.length = static_cast<int32_t>(std::strlen(text));
    return t;
  };
  for (const char* w : {"from", "diff", "insert", "table", "view", "report", "routine", "watch", "index", "macro",
                        "database", "delete", "change", "into", "import"}) {
    EXPECT_TRUE(is_statement_start_word(word(w))) << w;
  }
  EXPECT_FALSE(is_statement_start_word(word("where")));
  // Case matters here, unlike for reserved words: "From" cannot be used as a name, yet it does not
  // start a statement either.
  EXPECT_FALSE(is_statement_start_word(word("From")));
}

TEST(Statement, SeparatorAnswersFalseWithoutAnError) {
  Parser p;
  const char text[] = "\n;;\n\nfrom t";
  parser_init(&p, text, sizeof(text) - 1);
  Statement st;
  // False has two meanings, and error_set tells them apart. At a separator the parser stays where
  // it is, so the caller must advance before trying again or it would make no progress.
  EXPECT_FALSE(parse_statement(&p, &st));
  EXPECT_FALSE(p.error_set);
  EXPECT_EQ(p.current.kind, LexTokenKind::separator);
  parser_advance(&p);
  EXPECT_TRUE(parse_statement(&p, &st));
  EXPECT_EQ(st.kind, StatementKind::read);
  free_statement(&st);
}

TEST(Statement, FreedAfterAFailureAndReused) {
  Parser p;
  const char text[] = "from t where [a = 1] sort [b]\nfrom u take 2";
  parser_init(&p, text, sizeof(text) - 1);
  Statement st;
  // The sort key lacks its asc or desc, so the parse fails after the where block was already read.
  // The pipeline must still end up null, and a second free must find nothing to do.
  EXPECT_FALSE(parse_statement(&p, &st));
  EXPECT_EQ(st.pipeline, nullptr);
  free_statement(&st);
  free_statement(&st);
  Parser q;
  // The first line takes offsets 0 to 28 and its newline 29, so the second statement starts at 30.
  // sizeof(text) is 44 with the closing NUL, and 44 - 31 leaves the 13 characters of "from u take
  // 2".
  parser_init(&q, text + 30, sizeof(text) - 31);
  ASSERT_TRUE(parse_statement(&q, &st));
  EXPECT_EQ(dump(st.pipeline), "(take 2 0 scan:u)");
  free_statement(&st);
}

TEST(Statement, TextsOfFourGigabytesAreRefused) {
  Parser p;
  // The buffer holds one character, so the refusal has to come from the length alone, before the
  // text is read.
  parser_init(&p, "x", size_t{0xFFFFFFFFu});
  EXPECT_EQ(p.error_code, ErrorCode::too_large);
  EXPECT_EQ(p.current.kind, LexTokenKind::end);
}

// Every refused allocation while a statement is parsed ends in 40002 with
// nothing left allocated.
TEST(Statement, OutOfMemoryEverywhereLeavesNothingBehind) {
  // Each text has to be valid: a syntax error would end the attempt with another code than
  // out_of_memory and fail the check below.
  const std::string texts[] = {
      "from t where [a in [1, \"x\\ty\", b] a between 1 and 5 p inside [[0, 0] [0, 1] [1, 1]] "
      "q within [lat: [1, 2] lon: [3, 4]] not c in [from u show [k]] d in [\"a\", \"b\\n\"]] sort [a asc b desc] "
      "take 1",
      "from t show/unique [x: upper(a) y: cases [a then 1 b then 2 else 3] z: match a [1 then 2 \"s\\t\" then 3 else 4] "
      "w: join [a b \"c\"] v: choose/true [a b] u: prev(a, [b c.d], else: 0) s: avg(a, [g exact(h)]) "
      "r: like(a, \"x%\", typos: 1) q: compound(amount: a, rate: r, periods: n) "
      "m: mask/stars(a, between: [\"a\" \"b\\t\"]) k: is-duplicate([a t.b exact(c)]) j: x\"00ff\" "
      "i: either(c, then: 1, else: 2) h: round/to(a, 0.5) g: to-date(a) f: contains(a, b) e: now() t.c exact(n)]",
      "from t follow x.y with/any o [a = 1 b] where [(a or b) c] show [a: -x * 2 - 3 % 4]",
  };
  for (const std::string& text : texts) {
    auto attempt = [&](uint64_t n, const testing::CountingHooks& hooks) {
      Parser p;
      parser_init(&p, text.data(), text.size());
      Statement st;
      const bool ok = parse_statement(&p, &st);
      // Freed on both paths, since a failed parse must not keep memory either.
      free_statement(&st);
      if (ok) {
        // A parse that succeeds although an allocation was refused means that some caller ignored
        // the null result.
        EXPECT_FALSE(hooks.refusal_reached()) << "refusal " << n << " went unnoticed";
      } else {
        EXPECT_EQ(p.error_code, ErrorCode::out_of_memory) << "refusal " << n << ": " << parser_error_text(&p);
        EXPECT_EQ(p.error_message, nullptr);
      }
      return ok;
    };
    const testing::RefusalRun run = testing::refuse_each_ask(100000, attempt);
    EXPECT_TRUE(run.finished) << text;
    EXPECT_GT(run.asks, 20u) << text;  // the refusals reached deep into the parse
  }
}

}  // namespace
}  // namespace zeq::test
