// A 64-bit fingerprint of one table's content: its column layout, the cells
// of its live rows by row number and the pairs of its link columns. Rows and
// pairs are summed as finished CRC-64/XZ values, so the order of pages and
// of pair insertion does not matter; row numbers do.
//
// Threads: under the handle's exclusive lock, outside a transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// *out is 0 first and the fingerprint on success. 11301 no such table; 40002;
// 80001 a stored column of a type it cannot read; 70001 and the page read's
// codes for a row or junction row that cannot be read (only a missing row is
// passed over); the codes of the cell reads.
Status table_fingerprint(DatabaseHandle& handle, uint16_t table_id, uint64_t* out);

}  // namespace zeq
