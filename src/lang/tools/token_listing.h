// The token listing for highlighters and the formatter: every token of a
// text with its kind, a word role, its span and whether it starts a
// statement. Word roles: `true`, `false` and `none` are values; a word before
// `(` is a function; a grammar terminal is a keyword before `/`, inside a
// syntax error's range, or where the completion engine, asked at that point
// of its statement, would offer it; every other word is a name.
//
// Threads: any; nothing is kept between calls. The listing writes into the
// caller's array and counts past its end; the statements parsed on the way
// are freed at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error_code.h"
#include "lang/parse/token.h"

namespace zeq {

enum class WordRole : uint32_t { none = 0, word = 1, keyword = 2, function = 3, value = 4 };
// "word", "keyword", "function", "value"; "" for none.
const char* word_role_name(uint32_t role);

struct ListedToken {
  uint8_t kind;   // LexTokenKind
  uint32_t role;  // WordRole; kRoleDeferred in a deferred listing
  uint32_t start;
  uint32_t end;
  bool starts_statement;
  uint32_t context;  // start of the statement or sub-query whose words decide the role
};

// A role that only the context test can decide, left for resolve_deferred_role.
constexpr uint32_t kRoleDeferred = 0xFFFFFFFFu;

// Lists the tokens (comments included, newlines when asked); answers the
// number of all tokens, of which at most `capacity` are written. The failure
// flag is raised, and 0 answered, when memory ran out.
size_t list_tokens(const char* text, size_t length, ListedToken* out, size_t capacity, bool include_newlines,
                   bool* failed);

// The same listing, except that the roles which need the context test (one
// completion parse each) are left as kRoleDeferred, so that a caller that
// looks at few roles pays only for those.
size_t list_tokens_deferred(const char* text, size_t length, ListedToken* out, size_t capacity, bool include_newlines,
                            bool* failed);
// Decides a deferred role: `text` is the text whose offsets the tokens count
// from, `next` the token listed after the word (or null at the end).
uint32_t resolve_deferred_role(const char* text, const ListedToken& word, const ListedToken* next, bool* failed);

// The host's record of one listed token (a fixed interface layout).
struct TokenItem {
  uint32_t kind;
  uint32_t role;
  uint32_t start;
  uint32_t end;
  uint8_t reserved[16];
};
static_assert(sizeof(TokenItem) == 32);
static_assert(offsetof(TokenItem, start) == 8);
static_assert(offsetof(TokenItem, reserved) == 16);

struct CollectResult {
  ErrorCode code;
  uint32_t count;  // every token of the text (newlines not counted), also past the capacity
};

// The token listing in the host's records: a text as a pointer and a signed
// length (negative: NUL-terminated; null only with 0 or -1), at most
// `capacity` items (a null array with capacity 0 only counts). 10001 for bad
// arguments, 40002 when memory runs out.
CollectResult collect_tokens(const char* text, int32_t length, TokenItem* items, int32_t capacity);

// The role of a token; the context text starts at the statement (or
// sub-query) that holds it, and `offset` is the token's offset in it.
uint32_t classify_word(const char* context, const LexToken& token, const LexToken& next, uint32_t offset, bool in_error,
                       bool* failed);

// Whether the completion engine, run over the context cut at the word, offers
// the word (with the form that the next token gives it).
bool keyword_in_context(const char* context, uint32_t offset, const LexToken& word, const LexToken& next, bool* failed);

}  // namespace zeq
