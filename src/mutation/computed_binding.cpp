/*
 * Swaps references to computed columns in an expression tree for their compiled formulas, and can
 * put a show stage on top so that a plain read yields those columns too. A statement goes through
 * in a set order: nested queries first, then binding of its own references, then widening, whose
 * items arrive already bound. Work is done through slots, pointers to the place that holds a node,
 * so that even the root can be replaced; callers must read the slot again afterwards. One scratch
 * page serves all the formula loads of a pass, and the copied texts gather in the caller's list.
 */
#include "mutation/computed_binding.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/expr_builders.h"
#include "core/memory.h"
#include "database/system_tables.h"
#include "mutation/computed_formula.h"
#include "systables/computed_table.h"
#include "table/page_buffer.h"

namespace zeq {

namespace {

constexpr uint8_t kComputedFlag = 0x20;
// Bound on recursion through a tree. Past it the reference walks just stop, while binding and
// sub-query expansion return too_large.
constexpr uint32_t kMaxDepth = 3000;
// Attach stages that widening can handle. With the base table the list holds up to 33 tables,
// hence the extra place in widen_attach.
constexpr uint32_t kMaxAttachTables = 32;

bool is_ref(const ExprNode* n) {
  return n != nullptr && (n->kind == NodeKind::column_index || n->kind == NodeKind::column_name);
}

// The node must not be null. The match is exact, so "This" does not count.
bool is_this(const ExprNode* n) { return n->qualifier_length == 4 && std::memcmp(n->qualifier, "this", 4) == 0; }

const TableRecord* computed_table(const Schema& schema) {
  const TableRecord* t = schema_table_by_name(schema, "_computed");
  return t != nullptr && t->kind == kTableKindSystem ? t : nullptr;
}

// Visits a reference before its children. The callback is a plain function pointer, so lambdas
// passed here cannot capture and `arg` is their only context.
void for_each_ref(ExprNode* n, uint32_t depth, void (*f)(ExprNode*, int32_t), int32_t arg) {
  if (n == nullptr || depth > kMaxDepth) return;
  if (is_ref(n)) f(n, arg);
  for_each_child_slot(n, [&](ExprNode*& child) { for_each_ref(child, depth + 1, f, arg); });
}

// Takes ownership of the text only on true; on false the list is unchanged and the caller still
// has to free the text. Room grows 8, 16, 32 and so on.
bool append_text(FormulaTextList* list, char* text) {
  if (list->count == list->capacity) {
    const uint32_t grown = list->capacity == 0 ? 8 : list->capacity * 2;
    auto* block = static_cast<char**>(mem_realloc(list->texts, uint64_t{grown} * sizeof(char*)));
    if (block == nullptr) return false;
    list->texts = block;
    list->capacity = grown;
  }
  list->texts[list->count++] = text;
  return true;
}

// The loaded formula made ready to stand for a column of the table.
void settle_bound(ExprNode* formula, const TableRecord& table, uint16_t column, bool outer) {
  // A compiled formula's references carry no table yet. Stamping the owner's id lets them be
  // resolved in a tree that reads several tables.
  for_each_ref(
      formula, 0, [](ExprNode* r, int32_t id) { r->table = static_cast<int16_t>(id); }, table.id);
  if (outer)
    for_each_ref(
        formula, 0, [](ExprNode* r, int32_t) { r->flags |= 1; }, 0);
  const ColumnRecord& c = table.columns[column];
  formula->decimals = c.decimals;
  // Only an unnamed root that is neither a reference nor a literal takes the column's name; a
  // formula that is just another column keeps that column's name.
  if (!is_ref(formula) && formula->kind != NodeKind::literal && formula->name_length == 0) {
    set_node_name(formula, c.name, fixed_field_length(c.name, 64));
  }
}

// The tree returned belongs to the caller, who must link it in or free it; its text belongs to the
// list.
Outcome<ExprNode*> bound_formula(Database& database, uint16_t computed_id, const TableRecord& table, uint16_t column,
                                 bool outer, FormulaTextList* list, uint8_t* scratch) {
  Outcome<ExprNode*> f = load_computed_formula(table, column, database, computed_id, table.id, list, scratch);
  if (f.status.ok()) settle_bound(f.value, table, column, outer);
  return f;
}

struct Binder {
  Database& database;
  uint16_t computed_id;
  FormulaTextList* list;
  uint8_t* scratch;

  // Null means the reference is left alone. With use_own, a reference of table 5 gives table 5 and
  // one of table 0 gives the default; a default of -1 gives null.
  const TableRecord* ref_table(const ExprNode* n, int32_t default_table, bool use_own) const {
    const int32_t id = use_own && n->table > 0 ? n->table : default_table;
    if (id <= 0 || id > 0xFFFF) return nullptr;
    return schema_table_by_id(database.schema, static_cast<uint16_t>(id));
  }

  bool reads_computed(const ExprNode* n, int32_t default_table, bool use_own, uint32_t depth) const {
    const ExprNode* ref = first_ref(n, depth);
    // Tables -2 and -3 mark references that must not be resolved. Without this test they would
    // fall back to the default table and their index would be judged against the wrong record.
    if (ref == nullptr || ref->table == -2 || ref->table == -3) return false;
    const TableRecord* t = ref_table(ref, default_table, use_own || ref->table > 0);
    return t != nullptr && ref->column < t->column_count && (t->columns[ref->column].flags & kComputedFlag) != 0;
  }

  static const ExprNode* first_ref(const ExprNode* n, uint32_t depth) {
    if (n == nullptr || depth > kMaxDepth) return nullptr;
    if (is_ref(n)) return n;
    const ExprNode* found = nullptr;
    for_each_child_slot(const_cast<ExprNode*>(n), [&](ExprNode*& child) {
      // The visitor cannot stop early, so once a reference is found the remaining children are
      // passed over.
      if (found == nullptr) found = first_ref(child, depth + 1);
    });
    return found;
  }

  // Replaces the node in the slot or goes down into its children. A formula just put in place is
  // not walked again.
  Status bind(ExprNode** slot, int32_t default_table, bool use_own, uint32_t depth) {
    ExprNode* n = *slot;
    if (n == nullptr) return status_ok();
    if (depth > kMaxDepth) return status_of(ErrorCode::too_large);
    if (is_ref(n)) {
      if (n->table == -2 || n->table == -3) return status_ok();
      const TableRecord* t = ref_table(n, default_table, use_own);
      if (t == nullptr || n->column >= t->column_count || (t->columns[n->column].flags & kComputedFlag) == 0) {
        return status_ok();
      }
      // The formula takes over the mark of the reference it replaces, either flag bit 1 or the
      // qualifier "this"; otherwise its own references would lose it.
      Outcome<ExprNode*> f = bound_formula(database, computed_id, *t, n->column, (n->flags & 1) != 0 || is_this(n),
                                           list, scratch);
      if (!f.status.ok()) return f.status;
      *slot = f.value;
      // Freed last, because its column and flags were needed for the load. When the load fails,
      // the old node is still in the slot and the tree stays whole.
      free_expr_tree(n);
      return status_ok();
    }
    if (n->kind == NodeKind::attach) {
      // The first key pair sits in the node itself and further pairs in attach_keys. Both sides
      // are tested before anything below this stage is changed.
      bool computed_key = reads_computed(n->left, default_table, use_own, 0) ||
                          reads_computed(n->right, default_table, use_own, 0);
      for (uint64_t i = 0; !computed_key && i < n->attach_keys.count; ++i) {
        computed_key = reads_computed(n->attach_keys.items[i].left, default_table, use_own, 0) ||
                       reads_computed(n->attach_keys.items[i].right, default_table, use_own, 0);
      }
      if (computed_key) {
        set_thread_last_error(ErrorCode::unsupported, "%s",
                              "a computed column cannot be a join key: copy the value into a column with into, then "
                              "attach on it");
        return status_of(ErrorCode::unsupported);
      }
      return bind(&n->input, default_table, use_own, depth + 1);
    }
    if (n->kind == NodeKind::semi_join) {
      Status s = bind(&n->input, default_table, use_own, depth + 1);
      if (!s.ok()) return s;
      // The left side resolves references by their own tables even when the rest of the statement
      // uses the default one.
      return bind(&n->left, default_table, true, depth + 1);
    }
    Status s;
    for_each_child_slot(n, [&](ExprNode*& child) {
      // The walk cannot be broken off, so after a failure the test on s skips the remaining
      // children and keeps the first error.
      if (s.ok()) s = bind(&child, default_table, use_own, depth + 1);
    });
    return s;
  }
};

// Expands the queries hanging off the nodes of one tree. The depth starts again at 0 inside each
// nested query, as each is expanded as a statement of its own.
Status expand_subqueries(ExprNode* n, Database* database, FormulaTextList* list, uint32_t depth) {
  if (n == nullptr) return status_ok();
  if (depth > kMaxDepth) return status_of(ErrorCode::too_large);
  if (n->subquery != nullptr) {
    // Without widening, so a sub-query keeps the columns it was written with; the two sides of a
    // two-source node below are widened like plain reads.
    Status s = expand_computed_columns(&n->subquery, database, list, false);
    if (!s.ok()) return s;
  }
  if (n->two_source != nullptr) {
    Status s = expand_computed_columns(&n->two_source->left, database, list, true);
    if (s.ok()) s = expand_computed_columns(&n->two_source->right, database, list, true);
    if (!s.ok()) return s;
  }
  Status s;
  for_each_child_slot(n, [&](ExprNode*& child) {
    if (s.ok()) s = expand_subqueries(child, database, list, depth + 1);
  });
  return s;
}

const ExprNode* innermost(const ExprNode* n) {
  while (n != nullptr && n->input != nullptr) n = n->input;
  return n;
}

bool has_kind(const ExprNode* tree, NodeKind kind) { return tree_has_node_kind(tree, kind, false); }

// Such a stage settles the output columns itself, so widening leaves the tree as it is.
bool shaped(const ExprNode* tree) {
  return has_kind(tree, NodeKind::show) || has_kind(tree, NodeKind::reduce) || has_kind(tree, NodeKind::pivot);
}

// A show over the tree with one item per column of each table in order;
// `qualified` names them "table.column".
Status widen_with(ExprNode** slot, Database& database, uint16_t computed_id, const uint16_t* tables, uint32_t count,
                  bool qualified, FormulaTextList* list, uint8_t* scratch) {
  // The show goes into the slot before it has any items. On a later failure the half-filled stage
  // is thus still reached, and freed, through the caller's tree.
  ExprNode* show = new_show_node(*slot);
  if (show == nullptr) return status_of(ErrorCode::out_of_memory);
  *slot = show;
  for (uint32_t i = 0; i < count; ++i) {
    const TableRecord* t = schema_table_by_id(database.schema, tables[i]);
    if (t == nullptr) return status_of(ErrorCode::internal_error);
    const uint16_t table_length = fixed_field_length(t->name, 64);
    for (uint16_t c = 0; c < t->column_count; ++c) {
      // Fetched again for each column, since loading a formula can move the schema's records.
      t = schema_table_by_id(database.schema, tables[i]);
      if (t == nullptr) return status_of(ErrorCode::internal_error);
      const ColumnRecord& col = t->columns[c];
      if (col.type == 0) continue;  // a link holds no value in the row
      char name[kNameBytes] = {};
      const uint16_t column_length = fixed_field_length(col.name, 64);
      // Table "orders" with column "total" gives "orders.total". A table name of 64 bytes is left
      // out and the column's name stands alone.
      if (qualified && table_length >= 1 && table_length <= 63) {
        std::snprintf(name, sizeof name, "%.*s.%.*s", int{table_length}, t->name, int{column_length}, col.name);
      } else {
        std::snprintf(name, sizeof name, "%.*s", int{column_length}, col.name);
      }
      ExprNode* item = nullptr;
      if ((col.flags & kComputedFlag) != 0) {
        Outcome<ExprNode*> f = bound_formula(database, computed_id, *t, c, false, list, scratch);
        if (!f.status.ok()) return f.status;
        item = f.value;
      } else {
        // The index is the column's place in the record, not in the show: with a link skipped at
        // 1, the next column is still 2.
        item = new_expr_column(c);
        if (item == nullptr) return status_of(ErrorCode::out_of_memory);
        item->table = static_cast<int16_t>(t->id);
        set_node_name(item, col.name, column_length);
      }
      if (!show_node_add_item(show, name, std::strlen(name), item)) {
        // A refused item was not taken over by the show, so it is freed here.
        free_expr_tree(item);
        return status_of(ErrorCode::out_of_memory);
      }
    }
  }
  return status_ok();
}

Status widen_attach(ExprNode** slot, Database& database, uint16_t computed_id, FormulaTextList* list,
                    uint8_t* scratch) {
  uint16_t attached[kMaxAttachTables];
  uint32_t attached_count = 0;
  int32_t base = -1;
  for (const ExprNode* n = *slot; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::attach) {
      // Too many attaches is not an error: the statement runs with its references bound but
      // without the added columns.
      if (attached_count == kMaxAttachTables) return status_ok();
      attached[attached_count++] = static_cast<uint16_t>(n->table);
    } else if (n->kind == NodeKind::scan || n->kind == NodeKind::linked_rows || n->kind == NodeKind::follow) {
      base = n->table;
      break;
    }
  }
  if (base < 0) return status_ok();
  uint16_t tables[kMaxAttachTables + 1];
  uint32_t count = 0;
  tables[count++] = static_cast<uint16_t>(base);
  // The chain is walked from the last stage inwards, so the attaches are turned round. For a scan
  // of A with B and then C attached, `attached` is C, B and `tables` becomes A, B, C.
  for (uint32_t i = attached_count; i > 0; --i) tables[count++] = attached[i - 1];
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    const TableRecord* t = schema_table_by_id(database.schema, tables[i]);
    if (t == nullptr) return status_ok();
    any = any || table_has_computed(*t);
  }
  // With no computed column in any of the tables the tree needs no show stage.
  if (!any) return status_ok();
  return widen_with(slot, database, computed_id, tables, count, true, list, scratch);
}

// The table a plain read of several stages shows: the first scan, literal
// rows or pass stage reached through row-keeping stages.
int32_t multi_source_table(const ExprNode* n) {
  for (; n != nullptr; n = n->input) {
    switch (n->kind) {
      case NodeKind::where:
      case NodeKind::sort:
      case NodeKind::take:
      case NodeKind::distinct:
      case NodeKind::semi_join: continue;
      case NodeKind::scan:
      case NodeKind::linked_rows:
      // A follow stage ends the walk with its own table; the scan below it is not what the read
      // shows.
      case NodeKind::follow: return n->table > 0 ? n->table : -1;
      default: return -1;
    }
  }
  return -1;
}

}  // namespace

bool table_has_computed(const TableRecord& table) {
  for (uint16_t c = 0; c < table.column_count; ++c) {
    if ((table.columns[c].flags & kComputedFlag) != 0) return true;
  }
  return false;
}

void free_computed_bindings(FormulaTextList* list) {
  if (list == nullptr) return;
  // Texts go before the array that points to them. The list is then reset to empty, so it can be
  // used or freed again.
  for (uint32_t i = 0; i < list->count; ++i) mem_free(list->texts[i]);
  mem_free(list->texts);
  *list = FormulaTextList{};
}

Outcome<ExprNode*> load_computed_formula(const TableRecord& owner, uint16_t column, Database& database,
                                         uint16_t computed_id, uint16_t owner_id, FormulaTextList* list,
                                         uint8_t* scratch) {
  if (list == nullptr || scratch == nullptr) return {status_of(ErrorCode::invalid_argument), nullptr};
  Outcome<TableRowMap*> map = system_rowmap(database, computed_id);
  if (!map.status.ok()) return {status_of(ErrorCode::not_found), nullptr};
  if (column >= owner.column_count) return {status_of(ErrorCode::internal_error), nullptr};
  const ColumnRecord& col = owner.columns[column];
  char name[65] = {};
  std::memcpy(name, col.name, fixed_field_length(col.name, 64));
  const uint8_t type = col.type;
  ComputedRead read = computed_read(system_store(database), *map.value, computed_id, owner_id, name, scratch);
  if (!read.status.ok()) return {read.status, nullptr};
  if (!read.found || read.formula == nullptr || read.formula_length == 0) {
    set_thread_last_error(ErrorCode::not_found,
                          "computed column %s: its formula is not in the database (_computed has no row for it) - "
                          "drop the column and add it again",
                          name);
    return {status_of(ErrorCode::not_found), nullptr};
  }
  // The text is copied because the scratch page is overwritten by the next load, while the list
  // has to keep it until its owner lets go.
  char* text = static_cast<char*>(mem_alloc(uint64_t{read.formula_length} + 1));
  if (text == nullptr) return {status_of(ErrorCode::out_of_memory), nullptr};
  std::memcpy(text, read.formula, read.formula_length);
  text[read.formula_length] = '\0';
  const uint32_t length = read.formula_length;
  // Listed before compiling, so a formula that fails to compile still has its text freed with the
  // list.
  if (!append_text(list, text)) {
    mem_free(text);
    return {status_of(ErrorCode::out_of_memory), nullptr};
  }
  // The owner record may have moved while _computed's row map was fetched.
  const TableRecord* again = schema_table_by_id(database.schema, owner_id);
  const TableRecord& table = again != nullptr ? *again : owner;
  return compile_computed_formula(table, column, type, text, length);
}

Status bind_computed_refs(ExprNode** slot, Database& database, uint16_t computed_id, int32_t default_table,
                          bool use_own_table, FormulaTextList* list, uint8_t* scratch) {
  if (slot == nullptr) return status_ok();
  Binder binder{database, computed_id, list, scratch};
  return binder.bind(slot, default_table, use_own_table, 0);
}

Status bind_computed_columns(ExprNode** slot, Database& database, uint16_t default_table, FormulaTextList* list) {
  if (slot == nullptr || *slot == nullptr || list == nullptr) return status_ok();
  const TableRecord* computed = computed_table(database.schema);
  if (computed == nullptr) return status_ok();
  const uint16_t computed_id = computed->id;
  PageBuffer scratch;
  if (!scratch.ok()) return status_of(ErrorCode::out_of_memory);
  // A default of 0 becomes -1, so references that name no table resolve to none and stay as they
  // are.
  return bind_computed_refs(slot, database, computed_id, default_table == 0 ? -1 : default_table, true, list,
                            scratch.data());
}

Status expand_computed_columns(ExprNode** slot, Database* database, FormulaTextList* list, bool widen) {
  if (slot == nullptr || *slot == nullptr || database == nullptr || list == nullptr) return status_ok();
  // Must run before the early returns below: a statement whose own table has no computed columns
  // may still hold a sub-query that reads some.
  Status s = expand_subqueries(*slot, database, list, 0);
  if (!s.ok()) return s;
  ExprNode* tree = *slot;
  static constexpr NodeKind kKinds[] = {NodeKind::unsupported_10, NodeKind::unsupported_11, NodeKind::attach,
                                        NodeKind::semi_join, NodeKind::follow};
  bool seen[std::size(kKinds)];
  // Answers for all five kinds at once. The numbers used on `seen` follow the order of kKinds, so
  // the two must change together.
  tree_node_kinds(tree, kKinds, std::size(kKinds), seen);
  if (seen[0] || seen[1]) return status_ok();
  const bool multi = seen[2] || seen[3] || seen[4];
  const ExprNode* inner = innermost(tree);
  // Stays -1 unless the innermost stage is a scan or literal rows with a table of its own;
  // references without a table are then not bound.
  int32_t base = -1;
  if (inner != nullptr && (inner->kind == NodeKind::scan || inner->kind == NodeKind::linked_rows) && inner->table > 0) {
    base = inner->table;
  }
  if (!multi && base < 0) return status_ok();
  // One table without computed columns is the common read: settled before
  // the formulas' table is looked up by name.
  if (!multi) {
    const TableRecord* t = schema_table_by_id(database->schema, static_cast<uint16_t>(base));
    if (t == nullptr || !table_has_computed(*t)) return status_ok();
  }
  const TableRecord* computed = computed_table(database->schema);
  if (computed == nullptr) return status_ok();
  const uint16_t computed_id = computed->id;
  PageBuffer scratch;
  if (!scratch.ok()) return status_of(ErrorCode::out_of_memory);
  // With a single table, references resolve to `base` whatever table they carry; with several
  // sources each goes by its own table first.
  s = bind_computed_refs(slot, *database, computed_id, base, multi, list, scratch.data());
  if (!s.ok() || !widen) return s;
  // Binding may have replaced the root, so the tree is read from the slot again.
  tree = *slot;
  if (has_kind(tree, NodeKind::attach) && !shaped(tree)) {
    return widen_attach(slot, *database, computed_id, list, scratch.data());
  }
  // Stays -1, meaning no widening, for a shaped statement with attaches and for a multi-stage read
  // whose shown table has no computed columns.
  int32_t source = -1;
  if (!multi) {
    source = base;
  } else if (!has_kind(tree, NodeKind::attach)) {
    source = multi_source_table(tree);
    const TableRecord* t = source > 0 ? schema_table_by_id(database->schema, static_cast<uint16_t>(source)) : nullptr;
    if (t == nullptr || !table_has_computed(*t)) source = -1;
  }
  if (source <= 0 || shaped(tree)) return status_ok();
  const uint16_t table = static_cast<uint16_t>(source);
  return widen_with(slot, *database, computed_id, &table, 1, false, list, scratch.data());
}

// The caller owns the tree returned, while its text stays in the list. All failures look the same
// here, a null result without a status.
ExprNode* computed_formula_expr(Database& database, uint16_t table_id, uint16_t column, FormulaTextList* list) {
  const TableRecord* t = schema_table_by_id(database.schema, table_id);
  if (t == nullptr || column >= t->column_count || (t->columns[column].flags & kComputedFlag) == 0 || list == nullptr) {
    return nullptr;
  }
  const TableRecord* computed = computed_table(database.schema);
  if (computed == nullptr) return nullptr;
  const uint16_t computed_id = computed->id;
  PageBuffer scratch;
  if (!scratch.ok()) return nullptr;
  Outcome<ExprNode*> f = bound_formula(database, computed_id, *t, column, false, list, scratch.data());
  return f.status.ok() ? f.value : nullptr;
}

}  // namespace zeq
