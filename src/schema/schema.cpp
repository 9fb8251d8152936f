/*
 * Keeps an in-memory catalog of tables, columns and categories, and edits it by shifting and
 * growing plain arrays. Most edits resolve a name or id with a linear search, check every rule,
 * and only then write, so a refused call normally changes nothing but the version. Table additions
 * go through schema_add_table and column additions through schema_add_column; create_table and the
 * junction builder are sequences of those two. The table array and each column array are separate
 * heap blocks that may move when they grow, so a record pointer must be fetched again after an
 * addition. The copy functions duplicate column arrays, so that two schemas never free the same
 * block. Category calls leave the version alone.
 */
#include "schema/schema.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "core/utf8.h"

namespace zeq {

namespace {

// Entries must stay in lower case: is_registry_table_name folds only the caller's name before
// comparing.
constexpr const char* kRegistryTables[] = {"_users", "_credentials", "_groups", "_grants", "_signins"};

// Room for at least `needed` table records: from 16, doubling, at most 8192.
// New records are zero. False when the limit or the allocator refuses.
bool reserve_tables(Schema* schema, uint32_t needed) {
  // The pointer is tested as well as the capacity, so a schema without an array gets one even if
  // its capacity is not zero.
  if (needed <= schema->table_capacity && schema->tables != nullptr) return true;
  if (needed > kMaxTables) return false;
  uint32_t capacity = schema->table_capacity != 0 ? schema->table_capacity : kSchemaInitialCapacity;
  while (capacity < needed) capacity *= 2;
  // Doubling can pass the limit when the first capacity was not a power of two: 5000 with 5001
  // needed gives 10000, cut here to 8192. Since needed is at most the limit, the cut still leaves
  // enough room.
  if (capacity > kMaxTables) capacity = kMaxTables;
  // Without an array there are no old records, so the whole new block is cleared below.
  const uint32_t old = schema->tables != nullptr ? schema->table_capacity : 0;
  void* grown = mem_realloc(schema->tables, uint64_t{capacity} * sizeof(TableRecord));
  // The schema still has its old pointer and capacity here, because both are replaced only after
  // success.
  if (grown == nullptr) return false;
  schema->tables = static_cast<TableRecord*>(grown);
  // Only the added part is cleared. Null column pointers and zero counts in unused slots are what
  // the rest of the code expects to find past table_count.
  std::memset(static_cast<void*>(schema->tables + old), 0, (capacity - old) * sizeof(TableRecord));
  schema->table_capacity = static_cast<uint16_t>(capacity);
  return true;
}

// Returns a position in the array, not a table id. The position holds only until a table is
// removed, since later records then move down.
int32_t table_index_by_name(const Schema& schema, const char* name) {
  if (name == nullptr || schema.tables == nullptr) return -1;
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    if (name_equal(schema.tables[i].name, name)) return static_cast<int32_t>(i);
  }
  return -1;
}

// The smallest id from 1 up that no table has.
uint16_t smallest_free_id(const Schema& schema) {
  // One bit per possible 16-bit id, 8 KiB on the stack. Id 70 is bit 6 of word 1. This needs one
  // pass over the tables instead of one search per candidate id.
  uint64_t used[65536 / 64] = {};
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    const uint16_t id = schema.tables[i].id;
    used[id / 64] |= uint64_t{1} << (id % 64);
  }
  // Starts at 1 because 0 stands for no table, as in the result of schema_find_junction. With ids
  // 1, 2 and 4 in use the result is 3, so the id of a removed table is given out again.
  for (uint32_t id = 1; id < 65536; ++id) {
    if ((used[id / 64] & (uint64_t{1} << (id % 64))) == 0) return static_cast<uint16_t>(id);
  }
  return 0;
}

// Compares the whole fixed field, padding included, so it relies on names being zero-filled after
// their last byte. Unlike name_equal in the name lookup, it tells upper from lower case.
bool same_name_bytes(const char* a, const char* b) { return std::memcmp(a, b, kFixedNameBytes) == 0; }

bool holds_name_bytes(const Schema& schema, const char* name) {
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    if (same_name_bytes(schema.tables[i].name, name)) return true;
  }
  return false;
}

// A copy of a table for another database: its own column array, next row
// number and next id as in a new table, run-time words cleared.
bool copy_table_fresh(const TableRecord& source, TableRecord* target) {
  *target = source;
  // The assignment above also copied the source's column pointer. It is dropped before anything
  // can fail, so the two records never own the same block. The target's former contents are not
  // freed, so the slot must not own columns.
  target->columns = nullptr;
  target->rowmap_length = 1;
  target->next_id = 1;
  if (source.column_count == 0 || source.columns == nullptr) {
    target->column_count = 0;
    return true;
  }
  auto* columns = static_cast<ColumnRecord*>(mem_alloc(uint64_t{source.column_count} * sizeof(ColumnRecord)));
  if (columns == nullptr) {
    // Leaves a zero slot rather than a half-made copy, so a failed slot looks like any other
    // unused one.
    std::memset(static_cast<void*>(target), 0, sizeof *target);
    return false;
  }
  std::memcpy(static_cast<void*>(columns), source.columns, uint64_t{source.column_count} * sizeof(ColumnRecord));
  for (uint16_t c = 0; c < source.column_count; ++c) columns[c].runtime_word = 0;
  target->columns = columns;
  return true;
}

// Compares bytes exactly, so "Sales" and "sales" are two different categories. The lengths are
// compared first, which keeps memcmp within the stored name.
bool category_names_equal(const CategoryRecord& c, const char* name, uint64_t length) {
  return c.name_length == length && std::memcmp(c.name, name, length) == 0;
}

}  // namespace

// ---- Life cycle -------------------------------------------------------------

Status new_schema(uint16_t capacity, Schema* out) {
  *out = Schema{};
  uint32_t room = capacity == 0 ? kSchemaInitialCapacity : capacity;
  // A request above the limit is reduced to it, not refused.
  if (room > kMaxTables) room = kMaxTables;
  auto* tables = static_cast<TableRecord*>(mem_alloc(uint64_t{room} * sizeof(TableRecord)));
  if (tables == nullptr) return status_of(ErrorCode::out_of_memory);
  std::memset(static_cast<void*>(tables), 0, uint64_t{room} * sizeof(TableRecord));
  out->tables = tables;
  out->table_capacity = static_cast<uint16_t>(room);
  return status_ok();
}

void schema_free(Schema* schema) {
  if (schema == nullptr) return;
  if (schema->tables != nullptr) {
    // The column arrays are reachable only through the table records, so they must be freed before
    // the table array. Slots past table_count own nothing and need no visit.
    for (uint32_t i = 0; i < schema->table_count; ++i) mem_free(schema->tables[i].columns);
    mem_free(schema->tables);
  }
  schema->tables = nullptr;
  schema->table_count = 0;
  schema->table_capacity = 0;
  std::memset(schema->categories, 0, sizeof schema->categories);
  schema->category_count = 0;
}

// ---- Names ------------------------------------------------------------------

bool is_registry_table_name(const char* name) {
  if (name == nullptr) return false;
  for (const char* registry : kRegistryTables) {
    size_t i = 0;
    for (; registry[i] != 0; ++i) {
      // A shorter name stops here at its end byte, which differs from the registry letter, so
      // nothing past the end of the name is read.
      if (ascii_lower(name[i]) != registry[i]) break;
    }
    // Both strings must end together: "_users" and "_USERS" match, while "_users2" reaches the end
    // of the registry name but still has a byte left.
    if (registry[i] == 0 && name[i] == 0) return true;
  }
  return false;
}

Status normalize_table_name_into(const char* text, char* buffer, uint16_t* length) {
  if (length != nullptr) *length = 0;
  if (text == nullptr || buffer == nullptr) return status_of(ErrorCode::invalid_value);
  // Looking at up to 65 bytes is enough to tell a name of 64 from a longer one, without running
  // through text of unknown length.
  const size_t n = strnlen(text, 65);
  if (n == 0 || n > 64) return status_of(ErrorCode::invalid_value);
  // The name is folded in a local array and copied out at the end, so a refused name leaves the
  // caller's buffer unchanged. "Order Items" becomes "order_items" with length 11.
  char folded[65];
  bool has_letter = false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    c = c == ' ' ? static_cast<unsigned char>('_') : ascii_lower(c);
    if (c >= 'a' && c <= 'z') has_letter = true;
    else if (!(c >= '0' && c <= '9') && c != '_' && c != '-') return status_of(ErrorCode::invalid_value);
    folded[i] = static_cast<char>(c);
  }
  // The first byte is tested after folding, so a name with a leading blank is refused too: it has
  // become "_". Digits alone, such as "2024", fail for want of a letter.
  if (!has_letter || folded[0] == '_' || folded[0] == '-') return status_of(ErrorCode::invalid_value);
  std::memcpy(buffer, folded, n);
  buffer[n] = '\0';
  if (length != nullptr) *length = static_cast<uint16_t>(n);
  return status_ok();
}

Status normalize_table_name(char* field, const char* text) {
  if (field == nullptr) return status_of(ErrorCode::invalid_argument);
  if (text == nullptr) {
    std::memset(field, 0, kFixedNameBytes);
    return status_ok();
  }
  char folded[65];
  uint16_t n = 0;
  Status s = normalize_table_name_into(text, folded, &n);
  if (!s.ok()) return s;
  // Clearing the whole field first gives the zero padding that same_name_bytes depends on. A
  // 64-byte name fills the field and leaves no end byte, so readers must bound their scan by the
  // field size.
  std::memset(field, 0, kFixedNameBytes);
  std::memcpy(field, folded, n);
  return status_ok();
}

bool table_has_column(const TableRecord& table, const char* name) {
  if (name == nullptr || table.columns == nullptr) return false;
  for (uint16_t i = 0; i < table.column_count; ++i) {
    if (name_equal(table.columns[i].name, name)) return true;
  }
  return false;
}

// ---- Lookups ------------------------------------------------------------------

const TableRecord* schema_table_by_id(const Schema& schema, uint16_t id) {
  if (schema.tables == nullptr) return nullptr;
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    if (schema.tables[i].id == id) return &schema.tables[i];
  }
  return nullptr;
}

// Reuses the const search. Casting the const away is sound because the caller passed a schema that
// it may change.
TableRecord* schema_table_by_id(Schema& schema, uint16_t id) {
  return const_cast<TableRecord*>(schema_table_by_id(static_cast<const Schema&>(schema), id));
}

const TableRecord* schema_table_by_name(const Schema& schema, const char* name) {
  const int32_t i = table_index_by_name(schema, name);
  return i < 0 ? nullptr : &schema.tables[i];
}

TableRecord* schema_table_by_name(Schema& schema, const char* name) {
  const int32_t i = table_index_by_name(schema, name);
  return i < 0 ? nullptr : &schema.tables[i];
}

ColumnLookup find_id_column(const Schema& schema, uint16_t table_id) {
  const TableRecord* table = schema_table_by_id(schema, table_id);
  return table != nullptr ? find_id_column(*table) : ColumnLookup{};
}

// ---- Tables and columns ---------------------------------------------------------

Outcome<uint16_t> schema_add_table(Schema* schema, const char* name, uint8_t kind, uint8_t id_rule) {
  Outcome<uint16_t> out;
  if (schema == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  // Raised before any check, so refused attempts count as well. A cache may be refreshed
  // needlessly but cannot miss a change.
  ++schema->version;
  if (name == nullptr || name[0] == '\0') {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  if (table_index_by_name(*schema, name) >= 0) {
    out.status = status_of(ErrorCode::already_exists);
    return out;
  }
  if (schema->table_count >= kMaxTables) {
    out.status = status_of(ErrorCode::too_large);
    return out;
  }
  // May move the table array, so every TableRecord pointer taken before this call is stale
  // afterwards.
  if (!reserve_tables(schema, uint32_t{schema->table_count} + 1)) {
    out.status = status_of(ErrorCode::out_of_memory);
    return out;
  }
  // The record is built on the stack and stored only when complete. A name refused below leaves
  // the table list as it was, though its capacity may have grown.
  TableRecord record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  // These kinds skip the normaliser, which would refuse names such as "_users" for their leading
  // underscore.
  if (kind == kTableKindJunction || kind == kTableKindSystem) {
    const size_t n = strnlen(name, 65);
    if (n > 64) {
      out.status = status_of(ErrorCode::invalid_argument);
      return out;
    }
    std::memcpy(record.name, name, n);
  } else {
    Status s = normalize_table_name(record.name, name);
    if (!s.ok()) {
      out.status = s;
      return out;
    }
  }
  // Fewer than 8192 tables exist at this point, so one of the 65535 usable ids is always free and
  // the result is not 0.
  record.id = smallest_free_id(*schema);
  record.kind = kind;
  record.id_rule = id_rule;
  record.rowmap_length = 1;
  record.next_id = 1;
  schema->tables[schema->table_count] = record;
  ++schema->table_count;
  out.value = record.id;
  return out;
}

Status schema_add_column(Schema* schema, const char* table_name, const char* column_name, uint8_t type) {
  if (schema == nullptr) return status_of(ErrorCode::invalid_argument);
  ++schema->version;
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  TableRecord* table = schema_table_by_name(*schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (column_name == nullptr || column_name[0] == '\0' || type >= kColumnTypeCount) {
    return status_of(ErrorCode::invalid_argument);
  }
  // This type lies within the known range and so passes the check above; it needs its own refusal,
  // with a message for the calling thread.
  if (type == code_of(ColumnType::big_number)) {
    set_thread_last_error(ErrorCode::unsupported,
                          "big_number (decimal128) is reserved: a later version of the engine stores it");
    return status_of(ErrorCode::unsupported);
  }
  if (table->column_count >= kMaxColumns) return status_of(ErrorCode::too_many_columns);
  // Blob and vector columns each have their own limit besides the total, and are counted afresh on
  // each call because the table record keeps no tally that this code uses.
  uint32_t blobs = 0;
  uint32_t vectors = 0;
  for (uint16_t i = 0; i < table->column_count && table->columns != nullptr; ++i) {
    if (table->columns[i].type == code_of(ColumnType::blob)) ++blobs;
    if (is_vector_code(table->columns[i].type)) ++vectors;
  }
  if ((type == code_of(ColumnType::blob) && blobs >= kMaxBlobColumns) ||
      (is_vector_code(type) && vectors >= kMaxVectorColumns)) {
    return status_of(ErrorCode::column_kind_limit);
  }
  if (table_has_column(*table, column_name)) return status_of(ErrorCode::already_exists);

  char stored[65] = {};
  size_t stored_length = 0;
  // Only ordinary tables fold their column names and obey the id and link rules. Other kinds store
  // the name byte for byte, which lets junction tables have "_source" and "_target".
  if (table->kind == kTableKindOrdinary) {
    uint16_t n = 0;
    Status s = normalize_table_name_into(column_name, stored, &n);
    // The id rule holds for every spelling that folds to "id" ("ID", "Id").
    if (s.ok() && std::strcmp(stored, "id") == 0 && type != code_of(ColumnType::number)) {
      return status_of(ErrorCode::type_mismatch);
    }
    if (!s.ok()) return s;
    // Six bytes is the shortest link name, one byte before the suffix. For "author_link" n is 11
    // and the comparison starts at byte 6.
    const bool link_name = n >= 6 && std::memcmp(stored + n - 5, "_link", 5) == 0;
    // Works in both directions: a link column must end in "_link", and a column of another type
    // must not.
    if (link_name != (type == code_of(ColumnType::link))) return status_of(ErrorCode::link_suffix);
    stored_length = n;
  } else {
    stored_length = strnlen(column_name, 65);
    if (stored_length > 64) return status_of(ErrorCode::invalid_argument);
    std::memcpy(stored, column_name, stored_length);
  }

  // The array grows by exactly one record per call and may move, so earlier ColumnRecord pointers
  // into this table become stale. All checks come before this, and a refusal leaves the table's
  // pointer and count untouched.
  void* grown = mem_realloc(table->columns, (uint64_t{table->column_count} + 1) * sizeof(ColumnRecord));
  if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
  table->columns = static_cast<ColumnRecord*>(grown);
  ColumnRecord& c = table->columns[table->column_count];
  // The grown part has no defined contents. Clearing it pads the name and zeroes the settings that
  // create_table fills in later.
  std::memset(static_cast<void*>(&c), 0, sizeof c);
  std::memcpy(c.name, stored, stored_length);
  c.type = type;
  ++table->column_count;
  return status_ok();
}

Outcome<uint16_t> create_table(Schema* schema, const char* name, uint8_t kind, uint8_t id_rule,
                               const SystemColumnSpec* items, uint16_t item_count) {
  Outcome<uint16_t> added = schema_add_table(schema, name, kind, id_rule);
  if (!added.status.ok()) return added;
  const uint16_t id = added.value;
  // The table already exists here. Its id is returned along with the error, so that the caller can
  // find the table left behind; the same holds for the failures in the loop.
  if (item_count > 0 && items == nullptr) return {status_of(ErrorCode::invalid_argument), id};
  for (uint16_t i = 0; i < item_count; ++i) {
    const SystemColumnSpec& item = items[i];
    Status s = schema_add_column(schema, name, item.name, item.type);
    if (!s.ok()) return {s, id};
    // Fetched anew for each item because schema_add_column works by name and hands back no
    // pointer. The new column is always the last one, as columns are only appended.
    TableRecord* table = schema_table_by_id(*schema, id);
    if (table == nullptr || table->column_count == 0) return {status_of(ErrorCode::table_not_found), id};
    ColumnRecord& c = table->columns[table->column_count - 1];
    c.flags = item.flags;
    c.link_target = item.link_target;
    c.max_links = item.max_links;
    c.decimals = item.decimals;
  }
  return {status_ok(), id};
}

Status schema_remove_table(Schema* schema, const char* name) {
  if (schema == nullptr) return status_of(ErrorCode::invalid_argument);
  ++schema->version;
  if (name == nullptr) return status_of(ErrorCode::invalid_argument);
  const int32_t index = table_index_by_name(*schema, name);
  if (index < 0) return status_of(ErrorCode::table_not_found);
  // Must come before the move below, which overwrites this record and with it the only pointer to
  // its columns.
  mem_free(schema->tables[index].columns);
  // Counts the records after the removed one: with 5 tables and index 1, three records move down.
  // Their ids stay the same, but their positions and addresses change.
  const uint32_t later = schema->table_count - static_cast<uint32_t>(index) - 1;
  std::memmove(static_cast<void*>(schema->tables + index), schema->tables + index + 1, later * sizeof(TableRecord));
  --schema->table_count;
  // After the move the last record exists twice, column pointer included. Clearing the spare copy
  // leaves one owner for that array.
  std::memset(static_cast<void*>(schema->tables + schema->table_count), 0, sizeof(TableRecord));
  return status_ok();
}

Status schema_remove_column(Schema* schema, const char* table_name, const char* column_name) {
  if (schema == nullptr) return status_of(ErrorCode::invalid_argument);
  ++schema->version;
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  TableRecord* table = schema_table_by_name(*schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const ColumnLookup found = find_column_by_name(*table, column_name);
  if (!found.found) return status_of(ErrorCode::column_not_found);
  // The columns after the removed one each get an index lower by one; the array keeps its size
  // until the table has no columns left.
  const uint32_t later = table->column_count - uint32_t{found.index} - 1;
  std::memmove(static_cast<void*>(table->columns + found.index), table->columns + found.index + 1,
               later * sizeof(ColumnRecord));
  --table->column_count;
  if (table->column_count == 0) {
    // Keeps the rule that a table without columns has a null array, which is also how a new table
    // starts.
    mem_free(table->columns);
    table->columns = nullptr;
  } else {
    std::memset(static_cast<void*>(table->columns + table->column_count), 0, sizeof(ColumnRecord));
  }
  return status_ok();
}

// Stores the value as given. Neither this setter nor the one for the unique group raises the
// version.
Status schema_set_sort_descending(Schema* schema, const char* table_name, uint8_t value) {
  if (schema == nullptr || table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  TableRecord* table = schema_table_by_name(*schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  table->sort_descending = value;
  return status_ok();
}

// The bits are passed by pointer so that null can mean none. The value is copied, so the caller's
// variable need not outlive the call.
Status schema_set_unique_group_bits(Schema* schema, const char* table_name, const uint64_t* bits) {
  if (schema == nullptr || table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  TableRecord* table = schema_table_by_name(*schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  table->unique_group = bits != nullptr ? *bits : 0;
  return status_ok();
}

Status schema_from_catalog(const Schema& source, Schema* target) {
  if (target == nullptr) return status_of(ErrorCode::invalid_argument);
  // Only the table count matters: a target with reserved room but no tables is accepted, and its
  // array is used again.
  if (target->table_count > 0) return status_of(ErrorCode::already_exists);
  // Categories are copied before any table, so they are in the target even when no table qualifies
  // or memory runs out later. Copied tables can keep their category ids, since the ids come along
  // unchanged.
  std::memcpy(target->categories, source.categories, sizeof target->categories);
  target->category_count = source.category_count;

  // A junction is left out only when its owner is found and is a system table; one whose owner is
  // missing is still copied.
  auto chosen = [&source](const TableRecord& t) {
    if (t.kind == kTableKindSystem) return false;
    if (t.kind == kTableKindJunction) {
      const TableRecord* owner = schema_table_by_id(source, t.junction_owner);
      if (owner != nullptr && owner->kind == kTableKindSystem) return false;
    }
    return true;
  };
  // Counting first allows a single reservation, so the copy loop cannot fail for want of slots,
  // only for a column array.
  uint32_t count = 0;
  for (uint32_t i = 0; i < source.table_count; ++i) count += chosen(source.tables[i]) ? 1 : 0;
  if (count == 0) return status_ok();
  if (!reserve_tables(target, count)) return status_of(ErrorCode::out_of_memory);
  for (uint32_t i = 0; i < source.table_count; ++i) {
    if (!chosen(source.tables[i])) continue;
    if (!copy_table_fresh(source.tables[i], &target->tables[target->table_count])) {
      // Undoes the copies made so far. The failed slot is already zero, and the table array stays
      // with the target for later use or for schema_free.
      for (uint32_t k = 0; k < target->table_count; ++k) {
        mem_free(target->tables[k].columns);
        std::memset(static_cast<void*>(&target->tables[k]), 0, sizeof(TableRecord));
      }
      target->table_count = 0;
      return status_of(ErrorCode::out_of_memory);
    }
    ++target->table_count;
  }
  return status_ok();
}

Status schema_copy_system_tables(const Schema& source, Schema* target, bool keep_registry) {
  if (target == nullptr) return status_of(ErrorCode::invalid_argument);
  // Indexes through target->tables on each use because the reservation may have moved the array.
  // The count rises only after a complete copy, so a failure leaves earlier tables intact and no
  // partial one counted.
  auto append = [target](const TableRecord& t) {
    if (!reserve_tables(target, uint32_t{target->table_count} + 1)) return false;
    if (!copy_table_fresh(t, &target->tables[target->table_count])) return false;
    ++target->table_count;
    return true;
  };
  // System tables go first because the junction pass below looks for the owners in the target.
  for (uint32_t i = 0; i < source.table_count; ++i) {
    const TableRecord& t = source.tables[i];
    if (t.kind != kTableKindSystem) continue;
    if (!keep_registry) {
      bool registry = false;
      for (const char* name : kRegistryTables) registry = registry || name_equal(t.name, name);
      if (registry) continue;
    }
    // A table the target already has is skipped, so calling again after a failure continues with
    // what is still missing.
    if (holds_name_bytes(*target, t.name)) continue;
    if (!append(t)) return status_of(ErrorCode::out_of_memory);
  }
  for (uint32_t i = 0; i < source.table_count; ++i) {
    const TableRecord& t = source.tables[i];
    if (t.kind != kTableKindJunction) continue;
    const TableRecord* owner = schema_table_by_id(source, t.junction_owner);
    if (owner == nullptr || owner->kind != kTableKindSystem) continue;
    // The owner is sought under its source id, which copies keep. A junction whose id leads to no
    // system table in the target is skipped.
    const TableRecord* target_owner = schema_table_by_id(*target, t.junction_owner);
    if (target_owner == nullptr || target_owner->kind != kTableKindSystem) continue;
    if (holds_name_bytes(*target, t.name)) continue;
    if (!append(t)) return status_of(ErrorCode::out_of_memory);
  }
  return status_ok();
}

// ---- Junctions and links -------------------------------------------------------

Outcome<uint16_t> schema_add_junction_table(Schema* schema, uint16_t owner_table_id, uint16_t link_column,
                                            const char* name) {
  if (schema == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  char numbered[80];
  const char* chosen = name;
  if (name != nullptr && table_index_by_name(*schema, name) >= 0) {
    // With 60 bytes of base, the longest candidate is 60 plus "_99", or 63 bytes, which fits the
    // 64-byte name field. If "tags" is taken, the first candidate is "tags_2".
    const int base = static_cast<int>(strnlen(name, 60));
    for (unsigned n = 2; n <= 99; ++n) {
      std::snprintf(numbered, sizeof numbered, "%.*s_%u", base, name, n);
      if (table_index_by_name(*schema, numbered) < 0) {
        chosen = numbered;
        break;
      }
    }
  }
  // If every number up to 99 is taken, the original name is still chosen and this call reports it
  // as already existing. A null name is refused here too.
  Outcome<uint16_t> added = schema_add_table(schema, chosen, kTableKindJunction, kIdRuleNone);
  if (!added.status.ok()) return added;
  TableRecord* table = schema_table_by_id(*schema, added.value);
  if (table == nullptr) return {status_of(ErrorCode::internal_error), 0};
  table->junction_owner = owner_table_id;
  table->junction_column = link_column;
  // The stored name: a numbered candidate lives in this frame only.
  char stored[65] = {};
  // The record's name may fill all 64 bytes without an end byte; the 65th byte of this copy
  // supplies it for the lookups by name below.
  std::memcpy(stored, table->name, kFixedNameBytes);
  Status s = schema_add_column(schema, stored, "_source", code_of(ColumnType::number));
  if (s.ok()) s = schema_add_column(schema, stored, "_target", code_of(ColumnType::number));
  // If a column could not be added, the junction table stays in the schema and its id is returned
  // beside the error.
  return {s, added.value};
}

uint16_t schema_find_junction(const Schema& schema, uint16_t owner_table_id, uint16_t link_column) {
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    // All three conditions are needed, because the owner and column fields of tables that are no
    // junctions are zero in a new record and could match by chance.
    if (t.kind == kTableKindJunction && t.junction_owner == owner_table_id && t.junction_column == link_column) {
      return t.id;
    }
  }
  return 0;
}

Outcome<JunctionEndpoints> junction_endpoints(const Schema& schema, uint16_t junction_table_id) {
  JunctionEndpoints e;
  const TableRecord* junction = schema_table_by_id(schema, junction_table_id);
  if (junction == nullptr) return {status_of(ErrorCode::table_not_found), e};
  if (junction->kind != kTableKindJunction) return {status_of(ErrorCode::invalid_argument), e};
  const TableRecord* owner = schema_table_by_id(schema, junction->junction_owner);
  if (owner == nullptr) return {status_of(ErrorCode::table_not_found), e};
  e.owner_table = owner->id;
  e.link_column = junction->junction_column;
  // The result borrows this pointer from the schema, so it is good only until the table array
  // moves, shifts or is freed. The column name below depends on the owner's column array in the
  // same way.
  e.owner_name = owner->name;
  e.owner_name_length = static_cast<uint32_t>(strnlen(owner->name, sizeof owner->name));
  // A column index past the owner's columns is not an error: the column and target parts stay
  // empty and the status is still ok.
  if (owner->columns != nullptr && junction->junction_column < owner->column_count) {
    const ColumnRecord& c = owner->columns[junction->junction_column];
    e.column_name = c.name;
    e.column_name_length = static_cast<uint32_t>(strnlen(c.name, sizeof c.name));
    e.target_table = c.link_target;
  }
  const TableRecord* target = e.target_table == 0 ? nullptr : schema_table_by_id(schema, e.target_table);
  if (target != nullptr) {
    e.target_name = target->name;
    e.target_name_length = static_cast<uint32_t>(strnlen(target->name, sizeof target->name));
  }
  return {status_ok(), e};
}

Status find_links_into_table(const Schema& schema, uint16_t table_id, LinkRefList* out) {
  if (out == nullptr) return status_of(ErrorCode::invalid_argument);
  *out = LinkRefList{};
  // The target is not stored in the junction itself, so each junction is followed to its owner and
  // then to the link column. Junctions with a missing owner or column, or whose column is not of
  // the link type, do not count.
  auto counts = [&schema, table_id](const TableRecord& j) {
    if (j.kind != kTableKindJunction) return false;
    const TableRecord* owner = schema_table_by_id(schema, j.junction_owner);
    if (owner == nullptr || owner->columns == nullptr || j.junction_column >= owner->column_count) return false;
    const ColumnRecord& c = owner->columns[j.junction_column];
    return c.type == code_of(ColumnType::link) && c.link_target == table_id;
  };
  // The first pass sizes the array exactly and the second fills it with the same test. The schema
  // must not change in between, or the two passes would disagree.
  uint32_t count = 0;
  for (uint32_t i = 0; i < schema.table_count; ++i) count += counts(schema.tables[i]) ? 1 : 0;
  if (count == 0) return status_ok();
  auto* items = static_cast<LinkRefItem*>(mem_alloc(uint64_t{count} * sizeof(LinkRefItem)));
  if (items == nullptr) return status_of(ErrorCode::out_of_memory);
  uint32_t k = 0;
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& j = schema.tables[i];
    if (!counts(j)) continue;
    items[k++] = LinkRefItem{j.id, j.junction_owner, j.junction_column};
  }
  // The list is set only when complete, so every failure leaves it empty. The caller then owns the
  // array and returns it with link_refs_free.
  out->items = items;
  out->count = count;
  return status_ok();
}

void link_refs_free(LinkRefList* list) {
  if (list == nullptr) return;
  mem_free(list->items);
  list->items = nullptr;
  list->count = 0;
}

// ---- Categories -------------------------------------------------------------------

bool category_name_valid(const char* name, uint64_t length) {
  // The limit is in bytes, not characters: 24 two-byte letters already fill a name.
  if (name == nullptr || length == 0 || length > kCategoryNameBytes) return false;
  for (uint64_t i = 0; i < length; ++i) {
    // The cast matters where char is signed: bytes of 0x80 and above in multi-byte characters
    // would be negative and be refused as control bytes.
    if (static_cast<unsigned char>(name[i]) < 0x20) return false;
  }
  return utf8_invalid_at(name, length) == kUtf8Valid;
}

Outcome<uint8_t> schema_add_category(Schema* schema, const char* name, uint64_t length) {
  Outcome<uint8_t> out;
  if (schema == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  if (schema->category_count >= kMaxCategories) {
    out.status = status_of(ErrorCode::too_large);
    return out;
  }
  if (!category_name_valid(name, length)) {
    out.status = status_of(ErrorCode::invalid_value);
    return out;
  }
  // Bit n stands for id n. Ids go up to 32, so bit 32 is needed and a 32-bit mask would be too
  // narrow.
  uint64_t used = 0;
  for (uint32_t i = 0; i < schema->category_count; ++i) {
    const CategoryRecord& c = schema->categories[i];
    if (category_names_equal(c, name, length)) {
      out.status = status_of(ErrorCode::already_exists);
      return out;
    }
    if (c.id >= 1 && c.id <= kMaxCategories) used |= uint64_t{1} << c.id;
  }
  uint8_t id = 0;
  // At most 31 categories exist here, so one of the 32 ids is free. With ids 1 and 3 in use the
  // mask is 10 (binary 1010) and the new id is 2.
  for (uint8_t candidate = 1; candidate <= kMaxCategories; ++candidate) {
    if ((used & (uint64_t{1} << candidate)) == 0) {
      id = candidate;
      break;
    }
  }
  if (id == 0) {
    out.status = status_of(ErrorCode::internal_error);
    return out;
  }
  CategoryRecord& slot = schema->categories[schema->category_count];
  slot = CategoryRecord{};
  slot.id = id;
  slot.name_length = static_cast<uint8_t>(length);
  std::memcpy(slot.name, name, length);
  slot.sort_order = schema->category_count;
  ++schema->category_count;
  out.value = id;
  return out;
}

const CategoryRecord* schema_find_category(const Schema& schema, uint8_t id) {
  if (id == 0) return nullptr;
  // The second bound keeps the search inside the fixed array even if the count were larger than
  // it.
  for (uint32_t i = 0; i < schema.category_count && i < kMaxCategories; ++i) {
    if (schema.categories[i].id == id) return &schema.categories[i];
  }
  return nullptr;
}

CategoryRecord* schema_find_category(Schema& schema, uint8_t id) {
  return const_cast<CategoryRecord*>(schema_find_category(static_cast<const Schema&>(schema), id));
}

Status schema_rename_category(Schema* schema, uint8_t id, const char* name, uint64_t length) {
  if (schema == nullptr) return status_of(ErrorCode::invalid_argument);
  CategoryRecord* category = schema_find_category(*schema, id);
  if (category == nullptr) return status_of(ErrorCode::not_found);
  if (!category_name_valid(name, length)) return status_of(ErrorCode::invalid_value);
  for (uint32_t i = 0; i < schema->category_count; ++i) {
    const CategoryRecord& c = schema->categories[i];
    // The category itself is passed over, so renaming it to the name it already has succeeds.
    if (&c != category && category_names_equal(c, name, length)) return status_of(ErrorCode::already_exists);
  }
  // A shorter new name would otherwise leave the tail of the old one in the field.
  std::memset(category->name, 0, sizeof category->name);
  std::memcpy(category->name, name, length);
  category->name_length = static_cast<uint8_t>(length);
  return status_ok();
}

Status schema_delete_category(Schema* schema, uint8_t id) {
  if (schema == nullptr || id == 0) return status_of(ErrorCode::invalid_argument);
  CategoryRecord* category = schema_find_category(*schema, id);
  if (category == nullptr) return status_of(ErrorCode::not_found);
  // The freed id can be given to the next new category, so a table still carrying it would
  // silently join that category.
  for (uint32_t i = 0; i < schema->table_count; ++i) {
    if (schema->tables[i].category == id) schema->tables[i].category = 0;
  }
  const uint32_t index = static_cast<uint32_t>(category - schema->categories);
  const uint32_t later = schema->category_count - index - 1;
  // Closes the gap so that the used slots stay contiguous from 0. Pointers from
  // schema_find_category to this or a later category then refer to a different record.
  std::memmove(schema->categories + index, schema->categories + index + 1, later * sizeof(CategoryRecord));
  --schema->category_count;
  schema->categories[schema->category_count] = CategoryRecord{};
  return status_ok();
}

}  // namespace zeq
