// The catalog read one fact at a time: the bodies behind the catalog getter
// exports that other readers (the importers and exporters) share. They read
// the handle's decoded Schema; only the row count looks at a row map.
//
// Names are found case-insensitively, the first match in catalog order:
// 10001 a null table name, 11301 no such table, 11302 a null or unknown
// column. Texts are copied with a NUL behind and their length answered;
// 10001 without a buffer or with a capacity of 0, 10009 when the text is not
// shorter than the capacity (nothing is copied then).
//
// Threads: the caller holds at least a shared read of the handle.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// Copies a NUL-padded field of `width` bytes into the caller's buffer.
Outcome<uint32_t> copy_catalog_text(const char* field, uint32_t width, char* buffer, uint64_t capacity);

// The table of a name: 10001 for null, 11301 when none.
Outcome<const TableRecord*> catalog_table(const DatabaseHandle& handle, const char* name);
// The column of a name in a table: 11302 for null or none.
Outcome<const ColumnRecord*> catalog_column(const TableRecord& table, const char* name);

// The name of the column at a position (10001 outside the table's columns).
Outcome<uint32_t> get_column_name_impl(const DatabaseHandle& handle, const char* table, int32_t position, char* buffer,
                                       int32_t capacity);
Outcome<uint32_t> get_column_tag_impl(const DatabaseHandle& handle, const char* table, const char* column, char* buffer,
                                      int32_t capacity);

// The table's row-map length: row numbers handed out, deleted rows' slots
// included (0 when the table has no stored map); the codes of a map that
// could not be loaded.
Outcome<uint64_t> table_row_count(DatabaseHandle& handle, const char* table);

}  // namespace zeq
