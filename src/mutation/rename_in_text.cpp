/*
 * Replaces a name in a text by running the same token walk twice, first to count the matches and
 * size the copy, then to build it. walk_matches alone decides what a match is, so both passes must
 * see the same matches for the block to be large enough.
 */
#include "mutation/rename_in_text.h"

#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "lang/parse/lexer.h"

namespace zeq {

namespace {

// Calls hit(token) for every word token that is the old name and neither a
// call nor a qualifier.
template <typename Hit>
void walk_matches(const char* text, uint32_t length, const char* old_name, uint32_t old_length, Hit hit) {
  Lexer lexer;
  lexer_init(&lexer, text, length);
  LexToken token = lex_next_token(&lexer);
  while (token.kind != LexTokenKind::end) {
    // The token after a word decides whether the word is a match: in "age(age.x)" neither "age" is
    // one, in "t.age > 3" it is.
    LexToken next = lex_next_token(&lexer);
    if (token.kind == LexTokenKind::word && static_cast<uint32_t>(token.length) == old_length &&
        ascii_fold_equal(token.text, old_length, old_name, old_length) && next.kind != LexTokenKind::open_paren &&
        next.kind != LexTokenKind::dot) {
      hit(token);
    }
    token = next;
  }
}

}  // namespace

RenamedText rename_column_in_text(const char* text, uint32_t length, const char* old_name, const char* new_name) {
  RenamedText out;
  if (text == nullptr || old_name == nullptr || new_name == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  const uint32_t old_length = static_cast<uint32_t>(std::strlen(old_name));
  const uint32_t new_length = static_cast<uint32_t>(std::strlen(new_name));
  if (old_length == 0) return out;
  uint64_t count = 0;
  walk_matches(text, length, old_name, old_length, [&](const LexToken&) { ++count; });
  if (count == 0) return out;
  // The old names are not subtracted, so this is an upper bound: for "age > 3 and age < 9" with
  // "years" it is 19 + 2 * 5 + 1 = 30 bytes, of which 24 are used.
  char* copy = static_cast<char*>(mem_alloc(uint64_t{length} + count * new_length + 1));
  if (copy == nullptr) {
    out.status = status_of(ErrorCode::out_of_memory);
    return out;
  }
  uint32_t read = 0;
  uint32_t written = 0;
  walk_matches(text, length, old_name, old_length, [&](const LexToken& token) {
    const uint32_t start = token.start_offset;
    // The stretch since the last match is copied byte for byte, which keeps spacing, quotes and
    // comments.
    std::memcpy(copy + written, text + read, start - read);
    written += start - read;
    std::memcpy(copy + written, new_name, new_length);
    written += new_length;
    read = start + old_length;
  });
  std::memcpy(copy + written, text + read, length - read);
  written += length - read;
  copy[written] = '\0';
  out.text = copy;
  out.length = written;
  return out;
}

}  // namespace zeq
