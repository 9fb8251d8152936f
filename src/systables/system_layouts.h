// The fixed layouts of the system tables and their definers: each definer
// finds the table of its name in the schema and checks it as far as later
// code relies on it, or makes it with its columns, kind, id rule and tags.
//
// The layouts are file format: a later build checks them and refuses
// another with 80002, so column order, names, types, flags, tags and id
// rules here never change for an existing table name.
//
// Every definer answers the table id and a fresh empty TableRowMap (room for
// 256 row numbers) that the caller owns; the ensure steps release it and use
// the database's cached row map instead. Definers change only the Schema;
// the caller's transaction makes the change durable or rolls it back.
//
// Threads: under the handle's write token.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/schema.h"
#include "storage/rowmap_version.h"

namespace zeq {

struct DefinedTable {
  Status status;
  uint16_t table_id = 0;
  TableRowMap rowmap;  // fresh and empty; released by the caller
  bool created = false;
};

struct SystemLayout {
  const char* name;
  uint8_t id_rule;
  const SystemColumnSpec* columns;
  uint16_t column_count;
  const char* tag_column;  // null when no column carries a tag
  const char* tag;
};

// The layouts, by table: "_routines", "_reports", "_views", "_queries",
// "_workspace", "_colors", "_captions", "_computed", "_watches", "_indexes",
// "_exec_keys", "_history", "_groups"; the registry tables that link to
// others take their link targets at creation (registry_layout). Null for
// other names (byte comparison).
const SystemLayout* system_layout(const char* name);

// The registry layouts with their link targets filled in: "_users" and
// "_grants" link to `groups_id`, "_credentials" and "_signins" to `users_id`.
// The specs live in the caller's array of at least 12 items.
bool registry_layout(const char* name, uint16_t groups_id, uint16_t users_id, SystemColumnSpec* columns,
                     uint16_t* column_count);

// Makes the table of a layout (kind 2) and writes its tag; the new id.
Outcome<uint16_t> create_system_table(Schema* schema, const SystemLayout& layout);

// The definers. The checks of existing tables:
//  - body tables: kind 2, id rule 1, five columns, each with its spec's name
//    (name_equal), type and at least its spec's flags;
//  - _views, _queries: at least two columns, the first two of type 6;
//  - _workspace: at least two columns, the second of type 6;
//  - _captions: at least two, the first two of type 6;
//  - _computed: at least two, the second of type 6;
//  - _watches: at least nine, type 6 at 1, 2 and 8, and at 9 when present;
//  - _colors, _indexes, _exec_keys, _history: taken as they are.
// A failed check answers 80002 with the "older build" message naming the table.
DefinedTable define_body_table(Schema* schema, const char* name, const SystemColumnSpec* specs, uint16_t body_column,
                               const char* tag, uint32_t tag_length);
DefinedTable define_views_table(Schema* schema);
DefinedTable define_queries_table(Schema* schema);
DefinedTable define_workspace_table(Schema* schema);
DefinedTable define_colors_table(Schema* schema);
DefinedTable define_captions_table(Schema* schema);
DefinedTable define_computed_table(Schema* schema);
DefinedTable define_watches_table(Schema* schema);
DefinedTable define_indexes_table(Schema* schema);
DefinedTable define_exec_keys_table(Schema* schema);
DefinedTable define_history_table(Schema* schema);
DefinedTable define_routines_table(Schema* schema);
DefinedTable define_reports_table(Schema* schema);

// Finds the table by name (name_equal) and requires an existing one to have
// exactly the list's column count and, column by column, its types (80002,
// with the "older build" message); or makes it with kind 2 and id rule 0 and
// adds the junction table "_jct_<table id>_<column>" of every link column.
DefinedTable system_table_add_link(Schema* schema, const char* name, uint16_t column_count,
                                   const SystemColumnSpec* columns);

}  // namespace zeq
