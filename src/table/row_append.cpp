/*
 * Turns a pending row of column values into an encoded row in a data page and an entry in the
 * table's row map. The three entry points share the rule step, which copies the row into a
 * WorkingRow, empties computed columns and settles the id; encoding reads that copy instead of the
 * caller's arrays. append_row then searches the catalog for a page, widens or adds one, and writes
 * it out, while the other two fill an image the caller holds. Page bytes come before the row-map
 * entry, since the entry needs the slot, and the table's row-map length and carried next id follow
 * the new row number. The table record is changed in place, so the next id moves on during the
 * rule step, before the row is stored.
 */
#include "table/row_append.h"

#include <algorithm>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/change_capture.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/row_widen.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "table/text_cells.h"

namespace zeq {
namespace {

Outcome<uint64_t> fail(Status status) { return {status, 0}; }
Outcome<uint64_t> fail(ErrorCode code) { return {status_of(code), 0}; }

// The pending row after the rules: computed columns emptied, the id filled.
// prepare_row sets every column of the table; the entries past them are
// never read, so they are left as they are rather than cleared per row.
struct WorkingRow {
  // Borrowed pointers: into the caller's values, or into id_cell below once an id is handed out. A
  // copy of this struct would still point into the first one's id_cell, so it is passed by pointer
  // or reference.
  const uint8_t* values[kMaxColumns];
  // State 0 means the column has a value; the rules here treat any other state as none.
  uint8_t states[kMaxColumns];
  uint8_t id_cell[8] = {};
  bool has_id_column = false;
  uint16_t id_column = 0;
};

// Steps shared by the appends: the required, computed, text and id rules.
Status prepare_row_of_run(TableRecord& table, const AppendRun& run, const uint8_t* const* values, const uint8_t* states,
                          bool accept_given_ids, WorkingRow* work) {
  // The caller's states are checked here, before computed columns are emptied. The flags in the
  // run let a table without such columns skip the loop.
  if (run.any_required) {
    for (uint16_t c = 0; c < table.column_count; ++c) {
      if ((table.columns[c].flags & kColumnFlagRequired) != 0 && states[c] != 0) {
        return status_of(ErrorCode::invalid_value);
      }
    }
  }
  if (run.any_computed) {
    for (uint16_t c = 0; c < table.column_count; ++c) {
      const bool computed = (table.columns[c].flags & kColumnFlagComputed) != 0;
      if (computed && states[c] == 0) return status_of(ErrorCode::invalid_value);
      // A computed column gets null and state 2 whatever non-zero state the caller gave. A null
      // values array is accepted and leaves every column without a pointer.
      work->values[c] = computed ? nullptr : (values != nullptr ? values[c] : nullptr);
      work->states[c] = computed ? 2 : states[c];
    }
  } else {
    for (uint16_t c = 0; c < table.column_count; ++c) work->values[c] = values != nullptr ? values[c] : nullptr;
    // Copies one byte per column into a fixed array, so the entry points must have refused a
    // column count above kMaxColumns first.
    std::memcpy(work->states, states, table.column_count);
  }
  const ColumnLookup id = run.id;
  const bool numbered = run.numbered;
  // Refused ahead of the text check, so a row without id under the manual rule costs no text scan.
  if (numbered && work->states[id.index] != 0 && table.id_rule == kIdRuleManual) {
    return status_of(ErrorCode::invalid_value);
  }
  // Before the id step, so that a refused text leaves the next id as it was.
  Status texts = check_text_columns(table, run.text_columns, work->values, work->states);
  if (!texts.ok()) return texts;
  if (!numbered) return status_ok();
  work->has_id_column = true;
  work->id_column = id.index;
  const uint16_t c = id.index;
  if (work->states[c] != 0) {
    if (table.id_rule == kIdRuleManual) return status_of(ErrorCode::invalid_value);
    if (table.id_rule == kIdRuleAuto) {
      // A stored next id of 0 counts as 1: the first row then gets id 1 and next_id becomes 2.
      const uint64_t next = table.next_id == 0 ? 1 : table.next_id;
      if (next < 1 || next > kMaxRowId) {
        set_thread_last_error(ErrorCode::invalid_argument,
                              "the ids of the table are used up: the next would be past 2^53 - 1");
        return status_of(ErrorCode::invalid_argument);
      }
      store_u64_le(8, work->id_cell, 0, next);
      // From here the id is an ordinary value with state 0, so the layout, the encoding and the
      // column summaries need no special case for it.
      work->values[c] = work->id_cell;
      work->states[c] = 0;
      table.next_id = next + 1;
    }
    // Under a rule other than manual and auto, the row goes on with its id column empty.
    return status_ok();
  }
  if (table.id_rule == kIdRuleAuto && !accept_given_ids) return status_of(ErrorCode::invalid_argument);
  // A given id needs its bytes: the row would be stored with id 0.
  if (work->values[c] == nullptr) return status_of(ErrorCode::invalid_argument);
  const uint64_t given = load_u64_le(8, work->values[c], 0);
  if (given < 1 || given > kMaxRowId) return status_of(ErrorCode::invalid_argument);
  // A given id moves the counter only upwards: with next_id 5, a given 10 makes it 11, while a
  // given 3 leaves it at 5. Later automatic ids therefore stay above the given ones.
  if (given >= (table.next_id == 0 ? 1 : table.next_id)) table.next_id = given + 1;
  return status_ok();
}

Status prepare_row(TableRecord& table, const uint8_t* const* values, const uint8_t* states, bool accept_given_ids,
                   WorkingRow* work) {
  // Works the run out afresh for this one row, which scans the columns; append_row_in_page takes a
  // ready run instead.
  return prepare_row_of_run(table, append_run_of(table), values, states, accept_given_ids, work);
}

// The free bytes a page of `slots` rows of `width` still has.
uint64_t page_room(uint32_t slots, uint32_t width) {
  // Multiplied in 64 bits, as 65535 rows of a wide layout can pass 32 bits. An overfull page
  // answers 0 rather than a wrapped, huge remainder.
  const uint64_t used = uint64_t{slots} * width;
  return used >= kPageRecordAreaBytes ? 0 : kPageRecordAreaBytes - used;
}

bool page_has_slot(const DataPageHead& head, uint32_t width) {
  // The row count is stored in 16 bits, so a page with 65535 rows is full however many bytes
  // remain.
  return width != 0 && head.rows < 65535 && page_room(head.rows, width) >= width;
}

bool was_tried(const uint32_t* tried, uint32_t count, uint32_t page) {
  return std::find(tried, tried + count, page) != tried + count;
}

// Writes the encoded row into the next slot of the page and raises its rows.
Status place_row(uint8_t* image, const TableRecord& table, const WorkingRow& work, uint32_t* width_out,
                 uint16_t* slot_out, DataPageHead* head_out) {
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
  // Width 0 means the head does not agree with the table; encoding under it would put bytes at the
  // wrong offsets.
  const uint32_t width = checked_page_stride(table, head);
  if (width == 0) return status_of(ErrorCode::corrupted);
  if (head.rows >= 65535) return status_of(ErrorCode::internal_error);
  // Most rows encode on the stack: no allocation per row.
  uint8_t small[1024];
  MemSlice encoded{0, nullptr};
  if (width > sizeof small) {
    encoded = alloc_bytes(width);
    if (encoded.data == nullptr) return status_of(ErrorCode::out_of_memory);
  }
  auto* row = width > sizeof small ? static_cast<uint8_t*>(encoded.data) : small;
  // Encoded beside the page under the page's own levels and blob bits, not the row's, since the
  // slots of a page share one layout. A failed encode leaves the image as it was.
  Status status = encode_row(width, row, width, table, &head.levels, work.values, work.states, table.column_count,
                             &head.blob_bits);
  // The old row count is the index of the new slot: a page with 3 rows takes the row in slot 3,
  // then counts 4.
  if (status.ok()) status = page_row_slot(kPageBytes, image, head.rows, width, width, row);
  // Runs before the status is looked at, so that a failed encode gives back the allocated block
  // too.
  mem_free_slice(&encoded);
  if (!status.ok()) return status;
  *slot_out = head.rows;
  head.rows = static_cast<uint16_t>(head.rows + 1);
  store_u16_le(kPageBytes, image, data_page::rows, head.rows);
  head.stride = width;
  store_u32_le(kPageBytes, image, data_page::stride, width);
  // append_row_in_page clears the same 18 bytes, so both ways of adding a row leave the same page
  // bytes.
  std::memset(image + 46, 0, 18);
  *width_out = width;
  *head_out = head;
  return status_ok();
}

}  // namespace

AppendRun append_run_of(const TableRecord& table) {
  AppendRun run;
  run.id = planned_id_column(table);
  // An id column of another type leaves the table unnumbered: prepare_row_of_run then skips its id
  // rules and treats the column like the others.
  run.numbered = run.id.found && table.columns[run.id.index].type == code_of(ColumnType::number);
  for (uint16_t c = 0; c < table.column_count; ++c) {
    if ((table.columns[c].flags & kColumnFlagRequired) != 0) run.any_required = true;
    if ((table.columns[c].flags & kColumnFlagComputed) != 0) run.any_computed = true;
  }
  run.text_columns = text_columns_of(table);
  run.layout_columns = layout_columns_of(table);
  run.kinds = row_cell_kinds(table);
  return run;
}

Outcome<uint64_t> append_row_in_page(TableRecord& table, const AppendRun& run, TableRowMap& rowmap, uint8_t* page_image,
                                     uint32_t page, uint32_t width, const uint8_t* const* values, const uint8_t* states,
                                     bool accept_given_ids, uint16_t* slot_out, const RowCellPlan* plan) {
  if (states == nullptr || table.column_count > kMaxColumns) return fail(ErrorCode::internal_error);
  WorkingRow work;
  Status status = prepare_row_of_run(table, run, values, states, accept_given_ids, &work);
  if (!status.ok()) return fail(status);
  if (page_image == nullptr) return fail(ErrorCode::corrupted);
  const uint16_t rows = load_u16_le(kPageBytes, page_image, data_page::rows);
  const uint32_t stride = load_u32_le(kPageBytes, page_image, data_page::stride);
  // An empty page takes the caller's width whatever its stride says; line by line the rows already
  // there fix it, so with rows present a different stride would misplace the new slot.
  if (width == 0 || (rows > 0 && (stride != width || uint64_t{rows} * width > kPageRecordAreaBytes))) {
    return fail(ErrorCode::corrupted);
  }
  if (rows >= 65535) return fail(ErrorCode::internal_error);
  // Tests the page with the new row included, before the slot address below is used for writing.
  if ((uint64_t{rows} + 1) * width > kPageRecordAreaBytes) return fail(ErrorCode::internal_error);
  uint8_t* slot = page_image + kPageHeadBytes + uint64_t{rows} * width;
  // The plan must belong to this page's layout, as the head's levels are not read on that path.
  // Without a plan they come from the head.
  if (plan != nullptr) {
    status = encode_row_planned(width, slot, width, table, *plan, run.kinds, work.values, work.states,
                                table.column_count);
  } else {
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(page_image, kPageHeadBytes), &head);
    status = encode_row(width, slot, width, table, &head.levels, work.values, work.states, table.column_count,
                        &head.blob_bits);
  }
  if (!status.ok()) {
    // The row was encoded straight into the page, so a failure can leave part of it there. The row
    // count is not raised yet, and the cleared slot stays free for the next row.
    std::memset(slot, 0, width);
    return fail(status);
  }
  store_u16_le(kPageBytes, page_image, data_page::rows, static_cast<uint16_t>(rows + 1));
  store_u32_le(kPageBytes, page_image, data_page::stride, width);
  std::memset(page_image + 46, 0, 18);
  RowMapEntry mapped;
  mapped.page = page;
  mapped.slot = rows;
  Outcome<uint64_t> added = rowmap_add_row(rowmap, mapped);
  if (!added.status.ok()) return added;
  // Row numbers are indexes, so the length is the last one plus one: row 41 makes it 42.
  table.rowmap_length = added.value + 1;
  rowmap.carried_next_id = table.next_id == 0 ? 1 : table.next_id;
  // Called once the row has its number, which is what it reports.
  note_inserted_row(rowmap, added.value);
  *slot_out = rows;
  return added;
}

Outcome<uint64_t> append_row(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema,
                             TableRowMap& rowmap, uint16_t table_id, const uint8_t* const* values,
                             const uint8_t* states, uint16_t state_count, bool defer_save, bool accept_given_ids,
                             WrittenPage* written_out) {
  TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return fail(ErrorCode::table_not_found);
  if (states == nullptr || state_count != table->column_count || table->column_count > kMaxColumns) {
    return fail(ErrorCode::internal_error);
  }
  // The rule step repeats this check; here it spares a row that is refused anyway the search for
  // duplicates below, which reads stored pages.
  for (uint16_t c = 0; c < table->column_count; ++c) {
    if ((table->columns[c].flags & kColumnFlagRequired) != 0 && states[c] != 0) return fail(ErrorCode::invalid_value);
  }
  if (table->kind == kTableKindSystem && rowmap.version != nullptr && rowmap.version->covered > 0) {
    for (uint16_t c = 0; c < table->column_count; ++c) {
      // A column without a value is not compared, so several rows may leave a unique column empty.
      if ((table->columns[c].flags & kColumnFlagUnique) == 0 || states[c] != 0 || values == nullptr ||
          values[c] == nullptr) {
        continue;
      }
      // No row is excluded, as the new one has no number yet. Since this runs before prepare_row,
      // a duplicate leaves the next id untouched.
      Status status = find_duplicate_value(file, holder, schema, rowmap, table_id, c, values[c], 0xFFFFFFFFu,
                                           kNoExcludedRow);
      if (!status.ok()) return fail(status);
    }
  }
  WorkingRow work;
  Status status = prepare_row(*table, values, states, accept_given_ids, &work);
  if (!status.ok()) return fail(status);

  // Taken from the working row, after the rules, so that the layout counts the filled id and the
  // emptied computed columns.
  const RowLayout layout = pending_row_layout(*table, work.values, work.states);
  // The width of this row in a page laid out for it alone. It is the least free space a candidate
  // must show and the stride of a newly added page.
  const uint32_t t = row_image_width(*table, &layout.levels, &layout.blob_bits);
  PageBuffer buffer;
  if (!buffer.ok()) return fail(ErrorCode::out_of_memory);

  uint32_t tried[kAppendMaxTriedPages] = {};
  uint32_t tried_count = 0;
  uint32_t page = 0;
  bool chosen = false;
  while (!chosen && tried_count < kAppendMaxTriedPages) {
    PageIterator it;
    // The walk starts over for each try, because widening and cat_mut below can change the catalog
    // under an open iterator. The tried list keeps it from settling on the same page again.
    page_iter_init(&it, holder, kPageKindData, table_id);
    uint32_t candidate = 0;
    bool found = false;
    while (page_iter_next(&it, &candidate)) {
      const CatalogEntry* entry = cat_get(holder, candidate);
      if (entry == nullptr || was_tried(tried, tried_count, candidate) || entry->free < t) continue;
      found = true;
      break;
    }
    if (!found) break;
    status = read_table_page(file, holder, candidate, kPageBytes, buffer.data());
    if (!status.ok()) return fail(status);
    DataPageHead head;
    read_data_page_head(buffer.span(), &head);
    const uint32_t w = checked_page_stride(*table, head);
    if (w == 0) return fail(ErrorCode::corrupted);
    uint64_t room = page_room(head.rows, w);
    // Room is tested against the wider of both widths before the costlier widening: with w 100, t
    // 120 and 110 bytes left, the page is passed over.
    if (room >= std::max(w, t) && head.rows < 65535) {
      // The widened layout can be wider than both: the page must still hold
      // one more row once widened, else it counts as tried.
      page = candidate;
      // Can move the page, so page is passed by address and the head is read again from the buffer
      // afterwards.
      status = widen_page_for_row(file, header, holder, schema, rowmap, table_id, *table, layout, ~uint64_t{0}, &page,
                                  buffer.data());
      if (!status.ok()) return fail(status);
      read_data_page_head(buffer.span(), &head);
      const uint32_t widened = checked_page_stride(*table, head);
      if (widened == 0) return fail(ErrorCode::corrupted);
      if (page_has_slot(head, widened)) {
        chosen = true;
        break;
      }
      // The widened page may have landed under another number; that one must be corrected and
      // marked as tried.
      candidate = page;
      room = page_room(head.rows, widened);
    }
    CatalogEntry* entry = cat_mut(holder, candidate);
    // Lowered, not raised: a count of 500 with 80 bytes of real room becomes 80, and later
    // searches for wider rows skip the page without reading it.
    if (entry->free > room) entry->free = static_cast<uint32_t>(room);
    tried[tried_count++] = candidate;
  }
  // Reached when no candidate is left or the tries are used up. The new page takes exactly this
  // row's layout, so the row fits without widening.
  if (!chosen) {
    std::memset(buffer.data(), 0, kPageBytes);
    DataPageHead head;
    head.stride = t;
    head.levels = layout.levels;
    head.blob_bits = layout.blob_bits;
    write_data_page_head(buffer.span(), head);
    Outcome<uint32_t> added = catalog_add_page(file, header, holder, buffer.data(), table_id, kPageKindData);
    if (!added.status.ok()) return fail(added.status);
    page = added.value;
    CatalogEntry* entry = cat_mut(holder, page);
    entry->free = static_cast<uint32_t>(kPageRecordAreaBytes);
    // The counters start as for an empty page; the step after the shadow write counts the row and
    // takes its bytes off.
    entry->rows = 0;
  }

  uint32_t width = 0;
  uint16_t slot = 0;
  DataPageHead head;
  status = place_row(buffer.data(), *table, work, &width, &slot, &head);
  if (!status.ok()) return fail(status);
  // The write can land on another page number, so the catalog and row map below use the landing
  // page.
  Outcome<uint32_t> written = shadow_write_page(file, header, holder, page, buffer.data());
  if (!written.status.ok()) return fail(written.status);
  const uint32_t landed = written.value;
  {
    // The pointer is kept to this block and looked up again further down, since save_table_rowmap
    // works on the same catalog holder in between.
    CatalogEntry* entry = cat_mut(holder, landed);
    ++entry->rows;
    entry->free = static_cast<uint32_t>(page_room(head.rows, width));
  }
  // Rows already in the page must follow it to its landing number. The new row has no entry yet
  // and is added with that number directly.
  if (!rowmap_move_page(rowmap, page, landed)) return fail(ErrorCode::out_of_memory);
  RowMapEntry mapped;
  mapped.page = landed;
  mapped.slot = slot;
  Outcome<uint64_t> added = rowmap_add_row(rowmap, mapped);
  if (!added.status.ok()) return added;
  const uint64_t r = added.value;
  table->rowmap_length = r + 1;
  rowmap.carried_next_id = table->next_id == 0 ? 1 : table->next_id;
  note_inserted_row(rowmap, r);
  // With defer_save the map changes stay in memory, and saving them is left to the caller.
  if (!defer_save) {
    status = save_table_rowmap(file, header, holder, rowmap, table_id);
    if (!status.ok()) return fail(status);
  }
  const uint8_t* row = buffer.slot(slot, width);
  CatalogEntry* entry = cat_mut(holder, landed);
  if (work.has_id_column) {
    // Read back from the encoded row, so the range describes the id as stored, whether given or
    // handed out.
    const uint64_t id = read_id_cell(std::span<const uint8_t>(row, width), *table, &head.levels, &head.blob_bits,
                                     work.id_column);
    if (id != kNoId) {
      // A high below low marks an empty range, which the first id fills on both ends. Later ids
      // stretch it: 5 to 9 with id 12 becomes 5 to 12.
      if (entry->high < entry->low) {
        entry->low = id;
        entry->high = id;
      } else {
        entry->low = std::min(entry->low, id);
        entry->high = std::max(entry->high, id);
      }
    }
  }
  // The summary has 16 bytes of four 2-bit fields, hence 64 columns; later ones are not
  // summarised. The states are those after the rules, so a handed-out id counts as a value and a
  // computed column as none.
  for (uint16_t c = 0; c < table->column_count && c < 64; ++c) {
    summary_note_value(entry->summary, c, work.states[c] == 0);
  }
  if (written_out != nullptr) {
    written_out->page = landed;
    // Hands the image to the caller, so this comes after the last read of the row through the
    // buffer.
    written_out->image = buffer.release();
  }
  return {status_ok(), r};
}

Outcome<uint64_t> append_row_batched(Schema& schema, TableRowMap& rowmap, uint16_t table_id, uint64_t buffer_length,
                                     uint8_t* page_image, uint32_t page, const uint8_t* const* values,
                                     const uint8_t* states, uint16_t state_count, bool accept_given_ids) {
  TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return fail(ErrorCode::table_not_found);
  if (states == nullptr || state_count != table->column_count || table->column_count > kMaxColumns) {
    return fail(ErrorCode::internal_error);
  }
  WorkingRow work;
  Status status = prepare_row(*table, values, states, accept_given_ids, &work);
  if (!status.ok()) return fail(status);
  if (page_image == nullptr || buffer_length < kPageBytes) return fail(ErrorCode::corrupted);
  uint32_t width = 0;
  uint16_t slot = 0;
  DataPageHead head;
  // No layout is worked out and nothing is widened here: the row is encoded under the levels in
  // the held image's head, and place_row refuses a damaged or full page.
  status = place_row(page_image, *table, work, &width, &slot, &head);
  if (!status.ok()) return fail(status);
  RowMapEntry mapped;
  // The row map names the page before the batch has written it, so the batch must write the image
  // under this number.
  mapped.page = page;
  mapped.slot = slot;
  Outcome<uint64_t> added = rowmap_add_row(rowmap, mapped);
  if (!added.status.ok()) return added;
  table->rowmap_length = added.value + 1;
  rowmap.carried_next_id = table->next_id == 0 ? 1 : table->next_id;
  note_inserted_row(rowmap, added.value);
  return added;
}

}  // namespace zeq
