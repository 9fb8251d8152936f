// The progress-and-cancel check every long operation of a handle asks, and
// the host-operation frame that gives such an operation its op id. Both are
// here, low in the layers, so that scans, structure changes, commits and
// imports share one of each.
//
// Invariants:
//  1. progress_may_continue publishes the stage and counts before it asks
//     anyone, so zeq_progress on another thread always sees the latest page.
//  2. The host's progress callback stops on 0; a cancel aimed at the running
//     op id stops too, whatever the callback answered.
//  3. Op ids come from one process-wide counter and are never 0; the
//     running flag and the op id are written last by a begin. Begins nest:
//     only the outermost draws an op id (after memory relief) and only the
//     outermost end clears the running flag.
//
// Threads: lock-free; every OpState field is atomic, so another thread may
// read progress or cancel while the operation runs.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

// The handle's progress hook: (handle, stage, done, total) -> 1 to continue,
// 0 to stop. A null handle continues. The signature is the one the table
// scans and the commit take as their progress check (the handle as context).
int progress_may_continue(void* handle, const char* stage, uint32_t done, uint32_t total);
// True when the running operation is the cancel target.
bool progress_should_stop(DatabaseHandle& handle);

// The host's progress callback and its user data; null removes it.
using HostProgressCallback = int (*)(void* user, const char* stage, uint64_t done, uint64_t total);
void set_progress_callback(DatabaseHandle& handle, HostProgressCallback callback, void* user);

// The host operations: begin, end, cancel test and progress read.
uint64_t op_begin(DatabaseHandle& h);
void op_end(DatabaseHandle& h);
// The running operation's id, else a new one published without nesting.
uint64_t op_current_or_new(DatabaseHandle& h);
bool op_cancelled(const DatabaseHandle& h);
// Publishes the progress (counts cut to 32 bits) and answers whether to stop.
bool op_should_stop(DatabaseHandle& h, const char* stage, uint64_t done, uint64_t total);
// 1 while an operation runs (out values filled), else 0 with zeros.
int32_t op_progress(const DatabaseHandle& h, uint64_t* op_id, uint64_t* done, uint64_t* total, const char** stage);

// Joins the handle's host operation for the frame's life (a new op id when
// none runs).
class HostOperation {
 public:
  explicit HostOperation(DatabaseHandle& handle);
  ~HostOperation();
  HostOperation(const HostOperation&) = delete;
  HostOperation& operator=(const HostOperation&) = delete;
  uint64_t id() const { return id_; }

 private:
  DatabaseHandle& handle_;
  uint64_t id_;
};

}  // namespace zeq
