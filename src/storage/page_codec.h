// The page codec: how a 262,144-byte logical page becomes the stored image
// that a frame holds, and back; plus the two checks every page read makes.
//
// Invariants (the checks in page_codec.cpp carry their numbers):
//  1. A page's used length L is the position after its last non-zero byte;
//     bytes L to the end are zero by definition, and an all-zero page has
//     L = 0, stores nothing and takes no frame.
//  2. A stored image is either raw (compressed 0, stride 0: the first L bytes
//     of the page) or one LZ4 block (compressed 1) whose content D is:
//     with stride 0, the first L bytes of the page; with stride s >= 1, the
//     64-byte head, then the record area of R = record_count(L, s) records of
//     s bytes transposed (byte j of record i at 64 + j * R + i), then the page
//     bytes from 64 + s * R up to L unchanged when L is larger. D has
//     max(L, 64 + s * R) bytes; the tail of a partly used last record is zero.
//  3. Only pages with L above 65,536 are compressed, and an image is kept
//     compressed only when it drops into a smaller frame class: at most 65,536
//     bytes when L <= 131,072, else at most 131,072. Everything else is raw,
//     so encode_page never fails on a whole page.
//  4. The catalog's CRC-32 covers the whole decoded page, whatever the
//     encoding, so a read checks the bytes it actually hands out.
//  5. page_decode of the encoder's image with the encoder's stride restores the
//     page byte for byte.
//  6. For any input bytes, any length and any stride, page_decode reads only
//     the image, writes only the first 262,144 bytes of the work area and of
//     the page, and answers false for anything that is not a well-formed
//     image; a false answer leaves a page of 262,144 bytes all zeros.
//  7. An image encoded from a base (PageEncodeBase) is the image of the new
//     page as invariant 2 defines it: the base's sequences it keeps neither
//     cover nor copy from a granule of the content where the two pages
//     differ, and the rest is compressed from the new page. It is used only
//     for the base's stride and used length, so R and D are the base's.
//
// Stored images carry no length of the page or of D: the decoder derives R
// from the decoded length, which is why the encoder and the decoder compute R
// with the same function. Every function works only on its arguments (no
// allocation, no shared state); each thread brings its own scratch lease.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/status.h"
#include "storage/catalog_entry.h"
#include "storage/lz4_block.h"

namespace zeq {

inline constexpr uint64_t kPageBytes = 262144;
inline constexpr uint64_t kPageHeadBytes = 64;
inline constexpr uint64_t kPageRecordAreaBytes = kPageBytes - kPageHeadBytes;  // 262,080
// A scratch lease: the first page receives the LZ4 block (encoding) or the
// image read from the file (decoding), the second the transposed page or the
// decompressed content.
inline constexpr uint64_t kCodecScratchBytes = 2 * kPageBytes;
// Pages whose used length is at most this are always stored raw.
inline constexpr uint64_t kCompressMinLength = 65536;

// Byte offsets of the page-head fields the codec reads (little-endian).
namespace page_head {
inline constexpr uint64_t rows = 0;          // u16
inline constexpr uint64_t stride = 2;        // u32
inline constexpr uint64_t blob_bits = 22;    // u64
inline constexpr uint64_t page_number = 46;  // u32
inline constexpr uint64_t owner = 50;        // u16
inline constexpr uint64_t kind = 52;         // byte
}  // namespace page_head

// The encoder's answer; data points into the page (raw), the scratch or the
// encoder's cache (compressed), so it is valid while all three are and until
// the cache encodes again.
struct EncodedPage {
  uint64_t length = 0;  // bytes of the stored image; 0 for an all-zero page
  const uint8_t* data = nullptr;
  uint8_t compressed = 0;
  uint8_t reserved[3] = {};
  uint32_t stride = 0;  // 0 when the image is not transposed
};
static_assert(sizeof(EncodedPage) == 24);
static_assert(offsetof(EncodedPage, length) == 0);
static_assert(offsetof(EncodedPage, data) == 8);
static_assert(offsetof(EncodedPage, compressed) == 16);
static_assert(offsetof(EncodedPage, stride) == 20);

// The position after the last non-zero byte.
uint64_t page_used_length(std::span<const uint8_t> page);

// A CRC-32 register (no inversions) after `zeros` zero bytes, in time of the
// logarithm of the count: a page is read up to its last non-zero byte and the
// CRC carried across the zeros after it.
uint32_t crc32_register_after_zeros(uint32_t reg, uint64_t zeros);
// The same for a CRC-64/XZ register.
uint64_t crc64_register_after_zeros(uint64_t reg, uint64_t zeros);
// CRC-32 of a whole 262,144-byte page image, read up to its last non-zero
// byte: what crc32 over the page gives, for the cost of its used part.
uint32_t page_image_crc32(const uint8_t* image);

// R of invariant 2: min(ceil((length - 64) / stride), floor(262,080 / stride)),
// 0 when length <= 64 or stride is 0.
uint64_t codec_record_count(uint64_t length, uint32_t stride);

// One untransposed image a writer compressed, with its block and the
// block's marks.
struct PageEncodeSlot {
  uint8_t* source = nullptr;  // kPageBytes, or null while nothing is kept
  uint8_t* block = nullptr;   // 131,072 bytes
  uint64_t source_length = 0;
  uint64_t block_length = 0;
  uint8_t fits = 0;  // the kept block was whole; else it stopped at its capacity
  Lz4Marks marks;
  // The CRC-32 register (from all ones) after each whole 4 KiB of the source:
  // a page that agrees with the source up to a 4 KiB boundary carries its CRC
  // on from there.
  uint32_t crc_after_block[kPageBytes / 4096] = {};
};

// The last two untransposed images a writer compressed: a page written again
// with its start unchanged (a row map page a few rows longer) is compressed
// only from the last mark before the first changed 4 KiB, taken from
// whichever image agrees longer. Two, for a row map page whose last data
// page moves between two numbers on alternate commits agrees far longer with
// the image before last. Wholly judged by content, so any page may use it.
//
// The base: a data or junction page as it was read for a rewrite, with the
// stored block that holds it. A page that differs from it in few places (a
// delete marks rows, an update changes a column) is encoded from that block:
// the block's sequences away from the changed bytes are kept, only the rest
// is compressed again, and the page is never transposed whole. Judged by
// content too: any page of the same stride and used length may use it.
inline constexpr uint64_t kEncodeBaseBlockBytes = 131072;  // the largest block kept compressed
struct PageEncodeBase {
  const uint8_t* page = nullptr;  // kPageBytes, borrowed from the setter; null while none
  uint8_t* block = nullptr;       // kEncodeBaseBlockBytes, owned
  uint64_t block_length = 0;
  uint64_t used = 0;  // the page's used length
  uint32_t stride = 0;
};
struct PageEncodeCache {
  PageEncodeSlot slots[2];  // [0] the newer
  // How far the two sources agree (a 4 KiB multiple, or the shorter length).
  uint64_t slots_agree = 0;
  PageEncodeBase base;
};
void free_page_encode_cache(PageEncodeCache* cache);

// The buffer a base's block is read into (kEncodeBaseBlockBytes), made on first use;
// null when refused.
uint8_t* page_encode_base_buffer(PageEncodeCache* cache);
// Sets the base: `page` (a whole decoded page, which must stay unchanged
// until page_encode_base_clear) is the content of the first block_length
// bytes of the base buffer, an image page_decode reads with `stride`. False,
// with no base, for a block that is not a transposed one the buffer holds.
bool page_encode_base_set(PageEncodeCache* cache, const uint8_t* page, uint64_t block_length, uint32_t stride);
void page_encode_base_clear(PageEncodeCache* cache);

// Encodes a whole page. Compression needs compression_allowed and a scratch of
// at least kCodecScratchBytes; otherwise the image is raw. A page shorter than
// kPageBytes is a defect of the caller: internal_error (90001, also in the
// thread's last error) and an empty *out, with nothing read or written. A
// cache (optional; its buffers are made on first use, and a refusal only
// leaves it unused) lets a page like the last one skip most of its work. A
// caller that found the page's used length passes it (else kUsedLengthUnknown)
// and the page is not scanned for it again. With crc32_out, the page's CRC-32
// (page_image_crc32) is answered there too, on success: through the cache
// only the bytes after the part that agrees with a kept image are summed.
// Only a data or junction page is stored transposed: a caller that knows the
// page's catalog kind passes it, for the head bytes of any other kind (a row
// map page's entries) may look like a data page's head.
inline constexpr uint64_t kUsedLengthUnknown = ~uint64_t{0};
inline constexpr uint8_t kPageKindFromHead = 0xFF;
Status encode_page(EncodedPage* out, std::span<const uint8_t> page, bool compression_allowed,
                   std::span<uint8_t> scratch, PageEncodeCache* cache = nullptr,
                   uint64_t used_length = kUsedLengthUnknown, uint32_t* crc32_out = nullptr,
                   uint8_t page_kind = kPageKindFromHead);

// Decodes a compressed image (raw images are read straight into the page by
// the reader). Work area and page must each hold kPageBytes and must not
// overlap each other or the image. True: the page holds the decoded content
// followed by zeros. False (malformed image, or unusable buffers): the page
// is all zeros when it could be written at all.
bool page_decode(std::span<const uint8_t> image, uint32_t stride, std::span<uint8_t> work, std::span<uint8_t> page);

// The CRC-32 of the whole page against the entry and, for data and junction
// pages, the page number, owner and kind in the head against the entry. A
// caller that knows the bytes from `zeros_from` on are zero (a raw image it
// read and padded) spares the search for the last non-zero byte.
bool page_crc_ok(const CatalogEntry& entry, uint32_t page_number, std::span<const uint8_t> page,
                 uint64_t zeros_from = kPageBytes);

// The shape of a data or junction page's head: rows x stride within the
// record area, stride 34 on junction pages. Other kinds always pass.
bool page_head_ok(const CatalogEntry& entry, std::span<const uint8_t> page);

// destination[k * destination_stride + r] = source[r * source_stride + k] for
// every row r < rows and column k < columns, in 8 x 8 byte blocks. False, with
// nothing written, when either side would reach past its span (or the sizes
// overflow); rows or columns 0 write nothing and answer true. The spans must
// not overlap.
bool transpose_bytes(std::span<const uint8_t> source, uint64_t source_stride, std::span<uint8_t> destination,
                     uint64_t destination_stride, uint64_t rows, uint64_t columns);

// Sets (level 1) or clears (level 0) the blob level bit of a column in a page
// head. A column above 63, a level above 1 or a head shorter than the bit
// field are defects of the caller: internal_error, also in the thread's last
// error, and the head unchanged.
Status set_column_blob_level(std::span<uint8_t> head, uint32_t column_index, uint32_t level);

}  // namespace zeq
