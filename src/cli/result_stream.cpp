#include "cli/result_stream.h"

#include <cstring>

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

// The current row's cells into `buffer`, grown while it answers 10009; their
// length, or the negated code.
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

constexpr int32_t kNull = 1;
constexpr int32_t kBool = 2;
constexpr int32_t kNumber = 3;

// Whether any byte of the word is zero, SWAR: the high bit of each such
// byte set, and only theirs.
constexpr uint64_t kLows = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t zero_bytes(uint64_t x) { return (x - kLows) & ~x & kHighs; }

bool special_in_word(uint64_t w) {
  return (zero_bytes(w ^ (kLows * '\n')) | zero_bytes(w ^ (kLows * '\r')) | zero_bytes(w ^ (kLows * '"')) |
          zero_bytes(w ^ (kLows * ','))) != 0;
}

bool needs_quotes(const char* text, uint32_t length) {
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    std::memcpy(&w, text + i, 8);
    if (special_in_word(w)) return true;
  }
  for (; i < length; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '"' || c == ',') return true;
  }
  return false;
}

constexpr int32_t kString = 4;

// A CSV text cell that is exactly "{}" or "\\N": the CSV import reads either
// unquoted as an empty field ("{}" is how an empty cell is written here),
// so such a text is quoted.
bool csv_text_reads_as_empty(const char* text, uint64_t length) {
  return length == 2 && ((text[0] == '{' && text[1] == '}') || (text[0] == '\\' && text[1] == 'N'));
}

bool written_bare(const char* bytes, const ZeqCellText& cell) {
  if (cell.kind == kBool || cell.kind == kNumber) return true;
  if (cell.kind == kString && csv_text_reads_as_empty(bytes, cell.length)) return false;
  return !needs_quotes(bytes, cell.length);
}

// The cells as the query document's rows hold them: null an empty field,
// bools and numbers their JSON text, strings unescaped, objects and arrays
// their JSON text.
void csv_cell(OutputSink& out, const char* text, const ZeqCellText& cell) {
  if (cell.kind == kNull) return;
  const char* bytes = text + cell.offset;
  if (written_bare(bytes, cell)) {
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

// The CSV row formed in the sink's buffer in one go when its worst case
// fits there; false (nothing written) when it does not.
bool csv_row_in_place(OutputSink& out, const char* text, const ZeqCellText* cells, int32_t count) {
  uint64_t worst = 2;
  for (int32_t i = 0; i < count; ++i) worst += 2 * uint64_t{cells[i].length} + 3;
  if (out.capacity - out.used < worst) {
    if (out.failed) return false;
    // Flushes what is there, making the buffer on first use.
    static const char kNothing = 0;
    sink_write_slow(out, &kNothing, 0);
    if (out.failed || out.capacity - out.used < worst) return false;
  }
  char* at = out.data + out.used;
  for (int32_t i = 0; i < count; ++i) {
    if (i != 0) *at++ = ',';
    const ZeqCellText& cell = cells[i];
    if (cell.kind == kNull) continue;
    const char* bytes = text + cell.offset;
    if (written_bare(bytes, cell)) {
      std::memcpy(at, bytes, cell.length);
      at += cell.length;
      continue;
    }
    *at++ = '"';
    for (uint32_t k = 0; k < cell.length; ++k) {
      if (bytes[k] == '"') *at++ = '"';
      *at++ = bytes[k];
    }
    *at++ = '"';
  }
  *at++ = '\r';
  *at++ = '\n';
  out.used = static_cast<size_t>(at - out.data);
  return true;
}

void write_row(StreamForm form, OutputSink& out, const char* text, const ZeqCellText* cells, int32_t count) {
  if (form == StreamForm::csv) {
    if (csv_row_in_place(out, text, cells, count)) return;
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

// The header from the cursor's column names, written as text cells.
void write_header(StreamForm form, OutputSink& out, ZeqResult* cursor, int32_t count) {
  if (form == StreamForm::markdown) sink_put(out, '|');
  for (int32_t i = 0; i < count; ++i) {
    char name[256];
    if (zeq_result_column_name(cursor, i, name, sizeof name) < 0) name[0] = 0;
    const ZeqCellText cell{0, static_cast<uint32_t>(std::strlen(name)), kString, 0};
    if (form == StreamForm::csv) {
      if (i != 0) sink_put(out, ',');
      csv_cell(out, name, cell);
    } else {
      sink_put(out, ' ');
      markdown_cell(out, name, cell);
      sink_write(out, " |", 2);
    }
  }
  if (form == StreamForm::csv) {
    sink_write(out, "\r\n", 2);
    return;
  }
  sink_write(out, "\n|", 2);
  for (int32_t i = 0; i < count; ++i) sink_write(out, " --- |", 6);
  sink_put(out, '\n');
}

}  // namespace

StreamOutcome stream_result(ZeqDb* db, const char* text, uint32_t length, int64_t max_rows, int32_t max_text,
                            StreamForm form, OutputSink& out) {
  StreamOutcome outcome;
  CursorGuard guard{zeq_dsl_open(db, text, static_cast<int32_t>(length))};
  if (guard.cursor == nullptr) {
    const int32_t code = zeq_last_error(db);
    outcome.code = code > 0 ? -static_cast<int64_t>(code) : -kInternalError;
    return outcome;
  }
  const int32_t count = zeq_result_column_count(guard.cursor);
  if (count <= 0 || count > kMaxColumns) {
    outcome.code = count < 0 ? count : -kInternalError;
    return outcome;
  }
  write_header(form, out, guard.cursor, count);
  // The columns' forms hold for the cursor's life: read once, not per row.
  int32_t decimals[kMaxColumns] = {};
  int32_t types[kMaxColumns] = {};
  ZeqCellText cells[kMaxColumns] = {};
  for (int32_t i = 0; i < count; ++i) {
    if (zeq_result_column_decimals(guard.cursor, i, &decimals[i]) != 0) decimals[i] = -1;
    types[i] = zeq_result_column_type(guard.cursor, i);
  }
  GrownText piece;
  for (;;) {
    const int32_t step = zeq_result_next(guard.cursor);
    if (step < 0) outcome.code = step;
    if (step <= 0) break;
    // Rows past the cap are still read, so that a failure among them fails
    // the command as it would without the cap.
    if (max_rows > 0 && outcome.rows >= max_rows) continue;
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
