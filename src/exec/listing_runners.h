// The listing statements (table/list, table/all, table/system, table/info and
// the report and routine listings) as the dispatch reaches them. Their boxes
// are drawn by the dump layer above this one, which installs its runners
// here when the engine makes or opens a handle; until then a listing answers
// -80001 (unsupported). Each runner answers the number of rows drawn, the
// box in `out` or, without a buffer, on standard output.
//
// Threads: set_listing_runners may run on any thread (the record is swapped
// whole); the listings run on the statement's thread, under the handle lock.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

using ListingRunner = int32_t (*)(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);

struct ListingRunners {
  ListingRunner table_listing = nullptr;  // ops 8 to 11
  ListingRunner saved_listing = nullptr;  // ops 29, 30, 34, 35
};

void set_listing_runners(const ListingRunners& runners);

int32_t ddl_table_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);
int32_t ddl_saved_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);

}  // namespace zeq
