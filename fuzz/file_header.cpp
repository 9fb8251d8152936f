// Fuzzes parse_file_header. The first input byte picks how the rest is used:
// as the whole buffer, or laid over the start of a sound page 0 with or
// without its two CRCs made right again, so that every check in the chain
// is reached. A header that parses must satisfy the checks it passed and
// survive a write and a second parse unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "storage/file_header.h"

namespace {

uint8_t g_page[zeq::kFilePageBytes];
uint8_t g_again[zeq::kFilePageBytes];

void require(bool condition) {
  if (!condition) std::abort();
}

void check_parsed(const zeq::FileHeader& h) {
  require(h.major_version == zeq::kFormatMajor && h.minor_version == zeq::kFormatMinor);
  require(h.page_size == zeq::kFilePageBytes);
  require(((h.feature_flags & ~zeq::kFeatureUpperKnown) >> 32) == 0);
  require(h.zone_minutes >= zeq::kZoneMinutesMin && h.zone_minutes <= zeq::kZoneMinutesMax);

  zeq::FileHeader copy = h;
  zeq::build_new_page0(copy, g_again, sizeof(g_again));
  zeq::Outcome<zeq::FileHeader> again = zeq::parse_file_header(g_again, sizeof(g_again));
  require(again.status.ok());
  const zeq::FileHeader& r = again.value;
  require(r.file_id == h.file_id && r.creation_time == h.creation_time);
  require(r.feature_flags == h.feature_flags && r.zone_minutes == h.zone_minutes);
  require(r.catalog_copy_a == h.catalog_copy_a && r.catalog_copy_b == h.catalog_copy_b);
  require(r.catalog_entries == h.catalog_entries && r.current_copy == h.current_copy);
  require(r.commit_stamp == h.commit_stamp && r.crc_a == copy.crc_a && r.crc_b == copy.crc_b);
  require(std::memcmp(r.comment_area, h.comment_area, sizeof(r.comment_area)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0] % 3;
  const uint8_t* rest = data + 1;
  size_t rest_size = size - 1;

  if (mode == 0) {
    zeq::Outcome<zeq::FileHeader> parsed = zeq::parse_file_header(rest, rest_size);
    if (parsed.status.ok()) check_parsed(parsed.value);
    return 0;
  }

  zeq::FileHeader fresh = zeq::new_file_header(0x0123456789ABCDEFull, 1700000000);
  zeq::build_new_page0(fresh, g_page, sizeof(g_page));
  size_t overlay = rest_size < 256 ? rest_size : 256;
  std::memcpy(g_page, rest, overlay);
  if (mode == 1) {
    // Keep the magic so that the later checks are reached, then make both
    // blocks' CRCs agree with what the input left there.
    std::memcpy(g_page, zeq::kFileMagic, sizeof(zeq::kFileMagic));
    zeq::store_u32_le(sizeof(g_page), g_page, 64, zeq::crc32(g_page, 64));
    zeq::store_u32_le(sizeof(g_page), g_page, 128, zeq::crc32(g_page + 68, 60));
  }
  zeq::Outcome<zeq::FileHeader> parsed = zeq::parse_file_header(g_page, sizeof(g_page));
  if (parsed.status.ok()) check_parsed(parsed.value);
  return 0;
}
