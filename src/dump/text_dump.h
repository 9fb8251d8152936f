// The text dump: a whole database written as a ZEQ program that, run into
// an empty database, makes the tables (link columns after the value
// columns), inserts every row with its id, sets the link pairs and makes the
// views, reports, routines and watches again. What the language cannot say
// (users, rights, saved settings, categories, statistics) stays out.
//
// The program is built whole in memory and written through write_dump_file,
// so the path gets a complete program or keeps what it had. Its last line
// counts the rows and checks every byte before it, so that a restore can
// refuse a program that was cut or changed. Rows are named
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
#include "text/dump_buffer.h"

namespace zeq {

// (user, stage, done, total) -> non-zero to go on; progress_may_continue.
using DumpProgress = int (*)(void* user, const char* stage, uint32_t done, uint32_t total);

struct DumpSectionTexts {
  const char* views = nullptr;
  uint64_t views_length = 0;
  const char* watches = nullptr;
  uint64_t watches_length = 0;
};

// The first line of a dump, and that of the first form, which had no end
// line and is not restored any more.
inline constexpr const char* kTextDumpFirstLine = "; zeq dump v2\n";
inline constexpr const char* kTextDumpFirstLineWithoutEnd = "; zeq dump v1\n";
// The last line: "; end of dump: <rows> rows, crc64 <16 lowercase hex
// digits>\n", the count of insert statements and the CRC-64/XZ of every
// byte before the line.
inline constexpr const char* kTextDumpEndHead = "; end of dump: ";
inline constexpr const char* kTextDumpEndMiddle = " rows, crc64 ";
// The program of an empty database, structure only, with its end line.
inline constexpr uint64_t kTextDumpLeastBytes =
    sizeof "; zeq dump v2\n\n; schema\n; users, rights and saved settings are in the binary dump\n" - 1 +
    sizeof "; end of dump: 0 rows, crc64 0123456789abcdef\n" - 1;

inline constexpr const char* kTextDumpMalformedMessage = "text restore: the file is not a text dump";
inline constexpr const char* kTextDumpTooShortMessage =
    "text restore: the file is shorter than any text dump; nothing was restored";
inline constexpr const char* kTextDumpEndMessage =
    "text restore: the dump's end line is missing or does not match the dump (a cut or changed file); nothing "
    "was restored";
inline constexpr const char* kTextDumpOldFormMessage =
    "text restore: a dump of the first form (v1) has no end line to check it by and is not restored; dump the "
    "source database again";

// Appends the end line over the buffer's text so far.
void put_text_dump_end(DumpBuffer* out, uint64_t rows);
// 0 for a program that begins with the first line and ends with an end line
// that matches it; else 13201 with *why (when given) the message.
Status check_text_dump(const char* text, uint64_t length, const char** why);

// 10001 no path; 10008 a table statement above 16 MiB; 40002; 50002 a user
// or junction table without a row map; 60001 the progress answered 0;
// 70001 and the page reads' codes for a row that cannot be read (a missing
// row is passed over); 80001 as above; 10002 a link's target table missing;
// the file's codes.
Status write_text_dump(Database& database, const char* path, DumpProgress progress, void* user, bool schema_only,
                       const DumpSectionTexts& texts);

}  // namespace zeq
