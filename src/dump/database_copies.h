// Databases made out of an open one: the byte copy of its committed file,
// an empty copy with its schema (with or without the rights registry's
// tables), and an empty archive database that names the file it archives.
//
// Rules every new file keeps:
//  1. Nothing is overwritten: each target is created exclusively, and a file
//     already at the path is refused (10003) and left as it was.
//  2. A failure leaves no target: the file this call made is removed.
//  3. A file that carries the registry tables is owner-only (0600) from its
//     first byte on, since those tables may hold credential digests.
//  4. The byte copy is one committed state: the header is read (and checked
//     as an open checks it) before the file's length, the copy keeps that
//     header and its stamp (offset 132), the stamp is read again after the
//     copy, and a copy the two stamps disagree on is made again; both reads
//     must succeed, an unreadable stamp is a failure.
//  5. The byte copy's header (bytes 0-131) is written last, after a sync of
//     the rest: a copy cut short by a crash is no database, never one that
//     opens with pages missing.
//
// Threads: the copy runs under the source's exclusive lock on the caller's
// thread. The empty copies read the source's schema under its read lock and
// make a handle that no other thread knows yet.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

inline constexpr uint32_t kCopyChunkBytes = 1u << 20;
inline constexpr uint32_t kCopyAttempts = 5;

// 0, or the negated code stored with a message in the handle: 10001 no path;
// 10003 the target exists; 10004 a batch is open; the write gate's refusal
// (90001 when it left no code); 40002; 60001 cancelled (the progress
// callback or zeq_cancel); 30005 the file changed during each of five
// copies; 70001 a header that failed its checks at each of them; 50002 a
// short read; the file layer's codes.
int32_t db_copy_body(DatabaseHandle& handle, const char* path);

// The new handle in *out (null on failure), 0 or the negated code stored in
// the source: 10001 no path; 10003 the target exists; the codes of the
// create, the schema copy, the system-table set-up and the commit.
// `export_name` begins the messages.
int32_t create_empty_like_body(DatabaseHandle& source, const char* path, bool with_auth, const char* export_name,
                               DatabaseHandle** out);
// The same with the source's user tables only, the archive mark set and
// the origin file id the source's.
int32_t create_archive_body(DatabaseHandle& source, const char* path, DatabaseHandle** out);

// Moves a table's old rows into an archive database (archive_rows.h) and
// stores the three counters on the source (all 0 after a failure). 10001 a
// null text or name, a table without a defragment sort column, one not of a
// date type, a bad cut-off or tables of different columns; 20004 a
// read-only source or archive (stored on that handle); 11301 no such table
// (stored on the handle whose schema lacks it); 11302 a sort column that is
// no column; 60001 stopped; the run's codes.
int32_t archive_run(DatabaseHandle& source, const char* table, const char* cutoff, DatabaseHandle& archive,
                    const char* archive_table, uint32_t step);

}  // namespace zeq
