// Dropping a link column: its junction table goes with its pages and its
// cached row map, the column record goes, the table's later junctions and
// its unique group move down one position. A link has no cell, so the rows
// need rewriting only for the cell states of the columns after it.
//
// Undoes nothing: on failure the statement runner restores the schema, the
// catalog and the pinned row maps.
//
// Threads: under the handle's write token, inside its transaction.
#pragma once

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// 10001 no table name; 11301 no such table; 11302 no column name, a table
// without columns or no such column; 11401 a column that is no link; 40002;
// 80001 when other columns follow the link (their rewrite is not built yet).
Status drop_link_column(Database& database, TableRowMap& rowmap, const char* table_name, const char* column_name);

}  // namespace zeq
