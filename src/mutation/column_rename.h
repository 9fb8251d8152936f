// Renaming a column: the record under the id and link-suffix rules, then
// everything that names the column — its captions, its formula row and the
// formulas of the table's computed columns that read it, and the index
// marks. Pages are not touched: rows hold cells by position.
//
// Names are normalised before they are compared, so a new name that folds
// to a name the table has is taken whatever its spelling.
//
// Nothing is undone here: on failure the caller restores the schema, the
// catalog and the pinned row maps it saved.
//
// Threads: under the handle's write token, inside its transaction or schema
// scope.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

// The record alone. 10001 without a table name, for the id column (old or
// new, with its message); 11301; 11302; 10003 a name the table has; 10004 a
// new name the name rules refuse; 11308 a link without "_link" or a "_link"
// name on any other column (ordinary tables).
Status rename_column(Schema& schema, const char* table_name, const char* old_name, const char* new_name);

// The formulas of the table's computed columns with every whole name
// old_name in them renamed. No table, no _computed: success, no change.
// 10008 for a formula that would pass 8,190 bytes; 40002.
Status rename_column_in_formulas(Database& database, const char* table_name, const char* old_name,
                                 const char* new_name);

// The formula with its whole names old_name renamed into out (capacity
// bytes, NUL-ended when it fits): the new length, or -1 when it does not fit
// or memory is refused. *replaced counts the names changed.
int32_t replace_identifier_in_formula(const char* formula, uint32_t length, const char* old_name, const char* new_name,
                                      char* out, uint32_t capacity, uint32_t* replaced);

// table/rename of a column: the payload's table, column and new column.
Status ddl_column_rename(Database& database, const DdlPayload& payload);

}  // namespace zeq
