#include "table/rowmap_disk.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZEQ_ROWMAP_SIMD 1
#endif

#include "core/le_fields.h"
#include "core/memory.h"
#include "platform/cpu_features.h"
#include "schema/schema.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

constexpr const char* kFailedMessage =
    "out of memory while changing the catalog or a row map: the transaction stops here, nothing of it is saved; "
    "roll back";

// Page 0 never holds rows (it is the file header): an entry naming it was
// never written.
constexpr bool entry_has_page(const RowMapEntry& entry) { return entry.page != kRowMapNoPage && entry.page != 0; }
constexpr bool entry_is_zero(const RowMapEntry& entry) { return entry.flag == 0 && entry.page == 0 && entry.slot == 0; }
// Entries the check and the load look at: neither deleted nor never written.
// A never-written entry is all zero: one that names page 0 with anything else
// set is judged, and page 0 holds no rows.
constexpr bool entry_to_judge(const RowMapEntry& entry) { return entry.page != kRowMapNoPage && !entry_is_zero(entry); }

// More slots than any page can have in use: rows are at least a row head wide.
constexpr uint32_t kMaxSlots = 262080 / 18;

// Clears the slot's reference only when it still names `row`: a slot that
// another row took over keeps that row's reference.
void clear_ref_of_row(TableRowMap& rowmap, RowMapEntry old, uint64_t row) {
  if (!entry_has_page(old)) return;
  const PageRefLookup held = rowmap_get_page_ref(rowmap, old.page, old.slot);
  if (held.found && held.row == row) page_ref_clear(rowmap, old.page, old.slot);
}

// Gives up a page of the table's stored map: kind 0, then the entry zeroed.
void give_up_page(CatalogHolder& holder, uint32_t page) {
  catalog_set_page_owner(holder, page, kPageKindFree, 0);
  *cat_mut(holder, page) = CatalogEntry{};
}

Status set_rowmap_reason(uint64_t row, uint16_t table_id, uint32_t page, uint16_t slot, const char* reason) {
  char message[200];
  std::snprintf(message, sizeof(message),
                "row %llu of table %u points at page %u slot %u, %s: the row map is not saved; roll back",
                static_cast<unsigned long long>(row), static_cast<unsigned>(table_id), static_cast<unsigned>(page),
                static_cast<unsigned>(slot), reason);
  set_thread_last_error(ErrorCode::internal_error, "%s", message);
  return status_of(ErrorCode::internal_error);
}

// A 256 KiB page buffer read on demand, once for a run of rows on one page.
class PageProbe {
 public:
  PageProbe(FileRecord& file, const CatalogVersion* version) : file_(file), version_(version) {}
  ~PageProbe() { mem_free(buffer_); }
  PageProbe(const PageProbe&) = delete;
  PageProbe& operator=(const PageProbe&) = delete;

  // The head's row count of the page, read when it is not the page held.
  Outcome<uint32_t> rows_of(uint32_t page) {
    if (buffer_ == nullptr) {
      buffer_ = static_cast<uint8_t*>(mem_alloc(kPageBytes));
      if (buffer_ == nullptr) return {status_of(ErrorCode::out_of_memory), 0};
    }
    if (!held_ || page_ != page) {
      held_ = false;
      Status status = read_table_page(file_, version_, page, kPageBytes, buffer_);
      if (!status.ok()) return {status, 0};
      held_ = true;
      page_ = page;
    }
    return {status_ok(), load_u16_le(kPageBytes, buffer_, 0)};
  }

 private:
  FileRecord& file_;
  const CatalogVersion* version_;
  uint8_t* buffer_ = nullptr;
  uint32_t page_ = 0;
  bool held_ = false;
};

// Consecutive entries from `row` on, up to `end` (at most the covered
// count): the rest of the row's chunk, and in a partly read version no
// further than the row's range, which the lookup reads in first. No entries
// when that read fails.
struct RowMapRun {
  const RowMapEntry* entries = nullptr;
  uint64_t count = 0;
};
RowMapRun rowmap_run(const RowMapVersion* version, uint64_t row, uint64_t end) {
  uint64_t stop = std::min(end, (row / kRowMapChunkEntries + 1) * uint64_t{kRowMapChunkEntries});
  if (version->partial.load(std::memory_order_acquire) != 0) {
    if (rowmap_get(version, row) == nullptr) return {};
    stop = std::min(stop, (row / kRowMapPageEntries + 1) * uint64_t{kRowMapPageEntries});
  }
  return {&version->chunks[row / kRowMapChunkEntries]->entries[row % kRowMapChunkEntries], stop - row};
}

enum class EntryVerdict { fine, past_catalog, other_table, past_rows };

// Where an entry with a page points, as the check and the load judge it.
Outcome<EntryVerdict> judge_entry(const CatalogVersion* version, PageProbe& probe, uint16_t table_id,
                                  const RowMapEntry& entry) {
  const CatalogEntry* target = cat_get(version, entry.page);
  if (target == nullptr) return {status_ok(), EntryVerdict::past_catalog};
  if ((target->kind != kPageKindData && target->kind != kPageKindJunction) || target->owner != table_id) {
    return {status_ok(), EntryVerdict::other_table};
  }
  if (uint64_t{entry.slot} < uint64_t{target->rows} + target->dead) return {status_ok(), EntryVerdict::fine};
  Outcome<uint32_t> rows = probe.rows_of(entry.page);
  if (!rows.status.ok()) return {rows.status, EntryVerdict::fine};
  return {status_ok(), entry.slot < rows.value ? EntryVerdict::fine : EntryVerdict::past_rows};
}

const char* verdict_reason(EntryVerdict verdict) {
  switch (verdict) {
    case EntryVerdict::past_catalog: return "a page past the catalog";
    case EntryVerdict::other_table: return "a page not this table's";
    case EntryVerdict::past_rows: return "a slot past the rows of the page";
    case EntryVerdict::fine: break;
  }
  return "";
}

// The check before a save, entry by entry. Rows run page by page: a slot
// below the counted rows of the page judged fine last is fine for the same
// reason.
class RowMapJudge {
 public:
  RowMapJudge(FileRecord& file, const CatalogHolder& holder, uint16_t table_id)
      : holder_(holder), probe_(file, holder.current), table_id_(table_id) {}

  uint32_t fine_page() const { return fine_page_; }
  uint64_t fine_slots() const { return fine_slots_; }

  // An entry to judge (entry_to_judge) that the last page judged fine does
  // not settle.
  Status judge(uint64_t row, const RowMapEntry& entry) {
    Outcome<EntryVerdict> verdict = judge_entry(holder_.current, probe_, table_id_, entry);
    if (!verdict.status.ok()) return verdict.status;
    if (verdict.value != EntryVerdict::fine) {
      return set_rowmap_reason(row, table_id_, entry.page, entry.slot, verdict_reason(verdict.value));
    }
    const CatalogEntry* target = cat_get(holder_.current, entry.page);
    fine_page_ = entry.page;
    fine_slots_ = uint64_t{target->rows} + target->dead;
    return status_ok();
  }

 private:
  const CatalogHolder& holder_;
  PageProbe probe_;
  uint16_t table_id_;
  uint32_t fine_page_ = 0;  // page 0 holds no rows: nothing judged yet
  uint64_t fine_slots_ = 0;
};

// Judges an entry the last page judged fine does not settle; answers with
// the page and slot count that settle the entries after it.
struct Settled {
  Status status;
  uint32_t page = 0;
  uint64_t slots = 0;
};
[[gnu::noinline]] Settled judge_unsettled(RowMapJudge& judge, uint64_t row, const RowMapEntry& entry) {
  Settled out;
  if (entry_to_judge(entry)) out.status = judge.judge(row, entry);
  out.page = judge.fine_page();
  out.slots = judge.fine_slots();
  return out;
}

// One 8-byte store per entry: its spare top byte lands where the next entry
// (or the cleared tail) goes, so the last entry of a full page goes byte by
// byte.
inline void put_stored_entry(uint8_t* out, uint64_t at, const RowMapEntry& entry) {
  const uint64_t packed = uint64_t{entry.flag} | uint64_t{entry.page} << 8 | uint64_t{entry.slot} << 40;
  if (at + sizeof(packed) <= kPageBytes) [[likely]] {
    store_u64_le(sizeof(packed), out + at, 0, packed);
    return;
  }
  store_u8(kPageBytes, out, at, entry.flag);
  store_u32_le(kPageBytes, out, at + 1, entry.page);
  store_u16_le(kPageBytes, out, at + 5, entry.slot);
}

#if ZEQ_ROWMAP_SIMD
// Packs entries four at a time while every one of a group lies on the settled
// page below its settled slots (always, without a judge); answers how many it
// packed, stopping at the first entry the judge must see. Each entry is read
// as the 16 bytes ending with it, so that the last entry of a chunk reads
// nothing past the chunk (the chunk's count lies before its first entry);
// each packed entry is stored as 8 bytes, the spare one overwritten next.
template <bool kJudged>
[[gnu::target("sse4.2")]] uint64_t pack_settled_entries(const RowMapEntry* entries, uint64_t count, uint8_t* out,
                                                        uint32_t fine_page, uint64_t fine_slots) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(entries) - 4;
  // Flag at 4, page at 8, slot at 12 of each 16 bytes read.
  const __m128i pack = _mm_setr_epi8(4, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i page_want = _mm_set1_epi32(static_cast<int32_t>(fine_page));
  const __m128i slot_bound = _mm_set1_epi32(static_cast<int32_t>(std::min<uint64_t>(fine_slots, 0x10000)));
  const __m128i slot_bits = _mm_set1_epi32(0xFFFF);
  uint64_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const uint8_t* at = base + k * sizeof(RowMapEntry);
    const __m128i e0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i e1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12));
    const __m128i e2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 24));
    const __m128i e3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 36));
    // Stored before the check: what follows an entry the judge must see is
    // stored again once it has.
    uint8_t* to = out + k * kRowMapStoredEntryBytes;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(e0, pack));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 7), _mm_shuffle_epi8(e1, pack));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 14), _mm_shuffle_epi8(e2, pack));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 21), _mm_shuffle_epi8(e3, pack));
    if constexpr (kJudged) {
      const __m128i low = _mm_unpackhi_epi32(e0, e1);   // page 0, page 1, slot 0, slot 1
      const __m128i high = _mm_unpackhi_epi32(e2, e3);  // page 2, page 3, slot 2, slot 3
      const __m128i pages = _mm_unpacklo_epi64(low, high);
      const __m128i slots = _mm_and_si128(_mm_unpackhi_epi64(low, high), slot_bits);
      const __m128i settled = _mm_and_si128(_mm_cmpeq_epi32(pages, page_want), _mm_cmpgt_epi32(slot_bound, slots));
      const uint32_t lanes = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(settled)));
      if (lanes != 0xF) return k + static_cast<uint64_t>(__builtin_ctz(~lanes));
    }
  }
  return k;
}
#endif

#if ZEQ_ROWMAP_SIMD
// How many of `count` stored entries from `in` lie on the settled page below
// its settled slots, four at a time; it stops before the group that holds
// the first entry that does not. Reads in[0 .. 7 x count + 2): the caller
// leaves two readable bytes past the last entry.
[[gnu::target("sse4.2")]] uint64_t count_settled_stored(const uint8_t* in, uint64_t count, uint32_t fine_page,
                                                        uint64_t fine_slots) {
  // Of the 16 bytes at an even entry: its page and the next one's, then
  // their slots widened to 32 bits.
  const __m128i pick = _mm_setr_epi8(1, 2, 3, 4, 8, 9, 10, 11, 5, 6, -1, -1, 12, 13, -1, -1);
  const __m128i page_want = _mm_set1_epi32(static_cast<int32_t>(fine_page));
  const __m128i slot_bound = _mm_set1_epi32(static_cast<int32_t>(std::min<uint64_t>(fine_slots, 0x10000)));
  uint64_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const uint8_t* at = in + k * kRowMapStoredEntryBytes;
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), pick);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 14)), pick);
    const __m128i pages = _mm_unpacklo_epi64(a, b);
    const __m128i slots = _mm_unpackhi_epi64(a, b);
    const __m128i settled = _mm_and_si128(_mm_cmpeq_epi32(pages, page_want), _mm_cmpgt_epi32(slot_bound, slots));
    if (_mm_movemask_ps(_mm_castsi128_ps(settled)) != 0xF) break;
  }
  return k;
}
#endif

// Stored page `index` into out[0 .. 262,144); with a judge, each entry is
// checked as it is packed. 70001 for a range that cannot be read in. With
// `from` past the page's first row number, out already holds the page as
// packed before with its entries below `from` unchanged, and zeros from byte
// `zero_from` on: only the entries from `from` on are packed (and judged),
// and only the bytes between the last of them and zero_from cleared.
template <bool kJudged>
[[gnu::noinline]] Status fill_rowmap_page(uint8_t* out, const RowMapVersion* version, uint32_t index,
                                          RowMapJudge* judge, uint64_t from = 0, uint64_t zero_from = kPageBytes) {
  const uint64_t first = uint64_t{index} * kRowMapPageEntries;
  const uint64_t covered = version != nullptr ? version->covered : 0;
  const uint64_t end = covered > first ? std::min<uint64_t>(covered, first + kRowMapPageEntries) : first;
  store_u32_le(kPageBytes, out, rowmap_page::magic, kRowMapPageMagic);
  store_u32_le(kPageBytes, out, rowmap_page::index, index);
  if (from < first || from > end) from = first;
  uint64_t at = rowmap_page::entries + (from - first) * kRowMapStoredEntryBytes;
#if ZEQ_ROWMAP_SIMD
  const bool vectors = platform::simd_level() >= platform::SimdLevel::sse42;
#endif
  // Kept in registers: the page stores below may alias the judge.
  uint32_t fine_page = 0;
  uint64_t fine_slots = 0;
  if constexpr (kJudged) {
    fine_page = judge->fine_page();
    fine_slots = judge->fine_slots();
  }
  for (uint64_t row = from; row < end;) {
    const RowMapRun run = rowmap_run(version, row, end);
    if (run.count == 0) return status_of(ErrorCode::corrupted);
    const RowMapEntry* entry = run.entries;
    const RowMapEntry* const stop = run.entries + run.count;
    for (; entry != stop; ++entry, at += kRowMapStoredEntryBytes) {
#if ZEQ_ROWMAP_SIMD
      // Not from a chunk's first entry, whose 16 bytes would take in the
      // chunk's count, which other threads change; nor for a full page's
      // last entry, whose 8-byte store would not fit.
      const bool chunk_start = entry == run.entries && row % kRowMapChunkEntries == 0;
      if (vectors && !chunk_start && at + sizeof(uint64_t) <= kPageBytes) {
        const uint64_t fitting = (kPageBytes - sizeof(uint64_t) - at) / kRowMapStoredEntryBytes + 1;
        const uint64_t packed =
            pack_settled_entries<kJudged>(entry, std::min<uint64_t>(static_cast<uint64_t>(stop - entry), fitting),
                                          out + at, fine_page, fine_slots);
        entry += packed;
        at += packed * kRowMapStoredEntryBytes;
        if (entry == stop) break;
      }
#endif
      if constexpr (kJudged) {
        if (entry->page != fine_page || entry->slot >= fine_slots) [[unlikely]] {
          const Settled settled = judge_unsettled(*judge, row + static_cast<uint64_t>(entry - run.entries), *entry);
          if (!settled.status.ok()) return settled.status;
          fine_page = settled.page;
          fine_slots = settled.slots;
        }
      }
      put_stored_entry(out, at, *entry);
    }
    row += run.count;
  }
  // Only the bytes no entry covers are cleared: the entries mostly fill the
  // page, and a kept page is zero past its old entries already.
  if (zero_from > kPageBytes) zero_from = kPageBytes;
  if (zero_from > at) std::memset(out + at, 0, zero_from - at);
  return status_ok();
}

// The one stored page a save writes, packed into the kept image: from the
// first entry written since the kept page was packed, when it was packed from
// this content, else whole. *built is the page; the kept image is marked
// empty until the caller has written it (rowmap_keep_image).
Status fill_kept_rowmap_page(FrameHolder& frames, const RowMapVersion* version, uint32_t index, RowMapJudge& judge,
                             uint8_t** built) {
  uint8_t* kept_page = frame_kept_rowmap_page(frames);
  if (kept_page == nullptr) return fill_rowmap_page<true>(*built, version, index, &judge);
  KeptRowMapImage& kept = frames.kept_rowmap;
  const uint64_t first = uint64_t{index} * kRowMapPageEntries;
  uint64_t from = first;
  uint64_t zero_from = kPageBytes;
  if (kept.token != 0 && version != nullptr && version->image_token == kept.token && kept.index == index) {
    // Entries past either covered count were zero in the kept page or must
    // be cleared from it.
    from = std::max(first, std::min({version->changed_from, version->covered, kept.covered}));
    const uint64_t kept_end = std::clamp<uint64_t>(kept.covered, first, first + kRowMapPageEntries);
    zero_from = rowmap_page::entries + (kept_end - first) * kRowMapStoredEntryBytes;
  }
  kept.token = 0;
  *built = kept_page;
  return fill_rowmap_page<true>(kept_page, version, index, &judge, from, zero_from);
}

// After the kept image was written as the version's stored page: the
// version's content is what it holds, so the next save repacks only what
// changes from here.
void rowmap_keep_image(FrameHolder& frames, RowMapVersion* version, uint32_t index) {
  KeptRowMapImage& kept = frames.kept_rowmap;
  if (version == nullptr || kept.image == nullptr) return;
  kept.token = rowmap_next_image_token();
  kept.index = index;
  kept.covered = version->covered;
  version->image_token = kept.token;
  version->changed_from = ~uint64_t{0};
}

// What every check starts with: no failed copy. A map not read whole is
// checked and saved by its changed ranges, which it holds; the save gives up
// its stored pages only when it knows them all.
Status check_rowmap_whole(const CatalogHolder& holder, const TableRowMap& rowmap) {
  if (rowmap.failed != 0 || holder.failed != 0) {
    set_thread_last_error(ErrorCode::out_of_memory, "%s", kFailedMessage);
    return status_of(ErrorCode::out_of_memory);
  }
  if (rowmap.rowmap_pages == nullptr && rowmap.version != nullptr && rowmap.version->partial_fill == nullptr) {
    return rowmap_need_all(rowmap.version);
  }
  return status_ok();
}

// The entries of the dirty stored pages, after check_rowmap_whole.
Status judge_dirty_pages(FileRecord& file, const CatalogHolder& holder, const TableRowMap& rowmap, uint16_t table_id) {
  const RowMapVersion* version = rowmap.version;
  const uint64_t covered = version != nullptr ? version->covered : 0;
  const uint64_t pages = rowmap_stored_page_count(covered);
  RowMapJudge judge(file, holder, table_id);
  uint32_t fine_page = 0;
  uint64_t fine_slots = 0;
  for (uint64_t index = 0; index < pages; ++index) {
    if (!rowmap_page_dirty(rowmap, index)) continue;
    const uint64_t first = index * kRowMapPageEntries;
    const uint64_t end = std::min<uint64_t>(covered, first + kRowMapPageEntries);
    for (uint64_t row = first; row < end;) {
      const RowMapRun run = rowmap_run(version, row, end);
      if (run.count == 0) return status_of(ErrorCode::corrupted);
      for (uint64_t k = 0; k < run.count; ++k) {
        const RowMapEntry& entry = run.entries[k];
        if (entry.page == fine_page && entry.slot < fine_slots) continue;
        if (!entry_to_judge(entry)) continue;
        Status status = judge.judge(row + k, entry);
        if (!status.ok()) return status;
        fine_page = judge.fine_page();
        fine_slots = judge.fine_slots();
      }
      row += run.count;
    }
  }
  return status_ok();
}

// Where a row-map page's catalog entry keeps the counters (rowmap_disk.h).
constexpr uint64_t kCountersCovered = 0;
constexpr uint64_t kCountersNextId = 8;
static_assert(sizeof(CatalogEntry::summary) == 16);

void stamp_rowmap_counters(CatalogHolder& holder, uint32_t page, const RowMapCounters& counters) {
  CatalogEntry* entry = cat_mut(holder, page);
  store_u64_le(sizeof(entry->summary), entry->summary, kCountersCovered, counters.covered);
  store_u64_le(sizeof(entry->summary), entry->summary, kCountersNextId, counters.next_id);
}

// The last stored page is written again when its entry no longer carries the
// map's covered count and next id. A page not yet stored is written anyway.
Status mark_stale_counters(const CatalogHolder& holder, TableRowMap& rowmap, uint64_t covered, uint32_t n) {
  if (covered == 0 || rowmap.rowmap_pages == nullptr || n > rowmap.rowmap_page_count ||
      rowmap_page_dirty(rowmap, n - 1)) {
    return status_ok();
  }
  uint32_t stored = rowmap_stored_page(rowmap, n - 1);
  if (stored == kRowMapNoPage) {
    // Rewriting a range needs it read, which also places its stored page.
    Status status = rowmap_need_row_range(rowmap.version, covered - 1);
    if (!status.ok()) return status;
    stored = rowmap_stored_page(rowmap, n - 1);
  }
  const CatalogEntry* entry = stored != kRowMapNoPage ? cat_get(holder, stored) : nullptr;
  const RowMapCounters carried = entry != nullptr ? rowmap_entry_counters(*entry) : RowMapCounters{};
  if (carried.covered != covered || carried.next_id != rowmap.carried_next_id) rowmap_mark_dirty(rowmap, covered - 1);
  return status_ok();
}

}  // namespace

RowMapCounters rowmap_entry_counters(const CatalogEntry& entry) {
  RowMapCounters out;
  if (entry.kind != kPageKindRowMap) return out;
  out.covered = load_u64_le(sizeof(entry.summary), entry.summary, kCountersCovered);
  out.next_id = load_u64_le(sizeof(entry.summary), entry.summary, kCountersNextId);
  return out;
}

RowMapCounters carried_rowmap_counters(const CatalogVersion* catalog, uint16_t table_id) {
  RowMapCounters best;
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, catalog, kPageKindRowMap, table_id);
  for (uint32_t page = 0; catalog_pages_next(cursor, &page);) {
    const CatalogEntry* entry = cat_get(catalog, page);
    if (entry == nullptr) continue;
    const RowMapCounters counters = rowmap_entry_counters(*entry);
    if (counters.covered > best.covered) best = counters;
  }
  return best;
}

Status carry_rowmap_counters(const CatalogHolder& holder, RowMapCache& cache, const Schema& schema) {
  const uint64_t count = rowmap_cache_count(cache);
  for (uint64_t i = 0; i < count && cache.rowmaps != nullptr; ++i) {
    TableRowMap& rowmap = cache.rowmaps[i];
    const TableRecord* table = schema_table_by_id(schema, cache.table_ids[i]);
    if (table == nullptr || rowmap.pinned != 0) continue;
    rowmap.carried_next_id = table->next_id == 0 ? 1 : table->next_id;
    if (!rowmap_carries_counters(&rowmap)) continue;
    if (!rowmap_adopt_stored_pages(rowmap)) return status_of(ErrorCode::out_of_memory);
    const uint64_t covered = rowmap.version->covered;
    const uint64_t pages = rowmap_stored_page_count(covered);
    if (pages > UINT32_MAX) return status_of(ErrorCode::out_of_memory);
    Status status = mark_stale_counters(holder, rowmap, covered, static_cast<uint32_t>(pages));
    if (!status.ok()) return status;
  }
  return status_ok();
}

bool take_carried_rowmap_counters(const CatalogVersion* catalog, Schema& schema) {
  bool any = false;
  for (uint32_t t = 0; t < schema.table_count && schema.tables != nullptr; ++t) {
    TableRecord& table = schema.tables[t];
    const RowMapCounters carried = carried_rowmap_counters(catalog, table.id);
    if (carried.covered == 0) continue;
    any = true;
    table.rowmap_length = std::max(table.rowmap_length, carried.covered);
    const uint64_t recorded = table.next_id == 0 ? 1 : table.next_id;
    if (carried.next_id > recorded) table.next_id = carried.next_id;
  }
  return any;
}

// ---- Stored form ------------------------------------------------------------------

Outcome<RowMapPage> read_rowmap_page(std::span<const uint8_t> page) {
  if (page.data() == nullptr || page.size() < kPageBytes || load_u32_le(page, rowmap_page::magic) != kRowMapPageMagic) {
    return {status_of(ErrorCode::corrupted), RowMapPage{}};
  }
  return {status_ok(), RowMapPage{load_u32_le(page, rowmap_page::index), page.data() + rowmap_page::entries}};
}

RowMapEntry rowmap_page_entry(const RowMapPage& page, uint32_t k) {
  RowMapEntry entry;
  if (page.entries == nullptr || k >= kRowMapPageEntries) return entry;
  const uint64_t length = kRowMapPageEntries * kRowMapStoredEntryBytes;
  const uint64_t at = uint64_t{k} * kRowMapStoredEntryBytes;
  entry.flag = load_u8(length, page.entries, at);
  entry.page = load_u32_le(length, page.entries, at + 1);
  entry.slot = load_u16_le(length, page.entries, at + 5);
  return entry;
}

bool build_rowmap_page(std::span<uint8_t> page, const RowMapVersion* version, uint32_t index) {
  if (page.data() == nullptr || page.size() < kPageBytes) return false;
  return fill_rowmap_page<false>(page.data(), version, index, nullptr).ok();
}

// ---- Entries ----------------------------------------------------------------------

namespace {

// rowmap_add_row where nothing needs a copy, a read or a growth: a whole,
// private version whose chunk for the row and whose record of the entry's
// page are its own, with room for the slot. A run of appends mostly fills
// the page added last, so its record is tried before the search. False:
// nothing done.
bool add_row_in_place(TableRowMap& rowmap, const RowMapEntry& entry, uint64_t* row_out) {
  RowMapVersion* version = rowmap.version;
  if (version == nullptr || rowmap.pinned != 0 || !entry_has_page(entry) ||
      version->refs.load(std::memory_order_acquire) != 1 || version->partial.load(std::memory_order_acquire) != 0 ||
      version->records_pending.load(std::memory_order_acquire) != 0 ||
      (version->partial_fill != nullptr && rowmap.rowmap_pages == nullptr) || version->page_count == 0) {
    return false;
  }
  const uint64_t row = version->covered;
  if (row / kRowMapChunkEntries >= version->chunk_count || row + 1 >= kRowMapRowLimit) return false;
  RowMapChunk* chunk = version->chunks[row / kRowMapChunkEntries];
  if (chunk == nullptr || chunk->refs.load(std::memory_order_acquire) != 1) return false;
  uint32_t position = version->page_count - 1;
  if (version->pages[position].page != entry.page && !rowmap_find_page(version, entry.page, &position)) return false;
  PageRowRefs* writable = rowmap_record_if_private(*version, position);
  if (writable == nullptr) return false;
  PageRowRefs& record = *writable;
  PageRefBuffer* buffer = record.references;
  if (buffer == nullptr || entry.slot >= record.capacity || entry.slot >= buffer->capacity ||
      buffer->refs.load(std::memory_order_acquire) != 1) {
    return false;
  }
  chunk->entries[row % kRowMapChunkEntries] = entry;
  rowmap_note_changed(*version, row);
  version->covered = row + 1;
  rowmap_mark_dirty(rowmap, row);
  uint64_t* slots = page_ref_slots(buffer);
  if (slots[entry.slot] == 0) {
    ++record.used;
    ++version->references;
  }
  slots[entry.slot] = row + 1;
  *row_out = row;
  return true;
}

// rowmap_move_page on a map not read whole, without its page records: the
// rows that name `from` are looked for in the ranges this version holds, and
// from the last range back in the others, until there are as many as the
// page had live rows when the map was opened (a page the table did not have
// then, or one moved since, has all its rows in held ranges). False when
// that cannot be told: the page records decide then. Once moved, a page is
// closed in the version that holds the renames (and its copies): a range it
// reads later that names the page is damaged, for a sound map has no more
// rows there.
bool move_page_partly_read(TableRowMap& rowmap, uint32_t from, uint32_t to, bool* moved);

}  // namespace

Outcome<uint64_t> rowmap_add_row(TableRowMap& rowmap, const RowMapEntry& entry) {
  if (uint64_t placed = 0; add_row_in_place(rowmap, entry, &placed)) return {status_ok(), placed};
  const uint64_t row = rowmap.version != nullptr ? rowmap.version->covered : 0;
  if (rowmap.version == nullptr || !rowmap_reserve(rowmap, row + 1)) return {status_of(ErrorCode::out_of_memory), 0};
  *rm_mut(rowmap, row) = entry;
  // A partly read map stays so: its page records are built from the entries
  // when something first needs them.
  const bool partial = rowmap_is_partial(rowmap.version);
  RowMapVersion* version = partial ? rowmap_unshare_partial(rowmap) : rowmap_unshare(rowmap);
  if (version == nullptr) {
    rowmap_mark_failed(rowmap);
  } else {
    version->covered = row + 1;
  }
  rowmap_mark_dirty(rowmap, row);
  if (entry_has_page(entry) && !(partial && rowmap_is_partial(rowmap.version))) {
    Status status = page_ref_set(rowmap, entry.page, entry.slot, row);
    if (!status.ok()) return {status, 0};
  }
  return {status_ok(), row};
}

Status rowmap_set_entry(TableRowMap& rowmap, uint64_t row, const RowMapEntry& entry) {
  const RowMapEntry* current = rowmap_get(rowmap, row);
  if (current == nullptr) return status_of(ErrorCode::not_found);
  clear_ref_of_row(rowmap, *current, row);
  *rm_mut(rowmap, row) = entry;
  rowmap_mark_dirty(rowmap, row);
  if (entry_has_page(entry)) return page_ref_set(rowmap, entry.page, entry.slot, row);
  return status_ok();
}

Status rowmap_clear_entry(TableRowMap& rowmap, uint64_t row) {
  const RowMapEntry* current = rowmap_get(rowmap, row);
  if (current == nullptr) return status_of(ErrorCode::not_found);
  clear_ref_of_row(rowmap, *current, row);
  RowMapEntry cleared;
  cleared.page = kRowMapNoPage;
  *rm_mut(rowmap, row) = cleared;
  rowmap_mark_dirty(rowmap, row);
  return status_ok();
}

bool rowmap_move_page(TableRowMap& rowmap, uint32_t from, uint32_t to) {
  uint32_t position = 0;
  if (from == to || rowmap.version == nullptr) return true;
  if (bool moved = false; rowmap_is_partial(rowmap.version) && move_page_partly_read(rowmap, from, to, &moved)) {
    return moved;
  }
  if (!rowmap_find_page(rowmap.version, from, &position)) return true;
  // Private first, so that the records read below stay this version's.
  RowMapVersion* version = rowmap_unshare(rowmap);
  if (version == nullptr) {
    rowmap_mark_failed(rowmap);
    return false;
  }
  const PageRowRefs& record = version->pages[position];
  const uint64_t* slots = record.references != nullptr ? page_ref_slots(record.references) : nullptr;
  const uint32_t capacity = slots != nullptr ? std::min(record.capacity, record.references->capacity) : 0;
  // A whole version written in place: the chunk's entry directly when the
  // chunk is private, and one dirty mark per stored page (a page's rows
  // mostly lie in one).
  const bool whole = rowmap.pinned == 0 && version->partial.load(std::memory_order_acquire) == 0 &&
                     version->records_pending.load(std::memory_order_acquire) == 0 &&
                     version->refs.load(std::memory_order_acquire) == 1;
  uint64_t marked_page = ~uint64_t{0};
  for (uint32_t slot = 0; slot < capacity; ++slot) {
    if (slots[slot] == 0) continue;
    const uint64_t row = slots[slot] - 1;
    if (whole && row < version->covered && row / kRowMapChunkEntries < version->chunk_count) {
      RowMapChunk* chunk = version->chunks[row / kRowMapChunkEntries];
      RowMapEntry& entry = chunk->entries[row % kRowMapChunkEntries];
      if (entry.page != from) continue;
      if (chunk->refs.load(std::memory_order_acquire) == 1) {
        entry.page = to;
        rowmap_note_changed(*version, row);
      } else {
        RowMapEntry moved = entry;
        moved.page = to;
        *rm_mut(rowmap, row) = moved;
      }
      if (row / kRowMapPageEntries != marked_page) {
        marked_page = row / kRowMapPageEntries;
        rowmap_mark_dirty(rowmap, row);
      }
      continue;
    }
    const RowMapEntry* entry = rowmap_get(version, row);
    if (entry == nullptr || entry->page != from) continue;
    RowMapEntry moved = *entry;
    moved.page = to;
    *rm_mut(rowmap, row) = moved;
    rowmap_mark_dirty(rowmap, row);
  }
  if (!page_ref_move(rowmap, from, to)) {
    rowmap_mark_failed(rowmap);
    return false;
  }
  return true;
}

// ---- The reverse lookup -----------------------------------------------------------

PageRefLookup rowmap_get_page_ref(const TableRowMap& rowmap, uint32_t page, uint16_t slot) {
  uint32_t position = 0;
  const RowMapVersion* version = rowmap.version;
  if (!rowmap_find_page(version, page, &position)) return {};
  const PageRowRefs& record = version->pages[position];
  if (record.references == nullptr || slot >= record.capacity || slot >= record.references->capacity) return {};
  const uint64_t value = page_ref_slots(record.references)[slot];
  if (value == 0) return {};
  return {true, value - 1};
}

PageRefView rowmap_page_refs(const TableRowMap& rowmap, uint32_t page) {
  uint32_t position = 0;
  const RowMapVersion* version = rowmap.version;
  if (!rowmap_find_page(version, page, &position)) return {};
  const PageRowRefs& record = version->pages[position];
  if (record.references == nullptr) return {};
  return {page_ref_slots(record.references), std::min(record.capacity, record.references->capacity)};
}

Status page_ref_set(TableRowMap& rowmap, uint32_t page, uint16_t slot, uint64_t row) {
  RowMapVersion* version = rowmap_unshare(rowmap);
  if (version != nullptr) {
    uint32_t position = 0;
    bool placed = rowmap_find_page(version, page, &position);
    if (!placed) placed = rowmap_insert_record(rowmap, position, PageRowRefs{page, 0, 0, nullptr});
    PageRowRefs* writable = placed ? rowmap_record_mut(rowmap, position) : nullptr;
    if (writable != nullptr) {
      PageRowRefs& record = *writable;
      if (rowmap_reserve_tables(rowmap, record, slot)) {
        uint64_t* slots = page_ref_slots(record.references);
        if (slots[slot] == 0) {
          ++record.used;
          ++version->references;
        }
        slots[slot] = row + 1;
        return status_ok();
      }
      if (record.used == 0) rowmap_remove_table(rowmap, position);
    }
  }
  rowmap_mark_failed(rowmap);
  return status_of(ErrorCode::out_of_memory);
}

void page_ref_clear(TableRowMap& rowmap, uint32_t page, uint16_t slot) {
  if (!rowmap_get_page_ref(rowmap, page, slot).found) return;
  RowMapVersion* version = rowmap_unshare(rowmap);
  uint32_t position = 0;
  PageRowRefs* writable = version != nullptr && rowmap_find_page(version, page, &position)
                              ? rowmap_record_mut(rowmap, position)
                              : nullptr;
  if (writable == nullptr || !rowmap_reserve_tables(rowmap, *writable, slot)) {
    rowmap_mark_failed(rowmap);
    return;
  }
  PageRowRefs& record = *writable;
  page_ref_slots(record.references)[slot] = 0;
  --record.used;
  --version->references;
  if (record.used <= 0) rowmap_remove_table(rowmap, position);
}

bool page_ref_move(TableRowMap& rowmap, uint32_t from, uint32_t to) {
  uint32_t from_at = 0;
  if (from == to || !rowmap_find_page(rowmap.version, from, &from_at)) return true;
  RowMapVersion* version = rowmap_unshare(rowmap);
  if (version == nullptr) return false;

  uint32_t to_at = 0;
  if (rowmap_find_page(version, to, &to_at)) {
    PageRowRefs* source_at = rowmap_record_mut(rowmap, from_at);
    PageRowRefs* target_at = source_at != nullptr ? rowmap_record_mut(rowmap, to_at) : nullptr;
    if (target_at == nullptr) return false;
    PageRowRefs& source = *source_at;
    PageRowRefs& target = *target_at;
    const uint32_t count = source.references != nullptr ? std::min(source.capacity, source.references->capacity) : 0;
    if (count > 0 && !rowmap_reserve_tables(rowmap, target, static_cast<uint16_t>(count - 1))) return false;
    const uint64_t* from_slots = count > 0 ? page_ref_slots(source.references) : nullptr;
    uint64_t* to_slots = count > 0 ? page_ref_slots(target.references) : nullptr;
    for (uint32_t slot = 0; slot < count; ++slot) {
      if (from_slots[slot] == 0) continue;
      if (to_slots[slot] != 0) {
        --version->references;  // the target's reference is replaced
      } else {
        ++target.used;
      }
      to_slots[slot] = from_slots[slot];
    }
    // The source's references now live in the target: removing its record
    // must not take them off the total again.
    source.used = 0;
    rowmap_remove_table(rowmap, from_at);
    return true;
  }

  // Rename the record and carry it to its sorted place: only the records
  // between the two places move.
  PageRowRefs* renamed = rowmap_record_mut(rowmap, from_at);
  if (renamed == nullptr) return false;
  renamed->page = to;
  if (to_at > from_at) --to_at;  // the insertion point once the record has left its old place
  return rowmap_carry_record(rowmap, from_at, to_at);
}

// ---- The dirty set --------------------------------------------------------------------

void rowmap_mark_dirty(TableRowMap& rowmap, uint64_t row) {
  if (rowmap.all_dirty != 0) return;
  const uint64_t page_index = row / kRowMapPageEntries;
  const uint64_t word = page_index / 64;
  if (word >= rowmap.dirty_word_count) {
    uint64_t count = rowmap.dirty_word_count < kRowMapDirtyInitialWords ? kRowMapDirtyInitialWords
                                                                        : uint64_t{rowmap.dirty_word_count};
    while (count <= word) count *= 2;
    auto* grown = count > UINT32_MAX
                      ? nullptr
                      : static_cast<uint64_t*>(mem_realloc(rowmap.dirty_words, count * sizeof(uint64_t)));
    if (grown == nullptr) {
      rowmap.all_dirty = 1;
      return;
    }
    std::memset(grown + rowmap.dirty_word_count, 0, (count - rowmap.dirty_word_count) * sizeof(uint64_t));
    rowmap.dirty_words = grown;
    rowmap.dirty_word_count = static_cast<uint32_t>(count);
  }
  rowmap.dirty_words[word] |= uint64_t{1} << (page_index % 64);
}

bool rowmap_page_dirty(const TableRowMap& rowmap, uint64_t page_index) {
  if (rowmap.all_dirty != 0) return true;
  const uint64_t word = page_index / 64;
  return word < rowmap.dirty_word_count && ((rowmap.dirty_words[word] >> (page_index % 64)) & 1) != 0;
}

void rowmap_clear_dirty(TableRowMap& rowmap) {
  rowmap.all_dirty = 0;
  if (rowmap.dirty_words != nullptr) {
    std::memset(rowmap.dirty_words, 0, uint64_t{rowmap.dirty_word_count} * sizeof(uint64_t));
    return;
  }
  rowmap.dirty_words = static_cast<uint64_t*>(mem_alloc(kRowMapDirtyInitialWords * sizeof(uint64_t)));
  if (rowmap.dirty_words == nullptr) {
    rowmap.dirty_word_count = 0;
    rowmap.all_dirty = 1;
    return;
  }
  std::memset(rowmap.dirty_words, 0, kRowMapDirtyInitialWords * sizeof(uint64_t));
  rowmap.dirty_word_count = kRowMapDirtyInitialWords;
}

// ---- Check, save and load ---------------------------------------------------------------

Status check_table_rowmap(FileRecord& file, const CatalogHolder& holder, const TableRowMap& rowmap, uint16_t table_id) {
  Status status = check_rowmap_whole(holder, rowmap);
  if (!status.ok()) return status;
  return judge_dirty_pages(file, holder, rowmap, table_id);
}

Status save_table_rowmap(FileRecord& file, FileHeader& header, CatalogHolder& holder, TableRowMap& rowmap,
                         uint16_t table_id) {
  Status status = check_rowmap_whole(holder, rowmap);
  if (!status.ok()) return status;
  const uint64_t covered = rowmap.version != nullptr ? rowmap.version->covered : 0;
  const uint64_t needed = rowmap_stored_page_count(covered);
  if (needed > UINT32_MAX) return status_of(ErrorCode::out_of_memory);
  const uint32_t n = static_cast<uint32_t>(needed);

  uint8_t* image = frame_build_page(holder.frames);
  if (image == nullptr) return status_of(ErrorCode::out_of_memory);

  if (!rowmap_adopt_stored_pages(rowmap)) return status_of(ErrorCode::out_of_memory);
  status = mark_stale_counters(holder, rowmap, covered, n);
  if (!status.ok()) return status;
  // Nothing is written before every dirty page passed the check. A save of
  // one page, the common one-row commit, checks its entries as it packs them.
  const uint32_t listed_count = rowmap.rowmap_pages == nullptr ? 0 : std::min(rowmap.rowmap_page_count, n);
  uint32_t to_write = 0;
  uint32_t last_written = 0;
  for (uint32_t index = 0; index < n && to_write < 2; ++index) {
    if (index < listed_count && !rowmap_page_dirty(rowmap, index)) continue;
    ++to_write;
    last_written = index;
  }
  const bool judged_on_build = to_write == 1 && rowmap_page_dirty(rowmap, last_written);
  if (judged_on_build) {
    RowMapJudge judge(file, holder, table_id);
    status = fill_kept_rowmap_page(holder.frames, rowmap.version, last_written, judge, &image);
  } else {
    status = judge_dirty_pages(file, holder, rowmap, table_id);
  }
  if (!status.ok()) return status;

  if (rowmap.rowmap_pages == nullptr) {
    // Nothing says which stored pages are this map's: give up every one the
    // catalog holds for the table and write the map anew.
    uint32_t* stale = nullptr;
    uint32_t stale_count = 0;
    status = catalog_list_pages(holder.current, kPageKindRowMap, table_id, &stale, &stale_count);
    if (!status.ok()) return status;
    for (uint32_t i = 0; i < stale_count; ++i) give_up_page(holder, stale[i]);
    mem_free(stale);
    rowmap.rowmap_pages = static_cast<uint32_t*>(mem_alloc(uint64_t{n} * sizeof(uint32_t)));
    if (rowmap.rowmap_pages == nullptr) return status_of(ErrorCode::out_of_memory);
    rowmap.rowmap_page_capacity = n;
    rowmap.rowmap_page_count = 0;
    rowmap.all_dirty = 1;
  }
  if (rowmap.rowmap_page_count > n) {
    for (uint32_t i = n; i < rowmap.rowmap_page_count; ++i) {
      const uint32_t stored = rowmap_stored_page(rowmap, i);
      if (stored == kRowMapNoPage) {
        // A stored page no read has placed yet: the map is read whole first.
        status = rowmap_need_all(rowmap.version);
        if (!status.ok()) return status;
      }
      give_up_page(holder, rowmap_stored_page(rowmap, i));
    }
    rowmap.rowmap_page_count = n;
  }
  if (rowmap.rowmap_page_capacity < n) {
    uint64_t capacity = rowmap.rowmap_page_capacity < 4 ? 4 : uint64_t{rowmap.rowmap_page_capacity};
    while (capacity < n) capacity *= 2;
    if (capacity > UINT32_MAX) return status_of(ErrorCode::out_of_memory);
    auto* grown = static_cast<uint32_t*>(mem_realloc(rowmap.rowmap_pages, capacity * sizeof(uint32_t)));
    if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
    rowmap.rowmap_pages = grown;
    rowmap.rowmap_page_capacity = static_cast<uint32_t>(capacity);
  }

  for (uint32_t index = 0; index < n; ++index) {
    const bool listed = index < rowmap.rowmap_page_count;
    if (listed && !rowmap_page_dirty(rowmap, index)) continue;
    if (!judged_on_build || index != last_written) {
      status = fill_rowmap_page<false>(image, rowmap.version, index, nullptr);
      if (!status.ok()) return status;
    }
    if (listed) {
      // A changed range was read, so its stored page is known.
      const uint32_t stored = rowmap_stored_page(rowmap, index);
      if (stored == kRowMapNoPage) return status_of(ErrorCode::internal_error);
      Outcome<uint32_t> written = shadow_write_page(file, header, holder, stored, image);
      if (!written.status.ok()) return written.status;
      rowmap.rowmap_pages[index] = written.value;
    } else {
      Outcome<uint32_t> added = catalog_add_page(file, header, holder, image, table_id, kPageKindRowMap);
      if (!added.status.ok()) return added.status;
      rowmap.rowmap_pages[rowmap.rowmap_page_count++] = added.value;
    }
    const RowMapCounters counters = index + 1 == n ? RowMapCounters{covered, rowmap.carried_next_id} : RowMapCounters{};
    stamp_rowmap_counters(holder, rowmap.rowmap_pages[index], counters);
    // Lands with the flip of the commit that makes these counters current.
    if (counters.covered != 0) header.feature_flags |= kFeatureRowMapCounters;
    if (judged_on_build && index == last_written) rowmap_keep_image(holder.frames, rowmap.version, index);
  }
  rowmap_clear_dirty(rowmap);
  return status_ok();
}

Status catalog_clear_entry(CatalogHolder& holder, uint32_t page) {
  if (page >= catalog_entry_count(holder)) return status_of(ErrorCode::not_found);
  give_up_page(holder, page);
  return status_ok();
}

Status load_table_rowmap(FileRecord& file, const CatalogHolder& holder, uint16_t table_id, uint64_t rowmap_length,
                         TableRowMap* out) {
  *out = TableRowMap{};
  if (rowmap_length == 0) return new_table_rowmap(kRowMapDefaultRoom, out);
  const CatalogVersion* catalog = holder.current;

  uint32_t* found = nullptr;
  uint32_t found_count = 0;
  Status status = catalog_list_pages(catalog, kPageKindRowMap, table_id, &found, &found_count);
  if (!status.ok()) return status;
  struct FoundGuard {
    uint32_t* pages;
    ~FoundGuard() { mem_free(pages); }
  } found_guard{found};

  if (found_count == 0) {
    // Only a table that never held a row has no stored map.
    if (rowmap_length > 1 || catalog_owns_pages(catalog, kPageKindData, table_id) ||
        catalog_owns_pages(catalog, kPageKindJunction, table_id)) {
      return status_of(ErrorCode::corrupted);
    }
    return new_table_rowmap(kRowMapDefaultRoom, out);
  }
  // Compared before anything is allocated for the length, which a damaged
  // schema may give as anything.
  const uint64_t expected = (rowmap_length + kRowMapPageEntries - 1) / kRowMapPageEntries;
  if (found_count != expected) return status_of(ErrorCode::corrupted);
  // A stored map page always carries its magic, so it always has a frame:
  // entries without one are forged, and cost nothing to find before the
  // length they claim is allocated.
  for (uint32_t i = 0; i < found_count; ++i) {
    const CatalogEntry* entry = cat_get(catalog, found[i]);
    if (entry == nullptr || entry->size_class == 0 || entry->stored_length == 0) {
      return status_of(ErrorCode::corrupted);
    }
  }

  TableRowMap rowmap;
  status = new_table_rowmap(rowmap_length, &rowmap);
  if (!status.ok()) return status;
  auto* list = static_cast<uint32_t*>(mem_alloc(expected * sizeof(uint32_t)));
  auto* buffer = static_cast<uint8_t*>(mem_alloc_page_slot());
  PageProbe probe(file, catalog);
  auto fail = [&](Status failure) {
    mem_free_page_slot(buffer);
    mem_free(list);
    release_rowmap(rowmap);
    return failure;
  };
  if (list == nullptr || buffer == nullptr) return fail(status_of(ErrorCode::out_of_memory));
  std::fill(list, list + expected, kRowMapNoPage);

  RowMapVersion* version = rowmap.version;
  // Row numbers are handed out in order and never left unwritten: only the
  // tail past the last written entry may read as never written.
  uint64_t first_unwritten = UINT64_MAX;
  for (uint32_t i = 0; i < found_count; ++i) {
    status = read_table_page(file, catalog, found[i], kPageBytes, buffer);
    if (!status.ok()) return fail(status);
    Outcome<RowMapPage> page = read_rowmap_page(std::span<const uint8_t>(buffer, kPageBytes));
    if (!page.status.ok()) return fail(page.status);
    const uint32_t index = page.value.index;
    if (index >= expected || list[index] != kRowMapNoPage) return fail(status_of(ErrorCode::corrupted));
    list[index] = found[i];
    const uint64_t first = uint64_t{index} * kRowMapPageEntries;
    const uint64_t end = std::min<uint64_t>(rowmap_length, first + kRowMapPageEntries);
    for (uint64_t row = first; row < end; ++row) {
      const RowMapEntry entry = rowmap_page_entry(page.value, static_cast<uint32_t>(row - first));
      if (entry_to_judge(entry)) {
        if (entry.slot >= kMaxSlots) return fail(status_of(ErrorCode::corrupted));
        Outcome<EntryVerdict> verdict = judge_entry(catalog, probe, table_id, entry);
        if (!verdict.status.ok()) return fail(verdict.status);
        if (verdict.value != EntryVerdict::fine) return fail(status_of(ErrorCode::corrupted));
      } else if (entry_is_zero(entry)) {
        first_unwritten = std::min(first_unwritten, row);
      }
      // The new version is private and holds chunks for the whole length.
      version->chunks[row / kRowMapChunkEntries]->entries[row % kRowMapChunkEntries] = entry;
    }
  }
  mem_free_page_slot(buffer);
  buffer = nullptr;

  uint64_t covered = rowmap_length;
  while (covered > 0 &&
         entry_is_zero(
             version->chunks[(covered - 1) / kRowMapChunkEntries]->entries[(covered - 1) % kRowMapChunkEntries])) {
    --covered;
  }
  if (first_unwritten < covered) return fail(status_of(ErrorCode::corrupted));
  version->covered = covered;
  status = list_rowmap_pages(rowmap);
  if (!status.ok()) return fail(status);
  rowmap_clear_dirty(rowmap);
  rowmap.rowmap_pages = list;
  rowmap.rowmap_page_count = static_cast<uint32_t>(expected);
  rowmap.rowmap_page_capacity = static_cast<uint32_t>(expected);
  *out = rowmap;
  return status_ok();
}

// ---- Partly read maps -------------------------------------------------------------

static_assert(kPageSlotBytes == kPageBytes);

namespace {

std::atomic<uint64_t> g_rowmap_pages_read{0};

constexpr uint8_t kPositionUnread = 0;
constexpr uint8_t kPositionUsed = 1;
constexpr uint8_t kPositionBad = 2;

// What a partly read map needs to read the rest of itself without the
// catalog it came from: copies of the entries of its stored pages and of the
// table's data and junction pages, as that version had them.
struct PartialFill {
  std::mutex lock;
  int32_t users = 1;  // the versions' records that share it, under the lock
  FileRecord* file = nullptr;
  uint16_t table_id = 0;
  uint64_t length = 0;               // row numbers the stored pages hold
  uint32_t count = 0;                // stored pages, one per range
  uint32_t* stored_pages = nullptr;  // catalog pages of the map, ascending
  CatalogEntry* stored_entries = nullptr;
  uint8_t* position_state = nullptr;   // per stored page: unread, used, bad
  uint8_t* range_failed = nullptr;     // no sound stored page holds the range
  uint32_t* directory = nullptr;       // per range: the stored page that holds it
  uint32_t* range_position = nullptr;  // per range: the position it was read from, UINT32_MAX before
  uint32_t table_page_count = 0;
  uint32_t* table_pages = nullptr;  // the table's data and junction pages, ascending
  CatalogEntry* table_entries = nullptr;
  // One page while ranges are read. It and `held` are page slots: they share
  // a region already faulted in with the pages the shared cache decodes,
  // where a fresh heap block would fault every 4 KiB as it is decoded into.
  uint8_t* buffer = nullptr;
  // A page read and judged sound but not copied in yet (the open's look at
  // the last range), kept apart so that no page is read twice.
  uint8_t* held = nullptr;
  uint32_t held_position = UINT32_MAX;
  uint32_t held_range = UINT32_MAX;
  uint8_t* probe = nullptr;  // a data page's head, for a slot past the counted rows
  uint32_t probe_page = 0;
  bool probe_held = false;
  uint32_t judged_page = 0;  // page 0 holds no rows: nothing judged yet
  uint64_t judged_slots = 0;
  // The covered count the open found (0 until then): no entry below it may
  // read as never written.
  uint64_t written_end = 0;
};

// A version's own record: its range states, and the filler it shares.
struct VersionFill {
  RowMapPartial base;
  PartialFill* core = nullptr;
  // Stored pages whose rows this version moved after finding all of them in
  // the ranges it held: a range it reads later that names one is damaged. A
  // version from before the move (a reader's snapshot, the version a
  // rollback brings back) still names them soundly, and has them not.
  uint32_t* closed = nullptr;
  uint32_t closed_count = 0;
  std::atomic<uint32_t> page_walks{0};  // rowmap_note_page_walk
  std::atomic<uint32_t> row_walks{0};   // rowmap_note_row_walk
};

void free_core(PartialFill* fill) {
  if (fill == nullptr) return;
  mem_free(fill->range_position);
  mem_free(fill->stored_pages);
  mem_free(fill->stored_entries);
  mem_free(fill->position_state);
  mem_free(fill->range_failed);
  mem_free(fill->directory);
  mem_free(fill->table_pages);
  mem_free(fill->table_entries);
  mem_free_page_slot(fill->buffer);
  mem_free_page_slot(fill->held);
  mem_free(fill->probe);
  mem_delete(fill);
}

void free_partial_fill(void* user) {
  auto* mine = static_cast<VersionFill*>(user);
  if (mine == nullptr) return;
  PartialFill* core = mine->core;
  bool last = true;
  if (core != nullptr) {
    std::lock_guard<std::mutex> guard(core->lock);
    last = --core->users == 0;
  }
  if (last) free_core(core);
  mem_free(mine->closed);
  mem_free(mine->base.ranges);
  mem_delete(mine);
}

// A version's moves close few pages (those the table had when the map was
// opened): a walk finds them.
bool page_closed(const VersionFill& mine, uint32_t page) {
  return std::find(mine.closed, mine.closed + mine.closed_count, page) != mine.closed + mine.closed_count;
}

ErrorCode fill_range(void* user, RowMapVersion& version, uint32_t range);
ErrorCode fill_all(void* user, RowMapVersion& version);
RowMapPartial* clone_partial_fill(void* user);

// A record for a version with `count` ranges, none read; null when refused.
VersionFill* new_version_fill(PartialFill& core, uint32_t count) {
  auto* mine = mem_new<VersionFill>();
  if (mine == nullptr) return nullptr;
  mine->base.ranges = static_cast<std::atomic<uint8_t>*>(mem_alloc(uint64_t{count} * sizeof(std::atomic<uint8_t>) + 1));
  if (mine->base.ranges == nullptr) {
    mem_delete(mine);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) new (&mine->base.ranges[i]) std::atomic<uint8_t>(0);
  mine->core = &core;
  mine->base.range_count = count;
  mine->base.user = mine;
  mine->base.fill_range = fill_range;
  mine->base.fill_all = fill_all;
  mine->base.release = free_partial_fill;
  mine->base.clone = clone_partial_fill;
  mine->base.directory = core.directory;
  return mine;
}

RowMapPartial* clone_partial_fill(void* user) {
  auto* from = static_cast<VersionFill*>(user);
  PartialFill& core = *from->core;
  std::lock_guard<std::mutex> guard(core.lock);
  VersionFill* mine = new_version_fill(core, from->base.range_count);
  if (mine == nullptr) return nullptr;
  for (uint32_t i = 0; i < from->base.range_count; ++i) {
    mine->base.ranges[i].store(from->base.ranges[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  mine->base.loaded = from->base.loaded;
  if (from->closed_count != 0) {
    mine->closed = static_cast<uint32_t*>(mem_alloc(uint64_t{from->closed_count} * sizeof(uint32_t)));
    if (mine->closed == nullptr) {
      mem_free(mine->base.ranges);
      mem_delete(mine);
      return nullptr;
    }
    std::memcpy(mine->closed, from->closed, uint64_t{from->closed_count} * sizeof(uint32_t));
    mine->closed_count = from->closed_count;
  }
  ++core.users;
  return &mine->base;
}

// Whether an entry may stand in the map, judged against the copied entries
// of the table's pages (the load's rule: a data or junction page of the
// table, the slot below its rows).
Outcome<bool> partial_entry_sound(PartialFill& fill, const RowMapEntry& entry) {
  if (entry.slot >= kMaxSlots) return {status_ok(), false};
  // Rows run page by page: the page of the last entry is tried first.
  if (entry.page == fill.judged_page && entry.slot < fill.judged_slots) return {status_ok(), true};
  const uint32_t* end = fill.table_pages + fill.table_page_count;
  const uint32_t* at = std::lower_bound(static_cast<const uint32_t*>(fill.table_pages), end, entry.page);
  if (at == end || *at != entry.page) return {status_ok(), false};
  const CatalogEntry& target = fill.table_entries[at - fill.table_pages];
  if (uint64_t{entry.slot} < uint64_t{target.rows} + target.dead) {
    fill.judged_page = entry.page;
    fill.judged_slots = uint64_t{target.rows} + target.dead;
    return {status_ok(), true};
  }
  if (fill.probe == nullptr) {
    fill.probe = static_cast<uint8_t*>(mem_alloc(kPageBytes));
    if (fill.probe == nullptr) return {status_of(ErrorCode::out_of_memory), false};
  }
  if (!fill.probe_held || fill.probe_page != entry.page) {
    fill.probe_held = false;
    Status status = read_table_page_entry(*fill.file, entry.page, target, kPageBytes, fill.probe);
    if (!status.ok()) return {status, false};
    fill.probe_held = true;
    fill.probe_page = entry.page;
  }
  return {status_ok(), entry.slot < load_u16_le(kPageBytes, fill.probe, 0)};
}

// A chunk whose entries the caller writes: only the tail past the stored
// length is zeroed, since every entry below it is copied in with its range.
RowMapChunk* new_filled_chunk(uint64_t chunk, uint64_t length) {
  auto* fresh = static_cast<RowMapChunk*>(mem_alloc_page_slot());
  if (fresh == nullptr) return nullptr;
  fresh->refs.store(1, std::memory_order_relaxed);
  const uint64_t first = chunk * kRowMapChunkEntries;
  const uint64_t zero_from = length > first ? std::min<uint64_t>(length - first, kRowMapChunkEntries) : 0;
  std::memset(static_cast<void*>(&fresh->entries[zero_from]), 0,
              (kRowMapChunkEntries - zero_from) * sizeof(RowMapEntry));
  return fresh;
}

// The chunks of rows first .. end that the version lacks; false when refused.
bool add_range_chunks(const PartialFill& fill, RowMapVersion& version, uint64_t first, uint64_t end) {
  for (uint64_t c = first / kRowMapChunkEntries; end > first && c <= (end - 1) / kRowMapChunkEntries; ++c) {
    if (version.chunks[c] != nullptr) continue;
    version.chunks[c] = new_filled_chunk(c, fill.length);
    if (version.chunks[c] == nullptr) return false;
  }
  return true;
}

// Entries first .. end of a stored page into the version's chunks, decoded
// field by field into place: a whole entry built on the stack and copied
// reads back bytes still in flight, which costs more than the decode.
void copy_page_entries(const RowMapPage& page, uint64_t first, uint64_t end, RowMapVersion& version) {
  const uint8_t* in = page.entries;
  for (uint64_t row = first; row < end;) {
    const uint64_t c = row / kRowMapChunkEntries;
    const uint64_t stop = std::min<uint64_t>(end, (c + 1) * kRowMapChunkEntries);
    RowMapEntry* out = version.chunks[c]->entries + (row - c * kRowMapChunkEntries);
    for (; row < stop; ++row, ++out, in += kRowMapStoredEntryBytes) {
      out->flag = in[0];
      std::memset(out->reserved, 0, sizeof(out->reserved));
      out->page = load_u32_le(kRowMapStoredEntryBytes, in, 1);
      out->slot = load_u16_le(kRowMapStoredEntryBytes, in, 5);
      std::memset(out->reserved2, 0, sizeof(out->reserved2));
    }
  }
}

// Whether the stored page at `position`, read into `buffer`, may serve the
// range it names (*out, when it is sound for the version), judged entry by
// entry as the load judges them; with `copy`, each entry is decoded into the
// version's chunks as it is judged, unless the page is of range `hold` and
// is to be kept uncopied. none with *sound set or clear; 40002 when memory is
// refused. Under the fill's lock.
ErrorCode judge_stored_page(PartialFill& fill, const VersionFill& mine, uint32_t position, const uint8_t* buffer,
                            RowMapVersion* copy, uint32_t hold, bool* sound, RowMapPage* out) {
  *sound = false;
  Outcome<RowMapPage> read = read_rowmap_page(std::span<const uint8_t>(buffer, kPageBytes));
  const uint32_t range = read.value.index;
  // Two pages may not claim one range: the later one found is not used.
  if (!read.status.ok() || range >= fill.count || range == fill.held_range ||
      (fill.range_position[range] != UINT32_MAX && fill.range_position[range] != position)) {
    return ErrorCode::none;
  }
  const RowMapPage page = read.value;
  *out = page;
  const uint64_t first = uint64_t{range} * kRowMapPageEntries;
  const uint64_t end = std::min<uint64_t>(fill.length, first + kRowMapPageEntries);
  // Entries below the last one written, in this range or past it, were
  // all written.
  uint64_t written = std::max(fill.written_end, first);
  for (uint64_t row = end; row > written; --row) {
    if (!entry_is_zero(rowmap_page_entry(page, static_cast<uint32_t>(row - 1 - first)))) {
      written = row;
      break;
    }
  }
  // A page that is not to be held is copied in while it is judged: a range
  // stays unread until the page passes, so entries of a page found bad
  // are never read from the chunks, and the next page read overwrites them.
  if (copy != nullptr && range == hold && fill.held == nullptr) copy = nullptr;
  if (copy != nullptr && !add_range_chunks(fill, *copy, first, end)) return ErrorCode::out_of_memory;
  const uint8_t* in = page.entries;
#if ZEQ_ROWMAP_SIMD
  const uint8_t* const entries_end = buffer + kPageBytes;
  const bool vectors = platform::simd_level() >= platform::SimdLevel::sse42;
#endif
  // Rows run page by page: nearly every entry falls on the page judged last
  // (partial_entry_sound's first answer), which is tested here on copies of
  // its fields; a closed page needs every entry looked at.
  uint32_t judged_page = fill.judged_page;
  uint64_t judged_slots = std::min<uint64_t>(fill.judged_slots, kMaxSlots);
  if (mine.closed_count != 0) judged_slots = 0;
  for (uint64_t row = first; row < end;) {
    // A chunk's stretch at a time: no division per entry.
    const uint64_t c = row / kRowMapChunkEntries;
    const uint64_t stop = copy != nullptr ? std::min<uint64_t>(end, (c + 1) * kRowMapChunkEntries) : end;
    RowMapEntry* out = copy != nullptr ? copy->chunks[c]->entries + (row - c * kRowMapChunkEntries) : nullptr;
    for (; row < stop; ++row, in += kRowMapStoredEntryBytes) {
#if ZEQ_ROWMAP_SIMD
      // Entries that need only the look at the page judged last are passed
      // over in groups; the page's last two bytes are read only past an
      // entry, never past the page.
      if (vectors && out == nullptr && judged_page != 0 && judged_slots != 0) {
        const uint64_t room = std::min<uint64_t>(stop - row, (entries_end - in - 2) / kRowMapStoredEntryBytes);
        const uint64_t settled = count_settled_stored(in, room, judged_page, judged_slots);
        row += settled;
        in += settled * kRowMapStoredEntryBytes;
        if (row == stop) break;
      }
#endif
      const uint32_t on_page = load_u32_le(kRowMapStoredEntryBytes, in, 1);
      const uint16_t slot = load_u16_le(kRowMapStoredEntryBytes, in, 5);
      if (out != nullptr) {
        out->flag = in[0];
        std::memset(out->reserved, 0, sizeof(out->reserved));
        out->page = on_page;
        out->slot = slot;
        std::memset(out->reserved2, 0, sizeof(out->reserved2));
        ++out;
      }
      if (on_page == judged_page && slot < judged_slots) continue;
      RowMapEntry entry;
      entry.flag = in[0];
      entry.page = on_page;
      entry.slot = slot;
      if (row < written && entry_is_zero(entry)) return ErrorCode::none;
      if (!entry_to_judge(entry)) continue;
      Outcome<bool> verdict = partial_entry_sound(fill, entry);
      if (verdict.status.ok() && mine.closed_count != 0 && page_closed(mine, entry.page)) verdict.value = false;
      if (verdict.status.code == ErrorCode::out_of_memory) return ErrorCode::out_of_memory;
      if (!verdict.status.ok() || !verdict.value) return ErrorCode::none;
      if (mine.closed_count == 0) {
        judged_page = fill.judged_page;
        judged_slots = std::min<uint64_t>(fill.judged_slots, kMaxSlots);
      }
    }
  }
  *sound = true;
  return ErrorCode::none;
}

// Reads the stored page at `position` into `buffer` (a page slot); 40002
// when memory is refused, else none with *read set when it came.
ErrorCode read_stored_position(PartialFill& fill, uint32_t position, uint8_t* buffer, bool* read) {
  const uint32_t stored = fill.stored_pages[position];
  Status status = read_table_page_entry(*fill.file, stored, fill.stored_entries[position], kPageBytes, buffer);
  if (status.code == ErrorCode::out_of_memory) return status.code;
  g_rowmap_pages_read.fetch_add(1, std::memory_order_relaxed);
  *read = status.ok();
  return ErrorCode::none;
}

// The range's stored page found sound at `position`: no other page may claim
// the range from now on.
void note_range_position(PartialFill& fill, uint32_t position, uint32_t range) {
  fill.position_state[position] = kPositionUsed;
  fill.range_position[range] = position;
  std::atomic_ref<uint32_t>(fill.directory[range]).store(fill.stored_pages[position], std::memory_order_release);
}

// Reads the stored page at `position` and, when it is sound, its range into
// the version; a sound page of range `hold` is kept uncopied (held). none
// when the page was read (sound or not: a page found bad is marked so and
// passed over); 40002 when memory is refused (try again).
ErrorCode read_position(PartialFill& fill, RowMapVersion& version, uint32_t position, uint32_t hold = UINT32_MAX) {
  RowMapPage page{};
  const uint8_t* source = fill.buffer;
  if (fill.held_position == position) {
    source = fill.held;
    page = RowMapPage{fill.held_range, fill.held + rowmap_page::entries};
  } else {
    if (fill.buffer == nullptr) {
      fill.buffer = static_cast<uint8_t*>(mem_alloc_page_slot());
      if (fill.buffer == nullptr) return ErrorCode::out_of_memory;
    }
    source = fill.buffer;
    bool read = false;
    ErrorCode code = read_stored_position(fill, position, fill.buffer, &read);
    if (code != ErrorCode::none) return code;
    bool sound = false;
    const auto& mine = *static_cast<const VersionFill*>(version.partial_fill->user);
    if (read) code = judge_stored_page(fill, mine, position, fill.buffer, &version, hold, &sound, &page);
    if (code != ErrorCode::none) return code;
    if (!sound) {
      fill.position_state[position] = kPositionBad;
      return ErrorCode::none;
    }
    if (page.index == hold && fill.held == nullptr) {
      fill.held = fill.buffer;
      fill.buffer = nullptr;
      fill.held_position = position;
      fill.held_range = page.index;
      return ErrorCode::none;
    }
  }
  const uint32_t range = page.index;
  if (source == fill.held) {
    const uint64_t first = uint64_t{range} * kRowMapPageEntries;
    const uint64_t end = std::min<uint64_t>(fill.length, first + kRowMapPageEntries);
    if (!add_range_chunks(fill, version, first, end)) return ErrorCode::out_of_memory;
    copy_page_entries(page, first, end, version);
    // The held page's buffer serves the next read.
    if (fill.buffer == nullptr) {
      fill.buffer = fill.held;
    } else {
      mem_free_page_slot(fill.held);
    }
    fill.held = nullptr;
    fill.held_position = UINT32_MAX;
    fill.held_range = UINT32_MAX;
  }
  note_range_position(fill, position, range);
  RowMapPartial& mine = *version.partial_fill;
  mine.ranges[range].store(kRangeLoaded, std::memory_order_release);
  // Every range in: entries are read straight from the chunks again.
  if (++mine.loaded == fill.count) version.partial.store(0, std::memory_order_release);
  return ErrorCode::none;
}

// Under the fill's lock. Stored pages are written in range order when a map
// is first saved, so the page at the range's own position is tried first;
// after that every unread one, each read into whatever range it holds.
ErrorCode fill_range_locked(PartialFill& fill, RowMapVersion& version, uint32_t range) {
  auto loaded = [&] { return version.partial_fill->ranges[range].load(std::memory_order_relaxed) == kRangeLoaded; };
  if (loaded()) return ErrorCode::none;
  if (fill.range_failed[range] == 0 && fill.file != nullptr) {
    // Another version read it: the same page serves this one.
    if (fill.range_position[range] != UINT32_MAX) {
      const ErrorCode code = read_position(fill, version, fill.range_position[range]);
      if (code != ErrorCode::none) return code;
    }
    if (!loaded() && fill.position_state[range] == kPositionUnread) {
      const ErrorCode code = read_position(fill, version, range);
      if (code != ErrorCode::none) return code;
    }
    for (uint32_t p = 0; p < fill.count && !loaded(); ++p) {
      if (fill.position_state[p] != kPositionUnread) continue;
      const ErrorCode code = read_position(fill, version, p);
      if (code != ErrorCode::none) return code;
    }
    if (loaded()) return ErrorCode::none;
    fill.range_failed[range] = 1;
  }
  set_thread_last_error(ErrorCode::corrupted,
                        "table %u: the stored row map of rows %llu to %llu could not be read; those rows cannot be "
                        "read until the file is repaired",
                        unsigned{fill.table_id}, static_cast<unsigned long long>(uint64_t{range} * kRowMapPageEntries),
                        static_cast<unsigned long long>(uint64_t{range + 1} * kRowMapPageEntries - 1));
  return ErrorCode::corrupted;
}

ErrorCode fill_range(void* user, RowMapVersion& version, uint32_t range) {
  auto& fill = *static_cast<VersionFill*>(user)->core;
  std::lock_guard<std::mutex> guard(fill.lock);
  return fill_range_locked(fill, version, range);
}

ErrorCode fill_all(void* user, RowMapVersion& version) {
  auto& fill = *static_cast<VersionFill*>(user)->core;
  std::lock_guard<std::mutex> guard(fill.lock);
  if (version.records_pending.load(std::memory_order_relaxed) == 0) return ErrorCode::none;
  for (uint32_t range = 0; range < fill.count; ++range) {
    const ErrorCode code = fill_range_locked(fill, version, range);
    if (code != ErrorCode::none) return code;
  }
  const Status records = rowmap_add_page_records(version);
  if (!records.ok()) return records.code;
  mem_free_page_slot(fill.buffer);
  mem_free_page_slot(fill.held);
  mem_free(fill.probe);
  fill.buffer = nullptr;
  fill.held = nullptr;
  fill.held_position = UINT32_MAX;
  fill.held_range = UINT32_MAX;
  fill.probe = nullptr;
  fill.probe_held = false;
  version.records_pending.store(0, std::memory_order_release);
  return ErrorCode::none;
}

// Adds a page to a version's closed pages; false when refused.
bool close_page(VersionFill& mine, uint32_t page) {
  if (page_closed(mine, page)) return true;
  auto* grown = static_cast<uint32_t*>(mem_realloc(mine.closed, (uint64_t{mine.closed_count} + 1) * sizeof(uint32_t)));
  if (grown == nullptr) return false;
  mine.closed = grown;
  mine.closed[mine.closed_count++] = page;
  return true;
}

bool move_page_partly_read(TableRowMap& rowmap, uint32_t from, uint32_t to, bool* moved) {
  const RowMapVersion* version = rowmap.version;
  const RowMapPartial* partial = version->partial_fill;
  if (partial == nullptr || partial->fill_range != fill_range || rowmap.pinned != 0) return false;
  const auto& holder = *static_cast<const VersionFill*>(partial->user);
  PartialFill& core = *holder.core;
  uint64_t need = 0;
  bool stored_page = false;
  {
    std::lock_guard<std::mutex> guard(core.lock);
    const uint32_t* end = core.table_pages + core.table_page_count;
    const uint32_t* at = std::lower_bound(static_cast<const uint32_t*>(core.table_pages), end, from);
    stored_page = at != end && *at == from;
    // A page this version closed that holds rows again is a new page under
    // the old number: its rows came after the open, into held ranges.
    if (stored_page && !page_closed(holder, from)) need = core.table_entries[at - core.table_pages].rows;
  }
  uint64_t* rows = nullptr;
  uint64_t found = 0;
  uint64_t capacity = 0;
  auto give_up = [&] {
    mem_free(rows);
    return false;
  };
  const uint64_t covered = version->covered;
  for (uint64_t range = covered == 0 ? 0 : (covered - 1) / kRowMapPageEntries + 1; range-- > 0;) {
    const uint64_t first = range * kRowMapPageEntries;
    const uint64_t end = std::min<uint64_t>(covered, first + kRowMapPageEntries);
    if (!rowmap_range_held(version, range)) {
      if (found >= need) continue;
      if (!rowmap_need_rows(version, first, end).ok()) return give_up();
    }
    for (uint64_t row = first; row < end; ++row) {
      if (version->chunks[row / kRowMapChunkEntries]->entries[row % kRowMapChunkEntries].page != from) continue;
      if (found == capacity) {
        // Room for the rows the page had first: a page's rows come in one go.
        capacity = capacity == 0 ? std::max<uint64_t>(need, 64) : capacity * 2;
        auto* grown = static_cast<uint64_t*>(mem_realloc(rows, capacity * sizeof(uint64_t)));
        if (grown == nullptr) return give_up();
        rows = grown;
      }
      rows[found++] = row;
    }
  }
  if (found < need) return give_up();
  // The renames land in the version the writer holds privately from here:
  // it, and the copies made of it, see the close; a reader's older version
  // does not.
  if (rowmap_unshare_partial(rowmap) == nullptr) return give_up();
  *moved = true;
  for (uint64_t k = 0; k < found; ++k) {
    RowMapEntry entry = *rowmap_get(rowmap.version, rows[k]);
    entry.page = to;
    RowMapEntry* writable = rm_mut(rowmap, rows[k]);
    if (rm_is_scratch(rowmap, writable)) *moved = false;
    *writable = entry;
    rowmap_mark_dirty(rowmap, rows[k]);
  }
  mem_free(rows);
  const RowMapPartial* mine = rowmap.version->partial_fill;
  if (stored_page && mine != nullptr && mine->fill_range == fill_range) {
    std::lock_guard<std::mutex> guard(core.lock);
    // Refused, the page is merely not watched for damage.
    (void)close_page(*static_cast<VersionFill*>(mine->user), from);
  }
  return true;
}

// The table's data and junction pages with copies of their entries,
// ascending. 40002 when refused.
Status copy_table_pages(const CatalogVersion* catalog, uint16_t table_id, PartialFill& fill) {
  uint32_t* data = nullptr;
  uint32_t data_count = 0;
  uint32_t* junction = nullptr;
  uint32_t junction_count = 0;
  Status status = catalog_list_pages(catalog, kPageKindData, table_id, &data, &data_count);
  if (status.ok()) status = catalog_list_pages(catalog, kPageKindJunction, table_id, &junction, &junction_count);
  const uint64_t total = uint64_t{data_count} + junction_count;
  if (status.ok() && total > 0) {
    fill.table_pages = static_cast<uint32_t*>(mem_alloc(total * sizeof(uint32_t)));
    fill.table_entries = static_cast<CatalogEntry*>(mem_alloc(total * sizeof(CatalogEntry)));
    if (fill.table_pages == nullptr || fill.table_entries == nullptr) {
      status = status_of(ErrorCode::out_of_memory);
    } else {
      std::merge(data, data + data_count, junction, junction + junction_count, fill.table_pages);
      for (uint64_t i = 0; i < total; ++i) fill.table_entries[i] = *cat_get(catalog, fill.table_pages[i]);
      fill.table_page_count = static_cast<uint32_t>(total);
    }
  }
  mem_free(data);
  mem_free(junction);
  return status;
}

}  // namespace

bool rowmap_note_page_walk(const RowMapVersion* version) {
  if (!rowmap_is_partial(version) || version->partial_fill == nullptr ||
      version->partial_fill->fill_range != fill_range) {
    return true;
  }
  auto* mine = static_cast<VersionFill*>(version->partial_fill->user);
  return mine->page_walks.fetch_add(1, std::memory_order_relaxed) != 0;
}

uint64_t rowmap_pages_read() { return g_rowmap_pages_read.load(std::memory_order_relaxed); }

namespace {

VersionFill* partial_fill_of(const RowMapVersion* version) {
  if (version == nullptr || version->partial_fill == nullptr || version->partial_fill->fill_range != fill_range) {
    return nullptr;
  }
  return static_cast<VersionFill*>(version->partial_fill->user);
}

}  // namespace

bool rowmap_note_row_walk(const RowMapVersion* version) {
  VersionFill* mine = rowmap_is_partial(version) ? partial_fill_of(version) : nullptr;
  return mine == nullptr || mine->row_walks.fetch_add(1, std::memory_order_relaxed) != 0;
}

bool rowmap_view_range(const RowMapVersion* version, uint64_t range, uint8_t* buffer) {
  VersionFill* mine = partial_fill_of(version);
  if (mine == nullptr || buffer == nullptr || version->partial.load(std::memory_order_acquire) == 0) return false;
  PartialFill& fill = *mine->core;
  std::lock_guard<std::mutex> guard(fill.lock);
  if (range >= fill.count || mine->base.ranges[range].load(std::memory_order_relaxed) == kRangeLoaded ||
      fill.range_failed[range] != 0 || fill.file == nullptr || range == fill.held_range) {
    return false;
  }
  // The page the range was found in before, else the range's own place: the
  // first page a read into the version tries.
  const auto at = static_cast<uint32_t>(range);
  const uint32_t position = fill.range_position[at] != UINT32_MAX ? fill.range_position[at] : at;
  if (position == fill.held_position ||
      (fill.range_position[at] == UINT32_MAX && fill.position_state[position] != kPositionUnread)) {
    return false;
  }
  bool read = false;
  if (read_stored_position(fill, position, buffer, &read) != ErrorCode::none || !read) return false;
  bool sound = false;
  RowMapPage page{};
  if (judge_stored_page(fill, *mine, position, buffer, nullptr, UINT32_MAX, &sound, &page) != ErrorCode::none ||
      !sound || page.index != at) {
    // The version's own read finds the range, or the damage, as it always does.
    return false;
  }
  note_range_position(fill, position, at);
  return true;
}

Status open_table_rowmap(FileRecord& file, const CatalogHolder& holder, uint16_t table_id, uint64_t rowmap_length,
                         TableRowMap* out) {
  *out = TableRowMap{};
  if (rowmap_length == 0) return new_table_rowmap(kRowMapDefaultRoom, out);
  const CatalogVersion* catalog = holder.current;
  uint32_t* found = nullptr;
  uint32_t found_count = 0;
  Status status = catalog_list_pages(catalog, kPageKindRowMap, table_id, &found, &found_count);
  if (!status.ok()) return status;
  const uint64_t expected = (rowmap_length + kRowMapPageEntries - 1) / kRowMapPageEntries;
  // What the whole load decides without reading a page is decided the same way.
  if (found_count == 0 || found_count != expected || rowmap_length >= kRowMapRowLimit) {
    mem_free(found);
    return load_table_rowmap(file, holder, table_id, rowmap_length, out);
  }
  for (uint32_t i = 0; i < found_count; ++i) {
    const CatalogEntry* entry = cat_get(catalog, found[i]);
    if (entry == nullptr || entry->size_class == 0 || entry->stored_length == 0) {
      mem_free(found);
      return status_of(ErrorCode::corrupted);
    }
  }

  auto* fill = mem_new<PartialFill>();
  RowMapLockBlock* block = mem_new<RowMapLockBlock>();
  RowMapVersion* version = mem_new<RowMapVersion>();
  VersionFill* mine = nullptr;
  auto fail = [&](Status failure) {
    if (version != nullptr) {
      version->partial_fill = nullptr;
      rowmap_version_release(version);
    }
    mem_delete(block);
    mem_free(found);
    if (mine != nullptr) {
      free_partial_fill(mine);
    } else {
      free_core(fill);
    }
    return failure;
  };
  if (fill == nullptr || block == nullptr || version == nullptr) return fail(status_of(ErrorCode::out_of_memory));
  const uint64_t chunks = (rowmap_length + kRowMapChunkEntries - 1) / kRowMapChunkEntries;
  const uint64_t chunk_capacity = std::max<uint64_t>(chunks, kRowMapTableMinimum);
  version->chunks = static_cast<RowMapChunk**>(mem_alloc(chunk_capacity * sizeof(RowMapChunk*)));
  fill->range_position = static_cast<uint32_t*>(mem_alloc(expected * sizeof(uint32_t)));
  fill->stored_entries = static_cast<CatalogEntry*>(mem_alloc(expected * sizeof(CatalogEntry)));
  fill->position_state = static_cast<uint8_t*>(mem_alloc(expected));
  fill->range_failed = static_cast<uint8_t*>(mem_alloc(expected));
  fill->directory = static_cast<uint32_t*>(mem_alloc(expected * sizeof(uint32_t)));
  if (version->chunks == nullptr || fill->range_position == nullptr || fill->stored_entries == nullptr ||
      fill->position_state == nullptr || fill->range_failed == nullptr || fill->directory == nullptr) {
    return fail(status_of(ErrorCode::out_of_memory));
  }
  std::memset(version->chunks, 0, chunk_capacity * sizeof(RowMapChunk*));
  version->chunk_count = static_cast<uint32_t>(chunks);
  version->chunk_capacity = static_cast<uint32_t>(chunk_capacity);
  std::fill(fill->range_position, fill->range_position + expected, UINT32_MAX);
  for (uint32_t i = 0; i < found_count; ++i) fill->stored_entries[i] = *cat_get(catalog, found[i]);
  std::memset(fill->position_state, kPositionUnread, expected);
  std::memset(fill->range_failed, 0, expected);
  std::fill(fill->directory, fill->directory + expected, kRowMapNoPage);
  fill->stored_pages = found;
  found = nullptr;
  fill->count = static_cast<uint32_t>(expected);
  fill->file = &file;
  fill->table_id = table_id;
  fill->length = rowmap_length;
  status = copy_table_pages(catalog, table_id, *fill);
  if (!status.ok()) return fail(status);
  mine = new_version_fill(*fill, fill->count);
  if (mine == nullptr) return fail(status_of(ErrorCode::out_of_memory));
  version->partial_fill = &mine->base;
  version->partial.store(1, std::memory_order_relaxed);
  version->records_pending.store(1, std::memory_order_relaxed);

  // The covered count drops trailing entries that were never written, so
  // the last ranges are judged now, back to the first entry that was. A
  // range found at its own place is only looked at and its page kept: it
  // is copied in at its first use. A map of one range is read whole: its
  // readers then never meet a refused read.
  uint64_t covered = 0;
  for (uint64_t range = expected; range-- > 0 && covered == 0;) {
    const auto at = static_cast<uint32_t>(range);
    if (fill->position_state[at] == kPositionUnread) {
      const ErrorCode code = read_position(*fill, *version, at, expected > 1 ? at : UINT32_MAX);
      if (code != ErrorCode::none) return fail(status_of(code));
    }
    const uint64_t first = range * kRowMapPageEntries;
    const uint64_t end = std::min<uint64_t>(rowmap_length, first + kRowMapPageEntries);
    if (fill->held_position == at) {
      const RowMapPage held{at, fill->held + rowmap_page::entries};
      for (uint64_t row = end; row > first; --row) {
        if (!entry_is_zero(rowmap_page_entry(held, static_cast<uint32_t>(row - 1 - first)))) {
          covered = row;
          break;
        }
      }
      continue;
    }
    const ErrorCode code = fill_range_locked(*fill, *version, at);
    if (code != ErrorCode::none) return fail(status_of(code));
    for (uint64_t row = end; row > first; --row) {
      if (!entry_is_zero(version->chunks[(row - 1) / kRowMapChunkEntries]->entries[(row - 1) % kRowMapChunkEntries])) {
        covered = row;
        break;
      }
    }
  }
  version->covered = covered;
  fill->written_end = covered;
  // A map of one range is in whole already: its page records are built now,
  // so that a map naming one slot twice is refused before any read.
  if (expected == 1) {
    const ErrorCode code = fill_all(mine, *version);
    if (code != ErrorCode::none) return fail(status_of(code));
  }
  out->lock_block = block;
  out->version = version;
  rowmap_clear_dirty(*out);
  return status_ok();
}

void rowmap_rebind_file(TableRowMap& rowmap, FileRecord& file) {
  RowMapVersion* version = rowmap.version;
  if (version == nullptr || version->partial_fill == nullptr || version->partial_fill->fill_range != fill_range) return;
  auto& fill = *static_cast<VersionFill*>(version->partial_fill->user)->core;
  std::lock_guard<std::mutex> guard(fill.lock);
  fill.file = &file;
}

}  // namespace zeq
