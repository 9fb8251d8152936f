/*
 * Builds per-column tallies of a table straight from its page images and merges them into table
 * totals. tally_table_pages walks the table's data pages in the catalog, gives each a key from
 * page_key, and either takes over the tally kept under the same key or has tally_page decode the
 * rows. Cells pass through cell_value into tally_row_value, which updates a column's counts, its
 * distinct-value sketch and its bounds; merge_column_tally then adds the page to the totals. A
 * bound of text or bytes points into its own tally's buffer, so a ColumnScanTally must not be
 * copied by plain assignment.
 */
#include "stats/page_tally.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/memory.h"
#include "database/database.h"
#include "eval/aggregates.h"
#include "eval/page_cache.h"
#include "eval/value_sets.h"
#include "eval/value_text.h"
#include "query/stored_cells.h"
#include "schema/column_types.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "storage/catalog_entry.h"
#include "storage/page_codec.h"
#include "storage/rowmap_version.h"
#include "table/cell_value.h"
#include "table/page_source.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// Continues an FNV-1a hash from h, so calls can be chained; the seed is the caller's.
uint64_t fnv(uint64_t h, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Takes the low n bytes of word, least significant first, so the result does not depend on the
// machine's byte order: 0x0102 with n = 2 folds in 0x02, then 0x01.
uint64_t fnv_le(uint64_t h, uint64_t word, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) h = (h ^ ((word >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
  return h;
}

// The running key takes part in each step, so the order of the words matters and two fields that
// swap their values give another key.
uint64_t fold_in(uint64_t k, uint64_t word) { return mix64(k ^ (word + 0x9E3779B97F4A7C15ull + (k << 6) + (k >> 2))); }

// What every cell value of the table depends on besides its page.
uint64_t layout_key(const TableRecord& t) {
  uint64_t k = fold_in(t.id, t.column_count);
  for (uint16_t c = 0; c < t.column_count; ++c) {
    const ColumnRecord& col = t.columns[c];
    // The three fields get separate bit ranges: type 2, flags 1 and decimals 3 make 0x020103.
    k = fold_in(k, (uint64_t{col.type} << 16) | (uint64_t{col.flags} << 8) | col.decimals);
    // The text hash ignores case; the xor with the first raw byte makes a change from "name" to
    // "Name" show in the key. strnlen is bounded by the field because a full-length name may have
    // no terminator.
    k = fold_in(k, hash_folded_text(col.name, strnlen(col.name, sizeof col.name), 0) ^ col.name[0]);
    k = fold_in(k, hash_folded_text(col.tag, strnlen(col.tag, sizeof col.tag), 0) ^ col.tag[0]);
  }
  return k;
}

// Equal keys are what lets a kept tally stand in for reading the page, so whatever can change the
// page's cells or the rows placed there has to be folded in here.
uint64_t page_key(uint32_t page, const CatalogEntry& e, const PageRowRefs* refs) {
  uint64_t k = fold_in(page, (uint64_t{e.crc} << 32) | e.rows);
  k = fold_in(k, (uint64_t{e.dead} << 32) | e.stored_length);
  k = fold_in(k, (e.frame_page << 2) | e.slot);
  // A page on which the row map places no rows still gets a key from its catalog entry.
  if (refs == nullptr || refs->references == nullptr) return fold_in(k, 0);
  const uint64_t* slots = page_ref_slots(refs->references);
  // The smaller of the two capacities keeps the walk inside both. tally_page computes the same
  // bound, so the key covers exactly the slots whose rows are tallied; the two must change
  // together.
  const uint32_t n = refs->capacity < refs->references->capacity ? refs->capacity : refs->references->capacity;
  // Plain adds and xors over a per-slot weight, so the loop vectorises: the
  // row map of a million rows is walked on every read.
  uint64_t a = 0, b = 0, w = 0;
  // The weight differs per slot, so two rows that trade slots change the sums; a plain sum of the
  // ids would stay the same.
  for (uint32_t s = 0; s < n; ++s) {
    w += 0x9E3779B97F4A7C15ull;
    a += slots[s] ^ w;
    b ^= slots[s] + w;
  }
  return fold_in(fold_in(fold_in(k, n), a), b);
}

// Keeps a cell that cannot be decoded (fail) apart from one that holds nothing: a fail makes the
// whole table read decline, while none and empty are just counted.
enum class CellAnswer : uint8_t { value, none, empty, fail };

// The cell as a result cursor gives it (kinds, none and empty rules).
CellAnswer cell_value(const TableRecord& t, const RowCellPlan& plan, uint32_t width, const uint8_t* row, uint16_t c,
                      Value* out) {
  const CellView cell = read_planned_cell(width, row, t, plan, c);
  if (!cell.status.ok()) return CellAnswer::fail;
  if (cell.state == CellState::none) return CellAnswer::none;
  if (cell.state == CellState::empty || cell.state == CellState::read_as_empty) return CellAnswer::empty;
  // named_id is tested as one bit per column, so c must stay below 64; tally_table_pages declines
  // wider tables before it gets here.
  const bool is_id = t.columns[c].type == code_of(ColumnType::number) && ((plan.named_id >> c) & 1) != 0;
  bool bin = false;
  const Outcome<Value> v = stored_cell_value(t, c, cell, is_id, &bin);
  if (!v.status.ok()) return CellAnswer::fail;
  if (bin) {
    // Blob cells are tallied as this fixed five-byte text, whatever they hold. The array is static
    // because the value keeps a pointer to it after the return.
    static const char kBin[] = "<bin>";
    *out = Value{};
    out->kind = ValueKind::text;
    out->payload = 5;
    value_set_bytes(*out, kBin);
    return CellAnswer::value;
  }
  if (v.value.kind == ValueKind::none) return CellAnswer::none;
  *out = v.value;
  return CellAnswer::value;
}

// mem_alloc gives raw memory, so each tally is constructed in place to get its zero counts. Null
// when memory is refused.
ColumnScanTally* new_columns(uint32_t n) {
  auto* columns = static_cast<ColumnScanTally*>(mem_alloc(sizeof(ColumnScanTally) * (n == 0 ? 1 : n)));
  if (columns == nullptr) return nullptr;
  for (uint32_t i = 0; i < n; ++i) new (&columns[i]) ColumnScanTally();
  return columns;
}

// Reads the rows of one page that the row map places there.
bool tally_page(FileRecord& file, const CatalogVersion* version, const TableRecord& t, uint32_t page,
                const PageRowRefs& refs, uint8_t** buffer, PageTally* out) {
  // A leased shared page is preferred. Otherwise the page is fetched through *buffer, which is
  // allocated at the first need, reused for later pages and freed by tally_table_pages.
  SharedPageLease lease;
  const uint8_t* image = nullptr;
  if (table_page_lease(file, version, page, &lease)) {
    image = lease.page;
  } else {
    if (*buffer == nullptr) *buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
    if (*buffer == nullptr) return false;
    const Outcome<const uint8_t*> fetched = fetch_page_image(&file, version, nullptr, page, *buffer);
    if (!fetched.status.ok()) return false;
    image = fetched.value;
  }
  bool ok = true;
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(image, kPageBytes), &head);
  const RowCellPlan* plan = row_cell_plan(t, head.levels, head.blob_bits);
  const uint32_t width = plan != nullptr ? planned_page_stride(*plan, head) : 0;
  const uint64_t* slots = page_ref_slots(refs.references);
  const uint32_t n = refs.capacity < refs.references->capacity ? refs.capacity : refs.references->capacity;
  // No cell plan, or a stride of zero, means the rows cannot be located. The failure goes through
  // ok and not through a return, so that the lease below is still released.
  if (width == 0) ok = false;
  for (uint32_t s = 0; ok && s < n; ++s) {
    if (slots[s] == 0) continue;
    // A slot holds the row id plus one, which leaves 0 to mean that no row is there.
    const uint64_t row = slots[s] - 1;
    const uint64_t start = kPageHeadBytes + uint64_t{s} * width;
    // Rows lie at a fixed stride after the page head: slot 3 at width 40 starts 120 bytes past it.
    // A row that would run over the page end makes the read fail before a byte of it is touched.
    if (start + width > kPageBytes) {
      ok = false;
      break;
    }
    ++out->rows;
    for (uint16_t c = 0; c < t.column_count; ++c) {
      Value v;
      ColumnScanTally& tally = out->columns[c];
      switch (cell_value(t, *plan, width, image + start, c, &v)) {
        case CellAnswer::none: ++tally.nones; break;
        case CellAnswer::empty: ++tally.empties; break;
        case CellAnswer::value: tally_row_value(tally, v, row); break;
        case CellAnswer::fail: ok = false; break;
      }
      // The break inside the switch leaves just the switch; this one ends the column loop, and the
      // ok in the row loop's condition ends the rest.
      if (!ok) break;
    }
  }
  // The page may go now because keep_bound_copy has copied the bytes of each bound; no tally
  // points into the image.
  if (lease.node != nullptr) shared_page_release(&lease);
  return ok;
}

// The same kind and the same bytes: equal under any comparison, found
// without folding (a column of few distinct texts repeats its bounds).
bool same_value(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.payload != b.payload) return false;
  // Kinds without bytes carry their value in payload and data; for the others payload is the
  // length, already found equal.
  if (!value_has_bytes(a.kind)) return a.data == b.data;
  return a.payload == 0 || std::memcmp(value_bytes(a), value_bytes(b), a.payload) == 0;
}

// compare_values_for_reduce, with texts compared in place while both stay
// ASCII (folding there only lowers A to Z); the first other byte hands the
// pair to the full comparison.
int compare_bound(const Value& v, const Value& bound) {
  // Pairs that are not two texts with bytes behind them go straight to the full comparison.
  if (v.kind != ValueKind::text || bound.kind != ValueKind::text || v.data == 0 || bound.data == 0) {
    return compare_values_for_reduce(v, bound);
  }
  const auto* a = reinterpret_cast<const uint8_t*>(value_bytes(v));
  const auto* b = reinterpret_cast<const uint8_t*>(value_bytes(bound));
  const uint64_t n = v.payload < bound.payload ? v.payload : bound.payload;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t x = a[i], y = b[i];
    if ((x | y) >= 0x80) return compare_values_for_reduce(v, bound);
    // The subtraction is unsigned: 'C' gives 2 and is lowered, while '5' wraps to a huge number
    // and is left alone.
    if (x - 'A' < 26u) x |= 0x20;
    if (y - 'A' < 26u) y |= 0x20;
    if (x != y) return x < y ? -1 : 1;
  }
  // With the common part equal, the shorter text comes first: "ab" sorts before "abc".
  if (v.payload == bound.payload) return 0;
  return v.payload > bound.payload ? 1 : -1;
}

void free_page(PageTally& p) {
  mem_free(p.columns);
  p.columns = nullptr;
}

}  // namespace

// The kind goes into the top byte of the seed, so that number 1 and boolean 1 start from different
// states. Equal values must end in equal hashes, or the sketch counts them as several distinct
// ones.
uint64_t stats_value_hash(const Value& v) {
  uint64_t h = 0xcbf29ce484222325ull ^ (static_cast<uint64_t>(v.kind) << 56);
  switch (v.kind) {
    case ValueKind::row_id:
    case ValueKind::interval: return fnv_le(h, v.payload, 8);
    case ValueKind::number: {
      Decimal64 d;
      std::memcpy(&d, &v.payload, sizeof d);
      char text[64];
      uint32_t n = decimal64_format(&d, text, sizeof text);
      // A number whose text does not fit the buffer is hashed by its raw bits.
      if (n == 0 || n >= sizeof text) return fnv_le(h, v.payload, 8);
      // Zeros are trimmed only behind a decimal point: "1.50" becomes "1.5" and "2.00" becomes
      // "2", but "100" keeps its zeros. A "-0" left over is hashed as "0".
      if (std::memchr(text, '.', n) != nullptr) {
        while (n > 0 && text[n - 1] == '0') --n;
        if (n > 0 && text[n - 1] == '.') --n;
      }
      if (n == 2 && text[0] == '-' && text[1] == '0') return fnv(h, "0", 1);
      return fnv(h, text, n);
    }
    case ValueKind::boolean: return fnv_le(h, v.payload, 1);
    case ValueKind::text:
      if (v.data == 0) return h;
      return hash_folded_text(value_bytes(v), v.payload, h);
    case ValueKind::date: return fnv_le(h, v.payload, 4);
    case ValueKind::time: return fnv_le(h, v.payload, 3);
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: {
      // A moment becomes one count from day 0: day 1 at 01:00:00 is 86400 + 3600 = 90000 seconds.
      // The finer kinds scale that count and add their fraction.
      const int64_t seconds = int64_t{value_day(v)} * 86400 + int64_t{value_hour(v)} * 3600 +
                              int64_t{value_minute(v)} * 60 + int64_t{value_second(v)};
      // Nanoseconds since day 0 pass 2^63 for today's dates: the product
      // wraps, as two's complement gives it, in unsigned arithmetic.
      uint64_t s = static_cast<uint64_t>(seconds);
      if (v.kind == ValueKind::datetime_ms) s = s * 1000 + static_cast<uint64_t>(int64_t{value_millis(v)});
      if (v.kind == ValueKind::datetime_ns) s = s * 1000000000 + static_cast<uint64_t>(int64_t{value_nanos(v)});
      return fnv_le(h, s, 8);
    }
    case ValueKind::geo_point: return fnv_le(fnv_le(h, v.payload, 8), v.data, 8);
    default: return h;
  }
}

// The copied value points at store afterwards, so store must live as long as bound and stay where
// it is.
void keep_bound_copy(Value& bound, char* store, uint8_t& cut, const Value& v) {
  bound = v;
  cut = 0;
  if (!value_has_bytes(v.kind)) return;
  uint64_t n = v.payload;
  if (n > kBoundCopyBytes) {
    n = kBoundCopyBytes;
    // Steps back while the first dropped byte is a UTF-8 continuation byte. With a two-byte
    // character at offsets 255 and 256, n goes from 256 to 255 and the character is dropped whole.
    if (v.kind == ValueKind::text) {
      const char* b = value_bytes(v);
      while (n > 0 && (static_cast<uint8_t>(b[n]) & 0xC0) == 0x80) --n;
    }
    cut = 1;
  }
  if (n > 0) std::memcpy(store, value_bytes(v), n);
  bound.payload = n;
  // The bytes belong to store, not to the value, whatever v said about ownership.
  bound.owned = 0;
  value_set_bytes(bound, store);
}

void tally_row_value(ColumnScanTally& t, const Value& v, uint64_t row) {
  ++t.values;
  hll_add(t.registers, mix64(stats_value_hash(v)));
  // Remembered so that tally_table_pages can decline the table once its pages are merged.
  if (value_has_bytes(v.kind) && v.payload > kBoundCopyBytes) t.long_bytes = 1;
  if (t.seen == 0) {
    t.seen = 1;
    keep_bound_copy(t.min, t.min_bytes, t.min_cut, v);
    keep_bound_copy(t.max, t.max_bytes, t.max_cut, v);
    t.min_row = t.max_row = row;
    return;
  }
  const int low = same_value(v, t.min) ? 0 : compare_bound(v, t.min);
  // Among equal values the smallest row id wins, whatever order the rows come in. On a tie the
  // code goes on to the maximum: if a column holds just 7s and row 4 comes after row 9, both
  // bounds must move to row 4.
  if (low < 0 || (low == 0 && row < t.min_row)) {
    keep_bound_copy(t.min, t.min_bytes, t.min_cut, v);
    t.min_row = row;
    if (low < 0) return;  // below the minimum, so below the maximum too
  }
  const int high = same_value(v, t.max) ? 0 : compare_bound(v, t.max);
  if (high > 0 || (high == 0 && row < t.max_row)) {
    keep_bound_copy(t.max, t.max_bytes, t.max_cut, v);
    t.max_row = row;
  }
}

void merge_column_tally(ColumnScanTally& into, const ColumnScanTally& from) {
  into.values += from.values;
  into.nones += from.nones;
  into.empties += from.empties;
  into.long_bytes |= from.long_bytes;
  // The larger register on each side gives the sketch that one pass over both sets of rows would
  // have made.
  for (uint32_t i = 0; i < kSketchRegisters; ++i) into.registers[i] = std::max(into.registers[i], from.registers[i]);
  if (from.seen == 0) return;
  const bool first = into.seen == 0;
  into.seen = 1;
  // With nothing in `into` yet, the preset results force both bounds to be taken over without
  // comparing against unset values.
  int c = first ? -1 : compare_values_for_reduce(from.min, into.min);
  if (c < 0 || (c == 0 && from.min_row < into.min_row)) {
    keep_bound_copy(into.min, into.min_bytes, into.min_cut, from.min);
    // The copy is made from bytes already within the limit, so keep_bound_copy reports no cut; the
    // earlier cut has to be carried over by hand.
    into.min_cut |= from.min_cut;
    into.min_row = from.min_row;
  }
  c = first ? 1 : compare_values_for_reduce(from.max, into.max);
  if (c > 0 || (c == 0 && from.max_row < into.max_row)) {
    keep_bound_copy(into.max, into.max_bytes, into.max_cut, from.max);
    into.max_cut |= from.max_cut;
    into.max_row = from.max_row;
  }
}

// Leaves an empty set behind, so the same set can be filled or freed again.
void page_tallies_free(TablePageTallies* set) {
  if (set == nullptr) return;
  for (uint32_t i = 0; i < set->count; ++i) free_page(set->pages[i]);
  mem_free(set->pages);
  *set = TablePageTallies{};
}

PageReadAnswer tally_table_pages(const RowContext& context, const TableRecord& t, TablePageTallies* kept,
                                 ColumnScanTally* total, uint64_t* rows) {
  *rows = 0;
  const uint64_t layout = layout_key(t);
  // A different table or column layout makes the kept tallies worthless, even if a page key
  // happened to match.
  if (kept->table != t.id || kept->layout != layout || kept->column_count != t.column_count) page_tallies_free(kept);
  const TableRowMap* rowmap = row_context_rowmap(context, t.id);
  const RowMapVersion* version = rowmap != nullptr ? rowmap->version : nullptr;
  // A batch's own pages (the overlay) are not in the store this reads.
  if (context.database == nullptr || context.catalog_holder == nullptr || context.overlay_hooks != nullptr ||
      version == nullptr || t.columns == nullptr || t.column_count == 0 || t.column_count > 64) {
    page_tallies_free(kept);
    return PageReadAnswer::declined;
  }
  // The slot lists must be complete and no records may be pending, or rows would be missing from
  // the counts.
  if (!rowmap_need_all(version).ok() || version->records_pending.load(std::memory_order_acquire) != 0) {
    page_tallies_free(kept);
    return PageReadAnswer::declined;
  }
  const CatalogHolder& holder = *context.catalog_holder;
  const CatalogVersion* catalog = holder.current;
  FileRecord& file = context.database->file;

  // The first walk just counts the pages, so that the array is allocated once at its full size;
  // the second walk fills it and gives up if it meets more pages than were counted.
  uint32_t count = 0, page = 0;
  PageIterator it;
  page_iter_init(&it, holder, kPageKindData, t.id);
  while (page_iter_next(&it, &page)) ++count;

  TablePageTallies made;
  made.table = t.id;
  made.layout = layout;
  made.column_count = t.column_count;
  made.capacity = count == 0 ? 1 : count;
  made.pages = static_cast<PageTally*>(mem_alloc(sizeof(PageTally) * made.capacity));
  bool ok = made.pages != nullptr;
  uint8_t* buffer = nullptr;
  uint32_t old = 0;
  page_iter_init(&it, holder, kPageKindData, t.id);
  while (ok && page_iter_next(&it, &page)) {
    const CatalogEntry* e = cat_get(catalog, page);
    if (e == nullptr || made.count == made.capacity) {
      ok = false;
      break;
    }
    uint32_t position = 0;
    const PageRowRefs* refs = nullptr;
    if (rowmap_find_page(version, page, &position)) refs = &version->pages[position];
    // A page without placed rows is not read at all; it gets a tally of zeros.
    if (refs != nullptr && (refs->references == nullptr || refs->used <= 0)) refs = nullptr;
    PageTally& p = *new (&made.pages[made.count]) PageTally();
    p.page = page;
    p.key = page_key(page, *e, refs);
    while (old < kept->count && kept->pages[old].page < page) ++old;
    // Both lists ascend by page number, so `old` only moves forward and the match is one merge
    // pass.
    if (old < kept->count && kept->pages[old].page == page && kept->pages[old].key == p.key) {
      p = kept->pages[old];
      // The column array changes owner here; without the null, freeing the kept set below would
      // free tallies now in use.
      kept->pages[old].columns = nullptr;
    } else {
      p.columns = new_columns(t.column_count);
      ok = p.columns != nullptr && (refs == nullptr || tally_page(file, catalog, t, page, *refs, &buffer, &p));
    }
    // Counted before the failure check, so that freeing `made` also covers the page that failed
    // halfway.
    ++made.count;
    if (!ok) break;
    *rows += p.rows;
    for (uint16_t c = 0; c < t.column_count; ++c) merge_column_tally(total[c], p.columns[c]);
  }
  mem_free(buffer);
  // The old set goes on failure too, so after a declined read the next call starts with nothing to
  // reuse.
  page_tallies_free(kept);
  // One value over the bound size in any column declines the whole table. By then total and *rows
  // are already filled in and must be ignored.
  for (uint16_t c = 0; ok && c < t.column_count; ++c) ok = total[c].long_bytes == 0;
  if (!ok) {
    page_tallies_free(&made);
    return PageReadAnswer::declined;
  }
  *kept = made;
  return PageReadAnswer::read;
}

}  // namespace zeq
