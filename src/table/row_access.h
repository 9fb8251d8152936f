// Stored rows by row number: reading a row image, probing whether another
// row holds a value, rewriting a row in place and deleting it.
//
// A row number is the row's index in the table's row map; its entry names
// the page and slot. Writes go through the open transaction's shadow pages
// and copy-on-write catalog and row map: every rewrite answers a landing page
// number that the row map follows. A page that must take a longer text or a
// blob of 4095 bytes or more is widened first (tier_upgrades.h), which may
// move the row; its entry is read again afterwards. Watches hear of each
// change through the capture seam before the row changes.
//
// A failed update or delete can leave pages written in the transaction: the
// caller rolls back.
//
// Threads: reads under the handle's shared lock against a pinned version (or
// inside a write); updates and deletes under the exclusive lock.
#pragma once

#include <cstdint>

#include "core/memory.h"
#include "core/status.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"
#include "table/row_widen.h"

namespace zeq {

// The result of read_row: the row image inside the caller's page buffer.
struct RowView {
  Status status;
  uint64_t row_length = 0;
  const uint8_t* row = nullptr;
  uint32_t row_width = 0;
  BlobLevelBits blob_bits = 0;
  uint32_t page = 0;
  uint16_t slot = 0;
};

// An accounted block of n bytes; empty (0, null) for 0, an overflowing size
// or a refusal.
MemSlice alloc_bytes(uint64_t n);

// The image of a row into page_buffer (262,144 bytes; its head then gives the
// level map). 10002 no row or a deleted one (its entry cleared); 10001 no
// buffer; 11301 no table; 70001 a head that disagrees with the table, an
// entry whose slot lies past the page's rows or is deleted there, a range of
// a partly read map that cannot be read; the codes of read_table_page.
RowView read_row(FileRecord& file, const CatalogHolder& holder, const Schema& schema, const TableRowMap& rowmap,
                 uint16_t table_id, uint64_t row, uint8_t* page_buffer);

inline constexpr uint64_t kNoExcludedRow = ~uint64_t{0};

// 10003 when a live row other than `excluded` holds the value (cells_equal of
// the column's type and exact mark) in the column; 0 when none does. 11301,
// 40002, 70001 and the page read's codes.
Status find_duplicate_value(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                            const TableRowMap& rowmap, uint16_t table_id, uint16_t column, const uint8_t* value,
                            uint32_t value_length, uint64_t excluded);

// Rewrites a row with new values (one pointer and one state per column, as
// encode_row takes them); the id never changes.
//  10002 no row (also when it vanished during a widening); 11301; 90001 a
//  state count unlike the column count; 10004 a required column without value
//  or a computed column with one, a changed text that is not well-formed
//  UTF-8 (message in the thread's last error); 10001 an id changed or removed (message in
//  the thread's last error); 40002; the codes of the page read, the widening,
//  the shadow write and the row-map save.
Status update_row(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema, TableRowMap& rowmap,
                  uint16_t table_id, uint64_t row, const uint8_t* const* values, const uint8_t* states,
                  uint16_t state_count, bool defer_save);

// Marks a row deleted and clears its entry; the row number is never handed
// out again and its slot stays until a defragment. 10002, 11301, 40002,
// 70001, and the page read's, shadow write's and save's codes.
Status delete_row(FileRecord& file, FileHeader& header, CatalogHolder& holder, TableRowMap& rowmap, Schema& schema,
                  uint16_t table_id, uint64_t row, bool defer_save);

// Sets the deleted flag of a slot; 90001 for a short buffer, width 0 or a
// slot outside the row area.
Status mark_row_deleted(uint64_t buffer_length, uint8_t* page, uint16_t slot, uint32_t row_width);

// The columns below 64 whose values can widen a row's layout: texts of
// codes 4 to 6 and blobs, none computed.
uint64_t layout_columns_of(const TableRecord& table);
// pending_row_layout looking only at those columns (`layout_columns` is what
// layout_columns_of answers for the table): the same layout.
RowLayout pending_row_layout_of(const TableRecord& table, uint64_t layout_columns, const uint8_t* const* values,
                                const uint8_t* states);

// When the table holds no row any more and its next id is above 1, the next
// id goes back to 1: true when it did.
bool reset_next_id_if_empty(Schema& schema, const TableRowMap& rowmap, uint16_t table_id);

}  // namespace zeq
