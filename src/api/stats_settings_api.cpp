// The process-wide statistics settings: no handle, no lock, no frame.
#include "stats/stats_settings.h"
#include "zeq.h"

extern "C" {

ZEQ_API int32_t zeq_set_stats(int32_t on) { return zeq::set_stats_enabled(on); }
ZEQ_API int32_t zeq_set_stats_veil(int32_t on) { return zeq::set_stats_veil(on); }
ZEQ_API int32_t zeq_set_stats_budget(int32_t tenths) { return zeq::set_stats_budget(tenths); }
ZEQ_API void zeq_set_stats_db_threshold(int32_t pages) { zeq::set_stats_db_threshold(pages); }
ZEQ_API int32_t zeq_set_stats_profiles(int32_t on) { return zeq::set_stats_profiles(on); }
ZEQ_API int32_t zeq_set_planner_memory(int32_t mode) { return zeq::set_planner_memory(mode); }
ZEQ_API int32_t zeq_set_workload_memory(int32_t mode) { return zeq::set_workload_memory(mode); }

}  // extern "C"
