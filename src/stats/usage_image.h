// The usage image: the usage history of a database (planner memory, column
// workload counters, query forms) as one self-contained byte image in the sidecar
// container, never veiled, bound to the exporting database's file id so
// that only that database and its copies take it back.
//
// Threads: the caller's, under the statistics manager's lock.
#pragma once

#include <cstdint>

#include "stats/sidecar_codec.h"

namespace zeq {

// An accounted image (the caller frees it), or null when memory is refused;
// `length` is 0 then.
uint8_t* stats_usage_export(uint64_t database_key, const PlannerMemorySlot* planner, uint32_t planner_count,
                            const ColumnWorkloadSlot* workload, uint32_t workload_count, const WorkloadMemory* forms,
                            uint64_t* length);
// False for a null or short image and for a header or directory that fails
// its checks (another file id included); a damaged single blob is skipped.
bool stats_usage_import(uint64_t database_key, const uint8_t* image, uint64_t length, const SidecarSinks& sinks);

}  // namespace zeq
