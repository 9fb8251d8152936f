#include "rows/bulk_rows.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include "core/le_fields.h"
#include "database/commit_unique_check.h"
#include "core/memory.h"
#include "handle/handle_lock.h"
#include "handle/write_batch.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "rows/row_write_core.h"
#include "rows/row_writes.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "storage/catalog_pages.h"
#include "storage/catalog_version.h"
#include "storage/page_codec.h"
#include "table/row_access.h"
#include "table/row_append.h"
#include "table/row_widen.h"
#include "table/unique_lookups.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

std::atomic<bool> g_enabled{true};

TableRecord* bulk_table(BulkRows& bulk, Schema& schema) {
  if (bulk.table_slot < schema.table_count && schema.tables[bulk.table_slot].id == bulk.table_id) {
    return &schema.tables[bulk.table_slot];
  }
  TableRecord* table = schema_table_by_id(schema, bulk.table_id);
  if (table != nullptr) bulk.table_slot = static_cast<uint16_t>(table - schema.tables);
  return table;
}

// The plan's answers for a layout, kept: row_cell_plan hands out a plan only
// until its next call.
const BulkRows::Layout* layout_of(BulkRows& bulk, const TableRecord& table, const TextLevelMap& levels,
                                  BlobLevelBits blob_bits) {
  for (uint32_t i = 0; i < bulk.layout_count; ++i) {
    const BulkRows::Layout& kept = bulk.layouts[i];
    if (kept.blob_bits == blob_bits && std::memcmp(kept.levels.bytes, levels.bytes, sizeof levels.bytes) == 0) {
      return &kept;
    }
  }
  const RowCellPlan* plan = row_cell_plan(table, levels, blob_bits);
  if (plan == nullptr) return nullptr;
  uint32_t at = bulk.layout_count;
  if (at < BulkRows::kLayouts) {
    ++bulk.layout_count;
  } else {
    at = bulk.layout_next;
    bulk.layout_next = (bulk.layout_next + 1) % BulkRows::kLayouts;
  }
  BulkRows::Layout& made = bulk.layouts[at];
  made.levels = levels;
  made.blob_bits = blob_bits;
  made.width = plan->width;
  made.id_offset = 0;
  made.id_width = 0;
  const int32_t id = plan->id_column;
  if (id >= 0 && id < table.column_count && table.columns[id].type == code_of(ColumnType::number) &&
      ((plan->stored >> id) & 1) != 0 && plan->cell_width[id] >= 8) {
    made.id_offset = plan->offset[id];
    made.id_width = plan->cell_width[id];
  }
  return &made;
}

// builder_reset_row's values and states for the first `count` columns. The
// entries past them are empty already, so whole groups of eight are cleared:
// stores of a fixed width, not a string operation of a varying length.
void clear_entries(RowBuilder& b, uint16_t count) {
  static_assert(kBuilderColumns % 8 == 0);
  const uint32_t n = count < kBuilderColumns ? count : kBuilderColumns;
  // Plain word stores: a string instruction's start-up costs more than
  // eight of them.
  constexpr uint64_t kEmptyStates = 0x0202020202020202ULL;
  for (uint32_t at = 0; at < n; at += 8) {
    for (uint32_t k = 0; k < 8; ++k) b.values[at + k] = nullptr;
    std::memcpy(b.states + at, &kEmptyStates, 8);
  }
}

// cached_table_rowmap for the run's table: while the cache's entry where
// the run found its map still holds it, whole, that entry is the answer.
TableRowMap* run_rowmap(BulkRows& bulk, const RowMapCache& cache, uint16_t table_id) {
  const uint64_t at = bulk.rowmap_slot;
  if (bulk.rowmap != nullptr && cache.rowmaps != nullptr && cache.table_ids != nullptr &&
      at < rowmap_cache_count(cache) && cache.table_ids[at] == table_id && &cache.rowmaps[at] == bulk.rowmap &&
      !rowmap_is_partial(bulk.rowmap->version)) {
    return bulk.rowmap;
  }
  TableRowMap* found = find_cached_rowmap(cache, table_id);
  const auto begin = reinterpret_cast<uintptr_t>(cache.rowmaps);
  const auto where = reinterpret_cast<uintptr_t>(found);
  if (found != nullptr && where >= begin && where < begin + kRowMapCacheSlots * sizeof(TableRowMap)) {
    bulk.rowmap_slot = (where - begin) / sizeof(TableRowMap);
  }
  return found;
}

// cell_state of a stored row image's column below 64.
inline CellState stored_state(const uint8_t* row, uint32_t column) {
  return static_cast<CellState>((row[kRowStatesOffset + column / 4] >> (2 * (column % 4))) & 3);
}

// Whether the held page still answers for a row of this layout, as the
// candidate search would.
bool held_answers(const BulkRows::Held& held, const TxnState& txn, const TableRecord& table, const RowLayout& layout) {
  if (held.image == nullptr || held.blob_bits != layout.blob_bits ||
      std::memcmp(held.levels.bytes, layout.levels.bytes, sizeof layout.levels.bytes) != 0) {
    return false;
  }
  const WriteBatch& batch = txn.batch;
  if (txn.rows_inserted != held.rows_inserted || txn.rows_changed != held.rows_changed ||
      batch.candidates != held.candidates || batch.candidate_count != held.candidate_count ||
      held.candidate >= batch.candidate_count) {
    return false;
  }
  const PageCandidate& c = batch.candidates[held.candidate];
  if (c.page != held.page || c.table != table.id || c.kind != kPageKindData || c.width != held.width) return false;
  const uint32_t newest = batch.slot_count;
  const bool kept = newest > 0 && batch.slot_page_numbers[newest - 1] == held.page
                        ? batch.slot_pages[newest - 1] == held.image
                        : batch_held_image(batch, held.page) == held.image;
  if (!kept) return false;
  const CatalogEntry* entry = cat_get(*txn.holder, held.page);
  if (entry == nullptr || entry->kind != kPageKindData || entry->owner != table.id || entry->free < held.width) {
    return false;
  }
  const uint8_t* image = held.image;
  const uint16_t rows = load_u16_le(kPageHeadBytes, image, data_page::rows);
  return rows < 65535 && page_free(rows, held.width) >= held.width &&
         std::memcmp(image + data_page::levels, c.text_levels.bytes, sizeof c.text_levels.bytes) == 0 &&
         load_u64_le(kPageHeadBytes, image, data_page::blob_bits) == c.blob_bits;
}

// Holds the page the search chose for rows of this layout: false when it
// cannot be held (its row then went the search's way all the same).
bool hold_page(BulkRows::Held& held, const TxnState& txn, const TableRecord& table, const RowLayout& layout,
               uint32_t page, uint8_t* image, uint32_t width) {
  held.image = nullptr;
  const WriteBatch& batch = txn.batch;
  uint32_t at = batch.candidate_count;
  for (uint32_t i = 0; i < batch.candidate_count; ++i) {
    const PageCandidate& c = batch.candidates[i];
    if (c.page == page && c.table == table.id && c.kind == kPageKindData) {
      at = i;
      break;
    }
  }
  if (at == batch.candidate_count || batch.candidates[at].width != width) return false;
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
  const RowCellPlan* plan = row_cell_plan(table, head.levels, head.blob_bits);
  if (plan == nullptr || plan->width != width) return false;
  held.plan = *plan;
  held.id_offset = 0;
  held.id_width = 0;
  const int32_t id = plan->id_column;
  if (id >= 0 && id < table.column_count && table.columns[id].type == code_of(ColumnType::number) &&
      ((plan->stored >> id) & 1) != 0 && plan->cell_width[id] >= 8) {
    held.id_offset = plan->offset[id];
    held.id_width = plan->cell_width[id];
  }
  held.page = page;
  held.width = width;
  held.levels = layout.levels;
  held.blob_bits = layout.blob_bits;
  held.candidates = batch.candidates;
  held.candidate_count = batch.candidate_count;
  held.candidate = at;
  held.image = image;
  return true;
}

// write_row_to_batch for the builder's row, the shared look-ups kept.
Outcome<uint64_t> write_bulk_row(BulkRows& bulk, TxnState& txn, TableRecord& table, TableRowMap& rowmap,
                                 const uint8_t* const* values, const uint8_t* states, bool id_tested,
                                 uint64_t checked_texts) {
  const uint16_t table_id = table.id;
  bool touched = false;
  for (uint32_t i = 0; i < txn.touched_count && !touched; ++i) touched = txn.touched[i].table_id == table_id;
  if (!touched && txn.touched_count >= kTxnMaxTouchedTables) {
    set_thread_last_error(ErrorCode::too_large, "%s", kTooManyTablesMessage);
    return {status_of(ErrorCode::too_large), 0};
  }
  bool rowmap_listed = false;
  for (uint32_t i = 0; i < txn.rowmap_count && !rowmap_listed; ++i) rowmap_listed = txn.rowmaps[i] == &rowmap;
  Status status = status_ok();
  if (!rowmap_listed) {
    status = txn_touch_table(txn, table_id);
    if (status.code == ErrorCode::too_large) set_thread_last_error(ErrorCode::too_large, "%s", kTooManyTablesMessage);
    if (!status.ok()) return {status, 0};
  }
  const RowLayout layout = pending_row_layout_of(table, bulk.run.layout_columns, values, states);
  BulkRows::Held& held = bulk.held;
  uint32_t page = 0;
  uint8_t* image = nullptr;
  uint32_t page_width = 0;
  const bool from_held = held_answers(held, txn, table, layout);
  if (from_held) {
    page = held.page;
    image = held.image;
    page_width = held.width;
  } else {
    const BulkRows::Layout* row_layout = layout_of(bulk, table, layout.levels, layout.blob_bits);
    const uint32_t width = row_layout != nullptr ? row_layout->width
                                                 : row_image_width(table, &layout.levels, &layout.blob_bits);
    status = take_append_page(txn, table, layout.levels, layout.blob_bits, width, &page, &image, &page_width);
    if (!status.ok()) return {status, 0};
    hold_page(held, txn, table, layout, page, image, page_width);
  }
  const RowCellPlan* plan = held.image != nullptr ? &held.plan : nullptr;
  uint16_t slot = 0;
  // Texts the caller checked are not checked again; a column left without
  // a text needs no check either.
  bool all_checked = true;
  for (uint64_t bits = bulk.run.text_columns & ~checked_texts; bits != 0 && all_checked; bits &= bits - 1) {
    all_checked = states[std::countr_zero(bits)] != 0;
  }
  const AppendRun& run = all_checked ? bulk.run_checked : bulk.run;
  Outcome<uint64_t> appended = append_row_in_page(table, run, rowmap, image, page, page_width, values, states,
                                                  id_tested, &slot, plan);
  if (!appended.status.ok()) {
    held.image = nullptr;
    return appended;
  }
  batch_put_page(txn, page, table_id, kBatchPageBytes, image);
  const uint64_t row = appended.value;
  const uint16_t rows = load_u16_le(kPageHeadBytes, image, data_page::rows);
  CatalogEntry* entry = cat_mut(*txn.holder, page);
  entry->rows = entry->rows + 1;
  entry->free = page_free(rows, page_width);
  const uint8_t* stored = image + kPageHeadBytes + uint64_t{slot} * page_width;
  summary_note_row(entry->summary, stored + kRowStatesOffset, table.column_count);
  uint64_t value = kNoId;
  if (plan != nullptr) {
    if (held.id_width >= 8 && bulk.id_column >= 0 &&
        stored_state(stored, static_cast<uint32_t>(bulk.id_column)) == CellState::value) {
      value = load_u64_le(held.id_width, stored + held.id_offset, 0);
    }
  } else {
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
    const BulkRows::Layout* page_layout = layout_of(bulk, table, head.levels, head.blob_bits);
    if (page_layout != nullptr && page_layout->width <= page_width) {
      if (page_layout->id_width >= 8 && bulk.id_column >= 0 &&
          stored_state(stored, static_cast<uint32_t>(bulk.id_column)) == CellState::value) {
        value = load_u64_le(page_layout->id_width, stored + page_layout->id_offset, 0);
      }
    } else if (bulk.id_column >= 0 && table.columns[bulk.id_column].type == code_of(ColumnType::number)) {
      value = read_id_cell(std::span<const uint8_t>(stored, page_width), table, &head.levels, &head.blob_bits,
                           static_cast<uint16_t>(bulk.id_column));
    }
  }
  const bool full = entry->free < page_width;
  status = finish_appended_row(txn, table_id, *entry, page, page_width, row, value);
  if (!status.ok()) {
    held.image = nullptr;
    return {status, 0};
  }
  if (full && catalog_page_owned(*txn.holder, page)) {
    // No row goes into a full page again (it has left the candidates): a
    // page of this transaction's own is written now, in place, and its block
    // taken by the next page, so that an import touches a few page images
    // however many rows it writes. A page from before keeps its slot: its
    // shadow's number is taken at the commit, as on the one-row road.
    held.image = nullptr;
    status = batch_flush_page(txn, page);
    if (!status.ok()) return {status, 0};
  }
  if (held.image != nullptr) {
    // What this row changed is the held page's own: the next row of the
    // layout may still go there.
    held.rows_inserted = txn.rows_inserted;
    held.rows_changed = txn.rows_changed;
    held.candidates = txn.batch.candidates;
    held.candidate_count = txn.batch.candidate_count;
  }
  return {status_ok(), row};
}

}  // namespace

void bulk_rows_set_enabled(bool enabled) { g_enabled.store(enabled); }
bool bulk_rows_enabled() { return g_enabled.load(); }

bool bulk_rows_begin(BulkRows& bulk, DatabaseHandle& h, const char* name) {
  bulk_rows_pause(bulk);
  bulk = BulkRows{};
  if (!bulk_rows_enabled() || name == nullptr || h.write.txn.open == 0) return false;
  uint16_t slot = 0;
  const TableRecord* table = table_named(h.database.schema, name, &slot);
  if (table == nullptr || table->kind != kTableKindOrdinary) return false;
  TableRowMap* rowmap = run_rowmap(bulk, h.database.rowmaps, table->id);
  if (rowmap == nullptr) return false;
  bulk.handle = &h;
  bulk.name = name;
  bulk.table_id = table->id;
  bulk.table_slot = slot;
  bulk.rowmap = rowmap;
  bulk.run = append_run_of(*table);
  bulk.run_checked = bulk.run;
  bulk.run_checked.text_columns = 0;
  return true;
}

Status bulk_row_create(BulkRows& bulk) {
  DatabaseHandle& h = *bulk.handle;
  RowBuilder& b = h.batch.builder;
  const TableRecord* table = bulk_table(bulk, h.database.schema);
  TableRowMap* rowmap = table != nullptr ? run_rowmap(bulk, h.database.rowmaps, table->id) : nullptr;
  // Anything unlike the row before takes the full begin.
  if (bulk.begun == 0 || table == nullptr || rowmap != bulk.rowmap || b.table_id != table->id ||
      b.column_count != table->column_count) {
    Status begun = row_create_impl(h, bulk.name);
    bulk.rowmap = b.rowmap;
    bulk.id_column = b.id_column;
    bulk.begun = begun.ok() ? 1 : 0;
    return begun;
  }
  // No lock of the builder here: the run's caller holds builder_lock.
  b.id_tested = 0;
  b.rowmap = rowmap;
  // The builder's entries past the table's columns were emptied by the
  // last full begin and no setter reaches them.
  clear_entries(b, table->column_count);
  bulk.id_column = b.id_column;
  h.last_error = 0;
  return status_ok();
}

namespace {

// The handle's exclusive level for the run, taken at its first row.
void enter_run(BulkRows& bulk) ZEQ_NO_THREAD_SAFETY_ANALYSIS {  // the level outlives the call
  if (bulk.run_held != 0) return;
  exclusive_enter(*bulk.handle);
  bulk.run_held = 1;
  bulk.run_rows = 0;
}

// A plain new row of the run's table inside the transaction, under the run's
// level: *plain false (nothing done) for whatever is the insert's own.
Outcome<uint64_t> insert_plain_row(BulkRows& bulk, uint64_t checked_texts, bool* plain) {
  DatabaseHandle& h = *bulk.handle;
  RowBuilder& b = h.batch.builder;
  *plain = b.rowmap != nullptr && b.rowmap == bulk.rowmap && b.table_id == bulk.table_id && h.read_only == 0 &&
           h.write.txn.open != 0 && h.batch.pending_batch == 0;
  if (!*plain) return {status_ok(), 0};
  h.message[0] = 0;
  thread_last_error().code = 0;
  if (!write_gate_passes_at_once(h) || h.write.scope.commit_failed != 0) {
    Status status = pass_gate_for_builder(h);
    if (!status.ok()) return {status, 0};
  }
  TableRecord* table = bulk_table(bulk, h.database.schema);
  if (table == nullptr) {
    builder_free_cells(h);
    h.last_error = static_cast<int32_t>(ErrorCode::table_not_found);
    return {status_of(ErrorCode::table_not_found), 0};
  }
  // A writer-given id of a numbered table names one row: probed against
  // the table and the transaction's pages, row by row.
  const int32_t id = b.id_column;
  if (b.id_tested == 0 && id >= 0 && id < b.column_count && b.states[id] == 0 && b.values[id] != nullptr &&
      table->id_rule == kIdRuleAuto) {
    const uint64_t given = load_u64_le(8, b.values[id], 0);
    const TableContext context{&h.database.file, &h.database.catalog, &h.database.schema, b.rowmap};
    PageSource pages = txn_batch_pages(h.write.txn);
    RowLookupResult found = find_row_by_id_value(context, table->id, given, &pages);
    if (found.status.ok() && found.found != 0) {
      builder_free_cells(h);
      store_error(&h, ErrorCode::already_exists, kGivenIdTakenFormat, static_cast<unsigned long long>(given));
      return {status_of(ErrorCode::already_exists), 0};
    }
    b.id_tested = 1;
  }
  if (h.write.txn.open == 0 || h.batch.pending_batch != 0 || b.rowmap == nullptr ||
      b.column_count != table->column_count) {
    *plain = false;
    return {status_ok(), 0};
  }
  Outcome<uint64_t> written = write_bulk_row(bulk, h.write.txn, *table, *b.rowmap, b.values, b.states, b.id_tested != 0,
                                             checked_texts);
  if (written.status.code == ErrorCode::too_large) store_error(&h, ErrorCode::too_large, "%s", kTooManyTablesMessage);
  b.id_tested = 0;
  if (!written.status.ok()) {
    settle_refused_row(h, written.status.code);
    h.last_error = static_cast<int32_t>(written.status.code);
    return written;
  }
  clear_entries(b, b.column_count);
  b.rowmap = nullptr;
  h.write.schema_changed = 1;
  h.last_error = 0;
  ++bulk.rows;
  return written;
}

}  // namespace

void bulk_rows_pause(BulkRows& bulk) ZEQ_NO_THREAD_SAFETY_ANALYSIS {  // leaves the level enter_run took
  if (bulk.run_held == 0) return;
  bulk.run_held = 0;
  bulk.run_rows = 0;
  handle_lock_release(*bulk.handle);
}

Outcome<uint64_t> bulk_insert_row(BulkRows& bulk, uint64_t checked_texts) {
  enter_run(bulk);
  bool plain = false;
  Outcome<uint64_t> inserted = insert_plain_row(bulk, checked_texts, &plain);
  if (plain && inserted.status.ok()) {
    if (++bulk.run_rows >= kBulkRunRows) bulk_rows_pause(bulk);
    return inserted;
  }
  // A failure leaves the handle as the one-row road leaves it: unlocked.
  bulk_rows_pause(bulk);
  if (plain) return inserted;
  bulk.held.image = nullptr;
  return insert_row_impl(*bulk.handle);
}

bool bulk_cells_begin(BulkRows& bulk, DatabaseHandle& h, uint16_t table_id, TableRowMap& rowmap) {
  bulk_rows_pause(bulk);
  bulk = BulkRows{};
  if (!bulk_rows_enabled() || h.write.txn.open == 0) return false;
  const TableRecord* table = schema_table_by_id(h.database.schema, table_id);
  if (table == nullptr || table->kind == kTableKindJunction) return false;
  bulk.handle = &h;
  bulk.table_id = table_id;
  bulk.table_slot = static_cast<uint16_t>(table - h.database.schema.tables);
  bulk.rowmap = &rowmap;
  const ColumnLookup id = planned_id_column(*table);
  bulk.id_column = id.found ? id.index : -1;
  bulk.run = append_run_of(*table);
  bulk.run_checked = bulk.run;
  bulk.run_checked.text_columns = 0;
  return true;
}

Outcome<uint64_t> bulk_write_cells(BulkRows& bulk, const uint8_t* const* values, const uint8_t* states) {
  DatabaseHandle& h = *bulk.handle;
  if (h.write.txn.open == 0) return {status_of(ErrorCode::wrong_state), 0};
  TableRecord* table = bulk_table(bulk, h.database.schema);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  Outcome<uint64_t> written = write_bulk_row(bulk, h.write.txn, *table, *bulk.rowmap, values, states, true,
                                             ~uint64_t{0});
  if (written.status.ok()) ++bulk.rows;
  return written;
}

}  // namespace zeq
