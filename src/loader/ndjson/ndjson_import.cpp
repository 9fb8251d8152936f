#include "loader/ndjson/ndjson_import.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "loader/files/loader_file.h"
#include "loader/files/loader_text.h"
#include "loader/frame/cell_parsers.h"
#include "loader/frame/cell_store.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_names.h"
#include "loader/frame/import_session.h"
#include "loader/frame/key_map.h"
#include "loader/frame/value_refusal.h"
#include "loader/ndjson/ndjson_analysis.h"
#include "loader/ndjson/ndjson_reader.h"
#include "rows/row_builder.h"
#include "rows/row_writes.h"

namespace zeq {
namespace {

constexpr uint32_t kProgressLines = 256;

Status fail_early(DatabaseHandle& h, ErrorCode code, const char* message) {
  if (is_known_error_code(code)) store_error(&h, code, "%s", message);
  return status_of(code);
}

// What one pass holds, freed on every path.
struct PassBuffers {
  NdjsonAnalysis* analysis = nullptr;
  ZeqColumnSpec* specs = nullptr;  // the final names when the pass creates the table
  uint8_t* blob = nullptr;
  float* vector = nullptr;
  ParsedLine* line = nullptr;
  NdjsonFile file;
  ~PassBuffers() {
    ndjson_file_close(file);
    if (line != nullptr) parsed_line_free(*line);
    mem_free(line);
    mem_free(analysis);
    mem_free(specs);
    mem_free(blob);
    mem_free(vector);
  }
};

// A target column and the key of the lines that fills it.
struct Binding {
  CellTarget target;
  const char* key = nullptr;
};

const char* word_or_null(const char* field) { return field[0] != 0 ? field : nullptr; }

void cell_message(char* out, size_t capacity, DatabaseHandle& h, const char* table, const Binding& b,
                  const SourceValue& v, const CellStore& store, bool table_existed, int64_t row) {
  if (store.error_code == static_cast<int32_t>(ErrorCode::out_of_memory)) {
    std::snprintf(out, capacity, "out of memory while storing a value");
    return;
  }
  char column[130];
  column_name_at(h, table, b.target.column, sizeof column, column);
  ValueRefusal refusal;
  refusal.format = "ndjson";
  refusal.position = row;
  refusal.column = column;
  refusal.type = b.target.type;
  refusal.is_id = b.target.is_id;
  refusal.blob_encoding = b.target.blob_encoding;
  refusal.text_limit = cell_text_limit(store.text_widening, b.target.type);
  refusal.column_fixed = table_existed ? 1 : 0;
  refusal.value = v;
  format_value_refusal(out, capacity, refusal);
}

// The id a line's value gives: an integer, or a text that reads whole as one.
bool line_id(const SourceValue& v, uint64_t* id) {
  if (v.nested != 0) return false;
  if (v.kind == SourceKind::integer) {
    *id = static_cast<uint64_t>(v.integer);
    return true;
  }
  if (v.kind != SourceKind::text || v.length == 0) return false;
  Outcome<int64_t> parsed = parse_int64(v.data, v.length);
  if (!parsed.status.ok()) return false;
  *id = static_cast<uint64_t>(parsed.value);
  return true;
}

}  // namespace

Status ndjson_import_pass(DatabaseHandle& h, const char* path, const char* table, const ZeqColumnSpec* specs,
                          int32_t count, const NdjsonImportOptions* options, ZeqImportReport* report,
                          uint8_t second_pass, uint8_t* retry_wanted) {
  if (retry_wanted != nullptr) *retry_wanted = 0;
  if (!handle_valid(&h)) return status_of(ErrorCode::invalid_argument);
  std::lock_guard<std::recursive_mutex> builder(h.batch.builder_lock);
  const NdjsonImportOptions defaults{};
  const NdjsonImportOptions& o = options != nullptr ? *options : defaults;
  const int32_t policy = static_cast<int32_t>(o.conflict_policy);
  const bool keyed = policy == 2 || policy == 3;

  PassBuffers buffers;
  if (count < 1) {
    buffers.analysis = static_cast<NdjsonAnalysis*>(mem_alloc(sizeof(NdjsonAnalysis)));
    if (buffers.analysis == nullptr) return fail_early(h, ErrorCode::out_of_memory, "ndjson import: oom");
    Status analysed = ndjson_analyze(&h, path, nullptr, buffers.analysis);
    if (!analysed.ok()) return analysed;
    specs = buffers.analysis->columns;
    count = static_cast<int32_t>(buffers.analysis->column_count);
  } else if (specs == nullptr) {
    return fail_early(h, ErrorCode::invalid_argument, "ndjson import: no column specs");
  }

  Status opened = ndjson_file_open(path, buffers.file);
  if (!opened.ok()) return fail_early(h, opened.code, "ndjson import: cannot read file");

  char name[65];
  if (table == nullptr || !checked_table_name(table, name).ok()) {
    return fail_early(h, ErrorCode::invalid_argument, "ndjson import: the target table could not be looked up");
  }
  Outcome<bool> exists = target_table_exists(h, name);
  if (!exists.status.ok()) {
    const ErrorCode code = h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::internal_error;
    return fail_early(h, code, "ndjson import: the target table could not be looked up");
  }
  h.figures.import_names_from = 0;
  import_names_target(h, name, exists.value);
  KeptSpecNames given;
  keep_spec_names(specs, count, given);
  if (!exists.value && (options == nullptr || o.create_if_missing == 0)) {
    return fail_early(h, ErrorCode::table_not_found, "ndjson import: target table does not exist");
  }
  if (exists.value && o.fail_if_exists != 0) {
    return fail_early(h, ErrorCode::already_exists, "ndjson import: target table already exists");
  }

  buffers.blob = static_cast<uint8_t*>(mem_alloc(kCellBlobBytes));
  buffers.vector = static_cast<float*>(mem_alloc(16384));
  buffers.line = static_cast<ParsedLine*>(mem_alloc(sizeof(ParsedLine)));
  if (buffers.blob == nullptr || buffers.vector == nullptr || buffers.line == nullptr) {
    mem_free(buffers.line);
    buffers.line = nullptr;
    return fail_early(h, ErrorCode::out_of_memory, "ndjson import: oom");
  }
  new (buffers.line) ParsedLine();

  CellStore store;
  ImportSession session;
  session.progress_callback = o.progress;
  session.progress_user = o.progress_user;
  Status begun = import_begin(session, &h, name, policy);
  if (!begun.ok()) return fail_early(h, begun.code, "ndjson import: cannot begin batch");
  ImportFailContext context{&h, report, &session};
  auto fail = [&](ErrorCode code, const char* text, int64_t row, int32_t column) {
    if (store.id_hint != 0 && !exists.value && second_pass == 0 && retry_wanted != nullptr) *retry_wanted = 1;
    return import_fail(context, static_cast<int32_t>(code), text, row, column);
  };

  // The names the target columns are found by; the caller's names stay the
  // keys looked for in the lines.
  const ZeqColumnSpec* final_specs = specs;
  uint64_t adjustments = 0;
  if (!exists.value) {
    buffers.specs = alloc_column_specs(static_cast<uint64_t>(count));
    if (buffers.specs == nullptr) return fail(ErrorCode::out_of_memory, "ndjson import: oom", 0, -1);
    std::memcpy(buffers.specs, specs, sizeof(ZeqColumnSpec) * static_cast<uint64_t>(count));
    for (int32_t i = 0; i < count; ++i) buffers.specs[i].name[sizeof buffers.specs[i].name - 1] = 0;
    adjustments += dedupe_spec_names(buffers.specs, count);
    TargetColumn columns[kImportMaxColumns];
    const uint32_t n = target_columns_from_specs(buffers.specs, count, second_pass != 0, columns, &adjustments);
    final_specs = buffers.specs;
    char error[256];
    Status created = create_import_target(h, name, columns, n, error, sizeof error, &session.id_staging);
    if (!created.ok()) return fail(created.code, error[0] != 0 ? error : "cannot create target table", 0, -1);
  }

  Binding bindings[kImportMaxColumns];
  uint32_t bound = 0;
  for (int32_t k = 0; k < count && bound < kImportMaxColumns; ++k) {
    const ZeqColumnSpec& spec = final_specs[k];
    if (spec.include == 0) continue;
    char final_name[65];
    copy_bounded(sizeof final_name, final_name, spec.name);
    Outcome<int32_t> column = find_column_index(h, name, final_name);
    if (!column.status.ok()) return fail(column.status.code, "ndjson import: target column not found", 0, k);
    Outcome<uint8_t> type = column_type_at(h, name, column.value);
    if (!type.status.ok()) return fail(type.status.code, "ndjson import: cannot read column type", 0, k);
    Binding& b = bindings[bound++];
    CellTarget& t = b.target;
    t.source_column = k;
    t.column = column.value;
    t.type = type.value;
    t.is_id = names_equal_folded(final_name, "id") ? 1 : 0;
    t.blob_encoding = static_cast<int32_t>(spec.blob_encoding);
    t.time_unit = static_cast<int32_t>(spec.time_unit);
    t.local_time = spec.local_time != 0 ? 1 : 0;
    t.true_word = word_or_null(spec.true_word);
    t.false_word = word_or_null(spec.false_word);
    t.date_pattern = word_or_null(spec.date_pattern);
    t.round_number = spec.round_number != 0 ? 1 : 0;
    t.clear_on_null = spec.null_handling == 1 ? 1 : spec.null_handling == 2 ? 0 : o.clear_on_null == 1 ? 1 : 0;
    b.key = specs[k].name;
  }
  const Binding* id_binding = nullptr;
  for (uint32_t i = 0; i < bound && id_binding == nullptr; ++i) {
    if (bindings[i].target.is_id != 0) id_binding = &bindings[i];
  }

  store.handle = &h;
  store.policy = static_cast<int32_t>(o.bad_value_policy);
  store.text_widening = o.text_widths != 0 ? 0 : 1;
  store.blob_buffer = buffers.blob;
  store.vector_buffer = buffers.vector;

  ParsedLine& line = *buffers.line;
  char message[256];
  int64_t n = 0;
  for (;;) {
    const char* text = nullptr;
    uint64_t length = 0;
    const int32_t got = ndjson_file_next(buffers.file, &text, &length);
    if (got < 0) {
      const ErrorCode code = static_cast<ErrorCode>(-got);
      return fail(code,
                  code == ErrorCode::out_of_memory ? "ndjson import: out of memory" : "ndjson import: cannot read file",
                  n + 1, -1);
    }
    if (got == 0) break;
    ++n;
    ++session.rows_read;
    const ErrorCode parsed = parse_ndjson_line(text, length, line);
    if (parsed == ErrorCode::out_of_memory) return fail(parsed, "ndjson import: out of memory", n, -1);
    if (parsed != ErrorCode::none)
      return fail(ErrorCode::source_malformed, "ndjson import: malformed JSON line", n, -1);

    RowMatch match;
    if (keyed) {
      uint64_t id = 0;
      bool present = false;
      if (id_binding != nullptr) {
        const int32_t at = find_line_key(line, id_binding->key);
        present = at >= 0 && line_id(line.entries[at].value, &id);
      }
      Outcome<RowMatch> found = match_row_by_id(h, name, policy, present, id);
      if (!found.status.ok()) {
        copy_bounded(sizeof message, message, last_error_text(&h, static_cast<int32_t>(found.status.code)));
        return fail(found.status.code, message, n, -1);
      }
      match = found.value;
    }
    bool write = true;
    if (match.decision == MatchDecision::skip) {
      ++session.rows_skipped;
      write = false;
    }
    const bool update = match.decision == MatchDecision::update;
    if (write) {
      Status started = update ? row_edit_impl(h, name, match.row) : row_create_impl(h, name);
      if (!started.ok()) {
        return fail(started.code, update ? "ndjson import: row_edit failed" : "ndjson import: row_create failed", n,
                    -1);
      }
      for (uint32_t i = 0; i < bound && write; ++i) {
        const Binding& b = bindings[i];
        if (update && b.target.is_id != 0) continue;
        const int32_t at = find_line_key(line, b.key);
        if (at < 0) continue;
        const SourceValue& v = line.entries[at].value;
        const CellResult result = store_import_cell(store, b.target, v);
        if (result == CellResult::stored) continue;
        if (result == CellResult::skip_row) {
          ++session.rows_skipped;
          write = false;
          break;
        }
        const ErrorCode code = store.error_code != 0 ? static_cast<ErrorCode>(store.error_code)
                                                     : ErrorCode::conversion_error;
        cell_message(message, sizeof message, h, name, b, v, store, exists.value, n);
        return fail(code, message, n, b.target.source_column);
      }
    }
    if (write) {
      if (update) {
        Status written = import_update_row(session, match.row);
        if (!written.ok()) {
          copy_bounded(sizeof message, message, last_error_text(&h, static_cast<int32_t>(written.code)));
          return fail(written.code, message, n, -1);
        }
      } else {
        import_note_insert(session);
        Outcome<uint64_t> inserted = insert_row_impl(h);
        if (!inserted.status.ok()) {
          copy_bounded(sizeof message, message, last_error_text(&h, static_cast<int32_t>(inserted.status.code)));
          return fail(inserted.status.code, message, n, -1);
        }
        ++session.rows_written;
      }
    }
    if (static_cast<uint64_t>(n) % kProgressLines == 0 &&
        loader_progress(&h, o.progress, o.progress_user, "ndjson_import", ndjson_file_offset(buffers.file),
                        buffers.file.size) == 0) {
      return fail(ErrorCode::cancelled, "ndjson import: cancelled", n, -1);
    }
  }

  Status finished = import_finish(session);
  if (!finished.ok()) {
    if (report != nullptr) {
      report->rows_read = session.rows_read;
      report->error_row = -1;
      report->error_column = -1;
      copy_bounded(sizeof report->message, report->message, last_error_message_impl(&h));
    }
    return fail_early(h, finished.code, "ndjson import: commit failed");
  }
  if (report != nullptr) {
    report->rows_read = session.rows_read;
    report->rows_written = session.rows_written;
    report->rows_skipped = session.rows_skipped;
    report->adjustments = adjustments + store.replaced_cells + session.ids_moved;
    report->rounded_cells = store.rounded_cells;
  }
  import_names_settle(h, name, given, final_specs, count,
                      session.ids_moved != 0 ? find_id_spec(final_specs, count) : -1, session.moved_id_to);
  if (report != nullptr) {
    report->error_row = 0;
    report->error_column = -1;
    report->message[0] = 0;
  }
  h.last_error = 0;
  h.message[0] = 0;
  return status_ok();
}

}  // namespace zeq
