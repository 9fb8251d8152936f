// Dropping a stored or computed column: the column record goes from the
// schema and every data page of the table is rewritten without its cell.
//
// The rewrite keeps every slot where it is, live or deleted: later columns'
// states, text levels, blob bits and cells move down one position, the row
// width shrinks, and no row's row-map entry changes apart from following its
// page to the number its shadow write gave. Memory is two page buffers, the
// old record's copy and the list of pages, whatever the table's size.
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
#include "table/table_scans.h"

namespace zeq {

// 10001 without a table name or for a link column; 11301; 11302 without a
// column name, for a table without columns or a column it lacks; 40002 when
// the record copy, the buffers or the page list is refused or the row map
// cannot follow a page; 70001 for a page whose width disagrees with the
// table; 60001 when the progress check answers 0 (stage "drop_column"); the
// page read and write and row-map save codes as they come.
Status drop_column(Database& database, TableRowMap& rowmap, const char* table_name, const char* column_name,
                   ProgressCheck progress, void* context);

// Rewrites the table's data pages from the old record's layout to the new
// one's, the column at `dropped` taken out. `old_table` is a copy taken
// before the schema changed, with its own column array of `old_count`.
Status rewrite_pages_without_column(Database& database, TableRowMap& rowmap, uint16_t table_id,
                                    const TableRecord& old_table, const TableRecord& new_table, uint16_t dropped,
                                    uint16_t old_count, ProgressCheck progress, void* context, const char* stage);

}  // namespace zeq
