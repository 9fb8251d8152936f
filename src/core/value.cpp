/*
 * Manages the bytes behind values and converts type codes and time-zone offsets. A value either
 * borrows its bytes or owns a block from ast_alloc; value_make_owned and value_clone create such
 * blocks through copy_bytes, and free_values gives them back. The owned flag decides who releases
 * a block, so it has to agree with the pointer at each step.
 */
#include "core/value.h"

#include <cstring>

#include "core/ast_alloc.h"
#include "core/text_fold.h"

namespace zeq {
namespace {

constexpr uint64_t kMaxOwnedBytes = 65535;

constexpr const char* kKindNames[] = {
    "none",     "number",   "number",   "bool",      "text",     "date", "time",
    "datetime", "datetime", "datetime", "geo-point", "interval", "blob",
};
constexpr uint32_t kKindNameCount = sizeof(kKindNames) / sizeof(kKindNames[0]);

// A block holding a copy of the bytes; the empty text still takes one byte so
// that an owned value never points to nothing.
void* copy_bytes(const Value& source) {
  // For a value with bytes the payload is their length; more than 65535 is refused with null, just
  // like a failed allocation.
  const uint64_t length = source.payload;
  if (length > kMaxOwnedBytes) return nullptr;
  const char* bytes = value_bytes(source);
  if (length > 0 && bytes == nullptr) return nullptr;
  void* block = ast_alloc(length == 0 ? 1 : length);
  if (block == nullptr) return nullptr;
  if (length > 0) std::memcpy(block, bytes, length);
  else static_cast<char*>(block)[0] = '\0';
  return block;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int digit(char c) { return c - '0'; }

}  // namespace

const char* value_kind_name(uint32_t kind) {
  // Only the low byte selects the name, so 0x105 reads as kind 5, "date".
  const uint32_t low = kind & 0xFFu;
  // Callers keep to kinds 0-12; anything else still gets a readable text.
  return low < kKindNameCount ? kKindNames[low] : "unknown";
}

bool value_make_owned(Value* value) {
  if (value == nullptr) return false;
  // Other kinds and already owned text report success unchanged, so calling this twice makes no
  // second copy.
  if (value->kind != ValueKind::text || value->owned != 0) return true;
  void* block = copy_bytes(*value);
  if (block == nullptr) return false;
  value->owned = 1;
  value_set_bytes(*value, block);
  return true;
}

bool value_clone(Value* destination, const Value* source) {
  if (destination == nullptr || source == nullptr) return false;
  const Value copy = *source;  // the two may be the same record
  // A borrowed value stays borrowed: the record is copied, the bytes it refers to are not.
  if (copy.owned == 0 || !value_has_bytes(copy.kind)) {
    *destination = copy;
    return true;
  }
  void* block = copy_bytes(copy);
  if (block == nullptr) {
    *destination = Value{};
    // The destination is reset so that it does not share the source's block, which would otherwise
    // be freed through both records.
    return false;
  }
  *destination = copy;
  // Replaces the pointer just copied from the source with the new block. An earlier block of the
  // destination is not freed here, so a memberwise duplicate can be cloned onto itself to get its
  // own bytes.
  value_set_bytes(*destination, block);
  return true;
}

void free_values(uint64_t count, Value* values) {
  if (values == nullptr) return;
  for (uint64_t i = 0; i < count; ++i) {
    Value& v = values[i];
    if (v.owned == 0 || !value_has_bytes(v.kind)) continue;
    ast_free(const_cast<char*>(value_bytes(v)));
    // Resetting the record drops the pointer to the freed block. The array itself remains the
    // caller's.
    v = Value{};
  }
}

ValueKind column_type_value_kind(uint8_t code) {
  switch (code) {
    case 1: return ValueKind::number;
    case 2: return ValueKind::boolean;
    case 3:
    case 4:
    case 5:
    case 6: return ValueKind::text;
    case 7: return ValueKind::date;
    case 8: return ValueKind::time;
    case 9: return ValueKind::datetime;
    case 10: return ValueKind::datetime_ms;
    case 11: return ValueKind::datetime_ns;
    case 12: return ValueKind::geo_point;
    default: return ValueKind::none;
  }
}

bool parse_tz_offset(size_t length, const char* text, int32_t* minutes) {
  // Written first, so each refusal leaves 0 behind. A null pointer is accepted by callers that
  // only want the check.
  if (minutes != nullptr) *minutes = 0;
  if (length == 0 || text == nullptr) return false;
  int32_t offset = 0;
  if (length == 1) {
    if (text[0] != 'Z' && text[0] != 'z') return false;
  } else if (ascii_fold_equal(text, length, "utc", 3)) {
    offset = 0;
  } else if (length == 3 || length == 6) {
    if (text[0] != '+' && text[0] != '-') return false;
    if (!is_digit(text[1]) || !is_digit(text[2])) return false;
    int32_t mm = 0;
    if (length == 6) {
      if (text[3] != ':' || !is_digit(text[4]) || !is_digit(text[5])) return false;
      mm = digit(text[4]) * 10 + digit(text[5]);
      // Minutes must fall on a quarter hour: "+05:45" passes, "+05:20" does not.
      if (mm != 0 && mm != 15 && mm != 30 && mm != 45) return false;
    }
    offset = (digit(text[1]) * 10 + digit(text[2])) * 60 + mm;
    if (text[0] == '-') offset = -offset;
    // The range is checked on the signed total, so it is uneven: "+14:00" gives 840 and passes,
    // "-12:15" gives -735 and is refused.
    if (offset < -720 || offset > 840) return false;
  } else {
    return false;
  }
  if (minutes != nullptr) *minutes = offset;
  return true;
}

void format_tz_offset(int32_t minutes, size_t capacity, char* buffer) {
  if (buffer == nullptr || capacity == 0) return;
  // Six characters and the NUL need seven bytes; a smaller buffer gets the empty text, not a cut
  // offset.
  if (capacity < 7) {
    buffer[0] = '\0';
    return;
  }
  // Widened before negation, because the smallest int32_t has no positive counterpart in 32 bits.
  const int64_t magnitude = minutes < 0 ? -static_cast<int64_t>(minutes) : minutes;
  buffer[0] = minutes < 0 ? '-' : '+';
  // Digits are taken modulo 10 so that even an offset out of range stays "+HH:MM".
  buffer[1] = static_cast<char>('0' + (magnitude / 600) % 10);
  // For -330 the magnitude 330 gives hour digits 0 and 5 and minute digits 3 and 0: "-05:30".
  buffer[2] = static_cast<char>('0' + (magnitude / 60) % 10);
  buffer[3] = ':';
  buffer[4] = static_cast<char>('0' + (magnitude % 60) / 10);
  buffer[5] = static_cast<char>('0' + (magnitude % 60) % 10);
  buffer[6] = '\0';
}

}  // namespace zeq
