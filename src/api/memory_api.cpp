// Memory-budget exports. None takes a handle; all are safe from any thread.
#include "core/error_code.h"
#include "core/memory.h"
#include "zeq.h"

using zeq::ErrorCode;

extern "C" {

ZEQ_API void* zeq_mem_alloc(uint64_t size) { return zeq::mem_alloc(size); }

ZEQ_API void zeq_mem_free(void* block) { zeq::mem_free(block); }

// The scan calls hand out ordinary accounted blocks.
ZEQ_API void zeq_scan_free(void* block) { zeq::mem_free(block); }

ZEQ_API void* zeq_mem_realloc(void* block, uint64_t size) { return zeq::mem_realloc(block, size); }

ZEQ_API void zeq_set_memory_callback(ZeqMemoryCallback callback, void* user) {
  zeq::init_memory_budget();
  zeq::set_memory_host_callback(callback, user);
}

ZEQ_API uint32_t zeq_set_memory_soft_threshold(uint32_t percent) { return zeq::set_memory_soft_threshold(percent); }

ZEQ_API uint32_t zeq_memory_soft_threshold(void) {
  return zeq::memory_budget().soft_threshold.load(std::memory_order_relaxed);
}

ZEQ_API void zeq_set_memory_limit(uint64_t bytes) {
  zeq::init_memory_budget();
  zeq::set_memory_limit(bytes);
}

ZEQ_API uint64_t zeq_memory_limit(void) { return zeq::memory_budget().limit.load(std::memory_order_relaxed); }

ZEQ_API uint64_t zeq_memory_peak_reset(void) { return zeq::memory_peak_reset(); }

ZEQ_API int32_t zeq_memory_info(ZeqMemoryInfo* info) {
  if (info == nullptr) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  *info = zeq::memory_info();
  return 0;
}

ZEQ_API int32_t zeq_census_write(const char* path) { return -static_cast<int32_t>(zeq::census_write(path)); }

}  // extern "C"
