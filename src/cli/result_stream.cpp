#include "cli/result_stream.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
constexpr size_t kBatchBytes = 1u << 20;
constexpr size_t kBatchesAhead = 3;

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

void write_row(StreamForm form, OutputSink& out, const cli::JsonValue& row, GrownText* scratch) {
  if (form == StreamForm::csv) {
    write_csv_row(out, row, scratch);
  } else {
    write_markdown_row(out, row, scratch);
  }
}

// Rows turned into lines on a second thread, so that reading the next rows
// and writing the last ones overlap. The cursor's thread hands over
// batches of row arrays, each row behind a line feed (the JSON of a row
// never holds a raw one); the writer alone touches the sink until finish.
// Without a thread the rows are written where they are handed over.
class RowPipe {
 public:
  RowPipe(StreamForm form, OutputSink& out) : form_(form), out_(out) {
    try {
      writer_ = std::thread([this] { drain(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  RowPipe(const RowPipe&) = delete;
  RowPipe& operator=(const RowPipe&) = delete;
  ~RowPipe() { (void)finish(); }

  void put(const char* row, size_t length) {
    if (inline_) {
      cli::JsonValue value;
      if (!as_row(row, length, value)) {
        unreadable_ = true;
        return;
      }
      write_row(form_, out_, value, &scratch_);
      return;
    }
    batch_.append(row, length);
    batch_.push_back('\n');
    if (batch_.size() >= kBatchBytes) hand_over();
  }

  // Waits for every line to be written; true when every row read back.
  bool finish() {
    if (!inline_ && writer_.joinable()) {
      if (!batch_.empty()) hand_over();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
      }
      changed_.notify_all();
      writer_.join();
    }
    return !unreadable_;
  }

 private:
  static bool as_row(const char* data, size_t length, cli::JsonValue& value) {
    if (length < 2 || data[0] != '[' || data[length - 1] != ']') return false;
    value = cli::JsonValue{cli::JsonKind::array, data, length};
    return true;
  }

  void hand_over() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return full_.size() < kBatchesAhead; });
    full_.push_back(std::move(batch_));
    batch_.clear();
    if (!spare_.empty()) {
      batch_ = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
  }

  void drain() {
    for (;;) {
      std::string lines;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty() || closed_; });
        if (full_.empty()) return;
        lines = std::move(full_.front());
        full_.pop_front();
      }
      changed_.notify_all();
      bool unreadable = false;
      for (size_t at = 0; at < lines.size();) {
        const char* start = lines.data() + at;
        const char* end = static_cast<const char*>(std::memchr(start, '\n', lines.size() - at));
        const size_t length = static_cast<size_t>(end - start);
        cli::JsonValue value;
        if (as_row(start, length, value)) {
          write_row(form_, out_, value, &scratch_);
        } else {
          unreadable = true;
        }
        at += length + 1;
      }
      lines.clear();
      std::lock_guard<std::mutex> lock(mutex_);
      if (unreadable) unreadable_ = true;
      spare_.push_back(std::move(lines));
    }
  }

  StreamForm form_;
  OutputSink& out_;
  GrownText scratch_;  // the writer's
  std::string batch_;  // the reader's
  bool inline_ = false;
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> full_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  bool unreadable_ = false;  // under the mutex while the writer runs
};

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
  RowPipe pipe(form, out);
  for (;;) {
    const int32_t step = zeq_result_next(guard.cursor);
    if (step < 0) outcome.code = step;
    if (step <= 0) break;
    const int64_t row = fill(&piece, [&](char* data, uint32_t capacity) {
      return zeq_result_row_json(guard.cursor, max_text, forms ? decimals : nullptr, forms ? types : nullptr, data,
                                 capacity, nullptr);
    });
    if (row < 0) {
      outcome.code = row;
      break;
    }
    pipe.put(piece.data, static_cast<size_t>(row));
    ++outcome.rows;
  }
  if (!pipe.finish() && outcome.code == 0) outcome.unreadable = true;
  return outcome;
}

}  // namespace zeq
