// Database create, open and close: the fresh file's layout checked against
// zlib's CRC-32 and liblz4's block decoder, the round trip of every column
// type through the page-write path, read-write and read-only opens, leases,
// and damaged files answering their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "db_test_support.h"
#include "storage/frames.h"
#include "storage/page_codec.h"

#include "support/oracles.h"
#if ZEQ_HAVE_ZLIB
#include <zlib.h>
#endif
#if ZEQ_HAVE_LZ4
#include <lz4.h>
#endif

namespace zeq {
namespace {

using dbtest::ScopedDatabase;
using dbtest::ScratchDir;

// Every offset below is built from this page size: page n of the file starts at n * kPage. A
// catalog copy page is 4095 records of 64 bytes, which end at 4095 * 64 = 262080, then a 64-byte
// trailer with its magic at 262080 and its CRC-32 at 262088. The tests write those two offsets as
// plain numbers, so a change to the page or record size has to be carried into them by hand.
constexpr uint64_t kPage = 262144;

// Checks one fresh file three ways: the header in memory after create, the raw bytes once the
// database is closed, and a second open. The inner scope matters, because the bytes are read only
// after the creating handle is gone.
TEST(CreateDatabase, FreshFileLayoutAfterItsOwnCommit) {
  ScratchDir dir;
  std::string path = dir.file("fresh.zeq");
  {
    ScopedDatabase db;
    ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
    EXPECT_EQ(db->open, 1);
    EXPECT_EQ(db->header.current_copy, 1);
    EXPECT_EQ(db->header.commit_stamp, 1u);
    // Four entries stand for pages 0 to 3, yet the file is three pages long. The schema page is
    // entry 3 and has no frame while the schema is empty, so it is catalogued without taking room
    // in the file.
    EXPECT_EQ(db->header.catalog_entries, 4u);
    EXPECT_EQ(db->header.commit_in_progress, 0);
    EXPECT_EQ(db->schema.table_count, 0);
  }
  std::vector<uint8_t> bytes = dbtest::file_bytes(path);
  ASSERT_EQ(bytes.size(), 3 * kPage);
  EXPECT_EQ(load_u8(bytes.size(), bytes.data(), page0::current_copy), 1);
  EXPECT_EQ(load_u64_le(bytes.size(), bytes.data(), page0::commit_stamp), 1u);
  EXPECT_EQ(load_u32_le(bytes.size(), bytes.data(), page0::catalog_entries), 4u);

  // The magic and the 1 after it are expected on both copies, although only one of them is
  // current: the copy left behind by the first commit is still a well-formed catalog page.
  for (uint64_t copy = 1; copy <= 2; ++copy) {
    const uint8_t* page = bytes.data() + copy * kPage;
    EXPECT_EQ(std::memcmp(page + 262080, "CATL", 4), 0) << copy;
    EXPECT_EQ(load_u32_le(kPage, page, 262084), 1u);
  }
  // Copy B is current: pages 0-2 are file pages, page 3 the schema page.
  const uint8_t* current = bytes.data() + 2 * kPage;
  // Byte 2 of each 64-byte record is the page kind, and the record's index is the page number.
  // Entry 3's kind is therefore read at 3 * 64 + 2 = 194.
  const uint8_t kinds[4] = {kPageKindFile, kPageKindFile, kPageKindFile, kPageKindSchema};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(current[i * 64 + 2], kinds[i]) << i;
  // The records after the fourth, from byte 256 up to the trailer, must be zero. ASSERT stops at
  // the first wrong byte, where EXPECT could report a quarter of a million of them.
  for (uint64_t i = 4 * 64; i < 262080; ++i) ASSERT_EQ(current[i], 0) << i;
  // Copy A still holds the catalog the file was made with: no entries.
  const uint8_t* old_copy = bytes.data() + kPage;
  for (uint64_t i = 0; i < 262080; ++i) ASSERT_EQ(old_copy[i], 0) << i;

  ScopedDatabase again;
  ASSERT_TRUE(open_database(path.c_str(), false, &*again).ok());
  // The stamp is still 1 after a read-write open, so opening alone does not count as a commit.
  EXPECT_EQ(again->header.commit_stamp, 1u);
  EXPECT_EQ(catalog_entry_count(again->catalog), 4u);
}

// Holds the stored CRCs against an outside implementation. If the project's own crc32 drifted from
// the standard one, a file written and checked by it would still agree with itself, and only this
// comparison would show the difference.
TEST(CreateDatabase, FreshFileChecksumsMatchZlib) {
#if !ZEQ_HAVE_ZLIB
  GTEST_SKIP() << testing::kNoZlib;
#else
  auto zlib_crc32 = [](const uint8_t* bytes, uint64_t length) {
    return static_cast<uint32_t>(::crc32(0L, bytes, static_cast<uInt>(length)));
  };
  ScratchDir dir;
  std::string path = dir.file("fresh.zeq");
  {
    ScopedDatabase db;
    ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
  }
  std::vector<uint8_t> bytes = dbtest::file_bytes(path);
  ASSERT_EQ(bytes.size(), 3 * kPage);
  // Block A is bytes 0 to 63 with its CRC right after it, and block B is the 60 bytes from 68 up
  // to 128. The four CRC bytes between the blocks are covered by neither sum, so each block can be
  // resealed on its own.
  EXPECT_EQ(load_u32_le(bytes.size(), bytes.data(), page0::crc_a), zlib_crc32(bytes.data(), 64));
  EXPECT_EQ(load_u32_le(bytes.size(), bytes.data(), page0::crc_b), zlib_crc32(bytes.data() + 68, 60));
  for (uint64_t copy = 1; copy <= 2; ++copy) {
    const uint8_t* page = bytes.data() + copy * kPage;
    // The sum stops at the trailer, so neither the trailer's magic nor the CRC field itself goes
    // into it.
    EXPECT_EQ(load_u32_le(kPage, page, 262088), zlib_crc32(page, 262080)) << copy;
  }
#endif
}

// The taken path holds 1000 bytes that are no database at all, so the refusal rests on the file
// being there and not on what is in it. The error has to name the path, the handle has to stay
// closed and the bytes have to be untouched.
TEST(CreateDatabase, NeverReplacesAnExistingFile) {
  ScratchDir dir;
  std::string path = dir.file("taken.zeq");
  std::vector<uint8_t> original(1000, 0x5A);
  dbtest::write_file_bytes(path, original);
  Database db;
  Status status = create_database(path.c_str(), &db);
  EXPECT_EQ(status.code, ErrorCode::already_exists);
  EXPECT_NE(std::strstr(thread_last_error().message, path.c_str()), nullptr);
  EXPECT_EQ(db.open, 0);
  EXPECT_EQ(dbtest::file_bytes(path), original);
}

// A table of every column type, rows written through the page-write path,
// committed, and read back byte for byte by read-write and read-only opens.
TEST(DatabaseRoundTrip, EveryColumnTypeSurvivesReopen) {
  ScratchDir dir;
  std::string path = dir.file("round.zeq");
  std::vector<std::vector<uint8_t>> rows;
  uint16_t table_id = 0;
  uint16_t other_id = 0;
  const uint32_t kRows = 300;  // wide rows: several data pages
  {
    ScopedDatabase db;
    ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
    // The type codes are 0, 1 and 3 to 17, which makes 17 columns and puts code 17 at index 16, as
    // the reopen checks. Code 2 is left out because an open refuses a column of that type, as a
    // later test shows.
    table_id = dbtest::add_table(*db, "every_type",
                                 {{"id", 1},
                                  {"owner_link", 0},
                                  {"flag", 3},
                                  {"t16", 4},
                                  {"t32", 5},
                                  {"t128", 6},
                                  {"t1024", 7},
                                  {"day", 8},
                                  {"clock", 9},
                                  {"stamp", 10},
                                  {"stamp_ms", 11},
                                  {"stamp_ns", 12},
                                  {"place", 13},
                                  {"payload", 14},
                                  {"v1", 15},
                                  {"v2", 16},
                                  {"v3", 17}});
    ASSERT_NE(table_id, 0);
    other_id = dbtest::add_table(*db, "small", {{"n", 1}});
    ASSERT_NE(other_id, 0);
    const TableRecord* table = schema_table_by_id(db->schema, table_id);
    for (uint32_t i = 0; i < kRows; ++i) {
      rows.push_back(dbtest::make_row(*table, i + 1));
      uint64_t number = 0;
      ASSERT_TRUE(dbtest::append_row(*db, table_id, rows.back(), &number).ok()) << i;
      // Row numbers start at zero and follow the order of the appends, while the content seeds
      // start at 1: row 0 is made from seed 1. The reads after the reopen rely on the row number
      // being the index into rows.
      ASSERT_EQ(number, i);
    }
    uint64_t ignored = 0;
    ASSERT_TRUE(
        dbtest::append_row(*db, other_id, dbtest::make_row(*schema_table_by_id(db->schema, other_id), 7), &ignored)
            .ok());
    // The true goes with a transaction that added tables. The second commit below only rewrites
    // rows and leaves it out.
    ASSERT_TRUE(dbtest::commit_all(*db, true).ok()) << thread_last_error().message;

    // A second transaction rewrites committed rows: the page moves to a shadow.
    rows[5] = dbtest::make_row(*table, 9005);
    // The expected copy in rows is replaced together with the stored row, so the reopen compares
    // against the second transaction. Rows 5 and 299 lie near opposite ends of the table; the rows
    // between them must come through unchanged.
    rows[kRows - 1] = dbtest::make_row(*table, 9999);
    ASSERT_TRUE(dbtest::rewrite_row(*db, table_id, 5, rows[5]).ok());
    ASSERT_TRUE(dbtest::rewrite_row(*db, table_id, kRows - 1, rows[kRows - 1]).ok());
    ASSERT_TRUE(dbtest::commit_all(*db).ok()) << thread_last_error().message;
    // The stamp goes up by one per commit: 1 from create, 2 from the commit that added the tables,
    // 3 from the rewrite.
    EXPECT_EQ(db->header.commit_stamp, 3u);
  }
  // Each mode gets its own handle, closed at the end of its round, so the read-only open looks at
  // what the read-write one left. Neither round writes rows, and both must see the same content.
  for (bool read_only : {false, true}) {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), read_only, &*db).ok()) << read_only;
    EXPECT_EQ(db->read_only, read_only ? 1 : 0);
    ASSERT_EQ(db->schema.table_count, 2);
    const TableRecord* table = schema_table_by_name(db->schema, "every_type");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->id, table_id);
    ASSERT_EQ(table->column_count, 17);
    EXPECT_EQ(table->columns[16].type, 17);
    EXPECT_EQ(table->rowmap_length, kRows);
    EXPECT_EQ(dbtest::covered_rows(*db, table_id), kRows);
    for (uint32_t i = 0; i < kRows; ++i) ASSERT_EQ(dbtest::read_row(*db, table_id, i), rows[i]) << i;
    EXPECT_EQ(dbtest::covered_rows(*db, other_id), 1u);
    dbtest::expect_pages_sound(*db);
    EXPECT_EQ(table_damage(*db, table_id), ErrorCode::none);
  }
}

TEST(DatabaseRoundTrip, StoredFramesAreStandardLz4Blocks) {
#if !ZEQ_HAVE_LZ4
  GTEST_SKIP() << testing::kNoLz4;
#else
  ScratchDir dir;
  std::string path = dir.file("lz4.zeq");
  ScopedDatabase db;
  ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
  uint16_t table_id = dbtest::add_table(*db, "notes", {{"n", 1}, {"text", 7}});
  const TableRecord* table = schema_table_by_id(db->schema, table_id);
  // A page full of similar rows (249 of 1,052 bytes fit): the page is
  // compressed. One with room for more would stay raw.
  for (uint32_t i = 0; i < 249; ++i) {
    // Seeds repeat with i % 3, so the page holds three distinct rows over and over and compresses
    // well. The page is as full as it gets: a 64-byte head and 249 * 1052 bytes of rows make
    // 262012, which leaves 132 bytes, too few for a 250th row.
    ASSERT_TRUE(dbtest::append_row(*db, table_id, dbtest::make_row(*table, i % 3), nullptr).ok());
  }
  ASSERT_TRUE(dbtest::commit_all(*db, true).ok());

  uint32_t* pages = nullptr;
  uint32_t count = 0;
  // The list is allocated by the call and belongs to the caller, hence the mem_free below. One
  // page is expected since the 249 rows were counted to fill exactly one.
  ASSERT_TRUE(catalog_list_pages(db->catalog.current, kPageKindData, table_id, &pages, &count).ok());
  ASSERT_EQ(count, 1u);
  // The page number and a copy of its entry are taken out before the list is freed; the frame's
  // position and the later page read need both.
  const uint32_t landed = pages[0];
  const CatalogEntry entry = *cat_get(db->catalog, landed);
  mem_free(pages);
  ASSERT_EQ(entry.compressed, 1);
  ASSERT_LT(entry.size_class, 3);
  std::vector<uint8_t> bytes = dbtest::file_bytes(path);
  uint64_t offset = frame_offset(entry.frame_page, entry.slot, entry.size_class);
  // The frame has to lie inside the bytes that were read, or the decoder below would be handed a
  // range past the end of the buffer.
  ASSERT_LE(offset + entry.stored_length, bytes.size());
  std::vector<uint8_t> content(kPage);
  // The raw frame goes straight to liblz4, past the project's own codec. The call returns the
  // decoded length or a negative number on a malformed block, so the one check for more than 64
  // rejects both a failure and a block that holds no more than the page head.
  int got = LZ4_decompress_safe(reinterpret_cast<const char*>(bytes.data() + offset),
                                reinterpret_cast<char*>(content.data()), static_cast<int>(entry.stored_length),
                                static_cast<int>(content.size()));
  ASSERT_GT(got, 64);

  // The block holds the head and the records transposed by the stride.
  std::vector<uint8_t> page = dbtest::page_buffer();
  // The same page through the ordinary read path gives the untransposed image to compare with. Its
  // used length and the entry's stride then give the number of records.
  ASSERT_TRUE(read_table_page(db->file, db->catalog, landed, page).ok());
  uint64_t used = page_used_length(page);
  uint32_t stride = entry.stride;
  ASSERT_EQ(stride, row_image_width(*table, nullptr, nullptr));
  uint64_t records = codec_record_count(used, stride);
  EXPECT_EQ(std::memcmp(content.data(), page.data(), 64), 0);
  for (uint64_t r = 0; r < records; ++r) {
    for (uint64_t j = 0; j < stride; ++j) {
      // Byte j of all records is stored together, so record r's byte j sits at 64 + j * records +
      // r. With 249 records, byte 1 of record 0 is at 64 + 249 = 313 in the block but at 65 in the
      // page. The 64-byte head stays as it is and is compared above.
      ASSERT_EQ(content[64 + j * records + r], page[64 + r * stride + j]) << r << " " << j;
    }
  }
#endif
}

// One sound file is damaged in one place at a time and opened in both modes. No CRC is made good
// again here, so the cases show that plain damage is noticed; values that are wrong under a right
// CRC have their own test below.
TEST(OpenDatabase, MissingFileAndDamagedHeaders) {
  ScratchDir dir;
  Database db;
  EXPECT_EQ(open_database(dir.file("none.zeq").c_str(), false, &db).code, ErrorCode::file_not_found);
  EXPECT_EQ(db.open, 0);

  std::string path = dir.file("header.zeq");
  {
    ScopedDatabase made;
    ASSERT_TRUE(create_database(path.c_str(), &*made).ok());
  }
  std::vector<uint8_t> good = dbtest::file_bytes(path);
  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t truncate_to;  // 0: keep the length
    ErrorCode expected;
  };
  // Offset 1 falls in the magic, 20 in block A (0 to 63) and 80 in block B (68 to 127). In page 2,
  // the current copy, 66 is the kind byte of record 1 and 262090 lies inside the stored CRC. Where
  // truncate_to is set the offset is not used.
  const Case cases[] = {
      {"magic", 1, 0, ErrorCode::not_zeq_file},
      {"block A", 20, 0, ErrorCode::corrupted},
      {"block B", 80, 0, ErrorCode::corrupted},
      {"current catalog copy", 2 * kPage + 66, 0, ErrorCode::corrupted},
      {"catalog trailer", 2 * kPage + 262090, 0, ErrorCode::corrupted},
      {"short page 0", kPage / 2, kPage / 2, ErrorCode::corrupted},  // damage, not a failing disk
      {"short catalog", 2 * kPage + 100, 2 * kPage + 100, ErrorCode::corrupted},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    if (c.truncate_to != 0) {
      bytes.resize(c.truncate_to);
    } else {
      // Flipping one bit always changes the byte, whatever it held, and a CRC-32 detects any
      // single flipped bit, so a case cannot pass by luck.
      bytes[c.offset] ^= 0x40;
    }
    dbtest::write_file_bytes(path, bytes);
    for (bool read_only : {false, true}) {
      Database damaged;
      EXPECT_EQ(open_database(path.c_str(), read_only, &damaged).code, c.expected) << c.what << " " << read_only;
      EXPECT_EQ(damaged.open, 0);
    }
  }
  // The other copy is not a fallback, but damage there does not matter.
  std::vector<uint8_t> bytes = good;
  // This is the same spot as in the current-copy case, one page earlier. A fresh file's current
  // copy is B on page 2, so page 1 is the copy that the open does not load.
  bytes[kPage + 66] ^= 0x40;
  dbtest::write_file_bytes(path, bytes);
  ScopedDatabase sound;
  EXPECT_TRUE(open_database(path.c_str(), true, &*sound).ok());
}

// A copy page built with its CRC carried across the zeros between its
// records and its trailer loads as committed, however the entries fall on the
// block boundaries, and a flipped bit in its records or trailer refuses the open.
TEST(OpenDatabase, CatalogPagesAreCheckedWhereverTheEntriesEnd) {
  ScratchDir dir;
  const std::string path = dir.file("entries.zeq");
  struct Case {
    // The counts sit on and beside the boundaries: 64 records end at byte 4096, and 256 end at
    // 16384, where the load's second read starts. 4095 fills one copy page, and 4100 puts five
    // records on a second one.
    uint32_t entries;
  } cases[] = {{4}, {63}, {64}, {65}, {255}, {256}, {257}, {2000}, {4031}, {4032}, {4033}, {4095}, {4100}};
  for (const Case& c : cases) {
    // The path is used again for each count, and create_database refuses a path that already
    // exists.
    std::filesystem::remove(path);
    // Compared packed: the in-memory entry has padding.
    auto packed = [](const CatalogEntry* entry) {
      std::vector<uint8_t> record(kCatalogRecordBytes);
      pack_catalog_entry(*entry, record.data());
      return record;
    };
    std::vector<std::vector<uint8_t>> committed;
    {
      ScopedDatabase made;
      ASSERT_TRUE(create_database(path.c_str(), &*made).ok());
      // Create leaves four entries, so the loop adds nothing for the case of 4 and tops up the
      // others to the exact count.
      while (catalog_entry_count(made->catalog) < c.entries) {
        Outcome<uint32_t> entry = catalog_append_entry(made->header, made->catalog);
        ASSERT_TRUE(entry.status.ok());
        // Retired frames carry stamps in low: every record differs from zero.
        catalog_set_page_owner(made->catalog, entry.value, kPageKindFile, 0);
        // The multiplication repeats one byte eight times. The factor runs from 1 to 251, so no
        // byte is zero and none carries into the next: entry 4 gives 5 and thus
        // 0x0505050505050505.
        cat_mut(made->catalog, entry.value)->low = 0x0101010101010101u * (entry.value % 251 + 1);
      }
      ASSERT_TRUE(dbtest::commit_all(*made).ok()) << c.entries;
      // Taken after the commit, so whatever the commit itself changed in the entries is part of
      // what the reopen is compared with.
      for (uint32_t e = 0; e < c.entries; ++e) committed.push_back(packed(cat_get(made->catalog, e)));
    }
    {
      ScopedDatabase loaded;
      ASSERT_TRUE(open_database(path.c_str(), true, &*loaded).ok()) << c.entries;
      ASSERT_EQ(catalog_entry_count(loaded->catalog), c.entries);
      for (uint32_t e = 0; e < c.entries; ++e) {
        ASSERT_EQ(packed(cat_get(loaded->catalog, e)), committed[e]) << c.entries << " entry " << e;
      }
    }
    const std::vector<uint8_t> good = dbtest::file_bytes(path);
    // A current_copy of 1 means copy B, anything else here copy A. The field it picks is a page
    // number, which is why each spot below multiplies it by kPage.
    const uint64_t first = good[page0::current_copy] == 1
                               ? load_u32_le(good.size(), good.data(), page0::catalog_copy_b)
                               : load_u32_le(good.size(), good.data(), page0::catalog_copy_a);
    const uint64_t on_first_page = c.entries < 4095 ? c.entries : 4095;
    // Which region a spot hits depends on the count. With 4 entries the records end at byte 256,
    // so 16384, 131071 and 262079 all lie in the zeros after them. A load that took those zeros
    // for granted and only carried the CRC across them would miss the flip; it has to look at the
    // bytes as well.
    const uint64_t spots[] = {
        first * kPage + 3,                              // the first record
        first * kPage + (on_first_page - 1) * 64 + 40,  // the last record of the page
        first * kPage + 262080 - 1,                     // the last byte before the trailer
        first * kPage + 16384,                          // where the load's second read starts
        first * kPage + 131071,                         // the middle of the page
        first * kPage + 262081,                         // the magic
        first * kPage + 262090,                         // the CRC
    };
    for (uint64_t at : spots) {
      std::vector<uint8_t> bytes = good;
      bytes[at] ^= 0x10;
      dbtest::write_file_bytes(path, bytes);
      Database damaged;
      EXPECT_EQ(open_database(path.c_str(), true, &damaged).code, ErrorCode::corrupted)
          << c.entries << " entries, byte " << at - first * kPage;
      EXPECT_EQ(damaged.open, 0);
    }
    if (c.entries > 4095) {
      std::vector<uint8_t> bytes = good;
      // The second page of a copy follows the first and carries its own trailer. With 4100 entries
      // its last record is index 4100 - 4095 - 1 = 4, so the flip lands at 4 * 64 + 40 = 296 of
      // that page. The first page stays sound, which shows that the open checks the second one
      // too.
      bytes[(first + 1) * kPage + (c.entries - 4095 - 1) * 64 + 40] ^= 0x10;
      dbtest::write_file_bytes(path, bytes);
      Database damaged;
      EXPECT_EQ(open_database(path.c_str(), true, &damaged).code, ErrorCode::corrupted) << "second page";
    }
  }
}

// A page's CRCs taken over its used part and carried across its zero tail
// are those of the whole page, wherever its last non-zero byte lies; the
// page-head stamp covers the body from byte 64.
TEST(CatalogChecks, PageCrcsOverTheUsedPartAreThoseOfTheWholePage) {
  // The offsets place the last non-zero byte, since that decides where the short sum stops and the
  // carry across zeros begins: nowhere, in the head only, at the first body byte, at the very end,
  // and around block edges.
  struct Case {
    const char* what;
    std::vector<uint64_t> set;  // offsets given a non-zero byte
  } cases[] = {
      {"all zero", {}},
      {"only the head", {0, 17, 63}},
      {"first body byte", {64}},
      {"a byte in the middle", {131071}},
      {"the last byte", {kPage - 1}},
      {"a block boundary", {4095, 4096}},
      {"one word short of a 64-byte block", {kPage - 65}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> page(kPage, 0);
    // The value runs from 1 to 251, never zero; a zero would quietly move the end of the used part
    // and turn the case into another one.
    for (uint64_t at : c.set) page[at] = static_cast<uint8_t>(at % 251 + 1);
    EXPECT_EQ(page_image_crc32(page.data()), zeq::crc32(page.data(), kPage)) << c.what;
    // Stamping writes into the head, so it works on a copy. The body from byte 64 is the same in
    // both, which lets the expected CRC-64 be taken from the unstamped page.
    std::vector<uint8_t> stamped = page;
    // The stamp puts the body's CRC-64 at byte 30 of the head and returns the used length. That
    // length must agree with page_used_length, since a caller may go on with the returned value
    // instead of scanning the page again.
    const uint64_t used = stamp_page_head(stamped.data(), 9, 4, kPageKindData);
    EXPECT_EQ(load_u64_le(kPage, stamped.data(), 30), zeq::crc64(page.data() + 64, kPage - 64)) << c.what;
    EXPECT_EQ(used, page_used_length(std::span<const uint8_t>(stamped.data(), kPage))) << c.what;
  }
  // A page without a zero tail: the last byte is 255 * 131 + 7 = 33412, which is 132 modulo 256.
  // There is nothing to carry across, so the sum has to run to the end.
  std::vector<uint8_t> full(kPage);
  for (uint64_t i = 0; i < kPage; ++i) full[i] = static_cast<uint8_t>(i * 131 + 7);
  EXPECT_EQ(page_image_crc32(full.data()), zeq::crc32(full.data(), kPage));
  for (uint64_t zeros : {uint64_t{0}, uint64_t{1}, uint64_t{8}, uint64_t{4096}, uint64_t{262079}}) {
    // The carry works on the raw register, which starts as all ones and is inverted only at the
    // end, as the comparison below does. A finished CRC passed in its place would give a wrong
    // result. With 0 zeros the register must come back unchanged.
    const uint64_t reg = crc64_update(~uint64_t{0}, 100, full.data());
    std::vector<uint8_t> bytes(full.begin(), full.begin() + 100);
    bytes.resize(100 + zeros, 0);
    EXPECT_EQ(~crc64_register_after_zeros(reg, zeros), zeq::crc64(bytes.data(), bytes.size())) << zeros;
  }
}

// The CRC carried across a run of zeros is the CRC of the zeros themselves.
TEST(CatalogChecks, CrcAcrossZerosMatchesZlib) {
#if !ZEQ_HAVE_ZLIB
  GTEST_SKIP() << testing::kNoZlib;
#else
  // The pairs cover an empty prefix, an empty run of zeros and both together. For {0, 0} the
  // register stays at all ones and its inverse is 0, the CRC-32 of no bytes. {0, 262080} is the
  // record area of a copy page without entries.
  struct Case {
    uint64_t prefix;
    uint64_t zeros;
  } cases[] = {{0, 0}, {0, 1}, {1, 0}, {5, 1}, {64, 3}, {4096, 4096}, {100, 254047}, {4096, 253952}, {0, 262080}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.prefix + c.zeros, 0);
    for (uint64_t i = 0; i < c.prefix; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint32_t expected = static_cast<uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
    const uint32_t reg = crc32_register_after_zeros(crc32_update(0xFFFFFFFFu, c.prefix, bytes.data()), c.zeros);
    EXPECT_EQ(~reg, expected) << c.prefix << " + " << c.zeros;
  }
#endif
}

// A file that holds no zeq magic is no zeq database, however short: only a
// file that begins with the magic can be a damaged one.
TEST(OpenDatabase, ForeignFilesAreNotZeqFiles) {
  ScratchDir dir;
  const std::string path = dir.file("foreign.zeq");
  auto text = [](const char* t) { return std::vector<uint8_t>(t, t + std::strlen(t)); };
  const std::vector<uint8_t> sqlite_magic = text("SQLite format 3");
  std::vector<uint8_t> sqlite(4096, 0);  // the NUL ending the SQLite magic, then its first page
  std::copy(sqlite_magic.begin(), sqlite_magic.end(), sqlite.begin());
  std::vector<uint8_t> magic(std::begin(kFileMagic), std::end(kFileMagic));
  // Longer than a page, so its length cannot be what gives it away; the open has to look at the
  // magic.
  std::vector<uint8_t> big_text(kPage + 100, 'x');
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ErrorCode expected;
  } cases[] = {
      {"zero bytes", {}, ErrorCode::not_zeq_file},
      {"a text file", text("id,name\n1,ann\n"), ErrorCode::not_zeq_file},
      {"an SQLite file", sqlite, ErrorCode::not_zeq_file},
      {"part of the magic", std::vector<uint8_t>(magic.begin(), magic.begin() + 5), ErrorCode::not_zeq_file},
      {"a text longer than a page", big_text, ErrorCode::not_zeq_file},
      {"the magic alone", magic, ErrorCode::corrupted},
  };
  for (const Case& c : cases) {
    dbtest::write_file_bytes(path, c.bytes);
    for (bool read_only : {false, true}) {
      Database db;
      EXPECT_EQ(open_database(path.c_str(), read_only, &db).code, c.expected) << c.what << " " << read_only;
      EXPECT_EQ(db.open, 0);
    }
    // Compared after both opens, the read-write one included: a path given by mistake must leave
    // somebody else's file as it was.
    EXPECT_EQ(dbtest::file_bytes(path), c.bytes) << c.what << ": the open wrote into the file";
  }
}

// Header fields and catalog entries whose CRCs are right but whose values
// cannot be: each is damage (70001), found before anything is sized by it.
TEST(OpenDatabase, ForgedHeaderFieldsAndEntriesAreDamageBeforeAllocation) {
  ScratchDir dir;
  std::string path = dir.file("forged.zeq");
  {
    ScopedDatabase made;
    ASSERT_TRUE(create_database(path.c_str(), &*made).ok());
    uint16_t t = dbtest::add_table(*made, "t", {{"n", 1}});
    ASSERT_TRUE(dbtest::append_row(*made, t, dbtest::make_row(*schema_table_by_id(made->schema, t), 1), nullptr).ok());
    ASSERT_TRUE(dbtest::commit_all(*made, true).ok());
  }
  const std::vector<uint8_t> good = dbtest::file_bytes(path);
  const uint32_t current = good[page0::current_copy] == 1
                               ? load_u32_le(good.size(), good.data(), page0::catalog_copy_b)
                               : load_u32_le(good.size(), good.data(), page0::catalog_copy_a);
  // Covers block B alone, bytes 68 to 127. A case that changes a field in block A would need that
  // block's CRC made good as well, or it would be refused for the CRC and not for the value.
  auto reseal_header = [](std::vector<uint8_t>& bytes) {
    store_u32_le(bytes.size(), bytes.data(), page0::crc_b, zeq::crc32(bytes.data() + 68, 60));
  };
  // The copy's page number is captured by value from the sound file, so it still points at the
  // right page when a case has changed the header.
  auto reseal_catalog = [current](std::vector<uint8_t>& bytes) {
    uint8_t* page = bytes.data() + uint64_t{current} * kPage;
    store_u32_le(kPage, page, 262088, zeq::crc32(page, 262080));
  };
  // The first entry with a frame, in the current copy.
  uint64_t framed = 0;
  // Zero doubles as "not found yet", which the ASSERT below relies on. An entry counts as framed
  // when byte 56 shifted right by two is not zero; the search ends with the first one.
  for (uint64_t e = 0; e < 4095 && framed == 0; ++e) {
    if ((good[uint64_t{current} * kPage + e * 64 + 56] >> 2) != 0) framed = e;
  }
  ASSERT_NE(framed, 0u);
  const uint64_t record = uint64_t{current} * kPage + framed * 64;

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> forge;
  };
  const Case cases[] = {
      {"a forged entry count and copy size",
       [&](auto& b) {
         // The two numbers agree with each other: 16000 pages hold 16000 * 4095 = 65520000
         // entries, more than the 60000000 claimed. Only the size of the file speaks against them.
         // Taken at their word, the records would need 60000000 * 64 bytes, about 3.8 GB.
         store_u32_le(b.size(), b.data(), page0::catalog_pages, 16000);
         store_u32_le(b.size(), b.data(), page0::catalog_entries, 60000000);
         reseal_header(b);
       }},
      {"both copies at one place",
       [&](auto& b) {
         store_u32_le(b.size(), b.data(), page0::catalog_copy_a, current);
         store_u32_le(b.size(), b.data(), page0::catalog_copy_b, current);
         reseal_header(b);
       }},
      {"a copy on page 0",
       [&](auto& b) {
         // The choice picks the copy that is not current. The open does not need it for reading,
         // but the next commit writes there, and a copy on page 0 would put the catalog over the
         // header.
         store_u32_le(b.size(), b.data(), b[page0::current_copy] == 1 ? page0::catalog_copy_a : page0::catalog_copy_b,
                      0);
         reseal_header(b);
       }},
      {"the current copy past the end",
       [&](auto& b) {
         store_u32_le(b.size(), b.data(), b[page0::current_copy] == 1 ? page0::catalog_copy_b : page0::catalog_copy_a,
                      100000);
         reseal_header(b);
       }},
      {"the other copy far past the end",
       [&](auto& b) {
         store_u32_le(b.size(), b.data(), b[page0::current_copy] == 1 ? page0::catalog_copy_a : page0::catalog_copy_b,
                      0xFFFF0000u);
         reseal_header(b);
       }},
      {"a current-copy byte of 2",
       [&](auto& b) {
         b[page0::current_copy] = 2;
         reseal_header(b);
       }},
      {"a frame far past the end",
       [&](auto& b) {
         // Together with the next line this fills bytes 51 to 55 of the record, little-endian
         // 0xFFFFFFFFF0, so the frame's place is far beyond the file and also near the top of its
         // range, where arithmetic on it could wrap.
         store_u32_le(b.size(), b.data(), record + 51, 0xFFFFFFF0u);
         b[record + 55] = 0xFF;
         reseal_catalog(b);
       }},
      {"a stored length past its class",
       [&](auto& b) {
         b[record + 60] = 0xFF;
         reseal_catalog(b);
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.forge(bytes);
    dbtest::write_file_bytes(path, bytes);
    for (bool read_only : {false, true}) {
      const uint64_t used_before = memory_budget().in_use.load();
      // The peak is pulled down to what is in use now, so peak minus used_before is what this one
      // open took at its highest. The bound of 16 << 20 is 16 MiB, far below what the claimed
      // entry count would ask for.
      memory_budget().peak.store(used_before);
      // A damaged header is normally read again in case a writer is still finishing it. With
      // retries at 0 each case fails at once. The old value is put back right after the open
      // because the setting outlives this test.
      const uint32_t retries = set_open_retries(0);
      Database damaged;
      EXPECT_EQ(open_database(path.c_str(), read_only, &damaged).code, ErrorCode::corrupted) << c.what;
      set_open_retries(retries);
      EXPECT_EQ(damaged.open, 0);
      EXPECT_LT(memory_budget().peak.load() - used_before, uint64_t{16} << 20) << c.what << ": sized by the forgery";
      close_database(damaged);
    }
  }
}

// The schema page's entry vouches for the page's bytes whether or not the
// page has a frame: a fresh file's schema page has none and reads as zeros,
// which a CRC in its entry must still match; a framed one is held to its CRC.
TEST(OpenDatabase, SchemaPageCrcIsHeldWithAndWithoutAFrame) {
  ScratchDir dir;
  const std::string fresh_path = dir.file("fresh.zeq");
  const std::string framed_path = dir.file("framed.zeq");
  {
    ScopedDatabase made;
    ASSERT_TRUE(create_database(fresh_path.c_str(), &*made).ok());
  }
  {
    ScopedDatabase made;
    ASSERT_TRUE(create_database(framed_path.c_str(), &*made).ok());
    ASSERT_NE(dbtest::add_table(*made, "t", {{"n", 1}}), 0);
    ASSERT_TRUE(dbtest::commit_all(*made, true).ok());
  }
  std::vector<uint8_t> zeros(kPage, 0);
  // This is not zero, since a CRC-32 covers the length of a run of zeros too. It can therefore be
  // told apart from an entry whose CRC field was never filled in, which is 0.
  const uint32_t zero_page_crc = zeq::crc32(zeros.data(), kPage);
  // Sets the CRC of the current copy's schema-page entry and reseals the copy.
  auto with_schema_crc = [](std::vector<uint8_t> bytes, bool want_frame, uint32_t crc) {
    const uint32_t current = bytes[page0::current_copy] == 1
                                 ? load_u32_le(bytes.size(), bytes.data(), page0::catalog_copy_b)
                                 : load_u32_le(bytes.size(), bytes.data(), page0::catalog_copy_a);
    const uint32_t schema_page = load_u32_le(bytes.size(), bytes.data(), page0::schema_page);
    uint8_t* page = bytes.data() + uint64_t{current} * kPage;
    uint8_t* record = page + uint64_t{schema_page} * kCatalogRecordBytes;
    EXPECT_EQ(record[catalog_record::kind], kPageKindSchema);
    // Guards the set-up: if a fresh schema page ever had a frame, the cases named "no frame" would
    // still run but would test something else.
    EXPECT_EQ((record[catalog_record::slot_class] >> 2) != 0, want_frame);
    // Order matters: the entry's CRC lies inside the 262080 bytes that the copy's own CRC covers,
    // so the copy is resealed after the entry has changed. Otherwise the open would stop at the
    // catalog and never reach the schema page.
    store_u32_le(kCatalogRecordBytes, record, catalog_record::crc, crc);
    store_u32_le(kPage, page, 262088, zeq::crc32(page, 262080));
    return bytes;
  };
  const std::vector<uint8_t> fresh = dbtest::file_bytes(fresh_path);
  const std::vector<uint8_t> framed = dbtest::file_bytes(framed_path);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ErrorCode expected;
  };
  // Without a frame, a CRC of 0 passes as none recorded, and any other value must be that of a
  // zero page. The last case reuses the zero page's CRC on a page that holds a table, so it cannot
  // match.
  const Case cases[] = {
      {"no frame, no CRC", with_schema_crc(fresh, false, 0), ErrorCode::none},
      {"no frame, the CRC of a zero page", with_schema_crc(fresh, false, zero_page_crc), ErrorCode::none},
      {"no frame, another CRC", with_schema_crc(fresh, false, zero_page_crc ^ 1), ErrorCode::corrupted},
      {"a frame, its own CRC", framed, ErrorCode::none},
      {"a frame, a CRC of other bytes", with_schema_crc(framed, true, zero_page_crc), ErrorCode::corrupted},
  };
  const std::string path = dir.file("forged.zeq");
  for (const Case& c : cases) {
    dbtest::write_file_bytes(path, c.bytes);
    for (bool read_only : {false, true}) {
      const uint32_t retries = set_open_retries(0);
      Database db;
      EXPECT_EQ(open_database(path.c_str(), read_only, &db).code, c.expected) << c.what << " " << read_only;
      set_open_retries(retries);
      EXPECT_EQ(db.open, c.expected == ErrorCode::none ? 1 : 0) << c.what;
      close_database(db);
    }
  }
}

// The usual schema page (one frame, stored without compression) is read as
// its stored bytes with zeros after them: whatever the schema, the open holds
// what decoding the whole page gives, and a schema too long for that read
// (or a page changed behind its CRC) is decided by the whole-page read.
TEST(OpenDatabase, SchemaReadFromItsStoredBytesIsTheWholePagesSchema) {
  ScratchDir dir;
  const std::string path = dir.file("schema.zeq");
  struct Case {
    const char* what;
    uint32_t tables;
    uint32_t columns;  // per table
    uint32_t categories;
    bool compression = false;  // off: the page is stored as its bytes
  };
  const Case cases[] = {
      {"one table, one column", 1, 1, 0},
      {"a few tables", 5, 7, 0},
      {"with categories", 3, 2, 4},
      {"one column short of a block", 9, 11, 0},
      {"longer than the short read takes", 11, 64, 0},
      {"compressed", 11, 64, 2, true},
  };
  // Turns a schema into its page bytes, so two schemas are compared whole with one comparison and
  // not field by field. The buffer starts as zeros, which keeps the part after the schema equal on
  // both sides.
  auto stored = [](const Schema& schema) {
    std::vector<uint8_t> bytes(schema_page_count(schema) * kPage, 0);
    EXPECT_TRUE(serialize_schema(bytes.data(), bytes.size(), schema).ok());
    return bytes;
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    {
      ScopedDatabase made;
      ASSERT_TRUE(create_database(path.c_str(), &*made).ok());
      if (!c.compression) {
        // The database is already open, so the choice is set in two places: in the header's flags,
        // and in the frame state that the running handle uses. Neither assignment changes the
        // other.
        made->header.feature_flags |= kFeatureCompressionOff;
        made->catalog.frames.compression_off = 1;
      }
      for (uint32_t t = 0; t < c.tables; ++t) {
        const std::string name = "t" + std::to_string(t);
        ASSERT_TRUE(schema_add_table(&made->schema, name.c_str(), kTableKindOrdinary, kIdRuleNone).status.ok());
        for (uint32_t k = 0; k < c.columns; ++k) {
          const std::string column = "c" + std::to_string(k);
          // Types 1 and 6 alternate, so a column read at the wrong index shows up as a wrong type
          // and not only as a wrong name.
          const uint8_t type = static_cast<uint8_t>(k % 2 == 0 ? 1 : 6);
          ASSERT_TRUE(schema_add_column(&made->schema, name.c_str(), column.c_str(), type).ok()) << c.what;
        }
      }
      for (uint32_t k = 0; k < c.categories; ++k) {
        const std::string name = "cat" + std::to_string(k);
        ASSERT_TRUE(schema_add_category(&made->schema, name.c_str(), name.size()).status.ok());
      }
      ASSERT_TRUE(dbtest::commit_all(*made, true).ok()) << c.what;
    }
    ScopedDatabase opened;
    ASSERT_TRUE(open_database(path.c_str(), true, &*opened).ok()) << c.what;
    ASSERT_EQ(opened->schema.table_count, c.tables) << c.what;
    const uint32_t page = opened->header.schema_page;
    std::vector<uint8_t> image(kPage, 0);
    // Reads the whole page in a second, independent way and decodes it; the open's schema has to
    // equal this one. The decoded schema belongs to the test and is freed after the comparison.
    ASSERT_TRUE(read_table_page(opened->file, opened->catalog, page, image.size(), image.data()).ok());
    Schema whole;
    ASSERT_TRUE(decode_schema(kPage, image.data(), &whole).ok()) << c.what;
    EXPECT_EQ(stored(opened->schema), stored(whole)) << c.what;
    EXPECT_EQ(opened->schema.category_count, c.categories) << c.what;
    schema_free(&whole);

    // A byte of the stored schema changed, its entry's CRC left: refused.
    const CatalogEntry entry = *cat_get(opened->catalog, page);
    if (!c.compression) {
      EXPECT_EQ(entry.compressed, 0) << c.what;
    }
    // The middle of the stored bytes is inside the content whatever its length. A spot in the
    // unused rest of the frame would not be covered by the stored length.
    const uint64_t at = frame_offset(entry.frame_page, entry.slot, entry.size_class) + entry.stored_length / 2;
    std::vector<uint8_t> bytes = dbtest::file_bytes(path);
    // Closed before the file is rewritten, so no open handle looks at the changed bytes. The scope
    // closes it once more at the end, which a closed database allows.
    close_database(*opened);
    bytes[at] ^= 0x01;
    dbtest::write_file_bytes(path, bytes);
    const uint32_t retries = set_open_retries(0);
    Database damaged;
    EXPECT_EQ(open_database(path.c_str(), true, &damaged).code, ErrorCode::corrupted) << c.what;
    set_open_retries(retries);
    close_database(damaged);
  }
}

// A growth that places the new current copy below the other one extends the
// file over the other run without a sync: a power cut may leave the file
// ending where that run starts, and the file must still open and commit.
TEST(OpenDatabase, OtherCopyAtTheEndOfAFileWhoseExtensionWasLost) {
  ScratchDir dir;
  std::string path = dir.file("grown.zeq");
  uint32_t current_end = 0;
  {
    ScopedDatabase db;
    ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
    ASSERT_NE(dbtest::add_table(*db, "t", {{"n", 1}}), 0);
    ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
    // Each commit moves to the other copy. Create ends on B, so the commit above ends on A, and
    // one more brings the file back to B. The growth has to start from B to write its larger copy
    // in the place of A.
    if (db->header.current_copy == 0) {
      ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
    }
    ASSERT_EQ(db->header.current_copy, 1);  // the growth writes copy A, below B
    // 4200 entries are more than the 4095 that one page holds, so the next commit needs two pages
    // per copy and has to place both runs anew.
    while (catalog_entry_count(db->catalog) < 4200) {
      Outcome<uint32_t> entry = catalog_append_entry(db->header, db->catalog);
      ASSERT_TRUE(entry.status.ok());
      catalog_set_page_owner(db->catalog, entry.value, kPageKindFile, 0);
    }
    ASSERT_TRUE(dbtest::commit_all(*db).ok());
    ASSERT_EQ(db->header.current_copy, 0);
    // Copy B must start exactly where A ends. That makes current_end the first page of B as well,
    // and cutting the file there removes B whole and leaves A whole.
    ASSERT_EQ(db->header.catalog_copy_b, db->header.catalog_copy_a + db->header.catalog_pages);
    current_end = db->header.catalog_copy_a + db->header.catalog_pages;
  }
  std::filesystem::resize_file(path, uint64_t{current_end} * kPage);
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
  const uint16_t t = schema_table_by_name(db->schema, "t")->id;
  // The open alone would not show much, since B is not current. This append leads to a commit that
  // has to write B again, past the present end of the file.
  ASSERT_TRUE(dbtest::append_row(*db, t, dbtest::make_row(*schema_table_by_id(db->schema, t), 1), nullptr).ok());
  ASSERT_TRUE(dbtest::commit_all(*db).ok());
  // Opened while the writer still has the file open, so the row is read back from the file and not
  // from the writer's memory.
  ScopedDatabase reader;
  ASSERT_TRUE(open_database(path.c_str(), true, &*reader).ok());
  EXPECT_EQ(dbtest::covered_rows(*reader, t), 1u);
}

// A header caught half-written looks the same as a damaged one, so the open reads again for a
// while before it answers. The second thread plays the writer that finishes 60 ms later; the open
// must still be trying by then.
TEST(OpenDatabase, RetriesUntilAWriterFinishesTheHeader) {
  ScratchDir dir;
  std::string path = dir.file("healing.zeq");
  {
    ScopedDatabase made;
    ASSERT_TRUE(create_database(path.c_str(), &*made).ok());
  }
  std::vector<uint8_t> good = dbtest::file_bytes(path);
  std::vector<uint8_t> torn = good;
  torn[90] ^= 1;  // block B's CRC no longer matches
  dbtest::write_file_bytes(path, torn);
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // "r+b" writes in place. "wb" would cut the file to nothing first, and the open could meet a
    // short file. The 132 bytes reach past the end of block B at 128 and its four CRC bytes, and
    // so cover the changed byte 90.
    FILE* file = std::fopen(path.c_str(), "r+b");
    std::fwrite(good.data(), 1, 132, file);
    std::fclose(file);
  });
  ScopedDatabase db;
  Status status = open_database(path.c_str(), true, &*db);
  // Joined before anything is checked, since a std::thread destroyed while still joinable ends the
  // whole process.
  finisher.join();
  EXPECT_TRUE(status.ok()) << static_cast<int>(status.code);
}

TEST(OpenDatabase, ReadOnlyLeavesTheLeaseReadWriteClearsIt) {
  ScratchDir dir;
  std::string path = dir.file("lease.zeq");
  {
    ScopedDatabase made;
    ASSERT_TRUE(create_database(path.c_str(), &*made).ok());
    // The lease is taken and then left: the handle closes without giving it back, as a writer that
    // died would leave the file.
    ASSERT_TRUE(acquire_writer_lease(made->file, LeaseKind::commit, 77, 0).ok());
  }
  {
    ScopedDatabase reader;
    ASSERT_TRUE(open_database(path.c_str(), true, &*reader).ok());
    // The owner is still 77, so a reader neither clears nor takes over a lease. Its handle refuses
    // a commit with read_only.
    Outcome<WriterLease> lease = read_writer_lease(reader->file);
    ASSERT_TRUE(lease.status.ok());
    EXPECT_EQ(lease.value.owner, 77u);
    EXPECT_EQ(commit_database(*reader).code, ErrorCode::read_only);
  }
  {
    ScopedDatabase writer;
    ASSERT_TRUE(open_database(path.c_str(), false, &*writer).ok());
    Outcome<WriterLease> lease = read_writer_lease(writer->file);
    ASSERT_TRUE(lease.status.ok());
    // Kind 0 is a free lease. The open has cleared the one left by owner 77, and the commit below
    // then goes through.
    EXPECT_EQ(lease.value.kind, 0);
    EXPECT_EQ(writer->file.writer_byte_held, 0);  // never kept past the open
    EXPECT_TRUE(commit_database(*writer).ok());
  }
  // With the lease free, a read-write open leaves the file unwritten.
  const std::vector<uint8_t> before = dbtest::file_bytes(path);
  // An empty plan makes nothing fail; it is installed for its write counter. The count is the
  // sharper check, since a write that put back the same bytes would pass the file comparison
  // below. It is read before the plan is cleared.
  platform::file_fault_install(platform::FileFaultPlan{});
  {
    ScopedDatabase writer;
    ASSERT_TRUE(open_database(path.c_str(), false, &*writer).ok());
  }
  EXPECT_EQ(platform::file_fault_counters().writes, 0u);
  platform::file_fault_clear();
  EXPECT_EQ(dbtest::file_bytes(path), before);
}

// Uses a plain Database, so the test itself decides when to close. The second close must find
// nothing left to release, and the calls after it answer wrong_state and do not touch a closed
// file.
TEST(OpenDatabase, CloseTwiceAndCommitAfterCloseAreHarmless) {
  ScratchDir dir;
  std::string path = dir.file("close.zeq");
  Database db;
  ASSERT_TRUE(create_database(path.c_str(), &db).ok());
  close_database(db);
  close_database(db);
  EXPECT_EQ(db.open, 0);
  EXPECT_EQ(commit_database(db).code, ErrorCode::wrong_state);
  EXPECT_EQ(write_schema_pages(db).code, ErrorCode::wrong_state);
}

// ---- Damaged schema and row-map pages -------------------------------------------------

TEST(OpenDatabase, SchemaWithAColumnTypeThisBuildDoesNotKnow) {
  ScratchDir dir;
  struct Case {
    uint8_t type;
    const char* text;
  };
  const Case cases[] = {{18, "a newer ZEQ wrote the file"}, {2, "decimal128"}, {255, "code 255"}};
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir.file("type" + std::to_string(n++) + ".zeq");
    {
      ScopedDatabase db;
      ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
      uint16_t id = dbtest::add_table(*db, "future", {{"a", 1}, {"b", 3}});
      ASSERT_NE(id, 0);
      // The type is changed in memory after the table was made with a known one, then written
      // through the normal schema and commit path. The page therefore has right checksums, and
      // only the type code can be the reason for refusing it.
      schema_table_by_id(db->schema, id)->columns[1].type = c.type;  // as a newer build would store it
      ASSERT_TRUE(write_schema_pages(*db).ok());
      ASSERT_TRUE(commit_database(*db).ok());
    }
    for (bool read_only : {false, true}) {
      Database db;
      // The message is kept per thread, and without this the text of an earlier round could
      // satisfy the searches below.
      clear_thread_last_error();
      EXPECT_EQ(open_database(path.c_str(), read_only, &db).code, ErrorCode::unsupported_column_type);
      EXPECT_NE(std::strstr(thread_last_error().message, c.text), nullptr) << thread_last_error().message;
      EXPECT_NE(std::strstr(thread_last_error().message, "future"), nullptr);
      EXPECT_EQ(db.open, 0);
    }
  }
}

// Damage to one table's row map must stay with that table: the open succeeds, the bad table
// answers corrupted, and the other one can be read and written.
TEST(OpenDatabase, ForgedRowMapPageDamagesOnlyItsTable) {
  ScratchDir dir;
  std::string path = dir.file("forged.zeq");
  uint16_t bad_id = 0;
  uint16_t good_id = 0;
  std::vector<uint8_t> good_row;
  {
    ScopedDatabase db;
    ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
    bad_id = dbtest::add_table(*db, "bad", {{"n", 1}});
    good_id = dbtest::add_table(*db, "good", {{"n", 1}});
    for (uint32_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(
          dbtest::append_row(*db, bad_id, dbtest::make_row(*schema_table_by_id(db->schema, bad_id), i), nullptr).ok());
    }
    good_row = dbtest::make_row(*schema_table_by_id(db->schema, good_id), 42);
    ASSERT_TRUE(dbtest::append_row(*db, good_id, good_row, nullptr).ok());
    ASSERT_TRUE(dbtest::commit_all(*db, true).ok());

    // The stored map of "bad" loses its tag, with sound checksums.
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(catalog_list_pages(db->catalog.current, kPageKindRowMap, bad_id, &pages, &count).ok());
    ASSERT_EQ(count, 1u);
    std::vector<uint8_t> image = dbtest::page_buffer();
    ASSERT_TRUE(read_table_page(db->file, db->catalog, pages[0], image).ok());
    // The changed image goes back through the ordinary page write, so its checksums fit the new
    // content. What refuses the page is the decoding of the map itself, not a CRC.
    image[0] ^= 0xFF;
    ASSERT_TRUE(shadow_write_page(db->file, db->header, db->catalog, pages[0], image.data()).status.ok());
    mem_free(pages);
    ASSERT_TRUE(commit_database(*db).ok());
  }
  // Read-write comes first and commits a row to the good table. The read-only round then opens the
  // file after that commit and must find the damage still reported and the ten rows still counted.
  for (bool read_only : {false, true}) {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), read_only, &*db).ok());
    EXPECT_EQ(table_damage(*db, bad_id), ErrorCode::corrupted);
    EXPECT_EQ(database_rowmap(*db, bad_id).status.code, ErrorCode::corrupted);
    EXPECT_EQ(dbtest::read_row(*db, good_id, 0), good_row);
    // The length is known without the map page, so a table whose map cannot be read still says how
    // many rows it has.
    EXPECT_EQ(schema_table_by_id(db->schema, bad_id)->rowmap_length, 10u);
    if (!read_only) {
      // A write elsewhere does not write the damaged table's map over its rows.
      ASSERT_TRUE(dbtest::append_row(*db, good_id, good_row, nullptr).ok());
      // Refused, and not treated as a table without a map. Starting again from an empty map would
      // give the new row number 0 and lose the way to the ten rows that are there.
      EXPECT_EQ(dbtest::append_row(*db, bad_id, good_row, nullptr).code, ErrorCode::corrupted);
      ASSERT_TRUE(dbtest::commit_all(*db).ok());
      EXPECT_EQ(schema_table_by_id(db->schema, bad_id)->rowmap_length, 10u);
    }
  }
}

// The counterpart of the test above: a table that never had a row has no row-map page either, and
// that absence must read as zero rows, not as damage.
TEST(OpenDatabase, NewTableWithoutRowMapPagesIsLegitimatelyEmpty) {
  ScratchDir dir;
  std::string path = dir.file("empty.zeq");
  uint16_t id = 0;
  {
    ScopedDatabase db;
    ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
    id = dbtest::add_table(*db, "fresh", {{"n", 1}});
    ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
  }
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
  EXPECT_EQ(table_damage(*db, id), ErrorCode::none);
  EXPECT_EQ(dbtest::covered_rows(*db, id), 0u);
}

}  // namespace
}  // namespace zeq
