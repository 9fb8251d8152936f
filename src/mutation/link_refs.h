// The reference check of a delete: counting the link pairs that point at
// rows about to go (restrict), removing the pairs of rows (detach, and the
// pairs a deleted row owns in every mode), and deleting the rows that link
// to a row before the row itself (cascade).
//
// The links into a table are listed by find_links_into_table (schema.h).
// Row ids given as a set are sorted ascending by the caller.
//
// Threads: the caller's, holding the handle's write token, inside the
// caller's transaction (junction pages and row maps change copy-on-write as
// shadow pages); pending batch pages of the tables involved are written out
// first by the caller. Nothing here commits: after a failure the caller
// rolls the transaction back, and a failed delete deletes nothing.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "mutation/junction_pairs.h"
#include "schema/schema.h"

namespace zeq {

struct Database;

// The cached row map of a table, or null when it has none.
// A table's row map, or why it could not be had (a refused allocation is
// 40002, never taken for a table without rows).
struct RowMapGetter {
  Outcome<TableRowMap*> (*get)(void* user, uint16_t table_id) = nullptr;
  void* user = nullptr;
};
inline Outcome<TableRowMap*> rowmap_of(const RowMapGetter* getter, uint16_t table_id) {
  if (getter == nullptr || getter->get == nullptr) return {status_ok(), nullptr};
  return getter->get(getter->user, table_id);
}
// A getter over the open database's row-map cache.
RowMapGetter database_rowmap_getter(Database& database);

inline constexpr uint32_t kCascadeDepthLimit = 64;

struct LinkRefCount {
  uint64_t total = 0;
  uint16_t first_table = 0;  // owner of the first link found holding such pairs
  uint64_t first_count = 0;
};

// The pairs that point at any of the rows. 40002 and the pair reader's codes.
Outcome<LinkRefCount> count_link_refs(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                      uint16_t table_id, const uint64_t* sorted_ids, uint64_t count);

// Removes the pairs whose source is one of the rows, in the junctions of the
// table's own links; with both_sides also those whose target is one of them
// in the junctions of links into the table. 70001 for a junction with live
// pages and no row map.
Status detach_row_links(const JunctionWriteTarget& target, const Schema& schema, uint16_t table_id,
                        const uint64_t* sorted_ids, uint64_t count, bool both_sides, const RowMapGetter* getter);

// Removes the pairs of one junction whose source (side 1) or target (side 0)
// is one of the sorted ids: one pass over its pages.
Status remove_pairs_by_ids(const JunctionWriteTarget& target, TableRowMap& junction_rowmap, uint16_t junction_table,
                           const uint64_t* sorted_ids, uint64_t count, uint8_t side);
Status remove_pairs_to_target(const JunctionWriteTarget& target, TableRowMap& junction_rowmap, uint16_t junction_table,
                              uint64_t row_id);

// Deletes one row after every row that links to it, recursively. 10002 the
// row is not (or no longer) there (callers go on); 10008 at depth 64 (a
// cycle always ends here); 40002; the codes of the steps.
Status cascade_delete_row(const JunctionWriteTarget& target, Schema& schema, uint16_t table_id, uint64_t row_id,
                          const RowMapGetter* getter, uint32_t depth);

// The message a caller words from a refused delete's details in the thread's
// last error (the tables by their names).
void word_refused_delete_message(const Schema& schema, uint16_t table_id);

}  // namespace zeq
