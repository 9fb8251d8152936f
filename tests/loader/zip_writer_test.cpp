// The zip writer: archives that unzip and our zip reader verify, the
// header fields the reader relies on, the refusals at its limits (names,
// entry count, offsets past 32 bits), and failures that still close the
// file.
#include "loader/zip/zip_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "loader/zip/zip_reader.h"
#include "platform/file.h"
#include "storage/file_test_support.h"
#include "support/python.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

// Binary mode keeps each byte as written, so sizes and header offsets can be compared exactly. A
// file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds a writer on the heap together with the file it writes to. There is no destructor that
// closes the file: zip_finish does that, so every test ends its archive with it, even after a
// failure.
struct Archive {
  std::unique_ptr<ZipWriter> writer = std::make_unique<ZipWriter>();
  explicit Archive(const std::string& path) {
    int fd = -1;
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(platform::file_open(path.c_str(), platform::OpenMode::create_exclusive, &fd), 0);
    zip_writer_init(*writer, fd);
  }
  ZipWriter& operator*() { return *writer; }
};

// Stops at the first step that fails, so an entry whose write failed is never ended. Empty content
// still goes through zip_write, with a size of 0.
bool add_entry(ZipWriter& w, const char* name, const std::string& content) {
  return zip_begin_entry(w, name) && zip_write(w, content.data(), content.size()) && zip_end_entry(w);
}

// Needs a finished archive, since the entry is looked up in it by name. Because it returns a value
// it can only use EXPECT: a missing entry records a failure and the caller gets an empty string.
std::string extract(const std::string& path, const char* name) {
  ZipArchive archive;
  EXPECT_TRUE(zip_open(path.c_str(), archive).ok());
  bool found = false;
  ZipEntry entry;
  EXPECT_TRUE(zip_find_entry(archive, name, &found, &entry).ok());
  EXPECT_TRUE(found) << name;
  std::string text;
  if (found) {
    uint8_t* data = nullptr;
    uint64_t length = 0;
    EXPECT_TRUE(zip_extract(archive, entry, &data, &length).ok()) << name;
    // Without a buffer the text stays empty, so assign never sees a null pointer. The buffer is
    // the caller's to free.
    if (data != nullptr) text.assign(reinterpret_cast<char*>(data), length);
    mem_free(data);
  }
  zip_close(archive);
  return text;
}

TEST(ZipWriter, AnEmptyArchiveIsTheEndRecordAlone) {
  ScratchDir dir;
  const std::string path = dir.file("empty.zip");
  Archive a(path);
  ASSERT_TRUE(zip_finish(*a));
  const std::string bytes = read_all(path);
  // 22 bytes is a zip end record without a comment, so the record starts at offset 0 and its
  // fields are read from there.
  ASSERT_EQ(bytes.size(), 22u);
  EXPECT_EQ(load_u32_le(bytes.size(), bytes.data(), 0), 0x06054b50u);
  EXPECT_EQ(load_u16_le(bytes.size(), bytes.data(), 10), 0u);  // entries
  EXPECT_EQ(load_u32_le(bytes.size(), bytes.data(), 12), 0u);  // directory size
  EXPECT_EQ(load_u32_le(bytes.size(), bytes.data(), 16), 0u);  // directory offset
  EXPECT_FALSE(zip_finish(*a)) << "finished already";
  EXPECT_FALSE(zip_begin_entry(*a, "late"));
}

TEST(ZipWriter, EntriesUnzipAndReadBackThroughOurReader) {
  ScratchDir dir;
  const std::string path = dir.file("many.zip");
  std::mt19937 rng(11);
  // The random bytes hardly compress, while the roughly 700 KB of rows repeat heavily, so both
  // kinds of data are covered. The fixed seed makes a failure repeatable.
  std::string random(200000, 0), text;
  for (char& c : random) c = static_cast<char>(rng());
  for (int i = 0; i < 20000; ++i)
    text += "<row r=\"" + std::to_string(i) + "\"><c>value " + std::to_string(i % 97) + "</c></row>";
  {
    Archive a(path);
    ASSERT_TRUE(add_entry(*a, "[Content_Types].xml", "<Types/>"));
    ASSERT_TRUE(add_entry(*a, "xl/empty.xml", ""));
    ASSERT_TRUE(add_entry(*a, "xl/random.bin", random));
    // Written in small pieces, as the part writers do.
    ASSERT_TRUE(zip_begin_entry(*a, "xl/worksheets/sheet1.xml"));
    for (size_t at = 0; at < text.size(); at += 13) {
      // The last piece is cut to what remains; a full 13 bytes could read past the end of the
      // text.
      ASSERT_TRUE(zip_write(*a, text.data() + at, std::min<size_t>(13, text.size() - at)));
    }
    ASSERT_TRUE(zip_end_entry(*a));
    ASSERT_TRUE(zip_finish(*a));
  }
  std::string out;
  EXPECT_EQ(zeq::testing::command_output("unzip -t " + path + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  EXPECT_EQ(extract(path, "[Content_Types].xml"), "<Types/>");
  EXPECT_EQ(extract(path, "xl/empty.xml"), "");
  EXPECT_EQ(extract(path, "xl/random.bin"), random);
  EXPECT_EQ(extract(path, "xl/worksheets/sheet1.xml"), text);

  // The entry with nothing written: CRC 0, size 0, the two bytes 03 00.
  const std::string bytes = read_all(path);
  // The fixed part of a local header is 30 bytes, directly before the name. The first match is in
  // the local header, because the directory repeats the names only at the end of the file.
  const size_t at = bytes.find("xl/empty.xml") - 30;
  EXPECT_EQ(load_u32_le(bytes.size(), bytes.data(), at), 0x04034b50u);
  EXPECT_EQ(load_u32_le(bytes.size(), bytes.data(), at + 14), 0u);
  EXPECT_EQ(load_u32_le(bytes.size(), bytes.data(), at + 18), 2u);
  EXPECT_EQ(load_u32_le(bytes.size(), bytes.data(), at + 22), 0u);
  EXPECT_EQ(load_u16_le(bytes.size(), bytes.data(), at + 12), 0x5C21u);  // the fixed date
}

TEST(ZipWriter, NamesAndEntryCountAreBounded) {
  ScratchDir dir;
  const std::string path = dir.file("limits.zip");
  Archive a(path);
  // Names take 1 to 63 bytes. These refusals do not fail the writer: the next entry is still
  // accepted.
  EXPECT_FALSE(zip_begin_entry(*a, ""));
  EXPECT_FALSE(zip_begin_entry(*a, std::string(64, 'n').c_str()));
  ASSERT_TRUE(add_entry(*a, std::string(63, 'n').c_str(), "longest name"));
  // Starts at 1 because the long name already took one place, so the loop fills the archive
  // exactly to kZipMaxEntries.
  for (uint32_t i = 1; i < kZipMaxEntries; ++i) {
    ASSERT_TRUE(add_entry(*a, ("e" + std::to_string(i)).c_str(), std::to_string(i))) << i;
  }
  EXPECT_FALSE(zip_begin_entry(*a, "one too many"));
  ASSERT_TRUE(zip_finish(*a));
  std::string out;
  EXPECT_EQ(zeq::testing::command_output("unzip -t " + path + " 2>&1", &out), 0) << out;
  EXPECT_EQ(extract(path, std::string(63, 'n').c_str()), "longest name");
  EXPECT_EQ(extract(path, "e79"), "79");
}

TEST(ZipWriter, FinishingWithAnOpenEntryWritesNoDirectoryButCloses) {
  ScratchDir dir;
  const std::string path = dir.file("open.zip");
  Archive a(path);
  ASSERT_TRUE(add_entry(*a, "first", "kept"));
  ASSERT_TRUE(zip_begin_entry(*a, "second"));
  ASSERT_TRUE(zip_write(*a, "partial", 7));
  // An entry still open makes the finish fail, but the descriptor is given up all the same.
  EXPECT_FALSE(zip_finish(*a));
  EXPECT_EQ((*a).fd, -1);
  ZipArchive archive;
  EXPECT_FALSE(zip_open(path.c_str(), archive).ok()) << "no end record";
}

TEST(ZipWriter, OffsetsPastThirtyTwoBitsAreRefused) {
  // A sparse file: the writer is placed just below 4 GiB.
  ScratchDir dir;
  const std::string path = dir.file("far.zip");
  Archive a(path);
  (*a).position = kZipOffsetLimit - 40;
  // The header and name take 30 + 4 = 34 of the 40 bytes left, so the data crosses the limit. That
  // is allowed, because only the entry's start has to lie below it.
  ASSERT_TRUE(add_entry(*a, "last", "fits below the limit"));
  EXPECT_GE((*a).position, kZipOffsetLimit);
  EXPECT_FALSE(zip_begin_entry(*a, "beyond")) << "its offset would wrap in the directory";
  EXPECT_FALSE(zip_finish(*a)) << "the directory would begin past the limit";
  EXPECT_EQ((*a).fd, -1);
}

TEST(ZipWriter, AShortWriteFailsTheArchiveForGood) {
  ScratchDir dir;
  const std::string path = dir.file("short.zip");
  Archive a(path);
  std::mt19937 rng(3);
  std::string random(300000, 0);
  for (char& c : random) c = static_cast<char>(rng());
  platform::FileFaultPlan plan;
  plan.short_write = 3;
  plan.short_write_bytes = 10;
  platform::file_fault_install(plan);
  // The result is kept and checked after the fault plan is cleared, so that a failed check cannot
  // leave the plan active for later tests.
  const bool added = add_entry(*a, "data", random);
  platform::file_fault_clear();
  EXPECT_FALSE(added);
  EXPECT_EQ((*a).failed, 1);
  // The fault is gone by now, yet the entry is refused: the failed mark stays set.
  EXPECT_FALSE(add_entry(*a, "after", "x"));
  EXPECT_FALSE(zip_finish(*a));
  EXPECT_EQ((*a).fd, -1) << "closed so the caller can remove it";
}

}  // namespace
}  // namespace zeq
