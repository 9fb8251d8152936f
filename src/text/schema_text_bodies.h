// The bodies behind the schema text and table-listing exports: a table's
// table/create text, the tables and views as fixed records, one table's
// columns as fixed records, a computed column's formula. Read-only; each
// takes the handle's shared read itself and stores a failure's code (no
// message) in the handle.
//
// Threads: any thread that may read the handle.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// One table or view of a listing, laid out as the host's record (the
// exports check the twins' layouts). kind: 0 ordinary, 1 junction, 2
// system, 3 view; column_count is 0 for a view. Text fields are NUL-padded.
struct DdlTableEntry {
  char name[130];
  uint8_t reserved[2];
  int32_t kind;
  int32_t column_count;
};
static_assert(sizeof(DdlTableEntry) == 140);

// One column of a table, laid out as the host's record: the storage type
// code, the linked table's name (empty when none or gone), the search-mode
// words of its index mark.
struct DdlColumnEntry {
  char name[130];
  uint8_t reserved[2];
  int32_t type;
  int32_t required;
  int32_t unique;
  int32_t computed;
  char link_target[130];
  char tag[17];
  char comment[257];
  char index[64];
};
static_assert(sizeof(DdlColumnEntry) == 616);

// The length written (0 and an empty text for a junction or system table);
// 10001, 11301, 10009 (out[0] = 0) when the text does not fit.
Outcome<uint32_t> table_ddl_impl(DatabaseHandle* handle, const char* table, const char* as_name, bool with_links,
                                 char* out, int32_t capacity);
// Ordinary tables (every table with `all`) in catalog order, then the views.
Outcome<uint32_t> ddl_table_list_impl(DatabaseHandle* handle, DdlTableEntry* entries, int32_t capacity, bool all);
Outcome<uint32_t> ddl_table_info_impl(DatabaseHandle* handle, const char* table, DdlColumnEntry* entries,
                                      int32_t capacity);
Outcome<uint32_t> computed_formula_impl(DatabaseHandle* handle, const char* table, const char* column, char* out,
                                        int32_t capacity);

}  // namespace zeq
