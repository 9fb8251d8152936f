// Conversions between stored cells and values.
//
// cell_to_value is how every reader (the evaluator, link fill, cursors) turns
// a stored cell into a Value; value_to_cell is its inverse, which writers use
// to put a value into the cell encoding that encode_row takes. Texts read
// from a cell are borrowed: they point into the cell and live as long as its
// page buffer. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/status.h"
#include "core/value.h"

namespace zeq {

// The value of one stored cell of the given type code. A missing cell (no
// data) is none; so are link, blob and vector cells. 11401 for big_number and
// codes above 17; 10001 for a cell shorter than its type; 70001 for a text
// whose length prefix exceeds its cell.
Outcome<Value> cell_to_value(std::span<const uint8_t> cell, uint8_t code, bool is_id_column);

// Writes a value into `cell` in the encoding of the code: the whole span is
// written (the cell's bytes, then zeros). The value's kind must be the one the
// cell reads back as (cell_to_value); the id column takes row ids and blob
// cells take blob values.
//  - 11401: another kind, or a code with no value encoding (link, vectors,
//    big_number, codes above 17);
//  - 10001: an id outside 1 to 2^53 - 1;
//  - 10004: a time or datetime part out of range, a geo-point out of range or NaN;
//  - 10008: a text over 1024 bytes; 11403: a blob over 8190 bytes;
//  - 10009: a span narrower than the encoding needs.
// The length of the encoding (for texts and blobs the prefix and the bytes).
Outcome<uint32_t> value_to_cell(const Value& value, uint8_t code, bool is_id_column, std::span<uint8_t> cell);

// The cell width a text or blob value needs at least (prefix included).
uint32_t prefixed_cell_width_needed(uint8_t code, uint64_t byte_length);

}  // namespace zeq
