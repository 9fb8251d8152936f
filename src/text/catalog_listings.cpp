#include "text/catalog_listings.h"

#include <cstring>

#include "core/memory.h"
#include "core/stable_sort.h"
#include "core/text_fold.h"
#include "mutation/index_marks.h"
#include "systables/system_cells.h"
#include "text/bounded_text.h"

namespace zeq {

namespace {

constexpr const char* kTypeWords[] = {"link",          "number",        "big_number",   "bool",      "text",
                                      "text",          "text",          "text",         "date",      "time",
                                      "datetime",      "datetime/ms",   "datetime/ns",  "geo-point", "blob",
                                      "vector_f16_4k", "vector_f32_2k", "vector_f32_4k"};

// Copies a fixed field into a list field when it is shorter than the list
// field; else the list field stays empty.
void copy_name(char* to, size_t to_size, const char* field, size_t field_size) {
  std::memset(to, 0, to_size);
  const size_t n = field_length(field, field_size);
  if (n < to_size) std::memcpy(to, field, n);
}

int compare_bytes(const char* a, const char* b) {
  // strcmp orders by unsigned bytes.
  return std::strcmp(a, b);
}

int compare_numbers(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

bool key_is(const char* key, const char* word) { return key != nullptr && std::strcmp(key, word) == 0; }

template <typename T, typename Before>
void sort_records(T* items, uint32_t count, Before before) {
  // Large records sort faster as pointers, gathered once at the end; without
  // the room for that the records themselves are sorted.
  const T** order = count >= 32 ? static_cast<const T**>(mem_alloc(uint64_t{count} * sizeof(T*))) : nullptr;
  T* gathered = order != nullptr ? static_cast<T*>(mem_alloc(uint64_t{count} * sizeof(T))) : nullptr;
  if (gathered == nullptr) {
    mem_free(order);
    stable_sort_items(items, count, before);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) order[i] = &items[i];
  stable_sort_items(order, count, [&](const T* a, const T* b) { return before(*a, *b); });
  for (uint32_t i = 0; i < count; ++i) std::memcpy(&gathered[i], order[i], sizeof(T));
  std::memcpy(items, gathered, uint64_t{count} * sizeof(T));
  mem_free(gathered);
  mem_free(order);
}

template <typename T, typename Compare>
void sort_by(T* items, uint32_t count, bool descending, Compare compare) {
  if (items == nullptr || count < 2) return;
  if (descending) {
    sort_records(items, count, [&](const T& a, const T& b) { return compare(a, b) > 0; });
  } else {
    sort_records(items, count, [&](const T& a, const T& b) { return compare(a, b) < 0; });
  }
}

// The marks of one table, read once for all its columns: a column's text is
// that of the mark whose key is exactly the column's name. A read that fails
// for anything but memory leaves every column without marks.
struct TableMarks {
  IndexMark* items = nullptr;
  uint32_t count = 0;
  TableMarks() = default;
  TableMarks(const TableMarks&) = delete;
  TableMarks& operator=(const TableMarks&) = delete;
  ~TableMarks() { mem_free(items); }

  // One read for a table with at most kFirstGuess marks; a second one, with
  // room for all, only for a table with more.
  Status load(Database& database, const char* table_name) {
    static constexpr uint32_t kFirstGuess = 16;
    uint32_t room = kFirstGuess;
    for (int pass = 0; pass < 2; ++pass) {
      mem_free(items);
      items = static_cast<IndexMark*>(mem_alloc(uint64_t{room} * sizeof(IndexMark)));
      if (items == nullptr) return status_of(ErrorCode::out_of_memory);
      uint32_t total = 0;
      const Status status = index_marks_read(database, table_name, items, room, &total);
      if (status.code == ErrorCode::out_of_memory) return status;
      if (!status.ok()) return status_ok();
      if (total <= room) {
        count = total;
        return status_ok();
      }
      room = total;
    }
    return status_ok();
  }

  const IndexMark* find(const char* name, size_t length) const {
    for (uint32_t i = 0; i < count; ++i) {
      if (field_length(items[i].key, sizeof items[i].key) == length && std::memcmp(items[i].key, name, length) == 0) {
        return &items[i];
      }
    }
    return nullptr;
  }
};

}  // namespace

TableListItem* alloc_table_list(uint64_t count) {
  if (count == 0 || count > UINT64_MAX / sizeof(TableListItem)) return nullptr;
  return static_cast<TableListItem*>(mem_alloc(count * sizeof(TableListItem)));
}

ColumnListItem* alloc_column_list(uint64_t count) {
  if (count == 0 || count > UINT64_MAX / sizeof(ColumnListItem)) return nullptr;
  return static_cast<ColumnListItem*>(mem_alloc(count * sizeof(ColumnListItem)));
}

const char* table_kind_word(uint8_t kind) {
  switch (kind) {
    case kTableKindJunction: return "junction";
    case kTableKindSystem: return "system";
    case kListKindView: return "view";
    default: return "table";
  }
}

const char* column_type_word(uint8_t type) {
  return type < sizeof(kTypeWords) / sizeof(kTypeWords[0]) ? kTypeWords[type] : "";
}

uint32_t list_tables_by_kind(const Schema& schema, TableListItem* items, uint32_t capacity, TableListKind kind) {
  if (items == nullptr || schema.tables == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < schema.table_count && n < capacity; ++i) {
    const TableRecord& t = schema.tables[i];
    if (t.id == 0) continue;
    bool admitted = false;
    switch (kind) {
      case TableListKind::user: admitted = t.kind == kTableKindOrdinary && std::strncmp(t.name, "tmpq-", 5) != 0; break;
      case TableListKind::all: admitted = true; break;
      case TableListKind::system: admitted = t.kind == kTableKindSystem; break;
    }
    if (!admitted) continue;
    TableListItem& item = items[n++];
    copy_name(item.name, sizeof item.name, t.name, sizeof t.name);
    item.kind = t.kind;
    item.column_count = t.column_count;
  }
  return n;
}

Outcome<uint32_t> list_table_columns(Database& database, const char* table_name, ColumnListItem* items,
                                     uint32_t capacity) {
  if (table_name == nullptr || items == nullptr) return {status_ok(), 0};
  const TableLookup found = lookup_table_by_name(database.schema, table_name);
  if (!found.status.ok() || !found.found || found.table->columns == nullptr) return {status_ok(), 0};
  const TableRecord& t = *found.table;
  char stored_table[65] = {};
  std::memcpy(stored_table, t.name, field_length(t.name, sizeof t.name));
  TableMarks marks;
  const Status read = marks.load(database, stored_table);
  if (read.code == ErrorCode::out_of_memory) return {read, 0};
  uint32_t n = 0;
  for (uint16_t c = 0; c < t.column_count && n < capacity; ++c) {
    const ColumnRecord& column = t.columns[c];
    ColumnListItem& item = items[n];
    std::memset(&item, 0, sizeof item);
    copy_name(item.name, sizeof item.name, column.name, sizeof column.name);
    item.type = column.type;
    item.required = (column.flags & kColumnFlagRequired) != 0 ? 1 : 0;
    item.unique = (column.flags & kColumnFlagUnique) != 0 ? 1 : 0;
    item.computed = (column.flags & kColumnFlagComputed) != 0 ? 1 : 0;
    item.decimals = column.type == 1 && column.decimals >= 1 && column.decimals <= 17
                        ? static_cast<uint8_t>(column.decimals - 1)
                        : kListNoDecimals;
    const size_t name_length = field_length(column.name, sizeof column.name);
    item.id_rule = column.type == 1 && name_length == 2 && std::memcmp(column.name, "id", 2) == 0 ? t.id_rule
                                                                                                  : kListNoIdRule;
    const IndexMark* mark = marks.find(column.name, name_length);
    if (mark != nullptr) {
      const size_t modes = field_length(mark->search_modes, sizeof mark->search_modes);
      std::memcpy(item.index_marks, mark->search_modes,
                  modes < sizeof item.index_marks ? modes : sizeof item.index_marks - 1);
    }
    if (column.type == 0) {
      for (uint32_t i = 0; i < database.schema.table_count; ++i) {
        const TableRecord& target = database.schema.tables[i];
        if (target.id != 0 && target.id == column.link_target) {
          copy_name(item.link_target, sizeof item.link_target, target.name, sizeof target.name);
          break;
        }
      }
    }
    std::memcpy(item.tag, column.tag, field_length(column.tag, sizeof column.tag));
    std::memcpy(item.comment, column.comment, field_length(column.comment, sizeof column.comment));
    ++n;
  }
  return {status_ok(), n};
}

namespace {

enum class TableKey : uint8_t { name, type, column_count };
enum class ColumnKey : uint8_t { name, type, required, unique, link_target, index };

TableKey table_key_of(const char* key) {
  if (key_is(key, "type")) return TableKey::type;
  if (key_is(key, "column-count")) return TableKey::column_count;
  return TableKey::name;
}

ColumnKey column_key_of(const char* key) {
  if (key_is(key, "type")) return ColumnKey::type;
  if (key_is(key, "required")) return ColumnKey::required;
  if (key_is(key, "unique")) return ColumnKey::unique;
  if (key_is(key, "link-target")) return ColumnKey::link_target;
  if (key_is(key, "index")) return ColumnKey::index;
  return ColumnKey::name;
}

int compare_tables(const TableListItem& a, const TableListItem& b, TableKey key) {
  switch (key) {
    case TableKey::type: return compare_bytes(table_kind_word(a.kind), table_kind_word(b.kind));
    case TableKey::column_count: return compare_numbers(a.column_count, b.column_count);
    case TableKey::name: break;
  }
  return compare_bytes(a.name, b.name);
}

int compare_columns(const ColumnListItem& a, const ColumnListItem& b, ColumnKey key) {
  switch (key) {
    case ColumnKey::type: return compare_bytes(column_type_word(a.type), column_type_word(b.type));
    case ColumnKey::required: return compare_numbers(a.required, b.required);
    case ColumnKey::unique: return compare_numbers(a.unique, b.unique);
    case ColumnKey::link_target: return compare_bytes(a.link_target, b.link_target);
    case ColumnKey::index: return compare_bytes(a.index_marks, b.index_marks);
    case ColumnKey::name: break;
  }
  return compare_bytes(a.name, b.name);
}

}  // namespace

void sort_table_list(TableListItem* items, uint32_t count, const char* key, bool descending) {
  const TableKey k = table_key_of(key);
  sort_by(items, count, descending,
          [k](const TableListItem& a, const TableListItem& b) { return compare_tables(a, b, k); });
}

void sort_table_order(const TableListItem** order, uint32_t count, const char* key, bool descending) {
  if (order == nullptr || count < 2) return;
  const TableKey k = table_key_of(key);
  if (descending) {
    stable_sort_items(order, count,
                      [k](const TableListItem* a, const TableListItem* b) { return compare_tables(*a, *b, k) > 0; });
  } else {
    stable_sort_items(order, count,
                      [k](const TableListItem* a, const TableListItem* b) { return compare_tables(*a, *b, k) < 0; });
  }
}

void sort_column_list(ColumnListItem* items, uint32_t count, const char* key, bool descending) {
  const ColumnKey k = column_key_of(key);
  sort_by(items, count, descending,
          [k](const ColumnListItem& a, const ColumnListItem& b) { return compare_columns(a, b, k); });
}

}  // namespace zeq
