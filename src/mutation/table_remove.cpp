/*
 * Drops the listed columns from a table one at a time, after a check over the whole list that can
 * refuse before any column is touched. The check notes the listed stored columns as bits of a
 * mask, then recompiles the formulas of the computed columns that stay, read from _computed, and
 * looks for a masked column in each. The drop loop finishes one column, with its caption row,
 * formula row and index marks, before it turns to the next name. Table and column are looked up
 * again in each round, because a drop changes the schema.
 */
#include "mutation/table_remove.h"

#include <cstring>

#include "core/memory.h"
#include "database/system_tables.h"
#include "core/expr_node.h"
#include "core/text_fold.h"
#include "mutation/column_drop.h"
#include "mutation/computed_formula.h"
#include "mutation/index_marks.h"
#include "mutation/link_column_drop.h"
#include "schema/schema.h"
#include "systables/colors_captions.h"
#include "systables/computed_table.h"
#include "table/page_buffer.h"

namespace zeq {
namespace {

// A name may fill all 64 bytes of its field without a terminator; the 65th byte, zeroed first,
// ends the copy.
void copy_name(const char* field, char (&out)[65]) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, field, fixed_field_length(field, 64));
}

bool listed(const DdlPayload& payload, const char* column_name) {
  for (uint16_t i = 0; i < payload.removed_count && payload.removed != nullptr; ++i) {
    if (name_equal(column_name, payload.removed[i])) return true;
  }
  return false;
}

// A system table of the database with its row map, or id 0 when the
// database has none.
Outcome<TableRowMap*> system_table(Database& db, const char* name, uint16_t* id) {
  *id = 0;
  const TableRecord* t = schema_table_by_name(db.schema, name);
  if (t == nullptr || t->kind != kTableKindSystem) return Outcome<TableRowMap*>{status_ok(), nullptr};
  *id = t->id;
  return system_rowmap(db, t->id);
}

}  // namespace

Status check_remove_against_formulas(Database& db, const DdlPayload& payload) {
  const TableRecord* table = schema_table_by_name(db.schema, payload.name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const uint16_t owner = table->id;
  uint64_t mask = 0;
  for (uint16_t c = 0; c < table->column_count && c < 64; ++c) {
    const ColumnRecord& column = table->columns[c];
    // Only stored columns set a bit. With id, a and b at 0, 1 and 2, a stored, b computed and both
    // listed, the mask is 2.
    if ((column.flags & kColumnFlagComputed) == 0 && listed(payload, column.name)) mask |= uint64_t{1} << c;
  }
  // With no stored column going, no formula can lose an input, so _computed is not opened.
  if (mask == 0) return status_ok();
  uint16_t computed_id = 0;
  Outcome<TableRowMap*> map = system_table(db, "_computed", &computed_id);
  if (!map.status.ok()) return map.status;
  if (computed_id == 0) return status_ok();
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(db);
  for (uint16_t c = 0; c < table->column_count; ++c) {
    const ColumnRecord& column = table->columns[c];
    // A computed column that is itself listed may read a listed column: price and a total computed
    // from it can go in one statement.
    if ((column.flags & kColumnFlagComputed) == 0 || listed(payload, column.name)) continue;
    char name[65];
    copy_name(column.name, name);
    const ComputedRead read = computed_read(store, *map.value, computed_id, owner, name, page.data());
    if (!read.status.ok() || !read.found || read.formula_length == 0) continue;
    Outcome<ExprNode*> tree = compile_computed_formula(*table, c, column.type,
                                                       reinterpret_cast<const char*>(read.formula),
                                                       read.formula_length);
    // A formula that no longer compiles reads nothing that could go.
    if (!tree.status.ok()) {
      // The failed compile may have left its message as the thread's last error; it must not
      // linger when the statement goes on.
      clear_thread_last_error();
      continue;
    }
    bool reads = false;
    for (uint16_t m = 0; m < 64 && !reads; ++m) reads = ((mask >> m) & 1) != 0 && formula_uses_column(tree.value, m);
    // The tree belongs to this loop and is freed before the result is acted on, so the refusal
    // does not leak it.
    free_expr_tree(tree.value);
    if (reads) return status_of(ErrorCode::wrong_state);
  }
  return status_ok();
}

Status ddl_table_remove(Database& db, const DdlPayload& payload, ProgressCheck progress, void* context) {
  const TableRecord* table = schema_table_by_name(db.schema, payload.name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const uint16_t table_id = table->id;
  char table_name[65];
  copy_name(table->name, table_name);
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
  if (!rowmap.status.ok() || rowmap.value == nullptr) return status_of(ErrorCode::out_of_memory);
  // Must come before the first drop: the check looks the listed names up in the table as it still
  // is.
  Status s = check_remove_against_formulas(db, payload);
  if (!s.ok()) return s;
  for (uint16_t i = 0; i < payload.removed_count && payload.removed != nullptr; ++i) {
    // The id stays valid across rounds, while a record pointer taken before the last drop may not.
    table = schema_table_by_id(db.schema, table_id);
    if (table == nullptr) return status_of(ErrorCode::table_not_found);
    const ColumnLookup found = find_column_by_name(*table, payload.removed[i]);
    // For a list of a, a the first round drops a and the second ends here, with the first drop
    // already made.
    if (!found.found) return status_of(ErrorCode::column_not_found);
    char column_name[65];
    // The name and the type are read before the drop, since the record is gone afterwards and the
    // later steps still need the stored name.
    copy_name(table->columns[found.index].name, column_name);
    const bool link = table->columns[found.index].type == code_of(ColumnType::link);
    rowmap = database_rowmap(db, table_id);
    if (!rowmap.status.ok() || rowmap.value == nullptr) return status_of(ErrorCode::out_of_memory);
    s = link ? drop_link_column(db, *rowmap.value, table_name, column_name)
             : drop_column(db, *rowmap.value, table_name, column_name, progress, context);
    if (!s.ok()) return s;
    uint16_t captions_id = 0;
    Outcome<TableRowMap*> captions = system_table(db, "_captions", &captions_id);
    if (!captions.status.ok()) return captions.status;
    // Id 0 means the database has no such system table, so there is no row to delete.
    if (captions_id != 0) {
      s = captions_delete(system_store(db), *captions.value, captions_id, table_name, column_name);
      if (!s.ok()) return s;
    }
    uint16_t computed_id = 0;
    Outcome<TableRowMap*> computed = system_table(db, "_computed", &computed_id);
    if (!computed.status.ok()) return computed.status;
    if (computed_id != 0) {
      // Formula rows are keyed by table id and column name, caption rows by table name and column
      // name.
      s = computed_delete(system_store(db), *computed.value, computed_id, table_id, column_name);
      if (!s.ok()) return s;
    }
    // A mark of a column that is gone would outlive it in the schema text.
    s = index_marks_drop_column(db, table_name, column_name);
    if (!s.ok()) return s;
  }
  return status_ok();
}

}  // namespace zeq
