/*
 * Exercises the page encoder and decoder against the stored format, with the expected layout
 * computed here rather than taken from the codec. Helper builders produce pages of a chosen kind,
 * stride and used length. round_trip then encodes one, inspects the decompressed block byte by
 * byte, decodes it and compares the whole page. Other tests cover the encode cache and its base
 * image, the raw or compressed choice, refusal of bad input, the CRC and head checks, the byte
 * transpose, the blob level bits and the used-length scan. Random data comes from fixed seeds, so
 * a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/status.h"
#include "storage/catalog_entry.h"
#include "storage/lz4_block.h"
#include "storage/page_codec.h"

#include "support/oracles.h"
#include "support/simd_levels.h"
#if ZEQ_HAVE_ZLIB
#include <zlib.h>
#endif

namespace zeq {
namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low byte first whatever the host's byte order, and needs no alignment. Head fields
// and the seven-byte entries, which fall on odd offsets, are both written this way.
void put16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v);
  p[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A data or junction page whose record area holds low-entropy records (an
// increasing id, a small flag, repeated text), used up to exactly `used` bytes.
Bytes make_page(uint8_t kind, uint32_t stride, uint64_t used, uint32_t seed) {
  // The page starts as zeros, so everything from `used` on stays zero and does not count as used.
  Bytes p(kPageBytes, 0);
  std::mt19937 rng(seed);
  static const char text[] = "north south east west ";
  for (uint64_t at = kPageHeadBytes; at < used; ++at) {
    // i is the record number and j the byte within the record. With stride 40, offset 149 is 85
    // bytes into the record area, so i is 2 and j is 5.
    const uint64_t i = stride == 0 ? 0 : (at - kPageHeadBytes) / stride;
    const uint64_t j = stride == 0 ? at : (at - kPageHeadBytes) % stride;
    uint8_t b;
    // The first eight bytes hold 1000 + i, low byte first. Neighbouring records differ mostly in
    // byte 0, so once transposed the higher bytes form long runs.
    if (j < 8) {
      b = static_cast<uint8_t>((1000 + i) >> (8 * j));
    } else if (j == 8) {
      b = static_cast<uint8_t>(rng() % 4);
    } else {
      // The text shifts by one letter every 16 records, so a column repeats one byte 16 times
      // before it changes. The modulus leaves out the string's closing zero.
      b = static_cast<uint8_t>(text[(i / 16 + j) % (sizeof(text) - 1)]);
    }
    p[at] = b;
  }
  // Rounds up so that a partial last record counts. The head field has 16 bits, so the count is
  // capped: stride 1 on a whole page gives 262080 records, stored as 65535.
  const uint64_t records = stride == 0 ? 0 : (used - kPageHeadBytes + stride - 1) / stride;
  put16(p, page_head::rows, static_cast<uint16_t>(records > 65535 ? 65535 : records));
  put32(p, page_head::stride, stride);
  put32(p, page_head::page_number, 4242);
  put16(p, page_head::owner, 9);
  p[page_head::kind] = kind;
  if (used > 0) p[used - 1] = 0x5A;  // fixes the used length exactly
  return p;
}

// R, written out independently of the codec.
uint64_t expected_records(uint64_t used, uint64_t s) {
  const uint64_t touched = (used - kPageHeadBytes + s - 1) / s;
  return std::min(touched, kPageRecordAreaBytes / s);
}

// Undoes only the LZ4 step, so the content of a transposed page comes back still in column order.
// The buffer is one page long, the most a block may hold. A failed decompression is recorded and
// gives an empty result, which then fails the caller's size check.
Bytes decompress_image(const EncodedPage& e) {
  Bytes d(kPageBytes);
  const int64_t n = lz4_decompress(e.length, e.data, d.size(), d.data());
  EXPECT_GE(n, 0);
  d.resize(n < 0 ? 0 : n);
  return d;
}

// Encodes, checks the stored image against the format, decodes, compares.
// Answers whether the image was compressed.
bool round_trip(const Bytes& page, Bytes& scratch) {
  const uint64_t used = page_used_length(page);
  EncodedPage e;
  EXPECT_TRUE(encode_page(&e, page, true, scratch).ok());
  // Given the used length, the encoder stores the same image it finds itself.
  Bytes scratch_given(kCodecScratchBytes);
  EncodedPage given;
  uint32_t crc = 0;
  EXPECT_TRUE(encode_page(&given, page, true, scratch_given, nullptr, used, &crc).ok());
  // The CRC covers the whole page, including the zeros past the used length that the image leaves
  // out.
  EXPECT_EQ(crc, zeq::crc32(page.data(), kPageBytes));
  EXPECT_EQ(given.length, e.length);
  EXPECT_EQ(given.compressed, e.compressed);
  EXPECT_EQ(given.stride, e.stride);
  // The length test comes first so that std::equal is not run past the end of a shorter second
  // image.
  EXPECT_TRUE(e.length == given.length && std::equal(e.data, e.data + e.length, given.data));
  if (!e.compressed) {
    EXPECT_EQ(e.length, used);
    // A raw image is not a copy: it points into the caller's page, so it is good only while that
    // page lives and stays unchanged.
    EXPECT_EQ(e.data, page.data());
    EXPECT_EQ(e.stride, 0u);
    return false;
  }
  EXPECT_EQ(e.data, scratch.data());
  // A compressed image has to fit a smaller size than the raw one needs: 64 KiB when up to 128 KiB
  // are used, otherwise 128 KiB.
  EXPECT_LE(e.length, used <= 131072 ? 65536u : 131072u);

  // The content of the block, by the format's definition.
  const Bytes d = decompress_image(e);
  const uint8_t kind = page[page_head::kind];
  // Reads the stride from bytes 2 to 5, low byte first. The top byte is widened to unsigned before
  // the shift, because 24 places could otherwise reach the sign bit of an int.
  const uint32_t head_stride = page[2] | page[3] << 8 | page[4] << 16 | static_cast<uint32_t>(page[5]) << 24;
  if ((kind == 1 || kind == 2) && head_stride >= 1 && head_stride <= kPageRecordAreaBytes) {
    const uint64_t s = head_stride;
    EXPECT_EQ(e.stride, s);
    const uint64_t r = expected_records(used, s);
    const uint64_t end = kPageHeadBytes + s * r;
    // Rounding up to whole records can carry the content past the used length, and a tail can
    // carry it past the last record, so the larger of the two ends counts.
    EXPECT_EQ(d.size(), std::max(used, end));
    // The loops below index d by the expected size, so a wrong size has to end the check here.
    if (d.size() != std::max(used, end)) return true;
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + kPageHeadBytes, page.begin()));
    for (uint64_t i = 0; i < r; ++i)
      for (uint64_t j = 0; j < s; ++j)
        if (d[kPageHeadBytes + j * r + i] != page[kPageHeadBytes + i * s + j]) {
          ADD_FAILURE() << "record " << i << " byte " << j;
          return true;
        }
    EXPECT_TRUE(std::equal(d.begin() + end, d.end(), page.begin() + end));
  } else {
    EXPECT_EQ(e.stride, 0u);
    EXPECT_EQ(d.size(), used);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), page.begin()));
  }

  const Bytes image(e.data, e.data + e.length);
  Bytes work(kPageBytes);
  // Filled with a nonzero byte so that the comparison also proves the decoder writes the zeros
  // after the used part.
  Bytes out(kPageBytes, 0xCC);
  EXPECT_TRUE(page_decode(image, e.stride, work, out));
  EXPECT_TRUE(out == page);
  return true;
}

TEST(PageCodec, RoundTripsEveryStride) {
  Bytes scratch(kCodecScratchBytes);
  std::vector<uint32_t> strides;
  for (uint32_t s = 1; s <= 300; ++s) strides.push_back(s);
  // The large strides sit around the points where the record count drops: 131040 is half the
  // record area and fits twice, 131041 fits once, and 262080 fills the area with a single record.
  for (uint32_t s : {511u, 1000u, 4096u, 8209u, 65537u, 87360u, 131039u, 131040u, 131041u, 262079u, 262080u})
    strides.push_back(s);
  int compressed = 0;
  for (uint32_t s : strides) {
    // Alternate a whole page (R capped by the record area when it does not
    // divide it), a short page with a partial last record, and a middle one.
    uint64_t used = 0;
    // All three lengths lie above 64 KiB, since a page with less in use is stored raw and would
    // skip the layout checks. The middle case varies from 70001 to 70997 so that the last record
    // is cut at different places.
    switch (s % 3) {
      case 0: used = kPageBytes; break;
      case 1: used = 70001 + (s * 7) % 997; break;
      case 2: used = 200001; break;
    }
    SCOPED_TRACE("stride " + std::to_string(s) + " used " + std::to_string(used));
    if (round_trip(make_page(kPageKindData, s, used, s), scratch)) ++compressed;
  }
  // Low-entropy records must mostly compress, or the test proves little.
  EXPECT_GT(compressed, static_cast<int>(strides.size()) * 9 / 10);
}

TEST(PageCodec, RoundTripsJunctionPagesAndPartialRecords) {
  Bytes scratch(kCodecScratchBytes);
  // 65537 is the shortest used length that can be compressed. 131072 and 131073 lie on either side
  // of the point where the size limit for an image goes from 64 KiB to 128 KiB.
  for (uint64_t used : {65537u, 70000u, 131072u, 131073u, 262110u, 262144u}) {
    SCOPED_TRACE(used);
    EXPECT_TRUE(round_trip(make_page(kPageKindJunction, kJunctionStride, used, 5), scratch));
  }
  // 700 and a half records of 100 bytes: 701 records are transposed and the
  // content has 70,164 bytes; the zeros after the last record come back.
  const Bytes page = make_page(kPageKindData, 100, 70114, 8);
  EXPECT_EQ(codec_record_count(70114, 100), 701u);
  EncodedPage e;
  ASSERT_TRUE(encode_page(&e, page, true, scratch).ok());
  ASSERT_EQ(e.compressed, 1);
  EXPECT_EQ(decompress_image(e).size(), 70164u);
  EXPECT_TRUE(round_trip(page, scratch));
}

TEST(PageCodec, RawImages) {
  Bytes scratch(kCodecScratchBytes);
  Bytes page(kPageBytes, 0);
  EncodedPage e;
  ASSERT_TRUE(encode_page(&e, page, true, scratch).ok());
  // An all-zero page has a used length of 0. Its image is empty but still points at the page, and
  // encoding it succeeds.
  EXPECT_EQ(e.length, 0u);
  EXPECT_EQ(e.data, page.data());
  EXPECT_EQ(e.compressed, 0);

  page[0] = 1;
  ASSERT_TRUE(encode_page(&e, page, true, scratch).ok());
  EXPECT_EQ(e.length, 1u);
  page[0] = 0;
  // One nonzero byte at the very end makes the whole page count as used, however many zeros come
  // before it.
  page[kPageBytes - 1] = 1;
  ASSERT_TRUE(encode_page(&e, page, false, scratch).ok());
  EXPECT_EQ(e.length, kPageBytes);

  // At most 64 KiB used, compression off, or no whole scratch lease: raw.
  const Bytes small = make_page(kPageKindData, 40, 65536, 1);
  const Bytes big = make_page(kPageKindData, 40, 200000, 1);
  struct Row {
    const Bytes* page;
    bool allowed;
    uint64_t scratch;
    uint8_t compressed;
  };
  // Each of the first four rows breaks one condition for compression, and the last meets them all.
  // A scratch area one byte short is no error: the encoder falls back to the raw image.
  const Row rows[] = {
      {&small, true, kCodecScratchBytes, 0},   {&big, false, kCodecScratchBytes, 0},
      {&big, true, kCodecScratchBytes - 1, 0}, {&big, true, 0, 0},
      {&big, true, kCodecScratchBytes, 1},
  };
  for (const Row& r : rows) {
    Bytes s(r.scratch);
    ASSERT_TRUE(encode_page(&e, *r.page, r.allowed, s).ok());
    EXPECT_EQ(e.compressed, r.compressed) << r.scratch << " " << r.allowed;
    if (!e.compressed) {
      EXPECT_EQ(e.length, page_used_length(*r.page));
      EXPECT_EQ(e.data, r.page->data());
    }
  }
}

TEST(PageCodec, PagesOutsideDataKindsAreNotTransposed) {
  Bytes scratch(kCodecScratchBytes);
  struct Row {
    uint8_t kind;
    uint32_t stride;
  };
  // 262081 is one more than the record area, so not even one record fits. Such a stride does not
  // stop compression; the block is just stored in page order with stride 0.
  for (Row r : {Row{kPageKindSchema, 40}, Row{kPageKindRowMap, 40}, Row{kPageKindData, 0}, Row{kPageKindData, 262081},
                Row{kPageKindJunction, 0xFFFFFFFF}}) {
    SCOPED_TRACE(std::to_string(r.kind) + " " + std::to_string(r.stride));
    // The records are laid out with stride 40 and only the head field is changed afterwards, so
    // the content compresses equally well in each case.
    Bytes page = make_page(r.kind, 40, 150000, 2);
    put32(page, page_head::stride, r.stride);
    EncodedPage e;
    ASSERT_TRUE(encode_page(&e, page, true, scratch).ok());
    ASSERT_EQ(e.compressed, 1);
    EXPECT_EQ(e.stride, 0u);
    EXPECT_TRUE(round_trip(page, scratch));
  }
}

// A stored row-map page (magic, index, seven-byte entries) whose seventh row
// lies on a page numbered 256 to 511 carries a 1 at the head's kind byte and
// a plausible stride: told its kind, the encoder stores it untransposed.
TEST(PageCodec, AGivenKindOverridesHeadBytesThatLookLikeADataPage) {
  Bytes scratch(kCodecScratchBytes);
  Bytes page(kPageBytes, 0);
  // The upper half of this word falls on the stride field in bytes 2 to 5 and reads as 0x4750, or
  // 18256, which is within the legal range.
  put32(page, 0, 0x47504D52);
  for (uint64_t r = 0; r < 30000; ++r) {
    const uint64_t at = 8 + r * 7;
    page[at] = 0;
    put32(page, at + 1, 300 + static_cast<uint32_t>(r / 40));
    put16(page, at + 5, static_cast<uint16_t>(r % 40));
  }
  // A precondition of the test: without this byte the head would not look like a data page, and
  // the kind argument would have nothing to override.
  ASSERT_EQ(page[page_head::kind], kPageKindData);
  EncodedPage e;
  ASSERT_TRUE(encode_page(&e, page, true, scratch, nullptr, kUsedLengthUnknown, nullptr, kPageKindRowMap).ok());
  ASSERT_EQ(e.compressed, 1);
  EXPECT_EQ(e.stride, 0u);
  const Bytes image(e.data, e.data + e.length);
  Bytes work(kPageBytes);
  Bytes out(kPageBytes, 0xCC);
  EXPECT_TRUE(page_decode(image, e.stride, work, out));
  EXPECT_TRUE(out == page);
  // A data page named as one is still transposed.
  Bytes data = make_page(kPageKindData, 40, 150000, 2);
  ASSERT_TRUE(encode_page(&e, data, true, scratch, nullptr, kUsedLengthUnknown, nullptr, kPageKindData).ok());
  EXPECT_EQ(e.stride, 40u);
}

// A row-map-like page: seven-byte entries (flag, page, slot) for `rows` rows.
Bytes entry_page(uint64_t rows, uint32_t first_page) {
  Bytes p(kPageBytes, 0);
  p[page_head::kind] = kPageKindRowMap;
  // The bound keeps the last entry inside the page: (262144 - 64) / 7 allows 37440 rows, and a
  // larger request is cut there.
  for (uint64_t r = 0; r < rows && 64 + r * 7 + 7 <= kPageBytes; ++r) {
    const uint64_t at = 64 + r * 7;
    p[at] = 1;
    put32(p, at + 1, first_page + static_cast<uint32_t>(r / 150));
    put16(p, at + 5, static_cast<uint16_t>(r % 150));
  }
  return p;
}

TEST(PageCodec, ACachedEncoderFollowsEveryChangeOfAPage) {
  // Pages one row longer, changed in the middle, at the start, shorter,
  // unrelated, and edited at random: each image is the page, whatever the
  // encoder kept from the page before, and about as small as a fresh one.
  Bytes scratch(kCodecScratchBytes);
  Bytes fresh_scratch(kCodecScratchBytes);
  // One cache serves all the pages in order, so what it holds for each page depends on the pages
  // before it. Reordering the list changes what is tested.
  PageEncodeCache cache;
  std::mt19937 rng(11);
  std::vector<Bytes> pages;
  for (uint64_t rows : {30000u, 30001u, 30002u, 30100u, 32000u}) pages.push_back(entry_page(rows, 500));
  Bytes middle = pages.back();
  middle[100000] ^= 0x40;
  pages.push_back(middle);
  Bytes first = middle;
  first[70] ^= 1;
  pages.push_back(first);
  pages.push_back(entry_page(12000, 500));
  pages.push_back(entry_page(37000, 9000));
  pages.push_back(make_page(kPageKindSchema, 40, 150000, 3));
  pages.push_back(entry_page(37000, 9000));
  // A row map page whose last rows' page moves between two numbers on
  // alternate writes, a row longer each time: the image before last agrees
  // further than the last one.
  for (uint64_t n = 0; n < 6; ++n) {
    Bytes alternating = entry_page(30000 + n, 500);
    // Rows from 28000 on name page 7000 or 7001 in turn. An image therefore agrees with its
    // predecessor only up to row 28000, but with the one before that through all of that page's
    // rows.
    for (uint64_t r = 28000; r < 30000 + n; ++r) put32(alternating, 64 + r * 7 + 1, n % 2 == 0 ? 7000 : 7001);
    pages.push_back(alternating);
  }
  pages.push_back(entry_page(37000, 9000));
  for (int round = 0; round < 40; ++round) {
    // Each edit starts from the page before it, so changes pile up over the 40 rounds. An edit may
    // also lengthen or shorten the used part, since it can run past the end or write zeros over
    // it.
    Bytes edited = pages.back();
    const uint64_t used = page_used_length(edited);
    // Starts at 64 or later so that the head keeps its row-map kind. The inner choice avoids a
    // modulus of zero when nothing past the head is used.
    const uint64_t at = 64 + rng() % (used > 64 ? used - 64 : 1);
    const uint64_t span = 1 + rng() % 3000;
    for (uint64_t i = at; i < at + span && i < kPageBytes; ++i) edited[i] = static_cast<uint8_t>(rng() % 3);
    pages.push_back(edited);
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& page = pages[i];
    EncodedPage cached;
    // The CRC, carried on from whichever kept image agrees, is the page's.
    uint32_t crc = 0;
    ASSERT_TRUE(encode_page(&cached, page, true, scratch, &cache, kUsedLengthUnknown, &crc).ok());
    EXPECT_EQ(crc, zeq::crc32(page.data(), kPageBytes));
    // Encoded without the cache and into its own scratch area, as a yardstick for size that leaves
    // the cached image alone until it is decoded below.
    EncodedPage fresh;
    ASSERT_TRUE(encode_page(&fresh, page, true, fresh_scratch).ok());
    ASSERT_EQ(cached.compressed, fresh.compressed);
    if (cached.compressed == 0) continue;
    const Bytes decoded = decompress_image(cached);
    const uint64_t used = page_used_length(page);
    // The pages in the list are of row-map or schema kind, so the block holds the used bytes in
    // page order and can be compared without undoing a transpose.
    ASSERT_EQ(decoded.size(), used);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), page.begin()));
    // Reuse may cost 2 percent plus 64 bytes: where a fresh image has 50000 bytes, the cached one
    // may have 51064.
    EXPECT_LE(cached.length, fresh.length + fresh.length / 50 + 64);
  }
  free_page_encode_cache(&cache);
  // Freeing must also reset the pointers in both slots, so that the cache holds no reference to
  // released memory.
  EXPECT_EQ(cache.slots[0].source, nullptr);
  EXPECT_EQ(cache.slots[1].source, nullptr);
}

// A full data page of 85-byte rows (the shape of a table of numbers, a
// datetime and short texts): ids climbing, small numbers, repeated texts.
Bytes full_row_page(uint32_t seed) {
  constexpr uint32_t kStride = 85;
  // 262080 / 85 gives 3083 whole rows, which end 25 bytes before the end of the page.
  const uint64_t rows = kPageRecordAreaBytes / kStride;
  Bytes p(kPageBytes, 0);
  std::mt19937 rng(seed);
  for (uint64_t i = 0; i < rows; ++i) {
    uint8_t* row = p.data() + kPageHeadBytes + i * kStride;
    row[1] = 1;
    std::memset(row + 2, 0xAA, 16);
    row[2] = 0xA0;
    for (int k = 0; k < 8; ++k) row[18 + k] = static_cast<uint8_t>((5000 + i) >> (8 * k));
    // Each byte comes from a draw of its own. A value under 100000 has at most 17 bits, so the
    // bytes shifted by 16 are 0 or 1, while the others vary widely.
    for (int k = 0; k < 8; ++k) row[26 + k] = static_cast<uint8_t>(rng() % 100000 >> (8 * (k % 3)));
    const int kind = static_cast<int>(rng() % 100);
    row[34] = 7;
    // The longest text, kind_99, takes eight bytes with its closing zero, so it fits the 17 given
    // and stops short of the column at 53.
    std::snprintf(reinterpret_cast<char*>(row + 36), 17, "kind_%d", kind);
    for (int k = 0; k < 8; ++k) row[53 + k] = static_cast<uint8_t>(rng() >> (8 * (k % 2)));
  }
  put16(p, page_head::rows, static_cast<uint16_t>(rows));
  put32(p, page_head::stride, kStride);
  put32(p, page_head::page_number, 4242);
  put16(p, page_head::owner, 9);
  p[page_head::kind] = kPageKindData;
  return p;
}

TEST(PageCodec, AnEncoderWithABaseStoresEveryChangedPageExactly) {
  // The page as stored, set as the base; then rewrites of it: rows marked
  // deleted, one column changed in a tenth of the rows, the head stamped, a
  // page changed everywhere, a shorter page and a page of another stride.
  // Every image decodes to the rewritten page with its CRC, and a rewrite
  // near the base is about as short as a fresh image.
  const Bytes base_page = full_row_page(5);
  Bytes scratch(kCodecScratchBytes);
  EncodedPage stored;
  ASSERT_TRUE(encode_page(&stored, base_page, true, scratch).ok());
  ASSERT_EQ(stored.compressed, 1);
  PageEncodeCache cache;
  // The order matters: get the cache's own block, copy the stored image into it, then set the base
  // with that image's length and stride. The set call is given the page but not the image, so the
  // copy has to be in place by then.
  uint8_t* block = page_encode_base_buffer(&cache);
  ASSERT_NE(block, nullptr);
  std::memcpy(block, stored.data, stored.length);
  ASSERT_TRUE(page_encode_base_set(&cache, base_page.data(), stored.length, stored.stride));

  const uint64_t rows = kPageRecordAreaBytes / 85;
  std::vector<std::pair<const char*, Bytes>> rewrites;
  std::mt19937 rng(8);
  Bytes deleted = base_page;
  // Steps of 1 to 19 average 10, so about 308 of the 3083 rows are marked. The page number in the
  // head changes as well, so the head differs from the base too.
  for (uint64_t i = 0; i < rows; i += 1 + rng() % 19) deleted[kPageHeadBytes + i * 85] = 1;
  put32(deleted, page_head::page_number, 4243);
  rewrites.emplace_back("rows deleted", deleted);
  Bytes changed = base_page;
  for (uint64_t i = 0; i < rows; i += 1 + rng() % 19) {
    changed[kPageHeadBytes + i * 85 + 1] |= 2;
    for (int k = 0; k < 8; ++k) changed[kPageHeadBytes + i * 85 + 26 + k] = static_cast<uint8_t>(k == 0 ? 1 : 0);
  }
  rewrites.emplace_back("a column changed", changed);
  // The last bytes of every record: whole columns at the end of the rows.
  Bytes row_ends = base_page;
  // Steps of 1 to 5 average 3, so about a third of the rows change. Once transposed, these three
  // bytes are the last three columns, and the changes gather at the end of the record content.
  for (uint64_t i = 0; i < rows; i += 1 + rng() % 5) {
    for (int k = 82; k < 85; ++k) row_ends[kPageHeadBytes + i * 85 + k] = static_cast<uint8_t>(rng());
  }
  rewrites.emplace_back("the ends of the rows changed", row_ends);
  Bytes last_row = base_page;
  last_row[kPageHeadBytes + (rows - 1) * 85 + 60] ^= 0x10;
  rewrites.emplace_back("the last row changed", last_row);
  rewrites.emplace_back("unchanged", base_page);
  Bytes everywhere = base_page;
  // 85 is not a multiple of 3, so the changed bytes shift from row to row and reach every column,
  // leaving no column equal to the base.
  for (uint64_t at = kPageHeadBytes; at < kPageHeadBytes + rows * 85; at += 3) everywhere[at] ^= 0x5A;
  rewrites.emplace_back("changed everywhere", everywhere);
  Bytes shorter = base_page;
  std::fill(shorter.begin() + static_cast<std::ptrdiff_t>(kPageHeadBytes + (rows - 10) * 85), shorter.end(), 0);
  put16(shorter, page_head::rows, static_cast<uint16_t>(rows - 10));
  rewrites.emplace_back("shorter", shorter);
  Bytes other_stride = base_page;
  // The record bytes stay the same, but a stride of 84 regroups them, so the transposed content no
  // longer lines up with that of the base.
  put32(other_stride, page_head::stride, 84);
  rewrites.emplace_back("another stride", other_stride);

  for (const auto& [name, page] : rewrites) {
    SCOPED_TRACE(name);
    EncodedPage e;
    uint32_t crc = 0;
    ASSERT_TRUE(encode_page(&e, page, true, scratch, &cache, kUsedLengthUnknown, &crc).ok());
    EXPECT_EQ(crc, zeq::crc32(page.data(), kPageBytes));
    ASSERT_EQ(e.compressed, 1);
    const Bytes image(e.data, e.data + e.length);
    Bytes work(kPageBytes);
    Bytes out(kPageBytes, 0xCC);
    ASSERT_TRUE(page_decode(image, e.stride, work, out));
    EXPECT_TRUE(out == page);
    Bytes fresh_scratch(kCodecScratchBytes);
    EncodedPage fresh;
    ASSERT_TRUE(encode_page(&fresh, page, true, fresh_scratch).ok());
    // The allowance is 10 percent plus 64 bytes over an image made without a base. It holds for
    // the page changed everywhere too, so a poor base must not make the result much larger.
    EXPECT_LE(e.length, fresh.length + fresh.length / 10 + 64);
  }
  // A cleared base serves nothing; the cache frees its block.
  page_encode_base_clear(&cache);
  EXPECT_EQ(cache.base.page, nullptr);
  // A base image needs at least one byte and has to fit the block the cache provides, so both
  // lengths just outside that range are refused.
  EXPECT_FALSE(page_encode_base_set(&cache, base_page.data(), 0, 85));
  EXPECT_FALSE(page_encode_base_set(&cache, base_page.data(), kEncodeBaseBlockBytes + 1, 85));
  free_page_encode_cache(&cache);
  EXPECT_EQ(cache.base.block, nullptr);
}

TEST(PageCodec, KeepsACompressedImageOnlyWhenItSavesAFrameClass) {
  Bytes scratch(kCodecScratchBytes);
  struct Row {
    uint64_t used;
    uint64_t random_bytes;  // incompressible prefix
    bool compressed;
  };
  // Random bytes do not shrink under LZ4, so the image is slightly longer than the random prefix.
  // With 131072 bytes used, a 66000-byte prefix misses the 64 KiB limit and is stored raw; with
  // one more byte used the limit is 128 KiB and the image is kept.
  const Row rows[] = {
      {70000, 60000, true},  {70000, 67000, false},  {131072, 60000, true},   {131072, 66000, false},
      {131073, 66000, true}, {200000, 100000, true}, {200000, 140000, false}, {262144, 128000, true},
  };
  std::mt19937 rng(77);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.used) + " " + std::to_string(r.random_bytes));
    Bytes page(kPageBytes, 0);
    for (uint64_t i = 0; i < r.random_bytes; ++i) page[i] = static_cast<uint8_t>(rng());
    // Set after the random fill, which also covers the head. Otherwise a random kind and stride
    // could have the page transposed.
    page[page_head::kind] = kPageKindSchema;
    // Lies past the random prefix in every row, so it alone fixes the used length.
    page[r.used - 1] = 1;
    EncodedPage e;
    ASSERT_TRUE(encode_page(&e, page, true, scratch).ok());
    EXPECT_EQ(e.compressed != 0, r.compressed);
    if (e.compressed) {
      EXPECT_LE(e.length, r.used <= 131072 ? 65536u : 131072u);
      if (r.used > 131072) {
        EXPECT_GT(e.length, 65536u);  // kept though above 64 KiB
      }
    } else {
      EXPECT_EQ(e.length, r.used);
    }
    round_trip(page, scratch);
  }
}

TEST(PageCodec, EncodeRefusesAPartialPage) {
  Bytes short_page(kPageBytes - 1, 1);
  Bytes scratch(kCodecScratchBytes);
  EncodedPage e;
  // A stale value, to show that a refused call clears the result instead of leaving the old length
  // in place.
  e.length = 99;
  clear_thread_last_error();
  const Status st = encode_page(&e, short_page, true, scratch);
  EXPECT_EQ(st.code, ErrorCode::internal_error);
  EXPECT_EQ(thread_last_error().code, 90001u);
  EXPECT_EQ(e.length, 0u);
  EXPECT_EQ(e.data, nullptr);
  EXPECT_EQ(encode_page(nullptr, Bytes(kPageBytes), true, scratch).code, ErrorCode::internal_error);
}

// A compressed stride-0 block of the given content.
Bytes block_of(const Bytes& content) {
  // LZ4's worst case for input that does not compress is n + n / 255 + 16 bytes. The block is then
  // cut to the length actually written.
  Bytes block(content.size() + content.size() / 255 + 16);
  block.resize(lz4_compress(content.size(), content.data(), block.size(), block.data()));
  return block;
}

TEST(PageCodec, DecodeRefusesMalformedImages) {
  const Bytes head_only(64, 3);
  const Bytes partial(64 + 150, 3);  // not a whole number of 100-byte records
  const Bytes whole(64 + 200, 3);
  struct Row {
    const char* what;
    Bytes image;
    uint32_t stride;
    uint64_t work;
    bool ok;
  };
  // The rows that pass mark the edges: a head with no records is valid at any legal stride, and
  // stride 0 needs no full head. With stride 100, 264 bytes hold two records and pass, while 214
  // bytes end halfway through the second and fail.
  const std::vector<Row> rows = {
      {"garbage", {0x10, 'a', 0x05, 0x00, 0x00}, 0, kPageBytes, false},
      {"empty image", {}, 0, kPageBytes, false},
      {"stride past the record area", block_of(whole), 262081, kPageBytes, false},
      {"content shorter than a head", block_of(Bytes(63, 3)), 1, kPageBytes, false},
      {"content cut inside a record", block_of(partial), 100, kPageBytes, false},
      {"work area too small", block_of(whole), 100, kPageBytes - 1, false},
      {"head only", block_of(head_only), 7, kPageBytes, true},
      {"whole records", block_of(whole), 100, kPageBytes, true},
      {"stride 0 short content", block_of(Bytes(10, 3)), 0, kPageBytes, true},
      {"content larger than a page", block_of(Bytes(kPageBytes + 1, 3)), 0, kPageBytes, false},
  };
  for (const Row& r : rows) {
    Bytes work(r.work);
    Bytes page(kPageBytes, 0xCC);
    EXPECT_EQ(page_decode(r.image, r.stride, work, page), r.ok) << r.what;
    if (!r.ok) {
      EXPECT_EQ(page, Bytes(kPageBytes, 0)) << r.what << ": a refused page is left all zeros";
    }
  }
  // A page buffer too small to hold a page is neither used nor written.
  Bytes work(kPageBytes);
  // Unlike a refused image, which leaves a page of zeros, a buffer of the wrong size has to keep
  // its old bytes.
  Bytes small(kPageBytes - 1, 0xCC);
  EXPECT_FALSE(page_decode(block_of(whole), 100, work, small));
  EXPECT_EQ(small, Bytes(kPageBytes - 1, 0xCC));
  // An image inside the page it decodes into is refused.
  Bytes page(kPageBytes, 0);
  const Bytes block = block_of(whole);
  std::memcpy(page.data() + 1000, block.data(), block.size());
  EXPECT_FALSE(page_decode(std::span<const uint8_t>(page.data() + 1000, block.size()), 0, work, page));
}

TEST(PageCodec, CrcCheck) {
#if !ZEQ_HAVE_ZLIB
  GTEST_SKIP() << testing::kNoZlib;
#else
  auto reference_crc = [](const Bytes& page) {
    // The leading :: picks zlib's function; inside this namespace the plain name would find the
    // project's own crc32. The reference value thus comes from a separate implementation.
    return static_cast<uint32_t>(::crc32(0L, page.data(), static_cast<uInt>(kPageBytes)));
  };
  const Bytes page = make_page(kPageKindData, 40, 100000, 3);  // page 4242, owner 9
  CatalogEntry good;
  good.kind = kPageKindData;
  good.owner = 9;
  good.crc = reference_crc(page);
  Bytes flipped = page;
  // Only 100000 bytes of the page are in use, so this flips a bit in the zero tail and shows that
  // the check covers the whole page.
  flipped[200000] ^= 1;
  struct Row {
    const char* what;
    const Bytes* page;
    uint64_t length;
    uint32_t number;
    uint8_t kind;
    uint16_t owner;
    uint32_t crc_delta;
    bool ok;
  };
  // For a data or junction page a correct CRC is not enough: the number, owner and kind in the
  // head have to agree with the catalog entry and the requested page. This finds an intact page
  // that is in the wrong place.
  const Row rows[] = {
      {"matching", &page, kPageBytes, 4242, kPageKindData, 9, 0, true},
      {"a byte changed", &flipped, kPageBytes, 4242, kPageKindData, 9, 0, false},
      {"crc differs", &page, kPageBytes, 4242, kPageKindData, 9, 1, false},
      {"page shorter than a page", &page, kPageBytes - 1, 4242, kPageKindData, 9, 0, false},
      {"another page number", &page, kPageBytes, 4243, kPageKindData, 9, 0, false},
      {"another owner", &page, kPageBytes, 4242, kPageKindData, 8, 0, false},
      {"another kind", &page, kPageBytes, 4242, kPageKindJunction, 9, 0, false},
      {"kind 3 ignores the head", &page, kPageBytes, 1, kPageKindRowMap, 0, 0, true},
      {"kind 6 ignores the head", &page, kPageBytes, 1, kPageKindSchema, 0, 0, true},
  };
  for (const Row& r : rows) {
    CatalogEntry e = good;
    e.kind = r.kind;
    e.owner = r.owner;
    e.crc += r.crc_delta;
    EXPECT_EQ(page_crc_ok(e, r.number, std::span<const uint8_t>(r.page->data(), r.length)), r.ok) << r.what;
  }
#endif
}

TEST(PageCodec, HeadCheck) {
  struct Row {
    uint8_t kind;
    uint64_t length;
    uint16_t rows;
    uint32_t stride;
    bool ok;
  };
  // Rows times stride may not exceed 262080: 6552 x 40 is exactly that and passes, 6553 x 40 is
  // 262120 and fails. With no rows the stride is not checked, so even 999999 passes. A junction
  // page with rows must also have the junction stride. The 0xFFFFFFFF row has a product that needs
  // more than 32 bits.
  const Row rows[] = {
      {kPageKindRowMap, 0, 0, 0, true},        {kPageKindRowMap, kPageBytes, 1, 0, true},
      {kPageKindSchema, 10, 9, 9, true},       {kPageKindData, 63, 0, 0, false},
      {kPageKindData, 64, 0, 0, true},         {kPageKindData, 64, 0, 999999, true},
      {kPageKindData, 64, 1, 0, false},        {kPageKindData, 64, 1, 262080, true},
      {kPageKindData, 64, 1, 262081, false},   {kPageKindData, 64, 6552, 40, true},
      {kPageKindData, 64, 6553, 40, false},    {kPageKindData, 64, 65520, 4, true},
      {kPageKindData, 64, 65535, 4, false},    {kPageKindData, 64, 65535, 0xFFFFFFFF, false},
      {kPageKindJunction, 64, 1, 18, false},   {kPageKindJunction, 64, 1, 34, true},
      {kPageKindJunction, 64, 7708, 34, true}, {kPageKindJunction, 64, 7709, 34, false},
      {kPageKindJunction, 64, 0, 18, true},
  };
  for (const Row& r : rows) {
    // The buffer always has room for the head fields written next; the shorter lengths are applied
    // only to the span passed to the check.
    Bytes page(std::max<uint64_t>(r.length, 64), 0);
    put16(page, page_head::rows, r.rows);
    put32(page, page_head::stride, r.stride);
    CatalogEntry e;
    e.kind = r.kind;
    EXPECT_EQ(page_head_ok(e, std::span<const uint8_t>(page.data(), r.length)), r.ok)
        << int(r.kind) << " " << r.length << " " << r.rows << " x " << r.stride;
  }
}

TEST(PageCodec, TransposeMatchesTheDefinition) {
  std::mt19937 rng(11);
  struct Row {
    uint64_t rows, columns, src_stride, dst_stride;
  };
  const Row table[] = {{1, 1, 1, 1},       {8, 8, 8, 8},         {9, 17, 17, 9},       {7, 3, 5, 11},
                       {64, 40, 40, 64},   {701, 100, 100, 701}, {100, 701, 701, 100}, {3, 1000, 1000, 3},
                       {1000, 1, 1, 1000}, {16, 16, 20, 24}};
  for (const Row& t : table) {
    SCOPED_TRACE(std::to_string(t.rows) + "x" + std::to_string(t.columns));
    // The last row needs no padding after it, so this is the smallest legal size: 7 rows of 3
    // bytes at stride 5 take 6 * 5 + 3 = 33 bytes. The calls with one byte fewer below rely on it
    // being exact.
    Bytes src((t.rows - 1) * t.src_stride + t.columns);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    Bytes dst((t.columns - 1) * t.dst_stride + t.rows, 0xAB);
    Bytes expected = dst;
    for (uint64_t r = 0; r < t.rows; ++r)
      for (uint64_t k = 0; k < t.columns; ++k) expected[k * t.dst_stride + r] = src[r * t.src_stride + k];
    ASSERT_TRUE(transpose_bytes(src, t.src_stride, dst, t.dst_stride, t.rows, t.columns));
    EXPECT_EQ(dst, expected);  // padding between rows untouched
    // Transposing back restores the records.
    Bytes back(src.size(), 0);
    ASSERT_TRUE(transpose_bytes(dst, t.dst_stride, back, t.src_stride, t.columns, t.rows));
    for (uint64_t r = 0; r < t.rows; ++r)
      for (uint64_t k = 0; k < t.columns; ++k) ASSERT_EQ(back[r * t.src_stride + k], src[r * t.src_stride + k]);
    // One byte too few on either side: refused, nothing written.
    Bytes short_dst(dst.size() - 1, 0xAB);
    EXPECT_FALSE(transpose_bytes(src, t.src_stride, short_dst, t.dst_stride, t.rows, t.columns));
    EXPECT_EQ(short_dst, Bytes(dst.size() - 1, 0xAB));
    EXPECT_FALSE(transpose_bytes(std::span<const uint8_t>(src.data(), src.size() - 1), t.src_stride, dst, t.dst_stride,
                                 t.rows, t.columns));
  }
  Bytes buf(64);
  // With no rows or no columns there is nothing to move, so empty buffers and zero strides are
  // accepted.
  EXPECT_TRUE(transpose_bytes({}, 0, {}, 0, 0, 5));
  EXPECT_TRUE(transpose_bytes({}, 0, {}, 0, 5, 0));
  EXPECT_FALSE(transpose_bytes(buf, UINT64_MAX, buf, 1, 3, 1));  // the size overflows
  // The source covers bytes 0 to 31 and the target 8 to 39. Writing a column would overwrite
  // source bytes not yet read, so shared memory is refused.
  EXPECT_FALSE(transpose_bytes(std::span<const uint8_t>(buf.data(), 32), 4, std::span<uint8_t>(buf.data() + 8, 32), 4,
                               4, 4));  // overlapping
}

// Each transpose path forced in turn against the definition, over random
// shapes: rows and columns on both sides of every block width (8, 16, 32),
// strides with padding, unaligned starts; padding bytes are never written.
TEST(PageCodec, EveryTransposePathMatchesTheDefinition) {
  std::mt19937 rng(12);
  struct Shape {
    uint64_t rows, columns, src_stride, dst_stride, src_at, dst_at;
  };
  // The fixed shapes include whole record areas, such as 40 x 6552 = 262080, and sizes one off a
  // block width, such as 33 x 31 and 9 x 65.
  std::vector<Shape> shapes = {{8, 32, 32, 8, 0, 0},         {40, 6552, 6552, 40, 0, 0}, {6552, 40, 40, 6552, 3, 5},
                               {18, 14560, 14560, 18, 1, 0}, {33, 31, 31, 33, 0, 7},     {9, 65, 70, 9, 2, 1}};
  for (int i = 0; i < 120; ++i) {
    const uint64_t rows = 1 + rng() % 80;
    const uint64_t columns = 1 + rng() % 80;
    // Offsets of 0 to 31 move each side independently off a 32-byte boundary, and up to two bytes
    // of padding follow each row.
    shapes.push_back({rows, columns, columns + rng() % 3, rows + rng() % 3, rng() % 32, rng() % 32});
  }
  // The shapes are drawn once and shared by all levels, while the source bytes are drawn anew for
  // each level from the same generator.
  testing::for_each_simd_level([&] {
    for (const Shape& t : shapes) {
      SCOPED_TRACE(std::to_string(t.rows) + "x" + std::to_string(t.columns) + " strides " +
                   std::to_string(t.src_stride) + "/" + std::to_string(t.dst_stride));
      Bytes src(t.src_at + (t.rows - 1) * t.src_stride + t.columns);
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      Bytes dst(t.dst_at + (t.columns - 1) * t.dst_stride + t.rows, 0xAB);
      Bytes expected = dst;
      for (uint64_t r = 0; r < t.rows; ++r)
        for (uint64_t k = 0; k < t.columns; ++k)
          expected[t.dst_at + k * t.dst_stride + r] = src[t.src_at + r * t.src_stride + k];
      ASSERT_TRUE(transpose_bytes(std::span<const uint8_t>(src).subspan(t.src_at), t.src_stride,
                                  std::span<uint8_t>(dst).subspan(t.dst_at), t.dst_stride, t.rows, t.columns));
      ASSERT_EQ(dst, expected);
    }
  });
}

// A page of every stride class round-trips under each path.
TEST(PageCodec, EveryVectorPathRoundTripsPages) {
  std::mt19937 rng(13);
  testing::for_each_simd_level([&] {
    for (uint32_t stride : {18u, 34u, 37u, 40u, 100u, 613u}) {
      for (uint64_t used : {70114u, 262144u}) {
        Bytes page(kPageBytes, 0);
        for (uint64_t i = kPageHeadBytes; i < used; ++i)
          page[i] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : i / 64);
        const uint64_t rows = std::min<uint64_t>((used - kPageHeadBytes) / stride, 65535);
        put16(page, page_head::rows, static_cast<uint16_t>(rows));
        put32(page, page_head::stride, stride);
        page[page_head::kind] = kPageKindData;
        Bytes scratch(kCodecScratchBytes);
        EncodedPage e;
        ASSERT_TRUE(encode_page(&e, page, true, scratch).ok());
        // A raw image is the page itself, so there is no block to decode.
        if (!e.compressed) continue;
        EXPECT_EQ(e.stride, stride);
        const Bytes image(e.data, e.data + e.length);
        Bytes work(kPageBytes);
        Bytes out(kPageBytes, 0xCD);
        ASSERT_TRUE(page_decode(image, e.stride, work, out)) << stride << " " << used;
        ASSERT_EQ(out, page) << stride << " " << used;
      }
    }
  });
}

TEST(PageCodec, BlobLevelBits) {
  Bytes head(kPageHeadBytes, 0);
  struct Step {
    uint32_t column;
    uint32_t level;
    uint64_t bits_after;
  };
  // The steps build on each other in one head. Column n owns bit n, so column 8 falls in the
  // second byte and column 63 in the top bit. Clearing column 7 twice shows that a repeated call
  // succeeds and changes nothing.
  const Step steps[] = {{0, 1, 0x1},
                        {7, 1, 0x81},
                        {8, 1, 0x181},
                        {63, 1, 0x8000000000000181ull},
                        {7, 0, 0x8000000000000101ull},
                        {7, 0, 0x8000000000000101ull},
                        {0, 0, 0x8000000000000100ull}};
  for (const Step& s : steps) {
    ASSERT_TRUE(set_column_blob_level(head, s.column, s.level).ok());
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(head[page_head::blob_bits + i]) << (8 * i);
    EXPECT_EQ(bits, s.bits_after) << s.column << " " << s.level;
  }
  const Bytes before = head;
  struct Bad {
    uint32_t column, level;
    uint64_t length;
    const char* message;
  };
  // The bit field takes bytes 22 to 29, so a head of 29 bytes cuts off its last byte and is
  // refused. A null message means that only the code is compared for that row.
  const Bad bad[] = {{64, 1, 64, "col_index out of range (max 63)"},
                     {0, 2, 64, "blob upgrade level out of range (max 1)"},
                     {63, 1, 29, nullptr}};
  for (const Bad& b : bad) {
    clear_thread_last_error();
    const Status st = set_column_blob_level(std::span<uint8_t>(head.data(), b.length), b.column, b.level);
    EXPECT_EQ(st.code, ErrorCode::internal_error);
    EXPECT_EQ(thread_last_error().code, 90001u);
    if (b.message != nullptr) {
      EXPECT_STREQ(thread_last_error().message, b.message);
    }
    EXPECT_EQ(head, before);
  }
  // Only the bit field changes; everything else in the head stays.
  EXPECT_TRUE(std::all_of(head.begin(), head.begin() + 22, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(head.begin() + 30, head.end(), [](uint8_t b) { return b == 0; }));
}

TEST(PageCodec, UsedLength) {
  // The positions lie on both sides of multiples of 8, 64 and 128, counted from the start and from
  // the end, where a scan by words or blocks would be off by one.
  for (uint64_t last :
       {0u, 1u, 7u, 8u, 9u, 63u, 64u, 127u, 128u, 129u, 4095u, 262015u, 262016u, 262079u, 262080u, 262136u, 262143u}) {
    Bytes page(kPageBytes, 0);
    page[last] = 1;
    EXPECT_EQ(page_used_length(page), last + 1);
  }
  EXPECT_EQ(page_used_length(Bytes(kPageBytes, 0)), 0u);
  EXPECT_EQ(page_used_length(Bytes(13, 0)), 0u);
  Bytes odd(13, 0);
  odd[12] = 1;
  EXPECT_EQ(page_used_length(odd), 13u);
  // Lengths that leave a partial block before the whole ones.
  for (uint64_t size : {200u, 333u, 4100u}) {
    // Covers a byte near the start, the middle, the last byte, and the byte just before the final
    // 128: for 200 bytes that is offset 71, with a used length of 72.
    for (uint64_t last : {uint64_t{5}, size / 2, size - 129, size - 1}) {
      Bytes part(size, 0);
      part[last] = 3;
      EXPECT_EQ(page_used_length(part), last + 1) << size << " " << last;
    }
  }
}

}  // namespace
}  // namespace zeq
