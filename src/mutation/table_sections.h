// The steps that table/create and table/extend end with, each reading the
// statement's payload and changing the named table's records in the
// database's Schema: the start of automatic ids, column tags and comments,
// column decimals (extend), the table sections (colour, defrag key, index
// marks, columns without statistics), the registration of computed columns
// in _computed, and the composite unique group.
//
// Callers run them in this order and stop at the first failure:
// apply_autoincrement_from, apply_column_notes, (extend: table comment,
// apply_column_decimals), apply_table_sections,
// register_new_computed_columns, apply_unique_section. They undo nothing:
// the caller restores the schema and rolls the transaction back.
//
// Threads: under the handle's write token, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

// 10004 with its message when the start lies below the table's next id.
Status apply_autoincrement_from(Database& database, uint16_t table_id, const DdlPayload& payload);
Status apply_column_notes(Database& database, const char* table_name, const DdlPayload& payload);
Status apply_column_decimals(Database& database, const char* table_name, const DdlPayload& payload);
Status apply_table_sections(Database& database, const char* table_name, const DdlPayload& payload);
// Every formula compiled against the table before any row is written.
Status register_new_computed_columns(Database& database, const char* table_name, const DdlPayload& payload);
Status apply_unique_section(Database& database, const char* table_name, const DdlPayload& payload, bool row_check);

// The table comment of a statement (refused with 10004 when it holds a
// control character), cut at 256 bytes into the table record.
Status apply_table_comment(Database& database, const char* table_name, const DdlPayload& payload);

}  // namespace zeq
