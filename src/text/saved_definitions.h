// Saved reports and routines (_reports, _routines) written back as
// statements: the dump form (every one with its id, under a section line),
// the info form (one named statement, without its id, NUL-ended) and the list
// form (name, kind or title, note: three NUL-ended texts a row).
//
// Texts go into a DumpBuffer; bodies, kinds, titles and notes are written as
// text literals with escapes, so every statement stays on one line.
//
// Threads: the caller holds the handle's lock (shared is enough).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "systables/body_rows.h"
#include "text/dump_buffer.h"

namespace zeq {

// Appends one statement: "routine/create " or "report/create ", the name,
// " [", "id: N " with the id, the kind or title and the note when present,
// then the body.
void write_saved_definition(DumpBuffer* out, const BodyRow& row, bool routine, bool with_id);

// Writes the saved definitions of one table in the form the arguments pick:
// the dump form when asked, else the info form with a name, the list form
// without (name_length 0). The name compares byte for byte. `counter` gets
// the number written. Without the table: success, nothing written.
Status emit_saved_definitions(Database& database, DumpBuffer* out, uint8_t* page_buffer, bool routines, bool dump_form,
                              const char* name, uint32_t name_length, uint32_t* counter);

// The info form of the named definition or, without a name, the list form of
// all; the text is the caller's (mem_free). 10002 for a name that matches
// nothing; an empty list is one NUL byte. 40002 when memory is refused.
Status saved_definition_text(Database& database, bool routines, const char* name, uint32_t name_length, char** text,
                             uint64_t* length, uint32_t* counter);

// Appends the bytes as the inside of a text literal: "\t", "\n", "\r", "\""
// and "\\" escaped, other bytes below 0x20 or above 0x7E as "\x" and two
// lower-case hex digits.
void append_literal_escaped(DumpBuffer* out, const uint8_t* bytes, uint64_t length);

}  // namespace zeq
