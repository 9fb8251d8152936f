/*
 * Yields the first row of each group in sort order without sorting the whole input. On the first
 * pull fill drains the input, keeps the best row so far per group in arrays indexed by group
 * number, and then sorts those group numbers; later pulls walk the sorted order with a cursor.
 * When the table outgrows the page cache, gather_kept_rows copies the kept rows before any is
 * handed out. When the context sees a transaction's rows, delegate builds a chain of sort,
 * is-duplicate and where stages instead, and pulls go there. first_of_group_applies tells whether
 * the sort keys suit this stage, whose kept values must be plain numbers and moments.
 */
#include "query/first_of_group_stage.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <new>

#include "core/memory.h"
#include "database/database.h"
#include "eval/eval.h"
#include "eval/row_keys.h"
#include "eval/value_sets.h"
#include "query/is_duplicate_stage.h"
#include "query/simple_stages.h"
#include "query/sort_stage.h"
#include "query/stage_rows.h"
#include "schema/row_layout.h"
#include "schema/table_descriptor.h"
#include "storage/catalog_version.h"
#include "storage/page_codec.h"
#include "storage/rowmap_version.h"
#include "storage/shared_page_cache.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

// The kept rows' copies fit in this much or are read again.
constexpr uint64_t kKeptImageBytes = uint64_t{64} << 20;

// kept, ids, arrivals and image_of share the group number as index, and order lists group numbers
// in output order. keys, sort_keys, condition and the error slot are borrowed and must outlive the
// stream. The condition is used by delegate alone; fill never evaluates it.
struct FirstOfGroupState {
  RowStream input;
  uint16_t table = 0;
  const ExprNode* condition = nullptr;
  const ExprNode* const* keys = nullptr;
  uint32_t key_count = 0;
  const SortKey* sort_keys = nullptr;
  uint16_t sort_key_count = 0;
  SortKeySpec specs[kMaxSortKeys];
  uint64_t budget = 0;
  int32_t* error_slot = nullptr;
  // The stages it stands for, when the run sees a transaction's rows.
  RowStream chain;
  uint8_t delegated = 0;
  uint8_t filled = 0;
  uint8_t failed = 0;
  ValueSet set;
  Value* kept = nullptr;  // sort_key_count per group
  uint64_t* ids = nullptr;
  uint64_t* arrivals = nullptr;
  uint32_t* order = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t cursor = 0;
  // Copies of the kept rows when the table outgrows the run's page cache:
  // handed out in key order, they would otherwise be read back page by page.
  RowImages images;
  uint32_t* image_of = nullptr;  // per group, its row copy
  uint8_t copying = 0;
  Value scratch[kMaxSortKeys];
  uint8_t key_bytes[kDuplicateKeyBytes];
};

// Returns false so that a caller can record the code and leave in one statement.
bool fail(FirstOfGroupState& s, ErrorCode code) {
  set_slot_error(s.error_slot, code);
  return false;
}

// Makes room for one more group. Each new pointer is stored as soon as it is granted, and the
// capacity is raised last, so a refusal halfway leaves arrays that close can free and a capacity
// that holds for all three.
bool grow(FirstOfGroupState& s) {
  if (s.count < s.capacity) return true;
  if (s.capacity >= 0x40000000u) return fail(s, ErrorCode::out_of_memory);
  const uint32_t capacity = s.capacity == 0 ? 64 : s.capacity * 2;
  // kept is a flat table with one run of sort keys per group: with 2 sort keys, 64 groups take 128
  // values and group 5 starts at value 10.
  void* kept = mem_realloc(s.kept, uint64_t{capacity} * s.sort_key_count * sizeof(Value));
  if (kept == nullptr) return fail(s, ErrorCode::out_of_memory);
  s.kept = static_cast<Value*>(kept);
  void* ids = mem_realloc(s.ids, uint64_t{capacity} * sizeof(uint64_t));
  if (ids == nullptr) return fail(s, ErrorCode::out_of_memory);
  s.ids = static_cast<uint64_t*>(ids);
  void* arrivals = mem_realloc(s.arrivals, uint64_t{capacity} * sizeof(uint64_t));
  if (arrivals == nullptr) return fail(s, ErrorCode::out_of_memory);
  s.arrivals = static_cast<uint64_t*>(arrivals);
  s.capacity = capacity;
  return true;
}

// Copies the kept rows once each, page by page, after the input is drained:
// copies taken as rows arrive leave a dead copy, and a page head of its own,
// for every row a later one replaced, and a reread through the run's page
// cache, which grows when pages come back, would make it grow to the table.
// False with the code set.
bool gather_kept_rows(FirstOfGroupState& s, RowContext& context, const RowBinder& binder) {
  if (s.count == 0) return true;
  if (context.database == nullptr || context.catalog_holder == nullptr) return fail(s, ErrorCode::internal_error);
  s.image_of = static_cast<uint32_t*>(mem_alloc(uint64_t{s.count} * sizeof(uint32_t)));
  if (s.image_of == nullptr) return fail(s, ErrorCode::out_of_memory);
  auto* by_page = static_cast<uint64_t*>(mem_alloc(uint64_t{s.count} * sizeof(uint64_t)));
  if (by_page == nullptr) return fail(s, ErrorCode::out_of_memory);
  for (uint32_t g = 0; g < s.count; ++g) {
    const RowMapEntry* entry = rowmap_get(binder.rowmap->version, s.ids[g]);
    const uint64_t page = entry != nullptr ? entry->page : kRowMapNoPage;
    // Page and group packed in one number, so a plain sort brings the groups of a page together:
    // group 3 on page 5 becomes 5 << 32 | 3. A row without a map entry goes under kRowMapNoPage.
    by_page[g] = page << 32 | g;
  }
  std::sort(by_page, by_page + s.count);
  uint8_t* buffer = nullptr;
  SharedPageLease lease;
  ErrorCode error = ErrorCode::none;
  bool over_budget = false;
  for (uint32_t i = 0; i < s.count && error == ErrorCode::none && !over_budget;) {
    const uint32_t page = static_cast<uint32_t>(by_page[i] >> 32);
    uint32_t end = i + 1;
    while (end < s.count && static_cast<uint32_t>(by_page[end] >> 32) == page) ++end;
    // A null image with width 0 marks a page without readable rows; its groups are still added
    // below, without a copy.
    const uint8_t* image = nullptr;
    uint32_t width = 0;
    if (page != kRowMapNoPage) {
      // Borrowed when the shared cache holds it, else read past the cache:
      // a pass over the pages of a large table would fill it for nothing.
      const CatalogVersion* version = context.catalog_holder->current;
      const CatalogEntry* entry = cat_get(version, page);
      // The lease keeps the borrowed page in place while rows are copied from it. Without a lease
      // the page is read into one buffer, allocated at the first need and used again for later
      // pages.
      if (entry != nullptr && shared_page_find(context.database->file, page, *entry, &lease)) {
        image = lease.page;
      } else {
        if (buffer == nullptr) buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
        if (buffer == nullptr) {
          error = ErrorCode::out_of_memory;
          break;
        }
        const Status read = read_table_page_passing(context.database->file, version, page, kPageBytes, buffer);
        if (!read.ok()) {
          error = read.code;
          break;
        }
        image = buffer;
      }
      DataPageHead head;
      read_data_page_head(std::span<const uint8_t>(image, kPageBytes), &head);
      width = checked_page_stride(*binder.record, head);
    }
    for (; i < end; ++i) {
      // The cast drops the page in the upper half and leaves the group number.
      const uint32_t g = static_cast<uint32_t>(by_page[i]);
      EvalRow row;
      if (width != 0) {
        row.page = image;
        // The entry needs no null check here: a width other than 0 means the page was not
        // kRowMapNoPage, so the lookup above found one.
        row.slot = rowmap_get(binder.rowmap->version, s.ids[g])->slot;
        row.row_width = width;
        // The row's end must lie within the page before its bytes are copied. Slots count from 0,
        // so slot 9 at width 100 needs the page head plus 1000 bytes; the sum is taken in 64 bits
        // so that a large slot cannot wrap.
        if (kPageHeadBytes + (uint64_t{row.slot} + 1) * width > kPageBytes) {
          record_thread_error(ErrorCode::corrupted, "table %u: row %llu lies past the end of page %u", s.table,
                              static_cast<unsigned long long>(s.ids[g]), page);
          error = ErrorCode::corrupted;
          break;
        }
      }
      // A row without a copy is read again by id when it is handed out.
      const ImageAdd added = row_images_add(&s.images, width != 0 ? &row : nullptr, page, kKeptImageBytes);
      if (added == ImageAdd::refused) {
        error = ErrorCode::out_of_memory;
        break;
      }
      if (added == ImageAdd::over_budget) {
        over_budget = true;
        break;
      }
      // The index of the entry just added, so this has to follow the add directly. Groups are
      // added in page order, which is why a map from group to copy is needed at all.
      s.image_of[g] = s.images.count - 1;
    }
    // Released only once the page's rows are copied, as row.page points into it. The breaks of the
    // inner loop land here too, so an error or a full budget does not keep the lease.
    shared_page_release(&lease);
  }
  mem_free(buffer);
  mem_free(by_page);
  if (error != ErrorCode::none) return fail(s, error);
  // Running over the budget is no failure: the copies are dropped as a whole, and with copying at
  // 0 the rows are handed out by id alone.
  if (over_budget) {
    row_images_free(&s.images);
    s.copying = 0;
    return true;
  }
  if (!row_images_ready(&s.images)) return fail(s, ErrorCode::out_of_memory);
  return true;
}

// Makes the row in scratch the group's kept row, for a new group as well as for a better row of an
// old one. A new group needs grow first, since nothing here checks the capacity.
void keep(FirstOfGroupState& s, uint32_t group, uint64_t id, uint64_t arrival) {
  Value* kept = s.kept + uint64_t{group} * s.sort_key_count;
  for (uint16_t k = 0; k < s.sort_key_count; ++k) {
    kept[k] = s.scratch[k];
    kept[k].owned = 0;  // numbers and moments only: nothing points anywhere
  }
  s.ids[group] = id;
  s.arrivals[group] = arrival;
}

bool unkeyable(FirstOfGroupState& s) {
  record_thread_error(ErrorCode::invalid_argument, "%s", kUnkeyableRowMessage);
  return fail(s, ErrorCode::invalid_argument);
}

// Drains the input and leaves ids and order ready for the cursor. Errors are ranked as the chain
// of stages would meet them: a failing bind or sort key ends the loop at once, while a group key
// that cannot be built and a missing row are noted and reported after the input's end, in that
// order.
bool fill(FirstOfGroupState& s, RowContext& context) {
  RowBinder binder;
  if (!row_binder_init(&binder, context, s.table)) return true;  // no such table among the run's: no rows
  if (!value_set_init(&s.set, 64)) return fail(s, ErrorCode::out_of_memory);
  s.set.raw_text = 1;
  s.copying = rows_outgrow_page_cache(context) ? 1 : 0;
  bool any_unkeyable = false;
  bool any_missing = false;
  uint64_t first_missing = 0;
  uint64_t arrival = 0;
  uint64_t id = 0;
  while (stream_next(s.input, context, &id)) {
    // Missing rows use up a number as well; the gaps do no harm because arrivals are only compared
    // with each other.
    const uint64_t at = arrival++;
    EvalRow row;
    ErrorCode error = ErrorCode::none;
    const BindOutcome bound = bind_row(&binder, context, id, &row, &error);
    if (bound == BindOutcome::failed) return fail(s, error);
    if (bound == BindOutcome::missing) {
      // Its keys are nones, so it sorts after every row that reads.
      if (!any_missing) first_missing = id;
      any_missing = true;
      continue;
    }
    for (uint16_t k = 0; k < s.sort_key_count; ++k) {
      // The sort keys are evaluated before the group key and even after an unkeyable row, so that
      // an error in a later row's sort key still comes first.
      const EvalResult r = eval_expr_with_message(s.specs[k].expression, &row);
      if (!r.status.ok()) return fail(s, r.status.code);
      s.scratch[k] = r.value;
    }
    // Number and moment sort keys always have a row key: only the group's
    // can fail to be built.
    if (any_unkeyable) continue;
    const uint32_t length = row_key_of_expressions(s.key_count, s.keys, &row, s.key_bytes, kDuplicateKeyBytes);
    if (length == kNoRowKey) {
      any_unkeyable = true;
      continue;
    }
    Value key;
    key.kind = ValueKind::text;
    key.payload = length;
    value_set_bytes(key, s.key_bytes);
    const uint32_t found = value_set_find(&s.set, key);
    if (found == kValueSetAbsent) {
      // Room first, then the row, then the set entry, and the count last: a failure on the way
      // leaves the count at the groups that are complete.
      if (!grow(s)) return false;
      const uint32_t group = s.count;
      keep(s, group, id, at);
      if (!value_set_insert(&s.set, key, group)) return fail(s, ErrorCode::out_of_memory);
      ++s.count;
      continue;
    }
    // The set stores the group number with the key, which leads back to the kept row.
    const uint32_t group = static_cast<uint32_t>(s.set.items[found].payload);
    // With ascending keys of a number and an id, and (5, 9) kept, an arriving (5, 12) compares
    // greater and is dropped, while (5, 7) compares less and takes the group over.
    const int c = compare_sort_key_values(s.scratch, s.kept + uint64_t{group} * s.sort_key_count, s.sort_key_count,
                                          s.specs);
    if (c >= 0) continue;  // a tie keeps the earlier arrival, as the stable sort does
    keep(s, group, id, at);
  }
  // stream_next also returns false when the input fails. Without this check the groups gathered so
  // far would pass for the full result.
  if (s.error_slot != nullptr && *s.error_slot != 0) return false;
  if (any_unkeyable) return unkeyable(s);
  if (any_missing) {
    record_thread_error(ErrorCode::not_found, "is-duplicate: row %llu of table %u cannot be read",
                        static_cast<unsigned long long>(first_missing), s.table);
    return fail(s, ErrorCode::not_found);
  }
  value_set_free(&s.set);
  // The 4 extra bytes keep the request above zero when there are no groups, so null means a
  // refusal.
  s.order = static_cast<uint32_t*>(mem_alloc(uint64_t{s.count} * sizeof(uint32_t) + 4));
  if (s.order == nullptr) return fail(s, ErrorCode::out_of_memory);
  for (uint32_t i = 0; i < s.count; ++i) s.order[i] = i;
  // Only the group numbers move; ids and kept stay where they are. Ascending keys 30, 10, 20 for
  // groups 0, 1, 2 give the order 1, 2, 0, and equal keys fall back to the arrivals.
  sort_row_keys(s.order, s.count, s.kept, s.sort_key_count, s.sort_key_count, s.specs, s.arrivals);
  // Once ordered the keys are done with, before the copies take their room.
  mem_free(s.kept);
  // Cleared because first_of_group_close frees this field again.
  s.kept = nullptr;
  mem_free(s.arrivals);
  s.arrivals = nullptr;
  return !s.copying || gather_kept_rows(s, context, binder);
}

// The run sees rows no commit has checked: the sort, the marks and the where
// over the input, exactly as they would have been built.
bool delegate(FirstOfGroupState& s) {
  RowStream input = s.input;
  // The sort stage takes over the input, so the state lets go of it here; otherwise close would
  // close it a second time.
  s.input = empty_stream();
  RowStream sorted = open_sort_stage(input, s.sort_key_count, s.sort_keys, s.table, s.budget, s.error_slot);
  // The open calls report failure through the slot and not by their return value. Each stream owns
  // the one below it, so closing the topmost is enough.
  if (s.error_slot != nullptr && *s.error_slot != 0) {
    close_stream(sorted);
    return false;
  }
  RowStream marked = open_is_duplicate_stage(sorted, s.table, s.keys, s.key_count, s.sort_keys, s.sort_key_count,
                                             s.error_slot);
  if (s.error_slot != nullptr && *s.error_slot != 0) {
    close_stream(marked);
    return false;
  }
  s.chain = open_where_stage(marked, s.condition, s.table, s.error_slot);
  // Set before the slot is looked at, so that the chain is closed by first_of_group_close even
  // when the where stage failed to open.
  s.delegated = 1;
  return s.error_slot == nullptr || *s.error_slot == 0;
}

bool sees_transaction(const RowContext& context) {
  return context.overlay_hooks != nullptr || (context.database != nullptr && context.database->txn_rowmaps != nullptr);
}

bool first_of_group_next(void* state, RowContext& context, uint64_t* row) {
  FirstOfGroupState& s = *static_cast<FirstOfGroupState*>(state);
  if (s.failed) return false;
  if (s.delegated) return stream_next(s.chain, context, row);
  if (!s.filled) {
    // Decided once, on the first pull, before the input has been touched: delegate needs it whole.
    // Later calls take the delegated branch above.
    if (sees_transaction(context)) {
      if (!delegate(s)) {
        s.failed = 1;
        return false;
      }
      return stream_next(s.chain, context, row);
    }
    if (!fill(s, context)) {
      s.failed = 1;
      return false;
    }
    s.filled = 1;
  }
  if (s.cursor >= s.count) return false;
  const uint32_t group = s.order[s.cursor++];
  // Staged before the id is returned, so that the copy is in place when the consumer reads the
  // row.
  if (s.copying && s.image_of != nullptr) row_images_stage(&s.images, context, s.image_of[group]);
  *row = s.ids[group];
  return true;
}

void first_of_group_close(void* state) {
  FirstOfGroupState* s = static_cast<FirstOfGroupState*>(state);
  // After delegate this is the empty stream, and the real input is closed through the chain.
  close_stream(s->input);
  if (s->delegated) close_stream(s->chain);
  value_set_free(&s->set);
  mem_free(s->kept);
  mem_free(s->ids);
  mem_free(s->arrivals);
  mem_free(s->order);
  mem_free(s->image_of);
  row_images_free(&s->images);
  s->~FirstOfGroupState();
  mem_free(s);
}

// Whether the key is a bare column of this very table. The column is checked against column_count
// here, which first_of_group_applies relies on when it indexes table.columns.
bool plain_cell_of(const ExprNode* key, const TableRecord& table, uint16_t table_code) {
  return key != nullptr && key->kind == NodeKind::column_index && key->table == static_cast<int16_t>(table_code) &&
         key->qualifier_length == 0 && (key->flags & 1) == 0 && key->column < table.column_count;
}

}  // namespace

// Sort keys must be plain number or moment cells, because fill keeps their values without owning
// any bytes and counts on them having a row key. The id column must be among them: a sort by a
// number and the id passes, by the number alone or by a text and the id it does not.
bool first_of_group_applies(const TableRecord& table, uint16_t table_code, const SortKey* sort_keys,
                            uint32_t sort_key_count) {
  if (row_source_of(table_code) != RowSourceKind::table || sort_key_count == 0 || sort_key_count > kMaxSortKeys) {
    return false;
  }
  const ColumnLookup id = ruled_id_column(table);
  if (!id.found) return false;
  bool has_id = false;
  for (uint32_t k = 0; k < sort_key_count; ++k) {
    const ExprNode* key = sort_keys[k].key;
    if (!plain_cell_of(key, table, table_code)) return false;
    const uint8_t type = table.columns[key->column].type;
    const bool is_number = type == code_of(ColumnType::number);
    const bool is_moment = type >= 8 && type <= 12;
    if (!is_number && !is_moment) return false;
    if (key->column == id.index) has_id = true;
  }
  return has_id;
}

RowStream open_first_of_group_stage(RowStream input, uint16_t table, const ExprNode* condition,
                                    const ExprNode* const* keys, uint32_t key_count, const SortKey* sort_keys,
                                    uint32_t sort_key_count, uint64_t blocking_budget, int32_t* error_slot) {
  // These bounds protect the fixed specs and scratch arrays and the narrowing of sort_key_count to
  // 16 bits below. The input already belongs to this call, so it is closed on the error paths too.
  if (key_count == 0 || key_count > kMaxDuplicateKeyCount || sort_key_count == 0 || sort_key_count > kMaxSortKeys) {
    close_stream(input);
    record_thread_error(ErrorCode::internal_error,
                        "the planner met a first-of-group of %u keys and %u sort keys: a check before it let it pass",
                        key_count, sort_key_count);
    set_slot_error(error_slot, ErrorCode::internal_error);
    return empty_stream();
  }
  void* block = mem_alloc(sizeof(FirstOfGroupState));
  if (block == nullptr) {
    close_stream(input);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  FirstOfGroupState* s = new (block) FirstOfGroupState();
  s->input = input;
  s->table = table;
  s->condition = condition;
  s->keys = keys;
  s->key_count = key_count;
  s->sort_keys = sort_keys;
  s->sort_key_count = static_cast<uint16_t>(sort_key_count);
  // The specs are used by fill, while the borrowed sort_keys are kept beside them for delegate,
  // which hands them on to the stages it opens.
  for (uint32_t k = 0; k < sort_key_count; ++k) s->specs[k] = SortKeySpec{sort_keys[k].key, sort_keys[k].descending};
  s->budget = blocking_budget;
  s->error_slot = error_slot;
  return RowStream{s, first_of_group_next, first_of_group_close};
}

}  // namespace zeq
