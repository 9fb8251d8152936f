// Static checks on the shape of a resolved statement: where window functions
// may stand, that calls which number or accumulate rows read a sorted stream,
// that is-duplicate is a condition of a where over a sorted stream, and that
// a diff shown whole is at most 64 columns wide. The checks only read.
//
// A stream is "windowed" once it passed a show that computes a window call:
// where, sort and with keep their input's state, take and show/unique pass
// it through, every other stage clears it.
#include "core/memory.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"

namespace zeq {

namespace {

constexpr const char kTwoDuplicates[] =
    "two is-duplicate in one where: keep one - is-duplicate([a b]) takes several keys";
constexpr const char kDuplicateInShow[] =
    "is-duplicate in a show: it is a condition - where [is-duplicate([...])] or where [not is-duplicate([...])]";
constexpr const char kWindowBesideName[] =
    "a window function beside the name of an earlier window, after a where, take or sort";

// The first node in tree order (node, left, right, third, arguments, match
// arm results) for which `hit` holds, or null.
template <typename Hit>
const ExprNode* find_in_tree(const ExprNode* n, const Hit& hit) {
  if (!n) return nullptr;
  if (hit(n)) return n;
  if (const ExprNode* f = find_in_tree(n->left, hit)) return f;
  if (const ExprNode* f = find_in_tree(n->right, hit)) return f;
  if (const ExprNode* f = find_in_tree(n->third, hit)) return f;
  for (uint64_t i = 0; i < n->args.count; ++i) {
    if (const ExprNode* f = find_in_tree(n->args.items[i], hit)) return f;
  }
  for (uint64_t i = 0; i < n->arms.count; ++i) {
    if (const ExprNode* f = find_in_tree(n->arms.items[i].result, hit)) return f;
  }
  return nullptr;
}

const ExprNode* find_order_call(const ExprNode* n) {
  if (!n) return nullptr;
  if (is_order_call(n)) return n;
  if (is_window_call(n)) return find_order_call(n->left);  // share and win-agg: their value only
  if (const ExprNode* f = find_order_call(n->left)) return f;
  if (const ExprNode* f = find_order_call(n->right)) return f;
  if (const ExprNode* f = find_order_call(n->third)) return f;
  for (uint64_t i = 0; i < n->args.count; ++i) {
    if (const ExprNode* f = find_order_call(n->args.items[i])) return f;
  }
  for (uint64_t i = 0; i < n->arms.count; ++i) {
    if (const ExprNode* f = find_order_call(n->arms.items[i].result)) return f;
  }
  return nullptr;
}

uint32_t count_duplicates(const ExprNode* n) {
  if (!n) return 0;
  uint32_t c = n->kind == NodeKind::is_duplicate ? 1 : 0;
  c += count_duplicates(n->left) + count_duplicates(n->right) + count_duplicates(n->third);
  for (uint64_t i = 0; i < n->args.count; ++i) c += count_duplicates(n->args.items[i]);
  for (uint64_t i = 0; i < n->arms.count; ++i) c += count_duplicates(n->arms.items[i].result);
  return c;
}

bool window_with_state(const ExprNode* n, bool inside, bool parent_inside) {
  if (!n) return false;
  const bool here = parent_inside || n->substituted != 0;
  if (is_window_call(n) && here == inside) return true;
  if (window_with_state(n->left, inside, here) || window_with_state(n->right, inside, here) ||
      window_with_state(n->third, inside, here)) {
    return true;
  }
  for (uint64_t i = 0; i < n->args.count; ++i) {
    if (window_with_state(n->args.items[i], inside, here)) return true;
  }
  for (uint64_t i = 0; i < n->arms.count; ++i) {
    if (window_with_state(n->arms.items[i].result, inside, here)) return true;
  }
  return false;
}

bool is_row_source(const ExprNode* s) { return s->kind == NodeKind::scan || s->kind == NodeKind::linked_rows; }

// What the stages below a stage hold, each answer decided by the nearest stage
// below of the kinds it names (or the end of the chain). Kept while the chain
// is climbed from its bottom, so that no stage walks down again.
struct Below {
  bool sorted = false;               // a sort before a row source
  bool reduce_before_pivot = true;   // a reduce before a pivot or diff (true at the end)
  bool reduce = false;               // a reduce before a row source
  bool sorted_after_reduce = false;  // a sort before a reduce or pivot

  // The stages below the next stage up: this record with stage `s` on top.
  void climb(const ExprNode* s) {
    if (s->kind == NodeKind::sort) {
      sorted = true;
      sorted_after_reduce = true;
    }
    if (is_row_source(s)) {
      sorted = false;
      reduce = false;
    }
    if (s->kind == NodeKind::reduce) {
      reduce_before_pivot = true;
      reduce = true;
      sorted_after_reduce = false;
    }
    if (s->kind == NodeKind::pivot || s->kind == NodeKind::two_source) reduce_before_pivot = false;
    if (s->kind == NodeKind::pivot) sorted_after_reduce = false;
  }
};

bool fail(ResolveResult* out, ErrorCode code, const char* subject = nullptr) {
  *out = ResolveResult{};
  out->code = code;
  out->subject = subject;
  return false;
}

bool windows_in_tree(const ExprNode* tree, ResolveResult* out);
bool pipeline_windows(const ExprNode* stage, bool* windowed, ResolveResult* out);

bool window_use(const ExprNode* tree, ResolveResult* out) {
  if (const char* name = window_function_name(tree)) return fail(out, ErrorCode::window_misplaced, name);
  return windows_in_tree(tree, out);
}

bool keyed(const ExprNode* tree, bool windowed, ResolveResult* out) {
  return windowed ? windows_in_tree(tree, out) : window_use(tree, out);
}

bool windows_in_tree(const ExprNode* tree, ResolveResult* out) {
  if (!tree) return true;
  if (tree->kind == NodeKind::in && tree->subquery) {
    bool ignored = false;
    if (!pipeline_windows(tree->subquery, &ignored, out)) return false;
  }
  if (!windows_in_tree(tree->left, out) || !windows_in_tree(tree->right, out) || !windows_in_tree(tree->third, out)) {
    return false;
  }
  for (uint64_t i = 0; i < tree->args.count; ++i) {
    if (!windows_in_tree(tree->args.items[i], out)) return false;
  }
  for (uint64_t i = 0; i < tree->arms.count; ++i) {
    if (!windows_in_tree(tree->arms.items[i].result, out)) return false;
  }
  return true;
}

bool check_where(const ExprNode* s, const Below& below, bool input_windowed, ResolveResult* out) {
  const ExprNode* condition = s->left;
  if (holds_is_duplicate(condition) && !below.sorted) {
    return fail(out, ErrorCode::window_requires_order, "is-duplicate");
  }
  if (count_is_duplicate(condition) > 1) return fail(out, ErrorCode::unsupported, kTwoDuplicates);
  if (!input_windowed) {
    if (const char* name = window_function_name(condition)) return fail(out, ErrorCode::window_misplaced, name);
  }
  return windows_in_tree(condition, out);
}

bool check_show(const ExprNode* s, const Below& below, bool input_windowed, bool* windowed, ResolveResult* out) {
  const char* order_name = nullptr;
  const char* window_name = nullptr;
  for (uint64_t i = 0; i < s->show_items.count; ++i) {
    const ExprNode* item = s->show_items.items[i].expression;
    if (!order_name) order_name = order_function_name(item);
    if (!window_name) window_name = window_function_name(item);
    if (holds_is_duplicate(item)) return fail(out, ErrorCode::unsupported, kDuplicateInShow);
    if (!windows_in_tree(item, out)) return false;
  }
  const bool input_is_show = s->input && s->input->kind == NodeKind::show;
  if (input_windowed && !input_is_show && show_has_plain_window(s) && show_has_window_in_expansion(s)) {
    return fail(out, ErrorCode::unsupported, kWindowBesideName);
  }
  if (window_name && !below.reduce_before_pivot) return fail(out, ErrorCode::window_misplaced, window_name);
  *windowed = input_windowed || window_name != nullptr;
  if (!order_name) return true;
  if (below.reduce && !below.sorted_after_reduce) return fail(out, ErrorCode::window_requires_order, order_name);
  if (!below.sorted) return fail(out, ErrorCode::window_requires_order, order_name);
  return true;
}

bool check_reduce(const ExprNode* s, bool input_windowed, ResolveResult* out) {
  for (uint64_t i = 0; i < s->group_keys.count; ++i) {
    if (!keyed(s->group_keys.items[i], input_windowed, out)) return false;
  }
  for (uint64_t i = 0; i < s->agg_entries.count; ++i) {
    const AggEntry& e = s->agg_entries.items[i];
    if (!keyed(e.argument, input_windowed, out)) return false;
    for (uint64_t k = 0; k < e.parts.count; ++k) {
      if (!keyed(e.parts.items[k].operand, input_windowed, out)) return false;
    }
  }
  return true;
}

bool check_attach(const ExprNode* s, ResolveResult* out) {
  if (!window_use(s->left, out) || !window_use(s->right, out)) return false;
  for (uint64_t i = 0; i < s->attach_keys.count; ++i) {
    if (!window_use(s->attach_keys.items[i].left, out) || !window_use(s->attach_keys.items[i].right, out)) {
      return false;
    }
  }
  return true;
}

// One stage over an input whose windowed state is known.
bool check_stage(const ExprNode* s, const Below& below, bool input_windowed, bool* windowed, ResolveResult* out) {
  *windowed = false;
  switch (s->kind) {
    case NodeKind::where: *windowed = input_windowed; return check_where(s, below, input_windowed, out);
    case NodeKind::show: return check_show(s, below, input_windowed, windowed, out);
    case NodeKind::sort:
      *windowed = input_windowed;
      for (uint64_t i = 0; i < s->sort_keys.count; ++i) {
        if (!keyed(s->sort_keys.items[i].key, input_windowed, out)) return false;
      }
      return true;
    case NodeKind::take:
    case NodeKind::distinct: *windowed = input_windowed; return true;
    case NodeKind::reduce: return check_reduce(s, input_windowed, out);
    case NodeKind::semi_join: *windowed = input_windowed; return window_use(s->left, out);
    case NodeKind::attach: return check_attach(s, out);
    case NodeKind::two_source: {
      if (!s->two_source) return true;
      bool ignored = false;
      return pipeline_windows(s->two_source->left, &ignored, out) &&
             pipeline_windows(s->two_source->right, &ignored, out);
    }
    default: return true;
  }
}

// The stages from the bottom up: a chain of n stages is put in order once,
// in a block of its own (or a small array), and checked in that order.
class StagesBottomUp {
 public:
  explicit StagesBottomUp(const ExprNode* top) : top_(top) {
    uint64_t n = 0;
    for (const ExprNode* s = top; s; s = s->input) ++n;
    stages_ = n <= kInline ? inline_ : static_cast<const ExprNode**>(mem_alloc(n * sizeof(const ExprNode*)));
    if (stages_ == nullptr) return;
    count_ = n;
    for (const ExprNode* s = top; s; s = s->input) stages_[--n] = s;
  }
  ~StagesBottomUp() {
    if (stages_ != inline_) mem_free(stages_);
  }
  StagesBottomUp(const StagesBottomUp&) = delete;
  StagesBottomUp& operator=(const StagesBottomUp&) = delete;

  // Each stage in order, until `visit` answers false. Without the block (the
  // memory budget refused it) the stages are found by searching each one's
  // parent from the top: the same order, in quadratic time.
  template <typename Visit>
  bool each(const Visit& visit) const {
    if (stages_ != nullptr) {
      for (uint64_t i = 0; i < count_; ++i) {
        if (!visit(stages_[i])) return false;
      }
      return true;
    }
    const ExprNode* below = nullptr;
    for (;;) {
      const ExprNode* s = top_;
      while (s->input != below) s = s->input;
      if (!visit(s)) return false;
      if (s == top_) return true;
      below = s;
    }
  }

 private:
  static constexpr uint64_t kInline = 8;
  const ExprNode* top_;
  const ExprNode* inline_[kInline];
  const ExprNode** stages_ = nullptr;
  uint64_t count_ = 0;
};

bool pipeline_windows(const ExprNode* stage, bool* windowed, ResolveResult* out) {
  *windowed = false;
  if (!stage) return true;
  NestingGuard level;
  if (!level.ok()) return run_check<nesting_refusal>(out);
  // Bottom-up without recursion in the chain's length.
  const StagesBottomUp stages(stage);
  bool state = false;
  Below below;
  const bool ok = stages.each([&](const ExprNode* s) {
    bool next = false;
    if (!check_stage(s, below, state, &next, out)) return false;
    state = next;
    below.climb(s);
    return true;
  });
  if (!ok) return false;
  *windowed = state;
  return true;
}

}  // namespace

const char* window_function_name(const ExprNode* tree) {
  const ExprNode* n = find_in_tree(tree, [](const ExprNode* x) { return is_window_call(x); });
  return n ? window_call_name(n) : nullptr;
}

const char* order_function_name(const ExprNode* tree) {
  const ExprNode* n = find_order_call(tree);
  return n ? window_call_name(n) : nullptr;
}

bool holds_is_duplicate(const ExprNode* tree) {
  return find_in_tree(tree, [](const ExprNode* x) { return x->kind == NodeKind::is_duplicate; }) != nullptr;
}

uint32_t count_is_duplicate(const ExprNode* tree) { return count_duplicates(tree); }

bool holds_window_call(const ExprNode* tree, bool inside) { return window_with_state(tree, inside, false); }

bool show_has_plain_window(const ExprNode* show) {
  for (uint64_t i = 0; i < show->show_items.count; ++i) {
    if (holds_window_call(show->show_items.items[i].expression, false)) return true;
  }
  return false;
}

bool show_has_window_in_expansion(const ExprNode* show) {
  for (uint64_t i = 0; i < show->show_items.count; ++i) {
    if (holds_window_call(show->show_items.items[i].expression, true)) return true;
  }
  return false;
}

ResolveResult check_pipeline_windows(const ExprNode* stage, bool* windowed) {
  ResolveResult r{};
  pipeline_windows(stage, windowed, &r);
  return r;
}

uint32_t diff_output_width(const TwoSourceSpec* spec) {
  const uint32_t n = spec->compared_count;
  if (spec->append) return n;
  if (spec->whole_rows || spec->key_count == 0) return n + 3;
  return 3 * n + spec->key_count + 4;
}

ResolveResult check_statement_limits(const Statement* st) {
  ResolveResult r{};
  if (!st) {
    fail(&r, ErrorCode::invalid_argument);
    return r;
  }
  for (const ExprNode* s = st->pipeline; s; s = s->input) {
    if (s->kind == NodeKind::show || s->kind == NodeKind::reduce) break;
    if (s->kind == NodeKind::two_source && s->two_source && diff_output_width(s->two_source) > 64) {
      fail(&r, ErrorCode::diff_too_wide);
      return r;
    }
  }
  bool windowed = false;
  if (!pipeline_windows(st->pipeline, &windowed, &r)) return r;
  for (uint16_t i = 0; i < st->item_count && st->items; ++i) {
    if (!window_use(st->items[i].expression, &r)) return r;
  }
  for (uint32_t row = 0; row < st->row_count && st->rows; ++row) {
    const InsertRow& ir = st->rows[row];
    for (uint16_t i = 0; i < ir.count && ir.items; ++i) {
      const ExprNode* e = ir.items[i].expression;
      // A lone literal, the most common value of a long insert, holds no call.
      if (e != nullptr && e->kind == NodeKind::literal && !e->left && !e->right && !e->third && e->args.count == 0 &&
          e->arms.count == 0) {
        continue;
      }
      if (!window_use(e, &r)) return r;
    }
  }
  return r;
}

}  // namespace zeq
