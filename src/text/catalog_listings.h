// Catalog listings: the flat lists of tables and of one table's columns that
// the schema read statements, the host's table and column calls and the
// listing cursors start from, and their sorts by a key the statement names.
//
// Item arrays come from alloc_table_list and alloc_column_list (accounted,
// null when refused or when the size overflows) and are freed with mem_free
// by their owner. The lists copy what they need out of the Schema, so they
// stay valid after the lock is let go.
//
// Threads: the caller holds the handle's lock (shared for the read
// statements); list_table_columns reads _indexes under it. The sorts work on
// the caller's private arrays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "schema/schema.h"

namespace zeq {

inline constexpr uint32_t kListNameBytes = 130;
inline constexpr uint32_t kTableListCapacity = 8192;
inline constexpr uint32_t kColumnListCapacity = 128;
inline constexpr uint8_t kListKindView = 3;
inline constexpr uint8_t kListNoDecimals = 255;
inline constexpr uint8_t kListNoIdRule = 255;

struct TableListItem {
  char name[kListNameBytes];  // NUL-padded; empty when the name would not fit
  uint8_t kind;               // 0 table, 1 junction, 2 system, 3 view
  uint32_t column_count;
};

struct ColumnListItem {
  char name[kListNameBytes];
  uint8_t type;      // ColumnType code
  uint8_t required;  // 1 when flag 0x02
  uint8_t unique;    // 1 when flag 0x04
  uint8_t computed;  // 1 when flag 0x20
  char link_target[kListNameBytes];
  char tag[17];
  char comment[257];
  char index_marks[64];
  uint8_t decimals;  // number columns: places 0 to 16; else 255
  uint8_t id_rule;   // the lower-case "id" number column: the table's rule; else 255
};

// Which tables a listing admits.
enum class TableListKind : uint8_t { user = 0, all = 1, system = 2 };

TableListItem* alloc_table_list(uint64_t count);
ColumnListItem* alloc_column_list(uint64_t count);

// Fills items in catalog order with the tables the kind admits, up to the
// capacity; the number filled. User tables leave out the query runs'
// temporary tables ("tmpq-").
uint32_t list_tables_by_kind(const Schema& schema, TableListItem* items, uint32_t capacity, TableListKind kind);

// The columns of the table (name_equal, first in catalog order), up to the
// capacity. No name, no such table or no columns: success with 0. Fails only
// with 40002, from the index-mark text.
Outcome<uint32_t> list_table_columns(Database& database, const char* table_name, ColumnListItem* items,
                                     uint32_t capacity);

// The word a table kind sorts and prints by.
const char* table_kind_word(uint8_t kind);
// The word of a storage type code ("link", "number", ... "text" for 4 to 7).
const char* column_type_word(uint8_t type);

// Stable sorts in place; a larger key first when descending. Keys: tables
// "type", "column-count", else the name; columns "type", "required",
// "unique", "link-target", "index", else the name. Texts compare as unsigned
// bytes. A null key sorts by name.
void sort_table_list(TableListItem* items, uint32_t count, const char* key, bool descending);
void sort_column_list(ColumnListItem* items, uint32_t count, const char* key, bool descending);
// The same order for a list of pointers to items, which it sorts in place.
void sort_table_order(const TableListItem** order, uint32_t count, const char* key, bool descending);

}  // namespace zeq
