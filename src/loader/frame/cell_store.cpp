/*
 * Converts one imported value at a time and writes it into the open row of the handle's row
 * builder. A checked text first tries a short road in `road_cell`, which writes common forms
 * almost straight into the cell; when that returns false, `store_import_cell` runs the general
 * conversion by source kind and column type. A refused conversion ends in `settle_converted`,
 * which hands it to the bad-value policy unless memory ran out. `CellStore` is the shared state
 * throughout: it carries the handle, scratch buffers, the last date read, counters and the error
 * codes, so calls on one store depend on what earlier calls left there.
 */
#include "loader/frame/cell_store.h"

#include <cstdio>
#include <cstring>

#include "core/decimal64.h"
#include "core/civil_time.h"
#include "core/le_fields.h"
#include "core/text_fold.h"
#include "loader/frame/cell_parsers.h"
#include "loader/frame/text_encoding.h"
#include "rows/row_builder.h"
#include "schema/table_descriptor.h"

namespace zeq {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool is_text_type(uint8_t type) { return type >= 4 && type <= 7; }

// Division rounded towards negative infinity, where C++ rounds towards zero. Moments before an
// epoch or before midnight need this: floor_div(-1, 86400) is -1, the day before, while -1 / 86400
// is 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A conversion: ok, refused by a parser (the bad-value policy decides), or
// refused by the builder (its code is the detail).
struct Converted {
  // `builder_code` stays 0 when a parser or a check in this file refused the value, so a code
  // other than 0 in `detail_code` tells that the builder did.
  bool ok = false;
  int32_t builder_code = 0;
};
constexpr Converted kRefused{false, 0};
Converted from_builder(Status s) {
  return s.ok() ? Converted{true, 0} : Converted{false, static_cast<int32_t>(s.code)};
}
// For builder calls that return a negated error code: zero and above is success, and the sign is
// turned back so that `builder_code` is positive in every overload.
Converted from_builder(int32_t negated) { return negated >= 0 ? Converted{true, 0} : Converted{false, -negated}; }
Converted from_builder(ErrorCode code) {
  return code == ErrorCode::none ? Converted{true, 0} : Converted{false, static_cast<int32_t>(code)};
}

bool text_fits(const CellStore& store, uint8_t type, uint64_t length) {
  return length <= cell_text_limit(store.text_widening, type);
}

bool valid_utf8(const char* data, uint64_t length) {
  return utf8_validate(length, reinterpret_cast<const uint8_t*>(data)).valid;
}

// The clock moved by `minutes`; the day follows.
void move_clock(int64_t* day, uint32_t* hour, uint32_t* minute, uint32_t* second, int64_t minutes) {
  // The sum may be negative or pass a whole day, so both the day and the clock come from the
  // floored quotient. 00:30:00 moved by -60 minutes gives -1800 seconds: the day drops by 1 and
  // the clock is 84600 seconds, 23:30:00.
  const int64_t seconds = minutes * 60 + int64_t{*hour} * 3600 + int64_t{*minute} * 60 + *second;
  *day += floor_div(seconds, kSecondsPerDay);
  const int64_t clock = seconds - floor_div(seconds, kSecondsPerDay) * kSecondsPerDay;
  *hour = static_cast<uint32_t>(clock / 3600);
  *minute = static_cast<uint32_t>(clock / 60 % 60);
  *second = static_cast<uint32_t>(clock % 60);
}

// Tries the fixed layout first, which has neither zone nor fraction, then splits off a zone suffix
// and reads the rest. A text without a zone is taken as clock time in the handle's zone, on both
// ways.
Converted datetime_from_text(CellStore& store, const CellTarget& t, const char* text, uint64_t length) {
  if (store.handle == nullptr) return kRefused;
  DateTimeParts fixed;
  if (parse_fixed_datetime(text, length, &fixed)) {
    return from_builder(store_datetime_parts(store, t.column, t.type, handle_zone_minutes(*store.handle), fixed.day,
                                             fixed.hour, fixed.minute, fixed.second, 0));
  }
  const ZoneSplit zone = split_tz_suffix(text, length);
  const int32_t offset = zone.zone ? zone.offset_seconds / 60 : handle_zone_minutes(*store.handle);
  Outcome<DateTimeParts> parts = parse_datetime_cell(text, zone.length);
  if (!parts.status.ok()) return kRefused;
  uint64_t fraction = parts.value.fraction;
  // Brings the fraction to nanoseconds whatever number of digits was written: ".5" is 5 with one
  // digit and becomes 500000000, ".125" becomes 125000000. Digits past the ninth are cut off, not
  // rounded.
  for (uint32_t d = parts.value.fraction_digits; d < 9; ++d) fraction *= 10;
  for (uint32_t d = parts.value.fraction_digits; d > 9; --d) fraction /= 10;
  return from_builder(store_datetime_parts(store, t.column, t.type, offset, parts.value.day, parts.value.hour,
                                           parts.value.minute, parts.value.second, static_cast<uint32_t>(fraction)));
}

// Reads an integer as time since the Unix epoch, in seconds, milliseconds or microseconds for
// units 1, 2 and 3. A column with another unit refuses integers, since their scale is not known.
Converted unix_time(CellStore& store, const CellTarget& t, int64_t value) {
  int64_t per_second = 0;
  switch (t.time_unit) {
    case 1: per_second = 1; break;
    case 2: per_second = 1000; break;
    case 3: per_second = 1000000; break;
    default: return kRefused;
  }
  if (store.handle == nullptr) return kRefused;
  // Floored so that the remainder is never negative and can serve as the fraction. With
  // milliseconds, -1500 gives second -2 and remainder 500; below, -2 becomes clock 86398 on the
  // day before the epoch, so the result is 23:59:58.5.
  const int64_t seconds = floor_div(value, per_second);
  const int64_t remainder = value - seconds * per_second;
  // Quotient and remainder apart: the floored quotient times a day's
  // seconds would overflow for the earliest integers.
  int64_t days = seconds / kSecondsPerDay;
  int64_t clock = seconds % kSecondsPerDay;
  // The % operator keeps the sign of the dividend, so a moment before the epoch can leave a
  // negative clock; one day is borrowed to bring it into 0..86399.
  if (clock < 0) {
    clock += kSecondsPerDay;
    --days;
  }
  const int64_t day = days + kUnixEpochDay;
  const uint32_t nanoseconds = static_cast<uint32_t>(remainder * (1000000000 / per_second));
  // With `local_time` the number counts clock time in the handle's zone; otherwise it is UTC,
  // offset 0.
  const int32_t offset = t.local_time != 0 ? handle_zone_minutes(*store.handle) : 0;
  return from_builder(store_datetime_parts(store, t.column, t.type, offset, day, static_cast<uint32_t>(clock / 3600),
                                           static_cast<uint32_t>(clock / 60 % 60), static_cast<uint32_t>(clock % 60),
                                           nanoseconds));
}

// A null word matches nothing, so a column without its own true or false word falls through to
// `parse_bool_word`.
bool equal_word(const char* text, uint64_t length, const char* word) {
  return word != nullptr && ascii_fold_equal(text, length, word, std::strlen(word));
}

uint32_t vector_dimension(uint8_t type) { return type == 16 ? 2048 : 4096; }

// The general conversion of a text. The caller must have checked the handle, which is dereferenced
// at once; `checked` means the bytes are already known to be valid UTF-8 and spares the scan.
Converted from_text(CellStore& store, const CellTarget& t, const char* text, uint64_t length, bool checked) {
  DatabaseHandle& h = *store.handle;
  if (!checked && !valid_utf8(text, length)) return kRefused;
  if (t.is_id != 0) {
    Outcome<int64_t> id = parse_int64(text, length);
    if (!id.status.ok()) return kRefused;
    // No range test is made here: a negative id reaches `set_id_impl` as a large unsigned value,
    // and the status it returns decides.
    return from_builder(set_id_impl(h, t.column, static_cast<uint64_t>(id.value)));
  }
  switch (t.type) {
    case 1: {
      Outcome<Decimal64> number = parse_number_for_cell(text, length);
      bool rounded = false;
      // Rounding is a second try for a number refused for having too many digits alone. A text
      // that is no number keeps its refusal even when the column allows rounding.
      if (!number.status.ok() && t.round_number != 0 && number.status.code == ErrorCode::number_precision) {
        number = parse_number_rounded(text, length, &rounded);
      }
      if (!number.status.ok()) return kRefused;
      const Converted stored = from_builder(builder_set_number_typed(h, t.column, t.type, number.value));
      // Counted after the builder took the number, so a refused cell does not show up among the
      // rounded ones.
      if (stored.ok && rounded) ++store.rounded_cells;
      return stored;
    }
    case 3: {
      bool value = false;
      // The column's own words go before the built-in ones and may overrule them: with a
      // `true_word` of "no", the text "no" is stored as true.
      if (equal_word(text, length, t.true_word)) {
        value = true;
      } else if (equal_word(text, length, t.false_word)) {
        value = false;
      } else {
        Outcome<bool> word = parse_bool_word(text, length);
        if (!word.status.ok()) return kRefused;
        value = word.value;
      }
      return from_builder(set_bool_impl(h, t.column, value ? 1 : 0));
    }
    case 4:
    case 5:
    case 6:
    case 7:
      // The limit is at most 1024, so this test also makes the narrowing of the length to 32 bits
      // lossless.
      if (!text_fits(store, t.type, length)) return kRefused;
      return from_builder(set_text_bytes_typed(h, t.column, t.type, text, static_cast<uint32_t>(length)));
    case 8: {
      // A pattern is binding: a text that does not match it is refused, without falling back to
      // YYYY-MM-DD.
      if (t.date_pattern != nullptr) {
        Outcome<int32_t> day = parse_date_pattern(text, length, t.date_pattern);
        if (!day.status.ok()) return kRefused;
        return from_builder(set_date_typed(h, t.column, t.type, day.value));
      }
      Outcome<int32_t> day = parse_date_cell(text, length);
      if (day.status.ok()) return from_builder(set_date_typed(h, t.column, t.type, day.value));
      // A date column also takes a full date-time. Its day is the one in the handle's zone, so a
      // text with an offset may land on a neighbouring day.
      return datetime_from_text(store, t, text, length);
    }
    case 9: {
      // The suffix is split off so that the clock can be read, and its offset is not applied:
      // "08:30:00+02:00" is stored as 08:30:00.
      const ZoneSplit zone = split_tz_suffix(text, length);
      Outcome<TimeParts> time = parse_time_cell(text, zone.length);
      if (!time.status.ok()) return kRefused;
      return from_builder(set_time_impl(h, t.column, time.value.hour, time.value.minute, time.value.second));
    }
    case 10:
    case 11:
    case 12: return datetime_from_text(store, t, text, length);
    case 13: {
      Outcome<GeoPoint> point = parse_geo_point(text, length);
      if (!point.status.ok()) return kRefused;
      return from_builder(set_geo_impl(h, t.column, point.value.latitude, point.value.longitude));
    }
    case 14: {
      // Encoding 2 is hex and 3 is base64, both decoded into the store's scratch buffer, which
      // must have room for `kCellBlobBytes`. With another encoding the bytes of the text are
      // themselves the blob.
      if (t.blob_encoding == 2 || t.blob_encoding == 3) {
        if (store.blob_buffer == nullptr) return kRefused;
        Outcome<uint32_t> bytes = t.blob_encoding == 2 ? decode_hex(text, length, store.blob_buffer, kCellBlobBytes)
                                                       : decode_base64(text, length, store.blob_buffer, kCellBlobBytes);
        if (!bytes.status.ok()) return kRefused;
        return from_builder(set_blob_impl(h, t.column, store.blob_buffer, bytes.value));
      }
      if (length > kCellBlobBytes) return kRefused;
      return from_builder(
          set_blob_impl(h, t.column, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length)));
    }
    case 15:
    case 16:
    case 17: {
      if (store.vector_buffer == nullptr) return kRefused;
      Outcome<uint32_t> count = parse_vector(text, length, store.vector_buffer, kCellVectorFloats);
      // The element count must equal the dimension of the type exactly; a shorter vector is
      // refused, not padded. `vector_buffer` is scratch space that must hold `kCellVectorFloats`
      // elements.
      if (!count.status.ok() || count.value != vector_dimension(t.type)) return kRefused;
      return from_builder(set_vector_impl(h, t.column, store.vector_buffer, static_cast<int32_t>(count.value)));
    }
    default: return kRefused;
  }
}

// The subtraction is unsigned, so a character below '0' wraps to a huge value and one test per
// digit covers both ends of the range. `*out` is left alone on failure.
bool clock_digits(const char* p, uint32_t* out) {
  const uint32_t tens = static_cast<uint8_t>(p[0]) - static_cast<uint32_t>('0');
  const uint32_t ones = static_cast<uint8_t>(p[1]) - static_cast<uint32_t>('0');
  if (tens >= 10 || ones >= 10) return false;
  *out = tens * 10 + ones;
  return true;
}

// Compares exactly 10 bytes, the length of YYYY-MM-DD, as one 8-byte and one 2-byte load. Both
// pointers must have 10 readable bytes; memcpy keeps the loads valid at any alignment.
bool same_date_part(const char* a, const char* b) {
  uint64_t a8 = 0, b8 = 0;
  uint16_t a2 = 0, b2 = 0;
  std::memcpy(&a8, a, 8);
  std::memcpy(&b8, b, 8);
  std::memcpy(&a2, a + 8, 2);
  std::memcpy(&b2, b + 8, 2);
  return a8 == b8 && a2 == b2;
}

// parse_fixed_datetime, with the day of a date part equal to the last one
// taken from the store instead of read again.
bool fixed_datetime(CellStore& store, const char* text, uint64_t length, DateTimeParts* out) {
  // The length test comes first because the date comparison and the fixed positions below read
  // without further bounds checks. A failed parse leaves the remembered date as it was; a
  // successful one replaces text and day together, so the two stay in step.
  if (length != 19 || store.date_known == 0 || !same_date_part(text, store.date_text)) {
    if (!parse_fixed_datetime(text, length, out)) return false;
    std::memcpy(store.date_text, text, 10);
    store.date_day = out->day;
    store.date_known = 1;
    return true;
  }
  uint32_t hour = 0, minute = 0, second = 0;
  // The known date spares reading the day, but the separators and clock ranges still have to be
  // tested here, as `parse_fixed_datetime` is not called on this way.
  if ((text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':' || !clock_digits(text + 11, &hour) ||
      !clock_digits(text + 14, &minute) || !clock_digits(text + 17, &second) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  out->day = store.date_day;
  out->hour = hour;
  out->minute = minute;
  out->second = second;
  out->fraction = 0;
  out->fraction_digits = 0;
  return true;
}

Converted from_integer(CellStore& store, const CellTarget& t, int64_t value) {
  DatabaseHandle& h = *store.handle;
  if (t.is_id != 0) return from_builder(set_id_impl(h, t.column, static_cast<uint64_t>(value)));
  switch (t.type) {
    case 1: {
      // Negated as an unsigned number, because the smallest int64 has no positive counterpart and
      // a signed negation would overflow.
      uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      int32_t exponent = 0;
      // Trailing zeros move into the exponent, which keeps large round integers exact. With a
      // coefficient of at most 16 digits, 1200000000000000000 becomes 1200000000000000 with
      // exponent 3 and does not count as rounded.
      while (magnitude > kDecimal64MaxCoefficient && magnitude % 10 == 0) {
        magnitude /= 10;
        ++exponent;
      }
      // What is still above the limit has more significant digits than a number can keep, so it is
      // stored only where the column allows rounding.
      const bool rounded = magnitude > kDecimal64MaxCoefficient;
      if (rounded && t.round_number == 0) return kRefused;
      const Converted stored = from_builder(
          builder_set_number_typed(h, t.column, t.type, decimal64_from_parts(value < 0 ? 1 : 0, magnitude, exponent)));
      if (stored.ok && rounded) ++store.rounded_cells;
      return stored;
    }
    case 3:
      if (value != 0 && value != 1) return kRefused;
      return from_builder(set_bool_impl(h, t.column, static_cast<int32_t>(value)));
    case 4:
    case 5:
    case 6:
    case 7: {
      // The longest int64 text is 20 characters with its sign, plus the NUL.
      char digits[24];
      const int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
      if (!text_fits(store, t.type, static_cast<uint64_t>(n))) return kRefused;
      return from_builder(set_text_bytes_impl(h, t.column, digits, static_cast<uint32_t>(n)));
    }
    // For date and date-time columns an integer is a Unix time in the column's `time_unit`.
    case 8:
    case 10:
    case 11:
    case 12: return unix_time(store, t, value);
    default: return kRefused;
  }
}

// Doubles fit number and text columns alone; as an id, a bool or a time they are refused, even
// when the value is whole.
Converted from_double(CellStore& store, const CellTarget& t, double value) {
  DatabaseHandle& h = *store.handle;
  if (t.is_id != 0) return kRefused;
  if (t.type == 1) return from_builder(set_number_impl(h, t.column, value));
  if (is_text_type(t.type)) {
    char text[48];
    const uint32_t n = format_double_shortest(value, text);
    if (!text_fits(store, t.type, n)) return kRefused;
    return from_builder(set_text_bytes_impl(h, t.column, text, n));
  }
  return kRefused;
}

// Raw bytes go to text columns, where they must fit and be valid UTF-8 since no earlier check is
// taken on trust here, and to blob columns as they are.
Converted from_bytes(CellStore& store, const CellTarget& t, const SourceValue& v) {
  DatabaseHandle& h = *store.handle;
  if (t.is_id != 0) return kRefused;
  if (is_text_type(t.type)) {
    if (!text_fits(store, t.type, v.length) || !valid_utf8(v.data, v.length)) return kRefused;
    return from_builder(set_text_bytes_impl(h, t.column, v.data, static_cast<uint32_t>(v.length)));
  }
  if (t.type == 14) {
    if (v.length > kCellBlobBytes) return kRefused;
    return from_builder(
        set_blob_impl(h, t.column, reinterpret_cast<const uint8_t*>(v.data), static_cast<uint32_t>(v.length)));
  }
  return kRefused;
}

// Marks the cell null; the id column keeps no null, so it stays unset and
// the table's id rule decides.
Status mark_null(CellStore& store, const CellTarget& t) {
  // An ok status may therefore mean that nothing was written; callers still count the cell as
  // replaced.
  if (t.is_id != 0 || store.handle->batch.builder.id_column == t.column) return status_ok();
  return set_none_impl(*store.handle, t.column);
}

// Decides what becomes of a refused value: skip the row, store null, keep the text, or fail.
// `error_code` is set here when the replacement itself fails; under the failing policy it is left
// alone, and `detail_code` holds what the builder said.
CellResult apply_bad_value_policy(CellStore& store, const CellTarget& t, const SourceValue& v) {
  if (t.is_id != 0) store.id_hint = 1;
  switch (static_cast<BadValuePolicy>(store.policy)) {
    case BadValuePolicy::skip_row: return CellResult::skip_row;
    case BadValuePolicy::store_null: {
      Status s = mark_null(store, t);
      if (!s.ok()) {
        store.error_code = static_cast<int32_t>(s.code);
        return CellResult::fail;
      }
      ++store.replaced_cells;
      return CellResult::stored;
    }
    case BadValuePolicy::keep_text: {
      Status s;
      // The cap is 1024 bytes whatever the column's own limit. Without widening, a text of 20
      // bytes is refused by `text_fits` for type 4, whose limit is 16, yet it is offered to the
      // builder here. Values that cannot be kept as text become null.
      if (v.kind == SourceKind::text && v.length <= 1024 && is_text_type(t.type) && t.is_id == 0 &&
          valid_utf8(v.data, v.length)) {
        s = set_text_bytes_impl(*store.handle, t.column, v.data, static_cast<uint32_t>(v.length));
      } else {
        s = mark_null(store, t);
      }
      if (!s.ok()) {
        store.error_code = static_cast<int32_t>(s.code);
        return CellResult::fail;
      }
      ++store.replaced_cells;
      return CellResult::stored;
    }
    default: return CellResult::fail;
  }
}

}  // namespace

// The limit is in bytes, not characters, as it is compared with the length of the span. Widening
// lifts the narrower types to 1024 as well.
uint32_t cell_text_limit(uint8_t text_widening, uint8_t type) {
  if (text_widening != 0) return 1024;
  switch (type) {
    case 4: return 16;
    case 5: return 32;
    case 6: return 128;
    default: return 1024;
  }
}

namespace {

// store_on_road on a handle known to be open. Inlined into the row's loop:
// a call for every cell cost more than most of the roads' conversions.
inline __attribute__((always_inline)) bool road_cell(CellStore& store, DatabaseHandle& h, const CellTarget& t,
                                                     const char* text, uint64_t length) {
  // False means that this road could not store the value, not that the value is bad: no counter or
  // error code is touched, and the caller should go on to the general conversion, which applies
  // the policy.
  RowBuilder& b = h.batch.builder;
  switch (t.road) {
    case CellRoad::id: {
      Outcome<int64_t> id = parse_int64(text, length);
      // The range is tested before the quick cell is asked for, because the quick way writes the
      // bytes itself and bypasses `set_id_impl`.
      if (!id.status.ok() || id.value < 1 || static_cast<uint64_t>(id.value) > kMaxRowId) return false;
      // A null quick cell sends the value through the ordinary setter. Otherwise the bytes are
      // written in little-endian order first and the column is marked present after them; the
      // number and date roads follow the same pattern.
      uint8_t* cell = builder_quick_cell(b, t.column, 8, true);
      if (cell == nullptr) {
        if (!set_id_impl(h, t.column, static_cast<uint64_t>(id.value)).ok()) return false;
      } else {
        store_u64_le(8, cell, 0, static_cast<uint64_t>(id.value));
        builder_quick_present(b, t.column);
      }
      break;
    }
    case CellRoad::number: {
      Decimal64 number = 0;
      if (!parse_plain_decimal(text, length, &number)) return false;
      uint8_t* cell = builder_quick_cell(b, t.column, 8, false);
      if (cell == nullptr) {
        if (builder_set_number_typed(h, t.column, t.type, number) != 0) return false;
      } else {
        store_u64_le(8, cell, 0, number);
        builder_quick_present(b, t.column);
      }
      break;
    }
    case CellRoad::text:
      // There is no UTF-8 check on this road. `store_row_cells` lets a text in only with
      // `utf8_checked` set, and a caller of `store_on_road` has to ensure the same.
      if (!text_fits(store, t.type, length) ||
          (store.new_row != 0 ? set_new_row_text_typed : set_text_bytes_typed)(h, t.column, t.type, text,
                                                                               static_cast<uint32_t>(length)) !=
              ErrorCode::none) {
        return false;
      }
      // One bit per column whose text was stored on this road. The mask has 64 bits and a shift by
      // 64 or more is undefined, so later columns are not recorded.
      if (t.column < 64) store.checked_texts |= uint64_t{1} << t.column;
      break;
    case CellRoad::date: {
      Outcome<int32_t> day = parse_date_cell(text, length);
      if (!day.status.ok()) return false;
      uint8_t* cell = builder_quick_cell(b, t.column, 4, false);
      if (cell == nullptr) {
        if (set_date_typed(h, t.column, t.type, day.value) != ErrorCode::none) return false;
      } else {
        store_u32_le(4, cell, 0, static_cast<uint32_t>(day.value));
        builder_quick_present(b, t.column);
      }
      break;
    }
    case CellRoad::datetime: {
      DateTimeParts fixed;
      if (!fixed_datetime(store, text, length, &fixed)) return false;
      // Type 10 alone is written directly; types 11 and 12 always take `store_datetime_parts`,
      // which passes their fraction digits to the builder.
      uint8_t* cell = t.type == 10 ? builder_quick_cell(b, t.column, kDatetimeCellBytes, false) : nullptr;
      if (cell == nullptr) {
        if (!store_datetime_parts(store, t.column, t.type, handle_zone_minutes(h), fixed.day, fixed.hour, fixed.minute,
                                  fixed.second, 0)
                 .ok()) {
          return false;
        }
        break;
      }
      // The clock is the handle's zone's: stored in UTC, as store_datetime_parts stores it.
      const int32_t zone = handle_zone_minutes(h);
      // Local time minus the zone gives UTC: with a zone of 120 minutes, 01:00:00 becomes 23:00:00
      // of the day before.
      if (zone != 0) move_clock(&fixed.day, &fixed.hour, &fixed.minute, &fixed.second, -int64_t{zone});
      // The cell keeps the day in 32 bits. The test follows the zone shift, which can change the
      // day, and precedes the first write to the cell.
      if (fixed.day < INT32_MIN || fixed.day > INT32_MAX) return false;
      // Clears the whole cell, so that the bytes not set below are zero: the day takes bytes 0 to
      // 3, then come hour, minute and second at 4, 5 and 6.
      std::memset(cell, 0, kDatetimeCellBytes);
      store_u32_le(kDatetimeCellBytes, cell, 0, static_cast<uint32_t>(static_cast<int32_t>(fixed.day)));
      cell[4] = static_cast<uint8_t>(fixed.hour);
      cell[5] = static_cast<uint8_t>(fixed.minute);
      cell[6] = static_cast<uint8_t>(fixed.second);
      builder_quick_present(b, t.column);
      break;
    }
    default: return false;
  }
  // Clears the code of an earlier refused cell, so that it is not taken for this one's.
  store.detail_code = 0;
  return true;
}

}  // namespace

bool store_on_road(CellStore& store, const CellTarget& t, const char* text, uint64_t length) {
  if (!handle_valid(store.handle)) return false;
  return road_cell(store, *store.handle, t, text, length);
}

// Stores the cells in target order and stops at the first that is not stored. The return value is
// that target's index, with the reason in `*result`; when it equals `count`, `*result` has not
// been written.
uint32_t store_row_cells(CellStore& store, const CellTarget* targets, uint32_t count, const SourceValue* values,
                         bool update, CellResult* result) {
  const bool open = handle_valid(store.handle);
  // The mask describes a single row, so it starts empty on each call.
  store.checked_texts = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const CellTarget& t = targets[i];
    if (update && t.is_id != 0) continue;
    const SourceValue& v = values[t.source_column];
    CellResult r = CellResult::stored;
    // store_cell's order: a checked text tries its road, then the general
    // conversion decides.
    if (open && t.road != CellRoad::general && v.kind == SourceKind::text && v.utf8_checked != 0 && v.nested == 0 &&
        v.data != nullptr) {
      if (road_cell(store, *store.handle, t, v.data, v.length)) continue;
      // An earlier target of this row may have set the bit for the same column; it must not vouch
      // for what the general conversion writes now.
      if (t.column < 64) store.checked_texts &= ~(uint64_t{1} << t.column);
      r = store_import_cell(store, t, v);
    } else {
      r = store_cell(store, t, v);
    }
    if (r != CellResult::stored) {
      *result = r;
      return i;
    }
  }
  return count;
}

// The road for values that are already numbers. False means nothing was stored. Unlike `road_cell`
// it has no setter to fall back on, so a null quick cell also gives false.
bool store_number_on_road(CellStore& store, const CellTarget& t, const SourceValue& value) {
  if (value.nested != 0 || !handle_valid(store.handle)) return false;
  RowBuilder& b = store.handle->batch.builder;
  uint64_t bits = 0;
  if (t.road == CellRoad::id) {
    if (value.kind != SourceKind::integer || value.integer < 1 || static_cast<uint64_t>(value.integer) > kMaxRowId) {
      return false;
    }
    uint8_t* cell = builder_quick_cell(b, t.column, 8, true);
    if (cell == nullptr) return false;
    store_u64_le(8, cell, 0, static_cast<uint64_t>(value.integer));
  } else if (t.road == CellRoad::number) {
    if (value.kind == SourceKind::integer) {
      const uint64_t magnitude = value.integer < 0 ? 0 - static_cast<uint64_t>(value.integer)
                                                   : static_cast<uint64_t>(value.integer);
      // This road takes an integer only if it fits the coefficient as it stands; stripping
      // trailing zeros and rounding are the work of `from_integer`.
      if (magnitude > kDecimal64MaxCoefficient) return false;
      bits = decimal64_from_parts(value.integer < 0 ? 1 : 0, magnitude, 0);
    } else {
      // Every kind other than integer is read as a double here, so the caller must pass only
      // integer or real values to the number road.
      bits = decimal64_from_double(value.real);
    }
    uint8_t* cell = builder_quick_cell(b, t.column, 8, false);
    if (cell == nullptr) return false;
    store_u64_le(8, cell, 0, bits);
  } else {
    return false;
  }
  builder_quick_present(b, t.column);
  store.detail_code = 0;
  return true;
}

// The id test comes first, since an id column is stored by the id rule whatever its type. A date
// column with a pattern has to stay general because the date road reads YYYY-MM-DD alone.
CellRoad cell_road_of(const CellTarget& t) {
  if (t.is_id != 0) return CellRoad::id;
  if (t.type == 1) return CellRoad::number;
  if (is_text_type(t.type)) return CellRoad::text;
  if (t.type == 8 && t.date_pattern == nullptr) return CellRoad::date;
  if (t.type >= 10 && t.type <= 12) return CellRoad::datetime;
  return CellRoad::general;
}

// Takes a clock at `offset_minutes` from UTC and goes through the handle's zone: a date keeps the
// day there, a date-time moves on to UTC. With a zone of 60, 23:30 at offset 0 becomes 00:30 of
// the next day; a date column stores that next day, while a date-time returns to 23:30 of the
// first. `fraction` is in nanoseconds.
Status store_datetime_parts(CellStore& store, int32_t column, uint8_t type, int32_t offset_minutes, int64_t day,
                            uint32_t hour, uint32_t minute, uint32_t second, uint32_t fraction) {
  if (!handle_valid(store.handle)) return status_of(ErrorCode::internal_error);
  DatabaseHandle& h = *store.handle;
  const int32_t zone = handle_zone_minutes(h);
  if (offset_minutes != zone) move_clock(&day, &hour, &minute, &second, int64_t{zone} - offset_minutes);
  if (type == 8) {
    if (day < INT32_MIN || day > INT32_MAX) return status_of(ErrorCode::invalid_value);
    return status_of(set_date_typed(h, column, type, static_cast<int32_t>(day)));
  }
  if (type < 10 || type > 12) return status_of(ErrorCode::type_mismatch);
  // Only a clock in range is moved. `move_clock` would fold 24:10 into a valid time of the next
  // day, whereas this way the builder receives the hour as given.
  if (hour < 24 && minute < 60 && second < 60 && zone != 0) move_clock(&day, &hour, &minute, &second, -int64_t{zone});
  int32_t code = 0;
  // Type 10 keeps no fraction, type 11 three digits and type 12 nine. The division cuts without
  // rounding, so 999999999 becomes 999 and cannot carry into the next second.
  if (type == 10) {
    code = builder_set_datetime_typed(h, column, type, 0, day, hour, minute, second, 0);
  } else if (type == 11) {
    code = builder_set_datetime_typed(h, column, type, 3, day, hour, minute, second, fraction / 1000000);
  } else {
    code = builder_set_datetime_typed(h, column, type, 9, day, hour, minute, second, fraction);
  }
  return code >= 0 ? status_ok() : status_of(static_cast<ErrorCode>(-code));
}

namespace {

// A refused conversion goes to the bad-value policy, except running out of
// memory, which ends the import.
CellResult settle_converted(CellStore& store, const CellTarget& target, const SourceValue& value,
                            const Converted& converted) {
  if (converted.ok) return CellResult::stored;
  // Recorded before the policy runs, so the builder's code remains readable even when the policy
  // skips the row or replaces the value.
  store.detail_code = converted.builder_code;
  if (converted.builder_code == static_cast<int32_t>(ErrorCode::out_of_memory)) {
    store.error_code = converted.builder_code;
    return CellResult::fail;
  }
  return apply_bad_value_policy(store, target, value);
}

}  // namespace

// The general entry for one value. Keep and null are settled before any conversion, and neither
// counts as a bad value.
CellResult store_import_cell(CellStore& store, const CellTarget& target, const SourceValue& value) {
  if (!handle_valid(store.handle)) {
    store.error_code = static_cast<int32_t>(ErrorCode::internal_error);
    return CellResult::fail;
  }
  // Leaves the cell as it is: nothing is written and no code is reset.
  if (value.kind == SourceKind::keep) return CellResult::stored;
  // A nested JSON value is never stored: the policy decides, as for a null.
  if (value.nested != 0) return apply_bad_value_policy(store, target, SourceValue{});
  if (value.kind == SourceKind::null) {
    // Without `clear_on_null` a null leaves the cell untouched, which matters when the row already
    // holds a value there.
    if (target.clear_on_null != 0) {
      Status s = mark_null(store, target);
      if (!s.ok()) {
        store.error_code = static_cast<int32_t>(s.code);
        return CellResult::fail;
      }
    }
    return CellResult::stored;
  }
  store.detail_code = 0;
  Converted converted = kRefused;
  switch (value.kind) {
    case SourceKind::integer: converted = from_integer(store, target, value.integer); break;
    case SourceKind::real: converted = from_double(store, target, value.real); break;
    case SourceKind::text:
      // A text without data is refused and goes to the policy, so `from_text` can rely on a
      // pointer that is not null.
      converted = value.data == nullptr ? kRefused
                                        : from_text(store, target, value.data, value.length, value.utf8_checked != 0);
      break;
    case SourceKind::bytes: converted = value.data == nullptr ? kRefused : from_bytes(store, target, value); break;
    default: break;
  }
  return settle_converted(store, target, value, converted);
}

// Here `value.integer` carries the 64 bits of a finished Decimal64, not an integer to convert.
// They are written unchanged, so nothing is rounded or counted; a target that is an id or not of
// type 1 goes to the policy.
CellResult store_decimal_cell(CellStore& store, const CellTarget& target, const SourceValue& value) {
  if (!handle_valid(store.handle)) {
    store.error_code = static_cast<int32_t>(ErrorCode::internal_error);
    return CellResult::fail;
  }
  store.detail_code = 0;
  if (target.is_id != 0 || target.type != 1) return apply_bad_value_policy(store, target, value);
  DatabaseHandle& h = *store.handle;
  const uint64_t bits = static_cast<uint64_t>(value.integer);
  uint8_t* cell = builder_quick_cell(h.batch.builder, target.column, 8, false);
  if (cell != nullptr) {
    store_u64_le(8, cell, 0, bits);
    builder_quick_present(h.batch.builder, target.column);
    return CellResult::stored;
  }
  const Converted converted = from_builder(builder_set_number_typed(h, target.column, target.type, bits));
  return settle_converted(store, target, value, converted);
}

}  // namespace zeq
