/*
 * Counts, removes and follows the link pairs that tie other rows to rows being deleted.
 * count_link_refs only reads and tallies. Every removal of pairs goes through remove_pairs_by_ids,
 * which rewrites junction pages and keeps the junction's row map and catalog counts in step;
 * detach_row_links calls it for one or both sides of each junction that concerns the table.
 * cascade_delete_row recurses into the linking rows first, then clears the pairs and deletes the
 * row itself. Row maps come through a RowMapGetter, and id sets must be sorted because they are
 * searched by halving.
 */
#include "mutation/link_refs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/junction_readers.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// Adapts database_rowmap to the getter's signature; user has to be the Database that
// database_rowmap_getter stored there.
Outcome<TableRowMap*> cached_rowmap(void* user, uint16_t table_id) {
  return database_rowmap(*static_cast<Database*>(user), table_id);
}

// Narrows to the first id not below the wanted one, then tests it for equality. For 7 in {3, 7,
// 9}: mid 1 gives high 1, mid 0 gives low 1, and ids[1] is 7. An empty set answers false, and an
// unsorted one can miss an id it holds.
bool sorted_holds(const uint64_t* ids, uint64_t count, uint64_t id) {
  uint64_t low = 0;
  uint64_t high = count;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (ids[mid] < id) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < count && ids[low] == id;
}

// The owner and link target of a junction; 0s when the owner or column is gone.
void junction_sides(const Schema& schema, const TableRecord& junction, uint16_t* owner, uint16_t* target) {
  *owner = 0;
  *target = 0;
  const TableRecord* o = schema_table_by_id(schema, junction.junction_owner);
  if (o == nullptr || o->columns == nullptr || junction.junction_column >= o->column_count) return;
  *owner = o->id;
  *target = o->columns[junction.junction_column].link_target;
}

// Pages that hold nothing but removed pairs do not count, and the search ends at the first page
// with a live one.
bool has_live_pages(const CatalogHolder& holder, uint16_t junction) {
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, holder.current, kPageKindJunction, junction);
  uint32_t page = 0;
  while (catalog_pages_next(cursor, &page)) {
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry != nullptr && entry->rows > 0) return true;
  }
  return false;
}

// The pages of one kind and owner, collected before any is rewritten.
struct OwnedPages {
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  ~OwnedPages() { mem_free(pages); }
};

}  // namespace

// The getter keeps the database's address, so it must not be used after the database is gone.
RowMapGetter database_rowmap_getter(Database& database) { return RowMapGetter{cached_rowmap, &database}; }

namespace {

// One link's view of the tally: counts[i] belongs to ids[i], and ids must be ascending without
// repeats.
struct PerRowCounts {
  const uint64_t* ids = nullptr;
  uint64_t count = 0;
  uint32_t* counts = nullptr;  // one per row id
};

bool count_pair(void* user, uint64_t key, uint64_t) {
  auto& c = *static_cast<PerRowCounts*>(user);
  // A key outside the set lands on the end or on a larger id and is ignored; otherwise its
  // position in ids is also its position in counts.
  const uint64_t* at = std::lower_bound(c.ids, c.ids + c.count, key);
  if (at != c.ids + c.count && *at == key) ++c.counts[at - c.ids];
  return true;
}

}  // namespace

Outcome<LinkRefCount> count_link_refs(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                      uint16_t table_id, const uint64_t* sorted_ids, uint64_t count) {
  LinkRefCount result;
  LinkRefList links;
  Status status = find_links_into_table(schema, table_id, &links);
  // With no links or no rows the answer is a zero count, with whatever status the lookup of the
  // links gave.
  if (!status.ok() || links.count == 0 || count == 0) {
    link_refs_free(&links);
    return {status, result};
  }
  // Each link's junction is read once for all the rows; the first table is
  // then found row by row, link by link, as a lookup of each would.
  uint64_t distinct = 0;
  auto* ids = static_cast<uint64_t*>(mem_alloc(count * 8));
  // A grid with one stretch of count entries per link: row i of link l sits at l * count + i, so
  // with 5 rows, row 3 of link 2 is entry 13. The stretch stays count long even when duplicates
  // shorten the ids.
  auto* counts = static_cast<uint32_t*>(mem_alloc(count * links.count * 4));
  if (ids == nullptr || counts == nullptr) {
    status = status_of(ErrorCode::out_of_memory);
  } else {
    std::memcpy(ids, sorted_ids, count * 8);
    // Repeated ids are dropped from a private copy, as the caller's array is const. After this
    // each id has a single place in the grid.
    distinct = static_cast<uint64_t>(std::unique(ids, ids + count) - ids);
    std::memset(counts, 0, count * links.count * 4);
  }
  for (uint32_t l = 0; l < links.count && status.ok(); ++l) {
    PerRowCounts per{ids, distinct, counts + uint64_t{l} * count};
    status = junction_visit_keys(file, holder, links.items[l].junction_table, ids, distinct, 0, nullptr, count_pair,
                                 &per);
  }
  bool counted = false;
  // Rows form the outer loop, so first_table comes from the lowest row id that has a pair, and
  // from link order only within that row. With a pair from table 2 on row 8 and one from table 3
  // on row 5, first_table is 3. Further pairs from that same table add to first_count, even
  // through another link column; all pairs add to total.
  for (uint64_t i = 0; i < distinct && status.ok(); ++i) {
    for (uint32_t l = 0; l < links.count; ++l) {
      const uint64_t n = counts[uint64_t{l} * count + i];
      if (n == 0) continue;
      if (!counted) {
        counted = true;
        result.first_table = links.items[l].owner_table;
        result.first_count = n;
      } else if (links.items[l].owner_table == result.first_table) {
        result.first_count += n;
      }
      result.total += n;
    }
  }
  mem_free(ids);
  mem_free(counts);
  link_refs_free(&links);
  return {status, result};
}

Status remove_pairs_by_ids(const JunctionWriteTarget& t, TableRowMap& junction_rowmap, uint16_t junction_table,
                           const uint64_t* sorted_ids, uint64_t count, uint8_t side) {
  if (count == 0) return status_ok();
  if (t.file == nullptr || t.header == nullptr || t.holder == nullptr || sorted_ids == nullptr) {
    return status_of(ErrorCode::invalid_argument);
  }
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  OwnedPages pages;
  Status status = catalog_list_pages(t.holder->current, kPageKindJunction, junction_table, &pages.pages, &pages.count);
  if (!status.ok()) return status;
  bool removed_any = false;
  // A pair holds its source row id at byte 18 and its target row id at byte 26; the low bit of
  // side picks which one is compared.
  const uint32_t offset = (side & 1) != 0 ? 18 : 26;
  for (uint32_t i = 0; i < pages.count; ++i) {
    const uint32_t page = pages.pages[i];
    const CatalogEntry* entry = cat_get(*t.holder, page);
    // A page without live pairs has nothing to remove, so it is not even read.
    if (entry == nullptr || entry->rows == 0) continue;
    status = read_table_page(*t.file, *t.holder, page, kPageBytes, buffer.data());
    if (!status.ok()) return status;
    uint32_t live = entry->rows;
    uint32_t dead = entry->dead;
    bool lost = false;
    const PageRefView refs = rowmap_page_refs(junction_rowmap, page);
    const uint32_t slots = junction_slot_count(buffer.data());
    for (uint32_t s = 0; s < slots; ++s) {
      uint8_t* pair = buffer.slot(s, kJunctionStride);
      // A nonzero first byte marks a pair already removed. Passing over it keeps the pair from
      // being counted as dead twice.
      if (pair[0] != 0) continue;
      const uint64_t id = load_u64_le(8, pair + offset, 0);
      if (!sorted_holds(sorted_ids, count, id)) continue;
      // The pair is marked and stays in its slot, so the other pairs of the page keep the slot
      // numbers their row map entries hold.
      pair[0] = 1;
      if (live > 0) --live;
      ++dead;
      lost = true;
      // The junction's row map has an entry for the pair itself, found by page and slot. It is
      // cleared while the map still lists the page under its old number, before rowmap_move_page
      // below.
      const PageRefLookup ref = page_ref_at(refs, s);
      if (ref.found) {
        status = rowmap_clear_entry(junction_rowmap, ref.row);
        if (!status.ok()) return status;
      }
    }
    // Pages that lost nothing are not written, so they keep their number and need no shadow copy.
    if (!lost) continue;
    removed_any = true;
    // The write answers with the number the page now has. The row map entries follow it there, and
    // the new counts go to the catalog entry of that number: 40 live and 3 removed leaves 37 live
    // and 3 more dead.
    Outcome<uint32_t> written = shadow_write_page(*t.file, *t.header, *t.holder, page, buffer.data());
    if (!written.status.ok()) return written.status;
    if (!rowmap_move_page(junction_rowmap, page, written.value)) return status_of(ErrorCode::out_of_memory);
    CatalogEntry* target_entry = cat_mut(*t.holder, written.value);
    target_entry->rows = live;
    target_entry->dead = dead;
  }
  if (!removed_any) return status_ok();
  // The row map is saved once, after the last page, and not at all when no pair matched.
  return save_table_rowmap(*t.file, *t.header, *t.holder, junction_rowmap, junction_table);
}

Status remove_pairs_to_target(const JunctionWriteTarget& t, TableRowMap& junction_rowmap, uint16_t junction_table,
                              uint64_t row_id) {
  // A single id is a sorted set of one; side 0 compares it with the pairs' targets.
  return remove_pairs_by_ids(t, junction_rowmap, junction_table, &row_id, 1, 0);
}

Status detach_row_links(const JunctionWriteTarget& t, const Schema& schema, uint16_t table_id,
                        const uint64_t* sorted_ids, uint64_t count, bool both_sides, const RowMapGetter* getter) {
  if (count == 0) return status_ok();
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& junction = schema.tables[i];
    if (junction.kind != kTableKindJunction) continue;
    uint16_t owner = 0;
    uint16_t target = 0;
    junction_sides(schema, junction, &owner, &target);
    const bool sources = owner == table_id;
    // junction_sides leaves 0 for a junction whose owner or column is gone, and the test against 0
    // keeps such a junction from matching as a target.
    const bool targets = both_sides && target == table_id && target != 0;
    if (!sources && !targets) continue;
    const Outcome<TableRowMap*> found = rowmap_of(getter, junction.id);
    if (!found.status.ok()) return found.status;
    TableRowMap* rowmap = found.value;
    if (rowmap == nullptr) {
      // Having no row map is fine for a junction without live pairs. With live pairs it is an
      // error, since their entries could not be cleared along with them.
      if (has_live_pages(*t.holder, junction.id)) return status_of(ErrorCode::corrupted);
      continue;
    }
    if (sources) {
      Status status = remove_pairs_by_ids(t, *rowmap, junction.id, sorted_ids, count, 1);
      if (!status.ok()) return status;
    }
    // When a table links to itself both branches run on one junction. The second call lists the
    // pages again, so it works on the pages the first one wrote.
    if (targets) {
      Status status = remove_pairs_by_ids(t, *rowmap, junction.id, sorted_ids, count, 0);
      if (!status.ok()) return status;
    }
  }
  return status_ok();
}

Status cascade_delete_row(const JunctionWriteTarget& t, Schema& schema, uint16_t table_id, uint64_t row_id,
                          const RowMapGetter* getter, uint32_t depth) {
  // A row goes only after the rows that link to it, so two rows linking to each other would
  // recurse without end. This limit stops them, and too_large passes up through every level
  // because the loop below forgives only not_found.
  if (depth >= kCascadeDepthLimit) return status_of(ErrorCode::too_large);
  const Outcome<TableRowMap*> found = rowmap_of(getter, table_id);
  if (!found.status.ok()) return found.status;
  TableRowMap* rowmap = found.value;
  const RowMapEntry* entry = rowmap == nullptr ? nullptr : rowmap_get(*rowmap, row_id);
  if (entry == nullptr || entry->page == kRowMapNoPage) return status_of(ErrorCode::not_found);
  LinkRefList links;
  Status status = find_links_into_table(schema, table_id, &links);
  if (!status.ok()) return status;
  for (uint32_t l = 0; l < links.count && status.ok(); ++l) {
    const LinkRefItem link = links.items[l];
    // The linking rows are gathered in full before the first is deleted, because each delete below
    // rewrites pages of this same junction.
    TargetList sources = junction_collect_targets(*t.file, *t.holder, link.junction_table, row_id, 0, nullptr);
    if (!sources.status.ok()) {
      status = sources.status;
      break;
    }
    for (uint32_t s = 0; s < sources.count; ++s) {
      const Status inner = cascade_delete_row(t, schema, link.owner_table, sources.rows[s], getter, depth + 1);
      // A listed row may already have gone by another path. If rows 7 and 9 link to row 1 and 9
      // also links to 7, deleting 7 takes 9 with it, and the later turn of 9 finds nothing.
      if (!inner.ok() && inner.code != ErrorCode::not_found) {
        status = inner;
        break;
      }
    }
    // Freed before the status is looked at, so a failed inner delete does not leak the list. The
    // break above leaves only the inner loop; the next line leaves the outer one.
    target_list_free(&sources);
    if (!status.ok()) break;
    const Outcome<TableRowMap*> junction_rowmap = rowmap_of(getter, link.junction_table);
    if (!junction_rowmap.status.ok()) {
      status = junction_rowmap.status;
    } else if (junction_rowmap.value != nullptr) {
      // Each deleted source has detached its own pairs by now, so this takes what is left, such as
      // pairs whose source row was not found.
      status = remove_pairs_to_target(t, *junction_rowmap.value, link.junction_table, row_id);
    }
  }
  link_refs_free(&links);
  if (!status.ok()) return status;
  // Only the row's own outgoing pairs remain to be removed, as the loop above dealt with the
  // incoming ones; hence both_sides is false.
  status = detach_row_links(t, schema, table_id, &row_id, 1, false, getter);
  if (!status.ok()) return status;
  // The recursion may have rewritten the row map's version.
  const Outcome<TableRowMap*> again = rowmap_of(getter, table_id);
  if (!again.status.ok()) return again.status;
  if (again.value == nullptr) return status_of(ErrorCode::not_found);
  return delete_row(*t.file, *t.header, *t.holder, *again.value, schema, table_id, row_id, false);
}

void word_refused_delete_message(const Schema& schema, uint16_t table_id) {
  ThreadLastError& last = thread_last_error();
  // The three details are copied out first and put back at the end, so they outlast the setting of
  // the message in the same thread record.
  const uint16_t first = last.refused_link_table;
  const uint32_t pairs = last.refused_link_pairs;
  const uint32_t others = last.refused_other_pairs;
  const TableRecord* linking = schema_table_by_id(schema, first);
  const TableRecord* table = schema_table_by_id(schema, table_id);
  // Stays empty when all the pairs come from one table. The longest text, with a ten-digit count,
  // is 35 characters and fits.
  char more[48] = "";
  if (others != 0) std::snprintf(more, sizeof more, " (and %u from other tables)", others);
  set_thread_last_error(ErrorCode::reference_exists,
                        "%u link(s) from table \"%.64s\"%s point at the rows of \"%.64s\" to delete \xE2\x80\x94 "
                        "nothing was deleted: delete/detach removes the links, delete/cascade deletes the linking rows",
                        pairs, linking == nullptr ? "" : linking->name, more, table == nullptr ? "" : table->name);
  last.refused_link_table = first;
  last.refused_link_pairs = pairs;
  last.refused_other_pairs = others;
}

}  // namespace zeq
