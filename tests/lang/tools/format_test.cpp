// The canonical formatter: input and output pairs, the layout rules, and the
// invariants over the corpus (read-back, idempotence, sizing).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/ast_alloc.h"
#include "corpus.h"
#include "lang/tools/format.h"
#include "support/ast_hooks.h"

namespace zeq::test {
namespace {

// Tests the formatter from whole texts down to its single layout rules. fmt() asks for the size,
// formats into a buffer of that size and returns a Formatted with the code, text and length, which
// the text tests compare with expected output or feed back in. The rule tests instead build a
// TokenTable and query it by token index; each table has to be freed after use. Corpus, nesting,
// refused memory and threads are covered as well.
struct Formatted {
  ErrorCode code;
  std::string text;
  uint32_t length;
};

// Formats in two calls: a null buffer yields the length, then a buffer one byte larger takes the
// text and its NUL. An error in either call returns its code with an empty text.
Formatted fmt(std::string_view text, uint32_t width = 120, bool keep = false) {
  FormatOptions o;
  o.width = width;
  o.keep_breaks = keep;
  FormatResult sized = format_text(text.data(), text.size(), o, nullptr, 0);
  if (sized.code != ErrorCode::none) return {sized.code, "", 0};
  // The filler is not zero, so a NUL that the formatter failed to write is caught below.
  std::string out(sized.length + 1, '\x7f');
  FormatResult r = format_text(text.data(), text.size(), o, out.data(), out.size());
  if (r.code != ErrorCode::none) return {r.code, "", 0};
  EXPECT_EQ(r.length, sized.length) << text;
  EXPECT_EQ(out[r.length], '\0');
  out.resize(r.length);
  return {r.code, out, r.length};
}

TEST(Format, Pairs) {
  struct Case {
    const char* in;
    const char* out;
    uint32_t width;
    bool keep;
  };
  // Two conditions side by side open their block even at width 120, while the same two joined by
  // "and" stay on one line. The 21 names of the show case open too, packed in rows of 11 and 10.
  // With keep set, a break before where survives although the statement would fit on one line.
  const Case cases[] = {
      {"from a\nfrom b", "from a\n\nfrom b\n", 120, false},
      {"\n\n\nfrom a\n\n\n\nfrom b\n\n\n", "from a\n\nfrom b\n", 120, false},
      {"; above\nfrom a\n; below\nfrom b", "; above\nfrom a\n\n; below\nfrom b\n", 120, false},
      {"from a\n\n;;  ; done  \n\nfrom b", "from a\n\n;;  ; done\n\nfrom b\n", 120, false},
      {"from t where [b = x\"0AFF\" or s = \"Ab\\tC\"]", "from t where [b = x\"0aff\" or s = \"Ab\\tC\"]\n", 120,
       false},
      {"from  t   where[a>1]", "from t where [a > 1]\n", 120, false},
      {"from a\r\nfrom b\r\n", "from a\n\nfrom b\n", 120, false},
      {"preview   from t", "preview from t\n", 120, false},
      {"from orders where [total > 100 and status = \"open\"] sort [total desc] take 10",
       "from orders where [total > 100 and status = \"open\"] sort [total desc] take 10\n", 120, false},
      {"from orders where [total > 100 status = \"open\"] sort [total desc] take 10",
       "from orders\n  where [\n    total > 100\n    status = \"open\"\n  ]\n  sort [total desc]\n  take 10\n", 120,
       false},
      {"table/create people [name: text born: date]", "table/create people [\n  name: text\n  born: date\n]\n", 120,
       false},
      {"from t show [a b c d e f g h i j k l m n o p q r s t u]",
       "from t\n  show [\n    a b c d e f g h i j k\n    l m n o p q r s t u\n  ]\n", 120, false},
      {"from t where [a > 1 b > 2]", "from t\n  where [\n    a > 1\n    b > 2\n  ]\n", 0, false},
      {"from t\n; between\n  where [a > 1]", "from t\n  ; between\n  where [a > 1]\n", 120, false},
      {"from t where [a > 1] ; end\nfrom u", "from t where [a > 1] ; end\n\nfrom u\n", 120, false},
      {"from t\nwhere [x > 1]", "from t\n  where [x > 1]\n", 120, true},
      {"from t\nwhere [x > 1 y < 2]", "from t\n  where [\n    x > 1\n    y < 2\n  ]\n", 120, true},
      {"from t sort [a asc]", "from t\n  sort [\n    a asc\n  ]\n", 10, false},
      {"insert t [[a: 1] [a: 2]]", "insert t [\n  [a: 1]\n  [a: 2]\n]\n", 120, false},
      {"insert t [a: 1]", "insert t [a: 1]\n", 120, false},
      // No layout reads back (a comment would swallow the rest of its line):
      // the statement stays as written.
      {"from u where [\nfrom ; c\n 2]", "from u where [\nfrom ; c\n 2]\n", 0, false},
      {"from t show [c: a / b d: -1 e: x - 1 f: x * -1 g: -(x)]",
       "from t\n  show [\n    c: a / b\n    d: -1\n    e: x - 1\n    f: x * -1\n    g: - (x)\n  ]\n", 120, false},
      // A verb-like word of a write must not start a line of its own.
      {"change/all t [a: a + 1] from t where [x in [1, 2]] sort [a asc]",
       "change/all t [a: a + 1] from t where [x in [1, 2]] sort [a asc]\n", 24, false},
      {"from t show/unique [n: count(x)] with/any orders [a > 1]",
       "from t show/unique [n: count(x)] with/any orders [a > 1]\n", 120, false},
  };
  for (const Case& c : cases) {
    Formatted f = fmt(c.in, c.width, c.keep);
    EXPECT_EQ(f.code, ErrorCode::none) << c.in;
    EXPECT_EQ(f.text, c.out) << c.in;
  }
}

TEST(Format, Failures) {
  // The prefix alone lacks its statement, which is incomplete rather than malformed.
  EXPECT_EQ(fmt("preview").code, ErrorCode::incomplete_input);
  EXPECT_EQ(fmt("  preview  \n").code, ErrorCode::incomplete_input);
  // preview covers exactly one statement, so a second one is refused.
  EXPECT_EQ(fmt("preview from a\nfrom b").code, ErrorCode::malformed_input);
  // The formatter answers with the general code; diagnose_text gives not_equal_spelling for the
  // same text.
  EXPECT_EQ(fmt("from t where [a <> 1]").code, ErrorCode::malformed_input);
  EXPECT_EQ(fmt("from t where").code, ErrorCode::incomplete_input);
  EXPECT_EQ(fmt("Preview from t").code, ErrorCode::malformed_input);
}

TEST(Format, Buffers) {
  char one[1] = {'x'};
  FormatResult r = format_text("", 0, FormatOptions{}, one, 1);
  EXPECT_EQ(r.code, ErrorCode::none);
  // Empty text formats to nothing, without the final newline, yet the NUL is still written.
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(one[0], '\0');
  const std::string text = "from t where [a > 1]";
  r = format_text(text.data(), text.size(), FormatOptions{}, nullptr, 0);
  // The text is already in canonical form, so only the newline is added. The length leaves out the
  // NUL.
  ASSERT_EQ(r.length, text.size() + 1);
  std::string exact(r.length, '#');
  r = format_text(text.data(), text.size(), FormatOptions{}, exact.data(), exact.size());
  EXPECT_EQ(r.length, text.size() + 1);
  EXPECT_EQ(exact, text + "\n");  // no NUL: no room
  char small[10];
  // A buffer that is too small is filled to its last byte, with no NUL, and the length is still
  // the full 21. Callers must compare it with their capacity before using the text.
  r = format_text(text.data(), text.size(), FormatOptions{}, small, sizeof(small));
  EXPECT_EQ(r.length, text.size() + 1);
  EXPECT_EQ(std::string(small, 10), text.substr(0, 10));
}

TEST(Format, LongViewKeptAsWritten) {
  std::string body = "from t where [a > 1 s = \"" + std::string(9000, 'x') + "\"]";
  std::string text = "view/create   view_v  [" + body + "]";
  Formatted f = fmt(text);
  ASSERT_EQ(f.code, ErrorCode::none);
  // The extra blanks around view_v remain and only the final newline is added, although shorter
  // statements have their spacing normalised.
  EXPECT_EQ(f.text, text + "\n");
}

TEST(Format, CorpusInvariants) {
  const auto& corpus = parser_corpus();
  // Without this floor, a corpus that came out nearly empty would let the loops pass while
  // checking almost nothing.
  ASSERT_GT(corpus.size(), 200u);
  for (const std::string& text : corpus) {
    bool failed = false;
    size_t count = list_tokens(text.data(), text.size(), nullptr, 0, false, &failed);
    // One entry more than counted, so the second call has room to show a surplus token.
    std::vector<ListedToken> all(count + 1);
    EXPECT_EQ(list_tokens(text.data(), text.size(), all.data(), all.size(), false, &failed), count) << text;
    for (uint32_t width : {120u, 0u, 24u}) {
      for (bool keep : {false, true}) {
        Formatted a = fmt(text, width, keep);
        ASSERT_EQ(a.code, ErrorCode::none) << width << keep << "\n" << text;
        // Formatting the result again must change nothing. As fmt() returns an empty text on an
        // error, this also catches output that no longer parses.
        Formatted b = fmt(a.text, width, keep);
        EXPECT_EQ(b.text, a.text) << "not idempotent at width " << width << keep << "\n" << text;
      }
    }
  }
}

// The formatter decides roles only when a rule asks; decided, they are the
// listing's roles.
TEST(Format, DeferredRolesAreTheListingsRoles) {
  for (const std::string& text : parser_corpus()) {
    TokenTable t;
    ASSERT_EQ(build_token_table(text.data(), text.size(), 0, &t), ErrorCode::none);
    bool failed = false;
    std::vector<ListedToken> full(t.count + 1);
    // The fifth argument is true here, unlike in the corpus test, because the roles of this
    // listing are the reference.
    ASSERT_EQ(list_tokens(text.data(), text.size(), full.data(), full.size(), true, &failed), t.count);
    for (uint32_t i = 0; i < t.count; ++i) {
      // Called for its effect on the table: asking settles the role of the word, which the next
      // line reads. The answer itself is not needed.
      if (t.tokens[i].kind == static_cast<uint8_t>(LexTokenKind::word)) is_keyword_word(t, i);
      EXPECT_EQ(t.tokens[i].role, full[i].role) << i << "\n" << text;
    }
    EXPECT_FALSE(t.role_failed);
    free_token_table(&t);
  }
}

TEST(Format, NestingAtTheCap) {
  std::string deep = "from t where [x = ";
  for (int i = 0; i < 990; ++i) deep += "(";
  deep += "1";
  for (int i = 0; i < 990; ++i) deep += ")";
  // A second condition beside the first makes the where block open, so the deep expression passes
  // through the multi-line layout.
  deep += " y > 2]";
  Diagnostic d;
  // Makes sure that the parser accepts this depth, so a failure below comes from the formatter.
  ASSERT_FALSE(diagnose_text(deep.data(), deep.size(), &d, true));
  Formatted f = fmt(deep, 40);
  EXPECT_EQ(f.code, ErrorCode::none);
  // Formats the same depth on the stack of a new thread, with width 0 and kept breaks. The
  // immediate join keeps the captured text alive.
  std::thread small_stack_free([&] { EXPECT_EQ(fmt(deep, 0, true).code, ErrorCode::none); });
  small_stack_free.join();
}

// Sub-queries in show items, nested as deep as the parser allows: every
// level opens, so the layout recurses once per level.
TEST(Format, OpenedBlocksAtTheNestingCap) {
  // nested(1) is "from t show [x: a in [from t]]"; each further level wraps the whole once more.
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "from t show [x: a in [";
    s += "from t";
    for (int i = 0; i < n; ++i) s += "]]";
    return s;
  };
  int deepest = 300;
  Diagnostic d;
  while (!diagnose_text(nested(deepest + 1).data(), nested(deepest + 1).size(), &d, true)) ++deepest;
  // The loop above stops at the first depth that is refused. It must be refused for its size;
  // another error would mean that the generated text is wrong.
  ASSERT_EQ(d.code, ErrorCode::too_large);
  const std::string text = nested(deepest);
  Formatted f = fmt(text, 5);
  ASSERT_EQ(f.code, ErrorCode::none);
  // Each level indents by 6: show by 2, its item by 4 and the inner statement by 6. The innermost
  // "from t" therefore has 6 * deepest spaces, 1800 for a depth of 300.
  EXPECT_NE(f.text.find("\n" + std::string(6 * deepest, ' ') + "from t\n"), std::string::npos);
  const std::string shallow = nested(60);
  FormatResult r = layout_json(shallow.data(), shallow.size(), nullptr, 0);
  EXPECT_EQ(r.code, ErrorCode::none);
}

TEST(Format, EveryRefusalGives40002) {
  const std::string text =
      "from t where [a > 1 b in [from u show [id]]] show [x: a * 2]\n\n;;\n\ntable/create q [a: text]";
  // Allocated before the run, so that the output buffer is not among the requests being refused.
  std::string out(4096, '\0');
  const testing::RefusalRun run = testing::refuse_each_ask(20000, [&](uint64_t n, testing::CountingHooks& hooks) {
    FormatResult r = format_text(text.data(), text.size(), FormatOptions{}, out.data(), out.size());
    // Once a request was refused, the call has to report it and may not return success with
    // partial text. A run that never reaches the refusal must succeed.
    if (hooks.refusal_reached()) EXPECT_EQ(r.code, ErrorCode::out_of_memory) << n;
    else EXPECT_EQ(r.code, ErrorCode::none);
    return true;
  });
  EXPECT_TRUE(run.finished);
}

TEST(LayoutRules, SpacingAndBlocks) {
  // ASSERT_EQ can be used only in a function returning void, so the table is handed out through
  // the pointer.
  auto table = [](const std::string& text, TokenTable* t) {
    ASSERT_EQ(build_token_table(text.data(), text.size(), 0, t), ErrorCode::none);
  };
  TokenTable t;
  std::string s = "table/create x";
  table(s, &t);
  // The tokens are table, /, create and x, numbered from 0. The slash binds on both sides; only
  // the name after create is set apart.
  EXPECT_FALSE(needs_space(t, 0, 1));
  EXPECT_FALSE(needs_space(t, 1, 2));
  EXPECT_TRUE(needs_space(t, 2, 3));
  free_token_table(&t);
  s = "table/drop t";
  table(s, &t);
  EXPECT_EQ(statement_style(t, 0, t.count), 0);
  free_token_table(&t);

  s = "table/create t [a: text unique [a] index [a: equal] defrag [a desc]]";
  table(s, &t);
  EXPECT_EQ(statement_style(t, 0, t.count), 2);
  std::vector<BlockKind> kinds;
  for (uint32_t i = 0; i < t.count; ++i) {
    // Opening brackets are visited in text order, so kinds lists the outer block first, then those
    // of unique, index and defrag.
    if (t.tokens[i].kind == static_cast<uint8_t>(LexTokenKind::open_bracket)) kinds.push_back(block_kind(t, i, 0));
  }
  EXPECT_EQ(kinds, (std::vector<BlockKind>{BlockKind::table_definition, BlockKind::plain, BlockKind::index_marks,
                                           BlockKind::sort_keys}));
  // Token 4 is the outer bracket and partner gives the index of its closing one. A nested block
  // belongs to its item, so the count is 4: the column, unique, index and defrag.
  EXPECT_EQ(count_block_items(t, 4, t.partner[4], 0), 4);
  free_token_table(&t);

  struct Items {
    const char* text;
    int64_t items;
  };
  // Items are counted without separators, so operators decide what belongs together: "a + b d" is
  // "a + b" and "d", and "not x y" is "not x" and "y". In sort, a direction belongs to the key
  // before it.
  const Items items[] = {{"from t show [x not in [1 2]]", 1},
                         {"from t show [not x y]", 2},
                         {"from t show [a b]", 2},
                         {"from t show [f(x) y]", 2},
                         {"from t show [a + b d]", 2},
                         {"from t show []", 0},
                         {"from t sort [name desc born asc]", 2}};
  for (const Items& it : items) {
    s = it.text;
    table(s, &t);
    EXPECT_EQ(count_block_items(t, 3, t.partner[3], 0), it.items) << it.text;
    free_token_table(&t);
  }

  s = "from t where [a > 1] with/any orders.customer [b] with [c]";
  table(s, &t);
  std::vector<bool> conditions;
  for (uint32_t i = 0; i < t.count; ++i) {
    if (t.tokens[i].kind == static_cast<uint8_t>(LexTokenKind::open_bracket))
      conditions.push_back(is_condition_block(t, i));
  }
  // The blocks after where and with/any hold conditions, the latter also behind a dotted path; the
  // block after a plain with does not.
  EXPECT_EQ(conditions, (std::vector<bool>{true, true, false}));
  free_token_table(&t);

  // A show block needs to open at 21 items, not at 20.
  for (int n : {20, 21}) {
    s = "from t show [";
    for (int i = 0; i < n; ++i) s += "a ";
    s += "]";
    table(s, &t);
    EXPECT_EQ(block_must_open(t, 3, 0, true), n == 21);
    free_token_table(&t);
  }
  // Its only spaced pair as the last item: it need not open when allowed.
  s = "from t show [a b c: a + b]";
  table(s, &t);
  EXPECT_FALSE(block_must_open(t, 3, 0, true));
  // The same block must open once the last argument no longer permits the exception for the last
  // item.
  EXPECT_TRUE(block_must_open(t, 3, 0, false));
  free_token_table(&t);
  s = "from t where [a > 1 ; why\n b]";
  table(s, &t);
  // A comment inside the block does not make this rule demand opening, even with two items.
  EXPECT_FALSE(block_must_open(t, 3, 0, true));
  free_token_table(&t);
}

TEST(Format, ThreadsAgree) {
  const auto& corpus = parser_corpus();
  std::vector<std::string> expected;
  // The corpus is built here, before the threads start. Up to 100 texts are formatted in turn as
  // the reference.
  for (size_t i = 0; i < corpus.size() && i < 100; ++i) expected.push_back(fmt(corpus[i]).text);
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (size_t i = 0; i < expected.size(); ++i) {
        // Each thread adds only to its own slot of bad, which is read after the join.
        if (fmt(corpus[i]).text != expected[i]) ++bad[k];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace zeq::test
