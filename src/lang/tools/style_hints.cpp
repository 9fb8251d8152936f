// Style hints: items of a condition block instead of conditions joined by
// `and`, and `x in [a b ...]` instead of an or-chain of equality tests on one
// column. One line per hint, `LINE:COLUMN: MESSAGE`, in text order; nothing
// is changed.
#include <cstring>

#include "lang/tools/format.h"

namespace zeq {

namespace {

using K = LexTokenKind;

const char kAndHint[] = "split the condition into items of the block: they are joined by and";
const char kOrHint[] = "an or-chain on one column: write it as x in [a b ...]";

bool kind_at(const TokenTable& t, uint32_t i, K k) { return t.tokens[i].kind == static_cast<uint8_t>(k); }

// Relies on the numeric order of LexTokenKind, so renumbering the enum means adapting this range
// too.
bool is_literal(const TokenTable& t, uint32_t i) { return t.tokens[i].kind >= 11 && t.tokens[i].kind <= 20; }

// Lengths are compared first, so memcmp stays within both tokens; names that differ in case count
// as different.
bool same_bytes(const TokenTable& t, uint32_t a, uint32_t b) {
  uint32_t la = t.tokens[a].end - t.tokens[a].start;
  uint32_t lb = t.tokens[b].end - t.tokens[b].start;
  return la == lb && std::memcmp(t.text + t.tokens[a].start, t.text + t.tokens[b].start, la) == 0;
}

// Line and column start at 1 and are counted afresh from the start of the text for each hint, the
// column in UTF-8 characters. In "ab\ncd" a token at offset 4 is reported as 2:2.
void write_hint(const TokenTable& t, TextWriter* w, uint32_t token, const char* message) {
  uint32_t line = 1;
  uint32_t column = 1;
  for (uint32_t p = 0; p < t.tokens[token].start; ++p) {
    unsigned char b = static_cast<unsigned char>(t.text[p]);
    if (b == '\n') {
      ++line;
      column = 1;
    } else if (b < 0x80 || b > 0xBF) {
      ++column;
    }
  }
  writer_append_decimal(w, line);
  writer_append(w, ':');
  writer_append_decimal(w, column);
  writer_append(w, ':');
  writer_append(w, ' ');
  writer_append_text(w, message, std::strlen(message));
  writer_append(w, '\n');
}

// An and inside a matched group is stepped over, since it doesn't join the item's own conditions.
bool has_top_level_and(const TokenTable& t, uint32_t start, uint32_t end) {
  for (uint32_t i = start; i < end;) {
    if (token_is(t, i, "and")) return true;
    if (is_group_open(t.tokens[i]) && t.partner[i] != kNoPartner && t.partner[i] < end) {
      i = t.partner[i] + 1;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

// Accepts word, equal, literal, repeated with or between and the same word each time. Tests of x
// against 1 or 2 pass; a single test fails because chained stays 0, and a second test on y fails
// same_bytes.
bool is_or_chain(const TokenTable& t, uint32_t start, uint32_t end) {
  uint32_t i = start;
  auto next = [&]() -> int64_t {
    while (i < end && kind_at(t, i, K::newline)) ++i;
    return i < end ? static_cast<int64_t>(i++) : kNone;
  };
  auto comparison = [&](int64_t word, int64_t* first_word) {
    int64_t eq = next();
    int64_t value = next();
    // The kNone checks come first because the casts below turn the values into token indexes.
    if (word == kNone || eq == kNone || value == kNone || !kind_at(t, static_cast<uint32_t>(word), K::word) ||
        !kind_at(t, static_cast<uint32_t>(eq), K::equal) || !is_literal(t, static_cast<uint32_t>(value))) {
      return false;
    }
    if (*first_word == kNone) *first_word = word;
    return same_bytes(t, static_cast<uint32_t>(word), static_cast<uint32_t>(*first_word));
  };
  int64_t w = kNone;
  if (!comparison(next(), &w)) return false;
  uint32_t chained = 0;
  for (int64_t k = next(); k != kNone; k = next()) {
    if (!token_is(t, k, "or") || !comparison(next(), &w)) return false;
    ++chained;
  }
  return chained > 0;
}

// Walks every token, so condition blocks nested in other blocks are examined as well.
// statement_start follows the latest statement head, which block_kind needs.
void scan_condition_blocks(const TokenTable& t, TextWriter* w) {
  uint32_t statement_start = 0;
  for (uint32_t i = 0; i < t.count; ++i) {
    if (t.tokens[i].starts_statement) statement_start = i;
    if (!kind_at(t, i, K::open_bracket) || t.partner[i] == kNoPartner || !is_condition_block(t, i)) continue;
    BlockKind kind = block_kind(t, i, statement_start);
    for_each_item(t, i, t.partner[i], kind, [&](uint32_t a, uint32_t b) {
      // An item gets at most one hint, placed at its first token; and wins, since is_or_chain
      // would reject such an item anyway.
      if (has_top_level_and(t, a, b)) {
        write_hint(t, w, a, kAndHint);
      } else if (is_or_chain(t, a, b)) {
        write_hint(t, w, a, kOrHint);
      }
    });
  }
}

FormatResult collect_style_hints(const char* text, size_t length, char* buffer, size_t capacity) {
  // A null buffer turns the call into a measuring run that returns the length without storing
  // text.
  if (!buffer) capacity = 0;
  if (!text || length == 0) {
    if (capacity >= 1) buffer[0] = '\0';
    return FormatResult{ErrorCode::none, 0};
  }
  if (length >= 0x7FFFFFFFu) return FormatResult{ErrorCode::too_large, 0};
  TokenTable t;
  uint32_t prefix = 0;
  ErrorCode code = prepare_token_table(text, length, false, &t, &prefix);
  if (code != ErrorCode::none) return FormatResult{code, 0};
  TextWriter w;
  w.capacity = capacity;
  w.buffer = buffer;
  scan_condition_blocks(t, &w);
  // Read before the table is freed, and after the scan so that a failure during it counts too; the
  // hints are then reported as length 0.
  bool failed = t.role_failed;
  free_token_table(&t);
  if (failed) return FormatResult{ErrorCode::out_of_memory, 0};
  // The terminator is written only when there is room beyond the text; the returned length doesn't
  // include it.
  if (capacity >= uint64_t{w.length} + 1) buffer[w.length] = '\0';
  return FormatResult{ErrorCode::none, w.length};
}

}  // namespace zeq
