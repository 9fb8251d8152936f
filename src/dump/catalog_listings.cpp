/*
 * Builds flat lists of tables and columns for display, and sorts them by a named key. The list
 * functions fill arrays that the caller provides, up to a capacity, and return how many items they
 * wrote; the sort functions then reorder those items in place. Names are copied into the items as
 * terminated strings, which lets the comparisons use strcmp and keeps the items readable without
 * the schema.
 */
#include "dump/catalog_listings.h"

#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "dump/bounded_text.h"
#include "dump/index_mark_seam.h"
#include "dump/stable_sort.h"
#include "table/system_cells.h"

namespace zeq {

namespace {

// Indexed by the stored type code, so the order of the words is fixed. Codes 4 to 7 all show as
// "text", and sorting by type treats them as equal.
constexpr const char* kTypeWords[] = {"link",     "number",      "big_number",  "bool",      "text",
                                      "text",     "text",        "text",        "date",      "time",
                                      "datetime", "datetime/ms", "datetime/ns", "geo-point", "blob",
                                      "vector_f16_4k", "vector_f32_2k", "vector_f32_4k"};

// Copies a fixed field into a list field when it is shorter than the list
// field; else the list field stays empty.
void copy_name(char* to, size_t to_size, const char* field, size_t field_size) {
  // Clearing the whole field first supplies the terminator. A name that would leave no room for it
  // is dropped, not cut, so a list does not show a partial name as if it were whole.
  std::memset(to, 0, to_size);
  const size_t n = field_length(field, field_size);
  if (n < to_size) std::memcpy(to, field, n);
}

int compare_bytes(const char* a, const char* b) {
  // strcmp orders by unsigned bytes.
  return std::strcmp(a, b);
}

// Compares instead of subtracting, since a difference of unsigned values wraps when a is the
// smaller.
int compare_numbers(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// A null key matches no word, which sends the comparisons to their default, the name.
bool key_is(const char* key, const char* word) { return key != nullptr && std::strcmp(key, word) == 0; }

template <typename T, typename Compare>
void sort_by(T* items, uint32_t count, bool descending, Compare compare) {
  if (items == nullptr || count < 2) return;
  // Descending order flips the test instead of reversing the sorted list, so items with equal keys
  // keep their earlier order in both directions.
  if (descending) {
    stable_sort_items(items, count, [&](const T& a, const T& b) { return compare(a, b) > 0; });
  } else {
    stable_sort_items(items, count, [&](const T& a, const T& b) { return compare(a, b) < 0; });
  }
}

}  // namespace

TableListItem* alloc_table_list(uint64_t count) {
  // The division guards the multiplication below against wrapping. A count of 0, a count too large
  // and a failed allocation all give null.
  if (count == 0 || count > UINT64_MAX / sizeof(TableListItem)) return nullptr;
  return static_cast<TableListItem*>(mem_alloc(count * sizeof(TableListItem)));
}

ColumnListItem* alloc_column_list(uint64_t count) {
  if (count == 0 || count > UINT64_MAX / sizeof(ColumnListItem)) return nullptr;
  return static_cast<ColumnListItem*>(mem_alloc(count * sizeof(ColumnListItem)));
}

const char* table_kind_word(uint8_t kind) {
  switch (kind) {
    case kTableKindJunction:
      return "junction";
    case kTableKindSystem:
      return "system";
    case kListKindView:
      return "view";
    default:
      return "table";
  }
}

const char* column_type_word(uint8_t type) {
  // A code beyond the table gives an empty word: the last entry is 17, so 18 yields "".
  return type < sizeof(kTypeWords) / sizeof(kTypeWords[0]) ? kTypeWords[type] : "";
}

// Stops without notice when capacity is reached, so a result equal to capacity may mean that more
// tables exist.
uint32_t list_tables_by_kind(const Schema& schema, TableListItem* items, uint32_t capacity, TableListKind kind) {
  if (items == nullptr || schema.tables == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < schema.table_count && n < capacity; ++i) {
    const TableRecord& t = schema.tables[i];
    // A record with id 0 is not listed under any kind.
    if (t.id == 0) continue;
    bool admitted = false;
    switch (kind) {
      case TableListKind::user:
        // User tables exclude junction and system tables by kind, and also ordinary tables whose
        // name starts with "tmpq-".
        admitted = t.kind == kTableKindOrdinary && std::strncmp(t.name, "tmpq-", 5) != 0;
        break;
      case TableListKind::all:
        admitted = true;
        break;
      case TableListKind::system:
        admitted = t.kind == kTableKindSystem;
        break;
    }
    if (!admitted) continue;
    TableListItem& item = items[n++];
    copy_name(item.name, sizeof item.name, t.name, sizeof t.name);
    item.kind = t.kind;
    item.column_count = t.column_count;
  }
  return n;
}

// An unknown table gives an ok status with 0 items, the same as a table without columns. The one
// error passed on is running out of memory while the index marks are made.
Outcome<uint32_t> list_table_columns(Database& database, const char* table_name, ColumnListItem* items,
                                     uint32_t capacity) {
  if (table_name == nullptr || items == nullptr) return {status_ok(), 0};
  const TableLookup found = lookup_table_by_name(database.schema, table_name);
  if (!found.status.ok() || !found.found || found.table->columns == nullptr) return {status_ok(), 0};
  const TableRecord& t = *found.table;
  char stored_table[65] = {};
  std::memcpy(stored_table, t.name, field_length(t.name, sizeof t.name));
  uint32_t n = 0;
  for (uint16_t c = 0; c < t.column_count && n < capacity; ++c) {
    const ColumnRecord& column = t.columns[c];
    ColumnListItem& item = items[n];
    // The later copies of tag and comment bring no terminator of their own and rely on these
    // zeros.
    std::memset(&item, 0, sizeof item);
    copy_name(item.name, sizeof item.name, column.name, sizeof column.name);
    item.type = column.type;
    item.required = (column.flags & kColumnFlagRequired) != 0 ? 1 : 0;
    item.unique = (column.flags & kColumnFlagUnique) != 0 ? 1 : 0;
    item.computed = (column.flags & kColumnFlagComputed) != 0 ? 1 : 0;
    // The stored number is one more than the decimals shown, so that 0 can mean none set: 3 is
    // listed as 2, while 0 and anything above 17 give kListNoDecimals.
    item.decimals = column.type == 1 && column.decimals >= 1 && column.decimals <= 17
                        ? static_cast<uint8_t>(column.decimals - 1)
                        : kListNoDecimals;
    const size_t name_length = field_length(column.name, sizeof column.name);
    // The table's id rule appears on one kind of column only: type 1 with the exact name "id".
    item.id_rule = column.type == 1 && name_length == 2 && std::memcmp(column.name, "id", 2) == 0 ? t.id_rule
                                                                                                  : kListNoIdRule;
    char column_name[65] = {};
    std::memcpy(column_name, column.name, name_length);
    const Status marks =
        column_index_marks_text(database, stored_table, column_name, item.index_marks, sizeof item.index_marks);
    if (marks.code == ErrorCode::out_of_memory) return {marks, 0};
    // Any other failure costs just the marks; they are blanked so that no half-written text stays,
    // and the column is still listed.
    if (!marks.ok()) std::memset(item.index_marks, 0, sizeof item.index_marks);
    item.index_marks[sizeof item.index_marks - 1] = '\0';
    if (column.type == 0) {
      // A link stores its target as a table id, which is turned into a name here. If no table has
      // that id, the field stays empty.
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

int compare_table_items(const TableListItem& a, const TableListItem& b, const char* key) {
  if (key_is(key, "type")) return compare_bytes(table_kind_word(a.kind), table_kind_word(b.kind));
  if (key_is(key, "column-count")) return compare_numbers(a.column_count, b.column_count);
  // An unknown or null key ends up here, so a list can be sorted whatever key is given.
  return compare_bytes(a.name, b.name);
}

int compare_column_items(const ColumnListItem& a, const ColumnListItem& b, const char* key) {
  if (key_is(key, "type")) return compare_bytes(column_type_word(a.type), column_type_word(b.type));
  // The flags are 0 or 1, so ascending order puts columns without the flag first.
  if (key_is(key, "required")) return compare_numbers(a.required, b.required);
  if (key_is(key, "unique")) return compare_numbers(a.unique, b.unique);
  if (key_is(key, "link-target")) return compare_bytes(a.link_target, b.link_target);
  if (key_is(key, "index")) return compare_bytes(a.index_marks, b.index_marks);
  return compare_bytes(a.name, b.name);
}

void sort_table_list(TableListItem* items, uint32_t count, const char* key, bool descending) {
  sort_by(items, count, descending,
          [key](const TableListItem& a, const TableListItem& b) { return compare_table_items(a, b, key); });
}

void sort_column_list(ColumnListItem* items, uint32_t count, const char* key, bool descending) {
  sort_by(items, count, descending,
          [key](const ColumnListItem& a, const ColumnListItem& b) { return compare_column_items(a, b, key); });
}

}  // namespace zeq
