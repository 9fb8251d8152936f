#include "dump/text_dump.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checksum.h"
#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/double_text.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/value.h"
#include "dump/dump_file.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"
#include "table/junction_readers.h"
#include "table/page_buffer.h"
#include "table/page_source.h"
#include "table/table_pages.h"
#include "text/dump_buffer.h"
#include "text/saved_definitions.h"
#include "text/schema_text.h"

namespace zeq {
namespace {

constexpr uint32_t kStatementFirstBytes = 4096;
constexpr uint32_t kStatementLastBytes = 16777215;
constexpr uint32_t kProgressEvery = 1024;
constexpr const char* kStage = "dump:text";

bool user_table(const TableRecord& table) {
  return table.kind == kTableKindOrdinary && table.name[0] != '\0' && table.name[0] != '_';
}

int field_int(const char* field, size_t size) { return static_cast<int>(strnlen(field, size)); }

void put(DumpBuffer* out, const char* text) { dump_buffer_append(out, text); }
void put(DumpBuffer* out, const char* bytes, size_t length) { dump_buffer_append(out, bytes, length); }
void put_field(DumpBuffer* out, const char* field, size_t size) { put(out, field, strnlen(field, size)); }

// The literal writers place their bytes at `at`, in room the caller made
// (literal_bound), and move it on.
void emit(char*& at, const char* bytes, size_t length) {
  std::memcpy(at, bytes, length);
  at += length;
}
template <size_t N>
void emit(char*& at, const char (&text)[N]) {
  emit(at, text, N - 1);
}

void emit_int(char*& at, int64_t value) {
  char text[24];
  char* end = text + sizeof text;
  char* p = end;
  uint64_t magnitude = value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  emit(at, p, static_cast<size_t>(end - p));
}

void put_int(DumpBuffer* out, int64_t value) {
  char* at = dump_buffer_room(out, 24);
  if (at == nullptr) return;
  char* start = at;
  emit_int(at, value);
  dump_buffer_commit(out, static_cast<uint64_t>(at - start));
}

void two_digits(char* at, uint32_t value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// A Julian day number as YYYY-MM-DD: the year's last four digits, 0000
// below year 1.
void emit_date(char*& at, int64_t julian) {
  const CivilDate date = civil_date_of_day(julian);
  const uint32_t y = date.year < 1 ? 0 : static_cast<uint32_t>(date.year % 10000);
  two_digits(at, y / 100);
  two_digits(at + 2, y % 100);
  at[4] = '-';
  two_digits(at + 5, static_cast<uint32_t>(date.month));
  at[7] = '-';
  two_digits(at + 8, static_cast<uint32_t>(date.day));
  at += 10;
}

void emit_time(char*& at, uint32_t hour, uint32_t minute, uint32_t second) {
  two_digits(at, hour);
  at[2] = ':';
  two_digits(at + 3, minute);
  at[5] = ':';
  two_digits(at + 6, second);
  at += 8;
}

// The datetime moved by the zone offset: the seconds of the day carried into
// the day number by floor division.
void emit_datetime(char*& at, int64_t day, uint32_t hour, uint32_t minute, uint32_t second, int32_t zone) {
  int64_t seconds = int64_t{hour} * 3600 + minute * 60 + second + int64_t{zone} * 60;
  int64_t carry = seconds / 86400;
  seconds %= 86400;
  if (seconds < 0) {
    seconds += 86400;
    carry -= 1;
  }
  emit_date(at, day + carry);
  *at++ = 'T';
  emit_time(at, static_cast<uint32_t>(seconds / 3600), static_cast<uint32_t>(seconds / 60 % 60),
            static_cast<uint32_t>(seconds % 60));
}

void emit_fraction(char*& at, uint32_t value, int digits) {
  at[0] = '.';
  for (int d = digits; d >= 1; --d) {
    at[d] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  at += digits + 1;
}

constexpr size_t kDoubleTextBytes = 400;

// The shortest "%.*g" text that reads back as the double, or, when that text
// has an exponent, the shortest such "%.*f" text.
void emit_double(char*& at, double value) {
  char text[kDoubleTextBytes];
  for (int precision = 1; precision <= 17; ++precision) {
    const uint32_t n = double_text_g(value, precision, text, sizeof text);
    if (n == 0) break;
    double back = 0;
    double_from_text(text, text + n, &back);
    if (back != value) continue;
    if (std::strchr(text, 'e') == nullptr && std::strchr(text, 'E') == nullptr) {
      emit(at, text, static_cast<size_t>(n));
      return;
    }
    break;
  }
  for (int precision = 1; precision <= 329; ++precision) {
    const uint32_t n = double_text_f(value, precision, text, sizeof text);
    if (n == 0) break;
    double back = 0;
    double_from_text(text, text + n, &back);
    if (back == value) {
      emit(at, text, static_cast<size_t>(n));
      return;
    }
  }
  emit(at, "0");
}

// A number's literal: the plain text when it is short or holds a point
// within 127 bytes, else coefficient "e" exponent as stored.
void emit_number(char*& at, Decimal64 value) {
  char text[512];
  const uint32_t n = decimal64_format(&value, text, sizeof text);
  if (n == 0) {
    emit(at, "0");
    return;
  }
  if (n <= 18 || (n < 128 && std::memchr(text, '.', n) != nullptr)) {
    emit(at, text, n);
    return;
  }
  const int written = std::snprintf(text, sizeof text, "%s%llue%d", decimal64_sign(value) != 0 ? "-" : "",
                                    static_cast<unsigned long long>(decimal64_coefficient(value)),
                                    decimal64_biased_exponent(value) - 398);
  emit(at, text, static_cast<size_t>(written));
}

// The bytes of a text literal's inside: "\t", "\n", "\r", "\"" and "\\"
// escaped, other bytes below 0x20 or above 0x7E as "\x" and two hex digits.
void emit_escaped(char*& at, const uint8_t* bytes, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  char* p = at;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    if (b >= 0x20 && b <= 0x7E && b != '"' && b != '\\') {
      *p++ = static_cast<char>(b);
      continue;
    }
    *p++ = '\\';
    if (b == '\t') {
      *p++ = 't';
    } else if (b == '\n') {
      *p++ = 'n';
    } else if (b == '\r') {
      *p++ = 'r';
    } else if (b == '"' || b == '\\') {
      *p++ = static_cast<char>(b);
    } else {
      *p++ = 'x';
      *p++ = kHex[b >> 4];
      *p++ = kHex[b & 15];
    }
  }
  at = p;
}

// The most bytes a cell's item can take: its name, ": ", the widest literal
// its stored width allows and a space.
uint64_t item_bound(const ColumnRecord& column, uint32_t cell_width) {
  uint64_t literal = 0;
  switch (static_cast<ColumnType>(column.type)) {
    case ColumnType::text16:
    case ColumnType::text32:
    case ColumnType::text128:
    case ColumnType::text1024: literal = 2 + 4 * uint64_t{cell_width}; break;
    case ColumnType::blob: literal = 3 + 2 * uint64_t{cell_width}; break;
    case ColumnType::geo_point: literal = 2 * kDoubleTextBytes + 4; break;
    default: literal = 128; break;
  }
  return sizeof(ColumnRecord::name) + 3 + literal;
}

// Why a row was given up, for the messages that name it.
struct RowContext {
  const TableRecord* table = nullptr;
  int64_t id = 0;  // the row's ruled id when above 0
};

Status refuse(ErrorCode code, size_t cut, const char* text) {
  char message[256];
  const size_t n = std::min({std::strlen(text), cut, sizeof message - 1});
  std::memcpy(message, text, n);
  message[n] = '\0';
  set_thread_last_error(code, "%s", message);
  return status_of(code);
}

Status report_nonfinite_number(const RowContext& row, const ColumnRecord& column, const char* what) {
  char text[512];
  const TableRecord& t = *row.table;
  if (row.id > 0) {
    std::snprintf(text, sizeof text,
                  "table %.*s, column %.*s, row id %lld: %s that is not finite (an infinity or NaN a host wrote) has "
                  "no literal; the text dump cannot carry it - use the binary dump (zeq_db_dump), or change the cell",
                  field_int(t.name, sizeof t.name), t.name, field_int(column.name, sizeof column.name), column.name,
                  static_cast<long long>(row.id), what);
  } else {
    std::snprintf(text, sizeof text,
                  "table %.*s, column %.*s: %s that is not finite (an infinity or NaN a host wrote) has no literal; "
                  "the text dump cannot carry it - use the binary dump (zeq_db_dump), or change the cell",
                  field_int(t.name, sizeof t.name), t.name, field_int(column.name, sizeof column.name), column.name,
                  what);
  }
  return refuse(ErrorCode::unsupported, 239, text);
}

// One cell's literal from its stored bytes, at `at` with room for its
// item_bound.
Status write_cell_literal(char*& at, const RowContext& row, const ColumnRecord& column, bool id_column,
                          const CellView& cell, int32_t zone) {
  if (cell.state != CellState::value || cell.data == nullptr || cell.length == 0) {
    emit(at, "none");
    return status_ok();
  }
  const uint8_t* p = cell.data;
  const uint64_t length = cell.length;
  auto needs = [&](uint64_t bytes) { return length >= bytes; };
  if (id_column) {
    if (!needs(8)) return status_of(ErrorCode::corrupted);
    emit_int(at, static_cast<int64_t>(load_u64_le(length, p, 0)));
    return status_ok();
  }
  switch (static_cast<ColumnType>(column.type)) {
    case ColumnType::number: {
      if (!needs(8)) return status_of(ErrorCode::corrupted);
      const Decimal64 value = load_u64_le(length, p, 0);
      if (decimal64_is_special(value)) return report_nonfinite_number(row, column, "a number");
      emit_number(at, value);
      return status_ok();
    }
    case ColumnType::boolean:
      if (p[0] == 1) {
        emit(at, "true");
      } else {
        emit(at, "false");
      }
      return status_ok();
    case ColumnType::text16:
    case ColumnType::text32:
    case ColumnType::text128:
    case ColumnType::text1024: {
      const Outcome<std::span<const uint8_t>> text = read_prefixed_cell(std::span<const uint8_t>(p, length));
      if (!text.status.ok()) return text.status;
      *at++ = '"';
      emit_escaped(at, text.value.data(), text.value.size());
      *at++ = '"';
      return status_ok();
    }
    case ColumnType::date:
      if (!needs(4)) return status_of(ErrorCode::corrupted);
      emit_date(at, load_u32_le(length, p, 0));
      return status_ok();
    case ColumnType::time:
      if (!needs(3)) return status_of(ErrorCode::corrupted);
      if (p[0] > 23 || p[1] > 59 || p[2] > 59) return status_of(ErrorCode::corrupted);
      emit_time(at, p[0], p[1], p[2]);
      return status_ok();
    case ColumnType::datetime:
    case ColumnType::datetime_ms:
    case ColumnType::datetime_ns: {
      const ColumnType type = static_cast<ColumnType>(column.type);
      const uint64_t width = type == ColumnType::datetime ? 7 : type == ColumnType::datetime_ms ? 9 : 11;
      if (!needs(width)) return status_of(ErrorCode::corrupted);
      if (p[4] > 23 || p[5] > 59 || p[6] > 59) return status_of(ErrorCode::corrupted);
      uint32_t fraction = 0;
      if (type == ColumnType::datetime_ms) {
        fraction = load_u16_le(length, p, 7);
        if (fraction >= 1000) return status_of(ErrorCode::corrupted);
      } else if (type == ColumnType::datetime_ns) {
        fraction = load_u32_le(length, p, 7);
        if (fraction >= 1000000000u) return status_of(ErrorCode::corrupted);
      }
      emit_datetime(at, load_u32_le(length, p, 0), p[4], p[5], p[6], zone);
      if (type == ColumnType::datetime_ms) emit_fraction(at, fraction, 3);
      if (type == ColumnType::datetime_ns) emit_fraction(at, fraction, 9);
      return status_ok();
    }
    case ColumnType::geo_point: {
      if (!needs(16)) return status_of(ErrorCode::corrupted);
      const double first = load_f64_le(length, p, 0);
      const double second = load_f64_le(length, p, 8);
      if (!std::isfinite(first) || !std::isfinite(second)) {
        return report_nonfinite_number(row, column, "a geo-point coordinate");
      }
      *at++ = '[';
      emit_double(at, first);
      emit(at, ", ");
      emit_double(at, second);
      *at++ = ']';
      return status_ok();
    }
    case ColumnType::blob: {
      const Outcome<std::span<const uint8_t>> bytes = read_prefixed_cell(std::span<const uint8_t>(p, length));
      if (!bytes.status.ok()) return bytes.status;
      static const char kHex[] = "0123456789abcdef";
      emit(at, "x\"");
      for (const uint8_t b : bytes.value) {
        *at++ = kHex[b >> 4];
        *at++ = kHex[b & 15];
      }
      *at++ = '"';
      return status_ok();
    }
    default: return status_ok();
  }
}

// The rows of a table by row number, each page read once while its rows
// follow one another. A number without a row, or a slot marked deleted, has
// no row (null image); a page that cannot be read or whose head disagrees
// with the table is the caller's failure.
class RowReader {
 public:
  RowReader(Database& db, const TableRecord& table, uint8_t* buffer) : db_(db), table_(table), buffer_(buffer) {}

  Status row(const RowMapEntry* entry, const uint8_t** image) {
    *image = nullptr;
    if (entry == nullptr || entry->page == kRowMapNoPage) return status_ok();
    if (entry->page != loaded_) {
      loaded_ = kRowMapNoPage;
      Outcome<const uint8_t*> fetched = fetch_page_image(db_.file, db_.catalog, nullptr, entry->page, buffer_);
      if (!fetched.status.ok()) return fetched.status;
      page_ = fetched.value;
      read_data_page_head(std::span<const uint8_t>(page_, kPageHeadBytes), &head_);
      plan_ = row_cell_plan(table_, head_.levels, head_.blob_bits);
      width_ = plan_ != nullptr ? planned_page_stride(*plan_, head_) : checked_page_stride(table_, head_);
      loaded_ = entry->page;
    }
    // The map names a row of the page: one it does not hold is damage.
    if (placed_row_fault(page_, head_.rows, width_, entry->slot) != nullptr) return status_of(ErrorCode::corrupted);
    *image = page_ + kPageHeadBytes + uint64_t{entry->slot} * width_;
    return status_ok();
  }

  uint32_t width() const { return width_; }
  uint32_t cell_width(uint16_t column) const {
    if (plan_ != nullptr) return plan_->cell_width[column];
    return column_cell_width(table_, column, &head_.levels, &head_.blob_bits);
  }
  CellView cell(const uint8_t* image, uint16_t column) const {
    if (plan_ != nullptr) return read_planned_cell(width_, image, table_, *plan_, column);
    return read_row_cell(width_, image, table_, &head_.levels, column, &head_.blob_bits);
  }
  // A kept plan is the thread's until its next plan: anything that may make
  // one between two rows calls this.
  void forget_page() { loaded_ = kRowMapNoPage; }

 private:
  Database& db_;
  const TableRecord& table_;
  uint8_t* buffer_;
  uint32_t loaded_ = kRowMapNoPage;
  const uint8_t* page_ = nullptr;
  DataPageHead head_;
  const RowCellPlan* plan_ = nullptr;
  uint32_t width_ = 0;
};

Outcome<TableRowMap*> table_rowmap(Database& db, uint16_t table_id) {
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
  if (rowmap.status.ok() && rowmap.value == nullptr) rowmap.status = status_of(ErrorCode::io_error);
  return rowmap;
}

uint64_t covered_rows(const TableRowMap& rowmap) { return rowmap.version == nullptr ? 0 : rowmap.version->covered; }

// The ruled ids of a table by row number (0 where there is no row); none
// for a table without a ruled id.
struct RowIds {
  int64_t* ids = nullptr;
  uint64_t count = 0;
  bool present = false;
  RowIds() = default;
  RowIds(const RowIds&) = delete;
  RowIds& operator=(const RowIds&) = delete;
  ~RowIds() { mem_free(ids); }
};

Status collect_row_ids(Database& db, const TableRecord& table, uint8_t* buffer, RowIds* out) {
  const ColumnLookup id = ruled_id_column(table);
  if (!id.found) return status_ok();
  Outcome<TableRowMap*> rowmap = table_rowmap(db, table.id);
  if (!rowmap.status.ok()) return rowmap.status;
  const uint64_t count = covered_rows(*rowmap.value);
  out->present = true;
  if (count == 0) return status_ok();
  if (count > UINT64_MAX / sizeof(int64_t)) return status_of(ErrorCode::out_of_memory);
  out->ids = static_cast<int64_t*>(mem_alloc(count * sizeof(int64_t)));
  if (out->ids == nullptr) return status_of(ErrorCode::out_of_memory);
  std::memset(out->ids, 0, count * sizeof(int64_t));
  out->count = count;
  RowReader reader(db, table, buffer);
  for (uint64_t r = 0; r < count; ++r) {
    const uint8_t* image = nullptr;
    const Status read = reader.row(rowmap_get(*rowmap.value, r), &image);
    if (!read.ok()) return read;
    if (image == nullptr) continue;
    const CellView cell = reader.cell(image, id.index);
    if (!cell.status.ok()) return cell.status;
    if (cell.state == CellState::value && cell.data != nullptr && cell.length >= 8) {
      out->ids[r] = static_cast<int64_t>(load_u64_le(cell.length, cell.data, 0));
    }
  }
  return status_ok();
}

struct Dump {
  Database& db;
  DumpProgress progress;
  void* user;
  DumpBuffer out;
  uint8_t* page = nullptr;
  char* statement = nullptr;
  uint32_t statement_capacity = 0;
  int32_t zone = 0;
  bool inserted = false;  // some insert statement was written
  uint64_t rows = 0;      // insert statements written
  uint64_t done = 0;
  uint64_t total = 0;
};

// A table statement into the statement buffer, made four times larger while
// the text fills it; 10008 past 16 MiB.
template <class Render>
Outcome<uint32_t> render_statement(Dump& d, Render render) {
  for (;;) {
    const uint32_t n = render(d.statement, d.statement_capacity);
    if (n < d.statement_capacity) return {status_ok(), n};
    if (d.statement_capacity > kStatementLastBytes) return {status_of(ErrorCode::too_large), 0};
    const uint64_t bigger = uint64_t{d.statement_capacity} * 4;
    void* grown = mem_realloc(d.statement, bigger);
    if (grown == nullptr) return {status_of(ErrorCode::out_of_memory), 0};
    d.statement = static_cast<char*>(grown);
    d.statement_capacity = static_cast<uint32_t>(bigger);
  }
}

void table_name_text(const TableRecord& table, char (&name)[65]) {
  const size_t n = strnlen(table.name, sizeof table.name);
  std::memcpy(name, table.name, n);
  name[n] = '\0';
}

Status write_schema(Dump& d) {
  const Schema& schema = d.db.schema;
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& table = schema.tables[i];
    if (!user_table(table)) continue;
    uint64_t start = 0;
    if (table.id_rule == kIdRuleAuto) {
      RowIds ids;
      const Status collected = collect_row_ids(d.db, table, d.page, &ids);
      if (!collected.ok()) return collected;
      int64_t largest = 0;
      for (uint64_t r = 0; r < ids.count; ++r) largest = std::max(largest, ids.ids[r]);
      const uint64_t m = ids.count == 0 ? 1 : static_cast<uint64_t>(largest) + 1;
      const uint64_t counter = table.next_id == 0 ? 1 : table.next_id;
      start = counter > m ? counter : 0;
    }
    char name[65];
    table_name_text(table, name);
    const Outcome<uint32_t> text = render_statement(d, [&](char* buffer, uint32_t capacity) {
      return render_table_create(d.db, name, buffer, capacity, nullptr, false, true, start);
    });
    if (!text.status.ok()) return text.status;
    if (text.value == 0) continue;
    put(&d.out, d.statement, text.value);
    dump_buffer_byte(&d.out, '\n');
  }
  bool links = false;
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& table = schema.tables[i];
    if (!user_table(table)) continue;
    char name[65];
    table_name_text(table, name);
    const Outcome<uint32_t> text = render_statement(d, [&](char* buffer, uint32_t capacity) {
      return render_table_extend(d.db, name, buffer, capacity, name, false);
    });
    if (!text.status.ok()) return text.status;
    if (text.value == 0) continue;
    if (!links) put(&d.out, "; links\n");
    links = true;
    put(&d.out, d.statement, text.value);
    dump_buffer_byte(&d.out, '\n');
  }
  return status_ok();
}

void write_section(DumpBuffer* out, const char* head, const char* text, uint64_t length) {
  if (text == nullptr || length == 0) return;
  put(out, head);
  put(out, text, length);
  if (text[length - 1] != '\n') dump_buffer_byte(out, '\n');
}

bool writes_item(const TableRecord& table, uint16_t c, const ColumnLookup& id) {
  const ColumnRecord& column = table.columns[c];
  if ((column.flags & kColumnFlagComputed) != 0 || column.type == code_of(ColumnType::link)) return false;
  if (id.found && id.index == c) return true;
  const uint8_t t = column.type;
  return t == code_of(ColumnType::number) || (t >= code_of(ColumnType::boolean) && t <= code_of(ColumnType::blob));
}

bool unruled_id(const TableRecord& table) {
  if (table.id_rule != kIdRuleNone) return false;
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    if (column.type == code_of(ColumnType::number) && strnlen(column.name, sizeof column.name) == 2 &&
        std::memcmp(column.name, "id", 2) == 0) {
      return true;
    }
  }
  return false;
}

Status write_table_rows(Dump& d, const TableRecord& table) {
  if (unruled_id(table)) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "table %.*s: an id column without a rule has no words in the language; the text dump cannot carry "
                  "it \xE2\x80\x94 use the binary dump (zeq_db_dump)",
                  field_int(table.name, sizeof table.name), table.name);
    return refuse(ErrorCode::unsupported, 159, text);
  }
  Outcome<TableRowMap*> rowmap = table_rowmap(d.db, table.id);
  if (!rowmap.status.ok()) return rowmap.status;
  const ColumnLookup id = ruled_id_column(table);
  uint64_t items = 0;  // the columns that give items, bit by column
  for (uint16_t c = 0; c < table.column_count && c < 64; ++c) {
    if (writes_item(table, c, id)) items |= uint64_t{1} << c;
  }
  const size_t name_length = strnlen(table.name, sizeof table.name);
  RowReader reader(d.db, table, d.page);
  const uint64_t count = covered_rows(*rowmap.value);
  for (uint64_t r = 0; r < count; ++r) {
    ++d.done;
    if (d.progress != nullptr && d.done % kProgressEvery == 0 &&
        d.progress(d.user, kStage, static_cast<uint32_t>(d.done), static_cast<uint32_t>(d.total)) == 0) {
      return status_of(ErrorCode::cancelled);
    }
    const uint8_t* image = nullptr;
    const Status read = reader.row(rowmap_get(*rowmap.value, r), &image);
    if (!read.ok()) return read;
    if (image == nullptr) continue;
    RowContext context{&table, 0};
    if (id.found) {
      const CellView cell = reader.cell(image, id.index);
      if (cell.status.ok() && cell.state == CellState::value && cell.data != nullptr && cell.length >= 8) {
        context.id = static_cast<int64_t>(load_u64_le(cell.length, cell.data, 0));
      }
    }
    uint64_t bound = 16 + name_length;
    for (uint16_t c = 0; c < table.column_count && c < 64; ++c) {
      if ((items & (uint64_t{1} << c)) != 0) bound += item_bound(table.columns[c], reader.cell_width(c));
    }
    char* const start = dump_buffer_room(&d.out, bound);
    if (start == nullptr) return status_of(ErrorCode::out_of_memory);
    char* at = start;
    if (d.inserted) *at++ = '\n';
    d.inserted = true;
    ++d.rows;
    emit(at, "insert ");
    emit(at, table.name, name_length);
    emit(at, " [");
    bool first = true;
    for (uint16_t c = 0; c < table.column_count && c < 64; ++c) {
      if ((items & (uint64_t{1} << c)) == 0) continue;
      const CellView cell = reader.cell(image, c);
      if (!cell.status.ok()) return cell.status;
      if (cell.state == CellState::empty) continue;
      if (!first) *at++ = ' ';
      first = false;
      const ColumnRecord& column = table.columns[c];
      emit(at, column.name, strnlen(column.name, sizeof column.name));
      emit(at, ": ");
      const Status literal = write_cell_literal(at, context, column, id.found && id.index == c, cell, d.zone);
      if (!literal.ok()) return literal;
    }
    emit(at, "]\n");
    dump_buffer_commit(&d.out, static_cast<uint64_t>(at - start));
  }
  return status_ok();
}

struct LinkPair {
  uint64_t owner;
  uint64_t target;
};

bool compare_link_pairs(const LinkPair& a, const LinkPair& b) {
  return a.owner != b.owner ? a.owner < b.owner : a.target < b.target;
}

struct PairList {
  LinkPair* pairs = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  PairList() = default;
  PairList(const PairList&) = delete;
  PairList& operator=(const PairList&) = delete;
  ~PairList() { mem_free(pairs); }
  bool add(LinkPair pair) {
    if (count == capacity) {
      const uint64_t bigger = capacity == 0 ? 256 : capacity * 2;
      void* grown = mem_realloc(pairs, bigger * sizeof(LinkPair));
      if (grown == nullptr) return false;
      pairs = static_cast<LinkPair*>(grown);
      capacity = bigger;
    }
    pairs[count++] = pair;
    return true;
  }
};

Status read_pairs(Dump& d, const TableRecord& junction, PairList* list) {
  Outcome<TableRowMap*> rowmap = table_rowmap(d.db, junction.id);
  if (!rowmap.status.ok()) return rowmap.status;
  RowReader reader(d.db, junction, d.page);
  const uint64_t count = covered_rows(*rowmap.value);
  for (uint64_t r = 0; r < count; ++r) {
    const uint8_t* image = nullptr;
    const Status read = reader.row(rowmap_get(*rowmap.value, r), &image);
    if (!read.ok()) return read;
    if (image == nullptr) continue;
    if (reader.width() < kJunctionRowBytes) return status_of(ErrorCode::corrupted);
    if (!list->add({load_u64_le(reader.width(), image, kJunctionFirstOffset),
                    load_u64_le(reader.width(), image, kJunctionSecondOffset)})) {
      return status_of(ErrorCode::out_of_memory);
    }
  }
  return status_ok();
}

Status write_link_pairs(Dump& d) {
  bool section = false;
  const Schema& schema = d.db.schema;
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& table = schema.tables[i];
    if (!user_table(table)) continue;
    for (uint16_t c = 0; c < table.column_count; ++c) {
      const ColumnRecord& column = table.columns[c];
      if (column.type != code_of(ColumnType::link)) continue;
      const uint16_t junction_id = schema_find_junction(schema, table.id, c);
      if (junction_id == 0) continue;
      const TableRecord* junction = schema_table_by_id(schema, junction_id);
      if (junction == nullptr) continue;
      PairList list;
      const Status read = read_pairs(d, *junction, &list);
      if (!read.ok()) return read;
      if (list.count == 0) continue;
      const TableRecord* target = schema_table_by_id(schema, column.link_target);
      if (target == nullptr) return status_of(ErrorCode::not_found);
      RowIds owner_ids;
      RowIds target_ids;
      Status collected = collect_row_ids(d.db, table, d.page, &owner_ids);
      if (collected.ok()) collected = collect_row_ids(d.db, *target, d.page, &target_ids);
      if (!collected.ok()) return collected;
      if (!owner_ids.present || !target_ids.present) {
        return refuse(ErrorCode::unsupported, 255,
                      "a link of a table without an id has pairs: the text dump names rows by their id - the binary "
                      "dump carries them");
      }
      std::sort(list.pairs, list.pairs + list.count, compare_link_pairs);
      for (uint64_t at = 0; at < list.count;) {
        const uint64_t owner = list.pairs[at].owner;
        uint64_t end = at;
        while (end < list.count && list.pairs[end].owner == owner) ++end;
        const int64_t owner_id = owner < owner_ids.count ? owner_ids.ids[owner] : 0;
        if (owner_id != 0) {
          if (!section) {
            put(&d.out, d.inserted ? "\n; link pairs\n" : "; link pairs\n");
            section = true;
          } else {
            dump_buffer_byte(&d.out, '\n');
          }
          put(&d.out, "change ");
          put_field(&d.out, table.name, sizeof table.name);
          put(&d.out, " [");
          put_field(&d.out, column.name, sizeof column.name);
          put(&d.out, ": [");
          bool first = true;
          for (uint64_t k = at; k < end; ++k) {
            const uint64_t t = list.pairs[k].target;
            const int64_t target_id = t < target_ids.count ? target_ids.ids[t] : 0;
            if (target_id == 0) continue;
            if (!first) dump_buffer_byte(&d.out, ' ');
            first = false;
            put_int(&d.out, target_id);
          }
          put(&d.out, "]] where [id = ");
          put_int(&d.out, owner_id);
          put(&d.out, "]\n");
        }
        at = end;
      }
    }
  }
  return status_ok();
}

Status write_program(Dump& d, bool schema_only, const DumpSectionTexts& texts) {
  put(&d.out, kTextDumpFirstLine);
  put(&d.out, "\n");
  if (d.zone != 0) {
    char zone[8];
    format_tz_offset(d.zone, sizeof zone, zone);
    put(&d.out, "database/zone \"");
    put(&d.out, zone);
    put(&d.out, "\"\n\n");
  }
  put(&d.out, "; schema\n");
  Status status = write_schema(d);
  if (!status.ok()) return status;
  if (texts.views != nullptr && texts.views_length > 0) {
    write_section(&d.out, "; views\n", texts.views, texts.views_length);
    dump_buffer_byte(&d.out, '\n');
  }
  put(&d.out, "; users, rights and saved settings are in the binary dump\n");
  if (!schema_only) {
    put(&d.out, "\n; data\n");
    const Schema& schema = d.db.schema;
    if (d.progress != nullptr) {
      for (uint32_t i = 0; i < schema.table_count; ++i) {
        if (!user_table(schema.tables[i])) continue;
        Outcome<TableRowMap*> rowmap = table_rowmap(d.db, schema.tables[i].id);
        if (!rowmap.status.ok()) return rowmap.status;
        d.total += covered_rows(*rowmap.value);
      }
      d.total = std::max<uint64_t>(d.total, 1);
    }
    for (uint32_t i = 0; i < schema.table_count; ++i) {
      if (!user_table(schema.tables[i])) continue;
      status = write_table_rows(d, schema.tables[i]);
      if (!status.ok()) return status;
    }
    status = write_link_pairs(d);
    if (!status.ok()) return status;
    status = emit_saved_definitions(d.db, &d.out, d.page, false, true, nullptr, 0, nullptr);
    if (status.ok()) status = emit_saved_definitions(d.db, &d.out, d.page, true, true, nullptr, 0, nullptr);
    if (!status.ok()) return status;
  }
  write_section(&d.out, "\n; watches\n", texts.watches, texts.watches_length);
  put_text_dump_end(&d.out, d.rows);
  if (d.progress != nullptr) {
    (void)d.progress(d.user, kStage, static_cast<uint32_t>(d.total), static_cast<uint32_t>(d.total));
  }
  return status_ok();
}

bool starts_with(const char* text, uint64_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// The row count and CRC of an end line in its one spelling, or false.
bool read_end_line(const char* line, uint64_t length, uint64_t* rows, uint64_t* crc) {
  if (!starts_with(line, length, kTextDumpEndHead)) return false;
  uint64_t at = std::strlen(kTextDumpEndHead);
  uint64_t count = 0;
  const uint64_t digits_at = at;
  while (at < length && line[at] >= '0' && line[at] <= '9') {
    if (count > (UINT64_MAX - 9) / 10) return false;
    count = count * 10 + static_cast<uint64_t>(line[at] - '0');
    ++at;
  }
  // No sign and no leading zero.
  const uint64_t digits = at - digits_at;
  if (digits == 0 || (digits > 1 && line[digits_at] == '0')) return false;
  if (!starts_with(line + at, length - at, kTextDumpEndMiddle)) return false;
  at += std::strlen(kTextDumpEndMiddle);
  if (length - at != 17 || line[length - 1] != '\n') return false;
  uint64_t value = 0;
  for (uint64_t k = at; k < at + 16; ++k) {
    const char c = line[k];
    const int nibble = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (nibble < 0) return false;
    value = value << 4 | static_cast<uint64_t>(nibble);
  }
  *rows = count;
  *crc = value;
  return true;
}

}  // namespace

void put_text_dump_end(DumpBuffer* out, uint64_t rows) {
  if (out->failed) return;
  const uint64_t crc = crc64(out->data, out->length);
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%s%llu%s%016llx\n", kTextDumpEndHead,
                              static_cast<unsigned long long>(rows), kTextDumpEndMiddle,
                              static_cast<unsigned long long>(crc));
  if (n > 0) dump_buffer_append(out, line, static_cast<size_t>(n));
}

Status check_text_dump(const char* text, uint64_t length, const char** why) {
  const char* ignored = nullptr;
  if (why == nullptr) why = &ignored;
  *why = kTextDumpMalformedMessage;
  if (text == nullptr || length < kTextDumpLeastBytes) {
    *why = kTextDumpTooShortMessage;
    return status_of(ErrorCode::source_malformed);
  }
  if (starts_with(text, length, kTextDumpFirstLineWithoutEnd)) {
    *why = kTextDumpOldFormMessage;
    return status_of(ErrorCode::source_malformed);
  }
  if (!starts_with(text, length, kTextDumpFirstLine)) return status_of(ErrorCode::source_malformed);
  *why = kTextDumpEndMessage;
  if (text[length - 1] != '\n') return status_of(ErrorCode::source_malformed);
  uint64_t line = length - 1;
  while (line > 0 && text[line - 1] != '\n') --line;
  uint64_t rows = 0;
  uint64_t crc = 0;
  if (!read_end_line(text + line, length - line, &rows, &crc) || crc64(text, line) != crc) {
    return status_of(ErrorCode::source_malformed);
  }
  // Every row is one insert statement on a line of its own: literals carry
  // their line breaks escaped, and view bodies are indented.
  uint64_t inserts = 0;
  for (uint64_t at = 0; at < line; ++at) {
    if ((at == 0 || text[at - 1] == '\n') && starts_with(text + at, line - at, "insert ")) ++inserts;
  }
  if (inserts != rows) return status_of(ErrorCode::source_malformed);
  *why = nullptr;
  return status_ok();
}

Status write_text_dump(Database& database, const char* path, DumpProgress progress, void* user, bool schema_only,
                       const DumpSectionTexts& texts) {
  if (path == nullptr || path[0] == '\0') return status_of(ErrorCode::invalid_argument);
  Dump d{database, progress, user, DumpBuffer{}};
  d.zone = database.header.zone_minutes;
  PageBuffer page;
  d.statement = static_cast<char*>(mem_alloc(kStatementFirstBytes));
  if (!page.ok() || d.statement == nullptr) {
    mem_free(d.statement);
    return status_of(ErrorCode::out_of_memory);
  }
  d.page = page.data();
  d.statement_capacity = kStatementFirstBytes;
  Status status = write_program(d, schema_only, texts);
  mem_free(d.statement);
  if (status.ok() && d.out.failed) status = status_of(ErrorCode::out_of_memory);
  if (status.ok()) status = write_dump_file(path, d.out.data, d.out.length);
  dump_buffer_free(&d.out);
  return status;
}

}  // namespace zeq
