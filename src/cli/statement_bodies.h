// The exported calls the console tool runs statements through, in one place:
// validate, explain, describe, the query outputs and the program runner,
// with the buffers they fill grown on the console's side.
//
// Threads: the main thread; the handle is the command's own.
#pragma once

#include <cstdint>

#include "zeq.h"

namespace zeq {

// A text a call wrote into a buffer that grew while it answered 10009.
struct GrownText {
  char* data = nullptr;  // malloc'd, NUL-terminated
  uint64_t capacity = 0;
  uint64_t length = 0;
  GrownText() = default;
  GrownText(const GrownText&) = delete;
  GrownText& operator=(const GrownText&) = delete;
  ~GrownText();
};

// Grows `text` to at least `capacity` bytes, keeping nothing; false when
// memory is refused.
bool grow_text(GrownText* text, uint64_t capacity);

// 0 when the statement parses, resolves and plans, else the code with the
// diagnosis in the buffer.
int32_t validate_statement(ZeqDb* db, const char* text, int32_t length, char* buffer, uint32_t capacity);
// 0 with the plan text in the buffer (cut at the capacity), else the code
// with the diagnosis.
int32_t explain_statement(ZeqDb* db, const char* text, int32_t length, char* buffer, uint32_t capacity);
// 0 with the describe JSON in `out` (grown from 64 KiB, doubling to 1 GiB
// while it does not fit), else the code with the failure text in `out`.
int64_t describe_statement(ZeqDb* db, const char* text, int32_t length, GrownText* out);

// The boxed table written straight to standard output: 0 or the code.
int64_t query_table_to_stdout(ZeqDb* db, const char* text, uint32_t length);
// The query JSON document into `out` (16 MiB, 128 MiB, 1 GiB tried): its
// length, or the negated code (10009 when 1 GiB did not hold it). `returned`
// (may be null) receives the rows the document holds.
int64_t run_query_json(ZeqDb* db, const char* text, uint32_t length, int64_t max_rows, int32_t max_text, GrownText* out,
                       int64_t* returned = nullptr);
// A preview run (rolled back) with its text in the block: the row count or
// the negated code.
int64_t run_preview(ZeqDb* db, const char* text, uint32_t length, char* block, uint32_t capacity);
// A whole program, committing at each ;; line: the statement count or the
// negated code with the message in the block; `committed` receives the
// transactions committed.
int64_t run_program(ZeqDb* db, const char* text, char* message, uint32_t capacity, int32_t* committed);

}  // namespace zeq
