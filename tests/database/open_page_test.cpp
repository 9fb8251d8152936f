// A data page that still has room for a row is stored raw, so that a commit
// of one more row changes only the page's head and tail: against the frame
// the page held two commits ago only those blocks are written. The commit
// that fills the page stores it compressed. Catalog copy pages whose entries
// did not change since the copy was last written are skipped, and the copies
// stay whole through failed commits. A power cut after any write of a
// run of such commits (or at a sync) reopens on the state before or after the
// commit that was cut, with every row of the acknowledged ones, and the file
// takes more commits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/memory.h"
#include "db_test_support.h"
#include "platform/file.h"
#include "storage/catalog_pages.h"
#include "storage/frames.h"
#include "storage/power_cut.h"
#include "storage/snapshot.h"

namespace zeq {
namespace {

using dbtest::ScopedDatabase;
using dbtest::ScratchDir;

// The table's data page with the highest number (the one appends go to).
CatalogEntry last_data_entry(Database& db, const char* name) {
  const TableRecord* table = schema_table_by_name(db.schema, name);
  EXPECT_NE(table, nullptr);
  if (table == nullptr) return CatalogEntry{};
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  EXPECT_TRUE(catalog_list_pages(db.catalog.current, kPageKindData, table->id, &pages, &count).ok());
  CatalogEntry out;
  if (count > 0) out = *cat_get(db.catalog, pages[count - 1]);
  mem_free(pages);
  return out;
}

// Bytes a commit of one row wrote into the data page's new frame.
struct OneRowCommit {
  uint64_t frame_bytes = 0;
  CatalogEntry entry;
};

OneRowCommit commit_one_row(Database& db, const char* name, uint32_t seed) {
  OneRowCommit out;
  filetest::PowerCutModel model;
  model.install();
  EXPECT_TRUE(dbtest::append_rows(db, name, 1, seed).ok());
  EXPECT_TRUE(dbtest::commit_all(db).ok()) << thread_last_error().message;
  const std::vector<filetest::WritePlace> writes = model.writes();
  model.uninstall();
  out.entry = last_data_entry(db, name);
  const uint64_t at = frame_offset(out.entry.frame_page, out.entry.slot, out.entry.size_class);
  for (const filetest::WritePlace& w : writes) {
    if (w.offset >= at && w.offset < at + out.entry.stored_length) out.frame_bytes += w.length;
  }
  return out;
}

// Rows of make_row(seed), seed from 1 on, of a table of a number and a
// 130-byte text: 1,680 fit a page, and 1,000 of them use 156,064 bytes of it.
void make_open_page_base(const std::string& path, uint32_t rows) {
  ScopedDatabase db;
  ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
  ASSERT_NE(dbtest::add_table(*db, "t", {{"n", 1}, {"s", 6}}), 0);
  ASSERT_TRUE(dbtest::append_rows(*db, "t", rows, 1).ok());
  ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
}

void expect_rows(Database& db, uint32_t count, const std::string& what) {
  const TableRecord* table = schema_table_by_name(db.schema, "t");
  ASSERT_NE(table, nullptr) << what;
  const std::vector<std::vector<uint8_t>> rows = dbtest::table_rows(db, table->id);
  ASSERT_EQ(rows.size(), count) << what;
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(rows[i], dbtest::make_row(*table, i + 1)) << what << ", row " << i;
  }
}

TEST(OpenPages, OneRowCommitsWriteOnlyTheHeadAndTailOfARawPage) {
  ScratchDir dir;
  const std::string path = dir.file("open.zeq");
  make_open_page_base(path, 1000);
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    for (uint32_t i = 0; i < 8; ++i) {
      const OneRowCommit commit = commit_one_row(*db, "t", 1001 + i);
      EXPECT_EQ(commit.entry.compressed, 0) << i;
      // Raw: up to the last non-zero byte of the last row.
      EXPECT_GT(commit.entry.stored_length, 64 + 156 * (1000 + i)) << i;
      EXPECT_LE(commit.entry.stored_length, 64 + 156 * (1001 + i)) << i;
      // From the third commit on the frame holds the page of two rows fewer:
      // the head's block and the blocks of those two rows differ.
      if (i >= 2) {
        EXPECT_LE(commit.frame_bytes, 3 * kCatalogWriteBlockBytes) << i;
      }
    }
  }
  ScopedDatabase reader;
  ASSERT_TRUE(open_database(path.c_str(), true, &*reader).ok());
  expect_rows(*reader, 1008, "after eight one-row commits");
  dbtest::expect_pages_sound(*reader);
}

// Table of cases: rows of a compressible table (a counter in a number column,
// 26 bytes a row, 10,080 a page) before a commit of one row, and whether the
// page is stored compressed after it.
TEST(OpenPages, TheCommitThatFillsAPageCompressesIt) {
  struct Case {
    uint32_t rows_before;
    bool compressed_after;
  };
  const Case cases[] = {
      {3000, false},   // 78 KiB used: room left, raw
      {10078, false},  // one row of room left after the commit
      {10079, true},   // the commit fills the page
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.file("fill.zeq");
    {
      ScopedDatabase db;
      ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
      ASSERT_NE(dbtest::add_table(*db, "t", {{"n", 1}}), 0);
      ASSERT_TRUE(dbtest::append_rows(*db, "t", c.rows_before, 1).ok());
      ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
      const OneRowCommit commit = commit_one_row(*db, "t", c.rows_before + 1);
      EXPECT_EQ(commit.entry.compressed != 0, c.compressed_after) << c.rows_before;
      if (c.compressed_after) {
        EXPECT_LE(commit.entry.stored_length, 65536u) << c.rows_before;
      }
    }
    ScopedDatabase reader;
    ASSERT_TRUE(open_database(path.c_str(), true, &*reader).ok());
    expect_rows(*reader, c.rows_before + 1, "rows before " + std::to_string(c.rows_before));
    dbtest::expect_pages_sound(*reader);
  }
}

// A run of one-row commits into the open page; row i holds make_row(i + 1).
constexpr uint32_t kBaseRows = 1000;
constexpr uint32_t kRunCommits = 4;

Status run_commit(Database& db, uint32_t k) {
  Status status = dbtest::append_rows(db, "t", 1, kBaseRows + 3 + k);
  return status.ok() ? dbtest::commit_all(db) : status;
}

TEST(OpenPages, APowerCutAfterAnyWriteOfOneRowCommitsLeavesOneState) {
  ScratchDir dir;
  const std::string base = dir.file("base.zeq");
  make_open_page_base(base, kBaseRows);
  {
    // Two more commits, so that the run's frames come back holding the page
    // a few rows shorter and get only their changed blocks.
    ScopedDatabase db;
    ASSERT_TRUE(open_database(base.c_str(), false, &*db).ok());
    for (uint32_t k = 0; k < 2; ++k) {
      ASSERT_TRUE(dbtest::append_rows(*db, "t", 1, kBaseRows + 1 + k).ok());
      ASSERT_TRUE(dbtest::commit_all(*db).ok());
    }
  }
  const uint32_t base_rows = kBaseRows + 2;
  uint32_t writes = 0;
  {
    const std::string path = dir.file("learn.zeq");
    std::filesystem::copy_file(base, path);
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    platform::file_fault_install(platform::FileFaultPlan{});
    for (uint32_t k = 0; k < kRunCommits; ++k) ASSERT_TRUE(run_commit(*db, k).ok());
    writes = platform::file_fault_counters().writes;
    platform::file_fault_clear();
  }
  ASSERT_GT(writes, kRunCommits * 4);
  const char* asked = std::getenv("ZEQ_POWER_CUT_SEEDS");
  const uint64_t seeds = asked != nullptr && std::atoi(asked) > 0 ? static_cast<uint64_t>(std::atoi(asked)) : 2;
  const std::string path = dir.file("cut.zeq");
  for (uint32_t cut_at = 1; cut_at <= writes + 1 && !::testing::Test::HasFailure(); ++cut_at) {
    for (uint64_t seed = 0; seed < seeds && !::testing::Test::HasFailure(); ++seed) {
      const std::string what = "cut at write " + std::to_string(cut_at) + ", seed " + std::to_string(seed);
      std::filesystem::remove(path);
      std::filesystem::copy_file(base, path);
      uint32_t acknowledged = 0;
      {
        filetest::PowerCutModel model;
        {
          ScopedDatabase db;
          ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok()) << what;
          platform::FileFaultPlan plan;
          plan.fail_write = cut_at;
          plan.sticky = true;
          model.install(plan);
          while (acknowledged < kRunCommits && run_commit(*db, acknowledged).ok()) ++acknowledged;
          model.uninstall();
        }
        model.cut(seed * 7919 + cut_at);
      }
      uint32_t landed = 0;
      {
        ScopedDatabase db;
        const Status status = open_database(path.c_str(), false, &*db);
        ASSERT_TRUE(status.ok()) << what << ": code " << static_cast<int>(status.code);
        const TableRecord* table = schema_table_by_name(db->schema, "t");
        ASSERT_NE(table, nullptr) << what;
        landed = static_cast<uint32_t>(dbtest::table_rows(*db, table->id).size());
        ASSERT_GE(landed, base_rows + acknowledged) << what;
        ASSERT_LE(landed, base_rows + acknowledged + 1) << what;
        expect_rows(*db, landed, what);
        dbtest::expect_pages_sound(*db);
        // The file takes more one-row commits, whose frames now come back
        // holding whatever the cut left in them.
        for (uint32_t k = 0; k < 3; ++k) {
          ASSERT_TRUE(dbtest::append_rows(*db, "t", 1, landed + 1 + k).ok()) << what;
          ASSERT_TRUE(dbtest::commit_all(*db).ok()) << what << ": " << thread_last_error().message;
        }
      }
      ScopedDatabase db;
      ASSERT_TRUE(open_database(path.c_str(), true, &*db).ok()) << what;
      expect_rows(*db, landed + 3, what + ", after three more commits");
      dbtest::expect_pages_sound(*db);
    }
  }
}

// A catalog of three copy pages (and a fourth, empty): one-row commits change
// the first page's entries, some also an entry of the second page, one fails
// at its first sync and is rolled back. The pages a commit leaves alone are
// skipped (a debug build checks each skipped page against what it would
// build); every change lands, and the reopened file reads whole.
TEST(CatalogCopySkips, UnchangedPagesAreSkippedAndBothCopiesStayWhole) {
  constexpr uint32_t kMarked = 6000;  // an entry of the second copy page
  ScratchDir dir;
  const std::string path = dir.file("skips.zeq");
  {
    ScopedDatabase db;
    ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
    ASSERT_NE(dbtest::add_table(*db, "t", {{"n", 1}, {"s", 6}}), 0);
    ASSERT_TRUE(dbtest::append_rows(*db, "t", 40, 1).ok());
    ASSERT_TRUE(dbtest::grow_catalog(*db, 9000).ok());
    ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
    ASSERT_EQ(db->header.catalog_pages, 4u);
  }
  uint32_t rows = 40;
  uint64_t mark = 0;
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    for (uint32_t k = 0; k < 12; ++k) {
      const bool touch_second = k % 3 == 1;
      const bool fail = k == 6;
      CatalogSnapshot snapshot;
      if (fail) {
        ASSERT_TRUE(open_catalog_snapshot(&snapshot, db->catalog, db->header, &db->schema).ok());
      }
      ASSERT_TRUE(dbtest::append_rows(*db, "t", 1, rows + 1).ok());
      if (touch_second) cat_mut(db->catalog, kMarked)->low = 100 + k;
      if (!fail) {
        ASSERT_TRUE(dbtest::commit_all(*db).ok()) << k << ": " << thread_last_error().message;
        ++rows;
        if (touch_second) mark = 100 + k;
        continue;
      }
      platform::FileFaultPlan plan;
      plan.fail_sync = 1;
      platform::file_fault_install(plan);
      const Status status = dbtest::commit_all(*db);
      platform::file_fault_clear();
      ASSERT_EQ(status.code, ErrorCode::io_error) << k;
      restore_catalog_snapshot(snapshot, db->catalog, &db->header, &db->schema);
      ASSERT_TRUE(reload_database_rowmaps(*db).ok());
    }
  }
  ScopedDatabase reader;
  ASSERT_TRUE(open_database(path.c_str(), true, &*reader).ok());
  expect_rows(*reader, rows, "after the commits");
  EXPECT_EQ(cat_get(reader->catalog, kMarked)->low, mark);
  dbtest::expect_pages_sound(*reader);
}

}  // namespace
}  // namespace zeq
