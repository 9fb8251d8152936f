// The watch statements' bodies live in a layer above this one and are
// installed process-wide by the first open through the host API, so a test
// of the answer without them clears the table for its own run.
#pragma once

#include "exec/watch_statements_seam.h"

namespace zeq::exectest {

struct WatchBodiesAbsent {
  const WatchStatementBodies* saved = watch_statement_bodies();
  WatchBodiesAbsent() { set_watch_statement_bodies(nullptr); }
  ~WatchBodiesAbsent() { set_watch_statement_bodies(saved); }
  WatchBodiesAbsent(const WatchBodiesAbsent&) = delete;
  WatchBodiesAbsent& operator=(const WatchBodiesAbsent&) = delete;
};

}  // namespace zeq::exectest
