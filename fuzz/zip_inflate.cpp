// Arbitrary bytes as raw DEFLATE data, decoded whole (under a 4 MiB cap) and
// resumably through a small sliding buffer: both must agree on the outcome
// and on every byte, and neither may read or write outside its buffers. With
// zlib at hand (ZEQ_FUZZ_ZLIB) the bytes are also compressed by zlib and
// must decode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "loader/zip/inflate.h"

#if defined(ZEQ_FUZZ_ZLIB)
#include <zlib.h>
#endif

namespace {

constexpr uint64_t kCap = 4u << 20;

// The resumable decode's output, or false on failure; a buffer of `size`
// bytes (at least the window and 258 more) that slides as a reader does.
bool step_decode(const uint8_t* data, size_t size, uint64_t buffer_size, std::vector<uint8_t>* out) {
  zeq::InflateState state;
  state.input = data;
  state.input_length = size;
  std::vector<uint8_t> buffer(buffer_size);
  uint64_t fill = 0;
  while (state.done == 0) {
    const uint64_t before = fill;
    if (!zeq::inflate_step(state, buffer.data(), buffer.size(), &fill).ok()) return false;
    out->insert(out->end(), buffer.begin() + before, buffer.begin() + fill);
    if (out->size() > kCap) return false;
    if (fill == before && state.done == 0) abort();  // no progress with room to spare
    if (fill > zeq::kInflateWindow) {
      const uint64_t drop = fill - zeq::kInflateWindow;
      std::memmove(buffer.data(), buffer.data() + drop, zeq::kInflateWindow);
      fill -= drop;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* whole = nullptr;
  uint64_t length = 0;
  const zeq::Status status = zeq::inflate_to_buffer(data, size, 0, kCap, &whole, &length);
  std::vector<uint8_t> stepped;
  const bool step_ok = step_decode(data, size, zeq::kInflateWindow + 300, &stepped);
  if (status.ok()) {
    if (whole[length] != 0) abort();
    if (!step_ok || stepped.size() != length || (length != 0 && std::memcmp(stepped.data(), whole, length) != 0)) {
      abort();
    }
    zeq::mem_free(whole);
  } else if (status.code == zeq::ErrorCode::source_malformed && step_ok) {
    abort();
  }
#if defined(ZEQ_FUZZ_ZLIB)
  std::vector<uint8_t> packed(compressBound(size) + 64);
  z_stream z{};
  deflateInit2(&z, static_cast<int>(size % 10), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  if (!zeq::inflate_to_buffer(packed.data(), packed.size(), size, 0, &whole, &length).ok()) abort();
  if (length != size || (size != 0 && std::memcmp(whole, data, size) != 0)) abort();
  zeq::mem_free(whole);
#endif
  return 0;
}
