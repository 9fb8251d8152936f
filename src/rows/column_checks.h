// Checks over the stored rows of one column, for the host's schema calls:
// whether the stored values are unique (what making a column unique asks
// first) and whether any row holds a value in it.
//
// Values compare as the unique checks compare them (table/unique_keys.h):
// texts case-folded unless the column is exact, numbers by value; none and
// never-set cells hold no value. Inside an open transaction the rows it wrote
// are seen: pages come from its batch before the store.
//
// Threads: the caller holds the handle's lock (shared is enough); nothing is
// kept between calls.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// 0 when no two live rows hold one value; 10001 no table name, 11301 no such
// table, 11302 no column name or no such column, 10003 a repeated value,
// 70001, 40002.
Status validate_existing_unique_impl(DatabaseHandle& handle, const char* table, const char* column);

// 1 when some live row holds a value in the column, else 0. 10001 no table
// name or a link column, 11301, 11302 (also for a table without columns),
// 70001 a damaged page or cell, 40002.
Outcome<int32_t> column_has_data_impl(DatabaseHandle& handle, const char* table, const char* column);

}  // namespace zeq
