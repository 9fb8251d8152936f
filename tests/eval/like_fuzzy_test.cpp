// Like with typos: the examples of the rule, the edges of empty texts,
// wildcard runs and the longest pattern, exact matching, and subjects far
// longer than any pattern.
#include <gtest/gtest.h>

#include <string>

#include "eval/like_fuzzy.h"

namespace zeq {
namespace {

bool like(const std::string& s, const std::string& p, uint32_t typos, bool exact = false) {
  return like_fuzzy_match(s.size(), s.data(), p.size(), p.data(), typos, exact);
}

TEST(LikeFuzzy, TyposSwapsAndWildcards) {
  const struct {
    const char* subject;
    const char* pattern;
    uint32_t typos;
    bool want;
  } cases[] = {
      {"vorsen", "Vorsen", 1, true},  {"Vorsan", "Vorsen", 1, true},
      {"Vosren", "Vorsen", 1, true},  {"Vorse", "Vorsen", 1, true},
      {"Vosran", "Vorsen", 1, false}, {"Vosran", "Vorsen", 2, true},
      {"Var", "Vor%", 1, true},       {"Vorstadt", "Vor%", 1, true},
      {"Xyz", "Vor%", 1, false},      {"ab", "", 2, true},
      {"abc", "", 2, false},          {"", "ab%", 2, true},
      {"", "abc", 2, false},          {"axxxb", "a%%%b", 0, true},
      {"axxxb", "a%%%b", 1, true},    {"xaxxxbx", "a%b", 2, true},
      {"xaxxxbx", "a%b", 1, false},   {"MÜLLER", "müler", 1, true},
      {"Straße", "strasse", 2, true}, {"Straße", "strasse", 1, false},
      {"abcd", "badc", 2, true},      {"abcd", "badc", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like(c.subject, c.pattern, c.typos), c.want) << c.subject << " ~ " << c.pattern << " / " << c.typos;
  }
}

TEST(LikeFuzzy, ExactCountsLetterCase) {
  EXPECT_FALSE(like("vorsen", "Vorsen", 0, true));
  EXPECT_TRUE(like("vorsen", "Vorsen", 1, true));
  EXPECT_TRUE(like("vorsen", "Vorsen", 0, false));
}

TEST(LikeFuzzy, LongestPatternAndLongSubjects) {
  const std::string p(255, 'a');
  EXPECT_TRUE(like(p, p, 0));
  EXPECT_TRUE(like(std::string(254, 'a') + "b", p, 1));
  EXPECT_TRUE(like(std::string(253, 'a'), p, 2));
  EXPECT_FALSE(like(std::string(251, 'a'), p, 3));
  // A subject a thousand times longer than the pattern: the quick test without
  // "%", the rows with one (a quarter megabyte of subject).
  const std::string big(1 << 18, 'x');
  EXPECT_FALSE(like(big, "xx", 3));
  EXPECT_EQ(like_fuzzy_last_path(), LikeFuzzyPath::quick_reject);
  EXPECT_TRUE(like(big + "abc", "%abd", 1));
  EXPECT_TRUE(like("abc" + big, "abd%", 1));
  EXPECT_FALSE(like("q" + big + "q", "%abc%", 2));
  // Stray bytes are characters of their own value.
  EXPECT_TRUE(
      like("a\xFF"
           "b",
           "a\xFE"
           "b",
           1));
  EXPECT_FALSE(
      like("a\xFF"
           "b",
           "a\xFE"
           "b",
           0));
}

}  // namespace
}  // namespace zeq
