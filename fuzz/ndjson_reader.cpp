// Arbitrary bytes as NDJSON: every line is parsed into one reused line
// record, twice, and both parses must agree; entries stay inside their
// buffers, text values end in a NUL at their length, and the line splitter
// always moves forward. The key guesses see every value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "loader/ndjson/ndjson_analysis.h"
#include "loader/ndjson/ndjson_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  zeq::ParsedLine line;
  zeq::ParsedLine again;
  zeq::KeyGuess guess;
  uint64_t position = 0;
  for (;;) {
    const uint64_t before = position;
    uint64_t start = 0;
    uint64_t length = 0;
    if (!zeq::next_ndjson_line(text, size, &position, &start, &length)) break;
    if (position <= before || start < before || start + length > size || length == 0) abort();
    const zeq::ErrorCode first = zeq::parse_ndjson_line(text + start, length, line);
    const zeq::ErrorCode second = zeq::parse_ndjson_line(text + start, length, again);
    if (first != second) abort();
    if (first != zeq::ErrorCode::none) continue;
    if (line.entry_count != again.entry_count || line.entry_count > zeq::kNdjsonMaxEntries) abort();
    for (uint32_t k = 0; k < line.entry_count; ++k) {
      const zeq::NdjsonEntry& e = line.entries[k];
      if (e.key_offset + e.key_length >= line.key_used) abort();
      if (std::strlen(zeq::line_key(line, k)) != e.key_length) abort();
      if (zeq::find_line_key(line, zeq::line_key(line, k)) < 0 &&
          zeq::key_kept_length(zeq::line_key(line, k), e.key_length) == e.key_length) {
        abort();
      }
      const zeq::SourceValue& v = e.value;
      if (v.kind == zeq::SourceKind::text) {
        if (v.data < line.values || v.data + v.length >= line.values + line.value_used || v.data[v.length] != 0)
          abort();
        const zeq::SourceValue& w = again.entries[k].value;
        if (w.length != v.length || std::memcmp(w.data, v.data, v.length) != 0) abort();
      } else if (v.kind == zeq::SourceKind::integer) {
        if (again.entries[k].value.integer != v.integer) abort();
      } else if (v.kind != zeq::SourceKind::null) {
        abort();
      }
      zeq::update_key_guess(guess, v);
    }
  }
  (void)zeq::key_guess_type(guess);
  zeq::parsed_line_free(line);
  zeq::parsed_line_free(again);
  return 0;
}
