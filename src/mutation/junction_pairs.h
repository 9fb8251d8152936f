// Writing link pairs: adding one pair to a link's junction table, removing
// one pair, and removing every pair of one row.
//
// A junction page (catalog kind 2, owned by the junction table) holds a
// 64-byte head (u16 slot count at 0, u32 slot width 34 at 2) and up to 7,708
// slots of 34 bytes from byte 64: byte 0 is 0 for a live pair and 1 for a
// removed one, byte 1 is 2, bytes 2 to 17 are zero, the source row id at 18
// and the target row id at 26 (little-endian u64). Slots are only appended;
// a removed slot keeps its place and is never reused. Each pair is a row of
// the junction table with its own row id in the junction's row map.
//
// Invariants:
//  1. A page's catalog entry counts its live and removed pairs, keeps free
//     bytes = 262,080 - 34 x slot count after every append, and ranges of the
//     sources (low/high) and targets (summary) of every pair ever appended:
//     removing a pair never narrows them, so a range search never misses.
//  2. Every live slot has exactly one row id in the junction's row map, and
//     a removed slot none.
//
// Threads: the caller's, holding the handle's write token, inside the
// caller's transaction; the catalog and row maps passed are the
// transaction's writable versions. Pages go out as shadow pages; pending
// batch pages that touch the junction are written out first by the caller.
// Nothing here commits or undoes: after a failure the caller rolls back.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"

namespace zeq {

inline constexpr uint32_t kJunctionSlotLimit = 7708;
inline constexpr uint32_t kJunctionTriedPages = 16;

// Where a write lands: the open database's file, header and live catalog.
struct JunctionWriteTarget {
  FileRecord* file = nullptr;
  FileHeader* header = nullptr;
  CatalogHolder* holder = nullptr;
};

// Adds (source, target). 10002 the target row does not exist (the source is
// not looked up); 10003 the pair is live already; 10004 the source holds
// `link_cap` pairs (0: no cap); 40002; the codes of the chosen page's read,
// the page writes and the row-map save.
Status junction_add_pairs(const JunctionWriteTarget& target, TableRowMap& junction_rowmap, uint16_t junction_table,
                          uint64_t source_id, uint64_t target_id, const TableRowMap& target_rowmap, uint32_t link_cap);

// Removes the first live (source, target) slot. 10002 when none is live;
// 40002; the page write's and row-map save's codes.
Status junction_remove_pairs(const JunctionWriteTarget& target, TableRowMap& junction_rowmap, uint16_t junction_table,
                             uint64_t source_id, uint64_t target_id);

// Removes every live pair with the row on one side (bit 0 of side: the
// source; clear: the target); the value is the number removed. A pair gone
// meanwhile (10002) is passed over; any other failure ends the call with its
// code, the pairs removed before it staying removed (the caller rolls back).
Outcome<uint64_t> junction_remove_row_pairs(const JunctionWriteTarget& target, TableRowMap& junction_rowmap,
                                            uint16_t junction_table, uint64_t row_id, uint8_t side);

// ---- Shared by the pair writers of this folder ------------------------------

// The pair in slot `slot` of a junction page image (the slot must lie below
// the page's slot count and the limit).
struct JunctionSlot {
  bool live = false;
  uint64_t source = 0;
  uint64_t target = 0;
};
JunctionSlot junction_slot_at(const uint8_t* page, uint32_t slot);
// The page's slot count, capped at 7,708.
uint32_t junction_slot_count(const uint8_t* page);
// Writes a live slot and raises the slot count; clears head bytes 46 to 63.
void junction_append_slot(uint8_t* page, uint64_t source, uint64_t target);
// Widens an entry's source and target ranges to hold the pair.
void junction_widen_ranges(CatalogEntry& entry, uint64_t source, uint64_t target);

}  // namespace zeq
