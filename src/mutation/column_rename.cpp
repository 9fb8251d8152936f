/*
 * Renames one column and carries the new name to whatever is keyed by it or mentions it. The DDL
 * entry copies the table name and the stored old spelling out of the schema, changes the record,
 * then goes on to the _captions rows, the _computed row, the formula texts and last the index
 * marks. The formula pass has to follow the record and the _computed row, because it looks each
 * formula up by the name the schema holds at that moment. The first failing step returns its
 * status at once, with the earlier steps left done.
 */
#include "mutation/column_rename.h"

#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "mutation/index_marks.h"
#include "mutation/rename_in_text.h"
#include "schema/schema.h"
#include "systables/colors_captions.h"
#include "systables/computed_table.h"
#include "table/page_buffer.h"

namespace zeq {
namespace {

// Most bytes a rewritten formula may have. A text of exactly 8190 bytes still fits but gets no
// NUL, so readers go by the returned length.
constexpr uint32_t kFormulaCapacity = 8190;

// At least one byte must stand before the suffix: "a_link" (6 bytes) passes, a bare "_link" (5
// bytes) does not.
bool ends_with_link(const char* name, uint16_t length) {
  return length >= 6 && std::memcmp(name + length - 5, "_link", 5) == 0;
}

// A 64-byte name field may be full with no NUL in it; the zeroed 65th byte ends the copy.
void copy_name(const char* field, char (&out)[65]) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, field, fixed_field_length(field, 64));
}

// The id column of the table system, whatever spelling designates it.
bool is_id_name(const char* name) { return name != nullptr && ascii_fold_equal(name, "id"); }

// A system table of the database with its row map, or id 0 when the
// database has none.
Outcome<TableRowMap*> system_table(Database& db, const char* name, uint16_t* id) {
  *id = 0;
  const TableRecord* t = schema_table_by_name(db.schema, name);
  // A table of this name that is not of the system kind counts as absent. The status is then ok
  // with a null map, so callers must test the id before they use the map.
  if (t == nullptr || t->kind != kTableKindSystem) return Outcome<TableRowMap*>{status_ok(), nullptr};
  *id = t->id;
  return system_rowmap(db, t->id);
}

}  // namespace

Status rename_column(Schema& schema, const char* table_name, const char* old_name, const char* new_name) {
  // Counted before any check, so a refused rename moves the version too.
  ++schema.version;
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  TableRecord* table = schema_table_by_name(schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (is_id_name(old_name)) {
    set_thread_last_error(ErrorCode::invalid_argument, "%s",
                          "the id column's name is fixed - to keep its values as data: table/extend t [id_: number], "
                          "change/all t [id_: to-number(id)], table/remove t [id]");
    return status_of(ErrorCode::invalid_argument);
  }
  char normal[65] = {};
  uint16_t normal_length = 0;
  const bool ordinary = table->kind != kTableKindJunction && table->kind != kTableKindSystem;
  // A name that fails here is reported only after the id rule and the column lookup, so those
  // errors come first.
  const bool normalised = new_name != nullptr && normalize_table_name_into(new_name, normal, &normal_length).ok();
  if (is_id_name(new_name) || (normalised && ordinary && std::strcmp(normal, "id") == 0)) {
    set_thread_last_error(ErrorCode::invalid_argument, "%s",
                          "no column becomes id by a rename - a table gets its id with table/extend t [id: number "
                          "[autoincrement]]");
    return status_of(ErrorCode::invalid_argument);
  }
  const ColumnLookup found = find_column_by_name(*table, old_name);
  if (!found.found) return status_of(ErrorCode::column_not_found);
  if (new_name == nullptr || new_name[0] == '\0') return status_of(ErrorCode::invalid_value);
  // Junction and system tables keep their names as written.
  const char* stored = ordinary ? normal : new_name;
  // Must come before `stored` is read: after a failed normalisation `normal` is not a usable name.
  if (ordinary && !normalised) return status_of(ErrorCode::invalid_value);
  if (!ordinary && std::strlen(new_name) > 64) return status_of(ErrorCode::invalid_value);
  // The column itself is still in the table under its old name, so a rename to that same name ends
  // here as well.
  if (table_has_column(*table, stored)) return status_of(ErrorCode::already_exists);
  ColumnRecord& column = table->columns[found.index];
  // The two sides must agree: a link renamed to "owner" is refused, and so is a number column
  // renamed to "total_link".
  if (ordinary && (column.type == code_of(ColumnType::link)) != ends_with_link(normal, normal_length)) {
    return status_of(ErrorCode::link_suffix);
  }
  // The table keeps its sort column by name, so the match has to be made before the old name is
  // overwritten; afterwards the sort column would name nothing.
  const bool was_sort = ascii_fold_equal(table->sort_column, fixed_field_length(table->sort_column, 64), column.name,
                                         fixed_field_length(column.name, 64));
  Status s = ordinary ? normalize_table_name(column.name, stored) : store_plain_column_name(column.name, stored);
  if (!s.ok()) return s;
  if (was_sort) std::memcpy(table->sort_column, column.name, sizeof table->sort_column);
  return status_ok();
}

int32_t replace_identifier_in_formula(const char* formula, uint32_t length, const char* old_name, const char* new_name,
                                      char* out, uint32_t capacity, uint32_t* replaced) {
  *replaced = 0;
  RenamedText renamed = rename_column_in_text(formula, length, old_name, new_name);
  if (!renamed.status.ok()) return -1;
  // A null text with an ok status means that nothing was renamed: the formula is copied as it was
  // and *replaced stays 0. Any change gives 1.
  const char* text = renamed.text != nullptr ? renamed.text : formula;
  const uint32_t n = renamed.text != nullptr ? renamed.length : length;
  const bool fits = n <= capacity;
  if (fits) {
    std::memcpy(out, text, n);
    if (n < capacity) out[n] = '\0';
    *replaced = renamed.text != nullptr ? 1 : 0;
  }
  mem_free(renamed.text);
  return fits ? static_cast<int32_t>(n) : -1;
}

Status rename_column_in_formulas(Database& db, const char* table_name, const char* old_name, const char* new_name) {
  if (table_name == nullptr) return status_ok();
  const TableRecord* table = schema_table_by_name(db.schema, table_name);
  if (table == nullptr) return status_ok();
  const uint16_t owner = table->id;
  uint16_t computed_id = 0;
  Outcome<TableRowMap*> map = system_table(db, "_computed", &computed_id);
  if (!map.status.ok()) return map.status;
  if (computed_id == 0) return status_ok();
  PageBuffer page;
  auto* rewritten = static_cast<char*>(mem_alloc(kFormulaCapacity + 2));
  // Frees the buffer on each return below, including the one where only the page was refused.
  struct Freer {
    char* p;
    ~Freer() { mem_free(p); }
  } freer{rewritten};
  if (!page.ok() || rewritten == nullptr) return status_of(ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(db);
  for (uint16_t c = 0;; ++c) {
    // The record is looked up again by id for each column, so no pointer into the schema is held
    // across the reads and writes of _computed.
    table = schema_table_by_id(db.schema, owner);
    if (table == nullptr || c >= table->column_count) break;
    if ((table->columns[c].flags & kColumnFlagComputed) == 0) continue;
    char name[65];
    copy_name(table->columns[c].name, name);
    const ComputedRead read = computed_read(store, *map.value, computed_id, owner, name, page.data());
    if (!read.status.ok() || !read.found || read.formula_length == 0) continue;
    uint32_t replaced = 0;
    const int32_t n = replace_identifier_in_formula(reinterpret_cast<const char*>(read.formula), read.formula_length,
                                                    old_name, new_name, rewritten, kFormulaCapacity, &replaced);
    if (n < 0) return status_of(ErrorCode::too_large);
    // Formulas that do not mention the old name are not written back.
    if (replaced == 0) continue;
    const uint8_t stored = read.stored ? 1 : 0;
    Status s = computed_write(store, *map.value, computed_id, owner, name, reinterpret_cast<const uint8_t*>(rewritten),
                              static_cast<uint32_t>(n), stored);
    if (!s.ok()) return s;
  }
  return status_ok();
}

Status ddl_column_rename(Database& db, const DdlPayload& payload) {
  const TableRecord* table = schema_table_by_name(db.schema, payload.name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  // The id and the copied name outlast the rename; the record pointer is fetched again after it.
  const uint16_t table_id = table->id;
  char table_name[65];
  copy_name(table->name, table_name);
  char old_name[65] = {};
  const ColumnLookup found = find_column_by_name(*table, payload.column);
  // The stored spelling: the system tables key their rows by it.
  if (found.found) copy_name(table->columns[found.index].name, old_name);
  Status s = rename_column(db.schema, table_name, payload.column, payload.new_column);
  if (!s.ok()) return s;
  table = schema_table_by_id(db.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  char new_name[65];
  // The index found before the rename still holds, since a rename changes the name and not the
  // position. Reading it back gives the spelling that was stored, not the one in the payload.
  copy_name(table->columns[found.index].name, new_name);
  uint16_t captions_id = 0;
  Outcome<TableRowMap*> captions = system_table(db, "_captions", &captions_id);
  if (!captions.status.ok()) return captions.status;
  if (captions_id != 0) {
    Outcome<uint32_t> moved = captions_rename_column(system_store(db), *captions.value, captions_id, table_name,
                                                     old_name, new_name);
    if (!moved.status.ok()) return moved.status;
  }
  uint16_t computed_id = 0;
  Outcome<TableRowMap*> computed = system_table(db, "_computed", &computed_id);
  if (!computed.status.ok()) return computed.status;
  if (computed_id != 0) {
    s = computed_rename_column(system_store(db), *computed.value, computed_id, table_id, old_name, new_name);
    if (!s.ok()) return s;
  }
  // Renaming computed "total" to "sum" makes this pass look for a row named "sum", which exists
  // only once computed_rename_column has run.
  s = rename_column_in_formulas(db, table_name, old_name, new_name);
  if (!s.ok()) return s;
  return index_marks_rename_column(db, table_name, old_name, new_name);
}

}  // namespace zeq
