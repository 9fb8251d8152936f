/*
 * Holds back its input's rows until the last has arrived, then replays them. The first window_next
 * calls drain, which gathers the ids, fills the frame and may copy the rows too; later calls only
 * step yield_position. A yielded stored row is also staged in the row context, from the copies or
 * from a leased shared page, to spare the readers above a page read. window_close withdraws the
 * staged row before it releases the page under it.
 */
#include "query/window_stage.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "database/database.h"
#include "eval/page_cache.h"
#include "query/joined_rows.h"
#include "query/query_run.h"
#include "query/stage_rows.h"
#include "storage/catalog_version.h"
#include "storage/rowmap_version.h"
#include "table/page_source.h"
#include "storage/page_codec.h"

namespace zeq {

namespace {

// The context, the frame and the staged row keep this block's address (sort_block, row_copy_user,
// the owner mark), so it must stay where it was allocated until close.
struct WindowState {
  RowStream input;
  uint16_t table = 0;
  uint8_t joined = 0;
  uint8_t computed_rows = 0;
  uint64_t* ids = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint8_t* page_buffer = nullptr;
  WindowFrame frame;
  JoinedRowBlock joined_copy;
  uint32_t yield_position = 0;
  uint8_t filled = 0;
  uint8_t failed = 0;
  int32_t* error_slot = nullptr;
  // The shared page cache's page of the row last yielded, staged for the
  // readers above, and the context it is staged in.
  SharedPageLease staged_lease;
  // Names the page staged_lease holds; it means something only while the lease has a node.
  uint32_t staged_page = 0;
  RowContext* staged_context = nullptr;
  // Copies of the drained rows, when the table outgrows the run's page cache.
  RowImages images;
  uint8_t copying = 0;
};

// The failed mark outlasts the call, so the next pull ends at once instead of draining a half-read
// input again.
bool fail(WindowState& s, ErrorCode code) {
  set_slot_error(s.error_slot, code);
  s.failed = 1;
  return false;
}

// Rebuilds just enough of a page to read one row: the page head, then the row at the offset its
// slot gives. With width 40 and slot 3 the row lands 120 bytes after the head; the rest of buffer
// is left as it was.
bool copy_of_row(void* user, uint32_t index, uint8_t* buffer, uint16_t*) {
  const RowImages* images = &static_cast<WindowState*>(user)->images;
  const uint8_t* head = nullptr;
  const uint8_t* row = nullptr;
  RowImageEntry e;
  if (!row_images_entry(images, index, &head, &row, &e)) return false;
  std::memcpy(buffer, head, kPageHeadBytes);
  std::memcpy(buffer + kPageHeadBytes + uint64_t{e.slot} * e.width, row, e.width);
  return true;
}

// Copies the pulled row (the stage below just handed it out, often staged):
// past the blocking budget the copies are dropped and rows read from pages.
bool copy_drained_row(WindowState& s, RowBinder& binder, RowContext& context, uint64_t id) {
  EvalRow row;
  ErrorCode error = ErrorCode::none;
  const BindOutcome b = bind_row(&binder, context, id, &row, &error);
  if (b == BindOutcome::failed) return fail(s, error);
  // A row that did not bind is still added, as null, so an image's index stays equal to the row's
  // position in ids.
  const ImageAdd added = row_images_add(&s.images, b == BindOutcome::bound ? &row : nullptr, binder.page,
                                        kDefaultBlockingBudget);
  if (added == ImageAdd::refused) return fail(s, ErrorCode::out_of_memory);
  // Going over the budget is no failure: the ids go on being gathered, and copying stays off for
  // all later rows.
  if (added == ImageAdd::over_budget) {
    row_images_free(&s.images);
    s.copying = 0;
  }
  return true;
}

// The owner test leaves a row staged by another stage in place.
void unstage(WindowState& s, RowContext& context) {
  if (context.staged.owner == &s) context.staged = StagedRow{};
}

// The sort below staged its rows as it handed them to the drain; above the
// window they come again in that order, a page apart each, and would miss the
// run's page cache. The yielded row is staged from the shared page cache
// when it holds the page, without a copy.
void stage_row(WindowState& s, RowContext& context, uint64_t id) {
  s.staged_context = &context;
  const TableRowMap* rowmap = row_context_rowmap(context, s.table);
  const RowMapEntry* entry = rowmap != nullptr ? rowmap_get(rowmap->version, id) : nullptr;
  if (entry == nullptr || entry->page == kRowMapNoPage || context.database == nullptr ||
      context.catalog_holder == nullptr || page_source_image(context.overlay_hooks, entry->page) != nullptr) {
    unstage(s, context);
    return;
  }
  // Rows that follow each other on one page share the lease; only a change of page costs a
  // look-up.
  if (s.staged_lease.node == nullptr || s.staged_page != entry->page) {
    shared_page_release(&s.staged_lease);
    s.staged_lease = SharedPageLease{};
    const CatalogEntry* page = cat_get(*context.catalog_holder, entry->page);
    if (page == nullptr || !shared_page_find(context.database->file, entry->page, *page, &s.staged_lease)) {
      s.staged_lease = SharedPageLease{};
      // The lease behind the earlier staged row was released above, so that staging has to go as
      // well.
      unstage(s, context);
      return;
    }
    s.staged_page = entry->page;
  }
  context.staged = StagedRow{s.staged_lease.page, entry->page, entry->slot, &s};
}

bool append_id(WindowState& s, uint64_t id) {
  if (s.count == s.capacity) {
    // 2^31 ids cannot be doubled in 32 bits, so growth is refused there.
    if (s.capacity >= 0x80000000u) return false;
    const uint32_t grown = s.capacity == 0 ? 64 : s.capacity * 2;
    void* more = mem_realloc(s.ids, uint64_t{grown} * 8);
    if (more == nullptr) return false;
    s.ids = static_cast<uint64_t*>(more);
    s.capacity = grown;
  }
  s.ids[s.count++] = id;
  return true;
}

bool drain(WindowState& s, RowContext& context) {
  RowBinder binder;
  // The binder is set up last, only when the other tests pass. If that does not succeed the rows
  // are read from pages, without an error.
  s.copying = s.joined == 0 && s.computed_rows == 0 && s.table != kPivotRowsTable && rows_outgrow_page_cache(context) &&
                      row_binder_init(&binder, context, s.table)
                  ? 1
                  : 0;
  uint64_t id = 0;
  while (stream_next(s.input, context, &id)) {
    if (!append_id(s, id)) return fail(s, ErrorCode::out_of_memory);
    if (s.copying != 0 && !copy_drained_row(s, binder, context, id)) return false;
  }
  // The input ends with false on a failure too: its rows so far are no window.
  if (s.error_slot != nullptr && *s.error_slot != 0) {
    s.failed = 1;
    return false;
  }
  WindowFrame& f = s.frame;
  f.ids = s.ids;
  f.count = s.count;
  f.position = 0;
  f.table = s.table;
  f.page_buffer = s.page_buffer;
  f.computed_rows = s.computed_rows;
  f.pivot_rows = s.table == kPivotRowsTable ? 1 : 0;
  if (s.joined != 0) {
    if (context.joined_rows == nullptr) {
      record_thread_error(ErrorCode::internal_error,
                          "a window over joined rows found no joined-row block: a check before it let it pass");
      return fail(s, ErrorCode::internal_error);
    }
    // window_next points the context at this copy with every row, so the frame and the readers
    // above see the same block.
    s.joined_copy = *context.joined_rows;
    f.joined = 1;
    f.joined_words = s.joined_copy.words;
    f.joined_count = s.joined_copy.row_count;
    f.joined_per_row = s.joined_copy.words_per_row;
    f.joined_tables = s.joined_copy.table_ids;
  }
  if (s.copying != 0) {
    // The images are made ready only after the last row was added, and the frame gets its copy
    // function only then.
    if (!row_images_ready(&s.images)) return fail(s, ErrorCode::out_of_memory);
    f.row_copy = copy_of_row;
    f.row_copy_user = &s;
  }
  s.filled = 1;
  return true;
}

bool window_next(void* state, RowContext& context, uint64_t* row) {
  if (state == nullptr || row == nullptr) return false;
  WindowState& s = *static_cast<WindowState*>(state);
  if (s.failed != 0) return false;
  if (s.filled == 0 && !drain(s, context)) return false;
  if (s.yield_position >= s.count) return false;
  // Taken before the step below: for the first row the frame says 0 while yield_position is
  // already 1, hence the minus one when staging.
  s.frame.position = s.yield_position;
  // Set again with each row, so nothing that ran between two pulls can leave the context at
  // another block.
  context.sort_block = &s.frame;
  if (s.joined != 0) context.joined_rows = &s.joined_copy;
  *row = s.ids[s.yield_position++];
  if (s.copying != 0) {
    row_images_stage(&s.images, context, s.yield_position - 1);
  } else if (s.joined == 0 && s.computed_rows == 0 && s.table != kPivotRowsTable) {
    stage_row(s, context, *row);
  }
  return true;
}

void window_close(void* state) {
  WindowState* s = static_cast<WindowState*>(state);
  close_stream(s->input);
  free_window_slots(&s->frame);
  release_window_page(&s->frame);
  if (s->staged_context != nullptr) unstage(*s, *s->staged_context);
  shared_page_release(&s->staged_lease);
  row_images_free(&s->images);
  mem_free(s->ids);
  mem_free(s->page_buffer);
  // The state was built by placement new in a plain block, so its destructor is called by hand
  // before the block is freed.
  s->~WindowState();
  mem_free(s);
}

}  // namespace

RowStream open_window_stage(RowStream input, uint16_t table, int32_t* error_slot) {
  // Both blocks are asked for before either is tested, so one branch undoes whichever was granted.
  void* block = mem_alloc(sizeof(WindowState));
  uint8_t* buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (block == nullptr || buffer == nullptr) {
    mem_free(block);
    mem_free(buffer);
    close_stream(input);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  WindowState* s = new (block) WindowState();
  s->input = input;
  s->table = table;
  s->joined = table == kJoinedRowsTable ? 1 : 0;
  s->computed_rows = table == kGroupRowsTable ? 1 : 0;
  s->page_buffer = buffer;
  s->error_slot = error_slot;
  return RowStream{s, window_next, window_close};
}

}  // namespace zeq
