/*
 * Checks reading a table page back from storage, walking a table's pages, copying a row into its
 * slot and validating a page's row width. The read tests build an image with data_page, store it
 * through a PageStore and fetch it with read_code; the damage tests then alter the catalog entry
 * or the bytes on file and expect a particular error. The iterator tests set page owners straight
 * in the catalog holder and compare the walk with a list of page numbers. Stores are built inside
 * the test or loop pass that uses them, so damage done in one case cannot reach the next.
 */
#include "table/table_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "schema/schema.h"
#include "table/table_page_support.h"

namespace zeq {
namespace {

using tabletest::Page;
using tabletest::PageStore;
using tabletest::stamp_head;
using tabletest::zero_page;

// A data page of `rows` rows of `stride` bytes whose cells repeat slowly, so
// that it compresses well once transposed.
Page data_page(uint32_t number, uint16_t owner, uint16_t rows, uint32_t stride, uint8_t kind = kPageKindData) {
  // The row count goes to offset 0, the stride to offset 2 and the rows start at byte 64. Runs of
  // seven rows hold the same bytes because r / 7 is constant across them: rows 0 to 6 hold b, rows
  // 7 to 13 hold b + 3. Byte 0 of a row stays zero. The caller must keep 64 + rows * stride within
  // the page; 4000 rows of 60 bytes end at 240,064.
  Page page = zero_page();
  store_u16_le(page.size(), page.data(), 0, rows);
  store_u32_le(page.size(), page.data(), 2, stride);
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* row = page.data() + 64 + uint64_t{r} * stride;
    for (uint32_t b = 1; b < stride; ++b) row[b] = static_cast<uint8_t>((r / 7) * 3 + b);
  }
  stamp_head(page, number, owner, kind);
  return page;
}

// Passes the buffer's own size along, so a test can hand in a buffer that is too short and see it
// refused.
ErrorCode read_code(PageStore& store, uint32_t page, Page* into) {
  return read_table_page(store.file, store.holder, page, into->size(), into->data()).code;
}

TEST(TablePages, ReadsRawAndCompressedImagesBackByteForByte) {
  PageStore store(8);
  struct Case {
    uint32_t page;
    Page image;
    uint8_t kind;
    bool compress;
    uint8_t expect_compressed;
  };
  Page rowmap_like = zero_page();
  // Runs of 1000 equal bytes with the values 0 to 199 give an image that compresses without any
  // row stride to transpose by.
  for (uint64_t i = 0; i < 200000; ++i) rowmap_like[i] = static_cast<uint8_t>(i / 1000);
  Page small = data_page(1, 5, 10, 40);
  std::vector<Case> cases;
  cases.push_back({1, small, kPageKindData, true, 0});                       // small: stored raw
  cases.push_back({2, data_page(2, 5, 4000, 60), kPageKindData, true, 1});   // transposed and compressed
  cases.push_back({3, data_page(3, 5, 4000, 60), kPageKindData, false, 0});  // the same, raw
  cases.push_back({4, data_page(4, 6, 7000, 34, kPageKindJunction), kPageKindJunction, true, 1});
  cases.push_back({5, rowmap_like, kPageKindRowMap, true, 1});  // no stride
  // The read refuses frame page 0, so numbering starts at 1, and a separate frame page per image
  // keeps them from overlapping.
  uint64_t frame_page = 1;
  for (const Case& c : cases) {
    // The row map image holds zeros at offset 50 rather than an owner, which is why the call below
    // passes 9 for that kind.
    const uint16_t owner = load_u16_le(c.image.size(), c.image.data(), 50);
    // The last argument only permits compression. The 10 rows of 40 bytes ask for it too, yet the
    // returned entry must say raw.
    CatalogEntry entry = store.put(c.page, c.image, c.kind, c.kind == kPageKindRowMap ? 9 : owner, frame_page++,
                                   c.compress);
    EXPECT_EQ(entry.compressed, c.expect_compressed) << "page " << c.page;
  }
  // Reading begins once all images are written, so an image overwritten by a later put would show
  // up here.
  for (const Case& c : cases) {
    // The 0xAB fill makes any byte that the read leaves untouched differ from the expected image,
    // including the zeros after the last row.
    Page back(kPageBytes, 0xAB);
    ASSERT_EQ(read_code(store, c.page, &back), ErrorCode::none) << "page " << c.page;
    EXPECT_TRUE(back == c.image) << "page " << c.page;
  }
}

TEST(TablePages, NeverWrittenPageReadsAsZeros) {
  PageStore store(4);
  // The page gets a kind and an owner but no stored image, so the zeros must come from the read
  // itself and replace the 0xAB fill.
  catalog_set_page_owner(store.holder, 2, kPageKindData, 3);
  Page back(kPageBytes, 0xAB);
  ASSERT_EQ(read_code(store, 2, &back), ErrorCode::none);
  EXPECT_TRUE(back == zero_page());
}

TEST(TablePages, RefusesBadArgumentsAndDamagedEntriesAndImages) {
  // Each case damages the entry or the stored image of one good page.
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so a case can reach its
    // store and page only through the arguments.
    void (*damage)(PageStore&, uint32_t page);
    ErrorCode expected;
  };
  const Case cases[] = {
      {"class 1 frame with 70,000 stored bytes",
       [](PageStore& s, uint32_t p) {
         // Frame page 500 lies outside the file, where an attempted read would end in io_error as
         // in the frame page 40 case. Getting corrupted instead shows that the length is checked
         // against the size class first.
         s.entry(p).size_class = 1;
         s.entry(p).stored_length = 70000;
         s.entry(p).frame_page = 500;  // past the file: refused before any read
       },
       ErrorCode::corrupted},
      {"frame page 0", [](PageStore& s, uint32_t p) { s.entry(p).frame_page = 0; }, ErrorCode::corrupted},
      {"slot past the frame page", [](PageStore& s, uint32_t p) { s.entry(p).slot = 4; }, ErrorCode::corrupted},
      {"unknown size class", [](PageStore& s, uint32_t p) { s.entry(p).size_class = 4; }, ErrorCode::corrupted},
      {"unknown codec", [](PageStore& s, uint32_t p) { s.entry(p).compressed = 2; }, ErrorCode::corrupted},
      {"frame page beyond the stored field",
       [](PageStore& s, uint32_t p) { s.entry(p).frame_page = kStoredFramePageLimit; }, ErrorCode::corrupted},
      {"image past the end of the file", [](PageStore& s, uint32_t p) { s.entry(p).frame_page = 40; },
       ErrorCode::io_error},
      {"CRC mismatch", [](PageStore& s, uint32_t p) { s.entry(p).crc ^= 1; }, ErrorCode::corrupted},
      {"head names another page",
       [](PageStore& s, uint32_t p) {
         // The image is intact and stored properly, but its head says page 3 while the catalog
         // files it under page 2.
         Page image = data_page(p + 1, 5, 4000, 60);
         s.put(p, image, kPageKindData, 5, 1);
       },
       ErrorCode::corrupted},
      {"head names another owner", [](PageStore& s, uint32_t p) { s.entry(p).owner = 6; }, ErrorCode::corrupted},
      {"rows that do not fit the page",
       [](PageStore& s, uint32_t p) {
         Page image = data_page(p, 5, 4000, 60);
         // The row area is 262,080 bytes, which 4368 rows of 60 fill exactly, so 4369 is the
         // smallest count that must be refused.
         store_u16_le(image.size(), image.data(), 0, 4369);  // 4369 x 60 = 262,140
         stamp_head(image, p, 5, kPageKindData);
         s.put(p, image, kPageKindData, 5, 1);
       },
       ErrorCode::corrupted},
      {"junction rows of 30 bytes",
       [](PageStore& s, uint32_t p) {
         // Junction pages with a stride of 34 are read back without error in the first test; here
         // only the stride makes the page unacceptable.
         Page image = data_page(p, 5, 100, 30, kPageKindJunction);
         s.put(p, image, kPageKindJunction, 5, 1);
       },
       ErrorCode::corrupted},
      {"compressed bytes damaged",
       [](PageStore& s, uint32_t p) {
         const CatalogEntry& e = s.entry(p);
         uint8_t byte = 0;
         const uint64_t at = e.frame_page * kPageBytes + e.stored_length / 2;
         EXPECT_TRUE(file_read_at(s.file, at, &byte, 1).status.ok());
         byte ^= 0x5A;
         EXPECT_TRUE(file_write_at(s.file, at, &byte, 1).status.ok());
       },
       ErrorCode::corrupted},
      {"compressed image cut short", [](PageStore& s, uint32_t p) { s.entry(p).stored_length -= 3; },
       ErrorCode::corrupted},
  };
  for (const Case& c : cases) {
    PageStore store(4);
    const uint32_t page = 2;
    CatalogEntry written = store.put(page, data_page(page, 5, 4000, 60), kPageKindData, 5, 1);
    // The last two cases only mean something on a compressed image, so a put that fell back to raw
    // storage must stop the test.
    ASSERT_EQ(written.compressed, 1);
    c.damage(store, page);
    Page back(kPageBytes, 0);
    EXPECT_EQ(read_code(store, page, &back), c.expected) << c.what;
  }

  PageStore store(4);
  Page back(kPageBytes, 0);
  EXPECT_EQ(read_code(store, 4, &back), ErrorCode::invalid_argument);  // past the catalog
  // One byte less than a page is already too small: the read must refuse rather than fill part of
  // the buffer.
  Page short_buffer(kPageBytes - 1, 0);
  EXPECT_EQ(read_code(store, 1, &short_buffer), ErrorCode::invalid_argument);
  EXPECT_EQ(read_table_page(store.file, store.holder, 1, kPageBytes, nullptr).code, ErrorCode::invalid_argument);
}

// Changes one bit of the stored image and leaves the entry, with its CRC and length, as it was.
// The position is counted from the start of the frame page without regard to the slot, so the
// image has to begin there.
void flip_stored_byte(PageStore& s, uint32_t p, uint64_t offset) {
  const CatalogEntry& e = s.entry(p);
  uint8_t byte = 0;
  const uint64_t at = e.frame_page * kPageBytes + offset;
  EXPECT_TRUE(file_read_at(s.file, at, &byte, 1).status.ok());
  byte ^= 0x01;
  EXPECT_TRUE(file_write_at(s.file, at, &byte, 1).status.ok());
}

// A raw image is padded with zeros by the read itself: its CRC must still
// catch any stored byte that changed and a stored length that lies, at the
// end of the image as much as in its middle.
TEST(TablePages, RefusesDamagedRawImages) {
  struct Case {
    const char* what;
    void (*damage)(PageStore&, uint32_t page);
  };
  const Case cases[] = {
      {"a body byte flipped", [](PageStore& s, uint32_t p) { flip_stored_byte(s, p, s.entry(p).stored_length / 2); }},
      {"the last stored byte flipped",
       [](PageStore& s, uint32_t p) { flip_stored_byte(s, p, s.entry(p).stored_length - 1); }},
      {"a head byte flipped", [](PageStore& s, uint32_t p) { flip_stored_byte(s, p, 3); }},
      {"stored length one short", [](PageStore& s, uint32_t p) { s.entry(p).stored_length -= 1; }},
      {"stored length halved", [](PageStore& s, uint32_t p) { s.entry(p).stored_length /= 2; }},
      {"CRC off by one bit", [](PageStore& s, uint32_t p) { s.entry(p).crc ^= 0x80000000u; }},
  };
  for (const Case& c : cases) {
    PageStore store(4);
    const uint32_t page = 2;
    Page image = data_page(page, 5, 300, 60);
    // With 300 rows of 60 bytes this is the last byte of the last row. Were it zero, the zero
    // padding would restore it after the stored length is cut by one, and that case would no
    // longer change the image.
    image[kPageHeadBytes + 300 * 60 - 1] = 0x7F;  // the image ends on a non-zero byte
    const CatalogEntry written = store.put(page, image, kPageKindData, 5, 1, false);
    ASSERT_EQ(written.compressed, 0);
    Page back(kPageBytes, 0xAB);
    // The undamaged page must read back first, so that the refusal below can only be due to the
    // damage.
    ASSERT_EQ(read_code(store, page, &back), ErrorCode::none) << c.what;
    ASSERT_TRUE(back == image) << c.what;
    c.damage(store, page);
    EXPECT_EQ(read_code(store, page, &back), ErrorCode::corrupted) << c.what;
  }
}

// Runs a new iterator to its end and returns the page numbers in the order it gave them, so
// comparing the result checks order as well as content.
std::vector<uint32_t> walk(const CatalogHolder& holder, uint8_t kind, uint16_t table) {
  PageIterator it;
  page_iter_init(&it, holder, kind, table);
  std::vector<uint32_t> pages;
  uint32_t page = 0;
  while (page_iter_next(&it, &page)) pages.push_back(page);
  return pages;
}

TEST(TablePages, IteratorWalksOneKindAndTableInPageOrderWithOrWithoutIndex) {
  PageStore store(64);
  // Page 62 sits next to the junction page 63 and page 3 next to page 4 of another table, so a
  // walk that ignores kind or table returns extra pages.
  const std::vector<uint32_t> mine = {3, 9, 10, 31, 62};
  for (uint32_t p : mine) catalog_set_page_owner(store.holder, p, kPageKindData, 7);
  catalog_set_page_owner(store.holder, 4, kPageKindData, 8);    // another table
  catalog_set_page_owner(store.holder, 5, kPageKindRowMap, 7);  // another kind
  catalog_set_page_owner(store.holder, 63, kPageKindJunction, 7);

  // A fresh version's index is stale: the walk goes over the entries.
  ASSERT_NE(store.holder.current->index_stale.load(), 0);
  EXPECT_EQ(walk(store.holder, kPageKindData, 7), mine);
  ASSERT_TRUE(catalog_rebuild_index(store.holder));
  EXPECT_EQ(walk(store.holder, kPageKindData, 7), mine);
  EXPECT_EQ(walk(store.holder, kPageKindRowMap, 7), std::vector<uint32_t>{5});
  EXPECT_TRUE(walk(store.holder, kPageKindData, 99).empty());
  // Junction pages exist, but for table 7; matching the kind alone is not enough.
  EXPECT_TRUE(walk(store.holder, kPageKindJunction, 8).empty());
}

TEST(TablePages, IteratorKeepsItsPlaceWhileThePagesChange) {
  // Both ways of walking must behave the same while owners change. Without the rebuild the index
  // stays stale and the entries are searched one by one.
  for (bool indexed : {true, false}) {
    PageStore store(64);
    for (uint32_t p : {3u, 9u, 20u, 40u}) catalog_set_page_owner(store.holder, p, kPageKindData, 7);
    if (indexed) {
      ASSERT_TRUE(catalog_rebuild_index(store.holder));
    }
    PageIterator it;
    page_iter_init(&it, store.holder, kPageKindData, 7);
    std::vector<uint32_t> seen;
    uint32_t page = 0;
    ASSERT_TRUE(page_iter_next(&it, &page));
    seen.push_back(page);
    ASSERT_TRUE(page_iter_next(&it, &page));
    seen.push_back(page);
    // Behind the place: not returned. Ahead: returned. Freed ahead: gone.
    catalog_set_page_owner(store.holder, 5, kPageKindData, 7);
    catalog_set_page_owner(store.holder, 30, kPageKindData, 7);
    catalog_set_page_owner(store.holder, 20, kPageKindFree, 0);
    catalog_set_page_owner(store.holder, 50, kPageKindData, 8);
    while (page_iter_next(&it, &page)) seen.push_back(page);
    // After pages 3 and 9 the place is past 9: page 5 is behind it, 30 lies ahead, 20 has been
    // freed and 50 belongs to table 8.
    EXPECT_EQ(seen, (std::vector<uint32_t>{3, 9, 30, 40})) << (indexed ? "index" : "linear");
    // A page added past the end after the walk ended is still found.
    catalog_set_page_owner(store.holder, 60, kPageKindData, 7);
    // Reaching the end does not finish the iterator. It keeps its place after page 40, so page 60
    // is returned once, and then the walk ends again.
    ASSERT_TRUE(page_iter_next(&it, &page)) << (indexed ? "index" : "linear");
    EXPECT_EQ(page, 60u);
    EXPECT_FALSE(page_iter_next(&it, &page));
  }
}

TEST(TablePages, IteratorFollowsAVersionCopiedUnderIt) {
  PageStore store(16);
  for (uint32_t p : {2u, 6u, 11u}) catalog_set_page_owner(store.holder, p, kPageKindData, 4);
  ASSERT_TRUE(catalog_rebuild_index(store.holder));
  PageIterator it;
  page_iter_init(&it, store.holder, kPageKindData, 4);
  uint32_t page = 0;
  ASSERT_TRUE(page_iter_next(&it, &page));
  EXPECT_EQ(page, 2u);
  // A reader holds the version: the next change copies it.
  CatalogVersion* held = store.holder.current;
  // This extra reference is what forces the next owner change to copy the version instead of
  // editing it in place; the drop at the end of the test gives it back.
  catalog_version_retain(*store.holder.pin_block, *held);
  catalog_set_page_owner(store.holder, 8, kPageKindData, 4);
  ASSERT_NE(store.holder.current, held);
  std::vector<uint32_t> rest;
  while (page_iter_next(&it, &page)) rest.push_back(page);
  // Page 8 was added only to the copy, so finding it shows that the iterator reads the holder's
  // current version and not the one it started on.
  EXPECT_EQ(rest, (std::vector<uint32_t>{6, 8, 11}));
  catalog_version_drop(store.holder.pin_block, held);
}

TEST(TablePages, RowSlotCopiesWithinTheRowAreaOnly) {
  Page page = zero_page();
  std::vector<uint8_t> row(4096, 0x5C);
  const uint32_t width = 4096;
  // 262080 / 4096 is 63 whole rows, so the last slot is 62. Slot 63 would need 64 * 4096 = 262,144
  // bytes, 64 more than the row area has.
  const uint16_t last = static_cast<uint16_t>(262080 / width - 1);
  EXPECT_EQ(page_row_slot(page.size(), page.data(), last, width, row.size(), row.data()).code, ErrorCode::none);
  EXPECT_EQ(page[64 + uint64_t{last} * width], 0x5C);
  EXPECT_EQ(page[64 + uint64_t{last} * width + width - 1], 0x5C);
  EXPECT_EQ(page_row_slot(page.size(), page.data(), last + 1, width, row.size(), row.data()).code,
            ErrorCode::internal_error);

  // Exactly to the end of the page.
  Page exact = zero_page();
  // Four rows of 65,520 bytes fill the row area completely: 64 + 4 * 65,520 = 262,144, the page
  // size. Slot 3 therefore touches the last byte and slot 4 must be refused.
  std::vector<uint8_t> wide(262080 / 4, 0x11);
  EXPECT_EQ(page_row_slot(exact.size(), exact.data(), 3, 262080 / 4, wide.size(), wide.data()).code, ErrorCode::none);
  EXPECT_EQ(exact[kPageBytes - 1], 0x11);
  EXPECT_EQ(page_row_slot(exact.size(), exact.data(), 4, 262080 / 4, wide.size(), wide.data()).code,
            ErrorCode::internal_error);

  // A source one byte shorter than the row is refused, as are a page size that is off by one, null
  // pointers and a zero width.
  EXPECT_EQ(page_row_slot(page.size(), page.data(), 0, width, width - 1, row.data()).code, ErrorCode::internal_error);
  EXPECT_EQ(page_row_slot(page.size() - 1, page.data(), 0, width, row.size(), row.data()).code,
            ErrorCode::internal_error);
  EXPECT_EQ(page_row_slot(page.size(), nullptr, 0, width, row.size(), row.data()).code, ErrorCode::internal_error);
  EXPECT_EQ(page_row_slot(page.size(), page.data(), 0, width, row.size(), nullptr).code, ErrorCode::internal_error);
  EXPECT_EQ(page_row_slot(page.size(), page.data(), 0, 0, row.size(), row.data()).code, ErrorCode::internal_error);
  // A slot number whose offset would wrap a 32-bit product.
  EXPECT_EQ(page_row_slot(page.size(), page.data(), 65535, 65537, 70000, std::vector<uint8_t>(70000).data()).code,
            ErrorCode::internal_error);
}

TEST(TablePages, StrideIsCheckedAgainstTheTableUnderThePageLayout) {
  Schema schema;
  ASSERT_TRUE(new_schema(0, &schema).ok());
  const SystemColumnSpec specs[] = {{"n", 1, 0, 0, 0, 0}, {"t", 4, 0, 0, 0, 0}, {"b", 14, 0, 0, 0, 0}};
  Outcome<uint16_t> made = create_table(&schema, "t", kTableKindOrdinary, 0, specs, 3);
  ASSERT_TRUE(made.status.ok());
  const TableRecord& table = *schema_table_by_id(schema, made.value);
  const uint32_t plain = 18 + 8 + 18 + 4096;

  struct Case {
    uint16_t rows;
    uint32_t stride;
    uint8_t text_level;
    bool wide_blob;
    // Zero stands for a refused page; otherwise this is the row width in bytes.
    uint32_t expected;
  };
  const uint32_t levelled = 18 + 8 + 130 + 4096;
  const uint32_t wide = 18 + 8 + 18 + 8192;
  // The widths come to 4140 plain, 4252 with the text level and 8236 with the wide blob. 262080 /
  // 4140 gives 63 rows, and a 64th would end at 264,960, past the row area.
  const Case cases[] = {
      {0, 0, 0, false, plain},  // an empty page: the table's width, whatever the stride
      {0, 12345, 0, false, plain},
      {3, plain, 0, false, plain},
      {3, plain + 1, 0, false, 0},  // the stride disagrees
      {3, plain, 2, false, 0},      // the page's level widens the text cell
      {3, levelled, 2, false, levelled},
      {3, wide, 0, true, wide},
      {static_cast<uint16_t>(262080 / plain), plain, 0, false, plain},
      {static_cast<uint16_t>(262080 / plain + 1), plain, 0, false, 0},  // rows past the row area
  };
  for (const Case& c : cases) {
    DataPageHead head;
    head.rows = c.rows;
    head.stride = c.stride;
    // Levels and blob bits go by column position counted from zero: the text column is 1 and the
    // blob column is 2.
    head.levels.set(1, c.text_level);
    head.blob_bits = c.wide_blob ? (BlobLevelBits{1} << 2) : 0;
    EXPECT_EQ(checked_page_stride(table, head), c.expected) << c.rows << " rows of " << c.stride;
  }
  schema_free(&schema);
}

}  // namespace
}  // namespace zeq
