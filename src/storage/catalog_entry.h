// CatalogEntry: what the engine knows about one logical page. A logical page
// number is the index of its entry in the catalog.
//
// This is the in-memory form (80 bytes). The catalog pages store entries as
// packed 64-byte records with narrower frame fields; packing and unpacking
// belong to the catalog code, which reads and writes the record field by field.
// The record is plain data: who may change an entry is the catalog's business
// (one writer under the handle's exclusive lock; readers see pinned versions).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

// Page kinds, shared by storage, tables and dumps.
inline constexpr uint8_t kPageKindFree = 0;
inline constexpr uint8_t kPageKindData = 1;      // table data page (rows)
inline constexpr uint8_t kPageKindJunction = 2;  // link pairs, rows of 34 bytes
inline constexpr uint8_t kPageKindRowMap = 3;    // a table's row-map page
inline constexpr uint8_t kPageKindSchema = 6;
inline constexpr uint8_t kPageKindFile = 7;      // page 0, and the two catalog copies
inline constexpr uint8_t kPageKindRetired = 10;  // a stored image older readers may still read

// The record stride of every junction page.
inline constexpr uint32_t kJunctionStride = 34;

// Widths of the frame fields in the stored record: wider values do not survive
// a save, so writers must keep within them.
inline constexpr uint64_t kStoredFramePageLimit = uint64_t{1} << 40;
inline constexpr uint32_t kStoredLengthLimit = uint32_t{1} << 24;
inline constexpr uint32_t kStoredStrideLimit = uint32_t{1} << 24;

struct CatalogEntry {
  uint16_t owner = 0;  // owning table id; 0 for schema pages and the file's own pages
  uint8_t kind = kPageKindFree;
  uint32_t rows = 0;  // live rows on a data page
  uint32_t dead = 0;  // deleted row slots on a data page
  uint32_t free = 0;  // free bytes of the page
  uint32_t crc = 0;   // CRC-32 of the whole decoded page as last written
  // Data page: id range on the page. Junction page: row-number range of the
  // first column. Retired frame: commit stamp of retirement and pin generation.
  uint64_t low = 0;
  uint64_t high = 0;
  // Data page: 64 two-bit column states (column n in byte n/4, bits 2*(n%4)).
  // Junction page: two little-endian u64, the second column's row-number range.
  uint8_t summary[16] = {};
  uint64_t frame_page = 0;     // file page holding the stored image
  uint8_t slot = 0;            // frame within the frame page, 0 to 3
  uint8_t size_class = 0;      // 0 none (all-zero page), 1 64 KiB, 2 128 KiB, 3 whole page
  uint8_t compressed = 0;      // 1: the stored image is an LZ4 block
  uint32_t stored_length = 0;  // bytes of the stored image
  uint32_t stride = 0;         // transposition stride of the image, 0 when not transposed
};

static_assert(sizeof(CatalogEntry) == 80);
static_assert(offsetof(CatalogEntry, owner) == 0);
static_assert(offsetof(CatalogEntry, kind) == 2);
static_assert(offsetof(CatalogEntry, rows) == 4);
static_assert(offsetof(CatalogEntry, dead) == 8);
static_assert(offsetof(CatalogEntry, free) == 12);
static_assert(offsetof(CatalogEntry, crc) == 16);
static_assert(offsetof(CatalogEntry, low) == 24);
static_assert(offsetof(CatalogEntry, high) == 32);
static_assert(offsetof(CatalogEntry, summary) == 40);
static_assert(offsetof(CatalogEntry, frame_page) == 56);
static_assert(offsetof(CatalogEntry, slot) == 64);
static_assert(offsetof(CatalogEntry, size_class) == 65);
static_assert(offsetof(CatalogEntry, compressed) == 66);
static_assert(offsetof(CatalogEntry, stored_length) == 68);
static_assert(offsetof(CatalogEntry, stride) == 72);

}  // namespace zeq
