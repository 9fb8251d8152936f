// Arbitrary bytes as CSV text: the first byte picks the delimiter, the
// second the quote. Every field is read twice, into a small buffer and
// without one, and compared with a plain byte-by-byte reading of the same
// dialect; the reader must always move forward and stay inside the text.
// The type guesses and the delimiter scoring see every field and the text;
// the separator block scan is checked against the bytes at every offset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loader/csv/csv_dialect.h"
#include "loader/csv/csv_reader.h"

namespace {

struct Plain {
  bool ok = true;
  int end = 2;
  std::string value;
};

// The dialect, one byte at a time.
Plain plain_field(const uint8_t* t, size_t n, size_t* pos, uint8_t d, uint8_t q) {
  Plain p;
  size_t i = *pos;
  if (i >= n) return p;
  auto line_end = [&](size_t& k) {
    if (k < n && t[k] == '\r') {
      ++k;
      if (k < n && t[k] == '\n') ++k;
    } else if (k < n && t[k] == '\n') {
      ++k;
    }
  };
  if (t[i] == q) {
    ++i;
    for (;;) {
      if (i >= n) {
        p.ok = false;
        *pos = n;
        return p;
      }
      if (t[i] != q) {
        p.value += static_cast<char>(t[i++]);
        continue;
      }
      if (i + 1 == n) {
        *pos = n;
        p.end = 1;
        return p;
      }
      if (t[i + 1] == q) {
        p.value += static_cast<char>(q);
        i += 2;
        continue;
      }
      ++i;
      if (t[i] == d) {
        *pos = i + 1;
        p.end = 0;
      } else if (t[i] == '\r' || t[i] == '\n') {
        line_end(i);
        *pos = i;
        p.end = 1;
      } else {
        p.ok = false;
        *pos = i;
      }
      return p;
    }
  }
  while (i < n && t[i] != d && t[i] != '\r' && t[i] != '\n') p.value += static_cast<char>(t[i++]);
  if (i < n && t[i] == d) {
    *pos = i + 1;
    p.end = 0;
  } else {
    line_end(i);
    *pos = i;
    p.end = 1;
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t delimiter = data[0];
  const uint8_t quote = data[1];
  if (delimiter == quote || delimiter == '\r' || delimiter == '\n' || quote == '\r' || quote == '\n') return 0;
  const uint8_t* bytes = data + 2;
  const size_t n = size - 2;
  const char* text = reinterpret_cast<const char*>(bytes);

  zeq::CsvReader buffered{n, text, 0, delimiter, quote};
  zeq::CsvReader bare{n, text, 0, delimiter, quote};
  size_t plain_position = 0;
  zeq::CsvColumnStats stats;
  for (;;) {
    char buffer[7];
    const uint64_t before = buffered.position;
    const zeq::CsvField f = zeq::csv_read_field(buffered, sizeof buffer, buffer);
    const zeq::CsvField g = zeq::csv_read_field(bare, 0, nullptr);
    const Plain p = plain_field(bytes, n, &plain_position, delimiter, quote);
    if (buffered.position > n || buffered.position != bare.position || buffered.position != plain_position) abort();
    if (f.length != g.length || f.end != g.end || f.status != g.status || g.truncated) abort();
    if ((f.status == zeq::ErrorCode::none) != p.ok) abort();
    if (!p.ok) break;
    if (static_cast<int>(f.end) != p.end) abort();
    if (f.end == zeq::CsvFieldEnd::end_of_input) break;
    if (buffered.position <= before) abort();
    if (f.length != p.value.size() || f.truncated != (f.length > sizeof buffer)) abort();
    if (std::memcmp(buffer, p.value.data(), f.length < sizeof buffer ? f.length : sizeof buffer) != 0) abort();
    zeq::csv_sample_cell(stats, p.value.data(), p.value.size());
    (void)zeq::csv_looks_typed(p.value.data(), p.value.size());
  }
  // The block scan of the record reader: every separator bit, and none else.
  for (uint64_t at = 0; at < n + 2; at += 1 + at % 61) {
    const uint64_t bits = zeq::csv_separator_bits(bare, at);
    for (uint64_t i = 0; i < 64; ++i) {
      const bool separator = at + i < n &&
                             (bytes[at + i] == delimiter || bytes[at + i] == '\r' || bytes[at + i] == '\n');
      if (((bits >> i) & 1) != (separator ? 1u : 0u)) abort();
    }
    uint64_t stop = at;
    while (stop < n && bytes[stop] != delimiter && bytes[stop] != '\r' && bytes[stop] != '\n') ++stop;
    if (zeq::csv_unquoted_end(bare, at) != (at < n ? stop : n)) abort();
  }
  const uint32_t type = zeq::csv_column_type(stats);
  if (type == 0 || type == 2 || type > 13) abort();
  (void)zeq::csv_detect_delimiter(text, n, quote, false);
  (void)zeq::csv_detect_header(text, n, delimiter, quote);
  return 0;
}
