// Every way a database file is copied or rewritten leaves a file whose row
// maps carry their tables' counters with the header bit that makes a reader
// of the table record alone refuse it: the byte copy, the binary and text
// dumps restored, the defragment and the repack, the archive.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "zeq.h"

namespace {

// Bit 32 of the 64-bit flags word is the lowest bit of its fifth byte. As flags_on_disk reads the
// word from file offset 48, low byte first, the bit is the value 1 in file byte 52.
constexpr uint64_t kRowMapCountersBit = uint64_t{1} << 32;

struct Folder {
  Folder() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/zeq_counters_flag_XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const char* leaf) const { return path + "/" + leaf; }
  std::string path;
};

// Reads the header straight from the file, without opening a database. The buffer starts zeroed,
// so a missing or short file yields clear bits and fails the caller's check instead of passing on
// garbage.
uint64_t flags_on_disk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char bytes[56] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  uint64_t flags = 0;
  // Runs from byte 55 down to byte 48, so the word is little-endian whatever the host's byte
  // order: bytes 00 00 00 00 01 00 00 00 give 1 << 32.
  for (int i = 7; i >= 0; --i) flags = flags << 8 | bytes[48 + i];
  return flags;
}

void exec(ZeqDb* db, const std::string& text) {
  ASSERT_GE(zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size())), 0)
      << text << ": " << zeq_last_error_message(db);
}

// Puts all the rows into one insert statement. The day cycles through nine dates: id 4 gets
// 2020-01-05 and id 9 gets 2020-01-01, so a cutoff inside the cycle finds rows on both sides.
void insert_people(ZeqDb* db, int first, int count) {
  std::string insert = "insert person [";
  for (int i = first; i < first + count; ++i) {
    insert += "[id: " + std::to_string(i) + " name: \"p" + std::to_string(i) + "\" day: 2020-01-0" +
              std::to_string(1 + i % 9) + "]";
  }
  exec(db, insert + "]");
}

// The file at `path` carries the bit, opens, holds `rows` rows in person,
// and hands out fresh ids after them.
void expect_carried(const std::string& path, int64_t rows, const char* what) {
  // Checked before the open and the insert below, since a write through this handle could set the
  // bit itself and hide a copy that lacked it.
  EXPECT_NE(flags_on_disk(path) & kRowMapCountersBit, 0u) << what;
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr) << what << ": " << zeq_last_open_error();
  EXPECT_EQ(zeq_row_count(db, "person"), rows) << what;
  // The row names no id, so the insert depends on the id mode having come along with the copied
  // table.
  exec(db, "insert person [name: \"later\"]");
  EXPECT_EQ(zeq_row_count(db, "person"), rows + 1) << what;
  zeq_close(db);
  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr) << what;
  EXPECT_EQ(zeq_row_count(db, "person"), rows + 1) << what << ": the append survives a reopen";
  zeq_close(db);
}

TEST(CountersFlagCopies, EveryCopyAndRewriteCarriesTheBit) {
  Folder dir;
  const std::string source = dir.file("a.zeq");
  ZeqDb* db = zeq_create(source.c_str());
  ASSERT_NE(db, nullptr);
  exec(db, "table/create person [id: number name: text day: date]");
  ASSERT_EQ(zeq_set_id_mode(db, "person", 1), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_set_defrag_sort_col(db, "person", "day"), 0) << zeq_last_error_message(db);
  insert_people(db, 1, 300);
  for (int i = 0; i < 20; ++i) insert_people(db, 301 + i, 1);  // one-row commits: counters only
  EXPECT_NE(flags_on_disk(source) & kRowMapCountersBit, 0u);

  // The copy and both dumps are taken before the archive step removes rows, which is why they are
  // expected to hold 300 + 20 = 320 rows.
  ASSERT_EQ(zeq_db_copy_file(db, dir.file("copy.zeq").c_str()), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_db_dump(db, dir.file("a.dump").c_str()), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_db_dump_text(db, dir.file("a.zeqt").c_str()), 0) << zeq_last_error_message(db);
  ZeqDb* archive = zeq_create_archive(db, dir.file("archive.zeq").c_str());
  ASSERT_NE(archive, nullptr) << zeq_last_error_message(db);
  ASSERT_GE(zeq_archive(db, "person", "2020-01-05", archive, "person", 0), 0) << zeq_last_error_message(db);
  const int64_t archived = zeq_row_count(archive, "person");
  EXPECT_GT(archived, 0);
  zeq_close(archive);
  // Read after the archive step, because the moved rows have left the source. The defragment and
  // the repack must then keep exactly this count.
  const int64_t kept = zeq_row_count(db, "person");
  ASSERT_EQ(zeq_defragment(db, "person"), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_repack(db), 0) << zeq_last_error_message(db);
  zeq_close(db);

  expect_carried(source, kept, "defragmented and repacked");
  expect_carried(dir.file("copy.zeq"), 320, "byte copy");
  expect_carried(dir.file("archive.zeq"), archived, "archive");
  ZeqDb* restored = zeq_create(dir.file("restored.zeq").c_str());
  ASSERT_NE(restored, nullptr);
  ASSERT_EQ(zeq_db_restore(restored, dir.file("a.dump").c_str()), 0) << zeq_last_error_message(restored);
  zeq_close(restored);
  expect_carried(dir.file("restored.zeq"), 320, "binary restore");
  ZeqDb* text = zeq_create(dir.file("text.zeq").c_str());
  ASSERT_NE(text, nullptr);
  ASSERT_GE(zeq_db_restore_text(text, dir.file("a.zeqt").c_str()), 0) << zeq_last_error_message(text);
  zeq_close(text);
  expect_carried(dir.file("text.zeq"), 320, "text restore");
}

}  // namespace
