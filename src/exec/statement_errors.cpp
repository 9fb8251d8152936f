/*
 * Writes the error texts of statements that fail before they run, and keeps the handle's call
 * depth and its answer for failures without a code. A format function first writes a head line
 * through put_message; parse errors may then grow by one hint, either the tokens accepted at the
 * spot or a near spelling. Both hints come from parsing the text again up to an offset, which
 * fills an ExpectedSet. The appending functions find their place by the NUL, so the buffer must
 * hold a terminated string before they are called.
 */
#include "exec/statement_errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "exec/dsl_schema_provider.h"
#include "lang/parse/parser.h"
#include "lang/tools/complete.h"

namespace zeq {
namespace {

// Appends the item whole (with its lead) or not at all; false when it did not fit.
bool append_item(char* buffer, size_t capacity, const char* lead, const char* item) {
  const size_t used = strnlen(buffer, capacity);
  const size_t need = std::strlen(lead) + std::strlen(item);
  // The last 1 is the NUL: with capacity 20 and 10 bytes used, a need of 9 fits exactly and 10 is
  // refused. A buffer with no NUL gives used equal to capacity and is refused by the first test.
  if (used + 2 > capacity || used + need + 1 > capacity) return false;
  std::memcpy(buffer + used, lead, std::strlen(lead));
  std::memcpy(buffer + used + std::strlen(lead), item, std::strlen(item));
  buffer[used + need] = 0;
  return true;
}

// What the parser accepts at the offset; the text copied with a blank after
// it when the offset is at its end.
void expected_at(const char* text, size_t length, uint32_t offset, ExpectedSet* expected) {
  std::memset(expected, 0, sizeof *expected);
  bool memory_failed = false;
  if (offset >= length) {
    // Two bytes more than the text, for the blank and the NUL: a text of 5 bytes is parsed as 6,
    // with the cursor at 6.
    char* copy = static_cast<char*>(mem_alloc(length + 2));
    if (copy != nullptr) {
      std::memcpy(copy, text, length);
      copy[length] = ' ';
      copy[length + 1] = 0;
      parse_to_cursor(copy, length + 1, static_cast<uint32_t>(length + 1), expected, &memory_failed);
      // The candidates point into constant text, never into the copy.
      mem_free(copy);
      return;
    }
    // Reached only when the copy could not be allocated: the hint is then taken from the original
    // text, with the offset held to its end.
    offset = static_cast<uint32_t>(length);
  }
  parse_to_cursor(text, length, offset, expected, &memory_failed);
}

}  // namespace

// Keeps a single row of the distance table: after round i, row[j] is the distance from the first i
// bytes of a to the first j bytes of b. Swapped letters cost two, so tabel to table is 2. Both
// words are cut to 64 bytes, which bounds the row on the stack and makes words that differ only
// later count as equal.
uint32_t edit_distance(const char* a, size_t n, const char* b, size_t m) {
  if (n > kDidYouMeanMaxWord) n = kDidYouMeanMaxWord;
  if (m > kDidYouMeanMaxWord) m = kDidYouMeanMaxWord;
  uint32_t row[kDidYouMeanMaxWord + 1];
  for (size_t j = 0; j <= m; ++j) row[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= n; ++i) {
    uint32_t diagonal = row[0];
    row[0] = static_cast<uint32_t>(i);
    for (size_t j = 1; j <= m; ++j) {
      // The old row[j] is saved before it is overwritten, because the next column needs it as its
      // diagonal.
      const uint32_t above = row[j];
      const uint32_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      uint32_t best = above + 1 < row[j - 1] + 1 ? above + 1 : row[j - 1] + 1;
      if (substitute < best) best = substitute;
      row[j] = best;
      diagonal = above;
    }
  }
  return row[m];
}

void append_expected_tokens(char* buffer, size_t capacity, const char* text, size_t length, uint32_t offset) {
  if (buffer == nullptr || capacity < 2 || text == nullptr) return;
  ExpectedSet expected;
  expected_at(text, length, offset, &expected);
  // Room enough for the worst case: 7 signs and literals, 1 name, 12 keywords and the dots make 21
  // of the 28 places. A new kind of item must keep within that.
  const char* items[16 + kExpectedWordsShown];
  uint32_t count = 0;
  if (expected.open_bracket) items[count++] = "'['";
  if (expected.open_paren) items[count++] = "'('";
  if (expected.close_bracket) items[count++] = "']'";
  if (expected.close_paren) items[count++] = "')'";
  if (expected.number) items[count++] = "<number>";
  if (expected.string) items[count++] = "<string>";
  if (expected.slash) items[count++] = "'/'";
  if (expected.word) {
    static const char* const kNames[4] = {"<name>", "<table-name>", "<column-name>", "<relation-name>"};
    items[count++] = kNames[expected.name_kind < 4 ? expected.name_kind : 0];
  }
  const uint32_t words = expected.keyword_count < kExpectedWordsShown ? expected.keyword_count : kExpectedWordsShown;
  for (uint32_t i = 0; i < words; ++i) items[count++] = expected.keywords[i];
  if (expected.keyword_count > kExpectedWordsShown) items[count++] = "...";
  for (uint32_t i = 0; i < count; ++i) {
    // Stops at the first item that does not fit, so the list shown is an unbroken beginning of the
    // full one; shorter items further on are not tried.
    if (!append_item(buffer, capacity, i == 0 ? "\n  expected: " : " ", items[i])) break;
  }
}

void append_did_you_mean(char* buffer, size_t capacity, const char* text, size_t length, uint32_t word_start,
                         uint32_t word_end) {
  if (buffer == nullptr || capacity < 2 || text == nullptr || word_end <= word_start || word_end > length) return;
  const char* word = text + word_start;
  const size_t n = word_end - word_start;
  if (n > kDidYouMeanMaxWord || is_negated_check_word(word, n)) return;
  ExpectedSet expected;
  bool memory_failed = false;
  std::memset(&expected, 0, sizeof expected);
  parse_to_cursor(text, length, word_start, &expected, &memory_failed);
  const char* winner = nullptr;
  int32_t best_score = 0;
  uint32_t best_distance = 0;
  for (uint32_t i = 0; i < expected.keyword_count; ++i) {
    const char* candidate = expected.keywords[i];
    const size_t m = std::strlen(candidate);
    const uint32_t distance = edit_distance(word, n, candidate, m);
    // The word is itself one of the accepted keywords, so its spelling is not the trouble and no
    // hint is given.
    if (distance == 0) return;
    uint32_t common = 0;
    while (common < 4 && common < n && common < m && word[common] == candidate[common]) ++common;
    // Lower is better: each edit costs 2 and each shared leading byte, up to 4, earns 1 back. For
    // tabel, the candidate table has distance 2 and shares tab, so it scores 1; label has distance
    // 1 and shares nothing, so it scores 2 and loses. Equal scores go to the smaller distance,
    // then to the earlier keyword.
    const int32_t score = 2 * static_cast<int32_t>(distance) - static_cast<int32_t>(common);
    if (winner == nullptr || score < best_score || (score == best_score && distance < best_distance)) {
      winner = candidate;
      best_score = score;
      best_distance = distance;
    }
  }
  // Allows 2 edits for words of up to five bytes and 3 from six bytes on. In the example above,
  // tabel may differ by 2, so table is still offered.
  const uint32_t threshold = n <= 3 ? 2 : (n / 2 < 3 ? static_cast<uint32_t>(n / 2) : 3);
  const size_t used = strnlen(buffer, capacity);
  if (used + 2 > capacity) return;
  if (winner != nullptr && best_distance <= threshold) {
    std::snprintf(buffer + used, capacity - used, "\n  did you mean: %s?", winner);
    return;
  }
  // No spelling is near: the words that hold this one as a dash-separated
  // part (year names year-of), which a newcomer's guess most often misses.
  const char* parts[3] = {};
  uint32_t found = 0;
  for (uint32_t i = 0; i < expected.keyword_count && found < 3; ++i) {
    const char* candidate = expected.keywords[i];
    for (const char* part = candidate; part != nullptr && found < 3;) {
      const char* dash = std::strchr(part, '-');
      const size_t part_length = dash != nullptr ? static_cast<size_t>(dash - part) : std::strlen(part);
      // The length is compared first and a distance of 0 then means equal bytes. The break after a
      // hit lists a keyword once even if the part occurs in it twice.
      if (part_length == n && edit_distance(word, n, part, part_length) == 0) {
        parts[found++] = candidate;
        break;
      }
      part = dash != nullptr ? dash + 1 : nullptr;
    }
  }
  if (found == 0) return;
  int written = std::snprintf(buffer + used, capacity - used, "\n  did you mean: %s", parts[0]);
  // snprintf returns the length it wanted, not the length it wrote, so once a piece is cut the sum
  // reaches the capacity and both this loop and the closing question mark stop. Three finds read
  // as A, B or C.
  for (uint32_t i = 1; i < found && written > 0 && used + static_cast<size_t>(written) < capacity; ++i) {
    written += std::snprintf(buffer + used + written, capacity - used - static_cast<size_t>(written), "%s %s",
                             i + 1 == found ? " or" : ",", parts[i]);
  }
  if (written > 0 && used + static_cast<size_t>(written) < capacity) {
    std::snprintf(buffer + used + written, capacity - used - static_cast<size_t>(written), "?");
  }
}

// The text must be the one the parser ran on, since the offsets of its error span are used to
// index into it. At most one hint follows the head line, chosen by the error code.
void format_parse_error(char* buffer, size_t capacity, const char* label, const Parser* parser, const char* text,
                        size_t length) {
  if (buffer == nullptr || capacity < 2 || parser == nullptr) return;
  const ErrorCode code = parser->error_code;
  const ErrorSpan& span = parser->error_span;
  if (parser->error_message != nullptr) {
    put_message(buffer, capacity, "%s: %s at line %u col %u\n  %s", label, error_name_or_unknown(code), span.start_line,
                span.start_column, parser->error_message);
  } else {
    put_message(buffer, capacity, "%s: %s at line %u col %u", label, error_name_or_unknown(code), span.start_line,
                span.start_column);
  }
  // A message of the parser's own already names the form; the token list
  // after it would only crowd it out of the 255 bytes a message keeps.
  if ((code == ErrorCode::malformed_input || code == ErrorCode::incomplete_input) && parser->error_message == nullptr) {
    append_expected_tokens(buffer, capacity, text, length, span.start_offset);
  } else if (code == ErrorCode::unknown_function) {
    append_did_you_mean(buffer, capacity, text, length, span.start_offset, span.end_offset);
  }
}

void format_trailing_input_error(char* buffer, size_t capacity, const char* label, const Parser* parser,
                                 const char* text, size_t length) {
  if (buffer == nullptr || capacity < 2 || parser == nullptr) return;
  // The place is that of the token the parser stands on, not the error span: what came before it
  // did parse.
  put_message(buffer, capacity,
              "%s: unexpected trailing input at line %u col %u (a multi-statement program belongs to zeq_dsl_exec_all)",
              label, parser->current.start_line, parser->current.start_column);
  append_expected_tokens(buffer, capacity, text, length, parser->current.start_offset);
}

void format_resolve_error(char* buffer, size_t capacity, const char* label, const ResolveResult& result) {
  if (buffer == nullptr || capacity < 2) return;
  // The resolver's own message comes first, then the catalogue's text for the code, then a fixed
  // text, so message is never empty for want of a resolver message.
  const char* message = result.message[0] != 0             ? result.message
                        : is_known_error_code(result.code) ? error_message(result.code)
                                                           : "unknown error";
  if (result.subject != nullptr && result.subject[0] != 0) {
    put_message(buffer, capacity, "%s: %s '%s' — %s", label, error_name_or_unknown(result.code), result.subject,
                message);
  } else {
    put_message(buffer, capacity, "%s: %s — %s", label, error_name_or_unknown(result.code), message);
  }
}

int32_t report_engine_bug(DatabaseHandle* handle, const char* name, uint32_t line) {
  if (handle != nullptr && handle->last_error != 0) return -handle->last_error;
  // With an unusable handle nothing can be stored, and the caller gets the bare negative code.
  if (handle_valid(handle)) {
    const int n = static_cast<int>(std::strlen(name));
    store_error(handle, ErrorCode::internal_error,
                "a failure with no code recorded, answered by %.*s (line %u): a bug of the engine", n, name, line);
  }
  return -static_cast<int32_t>(ErrorCode::internal_error);
}

void handle_enter_call(DatabaseHandle& h) {
  // Only the outermost call resets the count, so calls nested within it go on adding to the same
  // total.
  if (h.statements.call_depth == 0) h.statements.view_bodies_fetched = 0;
  ++h.statements.call_depth;
}

void handle_leave(DatabaseHandle& h) {
  // The depth stops at 0, as a wrap below it would keep the deferred frees from running. They wait
  // for the outermost leave because an outer call may still be using those blocks.
  if (h.statements.call_depth > 0) --h.statements.call_depth;
  if (h.statements.call_depth == 0) handle_run_deferred_frees(h);
}

void put_message(char* buffer, size_t capacity, const char* format, ...) {
  if (buffer == nullptr || capacity < 2) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, capacity, format, args);
  va_end(args);
}

}  // namespace zeq
