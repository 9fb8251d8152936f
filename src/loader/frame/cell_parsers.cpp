/*
 * Turns the text of one source cell into a typed value: integers, decimals, doubles, bools, dates,
 * times, offsets, points, vectors and bytes. The cell parsers take the whole text or refuse it,
 * while a prefix reader of doubles moves a position along and serves the float, point and vector
 * parsers. Number cells try a quick plain form first and then the language's own number rule;
 * rounding is a separate entry that reports when it took place. No state is kept between calls,
 * and results go into values or buffers the caller owns.
 */
#include "loader/frame/cell_parsers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/civil_time.h"
#include "core/double_text.h"
#include "core/text_fold.h"
#include "eval/compare_cast.h"
#include "lang/parse/literals.h"

namespace zeq {
namespace {

// The common refusal for a text outside a grammar or a range; lost precision and a full buffer
// have codes of their own.
constexpr Status kMalformed = status_of(ErrorCode::conversion_error);

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool equal_ci(const char* text, size_t length, const char* word) {
  return ascii_fold_equal(text, length, word, std::strlen(word));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character's index in the standard Base64 alphabet. The padding '=' gives -1 as well, so
// decode_base64 looks for it before asking here.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Reads two bytes without a length, so the caller must have checked that both exist. On failure
// *out keeps its old value.
bool two_digits(const char* p, uint32_t* out) {
  if (!is_digit(p[0]) || !is_digit(p[1])) return false;
  *out = static_cast<uint32_t>((p[0] - '0') * 10 + (p[1] - '0'));
  return true;
}

// Short texts a word at a time: a field's length varies from row to row,
// and a loop over its bytes ends in a branch the predictor misses.
constexpr uint64_t kOnes = 0x0101010101010101ull;

// The first `n` (at most 8) bytes as a little-endian word, zero above them;
// no byte past the text is read.
inline uint64_t load_short(const char* p, size_t n) {
  if (n >= 4) {
    // The two loads overlap when n is below 8, but carry equal bytes at equal places, so the OR
    // changes nothing: for n = 5 the second load holds bytes 1 to 4 and moves up by 8 bits.
    uint32_t low = 0, high = 0;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return uint64_t{low} | (uint64_t{high} << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
  // For n = 1 all three reads are byte 0, for n = 2 the last two are both byte 1, and for n = 3
  // they are bytes 0, 1 and 2; each lands at its own place.
  return uint64_t{u[0]} | (uint64_t{u[n >> 1]} << (8 * (n >> 1))) | (uint64_t{u[n - 1]} << (8 * (n - 1)));
}

// A shift by 64 bits is undefined, so n = 8 gets the full mask directly; n = 3 gives 0xFFFFFF.
inline uint64_t low_bytes(size_t n) { return n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1; }

// Whether the first `n` bytes are all ASCII digits.
inline bool all_digits(uint64_t v, size_t n) {
  // The bytes above n are filled with '0' so that they pass the test. This needs v to be zero
  // there, as load_short leaves it.
  const uint64_t w = v | (kOnes * '0' & ~low_bytes(n));
  // The high nibble must be 3 and the low nibble at most 9. Adding 6 carries into bit 4 from 10
  // on: '9' ends at 0x0F and passes, while ':' (0x3A) ends at 0x10 and fails.
  return (w & (kOnes * 0xF0)) == kOnes * '0' && (((w & (kOnes * 0x0F)) + kOnes * 0x06) & (kOnes * 0x10)) == 0;
}

// The number of `m` digit values (1 to 8, each below 10) in the low bytes,
// the first the most significant.
inline uint64_t digits_value(uint64_t d, size_t m) {
  // Fewer than eight digits move up, which puts zeros in the leading places: 12 with m = 2 is read
  // as 00000012. With m = 0 the shift would be 64 bits, hence the lower bound of 1.
  uint64_t x = d << (8 * (8 - m));
  // 2561 is 10 * 256 + 1, so each digit times ten meets its right neighbour: 12345678 becomes the
  // pairs 12, 34, 56 and 78, with leftovers between them that the next mask removes.
  x = (x * 2561) >> 8;
  // 6553601 is 100 * 65536 + 1 and joins the pairs into 1234 and 5678; the last factor, 10000 *
  // 2^32 + 1, joins those into 12345678.
  x = ((x & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((x & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

constexpr const char* kSixteenDigits = "more than 16 significant digits \xe2\x80\x94 a number holds 16 exactly";

}  // namespace

// The digit count picks one of three routes: up to 8 digits by the word helpers, up to 18 in a
// loop without a range test, and longer ones with a test at each digit. Leading zeros count as
// digits here, so a small value may take the long route and still comes out the same.
Outcome<int64_t> parse_int64(const char* text, size_t length) {
  if (text == nullptr || length == 0) return {kMalformed, 0};
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == length) return {kMalformed, 0};
  if (length - i <= 8) {
    const uint64_t v = load_short(text + i, length - i);
    if (!all_digits(v, length - i)) return {kMalformed, 0};
    // '0' is subtracted only from the bytes in use, which keeps the others at zero. Each of those
    // bytes is known to be a digit, so none borrows from its neighbour.
    const int64_t value = static_cast<int64_t>(digits_value(v - (kOnes * '0' & low_bytes(length - i)), length - i));
    return {status_ok(), negative ? -value : value};
  }
  uint64_t magnitude = 0;
  if (length - i <= 18) {
    // Eighteen digits cannot pass the range: no test of it a digit.
    for (; i < length; ++i) {
      // A character below '0' wraps to a large unsigned value, so one comparison refuses both
      // sides of the digit range.
      const uint32_t d = static_cast<uint8_t>(text[i]) - static_cast<uint32_t>('0');
      if (d >= 10) return {kMalformed, 0};
      magnitude = magnitude * 10 + d;
    }
    return {status_ok(), negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude)};
  }
  // The negative side reaches one further: -9223372036854775808 is taken, and the same digits
  // without the minus are refused.
  const uint64_t limit = negative ? (1ull << 63) : (1ull << 63) - 1;
  for (; i < length; ++i) {
    if (!is_digit(text[i])) return {kMalformed, 0};
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tested before the multiplication, so the next magnitude cannot pass limit. After
    // 922337203685477580 a positive number may end in 7 but not in 8.
    if (magnitude > (limit - d) / 10) return {kMalformed, 0};
    magnitude = magnitude * 10 + d;
  }
  // The magnitude 2^63 has no positive int64_t to negate, so it is mapped to INT64_MIN by itself.
  if (negative) return {status_ok(), magnitude == (1ull << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude)};
  return {status_ok(), static_cast<int64_t>(magnitude)};
}

// Reads the longest number that starts at *position and moves the position behind it. On failure
// both *position and *out stay as they were.
bool parse_double_prefix(const char* text, size_t length, size_t* position, double* out) {
  // The extent is this reader's own grammar (no blanks, hexadecimal, inf or
  // nan); its value is the language's correctly rounded one, so an imported
  // number and the same text in a statement are the same double.
  const size_t start = *position;
  size_t i = start;
  if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
  uint32_t digits = 0;
  while (i < length && is_digit(text[i])) {
    ++digits;
    ++i;
  }
  if (i < length && text[i] == '.') {
    size_t j = i + 1;
    while (j < length && is_digit(text[j])) {
      ++digits;
      ++j;
    }
    // A lone point is refused here, while 5. and .5 go on to the conversion below.
    if (digits == 0) return false;
    i = j;
  }
  if (digits == 0) return false;
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < length && (text[j] == '+' || text[j] == '-')) ++j;
    // An e without digits after it stays outside the number: in 2em the extent ends after the 2,
    // and it is for the caller to judge the rest.
    if (j < length && is_digit(text[j])) {
      while (j < length && is_digit(text[j])) ++j;
      i = j;
    }
  }
  double value = 0;
  // The conversion must consume exactly the extent found above; a text on which the two readers
  // disagree is refused, so *position cannot end up in the middle of a number.
  if (double_from_text(text + start, text + i, &value) != i - start) return false;
  *out = value;
  *position = i;
  return true;
}

// The prefix has to be the whole text: 1.5x stops at position 3 of 4 and is refused. The NaN
// beside the error is no parsed value, since the grammar has no nan.
Outcome<double> parse_float(const char* text, size_t length) {
  size_t position = 0;
  double value = 0;
  if (text == nullptr || !parse_double_prefix(text, length, &position, &value) || position != length) {
    return {kMalformed, NAN};
  }
  return {status_ok(), value};
}

Outcome<Decimal64> parse_number_cell(const char* text, size_t length) {
  Decimal64 value = kDecimal64NaN;
  // The low byte holds the outcome: 0 gives the value, 2 the precision error, and the others, a
  // number past the range among them, the conversion error.
  const uint32_t outcome = parse_number_text(length, text, &value) & 0xFF;
  if (outcome == 0) return {status_ok(), value};
  if (outcome == 2) return {status_of(ErrorCode::number_precision), kDecimal64NaN};
  return {kMalformed, kDecimal64NaN};
}

// The quick route for an optional sign, digits and at most one point between them. False does not
// mean that the text is no number, as 1e3 gets it too; the general rule then decides.
bool parse_plain_decimal(const char* text, size_t length, Decimal64* out) {
  // A sign, sixteen digits and a point make eighteen bytes, the longest form accepted below. The
  // bound also keeps coefficient under 10^18, so the loop needs no overflow test.
  if (text == nullptr || length == 0 || length > 18) return false;
  const char* p = text;
  const char* const end = text + length;
  uint32_t sign = 0;
  if (*p == '+' || *p == '-') {
    sign = *p == '-' ? 1 : 0;
    ++p;
  }
  const char* const first = p;
  const char* point = nullptr;
  uint64_t coefficient = 0;
  // One pass, one test a byte: a value's length varies from row to row,
  // and every loop exit is a branch the predictor misses.
  for (; p < end; ++p) {
    const uint32_t d = static_cast<uint8_t>(*p) - static_cast<uint32_t>('0');
    if (d < 10) {
      coefficient = coefficient * 10 + d;
    } else if (*p == '.' && point == nullptr) {
      point = p;
    } else {
      return false;
    }
  }
  // A point needs a digit on both sides here, so .5 and 5. are left to the general rule.
  if (point != nullptr && (point == first || point + 1 == end)) return false;
  const size_t digits = static_cast<size_t>(end - first) - (point != nullptr ? 1 : 0);
  // Past 16 digits only the leading and trailing zeros could make the value
  // fit: the general rule counts those.
  if (digits == 0 || digits > 16) return false;
  // Zero must leave before the loop that strips trailing zeros, which would never end for it. Its
  // sign is kept.
  if (coefficient == 0) {
    *out = sign != 0 ? kDecimal64NegativeZero : kDecimal64Zero;
    return true;
  }
  int32_t exponent = point != nullptr ? -static_cast<int32_t>(end - point - 1) : 0;
  // Trailing zeros move into the exponent, so equal values are built from equal parts: 1.50 and
  // 1.5 both give 15 with exponent -1, and 1200 gives 12 with exponent 2.
  while (coefficient % 10 == 0) {
    coefficient /= 10;
    ++exponent;
  }
  *out = decimal64_from_parts(sign, coefficient, exponent);
  return true;
}

// Tries the plain form, then the number rule. What remains is to tell a refused run of digits and
// underscores that is too long for a number, which gets the precision code, from other malformed
// text, which keeps the rule's refusal.
Outcome<Decimal64> parse_number_for_cell(const char* text, size_t length) {
  Decimal64 plain = 0;
  if (parse_plain_decimal(text, length, &plain)) return {status_ok(), plain};
  // A text the number rule reads holds no underscore, so the digit-run
  // count below could only refuse it for the precision the rule refuses too:
  // the count is needed only when the rule refused the text.
  Outcome<Decimal64> read = parse_number_cell(text, length);
  if (read.status.ok() || read.status.code == ErrorCode::number_precision) return read;
  size_t i = (length > 0 && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  bool digit_run = i < length;
  for (size_t k = i; k < length; ++k) {
    if (!is_digit(text[k]) && text[k] != '_') digit_run = false;
  }
  if (digit_run) {
    // Leading and trailing zeros are no significant digits.
    size_t first = SIZE_MAX, last = 0;
    for (size_t k = i; k < length; ++k) {
      if (is_digit(text[k]) && text[k] != '0') {
        if (first == SIZE_MAX) first = k;
        last = k;
      }
    }
    // Underscores within the span are not counted: 1_000_001 has seven significant digits, and
    // 1_000_000 has one because its zeros lie outside the span.
    uint32_t significant = 0;
    if (first != SIZE_MAX) {
      for (size_t k = first; k <= last; ++k) significant += is_digit(text[k]) ? 1 : 0;
    }
    if (significant > 16) return {status_of(ErrorCode::number_precision), kDecimal64NaN};
  }
  return read;
}

// Rounds to sixteen digits, half to even, and only where the exact rule refused the text for its
// digit count. Other outcomes pass through with *rounded false, so a caller can tell an exact
// value from a rounded one.
Outcome<Decimal64> parse_number_rounded(const char* text, size_t length, bool* rounded) {
  *rounded = false;
  Outcome<Decimal64> exact = parse_number_cell(text, length);
  if (exact.status.code != ErrorCode::number_precision) return exact;
  // The grammar held (only the digit count failed): sign, digits with at
  // most one point, an optional exponent.
  size_t i = 0;
  uint32_t sign = 0;
  if (text[0] == '+' || text[0] == '-') {
    sign = text[0] == '-' ? 1 : 0;
    i = 1;
  }
  const size_t digits_start = i;
  size_t point = SIZE_MAX;
  while (i < length && (is_digit(text[i]) || (text[i] == '.' && point == SIZE_MAX))) {
    if (text[i] == '.') point = i;
    ++i;
  }
  const size_t digits_end = i;
  int64_t written_exponent = 0;
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < length && text[i] == '-';
    if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < length; ++i) {
      // Stops growing once it is past 999999, so an exponent of any length cannot overflow the
      // integer.
      if (written_exponent <= 999999) written_exponent = written_exponent * 10 + (text[i] - '0');
    }
    if (negative) written_exponent = -written_exponent;
  }
  // Leading zeros are not significant, on either side of the point: in 0.00123 the first digit
  // taken is the 1.
  size_t k = digits_start;
  while (k < digits_end && (text[k] == '0' || text[k] == '.')) ++k;
  uint64_t coefficient = 0;
  uint32_t taken = 0;
  size_t last_taken = k;
  for (; k < digits_end && taken < 16; ++k) {
    if (text[k] == '.') continue;
    coefficient = coefficient * 10 + static_cast<uint64_t>(text[k] - '0');
    last_taken = k;
    ++taken;
  }
  // The first dropped digit and a mark for any nonzero digit after it are enough to tell less than
  // half, exactly half and more than half apart.
  uint32_t round_digit = 0;
  bool sticky = false;
  bool have_round = false;
  for (; k < digits_end; ++k) {
    if (text[k] == '.') continue;
    if (!have_round) {
      round_digit = static_cast<uint32_t>(text[k] - '0');
      have_round = true;
    } else if (text[k] != '0') {
      sticky = true;
    }
  }
  // The place of the last digit kept, counted from the point.
  const size_t point_at = point == SIZE_MAX ? digits_end : point;
  // In 12345678901234567.5 the sixteenth digit is at index 15 and the point at 17, so place is 17
  // - 15 - 1 = 1. A last digit two places behind the point gives -2.
  int64_t place = 0;
  if (last_taken < point_at) {
    place = static_cast<int64_t>(point_at - last_taken - 1);
  } else {
    place = -static_cast<int64_t>(last_taken - point_at);
  }
  int64_t exponent = written_exponent + place;
  // The text above keeps 1234567890123456, drops a 7 and becomes 1234567890123457. Had only a 5
  // been dropped, the even 6 would have stayed.
  if (round_digit > 5 || (round_digit == 5 && (sticky || (coefficient & 1) != 0))) ++coefficient;
  // Sixteen nines rounded up give 10^16, one digit too many; 10^15 with the exponent raised by one
  // is the same value.
  if (coefficient == 10000000000000000ull) {
    coefficient = 1000000000000000ull;
    ++exponent;
  }
  // The exponents a decimal64 coefficient can carry. A result outside them is refused instead of
  // becoming zero or infinity.
  if (exponent < -398 || exponent > 369) return {kMalformed, kDecimal64NaN};
  *rounded = true;
  return {status_ok(), decimal64_from_parts(sign, coefficient, static_cast<int32_t>(exponent))};
}

// True for a text whose plus sign or leading zeros a number would not give back, such as +5, 007
// or -01; 0 and 0.5 give false. The rest of the text is not checked.
bool number_drops_characters(const char* text, size_t length) {
  if (text == nullptr || length == 0) return false;
  if (text[0] == '+') return true;
  const size_t i = text[0] == '-' ? 1 : 0;
  return length - i >= 2 && text[i] == '0' && is_digit(text[i + 1]);
}

// A refused text carries false as its value too, so the status has to be read first.
Outcome<bool> parse_bool_word(const char* text, size_t length) {
  if (equal_ci(text, length, "1") || equal_ci(text, length, "true") || equal_ci(text, length, "yes")) {
    return {status_ok(), true};
  }
  if (equal_ci(text, length, "0") || equal_ci(text, length, "false") || equal_ci(text, length, "no")) {
    return {status_ok(), false};
  }
  return {kMalformed, false};
}

Outcome<int32_t> parse_utc_offset(const char* text, size_t length) {
  if (text == nullptr || length < 3 || (text[0] != '+' && text[0] != '-')) return {kMalformed, 0};
  uint32_t hours = 0, minutes = 0;
  if (!two_digits(text + 1, &hours)) return {kMalformed, 0};
  // The length alone picks the form: 5 for +hhmm, 6 for +hh:mm, and 3 for +hh, whose minutes stay
  // 0.
  if (length == 5) {
    if (!two_digits(text + 3, &minutes)) return {kMalformed, 0};
  } else if (length == 6) {
    if (text[3] != ':' || !two_digits(text + 4, &minutes)) return {kMalformed, 0};
  } else if (length != 3) {
    return {kMalformed, 0};
  }
  if (hours > 14 || minutes > 59) return {kMalformed, 0};
  const int32_t seconds = static_cast<int32_t>(hours * 3600 + minutes * 60);
  // For -03:30 this is -(3 * 3600 + 30 * 60) = -12600.
  return {status_ok(), text[0] == '-' ? -seconds : seconds};
}

// Cuts a zone off the end of a text that holds a time. Signs are looked for only behind the first
// colon, so the dashes of a date in front of it are not candidates.
ZoneSplit split_tz_suffix(const char* text, size_t length) {
  ZoneSplit split{length, false, 0};
  const void* colon = std::memchr(text, ':', length);
  if (colon == nullptr) return split;
  if (text[length - 1] == 'Z' || text[length - 1] == 'z') {
    split.length = length - 1;
    split.zone = true;
    return split;
  }
  const size_t time_at = static_cast<size_t>(static_cast<const char*>(colon) - text);
  // k stands one past the character looked at, which lets the unsigned index count down without
  // wrapping.
  for (size_t k = length; k > time_at + 1; --k) {
    const char c = text[k - 1];
    if (c != '+' && c != '-') continue;
    Outcome<int32_t> offset = parse_utc_offset(text + k - 1, length - (k - 1));
    if (offset.status.ok()) {
      // 10:00-03:30 is cut to length 5 with an offset of -12600.
      split.length = k - 1;
      split.zone = true;
      split.offset_seconds = offset.value;
    }
    // Only the last sign is tried; if its tail is no offset, the text stays whole.
    break;
  }
  return split;
}

Outcome<int32_t> parse_date_cell(const char* text, size_t length) {
  uint16_t year = 0;
  uint8_t month = 0, day = 0;
  ErrorCode error = ErrorCode::none;
  if (text == nullptr || !parse_date_text(text, length, &year, &month, &day, &error)) return {kMalformed, 0};
  return {status_ok(), julian_day_of(year, month, day)};
}

// The quick route for exactly YYYY-MM-DD HH:MM:SS, with a blank or a T in the middle, testing two
// words and three single bytes. False covers a different layout as well as a day that does not
// exist, and *out is written only on success.
bool parse_fixed_datetime(const char* text, size_t length, DateTimeParts* out) {
  if (text == nullptr || length != 19) return false;
  // "YYYY-MM-" and "HH:MM:SS" as words, the day and the T between them.
  uint64_t date = 0, clock = 0;
  // The masks and the digit helper below count bytes from the low end, so the first character has
  // to land in the lowest byte, as it does on a little-endian machine.
  std::memcpy(&date, text, 8);
  std::memcpy(&clock, text + 11, 8);
  constexpr uint64_t kDateMarks = 0xFF0000FF00000000ull;   // the two '-'
  constexpr uint64_t kClockMarks = 0x0000FF0000FF0000ull;  // the two ':'
  const bool layout = (date & kDateMarks) == (kOnes * '-' & kDateMarks) &&
                      (clock & kClockMarks) == (kOnes * ':' & kClockMarks) && (text[10] == ' ' || text[10] == 'T');
  const uint32_t day_tens = static_cast<uint8_t>(text[8]) - static_cast<uint32_t>('0');
  const uint32_t day_ones = static_cast<uint8_t>(text[9]) - static_cast<uint32_t>('0');
  // The marks read as zero digits, so that no byte borrows from the next.
  const uint64_t date_digits = (date & ~kDateMarks) | (kOnes * '0' & kDateMarks);
  const uint64_t clock_digits = (clock & ~kClockMarks) | (kOnes * '0' & kClockMarks);
  if (!layout || !all_digits(date_digits, 8) || !all_digits(clock_digits, 8) || day_tens >= 10 || day_ones >= 10) {
    return false;
  }
  const uint64_t dd = date_digits - kOnes * '0';
  const uint64_t cd = clock_digits - kOnes * '0';
  const auto digit = [](uint64_t word, int byte) { return static_cast<uint32_t>((word >> (8 * byte)) & 0xFF); };
  const uint32_t year = digit(dd, 0) * 1000 + digit(dd, 1) * 100 + digit(dd, 2) * 10 + digit(dd, 3);
  const uint32_t month = digit(dd, 5) * 10 + digit(dd, 6);
  const uint32_t day = day_tens * 10 + day_ones;
  const uint32_t hour = digit(cd, 0) * 10 + digit(cd, 1);
  const uint32_t minute = digit(cd, 3) * 10 + digit(cd, 4);
  const uint32_t second = digit(cd, 6) * 10 + digit(cd, 7);
  // Below 10000, x / 100 is (x * 5243) >> 19 exactly: no division on the way.
  const uint32_t century = (year * 5243) >> 19;
  // 1900 has century 19, and 19 & 3 is 3, so it is no leap year; 2000 has century 20, and 20 & 3
  // is 0, so it is one.
  const bool leap = (year & 3) == 0 && (year != century * 100 || (century & 3) == 0);
  // February stands at 29; the separate leap test refuses the 29th in other years.
  static constexpr uint8_t kMonthDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month 0 wraps to a huge value in month - 1, so one comparison covers both ends. The result is
  // tested before kMonthDays is indexed, which keeps the index inside the table.
  const bool in_range = (year >= 1) & (month - 1 < 12) & (day >= 1) & (hour <= 23) & (minute <= 59) & (second <= 59);
  if (!in_range || day > kMonthDays[month] || (month == 2 && day == 29 && !leap)) return false;
  // The Julian day number as julian_day_of counts it, here where the
  // fields are known to be in range: days before the month, then whole years
  // of the Gregorian cycle.
  static constexpr uint16_t kDaysBefore[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const uint32_t past = year - 1;
  const uint32_t past_centuries = (past * 5243) >> 19;
  // For 2000-03-01 past is 1999: 1721425 + 729635 + 499 - 19 + 4 + 59 + 1 + 1 = 2451605. The leap
  // day is added only after February, since before that it has not yet passed.
  out->day = int64_t{1721425} + int64_t{365} * past + (past >> 2) - past_centuries + (past_centuries >> 2) +
             kDaysBefore[month] + (leap && month > 2 ? 1 : 0) + day;
  out->hour = hour;
  out->minute = minute;
  out->second = second;
  out->fraction = 0;
  out->fraction_digits = 0;
  return true;
}

Outcome<DateTimeParts> parse_datetime_cell(const char* text, size_t length) {
  DateTimeParts parts;
  if (text == nullptr) return {kMalformed, parts};
  // Ten characters are read as a date alone, and the time fields keep their initial values.
  if (length == 10) {
    Outcome<int32_t> date = parse_date_cell(text, length);
    if (!date.status.ok()) return {kMalformed, parts};
    parts.day = date.value;
    return {status_ok(), parts};
  }
  char copy[41];
  // The blank is turned into a T in a local copy, so the source text is not touched. The bound of
  // 40 keeps the copy inside its array, and no NUL is needed because the length goes along.
  if (length >= 11 && length <= 40 && text[10] == ' ') {
    std::memcpy(copy, text, length);
    copy[10] = 'T';
    text = copy;
  }
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0, digits = 0;
  uint32_t fraction = 0;
  ErrorCode error = ErrorCode::none;
  if (!parse_datetime_text(text, length, &year, &month, &day, &hour, &minute, &second, &fraction, &digits, &error)) {
    return {kMalformed, parts};
  }
  parts.day = julian_day_of(year, month, day);
  parts.hour = hour;
  parts.minute = minute;
  parts.second = second;
  parts.fraction = fraction;
  parts.fraction_digits = digits;
  return {status_ok(), parts};
}

// Takes HH:MM:SS and nothing longer, so a zone suffix has to be split off before the call. The
// length test comes first, because the fixed positions read after it depend on it.
Outcome<TimeParts> parse_time_cell(const char* text, size_t length) {
  TimeParts t;
  if (text == nullptr || length != 8 || text[2] != ':' || text[5] != ':') return {kMalformed, t};
  if (!two_digits(text, &t.hour) || !two_digits(text + 3, &t.minute) || !two_digits(text + 6, &t.second)) {
    return {kMalformed, t};
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return {kMalformed, t};
  return {status_ok(), t};
}

// Walks pattern and text side by side: a run of d, m or y in either case reads digits, and any
// other pattern character must match exactly. With d.m.yyyy the text 3.11.2024 gives day 3, month
// 11 and year 2024.
Outcome<int32_t> parse_date_pattern(const char* text, size_t length, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return {kMalformed, 0};
  int32_t year = 0, month = 0, day = 0;
  bool year_set = false;
  size_t at = 0;
  for (size_t p = 0; pattern[p] != 0;) {
    const char letter = ascii_lower(pattern[p]);
    if (letter != 'd' && letter != 'm' && letter != 'y') {
      if (at >= length || text[at] != pattern[p]) return {kMalformed, 0};
      ++at;
      ++p;
      continue;
    }
    size_t k = 0;
    while (pattern[p + k] != 0 && ascii_lower(pattern[p + k]) == letter) ++k;
    p += k;
    size_t most = k;
    // A single d or m takes one or two digits, while a longer run takes exactly its own length: d
    // reads 3 and 03, dd only 03.
    if (k == 1) most = letter == 'y' ? 1 : 2;
    int32_t value = 0;
    size_t read = 0;
    while (read < most && at < length && is_digit(text[at])) {
      value = value * 10 + (text[at] - '0');
      ++read;
      ++at;
    }
    if (read < k) return {kMalformed, 0};
    if (letter == 'd') {
      day = value;
    } else if (letter == 'm') {
      month = value;
    } else {
      // Two-digit years turn at 70: 69 gives 2069 and 70 gives 1970.
      year = (k == 2) ? (value < 70 ? 2000 + value : 1900 + value) : value;
      year_set = true;
    }
  }
  // Text left over or a pattern without a year refuses the date. A day or month missing from the
  // pattern is still 0 and fails its range test.
  if (at != length || !year_set || month < 1 || month > 12 || day < 1 || day > 31) return {kMalformed, 0};
  // The day number of the month's first day, then the days on from it.
  return {status_ok(), julian_day_of(year, month, 1) + day - 1};
}

namespace {

// {"type":"Point","coordinates":[X,Y]}, members in this order, blanks
// between the tokens: the form zeq's own JSON and CSV output give a point.
bool parse_geojson_point(const char* text, size_t length, double* x, double* y) {
  size_t i = 0;
  // Both helpers move the shared i past blanks and then past what they match, so the order of the
  // calls below is the grammar itself, and the first mismatch ends it.
  auto token = [&](const char* word) {
    while (i < length && is_blank(text[i])) ++i;
    const size_t n = std::strlen(word);
    if (length - i < n || std::memcmp(text + i, word, n) != 0) return false;
    i += n;
    return true;
  };
  auto number = [&](double* out) {
    while (i < length && is_blank(text[i])) ++i;
    return parse_double_prefix(text, length, &i, out);
  };
  if (!token("{") || !token("\"type\"") || !token(":") || !token("\"Point\"") || !token(",") ||
      !token("\"coordinates\"") || !token(":") || !token("[") || !number(x) || !token(",") || !number(y) ||
      !token("]") || !token("}")) {
    return false;
  }
  while (i < length && is_blank(text[i])) ++i;
  return i == length;
}

}  // namespace

// Reads point(X Y), the word in any case, or the JSON form, chosen by the first character that is
// not blank. X comes first in both and is the longitude.
Outcome<GeoPoint> parse_geo_point(const char* text, size_t length) {
  GeoPoint point;
  if (text == nullptr) return {kMalformed, point};
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < length && is_blank(text[i])) ++i;
  };
  skip_blanks();
  if (i < length && text[i] == '{') {
    double x = 0, y = 0;
    if (!parse_geojson_point(text, length, &x, &y)) return {kMalformed, point};
    point.longitude = x;
    point.latitude = y;
    return {status_ok(), point};
  }
  if (length - i < 5 || !equal_ci(text + i, 5, "point")) return {kMalformed, point};
  i += 5;
  skip_blanks();
  if (i >= length || text[i] != '(') return {kMalformed, point};
  ++i;
  skip_blanks();
  double x = 0, y = 0;
  if (!parse_double_prefix(text, length, &i, &x)) return {kMalformed, point};
  const size_t before = i;
  skip_blanks();
  // At least one blank must stand between the numbers; without this test point(1-2) would be read
  // as 1 and -2.
  if (i == before) return {kMalformed, point};
  if (!parse_double_prefix(text, length, &i, &y)) return {kMalformed, point};
  skip_blanks();
  if (i >= length || text[i] != ')') return {kMalformed, point};
  ++i;
  skip_blanks();
  if (i != length) return {kMalformed, point};
  point.longitude = x;
  point.latitude = y;
  return {status_ok(), point};
}

// Reads a bracketed list into out and returns the count, which is 0 for []. A failure also returns
// 0, though out may already hold the values read before it.
Outcome<uint32_t> parse_vector(const char* text, size_t length, float* out, uint32_t capacity) {
  if (text == nullptr) return {kMalformed, 0};
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < length && is_blank(text[i])) ++i;
  };
  skip_blanks();
  if (i >= length || text[i] != '[') return {kMalformed, 0};
  ++i;
  skip_blanks();
  uint32_t count = 0;
  if (i < length && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      double value = 0;
      // Reached after the bracket and after each comma, so [1,] finds no number before its end and
      // is refused.
      if (!parse_double_prefix(text, length, &i, &value)) return {kMalformed, 0};
      // Tested only once a further number has been read, so a list of exactly capacity values
      // still fits.
      if (count >= capacity) return {status_of(ErrorCode::buffer_too_small), 0};
      out[count++] = static_cast<float>(value);
      skip_blanks();
      if (i >= length) return {kMalformed, 0};
      if (text[i] == ']') {
        ++i;
        break;
      }
      if (text[i] != ',') return {kMalformed, 0};
      ++i;
      skip_blanks();
    }
  }
  skip_blanks();
  if (i != length) return {kMalformed, 0};
  return {status_ok(), count};
}

Outcome<uint32_t> decode_hex(const char* text, size_t length, uint8_t* out, uint32_t capacity) {
  if (text == nullptr || length % 2 != 0) return {kMalformed, 0};
  // The characters are checked before the capacity and before the first write, so a refused text
  // leaves out untouched, and a malformed text is reported as such even when it is also too long.
  for (size_t i = 0; i < length; ++i) {
    if (hex_value(text[i]) < 0) return {kMalformed, 0};
  }
  if (length / 2 > capacity) return {status_of(ErrorCode::buffer_too_small), 0};
  for (size_t i = 0; i < length; i += 2) {
    out[i / 2] = static_cast<uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
  }
  return {status_ok(), static_cast<uint32_t>(length / 2)};
}

// Decodes group by group, four characters to at most three bytes, and writes as it goes; after a
// failure out may hold the bytes of earlier groups although the count is 0.
Outcome<uint32_t> decode_base64(const char* text, size_t length, uint8_t* out, uint32_t capacity) {
  if (text == nullptr || length % 4 != 0) return {kMalformed, 0};
  uint32_t written = 0;
  for (size_t g = 0; g < length; g += 4) {
    const char* q = text + g;
    const int a = base64_value(q[0]), b = base64_value(q[1]);
    if (a < 0 || b < 0) return {kMalformed, 0};
    uint32_t bytes = 3;
    int c = 0, d = 0;
    if (q[2] == '=') {
      if (q[3] != '=') return {kMalformed, 0};
      bytes = 1;
    } else {
      c = base64_value(q[2]);
      if (c < 0) return {kMalformed, 0};
      if (q[3] == '=') {
        bytes = 2;
      } else {
        d = base64_value(q[3]);
        if (d < 0) return {kMalformed, 0};
      }
    }
    if (written + bytes > capacity) return {status_of(ErrorCode::buffer_too_small), 0};
    // Padding leaves its values at 0. TWE= has 19, 22, 4 and 0, which make 0x4D6100, and with
    // bytes at 2 only 0x4D and 0x61 are written.
    const uint32_t word = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[written++] = static_cast<uint8_t>(word >> 16);
    if (bytes > 1) out[written++] = static_cast<uint8_t>(word >> 8);
    if (bytes > 2) out[written++] = static_cast<uint8_t>(word);
  }
  return {status_ok(), written};
}

// Tries 15, 16 and then 17 significant digits and keeps the first text that reads back as the same
// double: 0.1 is done at 15, the sum 0.1 + 0.2 needs 17. The buffer must have room for 48 bytes.
uint32_t format_double_shortest(double value, char* buffer) {
  uint32_t n = 0;
  for (int precision = 15; precision <= 17; ++precision) {
    n = double_text_g(value, precision, buffer, 48);
    double back = 0;
    double_from_text(buffer, buffer + n, &back);
    // The text at 17 digits is kept without a match, which also ends the loop for a NaN, equal to
    // nothing.
    if (precision == 17 || back == value) break;
  }
  return n;
}

const char* spec_type_name(uint32_t code) {
  switch (code) {
    case 0: return "link";
    case 1: return "number";
    case 2: return "vector";
    case 3: return "bool";
    case 4:
    case 5:
    case 6:
    case 7: return "text";
    case 8: return "date";
    case 9: return "time";
    case 10:
    case 11:
    case 12: return "datetime";
    case 13: return "geo-point";
    case 14: return "blob";
    default: return "vector";
  }
}

// Writes a message only for type 1, and only when the value has too many digits or lies past the
// range. False means that the buffer was not written. Kind 1 takes the value from integer, kind 3
// from text.
bool format_number_overflow(char* buffer, size_t capacity, const char* format, uint8_t type, uint8_t kind,
                            int64_t integer, const char* text, size_t length, const char* column) {
  if (type != 1 || buffer == nullptr || capacity == 0) return false;
  char value_text[64];
  const char* reason = kSixteenDigits;
  if (kind == 1) {
    // Negated as an unsigned value, so INT64_MIN has a magnitude too.
    uint64_t magnitude = integer < 0 ? 0 - static_cast<uint64_t>(integer) : static_cast<uint64_t>(integer);
    while (magnitude >= 10000000000000000ull && magnitude % 10 == 0) magnitude /= 10;
    // Trailing zeros cost no precision: 10^18 has shrunk to 10^15 by now and gets no message,
    // while 12345678901234567 keeps its seventeen digits and does.
    if (magnitude < 10000000000000000ull) return false;
    std::snprintf(value_text, sizeof value_text, "%lld", static_cast<long long>(integer));
  } else if (kind == 3) {
    // Below 48 bytes the text and its NUL fit into value_text.
    if (text == nullptr || length >= 48) return false;
    Decimal64 ignored = 0;
    const uint32_t outcome = parse_number_text(length, text, &ignored) & 0xFF;
    // Outcome 2 keeps the digit-count reason set at the start, and 3 replaces it with the range.
    if (outcome == 0 || outcome == 1) return false;
    if (outcome == 3) reason = "past the range of a number";
    std::memcpy(value_text, text, length);
    value_text[length] = 0;
  } else {
    return false;
  }
  std::snprintf(buffer, capacity,
                "%s import: \"%s\" in column \"%s\": %s; nothing is rounded - import stopped (load the column as "
                "text: column spec type = text, zeq import --type %s=text)",
                format, value_text, column, reason, column);
  return true;
}

}  // namespace zeq
