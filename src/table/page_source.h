// Pages a caller already holds in memory, offered to a search in place of
// the stored image: an open write batch's pages, a query's page cache.
//
// A source answers a 262,144-byte image or nothing; when it answers nothing
// (or no source is given) the page is read from the store. The image must stay
// unchanged until the search is done with it. Sources are called on the
// searching thread only.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"

namespace zeq {

struct PageSource {
  const uint8_t* (*page)(void* user, uint32_t page) = nullptr;
  void* user = nullptr;
};

// The source's image of the page, or null (no source, no function, or the
// source does not hold it).
inline const uint8_t* page_source_image(const PageSource* source, uint32_t page) {
  if (source == nullptr || source->page == nullptr) return nullptr;
  return source->page(source->user, page);
}

// The image of a page: the source's own when it holds one (not copied),
// else the page read into `buffer` (262,144 bytes) with read_table_page.
Outcome<const uint8_t*> fetch_page_image(FileRecord& file, const CatalogHolder& holder, const PageSource* source,
                                         uint32_t page, uint8_t* buffer);

}  // namespace zeq
