// Finding the stored row that holds a key, so that a write can address an
// existing row instead of adding one: by a unique column's value, by the
// composite group key of a pending row, or by id.
//
// Each search may be given a PageSource that supplies the caller's own
// copies of pages (an open row batch whose pages are not in the store yet).
// The value and group searches visit the row map in order and answer the
// first row; the id search reads only the pages whose id range admits the id.
// A status of 0 means the search ran; `found` tells whether a row was found.
//
// Threads: no locks; the callers hold the handle's lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "table/page_source.h"
#include "table/row_walk.h"
#include "table/unique_constraints.h"

namespace zeq {

struct RowLookupResult {
  Status status;
  uint8_t found = 0;
  uint64_t row = 0;  // the row number, 0 when none
};

// The first row whose cell in the column equals the value (cell encoding).
// 11301, 90001 a column past the table's or no value, 40002, 70001, a failed
// fetch's status.
RowLookupResult find_by_unique_value(const TableContext& context, uint16_t table_id, uint16_t column,
                                     const uint8_t* value, const PageSource* source);
// The first row whose group key equals the pending row's; not found (status
// 0) without a group or with a member not given. 11301, 40002, 70001, a failed
// fetch's status.
RowLookupResult find_by_unique_group(const TableContext& context, uint16_t table_id, const PendingValues& pending,
                                     const PageSource* source);
// The row whose id cell holds the id. 11302 without an id column (an unknown
// table included); 40002; 70001. Pages that cannot be read are passed over.
RowLookupResult find_row_by_id_value(const TableContext& context, uint16_t table_id, uint64_t id,
                                     const PageSource* source);

}  // namespace zeq
