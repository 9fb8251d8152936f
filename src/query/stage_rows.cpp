/*
 * Turns a row id into something expressions can read, and keeps copies of stored rows that can
 * later be put back in place for reading. A binder is prepared once per source and then binds row
 * after row, keeping what it decoded from the last page head. The copies go the other way: a bound
 * row is added with its page head, and staging later rebuilds just enough of its page for the
 * context to read that row at its old slot. Byte counts are kept as memory grows, so that a
 * caller's budget can stop an add before the allocation.
 */
#include "query/stage_rows.h"

#include <atomic>
#include <cstring>
#include <new>
#include <span>

#include "core/memory.h"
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

// The block codes are reserved table codes; every other code counts as a stored table, and whether
// that table exists is settled in row_binder_init.
RowSourceKind row_source_of(uint16_t table_code) {
  if (table_code == kJoinedRowsTable) return RowSourceKind::joined;
  if (table_code == kGroupRowsTable) return RowSourceKind::groups;
  if (table_code == kPivotRowsTable) return RowSourceKind::pivot;
  return RowSourceKind::table;
}

// Resets the whole binder, so nothing remembered from an earlier page survives. For the block
// kinds it succeeds without looking at the block: bind_row checks that on each row.
bool row_binder_init(RowBinder* binder, RowContext& context, uint16_t table_code) {
  *binder = RowBinder{};
  binder->kind = row_source_of(table_code);
  binder->table = table_code;
  if (binder->kind != RowSourceKind::table) return true;
  binder->rowmap = row_context_rowmap(context, table_code);
  binder->record = context.schema != nullptr ? schema_table_by_id(*context.schema, table_code) : nullptr;
  return binder->rowmap != nullptr && binder->record != nullptr;
}

// The bound row borrows from the binder as well as from the page: its levels, blob bits and joined
// tuple point into *b. The binder must therefore outlive the row, and the next bind may change
// what an earlier row sees.
BindOutcome bind_row(RowBinder* b, RowContext& context, uint64_t id, EvalRow* row, ErrorCode* error) {
  *row = EvalRow{};
  row->context = &context;
  switch (b->kind) {
    case RowSourceKind::groups:
      if (context.group_block == nullptr || id >= context.group_block->group_count) break;
      // A group or pivot row has no page of its own: the row carries only the context, and the
      // index set there says which one is current.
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
      // Tuples lie end to end, words_per_row ids each: with 3 words a row, id 2 starts at word 6
      // and covers words 6 to 8.
      b->joined.row_ids = block->words + id * block->words_per_row;
      b->joined.count = block->words_per_row;
      row->joined = &b->joined;
      return BindOutcome::bound;
    }
    case RowSourceKind::table: {
      const RowMapVersion* version = b->rowmap->version;
      const RowMapEntry* entry = rowmap_get(version, id);
      if (entry == nullptr && version != nullptr && id < version->covered) {
        // A range of the map that cannot be read: its rows are not missing.
        const Status range = rowmap_need_rows(version, id, id + 1);
        if (!range.ok()) {
          *error = range.code;
          return BindOutcome::failed;
        }
        // The lookup is repeated because the range has been read in by now; an entry still null
        // counts as a missing row.
        entry = rowmap_get(version, id);
      }
      if (entry == nullptr || entry->page == kRowMapNoPage) return BindOutcome::missing;
      const uint8_t* page = row_context_row_page(context, entry->page, entry->slot);
      // A null page is always a failure, never a missing row; when the context recorded no code
      // for it, internal_error stands in so that the caller does not see a failure without one.
      if (page == nullptr) {
        *error = context.page_error != 0 ? static_cast<ErrorCode>(context.page_error) : ErrorCode::internal_error;
        return BindOutcome::failed;
      }
      // Both the number and the buffer must match: a cache buffer can come to hold another page,
      // and a page can come back in another buffer. The remembered pointer is only compared, never
      // read through.
      if (entry->page != b->head_page || page != b->head_image) {
        DataPageHead head;
        read_data_page_head(std::span<const uint8_t>(page, kPageBytes), &head);
        b->head_width = checked_page_stride(*b->record, head);
        b->head_rows = head.rows;
        b->levels = head.levels;
        b->blob_bits = head.blob_bits;
        b->head_plan = held_row_plan(b->plans, *b->record, head.levels, head.blob_bits);
        b->head_page = entry->page;
        b->head_image = page;
      }
      const uint32_t width = b->head_width;
      // The map names a row of the page: a head that disagrees with the
      // table, a slot past the page's rows or one it has deleted is damage,
      // never a row that is not there.
      const char* damage = placed_row_fault(page, b->head_rows, width, entry->slot);
      if (damage != nullptr) [[unlikely]] {
        record_thread_error(ErrorCode::corrupted, "table %u: row %llu is placed at slot %u of page %u, which %s",
                            b->table, static_cast<unsigned long long>(id), unsigned{entry->slot}, entry->page, damage);
        *error = ErrorCode::corrupted;
        return BindOutcome::failed;
      }
      b->page = entry->page;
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
  // Reached only from the block kinds, by a break on an absent block or an index past its end; the
  // table case returns on every path.
  record_thread_error(ErrorCode::internal_error,
                      "a blocking stage met a row outside its input block: a check before it let it pass");
  *error = ErrorCode::internal_error;
  return BindOutcome::failed;
}

namespace {

// Zero means that no threshold is set and kPageCacheLimit applies.
std::atomic<uint32_t> copy_threshold{0};

constexpr uint64_t kFirstChunkBytes = 65536;
constexpr uint64_t kLargestChunkBytes = 4u << 20;

// Doubles an array, starting at 64 items, and adds only the growth to *bytes. On false the array,
// its capacity and the count are untouched, so the caller still owns a valid block. The comparison
// catches the doubling wrapping around at 32 bits.
bool grow_array(void** array, uint32_t* capacity, uint64_t item_bytes, uint64_t* bytes) {
  const uint32_t grown = *capacity == 0 ? 64 : *capacity * 2;
  if (grown <= *capacity) return false;
  void* more = mem_realloc(*array, uint64_t{grown} * item_bytes);
  if (more == nullptr) return false;
  *bytes += (uint64_t{grown} - *capacity) * item_bytes;
  *array = more;
  *capacity = grown;
  return true;
}

// Room for `width` bytes at the end of the last chunk, or in a new chunk.
uint8_t* image_room(RowImages* m, uint64_t width, uint64_t budget, ImageAdd* outcome) {
  // A row that does not fit leaves the tail of the chunk unused, since its bytes must be
  // contiguous.
  if (m->chunk_count > 0 && m->chunk_used + width <= m->chunks[m->chunk_count - 1].size) {
    uint8_t* at = m->chunks[m->chunk_count - 1].bytes + m->chunk_used;
    m->chunk_used += width;
    return at;
  }
  // Chunks kept by a clear are already counted in bytes, so taking one up again needs no budget
  // check.
  if (m->chunk_count < m->chunk_kept) {
    const RowImageChunk& kept = m->chunks[m->chunk_count];
    if (kept.size >= width) {
      ++m->chunk_count;
      m->chunk_used = width;
      return kept.bytes;
    }
    // A row wider than the kept chunk: the chunks from here on go.
    for (uint32_t i = m->chunk_count; i < m->chunk_kept; ++i) {
      m->bytes -= m->chunks[i].size;
      mem_free(m->chunks[i].bytes);
    }
    m->chunk_kept = m->chunk_count;
  }
  // Sizes run 64 KiB, 128 KiB and so on, reaching 4 MiB with the seventh chunk. A row wider than
  // the size due gets a chunk of exactly its width.
  uint64_t size = m->chunk_count == 0 ? kFirstChunkBytes : m->chunks[m->chunk_count - 1].size * 2;
  if (size > kLargestChunkBytes) size = kLargestChunkBytes;
  if (size < width) size = width;
  if (budget != 0 && m->bytes + size > budget) {
    *outcome = ImageAdd::over_budget;
    return nullptr;
  }
  if (m->chunk_count == m->chunk_capacity) {
    void* chunks = m->chunks;
    if (!grow_array(&chunks, &m->chunk_capacity, sizeof(RowImageChunk), &m->bytes)) {
      *outcome = ImageAdd::refused;
      return nullptr;
    }
    m->chunks = static_cast<RowImageChunk*>(chunks);
  }
  uint8_t* chunk = static_cast<uint8_t*>(mem_alloc(size));
  if (chunk == nullptr) {
    *outcome = ImageAdd::refused;
    return nullptr;
  }
  m->bytes += size;
  m->chunks[m->chunk_count++] = RowImageChunk{chunk, size};
  // Keeps chunk_kept at or above chunk_count, which the reuse above and row_images_free rely on.
  if (m->chunk_kept < m->chunk_count) m->chunk_kept = m->chunk_count;
  m->chunk_used = width;
  return chunk;
}

// The upper 32 bits of an offset are the chunk's index, the lower 32 the position inside it. The
// offset must not be kNoRowImage.
const uint8_t* image_at(const RowImages* m, uint64_t offset) {
  return m->chunks[offset >> 32].bytes + (offset & 0xFFFFFFFF);
}

}  // namespace

bool rows_outgrow_page_cache(const RowContext& context) {
  const uint32_t set = copy_threshold.load(std::memory_order_relaxed);
  return context_page_count(context) > (set != 0 ? set : kPageCacheLimit);
}

void set_row_copy_page_threshold(uint32_t pages) { copy_threshold.store(pages, std::memory_order_relaxed); }

// The count moves only at the very end, so an add that fails leaves the existing entries as they
// were. At most it leaves spare capacity, or a page head that the next row of the same page uses.
ImageAdd row_images_add(RowImages* m, const EvalRow* row, uint32_t page, uint64_t budget) {
  if (m->count == m->capacity) {
    // Growth adds as many records as the array holds: a full array of 64 becomes 128, so 64 more
    // are checked against the budget.
    if (budget != 0 && m->bytes + uint64_t{m->capacity == 0 ? 64 : m->capacity} * sizeof(RowImageEntry) > budget) {
      return ImageAdd::over_budget;
    }
    void* entries = m->entries;
    if (!grow_array(&entries, &m->capacity, sizeof(RowImageEntry), &m->bytes)) return ImageAdd::refused;
    m->entries = static_cast<RowImageEntry*>(entries);
  }
  // A row without bytes still takes an entry, which keeps an entry's index equal to its place in
  // the order of adds.
  RowImageEntry entry;
  entry.offset = kNoRowImage;
  if (row != nullptr && row->page != nullptr && row->row_width != 0) {
    // Consecutive rows of one page share a head. Rows arriving from pages 5, 7, 5 store three
    // heads, because only the last one is remembered.
    if (page != m->head_page || row->page != m->head_image) {
      if (m->head_count == m->head_capacity) {
        if (budget != 0 &&
            m->bytes + uint64_t{m->head_capacity == 0 ? 64 : m->head_capacity} * kPageHeadBytes > budget) {
          return ImageAdd::over_budget;
        }
        void* heads = m->heads;
        if (!grow_array(&heads, &m->head_capacity, kPageHeadBytes, &m->bytes)) return ImageAdd::refused;
        m->heads = static_cast<uint8_t*>(heads);
      }
      std::memcpy(m->heads + uint64_t{m->head_count} * kPageHeadBytes, row->page, kPageHeadBytes);
      ++m->head_count;
      m->head_page = page;
      m->head_image = row->page;
    }
    ImageAdd outcome = ImageAdd::added;
    uint8_t* at = image_room(m, row->row_width, budget, &outcome);
    if (at == nullptr) return outcome;
    std::memcpy(at, row->page + kPageHeadBytes + uint64_t{row->slot} * row->row_width, row->row_width);
    // chunk_used already stands past this row, so its width is taken off again: a 100-byte row
    // that brings the third chunk to 300 used bytes gets chunk 2, position 200.
    entry.offset = (uint64_t{m->chunk_count - 1} << 32) | (m->chunk_used - row->row_width);
    entry.head = m->head_count - 1;
    entry.page = page;
    entry.width = row->row_width;
    entry.slot = row->slot;
  }
  m->entries[m->count++] = entry;
  return ImageAdd::added;
}

// Can be called repeatedly: the buffer is taken and counted once, then reused for every staged
// row.
bool row_images_ready(RowImages* m) {
  if (m->stage != nullptr) return true;
  m->stage = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (m->stage == nullptr) return false;
  m->bytes += kPageBytes;
  return true;
}

void row_images_stage(RowImages* m, RowContext& context, uint32_t index) {
  StagedRow& staged = context.staged;
  if (m->stage == nullptr || index >= m->count || m->entries[index].offset == kNoRowImage) {
    // Withdraws only a row these images staged; one staged by another owner stays.
    if (staged.owner == m) staged = StagedRow{};
    return;
  }
  const RowImageEntry& e = m->entries[index];
  row_images_stage_bytes(m, context, m->heads + uint64_t{e.head} * kPageHeadBytes, image_at(m, e.offset), e);
}

void row_images_stage_bytes(RowImages* m, RowContext& context, const uint8_t* head, const uint8_t* row,
                            const RowImageEntry& e) {
  // Only the head and this one slot are written, so the rest of the buffer holds leftovers and no
  // other slot may be read. Each staging reuses the buffer and thus ends the row staged before.
  std::memcpy(m->stage, head, kPageHeadBytes);
  std::memcpy(m->stage + kPageHeadBytes + uint64_t{e.slot} * e.width, row, e.width);
  context.staged = StagedRow{m->stage, e.page, e.slot, m, nullptr};
  // Remembered so that clear and free can withdraw the staged row before its bytes go away.
  m->context = &context;
}

// Meant to be called twice for an entry, first with record set and later without, since the second
// call reads the entry itself to find the copy. It then asks for the row in steps of 64 bytes.
void row_images_prefetch(const RowImages* m, uint32_t index, bool record) {
  if (index >= m->count) return;
  const RowImageEntry& e = m->entries[index];
  if (record) {
    __builtin_prefetch(&e);
    return;
  }
  if (e.offset == kNoRowImage) return;
  __builtin_prefetch(m->heads + uint64_t{e.head} * kPageHeadBytes);
  const uint8_t* bytes = image_at(m, e.offset);
  for (uint32_t at = 0; at < e.width; at += 64) __builtin_prefetch(bytes + at);
}

bool row_images_entry(const RowImages* m, uint32_t index, const uint8_t** head, const uint8_t** row,
                      RowImageEntry* entry) {
  if (index >= m->count || m->entries[index].offset == kNoRowImage) return false;
  *entry = m->entries[index];
  *head = m->heads + uint64_t{entry->head} * kPageHeadBytes;
  *row = image_at(m, entry->offset);
  return true;
}

// Builds a second set in the order of the indexes and swaps it in at the end, so both sets are in
// memory for a while. The indexes are rewritten only after every copy has succeeded. The staging
// buffer serves as scratch, which overwrites a row staged earlier.
bool row_images_compact(RowImages* m, uint32_t* indexes, uint32_t count) {
  RowImages fresh;
  for (uint32_t i = 0; i < count; ++i) {
    const RowImageEntry& e = m->entries[indexes[i]];
    EvalRow row;
    ImageAdd added = ImageAdd::added;
    if (e.offset == kNoRowImage) {
      added = row_images_add(&fresh, nullptr, 0, 0);
    } else {
      // A row stands in its page image again: head, then the row at its slot.
      if (!row_images_ready(m)) {
        row_images_free(&fresh);
        return false;
      }
      uint8_t* stage = m->stage;
      std::memcpy(stage, m->heads + uint64_t{e.head} * kPageHeadBytes, kPageHeadBytes);
      std::memcpy(stage + kPageHeadBytes + uint64_t{e.slot} * e.width, image_at(m, e.offset), e.width);
      row.page = stage;
      row.slot = e.slot;
      row.row_width = e.width;
      // The image pointer is the same buffer for each row here, so the page number alone decides
      // whether a new head is stored. A budget of 0 leaves refused memory as the only failure.
      added = row_images_add(&fresh, &row, e.page, 0);
    }
    if (added != ImageAdd::added) {
      row_images_free(&fresh);
      return false;
    }
  }
  for (uint32_t i = 0; i < count; ++i) indexes[i] = i;
  // The buffer and context move over before the old set is freed; otherwise row_images_free would
  // release the buffer now in use and withdraw the staged row. The buffer's bytes are added
  // because fresh never counted them.
  fresh.stage = m->stage;
  fresh.context = m->context;
  fresh.bytes += m->stage != nullptr ? kPageBytes : 0;
  m->stage = nullptr;
  m->context = nullptr;
  row_images_free(m);
  *m = fresh;
  return true;
}

void row_images_clear(RowImages* m) {
  if (m->context != nullptr && m->context->staged.owner == m) m->context->staged = StagedRow{};
  if (m->chunk_kept < m->chunk_count) m->chunk_kept = m->chunk_count;
  m->chunk_count = 0;
  m->chunk_used = 0;
  m->count = 0;
  m->head_count = 0;
  // The stored heads are gone, so the last page must be forgotten too: a next row from that page
  // would otherwise point at a head that no longer exists.
  m->head_page = 0xFFFFFFFF;
  m->head_image = nullptr;
}

void row_images_free(RowImages* m) {
  if (m->context != nullptr && m->context->staged.owner == m) m->context->staged = StagedRow{};
  // After a clear chunk_count is 0 while the chunks are still held, so the larger of the two
  // counts is what must be freed.
  const uint32_t chunks = m->chunk_kept > m->chunk_count ? m->chunk_kept : m->chunk_count;
  for (uint32_t i = 0; i < chunks; ++i) mem_free(m->chunks[i].bytes);
  mem_free(m->chunks);
  mem_free(m->entries);
  mem_free(m->heads);
  mem_free(m->stage);
  *m = RowImages{};
}

}  // namespace zeq
