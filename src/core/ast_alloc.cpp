#include "core/ast_alloc.h"

#include <atomic>
#include <cstdlib>

#include "core/memory.h"

namespace zeq {
namespace {

// The budget's own functions from the very start: a host may build a tree
// (zeq_expr_*) before anything runs init_memory_budget, and a block reserved
// by nothing but released after the install would drive in_use below zero.
// Atomics keep a later install (a test's counting hooks) free of data races.
constinit std::atomic<AstMayAllocateHook> g_may_allocate{&mem_reserve};
constinit std::atomic<AstReleasedHook> g_released{&mem_release};

constexpr uint64_t kHeaderBytes = sizeof(AstBlockHeader);
constexpr uint64_t kLargestSize = ~uint64_t{0} - kHeaderBytes + 1;  // 2^64 - 16: from here up refused

bool may_allocate(uint64_t bytes) {
  AstMayAllocateHook hook = g_may_allocate.load(std::memory_order_acquire);
  return hook == nullptr || hook(bytes);
}

void report_released(uint64_t bytes) {
  AstReleasedHook hook = g_released.load(std::memory_order_acquire);
  if (hook != nullptr) hook(bytes);
}

AstBlockHeader* header_of(void* block) {
  return reinterpret_cast<AstBlockHeader*>(static_cast<unsigned char*>(block) - kHeaderBytes);
}

void* payload_of(AstBlockHeader* header) {
  return reinterpret_cast<unsigned char*>(header) + kHeaderBytes;
}

void write_header(AstBlockHeader* header, uint64_t size) {
  header->size = size;
  header->tag = kAstBlockTag;
}

}  // namespace

void ast_set_hooks(AstMayAllocateHook may_allocate_hook, AstReleasedHook released_hook) {
  g_may_allocate.store(may_allocate_hook, std::memory_order_release);
  g_released.store(released_hook, std::memory_order_release);
}

void ast_get_hooks(AstMayAllocateHook* may_allocate_hook, AstReleasedHook* released_hook) {
  if (may_allocate_hook != nullptr) *may_allocate_hook = g_may_allocate.load(std::memory_order_acquire);
  if (released_hook != nullptr) *released_hook = g_released.load(std::memory_order_acquire);
}

bool ast_has_may_allocate_hook() { return g_may_allocate.load(std::memory_order_acquire) != nullptr; }

void* ast_alloc(uint64_t size) {
  if (size >= kLargestSize) return nullptr;
  if (!may_allocate(size)) return nullptr;
  auto* header = static_cast<AstBlockHeader*>(std::malloc(size + kHeaderBytes));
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
  std::free(header);
  report_released(size);
}

uint64_t ast_block_size(const void* block) {
  if (block == nullptr) return 0;
  return header_of(const_cast<void*>(block))->size;
}

}  // namespace zeq
