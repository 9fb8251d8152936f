// The default colour-rule sheet of a diff result, derived from its column
// headers: rows tinted by their status, the two sides of a differing column
// marked red. The query JSON document carries the sheet (separator "."),
// and a view with a diff body or a table filled from a diff (separator "_")
// stores it in _colors under its own name.
//
// Threads: diff_color_sheet any; store_diff_colors under the handle's write
// token inside its transaction (the row lands with its commit).
#pragma once

#include <cstddef>
#include <cstdint>

#include "handle/handle.h"

namespace zeq {

inline constexpr uint32_t kDiffHeaderBytes = 130;
inline constexpr uint32_t kDiffSheetBytes = 8192;

// headers: count NUL-ended texts in cells of kDiffHeaderBytes. Writes no NUL;
// a byte is written only while its position + 1 is below the capacity. The
// bytes written.
size_t diff_color_sheet(const char (*headers)[kDiffHeaderBytes], uint32_t count, char* out, size_t capacity,
                        char separator);

// Builds the sheet and makes it the rule body of the target in _colors
// (created when missing); an empty sheet stores nothing. 0 or -code (10007
// database not open, 40002 no row map, the writer's code, also stored).
int32_t store_diff_colors(DatabaseHandle& handle, const char* target, const char (*headers)[kDiffHeaderBytes],
                          uint32_t count, char separator);

}  // namespace zeq
