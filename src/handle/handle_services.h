// The services record of a handle: the calls into the watches, the query
// spill and the statistics that the layers below them make on the handle's
// behalf. Those layers sit above the handle, so they cannot be called by
// name; instead each handle carries this record, and following a call down
// from any layer meets only the handle it works on, never a process-wide
// table.
//
// Who fills it:
//  - `settle_batch` is the handle layer's own, set by every open: the
//    handle's lock settles a pending batch through it.
//  - `watch` and `spill_drop` are given to the open (handle_open.h) by its
//    caller: session/ for the handles a host opens, and the parent handle's
//    record for a handle a lower layer opens from another (a copy, an import
//    source). With none given the handle has no watches and leaves spill
//    tables in the file.
//  - the statistics fields are the stats layer's
//    (stats/default_index_manager.h), filled once the handle is open and
//    owned by this handle alone: a handle opened from another never takes
//    them over; zeq_set_index_manager replaces the index manager.
//
// Who calls it: handle/ (the batch's settle, the watch registry, commit,
// rollback, spill drops, memory relief, closing the statistics), mutation/
// (the watches' follow-up of a structure change), exec/ (the watch
// statements, the statistics' hooks of a query), through handle/watch_calls.h
// or the fields directly.
//
// Threads: the record is written while the handle is being made, and its
// index manager by a host while no query of the handle runs; it is read under
// the handle's lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "zeq.h"

namespace zeq {

struct DatabaseHandle;
struct DdlSpec;  // the parsed statement (lang/parse/ddl_spec.h, above this layer)

// The watch layer's table; one constant table serves every handle.
struct WatchServices {
  // Rebuilds the registry from _watches in the given zone.
  Status (*load_registry)(DatabaseHandle& handle, int32_t zone_minutes) = nullptr;
  // Turns the transaction's captured rows into the hook's events; called
  // after the pages are settled and before the catalog is written.
  void (*run_at_commit)(DatabaseHandle& handle, bool schema_changed) = nullptr;
  // After a rollback: the registry again from _watches, the captures empty.
  void (*after_rollback)(DatabaseHandle& handle) = nullptr;
  // The statements. Results: 0 or a negated code; the listing answers the
  // number of watches listed. The check runs watch/create without making it,
  // the message in the thread's last error. The listing writes the canonical
  // lines, each ended by a line feed, cut to the capacity; with the comment
  // flag an invalid watch's line is a comment.
  int32_t (*create)(DatabaseHandle& handle, const DdlSpec& payload) = nullptr;
  int32_t (*drop)(DatabaseHandle& handle, const DdlSpec& payload) = nullptr;
  int32_t (*validate)(DatabaseHandle& handle, const DdlSpec& payload) = nullptr;
  int32_t (*list_text)(DatabaseHandle& handle, char* buffer, uint32_t capacity, bool comment) = nullptr;
  // The follow-ups of a structure change, run after the schema changed in
  // the same transaction; a failure fails the change.
  Status (*drop_table)(DatabaseHandle& handle, const char* table) = nullptr;
  Status (*rename_table)(DatabaseHandle& handle, const char* old_name, const char* new_name) = nullptr;
  Status (*rename_column)(DatabaseHandle& handle, const char* table, const char* old_name,
                          const char* new_name) = nullptr;
};

// Settles the builder's implicit row batch (handle_lock.h); its body takes
// the handle's lock, so the lock reaches it through the record.
using SettleBatch = int32_t (*)(DatabaseHandle& handle);

// Drops one query-spill table by name and commits the drop (outside a
// transaction).
using SpillDrop = Status (*)(DatabaseHandle& handle, const char* name);

struct HandleServices {
  const WatchServices* watch = nullptr;
  SpillDrop spill_drop = nullptr;
  SettleBatch settle_batch = nullptr;  // every open handle's: handle_open.cpp
  // The hooks every query of the handle plans its index lookups with; none
  // while the byte is 0.
  ZeqIndexManager index_manager{};
  uint8_t index_manager_installed = 0;
  // The handle's statistics (the stats layer's manager), how close frees
  // them, and the page reader's hook record inside them; none without.
  void* stats_manager = nullptr;
  void (*stats_manager_free)(void* manager) = nullptr;
  void* stats_page_read_hook = nullptr;
  void* stats_predicate_hook = nullptr;
  void* stats_query_run_hook = nullptr;  // not given to internal queries
  // What the layers below the statistics tell them (none without a
  // manager): a column's statistics switched off, a table rewritten in
  // bulk, memory pressure.
  void (*stats_forget_column)(void* manager, uint16_t table, uint16_t column) = nullptr;
  void (*stats_refresh_table)(void* manager, uint16_t table) = nullptr;
  void (*stats_relieve)(void* manager) = nullptr;
};

// What a handle opened with `given` starts with: its watch and spill
// services; the statistics are each handle's own. Null gives none.
inline HandleServices opened_services(const HandleServices* given) {
  HandleServices out;
  if (given != nullptr) {
    out.watch = given->watch;
    out.spill_drop = given->spill_drop;
  }
  return out;
}

}  // namespace zeq
