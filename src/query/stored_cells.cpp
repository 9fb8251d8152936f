/*
 * Reads single cells of stored rows and turns them into typed values or display text. Both readers
 * share one path: the row map gives the row's page and slot, the page's head gives the layout, and
 * the decoded cell becomes a value. Link columns go another way: the linked rows are collected
 * from a junction table, and the id of each is read through the same cell reader. A link's text
 * handed out as a value lies in a buffer of the thread, which the next such read on that thread
 * fills again.
 */
#include "query/stored_cells.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "core/decimal64.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "core/thread_scratch.h"
#include "database/database.h"
#include "eval/page_cache.h"
#include "eval/value_text.h"
#include "query/link_stages.h"
#include "query/sort_cell_copies.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/page_codec.h"
#include "table/cell_value.h"
#include "table/junction_readers.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

// The most ids one link cell lists. They are the first 64 that could be read, sorted among
// themselves, and not the 64 smallest of all.
constexpr uint32_t kLinkIds = 64;

// Cuts the text to fit and always ends it with a zero: "empty" in four bytes becomes "emp". A
// capacity of 0 has to leave first, because capacity - 1 would wrap around.
void put(char* buffer, size_t capacity, const char* text) {
  if (capacity == 0) return;
  const size_t n = std::min(std::strlen(text), capacity - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// The cell of a stored row: found, or none (code 0) or a failure.
struct CellRead {
  ErrorCode code = ErrorCode::none;
  bool found = false;
  CellView cell;
  const TableRecord* table = nullptr;
  BlobLevelBits blob_bits = 0;
  int8_t named_id = -1;  // whether the column is named id (-1: not known)
};

}  // namespace

// A null result has two meanings. With *code set the read failed; with *code untouched the table
// has no row map or the row has no page, and callers treat the cell as none. The caller must
// therefore set *code to none beforehand. On success *entry tells the slot within the page.
const uint8_t* stored_row_page(RowContext& context, uint16_t table_id, uint64_t row, uint8_t* page_buffer,
                               const RowMapEntry** entry, ErrorCode* code) {
  const TableRowMap* rowmap = row_context_rowmap(context, table_id);
  if (rowmap == nullptr) return nullptr;
  if (rowmap->version == nullptr || row >= rowmap->version->covered) {
    *code = ErrorCode::not_found;
    return nullptr;
  }
  const RowMapEntry* found = rowmap_get(rowmap->version, row);
  if (found == nullptr) {
    // A partly read map whose range could not be read in: say why.
    const Status need = rowmap_need_rows(rowmap->version, row, row + 1);
    *code = need.ok() ? ErrorCode::out_of_memory : need.code;
    return nullptr;
  }
  if (found->page == kRowMapNoPage) return nullptr;
  *entry = found;
  // The staged image is used only if both page and slot match the entry; otherwise the page is
  // fetched.
  const StagedRow& staged = context.staged;
  return staged.image != nullptr && staged.page == found->page && staged.slot == found->slot
             ? staged.image
             : fetch_cell_page(context, found->page, page_buffer, code);
}

namespace {

// `known` is the schema's record of the table when the caller has it.
CellRead read_cell(RowContext& context, uint16_t table_id, uint64_t row, uint16_t column, uint8_t* page_buffer,
                   const TableRecord* known) {
  CellRead out;
  bool named_id = false;
  // A staged copy of the cell spares the page read and the layout work. If the table is unknown or
  // the column out of range, the half-filled result is reset and the ordinary path below decides
  // on the error.
  if (staged_copy_cell(context, table_id, row, column, &out.cell, &named_id)) {
    out.table = known != nullptr ? known : schema_table_by_id(*context.schema, table_id);
    if (out.table != nullptr && column < out.table->column_count) {
      out.named_id = named_id ? 1 : 0;
      out.found = true;
      return out;
    }
    out = CellRead{};
  }
  const RowMapEntry* entry = nullptr;
  const uint8_t* page = stored_row_page(context, table_id, row, page_buffer, &entry, &out.code);
  // The code may still be none here, which means that no row is stored and not that reading
  // failed.
  if (page == nullptr) return out;
  out.table = known != nullptr ? known : schema_table_by_id(*context.schema, table_id);
  if (out.table == nullptr) {
    out.code = ErrorCode::table_not_found;
    return out;
  }
  if (column >= out.table->column_count) {
    out.code = ErrorCode::internal_error;
    return out;
  }
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(page, kPageBytes), &head);
  // The page's layout plan answers the stride and the cell's place without
  // summing the widths of the columns before it for every cell.
  const RowCellPlan* plan = row_cell_plan(*out.table, head.levels, head.blob_bits);
  const uint32_t width = plan != nullptr ? planned_page_stride(*plan, head) : checked_page_stride(*out.table, head);
  // Rows lie one after another behind the page head, so slot 3 at a width of 40 starts 120 bytes
  // after it. The slot is widened to 64 bits before it is multiplied.
  const uint64_t start = kPageHeadBytes + uint64_t{entry->slot} * width;
  // The slot comes from the row map and the row count from the page. The two have to be checked
  // against each other before the cell is read, or a wrong slot would lead to bytes that are no
  // row.
  if (const char* fault = placed_row_fault(page, head.rows, width, entry->slot)) [[unlikely]] {
    record_thread_error(ErrorCode::corrupted, "table %u: a row is placed at slot %u of page %u, which %s", table_id,
                        unsigned{entry->slot}, entry->page, fault);
    out.code = ErrorCode::corrupted;
    return out;
  }
  // Without a plan the cell is located from the table record and the head. Both ways have to give
  // the same cell.
  out.cell = plan != nullptr ? read_planned_cell(width, page + start, *out.table, *plan, column)
                             : read_row_cell(width, page + start, *out.table, &head.levels, column, &head.blob_bits);
  out.blob_bits = head.blob_bits;
  // The plan keeps one bit for each column named id. Without a plan, -1 makes cell_value compare
  // the name itself.
  out.named_id = plan != nullptr ? ((plan->named_id >> column) & 1) != 0 : -1;
  if (!out.cell.status.ok()) {
    out.code = out.cell.status.code;
    return out;
  }
  out.found = true;
  return out;
}

// The tag may fill its array without a closing zero, so its length is bounded by the array.
bool tag_is_text(const ColumnRecord& c) { return is_text_tag(c.tag, strnlen(c.tag, sizeof(c.tag))); }

// The field holds the number of decimals plus one: 1 means none, 3 means two, 17 means sixteen.
// Values outside 1 to 17 give -1, for a column that declares nothing.
int32_t declared_decimals(const ColumnRecord& c) { return c.decimals >= 1 && c.decimals <= 17 ? c.decimals - 1 : -1; }

Outcome<Value> cell_value(const CellRead& r, uint16_t column, bool* bin) {
  const ColumnRecord& c = r.table->columns[column];
  // The answer found while reading the cell is preferred, which saves comparing the name for each
  // cell.
  const bool is_id = c.type == code_of(ColumnType::number) &&
                     (r.named_id >= 0 ? r.named_id == 1 : name_equal(c.name, "id"));
  return stored_cell_value(*r.table, column, r.cell, is_id, bin);
}

}  // namespace

namespace {

// Built in the caller's record, never copied out of a local one: the
// reader's narrow stores read back as one wide load would stall every cell.
Outcome<Value> scalar_cell_value(std::span<const uint8_t> bytes, uint8_t type, bool is_id) {
  Outcome<Value> v = cell_to_value(bytes, type, is_id);
  // For these kinds the low 32 bits of the payload, read as a signed number, have to be at least
  // 1. Otherwise the cell becomes a none value while the status stays ok.
  if (v.status.ok() &&
      (v.value.kind == ValueKind::date || v.value.kind == ValueKind::datetime ||
       v.value.kind == ValueKind::datetime_ms || v.value.kind == ValueKind::datetime_ns) &&
      static_cast<int32_t>(static_cast<uint32_t>(v.value.payload)) < 1) {
    v.value = Value{};
  }
  return v;
}

}  // namespace

// The column must exist in the table, as it is not tested here. With *bin set the value is left as
// none, and the callers show a fixed text in its place.
Outcome<Value> stored_cell_value(const TableRecord& t, uint16_t column, const CellView& cell, bool is_id, bool* bin) {
  const ColumnRecord& c = t.columns[column];
  *bin = c.type == code_of(ColumnType::big_number) || is_vector_code(c.type);
  if (*bin) return {status_ok(), Value{}};
  const std::span<const uint8_t> bytes(cell.data, cell.length);
  if (c.type == code_of(ColumnType::blob)) {
    // The cell's bytes begin with a prefix that is taken off first. The payload then holds the
    // inner length, and the column's tag alone decides between text and blob.
    Outcome<std::span<const uint8_t>> inner = read_prefixed_cell(bytes);
    if (!inner.status.ok()) return {inner.status, Value{}};
    Value v;
    v.kind = tag_is_text(c) ? ValueKind::text : ValueKind::blob;
    v.payload = inner.value.size();
    value_set_bytes(v, inner.value.data());
    return {status_ok(), v};
  }
  // Fewer than eight bytes cannot hold an id, so this is reported before the cell is decoded.
  if (is_id && cell.length < 8) return {status_of(ErrorCode::corrupted), Value{}};
  return scalar_cell_value(bytes, c.type, is_id);
}

const uint8_t* fetch_cell_page(RowContext& context, uint32_t page, uint8_t* page_buffer, ErrorCode* error) {
  // With main_page set the image comes from the context and page_buffer is not used, so it may be
  // null. Otherwise the page is written into page_buffer, and the next fetch into the same buffer
  // replaces it.
  if (context.main_page != nullptr) {
    const uint8_t* image = row_context_page(context, page);
    if (image == nullptr) {
      *error = context.page_error != 0 ? static_cast<ErrorCode>(context.page_error) : ErrorCode::io_error;
    }
    return image;
  }
  if (page_buffer == nullptr) {
    *error = ErrorCode::invalid_argument;
    return nullptr;
  }
  const Status s = fetch_page(context.database, context.catalog_holder, context.overlay_hooks, page, page_buffer);
  if (!s.ok()) {
    *error = s.code;
    return nullptr;
  }
  return page_buffer;
}

// Writes the ids of the linked rows in ascending order, such as [3 5 9]. False means that *error
// is set, and the buffer may then hold the "[]" from the start.
bool link_cell_text(RowContext& context, uint16_t table_id, uint64_t row, uint16_t column, uint8_t* page_buffer,
                    char* buffer, size_t capacity, ErrorCode* error) {
  *error = ErrorCode::none;
  // Even "[]" needs three bytes with its closing zero. A smaller buffer is left untouched, and
  // this is no error.
  if (capacity <= 2) return true;
  // Written first, so that the early returns below leave a finished text for a column without a
  // junction or a row without links.
  put(buffer, capacity, "[]");
  const TableRecord* table = context.schema != nullptr ? schema_table_by_id(*context.schema, table_id) : nullptr;
  if (table == nullptr || column >= table->column_count) return true;
  const uint16_t target = table->columns[column].link_target;
  uint16_t junction = 0;
  // The pairs of a link column lie in a junction table of their own, recognised by its owning
  // table and column. An id of 0 stands for none found.
  for (uint16_t i = 0; i < context.schema->table_count; ++i) {
    const TableRecord& t = context.schema->tables[i];
    if (t.kind == kTableKindJunction && t.junction_owner == table_id && t.junction_column == column) junction = t.id;
  }
  if (junction == 0 || context.database == nullptr || context.catalog_holder == nullptr) return true;
  // The open transaction's own pairs may sit in its batch.
  const JunctionPageProvider provider = overlay_junction_provider(context);
  TargetList targets = junction_collect_targets(context.database->file, *context.catalog_holder, junction, row, 1,
                                                &provider);
  // From here on each way out frees the target list, that of a failed collection included.
  if (!targets.status.ok()) {
    *error = targets.status.code;
    target_list_free(&targets);
    return false;
  }
  if (targets.count == 0) {
    target_list_free(&targets);
    return true;
  }
  const TableRecord* other = schema_table_by_id(*context.schema, target);
  int32_t id_column = -1;
  for (uint16_t c = 0; other != nullptr && c < other->column_count; ++c) {
    if (name_equal(other->columns[c].name, "id")) {
      id_column = c;
      break;
    }
  }
  // Linked rows without an id column have nothing to list, so their number is shown instead, as in
  // (3 links).
  if (id_column < 0) {
    std::snprintf(buffer, capacity, "(%u links)", targets.count);
    target_list_free(&targets);
    return true;
  }
  uint64_t ids[kLinkIds];
  uint32_t n = 0;
  for (uint32_t i = 0; i < targets.count && n < kLinkIds; ++i) {
    const ResultCell cell = read_result_cell(context, target, targets.rows[i], static_cast<uint16_t>(id_column),
                                             page_buffer);
    if (cell.error != 0) {
      *error = static_cast<ErrorCode>(cell.error);
      target_list_free(&targets);
      return false;
    }
    uint64_t id = 0;
    // An id that is none or empty is left out and takes no place among the 64.
    if (cell.state != 0) continue;
    if (cell.value.kind == ValueKind::row_id) {
      id = cell.value.payload;
    } else if (cell.value.kind == ValueKind::number) {
      // An id stored as a decimal loses its fraction, and a value of zero or less is listed as 0.
      const Decimal64 d = cell.value.payload;
      const double x = decimal64_to_double(&d);
      id = x > 0 ? static_cast<uint64_t>(x) : 0;
    } else {
      continue;
    }
    // Inserts the id in its sorted place by moving larger ones up: 5 arriving after 3 and 9 pushes
    // 9 to index 2 and lands at index 1. n is below kLinkIds here, so the move stays inside the
    // array.
    uint32_t at = n;
    while (at > 0 && ids[at - 1] > id) {
      ids[at] = ids[at - 1];
      --at;
    }
    ids[at] = id;
    ++n;
  }
  const bool more = targets.count > kLinkIds;
  target_list_free(&targets);
  size_t position = 0;
  char piece[32];
  buffer[position++] = '[';
  bool cut = false;
  for (uint32_t i = 0; i < n; ++i) {
    const int len = std::snprintf(piece, sizeof(piece), i == 0 ? "%llu" : " %llu",
                                  static_cast<unsigned long long>(ids[i]));
    // The strict test leaves at least six bytes behind the id: four for the space and the
    // ellipsis, one for the bracket and one for the closing zero. An id that does not fit is
    // dropped whole and not cut in the middle.
    if (position + static_cast<size_t>(len) + 5 >= capacity) {
      cut = true;
      break;
    }
    std::memcpy(buffer + position, piece, static_cast<size_t>(len));
    position += static_cast<size_t>(len);
  }
  if ((more || cut) && position + 6 < capacity) {
    // The ellipsis takes three bytes in UTF-8, four with the space before it.
    std::memcpy(buffer + position, " \xE2\x80\xA6", 4);
    position += 4;
  }
  if (position + 1 < capacity) buffer[position++] = ']';
  buffer[position] = '\0';
  return true;
}

namespace {

// A type of its own, by which thread_scratch hands out the buffer. Long ids fill it before the
// limit of 64 is reached: 64 ids of ten digits need about 700 bytes.
struct LinkCellText {
  char text[600];
};

}  // namespace

ResultCell read_result_cell(RowContext& context, uint16_t table, uint64_t row, uint16_t column, uint8_t* page_buffer) {
  ResultCell out;
  // A row that is absent is no error; the result keeps its defaults.
  if (row == kNoRowId || context.schema == nullptr) return out;
  const TableRecord* t = schema_table_by_id(*context.schema, table);
  if (t != nullptr && column < t->column_count && t->columns[column].type == code_of(ColumnType::link)) {
    // The link's text lives in the caller's thread buffer of link texts.
    LinkCellText* scratch = thread_scratch<LinkCellText>();
    if (scratch == nullptr) {
      out.error = static_cast<uint32_t>(ErrorCode::out_of_memory);
      return out;
    }
    char* text = scratch->text;
    ErrorCode error = ErrorCode::none;
    if (!link_cell_text(context, table, row, column, page_buffer, text, sizeof(scratch->text), &error)) {
      out.error = static_cast<uint32_t>(error);
      return out;
    }
    out.state = 0;
    out.value.kind = ValueKind::text;
    out.value.payload = std::strlen(text);
    value_set_bytes(out.value, text);
    return out;
  }
  const CellRead r = read_cell(context, table, row, column, page_buffer, t);
  // With a code of none this leaves error at 0, so a row that is not stored reads like an absent
  // one.
  if (!r.found) {
    out.error = static_cast<uint32_t>(r.code);
    return out;
  }
  if (r.cell.state == CellState::none) return out;
  if (r.cell.state == CellState::empty || r.cell.state == CellState::read_as_empty) {
    out.state = 2;
    return out;
  }
  bool bin = false;
  Outcome<Value> v = cell_value(r, column, &bin);
  if (!v.status.ok()) {
    out.error = static_cast<uint32_t>(v.status.code);
    return out;
  }
  if (bin) {
    // Static, so that the bytes outlive the call. The payload of 5 is the length without the
    // closing zero.
    static const char kBin[] = "<bin>";
    out.value.kind = ValueKind::text;
    out.value.payload = 5;
    value_set_bytes(out.value, kBin);
  } else {
    out.value = v.value;
  }
  // Decided from the value and not from the cell's state, because a stored date can still turn
  // into none in scalar_cell_value.
  out.state = out.value.kind == ValueKind::none ? 1 : 0;
  return out;
}

Status cell_to_text(RowContext& context, uint16_t table, uint64_t row, uint16_t column, uint8_t* page_buffer,
                    char* buffer, size_t capacity) {
  if (capacity == 0) return status_ok();
  // Stands in the buffer from the start, so that the returns for an absent row, a none cell or a
  // failed read need not write it.
  put(buffer, capacity, "none");
  if (row == kNoRowId || context.schema == nullptr) return status_ok();
  const TableRecord* t = schema_table_by_id(*context.schema, table);
  if (t != nullptr && column < t->column_count && t->columns[column].type == code_of(ColumnType::link)) {
    ErrorCode error = ErrorCode::none;
    if (!link_cell_text(context, table, row, column, page_buffer, buffer, capacity, &error)) {
      // link_cell_text has put "[]" into the buffer by now, which would look like a row without
      // links.
      put(buffer, capacity, "none");
      return status_of(error);
    }
    return status_ok();
  }
  const CellRead r = read_cell(context, table, row, column, page_buffer, t);
  if (!r.found) return r.code == ErrorCode::none ? status_ok() : status_of(r.code);
  if (r.cell.state == CellState::none) return status_ok();
  if (r.cell.state == CellState::empty || r.cell.state == CellState::read_as_empty) {
    put(buffer, capacity, "empty");
    return status_ok();
  }
  bool bin = false;
  Outcome<Value> v = cell_value(r, column, &bin);
  if (!v.status.ok()) return v.status;
  if (bin) {
    put(buffer, capacity, "<bin>");
    return status_ok();
  }
  const ColumnRecord& c = r.table->columns[column];
  // Numbers are formatted apart from the other kinds because the decimals the column declares
  // apply to them alone.
  if (v.value.kind == ValueKind::number) {
    format_number_cell(v.value.payload, buffer, capacity, declared_decimals(c));
  } else if (v.value.kind == ValueKind::blob) {
    blob_hex_text(buffer, capacity, v.value.payload, reinterpret_cast<const uint8_t*>(value_bytes(v.value)));
  } else {
    value_to_text(v.value, buffer, capacity, -1);
  }
  return status_ok();
}

}  // namespace zeq
