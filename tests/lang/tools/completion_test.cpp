// Completion candidates, replace spans and the expected-text line per cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/builtin_table.h"
#include "lang/resolve/schema_fixture.h"
#include "lang/tools/vocabulary.h"
#include "tools_test_util.h"

namespace zeq::test {
namespace {

// Runs cursor positions through the completion code and checks the candidates, the span they
// replace and the one-line hint about what may follow. The Completion tests call complete(), which
// takes the text with an optional '|' for the cursor and returns parallel vectors, so one index
// reads a candidate's text, detail, kind and glued flag. Tests that need names build a
// SchemaFixture from kSchema and pass its provider; without a provider only language words can
// come back. The Vocabulary tests check the word tables, and the last two tests cover the host
// record interface and concurrent calls.
bool has(const std::vector<std::string>& v, const std::string& w) {
  return std::find(v.begin(), v.end(), w) != v.end();
}

// The names are out of order and of mixed case, which makes sorting visible in the results. The
// table _views and the junction orders_customer must not be offered after "from ": the expected
// lists leave both out.
const char* kSchema = R"(table customers: id number, name text
table Orders: id number, total number, customer -> customers
junction orders_customer: Orders.customer
table _views: name text, body text
table alpha: id number
view big_orders: from Orders where [total > 100]
view a_view: from alpha
)";

TEST(Vocabulary, Tables) {
  for (const CompletionWord& w : kCompletionWords) {
    ASSERT_NE(w.word, nullptr);
    // The lookup must lead back to this very entry. Of two entries with the same word only one
    // address can be returned, so the other one fails here.
    EXPECT_EQ(find_completion_word(w.word, std::strlen(w.word)), &w) << w.word << " listed twice";
  }
  for (size_t i = 0; i < kGrammarTerminalCount; ++i) {
    ASSERT_NE(kGrammarTerminals[i], nullptr);
    if (i > 0) {
      // Strictly rising byte order rules out duplicates as well as misplaced words.
      EXPECT_LT(std::strcmp(kGrammarTerminals[i - 1], kGrammarTerminals[i]), 0) << kGrammarTerminals[i];
    }
    EXPECT_TRUE(is_grammar_terminal(kGrammarTerminals[i], std::strlen(kGrammarTerminals[i])));
  }
  EXPECT_FALSE(is_grammar_terminal("orders", 6));
  // Terminals match by exact case and whole length, so FROM and the mere prefix fro are both
  // refused.
  EXPECT_FALSE(is_grammar_terminal("FROM", 4));
  EXPECT_FALSE(is_grammar_terminal("fro", 3));
  EXPECT_FALSE(is_grammar_terminal("", 0));
  std::string long_word(94, 'a');
  EXPECT_FALSE(is_grammar_terminal(long_word.data(), long_word.size()));
  EXPECT_STREQ(find_completion_word("left", 4)->detail, "watch kind: a row went out of the condition");
  EXPECT_EQ(find_completion_word("contains", 8)->kind, 1u);
  // A word may be listed without a detail, so code that reads the field has to allow null.
  EXPECT_EQ(find_completion_word("and", 3)->detail, nullptr);
}

TEST(Vocabulary, BuiltinsAndAggregatesAreWords) {
  for (const BuiltinRow& row : kBuiltinTable) {
    SCOPED_TRACE(row.name);
    const size_t length = std::strlen(row.name);
    const CompletionWord* word = find_completion_word(row.name, length);
    // A null detail means the builtin must stay out of the completion words. With a detail, the
    // word must exist, be of the function kind and carry the same text.
    if (row.detail == nullptr) {
      EXPECT_EQ(word, nullptr);
    } else {
      ASSERT_NE(word, nullptr);
      EXPECT_EQ(word->kind, static_cast<uint32_t>(CompletionKind::function));
      EXPECT_STREQ(word->detail, row.detail);
    }
    // Only these three spellings must be grammar terminals; for a row with another spelling
    // nothing is asserted.
    const bool written = row.spelling == BuiltinSpelling::call || row.spelling == BuiltinSpelling::fields ||
                         row.spelling == BuiltinSpelling::window;
    if (written) {
      EXPECT_TRUE(is_grammar_terminal(row.name, length));
    }
  }
  // Aggregates have no exceptions: each needs a completion word with the same detail and a grammar
  // terminal.
  for (const AggregateRow& row : kAggregateTable) {
    SCOPED_TRACE(row.name);
    const CompletionWord* word = find_completion_word(row.name, std::strlen(row.name));
    ASSERT_NE(word, nullptr);
    EXPECT_STREQ(word->detail, row.detail);
    EXPECT_TRUE(is_grammar_terminal(row.name, std::strlen(row.name)));
  }
}

TEST(Completion, StatementStart) {
  Completed c = complete("");
  ASSERT_FALSE(c.texts.empty());
  EXPECT_TRUE(has(c.texts, "from"));
  EXPECT_TRUE(has(c.texts, "table/"));
  // The position found in texts also indexes glued and details, because the vectors run in
  // parallel.
  auto at = std::find(c.texts.begin(), c.texts.end(), "table/") - c.texts.begin();
  EXPECT_TRUE(c.glued[at]);
  EXPECT_STREQ(c.details[at],
               "DDL: /create /extend /remove /rename /drop /drop-cascade /copy /fill /list /all /system /info");
  // Blank lines before the cursor still count as the start of a statement.
  EXPECT_EQ(c.texts, complete("\n\n").texts);
}

TEST(Completion, TableNamesSortedThenViews) {
  SchemaFixture fx(kSchema);
  Completed c = complete("from ", fx.provider());
  // Tables come first, then views, each group sorted without regard to case. In plain byte order
  // Orders would stand before alpha, since capitals sort below small letters.
  EXPECT_EQ(c.texts, (std::vector<std::string>{"alpha", "customers", "Orders", "a_view", "big_orders"}));
  EXPECT_STREQ(c.details[0], "table");
  EXPECT_STREQ(c.details[3], "view");
  EXPECT_EQ(c.kinds[0], 3u);
  c = complete("from ", fx.provider_without_views());
  EXPECT_EQ(c.texts, (std::vector<std::string>{"alpha", "customers", "Orders"}));
  // The prefix "or" finds Orders despite the capital. The word begins after "from ", at offset 5,
  // and two letters are typed.
  c = complete("from or", fx.provider());
  EXPECT_EQ(c.texts, (std::vector<std::string>{"Orders"}));
  EXPECT_EQ(c.replace_start, 5u);
  EXPECT_EQ(c.replace_length, 2);
  // Only the names that fit the buffer.
  c = complete("from ", fx.provider(), 128, 16);
  // The first two names hold 5 + 9 = 14 letters, so the 6 of Orders no longer fit in 16. The list
  // ends there without an error.
  EXPECT_EQ(c.texts, (std::vector<std::string>{"alpha", "customers"}));
  // With no provider there are no names to offer, and no keyword takes their place after "from ".
  c = complete("from ", nullptr);
  EXPECT_TRUE(c.texts.empty());
}

TEST(Completion, PrefixAndReplaceSpan) {
  Completed c = complete("from t wh");
  EXPECT_TRUE(has(c.texts, "where"));
  // Every candidate has to continue the typed prefix, not merely contain it.
  for (const std::string& t : c.texts) EXPECT_EQ(t.substr(0, 2), "wh");
  EXPECT_EQ(c.replace_start, 7u);
  EXPECT_EQ(c.replace_length, 2);
  // The whole word is replaced, also the part behind the cursor.
  c = complete("from t wh|ere [a > 1]");
  EXPECT_TRUE(has(c.texts, "where"));
  // The span starts at the word, not at the cursor: the cursor is at 9, the word covers 7 to 12,
  // and accepting "where" must not leave "ere" behind.
  EXPECT_EQ(c.replace_start, 7u);
  EXPECT_EQ(c.replace_length, 5);
  // A complete word that is the only candidate left: nothing to add.
  EXPECT_TRUE(complete("from t where").texts.empty());
  // Letter case of the prefix does not matter; an exact match comes first.
  c = complete("from t WH");
  EXPECT_TRUE(has(c.texts, "where"));
  c = complete("from t take 5 sk");
  // The number has been read as the argument of take, so the prefix is matched against what may
  // follow it, and a single candidate remains.
  EXPECT_EQ(c.texts.size(), 1u);
}

TEST(Completion, InsideLiteralsNothing) {
  // The cursor sits in a string, in a comment and in a hex literal. None of them is code to
  // complete, so the span must be empty too.
  for (const char* text : {"from t where [a = \"ab|c\"]", "from t ; a com|ment", "from t where [b = x\"0|1\"]"}) {
    Completed c = complete(text);
    EXPECT_TRUE(c.texts.empty()) << text;
    EXPECT_EQ(c.replace_length, 0) << text;
  }
}

TEST(Completion, LaterStatementsAndTransactions) {
  SchemaFixture fx(kSchema);
  // The statement that reaches the cursor is the one completed.
  Completed c = complete("from a\nfrom b\nfrom ", fx.provider());
  // The two finished statements above must not influence the third, where a table name is due.
  EXPECT_EQ(c.texts.front(), "alpha");
  c = complete("from a\nfrom b where [x > 1]\nfrom c wh");
  EXPECT_TRUE(has(c.texts, "where"));
  // The cursor ends the line of the second statement. Its own verbs are offered, and the statement
  // below does not disturb them.
  c = complete("from a\n\nfrom b |\nfrom c");
  EXPECT_TRUE(has(c.texts, "where"));
  EXPECT_TRUE(has(c.texts, "sort"));
  // On a line of its own below a statement, its verbs may still follow.
  c = complete("from a\n|\nfrom c");
  EXPECT_TRUE(has(c.texts, "where"));
  // The where block is closed, so the indented line continues the same statement and "so" narrows
  // its verbs to one.
  c = complete("from a\n  where [x > 1]\n  so");
  EXPECT_EQ(c.texts, (std::vector<std::string>{"sort"}));
  c = complete("table/drop a\n|");
  // After table/drop the next line can begin a new statement, hence "from" is a candidate.
  EXPECT_TRUE(has(c.texts, "from"));
  // After a broken line the next line completes.
  c = complete("from a where [\nfrom ", fx.provider());
  // The open bracket is still unclosed, so the second line belongs to the block and must not
  // complete as a fresh statement. Either no candidates or a list that does not begin with a table
  // name passes.
  EXPECT_TRUE(c.texts.empty() || c.texts.front() != "alpha");
  c = complete("from a wher x\nfrom ", fx.provider());
  // Here the broken line leaves no bracket open, and the line break is enough to recover.
  EXPECT_EQ(c.texts.front(), "alpha");
  // A second transaction is parsed alone.
  c = complete("from a where [\n\n;;\n\nfrom ", fx.provider());
  // The unclosed bracket stops at the ";;" line, unlike in the case above without a separator.
  EXPECT_EQ(c.texts.front(), "alpha");
}

TEST(Completion, PreviewPrefix) {
  SchemaFixture fx(kSchema);
  EXPECT_EQ(complete("preview from ", fx.provider()).texts.front(), "alpha");
  EXPECT_TRUE(has(complete("preview ").texts, "from"));
  EXPECT_TRUE(has(complete("  preview\nfrom t ").texts, "where"));
  Completed c = complete("preview from t wh");
  // Offsets count from the start of the whole text, with the prefix included: "preview " takes 8,
  // "from t " takes 7, so "wh" starts at 15.
  EXPECT_EQ(c.replace_start, 15u);
  // The length covers the word and the blanks around it: 7 letters and one space give 8. The word
  // must be lower case and stand alone, so "Preview" and "previews" give 0.
  EXPECT_EQ(preview_prefix_length("preview from t", 14), 8u);
  EXPECT_EQ(preview_prefix_length("Preview from t", 14), 0u);
  EXPECT_EQ(preview_prefix_length("previews", 8), 0u);
  EXPECT_EQ(preview_prefix_length(" preview", 8), 8u);
}

TEST(Completion, CapacityLimits) {
  Completed full = complete("");
  // Guards the iterator arithmetic below, which needs at least three candidates.
  ASSERT_GT(full.texts.size(), 3u);
  Completed few = complete("", nullptr, 3);
  // A smaller capacity cuts the tail of the list; it must not change the choice or order of what
  // remains.
  EXPECT_EQ(few.texts, std::vector<std::string>(full.texts.begin(), full.texts.begin() + 3));
}

TEST(ExpectedText, Table) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"from ", "table name"},
      {"from t ", "next verb: where / sort / show / group / reduce \xE2\x80\xA6"},
      {"",
       "start: from <table> / delete / change / into / insert / table/\xE2\x80\xA6 / view/\xE2\x80\xA6 / watch/\xE2\x80\xA6"},
      {"table/", "table command: /create /extend /remove /rename /drop /link /fill /list /all /system /info"},
      {"view/", "view command: /create /drop /rename /list /info"},
      {"from t follow ", "relation to follow"},
      {"from t where [", "value: column, literal, function, or keyword"},
      {"from t sort [a ", "sort key: column, then asc / desc"},
      {"from t reduce [", "aggregate: count / sum / min / max / avg"},
      {"from t take ", "a number"},
      {"from t where [a = \"x|\"]", ""},
      {"preview from ", "table name"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // The '|' marks the cursor and is removed before the call; without one the cursor is at the
    // end.
    size_t cursor = text.find('|');
    if (cursor == std::string::npos) {
      cursor = text.size();
    } else {
      text.erase(cursor, 1);
    }
    char buf[256];
    size_t n = expected_text_at_cursor(text.data(), text.size(), static_cast<uint32_t>(cursor), buf, sizeof(buf));
    EXPECT_STREQ(buf, c.expected) << c.text;
    EXPECT_EQ(n, std::strlen(c.expected));
  }
  char small[5];
  // The result counts the characters written, not those wanted: five bytes hold "tabl" and the
  // NUL. A null buffer therefore gives 0 and cannot be used to ask for the size.
  EXPECT_EQ(expected_text_at_cursor("from ", 5, 5, small, sizeof(small)), 4u);
  EXPECT_STREQ(small, "tabl");
  EXPECT_EQ(expected_text_at_cursor("from ", 5, 5, nullptr, 0), 0u);
}

TEST(ExpectedText, DescribeRules) {
  ExpectedSet s{};
  EXPECT_STREQ(describe_expected(s), "");
  // The fields are added and not cleared, so each check shows that the newest one outranks those
  // set before it. The order from weakest is word, open_paren, open_bracket, string, number,
  // keywords.
  s.word = true;
  EXPECT_STREQ(describe_expected(s), "a name");
  s.open_paren = true;
  EXPECT_STREQ(describe_expected(s), "( \xE2\x80\xA6 )");
  s.open_bracket = true;
  EXPECT_STREQ(describe_expected(s), "block: [ \xE2\x80\xA6 ]");
  s.string = true;
  EXPECT_STREQ(describe_expected(s), "a quoted string");
  s.number = true;
  EXPECT_STREQ(describe_expected(s), "a number");
  s.keywords[0] = "asc";
  s.keyword_count = 1;
  EXPECT_STREQ(describe_expected(s), "one of the highlighted keywords");
  s.name_kind = 2;
  // Clearing the keywords means name_kind is shown to win over number and the weaker fields, but
  // is not compared with keywords.
  s.keyword_count = 0;
  EXPECT_STREQ(describe_expected(s), "column name");
}

TEST(CollectCompletions, HostRecords) {
  SchemaFixture fx(kSchema);
  std::vector<CompletionItem> items(200);
  // Start values that no call should return, so an output left unwritten is noticed.
  int32_t rs = -9, rl = -9;
  // Null items are accepted when the capacity is 0, and the span is still written: empty, at the
  // cursor.
  EXPECT_EQ(collect_completions(nullptr, "from t", 6, 3, nullptr, 0, &rs, &rl), 0);
  EXPECT_EQ(rs, 3);
  EXPECT_EQ(rl, 0);
  // A null text with a length, a negative capacity, and null items with a capacity above 0 are
  // argument errors, returned as a negative number instead of a count.
  EXPECT_EQ(collect_completions(nullptr, nullptr, 5, 0, items.data(), 10, &rs, &rl), -10001);
  EXPECT_EQ(collect_completions(nullptr, "x", 1, 0, items.data(), -1, &rs, &rl), -10001);
  EXPECT_EQ(collect_completions(nullptr, "x", 1, 0, nullptr, 1, &rs, &rl), -10001);
  // A length of -1 takes the text up to its NUL, and the cursor 100 is brought back to the end at
  // 7. That gives the same span as an exact call: start 5, length 2.
  int32_t n = collect_completions(fx.provider(), "from or", -1, 100, items.data(), 200, &rs, &rl);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(items[0].label, "Orders");
  EXPECT_STREQ(items[0].insert_text, "Orders");
  EXPECT_STREQ(items[0].detail, "table");
  EXPECT_EQ(items[0].kind, 3);
  EXPECT_EQ(items[0].reserved_number, -1);
  EXPECT_EQ(items[0].glued, 0);
  EXPECT_EQ(rs, 5);
  EXPECT_EQ(rl, 2);
  n = collect_completions(nullptr, "", 0, 0, items.data(), 1000, &rs, &rl);
  EXPECT_GT(n, 0);
  // The count stays within 128 even though the capacity passed is 1000.
  EXPECT_LE(n, 128);
}

TEST(Completion, ThreadsAgree) {
  SchemaFixture fx(kSchema);
  const char* texts[] = {"", "from ", "from t wh", "from t where [a > 1] sort [a ", "table/", "from a\nfrom b |"};
  std::vector<std::vector<std::string>> expected;
  // The expected lists are computed on one thread before the others start, and afterwards are only
  // read.
  for (const char* t : texts) expected.push_back(complete(t, fx.provider()).texts);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    // k is captured by value because the loop changes it. Each thread writes only its own slot of
    // mismatches, so no lock is needed.
    threads.emplace_back([&, k] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < std::size(texts); ++i) {
          if (complete(texts[i], fx.provider()).texts != expected[i]) ++mismatches[k];
        }
      }
    });
  }
  // Joining comes before the counts are read and before the captured locals go away.
  for (auto& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace zeq::test
