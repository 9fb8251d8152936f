// A query result written as CSV or Markdown while it is read: the statement
// opened as a result cursor, the header from the cursor's column names, then
// one line per row as it comes, each rendered from the texts the row's JSON
// form holds (zeq_result_row_texts) so that the lines are those the whole
// query document would give. CSV ends its lines with CR LF and quotes a
// field that holds LF, CR, a double quote or a comma (quotes doubled
// inside); Markdown writes LF lines, a line break in a text as a space and a
// vertical bar behind a backslash.
//
// Threads: the main thread; the handle is the command's own.
#pragma once

#include <cstdint>

#include "cli/output_sink.h"
#include "zeq.h"

namespace zeq {

enum class StreamForm : uint8_t { csv = 0, markdown = 1 };

struct StreamOutcome {
  int64_t rows = 0;  // rows written
  int64_t code = 0;  // 0, or the negated code of the failure
};

// max_rows above 0 caps the rows written; max_text above 0 caps each text
// cell. A failure is the open's (which the handle holds with its message) or
// a row's, also of a row past the cap. What was written before a failure
// stays in the sink; the caller decides what becomes of it.
StreamOutcome stream_result(ZeqDb* db, const char* text, uint32_t length, int64_t max_rows, int32_t max_text,
                            StreamForm form, OutputSink& out);

}  // namespace zeq
