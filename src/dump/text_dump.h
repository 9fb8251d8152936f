// The text dump: a whole database written as a ZEQ program that, run into
// an empty database, makes the tables (link columns after the value
// columns), inserts every row with its id, sets the link pairs and makes the
// views, reports, routines and watches again. What the language cannot say
// (users, rights, saved settings, categories, statistics) stays out.
//
// The program is built whole in memory and written through write_dump_file,
// so the path gets a complete program or keeps what it had. Rows are named
// by the table's ruled id (ruled_id_column); a table with a number column
// "id" but no id rule, a number that is not finite and link pairs of a table
// without ids have no words in the language and stop the dump with 80001 and
// a message in the thread's last error.
//
// Every stored text is written so that it stays inside its statement: cell
// texts as escaped literals, comments, tags and notes with their control
// bytes escaped; the views and watches texts come from the caller already
// laid out (text_dump_calls.h).
//
// Threads: the caller's, under the handle's exclusive lock, outside a
// transaction. The database is only read.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// (user, stage, done, total) -> non-zero to go on; progress_may_continue.
using DumpProgress = int (*)(void* user, const char* stage, uint32_t done, uint32_t total);

struct DumpSectionTexts {
  const char* views = nullptr;
  uint64_t views_length = 0;
  const char* watches = nullptr;
  uint64_t watches_length = 0;
};

// 10001 no path; 10008 a table statement above 16 MiB; 40002; 50002 a user
// or junction table without a row map; 60001 the progress answered 0;
// 70001 and the page reads' codes for a row that cannot be read (a missing
// row is passed over); 80001 as above; 10002 a link's target table missing;
// the file's codes.
Status write_text_dump(Database& database, const char* path, DumpProgress progress, void* user, bool schema_only,
                       const DumpSectionTexts& texts);

}  // namespace zeq
