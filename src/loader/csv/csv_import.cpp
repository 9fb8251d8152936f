#include "loader/csv/csv_import.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "calls/catalog_getters.h"
#include "calls/property_calls.h"
#include "loader/csv/csv_dialect.h"
#include "loader/csv/csv_reader.h"
#include "loader/files/loader_file.h"
#include "loader/files/loader_text.h"
#include "loader/frame/cell_parsers.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_run.h"
#include "loader/frame/import_session.h"
#include "loader/frame/text_encoding.h"
#include "platform/system_memory.h"
#include "rows/cell_reads.h"

namespace zeq {
namespace {

std::atomic<uint64_t> g_threshold{0};
std::atomic<uint64_t> g_window{0};
std::atomic<uint64_t> g_ceiling{0};

uint64_t window_bytes() {
  const uint64_t w = g_window.load();
  return w != 0 ? w : kCsvWindowBytes;
}
uint64_t window_ceiling() {
  const uint64_t c = g_ceiling.load();
  return c != 0 ? c : kCsvWindowCeiling;
}

// The bytes being imported: a window over the file, or a UTF-16 file's
// whole text as UTF-8.
struct CsvSource {
  uint64_t capacity = 0;
  char* window = nullptr;
  uint64_t length = 0;
  uint64_t consumed = 0;  // bytes dropped before the window's first byte
  bool streaming = false;
  bool at_eof = false;
  FileRecord* file = nullptr;
  uint64_t file_position = 0;
  uint64_t size = 0;
  uint64_t ceiling = 0;  // the window grows no further (0: the set ceiling)
  // The window's first `checked` bytes are well-formed UTF-8, as was every
  // byte dropped before them while `clean` holds. A file small enough to
  // have been loaded whole is refused at its first bad byte, as a whole
  // load refuses it; a larger one has its fields checked one by one instead.
  uint64_t checked = 0;
  bool clean = true;
  bool refuse_bad = false;
  CsvFault fault;              // what refused the bytes, when a read did
  uint64_t lines_dropped = 0;  // line ends in the bytes dropped before the window
  ~CsvSource() {
    loader_file_close(file);
    mem_free(window);
  }
};

Status source_unreadable(CsvSource& s, const Status& failed) {
  s.fault = CsvFault{};
  s.fault.kind = CsvFaultKind::unreadable;
  s.fault.status = failed;
  return failed;
}

// Refuses the bytes at the window's `at`, naming its line (read back from
// the file's start: only a refusal pays for counting lines).
Status refuse_bytes(CsvSource& s, uint64_t at) {
  const uint8_t byte = static_cast<uint8_t>(s.window[at]);
  s.fault = CsvFault{};
  s.fault.kind = byte == 0 ? CsvFaultKind::nul_byte : CsvFaultKind::not_utf8;
  s.fault.status = status_of(ErrorCode::source_malformed);
  s.fault.offset = s.consumed + at;
  s.fault.byte = byte;
  s.fault.line = loader_line_at(s.file, s.fault.offset).value;
  return s.fault.status;
}

Status read_into(CsvSource& s, uint64_t want) {
  Outcome<uint64_t> got = loader_read_at(s.file, s.file_position, s.window + s.length, want);
  if (!got.status.ok()) return source_unreadable(s, got.status);
  const uint64_t fresh = s.length;
  s.length += got.value;
  s.file_position += got.value;
  if (got.value < want || s.file_position >= s.size) s.at_eof = true;
  // A NUL refuses any file; ill-formed UTF-8 one that a whole load would
  // have taken. Checked now, while the bytes just read are in the cache.
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.window);
  uint64_t bad = s.length;
  uint64_t at = 0;
  if (csv_first_bad_byte(bytes + fresh, s.length - fresh, false, &at)) bad = fresh + at;
  if (s.clean && s.checked < s.length) {
    const uint64_t to = s.at_eof ? s.length : s.checked + without_cut_sequence(bytes + s.checked, s.length - s.checked);
    const Utf8Check check = utf8_validate(to - s.checked, bytes + s.checked);
    if (check.valid) {
      s.checked = to;
    } else if (s.refuse_bad) {
      if (s.checked + check.bad_offset < bad) bad = s.checked + check.bad_offset;
    } else {
      s.clean = false;
    }
  }
  if (bad < s.length) return refuse_bytes(s, bad);
  return status_ok();
}

void drop_front(CsvSource& s, uint64_t drop) {
  // A window is only ever cut where a record begins, so no CR LF straddles
  // two counts.
  s.lines_dropped += count_line_ends(reinterpret_cast<const uint8_t*>(s.window), drop, false);
  std::memmove(s.window, s.window + drop, s.length - drop);
  s.length -= drop;
  s.consumed += drop;
  s.checked = s.checked > drop ? s.checked - drop : 0;
}

Status stream_open(CsvSource& s, FileRecord* file, uint64_t size, uint64_t bom, bool whole_size) {
  s.file = file;
  s.size = size;
  s.streaming = true;
  s.refuse_bad = whole_size;
  // The window holds at most the file, and may grow to all of it when the
  // file is one a whole load would have taken.
  s.capacity = size < window_bytes() ? size : window_bytes();
  s.ceiling = whole_size && size > window_ceiling() ? size : 0;
  s.window = static_cast<char*>(mem_alloc(s.capacity));
  if (s.window == nullptr) return source_unreadable(s, status_of(ErrorCode::out_of_memory));
  Status r = read_into(s, s.capacity);
  if (!r.ok()) return r;
  if (bom > 0 && s.length >= bom) drop_front(s, bom);
  return status_ok();
}

Status source_open(const char* path, CsvSource& s) {
  FileRecord* file = nullptr;
  Status r = loader_file_open(path, &file);
  if (!r.ok()) return source_unreadable(s, r);
  Outcome<int64_t> size = loader_file_size(file);
  if (!size.status.ok() || size.value <= 0) {
    loader_file_close(file);
    if (!size.status.ok()) return source_unreadable(s, size.status);
    s.fault.kind = CsvFaultKind::empty;
    s.fault.status = status_of(ErrorCode::source_malformed);
    return s.fault.status;
  }
  uint8_t head[4] = {};
  Outcome<uint64_t> got = loader_read_at(file, 0, head, sizeof head);
  if (!got.status.ok()) {
    loader_file_close(file);
    return source_unreadable(s, got.status);
  }
  const bool utf16 = utf16_bom(got.value, head) != Utf16Bom::none;
  const uint64_t bom = got.value >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF ? 3 : 0;
  const uint64_t whole = static_cast<uint64_t>(size.value);
  // Streamed also when it would fit whole: one window, reused, spares
  // faulting in and clearing fresh memory for the whole file.
  if (!utf16) return stream_open(s, file, whole, bom, !csv_should_stream(whole));
  loader_file_close(file);
  CsvText text;
  r = csv_load_text(path, 0, &text);
  if (!r.ok()) {
    s.fault = text.fault;
    return r;
  }
  s.window = text.text;
  s.length = s.capacity = text.length;
  s.size = text.length;
  s.at_eof = true;
  return status_ok();
}

// Drops the bytes before `consumed`, grows a full window, reads on.
Status source_refill(CsvSource& s, uint64_t consumed) {
  const uint64_t drop = consumed < s.length ? consumed : s.length;
  if (drop > 0) drop_front(s, drop);
  if (s.at_eof) return status_ok();
  if (s.length == s.capacity) {
    const uint64_t ceiling = s.ceiling != 0 ? s.ceiling : window_ceiling();
    if (s.capacity >= ceiling) return status_of(ErrorCode::buffer_too_small);
    const uint64_t grown = 2 * s.capacity < ceiling ? 2 * s.capacity : ceiling;
    void* bigger = mem_realloc(s.window, grown);
    if (bigger == nullptr) return status_of(ErrorCode::out_of_memory);
    s.window = static_cast<char*>(bigger);
    s.capacity = grown;
  }
  return read_into(s, s.capacity - s.length);
}

// Bytes that are no UTF-8 text read past the first window fail as they
// fail at the open.
void refill_failure_text(const CsvSource& s, const char* path, const Status& failed, char* out, size_t capacity) {
  if (failed.code == ErrorCode::source_malformed || s.fault.kind == CsvFaultKind::unreadable) {
    csv_fault_text("csv import", path, s.fault, out, capacity);
  } else {
    std::snprintf(out, capacity, "csv import: read error");
  }
}

struct CsvPlace {
  uint64_t line = 1;
  uint64_t offset = 0;
};

// Where the window's byte at `position` stands in the file.
CsvPlace place_of(const CsvSource& s, uint64_t position) {
  CsvPlace place;
  if (s.streaming) {
    place.offset = s.consumed + position;
    place.line = loader_line_at(s.file, place.offset).value;
    return place;
  }
  // A UTF-16 file, whole in the window as UTF-8.
  CsvText text;
  text.text = s.window;
  text.length = s.length;
  text.encoding = CsvEncoding::utf16le;
  place.offset = csv_file_offset(text, position);
  place.line = 1 + zeq::count_line_ends(reinterpret_cast<const uint8_t*>(s.window), position, false);
  return place;
}

// A field's bytes: an unquoted one where it stands in the window, a quoted
// one as the arena holds it with its doubled quotes undone.
struct FieldSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t in_window = 0;
};

// The frame's row source over the records.
struct CsvRows {
  DatabaseHandle* handle = nullptr;
  CsvSource* source = nullptr;
  CsvReader reader;
  const char* none_marker = nullptr;
  uint64_t none_length = 0;
  const char* ignore_marker = nullptr;
  uint64_t ignore_length = 0;
  bool empty_as_none = false;
  ZeqLoaderProgress progress = nullptr;
  void* progress_user = nullptr;
  char* arena = nullptr;
  uint64_t arena_capacity = 0;
  FieldSpan* spans = nullptr;  // per source column below `span_count`
  uint32_t span_count = 0;
  uint64_t fields_read = 0;  // of the last record; the spans past it are absent
  // The separator bits of the 64 bytes from block_at of the text block_text
  // (block_length bytes long) points at: a record starts mostly inside the
  // block where the one before ended.
  const char* block_text = nullptr;
  uint64_t block_length = 0;
  uint64_t block_at = 0;
  uint64_t block_bits = 0;
  uint64_t records = 0;
  uint64_t records_with_extra = 0;
  uint64_t record_start = 0;  // in the window, of the record last read
  int32_t failed_field = -1;
  const char* path = nullptr;
  // The file's columns: a non-empty field past them has no column to go to
  // and is a bad value of its record.
  uint64_t columns = UINT64_MAX;
  int32_t bad_value_policy = 0;
  int64_t extra_at = -1;  // of the record read last: its first such field
  // Where a malformed quote was met: the opening quote of a field never
  // closed, or the byte after a closing quote.
  uint64_t fault_position = 0;
  bool fault_open_quote = false;
  ~CsvRows() {
    mem_free(arena);
    mem_free(spans);
  }
};

bool grow_arena(CsvRows& rows, uint64_t need) {
  if (need <= rows.arena_capacity) return true;
  uint64_t capacity = rows.arena_capacity == 0 ? 4096 : rows.arena_capacity;
  while (capacity < need) capacity *= 2;
  void* bigger = mem_realloc(rows.arena, capacity);
  if (bigger == nullptr) return false;
  rows.arena = static_cast<char*>(bigger);
  rows.arena_capacity = capacity;
  return true;
}

enum class RecordRead : uint8_t { record, end, malformed, more_bytes, out_of_memory };

// Whether the reader stopped where the window may cut the record.
bool at_window_edge(const CsvRows& rows) {
  const CsvSource& s = *rows.source;
  if (s.at_eof) return false;
  const CsvReader& r = rows.reader;
  if (r.position < r.length) return false;
  return r.length == 0 || r.text[r.length - 1] != '\n';
}

bool equals_marker(const char* data, uint64_t length, const char* marker, uint64_t marker_length) {
  return marker != nullptr && length == marker_length && std::memcmp(data, marker, length) == 0;
}

// The bytes were checked as UTF-8 when they were read; the fields are cut
// at the delimiter and the quote, and only ASCII ones keep them whole.
uint8_t fields_checked(const CsvRows& rows) {
  return rows.source->clean && rows.reader.delimiter < 0x80 && rows.reader.quote < 0x80 ? 1 : 0;
}

// A field's bytes as the source value the frame stores. Unquoted, "{}"
// and "\N" stand for an empty field; quoted, they are texts.
void field_value(const CsvRows& rows, SourceValue& v, const char* data, uint64_t length, uint8_t checked, bool quoted) {
  const SourceKind empty_kind = rows.empty_as_none ? SourceKind::null : SourceKind::keep;
  if (length == 0) {
    v.kind = empty_kind;
  } else if (equals_marker(data, length, rows.none_marker, rows.none_length)) {
    v.kind = SourceKind::null;
  } else if (equals_marker(data, length, rows.ignore_marker, rows.ignore_length)) {
    v.kind = SourceKind::keep;
  } else if (!quoted && is_empty_cell_marker(data, length)) {
    v.kind = empty_kind;
  } else {
    v.kind = SourceKind::text;
    v.data = data;
    v.length = length;
    v.utf8_checked = checked;
  }
}

// Reads one record into the spans and, for its unquoted fields, straight
// into `values` (the quoted ones are the caller's once the arena stops
// moving); `*quoted` tells whether any wanted field was quoted.
RecordRead read_record(CsvRows& rows, uint32_t count, SourceValue* values, uint64_t* fields_out, bool* quoted) {
  CsvReader& r = rows.reader;
  if (r.position >= r.length) return rows.source->at_eof ? RecordRead::end : RecordRead::more_bytes;
  // The unquoted fields' loop keeps its state in locals, written back on the
  // way out and around the quoted reader: through the rows it lived in
  // memory, one load and store a field for each of them.
  const char* const text = r.text;
  const uint64_t length = r.length;
  const uint8_t delimiter = r.delimiter;
  const uint8_t quote = r.quote;
  FieldSpan* const spans = rows.spans;
  const uint8_t checked = fields_checked(rows);
  const bool markers = rows.none_marker != nullptr || rows.ignore_marker != nullptr;
  const SourceKind empty_kind = rows.empty_as_none ? SourceKind::null : SourceKind::keep;
  uint64_t position = r.position;
  uint64_t used = 0;
  uint64_t fields = 0;
  const uint64_t columns = rows.columns;
  rows.fields_read = 0;
  rows.extra_at = -1;
  *quoted = false;
  // The separators of a block of the text, so that one scan cuts the
  // several short fields of a record.
  uint64_t block_at = rows.block_at;
  uint64_t block_bits = rows.block_bits;
  if (rows.block_text != text || rows.block_length != length || position < block_at || position - block_at >= 64) {
    block_at = position;
    block_bits = csv_separator_bits(r, block_at);
  }
  RecordRead result = RecordRead::record;
  for (;;) {
    const uint64_t field_start = position;
    const bool wanted = fields < count;
    if (field_start < length && static_cast<uint8_t>(text[field_start]) != quote) {
      // Unquoted: the value is the window's bytes up to the separator.
      uint64_t stop = length;
      for (uint64_t from = field_start;;) {
        if (from - block_at >= 64) {
          block_at = from;
          block_bits = csv_separator_bits(r, block_at);
        }
        const uint64_t rest = block_bits >> (from - block_at);
        if (rest != 0) {
          stop = from + static_cast<uint64_t>(__builtin_ctzll(rest));
          break;
        }
        from = block_at + 64;
        if (from >= length) break;
      }
      if (fields >= columns && stop > field_start && rows.extra_at < 0) [[unlikely]] {
        rows.extra_at = static_cast<int64_t>(fields);
      }
      if (wanted) {
        const uint64_t n = stop - field_start;
        spans[fields] = FieldSpan{field_start, n, 1};
        SourceValue& v = values[fields];
        if (markers) {
          field_value(rows, v, text + field_start, n, checked, false);
        } else if (n == 0 || (n == 2 && is_empty_cell_marker(text + field_start, 2))) {
          v.kind = empty_kind;
        } else {
          v.kind = SourceKind::text;
          v.data = text + field_start;
          v.length = n;
          v.utf8_checked = checked;
        }
      }
      ++fields;
      if (stop < length && static_cast<uint8_t>(text[stop]) == delimiter) {
        position = stop + 1;
        continue;
      }
      // The line end: CR LF counts once.
      position = stop;
      if (position < length && text[position] == '\r') {
        ++position;
        if (position < length && text[position] == '\n') ++position;
      } else if (position < length && text[position] == '\n') {
        ++position;
      }
      r.position = position;
      if (at_window_edge(rows)) result = RecordRead::more_bytes;
      break;
    }
    r.position = position;
    CsvField f = wanted ? csv_read_field(r, rows.arena_capacity - used, rows.arena + used)
                        : csv_read_field(r, 0, nullptr);
    if (f.status != ErrorCode::none) {
      if (f.open_quote && !rows.source->at_eof) {
        result = RecordRead::more_bytes;
        break;
      }
      rows.failed_field = fields > 0 ? static_cast<int32_t>(fields) : -1;
      rows.fault_open_quote = f.open_quote;
      rows.fault_position = f.open_quote ? field_start : r.position;
      result = RecordRead::malformed;
      break;
    }
    if (f.end == CsvFieldEnd::end_of_input) {
      // After a delimiter at the end of the text: one more, empty field.
      if (at_window_edge(rows)) {
        result = RecordRead::more_bytes;
        break;
      }
      if (wanted) {
        spans[fields] = FieldSpan{used, 0, 0};
        *quoted = true;
      }
      ++fields;
      break;
    }
    if (wanted) {
      if (f.truncated || used + f.length + 1 > rows.arena_capacity) {
        if (!grow_arena(rows, used + f.length + 1)) {
          result = RecordRead::out_of_memory;
          break;
        }
        r.position = field_start;
        f = csv_read_field(r, rows.arena_capacity - used, rows.arena + used);
      }
      rows.arena[used + f.length] = 0;
      spans[fields] = FieldSpan{used, f.length, 0};
      used += f.length + 1;
      *quoted = true;
    }
    if (fields >= columns && f.length > 0 && rows.extra_at < 0) rows.extra_at = static_cast<int64_t>(fields);
    ++fields;
    position = r.position;
    if (f.end == CsvFieldEnd::end_of_record) {
      if (at_window_edge(rows)) result = RecordRead::more_bytes;
      break;
    }
  }
  // Kept for the next record on every way out: a record starts mostly
  // inside the block where the one before ended.
  rows.block_text = text;
  rows.block_length = length;
  rows.block_at = block_at;
  rows.block_bits = block_bits;
  if (result != RecordRead::record) return result;
  *fields_out = fields;
  rows.fields_read = fields;
  return RecordRead::record;
}

int32_t next_record(void* user, SourceValue* values, uint32_t count, char* message) {
  CsvRows& rows = *static_cast<CsvRows*>(user);
  CsvSource& s = *rows.source;
  // Also without a callback of the options: the handle's own callback and a
  // cancel from another thread are heard here.
  if (rows.records > 0 && rows.records % 256 == 0) {
    if (loader_progress(rows.handle, rows.progress, rows.progress_user, "csv_import", s.consumed + rows.reader.position,
                        s.streaming ? s.size : s.length) == 0) {
      std::snprintf(message, 256, "csv import: cancelled");
      return -static_cast<int32_t>(ErrorCode::cancelled);
    }
  }
  if (rows.span_count < count) {
    mem_free(rows.spans);
    rows.spans = static_cast<FieldSpan*>(mem_alloc(sizeof(FieldSpan) * count));
    rows.span_count = rows.spans != nullptr ? count : 0;
    if (rows.spans == nullptr) {
      std::snprintf(message, 256, "csv import: oom");
      return -static_cast<int32_t>(ErrorCode::out_of_memory);
    }
  }
  uint64_t fields = 0;
  bool quoted = false;
  uint64_t start = 0;
  for (;;) {
    start = rows.reader.position;
    const RecordRead got = read_record(rows, count, values, &fields, &quoted);
    if (got == RecordRead::record) {
      rows.record_start = start;
      break;
    }
    if (got == RecordRead::end) return 0;
    if (got == RecordRead::malformed) {
      const CsvPlace place = place_of(s, rows.fault_position);
      csv_quoting_text("csv import", rows.path, rows.fault_open_quote, place.line, place.offset, message, 256);
      return -static_cast<int32_t>(ErrorCode::source_malformed);
    }
    if (got == RecordRead::out_of_memory) {
      std::snprintf(message, 256, "out of memory while storing a value");
      return -static_cast<int32_t>(ErrorCode::out_of_memory);
    }
    const Status refilled = source_refill(s, start);
    if (!refilled.ok()) {
      refill_failure_text(s, rows.path, refilled, message, 256);
      return -static_cast<int32_t>(refilled.code);
    }
    rows.reader.text = s.window;
    rows.reader.length = s.length;
    rows.reader.position = 0;
    rows.block_text = nullptr;  // the window's bytes moved
  }
  ++rows.records;
  if (rows.extra_at >= 0) {
    // Values with no column: the record stops the import, or is skipped,
    // or (policies that drop a bad value) goes in without them.
    if (rows.bad_value_policy == 1) return kSourceRowSkipped;
    if (rows.bad_value_policy != 2 && rows.bad_value_policy != 3) {
      rows.failed_field = static_cast<int32_t>(rows.extra_at > INT32_MAX ? INT32_MAX : rows.extra_at);
      csv_extra_fields_text(rows.path, place_of(s, start).line, fields, rows.columns, message, 256);
      return -static_cast<int32_t>(ErrorCode::source_malformed);
    }
  }
  if (fields > count) ++rows.records_with_extra;
  if (quoted) {
    const uint8_t checked = fields_checked(rows);
    const uint64_t read = fields < count ? fields : count;
    for (uint64_t j = 0; j < read; ++j) {
      const FieldSpan& span = rows.spans[j];
      if (span.in_window == 0) field_value(rows, values[j], rows.arena + span.offset, span.length, checked, true);
    }
  }
  for (uint64_t j = fields; j < count; ++j) values[j].kind = SourceKind::keep;
  return 1;
}

// The file's line where the record last read begins.
int64_t record_line(void* user) {
  const CsvRows& rows = *static_cast<const CsvRows*>(user);
  const uint64_t start = rows.record_start < rows.reader.length ? rows.record_start : rows.reader.length;
  return static_cast<int64_t>(1 + rows.source->lines_dropped +
                              count_line_ends(reinterpret_cast<const uint8_t*>(rows.reader.text), start, false));
}

Status fail_early(DatabaseHandle& h, ZeqImportReport* report, ErrorCode code, const char* message, bool touch_report) {
  if (is_known_error_code(code)) store_error(&h, code, "%s", message);
  if (touch_report && report != nullptr) {
    report->error_row = 0;
    report->error_column = -1;
    copy_bounded(sizeof report->message, report->message, message);
  }
  return status_of(code);
}

// The key column of policies 4 and 5, checked before the transaction so
// that each fault gets its own message.
Status check_key_column(DatabaseHandle& h, const char* target, bool exists, const ZeqColumnSpec* specs, int32_t count,
                        const char* key, ZeqImportReport* report) {
  int32_t mapped = -1;
  for (int32_t i = 0; i < count; ++i) {
    if (specs[i].include != 0 && names_equal_folded(specs[i].name, key)) mapped = i;
  }
  uint8_t type = 0;
  if (exists) {
    Outcome<int32_t> column = find_column_index(h, target, key);
    if (!column.status.ok()) {
      return fail_early(h, report, ErrorCode::column_not_found, "csv import: key_column not found in target table",
                        true);
    }
    type = column_type_at(h, target, column.value).value;
  } else {
    if (mapped < 0) {
      return fail_early(h, report, ErrorCode::column_not_found, "csv import: key_column not found in target table",
                        true);
    }
    type = static_cast<uint8_t>(specs[mapped].type > 255 ? 255 : specs[mapped].type);
  }
  if (!(type == 1 || (type >= 4 && type <= 7) || type == 8)) {
    return fail_early(h, report, ErrorCode::type_mismatch, "csv import: key_column type must be text, number or date",
                      true);
  }
  if (mapped < 0) {
    return fail_early(h, report, ErrorCode::invalid_argument,
                      "csv import: key_column is not among the imported columns", true);
  }
  return status_ok();
}

// Every included spec names a column of an existing target, by the name
// the import road will look for (legalised as it legalises it).
Status check_spec_columns(DatabaseHandle& h, const char* target, const ZeqColumnSpec* specs, int32_t count,
                          ZeqImportReport* report) {
  if (count < 1) return status_ok();
  ZeqColumnSpec* copy = alloc_column_specs(static_cast<uint64_t>(count));
  if (copy == nullptr) return fail_early(h, report, ErrorCode::out_of_memory, "csv import: oom", false);
  std::memcpy(copy, specs, sizeof(ZeqColumnSpec) * static_cast<uint64_t>(count));
  for (int32_t i = 0; i < count; ++i) copy[i].name[sizeof copy[i].name - 1] = 0;
  dedupe_spec_names(copy, count);
  Status result = status_ok();
  for (int32_t i = 0; i < count && result.ok(); ++i) {
    if (copy[i].include == 0) continue;
    Outcome<int32_t> column = find_column_index(h, target, copy[i].name);
    if (!column.status.ok()) {
      result = fail_early(h, report, column.status.code, "csv import: target column not found", true);
      if (report != nullptr) report->error_column = i;
    }
  }
  mem_free(copy);
  return result;
}

// Blob columns the import mapped get the tag of their text form, unless
// the host tagged them otherwise.
void tag_blob_columns(DatabaseHandle& h, const char* target, const ZeqColumnSpec* specs, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const ZeqColumnSpec& spec = specs[i];
    if (spec.include == 0) continue;
    Outcome<int32_t> column = find_column_index(h, target, spec.name);
    if (!column.status.ok() || column_type_at(h, target, column.value).value != 14) continue;
    char name[130];
    column_name_at(h, target, column.value, sizeof name, name);
    char tag[32] = {};
    if (!get_column_tag_impl(h, target, name, tag, sizeof tag).status.ok()) continue;
    const bool ours = tag[0] == 0 || std::strcmp(tag, "bin") == 0 || std::strcmp(tag, "text") == 0 ||
                      std::strncmp(tag, "bin:", 4) == 0 || std::strncmp(tag, "text:", 5) == 0 ||
                      std::strncmp(tag, "encoding:", 9) == 0;
    if (!ours) continue;
    set_column_tag_impl(h, target, name, spec.blob_encoding == 2 || spec.blob_encoding == 3 ? "bin" : "text");
  }
}

// The target as the options want it, and the column entries' and key's columns in
// an existing one.
Status check_csv_target(DatabaseHandle& h, const char* target, const CsvImportOptions& o, bool create,
                        const ZeqColumnSpec* specs, int32_t count, bool by_key, ZeqImportReport* report) {
  Outcome<bool> exists = target_table_exists(h, target);
  if (!exists.status.ok()) {
    return fail_early(h, report, exists.status.code, "csv import: the target table could not be looked up", false);
  }
  if (!exists.value && !create) {
    return fail_early(h, report, ErrorCode::table_not_found, "csv import: target table does not exist", false);
  }
  if (exists.value && o.fail_if_exists != 0) {
    return fail_early(h, report, ErrorCode::already_exists, "csv import: target table already exists", false);
  }
  if (exists.value) {
    Status columns = check_spec_columns(h, target, specs, count, report);
    if (!columns.ok()) return columns;
  }
  if (by_key) {
    Status key = check_key_column(h, target, exists.value, specs, count, o.key_column, report);
    if (!key.ok()) return key;
  }

  return status_ok();
}

// The first record, header or data, tells how many columns the file has;
// a header is passed over.
Status first_record_fields(DatabaseHandle& h, const char* path, CsvSource& source, CsvRows& rows, uint32_t header,
                           uint8_t delimiter, uint8_t quote, ZeqImportReport* report, uint64_t* fields) {
  char message[kHandleMessageBytes];
  for (;;) {
    const uint64_t start = rows.reader.position;
    CsvReader probe = rows.reader;
    const CsvSkip skipped = csv_skip_record(probe);
    const bool edge = !source.at_eof && (probe.position >= probe.length) &&
                      (skipped.fields == 0 || probe.text[probe.length - 1] != '\n' || skipped.failed);
    if (!edge) {
      *fields = skipped.fields;
      if (header == 1) rows.reader.position = probe.position;
      return status_ok();
    }
    const Status refilled = source_refill(source, start);
    if (!refilled.ok()) {
      refill_failure_text(source, path, refilled, message, sizeof message);
      return fail_early(h, report, refilled.code, message, true);
    }
    rows.reader = CsvReader{source.length, source.window, 0, delimiter, quote};
  }
}

// The rows through the import run, and the report with what only the CSV
// reader knows.
Status run_csv_rows(DatabaseHandle& h, const char* target, const ZeqColumnSpec* specs, int32_t count,
                    const CsvImportOptions& o, bool create, bool by_key, uint8_t second_pass, uint8_t* retry,
                    CsvRows& rows, ZeqImportReport* report) {
  ImportRequest request;
  request.format = "csv";
  request.stage = "csv_import";
  request.target = target;
  request.specs = specs;
  request.count = count;
  request.mode = !create                 ? TargetMode::append
                 : o.fail_if_exists != 0 ? TargetMode::create
                                         : TargetMode::create_or_append;
  request.conflict_policy = static_cast<int32_t>(o.conflict_policy);
  request.bad_value_policy = static_cast<int32_t>(o.bad_value_policy);
  request.text_widening = o.text_widths != 0 ? 0 : 1;
  request.clear_on_null = 1;
  request.key_column = by_key ? o.key_column : nullptr;
  request.second_pass = second_pass;
  request.retry_request = retry;
  request.progress = o.progress;
  request.progress_user = o.progress_user;
  request.progress_every = 0;  // the rows report bytes, not records
  ImportRowSource feed{&rows, &next_record, &record_line};
  ZeqImportReport run;
  std::memset(&run, 0, sizeof run);
  run.error_column = -1;
  Status status = run_import(h, request, feed, &run);

  if (!status.ok() && run.error_row > 0 && status.code == ErrorCode::source_malformed) {
    run.error_column = rows.failed_field;
  }
  if (status.ok()) {
    run.adjustments += rows.records_with_extra;
    if (o.tag_blob_columns != 0) {
      tag_blob_columns(h, target, specs, count);
      h.last_error = 0;
      h.message[0] = 0;
    }
  }
  if (report != nullptr) *report = run;
  return status;
}

}  // namespace

void csv_set_stream_limits(const CsvStreamLimits& limits) {
  g_threshold.store(limits.threshold);
  g_window.store(limits.window);
  g_ceiling.store(limits.ceiling);
}

bool csv_should_stream(uint64_t file_size) {
  uint64_t threshold = g_threshold.load();
  if (threshold == 0) {
    const uint64_t memory = platform::physical_memory_bytes();
    if (memory == 0) return false;
    threshold = memory / 2;
  }
  return file_size > threshold;
}

Status csv_import(DatabaseHandle& h, const char* path, const char* target, const ZeqColumnSpec* specs, int32_t count,
                  const CsvImportOptions* options, ZeqImportReport* report, uint8_t second_pass, uint8_t* retry) {
  if (retry != nullptr) *retry = 0;
  const CsvImportOptions defaults{};
  const CsvImportOptions& o = options != nullptr ? *options : defaults;
  if (o.conflict_policy > 5) {
    return fail_early(h, report, ErrorCode::invalid_argument, "csv import: unknown conflict policy", false);
  }
  const bool by_key = o.conflict_policy == 4 || o.conflict_policy == 5;
  if (by_key && (o.key_column == nullptr || o.key_column[0] == 0)) {
    return fail_early(h, report, ErrorCode::invalid_argument, "csv import: *_key conflict policy requires key_column",
                      false);
  }
  if (count > 0 && specs == nullptr) {
    return fail_early(h, report, ErrorCode::invalid_argument, "csv import: no column specs", false);
  }
  char message[kHandleMessageBytes];
  int32_t included = 0;
  for (int32_t i = 0; i < count; ++i) included += specs[i].include != 0 ? 1 : 0;
  if (included > static_cast<int32_t>(kCsvMaxColumns)) {
    csv_too_many_columns_text(path, static_cast<uint64_t>(included), false, message, sizeof message);
    return fail_early(h, report, ErrorCode::too_many_columns, message, true);
  }
  uint32_t header = options != nullptr ? o.header : 2;
  uint8_t delimiter = static_cast<uint8_t>(o.delimiter);
  const uint8_t quote = o.quote != 0 ? static_cast<uint8_t>(o.quote) : '"';

  struct Owned {
    CsvAnalysis* analysis = nullptr;
    ~Owned() { mem_free(analysis); }
  } owned;
  if (count < 1) {
    owned.analysis = static_cast<CsvAnalysis*>(mem_alloc(sizeof(CsvAnalysis)));
    if (owned.analysis == nullptr) return fail_early(h, report, ErrorCode::out_of_memory, "csv import: oom", false);
    CsvAnalyzeOptions analyze{1, o.delimiter, quote, 0, header, 0, nullptr};
    Status analysed = csv_analyze(&h, path, &analyze, owned.analysis);
    if (!analysed.ok()) return analysed;
    specs = owned.analysis->columns;
    count = static_cast<int32_t>(owned.analysis->column_count);
    delimiter = static_cast<uint8_t>(owned.analysis->delimiter);
    if (header != 0 && header != 1) header = owned.analysis->has_header;
  }

  // The columns the specs describe, left out or not: a file's fields up to
  // them are all expected.
  uint64_t described = count > 0 ? static_cast<uint64_t>(count) : 0;
  for (int32_t i = 0; i < count; ++i) {
    if (specs[i].source_column >= 0 && static_cast<uint64_t>(specs[i].source_column) + 1 > described) {
      described = static_cast<uint64_t>(specs[i].source_column) + 1;
    }
  }

  CsvSource source;
  Status opened = source_open(path, source);
  if (!opened.ok()) {
    csv_fault_text("csv import", path, source.fault, message, sizeof message);
    return fail_early(h, report, opened.code, message, false);
  }
  if (delimiter == 0) delimiter = csv_detect_delimiter(source.window, source.length, quote, !source.at_eof);
  if (header != 0 && header != 1) header = csv_detect_header(source.window, source.length, delimiter, quote) ? 1 : 0;

  const bool create = options != nullptr && o.create_if_missing != 0;
  Status checked = check_csv_target(h, target, o, create, specs, count, by_key, report);
  if (!checked.ok()) return checked;

  CsvRows rows;
  rows.handle = &h;
  rows.source = &source;
  rows.reader = CsvReader{source.length, source.window, 0, delimiter, quote};
  rows.none_marker = o.none_marker;
  rows.none_length = o.none_marker != nullptr ? std::strlen(o.none_marker) : 0;
  rows.ignore_marker = o.ignore_marker;
  rows.ignore_length = o.ignore_marker != nullptr ? std::strlen(o.ignore_marker) : 0;
  rows.empty_as_none = o.empty_as_none != 0;
  rows.progress = o.progress;
  rows.progress_user = o.progress_user;
  if (!grow_arena(rows, 4096)) return fail_early(h, report, ErrorCode::out_of_memory, "csv import: oom", false);

  uint64_t first_fields = 0;
  Status first = first_record_fields(h, path, source, rows, header, delimiter, quote, report, &first_fields);
  if (!first.ok()) return first;
  // Past 64 columns every column needs a spec, if only to be left out: the
  // analysis describes 64 at a time, and no column may go missing unseen.
  if (first_fields > kCsvMaxColumns && described < first_fields) {
    csv_too_many_columns_text(path, first_fields, true, message, sizeof message);
    return fail_early(h, report, ErrorCode::too_many_columns, message, true);
  }
  rows.path = path;
  rows.columns = first_fields > described ? first_fields : described;
  rows.bad_value_policy = static_cast<int32_t>(o.bad_value_policy);

  return run_csv_rows(h, target, specs, count, o, create, by_key, second_pass, retry, rows, report);
}

}  // namespace zeq
