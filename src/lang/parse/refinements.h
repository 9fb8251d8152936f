// The refinement of a verb: the one word glued to it by a slash
// (delete/cascade, insert/upsert, attach/left, follow/back, with/any-back).
// One reader serves every verb so that the words, the expectations recorded
// for completion and the refusals (a non-word, an unknown word, a second
// refinement) behave alike.
//
// Threads: the parser's.
#pragma once

#include <cstdint>
#include <span>

#include "core/error_code.h"
#include "lang/parse/parser_state.h"

namespace zeq {

struct RefinementWord {
  const char* word;
  uint8_t value = 0;
  // A known word that the verb refuses (with its message), e.g. delete/ignore.
  ErrorCode refusal = ErrorCode::none;
  const char* refusal_message = nullptr;
  // What a second refinement after this word answers.
  ErrorCode second = ErrorCode::duplicate_refinement;
};

struct RefinementRules {
  std::span<const RefinementWord> words;
  // A link name is also expected where the slash may stand, before the
  // refinement (attach, follow) and after it (attach, follow, with).
  bool link_name_before = false;
  bool link_name_after = false;
  const char* unknown_message = nullptr;  // null: the catalogue's
  const char* second_message = nullptr;   // null: the catalogue's
};

enum class RefinementRead : uint8_t { absent, read, failed };

// On the token after the verb: reads `/word` when a slash stands there and
// sets *value from the word's entry; absent leaves *value alone; failed has
// the parser's error set.
RefinementRead parse_refinement(Parser* p, const RefinementRules& rules, uint8_t* value);

}  // namespace zeq
