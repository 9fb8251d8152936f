// Logged statement runs: one statement text whose outcome goes into the
// _history log in the same step, optionally under an exec key.
//
// A statement that succeeds commits together with its "ok" entry (and its
// key); one that fails is rolled back first and leaves an "error" entry, in
// a transaction of its own, that names the failure. A table/fill commits on
// its own, so no transaction is opened around it: its entry (and key) then
// commit right after it.
//
// Threads: any; the run holds the handle's lock exclusively and the write
// gate from the key lookup to the commit, so two keyed runs with one key, on
// handles of one file in any processes, follow each other and the second is
// a replay.
#pragma once

#include <cstdint>

#include "database/history_log.h"
#include "handle/handle.h"

namespace zeq {

// The statement's result (0 or more) or a negated code: 10001 for a null
// text or entry or inside an open batch; the statement's code when it
// failed, its commit included (an "error" entry is logged then); the log
// write's code when the statement's entry was refused (nothing of the
// statement then lands).
int64_t logged_exec_impl(DatabaseHandle* handle, const char* text, int32_t length, const HistoryRow* entry);
// As logged_exec_impl under a key (a null or empty one runs unkeyed): a key
// run before answers its recorded result with *replayed 1 and runs nothing.
// 20004 on a read-only handle; the key's refusals (10001 for one longer than
// 128 bytes, with the statement rolled back).
int64_t logged_exec_keyed_impl(DatabaseHandle* handle, const char* text, int32_t length, const HistoryRow* entry,
                               const char* key, int32_t* replayed);

}  // namespace zeq
