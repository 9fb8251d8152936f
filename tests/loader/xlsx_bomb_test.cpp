// Workbooks of a few megabytes whose worksheet inflates to gigabytes, imported
// through the host interface under a memory limit: the sheet reader streams
// the part, so the import is refused by the limit of one row's XML, named in
// the message, long before the memory limit, and memory stays bounded.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "loader/zip_fixture.h"
#include "storage/file_test_support.h"
#include "support/oracles.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

#if ZEQ_HAVE_ZLIB

using zeq::testing::forge;
using zeq::testing::Member;
using zeq::testing::stored;

// Raw deflate of one piece as a stream of its own: after a full flush it
// ends on a byte boundary and refers to nothing before it, so pieces made
// this way can follow one another in one stream (the last one finished).
std::string deflate_piece(const std::string& input, bool last) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, input.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A worksheet of head, then `unit` repeated to about `total` bytes, then
// tail, declared at its true size (so that no size check stops it early).
Member bomb_sheet(const std::string& head, const std::string& unit, uint64_t total, const std::string& tail) {
  std::string chunk;
  while (chunk.size() < (16u << 20)) chunk += unit;
  const std::string packed_chunk = deflate_piece(chunk, false);
  std::string packed = deflate_piece(head, false);
  uint64_t size = head.size();
  while (size + chunk.size() < total) {
    packed += packed_chunk;
    size += chunk.size();
  }
  packed += deflate_piece(tail, true);
  size += tail.size();
  return Member{"xl/worksheets/sheet1.xml", 8, packed, 0, static_cast<uint32_t>(size)};
}

const char kWorkbook[] =
    "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
    "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
const char kRels[] = "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>";

TEST(XlsxBomb, AWorksheetOfGigabytesIsRefusedByTheRowLimitWithinBoundedMemory) {
  struct Case {
    const char* what;
    std::string head, unit, tail;
  } cases[] = {
      {"one row that never ends", "<worksheet><sheetData><row r=\"1\">", "<c r=\"A1\"><v>1</v></c>",
       "</row></sheetData></worksheet>"},
      {"one cell whose text never ends", "<worksheet><sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>", "x",
       "</t></is></c></row></sheetData></worksheet>"},
  };
  const uint64_t previous_limit = zeq_memory_limit();
  constexpr uint64_t kLimit = 256u << 20;
  for (const Case& c : cases) {
    filetest::ScratchDir dir;
    const Member sheet = bomb_sheet(c.head, c.unit, 3ull << 30, c.tail);
    ASSERT_GT(sheet.size, 3000u << 20) << c.what;
    const std::string book = forge(
        {stored("xl/workbook.xml", kWorkbook), stored("xl/_rels/workbook.xml.rels", kRels), sheet});
    ASSERT_LT(book.size(), 8u << 20) << c.what;
    const std::string path = dir.file("bomb.xlsx");
    testing::write_file(path, book);
    ZeqDb* db = zeq_create(dir.file("b.zeq").c_str());
    ASSERT_NE(db, nullptr);
    zeq_set_memory_limit(kLimit);
    zeq_memory_peak_reset();
    ZeqMemoryInfo before{};
    zeq_memory_info(&before);
    ZeqXlsxImportOptions options{};
    options.version = 1;
    options.sheet_index = -1;
    options.header_mode = -1;
    options.create_if_missing = 1;
    ZeqImportReport report{};
    const int32_t result = zeq_xlsx_import(db, path.c_str(), "t", nullptr, 0, &options, &report);
    ZeqMemoryInfo after{};
    zeq_memory_info(&after);
    zeq_set_memory_limit(previous_limit);
    EXPECT_EQ(result, -10008) << c.what << ": " << zeq_last_error_message(db);
    EXPECT_STREQ(zeq_last_error_message(db),
                 "xlsx analyze: a worksheet row is over the 64 MiB limit of the sheet reader (no spreadsheet program "
                 "writes such a row; the workbook may be a zip bomb)")
        << c.what;
    // The row buffer at its limit and the row's texts beside it, far below
    // the limit set: the memory limit is never what stops the import.
    EXPECT_LT(after.peak - before.in_use, 160u << 20) << c.what;
    EXPECT_EQ(after.refusals, before.refusals) << c.what;
    EXPECT_LT(zeq_column_count(db, "t"), 0) << c.what;  // no table is left behind
    zeq_close(db);
  }
}

#endif

}  // namespace
}  // namespace zeq
