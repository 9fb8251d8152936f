/*
 * Cuts CSV text into fields by moving the reader's position forward over bytes it does not change.
 * csv_read_field is the single step: it finds where a field stops, copies what fits and reports
 * through `end` what followed. csv_skip_record repeats that step without a buffer until the record
 * ends, so skipping and reading split records at the same places. Callers look at `status` before
 * `end`, because a malformed field leaves `end` at its default, end_of_input.
 */
#include "loader/csv/csv_reader.h"

#include <cstring>

namespace zeq {
namespace {

// `at` may already lie past the capacity: csv_read_field goes on counting the full length, and
// pieces that no longer fit are dropped here.
void put(uint64_t capacity, char* buffer, uint64_t at, const char* bytes, uint64_t count) {
  if (buffer == nullptr || at >= capacity) return;
  const uint64_t room = capacity - at;
  std::memcpy(buffer + at, bytes, count < room ? count : room);
}

// Consumes the line end at the position (CR LF counts once).
void skip_line_end(CsvReader& r) {
  if (r.position < r.length && r.text[r.position] == '\r') {
    ++r.position;
    if (r.position < r.length && r.text[r.position] == '\n') ++r.position;
  } else if (r.position < r.length && r.text[r.position] == '\n') {
    ++r.position;
  }
}

}  // namespace

CsvField csv_read_field(CsvReader& r, uint64_t capacity, char* buffer) {
  CsvField f;
  if (r.position >= r.length) return f;
  const char* const end = r.text + r.length;
  if (static_cast<uint8_t>(r.text[r.position]) != r.quote) {
    const char* start = r.text + r.position;
    const char* stop = csv_field_stop(start, end, r.delimiter);
    f.length = static_cast<uint64_t>(stop - start);
    put(capacity, buffer, 0, start, f.length);
    r.position = static_cast<uint64_t>(stop - r.text);
    if (stop < end && static_cast<uint8_t>(*stop) == r.delimiter) {
      ++r.position;
      f.end = CsvFieldEnd::more;
    } else {
      skip_line_end(r);
      f.end = CsvFieldEnd::end_of_record;
    }
    f.truncated = buffer != nullptr && f.length > capacity;
    return f;
  }
  f.quoted = true;
  const char* p = r.text + r.position + 1;
  for (;;) {
    const char* q = static_cast<const char*>(std::memchr(p, r.quote, static_cast<size_t>(end - p)));
    // Also reached when the opening quote is the last byte of the text: `p` equals `end` and the
    // search covers zero bytes.
    if (q == nullptr) {
      put(capacity, buffer, f.length, p, static_cast<uint64_t>(end - p));
      f.length += static_cast<uint64_t>(end - p);
      r.position = r.length;
      f.status = ErrorCode::source_malformed;
      f.open_quote = true;
      break;
    }
    put(capacity, buffer, f.length, p, static_cast<uint64_t>(q - p));
    f.length += static_cast<uint64_t>(q - p);
    if (q + 1 == end) {
      r.position = r.length;
      f.end = CsvFieldEnd::end_of_record;
      break;
    }
    const uint8_t next = static_cast<uint8_t>(q[1]);
    // "a""b" arrives as three pieces, a, one quote and b, so the length is 3. The search resumes
    // behind the pair, or its second quote would close the field.
    if (next == r.quote) {
      put(capacity, buffer, f.length, q, 1);
      ++f.length;
      p = q + 2;
      continue;
    }
    r.position = static_cast<uint64_t>(q + 1 - r.text);
    if (next == r.delimiter) {
      ++r.position;
      f.end = CsvFieldEnd::more;
    } else if (next == '\r' || next == '\n') {
      skip_line_end(r);
      f.end = CsvFieldEnd::end_of_record;
    } else {
      f.status = ErrorCode::source_malformed;
    }
    break;
  }
  f.truncated = buffer != nullptr && f.length > capacity;
  return f;
}

CsvSkip csv_skip_record(CsvReader& r) {
  CsvSkip s;
  for (;;) {
    const CsvField f = csv_read_field(r, 0, nullptr);
    if (f.status != ErrorCode::none) {
      s.failed = true;
      s.open_quote = f.open_quote;
      return s;
    }
    // A delimiter at the very end of the text ends the record with one
    // more, empty field.
    if (f.end == CsvFieldEnd::end_of_input) {
      if (s.fields > 0) ++s.fields;
      return s;
    }
    ++s.fields;
    if (f.end == CsvFieldEnd::end_of_record) return s;
  }
}

}  // namespace zeq
