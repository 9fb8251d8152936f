// The head of the handle's list of open results: every cursor and prepared
// query that outlives its call is listed here (handle/cursor_list.h holds
// the nodes and the calls that push, unlink, detach and evict them).
//
// Who touches it: handle/cursor_list.cpp changes it; the handle lock's
// refresh (handle/handle_lock.cpp) only tests whether the list is empty.
//
// Threads: the list changes only under `lock`, which any thread may take,
// inside or outside the handle's lock.
#pragma once

#include <cstdint>
#include <mutex>

namespace zeq {

struct ResultList {
  void* head = nullptr;  // no cursors exist yet
  std::mutex lock;
  uint8_t lock_ready = 1;
};

}  // namespace zeq
