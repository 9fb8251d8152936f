#include "query/sort_cell_copies.h"

#include <cstring>

#include "core/memory.h"
#include "schema/column_types.h"
#include "schema/row_cell_plan.h"
#include "schema/row_layout.h"
#include "storage/page_codec.h"

namespace zeq {

struct CellCopyHead {
  uint8_t page_head[kPageHeadBytes];
  uint32_t page = 0;
  uint32_t width = 0;
  uint32_t offsets[kMostCopiedCells];
};

namespace {

constexpr uint64_t kBlockBytes = uint64_t{1} << 20;
// A record: head index (4), slot (2), the row head, the payload (8), cells.
constexpr uint32_t kPayloadAt = 6 + kRowHeadBytes;
constexpr uint32_t kRecordHeadBytes = kPayloadAt + 8;
constexpr uint32_t kNoHead = 0xFFFFFFFF;

// A block holds a power of two of records: finding one takes no division.
uint8_t* record_at(const CellCopies& c, uint64_t index) {
  return c.blocks[index >> c.block_shift] + (index & (uint64_t{c.records_per_block} - 1)) * c.record_bytes;
}

bool fix_widths(CellCopies* c, const RowCellPlan& plan) {
  uint64_t bytes = kRecordHeadBytes;
  for (uint16_t k = 0; k < c->column_count; ++k) {
    c->widths[k] = plan.cell_width[c->columns[k]];
    bytes += c->widths[k];
  }
  bytes = (bytes + 7) / 8 * 8;
  if (bytes > kBlockBytes) return false;
  c->record_bytes = static_cast<uint32_t>(bytes);
  c->block_shift = 0;
  while ((uint64_t{2} << c->block_shift) * bytes <= kBlockBytes) ++c->block_shift;
  c->records_per_block = uint32_t{1} << c->block_shift;
  c->widths_set = 1;
  return true;
}

// Room for one more record; null when refused.
uint8_t* record_room(CellCopies* c) {
  const uint64_t block = c->count >> c->block_shift;
  if (block == c->block_count) {
    if (c->block_count == c->block_capacity) {
      const uint64_t grown = c->block_capacity == 0 ? 16 : c->block_capacity * 2;
      void* p = mem_realloc(c->blocks, grown * sizeof(uint8_t*));
      if (p == nullptr) return nullptr;
      c->blocks = static_cast<uint8_t**>(p);
      c->bytes += (grown - c->block_capacity) * sizeof(uint8_t*);
      c->block_capacity = grown;
    }
    const uint64_t size = uint64_t{c->records_per_block} * c->record_bytes;
    uint8_t* fresh = static_cast<uint8_t*>(mem_alloc(size));
    if (fresh == nullptr) return nullptr;
    c->blocks[c->block_count++] = fresh;
    c->bytes += size;
  }
  return record_at(*c, c->count);
}

bool push_head(CellCopies* c, const EvalRow& row, uint32_t page) {
  if (c->head_count == c->head_capacity) {
    const uint32_t grown = c->head_capacity == 0 ? 16 : c->head_capacity * 2;
    void* p = mem_realloc(c->heads, uint64_t{grown} * sizeof(CellCopyHead));
    if (p == nullptr) return false;
    c->heads = static_cast<CellCopyHead*>(p);
    c->bytes += uint64_t{grown - c->head_capacity} * sizeof(CellCopyHead);
    c->head_capacity = grown;
  }
  CellCopyHead& h = c->heads[c->head_count++];
  std::memcpy(h.page_head, row.page, kPageHeadBytes);
  h.page = page;
  h.width = row.row_width;
  for (uint16_t k = 0; k < c->column_count; ++k) h.offsets[k] = row.plan->offset[c->columns[k]];
  c->head_page = page;
  c->head_image = row.page;
  return true;
}

}  // namespace

bool cell_copies_init(CellCopies* c, const TableRecord& table, const uint16_t* columns, uint16_t count) {
  if (table.column_count > 64 || count > kMostCopiedCells) return false;
  for (uint16_t k = 0; k < count; ++k) {
    const uint16_t column = columns[k];
    if (column >= table.column_count) return false;
    const ColumnRecord& record = table.columns[column];
    if (record.type == code_of(ColumnType::link) || record.type >= kColumnTypeCount ||
        (record.flags & kColumnFlagComputed) != 0) {
      return false;
    }
    c->columns[k] = column;
  }
  c->table = &table;
  c->column_count = count;
  return true;
}

CellCopyAdd cell_copies_add(CellCopies* c, const EvalRow* row, uint32_t page, uint64_t payload) {
  if (row != nullptr && (row->page == nullptr || row->row_width == 0)) row = nullptr;
  if (row != nullptr) {
    const RowCellPlan* plan = row->plan;
    if (plan == nullptr || plan->width != row->row_width || row->row_width < kRowHeadBytes ||
        kPageHeadBytes + (uint64_t{row->slot} + 1) * row->row_width > kPageBytes) {
      return CellCopyAdd::unfit;
    }
    for (uint16_t k = 0; k < c->column_count; ++k) {
      const uint16_t column = c->columns[k];
      if (((plan->stored >> column) & 1) == 0 ||
          uint64_t{plan->offset[column]} + plan->cell_width[column] > row->row_width ||
          (c->widths_set != 0 && plan->cell_width[column] != c->widths[k])) {
        return CellCopyAdd::unfit;
      }
    }
    if (c->widths_set == 0 && !fix_widths(c, *plan)) return CellCopyAdd::unfit;
  } else if (c->widths_set == 0) {
    return CellCopyAdd::unfit;  // the widths come from a copied row
  }
  if (row != nullptr && (page != c->head_page || row->page != c->head_image) && !push_head(c, *row, page)) {
    return CellCopyAdd::refused;
  }
  uint8_t* at = record_room(c);
  if (at == nullptr) return CellCopyAdd::refused;
  std::memcpy(at + kPayloadAt, &payload, 8);
  if (row == nullptr) {
    const uint32_t none = kNoHead;
    std::memcpy(at, &none, 4);
  } else {
    const uint32_t head = c->head_count - 1;
    std::memcpy(at, &head, 4);
    std::memcpy(at + 4, &row->slot, 2);
    const uint8_t* image = row->page + kPageHeadBytes + uint64_t{row->slot} * row->row_width;
    std::memcpy(at + 6, image, kRowHeadBytes);
    uint8_t* out = at + kRecordHeadBytes;
    for (uint16_t k = 0; k < c->column_count; ++k) {
      std::memcpy(out, image + row->plan->offset[c->columns[k]], c->widths[k]);
      out += c->widths[k];
    }
  }
  ++c->count;
  return CellCopyAdd::added;
}

uint64_t cell_copies_bytes_with_next(const CellCopies& c) {
  const bool full = c.records_per_block == 0 || (c.count & (uint64_t{c.records_per_block} - 1)) == 0;
  return c.bytes + (full ? kBlockBytes : 0);
}

uint64_t cell_record_payload(const uint8_t* record) {
  uint64_t payload = 0;
  std::memcpy(&payload, record + kPayloadAt, 8);
  return payload;
}

uint64_t cell_copies_payload(const CellCopies& c, uint64_t index) { return cell_record_payload(record_at(c, index)); }

const uint8_t* cell_copies_record(const CellCopies& c, uint64_t index) { return record_at(c, index); }

void cell_copies_prefetch(const CellCopies& c, uint64_t index) {
  if (index >= c.count) return;
  const uint8_t* at = record_at(c, index);
  __builtin_prefetch(at);
  if (c.record_bytes > 64) __builtin_prefetch(at + 64);
}

bool cell_copies_reorder(CellCopies* c, const SortEntry* first, uint64_t first_count, const SortEntry* second,
                         uint64_t second_count) {
  const uint64_t n = first_count + second_count;
  if (n != c->count || n == 0) return n == c->count;
  const uint64_t blocks = c->block_count;
  uint8_t** fresh = static_cast<uint8_t**>(mem_alloc(c->block_capacity * sizeof(uint8_t*)));
  if (fresh == nullptr) return false;
  const uint64_t size = uint64_t{c->records_per_block} * c->record_bytes;
  for (uint64_t b = 0; b < blocks; ++b) {
    fresh[b] = static_cast<uint8_t*>(mem_alloc(size));
    if (fresh[b] == nullptr) {
      for (uint64_t f = 0; f < b; ++f) mem_free(fresh[f]);
      mem_free(fresh);
      return false;
    }
  }
  constexpr uint64_t kAhead = 16;
  CellCopies target = *c;
  target.blocks = fresh;
  for (uint64_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const uint64_t a = i + kAhead;
      cell_copies_prefetch(*c, a < first_count ? first[a].ref : second[a - first_count].ref);
    }
    const uint64_t from = i < first_count ? first[i].ref : second[i - first_count].ref;
    std::memcpy(record_at(target, i), record_at(*c, from), c->record_bytes);
  }
  for (uint64_t b = 0; b < blocks; ++b) mem_free(c->blocks[b]);
  mem_free(c->blocks);
  c->blocks = fresh;
  return true;
}

bool cell_copies_stage(CellCopies* c, RowContext& context, uint64_t index) {
  return cell_copies_stage_record(c, context, index < c->count ? record_at(*c, index) : nullptr);
}

bool cell_copies_stage_record(CellCopies* c, RowContext& context, const uint8_t* at) {
  StagedRow& staged = context.staged;
  uint32_t head = kNoHead;
  if (at != nullptr) std::memcpy(&head, at, 4);
  if (head == kNoHead || head >= c->head_count) {
    if (staged.owner == c) staged = StagedRow{};
    return true;
  }
  if (c->stage == nullptr) {
    c->stage = static_cast<uint8_t*>(mem_alloc(kPageBytes));
    if (c->stage == nullptr) return false;
    c->bytes += kPageBytes;
  }
  const CellCopyHead& h = c->heads[head];
  uint16_t slot = 0;
  std::memcpy(&slot, at + 4, 2);
  std::memcpy(c->stage, h.page_head, kPageHeadBytes);
  uint8_t* row = c->stage + kPageHeadBytes + uint64_t{slot} * h.width;
  std::memset(row, 0, h.width);
  std::memcpy(row, at + 6, kRowHeadBytes);
  const uint8_t* in = at + kRecordHeadBytes;
  // Columns not copied read as none: mark them all, then give the copied
  // ones their own states back.
  uint8_t kept[kRowHeadBytes - kRowStatesOffset];
  std::memcpy(kept, row + kRowStatesOffset, sizeof kept);
  std::memset(row + kRowStatesOffset, 0x55, sizeof kept);
  for (uint16_t k = 0; k < c->column_count; ++k) {
    const uint16_t column = c->columns[k];
    const uint8_t shift = static_cast<uint8_t>(2 * (column % 4));
    uint8_t& states = row[kRowStatesOffset + column / 4];
    states = static_cast<uint8_t>((states & ~(3u << shift)) | (kept[column / 4] & (3u << shift)));
    std::memcpy(row + h.offsets[k], in, c->widths[k]);
    in += c->widths[k];
  }
  staged.image = c->stage;
  staged.page = h.page;
  staged.slot = slot;
  staged.owner = c;
  c->context = &context;
  return true;
}

void cell_copies_clear_records(CellCopies* c) {
  for (uint64_t i = 0; i < c->block_count; ++i) {
    mem_free(c->blocks[i]);
    c->bytes -= uint64_t{c->records_per_block} * c->record_bytes;
  }
  c->block_count = 0;
  c->count = 0;
}

void cell_copies_free(CellCopies* c) {
  if (c->context != nullptr && c->context->staged.owner == c) c->context->staged = StagedRow{};
  for (uint64_t i = 0; i < c->block_count; ++i) mem_free(c->blocks[i]);
  mem_free(c->blocks);
  mem_free(c->heads);
  mem_free(c->stage);
  const TableRecord* table = c->table;
  const uint16_t count = c->column_count;
  uint16_t columns[kMostCopiedCells];
  std::memcpy(columns, c->columns, sizeof columns);
  *c = CellCopies{};
  c->table = table;
  c->column_count = count;
  std::memcpy(c->columns, columns, sizeof columns);
}

}  // namespace zeq
