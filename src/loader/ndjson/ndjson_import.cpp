/*
 * Runs one pass of an NDJSON import by checking the file and the target, then handing run_import a
 * row source. That source pulls one line at a time through next_line, which parses it and looks up
 * each spec's key. Without specs from the caller, the file is first analysed and the guessed specs
 * are used. The file window, the parsed line and the guessed specs belong to PassBuffers, which
 * has to outlive run_import because the source and the request point into them.
 */
#include "loader/ndjson/ndjson_import.h"

#include <mutex>
#include <new>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_names.h"
#include "loader/frame/import_run.h"
#include "loader/frame/import_session.h"
#include "loader/ndjson/ndjson_analysis.h"
#include "loader/ndjson/ndjson_reader.h"

namespace zeq {
namespace {

// For failures before run_import takes over: the handle gets the code and message, and the report
// is not touched.
Status fail_early(DatabaseHandle& h, ErrorCode code, const char* message) {
  if (is_known_error_code(code)) store_error(&h, code, "%s", message);
  return status_of(code);
}

// What one pass holds, freed on every path.
struct PassBuffers {
  NdjsonAnalysis* analysis = nullptr;
  ParsedLine* line = nullptr;
  NdjsonFile file;
  // The line's own buffers go before the block that holds their pointers.
  ~PassBuffers() {
    ndjson_file_close(file);
    if (line != nullptr) parsed_line_free(*line);
    mem_free(line);
    mem_free(analysis);
  }
};

// The lines as rows: value k is the line's value under spec k's key (the
// caller's name, before the target's names were made distinct), or left
// as the cell is when the line has no such key.
struct LineRows {
  NdjsonFile* file = nullptr;
  ParsedLine* line = nullptr;
  const ZeqColumnSpec* specs = nullptr;
  int32_t count = 0;
};

// Returns 1 for a row, 0 at the end of the file, or a negated error code with its text in message,
// which needs room for 256 bytes. Text values point into the parsed line and hold until the next
// call parses over it.
int32_t next_line(void* user, SourceValue* values, uint32_t value_count, char* message) {
  LineRows& rows = *static_cast<LineRows*>(user);
  const char* text = nullptr;
  uint64_t length = 0;
  const int32_t got = ndjson_file_next(*rows.file, &text, &length);
  if (got <= 0) {
    if (got < 0) {
      const bool oom = got == -static_cast<int32_t>(ErrorCode::out_of_memory);
      copy_bounded(256, message, oom ? "ndjson import: out of memory" : "ndjson import: cannot read file");
    }
    return got;
  }
  const ErrorCode parsed = parse_ndjson_line(text, length, *rows.line);
  if (parsed == ErrorCode::out_of_memory) {
    copy_bounded(256, message, "ndjson import: out of memory");
    return -static_cast<int32_t>(parsed);
  }
  // Any other parse error, such as too many entries in a line, is reported as malformed.
  if (parsed != ErrorCode::none) {
    copy_bounded(256, message, "ndjson import: malformed JSON line");
    return -static_cast<int32_t>(ErrorCode::source_malformed);
  }
  // The lookup goes from spec to key, so the order of keys in a line does not matter and keys
  // without a spec are ignored. The first of two equal keys wins: {"a":1,"a":2} gives 1 for a.
  for (uint32_t k = 0; k < value_count && k < static_cast<uint32_t>(rows.count); ++k) {
    const int32_t at = find_line_key(*rows.line, rows.specs[k].name);
    if (at >= 0) {
      values[k] = rows.line->entries[at].value;
    } else {
      values[k].kind = SourceKind::keep;
    }
  }
  return 1;
}

// Progress counts the file's bytes.
void line_position(void* user, uint64_t* done, uint64_t* total) {
  const NdjsonFile& file = *static_cast<LineRows*>(user)->file;
  *done = ndjson_file_offset(file);
  *total = file.size;
}

}  // namespace

Status ndjson_import_pass(DatabaseHandle& h, const char* path, const char* table, const ZeqColumnSpec* specs,
                          int32_t count, const NdjsonImportOptions* options, ZeqImportReport* report,
                          uint8_t second_pass, uint8_t* retry_wanted) {
  // Cleared before the first check, so an early failure cannot leave a stale request for a second
  // pass.
  if (retry_wanted != nullptr) *retry_wanted = 0;
  if (!handle_valid(&h)) return status_of(ErrorCode::invalid_argument);
  // Declared before the buffers, so they are freed while the lock is still held.
  std::lock_guard<std::recursive_mutex> builder(h.batch.builder_lock);
  const NdjsonImportOptions defaults{};
  const NdjsonImportOptions& o = options != nullptr ? *options : defaults;

  PassBuffers buffers;
  if (count < 1) {
    buffers.analysis = static_cast<NdjsonAnalysis*>(mem_alloc(sizeof(NdjsonAnalysis)));
    if (buffers.analysis == nullptr) return fail_early(h, ErrorCode::out_of_memory, "ndjson import: oom");
    // Uses the default sample. A key that first appears after it gets no column, and its values
    // are not imported.
    Status analysed = ndjson_analyze(&h, path, nullptr, buffers.analysis);
    // The analysis has already stored its code and message in the handle.
    if (!analysed.ok()) return analysed;
    specs = buffers.analysis->columns;
    count = static_cast<int32_t>(buffers.analysis->column_count);
  } else if (specs == nullptr) {
    return fail_early(h, ErrorCode::invalid_argument, "ndjson import: no column specs");
  }

  // Opened before the target is looked up, so an unreadable file is reported ahead of a missing
  // table.
  Status opened = ndjson_file_open(path, buffers.file);
  if (!opened.ok()) return fail_early(h, opened.code, "ndjson import: cannot read file");

  char name[65];
  if (table == nullptr || !checked_table_name(table, name).ok()) {
    return fail_early(h, ErrorCode::invalid_argument, "ndjson import: the target table could not be looked up");
  }
  Outcome<bool> exists = target_table_exists(h, name);
  if (!exists.status.ok()) {
    // Keeps the code the lookup left in the handle, if there is one, and falls back to
    // internal_error.
    const ErrorCode code = h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::internal_error;
    return fail_early(h, code, "ndjson import: the target table could not be looked up");
  }
  h.figures.import_names_from = 0;
  import_names_target(h, name, exists.value);
  // Null options count as not allowing creation, so the table must then exist.
  if (!exists.value && (options == nullptr || o.create_if_missing == 0)) {
    return fail_early(h, ErrorCode::table_not_found, "ndjson import: target table does not exist");
  }
  if (exists.value && o.fail_if_exists != 0) {
    return fail_early(h, ErrorCode::already_exists, "ndjson import: target table already exists");
  }
  buffers.line = static_cast<ParsedLine*>(mem_alloc(sizeof(ParsedLine)));
  if (buffers.line == nullptr) return fail_early(h, ErrorCode::out_of_memory, "ndjson import: oom");
  // The block is raw memory; the parser and the destructor both rely on the initialised pointers
  // and capacities.
  new (buffers.line) ParsedLine();

  LineRows rows{&buffers.file, buffers.line, specs, count};
  ImportRowSource source;
  source.user = &rows;
  source.next = &next_line;
  source.position = &line_position;
  ImportRequest request;
  request.format = "ndjson";
  request.stage = "ndjson_import";
  request.target = name;
  request.specs = specs;
  request.count = count;
  request.mode = TargetMode::create_or_append;
  request.conflict_policy = static_cast<int32_t>(o.conflict_policy);
  request.bad_value_policy = static_cast<int32_t>(o.bad_value_policy);
  // Inverted: given text widths switch widening off.
  request.text_widening = o.text_widths != 0 ? 0 : 1;
  // Exactly 1 turns this on; any other value counts as off.
  request.clear_on_null = o.clear_on_null == 1 ? 1 : 0;
  request.second_pass = second_pass;
  request.retry_request = retry_wanted;
  request.progress = o.progress;
  request.progress_user = o.progress_user;
  request.begin_failed_text = "ndjson import: cannot begin batch";
  request.missing_column_text = "ndjson import: target column not found";
  request.row_create_text = "ndjson import: row_create failed";
  request.row_edit_text = "ndjson import: row_edit failed";
  request.commit_failed_text = "ndjson import: commit failed";
  request.values_by_spec = 1;
  request.dedupe_existing = 0;
  request.bulk = 0;
  request.retry_on_any_failure = 1;
  request.progress_counts_skips = 1;
  request.cancel_names_row = 1;
  return run_import(h, request, source, report);
}

}  // namespace zeq
