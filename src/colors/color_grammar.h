// The grammar of one colour-rule line, walked by the validator and by the
// compiler alike so that both accept exactly the same lines:
//
//   line       := head [":" condition]        (no condition only with col[...])
//   head       := ["text"] colour ["." level] [scope]
//   scope      := "row" | "col" "[" word {word} "]"
//   condition  := and-chain {"or" and-chain}
//   and-chain  := unary {"and" unary}
//   unary      := {"not"} ("(" condition ")" | comparison)
//   comparison := arith ( "is" ("empty"|"none"|"set") | "between" arith "and" arith
//                       | "in" "(" arith {"," arith} ")" | ["not"] "like" arith
//                       | compare-op arith )
//   arith      := term {("+"|"-") term};  term := operand {("*"|"/") operand}
//   operand    := number | text | date | word | ("today"|"yesterday") [("+"|"-") number ("d"|"w")]
//
// A day offset of more than a million days is refused at its number, since
// "today" must stay a day that a calendar can name.
//
// The parser lives on the caller's stack and allocates nothing unless it
// is given a line to build, in which case it appends the postfix code.
#pragma once

#include <cstdint>

#include "colors/color_lexer.h"
#include "colors/color_rules.h"
#include "core/error_code.h"

namespace zeq {

constexpr uint64_t kColorMaxTokens = 128;
constexpr double kColorMaxDayOffset = 1000000;

struct ColorParser {
  const char* text = nullptr;
  ColorToken tokens[kColorMaxTokens];
  uint64_t count = 0;
  uint64_t position = 0;
  uint64_t error_offset = 0;  // the first failure's; later ones never move it
  uint8_t failed = 0;
  CompiledColorLine* out = nullptr;  // null: validate only
};

// Reads the tokens of the line into the parser: rule_malformed at a bad token
// or for a line without tokens, rule_too_long (offset 0) past 128 tokens.
ErrorCode color_read_tokens(ColorParser& parser, const char* text, uint64_t length);

// Walks the grammar over the tokens read; false with the error offset set
// when the line breaks it (or, when building, memory or a date failed).
bool color_parse_line(ColorParser& parser);

// The validator: 0, rule_malformed or rule_too_long with the error offset;
// invalid_argument for a null text. The offset out may be null.
ErrorCode color_validate_line(const char* text, uint64_t length, uint64_t* error_offset);

}  // namespace zeq
