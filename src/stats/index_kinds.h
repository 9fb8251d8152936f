// The host's view of the index: the index-kind document written into a
// caller's buffer, and the index marks of the _indexes table as fixed
// records or as JSON.
//
// Threads: the index-kind body reads constant data only; the mark bodies run
// under the handle's shared read, which the caller holds.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

// The host's record of one mark (385 bytes, texts NUL-padded).
struct IndexMarkEntry {
  char table[65];
  char key[256];
  char words[64];
};
static_assert(sizeof(IndexMarkEntry) == 385);

// The document's length, NUL-ended; -10001 for a null buffer or a capacity
// below 2, -10009 (an empty text left) when it does not fit.
int64_t index_kinds_json_impl(char* out, int64_t capacity);

// The number of marks of the table (null or empty: every table), the first
// `capacity` of them copied into `entries`. -10001 for a negative capacity
// or a positive one with no entries, -11301, -40002.
int32_t index_marks_impl(DatabaseHandle& handle, const char* table, IndexMarkEntry* entries, int32_t capacity);

// The marks as {"marks":[...]}: the document's length. -10001 for a null
// buffer or a capacity below 2, -11301, -10009 (an empty text left), -40002.
int64_t index_marks_json_impl(DatabaseHandle& handle, const char* table, char* out, int64_t capacity);

}  // namespace zeq
