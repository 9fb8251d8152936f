// The zone statements: "database/zone" shows the database's zone, and with a
// zone sets it, plain (only while no datetime value is stored), keeping every
// stored moment (zone-keep) or every shown clock (zone-shift: stored datetimes
// move by the difference).
//
// The new zone lives in the in-memory header until the transaction commits;
// shifted rows are ordinary row changes of the same transaction, so a
// failing shift is rolled back with it. Only ordinary tables count: junction
// and system tables are neither probed nor shifted.
//
// Threads: under the handle's exclusive lock; setting also under its write
// token, inside a transaction.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

// The database's zone ("+05:30\n", never the handle's override) into the
// buffer (cut to its capacity, NUL-ended) or, without one, to standard
// output. Always 1.
int32_t zone_display_text(DatabaseHandle* handle, char* buffer, uint32_t capacity);

// 0, or the negated code stored in the handle.
int32_t ddl_zone_set(DatabaseHandle* handle, const DdlPayload& payload);

// Whether an ordinary table holds a present datetime cell (the first 64
// datetime columns of each table looked at). Rows that do not read are
// passed over, except a read failure other than a missing row, which is
// given back in `failure`.
bool zone_datetime_probe(DatabaseHandle* handle, uint8_t* page_buffer, Status* failure);

// Moves every stored datetime of every ordinary table by `minutes`.
Status zone_datetime_shift(DatabaseHandle* handle, int32_t minutes);

}  // namespace zeq
