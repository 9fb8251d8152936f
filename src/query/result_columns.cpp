/*
 * Derives the column descriptors of a pipeline by walking its node chain from the root towards the
 * source. describe_result_columns tries the shapes in a fixed order, from diff to whole table, and
 * a show nearer the root than a pivot or reduce hides that stage's own columns. Each descriptor
 * tells the printing code where a value lies: a group slot, a computed slot, an expression or a
 * stored column. Negative table ids mark rows that belong to no table: -2 for a reduce, -3 for a
 * pivot or diff.
 */
#include "query/result_columns.h"

#include <cstdio>
#include <cstring>

#include "core/builtin_table.h"
#include "schema/schema.h"

namespace zeq {

namespace {

constexpr uint32_t kMaxAttachTables = 32;
// Must stay above 16, the largest number of decimals: the printing code takes values up to 16 as
// real and the rest as none.
constexpr uint8_t kNoDecimals = 255;

void set_label(ResultColumn& c, const char* text, size_t length) {
  if (length > kResultLabelBytes - 8) length = kResultLabelBytes - 8;  // at most 64 bytes
  std::memcpy(c.label, text, length);
  c.label[length] = '\0';
}

// The sign test comes before the cast: -2 as an unsigned 16-bit id would be 65534 and look like a
// real table.
const TableRecord* table_of(const ExecContext* context, int32_t table) {
  if (context == nullptr || context->schema == nullptr || table <= 0) return nullptr;
  return schema_table_by_id(*context->schema, static_cast<uint16_t>(table));
}

bool call_keeps_decimals(const ExprNode* call) {
  const BuiltinRow* row = builtin_row(call->function);
  if (row == nullptr || !row->keeps_decimals) return false;
  return row->result != BuiltinResult::aggregate || aggregate_keeps_decimals(static_cast<uint8_t>(call->flags & 0xFF));
}

const ExprNode* first_of(const ExprNode* chain, NodeKind kind) {
  for (const ExprNode* n = chain; n != nullptr; n = n->input) {
    if (n->kind == kind) return n;
  }
  return nullptr;
}

// Leaves out target itself. Such a show runs after the target's stage and replaces its columns, so
// the stage must not be described directly.
bool show_between(const ExprNode* root, const ExprNode* target) {
  for (const ExprNode* n = root; n != nullptr && n != target; n = n->input) {
    if (n->kind == NodeKind::show) return true;
  }
  return false;
}

int16_t scan_table(const ExprNode* chain) {
  for (const ExprNode* n = chain; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::scan || n->kind == NodeKind::follow) return n->table;
    if (n->kind == NodeKind::linked_rows) return static_cast<int16_t>(n->junction_table);
  }
  return 0;
}

// Lists the source's columns, then those of each attached table. Nodes are met root first, so the
// attaches are collected and replayed backwards. With an attach present the columns are marked
// qualified, since two tables can share a column name.
uint32_t whole_table(const ExprNode* pipeline, const ExecContext* context, ResultColumn* out, uint32_t capacity) {
  const ExprNode* attaches[kMaxAttachTables];
  uint32_t attach_count = 0;
  const ExprNode* source = nullptr;
  for (const ExprNode* n = pipeline; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::attach && attach_count < kMaxAttachTables) attaches[attach_count++] = n;
    if (source == nullptr &&
        (n->kind == NodeKind::scan || n->kind == NodeKind::linked_rows || n->kind == NodeKind::follow)) {
      source = n;
    }
  }
  if (source == nullptr) return 0;
  uint32_t count = 0;
  auto list = [&](int16_t table) {
    const TableRecord* t = table_of(context, table);
    for (uint16_t c = 0; t != nullptr && c < t->column_count && count < capacity; ++c) {
      ResultColumn& r = out[count++];
      r = ResultColumn{};
      r.table = table;
      r.column = c;
      r.qualified = attach_count > 0 ? 1 : 0;
    }
  };
  list(source->kind == NodeKind::linked_rows ? static_cast<int16_t>(source->junction_table) : source->table);
  // Attaches apply from the source up: the one nearest the source first.
  for (uint32_t i = attach_count; i > 0; --i) list(attaches[i - 1]->table);
  return count;
}

// The layout of a diff row. An append gives the m compared columns, whole rows add three status
// columns, and a keyed diff gives k keys, four status columns and three columns per compared one:
// m = 2 and k = 1 make 3*2 + 1 + 4 = 11.
uint32_t diff_columns(const ExprNode* diff, ResultColumn* out, uint32_t capacity) {
  const TwoSourceSpec& spec = *diff->two_source;
  const uint32_t m = spec.compared_count;
  const uint32_t k = spec.key_count;
  uint32_t n = spec.append != 0 ? m : spec.whole_rows != 0 ? m + 3 : 3 * m + k + 4;
  // Checked once for the whole row, since add below writes without a bound; a diff is described
  // completely or not at all.
  if (n == 0 || n > capacity) return 0;
  char text[160];
  auto name_of = [&](const NameSlot& slot) {
    const size_t len = slot.length < kNameBytes ? slot.length : kNameBytes - 1;
    return std::string_view(slot.name, len);
  };
  uint32_t j = 0;
  // j is both the output index and the slot the value is later read from, so the order of the add
  // calls must match the order of values in a diff row.
  auto add = [&](const char* prefix, std::string_view name) {
    ResultColumn& r = out[j];
    r = ResultColumn{};
    r.table = -3;
    r.computed_slot = static_cast<int16_t>(j);
    const int len = std::snprintf(text, sizeof(text), "%s%.*s", prefix, static_cast<int>(name.size()), name.data());
    set_label(r, text, static_cast<size_t>(len < 0 ? 0 : len));
    ++j;
  };
  static const char* const kStatus[] = {"diff_status", "diff_n_left", "diff_n_right", "diff_cols"};
  if (spec.append != 0) {
    for (uint32_t i = 0; i < m; ++i) add("", name_of(spec.compared[i]));
  } else if (spec.whole_rows != 0) {
    for (uint32_t i = 0; i < m; ++i) add("", name_of(spec.compared[i]));
    for (uint32_t i = 0; i < 3; ++i) add(kStatus[i], "");
  } else {
    for (uint32_t i = 0; i < k; ++i) add("", name_of(spec.keys[i]));
    for (const char* s : kStatus) add(s, "");
    for (uint32_t i = 0; i < m; ++i) {
      add("left.", name_of(spec.compared[i]));
      add("right.", name_of(spec.compared[i]));
      add("diff.", name_of(spec.compared[i]));
    }
  }
  return j;
}

const char* aggregate_word(uint8_t function) {
  static const char* const kWords[] = {"count",  "sum",        "min",    "max",     "avg",
                                       "median", "percentile", "stddev", "variance"};
  return function < 9 ? kWords[function] : "aggregate";
}

}  // namespace

// Declared decimals are stored plus one so that 0 can mean undeclared: a stored 3 gives 2, and 17
// gives the maximum of 16. A declaration on the node itself wins over what its operands say.
uint8_t expression_decimals(const ExprNode* expr, const ExecContext* context, const ExprNode* reduce) {
  if (expr == nullptr) return kNoDecimals;
  if (expr->decimals >= 1 && expr->decimals <= 17) return static_cast<uint8_t>(expr->decimals - 1);
  if (expr->kind == NodeKind::named) return expression_decimals(expr->left, context, reduce);
  if (expr->kind == NodeKind::column_index || expr->kind == NodeKind::column_name) {
    // A reduced row holds the keys first and the aggregates after them: with 2 keys, column 3 is
    // aggregate 1. The recursion passes a null reduce because keys and arguments are written over
    // the reduce's input, not over its own rows.
    if (expr->table == -2 && reduce != nullptr) {
      const uint64_t keys = reduce->group_keys.count;
      if (expr->column < keys) return expression_decimals(reduce->group_keys.items[expr->column], context, nullptr);
      const uint64_t a = expr->column - keys;
      if (a < reduce->agg_entries.count && aggregate_keeps_decimals(reduce->agg_entries.items[a].function)) {
        return expression_decimals(reduce->agg_entries.items[a].argument, context, nullptr);
      }
      return kNoDecimals;
    }
    const TableRecord* t = table_of(context, expr->table);
    if (t != nullptr && expr->column < t->column_count && t->columns[expr->column].type == 1) {
      const uint8_t d = t->columns[expr->column].decimals;
      return d >= 1 && d <= 17 ? static_cast<uint8_t>(d - 1) : kNoDecimals;
    }
    return kNoDecimals;
  }
  if (expr->kind == NodeKind::call && expr->args.count > 0 && call_keeps_decimals(expr)) {
    return expression_decimals(expr->args.items[0], context, reduce);
  }
  if (expr->kind == NodeKind::neighbour) return expression_decimals(expr->left, context, reduce);
  return kNoDecimals;
}

// A diff's answer is final even when it is 0, while cases 2 to 4 go on to the next when they yield
// no column. A pivot can be fed by a reduce, which is why case 3 asks for no pivot: the reduce's
// own columns then no longer reach the output.
uint32_t describe_result_columns(const ExprNode* pipeline, const ExecContext* context, ResultColumn* out,
                                 uint32_t capacity) {
  if (pipeline == nullptr || out == nullptr || capacity == 0) return 0;
  const ExprNode* pivot = first_of(pipeline, NodeKind::pivot);
  const ExprNode* reduce = first_of(pipeline, NodeKind::reduce);
  const ExprNode* diff = first_of(pipeline, NodeKind::two_source);
  const bool any_show = first_of(pipeline, NodeKind::show) != nullptr;
  // 1. Diff.
  if (diff != nullptr && reduce == nullptr && diff->two_source != nullptr && !any_show) {
    return diff_columns(diff, out, capacity);
  }
  // 2. Pivot.
  if (pivot != nullptr && !show_between(pipeline, pivot)) {
    const ExprNode* feeding = first_of(pivot->input, NodeKind::reduce);
    uint32_t count = 0;
    int16_t slot = 0;
    if (feeding != nullptr) {
      for (uint64_t i = 0; i < feeding->group_keys.count && count < capacity; ++i) {
        // The pivot key's values become column headings, so the key itself takes no slot: with 3
        // keys and pivot_key_index 1, keys 0 and 2 get slots 0 and 1 and the first pivot column
        // gets slot 2.
        if (i == pivot->pivot_key_index) continue;
        const ExprNode* key = feeding->group_keys.items[i];
        ResultColumn& r = out[count++];
        r = ResultColumn{};
        r.table = -3;
        r.computed_slot = slot++;
        r.decimals = expression_decimals(key, context, nullptr);
        if (key != nullptr && key->name_length > 0) set_label(r, key->name, key->name_length);
      }
    }
    uint8_t cell_decimals = kNoDecimals;
    if (feeding != nullptr && pivot->pivot_cell_index < feeding->agg_entries.count) {
      const AggEntry& a = feeding->agg_entries.items[pivot->pivot_cell_index];
      if (aggregate_keeps_decimals(a.function)) cell_decimals = expression_decimals(a.argument, context, nullptr);
    }
    for (uint64_t i = 0; i < pivot->pivot_columns.count && count < capacity; ++i) {
      const PivotColumn& p = pivot->pivot_columns.items[i];
      ResultColumn& r = out[count++];
      r = ResultColumn{};
      r.table = -3;
      r.computed_slot = slot++;
      r.decimals = cell_decimals;
      set_label(r, p.label, p.label_length);
    }
    if (count > 0) return count;
  }
  // 3. Reduce.
  if (reduce != nullptr && pivot == nullptr && !show_between(pipeline, reduce)) {
    uint32_t count = 0;
    for (uint64_t i = 0; i < reduce->group_keys.count && count < capacity; ++i) {
      const ExprNode* key = reduce->group_keys.items[i];
      ResultColumn& r = out[count++];
      r = ResultColumn{};
      r.group_slot = static_cast<int16_t>(i);
      r.decimals = expression_decimals(key, context, nullptr);
      // A key that is a plain column without a name of its own keeps table and column, from which
      // the header takes the schema's name. The value still comes from group_slot, which is read
      // before the table.
      const ExprNode* plain = key != nullptr && key->kind == NodeKind::named ? key->left : key;
      if (plain != nullptr && (plain->kind == NodeKind::column_index || plain->kind == NodeKind::column_name) &&
          plain->table > 0 && (key == plain || key->name_length == 0)) {
        r.table = plain->table;
        r.column = plain->column;
      } else if (key != nullptr && key->name_length > 0) {
        set_label(r, key->name, key->name_length);
      }
    }
    const uint64_t keys = reduce->group_keys.count;
    for (uint64_t i = 0; i < reduce->agg_entries.count && count < capacity; ++i) {
      const AggEntry& a = reduce->agg_entries.items[i];
      ResultColumn& r = out[count++];
      r = ResultColumn{};
      // Aggregates continue the numbering after the keys: with 2 keys, the first aggregate is slot
      // 2.
      r.group_slot = static_cast<int16_t>(keys + i);
      r.decimals = aggregate_keeps_decimals(a.function) ? expression_decimals(a.argument, context, nullptr)
                                                        : kNoDecimals;
      if (a.name_length > 0) {
        set_label(r, a.name, a.name_length);
      } else {
        const char* w = aggregate_word(a.function);
        set_label(r, w, std::strlen(w));
      }
    }
    if (count > 0) return count;
  }
  // 4. Show: the nearest to the root with items.
  const int16_t source_table = scan_table(pipeline);
  for (const ExprNode* show = first_of(pipeline, NodeKind::show); show != nullptr;
       show = first_of(show->input, NodeKind::show)) {
    uint32_t count = 0;
    for (uint64_t i = 0; i < show->show_items.count && count < capacity; ++i) {
      const ShowItem& item = show->show_items.items[i];
      const ExprNode* e = item.expression;
      if (e == nullptr) continue;
      ResultColumn& r = out[count++];
      r = ResultColumn{};
      const bool ref = e->kind == NodeKind::column_index || e->kind == NodeKind::column_name;
      // Rows of a pivot, diff or reduce are not stored in a table, so even a bare reference is
      // kept as an expression and evaluated.
      if (pivot != nullptr || (diff != nullptr && reduce == nullptr) || (reduce != nullptr && pivot == nullptr)) {
        r.table = pivot != nullptr || reduce == nullptr ? -3 : -2;
        r.expression = e;
        r.decimals = expression_decimals(e, context, reduce);
        if (item.name_length > 0) set_label(r, item.name, item.name_length);
        else if (ref && e->name_length > 0) set_label(r, e->name, e->name_length);
      } else if (ref && item.name_length == 0) {
        // A bare column is read from storage without evaluation; a reference with no table of its
        // own belongs to the source table.
        r.table = e->table > 0 ? e->table : source_table;
        r.column = e->column;
      } else if (ref) {
        r.table = e->table > 0 ? e->table : source_table;
        r.column = e->column;
        set_label(r, item.name, item.name_length);
      } else {
        r.table = source_table;
        r.expression = e;
        r.decimals = expression_decimals(e, context, reduce);
        set_label(r, item.name, item.name_length);
      }
    }
    // A show that yields no column is passed over, and the search goes on below it.
    if (count > 0) return count;
  }
  // 5. The whole table.
  return whole_table(pipeline, context, out, capacity);
}

}  // namespace zeq
