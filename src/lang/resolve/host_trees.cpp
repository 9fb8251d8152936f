// Validation of host-built trees. A host can chain stages and nest values as
// deep as it likes, so the pipeline is walked without recursion and a value
// nested deeper than the resolver's nesting bound is refused (10008) rather
// than followed off the stack.
#include "lang/resolve/host_trees.h"

#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"

namespace zeq {

namespace {

constexpr const char kMissingStage[] = "a pipeline node is missing (null)";
constexpr const char kBadScan[] = "a scan of a table the schema does not hold";
constexpr const char kNoCondition[] = "a filter without its condition";
constexpr const char kNoSortKeys[] = "a sort without keys";
constexpr const char kMissingSortKey[] = "a sort key is missing (null)";
constexpr const char kBadAggregate[] = "an aggregate that zeq_expr_count / zeq_expr_agg do not build";
constexpr const char kNoAggregateValue[] = "an aggregate without its value";
constexpr const char kNotAStage[] = "a value where a pipeline goes, or a node no zeq_expr_* function builds";
constexpr const char kMissingValue[] = "a value node is missing (null)";
constexpr const char kColumnWithoutTable[] = "a column by number where no table is read";
constexpr const char kColumnPastEnd[] = "a column number past the table's columns";
constexpr const char kMissingOperand[] = "an operator without one of its operands";
constexpr const char kEmptyChoose[] = "a choose without arguments";
constexpr const char kNotAValue[] = "a pipeline where a value goes, or a node no zeq_expr_* function builds";

ResolveResult refuse(const char* sentence, uint16_t detail) {
  return rr_fail(ErrorCode::invalid_argument, sentence, detail);
}

bool is_binary(NodeKind k) {
  switch (k) {
    case NodeKind::add:
    case NodeKind::subtract:
    case NodeKind::multiply:
    case NodeKind::divide:
    case NodeKind::concat:
    case NodeKind::compare:
    case NodeKind::logical_and:
    case NodeKind::logical_or:
    case NodeKind::modulo:
    case NodeKind::contains:
    case NodeKind::like: return true;
    default: return false;
  }
}

bool is_unary(NodeKind k) {
  switch (k) {
    case NodeKind::cast:
    case NodeKind::logical_not:
    case NodeKind::negate:
    case NodeKind::is_none:
    case NodeKind::not_none:
    case NodeKind::is_empty:
    case NodeKind::not_empty:
    case NodeKind::is_blank:
    case NodeKind::not_blank: return true;
    default: return false;
  }
}

// The stages whose input is checked before them; any other kind ends the chain.
bool is_chained_stage(NodeKind k) {
  return k == NodeKind::take || k == NodeKind::where || k == NodeKind::sort || k == NodeKind::reduce ||
         k == NodeKind::distinct;
}

bool value_into(const ExprNode* node, uint16_t table, const SchemaProvider* p, uint32_t depth, ResolveResult* out);

bool child_into(const ExprNode* node, uint16_t table, const SchemaProvider* p, uint32_t depth, ResolveResult* out) {
  if (depth >= kMaxResolveNesting) {
    *out = rr_fail(ErrorCode::too_large, "a value nested too deeply", table);
    return false;
  }
  return value_into(node, table, p, depth + 1, out);
}

// Loops down the last operand of each node; the others recurse, one level each.
bool value_into(const ExprNode* node, uint16_t table, const SchemaProvider* p, uint32_t depth, ResolveResult* out) {
  for (;;) {
    if (!node) {
      *out = refuse(kMissingValue, table);
      return false;
    }
    const NodeKind k = node->kind;
    if (k == NodeKind::column_index) {
      if (table == kNoTableRead) {
        *out = refuse(kColumnWithoutTable, 0);
        return false;
      }
      if (node->column >= pv_column_count(p, table)) {
        *out = refuse(kColumnPastEnd, table);
        return false;
      }
      return true;
    }
    if (k == NodeKind::column_name || k == NodeKind::literal) return true;
    if (is_binary(k)) {
      if (!node->left || !node->right) {
        *out = refuse(kMissingOperand, table);
        return false;
      }
      if (!child_into(node->left, table, p, depth, out)) return false;
      node = node->right;
    } else if (k == NodeKind::choose) {
      if (node->args.count == 0 || !node->args.items) {
        *out = refuse(kEmptyChoose, table);
        return false;
      }
      for (uint64_t i = 0; i + 1 < node->args.count; ++i) {
        if (!child_into(node->args.items[i], table, p, depth, out)) return false;
      }
      node = node->args.items[node->args.count - 1];
    } else if (is_unary(k)) {
      node = node->left;
    } else if (k == NodeKind::call) {
      if (!child_into(node->left, table, p, depth, out)) return false;
      if (node->right && !child_into(node->right, table, p, depth, out)) return false;
      for (uint64_t i = 0; i < node->args.count && node->args.items; ++i) {
        if (!child_into(node->args.items[i], table, p, depth, out)) return false;
      }
      if (!node->third) return true;
      node = node->third;
    } else {
      *out = refuse(kNotAValue, table);
      return false;
    }
    // The later checks of the tree recurse on every operand: bound the whole depth.
    if (++depth >= kMaxResolveNesting) {
      *out = rr_fail(ErrorCode::too_large, "a value nested too deeply", table);
      return false;
    }
  }
}

// The checks of one chained stage's own contents, given the table its input reads.
bool stage_into(const ExprNode* s, uint16_t input_table, const SchemaProvider* p, ResolveResult* out) {
  switch (s->kind) {
    case NodeKind::where:
      if (!s->left) {
        *out = refuse(kNoCondition, input_table);
        return false;
      }
      return value_into(s->left, input_table, p, 0, out);
    case NodeKind::sort:
      if (s->sort_keys.count == 0 || !s->sort_keys.items) {
        *out = refuse(kNoSortKeys, input_table);
        return false;
      }
      for (uint64_t i = 0; i < s->sort_keys.count; ++i) {
        if (!s->sort_keys.items[i].key) {
          *out = refuse(kMissingSortKey, input_table);
          return false;
        }
        if (!value_into(s->sort_keys.items[i].key, input_table, p, 0, out)) return false;
      }
      return true;
    case NodeKind::reduce:
      if (s->agg_entries.count == 0 || !s->agg_entries.items || s->group_keys.count > 0) {
        *out = refuse(kBadAggregate, input_table);
        return false;
      }
      for (uint64_t i = 0; i < s->agg_entries.count; ++i) {
        const AggEntry& e = s->agg_entries.items[i];
        if (!e.argument) {
          if (e.function == 0) continue;  // count of rows
          *out = refuse(kNoAggregateValue, input_table);
          return false;
        }
        // A count's argument is read too: it must be as sound as any other.
        if (!value_into(e.argument, input_table, p, 0, out)) return false;
      }
      return true;
    case NodeKind::distinct: return !s->left || value_into(s->left, input_table, p, 0, out);
    default:  // take
      return true;
  }
}

}  // namespace

ResolveResult validate_value_node(const ExprNode* node, uint16_t table, const SchemaProvider* p) {
  ResolveResult r{};
  value_into(node, table, p, 0, &r);
  return r;
}

ResolveResult validate_pipeline_node(const ExprNode* stage, const SchemaProvider* p, uint16_t* table) {
  uint16_t ignored = 0;
  if (!table) table = &ignored;
  *table = kNoTableRead;
  // The bottom of the chain first: the scan, a missing stage or a foreign kind.
  uint64_t reduces = 0;
  const ExprNode* bottom = stage;
  while (bottom && is_chained_stage(bottom->kind)) {
    if (bottom->kind == NodeKind::reduce) ++reduces;
    bottom = bottom->input;
  }
  if (!bottom) return refuse(kMissingStage, 0);
  if (bottom->kind != NodeKind::scan) return refuse(kNotAStage, kNoTableRead);
  const uint16_t scan_table = static_cast<uint16_t>(bottom->table);
  if (pv_column_count(p, scan_table) == 0) return refuse(kBadScan, scan_table);
  // Each stage reads the scan's table unless a reduce lies below it. Stages are
  // met from the top, and the input is checked before the stage, so the
  // deepest failure is the one reported.
  ResolveResult first{};
  uint64_t reduces_below = reduces;
  for (const ExprNode* s = stage; s != bottom; s = s->input) {
    if (s->kind == NodeKind::reduce) --reduces_below;
    const uint16_t input_table = reduces_below > 0 ? kNoTableRead : scan_table;
    ResolveResult r{};
    if (!stage_into(s, input_table, p, &r)) first = r;
  }
  if (resolve_failed(first)) return first;
  *table = reduces > 0 ? kNoTableRead : scan_table;
  return resolve_ok();
}

ResolveResult validate_expr_tree(const ExprNode* tree, const SchemaProvider* p, uint16_t* table) {
  uint16_t ignored = 0;
  if (!table) table = &ignored;
  *table = 0;
  ResolveResult r = validate_pipeline_node(tree, p, table);
  if (resolve_failed(r)) return r;
  for (const ExprNode* s = tree; s; s = s->input) {
    if (s->kind == NodeKind::show || s->kind == NodeKind::reduce) break;
    if (s->kind == NodeKind::two_source && s->two_source && diff_output_width(s->two_source) > 64) {
      return rr_fail(ErrorCode::diff_too_wide);
    }
  }
  bool windowed = false;
  return check_pipeline_windows(tree, &windowed);
}

}  // namespace zeq
