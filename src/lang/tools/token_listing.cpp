/*
 * Splits a text into tokens and decides whether a word is a name, keyword, function or value.
 * list_tokens_with does the work in one pass that keeps two readers in step: the lexer hands out
 * tokens while walk_statements supplies the end and error range of the statement they lie in. A
 * word that the simple tests cannot settle is put to the completion engine, over the text from its
 * statement or sub-query up to the word. That question is asked at once, or left as kRoleDeferred
 * for resolve_deferred_role. collect_tokens copies the listing into host records.
 */
#include "lang/tools/token_listing.h"

#include <cstring>

#include "core/ast_alloc.h"

#include "lang/parse/lexer.h"
#include "lang/parse/parser_state.h"
#include "lang/tools/complete.h"
#include "lang/tools/program_walk.h"
#include "lang/tools/vocabulary.h"

namespace zeq {

namespace {

constexpr size_t kContextCandidates = 320;
constexpr uint32_t kContextStack = 64;

// Compares bytes, so case counts. The signed length is tested before the cast, where a negative
// one would turn huge.
bool is_exact(const LexToken& t, const char* word) {
  size_t n = std::strlen(word);
  return t.length >= 0 && static_cast<size_t>(t.length) == n && std::memcmp(t.text, word, n) == 0;
}

}  // namespace

CollectResult collect_tokens(const char* text, int32_t length, TokenItem* items, int32_t capacity) {
  const char* t = nullptr;
  size_t n = 0;
  if (!host_text(text, length, &t, &n) || capacity < 0 || (!items && capacity > 0)) {
    return CollectResult{ErrorCode::invalid_argument, 0};
  }
  // Offsets are 32-bit, so a longer text is listed only up to this many bytes.
  if (n >= 0xFFFFFFFFu) n = 0xFFFFFFFEu;
  // The temporary array need not be larger than the text's tokens, whatever
  // capacity the host offers.
  size_t room = 0;
  if (capacity > 0) {
    Lexer lx;
    lexer_init(&lx, t, static_cast<uint32_t>(n));
    lx.comments_as_tokens = true;
    // Counts the tokens to be listed, stopping at the capacity. The comment setting and the
    // newline rule must match those of list_tokens_with, or room would not fit the listing.
    for (LexToken k = lex_next_token(&lx); k.kind != LexTokenKind::end && room < static_cast<size_t>(capacity);
         k = lex_next_token(&lx)) {
      if (k.kind != LexTokenKind::newline) ++room;
    }
  }
  ListedToken* listed = nullptr;
  if (room > 0) {
    listed = static_cast<ListedToken*>(ast_alloc(uint64_t(room) * sizeof(ListedToken)));
    if (!listed) return CollectResult{ErrorCode::out_of_memory, 0};
  }
  bool failed = false;
  // With no room, listed stays null and the call only counts.
  size_t count = list_tokens(t, n, listed, room, false, &failed);
  if (failed) {
    ast_free(listed);
    return CollectResult{ErrorCode::out_of_memory, 0};
  }
  // count covers the whole text and may exceed room: 10 tokens with a capacity of 4 copy 4 items
  // and answer 10.
  size_t shown = count < room ? count : room;
  for (size_t i = 0; i < shown; ++i) {
    TokenItem& it = items[i];
    std::memset(&it, 0, sizeof(it));
    it.kind = listed[i].kind;
    it.role = listed[i].role;
    it.start = listed[i].start;
    it.end = listed[i].end;
  }
  ast_free(listed);
  return CollectResult{ErrorCode::none, static_cast<uint32_t>(count)};
}

const char* word_role_name(uint32_t role) {
  switch (role) {
    case 1: return "word";
    case 2: return "keyword";
    case 3: return "function";
    case 4: return "value";
    default: return "";
  }
}

bool keyword_in_context(const char* context, uint32_t offset, const LexToken& word, const LexToken& next,
                        bool* failed) {
  CompletionCandidate candidates[kContextCandidates];
  bool memory = false;
  // The context is cut at offset and the cursor put there, so the engine answers from the words
  // before, without seeing the word itself.
  size_t count = complete_at_cursor(context, offset, offset, nullptr, candidates, kContextCandidates, nullptr, 0,
                                    nullptr, nullptr, &memory);
  if (memory) {
    *failed = true;
    return false;
  }
  const size_t wl = static_cast<size_t>(word.length);
  // A candidate may end in the character that has to follow it. `on:` fits the word `on` only
  // before a colon: the suffix equals kept, n drops from 3 to 2, and two bytes are compared.
  // Before another token that candidate is passed over. A candidate without such an ending fits
  // whatever follows.
  const char kept = next.kind == LexTokenKind::colon ? ':' : next.kind == LexTokenKind::slash ? '/' : 0;
  for (size_t i = 0; i < count; ++i) {
    if (candidates[i].kind > 1) continue;
    const char* text = candidates[i].text;
    size_t n = std::strlen(text);
    if (n > 0) {
      char last = text[n - 1];
      if (last == '(' || last == '/' || last == ':') {
        if (last != kept) continue;
        --n;
      }
    }
    if (n == wl && std::memcmp(text, word.text, n) == 0) return true;
  }
  return false;
}

namespace {

// The tests of classify_word before the context test; kRoleDeferred when the
// context must decide.
uint32_t fixed_role(const LexToken& t, const LexToken& next, bool in_error) {
  if (t.kind != LexTokenKind::word) return 0;
  // The order settles overlaps: `true` before `(` is still a value, and a grammar terminal before
  // `(` is a function.
  if (is_exact(t, "true") || is_exact(t, "false") || is_exact(t, "none")) return 4;
  if (next.kind == LexTokenKind::open_paren) return 3;
  if (!is_grammar_terminal(t.text, static_cast<size_t>(t.length))) return 1;
  if (next.kind == LexTokenKind::slash || in_error) return 2;
  return kRoleDeferred;
}

}  // namespace

// A failed context test also comes back as 1, so failed must be looked at before the role is used.
// It is only raised here, not cleared.
uint32_t classify_word(const char* context, const LexToken& t, const LexToken& next, uint32_t offset, bool in_error,
                       bool* failed) {
  uint32_t role = fixed_role(t, next, in_error);
  if (role != kRoleDeferred) return role;
  return keyword_in_context(context, offset, t, next, failed) ? 2 : 1;
}

namespace {
size_t list_tokens_with(const char* text, size_t length, ListedToken* out, size_t capacity, bool include_newlines,
                        bool* failed, bool deferred);
}  // namespace

size_t list_tokens(const char* text, size_t length, ListedToken* out, size_t capacity, bool include_newlines,
                   bool* failed) {
  return list_tokens_with(text, length, out, capacity, include_newlines, failed, false);
}

size_t list_tokens_deferred(const char* text, size_t length, ListedToken* out, size_t capacity, bool include_newlines,
                            bool* failed) {
  return list_tokens_with(text, length, out, capacity, include_newlines, failed, true);
}

uint32_t resolve_deferred_role(const char* text, const ListedToken& word, const ListedToken* next, bool* failed) {
  if (word.role != kRoleDeferred) return word.role;
  LexToken w{};
  w.kind = LexTokenKind::word;
  w.text = text + word.start;
  w.length = static_cast<int32_t>(word.end - word.start);
  // Offsets count from the context, not from the text: a word at 40 with its context at 30 gets
  // 10.
  w.start_offset = word.start - word.context;
  w.end_offset = word.end - word.context;
  LexToken n{};
  if (next) {
    n.kind = static_cast<LexTokenKind>(next->kind);
    n.text = text + next->start;
    n.length = static_cast<int32_t>(next->end - next->start);
  }
  return keyword_in_context(text + word.context, word.start - word.context, w, n, failed) ? 2 : 1;
}

namespace {

size_t list_tokens_with(const char* text, size_t length, ListedToken* out, size_t capacity, bool include_newlines,
                        bool* failed, bool deferred) {
  *failed = false;
  if (!text || length == 0) return 0;
  if (length >= 0xFFFFFFFFu) length = 0xFFFFFFFEu;
  const uint32_t size = static_cast<uint32_t>(length);
  Parser parser;
  parser_init(&parser, text, size);
  uint32_t base = 0;
  uint32_t statement_end = size;
  uint32_t error_start = kNoOffset;
  uint32_t error_end = kNoOffset;
  if (!walk_statements(&parser, text, size, &base, &statement_end, &error_start, &error_end)) {
    *failed = true;
    return 0;
  }
  Lexer lx;
  lexer_init(&lx, text, size);
  lx.comments_as_tokens = true;
  uint32_t stack[kContextStack];
  uint32_t depth = 0;
  uint32_t statement_start = 0;
  size_t count = 0;
  LexToken current = lex_next_token(&lx);
  while (current.kind != LexTokenKind::end) {
    LexToken following = lex_next_token(&lx);
    // Steps to the next statement at the first token past the present one. A newline must not
    // trigger this, or it would be taken for the statement's start.
    if (current.kind != LexTokenKind::newline && current.start_offset >= statement_end) {
      if (!walk_statements(&parser, text, size, &base, &statement_end, &error_start, &error_end)) {
        *failed = true;
        return 0;
      }
      statement_start = current.start_offset;
      depth = 0;
    }
    // Read before the brackets below change depth, so an opening bracket belongs to the outer
    // context and a closing one to the inner.
    uint32_t context_start = depth > 0 ? stack[(depth <= kContextStack ? depth : kContextStack) - 1] : statement_start;
    bool listed = current.kind != LexTokenKind::newline || include_newlines;
    if (listed) {
      // Tokens past the capacity are counted but get no role, which spares a counting call the
      // completion parses.
      if (count < capacity && out) {
        // Both ranges are half-open: with an error over 10 to 14, a token starting at 14 is
        // outside and one from 8 to 11 is inside.
        bool in_error = error_start != kNoOffset && current.start_offset < error_end &&
                        current.end_offset > error_start;
        uint32_t role = 0;
        if (current.kind == LexTokenKind::word && deferred) {
          role = fixed_role(current, following, in_error);
        } else if (current.kind == LexTokenKind::word) {
          role = classify_word(text + context_start, current, following, current.start_offset - context_start, in_error,
                               failed);
          if (*failed) return 0;
        }
        ListedToken& lt = out[count];
        lt.kind = static_cast<uint8_t>(current.kind);
        lt.role = role;
        lt.start = current.start_offset;
        lt.end = current.end_offset;
        lt.starts_statement = current.start_offset == statement_start && current.kind != LexTokenKind::newline;
        lt.context = context_start;
      }
      ++count;
    }
    if (current.kind == LexTokenKind::open_paren || current.kind == LexTokenKind::open_bracket) {
      if (depth < kContextStack) {
        // A bracket opening with `from` or `diff` starts a sub-query, whose words are judged from
        // that word on; other brackets inherit the context around them.
        bool sub = current.kind == LexTokenKind::open_bracket && following.kind == LexTokenKind::word &&
                   (is_exact(following, "from") || is_exact(following, "diff"));
        stack[depth] = sub ? following.start_offset : context_start;
      }
      // Depth keeps counting past the 64 stack entries so that closings still pair up; those
      // deeper levels use the last entry.
      ++depth;
    } else if ((current.kind == LexTokenKind::close_paren || current.kind == LexTokenKind::close_bracket) &&
               depth > 0) {
      --depth;
    }
    current = following;
  }
  return count;
}

}  // namespace

}  // namespace zeq
