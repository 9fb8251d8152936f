// Advice to the kernel about memory the engine already holds. Advice only:
// a refusal changes nothing but speed.
//
// Threads: any; the calls share no state.
#pragma once

#include <cstdint>

namespace zeq::platform {

// Asks for huge pages behind the 2 MiB-aligned part of the bytes, for a
// large buffer about to be filled whole: a fault then brings in 2 MiB
// instead of 4 KiB. Nothing for a range that holds no aligned 2 MiB.
void advise_huge_pages(void* start, uint64_t length);

}  // namespace zeq::platform
