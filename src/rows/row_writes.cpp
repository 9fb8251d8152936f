/*
 * Takes one row at a time through insert, edit, update and delete on a database handle. Inserts
 * and updates take their cells from the handle's row builder, which row_edit_impl fills with a
 * copy of a stored row, while a delete needs just a table name and a row number. The three writes
 * hold the handle lock exclusively and pass the write gate before they look up the table, since
 * the gate can reload what the handle knows. With a transaction open the change goes into its
 * batch and waits for that batch's end. With none open, a snapshot scope is opened, the row is
 * written directly and the commit runs before the call returns.
 */
#include "rows/row_writes.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "database/commit_unique_check.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"
#include "handle/write_batch.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "rows/row_deletes.h"
#include "rows/row_write_core.h"
#include "schema/row_image.h"
#include "table/row_access.h"
#include "table/row_append.h"
#include "table/unique_constraints.h"
#include "table/unique_lookups.h"

namespace zeq {

namespace {

// Stores no message: the handle is left with the code alone.
Status failed(DatabaseHandle& h, ErrorCode code) {
  if (h.last_error == 0 || h.last_error != static_cast<int32_t>(code)) h.last_error = static_cast<int32_t>(code);
  return status_of(code);
}

constexpr const char* kPreviousCommitFailed =
    "the previous commit of this handle failed: roll it back (zeq_rollback) and repeat the changes";

}  // namespace

// After a failed commit nothing more is written until the rollback: the row
// could never land.
Status pass_gate_for_builder(DatabaseHandle& h) {
  // Tested before the gate, so that a handle whose commit failed gives the same answer on each
  // try. The built row is dropped, and the caller has to build it again after the rollback.
  if (h.write.scope.commit_failed != 0) {
    builder_free_cells(h);
    store_error(&h, ErrorCode::wrong_state, "%s", kPreviousCommitFailed);
    return status_of(ErrorCode::wrong_state);
  }
  const GateResult gate = pass_write_gate(&h);
  if (gate == GateResult::refused) {
    // A refusal that left no code in last_error becomes internal_error, so it cannot pass for
    // success.
    return status_of(h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::internal_error);
  }
  if (gate == GateResult::reloaded) {
    // After a reload the table and row map known until now may be stale, so both are found again
    // by table id. The column count has to match because the builder's cells are addressed by
    // column index: a row built for 5 columns does not fit a table that now has 6.
    const TableRecord* table = schema_table_by_id(h.database.schema, h.batch.builder.table_id);
    TableRowMap* rowmap = table != nullptr ? cached_table_rowmap(h, table->id) : nullptr;
    if (table == nullptr || table->column_count != h.batch.builder.column_count || rowmap == nullptr) {
      builder_free_cells(h);
      store_error(&h, ErrorCode::transaction_conflict,
                  "another writer changed the table while the row was built: begin the row again (zeq_row_create)");
      return status_of(ErrorCode::transaction_conflict);
    }
    h.batch.builder.rowmap = rowmap;
  }
  return status_ok();
}

namespace {

// Outside a transaction a write commits before it returns; inside the
// implicit batch or a host's batch it waits for that batch's end.
Status land_single_write(DatabaseHandle& h) {
  // The commit answers 0 or a negated error code, so -10002 comes back to the caller as the status
  // 10002.
  const int32_t committed = commit_with_callback(&h);
  return committed == 0 ? status_ok() : status_of(static_cast<ErrorCode>(-committed));
}

PendingValues builder_pending_values(const DatabaseHandle& h, const TableRecord& table) {
  // The smaller of the two counts keeps a column index within both the builder's cells and the
  // table's columns: 5 built columns against a table of 4 give 4.
  const uint16_t n = h.batch.builder.column_count < table.column_count ? h.batch.builder.column_count
                                                                       : table.column_count;
  return PendingValues{h.batch.builder.values, h.batch.builder.states, n};
}

void roll_back_single_write(DatabaseHandle& h) {
  // Without an active snapshot there is nothing to put back, so this is harmless when no scope was
  // opened.
  if (h.write.scope.snapshot.active != 0) {
    restore_pinned_catalog(h);
  }
}

}  // namespace

// The id and unique tests run before the row scope is opened, so a row they refuse leaves no view
// to restore. The result is the new row's number, or 0 beside a failed status.
Outcome<uint64_t> insert_row_impl(DatabaseHandle& h) {
  ExclusiveHold hold(h);
  h.message[0] = 0;
  // Cleared at the start because settle_refused_row may report the thread's error: one left from
  // an earlier call would otherwise be taken for this row's.
  thread_last_error().code = 0;
  RowBuilder& b = h.batch.builder;
  // A null row map is the sign that no row has been begun.
  if (b.rowmap == nullptr) {
    builder_free_cells(h);
    store_error(&h, ErrorCode::invalid_argument, "insert: no row is begun (zeq_row_create first)");
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  if (h.read_only != 0) {
    builder_free_cells(h);
    store_error(&h, ErrorCode::read_only, "%s", read_only_message());
    return {status_of(ErrorCode::read_only), 0};
  }
  Status status = pass_gate_for_builder(h);
  if (!status.ok()) return {status, 0};
  const TableRecord* table = schema_table_by_id(h.database.schema, b.table_id);
  if (table == nullptr) {
    builder_free_cells(h);
    return {failed(h, ErrorCode::table_not_found), 0};
  }
  // A pending batch gives way to a constrained table it holds no key sets
  // for (another table, or its sets were given up when memory was refused):
  // such a row is tested against the stored rows, never left to the settle.
  const bool keyed = h.batch.lookups.active != 0 && h.batch.lookups.table_id == b.table_id;
  if (h.batch.pending_batch != 0 && table_has_constraints(*table) && !keyed) {
    const int32_t settled = settle_pending_batch(h);
    if (settled < 0) return {status_of(static_cast<ErrorCode>(-settled)), 0};
    // The settle ended the transaction this call had found open, so the gate is passed afresh. It
    // may reload the schema, which is why the table pointer is fetched again and in_txn is read
    // only after this block.
    status = pass_gate_for_builder(h);
    if (!status.ok()) return {status, 0};
    table = schema_table_by_id(h.database.schema, b.table_id);
    if (table == nullptr) return {failed(h, ErrorCode::table_not_found), 0};
  }
  const bool in_txn = h.write.txn.open != 0;
  // A writer-given id of a ZEQ_ID_AUTO table names one row.
  const int32_t id_column = b.id_column;
  // Runs only for an id the writer gave: state 0 means the cell holds a value, and an id left out
  // is not looked up.
  if (b.id_tested == 0 && id_column >= 0 && id_column < b.column_count && b.states[id_column] == 0 &&
      b.values[id_column] != nullptr && table->id_rule == kIdRuleAuto) {
    const uint64_t id = load_u64_le(8, b.values[id_column], 0);
    const TableContext context{&h.database.file, &h.database.catalog, &h.database.schema, b.rowmap};
    PageSource pages;
    if (in_txn) pages = txn_batch_pages(h.write.txn);
    // In a transaction the lookup also gets the batch's pages, so an id used by an earlier, still
    // uncommitted row of the batch is found too.
    RowLookupResult found = find_row_by_id_value(context, table->id, id, in_txn ? &pages : nullptr);
    if (found.status.ok() && found.found != 0) {
      builder_free_cells(h);
      store_error(&h, ErrorCode::already_exists, kGivenIdTakenFormat, static_cast<unsigned long long>(id));
      return {status_of(ErrorCode::already_exists), 0};
    }
    b.id_tested = 1;
  }
  // Unique tests: the streak's key sets, else the stored rows.
  const bool with_lookups = h.batch.pending_batch != 0 && h.batch.lookups.active != 0 &&
                            h.batch.lookups.table_id == b.table_id;
  const int32_t unique = with_lookups ? check_unique_in_lookups(h) : check_unique_in_table(h);
  if (unique < 0) {
    builder_free_cells(h);
    b.id_tested = 0;
    return {status_of(static_cast<ErrorCode>(-unique)), 0};
  }
  // Work of the handle's open schema scope stays when this row fails: only
  // a scope opened for this row is put back.
  const bool own_scope = h.write.scope.snapshot.active == 0 && h.write.txn.open == 0;
  status = open_row_scope(h);
  if (!status.ok()) {
    builder_free_cells(h);
    b.id_tested = 0;
    store_error(&h, status.code, "%s", "");
    return {status, 0};
  }
  // The streak: a second insert into one table opens the implicit batch.
  if (h.write.txn.open == 0) {
    // Three inserts into one table show the path: the first sets the streak to 1 and is committed
    // alone, the second makes it 2 and opens the batch, the third finds the transaction open and
    // skips this block. If the batch could not be opened, the third makes the streak 3 and does
    // not try again, as only 2 does. An insert into another table starts again at 1.
    if (h.batch.last_insert_table == b.table_id && h.batch.insert_streak >= 1) {
      ++h.batch.insert_streak;
    } else {
      h.batch.last_insert_table = b.table_id;
      h.batch.insert_streak = 1;
    }
    if (h.batch.insert_streak == 2 && (!table_has_constraints(*table) || prepare_insert_lookups(h, *table))) {
      (void)begin_implicit_batch(h);  // refused: this row is written alone
    }
  } else if (h.batch.pending_batch != 0) {
    h.batch.last_insert_table = b.table_id;
  }
  Outcome<uint64_t> written;
  // Asked again rather than taken from in_txn, because the streak may have opened the batch a
  // moment ago, and this row then belongs in it.
  if (h.write.txn.open != 0) {
    written = write_row_to_batch(h.write.txn, *b.rowmap, b.table_id, b.values, b.states, b.column_count,
                                 b.id_tested != 0);
    if (written.status.code == ErrorCode::too_large) {
      store_error(&h, ErrorCode::too_large, "%s", kTooManyTablesMessage);
    }
  } else {
    written = append_row(h.database.file, h.database.header, h.database.catalog, h.database.schema, *b.rowmap,
                         b.table_id, b.values, b.states, b.column_count, false, b.id_tested != 0);
  }
  b.id_tested = 0;
  if (!written.status.ok()) {
    settle_refused_row(h, written.status.code);
    // If this very call opened the implicit batch, own_scope is true but a transaction is now
    // open. The view is then left alone, and the batch stays open without the refused row.
    if (h.write.txn.open == 0 && own_scope) roll_back_single_write(h);
    // Set after the calls above, so whatever they left there, the handle ends with the code of the
    // failed write.
    h.last_error = static_cast<int32_t>(written.status.code);
    return written;
  }
  // The second half covers the row that opened the batch: with_lookups was worked out before the
  // key sets existed and is false for it. Left out of the sets, its key could be repeated by the
  // next row unnoticed. This has to come before the builder is reset, which ends the pending row.
  if (with_lookups || (h.batch.pending_batch != 0 && h.batch.lookups.active != 0)) note_row_in_lookups(h);
  builder_reset_row(h);
  if (h.write.txn.open == 0) {
    status = land_single_write(h);
    if (!status.ok()) return {status, 0};
  }
  h.last_error = 0;
  return written;
}

Status row_edit_impl(DatabaseHandle& h, const char* name, int64_t row) {
  // Locks are taken in the order builder, handle, reader. The builder lock is held until the
  // return, because the cells may still be freed after the other two are released.
  std::unique_lock<std::recursive_mutex> guard(h.batch.builder_lock, std::defer_lock);
  if (h.batch.builder_lock_ready == 1) guard.lock();
  if (row < 0 || name == nullptr) return status_of(ErrorCode::invalid_argument);
  // One hold of the reader mutex from the read to the copy: another thread's
  // read in between would replace the current row with its own.
  read_lock(&h);
  std::unique_lock<std::mutex> reader(h.reader.lock);
  Status status = read_row_locked(h, name, static_cast<uint64_t>(row));
  if (!status.ok()) {
    reader.unlock();
    read_unlock(&h);
    return status;
  }
  // Reached only once the read has succeeded, so a row number that cannot be read leaves the row
  // already in the builder as it was.
  builder_free_cells(h);
  const TableRecord* table = schema_table_by_id(h.database.schema, h.reader.current.table_id);
  Status out = status_ok();
  if (table == nullptr) {
    out = status_of(ErrorCode::table_not_found);
  } else if (table->kind != kTableKindOrdinary) {
    out = status_of(ErrorCode::invalid_argument);
  } else {
    RowBuilder& b = h.batch.builder;
    b.table_id = table->id;
    b.column_count = table->column_count;
    b.rowmap = cached_table_rowmap(h, table->id);
    const ColumnLookup id = find_id_column(*table);
    b.id_column = id.found ? id.index : -1;
    if (b.rowmap == nullptr) out = status_of(ErrorCode::out_of_memory);
    for (uint16_t c = 0; c < table->column_count && out.ok(); ++c) {
      CellView cell = read_row_cell(h.reader.current.length, h.reader.current.row, *table,
                                    std::span<const uint8_t>(h.reader.view + data_page::levels, 16), c,
                                    std::span<const uint8_t>(h.reader.view + data_page::blob_bits, 8));
      if (!cell.status.ok()) {
        out = cell.status;
        break;
      }
      // The builder's states are 0 for a value, 1 for none and 2 for anything else a cell can be.
      b.states[c] = cell.state == CellState::value ? 0 : cell.state == CellState::none ? 1 : 2;
      // An empty value keeps state 0 but gets no memory, so a state of 0 does not promise a cell
      // behind it.
      if (cell.state != CellState::value || cell.data == nullptr || cell.length == 0) continue;
      uint64_t length = cell.length;
      if (is_text_code(table->columns[c].type)) b.cell_sizes[c] = static_cast<uint16_t>(length);
      // The bytes are copied because the view belongs to the reader, and another read may replace
      // it as soon as the reader lock is released.
      b.cells[c] = static_cast<uint8_t*>(mem_alloc(length));
      if (b.cells[c] == nullptr) {
        out = status_of(ErrorCode::out_of_memory);
        break;
      }
      std::memcpy(b.cells[c], cell.data, length);
      b.values[c] = b.cells[c];
    }
  }
  reader.unlock();
  read_unlock(&h);
  // A failure halfway, such as memory running out at the fourth column, also frees the cells
  // copied before it, so no partly loaded row is left to be written.
  if (!out.ok()) builder_free_cells(h);
  return out;
}

// Writes the builder's cells to the row number given here. row_edit_impl does not record which row
// it loaded, so the caller has to pass the matching number.
Status update_row_impl(DatabaseHandle& h, int64_t row) {
  if (row < 0) return status_of(ErrorCode::invalid_argument);
  ExclusiveHold hold(h);
  RowBuilder& b = h.batch.builder;
  if (b.rowmap == nullptr) {
    builder_free_cells(h);
    store_error(&h, ErrorCode::invalid_argument, "update: no row is loaded (zeq_row_edit first)");
    return status_of(ErrorCode::invalid_argument);
  }
  if (h.read_only != 0) {
    builder_free_cells(h);
    return status_of(ErrorCode::read_only);
  }
  Status status = pass_gate_for_builder(h);
  if (!status.ok()) return status;
  const uint64_t r = static_cast<uint64_t>(row);
  // Runs only when the handle enforces unique rules and no transaction is open; an update inside a
  // transaction is not tested at this point.
  if (h.settings.unique_enforced == 1 && h.write.txn.open == 0) {
    const TableContext context{&h.database.file, &h.database.catalog, &h.database.schema, b.rowmap};
    const TableRecord* table = schema_table_by_id(h.database.schema, b.table_id);
    if (table != nullptr) {
      status = check_unique_on_update(context, b.table_id, r, builder_pending_values(h, *table));
      if (status.code == ErrorCode::already_exists) {
        store_error(&h, ErrorCode::already_exists,
                    "update: the new value would violate a unique constraint (another row already holds it)");
      }
      if (!status.ok()) {
        builder_free_cells(h);
        return status;
      }
    }
  }
  if (h.write.txn.open != 0) {
    status = batch_update_row(h.write.txn, *b.rowmap, b.table_id, r, b.values, b.states, b.column_count);
    if (status.code == ErrorCode::too_large) store_error(&h, ErrorCode::too_large, "%s", kTooManyTablesMessage);
  } else {
    // As for an insert, this must be known before the scope is opened: a failed update puts back
    // only its own scope and keeps the work of one opened earlier.
    const bool own_scope = h.write.scope.snapshot.active == 0;
    status = open_row_scope(h);
    if (status.ok()) {
      status = update_row(h.database.file, h.database.header, h.database.catalog, h.database.schema, *b.rowmap,
                          b.table_id, r, b.values, b.states, b.column_count, false);
      if (!status.ok() && own_scope) roll_back_single_write(h);
    }
  }
  // Comes before the cells are freed, because the message is made from the handle alone and the
  // refused values are still in its builder here.
  if (status.code == ErrorCode::invalid_value) explain_row_refusal(h);
  // The cells go whether or not the update succeeded, so another try starts with row_edit_impl.
  builder_free_cells(h);
  if (status.ok() && h.write.txn.open == 0) status = land_single_write(h);
  return status;
}

Status delete_row_body(DatabaseHandle& h, const char* name, int64_t row) {
  if (row < 0 || name == nullptr) return status_of(ErrorCode::invalid_argument);
  if (h.read_only != 0) return status_of(ErrorCode::read_only);
  ExclusiveHold hold(h);
  const GateResult gate = pass_write_gate(&h);
  if (gate == GateResult::refused) {
    return status_of(h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::internal_error);
  }
  const TableRecord* table = nullptr;
  for (uint32_t t = 0; t < h.database.schema.table_count && table == nullptr; ++t) {
    if (name_equal(h.database.schema.tables[t].name, name)) table = &h.database.schema.tables[t];
  }
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (table->kind != kTableKindOrdinary) return status_of(ErrorCode::invalid_argument);
  const uint16_t table_id = table->id;
  const uint64_t r = static_cast<uint64_t>(row);
  TableRowMap* rowmap = rowmap_for_table(h, table_id);
  if (rowmap == nullptr) return status_of(ErrorCode::out_of_memory);
  const RowMapEntry* entry = rowmap_get(*rowmap, r);
  // A row number the map does not know and one whose entry has no page both count as no such row,
  // and this is settled before any scope is opened.
  if (entry == nullptr || entry->page == kRowMapNoPage) return status_of(ErrorCode::not_found);
  Status status;
  if (h.write.txn.open != 0) {
    status = delete_listed_rows(h, table_id, &r, 1, 0);
  } else {
    status = open_row_scope(h);
    if (status.ok()) {
      status = delete_listed_rows(h, table_id, &r, 1, 0);
      if (!status.ok()) roll_back_single_write(h);
    }
  }
  if (status.code == ErrorCode::reference_exists) {
    // Called for its message; the status it returns is the one already held. The table is looked
    // up again by its id instead of through the pointer taken before the delete.
    if (const TableRecord* t = schema_table_by_id(h.database.schema, table_id)) refuse_delete_with_links(h, *t, r);
    return status;
  }
  if (status.ok() && h.write.txn.open == 0) status = land_single_write(h);
  return status;
}

// Finds link columns from the schema alone and reads no rows, so a column is named even if it is
// not the one that links to this row. Entries are columns, so a table with two links to this one
// takes two of the three places.
Status refuse_delete_with_links(DatabaseHandle& h, const TableRecord& table, uint64_t row) {
  // Names the tables whose link columns point at this table, at most three.
  char names[200] = {};
  uint32_t used = 0;
  uint32_t listed = 0;
  const Schema& schema = h.database.schema;
  for (uint32_t t = 0; t < schema.table_count; ++t) {
    const TableRecord& other = schema.tables[t];
    if (other.kind != kTableKindOrdinary) continue;
    for (uint16_t c = 0; c < other.column_count; ++c) {
      const ColumnRecord& column = other.columns[c];
      if (column.type != code_of(ColumnType::link) || column.link_target != table.id) continue;
      if (listed < 3) {
        const int written = std::snprintf(names + used, sizeof names - used, "%s%.*s.%.*s", listed == 0 ? "" : ", ",
                                          static_cast<int>(strnlen(other.name, sizeof other.name)), other.name,
                                          static_cast<int>(strnlen(column.name, sizeof column.name)), column.name);
        if (written > 0)
          used = used + static_cast<uint32_t>(written) < sizeof names ? used + written : sizeof names - 1;
      }
      // Counts past three although only three are written out: a fourth column is what adds "and
      // more" to the message.
      ++listed;
    }
  }
  // The length is bounded by the field, so a name that fills it with no closing zero is still
  // printed within its bounds.
  const int length = static_cast<int>(strnlen(table.name, sizeof table.name));
  store_error(&h, ErrorCode::reference_exists,
              "delete: row %llu of %.*s is linked from %s%s - remove those links first",
              static_cast<unsigned long long>(row), length, table.name, listed == 0 ? "other rows" : names,
              listed > 3 ? " and more" : "");
  return status_of(ErrorCode::reference_exists);
}

}  // namespace zeq
