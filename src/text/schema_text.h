// The schema text of a table: the table/create statement that makes it
// again (columns with their options, formulas, tags and comments; then the
// unique, colour, defrag, index and no-stats sections) and the table/extend
// statement of its link columns, and the saved settings that table/copy
// carries over to the copy.
//
// Renderers append into a bounded buffer (bounded_text.h) and answer the
// final length: equal to the capacity when the text was cut, 0 when there is
// nothing to write (no such table, not an ordinary table, no link column for
// an extend). Stored comments, tags and notes are written with their control
// bytes escaped, so a text holds exactly its one statement.
//
// Threads: the caller holds the handle's lock (shared for a host's text,
// exclusive for table/copy and the text dump). The renderers read the
// Schema and, for formulas and index marks, _computed and _indexes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "schema/schema.h"
#include "text/bounded_text.h"

namespace zeq {

// The type word of a storage type code ("link " and the target's name is the
// caller's); null above 17.
const char* schema_type_word(uint8_t type);

// One column: name, ": ", type (a link names `self_name` when it points at
// the table itself and one is given), " computed [formula]", the options
// block, " #tag". The comment is the caller's.
void render_column_text(BoundedText* out, const Schema& schema, const TableRecord& table, const ColumnRecord& column,
                        const char* formula, size_t formula_length, const char* self_name, uint64_t autoinc_start);
// The text, between "[" and "]" when it holds a space.
void render_bracketed_key(BoundedText* out, const char* text);

// The table/create statement of an ordinary table, under `new_name` when
// given (its self-links then name the new table); 0 for a new name that is
// not a plain name (letters, digits, "_", "-"; 1 to 64 bytes). Without links every link
// column is left out; without self-links those pointing at the table itself.
// A non-zero autoincrement start is written as " from: N".
uint32_t render_table_create(Database& database, const char* table_name, char* buffer, uint32_t capacity,
                             const char* new_name, bool with_links, bool with_self_links, uint64_t autoinc_start);

// The table/extend statement, headed by `write_name`, of the table's link
// columns (only its self-links when asked); self-links name `write_name`,
// which must be a plain name as above.
uint32_t render_table_extend(Database& database, const char* table_name, char* buffer, uint32_t capacity,
                             const char* write_name, bool self_links_only);

// After table/copy made the new table: the category and reserved texts, the
// colour rule, the captions, the grants and the index marks of the source
// go to the copy. 11301 when either table is missing; 40002 when a system
// table's row map cannot be had; else the first failing step's code (the
// steps before it stay done).
Status copy_table_saved_settings(Database& database, const char* source_name, const char* new_name);

// The grants of this database on the source table, given again for the
// copy with their rights, suspension and reason; a group that already holds
// a grant on the copy keeps its own.
Status copy_table_grants(Database& database, const char* source_name, const char* new_name);

}  // namespace zeq
