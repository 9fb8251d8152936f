// The host's side of the text dump: the views and watches sections that
// the dump copies in, the dump of a whole database or of its structure as a
// host operation, and the restore that runs a dump as one program.
//
// The sections are laid out by the canonical formatter. A view whose body no
// longer resolves is carried commented out, "; " before each of its lines;
// a watch that is not valid likewise, on one line with its control bytes
// escaped, so that no stored text can add a statement to the program.
//
// Threads: the dump bodies run under the handle's exclusive lock (the
// exports take it); the restore takes none of its own (its program runner
// takes it per statement).
#pragma once

#include <cstdint>

#include "dump/text_dump.h"
#include "handle/handle.h"

namespace zeq {

// The two texts in one accounted block, freed with the record.
struct DumpSections {
  char* block = nullptr;
  DumpSectionTexts texts;
  DumpSections() = default;
  DumpSections(const DumpSections&) = delete;
  DumpSections& operator=(const DumpSections&) = delete;
  ~DumpSections();
};

// 0 or the code (also the handle's): the listings' codes, 40002, the
// formatter's, 90001 for a watch listing that failed without one.
int32_t collect_view_watch_sections(DatabaseHandle& handle, DumpSections* out);

// The whole program (schema_only false) or the structure: 0 or the negated
// code, stored on the handle with the dump's message. A null path 10001; an
// open transaction 10004. Runs as a host operation: stage "dump:text",
// stopped by a cancel with 60001.
int32_t db_dump_text_body(DatabaseHandle& handle, const char* path, bool schema_only);

// Reads the file whole, checks it as a text dump (check_text_dump) and runs
// it with dsl_exec_all_worker: 0 or the negated code. A null path 10001; a
// file shorter than any dump, one that is not a dump, a dump of the first
// form and one whose end line is missing or does not match 13201 with
// nothing run; a file above 2 GiB 10008; the file's codes.
int32_t db_restore_text_impl(DatabaseHandle& handle, const char* path);

}  // namespace zeq
