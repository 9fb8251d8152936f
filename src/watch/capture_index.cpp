/*
 * Ties the watches registered in a commit hook to the row maps of the tables they watch, and
 * decides which watches' conditions held for a row's before image. index_watches_by_table gives
 * each cached map with enabled watches a ChangeCapture and fits its watch list, columns, limit and
 * condition leads to the registry. The capture then calls judge_before_images, which writes one
 * mask per row. Bit i in those masks, and in the groups and the memo, is a position in the
 * capture's watch list, not an entry number in the hook.
 */
#include "watch/capture_index.h"

#include <cstring>
#include <type_traits>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/database.h"
#include "eval/cell_tests.h"
#include "eval/eval.h"
#include "schema/row_cell_plan.h"
#include "watch/watch_entry.h"

namespace zeq {
namespace {

// Unused places in the list stay 0, which lets fit_capture compare the whole arrays byte by byte.
struct TableWatches {
  uint32_t count = 0;
  uint32_t list[kCaptureMaxWatches] = {};
  uint64_t row_limit = 0;
  uint64_t column_mask = 0;
};

// Takes enabled watches in registry order until the list is full. The capture serves them all at
// once, so it gets the largest row limit and the union of the columns: limits 100 and 500 give
// 500, masks 0b001 and 0b100 give 0b101.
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
  // The row limit is left out of the comparison: a new limit alone does not discard what was
  // captured, and it is stored below in either case.
  const bool same = capture.watch_count == watches.count && capture.column_mask == watches.column_mask &&
                    std::memcmp(capture.watch_list, watches.list, sizeof capture.watch_list) == 0;
  if (!same) {
    // What it holds was judged against another set of watches.
    if (capture.entry_count > 0 || capture.noted_rows > 0) capture.overflowed = 1;
    capture.watch_count = watches.count;
    std::memcpy(capture.watch_list, watches.list, sizeof capture.watch_list);
    capture.column_mask = watches.column_mask;
    capture.watched_column_count = 0;
    // Turns the mask into an ascending list of columns: 0b1010 gives 1 and 3. A 64-bit mask can
    // name only columns 0 to 63.
    for (uint16_t c = 0; c < 64; ++c) {
      if ((watches.column_mask >> c & 1) != 0) capture.watched_columns[capture.watched_column_count++] = c;
    }
    // Comes after the new column list is in place, never before it.
    reshape_before_hashes(capture);
  }
  capture.row_limit = watches.row_limit;
}

// True only when one evaluation can answer for both watches: same table, same text byte for byte,
// compiled under the same schema version and zone. Bound values could differ behind equal text, so
// a watch with bindings shares with none.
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
  // Gives each watch the first earlier one with the same condition, or itself. Conditions A, B, A
  // give leads 0, 1, 0.
  for (uint32_t i = 0; i < capture.watch_count && i < kCaptureMaxWatches; ++i) {
    capture.condition_lead[i] = static_cast<uint8_t>(i);
    const uint32_t k = capture.watch_list[i];
    if (k >= hook.entry_count) continue;
    for (uint32_t j = 0; j < i; ++j) {
      const uint32_t other = capture.watch_list[j];
      // Only watches that lead themselves are candidates, so a lead never points to a further lead
      // and is never above its own position.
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
  capture->judge = &judge_before_images;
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
  // Attached last, once the judge and its context are set, so the map never carries a half-filled
  // capture.
  attach_change_capture(rowmap, capture);
  return capture;
}

}  // namespace

bool watch_entry_usable(const WatchEntry& entry, const TableRecord* table, uint16_t table_id) {
  ColumnSignatures signatures(table);
  return watch_entry_usable(entry, table_id, signatures);
}

// A watch counts only while every column it watches still exists and has the signature recorded in
// the entry. One changed column rules out the whole watch.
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
  // Columns from 64 up have no bit in known_, and shifting by 64 or more is undefined, so their
  // signature is computed at each call. The caller must have checked the column against the
  // table's count.
  if (column >= 64) return column_signature(table_->columns[column]);
  const uint64_t bit = uint64_t{1} << column;
  if ((known_ & bit) == 0) {
    values_[column] = column_signature(table_->columns[column]);
    known_ |= bit;
  }
  return values_[column];
}

bool watch_condition_holds(const WatchEntry& entry, const EvalRow& row) {
  // A watch without a condition holds for every row.
  if (entry.compiled == nullptr) return true;
  // The cell test reads the row's bytes directly, so it is used only with a plan made for this row
  // width. An undecided verdict falls through to the full evaluation.
  if (entry.test.count != 0 && row.plan != nullptr && row.plan->width == row.row_width) {
    const CellVerdict verdict = run_cell_test(entry.test, *row.plan,
                                              row.page + data_page::head_bytes + uint64_t{row.slot} * row.row_width,
                                              row.row_width);
    if (verdict != CellVerdict::undecided) return verdict == CellVerdict::passes;
  }
  const EvalResult result = eval_expr_with_message(entry.compiled, &row);
  // An evaluation that fails or gives something other than a boolean counts as not holding.
  return result.status.ok() && result.value.kind == ValueKind::boolean && (result.value.payload & 1) != 0;
}

void ConditionMemo::prepare(const ChangeCapture& capture, const CommitHook& hook, const TableRecord& table,
                            const RowCellPlan* plan, uint32_t row_width) {
  // Cleared first, so a return on the next line leaves the memo off for every condition.
  on_ = 0;
  if (plan == nullptr || plan->width != row_width) return;
  for (uint32_t i = 0; i < capture.watch_count && i < kCaptureMaxWatches; ++i) {
    const uint32_t k = capture.watch_list[i];
    if (capture.condition_lead[i] != i || k >= hook.entry_count) continue;
    const WatchEntry& entry = hook.entries[k];
    const uint64_t mask = entry.condition_mask;
    // A result can be reused by cell only if the condition depends on exactly one column. Clearing
    // the lowest bit tests that: 0b0100 & 0b0011 is 0 and passes, 0b0110 & 0b0101 is 0b0100 and is
    // skipped.
    if (entry.compiled == nullptr || entry.bindings.count != 0 || mask == 0 || (mask & (mask - 1)) != 0) continue;
    const auto column = static_cast<uint16_t>(__builtin_ctzll(mask));
    const CellSpot spot = cell_spot(table, *plan, row_width, column);
    // Texts and blobs are left out: their cells are wide and a text's
    // comparison may fold; numbers, dates, times and booleans fit in 16.
    if (spot.readable == 0 || spot.has_bytes == 0 || spot.fits == 0 || spot.prefixed != 0 || spot.width > 16) {
      continue;
    }
    Lead& lead = leads_[i];
    lead.offset = spot.offset;
    lead.width = spot.width;
    // Column states take two bits each, four to a byte: column 6 lies in byte 1 of the states,
    // shifted by 4.
    lead.state_byte = static_cast<uint16_t>(kRowStatesOffset + column / 4);
    lead.state_shift = static_cast<uint8_t>(2 * (column % 4));
    lead.next = 0;
    // Both kept results are dropped, as they belong to an earlier preparation.
    lead.kept[0].used = 0;
    lead.kept[1].used = 0;
    on_ |= uint32_t{1} << i;
  }
}

// Sorts the given watches so that each distinct condition is evaluated once. If 0 and 2 share a
// condition and 1 has none, always is 0b010, leads is 0b001 and members[0] is 0b101.
LeadGroups group_by_condition(const ChangeCapture& capture, const CommitHook& hook, uint32_t watches) {
  LeadGroups groups;
  for (uint32_t i = 0; i < capture.watch_count && i < kCaptureMaxWatches; ++i) {
    const uint32_t bit = uint32_t{1} << i;
    const uint32_t k = capture.watch_list[i];
    if ((watches & bit) == 0 || k >= hook.entry_count) continue;
    const WatchEntry& entry = hook.entries[k];
    if (entry.compiled == nullptr) {
      groups.always |= bit;
      continue;
    }
    const uint32_t lead = capture.condition_lead[i] <= i ? capture.condition_lead[i] : i;
    if ((groups.leads >> lead & 1) == 0) {
      groups.leads |= uint32_t{1} << lead;
      // The entry is that of the first member present, which need not be the lead: with watch 0
      // left out as unusable, watch 2 stands in under lead 0.
      groups.entry[lead] = &entry;
    }
    groups.members[lead] |= bit;
  }
  return groups;
}

void ConditionMemo::keep(uint32_t lead_index, bool held) {
  if ((on_ >> lead_index & 1) == 0) return;
  Lead& lead = leads_[lead_index];
  // Two results are kept per lead and written in turn, so the older one is replaced. key_ must
  // still describe the cell that was just judged.
  Kept& into = lead.kept[lead.next];
  lead.next ^= 1;
  into = key_;
  into.used = 1;
  into.held = held ? 1 : 0;
}

namespace {

void fill_context(RowContext& context, DatabaseHandle& handle) {
  context.database = &handle.database;
  context.catalog_holder = &handle.database.catalog;
  context.schema = &handle.database.schema;
}

// The judge's plain block: one context and one memo for every row of the
// capture, made once (clearing a context a row costs as much as judging it).
struct JudgeScratch {
  RowContext context;
  ConditionMemo memo;
  LeadGroups groups;  // of the usable watches of the page judged last
};
// The capture holds this block through an untyped pointer, so releasing it there cannot run a
// destructor.
static_assert(std::is_trivially_destructible_v<JudgeScratch>);

// `groups` is in and out: with `again` (more rows of the page judged last,
// through the same scratch) it holds the page's groups already.
void judge_in(ChangeCapture& capture, const CaptureRows& rows, uint64_t* masks, DatabaseHandle& handle,
              RowContext& context, ConditionMemo* memo, LeadGroups& groups, bool again) {
  const CommitHook* hook = capture.hook;
  if (!again) {
    fill_context(context, handle);
    // Whether a watch is usable depends on the table alone: once for the page.
    ColumnSignatures signatures(rows.table);
    uint32_t usable = 0;
    for (uint32_t i = 0; i < capture.watch_count && i < kCaptureMaxWatches; ++i) {
      const uint32_t k = capture.watch_list[i];
      if (k >= hook->entry_count || !watch_entry_usable(hook->entries[k], capture.table_id, signatures)) {
        // The bit is only ever set here; a later page with a usable watch does not take it back.
        capture.stale_watches |= uint32_t{1} << i;
      } else {
        usable |= uint32_t{1} << i;
      }
    }
    groups = group_by_condition(capture, *hook, usable);
  }
  EvalRow eval_row;
  eval_row.page = rows.page;
  eval_row.levels = &rows.head->levels;
  eval_row.blob_bits = &rows.head->blob_bits;
  eval_row.table = rows.table;
  eval_row.row_width = rows.width;
  eval_row.context = &context;
  // A plan for another row width would point at the wrong bytes, so the row is then judged without
  // one.
  if (rows.plan != nullptr && rows.plan->width == rows.width) eval_row.plan = rows.plan;
  if (memo != nullptr && !again) memo->prepare(capture, *hook, *rows.table, eval_row.plan, rows.width);
  for (uint32_t r = 0; r < rows.count; ++r) {
    eval_row.slot = rows.slots[r];
    // Watches without a condition are in every row's mask: always 0b010 with held 0b101 gives
    // 0b111.
    masks[r] = groups.always | held_watches(groups, groups.leads, memo, eval_row);
  }
}

}  // namespace

void judge_before_images(ChangeCapture& capture, const CaptureRows& rows, uint64_t* masks) {
  auto* handle = static_cast<DatabaseHandle*>(capture.judge_context);
  // With nothing to judge by, every row still gets a mask, 0, so the caller never reads unset
  // values.
  if (capture.hook == nullptr || handle == nullptr || rows.table == nullptr || rows.head == nullptr) {
    for (uint32_t r = 0; r < rows.count; ++r) masks[r] = 0;
    return;
  }
  bool again = rows.continues != 0;
  if (capture.judge_scratch == nullptr) {
    capture.judge_scratch = mem_new<JudgeScratch>();
    // A new scratch holds no groups yet, so even rows that continue a page must build them first.
    again = false;
  }
  if (capture.judge_scratch != nullptr) {
    auto* scratch = static_cast<JudgeScratch*>(capture.judge_scratch);
    judge_in(capture, rows, masks, *handle, scratch->context, &scratch->memo, scratch->groups, again);
    return;
  }
  // When the scratch cannot be had, judging goes on with a context on the stack and no memo, and
  // the groups are built again at each call.
  RowContext context;
  LeadGroups groups;
  judge_in(capture, rows, masks, *handle, context, nullptr, groups, false);
}

// Must run again after the registry changes. False means memory ran out for some map or capture;
// the other tables are still indexed. A map that fails to load for another reason does not make
// the answer false.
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
  // Counted after the loading above, so maps that were just loaded get their captures too.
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
    // Set for an existing capture as well, which may have been made under another hook.
    capture->hook = hook;
    capture->judge_context = &handle;
    fit_capture(*capture, watches);
    // Follows fit_capture, as the leads are positions in the watch list it may have replaced.
    fit_condition_leads(*capture, *hook);
  }
  return complete;
}

}  // namespace zeq
