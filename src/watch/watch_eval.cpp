#include "watch/watch_eval.h"

#include <cstring>

#include "core/memory.h"
#include "database/database.h"
#include "handle/handle.h"
#include "eval/eval.h"
#include "schema/row_cell_plan.h"
#include "schema/row_layout.h"
#include "table/change_capture.h"
#include "table/table_pages.h"
#include "watch/capture_index.h"
#include "watch/watch_registry.h"

namespace zeq {
namespace {

constexpr uint32_t kFirstEventCapacity = 32;
constexpr uint64_t kPageBytes = 262144;

// Room for one more event; false, with the overflow flag set, when refused.
// Rare after the first commits (the array keeps its size), so kept apart
// from the store that every event takes.
__attribute__((noinline)) bool grow_events(CommitHook& hook) {
  const uint32_t capacity = hook.event_capacity == 0 ? kFirstEventCapacity : hook.event_capacity * 2;
  auto* grown = static_cast<WatchEvent*>(mem_alloc(static_cast<uint64_t>(capacity) * sizeof(WatchEvent)));
  if (grown == nullptr) {
    hook.events_overflowed = 1;
    return false;
  }
  if (hook.event_count > 0) std::memcpy(grown, hook.events, hook.event_count * sizeof(WatchEvent));
  mem_free(hook.events);
  hook.events = grown;
  hook.event_capacity = capacity;
  return true;
}

inline void store_event(CommitHook& hook, const WatchEntry& entry, WatchEventKind kind, uint64_t id, uint64_t changed) {
  if (hook.event_count == hook.event_capacity && !grow_events(hook)) return;
  // Field by field: every byte is written once (the record is 160 bytes a
  // changed row, so a clearing pass first costs as much as the rest).
  WatchEvent& e = hook.events[hook.event_count++];
  std::memcpy(e.watch, entry.name, sizeof e.watch);
  std::memcpy(e.table, entry.base_table, sizeof e.table);
  std::memset(e.reserved, 0, sizeof e.reserved);
  e.id = id == kCaptureAllOnes ? 0 : id;
  e.kind = static_cast<uint32_t>(kind);
  e.reserved2 = 0;
  e.changed_columns = changed;
}

struct TableRun {
  CommitHook& hook;
  ChangeCapture& capture;
  uint32_t firing = 0;  // bit i: watch i of the capture is evaluated row by row
  // The watches were compiled as the rows were captured: a condition whose
  // cells kept their hashes holds now as it held before.
  bool same_compile = false;
};

// What the row loop needs of the firing watches, worked out once a table.
struct FiringWatches {
  LeadGroups groups;
  uint32_t settleable = 0;                  // bit i: a condition of the row's own cells, all watched
  uint64_t reads[kCaptureMaxWatches] = {};  // watch i's condition columns
};

FiringWatches firing_watches(const TableRun& run) {
  FiringWatches f;
  f.groups = group_by_condition(run.capture, run.hook, run.firing);
  for (uint32_t rest = run.firing; rest != 0; rest &= rest - 1) {
    const auto i = static_cast<uint32_t>(__builtin_ctz(rest));
    const WatchEntry& watch = run.hook.entries[run.capture.watch_list[i]];
    f.reads[i] = watch.condition_mask;
    if (run.same_compile && watch.compiled != nullptr && watch.bindings.count == 0 &&
        (watch.condition_mask & ~run.capture.column_mask) == 0) {
      f.settleable |= uint32_t{1} << i;
    }
  }
  return f;
}

void all_for_firing(const TableRun& run) {
  for (uint32_t i = 0; i < run.capture.watch_count; ++i) {
    if ((run.firing >> i & 1) != 0) {
      store_event(run.hook, run.hook.entries[run.capture.watch_list[i]], WatchEventKind::all, 0, 0);
    }
  }
}

// The watches that cannot be judged row by row get their "all" event now;
// the others are marked as firing.
uint32_t pre_check(CommitHook& hook, ChangeCapture& capture, const TableRecord* table) {
  uint32_t firing = 0;
  for (uint32_t i = 0; i < capture.watch_count && i < kCaptureMaxWatches; ++i) {
    const uint32_t k = capture.watch_list[i];
    if (k >= hook.entry_count) continue;
    const WatchEntry& entry = hook.entries[k];
    const bool whole = capture.overflowed != 0 || capture.noted_rows > effective_mass_limit(entry.mass_limit) ||
                       (capture.stale_watches >> i & 1) != 0 || !watch_entry_usable(entry, table, capture.table_id);
    if (whole) {
      store_event(hook, entry, WatchEventKind::all, 0, 0);
    } else {
      firing |= uint32_t{1} << i;
    }
  }
  return firing;
}

struct PageState {
  uint8_t* buffer = nullptr;       // one page for the whole evaluation
  const uint8_t* image = nullptr;  // the page read: the buffer, or a page the commit kept
  uint32_t page = kRowMapNoPage;
  DataPageHead head;
  uint32_t width = 0;
  const RowCellPlan* plan = nullptr;  // the table's cells under this page's layout: kept_plan or none
  RowCellPlan kept_plan;              // a copy, as evaluations may look up plans of their own
  RowContext* context = nullptr;      // one for every row of the evaluation
  uint32_t slot_limit = 0;            // slots below it lie inside the page's rows
  CaptureCells cells;                 // where the id and the capture's watched cells lie
  ConditionMemo memo;
  EvalRow row;  // a row of the page as the evaluator reads it, its slot set for each row
};

// The groups with a member among `watches`.
uint32_t leads_of(const LeadGroups& groups, uint32_t watches) {
  uint32_t leads = 0;
  for (uint32_t rest = groups.leads; rest != 0; rest &= rest - 1) {
    const auto lead = static_cast<uint32_t>(__builtin_ctz(rest));
    if ((groups.members[lead] & watches) != 0) leads |= uint32_t{1} << lead;
  }
  return leads;
}

// The events of one captured row for the firing watches, in watch order.
void row_events(const TableRun& run, const ChangeEntry& entry, bool present, uint64_t id, uint64_t changed,
                uint32_t now) {
  for (uint32_t rest = run.firing; rest != 0; rest &= rest - 1) {
    const auto i = static_cast<uint32_t>(__builtin_ctz(rest));
    const WatchEntry& watch = run.hook.entries[run.capture.watch_list[i]];
    const bool before = (entry.old_mask >> i & 1) != 0;
    const bool holds = (now >> i & 1) != 0;
    if (entry.inserted != 0) {
      if (present && holds) append_watch_event(run.hook, watch, WatchEventKind::inserted, id, 0);
    } else if (!present) {
      if (before) append_watch_event(run.hook, watch, WatchEventKind::deleted, entry.before_id, 0);
    } else if (!before && holds) {
      append_watch_event(run.hook, watch, WatchEventKind::entered, id, 0);
    } else if (before && !holds) {
      append_watch_event(run.hook, watch, WatchEventKind::left, id == kCaptureAllOnes ? entry.before_id : id, 0);
    } else if (before && holds && (watch.column_mask & changed) != 0) {
      append_watch_event(run.hook, watch, WatchEventKind::changed, id, watch.column_mask & changed);
    }
  }
}

// Makes `number` the page the rows are read from: the page the commit
// kept, or read into the evaluation's buffer, with where the capture's cells
// lie in its rows. False when it cannot be read. Kept out of the row loop,
// which meets a new page once per run of rows.
__attribute__((noinline)) bool enter_page(DatabaseHandle& h, const TableRun& run, const TableRecord& table,
                                          uint32_t number, PageState& page) {
  // A page the commit just wrote is still held decoded: no read back.
  page.image = kept_page_image(h.write.txn.batch, number, cat_get(h.database.catalog, number));
  if (page.image == nullptr) {
    // Made at the first page the commit did not keep, and only then: a
    // buffer this size made and freed at every commit would hand the
    // heap's top back to the system and fault it in again each time.
    if (page.buffer == nullptr) page.buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
    const Status read = page.buffer == nullptr
                            ? status_of(ErrorCode::out_of_memory)
                            : read_table_page(h.database.file, h.database.catalog, number, kPageBytes, page.buffer);
    if (!read.ok()) {
      page.page = kRowMapNoPage;
      return false;
    }
    page.image = page.buffer;
  }
  page.page = number;
  read_data_page_head(std::span<const uint8_t>(page.image, data_page::head_bytes), &page.head);
  page.width = checked_page_stride(table, page.head);
  const RowCellPlan* found = row_cell_plan(table, page.head.levels, page.head.blob_bits);
  page.plan = nullptr;
  if (found != nullptr && found->width == page.width) {
    page.kept_plan = *found;
    page.plan = &page.kept_plan;
  }
  capture_cells(run.capture, table, page.head, page.plan, page.width, &page.cells);
  page.slot_limit = 0;
  if (page.width != 0) {
    const uint64_t fit = (kPageBytes - data_page::head_bytes) / page.width;
    page.slot_limit = static_cast<uint32_t>(fit < page.head.rows ? fit : page.head.rows);
  }
  page.memo.prepare(run.capture, run.hook, table, page.plan, page.width);
  page.row = EvalRow{};
  page.row.page = page.image;
  page.row.levels = &page.head.levels;
  page.row.blob_bits = &page.head.blob_bits;
  page.row.table = &table;
  page.row.row_width = page.width;
  page.row.context = page.context;
  page.row.plan = page.plan;
  return true;
}

// Reads the captured rows' pages and appends their events; a page that
// cannot be read ends the table with "all" for its firing watches.
void judge_rows(DatabaseHandle& h, TableRun& run, TableRowMap& rowmap, const TableRecord& table, PageState& page) {
  ChangeCapture& capture = run.capture;
  const FiringWatches firing = firing_watches(run);
  const LeadGroups& groups = firing.groups;
  const uint32_t stride = capture.watched_column_count > 0 ? capture.watched_column_count : 1;
  // The watches whose condition is worked out on a present row, and their
  // groups: every firing one with a condition for an inserted row; for a
  // changed row, those its changed cells leave unsettled (kept for the
  // changed mask they were worked out for).
  const uint32_t inserted_need = run.firing & ~groups.always;
  const uint32_t inserted_leads = leads_of(groups, inserted_need);
  bool settled_known = false;
  uint64_t settled_for = 0;
  uint32_t settled = 0;
  uint32_t changed_leads = 0;
  page.page = kRowMapNoPage;  // a page read for another table is not this one's
  for (uint32_t e = 0; e < capture.entry_count; ++e) {
    const ChangeEntry& entry = capture.entries[e];
    const RowMapEntry* located = rowmap_get(rowmap, entry.row_id);
    bool present = located != nullptr && located->page != kRowMapNoPage;
    if (present && located->page != page.page && !enter_page(h, run, table, located->page, page)) {
      all_for_firing(run);
      return;
    }
    uint16_t slot = 0;
    const uint8_t* image = nullptr;
    if (present) {
      slot = located->slot;
      present = slot < page.slot_limit;
      if (present) {
        image = page.image + data_page::head_bytes + uint64_t{slot} * page.width;
        present = image[0] == 0;  // a live row
      }
    }
    uint64_t id = entry.before_id;
    uint64_t changed = 0;
    uint32_t now = 0;
    if (present) {
      id = captured_id(page.cells, image);
      uint32_t need = inserted_need;
      if (entry.inserted == 0) {
        const uint64_t* before = capture.before_hashes + uint64_t{e} * stride;
        changed = captured_changes(page.cells, image, before);
        // A condition whose cells kept their hashes answers as before; the
        // rows of a statement mostly change the same columns.
        if (changed != settled_for || !settled_known) {
          settled_for = changed;
          settled_known = true;
          settled = 0;
          for (uint32_t rest = firing.settleable; rest != 0; rest &= rest - 1) {
            const auto i = static_cast<uint32_t>(__builtin_ctz(rest));
            if ((firing.reads[i] & changed) == 0) settled |= uint32_t{1} << i;
          }
          changed_leads = leads_of(groups, inserted_need & ~settled);
        }
        need = inserted_need & ~settled;
        now = static_cast<uint32_t>(entry.old_mask) & settled;
      }
      const uint32_t leads = entry.inserted == 0 ? changed_leads : inserted_leads;
      now |= groups.always;
      if (leads != 0) {
        page.row.slot = slot;
        now |= held_watches(groups, leads, &page.memo, page.row) & need;
      }
    }
    row_events(run, entry, present, id, changed, now);
  }
}

}  // namespace

void append_watch_event(CommitHook& hook, const WatchEntry& entry, WatchEventKind kind, uint64_t id,
                        uint64_t changed_columns) {
  const auto k = static_cast<uint32_t>(kind);
  if (kind != WatchEventKind::all && entry.event_mask != 0 && (entry.event_mask >> (k - 1) & 1) == 0) return;
  store_event(hook, entry, kind, id, changed_columns);
}

void run_watches_at_commit(DatabaseHandle& h, bool schema_changed) {
  CommitHook* hook = h.database.commit_hook;
  if (hook == nullptr) return;
  hook->event_count = 0;
  hook->events_overflowed = 0;
  if (schema_changed) recompile_watches(h);
  RowMapCache& cache = h.database.rowmaps;
  RowContext context;
  context.database = &h.database;
  context.catalog_holder = &h.database.catalog;
  context.schema = &h.database.schema;
  PageState page;
  page.context = &context;
  const uint64_t count = cache.rowmaps != nullptr ? rowmap_cache_count(cache) : 0;
  for (uint64_t t = 0; t < count; ++t) {
    TableRowMap& rowmap = cache.rowmaps[t];
    ChangeCapture* capture = change_capture_of(rowmap);
    if (capture == nullptr || (capture->entry_count == 0 && capture->noted_rows == 0)) continue;
    const TableRecord* table = schema_table_by_id(h.database.schema, capture->table_id);
    if (capture->watch_count > 0) {
      TableRun run{*hook, *capture, pre_check(*hook, *capture, table), !schema_changed};
      if (run.firing != 0 && table != nullptr) judge_rows(h, run, rowmap, *table, page);
    }
    empty_change_capture(*capture);
  }
  mem_free(page.buffer);
}

}  // namespace zeq
