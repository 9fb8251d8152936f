// The longest lists a statement may write: 65,535 elements parse, in time and
// memory linear in the count; the next one is refused with 10008.
#include <gtest/gtest.h>

#include <string>

#include "support/ast_hooks.h"
#include "core/expr_node.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"

namespace zeq::test {
namespace {

constexpr uint64_t kLimit = kMaxListCount;
constexpr int32_t kTooLarge = 10008;
constexpr const char* kListMessage = "the list is too long: at most 65535 elements";

struct Parsed {
  bool ok = false;
  int32_t code = 0;
  std::string message;
  uint32_t start = 0;
  uint64_t elements = 0;
  uint64_t reserved = 0;  // query-tree bytes the parse asked for
};

// Parses one statement; `count` reads the length of the list under test.
template <typename Count>
Parsed parse_one(const std::string& text, Count count) {
  Parsed out;
  testing::CountingHooks hooks;
  Parser parser;
  parser_init(&parser, text.data(), text.size());
  Statement st;
  out.ok = parse_statement(&parser, &st);
  if (out.ok) out.elements = count(st);
  free_statement(&st);
  out.code = static_cast<int32_t>(parser.error_code);
  out.message = parser.error_message ? parser.error_message : "";
  out.start = parser.error_span.start_offset;
  out.reserved = hooks.counts().reserved;
  EXPECT_EQ(hooks.outstanding(), 0u);
  return out;
}

std::string show_of(uint64_t items) {
  std::string s = "from t show [";
  for (uint64_t i = 0; i < items; ++i) s += "l" + std::to_string(i) + ": 1 ";
  return s + "]";
}

std::string match_of(uint64_t arms) {
  std::string s = "from t show [x: match a [";
  for (uint64_t i = 0; i < arms; ++i) s += std::to_string(i) + " then 1 ";
  return s + "else 0]]";
}

uint64_t show_items(const Statement& st) { return st.pipeline->show_items.count; }
uint64_t match_arms(const Statement& st) { return st.pipeline->show_items.items[0].expression->arms.count; }

// A list grown by copying it whole for each element asks for about n^2 / 2
// elements' bytes; grown geometrically, for fewer than 2n.
void expect_linear_bytes(const Parsed& p, uint64_t per_element_bytes, uint64_t element_bytes) {
  EXPECT_LT(p.reserved, kLimit * (per_element_bytes + 2 * element_bytes) + 65536) << p.reserved;
}

TEST(ListLimit, ShowOfTheMostLabelledItems) {
  Parsed full = parse_one(show_of(kLimit), show_items);
  ASSERT_TRUE(full.ok) << full.code << " " << full.message;
  EXPECT_EQ(full.elements, kLimit);
  // Each item holds one literal node.
  expect_linear_bytes(full, kExprNodeBytes, sizeof(ShowItem));

  const std::string text = show_of(kLimit + 1);
  Parsed over = parse_one(text, show_items);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.code, kTooLarge);
  EXPECT_EQ(over.message, kListMessage);
  EXPECT_EQ(text.compare(over.start, 7, "l65535:"), 0);
}

TEST(ListLimit, MatchOfTheMostArms) {
  Parsed full = parse_one(match_of(kLimit), match_arms);
  ASSERT_TRUE(full.ok) << full.code << " " << full.message;
  EXPECT_EQ(full.elements, kLimit);
  expect_linear_bytes(full, kExprNodeBytes, sizeof(MatchArm));

  const std::string text = match_of(kLimit + 1);
  Parsed over = parse_one(text, match_arms);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.code, kTooLarge);
  EXPECT_EQ(over.message, kListMessage);
  EXPECT_EQ(text.compare(over.start, 11, "65535 then "), 0);
}

TEST(ListLimit, ChooseOfTheMostValues) {
  auto choose_of = [](uint64_t n) {
    std::string s = "from t show [x: choose [";
    for (uint64_t i = 0; i < n; ++i) s += "a ";
    return s + "]]";
  };
  auto args = [](const Statement& st) { return st.pipeline->show_items.items[0].expression->args.count; };
  Parsed full = parse_one(choose_of(kLimit), args);
  ASSERT_TRUE(full.ok) << full.code << " " << full.message;
  EXPECT_EQ(full.elements, kLimit);
  Parsed over = parse_one(choose_of(kLimit + 1), args);
  EXPECT_EQ(over.code, kTooLarge);
  EXPECT_EQ(over.message, kListMessage);
}

// The label check of a long block still finds a repeat, in any case, far
// apart; the hash set takes over from the pairwise check on the way.
TEST(ListLimit, RepeatedLabelInALongShow) {
  for (uint64_t at : {uint64_t{3}, uint64_t{15}, uint64_t{16}, uint64_t{17}, uint64_t{40000}}) {
    std::string s = "from t show [";
    for (uint64_t i = 0; i < at; ++i) s += "l" + std::to_string(i) + ": 1 ";
    const size_t repeat = s.size();
    s += "L" + std::to_string(at / 2) + ": 2 ]";
    Parsed p = parse_one(s, show_items);
    EXPECT_FALSE(p.ok) << at;
    EXPECT_EQ(p.code, static_cast<int32_t>(ErrorCode::duplicate_setword)) << at;
    EXPECT_EQ(p.start, repeat) << at;
  }
}

}  // namespace
}  // namespace zeq::test
