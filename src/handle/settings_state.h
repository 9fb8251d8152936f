// The handle's settings: what the host chose for this handle through the
// setting exports (api/info_api.cpp, api/settings_api.cpp, the progress
// callback of handle/progress.h). Each reads as the value the next call
// works with; none is stored in the file.
//
// Who touches it: the setting exports write it; any layer at or above
// handle/ reads it.
//
// Threads: guarded by the handle's lock (written under the exclusive hold,
// read under a shared or exclusive one).
#pragma once

#include <cstdint>

namespace zeq {

inline constexpr uint64_t kDefaultSnapshotBudget = 0x20000000;
inline constexpr uint32_t kDefaultRefreshIntervalMs = 500;

struct HandleSettings {
  uint64_t snapshot_budget = kDefaultSnapshotBudget;
  uint8_t unique_enforced = 1;
  int32_t zone_override = 0;
  uint8_t zone_override_set = 0;
  uint8_t snapshot_mode = 0;
  uint32_t refresh_interval_ms = kDefaultRefreshIntervalMs;
  uint64_t query_budget = 0;
  // Reduce and group read plain columns a batch at a time; 0 runs every row
  // through the row path (the same answers).
  uint8_t column_path = 1;
  // The host's progress callback (0 stops the operation).
  int (*progress_callback)(void* user, const char* stage, uint64_t done, uint64_t total) = nullptr;
  void* progress_user = nullptr;
};

}  // namespace zeq
