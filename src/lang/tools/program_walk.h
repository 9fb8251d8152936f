// Walking a program statement by statement, for the tools that look at a
// whole text rather than at one statement (token listing, completion,
// diagnostics). A broken statement is skipped to the end of the line on
// which its error lies, and the walk goes on from there.
//
// Threads: a walker's Parser belongs to one thread; the functions keep no
// state of their own. Every statement parsed here is freed at once, except
// those that check_all_statements hands to its caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"

namespace zeq {

constexpr uint32_t kNoOffset = 0xFFFFFFFFu;

// Parses the next statement of the text. The parser runs over the slice that
// begins at *base (its offsets are relative to it). *statement_end receives
// the offset of the token after the statement (the text's length at the
// end); after a syntax error the error span's start and the offset just past
// the line feed that ends the error's line, from where the parser restarts.
// False only when memory ran out.
bool walk_statements(Parser* parser, const char* text, size_t length, uint32_t* base, uint32_t* statement_end,
                     uint32_t* error_start, uint32_t* error_end);

// The same, also giving the start of the token after the statement, which
// may lie lines further when the parser looked past line ends for a verb.
bool walk_statements_to_next(Parser* parser, const char* text, size_t length, uint32_t* base, uint32_t* statement_end,
                             uint32_t* error_start, uint32_t* error_end, uint32_t* next_token);

// Parses statements into the array until the end, an error, or a full array;
// the caller frees each delivered record. The parser's error tells why it
// stopped.
size_t check_all_statements(Parser* parser, Statement* statements, size_t capacity);

}  // namespace zeq
