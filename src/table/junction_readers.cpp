/*
 * Link lookups come first: a table and a link name are resolved to a junction table and a
 * direction by matching owner and column in the schema. Two readers then turn row numbers into
 * linked ones. One asks the catalog for the pages whose range admits a single source row and
 * gathers the matches in a growing array. The other loads the junction's page ranges once, picks
 * the pages that may hold one of many sorted keys, and hands pairs to a visitor. Both take the
 * direction as `forward`, which must come from the same lookup as the junction id, since it
 * decides which half of a pair is compared.
 */
#include "table/junction_readers.h"

#include <algorithm>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "storage/page_codec.h"
#include "table/page_minmax.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// `owner` is the table that declares the link column, whichever end the caller asks from. The
// result points into the schema's table array.
const TableRecord* junction_of(const Schema& schema, uint16_t owner, uint16_t column) {
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    if (t.kind == kTableKindJunction && t.junction_owner == owner && t.junction_column == column) return &t;
  }
  return nullptr;
}

// False means the list is unchanged: its fields are updated only after the larger array exists.
// Capacity doubles from 16 and may reach 2^31 entries; the next doubling would pass the 32-bit
// count and is refused.
bool push_target(TargetList* list, uint64_t row) {
  if (list->count >= list->capacity) {
    const uint64_t grown = list->capacity == 0 ? kTargetListFirstCapacity : list->capacity * 2;
    if (grown > 0xFFFFFFFFull) return false;
    auto* rows = static_cast<uint64_t*>(mem_realloc(list->rows, grown * 8));
    if (rows == nullptr) return false;
    list->rows = rows;
    list->capacity = grown;
  }
  list->rows[list->count++] = row;
  return true;
}

}  // namespace

void target_list_free(TargetList* list) {
  mem_free(list->rows);
  *list = TargetList{};
}

// With column 2 of table 3 linking to table 7 through junction 9, asking from table 3 gives {9, 7,
// 1, 1} and asking from table 7 gives {9, 3, 0, 1}. A result with `found` 0 means no link.
LinkDescription schema_find_link(const Schema& schema, uint16_t table_id, const char* name) {
  LinkDescription link;
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return link;
  if (name != nullptr) {
    const ColumnLookup own = find_column_by_name(*table, name);
    if (own.found && table->columns[own.index].type == code_of(ColumnType::link)) {
      const TableRecord* junction = junction_of(schema, table_id, own.index);
      // An own link column without a junction ends the search as not found; incoming links of the
      // same name are not tried.
      if (junction == nullptr) return link;
      return LinkDescription{junction->id, table->columns[own.index].link_target, 1, 1};
    }
  }
  if (name == nullptr) return link;
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& s = schema.tables[i];
    // Link columns of junction tables are left out, so the search cannot answer with a junction as
    // the other table.
    if ((s.kind != kTableKindOrdinary && s.kind != kTableKindSystem) || s.columns == nullptr) continue;
    for (uint16_t c = 0; c < s.column_count; ++c) {
      const ColumnRecord& column = s.columns[c];
      if (column.type != code_of(ColumnType::link) || column.link_target != table_id) continue;
      if (!name_equal(column.name, name)) continue;
      const TableRecord* junction = junction_of(schema, s.id, c);
      // Unlike the own-column case, a column without a junction here lets the search go on to
      // later columns and tables.
      if (junction != nullptr) return LinkDescription{junction->id, s.id, 0, 1};
    }
  }
  return link;
}

Status junction_scan_page(FileRecord& file, const CatalogHolder& holder, const JunctionPageProvider* provider,
                          uint64_t buffer_length, uint8_t* buffer, uint32_t page, uint64_t source_row, uint8_t forward,
                          TargetList* list) {
  if (buffer == nullptr || buffer_length < kPageBytes) return status_of(ErrorCode::invalid_argument);
  const uint8_t* held = nullptr;
  if (provider != nullptr && provider->callback != nullptr)
    held = provider->callback(provider->user, page, holder, *provider);
  if (held != nullptr) {
    // The provider's image is copied, so the row loop below works on the caller's buffer in both
    // cases.
    std::memcpy(buffer, held, kPageBytes);
  } else {
    Status status = read_table_page(file, holder, page, buffer_length, buffer);
    if (!status.ok()) return status;
  }
  // Counts pages served by the provider too, but not a page whose read failed.
  ++list->pages_read;
  uint32_t rows = load_u16_le(kPageBytes, buffer, 0);
  const uint32_t fit = static_cast<uint32_t>(kPageRecordAreaBytes / kJunctionRowBytes);
  // The stored row count is capped at what the record area can hold, so a damaged head cannot lead
  // the loop past the page.
  if (rows > fit) rows = fit;
  const uint32_t from = forward != 0 ? kJunctionFirstOffset : kJunctionSecondOffset;
  const uint32_t to = forward != 0 ? kJunctionSecondOffset : kJunctionFirstOffset;
  for (uint32_t r = 0; r < rows; ++r) {
    // Slot 2 starts at 64 + 2 * 34 = 132, which puts its two row numbers at bytes 150 and 158.
    const uint8_t* row = buffer + kPageHeadBytes + uint64_t{r} * kJunctionRowBytes;
    if (row[0] != 0) continue;
    if (load_u64_le(kJunctionRowBytes, row, from) != source_row) continue;
    // Targets are appended as found: a pair stored twice yields its target twice. On refusal the
    // earlier targets stay in the list for the caller to free.
    if (!push_target(list, load_u64_le(kJunctionRowBytes, row, to))) return status_of(ErrorCode::out_of_memory);
  }
  return status_ok();
}

TargetList junction_collect_targets(FileRecord& file, const CatalogHolder& holder, uint16_t junction_table,
                                    uint64_t source_row, uint8_t forward, const JunctionPageProvider* provider) {
  TargetList list;
  const uint8_t side = forward != 0 ? kRangeSideFirst : kRangeSideSecond;
  // Low and high are both the source row, so the search keeps the pages whose range on the key
  // side contains it.
  Outcome<PageList> pages = minmax_candidate_pages(holder, junction_table, kPageKindJunction, side, source_row,
                                                   source_row);
  if (!pages.status.ok()) {
    list.status = pages.status;
    return list;
  }
  // Nothing was pushed to the page list, so there is no array to free on this path.
  if (pages.value.count == 0) return list;
  auto* buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  list.rows = static_cast<uint64_t*>(mem_alloc(kTargetListFirstCapacity * 8));
  if (buffer == nullptr || list.rows == nullptr) {
    mem_free(buffer);
    page_list_free(&pages.value);
    target_list_free(&list);
    // Set after target_list_free, which resets the whole list, status included.
    list.status = status_of(ErrorCode::out_of_memory);
    return list;
  }
  list.capacity = kTargetListFirstCapacity;
  for (uint32_t i = 0; i < pages.value.count; ++i) {
    Status status = junction_scan_page(file, holder, provider, kPageBytes, buffer, pages.value.pages[i], source_row,
                                       forward, &list);
    if (!status.ok()) {
      mem_free(buffer);
      page_list_free(&pages.value);
      target_list_free(&list);
      list.status = status;
      return list;
    }
  }
  mem_free(buffer);
  page_list_free(&pages.value);
  if (list.count == 0) {
    // An empty result gives up its first array so that `rows` is null, while the number of pages
    // read is carried over the reset.
    const uint32_t read = list.pages_read;
    target_list_free(&list);
    list.pages_read = read;
  }
  return list;
}

// The keys must be ascending, because both the page choice and the row test search them by
// halving. Pages are chosen before the first visit.
Status junction_visit_keys(FileRecord& file, const CatalogHolder& holder, uint16_t junction_table,
                           const uint64_t* sorted_keys, uint64_t key_count, uint8_t forward,
                           const JunctionPageProvider* provider, JunctionPairVisitor visitor, void* user) {
  if (key_count == 0) return status_ok();
  const uint64_t* keys_end = sorted_keys + key_count;
  const uint8_t side = forward != 0 ? kRangeSideFirst : kRangeSideSecond;
  Outcome<PageMinMaxSet> ranges = load_page_minmax(holder, junction_table, kPageKindJunction, side);
  if (!ranges.status.ok()) return ranges.status;
  PageList pages;
  bool refused = false;
  for (uint32_t i = 0; i < ranges.value.count && !refused; ++i) {
    const PageMinMax& r = ranges.value.entries[i];
    // Finds the smallest key not below the page's low; the page is wanted if that key is also
    // within its high. With keys 5 and 40, a page of range 10 to 30 gets 40 and is skipped.
    const uint64_t* at = std::lower_bound(sorted_keys, keys_end, r.low);
    if (at != keys_end && *at <= r.high) refused = !page_list_push(&pages, r.page);
  }
  page_minmax_free(&ranges.value);
  if (refused) {
    page_list_free(&pages);
    return status_of(ErrorCode::out_of_memory);
  }
  // The ranges come ordered by low, so the pages are sorted here to be visited by page number.
  std::sort(pages.pages, pages.pages + pages.count);
  auto* buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  // With no candidate pages the buffer is not used, so its absence is no error.
  if (buffer == nullptr && pages.count > 0) {
    page_list_free(&pages);
    return status_of(ErrorCode::out_of_memory);
  }
  const uint32_t from = forward != 0 ? kJunctionFirstOffset : kJunctionSecondOffset;
  const uint32_t to = forward != 0 ? kJunctionSecondOffset : kJunctionFirstOffset;
  Status status;
  for (uint32_t p = 0; p < pages.count && status.ok(); ++p) {
    const uint8_t* image = nullptr;
    if (provider != nullptr && provider->callback != nullptr) {
      // The image is read in place here, not copied, so it has to stay valid while the visitor
      // runs on its rows.
      image = provider->callback(provider->user, pages.pages[p], holder, *provider);
    }
    if (image == nullptr) {
      status = read_table_page(file, holder, pages.pages[p], kPageBytes, buffer);
      if (!status.ok()) break;
      image = buffer;
    }
    uint32_t rows = load_u16_le(kPageBytes, image, 0);
    const uint32_t fit = static_cast<uint32_t>(kPageRecordAreaBytes / kJunctionRowBytes);
    if (rows > fit) rows = fit;
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* row = image + kPageHeadBytes + uint64_t{r} * kJunctionRowBytes;
      if (row[0] != 0) continue;
      const uint64_t key = load_u64_le(kJunctionRowBytes, row, from);
      // A page's range can span numbers that are not keys, so each live row is tested against the
      // key list.
      if (!std::binary_search(sorted_keys, keys_end, key)) continue;
      if (!visitor(user, key, load_u64_le(kJunctionRowBytes, row, to))) {
        status = status_of(ErrorCode::none);
        // The break leaves just the row loop; moving `p` to the end stops the page loop as well.
        p = pages.count;
        break;
      }
    }
  }
  mem_free(buffer);
  page_list_free(&pages);
  return status;
}

}  // namespace zeq
