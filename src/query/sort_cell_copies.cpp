/*
 * Packs chosen cells of rows into equal-sized records and later serves those cells from the record
 * instead of the page. Columns are chosen first; the first copied row then fixes the cell widths
 * and the block geometry that each later record relies on. Adding a row appends a record that
 * names a saved page head by index. Staging publishes one record through the context's staged row,
 * and cell lookups start from there, so a lookup answers only for the record staged last. Clearing
 * drops records but keeps heads and geometry, while freeing also forgets the geometry.
 */
#include "query/sort_cell_copies.h"

#include <cstring>

#include "core/memory.h"
#include "schema/column_types.h"
#include "schema/row_cell_plan.h"
#include "schema/row_layout.h"
#include "storage/page_codec.h"

namespace zeq {

// What the records of one page share, stored once and named by index. The offsets run parallel to
// the copied cells, not to the table's columns: offsets[k] belongs to columns[k].
struct CellCopyHead {
  uint8_t page_head[kPageHeadBytes];
  uint32_t page = 0;
  uint32_t width = 0;
  uint32_t offsets[kMostCopiedCells];
};

namespace {

// Records are read back in key order, all over the blocks: page blocks,
// carved from huge-page regions, keep that from missing the TLB at every
// row. A record size that would leave much of a page block unused takes
// heap blocks of up to kMostBlockBytes instead.
constexpr uint64_t kMostBlockBytes = uint64_t{1} << 20;
// A record: head index (4), slot (2), two bytes unused, the payload (8), the
// row head, the cells. Copies that stage no image keep of the row head only
// the states up to the copied cells', which is all their readers read: two
// number cells then fit a record of half a cache line.
constexpr uint32_t kPayloadAt = 8;
constexpr uint32_t kRowHeadAt = 16;
// Head index of a record without a copy. Staging tests for it before using the index.
constexpr uint32_t kNoHead = 0xFFFFFFFF;

// A block holds a power of two of records: finding one takes no division.
uint8_t* record_at(const CellCopies& c, uint64_t index) {
  // With block_shift 14 a block holds 16384 records, so index 20000 is record 3616 of block 1.
  return c.blocks[index >> c.block_shift] + (index & (uint64_t{c.records_per_block} - 1)) * c.record_bytes;
}

// Lays out the record from the first copied row's plan. On false widths_set stays 0, so nothing
// reads the half-filled layout and a later row starts over.
bool fix_widths(CellCopies* c, const RowCellPlan& plan) {
  uint16_t last = 0;
  for (uint16_t k = 0; k < c->column_count; ++k) last = c->columns[k] > last ? c->columns[k] : last;
  // Four columns share a state byte, so the highest copied column decides how many are kept. With
  // column 5 alone and no images that is 2 bytes; an 8-byte cell then starts at 18, ends at 26,
  // and the record rounds up to 32.
  c->head_bytes = c->images ? kRowHeadBytes : last / 4 + 1u;
  uint64_t bytes = kRowHeadAt + c->head_bytes;
  for (uint16_t k = 0; k < c->column_count; ++k) {
    c->widths[k] = plan.cell_width[c->columns[k]];
    c->cell_at[k] = static_cast<uint32_t>(bytes);
    bytes += c->widths[k];
  }
  c->named_id = plan.named_id;
  bytes = (bytes + 7) / 8 * 8;
  if (bytes > kMostBlockBytes) return false;
  c->record_bytes = static_cast<uint32_t>(bytes);
  // The largest power of two of records that fits the room, given that one does. For 40-byte
  // records in 1 MiB it stops at shift 14: 16384 records take 655360 bytes, twice as many would
  // not fit.
  const auto shift_within = [bytes](uint64_t room) {
    uint32_t shift = 0;
    while ((uint64_t{2} << shift) * bytes <= room) ++shift;
    return shift;
  };
  c->block_shift = bytes <= kPageBlockBytes ? shift_within(kPageBlockBytes) : 0;
  // Page blocks are used only when the records fill at least three quarters of one; otherwise the
  // shift is worked out again for heap blocks.
  c->page_blocks = bytes <= kPageBlockBytes && (uint64_t{1} << c->block_shift) * bytes * 4 >= kPageBlockBytes * 3;
  if (!c->page_blocks) c->block_shift = shift_within(kMostBlockBytes);
  c->records_per_block = uint32_t{1} << c->block_shift;
  c->block_bytes = c->page_blocks ? kPageBlockBytes : uint64_t{c->records_per_block} * bytes;
  c->widths_set = 1;
  return true;
}

// Room for one more record; null when refused.
uint8_t* record_room(CellCopies* c) {
  // Records fill blocks in order without gaps, so a new block is due exactly when this index
  // reaches block_count. The count itself is raised by the caller once the record is written, so a
  // refusal here adds no record.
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
    void* fresh = c->page_blocks ? mem_alloc_zeroed_page_block() : mem_alloc(c->block_bytes);
    if (fresh == nullptr) return nullptr;
    c->blocks[c->block_count++] = static_cast<uint8_t*>(fresh);
    c->bytes += c->block_bytes;
  }
  return record_at(*c, c->count);
}

// Saves the page's head and makes it the current one. Only the last head is compared on adding, so
// rows that return to an earlier page get a second head for it.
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
  // Every byte becomes -1, meaning not copied; 0 would name the first copied cell.
  std::memset(c->place, -1, sizeof c->place);
  for (uint16_t k = 0; k < count; ++k) {
    const uint16_t column = columns[k];
    if (column >= table.column_count) return false;
    const ColumnRecord& record = table.columns[column];
    if (record.type == code_of(ColumnType::link) || record.type >= kColumnTypeCount ||
        (record.flags & kColumnFlagComputed) != 0) {
      return false;
    }
    c->columns[k] = column;
    // A column listed twice is copied twice, but lookups use its first cell.
    if (c->place[column] < 0) c->place[column] = static_cast<int8_t>(k);
  }
  c->table = &table;
  c->column_count = count;
  return true;
}

// Tests everything that makes a row unfit before a head or record is appended, so an unfit row
// leaves the existing records as they were.
CellCopyAdd cell_copies_add(CellCopies* c, const EvalRow* row, uint32_t page, uint64_t payload) {
  if (row != nullptr && (row->page == nullptr || row->row_width == 0)) row = nullptr;
  if (row != nullptr) {
    const RowCellPlan* plan = row->plan;
    // The plan must describe this very row width, and the whole row must lie within the page,
    // since the copies below read by offset without further tests.
    if (plan == nullptr || plan->width != row->row_width || row->row_width < kRowHeadBytes ||
        kPageHeadBytes + (uint64_t{row->slot} + 1) * row->row_width > kPageBytes) {
      return CellCopyAdd::unfit;
    }
    for (uint16_t k = 0; k < c->column_count; ++k) {
      const uint16_t column = c->columns[k];
      // A cell must be stored, end within the row and have the width already fixed, as records
      // have no room for another width. Its offset may differ from page to page, because each head
      // keeps its own.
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
  // The image pointer is compared as well as the page number, so the same page seen at another
  // address gets a fresh head.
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
    // The current head is the last one pushed, whether just now or for an earlier row of the same
    // page.
    const uint32_t head = c->head_count - 1;
    std::memcpy(at, &head, 4);
    std::memcpy(at + 4, &row->slot, 2);
    const uint8_t* image = row->page + kPageHeadBytes + uint64_t{row->slot} * row->row_width;
    // Without images the copy begins at the states, so column 0's state lies at the start of the
    // record's row head.
    std::memcpy(at + kRowHeadAt, image + (c->images ? 0 : kRowStatesOffset), c->head_bytes);
    uint8_t* out = at + kRowHeadAt + c->head_bytes;
    for (uint16_t k = 0; k < c->column_count; ++k) {
      const uint8_t* cell = image + row->plan->offset[c->columns[k]];
      // Most cells are one word: copied inline, not through a call.
      if (c->widths[k] == 8) std::memcpy(out, cell, 8);
      else std::memcpy(out, cell, c->widths[k]);
      out += c->widths[k];
    }
  }
  ++c->count;
  return CellCopyAdd::added;
}

uint64_t cell_copies_bytes_with_next(const CellCopies& c) {
  // True also before the geometry is known and with no records; the first case is then charged a
  // full kMostBlockBytes.
  const bool full = c.records_per_block == 0 || (c.count & (uint64_t{c.records_per_block} - 1)) == 0;
  return c.bytes + (full ? (c.block_bytes != 0 ? c.block_bytes : kMostBlockBytes) : 0);
}

uint64_t cell_record_payload(const uint8_t* record) {
  uint64_t payload = 0;
  std::memcpy(&payload, record + kPayloadAt, 8);
  return payload;
}

uint64_t cell_copies_payload(const CellCopies& c, uint64_t index) { return cell_record_payload(record_at(c, index)); }

const uint8_t* cell_copies_record(const CellCopies& c, uint64_t index) { return record_at(c, index); }

void cell_copies_prefetch(const CellCopies& c, uint64_t index) {
  // An index past the end is ignored, so a caller may look ahead without checking.
  if (index >= c.count) return;
  const uint8_t* at = record_at(c, index);
  // A record may straddle two cache lines: ask for its last byte's too.
  __builtin_prefetch(at);
  __builtin_prefetch(at + c.record_bytes - 1);
}

namespace {

// The row image rebuilt in the staging buffer: the page's head, the row's
// head and the copied cells where the page's layout puts them, every other
// column none. False when the buffer is refused.
bool stage_image(CellCopies* c, const CellCopyHead& h, uint16_t slot, const uint8_t* at) {
  // One buffer serves every staging, so an image lasts only until the next one is built.
  if (c->stage == nullptr) {
    c->stage = static_cast<uint8_t*>(mem_alloc(kPageBytes));
    if (c->stage == nullptr) return false;
    c->bytes += kPageBytes;
  }
  std::memcpy(c->stage, h.page_head, kPageHeadBytes);
  // The row goes to its own slot, where a reader that computes the address from the slot and the
  // page's row width looks for it.
  uint8_t* row = c->stage + kPageHeadBytes + uint64_t{slot} * h.width;
  std::memset(row, 0, h.width);
  std::memcpy(row, at + kRowHeadAt, kRowHeadBytes);
  const uint8_t* in = at + kRowHeadAt + kRowHeadBytes;
  uint8_t kept[kRowHeadBytes - kRowStatesOffset];
  std::memcpy(kept, row + kRowStatesOffset, sizeof kept);
  // 0x55 sets all four two-bit states of a byte to 01, which stands for none; the loop then puts
  // back the copied columns' states, which is why they were saved first.
  std::memset(row + kRowStatesOffset, 0x55, sizeof kept);
  for (uint16_t k = 0; k < c->column_count; ++k) {
    const uint16_t column = c->columns[k];
    const uint8_t shift = static_cast<uint8_t>(2 * (column % 4));
    uint8_t& states = row[kRowStatesOffset + column / 4];
    // Column 5 has bits 2 and 3 of state byte 1: 0x55 with those bits cleared is 0x51, and the
    // kept bits are merged into that.
    states = static_cast<uint8_t>((states & ~(3u << shift)) | (kept[column / 4] & (3u << shift)));
    std::memcpy(row + h.offsets[k], in, c->widths[k]);
    in += c->widths[k];
  }
  return true;
}

}  // namespace

void cell_copies_stage(CellCopies* c, RowContext& context, uint64_t index) {
  cell_copies_stage_record(c, context, index < c->count ? record_at(*c, index) : nullptr);
}

void cell_copies_stage_record(CellCopies* c, RowContext& context, const uint8_t* at) {
  StagedRow& staged = context.staged;
  uint32_t head = kNoHead;
  if (at != nullptr) std::memcpy(&head, at, 4);
  // A null record, one without a copy and one with an unknown head index all end here. Only a row
  // staged by these copies is cleared, not another owner's.
  if (head == kNoHead || head >= c->head_count) {
    if (staged.owner == c) staged = StagedRow{};
    return;
  }
  const CellCopyHead& h = c->heads[head];
  uint16_t slot = 0;
  std::memcpy(&slot, at + 4, 2);
  // Remembered so that freeing the copies can withdraw the staged row.
  c->context = &context;
  // Without an image a reader of any other cell finds the row on its page.
  if (!c->images || !stage_image(c, h, slot, at)) {
    staged = StagedRow{nullptr, h.page, slot, c, at};
    return;
  }
  staged = StagedRow{c->stage, h.page, slot, c, at};
}

bool staged_copy_cell(const RowContext& context, uint16_t table, uint64_t row, uint16_t column, CellView* cell,
                      bool* named_id) {
  const CellCopies* c = staged_copies_of(context, table, row);
  return c != nullptr && cell_copy_view(*c, context.staged.copy_record, column, cell, named_id);
}

bool cell_copy_view(const CellCopies& c, const uint8_t* at, uint16_t column, CellView* cell, bool* named_id) {
  // Before a copied row has fixed the widths, no cell position is valid.
  if (column >= kMostCopiedCells || c.widths_set == 0) return false;
  const int8_t k = c.place[column];
  if (k < 0) return false;
  *cell = CellView{};
  // The states start past the rest of the row head when all of it was kept, and directly at the
  // row head otherwise.
  const uint32_t states_at = kRowHeadAt + (c.images ? kRowStatesOffset : 0);
  cell->state = cell_state(c.images ? kRowStatesBytes : c.head_bytes, at + states_at, column);
  cell->width = c.widths[k];
  if (cell->state == CellState::value) {
    cell->length = cell->width;
    // Points into the record, so the view lasts only as long as the record's bytes.
    cell->data = at + c.cell_at[k];
  }
  *named_id = ((c.named_id >> column) & 1) != 0;
  return true;
}

// Matches the record's payload against the row id, so it finds a row only when the owner stored
// that id as payload. A set copy_record implies that the staged owner is a CellCopies, which the
// cast relies on.
const CellCopies* staged_copies_of(const RowContext& context, uint16_t table, uint64_t row) {
  const uint8_t* at = context.staged.copy_record;
  if (at == nullptr) return nullptr;
  const CellCopies* c = static_cast<const CellCopies*>(context.staged.owner);
  return c->table != nullptr && c->table->id == table && cell_record_payload(at) == row ? c : nullptr;
}

// Widths, heads and the block pointer array stay, so a record read back from elsewhere can still
// be staged and new rows continue in the same layout.
void cell_copies_clear_records(CellCopies* c) {
  for (uint64_t i = 0; i < c->block_count; ++i) {
    mem_free(c->blocks[i]);
    c->bytes -= c->block_bytes;
  }
  c->block_count = 0;
  c->count = 0;
}

void cell_copies_free(CellCopies* c) {
  // Must come before the blocks and the stage are freed, as the staged row points into them.
  if (c->context != nullptr && c->context->staged.owner == c) c->context->staged = StagedRow{};
  for (uint64_t i = 0; i < c->block_count; ++i) mem_free(c->blocks[i]);
  mem_free(c->blocks);
  mem_free(c->heads);
  mem_free(c->stage);
  // The choice of columns is carried over the reset, so the copies can be filled again without
  // another init; the next copied row fixes the widths anew.
  const TableRecord* table = c->table;
  const bool images = c->images;
  const uint16_t count = c->column_count;
  uint16_t columns[kMostCopiedCells];
  int8_t place[kMostCopiedCells];
  std::memcpy(columns, c->columns, sizeof columns);
  std::memcpy(place, c->place, sizeof place);
  *c = CellCopies{};
  c->table = table;
  c->column_count = count;
  c->images = images;
  std::memcpy(c->columns, columns, sizeof columns);
  std::memcpy(c->place, place, sizeof place);
}

}  // namespace zeq
