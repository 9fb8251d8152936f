// table/remove: the listed columns dropped from a table, each with its
// caption and formula rows and the index marks whose keys name it, after a test that no computed column left
// behind reads a stored column that goes.
//
// Nothing is undone here: on failure the caller restores the schema, the
// catalog and the pinned row maps it saved.
//
// Threads: under the handle's write token, inside its transaction or schema
// scope.
#pragma once

#include "core/status.h"
#include "database/database.h"
#include "lang/parse/ddl_spec.h"
#include "table/table_scans.h"

namespace zeq {

// 10007 when a computed column that stays reads a listed stored column;
// 40002.
Status check_remove_against_formulas(Database& database, const DdlPayload& payload);

// 11301; 11302 a listed name the table lacks (also a name listed twice);
// the codes of the check, of drop_column and of drop_link_column.
// The progress check (may be null) sees the page rewrites of stored columns.
Status ddl_table_remove(Database& database, const DdlPayload& payload, ProgressCheck progress = nullptr,
                        void* context = nullptr);

}  // namespace zeq
