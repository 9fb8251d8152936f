// Dropping a link column: its junction table goes with its pages and its
// cached row map, the column record goes, the table's later junctions and
// its unique group move down one position. A link has no cell, so the pages
// are rewritten (each once, slots in place) only when columns follow it,
// for their cell states and text levels move down one position.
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
// 70001 a page that disagrees with its table; the page reads' and writes'
// codes.
Status drop_link_column(Database& database, TableRowMap& rowmap, const char* table_name, const char* column_name);

}  // namespace zeq
