/*
 * Turns a parsed table/create statement into schema changes by going over the same definitions
 * several times: for the id rule, the count, the column specs and, once the table exists, the
 * links. The steps after create_table find the table by its id or its stored name, so they cannot
 * run earlier. The first failure ends the run.
 */
#include "mutation/table_create.h"

#include <cstring>

#include "core/memory.h"
#include "database/system_tables.h"
#include "mutation/table_sections.h"
#include "mutation/unique_junctions.h"
#include "schema/schema.h"

namespace zeq {

namespace {

constexpr uint8_t kLinkWord = 12;
constexpr uint8_t kComputedFlag = 0x20;

}  // namespace

// Word 12, a link, gives 0, which is a valid code and not a failure. Words 3 and 4 fall to 0xFF
// like unknown ones.
uint8_t storage_type_of_word(uint8_t word) {
  switch (word) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 4;
    case 5: return 8;
    case 6: return 9;
    case 7: return 10;
    case 8: return 11;
    case 9: return 12;
    case 10: return 13;
    case 11: return 14;
    case 12: return 0;
    default: return 0xFF;
  }
}

Status ddl_table_create(Database& database, const DdlPayload& payload) {
  if (std::strncmp(payload.name, "tmpq-", 5) == 0) return status_of(ErrorCode::invalid_argument);
  uint8_t id_rule = kIdRuleNone;
  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    const ColumnDef& d = payload.columns[i];
    // Only a definition named id with type word 0 sets a rule; an id of another type leaves it at
    // none.
    if (std::strcmp(d.name, "id") == 0 && d.type == 0) {
      id_rule = d.autoincrement != 0 ? kIdRuleAuto : kIdRuleManual;
      break;
    }
  }
  // Counted before the specs are filled, because that array has a fixed size. Links take no place
  // in it: 128 stored columns and 3 links pass, 129 stored columns do not.
  uint16_t stored = 0;
  for (uint16_t i = 0; i < payload.column_def_count; ++i) stored += payload.columns[i].type != kLinkWord ? 1 : 0;
  if (stored > kMaxCreateDefinitions) return status_of(ErrorCode::too_many_columns);
  SystemColumnSpec specs[kMaxCreateDefinitions];
  uint16_t count = 0;
  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    const ColumnDef& d = payload.columns[i];
    if (d.type == kLinkWord) continue;
    const uint8_t type = storage_type_of_word(d.type);
    if (type == 0xFF) return status_of(ErrorCode::invalid_argument);
    SystemColumnSpec& s = specs[count++];
    s.name = d.name;
    s.type = type;
    s.flags = static_cast<uint8_t>(d.flags | (d.formula.text != nullptr ? kComputedFlag : 0));
    s.link_target = 0;
    s.max_links = 0;
    s.decimals = d.decimals_none != 0 ? 0 : d.decimals;
  }
  Outcome<uint16_t> made = create_table(&database.schema, payload.name, kTableKindOrdinary, id_rule, specs, count);
  if (!made.status.ok()) return made.status;
  const uint16_t table_id = made.value;
  Outcome<TableRowMap*> map = database_rowmap(database, table_id);
  if (!map.status.ok() || map.value == nullptr) return status_of(ErrorCode::out_of_memory);
  Status s = apply_autoincrement_from(database, table_id, payload);
  if (!s.ok()) return s;
  // The stored name is copied out, since the steps below change the schema and a pointer to its
  // record should not be kept across them.
  char name[65] = {};
  {
    const TableRecord* t = schema_table_by_id(database.schema, table_id);
    if (t == nullptr) return status_of(ErrorCode::internal_error);
    std::memcpy(name, t->name, fixed_field_length(t->name, 64));
  }
  if (payload.note[0] != '\0') {
    s = apply_table_comment(database, name, payload);
    if (!s.ok()) return s;
  }
  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    const ColumnDef& d = payload.columns[i];
    if (d.type != kLinkWord) continue;
    // Looked up once the new table is in the schema, so a link can name the table being created.
    const TableRecord* target = schema_table_by_name(database.schema, d.link_table);
    if (target == nullptr) return status_of(ErrorCode::table_not_found);
    s = schema_add_link_junction(database.schema, name, d.name, target->id, d.max_links);
    if (!s.ok()) return s;
  }
  s = apply_column_notes(database, name, payload);
  if (s.ok()) s = apply_table_sections(database, name, payload);
  if (s.ok()) s = register_new_computed_columns(database, name, payload);
  // The unique group comes last, when the stored, computed and link columns are all in place.
  if (s.ok()) s = apply_unique_section(database, name, payload, false);
  return s;
}

}  // namespace zeq
