#include "core/ast_alloc.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEQ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEQ_ASAN 1
#endif
#endif

#if defined(ZEQ_ASAN) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#define ZEQ_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZEQ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZEQ_POISON(p, n) ((void)(p), (void)(n))
#define ZEQ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zeq {
namespace {

struct Watch {
  std::atomic<uint32_t> depth{0};  // watches started and not yet stopped
  std::atomic<bool> on{false};
  std::atomic<bool> refuse_all{false};
  std::atomic<uint64_t> refuse_at{0};
  std::atomic<uint64_t> asks{0};
  std::atomic<uint64_t> reserved{0};
  std::atomic<uint64_t> released{0};
};
constinit Watch g_watch;

constexpr uint64_t kHeaderBytes = sizeof(AstBlockHeader);
constexpr uint64_t kLargestSize = ~uint64_t{0} - kHeaderBytes + 1;  // 2^64 - 16: from here up refused

// The budget is charged from the very start: a host may build a tree
// (zeq_expr_*) before anything runs init_memory_budget.
bool may_allocate(uint64_t bytes) {
  if (!g_watch.on.load(std::memory_order_acquire)) return mem_reserve(bytes);
  const uint64_t ask = g_watch.asks.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_watch.refuse_all.load(std::memory_order_relaxed) || ask == g_watch.refuse_at.load(std::memory_order_relaxed))
    return false;
  if (!mem_reserve(bytes)) return false;
  g_watch.reserved.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void report_released(uint64_t bytes) {
  if (g_watch.on.load(std::memory_order_acquire)) g_watch.released.fetch_add(bytes, std::memory_order_relaxed);
  mem_release(bytes);
}

AstBlockHeader* header_of(void* block) {
  return reinterpret_cast<AstBlockHeader*>(static_cast<unsigned char*>(block) - kHeaderBytes);
}

void* payload_of(AstBlockHeader* header) { return reinterpret_cast<unsigned char*>(header) + kHeaderBytes; }

void write_header(AstBlockHeader* header, uint64_t size) {
  header->size = size;
  header->tag = kAstBlockTag;
}

// Freed node blocks that this thread keeps for its next nodes. A statement
// builds and frees thousands of nodes; handed back to the heap, they would let
// it shrink at the end of each statement and fault the same pages in again at
// the next one. A kept block is released to the hooks as a freed one is, and
// charged again when it is handed out; the header's tag word links the list
// while the block waits (its payload poisoned in sanitizer builds). A thread
// keeps at most kKeptNodes (a batch of a literal insert), and all threads
// together at most a sixteenth of the memory limit, 8 MiB without one.
constexpr uint32_t kKeptNodes = 4096;
constexpr uint64_t kKeptBytesWithoutLimit = uint64_t{8} << 20;
constinit std::atomic<uint64_t> g_kept_bytes{0};

struct KeptNodes {
  AstBlockHeader* head = nullptr;
  uint32_t count = 0;
  bool alive = true;
  ~KeptNodes() {
    alive = false;
    while (head != nullptr) {
      AstBlockHeader* next = reinterpret_cast<AstBlockHeader*>(head->tag);
      ZEQ_UNPOISON(payload_of(head), kExprNodeBytes);
      std::free(head);
      head = next;
    }
    g_kept_bytes.fetch_sub(uint64_t{count} * kExprNodeBytes, std::memory_order_relaxed);
    count = 0;
  }
};

thread_local KeptNodes t_kept;

AstBlockHeader* take_kept_node() {
  AstBlockHeader* header = t_kept.head;
  if (header == nullptr) return nullptr;
  t_kept.head = reinterpret_cast<AstBlockHeader*>(header->tag);
  --t_kept.count;
  g_kept_bytes.fetch_sub(kExprNodeBytes, std::memory_order_relaxed);
  ZEQ_UNPOISON(payload_of(header), kExprNodeBytes);
  return header;
}

bool keep_node(AstBlockHeader* header) {
  if (!t_kept.alive || t_kept.count >= kKeptNodes) return false;
  const uint64_t limit = memory_budget().limit.load(std::memory_order_relaxed);
  const uint64_t most = limit == 0 ? kKeptBytesWithoutLimit : std::min(kKeptBytesWithoutLimit, limit / 16);
  if (g_kept_bytes.fetch_add(kExprNodeBytes, std::memory_order_relaxed) + kExprNodeBytes > most) {
    g_kept_bytes.fetch_sub(kExprNodeBytes, std::memory_order_relaxed);
    return false;
  }
  header->tag = reinterpret_cast<uint64_t>(t_kept.head);
  ZEQ_POISON(payload_of(header), kExprNodeBytes);
  t_kept.head = header;
  ++t_kept.count;
  return true;
}

}  // namespace

void ast_watch_start() {
  g_watch.depth.fetch_add(1, std::memory_order_relaxed);
  g_watch.on.store(false, std::memory_order_release);
  g_watch.refuse_all.store(false, std::memory_order_relaxed);
  g_watch.refuse_at.store(0, std::memory_order_relaxed);
  g_watch.asks.store(0, std::memory_order_relaxed);
  g_watch.reserved.store(0, std::memory_order_relaxed);
  g_watch.released.store(0, std::memory_order_relaxed);
  g_watch.on.store(true, std::memory_order_release);
}

void ast_watch_stop() {
  if (g_watch.depth.fetch_sub(1, std::memory_order_relaxed) == 1) g_watch.on.store(false, std::memory_order_release);
}

bool ast_watch_on() { return g_watch.on.load(std::memory_order_acquire); }

AstAllocCounts ast_watch_counts() {
  return AstAllocCounts{g_watch.asks.load(std::memory_order_relaxed), g_watch.reserved.load(std::memory_order_relaxed),
                        g_watch.released.load(std::memory_order_relaxed)};
}

void ast_watch_refuse_at(uint64_t ask) { g_watch.refuse_at.store(ask, std::memory_order_relaxed); }

void ast_watch_refuse_all(bool on) { g_watch.refuse_all.store(on, std::memory_order_relaxed); }

void* ast_alloc(uint64_t size) {
  if (size >= kLargestSize) return nullptr;
  if (!may_allocate(size)) return nullptr;
  AstBlockHeader* header = size == kExprNodeBytes ? take_kept_node() : nullptr;
  if (header == nullptr) header = static_cast<AstBlockHeader*>(std::malloc(size + kHeaderBytes));
  if (header == nullptr) {
    report_released(size);
    return nullptr;
  }
  write_header(header, size);
  return payload_of(header);
}

void* ast_realloc(void* block, uint64_t size) {
  if (block == nullptr) return ast_alloc(size);
  if (size >= kLargestSize) return nullptr;
  AstBlockHeader* old_header = header_of(block);
  const uint64_t old_size = old_header->size;
  if (size > old_size) {
    const uint64_t growth = size - old_size;
    if (!may_allocate(growth)) return nullptr;
    auto* header = static_cast<AstBlockHeader*>(std::realloc(old_header, size + kHeaderBytes));
    if (header == nullptr) {
      report_released(growth);
      return nullptr;
    }
    write_header(header, size);
    return payload_of(header);
  }
  auto* header = static_cast<AstBlockHeader*>(std::realloc(old_header, size + kHeaderBytes));
  if (header == nullptr) return nullptr;
  write_header(header, size);
  if (old_size > size) report_released(old_size - size);
  return payload_of(header);
}

void ast_free(void* block) {
  if (block == nullptr) return;
  AstBlockHeader* header = header_of(block);
  const uint64_t size = header->size;
  if (size != kExprNodeBytes || !keep_node(header)) std::free(header);
  report_released(size);
}

uint64_t ast_block_size(const void* block) {
  if (block == nullptr) return 0;
  return header_of(const_cast<void*>(block))->size;
}

}  // namespace zeq
