#include "colors/color_columns.h"

#include <cstring>
#include <string_view>

#include "colors/color_grammar.h"
#include "colors/color_lexer.h"
#include "core/text_fold.h"

namespace zeq {

namespace {

constexpr std::string_view kReserved[] = {"and",   "or",    "not",   "is",        "empty", "none", "set",  "between",
                                          "in",    "like",  "today", "yesterday", "d",     "w",    "left", "right",
                                          "above", "below", "prev",  "next",      "true",  "false"};
static_assert(std::size(kReserved) == 22);

bool names_hold(const char* word, uint64_t length, const char* const* names, int32_t count) {
  const std::string_view w(word, length);
  for (int32_t i = 0; i < count; ++i) {
    if (names[i] != nullptr && w == names[i]) return true;
  }
  return false;
}

constexpr bool completes(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool has_prefix(const char* name, const char* prefix, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    if (name[i] == '\0' || ascii_lower(name[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace

bool color_reserved_word(const char* text, uint64_t length) {
  const std::string_view w(text, length);
  for (std::string_view r : kReserved) {
    if (w == r) return true;
  }
  return false;
}

ErrorCode color_validate_with_columns(const char* text, uint64_t length, const char* const* names, int32_t name_count,
                                      uint64_t* error_offset) {
  *error_offset = 0;
  const ErrorCode code = color_validate_line(text, length, error_offset);
  if (code != ErrorCode::none) return code;
  ColorParser parser;
  color_read_tokens(parser, text, length);
  bool in_head = true;
  for (uint64_t i = 0; i < parser.count; ++i) {
    const ColorToken& t = parser.tokens[i];
    const char* word = text + t.start;
    if (in_head) {
      if (t.kind == ColorTokenKind::colon) {
        in_head = false;
      } else if (t.kind == ColorTokenKind::left_bracket) {
        for (++i; i < parser.count && parser.tokens[i].kind == ColorTokenKind::word; ++i) {
          const ColorToken& name = parser.tokens[i];
          if (!names_hold(text + name.start, name.length, names, name_count)) {
            *error_offset = name.start;
            return ErrorCode::column_not_found;
          }
        }
        --i;
      }
      continue;
    }
    if (t.kind != ColorTokenKind::word || color_reserved_word(word, t.length)) continue;
    if (!names_hold(word, t.length, names, name_count)) {
      *error_offset = t.start;
      return ErrorCode::column_not_found;
    }
  }
  return ErrorCode::none;
}

ColorCompletion color_complete_columns(const char* text, int32_t length, int32_t cursor, const char* const* names,
                                       int32_t name_count, int32_t* results, int32_t capacity) {
  ColorCompletion out{0, cursor, 0};
  if (capacity <= 0 || results == nullptr || names == nullptr || text == nullptr || length < 0) return out;
  const int32_t at = cursor < 0 ? 0 : cursor > length ? length : cursor;
  int32_t line_start = at;
  while (line_start > 0 && text[line_start - 1] != '\n') --line_start;
  int32_t line_end = at;
  while (line_end < length && text[line_end] != '\n') ++line_end;
  int32_t prefix = at;
  while (prefix > line_start && completes(text[prefix - 1])) --prefix;
  if (prefix < at && text[prefix] >= '0' && text[prefix] <= '9') return out;

  const auto relative = static_cast<uint64_t>(at - line_start);
  const char* line = text + line_start;
  ColorLexer lexer{line, static_cast<uint64_t>(line_end - line_start), 0};
  bool colon = false;
  for (;;) {
    const ColorToken t = color_lex_next(lexer);
    if (t.kind == ColorTokenKind::end) {
      if (t.start < relative) return out;  // inside a comment
      break;
    }
    if (t.start >= relative) break;
    if (t.kind == ColorTokenKind::colon) colon = true;
    const uint64_t end = t.start + t.length;
    if (t.kind == ColorTokenKind::text || t.kind == ColorTokenKind::bad) {
      // An unclosed quote runs to the end of the line, cursor included.
      const bool open_text = t.kind == ColorTokenKind::bad && line[t.start] == '"';
      if (relative < end || (open_text && relative == end)) return out;
    }
  }
  if (!colon) return out;
  const uint64_t prefix_length = static_cast<uint64_t>(at - prefix);
  for (int32_t i = 0; i < name_count && out.count < capacity; ++i) {
    if (names[i] == nullptr) continue;
    if (prefix_length == 0 || has_prefix(names[i], text + prefix, prefix_length)) results[out.count++] = i;
  }
  out.start = prefix;
  out.prefix_length = static_cast<int32_t>(prefix_length);
  return out;
}

}  // namespace zeq
