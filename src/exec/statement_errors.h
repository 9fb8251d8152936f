// The one-line texts of a statement that fails before it runs: parse errors
// with what the parser would have accepted, trailing input, resolve errors
// with their subject, the did-you-mean hint; and the answer of a failure path
// that recorded no code. The full diagnosis of a text without running it is
// exec/statement_diagnose.h.
//
// Every text goes into a caller's buffer and is cut to its capacity (capacity
// - 1 bytes and a NUL); appended parts are added only while room remains, and
// never half an item.
//
// Threads: any.
#pragma once

#include <cstddef>
#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/parser_state.h"
#include "lang/resolve/schema_provider.h"

namespace zeq {

inline constexpr uint32_t kExpectedWordsShown = 12;
inline constexpr uint32_t kDidYouMeanMaxWord = 64;

void format_parse_error(char* buffer, size_t capacity, const char* label, const Parser* parser, const char* text,
                        size_t length);
void format_trailing_input_error(char* buffer, size_t capacity, const char* label, const Parser* parser,
                                 const char* text, size_t length);
void format_resolve_error(char* buffer, size_t capacity, const char* label, const ResolveResult& result);
void append_expected_tokens(char* buffer, size_t capacity, const char* text, size_t length, uint32_t offset);
void append_did_you_mean(char* buffer, size_t capacity, const char* text, size_t length, uint32_t word_start,
                         uint32_t word_end);
// Edit distance (insert, delete, substitute, each 1; bytes compared exactly).
uint32_t edit_distance(const char* a, size_t a_length, const char* b, size_t b_length);

// The answer of a failure path on which no code was recorded: the handle's
// code negated when it holds one, else 90001 stored with a text naming the
// routine and line.
int32_t report_engine_bug(DatabaseHandle* handle, const char* name, uint32_t line);

// Raises the handle's call depth (the view count starts again at 0) and
// lowers it again; at 0 the deferred blocks are freed.
void handle_enter_call(DatabaseHandle& handle);
void handle_leave(DatabaseHandle& handle);

// printf into a message buffer; nothing without a buffer of at least 2 bytes.
void put_message(char* buffer, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace zeq
