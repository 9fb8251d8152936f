/*
 * Copies an ordinary table with its rows, links and saved settings into a new table of the same
 * database. ddl_table_copy renders the definition as create text under the new name, runs it
 * through exec_inner_text and has add_self_links append the links back to the table itself. Rows
 * go one at a time from the handle's reader to its builder, and id_map records where each landed.
 * Links follow in a second pass that needs the complete map. Finished steps are not undone here: a
 * failure or cancel returns a negative code with earlier writes left in the transaction.
 */
#include "exec/table_copy.h"

#include <algorithm>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "exec/dsl_schema_provider.h"
#include "exec/link_bodies.h"
#include "exec/statement_errors.h"
#include "exec/statement_runners.h"
#include "handle/transactions.h"
#include "handle/write_batch.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "mutation/unique_junctions.h"
#include "rows/batch_flush.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "rows/row_writes.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "table/junction_readers.h"
#include "table/page_buffer.h"
#include "text/schema_text.h"

namespace zeq {
namespace {

constexpr uint32_t kTextBytes = 65536;
constexpr const char* kStage = "table_copy";

int32_t fail(DatabaseHandle* h, ErrorCode code, const char* message) { return store_error(h, code, "%s", message); }

// Sets only the code and leaves the handle's message as the failing call left it, whereas fail
// stores a message of its own.
int32_t fail_status(DatabaseHandle* h, Status s) {
  const auto code = static_cast<int32_t>(s.code);
  if (h->last_error != code) h->last_error = code;
  return -code;
}

// Frees what one copy holds on every path.
struct CopyState {
  char* text = nullptr;
  // Page numbers of the source's rows; sorted and free of duplicates before page_of searches them.
  uint32_t* pages = nullptr;
  // One byte for each entry of pages, set to 1 when the first row on that page is met.
  uint8_t* done = nullptr;
  // Indexed by source row number: the row number in the copy, or -1 for a row that was not copied.
  int64_t* id_map = nullptr;
  ~CopyState() {
    mem_free(text);
    mem_free(pages);
    mem_free(done);
    mem_free(id_map);
  }
};

// Rows already inserted are not removed here, so the message comes true once the enclosing
// transaction is rolled back.
int32_t cancel(DatabaseHandle* h, uint32_t done, uint32_t total) {
  return store_error(h, ErrorCode::cancelled,
                     "table/copy: cancelled after %u of %u page(s) \xE2\x80\x94 nothing was copied", done, total);
}

// progress_may_continue answers zero to stop, so the sense is turned round here.
bool should_stop(DatabaseHandle* h, uint32_t done, uint32_t total) {
  return progress_may_continue(h, kStage, done, total) == 0;
}

// Fits batch_page_lookup to the callback that JunctionPageProvider takes. The user pointer is the
// handle, as ddl_table_copy passes it, and the last two arguments are not needed.
const uint8_t* batch_page(void* user, uint32_t page, const CatalogHolder&, const JunctionPageProvider&) {
  return batch_page_lookup(user, page);
}

// The source row (current in the handle) into the pending row: stored cells
// byte for byte, so every value, datetime moments included, is kept.
Status copy_cells(DatabaseHandle& h, const TableRecord& source, const int32_t* plan, int32_t target_id_column) {
  // The source row must already be in the reader and a new row of the copy started in the builder.
  // plan is indexed by source column and gives the column of the copy, or -1 to leave it out.
  RowBuilder& b = h.batch.builder;
  // One layout plan for the whole row (nothing below looks up another).
  TextLevelMap levels;
  // The levels and blob bits come from the page the row lies on, because the position of its cells
  // depends on them; values from another page could misplace every cell.
  std::memcpy(levels.bytes, h.reader.view + data_page::levels, sizeof levels.bytes);
  const BlobLevelBits bits = load_u64_le(8, h.reader.view + data_page::blob_bits, 0);
  // Without a plan each cell is located singly by read_row_cell, from the same levels and bits.
  const RowCellPlan* layout = row_cell_plan(source, levels, bits);
  for (uint16_t c = 0; c < source.column_count; ++c) {
    const int32_t t = plan[c];
    if (t < 0) continue;
    CellView cell = layout != nullptr
                        ? read_planned_cell(h.reader.current.length, h.reader.current.row, source, *layout, c)
                        : read_row_cell(h.reader.current.length, h.reader.current.row, source, &levels, c, &bits);
    if (!cell.status.ok()) return cell.status;
    if (cell.state == CellState::none) {
      // An id column in the copy cannot take an empty cell, so such a row ends the whole copy. The
      // message stored here is kept by the caller, because its code matches the returned status.
      if (t == target_id_column) {
        store_error(&h, ErrorCode::invalid_argument, "table/copy: a row without id cannot be copied into \"id\"");
        return status_of(ErrorCode::invalid_argument);
      }
      // State 1 with a null value marks the cell as empty; a copied value gets state 0 and a
      // pointer to its bytes.
      b.states[t] = 1;
      b.values[t] = nullptr;
      continue;
    }
    if (cell.state != CellState::value) continue;
    if (cell.data == nullptr || cell.length == 0) return status_of(ErrorCode::type_mismatch);
    // The memcpy below writes cell.length bytes into b.cells[t], so the cell must be sized first.
    if (builder_exact_cell(h, t, static_cast<uint32_t>(cell.length)) == nullptr) {
      b.values[t] = nullptr;
      return status_of(ErrorCode::out_of_memory);
    }
    std::memcpy(b.cells[t], cell.data, cell.length);
    // Text needs its byte length kept beside the cell.
    if (is_text_code(source.columns[c].type)) b.cell_sizes[t] = static_cast<uint16_t>(cell.length);
    b.values[t] = b.cells[t];
    b.states[t] = 0;
  }
  return status_ok();
}

int32_t column_named(const TableRecord& table, const char* name) {
  for (uint16_t c = 0; c < table.column_count; ++c) {
    if (name_equal(table.columns[c].name, name)) return c;
  }
  return -1;
}

// The source's links to itself, appended to the copy as links to the copy
// with their limits and comments. A table/extend text of them cannot run
// while that statement is not built, and the schema change is the same.
Status add_self_links(Database& db, const char* source_name, const char* new_name) {
  const TableRecord* source = table_named(db.schema, source_name);
  const TableRecord* copy = table_named(db.schema, new_name);
  if (source == nullptr || copy == nullptr) return status_of(ErrorCode::table_not_found);
  // Ids and the column count are taken as values, since the pointers may no longer hold after the
  // first column is added.
  const uint16_t source_id = source->id;
  const uint16_t copy_id = copy->id;
  const uint16_t column_count = source->column_count;
  for (uint16_t c = 0; c < column_count; ++c) {
    // Each added column may move the schema's records.
    source = table_named(db.schema, source_name);
    if (source == nullptr) return status_of(ErrorCode::table_not_found);
    // A copy of the record, not a reference: its flags and comment are still needed after the call
    // that may move the schema.
    const ColumnRecord column = source->columns[c];
    if (column.type != code_of(ColumnType::link) || column.link_target != source_id) continue;
    Status s = schema_add_link_junction(db.schema, new_name, column.name, copy_id, column.max_links);
    if (!s.ok()) return s;
    TableRecord* grown = const_cast<TableRecord*>(table_named(db.schema, new_name));
    if (grown == nullptr || grown->column_count == 0) return status_of(ErrorCode::table_not_found);
    // The new column is the last one: a copy that had 4 columns now has 5, and the link is at
    // index 4. Self links can therefore stand at other positions than in the source, which is why
    // columns are later matched by name.
    ColumnRecord& added = grown->columns[grown->column_count - 1];
    added.flags |= column.flags & kColumnFlagRequired;
    std::memcpy(added.comment, column.comment, sizeof added.comment);
  }
  return status_ok();
}

}  // namespace

// Runs a definition the engine wrote itself through the same parser, resolver and limit checks as
// a host's statement. The statement is freed on every path, and its message buffer is local, so
// fail hands the text on to the handle.
int32_t exec_inner_text(DatabaseHandle* h, const char* text, uint32_t length, uint8_t op, const char* table) {
  Statement statement{};
  Parser parser;
  parser_init(&parser, text, length);
  char message[512] = {};
  if (!parse_statement(&parser, &statement) || parser.error_set) {
    if (parser.error_code == ErrorCode::out_of_memory) {
      free_statement(&statement);
      return fail(h, ErrorCode::out_of_memory, "");
    }
    format_parse_error(message, sizeof message, "table/copy: the copied definition does not parse", &parser, text,
                       length);
    free_statement(&statement);
    return fail(h, ErrorCode::internal_error, message);
  }
  skip_newlines(&parser);
  // The text must be exactly one schema statement with the expected op and table name. Anything
  // else is refused before the schema is touched.
  if (parser.current.kind != LexTokenKind::end || statement.kind != StatementKind::ddl || statement.ddl.op != op ||
      !name_equal(statement.ddl.name, table)) {
    free_statement(&statement);
    return fail(h, ErrorCode::internal_error, "table/copy: the copied definition is not one statement of the copy");
  }
  SchemaProvider provider = make_schema_provider(*h);
  ResolveResult resolved = resolve_statement(&statement, &provider);
  // Limits are checked only on a statement that resolved, so the first error found is the one
  // reported.
  if (resolved.code == ErrorCode::none) resolved = check_statement_limits(&statement);
  if (resolved.code != ErrorCode::none) {
    format_resolve_error(message, sizeof message, "table/copy", resolved);
    free_statement(&statement);
    return fail(h, resolved.code, message);
  }
  Status applied;
  exec_ddl_statement(&applied, h, statement.ddl);
  free_statement(&statement);
  if (!applied.ok()) {
    // A code already stored while applying is kept; the status code only fills an empty one.
    if (h->last_error == 0) h->last_error = static_cast<int32_t>(applied.code);
    return -static_cast<int32_t>(applied.code);
  }
  // Set after success only. This flag also moves txn_write_mark, so a later failure in a caller's
  // batch counts as having written.
  h->write.schema_changed = 1;
  return 0;
}

// Returns the number of rows copied, which is 0 for an empty table, or a negated code. Links are
// not counted.
int32_t ddl_table_copy(DatabaseHandle* h, const DdlPayload& payload) {
  Database& db = h->database;
  const char* new_name = payload.name2;
  const TableRecord* found = table_named(db.schema, payload.name);
  if (found == nullptr || found->kind != kTableKindOrdinary) return fail(h, ErrorCode::table_not_found, "");
  char source_name[sizeof found->name];
  // found points into the schema, which the create statement changes, so the name is kept on the
  // stack for the later lookups.
  std::memcpy(source_name, found->name, sizeof source_name);

  CopyState state;
  state.text = static_cast<char*>(mem_alloc(kTextBytes));
  if (state.text == nullptr) return fail(h, ErrorCode::out_of_memory, "");
  // The copy's definition: every link but those to the table itself, which
  // add_self_links adds once the copy exists.
  uint32_t length = render_table_create(db, source_name, state.text, kTextBytes, new_name, true, false, 0);
  // A length of zero or one that reaches the buffer size of 65536 is refused, so a cut-off
  // definition is not run.
  if (length == 0 || length >= kTextBytes) {
    return fail(h, ErrorCode::internal_error, "table/copy: the source's definition could not be written as text");
  }
  int32_t r = exec_inner_text(h, state.text, length, static_cast<uint8_t>(DdlOp::table_create), new_name);
  if (r < 0) return r;
  // These columns must exist before the link pass names them in add_link_body.
  Status s = add_self_links(db, source_name, new_name);
  if (!s.ok()) return fail_status(h, s);

  // The schema moved: look both tables up again.
  const TableRecord* source = table_named(db.schema, source_name);
  TableRecord* target = const_cast<TableRecord*>(table_named(db.schema, new_name));
  if (source == nullptr || target == nullptr) return fail(h, ErrorCode::table_not_found, "");
  // Carries over the absence of an id rule when the copy came out of its definition with one.
  if (source->id_rule == kIdRuleNone && target->id_rule != kIdRuleNone) {
    target->id_rule = kIdRuleNone;
    h->write.schema_changed = 1;
  }
  // This flag is set by column name and covers links too, including those add_self_links appended.
  for (uint16_t c = 0; c < source->column_count; ++c) {
    if ((source->columns[c].flags & kColumnFlagNoStats) == 0) continue;
    const int32_t t = column_named(*target, source->columns[c].name);
    if (t >= 0 && (target->columns[t].flags & kColumnFlagNoStats) == 0) {
      target->columns[t].flags |= kColumnFlagNoStats;
      h->write.schema_changed = 1;
    }
  }
  s = batch_flush_all(h->write.txn);
  if (!s.ok()) return fail_status(h, s);

  int32_t plan[kBuilderColumns];
  for (uint16_t c = 0; c < source->column_count; ++c) {
    const ColumnRecord& column = source->columns[c];
    // Links wait for the second pass, and computed columns are not copied, so both get -1. With
    // source columns id, parent (a self link) and title, the copy has id, title, parent, and the
    // plan is 0, -1, 1.
    const bool cell = column.type != code_of(ColumnType::link) && (column.flags & kColumnFlagComputed) == 0;
    plan[c] = cell ? column_named(*target, column.name) : -1;
  }
  const ColumnLookup target_id = find_id_column(*target);
  const int32_t target_id_column = target_id.found ? target_id.index : -1;
  const uint16_t source_id = source->id;
  const uint16_t column_count = source->column_count;

  Outcome<TableRowMap*> map = database_rowmap(db, source_id);
  if (!map.status.ok() || map.value == nullptr) {
    return fail_status(h, map.status.ok() ? status_of(ErrorCode::out_of_memory) : map.status);
  }
  // A bound on row numbers, not a count of rows: numbers below it may have no page, and the loops
  // skip those.
  const uint64_t row_count = map.value->version == nullptr ? 0 : map.value->version->covered;
  // The pages holding the source's rows, sorted, for the progress counts.
  uint64_t live = 0;
  for (uint64_t row = 0; row < row_count; ++row) {
    const RowMapEntry* entry = rowmap_get(*map.value, row);
    if (entry != nullptr && entry->page != kRowMapNoPage) ++live;
  }
  // The extra element keeps the allocation from being zero bytes for a table without rows.
  state.pages = static_cast<uint32_t*>(mem_alloc(sizeof(uint32_t) * (live + 1)));
  state.id_map = static_cast<int64_t*>(mem_alloc(sizeof(int64_t) * (row_count + 1)));
  if (state.pages == nullptr || state.id_map == nullptr) return fail(h, ErrorCode::out_of_memory, "");
  uint64_t filled = 0;
  for (uint64_t row = 0; row < row_count; ++row) {
    const RowMapEntry* entry = rowmap_get(*map.value, row);
    if (entry != nullptr && entry->page != kRowMapNoPage) state.pages[filled++] = entry->page;
  }
  // Rows on pages 7, 3 and 7 leave 3 and 7 here, with a page_count of 2.
  std::sort(state.pages, state.pages + filled);
  const auto page_count = static_cast<uint32_t>(std::unique(state.pages, state.pages + filled) - state.pages);
  uint32_t* const page_end = state.pages + page_count;
  state.done = static_cast<uint8_t*>(mem_alloc(page_count + 1));
  if (state.done == nullptr) return fail(h, ErrorCode::out_of_memory, "");
  std::memset(state.done, 0, page_count + 1);
  // Finds a page's mark by binary search. With pages 3 and 7, page 7 gives the second mark, while
  // page 5 stops at 7, does not match and gives null.
  auto page_of = [&](uint32_t page) -> uint8_t* {
    uint32_t* at = std::lower_bound(state.pages, page_end, page);
    return at != page_end && *at == page ? state.done + (at - state.pages) : nullptr;
  };
  uint32_t pages_done = 0;
  if (should_stop(h, 0, page_count)) return cancel(h, 0, page_count);

  int32_t copied = 0;
  for (uint64_t row = 0; row < row_count; ++row) {
    // Set before any continue below, since the array comes uninitialized and the link pass reads
    // every entry.
    state.id_map[row] = -1;
    // Fetched afresh for each row, because inserts into the copy run between two turns of the
    // loop.
    TableRowMap* rowmap = database_rowmap(db, source_id).value;
    const RowMapEntry* entry = rowmap == nullptr ? nullptr : rowmap_get(*rowmap, row);
    if (entry == nullptr || entry->page == kRowMapNoPage) continue;
    uint8_t* mark = page_of(entry->page);
    if (mark != nullptr && *mark == 0) {
      *mark = 1;
      // Counts pages met, not finished. Rows on pages 7, 7, 3 report 1 of 2 at the first row and 2
      // of 2 at the third.
      ++pages_done;
      if (should_stop(h, pages_done, page_count)) return cancel(h, pages_done, page_count);
    }
    s = read_row_impl(*h, source_name, row);
    if (!s.ok()) {
      if (s.code == ErrorCode::not_found) continue;
      return fail_status(h, s);
    }
    // The order matters: copy_cells needs both the row just read and this newly started one, and
    // insert_row_impl then writes what it filled in.
    s = row_create_impl(*h, new_name);
    if (!s.ok()) return fail_status(h, s);
    const TableRecord* now = table_named(db.schema, source_name);
    if (now == nullptr) return fail(h, ErrorCode::table_not_found, "");
    s = copy_cells(*h, *now, plan, target_id_column);
    if (!s.ok()) {
      builder_free_cells(*h);
      // A message copy_cells stored under the same code is kept; otherwise one naming the source
      // row replaces it.
      if (h->last_error == 0 || h->last_error != static_cast<int32_t>(s.code)) {
        return store_error(h, s.code, "table/copy: a cell of row %llu could not be copied",
                           static_cast<unsigned long long>(row));
      }
      return -static_cast<int32_t>(s.code);
    }
    Outcome<uint64_t> inserted = insert_row_impl(*h);
    if (!inserted.status.ok()) return fail_status(h, inserted.status);
    state.id_map[row] = static_cast<int64_t>(inserted.value);
    ++copied;
  }

  const JunctionPageProvider provider{&batch_page, h};
  // Covers only links held by the source's own columns; links from other tables to the source are
  // not repeated for the copy. It runs after all rows, so a self link from row 2 to row 5 finds
  // row 5 already mapped.
  for (uint16_t c = 0; c < column_count; ++c) {
    const TableRecord* now = table_named(db.schema, source_name);
    if (now == nullptr) return fail(h, ErrorCode::table_not_found, "");
    const ColumnRecord& column = now->columns[c];
    if (column.type != code_of(ColumnType::link)) continue;
    const uint16_t junction = schema_find_junction(db.schema, source_id, c);
    if (junction == 0) continue;
    char column_name[sizeof column.name];
    std::memcpy(column_name, column.name, sizeof column_name);
    const bool self = column.link_target == source_id;
    for (uint64_t row = 0; row < row_count; ++row) {
      if (state.id_map[row] < 0) continue;
      // Asks at source rows 0, 256, 512 and so on, if those rows were copied. The page counts stay
      // at their end value during this pass.
      if ((row & 0xFF) == 0 && should_stop(h, page_count, page_count)) return cancel(h, pages_done, page_count);
      TargetList list = junction_collect_targets(db.file, db.catalog, junction, row, 1,
                                                 h->write.txn.open != 0 ? &provider : nullptr);
      if (!list.status.ok()) {
        // The status is taken out before the list that carries it is freed.
        s = list.status;
        target_list_free(&list);
        return fail_status(h, s);
      }
      for (uint32_t i = 0; i < list.count && s.ok(); ++i) {
        uint64_t other = list.rows[i];
        if (self) {
          // A self link to a row that was not copied is dropped. Otherwise the target is
          // redirected: if source row 5 became row 4, the new link points to 4. Targets in other
          // tables keep their own row numbers.
          if (other >= row_count || state.id_map[other] < 0) continue;
          other = static_cast<uint64_t>(state.id_map[other]);
        }
        s = add_link_body(*h, new_name, column_name, static_cast<uint64_t>(state.id_map[row]), other);
      }
      target_list_free(&list);
      if (!s.ok()) return fail_status(h, s);
    }
  }

  s = copy_table_saved_settings(db, source_name, new_name);
  if (!s.ok()) return fail_status(h, s);
  h->write.schema_changed = 1;
  return copied;
}

}  // namespace zeq
