/*
 * Applies field patches to stored rows, one page group at a time. update_fixed_in_place overwrites
 * cells whose width cannot change. update_text_pages serves patch sets with text, where
 * update_page_text may lay the page out anew with wider or narrower columns, and
 * update_page_retier takes over when the rows no longer fit on the page. Both ways work out new
 * values from the old image, write the page as a shadow copy, point the row map at its new number,
 * clear the page's catalog summary and save the row map after the last group.
 * update_fits_text_path tells whether a patch set suits the text way.
 */
#include "mutation/page_rewrites.h"

#include <algorithm>
#include <cstring>

#include "database/database.h"
#include "eval/eval.h"
#include "mutation/eval_context.h"
#include "schema/column_types.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/change_capture.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "table/tier_upgrades.h"

namespace zeq {
namespace {

constexpr uint32_t kFixedCellBytes = 16;
constexpr uint8_t kRowChangedMark = 0x02;

// Codes 4 to 6 are left out: they are the ones whose cell width follows a per-page tier in
// update_page_text.
bool fixed_type(uint8_t code) { return code == 1 || code == 3 || (code >= 8 && code <= 13); }

// The row width of a page when its head agrees with the table, else 0.
uint32_t checked_width(const TableRecord& table, const DataPageHead& head) {
  const uint32_t width = row_image_width(table, &head.levels, &head.blob_bits);
  if (width == 0) return 0;
  // The width worked out from the table must equal the stride the page was written with, and all
  // its rows must fit in the record area. A page without rows has nothing to misread and passes on
  // its width alone. Callers treat 0 as corruption.
  if (head.rows > 0 && (width != head.stride || uint64_t{head.rows} * width > kPageRecordAreaBytes)) return 0;
  return width;
}

// States take two bits each, four columns to a byte. Column 6 is in byte 1 at shift 4, so state 1
// clears bits 4 and 5 and then sets bit 4; the other three columns keep theirs.
void set_state(uint8_t* row, uint16_t column, uint8_t state) {
  uint8_t& byte = row[kRowStatesOffset + column / 4];
  const uint32_t shift = 2 * (column % 4);
  byte = static_cast<uint8_t>((byte & ~(3u << shift)) | (uint32_t{state} << shift));
}

// Holds one encoded value until all patches of the row have been evaluated and checked.
struct PatchedCell {
  uint8_t bytes[kFixedCellBytes];
  uint8_t state;  // 0 a value, 1 none
};

// Marks a column that needs no wider tier in TextWork::raised.
constexpr uint8_t kNotRaised = 255;
// Room for the two length bytes and up to 1024 bytes of text after them.
constexpr uint32_t kTextCellBytes = 1026;

// The per-call buffers of the text page way.
struct TextWork {
  uint8_t* read = nullptr;     // the page as read
  uint8_t* rebuilt = nullptr;  // the page re-laid
  uint8_t* arena = nullptr;    // encoded new cells, back to back
  uint64_t arena_used = 0;
  uint64_t arena_capacity = 0;
  uint32_t* offsets = nullptr;  // per (row, patch)
  uint8_t* nulls = nullptr;
  uint64_t entries = 0;
  uint8_t raised[kMaxColumns];
  ~TextWork() {
    mem_free(read);
    mem_free(rebuilt);
    mem_free(arena);
    mem_free(offsets);
    mem_free(nulls);
  }
};

// Grows the two parallel arrays and never shrinks them. Each new pointer is stored at once, so if
// the second growth fails the destructor still frees the right blocks, and entries keeps its old
// value.
bool reserve_entries(TextWork& w, uint64_t n) {
  if (n <= w.entries) return true;
  auto* offsets = static_cast<uint32_t*>(mem_realloc(w.offsets, n * 4));
  if (offsets == nullptr) return false;
  w.offsets = offsets;
  auto* nulls = static_cast<uint8_t*>(mem_realloc(w.nulls, n));
  if (nulls == nullptr) return false;
  w.nulls = nulls;
  w.entries = n;
  return true;
}

bool arena_append(TextWork& w, const uint8_t* bytes, uint32_t n, uint32_t* offset) {
  if (w.arena_used + n > w.arena_capacity) {
    // Doubles from 65536: with 60000 bytes used and 10000 to add, the room becomes 131072.
    uint64_t room = w.arena_capacity == 0 ? 65536 : w.arena_capacity;
    while (room < w.arena_used + n) room *= 2;
    // Offsets are kept in 32 bits, so an arena of 4 GiB or more is refused. Offsets are stored
    // instead of pointers because growing can move the block.
    if (room >= (uint64_t{1} << 32)) return false;
    auto* grown = static_cast<uint8_t*>(mem_realloc(w.arena, room));
    if (grown == nullptr) return false;
    w.arena = grown;
    w.arena_capacity = room;
  }
  std::memcpy(w.arena + w.arena_used, bytes, n);
  *offset = static_cast<uint32_t>(w.arena_used);
  w.arena_used += n;
  return true;
}

// A text cell begins with its length, low byte first: 2C 01 is 300. The text follows the two
// bytes.
uint16_t prefix_of(const uint8_t* cell) { return static_cast<uint16_t>(cell[0] | (cell[1] << 8)); }

// 0 written, 1 the rows no longer fit at the new levels (nothing written; the
// levels to raise in w.raised), 2 failed (*status).
int update_page_text(const PageGroup& group, const FieldPatch* patches, uint32_t patch_count, Database& db,
                     TableRowMap& rowmap, const TableRecord& table, TextWork& w, Status* status) {
  auto fail = [status](ErrorCode code) {
    *status = status_of(code);
    return 2;
  };
  // Cleared for each page, so that a column raised for an earlier page is not taken as raised for
  // this one.
  std::memset(w.raised, kNotRaised, sizeof w.raised);
  PageRewrite rewrite;
  Status s = read_page_for_rewrite(db.file, db.catalog, group.page, w.read, &rewrite);
  if (!s.ok()) {
    *status = s;
    return 2;
  }
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(w.read, kPageBytes), &head);
  const uint32_t width = checked_width(table, head);
  if (width == 0) return fail(ErrorCode::corrupted);
  if (!reserve_entries(w, uint64_t{group.count} * patch_count)) return fail(ErrorCode::out_of_memory);
  // The arena's memory is kept from page to page; only its content is given up.
  w.arena_used = 0;
  MutationEvalContext eval_context(db);
  if (!eval_context.ok()) return fail(ErrorCode::out_of_memory);
  RowContext& context = eval_context.get();
  uint8_t cell[kTextCellBytes];
  // Every patch of every row is evaluated here, while the page still has its old content. Two
  // patches that swap a pair of columns therefore both see the old values, and a failure in this
  // loop leaves the page unwritten.
  for (uint32_t i = 0; i < group.count; ++i) {
    const uint16_t slot = group.slots[i];
    // The slot comes from the row map and the row count from the page. A slot past either bound
    // would make the next line read outside the rows, so it is reported as corruption.
    if (slot >= head.rows || (uint64_t{slot} + 1) * width > kPageRecordAreaBytes) return fail(ErrorCode::corrupted);
    const EvalRow eval_row = stored_eval_row(w.read, head, table, slot, width, context);
    for (uint32_t p = 0; p < patch_count; ++p) {
      Value value;
      const Status evaluated = evaluate_patch(patches[p], eval_row, &value);
      if (!evaluated.ok()) {
        *status = evaluated;
        return 2;
      }
      const ColumnRecord& column = table.columns[patches[p].column];
      // Results are laid out row by row: with 3 patches, patch 1 of row 2 is entry 7.
      const uint64_t at = uint64_t{i} * patch_count + p;
      if (value.kind == ValueKind::none) {
        if ((column.flags & kColumnFlagRequired) != 0) return fail(ErrorCode::invalid_value);
        w.nulls[at] = 1;
        w.offsets[at] = 0;
        continue;
      }
      Outcome<uint32_t> encoded = value_to_cell(value, column.type, cell, sizeof cell);
      if (!encoded.status.ok()) {
        *status = encoded.status;
        return 2;
      }
      // Text takes as many bytes as the encoder produced; other types take the full width of their
      // cell.
      const uint32_t n = is_text_code(column.type) ? encoded.value : type_cell_width(column.type, 0);
      w.nulls[at] = 0;
      if (!arena_append(w, cell, n, &w.offsets[at])) return fail(ErrorCode::out_of_memory);
    }
  }
  // The last patch of a column decides its value.
  int32_t last_patch[kMaxColumns];
  for (int32_t& v : last_patch) v = -1;
  for (uint32_t p = 0; p < patch_count; ++p) last_patch[patches[p].column] = static_cast<int32_t>(p);
  DataPageHead fresh = head;
  bool relayout = false;
  // One bit per slot marks the rows being updated: slot 70 is bit 6 of word 1. It spares a search
  // of the group for each row of the page below.
  uint64_t in_group[kPageRecordAreaBytes / 18 / 64 + 1] = {};
  for (uint32_t i = 0; i < group.count; ++i) in_group[group.slots[i] / 64] |= uint64_t{1} << (group.slots[i] % 64);
  for (uint16_t c = 0; c < table.column_count && c < kMaxColumns; ++c) {
    const int32_t p = last_patch[c];
    const uint8_t type = table.columns[c].type;
    // Only patched columns with tiered text are measured, so the others keep their level.
    if (p < 0 || type < 4 || type > 6) continue;
    uint64_t longest = 0;
    // The tier has to suit the longest text the column will hold afterwards: the new values of the
    // group, then the present values of the page's other live rows. The old texts of the group's
    // rows are passed over because they are about to be replaced, which is what allows a column to
    // become narrower.
    for (uint32_t i = 0; i < group.count; ++i) {
      const uint64_t at = uint64_t{i} * patch_count + static_cast<uint32_t>(p);
      if (w.nulls[at] == 0) longest = std::max<uint64_t>(longest, prefix_of(w.arena + w.offsets[at]));
    }
    for (uint32_t slot = 0; slot < head.rows; ++slot) {
      if ((in_group[slot / 64] >> (slot % 64) & 1) != 0) continue;
      const uint8_t* row = w.read + kPageHeadBytes + uint64_t{slot} * width;
      if (row[kRowDeletedOffset] != 0) continue;
      const CellView view = read_row_cell(width, row, table, &head.levels, c, &head.blob_bits);
      if (!view.status.ok() || view.state != CellState::value || view.data == nullptr) continue;
      longest = std::max<uint64_t>(longest, prefix_of(view.data));
    }
    uint8_t needed = text_tier_needed(longest);
    // The needed tier is held between the one the column type declares and the highest there is.
    if (needed > kTextMaxTier) needed = kTextMaxTier;
    const uint8_t declared = text_code_tier(type);
    if (needed < declared) needed = declared;
    uint8_t current = text_tier_level(head.levels, c);
    // A stored level below the declared tier counts as the declared one, so that such a page is
    // not laid out again for no change.
    if (current < declared) current = declared;
    if (needed == current) continue;
    set_text_tier_level(fresh.levels, c, needed);
    relayout = true;
    // Narrower columns only save room, so just the wider ones are passed on for update_page_retier
    // to raise.
    if (needed > current) w.raised[c] = needed;
  }
  if (change_capture_of(rowmap) != nullptr) {
    // Has to come before any row is patched, since it takes the old rows from w.read, the same
    // buffer that is patched in place when the layout stays.
    capture_page_changes(rowmap, group.row_ids, group.slots, group.count, w.read, &head, &table, width);
  }
  uint8_t* page = w.read;
  uint32_t new_width = width;
  if (relayout) {
    new_width = row_image_width(table, &fresh.levels, &fresh.blob_bits);
    // The rows are counted with the removed ones, because their slots are carried over too. On a
    // return of 1 the page has not been touched.
    if (new_width == 0 || uint64_t{head.rows} * new_width > kPageRecordAreaBytes) return 1;
    std::memset(w.rebuilt, 0, kPageBytes);
    // The stride in the head must be the new width, or checked_width would reject the page when it
    // is next read.
    fresh.stride = new_width;
    fresh.check_word = 0;
    fresh.page_number = 0;
    fresh.owner = 0;
    fresh.kind = 0;
    write_data_page_head(std::span<uint8_t>(w.rebuilt, kPageBytes), fresh);
    // Each row goes to the same slot number as before, so the row map needs only a new page number
    // and no new slots.
    for (uint32_t slot = 0; slot < head.rows; ++slot) {
      const uint8_t* from = w.read + kPageHeadBytes + uint64_t{slot} * width;
      uint8_t* to = w.rebuilt + kPageHeadBytes + uint64_t{slot} * new_width;
      relayout_row(table, from, head.levels, head.blob_bits, to, fresh.levels, fresh.blob_bits);
      if (to[kRowDeletedOffset] == 0) continue;
      // A removed row keeps no text its narrower cell cannot hold.
      for (uint16_t c = 0; c < table.column_count && c < kMaxColumns; ++c) {
        if (last_patch[c] < 0 || !is_text_code(table.columns[c].type)) continue;
        const uint32_t offset = cell_offset(table, c, &fresh.levels, &fresh.blob_bits);
        const uint32_t cell_width = column_cell_width(table, c, &fresh.levels, &fresh.blob_bits);
        // Removed rows were not measured for the tier, so their text may be longer than the new
        // cell. Clearing the cell keeps its length from reaching past the cell's end.
        if (uint64_t{prefix_of(to + offset)} + 2 > cell_width) std::memset(to + offset, 0, cell_width);
      }
    }
    page = w.rebuilt;
    // From here on offsets and widths must come from the new levels, so head is replaced together
    // with the page.
    head = fresh;
  }
  for (uint32_t i = 0; i < group.count; ++i) {
    uint8_t* row = page + kPageHeadBytes + uint64_t{group.slots[i]} * new_width;
    for (uint32_t p = 0; p < patch_count; ++p) {
      const uint16_t c = patches[p].column;
      const ColumnRecord& column = table.columns[c];
      const uint32_t offset = cell_offset(table, c, &head.levels, &head.blob_bits);
      const uint32_t cell_width = column_cell_width(table, c, &head.levels, &head.blob_bits);
      if (uint64_t{offset} + cell_width > new_width) return fail(ErrorCode::corrupted);
      const uint64_t at = uint64_t{i} * patch_count + p;
      const bool text = is_text_code(column.type);
      if (w.nulls[at] != 0) {
        // A text cell without a value is zeroed, so the old text does not stay behind. A fixed
        // cell keeps its bytes and only its state says there is no value.
        if (text) std::memset(row + offset, 0, cell_width);
        set_state(row, c, 1);
        continue;
      }
      const uint8_t* bytes = w.arena + w.offsets[at];
      // The length is read back from the encoded cell: "abc" has prefix 3 and takes 5 bytes.
      // Zeroing the whole cell first removes the tail of a longer old text.
      const uint32_t n = text ? prefix_of(bytes) + 2u : type_cell_width(column.type, 0);
      if (n > cell_width) return fail(ErrorCode::corrupted);
      std::memset(row + offset, 0, cell_width);
      std::memcpy(row + offset, bytes, n);
      set_state(row, c, 0);
    }
    row[1] |= kRowChangedMark;
  }
  Outcome<uint32_t> written = shadow_write_page(db.file, db.header, db.catalog, group.page, page);
  end_page_rewrite(&rewrite);
  if (!written.status.ok()) {
    *status = written.status;
    return 2;
  }
  if (!rowmap_move_page(rowmap, group.page, written.value)) return fail(ErrorCode::out_of_memory);
  CatalogEntry* entry = cat_mut(db.catalog, written.value);
  // The summary described the old values, so it is cleared once they have changed.
  std::memset(entry->summary, 0, sizeof entry->summary);
  // Free space changes only with the row width, so it is worked out again just after a new layout.
  if (relayout) entry->free = static_cast<uint32_t>(kPageRecordAreaBytes - uint64_t{head.rows} * new_width);
  return 0;
}

// The rows of a group whose page no longer holds them at the new levels:
// the page is widened, then each row is updated where the row map places it.
Status update_page_retier(const PageGroup& group, const FieldPatch* patches, uint32_t patch_count, Database& db,
                          TableRowMap& rowmap, uint16_t table_id, const TableRecord& table, TextWork& w) {
  const uint32_t n = group.count;
  auto* done = static_cast<uint8_t*>(mem_alloc(n));
  auto* ids = static_cast<uint64_t*>(mem_alloc(uint64_t{n} * 8));
  auto* slots = static_cast<uint16_t*>(mem_alloc(uint64_t{n} * 2));
  // Frees the three arrays on every way out of the function, including the failed allocation
  // checked next.
  struct Freer {
    void* a;
    void* b;
    void* c;
    ~Freer() {
      mem_free(a);
      mem_free(b);
      mem_free(c);
    }
  } freer{done, ids, slots};
  if (done == nullptr || ids == nullptr || slots == nullptr) return status_of(ErrorCode::out_of_memory);
  std::memset(done, 0, n);
  uint8_t raise[kMaxColumns];
  // Copied because each call of update_page_text resets w.raised, while these levels are still
  // needed here.
  std::memcpy(raise, w.raised, sizeof raise);
  uint32_t raise_page = group.page;
  bool raising = true;
  // Stops the loop with an error if the rows never settle: a group of 100 rows gets at most 131273
  // passes.
  const uint64_t limit = 2 * uint64_t{n} + 131072;
  for (uint64_t pass = 0; pass <= limit; ++pass) {
    if (raising) {
      for (uint16_t c = 0; c < kMaxColumns; ++c) {
        if (raise[c] == kNotRaised) continue;
        Outcome<uint32_t> landed = upgrade_text_tier(db.file, db.header, db.catalog, db.schema, rowmap, table_id,
                                                     raise_page, c, raise[c]);
        if (!landed.status.ok()) return landed.status;
        // Raising a column can leave the page under a new number, so the next column is raised on
        // the page the last call answered with.
        raise_page = landed.value;
      }
      raising = false;
    }
    uint32_t first = 0;
    while (first < n && done[first] != 0) ++first;
    if (first == n) return status_ok();
    // Looked up on every pass, as widening can move rows and the group's own page and slots may be
    // out of date. The first row not yet done decides which page this pass works on.
    const RowMapEntry* entry = rowmap_get(rowmap, group.row_ids[first]);
    if (entry == nullptr || entry->page == kRowMapNoPage) return status_of(ErrorCode::not_found);
    PageGroup sub;
    sub.page = entry->page;
    sub.row_ids = ids;
    sub.slots = slots;
    sub.count = 0;
    // Gathers the unfinished rows that now share that page; those placed elsewhere wait for a
    // later pass.
    for (uint32_t i = first; i < n; ++i) {
      if (done[i] != 0) continue;
      const RowMapEntry* e = rowmap_get(rowmap, group.row_ids[i]);
      if (e == nullptr || e->page == kRowMapNoPage) return status_of(ErrorCode::not_found);
      if (e->page != sub.page) continue;
      // Kept in slot order.
      uint32_t at = sub.count++;
      // Inserts by slot and moves the id with it: slots 3 and 9 followed by 5 become 3, 5, 9, with
      // ids in the same order.
      while (at > 0 && slots[at - 1] > e->slot) {
        slots[at] = slots[at - 1];
        ids[at] = ids[at - 1];
        --at;
      }
      slots[at] = e->slot;
      ids[at] = group.row_ids[i];
    }
    sub.capacity = sub.count;
    Status status;
    const int answer = update_page_text(sub, patches, patch_count, db, rowmap, table, w, &status);
    if (answer == 2) return status;
    if (answer == 0) {
      // Rows are ticked off by id, because the sub-group is sorted by slot and its positions no
      // longer match those of the group.
      for (uint32_t k = 0; k < sub.count; ++k) {
        for (uint32_t i = 0; i < n; ++i) {
          if (group.row_ids[i] == ids[k]) done[i] = 1;
        }
      }
    } else {
      // This page could not hold its rows either. Its own raised levels replace the earlier ones,
      // and the next pass begins by widening it.
      std::memcpy(raise, w.raised, sizeof raise);
      raise_page = sub.page;
      raising = true;
    }
  }
  return status_of(ErrorCode::corrupted);
}

}  // namespace

Status update_text_pages(const PageIdGroups& groups, const FieldPatch* patches, uint32_t patch_count, Database& db,
                         TableRowMap& rowmap, uint16_t table_id, const TableRecord& table) {
  TextWork w;
  // Both page buffers, like the arena, serve all groups in turn and are freed when w goes out of
  // scope.
  w.read = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  w.rebuilt = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (w.read == nullptr || w.rebuilt == nullptr) return status_of(ErrorCode::out_of_memory);
  for (uint32_t g = 0; g < groups.group_count; ++g) {
    if (groups.groups[g].count == 0) continue;
    Status status;
    const int answer = update_page_text(groups.groups[g], patches, patch_count, db, rowmap, table, w, &status);
    if (answer == 2) return status;
    if (answer == 1) {
      // Depends on w.raised as the call above left it, so no other page may be updated in between.
      status = update_page_retier(groups.groups[g], patches, patch_count, db, rowmap, table_id, table, w);
      if (!status.ok()) return status;
    }
  }
  // Reached only when every group has been written, so the row map is saved once for the whole
  // update.
  return save_table_rowmap(db.file, db.header, db.catalog, rowmap, table_id);
}

// True when at least one patched column is text and none of them rules this way out. A computed
// column, a number column that serves as the id, or a type neither fixed nor text answers false,
// and so does a set of fixed columns only.
bool update_fits_text_path(const FieldPatch* patches, uint32_t patch_count, const TableRecord& table) {
  if (patches == nullptr || table.columns == nullptr) return false;
  const ColumnLookup id = find_id_column(table);
  bool text = false;
  for (uint32_t p = 0; p < patch_count; ++p) {
    const uint16_t c = patches[p].column;
    if (c >= table.column_count) return false;
    const ColumnRecord& column = table.columns[c];
    if (!fixed_type(column.type) && !is_text_code(column.type)) return false;
    if ((column.flags & kColumnFlagComputed) != 0) return false;
    if (id.found && id.index == c && column.type == code_of(ColumnType::number)) return false;
    text |= is_text_code(column.type);
  }
  return text;
}

namespace {

// A copy of the page just written joins the batch's kept pages while they
// have room; a refused copy only loses the saving.
void keep_page_copy(WriteBatch& batch, const CatalogHolder& holder, uint32_t page, const uint8_t* image) {
  bool listed = false;
  for (uint32_t i = 0; i < batch.kept_count && i < kBatchKeptPages; ++i) listed |= batch.kept[i].page == page;
  // A page already in the list can still be replaced when the list is full; only a new one needs a
  // free place.
  if ((!listed && batch.kept_count >= kBatchKeptPages) || !batch_keeping_has_room()) return;
  auto* copy = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (copy == nullptr) return;
  std::memcpy(copy, image, kPageBytes);
  // The copy passes to the batch here and is not freed in this function.
  batch_keep_page(batch, holder, page, copy);
}

}  // namespace

Status update_fixed_in_place(const PageIdGroups& groups, const FieldPatch* patches, uint32_t patch_count, Database& db,
                             TableRowMap& rowmap, uint16_t table_id, const TableRecord& table,
                             UniqueUpdateState* unique, WriteBatch* keep) {
  // cells has a fixed number of places on the stack, so a larger patch count must be turned away
  // before the first is filled.
  if (patch_count == 0 || patch_count > kMaxFieldPatches) return status_of(ErrorCode::internal_error);
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  PatchedCell cells[kMaxFieldPatches];
  const uint8_t* values[kMaxColumns];
  uint8_t states[kMaxColumns];
  MutationEvalContext eval_context(db);
  if (!eval_context.ok()) return status_of(ErrorCode::out_of_memory);
  RowContext& context = eval_context.get();
  for (uint32_t g = 0; g < groups.group_count; ++g) {
    const PageGroup& group = groups.groups[g];
    if (group.count == 0) continue;
    PageRewrite rewrite;
    Status status = read_page_for_rewrite(db.file, db.catalog, group.page, page.data(), &rewrite);
    if (!status.ok()) return status;
    DataPageHead head;
    read_data_page_head(page.span(), &head);
    const uint32_t width = checked_width(table, head);
    if (width == 0) return status_of(ErrorCode::corrupted);
    // Every row of the group before any of them changes: the page is written
    // only after the loop, so a failure part way leaves none changed. The
    // rows from the failing one on give their captures back, as they never
    // came to be changed.
    const CaptureMark mark = capture_mark(rowmap);
    if (mark.valid != 0) {
      capture_page_changes(rowmap, group.row_ids, group.slots, group.count, page.data(), &head, &table, width);
    }
    uint32_t i = 0;
    // reached is the index of the first row whose capture is dropped. Failing at row 3 of 5 keeps
    // the captures of rows 0 to 2 and drops those of 3 and 4; passing i + 1 keeps the failing
    // row's as well.
    const auto failed_at_row = [&](Status failure, uint32_t reached) {
      if (mark.valid != 0) drop_captures_past(rowmap, mark, group.row_ids, reached);
      return failure;
    };
    for (; i < group.count; ++i) {
      const uint16_t slot = group.slots[i];
      if (slot >= head.rows || (uint64_t{slot} + 1) * width > kPageRecordAreaBytes) {
        return failed_at_row(status_of(ErrorCode::corrupted), i);
      }
      uint8_t* row = page.slot(slot, width);
      const EvalRow eval_row = stored_eval_row(page.data(), head, table, slot, width, context);
      // All patches of the row are evaluated into cells before one is copied into it, so each
      // patch sees the row's old values.
      for (uint32_t p = 0; p < patch_count; ++p) {
        Value value;
        const Status evaluated = evaluate_patch(patches[p], eval_row, &value);
        if (!evaluated.ok()) return failed_at_row(evaluated, i);
        const ColumnRecord& column = table.columns[patches[p].column];
        const bool none = value.kind == ValueKind::none;
        // A required column cannot lose its value, and a computed one cannot be given a value. A
        // patch that leaves a computed column without one is accepted here and passed over when
        // the cells are written.
        if (none && (column.flags & kColumnFlagRequired) != 0)
          return failed_at_row(status_of(ErrorCode::invalid_value), i);
        if (!none && (column.flags & kColumnFlagComputed) != 0)
          return failed_at_row(status_of(ErrorCode::invalid_value), i);
        std::memset(cells[p].bytes, 0, kFixedCellBytes);
        cells[p].state = none ? 1 : 0;
        if (!none) {
          Outcome<uint32_t> encoded = value_to_cell(value, column.type, cells[p].bytes, kFixedCellBytes);
          if (!encoded.status.ok()) return failed_at_row(encoded.status, i);
        }
      }
      if (unique != nullptr && unique->active != 0) {
        // Builds the row as it will be: first its present cells, with state 2 for one that cannot
        // be read, then the patched ones on top. The check runs while row still has its old
        // content, so it is given both the old and the new values.
        for (uint16_t c = 0; c < table.column_count; ++c) {
          const CellView view = read_row_cell(width, row, table, &head.levels, c, &head.blob_bits);
          values[c] = view.status.ok() ? view.data : nullptr;
          states[c] = view.status.ok() ? static_cast<uint8_t>(view.state) : 2;
        }
        for (uint32_t p = 0; p < patch_count; ++p) {
          values[patches[p].column] = cells[p].state == 0 ? cells[p].bytes : nullptr;
          states[patches[p].column] = cells[p].state;
        }
        const PendingValues pending{values, states, table.column_count};
        status = unique_state_check_row(unique, db.schema, row, width, &head.levels, &head.blob_bits, pending);
        if (!status.ok()) return failed_at_row(status, i);
      }
      for (uint32_t p = 0; p < patch_count; ++p) {
        const uint16_t c = patches[p].column;
        // The only patches that get this far on a computed column are those without a value, and
        // they leave the cell alone.
        if ((table.columns[c].flags & kColumnFlagComputed) != 0) continue;
        const uint32_t offset = cell_offset(table, c, &head.levels, &head.blob_bits);
        const uint32_t cell_width = column_cell_width(table, c, &head.levels, &head.blob_bits);
        // The row's own change had begun: it stays captured.
        if (cell_width > kFixedCellBytes || uint64_t{offset} + cell_width > width)
          return failed_at_row(status_of(ErrorCode::corrupted), i + 1);
        // Without a value the old bytes stay in the cell and only the state changes.
        if (cells[p].state == 0) std::memcpy(row + offset, cells[p].bytes, cell_width);
        set_state(row, c, cells[p].state);
      }
      row[1] |= kRowChangedMark;
    }
    // The whole group is in the image by now, so the page is written once however many rows
    // changed. The row map and catalog steps below use the number this write answers with.
    Outcome<uint32_t> written = shadow_write_page(db.file, db.header, db.catalog, group.page, page.data());
    end_page_rewrite(&rewrite);
    if (!written.status.ok()) return written.status;
    if (!rowmap_move_page(rowmap, group.page, written.value)) return status_of(ErrorCode::out_of_memory);
    CatalogEntry* entry = cat_mut(db.catalog, written.value);
    std::memset(entry->summary, 0, sizeof entry->summary);
    // Done last, when the catalog entry of the new page is up to date; a null keep means that no
    // copy is wanted.
    if (keep != nullptr) keep_page_copy(*keep, db.catalog, written.value, page.data());
  }
  return save_table_rowmap(db.file, db.header, db.catalog, rowmap, table_id);
}

}  // namespace zeq
