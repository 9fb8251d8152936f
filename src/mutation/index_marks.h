// Index marks: how the values of a key of an ordinary table are searched
// ("status: equal", "[customer_id placed]: range", "exact(sku): equal"),
// kept as rows of _indexes. This module validates the marks of a statement
// against its table, applies them (replace for a table's index section,
// create for index/create, drop for index/drop), writes the dry-run plan of
// preview, reads them back, and keeps them in step when a table is dropped,
// renamed or copied or a column is renamed.
//
// Invariants:
//  1. Within one table a key text stands in at most one live row; rows match
//     by exact bytes of table_name (the table's stored name) and key.
//  2. Marks exist only for ordinary tables; the mark of `id` alone is never
//     stored (the catalog answers for id).
//  3. Validation and the preview write nothing. Apply and the upkeep write
//     through the row layer into the caller's transaction and stop at the
//     first failure: the caller's rollback takes back what they wrote.
//
// Messages go to the calling thread's last error with their code.
//
// Threads: under the handle's write token for writers, at least its shared
// lock for readers and the preview. Every call that reads rows allocates one
// 256 KiB page buffer for itself.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

// One mark of a statement, validated.
struct IndexMarkSpec {
  char key[256] = {};          // stored column names; exact(...) for an exact key
  char search_modes[64] = {};  // the words in bit order
  char note[257] = {};         // cut to 256 bytes at a character boundary
  uint8_t modes = 0;
  bool id_mark = false;
};

// One stored mark as read back.
struct IndexMark {
  char table_name[65] = {};
  char key[256] = {};
  char search_modes[64] = {};
  char note[257] = {};
};

enum class IndexMarkMode : uint8_t { replace = 0, create = 1, drop = 2 };

// Validates one item against the table (`table_name` for messages).
Status index_mark_parse(const TableRecord& table, const IndexMarkItem& item, const char* table_name,
                        IndexMarkSpec* out);
// The table (ordinary, else 11301; no name 10001), every item in order and
// no key twice (10005). `out` holds at least the payload's index key count.
Status index_marks_parse_all(Database& database, const char* table_name, const DdlPayload& payload, IndexMarkSpec* out);
// The validation alone, for diagnosis: the statement's table, then its marks.
Status index_statement_check(Database& database, const DdlPayload& payload);
// Mode 0 replaces the table's marks, 1 adds or changes, 2 removes.
Status index_marks_apply(Database& database, const char* table_name, const DdlPayload& payload, uint8_t mode);
// The dry run of index/create (op 18) or index/drop (op 19): one line a
// mark into the buffer (cut, the count still complete), *count the marks
// that would change.
Status index_preview_plan(Database& database, const DdlPayload& payload, char* buffer, uint32_t capacity,
                          uint32_t* count);

// The marks of one table (null: of all tables) in row order; *count is the
// number that match, only the first `capacity` are written.
Status index_marks_read(Database& database, const char* table_name, IndexMark* out, uint32_t capacity, uint32_t* count);
// The search words of the table's mark with exactly this key, cut to
// capacity - 1 bytes; empty without one. 11301 for an unknown table.
Status index_mark_modes_text(Database& database, const char* table_name, const char* key, char* buffer,
                             uint32_t capacity);

struct IndexesTable {
  uint16_t table_id = 0;
  TableRowMap* rowmap = nullptr;
};
// _indexes made when missing (10007 when the database is not open), and its
// cached row map.
Outcome<IndexesTable> ensure_indexes_table(Database& database);
Status index_marks_delete_rows(Database& database, uint16_t indexes_id, TableRowMap& rowmap, const char* table_name,
                               uint8_t* scratch);

Status index_marks_drop_table(Database& database, const char* table_name);
Status index_marks_rename_table(Database& database, const char* old_name, const char* new_name);
Status index_marks_rename_column(Database& database, const char* table_name, const char* old_column,
                                 const char* new_column);
// Every mark of the table whose key names the column goes with it (a
// composite key too). No _indexes: success.
Status index_marks_drop_column(Database& database, const char* table_name, const char* column);
// The source's marks that the target lacks, added under the target's name.
Status index_marks_copy_table(Database& database, const char* source_table, const char* target_table);
inline Status copy_index_marks(Database& database, const char* source_table, const char* target_table) {
  return index_marks_copy_table(database, source_table, target_table);
}

}  // namespace zeq
