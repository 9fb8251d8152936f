// Pages a caller already holds in memory, offered to a read in place of the
// stored image: an open write batch's pages, a query's page cache.
//
// A source answers a 262,144-byte image or nothing; when it answers nothing
// (or no source is given) the page is read from the store. It may also say
// whether a table has dirty pages in it, so that a read knows the table's
// indexes are behind. Every function is optional. The images stay unchanged until the read is done with them.
//
// Threads: called on the reading thread only (for a batch, under the
// handle's lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"

namespace zeq {

struct PageSource {
  void* user = nullptr;
  // The source's image of the page, newest first, or null.
  const uint8_t* (*page)(void* user, uint32_t page) = nullptr;
  // True when some page of the table the source holds is dirty.
  bool (*table_pending)(void* user, uint16_t table) = nullptr;
};
static_assert(sizeof(PageSource) == 3 * sizeof(void*));
static_assert(offsetof(PageSource, page) == sizeof(void*));

// The source's image of the page, or null (no source, no function, or the
// source does not hold it).
inline const uint8_t* page_source_image(const PageSource* source, uint32_t page) {
  if (source == nullptr || source->page == nullptr) return nullptr;
  return source->page(source->user, page);
}
inline bool page_source_table_pending(const PageSource* source, uint16_t table) {
  return source != nullptr && source->table_pending != nullptr && source->table_pending(source->user, table);
}

// The image of a page: the source's own when it holds one (not copied),
// else the page of the version read into `buffer` (262,144 bytes) with
// read_table_page. 10001 when the source does not hold it and there is no
// file.
Outcome<const uint8_t*> fetch_page_image(FileRecord* file, const CatalogVersion* version, const PageSource* source,
                                         uint32_t page, uint8_t* buffer);
inline Outcome<const uint8_t*> fetch_page_image(FileRecord& file, const CatalogHolder& holder, const PageSource* source,
                                                uint32_t page, uint8_t* buffer) {
  return fetch_page_image(&file, holder.current, source, page, buffer);
}

}  // namespace zeq
