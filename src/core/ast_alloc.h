// The query-tree allocator: plain heap blocks behind a 16-byte AstBlockHeader
// (size, then the tag whose bytes read LTSA), charged to the memory budget
// through two process-wide hooks. Every node, list, owned value text and
// TwoSourceSpec is such a block.
//
// The hooks are the memory budget's mem_reserve and mem_release from the start,
// so every block is charged from the first tree on; a test may install others
// for a while. With none installed nothing is checked or counted.
//
// Node-sized blocks (kExprNodeBytes) that are freed stay with the freeing
// thread for its next nodes, up to 4096 a thread and a sixteenth of the
// memory limit (8 MiB without one) in all: the hooks are told of the release
// at the free and asked again at the reuse, as for any block, and a thread's
// kept blocks go back to the heap when it ends. Any thread may free a block
// that another allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

struct AstBlockHeader {
  uint64_t size;  // payload bytes, the amount told to the hooks
  uint64_t tag;   // kAstBlockTag
};
static_assert(sizeof(AstBlockHeader) == 16);
constexpr uint64_t kAstBlockTag = 0x4153544CULL;

// The size of every query-tree node's block (ExprNode, core/expr_node.h):
// the blocks of this size are the ones a freeing thread keeps.
constexpr size_t kExprNodeBytes = 544;

using AstMayAllocateHook = bool (*)(uint64_t bytes);
using AstReleasedHook = void (*)(uint64_t bytes);

void ast_set_hooks(AstMayAllocateHook may_allocate, AstReleasedHook released);
// The hooks now installed (either may be null). A caller that installs hooks
// for a while (a test counting blocks) saves these first and puts them back.
void ast_get_hooks(AstMayAllocateHook* may_allocate, AstReleasedHook* released);
bool ast_has_may_allocate_hook();

void* ast_alloc(uint64_t size);                 // payload not cleared
void* ast_realloc(void* block, uint64_t size);  // old block stays valid on failure
void ast_free(void* block);
uint64_t ast_block_size(const void* block);

}  // namespace zeq
