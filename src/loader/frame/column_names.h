// Column names of imported sources made legal: ASCII letters, digits and
// underscores with inner dashes, Cyrillic transliterated, reserved words and
// names ending in _link avoided, duplicates made distinct. Also the small
// name helpers the import frame shares.
//
// Names are NUL-terminated UTF-8 texts in caller buffers; a rewritten name
// holds at most 64 bytes. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loader/files/loader_text.h"
#include "zeq.h"

namespace zeq {

inline constexpr uint32_t kLegalNameLimit = 65;

// Whether the text is already a legal column name: an ASCII letter first,
// then letters, digits, "_" or a "-" followed by one of those.
bool is_legal_name(const char* text);

// Rewrites the text into a legal name in place; true when it changed. An
// empty result becomes "col<position + 1>". Nothing for a null buffer or a
// capacity below 8.
bool legalize_name(char* buffer, size_t capacity, uint32_t position);

// legalize_name over a list, and a "_2", "_3", ... suffix for a rewritten
// name that then equals another and for a name that equals an earlier one
// (names compared as names_equal_folded does); the number changed.
uint32_t dedupe_names(char* const* names, uint32_t count, size_t capacity);

// dedupe_names, then reserved words and names ending in _link or " link"
// get trailing underscores; the number of names changed.
uint32_t legalize_column_names(char* const* names, uint32_t count, size_t capacity);

// legalize_column_names over the names of the included specs (at most the
// first 64, capacity 65).
uint32_t dedupe_spec_names(ZeqColumnSpec* specs, int32_t count);

// At most capacity - 1 bytes and a NUL; capacity at least 1.
void copy_bounded(size_t capacity, char* out, const char* text);

}  // namespace zeq
