// Table and column descriptors: the in-memory records of a table and of its
// columns as the Schema (schema/schema.h) holds them, the column list item
// from which fixed layouts are made, and the lookups of a column in a table
// record that the row layer makes on every write (the id column; the id
// stored in a row is read_id_cell of schema/row_image.h).
//
// Records are plain data owned by their Schema: a table's column array is an
// accounted block that the schema operations reallocate on every added
// column, so pointers into it hold only until the next schema change. The
// records have no lock; they change under the handle's write token.
//
// Names sit in fixed fields padded with NUL bytes (no terminator when the
// name fills the field). Ordinary tables and their columns carry normalised
// names (normalize_table_name); junction and system tables keep theirs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "schema/column_types.h"

namespace zeq {

using BlobLevelBits = uint64_t;

inline constexpr uint8_t kTableKindOrdinary = 0;
inline constexpr uint8_t kTableKindJunction = 1;
inline constexpr uint8_t kTableKindSystem = 2;

inline constexpr uint8_t kIdRuleNone = 0;
inline constexpr uint8_t kIdRuleAuto = 1;    // ZEQ_ID_AUTO: the engine numbers the rows
inline constexpr uint8_t kIdRuleManual = 2;  // ZEQ_ID_MANUAL: the writer gives every id

inline constexpr uint16_t kMaxTables = 8192;
inline constexpr uint64_t kMaxRowId = (uint64_t{1} << 53) - 1;
inline constexpr uint64_t kNoId = ~uint64_t{0};  // read_id_cell (row_image.h): the row holds no id

// One column (352 bytes in memory; 351 in the stored form, which has no
// reserved byte and always zeros the run-time word).
struct ColumnRecord {
  char name[64];
  uint8_t type;  // ColumnType code, 0 to 17
  uint8_t reserved;
  uint16_t link_target;   // link columns: the target table id
  uint16_t max_links;     // link columns: at most this many links a row; 0 none
  uint8_t flags;          // kColumnFlag*
  uint8_t decimals;       // number columns: places + 1 (1 to 17); 0 none
  uint64_t runtime_word;  // the engine's while in memory; never stored
  char tag[16];
  char comment[256];
};
static_assert(sizeof(ColumnRecord) == 352);
static_assert(offsetof(ColumnRecord, type) == 64);
static_assert(offsetof(ColumnRecord, link_target) == 66);
static_assert(offsetof(ColumnRecord, max_links) == 68);
static_assert(offsetof(ColumnRecord, flags) == 70);
static_assert(offsetof(ColumnRecord, decimals) == 71);
static_assert(offsetof(ColumnRecord, runtime_word) == 72);
static_assert(offsetof(ColumnRecord, tag) == 80);
static_assert(offsetof(ColumnRecord, comment) == 96);

// One table (696 bytes in memory; 677 in the stored form).
struct TableRecord {
  uint16_t id;  // 1 or more, unique in the schema
  char name[64];
  uint8_t kind;     // kTableKind*
  uint8_t id_rule;  // kIdRule*
  uint8_t reserved[4];
  uint64_t rowmap_length;    // row numbers handed out so far: the next row's number
  uint64_t next_id;          // next automatic id (1 to 2^53 - 1; 0 reads as 1)
  uint16_t column_count;     // 0 to 64
  uint16_t junction_owner;   // junction tables: the table owning the link column
  uint16_t junction_column;  // junction tables: that column's index
  // Four reserved name slots, carried byte for byte by every copy and by the
  // stored form, then the column that defragmentation orders the rows by.
  char reserved_names[4][64];
  char sort_column[64];
  uint8_t sort_descending;
  uint8_t category;  // 0 none, else a category id
  char comment[256];
  uint8_t colour;         // 0 none, 1 red, 2 green, 3 blue, 4 yellow
  uint64_t unique_group;  // bit n: column n belongs to the composite unique group
  ColumnRecord* columns;  // accounted array of column_count records; null when none
};
static_assert(sizeof(TableRecord) == 696);
static_assert(offsetof(TableRecord, name) == 2);
static_assert(offsetof(TableRecord, kind) == 66);
static_assert(offsetof(TableRecord, id_rule) == 67);
static_assert(offsetof(TableRecord, rowmap_length) == 72);
static_assert(offsetof(TableRecord, next_id) == 80);
static_assert(offsetof(TableRecord, column_count) == 88);
static_assert(offsetof(TableRecord, junction_owner) == 90);
static_assert(offsetof(TableRecord, junction_column) == 92);
static_assert(offsetof(TableRecord, reserved_names) == 94);
static_assert(offsetof(TableRecord, sort_column) == 350);
static_assert(offsetof(TableRecord, sort_descending) == 414);
static_assert(offsetof(TableRecord, category) == 415);
static_assert(offsetof(TableRecord, comment) == 416);
static_assert(offsetof(TableRecord, colour) == 672);
static_assert(offsetof(TableRecord, unique_group) == 680);
static_assert(offsetof(TableRecord, columns) == 688);

// One column of a fixed layout, as create_table (schema/schema.h) takes it.
struct SystemColumnSpec {
  const char* name;  // NUL-ended
  uint8_t type;      // ColumnType code
  uint8_t flags;
  uint16_t link_target;  // link columns
  uint16_t max_links;    // link columns; 0 none
  uint8_t decimals;      // stored form: places + 1; 0 none
};

struct ColumnLookup {
  bool found = false;
  uint16_t index = 0;
};

// The first column named "id" (case-insensitively): the id column.
ColumnLookup find_id_column(const TableRecord& table);

// The id that names a row outside its row number (the dumps, the table
// fingerprint, the exporters): the number column named exactly "id" of a
// table whose id rule is automatic or manual; not found otherwise.
ColumnLookup ruled_id_column(const TableRecord& table);

// The first column of the name (name_equal); not found without a name.
ColumnLookup find_column_by_name(const TableRecord& table, const char* name);

// Writes a junction or system table's column name unchanged: no field 10001;
// no name zero-fills the field; more than 64 bytes 10001.
Status store_plain_column_name(char* field, const char* name);

// The name of a fixed field as a length (0 to 64).
uint16_t fixed_field_length(const char* field, uint16_t capacity);

}  // namespace zeq
