#include "loader/frame/import_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/memory.h"
#include "loader/frame/cell_parsers.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_names.h"
#include "loader/frame/import_session.h"
#include "loader/frame/key_map.h"
#include "loader/frame/value_refusal.h"
#include "rows/bulk_rows.h"
#include "rows/row_builder.h"
#include "rows/row_writes.h"

namespace zeq {
namespace {

// The accounted blocks of one run, freed on every path.
struct RunBuffers {
  ZeqColumnSpec* specs = nullptr;
  SourceValue* values = nullptr;
  uint8_t* blob = nullptr;
  float* vector = nullptr;
  KeyMatch keys;
  ~RunBuffers() {
    mem_free(specs);
    mem_free(values);
    mem_free(blob);
    mem_free(vector);
    keymap_free(keys.map);
  }
};

Status fail_before_begin(DatabaseHandle& h, ZeqImportReport* report, ErrorCode code, const char* message) {
  ImportFailContext context{&h, report, nullptr};
  return import_fail(context, static_cast<int32_t>(code), message, 0, -1);
}

// The key bytes of a source value in the form of the key column's type; 0
// bytes when it has none (the row is then inserted).
uint32_t source_key(const CellTarget& t, const SourceValue& v, uint8_t* key) {
  if (v.kind == SourceKind::null) return 0;
  if (t.type == 1) {
    Decimal64 number = 0;
    if (v.kind == SourceKind::text) {
      // The key of the number the cell will hold, rounded when the cell is.
      bool rounded = false;
      Outcome<Decimal64> parsed = parse_number_for_cell(v.data, v.length);
      if (!parsed.status.ok() && t.round_number != 0 && parsed.status.code == ErrorCode::number_precision) {
        parsed = parse_number_rounded(v.data, v.length, &rounded);
      }
      if (!parsed.status.ok()) return 0;
      number = parsed.value;
    } else if (v.kind == SourceKind::integer) {
      const uint64_t magnitude = v.integer < 0 ? 0 - static_cast<uint64_t>(v.integer)
                                               : static_cast<uint64_t>(v.integer);
      if (magnitude > kDecimal64MaxCoefficient && t.round_number == 0) return 0;
      number = decimal64_from_parts(v.integer < 0 ? 1 : 0, magnitude, 0);
    } else if (v.kind == SourceKind::real) {
      number = decimal64_from_double(v.real);
    } else {
      return 0;
    }
    return number_key_bytes(number, key) ? kImportNumberKeyBytes : 0;
  }
  if (t.type >= 4 && t.type <= 7) {
    if (v.kind != SourceKind::text && v.kind != SourceKind::bytes) return 0;
    return text_key_bytes(v.data, static_cast<uint32_t>(v.length), key);
  }
  if (t.type == 8 && v.kind == SourceKind::text) {
    Outcome<int32_t> day = t.date_pattern != nullptr ? parse_date_pattern(v.data, v.length, t.date_pattern)
                                                     : parse_date_cell(v.data, v.length);
    if (!day.status.ok()) return 0;
    date_key_bytes(day.value, key);
    return 4;
  }
  return 0;
}

// The id of a source value: a whole integer, or a text that is one.
bool source_id(const SourceValue& v, uint64_t* id) {
  if (v.kind == SourceKind::integer) {
    *id = static_cast<uint64_t>(v.integer);
    return true;
  }
  if (v.kind != SourceKind::text || v.nested != 0 || v.length == 0) return false;
  Outcome<int64_t> parsed = parse_int64(v.data, v.length);
  if (!parsed.status.ok()) return false;
  *id = static_cast<uint64_t>(parsed.value);
  return true;
}

const char* word_or_null(const char* field) { return field[0] != 0 ? field : nullptr; }

}  // namespace

Status run_import(DatabaseHandle& h, const ImportRequest& req, ImportRowSource& source, ZeqImportReport* report) {
  std::lock_guard<std::recursive_mutex> builder(h.batch.builder_lock);
  char message[256];
  char name[65];
  if (!checked_table_name(req.target, name).ok()) {
    std::snprintf(message, sizeof message, "%s import: the target is not a legal table name", req.format);
    return fail_before_begin(h, report, ErrorCode::invalid_argument, message);
  }
  if ((req.specs == nullptr && req.count > 0) || req.count < 0 || source.next == nullptr) {
    std::snprintf(message, sizeof message, "%s import: no column specs", req.format);
    return fail_before_begin(h, report, ErrorCode::invalid_argument, message);
  }
  RunBuffers buffers;
  if (req.count > 0) {
    buffers.specs = static_cast<ZeqColumnSpec*>(mem_alloc(sizeof(ZeqColumnSpec) * static_cast<uint64_t>(req.count)));
    if (buffers.specs == nullptr) return fail_before_begin(h, report, ErrorCode::out_of_memory, "out of memory");
    std::memcpy(buffers.specs, req.specs, sizeof(ZeqColumnSpec) * static_cast<uint64_t>(req.count));
    for (int32_t i = 0; i < req.count; ++i) {
      ZeqColumnSpec& spec = buffers.specs[i];
      spec.name[sizeof spec.name - 1] = 0;
      spec.true_word[sizeof spec.true_word - 1] = 0;
      spec.false_word[sizeof spec.false_word - 1] = 0;
      spec.date_pattern[sizeof spec.date_pattern - 1] = 0;
    }
  }
  ZeqColumnSpec* specs = buffers.specs;
  Outcome<bool> exists = target_table_exists(h, name);
  if (!exists.status.ok()) return fail_before_begin(h, report, exists.status.code, "the target could not be looked up");
  import_names_target(h, name, exists.value);
  if (req.mode == TargetMode::append && !exists.value) {
    std::snprintf(message, sizeof message, "%s import: the target table %s does not exist", req.format, name);
    return fail_before_begin(h, report, ErrorCode::table_not_found, message);
  }
  if (req.mode == TargetMode::create && exists.value) {
    std::snprintf(message, sizeof message, "%s import: the target table %s exists", req.format, name);
    return fail_before_begin(h, report, ErrorCode::already_exists, message);
  }

  ImportSession session;
  session.progress_callback = req.progress;
  session.progress_user = req.progress_user;
  Status begun = import_begin(session, &h, name, req.conflict_policy);
  if (!begun.ok()) {
    std::snprintf(message, sizeof message, "%s import: cannot start the transaction", req.format);
    return fail_before_begin(h, report, begun.code, message);
  }
  ImportFailContext context{&h, report, &session};
  // New rows of the direct policies go the bulk road (begun below, once the
  // target's columns are known); its hold of the handle lock is given back
  // on every way out.
  BulkRows bulk;
  struct RunRelease {
    BulkRows& bulk;
    ~RunRelease() { bulk_rows_pause(bulk); }
  } run_release{bulk};
  auto fail = [&](ErrorCode code, const char* text, int64_t row, int32_t column) {
    bulk_rows_pause(bulk);
    return import_fail(context, static_cast<int32_t>(code), text, row, column);
  };

  KeptSpecNames given;
  keep_spec_names(specs, req.count, given);
  uint64_t adjustments = dedupe_spec_names(specs, req.count);
  if (!exists.value) {
    TargetColumn columns[kImportMaxColumns];
    const uint32_t n = target_columns_from_specs(specs, req.count, req.second_pass != 0, columns, &adjustments);
    char error[256];
    Status created = create_import_target(h, name, columns, n, error, sizeof error, &session.id_staging);
    if (!created.ok()) return fail(created.code, error[0] != 0 ? error : "cannot create target table", 0, -1);
  }

  CellTarget targets[kImportMaxColumns];
  uint32_t target_count = 0;
  uint32_t value_count = 0;
  for (int32_t i = 0; i < req.count && target_count < kImportMaxColumns; ++i) {
    const ZeqColumnSpec& spec = specs[i];
    if (spec.include == 0) continue;
    Outcome<int32_t> column = find_column_index(h, name, spec.name);
    if (!column.status.ok()) {
      std::snprintf(message, sizeof message, "%s import: the target table has no column %s", req.format, spec.name);
      return fail(column.status.code, message, 0, spec.source_column);
    }
    Outcome<uint8_t> type = column_type_at(h, name, column.value);
    if (!type.status.ok()) return fail(type.status.code, "the target table could not be read", 0, -1);
    if (spec.source_column < 0 || spec.source_column >= 65536) {
      std::snprintf(message, sizeof message, "%s import: column %s has no source column", req.format, spec.name);
      return fail(ErrorCode::invalid_argument, message, 0, spec.source_column);
    }
    CellTarget& t = targets[target_count++];
    t.source_column = spec.source_column;
    t.column = column.value;
    t.type = type.value;
    t.is_id = names_equal_folded(spec.name, "id") ? 1 : 0;
    t.blob_encoding = static_cast<int32_t>(spec.blob_encoding);
    t.clear_on_null = spec.null_handling == 1 ? 1 : spec.null_handling == 2 ? 0 : req.clear_on_null;
    t.time_unit = static_cast<int32_t>(spec.time_unit);
    t.local_time = spec.local_time != 0 ? 1 : 0;
    t.true_word = word_or_null(spec.true_word);
    t.false_word = word_or_null(spec.false_word);
    t.date_pattern = word_or_null(spec.date_pattern);
    t.round_number = spec.round_number != 0 ? 1 : 0;
    t.road = cell_road_of(t);
    if (static_cast<uint32_t>(spec.source_column) + 1 > value_count) value_count = spec.source_column + 1u;
  }
  if (value_count == 0) value_count = 1;

  const bool by_id = req.conflict_policy == 2 || req.conflict_policy == 3;
  const bool by_key = req.conflict_policy == 4 || req.conflict_policy == 5;
  const CellTarget* id_target = nullptr;
  const CellTarget* key_target = nullptr;
  for (uint32_t i = 0; i < target_count; ++i) {
    if (targets[i].is_id != 0 && id_target == nullptr) id_target = &targets[i];
  }
  if (by_key) {
    Status built = keymap_build(h, name, req.key_column, buffers.keys);
    if (!built.ok()) {
      std::snprintf(message, sizeof message, "%s import: the key column %s cannot be used", req.format,
                    req.key_column != nullptr ? req.key_column : "(none)");
      return fail(built.code, message, 0, -1);
    }
    for (uint32_t i = 0; i < target_count; ++i) {
      if (targets[i].column == buffers.keys.key_column) key_target = &targets[i];
    }
    // Without the key among the imported cells no row could be matched and
    // every one would go in beside the rows it should change or skip.
    if (key_target == nullptr) {
      std::snprintf(message, sizeof message, "%s import: the key column %s is not among the imported columns",
                    req.format, req.key_column != nullptr ? req.key_column : "(none)");
      return fail(ErrorCode::invalid_argument, message, 0, -1);
    }
  }

  buffers.values = static_cast<SourceValue*>(mem_alloc(sizeof(SourceValue) * value_count));
  buffers.blob = static_cast<uint8_t*>(mem_alloc(kCellBlobBytes));
  buffers.vector = static_cast<float*>(mem_alloc(sizeof(float) * kCellVectorFloats));
  if (buffers.values == nullptr || buffers.blob == nullptr || buffers.vector == nullptr) {
    return fail(ErrorCode::out_of_memory, "out of memory", 0, -1);
  }
  CellStore store;
  store.handle = &h;
  store.policy = req.bad_value_policy;
  store.text_widening = req.text_widening;
  store.blob_buffer = buffers.blob;
  store.vector_buffer = buffers.vector;

  // Matched rows need the one-row road's look-ups.
  const bool bulk_on = !by_id && !by_key && bulk_rows_begin(bulk, h, name);

  uint8_t key[kTextKeyBytes];
  int64_t row_number = 0;
  for (;;) {
    for (uint32_t i = 0; i < value_count; ++i) buffers.values[i] = SourceValue{};
    message[0] = 0;
    const int32_t got = source.next(source.user, buffers.values, value_count, message);
    if (got < 0) {
      if (message[0] == 0) std::snprintf(message, sizeof message, "%s import: reading the source failed", req.format);
      return fail(static_cast<ErrorCode>(-got), message, row_number + 1, -1);
    }
    if (got == 0) break;
    ++row_number;
    ++session.rows_read;
    if (got == kSourceRowSkipped) {
      ++session.rows_skipped;
      continue;
    }

    RowMatch match;
    uint32_t key_length = 0;
    if (by_id) {
      uint64_t id = 0;
      const bool present = id_target != nullptr && source_id(buffers.values[id_target->source_column], &id);
      Outcome<RowMatch> found = match_row_by_id(h, name, req.conflict_policy, present, id);
      if (!found.status.ok())
        return fail(found.status.code, last_error_text(&h, static_cast<int32_t>(found.status.code)), row_number, -1);
      match = found.value;
    } else if (by_key && key_target != nullptr) {
      key_length = source_key(*key_target, buffers.values[key_target->source_column], key);
      uint64_t row = 0;
      if (key_length > 0 && keymap_find(buffers.keys.map, key, key_length, &row)) {
        match.row = static_cast<int64_t>(row);
        match.decision = req.conflict_policy == 5 ? MatchDecision::skip : MatchDecision::update;
      }
    }
    if (match.decision == MatchDecision::skip) {
      ++session.rows_skipped;
      continue;
    }
    const bool update = match.decision == MatchDecision::update;
    Status started = update    ? row_edit_impl(h, name, match.row)
                     : bulk_on ? bulk_row_create(bulk)
                               : row_create_impl(h, name);
    if (!started.ok()) {
      std::snprintf(message, sizeof message, "%s import: cannot start a row", req.format);
      return fail(started.code, message, row_number, -1);
    }
    CellResult result = CellResult::stored;
    store.new_row = update ? 0 : 1;
    const uint32_t stopped = store_row_cells(store, targets, target_count, buffers.values, update, &result);
    const bool skipped = stopped < target_count && result == CellResult::skip_row;
    if (stopped < target_count && !skipped) {
      const CellTarget& t = targets[stopped];
      const SourceValue& v = buffers.values[t.source_column];
      if (store.id_hint != 0 && !exists.value && req.second_pass == 0 && req.retry_request != nullptr) {
        *req.retry_request = 1;
      }
      const ErrorCode code = store.error_code != 0 ? static_cast<ErrorCode>(store.error_code)
                                                   : ErrorCode::conversion_error;
      if (code == ErrorCode::out_of_memory) {
        std::snprintf(message, sizeof message, "out of memory while storing a value");
      } else {
        char column_name[130];
        column_name_at(h, name, t.column, sizeof column_name, column_name);
        const bool own_words = req.value_error_text != nullptr &&
                               req.value_error_text(t, v, column_name, message, sizeof message);
        if (!own_words) {
          const int64_t line = source.line != nullptr ? source.line(source.user) : 0;
          ValueRefusal refusal;
          refusal.format = req.format;
          refusal.place = line > 0 ? "line" : "row";
          refusal.position = line > 0 ? line : row_number;
          refusal.column = column_name;
          refusal.type = t.type;
          refusal.is_id = t.is_id;
          refusal.blob_encoding = t.blob_encoding;
          refusal.text_limit = cell_text_limit(req.text_widening, t.type);
          refusal.column_fixed = exists.value ? 1 : 0;
          refusal.value = v;
          format_value_refusal(message, sizeof message, refusal);
        }
      }
      return fail(code, message, row_number, t.source_column);
    }
    if (skipped) {
      ++session.rows_skipped;
      continue;
    }
    if (update) {
      Status written = import_update_row(session, match.row);
      if (!written.ok())
        return fail(written.code, last_error_text(&h, static_cast<int32_t>(written.code)), row_number, -1);
    } else {
      import_note_insert(session);
      Outcome<uint64_t> inserted = bulk_on ? bulk_insert_row(bulk, store.checked_texts) : insert_row_impl(h);
      if (!inserted.status.ok()) {
        const int32_t code = static_cast<int32_t>(inserted.status.code);
        copy_bounded(sizeof message, message, last_error_text(&h, code));
        return fail(inserted.status.code, message, row_number, -1);
      }
      ++session.rows_written;
      if (by_key && key_length > 0) {
        Status added = keymap_add_row(buffers.keys, key, key_length, inserted.value);
        if (!added.ok()) return fail(added.code, "out of memory", row_number, -1);
      }
    }
    const bool progress_due = req.progress_every != 0 && static_cast<uint64_t>(row_number) % req.progress_every == 0;
    // The host's callback runs with the handle free for its other threads.
    if (progress_due) bulk_rows_pause(bulk);
    if (progress_due &&
        loader_progress(&h, req.progress, req.progress_user, req.stage, static_cast<uint64_t>(row_number),
                        req.progress_total == 0 ? 0 : std::max<uint64_t>(req.progress_total, row_number)) == 0) {
      std::snprintf(message, sizeof message, "%s import: cancelled", req.format);
      return fail(ErrorCode::cancelled, message, 0, -1);
    }
  }

  bulk_rows_pause(bulk);
  Status finished = import_finish(session);
  if (!finished.ok()) {
    if (report != nullptr) {
      report->rows_read = session.rows_read;
      report->error_row = -1;
      report->error_column = -1;
      copy_bounded(sizeof report->message, report->message, last_error_message_impl(&h));
    }
    return finished;
  }
  adjustments += session.ids_moved + store.replaced_cells;
  import_names_settle(h, name, given, specs, req.count, session.ids_moved != 0 ? find_id_spec(specs, req.count) : -1,
                      session.moved_id_to);
  if (report != nullptr) {
    report->rows_read = session.rows_read;
    report->rows_written = session.rows_written;
    report->rows_skipped = session.rows_skipped;
    report->adjustments = adjustments;
    report->rounded_cells = store.rounded_cells;
    report->error_row = 0;
    report->error_column = -1;
    report->message[0] = 0;
  }
  h.last_error = 0;
  h.message[0] = 0;
  return status_ok();
}

}  // namespace zeq
