/*
 * Turns one value into self-delimiting bytes and appends them to the caller's key buffer. A piece
 * opens with a tag byte, followed by fixed-width fields, if it has them, or by a length and that
 * many bytes, so pieces of several values can stand in a row without running together. Group and
 * distinct keys share encode_key, the join key has its own function, and shared_piece serves both.
 * The position moves as the last step of a success, so a failed call leaves it where it was.
 */
#include "eval/value_keys.h"

#include <cstring>

#include "core/le_fields.h"
#include "eval/value_sets.h"
#include "table/unique_keys.h"

namespace zeq {

namespace {

// The longest piece built here is a geo point: 1 tag byte and two 8-byte words, 17 in total.
constexpr uint32_t kPieceBytes = 32;
// The payload bytes a datetime uses: day, hour, minute, second.
constexpr uint64_t kMomentBits = 0x00FFFFFFFFFFFFFFull;

// The pieces both forms write alike: 0 for a kind they encode apart.
uint32_t shared_piece(const Value& v, uint8_t* item) {
  uint32_t n = 0;
  switch (v.kind) {
    case ValueKind::date:
      item[n++] = 5;
      store_u32_le(kPieceBytes, item, n, static_cast<uint32_t>(v.payload));
      return n + 4;
    case ValueKind::time:
      // Three payload bytes are written and the rest left out, the same three that values_equal
      // compares.
      item[n++] = 6;
      item[n++] = static_cast<uint8_t>(v.payload);
      item[n++] = static_cast<uint8_t>(v.payload >> 8);
      item[n++] = static_cast<uint8_t>(v.payload >> 16);
      return n;
    case ValueKind::geo_point:
      item[n++] = 10;
      store_u64_le(kPieceBytes, item, n, v.payload);
      store_u64_le(kPieceBytes, item, n + 8, v.data);
      return n + 16;
    case ValueKind::interval:
      item[n++] = 11;
      store_u64_le(kPieceBytes, item, n, v.payload);
      return n + 8;
    default: return 0;
  }
}

// The group key, or with `whole` the distinct key.
bool encode_key(const Value& v, uint8_t* buffer, uint32_t* position, uint32_t capacity, bool exact, bool whole) {
  uint8_t item[kPieceBytes];
  uint32_t n = shared_piece(v, item);
  // Points at the variable part, either the value's own bytes or folded below, so that one copy at
  // the end writes it.
  const uint8_t* tail = nullptr;
  uint32_t tail_length = 0;
  // Room for four bytes out of one byte in, 4096 in total, on the stack; longer texts take the
  // direct path below.
  uint8_t folded[kMaxKeyText * 4];
  if (n == 0) {
    switch (v.kind) {
      case ValueKind::none: item[n++] = 0; break;
      case ValueKind::row_id:
        item[n++] = 1;
        store_u64_le(kPieceBytes, item, n, v.payload);
        n += 8;
        break;
      case ValueKind::number: {
        // 1.50 comes back as coefficient 15 with exponent -1, and so does 1.5. Tag 254 means a
        // number here but a datetime in the join key, so the two forms must not meet in one table.
        const CanonicalNumber c = canonical_number(v);
        item[n++] = 254;
        item[n++] = c.number_class;
        item[n++] = c.sign;
        store_u64_le(kPieceBytes, item, n, c.coefficient);
        store_u32_le(kPieceBytes, item, n + 8, static_cast<uint32_t>(c.exponent));
        n += 12;
        break;
      }
      case ValueKind::boolean:
        item[n++] = 3;
        item[n++] = static_cast<uint8_t>(v.payload);
        break;
      case ValueKind::text: {
        const char* bytes = value_bytes(v);
        // The limit counts bytes before folding. The distinct key lifts it up to what the 4-byte
        // length field can state.
        if (v.payload > kMaxKeyText && (!whole || v.payload > 0xFFFFFFFFu)) return false;
        // A text without bytes is keyed with length 0, like the empty text.
        const uint32_t length = bytes == nullptr ? 0 : static_cast<uint32_t>(v.payload);
        if (exact || length == 0) {
          tail = reinterpret_cast<const uint8_t*>(bytes);
          tail_length = length;
        } else if (length > kMaxKeyText) {
          // Folded straight into the key, past its kind and length.
          const uint64_t at = uint64_t{*position} + 5;
          // This test must come first: otherwise capacity - at would wrap and offer fold_text room
          // that is not there.
          if (at > capacity) return false;
          const int32_t f = fold_text(reinterpret_cast<const uint8_t*>(bytes), length, buffer + at,
                                      static_cast<uint32_t>(capacity - at));
          if (f < 0) return false;
          buffer[*position] = 4;
          store_u32_le(5, buffer + *position, 1, static_cast<uint32_t>(f));
          *position += 5 + static_cast<uint32_t>(f);
          return true;
        } else {
          const int32_t f = fold_text(reinterpret_cast<const uint8_t*>(bytes), length, folded, sizeof folded);
          if (f < 0) return false;
          tail = folded;
          tail_length = static_cast<uint32_t>(f);
        }
        item[n++] = 4;
        store_u32_le(kPieceBytes, item, n, tail_length);
        n += 4;
        break;
      }
      case ValueKind::datetime:
      case ValueKind::datetime_ms:
      case ValueKind::datetime_ns:
        // The top payload byte is no part of the moment: values that compare
        // equal share a key whatever a stored cell left there.
        item[n++] = static_cast<uint8_t>(v.kind);
        store_u64_le(kPieceBytes, item, n, v.payload & kMomentBits);
        n += 8;
        // The kind in the tag tells the two fractions apart, and a plain datetime has none to
        // write.
        if (v.kind != ValueKind::datetime) {
          store_u32_le(kPieceBytes, item, n, static_cast<uint32_t>(v.data));
          n += 4;
        }
        break;
      case ValueKind::blob: {
        if (!whole) return false;  // blobs are no group keys
        const char* bytes = value_bytes(v);
        if (v.payload > 0xFFFFFFFFu) return false;
        tail = reinterpret_cast<const uint8_t*>(bytes);
        tail_length = bytes == nullptr ? 0 : static_cast<uint32_t>(v.payload);
        item[n++] = static_cast<uint8_t>(ValueKind::blob);
        store_u32_le(kPieceBytes, item, n, tail_length);
        n += 4;
        break;
      }
      default: return false;
    }
  }
  // Added in 64 bits, so a large tail cannot wrap the sum and pass.
  if (uint64_t{*position} + n + tail_length > capacity) return false;
  std::memcpy(buffer + *position, item, n);
  if (tail_length > 0) std::memcpy(buffer + *position + n, tail, tail_length);
  *position += n + tail_length;
  return true;
}

}  // namespace

bool encode_group_key(const Value& v, uint8_t* buffer, uint32_t* position, uint32_t capacity, bool exact) {
  return encode_key(v, buffer, position, capacity, exact, false);
}

bool encode_distinct_key(const Value& v, uint8_t* buffer, uint32_t* position, uint32_t capacity, bool exact) {
  return encode_key(v, buffer, position, capacity, exact, true);
}

bool encode_key_value(const Value& value, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
  uint8_t bytes[kPieceBytes];
  uint32_t n = shared_piece(value, bytes);
  if (n == 0) {
    switch (value.kind) {
      case ValueKind::row_id:
      case ValueKind::number: {
        const CanonicalNumber c = canonical_number(value);
        bytes[n++] = 255;
        bytes[n++] = c.number_class;
        // The sign counts for finite nonzero values alone; the infinities differ by class, 1 or 2,
        // and zero has one form.
        bytes[n++] = c.number_class == 0 && c.coefficient != 0 && c.sign != 0 ? 1 : 0;
        store_u64_le(sizeof bytes, bytes, n, c.number_class == 0 ? c.coefficient : 0);
        n += 8;
        store_u32_le(sizeof bytes, bytes, n, static_cast<uint32_t>(c.number_class == 0 ? c.exponent : 0));
        n += 4;
        break;
      }
      case ValueKind::boolean:
        bytes[n++] = 3;
        bytes[n++] = value.payload != 0 ? 1 : 0;
        break;
      case ValueKind::text: {
        // Folded straight into the key: a text whose folded form does not fit
        // is a key that does not fit, never a stand-in that equals others.
        if (uint64_t{*length} + 5 > capacity) return false;
        // Folding writes behind the 5 bytes kept for tag and length, which are filled in once the
        // folded length is known: folding may change it.
        const int32_t f = fold_text(reinterpret_cast<const uint8_t*>(value_bytes(value)),
                                    static_cast<uint32_t>(value.payload > 0xFFFFFFFFu ? 0xFFFFFFFFu : value.payload),
                                    buffer + *length + 5, capacity - *length - 5);
        if (f < 0) return false;
        buffer[*length] = 4;
        store_u32_le(5, buffer + *length, 1, static_cast<uint32_t>(f));
        *length += 5 + static_cast<uint32_t>(f);
        return true;
      }
      case ValueKind::datetime:
      case ValueKind::datetime_ms:
      case ValueKind::datetime_ns: {
        const int32_t day = static_cast<int32_t>(static_cast<uint32_t>(value.payload));
        const uint64_t hour = (value.payload >> 32) & 0xFF;
        const uint64_t minute = (value.payload >> 40) & 0xFF;
        const uint64_t second = (value.payload >> 48) & 0xFF;
        // The instant is day plus nanoseconds within the day: 01:02:03 with 500 in a datetime_ms
        // and with 500000000 in a datetime_ns both give 3723500000000.
        int64_t nanos = static_cast<int64_t>((hour * 3600 + minute * 60 + second) * 1000000000ull);
        if (value.kind == ValueKind::datetime_ms) nanos += static_cast<int64_t>(value.data) * 1000000;
        if (value.kind == ValueKind::datetime_ns) nanos += static_cast<int64_t>(value.data);
        bytes[n++] = 254;
        store_u32_le(sizeof bytes, bytes, n, static_cast<uint32_t>(day));
        n += 4;
        store_u64_le(sizeof bytes, bytes, n, static_cast<uint64_t>(nanos));
        n += 8;
        break;
      }
      default: return false;
    }
  }
  if (uint64_t{*length} + n > capacity) return false;
  std::memcpy(buffer + *length, bytes, n);
  *length += n;
  return true;
}

}  // namespace zeq
