// table/extend: one statement that adds stored, computed and link columns to
// an existing table, changes the decimals, tag and comment of columns it
// has, gives it an id column or switches the rule of the one it has, and
// applies the sections table/create knows (autoincrement start, comments,
// colour, defrag key, index marks, no-stats, computed formulas, the unique
// group).
//
// Every check on the column definitions, the formulas among them compiled
// against the table as it will be, comes before the first change; the
// changes then follow in a fixed order: new columns in statement order (each
// stored or computed one rewrites the table's pages), the id rule, then the
// sections. Nothing is undone here: on failure the caller puts back the
// schema, the catalog, the header and the row maps.
//
// Threads: under the handle's write token, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "lang/parse/ddl_spec.h"
#include "schema/table_descriptor.h"

namespace zeq {

// A definition of the statement as the formula check sees it.
struct ExtendColumn {
  const ColumnDef* definition = nullptr;
  uint8_t storage = 0;
  uint8_t computed = 0;
};

// The name of a storage type code in messages ("number", "text", ...); "?"
// for a code above 17.
const char* storage_type_name(uint8_t code);

// Compiles the formula of definition `position` as the column at
// (existing columns + position) of a scratch table made of the table's
// columns and every definition of the statement. 10004 a definition name
// that is no valid name; 40002; the codes of compile_computed_formula.
Status check_formula_on_extended_table(const TableRecord& table, const ExtendColumn* columns, uint16_t count,
                                       uint16_t position, uint8_t storage, const char* formula, uint32_t length);

// 11301, 40002 (no row map), 11305 past 128 definitions, 11304, 12302 and
// 11312 with their messages; then the codes of the column adds, the id rule
// and the sections.
Status ddl_table_extend(Database& database, const DdlPayload& payload);

}  // namespace zeq
