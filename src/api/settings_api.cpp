// Settings, host operations, sessions and table locks of a handle.
#include "api/export_frame.h"
#include "handle/handle_settings.h"
#include "handle/transactions.h"
#include "zeq.h"

using zeq::as_handle;
using zeq::DatabaseHandle;
using zeq::ExportLock;

// zeq_sessions_list casts the host's array to the inner record type, so both must have one size
// for the array stride to match, and expiry must sit at the same offset.
static_assert(sizeof(ZeqSessionRecord) == sizeof(zeq::SessionListRecord));
static_assert(offsetof(ZeqSessionRecord, expiry) == offsetof(zeq::SessionListRecord, expiry));

namespace {

// Already negated, ready to return. Code that needs the positive error code, such as last_error,
// has to negate it again.
constexpr int32_t kInvalid = -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);

// Packs the call's inputs and its result behind the single void pointer that run_locked hands to
// its function. It lives on the stack of zeq_on_commit for the length of that call.
struct OnCommitArgs {
  zeq::OnCommitCallback callback;
  void* user;
  int32_t result;
};

// Unpacks the arguments and leaves the body's answer in args->result. The returned status is ok
// whatever the body answered, so a caller has to look at result and not at the status.
zeq::Status on_commit_locked(void* argument, DatabaseHandle& h) {
  auto* args = static_cast<OnCommitArgs*>(argument);
  args->result = zeq::on_commit_body(h, args->callback, args->user);
  return zeq::status_ok();
}

}  // namespace

extern "C" {

// ---- Settings ----

ZEQ_API int32_t zeq_watch_events(ZeqDb* db, void* events, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read,
                         [=](DatabaseHandle& h) { return zeq::watch_events_body(h, events, capacity); });
}

ZEQ_API int32_t zeq_on_commit(ZeqDb* db, ZeqOnCommit callback, void* user_data) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) {
    // Tested before run_locked, so a thread that still holds its own read on this handle gets
    // wrong_state at once and does not go on to ask for the lock.
    if (zeq::read_held_on_thread(&h)) return -static_cast<int32_t>(zeq::ErrorCode::wrong_state);
    // The host's callback type is cast to the inner one, so the two function types have to keep
    // the same signature. Here result starts at 0 and on_commit_locked overwrites it.
    OnCommitArgs args{reinterpret_cast<zeq::OnCommitCallback>(callback), user_data, 0};
    (void)zeq::run_locked(&h, &args, &on_commit_locked);
    return args.result;
  });
}

// The frame holds no lock here, unlike in the getter below, so the body gets the handle's address
// and has to do its own locking.
ZEQ_API int32_t zeq_set_column_stats(ZeqDb* db, const char* table, const char* column, int32_t mode) {
  return zeq::run_export(db, ExportLock::none,
                         [=](DatabaseHandle& h) { return zeq::set_column_stats_body(&h, table, column, mode); });
}

ZEQ_API int32_t zeq_get_column_stats(ZeqDb* db, const char* table, const char* column) {
  return zeq::run_export(db, ExportLock::read,
                         [=](DatabaseHandle& h) { return zeq::get_column_stats_body(h, table, column); });
}

// As with the column statistics, the setter's body runs without a frame lock while the getter runs
// under the shared one.
ZEQ_API int32_t zeq_set_page_compression(ZeqDb* db, int32_t on) {
  return zeq::run_export(db, ExportLock::none,
                         [=](DatabaseHandle& h) { return zeq::set_page_compression_body(&h, on); });
}

ZEQ_API int32_t zeq_get_page_compression(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::read, [](DatabaseHandle& h) { return zeq::get_page_compression_body(h); });
}

ZEQ_API int32_t zeq_set_unique_enforcement(ZeqDb* db, int32_t on) {
  return zeq::run_export(db, ExportLock::exclusive, [=](DatabaseHandle& h) {
    // Any nonzero argument is stored as 1, so setting 7 reads back as 1 and not as 7.
    h.settings.unique_enforced = on != 0 ? 1 : 0;
    return 0;
  });
}

ZEQ_API int32_t zeq_get_unique_enforcement(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::read,
                         [](DatabaseHandle& h) { return static_cast<int32_t>(h.settings.unique_enforced); });
}

ZEQ_API int32_t zeq_set_query_budget(ZeqDb* db, uint64_t budget) {
  return zeq::run_export(db, ExportLock::exclusive, [=](DatabaseHandle& h) {
    // Stored exactly as given, with no range check; 0 is accepted like any other value.
    h.settings.query_budget = budget;
    return 0;
  });
}

ZEQ_API int32_t zeq_set_column_path(ZeqDb* db, int32_t on) {
  return zeq::run_export(db, ExportLock::exclusive, [=](DatabaseHandle& h) {
    // Reduced to 0 or 1, in the same way as unique_enforced.
    h.settings.column_path = on != 0 ? 1 : 0;
    return 0;
  });
}

ZEQ_API int32_t zeq_get_column_path(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::read,
                         [](DatabaseHandle& h) { return static_cast<int32_t>(h.settings.column_path); });
}

ZEQ_API int32_t zeq_set_timezone_offset(ZeqDb* db, int32_t minutes) {
  return zeq::run_export(db, ExportLock::exclusive, [=](DatabaseHandle& h) {
    // An offset out of range is clamped and the call still returns 0, so a host that wants to know
    // the offset in force has to read it back.
    h.settings.zone_override = zeq::clamp_zone_minutes(minutes);
    // The flag is separate from the value because 0 minutes is a real offset: an override of 0 has
    // the flag at 1, no override has it at 0. Both fields change under one exclusive lock, so a
    // reader under the shared lock sees them as a pair.
    h.settings.zone_override_set = 1;
    return 0;
  });
}

ZEQ_API int32_t zeq_clear_timezone_offset(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::exclusive, [](DatabaseHandle& h) {
    // The value is reset along with the flag, so no old offset stays behind in the settings.
    h.settings.zone_override = 0;
    h.settings.zone_override_set = 0;
    return 0;
  });
}

ZEQ_API int32_t zeq_get_db_time_zone(ZeqDb* db) {
  DatabaseHandle* h = as_handle(db);
  // Reads the zone in the database header and not the override set on the handle. An invalid
  // handle also gives 0, which a host cannot tell from a stored offset of 0.
  return zeq::handle_valid(h) ? h->database.header.zone_minutes : 0;
}

ZEQ_API int32_t zeq_get_timezone_offset(ZeqDb* db) {
  DatabaseHandle* h = as_handle(db);
  // Runs outside the export frame, so an invalid handle yields 0 and not a negative code.
  return zeq::handle_valid(h) ? zeq::handle_zone_minutes(*h) : 0;
}

// ---- Host operations ----

ZEQ_API int32_t zeq_cancel(ZeqDb* db) {
  // The frame is bypassed and no lock is taken, so another thread can ask for a cancel while the
  // operation itself holds the handle. All the shared state used here is atomic for that reason.
  DatabaseHandle* h = as_handle(db);
  if (!zeq::handle_valid(h)) return kInvalid;
  // With nothing running, no request is stored and the call still succeeds. The acquire load keeps
  // the read of op_id below from moving ahead of this test.
  if (h->op.running.load(std::memory_order_acquire) != 0) {
    // The request is the operation's id and not a plain flag, so it names one operation: with
    // op_id 41 running, cancel_op becomes 41, which does not name a later operation 42.
    h->op.cancel_op.store(h->op.op_id.load(std::memory_order_acquire), std::memory_order_release);
  }
  return 0;
}

ZEQ_API int32_t zeq_cancel_op(ZeqDb* db, uint64_t op_id) {
  DatabaseHandle* h = as_handle(db);
  if (!zeq::handle_valid(h)) return kInvalid;
  // Zero is what zeq_current_op returns when nothing runs, so it cannot name an operation. A host
  // that passes such a result straight on gets an error.
  if (op_id == 0) {
    // Outside the frame, the error has to be recorded by hand. kInvalid is negative and last_error
    // holds the positive code, hence the minus sign.
    h->last_error = -kInvalid;
    return kInvalid;
  }
  // Unlike zeq_cancel, this does not check that an operation is running; the id is stored as
  // given.
  h->op.cancel_op.store(op_id, std::memory_order_release);
  return 0;
}

ZEQ_API uint64_t zeq_current_op(ZeqDb* db) {
  DatabaseHandle* h = as_handle(db);
  // Zero covers both an invalid handle and a handle with nothing running. As in zeq_cancel,
  // running is loaded before op_id.
  if (!zeq::handle_valid(h) || h->op.running.load(std::memory_order_acquire) == 0) return 0;
  return h->op.op_id.load(std::memory_order_acquire);
}

ZEQ_API uint64_t zeq_op_begin(ZeqDb* db) {
  DatabaseHandle* h = as_handle(db);
  // An invalid handle gives 0, the same value zeq_current_op uses for no operation.
  return zeq::handle_valid(h) ? zeq::op_begin(*h) : 0;
}

ZEQ_API void zeq_op_end(ZeqDb* db) {
  DatabaseHandle* h = as_handle(db);
  if (zeq::handle_valid(h)) zeq::op_end(*h);
}

ZEQ_API int32_t zeq_op_cancelled(ZeqDb* db) {
  DatabaseHandle* h = as_handle(db);
  // The whole conjunction is the condition of the conditional operator, so the answer is strictly
  // 1 or 0. An invalid handle reads as not cancelled and not as an error.
  return zeq::handle_valid(h) && zeq::op_cancelled(*h) ? 1 : 0;
}

ZEQ_API int32_t zeq_op_should_stop(ZeqDb* db, const char* stage, uint64_t done, uint64_t total) {
  DatabaseHandle* h = as_handle(db);
  // Also 0 for an invalid handle: a host's loop that polls this call is not told to stop by a bad
  // handle.
  return zeq::handle_valid(h) && zeq::op_should_stop(*h, stage, done, total) ? 1 : 0;
}

ZEQ_API int32_t zeq_progress(ZeqDb* db, uint64_t* op_id, uint64_t* done, uint64_t* total, const char** stage) {
  DatabaseHandle* h = as_handle(db);
  // Refused before the out pointers are used, so on this path op_id, done, total and stage keep
  // whatever the host had in them.
  if (!zeq::handle_valid(h)) return kInvalid;
  return zeq::op_progress(*h, op_id, done, total, stage);
}

// ---- Sessions and table locks ----

ZEQ_API int32_t zeq_session_open(ZeqDb* db) {
  // Opening, closing, heartbeat and cleanup take the exclusive lock, while listing needs only the
  // shared one.
  return zeq::run_export(db, ExportLock::exclusive, [](DatabaseHandle& h) { return zeq::session_open_body(h); });
}

ZEQ_API int32_t zeq_session_close(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::exclusive, [](DatabaseHandle& h) { return zeq::session_close_body(h); });
}

ZEQ_API int32_t zeq_session_heartbeat(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::exclusive, [](DatabaseHandle& h) { return zeq::session_heartbeat_body(h); });
}

ZEQ_API int32_t zeq_sessions_list(ZeqDb* db, ZeqSessionRecord* records, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [=](DatabaseHandle& h) {
    // Writes straight into the host's array through the inner record type, relying on the layout
    // checks at the top of the file.
    return zeq::sessions_list_body(h, reinterpret_cast<zeq::SessionListRecord*>(records), capacity);
  });
}

ZEQ_API int32_t zeq_session_cleanup(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::exclusive, [](DatabaseHandle& h) { return zeq::session_cleanup_body(h); });
}

ZEQ_API int32_t zeq_table_lock_acquire(ZeqDb* db, const char* table) {
  // Two locks are in play: the exclusive handle lock lasts for this call only, while the table
  // lock is what the body is asked to acquire.
  return zeq::run_export(db, ExportLock::exclusive,
                         [=](DatabaseHandle& h) { return zeq::table_lock_acquire_body(h, table); });
}

ZEQ_API int32_t zeq_table_lock_release(ZeqDb* db, const char* table) {
  return zeq::run_export(db, ExportLock::exclusive,
                         [=](DatabaseHandle& h) { return zeq::table_lock_release_body(h, table); });
}

}  // extern "C"
