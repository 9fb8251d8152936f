// Restoring a binary dump (binary_dump.h) into the database of a handle
// that holds no user table and no table with rows.
//
// The dump is read whole and checked in one pass before anything changes:
// header, the end record's CRC and counts, every definition, every cell against its column's type and the
// bounds of a cell, every pair's ordinals against the row counts of its two
// tables. Only then are the tables made, the rows appended in dump order
// (ordinal k becomes row k), the link pairs added and the zone offset set,
// all inside one write transaction of the handle: one commit makes it
// durable, and any failure rolls back the file, the schema and the row maps
// together, leaving the target as it was. The rows, checked already, go
// into the pages on the bulk road (rows/bulk_rows.h), their cells straight
// from the dump's bytes; the pages it fills are written before the commit
// but belong to no committed catalog until it.
//
// Tables get new ids; the one stored table id (the owner column of
// _computed) is mapped to the new ids, and a row naming no dumped table is
// left out. Link columns of a restored ordinary table follow its value
// columns.
//
// Threads: under the handle's exclusive lock, outside any transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// What a 13201 of the checks says.
inline constexpr const char* kDumpMalformedMessage = "binary restore: the file is not a well-formed binary dump";
inline constexpr const char* kDumpTooShortMessage =
    "binary restore: the file is shorter than any binary dump; nothing was restored";
inline constexpr const char* kDumpEndMessage =
    "binary restore: the dump's end record is missing or does not match the dump (a cut or changed file); "
    "nothing was restored";
inline constexpr const char* kDumpOldFormMessage =
    "binary restore: a dump of the first form (version 1) has no end record to check it by and is not restored; "
    "dump the source database again";

// Checks a dump held in memory without touching any database: 0, or 13201
// for the first fault found, with *why (when given) its message. The end
// record is checked before anything else is read past the header.
Status check_binary_dump(const uint8_t* bytes, uint64_t length, const char** why = nullptr);

// 10001 no path; 10004 a transaction is open; 20004 a read-only handle;
// 10007 a target table that is not empty; the file layer's codes for the
// dump's file; 13201 a malformed dump, with *why its message; 40002; the
// codes of the table, row and pair writes and of the commit.
Status restore_binary_dump(DatabaseHandle& handle, const char* path, const char** why = nullptr);

}  // namespace zeq
