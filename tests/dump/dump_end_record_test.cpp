// The end record of both dump forms: every one-byte change and every cut of
// a small dump is refused with nothing made, or (never seen, but the only
// other sound answer) restores exactly the original; files shorter than any
// dump, and dumps of the first form, which had no end record, are refused
// with a message that says so.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dump/binary_dump.h"
#include "dump/binary_restore.h"
#include "dump/text_dump.h"
#include "support/oracles.h"
#include "zeq.h"
#if ZEQ_HAVE_LZMA
#include <lzma.h>
#endif

namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Dir {
  std::string path;
  Dir() {
    char name[] = "/tmp/zeq_dumpend_XXXXXX";
    path = mkdtemp(name);
  }
  ~Dir() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const char* file) const { return path + "/" + file; }
};

bool exec(ZeqDb* db, const char* text) { return zeq_dsl_exec(db, text, -1) >= 0; }

const char* const kTables[] = {"owners", "pets"};

// Two linked tables with a few rows of several types, in a zone.
ZeqDb* make_source(const std::string& path) {
  ZeqDb* db = zeq_create(path.c_str());
  const char* const program[] = {
      "database/zone \"+02:00\"",
      "table/create owners [id: number [autoincrement] name: text]",
      "table/create pets [id: number [autoincrement] name: text born: date weight: number at: datetime]",
      "table/extend pets [owner_link: link owners]",
      "insert owners [[name: \"Ann\"] [name: \"Bo\"]]",
      "insert pets [[name: \"Rex\" born: 2020-02-29 weight: 12.5 at: 2021-03-04T05:06:07] [name: \"Tom\"]]",
      "change pets [owner_link: [1 2]] where [id = 1]",
  };
  for (const char* line : program) EXPECT_TRUE(exec(db, line)) << line << ": " << zeq_last_error_message(db);
  return db;
}

std::vector<uint64_t> fingerprints(ZeqDb* db) {
  std::vector<uint64_t> out;
  for (const char* table : kTables) {
    uint64_t print = 0;
    EXPECT_EQ(zeq_table_fingerprint(db, table, &print), 0) << table << ": " << zeq_last_error_message(db);
    out.push_back(print);
  }
  return out;
}

// One target for every refused restore: a refusal leaves it as it was.
class Target {
 public:
  Target(const Dir& dir, bool binary) : path_(dir / "target.zeq"), binary_(binary) { fresh(); }
  ~Target() { zeq_close(db_); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ZeqDb* db() const { return db_; }
  int32_t restore(const std::string& dump) {
    return binary_ ? zeq_db_restore(db_, dump.c_str()) : zeq_db_restore_text(db_, dump.c_str());
  }
  void fresh() {
    if (db_ != nullptr) zeq_close(db_);
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    tables_ = zeq_table_count(db_);
  }
  bool untouched() const { return zeq_table_count(db_) == tables_; }

 private:
  std::string path_;
  bool binary_;
  ZeqDb* db_ = nullptr;
  int32_t tables_ = 0;
};

struct Outcomes {
  int refused = 0;
  int restored = 0;
};

// Restores the damaged bytes: refused with 13201 and nothing made, or the
// original's fingerprints exactly.
void restore_damaged(Target& target, const std::string& file, const std::string& bytes,
                     const std::vector<uint64_t>& original, const std::string& what, Outcomes* outcomes) {
  write_bytes(file, bytes);
  const int32_t r = target.restore(file);
  if (r == 0) {
    ++outcomes->restored;
    EXPECT_EQ(fingerprints(target.db()), original) << what;
    target.fresh();
    return;
  }
  ++outcomes->refused;
  EXPECT_EQ(r, -13201) << what << ": " << zeq_last_error_message(target.db());
  EXPECT_TRUE(target.untouched()) << what;
}

struct Form {
  const char* name;
  bool binary;
};

class EndRecord : public ::testing::TestWithParam<Form> {};

TEST_P(EndRecord, EveryOneByteChangeAndEveryCutIsRefused) {
  const Form form = GetParam();
  Dir dir;
  ZeqDb* source = make_source(dir / "source.zeq");
  ASSERT_NE(source, nullptr);
  const std::string dump = dir / "whole.dump";
  ASSERT_EQ(form.binary ? zeq_db_dump(source, dump.c_str()) : zeq_db_dump_text(source, dump.c_str()), 0)
      << zeq_last_error_message(source);
  zeq_close(source);
  const std::string bytes = read_bytes(dump);
  Target target(dir, form.binary);
  ASSERT_EQ(target.restore(dump), 0) << zeq_last_error_message(target.db());
  const std::vector<uint64_t> original = fingerprints(target.db());
  target.fresh();
  const std::string damaged = dir / "damaged.dump";
  Outcomes changed;
  Outcomes cut;
  // The binary dump is long, mostly zero-filled attribute blocks: the
  // checks run in memory over every byte, the restores over every byte of
  // the header, the first definition, the rows and the end record, and a
  // spread of the rest.
  const size_t stride = form.binary ? 61 : 1;
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
      std::string copy = bytes;
      copy[at] = static_cast<char>(copy[at] ^ flip);
      if (form.binary) {
        ASSERT_FALSE(zeq::check_binary_dump(reinterpret_cast<const uint8_t*>(copy.data()), copy.size()).ok()) << at;
      }
      const bool near_an_end = at < 400 || at + 2000 > bytes.size();
      if (at % stride == 0 || near_an_end) {
        restore_damaged(target, damaged, copy, original, "byte " + std::to_string(at), &changed);
      }
    }
  }
  for (size_t length = 0; length < bytes.size(); ++length) {
    const std::string copy = bytes.substr(0, length);
    if (form.binary) {
      ASSERT_FALSE(zeq::check_binary_dump(reinterpret_cast<const uint8_t*>(copy.data()), copy.size()).ok()) << length;
    }
    if (length % stride == 0 || length + 2000 > bytes.size()) {
      restore_damaged(target, damaged, copy, original, "cut at " + std::to_string(length), &cut);
    }
  }
  // A CRC-64 sees every change of one byte: none got through.
  EXPECT_EQ(changed.restored, 0);
  EXPECT_EQ(cut.restored, 0);
  EXPECT_GT(changed.refused, 0);
  // Bytes after the end record are no part of a dump either.
  restore_damaged(target, damaged, bytes + "\n", original, "one byte more", &cut);
  EXPECT_EQ(cut.restored, 0);
}

INSTANTIATE_TEST_SUITE_P(BothForms, EndRecord, ::testing::Values(Form{"binary", true}, Form{"text", false}),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

// A text dump cut at a line boundary a few lines into its rows ran the rows
// before the cut before the end line existed.
TEST(EndRecord, ATextDumpCutAfterItsFirstRowsRestoresNoRow) {
  Dir dir;
  ZeqDb* source = make_source(dir / "source.zeq");
  const std::string dump = dir / "whole.zeqt";
  ASSERT_EQ(zeq_db_dump_text(source, dump.c_str()), 0) << zeq_last_error_message(source);
  zeq_close(source);
  const std::string text = read_bytes(dump);
  const size_t data = text.find("\n; data\n");
  ASSERT_NE(data, std::string::npos);
  const size_t cut = text.find("insert pets", data);
  ASSERT_NE(cut, std::string::npos);
  write_bytes(dir / "cut.zeqt", text.substr(0, cut));
  Target target(dir, false);
  EXPECT_EQ(target.restore(dir / "cut.zeqt"), -13201);
  EXPECT_STREQ(zeq_last_error_message(target.db()), zeq::kTextDumpEndMessage);
  EXPECT_TRUE(target.untouched());
}

struct Refusal {
  const char* name;
  bool binary;
  std::string bytes;
  const char* message;
};

// The whole dump of the source, of either form.
std::string whole_dump(const Dir& dir, bool binary) {
  ZeqDb* source = make_source(dir / "source.zeq");
  const std::string dump = dir / (binary ? "w.bin" : "w.zeqt");
  EXPECT_EQ(binary ? zeq_db_dump(source, dump.c_str()) : zeq_db_dump_text(source, dump.c_str()), 0);
  zeq_close(source);
  std::remove((dir / "source.zeq").c_str());
  return read_bytes(dump);
}

TEST(EndRecord, ShortFilesAndDumpsOfTheFirstFormAreRefusedSayingWhy) {
  Dir dir;
  const std::string binary = whole_dump(dir, true);
  const std::string text = whole_dump(dir, false);
  // The first binary form: version 1 and nothing after the pairs.
  std::string old_binary = binary.substr(0, binary.size() - zeq::kDumpEndBytes);
  old_binary[4] = 1;
  // The first text form: its first line, and no end line.
  std::string old_text = text.substr(0, text.rfind(zeq::kTextDumpEndHead));
  old_text.replace(0, std::string(zeq::kTextDumpFirstLine).size(), zeq::kTextDumpFirstLineWithoutEnd);
  // The smallest dumps of all, one byte short.
  std::string least_binary = std::string(binary.data(), zeq::kDumpHeaderBytes);
  least_binary[10] = 0;
  least_binary[11] = 0;
  least_binary.resize(zeq::kDumpLeastBytes - 1);
  const std::string least_text(text.data(), zeq::kTextDumpLeastBytes - 1);
  const Refusal cases[] = {
      {"an empty file (binary)", true, "", zeq::kDumpTooShortMessage},
      {"an empty file (text)", false, "", zeq::kTextDumpTooShortMessage},
      {"the magic alone", true, "ZQDB", zeq::kDumpTooShortMessage},
      {"a header without the end record", true, least_binary, zeq::kDumpTooShortMessage},
      {"a text one byte shorter than any dump", false, least_text, zeq::kTextDumpTooShortMessage},
      {"a binary dump of the first form", true, old_binary, zeq::kDumpOldFormMessage},
      {"a text dump of the first form", false, old_text, zeq::kTextDumpOldFormMessage},
      {"a text program that is no dump", false, std::string(200, ' ') + "\n", zeq::kTextDumpMalformedMessage},
      {"a binary dump without its end record", true, binary.substr(0, binary.size() - zeq::kDumpEndBytes),
       zeq::kDumpEndMessage},
      {"a text dump without its end line", false, text.substr(0, text.rfind(zeq::kTextDumpEndHead)),
       zeq::kTextDumpEndMessage},
  };
  for (const Refusal& c : cases) {
    Target target(dir, c.binary);
    write_bytes(dir / "bad.dump", c.bytes);
    EXPECT_EQ(target.restore(dir / "bad.dump"), -13201) << c.name;
    EXPECT_STREQ(zeq_last_error_message(target.db()), c.message) << c.name;
    EXPECT_TRUE(target.untouched()) << c.name;
  }
}

// The end record's fields as written: the counts of the dump and the CRC-64
// of every byte before the CRC, as liblzma computes it.
TEST(EndRecord, TheEndRecordCountsTheRowsAndChecksTheBytesBeforeIt) {
#if !ZEQ_HAVE_LZMA
  GTEST_SKIP() << zeq::testing::kNoLzma;
#else
  Dir dir;
  const std::string binary = whole_dump(dir, true);
  ASSERT_GE(binary.size(), zeq::kDumpLeastBytes);
  const auto* b = reinterpret_cast<const uint8_t*>(binary.data());
  const size_t end = binary.size() - zeq::kDumpEndBytes;
  EXPECT_EQ(binary.substr(end, 4), "ZQEN");
  EXPECT_EQ(b[4] | b[5] << 8, 2);
  uint64_t rows = 0, pairs = 0, crc = 0;
  for (int k = 7; k >= 0; --k) {
    rows = rows << 8 | b[end + 4 + k];
    pairs = pairs << 8 | b[end + 12 + k];
    crc = crc << 8 | b[end + 20 + k];
  }
  // Four rows of the user tables, and those of the system tables a new
  // database holds (none): two pairs.
  EXPECT_EQ(rows, 4u);
  EXPECT_EQ(pairs, 2u);
  EXPECT_EQ(crc, lzma_crc64(b, end + 20, 0));

  const std::string text = whole_dump(dir, false);
  const size_t line = text.rfind(zeq::kTextDumpEndHead);
  ASSERT_NE(line, std::string::npos);
  char expected[64];
  std::snprintf(expected, sizeof expected, "; end of dump: 4 rows, crc64 %016llx\n",
                static_cast<unsigned long long>(lzma_crc64(reinterpret_cast<const uint8_t*>(text.data()), line, 0)));
  EXPECT_EQ(text.substr(line), expected);
  EXPECT_EQ(text.rfind(zeq::kTextDumpFirstLine, 0), 0u);
#endif
}

}  // namespace
