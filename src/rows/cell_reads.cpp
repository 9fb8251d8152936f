/*
 * Picks a row of a table, by number or by id, and then decodes single cells of it. Picking finds
 * the table by name, takes the row's page and slot from the table's row map, brings that page into
 * h.reader.view and leaves h.reader.current pointing at the row's bytes. Getters come after a
 * picked row: current_cell finds its table again, checks the column and hands back the cell, and
 * the getter turns the bytes into a value and a state. The view, its lease, the current row and
 * the kept cell plan are shared through h.reader, so they are touched under the reader mutex. The
 * functions ending in _locked and the row_run pair leave locking to their caller.
 */
#include "rows/cell_reads.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/text_fold.h"
#include "database/commit_unique_check.h"
#include "database/database.h"
#include "handle/handle_lock.h"
#include "handle/write_batch.h"
#include "storage/shared_page_cache.h"
#include "schema/row_image.h"
#include "table/page_buffer.h"
#include "table/page_minmax.h"
#include "table/row_access.h"
#include "table/row_walk.h"
#include "table/table_pages.h"
#include "table/unique_lookups.h"

namespace zeq {

namespace {

// The largest row number an int64_t can hold. find_row_by_id_impl returns rows and negated error
// codes through one int64_t, so a row above this would read as a failure.
constexpr uint64_t kMaxRowNumber = (uint64_t{1} << 63) - 1;

// Shared hold of the handle lock for one scope, given back on every return path. Where the reader
// mutex is needed as well, it is taken after this one; taking the two in the other order elsewhere
// could deadlock.
struct ZEQ_SCOPED_CAPABILITY ReadHold {
  DatabaseHandle& handle;
  explicit ReadHold(DatabaseHandle& h) ZEQ_ACQUIRE_SHARED(h.lock) : handle(h) { read_lock(&handle); }
  ~ReadHold() ZEQ_RELEASE() { read_unlock(&handle); }
};

const TableRecord* table_by_name(const Schema& schema, const char* name) { return table_named(schema, name); }

bool column_is_id(const TableRecord& table, uint16_t column) {
  const ColumnLookup id = find_id_column(table);
  return id.found && id.index == column;
}

// The page the current row is read from, into h.reader.view: the open
// batch's image when it holds the page (copied into the reader buffer), else
// the stored page as the shared cache holds it (held, not copied), else the
// stored page decoded into the reader buffer; nothing when the view holds the
// page already (then *reused, when asked, is set). The caller holds the
// reader mutex.
Status fetch_reader_page(DatabaseHandle& h, uint32_t page, bool* reused = nullptr) {
  if (reused != nullptr) *reused = false;
  // The reader buffer is allocated at the first read and kept in the handle, so later reads do not
  // allocate.
  if (h.reader.page == nullptr) {
    h.reader.page = static_cast<uint8_t*>(mem_alloc(kBatchPageBytes));
    if (h.reader.page == nullptr) return status_of(ErrorCode::out_of_memory);
  }
  // Inside an open transaction the batch's image comes first, because it carries rows the stored
  // page does not have yet.
  if (h.write.txn.open != 0) {
    if (const uint8_t* held = batch_page_lookup(&h, page)) {
      // Neither this branch nor the read_table_page one below assigns h.reader.view, so both count
      // on this release to leave the view at the reader buffer instead of at a leased page.
      release_reader_view(h);
      std::memcpy(h.reader.page, held, kBatchPageBytes);
      // The key stays empty for a batch image: a later write can change that image, and a matching
      // key would let the next call serve this old copy. Each read of a batch page therefore
      // copies it again.
      h.reader.key = ReaderPageKey{};
      return status_ok();
    }
  }
  const CatalogEntry* entry = cat_get(h.database.catalog, page);
  ReaderPageKey& key = h.reader.key;
  // The view is reused only if the page number, checksum, frame, slot and change count all match
  // what was noted when it was filled. A page rewritten in between differs in its catalog entry or
  // in the view's change count and is fetched anew.
  if (entry != nullptr && key.valid != 0 && key.page == page && key.crc == entry->crc &&
      key.frame_page == entry->frame_page && key.slot == entry->slot && key.change_count == h.view.change_count &&
      h.reader.view != nullptr) {
    if (reused != nullptr) *reused = true;
    return status_ok();
  }
  // The key is emptied before the fetch, so a read that fails below cannot leave a key claiming
  // the view still holds the former page.
  key = ReaderPageKey{};
  release_reader_view(h);
  // With a lease the view points straight into the shared cache, and those bytes may be used until
  // release_reader_view gives the lease back. A page with no catalog entry, or one the cache does
  // not lease, is decoded into the handle's own buffer.
  if (entry != nullptr && table_page_lease(h.database.file, h.database.catalog.current, page, &h.reader.lease)) {
    h.reader.view = h.reader.lease.page;
  } else {
    Status status = read_table_page(h.database.file, h.database.catalog, page, kBatchPageBytes, h.reader.page);
    if (!status.ok()) return status;
  }
  if (entry != nullptr) key = ReaderPageKey{1, page, entry->crc, entry->frame_page, entry->slot, h.view.change_count};
  return status_ok();
}

// Shared by both ways of placing a row, so they report damage with the same code and message. The
// fault text must read on from "a page, which".
Status placed_row_damage(uint16_t table_id, uint16_t slot, const char* fault) {
  set_thread_last_error(ErrorCode::corrupted, "table %u: a row is placed at slot %u of a page, which %s",
                        unsigned{table_id}, unsigned{slot}, fault);
  return status_of(ErrorCode::corrupted);
}

// Points the current row at slot `slot` of the page in the reader buffer.
Status point_current_row(DatabaseHandle& h, const TableRecord& table, uint16_t slot) {
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(h.reader.view, kPageHeadBytes), &head);
  // The stride comes from this page's head, since the text levels and blob bits in it decide how
  // wide the cells are. Two pages of one table can therefore have rows of different widths.
  const uint32_t width = checked_page_stride(table, head);
  // The row map names a row of the page: one it does not hold is damage.
  if (const char* fault = placed_row_fault(h.reader.view, head.rows, width, slot)) [[unlikely]] {
    return placed_row_damage(table.id, slot, fault);
  }
  // Rows lie back to back after the page head: with a width of 100, slot 3 starts 300 bytes past
  // it. The product is taken in 64 bits so that a large slot times a large width cannot wrap.
  const uint8_t* image = h.reader.view + kPageHeadBytes + uint64_t{slot} * width;
  // The new current row names no planned table yet. If no plan fits below, it stays that way and
  // current_cell works out each cell's place from the page's layout bits.
  h.reader.current = CurrentRow{image, width, table.id};
  // One plan lookup per row instead of one per cell; only the columns the
  // table has are copied.
  const RowCellPlan* plan = row_cell_plan(table, head.levels, head.blob_bits);
  if (plan != nullptr && plan->column_count == table.column_count) {
    RowCellPlan& kept = h.reader.plan;
    kept.width = plan->width;
    kept.column_count = plan->column_count;
    kept.id_column = plan->id_column;
    kept.stored = plan->stored;
    kept.named_id = plan->named_id;
    // Entries past column_count keep whatever an earlier row left there. That is harmless only
    // because current_cell refuses a column at or past column_count before it uses the plan.
    std::memcpy(kept.offset, plan->offset, sizeof plan->offset[0] * plan->column_count);
    std::memcpy(kept.cell_width, plan->cell_width, sizeof plan->cell_width[0] * plan->column_count);
    // The record's address and its columns array are noted as the plan's identity; current_cell
    // compares both before it uses the kept plan.
    h.reader.current.planned_table = &table;
    h.reader.current.planned_columns = table.columns;
  }
  return status_ok();
}

// The row's entry, its stored range read in first; not_found for a row that
// has no page.
Status stored_row_entry(const TableRowMap& rowmap, uint64_t row, const RowMapEntry** entry) {
  // Rows below `covered` belong to the map's stored version, whose entries may not be in memory
  // yet, so the range of this one row is read first. Rows from `covered` on are looked up
  // directly.
  if (rowmap.version != nullptr && row < rowmap.version->covered) {
    const Status readable = rowmap_need_rows(rowmap.version, row, row + 1);
    if (!readable.ok()) return readable;
  }
  const RowMapEntry* found = rowmap_get(rowmap, row);
  // Page 0 and kRowMapNoPage both mean that the row has no page. Callers can thus rely on an entry
  // whose page is not 0, and row_run_read uses 0 for "no page remembered".
  if (found == nullptr || found->page == kRowMapNoPage || found->page == 0) return status_of(ErrorCode::not_found);
  *entry = found;
  return status_ok();
}

// Copies the page that holds the row into the reader buffer and points the
// current row at it. The caller holds the reader mutex.
Status load_current_row(DatabaseHandle& h, const TableRecord& table, const TableRowMap& rowmap, uint64_t row) {
  // The old row is dropped first: the fetch may release the page its pointer lies in. A load that
  // fails then leaves no current row, and getters refuse instead of reading the previous one.
  h.reader.current = CurrentRow{};
  const RowMapEntry* entry = nullptr;
  if (const Status found = stored_row_entry(rowmap, row, &entry); !found.ok()) return found;
  Status status = fetch_reader_page(h, entry->page);
  if (!status.ok()) return status;
  return point_current_row(h, table, entry->slot);
}

// Sixteen bytes at two bits a column cover columns 0 to 63.
std::span<const uint8_t> current_levels(const DatabaseHandle& h) {
  return std::span<const uint8_t>(h.reader.view + data_page::levels, 16);
}
// Eight bytes at one bit a column cover the same 64 columns.
std::span<const uint8_t> current_blob_bits(const DatabaseHandle& h) {
  return std::span<const uint8_t>(h.reader.view + data_page::blob_bits, 8);
}

// The common steps of a getter: the current row, its table, the column
// index. The caller holds the reader mutex.
struct CurrentCell {
  // The other members are to be used only when this is ok. The cell's data points into the page
  // under h.reader.view, so it must be used up or copied before the reader mutex is given back or
  // another page is fetched.
  Status status;
  const TableRecord* table = nullptr;
  uint16_t column = 0;
  CellView cell;
};

// The record the current row was planned under, while it still lies at a
// record's place in the schema's array (a schema change may have moved or
// reused that array, so the caller checks what it holds).
const TableRecord* planned_record(const DatabaseHandle& h) {
  const Schema& schema = h.database.schema;
  const TableRecord* hint = h.reader.current.planned_table;
  if (hint == nullptr || schema.tables == nullptr) return nullptr;
  // The address is judged as a number because the hint may point into memory already given back
  // and must not be read. With the array at B and records of S bytes, B + 2S answers tables[2]
  // when there are at least three tables; B - S, or an address between two record starts, answers
  // null.
  const uintptr_t at = reinterpret_cast<uintptr_t>(hint);
  const uintptr_t base = reinterpret_cast<uintptr_t>(schema.tables);
  if (at < base || (at - base) % sizeof(TableRecord) != 0 || (at - base) / sizeof(TableRecord) >= schema.table_count) {
    return nullptr;
  }
  return &schema.tables[(at - base) / sizeof(TableRecord)];
}

// Checks in a fixed order: a current row, its table, the column's range, the column's type, then
// the cell itself. The predicate `accepts` gets the type code and whether the column is the id,
// and is asked only when check_type is set.
CurrentCell current_cell(DatabaseHandle& h, int32_t column, bool check_type, bool (*accepts)(uint8_t, bool)) {
  CurrentCell out;
  if (h.reader.current.row == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  // Reading every cell of a row asks for its table once per cell: the
  // planned record saves a walk over the schema's tables each time.
  const TableRecord* hinted = planned_record(h);
  // The place the hint names may hold another table by now, so its id must equal the current
  // row's. Otherwise the table is searched by id, and a dropped one ends in table_not_found.
  out.table = hinted != nullptr && hinted->id == h.reader.current.table_id
                  ? hinted
                  : schema_table_by_id(h.database.schema, h.reader.current.table_id);
  if (out.table == nullptr) {
    out.status = status_of(ErrorCode::table_not_found);
    return out;
  }
  if (column < 0 || column >= out.table->column_count) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  out.column = static_cast<uint16_t>(column);
  // The row's plan serves while the table record it was made under stands.
  const bool planned = h.reader.current.planned_table == out.table &&
                       h.reader.current.planned_columns == out.table->columns &&
                       h.reader.plan.column_count == out.table->column_count;
  // The plan is trusted only while the record, its columns array and its column count are those it
  // was made under. If one differs, the id column is looked up in the table as it is now.
  const bool is_id = planned ? h.reader.plan.id_column == column : column_is_id(*out.table, out.column);
  // The type is judged before the cell is read, so asking for the wrong type gives type_mismatch
  // whatever the cell's bytes hold.
  if (check_type && !accepts(out.table->columns[column].type, is_id)) {
    out.status = status_of(ErrorCode::type_mismatch);
    return out;
  }
  out.cell = planned ? read_planned_cell(h.reader.current.length, h.reader.current.row, *out.table, h.reader.plan,
                                         out.column)
                     : read_row_cell(h.reader.current.length, h.reader.current.row, *out.table, current_levels(h),
                                     out.column, current_blob_bits(h));
  out.status = out.cell.status;
  return out;
}

// States 1 / 2 / 3 and empty spans: the state reported, no value.
bool report_absent(const CellView& cell, int32_t* state) {
  // Writes 1 for CellState::none and 2 for any other cell without usable bytes, including a value
  // with a null pointer or zero length. On false *state is left alone, so callers set it to 0
  // beforehand; they may then read at least one byte of the cell.
  if (cell.state == CellState::none) {
    *state = 1;
    return true;
  }
  if (cell.state != CellState::value || cell.data == nullptr || cell.length == 0) {
    *state = 2;
    return true;
  }
  return false;
}

// Predicates for current_cell's `accepts`. Of these only number_or_id looks at the id flag, which
// lets the id column through whatever its type code is.
bool number_or_id(uint8_t type, bool is_id) { return is_id || type == code_of(ColumnType::number); }
bool any_type(uint8_t, bool) { return true; }
bool bool_type(uint8_t type, bool) { return type == code_of(ColumnType::boolean); }
bool text_type(uint8_t type, bool) { return is_text_code(type); }
bool geo_type(uint8_t type, bool) { return type == code_of(ColumnType::geo_point); }
bool date_type(uint8_t type, bool) { return type == code_of(ColumnType::date); }
bool time_type(uint8_t type, bool) { return type == code_of(ColumnType::time); }
bool datetime_type(uint8_t type, bool) { return type == code_of(ColumnType::datetime); }
bool datetime_ms_type(uint8_t type, bool) { return type == code_of(ColumnType::datetime_ms); }
bool datetime_ns_type(uint8_t type, bool) { return type == code_of(ColumnType::datetime_ns); }
bool vector_type(uint8_t type, bool) { return is_vector_code(type); }
bool blob_type(uint8_t type, bool) { return type == code_of(ColumnType::blob); }

// Starts from the tier the column's type gives and lets the page's level raise it, never lower it.
// Columns from 64 on have no level bits, and text1024 ignores them. The caller passes
// on_current_page only while h.reader.view holds a page of this table.
uint8_t text_tier_of(const DatabaseHandle& h, const TableRecord& table, uint16_t column, bool on_current_page) {
  const uint8_t code = table.columns[column].type;
  uint8_t tier = text_code_tier(code);
  if (on_current_page && code != code_of(ColumnType::text1024) && column < 64) {
    // Two bits a column, four columns a byte: column 5 is read from byte 1, shifted by 2. If that
    // byte is 0x08, the level is (8 >> 2) & 3 = 2.
    const uint8_t level = static_cast<uint8_t>((h.reader.view[data_page::levels + column / 4] >> (2 * (column % 4))) &
                                               3);
    if (level > tier) tier = level;
  }
  return tier;
}

bool blob_wide_on_current_page(const DatabaseHandle& h, uint16_t column) {
  // One bit a column: column 10 is bit 2 of byte 1. Columns from 64 on have no bit and count as
  // not wide.
  return column < 64 && ((h.reader.view[data_page::blob_bits + column / 8] >> (column % 8)) & 1) != 0;
}

}  // namespace

const TableRecord* table_named(const Schema& schema, const char* name) {
  if (name == nullptr) return nullptr;
  // The name as stored first (no folding; table names are unique under
  // name_equal, so that match is the only one), then the folded compare.
  const size_t length = strnlen(name, sizeof(TableRecord::name) + 1);
  if (length <= sizeof(TableRecord::name)) {
    for (uint32_t t = 0; t < schema.table_count; ++t) {
      const char* stored = schema.tables[t].name;
      // A stored name that fills its whole field has no zero after it, hence the separate length
      // case. For shorter names the zero test keeps "log" from matching a stored "logs".
      if (std::memcmp(stored, name, length) == 0 && (length == sizeof(TableRecord::name) || stored[length] == 0)) {
        return &schema.tables[t];
      }
    }
  }
  for (uint32_t t = 0; t < schema.table_count; ++t) {
    if (name_equal(schema.tables[t].name, name)) return &schema.tables[t];
  }
  return nullptr;
}

// `slot` goes in as a guess and comes out as the place found. It is checked against the table
// count and the exact name before use, so an outdated guess costs only the search. When no table
// is found it keeps its old value.
const TableRecord* table_named(const Schema& schema, const char* name, uint16_t* slot) {
  if (name != nullptr && *slot < schema.table_count) {
    const char* stored = schema.tables[*slot].name;
    const size_t length = strnlen(name, sizeof(TableRecord::name) + 1);
    if (length <= sizeof(TableRecord::name) && std::memcmp(stored, name, length) == 0 &&
        (length == sizeof(TableRecord::name) || stored[length] == 0)) {
      return &schema.tables[*slot];
    }
  }
  const TableRecord* found = table_named(schema, name);
  if (found != nullptr) *slot = static_cast<uint16_t>(found - schema.tables);
  return found;
}

TableRowMap* cached_table_rowmap(DatabaseHandle& handle, uint16_t table_id) {
  return find_cached_rowmap(handle.database.rowmaps, table_id);
}

// A point read asks the map for one row: its range alone is read.
TableRowMap* reading_table_rowmap(DatabaseHandle& handle, uint16_t table_id) {
  // Only the map pointer is passed on; callers turn a null one into an error code through
  // missing_rowmap_code.
  return database_open_rowmap(handle.database, table_id).value;
}

// Moves a day and a time of day by whole minutes, carrying into the day. Day 10 at 23:30:00 moved
// by 60 gives 88200 seconds, which is one day and 1800 seconds: day 11 at 00:30:00.
void shift_day_time(int64_t* day, int32_t* hour, int32_t* minute, int32_t* second, int32_t minutes) {
  if (minutes == 0) return;
  int64_t s = int64_t{*hour} * 3600 + int64_t{*minute} * 60 + int64_t{minutes} * 60 + *second;
  int64_t days = s / 86400;
  int64_t rest = s % 86400;
  // Division truncates toward zero, so a time before midnight leaves a negative rest. 00:30:00
  // moved by -60 gives -1800 seconds: days 0 and rest -1800 become days -1 and rest 84600, which
  // is 23:30:00 the day before.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  *day += days;
  *hour = static_cast<int32_t>(rest / 3600);
  *minute = static_cast<int32_t>((rest % 3600) / 60);
  *second = static_cast<int32_t>(rest % 60);
}

// Widens an IEEE half to a float bit by bit, which is exact for every finite value. The exponent
// moves from bias 15 to bias 127, hence the 112: 0x3C00 has exponent 15, becomes 127 and gives
// 1.0.
float half_to_float(uint16_t half) {
  const uint32_t sign = uint32_t{half & 0x8000u} << 16;
  uint32_t exponent = (half >> 10) & 0x1F;
  uint32_t fraction = half & 0x3FFu;
  uint32_t bits = 0;
  if (exponent == 0) {
    if (fraction == 0) {
      bits = sign;
    } else {
      // A subnormal half is a normal float: shift the fraction up to its lead bit.
      exponent = 113;
      // Each shift lowers the exponent by one from 113, the float exponent of the smallest normal
      // half. For 0x0001 ten shifts bring the lead bit up and leave 103, which is 2^-24. The
      // fraction is not zero here, so the loop ends.
      while ((fraction & 0x400u) == 0) {
        fraction <<= 1;
        --exponent;
      }
      // The lead bit is implied in a normal float, so it is removed from the fraction.
      fraction &= 0x3FFu;
      bits = sign | (exponent << 23) | (fraction << 13);
    }
  } else if (exponent == 31) {
    // Exponent 31 marks infinity and NaN. The fraction is carried over, so a NaN stays one and a
    // zero fraction stays infinity.
    bits = sign | 0x7F800000u | (fraction << 13);
  } else {
    bits = sign | ((exponent + 112) << 23) | (fraction << 13);
  }
  return std::bit_cast<float>(bits);
}

// ---- Row selection -----------------------------------------------------------------

Status read_row_locked(DatabaseHandle& h, const char* name, uint64_t row) {
  // The caller holds the handle lock and the reader mutex. A refusal before load_current_row (bad
  // argument, unknown table, no row map) leaves the previously selected row in place; from
  // load_current_row on, a failure leaves none.
  if (row > kMaxRowNumber || name == nullptr) return status_of(ErrorCode::invalid_argument);
  // Rows are mostly read one table at a time: the table of the row before is
  // tried first, under the same exact-name rule the lookup tries first.
  const TableRecord* table = planned_record(h);
  if (table != nullptr) {
    // The hinted record may belong to another table than the one asked for, so its name must match
    // byte for byte. A name that matches only when folded goes through the full lookup.
    const size_t length = strnlen(name, sizeof(TableRecord::name) + 1);
    if (length > sizeof(TableRecord::name) || std::memcmp(table->name, name, length) != 0 ||
        (length < sizeof(TableRecord::name) && table->name[length] != 0)) {
      table = nullptr;
    }
  }
  if (table == nullptr) table = table_by_name(h.database.schema, name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  TableRowMap* rowmap = reading_table_rowmap(h, table->id);
  if (rowmap == nullptr) return status_of(missing_rowmap_code(h.database, table->id));
  return load_current_row(h, *table, *rowmap, row);
}

Status read_row_impl(DatabaseHandle& h, const char* name, uint64_t row) {
  ReadHold hold(h);
  std::lock_guard<std::mutex> reader(h.reader.lock);
  return read_row_locked(h, name, row);
}

// Resolves the table and its row map once for many row_run_read calls. The run keeps plain
// pointers to both and no lock is taken here, so the caller must hold the handle lock from this
// call to the run's last read.
Status row_run_begin(DatabaseHandle& h, const char* name, RowRun& run) {
  // Reset first, so that after a failed begin the run has no table and row_run_read refuses it.
  run = RowRun{};
  if (name == nullptr) return status_of(ErrorCode::invalid_argument);
  const TableRecord* table = table_by_name(h.database.schema, name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  TableRowMap* rowmap = reading_table_rowmap(h, table->id);
  if (rowmap == nullptr) return status_of(missing_rowmap_code(h.database, table->id));
  run.table = table;
  run.rowmap = rowmap;
  return status_ok();
}

// Does for one row of a run what load_current_row does, but skips the head and plan work for
// further rows of a page already seen. The caller holds the reader mutex, since this fills
// h.reader.
Status row_run_read(DatabaseHandle& h, RowRun& run, uint64_t row) {
  if (run.table == nullptr || run.rowmap == nullptr) return status_of(ErrorCode::invalid_argument);
  if (row > kMaxRowNumber) return status_of(ErrorCode::invalid_argument);
  const TableRecord& table = *run.table;
  const TableRowMap& rowmap = *run.rowmap;
  h.reader.current = CurrentRow{};
  const RowMapEntry* entry = nullptr;
  if (const Status found = stored_row_entry(rowmap, row, &entry); !found.ok()) return found;
  bool reused = false;
  if (const Status fetched = fetch_reader_page(h, entry->page, &reused); !fetched.ok()) {
    // 0 means that no page is remembered; the next row takes the full path.
    run.page = 0;
    return fetched;
  }
  // The same page image in the same view: its head and plan, and so the
  // handle's kept plan, still stand.
  if (!reused || run.page != entry->page || run.view != h.reader.view) {
    run.page = 0;
    const Status pointed = point_current_row(h, table, entry->slot);
    if (!pointed.ok() && pointed.code != ErrorCode::not_found) return pointed;
    // A page is remembered only when its fetch found it already in the view. Of three rows in a
    // row on page 7, the first fetches it, the second notes its width and plan, and the third
    // takes the short path. Pages from the open batch never count as reused, so their rows are set
    // up in full each time.
    if (reused && h.reader.current.row != nullptr) {
      run.page = entry->page;
      run.view = h.reader.view;
      run.width = static_cast<uint32_t>(h.reader.current.length);
      run.planned = h.reader.current.planned_table == &table;
    }
    return pointed;
  }
  const uint32_t width = run.width;
  // The slot is still checked for each row: the width is remembered, but the slot comes from the
  // row map and differs from row to row. The row count is the u16 at the start of the page head.
  if (const char* fault = placed_row_fault(h.reader.view, load_u16_le(kPageBytes, h.reader.view, 0), width,
                                           entry->slot)) [[unlikely]] {
    return placed_row_damage(table.id, entry->slot, fault);
  }
  const uint8_t* image = h.reader.view + kPageHeadBytes + uint64_t{entry->slot} * width;
  h.reader.current = CurrentRow{image, width, table.id};
  // h.reader.plan still holds this page's layout, so naming the table again is enough to bring it
  // back into use.
  if (run.planned) {
    h.reader.current.planned_table = &table;
    h.reader.current.planned_columns = table.columns;
  }
  return status_ok();
}

namespace {

// Ids are mostly handed out in row order, so row id - 1 is tried before any
// page is searched. Its row answers only where ids are known unique (the
// search answers the first holder in page order otherwise): under an id rule
// and with no transaction open, since one may hold two rows of an id until
// its commit refuses them. And only from a page the search would read: one
// whose catalog range admits the id. Anything else (no such row, another id
// there, a failed read) leaves the answer to the search. The caller holds
// the reader mutex.
bool point_guessed_row(DatabaseHandle& h, const TableRecord& table, const TableRowMap& rowmap, uint16_t id_column,
                       uint64_t id) {
  // Id 0 is refused before the subtraction below, which would wrap it to the largest uint64_t.
  if (table.id_rule == kIdRuleNone || id == 0 || h.write.txn.open != 0) return false;
  const uint64_t row = id - 1;
  const RowMapVersion* version = rowmap.version;
  if (version == nullptr || row >= version->covered) return false;
  if (!rowmap_need_rows(version, row, row + 1).ok()) return false;
  const RowMapEntry* entry = rowmap_get(rowmap, row);
  if (entry == nullptr || entry->page == kRowMapNoPage || entry->page == 0) return false;
  const CatalogEntry* page = cat_get(h.database.catalog, entry->page);
  if (page == nullptr || page->kind != kPageKindData || page->owner != table.id || page->rows == 0 || page->low > id ||
      page->high < id) {
    return false;
  }
  // From here on the reader's view may change even when the answer is false. The caller must
  // therefore have cleared the current row already, as read_row_by_id_impl does, or it could point
  // into a released page.
  if (!fetch_reader_page(h, entry->page).ok()) return false;
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(h.reader.view, kPageHeadBytes), &head);
  const uint32_t width = checked_page_stride(table, head);
  const uint16_t slot = entry->slot;
  // A slot that does not fit the page is not reported as damage here; the guess is just dropped
  // and the search decides.
  if (width == 0 || slot >= head.rows || (uint64_t{slot} + 1) * width > kPageRecordAreaBytes) return false;
  const uint8_t* image = h.reader.view + kPageHeadBytes + uint64_t{slot} * width;
  const IdCellPlace place = id_cell_place(table, id_column, head, width);
  uint64_t value = 0;
  if (image[kRowDeletedOffset] != 0 || !row_id_at(image, width, table, head, id_column, place, &value) || value != id) {
    return false;
  }
  return point_current_row(h, table, slot).ok();
}

// The row number of row id - 1 when it holds the id, as the search would
// find it in the stored pages (read through the shared cache without a
// copy), under the same conditions as point_guessed_row; -1 leaves the
// answer to the search.
int64_t guessed_row_number(DatabaseHandle& h, const TableRecord& table, const TableRowMap& rowmap, uint64_t id) {
  // Works through a lease of its own and leaves h.reader alone, so the caller needs the handle
  // lock but not the reader mutex, and the current row stays selected.
  if (table.id_rule == kIdRuleNone || id == 0 || h.write.txn.open != 0) return -1;
  const ColumnLookup id_column = find_id_column(table);
  const uint64_t row = id - 1;
  const RowMapVersion* version = rowmap.version;
  if (!id_column.found || version == nullptr || row >= version->covered) return -1;
  if (!rowmap_need_rows(version, row, row + 1).ok()) return -1;
  const RowMapEntry* entry = rowmap_get(rowmap, row);
  if (entry == nullptr || entry->page == kRowMapNoPage || entry->page == 0) return -1;
  const CatalogEntry* page = cat_get(h.database.catalog, entry->page);
  if (page == nullptr || page->kind != kPageKindData || page->owner != table.id || page->rows == 0 || page->low > id ||
      page->high < id) {
    return -1;
  }
  SharedPageLease lease;
  if (!table_page_lease(h.database.file, h.database.catalog.current, entry->page, &lease)) return -1;
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(lease.page, kPageHeadBytes), &head);
  const uint32_t width = walk_page_width(table, head, true);
  bool holds = false;
  if (width != 0 && entry->slot < head.rows && walk_slot_live(head, width, entry->slot, lease.page)) {
    const uint8_t* image = lease.page + kPageHeadBytes + uint64_t{entry->slot} * width;
    const IdCellPlace place = id_cell_place(table, id_column.index, head, width);
    uint64_t value = 0;
    holds = row_id_at(image, width, table, head, id_column.index, place, &value) && value == id;
  }
  // No return lies between taking the lease and this line, so it is given back exactly once, after
  // the last read of the page's bytes. A new early exit above would have to release it too.
  shared_page_release(&lease);
  return holds ? static_cast<int64_t>(row) : -1;
}

}  // namespace

// Answers a row number of 0 or more, or a negated error code. The current row is not changed.
int64_t find_row_by_id_impl(DatabaseHandle& h, const char* name, uint64_t id, bool see_own_writes) {
  ReadHold hold(h);
  if (name == nullptr) return -static_cast<int64_t>(ErrorCode::invalid_argument);
  const TableRecord* table = table_by_name(h.database.schema, name);
  if (table == nullptr) return -static_cast<int64_t>(ErrorCode::table_not_found);
  TableRowMap* rowmap = reading_table_rowmap(h, table->id);
  if (rowmap == nullptr) return -static_cast<int64_t>(missing_rowmap_code(h.database, table->id));
  const TableContext context{&h.database.file, &h.database.catalog, &h.database.schema, rowmap};
  PageSource pages;
  const bool own = see_own_writes && h.write.txn.open != 0;
  // The guess answers -1 whenever a transaction is open, so it cannot hide the transaction's own
  // rows from the search below. Row 0 is a valid answer, hence the test for 0 or more.
  const int64_t guessed = guessed_row_number(h, *table, *rowmap, id);
  if (guessed >= 0) return guessed;
  // The batch's pages are handed to the search only if the caller wants its own writes seen and a
  // transaction is open; otherwise the search gets no batch pages.
  if (own) pages = txn_batch_pages(h.write.txn);
  RowLookupResult found = find_row_by_id_value(context, table->id, id, own ? &pages : nullptr);
  if (!found.status.ok()) return -static_cast<int64_t>(found.status.code);
  if (found.found == 0) return -static_cast<int64_t>(ErrorCode::not_found);
  return static_cast<int64_t>(found.row);
}

// Selects the row that holds the id as the current row: the guess first, then a scan of the pages
// whose id range admits the id. Pages come through fetch_reader_page, so rows of an open
// transaction are found too.
Status read_row_by_id_impl(DatabaseHandle& h, const char* name, uint64_t id) {
  ReadHold hold(h);
  if (name == nullptr) return status_of(ErrorCode::invalid_argument);
  const TableRecord* table = table_by_name(h.database.schema, name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  TableRowMap* rowmap = reading_table_rowmap(h, table->id);
  if (rowmap == nullptr) return status_of(missing_rowmap_code(h.database, table->id));
  const ColumnLookup id_column = find_id_column(*table);
  if (!id_column.found) return status_of(ErrorCode::column_not_found);
  std::lock_guard<std::mutex> reader(h.reader.lock);
  // Cleared before any page is fetched, so that a miss or a failure leaves no row selected and
  // nothing points into a released page.
  h.reader.current = CurrentRow{};
  if (point_guessed_row(h, *table, *rowmap, id_column.index, id)) return status_ok();
  // The pages whose id range admits the id (the batch's own pages too: their
  // entries are kept as rows go in), each read through the reader buffer.
  Outcome<PageList> pages = minmax_candidate_pages(h.database.catalog, table->id, kPageKindData, kRangeSideFirst, id,
                                                   id);
  if (!pages.status.ok()) return pages.status;
  Status out = status_of(ErrorCode::not_found);
  // Goes on only while the answer is not_found: a selected row, a damaged one or a failed read
  // ends the search with its own status.
  for (uint32_t p = 0; p < pages.value.count && out.code == ErrorCode::not_found; ++p) {
    const Status fetched = fetch_reader_page(h, pages.value.pages[p]);
    if (!fetched.ok()) {
      out = fetched;
      // Leaves by break and not by return, so the page list is freed below.
      break;
    }
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(h.reader.view, kPageHeadBytes), &head);
    const uint32_t width = checked_page_stride(*table, head);
    if (width == 0) continue;
    const IdCellPlace place = id_cell_place(*table, id_column.index, head, width);
    // Bounded by the head's row count and also by the record area, so a row count too large for
    // the page cannot lead the scan past its end.
    for (uint16_t slot = 0; slot < head.rows && (uint64_t{slot} + 1) * width <= kPageRecordAreaBytes; ++slot) {
      const uint8_t* image = h.reader.view + kPageHeadBytes + uint64_t{slot} * width;
      uint64_t value = 0;
      if (image[kRowDeletedOffset] != 0 || !row_id_at(image, width, *table, head, id_column.index, place, &value) ||
          value != id) {
        continue;
      }
      out = point_current_row(h, *table, slot);
      break;
    }
  }
  page_list_free(&pages.value);
  return out;
}

// With `what` 0 the answer is the room the column's values need, with 1 the size of the current
// row's value; failures are negated error codes. Vector columns answer their element count for
// both. The caller's hold must keep the schema in place, since only the reader mutex is taken
// here.
int64_t column_size_impl(DatabaseHandle& h, const char* table_name, const char* column_name, int32_t what) {
  auto fail = [](ErrorCode code) { return -static_cast<int64_t>(code); };
  if (what != 0 && what != 1) return fail(ErrorCode::invalid_argument);
  if (table_name == nullptr || column_name == nullptr) return fail(ErrorCode::invalid_argument);
  const TableRecord* table = table_by_name(h.database.schema, table_name);
  if (table == nullptr) return fail(ErrorCode::table_not_found);
  const ColumnLookup found = find_column_by_name(*table, column_name);
  if (!found.found) return fail(ErrorCode::column_not_found);
  const uint16_t column = found.index;
  const uint8_t type = table->columns[column].type;
  if (type == code_of(ColumnType::vector_f32_2k)) return 2048;
  if (is_vector_code(type)) return 4096;
  if (!is_text_code(type) && type != code_of(ColumnType::blob)) return fail(ErrorCode::type_mismatch);
  std::lock_guard<std::mutex> reader(h.reader.lock);
  const bool current_here = h.reader.current.row != nullptr && h.reader.current.table_id == table->id;
  if (what == 0) {
    if (is_text_code(type)) {
      // Without a current row of this table no page layout is known, so the widest tier is assumed
      // and a buffer of that size fits a text from any page.
      const uint8_t tier = current_here ? text_tier_of(h, *table, column, true) : kTextMaxTier;
      // A text cell starts with a two-byte length, and a reader's buffer needs one byte for the
      // closing zero: the cell's width less 2 plus 1.
      return kTextTierCellWidth[tier] - 1;
    }
    return current_here && !blob_wide_on_current_page(h, column) ? kBlobCapacity : kBlobWideCapacity;
  }
  if (!current_here) return fail(ErrorCode::invalid_argument);
  CellView cell = read_row_cell(h.reader.current.length, h.reader.current.row, *table, current_levels(h), column,
                                current_blob_bits(h));
  if (!cell.status.ok()) return fail(cell.status.code);
  const bool absent = cell.state != CellState::value || cell.data == nullptr || cell.length < 2;
  if (is_text_code(type)) {
    if (absent) return 1;
    const uint16_t length = load_u16_le(cell.length, cell.data, 0);
    const uint8_t tier = text_tier_of(h, *table, column, true);
    // A length that exceeds the tier or the cell counts as an empty text, as in
    // get_text_view_locked, so both agree on the size.
    if (length > kTextTierCapacity[tier] || length + 2u > cell.length) return 1;
    // The closing zero is counted, to match the buffer get_text_impl asks for: "abc" answers 4 and
    // an absent text 1. Blobs have no such byte and answer their plain length.
    return int64_t{length} + 1;
  }
  if (absent) return 0;
  Outcome<std::span<const uint8_t>> bytes = read_prefixed_cell(std::span<const uint8_t>(cell.data, cell.length));
  if (!bytes.status.ok()) return fail(bytes.status.code);
  return static_cast<int64_t>(bytes.value.size());
}

// ---- Getters -------------------------------------------------------------------------

Status get_cell_state_impl(DatabaseHandle& h, int32_t column, int32_t* state_out) {
  if (state_out == nullptr) return status_of(ErrorCode::invalid_argument);
  std::lock_guard<std::mutex> reader(h.reader.lock);
  // Asked before current_cell so that a missing row gives wrong_state here, where current_cell
  // would give invalid_argument.
  if (h.reader.current.row == nullptr) return status_of(ErrorCode::wrong_state);
  // No type check: the state can be asked of any column. The number handed out is the CellState
  // itself, not the 1 or 2 of report_absent.
  CurrentCell c = current_cell(h, column, false, &any_type);
  if (!c.status.ok()) return c.status;
  *state_out = static_cast<int32_t>(c.cell.state);
  return status_ok();
}

Status get_number_impl(DatabaseHandle& h, int32_t column, double* out, int32_t* state) {
  if (state == nullptr || out == nullptr) return status_of(ErrorCode::invalid_argument);
  *state = 0;
  std::lock_guard<std::mutex> reader(h.reader.lock);
  CurrentCell c = current_cell(h, column, true, &number_or_id);
  if (!c.status.ok()) return c.status;
  if (report_absent(c.cell, state)) {
    *out = 0;
    return status_ok();
  }
  if (c.cell.length < 8) return status_of(ErrorCode::invalid_argument);
  const uint64_t bits = load_u64_le(c.cell.length, c.cell.data, 0);
  // The same eight bytes mean two things: an id is a plain integer, any other number column holds
  // decimal64 bits. A double is exact for integers only up to 2^53, so larger ids may be rounded
  // here; get_id_impl returns them whole.
  if (column_is_id(*c.table, c.column)) {
    *out = static_cast<double>(bits);
  } else {
    const Decimal64 d = bits;
    *out = decimal64_to_double(&d);
  }
  return status_ok();
}

Status get_number_bid_impl(DatabaseHandle& h, int32_t column, uint64_t* out, int32_t* state) {
  if (state == nullptr || out == nullptr) return status_of(ErrorCode::invalid_argument);
  std::lock_guard<std::mutex> reader(h.reader.lock);
  return get_number_bid_locked(h, column, out, state);
}

// Hands out the cell's first eight bytes undecoded. The column's type is not checked, so the
// caller must know what the bits mean.
Status get_number_bid_locked(DatabaseHandle& h, int32_t column, uint64_t* out, int32_t* state) {
  if (state == nullptr || out == nullptr) return status_of(ErrorCode::invalid_argument);
  *state = 0;
  CurrentCell c = current_cell(h, column, false, &any_type);
  if (!c.status.ok()) return c.status;
  if (report_absent(c.cell, state) || c.cell.length < 8) {
    // A cell too short for eight bytes gets past report_absent with state 0 and is reported as 2;
    // a state already set to 1 is kept.
    if (*state == 0) *state = 2;
    *out = 0;
    return status_ok();
  }
  *out = load_u64_le(c.cell.length, c.cell.data, 0);
  return status_ok();
}

Outcome<uint32_t> get_number_text_impl(DatabaseHandle& h, int32_t column, char* buffer, uint32_t capacity,
                                       int32_t* state) {
  if (state == nullptr || buffer == nullptr || capacity == 0) return {status_of(ErrorCode::invalid_argument), 0};
  *state = 0;
  std::lock_guard<std::mutex> reader(h.reader.lock);
  CurrentCell c = current_cell(h, column, true, &number_or_id);
  if (!c.status.ok()) return {c.status, 0};
  if (report_absent(c.cell, state)) {
    buffer[0] = 0;
    return {status_ok(), 0};
  }
  if (c.cell.length < 8) return {status_of(ErrorCode::invalid_argument), 0};
  const uint64_t bits = load_u64_le(c.cell.length, c.cell.data, 0);
  char text[512];
  uint32_t length = 0;
  if (column_is_id(*c.table, c.column)) {
    length = static_cast<uint32_t>(std::snprintf(text, sizeof text, "%lld", static_cast<long long>(bits)));
  } else {
    const Decimal64 d = bits;
    const uint8_t decimals = c.table->columns[c.column].decimals;
    // `decimals` holds the number of fixed digits plus one: 1 prints none and 3 prints two. 0 and
    // values above 17 print the number without a fixed count.
    length = decimals >= 1 && decimals <= 17 ? decimal64_format_fixed(&d, decimals - 1, text, sizeof text)
                                             : decimal64_format(&d, text, sizeof text);
  }
  if (length == 0) return {status_of(ErrorCode::conversion_error), 0};
  // Text is not cut short: five characters need a capacity of 6 with the closing zero, and a
  // smaller buffer is left untouched.
  if (capacity < length + 1) return {status_of(ErrorCode::buffer_too_small), 0};
  std::memcpy(buffer, text, length);
  buffer[length] = 0;
  return {status_ok(), length};
}

Status get_id_impl(DatabaseHandle& h, int32_t column, uint64_t* out, int32_t* state) {
  if (state == nullptr || out == nullptr) return status_of(ErrorCode::invalid_argument);
  *state = 0;
  std::lock_guard<std::mutex> reader(h.reader.lock);
  // Accepts the id column alone, judged by its role in the table and not by its type code.
  CurrentCell c = current_cell(h, column, true, [](uint8_t, bool is_id) { return is_id; });
  if (!c.status.ok()) return c.status;
  if (report_absent(c.cell, state)) {
    *out = 0;
    return status_ok();
  }
  if (c.cell.length < 8) return status_of(ErrorCode::invalid_argument);
  const int64_t id = load_i64_le(c.cell.length, c.cell.data, 0);
  // An id is positive when read as signed, so 0 or a set top bit means damage. What is handed out
  // therefore lies between 1 and 2^63 - 1.
  if (id <= 0) return status_of(ErrorCode::corrupted);
  *out = static_cast<uint64_t>(id);
  return status_ok();
}

Status get_bool_impl(DatabaseHandle& h, int32_t column, int32_t* out, int32_t* state) {
  if (state == nullptr || out == nullptr) return status_of(ErrorCode::invalid_argument);
  *state = 0;
  std::lock_guard<std::mutex> reader(h.reader.lock);
  CurrentCell c = current_cell(h, column, true, &bool_type);
  if (!c.status.ok()) return c.status;
  if (report_absent(c.cell, state)) {
    *out = 0;
    return status_ok();
  }
  const uint8_t byte = c.cell.data[0];
  // Only 0 and 1 are valid stored values. Reading the byte needs no length check, as report_absent
  // has already turned away empty cells.
  if (byte > 1) return status_of(ErrorCode::corrupted);
  *out = byte;
  return status_ok();
}

Outcome<uint32_t> get_text_impl(DatabaseHandle& h, int32_t column, char* buffer, uint32_t capacity, int32_t* state) {
  if (state == nullptr || buffer == nullptr || capacity == 0) return {status_of(ErrorCode::invalid_argument), 0};
  std::lock_guard<std::mutex> reader(h.reader.lock);
  const char* bytes = nullptr;
  uint32_t length = 0;
  const Status s = get_text_view_locked(h, column, &bytes, &length, state);
  if (!s.ok()) return {s, 0};
  // The text view has no closing zero of its own, so room for one is required here and it is added
  // after the copy.
  if (capacity < length + 1) return {status_of(ErrorCode::buffer_too_small), 0};
  if (length > 0) std::memcpy(buffer, bytes, length);
  buffer[length] = 0;
  return {status_ok(), length};
}

// Hands out a pointer into the page instead of a copy. It is good only while the caller keeps the
// reader mutex and fetches no other page, and the bytes are not closed by a zero. Without a value,
// *bytes is an empty string and not null.
Status get_text_view_locked(DatabaseHandle& h, int32_t column, const char** bytes, uint32_t* length, int32_t* state) {
  if (state == nullptr || bytes == nullptr || length == nullptr) return status_of(ErrorCode::invalid_argument);
  *state = 0;
  *bytes = "";
  *length = 0;
  CurrentCell c = current_cell(h, column, true, &text_type);
  if (!c.status.ok()) return c.status;
  if (report_absent(c.cell, state) || c.cell.length < 2) return status_ok();
  const uint16_t n = load_u16_le(c.cell.length, c.cell.data, 0);
  const uint8_t tier = text_tier_of(h, *c.table, c.column, true);
  // The length must fit both the tier's capacity and the cell with its two-byte prefix. If it does
  // not, the call succeeds with an empty text and state 0, and no byte outside the cell is handed
  // out.
  if (n > kTextTierCapacity[tier] || n + 2u > c.cell.length) return status_ok();
  *bytes = reinterpret_cast<const char*>(c.cell.data + 2);
  *length = n;
  return status_ok();
}

Status get_geo_impl(DatabaseHandle& h, int32_t column, double* latitude, double* longitude, int32_t* state) {
  if (state == nullptr || latitude == nullptr || longitude == nullptr) return status_of(ErrorCode::invalid_argument);
  *state = 0;
  std::lock_guard<std::mutex> reader(h.reader.lock);
  CurrentCell c = current_cell(h, column, true, &geo_type);
  if (!c.status.ok()) return c.status;
  if (report_absent(c.cell, state)) {
    *latitude = 0;
    *longitude = 0;
    return status_ok();
  }
  // Latitude takes bytes 0 to 7 and longitude bytes 8 to 15; a shorter cell is refused before
  // either output is written.
  if (c.cell.length < 16) return status_of(ErrorCode::invalid_argument);
  *latitude = load_f64_le(c.cell.length, c.cell.data, 0);
  *longitude = load_f64_le(c.cell.length, c.cell.data, 8);
  return status_ok();
}

Status get_date_impl(DatabaseHandle& h, int32_t column, int32_t* day, int32_t* state) {
  if (state == nullptr || day == nullptr) return status_of(ErrorCode::invalid_argument);
  *state = 0;
  std::lock_guard<std::mutex> reader(h.reader.lock);
  CurrentCell c = current_cell(h, column, true, &date_type);
  if (!c.status.ok()) return c.status;
  // A cell shorter than the four-byte day number is reported as state 2 with day 0, not as an
  // error.
  if (report_absent(c.cell, state) || c.cell.length < 4) {
    if (*state == 0) *state = 2;
    *day = 0;
    return status_ok();
  }
  *day = load_i32_le(c.cell.length, c.cell.data, 0);
  return status_ok();
}

Status get_time_impl(DatabaseHandle& h, int32_t column, int32_t* hour, int32_t* minute, int32_t* second,
                     int32_t* state) {
  if (state == nullptr || hour == nullptr || minute == nullptr || second == nullptr) {
    return status_of(ErrorCode::invalid_argument);
  }
  *state = 0;
  std::lock_guard<std::mutex> reader(h.reader.lock);
  CurrentCell c = current_cell(h, column, true, &time_type);
  if (!c.status.ok()) return c.status;
  // The cell is one byte each for hour, minute and second, handed out as stored. No zone shift is
  // applied, unlike for the datetime types.
  if (report_absent(c.cell, state) || c.cell.length < 3) {
    if (*state == 0) *state = 2;
    *hour = *minute = *second = 0;
    return status_ok();
  }
  *hour = c.cell.data[0];
  *minute = c.cell.data[1];
  *second = c.cell.data[2];
  return status_ok();
}

Status get_datetime_any_impl(DatabaseHandle& h, int32_t column, uint8_t precision, int32_t* day, int32_t* hour,
                             int32_t* minute, int32_t* second, int32_t* fraction, int32_t* state) {
  if (state == nullptr || day == nullptr || hour == nullptr || minute == nullptr || second == nullptr ||
      (precision != 0 && fraction == nullptr)) {
    return status_of(ErrorCode::invalid_argument);
  }
  std::lock_guard<std::mutex> reader(h.reader.lock);
  return get_datetime_any_locked(h, column, precision, day, hour, minute, second, fraction, state);
}

// For callers already holding the reader mutex; get_datetime_any_impl takes it and comes here. The
// precision picks the one column type accepted, so a column of another precision gives
// type_mismatch and is not converted.
Status get_datetime_any_locked(DatabaseHandle& h, int32_t column, uint8_t precision, int32_t* day, int32_t* hour,
                               int32_t* minute, int32_t* second, int32_t* fraction, int32_t* state) {
  if (state == nullptr || day == nullptr || hour == nullptr || minute == nullptr || second == nullptr ||
      (precision != 0 && fraction == nullptr)) {
    return status_of(ErrorCode::invalid_argument);
  }
  *state = 0;
  CurrentCell c = current_cell(h, column, true,
                               precision == 0   ? &datetime_type
                               : precision == 3 ? &datetime_ms_type
                                                : &datetime_ns_type);
  if (!c.status.ok()) return c.status;
  // Four bytes of day and three of time make 7; a two-byte fraction for precision 3 makes 9 and a
  // four-byte one makes 11.
  const uint32_t need = precision == 0 ? 7 : precision == 3 ? 9 : 11;
  if (report_absent(c.cell, state) || c.cell.length < need) {
    if (*state == 0) *state = 2;
    *day = *hour = *minute = *second = 0;
    if (fraction != nullptr) *fraction = 0;
    return status_ok();
  }
  int64_t d = load_i32_le(c.cell.length, c.cell.data, 0);
  int32_t hh = c.cell.data[4], mm = c.cell.data[5], ss = c.cell.data[6];
  // The handle's zone is applied on reading and can change the day as well as the hour. It moves
  // by whole minutes, so the fraction read below needs no change.
  shift_day_time(&d, &hh, &mm, &ss, handle_zone_minutes(h));
  *day = static_cast<int32_t>(d);
  *hour = hh;
  *minute = mm;
  *second = ss;
  if (precision == 3) *fraction = load_u16_le(c.cell.length, c.cell.data, 7);
  if (precision == 9) *fraction = static_cast<int32_t>(load_u32_le(c.cell.length, c.cell.data, 7));
  return status_ok();
}

Outcome<uint32_t> get_vector_impl(DatabaseHandle& h, int32_t column, float* out, uint32_t capacity, int32_t* state) {
  if (state == nullptr || out == nullptr || capacity == 0) return {status_of(ErrorCode::invalid_argument), 0};
  *state = 0;
  std::lock_guard<std::mutex> reader(h.reader.lock);
  if (h.reader.current.row == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  const TableRecord* table = schema_table_by_id(h.database.schema, h.reader.current.table_id);
  if (table != nullptr && column >= 0 && column < table->column_count && is_vector_code(table->columns[column].type)) {
    // The room is checked before the cell is read, so a buffer that is too small is reported even
    // when the cell is absent, and the loops below cannot write past it. A wrong column or type is
    // left for current_cell to report.
    const uint32_t need = table->columns[column].type == code_of(ColumnType::vector_f32_2k) ? 2048 : 4096;
    if (capacity < need) return {status_of(ErrorCode::buffer_too_small), 0};
  }
  CurrentCell c = current_cell(h, column, true, &vector_type);
  if (!c.status.ok()) return {c.status, 0};
  if (report_absent(c.cell, state)) {
    // An absent vector zeroes the buffer, at most 4096 floats of it, and answers a count of 0; the
    // state tells it apart from a stored vector of zeros.
    std::memset(out, 0, sizeof(float) * (capacity < 4096 ? capacity : 4096));
    return {status_ok(), 0};
  }
  const uint8_t type = c.table->columns[c.column].type;
  if (type == code_of(ColumnType::vector_f16_4k)) {
    // 4096 halves of two bytes each are 8192 bytes. The float types below need 2048 * 4 = 8192 or
    // 4096 * 4 = 16384, and a shorter cell counts as damage.
    if (c.cell.length < 8192) return {status_of(ErrorCode::corrupted), 0};
    for (uint32_t i = 0; i < 4096; ++i) out[i] = half_to_float(load_u16_le(c.cell.length, c.cell.data, 2ull * i));
    return {status_ok(), 4096};
  }
  const uint32_t count = type == code_of(ColumnType::vector_f32_2k) ? 2048 : 4096;
  if (c.cell.length < 4ull * count) return {status_of(ErrorCode::corrupted), 0};
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = std::bit_cast<float>(load_u32_le(c.cell.length, c.cell.data, 4ull * i));
  }
  return {status_ok(), count};
}

Outcome<uint32_t> get_blob_impl(DatabaseHandle& h, int32_t column, uint8_t* out, uint32_t capacity, int32_t* state) {
  // A null buffer is allowed with capacity 0. An empty or absent blob then succeeds with length 0,
  // and a longer one answers buffer_too_small.
  if (state == nullptr || (out == nullptr && capacity != 0)) return {status_of(ErrorCode::invalid_argument), 0};
  *state = 0;
  std::lock_guard<std::mutex> reader(h.reader.lock);
  CurrentCell c = current_cell(h, column, true, &blob_type);
  if (!c.status.ok()) return {c.status, 0};
  if (report_absent(c.cell, state)) return {status_ok(), 0};
  Outcome<std::span<const uint8_t>> bytes = read_prefixed_cell(std::span<const uint8_t>(c.cell.data, c.cell.length));
  if (!bytes.status.ok()) return {bytes.status, 0};
  const uint32_t length = static_cast<uint32_t>(bytes.value.size());
  if (capacity < length) return {status_of(ErrorCode::buffer_too_small), 0};
  if (length > 0) std::memcpy(out, bytes.value.data(), length);
  return {status_ok(), length};
}

}  // namespace zeq
