// zlib as the peer of the engine's inflate: raw deflate streams (no zlib or
// gzip wrapper) made at a chosen level.
#pragma once

#if defined(ZEQ_HAVE_ZLIB)
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace zeq_bench {

inline std::vector<uint8_t> raw_deflate(const std::vector<uint8_t>& input, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, input.size()) + 64);
  z.next_in = const_cast<uint8_t*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace zeq_bench
#endif
