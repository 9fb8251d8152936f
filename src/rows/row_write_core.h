// The row write core: the unique and id tests of a pending row, the builder
// streak's implicit transaction with its in-memory key sets, rows written
// into the write batch's pages (with the free-page candidates that choose
// them) and rows rewritten inside a batch.
//
// Invariants:
//  1. pending_batch is 1 exactly while an implicit transaction begun by
//     builder inserts is open; settle_pending_batch commits it and is the
//     only way it ends short of a rollback or close.
//  2. Lookups are active only for the table the implicit batch fills, and
//     then hold the keys of every stored row and of every row the batch
//     added, so a test against them equals a test against the table.
//  3. A transaction writes into at most 256 tables: the 257th is refused
//     (10008) before anything is written, so the commit never misses a row
//     map.
//  4. A page chosen for a row holds the row's text levels and blob bits, and
//     its catalog free count never claims more room than the page has.
//
// Threads: everything runs under the handle lock held exclusively;
// settle_pending_batch takes it itself (re-entrantly).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

bool table_has_constraints(const TableRecord& table);
bool keyable_type(uint8_t code);

// The pending row against the stored rows (outside a transaction), or
// against the prepared lookups: 0 or a negated code (message stored).
int32_t check_unique_in_table(DatabaseHandle& handle);
int32_t check_unique_in_lookups(DatabaseHandle& handle);
// 1 when a live row holds the value in the column, 0 when none, -1 memory.
int unique_scan_column(DatabaseHandle& handle, const TableRecord& table, uint16_t column, const uint8_t* value);

// A snapshot scope for a write outside any transaction, so that a failed
// write or commit puts the view back.
Status open_row_scope(DatabaseHandle& handle);
// Gathers the keys of the builder's table; false abandons (nothing kept).
bool prepare_insert_lookups(DatabaseHandle& handle, const TableRecord& table);
void note_row_in_lookups(DatabaseHandle& handle);

// Appends a row into a page of the batch: the new row number.
Outcome<uint64_t> write_row_to_batch(TxnState& txn, TableRowMap& rowmap, uint16_t table_id,
                                     const uint8_t* const* values, const uint8_t* states, uint16_t column_count,
                                     bool id_tested);
Status batch_update_row(TxnState& txn, TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                        const uint8_t* const* values, const uint8_t* states, uint16_t column_count);
// Rewrites a live row of a table without an id column inside the batch: its
// page is loaded into the batch and the row encoded over its slot, to be
// written once at the commit. Only when the page's layout already holds the
// new cells, every required column has a value and no computed one does, and
// no watch captures the table's changes; otherwise false with nothing
// changed, and the caller takes batch_update_row's way. 10002 for a row
// number without a row, 70001 for a page that disagrees with its row map,
// 40002, the text checks' codes.
Outcome<bool> rewrite_row_in_batch(TxnState& txn, TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                                   const uint8_t* const* values, const uint8_t* states, uint16_t column_count);
// The message of a 10004 refusal into the handle.
void explain_row_refusal(DatabaseHandle& handle);
// After a refused row write: the handle's message explains the refusal (or
// carries the thread's error) and the builder's cells are freed.
void settle_refused_row(DatabaseHandle& handle, ErrorCode code);

// Free-page candidates of the batch.
Status note_written_table(TxnState& txn, uint16_t table_id, uint8_t kind, uint32_t least_width);
Status add_candidate_page(TxnState& txn, uint16_t table_id, uint8_t kind, uint32_t page, const TextLevelMap& levels,
                          BlobLevelBits blob_bits, uint32_t width);
void drop_full_candidate(TxnState& txn, uint16_t table_id, uint32_t page, uint32_t width);
// The best page for a row of this layout: false when none (make a new one).
bool find_candidate_page(TxnState& txn, const TableRecord& table, const TextLevelMap& levels, BlobLevelBits blob_bits,
                         uint32_t width, uint32_t* page_out, uint8_t** image_out, uint32_t* width_out);
// After a row went into a batch page: the page's id range takes the row's id
// (kNoId: none), the page leaves the candidates when full, and the row is
// counted as touched and first inserted.
Status finish_appended_row(TxnState& txn, uint16_t table_id, CatalogEntry& entry, uint32_t page, uint32_t page_width,
                           uint64_t row, uint64_t id);
// The room a data page of `rows` rows of `width` bytes has left.
uint32_t page_free(uint32_t rows, uint32_t width);
// The page a row of this layout goes to: a candidate of the batch, else a
// new page added to the catalog and the batch (and made a candidate).
Status take_append_page(TxnState& txn, const TableRecord& table, const TextLevelMap& levels, BlobLevelBits blob_bits,
                        uint32_t width, uint32_t* page_out, uint8_t** image_out, uint32_t* width_out);
// Touched tables and first ids: 10008 for a 257th table.
Status note_touched_table(TxnState& txn, uint16_t table_id, uint64_t first_row);
void note_first_inserted(TxnState& txn, uint16_t table_id, int64_t id);
// Whether an update may break a unique rule: the unique columns whose value
// changes and whether the group key changes, against the stored row.
bool note_update_keys(TxnState& txn, const TableRowMap& rowmap, const TableRecord& table, uint64_t row,
                      const uint8_t* const* values, const uint8_t* states, uint16_t column_count, TxnUpdateEntry* out);
bool queue_update_check(TxnState& txn, const TxnUpdateEntry& entry);

inline constexpr const char* kTooManyTablesMessage = "a transaction writes into at most 256 tables: commit and go on";

}  // namespace zeq
