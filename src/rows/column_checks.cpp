#include "rows/column_checks.h"

#include "database/commit_unique_check.h"
#include "database/database.h"
#include "rows/cell_reads.h"
#include "schema/column_types.h"
#include "schema/row_image.h"
#include "table/page_buffer.h"
#include "table/row_walk.h"
#include "table/unique_constraints.h"

namespace zeq {
namespace {

struct ColumnTarget {
  Status status;
  const TableRecord* table = nullptr;
  uint16_t column = 0;
  TableRowMap* rowmap = nullptr;  // null: the table never held a row
};

ColumnTarget find_target(DatabaseHandle& h, const char* table_name, const char* column_name) {
  ColumnTarget out;
  if (table_name == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  out.table = table_named(h.database.schema, table_name);
  if (out.table == nullptr) {
    out.status = status_of(ErrorCode::table_not_found);
    return out;
  }
  const ColumnLookup found = column_name != nullptr ? find_column_by_name(*out.table, column_name) : ColumnLookup{};
  if (!found.found) {
    out.status = status_of(ErrorCode::column_not_found);
    return out;
  }
  out.column = found.index;
  // A map not loaded yet is loaded here: only a table whose map the catalog
  // lacks counts as one that never held a row.
  Outcome<TableRowMap*> map = database_load_rowmap(h.database, out.table->id);
  if (!map.status.ok()) {
    out.status = map.status;
    return out;
  }
  if (map.value == nullptr) {
    const ErrorCode damaged = refuse_damaged_table(h.database, out.table->id);
    if (damaged != ErrorCode::none) out.status = status_of(damaged);
  }
  out.rowmap = map.value;
  return out;
}

}  // namespace

Status validate_existing_unique_impl(DatabaseHandle& h, const char* table_name, const char* column_name) {
  const ColumnTarget target = find_target(h, table_name, column_name);
  if (!target.status.ok() || target.rowmap == nullptr) return target.status;
  const TableContext context{&h.database.file, &h.database.catalog, &h.database.schema, target.rowmap};
  PageSource pages;
  if (h.write.txn.open != 0) pages = txn_batch_pages(h.write.txn);
  return check_column_values_unique(context, target.table->id, target.column, h.write.txn.open != 0 ? &pages : nullptr);
}

Outcome<int32_t> column_has_data_impl(DatabaseHandle& h, const char* table_name, const char* column_name) {
  Outcome<int32_t> out;
  const ColumnTarget target = find_target(h, table_name, column_name);
  out.status = target.status;
  if (!out.status.ok() || target.rowmap == nullptr) return out;
  const TableRecord& table = *target.table;
  if (table.columns[target.column].type == code_of(ColumnType::link)) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  PageBuffer buffer;
  if (!buffer.ok()) {
    out.status = status_of(ErrorCode::out_of_memory);
    return out;
  }
  PageSource pages;
  if (h.write.txn.open != 0) pages = txn_batch_pages(h.write.txn);
  const TableContext context{&h.database.file, &h.database.catalog, &h.database.schema, target.rowmap};
  const RowWalkRules rules{FetchFailure::fail, true, h.write.txn.open != 0 ? &pages : nullptr, 0};
  Status cell_failure = status_ok();
  bool stopped = false;
  Status walked = walk_table_rows(
      context, table, rules, buffer.data(),
      [&](const StoredRow& row) {
        const CellView cell = read_row_cell(row.width, row.image, table, &row.head->levels, target.column,
                                            &row.head->blob_bits);
        if (!cell.status.ok()) {
          cell_failure = cell.status;
          return true;
        }
        return cell.state == CellState::value && cell.data != nullptr;
      },
      &stopped);
  if (!walked.ok()) {
    out.status = walked;
  } else if (!cell_failure.ok()) {
    out.status = cell_failure;
  } else {
    out.value = stopped ? 1 : 0;
  }
  return out;
}

}  // namespace zeq
