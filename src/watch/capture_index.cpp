#include "watch/capture_index.h"

#include <cstring>
#include <type_traits>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/database.h"
#include "eval/eval.h"
#include "schema/row_cell_plan.h"
#include "watch/watch_entry.h"

namespace zeq {
namespace {

// The judge's context lives in the capture's plain block.
static_assert(std::is_trivially_destructible_v<RowContext>);

struct TableWatches {
  uint32_t count = 0;
  uint32_t list[kCaptureMaxWatches] = {};
  uint64_t row_limit = 0;
  uint64_t column_mask = 0;
};

TableWatches collect_table_watches(const CommitHook& hook, uint16_t table_id) {
  TableWatches out;
  for (uint32_t k = 0; k < hook.entry_count && out.count < kCaptureMaxWatches; ++k) {
    const WatchEntry& entry = hook.entries[k];
    if (entry.table_id != table_id || entry.enabled != 1) continue;
    out.list[out.count++] = k;
    const uint64_t limit = effective_mass_limit(entry.mass_limit);
    if (limit > out.row_limit) out.row_limit = limit;
    out.column_mask |= entry.column_mask;
  }
  return out;
}

void fit_capture(ChangeCapture& capture, const TableWatches& watches) {
  const bool same = capture.watch_count == watches.count && capture.column_mask == watches.column_mask &&
                    std::memcmp(capture.watch_list, watches.list, sizeof capture.watch_list) == 0;
  if (!same) {
    // What it holds was judged against another set of watches.
    if (capture.entry_count > 0 || capture.noted_rows > 0) capture.overflowed = 1;
    capture.watch_count = watches.count;
    std::memcpy(capture.watch_list, watches.list, sizeof capture.watch_list);
    capture.column_mask = watches.column_mask;
    capture.watched_column_count = 0;
    for (uint16_t c = 0; c < 64; ++c) {
      if ((watches.column_mask >> c & 1) != 0) capture.watched_columns[capture.watched_column_count++] = c;
    }
    reshape_before_hashes(capture);
  }
  capture.row_limit = watches.row_limit;
}

bool shares_condition(const WatchEntry& a, const WatchEntry& b) {
  const auto shareable = [](const WatchEntry& e) {
    return e.enabled == 1 && e.compiled != nullptr && e.statement_text != nullptr && e.bindings.count == 0;
  };
  return shareable(a) && shareable(b) && a.table_id == b.table_id &&
         a.compiled_schema_version == b.compiled_schema_version && a.compiled_zone == b.compiled_zone &&
         std::strcmp(a.statement_text, b.statement_text) == 0;
}

// Recomputed at every indexing, as a compile may have changed a condition
// while the watch list stayed.
void fit_condition_leads(ChangeCapture& capture, const CommitHook& hook) {
  for (uint32_t i = 0; i < capture.watch_count && i < kCaptureMaxWatches; ++i) {
    capture.condition_lead[i] = static_cast<uint8_t>(i);
    const uint32_t k = capture.watch_list[i];
    if (k >= hook.entry_count) continue;
    for (uint32_t j = 0; j < i; ++j) {
      const uint32_t other = capture.watch_list[j];
      if (capture.condition_lead[j] == j && other < hook.entry_count &&
          shares_condition(hook.entries[k], hook.entries[other])) {
        capture.condition_lead[i] = static_cast<uint8_t>(j);
        break;
      }
    }
  }
}

ChangeCapture* make_capture(DatabaseHandle& handle, CommitHook* hook, TableRowMap& rowmap, uint16_t table_id) {
  ChangeCapture* capture = new_change_capture(table_id, hook);
  if (capture == nullptr) return nullptr;
  capture->judge = &judge_before_image;
  capture->judge_context = &handle;
  if (const TableRecord* table = schema_table_by_id(handle.database.schema, table_id); table != nullptr) {
    for (uint16_t c = 0; c < table->column_count; ++c) {
      if (name_equal(table->columns[c].name, "id")) {
        capture->has_id_column = 1;
        capture->id_column = c;
        break;
      }
    }
  }
  attach_change_capture(rowmap, capture);
  return capture;
}

}  // namespace

bool watch_entry_usable(const WatchEntry& entry, const TableRecord* table, uint16_t table_id) {
  ColumnSignatures signatures(table);
  return watch_entry_usable(entry, table_id, signatures);
}

bool watch_entry_usable(const WatchEntry& entry, uint16_t table_id, ColumnSignatures& signatures) {
  const TableRecord* table = signatures.table();
  if (entry.enabled != 1 || entry.table_id != table_id || table == nullptr) return false;
  for (uint16_t k = 0; k < entry.watched_column_count; ++k) {
    const uint16_t c = entry.watched_columns[k];
    if (c >= table->column_count || signatures.of(c) != entry.column_signatures[k]) return false;
  }
  return true;
}

uint64_t ColumnSignatures::of(uint16_t column) {
  if (column >= 64) return column_signature(table_->columns[column]);
  const uint64_t bit = uint64_t{1} << column;
  if ((known_ & bit) == 0) {
    values_[column] = column_signature(table_->columns[column]);
    known_ |= bit;
  }
  return values_[column];
}

bool ConditionResults::holds(const ChangeCapture& capture, uint32_t i, const WatchEntry& entry, const EvalRow& row) {
  const uint32_t lead = capture.condition_lead[i] <= i ? capture.condition_lead[i] : i;
  const uint32_t bit = uint32_t{1} << lead;
  if ((done_ & bit) == 0) {
    bool held = true;
    if (entry.compiled != nullptr) {
      const EvalResult result = eval_expr_with_message(entry.compiled, &row);
      held = result.status.ok() && result.value.kind == ValueKind::boolean && (result.value.payload & 1) != 0;
    }
    done_ |= bit;
    if (held) held_ |= bit;
  }
  return (held_ & bit) != 0;
}

namespace {

// The row as the evaluator reads it, its cells placed by the capture's plan.
EvalRow eval_row_of(const CaptureRow& row, RowContext& context) {
  EvalRow eval_row;
  eval_row.page = row.page;
  eval_row.levels = &row.head->levels;
  eval_row.blob_bits = &row.head->blob_bits;
  eval_row.table = row.table;
  eval_row.slot = row.slot;
  eval_row.row_width = row.width;
  eval_row.context = &context;
  if (row.plan != nullptr && row.plan->width == row.width) eval_row.plan = row.plan;
  return eval_row;
}

void fill_context(RowContext& context, DatabaseHandle& handle) {
  context.database = &handle.database;
  context.catalog_holder = &handle.database.catalog;
  context.schema = &handle.database.schema;
}

bool holds_on(const WatchEntry& entry, const EvalRow& eval_row) {
  if (entry.compiled == nullptr) return true;
  const EvalResult result = eval_expr_with_message(entry.compiled, &eval_row);
  return result.status.ok() && result.value.kind == ValueKind::boolean && (result.value.payload & 1) != 0;
}

}  // namespace

bool watch_condition_holds(DatabaseHandle& handle, const WatchEntry& entry, const CaptureRow& row) {
  if (entry.compiled == nullptr) return true;
  RowContext context;
  fill_context(context, handle);
  return holds_on(entry, eval_row_of(row, context));
}

namespace {

uint64_t judge_in(ChangeCapture& capture, const CaptureRow& row, DatabaseHandle& handle, RowContext& context) {
  const CommitHook* hook = capture.hook;
  fill_context(context, handle);
  const EvalRow eval_row = eval_row_of(row, context);
  ColumnSignatures signatures(row.table);
  ConditionResults results;
  uint64_t mask = 0;
  for (uint32_t i = 0; i < capture.watch_count && i < kCaptureMaxWatches; ++i) {
    const uint32_t k = capture.watch_list[i];
    if (k >= hook->entry_count || !watch_entry_usable(hook->entries[k], capture.table_id, signatures)) {
      capture.stale_watches |= uint32_t{1} << i;
      continue;
    }
    if (results.holds(capture, i, hook->entries[k], eval_row)) mask |= uint64_t{1} << i;
  }
  return mask;
}

}  // namespace

uint64_t judge_before_image(ChangeCapture& capture, const CaptureRow& row) {
  auto* handle = static_cast<DatabaseHandle*>(capture.judge_context);
  if (capture.hook == nullptr || handle == nullptr) return 0;
  // One context serves every watch of every row of the capture: made once,
  // for clearing one a row costs as much as judging the row.
  if (capture.judge_scratch == nullptr) capture.judge_scratch = mem_new<RowContext>();
  if (capture.judge_scratch != nullptr) {
    return judge_in(capture, row, *handle, *static_cast<RowContext*>(capture.judge_scratch));
  }
  RowContext context;
  return judge_in(capture, row, *handle, context);
}

bool index_watches_by_table(DatabaseHandle& handle) {
  Database& db = handle.database;
  RowMapCache& cache = db.rowmaps;
  CommitHook* hook = db.commit_hook;
  bool complete = true;
  if (hook != nullptr && db.open != 0) {
    // A watched table's map is loaded now: one first used later in the
    // transaction would otherwise carry no capture.
    for (uint32_t k = 0; k < hook->entry_count; ++k) {
      const WatchEntry& entry = hook->entries[k];
      if (entry.enabled == 1 && schema_table_by_id(db.schema, entry.table_id) != nullptr &&
          database_rowmap(db, entry.table_id).status.code == ErrorCode::out_of_memory) {
        complete = false;
      }
    }
  }
  if (cache.rowmaps == nullptr) return complete;
  const uint64_t count = rowmap_cache_count(cache);
  for (uint64_t i = 0; i < count; ++i) {
    TableRowMap& rowmap = cache.rowmaps[i];
    const uint16_t table_id = cache.table_ids[i];
    if (hook == nullptr) {
      if (change_capture_of(rowmap) != nullptr) detach_change_capture(rowmap);
      continue;
    }
    const TableWatches watches = collect_table_watches(*hook, table_id);
    ChangeCapture* capture = change_capture_of(rowmap);
    if (watches.count == 0) {
      if (capture != nullptr) detach_change_capture(rowmap);
      continue;
    }
    if (capture == nullptr) capture = make_capture(handle, hook, rowmap, table_id);
    if (capture == nullptr) {
      complete = false;  // unwatched until the registry is indexed again
      continue;
    }
    capture->hook = hook;
    capture->judge_context = &handle;
    fit_capture(*capture, watches);
    fit_condition_leads(*capture, *hook);
  }
  return complete;
}

void empty_all_captures(DatabaseHandle& handle) {
  RowMapCache& cache = handle.database.rowmaps;
  if (cache.rowmaps == nullptr) return;
  const uint64_t count = rowmap_cache_count(cache);
  for (uint64_t i = 0; i < count; ++i) {
    if (ChangeCapture* capture = change_capture_of(cache.rowmaps[i]); capture != nullptr) {
      empty_change_capture(*capture);
    }
  }
}

}  // namespace zeq
