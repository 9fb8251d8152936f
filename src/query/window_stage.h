// The window stage: under a show whose items hold a window function (or
// prev/next), it drains its sorted input into an array of ids on the first
// pull, then yields them in the same order and, with every row, points the
// row context's sort block at its WindowFrame, through which the window
// functions reach the other rows and keep what they compute for all rows.
//
// The ids cost 8 bytes a row; other stored rows are read through the stage's
// own 256 KiB page buffer. Up to eight window functions of one show keep
// their answers in the frame's slots; a ninth is recomputed for every row
// (running-sum and rank from row 0, share and the grouped forms over the
// whole window), quadratic in the window's rows.
//
// The stage owns the ids, the buffer, the frame, its slots and the copy of an
// attach's joined-row block; the row context's sort block is left pointing
// at the frame until the run closes its stages. One run, one thread.
#pragma once

#include <cstdint>

#include "eval/window_frame.h"
#include "query/row_stream.h"

namespace zeq {

// table: the input's table, or kJoinedRowsTable, kGroupRowsTable or
// kPivotRowsTable. A refused allocation closes the input, stores 40002 in the
// error slot and gives the empty stream.
RowStream open_window_stage(RowStream input, uint16_t table, int32_t* error_slot);

}  // namespace zeq
