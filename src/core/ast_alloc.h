// The query-tree allocator: plain heap blocks behind a 16-byte AstBlockHeader
// (size, then the tag whose bytes read LTSA), each charged to the memory
// budget (mem_reserve, mem_release) from the first tree on. Every node, list,
// owned value text and TwoSourceSpec is such a block.
//
// Node-sized blocks (kExprNodeBytes) that are freed stay with the freeing
// thread for its next nodes, up to 4096 a thread and a sixteenth of the
// memory limit (8 MiB without one) in all: the budget is told of the release
// at the free and asked again at the reuse, as for any block, and a thread's
// kept blocks go back to the heap when it ends. Any thread may free a block
// that another allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

struct AstBlockHeader {
  uint64_t size;  // payload bytes, the amount charged
  uint64_t tag;   // kAstBlockTag
};
static_assert(sizeof(AstBlockHeader) == 16);
constexpr uint64_t kAstBlockTag = 0x4153544CULL;

// The size of every query-tree node's block (ExprNode, core/expr_node.h):
// the blocks of this size are the ones a freeing thread keeps.
constexpr size_t kExprNodeBytes = 544;

// The watch, for tests that check exact accounting or refuse one allocation
// after another: while it is on, every ask of the budget and every release is
// counted (the budget is charged as ever), and the asks chosen are refused
// before the budget is asked. Process-wide; safe from any thread.
struct AstAllocCounts {
  uint64_t asks = 0;      // asks while on
  uint64_t reserved = 0;  // bytes those asks were given
  uint64_t released = 0;  // bytes released while on
};
// Counts from zero with nothing refused. Watches nest: the watch stays on
// until the last one started is stopped.
void ast_watch_start();
void ast_watch_stop();
bool ast_watch_on();
AstAllocCounts ast_watch_counts();
// Refuses the ask with this number since the start (1-based); 0 none.
void ast_watch_refuse_at(uint64_t ask);
void ast_watch_refuse_all(bool on);

void* ast_alloc(uint64_t size);                 // payload not cleared
void* ast_realloc(void* block, uint64_t size);  // old block stays valid on failure
void ast_free(void* block);
uint64_t ast_block_size(const void* block);

}  // namespace zeq
