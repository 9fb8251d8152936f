// Archives built byte by byte for the loader tests: members stored or
// raw-deflated as given, with whatever CRC-32 and sizes a test declares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "support/oracles.h"

#if ZEQ_HAVE_ZLIB
#include <zlib.h>
#endif

namespace zeq::testing {

// Little zip writer for forged archives: each member as given (stored or
// raw-deflated bytes), with the CRC and sizes the caller chooses.
struct Member {
  std::string name;
  uint16_t method = 0;
  std::string data;  // as stored
  uint32_t crc = 0;
  uint32_t size = 0;  // uncompressed, as declared
};

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF), s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

inline std::string forge(const std::vector<Member>& members, const std::string& comment = "") {
  std::string out, dir;
  for (const Member& m : members) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, m.method), put32(out, 0);
    put32(out, m.crc), put32(out, static_cast<uint32_t>(m.data.size())), put32(out, m.size);
    put16(out, static_cast<uint32_t>(m.name.size())), put16(out, 0);
    out += m.name + m.data;
    put32(dir, 0x02014b50), put16(dir, 20), put16(dir, 20), put16(dir, 0), put16(dir, m.method), put32(dir, 0);
    put32(dir, m.crc), put32(dir, static_cast<uint32_t>(m.data.size())), put32(dir, m.size);
    put16(dir, static_cast<uint32_t>(m.name.size())), put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0);
    put32(dir, 0), put32(dir, offset);
    dir += m.name;
  }
  const uint32_t dir_offset = static_cast<uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, static_cast<uint32_t>(members.size()));
  put16(out, static_cast<uint32_t>(members.size())), put32(out, static_cast<uint32_t>(dir.size()));
  put32(out, dir_offset), put16(out, static_cast<uint32_t>(comment.size()));
  return out + comment;
}

inline Member stored(const std::string& name, const std::string& data) {
  return {name, 0, data, crc32(data.data(), data.size()), static_cast<uint32_t>(data.size())};
}

#if ZEQ_HAVE_ZLIB
// Raw deflate at a given level (0: stored blocks only).
inline std::string raw_deflate(const std::string& input, int level = 9) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, input.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline Member deflated(const std::string& name, const std::string& data) {
  return {name, 8, raw_deflate(data), crc32(data.data(), data.size()), static_cast<uint32_t>(data.size())};
}
#endif

}  // namespace zeq::testing
