// The receiving side of the Postgres client: exact reads through the
// connection's receive buffer, backend message framing, the ParameterStatus
// values kept, ErrorResponse to ErrorCode, the simple query protocol with a
// row callback, and the quoting of outside names into query text.
//
// Every failure leaves its code and text in the connection. After a network
// or framing failure the protocol position is lost and the next operation
// fails on the same transport; a server error keeps the first ErrorResponse
// and still drains the response up to ReadyForQuery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "loader/postgres/pg_connection.h"

namespace zeq {

inline constexpr int32_t kPgMaxRowFields = 80;
inline constexpr size_t kPgFieldNameBytes = 129;  // 128 bytes and a NUL

struct PgFieldDescription {
  char name[kPgFieldNameBytes];
  uint32_t type_oid;
  int32_t type_modifier;
  int16_t format;
};

struct PgRowDescription {
  int32_t field_count;
  PgFieldDescription fields[kPgMaxRowFields];
};

// Values point into the message payload and live only during the callback;
// a null has a null pointer and length -1.
struct PgDataRow {
  int32_t field_count;
  const uint8_t* values[kPgMaxRowFields];
  int32_t lengths[kPgMaxRowFields];
};

// Nonzero asks for no further rows (the query still drains to its end).
using PgRowCallback = int32_t (*)(void* user, const PgRowDescription& description, const PgDataRow& row,
                                  int32_t field_count);

// n bytes from the server into the buffer.
Status pg_recv_exact(PgConnection& c, void* buffer, uint64_t n);
// One backend message: its type and payload stay in the connection until
// the next read.
Status pg_read_message(PgConnection& c);
// As pg_read_message, except that a message of type `in_place` no longer
// than the receive buffer is not copied: *payload points into the receive
// buffer until the next read, and c.payload stays empty. Any other message
// lands in c.payload, where *payload then points.
Status pg_read_message_view(PgConnection& c, uint8_t in_place, const uint8_t** payload, uint64_t* length);
// Keeps server_version, integer_datetimes and standard_conforming_strings.
void pg_parameter_status(PgConnection& c);
// The Status of the current ErrorResponse, code and text kept in c.
Status pg_error_response(PgConnection& c);

bool pg_parse_row_description(const uint8_t* payload, uint64_t length, PgRowDescription* out);
bool pg_parse_data_row(const uint8_t* payload, uint64_t length, PgDataRow* out);

// Runs one Query message; rows go to the callback when one is given. 10007
// when not connected; the first server error or protocol fault otherwise.
Status pg_simple_query(PgConnection& c, const char* query, PgRowCallback callback, void* user);
// The messages of a query's answer, up to ReadyForQuery (after the Query
// was sent).
Status pg_query_response(PgConnection& c, PgRowCallback callback, void* user);

// ---- quoting ------------------------------------------------------------------

enum class PgQuote : uint8_t { ok, too_long, backslash };

// Appends the name in double quotes, inner double quotes doubled. too_long
// when fewer than four bytes would remain after any character; backslash
// when the server reads backslashes in literals as escapes and the name
// holds one (it may end up inside a literal, as a regclass text does).
PgQuote pg_quote_ident(const PgConnection& c, char* buffer, size_t capacity, size_t* position, std::string_view name);
// Appends the text in single quotes, inner single quotes doubled; the same
// refusals.
PgQuote pg_quote_literal(const PgConnection& c, char* buffer, size_t capacity, size_t* position, std::string_view text);
// For a backslash refusal: 10001 with a message naming the name and the
// server setting, kept in the connection.
Status pg_refuse_backslash(PgConnection& c, std::string_view name);

}  // namespace zeq
