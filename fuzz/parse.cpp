// Lexes and parses arbitrary text as a program: no crash, no leak, and the
// first error is the same when the text is parsed a second time. A
// completion parse at a cursor taken from the first byte runs too. Then the
// text is parsed once more behind the opening words of a statement form or
// verb picked by its last byte, so that every grammar is reached without the
// fuzzer first having to find its words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lang/parse/lexer.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"

namespace {

struct FirstError {
  zeq::ErrorCode code;
  zeq::ErrorSpan span;
  const char* message;
  uint32_t statements;
};

FirstError parse_program(const char* text, size_t size) {
  zeq::Parser parser;
  zeq::parser_init(&parser, text, size);
  uint32_t statements = 0;
  for (;;) {
    while (!parser.error_set &&
           (parser.current.kind == zeq::LexTokenKind::newline || parser.current.kind == zeq::LexTokenKind::separator)) {
      zeq::parser_advance(&parser);
    }
    if (parser.current.kind == zeq::LexTokenKind::end && (statements > 0 || parser.error_set)) break;
    zeq::Statement st;
    bool ok = zeq::parse_statement(&parser, &st);
    if (ok) ok = zeq::check_statement_line_end(&parser, &st);
    zeq::free_statement(&st);
    if (!ok) break;
    ++statements;
  }
  return FirstError{parser.error_code, parser.error_span, parser.error_message, statements};
}

void lex_everything(const char* text, size_t size) {
  zeq::Lexer lexer;
  zeq::lexer_init(&lexer, text, static_cast<uint32_t>(size));
  lexer.comments_as_tokens = size % 2 == 1;
  uint32_t last = 0;
  for (;;) {
    zeq::LexToken t = zeq::lex_next_token(&lexer);
    if (t.start_offset < last || t.end_offset > size || t.start_offset > t.end_offset) std::abort();
    last = t.end_offset;
    if (t.kind == zeq::LexTokenKind::end) break;
    if (t.length <= 0) std::abort();  // the lexer always moves on
  }
}

void complete_at(const char* text, size_t size, uint32_t cursor) {
  zeq::ExpectedSet expected{};
  zeq::CompletionCursor cc{};
  cc.text = text;
  cc.size = static_cast<uint32_t>(size);
  cc.cursor_offset = cursor;
  cc.expected = &expected;
  zeq::completion_hooks_begin(&cc);
  zeq::Parser parser;
  zeq::parser_setup(&parser, text, size);
  parser.completion = &cc;
  parser.lexer.cursor_offset = cursor;
  zeq::parser_start(&parser);
  zeq::Statement st;
  zeq::parse_statement(&parser, &st);
  zeq::free_statement(&st);
  zeq::completion_hooks_end();
  if (expected.keyword_count > zeq::kMaxExpectedKeywords) std::abort();
}

constexpr const char* kHeads[] = {
    "from t ",
    "from t where [",
    "from t show [",
    "from t sort [",
    "from t follow ",
    "from t with/any o [",
    "from t reduce [",
    "from t reduce [q: quartiles(",
    "from t reduce [d: sum(a) ",
    "from t group [",
    "from t group/ranges [",
    "from t group [k] reduce [n: count() r: round(avg(x))] pivot [",
    "from t group [k] reduce [n: count()] pivot [by: k cols: [",
    "from t attach ",
    "from t attach/left b [",
    "from t append [",
    "diff ",
    "diff a b [",
    "diff/all [from a] [from b] [k precision: [",
    "insert t [",
    "insert t [[",
    "insert/upsert t ",
    "delete t ",
    "delete/cascade t where [",
    "change t [",
    "change/all t [a: 1] ",
    "into x ",
    "into x diff a ",
    "delete t from u ",
    "table/create t [",
    "table/extend t [",
    "table/",
    "index/create t [",
    "index/drop t [",
    "view/create view_v [",
    "report/create r [",
    "routine/create r [",
    "watch/create w [from t where [",
    "database/zone ",
};
constexpr size_t kHeadCount = sizeof(kHeads) / sizeof(kHeads[0]);

void parse_behind_head(const uint8_t* data, size_t size) {
  const char* head = kHeads[size == 0 ? 0 : data[size - 1] % kHeadCount];
  size_t head_size = std::strlen(head);
  // Exactly the bytes of the text, so that reads past its end are caught.
  char* text = static_cast<char*>(std::malloc(head_size + size));
  std::memcpy(text, head, head_size);
  if (size > 0) std::memcpy(text + head_size, data, size);
  FirstError first = parse_program(text, head_size + size);
  FirstError second = parse_program(text, head_size + size);
  if (first.code != second.code || std::memcmp(&first.span, &second.span, sizeof(first.span)) != 0) std::abort();
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // A copy of exactly the input, so that reads past its end are caught.
  char* text = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (size > 0) std::memcpy(text, data, size);
  lex_everything(text, size);
  FirstError first = parse_program(text, size);
  FirstError second = parse_program(text, size);
  if (first.code != second.code || std::memcmp(&first.span, &second.span, sizeof(first.span)) != 0 ||
      first.message != second.message || first.statements != second.statements) {
    std::abort();
  }
  uint32_t cursor = size == 0 ? 0 : static_cast<uint32_t>((static_cast<uint64_t>(data[0]) * size) / 255);
  complete_at(text, size, cursor);
  std::free(text);
  parse_behind_head(data, size);
  return 0;
}
