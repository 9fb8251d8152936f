#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lang_test_util.h"

namespace zeq::test {
namespace {

using Words = std::vector<std::string>;

TEST(Completion, FirstWordOfAStatement) {
  Completion c = complete_at_end("");
  EXPECT_EQ(c.keywords, (Words{"insert", "table", "view", "report", "routine", "watch", "index", "database", "delete",
                               "change", "into", "diff", "from"}));
}

TEST(Completion, VerbsOnTheSameLineAndOnAContinuationLine) {
  EXPECT_EQ(complete_at_end("from orders ").keywords,
            (Words{"where", "sort", "take", "show", "follow", "with", "attach", "reduce", "append", "group"}));
  EXPECT_EQ(complete_at_end("from orders\n  ").keywords,
            (Words{"where", "sort", "take", "show", "follow", "with", "attach", "append", "reduce", "group"}));
}

TEST(Completion, TableNameAfterFrom) {
  Completion c = complete_at_end("from ");
  EXPECT_TRUE(c.keywords.empty());
  EXPECT_TRUE(c.expected.word);
  EXPECT_EQ(c.expected.name_kind, static_cast<uint8_t>(NameKind::table));
}

TEST(Completion, AfterAnOperand) {
  Completion c = complete_at_end("from t where [a ");
  ASSERT_GE(c.keywords.size(), 12u);
  EXPECT_EQ(Words(c.keywords.begin(), c.keywords.begin() + 12),
            (Words{"between", "within", "near", "inside", "in", "not", "and", "or", "true", "false", "none",
                   "either"}));
  EXPECT_EQ(c.keywords.back(), "variance");
  EXPECT_TRUE(c.expected.close_bracket);
}

TEST(Completion, WordCutAtTheCursor) {
  std::string_view text = "from t where [a = 1]";
  Completion c;
  run_completion(text, 9, &c);  // "from t wh|ere"
  EXPECT_EQ(c.cursor.word_start, 7u);
  EXPECT_EQ(c.cursor.word_end, 12u);
  EXPECT_EQ(c.keywords,
            (Words{"where", "sort", "take", "show", "follow", "with", "attach", "reduce", "append", "group"}));
}

TEST(Completion, InsideAStringTheWordIsEmpty) {
  std::string_view text = "from t where [a = \"abc\"]";
  Completion c;
  run_completion(text, 20, &c);
  EXPECT_EQ(c.cursor.word_start, 20u);
  EXPECT_EQ(c.cursor.word_end, 20u);
}

TEST(Completion, SortDirectionAndTake) {
  Words sort = complete_at_end("from t sort [a ").keywords;
  ASSERT_GE(sort.size(), 2u);
  EXPECT_EQ(Words(sort.end() - 2, sort.end()), (Words{"asc", "desc"}));
  Completion take = complete_at_end("from t take ");
  EXPECT_TRUE(take.expected.number);
  EXPECT_EQ(complete_at_end("from t take 5 ").keywords[0], "skip");
}

TEST(Completion, KeywordsAreKeptOnceAndAtMost96) {
  ExpectedSet e{};
  CompletionCursor cc{};
  cc.expected = &e;
  completion_hooks_begin(&cc);
  record_expected_keyword("from");
  std::string copy = "from";
  record_expected_keyword(copy.c_str());
  EXPECT_EQ(e.keyword_count, 1u);
  static std::vector<std::string> words;
  words.clear();
  for (int i = 0; i < 100; ++i) words.push_back("w" + std::to_string(i));
  for (const std::string& w : words) record_expected_keyword(w.c_str());
  EXPECT_EQ(e.keyword_count, 96u);
  EXPECT_STREQ(e.keywords[95], "w94");
  completion_hooks_end();
}

TEST(Completion, PlainParsesSeeNoHooks) {
  // Outside a completion parse keyword tests only compare.
  Outcome o = parse_text("from t where [a = 1]");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(completion_hooks().active_cursor, nullptr);
}

// The hooks are per thread: a completion parse on one thread neither sees nor
// disturbs one that is half-way on another.
TEST(Completion, HooksArePerThread) {
  Completion alone_a = complete_at_end("from orders ");
  Completion alone_b = complete_at_end("");
  std::atomic<int> stage{0};
  Completion a;
  std::string_view text_a = "from orders ";
  std::thread first([&] {
    a.expected = ExpectedSet{};
    a.cursor = CompletionCursor{};
    a.cursor.text = text_a.data();
    a.cursor.size = static_cast<uint32_t>(text_a.size());
    a.cursor.cursor_offset = a.cursor.size;
    a.cursor.expected = &a.expected;
    completion_hooks_begin(&a.cursor);
    Parser p;
    parser_setup(&p, text_a.data(), text_a.size());
    p.completion = &a.cursor;
    parser_start(&p);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    Statement st;
    parse_statement(&p, &st);
    free_statement(&st);
    completion_hooks_end();
  });
  Completion b;
  std::thread second([&] {
    while (stage.load() != 1) std::this_thread::yield();
    run_completion("", 0, &b);
    Outcome plain = parse_text("from t where [a = 1]");
    EXPECT_TRUE(plain.ok);
    stage = 2;
  });
  first.join();
  second.join();
  a.keywords.clear();
  for (uint32_t i = 0; i < a.expected.keyword_count; ++i) a.keywords.push_back(a.expected.keywords[i]);
  EXPECT_EQ(a.keywords, alone_a.keywords);
  EXPECT_EQ(b.keywords, alone_b.keywords);
}

}  // namespace
}  // namespace zeq::test
