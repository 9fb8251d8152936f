// Arbitrary bytes as a stored page image with an arbitrary stride, decoded
// into page-sized buffers; a refusal must leave the page all zeros. The same
// bytes, laid out as a data page, must also encode and decode back to the
// page exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/page_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // The first byte picks how the stride is read: small strides are the
  // interesting ones, but any value must be safe.
  uint32_t stride = 0;
  std::memcpy(&stride, data + 1, 4);
  if (data[0] % 4 != 0) stride %= 300;
  const std::vector<uint8_t> image(data + 5, data + size);
  std::vector<uint8_t> work(zeq::kPageBytes);
  std::vector<uint8_t> page(zeq::kPageBytes, 0xCC);
  if (!zeq::page_decode(image, stride, work, page)) {
    for (uint8_t b : page)
      if (b != 0) abort();
  }

  // Encode and decode: the input repeated to fill a chosen length.
  std::vector<uint8_t> source(zeq::kPageBytes, 0);
  const uint64_t used = zeq::kCompressMinLength + 1 +
                        (static_cast<uint64_t>(data[0]) << 10) % (zeq::kPageBytes - zeq::kCompressMinLength - 1);
  for (uint64_t i = 0; i < used; ++i) source[i] = data[i % size];
  source[used - 1] = 1;
  source[zeq::page_head::kind] = data[0] % 2 == 0 ? zeq::kPageKindData : zeq::kPageKindJunction;
  std::memcpy(&source[zeq::page_head::stride], &stride, 4);
  std::vector<uint8_t> scratch(zeq::kCodecScratchBytes);
  zeq::EncodedPage e;
  if (!zeq::encode_page(&e, source, true, scratch).ok()) abort();
  if (e.compressed) {
    const std::vector<uint8_t> stored(e.data, e.data + e.length);
    if (!zeq::page_decode(stored, e.stride, work, page)) abort();
    if (page != source) abort();
  } else if (e.length != zeq::page_used_length(source) || e.data != source.data()) {
    abort();
  }
  return 0;
}
