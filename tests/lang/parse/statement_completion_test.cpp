// What the statement grammar offers and expects at a completion cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang_test_util.h"

namespace zeq::test {
namespace {

using Words = std::vector<std::string>;

// Clamps n to the length of the list. If the parser offers fewer words than a case names, the
// result is just shorter and the comparison in Keywords fails, where an unclamped n would build an
// iterator past the end. Two words with n = 3 give both words.
Words first(const Words& words, size_t n) { return Words(words.begin(), words.begin() + std::min(n, words.size())); }

// The cursor stands at the end of each text, so a trailing blank, slash or bracket is part of the
// case: "delete/" asks for refinements, "delete t " for the clauses after a table name.
TEST(StatementCompletion, Keywords) {
  struct Case {
    const char* text;
    Words offered;  // the first keywords reported, in order
    // True also fails on a surplus keyword at the end; false leaves whatever follows the listed
    // words unchecked.
    bool whole;     // nothing else is reported
  };
  // Line breaks count in these texts: after "[a: number " the first word offered is computed,
  // after "[a: number\n  " the whole list is the section words, unique to no-stats.
  const Case cases[] = {
      {"table/",
       {"create", "extend", "remove", "rename", "drop", "drop-cascade", "copy", "fill", "list", "all", "system",
        "info"},
       true},
      {"index/", {"create", "drop"}, true},
      {"database/", {"zone", "zone-keep", "zone-shift"}, true},
      {"view/", {"create", "drop", "rename", "info", "list"}, true},
      {"report/", {"create", "drop", "rename", "info", "list"}, true},
      {"watch/", {"list", "create", "drop"}, true},
      {"insert/", {"upsert", "ignore-duplicates"}, true},
      {"delete/", {"restrict", "cascade", "detach", "ignore", "all"}, true},
      {"change/", {"all"}, true},
      {"delete t ", {"from", "diff", "where"}, false},
      {"change t [a: 1] ", {"from", "diff", "where"}, false},
      {"into x ", {"from", "diff"}, true},
      {"table/create t [a: ",
       {"number", "bool", "text", "date", "time", "datetime", "geo-point", "blob", "link"},
       true},
      {"table/create t [a: number ", {"computed"}, false},
      {"table/create t [a: number [", {"required", "unique", "autoincrement", "max-links", "decimals"}, true},
      {"table/create t [id: number [autoincrement ", {"from"}, false},
      {"table/create t [a: number [decimals: ", {"none"}, true},
      {"table/create t [a: datetime/", {"ms", "ns"}, true},
      {"table/create t [a: number\n  ", {"unique", "color", "defrag", "index", "no-stats"}, true},
      {"table/create t [a: number color [", {"none", "red", "green", "blue", "yellow"}, true},
      {"table/create t [a: number defrag [a ", {"asc", "desc"}, true},
      {"table/create t [a: number unique [", {"exact"}, true},
      {"index/create t [a: ", {"exact"}, true},
      {"index/create t [", {"exact"}, true},
      {"table/list ", {"sort"}, true},
      {"table/list sort [name ", {"asc", "desc"}, true},
      {"table/fill t.l [", {"by"}, true},
      {"table/fill t.l [by: a = b ", {"dry", "clear", "rows"}, true},
      {"report/create r [", {"title", "note", "body", "id"}, true},
      {"routine/create r [", {"kind", "note", "body", "id"}, true},
      {"watch/create w [", {"from"}, true},
      {"watch/create w [from t ", {"where"}, true},
      {"watch/create w [from t] [", {"on", "columns", "limit"}, true},
      {"watch/create w [from t] [on: ", {"inserted", "entered", "changed", "left", "deleted"}, true},
  };
  for (const Case& c : cases) {
    // All cases share the checks below, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    Completion got = complete_at_end(c.text);
    if (c.whole) {
      EXPECT_EQ(got.keywords, c.offered);
    } else {
      // The cut has the length of the expected list, so order and spelling of the leading words
      // still have to match.
      EXPECT_EQ(first(got.keywords, c.offered.size()), c.offered);
    }
  }
}

// Looks at the token flags beside the keyword list: which kinds of token may come next.
TEST(StatementCompletion, ExpectedTokens) {
  Completion after_insert = complete_at_end("insert ");
  EXPECT_TRUE(after_insert.expected.word);
  Completion after_table = complete_at_end("insert t ");
  EXPECT_TRUE(after_table.expected.open_bracket);
  // One id is read and the list is still open, so a further number and the closing bracket have to
  // be reported together.
  Completion in_ids = complete_at_end("insert t [tags: [1 ");
  EXPECT_TRUE(in_ids.expected.number);
  EXPECT_TRUE(in_ids.expected.close_bracket);
  Completion target = complete_at_end("delete ");
  EXPECT_EQ(target.expected.name_kind, static_cast<uint8_t>(NameKind::table));
  Completion zone = complete_at_end("database/zone ");
  EXPECT_TRUE(zone.expected.string);
  Completion slash = complete_at_end("table");
  // The word under the cursor is still being written: first words are offered, no slash yet.
  ASSERT_FALSE(slash.keywords.empty());
  // Index 0 can be read because the ASSERT above leaves the test on an empty list.
  EXPECT_EQ(slash.keywords[0], "insert");
  EXPECT_FALSE(slash.expected.slash);
  Completion refinement = complete_at_end("table ");
  // The blank ends the word table, and only then is the slash expected.
  EXPECT_TRUE(refinement.expected.slash);
}

TEST(StatementCompletion, NamesAtTheCursorAreNotRefused) {
  // A name being typed that spells a reserved word so far is still completed.
  for (const char* text : {"table/create fro", "insert fro", "table/create t [fro", "view/create in"}) {
    SCOPED_TRACE(text);
    Completion c = complete_at_end(text);
    EXPECT_TRUE(c.expected.word);
  }
}

}  // namespace
}  // namespace zeq::test
