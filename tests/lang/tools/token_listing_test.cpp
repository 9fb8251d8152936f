// Word roles, statement starts and counts of the token listing; walking and
// batch checking of programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang/tools/program_walk.h"
#include "tools_test_util.h"

namespace zeq::test {
namespace {

constexpr uint32_t W = 1, K = 2, F = 3, V = 4, O = 0;

std::string roles(std::string_view text) {
  std::string out;
  for (const Listed& l : listing(text)) {
    if (!out.empty()) out += ' ';
    out += l.text + ":" + std::to_string(l.role) + (l.starts ? "*" : "");
  }
  return out;
}

TEST(TokenListing, Roles) {
  struct Case {
    const char* text;
    const char* roles;
  };
  const Case cases[] = {
      {"", ""},
      {"; just a note", "; just a note:0*"},
      {"from orders where [total > 10]", "from:2* orders:1 where:2 [:0 total:1 >:0 10:0 ]:0"},
      {"from t show [n: count(x)]", "from:2* t:1 show:2 [:0 n:1 ::0 count:3 (:0 x:1 ):0 ]:0"},
      {"table/create t [a: text]", "table:2* /:0 create:2 t:1 [:0 a:1 ::0 text:2 ]:0"},
      // A name spelled like a terminal is a word where the grammar offers no keyword.
      {"from t where [title > 1]", "from:2* t:1 where:2 [:0 title:1 >:0 1:0 ]:0"},
      {"report/create r [title: \"x\" body: \"from t\"]",
       "report:2* /:0 create:2 r:1 [:0 title:2 ::0 \"x\":0 body:2 ::0 \"from t\":0 ]:0"},
      {"from t where [a = true b = none]", "from:2* t:1 where:2 [:0 a:1 =:0 true:4 b:1 =:0 none:4 ]:0"},
      // A sub-query's words get their roles from its own start.
      {"from t where [id in [from items show [id]]]",
       "from:2* t:1 where:2 [:0 id:1 in:2 [:0 from:2 items:1 show:2 [:0 id:1 ]:0 ]:0 ]:0"},
      // Two statements with a comment line between: the comment starts the second.
      {"from a\n; next\nfrom b", "from:2* a:1 ; next:0* from:2 b:1"},
      // A syntax error: terminals of the error's line are keywords, the next line starts anew.
      {"from t wher x sort\nfrom u", "from:2* t:1 wher:1 x:1 sort:2 from:2* u:1"},
      // Verbs on lines of their own are keywords.
      {"from t\n  where [a > 1]\n  sort [a asc]", "from:2* t:1 where:2 [:0 a:1 >:0 1:0 ]:0 sort:2 [:0 a:1 asc:2 ]:0"},
      // A comment at the end of a statement's line belongs to it.
      {"from a ; note\nfrom b", "from:2* a:1 ; note:0 from:2* b:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(roles(c.text), c.roles) << c.text;
  EXPECT_STREQ(word_role_name(W), "word");
  EXPECT_STREQ(word_role_name(K), "keyword");
  EXPECT_STREQ(word_role_name(F), "function");
  EXPECT_STREQ(word_role_name(V), "value");
  EXPECT_STREQ(word_role_name(O), "");
}

TEST(TokenListing, CountsAndCapacity) {
  const std::string text = "from a\n\nfrom b where [x > 1]\n;;\n\n";
  bool failed = false;
  size_t without = list_tokens(text.data(), text.size(), nullptr, 0, false, &failed);
  size_t with = list_tokens(text.data(), text.size(), nullptr, 0, true, &failed);
  EXPECT_EQ(without, 11u);
  EXPECT_GT(with, without);
  std::vector<ListedToken> some(3);
  EXPECT_EQ(list_tokens(text.data(), text.size(), some.data(), 3, false, &failed), without);
  std::vector<ListedToken> all(without);
  list_tokens(text.data(), text.size(), all.data(), without, false, &failed);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(some[i].start, all[i].start);
    EXPECT_EQ(some[i].role, all[i].role);
  }
  EXPECT_FALSE(failed);
}

TEST(ProgramWalk, CheckAllStatements) {
  const std::string three = "from a\nfrom b\nfrom c";
  Parser p;
  parser_init(&p, three.data(), three.size());
  Statement st[2];
  EXPECT_EQ(check_all_statements(&p, st, 2), 2u);
  EXPECT_FALSE(p.error_set);
  for (Statement& s : st) free_statement(&s);
  const std::string same_line = "from a from b";
  parser_init(&p, same_line.data(), same_line.size());
  EXPECT_EQ(check_all_statements(&p, st, 2), 0u);
  EXPECT_EQ(p.error_code, ErrorCode::statement_same_line);
  EXPECT_EQ(check_all_statements(&p, st, 0), 0u);
}

TEST(ProgramWalk, SkipsBrokenLines) {
  const std::string text = "from a where [x >]\nfrom b\n\n;;\n\nfrom c";
  Parser p;
  parser_init(&p, text.data(), text.size());
  uint32_t base = 0, end = 0, es = kNoOffset, ee = kNoOffset;
  std::vector<uint32_t> ends;
  while (ends.size() < 10) {
    ASSERT_TRUE(walk_statements(&p, text.data(), text.size(), &base, &end, &es, &ee));
    ends.push_back(end);
    if (end >= text.size()) break;
  }
  ASSERT_GE(ends.size(), 2u);
  EXPECT_EQ(ends[0], 19u);  // past the line feed of the broken line
  EXPECT_EQ(es, 17u);
  EXPECT_EQ(ee, 19u);
  EXPECT_EQ(ends[1], 25u);  // the end of the line of "from b"
  EXPECT_EQ(ends.back(), text.size());
}

}  // namespace
}  // namespace zeq::test
