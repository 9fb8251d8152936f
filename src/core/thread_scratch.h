// Per-thread scratch blocks on the heap, reached through a thread-local pointer.
//
// glibc carves a library's static thread-local storage out of every thread's
// stack, so a large thread_local buffer shrinks (or forbids) a host thread with
// a small stack. A large per-thread buffer therefore lives in a heap block made
// on the thread's first use; the thread-local part is one pointer and a flag.
//
// The blocks are the process's fixed per-thread overhead, as the storage they
// replace was: they come from the OS heap, not the accounted budget, so that no
// limit refuses a thread its scratch in mid-query and the budget's in-use
// figure does not move on a thread's first query. A failed allocation gives
// null, which the caller reports as 40002.
//
// Any thread may call; each sees only its own block, zero-filled and then
// default-constructed on first use, destroyed and freed when the thread exits.
// A call made after that, from another thread-exit destructor, gets null.
// Each scratch type T names one block: two callers that need two blocks use
// two types.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace zeq {

// Tests only: while set, a thread's first use of any scratch block is refused.
void thread_scratch_refuse_for_test(bool refuse);
bool thread_scratch_refused();

template <typename T>
struct ThreadScratchHolder {
  T* block = nullptr;
  bool gone = false;
  ~ThreadScratchHolder() {
    gone = true;
    if (block != nullptr) {
      block->~T();
      std::free(block);
      block = nullptr;
    }
  }
};

template <typename T>
T* thread_scratch() noexcept {
  static_assert(alignof(T) <= alignof(std::max_align_t));
  static_assert(std::is_nothrow_default_constructible_v<T>);
  thread_local ThreadScratchHolder<T> holder;
  if (holder.block != nullptr) return holder.block;
  if (holder.gone || thread_scratch_refused()) return nullptr;
  void* raw = std::calloc(1, sizeof(T));
  if (raw == nullptr) return nullptr;
  holder.block = new (raw) T();
  return holder.block;
}

}  // namespace zeq
