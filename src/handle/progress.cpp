/*
 * Gives each host operation an id, publishes its progress and tells it when to stop. An operation
 * begins with op_begin or a HostOperation frame, calls progress_may_continue or op_should_stop as
 * it works, and ends with op_end. All state lives in the handle's atomic fields, so a reader on
 * another thread needs no lock.
 */
#include "handle/progress.h"

#include <atomic>

#include "core/memory.h"

namespace zeq {
namespace {

// Op ids of the whole process: unique and never 0.
std::atomic<uint64_t> g_op_counter{0};

}  // namespace

bool progress_should_stop(DatabaseHandle& handle) {
  if (handle.op.running.load(std::memory_order_acquire) == 0) return false;
  // A cancel names one op id, so a late cancel for operation 7 does not stop operation 8.
  const uint64_t op = handle.op.op_id.load(std::memory_order_acquire);
  return op != 0 && handle.op.cancel_op.load(std::memory_order_acquire) == op;
}

int progress_may_continue(void* handle, const char* stage, uint32_t done, uint32_t total) {
  auto* h = static_cast<DatabaseHandle*>(handle);
  if (h == nullptr) return 1;
  h->op.stage.store(stage, std::memory_order_release);
  h->op.done.store(done, std::memory_order_release);
  h->op.total.store(total, std::memory_order_release);
  if (h->settings.progress_callback != nullptr &&
      h->settings.progress_callback(h->settings.progress_user, stage, done, total) == 0)
    return 0;
  return progress_should_stop(*h) ? 0 : 1;
}

void set_progress_callback(DatabaseHandle& handle, HostProgressCallback callback, void* user) {
  handle.settings.progress_callback = callback;
  handle.settings.progress_user = callback == nullptr ? nullptr : user;
}

// A nested frame gets the outer operation's id, so one cancel stops both.
HostOperation::HostOperation(DatabaseHandle& handle) : handle_(handle), id_(op_begin(handle)) {}

HostOperation::~HostOperation() { op_end(handle_); }

uint64_t op_begin(DatabaseHandle& h) {
  // fetch_add returns the depth before the call: 0 marks the outermost begin, which goes on to
  // draw an id.
  if (h.op.depth.fetch_add(1, std::memory_order_acq_rel) > 0) return h.op.op_id.load(std::memory_order_acquire);
  handle_memory_relief(h);
  // The counter's old value plus one makes the first id 1, leaving 0 to mean none.
  const uint64_t id = g_op_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // These relaxed stores are published by the release stores of op_id and running below; a reader
  // that sees this begin's flag also sees the reset values.
  h.op.done.store(0, std::memory_order_relaxed);
  h.op.total.store(0, std::memory_order_relaxed);
  h.op.stage.store(nullptr, std::memory_order_relaxed);
  h.op.op_id.store(id, std::memory_order_release);
  h.op.running.store(1, std::memory_order_release);
  return id;
}

uint64_t op_current_or_new(DatabaseHandle& h) {
  if (h.op.depth.load(std::memory_order_acquire) > 0) return h.op.op_id.load(std::memory_order_acquire);
  // The depth stays 0 here, so a later op_begin still counts as outermost and draws its own id.
  const uint64_t id = g_op_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  h.op.done.store(0, std::memory_order_relaxed);
  h.op.total.store(0, std::memory_order_relaxed);
  h.op.stage.store(nullptr, std::memory_order_relaxed);
  h.op.op_id.store(id, std::memory_order_release);
  h.op.running.store(1, std::memory_order_release);
  return id;
}

void op_end(DatabaseHandle& h) {
  int32_t depth = h.op.depth.load(std::memory_order_acquire);
  // A failed exchange reloads depth and tries again; an end without a begin stops at 0 and never
  // goes negative. On success depth holds the value before the decrement, so 2 leaves the
  // operation running and 1 ends it.
  while (depth > 0 && !h.op.depth.compare_exchange_weak(depth, depth - 1, std::memory_order_acq_rel)) {
  }
  if (depth == 1) h.op.running.store(0, std::memory_order_release);
}

bool op_cancelled(const DatabaseHandle& h) {
  if (h.op.running.load(std::memory_order_acquire) == 0) return false;
  const uint64_t id = h.op.op_id.load(std::memory_order_acquire);
  return id != 0 && h.op.cancel_op.load(std::memory_order_acquire) == id;
}

bool op_should_stop(DatabaseHandle& h, const char* stage, uint64_t done, uint64_t total) {
  // Only the low 32 bits survive: a done count of 4294967301 is published as 5.
  return progress_may_continue(&h, stage, static_cast<uint32_t>(done), static_cast<uint32_t>(total)) == 0;
}

int32_t op_progress(const DatabaseHandle& h, uint64_t* op_id, uint64_t* done, uint64_t* total, const char** stage) {
  // The flag is read once so that all outputs agree on whether an operation runs. The counts are
  // loaded one by one and may come from successive updates.
  const bool running = h.op.running.load(std::memory_order_acquire) != 0;
  if (op_id != nullptr) *op_id = running ? h.op.op_id.load(std::memory_order_acquire) : 0;
  if (done != nullptr) *done = running ? h.op.done.load(std::memory_order_acquire) : 0;
  if (total != nullptr) *total = running ? h.op.total.load(std::memory_order_acquire) : 0;
  if (stage != nullptr) *stage = running ? h.op.stage.load(std::memory_order_acquire) : nullptr;
  return running ? 1 : 0;
}

}  // namespace zeq
