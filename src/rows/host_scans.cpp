/*
 * Turns host scan requests into calls of the table-level scanners. Each entry point opens a
 * HostOperation, finds the table, column and row map through the handle, and runs one scanner with
 * progress_may_continue as its stop check. The typed and geo scans share scan_column_lookup at the
 * start, which clears the outputs, and hand_out at the end, which passes the row list to the host;
 * the steps between rely on the outputs already being null and 0. When a transaction is open,
 * own_pages supplies its batch to the scanner. The handle's last_error is reset only on paths that
 * succeed.
 */
#include "rows/host_scans.h"

#include <cmath>
#include <cstring>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/text_fold.h"
#include "database/commit_unique_check.h"
#include "database/database.h"
#include "handle/progress.h"
#include "rows/cell_reads.h"
#include "schema/column_types.h"
#include "schema/table_descriptor.h"
#include "table/table_scans.h"

namespace zeq {
namespace {

// Stands for no limit. It is the largest int32_t, so a list kept to it still has a count that fits
// the host's signed output.
constexpr int32_t kMaxListCount = 0x7FFFFFFF;

// Status for a handle whose database is not open: the error already recorded in last_error when
// there is one, so the host sees the earlier cause, else internal_error.
Status schema_missing(const DatabaseHandle& h) {
  return status_of(h.last_error > 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::internal_error);
}

// Carries the host's callback and its user pointer through the scanner's single user argument. It
// lives on the stack of scan_table_impl, so it is valid only during that scan.
struct RowRelay {
  HostRowCallback callback;
  void* user;
};

// Adapts the two callback conventions: the host answers 0 to continue, while the scanner expects
// true to continue.
bool relay_row(void* user, uint64_t row, const uint8_t* image, uint32_t width) {
  const auto* relay = static_cast<const RowRelay*>(user);
  return relay->callback(relay->user, row, image, width) == 0;
}

// The transaction's own pages, when one is open.
struct OwnPages {
  PageSource source;
  // Points into this object, so the OwnPages must stay alive until the scan returns; callers keep
  // it in a named local. Null tells the scanner that there is no batch to look in.
  const PageSource* get() const { return source.page == nullptr ? nullptr : &source; }
};

OwnPages own_pages(DatabaseHandle& h) {
  OwnPages out;
  if (h.write.txn.open != 0) out.source = txn_batch_pages(h.write.txn);
  return out;
}

// Last step of the typed and geo scans. With matches, the row array passes to the host and is not
// freed here. With none, the list is freed and the outputs are not written, so they keep the null
// and 0 set by scan_column_lookup. A failed scan frees its list and leaves last_error alone.
Status hand_out(DatabaseHandle& h, Outcome<RowNumberList>& out, uint64_t** ids, int32_t* count) {
  if (!out.status.ok()) {
    row_list_free(&out.value);
    return out.status;
  }
  if (out.value.count == 0) {
    row_list_free(&out.value);
  } else {
    *ids = out.value.rows;
    *count = static_cast<int32_t>(out.value.count);
  }
  h.last_error = 0;
  return status_ok();
}

// Zero and negative limits both become kMaxListCount, so the cast to unsigned never sees a
// negative number.
uint32_t list_limit(int32_t limit) { return static_cast<uint32_t>(limit > 0 ? limit : kMaxListCount); }

// Codes 10, 11 and 12 are the datetime column types; they share the first 7 operand bytes.
bool is_datetime_code(uint8_t code) { return code >= 10 && code <= 12; }

// Whether a typed operand's kind fits the column: the column's type decides
// how cells compare, so a kind it cannot compare with is refused.
bool kind_fits(ScanOperandKind kind, uint8_t code) {
  // The three datetime kinds fit any of the three datetime codes, so an operand with milliseconds
  // may scan a column of another precision. Raw fits every code here because its length is checked
  // later against the column.
  switch (kind) {
    case ScanOperandKind::number: return code == code_of(ColumnType::number);
    case ScanOperandKind::text: return is_text_code(code);
    case ScanOperandKind::boolean: return code == code_of(ColumnType::boolean);
    case ScanOperandKind::date: return code == code_of(ColumnType::date);
    case ScanOperandKind::time: return code == code_of(ColumnType::time);
    case ScanOperandKind::datetime:
    case ScanOperandKind::datetime_ms:
    case ScanOperandKind::datetime_ns: return is_datetime_code(code);
    case ScanOperandKind::raw: return true;
  }
  return false;
}

const char* kind_name(ScanOperandKind kind) {
  switch (kind) {
    case ScanOperandKind::number: return "number";
    case ScanOperandKind::text: return "text";
    case ScanOperandKind::boolean: return "bool";
    case ScanOperandKind::date: return "date";
    case ScanOperandKind::time: return "time";
    case ScanOperandKind::datetime: return "datetime";
    case ScanOperandKind::datetime_ms: return "datetime/ms";
    case ScanOperandKind::datetime_ns: return "datetime/ns";
    case ScanOperandKind::raw: return "raw";
  }
  return "raw";
}

// The fewest operand bytes a raw scan of the column may be given.
uint32_t least_operand(uint8_t code) {
  // A datetime needs only its day (4 bytes) and hour, minute and second (1 byte each); the
  // fraction may be left out. Text columns do not come here: the caller uses 2 for their length
  // prefix.
  if (is_datetime_code(code)) return 7;
  if (code == code_of(ColumnType::blob)) return kBlobCellWidth;
  return type_cell_width(code, 0);
}

// The datetime operand in UTC: parts in range are moved out of the zone,
// others are used unchanged.
void datetime_operand(const TypedScanRequest& r, int32_t zone, uint8_t* bytes) {
  int64_t day = r.day;
  int64_t hour = r.hour, minute = r.minute, second = r.second;
  const bool in_range = r.hour >= 0 && r.hour < 24 && r.minute >= 0 && r.minute < 60 && r.second >= 0 && r.second < 60;
  if (in_range && zone != 0) {
    // The zone is in minutes ahead of UTC, so it is subtracted. With zone 120 and 01:30:00 this
    // gives 5400 - 7200 = -1800.
    const int64_t seconds = hour * 3600 + minute * 60 + second - int64_t{zone} * 60;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // C++ division truncates toward zero, so a negative time needs a borrow from the day. For
    // -1800, days is 0 and rest is -1800; the fix-up makes them -1 and 84600, which is 23:30:00 on
    // the day before.
    if (rest < 0) {
      rest += 86400;
      days -= 1;
    }
    day += days;
    hour = rest / 3600;
    minute = rest / 60 % 60;
    second = rest % 60;
  }
  // Layout of the operand: day in bytes 0 to 3, then hour, minute and second. A fraction, if any,
  // is added by the caller from byte 7, so the buffer must hold at least 7 bytes here.
  store_u32_le(7, bytes, 0, static_cast<uint32_t>(day));
  bytes[4] = static_cast<uint8_t>(hour);
  bytes[5] = static_cast<uint8_t>(minute);
  bytes[6] = static_cast<uint8_t>(second);
}

}  // namespace

// Resolves the table and its row map, then lets scan_table walk the pages and call the host
// through relay_row. The page outputs are optional and are zeroed before the database and table
// are looked up, so those failures report 0 for both.
Status scan_table_impl(DatabaseHandle& h, const char* table, HostRowCallback callback, void* user, int32_t first_page,
                       int32_t page_count, uint32_t* next_page, uint32_t* total_pages) {
  if (table == nullptr || callback == nullptr) return status_of(ErrorCode::invalid_argument);
  HostOperation operation(h);
  if (next_page != nullptr) *next_page = 0;
  if (total_pages != nullptr) *total_pages = 0;
  if (h.database.open == 0) return schema_missing(h);
  const TableRecord* record = schema_table_by_name(h.database.schema, table);
  if (record == nullptr) return status_of(ErrorCode::table_not_found);
  TableRowMap* rowmap = cached_table_rowmap(h, record->id);
  // A row map that cannot be had is not always the same error; missing_rowmap_code picks the code
  // from the database and the table id.
  if (rowmap == nullptr) return status_of(missing_rowmap_code(h.database, record->id));
  RowRelay relay{callback, user};
  const OwnPages own = own_pages(h);
  const Status status = scan_table(h.database.file, h.database.catalog, h.database.schema, *rowmap, record->id,
                                   &relay_row, &relay, &progress_may_continue, &h,
                                   static_cast<uint32_t>(first_page > 0 ? first_page : 0),
                                   static_cast<uint32_t>(page_count > 0 ? page_count : 0), next_page, total_pages,
                                   own.get());
  if (status.ok()) h.last_error = 0;
  return status;
}

// Common front of the typed and geo scans. The record and row map in the result are borrowed from
// the handle; no caller here frees them.
Outcome<ScanColumn> scan_column_lookup(DatabaseHandle& h, const char* table, const char* column, int32_t op,
                                       uint64_t** ids, int32_t* count) {
  Outcome<ScanColumn> out;
  // Cleared before any check, so every refusal below leaves null and 0 behind, even when only one
  // of the two pointers was given.
  if (ids != nullptr) *ids = nullptr;
  if (count != nullptr) *count = 0;
  // The range 0 to 5 is what makes the later cast of op to ScanComparison hold a known operator.
  if (ids == nullptr || count == nullptr || op < 0 || op > 5 || table == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  if (h.database.open == 0) {
    out.status = schema_missing(h);
    return out;
  }
  const TableRecord* record = schema_table_by_name(h.database.schema, table);
  if (record == nullptr) {
    out.status = status_of(ErrorCode::table_not_found);
    return out;
  }
  const ColumnLookup found = find_column_by_name(*record, column);
  if (!found.found) {
    out.status = status_of(ErrorCode::column_not_found);
    return out;
  }
  TableRowMap* rowmap = cached_table_rowmap(h, record->id);
  if (rowmap == nullptr) {
    out.status = status_of(missing_rowmap_code(h.database, record->id));
    return out;
  }
  out.value = ScanColumn{record, found.index, rowmap};
  return out;
}

// Checks the operand's kind against the column, encodes the operand as little-endian bytes in the
// cell's form, and scans with it. Text goes through scan_raw_text with its length apart; the other
// kinds go through scan_raw.
Status typed_scan_impl(DatabaseHandle& h, const char* table, const char* column, const TypedScanRequest& r,
                       uint64_t** ids, int32_t* count) {
  const bool raw = r.kind == ScanOperandKind::raw;
  if (raw) {
    if (r.next_page != nullptr) *r.next_page = 0;
    if (r.total_pages != nullptr) *r.total_pages = 0;
  }
  // Tested ahead of the lookup that normally clears the outputs, so this branch has to clear them
  // itself.
  if (r.kind == ScanOperandKind::text && r.text == nullptr) {
    if (ids != nullptr) *ids = nullptr;
    if (count != nullptr) *count = 0;
    return status_of(ErrorCode::invalid_argument);
  }
  HostOperation operation(h);
  const Outcome<ScanColumn> found = scan_column_lookup(h, table, column, r.op, ids, count);
  if (!found.status.ok()) return found.status;
  const ScanColumn& target = found.value;
  const ColumnRecord& col = target.table->columns[target.column];
  // Must come before kind_fits, which would let a raw operand through for a link column.
  if (col.type == code_of(ColumnType::link)) return status_of(ErrorCode::invalid_argument);
  if (!kind_fits(r.kind, col.type)) {
    // store_error puts the message on the handle and returns the code negated, so the sign is
    // turned back for the Status.
    return status_of(static_cast<ErrorCode>(
        -store_error(&h, ErrorCode::type_mismatch, "%s.%s is a %s column: a %s operand does not compare with it", table,
                     column, column_type_name(col.type), kind_name(r.kind))));
  }
  const OwnPages own = own_pages(h);
  const auto op = static_cast<ScanComparison>(r.op);
  const uint32_t limit = list_limit(r.limit);
  // Holds what the scan_raw calls have in common. The typed kinds pass 0 for start and pages,
  // which means the whole table, and null for the positions; only raw uses a page window.
  auto run = [&](const uint8_t* operand, uint32_t length, uint32_t start, uint32_t pages, uint32_t* next,
                 uint32_t* total) {
    return scan_raw(h.database.file, h.database.catalog, h.database.schema, *target.rowmap, target.table->id,
                    target.column, op, operand, length, &progress_may_continue, &h, start, pages, limit, next, total,
                    own.get());
  };
  Outcome<RowNumberList> out;
  // 11 bytes is the widest operand built here: 7 for the datetime and 4 for nanoseconds.
  uint8_t bytes[11] = {};
  switch (r.kind) {
    case ScanOperandKind::text: {
      const size_t length = std::strlen(r.text);
      // The length is passed as 16 bits, so 65535 is the longest text; a longer one would wrap in
      // the cast.
      if (length >= 65536) return status_of(ErrorCode::invalid_argument);
      out = scan_raw_text(h.database.file, h.database.catalog, h.database.schema, *target.rowmap, target.table->id,
                          target.column, op, reinterpret_cast<const uint8_t*>(r.text), static_cast<uint16_t>(length),
                          &progress_may_continue, &h, limit, own.get());
      break;
    }
    case ScanOperandKind::number: {
      // The id column is compared as a 64-bit integer, other number columns as decimal64, so the
      // same double is encoded in two ways.
      if (name_equal(col.name, "id")) {
        // Only a finite double below 2^63 in size names an id; any other
        // matches nothing rather than converting out of range.
        constexpr double kTwo63 = 9223372036854775808.0;
        // Written as a negated comparison so that NaN, which compares false with everything, also
        // lands here. The outputs already hold null and 0 from the lookup.
        if (!(std::fabs(r.number) < kTwo63)) {
          h.last_error = 0;
          return status_ok();
        }
        store_u64_le(8, bytes, 0, static_cast<uint64_t>(static_cast<int64_t>(r.number)));
      } else {
        store_u64_le(8, bytes, 0, decimal64_from_double(r.number));
      }
      out = run(bytes, 8, 0, 0, nullptr, nullptr);
      break;
    }
    case ScanOperandKind::boolean:
      bytes[0] = r.boolean != 0 ? 1 : 0;
      out = run(bytes, 1, 0, 0, nullptr, nullptr);
      break;
    // Dates and times are encoded as given; only datetimes are moved by the handle's zone.
    case ScanOperandKind::date:
      store_u32_le(4, bytes, 0, static_cast<uint32_t>(r.day));
      out = run(bytes, 4, 0, 0, nullptr, nullptr);
      break;
    case ScanOperandKind::time:
      bytes[0] = static_cast<uint8_t>(r.hour);
      bytes[1] = static_cast<uint8_t>(r.minute);
      bytes[2] = static_cast<uint8_t>(r.second);
      out = run(bytes, 3, 0, 0, nullptr, nullptr);
      break;
    case ScanOperandKind::datetime:
    case ScanOperandKind::datetime_ms:
    case ScanOperandKind::datetime_ns: {
      datetime_operand(r, handle_zone_minutes(h), bytes);
      // The length tells the scanner whether a fraction is present: 7 without one, 9 with 2 bytes
      // of milliseconds, 11 with 4 bytes of nanoseconds.
      uint32_t length = 7;
      if (r.kind == ScanOperandKind::datetime_ms) {
        store_u16_le(9, bytes, 7, static_cast<uint16_t>(r.fraction));
        length = 9;
      } else if (r.kind == ScanOperandKind::datetime_ns) {
        store_u32_le(11, bytes, 7, r.fraction);
        length = 11;
      }
      out = run(bytes, length, 0, 0, nullptr, nullptr);
      break;
    }
    case ScanOperandKind::raw: {
      if (r.raw_length < 0 || (r.raw == nullptr && r.raw_length > 0)) return status_of(ErrorCode::invalid_argument);
      const auto length = static_cast<uint32_t>(r.raw_length);
      const uint32_t least = is_text_code(col.type) ? 2 : least_operand(col.type);
      // A raw text starts with its own 16-bit length. If that says 5, then 7 bytes are needed, and
      // a 6-byte operand is refused. The length >= 2 test comes first because the prefix cannot be
      // read from fewer bytes.
      const bool short_text = is_text_code(col.type) && length >= 2 &&
                              uint32_t{load_u16_le(length, r.raw, 0)} + 2 > length;
      if (length < least || short_text) {
        return status_of(static_cast<ErrorCode>(
            -store_error(&h, ErrorCode::invalid_argument, "the operand has %u bytes: a %s cell of %s.%s needs %u",
                         length, column_type_name(col.type), table, column,
                         short_text ? uint32_t{load_u16_le(length, r.raw, 0)} + 2 : least)));
      }
      uint32_t next = 0;
      uint32_t total = 0;
      out = run(r.raw, length, static_cast<uint32_t>(r.first_page > 0 ? r.first_page : 0),
                static_cast<uint32_t>(r.page_count > 0 ? r.page_count : 0), &next, &total);
      // Written whether or not the scan succeeded, from locals that start at 0.
      if (r.next_page != nullptr) *r.next_page = static_cast<int32_t>(next);
      if (r.total_pages != nullptr) *r.total_pages = static_cast<int32_t>(total);
      break;
    }
  }
  return hand_out(h, out, ids, count);
}

Status geo_box_scan_impl(DatabaseHandle& h, const char* table, const char* column, double min_latitude,
                         double max_latitude, double min_longitude, double max_longitude, int32_t limit, uint64_t** ids,
                         int32_t* count) {
  HostOperation operation(h);
  if (ids == nullptr || count == nullptr) return status_of(ErrorCode::invalid_argument);
  *ids = nullptr;
  *count = 0;
  // The conditions are negated as a whole so that a NaN bound is refused too. A box across the
  // 180th meridian, such as 170 to -170, counts as reversed and has to be asked for as two boxes.
  if (!(min_latitude >= -90.0 && max_latitude <= 90.0 && min_latitude <= max_latitude) ||
      !(min_longitude >= -180.0 && max_longitude <= 180.0 && min_longitude <= max_longitude)) {
    return status_of(ErrorCode::invalid_argument);
  }
  // A geo scan has no operator; 0 is passed only to satisfy the range check in the lookup.
  const Outcome<ScanColumn> found = scan_column_lookup(h, table, column, 0, ids, count);
  if (!found.status.ok()) return found.status;
  const OwnPages own = own_pages(h);
  Outcome<RowNumberList> out = scan_geo_box(h.database.file, h.database.catalog, h.database.schema, *found.value.rowmap,
                                            found.value.table->id, found.value.column, min_latitude, max_latitude,
                                            min_longitude, max_longitude, &progress_may_continue, &h, list_limit(limit),
                                            own.get());
  return hand_out(h, out, ids, count);
}

Status geo_radius_scan_impl(DatabaseHandle& h, const char* table, const char* column, double latitude, double longitude,
                            double radius_km, int32_t limit, uint64_t** ids, int32_t* count) {
  HostOperation operation(h);
  if (ids == nullptr || count == nullptr) return status_of(ErrorCode::invalid_argument);
  *ids = nullptr;
  *count = 0;
  // NaN fails each of these comparisons and is refused, as is a radius of 0.
  if (!(std::fabs(latitude) <= 90.0) || !(std::fabs(longitude) <= 180.0) || !(radius_km > 0.0)) {
    return status_of(ErrorCode::invalid_argument);
  }
  const Outcome<ScanColumn> found = scan_column_lookup(h, table, column, 0, ids, count);
  if (!found.status.ok()) return found.status;
  const OwnPages own = own_pages(h);
  Outcome<RowNumberList> out = scan_geo_radius(h.database.file, h.database.catalog, h.database.schema,
                                               *found.value.rowmap, found.value.table->id, found.value.column, latitude,
                                               longitude, radius_km, &progress_may_continue, &h, list_limit(limit),
                                               own.get());
  return hand_out(h, out, ids, count);
}

}  // namespace zeq
