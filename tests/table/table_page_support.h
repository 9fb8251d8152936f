// Test support for the table page and row-map tests: a scratch file with a
// catalog holder whose entries and frames the test places by hand, so that
// reads meet exactly the stored images (and the damage) a test wants.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"
#include "storage/frames.h"
#include "storage/page_codec.h"
#include "storage/file_test_support.h"

namespace zeq::tabletest {

using Page = std::vector<uint8_t>;

inline Page zero_page() { return Page(kPageBytes, 0); }

// Stamps the head fields that the page writers put into data and junction
// pages: the row-area check word, the page number, the owner and the kind.
inline void stamp_head(Page& page, uint32_t number, uint16_t owner, uint8_t kind) {
  const uint64_t check = crc64(page.data() + 64, kPageBytes - 64);
  store_u64_le(page.size(), page.data(), 30, check);
  store_u32_le(page.size(), page.data(), 46, number);
  store_u16_le(page.size(), page.data(), 50, owner);
  store_u8(page.size(), page.data(), 52, kind);
}

class PageStore {
 public:
  explicit PageStore(uint32_t entries) {
    Outcome<FileRecord> opened = file_open_utf8(dir_.file("pages.zeq").c_str(), "wb+");
    EXPECT_TRUE(opened.status.ok());
    file = opened.value;
    EXPECT_TRUE(catalog_holder_init(holder, entries).ok());
    scratch_.resize(kCodecScratchBytes);
  }
  ~PageStore() {
    catalog_holder_release(holder);
    framemap_free(holder.frames);
    file_close(file);
  }
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  // Encodes the image (compressed when allowed and worth it), writes it to
  // frame page `frame_page` slot 0 and fills the page's entry. Answers the
  // entry as written.
  CatalogEntry put(uint32_t page, const Page& image, uint8_t kind, uint16_t owner, uint64_t frame_page,
                   bool compress = true) {
    EncodedPage encoded;
    EXPECT_TRUE(encode_page(&encoded, image, compress, scratch_).ok());
    catalog_set_page_owner(holder, page, kind, owner);
    CatalogEntry* entry = cat_mut(holder, page);
    entry->crc = crc32(image.data(), kPageBytes);
    entry->size_class = frame_class_for_length(encoded.length);
    entry->frame_page = encoded.length == 0 ? 0 : frame_page;
    entry->slot = 0;
    entry->compressed = encoded.compressed;
    entry->stored_length = static_cast<uint32_t>(encoded.length);
    entry->stride = encoded.stride;
    if (encoded.length > 0) {
      Outcome<uint64_t> wrote = file_write_at(file, frame_page * kPageBytes, encoded.data, encoded.length);
      EXPECT_TRUE(wrote.status.ok());
    }
    return *entry;
  }

  // The entry as a test may damage it.
  CatalogEntry& entry(uint32_t page) { return *cat_mut(holder, page); }

  std::string path() const { return dir_.file("pages.zeq"); }

  FileRecord file;
  CatalogHolder holder;

 private:
  filetest::ScratchDir dir_;
  Page scratch_;
};

}  // namespace zeq::tabletest
