// The handle's row streak: the single pending row the row builder fills,
// the builder's lock, the implicit row batch that rows added outside a
// transaction run in, the in-memory unique keys of that batch's table, and
// the row cap of an into statement.
//
// Who touches it: the row builder and row writes (rows/), the insert and
// into statements (exec/), the loaders that add rows through the builder
// (loader/), and the handle's commit, rollback and view install
// (handle/), which settle or clear the streak.
//
// Threads: the builder is filled under builder_lock, which the row exports
// take around a row's calls, inside or outside the handle's lock; the rest
// is guarded by the handle's lock, except pending_batch, which is read
// before the lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "storage/rowmap_version.h"
#include "table/page_minmax.h"
#include "table/unique_keys.h"

namespace zeq {

inline constexpr uint32_t kBuilderColumns = 64;

// The handle's single pending row (the row builder fills it).
struct RowBuilder {
  const uint8_t* values[kBuilderColumns] = {};
  uint8_t states[kBuilderColumns] = {};
  uint8_t* cells[kBuilderColumns] = {};
  uint16_t cell_sizes[kBuilderColumns] = {};
  uint16_t column_count = 0;
  uint8_t id_tested = 0;
  uint16_t table_id = 0;
  // Where the table sat in the schema's array when last looked up: tried
  // first (and checked by id or name), since one builder fills many rows of
  // one table.
  uint16_t table_slot = 0;
  TableRowMap* rowmap = nullptr;
  int32_t id_column = -1;
};

// One unique column of the builder's table whose stored keys an implicit
// row batch keeps in memory.
struct InsertColumnLookup {
  uint16_t column = 0;
  uint8_t type = 0;
  uint8_t fold = 0;           // the column's exact bit (0x80)
  uint8_t id_probe_used = 0;  // the id column: probed through the page id ranges
  uint8_t manual_id = 0;      // the id of a ZEQ_ID_MANUAL table: tested always
  UniqueKeySet keys;
};

inline constexpr uint32_t kInsertLookupColumns = 8;

// The in-memory unique keys of the table an implicit row batch fills.
struct InsertLookupState {
  uint8_t active = 0;
  uint16_t table_id = 0;
  uint8_t lookup_count = 0;
  InsertColumnLookup lookups[kInsertLookupColumns];
  uint8_t has_group = 0;
  UniqueKeySet group_keys;
  uint8_t* group_key_buffer = nullptr;  // accounted, kGroupKeyBufferBytes
  IdProbe id_probe;                     // the id column's page ranges at the batch's start
};

struct BatchState {
  RowBuilder builder;
  InsertLookupState lookups;              // the builder streak's keys; freed at settle
  std::atomic<uint8_t> pending_batch{0};  // the builder's implicit row batch; read before the lock
  uint16_t last_insert_table = 0;
  uint32_t insert_streak = 0;
  std::recursive_mutex builder_lock;
  uint8_t builder_lock_ready = 1;
  // The row cap of one into statement (0 none), whether rows were left past
  // it, and the query spill's mark that lets into name a tmpq- table.
  uint64_t into_row_cap = 0;
  uint8_t into_capped = 0;
  uint8_t into_spill_mark = 0;
  uint8_t into_spill_taken = 0;  // the spill's table name was taken meanwhile (another handle's leftover)
};

}  // namespace zeq
