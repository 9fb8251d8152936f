// What the grammar of reduce, group, pivot, attach, append and diff offers
// and expects at the cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lang_test_util.h"

namespace zeq::test {
namespace {

using Words = std::vector<std::string>;

bool has(const Words& words, const std::string& w) { return std::find(words.begin(), words.end(), w) != words.end(); }

// The keyword lists are compared whole, so a missing word, an extra one or a changed order fails
// the row. The cursor is the end of each text, which is why the texts stop in mid-statement, often
// right after a slash or an open bracket.
TEST(VerbCompletion, Offers) {
  struct Case {
    const char* text;
    Words keywords;
  };
  const Case cases[] = {
      {"diff/", {"all"}},
      {"diff [", {"from"}},
      {"diff a b [", {"precision", "exact"}},
      {"from t group/", {"ranges"}},
      {"from t group/ranges [", {"start", "end", "gap", "exact"}},
      {"from t group [", {"exact"}},
      {"from t group [k] ", {"reduce"}},
      {"from t group [k] reduce [n: count()] pivot [", {"by", "cols", "cell"}},
      {"from t group [k] reduce [n: count()] pivot [by: k cols: [", {"true", "false", "none"}},
      {"from t attach/", {"inner", "left"}},
      {"from t append [", {"from"}},
      {"from t reduce [",
       {"quartiles", "count", "sum", "min", "max", "avg", "median", "percentile", "stddev", "variance"}},
  };
  for (const Case& c : cases) EXPECT_EQ(complete_at_end(c.text).keywords, c.keywords) << c.text;
}

TEST(VerbCompletion, Expects) {
  // Inside the open exact( a column must follow, so a word is expected although k and precision
  // are already given.
  Completion c = complete_at_end("diff a b [k precision: [p: 1] exact(");
  EXPECT_TRUE(c.expected.word);
  c = complete_at_end("diff ");
  EXPECT_TRUE(c.expected.open_bracket);
  EXPECT_EQ(c.expected.name_kind, static_cast<uint8_t>(NameKind::table));
  // A pivot column can be a word or a string, and the closing bracket is accepted as well at this
  // point.
  c = complete_at_end("from t group [k] reduce [n: count()] pivot [by: k cols: [");
  EXPECT_TRUE(c.expected.word);
  EXPECT_TRUE(c.expected.string);
  EXPECT_TRUE(c.expected.close_bracket);
  c = complete_at_end("from t attach ");
  EXPECT_TRUE(c.expected.slash);
  EXPECT_EQ(c.expected.name_kind, static_cast<uint8_t>(NameKind::link));
  c = complete_at_end("from t reduce ");
  EXPECT_TRUE(c.expected.open_bracket);
}

// A label does not take quartiles away: it still comes first after q:. The pivot keyword depends
// on the stage just before the cursor, which has to be a reduce with group keys; a computed entry
// such as round(avg(x)) does not prevent it.
TEST(VerbCompletion, QuartilesAfterALabelAndPivotAfterAGroupedReduce) {
  Completion c = complete_at_end("from t reduce [q: ");
  ASSERT_FALSE(c.keywords.empty());
  EXPECT_EQ(c.keywords.front(), "quartiles");
  EXPECT_TRUE(has(c.keywords, "sum"));
  EXPECT_TRUE(has(complete_at_end("from t group [k] reduce [n: count()]\n  ").keywords, "pivot"));
  EXPECT_TRUE(has(complete_at_end("from t group [k] reduce [r: round(avg(x))]\n  ").keywords, "pivot"));
  // Without a group there is no pivot, and in the next check a show after the reduce withdraws it
  // again.
  EXPECT_FALSE(has(complete_at_end("from t reduce [n: count()]\n  ").keywords, "pivot"));
  EXPECT_FALSE(has(complete_at_end("from t group [k] reduce [r: round(avg(x))] show [k]\n  ").keywords, "pivot"));
}

}  // namespace
}  // namespace zeq::test
