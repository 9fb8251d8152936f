// Catalog pages: the page catalog as the file stores it, twice.
//
// Copy A and copy B are runs of whole pages; the header names the current
// one. A commit writes the catalog into the copy the header does not name,
// makes it durable, and only then flips the header to it (shadow_commit.h).
// This module holds the stored form (64-byte records, 4095 a page, a
// "CATL" trailer with a CRC-32), loading the current copy into a new
// holder, writing a copy, growing both copies, rebuilding the frame map from
// the entries, turning deferred frames into retired entries, appending
// entries, the log of written data pages and the stamp of a page head. A
// new page's frame is written by the shadow module (catalog_add_page, in
// shadow_commit.h), which builds on this one.
//
// Catalog page (262,144 bytes):
//   0        4095 records of 64 bytes; page i of a copy holds entries
//            4095 i .. 4095 i + 4094, records past the last entry are zero
//   262,080  "CATL"   262,084  u32 version 1
//   262,088  u32 CRC-32 of bytes 0 .. 262,079      262,092  52 zero bytes
// The entry count is not on the pages: it is the header's.
//
// Invariants:
//  1. A page of a copy that the header names is never written while the
//     header names it: commits write only the other copy, and growth moves
//     the catalog to fresh runs at the end of the file.
//  2. The header names a complete copy at every instant: the other copy is
//     written and synced before the header write that names it, and that
//     one header write carries the copies, the pages per copy and the
//     current-copy byte together (a growth publishes nothing by itself).
//  3. Any damage of a page of the current copy (magic, version, CRC) refuses
//     the load with 70001; there is no fallback to the other copy, which may
//     hold an older catalog or nothing at all.
//  4. Superseded copies stay system pages until the commit after the growth
//     is durable; only then may their pages become frames.
//  5. A copy write compares each page with what the file holds and writes
//     only the 4 KiB blocks that differ (runs of them in one write), so
//     writing an unchanged catalog writes nothing and a commit that changed
//     a few entries writes a few blocks and the trailer's. The partial write
//     is safe because of 1 and 2: the copy written is named by no header
//     until it is synced whole.
//
// Threads: the writer of the database alone (the handle held exclusively);
// loading runs on the opener's thread before anything is shared.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "storage/catalog_entry.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"

namespace zeq {

inline constexpr uint32_t kCatalogEntriesPerPage = 4095;
inline constexpr uint64_t kCatalogRecordBytes = 64;
inline constexpr uint64_t kCatalogPageBytes = 262144;
inline constexpr uint64_t kCatalogTrailerOffset = kCatalogEntriesPerPage * kCatalogRecordBytes;  // 262,080
inline constexpr uint64_t kCatalogVersionOffset = kCatalogTrailerOffset + 4;
inline constexpr uint64_t kCatalogCrcOffset = kCatalogTrailerOffset + 8;
inline constexpr uint8_t kCatalogMagic[4] = {0x43, 0x41, 0x54, 0x4C};  // "CATL"
inline constexpr uint32_t kCatalogPageFormat = 1;
inline constexpr uint64_t kCatalogWriteBlockBytes = 4096;  // the unit a copy write compares and writes
inline constexpr uint32_t kWrittenLogInitialCapacity = 64;
inline constexpr uint32_t kWrittenLogMaxItems = 2147483646;
static_assert(kCatalogTrailerOffset == 262080);
static_assert(kCatalogCrcOffset + 4 + 52 == kCatalogPageBytes);
static_assert(kCatalogPageBytes % kCatalogWriteBlockBytes == 0);

// Field offsets of the stored 64-byte record.
namespace catalog_record {
inline constexpr uint64_t owner = 0;  // u16
inline constexpr uint64_t kind = 2;   // byte
inline constexpr uint64_t rows = 3;   // u32, then dead, free, crc
inline constexpr uint64_t dead = 7;
inline constexpr uint64_t free_bytes = 11;
inline constexpr uint64_t crc = 15;
inline constexpr uint64_t low = 19;         // u64
inline constexpr uint64_t high = 27;        // u64
inline constexpr uint64_t summary = 35;     // 16 bytes
inline constexpr uint64_t frame_page = 51;  // u32 low bits, then a byte of bits 32-39
inline constexpr uint64_t frame_page_hi = 55;
inline constexpr uint64_t slot_class = 56;  // slot in bits 0-1, class in bits 2-3
inline constexpr uint64_t compressed = 57;
inline constexpr uint64_t stored_length = 58;  // u16 low bits, then a byte of bits 16-23
inline constexpr uint64_t stored_length_hi = 60;
inline constexpr uint64_t stride = 61;  // u16 low bits, then a byte of bits 16-23
inline constexpr uint64_t stride_hi = 63;
}  // namespace catalog_record
static_assert(catalog_record::stride_hi + 1 == kCatalogRecordBytes);

// The stored record of an entry; fields wider than their stored widths are
// cut (writers keep within kStoredFramePageLimit and friends).
void pack_catalog_entry(const CatalogEntry& entry, uint8_t out[kCatalogRecordBytes]);
// The entry of a stored record; a retired entry's generation becomes 0, for
// pin generations mean nothing outside the process that made them.
CatalogEntry unpack_catalog_entry(const uint8_t record[kCatalogRecordBytes]);

// Builds page `page_index` of a copy of the version into `page`
// (kCatalogPageBytes): its records, zeros, the trailer and its CRC.
void build_catalog_page(const CatalogVersion* version, uint32_t page_index, uint8_t* page);
// Magic, version and CRC of a stored catalog page; 70001 when any is wrong.
Status check_catalog_page(const uint8_t* page);

// ---- Holders ------------------------------------------------------------------

// A live holder with n entries (zeroed, or left to the caller to fill), a fresh
// pin block and version, copy A
// at page 1 and copy B at page 2 of one page each, page count 3, file end
// 786,432, frame map stale. 40002 when refused (nothing kept).
Status new_catalog_holder(uint32_t entry_capacity, CatalogHolder* out, EntryFill fill = EntryFill::zeroed);
// A pinned holder is only reset; a live one gives up its version, pin-block
// use, bitmaps, log and frame state.
void free_catalog_holder(CatalogHolder& holder);

// Reads the copy the header names into a new holder. Before anything is
// allocated the header's catalog fields are checked against each other and
// the file's size (copies apart, off page 0, the current one inside the file,
// the other one starting at most at its end, a current byte of 0 or 1,
// entries within the copy's room and at most 67,108,864), and every entry's
// frame as it is
// read (inside the file, a slot of its class): damage gives 70001, as does a
// short read. 40002 when refused. A retired entry comes back with generation
// 0. On failure *out is empty.
Status load_catalog(FileRecord& file, const FileHeader& header, CatalogHolder* out);

// Writes the catalog into the copy the header names (other_copy false) or the
// one it does not name (true), page by page, writing only the 4 KiB blocks
// the file does not already hold byte for byte (a page that cannot be read
// back whole is written whole). A page whose entries' chunks kept the stamps
// they had when this holder last wrote or compared that page is skipped
// without a read. 90001 when the catalog does not fit the copy.
Status write_catalog_copy(FileRecord& file, const FileHeader& header, CatalogHolder& holder, bool other_copy);
// The same, writing every page: for a copy whose bytes in the file are in
// doubt (a write or sync of it failed, so what reads back may never have
// reached the disk).
Status write_catalog_copy_whole(FileRecord& file, const FileHeader& header, CatalogHolder& holder, bool other_copy);

// Writes, of `length` bytes meant for `offset`, the runs of 4 KiB blocks
// (counted from offset; the last may be short) in which `bytes` differ from
// `stored`, what the file holds there. Sound only for a place that no
// published catalog names and no reader can reach (the unnamed copy, a free
// frame), for a power cut may land some blocks and not others, and only when
// `stored` was read back from the file and nothing in this process's writes
// to it since its last good sync failed. A failed write returns its status,
// a short one 50002.
Status write_changed_blocks(FileRecord& file, uint64_t offset, const uint8_t* bytes, const uint8_t* stored,
                            uint64_t length);

// When the catalog no longer fits its copies (entries_per_page a page):
// marks two fresh, larger runs at the end of the file as system pages,
// remembers the old runs as superseded and sets the new runs in the header
// record given (the commit's working copy) and in the holder. Nothing is
// written: the commit writes the catalog into the run that becomes current
// and publishes the runs with its flip. 90001 for entries_per_page 0, 40002
// when the map cannot grow, the rebuild's failure for a stale map.
Status grow_catalog_copies(FileHeader& header, CatalogHolder& holder, uint32_t entries_per_page);
// Undoes a growth that was never published (a commit failed before its
// flip): the holder's runs become those of the header the file still has.
void revert_catalog_growth(const FileHeader& published, CatalogHolder& holder);

// Rebuilds a stale frame map from the catalog: 70001 for a frame named twice
// or impossible, 40002 when the map cannot grow. Nothing when not stale.
Status rebuild_frame_map(CatalogHolder& holder);

// Turns every deferred frame into a retired entry (kind 10, owner 0, low =
// commit_stamp, high = the frame's pin generation), reusing free entries that
// this transaction did not free, else appending. When the catalog cannot take
// one more, the deferred-failure byte is set (the frame map is then rebuilt
// from the catalog). The deferred list is emptied in every case. Always
// success.
Status retire_deferred_frames(CatalogHolder& holder, uint64_t commit_stamp);

// Appends one zeroed entry: 41201 past 67,108,864 entries, 40002 when
// refused. The header's entry count is left alone: the commit gives it the
// catalog's count with the flip, for any header written before (the commit's
// own first write, or a setting written meanwhile) must keep naming a count
// that the copy on disk holds.
Outcome<uint32_t> catalog_append_entry(FileHeader& header, CatalogHolder& holder);

// Notes a data page this transaction wrote, for the commit's check against
// the schema. A repeat of the last page overwrites it; a lost item sets the
// log's out-of-memory byte. Nothing on a pinned holder.
void note_written_page(CatalogHolder& holder, uint32_t page, uint16_t table_id, uint32_t row_width,
                       const uint8_t text_levels[16], const uint8_t blob_bits[8]);

// Stamps a data or junction page head: the CRC-64/XZ of bytes 64 to the end
// at 30, the page number at 46, the owner at 50 and the kind at 52. Answers
// the stamped page's used length (page_used_length), found on the way.
uint64_t stamp_page_head(uint8_t* image, uint32_t page, uint16_t owner, uint8_t kind);

}  // namespace zeq
