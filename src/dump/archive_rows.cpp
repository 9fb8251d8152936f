#include "dump/archive_rows.h"

#include <algorithm>
#include <cstring>

#include "core/civil_time.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "dump/junction_defrag.h"
#include "dump/repack.h"
#include "dump/rewrite_scope.h"
#include "dump/rowmap_compact.h"
#include "handle/handle_lock.h"
#include "handle/progress.h"
#include "handle/transactions.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/page_buffer.h"
#include "schema/column_types.h"
#include "systables/system_cells.h"
#include "table/row_access.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"
#include "table/row_walk.h"
#include "table/table_pages.h"
#include "table/unique_constraints.h"

namespace zeq {
namespace {

constexpr const char* kStage = "archive:bulk";
constexpr uint32_t kArchivePasses = 8;

bool dated_type(uint8_t type) { return type == 8 || type == 10 || type == 11 || type == 12; }

// Signed order of two cells of one date or datetime type.
int compare_cells(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t type) {
  const int32_t da = load_i32_le(a.size(), a.data(), 0);
  const int32_t db = load_i32_le(b.size(), b.data(), 0);
  if (da != db) return da < db ? -1 : 1;
  if (type == 8) return 0;
  for (uint64_t at = 4; at < 7; ++at) {
    if (a[at] != b[at]) return a[at] < b[at] ? -1 : 1;
  }
  if (type == 11) {
    const uint16_t ma = load_u16_le(a, 7), mb = load_u16_le(b, 7);
    if (ma != mb) return ma < mb ? -1 : 1;
  } else if (type == 12) {
    const uint32_t na = load_u32_le(a, 7), nb = load_u32_le(b, 7);
    if (na != nb) return na < nb ? -1 : 1;
  }
  return 0;
}

uint32_t cell_bytes(uint8_t type) { return type == 8 ? 4 : type == 10 ? 7 : type == 11 ? 9 : 11; }

// ---- Batch marks --------------------------------------------------------------
//
// A run commits each batch twice, the archive first. So that a run cut
// between the two commits can be repeated without copying that batch again,
// each commit carries a mark in a reserved name slot of its table record,
// written with the schema in the same commit:
//  - the source table counts the batches it gave up ("ZQARCSRC", then the
//    count as a u64);
//  - the archive table names the last batch it took in ("ZQARCDST", then the
//    source's file id, the source table id, the source count that batch
//    makes, the archive table id and the archive row numbers it added, from
//    and to).
// A repeat that finds the archive's last batch ahead of the source's count
// by one knows the source never let go of those rows: it deletes them from
// the archive, and the rows are copied again from the source.
constexpr uint32_t kSourceMarkSlot = 2;
constexpr uint32_t kArchiveMarkSlot = 3;
constexpr char kSourceMarkTag[8] = {'Z', 'Q', 'A', 'R', 'C', 'S', 'R', 'C'};
constexpr char kArchiveMarkTag[8] = {'Z', 'Q', 'A', 'R', 'C', 'D', 'S', 'T'};

struct ArchiveMark {
  uint64_t source_file = 0;
  uint16_t source_table = 0;
  uint64_t source_count = 0;
  uint16_t archive_table = 0;
  uint64_t first_row = 0;
  uint64_t end_row = 0;
};

uint64_t source_batches(const TableRecord& table) {
  const char* slot = table.reserved_names[kSourceMarkSlot];
  if (std::memcmp(slot, kSourceMarkTag, sizeof kSourceMarkTag) != 0) return 0;
  return load_u64_le(64, reinterpret_cast<const uint8_t*>(slot), 8);
}

void set_source_batches(TableRecord& table, uint64_t count) {
  auto* slot = reinterpret_cast<uint8_t*>(table.reserved_names[kSourceMarkSlot]);
  std::memset(slot, 0, 64);
  std::memcpy(slot, kSourceMarkTag, sizeof kSourceMarkTag);
  (void)store_u64_le(64, slot, 8, count);
}

bool archive_mark(const TableRecord& table, ArchiveMark* out) {
  const auto* slot = reinterpret_cast<const uint8_t*>(table.reserved_names[kArchiveMarkSlot]);
  if (std::memcmp(slot, kArchiveMarkTag, sizeof kArchiveMarkTag) != 0) return false;
  out->source_file = load_u64_le(64, slot, 8);
  out->source_table = load_u16_le(64, slot, 16);
  out->source_count = load_u64_le(64, slot, 18);
  out->archive_table = load_u16_le(64, slot, 26);
  out->first_row = load_u64_le(64, slot, 28);
  out->end_row = load_u64_le(64, slot, 36);
  return true;
}

void set_archive_mark(TableRecord& table, const ArchiveMark& mark) {
  auto* slot = reinterpret_cast<uint8_t*>(table.reserved_names[kArchiveMarkSlot]);
  std::memset(slot, 0, 64);
  std::memcpy(slot, kArchiveMarkTag, sizeof kArchiveMarkTag);
  (void)store_u64_le(64, slot, 8, mark.source_file);
  (void)store_u16_le(64, slot, 16, mark.source_table);
  (void)store_u64_le(64, slot, 18, mark.source_count);
  (void)store_u16_le(64, slot, 26, mark.archive_table);
  (void)store_u64_le(64, slot, 28, mark.first_row);
  (void)store_u64_le(64, slot, 36, mark.end_row);
}

void clear_archive_mark(TableRecord& table) { std::memset(table.reserved_names[kArchiveMarkSlot], 0, 64); }

// Whether the table keeps a unique rule the copied rows must keep too.
bool has_unique_rule(const TableRecord& table) {
  if (table.unique_group != 0) return true;
  for (uint16_t c = 0; c < table.column_count; ++c) {
    if ((table.columns[c].flags & kColumnFlagUnique) != 0 && unique_checked_type(table.columns[c].type)) return true;
  }
  return false;
}

// The archive table's unique rules over its rows as the batch leaves them:
// whole pages and single rows are checked alike. 10003 on a clash.
Status check_archive_unique(Database& db, uint16_t table_id, const TableRowMap& rowmap) {
  const TableRecord* table = schema_table_by_id(db.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const TableContext context{&db.file, &db.catalog, &db.schema, &rowmap};
  for (uint16_t c = 0; c < table->column_count; ++c) {
    if ((table->columns[c].flags & kColumnFlagUnique) == 0 || !unique_checked_type(table->columns[c].type)) continue;
    Status status = check_column_values_unique(context, table_id, c);
    if (!status.ok()) return status;
  }
  return table->unique_group != 0 ? check_group_values_unique(context, table_id) : status_ok();
}

// One data page as read, with the live slots and which of them are old.
struct JudgedPage {
  DataPageHead head;
  uint32_t stride = 0;
  uint32_t live = 0;
  uint32_t old = 0;
};

struct SortCell {
  bool has_value = false;
  std::span<const uint8_t> bytes;
};

SortCell sort_cell(const TableRecord& table, const JudgedPage& page, const uint8_t* image, uint32_t slot,
                   uint16_t column, uint8_t type) {
  const uint8_t* row = image + kPageHeadBytes + uint64_t{slot} * page.stride;
  const CellView cell = read_row_cell(page.stride, row, table, &page.head.levels, column, &page.head.blob_bits);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < cell_bytes(type))
    return {};
  return {true, {cell.data, cell.length}};
}

bool slot_live(const JudgedPage& page, const uint8_t* image, uint32_t slot) {
  return image[kPageHeadBytes + uint64_t{slot} * page.stride] == 0;
}

bool slot_old(const TableRecord& table, const JudgedPage& page, const uint8_t* image, uint32_t slot, uint16_t column,
              const ArchiveCutoff& cutoff) {
  const SortCell cell = sort_cell(table, page, image, slot, column, cutoff.type);
  return cell.has_value && cell_before(cell.bytes, cutoff);
}

// False for a page that is not the table's, cannot be read or whose stride
// does not check: it is left alone.
bool judge_page(Database& db, const TableRecord& table, uint32_t page, uint16_t column, const ArchiveCutoff& cutoff,
                uint8_t* image, JudgedPage* out) {
  const CatalogEntry* entry = cat_get(db.catalog, page);
  if (entry == nullptr || entry->kind != kPageKindData || entry->owner != table.id || entry->rows == 0) return false;
  if (!read_table_page(db.file, db.catalog, page, kPageBytes, image).ok()) return false;
  *out = JudgedPage{};
  if (!read_data_page_head({image, kPageBytes}, &out->head)) return false;
  out->stride = checked_page_stride(table, out->head);
  if (out->stride == 0 || out->head.rows == 0) return false;
  for (uint32_t s = 0; s < out->head.rows; ++s) {
    if (!slot_live(*out, image, s)) continue;
    ++out->live;
    if (slot_old(table, *out, image, s, column, cutoff)) ++out->old;
  }
  return true;
}

bool column_is_descending(Database& db, const TableRecord& table, uint16_t column, uint8_t type, uint8_t* image) {
  uint32_t* listed = nullptr;
  uint32_t count = 0;
  if (!catalog_list_pages(db.catalog.current, kPageKindData, table.id, &listed, &count).ok()) return false;
  AccountedVector<uint32_t> pages(listed, listed + count);
  mem_free(listed);
  uint8_t previous[16] = {};
  bool have_previous = false;
  const ArchiveCutoff none{0, type};
  for (uint32_t page : pages) {
    JudgedPage judged;
    if (!judge_page(db, table, page, column, none, image, &judged)) continue;
    for (uint32_t s = 0; s < judged.head.rows; ++s) {
      if (!slot_live(judged, image, s)) continue;
      const SortCell cell = sort_cell(table, judged, image, s, column, type);
      // Where the sorter puts rows without a value is its business: such a
      // table is sorted again.
      if (!cell.has_value) return false;
      if (have_previous && compare_cells(cell.bytes, {previous, cell_bytes(type)}, type) > 0) return false;
      std::memcpy(previous, cell.bytes.data(), cell_bytes(type));
      have_previous = true;
    }
  }
  return true;
}

struct JunctionSides {
  uint16_t junction;
  bool source;  // the pairs' first ids are the table's row numbers
  bool target;
};

Status junctions_of(const Schema& schema, uint16_t table_id, AccountedVector<JunctionSides>* out) {
  LinkRefList incoming;
  Status status = find_links_into_table(schema, table_id, &incoming);
  if (!status.ok()) return status;
  for (uint32_t i = 0; i < incoming.count; ++i) out->push_back({incoming.items[i].junction_table, false, true});
  link_refs_free(&incoming);
  for (uint32_t t = 0; t < schema.table_count; ++t) {
    const TableRecord& junction = schema.tables[t];
    if (junction.kind != kTableKindJunction || junction.junction_owner != table_id) continue;
    auto known = std::find_if(out->begin(), out->end(),
                              [&](const JunctionSides& s) { return s.junction == junction.id; });
    if (known != out->end()) {
      known->source = true;
    } else {
      out->push_back({junction.id, true, false});
    }
  }
  return status_ok();
}

// Deletes the pairs naming any of the (sorted) row numbers on the sides
// where they are the table's. Rewritten pages get both ranges anew.
Status unlink_rows(Database& db, uint16_t table_id, const AccountedVector<uint64_t>& gone, uint8_t* image,
                   uint64_t* removed) {
  if (gone.empty()) return status_ok();
  AccountedVector<JunctionSides> junctions;
  Status status = junctions_of(db.schema, table_id, &junctions);
  if (!status.ok()) return status;
  for (const JunctionSides& sides : junctions) {
    Outcome<TableRowMap*> pairs = database_rowmap(db, sides.junction);
    if (!pairs.status.ok()) return pairs.status;
    uint32_t* listed = nullptr;
    uint32_t count = 0;
    status = catalog_list_pages(db.catalog.current, kPageKindJunction, sides.junction, &listed, &count);
    if (!status.ok()) return status;
    AccountedVector<uint32_t> pages(listed, listed + count);
    mem_free(listed);
    for (uint32_t page : pages) {
      const CatalogEntry* entry = cat_get(db.catalog, page);
      if (entry == nullptr || entry->rows == 0) continue;
      status = read_table_page(db.file, db.catalog, page, kPageBytes, image);
      if (!status.ok()) return status;
      const uint32_t rows = std::min<uint32_t>(load_u16_le(kPageBytes, image, 0), kJunctionPageRows);
      uint32_t hits = 0;
      for (uint32_t s = 0; s < rows; ++s) {
        uint8_t* pair = image + kPageHeadBytes + uint64_t{s} * kJunctionStride;
        if (pair[0] != 0) continue;
        const bool named =
            (sides.source &&
             std::binary_search(gone.begin(), gone.end(), load_u64_le(kJunctionStride, pair, kJunctionSourceOffset))) ||
            (sides.target &&
             std::binary_search(gone.begin(), gone.end(), load_u64_le(kJunctionStride, pair, kJunctionTargetOffset)));
        if (!named) continue;
        pair[0] = 1;
        ++hits;
        const PageRefLookup ref = rowmap_get_page_ref(*pairs.value, page, static_cast<uint16_t>(s));
        if (ref.found) {
          status = rowmap_clear_entry(*pairs.value, ref.row);
          if (!status.ok()) return status;
        }
      }
      if (hits == 0) continue;
      Outcome<uint32_t> written = shadow_write_page(db.file, db.header, db.catalog, page, image);
      if (!written.status.ok()) return written.status;
      CatalogEntry* moved = cat_mut(db.catalog, written.value);
      moved->rows = moved->rows > hits ? moved->rows - hits : 0;
      moved->dead += hits;
      set_junction_ranges(*moved, image);
      if (!rowmap_move_page(*pairs.value, page, written.value)) return status_of(ErrorCode::out_of_memory);
      *removed += hits;
    }
  }
  return status_ok();
}

// What one run carries from batch to batch.
struct Run {
  DatabaseHandle& source;
  DatabaseHandle& archive;
  uint16_t table_id;
  uint16_t archive_table_id;
  uint16_t column;
  ArchiveCutoff cutoff;
  uint8_t* image;
  uint64_t whole_found = 0;
};

// The row numbers a moved slot leaves behind in the source.
Status forget_source_row(TableRowMap& rowmap, uint32_t page, uint32_t slot, AccountedVector<uint64_t>* gone) {
  const PageRefLookup ref = rowmap_get_page_ref(rowmap, page, static_cast<uint16_t>(slot));
  if (!ref.found) return status_ok();
  gone->push_back(ref.row);
  return rowmap_clear_entry(rowmap, ref.row);
}

Status move_whole_page(Run& run, const TableRecord& table, uint32_t page, const JudgedPage& judged,
                       TableRowMap& source_map, TableRowMap& archive_map, AccountedVector<uint64_t>* gone) {
  Database& src = run.source.database;
  Database& arc = run.archive.database;
  const CatalogEntry kept = *cat_get(src.catalog, page);
  Outcome<uint32_t> added = catalog_add_page(arc.file, arc.header, arc.catalog, run.image, run.archive_table_id,
                                             kPageKindData);
  if (!added.status.ok()) return added.status;
  CatalogEntry* entry = cat_mut(arc.catalog, added.value);
  entry->rows = judged.live;
  entry->dead = judged.head.rows - judged.live;
  entry->free = static_cast<uint32_t>(kPageRecordAreaBytes - uint64_t{judged.stride} * judged.head.rows);
  // The same rows: the same id range and column summaries.
  entry->low = kept.low;
  entry->high = kept.high;
  std::memcpy(entry->summary, kept.summary, sizeof entry->summary);
  for (uint32_t s = 0; s < judged.head.rows; ++s) {
    if (!slot_live(judged, run.image, s)) continue;
    RowMapEntry ref;
    ref.page = added.value;
    ref.slot = static_cast<uint16_t>(s);
    Outcome<uint64_t> row = rowmap_add_row(archive_map, ref);
    if (!row.status.ok()) return row.status;
    Status status = forget_source_row(source_map, page, s, gone);
    if (!status.ok()) return status;
  }
  (void)table;
  return catalog_clear_entry(src.catalog, page);
}

Status split_page(Run& run, const TableRecord& table, uint32_t page, const JudgedPage& judged, TableRowMap& source_map,
                  TableRowMap& archive_map, AccountedVector<uint64_t>* gone, uint64_t* moved) {
  Database& src = run.source.database;
  Database& arc = run.archive.database;
  const uint8_t* values[64];
  uint8_t states[64];
  const uint16_t columns = std::min<uint16_t>(table.column_count, 64);
  uint32_t live = 0;
  for (uint32_t s = 0; s < judged.head.rows; ++s) {
    if (!slot_live(judged, run.image, s)) continue;
    if (!slot_old(table, judged, run.image, s, run.column, run.cutoff)) {
      ++live;
      continue;
    }
    const uint8_t* row = run.image + kPageHeadBytes + uint64_t{s} * judged.stride;
    for (uint16_t c = 0; c < columns; ++c) {
      const CellView cell = read_row_cell(judged.stride, row, table, &judged.head.levels, c, &judged.head.blob_bits);
      const bool stored = cell.status.ok() && cell.width != 0;
      values[c] = stored && cell.state == CellState::value ? cell.data : nullptr;
      states[c] = stored ? static_cast<uint8_t>(cell.state) : static_cast<uint8_t>(CellState::empty);
    }
    Outcome<uint64_t> appended = append_row(arc.file, arc.header, arc.catalog, arc.schema, archive_map,
                                            run.archive_table_id, values, states, columns, true, true);
    if (!appended.status.ok()) return appended.status;
    Status status = forget_source_row(source_map, page, s, gone);
    if (!status.ok()) return status;
    status = mark_row_deleted(kPageBytes, run.image, static_cast<uint16_t>(s), judged.stride);
    if (!status.ok()) return status;
    ++*moved;
  }
  Outcome<uint32_t> written = shadow_write_page(src.file, src.header, src.catalog, page, run.image);
  if (!written.status.ok()) return written.status;
  CatalogEntry* entry = cat_mut(src.catalog, written.value);
  entry->rows = live;
  entry->dead = judged.head.rows - live;
  if (!rowmap_move_page(source_map, page, written.value)) return status_of(ErrorCode::out_of_memory);
  return status_ok();
}

// The table's data pages now, and how many of them are old whole.
Status survey(Run& run, AccountedVector<uint32_t>* pages) {
  Database& db = run.source.database;
  uint32_t* listed = nullptr;
  uint32_t count = 0;
  Status status = catalog_list_pages(db.catalog.current, kPageKindData, run.table_id, &listed, &count);
  if (!status.ok()) return status;
  pages->assign(listed, listed + count);
  mem_free(listed);
  const TableRecord* table = schema_table_by_id(db.schema, run.table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  run.whole_found = 0;
  for (uint32_t page : *pages) {
    JudgedPage judged;
    if (judge_page(db, *table, page, run.column, run.cutoff, run.image, &judged) && judged.old != 0 &&
        judged.old == judged.live)
      ++run.whole_found;
  }
  return status_ok();
}

struct BatchResult {
  Status status;
  ArchiveCounts counts;
  bool stopped = false;
};

// One batch inside both open scopes: pages from `*next` on until the batch
// has moved rows of `batch_pages` pages, then (after the last page) the row
// map compacted.
BatchResult run_batch(Run& run, const AccountedVector<uint32_t>& pages, size_t* next, uint64_t batch_pages,
                      uint64_t whole_before) {
  BatchResult result;
  Database& src = run.source.database;
  const TableRecord* table = schema_table_by_id(src.schema, run.table_id);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), {}, false};
  Outcome<TableRowMap*> source_map = database_rowmap(src, run.table_id);
  if (!source_map.status.ok()) return {source_map.status, {}, false};
  Outcome<TableRowMap*> archive_map = database_rowmap(run.archive.database, run.archive_table_id);
  if (!archive_map.status.ok()) return {archive_map.status, {}, false};
  // A page copied whole keeps the source's unique values as they are: into a
  // table with unique rules the rows go one by one.
  const TableRecord* target = schema_table_by_id(run.archive.database.schema, run.archive_table_id);
  const bool unique_target = target == nullptr || has_unique_rule(*target);
  AccountedVector<uint64_t> gone;
  uint64_t touched = 0;
  const uint64_t first_row = rowmap_entry_count(*archive_map.value);
  while (*next < pages.size() && touched < batch_pages && !result.stopped) {
    const uint32_t page = pages[(*next)++];
    JudgedPage judged;
    if (!judge_page(src, *table, page, run.column, run.cutoff, run.image, &judged) || judged.old == 0) continue;
    if (judged.old == judged.live && !unique_target) {
      result.status = move_whole_page(run, *table, page, judged, *source_map.value, *archive_map.value, &gone);
      if (!result.status.ok()) return result;
      ++result.counts.pages_moved;
      ++touched;
      const uint64_t done = whole_before + result.counts.pages_moved;
      const uint64_t limit = 0xFFFFFFFFu;
      result.stopped = progress_may_continue(&run.source, kStage, static_cast<uint32_t>(std::min(done, limit)),
                                             static_cast<uint32_t>(std::min(run.whole_found, limit))) == 0;
    } else {
      uint64_t moved = 0;
      result.status = split_page(run, *table, page, judged, *source_map.value, *archive_map.value, &gone, &moved);
      if (!result.status.ok()) return result;
      result.counts.rows_moved += moved;
      ++touched;
    }
  }
  std::sort(gone.begin(), gone.end());
  result.status = unlink_rows(src, run.table_id, gone, run.image, &result.counts.pairs_removed);
  if (!result.status.ok()) return result;
  if (*next >= pages.size() || result.stopped) {
    result.status = compact_rowmap(src, *source_map.value, run.table_id);
    if (!result.status.ok()) return result;
  }
  // The archive table must never hand out again an id that moved into it:
  // the source's counter is above every id the source gave.
  const TableRecord* from_table = schema_table_by_id(run.source.database.schema, run.table_id);
  TableRecord* into_table = schema_table_by_id(run.archive.database.schema, run.archive_table_id);
  if (from_table != nullptr && into_table != nullptr && from_table->next_id > into_table->next_id) {
    into_table->next_id = from_table->next_id;
  }
  if (rowmap_entry_count(*archive_map.value) != first_row && has_unique_rule(*into_table)) {
    result.status = check_archive_unique(run.archive.database, run.archive_table_id, *archive_map.value);
    if (!result.status.ok()) return result;
  }
  TableRecord* source_table = schema_table_by_id(run.source.database.schema, run.table_id);
  if (source_table != nullptr && into_table != nullptr) {
    const uint64_t count = source_batches(*source_table) + 1;
    set_source_batches(*source_table, count);
    ArchiveMark mark;
    mark.source_file = run.source.database.header.file_id;
    mark.source_table = run.table_id;
    mark.source_count = count;
    mark.archive_table = run.archive_table_id;
    mark.first_row = first_row;
    mark.end_row = rowmap_entry_count(*archive_map.value);
    set_archive_mark(*into_table, mark);
  }
  run.source.write.schema_changed = 1;
  run.archive.write.schema_changed = 1;
  return result;
}

// A run cut between a batch's two commits left that batch in both files:
// its rows leave the archive again (they are still the source's), so that
// this run copies each of them once.
Status undo_unacknowledged_batch(DatabaseHandle& source, uint16_t table_id, DatabaseHandle& archive,
                                 uint16_t archive_table_id) {
  const TableRecord* from = schema_table_by_id(source.database.schema, table_id);
  const TableRecord* into = schema_table_by_id(archive.database.schema, archive_table_id);
  ArchiveMark mark;
  if (from == nullptr || into == nullptr || !archive_mark(*into, &mark)) return status_ok();
  if (mark.source_file != source.database.header.file_id || mark.source_table != table_id ||
      mark.archive_table != archive_table_id || mark.source_count != source_batches(*from) + 1) {
    return status_ok();
  }
  RewriteScope scope(archive);
  Status status = scope.open();
  if (!status.ok()) return status;
  Database& db = archive.database;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, archive_table_id);
  if (!rowmap.status.ok()) return rowmap.status;
  const uint64_t end = std::min(mark.end_row, rowmap_entry_count(*rowmap.value));
  for (uint64_t row = mark.first_row; row < end; ++row) {
    const RowMapEntry* entry = rowmap_get(*rowmap.value, row);
    if (entry == nullptr || entry->page == kRowMapNoPage) continue;
    status = delete_row(db.file, db.header, db.catalog, *rowmap.value, db.schema, archive_table_id, row, true);
    if (!status.ok()) return status;
  }
  TableRecord* record = schema_table_by_id(db.schema, archive_table_id);
  if (record != nullptr) clear_archive_mark(*record);
  archive.write.schema_changed = 1;
  const int32_t committed = scope.commit();
  return committed < 0 ? status_of(static_cast<ErrorCode>(-committed)) : status_ok();
}

// Cuts the source file after its last page in use, now that the old rows'
// pages are free. Best effort: a cut that fails leaves a longer file and the
// moved rows moved; trailing free catalog entries already dropped in memory
// are committed all the same.
void trim_source(DatabaseHandle& h) {
  Writable writable = acquire_writable(&h);
  if (!writable.status.ok()) return;
  Database& db = h.database;
  const uint32_t before = catalog_entry_count(db.catalog);
  (void)trim_unused_pages(db.file, db.header, db.catalog);
  if (catalog_entry_count(db.catalog) != before && commit_handle(&h) < 0) rollback_keeping_error(h);
  release_write_gate(h);
  release_writable(writable);
}

}  // namespace

Status parse_archive_date(const char* text, uint8_t column_type, ArchiveCutoff* out) {
  if (text == nullptr || out == nullptr || !dated_type(column_type)) return status_of(ErrorCode::invalid_argument);
  for (int i = 0; i < 10; ++i) {
    if (text[i] == 0) return status_of(ErrorCode::invalid_argument);
    const bool digit = text[i] >= '0' && text[i] <= '9';
    const bool separator = i == 4 || i == 7;
    if (digit == separator) return status_of(ErrorCode::invalid_argument);
  }
  auto number = [text](int at, int digits) {
    int32_t value = 0;
    for (int i = 0; i < digits; ++i) value = value * 10 + (text[at + i] - '0');
    return value;
  };
  const int32_t year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return status_of(ErrorCode::invalid_argument);
  out->day = julian_day_of(year, month, day);
  out->type = column_type;
  return status_ok();
}

bool cell_before(std::span<const uint8_t> cell, const ArchiveCutoff& cutoff) {
  if (cell.size() < cell_bytes(cutoff.type)) return false;
  // The cut-off's time parts are all 0: no time of its own day lies before it.
  return load_i32_le(cell.size(), cell.data(), 0) < cutoff.day;
}

Status archive_rows(DatabaseHandle& source, uint16_t table_id, const ArchiveCutoff& cutoff, DatabaseHandle& archive,
                    uint16_t archive_table_id, uint32_t batch_pages, ArchiveCounts* counts) {
  *counts = ArchiveCounts{};
  const TableRecord* table = schema_table_by_id(source.database.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (table->sort_column[0] == 0) return status_of(ErrorCode::invalid_argument);
  char name[65] = {};
  char column_name[65] = {};
  std::memcpy(name, table->name, sizeof table->name);
  std::memcpy(column_name, table->sort_column, sizeof table->sort_column);
  const ColumnLookup column = find_column_by_name(*table, column_name);
  if (!column.found) return status_of(ErrorCode::column_not_found);
  const uint8_t type = table->columns[column.index].type;
  if (!dated_type(type) || type != cutoff.type) return status_of(ErrorCode::invalid_argument);
  const TableRecord* target = schema_table_by_id(archive.database.schema, archive_table_id);
  if (target == nullptr) return status_of(ErrorCode::table_not_found);
  if (target->column_count != table->column_count) return status_of(ErrorCode::invalid_argument);
  for (uint16_t c = 0; c < table->column_count; ++c) {
    if (target->columns[c].type != table->columns[c].type) return status_of(ErrorCode::invalid_argument);
  }
  if (row_image_width(*table, nullptr, nullptr) == 0) return status_ok();

  PageBuffer image;
  if (!image.ok()) return status_of(ErrorCode::out_of_memory);
  if (table->sort_descending == 0 || !column_is_descending(source.database, *table, column.index, type, image.data())) {
    if (table->sort_descending == 0) {
      const int32_t set = set_defrag_sort_descending(source, name, 1);
      if (set < 0) return status_of(static_cast<ErrorCode>(-set));
    }
    const int32_t sorted = defragment_driver(source, table_id);
    if (sorted < 0) return status_of(static_cast<ErrorCode>(-sorted));
  }

  if (Status undone = undo_unacknowledged_batch(source, table_id, archive, archive_table_id); !undone.ok()) {
    return undone;
  }
  Run run{source, archive, table_id, archive_table_id, column.index, cutoff, image.data()};
  const uint64_t per_batch = batch_pages == 0 ? kArchiveDefaultBatch : batch_pages;
  // A pass over the pages listed at its start. When another writer came in
  // between batches, pages it rewrote are not on the list: another pass
  // looks at the table as it is now.
  for (uint32_t pass = 0; pass < kArchivePasses; ++pass) {
    AccountedVector<uint32_t> pages;
    Status status = survey(run, &pages);
    if (!status.ok()) return status;
    bool disturbed = false;
    uint64_t seen = source.view.change_count;
    size_t next = 0;
    do {
      RewriteScope into(archive);
      status = into.open();
      if (!status.ok()) return status;
      RewriteScope from(source);
      status = from.open();
      if (!status.ok()) return status;
      if (source.view.change_count != seen) disturbed = true;
      BatchResult batch = run_batch(run, pages, &next, per_batch, counts->pages_moved);
      if (!batch.status.ok()) return batch.status;
      int32_t committed = into.commit();
      if (committed < 0) return status_of(static_cast<ErrorCode>(-committed));
      committed = from.commit();
      if (committed < 0) return status_of(static_cast<ErrorCode>(-committed));
      seen = source.view.change_count;
      counts->pages_moved += batch.counts.pages_moved;
      counts->rows_moved += batch.counts.rows_moved;
      counts->pairs_removed += batch.counts.pairs_removed;
      if (batch.stopped) return status_of(ErrorCode::cancelled);
    } while (next < pages.size());
    if (!disturbed) break;
  }
  trim_source(source);
  return status_ok();
}

}  // namespace zeq
