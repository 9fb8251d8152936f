/*
 * Keeps the open results of a handle on a doubly linked list and decides whether a later call on
 * one may still run. A call claims its node, reads, then releases the claim; the state word shuts
 * out eviction and a second caller meanwhile. Detaching and eviction walk the list under the
 * results lock, while a claim takes no list lock and relies on the node's atomics.
 */
#include "handle/cursor_list.h"

#include <mutex>
#include <thread>

#include "storage/catalog_version.h"

namespace zeq {
namespace {

CursorListNode*& head_of(DatabaseHandle& handle) { return reinterpret_cast<CursorListNode*&>(handle.results.head); }

// The version's expired mark, read under its pin block's spin word.
bool version_expired(const CursorListNode& node, CatalogPinBlock* block) {
  if (node.version == nullptr || block == nullptr) return false;
  SpinGuard guard(block->spin);
  return node.version->expired != 0;
}

// Callers hold the node's state at 1 or 2, so two of them cannot be here at once and the plain
// flag is enough.
void release_once(CursorListNode* node) {
  if (node->snapshot_released != 0) return;
  node->snapshot_released = 1;
  if (node->release_snapshot != nullptr) node->release_snapshot(node);
}

}  // namespace

// The generation and schema version noted here are what cursor_claim later compares with the
// handle's to find a stale result.
void cursor_list_push(DatabaseHandle& handle, CursorListNode* node) {
  node->handle = &handle;
  node->generation = handle.view.change_count;
  node->schema_version = handle.database.schema.version;
  node->detached.store(0);
  node->state.store(0);
  std::lock_guard<std::mutex> guard(handle.results.lock);
  CursorListNode*& head = head_of(handle);
  node->previous = nullptr;
  node->next = head;
  if (head != nullptr) head->previous = node;
  head = node;
}

void cursor_list_unlink(CursorListNode* node) {
  if (node == nullptr || node->handle == nullptr) return;
  if (node->detached.load() != 0) {
    node->handle = nullptr;
    return;
  }
  DatabaseHandle& handle = *node->handle;
  {
    std::lock_guard<std::mutex> guard(handle.results.lock);
    // Asked again under the lock: a detach may have taken the node off the list since the first
    // look.
    if (node->detached.load() == 0) {
      CursorListNode*& head = head_of(handle);
      if (node->previous != nullptr) node->previous->next = node->next;
      if (node->next != nullptr) node->next->previous = node->previous;
      if (head == node) head = node->next;
    }
  }
  node->previous = nullptr;
  node->next = nullptr;
  node->handle = nullptr;
}

void cursor_list_detach_all(DatabaseHandle& handle) {
  std::lock_guard<std::mutex> guard(handle.results.lock);
  CursorListNode* n = head_of(handle);
  head_of(handle) = nullptr;
  while (n != nullptr) {
    CursorListNode* next = n->next;
    n->previous = nullptr;
    n->next = nullptr;
    // The flag goes up before the wait. A claim that comes later sees it and backs out, so the
    // wait is only for calls already past that test.
    n->detached.store(1);
    // A call in progress still reads through the handle: let it finish.
    while (n->state.load() == 1) std::this_thread::yield();
    n = next;
  }
}

ClaimAnswer cursor_claim(CursorListNode* node) {
  if (node->failed.load() != 0) return ClaimAnswer::lost;
  const bool listed = node->handle != nullptr;
  if (listed) {
    int32_t idle = 0;
    // The swap fails on 1, a call in progress, and on 2, a snapshot taken back. Either way the
    // result is marked failed for good.
    if (!node->state.compare_exchange_strong(idle, 1)) {
      node->failed.store(1);
      return ClaimAnswer::lost;
    }
  }
  // Looked at only after the state is claimed: a detach that missed this claim has set the flag
  // before, and one that comes later waits for the state to leave 1.
  if (node->detached.load() != 0) {
    if (listed) node->state.store(0, std::memory_order_release);
    return ClaimAnswer::stale;
  }
  if (listed) {
    DatabaseHandle& handle = *node->handle;
    if (handle.view.change_count != node->generation || handle.database.schema.version != node->schema_version) {
      node->state.store(0, std::memory_order_release);
      return ClaimAnswer::stale;
    }
    if (version_expired(*node, handle.database.catalog.pin_block)) {
      release_once(node);
      node->failed.store(1);
      node->state.store(0, std::memory_order_release);
      return ClaimAnswer::lost;
    }
  }
  return ClaimAnswer::ok;
}

void cursor_release_claim(CursorListNode* node) {
  if (node->handle != nullptr) node->state.store(0, std::memory_order_release);
}

void evict_cursor_snapshots(DatabaseHandle& handle) {
  std::lock_guard<std::mutex> guard(handle.results.lock);
  CatalogPinBlock* block = handle.database.catalog.pin_block;
  for (CursorListNode* n = head_of(handle); n != nullptr; n = n->next) {
    if (n->run == nullptr || n->failed.load() != 0 || !version_expired(*n, block)) continue;
    int32_t idle = 0;
    // A claimed node is passed over, not waited for; its next claim finds the expired version
    // itself. On success the state stays at 2, so later claims are lost.
    if (!n->state.compare_exchange_strong(idle, 2)) continue;
    release_once(n);
  }
}

}  // namespace zeq
