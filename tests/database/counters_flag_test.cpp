// The header bit that says the row maps carry their tables' counters: a
// reader that takes them from the table record alone must refuse such a
// file, so the bit lands with the first commit that relies on them, stays,
// and no other upper bit is read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "db_test_support.h"
#include "platform/file.h"
#include "storage/power_cut.h"

namespace zeq {
namespace {

using dbtest::append_rows;
using dbtest::ScopedDatabase;
using dbtest::ScratchDir;

uint64_t flags_on_disk(const std::string& path) {
  const std::vector<uint8_t> bytes = dbtest::file_bytes(path);
  return bytes.size() < kFilePageBytes ? 0 : load_u64_le(bytes.size(), bytes.data(), page0::feature_flags);
}

// Rewrites the flags at 48 with block A's CRC made good again, as a writer
// that knows the format would leave them.
void set_flags_on_disk(const std::string& path, uint64_t flags) {
  std::vector<uint8_t> bytes = dbtest::file_bytes(path);
  ASSERT_GE(bytes.size(), kFilePageBytes);
  store_u64_le(bytes.size(), bytes.data(), page0::feature_flags, flags);
  store_u32_le(bytes.size(), bytes.data(), page0::crc_a, crc32(bytes.data(), page0::crc_a));
  dbtest::write_file_bytes(path, bytes);
}

// A file as a writer of the table record alone leaves it: forty rows, the
// record holding their counters, no row-map entry carrying any, no bit.
void make_old_file(const std::string& path) {
  dbtest::make_forty_row_base(path, 1);
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
  schema_table_by_name(db->schema, "t")->next_id = 41;
  ASSERT_TRUE(write_schema_pages(*db).ok());
  for (uint32_t page = 0; page < catalog_entry_count(db->catalog); ++page) {
    if (cat_get(db->catalog, page)->kind != kPageKindRowMap) continue;
    std::memset(cat_mut(db->catalog, page)->summary, 0, sizeof(CatalogEntry::summary));
  }
  db->header.feature_flags &= ~kFeatureRowMapCounters;
  ASSERT_TRUE(commit_database(*db).ok());
}

TEST(CountersFlag, TheParserReadsBit32AndRefusesEveryOtherUpperBit) {
  FileHeader header = new_file_header(7, 1000);
  std::vector<uint8_t> page(kFilePageBytes);
  struct Case {
    uint64_t flags;
    ErrorCode code;
  };
  const Case cases[] = {
      {0, ErrorCode::none},
      {5, ErrorCode::none},
      {kFeatureRowMapCounters, ErrorCode::none},
      {kFeatureRowMapCounters | 5, ErrorCode::none},
      {uint64_t{1} << 33, ErrorCode::version_mismatch},
      {kFeatureRowMapCounters | uint64_t{1} << 33, ErrorCode::version_mismatch},
      {uint64_t{1} << 63, ErrorCode::version_mismatch},
  };
  for (const Case& c : cases) {
    header.feature_flags = c.flags;
    encode_file_header(header, page.data(), page.size());
    Outcome<FileHeader> parsed = parse_file_header(page.data(), page.size());
    EXPECT_EQ(parsed.status.code, c.code) << std::hex << c.flags;
    if (parsed.status.ok()) {
      EXPECT_EQ(parsed.value.feature_flags, c.flags);
    }
  }
}

TEST(CountersFlag, AnAppendSetsTheBitAndTheSettingsKeepIt) {
  ScratchDir dir;
  const std::string path = dir.file("a.zeq");
  {
    ScopedDatabase db;
    ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
    ASSERT_NE(dbtest::add_table(*db, "t", {{"n", 1}}), 0);
    ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
    EXPECT_EQ(flags_on_disk(path) & kFeatureRowMapCounters, 0u) << "no row, no counters";
    ASSERT_TRUE(append_rows(*db, "t", 3, 1).ok());
    ASSERT_TRUE(dbtest::commit_all(*db).ok());
    EXPECT_NE(flags_on_disk(path) & kFeatureRowMapCounters, 0u);
    // The page-0 settings rewrite the flags from the record and keep the bit.
    ASSERT_TRUE(store_page_compression(db->file, db->header, false).ok());
    EXPECT_EQ(flags_on_disk(path), kFeatureRowMapCounters | kFeatureCompressionOff);
    ASSERT_TRUE(store_feature_flags(db->file, db->header, 0).ok());
    EXPECT_EQ(flags_on_disk(path), kFeatureRowMapCounters);
    EXPECT_EQ(store_feature_flags(db->file, db->header, kFeatureRowMapCounters).code, ErrorCode::invalid_argument);
    EXPECT_EQ(store_feature_flags(db->file, db->header, uint64_t{1} << 40).code, ErrorCode::invalid_argument);
    EXPECT_EQ(flags_on_disk(path), kFeatureRowMapCounters);
  }
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), true, &*db).ok());
  EXPECT_EQ(db->header.feature_flags, kFeatureRowMapCounters);
  Outcome<uint64_t> read = read_feature_flags(db->file);
  ASSERT_TRUE(read.status.ok());
  EXPECT_EQ(read.value, kFeatureRowMapCounters);
}

TEST(CountersFlag, AnOldFileOpensByItsRecordAndItsFirstAppendSetsTheBit) {
  ScratchDir dir;
  const std::string path = dir.file("old.zeq");
  make_old_file(path);
  ASSERT_EQ(flags_on_disk(path) & kFeatureRowMapCounters, 0u);
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), true, &*db).ok());
    EXPECT_EQ(db->header.feature_flags & kFeatureRowMapCounters, 0u);
    EXPECT_EQ(schema_table_by_name(db->schema, "t")->rowmap_length, 40u);
  }
  EXPECT_EQ(flags_on_disk(path) & kFeatureRowMapCounters, 0u) << "a read leaves the file as it was";
  uint32_t schema_page = 0;
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    schema_page = db->header.schema_page;
    ASSERT_TRUE(append_rows(*db, "t", 2, 300).ok());
    schema_table_by_name(db->schema, "t")->next_id = 90;
    ASSERT_TRUE(dbtest::commit_all(*db).ok()) << thread_last_error().message;
    EXPECT_EQ(db->header.schema_page, schema_page) << "the counters ride with the row map";
  }
  EXPECT_NE(flags_on_disk(path) & kFeatureRowMapCounters, 0u);
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), true, &*db).ok());
  const TableRecord* t = schema_table_by_name(db->schema, "t");
  EXPECT_EQ(t->rowmap_length, 42u);
  EXPECT_EQ(t->next_id, 90u);
}

// What a reader that knows only the record meets is the mirror of a file
// with a bit this build does not know: both refuse with 80002. A file whose
// bit was cleared by hand still carries counters: this build reads them and
// its next commit puts the bit back.
TEST(CountersFlag, AClearedBitComesBackAndAnUnknownBitRefusesTheOpen) {
  ScratchDir dir;
  const std::string path = dir.file("c.zeq");
  dbtest::make_forty_row_base(path, 1);
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    ASSERT_TRUE(append_rows(*db, "t", 2, 100).ok());
    ASSERT_TRUE(dbtest::commit_all(*db).ok());
  }
  const uint64_t flags = flags_on_disk(path);
  ASSERT_NE(flags & kFeatureRowMapCounters, 0u);

  set_flags_on_disk(path, flags | uint64_t{1} << 33);
  {
    ScopedDatabase db;
    EXPECT_EQ(open_database(path.c_str(), true, &*db).code, ErrorCode::version_mismatch);
  }
  set_flags_on_disk(path, flags & ~kFeatureRowMapCounters);
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    EXPECT_EQ(schema_table_by_name(db->schema, "t")->rowmap_length, 42u);
    // A commit that stamps nothing still lands the bit.
    ASSERT_TRUE(commit_database(*db).ok());
  }
  EXPECT_NE(flags_on_disk(path) & kFeatureRowMapCounters, 0u);
}

struct CutState {
  std::vector<std::vector<uint8_t>> rows;
  uint64_t next_id = 0;
  uint64_t rowmap_length = 0;
  bool bit = false;
  bool operator==(const CutState&) const = default;
};

CutState cut_state(Database& db) {
  CutState out;
  const TableRecord* t = schema_table_by_name(db.schema, "t");
  if (t == nullptr) return out;
  out.rows = dbtest::table_rows(db, t->id);
  out.next_id = t->next_id;
  out.rowmap_length = t->rowmap_length;
  out.bit = (db.header.feature_flags & kFeatureRowMapCounters) != 0;
  return out;
}

Status first_append(Database& db) {
  Status status = append_rows(db, "t", 2, 500);
  if (status.ok()) schema_table_by_name(db.schema, "t")->next_id = 77;
  return status.ok() ? dbtest::commit_all(db) : status;
}

// A cut at every write and every sync of an old file's first append leaves
// either the old file (no bit, the record's counters) or the new one (the
// bit, the carried counters); the file on disk agrees with what opened.
TEST(CountersFlag, APowerCutInTheFirstAppendLeavesTheOldOrTheNewState) {
  ScratchDir dir;
  const std::string base = dir.file("base.zeq");
  make_old_file(base);
  const auto known = dbtest::learn_commit(base, dir.file("learn.zeq"), cut_state, first_append, "first append: ");
  ASSERT_FALSE(known.before.bit);
  ASSERT_TRUE(known.after.bit);
  ASSERT_EQ(known.after.rowmap_length, 42u);
  ASSERT_EQ(known.after.next_id, 77u);
  ASSERT_GT(known.writes, 2u);
  uint32_t olds = 0;
  uint32_t news = 0;
  auto cut = [&](const platform::FileFaultPlan& plan, const std::string& what) {
    for (uint64_t seed = 1; seed <= 2; ++seed) {
      const std::string path = dir.file("cut.zeq");
      std::filesystem::remove(path);
      std::filesystem::copy_file(base, path);
      {
        filetest::PowerCutModel model;
        {
          ScopedDatabase db;
          ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok()) << what;
          model.install(plan);
          (void)first_append(*db);
          model.uninstall();
        }
        model.cut(seed * 7919 + known.writes);
      }
      const bool bit_on_disk = (flags_on_disk(path) & kFeatureRowMapCounters) != 0;
      ScopedDatabase db;
      bool saw_after = false;
      if (!dbtest::reopen_shows_one_state(db, path, known.before, known.after, cut_state, what, &saw_after)) return;
      EXPECT_EQ(bit_on_disk, saw_after) << what;
      (saw_after ? news : olds) += 1;
    }
  };
  for (uint32_t i = 1; i <= known.writes && !HasFailure(); ++i) {
    platform::FileFaultPlan plan;
    plan.fail_write = i;
    plan.sticky = true;
    cut(plan, "cut at write " + std::to_string(i));
  }
  for (uint32_t i = 1; i <= known.syncs && !HasFailure(); ++i) {
    platform::FileFaultPlan plan;
    plan.fail_sync = i;
    plan.sticky = true;
    cut(plan, "cut at sync " + std::to_string(i));
  }
  cut(platform::FileFaultPlan{}, "cut after the commit returned");
  EXPECT_GT(olds, 0u);
  EXPECT_GT(news, 0u);
}

}  // namespace
}  // namespace zeq
