// The stored form of the Schema: serialize_schema and decode_schema.
//
// The decoder is the gate through which every open passes, so it trusts no
// count in the bytes: each block is checked to lie wholly inside the input
// before a field of it is read, and the counts are held to the limits that
// the rest of the engine relies on (64 columns, 4 blob and 8 vector columns a
// table, 8192 tables, 32 categories of at most 48 name bytes).
#include <cstdio>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/schema.h"

namespace zeq {

namespace {

// Table block offsets.
namespace table_block {
constexpr uint64_t id = 0;
constexpr uint64_t name = 2;
constexpr uint64_t kind = 66;
constexpr uint64_t id_rule = 67;
constexpr uint64_t rowmap_length = 68;
constexpr uint64_t next_id = 76;
constexpr uint64_t column_count = 84;
constexpr uint64_t junction_owner = 86;
constexpr uint64_t junction_column = 88;
constexpr uint64_t reserved_names = 90;
constexpr uint64_t sort_column = 346;
constexpr uint64_t sort_descending = 410;
constexpr uint64_t category = 411;
constexpr uint64_t comment = 412;
constexpr uint64_t colour = 668;
constexpr uint64_t unique_group = 669;
constexpr uint64_t end = 677;
}  // namespace table_block
static_assert(table_block::end == kStoredTableBytes);
static_assert(table_block::sort_column - table_block::reserved_names == 4 * 64);

// Column block offsets.
namespace column_block {
constexpr uint64_t name = 0;
constexpr uint64_t type = 64;
constexpr uint64_t link_target = 65;
constexpr uint64_t max_links = 67;
constexpr uint64_t flags = 69;
constexpr uint64_t decimals = 70;
constexpr uint64_t runtime_word = 71;
constexpr uint64_t tag = 79;
constexpr uint64_t comment = 95;
constexpr uint64_t end = 351;
}  // namespace column_block
static_assert(column_block::end == kStoredColumnBytes);

// Category block offsets.
namespace category_block {
constexpr uint64_t id = 0;
constexpr uint64_t name_length = 1;
constexpr uint64_t name = 2;
constexpr uint64_t sort_order = 50;
constexpr uint64_t end = 52;
}  // namespace category_block
static_assert(category_block::end == kStoredCategoryBytes);

constexpr uint8_t kDecimalsLimit = 18;  // stored decimals bytes at or above read as none

void put_bytes(uint8_t* block, uint64_t offset, const void* source, uint64_t n) {
  std::memcpy(block + offset, source, n);
}

void get_bytes(const uint8_t* block, uint64_t offset, void* target, uint64_t n) {
  std::memcpy(target, block + offset, n);
}

void write_table_block(uint8_t* b, const TableRecord& t) {
  const uint64_t n = kStoredTableBytes;
  store_u16_le(n, b, table_block::id, t.id);
  put_bytes(b, table_block::name, t.name, 64);
  store_u8(n, b, table_block::kind, t.kind);
  store_u8(n, b, table_block::id_rule, t.id_rule);
  store_u64_le(n, b, table_block::rowmap_length, t.rowmap_length);
  store_u64_le(n, b, table_block::next_id, t.next_id);
  store_u16_le(n, b, table_block::column_count, t.column_count);
  store_u16_le(n, b, table_block::junction_owner, t.junction_owner);
  store_u16_le(n, b, table_block::junction_column, t.junction_column);
  put_bytes(b, table_block::reserved_names, t.reserved_names, sizeof t.reserved_names);
  put_bytes(b, table_block::sort_column, t.sort_column, 64);
  store_u8(n, b, table_block::sort_descending, t.sort_descending);
  store_u8(n, b, table_block::category, t.category);
  put_bytes(b, table_block::comment, t.comment, 256);
  store_u8(n, b, table_block::colour, t.colour);
  store_u64_le(n, b, table_block::unique_group, t.unique_group);
}

void read_table_block(const uint8_t* b, TableRecord* t) {
  const uint64_t n = kStoredTableBytes;
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  t->id = load_u16_le(n, b, table_block::id);
  get_bytes(b, table_block::name, t->name, 64);
  t->kind = load_u8(n, b, table_block::kind);
  t->id_rule = load_u8(n, b, table_block::id_rule);
  t->rowmap_length = load_u64_le(n, b, table_block::rowmap_length);
  t->next_id = load_u64_le(n, b, table_block::next_id);
  t->column_count = load_u16_le(n, b, table_block::column_count);
  t->junction_owner = load_u16_le(n, b, table_block::junction_owner);
  t->junction_column = load_u16_le(n, b, table_block::junction_column);
  get_bytes(b, table_block::reserved_names, t->reserved_names, sizeof t->reserved_names);
  get_bytes(b, table_block::sort_column, t->sort_column, 64);
  t->sort_descending = load_u8(n, b, table_block::sort_descending);
  t->category = load_u8(n, b, table_block::category);
  get_bytes(b, table_block::comment, t->comment, 256);
  t->colour = load_u8(n, b, table_block::colour);
  t->unique_group = load_u64_le(n, b, table_block::unique_group);
}

void write_column_block(uint8_t* b, const ColumnRecord& c) {
  const uint64_t n = kStoredColumnBytes;
  put_bytes(b, column_block::name, c.name, 64);
  store_u8(n, b, column_block::type, c.type);
  store_u16_le(n, b, column_block::link_target, c.link_target);
  store_u16_le(n, b, column_block::max_links, c.max_links);
  store_u8(n, b, column_block::flags, c.flags);
  store_u8(n, b, column_block::decimals, c.decimals);
  store_u64_le(n, b, column_block::runtime_word, 0);
  put_bytes(b, column_block::tag, c.tag, 16);
  put_bytes(b, column_block::comment, c.comment, 256);
}

void read_column_block(const uint8_t* b, ColumnRecord* c) {
  const uint64_t n = kStoredColumnBytes;
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  get_bytes(b, column_block::name, c->name, 64);
  c->type = load_u8(n, b, column_block::type);
  c->link_target = load_u16_le(n, b, column_block::link_target);
  c->max_links = load_u16_le(n, b, column_block::max_links);
  c->flags = load_u8(n, b, column_block::flags);
  const uint8_t decimals = load_u8(n, b, column_block::decimals);
  c->decimals = decimals < kDecimalsLimit ? decimals : 0;
  get_bytes(b, column_block::tag, c->tag, 16);
  get_bytes(b, column_block::comment, c->comment, 256);
}

void write_category_block(uint8_t* b, const CategoryRecord& c) {
  const uint64_t n = kStoredCategoryBytes;
  store_u8(n, b, category_block::id, c.id);
  store_u8(n, b, category_block::name_length, c.name_length);
  put_bytes(b, category_block::name, c.name, sizeof c.name);
  store_u16_le(n, b, category_block::sort_order, c.sort_order);
}

void read_category_block(const uint8_t* b, CategoryRecord* c) {
  const uint64_t n = kStoredCategoryBytes;
  *c = CategoryRecord{};
  c->id = load_u8(n, b, category_block::id);
  c->name_length = load_u8(n, b, category_block::name_length);
  get_bytes(b, category_block::name, c->name, sizeof c->name);
  c->sort_order = load_u16_le(n, b, category_block::sort_order);
}

// The 81103 message, with the table's and the column's names ("?" when empty).
void report_unknown_type(const TableRecord& table, const ColumnRecord& column) {
  const uint16_t tn = fixed_field_length(table.name, 64);
  const uint16_t cn = fixed_field_length(column.name, 64);
  const char* tname = tn > 0 ? table.name : "?";
  const char* cname = cn > 0 ? column.name : "?";
  const int tl = tn > 0 ? tn : 1;
  const int cl = cn > 0 ? cn : 1;
  char text[241];
  if (column.type == code_of(ColumnType::big_number)) {
    std::snprintf(text, sizeof text,
                  "table %.*s, column %.*s: a big number (decimal128) - this build does not store it yet; open "
                  "the file with a newer ZEQ",
                  tl, tname, cl, cname);
  } else {
    std::snprintf(text, sizeof text,
                  "table %.*s, column %.*s: a column type (code %u) this build does not know - a newer ZEQ wrote "
                  "the file; open it with one",
                  tl, tname, cl, cname, unsigned{column.type});
  }
  set_thread_last_error(ErrorCode::unsupported_column_type, "%s", text);
}

}  // namespace

uint64_t schema_stored_size(const Schema& schema) {
  uint64_t size = 2;
  for (uint32_t i = 0; i < schema.table_count && schema.tables != nullptr; ++i) {
    size += kStoredTableBytes + kStoredColumnBytes * schema.tables[i].column_count;
  }
  return size + 1 + kStoredCategoryBytes * schema.category_count;
}

uint64_t schema_page_count(const Schema& schema) {
  // The storage sizing leaves the category count byte out; the + 1 page
  // always leaves room for it.
  return (schema_stored_size(schema) - 1) / 262144 + 1;
}

Status serialize_schema(uint8_t* buffer, uint64_t capacity, const Schema& schema) {
  if (buffer == nullptr || capacity <= 1) return status_of(ErrorCode::internal_error);
  if (schema.table_count > 0 && schema.tables == nullptr) return status_of(ErrorCode::internal_error);
  if (schema.category_count > kMaxCategories) return status_of(ErrorCode::internal_error);
  uint64_t at = 0;
  auto room = [&](uint64_t n) { return le_field_fits(capacity, at, n); };
  store_u16_le(capacity, buffer, 0, schema.table_count);
  at = 2;
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    if (t.column_count > 0 && t.columns == nullptr) return status_of(ErrorCode::internal_error);
    if (!room(kStoredTableBytes)) return status_of(ErrorCode::internal_error);
    write_table_block(buffer + at, t);
    at += kStoredTableBytes;
    for (uint32_t c = 0; c < t.column_count; ++c) {
      if (!room(kStoredColumnBytes)) return status_of(ErrorCode::internal_error);
      write_column_block(buffer + at, t.columns[c]);
      at += kStoredColumnBytes;
    }
  }
  if (!room(1)) return status_of(ErrorCode::internal_error);
  buffer[at++] = schema.category_count;
  for (uint32_t k = 0; k < schema.category_count; ++k) {
    if (!room(kStoredCategoryBytes)) return status_of(ErrorCode::internal_error);
    write_category_block(buffer + at, schema.categories[k]);
    at += kStoredCategoryBytes;
  }
  return status_ok();
}

Status decode_schema(uint64_t length, const uint8_t* bytes, Schema* out) {
  if (out == nullptr) return status_of(ErrorCode::invalid_argument);
  *out = Schema{};
  if (bytes == nullptr) return status_of(ErrorCode::invalid_argument);
  if (length < 2) return status_of(ErrorCode::corrupted);
  const uint16_t table_count = load_u16_le(length, bytes, 0);
  if (table_count > kMaxTables) return status_of(ErrorCode::corrupted);

  Schema schema;
  Status s = new_schema(table_count > 0 ? table_count : 1, &schema);
  if (!s.ok()) return s;
  auto fail = [&schema](ErrorCode code) {
    schema_free(&schema);
    return status_of(code);
  };

  uint64_t at = 2;
  for (uint32_t i = 0; i < table_count; ++i) {
    if (!le_field_fits(length, at, kStoredTableBytes)) return fail(ErrorCode::corrupted);
    TableRecord& t = schema.tables[i];
    read_table_block(bytes + at, &t);
    at += kStoredTableBytes;
    const uint16_t columns = t.column_count;
    t.column_count = 0;  // counts only the columns read so far, for schema_free
    ++schema.table_count;
    if (columns > kMaxColumns) return fail(ErrorCode::corrupted);
    if (columns == 0) continue;
    t.columns = static_cast<ColumnRecord*>(mem_alloc(uint64_t{columns} * sizeof(ColumnRecord)));
    if (t.columns == nullptr) return fail(ErrorCode::out_of_memory);
    uint32_t blobs = 0;
    uint32_t vectors = 0;
    for (uint32_t c = 0; c < columns; ++c) {
      if (!le_field_fits(length, at, kStoredColumnBytes)) return fail(ErrorCode::corrupted);
      ColumnRecord& column = t.columns[c];
      read_column_block(bytes + at, &column);
      at += kStoredColumnBytes;
      ++t.column_count;
      if (!is_storable_column_code(column.type)) {
        report_unknown_type(t, column);
        return fail(ErrorCode::unsupported_column_type);
      }
      if (column.type == code_of(ColumnType::blob)) ++blobs;
      if (is_vector_code(column.type)) ++vectors;
    }
    // More cells of these kinds than a table may have could make a row wider
    // than a page.
    if (blobs > kMaxBlobColumns || vectors > kMaxVectorColumns) return fail(ErrorCode::corrupted);
  }

  if (at < length) {
    const uint8_t categories = bytes[at++];
    if (categories > kMaxCategories) return fail(ErrorCode::corrupted);
    if (!le_field_fits(length, at, uint64_t{categories} * kStoredCategoryBytes)) return fail(ErrorCode::corrupted);
    for (uint32_t k = 0; k < categories; ++k) {
      CategoryRecord& c = schema.categories[k];
      read_category_block(bytes + at, &c);
      at += kStoredCategoryBytes;
      if (c.name_length > kCategoryNameBytes) return fail(ErrorCode::corrupted);
    }
    schema.category_count = categories;
  }
  *out = schema;
  return status_ok();
}

}  // namespace zeq
