#include "query/stage_rows.h"

#include <span>

#include "core/status.h"
#include "eval/page_cache.h"
#include "query/joined_rows.h"
#include "query/simple_stages.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/page_codec.h"
#include "storage/rowmap_version.h"
#include "table/table_pages.h"

namespace zeq {

RowSourceKind row_source_of(uint16_t table_code) {
  if (table_code == kJoinedRowsTable) return RowSourceKind::joined;
  if (table_code == kGroupRowsTable) return RowSourceKind::groups;
  if (table_code == kPivotRowsTable) return RowSourceKind::pivot;
  return RowSourceKind::table;
}

bool row_binder_init(RowBinder* binder, RowContext& context, uint16_t table_code) {
  *binder = RowBinder{};
  binder->kind = row_source_of(table_code);
  binder->table = table_code;
  if (binder->kind != RowSourceKind::table) return true;
  binder->rowmap = row_context_rowmap(context, table_code);
  binder->record = context.schema != nullptr ? schema_table_by_id(*context.schema, table_code) : nullptr;
  return binder->rowmap != nullptr && binder->record != nullptr;
}

BindOutcome bind_row(RowBinder* b, RowContext& context, uint64_t id, EvalRow* row, ErrorCode* error) {
  *row = EvalRow{};
  row->context = &context;
  switch (b->kind) {
    case RowSourceKind::groups:
      if (context.group_block == nullptr || id >= context.group_block->group_count) break;
      context.current_group = static_cast<int32_t>(id);
      return BindOutcome::bound;
    case RowSourceKind::pivot:
      if (context.pivot_rows == nullptr || id >= context.pivot_rows->row_count) break;
      context.current_pivot_row = static_cast<int32_t>(id);
      return BindOutcome::bound;
    case RowSourceKind::joined: {
      const JoinedRowBlock* block = context.joined_rows;
      if (block == nullptr || block->words == nullptr || id >= block->row_count) break;
      b->joined.context = &context;
      b->joined.table_ids = block->table_ids;
      b->joined.row_ids = block->words + id * block->words_per_row;
      b->joined.count = block->words_per_row;
      row->joined = &b->joined;
      return BindOutcome::bound;
    }
    case RowSourceKind::table: {
      const RowMapEntry* entry = rowmap_get(b->rowmap->version, id);
      if (entry == nullptr || entry->page == kRowMapNoPage) return BindOutcome::missing;
      const uint8_t* page = row_context_page(context, entry->page);
      if (page == nullptr) {
        *error = context.page_error != 0 ? static_cast<ErrorCode>(context.page_error) : ErrorCode::internal_error;
        return BindOutcome::failed;
      }
      if (entry->page != b->head_page || page != b->head_image) {
        DataPageHead head;
        read_data_page_head(std::span<const uint8_t>(page, kPageBytes), &head);
        b->head_width = checked_page_stride(*b->record, head);
        b->levels = head.levels;
        b->blob_bits = head.blob_bits;
        b->head_plan = held_row_plan(b->plans, *b->record, head.levels, head.blob_bits);
        b->head_page = entry->page;
        b->head_image = page;
      }
      const uint32_t width = b->head_width;
      if (width == 0) return BindOutcome::missing;
      if (kPageHeadBytes + (uint64_t{entry->slot} + 1) * width > kPageBytes) {
        record_thread_error(ErrorCode::corrupted, "table %u: row %llu lies past the end of page %u", b->table,
                            static_cast<unsigned long long>(id), entry->page);
        *error = ErrorCode::corrupted;
        return BindOutcome::failed;
      }
      row->page = page;
      row->levels = &b->levels;
      row->blob_bits = &b->blob_bits;
      row->table = b->record;
      row->slot = entry->slot;
      row->row_width = width;
      row->plan = b->head_plan;
      return BindOutcome::bound;
    }
  }
  record_thread_error(ErrorCode::internal_error,
                      "a blocking stage met a row outside its input block: a check before it let it pass");
  *error = ErrorCode::internal_error;
  return BindOutcome::failed;
}

}  // namespace zeq
