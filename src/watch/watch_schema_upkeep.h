// Watches under schema changes: the follow-ups that the structure changes
// run, inside their transaction, after the schema itself changed. A dropped
// table takes its watches with it; a renamed table or column is renamed in
// the _watches rows and in the registry. Column names are renamed in the
// condition and columns texts as whole words of the language only.
//
// Names are compared byte for byte with what _watches holds. A rollback
// reloads the registry from _watches, which undoes the in-memory changes.
//
// Threads: under the schema change's write token, on its thread.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

Status drop_table_watches(DatabaseHandle& handle, const char* table);
Status rename_table_in_watches(DatabaseHandle& handle, const char* old_name, const char* new_name);
Status rename_column_in_watches(DatabaseHandle& handle, const char* table, const char* old_name, const char* new_name);

// Replacements of one _watches row; a null text leaves its cell as it is,
// an empty one leaves the cell without value.
struct WatchRowRewrite {
  const char* base_table = nullptr;
  const char* condition = nullptr;
  uint32_t condition_length = 0;
  const char* columns = nullptr;
  uint32_t columns_length = 0;
};

// 90001 another table; 11301 no table record; 10007 the nine-column layout;
// 10002 no row; 10001 a base table not 1 to 64 bytes or a text over 1024;
// update_row's codes.
Status rewrite_watch_row(DatabaseHandle& handle, uint16_t table_id, uint64_t row, const WatchRowRewrite& rewrite);

// Puts the follow-ups into the structure changes' seam; idempotent.
}  // namespace zeq
