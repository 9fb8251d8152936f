// Arbitrary bytes through the schema decoder, then every table rendered as
// its table/create and table/extend text and as both listing boxes, into
// buffers of capacities the input picks: nothing may be written past the
// capacity, a buffer with room is always NUL-terminated, and no result
// exceeds its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "database/database.h"
#include "schema/schema.h"
#include "text/listing_boxes.h"
#include "text/schema_text.h"

namespace {

constexpr uint8_t kGuard = 0xA5;

struct Picker {
  uint64_t state;
  uint32_t capacity(uint32_t most) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const uint32_t r = static_cast<uint32_t>(state >> 33);
    return (r & 1) != 0 ? r % 64 : r % (most + 1);
  }
};

struct Guarded {
  std::vector<char> bytes;
  uint32_t capacity;
  explicit Guarded(uint32_t c) : bytes(c + 16, static_cast<char>(kGuard)), capacity(c) {}
  char* data() { return bytes.data(); }
  void check(uint64_t result, bool result_bounded) const {
    for (size_t i = capacity; i < bytes.size(); ++i) {
      if (static_cast<uint8_t>(bytes[i]) != kGuard) std::abort();
    }
    if (result_bounded && result > capacity) std::abort();
  }
  void check_terminated() const {
    if (capacity > 0 && std::memchr(bytes.data(), 0, capacity) == nullptr) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zeq::Database database;
  if (!zeq::parse_schema(size == 0 ? reinterpret_cast<const uint8_t*>("") : data, size, &database.schema).ok())
    return 0;
  Picker pick{size};
  for (size_t i = 0; i < size && i < 64; ++i) pick.state = pick.state * 131 + data[i];
  for (uint32_t i = 0; i < database.schema.table_count; ++i) {
    char name[65] = {};
    std::memcpy(name, database.schema.tables[i].name, 64);
    {
      Guarded out(pick.capacity(1 << 14));
      const uint32_t n = zeq::render_table_create(database, name, out.data(), out.capacity, "copy", true, false, 7);
      out.check(n, true);
      if (n > 0) out.check_terminated();
    }
    {
      Guarded out(pick.capacity(1 << 14));
      const uint32_t n = zeq::render_table_extend(database, name, out.data(), out.capacity, name, false);
      out.check(n, true);
      if (n > 0) out.check_terminated();
    }
    {
      Guarded out(pick.capacity(1 << 16));
      const zeq::BoxResult r = zeq::render_column_list_box(database, name, out.data(), out.capacity,
                                                           (i & 1) != 0 ? "type" : nullptr, i & 2);
      out.check(0, false);
      if (r.status.ok()) out.check_terminated();
    }
  }
  {
    Guarded out(pick.capacity(1 << 16));
    const zeq::BoxResult r = zeq::render_table_list_box(database.schema, out.data(), out.capacity,
                                                        zeq::TableListKind::all, "name", true);
    out.check(0, false);
    if (r.status.ok()) out.check_terminated();
  }
  zeq::schema_free(&database.schema);
  return 0;
}
