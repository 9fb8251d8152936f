// Arbitrary bytes as a worksheet part, stored and (when zlib is at hand,
// ZEQ_FUZZ_ZLIB) deflated, in a package built around them: every row is
// read to the end or to a failure, and every cell text handed out must lie
// in its buffer and end with a NUL. The first bytes also serve as the shared
// strings and styles parts, so that their readers see arbitrary input too.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "loader/xlsx/xlsx_package.h"
#include "loader/xlsx/xlsx_sheet.h"

#if defined(ZEQ_FUZZ_ZLIB)
#include <zlib.h>
#endif

namespace {

void put16(std::string& s, uint32_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>((v >> 8) & 0xFF); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

struct Part {
  std::string name;
  std::string content;
  bool deflate;
};

std::string package(const std::vector<Part>& parts) {
  std::string out, dir;
  for (const Part& p : parts) {
    std::string data = p.content;
    uint16_t method = 0;
#if defined(ZEQ_FUZZ_ZLIB)
    if (p.deflate) {
      std::string packed(compressBound(data.size()) + 64, '\0');
      z_stream z{};
      deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      z.next_in = reinterpret_cast<Bytef*>(data.data());
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, Z_FINISH);
      packed.resize(z.total_out);
      deflateEnd(&z);
      data = packed;
      method = 8;
    }
#endif
    const uint32_t crc = zeq::crc32(p.content.data(), p.content.size());
    const uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, method), put32(out, 0), put32(out, crc);
    put32(out, static_cast<uint32_t>(data.size())), put32(out, static_cast<uint32_t>(p.content.size()));
    put16(out, static_cast<uint32_t>(p.name.size())), put16(out, 0);
    out += p.name + data;
    put32(dir, 0x02014b50), put16(dir, 20), put16(dir, 20), put16(dir, 0), put16(dir, method), put32(dir, 0);
    put32(dir, crc), put32(dir, static_cast<uint32_t>(data.size())),
        put32(dir, static_cast<uint32_t>(p.content.size()));
    put16(dir, static_cast<uint32_t>(p.name.size())), put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0);
    put32(dir, 0), put32(dir, offset);
    dir += p.name;
  }
  const uint32_t dir_offset = static_cast<uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, static_cast<uint32_t>(parts.size()));
  put16(out, static_cast<uint32_t>(parts.size())), put32(out, static_cast<uint32_t>(dir.size()));
  put32(out, dir_offset), put16(out, 0);
  return out;
}

void read_all(const std::string& path) {
  zeq::XlsxPackage pkg;
  if (!zeq::xlsx_package_open(path.c_str(), pkg).ok()) return;
  zeq::XlsxSheetReader* reader = nullptr;
  if (zeq::xlsx_sheet_open(pkg, 0, &reader).ok()) {
    (void)zeq::xlsx_sheet_row_count(*reader);
    while (zeq::xlsx_sheet_next_row(*reader) == 1) {
      if (reader->cell_count > zeq::kXlsxMaxCells) abort();
      for (uint32_t i = 0; i < reader->cell_count; ++i) {
        const zeq::XlsxCell& c = reader->cells[i];
        if (c.column < 0 || c.column > 255) abort();
        if (c.text != nullptr && c.text[c.text_length] != 0) abort();
      }
      (void)zeq::xlsx_row_is_header(*reader);
    }
    zeq::xlsx_sheet_close(reader);
  }
  zeq::xlsx_package_close(pkg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sheet(reinterpret_cast<const char*>(data), size);
  const size_t cut = size < 64 ? size : 64;
  static const std::string workbook = "<workbook><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>";
  static const std::string rels =
      "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/s.xml\"/></Relationships>";
  static char path[64];
  if (path[0] == 0) std::snprintf(path, sizeof path, "/tmp/zeq_fuzz_xlsx_%d.xlsx", static_cast<int>(getpid()));
  for (bool deflate : {false, true}) {
    const std::string bytes = package({{"xl/workbook.xml", workbook, false},
                                       {"xl/_rels/workbook.xml.rels", rels, false},
                                       {"xl/sharedStrings.xml", "<sst><si><t>a</t></si>" + sheet.substr(0, cut), false},
                                       {"xl/styles.xml", "<styleSheet><cellXfs>" + sheet.substr(0, cut), false},
                                       {"xl/worksheets/s.xml", sheet, deflate}});
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return 0;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    read_all(path);
  }
  std::remove(path);
  return 0;
}
