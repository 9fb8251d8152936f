// The Schema: the decoded catalog of one database (its tables with their
// columns and settings, and its table categories), its stored form, and the
// operations that work on the record alone.
//
// Ownership: a Schema owns its table array and every table's column array,
// all accounted blocks. It is a plain record with no destructor: copies made
// by assignment share the arrays, so exactly one of them is freed, with
// schema_free. Snapshots that must survive changes take deep copies.
//
// Threads: the record has no lock of its own. It changes only under the
// handle's write token; readers hold the handle's read lock.
//
// The version rises by one at every attempt to change the table set, a
// table's columns, or a column's flags or decimals, successful or not, and
// never goes back; whatever caches schema-derived data compares it.
//
// Stored form (little-endian): u16 table count; per table its 677-byte block
// followed by its columns' 351-byte blocks; then a category count byte and
// that many 52-byte category blocks. A form that ends right after the last
// table has no categories, and bytes after the categories are ignored (the
// form lives in zero-padded whole pages).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "schema/table_descriptor.h"

namespace zeq {

inline constexpr uint8_t kMaxCategories = 32;
inline constexpr uint8_t kCategoryNameBytes = 48;
inline constexpr uint16_t kSchemaInitialCapacity = 16;

struct CategoryRecord {
  uint8_t id;           // 1 to 32
  uint8_t name_length;  // 1 to 48
  char name[48];
  uint16_t sort_order;
};
static_assert(sizeof(CategoryRecord) == 52);
static_assert(offsetof(CategoryRecord, name) == 2);
static_assert(offsetof(CategoryRecord, sort_order) == 50);

struct Schema {
  TableRecord* tables = nullptr;  // accounted array; null when none
  uint16_t table_count = 0;
  uint16_t table_capacity = 0;
  CategoryRecord categories[kMaxCategories] = {};  // slots past the count are zero
  uint8_t category_count = 0;
  uint64_t version = 0;
};

// Stored sizes.
inline constexpr uint64_t kStoredTableBytes = 677;
inline constexpr uint64_t kStoredColumnBytes = 351;
inline constexpr uint64_t kStoredCategoryBytes = 52;

// ---- Life cycle -------------------------------------------------------------

// An empty schema with room for `capacity` tables (16 when 0); 40002 when refused.
Status new_schema(uint16_t capacity, Schema* out);
// Frees every column array and the table array; counts, capacity and
// categories become 0. The version stays. Safe on an already freed schema.
void schema_free(Schema* schema);

// ---- Stored form --------------------------------------------------------------

// The bytes of the stored form, category count byte included.
uint64_t schema_stored_size(const Schema& schema);
// The whole 256 KiB pages that storage writes the form into:
// floor((2 + tables + columns + categories) / 262,144) + 1.
uint64_t schema_page_count(const Schema& schema);

// Writes the stored form at the start of the buffer; bytes after it are left
// alone. 90001 without a buffer, for a capacity of 1 byte or less, or when a
// block does not fit (the buffer is then not to be used).
Status serialize_schema(uint8_t* buffer, uint64_t capacity, const Schema& schema);

// Decodes a stored form into *out (which the call fills; free it with
// schema_free). 10001 with no bytes at all; 70001 for a form cut short, more
// than 8192 tables, more than 64 columns or more than the blob and vector
// columns a table may hold, more than 32 categories, a category name longer
// than 48 bytes; 81103 with its message in the thread's last error for a
// column of type 2 or above 17; 40002 when memory is refused. Decimals bytes
// of 18 or more read as 0; run-time words as 0. On failure *out is empty.
Status decode_schema(uint64_t length, const uint8_t* bytes, Schema* out);
inline Status parse_schema(const uint8_t* bytes, uint64_t length, Schema* out) {
  return decode_schema(length, bytes, out);
}

// ---- Names --------------------------------------------------------------------

// Folds a table (or ordinary column) name: 1 to 64 bytes; a blank becomes
// "_", A-Z become a-z; only a-z, 0-9, "_" and "-" otherwise; at least one
// letter; not beginning with "_" or "-". Into a 64-byte field, NUL-padded: no
// field 10001, a bad name 10004, no name clears the field and succeeds.
Status normalize_table_name(char* field, const char* text);
// The same into a buffer of at least 65 bytes, NUL-ended, with the length;
// a bad or missing name 10004.
Status normalize_table_name_into(const char* text, char* buffer, uint16_t* length);

// Whether the name is one of the rights registry's five tables (_users,
// _credentials, _groups, _grants, _signins), letters in either case: the
// tables of password records and key digests, which no export carries.
bool is_registry_table_name(const char* name);

// Whether a column of the table has the name (case-insensitively).
bool table_has_column(const TableRecord& table, const char* name);

// ---- Lookups --------------------------------------------------------------------

TableRecord* schema_table_by_id(Schema& schema, uint16_t id);
const TableRecord* schema_table_by_id(const Schema& schema, uint16_t id);
TableRecord* schema_table_by_name(Schema& schema, const char* name);
const TableRecord* schema_table_by_name(const Schema& schema, const char* name);

// find_id_column of the table with the id; not found without that table.
ColumnLookup find_id_column(const Schema& schema, uint16_t table_id);

// ---- Tables and columns ---------------------------------------------------------

// Adds a table: the smallest free id, row-map length 1, next id 1, no columns.
// Kinds 1 and 2 keep the name (more than 64 bytes 10001); others normalise it
// (10004). 10001 no or empty name, 10003 a taken name, 10008 at 8192 tables,
// 40002. The version rises whatever the outcome.
Outcome<uint16_t> schema_add_table(Schema* schema, const char* name, uint8_t kind, uint8_t id_rule);

// Appends a column of the type (flags, link target, max links and decimals
// zero). 10001 no table name, 11301 no such table, 10001 no or empty column
// name or a type above 17, 80001 for big_number (with its message), 11305 at
// 64 columns, 11310 past 4 blobs or 8 vectors, 10003 a taken name, 11401 an
// id column that is not a number (ordinary tables), 10004 a bad name, 11308
// a link name without "_link" or a "_link" name that is no link (ordinary
// tables), 40002. The version rises whatever the outcome.
Status schema_add_column(Schema* schema, const char* table_name, const char* column_name, uint8_t type);

// Adds a table (schema_add_table) and then each item's column in order
// (schema_add_column, then the item's flags, link target, max links and
// decimals). The table name must already be in its stored form. A failing
// item leaves the table with the columns before it. The new table id.
Outcome<uint16_t> create_table(Schema* schema, const char* name, uint8_t kind, uint8_t id_rule,
                               const SystemColumnSpec* items, uint16_t item_count);

// 10001 without a name, 11301 no such table. The version rises first.
Status schema_remove_table(Schema* schema, const char* name);
// 10001 without a table name, 11301 no such table, 11302 without a column
// name or no such column. Later columns move down; the last one frees the array.
Status schema_remove_column(Schema* schema, const char* table_name, const char* column_name);

Status schema_set_sort_descending(Schema* schema, const char* table_name, uint8_t value);
// Null bits clear the group.
Status schema_set_unique_group_bits(Schema* schema, const char* table_name, const uint64_t* bits);
inline Status schema_set_defrag_direction(Schema* schema, const char* table_name, uint8_t value) {
  return schema_set_sort_descending(schema, table_name, value);
}

// Copies the categories and the user tables (not system tables, nor the
// junctions of system tables) into an empty target, with fresh next ids.
// 10003 when the target holds a table; 40002 leaves it without tables.
Status schema_from_catalog(const Schema& source, Schema* target);
// Appends the source's system tables the target lacks (by their 64 name
// bytes), the registry tables only with keep_registry, then the junctions of
// system tables whose owner the target has. 40002 keeps what was appended.
Status schema_copy_system_tables(const Schema& source, Schema* target, bool keep_registry);

// ---- Junctions and links -------------------------------------------------------

// Adds the junction table (kind 1, columns _source and _target of type 1) of
// a link column; a taken name is numbered "_2" to "_99" (base cut to 60
// bytes). The codes of schema_add_table and schema_add_column.
Outcome<uint16_t> schema_add_junction_table(Schema* schema, uint16_t owner_table_id, uint16_t link_column,
                                            const char* name);

// The junction table of a link column (kind 1 with that owner and column),
// the first in schema order; 0 when there is none.
uint16_t schema_find_junction(const Schema& schema, uint16_t owner_table_id, uint16_t link_column);

// What a junction table serves: names point into the schema's records (not
// NUL-terminated) and are empty when their table or column is gone.
struct JunctionEndpoints {
  uint16_t owner_table = 0;
  uint16_t target_table = 0;
  uint16_t link_column = 0;
  const char* owner_name = nullptr;
  uint32_t owner_name_length = 0;
  const char* column_name = nullptr;
  uint32_t column_name_length = 0;
  const char* target_name = nullptr;
  uint32_t target_name_length = 0;
};
// 11301 no such table or no owner; 10001 a table that is no junction.
Outcome<JunctionEndpoints> junction_endpoints(const Schema& schema, uint16_t junction_table_id);

struct LinkRefItem {
  uint16_t junction_table;
  uint16_t owner_table;
  uint16_t link_column;
};
static_assert(sizeof(LinkRefItem) == 6);

struct LinkRefList {
  LinkRefItem* items = nullptr;  // accounted; null when empty
  uint32_t count = 0;
};

// The junctions whose link points at the table, in schema order; 40002.
Status find_links_into_table(const Schema& schema, uint16_t table_id, LinkRefList* out);
void link_refs_free(LinkRefList* list);

// ---- Categories -------------------------------------------------------------------

// 1 to 48 bytes of well-formed UTF-8 without bytes below 32.
bool category_name_valid(const char* name, uint64_t length);
// The new id (the smallest free of 1 to 32). 10008 at 32, 10004 bad name, 10003 taken.
Outcome<uint8_t> schema_add_category(Schema* schema, const char* name, uint64_t length);
// 10002 unknown id, 10004 bad name, 10003 another category has the name.
Status schema_rename_category(Schema* schema, uint8_t id, const char* name, uint64_t length);
// Null for id 0 or an id not in use.
const CategoryRecord* schema_find_category(const Schema& schema, uint8_t id);
CategoryRecord* schema_find_category(Schema& schema, uint8_t id);
// 10001 for id 0, 10002 unknown id. Tables of the category get category 0.
Status schema_delete_category(Schema* schema, uint8_t id);

}  // namespace zeq
