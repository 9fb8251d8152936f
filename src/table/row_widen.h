// The layout a pending row needs and the widening of a page to hold it, as
// appends and updates share them. Same threads as the writers.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"

namespace zeq {

inline constexpr uint32_t kBlobWideThreshold = 4095;  // a blob this long needs 8192-byte cells

struct RowLayout {
  TextLevelMap levels;
  BlobLevelBits blob_bits = 0;
};

// The layout of the row's own values: text levels max(code's tier, needed
// tier) for codes 4 to 6, blob bits for blobs of 4095 bytes or more.
RowLayout pending_row_layout(const TableRecord& table, const uint8_t* const* values, const uint8_t* states);

// Widens the page in `buffer` (read, with `*page` its number) column by
// column until it holds the row's layout. With follow_row set, the page
// after each widening is the one the row map names for that row (10002 when
// it names none); otherwise the landing page. The buffer ends holding the
// page *page names.
Status widen_page_for_row(FileRecord& file, FileHeader& header, CatalogHolder& holder, const Schema& schema,
                          TableRowMap& rowmap, uint16_t table_id, const TableRecord& table, const RowLayout& layout,
                          uint64_t follow_row, uint32_t* page, uint8_t* buffer);

}  // namespace zeq
