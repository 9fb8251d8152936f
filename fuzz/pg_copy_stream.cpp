// Arbitrary bytes as a server's answer to a binary COPY: the first byte is
// the column count asked for, the rest the backend messages. Every tuple's
// fields are read and decoded as one type each, and the reader must stay
// inside the messages, end on every input and never report a field it did
// not hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "loader/postgres/pg_copy.h"

namespace {

constexpr uint32_t kTypes[] = {16, 17, 19, 20, 21, 23, 25, 700, 701, 1042, 1043, 1082, 1083, 1114, 1184, 1700};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zeq::PgBufferSource buffer;
  buffer.bytes = data + 1;
  buffer.length = size - 1;
  zeq::PgCopyReader reader;
  const uint32_t columns = data[0] % 8;
  if (!zeq::pg_copy_begin(reader, zeq::pg_buffer_source(buffer), columns).ok()) return 0;
  uint8_t* row = nullptr;
  uint64_t capacity = 0;
  for (uint32_t tuples = 0;; ++tuples) {
    int32_t fields = 0;
    zeq::ErrorCode code = zeq::ErrorCode::none;
    const int32_t got = zeq::pg_copy_tuple_header(reader, &fields, &code);
    if (got == 1) {
      (void)zeq::pg_copy_finish(reader);
      break;
    }
    if (got == 2) break;
    if (fields < 0) std::abort();
    uint64_t used = 0;
    bool ok = true;
    for (int32_t i = 0; i < fields && ok; ++i) {
      const uint64_t start = used;
      int32_t length = 0;
      ok = zeq::pg_copy_read_field(reader, &row, &capacity, &used, &length).ok();
      if (!ok) break;
      if (length < -1 || (length >= 0 && start + static_cast<uint64_t>(length) + 1 != used)) std::abort();
      if (used > capacity) std::abort();
      if (length < 0) continue;
      char scratch[32];
      zeq::SourceValue value;
      const uint32_t type = kTypes[(tuples + static_cast<uint32_t>(i)) % (sizeof kTypes / sizeof kTypes[0])];
      if (zeq::pg_decode_binary_value(type, row + start, length, scratch, &value) &&
          (value.kind == zeq::SourceKind::text || value.kind == zeq::SourceKind::bytes) &&
          value.data[value.length] != 0) {
        std::abort();
      }
    }
    if (!ok) break;
  }
  zeq::mem_free(row);
  if (buffer.at > buffer.length) std::abort();
  return 0;
}
