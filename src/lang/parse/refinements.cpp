/*
 * Reads an optional slash and word after a verb, looks the word up in the caller's table and
 * answers a mismatch with the error and message given there. What may stand at a place is recorded
 * before the token is tested, so the record exists even when the read fails.
 */
#include "lang/parse/refinements.h"

namespace zeq {

namespace {

void expect_slash(Parser* p, bool link_name) {
  mark_expected(p, Expect::slash);
  if (link_name) mark_expected(p, Expect::link_name);
}

void fail(Parser* p, ErrorCode code, const char* message) {
  if (message != nullptr) {
    parser_fail_message(p, code, message);
  } else {
    parser_fail(p, code);
  }
}

}  // namespace

RefinementRead parse_refinement(Parser* p, const RefinementRules& rules, uint8_t* value) {
  expect_slash(p, rules.link_name_before);
  if (p->current.kind != LexTokenKind::slash) return RefinementRead::absent;
  parser_advance(p);
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return RefinementRead::failed;
  }
  const RefinementWord* found = nullptr;
  for (const RefinementWord& w : rules.words) {
    if (parser_word_is(p, w.word)) {
      found = &w;
      break;
    }
  }
  if (found == nullptr) {
    fail(p, ErrorCode::unknown_refinement, rules.unknown_message);
    return RefinementRead::failed;
  }
  if (found->refusal != ErrorCode::none) {
    fail(p, found->refusal, found->refusal_message);
    return RefinementRead::failed;
  }
  parser_advance(p);
  expect_slash(p, rules.link_name_after);
  // The word is already consumed, so a slash here is a second refinement. The value is stored
  // after this test, which keeps it unchanged on failure.
  if (p->current.kind == LexTokenKind::slash) {
    fail(p, found->second, rules.second_message);
    return RefinementRead::failed;
  }
  *value = found->value;
  return RefinementRead::read;
}

}  // namespace zeq
