// The advice that closes the explanation of a plan whose filter checks every
// row, told from what the statistics hold of the columns the filter compares
// in a form they serve: statistics switched off, none built yet for a
// column, a table too small for them to pay off, a column that takes none,
// a column already ordered over the pages (then its condition keeps too many
// of them), or values spread over every page, where ordering the table by
// the column lets them skip pages. Nothing is built; a filter that compares
// no column in such a form gets no advice.
//
// Threads: any that may use the handle; takes the handle's read and the
// manager's lock itself.
#pragma once

#include <cstddef>

#include "calls/explain_bodies.h"
#include "handle/handle.h"

namespace zeq {

// The advice lines into `out` (NUL-ended, cut at the capacity), empty when
// the plan has no linear filter or its filter compares no column.
void explain_filter_advice(DatabaseHandle& handle, const ExplainFilterFacts& facts, char* out, size_t capacity);

}  // namespace zeq
