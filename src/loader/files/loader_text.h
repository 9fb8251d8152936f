// Text helpers of the file loaders: UTF-16 to UTF-8, the zone suffix of a
// time or date-time text and the text of a UTC offset, the name of a zone
// companion column, and the message for a value over the import limits.
// Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

namespace zeq {

// The loader's rule for table and column names: ASCII letters folded, a
// space counting as an underscore.
inline char name_fold(char c) { return c == ' ' ? '_' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal under name_fold; a null text equals only itself.
bool names_equal_folded(const char* a, const char* b);
bool names_equal_folded(const char* a, size_t a_length, const char* b, size_t b_length);

constexpr uint32_t kImportTextLimit = 1024;
constexpr uint32_t kImportBlobLimit = 8190;

// UTF-16 (big-endian when the flag is set) to UTF-8; no byte-order mark is
// looked for and no NUL is written. The value is the UTF-8 length. 13201 for
// an odd byte count or an unpaired surrogate; with a destination smaller than
// the result, 10009 with the needed length as the value. A null destination
// only measures.
Outcome<uint64_t> utf16_to_utf8(uint64_t byte_count, const uint8_t* source, bool big_endian, uint64_t capacity,
                                char* destination);

// The line ends in the bytes: LF, CR and CR LF count once each. A CR that
// is the last byte counts; `after_cr` says the byte before the first was a
// CR, so that an LF first of all belongs to it.
uint64_t count_line_ends(const uint8_t* bytes, uint64_t length, bool after_cr);

struct ZoneSuffix {
  const char* text = nullptr;  // the input, unchanged
  uint64_t length = 0;         // without the zone suffix
  uint8_t has_zone = 0;
  int32_t offset = 0;  // seconds east of UTC; 0 for none and for Z
};

// The zone suffix of a time or date-time text, by the file readers' rule
// (the cell store splits zones by its own, looser rule in loader/frame): a
// zone is looked for only in a text holding ':' (so a date alone never
// carries one): a final Z or z, else "+hh", "+hhmm" or "+hh:mm" from the
// first '+', else the same shape from the last '-' when a digit stands
// before it; hh at most 14, mm at most 59.
ZoneSuffix split_zone_suffix(const char* text, uint64_t length);

// "UTC" for 0, else "+hh:mm" or "-hh:mm" (seconds dropped). The count the
// formatter gave (at or above the capacity: cut), 0 for no buffer.
uint32_t format_utc_offset(int32_t offset, char* buffer, uint32_t capacity);

// The companion column name for `base`: "<base>_tz", or when a name among
// `names` already folds equal to it (ASCII case, space equal to underscore)
// "<base>_tz2", "<base>_tz3", ... up to count + 3. Cut to the capacity.
void make_tz_column_name(const char* const* names, uint32_t count, const char* base, char* buffer, uint32_t capacity);

// Writes the over-the-limit message for a text class (type codes 4 to 7)
// over 1024 bytes or a blob (14) over 8190 bytes, naming `format` ("sqlite")
// and the column; false, nothing written, when the value is within its limit.
bool format_size_limit_error(char* buffer, uint32_t capacity, const char* format, uint8_t type_code, uint64_t size,
                             const char* column);

}  // namespace zeq
