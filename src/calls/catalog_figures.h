// What the catalog tells a host about the file, counted from the handle's
// current view: the catalog and row-map versions still held (older ones,
// those marked, the readers' pins, their bytes) with the frames whose reuse
// waits for them, and the fragmentation of the data pages (live and dead
// rows against what the pages could hold) with the advice to defragment.
//
// Each fills the whole record, zeroed first.
//
// Threads: the caller holds at least a shared read of the handle.
#pragma once

#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

void versions_info_body(DatabaseHandle& handle, ZeqVersionsInfo& info);
// Advised when dead rows are more than a fifth of the live ones, when more
// than a quarter of the data pages are empty or under half full, or when the
// pages hold under 60% of what they could.
void fragmentation_body(DatabaseHandle& handle, ZeqFragmentationInfo& info);

}  // namespace zeq
