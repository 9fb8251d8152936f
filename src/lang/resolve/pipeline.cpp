// Pipeline resolution: the walk over a chain of stages that decides, stage by
// stage, what rows each one delivers (a ResolveScope), binds and types the
// expressions each holds, and writes table ids, link data and pivot indexes
// into the stage nodes.
//
// The chain is walked without recursion in its length: the stages are
// gathered top to bottom, the one check that precedes an input's resolution
// (what may stand below an attach) runs top-down, then every stage is
// resolved bottom-up. That is exactly the order of a recursive walk, whose
// stack would grow with every verb and every view spliced in. Nested
// pipelines (sub-queries, diff sides, views) recurse through resolve_pipeline
// under the nesting guard.
#include <cstring>

#include "core/memory.h"
#include "lang/parse/aggregates.h"
#include "lang/resolve/bind.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/resolve/typing.h"

namespace zeq {

namespace {

// These texts are handed on as subjects by pointer, so they need static storage to outlast the
// call that refuses.
constexpr const char kAttachAfterShow[] =
    "attach after show: the rows of a show are its values, not a table's rows - attach first, then show";
constexpr const char kAttachAfterGroup[] =
    "attach after group or reduce: the groups are not a table's rows - attach first, then group; or save the "
    "groups with into and attach that table";
constexpr const char kAttachView[] = "attach of a view: attach its table and put the view's condition in a where";
constexpr const char kPointOrder[] =
    "a point has no order: sort by distance(pos, [lat, lon]) or by a column of its own";

// The stages of one chain, top first; a few live on the stack.
class StageChain {
 public:
  StageChain() = default;
  ~StageChain() {
    if (heap_) mem_free(heap_);
  }
  // A copy would point into the other object's local array or free the same heap block twice.
  StageChain(const StageChain&) = delete;
  StageChain& operator=(const StageChain&) = delete;

  // Puts the top stage at index 0 and the source last, so resolving bottom-up means counting down.
  // False means only that memory ran out.
  bool gather(ExprNode* top) {
    for (ExprNode* s = top; s; s = s->input) {
      if (count_ == capacity_ && !grow()) return false;
      items_[count_++] = s;
    }
    return true;
  }
  size_t size() const { return count_; }
  ExprNode* operator[](size_t i) const { return items_[i]; }

 private:
  // Doubles the room, 16 to 32 to 64. The old block is freed only after its stages are copied, and
  // if the allocation fails the chain keeps what it had.
  bool grow() {
    size_t capacity = capacity_ * 2;
    auto** block = static_cast<ExprNode**>(mem_alloc(capacity * sizeof(ExprNode*)));
    if (!block) return false;
    std::memcpy(block, items_, count_ * sizeof(ExprNode*));
    if (heap_) mem_free(heap_);
    heap_ = block;
    items_ = block;
    capacity_ = capacity;
    return true;
  }

  ExprNode* local_[16];
  ExprNode** items_ = local_;
  ExprNode** heap_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 16;
};

// Names the stages whose output still has the columns of a show below them. For kinds not listed,
// apply_visibility drops the show, so names from it can no longer be bound further up.
bool keeps_show(NodeKind input) {
  switch (input) {
    case NodeKind::where:
    case NodeKind::show:
    case NodeKind::sort:
    case NodeKind::take:
    case NodeKind::distinct:
    case NodeKind::semi_join: return true;
    default: return false;
  }
}

// What a stage sees of its input's scope once the input is resolved.
void apply_visibility(ResolveScope* scope, const ExprNode* input) {
  if (!input || !keeps_show(input->kind)) scope->show_node = nullptr;
}

bool is_history(const ExprNode* scan) {
  return scan->name_length == 8 && ascii_fold_equal(scan->name, 8, "_history", 8);
}

// Leaves a scope with no tables and no show, since rows are now groups or pivoted groups. The old
// scope is copied before the reset because its tables are still needed as sources for
// scope_keep_sources.
void make_summary(ResolveScope* scope, ExprNode* stage, bool pivot) {
  ResolveScope kept = *scope;
  *scope = ResolveScope{};
  if (pivot) {
    scope->after_pivot = true;
    scope->pivot_node = stage;
  } else {
    scope->after_reduce = true;
    scope->reduce_node = stage;
  }
  scope_keep_sources(scope, kept);
}

// Returns false in every case so that callers can refuse in one return statement. It clears the
// whole result first, so a message must be added after this call, not before.
bool fail(ResolveResult* out, ErrorCode code, const char* subject = nullptr, uint16_t detail = 0) {
  *out = ResolveResult{};
  out->code = code;
  out->subject = subject;
  out->detail = detail;
  return false;
}

bool typed(ExprNode* e, const ResolveScope& scope, const SchemaProvider* p, ResolveResult* out) {
  return run_check<type_expr>(out, e, scope, p);
}

bool is_condition(const ExprNode* e, const SchemaProvider* p, ResolveResult* out) {
  return run_check<check_condition>(out, e, p);
}

// Replaces the expression with its bound form before looking for a binding failure. Callers type
// the expression only after this, so that names taken from a show are already resolved. The
// expression can be null, as for a count without an argument.
bool bind_then(ExprNode** expr, const ExprNode* show, bool top, ResolveResult* out) {
  BindContext ctx = bind_context_for(*expr);
  *expr = top ? bind_show_names_top(*expr, show, &ctx) : bind_show_names(*expr, show, &ctx);
  return !bind_failed(ctx) || run_check<bind_refusal>(out, ctx);
}

// Views nested in views: the engine's provider stops them at 32 bodies; this
// bound holds for a provider that counts nothing.
thread_local uint32_t t_view_nesting = 0;

// Reads the name as a system table, then a table, then a view. A table therefore hides a view of
// the same name, and a view is expanded in place and resolved as a pipeline of its own.
bool resolve_scan(ExprNode* s, ResolveScope* scope, const SchemaProvider* p, ResolveResult* out) {
  // Names starting with an underscore are refused before any lookup, with _history as the one
  // exception.
  if (s->name_length > 0 && s->name[0] == '_' && !is_history(s)) {
    return run_check<refuse_system_table>(out, s->name, s->name_length, p);
  }
  uint16_t id = 0;
  if (pv_table_id(p, s->name, s->name_length, &id)) {
    s->table = static_cast<int16_t>(id);
    scope_set_single_table(scope, id);
    return true;
  }
  // Tested before the expansion, so a view that leads back to itself ends in a refusal and not in
  // endless recursion.
  if (t_view_nesting >= kMaxViewNesting && pv_has_view_bodies(p)) {
    return fail(out, ErrorCode::view_expansion_limit, s->name);
  }
  char kept[kViewNameBytes];
  // Expansion works on this same node, so the view's name is copied first. A longer name is cut to
  // leave room for the closing zero.
  const size_t kept_length = s->name_length < kViewNameBytes - 1 ? s->name_length : kViewNameBytes - 1;
  std::memcpy(kept, s->name, kept_length);
  kept[kept_length] = '\0';
  if (!run_check<expand_view>(out, s, p)) {
    // The refusal is rebuilt so that its subject is the name held by the scan.
    if (out->code == ErrorCode::table_not_found) fail(out, ErrorCode::table_not_found, s->name);
    return false;
  }
  ++t_view_nesting;
  bool ok = resolve_pipeline_into(s, p, scope, out);
  // Lowered before the outcome is tested, so a failing view does not leave the count raised for
  // later queries on this thread.
  --t_view_nesting;
  if (!ok) return false;
  // Only a view that still delivers table rows is marked. One that ends in a group or pivot has no
  // table for its name to stand for.
  if (scope->has_table && !scope->after_reduce && !scope->after_pivot) {
    scope->from_view = true;
    scope->view_table_id = static_cast<int16_t>(scope->table_id);
    std::memcpy(scope->view_name, kept, kept_length + 1);
  }
  return true;
}

// Starts from the scope's main table only, even if others are attached. The scope is then replaced
// by the reached table alone, which also drops any show and attached tables.
bool resolve_follow(ExprNode* s, ResolveScope* scope, const SchemaProvider* p, ResolveResult* out) {
  if (!scope->has_table) return fail(out, ErrorCode::table_not_found);
  ResolvedLink link{};
  if (!run_check<find_link_from_table>(out, s, scope->table_id, (s->flags & 1) != 0, p, &link)) return false;
  store_resolved_link(s, link);
  scope_set_single_table(scope, link.reached);
  return true;
}

// The order matters: show names are bound, the bound tree is typed, and only then can it be judged
// as a condition. The first failure stops the rest.
bool resolve_where(ExprNode* s, ResolveScope* scope, const SchemaProvider* p, ResolveResult* out) {
  return bind_then(&s->left, scope->show_node, false, out) && typed(s->left, *scope, p, out) &&
         is_condition(s->left, p, out);
}

// The kinds of a show's items, each computed once when the item is typed.
class ItemKinds {
 public:
  ItemKinds() = default;
  ~ItemKinds() {
    if (heap_) mem_free(heap_);
  }
  ItemKinds(const ItemKinds&) = delete;
  ItemKinds& operator=(const ItemKinds&) = delete;
  // Call it before data, and once per object. One byte is used per item, so 64 items fit in the
  // local array and the 65th moves all to the heap.
  bool reserve(uint64_t n) {
    if (n <= sizeof(local_)) return true;
    heap_ = static_cast<uint8_t*>(mem_alloc(n));
    kinds_ = heap_;
    return heap_ != nullptr;
  }
  uint8_t* data() { return kinds_; }

 private:
  uint8_t local_[64];
  uint8_t* kinds_ = local_;
  uint8_t* heap_ = nullptr;
};

// Items are handled left to right, because an item may use names of the previous show and of the
// items before it. The scope keeps the previous show until all items have passed.
bool resolve_show(ExprNode* s, ResolveScope* scope, const SchemaProvider* p, ResolveResult* out) {
  const ExprNode* previous = scope->show_node;
  ShowItem* items = s->show_items.items;
  ItemKinds kinds;
  if (!kinds.reserve(s->show_items.count)) return run_check<rr_out_of_memory>(out);
  for (uint64_t i = 0; i < s->show_items.count; ++i) {
    ExprNode* expr = items[i].expression;
    BindContext ctx = bind_context_for(expr);
    expr = bind_show_names(expr, previous, &ctx);
    // Passing i limits the lookup to items before this one. Their kinds are already filled in;
    // those from i onward are not yet set.
    expr = bind_earlier_items(expr, i, items, p, &ctx, kinds.data());
    expr = expand_item_refs_in_windows(expr, s, &ctx);
    items[i].expression = expr;
    if (bind_failed(ctx)) return run_check<bind_refusal>(out, ctx);
    if (!typed(expr, *scope, p, out)) return false;
    // Recorded after typing, for the items still to come that refer to this one.
    kinds.data()[i] = static_cast<uint8_t>(expr_value_kind(expr, p));
  }
  scope->show_node = s;
  return true;
}

bool blob_fail(ResolveResult* out, const char* word) { return run_check<blob_refusal>(out, word); }

bool message_fail(ResolveResult* out, const char* message) {
  // fail goes first because it resets the result, which would wipe the message. The text is passed
  // through a format so that a percent sign in it is printed as it stands.
  fail(out, ErrorCode::type_conflict);
  rr_message(out, "%s", message);
  return false;
}

bool resolve_sort(ExprNode* s, ResolveScope* scope, const SchemaProvider* p, ResolveResult* out) {
  for (uint64_t i = 0; i < s->sort_keys.count; ++i) {
    // The key's address is kept because binding may put a different tree in its place; the checks
    // that follow read the new one.
    ExprNode** key = &s->sort_keys.items[i].key;
    if (!bind_then(key, scope->show_node, false, out) || !typed(*key, *scope, p, out)) return false;
    if (is_blob_operand(*key, p)) return blob_fail(out, "sort");
    if (expr_value_kind(*key, p) == ValueKind::geo_point) return message_fail(out, kPointOrder);
  }
  return true;
}

bool aggregate_refusal(uint8_t function, const ExprNode* operand, const SchemaProvider* p, ResolveResult* out) {
  if (expr_value_kind(operand, p) == ValueKind::geo_point) {
    fail(out, ErrorCode::type_conflict);
    rr_message(out, "`%s`: a point has no order", aggregate_name(function));
    return false;
  }
  return fail(out, ErrorCode::type_conflict, aggregate_name(function));
}

// Typing comes first, then the blob rule, then the rule for the operand's kind. With word_points
// set, a type conflict on a point gets its own message; steps of a compound entry pass false and
// get only the aggregate's name.
bool check_aggregate(uint8_t function, const AggOptions& options, ExprNode* operand, const ResolveScope& scope,
                     const SchemaProvider* p, bool word_points, ResolveResult* out) {
  const bool unique = options.unique != 0;
  if (!typed(operand, scope, p, out) || !run_check<check_aggregate_blob>(out, function, unique, operand, p)) {
    return false;
  }
  ErrorCode code = check_aggregate_kind(function, unique, operand, p);
  if (code == ErrorCode::type_conflict) {
    return word_points ? aggregate_refusal(function, operand, p, out) : fail(out, code, aggregate_name(function));
  }
  return code == ErrorCode::none || fail(out, code);
}

// Binds every expression of the stage before any of them is typed. Keys use the top-level form of
// binding, while aggregate arguments and step operands use the other.
bool bind_reduce(ExprNode* s, const ExprNode* show, ResolveResult* out) {
  for (uint64_t i = 0; i < s->group_keys.count; ++i) {
    if (!bind_then(&s->group_keys.items[i], show, true, out)) return false;
  }
  for (uint64_t i = 0; i < s->agg_entries.count; ++i) {
    AggEntry& e = s->agg_entries.items[i];
    if (!bind_then(&e.argument, show, false, out)) return false;
    for (uint64_t k = 0; k < e.parts.count; ++k) {
      if (!bind_then(&e.parts.items[k].operand, show, false, out)) return false;
    }
  }
  return true;
}

bool type_group_keys(ExprNode* s, const ResolveScope& scope, const SchemaProvider* p, ResolveResult* out) {
  for (uint64_t i = 0; i < s->group_keys.count; ++i) {
    ExprNode* key = s->group_keys.items[i];
    if (!typed(key, scope, p, out)) return false;
    if (is_blob_operand(key, p)) return blob_fail(out, "group");
    // Looks through one given name, so a link column is refused as a key whether or not it was
    // renamed.
    const ExprNode* column = skip_one_named(key);
    if (is_table_column(column) &&
        pv_column_class(p, static_cast<uint16_t>(column->table), column->column) == ColumnClass::link) {
      return fail(out, ErrorCode::link_not_a_value);
    }
  }
  // The range check runs only when the lowest flag is set, and after all keys are typed.
  return !(s->flags & 1) || run_check<check_group_ranges>(out, s, p);
}

// An entry has one of three shapes: a list of steps, no argument, or a single argument. Wherever
// the operand is absent, count is the only function accepted.
bool type_entries(ExprNode* s, const ResolveScope& scope, const SchemaProvider* p, ResolveResult* out) {
  for (uint64_t i = 0; i < s->agg_entries.count; ++i) {
    AggEntry& e = s->agg_entries.items[i];
    if (e.parts.count > 0) {
      for (uint64_t k = 0; k < e.parts.count; ++k) {
        AggStep& step = e.parts.items[k];
        // Only steps with op 0 carry a function and operand to check here; the others are passed
        // over.
        if (step.op != 0) continue;
        if (step.operand) {
          if (!check_aggregate(step.function, step.options, step.operand, scope, p, false, out)) return false;
        } else if (step.function != static_cast<uint8_t>(AggFunc::count)) {
          return fail(out, ErrorCode::type_conflict, aggregate_name(step.function));
        }
      }
    } else if (!e.argument) {
      if (e.function != static_cast<uint8_t>(AggFunc::count)) {
        return fail(out, ErrorCode::type_conflict, aggregate_name(e.function));
      }
    } else if (!check_aggregate(e.function, e.options, e.argument, scope, p, true, out)) {
      return false;
    }
  }
  return true;
}

bool resolve_reduce(ExprNode* s, ResolveScope* scope, const SchemaProvider* p, ResolveResult* out) {
  // A pivot's rows cannot be grouped again, except where the scope is also marked as coming from a
  // diff.
  if (scope->after_pivot && !scope->after_diff) return fail(out, ErrorCode::unsupported, "reduce");
  if (!bind_reduce(s, scope->show_node, out) || !type_group_keys(s, *scope, p, out) ||
      !type_entries(s, *scope, p, out)) {
    return false;
  }
  // Must come last: it empties the scope that binding and typing have just read.
  make_summary(scope, s, false);
  return true;
}

bool resolve_distinct(ResolveScope* scope, const SchemaProvider* p, ResolveResult* out) {
  const ExprNode* show = scope->show_node;
  // Without a show in force there are no items to examine, so the stage passes.
  if (!show) return true;
  for (uint64_t i = 0; i < show->show_items.count; ++i) {
    if (is_blob_operand(show->show_items.items[i].expression, p)) return blob_fail(out, "show/unique");
  }
  return true;
}

// With fewer than two tables the main table is searched directly. With more, the link must be
// unique across the scope, so a name that fits two tables in different ways is refused.
bool find_with_link(ExprNode* s, const ResolveScope& scope, const SchemaProvider* p, ResolvedLink* link,
                    ResolveResult* out) {
  const bool back = (s->flags & 2) != 0;
  if (scope.table_count < 2) return run_check<find_link_from_table>(out, s, scope.table_id, back, p, link);
  return run_check<resolve_link_in_scope>(out, s, scope.tables, scope.table_count, back, p, link);
}

// Leaves the scope untouched, since the stage filters rows and adds no columns. The optional
// condition is typed against the reached table alone, so it does not see the tables of the outer
// rows.
bool resolve_with(ExprNode* s, ResolveScope* scope, const SchemaProvider* p, ResolveResult* out) {
  if (!scope->has_table) return fail(out, ErrorCode::table_not_found);
  ResolvedLink link{};
  if (!find_with_link(s, *scope, p, &link, out)) return false;
  store_resolved_link(s, link);
  if (!s->left) return true;
  ResolveScope reached{};
  scope_set_single_table(&reached, link.reached);
  return typed(s->left, reached, p, out) && is_condition(s->left, p, out);
}

// What may stand below an attach: checked before its input is resolved.
bool attach_precheck(const ExprNode* s, ResolveResult* out) {
  for (const ExprNode* below = s->input; below; below = below->input) {
    switch (below->kind) {
      case NodeKind::show: return fail(out, ErrorCode::unsupported, kAttachAfterShow);
      case NodeKind::reduce:
      case NodeKind::pivot:
      case NodeKind::two_source: return fail(out, ErrorCode::unsupported, kAttachAfterGroup);
      // The search can stop at the next attach, because the caller runs this check for every
      // attach in the chain and that one covers what lies below it.
      case NodeKind::attach: return true;
      default: break;
    }
  }
  return true;
}

bool attach_pair(ExprNode** left, ExprNode** right, uint8_t* op, const ResolveScope& before, const ResolveScope& joined,
                 uint16_t id, const SchemaProvider* p, ResolveResult* out) {
  return run_check<check_attach_key_pair>(out, left, right, op, before, joined, id, p);
}

// Adds one table to the scope, either along a link or by key pairs. The name is tried as a table
// first, then as a view, which is refused, and in the link form it may be a relation name.
bool resolve_attach(ExprNode* s, ResolveScope* scope, const SchemaProvider* p, ResolveResult* out) {
  if (!scope->has_table) return fail(out, ErrorCode::table_not_found);
  uint16_t id = 0;
  const bool found = pv_table_id(p, s->name, s->name_length, &id);
  if (!found && pv_has_view_bodies(p)) {
    const char* body = nullptr;
    size_t body_length = 0;
    if (pv_view_body(p, s->name, s->name_length, &body, &body_length) >= 1) {
      return fail(out, ErrorCode::unsupported, kAttachView);
    }
  }
  // The link form has no condition and no keys. It is handled before the missing-table refusal,
  // since a relation name need not be a table name.
  if ((s->flags & 2) && !s->left && !s->right && s->attach_keys.count == 0) {
    // A copy is needed because the call reads the old scope while writing the new one through
    // scope.
    const ResolveScope left = *scope;
    return run_check<resolve_follow_link>(out, s, left, p, scope);
  }
  if (!found) return fail(out, ErrorCode::table_not_found, s->name);
  if (scope_has_table(*scope, id)) return fail(out, ErrorCode::attach_duplicate_table, s->name, id);
  s->table = static_cast<int16_t>(id);
  // Taken before the table is added: the pair check needs the earlier tables by themselves to tell
  // which side belongs to the attached one.
  const ResolveScope left = *scope;
  if (!scope_add_table(scope, id)) return fail(out, ErrorCode::join_condition);
  if ((s->left || s->right) && !attach_pair(&s->left, &s->right, &s->op, left, *scope, id, p, out)) return false;
  for (uint64_t i = 0; i < s->attach_keys.count; ++i) {
    AttachKey& key = s->attach_keys.items[i];
    if (!attach_pair(&key.left, &key.right, &key.op, left, *scope, id, p, out)) return false;
  }
  return true;
}

// An entry without a name of its own answers to its aggregate's name. The comparison is exact, so
// case counts.
bool entry_named(const AggEntry& e, const char* name, size_t length) {
  const char* own = e.name_length > 0 ? e.name : aggregate_name(e.function);
  size_t own_length = e.name_length > 0 ? e.name_length : std::strlen(own);
  return own_length == length && std::memcmp(own, name, length) == 0;
}

// Accepts only a reduce directly below with at least one group key. It stores the positions of the
// pivoted key and of the shown aggregate in the node.
bool resolve_pivot(ExprNode* s, ResolveScope* scope, ResolveResult* out) {
  const ExprNode* reduce = s->input;
  if (!reduce || reduce->kind != NodeKind::reduce || !scope->after_reduce || reduce->group_keys.count == 0) {
    return fail(out, ErrorCode::pivot_without_group);
  }
  bool found = false;
  for (uint64_t i = 0; i < reduce->group_keys.count && !found; ++i) {
    uint16_t length = 0;
    // Keys without a name yield null and are skipped. Lengths are compared before the bytes, so a
    // prefix does not match.
    const char* name = reduce_key_name(reduce->group_keys.items[i], &length);
    if (name && length == s->name_length && std::memcmp(name, s->name, length) == 0) {
      s->pivot_key_index = static_cast<uint16_t>(i);
      found = true;
    }
  }
  if (!found) return fail(out, ErrorCode::pivot_unknown_key, s->name);
  // Without a qualifier the first aggregate fills the cells.
  s->pivot_cell_index = 0;
  if (s->qualifier_length > 0) {
    found = false;
    for (uint64_t j = 0; j < reduce->agg_entries.count && !found; ++j) {
      if (entry_named(reduce->agg_entries.items[j], s->qualifier, s->qualifier_length)) {
        s->pivot_cell_index = static_cast<uint16_t>(j);
        found = true;
      }
    }
    if (!found) return fail(out, ErrorCode::pivot_unknown_cell, s->qualifier);
  }
  // Counts the keys left after one is pivoted away, plus the pivot columns: 3 keys and 62 columns
  // give 2 + 62 = 64 and pass, while 63 columns are refused. The subtraction cannot wrap, as zero
  // keys were refused above.
  if (reduce->group_keys.count - 1 + s->pivot_columns.count > 64) return fail(out, ErrorCode::pivot_too_many_columns);
  make_summary(scope, s, true);
  return true;
}

// Stages in the first switch set up or extend the scope themselves. The others first lose sight of
// a show that their input does not carry through. Kinds with no rule of their own pass with the
// scope as it is.
bool resolve_stage(ExprNode* s, ResolveScope* scope, const SchemaProvider* p, ResolveResult* out) {
  switch (s->kind) {
    case NodeKind::scan: *scope = ResolveScope{}; return resolve_scan(s, scope, p, out);
    case NodeKind::follow: return resolve_follow(s, scope, p, out);
    case NodeKind::semi_join: return resolve_with(s, scope, p, out);
    case NodeKind::attach: return resolve_attach(s, scope, p, out);
    case NodeKind::two_source: return run_check<resolve_two_sources>(out, s, p, scope);
    default: break;
  }
  apply_visibility(scope, s->input);
  switch (s->kind) {
    case NodeKind::where: return resolve_where(s, scope, p, out);
    case NodeKind::show: return resolve_show(s, scope, p, out);
    case NodeKind::sort: return resolve_sort(s, scope, p, out);
    case NodeKind::reduce: return resolve_reduce(s, scope, p, out);
    case NodeKind::distinct: return resolve_distinct(scope, p, out);
    case NodeKind::pivot: return resolve_pivot(s, scope, out);
    default: return true;
  }
}

}  // namespace

bool resolve_pipeline_into(ExprNode* stage, const SchemaProvider* p, ResolveScope* scope, ResolveResult* out) {
  *scope = ResolveScope{};
  // An absent pipeline is no error: it succeeds with an empty scope.
  if (!stage) return true;
  // Held until the function returns, so it counts pipelines inside pipelines and not the stages of
  // one chain.
  NestingGuard level;
  if (!level.ok()) return run_check<nesting_refusal>(out);
  StageChain chain;
  if (!chain.gather(stage)) return run_check<rr_out_of_memory>(out);
  // All attaches are checked before any stage is resolved, so a misplaced attach is reported ahead
  // of errors further down.
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i]->kind == NodeKind::attach && !attach_precheck(chain[i], out)) return false;
  }
  // The test happens before the decrement, so an unsigned index works: three stages run as 2, 1,
  // 0.
  for (size_t i = chain.size(); i-- > 0;) {
    if (!resolve_stage(chain[i], scope, p, out)) return false;
  }
  return true;
}

ResolveResult resolve_pipeline(ExprNode* stage, const SchemaProvider* p, ResolveScope* scope) {
  ResolveResult r{};
  resolve_pipeline_into(stage, p, scope, &r);
  return r;
}

// A table already present counts as success and is not added twice. False means the scope is full.
// The first table added also becomes the main table.
bool scope_add_table(ResolveScope* scope, uint16_t table) {
  if (scope_has_table(*scope, table)) return true;
  if (scope->table_count >= kMaxScopeTables) return false;
  scope->tables[scope->table_count++] = table;
  if (!scope->has_table) {
    scope->has_table = true;
    scope->table_id = table;
  }
  return true;
}

bool scope_has_table(const ResolveScope& scope, uint16_t table) {
  for (uint8_t i = 0; i < scope.table_count && i < kMaxScopeTables; ++i) {
    if (scope.tables[i] == table) return true;
  }
  return false;
}

// A summary of plain rows takes its tables as sources. A summary of a summary has no tables of its
// own, so it inherits the sources recorded earlier, and grouping twice still leads back to the
// original tables.
void scope_keep_sources(ResolveScope* scope, const ResolveScope& old_scope) {
  if (old_scope.after_reduce || old_scope.after_pivot || old_scope.after_diff) {
    std::memcpy(scope->source_tables, old_scope.source_tables, sizeof(scope->source_tables));
    scope->source_count = old_scope.source_count;
    return;
  }
  for (uint8_t i = 0; i < old_scope.table_count && i < kMaxScopeTables; ++i) {
    scope->source_tables[i] = static_cast<int16_t>(old_scope.tables[i]);
  }
  scope->source_count = old_scope.table_count;
}

// Resets everything else too, including any show, summary marks and view name.
void scope_set_single_table(ResolveScope* scope, uint16_t table) {
  *scope = ResolveScope{};
  scope->has_table = true;
  scope->table_id = table;
  scope->tables[0] = table;
  scope->table_count = 1;
}

// Returns the first source that has the column, so an unqualified name found in two sources
// resolves to the earlier one. With a qualifier only that table is considered, and an unknown
// qualifier finds nothing.
bool find_column_in_sources(const ExprNode* column, const ResolveScope& scope, const SchemaProvider* p,
                            uint16_t* table) {
  *table = 0;
  uint16_t wanted = 0;
  const bool qualified = column->qualifier_length > 0;
  if (qualified && !pv_table_id(p, column->qualifier, column->qualifier_length, &wanted)) return false;
  for (uint8_t i = 0; i < scope.source_count && i < kMaxScopeTables; ++i) {
    // Negative entries stand for no table and must be skipped before the cast, which would turn -1
    // into 65535.
    if (scope.source_tables[i] < 0) continue;
    const auto t = static_cast<uint16_t>(scope.source_tables[i]);
    if (qualified && t != wanted) continue;
    uint16_t index = 0;
    if (pv_column_index(p, t, column->name, column->name_length, &index)) {
      *table = t;
      return true;
    }
  }
  return false;
}

// Never returns null, which entry_named relies on when it measures the name.
const char* aggregate_name(uint8_t code) {
  const char* name = agg_func_name(code);
  return name ? name : "?";
}

const char* reduce_key_name(const ExprNode* key, uint16_t* length) {
  *length = 0;
  // Only a plain column or a named expression has a name to pivot on. For other keys the result is
  // null with length 0.
  if (!key || (key->kind != NodeKind::column_name && key->kind != NodeKind::named) || key->name_length == 0) {
    return nullptr;
  }
  *length = key->name_length;
  return key->name;
}

}  // namespace zeq
