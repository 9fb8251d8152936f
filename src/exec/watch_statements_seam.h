// The watch statements as the statement road reaches them: watch/create,
// watch/drop and watch/list live in the watch layer, far above this one,
// and are called through the handle's watch services (handle/handle_services.h).
//
// A handle without them answers 80001 naming what is missing.
//
// Threads: the statement's thread, under the handle's lock.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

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
