// The frame of a rewrite that goes past the row layer: the write gate (and
// with it the file's writer byte), the writer lease of kind rewrite and a
// rollback scope over a catalog of the write's own.
//
// Invariants:
//  1. While open, nothing written reaches the file before commit(); abandon()
//     (also on destruction) puts back the pinned catalog and row maps.
//  2. The lease taken by open() is given back on every way out when this
//     handle still holds it.
//
// Threads: the caller's, holding the handle's exclusive lock (a handle
// without a lock: the one thread that uses it).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "handle/handle_lock.h"

namespace zeq {

// Clears the writer lease when this handle's owner word holds it.
void give_back_lease(DatabaseHandle& h);

class RewriteScope {
 public:
  explicit RewriteScope(DatabaseHandle& h) : h_(h) {}
  ~RewriteScope();
  RewriteScope(const RewriteScope&) = delete;
  RewriteScope& operator=(const RewriteScope&) = delete;

  // The gate's, the lease's and the row scope's codes; 40002.
  Status open();
  // Puts back the pinned catalog and row maps.
  void abandon();
  // 0 or the negated code. The commit gives the gate back; a failed one
  // leaves the handle's view reloaded from the file.
  int32_t commit();
  bool is_open() const { return open_; }

 private:
  DatabaseHandle& h_;
  Writable writable_;
  bool open_ = false;
};

}  // namespace zeq
