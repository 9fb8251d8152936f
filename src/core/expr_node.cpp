// Whole-tree operations on query trees.
//
// Neither freeing nor copying recurses: a query may be a left-deep chain of a
// hundred thousand nodes (an `or` chain through `left`, a pipeline through
// `input`), far deeper than the thread's stack.
//
// - Freeing needs no memory at all, so it cannot fail: the nodes still to be
//   freed form one list threaded through their own `input` pointers. A node's
//   other children are spliced in front of the rest of that list (each child's
//   own input chain walked once to find its end), so every node is visited a
//   bounded number of times.
// - Copying keeps an explicit stack of (source, destination slot) pairs, on
//   the thread's stack while small and then in a query-tree block. A copied
//   node is linked into the result as soon as it exists and every pointer of it
//   starts out null, so whatever fails part-way, the partial copy is a valid
//   tree that free_expr_tree gives back in full.
#include "core/expr_node.h"

#include "core/builtin_table.h"

#include <cstring>

#include "core/ast_alloc.h"

namespace zeq {
namespace {

constexpr size_t kMaxPrecisions = 64;

size_t precision_count_of(const TwoSourceSpec& spec) {
  return spec.precision_count < kMaxPrecisions ? spec.precision_count : kMaxPrecisions;
}

// --- freeing -------------------------------------------------------------------

class FreeList {
 public:
  void push(ExprNode* node) {
    if (node == nullptr) return;
    ExprNode* tail = node;
    while (tail->input != nullptr) tail = tail->input;
    tail->input = head_;
    head_ = node;
  }

  void push_spec_trees(TwoSourceSpec* spec) {
    push(spec->left);
    push(spec->right);
    const size_t n = precision_count_of(*spec);
    for (size_t i = 0; i < n; ++i) push(spec->precision_values[i]);
  }

  void drain() {
    while (head_ != nullptr) {
      ExprNode* node = head_;
      head_ = node->input;
      node->input = nullptr;
      release_node(node);
    }
  }

 private:
  template <typename T, typename F>
  static void release_list(NodeList<T>& list, F&& per_element) {
    if (list.items != nullptr) {
      for (uint64_t i = 0; i < list.count; ++i) per_element(list.items[i]);
    }
    ast_free(list.items);
    list.items = nullptr;
    list.count = 0;
  }

  void release_node(ExprNode* node) {
    push(node->left);
    push(node->right);
    push(node->third);
    push(node->subquery);
    release_list(node->agg_entries, [this](AggEntry& entry) {
      push(entry.argument);
      release_list(entry.parts, [this](AggStep& part) { push(part.operand); });
    });
    release_list(node->group_keys, [this](ExprNode*& key) { push(key); });
    release_list(node->show_items, [this](ShowItem& item) { push(item.expression); });
    free_values(1, &node->value);
    release_list(node->values, [](Value& v) { free_values(1, &v); });
    release_list(node->args, [this](ExprNode*& arg) { push(arg); });
    release_list(node->arms, [this](MatchArm& arm) {
      free_values(1, &arm.pattern);
      push(arm.result);
    });
    release_list(node->sort_keys, [this](SortKey& key) { push(key.key); });
    release_list(node->attach_keys, [this](AttachKey& key) {
      push(key.left);
      push(key.right);
    });
    release_list(node->pivot_columns, [](PivotColumn& column) { free_values(1, &column.key); });
    if (node->two_source != nullptr) {
      push_spec_trees(node->two_source);
      ast_free(node->two_source);
    }
    ast_free(node);
  }

  ExprNode* head_ = nullptr;
};

// --- copying -------------------------------------------------------------------

struct CloneTask {
  const ExprNode* source;
  ExprNode** slot;
};

class CloneStack {
 public:
  CloneStack() = default;
  CloneStack(const CloneStack&) = delete;
  CloneStack& operator=(const CloneStack&) = delete;
  ~CloneStack() { ast_free(heap_); }

  // False when the stack cannot grow; nothing is pushed then.
  bool push(const ExprNode* source, ExprNode** slot) {
    if (source == nullptr) return true;
    if (size_ == capacity_ && !grow()) return false;
    data()[size_++] = CloneTask{source, slot};
    return true;
  }
  bool empty() const { return size_ == 0; }
  CloneTask pop() { return data()[--size_]; }

 private:
  static constexpr size_t kInline = 256;

  CloneTask* data() { return heap_ != nullptr ? heap_ : inline_; }

  bool grow() {
    const size_t capacity = capacity_ * 2;
    void* block = ast_realloc(heap_, capacity * sizeof(CloneTask));
    if (block == nullptr) return false;
    auto* tasks = static_cast<CloneTask*>(block);
    if (heap_ == nullptr) std::memcpy(tasks, inline_, size_ * sizeof(CloneTask));
    heap_ = tasks;
    capacity_ = capacity;
    return true;
  }

  CloneTask inline_[kInline];
  CloneTask* heap_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

// A block of count elements of T, or null when the size overflows or is refused.
template <typename T>
T* alloc_elements(uint64_t count) {
  if (count > ~uint64_t{0} / sizeof(T)) return nullptr;
  return static_cast<T*>(ast_alloc(count * sizeof(T)));
}

class Cloner {
 public:
  // Copies `source` into *slot (which the caller has set to null). The copy is
  // linked in before any of its parts, so a failure leaves a freeable tree.
  bool clone_into(const ExprNode* source, ExprNode** slot) {
    if (!stack_.push(source, slot)) return false;
    return run();
  }

  // A copy of the two-source record with every tree slot null, its trees queued.
  TwoSourceSpec* copy_spec(const TwoSourceSpec* source) {
    auto* copy = static_cast<TwoSourceSpec*>(ast_alloc(sizeof(TwoSourceSpec)));
    if (copy == nullptr) return nullptr;
    std::memcpy(static_cast<void*>(copy), source, sizeof(TwoSourceSpec));
    copy->left = nullptr;
    copy->right = nullptr;
    for (ExprNode*& tree : copy->precision_values) tree = nullptr;
    copy->precision_count = static_cast<uint16_t>(precision_count_of(*source));
    // The copy is valid from here on; queueing its trees may still fail.
    if (!stack_.push(source->left, &copy->left) || !stack_.push(source->right, &copy->right)) {
      failed_spec_ = copy;
      return nullptr;
    }
    for (size_t i = 0; i < copy->precision_count; ++i) {
      if (!stack_.push(source->precision_values[i], &copy->precision_values[i])) {
        failed_spec_ = copy;
        return nullptr;
      }
    }
    return copy;
  }

  // A spec that could not queue its trees: the caller owns it and frees it.
  TwoSourceSpec* take_failed_spec() {
    TwoSourceSpec* spec = failed_spec_;
    failed_spec_ = nullptr;
    return spec;
  }

  bool run() {
    while (!stack_.empty()) {
      const CloneTask task = stack_.pop();
      if (!copy_node(task.source, task.slot)) return false;
    }
    return true;
  }

 private:
  template <typename T, typename Fill>
  bool copy_list(const NodeList<T>& source, NodeList<T>& destination, Fill&& fill) {
    destination.count = 0;
    destination.items = nullptr;
    if (source.count == 0 || source.items == nullptr) return true;
    T* items = alloc_elements<T>(source.count);
    if (items == nullptr) return false;
    std::memcpy(static_cast<void*>(items), source.items, source.count * sizeof(T));
    // First make every element hold nothing it could free, then publish.
    for (uint64_t i = 0; i < source.count; ++i) clear_owned(items[i]);
    destination.items = items;
    destination.count = source.count;
    for (uint64_t i = 0; i < source.count; ++i) {
      if (!fill(source.items[i], items[i])) return false;
    }
    return true;
  }

  static void clear_owned(ExprNode*& tree) { tree = nullptr; }
  static void clear_owned(Value& v) { v = Value{}; }
  static void clear_owned(MatchArm& arm) {
    arm.pattern = Value{};
    arm.result = nullptr;
  }
  static void clear_owned(SortKey& key) { key.key = nullptr; }
  static void clear_owned(AttachKey& key) {
    key.left = nullptr;
    key.right = nullptr;
  }
  static void clear_owned(ShowItem& item) { item.expression = nullptr; }
  static void clear_owned(PivotColumn& column) { column.key = Value{}; }
  static void clear_owned(AggStep& part) { part.operand = nullptr; }
  static void clear_owned(AggEntry& entry) {
    entry.argument = nullptr;
    entry.parts.count = 0;
    entry.parts.items = nullptr;
  }

  bool copy_node(const ExprNode* source, ExprNode** slot) {
    auto* copy = static_cast<ExprNode*>(ast_alloc(kExprNodeBytes));
    if (copy == nullptr) return false;
    // Nodes are 544-byte blocks whose bytes past the record are zero.
    std::memcpy(static_cast<void*>(copy), source, sizeof(ExprNode));
    std::memset(reinterpret_cast<unsigned char*>(copy) + sizeof(ExprNode), 0, kExprNodeBytes - sizeof(ExprNode));
    copy->input = copy->left = copy->right = copy->third = copy->subquery = nullptr;
    copy->value = Value{};
    copy->agg_entries = {};
    copy->group_keys = {};
    copy->show_items = {};
    copy->values = {};
    copy->args = {};
    copy->arms = {};
    copy->sort_keys = {};
    copy->attach_keys = {};
    copy->pivot_columns = {};
    copy->two_source = nullptr;
    *slot = copy;

    if (!value_clone(&copy->value, &source->value)) return false;
    if (!stack_.push(source->input, &copy->input) || !stack_.push(source->left, &copy->left) ||
        !stack_.push(source->right, &copy->right) || !stack_.push(source->third, &copy->third) ||
        !stack_.push(source->subquery, &copy->subquery)) {
      return false;
    }
    auto tree = [this](ExprNode* const& from, ExprNode*& to) { return stack_.push(from, &to); };
    if (!copy_list(source->values, copy->values,
                   [](const Value& from, Value& to) { return value_clone(&to, &from); }) ||
        !copy_list(source->args, copy->args, tree) ||
        !copy_list(source->arms, copy->arms,
                   [this](const MatchArm& from, MatchArm& to) {
                     return value_clone(&to.pattern, &from.pattern) && stack_.push(from.result, &to.result);
                   }) ||
        !copy_list(source->group_keys, copy->group_keys, tree) ||
        !copy_list(source->agg_entries, copy->agg_entries,
                   [this](const AggEntry& from, AggEntry& to) {
                     return stack_.push(from.argument, &to.argument) &&
                            copy_list(from.parts, to.parts, [this](const AggStep& f, AggStep& t) {
                              return stack_.push(f.operand, &t.operand);
                            });
                   }) ||
        !copy_list(source->show_items, copy->show_items,
                   [this](const ShowItem& from, ShowItem& to) {
                     return stack_.push(from.expression, &to.expression);
                   }) ||
        !copy_list(source->sort_keys, copy->sort_keys,
                   [this](const SortKey& from, SortKey& to) { return stack_.push(from.key, &to.key); }) ||
        !copy_list(source->attach_keys, copy->attach_keys,
                   [this](const AttachKey& from, AttachKey& to) {
                     return stack_.push(from.left, &to.left) && stack_.push(from.right, &to.right);
                   }) ||
        !copy_list(source->pivot_columns, copy->pivot_columns,
                   [](const PivotColumn& from, PivotColumn& to) { return value_clone(&to.key, &from.key); })) {
      return false;
    }
    if (source->two_source != nullptr) {
      copy->two_source = copy_spec(source->two_source);
      if (copy->two_source == nullptr) {
        copy->two_source = take_failed_spec();
        return false;
      }
    }
    return true;
  }

  CloneStack stack_;
  TwoSourceSpec* failed_spec_ = nullptr;
};

constexpr const char* kCompareTexts[] = {"=", "!=", ">", ">=", "<", "<=", "like"};

}  // namespace

void free_expr_tree(ExprNode* node) {
  FreeList list;
  list.push(node);
  list.drain();
}

void free_two_source_spec(TwoSourceSpec* spec) {
  if (spec == nullptr) return;
  FreeList list;
  list.push_spec_trees(spec);
  ast_free(spec);
  list.drain();
}

ExprNode* clone_expr_tree(const ExprNode* node) {
  if (node == nullptr) return nullptr;
  ExprNode* copy = nullptr;
  Cloner cloner;
  if (!cloner.clone_into(node, &copy)) {
    free_expr_tree(copy);
    return nullptr;
  }
  return copy;
}

TwoSourceSpec* clone_two_source_spec(const TwoSourceSpec* spec) {
  if (spec == nullptr) return nullptr;
  Cloner cloner;
  TwoSourceSpec* copy = cloner.copy_spec(spec);
  bool ok = copy != nullptr;
  if (ok) {
    ok = cloner.run();
  } else {
    copy = cloner.take_failed_spec();
  }
  if (!ok) {
    free_two_source_spec(copy);
    return nullptr;
  }
  return copy;
}

ExprNode* new_expr_node(NodeKind kind) {
  void* block = ast_alloc(kExprNodeBytes);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, kExprNodeBytes);
  auto* node = static_cast<ExprNode*>(block);
  node->kind = kind;
  return node;
}

TwoSourceSpec* new_two_source_spec() {
  void* block = ast_alloc(sizeof(TwoSourceSpec));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(TwoSourceSpec));
  auto* spec = static_cast<TwoSourceSpec*>(block);
  for (int16_t& slot : spec->precision_slot) slot = -1;
  return spec;
}

const char* builtin_function_name(uint16_t function) {
  const BuiltinRow* row = builtin_row(function);
  return row ? row->name : nullptr;
}

const char* node_operator_text(const ExprNode* node) {
  if (node == nullptr) return nullptr;
  switch (node->kind) {
    case NodeKind::add: return "+";
    case NodeKind::subtract:
    case NodeKind::negate: return "-";
    case NodeKind::multiply: return "*";
    case NodeKind::divide: return "/";
    case NodeKind::modulo: return "%";
    case NodeKind::compare:
      return node->op < sizeof(kCompareTexts) / sizeof(kCompareTexts[0]) ? kCompareTexts[node->op] : nullptr;
    case NodeKind::in: return "in";
    case NodeKind::between: return "between";
    case NodeKind::either: return "either";
    case NodeKind::like: return "like";
    case NodeKind::call: {
      const uint16_t function = node->function;
      if (function >= kBuiltinFunctionCount) return nullptr;
      const bool is_round = function == static_cast<uint16_t>(BuiltinFunction::round);
      const bool is_floor = function == static_cast<uint16_t>(BuiltinFunction::floor);
      if (is_round && (node->flags & kCallFlagTo) != 0) return "round/to";
      // Other calls use these flag bits for their own refinements (the parts of
      // mask), so only round and floor have a step form.
      if ((node->flags & kCallFlagStep) != 0) {
        if (is_round) return "round/step";
        if (is_floor) return "floor/step";
      }
      return kBuiltinTable[function].name;
    }
    default: return nullptr;
  }
}

}  // namespace zeq
