/*
 * Evaluates expressions on other rows of a window by pointing an EvalRow at the wanted row and
 * putting the borrowed state back afterwards. A RowVisit does both: enter() picks the source by
 * the frame's mode, and the destructor restores the group, the pivot row and, for a nested visit,
 * the buffered page or row copy. Stored rows come through load_stored, which reuses what the frame
 * shows, takes the stage's row copy, or calls show_page. The frame shows one page image at a time,
 * so a stored row stays readable only until another one replaces it.
 */
#include "eval/window_rows.h"

#include <span>

#include "core/memory.h"
#include "core/status.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"
#include "eval/page_cache.h"
#include "eval/value_keys.h"
#include "database/database.h"
#include "storage/catalog_version.h"
#include "table/page_source.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/page_codec.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

EvalResult internal(const char* what) {
  record_thread_error(ErrorCode::internal_error, "%s: a check before it let it pass", what);
  return eval_fail(ErrorCode::internal_error);
}

// A missing row is passed over by the callers, while a failed one ends the evaluation with the
// error code that was set.
enum class Load : uint8_t { row, missing, failed };

// Makes the frame show the page. The shared cache's copy is borrowed for as
// long as the frame shows it; the transaction's own images are copied.
Status show_page(RowContext& context, WindowFrame& frame, uint32_t page) {
  // Letting go first also clears buffer_holds, so a failed fetch below leaves the frame showing
  // nothing rather than a page number that no longer fits its image.
  release_window_page(&frame);
  frame.buffer_row = kNoWindowPosition;
  const CatalogEntry* entry = context.catalog_holder != nullptr ? cat_get(*context.catalog_holder, page) : nullptr;
  // The shared copy is used only when the transaction has no image of this page; otherwise its own
  // changes would not be seen.
  if (context.database != nullptr && entry != nullptr && page_source_image(context.overlay_hooks, page) == nullptr &&
      shared_page_find(context.database->file, page, *entry, &frame.lease)) {
    frame.image = frame.lease.page;
  } else {
    const Status s = fetch_page(context.database, context.catalog_holder, context.overlay_hooks, page,
                                frame.page_buffer);
    if (!s.ok()) return s;
    frame.image = frame.page_buffer;
  }
  read_data_page_head(std::span<const uint8_t>(frame.image, kPageBytes), &frame.buffer_head);
  // The page number and the flag are set last, once image and head agree; load_stored skips the
  // load on the strength of these two.
  frame.buffer_page = page;
  frame.buffer_holds = 1;
  return status_ok();
}

// A page that cannot be read is damage to report, not a row to pass over.
// A window row at `index` (kNoWindowPosition: not known) comes from the
// stage's row copy when there is one, else from its page.
Load load_stored(RowContext& context, uint16_t table, uint64_t row_id, WindowFrame& frame, EvalRow* out,
                 ErrorCode* error, uint32_t index = kNoWindowPosition) {
  const TableRowMap* rowmap = row_context_rowmap(context, table);
  if (rowmap == nullptr || context.schema == nullptr || frame.page_buffer == nullptr) return Load::missing;
  const TableRecord* record = schema_table_by_id(*context.schema, table);
  if (record == nullptr) return Load::missing;
  // A row id without an entry or without a page counts as missing, not as damage.
  const RowMapEntry* entry = rowmap_get(rowmap->version, row_id);
  if (entry == nullptr || entry->page == kRowMapNoPage) return Load::missing;
  if (index != kNoWindowPosition && frame.row_copy != nullptr && frame.buffer_row == index) {
    // The buffer holds this row's copy already.
  } else if (index != kNoWindowPosition && frame.row_copy != nullptr &&
             frame.row_copy(frame.row_copy_user, index, frame.page_buffer, nullptr)) {
    // The copy lies in page_buffer now, so a page still on lease is given back. This clears
    // buffer_holds too, and a later read by page cannot take the copy for a whole page.
    release_window_page(&frame);
    read_data_page_head(std::span<const uint8_t>(frame.page_buffer, kPageBytes), &frame.buffer_head);
    frame.image = frame.page_buffer;
    frame.buffer_row = index;
  } else if (frame.buffer_holds == 0 || frame.buffer_page != entry->page) {
    // Reached only when the frame shows another page or none, so neighbouring rows of one page
    // cost a single load.
    const Status s = show_page(context, frame, entry->page);
    if (!s.ok()) {
      *error = s.code;
      return Load::failed;
    }
  }
  const uint32_t width = checked_page_stride(*record, frame.buffer_head);
  // The map names a row of the page: one it does not hold is damage.
  if (const char* fault = placed_row_fault(frame.image, frame.buffer_head.rows, width, entry->slot)) [[unlikely]] {
    record_thread_error(ErrorCode::corrupted, "a row is placed at slot %u of page %u, which %s", unsigned{entry->slot},
                        entry->page, fault);
    *error = ErrorCode::corrupted;
    return Load::failed;
  }
  *out = EvalRow{};
  out->page = frame.image;
  // These pointers lead into the frame, not into the row: loading another page changes the levels
  // and blob bits under every row made earlier.
  out->levels = &frame.buffer_head.levels;
  out->blob_bits = &frame.buffer_head.blob_bits;
  out->table = record;
  out->slot = entry->slot;
  out->row_width = width;
  out->context = &context;
  return Load::row;
}

// Where an evaluation on another row reads from; restored by leave().
struct RowVisit {
  WindowFrame& frame;
  RowContext& context;
  int32_t saved_group;
  int32_t saved_pivot_row;
  uint32_t saved_page;
  uint8_t saved_holds;
  uint32_t saved_row;
  bool nested;
  EvalRow row;
  JoinedRow joined;

  // Saves what an evaluation on another row may change. The initializer of nested reads the depth
  // before the body raises it, so the outermost visit has nested false and a visit started inside
  // its evaluation has it true.
  RowVisit(WindowFrame& f, RowContext& c)
      : frame(f),
        context(c),
        saved_group(c.current_group),
        saved_pivot_row(c.current_pivot_row),
        saved_page(f.buffer_page),
        saved_holds(f.buffer_holds),
        saved_row(f.buffer_row),
        nested(f.depth > 0) {
    ++frame.depth;
  }
  // A copy would run the destructor twice and lower the depth twice.
  RowVisit(const RowVisit&) = delete;
  RowVisit& operator=(const RowVisit&) = delete;

  // An outer evaluation's row reads the buffer too: its page comes back.
  ~RowVisit() {
    --frame.depth;
    context.current_group = saved_group;
    context.current_pivot_row = saved_pivot_row;
    // Only a nested visit has an outer visit's row still reading the buffer; the outermost one
    // leaves the last page in place for the next read to reuse.
    if (!nested) return;
    // A saved row index means the outer row was read from a row copy, so that copy is made again;
    // otherwise the saved page is shown again if another took its place.
    if (saved_row != kNoWindowPosition && frame.buffer_row != saved_row) {
      release_window_page(&frame);
      if (frame.row_copy(frame.row_copy_user, saved_row, frame.page_buffer, nullptr)) {
        read_data_page_head(std::span<const uint8_t>(frame.page_buffer, kPageBytes), &frame.buffer_head);
        frame.image = frame.page_buffer;
        frame.buffer_row = saved_row;
      }
    } else if (saved_row == kNoWindowPosition && saved_holds != 0 &&
               (frame.buffer_holds == 0 || frame.buffer_page != saved_page)) {
      (void)show_page(context, frame, saved_page);
    }
  }

  // Makes the row at the index; missing when it cannot be read.
  Load enter(uint32_t index, const EvalRow* outer, ErrorCode* error) {
    const uint64_t id = frame.ids[index];
    row = EvalRow{};
    if (frame.joined != 0) {
      if (id >= frame.joined_count || frame.joined_words == nullptr) return Load::missing;
      joined.context = &context;
      joined.table_ids = frame.joined_tables;
      // A joined row is a run of joined_per_row words: with 2 per row, id 3 starts at word 6.
      joined.row_ids = frame.joined_words + id * frame.joined_per_row;
      joined.count = frame.joined_per_row;
      row.joined = &joined;
      row.context = &context;
    } else if (frame.computed_rows != 0) {
      // The id's low 32 bits are taken as a signed number, so 5 stays 5 and 0xFFFFFFFF becomes -1.
      context.current_group = static_cast<int32_t>(static_cast<uint32_t>(id));
      row.context = &context;
    } else if (frame.pivot_rows != 0) {
      context.current_pivot_row = static_cast<int32_t>(static_cast<uint32_t>(id));
      row.context = &context;
    } else {
      const Load l = load_stored(context, frame.table, id, frame, &row, error, index);
      if (l != Load::row) return l;
    }
    // Set last because load_stored overwrites the whole row, which would wipe an outer row set
    // earlier.
    row.outer = outer;
    return Load::row;
  }
};

}  // namespace

void release_window_page(WindowFrame* frame) {
  if (frame->lease.node != nullptr) shared_page_release(&frame->lease);
  frame->lease = SharedPageLease{};
  frame->image = nullptr;
  frame->buffer_holds = 0;
}

WindowFrame* window_frame_of(const EvalRow* row, const char* what) {
  if (row == nullptr || row->context == nullptr || row->context->sort_block == nullptr ||
      row->context->sort_block->ids == nullptr) {
    internal(what);
    return nullptr;
  }
  return row->context->sort_block;
}

bool eval_at_window_row(const ExprNode* expr, const EvalRow* current, WindowFrame& frame, uint32_t index,
                        const EvalRow* outer, Value* out, bool* has_value, ErrorCode* error) {
  *has_value = false;
  *out = Value{};
  if (index >= frame.count || current->context == nullptr) {
    internal("window row: a position beyond the frame's rows");
    *error = ErrorCode::internal_error;
    return false;
  }
  // The row asked for is the current one: it is read where it already lies.
  if (index == frame.position && outer == nullptr) {
    // No visit is made here, so the buffer and the context stay untouched. A call with an outer
    // row takes the longer way even at the current position, since current is not linked to it.
    const EvalResult r = eval_expr_with_message(expr, current);
    if (!r.status.ok()) {
      *error = r.status.code;
      return false;
    }
    *out = r.value;
    *has_value = true;
    return true;
  }
  // The visit lives until the return, so the state is put back on each path below, errors
  // included.
  RowVisit visit(frame, *current->context);
  const Load l = visit.enter(index, outer, error);
  if (l == Load::failed) return false;
  if (l == Load::missing) return true;
  const EvalResult r = eval_expr_with_message(expr, &visit.row);
  if (!r.status.ok()) {
    *error = r.status.code;
    return false;
  }
  *out = r.value;
  *has_value = true;
  return true;
}

bool window_row_group_key(const ExprNode* call, const EvalRow* current, WindowFrame& frame, uint32_t index,
                          uint8_t* key, uint32_t* length, bool* complete, ErrorCode* error) {
  *length = 0;
  *complete = true;
  // The arguments are encoded in order into one key buffer with one running length, bounded by
  // kWindowKeyBytes. A call without arguments gives a complete key of length 0.
  for (uint64_t k = 0; k < call->args.count; ++k) {
    const ExprNode* expr = call->args.items[k];
    Value v;
    if (index == kNoWindowPosition) {
      const EvalResult r = eval_expr_with_message(expr, current);
      if (!r.status.ok()) {
        *error = r.status.code;
        return false;
      }
      v = r.value;
    } else {
      bool has = false;
      if (!eval_at_window_row(expr, current, frame, index, nullptr, &v, &has, error)) return false;
      if (!has) {
        *complete = false;
        // One unreadable argument ends the key; the caller must look at complete before using the
        // bytes written so far.
        return true;
      }
    }
    if (!encode_group_key(v, key, length, kWindowKeyBytes, is_exact_call(expr))) {
      record_thread_error(ErrorCode::invalid_argument, "%s", kWindowGroupKeyMessage);
      *error = ErrorCode::invalid_argument;
      return false;
    }
  }
  return true;
}

// Walks from the current position one row at a time, forward or backward, until the k-th row that
// meets all conditions, and evaluates the value there. Conditions and value see the starting row
// as their outer row.
EvalResult eval_neighbour(const ExprNode* node, const EvalRow* row) {
  if (node == nullptr || node->left == nullptr || row == nullptr) return internal("prev/next: no value or row");
  WindowFrame* frame = window_frame_of(row, "prev/next: no window frame");
  if (frame == nullptr) return eval_fail(ErrorCode::internal_error);
  if (frame->joined == 0 && frame->computed_rows == 0 && frame->pivot_rows == 0 && frame->page_buffer == nullptr) {
    return internal("prev/next: a frame in no mode");
  }
  const uint32_t position = frame->position;
  const uint32_t scratch = frame->scratch_position;
  frame->scratch_position = position;
  const int64_t step = (node->flags & 1) != 0 ? 1 : -1;
  // A step of zero or less counts as 1, the nearest match.
  const int64_t k = node->neighbour_step <= 0 ? 1 : node->neighbour_step;
  const int64_t limit = node->neighbour_limit;
  int64_t steps = 0;
  int64_t matches = 0;
  auto restore = [&] {
    frame->position = position;
    frame->scratch_position = scratch;
  };
  // Signed 64-bit positions let a backward walk from row 0 reach -1 and stop instead of wrapping
  // to a huge index.
  for (int64_t candidate = int64_t{position} + step; candidate >= 0 && candidate < int64_t{frame->count};
       candidate += step) {
    ++steps;
    // The limit counts rows looked at, including missing and unmatched ones. From position 10
    // backward with limit 3, rows 9, 8 and 7 are tried and the fourth step ends the walk; 0 means
    // no limit.
    if (limit != 0 && steps > limit) break;
    // Anything in the conditions or the value that reads the frame's position must find the
    // candidate's, not the starting row's.
    frame->position = static_cast<uint32_t>(candidate);
    RowVisit visit(*frame, *row->context);
    ErrorCode error = ErrorCode::none;
    const Load l = visit.enter(static_cast<uint32_t>(candidate), row, &error);
    if (l == Load::failed) {
      restore();
      return eval_fail(error);
    }
    if (l == Load::missing) continue;
    bool match = true;
    for (uint64_t c = 0; c < node->args.count && match; ++c) {
      const EvalResult r = eval_expr_with_message(node->args.items[c], &visit.row);
      if (!r.status.ok()) {
        restore();
        return r;
      }
      // Only a boolean true matches; a value of another kind counts as no match and raises no
      // error.
      match = r.value.kind == ValueKind::boolean && (r.value.payload & 1) != 0;
    }
    // The counter rises only on a match: with k 2 the first match gives 1 and goes on, the second
    // gives 2 and is the answer.
    if (!match || ++matches < k) continue;
    const EvalResult r = eval_expr_with_message(node->left, &visit.row);
    restore();
    return r;
  }
  restore();
  // With too few matches the fallback expression is evaluated on the starting row, after the
  // position is back; without one the answer is an empty Value.
  if (node->third == nullptr) return eval_ok(Value{});
  return eval_expr_with_message(node->third, row);
}

}  // namespace zeq
