// Thread and process identity and sleeping. Safe from any thread.
#pragma once
#include <cstdint>

namespace zeq::platform {

uint32_t current_thread_id();  // kernel thread id; never 0
uint32_t current_process_id();
void sleep_ms(uint32_t milliseconds);

}  // namespace zeq::platform
