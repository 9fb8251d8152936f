/*
 * Keeps the stored _watches rows and the registry's entries in step when a base table is dropped
 * or renamed, or one of its columns is renamed. Dropping and renaming a table walk the rows first
 * and touch the entries only if all rows succeeded; renaming a column starts from the entries and
 * finds each one's row by name. Changed rows go through rewrite_watch_row, which reads the whole
 * row, replaces some cells and writes it back. The hook's changed flag is raised before the first
 * write, so that a rollback reloads the registry from the table.
 */
#include "watch/watch_schema_upkeep.h"

#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "mutation/rename_in_text.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"
#include "systables/system_cells.h"
#include "systables/watches_table.h"
#include "table/row_access.h"
#include "watch/capture_index.h"
#include "watch/watch_registry.h"

namespace zeq {
namespace {

constexpr uint16_t kWatchesColumns = 10;
constexpr uint32_t kWatchTextMaxBytes = 1024;

// One page buffer, freed at scope end. The allocation can be refused, so bytes must be tested
// before use, and the struct must not be copied, since both copies would free the same block.
struct Scratch {
  uint8_t* bytes = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  ~Scratch() { mem_free(bytes); }
};

struct WatchesTable {
  uint16_t id = 0;
  TableRowMap* rowmap = nullptr;
};

// Only a system table of that name counts. Callers take a null rowmap to mean there are no stored
// watches to handle.
WatchesTable find_watches(Database& db) {
  const TableRecord* t = schema_table_by_name(db.schema, "_watches");
  if (t == nullptr || t->kind != kTableKindSystem) return {};
  Outcome<TableRowMap*> rowmap = database_rowmap(db, t->id);
  if (!rowmap.status.ok() || rowmap.value == nullptr) return {};
  return {t->id, rowmap.value};
}

void set_base_table(WatchEntry& entry, const char* name) {
  // The field is cleared first and one byte held back, so a shorter name leaves no tail of the old
  // one and the text ends in a NUL.
  std::memset(entry.base_table, 0, sizeof entry.base_table);
  std::strncpy(entry.base_table, name, sizeof entry.base_table - 1);
}

// Frees a renamed text on every path.
struct OwnedText {
  RenamedText r;
  ~OwnedText() { mem_free(r.text); }
};

Status rename_one_entry(DatabaseHandle& handle, const WatchesTable& watches, WatchEntry& entry, const char* old_name,
                        const char* new_name, uint8_t* scratch, bool* changed) {
  Database& db = handle.database;
  // Both texts are renamed before anything is written, so a failure in either leaves the row and
  // the entry as they were.
  OwnedText condition{};
  OwnedText columns{};
  if (entry.condition != nullptr && entry.condition_length > 0) {
    condition.r = rename_column_in_text(entry.condition, entry.condition_length, old_name, new_name);
    if (!condition.r.status.ok()) return condition.r.status;
  }
  if (entry.columns != nullptr && entry.columns_length > 0) {
    columns.r = rename_column_in_text(entry.columns, entry.columns_length, old_name, new_name);
    if (!columns.r.status.ok()) return columns.r.status;
  }
  // A null text with an ok status means that text needs no change; with both null there is nothing
  // to write and no recompile is asked for.
  if (condition.r.text == nullptr && columns.r.text == nullptr) return status_ok();
  const uint64_t rows = rowmap_entry_count(*watches.rowmap);
  for (uint64_t r = 0; r < rows; ++r) {
    Outcome<WatchRow> row = read_watch_row(system_store(db), *watches.rowmap, watches.id, r, scratch);
    if (!row.status.ok()) return row.status;
    // An entry does not know its row number, so the stored row is searched by exact name, and the
    // walk stops at the first match.
    if (!row.value.found || std::strcmp(row.value.name, entry.name) != 0) continue;
    WatchRowRewrite rewrite;
    if (condition.r.text != nullptr) {
      rewrite.condition = condition.r.text;
      rewrite.condition_length = condition.r.length;
    }
    if (columns.r.text != nullptr) {
      rewrite.columns = columns.r.text;
      rewrite.columns_length = columns.r.length;
    }
    // The row is written before the entry, so a failed write leaves the entry with the text it
    // had.
    const Status s = rewrite_watch_row(handle, watches.id, r, rewrite);
    if (!s.ok()) return s;
    break;
  }
  Status s = status_ok();
  if (condition.r.text != nullptr) {
    // The registry takes its own copy; OwnedText frees the renamed text on return.
    s = replace_owned_text(&entry.condition, &entry.condition_length, condition.r.text, condition.r.length);
  }
  if (s.ok() && columns.r.text != nullptr) {
    s = replace_owned_text(&entry.columns, &entry.columns_length, columns.r.text, columns.r.length);
  }
  // Raised only when every needed text is in place; the caller then recompiles once for all
  // entries.
  if (s.ok()) *changed = true;
  return s;
}

// Calls act(watches, row) for every stored watch on the base table; the
// first failure, of a read or of act, ends the walk.
template <typename Act>
Status each_watch_row_of(Database& db, const char* base_table, const Act& act) {
  const WatchesTable watches = find_watches(db);
  if (watches.rowmap == nullptr) return status_ok();
  Scratch scratch;
  if (scratch.bytes == nullptr) return status_of(ErrorCode::out_of_memory);
  // The walk goes on with r + 1 after act, so act must not renumber the rows still to come.
  for (uint64_t r = 0; r < rowmap_entry_count(*watches.rowmap); ++r) {
    Outcome<WatchRow> row = read_watch_row(system_store(db), *watches.rowmap, watches.id, r, scratch.bytes);
    if (!row.status.ok()) return row.status;
    if (!row.value.found || std::strcmp(row.value.base_table, base_table) != 0) continue;
    const Status s = act(watches, r);
    if (!s.ok()) return s;
  }
  return status_ok();
}

}  // namespace

Status drop_table_watches(DatabaseHandle& handle, const char* table) {
  Database& db = handle.database;
  if (db.commit_hook != nullptr) db.commit_hook->changed = 1;
  const Status rows = each_watch_row_of(db, table, [&](const WatchesTable& watches, uint64_t r) {
    return delete_row(db.file, db.header, db.catalog, *watches.rowmap, db.schema, watches.id, r, false);
  });
  if (!rows.ok()) return rows;
  CommitHook* hook = db.commit_hook;
  if (hook == nullptr) return status_ok();
  // Closes the gaps in one pass and keeps the order. With entries A, B, C and only B on the
  // dropped table, A stays, B is freed, C is copied to slot 1 and the count becomes 2; the stale C
  // in slot 2 lies beyond the count.
  uint32_t kept = 0;
  for (uint32_t k = 0; k < hook->entry_count; ++k) {
    if (std::strcmp(hook->entries[k].base_table, table) == 0) {
      free_compiled_condition(hook->entries[k]);
      continue;
    }
    if (kept != k) std::memcpy(&hook->entries[kept], &hook->entries[k], sizeof(WatchEntry));
    ++kept;
  }
  hook->entry_count = kept;
  // Runs after the count is set, so the captures are built from the surviving entries only. If
  // that fails, reload_due leaves it to the next load.
  if (!index_watches_by_table(handle)) hook->reload_due = 1;
  return status_ok();
}

Status rename_table_in_watches(DatabaseHandle& handle, const char* old_name, const char* new_name) {
  Database& db = handle.database;
  if (db.commit_hook != nullptr) db.commit_hook->changed = 1;
  const Status rows = each_watch_row_of(db, old_name, [&](const WatchesTable& watches, uint64_t r) {
    // Only base_table is set, so the condition and columns cells are written back as they were
    // read.
    WatchRowRewrite rewrite;
    rewrite.base_table = new_name;
    return rewrite_watch_row(handle, watches.id, r, rewrite);
  });
  if (!rows.ok()) return rows;
  CommitHook* hook = db.commit_hook;
  for (uint32_t k = 0; hook != nullptr && k < hook->entry_count; ++k) {
    if (std::strcmp(hook->entries[k].base_table, old_name) == 0) set_base_table(hook->entries[k], new_name);
  }
  return status_ok();
}

Status rename_column_in_watches(DatabaseHandle& handle, const char* table, const char* old_name, const char* new_name) {
  Database& db = handle.database;
  if (db.commit_hook != nullptr) db.commit_hook->changed = 1;
  CommitHook* hook = db.commit_hook;
  if (hook == nullptr) return status_ok();
  const WatchesTable watches = find_watches(db);
  if (watches.rowmap == nullptr) return status_ok();
  Scratch scratch;
  if (scratch.bytes == nullptr) return status_of(ErrorCode::out_of_memory);
  bool changed = false;
  for (uint32_t k = 0; k < hook->entry_count; ++k) {
    if (std::strcmp(hook->entries[k].base_table, table) != 0) continue;
    const Status s = rename_one_entry(handle, watches, hook->entries[k], old_name, new_name, scratch.bytes, &changed);
    if (!s.ok()) return s;
  }
  // Waits until every entry has its new text, then compiles the whole registry once. If no text
  // mentioned the column, nothing is compiled.
  if (changed) recompile_watches(handle);
  return status_ok();
}

// A null pointer in rewrite keeps the stored cell. A non-null condition or columns text of length
// 0 empties its cell, whereas an empty base table is refused.
Status rewrite_watch_row(DatabaseHandle& handle, uint16_t table_id, uint64_t row, const WatchRowRewrite& rewrite) {
  Database& db = handle.database;
  if (db.commit_hook != nullptr) db.commit_hook->changed = 1;
  const TableRecord* table = schema_table_by_id(db.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (!name_equal(table->name, "_watches")) return status_of(ErrorCode::internal_error);
  if (table->column_count < kWatchesColumns) return status_of(ErrorCode::wrong_state);
  // The rowmap must already be loaded; callers here get it through find_watches, and this function
  // does not load it itself.
  const TableRowMap* rowmap = find_loaded_rowmap(db.rowmaps, table_id);
  if (rowmap == nullptr) return status_of(ErrorCode::internal_error);
  Scratch page;
  if (page.bytes == nullptr) return status_of(ErrorCode::out_of_memory);
  const RowView view = read_row(db.file, db.catalog, db.schema, *rowmap, table_id, row, page.bytes);
  if (!view.status.ok()) return view.status;
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(page.bytes, kPageBytes), &head);
  const uint16_t columns = table->column_count;
  // These arrays hold pointers, not copies of the cells, so page and the three cell buffers below
  // have to live until update_row returns.
  const uint8_t* values[64] = {};
  uint8_t states[64] = {};
  for (uint16_t c = 0; c < columns && c < 64; ++c) {
    const CellView cell = read_row_cell(view.row_length, view.row, *table, &head.levels, c, &head.blob_bits);
    if (!cell.status.ok()) return cell.status;
    // read_as_empty describes how a cell was read; it is written back as a plain empty one.
    states[c] = static_cast<uint8_t>(cell.state == CellState::read_as_empty ? CellState::empty : cell.state);
    values[c] = cell.state == CellState::value ? cell.data : nullptr;
  }
  uint8_t base[kText128Cell];
  uint8_t condition[kText1024Cell];
  uint8_t watched[kText1024Cell];
  auto put_text = [&](uint16_t column, const char* text, uint32_t length, uint8_t* cell, uint32_t cell_bytes,
                      uint32_t most) -> Status {
    // The limit counts bytes after the rename: a 1020-byte condition that grows by 5 reaches 1025,
    // over 1024, and is refused before the row is touched.
    if (length > most) return status_of(ErrorCode::invalid_argument);
    if (length == 0) {
      // The state none, not a value of length 0, stands for a missing text.
      values[column] = nullptr;
      states[column] = static_cast<uint8_t>(CellState::none);
      return status_ok();
    }
    // The buffer size selects the encoder, so the size passed must match the buffer.
    Status s = cell_bytes == kText128Cell
                   ? put_text128_cell(cell_bytes, cell, reinterpret_cast<const uint8_t*>(text), length)
                   : put_text1024_cell(cell_bytes, cell, reinterpret_cast<const uint8_t*>(text), length);
    if (!s.ok()) return s;
    values[column] = cell;
    states[column] = static_cast<uint8_t>(CellState::value);
    return status_ok();
  };
  if (rewrite.base_table != nullptr) {
    const uint32_t length = static_cast<uint32_t>(std::strlen(rewrite.base_table));
    // Checked before put_text, whose zero-length branch would otherwise clear the table name.
    if (length == 0 || length > 64) return status_of(ErrorCode::invalid_argument);
    const Status s = put_text(2, rewrite.base_table, length, base, kText128Cell, 64);
    if (!s.ok()) return s;
  }
  if (rewrite.condition != nullptr) {
    const Status s = put_text(3, rewrite.condition, rewrite.condition_length, condition, kText1024Cell,
                              kWatchTextMaxBytes);
    if (!s.ok()) return s;
  }
  if (rewrite.columns != nullptr) {
    const Status s = put_text(4, rewrite.columns, rewrite.columns_length, watched, kText1024Cell, kWatchTextMaxBytes);
    if (!s.ok()) return s;
  }
  // The same lookup as above, this time for a pointer that may be written through; the null case
  // was ruled out there.
  TableRowMap* writable = find_loaded_rowmap(db.rowmaps, table_id);
  return update_row(db.file, db.header, db.catalog, db.schema, *writable, table_id, row, values, states, columns,
                    false);
}

}  // namespace zeq
