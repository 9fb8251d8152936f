// What the handle's row reads leave behind for the cell getters: the page
// buffer a row is copied into, the current row in it, that row's cell plan
// and which stored page the buffer holds.
//
// Who touches it: the row reads and getters (rows/cell_reads.cpp, the row
// builder and writes), the handle's view changes (handle/handle_lock.cpp,
// handle/handle_open.cpp, which free or drop it) and the exports that read
// a row's cells in place.
//
// Threads: `lock` guards the page, the current row and the view: a row read
// and a getter of two threads never see a half-copied page. It is taken
// inside the handle's lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "schema/row_cell_plan.h"
#include "schema/table_descriptor.h"
#include "storage/shared_page_cache.h"

namespace zeq {

// The handle's current row (cell reads): a view into the reader page buffer.
struct CurrentRow {
  const uint8_t* row = nullptr;  // null: no current row
  uint64_t length = 0;
  uint16_t table_id = 0;
  // The table record the row was made current under, with its column array:
  // the reader's plan holds that table's cell places in the row's
  // page layout, so the getters skip the per-cell plan lookup. Null: no plan.
  const TableRecord* planned_table = nullptr;
  const ColumnRecord* planned_columns = nullptr;
};

// Which stored page the reader buffer holds, so that reading the next row
// of the same page decodes nothing: valid only while the page's catalog
// entry still names the same image (CRC and frame) in the same view.
struct ReaderPageKey {
  uint8_t valid = 0;
  uint32_t page = 0;
  uint32_t crc = 0;
  uint64_t frame_page = 0;
  uint8_t slot = 0;
  uint64_t change_count = 0;
};

struct ReaderState {
  uint8_t* page = nullptr;  // 256 KiB, accounted
  std::mutex lock;
  CurrentRow current;
  RowCellPlan plan;  // valid for current.planned_table only
  ReaderPageKey key;
  // The page the current row lies in: `page`, or a page of the shared cache
  // held by `lease` (never freed nor changed while held), so that a point
  // read of a cached page copies nothing. Given back when another page is
  // read, at a new view and at close (release_reader_view).
  const uint8_t* view = nullptr;
  SharedPageLease lease;
};

}  // namespace zeq
