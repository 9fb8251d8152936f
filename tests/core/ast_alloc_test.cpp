// The query-tree allocator keeps freed node blocks for the thread's next
// nodes: the accounting sees every release and every reuse as it would
// without them, and a thread's kept blocks leave with the thread (the leak
// check of sanitizer builds would name any left behind).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/ast_alloc.h"
#include "core/expr_node.h"
#include "core/memory.h"
#include "support/ast_hooks.h"

namespace zeq {
namespace {

std::vector<ExprNode*> make_nodes(size_t n) {
  std::vector<ExprNode*> nodes;
  for (size_t i = 0; i < n; ++i) {
    ExprNode* node = new_expr_node(NodeKind::literal);
    EXPECT_NE(node, nullptr);
    nodes.push_back(node);
  }
  return nodes;
}

void free_nodes(std::vector<ExprNode*>& nodes) {
  for (ExprNode* n : nodes) free_expr_tree(n);
  nodes.clear();
}

TEST(AstAlloc, KeptNodesAreReleasedAndChargedAgainLikeFreshOnes) {
  testing::CountingHooks hooks;
  for (int round = 0; round < 3; ++round) {
    std::vector<ExprNode*> nodes = make_nodes(5000);
    EXPECT_EQ(hooks.outstanding(), 5000 * kExprNodeBytes) << round;
    // A reused block comes back cleared, like a fresh one.
    for (ExprNode* n : nodes) {
      ASSERT_EQ(n->kind, NodeKind::literal);
      ASSERT_EQ(n->input, nullptr);
      ASSERT_EQ(n->name_length, 0);
      n->name_length = 7;  // dirty it for the next round
    }
    free_nodes(nodes);
    EXPECT_EQ(hooks.outstanding(), 0u) << round;
  }
  EXPECT_EQ(hooks.counts().asks, 15000u);
}

TEST(AstAlloc, TheBudgetSeesKeptNodesAsFreed) {
  init_memory_budget();
  const uint64_t before = memory_budget().in_use.load();
  std::vector<ExprNode*> nodes = make_nodes(3000);
  EXPECT_EQ(memory_budget().in_use.load(), before + 3000 * kExprNodeBytes);
  free_nodes(nodes);
  EXPECT_EQ(memory_budget().in_use.load(), before);
  nodes = make_nodes(3000);
  EXPECT_EQ(memory_budget().in_use.load(), before + 3000 * kExprNodeBytes);
  free_nodes(nodes);
  EXPECT_EQ(memory_budget().in_use.load(), before);
}

TEST(AstAlloc, NodesFreedOnOtherThreadsLeaveWithThem) {
  std::vector<ExprNode*> nodes = make_nodes(2000);
  std::thread freeing([&] { free_nodes(nodes); });
  freeing.join();
  std::thread building([] {
    std::vector<ExprNode*> own = make_nodes(6000);
    free_nodes(own);
  });
  building.join();
  EXPECT_TRUE(nodes.empty());
}

}  // namespace
}  // namespace zeq
