// Compact keys of a one-key sort: a key value as one 64-bit word whose
// unsigned order is the sort's value order, so that a sort of a million rows
// moves 16-byte records {key word, payload} through a radix sort instead of
// comparing 24-byte values through the generic comparison.
//
// An image is exact: two values of the kind compare equal exactly when their
// images are equal, and sort_key_value gives back a value that compares
// equal to the one imaged (the same kind; not always the same bits, as 1.5
// and 1.50 share an image). Values of another kind than the one the images
// were taken for compare equal to them, so a sort holds images of one kind
// only; a value without an image (texts, points, blobs, a damaged number, a
// time of day past what a word holds) sends the sort back to its values.
//
// Pure functions over caller-owned memory, and the accounted blocks that
// hold it; any thread.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace zeq {

struct SortEntry {
  uint64_t key = 0;
  uint64_t ref = 0;  // the row's payload, or its arrival index
};
static_assert(sizeof(SortEntry) == 16);

// The ascending image of a value of one of the imaged kinds; false for none,
// another kind or a value the word cannot hold exactly.
bool sort_key_image(const Value& v, uint64_t* image);

// A value of `kind` that compares equal to every value with this ascending image.
Value sort_key_value(ValueKind kind, uint64_t image);

// The arrays of a sort's or a group's rows are big and written whole as
// soon as they are had, afresh on every run: an accounted block of n bytes
// with huge pages advised, which spares a fault per 4 KiB of it; null when
// refused.
void* filled_block(uint64_t n);
// mem_realloc for such an array: a large one moves anyway, so it moves into
// an advised block before the copy touches it.
void* grown_block(void* block, uint64_t n);

// Stable sort by key (least significant digit first, over only the bits in
// which keys differ); scratch holds n entries. The result is in items.
void sort_entries_by_key(SortEntry* items, SortEntry* scratch, uint64_t n);

}  // namespace zeq
