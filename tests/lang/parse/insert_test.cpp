/*
 * Parses insert statements and checks their modes, rows, limits and errors, with long blocks read
 * in batches. ParsedStatement keeps parser and statement together, so parse_next_insert_batch can
 * go on where the previous batch ended and replace the rows in the same statement. more_rows tells
 * whether another batch is due, and rows_before_batch counts the rows already handed out. When the
 * call returns false, error_set separates a real error from having no more rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statement_test_util.h"

namespace zeq::test {
namespace {

// Joins the rows now held by the statement with single spaces. With batches that is the current
// batch, not the whole block.
std::string rows_of(Statement& st) {
  std::string s;
  for (uint32_t i = 0; i < st.row_count; ++i) s += (i ? " " : "") + row_text(st.rows[i]);
  return s;
}

TEST(Insert, RowsModesAndIdLists) {
  struct Case {
    const char* text;
    uint8_t mode;
    const char* rows;
  };
  // The outer brackets hold either one row or a list of rows, so both `[]` and `[[]]` give a
  // single empty row. Newlines may stand between values, ids and rows without changing the result.
  const Case cases[] = {
      {"insert t [a: 1 b: \"x\"]", 0, "[a=1 b=\"x\"]"},
      {"insert t []", 0, "[]"},
      {"insert t [[a: 1] [] [a: 2]]", 0, "[a=1] [] [a=2]"},
      {"insert/upsert t [[id: 1 a: 2]]", 1, "[id=1 a=2]"},
      {"insert/ignore-duplicates t [a: 1]", 2, "[a=1]"},
      {"insert t [tags: [1 2 3]]", 0, "[tags=(in [1 2 3])]"},
      {"insert t [tags: []]", 0, "[tags=(in)]"},
      {"insert t [tags: [\n  1\n  2\n]]", 0, "[tags=(in [1 2])]"},
      {"insert t [\n  a: 1\n  b: a + 2\n]", 0, "[a=1 b=(+ a 2)]"},
      {"insert t [\n  [a: 1]\n\n  [a: 2]\n]", 0, "[a=1] [a=2]"},
      {"insert t [[]]", 0, "[]"},
      {"insert t [[]\n]", 0, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedStatement p(c.text);
    ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
    EXPECT_EQ(p.st().kind, StatementKind::insert);
    EXPECT_EQ(p.st().insert_mode, c.mode);
    EXPECT_STREQ(p.st().target_name, "t");
    EXPECT_EQ(rows_of(p.st()), c.rows);
    // No batch size was given, so the statement must hold its complete set of rows after one
    // parse.
    EXPECT_FALSE(p.st().more_rows);
  }
}

TEST(Insert, ItemsAreUnboundAndZeroPadded) {
  ParsedStatement p("insert orders [total: 5 note: \"a\"]");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.st().row_count, 1u);
  const InsertRow& row = p.st().rows[0];
  ASSERT_EQ(row.count, 2);
  EXPECT_STREQ(p.st().target_name, "orders");
  for (uint16_t i = 0; i < row.count; ++i) {
    // A column of -1 marks an item that has not been matched to a table column; parsing knows the
    // written name and nothing more.
    EXPECT_EQ(row.items[i].column, -1);
    EXPECT_EQ(row.items[i].sub_name[0], '\0');
    size_t n = std::strlen(row.items[i].name);
    // Looks at the bytes from the terminator to the end of the array, which a string comparison
    // would not reach.
    for (size_t k = n; k < sizeof(row.items[i].name); ++k) ASSERT_EQ(row.items[i].name[k], '\0');
  }
}

TEST(Insert, ValueListWithANameGoesToTheExpressionParser) {
  // Not an id list: `[1 x]` is read as an expression and refused there.
  ParsedStatement p("insert t [tags: [1 x]]");
  EXPECT_FALSE(p.ok());
  // 12103 and its message belong to lists of ids. Neither may appear here, because the x makes the
  // list an ordinary expression.
  EXPECT_NE(p.code(), 12103);
  EXPECT_NE(p.message(), "a list names the targets of a link column by their ids: x_link: [1 2 3]");
}

// Writes the ids 1 to n, so the item at index i must carry i + 1.
std::string id_list(uint32_t n) {
  std::string s = "insert t [tags: [";
  for (uint32_t i = 1; i <= n; ++i) s += std::to_string(i) + " ";
  return s + "]]";
}

TEST(Insert, IdListLimit) {
  {
    // The inner block ends the life of this large statement before the next one is parsed.
    ParsedStatement p(id_list(65535));
    ASSERT_TRUE(p.ok()) << p.code();
    const ExprNode* list = p.st().rows[0].items[0].expression;
    ASSERT_EQ(list->values.count, 65535u);
    // The ids sit in values as row ids, and the left operand stays null: the list is not tied to a
    // column yet.
    EXPECT_EQ(list->left, nullptr);
    EXPECT_EQ(list->values.items[0].payload, 1u);
    EXPECT_EQ(list->values.items[65534].payload, 65535u);
    EXPECT_EQ(list->values.items[65534].kind, ValueKind::row_id);
  }
  ParsedStatement p(id_list(65536));
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(p.code(), 40002);
  EXPECT_EQ(p.message(), "a list of ids could not grow (out of memory, or more than 65535)");
}

std::string set_words(uint32_t n) {
  std::string s = "insert t [";
  for (uint32_t i = 0; i < n; ++i) s += "c" + std::to_string(i) + ": " + std::to_string(i) + " ";
  return s + "]";
}

TEST(Insert, SetWordLimit) {
  // 256 set words, c0 to c255, is the most one row takes.
  ParsedStatement ok(set_words(256));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.st().rows[0].count, 256);
  EXPECT_STREQ(ok.st().rows[0].items[255].name, "c255");
  ParsedStatement refused(set_words(257));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), 10005);
  // At the token after the 257th value: the closing bracket.
  EXPECT_EQ(refused.error_start(), set_words(257).size() - 1);
}

// Row i holds a: i, counted from 1, so a test can tell from the value which row it has. broken_row
// leaves out that row's value; its default 0 matches no row.
std::string block_of(uint32_t rows, uint32_t broken_row = 0) {
  std::string s = "insert t [\n";
  for (uint32_t i = 1; i <= rows; ++i) {
    s += i == broken_row ? "  [a: ]\n" : "  [a: " + std::to_string(i) + " b: \"r\"]\n";
  }
  return s + "]";
}

// The first row's `a` of the batch now held.
uint64_t first_a(Statement& st) { return st.rows[0].items[0].expression->value.payload; }

TEST(Insert, BlockInBatches) {
  ParsedStatement p(block_of(2500), 1024);
  ASSERT_TRUE(p.ok());
  struct Batch {
    uint32_t rows;
    uint32_t before;
    bool more;
  };
  // 2500 rows in batches of 1024 give 1024 + 1024 + 452, and more is false for the last one.
  const Batch expected[] = {{1024, 0, true}, {1024, 1024, true}, {452, 2048, false}};
  for (size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    Statement& st = p.st();
    // The first batch came with the parse in the constructor, so the call for more starts at the
    // second.
    if (b > 0) {
      ASSERT_TRUE(parse_next_insert_batch(&p.parser(), &st)) << p.code();
    }
    EXPECT_EQ(st.row_count, expected[b].rows);
    EXPECT_EQ(st.rows_before_batch, expected[b].before);
    EXPECT_EQ(st.more_rows, expected[b].more);
    EXPECT_EQ(first_a(st), uint64_t{expected[b].before} + 1);
    // The last row's a equals the running total: for the second batch 1024 + 1024 = 2048. Together
    // with the first value this shows that no row is lost or repeated at a boundary.
    EXPECT_EQ(st.rows[st.row_count - 1].items[0].expression->value.payload,
              uint64_t{expected[b].before} + expected[b].rows);
  }
  // Asking past the last batch returns false without raising an error, and the parser stands at
  // the end of the text.
  EXPECT_FALSE(parse_next_insert_batch(&p.parser(), &p.st()));
  EXPECT_FALSE(p.parser().error_set);
  EXPECT_EQ(p.parser().current.kind, LexTokenKind::end);
}

TEST(Insert, BatchBoundaries) {
  {
    ParsedStatement exact(block_of(1024), 1024);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact.st().row_count, 1024u);
    // A block that fills the batch exactly must not announce another one, or the caller would ask
    // for rows that do not exist.
    EXPECT_FALSE(exact.st().more_rows);
  }
  ParsedStatement over(block_of(1025), 1024);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over.st().row_count, 1024u);
  EXPECT_TRUE(over.st().more_rows);
  ASSERT_TRUE(parse_next_insert_batch(&over.parser(), &over.st()));
  EXPECT_EQ(over.st().row_count, 1u);
  EXPECT_EQ(over.st().rows_before_batch, 1024u);
  EXPECT_FALSE(over.st().more_rows);
  // Without a batch size the whole block comes at once.
  ParsedStatement whole(block_of(2500));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.st().row_count, 2500u);
  EXPECT_FALSE(whole.st().more_rows);
}

TEST(Insert, SyntaxErrorInALaterBatch) {
  // Row 1500 falls in the second batch (rows 1025 to 2048), so the first batch still succeeds and
  // the error shows up later.
  const std::string text = block_of(2500, 1500);
  ParsedStatement p(text, 1024);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.st().row_count, 1024u);
  EXPECT_FALSE(parse_next_insert_batch(&p.parser(), &p.st()));
  EXPECT_TRUE(p.parser().error_set);
  EXPECT_EQ(p.code(), 10005);
  // The + 4 leads from the opening bracket of `[a: ]` to the closing one, which stands where the
  // value should be.
  EXPECT_EQ(p.error_start(), text.find("[a: ]") + 4);
  EXPECT_EQ(p.st().row_count, 0u);
  // A failed batch leaves no rows behind: the 1024 rows of the first batch are gone and so are the
  // good rows before 1500.
  EXPECT_EQ(p.st().rows, nullptr);
  EXPECT_FALSE(p.st().more_rows);
}

TEST(Insert, ProgramGoesOnAfterTheLastBatch) {
  const std::string text = "insert t [[a: 1] [a: 2] [a: 3]]\nfrom t";
  Parser parser;
  parser_setup(&parser, text.data(), text.size());
  // The batch size has to be set before parse_statement collects the first rows. With 2, the three
  // rows come as two and one.
  parser.insert_batch_size = 2;
  parser_start(&parser);
  Statement st;
  ASSERT_TRUE(parse_statement(&parser, &st));
  EXPECT_EQ(st.row_count, 2u);
  // The rows continue on this line: no same-line error.
  EXPECT_TRUE(check_statement_line_end(&parser, &st));
  ASSERT_TRUE(parse_next_insert_batch(&parser, &st));
  EXPECT_EQ(st.row_count, 1u);
  EXPECT_FALSE(st.more_rows);
  EXPECT_TRUE(check_statement_line_end(&parser, &st));
  // One free after the last batch is enough; the batches were read into the same statement without
  // a free between them. It comes before st is used for the next parse.
  free_statement(&st);
  skip_newlines(&parser);
  ASSERT_TRUE(parse_statement(&parser, &st));
  EXPECT_EQ(st.kind, StatementKind::read);
  free_statement(&st);
}

TEST(Insert, NextBatchWithoutMoreRows) {
  ParsedStatement p("insert t [[a: 1]]", 1024);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(parse_next_insert_batch(&p.parser(), &p.st()));
  EXPECT_FALSE(p.parser().error_set);
  EXPECT_EQ(p.st().row_count, 1u);  // the batch in hand is kept
}

TEST(Insert, DuplicateSetWordsFoldCase) {
  ParsedStatement dup("insert t [a: 1 A: 2]");
  EXPECT_EQ(dup.code(), 12604);
  // The error points at the second word, the A at offset 15, and not at the a it repeats.
  EXPECT_EQ(dup.error_start(), 15u);
  ParsedStatement qualified("insert t [Total_Sum: 1 total_sum: 2]");
  EXPECT_EQ(qualified.code(), 12604);
}

}  // namespace
}  // namespace zeq::test
