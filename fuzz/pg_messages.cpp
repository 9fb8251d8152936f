// Server bytes of the caller's choosing fed to the Postgres client's
// protocol reader in place of its TLS stream. The first byte picks the
// conversation (start-up with its authentication requests, or a simple
// query with a row callback), whether the peer counts as verified, and the
// size of the pieces the transport hands out. Any outcome is fine except a
// crash, a read outside a buffer, a hang, or a start-up that claims success
// without a ReadyForQuery. The SCRAM step refuses more than a few iterations,
// so a huge iteration count costs nothing.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/memory.h"
#include "loader/postgres/pg_messages.h"
#include "loader/postgres/pg_startup.h"
#include "../tests/postgres/pg_byte_feed.h"

namespace {

int32_t on_row(void*, const zeq::PgRowDescription& d, const zeq::PgDataRow& row, int32_t count) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < count; ++i)
    if (row.values[i] != nullptr && row.lengths[i] > 0) sum += row.values[i][row.lengths[i] - 1];
  for (int32_t i = 0; i < d.field_count; ++i) sum += static_cast<uint8_t>(d.fields[i].name[0]);
  return sum % 7 == 0 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static zeq::TlsConnection* token = new zeq::TlsConnection{};
  const uint8_t control = data[0];
  zeq::PgWireFeed feed{data + 1, size - 1, 0, static_cast<size_t>(1 + ((control >> 2) & 15) * 97)};

  zeq::PgConnection c;
  zeq::testing::attach_pg_byte_feed(c, feed, *token);
  c.stand_ins.scram_most_iterations = 64;
  c.receive = static_cast<uint8_t*>(zeq::mem_alloc(zeq::kPgReceiveBufferBytes));
  if (c.receive == nullptr) return 0;
  c.receive_capacity = zeq::kPgReceiveBufferBytes;
  c.tls_verified = (control & 2) != 0;
  if ((control & 1) == 0) {
    const zeq::Status s = zeq::pg_startup_conversation(c, "db", "user", "password");
    if (s.ok() && !c.connected) __builtin_trap();
  } else {
    c.connected = 1;
    for (int i = 0; i < 4 && feed.at < feed.length; ++i) {
      const zeq::Status s = zeq::pg_simple_query(c, "select 1", on_row, nullptr);
      if (!s.ok() && c.last_error == 0) __builtin_trap();
    }
  }
  zeq::pg_terminate(c);
  return 0;
}
