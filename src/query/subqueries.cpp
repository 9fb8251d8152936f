/*
 * Counts the sub-query nodes of an expression tree, and gathers a sub-query's values into one
 * growing array with a shared text pool. After the appends, value_list_finish hands the arrays
 * over as a ValueList, or value_list_free drops them. A refused allocation sets a lasting flag and
 * later appends do nothing, so a caller has to look at failed before it uses the list.
 */
#include "query/subqueries.h"

#include <cstring>

#include "core/memory.h"

namespace zeq {

// Counting goes on past limit, so too many can be told without overrunning nodes: with limit 16
// and 18 matches, 16 are stored and 18 is the answer. A node takes its index before its operands
// are walked; the pipeline inside n->subquery is not entered.
uint32_t collect_subqueries(ExprNode* n, ExprNode** nodes, uint32_t limit, uint32_t next) {
  if (n == nullptr) return next;
  if (n->kind == NodeKind::in && n->subquery != nullptr) {
    if (next < limit) nodes[next] = n;
    ++next;
  }
  next = collect_subqueries(n->input, nodes, limit, next);
  next = collect_subqueries(n->left, nodes, limit, next);
  next = collect_subqueries(n->right, nodes, limit, next);
  next = collect_subqueries(n->third, nodes, limit, next);
  for (uint64_t i = 0; i < n->args.count; ++i) next = collect_subqueries(n->args.items[i], nodes, limit, next);
  for (uint64_t i = 0; i < n->arms.count; ++i) next = collect_subqueries(n->arms.items[i].result, nodes, limit, next);
  for (uint64_t i = 0; i < n->sort_keys.count; ++i)
    next = collect_subqueries(n->sort_keys.items[i].key, nodes, limit, next);
  for (uint64_t i = 0; i < n->agg_entries.count; ++i) {
    AggEntry& e = n->agg_entries.items[i];
    next = collect_subqueries(e.argument, nodes, limit, next);
    for (uint64_t j = 0; j < e.parts.count; ++j)
      next = collect_subqueries(e.parts.items[j].operand, nodes, limit, next);
  }
  for (uint64_t i = 0; i < n->group_keys.count; ++i)
    next = collect_subqueries(n->group_keys.items[i], nodes, limit, next);
  for (uint64_t i = 0; i < n->show_items.count; ++i) {
    next = collect_subqueries(n->show_items.items[i].expression, nodes, limit, next);
  }
  return next;
}

void value_list_append(ValueCollector* c, const Value& value) {
  if (c->failed) return;
  if (c->count == c->capacity) {
    const uint32_t capacity = c->capacity == 0 ? 16 : c->capacity * 2;
    // Doubling 0x80000000 wraps to 0, which this catches.
    if (capacity < c->capacity) {
      c->failed = 1;
      return;
    }
    void* values = mem_realloc(c->values, uint64_t{capacity} * sizeof(Value));
    if (values == nullptr) {
      c->failed = 1;
      return;
    }
    c->values = static_cast<Value*>(values);
    // capacity is raised only once both arrays have grown; if this one is refused, the larger
    // values array is already stored and is freed as usual.
    void* offsets = mem_realloc(c->offsets, uint64_t{capacity} * sizeof(uint32_t));
    if (offsets == nullptr) {
      c->failed = 1;
      return;
    }
    c->offsets = static_cast<uint32_t*>(offsets);
    c->capacity = capacity;
  }
  Value v = value;
  v.owned = 0;
  // Texts are held as offsets because growing the pool may move it; this number marks a value
  // without pool bytes.
  uint32_t offset = 0xFFFFFFFFu;
  if (v.kind == ValueKind::text) {
    const uint64_t n = value_bytes(v) == nullptr ? 0 : v.payload;
    if (c->pool_used + n > c->pool_size || c->pool == nullptr) {
      uint64_t size = c->pool_size == 0 ? 256 : c->pool_size;
      while (size < c->pool_used + n) size *= 2;
      // Keeps every offset within 32 bits and apart from the marker.
      if (size > 0xFFFFFFFEull) {
        c->failed = 1;
        return;
      }
      void* pool = mem_realloc(c->pool, size);
      if (pool == nullptr) {
        c->failed = 1;
        return;
      }
      c->pool = static_cast<char*>(pool);
      c->pool_size = size;
    }
    if (n > 0) std::memcpy(c->pool + c->pool_used, value_bytes(v), n);
    offset = static_cast<uint32_t>(c->pool_used);
    c->pool_used += n;
    v.payload = n;
    v.data = 0;
  }
  c->offsets[c->count] = offset;
  c->values[c->count++] = v;
}

void value_list_finish(ValueCollector* c, ValueList* out) {
  // The pool has stopped moving, so offsets can become pointers.
  for (uint32_t i = 0; i < c->count; ++i) {
    if (c->offsets[i] != 0xFFFFFFFFu) value_set_bytes(c->values[i], c->pool + c->offsets[i]);
  }
  mem_free(c->offsets);
  *out = ValueList{c->values, c->count, c->pool};
  *c = ValueCollector{};
}

void value_list_free(ValueCollector* c) {
  mem_free(c->values);
  mem_free(c->offsets);
  mem_free(c->pool);
  *c = ValueCollector{};
}

}  // namespace zeq
