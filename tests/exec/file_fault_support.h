// Test support for the sweeps that fail one file write or sync in turn: the
// fault plan installed for the ordinal-th of either, and its name for the
// messages. Test threads only; the plan is the process's, cleared by the
// caller with platform::file_fault_clear.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace zeq::faulttest {

inline void install_fault_at(bool sync, uint32_t ordinal) {
  platform::FileFaultPlan plan;
  if (sync) {
    plan.fail_sync = ordinal;
  } else {
    plan.fail_write = ordinal;
  }
  platform::file_fault_install(plan);
}

// "write 3", "sync 1".
inline std::string fault_name(bool sync, uint32_t ordinal) {
  return std::string(sync ? "sync " : "write ") + std::to_string(ordinal);
}

}  // namespace zeq::faulttest
