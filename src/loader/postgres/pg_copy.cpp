/*
 * Reads a binary COPY stream row by row and turns the field bytes into values. Calls run in order:
 * pg_copy_begin takes the response and the stream header, pg_copy_read_tuple is repeated until it
 * answers 1, and pg_copy_finish drains the rest up to ReadyForQuery. They share the reader's
 * current CopyData payload and the place reached in it; a value may be split across payloads.
 * Messages come through function pointers, from a live connection or from a block of memory. The
 * remaining functions decide which column types can travel in binary and decode them. A failure
 * leaves its code and text in the reader.
 */
#include "loader/postgres/pg_copy.h"

#include <cstdio>
#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "loader/frame/column_names.h"
#include "loader/postgres/pg_messages.h"

namespace zeq {
namespace {

constexpr uint8_t kSignature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xFF, '\r', '\n', 0};
constexpr int64_t kMicrosPerDay = 86400000000;

Status fail(PgCopyReader& r, ErrorCode code, const char* text) {
  r.code = code;
  copy_bounded(sizeof r.text, r.text, text);
  return status_of(code);
}

// A failed read of the source: its code, its text kept.
Status source_failed(PgCopyReader& r, Status s) {
  r.code = s.code;
  return s;
}

Status next_message(PgCopyReader& r, PgMessageView* m) {
  // Cleared before each message, so text from an earlier one cannot be taken for this one's.
  // pg_copy_finish has to keep its own copy for that reason.
  r.text[0] = 0;
  Status s = r.source.next(r.source.user, m, r.text);
  if (!s.ok()) return source_failed(r, s);
  return status_ok();
}

Status server_error(PgCopyReader& r, const PgMessageView& m) {
  Status s = r.source.server_error(r.source.user, m, r.text);
  // An error message from the server must end in a failure, so a handler that answers ok is
  // overridden with invalid_value.
  r.code = s.ok() ? ErrorCode::invalid_value : s.code;
  return status_of(r.code);
}

// Room for `need` bytes in the row buffer, grown from its first size by
// doubling.
bool reserve_row(uint8_t** row, uint64_t* capacity, uint64_t need) {
  if (need <= *capacity && *row != nullptr) return true;
  // From the first size by doubling, so many small fields cost few reallocations. The block may
  // move, which makes pointers into the old row stale.
  uint64_t grown = *capacity < kPgCopyRowStart ? kPgCopyRowStart : *capacity;
  while (grown < need) grown *= 2;
  void* block = mem_realloc(*row, grown);
  // The old block and its capacity stay valid and remain with the caller.
  if (block == nullptr) return false;
  *row = static_cast<uint8_t*>(block);
  *capacity = grown;
  return true;
}

void parameter_status(PgCopyReader& r, const PgMessageView& m) {
  if (r.source.parameter_status != nullptr) r.source.parameter_status(r.source.user, m);
}

}  // namespace

namespace {

// Declared ahead because its address is how the shortcut below recognises a live connection.
Status connection_next(void* user, PgMessageView* out, char* text);

// The next message of the connection when it is a CopyData lying whole in
// the receive buffer: taken as pg_read_message_view takes it in place, as
// the current payload, without the calls of the general road below (one
// CopyData a row).
bool data_in_receive_buffer(PgCopyReader& r) {
  // With another source, user is not a PgConnection and the cast below would be wrong.
  if (r.source.next != connection_next) return false;
  PgConnection& c = *static_cast<PgConnection*>(r.source.user);
  const uint64_t left = c.received - c.consumed;
  // Five bytes are the type and the length; with fewer the general road has to receive more first.
  if (c.receive == nullptr || left < 5) return false;
  const uint8_t* header = c.receive + c.consumed;
  const uint64_t declared = pg_be32(header + 1);
  // The declared length counts itself but not the type byte, so the message takes declared + 1
  // bytes. A 20-byte row declares 24, takes 25 and has its payload at offset 5. The value is held
  // in 64 bits, so adding 1 cannot wrap.
  if (header[0] != 'd' || declared < 4 || declared + 1 > left) return false;
  c.payload_length = 0;
  c.message_type = 'd';
  c.consumed += declared + 1;
  r.text[0] = 0;
  r.data.type = 'd';
  // The payload stays in the receive buffer and is only borrowed. That holds because the next
  // message is asked for only once this payload is used up, or when the rest is being drained.
  r.data.payload = header + 5;
  r.data.length = declared - 4;
  r.taken = 0;
  r.has_data = 1;
  return true;
}

// The next CopyData as the current payload, the messages before it taken
// in stride.
Status next_data(PgCopyReader& r) {
  if (data_in_receive_buffer(r)) return status_ok();
  // Cleared first, so that a failure below leaves no finished payload marked as current.
  r.has_data = 0;
  for (;;) {
    PgMessageView m;
    Status s = next_message(r, &m);
    if (!s.ok()) return s;
    switch (m.type) {
      case 'A':
      case 'N': break;
      case 'S': parameter_status(r, m); break;
      case 'd':
        r.data = m;
        r.taken = 0;
        r.has_data = 1;
        return status_ok();
      case 'E': return server_error(r, m);
      // This function is called only when more bytes are needed, so the end of the data here means
      // the stream stopped before its trailer.
      case 'c':
        r.copy_done = 1;
        return fail(r, ErrorCode::source_malformed, "pg copy: stream ended mid-value (protocol error)");
      default:
        return fail(r, ErrorCode::source_malformed, "pg copy: unexpected message inside COPY stream (protocol error)");
    }
  }
}

}  // namespace

// Copies exactly n bytes, crossing payloads as needed: with 1 byte left of a 4-byte length, it
// takes that one, fetches the next CopyData and takes 3. An empty CopyData just goes round again.
// On failure the bytes already copied stay consumed, so the stream cannot be resumed at the
// value's start.
Status pg_copy_read(PgCopyReader& r, uint8_t* out, uint64_t n) {
  uint64_t got = 0;
  while (got < n) {
    if (r.has_data != 0 && r.taken < r.data.length) {
      uint64_t part = r.data.length - r.taken;
      if (part > n - got) part = n - got;
      std::memcpy(out + got, r.data.payload + r.taken, part);
      r.taken += part;
      got += part;
      continue;
    }
    Status s = next_data(r);
    if (!s.ok()) return s;
  }
  return status_ok();
}

Status pg_copy_read_i32(PgCopyReader& r, int32_t* value) {
  uint8_t b[4];
  Status s = pg_copy_read(r, b, 4);
  if (s.ok()) *value = static_cast<int32_t>(pg_be32(b));
  return s;
}

Status pg_copy_begin(PgCopyReader& r, const PgCopySource& source, uint32_t columns) {
  // Everything from an earlier stream is dropped, so one reader can serve several COPY commands in
  // turn.
  r = PgCopyReader{};
  r.source = source;
  for (;;) {
    PgMessageView m;
    Status s = next_message(r, &m);
    if (!s.ok()) return s;
    if (m.type == 'A' || m.type == 'N') continue;
    if (m.type == 'S') {
      parameter_status(r, m);
      continue;
    }
    if (m.type == 'E') return server_error(r, m);
    if (m.type != 'H')
      return fail(r, ErrorCode::source_malformed, "pg copy: expected CopyOutResponse (protocol error)");
    // The payload opens with the format byte, 1 for binary, and a 16-bit column count, so at least
    // three bytes must be there.
    if (m.length <= 2 || m.payload[0] != 1) {
      return fail(r, ErrorCode::source_malformed, "pg copy: server did not switch to binary format");
    }
    const uint32_t count = static_cast<uint32_t>(m.payload[1]) << 8 | m.payload[2];
    if (count != columns) {
      return fail(r, ErrorCode::source_malformed, "pg copy: column count mismatch in CopyOutResponse");
    }
    break;
  }
  uint8_t head[11];
  // The stream header travels inside CopyData, perhaps together with the first rows. Reading it
  // through pg_copy_read leaves those rows in the payload for the tuple reader.
  Status s = pg_copy_read(r, head, sizeof head);
  if (!s.ok()) return s;
  if (std::memcmp(head, kSignature, sizeof kSignature) != 0) {
    return fail(r, ErrorCode::source_malformed, "pg copy: bad PGCOPY signature");
  }
  int32_t flags = 0;
  int32_t extension = 0;
  s = pg_copy_read_i32(r, &flags);
  if (s.ok()) s = pg_copy_read_i32(r, &extension);
  if (!s.ok()) return s;
  if (extension < 0)
    return fail(r, ErrorCode::source_malformed, "pg copy: malformed header extension (protocol error)");
  uint8_t skip[64];
  // Skipped through a small fixed buffer, so the declared size costs no memory: 150 bytes go as
  // 64, 64 and 22.
  for (uint64_t left = static_cast<uint64_t>(extension); left > 0;) {
    const uint64_t part = left < sizeof skip ? left : sizeof skip;
    s = pg_copy_read(r, skip, part);
    if (!s.ok()) return s;
    left -= part;
  }
  return status_ok();
}

// Answers 0 for a tuple, 1 for the trailer that ends the stream and 2 for a failure with *code
// set. *fields is written only with 0, and a tuple of no fields is valid.
int32_t pg_copy_tuple_header(PgCopyReader& r, int32_t* fields, ErrorCode* code) {
  uint8_t b[2];
  Status s = pg_copy_read(r, b, 2);
  if (!s.ok()) {
    *code = s.code;
    return 2;
  }
  // The cast to a signed type makes the trailer's bytes FF FF read as -1.
  const int16_t count = static_cast<int16_t>(static_cast<uint16_t>(b[0] << 8 | b[1]));
  if (count == -1) return 1;
  if (count < 0) {
    *code = fail(r, ErrorCode::source_malformed, "pg copy: malformed tuple header").code;
    return 2;
  }
  *fields = count;
  return 0;
}

// Appends one field and a NUL at *used. A null takes no room in the row, and *used and *length
// change only on success. Callers must not keep pointers into the row between fields, since
// growing may move it.
Status pg_copy_read_field(PgCopyReader& r, uint8_t** row, uint64_t* capacity, uint64_t* used, int32_t* length) {
  int32_t n = 0;
  Status s = pg_copy_read_i32(r, &n);
  if (!s.ok()) return s;
  if (n == -1) {
    *length = -1;
    return status_ok();
  }
  // A server writes -1 for a null and nothing else below 0.
  if (n < 0 || n > kPgCopyMaxField) {
    return fail(r, ErrorCode::source_malformed, "pg copy: implausible field length (protocol error)");
  }
  // The row grows as the field's bytes arrive, a step at a time: a length
  // alone, forged or cut short, never reserves its size.
  constexpr uint64_t kStep = uint64_t{1} << 20;
  uint64_t at = *used;
  uint64_t left = static_cast<uint64_t>(n);
  // The body runs once even for an empty field, which reserves the byte its NUL needs. A field of
  // 2.5 MiB arrives as 1, 1 and 0.5 MiB.
  do {
    const uint64_t part = left < kStep ? left : kStep;
    if (!reserve_row(row, capacity, at + part + 1)) return fail(r, ErrorCode::out_of_memory, "pg copy: oom");
    s = pg_copy_read(r, *row + at, part);
    if (!s.ok()) return s;
    at += part;
    left -= part;
  } while (left > 0);
  (*row)[at] = 0;
  *used = at + 1;
  *length = n;
  return status_ok();
}

namespace {

// The tuple at the reader's place when the current CopyData holds all of
// it: 1 taken, 0 not whole here (nothing taken), -1 out of memory.
int32_t tuple_in_place(PgCopyReader& r, PgCopyField* fields, int32_t count, uint8_t** row, uint64_t* capacity) {
  const uint8_t* start = r.data.payload + r.taken;
  const uint64_t left = r.data.length - r.taken;
  // Starts behind the field count, which the caller has looked at but not taken. The caller made
  // sure of these two bytes, and no step moves past left, so left - at cannot wrap.
  uint64_t at = 2;
  for (int32_t i = 0; i < count; ++i) {
    if (left - at < 4) return 0;
    const int32_t n = static_cast<int32_t>(pg_be32(start + at));
    at += 4;
    if (n == -1) {
      fields[i] = PgCopyField{};
      continue;
    }
    // Refusals are worded by the field-by-field reader.
    if (n < 0 || n > kPgCopyMaxField || static_cast<uint64_t>(n) > left - at) return 0;
    fields[i].data = start + at;  // moved into the row below
    fields[i].length = n;
    at += static_cast<uint64_t>(n);
  }
  if (!reserve_row(row, capacity, at + 1)) return -1;
  // The copy keeps each value's length field, so every value is followed by
  // a byte already read that can take its NUL.
  std::memcpy(*row, start, at);
  (*row)[at] = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (fields[i].length < 0) continue;
    // An offset in the payload is the same offset in the row. For the fields "ab" and "c" the
    // values lie at 6 and 12: the first NUL falls on 8, the first byte of the second length, and
    // the last on 13, the extra byte reserved above.
    uint8_t* moved = *row + (fields[i].data - start);
    moved[fields[i].length] = 0;
    fields[i].data = moved;
  }
  r.taken += at;
  return 1;
}

}  // namespace

// Answers as pg_copy_tuple_header does, and *count stays 0 unless a tuple was read. The data
// pointers lead into *row, which the next call overwrites or moves, so values must be used or
// copied before it.
int32_t pg_copy_read_tuple(PgCopyReader& r, PgCopyField* fields, int32_t capacity, int32_t* count, uint8_t** row,
                           uint64_t* row_capacity, ErrorCode* code) {
  *count = 0;
  // Fetching here rather than inside pg_copy_read lets a row that fills a fresh CopyData take the
  // one-copy road.
  if (r.has_data == 0 || r.taken == r.data.length) {
    Status s = next_data(r);
    if (!s.ok()) {
      *code = s.code;
      return 2;
    }
  }
  // A count split between two payloads cannot be looked at in place and goes to the road below.
  if (r.data.length - r.taken >= 2) {
    const uint8_t* p = r.data.payload + r.taken;
    const int16_t n = static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1]));
    if (n == -1) {
      r.taken += 2;
      return 1;
    }
    // A count below -1 or above capacity is left for the code below, which words the refusal.
    if (n >= 0 && n <= capacity) {
      const int32_t got = tuple_in_place(r, fields, n, row, row_capacity);
      if (got < 0) {
        *code = fail(r, ErrorCode::out_of_memory, "pg copy: oom").code;
        return 2;
      }
      if (got == 1) {
        *count = n;
        return 0;
      }
    }
  }
  // Nothing of the tuple has been taken yet, so the header is read again from the same place.
  int32_t n = 0;
  const int32_t got = pg_copy_tuple_header(r, &n, code);
  if (got != 0) return got;
  if (n > capacity) {
    *code =
        fail(r, ErrorCode::source_malformed, "pg copy: more fields in a tuple than asked for (protocol error)").code;
    return 2;
  }
  uint64_t used = 0;
  for (int32_t i = 0; i < n; ++i) {
    Status s = pg_copy_read_field(r, row, row_capacity, &used, &fields[i].length);
    if (!s.ok()) {
      *code = s.code;
      return 2;
    }
  }
  // Only now: the row may move while later fields arrive. The values lie
  // back to back, each with its NUL.
  used = 0;
  // Offsets are rebuilt from the lengths. The fields "ab", null and "c" give 0, no pointer and 3,
  // because a null added nothing to the row.
  for (int32_t i = 0; i < n; ++i) {
    if (fields[i].length < 0) {
      fields[i].data = nullptr;
      continue;
    }
    fields[i].data = *row + used;
    used += static_cast<uint64_t>(fields[i].length) + 1;
  }
  *count = n;
  return 0;
}

// Reads on until the server is ready for another query, even after an error, so the connection
// stays usable. The first server error is the one returned. A failed read, an unexpected message
// or an unreadable error message ends the drain at once.
Status pg_copy_finish(PgCopyReader& r) {
  Status kept;
  char kept_text[kPgCopyTextBytes] = {};
  for (;;) {
    PgMessageView m;
    Status s = next_message(r, &m);
    if (!s.ok()) return s;
    switch (m.type) {
      case 'A':
      case 'C':
      case 'N':
      case 'c':
      case 'd': break;
      case 'S': parameter_status(r, m); break;
      case 'E':
        if (kept.ok()) {
          kept = server_error(r, m);
          if (kept.code == ErrorCode::source_malformed) return kept;
          // The next message clears r.text, so the wording is set aside here and put back when the
          // drain ends.
          copy_bounded(sizeof kept_text, kept_text, r.text);
        }
        break;
      case 'Z':
        // An empty payload gives 0 rather than a read past its end.
        r.transaction_status = m.length > 0 ? m.payload[0] : 0;
        if (!kept.ok()) {
          r.code = kept.code;
          copy_bounded(sizeof r.text, r.text, kept_text);
        }
        return kept;
      default:
        return fail(r, ErrorCode::source_malformed, "pg copy: unexpected message after COPY stream (protocol error)");
    }
  }
}

// True unless the pair of server type and column code t is listed here as one that can travel in
// binary. Integers can go to code 3 while floats cannot, and an unknown type goes as text. Numeric
// also falls to the default; its own test is pg_numeric_travels_binary.
bool pg_needs_text_transfer(uint32_t type_oid, uint32_t t) {
  const bool datetime_target = t == 8 || t == 10 || t == 11 || t == 12;
  switch (type_oid) {
    case kPgBool: return !(t == 1 || t == 3);
    case kPgBytea: return t != 14;
    case kPgName:
    case kPgText:
    case kPgBpchar:
    case kPgVarchar: return false;
    case kPgInt8:
    case kPgInt2:
    case kPgInt4: return !(t == 1 || t == 3 || datetime_target);
    case kPgFloat4:
    case kPgFloat8: return t != 1;
    case kPgDate:
    case kPgTimestamp:
    case kPgTimestamptz: return !datetime_target;
    case kPgTime: return t != 9;
    default: return true;
  }
}

bool pg_numeric_travels_binary(int32_t type_modifier) {
  // A numeric declared without precision has the modifier -1 and ends here, since its values have
  // no bound.
  if (type_modifier < 4) return false;
  // The modifier is the precision shifted up 16 bits plus the scale, plus 4. For numeric(10,2) it
  // is 655366, which gives 655362 here, then 10 and 2. A scale of -2 is stored as 2046 and comes
  // back through 1022 - 1024.
  const int32_t packed = type_modifier - 4;
  const int32_t precision = (packed >> 16) & 0xFFFF;
  // The scale's eleven bits are signed since version 15.
  const int32_t scale = ((packed & 0x7FF) ^ 1024) - 1024;
  // At 28 digits the longest text is "-0." with 28 decimals, 31 characters, just what the scratch
  // holds beside its NUL.
  return precision >= 1 && precision <= 28 && scale >= 0 && scale <= precision;
}

namespace {

constexpr uint32_t kNumericTextMax = 31;  // the scratch less its NUL

int32_t be16s(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1])); }

// Four decimal digits of a base-10000 group, zero-padded.
void put_group(char* at, uint32_t group) {
  const uint32_t hi = group / 100, lo = group % 100;
  at[0] = static_cast<char>('0' + hi / 10);
  at[1] = static_cast<char>('0' + hi % 10);
  at[2] = static_cast<char>('0' + lo / 10);
  at[3] = static_cast<char>('0' + lo % 10);
}

// The wire numeric (digit count, weight of the first base-10000 digit, sign,
// display scale, the digits) as numeric_out prints it: no leading zeros, a
// lone 0 before the point below one, exactly `dscale` digits after it.
bool numeric_text(const uint8_t* b, int32_t length, char* text, uint64_t* text_length) {
  if (length < 8) return false;
  const int32_t ndigits = be16s(b);
  const int32_t weight = be16s(b + 2);
  const uint32_t sign = static_cast<uint32_t>(b[4] << 8 | b[5]);
  const int32_t dscale = be16s(b + 6);
  // The length must match the digit count exactly, so the group reads below stay inside the field.
  if (ndigits < 0 || length != 8 + 2 * ndigits) return false;
  const char* special = sign == 0xC000 ? "NaN" : sign == 0xD000 ? "Infinity" : sign == 0xF000 ? "-Infinity" : nullptr;
  if (special != nullptr) {
    *text_length = std::strlen(special);
    std::memcpy(text, special, *text_length + 1);
    return true;
  }
  if ((sign != 0 && sign != 0x4000) || dscale < 0) return false;
  // Bounded before any digit is read: the sign, four digits a group before
  // the point, the point and the scale's digits, and the groups they show.
  constexpr int32_t kGroups = 12;
  // Computed in 64 bits from the header alone, so a huge weight or scale is refused before
  // anything is written. The allowance of 4 covers leading zeros that are counted here but not
  // printed; the real length is checked at the end.
  const uint64_t most = 1 + (weight < 0 ? 1 : 4 * (static_cast<uint64_t>(weight) + 1)) + 1 + dscale;
  if (most > kNumericTextMax + 4 || ndigits > kGroups) return false;
  uint32_t digits[kGroups];
  for (int32_t d = 0; d < ndigits; ++d) {
    digits[d] = static_cast<uint32_t>(b[8 + 2 * d] << 8 | b[9 + 2 * d]);
    if (digits[d] > 9999) return false;
  }
  // Groups outside the stored ones read as zero. The server leaves out trailing zero groups, and a
  // small fraction needs zero groups ahead of its first digit.
  auto digit = [&](int32_t d) -> uint32_t { return d >= 0 && d < ndigits ? digits[d] : 0; };
  // Groups are written whole, so the last may run three characters past the scale: at most 35 + 3,
  // within these 39.
  char buffer[kNumericTextMax + 8];
  uint32_t n = 0;
  if (sign == 0x4000) buffer[n++] = '-';
  int32_t d = 0;
  if (weight < 0) {
    // For 0.00001234 the weight is -2, so d starts at -1: one group of zeros, then the stored
    // 1234.
    d = weight + 1;
    buffer[n++] = '0';
  } else {
    // The first group without its leading zeros, the rest in full.
    char first[4];
    put_group(first, digit(0));
    // Stops at three so that a zero still prints one digit.
    uint32_t skip = 0;
    while (skip < 3 && first[skip] == '0') ++skip;
    for (uint32_t k = skip; k < 4; ++k) buffer[n++] = first[k];
    for (d = 1; d <= weight; ++d, n += 4) put_group(buffer + n, digit(d));
  }
  if (dscale > 0) {
    buffer[n++] = '.';
    // For 12345.67 the groups are 1, 2345 and 6700 with weight 1. The last is written in full and
    // n is then set back to end, which leaves "67".
    const uint32_t end = n + static_cast<uint32_t>(dscale);
    // Whole groups, the last cut back to the scale below.
    for (; n < end; ++d, n += 4) put_group(buffer + n, digit(d));
    n = end;
  }
  if (n > kNumericTextMax) return false;
  std::memcpy(text, buffer, n);
  text[n] = 0;
  *text_length = n;
  return true;
}

}  // namespace

// Goes from the wire form to a decimal64 without building text. False leaves *decimal untouched
// and covers NaN, the infinities and numbers with too many digits as well as malformed input.
bool pg_numeric_decimal(const uint8_t* b, int32_t length, uint64_t* decimal) {
  if (b == nullptr || length < 8) return false;
  const int32_t ndigits = be16s(b);
  const int32_t weight = be16s(b + 2);
  const uint32_t sign = static_cast<uint32_t>(b[4] << 8 | b[5]);
  const int32_t dscale = be16s(b + 6);
  if (ndigits < 0 || ndigits > 12 || length != 8 + 2 * ndigits) return false;
  if ((sign != 0 && sign != 0x4000) || dscale < 0 || dscale > 16 || weight > 3) return false;
  const uint8_t* groups = b + 8;
  // numeric_text refuses a group past 9999 wherever it stands.
  for (int32_t d = 0; d < ndigits; ++d) {
    if ((groups[2 * d] << 8 | groups[2 * d + 1]) > 9999) return false;
  }
  auto digit = [&](int32_t d) -> uint32_t {
    return d >= 0 && d < ndigits ? static_cast<uint32_t>(groups[2 * d] << 8 | groups[2 * d + 1]) : 0;
  };
  // The digits numeric_text prints: before the point the first group
  // without its leading zeros and the rest whole (a lone 0 below one), then
  // exactly the scale's.
  uint32_t before = 1;
  if (weight >= 0) {
    const uint32_t first = digit(0);
    // A first group of 12 with weight 1 stands for 2 + 4 = 6 digits before the point.
    before = (first >= 1000 ? 4 : first >= 100 ? 3 : first >= 10 ? 2 : 1) + 4 * static_cast<uint32_t>(weight);
  }
  const uint32_t scale = static_cast<uint32_t>(dscale);
  const uint32_t text_length = (sign != 0 ? 1 : 0) + before + (scale > 0 ? 1 + scale : 0);
  // Sixteen digits are what a decimal64 coefficient holds, and they keep the sum below within 64
  // bits. The lone 0 counts too, so a value below one may have 15 decimals at most.
  if (before + scale > 16 || text_length > 18) return false;
  uint64_t coefficient = 0;
  int32_t d = weight < 0 ? weight + 1 : 0;
  // For 12345.67 this gives 1, then 12345. The scale of 2 then takes 67 from the group 6700,
  // making 1234567 with exponent -2.
  for (; d <= weight; ++d) coefficient = coefficient * 10000 + digit(d);
  uint32_t left = scale;
  for (; left >= 4; left -= 4, ++d) coefficient = coefficient * 10000 + digit(d);
  switch (left) {
    case 1: coefficient = coefficient * 10 + digit(d) / 1000; break;
    case 2: coefficient = coefficient * 100 + digit(d) / 100; break;
    case 3: coefficient = coefficient * 1000 + digit(d) / 10; break;
    default: break;
  }
  // Zero is settled here because the loop that strips trailing zeros would never end on it. Its
  // sign is kept.
  if (coefficient == 0) {
    *decimal = sign != 0 ? kDecimal64NegativeZero : kDecimal64Zero;
    return true;
  }
  int32_t exponent = -dscale;
  // Equal values get the same parts whatever their scale: 15.00 comes as 1500 with exponent -2 and
  // becomes 15 with exponent 0.
  while (coefficient % 10 == 0) {
    coefficient /= 10;
    ++exponent;
  }
  *decimal = decimal64_from_parts(sign != 0 ? 1 : 0, coefficient, exponent);
  return true;
}

// The result may borrow its bytes: text and bytea point into b, time and numeric into scratch.
// Both must stay unchanged for as long as out is used.
bool pg_decode_binary_value(uint32_t type_oid, const uint8_t* b, int32_t length, char scratch[32], SourceValue* out) {
  pg_set_number(out, SourceKind::null, 0, 0);
  if (length < 0 || (b == nullptr && length > 0)) return false;
  const int32_t fixed = pg_decode_fixed_value(type_oid, b, length, out);
  // Below zero means the type is not one of the fixed-size ones and the switch must decide;
  // otherwise the value was decoded or refused there.
  if (fixed >= 0) return fixed == 1;
  switch (type_oid) {
    case kPgBytea:
    case kPgName:
    case kPgText:
    case kPgBpchar:
    case kPgVarchar:
      out->kind = type_oid == kPgBytea ? SourceKind::bytes : SourceKind::text;
      out->data = reinterpret_cast<const char*>(b);
      out->length = static_cast<uint64_t>(length);
      return true;
    case kPgTime: {
      if (length != 8) return false;
      const int64_t micros = static_cast<int64_t>(pg_be64(b));
      // The upper end is allowed because Postgres accepts 24:00:00 as a time.
      if (micros < 0 || micros > kMicrosPerDay) return false;
      const int64_t seconds = micros / 1000000;
      const int fraction = static_cast<int>(micros % 1000000);
      const int hours = static_cast<int>(seconds / 3600);
      const int minutes = static_cast<int>(seconds / 60 % 60);
      const int secs = static_cast<int>(seconds % 60);
      // The fraction appears only when there is one, and then with six digits: 45296500000 gives
      // 12:34:56.500000.
      const int n = fraction == 0 ? std::snprintf(scratch, 32, "%02d:%02d:%02d", hours, minutes, secs)
                                  : std::snprintf(scratch, 32, "%02d:%02d:%02d.%06d", hours, minutes, secs, fraction);
      out->kind = SourceKind::text;
      out->data = scratch;
      out->length = static_cast<uint64_t>(n);
      return true;
    }
    case kPgNumeric:
      if (!numeric_text(b, length, scratch, &out->length)) return false;
      out->kind = SourceKind::text;
      out->data = scratch;
      out->utf8_checked = 1;  // digits, a sign and a point
      return true;
    default: return false;
  }
}

namespace {

Status buffer_next(void* user, PgMessageView* out, char* text) {
  PgBufferSource& b = *static_cast<PgBufferSource*>(user);
  const uint64_t left = b.length - b.at;
  // Running out of bytes is reported as a lost connection. Moving to the end makes the following
  // calls fail the same way.
  if (left < 5) {
    copy_bounded(kPgCopyTextBytes, text, "pg: server closed the connection unexpectedly");
    b.at = b.length;
    return status_of(ErrorCode::stale_handle);
  }
  const uint32_t length = pg_be32(b.bytes + b.at + 1);
  if (length < 4 || length > static_cast<uint32_t>(kPgCopyMaxField)) {
    copy_bounded(kPgCopyTextBytes, text, "pg: malformed message length (protocol error)");
    return status_of(ErrorCode::source_malformed);
  }
  // Both subtractions hold because length is at least 4 and left at least 5 by now. A message
  // longer than the rest of the block counts as cut off.
  if (length - 4 > left - 5) {
    copy_bounded(kPgCopyTextBytes, text, "pg: server closed the connection unexpectedly");
    b.at = b.length;
    return status_of(ErrorCode::stale_handle);
  }
  out->type = b.bytes[b.at];
  out->payload = b.bytes + b.at + 5;
  out->length = length - 4;
  b.at += 1 + static_cast<uint64_t>(length);
  return status_ok();
}

void buffer_parameter_status(void* user, const PgMessageView&) {
  ++static_cast<PgBufferSource*>(user)->parameter_statuses;
}

// The payload is a run of fields, each a code byte and a NUL-ended string, closed by a zero byte.
// Without that closing byte the message is refused, even if a code and a text were found before
// it.
Status buffer_server_error(void*, const PgMessageView& m, char* text) {
  const char* state = "";
  const char* message = "";
  uint64_t i = 0;
  bool closed = false;
  while (i < m.length) {
    const uint8_t field = m.payload[i++];
    if (field == 0) {
      closed = true;
      break;
    }
    // Finding the NUL inside the payload first is what lets value be used as a C string below.
    const void* end = std::memchr(m.payload + i, 0, m.length - i);
    if (end == nullptr) break;
    const char* value = reinterpret_cast<const char*>(m.payload + i);
    if (field == 'C') state = value;
    if (field == 'M') message = value;
    i = static_cast<uint64_t>(static_cast<const uint8_t*>(end) - m.payload) + 1;
  }
  if (!closed) {
    copy_bounded(kPgCopyTextBytes, text, "pg: malformed ErrorResponse (protocol error)");
    return status_of(ErrorCode::source_malformed);
  }
  // The precisions cap what the server can add to the text, and a missing field prints as empty.
  std::snprintf(text, kPgCopyTextBytes, "pg server error: %.255s (SQLSTATE %.7s)", message, state);
  return status_of(ErrorCode::invalid_value);
}

}  // namespace

namespace {

Status connection_next(void* user, PgMessageView* out, char* text) {
  PgConnection& c = *static_cast<PgConnection*>(user);
  // Naming 'd' lets CopyData be viewed where it lies in the receive buffer instead of being
  // copied.
  Status s = pg_read_message_view(c, 'd', &out->payload, &out->length);
  if (!s.ok()) {
    copy_bounded(kPgCopyTextBytes, text, c.message);
    return s;
  }
  out->type = c.message_type;
  return status_ok();
}

// Both read the message from the connection's payload, where every message
// but CopyData lands.
void connection_parameter_status(void* user, const PgMessageView&) {
  pg_parameter_status(*static_cast<PgConnection*>(user));
}

Status connection_server_error(void* user, const PgMessageView&, char* text) {
  PgConnection& c = *static_cast<PgConnection*>(user);
  Status s = pg_error_response(c);
  copy_bounded(kPgCopyTextBytes, text, c.message);
  return s;
}

}  // namespace

// The source holds only a pointer, so the connection must outlive a reader begun with it. The same
// goes for the buffer source below.
PgCopySource pg_connection_source(PgConnection& connection) {
  return PgCopySource{&connection, connection_next, connection_parameter_status, connection_server_error};
}

PgCopySource pg_buffer_source(PgBufferSource& buffer) {
  PgCopySource source;
  source.user = &buffer;
  source.next = buffer_next;
  source.parameter_status = buffer_parameter_status;
  source.server_error = buffer_server_error;
  return source;
}

}  // namespace zeq
