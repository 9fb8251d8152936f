// The answer to COPY (SELECT ...) TO STDOUT (FORMAT binary): the
// CopyOutResponse, the PGCOPY header, tuples of length-prefixed fields
// carried in CopyData messages (a value may span several), and the messages
// after the stream. Also which source types travel in binary for a target
// column type, and how one binary field becomes a source value.
//
// The reader takes its messages from a PgCopySource: the connection in an
// import, a byte buffer in tests and the fuzzer. Every read is bounded by
// the message it comes from; a failure leaves its code and text in the
// reader and is returned.
//
// Threads: one reader, one thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/status.h"
#include "loader/frame/cell_store.h"

namespace zeq {

inline constexpr uint32_t kPgCopyTextBytes = 512;
inline constexpr int32_t kPgCopyMaxField = 1 << 30;
inline constexpr uint32_t kPgCopyRowStart = 4096;

// Type OIDs the reader knows.
enum PgTypeOid : uint32_t {
  kPgBool = 16,
  kPgBytea = 17,
  kPgName = 19,
  kPgInt8 = 20,
  kPgInt2 = 21,
  kPgInt4 = 23,
  kPgText = 25,
  kPgJson = 114,
  kPgFloat4 = 700,
  kPgFloat8 = 701,
  kPgBpchar = 1042,
  kPgVarchar = 1043,
  kPgDate = 1082,
  kPgTime = 1083,
  kPgTimestamp = 1114,
  kPgTimestamptz = 1184,
  kPgTimetz = 1266,
  kPgNumeric = 1700,
  kPgJsonb = 3802,
};

// One backend message; the payload stays valid until the source's next read.
struct PgMessageView {
  uint8_t type = 0;
  const uint8_t* payload = nullptr;
  uint64_t length = 0;
};

struct PgCopySource {
  void* user = nullptr;
  // The next message; on failure its text goes into `text` (kPgCopyTextBytes).
  Status (*next)(void* user, PgMessageView* out, char* text) = nullptr;
  // A ParameterStatus to keep.
  void (*parameter_status)(void* user, const PgMessageView& message) = nullptr;
  // An ErrorResponse as its status, its text into `text`.
  Status (*server_error)(void* user, const PgMessageView& message, char* text) = nullptr;
};

struct PgCopyReader {
  PgCopySource source;
  PgMessageView data;  // the current CopyData
  uint64_t taken = 0;  // bytes of it already read
  uint8_t has_data = 0;
  uint8_t copy_done = 0;
  uint8_t transaction_status = 0;  // of the ReadyForQuery after the stream
  ErrorCode code = ErrorCode::none;
  char text[kPgCopyTextBytes] = {};
};

// Awaits the CopyOutResponse (binary, `columns` columns) and reads the header.
Status pg_copy_begin(PgCopyReader& reader, const PgCopySource& source, uint32_t columns);
// 0 a tuple (its field count out), 1 the trailer, 2 a failure (its code out).
int32_t pg_copy_tuple_header(PgCopyReader& reader, int32_t* fields, ErrorCode* code);
// One field appended to the row buffer at *used (grown from 4096 bytes by
// doubling through the accounted allocator), NUL-terminated; *length is -1
// for a null. *used moves past the value and its NUL.
Status pg_copy_read_field(PgCopyReader& reader, uint8_t** row, uint64_t* capacity, uint64_t* used, int32_t* length);
// A field of a tuple read whole: its bytes NUL-terminated at the length, or
// a null pointer and -1.
struct PgCopyField {
  const uint8_t* data = nullptr;
  int32_t length = -1;
};
// One tuple at once, as pg_copy_tuple_header and pg_copy_read_field would
// read it: 0 a tuple (*count fields into `fields`, their bytes in the row
// buffer until its next use), 1 the trailer, 2 a failure (its code out). A
// tuple of more than `capacity` fields is a failure. A tuple lying whole in
// one CopyData is taken with one copy; any other goes field by field.
int32_t pg_copy_read_tuple(PgCopyReader& reader, PgCopyField* fields, int32_t capacity, int32_t* count, uint8_t** row,
                           uint64_t* row_capacity, ErrorCode* code);
Status pg_copy_read(PgCopyReader& reader, uint8_t* out, uint64_t n);
Status pg_copy_read_i32(PgCopyReader& reader, int32_t* value);
// The messages after the trailer up to ReadyForQuery; a server error among
// them is the result.
Status pg_copy_finish(PgCopyReader& reader);

// Whether a source column of this type is fetched as text for a target of
// this column type code.
bool pg_needs_text_transfer(uint32_t type_oid, uint32_t target_type);
// Whether a numeric column of this type modifier travels in binary: one of
// at most 28 digits and a scale from 0 to them, whose every text fits the
// decoder's scratch.
bool pg_numeric_travels_binary(int32_t type_modifier);
// One binary field into a source value: integers, floats, texts over the
// bytes, blobs; a time as its clock text in `scratch`, a numeric as the text
// the server would print for it. False when the bytes are no value of the
// type (wrong length, an infinity, out of range, a numeric too long for the
// scratch).
bool pg_decode_binary_value(uint32_t type_oid, const uint8_t* bytes, int32_t length, char scratch[32],
                            SourceValue* out);

// The wire's big-endian words.
inline uint32_t pg_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t pg_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// A whole source value of a number, field by field: the compiler makes a
// block fill of `*out = SourceValue{}`, a cost that shows once a value.
inline void pg_set_number(SourceValue* out, SourceKind kind, int64_t integer, double real) {
  out->kind = kind;
  out->nested = 0;
  out->utf8_checked = 0;
  out->data = nullptr;
  out->length = 0;
  out->integer = integer;
  out->real = real;
}

// The fixed-width types of pg_decode_binary_value (bool, the integers and
// floats, date, the timestamps), inline for the import's loop over a
// tuple: 1 decoded, 0 no value of the type, -1 another type. `b` holds
// `length` bytes (non-negative).
inline int32_t pg_decode_fixed_value(uint32_t type_oid, const uint8_t* b, int32_t length, SourceValue* out) {
  constexpr int64_t kEpochSeconds = 946684800;       // 2000-01-01 after 1970-01-01
  constexpr int64_t kEpochMicros = 946684800000000;  // the same in microseconds
  int32_t want = 0;
  switch (type_oid) {
    case kPgBool: want = 1; break;
    case kPgInt2: want = 2; break;
    case kPgInt4:
    case kPgFloat4:
    case kPgDate: want = 4; break;
    case kPgInt8:
    case kPgFloat8:
    case kPgTimestamp:
    case kPgTimestamptz: want = 8; break;
    default: return -1;
  }
  if (length != want) {
    pg_set_number(out, SourceKind::null, 0, 0);
    return 0;
  }
  switch (type_oid) {
    case kPgBool: pg_set_number(out, SourceKind::integer, b[0] != 0 ? 1 : 0, 0); return 1;
    case kPgInt2:
      pg_set_number(out, SourceKind::integer, static_cast<int16_t>(static_cast<uint16_t>(b[0] << 8 | b[1])), 0);
      return 1;
    case kPgInt4: pg_set_number(out, SourceKind::integer, static_cast<int32_t>(pg_be32(b)), 0); return 1;
    case kPgInt8: pg_set_number(out, SourceKind::integer, static_cast<int64_t>(pg_be64(b)), 0); return 1;
    case kPgFloat4: {
      const uint32_t bits = pg_be32(b);
      float f = 0;
      std::memcpy(&f, &bits, sizeof f);
      pg_set_number(out, SourceKind::real, 0, f);
      return 1;
    }
    case kPgFloat8: {
      const uint64_t bits = pg_be64(b);
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      pg_set_number(out, SourceKind::real, 0, d);
      return 1;
    }
    case kPgDate: {
      const int32_t days = static_cast<int32_t>(pg_be32(b));
      if (days == INT32_MAX || days == INT32_MIN) {
        pg_set_number(out, SourceKind::null, 0, 0);
        return 0;
      }
      pg_set_number(out, SourceKind::integer, int64_t{days} * 86400 + kEpochSeconds, 0);
      return 1;
    }
    default: {
      const int64_t micros = static_cast<int64_t>(pg_be64(b));
      // The infinities, and instants that do not fit once moved to 1970.
      if (micros == INT64_MAX || micros == INT64_MIN || micros > INT64_MAX - kEpochMicros) {
        pg_set_number(out, SourceKind::null, 0, 0);
        return 0;
      }
      pg_set_number(out, SourceKind::integer, micros + kEpochMicros, 0);
      return 1;
    }
  }
}

// A binary numeric as the Decimal64 the number road reads from the text
// pg_decode_binary_value gives for it: true only when that text is one the
// road takes whole (at most 16 digits, 18 characters), so the stored number
// is the same either way; false leaves the value to its text.
bool pg_numeric_decimal(const uint8_t* bytes, int32_t length, uint64_t* decimal);

struct PgConnection;
// The connection as a source: CopyData is read in place from its receive
// buffer, every other message through its payload; ErrorResponse and
// ParameterStatus are applied to the connection as a query would.
PgCopySource pg_connection_source(PgConnection& connection);

// A source over a byte buffer of backend messages (tests, the fuzzer). The
// buffer ending inside or before a message is a lost connection.
struct PgBufferSource {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  uint64_t at = 0;
  uint32_t parameter_statuses = 0;
};
// Its server errors are 10004 with the message and SQLSTATE fields.
PgCopySource pg_buffer_source(PgBufferSource& buffer);

}  // namespace zeq
