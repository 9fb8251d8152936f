// The statistics manager and its sidecar: the usage history loaded at open,
// a table's stored statistics read on its first use (a column's value
// filters only at their first probe), the saves (at close
// when statistics were built or the session saw rows change, and after a
// build that renewed much of a table)
// with the usage other processes saved meanwhile merged in, and the usage
// image's export and import.
//
// Databases above the size threshold are saved on their own; a smaller one
// only once a refresh asked for it. A sidecar that cannot be read is
// ignored and the statistics are rebuilt on use, with no error to any query.
//
// Threads: under the manager's lock; the attach at open and the save at
// close take it themselves.
#pragma once

#include <cstdint>

#include "stats/stats_manager.h"

namespace zeq {

// With the statistics on and a path: keeps the path, reads the stored
// usage history and the save generation, and takes the baseline.
void stats_attach_sidecar(StatsManager* manager, const char* database_path, uint64_t database_key);
// Reads the table's stored statistics once per manager (tables up to 8,191).
void stats_load_table(StatsManager* manager, uint16_t table) ZEQ_REQUIRES(manager->lock);
// Reads the entry's stored value filters when they wait to be read (once;
// a blob that cannot be read leaves the column to build its filters).
void stats_take_stored_filters(StatsManager* manager, ColumnStats& entry) ZEQ_REQUIRES(manager->lock);
// The same for every entry of a table (0: of every table).
void stats_take_table_filters(StatsManager* manager, uint16_t table) ZEQ_REQUIRES(manager->lock);
// False when nothing was written (no path, refused, the file or its lock
// not to be had); the dirty flags then stay set.
bool stats_save(StatsManager* manager) ZEQ_REQUIRES(manager->lock);
// After a build of the table: saves when the database is large and the
// build made new entries or renewed more than a quarter of the pages.
void stats_save_after_build(StatsManager* manager, bool new_entries, uint32_t rebuilt, uint32_t pages)
    ZEQ_REQUIRES(manager->lock);
// After an explicit refresh: keeps what the manager holds beside the file
// whatever the database's size (nothing is written when nothing changed).
// False when it cannot: no path, statistics off, the file or its lock not
// to be had.
bool stats_keep_refreshed(StatsManager* manager) ZEQ_REQUIRES(manager->lock);
// Saves, then frees. A large database: when statistics were built, or rows
// changed (or the host forgot or imported usage) and anything is to be
// saved. A smaller one whose sidecar a refresh made: only when rows changed
// (or usage was forgotten or imported) and anything is to be saved. A
// session that only read leaves the sidecar's bytes as they were.
void stats_close_saving(StatsManager* manager);

// The usage image of the manager (accounted, the caller frees it), or null.
uint8_t* stats_usage_image(StatsManager* manager, uint64_t* length) ZEQ_REQUIRES(manager->lock);
// Merges an image; false when it is refused.
bool stats_usage_merge(StatsManager* manager, const uint8_t* image, uint64_t length) ZEQ_REQUIRES(manager->lock);

}  // namespace zeq
