// Writes of only the 4 KiB blocks that differ from what the file holds: the
// unnamed catalog copy, and frames inside the file (a row-map or schema page
// reused two commits later is mostly the same bytes). A power cut after any
// write of a commit, at the sync or after it leaves the state before or the
// state after, never a mix; the blocks that did land are compared again by
// the next commit; a damaged block of the copy the header does not name is
// never read; after a failed write or sync frames are written whole.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "storage/catalog_pages.h"
#include "db_test_support.h"
#include "platform/file.h"
#include "storage/frames.h"
#include "storage/snapshot.h"
#include "storage/power_cut.h"
#include "storage/shadow_commit.h"

namespace zeq {
namespace {

using dbtest::ScopedDatabase;
using dbtest::ScratchDir;

// File-owned entries far apart in the catalog, so that one commit changes
// blocks that no data page's entry shares.
constexpr uint32_t kFillerEntries = 600;
constexpr uint32_t kMarkedEntries[] = {70, 200, 330, 460, 590};

struct Print {
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint64_t> marks;
  bool operator==(const Print&) const = default;
};

Print print_of(Database& db) {
  Print out;
  const TableRecord* table = schema_table_by_name(db.schema, "t");
  if (table != nullptr) out.rows = dbtest::table_rows(db, table->id);
  for (uint32_t entry : kMarkedEntries) {
    out.marks.push_back(entry < catalog_entry_count(db.catalog) ? cat_get(db.catalog, entry)->low : ~uint64_t{0});
  }
  return out;
}

void make_base(const std::string& path) {
  ScopedDatabase db;
  ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
  ASSERT_NE(dbtest::add_table(*db, "t", {{"n", 1}, {"s", 6}}), 0);
  ASSERT_TRUE(dbtest::append_rows(*db, "t", 40, 1).ok());
  ASSERT_TRUE(dbtest::grow_catalog(*db, kFillerEntries).ok());
  ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
  // A second commit, so that the copy the next one writes holds a catalog.
  ASSERT_TRUE(dbtest::append_rows(*db, "t", 1, 500).ok());
  ASSERT_TRUE(dbtest::commit_all(*db).ok());
}

// Rows appended, and every marked entry changed: blocks apart from each
// other and from the data page's.
Status transaction(Database& db, uint64_t mark) {
  Status status = dbtest::append_rows(db, "t", 3, static_cast<uint32_t>(mark));
  for (uint32_t entry : kMarkedEntries) {
    if (!status.ok()) break;
    CatalogEntry* writable = cat_mut(db.catalog, entry);
    if (writable == nullptr) return status_of(ErrorCode::out_of_memory);
    writable->low = mark + entry;
  }
  return status.ok() ? dbtest::commit_all(db) : status;
}

struct CopyRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool holds(const filetest::WritePlace& w) const { return w.offset >= begin && w.offset < end; }
};

CopyRange unnamed_copy(const std::string& path) {
  ScopedDatabase db;
  EXPECT_TRUE(open_database(path.c_str(), true, &*db).ok());
  const uint32_t first = db->header.current_copy == 1 ? db->header.catalog_copy_a : db->header.catalog_copy_b;
  return {uint64_t{first} * kCatalogPageBytes, (uint64_t{first} + db->header.catalog_pages) * kCatalogPageBytes};
}

// The copy the header names reads back as the stored form of the loaded
// catalog, byte for byte: what a whole-copy write would have left.
void expect_named_copy_whole(const std::string& path, const std::string& what) {
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), true, &*db).ok()) << what;
  const uint32_t first = db->header.current_copy == 1 ? db->header.catalog_copy_b : db->header.catalog_copy_a;
  const std::vector<uint8_t> bytes = dbtest::file_bytes(path);
  std::vector<uint8_t> built(kCatalogPageBytes);
  for (uint32_t i = 0; i < db->header.catalog_pages; ++i) {
    build_catalog_page(db->catalog.current, i, built.data());
    const uint64_t at = (uint64_t{first} + i) * kCatalogPageBytes;
    ASSERT_LE(at + kCatalogPageBytes, bytes.size()) << what;
    EXPECT_EQ(std::memcmp(bytes.data() + at, built.data(), kCatalogPageBytes), 0) << what << ", page " << i;
  }
}

TEST(CatalogCopyBlocks, ACommitWritesOnlyTheBlocksThatDifferAndLeavesTheCopyWhole) {
  ScratchDir dir;
  const std::string path = dir.file("blocks.zeq");
  make_base(path);
  const CopyRange copy = unnamed_copy(path);
  const std::vector<uint8_t> before = dbtest::file_bytes(path);
  std::vector<filetest::WritePlace> writes;
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    filetest::PowerCutModel model;
    model.install();
    ASSERT_TRUE(transaction(*db, 9000).ok()) << thread_last_error().message;
    writes = model.writes();
    model.uninstall();
  }
  const std::vector<uint8_t> after = dbtest::file_bytes(path);
  ASSERT_GE(after.size(), copy.end);
  // The blocks written are exactly those whose bytes changed.
  std::vector<bool> written(kCatalogPageBytes / kCatalogWriteBlockBytes);
  uint64_t copy_bytes = 0;
  uint32_t runs = 0;
  for (const filetest::WritePlace& w : writes) {
    if (!copy.holds(w)) continue;
    ++runs;
    copy_bytes += w.length;
    EXPECT_EQ((w.offset - copy.begin) % kCatalogWriteBlockBytes, 0u);
    EXPECT_EQ(w.length % kCatalogWriteBlockBytes, 0u);
    for (uint64_t at = w.offset; at < w.offset + w.length; at += kCatalogWriteBlockBytes) {
      written[(at - copy.begin) / kCatalogWriteBlockBytes] = true;
    }
  }
  uint32_t changed_blocks = 0;
  for (uint64_t b = 0; b < written.size(); ++b) {
    const uint64_t at = copy.begin + b * kCatalogWriteBlockBytes;
    const bool changed = std::memcmp(before.data() + at, after.data() + at, kCatalogWriteBlockBytes) != 0;
    changed_blocks += changed ? 1 : 0;
    EXPECT_EQ(written[b], changed) << "block " << b;
  }
  // The marked entries' blocks and the trailer's at least, each apart.
  EXPECT_GE(runs, 6u);
  EXPECT_GE(changed_blocks, 6u);
  EXPECT_LT(copy_bytes, kCatalogPageBytes / 4);
  expect_named_copy_whole(path, "after the commit");
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), true, &*db).ok());
  EXPECT_EQ(print_of(*db).marks[0], 9000u + kMarkedEntries[0]);
  dbtest::expect_pages_sound(*db);
}

// A record that commits again and again compares each copy page with the
// bytes it last left there, not with a read: each commit must still leave the
// copy it names whole, both copies in turn, and a commit whose sync failed
// (what the copy holds on the disk is then unknown) must not be compared
// with those bytes afterwards. (Once the snapshot of the failed commit has
// pinned a generation, the retired entries carry it, which a load reads as 0:
// from then on the copies are checked by what they load, not byte for byte.)
TEST(CatalogCopyBlocks, CommitsThroughOneRecordLeaveEachNamedCopyWholeAcrossAFailedSync) {
  ScratchDir dir;
  const std::string path = dir.file("kept.zeq");
  make_base(path);
  uint64_t rows = 41;
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    for (uint32_t i = 0; i < 8; ++i) {
      const uint64_t mark = 20000 + 100 * i;
      if (i == 3) {
        CatalogSnapshot snapshot;
        ASSERT_TRUE(open_catalog_snapshot(&snapshot, db->catalog, db->header, &db->schema).ok());
        platform::FileFaultPlan plan;
        plan.fail_sync = 1;
        platform::file_fault_install(plan);
        const Status status = transaction(*db, mark);
        platform::file_fault_clear();
        EXPECT_EQ(status.code, ErrorCode::io_error);
        restore_catalog_snapshot(snapshot, db->catalog, &db->header, &db->schema);
        ASSERT_TRUE(reload_database_rowmaps(*db).ok());
        continue;
      }
      ASSERT_TRUE(transaction(*db, mark).ok()) << i << ": " << thread_last_error().message;
      rows += 3;
      if (i < 3) expect_named_copy_whole(path, "after commit " + std::to_string(i));
      ScopedDatabase reader;
      ASSERT_TRUE(open_database(path.c_str(), true, &*reader).ok()) << i;
      EXPECT_EQ(print_of(*reader).marks[0], mark + kMarkedEntries[0]) << i;
      EXPECT_EQ(print_of(*reader).rows.size(), rows) << i;
      dbtest::expect_pages_sound(*reader);
    }
  }
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), true, &*db).ok());
  dbtest::expect_pages_sound(*db);
}

// One cut: the transaction runs on a copy of the base until the plan stops
// the file, the model cuts with the seed, and the reopened file must show
// one state. Then the same transaction again, whose catalog equals what the
// cut commit may have left in part, and a reopen that must show it whole.
bool cut_and_recover(const ScratchDir& dir, const std::string& base, const Print& before, const Print& after,
                     const platform::FileFaultPlan& plan, uint64_t seed, const std::string& what) {
  const std::string path = dir.file("cut.zeq");
  std::filesystem::remove(path);
  std::filesystem::copy_file(base, path);
  {
    filetest::PowerCutModel model;
    {
      ScopedDatabase db;
      EXPECT_TRUE(open_database(path.c_str(), false, &*db).ok()) << what;
      model.install(plan);
      (void)transaction(*db, 9000);
      model.uninstall();
    }
    model.cut(seed);
  }
  bool saw_after = false;
  {
    ScopedDatabase db;
    if (!dbtest::reopen_shows_one_state(db, path, before, after, print_of, what, &saw_after)) return false;
    if (!saw_after) {
      EXPECT_TRUE(transaction(*db, 9000).ok()) << what << ": " << thread_last_error().message;
    }
  }
  expect_named_copy_whole(path, what);
  ScopedDatabase db;
  EXPECT_TRUE(open_database(path.c_str(), true, &*db).ok()) << what;
  EXPECT_TRUE(print_of(*db) == after) << what;
  dbtest::expect_pages_sound(*db);
  return saw_after;
}

TEST(CatalogCopyBlocks, APowerCutAfterAnyWriteOrAtTheSyncLeavesOneState) {
  ScratchDir dir;
  const std::string base = dir.file("base.zeq");
  make_base(base);
  const CopyRange copy = unnamed_copy(base);
  auto learned = dbtest::learn_commit(
      base, dir.file("learn.zeq"), print_of, [](Database& db) { return transaction(db, 9000); }, "learn: ");
  // The write ordinals of the copy's blocks, from a run without faults.
  std::vector<uint32_t> block_writes;
  {
    const std::string path = dir.file("places.zeq");
    std::filesystem::remove(path);
    std::filesystem::copy_file(base, path);
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    filetest::PowerCutModel model;
    model.install();
    ASSERT_TRUE(transaction(*db, 9000).ok());
    const std::vector<filetest::WritePlace> writes = model.writes();
    model.uninstall();
    for (uint32_t i = 0; i < writes.size(); ++i) {
      if (copy.holds(writes[i])) block_writes.push_back(i + 1);
    }
  }
  ASSERT_GE(block_writes.size(), 6u);
  std::vector<std::pair<platform::FileFaultPlan, std::string>> cuts;
  // Stopped at each write: the frames' blocks, the copy's, the headers.
  for (uint32_t at = 1; at <= learned.writes; ++at) {
    platform::FileFaultPlan plan;
    plan.fail_write = at;
    plan.sticky = true;
    cuts.emplace_back(plan, "cut at write " + std::to_string(at));
  }
  {
    platform::FileFaultPlan plan;
    plan.fail_sync = 1;  // the sync that makes the copy durable
    plan.sticky = true;
    cuts.emplace_back(plan, "cut at the copy's sync");
    platform::FileFaultPlan flip;
    flip.fail_write = block_writes.back() + 1;  // the flip, the first write after that sync
    flip.sticky = true;
    cuts.emplace_back(flip, "cut at the flip");
  }
  uint32_t old_states = 0;
  for (const auto& [plan, where] : cuts) {
    for (uint64_t seed = 0; seed < 4; ++seed) {
      const bool after = cut_and_recover(dir, base, learned.before, learned.after, plan, 7919 * seed + 13,
                                         where + ", seed " + std::to_string(seed));
      old_states += after ? 0 : 1;
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(old_states, 0u);
}

// Garbage in any block of the copy the header does not name changes nothing
// that is read; the next commit writes over the garbage, for it differs.
TEST(CatalogCopyBlocks, ADamagedBlockOfTheUnnamedCopyIsNeverRead) {
  ScratchDir dir;
  const std::string base = dir.file("base.zeq");
  make_base(base);
  const CopyRange copy = unnamed_copy(base);
  Print base_print;
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(base.c_str(), true, &*db).ok());
    base_print = print_of(*db);
  }
  const uint64_t blocks = (copy.end - copy.begin) / kCatalogWriteBlockBytes;
  // Blocks of records, one between the records and the trailer, the trailer's.
  for (uint64_t block : {uint64_t{0}, uint64_t{1}, uint64_t{5}, uint64_t{9}, blocks / 2, blocks - 1}) {
    const std::string what = "block " + std::to_string(block);
    const std::string path = dir.file("damaged.zeq");
    std::filesystem::remove(path);
    std::filesystem::copy_file(base, path);
    std::vector<uint8_t> bytes = dbtest::file_bytes(path);
    std::memset(bytes.data() + copy.begin + block * kCatalogWriteBlockBytes, 0xE7, kCatalogWriteBlockBytes);
    dbtest::write_file_bytes(path, bytes);
    for (bool read_only : {true, false}) {
      ScopedDatabase db;
      ASSERT_TRUE(open_database(path.c_str(), read_only, &*db).ok()) << what;
      EXPECT_TRUE(print_of(*db) == base_print) << what;
      dbtest::expect_pages_sound(*db);
    }
    Print after;
    {
      ScopedDatabase db;
      ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok()) << what;
      ASSERT_TRUE(transaction(*db, 4000).ok()) << what << ": " << thread_last_error().message;
      after = print_of(*db);
    }
    expect_named_copy_whole(path, what);
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), true, &*db).ok()) << what;
    EXPECT_TRUE(print_of(*db) == after) << what;
    dbtest::expect_pages_sound(*db);
  }
}

// A copy page of the unnamed copy that is whole by its own CRC but holds
// bytes between its records and its trailer (a longer catalog's page, or
// anything else): the next commit still leaves the named copy byte for byte
// what it builds.
TEST(CatalogCopyBlocks, AWholePageWithBytesPastItsRecordsIsRewrittenWhole) {
  ScratchDir dir;
  const std::string path = dir.file("between.zeq");
  make_base(path);
  const CopyRange copy = unnamed_copy(path);
  std::vector<uint8_t> bytes = dbtest::file_bytes(path);
  uint8_t* page = bytes.data() + copy.begin;
  ASSERT_TRUE(check_catalog_page(page).ok());
  std::memset(page + kCatalogPageBytes / 2, 0x5C, 3 * kCatalogWriteBlockBytes);
  store_u32_le(kCatalogPageBytes, page, kCatalogCrcOffset, crc32(page, kCatalogTrailerOffset));
  ASSERT_TRUE(check_catalog_page(page).ok());
  dbtest::write_file_bytes(path, bytes);
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    ASSERT_TRUE(transaction(*db, 4000).ok()) << thread_last_error().message;
  }
  expect_named_copy_whole(path, "after the commit");
}

// A writer keeps copy page 0 as it wrote it and patches that image at its
// next commit into the same copy. Another record's commit that wrote that
// copy and then failed at its sync (stamp unmoved, mark left set) must not be
// hidden behind the kept image: the commit after it leaves the named copy
// byte for byte what it builds, and nothing of the failed commit shows.
TEST(CatalogCopyBlocks, AnotherRecordsFailedCommitIsNotHiddenByTheKeptFirstPage) {
  ScratchDir dir;
  const std::string path = dir.file("kept.zeq");
  make_base(path);
  ScopedDatabase writer;
  ASSERT_TRUE(open_database(path.c_str(), false, &*writer).ok());
  // Two commits: each copy's first page is kept from here on.
  ASSERT_TRUE(transaction(*writer, 1000).ok()) << thread_last_error().message;
  ASSERT_TRUE(transaction(*writer, 2000).ok()) << thread_last_error().message;
  for (const CopyMarks& copy : writer->catalog.frames.copy_marks) ASSERT_NE(copy.first_image, nullptr);
  {
    ScopedDatabase other;
    ASSERT_TRUE(open_database(path.c_str(), false, &*other).ok());
    platform::FileFaultPlan plan;
    plan.target_fd = other->file.fd;
    plan.fail_sync = 1;  // the sync of the mark and the copy it wrote
    platform::file_fault_install(plan);
    // An entry in a block of its own: the writer's next commit changes
    // nothing there, so only a read back (or a forgotten image) finds it.
    constexpr uint32_t kOtherEntry = (kMarkedEntries[3] + kMarkedEntries[4]) / 2;
    static_assert(kOtherEntry * kCatalogRecordBytes / kCatalogWriteBlockBytes !=
                  kMarkedEntries[3] * kCatalogRecordBytes / kCatalogWriteBlockBytes);
    static_assert(kOtherEntry * kCatalogRecordBytes / kCatalogWriteBlockBytes !=
                  kMarkedEntries[4] * kCatalogRecordBytes / kCatalogWriteBlockBytes);
    ASSERT_EQ(cat_get(other->catalog, kOtherEntry)->kind, kPageKindFile);
    cat_mut(other->catalog, kOtherEntry)->low = 77777;
    EXPECT_EQ(transaction(*other, 7000).code, ErrorCode::io_error);
    platform::file_fault_clear();
  }
  // The writer's view is still current: the failed commit moved no stamp.
  ASSERT_TRUE(transaction(*writer, 3000).ok()) << thread_last_error().message;
  const Print after = print_of(*writer);
  expect_named_copy_whole(path, "after the writer's commit");
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), true, &*db).ok());
    EXPECT_TRUE(print_of(*db) == after);
    dbtest::expect_pages_sound(*db);
  }
  // And the writer's next commits, into either copy, stay whole too.
  for (uint64_t mark : {4000, 5000}) {
    ASSERT_TRUE(transaction(*writer, mark).ok()) << thread_last_error().message;
    expect_named_copy_whole(path, "commit " + std::to_string(mark));
  }
}

// The kept first page follows what the catalog loses as well as what it
// gains: entries cut from its end are zeroed in the copy the next commit
// writes.
TEST(CatalogCopyBlocks, AKeptFirstPageFollowsACatalogThatShrinks) {
  ScratchDir dir;
  const std::string path = dir.file("shrink.zeq");
  make_base(path);
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
  ASSERT_TRUE(transaction(*db, 1000).ok());
  ASSERT_TRUE(transaction(*db, 2000).ok());
  // Give up the filler entries past the marked ones and trim them away.
  for (uint32_t entry = kMarkedEntries[4] + 1; entry < catalog_entry_count(db->catalog); ++entry) {
    if (cat_get(db->catalog, entry)->kind != kPageKindFile) continue;
    catalog_set_page_owner(db->catalog, entry, kPageKindFree, 0);
    *cat_mut(db->catalog, entry) = CatalogEntry{};
  }
  ASSERT_TRUE(dbtest::commit_all(*db).ok()) << thread_last_error().message;
  ASSERT_TRUE(trim_unused_pages(db->file, db->header, db->catalog).ok());
  for (uint64_t mark : {3000, 4000, 5000}) {
    ASSERT_TRUE(transaction(*db, mark).ok()) << thread_last_error().message;
    expect_named_copy_whole(path, "commit " + std::to_string(mark));
  }
}

// Bytes a commit wrote into frames, and the stored lengths of the frames the
// new catalog names that this commit wrote.
struct FrameBytes {
  uint64_t written = 0;
  uint64_t images = 0;
};

FrameBytes append_and_commit(Database& db, uint32_t seed, std::initializer_list<const char*> tables = {"t"}) {
  FrameBytes out;
  filetest::PowerCutModel model;
  model.install();
  for (const char* table : tables) EXPECT_TRUE(dbtest::append_rows(db, table, 1, seed).ok());
  EXPECT_TRUE(dbtest::commit_all(db).ok()) << thread_last_error().message;
  const std::vector<filetest::WritePlace> writes = model.writes();
  model.uninstall();
  const FileHeader& h = db.header;
  const uint64_t copies[2] = {h.catalog_copy_a, h.catalog_copy_b};
  for (const filetest::WritePlace& w : writes) {
    if (w.offset < kCatalogPageBytes) continue;  // page 0: headers, lease, stamp
    bool in_copy = false;
    for (uint64_t first : copies) {
      in_copy = in_copy ||
                (w.offset >= first * kCatalogPageBytes && w.offset < (first + h.catalog_pages) * kCatalogPageBytes);
    }
    if (!in_copy) out.written += w.length;
  }
  for (uint32_t page = 0; page < catalog_entry_count(db.catalog); ++page) {
    const CatalogEntry* entry = cat_get(db.catalog, page);
    if (entry->size_class == 0 || entry->kind == kPageKindRetired) continue;
    const uint64_t at = frame_offset(entry->frame_page, entry->slot, entry->size_class);
    for (const filetest::WritePlace& w : writes) {
      if (w.offset >= at && w.offset < at + entry->stored_length) {
        out.images += entry->stored_length;
        break;
      }
    }
  }
  return out;
}

// A table of 2,000 rows: its row-map page spans several blocks, and one more
// row changes its end only.
void make_wide_base(const std::string& path) {
  ScopedDatabase db;
  ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
  ASSERT_NE(dbtest::add_table(*db, "t", {{"n", 1}, {"s", 6}}), 0);
  for (int batch = 0; batch < 2; ++batch) {
    ASSERT_TRUE(dbtest::append_rows(*db, "t", 1000, 1000 * batch).ok());
    ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
  }
}

TEST(FrameBlocks, ReusedFramesGetOnlyTheirChangedBlocksAndReadBackWhole) {
  ScratchDir dir;
  const std::string path = dir.file("frames.zeq");
  make_wide_base(path);
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
  uint64_t written = 0;
  uint64_t images = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    const FrameBytes bytes = append_and_commit(*db, 50000 + i);
    if (i >= 2) {  // from the third commit on the frames two commits old come back
      written += bytes.written;
      images += bytes.images;
    }
  }
  EXPECT_GT(images, 0u);
  EXPECT_LT(written, images / 2);
  ScopedDatabase reader;
  ASSERT_TRUE(open_database(path.c_str(), true, &*reader).ok());
  EXPECT_EQ(dbtest::table_rows(*reader, schema_table_by_name(reader->schema, "t")->id).size(), 2008u);
  dbtest::expect_pages_sound(*reader);
}

// Two tables appended to in every commit give up four frames of one class
// each time: each page still comes back to a frame that holds an earlier
// image of itself, not to one the other table's pages left.
TEST(FrameBlocks, PagesOfTwoTablesComeBackToTheirOwnFrames) {
  ScratchDir dir;
  const std::string path = dir.file("two.zeq");
  {
    ScopedDatabase db;
    ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
    ASSERT_NE(dbtest::add_table(*db, "t", {{"n", 1}, {"s", 6}}), 0);
    ASSERT_NE(dbtest::add_table(*db, "u", {{"n", 1}, {"s", 6}}), 0);
    for (int batch = 0; batch < 2; ++batch) {
      ASSERT_TRUE(dbtest::append_rows(*db, "t", 1000, 1000 * batch).ok());
      ASSERT_TRUE(dbtest::append_rows(*db, "u", 1500, 7000 + 1500 * batch).ok());
      ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
    }
  }
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
  uint64_t written = 0;
  uint64_t images = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    const FrameBytes bytes = append_and_commit(*db, 50000 + i, {"t", "u"});
    if (i >= 2) {
      written += bytes.written;
      images += bytes.images;
    }
  }
  EXPECT_GT(images, 0u);
  EXPECT_LT(written, images / 4);
  ScopedDatabase reader;
  ASSERT_TRUE(open_database(path.c_str(), true, &*reader).ok());
  EXPECT_EQ(dbtest::table_rows(*reader, schema_table_by_name(reader->schema, "t")->id).size(), 2008u);
  EXPECT_EQ(dbtest::table_rows(*reader, schema_table_by_name(reader->schema, "u")->id).size(), 3008u);
  dbtest::expect_pages_sound(*reader);
}

// After a failed commit sync the cached bytes of a frame may never have
// reached the disk: later frames are written whole, not compared with them.
TEST(FrameBlocks, AfterAFailedSyncFramesAreWrittenWhole) {
  ScratchDir dir;
  const std::string path = dir.file("doubt.zeq");
  make_wide_base(path);
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    for (uint32_t i = 0; i < 3; ++i) (void)append_and_commit(*db, 60000 + i);
    CatalogSnapshot snapshot;
    ASSERT_TRUE(open_catalog_snapshot(&snapshot, db->catalog, db->header, &db->schema).ok());
    ASSERT_TRUE(dbtest::append_rows(*db, "t", 1, 70000).ok());
    platform::FileFaultPlan plan;
    plan.fail_sync = 1;
    platform::file_fault_install(plan);
    const Status status = dbtest::commit_all(*db);
    platform::file_fault_clear();
    EXPECT_EQ(status.code, ErrorCode::io_error);
    EXPECT_EQ(db->catalog.frames.frames_in_doubt, 1);
    restore_catalog_snapshot(snapshot, db->catalog, &db->header, &db->schema);
    ASSERT_TRUE(reload_database_rowmaps(*db).ok());
    for (uint32_t i = 0; i < 3; ++i) {
      const FrameBytes bytes = append_and_commit(*db, 80000 + i);
      EXPECT_GT(bytes.images, 0u) << i;
      EXPECT_EQ(bytes.written, bytes.images) << i;
    }
  }
  ScopedDatabase reader;
  ASSERT_TRUE(open_database(path.c_str(), true, &*reader).ok());
  EXPECT_EQ(dbtest::table_rows(*reader, schema_table_by_name(reader->schema, "t")->id).size(), 2006u);
  dbtest::expect_pages_sound(*reader);
}

}  // namespace
}  // namespace zeq
