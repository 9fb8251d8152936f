/*
 * Runs one import from a row source into a table as a fixed chain of steps that share one
 * ImportRun. The chain checks the request, opens the transaction and creates a missing table,
 * binds columns and keys, allocates the buffers, then pulls rows until the source ends and
 * finishes the session. Each step relies on what the earlier ones left in the run, and the first
 * status that is not ok ends the chain. Failures met while binding and importing go through fail,
 * which gives up the bulk road's hold before import_fail gets the session.
 */
#include "loader/frame/import_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/error_catalogue.h"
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
  // A run that ends early, or has no specs, leaves some of these null, so the destructor hands
  // null to the free functions as well.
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

// For failures with no transaction open: the context carries no session, unlike the one in
// ImportRun that fail uses.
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
      // Only a precision failure is retried with rounding, and only where the column allows it;
      // text that is no number at all gives no key.
      if (!parsed.status.ok() && t.round_number != 0 && parsed.status.code == ErrorCode::number_precision) {
        parsed = parse_number_rounded(v.data, v.length, &rounded);
      }
      if (!parsed.status.ok()) return 0;
      number = parsed.value;
    } else if (v.kind == SourceKind::integer) {
      // Negated as unsigned, because the lowest int64 has no positive counterpart:
      // -9223372036854775808 gives the magnitude 9223372036854775808 without signed overflow.
      const uint64_t magnitude = v.integer < 0 ? 0 - static_cast<uint64_t>(v.integer)
                                               : static_cast<uint64_t>(v.integer);
      // A number with too many digits for the column gets no key unless the column rounds. Whether
      // the value is then refused is left to the cell store.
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
    // Parsed with the column's own pattern when it has one, so that a date matches by its day and
    // not by how the source spells it.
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
  // Nested values and empty texts are no ids, and neither is a real number, even a whole one.
  // match_source_row then reports the id as absent.
  if (v.kind != SourceKind::text || v.nested != 0 || v.length == 0) return false;
  Outcome<int64_t> parsed = parse_int64(v.data, v.length);
  if (!parsed.status.ok()) return false;
  *id = static_cast<uint64_t>(parsed.value);
  return true;
}

// An empty word in a spec means that none was given, and the cell target marks that with null. The
// field must be NUL-terminated, which check_target sees to in the run's copy.
const char* word_or_null(const char* field) { return field[0] != 0 ? field : nullptr; }

// One run, from the checked target to the report. The bulk road's hold of
// the handle lock is given back on every way out.
struct ImportRun {
  // The request, the source and the handle are held by reference and must outlive the run. The run
  // itself cannot be copied, since context points at its session, and id_target and key_target
  // point into its targets.
  DatabaseHandle& h;
  const ImportRequest& req;
  ImportRowSource& source;
  ZeqImportReport* report;
  char name[65] = {};
  char message[256] = {};
  RunBuffers buffers;
  // Points at the block that buffers owns, and is null when the request has no specs. Later steps
  // read and rename this copy, not the caller's array.
  ZeqColumnSpec* specs = nullptr;
  bool exists = false;
  // The names as the import was given them, taken before dedupe_spec_names may rewrite them;
  // import_names_settle needs them at the end.
  KeptSpecNames given;
  uint64_t adjustments = 0;
  ImportSession session;
  ImportFailContext context;
  BulkRows bulk;
  bool bulk_on = false;
  CellTarget targets[kImportMaxColumns];
  uint32_t target_count = 0;
  // The length of the values array handed to the source for each row: one more than the highest
  // source column in use, and at least 1.
  uint32_t value_count = 0;
  bool by_id = false;
  bool by_key = false;
  const CellTarget* id_target = nullptr;
  const CellTarget* key_target = nullptr;
  CellStore store;
  int64_t row_number = 0;

  ImportRun(DatabaseHandle& handle, const ImportRequest& request, ImportRowSource& rows, ZeqImportReport* out)
      : h(handle), req(request), source(rows), report(out), context{&handle, out, &session} {}
  // Runs before the members are destroyed, so the bulk road's hold is gone before the buffers are
  // freed. bulk_rows_pause is also reached when the bulk road was never begun or is already
  // paused, and has to accept both.
  ~ImportRun() { bulk_rows_pause(bulk); }
  ImportRun(const ImportRun&) = delete;
  ImportRun& operator=(const ImportRun&) = delete;
};

void note_retry(ImportRun& r) {
  // A second run is asked for only when the cell store left an id hint and this run was to create
  // the table. A run marked second_pass does not ask again, which keeps a caller that repeats on
  // request from looping.
  if (r.store.id_hint != 0 && !r.exists && r.req.second_pass == 0 && r.req.retry_request != nullptr) {
    *r.req.retry_request = 1;
  }
}

Status fail(ImportRun& r, ErrorCode code, const char* text, int64_t row, int32_t column) {
  bulk_rows_pause(r.bulk);
  // By default only a refused cell asks for the second run, through refuse_cell; with this flag
  // every failure that comes through here may.
  if (r.req.retry_on_any_failure != 0) note_retry(r);
  return import_fail(r.context, static_cast<int32_t>(code), text, row, column);
}

// The request's own text is returned as it stands, not used as a format. Otherwise message is
// filled and returned, and it must hold 256 bytes.
const char* text_or(const char* own, char* message, const char* format, const char* format_word) {
  if (own != nullptr) return own;
  std::snprintf(message, 256, format, format_word);
  return message;
}

// The target's name, the column entries' copy and the mode, before any transaction.
Status check_target(ImportRun& r) {
  const ImportRequest& req = r.req;
  if (!checked_table_name(req.target, r.name).ok()) {
    std::snprintf(r.message, sizeof r.message, "%s import: the target is not a legal table name", req.format);
    return fail_before_begin(r.h, r.report, ErrorCode::invalid_argument, r.message);
  }
  // No specs at all is allowed with a count of 0, as for a source that binds its own columns; a
  // count without an array is not.
  if ((req.specs == nullptr && req.count > 0) || req.count < 0 || r.source.next == nullptr) {
    std::snprintf(r.message, sizeof r.message, "%s import: no column specs", req.format);
    return fail_before_begin(r.h, r.report, ErrorCode::invalid_argument, r.message);
  }
  if (req.count > 0) {
    const uint64_t bytes = sizeof(ZeqColumnSpec) * static_cast<uint64_t>(req.count);
    r.buffers.specs = static_cast<ZeqColumnSpec*>(mem_alloc(bytes));
    if (r.buffers.specs == nullptr) return fail_before_begin(r.h, r.report, ErrorCode::out_of_memory, "out of memory");
    // The run works on a copy because begin_target may rename the columns in place, and the
    // caller's specs are to stay as they were.
    std::memcpy(r.buffers.specs, req.specs, bytes);
    for (int32_t i = 0; i < req.count; ++i) {
      ZeqColumnSpec& spec = r.buffers.specs[i];
      // The texts come from the caller and may fill their fields completely; a NUL in the last
      // byte bounds every later read.
      spec.name[sizeof spec.name - 1] = 0;
      spec.true_word[sizeof spec.true_word - 1] = 0;
      spec.false_word[sizeof spec.false_word - 1] = 0;
      spec.date_pattern[sizeof spec.date_pattern - 1] = 0;
    }
  }
  r.specs = r.buffers.specs;
  Outcome<bool> exists = target_table_exists(r.h, r.name);
  if (!exists.status.ok()) {
    return fail_before_begin(r.h, r.report, exists.status.code, "the target could not be looked up");
  }
  r.exists = exists.value;
  // Noted before the mode is checked, so the list names the target even when the import is then
  // turned down for a missing or existing table.
  if (req.note_names != 0) import_names_target(r.h, r.name, r.exists);
  // Append needs the table to be there and create needs it to be absent; under another mode either
  // will do, and begin_target creates the table if it is missing.
  if (req.mode == TargetMode::append && !r.exists) {
    std::snprintf(r.message, sizeof r.message, "%s import: the target table %s does not exist", req.format, r.name);
    return fail_before_begin(r.h, r.report, ErrorCode::table_not_found, r.message);
  }
  if (req.mode == TargetMode::create && r.exists) {
    std::snprintf(r.message, sizeof r.message, "%s import: the target table %s exists", req.format, r.name);
    return fail_before_begin(r.h, r.report, ErrorCode::already_exists, r.message);
  }
  return status_ok();
}

// The transaction, and the target created inside it when it is missing.
Status begin_target(ImportRun& r) {
  const ImportRequest& req = r.req;
  r.session.progress_callback = req.progress;
  r.session.progress_user = req.progress_user;
  Status begun = import_begin(r.session, &r.h, r.name, req.conflict_policy);
  if (!begun.ok()) {
    if (req.begin_failed_text != nullptr) {
      // With a text of the request's own, the failure is raised without the caller's report;
      // without one, the report is passed along as usual.
      ImportFailContext context{&r.h, nullptr, nullptr};
      return import_fail(context, static_cast<int32_t>(begun.code), req.begin_failed_text, 0, -1);
    }
    std::snprintf(r.message, sizeof r.message, "%s import: cannot start the transaction", req.format);
    return fail_before_begin(r.h, r.report, begun.code, r.message);
  }
  // Must come before the line below, which may rewrite the names in place.
  keep_spec_names(r.specs, req.count, r.given);
  // For an existing table the names are normally left alone, since bind_targets has to find its
  // columns by them; dedupe_existing asks for the rewriting even so.
  if (!r.exists || req.dedupe_existing != 0) r.adjustments = dedupe_spec_names(r.specs, req.count);
  if (r.exists) return status_ok();
  // A source that creates its own table returns 0 or an error code and writes its text to the
  // message, which is emptied first so that no older text is reported.
  if (r.source.create_target != nullptr) {
    r.message[0] = 0;
    const int32_t code = r.source.create_target(r.source.user, r.h, r.name, r.message);
    if (code != 0) return fail(r, static_cast<ErrorCode>(code), r.message, 0, -1);
    return status_ok();
  }
  TargetColumn columns[kImportMaxColumns];
  const uint32_t n = target_columns_from_specs(r.specs, req.count, req.second_pass != 0, columns, &r.adjustments);
  char error[256];
  Status created = create_import_target(r.h, r.name, columns, n, error, sizeof error, &r.session.id_staging);
  if (!created.ok()) return fail(r, created.code, error[0] != 0 ? error : "cannot create target table", 0, -1);
  return status_ok();
}

void fill_target(const ImportRun& r, const ZeqColumnSpec& spec, CellTarget& t) {
  t.is_id = names_equal_folded(spec.name, "id") ? 1 : 0;
  t.blob_encoding = static_cast<int32_t>(spec.blob_encoding);
  // A spec can decide for itself what a null does, 1 to clear the cell and 2 to leave it; with
  // another value the request's setting applies.
  t.clear_on_null = spec.null_handling == 1 ? 1 : spec.null_handling == 2 ? 0 : r.req.clear_on_null;
  t.time_unit = static_cast<int32_t>(spec.time_unit);
  t.local_time = spec.local_time != 0 ? 1 : 0;
  t.true_word = word_or_null(spec.true_word);
  t.false_word = word_or_null(spec.false_word);
  t.date_pattern = word_or_null(spec.date_pattern);
  t.round_number = spec.round_number != 0 ? 1 : 0;
  // Chosen last because cell_road_of is given the whole target. The type is not set here, so the
  // caller must fill it in before the call.
  t.road = cell_road_of(t);
}

// Each included spec to its target column and source value.
Status bind_targets(ImportRun& r) {
  const ImportRequest& req = r.req;
  // A source with its own bind fills the targets itself, and the specs are not looked at. The
  // value count still has to be worked out here: source columns 0 and 4 need 5 values, although
  // only two are used.
  if (r.source.bind != nullptr) {
    r.message[0] = 0;
    const int32_t code = r.source.bind(r.source.user, r.h, r.name, r.targets, &r.target_count, r.message);
    if (code != 0) return fail(r, static_cast<ErrorCode>(code), r.message, 0, -1);
    for (uint32_t i = 0; i < r.target_count; ++i) {
      const uint32_t needed = static_cast<uint32_t>(r.targets[i].source_column) + 1;
      if (needed > r.value_count) r.value_count = needed;
    }
    if (r.value_count == 0) r.value_count = 1;
    return status_ok();
  }
  const bool by_spec = req.values_by_spec != 0;
  for (int32_t i = 0; i < req.count && r.target_count < kImportMaxColumns; ++i) {
    const ZeqColumnSpec& spec = r.specs[i];
    if (spec.include == 0) continue;
    // With values_by_spec the source delivers value i for spec i, so the spec's own source column
    // is passed over.
    const int32_t source_column = by_spec ? i : spec.source_column;
    Outcome<int32_t> column = find_column_index(r.h, r.name, spec.name);
    if (!column.status.ok()) {
      const char* text = req.missing_column_text;
      if (text == nullptr) {
        std::snprintf(r.message, sizeof r.message, "%s import: the target table has no column %s", req.format,
                      spec.name);
        text = r.message;
      }
      return fail(r, column.status.code, text, 0, source_column);
    }
    Outcome<uint8_t> type = column_type_at(r.h, r.name, column.value);
    if (!type.status.ok()) return fail(r, type.status.code, "the target table could not be read", 0, -1);
    // The source column indexes the values array and sets its size, so a negative or very large
    // one is turned down before a target is taken for it.
    if (source_column < 0 || source_column >= 65536) {
      std::snprintf(r.message, sizeof r.message, "%s import: column %s has no source column", req.format, spec.name);
      return fail(r, ErrorCode::invalid_argument, r.message, 0, source_column);
    }
    CellTarget& t = r.targets[r.target_count++];
    t.source_column = source_column;
    t.column = column.value;
    t.type = type.value;
    fill_target(r, spec, t);
    if (static_cast<uint32_t>(source_column) + 1 > r.value_count) r.value_count = source_column + 1u;
  }
  // Keeps the values array from being allocated with no elements when nothing is bound.
  if (r.value_count == 0) r.value_count = 1;
  return status_ok();
}

// The conflict policy's id or key column, and the key map of policies 4 and 5.
Status bind_keys(ImportRun& r) {
  const ImportRequest& req = r.req;
  r.by_id = req.conflict_policy == 2 || req.conflict_policy == 3;
  r.by_key = req.conflict_policy == 4 || req.conflict_policy == 5;
  for (uint32_t i = 0; i < r.target_count; ++i) {
    if (r.targets[i].is_id != 0 && r.id_target == nullptr) r.id_target = &r.targets[i];
  }
  if (!r.by_key) return status_ok();
  const char* key_name = req.key_column != nullptr ? req.key_column : "(none)";
  // Reads the key column's index into keys.key_column, which the loop below compares with the
  // targets.
  Status built = keymap_build(r.h, r.name, req.key_column, r.buffers.keys);
  if (!built.ok()) {
    std::snprintf(r.message, sizeof r.message, "%s import: the key column %s cannot be used", req.format, key_name);
    return fail(r, built.code, r.message, 0, -1);
  }
  for (uint32_t i = 0; i < r.target_count; ++i) {
    if (r.targets[i].column == r.buffers.keys.key_column) r.key_target = &r.targets[i];
  }
  // Without the key among the imported cells no row could be matched and
  // every one would go in beside the rows it should change or skip.
  if (r.key_target == nullptr) {
    std::snprintf(r.message, sizeof r.message, "%s import: the key column %s is not among the imported columns",
                  req.format, key_name);
    return fail(r, ErrorCode::invalid_argument, r.message, 0, -1);
  }
  return status_ok();
}

Status prepare_store(ImportRun& r) {
  RunBuffers& b = r.buffers;
  // Sized by value_count, so every target has to be bound by now. Blocks already allocated when a
  // later one fails are freed with the run.
  b.values = static_cast<SourceValue*>(mem_alloc(sizeof(SourceValue) * r.value_count));
  b.blob = static_cast<uint8_t*>(mem_alloc(kCellBlobBytes));
  b.vector = static_cast<float*>(mem_alloc(sizeof(float) * kCellVectorFloats));
  if (b.values == nullptr || b.blob == nullptr || b.vector == nullptr) {
    return fail(r, ErrorCode::out_of_memory, "out of memory", 0, -1);
  }
  r.store.handle = &r.h;
  r.store.policy = r.req.bad_value_policy;
  r.store.text_widening = r.req.text_widening;
  r.store.blob_buffer = b.blob;
  r.store.vector_buffer = b.vector;
  // Matched rows need the one-row road's look-ups.
  r.bulk_on = r.req.bulk != 0 && !r.by_id && !r.by_key && bulk_rows_begin(r.bulk, r.h, r.name);
  return status_ok();
}

// Where the source row goes: a new row, the row it matches, or nowhere.
Outcome<RowMatch> match_source_row(ImportRun& r, uint8_t* key, uint32_t* key_length) {
  RowMatch match;
  const SourceValue* values = r.buffers.values;
  if (r.by_id) {
    uint64_t id = 0;
    const bool present = r.id_target != nullptr && source_id(values[r.id_target->source_column], &id);
    Outcome<RowMatch> found = match_row_by_id(r.h, r.name, r.req.conflict_policy, present, id);
    if (!found.status.ok()) {
      const ErrorCode code = found.status.code;
      return {fail(r, code, last_error_text(&r.h, static_cast<int32_t>(code)), r.row_number, -1), match};
    }
    return {status_ok(), found.value};
  }
  // Policy 5 skips a matched row and policy 4 updates it. Rows inserted by this run are in the map
  // too: with the keys A, B, A under policy 4, the third source row updates the first one's row
  // instead of adding another. A row with no key, or one not in the map, keeps the default match
  // and is inserted.
  if (r.by_key && r.key_target != nullptr) {
    *key_length = source_key(*r.key_target, values[r.key_target->source_column], key);
    uint64_t row = 0;
    if (*key_length > 0 && keymap_find(r.buffers.keys.map, key, *key_length, &row)) {
      match.row = static_cast<int64_t>(row);
      match.decision = r.req.conflict_policy == 5 ? MatchDecision::skip : MatchDecision::update;
    }
  }
  return {status_ok(), match};
}

// The refusal of the row's cell at `stopped`, in the format's words.
Status refuse_cell(ImportRun& r, uint32_t stopped) {
  const ImportRequest& req = r.req;
  const CellTarget& t = r.targets[stopped];
  const SourceValue& v = r.buffers.values[t.source_column];
  note_retry(r);
  const ErrorCode code = r.store.error_code != 0 ? static_cast<ErrorCode>(r.store.error_code)
                                                 : ErrorCode::conversion_error;
  // Running out of memory is not the value's fault, so the text does not blame the cell.
  if (code == ErrorCode::out_of_memory) {
    std::snprintf(r.message, sizeof r.message, "out of memory while storing a value");
    return fail(r, code, r.message, r.row_number, t.source_column);
  }
  char column_name[130];
  column_name_at(r.h, r.name, t.column, sizeof column_name, column_name);
  if (req.value_error_text != nullptr &&
      req.value_error_text(t, v, column_name, r.row_number, r.message, sizeof r.message)) {
    return fail(r, code, r.message, r.row_number, t.source_column);
  }
  const int64_t line = r.source.line != nullptr ? r.source.line(r.source.user) : 0;
  ValueRefusal refusal;
  refusal.format = req.format;
  // The text counts in lines when the source knows its line and in rows otherwise; the row handed
  // to fail is the row number in both cases.
  refusal.place = line > 0 ? "line" : "row";
  refusal.position = line > 0 ? line : r.row_number;
  refusal.column = column_name;
  refusal.type = t.type;
  refusal.is_id = t.is_id;
  refusal.blob_encoding = t.blob_encoding;
  refusal.text_limit = cell_text_limit(req.text_widening, t.type);
  // A table that was there before the import has a column type this run did not choose, and the
  // refusal text is told so.
  refusal.column_fixed = r.exists ? 1 : 0;
  refusal.value = v;
  format_value_refusal(r.message, sizeof r.message, refusal);
  return fail(r, code, r.message, r.row_number, t.source_column);
}

// The row's cells stored and the row written; *skipped when the cell store
// skipped it.
Status write_source_row(ImportRun& r, const RowMatch& match, const uint8_t* key, uint32_t key_length, bool* skipped) {
  const ImportRequest& req = r.req;
  const bool update = match.decision == MatchDecision::update;
  Status started = update      ? row_edit_impl(r.h, r.name, match.row)
                   : r.bulk_on ? bulk_row_create(r.bulk)
                               : row_create_impl(r.h, r.name);
  if (!started.ok()) {
    const char* own = update ? req.row_edit_text : req.row_create_text;
    return fail(r, started.code, text_or(own, r.message, "%s import: cannot start a row", req.format), r.row_number,
                -1);
  }
  CellResult result = CellResult::stored;
  r.store.new_row = update ? 0 : 1;
  // Returns the index of the cell that stopped the row, or target_count when all were stored. A
  // stopped row is either skipped, and left unwritten without an error, or refused, which ends the
  // import.
  const uint32_t stopped = store_row_cells(r.store, r.targets, r.target_count, r.buffers.values, update, &result);
  if (stopped < r.target_count && result != CellResult::skip_row) return refuse_cell(r, stopped);
  if (stopped < r.target_count) {
    *skipped = true;
    return status_ok();
  }
  if (update) {
    Status written = import_update_row(r.session, match.row);
    if (!written.ok()) {
      return fail(r, written.code, last_error_text(&r.h, static_cast<int32_t>(written.code)), r.row_number, -1);
    }
    return status_ok();
  }
  import_note_insert(r.session);
  Outcome<uint64_t> inserted = r.bulk_on ? bulk_insert_row(r.bulk, r.store.checked_texts) : insert_row_impl(r.h);
  if (!inserted.status.ok()) {
    // Copied to the run's own buffer first, since fail pauses the bulk road on the same handle
    // before the text is used.
    copy_bounded(sizeof r.message, r.message, last_error_text(&r.h, static_cast<int32_t>(inserted.status.code)));
    return fail(r, inserted.status.code, r.message, r.row_number, -1);
  }
  ++r.session.rows_written;
  // Only an inserted row adds its key: an updated row was found by that key, so the map has it
  // already.
  if (r.by_key && key_length > 0) {
    Status added = keymap_add_row(r.buffers.keys, key, key_length, inserted.value);
    if (!added.ok()) return fail(r, added.code, "out of memory", r.row_number, -1);
  }
  return status_ok();
}

// The host's callback on every progress step, with the handle free for its
// other threads; false with the failure once the host cancels.
Status report_progress(ImportRun& r) {
  const ImportRequest& req = r.req;
  // A step of 0 turns progress off and is tested first, as it would otherwise be the divisor.
  if (req.progress_every == 0 || static_cast<uint64_t>(r.row_number) % req.progress_every != 0) return status_ok();
  // Gives the hold back before the host's code runs. bulk_on stays set, so the next new row goes
  // on through bulk_row_create.
  bulk_rows_pause(r.bulk);
  uint64_t done = static_cast<uint64_t>(r.row_number);
  // A total given by the request is raised to the rows done, so progress does not pass it: 150
  // rows of an expected 100 are reported as 150 of 150. A missing total stays 0, and a source that
  // knows its position may replace both numbers.
  uint64_t total = req.progress_total == 0 ? 0 : std::max<uint64_t>(req.progress_total, done);
  if (r.source.position != nullptr) r.source.position(r.source.user, &done, &total);
  if (loader_progress(&r.h, req.progress, req.progress_user, req.stage, done, total) != 0) return status_ok();
  std::snprintf(r.message, sizeof r.message, "%s import: cancelled", req.format);
  return fail(r, ErrorCode::cancelled, r.message, req.cancel_names_row != 0 ? r.row_number : 0, -1);
}

// Every source row, matched, stored and written, to the source's end.
Status import_rows(ImportRun& r) {
  const ImportRequest& req = r.req;
  uint8_t key[kTextKeyBytes];
  for (;;) {
    // Cleared for every row, so that a column the source leaves out does not carry over the
    // previous row's value.
    for (uint32_t i = 0; i < r.value_count; ++i) r.buffers.values[i] = SourceValue{};
    r.message[0] = 0;
    const int32_t got = r.source.next(r.source.user, r.buffers.values, r.value_count, r.message);
    // A negative result is an error code with its sign turned. The failure is placed at row_number
    // + 1, because the row being read has not been counted yet.
    if (got < 0) {
      if (r.message[0] == 0) {
        std::snprintf(r.message, sizeof r.message, "%s import: reading the source failed", req.format);
      }
      return fail(r, static_cast<ErrorCode>(-got), r.message, r.row_number + 1, -1);
    }
    if (got == 0) return status_ok();
    ++r.row_number;
    ++r.session.rows_read;
    // A row the source itself skips still counts as read, and goes to neither the matching nor the
    // cell store.
    bool skipped = got == kSourceRowSkipped;
    if (!skipped) {
      uint32_t key_length = 0;
      Outcome<RowMatch> match = match_source_row(r, key, &key_length);
      if (!match.status.ok()) return match.status;
      skipped = match.value.decision == MatchDecision::skip;
      if (!skipped) {
        Status written = write_source_row(r, match.value, key, key_length, &skipped);
        if (!written.ok()) return written;
      }
    }
    if (skipped) ++r.session.rows_skipped;
    // Unless skips count for progress, a step that falls on a skipped row is lost: with a step of
    // 1000 and row 1000 skipped, the host is next called at row 2000 at the earliest.
    if (skipped && req.progress_counts_skips == 0) continue;
    Status progressed = report_progress(r);
    if (!progressed.ok()) return progressed;
  }
}

Status finish_run(ImportRun& r) {
  // The bulk road's hold must be given back before the session is finished.
  bulk_rows_pause(r.bulk);
  Status finished = import_finish(r.session);
  ZeqImportReport* report = r.report;
  if (!finished.ok()) {
    if (report != nullptr) {
      report->rows_read = r.session.rows_read;
      report->error_row = -1;
      report->error_column = -1;
      // The report takes the handle's message before store_error below replaces it, so it keeps
      // the detailed reason while the handle gets the request's own text.
      copy_bounded(sizeof report->message, report->message, last_error_message_impl(&r.h));
    }
    if (r.req.commit_failed_text != nullptr && is_known_error_code(finished.code)) {
      store_error(&r.h, finished.code, "%s", r.req.commit_failed_text);
    }
    return finished;
  }
  // Added to the renames counted in begin_target. This comes after import_finish so that the
  // session's final figures are used.
  r.adjustments += r.session.ids_moved + r.store.replaced_cells;
  const int32_t moved_id = r.session.ids_moved != 0 ? find_id_spec(r.specs, r.req.count) : -1;
  if (r.req.note_names != 0) {
    // Runs after the import has succeeded, because it looks up the spelling of each column in the
    // finished table.
    import_names_settle(r.h, r.name, r.given, r.specs, r.req.count, moved_id, r.session.moved_id_to);
  }
  if (report != nullptr) {
    report->rows_read = r.session.rows_read;
    report->rows_written = r.session.rows_written;
    report->rows_skipped = r.session.rows_skipped;
    report->adjustments = r.adjustments;
    report->rounded_cells = r.store.rounded_cells;
    report->error_row = 0;
    report->error_column = -1;
    report->message[0] = 0;
  }
  // Cleared last, so that an error left by a look-up during the run, the settling included, does
  // not remain on the handle after a success.
  r.h.last_error = 0;
  r.h.message[0] = 0;
  return status_ok();
}

}  // namespace

Status run_import(DatabaseHandle& h, const ImportRequest& req, ImportRowSource& source, ZeqImportReport* report) {
  // Held for the whole run and taken before run is built, so the run's destructor still works
  // under it. The mutex is recursive, so code called from the steps on this thread may lock it
  // again.
  std::lock_guard<std::recursive_mutex> builder(h.batch.builder_lock);
  ImportRun run(h, req, source, report);
  // The order is fixed: names are settled before columns are bound, columns before keys, and both
  // before the buffers are sized. A step that fails has already reported its error, so its status
  // is returned as it is.
  for (Status (*step)(ImportRun&) :
       {check_target, begin_target, bind_targets, bind_keys, prepare_store, import_rows, finish_run}) {
    Status s = step(run);
    if (!s.ok()) return s;
  }
  return status_ok();
}

}  // namespace zeq
