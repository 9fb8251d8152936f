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
