// The watch statements as the statement road reaches them: watch/create,
// watch/drop and watch/list live in the watch layer, far above this one,
// which installs its bodies here once before the first handle opens.
//
// Without an installed table the statements answer 80001 naming what is
// missing. Results: 0 or a negated code (create, drop, the check); the
// number of watches listed or a negated code (the listing text).
//
// Threads: the table is set once and read by any thread; the bodies run on
// the statement's thread under the handle's lock.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

struct WatchStatementBodies {
  int32_t (*create)(DatabaseHandle& handle, const DdlPayload& payload) = nullptr;
  int32_t (*drop)(DatabaseHandle& handle, const DdlPayload& payload) = nullptr;
  // watch/create checked without running; the message in the thread's last error.
  int32_t (*validate)(DatabaseHandle& handle, const DdlPayload& payload) = nullptr;
  // The canonical lines, each ended by a line feed, cut to the capacity;
  // with the comment flag an invalid watch's line is a comment.
  int32_t (*list_text)(DatabaseHandle& handle, char* buffer, uint32_t capacity, bool comment) = nullptr;
};

void set_watch_statement_bodies(const WatchStatementBodies* bodies);
const WatchStatementBodies* watch_statement_bodies();

// The watch statements' body in the dispatch: create and drop run, the
// listing is drawn into out (standard output without one).
int32_t ddl_watch_statement(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);
// The check of watch/create before it runs: 0 or the code; the message in the
// thread's last error.
int32_t watch_create_validate(DatabaseHandle& handle, const DdlPayload& payload);
// The watch/list text in an accounted block (freed with mem_free), the
// number of watches in *count; null with the code stored in the handle.
char* watch_list_block(DatabaseHandle* handle, bool comment, uint32_t* count);

}  // namespace zeq
