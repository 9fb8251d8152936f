// The zip reader over archives made by Python's zipfile and over forged ones.
#include "loader/zip/zip_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/error_catalogue.h"
#include "core/memory.h"
#include "support/oracles.h"
#include "support/python.h"
#include "loader/zip_fixture.h"

namespace zeq {
namespace {

using zeq::testing::forge;
using zeq::testing::Member;
using zeq::testing::put16;
using zeq::testing::put32;
using zeq::testing::raw_deflate;
using zeq::testing::run_python_over;
using zeq::testing::stored;
using zeq::testing::temp_path;
using zeq::testing::write_file;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Extracted {
  Status status;
  bool found = false;
  std::string content;
};

Extracted extract(const std::string& path, const std::string& member) {
  Extracted r;
  ZipArchive archive;
  r.status = zip_open(path.c_str(), archive);
  if (!r.status.ok()) return r;
  ZipEntry entry;
  r.status = zip_find_entry(archive, member.c_str(), &r.found, &entry);
  if (r.status.ok() && r.found) {
    uint8_t* data = nullptr;
    uint64_t length = 0;
    r.status = zip_extract(archive, entry, &data, &length);
    if (r.status.ok()) {
      EXPECT_EQ(data[length], 0);
      r.content.assign(reinterpret_cast<char*>(data), length);
      mem_free(data);
    } else {
      EXPECT_EQ(data, nullptr);
    }
  }
  zip_close(archive);
  return r;
}

// The end record's fields, patched in place (offset from the record's start).
void patch_end(std::string& zip, uint32_t field, uint32_t width, uint32_t value) {
  const size_t at = zip.rfind("PK\x05\x06");
  for (uint32_t i = 0; i < width; ++i) zip[at + field + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

Status open_bytes(const std::string& bytes, std::string* path_out = nullptr) {
  const std::string path = temp_path("zeq_zip");
  write_file(path, bytes);
  ZipArchive archive;
  const Status status = zip_open(path.c_str(), archive);
  zip_close(archive);
  if (path_out != nullptr) {
    *path_out = path;
  } else {
    std::remove(path.c_str());
  }
  return status;
}

const char kPythonArchives[] = R"(
import io, os, sys, zipfile, zlib
out = sys.argv[2]
def content(i, n):
    return bytes((j * 7 + i) % 251 for j in range(n)) if i % 2 else (('row %d;' % i) * (n // 6 + 1)).encode()[:n]
cases = []
def make(name, members, **kw):
    path = os.path.join(out, name)
    comment = kw.pop('comment', b'')
    stream = kw.pop('stream', False)
    target = io.BytesIO() if stream else open(path, 'wb')
    class Unseekable(io.RawIOBase):
        def __init__(self, f): self.f = f
        def writable(self): return True
        def write(self, b): return self.f.write(b)
    with zipfile.ZipFile(Unseekable(target) if stream else target, 'w') as z:
        z.comment = comment
        for (m, data, method) in members:
            if stream:
                with z.open(zipfile.ZipInfo(m), 'w') as f: f.write(data)
            else:
                z.writestr(zipfile.ZipInfo(m) if method is None else m, data, compress_type=method or zipfile.ZIP_STORED)
            cases.append((name, m, data))
    if stream:
        open(path, 'wb').write(target.getvalue())
    else:
        target.close()
make('stored.zip', [('a.txt', content(0, 100), zipfile.ZIP_STORED), ('empty', b'', zipfile.ZIP_STORED)])
make('deflated.zip', [('xl/workbook.xml', content(2, 5000), zipfile.ZIP_DEFLATED),
                      ('bin', content(1, 300000), zipfile.ZIP_DEFLATED), ('nul', b'', zipfile.ZIP_DEFLATED)])
make('comment.zip', [('m', content(4, 10), zipfile.ZIP_DEFLATED)], comment=b'PK\x05\x06' + b'c' * 65531)
make('utf8.zip', [('d\u00e9j\u00e0/\u65e5\u672c.xml', content(6, 64), zipfile.ZIP_DEFLATED)])
make('descriptor.zip', [('s1', content(8, 2000), None), ('s2', content(9, 70000), None)], stream=True)
for (name, m, data) in cases:
    i = cases.index((name, m, data))
    open(os.path.join(out, '%d.bin' % i), 'wb').write(data)
    print('%s\t%s\t%d' % (name, m.encode().hex(), i))
)";

std::string unhex(const std::string& hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return s;
}

TEST(ZipReader, ReadsWhatPythonWrites) {
  const std::string dir = ::testing::TempDir() + "/zeq_zip_python." + std::to_string(getpid());
  std::string ignored;
  zeq::testing::command_output("rm -rf " + dir + " && mkdir -p " + dir, &ignored);
  const std::vector<std::string> lines = run_python_over("zip_archives", kPythonArchives, "", dir);
  ASSERT_EQ(lines.size(), 9u);
  for (const std::string& line : lines) {
    const size_t tab1 = line.find('\t'), tab2 = line.rfind('\t');
    const std::string archive = dir + "/" + line.substr(0, tab1);
    const std::string member = unhex(line.substr(tab1 + 1, tab2 - tab1 - 1));
    const std::string expected = read_whole(dir + "/" + line.substr(tab2 + 1) + ".bin");
    const Extracted got = extract(archive, member);
    ASSERT_TRUE(got.status.ok()) << line << " " << static_cast<int>(got.status.code);
    ASSERT_TRUE(got.found) << line;
    EXPECT_EQ(got.content, expected) << line;
  }
  // Names are exact bytes: another case is another name.
  EXPECT_FALSE(extract(dir + "/deflated.zip", "xl/Workbook.xml").found);
  EXPECT_FALSE(extract(dir + "/deflated.zip", "xl\\workbook.xml").found);
  EXPECT_TRUE(extract(dir + "/deflated.zip", "xl/Workbook.xml").status.ok());
}

TEST(ZipReader, BytesAfterTheEndRecordAreAcceptedWhenTheRecordIsConsistent) {
  const std::string zip = forge({stored("a", "abc"), stored("b", "defg")}, "note");
  const auto content_after = [](const std::string& bytes) {
    std::string path;
    const Status opened = open_bytes(bytes, &path);
    Extracted got;
    got.status = opened;
    if (opened.ok()) got = extract(path, "b");
    std::remove(path.c_str());
    return got.status.ok() && got.found ? got.content : "(" + std::string(error_name(got.status.code)) + ")";
  };
  EXPECT_EQ(content_after(zip), "defg");
  std::string longer_comment = zip;
  patch_end(longer_comment, 20, 2, 3);     // the comment's last byte is then trailing
  std::string fake_record = "PK\x05\x06";  // a signature whose directory is not there
  fake_record += std::string(18, '\0');
  fake_record[10] = 2, fake_record[12] = 46, fake_record[16] = 1;
  struct Case {
    const char* what;
    std::string bytes;
    const char* content;
  } cases[] = {
      {"one byte appended", zip + "x", "defg"},
      {"911 bytes appended", zip + std::string(911, '\x5a'), "defg"},
      {"a comment length short of the end", longer_comment, "defg"},
      {"a stray signature among the trailing bytes", zip + fake_record + std::string(40, '\n'), "defg"},
      {"a stray signature whose comment reaches the end", zip + fake_record, "defg"},
      // The record lies further back than a comment can reach.
      {"65,536 bytes appended", zip + std::string(65536, '\0'), "(source_malformed)"},
      {"no record at all", std::string(5000, 0), "(source_malformed)"},
      {"21 bytes", std::string(21, 'P'), "(source_malformed)"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_after(c.bytes), c.content) << c.what;
  std::string past_the_end = zip;
  patch_end(past_the_end, 20, 2, 9);  // the comment would run past the end of the file
  EXPECT_EQ(open_bytes(past_the_end).code, ErrorCode::source_malformed);
  // The largest comment still leaves the record inside the tail window.
  EXPECT_TRUE(open_bytes(forge({stored("a", "abc")}, std::string(65535, 'z'))).ok());
}

TEST(ZipReader, ForgedDirectoriesAreRefused) {
  const std::string good = forge({stored("a", "abc"), stored("b", "defg")});
  struct Case {
    const char* what;
    uint32_t field, width, value;
  } cases[] = {
      {"total entries 0xFFFF", 10, 2, 0xFFFF},
      {"directory size 0xFFFFFFFF", 12, 4, 0xFFFFFFFFu},
      {"directory offset 0xFFFFFFFF", 16, 4, 0xFFFFFFFFu},
      {"directory past the end", 16, 4, 0x7FFFFFF0u},
      {"directory size past the end", 12, 4, 5000},
  };
  for (const Case& c : cases) {
    std::string zip = good;
    patch_end(zip, c.field, c.width, c.value);
    EXPECT_EQ(open_bytes(zip).code, ErrorCode::source_malformed) << c.what;
  }
}

TEST(ZipReader, LookupsAndExtractionsRefuseBadRecords) {
  const std::string path = temp_path("zeq_zip_records");
  struct Case {
    const char* what;
    std::string bytes;
    std::string member;
    ErrorCode code;
  };
  std::vector<Case> cases;
  {
    std::string zip = forge({stored("a", "abc")});
    zip[zip.find("PK\x01\x02")] = 'Q';
    cases.push_back({"directory signature", zip, "a", ErrorCode::source_malformed});
  }
  {
    std::string zip = forge({stored("a", "abc")});
    zip[zip.find("PK\x01\x02") + 28] = 60;  // the name overruns the directory
    cases.push_back({"name overruns the directory", zip, "a", ErrorCode::source_malformed});
  }
  {
    std::string zip = forge({stored("a", "abc")});
    zip[0] = 'Q';
    cases.push_back({"local signature", zip, "a", ErrorCode::source_malformed});
  }
  {
    Member m = stored("a", "abc");
    m.crc ^= 1;
    cases.push_back({"stored CRC-32", forge({m}), "a", ErrorCode::corrupted});
  }
  {
    Member m = stored("a", "abc");
    m.size = 4;
    cases.push_back({"stored size", forge({m}), "a", ErrorCode::corrupted});
  }
  {
    Member m = stored("a", "abc");
    m.method = 12;
    cases.push_back({"method 12", forge({m}), "a", ErrorCode::source_malformed});
  }
  {
    Member m = stored("a", "abc");
    m.size = 0xFFFFFFFFu;
    cases.push_back({"zip64 marker in an entry", forge({m}), "a", ErrorCode::source_malformed});
  }
  {
    std::string zip = forge({stored("a", "abc")});
    const size_t at = zip.find("PK\x01\x02") + 42;
    zip[at] = static_cast<char>(0x40), zip[at + 1] = 0x1F;  // local header far beyond the file
    cases.push_back({"local header outside", zip, "a", ErrorCode::source_malformed});
  }
  {
    Member m = stored("a", "abc");
    m.data = "abc";
    std::string zip = forge({m});
    const size_t at = zip.find("PK\x01\x02") + 20;
    zip[at] = 100;  // compressed size past the end of the file
    cases.push_back({"data outside", zip, "a", ErrorCode::source_malformed});
  }
  cases.push_back({"empty stored entry", forge({stored("e", "")}), "e", ErrorCode::none});
  {
    Member m = stored("e", "");
    m.crc = 7;
    cases.push_back({"empty entry with a CRC-32", forge({m}), "e", ErrorCode::corrupted});
  }
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    const Extracted got = extract(path, c.member);
    EXPECT_EQ(got.status.code, c.code) << c.what;
  }
  std::remove(path.c_str());
}

TEST(ZipReader, ShortDirectoryHoldsNothing) {
  // An end record alone: a directory of 0 bytes.
  std::string zip = forge({});
  const std::string path = temp_path("zeq_zip_empty");
  write_file(path, zip);
  const Extracted got = extract(path, "anything");
  EXPECT_TRUE(got.status.ok());
  EXPECT_FALSE(got.found);
  std::remove(path.c_str());
}

TEST(ZipReader, OverlappingMembersEachCheckTheirOwnRecord) {
  // Two directory records share one local header and its data: each one is
  // read and checked on its own terms.
  std::string zip = forge({stored("a", "shared bytes")});
  const size_t dir = zip.find("PK\x01\x02");
  const size_t end = zip.rfind("PK\x05\x06");
  std::string record = zip.substr(dir, end - dir);
  std::string twin = record;
  twin[46] = 'b';
  std::string third = record;
  third[46] = 'c';
  third[16] ^= 1;  // a CRC that does not fit the shared data
  std::string rebuilt = zip.substr(0, dir) + record + twin + third;
  put32(rebuilt, 0x06054b50), put16(rebuilt, 0), put16(rebuilt, 0), put16(rebuilt, 3), put16(rebuilt, 3);
  put32(rebuilt, static_cast<uint32_t>(record.size() * 3)), put32(rebuilt, static_cast<uint32_t>(dir)),
      put16(rebuilt, 0);
  const std::string path = temp_path("zeq_zip_overlap");
  write_file(path, rebuilt);
  EXPECT_EQ(extract(path, "a").content, "shared bytes");
  EXPECT_EQ(extract(path, "b").content, "shared bytes");
  EXPECT_EQ(extract(path, "c").status.code, ErrorCode::corrupted);
  std::remove(path.c_str());
}

#if ZEQ_HAVE_ZLIB
TEST(ZipReader, BombsAndBadDeflatedMembers) {
  const std::string path = temp_path("zeq_zip_bomb");
  const std::string big(64u << 20, 'z');
  const std::string packed = raw_deflate(big);
  const uint32_t big_crc = crc32(big.data(), big.size());
  struct Case {
    const char* what;
    Member member;
    ErrorCode code;
  } cases[] = {
      // Declares 1,000 bytes, inflates to 64 MiB: refused at 1,001.
      {"inflates past its declared size", {"bomb", 8, packed, big_crc, 1000}, ErrorCode::corrupted},
      {"declared size honest", {"ok", 8, packed, big_crc, static_cast<uint32_t>(big.size())}, ErrorCode::none},
      {"wrong CRC-32, deflated",
       {"crc", 8, packed, big_crc ^ 0x10, static_cast<uint32_t>(big.size())},
       ErrorCode::corrupted},
      {"content one byte short of its declared size",
       {"short", 8, packed, big_crc, static_cast<uint32_t>(big.size() + 1)},
       ErrorCode::corrupted},
      {"cut deflate data",
       {"cut", 8, packed.substr(0, packed.size() / 2), big_crc, static_cast<uint32_t>(big.size())},
       ErrorCode::source_malformed},
      // More than the extraction cap, whatever the directory says.
      {"declared above 256 MiB",
       {"huge", 8, raw_deflate(std::string(300u << 20, 0)), 0, 300u << 20},
       ErrorCode::buffer_too_small},
  };
  for (const Case& c : cases) {
    write_file(path, forge({c.member}));
    const Extracted got = extract(path, c.member.name);
    EXPECT_EQ(got.status.code, c.code) << c.what;
  }
  std::remove(path.c_str());
}

// An entry read through a stream into a small buffer that slides as the
// sheet reader's does, keeping the last 32 KiB: the content, or "(code)".
std::string streamed(const std::string& path, const std::string& member, uint64_t capacity) {
  ZipArchive archive;
  Status status = zip_open(path.c_str(), archive);
  bool found = false;
  ZipEntry entry;
  if (status.ok()) status = zip_find_entry(archive, member.c_str(), &found, &entry);
  ZipEntryStream stream;
  if (status.ok()) status = zip_stream_open(archive, entry, &stream);
  std::string content;
  std::vector<uint8_t> buffer(capacity);
  uint64_t fill = 0;
  while (status.ok() && stream.done == 0) {
    if (capacity - fill <= 257) {
      std::memmove(buffer.data(), buffer.data() + fill - 32768, 32768);
      fill = 32768;
    }
    const uint64_t before = fill;
    status = zip_stream_read(&stream, buffer.data(), capacity, &fill);
    content.append(reinterpret_cast<const char*>(buffer.data()) + before, fill - before);
  }
  if (status.ok()) status = zip_stream_check(stream);
  zip_stream_close(&stream);
  zip_close(archive);
  return status.ok() ? content : "(" + std::string(error_name(status.code)) + ")";
}

// Stored and deflated entries far larger than the stream's input window,
// with stored deflate blocks and codes cut at every window edge, come out
// whole through a buffer of a few dozen KiB; a lie in the directory or a
// cut stream is refused.
TEST(ZipReader, EntriesStreamThroughBoundedBuffers) {
  std::string text, noise;
  for (int i = 0; text.size() < (3u << 20); ++i)
    text += "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i * 7) + "</v></c></row>";
  uint32_t seed = 7;
  for (int i = 0; i < (1 << 20); ++i) {
    seed = seed * 1103515245u + 12345u;
    noise += static_cast<char>(seed >> 24);
  }
  const auto member = [](const std::string& name, uint16_t method, const std::string& data, const std::string& plain) {
    return Member{name, method, data, crc32(plain.data(), plain.size()), static_cast<uint32_t>(plain.size())};
  };
  std::vector<Member> members = {
      stored("stored", noise),
      member("level0", 8, raw_deflate(noise, 0), noise),  // stored deflate blocks
      member("level1", 8, raw_deflate(text, 1), text),
      member("level9", 8, raw_deflate(text + noise, 9), text + noise),
      member("empty", 8, raw_deflate("", 9), ""),
  };
  Member lying = member("lying", 8, raw_deflate(text, 6), text);
  lying.size = 100000;
  members.push_back(lying);
  Member bad_crc = member("bad_crc", 8, raw_deflate(text, 6), text);
  bad_crc.crc ^= 1;
  members.push_back(bad_crc);
  Member cut = member("cut", 8, raw_deflate(text, 6), text);
  cut.data.resize(cut.data.size() / 2);
  members.push_back(cut);
  const std::string path = temp_path("zeq_zip_stream");
  write_file(path, forge(members));
  for (uint64_t capacity : {40000u, 300000u}) {
    EXPECT_TRUE(streamed(path, "stored", capacity) == noise) << capacity;
    EXPECT_TRUE(streamed(path, "level0", capacity) == noise) << capacity;
    EXPECT_TRUE(streamed(path, "level1", capacity) == text) << capacity;
    EXPECT_TRUE(streamed(path, "level9", capacity) == text + noise) << capacity;
    EXPECT_EQ(streamed(path, "empty", capacity), "") << capacity;
    EXPECT_EQ(streamed(path, "lying", capacity), "(corrupted)") << capacity;
    EXPECT_EQ(streamed(path, "bad_crc", capacity), "(corrupted)") << capacity;
    EXPECT_EQ(streamed(path, "cut", capacity), "(source_malformed)") << capacity;
  }
  std::remove(path.c_str());
}

TEST(ZipReader, EveryTruncationAndFlippedByteIsRefusedOrChecked) {
  std::string data;
  for (int i = 0; i < 400; ++i) data += "<row r=\"" + std::to_string(i) + "\"/>";
  Member deflated{"d", 8, raw_deflate(data), crc32(data.data(), data.size()), static_cast<uint32_t>(data.size())};
  const std::string zip = forge({stored("s", "stored text"), deflated}, "comment");
  const std::string path = temp_path("zeq_zip_cut");
  for (size_t cut = 0; cut < zip.size(); ++cut) {
    write_file(path, zip.substr(0, cut));
    for (const char* member : {"s", "d"}) {
      const Extracted got = extract(path, member);
      EXPECT_FALSE(got.status.ok() && got.found) << "cut " << cut;
    }
  }
  for (size_t at = 0; at < zip.size(); ++at) {
    std::string damaged = zip;
    damaged[at] ^= 0x21;
    write_file(path, damaged);
    for (const char* member : {"s", "d"}) {
      const Extracted got = extract(path, member);
      // Success only with the true content: a damaged byte never yields other data.
      if (got.status.ok() && got.found) {
        EXPECT_EQ(got.content, member[0] == 's' ? "stored text" : data) << "byte " << at;
      }
    }
  }
  std::remove(path.c_str());
}
#endif

TEST(ZipReader, PythonZip64ArchiveIsRefused) {
  // 65,535 entries or more make zipfile write ZIP64 records and the markers.
  const std::string path = temp_path("zeq_zip64");
  run_python_over("zip64",
                  "import sys, zipfile\n"
                  "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
                  "    for i in range(65536): z.writestr('%d' % i, b'')\n",
                  "", path);
  ZipArchive archive;
  EXPECT_EQ(zip_open(path.c_str(), archive).code, ErrorCode::source_malformed);
  zip_close(archive);
  std::remove(path.c_str());
}

TEST(ZipReader, MissingFileKeepsTheFileLayerCode) {
  ZipArchive archive;
  const Status status = zip_open("/nonexistent/zeq/none.zip", archive);
  EXPECT_EQ(status.code, ErrorCode::file_not_found);
  EXPECT_EQ(archive.file, nullptr);
  zip_close(archive);
}

}  // namespace
}  // namespace zeq
