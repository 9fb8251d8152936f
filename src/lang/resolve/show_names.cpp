// Show item names and item references: the rewrites that let the planner and
// the evaluator work on plain expressions over table columns. Substitution
// can grow a tree exponentially (an item that uses an earlier item twice, and
// so on), so every copy is charged to the expression's growth budget and
// refused past the node and depth caps.
#include <cstdio>
#include <cstring>

#include "core/expr_builders.h"
#include "lang/resolve/bind.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/resolve/typing.h"

namespace zeq {

namespace {

// Declared ahead because count_into and count_list call each other.
void count_into(const ExprNode* node, uint64_t limit, uint64_t* count, uint32_t level, uint32_t* depth);

// The count is tested before each item, so a huge tree costs no more than about `limit` visits.
void count_list(const ExprNode* const* items, uint64_t n, uint64_t limit, uint64_t* count, uint32_t level,
                uint32_t* depth) {
  for (uint64_t i = 0; i < n && *count <= limit; ++i) count_into(items[i], limit, count, level, depth);
}

// Stages below a node are followed in a loop; everything else recurses over a
// tree whose nesting the resolver has already bounded.
void count_into(const ExprNode* node, uint64_t limit, uint64_t* count, uint32_t level, uint32_t* depth) {
  uint32_t ignored = 0;
  // Following `input` in the loop keeps a long pipeline from using stack. After the first node,
  // depth is redirected to a dummy, so stages below add to the node count but not to the depth.
  for (; node && *count <= limit; node = node->input, depth = &ignored) {
    ++*count;
    // The root is at level 1. For `a + b * 2` the count is 5 and the depth 3.
    if (level > *depth) *depth = level;
    count_into(node->left, limit, count, level + 1, depth);
    count_into(node->right, limit, count, level + 1, depth);
    count_into(node->third, limit, count, level + 1, depth);
    count_list(node->args.items, node->args.count, limit, count, level + 1, depth);
    for (uint64_t i = 0; i < node->arms.count && *count <= limit; ++i) {
      count_into(node->arms.items[i].result, limit, count, level + 1, depth);
    }
    // What a sub-query, key, show item or aggregate holds is an expression of its own: its nodes
    // are charged, but its levels restart at 1 and go to the dummy depth.
    count_into(node->subquery, limit, count, 1, &ignored);
    count_list(node->group_keys.items, node->group_keys.count, limit, count, 1, &ignored);
    for (uint64_t i = 0; i < node->show_items.count && *count <= limit; ++i) {
      count_into(node->show_items.items[i].expression, limit, count, 1, &ignored);
    }
    for (uint64_t i = 0; i < node->sort_keys.count && *count <= limit; ++i) {
      count_into(node->sort_keys.items[i].key, limit, count, 1, &ignored);
    }
    for (uint64_t i = 0; i < node->agg_entries.count && *count <= limit; ++i) {
      const AggEntry& e = node->agg_entries.items[i];
      count_into(e.argument, limit, count, 1, &ignored);
      // This loop has no limit test of its own; past the limit count_into returns at once, so the
      // count still cannot run on.
      for (uint64_t k = 0; k < e.parts.count; ++k) count_into(e.parts.items[k].operand, limit, count, 1, &ignored);
    }
    for (uint64_t i = 0; i < node->attach_keys.count && *count <= limit; ++i) {
      count_into(node->attach_keys.items[i].left, limit, count, 1, &ignored);
      count_into(node->attach_keys.items[i].right, limit, count, 1, &ignored);
    }
    if (const TwoSourceSpec* spec = node->two_source) {
      count_into(spec->left, limit, count, 1, &ignored);
      count_into(spec->right, limit, count, 1, &ignored);
      for (uint16_t i = 0; i < spec->precision_count && i < 64; ++i) {
        count_into(spec->precision_values[i], limit, count, 1, &ignored);
      }
    }
    // Stages below are not part of this expression's depth.
    ++level;
  }
}

// Names are compared byte for byte, so case matters. Unnamed items are passed over, and of two
// items with the same name the first wins. `index` may be null when the position is not needed.
const ShowItem* find_item(const ShowItem* items, uint64_t n, const ExprNode* ref, uint64_t* index) {
  for (uint64_t i = 0; i < n; ++i) {
    const ShowItem& item = items[i];
    if (item.name_length > 0 && item.name_length == ref->name_length &&
        std::memcmp(item.name, ref->name, ref->name_length) == 0) {
      if (index) *index = i;
      return &item;
    }
  }
  return nullptr;
}

bool is_bare_name(const ExprNode* node) {
  return node && node->kind == NodeKind::column_name && node->qualifier_length == 0;
}

// A name written as `this.x`, which bind_names_at treats differently from a bare `x`.
bool is_this_name(const ExprNode* node) {
  return node && node->kind == NodeKind::column_name && node->qualifier_length == 4 &&
         std::memcmp(node->qualifier, "this", 4) == 0;
}

// A copy of an item's expression that will stand at `level`, charged to the
// budget; null (with a flag set) when it cannot or may not be made.
ExprNode* charged_copy(const ExprNode* source, uint32_t level, BindContext* ctx) {
  // The flags are sticky: after one failure no further copy is made, and the rewrites return their
  // nodes unchanged.
  if (bind_failed(*ctx)) return nullptr;
  // An item without an expression gives null with no flag set; the callers then keep the name node
  // as it is.
  if (!source) return nullptr;
  uint32_t depth = 0;
  uint64_t n = count_tree_nodes(source, ctx->growth_budget + 1, &depth);
  // The copy takes the place of one node that was already counted, so it costs n - 1. With a
  // budget of 10 an item of 11 nodes fits; counting stops at 12, which is enough to refuse. This
  // must come before the depth test, because a count cut short may also report too small a depth.
  if (n - 1 > ctx->growth_budget) {
    ctx->too_large = true;
    return nullptr;
  }
  // The copy's root stands at `level`, so its deepest node is at level + depth - 1: at level 998 a
  // copy of depth 3 reaches 1000 and passes, one of depth 4 is refused. The sum is taken in 64
  // bits so that it cannot wrap.
  if (uint64_t{level} + depth - 1 > kMaxExpandedDepth) {
    ctx->too_deep = true;
    return nullptr;
  }
  ExprNode* copy = clone_expr_tree(source);
  if (!copy) {
    ctx->out_of_memory = true;
    return nullptr;
  }
  // Charged only once the copy exists, so a failed attempt leaves the budget alone.
  ctx->growth_budget -= n - 1;
  return copy;
}

// Rewrites the operands, arguments and match arm results of a node with `f`.
template <typename F>
void rewrite_operands(ExprNode* node, F&& f) {
  // `f` also receives null operands and must accept them. Its result is stored in place of the
  // child, so when it returns another node it has to free the old one itself.
  node->left = f(node->left);
  node->right = f(node->right);
  node->third = f(node->third);
  for (uint64_t i = 0; i < node->args.count; ++i) node->args.items[i] = f(node->args.items[i]);
  for (uint64_t i = 0; i < node->arms.count; ++i) node->arms.items[i].result = f(node->arms.items[i].result);
}

ExprNode* expand_refs_at(ExprNode* e, const ExprNode* show, uint64_t depth, uint32_t level, BindContext* ctx);

// Takes over `e` and returns the node that now stands in its place; a caller that kept the old
// pointer could hold a freed node. Names that match no item stay unchanged.
ExprNode* bind_names_at(ExprNode* e, const ExprNode* show, uint32_t level, BindContext* ctx) {
  if (!e || bind_failed(*ctx)) return e;
  if (level > kMaxExpandedDepth) {
    ctx->too_deep = true;
    return e;
  }
  if (e->kind == NodeKind::column_name) {
    const ShowItem* item = nullptr;
    if (is_bare_name(e)) {
      item = find_item(show->show_items.items, show->show_items.count, e, nullptr);
      if (!item) return e;
      ExprNode* copy = charged_copy(item->expression, level, ctx);
      if (!copy) return e;
      // The item may hold item_ref nodes left by earlier_at. They are positions in this show and
      // mean nothing outside it, so they are expanded before the copy is put elsewhere.
      copy = expand_refs_at(copy, show, 0, level, ctx);
      copy->substituted = 1;
      // The name node is freed only after the copy was made; on failure it is still in the tree
      // and the tree stays whole.
      free_expr_tree(e);
      return copy;
    }
    // `this.x` is renamed in place and not replaced by a copy. If item `total` is the plain column
    // `price`, `this.total` becomes `this.price`; a qualifier on the column behind replaces
    // `this`. An item that computes something leaves the node unchanged.
    if (is_this_name(e)) {
      item = find_item(show->show_items.items, show->show_items.count, e, nullptr);
      const ExprNode* behind = item ? skip_one_named(item->expression) : nullptr;
      if (behind && behind->kind == NodeKind::column_name && behind->name_length > 0) {
        set_node_name(e, behind->name, behind->name_length);
        if (behind->qualifier_length > 0) set_node_qualifier(e, behind->qualifier, behind->qualifier_length);
        e->flags |= 1;
      }
    }
    return e;
  }
  rewrite_operands(e, [&](ExprNode* child) { return bind_names_at(child, show, level + 1, ctx); });
  return e;
}

// Only the first `count` items are searched, so an item at position 3 called with count 3 sees
// items 0 to 2 and never itself.
ExprNode* earlier_at(ExprNode* e, uint64_t count, const ShowItem* items, const uint8_t* kinds, const SchemaProvider* p,
                     uint32_t level, BindContext* ctx) {
  if (!e || bind_failed(*ctx)) return e;
  if (level > kMaxExpandedDepth) {
    ctx->too_deep = true;
    return e;
  }
  if (is_bare_name(e)) {
    uint64_t index = 0;
    const ShowItem* item = find_item(items, count, e, &index);
    if (!item) return e;
    const ExprNode* source = item->expression;
    // `kinds` holds the already known value kinds by item position; without it the kind is worked
    // out from the item's expression.
    ValueKind kind = kinds ? static_cast<ValueKind>(kinds[index]) : expr_value_kind(source, p);
    // A computed item of known, non-text kind is referred to by position and not copied. With `a:
    // x * 2`, a later `a + a` stays at 3 nodes with two references to item 0. Plain columns, text
    // and items of unknown kind are copied instead.
    if (source && source->kind != NodeKind::column_name && kind != ValueKind::none && kind != ValueKind::text) {
      e->kind = NodeKind::item_ref;
      // In an item_ref node the column field holds the item's position, which expand_refs_at reads
      // back as an index.
      e->column = static_cast<uint16_t>(index);
      e->value_kind = static_cast<uint8_t>(kind);
      return e;
    }
    ExprNode* copy = charged_copy(source, level, ctx);
    if (!copy) return e;
    free_expr_tree(e);
    return copy;
  }
  // Stages below a node are few and never hold show names of this show; the
  // input is still visited, as host-built trees may put values there.
  if (e->input) e->input = earlier_at(e->input, count, items, kinds, p, level + 1, ctx);
  rewrite_operands(e, [&](ExprNode* child) { return earlier_at(child, count, items, kinds, p, level + 1, ctx); });
  return e;
}

// Replaces item_ref nodes by copies of the items they point to, following references inside the
// copies as well. `depth` counts references followed one inside another, `level` the position in
// the tree.
ExprNode* expand_refs_at(ExprNode* e, const ExprNode* show, uint64_t depth, uint32_t level, BindContext* ctx) {
  if (!e || bind_failed(*ctx)) return e;
  if (level > kMaxExpandedDepth) {
    ctx->too_deep = true;
    return e;
  }
  if (e->kind == NodeKind::item_ref) {
    const uint64_t items = show ? show->show_items.count : 0;
    // A chain of references to earlier items cannot be longer than the number of items, so this
    // bound also ends a circular one: with 3 items, three nested references are expanded and a
    // fourth stays. A position past the end, or a null show, leaves the node alone.
    if (e->column >= items || depth + 1 > items) return e;
    ExprNode* copy = charged_copy(show->show_items.items[e->column].expression, level, ctx);
    if (!copy) return e;
    copy = expand_refs_at(copy, show, depth + 1, level, ctx);
    free_expr_tree(e);
    return copy;
  }
  // Going down to an operand raises the level but not `depth`, as no reference was followed.
  rewrite_operands(e, [&](ExprNode* child) { return expand_refs_at(child, show, depth, level + 1, ctx); });
  return e;
}

// Picks the nodes whose operands windows_at frees of item references: neighbour nodes and calls
// with one of the listed function codes.
bool is_window_expansion_site(const ExprNode* e) {
  if (e->kind == NodeKind::neighbour) return true;
  if (e->kind != NodeKind::call) return false;
  switch (e->function) {
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 39:
    case 41: return true;
    default: return false;
  }
}

ExprNode* windows_at(ExprNode* e, const ExprNode* show, uint32_t level, BindContext* ctx) {
  if (!e || bind_failed(*ctx)) return e;
  if (level > kMaxExpandedDepth) {
    ctx->too_deep = true;
    return e;
  }
  if (is_window_expansion_site(e)) {
    // Starting at depth 1 allows one reference fewer in a chain: with 3 items two are followed,
    // the longest chain the last item can have when each refers only to earlier ones. The operands
    // are expanded throughout, so nested sites need no visit of their own.
    rewrite_operands(e, [&](ExprNode* child) { return expand_refs_at(child, show, 1, level + 1, ctx); });
    return e;
  }
  // Outside such a site references are kept, which saves the copies; only the search goes on
  // downwards.
  rewrite_operands(e, [&](ExprNode* child) { return windows_at(child, show, level + 1, ctx); });
  return e;
}

}  // namespace

// A result above `limit` means just "more than that": counting stops at limit + 1. A null tree
// gives 0, and `depth` may be null.
uint64_t count_tree_nodes(const ExprNode* tree, uint64_t limit, uint32_t* depth) {
  uint64_t count = 0;
  uint32_t d = 0;
  count_into(tree, limit, &count, 1, &d);
  if (depth) *depth = d;
  return count;
}

BindContext bind_context_for(const ExprNode* expr) {
  BindContext ctx{};
  uint64_t n = count_tree_nodes(expr, kMaxExpandedNodes, nullptr);
  // The budget is what the expression itself leaves of the cap: 36 nodes leave 65,500. The count
  // can end one past the cap, so the comparison keeps the unsigned subtraction from wrapping.
  ctx.growth_budget = n >= kMaxExpandedNodes ? 0 : kMaxExpandedNodes - n;
  return ctx;
}

bool bind_failed(const BindContext& ctx) { return ctx.out_of_memory || ctx.too_large || ctx.too_deep; }

// Meant for a context for which bind_failed is true; with no flag set it would word the result as
// too deep.
ResolveResult bind_refusal(const BindContext& ctx) {
  if (ctx.out_of_memory) return rr_out_of_memory();
  ResolveResult r = rr_fail(ErrorCode::too_large);
  if (ctx.too_large) {
    rr_message(&r, "the show items expand into too large an expression: at most %llu nodes",
               static_cast<unsigned long long>(kMaxExpandedNodes));
  } else {
    rr_message(&r, "the show items expand into too deep an expression: at most %u levels", kMaxExpandedDepth);
  }
  return r;
}

// Returns a tree even on failure, possibly partly rewritten, so the caller must store the result
// and then ask bind_failed.
ExprNode* bind_show_names(ExprNode* expr, const ExprNode* show, BindContext* ctx) {
  if (!expr || !show) return expr;
  return bind_names_at(expr, show, 1, ctx);
}

ExprNode* bind_show_names_top(ExprNode* expr, const ExprNode* show, BindContext* ctx) {
  if (!expr || !show) return expr;
  // Only an expression that is nothing but a bare name needs the wrapper made below; without it
  // the name would be lost when the item's expression replaces it.
  if (!is_bare_name(expr)) return bind_show_names(expr, show, ctx);
  const ShowItem* item = find_item(show->show_items.items, show->show_items.count, expr, nullptr);
  if (!item) return expr;
  // The wrapper adds a node of its own, so an empty budget is refused even for an item of a single
  // node, whose copy would cost nothing.
  if (ctx->growth_budget == 0) {
    ctx->too_large = true;
    return expr;
  }
  // The wrapper takes level 1, so the copy starts at level 2.
  ExprNode* copy = charged_copy(item->expression, 2, ctx);
  if (!copy) return expr;
  copy = expand_refs_at(copy, show, 0, 2, ctx);
  copy->substituted = 1;
  ExprNode* wrapper = new_named_expr_node(copy, expr->name, expr->name_length);
  if (!wrapper) {
    // Without a wrapper nothing owns the copy, so it is freed here, and the untouched name node
    // goes back to the caller.
    free_expr_tree(copy);
    ctx->out_of_memory = true;
    return expr;
  }
  // The copy may have used up the last of the budget; the test keeps the unsigned value from
  // wrapping to a huge one.
  ctx->growth_budget -= ctx->growth_budget > 0 ? 1 : 0;
  // The wrapper is built from this node's name, so the node is freed last.
  free_expr_tree(expr);
  return wrapper;
}

ExprNode* bind_earlier_items(ExprNode* expr, uint64_t count, const ShowItem* items, const SchemaProvider* provider,
                             BindContext* ctx, const uint8_t* kinds) {
  // The first item of a show has nothing before it and comes back unchanged.
  if (!expr || count == 0) return expr;
  return earlier_at(expr, count, items, kinds, provider, 1, ctx);
}

ExprNode* expand_item_refs_in_windows(ExprNode* expr, const ExprNode* show, BindContext* ctx) {
  if (!expr || !show) return expr;
  return windows_at(expr, show, 1, ctx);
}

}  // namespace zeq
