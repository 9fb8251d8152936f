/*
 * Asks the source for a page before it looks at the file, so a held image wins over the stored one
 * and a null file fails only when the source has nothing.
 */
#include "table/page_source.h"

#include "storage/page_codec.h"
#include "table/table_pages.h"

namespace zeq {

Outcome<const uint8_t*> fetch_page_image(FileRecord* file, const CatalogVersion* version, const PageSource* source,
                                         uint32_t page, uint8_t* buffer) {
  if (const uint8_t* held = page_source_image(source, page)) return {status_ok(), held};
  if (file == nullptr) return {status_of(ErrorCode::invalid_argument), nullptr};
  const Status status = read_table_page(*file, version, page, kPageBytes, buffer);
  return {status, status.ok() ? buffer : nullptr};
}

}  // namespace zeq
