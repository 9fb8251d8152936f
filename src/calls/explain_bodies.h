// Explain and describe: what a statement would do, told before anything
// runs. Explain plans the statement as a run would and writes its stages in
// execution order with their cost character; describe writes, per statement
// of a program, its operation, target, reads, cascade and resolution as one
// JSON document. Neither reads a row nor writes anything.
//
// Threads: any thread that may use the handle. Both take the handle's lock
// exclusively for their length, since preparing a statement settles
// literals and binds computed columns through the handle's own scratch.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "lang/parse/statement.h"

namespace zeq {

// What the advice on a plan whose filter checks every row depends on and
// only the statistics know: the source table, the columns its filters
// compare in a form page statistics serve, and where in the text the advice
// goes (before the closing line).
inline constexpr uint32_t kExplainFilterColumns = 8;
struct ExplainFilterFacts {
  uint8_t linear_filter = 0;  // the plan is linear and a filter over the source checks every row
  uint16_t table = 0;
  uint16_t columns[kExplainFilterColumns] = {};
  uint32_t column_count = 0;
  size_t advice_at = 0;
};

// 0 with the plan text in the buffer (cut silently at the capacity), else
// the code with the diagnosis in the buffer: 10001 for a missing text or
// buffer, a capacity below 2, or an empty text ("empty DSL string"). The
// text gives no advice on a linear filter: that needs the statistics, which
// the caller asks with `facts` and puts in with explain_insert_advice.
Outcome<int64_t> explain_text_work(DatabaseHandle* handle, const char* text, int32_t length, char* buffer,
                                   int32_t capacity, ExplainFilterFacts* facts = nullptr);

// Puts `advice` into the plan text at facts.advice_at, what follows moved
// behind it; the whole cut silently at the capacity.
void explain_insert_advice(char* buffer, int32_t capacity, const ExplainFilterFacts& facts, const char* advice);

// The length of the document, or the code: 10001, 10009 (the buffer then
// empty), or a parse failure with its message in the buffer.
Outcome<int64_t> describe_json_impl(DatabaseHandle* handle, const char* text, int64_t length, char* buffer,
                                    int64_t capacity);

// The operation word of a parsed statement ("read", "change/all",
// "insert/upsert", "table/create", ...).
const char* statement_op_name(const Statement& statement);

}  // namespace zeq
