// Fuzzes the binary restore: every input is written to a file and restored
// into a fresh database through the host call. Whatever the bytes, the
// restore answers a code or restores, never crashes, hangs or leaks; a
// refused restore leaves the target empty and ready for the next input.
// Most inputs get a matching CRC in their last eight bytes, so that the
// reader behind the end record's check is what they reach.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/checksum.h"
#include "dump/binary_dump.h"
#include "zeq.h"

namespace {

std::string g_dir;
ZeqDb* g_target = nullptr;
int32_t g_fresh_tables = 0;

void fresh_target() {
  if (g_target != nullptr) zeq_close(g_target);
  const std::string path = g_dir + "/target.zeq";
  std::remove(path.c_str());
  g_target = zeq_create(path.c_str());
  if (g_target == nullptr) std::abort();
  g_fresh_tables = zeq_table_count(g_target);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/zeq_fuzz_restore_XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_dir = dir;
  fresh_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = g_dir + "/input.dump";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size >= zeq::kDumpLeastBytes && data[0] % 8 != 0) {
    const uint64_t crc = zeq::crc64(bytes.data(), size - 8);
    for (int i = 0; i < 8; ++i) bytes[size - 8 + i] = static_cast<char>(crc >> (8 * i));
  }
  if (size > 0 && std::fwrite(bytes.data(), 1, size, f) != size) std::abort();
  std::fclose(f);
  const int32_t r = zeq_db_restore(g_target, path.c_str());
  // A success fills the target; a refusal must have left it as it was.
  if (r == 0) {
    fresh_target();
  } else if (zeq_table_count(g_target) != g_fresh_tables) {
    std::fprintf(stderr, "a refused restore (%d) left tables behind\n", r);
    std::abort();
  }
  return 0;
}
