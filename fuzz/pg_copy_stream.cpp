// Arbitrary bytes as a server's answer to a binary COPY: the first byte
// picks the column count asked for (its low three bits), whether tuples are
// read whole or field by field, and whether the messages come from a byte
// buffer or through a connection with a small receive buffer fed in pieces
// of a chosen size; the rest are the backend messages. Every tuple's fields
// are read and decoded as one type each, and the reader must stay inside the
// messages, end on every input and never report a field it did not hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "loader/postgres/pg_copy.h"
#include "loader/postgres/pg_messages.h"
#include "../tests/postgres/pg_byte_feed.h"

namespace {

constexpr uint32_t kTypes[] = {16, 17, 19, 20, 21, 23, 25, 700, 701, 1042, 1043, 1082, 1083, 1114, 1184, 1700};
constexpr int32_t kMaxFields = 64;

void check_value(uint32_t type, const uint8_t* bytes, int32_t length) {
  char scratch[32];
  zeq::SourceValue value;
  if (zeq::pg_decode_binary_value(type, bytes, length, scratch, &value) &&
      (value.kind == zeq::SourceKind::text || value.kind == zeq::SourceKind::bytes) && value.data[value.length] != 0) {
    std::abort();
  }
}

void read_stream(zeq::PgCopyReader& reader, bool whole_tuples) {
  uint8_t* row = nullptr;
  uint64_t capacity = 0;
  zeq::PgCopyField fields[kMaxFields];
  for (uint32_t tuples = 0;; ++tuples) {
    int32_t count = 0;
    zeq::ErrorCode code = zeq::ErrorCode::none;
    if (whole_tuples) {
      const int32_t got = zeq::pg_copy_read_tuple(reader, fields, kMaxFields, &count, &row, &capacity, &code);
      if (got == 1) {
        (void)zeq::pg_copy_finish(reader);
        break;
      }
      if (got == 2) break;
      if (count < 0 || count > kMaxFields) std::abort();
      for (int32_t i = 0; i < count; ++i) {
        const zeq::PgCopyField& f = fields[i];
        if (f.length < -1 || (f.length < 0) != (f.data == nullptr)) std::abort();
        if (f.length < 0) continue;
        if (f.data < row || f.data + f.length >= row + capacity || f.data[f.length] != 0) std::abort();
        check_value(kTypes[(tuples + static_cast<uint32_t>(i)) % (sizeof kTypes / sizeof kTypes[0])], f.data, f.length);
      }
      continue;
    }
    const int32_t got = zeq::pg_copy_tuple_header(reader, &count, &code);
    if (got == 1) {
      (void)zeq::pg_copy_finish(reader);
      break;
    }
    if (got == 2) break;
    if (count < 0) std::abort();
    uint64_t used = 0;
    bool ok = true;
    for (int32_t i = 0; i < count && ok; ++i) {
      const uint64_t start = used;
      int32_t length = 0;
      ok = zeq::pg_copy_read_field(reader, &row, &capacity, &used, &length).ok();
      if (!ok) break;
      if (length < -1 || (length >= 0 && start + static_cast<uint64_t>(length) + 1 != used)) std::abort();
      if (used > capacity) std::abort();
      if (length < 0) continue;
      check_value(kTypes[(tuples + static_cast<uint32_t>(i)) % (sizeof kTypes / sizeof kTypes[0])], row + start,
                  length);
    }
    if (!ok) break;
  }
  zeq::mem_free(row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t columns = data[0] & 7;
  const bool whole_tuples = (data[0] & 8) != 0;
  zeq::PgCopyReader reader;
  if ((data[0] & 16) == 0) {
    zeq::PgBufferSource buffer;
    buffer.bytes = data + 1;
    buffer.length = size - 1;
    if (zeq::pg_copy_begin(reader, zeq::pg_buffer_source(buffer), columns).ok()) read_stream(reader, whole_tuples);
    if (buffer.at > buffer.length) std::abort();
    return 0;
  }
  static zeq::TlsConnection* token = new zeq::TlsConnection{};
  zeq::PgWireFeed feed{data + 1, size - 1, 0, static_cast<size_t>(1 + (data[0] >> 5) * 37)};
  zeq::PgConnection c;
  zeq::testing::attach_pg_byte_feed(c, feed, *token);
  // Small enough that many messages do not fit and go through the payload.
  constexpr uint64_t kReceive = 256;
  c.receive = static_cast<uint8_t*>(zeq::mem_alloc(kReceive));
  if (c.receive == nullptr) return 0;
  c.receive_capacity = kReceive;
  if (zeq::pg_copy_begin(reader, zeq::pg_connection_source(c), columns).ok()) read_stream(reader, whole_tuples);
  if (c.consumed > c.received || c.received > c.receive_capacity || feed.at > feed.length) std::abort();
  zeq::pg_terminate(c);
  return 0;
}
