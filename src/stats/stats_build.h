// The build pass: one walk over a table's data pages in catalog order that
// keeps the current summaries (and value filters) of pages whose CRC has not
// changed and reads each page that has none once for all the columns, plus
// the later build of one page's value filter from a page image a query
// happened to read. The per-column work on a page is summary_builder.h's.
//
// Data profiles are fed by the same walk when they are due. A query plans on
// page summaries alone, so a build that the planner's hooks start on a
// database that keeps its statistics in memory only leaves the profiles it
// would bring (and the table's link profiles) owed; every reader of a
// profile, the dumps and a save first build them (stats_settle_profiles).
//
// Threads: under the manager's lock; the pass reads pages with the handle's
// lock held by the caller.
#pragma once

#include <cstdint>

#include "core/error_code.h"
#include "stats/stats_manager.h"
#include "stats/summary_builder.h"

namespace zeq {

struct ProfileSketch;

// The entry to prune with, built or renewed as needed; null when there is
// none (the caller reads the table). Under the lock.
ColumnStats* column_stats_get(StatsManager* manager, uint16_t table, uint16_t column);
// Pages of the table in the catalog and how many have no current summary.
void count_stale_pages(const StatsManager* manager, const ColumnStats& entry, uint32_t* pages, uint32_t* stale);
// The data profiles of every column of the table that takes statistics,
// built now (one pass) where what is held or stored has none, for a table
// of at most kProfileBuildMaxPages data pages: a pass over one that large
// stays within the few milliseconds a first estimate may take. A larger
// table answers from what is held or stored alone. Under the lock.
inline constexpr uint32_t kProfileBuildMaxPages = 16;
void stats_profiles_ready(StatsManager* manager, uint16_t table);
// Rebuild of a table's stale pages; false when nothing could be built.
bool stats_build_table(StatsManager* manager, uint16_t table);
// The same with the useless marks cleared first. `with_filters` (the
// user's refresh, whose result is kept beside the file) also makes every
// key and text column of the table collect value filters and gives each
// page without one its filter, so that a later process reads them instead
// of building them from the pages it happens to read.
bool stats_refresh_table(StatsManager* manager, uint16_t table, bool with_filters = false);

// A key or text column with this many page summaries or more (`pages`: the
// entry's, or the table's before its first build), neither judged useless
// nor dropped by the budget, starts collecting value filters with its
// record of use zeroed and the planner memory of its equality classes reset.
inline constexpr uint32_t kStartCollectingPages = 8;
void stats_start_collecting(StatsManager* manager, ColumnStats& entry, uint32_t pages) ZEQ_REQUIRES(manager->lock);

// 0; 11301 no table; 11302 an entry of another table or past its columns;
// 11401 an entry whose type or form is not the column's; 40002 refused (the
// entries keep what they held). `entries` are indexes into the manager's.
// With sketches (one per entry, or null) every live cell of every page with
// rows is fed to its entry's sketch, current summary or not.
ErrorCode stats_table_pass(StatsManager* manager, uint16_t table, const uint32_t* entries, uint32_t count,
                           uint32_t* rebuilt, ProfileSketch* sketches = nullptr) ZEQ_REQUIRES(manager->lock);

// How the pass reads a page's cells: a column at a time (the engine's way),
// or row by row through the general cell read, which is kept as the
// reference that the column reading is checked against. Both give the same
// bytes; process-wide, for tests.
enum class PassReading : uint8_t { columns, rows };
void set_pass_reading(PassReading reading);

// Renews the link profiles of the table's link columns: all of them when
// forced, else during a refresh those without a profile or whose pairs
// changed by more than a quarter since their build.
void link_profiles_refresh(StatsManager* manager, uint16_t table, bool forced) ZEQ_REQUIRES(manager->lock);

// The page reader's hook: builds the missing value filters of the page for
// the collecting columns of its table.
void on_page_read(void* manager, uint16_t table, uint32_t page, uint32_t crc, const uint8_t* image);

}  // namespace zeq
