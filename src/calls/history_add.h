// Entries of the _history log under a handle's write token: the host's add,
// begin and finish, and the two writes of a logged statement run (the "ok"
// entry inside the statement's transaction, the "error" entry in one of its
// own after the statement's rollback).
//
// Outside a batch an add, begin or finish commits before it returns; inside
// the caller's batch it lands with the batch's commit and goes with its
// rollback. Inside a transaction a new entry's row goes into the write batch
// as an inserted row does, and a full log's turnover rewrites the old row in
// the batch where its page holds the new texts, so that the entry costs the
// commit one page write; a finish reads the log in the file, and the batch's
// pages of the log go there first.
//
// Threads: any; each call takes the handle's lock exclusively and the write
// token itself.
#pragma once

#include <cstdint>

#include "database/history_log.h"
#include "handle/handle.h"

namespace zeq {

// The sequence number of the new entry (>= 1) or a negated code: 10001 for a
// null status, the status "running" or an entry that breaks the log's rules,
// 20004 on a read-only handle, the gate's, the row operations' and the
// commit's codes.
int64_t history_add_impl(DatabaseHandle* handle, const HistoryRow& entry, const char* status);
// As history_add_impl with the status "running".
int64_t history_begin_impl(DatabaseHandle* handle, const HistoryRow& entry);
// 0 or a negated code: 10001 for a sequence number below 1 or a status other
// than ok, error or refused, 10002 when no entry has that number.
int32_t history_finish_impl(DatabaseHandle* handle, int64_t sequence, const char* status, const char* summary,
                            const char* reason);

// Appends under the write token, in whatever transaction is open (none
// begun, none committed): the sequence number or a negated code.
int64_t history_write_ok(DatabaseHandle& handle, const HistoryRow& entry, const char* status);
// Right after a statement failed inside its transaction: rolls it back, then
// logs the entry as kind and status "error" with the failure's message as its
// reason in a transaction of its own. Answers the statement's code (the
// handle's at entry, with its message kept); a log write that fails is lost.
int32_t history_write_error(DatabaseHandle& handle, HistoryRow entry);

// A rollback of the open transaction (or of a failed commit) that leaves the
// handle's code and message as they were.
void history_rollback_keeping(DatabaseHandle& handle);

}  // namespace zeq
