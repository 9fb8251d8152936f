#include "cli/result_stream.h"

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

// One piece of the document (columns or the current row) into `buffer`,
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
  int32_t decimals[kMaxColumns] = {};
  int32_t types[kMaxColumns] = {};
  const bool forms = count > 0 && count <= kMaxColumns;
  for (int32_t i = 0; forms && i < count; ++i) {
    if (zeq_result_column_decimals(guard.cursor, i, &decimals[i]) != 0) decimals[i] = -1;
    types[i] = zeq_result_column_type(guard.cursor, i);
  }
  for (;;) {
    const int32_t step = zeq_result_next(guard.cursor);
    if (step < 0) outcome.code = step;
    if (step <= 0) return outcome;
    const int64_t row = fill(&piece, [&](char* data, uint32_t capacity) {
      return zeq_result_row_json(guard.cursor, max_text, forms ? decimals : nullptr, forms ? types : nullptr, data,
                                 capacity, nullptr);
    });
    if (row < 0 || !as_value(piece, row, value)) {
      outcome.code = row < 0 ? row : 0;
      outcome.unreadable = row >= 0;
      return outcome;
    }
    if (form == StreamForm::csv) {
      write_csv_row(out, value, &scratch);
    } else {
      write_markdown_row(out, value, &scratch);
    }
    ++outcome.rows;
  }
}

}  // namespace zeq
