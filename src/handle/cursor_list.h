// The handle's list of open results: every cursor and prepared query that
// outlives the call that opened it carries a CursorListNode, listed on its
// handle from open to close, so that closing the handle can detach them,
// the snapshot budget can take their snapshots back, and a later call on
// the result can learn that its view is gone.
//
// Invariants:
//  1. The list (head in the handle's results.head, links, the handle
//     field) changes only under the handle's results.lock.
//  2. The state word changes only by compare-and-swap (0 to 1 for a call,
//     0 to 2 for eviction) and by a release store of 0 that ends a call.
//  3. A node whose state is 1 keeps its handle alive: detaching sets the
//     detached flag, then waits until no node is claimed, so a call that
//     claimed before the detach finishes its reads of the handle, and a
//     claim after it sees the flag and answers 31601 without reading the
//     handle.
//  4. Once failed is set, every later claim answers 31602.
//
// Threads: claims from the result's caller (one thread per result, a second
// concurrent claim poisons it); push, unlink, detach and eviction from any
// thread, under results.lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "handle/handle.h"

namespace zeq {

struct CursorListNode {
  CursorListNode* previous = nullptr;
  CursorListNode* next = nullptr;
  std::atomic<uint8_t> detached{0};
  DatabaseHandle* handle = nullptr;         // null while not listed
  void* run = nullptr;                      // the guarded run; null for a listing
  const CatalogVersion* version = nullptr;  // the catalog version the run pinned
  uint64_t generation = 0;
  uint64_t schema_version = 0;
  std::atomic<uint8_t> failed{0};
  std::atomic<int32_t> state{0};  // 0 idle, 1 claimed, 2 snapshot taken back
  // Unpins what the run pinned; called once, by eviction or by a claim that
  // finds the version given up.
  void (*release_snapshot)(CursorListNode* node) = nullptr;
  uint8_t snapshot_released = 0;
};

enum class ClaimAnswer : int32_t { ok = 0, stale = -31601, lost = -31602 };

// Lists the node at the head with the handle's generation and schema version.
void cursor_list_push(DatabaseHandle& handle, CursorListNode* node);
// Unlinks a listed node that is not detached; drops the idle reader lock
// when the list became empty. Nothing for an unlisted or detached node.
void cursor_list_unlink(CursorListNode* node);
// Detaches every listed node, then waits until none is claimed.
void cursor_list_detach_all(DatabaseHandle& handle);

ClaimAnswer cursor_claim(CursorListNode* node);
// Ends a successful claim.
void cursor_release_claim(CursorListNode* node);

// Gives back the snapshots of idle listed nodes whose catalog version the
// handle marked expired.
void evict_cursor_snapshots(DatabaseHandle& handle);

}  // namespace zeq
