// Reading links: which junction table serves a link as seen from a table,
// and the row numbers a row is linked to through it.
//
// A link between two tables is stored in a junction table (kind 1) whose
// rows pair two row numbers; its pages are catalog pages of kind 2 holding
// 34-byte rows from byte 64 (an 18-byte head whose byte 0 is 0 for a live
// pair, then the first row number at 18 and the second at 26, little-endian
// u64). The head's u16 at byte 0 counts the rows. The catalog keeps each
// junction page's range of both columns, so a collection reads only the
// pages that can hold the source row.
//
// Threads: no locks; the caller holds the handle's lock. A target list
// belongs to the caller (target_list_free).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"

namespace zeq {

inline constexpr uint32_t kJunctionRowBytes = 34;
inline constexpr uint32_t kJunctionFirstOffset = 18;
inline constexpr uint32_t kJunctionSecondOffset = 26;
inline constexpr uint32_t kTargetListFirstCapacity = 16;

struct LinkDescription {
  uint16_t junction_table = 0;
  uint16_t other_table = 0;
  uint8_t forward = 0;  // 1: the link is a column of the asked table
  uint8_t found = 0;
};

// The junction that serves the link named `name` as seen from the table: its
// own link column of that name first, else a link column of that name in
// another ordinary or system table that points at it.
LinkDescription schema_find_link(const Schema& schema, uint16_t table_id, const char* name);

// Pages the caller already holds (a query's page cache): an image of 262,144
// bytes or null.
struct JunctionPageProvider {
  const uint8_t* (*callback)(void* user, uint32_t page, const CatalogHolder& holder,
                             const JunctionPageProvider& provider) = nullptr;
  void* user = nullptr;
};

struct TargetList {
  Status status;
  uint64_t* rows = nullptr;  // accounted; null when empty
  uint64_t capacity = 0;
  uint32_t count = 0;
  uint32_t pages_read = 0;
};
void target_list_free(TargetList* list);

// The row numbers linked to `source_row`: with forward 1 the second row
// numbers of the pairs whose first is the source, with forward 0 the first
// row numbers of the pairs whose second is. 40002, 10001 and the codes of
// the page search and read; everything is freed on failure.
TargetList junction_collect_targets(FileRecord& file, const CatalogHolder& holder, uint16_t junction_table,
                                    uint64_t source_row, uint8_t forward, const JunctionPageProvider* provider);

// One page of the collection, into the list's array (grown by doubling).
// 10001 without a page buffer; 40002; the page read's codes.
Status junction_scan_page(FileRecord& file, const CatalogHolder& holder, const JunctionPageProvider* provider,
                          uint64_t buffer_length, uint8_t* buffer, uint32_t page, uint64_t source_row, uint8_t forward,
                          TargetList* list);

// Many rows at once: every live pair whose key side (the first row number
// with forward 1, the second with 0) is one of the sorted, distinct keys,
// visited as (key, other) in page order and slot order, each candidate page
// read once. The visitor answers false to stop (the result is then 0).
// 40002 and the page reads' codes.
using JunctionPairVisitor = bool (*)(void* user, uint64_t key, uint64_t other);
Status junction_visit_keys(FileRecord& file, const CatalogHolder& holder, uint16_t junction_table,
                           const uint64_t* sorted_keys, uint64_t key_count, uint8_t forward,
                           const JunctionPageProvider* provider, JunctionPairVisitor visitor, void* user);

}  // namespace zeq
