// History exports: entries of the _history log added whole, begun and
// finished later, the log's capacity, and statement runs logged in the same
// step (optionally under an exec key).
#include "api/export_frame.h"
#include "calls/history_add.h"
#include "calls/logged_run.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;
using zeq::HistoryRow;

namespace {

// Turns the host's history entry into the internal row and runs the logging calls on a handle.
// Calls that return a 64-bit result go through run_wide, which fits them into the 32-bit error
// frame of run_export; zeq_history_finish uses that frame directly. A null entry is refused inside
// the frame, before row_of would dereference it.
HistoryRow row_of(const ZeqHistoryEntry& entry) {
  HistoryRow row;
  row.task = entry.task;
  row.actor = entry.actor;
  row.kind = entry.kind;
  row.target = entry.target;
  row.summary = entry.summary;
  row.reason = entry.reason;
  row.statement = entry.statement;
  return row;
}

// The bodies take the lock and the write token themselves; 64-bit results.
template <class Body>
int64_t run_wide(ZeqDb* db, Body body) {
  // Stays 0 when run_export fails before the body runs, as with an invalid handle; r then carries
  // the error.
  int64_t wide = 0;
  const int32_t r = zeq::run_export(db, ExportLock::none, [&](DatabaseHandle& h) -> int32_t {
    wide = body(h);
    // Clamped because a plain cast keeps only the low 32 bits: -4294967296 would become 0 and pass
    // for success.
    if (wide < 0) return wide < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wide);
    // Any success is reported to the frame as 0, since a large positive result could turn negative
    // in 32 bits; the real value is returned from wide.
    return 0;
  });
  return r < 0 ? r : wide;
}

// Runs within the body so that a message is stored on a handle already found valid.
int64_t refuse_null_entry(DatabaseHandle& h) {
  return zeq::store_error(&h, zeq::ErrorCode::invalid_argument, "%s", "a history entry is needed, not null");
}

}  // namespace

extern "C" {

ZEQ_API int64_t zeq_history_add(ZeqDb* db, const ZeqHistoryEntry* entry, const char* status) {
  return run_wide(db, [&](DatabaseHandle& h) -> int64_t {
    if (entry == nullptr) return refuse_null_entry(h);
    return zeq::history_add_impl(&h, row_of(*entry), status);
  });
}

ZEQ_API int64_t zeq_history_begin(ZeqDb* db, const ZeqHistoryEntry* entry) {
  return run_wide(db, [&](DatabaseHandle& h) -> int64_t {
    if (entry == nullptr) return refuse_null_entry(h);
    return zeq::history_begin_impl(&h, row_of(*entry));
  });
}

ZEQ_API int32_t zeq_history_finish(ZeqDb* db, int64_t sequence, const char* status, const char* summary,
                                   const char* reason) {
  return zeq::run_export(db, ExportLock::none, [&](DatabaseHandle& h) {
    return zeq::history_finish_impl(&h, sequence, status, summary, reason);
  });
}

// Takes no handle, so it runs outside the frame.
ZEQ_API int64_t zeq_history_set_capacity(uint64_t capacity) { return zeq::history_set_capacity(capacity); }

ZEQ_API int64_t zeq_dsl_exec_logged(ZeqDb* db, const char* text, int32_t length, const ZeqHistoryEntry* entry) {
  return run_wide(db, [&](DatabaseHandle& h) -> int64_t {
    if (entry == nullptr) return refuse_null_entry(h);
    const HistoryRow row = row_of(*entry);
    return zeq::logged_exec_impl(&h, text, length, &row);
  });
}

ZEQ_API int64_t zeq_dsl_exec_logged_keyed(ZeqDb* db, const char* text, int32_t length, const ZeqHistoryEntry* entry,
                                          const char* key, int32_t* replayed) {
  // Cleared before the frame so the host reads 0 even when the handle or the entry is refused.
  if (replayed != nullptr) *replayed = 0;
  return run_wide(db, [&](DatabaseHandle& h) -> int64_t {
    if (entry == nullptr) return refuse_null_entry(h);
    const HistoryRow row = row_of(*entry);
    return zeq::logged_exec_keyed_impl(&h, text, length, &row, key, replayed);
  });
}

}  // extern "C"
