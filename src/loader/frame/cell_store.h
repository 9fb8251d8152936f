// The cell store: the one definition of how a value read from a source
// becomes a typed cell of the import's pending row. A value that cannot be
// converted goes to the import's bad-value policy: fail the import, skip the
// row, store null, or keep the text where the column takes text.
//
// Every text is checked as UTF-8 here, whichever reader produced it: a
// text that is not well-formed is a bad value, never a stored cell.
//
// Threads: the importer's, under the handle's row-builder lock.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

// `keep` leaves the cell as it is, whatever the target's null handling: a
// source that tells an absent value from a null one (CSV) gives it.
// `decimal` carries a Decimal64's bits in `integer`, a number the source
// decoded exactly; only a number column other than the id is given one.
enum class SourceKind : uint8_t { null = 0, integer = 1, real = 2, text = 3, bytes = 4, keep = 5, decimal = 6 };

// What a text's store reads first leads, so that it shares a cache line.
struct SourceValue {
  SourceKind kind = SourceKind::null;
  uint8_t nested = 0;  // an array or object of a JSON source
  // The reader checked the bytes as UTF-8 already (a file's bytes checked
  // as they were read, cut only at ASCII bytes): the store does not check
  // again.
  uint8_t utf8_checked = 0;
  const char* data = nullptr;  // read by length: no NUL need follow
  uint64_t length = 0;
  int64_t integer = 0;
  double real = 0;
};

// The conversion a column's checked texts take, chosen once per column by
// cell_road_of: the common forms parse straight into the row's cell, and
// any text they do not take goes the general road, so the cell is the
// same either way.
enum class CellRoad : uint8_t { general = 0, id = 1, number = 2, text = 3, date = 4, datetime = 5 };

struct CellTarget {
  int32_t source_column = 0;
  int32_t column = 0;  // position in the target table
  uint8_t type = 0;    // storage type code of the column
  uint8_t is_id = 0;
  CellRoad road = CellRoad::general;  // from cell_road_of, once the rest is filled
  int32_t blob_encoding = 0;          // 2 hex, 3 base64, else raw bytes
  uint8_t clear_on_null = 0;
  int32_t time_unit = 1;  // integer times: 1 s, 2 ms, 3 us
  uint8_t local_time = 0;
  const char* true_word = nullptr;
  const char* false_word = nullptr;
  const char* date_pattern = nullptr;
  // A number of more than 16 significant digits is rounded to 16 (counted
  // in the store's rounded_cells) rather than refused.
  uint8_t round_number = 0;
};

enum class BadValuePolicy : int32_t { fail = 0, skip_row = 1, store_null = 2, keep_text = 3 };

inline constexpr uint32_t kCellBlobBytes = 8190;
inline constexpr uint32_t kCellVectorFloats = 4096;

struct CellStore {
  DatabaseHandle* handle = nullptr;
  int32_t policy = 0;
  uint8_t text_widening = 1;
  uint8_t* blob_buffer = nullptr;  // kCellBlobBytes, the importer's
  float* vector_buffer = nullptr;  // kCellVectorFloats, the importer's
  uint64_t replaced_cells = 0;
  uint64_t rounded_cells = 0;  // numbers the targets' round_number rounded
  int32_t error_code = 0;      // 40002 when a conversion ran out of memory
  int32_t detail_code = 0;     // the last failed builder call's code
  uint8_t id_hint = 0;         // a value for the id column was refused
  uint8_t new_row = 0;         // the pending row is a new one, not an edit (the roads' texts)
  // Bit c: column c's text in the pending row is a checked text, stored as
  // it came (store_row_cells starts each row with none).
  uint64_t checked_texts = 0;
  // The date part of the last fixed date-time read and its day: the rows of
  // a file mostly share it with the row before.
  uint8_t date_known = 0;
  char date_text[10] = {};
  int64_t date_day = 0;
};

// The bytes a text cell of the type (4 to 7) takes: 1024 with text
// widening, else its size class (16, 32, 128 or 1024).
uint32_t cell_text_limit(uint8_t text_widening, uint8_t type);

enum class CellResult : uint8_t { stored = 0, skip_row = 1, fail = 2 };

// Converts the value to the target's type into the pending row.
CellResult store_import_cell(CellStore& store, const CellTarget& target, const SourceValue& value);

// The road of the target's checked texts (general when none is quicker).
CellRoad cell_road_of(const CellTarget& target);

// The target's road for a checked text: true when the text took it and
// the cell is stored, false for the general road, which then decides.
bool store_on_road(CellStore& store, const CellTarget& target, const char* text, uint64_t length);

// The id or number road for a source's integer or real: true when the
// cell is stored as store_import_cell would store it, false for the general
// road, which then decides.
bool store_number_on_road(CellStore& store, const CellTarget& target, const SourceValue& value);

// A decimal value: its bits into a number column (the builder's quick cell
// when it has one), as the number road stores the text of the same number;
// any other column takes it as a bad value.
CellResult store_decimal_cell(CellStore& store, const CellTarget& target, const SourceValue& value);

// store_import_cell, the road first.
inline CellResult store_cell(CellStore& store, const CellTarget& target, const SourceValue& value) {
  if (value.kind == SourceKind::decimal) return store_decimal_cell(store, target, value);
  if (target.road != CellRoad::general) {
    if (value.kind == SourceKind::text) {
      if (value.utf8_checked != 0 && value.nested == 0 && value.data != nullptr &&
          store_on_road(store, target, value.data, value.length)) {
        return CellResult::stored;
      }
    } else if ((value.kind == SourceKind::integer || value.kind == SourceKind::real) &&
               store_number_on_road(store, target, value)) {
      return CellResult::stored;
    }
  }
  return store_import_cell(store, target, value);
}

// The row's cells through store_cell in order (an update keeps its id): the
// index of the first that did not store, with its result in `*result`, or
// `count` when all did.
uint32_t store_row_cells(CellStore& store, const CellTarget* targets, uint32_t count, const SourceValue* values,
                         bool update, CellResult* result);

// A clock of the source's zone (offset in minutes) into a date or date-time
// column, stored in UTC; fraction in nanoseconds.
Status store_datetime_parts(CellStore& store, int32_t column, uint8_t type, int32_t offset_minutes, int64_t day,
                            uint32_t hour, uint32_t minute, uint32_t second, uint32_t fraction);

}  // namespace zeq
