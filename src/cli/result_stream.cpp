#include "cli/result_stream.h"

#include <cstring>

#include "cli/json_view.h"
#include "cli/result_writers.h"
#include "cli/statement_bodies.h"

namespace zeq {
namespace {

constexpr int64_t kBufferTooSmall = 10009;
constexpr int64_t kOutOfMemory = 40002;
constexpr int64_t kInternalError = 90001;
constexpr uint64_t kFirstRowBytes = 64u << 10;
constexpr uint64_t kLastRowBytes = 1u << 30;
constexpr int32_t kMaxColumns = 64;

struct CursorGuard {
  ZeqResult* cursor;
  ~CursorGuard() { zeq_result_close(cursor); }
};

// One piece of the result (the columns' JSON or the current row's cells) into `buffer`,
// grown while it answers 10009; its length, or the negated code.
template <class Piece>
int64_t fill(GrownText* buffer, Piece piece) {
  uint64_t want = buffer->capacity < kFirstRowBytes ? kFirstRowBytes : buffer->capacity;
  for (;;) {
    if (!grow_text(buffer, want)) return -kOutOfMemory;
    const int64_t n = piece(buffer->data, static_cast<uint32_t>(buffer->capacity));
    if (n != -kBufferTooSmall || want >= kLastRowBytes) return n;
    want *= 2;
  }
}

// The piece as the writers take it: a JSON value spanning the whole text.
bool as_value(const GrownText& buffer, int64_t length, cli::JsonValue& value) {
  return cli::json_parse_document(static_cast<uint64_t>(length), buffer.data, value);
}

constexpr int32_t kNull = 1;
constexpr int32_t kBool = 2;
constexpr int32_t kNumber = 3;

bool needs_quotes(const char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '"' || c == ',') return true;
  }
  return false;
}

// The CSV and Markdown rules of the whole-document writers, applied to the
// cells as the engine's reader of the row's JSON would take them.
void csv_cell(OutputSink& out, const char* text, const ZeqCellText& cell) {
  if (cell.kind == kNull) return;
  const char* bytes = text + cell.offset;
  if (cell.kind == kBool || cell.kind == kNumber || !needs_quotes(bytes, cell.length)) {
    sink_write(out, bytes, cell.length);
    return;
  }
  sink_put(out, '"');
  for (uint32_t i = 0; i < cell.length; ++i) {
    if (bytes[i] == '"') sink_put(out, '"');
    sink_put(out, bytes[i]);
  }
  sink_put(out, '"');
}

void markdown_cell(OutputSink& out, const char* text, const ZeqCellText& cell) {
  if (cell.kind == kNull) return;
  const char* bytes = text + cell.offset;
  if (cell.kind == kBool || cell.kind == kNumber) {
    sink_write(out, bytes, cell.length);
    return;
  }
  for (uint32_t i = 0; i < cell.length; ++i) {
    const char c = bytes[i];
    if (c == '\n' || c == '\r') {
      sink_put(out, ' ');
    } else {
      if (c == '|') sink_put(out, '\\');
      sink_put(out, c);
    }
  }
}

void write_row(StreamForm form, OutputSink& out, const char* text, const ZeqCellText* cells, int32_t count) {
  if (form == StreamForm::csv) {
    for (int32_t i = 0; i < count; ++i) {
      if (i != 0) sink_put(out, ',');
      csv_cell(out, text, cells[i]);
    }
    sink_write(out, "\r\n", 2);
    return;
  }
  sink_put(out, '|');
  for (int32_t i = 0; i < count; ++i) {
    sink_put(out, ' ');
    markdown_cell(out, text, cells[i]);
    sink_write(out, " |", 2);
  }
  sink_put(out, '\n');
}

}  // namespace

StreamOutcome stream_result(ZeqDb* db, const char* text, uint32_t length, int32_t max_text, StreamForm form,
                            OutputSink& out) {
  StreamOutcome outcome;
  CursorGuard guard{zeq_dsl_open(db, text, static_cast<int32_t>(length))};
  if (guard.cursor == nullptr) {
    const int32_t code = zeq_last_error(db);
    outcome.code = code > 0 ? -static_cast<int64_t>(code) : -kInternalError;
    return outcome;
  }
  GrownText piece;
  GrownText scratch;
  cli::JsonValue value;
  const int64_t columns = fill(&piece, [&](char* data, uint32_t capacity) {
    return zeq_result_columns_json(guard.cursor, data, capacity);
  });
  if (columns < 0 || !as_value(piece, columns, value)) {
    outcome.code = columns < 0 ? columns : 0;
    outcome.unreadable = columns >= 0;
    return outcome;
  }
  if (form == StreamForm::csv) {
    write_csv_header(out, value, &scratch);
  } else {
    write_markdown_header(out, value, &scratch);
  }
  // The columns' forms hold for the cursor's life: read once, not per row.
  const int32_t count = zeq_result_column_count(guard.cursor);
  if (count <= 0 || count > kMaxColumns) {
    outcome.code = count < 0 ? count : -kInternalError;
    return outcome;
  }
  int32_t decimals[kMaxColumns] = {};
  int32_t types[kMaxColumns] = {};
  ZeqCellText cells[kMaxColumns] = {};
  for (int32_t i = 0; i < count; ++i) {
    if (zeq_result_column_decimals(guard.cursor, i, &decimals[i]) != 0) decimals[i] = -1;
    types[i] = zeq_result_column_type(guard.cursor, i);
  }
  for (;;) {
    const int32_t step = zeq_result_next(guard.cursor);
    if (step < 0) outcome.code = step;
    if (step <= 0) break;
    const int64_t row = fill(&piece, [&](char* data, uint32_t capacity) {
      return zeq_result_row_texts(guard.cursor, max_text, decimals, types, data, capacity, cells, count, nullptr);
    });
    if (row < 0) {
      outcome.code = row;
      break;
    }
    write_row(form, out, piece.data, cells, count);
    ++outcome.rows;
  }
  return outcome;
}

}  // namespace zeq
