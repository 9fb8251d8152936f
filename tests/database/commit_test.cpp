// The page-write path, pins and the catalog commit: shadow pages, frames of
// all-zero pages, refused heads, pinned versions read unchanged across
// commits, copy-on-write refusals until the rollback, catalog growth, the
// conflict check between two writers, rollback of row maps and schema, the
// failed state after a failed sync past the flip, and reclamation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "db_test_support.h"
#include "platform/file.h"
#include "support/memory_limit.h"
#include "database/version_pins.h"
#include "storage/page_codec.h"
#include "storage/power_cut.h"

namespace zeq {
namespace {

using dbtest::ScopedDatabase;
using dbtest::ScratchDir;

constexpr uint64_t kPage = 262144;

// A database with one table "t" (a number and a text) holding `rows` rows.
struct Fixture {
  ScratchDir dir;
  std::string path = dir.file("db.zeq");
  ScopedDatabase db;
  uint16_t table_id = 0;
  std::vector<std::vector<uint8_t>> rows;

  explicit Fixture(uint32_t row_count = 20) {
    EXPECT_TRUE(create_database(path.c_str(), &*db).ok());
    table_id = dbtest::add_table(*db, "t", {{"n", 1}, {"s", 5}});
    for (uint32_t i = 0; i < row_count; ++i) {
      rows.push_back(dbtest::make_row(table(), i));
      EXPECT_TRUE(dbtest::append_row(*db, table_id, rows.back(), nullptr).ok());
    }
    EXPECT_TRUE(dbtest::commit_all(*db, true).ok());
  }
  const TableRecord& table() { return *schema_table_by_id(db->schema, table_id); }
  uint32_t data_page() {
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    EXPECT_TRUE(catalog_list_pages(db->catalog.current, kPageKindData, table_id, &pages, &count).ok());
    uint32_t page = count > 0 ? pages[0] : 0;
    mem_free(pages);
    return page;
  }
};

uint32_t count_kind(const CatalogHolder& holder, uint8_t kind) {
  uint32_t n = 0;
  for (uint32_t p = 0; p < catalog_entry_count(holder); ++p) n += cat_get(holder, p)->kind == kind ? 1 : 0;
  return n;
}

TEST(ShadowPages, FirstWriteMovesTheSecondRewritesInPlace) {
  Fixture f;
  uint32_t page = f.data_page();
  std::vector<uint8_t> image = dbtest::page_buffer();
  ASSERT_TRUE(read_table_page(f.db->file, f.db->catalog, page, image).ok());
  const CatalogEntry before = *cat_get(f.db->catalog, page);

  Outcome<uint32_t> first = shadow_write_page(f.db->file, f.db->header, f.db->catalog, page, image.data());
  ASSERT_TRUE(first.status.ok());
  EXPECT_NE(first.value, page);
  EXPECT_EQ(cat_get(f.db->catalog, page)->kind, kPageKindFree);
  EXPECT_EQ(cat_get(f.db->catalog, first.value)->rows, before.rows);
  EXPECT_EQ(cat_get(f.db->catalog, first.value)->owner, f.table_id);
  EXPECT_EQ(load_u32_le(kPage, image.data(), 46), first.value);  // the head names its new place

  Outcome<uint32_t> second = shadow_write_page(f.db->file, f.db->header, f.db->catalog, first.value, image.data());
  ASSERT_TRUE(second.status.ok());
  EXPECT_EQ(second.value, first.value);
  ASSERT_TRUE(rowmap_move_page(*database_rowmap(*f.db, f.table_id).value, page, first.value));
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 0, f.rows[0]).ok());  // the row map follows
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok()) << thread_last_error().message;
  for (uint32_t i = 0; i < f.rows.size(); ++i) EXPECT_EQ(dbtest::read_row(*f.db, f.table_id, i), f.rows[i]);
}

TEST(ShadowPages, AllZeroPageTakesNoFrameAndGivesItsOneUp) {
  Fixture f;
  std::vector<uint8_t> image = dbtest::page_buffer();
  image[100] = 1;
  Outcome<uint32_t> added = catalog_add_page(f.db->file, f.db->header, f.db->catalog, image.data(), 0, kPageKindSchema);
  ASSERT_TRUE(added.status.ok());
  const CatalogEntry written = *cat_get(f.db->catalog, added.value);
  ASSERT_EQ(written.size_class, 1);
  uint8_t before = frame_byte(f.db->catalog.frames.map, written.frame_page);
  ASSERT_NE(before & (0x10 << written.slot), 0);

  std::fill(image.begin(), image.end(), 0);
  Outcome<uint32_t> zero = shadow_write_page(f.db->file, f.db->header, f.db->catalog, added.value, image.data());
  ASSERT_TRUE(zero.status.ok());
  EXPECT_EQ(zero.value, added.value);  // created by this transaction: rewritten in place
  const CatalogEntry* entry = cat_get(f.db->catalog, zero.value);
  EXPECT_EQ(entry->size_class, 0);
  EXPECT_EQ(entry->stored_length, 0u);
  EXPECT_EQ(entry->frame_page, 0u);
  // Owned: the frame went back to the map at once.
  EXPECT_EQ(frame_byte(f.db->catalog.frames.map, written.frame_page) & (0x10 << written.slot), 0);
  std::vector<uint8_t> back = dbtest::page_buffer();
  back[7] = 9;
  ASSERT_TRUE(read_table_page(f.db->file, f.db->catalog, zero.value, back).ok());
  EXPECT_EQ(back, image);
}

// A row-map page whose seventh row lies on a page numbered 256 to 511 holds
// a 1 where a data page's head has its kind and a plausible stride in the
// magic's bytes: added and moved to a shadow, it is stored compressed as it
// is, never transposed, and reads back whole.
TEST(ShadowPages, ARowMapPageThatLooksLikeADataHeadIsNotTransposed) {
  Fixture f;
  std::vector<uint8_t> image = dbtest::page_buffer();
  store_u32_le(kPage, image.data(), 0, 0x47504D52);
  for (uint64_t r = 0; r < 30000; ++r) {
    const uint64_t at = 8 + r * 7;
    store_u32_le(kPage, image.data(), at + 1, 300 + static_cast<uint32_t>(r / 40));
    store_u16_le(kPage, image.data(), at + 5, static_cast<uint16_t>(r % 40));
  }
  ASSERT_EQ(image[52], kPageKindData);
  const std::vector<uint8_t> original = image;
  auto stored_as_is = [&](uint32_t page) {
    const CatalogEntry* entry = cat_get(f.db->catalog, page);
    EXPECT_EQ(entry->compressed, 1);
    EXPECT_EQ(entry->stride, 0u);
    std::vector<uint8_t> back = dbtest::page_buffer();
    ASSERT_TRUE(read_table_page(f.db->file, f.db->catalog, page, back).ok());
    EXPECT_EQ(back, original);
  };
  Outcome<uint32_t> added = catalog_add_page(f.db->file, f.db->header, f.db->catalog, image.data(), f.table_id,
                                             kPageKindRowMap);
  ASSERT_TRUE(added.status.ok());
  stored_as_is(added.value);
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok()) << thread_last_error().message;
  Outcome<uint32_t> moved = shadow_write_page(f.db->file, f.db->header, f.db->catalog, added.value, image.data());
  ASSERT_TRUE(moved.status.ok());
  EXPECT_NE(moved.value, added.value);
  stored_as_is(moved.value);
}

// The catalog's CRC-32 of a written page is that of the whole page, whatever
// its length and encoding: raw, raw up to the last byte, compressed as it is
// or transposed, all zeros; added, rewritten in place and moved to a shadow.
TEST(ShadowPages, EntryCrcCoversTheWholePageForEveryEncoding) {
  Fixture f(400);
  std::vector<uint8_t> data = dbtest::page_buffer();
  ASSERT_TRUE(read_table_page(f.db->file, f.db->catalog, f.data_page(), data).ok());
  struct Shape {
    const char* name;
    uint8_t kind;
    std::vector<uint8_t> image;
  };
  std::vector<Shape> shapes;
  auto page_of = [](uint64_t used, uint8_t fill) {
    std::vector<uint8_t> image = dbtest::page_buffer();
    for (uint64_t k = 0; k < used; ++k) image[k] = static_cast<uint8_t>(fill + k % 7);
    return image;
  };
  shapes.push_back({"one byte", kPageKindSchema, page_of(1, 5)});
  shapes.push_back({"raw, 60,000 bytes", kPageKindSchema, page_of(60000, 1)});
  shapes.push_back({"compressed, 200,000 bytes", kPageKindSchema, page_of(200000, 1)});
  shapes.push_back({"last byte only", kPageKindSchema, dbtest::page_buffer()});
  shapes.back().image[kPage - 1] = 3;
  shapes.push_back({"all zeros", kPageKindSchema, dbtest::page_buffer()});
  shapes.push_back({"a data page", kPageKindData, data});
  // Data pages whose stamped head tells the writer their used length: on
  // either side of the length below which pages are stored raw.
  const uint32_t stride = load_u32_le(kPage, data.data(), data_page::stride);
  ASSERT_GT(stride, 0u);
  auto data_of = [&](uint64_t rows) {
    std::vector<uint8_t> image = dbtest::page_buffer();
    std::memcpy(image.data(), data.data(), kPageHeadBytes);
    store_u16_le(kPage, image.data(), data_page::rows, static_cast<uint16_t>(rows));
    for (uint64_t k = 0; k < rows * stride; ++k) image[kPageHeadBytes + k] = static_cast<uint8_t>(k % 13 + 1);
    return image;
  };
  const uint64_t raw_rows = (kCompressMinLength - kPageHeadBytes) / stride;
  shapes.push_back({"a blank data page", kPageKindData, data_of(0)});
  shapes.push_back({"a data page one row", kPageKindData, data_of(1)});
  shapes.push_back({"a data page at the raw length", kPageKindData, data_of(raw_rows)});
  shapes.push_back({"a data page past the raw length", kPageKindData, data_of(raw_rows + 1)});
  std::vector<uint8_t> noisy = page_of(150000, 0);
  for (uint64_t k = 0; k < noisy.size(); k += 3) noisy[k] = static_cast<uint8_t>(k * 2654435761u >> 13);
  shapes.push_back({"incompressible, 150,000 bytes", kPageKindSchema, noisy});

  for (Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const uint16_t owner = shape.kind == kPageKindData ? f.table_id : 0;
    Outcome<uint32_t> added = catalog_add_page(f.db->file, f.db->header, f.db->catalog, shape.image.data(), owner,
                                               shape.kind);
    ASSERT_TRUE(added.status.ok());
    EXPECT_EQ(cat_get(f.db->catalog, added.value)->crc, crc32(shape.image.data(), kPage));
    shape.image[kPage / 2] ^= 0x5A;
    Outcome<uint32_t> again = shadow_write_page(f.db->file, f.db->header, f.db->catalog, added.value,
                                                shape.image.data());
    ASSERT_TRUE(again.status.ok());
    EXPECT_EQ(again.value, added.value);
    EXPECT_EQ(cat_get(f.db->catalog, again.value)->crc, crc32(shape.image.data(), kPage));
    std::vector<uint8_t> back = dbtest::page_buffer();
    ASSERT_TRUE(read_table_page(f.db->file, f.db->catalog, again.value, back).ok());
    EXPECT_EQ(back, shape.image);
  }
  // A committed page moves to a shadow, which carries the CRC of the new image.
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok()) << thread_last_error().message;
  const uint32_t page = f.data_page();
  ASSERT_TRUE(read_table_page(f.db->file, f.db->catalog, page, data).ok());
  data[200] ^= 1;
  Outcome<uint32_t> moved = shadow_write_page(f.db->file, f.db->header, f.db->catalog, page, data.data());
  ASSERT_TRUE(moved.status.ok());
  EXPECT_NE(moved.value, page);
  EXPECT_EQ(cat_get(f.db->catalog, moved.value)->crc, crc32(data.data(), kPage));
}

TEST(ShadowPages, RefusedHeadsWriteNothing) {
  Fixture f;
  struct Case {
    const char* what;
    uint8_t kind;
    uint16_t rows;
    uint32_t stride;
  };
  const Case cases[] = {
      {"junction stride 20", kPageKindJunction, 1, 20},
      {"junction without rows, stride 0", kPageKindJunction, 0, 0},
      {"rows without a stride", kPageKindData, 3, 0},
      {"rows past the page", kPageKindData, 10000, 100},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = dbtest::page_buffer();
    store_u16_le(kPage, image.data(), 0, c.rows);
    store_u32_le(kPage, image.data(), 2, c.stride);
    platform::file_fault_install(platform::FileFaultPlan{});
    Outcome<uint32_t> added = catalog_add_page(f.db->file, f.db->header, f.db->catalog, image.data(), f.table_id,
                                               c.kind);
    platform::FileFaultCounters counters = platform::file_fault_counters();
    platform::file_fault_clear();
    EXPECT_EQ(added.status.code, ErrorCode::internal_error) << c.what;
    EXPECT_EQ(counters.writes, 0u) << c.what;
    EXPECT_NE(std::strstr(thread_last_error().message, "do not fit"), nullptr) << c.what;
  }
  std::vector<uint8_t> junction = dbtest::page_buffer();
  store_u16_le(kPage, junction.data(), 0, 2);
  store_u32_le(kPage, junction.data(), 2, kJunctionStride);
  EXPECT_TRUE(catalog_add_page(f.db->file, f.db->header, f.db->catalog, junction.data(), f.table_id, kPageKindJunction)
                  .status.ok());
}

TEST(ShadowPages, WidthTheSchemaContradictsStopsTheCommit) {
  Fixture f;
  uint32_t width = row_image_width(f.table(), nullptr, nullptr);
  std::vector<uint8_t> image = dbtest::page_buffer();
  DataPageHead head;
  head.rows = 2;
  head.stride = width + 8;
  write_data_page_head(image, head);
  Outcome<uint32_t> added = catalog_add_page(f.db->file, f.db->header, f.db->catalog, image.data(), f.table_id,
                                             kPageKindData);
  ASSERT_TRUE(added.status.ok());
  uint64_t stamp = f.db->header.commit_stamp;
  EXPECT_EQ(commit_database(*f.db).code, ErrorCode::internal_error);
  std::string expected = "page " + std::to_string(added.value) + " of table " + std::to_string(f.table_id) +
                         " was written with rows of " + std::to_string(width + 8) + " bytes, its schema gives " +
                         std::to_string(width);
  EXPECT_NE(std::strstr(thread_last_error().message, expected.c_str()), nullptr) << thread_last_error().message;
  EXPECT_EQ(f.db->header.commit_stamp, stamp);
}

TEST(CatalogCopies, WritingAnUnchangedCatalogWritesNoPage) {
  Fixture f;
  platform::file_fault_install(platform::FileFaultPlan{});
  ASSERT_TRUE(write_catalog_copy(f.db->file, f.db->header, f.db->catalog, false).ok());
  ASSERT_TRUE(write_catalog_copy(f.db->file, f.db->header, f.db->catalog, false).ok());
  EXPECT_EQ(platform::file_fault_counters().writes, 0u);
  Outcome<uint32_t> added = catalog_append_entry(f.db->header, f.db->catalog);
  ASSERT_TRUE(write_catalog_copy(f.db->file, f.db->header, f.db->catalog, false).ok());
  EXPECT_EQ(platform::file_fault_counters().writes, 0u);  // a zero entry packs as the zero record
  catalog_set_page_owner(f.db->catalog, added.value, kPageKindFile, 0);
  ASSERT_LT(uint64_t{added.value} * kCatalogRecordBytes, kCatalogTrailerOffset - kCatalogWriteBlockBytes);
  ASSERT_TRUE(write_catalog_copy(f.db->file, f.db->header, f.db->catalog, false).ok());
  EXPECT_EQ(platform::file_fault_counters().writes, 2u);  // the record's block and the trailer's
  platform::file_fault_clear();
}

TEST(CatalogCopies, GrowAtThe4096thAndThe8191stEntry) {
  Fixture f(3);
  auto fill_to = [&](uint32_t n) {
    while (catalog_entry_count(f.db->catalog) < n)
      ASSERT_TRUE(catalog_append_entry(f.db->header, f.db->catalog).status.ok());
  };
  struct Step {
    uint32_t entries;
    uint32_t pages;
  };
  const Step steps[] = {{4095, 1}, {4096, 2}, {8190, 2}, {8191, 4}};
  uint32_t previous_a = f.db->header.catalog_copy_a;
  for (const Step& step : steps) {
    fill_to(step.entries);
    uint64_t end_before = f.db->catalog.frames.map.page_count;
    ASSERT_TRUE(commit_database(*f.db).ok()) << step.entries;
    EXPECT_EQ(f.db->header.catalog_entries, step.entries);
    EXPECT_EQ(f.db->header.catalog_pages, step.pages) << step.entries;
    if (f.db->header.catalog_copy_a != previous_a) {
      // Fresh runs past everything in use, one after the other.
      EXPECT_GE(f.db->header.catalog_copy_a, end_before);
      EXPECT_EQ(f.db->header.catalog_copy_b, f.db->header.catalog_copy_a + step.pages);
      previous_a = f.db->header.catalog_copy_a;
    }
    for (bool read_only : {true, false}) {
      ScopedDatabase other;
      ASSERT_TRUE(open_database(f.path.c_str(), read_only, &*other).ok()) << step.entries;
      EXPECT_EQ(catalog_entry_count(other->catalog), step.entries);
      EXPECT_EQ(other->header.catalog_pages, step.pages);
      for (uint32_t i = 0; i < f.rows.size(); ++i) ASSERT_EQ(dbtest::read_row(*other, f.table_id, i), f.rows[i]);
    }
  }
  // The superseded runs become free space after the next commit, and the
  // rows written there read back.
  for (uint32_t i = 0; i < 30; ++i) {
    f.rows.push_back(dbtest::make_row(f.table(), 100 + i));
    ASSERT_TRUE(dbtest::append_row(*f.db, f.table_id, f.rows.back(), nullptr).ok());
  }
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  ScopedDatabase reopened;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &*reopened).ok());
  for (uint32_t i = 0; i < f.rows.size(); ++i) ASSERT_EQ(dbtest::read_row(*reopened, f.table_id, i), f.rows[i]);
  dbtest::expect_pages_sound(*reopened);
}

TEST(CatalogCopies, LoadingZeroEntriesReadsNoPage) {
  ScratchDir dir;
  std::string path = dir.file("zero.zeq");
  FileRecord file;
  FileHeader header;
  ASSERT_TRUE(create_database_file(path.c_str(), &file, &header).ok());
  header.catalog_entries = 0;
  // Page 1 is damaged, but with no entries it is never read.
  std::vector<uint8_t> junk(kPage, 0xEE);
  ASSERT_TRUE(file_write_at(file, kPage, junk.data(), junk.size()).status.ok());
  CatalogHolder holder;
  EXPECT_TRUE(load_catalog(file, header, &holder).ok());
  EXPECT_EQ(catalog_entry_count(holder), 0u);
  free_catalog_holder(holder);
  header.catalog_entries = 1;
  EXPECT_EQ(load_catalog(file, header, &holder).code, ErrorCode::corrupted);
  header.catalog_entries = 4096;  // more than one page per copy holds
  EXPECT_EQ(load_catalog(file, header, &holder).code, ErrorCode::corrupted);
  file_close(file);
}

TEST(CatalogCopies, StoredRecordsRoundTripAndRetiredGenerationsReadAsZero) {
  CatalogEntry entry;
  entry.owner = 0xBEEF;
  entry.kind = kPageKindRetired;
  entry.rows = 1;
  entry.dead = 2;
  entry.free = 3;
  entry.crc = 0xCAFEF00D;
  entry.low = 0x1122334455667788ull;
  entry.high = 99;
  for (int i = 0; i < 16; ++i) entry.summary[i] = static_cast<uint8_t>(i * 7);
  entry.frame_page = (uint64_t{1} << 39) + 12345;
  entry.slot = 3;
  entry.size_class = 2;
  entry.compressed = 1;
  entry.stored_length = (1u << 23) + 77;
  entry.stride = (1u << 22) + 5;
  uint8_t record[64];
  pack_catalog_entry(entry, record);
  CatalogEntry back = unpack_catalog_entry(record);
  EXPECT_EQ(back.high, 0u);
  back.high = entry.high;
  EXPECT_EQ(std::memcmp(&back, &entry, sizeof(entry)), 0);
  EXPECT_EQ(record[56], 3 | (2 << 2));
}

// Two transactions open in the process: the first to end must leave reuse
// off for the other.
TEST(ShadowPages, TransactionsOpenAnywhereAreCounted) {
  set_transaction_open_anywhere(true);
  set_transaction_open_anywhere(true);
  set_transaction_open_anywhere(false);
  EXPECT_TRUE(transaction_open_anywhere());
  set_transaction_open_anywhere(false);
  EXPECT_FALSE(transaction_open_anywhere());
  set_transaction_open_anywhere(false);  // an extra end does not go below zero
  set_transaction_open_anywhere(true);
  EXPECT_TRUE(transaction_open_anywhere());
  set_transaction_open_anywhere(false);
  EXPECT_FALSE(transaction_open_anywhere());
}

// Moves the table's data page to a shadow and commits: its old entry is
// free, and reusable from then on.
void free_data_page(Fixture& f, std::vector<uint8_t>& image, uint32_t* page) {
  *page = f.data_page();
  ASSERT_TRUE(read_table_page(f.db->file, f.db->catalog, *page, image).ok());
  ASSERT_TRUE(rowmap_move_page(*database_rowmap(*f.db, f.table_id).value, *page,
                               shadow_write_page(f.db->file, f.db->header, f.db->catalog, *page, image.data()).value));
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  ASSERT_EQ(cat_get(f.db->catalog, *page)->kind, kPageKindFree);
}

TEST(ShadowPages, NoFreeEntryIsReusedWhileATransactionIsOpenAnywhere) {
  Fixture f;
  uint32_t page = 0;
  std::vector<uint8_t> image = dbtest::page_buffer();
  ASSERT_NO_FATAL_FAILURE(free_data_page(f, image, &page));

  set_transaction_open_anywhere(true);
  Outcome<uint32_t> appended = find_free_catalog_entry(f.db->header, f.db->catalog);
  set_transaction_open_anywhere(false);
  ASSERT_TRUE(appended.status.ok());
  EXPECT_EQ(appended.value, catalog_entry_count(f.db->catalog) - 1);
  ASSERT_TRUE(commit_database(*f.db).ok());  // the search starts from the front again
  Outcome<uint32_t> reused = find_free_catalog_entry(f.db->header, f.db->catalog);
  ASSERT_TRUE(reused.status.ok());
  EXPECT_LE(reused.value, page);
}

// The writer's own transaction does not stop its reuse (what it freed waits
// in the freed bitmap); a transaction of another handle still does.
TEST(ShadowPages, OnlyATransactionOpenElsewhereStopsTheReuse) {
  Fixture f;
  uint32_t page = 0;
  std::vector<uint8_t> image = dbtest::page_buffer();
  ASSERT_NO_FATAL_FAILURE(free_data_page(f, image, &page));

  set_transaction_open_anywhere(true);
  f.db->catalog.counts_open_txn = 1;
  EXPECT_FALSE(transaction_open_elsewhere(f.db->catalog));
  set_transaction_open_anywhere(true);  // another handle's
  EXPECT_TRUE(transaction_open_elsewhere(f.db->catalog));
  Outcome<uint32_t> appended = find_free_catalog_entry(f.db->header, f.db->catalog);
  set_transaction_open_anywhere(false);
  ASSERT_TRUE(appended.status.ok());
  EXPECT_EQ(appended.value, catalog_entry_count(f.db->catalog) - 1);
  ASSERT_TRUE(commit_database(*f.db).ok());
  Outcome<uint32_t> reused = find_free_catalog_entry(f.db->header, f.db->catalog);
  ASSERT_TRUE(reused.status.ok());
  EXPECT_LE(reused.value, page);
  // An entry freed inside the transaction is not handed out again before
  // its commit.
  const uint32_t shadow = f.data_page();
  ASSERT_TRUE(read_table_page(f.db->file, f.db->catalog, shadow, image).ok());
  Outcome<uint32_t> moved = shadow_write_page(f.db->file, f.db->header, f.db->catalog, shadow, image.data());
  ASSERT_TRUE(moved.status.ok());
  ASSERT_TRUE(rowmap_move_page(*database_rowmap(*f.db, f.table_id).value, shadow, moved.value));
  ASSERT_EQ(cat_get(f.db->catalog, shadow)->kind, kPageKindFree);
  Outcome<uint32_t> next = find_free_catalog_entry(f.db->header, f.db->catalog);
  ASSERT_TRUE(next.status.ok());
  EXPECT_NE(next.value, shadow);
  f.db->catalog.counts_open_txn = 0;
  set_transaction_open_anywhere(false);
  EXPECT_FALSE(transaction_open_anywhere());
}

// ---- Pins and rollback ----------------------------------------------------------------

TEST(SnapshotPins, PinnedVersionReadsUnchangedAcrossCommits) {
  Fixture f(40);
  CatalogPinBlock* block = f.db->catalog.pin_block;
  CatalogVersion* pinned = pin_catalog_version(f.db->catalog);
  ASSERT_NE(pinned, nullptr);
  auto set = std::make_unique<VersionPinSet>();
  begin_snapshot(*f.db, *set);
  ASSERT_EQ(set->count, 1u);
  CatalogHolder view = pinned_catalog_view(f.db->catalog, pinned);
  RowMapVersion* pinned_map = set->slots()[0].version;

  auto read_pinned = [&](uint64_t row) {
    const RowMapEntry* entry = rowmap_get(pinned_map, row);
    std::vector<uint8_t> buffer = dbtest::page_buffer();
    EXPECT_TRUE(read_table_page(f.db->file, view, entry->page, buffer).ok());
    uint32_t stride = load_u32_le(kPage, buffer.data(), 2);
    return std::vector<uint8_t>(buffer.begin() + 64 + entry->slot * stride,
                                buffer.begin() + 64 + (entry->slot + 1) * stride);
  };
  for (uint32_t round = 0; round < 5; ++round) {
    for (uint64_t row = 0; row < 40; row += 7) {
      ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, row, dbtest::make_row(f.table(), 1000 * round + row)).ok());
    }
    ASSERT_TRUE(dbtest::append_row(*f.db, f.table_id, dbtest::make_row(f.table(), 77), nullptr).ok());
    ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  }
  EXPECT_GT(count_kind(f.db->catalog, kPageKindRetired), 0u);
  for (uint64_t row = 0; row < 40; ++row) EXPECT_EQ(read_pinned(row), f.rows[row]) << row;
  EXPECT_EQ(pinned_map->covered, 40u);
  EXPECT_EQ(dbtest::covered_rows(*f.db, f.table_id), 45u);

  // The last pin goes: the next commit gives the retired frames back.
  release_pin_set(&*f.db, *set);
  unpin_catalog_version(block, pinned);
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  EXPECT_EQ(count_kind(f.db->catalog, kPageKindRetired), 0u);
}

// A reader's pin takes a reference and nothing else: the writer's version,
// its index and its owned marks stay as they were; the writer learns of the
// pin from the generation and shadows the page on its next write.
TEST(SnapshotPins, APinOnlyTakesAReference) {
  Fixture f(5);
  std::vector<uint8_t> first = dbtest::make_row(f.table(), 301);
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 0, first).ok());
  const RowMapEntry* mapped = rowmap_get(*database_rowmap(*f.db, f.table_id).value, 0);
  const uint32_t shadow = mapped->page;
  ASSERT_TRUE(catalog_page_owned(f.db->catalog, shadow));
  CatalogVersion* live = f.db->catalog.current;
  const uint8_t stale_before = live->index_stale.load();

  CatalogVersion* pinned = pin_catalog_version(f.db->catalog);
  ASSERT_EQ(pinned, live);
  EXPECT_EQ(f.db->catalog.current, live);
  EXPECT_EQ(live->index_stale.load(), stale_before) << "the pin built an index";
  EXPECT_TRUE(catalog_bitmap_test(f.db->catalog.owned, shadow)) << "the pin changed the writer's marks";

  // The writer sees the pin: the next write of the page goes elsewhere and
  // the pinned version still reads the first image.
  EXPECT_FALSE(catalog_page_owned(f.db->catalog, shadow));
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 0, dbtest::make_row(f.table(), 302)).ok());
  EXPECT_NE(rowmap_get(*database_rowmap(*f.db, f.table_id).value, 0)->page, shadow);
  CatalogHolder view = pinned_catalog_view(f.db->catalog, pinned);
  std::vector<uint8_t> buffer = dbtest::page_buffer();
  ASSERT_TRUE(read_table_page(f.db->file, view, shadow, buffer).ok());
  const uint32_t stride = load_u32_le(kPage, buffer.data(), 2);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin() + 64));
  EXPECT_EQ(stride, first.size());
  unpin_catalog_version(f.db->catalog.pin_block, pinned);
}

TEST(SnapshotPins, RetiredFramesComeBackWhenTheLastPinGoes) {
  Fixture f(10);
  const uint64_t size_before = dbtest::file_bytes(f.path).size();
  // A page at the end of the file, committed, then freed while a reader
  // pins the version that still shows it.
  std::vector<uint8_t> image = dbtest::page_buffer();
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t i = 64; i < image.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    image[i] = static_cast<uint8_t>(x >> 32);
  }
  Outcome<uint32_t> added = catalog_add_page(f.db->file, f.db->header, f.db->catalog, image.data(), f.table_id,
                                             kPageKindData);
  ASSERT_TRUE(added.status.ok());
  ASSERT_EQ(cat_get(f.db->catalog, added.value)->size_class, 3);
  ASSERT_TRUE(commit_database(*f.db).ok());
  const uint64_t size_with_page = dbtest::file_bytes(f.path).size();
  ASSERT_EQ(size_with_page, size_before + kPage);
  {
    CatalogPin pin(f.db->catalog);
    catalog_set_page_owner(f.db->catalog, added.value, kPageKindFree, 0);
    ASSERT_TRUE(commit_database(*f.db).ok());
    EXPECT_EQ(count_kind(f.db->catalog, kPageKindRetired), 1u);
    ASSERT_TRUE(commit_database(*f.db).ok());
    EXPECT_EQ(count_kind(f.db->catalog, kPageKindRetired), 1u);  // still pinned
    EXPECT_EQ(dbtest::file_bytes(f.path).size(), size_with_page);
    CatalogHolder view = pinned_catalog_view(f.db->catalog, pin.version());
    std::vector<uint8_t> back = dbtest::page_buffer();
    ASSERT_TRUE(read_table_page(f.db->file, view, added.value, back).ok());
    EXPECT_EQ(back, image);
  }
  ASSERT_TRUE(commit_database(*f.db).ok());
  EXPECT_EQ(count_kind(f.db->catalog, kPageKindRetired), 0u);
  EXPECT_EQ(dbtest::file_bytes(f.path).size(), size_before);  // the file was cut back
  ScopedDatabase reopened;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &*reopened).ok());
  for (uint32_t i = 0; i < f.rows.size(); ++i) EXPECT_EQ(dbtest::read_row(*reopened, f.table_id, i), f.rows[i]);
}

TEST(SnapshotPins, AnotherRecordAtAnOlderStampKeepsRetiredFrames) {
  Fixture f(10);
  ScopedDatabase reader;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &*reader).ok());
  for (uint64_t row = 0; row < 10; ++row) {
    ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, row, dbtest::make_row(f.table(), 300 + row)).ok());
  }
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  EXPECT_GT(count_kind(f.db->catalog, kPageKindRetired), 0u);
  for (uint64_t row = 0; row < 10; ++row) EXPECT_EQ(dbtest::read_row(*reader, f.table_id, row), f.rows[row]);
  close_database(*reader);
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  EXPECT_EQ(count_kind(f.db->catalog, kPageKindRetired), 0u);
}

TEST(SnapshotPins, RefusedChunkCopyFailsTheCommitUntilTheRollback) {
  Fixture f;
  CatalogSnapshot snapshot;
  ASSERT_TRUE(open_catalog_snapshot(&snapshot, f.db->catalog, f.db->header, &f.db->schema).ok());
  {
    testing::ScopedMemoryLimit limit(64);
    CatalogEntry* entry = cat_mut(f.db->catalog, 3);
    EXPECT_TRUE(cat_is_scratch(f.db->catalog, entry));
  }
  EXPECT_EQ(f.db->catalog.failed, 1);
  CatalogSnapshot refused;
  EXPECT_EQ(open_catalog_snapshot(&refused, f.db->catalog, f.db->header, &f.db->schema).code, ErrorCode::out_of_memory);
  EXPECT_EQ(refused.active, 0);
  EXPECT_EQ(commit_database(*f.db).code, ErrorCode::out_of_memory);
  EXPECT_STREQ(thread_last_error().message,
               "out of memory while copying a page a reader holds: nothing was saved; roll back, and close "
               "cursors you no longer need");
  restore_catalog_snapshot(snapshot, f.db->catalog, &f.db->header, &f.db->schema);
  EXPECT_EQ(f.db->catalog.failed, 0);
  EXPECT_EQ(snapshot.active, 0);
  ASSERT_TRUE(dbtest::append_row(*f.db, f.table_id, dbtest::make_row(f.table(), 99), nullptr).ok());
  EXPECT_TRUE(dbtest::commit_all(*f.db).ok()) << thread_last_error().message;
}

TEST(SnapshotPins, RollbackRestoresRowMapsNextIdsAndSchema) {
  Fixture f(12);
  uint16_t kept_id = dbtest::add_table(*f.db, "kept", {{"n", 1}});
  ASSERT_TRUE(
      dbtest::append_row(*f.db, kept_id, dbtest::make_row(*schema_table_by_id(f.db->schema, kept_id), 1), nullptr)
          .ok());
  ASSERT_TRUE(dbtest::commit_all(*f.db, true).ok());
  schema_table_by_id(f.db->schema, f.table_id)->next_id = 17;
  const uint64_t schema_version = f.db->schema.version;
  const uint64_t stamp = f.db->header.commit_stamp;

  CatalogSnapshot snapshot;
  ASSERT_TRUE(open_catalog_snapshot(&snapshot, f.db->catalog, f.db->header, &f.db->schema).ok());
  ASSERT_TRUE(snapshot_copy_schema(snapshot, f.db->schema).ok());
  auto set = std::make_unique<VersionPinSet>();
  begin_snapshot(*f.db, *set);

  // The transaction: rows changed and added, a table created, one dropped,
  // a next id moved.
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 3, dbtest::make_row(f.table(), 333)).ok());
  ASSERT_TRUE(dbtest::append_row(*f.db, f.table_id, dbtest::make_row(f.table(), 444), nullptr).ok());
  uint16_t new_id = dbtest::add_table(*f.db, "newer", {{"n", 1}});
  ASSERT_TRUE(
      dbtest::append_row(*f.db, new_id, dbtest::make_row(*schema_table_by_id(f.db->schema, new_id), 5), nullptr).ok());
  EXPECT_EQ(set->count, 3u);  // the new table's empty map was pinned as it appeared
  ASSERT_TRUE(schema_remove_table(&f.db->schema, "kept").ok());
  database_forget_table(*f.db, kept_id);
  schema_table_by_id(f.db->schema, f.table_id)->next_id = 99;
  const uint64_t changed_version = f.db->schema.version;
  ASSERT_TRUE(save_changed_rowmaps(*f.db, nullptr).ok());

  restore_catalog_snapshot(snapshot, f.db->catalog, &f.db->header, &f.db->schema);
  restore_pinned_versions(*f.db, f.db->schema, *set);
  EXPECT_EQ(set->active, 0);
  EXPECT_EQ(f.db->recent_pins, nullptr);
  EXPECT_EQ(f.db->header.commit_stamp, stamp);
  EXPECT_GT(f.db->schema.version, changed_version);
  EXPECT_GT(f.db->schema.version, schema_version);
  EXPECT_EQ(schema_table_by_name(f.db->schema, "newer"), nullptr);
  ASSERT_NE(schema_table_by_name(f.db->schema, "kept"), nullptr);
  EXPECT_EQ(schema_table_by_id(f.db->schema, f.table_id)->next_id, 17u);
  EXPECT_EQ(dbtest::covered_rows(*f.db, f.table_id), 12u);
  EXPECT_EQ(dbtest::covered_rows(*f.db, kept_id), 1u);
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(dbtest::read_row(*f.db, f.table_id, i), f.rows[i]) << i;
  for (uint64_t i = 0; i < f.db->rowmaps.count; ++i) EXPECT_NE(f.db->rowmaps.table_ids[i], new_id);

  // The rolled-back view commits, and a reopen sees exactly it.
  ASSERT_TRUE(dbtest::append_row(*f.db, f.table_id, dbtest::make_row(f.table(), 555), nullptr).ok());
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok()) << thread_last_error().message;
  ScopedDatabase reopened;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &*reopened).ok());
  EXPECT_EQ(reopened->schema.table_count, 2);
  EXPECT_EQ(dbtest::covered_rows(*reopened, f.table_id), 13u);
  EXPECT_EQ(dbtest::read_row(*reopened, f.table_id, 3), f.rows[3]);
  EXPECT_EQ(dbtest::covered_rows(*reopened, kept_id), 1u);
  dbtest::expect_pages_sound(*reopened);
}

TEST(SnapshotPins, PinSetHoldsAtMost8192Tables) {
  auto set = std::make_unique<VersionPinSet>();
  TableRowMap rowmap;
  ASSERT_TRUE(new_table_rowmap(0, &rowmap).ok());
  for (uint32_t i = 0; i < kPinSetSlots + 5; ++i) pin_table_version(*set, static_cast<uint16_t>(i + 1), rowmap);
  EXPECT_EQ(set->count, kPinSetSlots);
  EXPECT_EQ(rowmap.version->pins, static_cast<int32_t>(kPinSetSlots));
  release_pin_set(nullptr, *set);
  EXPECT_EQ(rowmap.version->pins, 0);
  EXPECT_EQ(rowmap.version->refs.load(), 1);
  release_rowmap(rowmap);
}

// A rollback over more tables than the set keeps inline: every table's map
// goes back to its pinned version, the pins past the inline slots included;
// a set that cannot grow fails the map it left out, so that its commit is
// refused rather than its rollback losing the table's changes.
TEST(SnapshotPins, RollbackRestoresTablesPastTheInlineSlots) {
  Fixture f(3);
  std::vector<uint16_t> tables;
  for (uint32_t t = 0; t < 2 * kPinSetInlineSlots + 3; ++t) {
    const std::string name = "t" + std::to_string(t);
    const uint16_t id = dbtest::add_table(*f.db, name.c_str(), {{"n", 1}});
    for (uint32_t r = 0; r <= t % 3; ++r) {
      ASSERT_TRUE(
          dbtest::append_row(*f.db, id, dbtest::make_row(*schema_table_by_id(f.db->schema, id), r), nullptr).ok());
    }
    tables.push_back(id);
  }
  ASSERT_TRUE(dbtest::commit_all(*f.db, true).ok());
  CatalogSnapshot snapshot;
  ASSERT_TRUE(open_catalog_snapshot(&snapshot, f.db->catalog, f.db->header, &f.db->schema).ok());
  ASSERT_TRUE(snapshot_copy_schema(snapshot, f.db->schema).ok());
  auto set = std::make_unique<VersionPinSet>();
  begin_snapshot(*f.db, *set);
  EXPECT_GE(set->count, tables.size());
  for (uint16_t id : tables) {
    ASSERT_TRUE(
        dbtest::append_row(*f.db, id, dbtest::make_row(*schema_table_by_id(f.db->schema, id), 9), nullptr).ok());
  }
  restore_catalog_snapshot(snapshot, f.db->catalog, &f.db->header, &f.db->schema);
  restore_pinned_versions(*f.db, f.db->schema, *set);
  for (uint32_t t = 0; t < tables.size(); ++t) {
    EXPECT_EQ(dbtest::covered_rows(*f.db, tables[t]), t % 3 + 1) << "table " << t;
  }
  free_catalog_snapshot(snapshot);

  auto tight_set = std::make_unique<VersionPinSet>();
  {
    testing::ScopedMemoryLimit tight(16);
    begin_snapshot(*f.db, *tight_set);
  }
  EXPECT_EQ(tight_set->count, kPinSetInlineSlots);
  EXPECT_NE(f.db->catalog.failed, 0) << "a table was left out of the set";
  release_pin_set(&*f.db, *tight_set);
  f.db->catalog.failed = 0;
}

// A reader that opens while another record commits a catalog of two pages
// never mixes pages of two versions: the entries the writer moves together
// on both pages always agree.
TEST(SnapshotPins, OpensDuringCommitsNeverMixCatalogVersions) {
  Fixture f(10);
  uint32_t low = catalog_entry_count(f.db->catalog);
  while (catalog_entry_count(f.db->catalog) < 4200) {
    Outcome<uint32_t> entry = catalog_append_entry(f.db->header, f.db->catalog);
    ASSERT_TRUE(entry.status.ok());
    catalog_set_page_owner(f.db->catalog, entry.value, kPageKindFile, 0);
  }
  const uint32_t high = 4150;
  ASSERT_LT(low, kCatalogEntriesPerPage);
  ASSERT_TRUE(commit_database(*f.db).ok());
  ASSERT_EQ(f.db->header.catalog_pages, 2u);

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> commits{0};
  std::thread writer([&] {
    for (uint32_t n = 1; !stop.load(); ++n) {
      cat_mut(f.db->catalog, low)->rows = n;
      cat_mut(f.db->catalog, high)->rows = n;
      if (!dbtest::rewrite_row(*f.db, f.table_id, n % 10, dbtest::make_row(f.table(), n)).ok() ||
          !dbtest::commit_all(*f.db).ok()) {
        break;
      }
      commits.store(n);
    }
  });
  uint32_t opens = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    Database reader;
    Status status = open_database(f.path.c_str(), true, &reader);
    EXPECT_TRUE(status.ok()) << static_cast<int>(status.code);
    if (!status.ok()) break;
    EXPECT_EQ(cat_get(reader.catalog, low)->rows, cat_get(reader.catalog, high)->rows);
    dbtest::expect_pages_sound(reader);
    close_database(reader);
    ++opens;
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(commits.load(), 10u);
  EXPECT_GT(opens, 10u);
}

// ---- Two writers ------------------------------------------------------------------------

TEST(CommitConflict, CommitWithoutTheWriterByteIsRefusedBeforeAnyWrite) {
  Fixture f(5);
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 1, dbtest::make_row(f.table(), 99)).ok());
  ASSERT_TRUE(save_changed_rowmaps(*f.db, nullptr).ok());
  const std::vector<uint8_t> before = dbtest::file_bytes(f.path);
  ASSERT_EQ(f.db->file.writer_byte_held, 0);
  EXPECT_EQ(commit_catalog(f.db->file, f.db->header, f.db->catalog, lease_owner_for_process(getpid()), 0, nullptr, 0,
                           &f.db->schema, nullptr)
                .code,
            ErrorCode::internal_error);
  EXPECT_STREQ(thread_last_error().message, "commit without the writer byte");
  // The frames of the rewrite were written before; page 0 and the catalog copies were not touched.
  const std::vector<uint8_t> after = dbtest::file_bytes(f.path);
  ASSERT_GE(after.size(), 3 * kPage);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 3 * kPage, after.begin()));
}

// Two read-write records of one file, both loaded at the same stamp: the
// second commit must not write over the first one's rows.
TEST(CommitConflict, StaleViewIsRefusedAndTheFirstCommitSurvives) {
  Fixture f(0);
  ScopedDatabase second;
  ASSERT_TRUE(open_database(f.path.c_str(), false, &*second).ok());
  const uint64_t begin = second->header.commit_stamp;
  for (uint32_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(dbtest::append_row(*f.db, f.table_id, dbtest::make_row(f.table(), i), nullptr).ok());
  }
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  const std::vector<uint8_t> page0_before = dbtest::file_bytes(f.path);
  // Its page writes would land in frames the first commit's catalog uses.
  EXPECT_EQ(dbtest::append_row(*second, f.table_id, dbtest::make_row(f.table(), 500), nullptr).code,
            ErrorCode::transaction_conflict);
  EXPECT_EQ(dbtest::commit_all(*second).code, ErrorCode::transaction_conflict);
  EXPECT_EQ(second->header.commit_stamp, begin);
  const std::vector<uint8_t> page0_after = dbtest::file_bytes(f.path);
  EXPECT_EQ(page0_before, page0_after) << "the file was written";

  ScopedDatabase reopened;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &*reopened).ok());
  ASSERT_EQ(dbtest::covered_rows(*reopened, f.table_id), 30u);
  for (uint64_t row = 0; row < 30; ++row) {
    EXPECT_EQ(dbtest::read_row(*reopened, f.table_id, row), dbtest::make_row(f.table(), static_cast<uint32_t>(row)));
  }
  dbtest::expect_pages_sound(*reopened);
}

TEST(CommitConflict, SchemaChangedOnBothSidesIsRefused) {
  Fixture f(5);
  ScopedDatabase stale;
  ASSERT_TRUE(open_database(f.path.c_str(), false, &*stale).ok());
  const uint64_t begin = stale->header.commit_stamp;

  dbtest::add_table(*f.db, "theirs", {{"n", 1}});
  ASSERT_TRUE(dbtest::commit_all(*f.db, true).ok());

  dbtest::add_table(*stale, "ours", {{"n", 1}});
  EXPECT_EQ(write_schema_pages(*stale).code, ErrorCode::transaction_conflict);
  const uint16_t touched[] = {f.table_id};
  ASSERT_TRUE(try_lock_writer_byte(stale->file));
  EXPECT_EQ(commit_catalog(stale->file, stale->header, stale->catalog, lease_owner_for_process(getpid()), begin,
                           touched, 1, &stale->schema, nullptr)
                .code,
            ErrorCode::transaction_conflict);
  unlock_writer_byte(stale->file);
  EXPECT_EQ(stale->header.commit_stamp, begin);
  Outcome<WriterLease> lease = read_writer_lease(stale->file);
  ASSERT_TRUE(lease.status.ok());
  EXPECT_EQ(lease.value.kind, 0);  // never taken
}

// The stamp read under a held writer byte stands for the file only while the
// byte stays held: given up, another record commits, and the next check under
// the byte taken again reads the file; a record's own commit forgets it too.
TEST(CommitConflict, StampKeptUnderTheWriterByteIsDroppedWithTheByteAndByTheCommit) {
  Fixture f(0);
  ScopedDatabase second;
  ASSERT_TRUE(open_database(f.path.c_str(), false, &*second).ok());
  ASSERT_TRUE(try_lock_writer_byte(second->file));
  ASSERT_TRUE(check_view_current(second->file, second->header).ok());
  unlock_writer_byte(second->file);

  if (f.db->file.writer_byte_held == 0) {
    ASSERT_TRUE(try_lock_writer_byte(f.db->file));
  }
  ASSERT_TRUE(check_view_current(f.db->file, f.db->header).ok());
  const uint64_t before = f.db->header.commit_stamp;
  ASSERT_TRUE(dbtest::append_row(*f.db, f.table_id, dbtest::make_row(f.table(), 1), nullptr).ok());
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  ASSERT_NE(f.db->header.commit_stamp, before);
  if (f.db->file.writer_byte_held != 0) {
    Outcome<uint64_t> own = read_commit_stamp_held(f.db->file);
    ASSERT_TRUE(own.status.ok());
    EXPECT_EQ(own.value, f.db->header.commit_stamp);
    EXPECT_TRUE(check_view_current(f.db->file, f.db->header).ok());
    unlock_writer_byte(f.db->file);
  }

  ASSERT_TRUE(try_lock_writer_byte(second->file));
  EXPECT_EQ(check_view_current(second->file, second->header).code, ErrorCode::transaction_conflict);
  EXPECT_EQ(dbtest::append_row(*second, f.table_id, dbtest::make_row(f.table(), 2), nullptr).code,
            ErrorCode::transaction_conflict);
  Outcome<uint64_t> seen = read_commit_stamp_held(second->file);
  unlock_writer_byte(second->file);
  ASSERT_TRUE(seen.status.ok());
  EXPECT_EQ(seen.value, f.db->header.commit_stamp);
}

// Each process commits under a lease owner of its own: a live lease that
// another process took under the engine's old shared owner is not this
// process's.
TEST(CommitConflict, LeaseOfAnotherOwnerIsNotTakenForOurs) {
  Fixture f(5);
  ASSERT_TRUE(acquire_writer_lease(f.db->file, LeaseKind::commit, kLeaseOwnerEngine, 0).ok());
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 1, dbtest::make_row(f.table(), 99)).ok());
  EXPECT_EQ(dbtest::commit_all(*f.db).code, ErrorCode::busy);
  Outcome<WriterLease> lease = read_writer_lease(f.db->file);
  EXPECT_EQ(lease.value.owner, kLeaseOwnerEngine);  // left to its holder
}

// ---- The failed state ----------------------------------------------------------------------

TEST(CommitFailure, FailedSyncAfterTheFlipIsReportedAndRefusesUntilReopen) {
  Fixture f(5);
  f.rows[0] = dbtest::make_row(f.table(), 71);
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 0, f.rows[0]).ok());
  ASSERT_TRUE(save_changed_rowmaps(*f.db, nullptr).ok());
  platform::FileFaultPlan plan;
  plan.fail_sync = 2;  // the mark and the copy, then the one after the flip
  platform::file_fault_install(plan);
  Status status = commit_database(*f.db);
  platform::file_fault_clear();
  EXPECT_EQ(status.code, ErrorCode::io_error);
  EXPECT_EQ(f.db->commit_track.phase, CommitPhase::failed_after_flip);
  EXPECT_EQ(commit_database(*f.db).code, ErrorCode::io_error);
  EXPECT_NE(std::strstr(thread_last_error().message, "reopen"), nullptr);

  ASSERT_TRUE(reopen_database_record(*f.db, f.path.c_str()).ok());
  EXPECT_EQ(f.db->commit_track.phase, CommitPhase::idle);
  EXPECT_EQ(dbtest::read_row(*f.db, f.table_id, 0), f.rows[0]);  // the flip reached the file
  EXPECT_TRUE(commit_database(*f.db).ok());
}

// The ordinal (from 1) of the n-th header write (132 bytes at 0) of a plain
// commit of one rewritten row on a fresh fixture.
uint32_t header_write_ordinal(uint32_t n) {
  Fixture f(5);
  EXPECT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 0, dbtest::make_row(f.table(), 71)).ok());
  EXPECT_TRUE(save_changed_rowmaps(*f.db, nullptr).ok());
  filetest::PowerCutModel model;
  model.install();
  EXPECT_TRUE(commit_database(*f.db).ok());
  model.uninstall();
  std::vector<filetest::WritePlace> writes = model.writes();
  uint32_t seen = 0;
  for (uint32_t i = 0; i < writes.size(); ++i) {
    if (writes[i].offset == 0 && writes[i].length == page0::header_write_bytes && ++seen == n) return i + 1;
  }
  ADD_FAILURE() << "no header write " << n;
  return 0;
}

// The flip's write reports an error although its bytes landed, and the write
// that should put the old header back fails too: the file names the new
// catalog, so the commit must not be reported as failed before the flip (a
// rollback and repeat would write into frames the new catalog uses).
TEST(CommitFailure, FlipThatLandedWithAFailedRestoreIsFailedAfterTheFlip) {
  const uint32_t flip = header_write_ordinal(2);
  ASSERT_NE(flip, 0u);
  Fixture f(5);
  f.rows[0] = dbtest::make_row(f.table(), 71);
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 0, f.rows[0]).ok());
  ASSERT_TRUE(save_changed_rowmaps(*f.db, nullptr).ok());
  platform::FileFaultPlan plan;
  plan.short_write = flip;
  plan.short_write_bytes = page0::header_write_bytes;  // all of it lands, an error is reported
  plan.fail_write = flip + 1;                          // the restore
  platform::file_fault_install(plan);
  Status status = commit_database(*f.db);
  platform::file_fault_clear();
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(f.db->commit_track.phase, CommitPhase::failed_after_flip);
  EXPECT_FALSE(commit_database(*f.db).ok());  // refused until reopened

  ASSERT_TRUE(reopen_database_record(*f.db, f.path.c_str()).ok());
  EXPECT_EQ(dbtest::read_row(*f.db, f.table_id, 0), f.rows[0]);  // the flip is in the file
  dbtest::expect_pages_sound(*f.db);
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 1, dbtest::make_row(f.table(), 72)).ok());
  EXPECT_TRUE(dbtest::commit_all(*f.db).ok());
}

// The flip and the sync after it succeeded, so the commit has landed: a
// failed write of the cleared mark that is put back is no failure of the
// commit (a caller told otherwise would repeat it); one that cannot be put
// back leaves block B in doubt and is failed after the flip.
TEST(CommitFailure, AFailedClearOfTheMarkAfterTheLandingSync) {
  const uint32_t cleared = header_write_ordinal(3);
  ASSERT_NE(cleared, 0u);
  for (const bool restore_fails : {false, true}) {
    SCOPED_TRACE(restore_fails ? "restore fails" : "restore lands");
    Fixture f(5);
    f.rows[0] = dbtest::make_row(f.table(), 71);
    ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 0, f.rows[0]).ok());
    ASSERT_TRUE(save_changed_rowmaps(*f.db, nullptr).ok());
    platform::FileFaultPlan plan;
    plan.short_write = cleared;
    plan.short_write_bytes = 60;
    if (restore_fails) plan.fail_write = cleared + 1;
    platform::file_fault_install(plan);
    const Status status = commit_database(*f.db);
    platform::file_fault_clear();
    if (restore_fails) {
      EXPECT_FALSE(status.ok());
      EXPECT_EQ(f.db->commit_track.phase, CommitPhase::failed_after_flip);
    } else {
      EXPECT_TRUE(status.ok()) << static_cast<uint32_t>(status.code);
      EXPECT_EQ(dbtest::read_row(*f.db, f.table_id, 0), f.rows[0]);
    }
    {
      ScopedDatabase other;
      ASSERT_TRUE(open_database(f.path.c_str(), true, &*other).ok());
      EXPECT_EQ(dbtest::read_row(*other, f.table_id, 0), f.rows[0]);  // landed either way
    }
    if (!restore_fails) {
      ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 1, dbtest::make_row(f.table(), 72)).ok());
      EXPECT_TRUE(dbtest::commit_all(*f.db).ok());
      ScopedDatabase other;
      ASSERT_TRUE(open_database(f.path.c_str(), true, &*other).ok());
      EXPECT_EQ(dbtest::read_row(*other, f.table_id, 1), dbtest::make_row(f.table(), 72));
    }
  }
}

// A torn flip whose restore succeeds and is synced: the file names the old
// catalog again, the commit failed before the flip and a rollback and repeat
// land.
TEST(CommitFailure, TornFlipPutBackIsFailedBeforeTheFlip) {
  const uint32_t flip = header_write_ordinal(2);
  ASSERT_NE(flip, 0u);
  Fixture f(5);
  std::vector<uint8_t> changed = dbtest::make_row(f.table(), 71);
  CatalogSnapshot snapshot;
  ASSERT_TRUE(open_catalog_snapshot(&snapshot, f.db->catalog, f.db->header, &f.db->schema).ok());
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 0, changed).ok());
  ASSERT_TRUE(save_changed_rowmaps(*f.db, nullptr).ok());
  platform::FileFaultPlan plan;
  plan.short_write = flip;
  plan.short_write_bytes = 60;  // through block B
  platform::file_fault_install(plan);
  EXPECT_FALSE(commit_database(*f.db).ok());
  platform::file_fault_clear();
  EXPECT_EQ(f.db->commit_track.phase, CommitPhase::failed);
  {
    ScopedDatabase other;
    ASSERT_TRUE(open_database(f.path.c_str(), true, &*other).ok());
    EXPECT_EQ(dbtest::read_row(*other, f.table_id, 0), f.rows[0]);
  }
  restore_catalog_snapshot(snapshot, f.db->catalog, &f.db->header, &f.db->schema);
  ASSERT_TRUE(reload_database_rowmaps(*f.db).ok());
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 0, changed).ok());
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  ScopedDatabase other;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &*other).ok());
  EXPECT_EQ(dbtest::read_row(*other, f.table_id, 0), changed);
  dbtest::expect_pages_sound(*other);
}

TEST(CommitFailure, FailedCopyWriteLeavesTheOldCatalog) {
  Fixture f(5);
  std::vector<uint8_t> changed = dbtest::make_row(f.table(), 123);
  CatalogSnapshot snapshot;
  ASSERT_TRUE(open_catalog_snapshot(&snapshot, f.db->catalog, f.db->header, &f.db->schema).ok());
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 2, changed).ok());
  ASSERT_TRUE(save_changed_rowmaps(*f.db, nullptr).ok());
  platform::FileFaultPlan plan;
  plan.fail_sync = 1;  // the sync of the mark and the new copy
  platform::file_fault_install(plan);
  EXPECT_EQ(commit_database(*f.db).code, ErrorCode::io_error);
  platform::file_fault_clear();
  EXPECT_EQ(f.db->commit_track.phase, CommitPhase::failed);
  {
    ScopedDatabase other;
    ASSERT_TRUE(open_database(f.path.c_str(), true, &*other).ok());
    EXPECT_EQ(dbtest::read_row(*other, f.table_id, 2), f.rows[2]);
  }
  // The rollback is enough: the file still names the old copy.
  restore_catalog_snapshot(snapshot, f.db->catalog, &f.db->header, &f.db->schema);
  ASSERT_TRUE(reload_database_rowmaps(*f.db).ok());
  EXPECT_EQ(dbtest::read_row(*f.db, f.table_id, 2), f.rows[2]);
  ASSERT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 2, changed).ok());
  ASSERT_TRUE(dbtest::commit_all(*f.db).ok());
  ScopedDatabase other;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &*other).ok());
  EXPECT_EQ(dbtest::read_row(*other, f.table_id, 2), changed);
}

// After a failed sync of the new copy the cached bytes of that copy may
// never reach the disk; a retry that skipped blocks looking unchanged would
// flip to a copy the disk does not hold. The retry writes it whole.
TEST(CommitFailure, RetryAfterAFailedCopySyncWritesTheWholeCopy) {
  auto change_and_count = [](Fixture& f, bool fail_first) {
    std::vector<uint8_t> changed = dbtest::make_row(f.table(), 123);
    if (fail_first) {
      CatalogSnapshot snapshot;
      EXPECT_TRUE(open_catalog_snapshot(&snapshot, f.db->catalog, f.db->header, &f.db->schema).ok());
      EXPECT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 2, changed).ok());
      EXPECT_TRUE(save_changed_rowmaps(*f.db, nullptr).ok());
      platform::FileFaultPlan plan;
      plan.fail_sync = 1;  // the sync of the mark and the new copy
      platform::file_fault_install(plan);
      EXPECT_EQ(commit_database(*f.db).code, ErrorCode::io_error);
      platform::file_fault_clear();
      EXPECT_EQ(f.db->commit_track.copy_in_doubt, 1);
      restore_catalog_snapshot(snapshot, f.db->catalog, &f.db->header, &f.db->schema);
      EXPECT_TRUE(reload_database_rowmaps(*f.db).ok());
    }
    EXPECT_TRUE(dbtest::rewrite_row(*f.db, f.table_id, 2, changed).ok());
    EXPECT_TRUE(save_changed_rowmaps(*f.db, nullptr).ok());
    const FileHeader& h = f.db->header;
    const uint64_t copy_begin = uint64_t{h.current_copy == 1 ? h.catalog_copy_a : h.catalog_copy_b} * kCatalogPageBytes;
    const uint64_t copy_end = copy_begin + uint64_t{h.catalog_pages} * kCatalogPageBytes;
    filetest::PowerCutModel model;
    model.install();
    EXPECT_TRUE(commit_database(*f.db).ok());
    uint64_t copy_bytes = 0;
    for (const filetest::WritePlace& w : model.writes()) {
      if (w.offset >= copy_begin && w.offset < copy_end) copy_bytes += w.length;
    }
    model.uninstall();
    EXPECT_EQ(f.db->commit_track.copy_in_doubt, 0);
    ScopedDatabase other;
    EXPECT_TRUE(open_database(f.path.c_str(), true, &*other).ok());
    EXPECT_EQ(dbtest::read_row(*other, f.table_id, 2), changed);
    return std::make_pair(copy_bytes, copy_end - copy_begin);
  };
  Fixture plain(5);
  Fixture retried(5);
  const auto [plain_bytes, copy_size] = change_and_count(plain, false);
  const auto [retried_bytes, retried_copy_size] = change_and_count(retried, true);
  // A commit onto a copy it can trust writes the blocks that changed; the
  // retry writes every byte of the copy.
  EXPECT_GT(plain_bytes, 0u);
  EXPECT_LT(plain_bytes, copy_size);
  EXPECT_EQ(retried_bytes, retried_copy_size);
}

}  // namespace
}  // namespace zeq
