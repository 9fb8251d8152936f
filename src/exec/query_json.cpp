/*
 * Writes a query's result as a single JSON object into the caller's buffer. query_json_text_work
 * takes the read lock, opens the text as a cursor, hands it to query_json_from_cursor and closes
 * it. The document is written front to back in one pass, so the row loop gathers Observation
 * records and counts that are printed after the rows. A failed row or run empties the buffer and
 * gives a code instead of a partial document.
 */
#include "exec/query_json.h"

#include <cstring>

#include "core/json_writer.h"
#include "core/thread_scratch.h"
#include "exec/cursor_open.h"
#include "exec/diff_colors.h"
#include "exec/statement_errors.h"
#include "handle/handle_lock.h"
#include "handle/handle_settings.h"
#include "query/json_cells.h"

namespace zeq {

const char kJsonConventions[] =
    "{\"null\":\"none - explicitly stored nothing (intentional)\","
    "\"{}\":\"empty - blank cell nobody filled, in ANY column type (\\\"\\\" is a text value)\","
    "\"NaN/Infinity/-Infinity\":\"non-finite numbers as quoted strings (proto3 JSON mapping)\","
    "\"quoted number\":\"a number a binary double cannot hold exactly (16 significant digits) is a quoted decimal "
    "string\","
    "\"base16\":\"blob bytes as lower-case hex, two digits a byte\","
    "\"date-time\":\"RFC 3339 shape: the clock of the database time zone with its offset, no offset = UTC\","
    "\"geojson\":\"coordinates are [lon, lat]\","
    "\"observed\":\"per-column facts over the rows in this response only\"}";

namespace {

constexpr uint32_t kObservedColumns = 128;

// Tallied per column while rows are written. kind is that of the first real value and has a
// meaning once seen is 1; mixed is set when a later value has another kind.
struct Observation {
  uint64_t nones = 0;
  uint64_t empties = 0;
  ValueKind kind = ValueKind::none;
  uint8_t seen = 0;
  uint8_t mixed = 0;
};

void key(JsonWriter& w, const char* name) { json_write_key(w, name, std::strlen(name)); }

// A diff stage nearer the source than any reduce stage, giving status columns.
bool pipeline_has_diff(const ExprNode* node) {
  int found = 0;  // 1 diff, 2 reduce: the one nearest the source wins
  // The walk goes from the last stage towards the source, and later hits overwrite earlier ones: a
  // reduce after a diff ends at 1, a diff after a reduce at 2, which answers false. A two_source
  // node with append set is no diff here.
  for (const ExprNode* n = node; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::reduce) found = 2;
    if (n->kind == NodeKind::two_source && n->two_source != nullptr && n->two_source->append == 0) found = 1;
  }
  return found == 1;
}

// The columns' names for the diff colours: per thread, off the stack.
struct DiffHeaders {
  char headers[kMaxResultColumns][kDiffHeaderBytes];
};

}  // namespace

JsonDocument query_json_from_cursor(ResultCursor* c, int64_t max_rows, int32_t max_text, char* buffer,
                                    uint32_t capacity) {
  JsonDocument out;
  if (c == nullptr || buffer == nullptr || capacity < 2) {
    out.code = ErrorCode::invalid_argument;
    return out;
  }
  buffer[0] = '\0';
  JsonWriter w;
  json_writer_init_for_buffer(w, buffer, capacity);
  const uint32_t count = c->column_count;
  bool link[kMaxResultColumns] = {};
  bool computed[kMaxResultColumns] = {};
  int32_t decimals[kMaxResultColumns] = {};
  DiffHeaders* scratch = thread_scratch<DiffHeaders>();
  if (scratch == nullptr) {
    out.code = ErrorCode::out_of_memory;
    return out;
  }
  char(*headers)[kDiffHeaderBytes] = scratch->headers;
  json_begin_object(w);
  key(w, "columns");
  json_begin_array(w);
  for (uint32_t i = 0; i < count; ++i) {
    char name[256];
    if (result_column_name_impl(c, static_cast<int32_t>(i), name, sizeof(name)) < 0) name[0] = '\0';
    std::memcpy(headers[i], name, kDiffHeaderBytes - 1);
    headers[i][kDiffHeaderBytes - 1] = '\0';
    const int32_t type = result_column_type_impl(c, static_cast<int32_t>(i));
    link[i] = type == 0;
    computed[i] = type == static_cast<int32_t>(kComputedTypeCode);
    decimals[i] = cursor_column_decimals(c, static_cast<int32_t>(i));
    json_begin_object(w);
    key(w, "name");
    json_write_string(w, name, std::strlen(name));
    // A column whose type comes back negative keeps its name and gets no type.
    if (type >= 0) json_column_type(w, static_cast<uint32_t>(type));
    json_end_object(w);
  }
  json_end_array(w);
  Observation seen[kMaxResultColumns];
  uint64_t returned = 0;
  uint64_t cut = 0;
  // step outlives the loop: 1 means the row limit stopped it, 0 that the rows ended, and below 0
  // it is a negated error code.
  int32_t step = 0;
  key(w, "rows");
  json_begin_array(w);
  while (max_rows <= 0 || returned < static_cast<uint64_t>(max_rows)) {
    step = result_next_impl(c);
    if (step != 1) break;
    json_begin_array(w);
    for (uint32_t i = 0; i < count; ++i) {
      const CursorSlot& s = c->slots[i];
      Observation& o = seen[i];
      // State 1, or state 0 with the kind none, counts as a stored none, and state 2 as empty.
      // Neither touches kind, so blanks do not make a column mixed.
      if (s.state == 1 || (s.state == 0 && s.value.kind == ValueKind::none)) {
        ++o.nones;
      } else if (s.state == 2) {
        ++o.empties;
      } else if (o.seen == 0) {
        o.seen = 1;
        o.kind = s.value.kind;
      } else if (o.kind != s.value.kind) {
        o.mixed = 1;
      }
      ResultCell cell;
      cell.state = s.state;
      cell.value = s.value;
      json_write_cell(w, cell, max_text, &cut, decimals[i], link[i]);
    }
    json_end_array(w);
    ++returned;
  }
  json_end_array(w);
  if (step < 0) {
    out.code = static_cast<ErrorCode>(-step);
    buffer[0] = '\0';
    return out;
  }
  uint64_t total = returned;
  // The limit stopped the loop, so rows may remain. A listing and a spool hold their count;
  // otherwise the run is drained, which uses up the cursor. With a limit of 2 and 5 rows, 3 more
  // are counted and total is 5; with exactly 2 rows total stays 2 and truncated is false.
  if (step == 1) {
    if (c->listing != 0) {
      total = c->listing_rows;
    } else if (c->spool != 0) {
      total = c->id_count;
    } else {
      uint64_t row = 0;
      while (query_run_next(c->run, &row)) ++total;
    }
  }
  // The counting loop stops on a plain false, so an error recorded by the run shows up here and
  // voids the rows already written.
  if (c->run != nullptr && c->run->error != 0) {
    out.code = static_cast<ErrorCode>(c->run->error);
    buffer[0] = '\0';
    return out;
  }
  key(w, "observed");
  json_begin_array(w);
  for (uint32_t i = 0; i < count && i < kObservedColumns; ++i) {
    json_begin_object(w);
    key(w, "nones");
    json_write_int(w, static_cast<int64_t>(seen[i].nones));
    key(w, "empties");
    json_write_int(w, static_cast<int64_t>(seen[i].empties));
    // A type is given for computed columns alone, and when the values seen share one kind. A
    // computed column of blanks, or of numbers mixed with texts, shows just its two counts.
    if (computed[i] && seen[i].seen != 0 && seen[i].mixed == 0) json_value_kind_type(w, seen[i].kind);
    json_end_object(w);
  }
  json_end_array(w);
  const ExprNode* pipeline = c->has_statement != 0 ? c->statement.pipeline : nullptr;
  if (c->listing == 0 && pipeline_has_diff(pipeline)) {
    char sheet[kDiffSheetBytes];
    const size_t n = diff_color_sheet(headers, count, sheet, sizeof(sheet), '.');
    key(w, "source");
    json_write_string(w, "diff", 4);
    key(w, "colors");
    json_write_string(w, sheet, n);
  }
  key(w, "conventions");
  // sizeof counts the closing NUL, which must not enter the document.
  json_write_raw(w, kJsonConventions, sizeof(kJsonConventions) - 1);
  key(w, "stats");
  json_begin_object(w);
  key(w, "rows_visited");
  json_write_int(w, static_cast<int64_t>(c->listing != 0 || c->run == nullptr ? returned : c->run->ctx.rows_visited));
  json_end_object(w);
  key(w, "returned");
  json_write_int(w, static_cast<int64_t>(returned));
  key(w, "total");
  json_write_int(w, static_cast<int64_t>(total));
  key(w, "truncated");
  json_write_bool(w, total > returned);
  key(w, "texts_truncated");
  json_write_int(w, static_cast<int64_t>(cut));
  json_end_object(w);
  out.code = json_finish_into_buffer(w, buffer, capacity);
  out.length = out.code == ErrorCode::none ? w.len : 0;
  // The counts are filled in on success alone, so a caller that gets an error sees zeros.
  if (out.code == ErrorCode::none) {
    out.returned = returned;
    out.total = total;
  }
  return out;
}

JsonDocument query_json_text_work(DatabaseHandle& h, const char* text, int32_t length, int64_t max_rows,
                                  int32_t max_text, char* buffer, uint32_t capacity) {
  JsonDocument out;
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  if (text == nullptr || buffer == nullptr || capacity < 2) {
    out.code = ErrorCode::invalid_argument;
    store_error(&h, out.code, nullptr);
    return out;
  }
  read_lock(&h);
  (void)op_begin(h);
  CursorOpened opened = cursor_open(h, text, length, true);
  if (opened.cursor == nullptr) {
    // A missing cursor must end in a code: the opener's own first, then the one in the handle, and
    // with neither the case is reported as an engine bug. Otherwise the caller would get none and
    // no document.
    ErrorCode code = opened.code;
    if (code == ErrorCode::none && h.last_error != 0) code = static_cast<ErrorCode>(h.last_error);
    if (code == ErrorCode::none) {
      code = static_cast<ErrorCode>(-report_engine_bug(&h, "zeq.c_api_exec.query_json_text_work", __LINE__));
    }
    out.code = code;
  } else {
    out = query_json_from_cursor(opened.cursor, max_rows, max_text, buffer, capacity);
    // The cursor is closed while the operation and the lock are still held; those two then end in
    // the reverse order of their start.
    result_close_impl(opened.cursor);
  }
  op_end(h);
  read_unlock(&h);
  if (out.code != ErrorCode::none) h.last_error = static_cast<int32_t>(out.code);
  return out;
}

}  // namespace zeq
