/*
 * Changes stored rows in bulk: a row stream is drained into a list of ids, the row map turns the
 * list into slots grouped by page, and the update or delete works through those groups. An update
 * takes one of three ways, chosen by the patched column types and by whether unique keys are
 * touched. A delete settles the links of its rows first and then marks them page by page, except
 * in cascade mode, which goes row by row. The groups are a snapshot of the row map, so they must
 * be used before anything else moves their rows.
 */
#include "mutation/row_changes.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/memory.h"
#include "database/database.h"
#include "eval/eval.h"
#include "mutation/page_rewrites.h"
#include "schema/column_types.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/cell_value.h"
#include "table/change_capture.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "table/unique_constraints.h"

namespace zeq {
namespace {

// A row id with the place the row map gave it, so that sorting and grouping need no further look
// into the map.
struct GroupWork {
  uint32_t page;
  uint16_t slot;
  uint64_t row;
};

// Page first, so that the rows of one page become neighbours and a group is one unbroken run.
bool compare_page_slot(const GroupWork& a, const GroupWork& b) {
  return a.page != b.page ? a.page < b.page : a.slot < b.slot;
}

// Type codes whose cells can be rewritten in their page. One patched column of another code rules
// out the in-place way for the whole update.
bool fixed_patch_type(uint8_t code) { return code == 1 || code == 3 || (code >= 8 && code <= 13); }

// Frees the accounted blocks of the row-by-row way on every path.
struct RowByRowBuffers {
  const uint8_t** values = nullptr;
  uint8_t* states = nullptr;
  uint8_t* cells = nullptr;  // one 16 KiB buffer a column
  ~RowByRowBuffers() {
    mem_free(values);
    mem_free(states);
    mem_free(cells);
  }
};

// Updates one row at a time: every column is decoded into its own buffer, the patches overwrite
// the buffers of their columns, and update_row gets the full set of columns. The page is read anew
// for each row, because the update_row before it may have changed it. The row map is saved once,
// after the last row; an error returns before that and leaves the earlier rows changed.
Status update_row_by_row(const PageIdGroups& groups, const FieldPatch* patches, uint32_t patch_count, Database& db,
                         TableRowMap& rowmap, uint16_t table_id, const TableRecord& table, bool unique_work,
                         UniqueUpdateState* unique) {
  const uint16_t columns = table.column_count;
  RowByRowBuffers buffers;
  buffers.values = static_cast<const uint8_t**>(mem_alloc(sizeof(uint8_t*) * columns));
  buffers.states = static_cast<uint8_t*>(mem_alloc(columns));
  buffers.cells = static_cast<uint8_t*>(mem_alloc(uint64_t{kPatchCellBytes} * columns));
  PageBuffer page;
  if (buffers.values == nullptr || buffers.states == nullptr || buffers.cells == nullptr || !page.ok()) {
    return status_of(ErrorCode::out_of_memory);
  }
  MutationEvalContext eval_context(db);
  if (!eval_context.ok()) return status_of(ErrorCode::out_of_memory);
  RowContext& context = eval_context.get();
  const TableContext table_context{&db.file, &db.catalog, &db.schema, &rowmap};
  for (uint32_t g = 0; g < groups.group_count; ++g) {
    const PageGroup& group = groups.groups[g];
    for (uint32_t i = 0; i < group.count; ++i) {
      const uint64_t row_id = group.row_ids[i];
      const RowMapEntry* entry = rowmap_get(rowmap, row_id);
      if (entry == nullptr || entry->page == kRowMapNoPage) return status_of(ErrorCode::not_found);
      // The first row uses the place noted at grouping. The later ones ask the map again, since
      // update_row has by then run on rows of this group and may have moved the others.
      const uint32_t page_number = i == 0 ? group.page : entry->page;
      const uint16_t slot = i == 0 ? group.slots[0] : entry->slot;
      Status status = read_table_page(db.file, db.catalog, page_number, kPageBytes, page.data());
      if (!status.ok()) return status;
      DataPageHead head;
      read_data_page_head(page.span(), &head);
      const uint32_t width = checked_page_stride(table, head);
      if (width == 0) return status_of(ErrorCode::corrupted);
      // The row count comes from the page itself, so it is not enough as a bound: the end of the
      // slot must also lie within the record area. The product is taken in 64 bits so that it
      // cannot wrap.
      if (slot >= head.rows || (uint64_t{slot} + 1) * width > kPageRecordAreaBytes) {
        return status_of(ErrorCode::corrupted);
      }
      const uint8_t* stored = page.slot(slot, width);
      for (uint16_t c = 0; c < columns; ++c) {
        uint8_t* cell = buffers.cells + uint64_t{kPatchCellBytes} * c;
        // Clears what the previous row left, for a shorter cell fills only the start of its
        // buffer.
        std::memset(cell, 0, kPatchCellBytes);
        buffers.values[c] = cell;
        const CellView view = read_row_cell(width, stored, table, &head.levels, c, &head.blob_bits);
        if (!view.status.ok()) {
          buffers.states[c] = 2;
          continue;
        }
        buffers.states[c] = static_cast<uint8_t>(view.state);
        if (view.data != nullptr) std::memcpy(cell, view.data, std::min<uint64_t>(view.length, kPatchCellBytes));
      }
      // Expressions read the page buffer while patch results go to buffers.cells, so no patch sees
      // another's result: a = b together with b = a swaps the two columns.
      const EvalRow eval_row = stored_eval_row(page.data(), head, table, slot, width, context);
      for (uint32_t p = 0; p < patch_count; ++p) {
        Value value;
        status = evaluate_patch(patches[p], eval_row, &value);
        if (!status.ok()) return status;
        const uint16_t c = patches[p].column;
        uint8_t* cell = buffers.cells + uint64_t{kPatchCellBytes} * c;
        Outcome<uint32_t> encoded = value_to_cell(value, table.columns[c].type, cell, kPatchCellBytes);
        if (!encoded.status.ok()) return encoded.status;
        // State 1 marks a cell without a value, 0 one that holds the bytes just encoded.
        buffers.states[c] = value.kind == ValueKind::none ? 1 : 0;
      }
      const PendingValues pending{buffers.values, buffers.states, columns};
      if (unique_work) {
        // Runs once all patches are in the buffers and before update_row, so a taken key leaves
        // this row unwritten.
        status = unique->active != 0
                     ? unique_state_check_row(unique, db.schema, stored, width, &head.levels, &head.blob_bits, pending)
                     : check_unique_on_update(table_context, table_id, row_id, pending);
        if (!status.ok()) return status;
      }
      status = update_row(db.file, db.header, db.catalog, db.schema, rowmap, table_id, row_id, buffers.values,
                          buffers.states, columns, true);
      if (!status.ok()) return status;
    }
  }
  return save_table_rowmap(db.file, db.header, db.catalog, rowmap, table_id);
}

}  // namespace

// ---- Collecting and grouping -------------------------------------------------------

CollectedIds collect_stream_ids(RowStream* stream, RowContext* context) {
  // Takes ids until next returns false, in stream order and with repeats; group_ids_by_page drops
  // the repeats later.
  CollectedIds out;
  if (stream == nullptr || stream->next == nullptr || context == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  out.ids = static_cast<uint64_t*>(mem_alloc(uint64_t{kCollectFirstCapacity} * 8));
  if (out.ids == nullptr) {
    out.status = status_of(ErrorCode::out_of_memory);
    return out;
  }
  out.capacity = kCollectFirstCapacity;
  uint64_t id = 0;
  while (stream->next(stream->state, *context, &id)) {
    if (out.count == out.capacity) {
      const uint64_t grown = uint64_t{out.capacity} * 2;
      // Capacity is a 32-bit number: doubling 0x80000000 gives 0x100000000, which is refused here
      // as out of memory instead of being cut to 0.
      auto* more = grown > 0xFFFFFFFFull ? nullptr : static_cast<uint64_t*>(mem_realloc(out.ids, grown * 8));
      if (more == nullptr) {
        // Must come before the status is set, because it resets the whole struct and would wipe
        // the code.
        free_collected_ids(&out);
        out.status = status_of(ErrorCode::out_of_memory);
        return out;
      }
      out.ids = more;
      out.capacity = static_cast<uint32_t>(grown);
    }
    out.ids[out.count++] = id;
  }
  return out;
}

void free_collected_ids(CollectedIds* ids) {
  if (ids == nullptr) return;
  mem_free(ids->ids);
  *ids = CollectedIds{};
}

// Looks up each id, sorts by page and slot, drops repeats and cuts the result into one group a
// page. Ids 7, 9, 7 with row 7 at page 5 slot 2 and row 9 at page 3 slot 0 give two groups, page 3
// with row 9 and page 5 with row 7, and total_ids 2. The caller frees the result with
// free_page_groups.
PageIdGroups group_ids_by_page(const uint64_t* ids, uint64_t count, const TableRowMap* rowmap) {
  PageIdGroups out;
  if (rowmap == nullptr || ids == nullptr || count == 0) return out;
  auto* work = static_cast<GroupWork*>(mem_alloc(count * sizeof(GroupWork)));
  if (work == nullptr) {
    out.error_code = static_cast<uint32_t>(ErrorCode::out_of_memory);
    return out;
  }
  uint64_t kept = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const RowMapEntry* entry = rowmap_get(*rowmap, ids[i]);
    // Ids without a page are left out with no error, so the groups may hold fewer rows than were
    // asked for, down to none.
    if (entry == nullptr || entry->page == kRowMapNoPage || entry->page == 0) continue;
    work[kept++] = GroupWork{entry->page, entry->slot, ids[i]};
  }
  if (kept == 0) {
    mem_free(work);
    return out;
  }
  std::sort(work, work + kept, compare_page_slot);
  // A stream may yield a row more than once (a follow does); it is changed once.
  uint64_t distinct = 0;
  // A repeated id has the same map entry and so sorts next to its twin; comparing with the last
  // row kept is enough.
  for (uint64_t i = 0; i < kept; ++i) {
    if (distinct == 0 || work[i].row != work[distinct - 1].row) work[distinct++] = work[i];
  }
  kept = distinct;
  uint32_t pages = 0;
  // A page is counted where its run begins, which gives the group array its exact size.
  for (uint64_t i = 0; i < kept; ++i) pages += (i == 0 || work[i].page != work[i - 1].page) ? 1 : 0;
  out.groups = static_cast<PageGroup*>(mem_alloc(uint64_t{pages} * sizeof(PageGroup)));
  bool refused = out.groups == nullptr;
  if (!refused) {
    // Null pointers in the groups let free_page_groups go over a group whose blocks were not both
    // allocated.
    std::memset(static_cast<void*>(out.groups), 0, uint64_t{pages} * sizeof(PageGroup));
    out.group_capacity = pages;
  }
  for (uint64_t i = 0; i < kept && !refused;) {
    uint64_t end = i;
    while (end < kept && work[end].page == work[i].page) ++end;
    // The group is counted before its blocks are allocated, so that a failure on the second block
    // still gets the first one freed.
    PageGroup& group = out.groups[out.group_count++];
    const uint64_t n = end - i;
    group.page = work[i].page;
    group.row_ids = static_cast<uint64_t*>(mem_alloc(n * 8));
    group.slots = static_cast<uint16_t*>(mem_alloc(n * 2));
    if (group.row_ids == nullptr || group.slots == nullptr) {
      refused = true;
      break;
    }
    for (uint64_t k = 0; k < n; ++k) {
      group.row_ids[k] = work[i + k].row;
      group.slots[k] = work[i + k].slot;
    }
    group.count = group.capacity = static_cast<uint32_t>(n);
    out.total_ids += n;
    i = end;
  }
  mem_free(work);
  if (refused) {
    // Frees the groups built so far and resets the struct, which is why the error code is set
    // after it.
    free_page_groups(&out);
    out.error_code = static_cast<uint32_t>(ErrorCode::out_of_memory);
  }
  return out;
}

void free_page_groups(PageIdGroups* groups) {
  if (groups == nullptr) return;
  for (uint32_t g = 0; g < groups->group_count; ++g) {
    mem_free(groups->groups[g].row_ids);
    mem_free(groups->groups[g].slots);
  }
  mem_free(groups->groups);
  *groups = PageIdGroups{};
}

// ---- Update --------------------------------------------------------------------------

Status update_rows(const PageIdGroups& groups, const FieldPatch* patches, uint32_t patch_count, Database& db,
                   TableRowMap& rowmap, uint16_t table_id, bool enforce_unique, WriteBatch* keep) {
  // A failed grouping comes back with no groups, so its error must be passed on before the empty
  // case below reports success.
  if (groups.error_code != 0) return status_of(static_cast<ErrorCode>(groups.error_code));
  if (patches == nullptr && patch_count != 0) return status_of(ErrorCode::internal_error);
  if (groups.group_count == 0) return status_ok();
  const TableRecord* table = schema_table_by_id(db.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (table->column_count == 0 || table->column_count > 64 || table->columns == nullptr) {
    return status_of(ErrorCode::internal_error);
  }
  // The upper bound also protects the fixed-size columns array filled below.
  if (patch_count == 0 || patch_count > kMaxFieldPatches) return status_of(ErrorCode::internal_error);
  const ColumnLookup id = find_id_column(*table);
  for (uint32_t p = 0; p < patch_count; ++p) {
    if (patches[p].column >= table->column_count || patches[p].value == nullptr) {
      return status_of(ErrorCode::internal_error);
    }
    if (id.found && patches[p].column == id.index && table->columns[id.index].type == code_of(ColumnType::number)) {
      set_thread_last_error(ErrorCode::invalid_argument,
                            "an id does not change: a row keeps the id it was given (reference 3.2)");
      return status_of(ErrorCode::invalid_argument);
    }
  }
  const bool unique_work = enforce_unique && update_touches_unique(patches, patch_count, *table);
  UniqueUpdateState unique;
  // The prepared state is built only for 4 rows or more. A smaller update that touches a unique
  // key has each row checked by itself in the row-by-row way.
  if (unique_work && groups.total_ids >= 4) {
    uint16_t columns[kMaxFieldPatches];
    for (uint32_t p = 0; p < patch_count; ++p) columns[p] = patches[p].column;
    const TableContext context{&db.file, &db.catalog, &db.schema, &rowmap};
    build_unique_update_state(&unique, context, table_id, columns, static_cast<uint16_t>(patch_count));
  }
  bool all_fixed = true;
  for (uint32_t p = 0; p < patch_count; ++p) all_fixed &= fixed_patch_type(table->columns[patches[p].column].type);
  Status status;
  // The in-place way can take unique work only through an active state, and the text page way has
  // no parameter for it at all. So a text patch on a unique key goes row by row, as does a fixed
  // one whose state is not active.
  if (all_fixed && (!unique_work || unique.active != 0)) {
    status = update_fixed_in_place(groups, patches, patch_count, db, rowmap, table_id, *table,
                                   unique_work ? &unique : nullptr, keep);
  } else if (!unique_work && update_fits_text_path(patches, patch_count, *table)) {
    status = update_text_pages(groups, patches, patch_count, db, rowmap, table_id, *table);
  } else {
    status = update_row_by_row(groups, patches, patch_count, db, rowmap, table_id, *table, unique_work, &unique);
  }
  // Reached after each of the three ways, failed or not, since their status is held and not
  // returned at once.
  free_unique_update_state(&unique);
  return status;
}

// ---- Delete ----------------------------------------------------------------------------

Status delete_page_groups(const PageIdGroups& groups, Database& db, TableRowMap& rowmap, uint16_t table_id) {
  // Each page is read once, all its doomed rows are marked in the buffer, and it is written once
  // as a shadow page. Then the row map and the catalog entry follow to the new page number. Links
  // to the rows are not looked at here; delete_rows settles them first.
  if (groups.group_count == 0) return status_ok();
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const TableRecord* table = schema_table_by_id(db.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  for (uint32_t g = 0; g < groups.group_count; ++g) {
    const PageGroup& group = groups.groups[g];
    if (group.count == 0) continue;
    PageRewrite rewrite;
    Status status = read_page_for_rewrite(db.file, db.catalog, group.page, page.data(), &rewrite);
    if (!status.ok()) return status;
    DataPageHead head;
    read_data_page_head(page.span(), &head);
    if (row_image_width(*table, &head.levels, &head.blob_bits) == 0) return status_of(ErrorCode::internal_error);
    // A head whose width is not the table's is damage: no slot is trusted.
    const uint32_t width = checked_page_stride(*table, head);
    if (width == 0) return status_of(ErrorCode::corrupted);
    // A slot past the page's rows comes only from a damaged row map.
    for (uint32_t i = 0; i < group.count; ++i) {
      // Every slot of the group is checked before the first one is marked, so a damaged map stops
      // the delete before this page is changed.
      if (group.slots[i] >= head.rows || (uint64_t{group.slots[i]} + 1) * width > kPageRecordAreaBytes) {
        return status_of(ErrorCode::corrupted);
      }
    }
    if (change_capture_of(rowmap) != nullptr) {
      // Has to see the page before the marks below, while the rows still stand as they were.
      capture_page_changes(rowmap, group.row_ids, group.slots, group.count, page.data(), &head, table, width);
    }
    for (uint32_t i = 0; i < group.count; ++i) {
      status = mark_row_deleted(kPageBytes, page.data(), group.slots[i], width);
      if (!status.ok()) return status;
    }
    Outcome<uint32_t> written = shadow_write_page(db.file, db.header, db.catalog, group.page, page.data());
    end_page_rewrite(&rewrite);
    if (!written.status.ok()) return written.status;
    // The write gave the page a new number, so the map is moved from the old to the new one; only
    // then are the entries of the deleted rows cleared.
    if (!rowmap_move_page(rowmap, group.page, written.value)) return status_of(ErrorCode::out_of_memory);
    for (uint32_t i = 0; i < group.count; ++i) {
      status = rowmap_clear_entry(rowmap, group.row_ids[i]);
      if (!status.ok()) return status;
    }
    CatalogEntry* entry = cat_mut(db.catalog, written.value);
    // Live rows turn into dead ones: with 10 rows and 3 deleted, rows becomes 7 and dead grows by
    // 3. The test keeps the unsigned count from wrapping below 0.
    entry->rows = entry->rows > group.count ? entry->rows - group.count : 0;
    entry->dead += group.count;
  }
  // One save covers the map changes of all groups, and the next id is looked at only once that
  // save has worked.
  Status status = save_table_rowmap(db.file, db.header, db.catalog, rowmap, table_id);
  if (status.ok()) reset_next_id_if_empty(db.schema, rowmap, table_id);
  return status;
}

// Cascade hands each row to cascade_delete_row and ends there. The other modes gather all ids,
// deal with the links, and then delete by page.
Status delete_rows(const PageIdGroups& groups, DeleteMode mode, Database& db, TableRowMap& rowmap, uint16_t table_id,
                   const RowMapGetter* getter) {
  if (groups.error_code != 0) return status_of(static_cast<ErrorCode>(groups.error_code));
  const JunctionWriteTarget target{&db.file, &db.header, &db.catalog};
  if (mode == DeleteMode::cascade) {
    if (getter == nullptr || getter->get == nullptr) return status_of(ErrorCode::internal_error);
    for (uint32_t g = 0; g < groups.group_count; ++g) {
      for (uint32_t i = 0; i < groups.groups[g].count; ++i) {
        const Status status = cascade_delete_row(target, db.schema, table_id, groups.groups[g].row_ids[i], getter, 0);
        // An earlier cascade in this loop may already have removed a row that comes later in the
        // groups, so a missing row is no failure.
        if (!status.ok() && status.code != ErrorCode::not_found) return status;
      }
    }
    return status_ok();
  }
  if (groups.total_ids == 0) return status_ok();
  // total_ids is the sum of the group counts, so the list is filled exactly.
  auto* ids = static_cast<uint64_t*>(mem_alloc(groups.total_ids * 8));
  if (ids == nullptr) return status_of(ErrorCode::out_of_memory);
  uint64_t n = 0;
  for (uint32_t g = 0; g < groups.group_count; ++g) {
    for (uint32_t i = 0; i < groups.groups[g].count; ++i) ids[n++] = groups.groups[g].row_ids[i];
  }
  // Groups in page order mostly hold ids in order already.
  if (!std::is_sorted(ids, ids + n)) std::sort(ids, ids + n);
  Status status;
  if (mode == DeleteMode::restrict_rows) {
    // One reference to any of the rows refuses the whole delete, before a link or a row has
    // changed.
    Outcome<LinkRefCount> refs = count_link_refs(db.file, db.catalog, db.schema, table_id, ids, n);
    status = refs.status;
    if (status.ok() && refs.value.total != 0) {
      ThreadLastError& last = thread_last_error();
      last.code = static_cast<uint32_t>(ErrorCode::reference_exists);
      // The refusal is reported in two parts, the first link table and the rest: with 7 pairs in
      // total and 5 in the first table, the counts are 5 and 2. Both are capped at the largest
      // 32-bit number.
      last.refused_link_table = refs.value.first_table;
      last.refused_link_pairs = static_cast<uint32_t>(std::min<uint64_t>(refs.value.first_count, 0xFFFFFFFFu));
      last.refused_other_pairs = static_cast<uint32_t>(
          std::min<uint64_t>(refs.value.total - refs.value.first_count, 0xFFFFFFFFu));
      status = status_of(ErrorCode::reference_exists);
    }
  }
  // Runs in restrict mode as well, with the flag false, and before the rows go; if it fails, no
  // row is deleted.
  if (status.ok()) status = detach_row_links(target, db.schema, table_id, ids, n, mode == DeleteMode::detach, getter);
  mem_free(ids);
  if (!status.ok()) return status;
  return delete_page_groups(groups, db, rowmap, table_id);
}

}  // namespace zeq
