// The sidecar reader over arbitrary bytes. The first input byte chooses
// whether the harness repairs the checksums (header, directory and every
// listed blob) and the binding value before the load, so that mutations
// reach the directory walk and every payload decoder instead of stopping
// at the first CRC. Decoded records are checked for what the decoders
// promise (rising page numbers, block offsets within the blocks) and freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/checksum.h"
#include "core/memory.h"
#include "stats/sidecar_io.h"

namespace {

constexpr uint64_t kKey = 0x0123456789ABCDEFull;

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

void repair(std::vector<uint8_t>& b) {
  if (b.size() < 64) return;
  put64(b.data() + 16, zeq::sidecar_binding(kKey, u64(b.data() + 24)));
  const uint64_t dir = u64(b.data() + 48);
  const uint32_t count = u32(b.data() + 56);
  if (dir <= b.size() && b.size() - dir >= 16) {
    const uint64_t room = (b.size() - dir - 16) / 48;
    const uint32_t n = count < room ? count : static_cast<uint32_t>(room);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* e = b.data() + dir + 16 + uint64_t{i} * 48;
      const uint64_t at = u64(e + 16), length = u64(e + 24);
      if (at <= b.size() && b.size() - at >= 64 && length <= b.size() - at - 64) {
        put32(e + 12, zeq::crc32(b.data() + at + 64, length));
      }
    }
    put32(b.data() + dir, count);
    put32(b.data() + dir + 4, zeq::crc32(b.data() + dir + 16, uint64_t{n} * 48));
  }
  put32(b.data() + 60, zeq::crc32(b.data(), 60));
}

zeq::SidecarSinks sinks() {
  zeq::SidecarSinks s;
  s.page_summaries = [](void*, uint16_t, uint16_t, uint8_t, uint8_t form, uint8_t, zeq::KeySummary* k,
                        zeq::TextSummary* t, zeq::GeoSummary* g, uint32_t n, uint64_t, uint32_t, uint32_t) {
    check((k != nullptr) + (t != nullptr) + (g != nullptr) == 1);
    for (uint32_t i = 1; i < n; ++i) {
      const uint32_t a = k ? k[i - 1].page : t ? t[i - 1].page : g[i - 1].page;
      const uint32_t b = k ? k[i].page : t ? t[i].page : g[i].page;
      check(a < b);
    }
    check(form <= 2);
    zeq::mem_free(k);
    zeq::mem_free(t);
    zeq::mem_free(g);
  };
  s.value_filters = [](void*, uint16_t, uint16_t, uint32_t n, uint32_t* firsts, uint16_t* counts, uint8_t* blocks,
                       uint32_t total, uint8_t folds) {
    check(folds <= 8);
    for (uint32_t i = 0; i < n; ++i) {
      if (counts[i] == 0xFFFF) continue;
      check(counts[i] <= 1024 && uint64_t{firsts[i]} + counts[i] <= total);
    }
    if (total > 0) {
      const volatile uint8_t last = blocks[uint64_t{total} * 32 - 1];  // inside its allocation
      (void)last;
    }
    zeq::mem_free(firsts);
    zeq::mem_free(counts);
    zeq::mem_free(blocks);
  };
  s.planner_memory = [](void*, uint16_t, uint16_t, uint8_t, uint32_t, float share) {
    check(share >= 0.0f && share <= 1.0f);
  };
  s.column_workload = [](void*, const zeq::ColumnWorkloadSlot& slot) { check(slot.in_use == 1); };
  s.query_form = [](void*, const zeq::QueryForm& f) { check(f.token_count >= 1 && f.token_count <= 32 && f.key == 0); };
  s.data_profile = [](void*, uint16_t, uint16_t, const zeq::DataProfile& d) {
    check(d.frequent_count <= 32 && d.quantile_count <= 65 && d.history_count <= 30);
  };
  s.link_profile = [](void*, const zeq::LinkProfile&) {};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) != 0) repair(bytes);
  const zeq::SidecarSource source{-1, bytes.data(), bytes.size()};
  for (const uint16_t filter : {uint16_t{0}, uint16_t{0xFFFF}, uint16_t{1}}) {
    uint64_t generation = 0;
    (void)zeq::sidecar_load_source(source, kKey, filter, sinks(), &generation);
  }
  return 0;
}
