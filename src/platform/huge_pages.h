// Anonymous memory mapped in large aligned regions that the kernel may back
// with huge pages, for buffers that are filled as soon as they are had: a
// fault then brings in 2 MiB at once instead of 4 KiB.
//
// Regions are advised from their first touch, not only once reused: even with
// the kernel's defrag set to "madvise", where a first fault may wait on
// compaction, a fresh process scanning a table once ends sooner with the
// advice than without it (fewer faults outweigh the waits), and a long-lived
// one is no slower.
//
// A region is kHugeRegionBytes long and starts on a kHugeRegionBytes
// boundary. Its bytes read as zero until written. Where the system gives no
// huge pages the region is still usable, only with ordinary pages.
//
// Threads: any; the calls share no state.
#pragma once

#include <cstdint>

namespace zeq::platform {

inline constexpr uint64_t kHugeRegionBytes = uint64_t{2} << 20;

// A new region, or null when the system refuses the mapping.
void* huge_region_map();
// Gives back a region from huge_region_map (nothing for null).
void huge_region_unmap(void* region);

// Asks for huge pages behind the aligned whole regions inside a buffer the
// caller already holds and is about to fill whole. Advice only: a refusal
// changes nothing but speed; nothing for a range holding no whole region.
void advise_huge_pages(void* start, uint64_t length);

}  // namespace zeq::platform
