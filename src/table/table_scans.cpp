/*
 * Answers scans by walking a table's data pages and testing the rows that the row map places on
 * them. For each page the order is the same: image, head, row width, agreement with the row map,
 * then the slots; damage ends the scan instead of hiding rows. scan_table hands row images to a
 * callback, scan_raw compares one column with an operand, and the two geo scans build a filter for
 * geo_scan. The page list is taken once per call, and resuming works by ordinals in it. A returned
 * row list belongs to the caller, who frees it with row_list_free.
 */
#include "table/table_scans.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"
#include "table/page_buffer.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// The table's data pages in walk order; freed by the destructor.
struct PageWalk {
  // Allocated by catalog_list_pages and owned by this one object; a copy would free the same block
  // again.
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  ~PageWalk() { mem_free(pages); }
};

Status list_pages(const CatalogHolder& holder, uint16_t table_id, PageWalk* walk) {
  return catalog_list_pages(holder.current, kPageKindData, table_id, &walk->pages, &walk->count);
}

// The page's decoded image: the batch's own when it holds the page, else the
// file's read into the buffer.
Status page_image(FileRecord& file, const CatalogHolder& holder, uint32_t page, const PageSource* own,
                  const PageBuffer& buffer, const uint8_t** image) {
  // The batch's image goes first, so that a scan inside a batch sees the batch's version of the
  // page.
  if (const uint8_t* held = page_source_image(own, page)) {
    *image = held;
    return status_ok();
  }
  *image = buffer.data();
  // The image then lives in the shared buffer and lasts only until the next page is read.
  return read_table_page(file, holder, page, kPageBytes, buffer.data());
}

// No bounds are checked here: callers keep the index below the head's rows, after the width was
// found to fit that many rows on the page.
const uint8_t* slot_at(const uint8_t* image, uint32_t index, uint32_t width) {
  return image + kPageHeadBytes + uint64_t{index} * width;
}

// A failed scan gives back no partial result: the rows gathered so far are freed with it.
Outcome<RowNumberList> fail_list(RowNumberList* list, Status status) {
  row_list_free(list);
  return {status, RowNumberList{}};
}
Outcome<RowNumberList> fail_list(RowNumberList* list, ErrorCode code) { return fail_list(list, status_of(code)); }

// The width a scan compares a column's cells on.
uint32_t compare_width(const TableRecord& table, uint16_t column, const TextLevelMap& levels) {
  // A page may store a text column in a wider tier than the table declares. A tier 0 column on a
  // page with level 2 for it is compared at the width of tier 2, while a level below the declared
  // tier changes nothing. Columns from 64 on have no level.
  const uint8_t code = table.columns[column].type;
  if (is_text_code(code)) {
    uint8_t tier = text_code_tier(code);
    const uint8_t level = column < 64 ? levels.get(column) : 0;
    if (level > tier) tier = level;
    return kTextTierCellWidth[tier];
  }
  if (code == code_of(ColumnType::blob)) return kBlobCellWidth;
  return type_cell_width(code, 0);
}

int three_way(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// The orders a comparison accepts, as bits: 1 less, 2 equal, 4 greater.
constexpr uint8_t accepted_orders(ScanComparison op) {
  // less_equal is 3, the bits for less (1) and equal (2) together; not_equal is 5, less and
  // greater.
  switch (op) {
    case ScanComparison::equal: return 2;
    case ScanComparison::not_equal: return 5;
    case ScanComparison::greater: return 4;
    case ScanComparison::greater_equal: return 6;
    case ScanComparison::less: return 1;
    case ScanComparison::less_equal: return 3;
  }
  return 0;
}

// The folded order of a text against an ASCII one while the text's bytes
// are ASCII too; kNotAscii when a byte that decides is not. Folding maps
// each code point to one, so a longer text past an equal ASCII prefix is
// greater whatever its tail holds.
constexpr int kNotAscii = 2;
// The second text must be ASCII throughout, as its bytes are not tested. Order is taken on lower
// case: '_' (0x5F) comes before 'A', which counts as 'a' (0x61), although 'A' itself is 0x41.
int ascii_fold_order(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length) {
  const uint32_t n = a_length < b_length ? a_length : b_length;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t x = a[i];
    // Tested before the equality shortcut and the folding, so a byte outside ASCII is left to the
    // full comparison.
    if (x >= 0x80) return kNotAscii;
    uint8_t y = b[i];
    if (x == y) continue;
    x = ascii_lower(x);
    y = ascii_lower(y);
    if (x != y) return x < y ? -1 : 1;
  }
  return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// An empty text counts as ASCII.
bool all_ascii(const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] >= 0x80) return false;
  }
  return true;
}

// The operand of one scan_raw call, prepared once for all rows. The bytes are borrowed and must
// outlast the scan.
struct RawOperand {
  uint8_t code = 0;
  bool id_column = false;
  bool ascii_text = false;  // a text operand of ASCII bytes only
  ScanComparison op = ScanComparison::equal;
  uint8_t accepted = 0;  // accepted_orders(op)

  // `order` must be -1, 0 or 1 and picks bit 0, 1 or 2. For greater_equal (6, binary 110), order
  // -1 finds a 0 and order 1 finds a 1.
  bool verdict(int order) const { return ((accepted >> (order + 1)) & 1) != 0; }
  const uint8_t* bytes = nullptr;
  // 0 when the caller gave no bytes, so the length tests in cell_matches also cover a null
  // operand.
  uint32_t length = 0;
};

// Whether a present cell of width cw matches the operand.
bool cell_matches(const RawOperand& o, const uint8_t* cell, uint32_t cw) {
  // The column's type code chooses how the bytes are read. An operand too short for its type
  // matches no row, not even under not_equal.
  switch (o.code) {
    case 3:
      if (o.length < 1) return false;
      return o.verdict(three_way(cell[0], o.bytes[0]));
    case 1: {
      if (o.length < 8) return false;
      const uint64_t a = load_u64_le(8, cell, 0);
      const uint64_t b = load_u64_le(8, o.bytes, 0);
      // The id column holds plain signed 64-bit integers, so its bits are not read as a decimal.
      if (o.id_column) return o.verdict(three_way(static_cast<int64_t>(a), static_cast<int64_t>(b)));
      // Special values have no order here: such a pair satisfies not_equal and nothing else, even
      // when both sides are the same.
      if (decimal64_is_special(a) || decimal64_is_special(b)) return o.op == ScanComparison::not_equal;
      // Same sign and exponent in the small form: the coefficients decide.
      constexpr uint64_t kSignAndExponent = 0xFFE0000000000000ull;
      if (!decimal64_is_large_form(a) && !decimal64_is_large_form(b) && ((a ^ b) & kSignAndExponent) == 0) {
        const uint64_t ca = a & ~kSignAndExponent;
        const uint64_t cb = b & ~kSignAndExponent;
        const int order = ca < cb ? -1 : ca > cb ? 1 : 0;
        // Below zero the larger coefficient is the smaller number: for -5 against -7 with equal
        // exponents, 5 < 7 gives -1, which is turned to 1, so -5 is greater.
        return o.verdict((a >> 63) != 0 ? -order : order);
      }
      // Values whose exponents differ, such as 1.0 and 1, can still be equal, so they need the
      // full decimal comparison.
      return o.verdict(decimal64_compare(a, b));
    }
    case 4:
    case 5:
    case 6:
    case 7: {
      const uint32_t n = load_u16_le(cw, cell, 0);
      if (n + 2 > cw) return false;  // a damaged cell never matches
      // This length needs no test against the operand's end, since scan_raw refuses a text operand
      // whose length runs past it.
      const uint32_t m = load_u16_le(o.length, o.bytes, 0);
      if (o.ascii_text) {
        const int order = ascii_fold_order(cell + 2, n, o.bytes + 2, m);
        // A decision reached on ASCII bytes is final; otherwise the whole pair goes to
        // fold_compare.
        if (order != kNotAscii) return o.verdict(order);
      }
      return o.verdict(
          fold_compare(reinterpret_cast<const char*>(cell + 2), n, reinterpret_cast<const char*>(o.bytes + 2), m));
    }
    case 8: {
      if (o.length < 4) return false;
      return o.verdict(
          three_way(static_cast<int32_t>(load_u32_le(4, cell, 0)), static_cast<int32_t>(load_u32_le(4, o.bytes, 0))));
    }
    case 10:
    case 11:
    case 12: {
      if (o.length < 7) return false;
      // The first four bytes are a signed day and decide alone when they differ. The next three
      // hold the clock, ordered byte by byte from the first.
      const int day = three_way(static_cast<int32_t>(load_u32_le(4, cell, 0)),
                                static_cast<int32_t>(load_u32_le(4, o.bytes, 0)));
      if (day != 0) return o.verdict(day);
      const int clock = std::memcmp(cell + 4, o.bytes + 4, 3);
      if (clock != 0) return o.verdict(clock < 0 ? -1 : 1);
      // An operand without a fraction compares whole seconds; otherwise both
      // fractions are taken to nanoseconds, whatever precision each has.
      if (o.length < 9) return o.verdict(0);
      // The cell's precision comes from its type code: none for 10, thousandths in two bytes for
      // 11, nanoseconds in four bytes for 12.
      const uint64_t mine = o.code == 10   ? 0
                            : o.code == 11 ? uint64_t{load_u16_le(cw, cell, 7)} * 1000000
                                           : load_u32_le(cw, cell, 7);
      // The operand's precision comes from its length instead: 11 bytes or more hold nanoseconds,
      // 9 or 10 hold thousandths. A cell of code 11 with 250 and an 11-byte operand with
      // 250,000,000 are thus equal.
      const uint64_t theirs = o.length >= 11 ? load_u32_le(o.length, o.bytes, 7)
                                             : uint64_t{load_u16_le(o.length, o.bytes, 7)} * 1000000;
      return o.verdict(mine < theirs ? -1 : mine > theirs ? 1 : 0);
    }
    default: {
      // The remaining types compare as raw bytes over the cell's width; operand bytes beyond it
      // are ignored.
      if (o.length < cw) return false;
      const int order = std::memcmp(cell, o.bytes, cw);
      return o.verdict(order < 0 ? -1 : order > 0 ? 1 : 0);
    }
  }
}

// The row width of a page for the raw and geo scans: 0 when its rows would
// reach past the page.
uint32_t scan_width(const TableRecord& table, const DataPageHead& head) {
  // The width is computed from the table with the page's own level map and blob bits, because
  // pages of one table can differ in both.
  const uint32_t w = row_image_width(table, &head.levels, &head.blob_bits);
  if (w == 0 || uint64_t{head.rows} * w > kPageRecordAreaBytes) return 0;
  return w;
}

enum class SlotRow { none, live, damaged };

// The row in a slot: none for a slot no row holds, damaged for one the map
// places a row in while the page has it deleted.
SlotRow slot_row(const PageRefView& refs, const uint8_t* slot_bytes, uint32_t slot, uint64_t* row) {
  PageRefLookup ref = page_ref_at(refs, slot);
  // The row map decides whether a slot holds a row; the page's deleted flag is looked at only for
  // slots the map names.
  if (!ref.found) return SlotRow::none;
  if (slot_bytes[kRowDeletedOffset] != 0) [[unlikely]]
    return SlotRow::damaged;
  *row = ref.row;
  return SlotRow::live;
}

// Whether the map places a row past the page's rows, where no walk of its
// slots finds it.
bool refs_past_rows(const PageRefView& refs, uint32_t rows) {
  // A nonzero slot word means a placed row. The scans call this before their slot loop, which
  // stops at the page's rows and would miss such a row.
  for (uint32_t s = rows; s < refs.capacity; ++s) {
    if (refs.slots[s] != 0) return true;
  }
  return false;
}

Status placed_rows_damage(uint16_t table_id, uint32_t page) {
  // The message for the calling thread names the table and page, which the returned code alone
  // cannot.
  set_thread_last_error(ErrorCode::corrupted,
                        "table %u: the row map places rows in slots of page %u that the page does not hold",
                        unsigned{table_id}, page);
  return status_of(ErrorCode::corrupted);
}

bool cell_present(const uint8_t* slot_bytes, uint16_t column) {
  // The row's state bits cover the first 64 columns; later ones always count as present.
  if (column >= 64) return true;
  // Two bits per column, four columns to a byte, with 0 for a present cell: column 9 is found in
  // byte 2, shifted by 2.
  return ((slot_bytes[kRowStatesOffset + column / 4] >> (2 * (column % 4))) & 3) == 0;
}

// The box applies to each scan, the centre and radius only when `radius` is set. The four bounds
// are filled by position, so their order must stay.
struct GeoFilter {
  double min_lat, max_lat, min_lon, max_lon;
  bool radius = false;
  double lat0 = 0, lon0 = 0, r = 0;
};

bool geo_matches(const GeoFilter& f, double lat, double lon) {
  // Written as a negated conjunction so that a NaN coordinate fails. The box also spares most
  // distant points the trigonometry below.
  if (!(lat >= f.min_lat && lat <= f.max_lat && lon >= f.min_lon && lon <= f.max_lon)) return false;
  if (!f.radius) return true;
  const double s1 = std::sin((lat - f.lat0) * kDegreesToRadians * 0.5);
  const double s2 = std::sin((lon - f.lon0) * kDegreesToRadians * 0.5);
  const double a = s1 * s1 + std::cos(f.lat0 * kDegreesToRadians) * std::cos(lat * kDegreesToRadians) * s2 * s2;
  // The haversine distance. For two points one degree of latitude apart on one meridian, s2 is 0
  // and the arcsine gives half a degree in radians, which times the diameter is the arc of one
  // degree.
  return kEarthDiameterKm * std::asin(std::sqrt(a)) <= f.r;
}

Outcome<RowNumberList> geo_scan(FileRecord& file, const CatalogHolder& holder, const TableRecord& table,
                                const TableRowMap& rowmap, uint16_t table_id, uint16_t column, const GeoFilter& filter,
                                const char* stage, ProgressCheck progress, void* context, uint32_t limit,
                                const PageSource* own) {
  RowNumberList list;
  PageBuffer buffer;
  if (!buffer.ok()) return fail_list(&list, ErrorCode::out_of_memory);
  PageWalk walk;
  Status status = list_pages(holder, table_id, &walk);
  if (!status.ok()) return fail_list(&list, status);
  bool full = false;
  // One page's matches into the list. A page that cannot be read, whose rows
  // do not fit it or that the row map disagrees with answers the damage: no
  // row is passed over.
  auto scan_page = [&](uint32_t page) -> Status {
    const CatalogEntry* entry = cat_get(holder, page);
    // The catalog's row count spares reading a page without rows.
    if (entry == nullptr || entry->rows == 0) return status_ok();
    const uint8_t* image = nullptr;
    Status read = page_image(file, holder, page, own, buffer, &image);
    if (!read.ok()) return read;
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(image, kPageBytes), &head);
    if (head.rows == 0) return status_ok();
    const uint32_t w = scan_width(table, head);
    const uint32_t offset = w == 0 ? 0 : cell_offset(table, column, &head.levels, &head.blob_bits);
    // A geo cell is two doubles, latitude then longitude, 16 bytes in all; the test keeps both
    // loads inside the row.
    if (w == 0 || offset + 16 > w) return status_of(ErrorCode::corrupted);
    const PageRefView refs = rowmap_page_refs(rowmap, page);
    if (refs_past_rows(refs, head.rows)) return placed_rows_damage(table_id, page);
    for (uint32_t s = 0; s < head.rows && !full; ++s) {
      const uint8_t* slot_bytes = slot_at(image, s, w);
      uint64_t row = 0;
      const SlotRow held = slot_row(refs, slot_bytes, s, &row);
      // Tested before the cell's state, so a deleted row that the map still places is reported
      // even when its cell is absent.
      if (held == SlotRow::damaged) return placed_rows_damage(table_id, page);
      if (held == SlotRow::none || !cell_present(slot_bytes, column)) continue;
      const double lat = load_f64_le(w, slot_bytes, offset);
      const double lon = load_f64_le(w, slot_bytes, offset + 8);
      if (!geo_matches(filter, lat, lon)) continue;
      if (!row_list_push(&list, row)) return status_of(ErrorCode::out_of_memory);
      // A limit of 0 means no limit. Once the list is full, the remaining slots and pages are not
      // looked at.
      full = limit != 0 && list.count >= limit;
    }
    return status_ok();
  };
  for (uint32_t i = 0; i < walk.count && !full; ++i) {
    const Status scanned = scan_page(walk.pages[i]);
    if (!scanned.ok()) return fail_list(&list, scanned);
    // A callback answering 0 cancels the scan and discards its matches, even if the limit was
    // reached on this very page.
    if (progress != nullptr && progress(context, stage, i + 1, walk.count) == 0) {
      return fail_list(&list, ErrorCode::cancelled);
    }
  }
  return {status_ok(), list};
}

// `status` is written only when the answer is null. The column number is checked before it indexes
// the columns, and a computed column is refused because it has no cells on a page.
const TableRecord* geo_table(const Schema& schema, uint16_t table_id, uint16_t column, Status* status) {
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) {
    *status = status_of(ErrorCode::table_not_found);
    return nullptr;
  }
  if (column >= table->column_count || table->columns[column].type != code_of(ColumnType::geo_point) ||
      (table->columns[column].flags & kColumnFlagComputed) != 0) {
    *status = status_of(ErrorCode::invalid_argument);
    return nullptr;
  }
  return table;
}

}  // namespace

// On failure the list keeps its rows, count and capacity, so the caller can still use or free it.
bool row_list_push(RowNumberList* list, uint64_t row) {
  if (list->count == list->capacity) {
    const uint64_t capacity = list->capacity == 0 ? kRowListFirstCapacity : uint64_t{list->capacity} * 2;
    // The capacity is kept in 32 bits: 2,147,483,648 would double to 4,294,967,296 and is refused.
    if (capacity > 0xFFFFFFFFull) return false;
    auto* grown = static_cast<uint64_t*>(mem_realloc(list->rows, capacity * 8));
    if (grown == nullptr) return false;
    list->rows = grown;
    list->capacity = static_cast<uint32_t>(capacity);
  }
  list->rows[list->count++] = row;
  return true;
}

// The list is reset to empty, so it can be filled or freed again.
void row_list_free(RowNumberList* list) {
  mem_free(list->rows);
  *list = RowNumberList{};
}

Status scan_table(FileRecord& file, const CatalogHolder& holder, const Schema& schema, const TableRowMap& rowmap,
                  uint16_t table_id, RowCallback callback, void* user, ProgressCheck progress, void* context,
                  uint32_t start, uint32_t page_budget, uint32_t* next_ordinal, uint32_t* total,
                  const PageSource* own) {
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  PageWalk walk;
  Status status = list_pages(holder, table_id, &walk);
  if (!status.ok()) return status;
  if (total != nullptr) *total = walk.count;
  // Pages taken up in this call; start + k is the ordinal at which a later call goes on.
  uint32_t k = 0;
  auto finish = [&]() {
    if (next_ordinal != nullptr) *next_ordinal = start + k;
    return status_ok();
  };
  if (start >= walk.count) {
    if (next_ordinal != nullptr) *next_ordinal = walk.count;
    return status_ok();
  }
  for (uint32_t i = start; i < walk.count; ++i) {
    // Counted before its rows are handed out: a callback that stops the scan at ordinal 5 gets 6
    // as the next ordinal, and the rest of page 5 is not visited again on resuming.
    ++k;
    const uint32_t page = walk.pages[i];
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry != nullptr && entry->rows != 0) {
      const uint8_t* image = nullptr;
      status = page_image(file, holder, page, own, buffer, &image);
      // Failures leave *next_ordinal unwritten; only finish and the early return above set it.
      if (!status.ok()) return status;
      DataPageHead head;
      read_data_page_head(std::span<const uint8_t>(image, kPageBytes), &head);
      const uint32_t w = checked_page_stride(*table, head);
      if (w == 0) return status_of(ErrorCode::corrupted);
      const PageRefView refs = rowmap_page_refs(rowmap, page);
      if (refs_past_rows(refs, head.rows)) return placed_rows_damage(table_id, page);
      for (uint32_t s = 0; s < head.rows; ++s) {
        const uint8_t* slot_bytes = slot_at(image, s, w);
        uint64_t row = 0;
        const SlotRow held = slot_row(refs, slot_bytes, s, &row);
        if (held == SlotRow::damaged) return placed_rows_damage(table_id, page);
        if (held == SlotRow::none) continue;
        // The row bytes point into the page image and the buffer is reused for the next page, so a
        // callback must copy what it wants to keep.
        if (callback != nullptr && !callback(user, row, slot_bytes, w)) return finish();
      }
    }
    // Here a 0 from the progress check is an ordinary stop with an ok status, unlike in scan_raw,
    // where it answers cancelled.
    if (progress != nullptr && progress(context, "scan_table", start + k, walk.count) == 0) return finish();
    // A budget of 0 means no bound. With start 10, a budget of 4 and 20 pages, ordinals 10 to 13
    // are visited and the next is 14.
    if (page_budget != 0 && k >= page_budget) break;
  }
  return finish();
}

Outcome<RowNumberList> scan_raw(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                const TableRowMap& rowmap, uint16_t table_id, uint16_t column, ScanComparison op,
                                const uint8_t* operand, uint32_t operand_length, ProgressCheck progress, void* context,
                                uint32_t start, uint32_t page_budget, uint32_t result_limit, uint32_t* next_ordinal,
                                uint32_t* total, const PageSource* own) {
  RowNumberList list;
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return fail_list(&list, ErrorCode::table_not_found);
  if (column >= table->column_count) return fail_list(&list, ErrorCode::internal_error);
  const ColumnRecord& col = table->columns[column];
  // The cast catches an operator value outside the enumeration, for which accepted_orders would
  // accept nothing.
  if (col.type == code_of(ColumnType::link) || static_cast<uint8_t>(op) > 5) {
    return fail_list(&list, ErrorCode::invalid_argument);
  }
  RawOperand o;
  o.code = col.type;
  o.id_column = name_equal(col.name, "id");
  o.op = op;
  o.accepted = accepted_orders(op);
  o.bytes = operand;
  o.length = operand == nullptr ? 0 : operand_length;
  // A text operand has the shape of a text cell, a two-byte length and then the bytes: "hello"
  // takes 7 bytes, and a length of 5 in a 6-byte operand is refused. The size test comes first so
  // that the length can be read.
  if (is_text_code(o.code) && (o.length < 2 || uint32_t{load_u16_le(o.length, o.bytes, 0)} + 2 > o.length)) {
    return fail_list(&list, ErrorCode::invalid_argument);
  }
  if (is_text_code(o.code)) o.ascii_text = all_ascii(o.bytes + 2, load_u16_le(o.length, o.bytes, 0));
  // A computed column has no cells: nothing is present.
  const bool computed = (col.flags & kColumnFlagComputed) != 0;

  PageBuffer buffer;
  if (!buffer.ok()) return fail_list(&list, ErrorCode::out_of_memory);
  PageWalk walk;
  Status status = list_pages(holder, table_id, &walk);
  if (!status.ok()) return fail_list(&list, status);
  if (total != nullptr) *total = walk.count;
  if (start >= walk.count) {
    if (next_ordinal != nullptr) *next_ordinal = walk.count;
    return {status_ok(), list};
  }
  uint32_t k = 0;
  // The place is reported even though the matches are dropped, so a caller can tell how far the
  // scan came.
  auto cancelled = [&]() {
    if (next_ordinal != nullptr) *next_ordinal = start + k;
    return fail_list(&list, ErrorCode::cancelled);
  };
  bool limit_reached = false;
  // One page's matches into the list. A page that cannot be read, whose rows
  // do not fit it or that the row map disagrees with answers the damage: no
  // row is passed over.
  auto scan_page = [&](uint32_t page) -> Status {
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry == nullptr || entry->rows == 0) return status_ok();
    const uint8_t* image = nullptr;
    Status read = page_image(file, holder, page, own, buffer, &image);
    if (!read.ok()) return read;
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(image, kPageBytes), &head);
    if (head.rows == 0) return status_ok();
    const uint32_t w = scan_width(*table, head);
    if (w == 0) return status_of(ErrorCode::corrupted);
    // Taken anew for each page, since the page's level map can change both the cell's width and
    // its offset.
    const uint32_t cw = compare_width(*table, column, head.levels);
    const uint32_t offset = cell_offset(*table, column, &head.levels, &head.blob_bits);
    // A computed column has no cells on the page: nothing is present.
    const uint32_t n = computed || offset + cw > w ? 0 : head.rows;
    // Three blocks for one page, freed at the single exit below; from here on failures are kept in
    // `outcome` instead of returned.
    auto* cells = static_cast<uint8_t*>(mem_alloc(uint64_t{cw} * n));
    auto* rows = static_cast<uint64_t*>(mem_alloc(uint64_t{n} * 8));
    auto* present = static_cast<uint8_t*>(mem_alloc(n));
    // mem_alloc(0) gives a valid block, so a refusal shows as null either way.
    Status outcome = cells != nullptr && rows != nullptr && present != nullptr ? status_ok()
                                                                               : status_of(ErrorCode::out_of_memory);
    const PageRefView refs = rowmap_page_refs(rowmap, page);
    if (outcome.ok() && refs_past_rows(refs, head.rows)) outcome = placed_rows_damage(table_id, page);
    if (outcome.ok()) {
      // The first pass holds every slot against the row map and copies the present cells side by
      // side. Comparing starts after it, so damage late in the page is found before any of its
      // rows enters the list.
      for (uint32_t s = 0; s < n; ++s) {
        const uint8_t* slot_bytes = slot_at(image, s, w);
        const SlotRow held = slot_row(refs, slot_bytes, s, &rows[s]);
        if (held == SlotRow::damaged) {
          outcome = placed_rows_damage(table_id, page);
          break;
        }
        // rows[s] is filled only for a live slot, and this flag keeps the second pass away from
        // the others.
        present[s] = held == SlotRow::live && cell_present(slot_bytes, column) ? 1 : 0;
        if (present[s] != 0) std::memcpy(cells + uint64_t{s} * cw, slot_bytes + offset, cw);
      }
    }
    for (uint32_t s = 0; outcome.ok() && s < n; ++s) {
      if (present[s] == 0 || !cell_matches(o, cells + uint64_t{s} * cw, cw)) continue;
      if (!row_list_push(&list, rows[s])) {
        outcome = status_of(ErrorCode::out_of_memory);
        break;
      }
      if (result_limit != 0 && list.count >= result_limit) {
        limit_reached = true;
        break;
      }
    }
    mem_free(cells);
    mem_free(rows);
    mem_free(present);
    return outcome;
  };
  for (uint32_t i = start; i < walk.count && !limit_reached; ++i) {
    ++k;
    const Status scanned = scan_page(walk.pages[i]);
    if (!scanned.ok()) {
      // The failing page is included in the count, so the ordinal points past it.
      if (next_ordinal != nullptr) *next_ordinal = start + k;
      return fail_list(&list, scanned);
    }
    if (progress != nullptr && progress(context, "scan_raw", start + k, walk.count) == 0) return cancelled();
    if (page_budget != 0 && k >= page_budget) break;
  }
  // Ordinals count whole pages: when the result limit ends a page early, the next ordinal is still
  // the page after it.
  if (next_ordinal != nullptr) *next_ordinal = start + k;
  return {status_ok(), list};
}

Outcome<RowNumberList> scan_raw_text(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                     const TableRowMap& rowmap, uint16_t table_id, uint16_t column, ScanComparison op,
                                     const uint8_t* text, uint16_t length, ProgressCheck progress, void* context,
                                     uint32_t result_limit, const PageSource* own) {
  // A null text is accepted with length 0, which stands for the empty text.
  if (length > kTextMaxBytes || (text == nullptr && length > 0)) return {status_of(ErrorCode::invalid_argument), {}};
  auto* operand = static_cast<uint8_t*>(mem_alloc(uint64_t{length} + 2));
  if (operand == nullptr) return {status_of(ErrorCode::out_of_memory), {}};
  // Builds the cell form that scan_raw expects: "hi" becomes 2, 0, 'h', 'i' with an operand length
  // of 4.
  store_u16_le(2, operand, 0, length);
  if (length > 0) std::memcpy(operand + 2, text, length);
  Outcome<RowNumberList> out = scan_raw(file, holder, schema, rowmap, table_id, column, op, operand,
                                        uint32_t{length} + 2, progress, context, 0, 0, result_limit, nullptr, nullptr,
                                        own);
  // Freed only now, because the scan reads the operand through a borrowed pointer.
  mem_free(operand);
  return out;
}

Outcome<RowNumberList> scan_geo_box(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                    const TableRowMap& rowmap, uint16_t table_id, uint16_t column, double min_latitude,
                                    double max_latitude, double min_longitude, double max_longitude,
                                    ProgressCheck progress, void* context, uint32_t result_limit,
                                    const PageSource* own) {
  Status status;
  const TableRecord* table = geo_table(schema, table_id, column, &status);
  if (table == nullptr) return {status, {}};
  // Bounds are inclusive, and the negated form refuses NaN. A minimum above its maximum is refused
  // too, so a box across 180 degrees has to be asked for as two boxes.
  if (!(-90.0 <= min_latitude && min_latitude <= max_latitude && max_latitude <= 90.0) ||
      !(-180.0 <= min_longitude && min_longitude <= max_longitude && max_longitude <= 180.0)) {
    return {status_of(ErrorCode::invalid_argument), {}};
  }
  GeoFilter filter{min_latitude, max_latitude, min_longitude, max_longitude};
  return geo_scan(file, holder, *table, rowmap, table_id, column, filter, "scan_geo_box", progress, context,
                  result_limit, own);
}

Outcome<RowNumberList> scan_geo_radius(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                       const TableRowMap& rowmap, uint16_t table_id, uint16_t column, double latitude,
                                       double longitude, double radius_km, ProgressCheck progress, void* context,
                                       uint32_t result_limit, const PageSource* own) {
  Status status;
  const TableRecord* table = geo_table(schema, table_id, column, &status);
  if (table == nullptr) return {status, {}};
  // The same negated form turns away NaN in any of the three values; a radius of 0 is refused.
  if (!(std::fabs(latitude) <= 90.0) || !(std::fabs(longitude) <= 180.0) || !(radius_km > 0.0)) {
    return {status_of(ErrorCode::invalid_argument), {}};
  }
  // The box that holds the whole spherical cap, a little wide against
  // rounding: the latitudes within the radius's angle, and the longitudes
  // of the cap's widest point. A cap over a pole or across 180 degrees
  // keeps every longitude and leaves the choice to the distance.
  constexpr double kSlack = 1e-9;
  // The radius as an angle at the earth's centre, in radians; dlat is the same angle in degrees.
  const double angle = radius_km / (kEarthDiameterKm / 2.0);
  const double dlat = angle / kDegreesToRadians + kSlack;
  GeoFilter filter{latitude - dlat, latitude + dlat, -180.0, 180.0};
  // Held at a quarter turn, because the sine falls again beyond it and would make a larger cap
  // seem narrower.
  const double reach = std::sin(std::min(angle, 1.5707963267948966));
  const double cos_lat = std::cos(latitude * kDegreesToRadians);
  // With no pole in the cap and reach below cos_lat, the arcsine's argument stays under 1.
  if (filter.max_lat < 90.0 && filter.min_lat > -90.0 && reach < cos_lat) {
    // Meridians draw together away from the equator: at latitude 60 an angle of 1 degree gives
    // 0.01745 / 0.5 = 0.0349, so the box reaches about 2 degrees to each side.
    const double dlon = std::asin(reach / cos_lat) / kDegreesToRadians + kSlack;
    // At longitude 179.5 with a dlon of 2 the box would end at 181.5, so the full range of
    // longitudes stays in place.
    if (longitude - dlon >= -180.0 && longitude + dlon <= 180.0) {
      filter.min_lon = longitude - dlon;
      filter.max_lon = longitude + dlon;
    }
  }
  // From here geo_matches also tests the distance, which removes the box's corners that lie
  // outside the circle.
  filter.radius = true;
  filter.lat0 = latitude;
  filter.lon0 = longitude;
  filter.r = radius_km;
  return geo_scan(file, holder, *table, rowmap, table_id, column, filter, "scan_geo_radius", progress, context,
                  result_limit, own);
}

}  // namespace zeq
