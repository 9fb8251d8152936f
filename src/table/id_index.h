// The two maintenance passes that recompute, for every data page of one
// table, the facts its catalog entry keeps and that writers only widen or
// weaken between passes: the page's id range (low/high) and its per-column
// summary (64 two-bit states in the entry's summary bytes: 0 nothing known,
// 1 no live row holds a value, 2 every live row holds one, 3 every live row
// holds the same bytes).
//
// Both run inside the writer's transaction on the live holder: the entries
// change through copy-on-write and become durable at its commit. They look
// at page images only, never at the row map.
//
// Threads: the writer holding the handle exclusively.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"
#include "table/table_scans.h"

namespace zeq {

// 11302 no table or no id column; 40002; 70001 a page whose head disagrees
// with the table; 60001 when the progress check (stage "rebuild_id_index")
// answers 0. Pages already handled keep their new ranges; unreadable pages
// keep theirs.
Status rebuild_id_index(FileRecord& file, CatalogHolder& holder, const Schema& schema, uint16_t table_id,
                        ProgressCheck progress, void* context);

// 11301 no table; 40002. Unreadable or inconsistent pages get all-zero
// summaries.
Status rebuild_column_summaries(FileRecord& file, CatalogHolder& holder, const Schema& schema, uint16_t table_id);

// The two-bit summary state of a column.
uint8_t summary_state(const uint8_t summary[16], uint16_t column);
void set_summary_state(uint8_t summary[16], uint16_t column, uint8_t state);

}  // namespace zeq
