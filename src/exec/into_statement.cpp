/*
 * Runs the into statement: takes a parsed query pipeline, runs it, and writes each result row into
 * a target table inside the open transaction. An existing target is filled straight from one run.
 * A new target needs two: the first run buffers leading rows so that column types can be chosen,
 * then the table is created and a clone of the pipeline is run from the start to write the rows.
 * Both routes meet in stream_rows, guided by a Target that maps result columns to table columns
 * and lists the links to copy. Ordinary cells go through the row builder, while links are copied
 * as pairs once the new row has its number. Failures travel as negated codes, with the message
 * stored on the handle.
 */
#include "exec/into_statement.h"

#include <cstdio>
#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "exec/insert_statement.h"
#include "exec/link_bodies.h"
#include "query/result_columns.h"
#include "exec/statement_errors.h"
#include "exec/statement_ops.h"
#include "exec/statement_prepare.h"
#include "mutation/unique_junctions.h"
#include "query/query_run.h"
#include "query/result_print.h"
#include "rows/batch_flush.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "rows/row_writes.h"
#include "rows/value_cells.h"
#include "schema/schema.h"

namespace zeq {
namespace {

constexpr const char* kName = "zeq.c_api_query.exec_insert_into_dsl";
constexpr const char* kStreamName = "zeq.c_api_query.into_stream_rows";
constexpr uint32_t kPageBufferBytes = 256 * 1024;
constexpr uint32_t kIntoNameBytes = 130;
constexpr uint32_t kTextLimit = 1024;

// Uses the thread's error text only when its code is the one being reported; otherwise the message
// is left empty, so text from some earlier, different error is not attached to this one.
int32_t fail(DatabaseHandle* handle, ErrorCode code) {
  const bool thread_text = thread_last_error().code == static_cast<uint32_t>(code);
  return store_error(handle, code, "%s", thread_text ? thread_last_error().message : "");
}

// A query run with the per-row result cache its computed columns read.
struct IntoRun {
  // The open run holds pointers into this struct (the context and the cache), so an IntoRun must
  // stay at its address from open_into_run until close_into_run.
  ExecContext context;
  QueryRun* run = nullptr;
  ResultColumn columns[kMaxResultColumns];
  uint32_t count = 0;
  Value cache_values[kMaxResultColumns];
  uint8_t cache_flags[kMaxResultColumns] = {};
  CellBuffer cache;
};

// Clears the pointer after closing, so a second call does nothing; the IntoWork destructor relies
// on this after into_body has closed the first run itself.
void close_into_run(IntoRun* r) {
  if (r->run != nullptr) close_query_run(r->run);
  r->run = nullptr;
}

// 0, or the negated code (stored).
int32_t open_into_run(DatabaseHandle* handle, ExprNode* pipeline, IntoRun* r) {
  exec_context_init(&r->context, *handle);
  QueryRequest request;
  request.root = pipeline;
  r->run = open_query_run(&request, &r->context, nullptr);
  if (r->run == nullptr) return fail(handle, ErrorCode::out_of_memory);
  if (r->run->error != 0) {
    // The code is read before the close, because the run that holds it is gone afterwards.
    const auto code = static_cast<ErrorCode>(r->run->error);
    close_into_run(r);
    return fail(handle, code);
  }
  r->count = describe_result_columns(pipeline, &r->context, r->columns, kMaxResultColumns);
  r->cache.values = r->cache_values;
  r->cache.present = r->cache_flags;
  r->cache.count = r->count;
  // The cache is attached to the run's own context, the one cell_of evaluates with, and not to
  // r->context.
  r->run->ctx.cell_buffer = &r->cache;
  return 0;
}

// True only for a result column that is a stored link column of a table, not an expression,
// aggregate or group value. On success source, if given, points into the schema's own record, not
// at a copy.
bool link_result_column(DatabaseHandle& h, const ResultColumn& c, const ColumnRecord** source) {
  if (c.expression != nullptr || c.aggregate_slot >= 0 || c.group_slot >= 0 || c.table <= 0) return false;
  const TableRecord* t = schema_table_by_id(h.database.schema, static_cast<uint16_t>(c.table));
  if (t == nullptr || c.column >= t->column_count) return false;
  if (t->columns[c.column].type != code_of(ColumnType::link)) return false;
  if (source != nullptr) *source = &t->columns[c.column];
  return true;
}

// The header with every "." written "_".
void into_name(const ExecContext* context, const ResultColumn& c, char* header, char* name) {
  result_column_name(context, c, header, kIntoNameBytes);
  header[kIntoNameBytes - 1] = '\0';
  std::memcpy(name, header, kIntoNameBytes);
  for (char* p = name; *p != '\0'; ++p) {
    if (*p == '.') *p = '_';
  }
}

// Compares without regard to ASCII case and returns the index of the first match, or -1. The
// stored name is measured with a bound, so a name that fills its whole field is read correctly
// without a terminator.
int32_t find_column(const TableRecord& t, const char* name) {
  for (uint16_t i = 0; i < t.column_count; ++i) {
    const size_t n = strnlen(t.columns[i].name, sizeof t.columns[i].name);
    if (ascii_fold_equal(t.columns[i].name, n, name, std::strlen(name))) return i;
  }
  return -1;
}

// One result cell; a text or blob keeps pointing into run memory.
ResultCell cell_of(IntoRun& r, uint64_t row, uint32_t i, uint8_t* page) {
  return result_cell_value(r.run->ctx, r.run, row, r.columns[i], page, i);
}

// The first rows of the result, with their text and blob bytes copied.
struct PassOne {
  Value* values = nullptr;  // rows x count, accounted
  uint64_t rows = 0;
  uint64_t capacity = 0;
};

// Gives the value its own copy of its bytes. An empty text or blob gets data 0 instead, so that
// free_pass_one does not free memory the buffer does not own. When the allocation fails the value
// still points at run memory, and the caller must reset it before any cleanup.
bool copy_bytes(Value& v) {
  if ((v.kind != ValueKind::text && v.kind != ValueKind::blob) || v.payload == 0 || v.data == 0) {
    if (v.kind == ValueKind::text || v.kind == ValueKind::blob) v.data = 0;
    return true;
  }
  void* copy = mem_alloc(v.payload);
  if (copy == nullptr) return false;
  std::memcpy(copy, value_bytes(v), v.payload);
  v.data = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(copy));
  return true;
}

// The count must be the column count the rows were filled with, since values lie row after row in
// one array. A repeated call returns at once because values is null by then.
void free_pass_one(PassOne* p, uint32_t count) {
  if (p->values == nullptr) return;
  for (uint64_t i = 0; i < p->rows * count; ++i) {
    Value& v = p->values[i];
    if ((v.kind == ValueKind::text || v.kind == ValueKind::blob) && v.data != 0) {
      mem_free(reinterpret_cast<void*>(static_cast<uintptr_t>(v.data)));
      v.data = 0;
    }
  }
  mem_free(p->values);
  p->values = nullptr;
  p->rows = 0;
}

int32_t fill_pass_one(DatabaseHandle* handle, IntoRun& r, uint8_t* page, PassOne* p) {
  const char* kOom = "into: out of memory holding the rows its new table's types are read from";
  uint64_t row = 0;
  // The limit is tested before the run is advanced, so no row beyond the limit is fetched.
  while (p->rows < kIntoInferRows && query_run_next(r.run, &row)) {
    if (p->rows == p->capacity) {
      // Capacity starts at 16 rows and doubles: 16, 32, 64, 128, 256, 512. With 3 columns the
      // first block holds 48 values. If the realloc fails, the old block stays in p->values and is
      // released by the normal cleanup.
      const uint64_t grown = p->capacity == 0 ? 16 : p->capacity * 2;
      void* more = mem_realloc(p->values, grown * r.count * sizeof(Value));
      if (more == nullptr) return store_error(handle, ErrorCode::out_of_memory, "%s", kOom);
      p->values = static_cast<Value*>(more);
      p->capacity = grown;
    }
    // The flags mark which cells of the current row are cached; left set, they would let a
    // computed column read the previous row's value.
    std::memset(r.cache_flags, 0, sizeof r.cache_flags);
    Value* out = p->values + p->rows * r.count;
    // The whole row is set to empty values before it is counted. If a later cell fails,
    // free_pass_one walks this row too and must find no uninitialised pointers in it.
    for (uint32_t i = 0; i < r.count; ++i) out[i] = Value{};
    ++p->rows;
    for (uint32_t i = 0; i < r.count; ++i) {
      const ResultCell cell = cell_of(r, row, i, page);
      if (cell.error != 0) return fail(handle, static_cast<ErrorCode>(cell.error));
      if (r.run->error != 0) return fail(handle, static_cast<ErrorCode>(r.run->error));
      // A cell without a value stays an empty Value and still takes its place in the row, so
      // column positions hold for the type choice.
      if (cell.state != 0) continue;
      out[i] = cell.value;
      if (!copy_bytes(out[i])) {
        // Drops the pointer into run memory, which free_pass_one would otherwise try to free.
        out[i] = Value{};
        return store_error(handle, ErrorCode::out_of_memory, "%s", kOom);
      }
    }
  }
  if (r.run->error != 0) return fail(handle, static_cast<ErrorCode>(r.run->error));
  return 0;
}

// A whole id from 1 to 2^53 - 1 of a number value, or false.
bool id_of_number(uint64_t bits, uint64_t* id) {
  int64_t whole = 0;
  if (!decimal64_to_int64(bits, &whole) || whole < 1 || static_cast<uint64_t>(whole) > kMaxStatementId) return false;
  *id = static_cast<uint64_t>(whole);
  return true;
}

// Fixes the size of Target::links; a statement with more link columns than this is refused, not
// cut short.
constexpr uint32_t kMaxLinkCopies = 16;

// A pipeline without reduce, grouping, attach or pivot stages.
bool plain_pipeline(const ExprNode* pipeline) {
  for (const ExprNode* stage = pipeline; stage != nullptr; stage = stage->input) {
    const auto k = static_cast<uint32_t>(stage->kind);
    if (k == 8 || k == 10 || k == 11 || k == 48 || k == 53) return false;
  }
  return true;
}

// A link copied row by row: the source row's targets become the new row's.
struct LinkCopy {
  char source_table[65] = {};
  char source_column[65] = {};
  char column[kIntoNameBytes] = {};
};

// The write plan shared by all rows. map is indexed by result column and holds the table column,
// or -1 for a cell that is not written through the builder: one without a match, or a link, which
// is handled by links instead.
struct Target {
  char name[65] = {};
  uint16_t id = 0;
  int16_t map[kMaxResultColumns];
  LinkCopy links[kMaxLinkCopies];
  uint32_t link_count = 0;
};

// Call it only for a column link_result_column has accepted, because c.column is not checked again
// here. Names are copied, at most 64 bytes into zeroed 65-byte fields, so they stay terminated and
// do not depend on the schema record. False means the list is full or the source table is not
// found.
bool plan_link_copy(DatabaseHandle& h, const ResultColumn& c, const char* name, Target* target) {
  if (target->link_count >= kMaxLinkCopies) return false;
  const TableRecord* t = schema_table_by_id(h.database.schema, static_cast<uint16_t>(c.table));
  if (t == nullptr) return false;
  LinkCopy& l = target->links[target->link_count++];
  std::memcpy(l.source_table, t->name, fixed_field_length(t->name, 64));
  std::memcpy(l.source_column, t->columns[c.column].name, fixed_field_length(t->columns[c.column].name, 64));
  std::snprintf(l.column, sizeof l.column, "%s", name);
  return true;
}

// The source row's pairs onto the new row: 0 or the negated code.
int32_t copy_links(DatabaseHandle* handle, const Target& target, uint64_t source_row, uint64_t new_row) {
  DatabaseHandle& h = *handle;
  if (target.link_count == 0) return 0;
  // The pairs are read through the overlay and written into the batch.
  for (uint32_t i = 0; i < target.link_count; ++i) {
    const LinkCopy& l = target.links[i];
    // Most of the work fits the stack buffer when a row has up to 64 targets. A row with 100 makes
    // the first read report buffer_too_small, and the read is repeated into a heap buffer of 65536
    // ids. A second buffer_too_small is not retried and becomes the statement's error.
    uint64_t small[64];
    uint64_t* ids = small;
    uint32_t capacity = 64;
    Outcome<uint32_t> got = get_links_body(h, l.source_table, l.source_column, source_row, capacity, ids);
    if (got.status.code == ErrorCode::buffer_too_small) {
      capacity = 65536;
      ids = static_cast<uint64_t*>(mem_alloc(sizeof(uint64_t) * capacity));
      if (ids == nullptr) return store_error(handle, ErrorCode::out_of_memory, "%s", "");
      got = get_links_body(h, l.source_table, l.source_column, source_row, capacity, ids);
    }
    int32_t result = got.status.ok() ? 0 : fail(handle, got.status.code);
    for (uint32_t k = 0; result == 0 && k < got.value; ++k) {
      Status added = add_link_body(h, target.name, l.column, new_row, ids[k]);
      if (!added.ok()) result = fail(handle, added.code);
    }
    // Reached after a failed read or a failed add as well, so the heap buffer is released before
    // the error is returned.
    if (ids != small) mem_free(ids);
    if (result < 0) return result;
  }
  return 0;
}

// Writes the rows of an opened run and returns how many, or a negated code. Each row goes through
// a fixed order: create it in the builder, fill its cells, check a given id, insert it, then copy
// its links. A cap of 0 means no limit. Inside the cell loop a continue after setting a negative
// result ends the loop too, because the loop condition tests result.
int32_t stream_rows(DatabaseHandle* handle, IntoRun& r, const Target& target, uint64_t cap) {
  DatabaseHandle& h = *handle;
  uint8_t* page = static_cast<uint8_t*>(mem_alloc(kPageBufferBytes));
  if (page == nullptr)
    return store_error(handle, ErrorCode::out_of_memory, "%s", "into: out of memory for its page buffer");
  int32_t result = 0;
  uint64_t written = 0;
  uint64_t row = 0;
  while (result >= 0 && query_run_next(r.run, &row)) {
    // Tested only after another row has been fetched, so the flag means rows were left out. With
    // cap 10, a result of exactly 10 rows ends normally and leaves into_capped at 0; an eleventh
    // row sets it.
    if (cap != 0 && written >= cap) {
      h.batch.into_capped = 1;
      break;
    }
    // The record is looked up by id again for each row, so the pointer is not carried across the
    // inserts and link writes of the row before.
    const TableRecord* table = schema_table_by_id(h.database.schema, target.id);
    if (table == nullptr) {
      result = store_error(handle, ErrorCode::table_not_found, "%s", "");
      break;
    }
    const int32_t id_column = find_column(*table, "id");
    const uint8_t id_rule = table->id_rule;
    Status created = row_create_impl(h, target.name);
    if (!created.ok()) {
      result = fail(handle, created.code);
      break;
    }
    std::memset(r.cache_flags, 0, sizeof r.cache_flags);
    // Ids start at 1, so 0 can stand for a row that brought no id.
    uint64_t given_id = 0;
    for (uint32_t i = 0; i < r.count && result >= 0; ++i) {
      // Cells are evaluated even when their column is not mapped. A run error stops the statement
      // in either case, while an error of the cell itself counts only if the cell is to be
      // written.
      const ResultCell cell = cell_of(r, row, i, page);
      if (r.run->error != 0) {
        result = fail(handle, static_cast<ErrorCode>(r.run->error));
        break;
      }
      const int16_t c = target.map[i];
      if (c < 0) continue;
      if (cell.error != 0) {
        result = fail(handle, static_cast<ErrorCode>(cell.error));
        break;
      }
      const Value v = cell.state == 0 ? cell.value : Value{};
      const char* column_name = table->columns[c].name;
      const int name_length = static_cast<int>(strnlen(column_name, sizeof table->columns[c].name));
      // When the table has no id rule, a column called id is an ordinary column and takes the
      // normal path below.
      if (c == id_column && id_rule != kIdRuleNone) {
        if (v.kind == ValueKind::none) {
          if (id_rule == kIdRuleManual) {
            result = store_error(handle, ErrorCode::invalid_value,
                                 "into: a row of the result has no id, and the table takes the writer's ids (id: "
                                 "number) — leave id out of show, name the column differently, or make the table's "
                                 "ids automatic first: table/extend t [id: number [autoincrement]]");
          }
          continue;  // automatic ids: the table numbers the row
        }
        uint64_t id = 0;
        // A row id carries the number itself in its payload, whereas a number value is a decimal
        // that must first prove to be a whole number in range.
        if (v.kind == ValueKind::row_id) {
          id = v.payload;
        } else if (v.kind != ValueKind::number || !id_of_number(v.payload, &id)) {
          result = store_error(handle, ErrorCode::type_mismatch,
                               "into: an id is a whole number from 1 to 9007199254740991 (2^53 - 1) — the query "
                               "yields one with a fractional part or outside that range");
          continue;
        }
        given_id = id;
        Status s = set_id_impl(h, c, id);
        if (!s.ok()) {
          // Running out of memory is reported as such; other failures are described as a value
          // that does not fit the column.
          result = s.code == ErrorCode::out_of_memory ? fail(handle, s.code)
                                                      : report_value_not_fit(h, *table, c, v.kind, "into", 0);
        }
        continue;
      }
      // The limit is inclusive: 1024 bytes pass and 1025 are refused. It is checked here so that
      // the message can name the column and the actual length.
      if (v.kind == ValueKind::text && is_text_code(table->columns[c].type) && v.payload > kTextLimit) {
        result = store_error(handle, ErrorCode::type_mismatch,
                             "%s: the value for column \"%.*s\" is %u bytes, over the 1024-byte text limit (longer "
                             "content belongs in a blob column)",
                             "into", name_length, column_name, static_cast<uint32_t>(v.payload));
        continue;
      }
      if (v.kind == ValueKind::interval) {
        result = store_error(handle, ErrorCode::type_mismatch,
                             "into cannot store an interval (no column type holds one): leave it out with show, or "
                             "copy the two moments it is the difference of");
        continue;
      }
      if (builder_set_cell_from_value(h, c, v, table) < 0) {
        result = report_value_not_fit(h, *table, c, v.kind, "into", v.kind == ValueKind::text ? v.payload : 0);
      }
    }
    if (result < 0) break;
    // An automatic table may receive explicit ids when rows are copied back, so the id must be
    // free before the insert. The lookup returns a row number when the id is taken and a negated
    // code otherwise. Only a negated not_found lets the row continue; another code is a real
    // failure and must not be read as a free id.
    if (given_id != 0 && id_rule == kIdRuleAuto) {
      const int64_t met = find_row_by_id_impl(h, target.name, given_id, true);
      if (met >= 0) {
        result = store_error(handle, ErrorCode::already_exists,
                             "into: the target already has a row with this id — copying rows back with their ids "
                             "needs those ids to be free (delete the changed rows first)");
        break;
      }
      if (met != -static_cast<int64_t>(ErrorCode::not_found)) {
        result = fail(handle, static_cast<ErrorCode>(-met));
        break;
      }
    }
    Outcome<uint64_t> inserted = insert_row_impl(h);
    if (!inserted.status.ok()) {
      // If the handle already holds this very code, the insert has stored its own message, and
      // going through fail would overwrite it.
      result = h.last_error == static_cast<int32_t>(inserted.status.code) ? -static_cast<int32_t>(inserted.status.code)
                                                                          : fail(handle, inserted.status.code);
      break;
    }
    // Links need the new row's number, which exists only after the insert.
    const int32_t linked = copy_links(handle, target, row, inserted.value);
    if (linked < 0) {
      result = linked;
      break;
    }
    ++written;
  }
  // query_run_next returns false both at the end of the result and on failure; only the run's
  // error field tells them apart.
  if (result >= 0 && r.run->error != 0) result = fail(handle, static_cast<ErrorCode>(r.run->error));
  mem_free(page);
  // Keeps the rule that a negative result comes with an error stored on the handle.
  if (result < 0 && h.last_error == 0) result = report_engine_bug(handle, kStreamName, __LINE__);
  if (result < 0) return result;
  // The count shares an int32_t with negated error codes, so a larger count is held at 2147483647
  // instead of wrapping to a negative number.
  return written > 2147483647u ? 2147483647 : static_cast<int32_t>(written);
}

// Owns what into_body acquires, so its many early returns need no cleanup of their own. The runs
// are closed before the expression trees they were opened on are freed. first.count keeps its
// value after the run is closed, which is why it can still size the buffered rows.
struct IntoWork {
  ExprNode* pipeline = nullptr;
  ExprNode* second = nullptr;
  IntoRun first;
  IntoRun again;
  PassOne buffered;
  uint8_t* page = nullptr;
  ~IntoWork() {
    close_into_run(&first);
    close_into_run(&again);
    free_pass_one(&buffered, first.count);
    mem_free(page);
    free_expr_tree(pipeline);
    free_expr_tree(second);
  }
};

int32_t into_body(DatabaseHandle* handle, Statement* statement) {
  DatabaseHandle& h = *handle;
  // The three batch settings are read into locals and cleared before the first possible return, so
  // a statement that fails early does not leave them for the next one.
  const uint64_t cap = h.batch.into_row_cap;
  const bool spill = h.batch.into_spill_mark != 0;
  h.batch.into_row_cap = 0;
  h.batch.into_capped = 0;
  h.batch.into_spill_mark = 0;
  IntoWork work;
  // Ownership of the tree moves to work; the statement's pointer is cleared so that the tree has
  // one owner.
  work.pipeline = statement->pipeline;
  statement->pipeline = nullptr;
  char target_name[65] = {};
  const size_t written_length = strnlen(statement->target_name, sizeof statement->target_name);
  // Lower-cased and cut to 64 bytes; the zeroed 65th byte keeps the name terminated.
  for (size_t i = 0; i < written_length && i < 64; ++i) target_name[i] = ascii_lower(statement->target_name[i]);
  if (h.write.txn.open == 0) {
    return store_error(handle, ErrorCode::wrong_state, "%s",
                       "into runs inside a transaction (zeq_dsl_exec or a batch)");
  }
  const TableRecord* existing = schema_table_by_name(h.database.schema, target_name);
  const bool new_target = existing == nullptr;
  if (spill && !new_target) {
    // A spill always makes its table: rows never go into a table found under
    // the chosen name (a leftover this handle's view did not show).
    h.batch.into_spill_taken = 1;
    return store_error(handle, ErrorCode::already_exists, "into: the spill table %s exists already", target_name);
  }
  // The prefix is reserved only where a table would be created: "tmpq-7" is refused for an
  // ordinary statement but accepted when the spill itself asks for it.
  if (new_target && !spill && std::strncmp(target_name, "tmpq-", 5) == 0) {
    return store_error(handle, ErrorCode::invalid_argument,
                       "into: the names tmpq-... belong to the query spill's temporary tables — choose another name");
  }
  // Only a new target is read twice, so only then is the pipeline cloned. The clone is made before
  // the first run opens on the original tree.
  if (new_target) {
    work.second = clone_expr_tree(work.pipeline);
    if (work.second == nullptr && work.pipeline != nullptr) {
      return store_error(handle, ErrorCode::out_of_memory, "%s",
                         "into: out of memory copying the query for its second pass");
    }
  }
  Status flushed = batch_flush_all(h.write.txn);
  if (!flushed.ok()) return fail(handle, flushed.code);
  int32_t opened = open_into_run(handle, work.pipeline, &work.first);
  if (opened < 0) return opened;
  IntoRun& r = work.first;
  if (r.count == 0) return store_error(handle, ErrorCode::unsupported, "%s", "");
  char headers[kMaxResultColumns][kIntoNameBytes];
  char names[kMaxResultColumns][kIntoNameBytes];
  for (uint32_t i = 0; i < r.count; ++i) into_name(&r.context, r.columns[i], headers[i], names[i]);
  // Names are compared after the dots are replaced and without regard to case, so headers "diff.x"
  // and "Diff_X" collide. Without this check both would map to the same table column.
  for (uint32_t j = 1; j < r.count; ++j) {
    for (uint32_t k = 0; k < j; ++k) {
      if (!ascii_fold_equal(names[j], std::strlen(names[j]), names[k], std::strlen(names[k]))) continue;
      const bool dotted = std::strchr(headers[j], '.') != nullptr || std::strchr(headers[k], '.') != nullptr;
      return store_error(handle, ErrorCode::invalid_argument,
                         "into: two result columns are named `%s`%s; rename one with show [... other: %s] or in the "
                         "side",
                         names[j], dotted ? " (diff.x is written diff_x)" : "", headers[j]);
    }
  }
  // Done before any table or row is written, so a refused column type leaves nothing behind. Only
  // columns read straight from storage are looked at; computed ones have no stored type to check.
  for (uint32_t i = 0; i < r.count; ++i) {
    uint16_t table_id = 0, column = 0;
    if (plain_stored_column(h, r.columns[i], &table_id, &column)) {
      const uint8_t type = schema_table_by_id(h.database.schema, table_id)->columns[column].type;
      if (type >= code_of(ColumnType::blob) && type <= 17) {
        return store_error(handle, ErrorCode::type_mismatch, "%s",
                           "into cannot copy blob / vector columns (their values would be lost): leave them out with "
                           "show, or copy the whole database (zeq_db_dump)");
      }
    }
  }
  const bool plain = plain_pipeline(work.pipeline);
  work.page = static_cast<uint8_t*>(mem_alloc(kPageBufferBytes));
  if (work.page == nullptr) {
    return store_error(handle, ErrorCode::out_of_memory, "%s", "into: out of memory for its page buffer");
  }
  Target target;
  std::memcpy(target.name, target_name, sizeof target.name);
  if (!new_target) {
    if (existing->kind != kTableKindOrdinary) return store_error(handle, ErrorCode::invalid_argument, "%s", "");
    bool matched = false;
    // Matches result columns to table columns by name. Result columns a, b, c against a table that
    // has only b give the map -1, index of b, -1, so a and c are dropped. One match is enough, and
    // a copied link counts as one.
    for (uint32_t i = 0; i < r.count; ++i) {
      const int32_t c = find_column(*existing, names[i]);
      target.map[i] = -1;
      if (c < 0) continue;
      const ColumnRecord* source = nullptr;
      if (link_result_column(h, r.columns[i], &source)) {
        // plan_link_copy stands last because it adds to the target's list; it runs only when the
        // types, the link targets and the pipeline have passed.
        if (existing->columns[c].type != code_of(ColumnType::link) ||
            existing->columns[c].link_target != source->link_target || !plain ||
            !plan_link_copy(h, r.columns[i], existing->columns[c].name, &target)) {
          return store_error(handle, ErrorCode::invalid_argument, "%s",
                             "into: a link column copies only into a same-named link to the same target, from a "
                             "plain single-table pipeline");
        }
        matched = true;
        continue;
      }
      if (existing->columns[c].type == code_of(ColumnType::link)) {
        return store_error(handle, ErrorCode::type_mismatch, "%s",
                           "into: a link column takes only a link copied from a same-named link to the same target, "
                           "never a value");
      }
      target.map[i] = static_cast<int16_t>(c);
      matched = true;
    }
    if (!matched) {
      return store_error(handle, ErrorCode::incompatible_schema, "%s",
                         "into: no column of the result has the name of a column of the existing target table — "
                         "columns are matched by name (rename them in show)");
    }
    target.id = existing->id;
    // The types are already known, so the first run is streamed directly and no rows are buffered.
    return stream_rows(handle, r, target, cap);
  }
  int32_t filled = fill_pass_one(handle, r, work.page, &work.buffered);
  if (filled < 0) return filled;
  if (work.buffered.rows == 0) {
    return store_error(handle, ErrorCode::incompatible_schema, "%s",
                       "into: the result is empty and the target table does not exist — a new table's column types "
                       "come from its rows; create the table first (table/create) or copy a non-empty result");
  }
  SystemColumnSpec specs[kMaxResultColumns];
  uint16_t spec_count = 0;
  uint8_t id_rule = kIdRuleNone;
  uint32_t link_columns = 0;
  // Links are counted first because the table is created from ordinary columns alone: at least one
  // of those must remain, and the links must fit the fixed list.
  for (uint32_t i = 0; i < r.count; ++i) link_columns += link_result_column(h, r.columns[i], nullptr) ? 1 : 0;
  if (link_columns > 0 && (link_columns == r.count || link_columns > kMaxLinkCopies || !plain)) {
    return store_error(handle, ErrorCode::invalid_argument, "%s",
                       "into: link columns are copied only from a plain single-table pipeline (no attach / reduce / "
                       "group / pivot) together with at least one ordinary column — leave them out with show");
  }
  for (uint32_t i = 0; i < r.count; ++i) {
    if (link_result_column(h, r.columns[i], nullptr)) continue;
    // spec_count falls behind i once a link is skipped: columns a, link, b give specs 0 = a and 1
    // = b. Each name points into the local names array, which outlives create_table.
    SystemColumnSpec& s = specs[spec_count++];
    s.name = names[i];
    s.type = into_column_type(h, r.columns[i], work.buffered.values, work.buffered.rows, r.count, i);
    s.flags = 0;
    s.link_target = 0;
    s.max_links = 0;
    const int32_t decimals = result_column_decimals(&r.context, r.columns[i]);
    // Stored as the count plus one, so that 0 can mean no fixed count: 2 decimals become 3, 0
    // become 1, and a negative answer becomes 0.
    s.decimals = decimals < 0 ? 0 : static_cast<uint8_t>(decimals + 1);
    if (ascii_fold_equal(names[i], std::strlen(names[i]), "id", 2)) {
      if (s.type != code_of(ColumnType::number)) {
        return store_error(handle, ErrorCode::type_mismatch, "%s",
                           "into: a column named id is the row's number (a whole number from 1 to 9007199254740991) "
                           "and the result's id is not a number — name the column differently in show");
      }
      // With an id column in the result, the new table takes its ids from the rows, and
      // stream_rows then refuses a row whose id is empty.
      id_rule = kIdRuleManual;
    }
  }
  // Must succeed before create_table makes the first change to the schema.
  Status scope = schema_scope_ensure_clone(h.write.txn);
  if (!scope.ok()) return fail(handle, scope.code);
  Outcome<uint16_t> made = create_table(&h.database.schema, target_name, kTableKindOrdinary, id_rule, specs,
                                        spec_count);
  if (!made.status.ok()) return fail(handle, made.status.code);
  h.write.schema_changed = 1;
  Outcome<TableRowMap*> map = database_rowmap(h.database, made.value);
  if (!map.status.ok() || map.value == nullptr) return fail(handle, ErrorCode::out_of_memory);
  const TableRecord* created = schema_table_by_id(h.database.schema, made.value);
  if (created == nullptr) return fail(handle, ErrorCode::table_not_found);
  std::memcpy(target.name, created->name, fixed_field_length(created->name, 64));
  target.id = made.value;
  // Links are added once the table exists, each with the target and link limit of its source
  // column. The count was checked above, so a full list here is an internal error, not a mistake
  // in the query.
  for (uint32_t i = 0; i < r.count; ++i) {
    const ColumnRecord* source = nullptr;
    if (!link_result_column(h, r.columns[i], &source)) continue;
    Status linked = schema_add_link_junction(h.database.schema, target.name, names[i], source->link_target,
                                             source->max_links);
    if (!linked.ok()) return fail(handle, linked.code);
    if (!plan_link_copy(h, r.columns[i], names[i], &target)) return fail(handle, ErrorCode::internal_error);
  }
  // The record is fetched again because links were added since the first lookup, and the map below
  // must use the column positions as they are now.
  created = schema_table_by_id(h.database.schema, made.value);
  if (created == nullptr) return fail(handle, ErrorCode::table_not_found);
  for (uint32_t i = 0; i < r.count; ++i) {
    target.map[i] = link_result_column(h, r.columns[i], nullptr)
                        ? static_cast<int16_t>(-1)
                        : static_cast<int16_t>(find_column(*created, names[i]));
  }
  // Saved before the first run is given up, to compare with the second. The buffered rows served
  // only to choose types; the second run starts at the first row and writes those rows again from
  // the query.
  const uint32_t first_count = r.count;
  free_pass_one(&work.buffered, first_count);
  close_into_run(&work.first);
  opened = open_into_run(handle, work.second, &work.again);
  if (opened < 0) return opened;
  // The map is indexed by result column, so a second run with another column count could not be
  // written with it.
  if (work.again.count != first_count) {
    h.last_error = 0;
    return report_engine_bug(handle, kName, __LINE__);
  }
  return stream_rows(handle, work.again, target, cap);
}

}  // namespace

int32_t exec_insert_into_dsl(DatabaseHandle* handle, Statement* statement, char*, uint32_t, bool, Parser*, bool) {
  if (handle == nullptr || statement == nullptr) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  const int32_t result = into_body(handle, statement);
  // Catches a failing path in into_body that stored no message, so the caller does not receive a
  // negative result without an explanation.
  if (result < 0 && handle->last_error == 0) return report_engine_bug(handle, kName, __LINE__);
  return result;
}

}  // namespace zeq
