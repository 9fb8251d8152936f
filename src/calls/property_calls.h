// Table, column and file properties by call: column tags, table and column
// comments, table colours, the categories and a table's category, the file
// comment, the application id pair and a table's id rule.
//
// The table and column properties change the handle's schema in the frame
// of the schema calls (calls/schema_calls.h) without raising the schema
// version: open results stay valid. The file comment and the application
// id go into the file header at once, outside any transaction, so a
// rollback does not undo them.
//
// Threads: the caller holds the handle's lock exclusively.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// Also the importers' entry, with the handle's lock held.
Status set_column_tag_impl(DatabaseHandle& handle, const char* table, const char* column, const char* tag);
Status set_table_comment_call(DatabaseHandle& handle, const char* table, const char* comment);
Status set_column_comment_call(DatabaseHandle& handle, const char* table, const char* column, const char* comment);
Status set_table_color_call(DatabaseHandle& handle, const char* table, uint32_t color);
// The new category's id.
Outcome<uint8_t> add_category_call(DatabaseHandle& handle, const char* name);
Status rename_category_call(DatabaseHandle& handle, int32_t id, const char* name);
Status delete_category_call(DatabaseHandle& handle, int32_t id);
Status set_category_sort_order_call(DatabaseHandle& handle, int32_t id, uint32_t order);
Status set_table_category_call(DatabaseHandle& handle, const char* table, uint32_t id);
Status set_file_comment_call(DatabaseHandle& handle, const char* comment);
Status set_application_id_call(DatabaseHandle& handle, uint32_t id, uint32_t value);

// Flag bit 0 stages the table (an importer loading a table with an id column
// and no rule yet); the host's call leaves it clear.
inline constexpr uint32_t kIdModeStaging = 1;
// Flag bit 1: the caller vouches that every live row holds an id and that
// the ids rise strictly in row order (an importer that wrote every row of
// the table itself), so the manual rule needs no pass over the pages.
inline constexpr uint32_t kIdModeIdsAscending = 2;
Status set_id_mode_impl(DatabaseHandle& handle, const char* table, uint32_t rule, uint32_t flags);

}  // namespace zeq
