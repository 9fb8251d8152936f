// The frame every export that takes a handle runs in: the validity test, the
// saving and clearing of the error state, the lock of the export's kind, and
// on failure the code recorded with the sticky abort.
//
// Threads: the calling thread; the lock kinds are the handle layer's.
#pragma once

#include <cstdint>
#include <new>

#include "core/error_code.h"
#include "core/status.h"
#include "handle/handle.h"
#include "handle/handle_lock.h"
#include "zeq.h"

namespace zeq {

enum class ExportLock : uint8_t { none = 0, read = 1, exclusive = 2 };

// The public handle is an opaque name for the handle record.
inline DatabaseHandle* as_handle(ZeqDb* db) { return reinterpret_cast<DatabaseHandle*>(db); }
inline ZeqDb* as_public(DatabaseHandle* handle) { return reinterpret_cast<ZeqDb*>(handle); }

template <class Body>
auto call_body(DatabaseHandle& h, Body& body) -> decltype(body(h)) {
  try {
    return body(h);
  } catch (const std::bad_alloc&) {
    return -static_cast<int32_t>(ErrorCode::out_of_memory);
  }
}

// `settle` 0 only for the builder's own calls (row create, the setters and
// the insert), which a pending row batch must survive; every other export
// settles it first and answers a failed settle as its own failure.
template <class Body>
auto run_export(ZeqDb* db, ExportLock kind, Body body, bool settle = true) -> decltype(body(*as_handle(db))) {
  using Result = decltype(body(*as_handle(db)));
  DatabaseHandle* h = as_handle(db);
  if (!handle_valid(h)) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  const char saved_byte = h->message[0];
  ThreadLastError& thread = thread_last_error();
  const uint32_t saved_thread = thread.code;
  thread.code = 0;
  h->message[0] = 0;
  Result result = 0;
  if (kind == ExportLock::exclusive && read_held_on_thread(h)) return -static_cast<int32_t>(ErrorCode::wrong_state);
  if (settle && h->batch.pending_batch != 0 && !read_held_on_thread(h)) result = settle_pending_batch(*h);
  if (result < 0) {
    // settle_pending_batch stored the code and its message.
  } else if (kind == ExportLock::read) {
    read_lock(h);
    result = call_body(*h, body);
    read_unlock(h);
  } else if (kind == ExportLock::exclusive) {
    exclusive_enter(*h);
    result = call_body(*h, body);
    handle_lock_release(*h);
  } else {
    result = call_body(*h, body);
  }
  if (result >= 0) {
    if (h->message[0] == 0) h->message[0] = saved_byte;
    if (thread.code == 0) thread.code = saved_thread;
    return result;
  }
  if (h->open != 0) {
    h->last_error = static_cast<int32_t>(-result);
    apply_sticky_abort(*h, static_cast<int32_t>(-result));
  }
  return result;
}

}  // namespace zeq
