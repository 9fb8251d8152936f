/*
 * Runs the parser over a whole program and turns its first error into a Diagnostic, next to small
 * lookups over error codes. diagnose_text parses in batches that it frees at once, since the error
 * state it needs stays in the parser. The code then passes through diagnostic_class, which relies
 * on dsl_error_parent to split the request errors.
 */
#include "lang/tools/diagnose.h"

#include "core/error_catalogue.h"
#include "lang/parse/lexer.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"
#include "lang/tools/program_walk.h"

namespace zeq {

namespace {
constexpr size_t kBatch = 16;

// True when nothing but line ends and comments follows the offset: a syntax
// error there means the text stopped before the statement did.
bool nothing_follows(const char* text, size_t length, uint32_t offset) {
  // Also keeps the subtraction below from wrapping.
  if (offset > length) return true;
  Lexer lx;
  lexer_init(&lx, text + offset, static_cast<uint32_t>(length - offset));
  for (;;) {
    LexToken t = lex_next_token(&lx);
    if (t.kind == LexTokenKind::end) return true;
    if (t.kind != LexTokenKind::newline) return false;
  }
}
}  // namespace

bool dsl_is_known_error_code(int64_t code) {
  if (code == 0) return true;
  // The range is checked before the cast, so a code above 32 bits cannot be cut down to a known
  // one.
  if (code < 0 || code > 0xFFFFFFFFll) return false;
  return is_known_error_code(static_cast<uint32_t>(code));
}

ErrorCode dsl_error_parent(int64_t code) {
  if (dsl_is_known_error_code(code) && code != 0) {
    ErrorProps props = error_props(static_cast<ErrorCode>(code));
    if (props.parent != 0) return static_cast<ErrorCode>(props.parent);
  }
  // Without a catalogue parent, a code whose thousands digit is 0 and whose last three digits are
  // not all 0 is its own parent: 10005 gives 10005, while 21001 and 20000 give none.
  if (code >= 10001 && code <= 99999 && code % 1000 != 0 && (code / 1000) % 10 == 0) {
    return static_cast<ErrorCode>(code);
  }
  return ErrorCode::none;
}

DiagnosticClass diagnostic_class(int64_t code) {
  if (code == 0 || !dsl_is_known_error_code(code)) return DiagnosticClass::none;
  // Tested before the group, so that unfinished input keeps its own class.
  if (code == static_cast<int64_t>(ErrorCode::incomplete_input)) return DiagnosticClass::incomplete;
  uint8_t group = error_props(static_cast<ErrorCode>(code)).group;
  if (group == 1) {
    switch (dsl_error_parent(code)) {
      case ErrorCode::malformed_input: return DiagnosticClass::malformed;
      case ErrorCode::not_found: return DiagnosticClass::not_found;
      case ErrorCode::invalid_value: return DiagnosticClass::invalid_value;
      default: return DiagnosticClass::request;
    }
  }
  if (group == 8) return DiagnosticClass::unsupported;
  return DiagnosticClass::other;
}

bool diagnose_text(const char* text, size_t length, Diagnostic* out, bool enabled) {
  if (!out || !enabled) return false;
  Parser p;
  parser_init(&p, text ? text : "", text ? length : 0);
  Statement batch[kBatch];
  for (;;) {
    size_t n = check_all_statements(&p, batch, kBatch);
    for (size_t i = 0; i < n; ++i) free_statement(&batch[i]);
    // A full batch may have more behind it, so 40 statements take rounds of 16, 16 and 8.
    if (n < kBatch || p.error_set) break;
  }
  if (!p.error_set) return false;
  // Some constructs name 10005 even at the end token; an editor still has to
  // learn that more may be typed, so an unfinished text is always incomplete.
  ErrorCode code = p.error_code;
  const char* message = p.error_message;
  if (code == ErrorCode::malformed_input && nothing_follows(p.lexer.text, p.lexer.size, p.error_span.start_offset)) {
    code = ErrorCode::incomplete_input;
    // The parser's message belongs to the old code; null selects the catalogue text of the new one
    // below.
    message = nullptr;
  }
  out->code = code;
  out->diagnostic_class = diagnostic_class(static_cast<int64_t>(code));
  out->reserved[0] = out->reserved[1] = out->reserved[2] = 0;
  out->start = p.error_span.start_offset;
  out->end = p.error_span.end_offset;
  out->line = p.error_span.start_line;
  out->column = p.error_span.start_column;
  if (message) {
    out->message = message;
  } else if (dsl_is_known_error_code(static_cast<int64_t>(code))) {
    out->message = error_message(code);
  } else {
    out->message = "unknown error";
  }
  return true;
}

}  // namespace zeq
