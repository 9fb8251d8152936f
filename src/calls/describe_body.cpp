// The describe JSON: per statement of a program, what it would do.
#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/json_writer.h"
#include "core/memory.h"
#include "handle/handle_lock.h"
#include "calls/explain_bodies.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "exec/statement_worker.h"
#include "lang/parse/parser.h"
#include "schema/schema.h"
#include "schema/table_descriptor.h"

namespace zeq {
namespace {

constexpr uint32_t kMaxTables = 64;
// With kNameRoom this sizes the one block describe_json_impl allocates for the names: 128 * 160 =
// 20480 bytes.
constexpr uint32_t kMaxNames = 128;
constexpr uint32_t kNameRoom = 160;  // 159 bytes and a NUL

// Names in first-met order without repeats, at most 128 of 159 bytes.
struct NameSet {
  // The block belongs to describe_json_impl, which allocates it before the first statement and
  // frees it after the last. It stays null when that allocation fails; ready() then keeps writers
  // away from it.
  char (*names)[kNameRoom] = nullptr;
  uint32_t count = 0;
  // Set when a new name meets a full set; describe turns it into "columns_over", so a reader can
  // tell a cut list from a complete one.
  bool over = false;
  bool ready() const { return names != nullptr; }
  void clear() {
    count = 0;
    over = false;
  }
};

// The qualifier becomes part of the text, so "a" and "t.a" count as two names. snprintf cuts the
// joined text at 159 bytes, and the comparison runs on the cut text, case-sensitively. An empty
// name or a set without memory is passed over silently.
void add_column_name(NameSet* set, const char* qualifier, size_t qualifier_length, const char* name,
                     size_t name_length) {
  if (!set->ready() || name_length == 0) return;
  char text[kNameRoom];
  if (qualifier_length > 0) {
    std::snprintf(text, sizeof text, "%.*s.%.*s", static_cast<int>(qualifier_length), qualifier,
                  static_cast<int>(name_length), name);
  } else {
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(name_length), name);
  }
  // Repeats are looked for before the capacity, so a name that is already listed does not mark a
  // full set as over.
  for (uint32_t i = 0; i < set->count; ++i) {
    if (std::strcmp(set->names[i], text) == 0) return;
  }
  if (set->count == kMaxNames) {
    set->over = true;
    return;
  }
  std::memcpy(set->names[set->count++], text, sizeof text);
}

// The given length can shorten the field's text but not lengthen it, and 0 means no length was
// given. For a field holding "city", a given length of 2 answers 2, while 0 and 9 both answer 4.
size_t field_length(const char* field, size_t room, uint16_t given) {
  const size_t n = strnlen(field, room);
  return given != 0 && given < n ? given : n;
}

bool is_column_ref(const ExprNode* node) {
  return node->kind == NodeKind::column_name || node->kind == NodeKind::column_index;
}

// These stages carry a name of their own, which collect_column_refs lists among the column names
// when its length is not 0.
bool is_link_step(const ExprNode* node) {
  return node->kind == NodeKind::follow || node->kind == NodeKind::semi_join || node->kind == NodeKind::linked_rows;
}

// Declared ahead because collect_list and collect_column_refs call each other.
void collect_column_refs(const ExprNode* node, NameSet* set, uint32_t depth = 0);

void collect_list(const NodeList<ExprNode*>& list, NameSet* set, uint32_t depth) {
  for (uint64_t i = 0; i < list.count; ++i) collect_column_refs(list.items[i], set, depth + 1);
}

// A node's own name goes in before those of its children, and input is walked before the other
// children. The expressions of an early stage therefore come before those of a later one, which
// gives the output its first-met order.
void collect_column_refs(const ExprNode* node, NameSet* set, uint32_t depth) {
  // The depth counts steps along input as well as nesting inside expressions, so a long pipeline
  // uses it up too. What lies below level 512 is left out of the list without an error, which
  // bounds the recursion on the stack.
  if (node == nullptr || depth > 512) return;
  if (is_column_ref(node) || (is_link_step(node) && node->name_length > 0)) {
    add_column_name(set, node->qualifier, field_length(node->qualifier, kQualifierBytes, node->qualifier_length),
                    node->name, field_length(node->name, kNameBytes, node->name_length));
  }
  collect_column_refs(node->input, set, depth + 1);
  collect_column_refs(node->left, set, depth + 1);
  collect_column_refs(node->right, set, depth + 1);
  collect_column_refs(node->third, set, depth + 1);
  collect_column_refs(node->subquery, set, depth + 1);
  collect_list(node->args, set, depth);
  collect_list(node->group_keys, set, depth);
  for (uint64_t i = 0; i < node->show_items.count; ++i)
    collect_column_refs(node->show_items.items[i].expression, set, depth + 1);
  for (uint64_t i = 0; i < node->sort_keys.count; ++i)
    collect_column_refs(node->sort_keys.items[i].key, set, depth + 1);
  for (uint64_t i = 0; i < node->agg_entries.count; ++i) {
    const AggEntry& e = node->agg_entries.items[i];
    collect_column_refs(e.argument, set, depth + 1);
    for (uint64_t p = 0; p < e.parts.count; ++p) collect_column_refs(e.parts.items[p].operand, set, depth + 1);
  }
  for (uint64_t i = 0; i < node->arms.count; ++i) collect_column_refs(node->arms.items[i].result, set, depth + 1);
  for (uint64_t i = 0; i < node->attach_keys.count; ++i) {
    collect_column_refs(node->attach_keys.items[i].left, set, depth + 1);
    collect_column_refs(node->attach_keys.items[i].right, set, depth + 1);
  }
  // The kind is tested before the pointer, so the two sides are followed for this one kind of
  // node.
  if (node->kind == NodeKind::two_source && node->two_source != nullptr) {
    collect_column_refs(node->two_source->left, set, depth + 1);
    collect_column_refs(node->two_source->right, set, depth + 1);
  }
}

// Table ids, each once, at most 64.
struct TableSet {
  // The order matters to the users of the set: linked_from reads it as a work list from slot 0 on,
  // and the writers treat slot 0 as the statement's own table or a placeholder.
  uint16_t ids[kMaxTables] = {};
  uint32_t count = 0;
  // False means that nothing was added, either because the id is already there or because the set
  // is full; the two cases are not told apart.
  bool add(uint16_t id) {
    for (uint32_t i = 0; i < count; ++i) {
      if (ids[i] == id) return false;
    }
    if (count == kMaxTables) return false;
    ids[count++] = id;
    return true;
  }
};

// Works on the table ids in the nodes rather than on names, so it gives a useful answer only after
// resolution; describe calls it for resolved statements alone. An id of 0 or below is skipped.
void collect_read_tables(const ExprNode* node, TableSet* set, uint32_t depth = 0) {
  if (node == nullptr || depth > 512) return;
  const bool reads = node->kind == NodeKind::scan || node->kind == NodeKind::linked_rows ||
                     node->kind == NodeKind::follow || node->kind == NodeKind::semi_join ||
                     node->kind == NodeKind::attach;
  if (reads && node->table > 0) set->add(static_cast<uint16_t>(node->table));
  // A linked_rows stage can bring in two tables: the one in its table field, added above, and its
  // junction table.
  if (node->kind == NodeKind::linked_rows && node->junction_table != 0) set->add(node->junction_table);
  collect_read_tables(node->input, set, depth + 1);
  collect_read_tables(node->left, set, depth + 1);
  collect_read_tables(node->right, set, depth + 1);
  collect_read_tables(node->third, set, depth + 1);
  collect_read_tables(node->subquery, set, depth + 1);
  for (uint64_t i = 0; i < node->args.count; ++i) collect_read_tables(node->args.items[i], set, depth + 1);
  for (uint64_t i = 0; i < node->show_items.count; ++i)
    collect_read_tables(node->show_items.items[i].expression, set, depth + 1);
  if (node->kind == NodeKind::two_source && node->two_source != nullptr) {
    collect_read_tables(node->two_source->left, set, depth + 1);
    collect_read_tables(node->two_source->right, set, depth + 1);
  }
}

// A pipeline is held by its last stage, and input leads backwards, so the stage without an input
// is where the rows start. A null pipeline gives null.
const ExprNode* source_of(const ExprNode* pipeline) {
  const ExprNode* s = pipeline;
  while (s != nullptr && s->input != nullptr) s = s->input;
  return s;
}

// Looks at the stages of the input chain and not inside their expressions, so a show in a subquery
// does not count as a show of the statement.
bool pipeline_has(const ExprNode* pipeline, NodeKind kind) {
  for (const ExprNode* s = pipeline; s != nullptr; s = s->input) {
    if (s->kind == kind) return true;
  }
  return false;
}

// 0xFF stands for "not DDL". It lies outside both ranges below, and describe compares it with
// DdlOp values without testing the statement's kind first.
uint8_t op_of(const Statement& st) { return st.kind == StatementKind::ddl ? st.ddl.op : 0xFF; }

// These bounds are raw DdlOp numbers, as in the routine range below; renumbering that enum means
// changing both functions with it.
bool is_report_op(uint8_t op) { return op >= 26 && op <= 30; }
bool is_routine_op(uint8_t op) { return op >= 31 && op <= 35; }

}  // namespace

// The insert and DDL names come from tables elsewhere that may have no entry; the fallbacks keep
// the answer from being null, which describe relies on when it writes "op".
const char* statement_op_name(const Statement& st) {
  switch (st.kind) {
    case StatementKind::read: return "read";
    case StatementKind::change: return st.change_all ? "change/all" : "change";
    case StatementKind::remove: return st.delete_all ? "delete/all" : "delete";
    case StatementKind::into: return "into";
    case StatementKind::insert: {
      const char* name = insert_mode_name(st.insert_mode);
      return name != nullptr ? name : "insert";
    }
    case StatementKind::ddl: {
      const char* name = ddl_op_name(st.ddl.op);
      return name != nullptr ? name : "unknown";
    }
    default: return "unknown";
  }
}

namespace {

// One Describer serves the whole program. Its names buffer is reused from statement to statement,
// so describe clears it before each use.
struct Describer {
  DatabaseHandle& h;
  JsonWriter& w;
  NameSet names;

  const TableRecord* table_by_id(uint16_t id) { return schema_table_by_id(h.database.schema, id); }
  // An empty name answers null without a search, so a statement that carries no target name counts
  // as having no table.
  const TableRecord* table_by_name(const char* name) {
    return name[0] != 0 ? schema_table_by_name(h.database.schema, name) : nullptr;
  }

  // An id the schema does not know is written as null, so the value after a key is present in
  // either case.
  void write_table_name(uint16_t id) {
    const TableRecord* t = table_by_id(id);
    if (t == nullptr) {
      json_write_null(w);
    } else {
      json_write_string(w, t->name, strnlen(t->name, sizeof t->name));
    }
  }

  void write_name_or_null(const char* name, size_t room) {
    const size_t n = strnlen(name, room);
    if (n == 0) {
      json_write_null(w);
    } else {
      json_write_string(w, name, n);
    }
  }

  // Ordinary tables with a link column pointing at a listed table; with
  // `closure` the tables added are looked at in turn.
  void linked_from(TableSet* set, bool closure) {
    const Schema& schema = h.database.schema;
    // The bound is read anew on each pass, so tables appended below are visited in turn. If B
    // links to A and C links to B, starting from A gives A, B, C with closure and A, B without.
    // Cycles end because add refuses an id already in the set, and the set holds 64 at most.
    for (uint32_t at = 0; at < set->count; ++at) {
      if (!closure && at > 0) break;
      const uint16_t target = set->ids[at];
      for (uint32_t i = 0; i < schema.table_count; ++i) {
        const TableRecord& t = schema.tables[i];
        if (t.id == 0 || t.kind != kTableKindOrdinary) continue;
        for (uint16_t c = 0; c < t.column_count; ++c) {
          // One matching column is enough, hence the break. A table that links to itself adds
          // nothing, since its id is already in the set.
          if (t.columns[c].type == 0 && t.columns[c].link_target == target) {
            set->add(t.id);
            break;
          }
        }
      }
    }
  }

  // Starts at 1 because slot 0 holds the table the statement itself names; an empty set and a set
  // of one both give [].
  void write_tables_after_first(const TableSet& set) {
    json_begin_array(w);
    for (uint32_t i = 1; i < set.count; ++i) write_table_name(set.ids[i]);
    json_end_array(w);
  }

  // Writes one JSON object for a statement. A statement that did not resolve is still described,
  // from the names in its text where ids are missing; it then gets an empty "reads" and an "error"
  // with the name at fault. The target is worked out first, because the cascade and unlink lists
  // start from its id.
  void describe(Statement& st, uint32_t transaction, bool resolved, const ResolveResult& outcome) {
    const uint8_t op = op_of(st);
    const char* op_name = statement_op_name(st);
    // Both the name and the id must fail to find a table before an into counts as creating one.
    // That choice moves its class from "rows" to "schema" and makes "creates" true.
    const bool into_new = st.kind == StatementKind::into && table_by_name(st.target_name) == nullptr &&
                          (st.target_table <= 0 || table_by_id(static_cast<uint16_t>(st.target_table)) == nullptr);
    const char* klass = "read";
    switch (st.kind) {
      case StatementKind::read: klass = "read"; break;
      case StatementKind::change:
      case StatementKind::remove:
      case StatementKind::insert: klass = "rows"; break;
      case StatementKind::into: klass = into_new ? "schema" : "rows"; break;
      // A DDL op can have the class "read" as well; it then has no target, and a report or routine
      // op names its system table under "reads" instead.
      case StatementKind::ddl: klass = ddl_op_class(op) != nullptr ? ddl_op_class(op) : "schema"; break;
      default: klass = "read"; break;
    }
    const bool read_class = std::strcmp(klass, "read") == 0;
    json_begin_object(w);
    json_write_key(w, "op");
    json_write_string(w, op_name);
    json_write_key(w, "class");
    json_write_string(w, klass);
    json_write_key(w, "transaction");
    // Counted from 0, and shared by the statements that stand between two separators.
    json_write_int(w, transaction);

    // The table written: by id when resolution found one, else by name.
    uint16_t target_id = 0;
    // target_text is the fallback for a missing id, and target_room is the width of the field it
    // points into, since DDL names and the other names have different widths.
    const char* target_text = nullptr;
    size_t target_room = 0;
    const char* fixed_target = nullptr;
    if (!read_class) {
      // These ops write a system table whatever name they carry. target_id stays 0 for them, so no
      // cascade is computed.
      if (is_report_op(op)) {
        fixed_target = "_reports";
      } else if (is_routine_op(op)) {
        fixed_target = "_routines";
      } else if (st.kind == StatementKind::change || st.kind == StatementKind::remove) {
        // A change or delete writes the table its pipeline starts from, however many stages
        // follow.
        const ExprNode* source = source_of(st.pipeline);
        if (source != nullptr && source->table > 0) target_id = static_cast<uint16_t>(source->table);
        if (source != nullptr) {
          target_text = source->name;
          target_room = kNameBytes;
        }
      } else if (st.kind == StatementKind::into || st.kind == StatementKind::insert) {
        if (st.target_table > 0) target_id = static_cast<uint16_t>(st.target_table);
        target_text = st.target_name;
        target_room = kNameBytes;
      } else if (st.kind == StatementKind::ddl) {
        // A copy reads name and writes name2, so copying a to b gives target "b", creates true and
        // reads ["a"]. The new table is not looked up, which leaves target_id at 0 and the target
        // written by name.
        const char* name = op == static_cast<uint8_t>(DdlOp::table_copy) ? st.ddl.name2 : st.ddl.name;
        if (op != static_cast<uint8_t>(DdlOp::table_copy)) {
          const TableRecord* t = table_by_name(name);
          if (t != nullptr) target_id = t->id;
        }
        target_text = name;
        target_room = kDdlNameBytes;
      }
      // Without this an id the schema does not know would be written as null; clearing it lets the
      // name from the text be used.
      if (target_id != 0 && table_by_id(target_id) == nullptr) target_id = 0;
    }
    json_write_key(w, "target");
    if (fixed_target != nullptr) {
      json_write_string(w, fixed_target);
    } else if (target_id != 0) {
      write_table_name(target_id);
    } else if (target_text != nullptr) {
      write_name_or_null(target_text, target_room);
    } else {
      json_write_null(w);
    }
    if (op == static_cast<uint8_t>(DdlOp::table_rename)) {
      json_write_key(w, "new_name");
      write_name_or_null(st.ddl.name2, kDdlNameBytes);
    }
    json_write_key(w, "creates");
    json_write_bool(w, into_new || op == static_cast<uint8_t>(DdlOp::table_create) ||
                           op == static_cast<uint8_t>(DdlOp::table_copy));
    json_write_key(w, "all");
    json_write_bool(w, (st.kind == StatementKind::change && st.change_all) ||
                           (st.kind == StatementKind::remove && st.delete_all));
    const bool is_delete = st.kind == StatementKind::remove;
    if (is_delete) {
      json_write_key(w, "behavior");
      // A mode that is neither cascade nor detach is written as "restrict".
      json_write_string(w, st.delete_mode == static_cast<uint8_t>(DeleteMode::cascade)  ? "cascade"
                           : st.delete_mode == static_cast<uint8_t>(DeleteMode::detach) ? "detach"
                                                                                        : "restrict");
    }
    // The target takes slot 0, where linked_from starts and which the writer skips. With no target
    // id the set stays empty and "cascade_to" is [].
    TableSet cascade;
    if (target_id != 0) cascade.add(target_id);
    // A cascading delete follows links through table after table, so the closure is asked for; the
    // cascading drop below lists just the tables that link to the dropped one directly.
    if (target_id != 0 && is_delete && st.delete_mode == static_cast<uint8_t>(DeleteMode::cascade)) {
      linked_from(&cascade, true);
    } else if (target_id != 0 && op == static_cast<uint8_t>(DdlOp::table_drop_cascade)) {
      linked_from(&cascade, false);
    } else {
      cascade.count = cascade.count > 0 ? 1 : 0;
    }
    json_write_key(w, "cascade_to");
    write_tables_after_first(cascade);
    if (is_delete) {
      TableSet unlinks;
      if (target_id != 0) unlinks.add(target_id);
      // Detaching stops at the tables that point directly at the target, so no closure is taken.
      if (target_id != 0 && st.delete_mode == static_cast<uint8_t>(DeleteMode::detach)) linked_from(&unlinks, false);
      json_write_key(w, "unlinks");
      write_tables_after_first(unlinks);
    }
    json_write_key(w, "reads");
    json_begin_array(w);
    if (resolved) {
      if (read_class && is_report_op(op)) json_write_string(w, "_reports");
      if (read_class && is_routine_op(op)) json_write_string(w, "_routines");
      TableSet reads;
      // Slot 0 uses one of the 64 places, which leaves room for 63 tables.
      reads.add(0);  // a placeholder, so that write_tables_after_first can be shared
      if (op == static_cast<uint8_t>(DdlOp::table_copy)) {
        const TableRecord* t = table_by_name(st.ddl.name);
        if (t != nullptr) reads.add(t->id);
      }
      collect_read_tables(st.pipeline, &reads);
      // Written out instead of calling write_tables_after_first, because that opens an array of
      // its own and this one may already hold "_reports" or "_routines".
      for (uint32_t i = 1; i < reads.count; ++i) write_table_name(reads.ids[i]);
    }
    json_end_array(w);
    // Without memory for the names, "columns" and "group_keys" are left out of the object
    // altogether, so a reader does not take them for empty.
    if (names.ready()) {
      names.clear();
      collect_column_refs(st.pipeline, &names);
      // The columns these ops touch do not stand in the statement's expressions, so they are added
      // by hand. A rename gives name alone, report_list gives name, title and note, and the other
      // report ops add report_body; routines have kind in place of title.
      if (is_report_op(op) || is_routine_op(op)) {
        const bool report = is_report_op(op);
        add_column_name(&names, "", 0, "name", 4);
        const bool rename = op == static_cast<uint8_t>(report ? DdlOp::report_rename : DdlOp::routine_rename);
        if (!rename) {
          add_column_name(&names, "", 0, report ? "title" : "kind", report ? 5 : 4);
          add_column_name(&names, "", 0, "note", 4);
          const bool list = op == static_cast<uint8_t>(report ? DdlOp::report_list : DdlOp::routine_list);
          if (!list) add_column_name(&names, "", 0, report ? "report_body" : "routine_body", report ? 11 : 12);
        }
      }
      // An item gives both its own name and the columns its expression uses, as the x and y of x =
      // y + 1.
      for (uint16_t i = 0; i < st.item_count && st.items != nullptr; ++i) {
        add_column_name(&names, "", 0, st.items[i].name, strnlen(st.items[i].name, kNameBytes));
        collect_column_refs(st.items[i].expression, &names);
      }
      // Literal rows repeat the same names, so after the first row add_column_name mostly finds
      // them listed. Their values are not searched for column references.
      for (uint32_t r = 0; r < st.row_count && st.rows != nullptr; ++r) {
        for (uint16_t i = 0; i < st.rows[r].count && st.rows[r].items != nullptr; ++i) {
          add_column_name(&names, "", 0, st.rows[r].items[i].name, strnlen(st.rows[r].items[i].name, kNameBytes));
        }
      }
      json_write_key(w, "columns");
      json_begin_array(w);
      for (uint32_t i = 0; i < names.count; ++i) json_write_string(w, names.names[i], std::strlen(names.names[i]));
      json_end_array(w);
      // Present just when names were dropped; its absence means the list is complete as far as the
      // 128 limit goes.
      if (names.over) {
        json_write_key(w, "columns_over");
        json_write_bool(w, true);
      }
      // The columns are already in the JSON text, so the same buffer can now take the grouping
      // keys. The walk runs from the last stage back, so the keys of a later reduce come first.
      names.clear();
      for (const ExprNode* s = st.pipeline; s != nullptr; s = s->input) {
        if (s->kind == NodeKind::reduce) collect_list(s->group_keys, &names, 0);
      }
      json_write_key(w, "group_keys");
      json_begin_array(w);
      for (uint32_t i = 0; i < names.count; ++i) json_write_string(w, names.names[i], std::strlen(names.names[i]));
      json_end_array(w);
    }
    // For a change or delete the pipeline merely picks rows, so "all_columns" and "aggregated" are
    // both false for them. A read or into without show or reduce passes its columns through whole.
    const bool row_pipeline = st.kind == StatementKind::read || st.kind == StatementKind::into;
    const bool shows = pipeline_has(st.pipeline, NodeKind::show);
    const bool reduces = pipeline_has(st.pipeline, NodeKind::reduce);
    json_write_key(w, "all_columns");
    json_write_bool(w, (row_pipeline && !shows && !reduces) || op == static_cast<uint8_t>(DdlOp::table_copy));
    json_write_key(w, "aggregated");
    json_write_bool(w, row_pipeline && reduces);
    json_write_key(w, "resolved");
    json_write_bool(w, resolved);
    if (!resolved) {
      const uint32_t code = static_cast<uint32_t>(outcome.code);
      json_write_key(w, "error");
      // error_name is asked just for codes the catalogue knows; others become "unknown".
      json_write_string(w, is_known_error_code(code) ? error_name(outcome.code) : "unknown");
      json_write_key(w, "name");
      if (outcome.subject != nullptr && outcome.subject[0] != 0) {
        json_write_string(w, outcome.subject, std::strlen(outcome.subject));
      } else {
        json_write_null(w);
      }
    }
    json_end_object(w);
  }
};

}  // namespace

// Parses a statement, resolves it, describes it and frees it before going on to the next. A
// resolve failure stays inside that statement's object and the loop continues, while a parse
// failure ends the loop and puts an error text in the buffer in place of the JSON.
Outcome<int64_t> describe_json_impl(DatabaseHandle* handle, const char* text, int64_t length, char* buffer,
                                    int64_t capacity) {
  if (text == nullptr || buffer == nullptr || capacity < 2 || !handle_valid(handle)) {
    return Outcome<int64_t>{status_of(ErrorCode::invalid_argument), 0};
  }
  DatabaseHandle& h = *handle;
  // A negative length means the text ends at its NUL.
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  // Refused before statement_call_enter, so this return owes no statement_call_leave.
  if (read_held_on_thread(handle)) return Outcome<int64_t>{status_of(ErrorCode::wrong_state), 0};
  statement_call_enter(h);
  JsonWriter w;
  // One byte is kept back from the writer, so the NUL at buffer[w.len] fits even when the text
  // fills its room.
  json_writer_init(w, buffer, static_cast<uint64_t>(capacity) - 1);
  Describer describer{h, w, {}};
  // A failed allocation does not fail the call; the statements are then described without their
  // name lists.
  describer.names.names = static_cast<char(*)[kNameRoom]>(mem_alloc(sizeof(char[kNameRoom]) * kMaxNames));
  Outcome<int64_t> result{status_ok(), 0};
  json_begin_object(w);
  json_write_key(w, "statements");
  json_begin_array(w);
  Parser parser;
  parser_init(&parser, text, n);
  // in_transaction counts the statements since the last separator. For statement, separator,
  // separator, statement the second separator finds 0 and is ignored, so the statements get 0 and
  // 1 and the total is 2. A separator at the end adds no transaction either.
  uint32_t transaction = 0;
  uint32_t in_transaction = 0;
  uint32_t count = 0;
  bool failed = false;
  for (;;) {
    skip_newlines(&parser);
    if (parser.error_set) {
      failed = true;
      break;
    }
    if (parser.current.kind == LexTokenKind::end) break;
    if (parser.current.kind == LexTokenKind::separator) {
      if (in_transaction > 0) {
        ++transaction;
        in_transaction = 0;
      }
      parser_advance(&parser);
      continue;
    }
    // Cleared before parsing because free_statement also runs on a statement whose parse stopped
    // halfway.
    Statement statement{};
    if (!parse_statement(&parser, &statement) || parser.error_set || !check_statement_line_end(&parser, &statement)) {
      free_statement(&statement);
      failed = true;
      break;
    }
    ResolveResult outcome;
    // The code goes into outcome for the description; it does not set failed.
    const bool resolved = prepare_resolved_statement(&h, &statement, &outcome) >= 0;
    describer.describe(statement, transaction, resolved, outcome);
    free_statement(&statement);
    ++in_transaction;
    ++count;
  }
  mem_free(describer.names.names);
  if (failed) {
    // A parse can fail without the parser holding a code; the call then answers internal_error, so
    // a failure does not come back as none.
    const ErrorCode code = parser.error_code != ErrorCode::none ? parser.error_code : ErrorCode::internal_error;
    // Overwrites the JSON begun in the same buffer.
    format_parse_error(buffer, static_cast<size_t>(capacity), "parse error", &parser, text, n);
    h.last_error = static_cast<int32_t>(code);
    result = Outcome<int64_t>{status_of(code), 0};
  } else {
    json_end_array(w);
    json_write_key(w, "count");
    json_write_int(w, count);
    json_write_key(w, "transactions");
    // The last group counts when it holds a statement; after a closing separator it is empty and
    // transaction is already the total.
    json_write_int(w, count == 0 ? 0 : (in_transaction > 0 ? transaction + 1 : transaction));
    json_end_object(w);
    // Overflow is tested once, after the whole text is written. The buffer is then emptied, so a
    // cut JSON text is not taken for a complete one.
    if (w.overflow != 0) {
      buffer[0] = 0;
      h.last_error = static_cast<int32_t>(ErrorCode::buffer_too_small);
      result = Outcome<int64_t>{status_of(ErrorCode::buffer_too_small), 0};
    } else {
      buffer[w.len] = 0;
      h.last_error = 0;
      result = Outcome<int64_t>{status_ok(), static_cast<int64_t>(w.len)};
    }
  }
  // Both the failed and the finished path come through here, which pairs the statement_call_enter
  // above.
  statement_call_leave(h);
  return result;
}

}  // namespace zeq
