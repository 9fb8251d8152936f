/*
 * Extends a table in two phases. The first sorts each definition into a Mark and compiles each
 * formula against the table as it will be, adding nothing. The second adds the columns and links,
 * sets the id rule and then applies notes, decimals, sections, formulas and the unique group. The
 * marks of the first phase steer the second, so both loops must use the same definition index. The
 * row map and the table record are looked up again during the changes, as earlier pointers may no
 * longer hold.
 */
#include "mutation/table_extend.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/expr_node.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "database/column_add.h"
#include "mutation/computed_formula.h"
#include "mutation/table_create.h"
#include "mutation/table_sections.h"
#include "mutation/unique_junctions.h"
#include "schema/schema.h"
#include "table/id_rules.h"

namespace zeq {

namespace {

constexpr uint8_t kNumberWord = 0;
constexpr uint8_t kLinkWord = 12;
constexpr uint8_t kComputedFlag = 0x20;

// add makes a new column. attribute changes only the comment, tag or decimals of an existing one.
// id_switch changes the rule of an existing id column. plain_id adds an id without autoincrement
// to a table with no live rows.
enum class Mark : uint8_t { add, attribute, id_switch, plain_id };

Status refuse(ErrorCode code, const char* text) {
  set_thread_last_error(code, "%s", text);
  return status_of(code);
}

bool is_id_name(const char* name) { return std::strcmp(name, "id") == 0; }

bool word_matches(uint8_t word, uint8_t stored) {
  // Text has four stored codes, 4 to 7, while storage_type_of_word gives only 4; plain equality
  // would refuse a text column stored as 6.
  if (word == 2) return stored >= 4 && stored <= 7;
  return storage_type_of_word(word) == stored;
}

// How one definition meets the table; a refusal sets its message.
Status classify(const TableRecord& table, const TableRowMap& rowmap, const ColumnDef& d, Mark* mark) {
  const ColumnLookup existing = find_column_by_name(table, d.name);
  if (existing.found) {
    const ColumnRecord& column = table.columns[existing.index];
    // autoincrement is left out of this test on purpose of the switch: on an existing id, both
    // forms, with and without it, lead to id_switch, and the flag later picks the rule.
    const bool plain = d.flags == 0 && d.decimals == 0 && d.decimals_none == 0 && d.max_links == 0 &&
                       d.tag[0] == '\0' && d.note[0] == '\0' && d.formula.text == nullptr;
    if (is_id_name(d.name) && d.type == kNumberWord && plain) {
      if (column.type != code_of(ColumnType::number)) {
        return refuse(ErrorCode::type_conflict, "the id column is not a number");
      }
      *mark = Mark::id_switch;
      return status_ok();
    }
    // With nothing to change, the definition is just a second column of the same name. has_note is
    // tested and not the note's text, so a note written as empty still counts as a change.
    if (d.decimals == 0 && d.decimals_none == 0 && d.tag[0] == '\0' && d.has_note == 0) {
      return status_of(ErrorCode::column_exists);
    }
    // These properties cannot be changed on an existing column, so one of them refuses the
    // definition even when a valid note stands beside it.
    if (d.flags != 0 || d.autoincrement != 0 || d.max_links != 0 || d.formula.text != nullptr) {
      return status_of(ErrorCode::column_exists);
    }
    if (!word_matches(d.type, column.type)) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "%s is %s: write its own type to change its comment, tag or places - the type is not changed",
                    d.name, storage_type_name(column.type));
      return refuse(ErrorCode::type_conflict, text);
    }
    if ((d.decimals != 0 || d.decimals_none != 0) &&
        (column.type != code_of(ColumnType::number) || name_equal(column.name, "id"))) {
      return refuse(ErrorCode::type_conflict, "[decimals: N] is only valid on a number column other than id");
    }
    *mark = Mark::attribute;
    return status_ok();
  }
  *mark = Mark::add;
  // An id with autoincrement stays add, since its rows can be numbered. Without it, 3 live rows
  // are enough to refuse; deleted rows do not count.
  if (is_id_name(d.name) && d.autoincrement == 0 && d.type == kNumberWord) {
    const uint64_t live = rowmap_count_live(rowmap);
    if (live > 0) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "%llu row(s) would have no id and no way to get one: write [autoincrement] (the rows get 1..N) "
                    "or add the id while the table is empty",
                    static_cast<unsigned long long>(live));
      return refuse(ErrorCode::id_rows_unnumbered, text);
    }
    *mark = Mark::plain_id;
  }
  return status_ok();
}

// Every formula of the statement, against the table as it will be.
Status check_formulas(const TableRecord& table, const DdlPayload& payload) {
  const uint16_t n = payload.column_def_count;
  if (n == 0) return status_ok();
  // Each definition gets an entry, links included, at its own index. A formula can therefore name
  // a column that the same statement adds, even one written after it.
  auto* columns = static_cast<ExtendColumn*>(mem_alloc(uint64_t{n} * sizeof(ExtendColumn)));
  if (columns == nullptr) return status_of(ErrorCode::out_of_memory);
  for (uint16_t i = 0; i < n; ++i) {
    const ColumnDef& d = payload.columns[i];
    columns[i].definition = &d;
    columns[i].storage = storage_type_of_word(d.type);
    columns[i].computed = d.formula.text != nullptr ? 1 : 0;
  }
  Status s = status_ok();
  // A failure ends the loop instead of returning, so the array is freed at one place.
  for (uint16_t i = 0; i < n && s.ok(); ++i) {
    const ColumnDef& d = payload.columns[i];
    if (d.formula.text == nullptr) continue;
    s = check_formula_on_extended_table(table, columns, n, i, columns[i].storage, d.formula.text, d.formula.length);
  }
  mem_free(columns);
  return s;
}

}  // namespace

const char* storage_type_name(uint8_t code) {
  // The position is the storage code, so entries cannot be reordered: 0 is a link, 4 to 7 are
  // text, 14 is a blob.
  static constexpr const char* kNames[] = {"link",          "number",        "big_number",   "bool",      "text",
                                           "text",          "text",          "text",         "date",      "time",
                                           "datetime",      "datetime/ms",   "datetime/ns",  "geo-point", "blob",
                                           "vector_f16_4k", "vector_f32_2k", "vector_f32_4k"};
  return code < std::size(kNames) ? kNames[code] : "?";
}

// Compiles the formula against a scratch copy of the columns with the new ones appended, then
// throws the tree away; only the outcome matters, and the real table is not touched.
Status check_formula_on_extended_table(const TableRecord& table, const ExtendColumn* columns, uint16_t count,
                                       uint16_t position, uint8_t storage, const char* formula, uint32_t length) {
  // With 5 columns in the table and 3 new ones the total is 8, and the formula at position 1
  // belongs to column 6.
  const uint32_t total = uint32_t{table.column_count} + count;
  auto* scratch = static_cast<ColumnRecord*>(mem_alloc(uint64_t{total} * sizeof(ColumnRecord)));
  if (scratch == nullptr) return status_of(ErrorCode::out_of_memory);
  // Zeroed first, because the loop fills only the name, type and flags of the new columns.
  std::memset(scratch, 0, uint64_t{total} * sizeof(ColumnRecord));
  if (table.column_count > 0) std::memcpy(scratch, table.columns, uint64_t{table.column_count} * sizeof(ColumnRecord));
  for (uint16_t i = 0; i < count; ++i) {
    ColumnRecord& c = scratch[table.column_count + i];
    char name[65] = {};
    uint16_t name_length = 0;
    Status s = normalize_table_name_into(columns[i].definition->name, name, &name_length);
    if (!s.ok()) {
      mem_free(scratch);
      return s;
    }
    // The name field can be filled to its end without a terminator. The clamp keeps the copy
    // inside it, and a shorter name is followed by the zeros set above.
    std::memcpy(c.name, name, name_length > sizeof c.name ? sizeof c.name : name_length);
    c.type = columns[i].storage;
    c.flags = columns[i].computed != 0 ? kComputedFlag : 0;
  }
  // A shallow copy: only the column pointer and the count are replaced, everything else is shared
  // with the real record.
  TableRecord extended = table;
  extended.columns = scratch;
  extended.column_count = static_cast<uint16_t>(total);
  Outcome<ExprNode*> tree = compile_computed_formula(extended, static_cast<uint16_t>(table.column_count + position),
                                                     storage, formula, length);
  // Freed before the status is read, so success and failure both release it. The tree is freed
  // after the columns and so must not need them.
  mem_free(scratch);
  if (!tree.status.ok()) return tree.status;
  free_expr_tree(tree.value);
  return status_ok();
}

Status ddl_table_extend(Database& database, const DdlPayload& payload) {
  TableRecord* table = schema_table_by_name(database.schema, payload.name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const uint16_t table_id = table->id;
  Outcome<TableRowMap*> map = database_rowmap(database, table_id);
  if (!map.status.ok() || map.value == nullptr) return status_of(ErrorCode::out_of_memory);
  // marks below has room for this many entries, so the check must come before the loop. Link
  // definitions count here too, unlike in table/create.
  if (payload.column_def_count > kMaxCreateDefinitions) return status_of(ErrorCode::too_many_columns);
  char name[65] = {};
  std::memcpy(name, table->name, fixed_field_length(table->name, 64));

  Mark marks[kMaxCreateDefinitions];
  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    const ColumnDef& d = payload.columns[i];
    if (storage_type_of_word(d.type) == 0xFF) return status_of(ErrorCode::invalid_argument);
    Status s = classify(*table, *map.value, d, &marks[i]);
    if (!s.ok()) return s;
  }
  // The last check before the first change to the table: a formula that does not compile stops the
  // statement with no column added.
  Status s = check_formulas(*table, payload);
  if (!s.ok()) return s;

  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    if (marks[i] == Mark::attribute || marks[i] == Mark::id_switch) continue;
    const ColumnDef& d = payload.columns[i];
    if (d.type == kLinkWord) {
      const TableRecord* target = schema_table_by_name(database.schema, d.link_table);
      if (target == nullptr) return status_of(ErrorCode::table_not_found);
      s = schema_add_link_junction(database.schema, name, d.name, target->id, d.max_links);
    } else {
      // The table's row map again: a link's junction may have moved the cache.
      map = database_rowmap(database, table_id);
      if (!map.status.ok() || map.value == nullptr) return status_of(ErrorCode::out_of_memory);
      const uint8_t flags = static_cast<uint8_t>(d.flags | (d.formula.text != nullptr ? kComputedFlag : 0));
      s = add_column(database, *map.value, name, d.name, storage_type_of_word(d.type), flags, nullptr, nullptr);
    }
    if (!s.ok()) return s;
  }

  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    const ColumnDef& d = payload.columns[i];
    if (marks[i] == Mark::attribute) continue;
    // On an existing id, "id: number" switches to the manual rule and the autoincrement form to
    // the automatic one. The loop stops after the first definition that sets a rule.
    const bool sets_rule = d.autoincrement != 0 || marks[i] == Mark::plain_id || marks[i] == Mark::id_switch;
    if (!sets_rule) continue;
    map = database_rowmap(database, table_id);
    if (!map.status.ok() || map.value == nullptr) return status_of(ErrorCode::out_of_memory);
    TableRecord* current = schema_table_by_id(database.schema, table_id);
    if (current == nullptr) return status_of(ErrorCode::table_not_found);
    // A newly added id starts counting at 1. A switch keeps the stored counter, so numbering does
    // not start over.
    if (marks[i] != Mark::id_switch) current->next_id = 1;
    s = set_table_id_mode(database.file, database.header, database.catalog, database.schema, *map.value, table_id,
                          d.autoincrement != 0 ? kIdRuleAuto : kIdRuleManual);
    if (!s.ok()) return s;
    break;
  }

  // Has to follow the loop above, which puts next_id to 1 for a new id and would undo a starting
  // number set before it.
  s = apply_autoincrement_from(database, table_id, payload);
  if (s.ok()) s = apply_column_notes(database, name, payload);
  // has_note decides here, not the text as in table/create, so a comment written as empty also
  // reaches the step.
  if (s.ok() && payload.has_note == 1) s = apply_table_comment(database, name, payload);
  if (s.ok()) s = apply_column_decimals(database, name, payload);
  if (s.ok()) s = apply_table_sections(database, name, payload);
  if (s.ok()) s = register_new_computed_columns(database, name, payload);
  if (s.ok()) s = apply_unique_section(database, name, payload, true);
  return s;
}

}  // namespace zeq
