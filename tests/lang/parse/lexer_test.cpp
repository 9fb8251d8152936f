/*
 * Runs short texts through the lexer and compares kinds, byte ranges, comments and positions of
 * the tokens. Most cases sit in a table of texts with their expected token lists, which lex_all
 * writes out in a compact form. Offsets are half-open, so touching tokens share a number: the end
 * of one is the start of the next. The other tests look at what that form leaves out, namely
 * comments attached to tokens, lines and columns, and whether the cursor lies in a string or
 * comment.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "lang/parse/lexer.h"

namespace zeq {
namespace {

// "kind[start,end]" per token up to the end; errors as "eCODE[start,end]".
std::string lex_all(std::string_view text, bool comments = false) {
  Lexer lx;
  lexer_init(&lx, text.data(), static_cast<uint32_t>(text.size()));
  // Set after lexer_init and before the first token, so it holds for the whole text.
  lx.comments_as_tokens = comments;
  std::string out;
  // Stops after 1000 tokens, so a lexer that fails to move forward gives a wrong list instead of a
  // test that hangs.
  for (int guard = 0; guard < 1000; ++guard) {
    LexToken t = lex_next_token(&lx);
    if (t.kind == LexTokenKind::end) break;
    if (!out.empty()) out += " ";
    if (t.kind == LexTokenKind::error) {
      out += "e" + std::to_string(static_cast<int>(t.error));
    } else if (t.kind == LexTokenKind::newline) {
      out += "nl";
    } else if (t.kind == LexTokenKind::open_bracket || t.kind == LexTokenKind::close_bracket ||
               t.kind == LexTokenKind::open_paren || t.kind == LexTokenKind::close_paren ||
               t.kind == LexTokenKind::slash || t.kind == LexTokenKind::dot || t.kind == LexTokenKind::colon ||
               t.kind == LexTokenKind::comma || token_is_operator(t.kind)) {
      // Brackets, operators and other punctuation are shown by their source text; the table can
      // then tell <= from >=, which share the kind name operator.
      out += std::string(t.text, static_cast<size_t>(t.length));
    } else {
      out += token_kind_name(t.kind);
    }
    out += "[" + std::to_string(t.start_offset) + "," + std::to_string(t.end_offset) + "]";
  }
  return out;
}

struct LexCase {
  const char* text;
  const char* tokens;
};

// A malformed text must still give tokens that cover it: 90mx becomes an error for 90 and the word
// mx. Line ends, blank lines and comment lines merge into one newline token, as in nl[2,23]. A ;;
// acts as a separator if blank lines surround it or the text begins with it; a missing blank line
// gives 12109, and after other text on its line it opens a comment.
const LexCase kCases[] = {
    {"", ""},
    {"  \n\n \t; only a comment\n", "nl[2,23]"},
    {"from t", "word[0,4] word[5,6]"},
    // Numbers.
    {"1_000_000", "int[0,9]"},
    {"1_000.000_5", "decimal[0,11]"},
    {"1__0", "int[0,1] e10005[1,2] e10005[2,3] int[3,4]"},
    {"007", "int[0,3]"},
    {"1e5 1E-3 1e", "decimal[0,3] decimal[4,8] e10005[9,11]"},
    {".5", ".[0,1] int[1,2]"},
    {"5x 5D", "e10005[0,2] e10005[3,5]"},
    // Intervals.
    {"90m 5d 2h 7s", "interval[0,3] interval[4,6] interval[7,9] interval[10,12]"},
    {"90M 3q 2w 1y", "e82301[0,3] e82301[4,6] e82301[7,9] e82301[10,12]"},
    {"90mx", "e10005[0,2] word[2,4]"},
    {"90m_", "e10005[0,2] word[2,4]"},
    {"1.5h", "e10005[0,4]"},
    // Dates, times, datetimes.
    {"2024-01-05", "date[0,10]"},
    {"2024-1-5 2024-01-5 2024-1-05", "e12305[0,8] e12305[9,18] e12305[19,28]"},
    {"2024-123-1", "int[0,4] -[4,5] int[5,8] -[8,9] int[9,10]"},
    {"1_23-01-01", "int[0,4] -[4,5] int[5,7] -[7,8] int[8,10]"},
    {"-2024-01-01", "e10005[0,1] date[1,11]"},
    {"- 2024-01-01", "-[0,1] date[2,12]"},
    {"12:30:00", "time[0,8]"},
    {"12:30", "int[0,2] :[2,3] int[3,5]"},
    {"12:30:00.5", "time[0,8] .[8,9] int[9,10]"},
    {"2024-01-05T10:00:00", "datetime[0,19]"},
    {"2024-01-05T10:00:00.123456789Z", "datetime[0,30]"},
    {"2024-01-05T10:00:00.1234567890Z", "e10005[0,29] e10005[29,31]"},
    {"2024-01-05T10:00:00Zx", "datetime[0,19] word[19,21]"},
    {"2024-01-05T10:00:00+05:30", "datetime[0,25]"},
    {"2024-01-05T10:00:00+05", "datetime[0,19] +[19,20] int[20,22]"},
    {"2024-01-05t10:00:00", "date[0,10] word[10,13] :[13,14] int[14,16] :[16,17] int[17,19]"},
    // Words and names.
    {"is-duplicate drop-cascade a-1", "word[0,12] word[13,25] word[26,29]"},
    {"a--b", "word[0,1] -[1,2] -[2,3] word[3,4]"},
    {"table/create", "word[0,5] /[5,6] word[6,12]"},
    {"_history _1", "system[0,8] e10005[9,10] int[10,11]"},
    {"#q1:a_b # x", "hashtag[0,7] e10005[8,9] word[10,11]"},
    // Strings and blobs.
    {"\"a\\\"b\"", "string[0,6]"},
    {"\"abc\nx", "e12102[0,4] nl[4,5] word[5,6]"},
    {"\"abc\\", "e12102[0,5]"},
    {"x\"0a1b\" X\"0a\"", "blob[0,7] word[8,9] string[9,13]"},
    {"x\"0a", "e12102[0,4]"},
    // Operators and punctuation.
    {"a <> b", "word[0,1] e12110[2,4] word[5,6]"},
    {"<= >= < > = != !", "<=[0,2] >=[3,5] <[6,7] >[8,9] =[10,11] !=[12,14] e10005[15,16]"},
    {"{ }", "e82901[0,1] e82901[2,3]"},
    {"~ \xC3\xA9", "e10005[0,1] e10005[2,3] e10005[3,4]"},
    {"a+b*c%d/e", "word[0,1] +[1,2] word[2,3] *[3,4] word[4,5] %[5,6] word[6,7] /[7,8] word[8,9]"},
    // Separators.
    {"a\n\n;;\n\nb", "word[0,1] nl[1,3] separator[3,5] nl[5,7] word[7,8]"},
    {"from a\n;;\n\nb", "word[0,4] word[5,6] nl[6,7] e12109[7,9] nl[9,11] word[11,12]"},
    {"a\n\n;;\nb", "word[0,1] nl[1,3] e12109[3,5] nl[5,6] word[6,7]"},
    {";; x", "e10005[0,3] word[3,4]"},
    {";;  ; done", "separator[0,10]"},
    {";;\n\nfrom t", "separator[0,2] nl[2,4] word[4,8] word[9,10]"},
    {"x ;; y", "word[0,1]"},
};

TEST(Lexer, TokenTable) {
  for (const LexCase& c : kCases) {
    EXPECT_EQ(lex_all(c.text), c.tokens) << "text: " << c.text;
  }
}

TEST(Lexer, NewlineCarriesTheCommentOfItsLine) {
  std::string_view text = "from t ; note  \n\n\n; second\n  x";
  Lexer lx;
  lexer_init(&lx, text.data(), static_cast<uint32_t>(text.size()));
  lex_next_token(&lx);
  lex_next_token(&lx);
  LexToken nl = lex_next_token(&lx);
  ASSERT_EQ(nl.kind, LexTokenKind::newline);
  // The marker and the spaces around the text are cut off. The later comment, second, is swallowed
  // by the same newline token but does not replace note.
  EXPECT_EQ(std::string(nl.comment, nl.comment_length), "note");
  LexToken x = lex_next_token(&lx);
  // The newline token also takes in the indentation of the next line, so it ends right where x
  // starts.
  EXPECT_EQ(nl.end_offset, x.start_offset);
  // Lines and columns count from 1, and the lines inside the merged newline token are counted as
  // well.
  EXPECT_EQ(x.start_line, 5u);
  EXPECT_EQ(x.start_column, 3u);
}

TEST(Lexer, EndTokenCarriesTheLastComment) {
  std::string_view text = "a ; tail";
  Lexer lx;
  lexer_init(&lx, text.data(), static_cast<uint32_t>(text.size()));
  lex_next_token(&lx);
  LexToken end = lex_next_token(&lx);
  ASSERT_EQ(end.kind, LexTokenKind::end);
  EXPECT_EQ(std::string(end.comment, end.comment_length), "tail");
  // The end token is empty and sits at the length of the text, 8, after the comment it carries.
  EXPECT_EQ(end.start_offset, 8u);
  LexToken again = lex_next_token(&lx);
  EXPECT_EQ(again.kind, LexTokenKind::end);
  // Asking again after the end is allowed and gives another end token, but the comment is handed
  // out once.
  EXPECT_EQ(again.comment, nullptr);
}

TEST(Lexer, CommentsAsTokens) {
  // With comments as tokens, a comment line splits the newline: nl[5,6] and nl[12,13] take the
  // place of a single nl[5,13].
  EXPECT_EQ(lex_all("a ; c\n; line\nb", true), "word[0,1] comment[2,5] nl[5,6] comment[6,12] nl[12,13] word[13,14]");
}

TEST(Lexer, ColumnsCountBytes) {
  std::string_view text = "\"\xC3\xA9\" x";
  Lexer lx;
  lexer_init(&lx, text.data(), static_cast<uint32_t>(text.size()));
  lex_next_token(&lx);
  LexToken x = lex_next_token(&lx);
  // The accented letter takes two bytes, so x is at offset 5 and column 6; counted in characters
  // it would be column 5.
  EXPECT_EQ(x.start_column, 6u);
}

TEST(Lexer, CursorInsideStringOrComment) {
  struct Case {
    const char* text;
    uint32_t cursor;
    bool inside;
  } cases[] = {
      {"a \"xyz\" b", 4, true}, {"a \"xyz\" b", 7, false}, {"a \"xyz", 5, true},
      {"a ; note", 5, true},    {"a ; note", 1, false},
  };
  for (const Case& c : cases) {
    Lexer lx;
    lexer_init(&lx, c.text, static_cast<uint32_t>(std::strlen(c.text)));
    lx.cursor_offset = c.cursor;
    // The flag is set while the tokens are read, so the text is run through to its end before the
    // flag is checked.
    while (lex_next_token(&lx).kind != LexTokenKind::end) {
    }
    EXPECT_EQ(lx.cursor_inside, c.inside) << c.text << " @" << c.cursor;
  }
}

TEST(Lexer, KindNames) {
  EXPECT_STREQ(token_kind_name(LexTokenKind::end), "?");
  EXPECT_STREQ(token_kind_name(LexTokenKind::newline), "?");
  EXPECT_STREQ(token_kind_name(LexTokenKind::int_number), "int");
  EXPECT_STREQ(token_kind_name(LexTokenKind::greater_equal), "operator");
  // Plain numbers work as well as named kinds, and a number without a name gives a question mark
  // even far out of range, such as 1000.
  EXPECT_STREQ(token_kind_name(37u), "punct");
  EXPECT_STREQ(token_kind_name(99u), "?");
  EXPECT_STREQ(token_kind_name(1000u), "?");
}

}  // namespace
}  // namespace zeq
