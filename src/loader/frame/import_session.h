// Import sessions: one import is one transaction of the handle. The session
// begins the transaction first; a target the import creates is created
// inside it, so a failed import leaves neither rows nor a table. The end is
// either import_finish (commit, with the staged ids settled) or import_fail
// (rollback, report filled).
//
// Invariants:
//  1. `began` is 1 exactly while the session's transaction is open.
//  2. Unique enforcement switched off for policy 1 is restored by both ends.
//  3. The host's progress callback, replaced by the import's own for the
//     commit, is put back by import_finish whatever happens.
//  4. Table names reach statement text only after the engine's table-name
//     rule accepted them, column names only when they are legal names.
//
// Threads: the importer's; statements take the handle lock themselves, row
// updates and id rules take it here.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

struct ImportSession {
  DatabaseHandle* handle = nullptr;
  const char* table = nullptr;
  int32_t policy = 0;
  uint8_t saved_unique = 1;
  uint8_t began = 0;
  ZeqLoaderProgress progress_callback = nullptr;
  void* progress_user = nullptr;
  uint64_t rows_read = 0;
  uint64_t rows_written = 0;
  uint64_t rows_skipped = 0;
  uint8_t id_staging = 0;
  uint8_t ids_moved = 0;
  char moved_id_to[24] = {};  // the column the source ids went to when moved
  // What import_note_insert saw of the inserted rows' ids: 0 nothing, 1
  // every row held one above the one before (the staged ids then settle
  // without reading the pages again), 2 not so.
  uint8_t ids_rising = 0;
  uint64_t last_id = 0;
};

struct ImportFailContext {
  DatabaseHandle* handle = nullptr;
  ZeqImportReport* report = nullptr;
  ImportSession* session = nullptr;
};

struct TargetColumn {
  const char* name = nullptr;
  uint8_t type = 0;  // column spec type codes
  uint8_t required = 0;
  uint8_t unique = 0;
  uint8_t autoincrement = 0;
};

inline constexpr uint32_t kImportStatementBytes = 16384;
inline constexpr uint32_t kImportMaxColumns = 64;

// The table name by the engine's rule, into 65 bytes: 10001 when refused.
Status checked_table_name(const char* name, char out[65]);

Status import_begin(ImportSession& session, DatabaseHandle* handle, const char* table, int32_t policy);
Status import_update_row(ImportSession& session, int64_t row);
// Notes the id of the builder's row just before it is inserted.
void import_note_insert(ImportSession& session);
// 0: stop the import; any other value: go on.
int32_t loader_progress(DatabaseHandle* handle, ZeqLoaderProgress callback, void* user, const char* stage,
                        uint64_t done, uint64_t total);
Status import_finish(ImportSession& session);
// Rolls back, fills the report, stores a known code in the handle; the code.
Status import_fail(ImportFailContext& context, int32_t code, const char* message, int64_t row, int32_t column);

Outcome<bool> target_table_exists(DatabaseHandle& handle, const char* table);
// 11401 for a type table/create cannot carry (nothing run), 10009 past the
// statement buffer, 10001 for a name no statement may carry, the
// statement's code with its text in `error`.
Status create_import_target(DatabaseHandle& handle, const char* table, const TargetColumn* columns, uint32_t count,
                            char* error, uint32_t error_capacity, uint8_t* id_staging);
Outcome<int32_t> find_column_index(DatabaseHandle& handle, const char* table, const char* column);
Outcome<uint8_t> column_type_at(DatabaseHandle& handle, const char* table, int32_t position);
void column_name_at(DatabaseHandle& handle, const char* table, int32_t position, uint32_t capacity, char* out);

int32_t find_id_spec(const ZeqColumnSpec* specs, int32_t count);
void rename_spec_free_id(ZeqColumnSpec* specs, int32_t count, int32_t position);
// The columns of a new target table from the specs, into `columns` (room
// for kImportMaxColumns): a spec named id that is not a number, or any on a
// second pass, is renamed and a numbered id column goes first; then every
// included spec. The rename counts in *adjustments. Answers the count.
uint32_t target_columns_from_specs(ZeqColumnSpec* specs, int32_t count, bool second_pass, TargetColumn* columns,
                                   uint64_t* adjustments);
Status settle_id_staging(ImportSession& session);

}  // namespace zeq
