/*
 * Puts pending rows into the page images of an open transaction and records what the commit has to
 * know about them. A new row's layout chooses a candidate page or makes a fresh one; after the
 * append, the catalogue entry, the id range, the candidates and the touched tables are brought in
 * line with it. Unique values are tested by looking into the table outside a transaction, or
 * against key sets that are filled once and then extended row by row. An update either flushes its
 * page and goes through the stored row, or rewrites the row inside the loaded image when the
 * layout allows it.
 */
#include "rows/row_write_core.h"

#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "database/commit_unique_check.h"
#include "database/version_pins.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"
#include "handle/write_batch.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "schema/row_cell_plan.h"
#include "storage/catalog_pages.h"
#include "storage/shadow_commit.h"
#include "table/change_capture.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/row_append.h"
#include "table/row_walk.h"
#include "table/row_widen.h"
#include "table/table_pages.h"
#include "table/text_cells.h"
#include "table/unique_constraints.h"
#include "table/unique_lookups.h"

namespace zeq {

namespace {

constexpr const char* kGroupClash =
    "composite unique constraint violated: this combination of column values already exists";
// Applies to pages added with a known layout. The first listing of a table's existing pages is not
// held to it, so a table can have more candidates than this.
constexpr uint32_t kCandidateLimitPerTable = 32;

// The smaller of the two column counts is taken, so that neither the builder's arrays nor the
// table's columns are read past their end. The result points into the builder's arrays and is
// valid while those cells are.
PendingValues builder_pending(const DatabaseHandle& h, const TableRecord& table) {
  const uint16_t n = h.batch.builder.column_count < table.column_count ? h.batch.builder.column_count
                                                                       : table.column_count;
  return PendingValues{h.batch.builder.values, h.batch.builder.states, n};
}

// The message goes through "%s" because it contains names from the schema, in which a percent sign
// would otherwise be read as a format.
int32_t unique_violation(DatabaseHandle& h, const TableRecord& table, uint16_t column) {
  char message[kUniqueMessageBytes];
  set_unique_violation_message(message, table, column);
  return store_error(&h, ErrorCode::already_exists, "%s", message);
}

// The last candidate moves into the gap, so the order is not kept and a loop has to look at the
// same index again after a removal. The list must not be empty.
void remove_candidate(WriteBatch& batch, uint32_t index) {
  batch.candidates[index] = batch.candidates[batch.candidate_count - 1];
  --batch.candidate_count;
}

// Tells whether a page's text cells are at least as wide as the row needs. Level 0 in the row asks
// for nothing. Row levels 1, 0, 2 fit a page with 2, 0, 2 but not one with 1, 0, 1, where the
// third column is too narrow. Columns from 64 on are not compared.
bool levels_cover(const TextLevelMap& row, const TextLevelMap& page, uint16_t columns) {
  for (uint16_t c = 0; c < columns && c < 64; ++c) {
    const uint8_t level = row.get(c);
    if (level != 0 && level > page.get(c)) return false;
  }
  return true;
}

// Reads a candidate's layout from its page: the image, or null (unusable).
uint8_t* profile_candidate(TxnState& txn, const TableRecord& table, PageCandidate& candidate) {
  uint8_t* image = batch_load_page(txn, table.id, candidate.page);
  if (image == nullptr) return nullptr;
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
  candidate.text_levels = head.levels;
  candidate.blob_bits = head.blob_bits;
  // A width of 0 means the head gives no usable row size for this table. The candidate then stays
  // unprofiled, and find_candidate_page removes it on the null answer.
  const uint32_t width = checked_page_stride(table, head);
  candidate.width = width;
  if (width == 0) return nullptr;
  candidate.profiled = 1;
  return image;
}

}  // namespace

// The product is formed in 64 bits so that it cannot wrap, and a page that is full or claims more
// than its area answers 0 instead of a huge unsigned difference. Three rows of width 100 leave the
// record area less 300 bytes.
uint32_t page_free(uint32_t rows, uint32_t width) {
  const uint64_t used = uint64_t{rows} * width;
  return used >= kPageRecordAreaBytes ? 0 : static_cast<uint32_t>(kPageRecordAreaBytes - used);
}

// ---- Constraints -------------------------------------------------------------------

bool keyable_type(uint8_t code) { return code == 1 || code == 3 || (code >= 4 && code <= 13); }

// A manual id counts as a constraint even without the unique flag, because ids supplied by the
// writer may repeat. The handle's enforcement setting plays no part in the answer.
bool table_has_constraints(const TableRecord& table) {
  if (table.id_rule == kIdRuleManual || table.unique_group != 0) return true;
  for (uint16_t c = 0; c < table.column_count; ++c) {
    if ((table.columns[c].flags & kColumnFlagUnique) != 0) return true;
  }
  return false;
}

// Answers 1 for a duplicate, 0 for none and -1 when the search itself failed, so the caller must
// test for the negative answer before it takes the value as free.
int unique_scan_column(DatabaseHandle& h, const TableRecord& table, uint16_t column, const uint8_t* value) {
  TableRowMap* rowmap = cached_table_rowmap(h, table.id);
  if (rowmap == nullptr) return 0;
  Status found = find_duplicate_value(h.database.file, h.database.catalog, h.database.schema, *rowmap, table.id, column,
                                      value, 0xFFFFFFFFu, kNoExcludedRow);
  if (found.ok()) return 0;
  if (found.code == ErrorCode::already_exists) return 1;
  return -1;
}

// The test for a row written outside a transaction: every tested column is looked up in the stored
// table, and the first clash is reported. It changes neither the table nor the key sets.
int32_t check_unique_in_table(DatabaseHandle& h) {
  if (h.write.txn.open != 0) return 0;  // the commit's unique stage tests it
  const TableRecord* table = schema_table_by_id(h.database.schema, h.batch.builder.table_id);
  TableRowMap* rowmap = table != nullptr ? cached_table_rowmap(h, table->id) : nullptr;
  if (table == nullptr || rowmap == nullptr) return 0;
  const ColumnLookup id = find_id_column(*table);
  const PendingValues pending = builder_pending(h, *table);
  for (uint16_t c = 0; c < pending.count; ++c) {
    const ColumnRecord& column = table->columns[c];
    const bool is_id = id.found && id.index == c;
    // Switching enforcement off lifts the test from flagged columns, but a manual id stays tested
    // whatever the setting says.
    const bool tested = ((column.flags & kColumnFlagUnique) != 0 && h.settings.unique_enforced != 0) ||
                        (is_id && table->id_rule == kIdRuleManual);
    if (!tested || !pending_given(pending, c) || !keyable_type(column.type)) continue;
    if (is_id) {
      const TableContext context{&h.database.file, &h.database.catalog, &h.database.schema, rowmap};
      const uint64_t value = load_u64_le(8, pending.values[c], 0);
      RowLookupResult found = find_row_by_id_value(context, table->id, value, nullptr);
      // A look-up that ends in column_not_found is treated as no match; other failures are passed
      // on, since an unfinished search does not prove that the id is free.
      if (!found.status.ok() && found.status.code != ErrorCode::column_not_found) {
        return store_error(&h, found.status.code, "%s", "");
      }
      if (found.status.ok() && found.found != 0) return unique_violation(h, *table, c);
      // The id has been settled by its own look-up, so the column scan below is skipped for it.
      continue;
    }
    const int scanned = unique_scan_column(h, *table, c, pending.values[c]);
    if (scanned < 0) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
    if (scanned == 1) return unique_violation(h, *table, c);
  }
  // The group comes after the single columns, so a row that breaks both kinds of constraint is
  // reported with the name of its column.
  if (h.settings.unique_enforced != 0 && table->unique_group != 0) {
    const TableContext context{&h.database.file, &h.database.catalog, &h.database.schema, rowmap};
    Status clash = find_group_clash(context, table->id, pending, kNoExcludedRow);
    if (clash.code == ErrorCode::already_exists) return store_error(&h, ErrorCode::already_exists, "%s", kGroupClash);
    if (!clash.ok()) return store_error(&h, clash.code, "%s", "");
  }
  return 0;
}

// Compares the pending row with the sets that prepare_insert_lookups filled. It adds nothing to
// them: note_row_in_lookups does that and has to run after this check, or the row would clash with
// its own keys.
int32_t check_unique_in_lookups(DatabaseHandle& h) {
  InsertLookupState& state = h.batch.lookups;
  const TableRecord* table = schema_table_by_id(h.database.schema, h.batch.builder.table_id);
  if (table == nullptr) return 0;
  const PendingValues pending = builder_pending(h, *table);
  uint8_t key_buffer[kUniqueKeyBufferBytes];
  for (uint32_t i = 0; i < state.lookup_count; ++i) {
    InsertColumnLookup& lookup = state.lookups[i];
    if (h.settings.unique_enforced == 0 && lookup.manual_id == 0) continue;
    if (!pending_given(pending, lookup.column)) continue;
    const uint8_t* value = pending.values[lookup.column];
    // When the id column is probed on pages, the walk that filled the sets left it out, so its set
    // holds just the ids noted since. Both tests are therefore needed: an id 7 stored earlier is
    // found by the probe, an id 8 added during this run by the set.
    if (lookup.id_probe_used != 0) {
      const uint64_t id = load_u64_le(8, value, 0);
      // An open transaction has its own catalogue, which knows the pages it added; the database's
      // catalogue is right only without one.
      const CatalogHolder& holder = h.write.txn.open != 0 ? *h.write.txn.holder : h.database.catalog;
      Outcome<bool> probed = unique_probe_pages(h.database.file, holder, h.database.schema, state.id_probe, id);
      if (!probed.status.ok()) return store_error(&h, probed.status.code, "%s", "");
      if (probed.value) return unique_violation(h, *table, lookup.column);
    }
    const UniqueKey key = make_unique_key(lookup.type, lookup.fold != 0, value, 0xFFFFFFFFu, key_buffer);
    if (lookup.keys.count > 0 && unique_set_contains(&lookup.keys, key))
      return unique_violation(h, *table, lookup.column);
  }
  if (h.settings.unique_enforced != 0 && state.has_group != 0 && state.group_key_buffer != nullptr) {
    uint32_t length = 0;
    // A negative answer is a failure and 1 means that a key was built. With any other answer there
    // is nothing to compare and the row passes.
    const int built = group_key_from_values(*table, pending, state.group_key_buffer, kGroupKeyBufferBytes, &length);
    if (built < 0) return store_error(&h, ErrorCode::invalid_argument, "%s", "");
    if (built == 1 && state.group_keys.count > 0 &&
        unique_set_contains(&state.group_keys, UniqueKey{state.group_key_buffer, length})) {
      return store_error(&h, ErrorCode::already_exists, "%s", kGroupClash);
    }
  }
  return 0;
}

// ---- The streak ---------------------------------------------------------------------

Status open_row_scope(DatabaseHandle& h) {
  // A scope that is already open, or an open transaction, makes this a no-op, so it can be called
  // before each row of a run.
  if (h.write.scope.snapshot.active != 0 || h.write.txn.open != 0) return status_ok();
  Database& db = h.database;
  Status status = open_catalog_snapshot(&h.write.scope.snapshot, db.catalog, db.header, &db.schema);
  // The schema is copied only into a snapshot that opened. If either step fails, the snapshot is
  // freed as a whole and stays unused, with the handle's existing pins untouched.
  if (status.ok()) status = snapshot_copy_schema(h.write.scope.snapshot, db.schema);
  if (!status.ok()) {
    free_catalog_snapshot(h.write.scope.snapshot);
    return status;
  }
  // The pins of an earlier view are released before the tables are pinned anew. This happens after
  // the snapshot has succeeded, so a failure cannot leave the handle without the pins it had.
  if (h.view.snapshot_pins.active != 0) release_pin_set(&db, h.view.snapshot_pins);
  pin_all_tables(h);
  return status_ok();
}

// Builds the key sets for a run of inserts into one table, starting from a cleared state. It is
// all or nothing: a refusal at any step frees what was built and answers false, and then no set
// may be relied on.
bool prepare_insert_lookups(DatabaseHandle& h, const TableRecord& table) {
  InsertLookupState& state = h.batch.lookups;
  free_insert_lookups(state);
  const ColumnLookup id = find_id_column(table);
  const CatalogHolder& holder = h.write.txn.open != 0 ? *h.write.txn.holder : h.database.catalog;
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    const bool is_id = id.found && id.index == c;
    const bool manual = is_id && table.id_rule == kIdRuleManual;
    if (((column.flags & kColumnFlagUnique) == 0 && !manual) || !keyable_type(column.type)) continue;
    // With more keyed columns than there are places, the whole attempt is given up. Keeping the
    // first ones would leave the remaining columns untested without anyone noticing.
    if (state.lookup_count >= kInsertLookupColumns) {
      free_insert_lookups(state);
      return false;
    }
    InsertColumnLookup& lookup = state.lookups[state.lookup_count++];
    lookup.column = c;
    lookup.type = column.type;
    lookup.fold = (column.flags & kColumnFlagExact) != 0 ? 1 : 0;
    lookup.manual_id = manual ? 1 : 0;
    if (!unique_set_init(&lookup.keys, 256)) {
      free_insert_lookups(state);
      return false;
    }
    // The id ranges of the data pages let a single id be probed without collecting every stored id
    // in memory. If they cannot be loaded, id_probe_used stays 0 and the walk below gathers the
    // ids like the values of any other column.
    if (is_id) {
      Outcome<PageMinMaxSet> ranges = load_page_minmax(holder, table.id, kPageKindData, 0);
      if (ranges.status.ok()) {
        state.id_probe.set = ranges.value;
        state.id_probe.loaded = 1;
        state.id_probe.id_column = 1;
        state.id_probe.id_index = c;
        state.id_probe.table_id = table.id;
        state.id_probe.probe_on = 1;
        lookup.id_probe_used = 1;
      }
    }
  }
  if (table.unique_group != 0) {
    state.has_group = 1;
    state.group_key_buffer = static_cast<uint8_t*>(mem_alloc(kGroupKeyBufferBytes));
    if (state.group_key_buffer == nullptr || !unique_set_init(&state.group_keys, 256)) {
      free_insert_lookups(state);
      return false;
    }
  }
  TableRowMap* rowmap = cached_table_rowmap(h, table.id);
  // The walk is worth its cost only if there is a set to fill and the row map covers rows. For a
  // table that has none yet, the sets correctly start empty.
  if ((state.lookup_count > 0 || state.has_group != 0) && rowmap != nullptr && rowmap->version != nullptr &&
      rowmap->version->covered > 0) {
    PageBuffer buffer;
    if (!buffer.ok()) {
      free_insert_lookups(state);
      return false;
    }
    const TableContext context{&h.database.file, &holder, &h.database.schema, rowmap};
    RowWalkRules rules;
    rules.fetch_failure = FetchFailure::skip_page;
    bool refused = false;
    uint8_t key_buffer[kUniqueKeyBufferBytes];
    Status walked = walk_table_rows(context, table, rules, buffer.data(), [&](const StoredRow& stored) {
      for (uint32_t i = 0; i < state.lookup_count && !refused; ++i) {
        InsertColumnLookup& lookup = state.lookups[i];
        if (lookup.id_probe_used != 0) continue;
        CellView cell = read_row_cell(stored.width, stored.image, table, &stored.head->levels, lookup.column,
                                      &stored.head->blob_bits);
        // A cell without a value adds no key, so any number of rows may leave a unique column
        // unset without clashing with one another.
        if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr) continue;
        const UniqueKey key = make_unique_key(lookup.type, lookup.fold != 0, cell.data,
                                              static_cast<uint32_t>(cell.length), key_buffer);
        // Only a negative answer ends the walk. Equal values already stored in the table do not,
        // so the lookups can be prepared for a table that contains duplicates.
        if (unique_set_insert(&lookup.keys, key) < 0) refused = true;
      }
      if (!refused && state.has_group != 0) {
        uint32_t length = 0;
        if (row_unique_key(stored.image, stored.width, table, &stored.head->levels, &stored.head->blob_bits,
                           table.unique_group, state.group_key_buffer, kGroupKeyBufferBytes, &length) == 1 &&
            unique_set_insert(&state.group_keys, UniqueKey{state.group_key_buffer, length}) < 0) {
          refused = true;
        }
      }
      return refused;  // true stops the walk
    });
    if (refused || !walked.ok()) {
      free_insert_lookups(state);
      return false;
    }
  }
  // Set last, after every set is complete, because note_row_in_lookups takes this mark as leave to
  // add keys.
  state.active = 1;
  state.table_id = table.id;
  return true;
}

// Adds the keys of the builder's row, so that later rows of the run are tested against it too. It
// belongs after a successful insert: noting a refused row would block its values for the rows that
// follow. Lookups that are inactive or belong to another table are left alone.
void note_row_in_lookups(DatabaseHandle& h) {
  InsertLookupState& state = h.batch.lookups;
  if (state.active == 0 || state.table_id != h.batch.builder.table_id) return;
  const TableRecord* table = schema_table_by_id(h.database.schema, state.table_id);
  if (table == nullptr) return;
  const PendingValues pending = builder_pending(h, *table);
  uint8_t key_buffer[kUniqueKeyBufferBytes];
  for (uint32_t i = 0; i < state.lookup_count; ++i) {
    InsertColumnLookup& lookup = state.lookups[i];
    if (!pending_given(pending, lookup.column)) continue;
    // The key is made with the same type and fold setting as in the check and in the walk; if they
    // differed, equal values would no longer meet in the set.
    const UniqueKey key = make_unique_key(lookup.type, lookup.fold != 0, pending.values[lookup.column], 0xFFFFFFFFu,
                                          key_buffer);
    // If a key cannot be added, all lookups are dropped. A set that lacks one row's key would let
    // a duplicate of that row through. The return is needed because the group's buffer is gone
    // with them.
    if (unique_set_insert(&lookup.keys, key) < 0) {
      free_insert_lookups(state);
      return;
    }
  }
  if (state.has_group != 0) {
    uint32_t length = 0;
    if (group_key_from_values(*table, pending, state.group_key_buffer, kGroupKeyBufferBytes, &length) == 1 &&
        unique_set_insert(&state.group_keys, UniqueKey{state.group_key_buffer, length}) < 0) {
      free_insert_lookups(state);
    }
  }
}

// ---- Pages of the batch ----------------------------------------------------------------

Status note_touched_table(TxnState& txn, uint16_t table_id, uint64_t first_row) {
  // A table that is already listed keeps its entry, so the row recorded is the first one touched.
  // With rows 10, 11 and 12 the entry stays at 10.
  for (uint32_t i = 0; i < txn.touched_count; ++i) {
    if (txn.touched[i].table_id == table_id) return status_ok();
  }
  if (txn.touched_count >= kTxnMaxTouchedTables) return status_of(ErrorCode::too_large);
  txn.touched[txn.touched_count++] = TxnTouchedTable{table_id, first_row};
  return status_ok();
}

// Keeps the first id per table: after 41, 42 and 43 the entry still says 41. A full list ignores
// further tables without an error.
void note_first_inserted(TxnState& txn, uint16_t table_id, int64_t id) {
  for (uint32_t i = 0; i < txn.first_id_count; ++i) {
    if (txn.first_ids[i].table_id == table_id) return;
  }
  if (txn.first_id_count < kTxnMaxTouchedTables) txn.first_ids[txn.first_id_count++] = TxnFirstId{table_id, id};
}

// On the first write to a table, lists it and offers its existing pages as candidates. The table
// is entered before its pages are visited, and later calls return at once, so the catalogue is
// walked once per listed table and not once per row.
Status note_written_table(TxnState& txn, uint16_t table_id, uint8_t kind, uint32_t least_width) {
  WriteBatch& batch = txn.batch;
  for (uint32_t i = 0; i < batch.written_count; ++i) {
    if (batch.written_tables[i] == table_id) return status_ok();
  }
  if (batch.written_count == batch.written_capacity) {
    // Room grows from 8 to 16 to 32 and so on. A refused reallocation leaves the old array valid
    // and still owned by the batch, which is why the pointer is replaced only after the test.
    const uint32_t capacity = batch.written_capacity == 0 ? 8 : batch.written_capacity * 2;
    auto* grown = static_cast<uint16_t*>(mem_realloc(batch.written_tables, sizeof(uint16_t) * capacity));
    if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
    batch.written_tables = grown;
    batch.written_capacity = capacity;
  }
  batch.written_tables[batch.written_count++] = table_id;
  PageIterator it;
  page_iter_init(&it, *txn.holder, kind, table_id);
  uint32_t page = 0;
  while (page_iter_next(&it, &page)) {
    const CatalogEntry* entry = cat_get(*txn.holder, page);
    // The least width is that of the table's narrowest row, so a page with less room can take no
    // row at all. With 40 bytes free and a least width of 48 the page is not listed.
    if (entry == nullptr || entry->free < least_width) continue;
    // A page stored transposed names its row width: one without room for a
    // row of that width takes none, and is not loaded to learn so.
    if (entry->stride != 0 && entry->free < entry->stride) continue;
    // Width 0 marks the layout as not yet read. find_candidate_page loads the page when it first
    // considers it, so pages that are never considered cost no read.
    Status added = add_candidate_page(txn, table_id, kind, page, TextLevelMap{}, 0, 0);
    if (!added.ok()) return added;
  }
  return status_ok();
}

// A non-zero width says that the caller knows the page's layout, as for a page it has just made;
// the candidate then counts as profiled. With 0, the levels and blob bits passed are placeholders
// until the page is read.
Status add_candidate_page(TxnState& txn, uint16_t table_id, uint8_t kind, uint32_t page, const TextLevelMap& levels,
                          BlobLevelBits blob_bits, uint32_t width) {
  WriteBatch& batch = txn.batch;
  if (width != 0) {
    // A new page displaces the fullest candidate once a table has 32.
    uint32_t count = 0;
    uint32_t fullest = UINT32_MAX;
    uint32_t fullest_free = UINT32_MAX;
    for (uint32_t i = 0; i < batch.candidate_count; ++i) {
      const PageCandidate& c = batch.candidates[i];
      if (c.table != table_id || c.kind != kind) continue;
      ++count;
      const CatalogEntry* entry = cat_get(*txn.holder, c.page);
      // A page without a catalogue entry counts as having no room, which makes it the first to be
      // displaced.
      const uint32_t free = entry != nullptr ? entry->free : 0;
      if (free < fullest_free) {
        fullest_free = free;
        fullest = i;
      }
    }
    if (count >= kCandidateLimitPerTable && fullest != UINT32_MAX) remove_candidate(batch, fullest);
  }
  if (batch.candidate_count == batch.candidate_capacity) {
    const uint32_t capacity = batch.candidate_capacity == 0 ? 16 : batch.candidate_capacity * 2;
    auto* grown = static_cast<PageCandidate*>(mem_realloc(batch.candidates, sizeof(PageCandidate) * capacity));
    if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
    batch.candidates = grown;
    batch.candidate_capacity = capacity;
  }
  PageCandidate& c = batch.candidates[batch.candidate_count++];
  // Memory from the reallocation is not initialised, so the slot is set to its defaults before the
  // known fields are filled in.
  c = PageCandidate{};
  c.page = page;
  c.table = table_id;
  c.kind = kind;
  c.profiled = width != 0 ? 1 : 0;
  c.width = width;
  c.text_levels = levels;
  c.blob_bits = blob_bits;
  return status_ok();
}

// Called after a row went in, to keep the candidates to pages that can take another. A page with
// exactly one row's width left stays: at width 100, 100 free bytes keep it and 99 remove it. A
// page without a catalogue entry is removed as well.
void drop_full_candidate(TxnState& txn, uint16_t table_id, uint32_t page, uint32_t width) {
  WriteBatch& batch = txn.batch;
  const CatalogEntry* entry = cat_get(*txn.holder, page);
  if (entry != nullptr && entry->free >= width) return;
  for (uint32_t i = 0; i < batch.candidate_count; ++i) {
    if (batch.candidates[i].table == table_id && batch.candidates[i].page == page && batch.candidates[i].kind == 1) {
      remove_candidate(batch, i);
      return;
    }
  }
}

// Looks for a page the row fits into and answers its image and its row width, which can be larger
// than the width asked for. Each round first weeds out unusable candidates, then picks the
// narrowest fitting one and checks it against its loaded head. False means that the caller has to
// make a new page.
bool find_candidate_page(TxnState& txn, const TableRecord& table, const TextLevelMap& levels, BlobLevelBits blob_bits,
                         uint32_t width, uint32_t* page_out, uint8_t** image_out, uint32_t* width_out) {
  WriteBatch& batch = txn.batch;
  // A round that finds no page removes a candidate or has one read again. The limit, 4 * 32 + 64 =
  // 192 rounds, ends the search even if layouts keep changing; giving up costs no more than a new
  // page.
  for (uint32_t rounds = 0; rounds < 4 * kCandidateLimitPerTable + 64; ++rounds) {
    int64_t best = -1;
    for (uint32_t i = 0; i < batch.candidate_count;) {
      PageCandidate& c = batch.candidates[i];
      if (c.table != table.id || c.kind != 1) {
        ++i;
        continue;
      }
      const CatalogEntry* entry = cat_get(*txn.holder, c.page);
      // Rows take the width of their page, so a profiled page is measured by its own width. Until
      // that is known, the row's width serves as a first test that saves loading the page.
      const uint32_t need = c.profiled != 0 ? c.width : width;
      if (entry == nullptr || entry->kind != kPageKindData || entry->owner != table.id || entry->free < need) {
        // The index is not advanced, because another candidate has moved into this place.
        remove_candidate(batch, i);
        continue;
      }
      if (c.profiled == 0 && profile_candidate(txn, table, c) == nullptr) {
        remove_candidate(batch, i);
        continue;
      }
      // Text cells may be wider than the row needs, but the blob bits must match exactly.
      const bool fits = entry->free >= c.width && c.blob_bits == blob_bits &&
                        levels_cover(levels, c.text_levels, table.column_count);
      // The narrowest page wastes the least room per row: a row of width 100 goes to a page of
      // width 120 rather than one of 200. Of equal widths the first found stays.
      if (fits && (best < 0 || c.width < batch.candidates[best].width)) best = i;
      ++i;
    }
    if (best < 0) return false;
    PageCandidate& chosen = batch.candidates[best];
    uint8_t* image = batch_load_page(txn, table.id, chosen.page);
    if (image == nullptr) {
      remove_candidate(batch, static_cast<uint32_t>(best));
      continue;
    }
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
    // The candidate's copy of the layout can be older than the page. If they differ, the copy is
    // marked unread and the next round profiles the page again, since the width in use here would
    // no longer hold.
    if (std::memcmp(head.levels.bytes, chosen.text_levels.bytes, 16) != 0 || head.blob_bits != chosen.blob_bits) {
      chosen.profiled = 0;
      continue;
    }
    // The room is worked out again from the head's row count, because the image and not the
    // catalogue entry decides where the next row goes. A page with 65535 rows takes no more,
    // however much room is left.
    const uint32_t free = page_free(head.rows, chosen.width);
    if (free >= chosen.width && head.rows < 65535) {
      *page_out = chosen.page;
      *image_out = image;
      *width_out = chosen.width;
      return true;
    }
    CatalogEntry* entry = cat_mut(*txn.holder, chosen.page);
    // The catalogue's figure is corrected downwards only: 500 becomes 80 when the head shows 80,
    // while a lower figure is left as it is.
    if (entry != nullptr && entry->free > free) entry->free = free;
    remove_candidate(batch, static_cast<uint32_t>(best));
  }
  return false;
}

// Returns a page for one more row: a candidate if one fits, else a new page laid out for exactly
// this row. The row has to be written at the width handed back, not the one passed in.
Status take_append_page(TxnState& txn, const TableRecord& table, const TextLevelMap& levels, BlobLevelBits blob_bits,
                        uint32_t width, uint32_t* page_out, uint8_t** image_out, uint32_t* width_out) {
  const uint16_t table_id = table.id;
  // The table's narrowest width is worked out only on its first row.
  bool noted = false;
  for (uint32_t i = 0; i < txn.batch.written_count && !noted; ++i) noted = txn.batch.written_tables[i] == table_id;
  if (!noted) {
    Status status = note_written_table(txn, table_id, kPageKindData, row_image_width(table, nullptr, nullptr));
    if (!status.ok()) return status;
  }
  if (find_candidate_page(txn, table, levels, blob_bits, width, page_out, image_out, width_out)) return status_ok();
  // The block is allocated as a page block and handed to the batch under its own size constant, so
  // the two must agree.
  static_assert(kBatchPageBytes == kPageBlockBytes);
  auto* image = static_cast<uint8_t*>(mem_alloc_zeroed_page_block());
  if (image == nullptr) return status_of(ErrorCode::out_of_memory);
  DataPageHead head;
  head.stride = width;
  head.levels = levels;
  head.blob_bits = blob_bits;
  write_data_page_head(std::span<uint8_t>(image, kPageHeadBytes), head);
  Outcome<uint32_t> added = catalog_add_page(*txn.file, *txn.header, *txn.holder, image, table_id, kPageKindData);
  if (!added.status.ok()) {
    // The image still belongs to this function until batch_put_page takes it, so a refused page
    // has to be freed here.
    mem_free(image);
    return added.status;
  }
  CatalogEntry* entry = cat_mut(*txn.holder, added.value);
  // The new page is entered as empty. The row about to be appended is counted by
  // write_row_to_batch, and counting it here as well would make it two.
  entry->free = static_cast<uint32_t>(kPageRecordAreaBytes);
  entry->rows = 0;
  batch_put_page(txn, added.value, table_id, kBatchPageBytes, image);
  *page_out = added.value;
  *image_out = image;
  *width_out = width;
  return add_candidate_page(txn, table_id, kPageKindData, added.value, levels, blob_bits, width);
}

Status finish_appended_row(TxnState& txn, uint16_t table_id, CatalogEntry& entry, uint32_t page, uint32_t page_width,
                           uint64_t row, uint64_t id) {
  int64_t first_id = 0;
  if (id != kNoId) {
    // A high bound below the low one marks a page without ids, and the first id then sets both.
    // After that the range only widens: 5 to 9 becomes 5 to 12 with id 12, and stays as it is with
    // id 7.
    if (entry.high < entry.low) {
      entry.low = id;
      entry.high = id;
    } else {
      if (id < entry.low) entry.low = id;
      if (id > entry.high) entry.high = id;
    }
    first_id = static_cast<int64_t>(id);
  }
  // Reads the room from the catalogue, so the entry's free bytes must have been updated for the
  // new row before this call.
  drop_full_candidate(txn, table_id, page, page_width);
  ++txn.rows_inserted;
  const Status status = note_touched_table(txn, table_id, row);
  if (status.ok()) note_first_inserted(txn, table_id, first_id);
  return status;
}

// Appends one row to the transaction's batch and answers its row number. Limits on the number of
// tables are tested first, since once the row is in the image nothing here takes it out again. The
// steps after the append follow from the stored row and must keep their order, because each reads
// what the one before it wrote.
Outcome<uint64_t> write_row_to_batch(TxnState& txn, TableRowMap& rowmap, uint16_t table_id,
                                     const uint8_t* const* values, const uint8_t* states, uint16_t column_count,
                                     bool id_tested) {
  if (txn.open == 0) return {status_of(ErrorCode::wrong_state), 0};
  TableRecord* table = schema_table_by_id(*txn.schema, table_id);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  // The touched lists first: a 257th table is refused before anything is written.
  bool listed = false;
  for (uint32_t i = 0; i < txn.touched_count && !listed; ++i) listed = txn.touched[i].table_id == table_id;
  if (!listed && txn.touched_count >= kTxnMaxTouchedTables) {
    set_thread_last_error(ErrorCode::too_large, "%s", kTooManyTablesMessage);
    return {status_of(ErrorCode::too_large), 0};
  }
  // Updates fill the list of row maps the commit saves as well: the table's
  // row map is listed before the row goes in, or nothing is written.
  Status status = txn_touch_table(txn, table_id);
  if (status.code == ErrorCode::too_large) set_thread_last_error(ErrorCode::too_large, "%s", kTooManyTablesMessage);
  if (!status.ok()) return {status, 0};
  // Only the table's columns are read: the rest stays unset, not cleared
  // for every row.
  uint8_t full_states[kMaxColumns];
  const uint8_t* full_values[kMaxColumns];
  for (uint16_t c = 0; c < table->column_count; ++c) {
    // Columns the caller did not pass count as unset: three values for a table of five columns
    // leave columns 3 and 4 with state 2 and a null pointer.
    full_states[c] = c < column_count ? states[c] : 2;
    full_values[c] = c < column_count ? values[c] : nullptr;
  }
  const RowLayout layout = pending_row_layout(*table, full_values, full_states);
  const RowCellPlan* row_plan = row_cell_plan(*table, layout.levels, layout.blob_bits);
  // The prepared plan already holds the width for this layout. Without one it is added up from the
  // table's columns and the same levels and blob bits.
  const uint32_t width = row_plan != nullptr ? row_plan->width
                                             : row_image_width(*table, &layout.levels, &layout.blob_bits);
  uint32_t page = 0;
  uint8_t* image = nullptr;
  uint32_t page_width = 0;
  status = take_append_page(txn, *table, layout.levels, layout.blob_bits, width, &page, &image, &page_width);
  if (!status.ok()) return {status, 0};
  Outcome<uint64_t> appended = append_row_batched(*txn.schema, rowmap, table_id, kBatchPageBytes, image, page,
                                                  full_values, full_states, table->column_count, id_tested);
  if (!appended.status.ok()) return appended;
  batch_put_page(txn, page, table_id, kBatchPageBytes, image);  // marks the slot dirty
  const uint64_t row = appended.value;
  DataPageHead head;
  // Read after the append, so the row count includes the new row and the free room computed from
  // it is what is left for the next one.
  read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
  CatalogEntry* entry = cat_mut(*txn.holder, page);
  entry->rows = entry->rows + 1;
  entry->free = page_free(head.rows, page_width);
  const RowMapEntry* mapped = rowmap_get(rowmap, row);
  // The row map gives the slot the append chose. Rows lie side by side at the page's width, so
  // slot 2 at width 100 starts 200 bytes after the head; using the row's own narrower width would
  // land inside another row.
  const uint8_t* stored = image + kPageHeadBytes + uint64_t{mapped->slot} * page_width;
  for (uint16_t c = 0; c < table->column_count && c < 64; ++c) {
    // The states are taken from the stored row instead of the caller's array, so the summary
    // describes what the page really holds. It is kept for the first 64 columns.
    const CellState state = cell_state(kRowStatesBytes, stored + kRowStatesOffset, c);
    summary_note_value(entry->summary, c, state == CellState::value);
  }
  uint64_t id_value = kNoId;
  // The page's plan gives the id column and its cell without a name search.
  const RowCellPlan* page_plan = row_cell_plan(*table, head.levels, head.blob_bits);
  ColumnLookup id;
  if (page_plan != nullptr) {
    id = page_plan->id_column >= 0 ? ColumnLookup{true, static_cast<uint16_t>(page_plan->id_column)} : ColumnLookup{};
  } else {
    id = find_id_column(*table);
  }
  if (id.found && table->columns[id.index].type == code_of(ColumnType::number)) {
    uint64_t value = kNoId;
    // The plan's cell position is used only if the plan's row lies within the page's width.
    // Otherwise the id is read by the general way, which is given the stored row's real length.
    if (page_plan != nullptr && page_plan->width <= page_width) {
      const CellView cell = read_planned_cell(page_plan->width, stored, *table, *page_plan, id.index);
      // The value is loaded only from a present cell of at least 8 bytes. In other cases the row
      // counts as having no id and leaves the page's id range alone.
      if (cell.status.ok() && cell.state == CellState::value && cell.data != nullptr && cell.length >= 8) {
        value = load_u64_le(cell.length, cell.data, 0);
      }
    } else {
      value = read_id_cell(std::span<const uint8_t>(stored, page_width), *table, &head.levels, &head.blob_bits,
                           id.index);
    }
    id_value = value;
  }
  status = finish_appended_row(txn, table_id, *entry, page, page_width, row, id_value);
  if (!status.ok()) return {status, 0};
  return {status_ok(), row};
}

// Finds out which unique keys an update really changes, so that the commit need test no others. It
// compares the new values with the stored row and must therefore run before the row is
// overwritten. False means that nothing has to be queued.
bool note_update_keys(TxnState& txn, const TableRowMap& rowmap, const TableRecord& table, uint64_t row,
                      const uint8_t* const* values, const uint8_t* states, uint16_t column_count, TxnUpdateEntry* out) {
  *out = TxnUpdateEntry{};
  out->row = row;
  out->table_id = table.id;
  bool any_unique = false;
  for (uint16_t c = 0; c < table.column_count && !any_unique; ++c)
    any_unique = (table.columns[c].flags & kColumnFlagUnique) != 0;
  if (!any_unique && table.unique_group == 0) return false;
  PageBuffer page;
  if (!page.ok()) return false;
  RowView stored = read_row(*txn.file, *txn.holder, *txn.schema, rowmap, table.id, row, page.data());
  if (!stored.status.ok()) return false;
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(page.data(), kPageHeadBytes), &head);
  const uint16_t n = column_count < table.column_count ? column_count : table.column_count;
  for (uint16_t c = 0; c < n; ++c) {
    const ColumnRecord& column = table.columns[c];
    // A column that is unset in the new row cannot clash with another row, so it needs no check.
    if ((column.flags & kColumnFlagUnique) == 0 || states[c] != 0 || values[c] == nullptr ||
        !keyable_type(column.type)) {
      continue;
    }
    CellView cell = read_row_cell(stored.row_length, stored.row, table, &head.levels, c, &head.blob_bits);
    const bool same = cell.status.ok() && cell.state == CellState::value && cell.data != nullptr &&
                      cells_equal(column.type, (column.flags & kColumnFlagExact) != 0, values[c], cell.data,
                                  static_cast<uint32_t>(cell.length));
    // Writing back the value a column already has changes no key; queueing it would cost the
    // commit a needless test.
    if (same) continue;
    // The mask has one bit per column, so column 3 sets the value 8. Column 64 and later ones have
    // no bit and ask for a check of the whole row.
    if (c < 64) out->changed_columns |= uint64_t{1} << c;
    else out->whole_row = 1;
  }
  if (table.unique_group != 0) {
    MemSlice old_key = alloc_bytes(kGroupKeyBufferBytes);
    MemSlice new_key = alloc_bytes(kGroupKeyBufferBytes);
    if (old_key.data == nullptr || new_key.data == nullptr) {
      out->group = 1;  // unsure: the commit checks the group
    } else {
      uint32_t old_length = 0, new_length = 0;
      const int had = row_unique_key(stored.row, stored.row_length, table, &head.levels, &head.blob_bits,
                                     table.unique_group, static_cast<uint8_t*>(old_key.data), kGroupKeyBufferBytes,
                                     &old_length);
      const int has = group_key_from_values(table, PendingValues{values, states, n},
                                            static_cast<uint8_t*>(new_key.data), kGroupKeyBufferBytes, &new_length);
      // A new row without a complete key needs no check. Otherwise the group counts as changed if
      // the old row had no key or the keys differ. The lengths are compared first, so the byte
      // comparison stays within both keys.
      if (has == 1 &&
          (had != 1 || old_length != new_length || std::memcmp(old_key.data, new_key.data, new_length) != 0)) {
        out->group = 1;
      }
    }
    mem_free_slice(&old_key);
    mem_free_slice(&new_key);
  }
  return out->changed_columns != 0 || out->whole_row != 0 || out->group != 0;
}

// Appends to the list of updates that the commit tests for uniqueness, with room growing from 64
// to 128 and so on. When memory is refused, the list stays as it was and the answer is false.
bool queue_update_check(TxnState& txn, const TxnUpdateEntry& entry) {
  if (txn.update_count == txn.update_capacity) {
    const uint32_t capacity = txn.update_capacity == 0 ? 64 : txn.update_capacity * 2;
    auto* grown = static_cast<TxnUpdateEntry*>(mem_realloc(txn.updates, sizeof(TxnUpdateEntry) * capacity));
    if (grown == nullptr) return false;
    txn.updates = grown;
    txn.update_capacity = capacity;
  }
  txn.updates[txn.update_count++] = entry;
  return true;
}

Status batch_update_row(TxnState& txn, TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                        const uint8_t* const* values, const uint8_t* states, uint16_t column_count) {
  if (txn.open == 0) return status_of(ErrorCode::wrong_state);
  const RowMapEntry* entry = rowmap_get(rowmap, row);
  if (entry == nullptr || entry->page == kRowMapNoPage || entry->page == 0) return status_of(ErrorCode::not_found);
  // The update below works on the stored page. A changed image still in the batch has to be
  // written out first, or the update would start from an older state of the page.
  Status status = batch_flush_page(txn, entry->page);
  if (!status.ok()) return status;
  const TableRecord* table = schema_table_by_id(*txn.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  // The row map is listed before the row changes: a 257th table is refused
  // with nothing written.
  status = txn_touch_table(txn, table_id);
  if (status.code == ErrorCode::too_large) set_thread_last_error(ErrorCode::too_large, "%s", kTooManyTablesMessage);
  if (!status.ok()) return status;
  TxnUpdateEntry check;
  // The old values are still in place here; after update_row there would be nothing left to
  // compare with. The result is queued only once the update has succeeded, so a refused update
  // leaves no entry.
  const bool queue = note_update_keys(txn, rowmap, *table, row, values, states, column_count, &check);
  if (column_count != table->column_count) return status_of(ErrorCode::internal_error);
  status = update_row(*txn.file, *txn.header, *txn.holder, *txn.schema, rowmap, table_id, row, values, states,
                      column_count, true);
  if (!status.ok()) return status;
  ++txn.rows_changed;
  // The row has already changed at this point. The failure must reach the caller, because the
  // commit would otherwise not know that this row's keys need a test.
  if (queue && !queue_update_check(txn, check)) {
    return status_of(ErrorCode::out_of_memory);
  }
  return status_ok();
}

// Tries to replace a row directly in its batch image, at its present slot and width. True means it
// is done; an ok status with false means nothing was changed and the row has to go the stored way;
// a failed status is a real refusal.
Outcome<bool> rewrite_row_in_batch(TxnState& txn, TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                                   const uint8_t* const* values, const uint8_t* states, uint16_t column_count) {
  if (txn.open == 0) return {status_of(ErrorCode::wrong_state), false};
  const TableRecord* table = schema_table_by_id(*txn.schema, table_id);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), false};
  if (column_count != table->column_count || states == nullptr) return {status_of(ErrorCode::internal_error), false};
  // This road neither records captured changes nor adjusts the page's id range, so tables that
  // need either are left to the stored way.
  if (change_capture_of(rowmap) != nullptr || find_id_column(*table).found) return {status_ok(), false};
  for (uint16_t c = 0; c < column_count; ++c) {
    const uint8_t flags = table->columns[c].flags;
    // A missing required value or a given computed one is not refused here but passed on
    // unchanged.
    if ((flags & kColumnFlagRequired) != 0 && states[c] != 0) return {status_ok(), false};
    if ((flags & kColumnFlagComputed) != 0 && states[c] == 0) return {status_ok(), false};
  }
  const RowMapEntry* entry = rowmap_get(rowmap, row);
  if (entry == nullptr || entry->page == kRowMapNoPage) return {status_of(ErrorCode::not_found), false};
  uint8_t* image = batch_load_page(txn, table_id, entry->page);
  if (image == nullptr) return {status_ok(), false};  // the stored way reports why
  // Loading may have written out another slot and moved row-map entries.
  entry = rowmap_get(rowmap, row);
  if (entry == nullptr || entry->page == kRowMapNoPage) return {status_of(ErrorCode::not_found), false};
  const uint32_t page = entry->page;
  const uint16_t slot = entry->slot;
  // The change is worth making only in the image the batch itself holds for this page; bytes
  // altered in any other copy would not be written out with it.
  if (batch_held_image(txn.batch, page) != image) return {status_ok(), false};
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
  const uint32_t width = checked_page_stride(*table, head);
  // Width and slot are tested before an address is formed from them, so a damaged head or row map
  // cannot lead the write outside the page's rows.
  if (width == 0 || placed_row_fault(image, head.rows, width, slot) != nullptr) {
    return {status_of(ErrorCode::corrupted), false};
  }
  const RowLayout layout = pending_row_layout(*table, values, states);
  // The row must fit the page's present layout, as widening is not done here. Blob bits may be a
  // subset of the page's: bits 0010 fit a page with 0110, bits 0001 do not. This is looser than
  // the search for an append page, which wants them equal.
  if ((layout.blob_bits & ~head.blob_bits) != 0 || !levels_cover(layout.levels, head.levels, table->column_count)) {
    return {status_ok(), false};
  }
  uint8_t* stored = image + kPageHeadBytes + uint64_t{slot} * width;
  const StoredRowCells kept{stored, width, &head.levels, &head.blob_bits};
  Status status = check_row_texts(*table, values, states, &kept);
  if (!status.ok()) return {status, false};
  // The row is encoded in a buffer of its own and copied into the page only when complete. A
  // failure half way leaves the old row intact.
  MemSlice encoded = alloc_bytes(width);
  if (encoded.data == nullptr) return {status_of(ErrorCode::out_of_memory), false};
  status = encode_row(width, static_cast<uint8_t*>(encoded.data), width, *table, &head.levels, values, states,
                      column_count, &head.blob_bits);
  if (status.ok()) {
    status = page_row_slot(kPageBytes, image, slot, width, width, static_cast<const uint8_t*>(encoded.data));
  }
  mem_free_slice(&encoded);
  if (!status.ok()) return {status, false};
  batch_put_page(txn, page, table_id, kBatchPageBytes, image);  // marks the slot dirty
  // A cell may have changed its state: the page's column summary is unknown.
  CatalogEntry* changed = cat_mut(*txn.holder, page);
  if (changed != nullptr) std::memset(changed->summary, 0, sizeof changed->summary);
  return {status_ok(), true};
}

// Leaves the reason for a refused row in the handle and then clears the builder. The cells go
// last, because the explanation reads the builder's states to find the column at fault.
void settle_refused_row(DatabaseHandle& h, ErrorCode code) {
  if (code == ErrorCode::invalid_value) explain_row_refusal(h);
  // The thread's message is borrowed only if the handle has none and the codes agree, so a more
  // exact explanation is not replaced and a message left by some other error is not shown.
  if (h.message[0] == 0 && thread_last_error().code == static_cast<uint32_t>(code)) {
    store_error(&h, code, "%s", thread_last_error().message);
  }
  builder_free_cells(h);
}

// Goes through the columns in order and stores a message for the first one that explains the
// refusal. If none does, the handle's message is left as it was.
void explain_row_refusal(DatabaseHandle& h) {
  const TableRecord* table = schema_table_by_id(h.database.schema, h.batch.builder.table_id);
  if (table == nullptr) return;
  const uint16_t n = h.batch.builder.column_count < table->column_count ? h.batch.builder.column_count
                                                                        : table->column_count;
  for (uint16_t c = 0; c < n; ++c) {
    const ColumnRecord& column = table->columns[c];
    // A name may fill its whole field without a closing NUL, so its length is bounded here and
    // passed to the format.
    const int length = static_cast<int>(strnlen(column.name, sizeof column.name));
    if ((column.flags & kColumnFlagRequired) != 0 && h.batch.builder.states[c] != 0) {
      store_error(&h, ErrorCode::invalid_value,
                  "required column '%.*s' has no value (a [required] column must be set on every row)", length,
                  column.name);
      return;
    }
    // State 0 means that the writer supplied a value, which a computed column does not accept.
    if ((column.flags & kColumnFlagComputed) != 0 && h.batch.builder.states[c] == 0) {
      store_error(&h, ErrorCode::invalid_value,
                  "computed column '%.*s' is read-only (its value is derived, not stored)", length, column.name);
      return;
    }
  }
  const int32_t id = h.batch.builder.id_column;
  // Reached when no column's flags explain the refusal. The index is tested from both sides before
  // it is used, since the builder's id column can be negative or lie beyond the columns compared.
  if (table->id_rule == kIdRuleManual && id >= 0 && id < n && h.batch.builder.states[id] != 0) {
    store_error(&h, ErrorCode::invalid_value,
                "the 'id' column must be supplied: the table takes the writer's ids (id: number) - give id, or switch "
                "to automatic ids: table/extend t [id: number [autoincrement]]");
  }
}

}  // namespace zeq
