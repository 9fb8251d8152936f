// CSV and Markdown renderings of the query JSON document's "columns" and
// "rows" members, written to a sink: as a whole document, or a header and
// then one row array at a time for a streamed result. CSV ends its lines
// with CR LF and quotes a field that holds LF, CR, a double quote or a
// comma (quotes doubled inside); Markdown writes LF lines, a line break in
// a text as a space and a vertical bar behind a backslash. Null is an empty
// field, bools and numbers their raw JSON text, strings unescaped, objects
// and arrays their raw JSON text.
//
// Threads: any; the scratch block is the caller's.
#pragma once

#include "cli/json_view.h"
#include "cli/output_sink.h"
#include "cli/statement_bodies.h"

namespace zeq {

// The engine's query document (a byte-order mark skipped, nothing but white
// space after the value) and its "columns" and "rows" members; false when it
// is not such a document.
bool parse_result_document(const char* data, uint64_t size, cli::JsonValue& root, cli::JsonValue& columns,
                           cli::JsonValue& rows);

// The header line of a "columns" array, and the line of one element of
// "rows" (anything but an array gives an empty line).
void write_csv_header(OutputSink& out, const cli::JsonValue& columns, GrownText* scratch);
void write_csv_row(OutputSink& out, const cli::JsonValue& row, GrownText* scratch);
// The header and separator lines, and one row's line.
void write_markdown_header(OutputSink& out, const cli::JsonValue& columns, GrownText* scratch);
void write_markdown_row(OutputSink& out, const cli::JsonValue& row, GrownText* scratch);

// A CSV text cell that is exactly "{}" or "\N": the CSV import reads either
// unquoted as an empty field ("{}" is how an empty cell is written here),
// so such a text is quoted.
bool csv_text_reads_as_empty(const char* text, uint64_t length);

void write_csv_result(OutputSink& out, const cli::JsonValue& columns, const cli::JsonValue& rows, GrownText* scratch);
void write_markdown_result(OutputSink& out, const cli::JsonValue& columns, const cli::JsonValue& rows,
                           GrownText* scratch);

}  // namespace zeq
