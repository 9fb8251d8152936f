// The built-ins' shared helpers, the evaluation messages by code, and the
// thread's error record rules the evaluator relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "eval/eval.h"
#include "eval/eval_helpers.h"
#include "row_fixture.h"

namespace zeq::test {
namespace {

// Positions and lengths are in bytes, so "Straße" is 7 long and ä matches Ä with a matched length
// of 2. Folding works letter by letter and never widens ß to ss.
TEST(EvalHelpers, FoldedAndExactSearch) {
  size_t matched = 99;
  EXPECT_EQ(find_text_folded("Straße", 7, 0, "ss", 2, &matched), kNotFound);
  EXPECT_EQ(find_text_folded("ä", 2, 0, "Ä", 2, &matched), 0u);
  EXPECT_EQ(matched, 2u);
  // The start position limits where the search begins, but the answer still counts from the start
  // of the text: from 1, folded "ABC" is found at 3, and exact "abc" at 6. An empty needle matches
  // at the start position itself with length 0.
  EXPECT_EQ(find_text(9, "abcABCabc", 3, "ABC", 1, false, &matched), 3u);
  EXPECT_EQ(find_text(9, "abcABCabc", 3, "abc", 1, true, &matched), 6u);
  EXPECT_EQ(find_text(3, "abc", 0, "", 2, true, &matched), 2u);
  EXPECT_EQ(matched, 0u);
  EXPECT_EQ(find_text(3, "abc", 4, "abcd", 0, true, &matched), kNotFound);
  EXPECT_EQ(find_text(3, "abc", 1, "c", 3, true, &matched), kNotFound);
  // A start beyond the end must give kNotFound; an unsigned 3 - 4 for the remaining length would
  // wrap to a huge value.
  EXPECT_EQ(find_text_folded("abc", 3, 4, "a", 1, &matched), kNotFound);
}

TEST(EvalHelpers, Utf8RoundingAndWhiteSpace) {
  size_t n = 0;
  // A byte that begins no valid sequence is returned as its own value with length 1, so a loop
  // over damaged text still moves forward.
  EXPECT_EQ(decode_utf8_at(1, "\x80", 0, &n), 0x80u);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(decode_utf8_at(3, "\xE2\x82\xAC", 0, &n), 0x20ACu);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(decode_utf8_at(2, "\xE2\x82", 0, &n), 0xE2u);  // cut short
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(decode_utf8_at(4, "\xF0\x9F\x98\x80", 0, &n), 0x1F600u);
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(3.5), 4.0);
  EXPECT_EQ(round_half_even(-2.5), -2.0);
  EXPECT_EQ(round_half_even(-2.6), -3.0);
  for (uint32_t c : {9u, 13u, 32u, 133u, 160u, 5760u, 8192u, 8202u, 8232u, 8239u, 8287u, 12288u, 65279u}) {
    EXPECT_TRUE(is_white_space(c)) << c;
  }
  // 8203 lies just past the accepted 8202 and is not white space, while 65279 in the list above is
  // accepted, though Unicode does not class it so.
  for (uint32_t c : {8u, 14u, 8203u, 65u}) EXPECT_FALSE(is_white_space(c)) << c;
  clear_thread_last_error();
  EXPECT_TRUE(text_fits_1024(1024, "trim"));
  EXPECT_FALSE(text_fits_1024(1025, "trim"));
  EXPECT_STREQ(thread_last_error().message,
               "trim: the text would be longer than 1024 bytes; longer content belongs in a blob");
  // Two rings, each of eight buffers, handed out in turn.
  char* first = function_ring_next();
  // Seven more calls give other buffers and the eighth comes back to the first, so a text in this
  // ring lasts for seven further requests.
  for (int i = 0; i < 7; ++i) EXPECT_NE(function_ring_next(), first);
  EXPECT_EQ(function_ring_next(), first);
  // The evaluator's ring is separate, so its own texts do not use up the buffers of the functions.
  EXPECT_NE(eval_ring_next(), first);
}

TEST(EvalHelpers, ExactArgumentsAndArguments) {
  ExprNode* exact = new_call_node(static_cast<uint16_t>(BuiltinFunction::exact), lit(txt("a")), nullptr, nullptr);
  ExprNode* named = new_named_expr_node(exact, "e");
  ExprNode* call = new_call_node(static_cast<uint16_t>(BuiltinFunction::upper), lit(txt("b")), named, nullptr);
  // The search covers the arguments and looks through a named wrapper to the exact call inside it.
  // The exact call itself has only a text argument, so it answers false.
  EXPECT_TRUE(call_has_exact_argument(call));
  EXPECT_FALSE(call_has_exact_argument(exact));
  EvalRow row;
  // An absent argument node is an internal error, while an argument that evaluates to none is a
  // success with is_none set.
  ArgumentResult a = eval_argument(nullptr, &row);
  EXPECT_EQ(static_cast<uint32_t>(a.status.code), 90001u);
  ExprNode* none = lit(Value{});
  a = eval_argument(none, &row);
  EXPECT_TRUE(a.status.ok());
  EXPECT_EQ(a.is_none, 1);
  free_expr_tree(none);
  free_expr_tree(call);
}

TEST(EvalMessages, ByCode) {
  EvalRow row;
  Tree plus(binary(NodeKind::add, lit(num("1")), lit(num("2"))));
  struct Case {
    ErrorCode code;
    const char* message;
  } cases[] = {
      {ErrorCode::invalid_argument, "`+`: an argument is out of its range"},
      {ErrorCode::invalid_value, "`+`: an argument is out of its range"},
      {ErrorCode::arithmetic_error, "`+`: the result is no number in range"},
      {ErrorCode::conversion_error, "`+`: the value cannot be converted"},
      {ErrorCode::type_mismatch, "`+`: number and number do not combine"},
  };
  for (const Case& c : cases) {
    // The record keeps its first text for a repeated code, and two rows may share a code's
    // wording, so each row starts from an empty record.
    clear_thread_last_error();
    ASSERT_NE(eval_error_message(c.code, plus.node, &row), nullptr);
    EXPECT_STREQ(thread_last_error().message, c.message);
    EXPECT_EQ(thread_last_error().code, static_cast<uint32_t>(c.code));
  }
  // A side that fails to evaluate is left out of the 11401 text.
  Tree half(binary(NodeKind::add, binary(NodeKind::divide, lit(num("1")), lit(num("0"))), lit(txt("t"))));
  eval_error_message(ErrorCode::type_mismatch, half.node, &row);
  EXPECT_STREQ(thread_last_error().message, "`+` takes no text");
  // With neither side to evaluate there is no kind to name, and the general wording is used.
  Tree neither(binary(NodeKind::add, nullptr, nullptr));
  eval_error_message(ErrorCode::type_mismatch, neither.node, &row);
  EXPECT_STREQ(thread_last_error().message, "`+`: a value of a kind it does not take");
  Tree call(new_call_node(static_cast<uint16_t>(BuiltinFunction::round), lit(num("1")), nullptr, nullptr));
  // The flag changes the name shown in the message from `round` to `round/step`.
  call.node->flags = kCallFlagStep;
  eval_error_message(ErrorCode::invalid_argument, call.node, &row);
  EXPECT_STREQ(thread_last_error().message, "`round/step`: an argument is out of its range");
}

TEST(ThreadError, FirstTextStaysForTheSameCode) {
  clear_thread_last_error();
  // Callers up the tree may report the same code again with less detail, so the first text wins; a
  // different code replaces it.
  record_thread_error(ErrorCode::arithmetic_error, "first %d", 1);
  record_thread_error(ErrorCode::arithmetic_error, "second");
  EXPECT_STREQ(thread_last_error().message, "first 1");
  record_thread_error(ErrorCode::conversion_error, "other");
  EXPECT_STREQ(thread_last_error().message, "other");
  EXPECT_EQ(thread_last_error().code, 11406u);
  // The offset belongs to the thread and survives clearing the error.
  ASSERT_TRUE(set_thread_session_offset(-720));
  clear_thread_last_error();
  EXPECT_EQ(thread_session_offset(), -720);
  // The 1 is a marker: a fresh thread has to overwrite it with its own offset of 0, not with the
  // -720 set on this thread.
  int32_t seen = 1;
  std::thread([&seen] { seen = thread_session_offset(); }).join();
  EXPECT_EQ(seen, 0);
  set_thread_session_offset(0);
}

}  // namespace
}  // namespace zeq::test
