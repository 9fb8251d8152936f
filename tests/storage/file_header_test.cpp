/*
 * Fixes the format of the file's first page: field offsets, two blocks with a checksum each, the
 * values outside them that are written in place, and the writer lease at byte 1024. The in-memory
 * tests build a fresh page, change bytes and look at the parser's verdict, repairing the block's
 * checksum whenever the check under test comes after it. The file tests write through a scratch
 * file and read back, and also make writes fail to see that the header in memory does not run
 * ahead of the file.
 */
#include "storage/file_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/oracles.h"
#if ZEQ_HAVE_ZLIB
#include <zlib.h>
#endif

#include "core/checksum.h"
#include "core/le_fields.h"
#include "platform/file.h"
#include "storage/file_test_support.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

// The eight bytes all differ, so a wrong byte order or width cannot go unnoticed.
constexpr uint64_t kFileId = 0x1122334455667788ull;
constexpr int64_t kCreated = 1700000000;

std::vector<uint8_t> fresh_page() {
  std::vector<uint8_t> page(kFilePageBytes, 0xEE);
  FileHeader header = new_file_header(kFileId, kCreated);
  build_new_page0(header, page.data(), page.size());
  return page;
}

// The first block is bytes 0 to 63 with its checksum at 64. Call this after the last change to the
// block, or parsing stops at the checksum and does not reach the field under test.
void fix_crc_a(std::vector<uint8_t>& p) { store_u32_le(p.size(), p.data(), 64, crc32(p.data(), 64)); }
// The second block is the 60 bytes from 68 to 127 with its checksum at 128. The first block's
// checksum lies between the two and is part of neither.
void fix_crc_b(std::vector<uint8_t>& p) { store_u32_le(p.size(), p.data(), 128, crc32(p.data() + 68, 60)); }

FileRecord create_file(const std::string& path) {
  // The mode creates the file or empties an existing one, and allows reading as well. The caller
  // closes the record.
  Outcome<FileRecord> opened = file_open_utf8(path.c_str(), "wb+");
  EXPECT_TRUE(opened.status.ok());
  return opened.value;
}

TEST(FileHeader, FreshPageZeroByteForByte) {
  std::vector<uint8_t> p = fresh_page();
  const uint8_t magic[8] = {0x89, 0x5A, 0x45, 0x51, 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_EQ(std::memcmp(p.data(), magic, 8), 0);
  struct Field {
    uint64_t offset;
    uint64_t width;
    uint64_t value;
  } fields[] = {
      {8, 2, 1},        {10, 2, 0},        {12, 2, 64}, {14, 2, 0},  {16, 4, 262144}, {20, 4, 0},
      {24, 8, kFileId}, {32, 8, kCreated}, {40, 8, 0},  {48, 8, 0},  {56, 4, 0},      {60, 1, 0},
      {61, 1, 0},       {68, 4, 1},        {72, 4, 2},  {76, 4, 1},  {80, 4, 3},      {84, 4, 4},
      {88, 1, 0},       {89, 1, 0},        {96, 8, 0},  {104, 2, 0}, {132, 8, 0},     {140, 8, 0},
      {148, 8, 0},      {512, 8, 4},       {520, 2, 0}, {522, 8, 0}, {16384, 2, 64},  {16386, 2, 0},
  };
  for (const Field& f : fields) {
    uint64_t got = 0;
    // The value is put together byte by byte, lowest first, so the check does not rest on the
    // library's own load helpers. At offset 16 the bytes 00 00 04 00 give 4 << 16 = 262144.
    for (uint64_t i = 0; i < f.width; ++i) got |= static_cast<uint64_t>(p[f.offset + i]) << (8 * i);
    EXPECT_EQ(got, f.value) << "offset " << f.offset;
  }
  // Everything not listed is zero (the buffer was filled with 0xEE first).
  std::vector<bool> listed(p.size(), false);
  for (uint64_t i = 0; i < 8; ++i) listed[i] = true;
  for (const Field& f : fields) {
    for (uint64_t i = 0; i < f.width; ++i) listed[f.offset + i] = true;
  }
  // These are the two checksums. They are left out of the zero check because another test compares
  // them with zlib.
  for (uint64_t i : {64, 65, 66, 67, 128, 129, 130, 131}) listed[i] = true;
  for (uint64_t i = 0; i < p.size(); ++i) {
    if (!listed[i]) {
      ASSERT_EQ(p[i], 0) << "offset " << i;
    }
  }
}

TEST(FileHeader, FreshPageChecksumsMatchZlib) {
#if !ZEQ_HAVE_ZLIB
  GTEST_SKIP() << testing::kNoZlib;
#else
  std::vector<uint8_t> p = fresh_page();
  // The leading colons pick zlib's function, since the plain name inside this namespace is the
  // library's own crc32.
  EXPECT_EQ(load_u32_le(p.size(), p.data(), 64), static_cast<uint32_t>(::crc32(0L, p.data(), 64)));
  EXPECT_EQ(load_u32_le(p.size(), p.data(), 128), static_cast<uint32_t>(::crc32(0L, p.data() + 68, 60)));
#endif
}

TEST(FileHeader, ParseRefusalsInOrder) {
  // Each change is applied to a fresh page. Several cases carry two faults at once, and the
  // expected code tells which of the checks has to come first.
  struct Case {
    const char* label;
    std::function<void(std::vector<uint8_t>&)> change;
    ErrorCode code;
  } cases[] = {
      {"fresh", [](auto&) {}, ErrorCode::none},
      {"bad magic", [](auto& p) { p[3] = 'X'; }, ErrorCode::not_zeq_file},
      {"bad magic before a bad crc",
       [](auto& p) {
         p[0] = 0;
         p[20] = 1;
       },
       ErrorCode::not_zeq_file},
      {"block A crc", [](auto& p) { p[20] = 1; }, ErrorCode::corrupted},
      {"version 1.1 before page size",
       [](auto& p) {
         p[10] = 1;
         // The page size is wrong as well, and the checksum is repaired, so the answer shows that
         // the version is judged before the size.
         store_u32_le(p.size(), p.data(), 16, 65536);
         fix_crc_a(p);
       },
       ErrorCode::version_mismatch},
      {"version 2.0",
       [](auto& p) {
         p[8] = 2;
         fix_crc_a(p);
       },
       ErrorCode::version_mismatch},
      {"page size 65536",
       [](auto& p) {
         store_u32_le(p.size(), p.data(), 16, 65536);
         fix_crc_a(p);
       },
       ErrorCode::unsupported_page_size},
      {"flags 2^32 (row-map counters)",
       [](auto& p) {
         store_u64_le(p.size(), p.data(), 48, 1ull << 32);
         fix_crc_a(p);
       },
       ErrorCode::none},
      {"flags 2^33",
       [](auto& p) {
         // Bit 33 is refused while bit 32 above is accepted, which puts the edge of the known
         // flags between them. The checksum is valid, so the refusal comes from the flag itself.
         store_u64_le(p.size(), p.data(), 48, 1ull << 33);
         fix_crc_a(p);
       },
       ErrorCode::version_mismatch},
      {"flags 5",
       [](auto& p) {
         store_u64_le(p.size(), p.data(), 48, 5);
         fix_crc_a(p);
       },
       ErrorCode::none},
      {"flags before block B",
       [](auto& p) {
         store_u64_le(p.size(), p.data(), 48, 1ull << 40);
         fix_crc_a(p);
         // The second block's checksum is left broken on purpose: an unknown flag must be reported
         // before that block is looked at.
         p[70] ^= 1;
       },
       ErrorCode::version_mismatch},
      {"block B crc", [](auto& p) { p[84] = 9; }, ErrorCode::corrupted},
      {"zone 841",
       [](auto& p) {
         // Zones are minutes from -720 to 840, that is from 12 hours behind to 14 hours ahead,
         // both ends allowed. The four zone cases sit on the limits and one step outside.
         store_i16_le(p.size(), p.data(), 104, 841);
         fix_crc_b(p);
       },
       ErrorCode::corrupted},
      {"zone -721",
       [](auto& p) {
         store_i16_le(p.size(), p.data(), 104, -721);
         fix_crc_b(p);
       },
       ErrorCode::corrupted},
      {"zone 840",
       [](auto& p) {
         store_i16_le(p.size(), p.data(), 104, 840);
         fix_crc_b(p);
       },
       ErrorCode::none},
      {"zone -720",
       [](auto& p) {
         store_i16_le(p.size(), p.data(), 104, -720);
         fix_crc_b(p);
       },
       ErrorCode::none},
      {"damaged comment and stamp",
       [](auto& p) {
         // These bytes belong to neither block, so there is no checksum to repair and the header
         // still parses.
         p[160] = 0xFF;
         p[135] = 0x77;
         p[600] = 1;
       },
       ErrorCode::none},
      {"header length not compared",
       [](auto& p) {
         p[12] = 99;
         fix_crc_a(p);
       },
       ErrorCode::none},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p = fresh_page();
    c.change(p);
    Outcome<FileHeader> parsed = parse_file_header(p.data(), p.size());
    EXPECT_EQ(parsed.status.code, c.code) << c.label;
  }
  std::vector<uint8_t> p = fresh_page();
  // One byte less than a page is refused as a bad argument, while extra bytes after the page are
  // ignored.
  EXPECT_EQ(parse_file_header(p.data(), p.size() - 1).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(parse_file_header(nullptr, 0).status.code, ErrorCode::invalid_argument);
  std::vector<uint8_t> longer = fresh_page();
  longer.resize(kFilePageBytes + 100, 0x42);
  EXPECT_TRUE(parse_file_header(longer.data(), longer.size()).status.ok());
}

TEST(FileHeader, ParsedFieldsMatchTheRecordWritten) {
  FileHeader h = new_file_header(kFileId, kCreated);
  // Nearly every field gets a value of its own, so two fields swapped between writing and parsing
  // would be caught. The negative time and zone check that the sign survives.
  h.application_id = 0xA1B2C3D4;
  h.source_file_id = 77;
  h.feature_flags = kFeatureAccessControl | kFeatureCompressionOff;
  h.application_value = 0x01020304;
  h.archive_flag = 1;
  h.carried_byte = 0x5C;
  h.catalog_copy_a = 10;
  h.catalog_copy_b = 12;
  h.catalog_pages = 2;
  h.schema_page = 7;
  h.catalog_entries = 9000;
  h.current_copy = 1;
  h.commit_in_progress = 1;
  h.last_commit_time = -5;
  h.zone_minutes = -345;
  h.commit_stamp = 1234567;
  h.last_defrag_time = 99;
  h.defrag_commit_stamp = 1200000;
  std::memcpy(h.comment_area, "hello", 5);
  std::vector<uint8_t> page(kFilePageBytes);
  // Building the page also stores both checksums in h, which is what the comparisons of crc_a and
  // crc_b below rely on.
  build_new_page0(h, page.data(), page.size());
  Outcome<FileHeader> parsed = parse_file_header(page.data(), page.size());
  ASSERT_TRUE(parsed.status.ok());
  const FileHeader& r = parsed.value;
  EXPECT_EQ(r.application_id, h.application_id);
  EXPECT_EQ(r.file_id, kFileId);
  EXPECT_EQ(r.creation_time, kCreated);
  EXPECT_EQ(r.source_file_id, 77u);
  EXPECT_EQ(r.feature_flags, 5u);
  EXPECT_EQ(r.application_value, h.application_value);
  EXPECT_EQ(r.archive_flag, 1);
  EXPECT_EQ(r.carried_byte, 0x5C);
  EXPECT_EQ(r.crc_a, h.crc_a);
  EXPECT_EQ(r.catalog_copy_a, 10u);
  EXPECT_EQ(r.catalog_copy_b, 12u);
  EXPECT_EQ(r.catalog_pages, 2u);
  EXPECT_EQ(r.schema_page, 7u);
  EXPECT_EQ(r.catalog_entries, 9000u);
  EXPECT_EQ(r.current_copy, 1);
  EXPECT_EQ(r.commit_in_progress, 1);
  EXPECT_EQ(r.last_commit_time, -5);
  EXPECT_EQ(r.zone_minutes, -345);
  EXPECT_EQ(r.crc_b, h.crc_b);
  EXPECT_EQ(r.commit_stamp, 1234567u);
  EXPECT_EQ(r.last_defrag_time, 99);
  EXPECT_EQ(r.defrag_commit_stamp, 1200000u);
  EXPECT_EQ(header_comment(r), "hello");
}

TEST(FileHeader, FileRoundTripAndInPlaceWords) {
  ScratchDir dir;
  std::string path = dir.file("h.zeq");
  FileRecord file = create_file(path);
  Outcome<uint64_t> id = new_file_id();
  ASSERT_TRUE(id.status.ok());
  EXPECT_NE(id.value, new_file_id().value);
  FileHeader h = new_file_header(id.value, kCreated);
  ASSERT_TRUE(write_new_page0(file, h).ok());

  Outcome<FileHeader> read = read_file_header(file);
  ASSERT_TRUE(read.status.ok());
  EXPECT_EQ(read.value.file_id, id.value);

  // A header write changes bytes 0-131 only.
  h.catalog_entries = 50;
  h.commit_stamp = 42;  // not part of a header write
  ASSERT_TRUE(write_file_header(file, h).ok());
  read = read_file_header(file);
  ASSERT_TRUE(read.status.ok());
  EXPECT_EQ(read.value.catalog_entries, 50u);
  // The stamp set in memory did not reach the file with the header. It has a write of its own,
  // which follows.
  EXPECT_EQ(read.value.commit_stamp, 0u);
  EXPECT_EQ(read.value.crc_b, h.crc_b);
  ASSERT_TRUE(write_commit_stamp(file, h).ok());
  EXPECT_EQ(read_commit_stamp(file).value, 42u);

  h.commit_stamp = 43;
  // The stamp recorded with the defragmentation is taken from the header in memory: the file's
  // commit stamp is still 42 here, yet 43 is stored.
  ASSERT_TRUE(record_defragment(file, h, 1800000000).ok());
  EXPECT_EQ(h.last_defrag_time, 1800000000);
  EXPECT_EQ(h.defrag_commit_stamp, 43u);
  read = read_file_header(file);
  EXPECT_EQ(read.value.last_defrag_time, 1800000000);
  EXPECT_EQ(read.value.defrag_commit_stamp, 43u);

  // The field holds 64 bytes, so 65 is refused and 64 fills it to the end.
  EXPECT_EQ(store_file_comment(file, h, std::string(65, 'c')).code, ErrorCode::invalid_argument);
  std::string full(64, 'z');
  ASSERT_TRUE(store_file_comment(file, h, full).ok());
  read = read_file_header(file);
  EXPECT_EQ(header_comment(read.value), full);  // no terminator needed when it fills the field
  ASSERT_TRUE(store_file_comment(file, h, "short").ok());
  read = read_file_header(file);
  EXPECT_EQ(header_comment(read.value), "short");
  // Byte 10 held a z from the full comment, so a zero here shows that a shorter comment clears the
  // rest of the field.
  EXPECT_EQ(read.value.comment_area[10], 0);

  ASSERT_TRUE(store_application_id(file, h, 7, 8).ok());
  ASSERT_TRUE(store_page_compression(file, h, false).ok());
  read = read_file_header(file);
  EXPECT_EQ(read.value.application_id, 7u);
  EXPECT_EQ(read.value.application_value, 8u);
  // The argument says whether compression is on, but the stored flag says that it is off, so false
  // sets the bit and true clears it.
  EXPECT_EQ(read.value.feature_flags, kFeatureCompressionOff);
  EXPECT_EQ(store_feature_flags(file, h, 1ull << 33).code, ErrorCode::invalid_argument);
  ASSERT_TRUE(store_page_compression(file, h, true).ok());
  EXPECT_EQ(read_file_header(file).value.feature_flags, 0u);

  // A setter whose write fails leaves the in-memory header as the file has it.
  platform::FileFaultPlan plan;
  // The fault is tied to this file's descriptor, and the plan is installed anew before each of the
  // three setters so that each meets a failing write of its own.
  plan.target_fd = file.fd;
  plan.fail_write = 1;
  platform::file_fault_install(plan);
  EXPECT_FALSE(store_application_id(file, h, 100, 200).ok());
  platform::file_fault_install(plan);
  EXPECT_FALSE(store_file_comment(file, h, "lost").ok());
  platform::file_fault_install(plan);
  EXPECT_FALSE(record_defragment(file, h, 5).ok());
  platform::file_fault_clear();
  // The values from before the failed calls are still there, so a later header write cannot carry
  // a refused change into the file.
  EXPECT_EQ(h.application_id, 7u);
  EXPECT_EQ(header_comment(h), "short");
  EXPECT_EQ(h.last_defrag_time, 1800000000);

  // A file shorter than a page is damaged, not a failing disk.
  EXPECT_TRUE(file_set_length(file, 1000).ok());
  EXPECT_EQ(read_file_header(file).status.code, ErrorCode::corrupted);
  EXPECT_TRUE(file_close(file).ok());
}

TEST(FileHeader, WriterLeaseTakesOverAfterFiveSeconds) {
  ScratchDir dir;
  std::string path = dir.file("lease.zeq");
  FileRecord file = create_file(path);
  FileHeader h = new_file_header(1, kCreated);
  ASSERT_TRUE(write_new_page0(file, h).ok());
  const int64_t t = 1700000100;

  // The time is passed in, so the steps below can cover seconds and minutes without waiting.
  ASSERT_TRUE(acquire_writer_lease_at(file, LeaseKind::commit, 7, 0, t).ok());
  Outcome<WriterLease> lease = read_writer_lease(file);
  ASSERT_TRUE(lease.status.ok());
  EXPECT_EQ(lease.value.kind, 3);
  EXPECT_EQ(lease.value.owner, 7u);
  EXPECT_EQ(lease.value.time, t);

  // The steps run in order, each starting from the lease the one before left. A lease is taken
  // over when it is more than five seconds old: at t + 5 owner 8 is refused, at t + 6 it succeeds.
  // That lease is dated t + 6, so owner 9 gets it at t + 12.
  struct Step {
    uint32_t owner;
    int64_t at;
    ErrorCode code;
    uint32_t holder_after;
  } steps[] = {
      {7, t + 1000, ErrorCode::none, 7},  // the holder succeeds at any time, without refreshing
      {8, t, ErrorCode::busy, 7},
      {8, t + 5, ErrorCode::busy, 7},
      {8, t + 6, ErrorCode::none, 8},
      {7, t + 7, ErrorCode::busy, 8},
      {9, t - 100, ErrorCode::busy, 8},  // a lease dated in the future (the clock
                                         // stepped back) is live
      {9, t + 12, ErrorCode::none, 9},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(acquire_writer_lease_at(file, LeaseKind::setting, s.owner, 0, s.at).code, s.code)
        << s.owner << " at " << s.at - t;
    EXPECT_EQ(read_writer_lease(file).value.owner, s.holder_after);
  }
  EXPECT_EQ(read_writer_lease(file).value.kind, 1);

  // Owner 8 lost the lease in the last step and may not release what owner 9 now holds.
  EXPECT_EQ(release_writer_lease(file, 8).code, ErrorCode::busy);
  EXPECT_TRUE(release_writer_lease(file, 9).ok());
  // A release zeroes the 15 bytes of the lease at offset 1024, so a free lease looks the same as
  // one in a new file.
  uint8_t raw[15];
  EXPECT_EQ(file_read_at(file, 1024, raw, 15).value, 15u);
  for (uint8_t b : raw) EXPECT_EQ(b, 0);
  EXPECT_TRUE(release_writer_lease(file, 9).ok());  // a free lease
  EXPECT_EQ(acquire_writer_lease_at(file, LeaseKind::free, 9, 0, t).code, ErrorCode::invalid_argument);

  ASSERT_TRUE(acquire_writer_lease(file, LeaseKind::rewrite, 11, 0).ok());
  // Clearing takes no owner, so unlike a release it also removes a lease held by someone else.
  EXPECT_TRUE(clear_writer_lease(file).ok());
  EXPECT_EQ(read_writer_lease(file).value.kind, 0);
  EXPECT_TRUE(file_close(file).ok());
}

TEST(FileHeader, LeaseOwnersNeverTakeTheEngineOwner) {
  // Ordinary process ids are used as they are. Id 1 would equal the engine's owner, so it is moved
  // above 1 << 22 = 4194304.
  EXPECT_EQ(lease_owner_for_process(4321), 4321u);
  EXPECT_NE(lease_owner_for_process(1), kLeaseOwnerEngine);
  EXPECT_GT(lease_owner_for_process(1), 1u << 22);
  // The two halves of the session id are combined by exclusive or: 5 and 3 give 6.
  EXPECT_EQ(lease_owner_for_session(0x0000000500000003ull), 6u);
  EXPECT_EQ(lease_owner_for_session(0x1234567812345679ull), kLeaseOwnerSessionOne);  // folds to 1
  // Equal halves fold to 0 + 1, which the engine owns: mapped away.
  EXPECT_NE(lease_owner_for_session(0xABCDABCDABCDABCDull), kLeaseOwnerEngine);
  // Here the halves are 1 and 0, which fold to 1 directly, so this id has to be mapped away too.
  EXPECT_NE(lease_owner_for_session(0x0000000100000000ull), kLeaseOwnerEngine);
  // The replacement values for sessions and processes must differ as well, or one could pass as
  // the holder of the other's lease.
  EXPECT_NE(lease_owner_for_session(0xABCDABCDABCDABCDull), lease_owner_for_process(1));
}

}  // namespace
}  // namespace zeq
