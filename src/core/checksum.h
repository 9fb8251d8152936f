// The integrity checks of the file format: CRC-32 (IEEE 802.3, as in zip and
// PNG) and CRC-64/XZ (ECMA-182 polynomial), both reflected.
//
// The update functions advance a register over a byte range and neither set
// the start value nor apply the final inversion, so that callers can chain
// ranges: start with all ones, update over each range, invert at the end (a
// stored checksum is the inverted register). Some callers keep the register
// itself as a fingerprint. crc32 and crc64 do the whole round for one range.
//
// Eight constant tables a CRC (slice-by-8) serve every machine; on x86-64 with
// carry-less multiplication, ranges of 64 bytes and more are folded 64 bytes
// at a time instead, with the same results. All functions are pure and safe
// from any thread; a length of 0 returns the register unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

uint32_t crc32_update(uint32_t crc, uint64_t length, const void* bytes);
uint64_t crc64_update(uint64_t crc, uint64_t length, const void* bytes);

// The finished checksum of one range: start value all ones, result inverted.
uint32_t crc32(const void* bytes, uint64_t length);
uint64_t crc64(const void* bytes, uint64_t length);

// The table-only updates, whatever the machine offers; the fast path must
// agree with them (tests compare the two).
uint32_t crc32_update_tables(uint32_t crc, uint64_t length, const void* bytes);
uint64_t crc64_update_tables(uint64_t crc, uint64_t length, const void* bytes);

}  // namespace zeq
