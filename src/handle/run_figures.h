// What the last long run on the handle left for the host to ask about: the
// figures of the last archive run and the names the last import or
// analysis stored.
//
// Who touches it: the archive (dump/) and the loaders (loader/) write it at
// the end of a run; their exports read it.
//
// Threads: guarded by the handle's lock.
#pragma once

#include <cstdint>

#include "zeq.h"

namespace zeq {

struct RunFigures {
  // What the last archive run moved; all 0 after a failed one.
  uint64_t archive_pages_moved = 0;
  uint64_t archive_rows_moved = 0;
  uint64_t archive_junctions_deleted = 0;
  // The names the last import or analysis stored (the loaders fill it),
  // and whose list it is: 0 none, 1 an analysis's, 2 a finished import's.
  ZeqImportNames import_names{};
  uint8_t import_names_from = 0;
};

}  // namespace zeq
