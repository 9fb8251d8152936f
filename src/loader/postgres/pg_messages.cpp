/*
 * Turns the bytes a Postgres server sends into whole messages, gathers one query's answer from
 * them, and quotes names for queries. Bytes land in c.receive, where c.consumed and c.received
 * bound the unread part; bodies are then copied to c.payload, or handed out in place by
 * pg_read_message_view. pg_simple_query sends a query and pg_query_response reads its answer,
 * parsing descriptions and rows into one scratch block for the callback. ParameterStatus values
 * set c.backslash_escapes, which the quoting functions consult, so that message has to be handled
 * before names are quoted.
 */
#include "loader/postgres/pg_messages.h"

#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

constexpr const char kReceiveFailed[] = "pg: network receive failed (timeout or connection lost)";
// A payload buffer grows ahead of the bytes that arrived by at most this
// much, so a length field alone cannot make the client reserve a gigabyte.
constexpr uint64_t kPayloadGrowthStep = uint64_t{1} << 20;

// Network byte order, high byte first: 00 00 01 02 gives 258. Each byte is widened to uint32_t
// before the shift, since a plain uint8_t becomes int and a top byte of 0x80 or more would
// overflow it.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// The result is signed, so FF FF gives -1; the parsers below rely on this to turn down negative
// field counts.
int16_t be16s(const uint8_t* p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }

// Length of the NUL-terminated text at `at`, or -1 when no NUL comes before `end`.
int64_t text_length(const uint8_t* at, const uint8_t* end) {
  // When `at` equals `end` the search covers zero bytes and the answer is -1, so callers may ask
  // at the very end of a payload.
  const void* nul = std::memchr(at, 0, static_cast<size_t>(end - at));
  return nul == nullptr ? -1 : static_cast<const uint8_t*>(nul) - at;
}

// Serves at most wire.piece bytes a call, so messages can arrive split: 10 bytes left with a piece
// of 3 come as 3, 3, 3 and 1. An exhausted feed gives 0, which receive_into reports as a closed
// connection.
Outcome<uint64_t> read_wire(PgWireFeed& wire, uint8_t* at, uint64_t capacity) {
  const size_t n = std::min({wire.length - wire.at, static_cast<size_t>(capacity), wire.piece});
  if (n != 0) std::memcpy(at, wire.bytes + wire.at, n);
  wire.at += n;
  return {status_ok(), n};
}

// One receive call into `at`: the bytes read, never 0.
Outcome<uint64_t> receive_into(PgConnection& c, uint8_t* at, uint64_t capacity) {
  // With TLS set up, the plain socket is not read here. A TLS failure keeps its own code, while a
  // socket failure becomes service_unavailable; zero bytes mean the server closed, reported as
  // stale_handle on both paths.
  if (c.tls != nullptr) {
    const Outcome<uint64_t> got = c.stand_ins.wire != nullptr ? read_wire(*c.stand_ins.wire, at, capacity)
                                                              : pg_tls_recv(*c.tls, at, capacity);
    if (!got.status.ok()) return {pg_fail(c, got.status.code, "%s", kReceiveFailed), 0};
    if (got.value == 0)
      return {pg_fail(c, ErrorCode::stale_handle, "pg: server closed the connection unexpectedly"), 0};
    return {status_ok(), got.value};
  }
  if (c.socket.socket == platform::kNoSocket) return {pg_fail(c, ErrorCode::invalid_argument, "%s", kReceiveFailed), 0};
  const int64_t got = tcp_receive(c.socket, static_cast<size_t>(capacity), at);
  if (got < 0) return {pg_fail(c, ErrorCode::service_unavailable, "%s", kReceiveFailed), 0};
  if (got == 0) return {pg_fail(c, ErrorCode::stale_handle, "pg: server closed the connection unexpectedly"), 0};
  return {status_ok(), static_cast<uint64_t>(got)};
}

// Forgets whatever the buffer held, so it may be called only once every received byte is consumed.
// After a failure both counters are 0 and the buffer reads as empty.
Status refill(PgConnection& c) {
  c.received = c.consumed = 0;
  const Outcome<uint64_t> got = receive_into(c, c.receive, c.receive_capacity);
  if (got.status.ok()) c.received = got.value;
  return got.status;
}

// More bytes after the unread ones, which first move to the buffer's start
// so that a message no longer than the buffer ends up whole in it.
Status receive_more(PgConnection& c) {
  if (c.receive == nullptr) return pg_fail(c, ErrorCode::invalid_argument, "%s", kReceiveFailed);
  if (c.consumed > 0) {
    const uint64_t rest = c.received - c.consumed;
    // The old and new places of the unread bytes can overlap, hence memmove. This move invalidates
    // pointers into c.receive, including a payload handed out by pg_read_message_view.
    if (rest > 0) std::memmove(c.receive, c.receive + c.consumed, rest);
    c.received = rest;
    c.consumed = 0;
  }
  const Outcome<uint64_t> got = receive_into(c, c.receive + c.received, c.receive_capacity - c.received);
  if (got.status.ok()) c.received += got.value;
  return got.status;
}

bool grow_payload(PgConnection& c, uint64_t need) {
  if (need <= c.payload_capacity) return true;
  uint64_t capacity = c.payload_capacity == 0 ? kPgFirstPayloadBytes : c.payload_capacity;
  while (capacity < need) capacity *= 2;
  auto* grown = static_cast<uint8_t*>(mem_alloc(capacity));
  if (grown == nullptr) return false;
  if (c.payload != nullptr) {
    platform::wipe_secret(c.payload, c.payload_capacity);
    mem_free(c.payload);
  }
  c.payload = grown;
  c.payload_capacity = capacity;
  return true;
}

}  // namespace

// Drains the receive buffer first and refills it only when empty, so n may exceed the buffer's
// size. A failure partway leaves the bytes already copied consumed, and they cannot be read again.
// For n of 0 nothing is touched.
Status pg_recv_exact(PgConnection& c, void* buffer, uint64_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < n) {
    if (c.consumed >= c.received) {
      if (c.receive == nullptr) return pg_fail(c, ErrorCode::invalid_argument, "%s", kReceiveFailed);
      if (Status s = refill(c); !s.ok()) return s;
    }
    const uint64_t take = std::min(n - done, c.received - c.consumed);
    std::memcpy(out + done, c.receive + c.consumed, take);
    c.consumed += take;
    done += take;
  }
  return status_ok();
}

namespace {

Status malformed_length(PgConnection& c) {
  return pg_fail(c, ErrorCode::source_malformed, "pg: malformed message length (protocol error)");
}

// The payload of a message whose header was taken, into c.payload.
Status read_body(PgConnection& c, uint64_t length) {
  const uint64_t body = length - 4;
  uint64_t got = 0;
  // A message without a body skips the loop below, yet the terminating NUL still needs one byte to
  // be written to.
  if (body == 0 && !grow_payload(c, 1)) return pg_fail(c, ErrorCode::out_of_memory, "pg: message buffer oom");
  while (got < body) {
    const uint64_t want = std::min(body, got + kPayloadGrowthStep);
    // One byte beyond the payload stays free for a terminating NUL.
    if (!grow_payload(c, want + 1)) return pg_fail(c, ErrorCode::out_of_memory, "pg: message buffer oom");
    if (Status s = pg_recv_exact(c, c.payload + got, want - got); !s.ok()) return s;
    got = want;
  }
  c.payload[body] = 0;
  // The NUL is not counted in the length.
  c.payload_length = body;
  return status_ok();
}

}  // namespace

Status pg_read_message(PgConnection& c) {
  // Cleared first so that a failed read does not leave the previous message's length behind.
  c.payload_length = 0;
  uint8_t header[5];
  if (Status s = pg_recv_exact(c, header, 5); !s.ok()) return s;
  c.message_type = header[0];
  const uint64_t length = be32(header + 1);
  // The length field counts its own four bytes but not the type byte: a declared 5 means a body of
  // 1. Anything below 4 would wrap around in read_body's subtraction.
  if (length < 4 || length > kPgMaxMessageLength) return malformed_length(c);
  return read_body(c, length);
}

Status pg_read_message_view(PgConnection& c, uint8_t in_place, const uint8_t** payload, uint64_t* length) {
  c.payload_length = 0;
  *payload = nullptr;
  *length = 0;
  // One receive may bring as little as a single byte, so this repeats until the type and length
  // are both buffered. Nothing is consumed yet, which lets the message stay whole for the in-place
  // case.
  while (c.received - c.consumed < 5) {
    if (Status s = receive_more(c); !s.ok()) return s;
  }
  const uint8_t* header = c.receive + c.consumed;
  c.message_type = header[0];
  const uint64_t declared = be32(header + 1);
  if (declared < 4 || declared > kPgMaxMessageLength) return malformed_length(c);
  // The type byte comes on top of the declared length: a declared 104 takes 105 bytes in the
  // buffer and carries a payload of 100. A larger message could never be whole in the buffer and
  // goes through c.payload instead.
  if (c.message_type == in_place && declared + 1 <= c.receive_capacity) {
    // Receiving may shift the message to the buffer's start, so `header` is stale after this loop
    // and the payload address is worked out anew from c.consumed. Unlike c.payload, the in-place
    // payload has no NUL after it.
    while (c.received - c.consumed < declared + 1) {
      if (Status s = receive_more(c); !s.ok()) return s;
    }
    *payload = c.receive + c.consumed + 5;
    *length = declared - 4;
    // Marking the message consumed does not disturb its bytes; they stay until the next read moves
    // or overwrites them.
    c.consumed += declared + 1;
    return status_ok();
  }
  // Only the header is taken here; read_body then uses up what is already buffered before it
  // receives more.
  c.consumed += 5;
  if (Status s = read_body(c, declared); !s.ok()) return s;
  *payload = c.payload;
  *length = c.payload_length;
  return status_ok();
}

// The payload is a name and a value, each ended by a NUL. If either NUL is missing the message is
// ignored without an error, and the values kept so far remain.
void pg_parameter_status(PgConnection& c) {
  const uint8_t* p = c.payload;
  const uint8_t* end = p + c.payload_length;
  if (p == nullptr) return;
  const int64_t name_length = text_length(p, end);
  if (name_length < 0) return;
  const uint8_t* value = p + name_length + 1;
  const int64_t value_length = text_length(value, end);
  if (value_length < 0) return;
  const std::string_view name(reinterpret_cast<const char*>(p), static_cast<size_t>(name_length));
  const std::string_view text(reinterpret_cast<const char*>(value), static_cast<size_t>(value_length));
  if (name == "server_version") {
    // A longer version text is cut to fit, with room left for the NUL.
    const size_t keep = std::min(text.size(), sizeof c.server_version - 1);
    std::memcpy(c.server_version, text.data(), keep);
    c.server_version[keep] = 0;
  } else if (name == "integer_datetimes") {
    c.integer_datetimes_seen = 1;
    c.integer_datetimes_on = text == "on" ? 1 : 0;
  } else if (name == "standard_conforming_strings") {
    // With "off" the server treats backslashes in ordinary quoted literals as escapes, and quote()
    // then refuses text that holds one.
    c.backslash_escapes = text == "off" ? 1 : 0;
  }
}

// The payload is a run of fields, each a type byte and a NUL-terminated text, closed by a zero
// type byte. Fields C42P01 and Mno such relation give table_not_found and "pg table not found: no
// such relation (SQLSTATE 42P01)". Without the closing zero the response counts as malformed, even
// if a message was found.
Status pg_error_response(PgConnection& c) {
  const uint8_t* p = c.payload;
  const uint8_t* end = p + c.payload_length;
  std::string_view message;
  std::string_view sqlstate;
  bool closed = false;
  while (p != nullptr && p < end) {
    const uint8_t type = *p++;
    if (type == 0) {
      closed = true;
      break;
    }
    const int64_t length = p < end ? text_length(p, end) : -1;
    if (length < 0) break;
    const std::string_view value(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
    if (type == 'M') message = value;
    if (type == 'C') sqlstate = value;
    p += length + 1;
  }
  if (!closed) return pg_fail(c, ErrorCode::source_malformed, "pg: malformed ErrorResponse (protocol error)");
  // Kept for authentication and permission failures and for each SQLSTATE not listed below; only
  // the text tells the first two apart.
  ErrorCode code = ErrorCode::invalid_value;
  const char* text = "pg server error";
  // The first two characters are the SQLSTATE class, so this takes in all authorization failures,
  // not one code.
  if (sqlstate.substr(0, 2) == "28") {
    text = "pg authentication failed";
  } else if (sqlstate.substr(0, 2) == "3D") {
    code = ErrorCode::not_found;
    text = "pg database not found";
  } else if (sqlstate == "42P01") {
    code = ErrorCode::table_not_found;
    text = "pg table not found";
  } else if (sqlstate == "42501") {
    text = "pg permission denied";
  } else if (sqlstate == "57014") {
    code = ErrorCode::cancelled;
    text = "pg query cancelled";
  }
  const int message_length = static_cast<int>(std::min<size_t>(message.size(), 255));
  const int state_length = static_cast<int>(std::min<size_t>(sqlstate.size(), 7));
  return pg_fail(c, code, "%s: %.*s (SQLSTATE %.*s)", text, message_length, message.data(), state_length,
                 sqlstate.data());
}

// field_count stays 0 until all fields have parsed, so a false result leaves no partly filled
// description in use. The count is checked against kPgMaxRowFields before anything is written to
// the fixed array.
bool pg_parse_row_description(const uint8_t* payload, uint64_t length, PgRowDescription* out) {
  out->field_count = 0;
  if (length < 2) return false;
  const int16_t count = be16s(payload);
  if (count < 0 || count > kPgMaxRowFields) return false;
  const uint8_t* p = payload + 2;
  const uint8_t* end = payload + length;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t name_length = text_length(p, end);
    if (name_length < 0) return false;
    PgFieldDescription& field = out->fields[i];
    // A name over 128 bytes is cut in the copy, but the full length is still skipped in the
    // payload.
    const size_t keep = std::min<size_t>(static_cast<size_t>(name_length), kPgFieldNameBytes - 1);
    std::memcpy(field.name, p, keep);
    field.name[keep] = 0;
    p += name_length + 1;
    // table OID 4, column number 2, type OID 4, type size 2, modifier 4, format 2
    if (end - p < 18) return false;
    field.type_oid = be32(p + 6);
    field.type_modifier = static_cast<int32_t>(be32(p + 12));
    field.format = be16s(p + 16);
    p += 18;
  }
  out->field_count = count;
  return true;
}

bool pg_parse_data_row(const uint8_t* payload, uint64_t length, PgDataRow* out) {
  out->field_count = 0;
  if (length < 2) return false;
  const int16_t count = be16s(payload);
  if (count < 0 || count > kPgMaxRowFields) return false;
  uint64_t at = 2;
  for (int32_t i = 0; i < count; ++i) {
    // `at` never passes `length`, so the unsigned subtraction cannot wrap; the check on the
    // value's length below keeps it that way.
    if (length - at < 4) return false;
    const int32_t field_length = static_cast<int32_t>(be32(payload + at));
    at += 4;
    // The protocol marks a null with -1 and sends no bytes for it; any negative length is taken
    // so. A length of 0 is an empty value with a non-null pointer.
    if (field_length < 0) {
      out->values[i] = nullptr;
      out->lengths[i] = -1;
      continue;
    }
    if (static_cast<uint64_t>(field_length) > length - at) return false;
    out->values[i] = payload + at;
    out->lengths[i] = field_length;
    at += static_cast<uint64_t>(field_length);
  }
  out->field_count = count;
  return true;
}

Status pg_simple_query(PgConnection& c, const char* query, PgRowCallback callback, void* user) {
  if (!c.connected) return pg_fail(c, ErrorCode::wrong_state, "pg: not connected");
  pg_put_query(c.send, query);
  if (Status s = pg_flush(c); !s.ok()) return s;
  return pg_query_response(c, callback, user);
}

Status pg_query_response(PgConnection& c, PgRowCallback callback, void* user) {
  // The descriptions are large; one per query, on the accounted heap.
  struct Scratch {
    PgRowDescription description;
    PgDataRow row;
  };
  auto* scratch = static_cast<Scratch*>(mem_alloc(sizeof(Scratch)));
  if (scratch == nullptr) return pg_fail(c, ErrorCode::out_of_memory, "pg: message buffer oom");
  scratch->description.field_count = 0;
  // pg_fail replaces the text in the connection, so once `kept` holds a failure the branches below
  // avoid raising another that would overwrite it.
  Status kept;  // the first failure; its text stays in the connection
  bool described = false;
  bool stop = false;
  auto keep = [&](Status s) {
    if (kept.ok()) kept = s;
    stop = true;
  };
  Status result;
  for (;;) {
    // A failed read ends the loop at once, as ReadyForQuery can no longer be awaited, and its
    // status is returned in place of any failure kept earlier.
    if (Status s = pg_read_message(c); !s.ok()) {
      result = s;
      break;
    }
    const uint8_t type = c.message_type;
    if (type == 'A' || type == 'N' || type == 'C' || type == 'I') continue;
    if (type == 'S') {
      pg_parameter_status(c);
      continue;
    }
    if (type == 'Z') {
      c.transaction_status = c.payload_length > 0 ? c.payload[0] : 0;
      result = kept;
      break;
    }
    Status fault;
    if (type == 'T') {
      if (pg_parse_row_description(c.payload, c.payload_length, &scratch->description)) {
        described = true;
        continue;
      }
      if (!kept.ok()) {
        stop = true;
        continue;
      }
      fault = pg_fail(c, ErrorCode::source_malformed, "pg: malformed RowDescription (protocol error)");
    } else if (type == 'D') {
      // `stop` is set by a failure or by the callback and is not cleared, so rows of later result
      // sets in the same answer are skipped too. Their messages are still read, which leaves the
      // connection ready for the next query.
      if (callback == nullptr || !described || stop) continue;
      if (pg_parse_data_row(c.payload, c.payload_length, &scratch->row)) {
        // A nonzero answer only stops the rows; it is not a failure, and the query can still end
        // with an ok status.
        if (callback(user, scratch->description, scratch->row, scratch->row.field_count) != 0) stop = true;
        continue;
      }
      fault = pg_fail(c, ErrorCode::source_malformed, "pg: malformed DataRow (protocol error)");
    } else if (type == 'E') {
      if (!kept.ok()) {
        stop = true;
        continue;
      }
      fault = pg_error_response(c);
    } else {
      if (!kept.ok()) {
        stop = true;
        continue;
      }
      fault = pg_fail(c, ErrorCode::source_malformed, "pg: unexpected message '%c' in query response (protocol error)",
                      type >= 32 && type < 127 ? static_cast<char>(type) : '?');
    }
    keep(fault);
  }
  // The loop is left by break alone, so both the finished and the failed answer reach this
  // release.
  mem_free(scratch);
  return result;
}

// ---- quoting ------------------------------------------------------------------

namespace {

// Appends at *position: a"b in double quotes becomes "a""b", six characters, which needs a
// capacity of 10 from position 0. *position moves only on success, but a refusal may already have
// overwritten bytes from there on, an earlier NUL included.
PgQuote quote(const PgConnection& c, char* buffer, size_t capacity, size_t* position, std::string_view text,
              char mark) {
  if (c.backslash_escapes && text.find('\\') != std::string_view::npos) return PgQuote::backslash;
  size_t at = *position;
  auto put = [&](char ch) {
    if (at + 1 + 4 > capacity) return false;  // four bytes stay free after every character
    buffer[at++] = ch;
    return true;
  };
  if (!put(mark)) return PgQuote::too_long;
  for (const char ch : text) {
    // A NUL would end the query text early, so it is refused, under the same result as a lack of
    // room.
    if (ch == 0) return PgQuote::too_long;
    if (ch == mark && !put(mark)) return PgQuote::too_long;
    if (!put(ch)) return PgQuote::too_long;
  }
  if (!put(mark)) return PgQuote::too_long;
  // This lands in one of the four spare bytes and is not counted in *position, so the next append
  // overwrites it.
  buffer[at] = 0;
  *position = at;
  return PgQuote::ok;
}

}  // namespace

PgQuote pg_quote_ident(const PgConnection& c, char* buffer, size_t capacity, size_t* position, std::string_view name) {
  return quote(c, buffer, capacity, position, name, '"');
}

PgQuote pg_quote_literal(const PgConnection& c, char* buffer, size_t capacity, size_t* position,
                         std::string_view text) {
  return quote(c, buffer, capacity, position, text, '\'');
}

Status pg_refuse_backslash(PgConnection& c, std::string_view name) {
  // The name is cut to 128 bytes in the message, and the precision is needed because a string_view
  // need not end in a NUL.
  const int shown = static_cast<int>(std::min<size_t>(name.size(), 128));
  return pg_fail(c, ErrorCode::invalid_argument,
                 "pg: the name \"%.*s\" holds a backslash, which this server (standard_conforming_strings=off) "
                 "reads as an escape in quoted text; the name is refused",
                 shown, name.data());
}

}  // namespace zeq
