/*
 * Renames a table and carries the new name into the places that refer to tables by name.
 * ddl_table_rename makes its own refusals first, then changes the schema through
 * schema_rename_table, and only then updates grants, captions, index marks and colour rule, each
 * step running only if the one before succeeded. schema_rename_table also works alone; it repeats
 * the check against table names but does not look at views.
 */
#include "mutation/table_rename.h"

#include <cstring>

#include "core/text_fold.h"
#include "database/system_tables.h"
#include "mutation/colors_upkeep.h"
#include "mutation/grants_upkeep.h"
#include "mutation/index_marks.h"
#include "schema/schema.h"
#include "systables/colors_captions.h"
#include "systables/views_queries.h"
#include "table/page_buffer.h"

namespace zeq {
namespace {

// Compared as the name will be stored: the prefix is the query spills'.
bool spill_name(const char* name) { return strnlen(name, 5) == 5 && ascii_fold_equal(name, 5, "tmpq-", 5); }

// The scan does not leave out the table being renamed, so a new name that normalises to the
// current one counts as taken.
bool name_taken(const Schema& schema, const char* normalised) {
  for (uint16_t t = 0; t < schema.table_count; ++t) {
    if (name_equal(schema.tables[t].name, normalised)) return true;
  }
  return false;
}

// Views are rows of _views, not entries in the schema's table list, so name_taken cannot see them.
// A database without _views has no view to collide with.
Status view_takes_name(Database& database, const char* normalised, uint16_t length) {
  const TableRecord* views = schema_table_by_name(database.schema, "_views");
  if (views == nullptr || views->kind != kTableKindSystem) return status_ok();
  const uint16_t id = views->id;
  Outcome<TableRowMap*> rowmap = system_rowmap(database, id);
  if (!rowmap.status.ok()) return rowmap.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  Outcome<uint64_t> found = views_find_row(system_store(database), *rowmap.value, id, normalised, length, page.data());
  // The sense is turned round here: a row found means the name is in use, not_found is the good
  // outcome, and another code is a real failure that goes up unchanged.
  if (found.status.ok()) return status_of(ErrorCode::already_exists);
  return found.status.code == ErrorCode::not_found ? status_ok() : found.status;
}

Status rename_captions(Database& database, const char* old_name, const char* new_name) {
  const TableRecord* captions = schema_table_by_name(database.schema, "_captions");
  // Without a _captions table there are no captions to carry over, which counts as success.
  if (captions == nullptr || captions->kind != kTableKindSystem) return status_ok();
  const uint16_t id = captions->id;
  Outcome<TableRowMap*> rowmap = system_rowmap(database, id);
  if (!rowmap.status.ok()) return rowmap.status;
  return captions_rename_table(system_store(database), *rowmap.value, id, old_name, new_name).status;
}

}  // namespace

Status schema_rename_table(Schema& schema, const char* old_name, const char* new_name) {
  if (old_name == nullptr) return status_of(ErrorCode::table_not_found);
  TableRecord* table = schema_table_by_name(schema, old_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (new_name == nullptr) return status_ok();
  char normalised[65];
  uint16_t length = 0;
  Status s = normalize_table_name_into(new_name, normalised, &length);
  if (!s.ok()) return s;
  if (name_taken(schema, normalised)) return status_of(ErrorCode::already_exists);
  s = normalize_table_name(table->name, normalised);
  // The version moves only when the name was written; a refusal or a null new name leaves it
  // alone.
  if (s.ok()) ++schema.version;
  return s;
}

Status ddl_table_rename(Database& database, const DdlPayload& payload) {
  if (spill_name(payload.name) || spill_name(payload.name2)) return status_of(ErrorCode::invalid_argument);
  TableRecord* table = schema_table_by_name(database.schema, payload.name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  // The copy is needed because schema_rename_table overwrites this field, while the steps after it
  // still search by the old name.
  char old_name[65] = {};
  std::memcpy(old_name, table->name, fixed_field_length(table->name, 64));
  if (table->kind != kTableKindOrdinary) {
    // System tables are found by their names and junction tables named
    // after their links: a new name would orphan their rows.
    set_thread_last_error(ErrorCode::invalid_argument, "table/rename: %s is named by the engine - it keeps its name",
                          old_name);
    return status_of(ErrorCode::invalid_argument);
  }
  char new_name[65];
  uint16_t length = 0;
  Status s = normalize_table_name_into(payload.name2, new_name, &length);
  // Whatever code the normalising gives, the statement reports invalid_value; schema_rename_table
  // passes the code on as it is.
  if (!s.ok()) return status_of(ErrorCode::invalid_value);
  if (name_taken(database.schema, new_name)) return status_of(ErrorCode::already_exists);
  // Asked before the schema changes, so a clash with a view leaves the table's name untouched.
  s = view_takes_name(database, new_name, length);
  if (!s.ok()) return s;
  s = schema_rename_table(database.schema, old_name, new_name);
  if (!s.ok()) return s;
  // From here the schema already holds the new name, so the steps get both names as text. A
  // failure skips the remaining steps and leaves the finished ones in place.
  s = grants_rename_table(database, "", old_name, GrantsMode::rename, new_name).status;
  if (s.ok()) s = rename_captions(database, old_name, new_name);
  if (s.ok()) s = index_marks_rename_table(database, old_name, new_name);
  if (s.ok()) s = colors_rename_table(database, old_name, new_name);
  return s;
}

}  // namespace zeq
