// Arbitrary bytes as an LZ4 block, decoded into a destination of exactly the
// capacity that the first two bytes choose (the sanitizer sees any access
// past either buffer). The same bytes are also compressed by our compressor
// and must decode back to themselves, and any block that decodes must encode
// and decode again to the same content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/lz4_block.h"

namespace {

void round_trip(const uint8_t* data, size_t size) {
  std::vector<uint8_t> block(size + size / 255 + 16);
  const uint64_t n = zeq::lz4_compress(size, data, block.size(), block.data());
  if (n == 0) abort();
  block.resize(n);
  std::vector<uint8_t> back(size);
  const int64_t r = zeq::lz4_decompress(block.size(), block.data(), back.size(), back.empty() ? nullptr : back.data());
  if (r != static_cast<int64_t>(size)) abort();
  if (size != 0 && std::memcmp(back.data(), data, size) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t capacity = (static_cast<uint64_t>(data[0]) | static_cast<uint64_t>(data[1]) << 8) * 4;
  const std::vector<uint8_t> block(data + 2, data + size);  // exact size: reads past it are caught
  std::vector<uint8_t> out(capacity);
  const int64_t r = zeq::lz4_decompress(block.size(), block.empty() ? nullptr : block.data(), out.size(),
                                        out.empty() ? nullptr : out.data());
  if (r < -1 || r > static_cast<int64_t>(capacity)) abort();
  if (r >= 0) round_trip(out.data(), static_cast<size_t>(r));
  round_trip(data, size);
  return 0;
}
