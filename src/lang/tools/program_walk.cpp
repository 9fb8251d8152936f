/*
 * Steps a parser through a text one statement at a time, over a slice that begins at *base, so
 * *base must be added to a parser offset to get a text offset. walk_statements forwards to
 * walk_statements_to_next, which skips gaps, parses and frees one statement, and after a syntax
 * error restarts the parser on the following line. check_all_statements instead gathers the
 * records and stops at the first error.
 */
#include "lang/tools/program_walk.h"

#include <cstring>

namespace zeq {

namespace {

bool is_gap(LexTokenKind k) { return k == LexTokenKind::newline || k == LexTokenKind::separator; }

}  // namespace

bool walk_statements(Parser* p, const char* text, size_t length, uint32_t* base, uint32_t* statement_end,
                     uint32_t* error_start, uint32_t* error_end) {
  uint32_t next = 0;
  return walk_statements_to_next(p, text, length, base, statement_end, error_start, error_end, &next);
}

bool walk_statements_to_next(Parser* p, const char* text, size_t length, uint32_t* base, uint32_t* statement_end,
                             uint32_t* error_start, uint32_t* error_end, uint32_t* next_token) {
  const uint32_t size = static_cast<uint32_t>(length);
  *statement_end = size;
  *next_token = size;
  for (;;) {
    while (p->current.kind == LexTokenKind::newline) parser_advance(p);
    if (p->current.kind == LexTokenKind::end) return p->error_code != ErrorCode::out_of_memory;
    if (p->current.kind != LexTokenKind::separator) break;
    while (is_gap(p->current.kind)) parser_advance(p);
  }
  Statement st;
  bool ok = parse_statement(p, &st);
  if (ok) ok = check_statement_line_end(p, &st);
  free_statement(&st);
  if (p->error_set && p->error_code == ErrorCode::out_of_memory) return false;
  if (ok && !p->error_set) {
    // The parser may have stepped over line ends looking for a verb: the
    // statement ends with the line of its last token.
    uint32_t end = *base + p->previous_end_offset;
    while (end < size && text[end] != '\n') ++end;
    *statement_end = end;
    *next_token = *base + p->current.start_offset;
    return true;
  }
  // With *base 100, an error at slice offset 5 and the line feed at text offset 119, start is 105
  // and end 120; the parser then restarts there with *base 120, its own offsets counting from 0
  // again.
  uint32_t start = *base + p->error_span.start_offset;
  if (start > size) start = size;
  uint32_t end = start;
  while (end < size && text[end] != '\n') ++end;
  if (end < size) ++end;
  *error_start = start;
  *error_end = end;
  *statement_end = end;
  *next_token = end;
  if (end >= size) return true;
  *base = end;
  parser_init(p, text + end, size - end);
  return true;
}

size_t check_all_statements(Parser* p, Statement* out, size_t capacity) {
  if (capacity == 0) return 0;
  size_t count = 0;
  for (;;) {
    while (is_gap(p->current.kind)) parser_advance(p);
    if (p->current.kind == LexTokenKind::end) break;
    Statement st;
    bool ok = parse_statement(p, &st);
    if (ok && !check_statement_line_end(p, &st)) ok = false;
    if (!ok || p->error_set) {
      free_statement(&st);
      break;
    }
    // The record moves bytewise into the array and st is not freed, since both would then share
    // whatever the statement owns.
    std::memcpy(static_cast<void*>(&out[count++]), &st, sizeof(Statement));
    if (count == capacity) break;
  }
  return count;
}

}  // namespace zeq
