/*
 * Executes insert statements whose rows are literals, with their conflict modes.
 * exec_insert_literal_dsl sets up an InsertRun that lives across chunks, runs the batch already
 * parsed, then parses, prepares and runs further batches until none follow; waiting self-links and
 * the rendered result come last. Within a chunk, repeats and links are checked before any row is
 * written, then each row is inserted, updated or passed over, and finally its link pairs are
 * written. Helpers return 0 or more on success and a negated code on failure, with the message in
 * the handle.
 */
#include "exec/insert_statement.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "database/commit_unique_check.h"
#include "exec/change_writes.h"
#include "exec/insert_links.h"
#include "exec/query_render.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "lang/parse/parser.h"
#include "rows/batch_flush.h"
#include "rows/bulk_rows.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "rows/row_change_calls.h"
#include "rows/row_write_core.h"
#include "rows/row_writes.h"
#include "rows/value_cells.h"
#include "schema/schema.h"
#include "table/unique_lookups.h"

namespace zeq {
namespace {

constexpr const char* kBodyName = "zeq.c_api_query.exec_insert_literal_dsl";
constexpr const char* kChunkName = "zeq.c_api_query.insert_literal_chunk";
constexpr const char kRepeatTail[] =
    "of an earlier row \xE2\x80\x94 a row cannot be affected twice in one statement; the statement was refused and "
    "nothing was written";

// Indexed by the numeric value of ValueKind, so the order must follow that enum. Values past the
// end are shown as "value".
const char* const kKindNames[13] = {"none",     "integer",     "number",      "bool",      "string",   "date", "time",
                                    "datetime", "datetime/ms", "datetime/ns", "geo-point", "interval", "blob"};

const char* kind_name(ValueKind kind) {
  const auto k = static_cast<uint8_t>(kind);
  return k < 13 ? kKindNames[k] : "value";
}

int name_length(const char* field) { return static_cast<int>(strnlen(field, 64)); }

// The literal an item holds after preparation, or null.
const Value* literal_of(const StatementItem& item) {
  // A literal node with operands is not accepted, so whatever preparation did not reduce to a
  // plain value gives null.
  const ExprNode* e = item.expression;
  if (e == nullptr || e->kind != NodeKind::literal || e->left != nullptr || e->right != nullptr) return nullptr;
  return &e->value;
}

// An exact whole number: integers, and numbers without a fraction.
bool whole_value(const Value& v, int64_t* out) {
  if (v.kind == ValueKind::row_id) {
    // An unsigned payload above INT64_MAX would turn negative in the cast, so it is refused.
    if (v.payload > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v.payload);
    return true;
  }
  return v.kind == ValueKind::number && decimal64_to_int64(v.payload, out);
}

// The id column is recognised by its name alone; -1 means the table has none, and the id checks
// below then find nothing to test.
int32_t id_column_of(const TableRecord& table) {
  for (uint16_t c = 0; c < table.column_count; ++c) {
    if (name_equal(table.columns[c].name, "id")) return c;
  }
  return -1;
}

// The item of the id column in a row, or null.
const StatementItem* id_item(const InsertRow& row, int32_t id_column) {
  if (id_column < 0) return nullptr;
  // The first item that names the id column wins.
  for (uint16_t i = 0; i < row.count; ++i) {
    if (row.items[i].column == id_column) return &row.items[i];
  }
  return nullptr;
}

bool append_u64(uint64_t** array, uint32_t* count, uint32_t* capacity, uint64_t value) {
  // Doubles from 64 on. A failed allocation leaves array, count and capacity untouched, so the
  // rows collected so far can still be freed.
  if (*count == *capacity) {
    const uint32_t grown = *capacity == 0 ? 64 : *capacity * 2;
    void* block = mem_realloc(*array, uint64_t{grown} * sizeof(uint64_t));
    if (block == nullptr) return false;
    *array = static_cast<uint64_t*>(block);
    *capacity = grown;
  }
  (*array)[(*count)++] = value;
  return true;
}

// State carried from chunk to chunk: the target table, the count and numbers of affected rows, the
// keys already seen and the links still waiting. free_insert_run releases what it owns.
struct InsertRun {
  const TableRecord* table = nullptr;  // re-read after each chunk: the schema may move
  uint16_t table_id = 0;
  const char* name = nullptr;
  int32_t id_column = -1;
  // Counts inserted rows and rows met by an upsert; rows passed over by ignore-duplicates are left
  // out.
  uint32_t affected = 0;
  // Row numbers are gathered only when the caller gave an output buffer to render them into.
  bool collect = false;
  uint64_t* rows = nullptr;
  uint32_t row_count = 0;
  uint32_t row_capacity = 0;
  // True also means that check holds memory, so it is set only after repeat_check_prepare has
  // succeeded.
  bool repeat = false;
  RepeatCheck check;
  const char* verb = "insert";
  const char* link_verb = "insert";  // "insert/upsert" for upsert
  DeferredLinks deferred;
};

// Clears what it frees, so a second call finds no row array and no repeat check to release.
void free_insert_run(InsertRun& run) {
  mem_free(run.rows);
  run.rows = nullptr;
  if (run.repeat) repeat_check_free(&run.check);
  run.repeat = false;
  deferred_links_free(&run.deferred);
}

int32_t setter_answer(DatabaseHandle& h, const TableRecord& table, int32_t column, const Value& v, Status status) {
  if (status.ok()) return 0;
  // Running out of memory keeps its own code; every other refusal by a setter is reported as a
  // value that does not fit the column.
  if (status.code == ErrorCode::out_of_memory) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
  return report_value_not_fit(h, table, column, v.kind, "insert", value_has_bytes(v.kind) ? v.payload : 0);
}

// Adapter for setters that answer 0 or a negated code instead of a Status.
int32_t setter_answer(DatabaseHandle& h, const TableRecord& table, int32_t column, const Value& v, int32_t code) {
  return setter_answer(h, table, column, v, code == 0 ? status_ok() : status_of(static_cast<ErrorCode>(-code)));
}

// One item into the builder's row.
int32_t set_item_cell(DatabaseHandle& h, const TableRecord& table, int32_t id_column, const StatementItem& item) {
  const Value* literal = literal_of(item);
  const int32_t column = item.column;
  // A link column's pairs are written once the row exists.
  if (column >= 0 && column < table.column_count && table.columns[column].type == code_of(ColumnType::link)) return 0;
  if (literal == nullptr) {
    // An item without an expression leaves its cell unset and is no error, unlike an expression
    // that is not a literal.
    if (item.expression == nullptr) return 0;
    return store_error(
        &h, ErrorCode::invalid_value,
        "insert: the value for column \"%.*s\" is not a literal (nor a constant expression) \xE2\x80\x94 "
        "give the value itself",
        static_cast<int>(strnlen(item.name, 129)), item.name);
  }
  const Value& v = *literal;
  if (column < 0 || column >= table.column_count) {
    return store_error(&h, ErrorCode::invalid_argument, "insert: the table \"%.*s\" has no column \"%.*s\"",
                       name_length(table.name), table.name, static_cast<int>(strnlen(item.name, 129)), item.name);
  }
  // The type decides below which kinds are accepted: a break out of the switch means no match and
  // ends in the "does not fit" report, while each match returns from its own case.
  const uint8_t type = table.columns[column].type;
  // The id column takes whole numbers from 1 to kMaxStatementId and nothing else; even none is
  // refused here, so a row that wants a number from the engine must leave the item out.
  if (column == id_column) {
    int64_t whole = 0;
    if (v.kind == ValueKind::row_id || v.kind == ValueKind::number) {
      if (!whole_value(v, &whole)) {
        return store_error(&h, ErrorCode::type_mismatch, "%s",
                           "insert: an id is a whole number \xE2\x80\x94 this literal has a fractional part or is out "
                           "of range");
      }
      if (whole < 1 || static_cast<uint64_t>(whole) > kMaxStatementId) return dsl_id_out_of_range(&h, "insert", whole);
      return setter_answer(h, table, column, v, set_id_impl(h, column, static_cast<uint64_t>(whole)));
    }
    return report_value_not_fit(h, table, column, v.kind, "insert", value_has_bytes(v.kind) ? v.payload : 0);
  }
  switch (v.kind) {
    case ValueKind::none: return setter_answer(h, table, column, v, set_none_impl(h, column));
    case ValueKind::row_id:
      if (type != code_of(ColumnType::number)) break;
      // A whole literal is stored as a decimal: 42 becomes sign 0, coefficient 42, exponent 0.
      // Zero uses the ready constant instead of being built from parts.
      return setter_answer(h, table, column, v,
                           builder_set_number(h, column,
                                              v.payload == 0 ? kDecimal64Zero : decimal64_from_parts(0, v.payload, 0)));
    case ValueKind::number:
      if (type != code_of(ColumnType::number)) break;
      return setter_answer(h, table, column, v, builder_set_number(h, column, v.payload));
    case ValueKind::boolean:
      if (type != code_of(ColumnType::boolean)) break;
      return setter_answer(h, table, column, v, set_bool_impl(h, column, v.payload != 0 ? 1 : 0));
    case ValueKind::text:
      // A text literal may fill a blob column, byte for byte. This is tested before the text
      // limit, which does not apply to blobs.
      if (type == code_of(ColumnType::blob)) {
        return setter_answer(h, table, column, v,
                             set_blob_impl(h, column, reinterpret_cast<const uint8_t*>(value_bytes(v)),
                                           static_cast<uint32_t>(v.payload)));
      }
      if (!is_text_code(type) || v.payload > kTextMaxBytes) break;
      return setter_answer(h, table, column, v,
                           set_text_bytes_impl(h, column, v.payload == 0 ? "" : value_bytes(v),
                                               static_cast<uint32_t>(v.payload)));
    case ValueKind::date:
      if (type != code_of(ColumnType::date)) break;
      return setter_answer(h, table, column, v,
                           set_date_impl(h, column, static_cast<int32_t>(static_cast<uint32_t>(v.payload))));
    case ValueKind::time:
      if (type != code_of(ColumnType::time)) break;
      // The time is packed with the hour in the lowest byte, then minute, then second: 14:05:09 is
      // 14 + 5 * 256 + 9 * 65536 = 591118.
      return setter_answer(h, table, column, v,
                           set_time_impl(h, column, v.payload & 0xFF, (v.payload >> 8) & 0xFF,
                                         (v.payload >> 16) & 0xFF));
    case ValueKind::datetime:
      // A datetime may go into a column of equal or finer precision, never a coarser one: plain
      // seconds fit all three datetime types, milliseconds fit two and nanoseconds fit one.
      if (type < code_of(ColumnType::datetime) || type > code_of(ColumnType::datetime_ns)) break;
      return setter_answer(h, table, column, v, builder_set_datetime_from_value(h, column, type, v));
    case ValueKind::datetime_ms:
      if (type != code_of(ColumnType::datetime_ms) && type != code_of(ColumnType::datetime_ns)) break;
      return setter_answer(h, table, column, v, builder_set_datetime_from_value(h, column, type, v));
    case ValueKind::datetime_ns:
      if (type != code_of(ColumnType::datetime_ns)) break;
      return setter_answer(h, table, column, v, builder_set_datetime_from_value(h, column, type, v));
    case ValueKind::geo_point: {
      if (type != code_of(ColumnType::geo_point)) break;
      double latitude = 0, longitude = 0;
      // Latitude and longitude travel as the raw bits of doubles in payload and data, so they are
      // copied bytewise and not converted as integers.
      std::memcpy(&latitude, &v.payload, 8);
      std::memcpy(&longitude, &v.data, 8);
      return setter_answer(h, table, column, v, set_geo_impl(h, column, latitude, longitude));
    }
    case ValueKind::blob:
      if (type != code_of(ColumnType::blob)) break;
      return setter_answer(h, table, column, v,
                           set_blob_impl(h, column, reinterpret_cast<const uint8_t*>(value_bytes(v)),
                                         static_cast<uint32_t>(v.payload)));
    // No column type is matched to an interval here, so it is reported as not fitting.
    case ValueKind::interval: break;
  }
  return report_value_not_fit(h, table, column, v.kind, "insert", value_has_bytes(v.kind) ? v.payload : 0);
}

// The writer-given id of a numbering table: 0 (no id), 1 (tested), or a code.
int32_t check_auto_id(DatabaseHandle& h, const InsertRun& run, const InsertRow& row) {
  // Tables that do not number their rows skip this look-up entirely.
  if (run.table->id_rule != kIdRuleAuto) return 0;
  const StatementItem* item = id_item(row, run.id_column);
  const Value* v = item != nullptr ? literal_of(*item) : nullptr;
  int64_t id = 0;
  // No id item, or one that is not a whole number, is no error here; set_item_cell judges the
  // value afterwards.
  if (v == nullptr || !whole_value(*v, &id)) return 0;
  if (id < 1 || static_cast<uint64_t>(id) > kMaxStatementId) {
    return store_error(&h, ErrorCode::invalid_argument,
                       "insert: id %lld is not a whole number from 1 to 9007199254740991 (2^53 - 1)",
                       static_cast<long long>(id));
  }
  // Not found is the hoped-for answer. A found row is a duplicate, and any other failure of the
  // look-up is handed on.
  const int64_t found = find_row_by_id_impl(h, run.name, static_cast<uint64_t>(id), true);
  if (found >= 0) {
    return store_error(&h, ErrorCode::already_exists,
                       "insert: the table already has a row with id %lld \xE2\x80\x94 an id names one row (leave id "
                       "out to number the row, or use insert/upsert to update it)",
                       static_cast<long long>(id));
  }
  if (found != -static_cast<int64_t>(ErrorCode::not_found)) return static_cast<int32_t>(found);
  // The look-up's not-found is cleared from the handle, because the insert goes on and its later
  // steps read last_error.
  h.last_error = 0;
  h.message[0] = 0;
  return 1;
}

int32_t insert_literal_chunk(DatabaseHandle& h, Statement& statement, InsertRun& run) {
  // Read again by its number at each chunk, since the pointer from the chunk before may no longer
  // be valid.
  run.table = schema_table_by_id(h.database.schema, run.table_id);
  const InsertMode mode = static_cast<InsertMode>(statement.insert_mode);
  // Every row of the chunk is tested for repeats before any is written, so
  // that a refusal leaves nothing of the chunk behind (a caller's batch stays
  // usable when it is the first).
  for (uint32_t r = 0; run.repeat && run.table != nullptr && r < statement.row_count; ++r) {
    // The number shown counts over the whole statement from 1: with 1000 rows in earlier batches,
    // index 2 of this one is row 1003.
    const int32_t refused = insert_refuse_repeated_target(h, *run.table, statement.rows[r],
                                                          statement.rows_before_batch + r + 1, run.id_column,
                                                          &run.check, run.verb);
    if (refused < 0) return refused;
  }
  if (statement.row_count == 0) return 0;
  ChunkLinks links;
  // Frees the link arrays on every way out, including a failed preparation that had allocated only
  // some of them.
  struct LinksGuard {
    ChunkLinks* links;
    ~LinksGuard() { chunk_links_free(links); }
  } guard{&links};
  if (run.table != nullptr) {
    // Must come before the row loop: the loop fills in sources and replace, which this call
    // allocates when the chunk has links.
    const int32_t prepared = chunk_links_prepare(h, *run.table, run.id_column, statement, run.link_verb, &links);
    if (prepared < 0)
      return h.last_error != 0 ? prepared : report_engine_bug(&h, "zeq.c_api_query.link_prepare", __LINE__);
  }
  // Plain new rows of a transaction take the bulk road, which lands each
  // one where and as the one-row road would, sharing the table's plans
  // across the chunk; rows that meet links or conflict rules keep the
  // one-row road. The builder stays locked across the run, as the bulk road
  // asks, and its hold of the handle is given back before every look-up.
  std::unique_lock<std::recursive_mutex> builder(h.batch.builder_lock, std::defer_lock);
  BulkRows bulk;
  // Declared after the builder lock and therefore destroyed before it, so the bulk run is paused
  // while the lock is still held.
  struct BulkRelease {
    BulkRows* bulk;
    ~BulkRelease() { bulk_rows_pause(*bulk); }
  } release{&bulk};
  bool bulk_on = false;
  // The bulk road reads the table's whole row map; a few rows need only
  // its tail, which the one-row road reads.
  constexpr uint32_t kBulkRoadRows = 64;
  // The bulk road needs all of these at once: a known table, plain insert mode, no links, an open
  // transaction and at least 64 rows. A chunk of 63 rows goes row by row.
  if (run.table != nullptr && mode == InsertMode::insert && links.count == 0 && h.write.txn.open != 0 &&
      statement.row_count >= kBulkRoadRows) {
    builder.lock();
    // When the bulk road declines the table, bulk_on stays false and the loop below uses the
    // one-row road instead.
    bulk_on = bulk_rows_begin(bulk, h, run.name);
  }
  for (uint32_t r = 0; r < statement.row_count; ++r) {
    const InsertRow& row = statement.rows[r];
    // For upsert and ignore-duplicates, first find the existing row this one meets, by id and then
    // by unique keys; met stays -1 when there is none.
    if (run.table != nullptr && mode != InsertMode::insert) {
      int64_t met = -1;
      const StatementItem* item = id_item(row, run.id_column);
      const Value* v = item != nullptr ? literal_of(*item) : nullptr;
      int64_t id = 0;
      // Ids below 1 are not looked up; if the row turns out to be new, set_item_cell refuses them
      // with the range message.
      if (v != nullptr && whole_value(*v, &id) && id >= 1) {
        const int64_t found = find_row_by_id_impl(h, run.name, static_cast<uint64_t>(id), true);
        if (found >= 0) {
          met = found;
        } else if (found != -static_cast<int64_t>(ErrorCode::not_found)) {
          // The lookup records nothing of its own.
          return store_error(&h, static_cast<ErrorCode>(-found), "%s: the row of id %lld could not be looked up",
                             run.verb, static_cast<long long>(id));
        }
        // Clears the error that a look-up without a match leaves behind, so that it is not read as
        // a failure of this row.
        h.last_error = 0;
        h.message[0] = 0;
      }
      // A new id may still meet a row through a unique key: that row is the
      // conflict too, as INSERT OR IGNORE and ON CONFLICT see it.
      if (met < 0) {
        uint64_t found = 0;
        const int32_t conflict = conflict_find_by_unique(h, *run.table, row, &found);
        if (conflict < 0) return conflict;
        if (conflict == 1) met = static_cast<int64_t>(found);
      }
      if (met >= 0) {
        // The row is neither counted nor collected, and its source stays kNoLinkSource, so its
        // links are dropped as well.
        if (mode == InsertMode::ignore_duplicates) continue;
        const int32_t updated = upsert_update_row(h, *run.table, row, run.id_column, static_cast<uint64_t>(met));
        if (updated < 0) return updated;
        // Counted even when the row gave nothing to change besides its id or links.
        ++run.affected;
        if (links.count > 0) {
          // The pairs belong to the existing row, and replace tells the link step to remove that
          // row's old pairs first.
          links.sources[r] = static_cast<uint64_t>(met);
          links.replace[r] = 1;
        }
        if (run.collect && !append_u64(&run.rows, &run.row_count, &run.row_capacity, static_cast<uint64_t>(met))) {
          return store_error(&h, ErrorCode::out_of_memory, "%s", "");
        }
        continue;
      }
    }
    int32_t tested = 0;
    if (run.table != nullptr) {
      // check_auto_id looks up rows, so the bulk run gives back its hold on the handle first.
      if (bulk_on && run.table->id_rule == kIdRuleAuto) bulk_rows_pause(bulk);
      tested = check_auto_id(h, run, row);
      if (tested < 0) return tested;
    }
    Status begun = bulk_on ? bulk_row_create(bulk) : row_create_impl(h, run.name);
    if (!begun.ok()) {
      // A code already recorded keeps its message; otherwise the bare code is stored, so that the
      // handle and the return value agree.
      if (h.last_error != static_cast<int32_t>(begun.code)) store_error(&h, begun.code, "%s", "");
      return -static_cast<int32_t>(begun.code);
    }
    // Starting a row may have moved the schema's records, so the table is fetched again before its
    // columns are read.
    run.table = schema_table_by_id(h.database.schema, run.table_id);
    if (run.table == nullptr) return report_engine_bug(&h, kChunkName, __LINE__);
    for (uint16_t i = 0; i < row.count; ++i) {
      const int32_t set = set_item_cell(h, *run.table, run.id_column, row.items[i]);
      if (set < 0) {
        // The half-filled row is discarded, or its cells would remain in the shared builder.
        builder_free_cells(h);
        return set;
      }
    }
    // Set for every row, not only tested ones, so that a mark from the row before does not carry
    // over.
    h.batch.builder.id_tested = tested == 1 ? 1 : 0;
    Outcome<uint64_t> written = bulk_on ? bulk_insert_row(bulk) : insert_row_impl(h);
    if (!written.status.ok()) {
      // A failed write without a recorded error breaks the rule that the handle explains each
      // failure, and is reported as an engine fault.
      if (h.last_error == 0) return report_engine_bug(&h, kChunkName, __LINE__);
      return -h.last_error;
    }
    ++run.affected;
    // The new row's number is what the link step uses as the source of its pairs.
    if (links.count > 0) links.sources[r] = written.value;
    if (run.collect && !append_u64(&run.rows, &run.row_count, &run.row_capacity, written.value)) {
      return store_error(&h, ErrorCode::out_of_memory, "%s", "");
    }
  }
  // Pairs come after all rows of the chunk. The table is read again because the inserts above may
  // have moved it.
  if (links.count == 0) return 0;
  run.table = schema_table_by_id(h.database.schema, run.table_id);
  if (run.table == nullptr) return report_engine_bug(&h, kChunkName, __LINE__);
  const int32_t linked = chunk_links_apply(h, *run.table, links, &run.deferred);
  if (linked < 0) return h.last_error != 0 ? linked : report_engine_bug(&h, kChunkName, __LINE__);
  return 0;
}

}  // namespace

int32_t dsl_id_out_of_range(DatabaseHandle* handle, const char* verb, long long value) {
  // The message needs a valid handle; without one the caller still receives the code.
  if (handle_valid(handle)) {
    store_error(handle, ErrorCode::invalid_argument,
                "%s: an id is a whole number from 1 to %lld (2^53 - 1) \xE2\x80\x94 %lld is not (reference \xC2\xA7"
                "3.2)",
                verb, static_cast<long long>(kMaxStatementId), value);
  }
  return -static_cast<int32_t>(ErrorCode::invalid_argument);
}

int32_t report_value_not_fit(DatabaseHandle& h, const TableRecord& table, int32_t column, ValueKind kind,
                             const char* verb, uint64_t text_length) {
  // A lack of memory already recorded by a setter must not be relabelled as a type mismatch.
  if (h.last_error == static_cast<int32_t>(ErrorCode::out_of_memory)) {
    return -static_cast<int32_t>(ErrorCode::out_of_memory);
  }
  // The column may be out of range here, so its name is read only when known and shown as "?"
  // otherwise.
  const bool known = column >= 0 && column < table.column_count;
  const char* name = known ? table.columns[column].name : "?";
  const int n = known ? name_length(name) : 1;
  // Over-long text has the right type, so it gets a message about its length instead of advice to
  // convert it.
  if (kind == ValueKind::text && text_length > kTextMaxBytes && known && is_text_code(table.columns[column].type)) {
    return store_error(&h, ErrorCode::type_mismatch,
                       "%s: the value for column \"%.*s\" is %u bytes, over the 1024-byte text limit (longer content "
                       "belongs in a blob column)",
                       verb, n, name, static_cast<uint32_t>(text_length));
  }
  return store_error(&h, ErrorCode::type_mismatch,
                     "%s: a %s value does not fit column \"%.*s\" \xE2\x80\x94 convert it explicitly (to-number / "
                     "to-date / to-datetime) or fix the literal",
                     verb, kind_name(kind), n, name);
}

// Writes a short form of a value for error messages and returns its length without the closing
// zero. Kinds without a case of their own show as their name in angle brackets.
uint32_t format_value_for_message(const Value& v, char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  int n = 0;
  switch (v.kind) {
    case ValueKind::row_id: n = std::snprintf(buffer, capacity, "%lld", static_cast<long long>(v.payload)); break;
    case ValueKind::number: {
      char text[kDecimal64TextCapacity];
      const Decimal64 d = v.payload;
      const uint32_t length = decimal64_format(&d, text, sizeof text);
      // A number that cannot be formatted, or needs 64 characters or more, is shown as a
      // placeholder.
      n = length == 0 || length >= 64 ? std::snprintf(buffer, capacity, "%s", "<number>")
                                      : std::snprintf(buffer, capacity, "%s", text);
      break;
    }
    case ValueKind::boolean: n = std::snprintf(buffer, capacity, "%s", v.payload != 0 ? "true" : "false"); break;
    case ValueKind::text: {
      const int length = static_cast<int>(v.payload);
      // Text beyond 40 bytes is cut and marked: a 50-byte value shows its first 40 bytes and an
      // ellipsis within the quotes.
      n = length > 40 ? std::snprintf(buffer, capacity, "\"%.*s\xE2\x80\xA6\"", 40, value_bytes(v))
                      : std::snprintf(buffer, capacity, "\"%.*s\"", length, value_bytes(v));
      break;
    }
    default: n = std::snprintf(buffer, capacity, "<%s>", kind_name(v.kind)); break;
  }
  if (n < 0) return 0;
  // snprintf answers the length it wanted, not what it wrote. With a capacity of 32 and a wanted
  // length of 45, 31 characters are in the buffer.
  return static_cast<uint32_t>(n) < capacity ? static_cast<uint32_t>(n) : capacity - 1;
}

// Writes a value in its column's cell layout for key comparison, and answers false when kind or
// range do not match. It is stricter than set_item_cell: a plain datetime is not widened for a
// millisecond column. Callers treat false as "no value to test", not as an error. The cell must be
// large enough for the widest layout.
bool encode_value_cell(uint8_t type, const Value& v, uint8_t* cell) {
  switch (type) {
    case 1: {  // number
      uint64_t bits = 0;
      if (v.kind == ValueKind::row_id) {
        // Whole literals are turned into the same decimal form that set_item_cell stores, so both
        // spellings of a number use one layout.
        bits = v.payload == 0 ? kDecimal64Zero : decimal64_from_parts(0, v.payload, 0);
      } else if (v.kind == ValueKind::number) {
        bits = v.payload;
      } else {
        return false;
      }
      store_u64_le(8, cell, 0, bits);
      return true;
    }
    case 3:
      if (v.kind != ValueKind::boolean) return false;
      cell[0] = v.payload != 0 ? 1 : 0;
      return true;
    case 4:
    case 5:
    case 6:
    case 7: {
      if (v.kind != ValueKind::text || v.payload > kTextMaxBytes) return false;
      const uint32_t length = static_cast<uint32_t>(v.payload);
      // Starts at the tier of the column's own type and moves up until the length fits or the last
      // tier is reached, so long text takes a wider cell.
      uint32_t tier = type - 4u;
      while (tier < kTextMaxTier && length > kTextTierCapacity[tier]) ++tier;
      // The whole cell is zeroed first, leaving no old bytes behind the text. The layout is a
      // 2-byte length followed by the bytes.
      std::memset(cell, 0, kTextTierCellWidth[tier]);
      store_u16_le(2, cell, 0, static_cast<uint16_t>(length));
      if (length > 0) std::memcpy(cell + 2, value_bytes(v), length);
      return true;
    }
    case 8:
      if (v.kind != ValueKind::date) return false;
      store_u32_le(4, cell, 0, static_cast<uint32_t>(v.payload));
      return true;
    case 9: {
      if (v.kind != ValueKind::time) return false;
      const uint32_t hour = v.payload & 0xFF, minute = (v.payload >> 8) & 0xFF, second = (v.payload >> 16) & 0xFF;
      // Out-of-range parts are refused, so the cell holds times from 00:00:00 to 23:59:59 only.
      if (hour >= 24 || minute >= 60 || second >= 60) return false;
      cell[0] = static_cast<uint8_t>(hour);
      cell[1] = static_cast<uint8_t>(minute);
      cell[2] = static_cast<uint8_t>(second);
      return true;
    }
    case 10:
    case 11:
    case 12: {
      const ValueKind want = type == 10   ? ValueKind::datetime
                             : type == 11 ? ValueKind::datetime_ms
                                          : ValueKind::datetime_ns;
      if (v.kind != want) return false;
      // The low 32 bits of the payload are the date; hour, minute and second follow from bits 32,
      // 40 and 48, one byte each.
      const uint32_t hour = (v.payload >> 32) & 0xFF, minute = (v.payload >> 40) & 0xFF,
                     second = (v.payload >> 48) & 0xFF;
      if (hour >= 24 || minute >= 60 || second >= 60) return false;
      store_u32_le(4, cell, 0, static_cast<uint32_t>(v.payload));
      cell[4] = static_cast<uint8_t>(hour);
      cell[5] = static_cast<uint8_t>(minute);
      cell[6] = static_cast<uint8_t>(second);
      if (type == 11) {
        // The fraction comes from data, not payload. The cell is then 4 date bytes, 3 time bytes
        // and 2 for milliseconds, 9 in all; the nanosecond form below uses 4 for the fraction and
        // has 11.
        if ((v.data & 0xFFFF) >= 1000) return false;
        store_u16_le(9, cell, 7, static_cast<uint16_t>(v.data));
      } else if (type == 12) {
        if ((v.data & 0xFFFFFFFFu) > 999999999u) return false;
        store_u32_le(11, cell, 7, static_cast<uint32_t>(v.data));
      }
      return true;
    }
    case 13:
      if (v.kind != ValueKind::geo_point) return false;
      store_u64_le(16, cell, 0, v.payload);
      store_u64_le(16, cell, 8, v.data);
      return true;
    default: return false;
  }
}

// Builds the sets that remember keys across the whole statement: one per unique column, one for
// ids and one for the unique group. On failure it frees everything, records out of memory and
// returns false, so the caller has nothing to clean up.
bool repeat_check_prepare(DatabaseHandle& h, RepeatCheck* check, const TableRecord& table, int32_t id_column) {
  *check = RepeatCheck{};
  const uint16_t n = table.column_count;
  check->column_count = n;
  // The extra byte on each request keeps it above zero even for a table without columns.
  check->column_sets = static_cast<UniqueKeySet*>(mem_alloc(uint64_t{n} * sizeof(UniqueKeySet) + 1));
  check->started = static_cast<uint8_t*>(mem_alloc(uint64_t{n} + 1));
  check->cells = static_cast<uint8_t*>(mem_alloc(uint64_t{n} * kValueCellBytes + 1));
  check->presence = static_cast<uint8_t*>(mem_alloc(uint64_t{n} + 1));
  bool ok = check->column_sets != nullptr && check->started != nullptr && check->cells != nullptr &&
            check->presence != nullptr;
  // Set up whatever was allocated, so that a refusal of a later array frees
  // no unset set.
  if (check->column_sets != nullptr) {
    for (uint16_t c = 0; c < n; ++c) new (&check->column_sets[c]) UniqueKeySet{};
  }
  // The flags must be zero before the loop below, since the cleanup frees exactly those sets whose
  // flag is set.
  if (check->started != nullptr) std::memset(check->started, 0, n);
  for (uint16_t c = 0; ok && c < n; ++c) {
    const ColumnRecord& column = table.columns[c];
    // Ids have a set of their own, and columns that are not unique or whose type cannot form a key
    // need none.
    if (c == id_column || (column.flags & kColumnFlagUnique) == 0 || !keyable_type(column.type)) continue;
    ok = unique_set_init(&check->column_sets[c], 64);
    check->started[c] = ok ? 1 : 0;
    check->any_column = check->any_column || ok;
  }
  // The inner assignment records whether the set was started, which the cleanup needs as much as
  // the overall result.
  if (ok && id_column >= 0) ok = check->ids_started = unique_set_init(&check->ids, 64);
  if (ok && table.unique_group != 0) {
    ok = check->group_started = unique_set_init(&check->group, 64);
    if (ok) {
      check->group_key = static_cast<uint8_t*>(mem_alloc(kGroupKeyBytes));
      ok = check->group_key != nullptr;
    }
  }
  if (!ok) {
    if (check->column_sets == nullptr) check->column_count = 0;
    repeat_check_free(check);
    store_error(&h, ErrorCode::out_of_memory, "%s", "");
  }
  return ok;
}

void repeat_check_free(RepeatCheck* check) {
  if (check == nullptr) return;
  for (uint16_t c = 0; check->column_sets != nullptr && check->started != nullptr && c < check->column_count; ++c) {
    // Only started sets are freed; the others hold nothing but their initial state.
    if (check->started[c] != 0) unique_set_free(&check->column_sets[c]);
  }
  mem_free(check->column_sets);
  mem_free(check->started);
  mem_free(check->cells);
  mem_free(check->presence);
  mem_free(check->group_key);
  if (check->ids_started) unique_set_free(&check->ids);
  if (check->group_started) unique_set_free(&check->group);
  *check = RepeatCheck{};
}

// Tests one row against all rows seen before it, by id, by each unique column and by the unique
// group, and adds its keys in the same step. The call therefore has to run exactly once per row,
// in statement order. It compares rows of the statement with each other and does not look into the
// table.
int32_t insert_refuse_repeated_target(DatabaseHandle& h, const TableRecord& table, const InsertRow& row,
                                      uint32_t number, int32_t id_column, RepeatCheck* check, const char* verb) {
  auto refuse_column = [&](uint16_t column, const char* shown) {
    return store_error(&h, ErrorCode::already_exists, "%s: row %u repeats column \"%.*s\" = %s %s", verb, number,
                       name_length(table.columns[column].name), table.columns[column].name, shown, kRepeatTail);
  };
  const StatementItem* id = id_item(row, id_column);
  const Value* id_value = id != nullptr ? literal_of(*id) : nullptr;
  int64_t whole = 0;
  if (check->ids_started && id_value != nullptr && whole_value(*id_value, &whole)) {
    uint8_t bytes[8];
    store_u64_le(8, bytes, 0, static_cast<uint64_t>(whole));
    // The insertion is the test: negative means out of memory, 0 means the key was already there.
    // Both forms of a whole id give the same 8 bytes, so they meet as one key.
    const int inserted = unique_set_insert(&check->ids, UniqueKey{bytes, 8});
    if (inserted < 0) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
    if (inserted == 0) {
      char shown[32];
      std::snprintf(shown, sizeof shown, "%lld", static_cast<long long>(whole));
      return refuse_column(static_cast<uint16_t>(id_column), shown);
    }
  }
  // With no unique column and no group there is nothing beyond the id to test, and the cells need
  // not be built.
  if (!check->group_started && !check->any_column) return 0;
  const uint16_t n = check->column_count;
  // Presence per column is 2 for not given, 1 for none and 0 for a value in its cell. A value that
  // cannot be encoded stays at 2 and is left out of the test.
  std::memset(check->presence, 2, n);
  const Value* literals[kMaxColumns] = {};
  for (uint16_t i = 0; i < row.count; ++i) {
    const int32_t c = row.items[i].column;
    const Value* v = literal_of(row.items[i]);
    if (c < 0 || c >= n || v == nullptr) continue;
    literals[c] = v;
    if (v->kind == ValueKind::none) {
      check->presence[c] = 1;
    } else if (encode_value_cell(table.columns[c].type, *v, check->cells + uint64_t{kValueCellBytes} * c)) {
      check->presence[c] = 0;
    }
  }
  uint8_t scratch[kUniqueKeyBufferBytes];
  for (uint16_t c = 0; c < n; ++c) {
    // Only real values can repeat: two rows that both give none for a unique column do not clash.
    if (check->started[c] == 0 || check->presence[c] != 0) continue;
    const ColumnRecord& column = table.columns[c];
    // The key is built from the column's type and its exact flag, so repeats are judged by that
    // column's own rule of equality.
    const UniqueKey key = make_unique_key(column.type, (column.flags & kColumnFlagExact) != 0,
                                          check->cells + uint64_t{kValueCellBytes} * c, kValueCellBytes, scratch);
    const int inserted = unique_set_insert(&check->column_sets[c], key);
    if (inserted < 0) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
    if (inserted == 0) {
      char shown[64];
      if (literals[c] != nullptr) {
        format_value_for_message(*literals[c], shown, sizeof shown);
      } else {
        std::snprintf(shown, sizeof shown, "%lld", static_cast<long long>(whole));
      }
      return refuse_column(c, shown);
    }
  }
  if (!check->group_started) return 0;
  uint32_t used = 0;
  // unique_group is a bit mask with bit c for column c, which is why the walk stops at 64. A mask
  // of 5 names columns 0 and 2.
  for (uint16_t c = 0; c < n && c < 64; ++c) {
    if (((table.unique_group >> c) & 1) == 0) continue;
    if (check->presence[c] != 0) return 0;  // a row without every member is not tested
    const ColumnRecord& column = table.columns[c];
    const UniqueKey key = make_unique_key(column.type, (column.flags & kColumnFlagExact) != 0,
                                          check->cells + uint64_t{kValueCellBytes} * c, kValueCellBytes, scratch);
    // The extra 1 is the zero byte placed before each member's key. Members with keys of 8 and 3
    // bytes fill 1 + 8 + 1 + 3 = 13 bytes.
    if (used + 1 + key.length > kGroupKeyBytes) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
    check->group_key[used++] = 0;
    std::memcpy(check->group_key + used, key.data, key.length);
    used += key.length;
  }
  const int inserted = unique_set_insert(&check->group, UniqueKey{check->group_key, used});
  if (inserted < 0) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
  if (inserted == 0) {
    char names[130] = {};
    size_t at = 0;
    // Lists the member columns separated by spaces; a list too long for the buffer is cut at its
    // end.
    for (uint16_t c = 0; c < n && c < 64; ++c) {
      if (((table.unique_group >> c) & 1) == 0) continue;
      const int written = std::snprintf(names + at, sizeof names - at, "%s%.*s", at == 0 ? "" : " ",
                                        name_length(table.columns[c].name), table.columns[c].name);
      if (written < 0 || at + static_cast<size_t>(written) >= sizeof names) break;
      at += static_cast<size_t>(written);
    }
    return store_error(&h, ErrorCode::already_exists, "%s: row %u repeats the unique group [%s] %s", verb, number,
                       names, kRepeatTail);
  }
  return 0;
}

// Looks in the table for a row that shares a unique value or the unique group with this one.
// Returns 1 with its number, 0 for none, or a negated code; row_number is written only for 1.
int32_t conflict_find_by_unique(DatabaseHandle& h, const TableRecord& table, const InsertRow& row,
                                uint64_t* row_number) {
  TableRowMap* rowmap = cached_table_rowmap(h, table.id);
  if (rowmap == nullptr) {
    Outcome<TableRowMap*> loaded = database_rowmap(h.database, table.id);
    if (!loaded.status.ok() || loaded.value == nullptr) return 0;
    rowmap = loaded.value;
  }
  const uint16_t n = table.column_count;
  uint8_t* cells = static_cast<uint8_t*>(mem_alloc(uint64_t{n} * kValueCellBytes + 1));
  if (cells == nullptr) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
  const uint8_t* values[kMaxColumns] = {};
  uint8_t states[kMaxColumns];
  // The same marks as in the repeat test: 2 for not given, 1 for none, 0 for a value. Only values
  // marked 0 get a pointer to their cell.
  std::memset(states, 2, sizeof states);
  for (uint16_t i = 0; i < row.count; ++i) {
    const int32_t c = row.items[i].column;
    const Value* v = literal_of(row.items[i]);
    if (c < 0 || c >= n || v == nullptr) continue;
    if (v->kind == ValueKind::none) {
      states[c] = 1;
    } else if (encode_value_cell(table.columns[c].type, *v, cells + uint64_t{kValueCellBytes} * c)) {
      states[c] = 0;
      values[c] = cells + uint64_t{kValueCellBytes} * c;
    }
  }
  const TableContext context{&h.database.file, &h.database.catalog, &h.database.schema, rowmap};
  PageSource pages;
  const PageSource* source = nullptr;
  // With an open transaction the look-ups read through its batch's pages, which lets them take
  // account of rows that earlier parts of the transaction wrote; otherwise source stays null.
  if (h.write.txn.open != 0) {
    pages = txn_batch_pages(h.write.txn);
    source = &pages;
  }
  int32_t answer = 0;
  bool have = false;
  uint64_t candidate = 0;
  if (table.unique_group != 0) {
    const PendingValues pending{values, states, n};
    const RowLookupResult found = find_by_unique_group(context, table.id, pending, source);
    if (!found.status.ok()) {
      answer = store_error(&h, found.status.code, "%s", "");
    } else if (found.found != 0) {
      have = true;
      candidate = found.row;
    }
  }
  // Goes on after a first match, because each further unique column must lead to the same row. An
  // error ends the loop.
  for (uint16_t c = 0; answer == 0 && c < n; ++c) {
    const ColumnRecord& column = table.columns[c];
    if ((column.flags & kColumnFlagUnique) == 0 || states[c] != 0 || !keyable_type(column.type)) continue;
    const RowLookupResult found = find_by_unique_value(context, table.id, c, values[c], source);
    if (!found.status.ok()) {
      answer = store_error(&h, found.status.code, "%s", "");
    } else if (found.found != 0) {
      if (!have) {
        have = true;
        // If one unique column meets row 3 and another meets row 8, no single row can be the
        // conflict, and the statement is refused instead of choosing one.
        candidate = found.row;
      } else if (found.row != candidate) {
        answer = store_error(&h, ErrorCode::invalid_value,
                             "upsert: the row matches DIFFERENT existing rows through different unique dimensions "
                             "\xE2\x80\x94 resolve the conflict explicitly (e.g. address the row by id)");
      }
    }
  }
  // All paths after the allocation lead here, and the values pointed into these cells until now.
  mem_free(cells);
  if (answer < 0) return answer;
  if (have) *row_number = candidate;
  return have ? 1 : 0;
}

// Updates the met row with the columns the new row gives; columns it does not name keep their
// values. A first pass refuses computed columns and counts, a second builds the patch list.
// Returns 1 on success.
int32_t upsert_update_row(DatabaseHandle& h, const TableRecord& table, const InsertRow& row, int32_t id_column,
                          uint64_t met_row) {
  uint32_t patches = 0;
  for (uint16_t i = 0; i < row.count; ++i) {
    const StatementItem& item = row.items[i];
    const int32_t c = item.column;
    // The id is left out because it stays that of the met row, also when the row was met through
    // another unique key.
    if (c == id_column || item.expression == nullptr || c < 0 || c >= table.column_count) continue;
    const ColumnRecord& column = table.columns[c];
    // Link columns hold no cell to patch; their pairs are replaced by the chunk's link step.
    if (column.type == code_of(ColumnType::link)) continue;
    if ((column.flags & kColumnFlagComputed) != 0) {
      return store_error(&h, ErrorCode::invalid_value,
                         "computed column '%.*s' is read-only (its value is derived, not stored)",
                         name_length(column.name), column.name);
    }
    ++patches;
  }
  // A row that gives only its id or links has met its target and is a success without any write.
  if (patches == 0) return 1;
  TableRowMap* rowmap = cached_table_rowmap(h, table.id);
  if (rowmap == nullptr) return report_engine_bug(&h, "zeq.c_api_query.upsert_update_row", __LINE__);
  // The met row may itself have been written earlier in this transaction, so its pending pages go
  // out before the update reads it.
  Status flushed = batch_flush_pages_of_rows(h.write.txn, *rowmap, &met_row, 1);
  if (!flushed.ok()) return store_error(&h, flushed.code, "%s", "");
  PatchItem items[kMaxPatchItems];
  uint32_t count = 0;
  for (uint16_t i = 0; i < row.count && count < kMaxPatchItems; ++i) {
    const StatementItem& item = row.items[i];
    const int32_t c = item.column;
    if (c == id_column || item.expression == nullptr || c < 0 || c >= table.column_count) continue;
    if (table.columns[c].type == code_of(ColumnType::link)) continue;
    // The patch borrows the expression, so the statement must stay alive until the update has run.
    items[count++] = PatchItem{static_cast<uint16_t>(c), item.expression};
  }
  uint64_t changed = 0;
  // Uniqueness is tested only when the handle's settings enforce it. The refusals below are turned
  // into messages that tell the user what to change.
  const Status updated = update_listed_rows(h.database, *rowmap, table.id, &met_row, 1, items, count,
                                            h.settings.unique_enforced != 0, &changed);
  if (updated.code == ErrorCode::already_exists) {
    return store_error(&h, updated.code, "%s",
                       "upsert: the updated values would violate a unique constraint (another row already holds "
                       "them)");
  }
  if (updated.code == ErrorCode::type_mismatch) {
    return store_error(&h, updated.code, "%s",
                       "upsert: an updated value does not fit its column \xE2\x80\x94 a wrong type (convert it "
                       "explicitly: to-number / to-date / to-datetime) or text over 1024 bytes (longer content "
                       "belongs in a blob column)");
  }
  if (updated.code == ErrorCode::blob_too_large) {
    return store_error(&h, updated.code, "%s", "upsert: an updated value is over the 8190-byte blob limit");
  }
  if (!updated.ok()) {
    // As in the link code, the thread's text is trusted only when it carries the same code as this
    // failure.
    const bool thread_text = thread_last_error().code == static_cast<uint32_t>(updated.code);
    return store_error(&h, updated.code, "%s", thread_text ? thread_last_error().message : "");
  }
  return 1;
}

// The caller passes the first batch already parsed and prepared. A null parser means that no more
// batches can follow. single tells that the text must end after this statement. Returns the number
// of affected rows, or a negated code.
int32_t exec_insert_literal_dsl(DatabaseHandle* handle, Statement* statement, char* out, uint32_t capacity,
                                Parser* parser, bool single) {
  if (!handle_valid(handle) || statement == nullptr) return store_error(handle, ErrorCode::invalid_argument, "%s", "");
  DatabaseHandle& h = *handle;
  InsertRun run;
  run.name = statement->target_name;
  run.collect = out != nullptr && capacity > 0;
  const InsertMode mode = static_cast<InsertMode>(statement->insert_mode);
  run.verb = mode == InsertMode::upsert              ? "insert/upsert"
             : mode == InsertMode::ignore_duplicates ? "insert/ignore-duplicates"
                                                     : "insert";
  run.link_verb = mode == InsertMode::upsert ? "insert/upsert" : "insert";
  const TableRecord* table = schema_table_by_name(h.database.schema, run.name);
  // An unknown name is not refused here; the table number stays 0 and the chunk goes on to row
  // creation with the name itself.
  if (table != nullptr) {
    if (table->kind != kTableKindOrdinary) return store_error(handle, ErrorCode::invalid_argument, "%s", "");
    run.table = table;
    run.table_id = table->id;
    run.id_column = id_column_of(*table);
  }
  // A statement of one row cannot repeat itself. More rows, or batches still to come, need the
  // check, and only in the two conflict modes.
  if (table != nullptr && mode != InsertMode::insert && (statement->row_count > 1 || statement->more_rows)) {
    if (!repeat_check_prepare(h, &run.check, *table, run.id_column)) return -h.last_error;
    run.repeat = true;
  }
  const size_t text_length = parser != nullptr ? parser->lexer.size : 0;
  const char* text = parser != nullptr ? parser->lexer.text : nullptr;
  // Records that further text was consumed after the first batch, since the checks on what follows
  // the statement then have to be made here.
  bool chunked = false;
  int32_t result = insert_literal_chunk(h, *statement, run);
  while (result == 0 && parser != nullptr && statement->more_rows) {
    chunked = true;
    if (!parse_next_insert_batch(parser, statement)) {
      // Without an error set, the end of the batches is simply the end of the loop, and the result
      // stays 0.
      if (parser->error_set) {
        const ErrorCode code = parser->error_code != ErrorCode::none ? parser->error_code : ErrorCode::internal_error;
        h.last_error = static_cast<int32_t>(code);
        format_parse_error(h.message, sizeof h.message, "parse error", parser, text, text_length);
        result = -static_cast<int32_t>(code);
      }
      break;
    }
    ResolveResult resolved;
    // Each new batch overwrites the same statement, so it has to be resolved and prepared like the
    // first one before its rows can be used.
    const int32_t prepared = prepare_resolved_statement(&h, statement, &resolved);
    if (prepared < 0) {
      format_resolve_error(h.message, sizeof h.message, "resolve error", resolved);
      // prepared is negative here: the handle keeps the positive code and the return value the
      // negated one.
      h.last_error = -prepared;
      result = prepared;
      break;
    }
    result = insert_literal_chunk(h, *statement, run);
  }
  if (result == 0 && !single && parser != nullptr && chunked && !check_statement_line_end(parser, statement)) {
    // In a program the line end of a streamed insert is known only now.
    const ErrorCode code = parser->error_code != ErrorCode::none ? parser->error_code : ErrorCode::internal_error;
    h.last_error = static_cast<int32_t>(code);
    format_parse_error(h.message, sizeof h.message, "parse error", parser, text, text_length);
    result = -static_cast<int32_t>(code);
  }
  // For a lone statement only line breaks may follow. With streamed batches the parser reaches
  // that point only after the last rows have been handled.
  if (result == 0 && single && parser != nullptr && chunked) {
    skip_newlines(parser);
    if (parser->current.kind != LexTokenKind::end) {
      h.last_error = static_cast<int32_t>(ErrorCode::invalid_argument);
      std::snprintf(h.message, sizeof h.message,
                    "%s: unexpected trailing input at line %u col %u (a multi-statement program belongs to "
                    "zeq_dsl_exec_all)",
                    "parse error", parser->current.start_line, parser->current.start_column);
      append_expected_tokens(h.message, sizeof h.message, text, text_length, parser->current.start_offset);
      result = -static_cast<int32_t>(ErrorCode::invalid_argument);
    }
  }
  // Runs once all chunks are in, so a link in the first chunk may point at a row of the last. The
  // table is fetched again because the chunks may have moved it.
  if (result == 0 && run.deferred.count > 0) {
    const TableRecord* written = schema_table_by_id(h.database.schema, run.table_id);
    result = written == nullptr ? report_engine_bug(&h, kBodyName, __LINE__)
                                : deferred_links_apply(h, *written, run.deferred, run.link_verb);
  }
  if (result == 0 && run.collect && run.table_id != 0) {
    // Rendering is an extra: its outcome is ignored and last_error restored, so a result that
    // cannot be shown does not fail an insert already done.
    const int32_t saved = h.last_error;
    (void)render_rows(&h, run.table_id, run.rows, run.row_count, out, capacity);
    h.last_error = saved;
  }
  const uint32_t affected = run.affected;
  // A single release point for every outcome that reaches the end, so the steps above set result
  // instead of returning.
  free_insert_run(run);
  if (result < 0) return h.last_error != 0 ? result : report_engine_bug(&h, kBodyName, __LINE__);
  h.last_error = 0;
  // The count is unsigned and the answer signed, so it is capped at INT32_MAX; a larger number
  // would otherwise look like an error code.
  return static_cast<int32_t>(affected > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : affected);
}

}  // namespace zeq
