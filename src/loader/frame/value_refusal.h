// The message of a source value that the cell store refused, written for
// the person who runs the import: where the value stands in the source, the
// column, the value as the source wrote it, why it does not fit, and the
// console option that gets the import past it.
//
// A pure function of its record: no allocation, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loader/frame/cell_store.h"

namespace zeq {

struct ValueRefusal {
  const char* format = "import";  // the messages' first word ("csv", ...)
  const char* place = "row";      // what `position` counts: "line" or "row"
  int64_t position = 0;           // 1-based; 0 leaves the place out
  const char* column = "";        // the target column's name
  uint8_t type = 0;               // its storage type code
  uint8_t is_id = 0;
  int32_t blob_encoding = 0;   // of a blob column: 2 hex, 3 base64
  uint32_t text_limit = 1024;  // the bytes a text cell of the column takes
  // The target table was there before the import: its column types hold,
  // whatever type the import is given for the column.
  uint8_t column_fixed = 0;
  SourceValue value;
};

// "<format> import: line 7, column "zip": "0x1F" is not a number - import
// stopped (load the column as text: zeq import --type zip=text, or leave it
// out: --skip zip)". Cut to the capacity (at least 1), never inside a
// character.
void format_value_refusal(char* out, size_t capacity, const ValueRefusal& refusal);

}  // namespace zeq
