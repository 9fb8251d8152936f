/*
 * Answers a resolver's questions about tables, columns, links and views through plain callback
 * functions. Schema questions go through an untyped user pointer to the live Schema and are
 * answered by linear scans over its tables and columns; view questions go through a host pointer
 * to the handle and read the _views table. View bodies handed out are owned by the handle's
 * deferred-free list, so they outlive the callback and end when that list is run. The two factory
 * functions at the end wire the callbacks together, the one for a handle building on the one for a
 * bare Schema.
 */
#include "exec/dsl_schema_provider.h"

#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "exec/literal_settle.h"
#include "handle/handle_lock.h"
#include "systables/views_queries.h"

namespace zeq {
namespace {

// Size of the work buffer lent to the view readers; it is taken from the heap for each call and
// freed before the call returns.
constexpr uint32_t kScratchBytes = 256 * 1024;

const Schema* schema_of(void* user) { return static_cast<const Schema*>(user); }

// A null user or an unknown id both end as null here, so the callbacks built on this need only one
// check to answer "not there".
const TableRecord* table_of(void* user, uint16_t id) {
  return user == nullptr ? nullptr : schema_table_by_id(*schema_of(user), id);
}

const ColumnRecord* column_of(void* user, uint16_t table, uint16_t column) {
  const TableRecord* t = table_of(user, table);
  return t == nullptr || column >= t->column_count ? nullptr : &t->columns[column];
}

// A name that fills all 64 bytes has no NUL, so strlen could run past the field.
size_t field_length(const char* field) { return strnlen(field, 64); }

// Gives a stored name the NUL it may lack. At most 64 bytes are copied, well inside the 130 of the
// buffer. Column and table names share this one buffer, so a caller that needs two names at once
// must copy the first before asking for the second.
const char* per_thread_name(const char* field) {
  thread_local char buffer[kProviderNameBytes + 1];
  const size_t n = field_length(field);
  std::memcpy(buffer, field, n);
  buffer[n] = 0;
  return buffer;
}

const TableRecord* views_table(const Schema& schema) {
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    // The kind is tested as well as the name, so an ordinary table called _views is not taken for
    // the system one. The compare is exact, not folded.
    if (t.kind == kTableKindSystem && field_length(t.name) == 6 && std::memcmp(t.name, "_views", 6) == 0) return &t;
  }
  return nullptr;
}

// The names of at most `wanted` views into slots; the count read.
uint32_t read_view_names(DatabaseHandle& h, char (*slots)[kViewNameSlotBytes], uint32_t wanted) {
  const TableRecord* table = views_table(h.database.schema);
  if (table == nullptr) return 0;
  Outcome<TableRowMap*> rowmap = database_rowmap(h.database, table->id);
  if (!rowmap.status.ok() || rowmap.value == nullptr) return 0;
  uint8_t* scratch = static_cast<uint8_t*>(mem_alloc(kScratchBytes));
  if (scratch == nullptr) return 0;
  SystemTableStore store = system_store(h.database);
  const uint32_t count = views_list_names(store, *rowmap.value, table->id, slots, wanted, scratch);
  mem_free(scratch);
  return count;
}

}  // namespace

// A null or empty stored name matches only an empty text; this is settled before fold_equal, which
// therefore sees two non-empty names.
bool schema_name_matches(const char* stored, const char* text, size_t length) {
  const size_t n = stored == nullptr ? 0 : field_length(stored);
  if (n == 0 || length == 0) return n == 0 && length == 0;
  return fold_equal(stored, n, text, length);
}

ColumnClass column_class_of_type(uint8_t type) {
  // Indexed by the storage type code. Codes 1 and 2 share class 1 and codes 15 to 17 share class
  // 14, so code 3 becomes class 2 and code 16 becomes class 14. The bound check below must grow
  // with the table.
  static constexpr uint8_t kMap[18] = {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14, 14};
  return type < 18 ? static_cast<ColumnClass>(kMap[type]) : ColumnClass::none;
}

// The block changes hands whatever the answer: on true the list owns it, on false it is already
// gone. A caller must not free it in either case.
bool handle_defer_free(DatabaseHandle& h, void* block) {
  if (block == nullptr) return true;
  if (h.statements.deferred_count == h.statements.deferred_capacity) {
    const uint32_t capacity = h.statements.deferred_capacity == 0 ? 8 : h.statements.deferred_capacity * 2;
    // The result is held apart from deferred_frees, so a failed growth leaves the old array and
    // the blocks on it intact. Capacity runs 8, 16, 32 and so on.
    void* grown = mem_realloc(h.statements.deferred_frees, uint64_t{capacity} * sizeof(void*));
    if (grown == nullptr) {
      mem_free(block);
      return false;
    }
    h.statements.deferred_frees = static_cast<void**>(grown);
    h.statements.deferred_capacity = capacity;
  }
  h.statements.deferred_frees[h.statements.deferred_count++] = block;
  return true;
}

void handle_run_deferred_frees(DatabaseHandle& h) {
  for (uint32_t i = 0; i < h.statements.deferred_count; ++i) mem_free(h.statements.deferred_frees[i]);
  // Only the count is reset; the array and its capacity stay for the next blocks.
  h.statements.deferred_count = 0;
}

// The first match in schema order wins. On a miss *table is left as it was, unlike the column
// lookup, which writes -1.
bool provider_table_id(void* user, const char* name, size_t length, uint16_t* table) {
  if (user == nullptr) return false;
  const Schema& s = *schema_of(user);
  for (uint16_t i = 0; i < s.table_count; ++i) {
    if (schema_name_matches(s.tables[i].name, name, length)) {
      if (table != nullptr) *table = s.tables[i].id;
      return true;
    }
  }
  return false;
}

bool provider_column_index(void* user, uint16_t table, const char* name, size_t length, int16_t* column) {
  const TableRecord* t = table_of(user, table);
  for (uint16_t i = 0; t != nullptr && i < t->column_count; ++i) {
    if (schema_name_matches(t->columns[i].name, name, length)) {
      if (column != nullptr) *column = static_cast<int16_t>(i);
      return true;
    }
  }
  if (column != nullptr) *column = -1;
  return false;
}

ColumnClass provider_column_type(void* user, uint16_t table, uint16_t column) {
  const ColumnRecord* c = column_of(user, table, column);
  return c == nullptr ? ColumnClass::none : column_class_of_type(c->type);
}

uint16_t provider_column_count(void* user, uint16_t table) {
  const TableRecord* t = table_of(user, table);
  return t == nullptr ? 0 : t->column_count;
}

// A name is tried as a link column of the table first and as a junction table owned by it second,
// so a column hides a junction of the same name. On a miss the caller's link holds the empty
// LinkRef written at the start.
bool provider_link_by_name(void* user, uint16_t table, const char* name, size_t length, LinkRef* link) {
  LinkRef found{};
  if (link != nullptr) *link = found;
  const TableRecord* t = table_of(user, table);
  if (t == nullptr) return false;
  for (uint16_t i = 0; i < t->column_count; ++i) {
    const ColumnRecord& c = t->columns[i];
    if (c.type == code_of(ColumnType::link) && schema_name_matches(c.name, name, length)) {
      found.target_table = static_cast<int16_t>(c.link_target);
      found.link_column = i;
      if (link != nullptr) *link = found;
      return true;
    }
  }
  // The user pointer is known to be non-null here, since table_of has found a table through it.
  const Schema& s = *schema_of(user);
  for (uint16_t i = 0; i < s.table_count; ++i) {
    const TableRecord& j = s.tables[i];
    if (j.kind != kTableKindJunction || j.junction_owner != table || !schema_name_matches(j.name, name, length)) {
      continue;
    }
    if (j.junction_column >= t->column_count) continue;
    // The junction names a column of its owner, and that column's link_target is the far table. If
    // junction 9 belongs to table 2 and column 3, whose target is table 5, the answer is target 5,
    // column 3, junction 9, with via_junction set.
    found.target_table = static_cast<int16_t>(t->columns[j.junction_column].link_target);
    found.via_junction = 1;
    found.link_column = j.junction_column;
    found.junction_table = j.id;
    if (link != nullptr) *link = found;
    return true;
  }
  return false;
}

bool provider_link_target(void* user, uint16_t table, uint16_t column, uint16_t* target) {
  const ColumnRecord* c = column_of(user, table, column);
  if (c == nullptr || c->type != code_of(ColumnType::link)) return false;
  if (target != nullptr) *target = c->link_target;
  return true;
}

bool provider_column_unique(void* user, uint16_t table, uint16_t column) {
  const ColumnRecord* c = column_of(user, table, column);
  return c != nullptr && (c->flags & kColumnFlagUnique) != 0;
}

bool provider_column_in_unique_group(void* user, uint16_t table, uint16_t column) {
  const TableRecord* t = table_of(user, table);
  // unique_group is a bit mask with one bit per column position: a value of 6 covers columns 1 and
  // 2. The test against 64 comes before the shift, which would be undefined for a larger count.
  return t != nullptr && column < 64 && column < t->column_count && ((t->unique_group >> column) & 1) != 0;
}

const char* provider_column_name(void* user, uint16_t table, uint16_t column) {
  const ColumnRecord* c = column_of(user, table, column);
  return c == nullptr ? nullptr : per_thread_name(c->name);
}

const char* provider_table_name(void* user, uint16_t table) {
  const TableRecord* t = table_of(user, table);
  return t == nullptr ? nullptr : per_thread_name(t->name);
}

bool provider_junction_exists(void* user, uint16_t table, uint16_t column) {
  if (user == nullptr) return false;
  const Schema& s = *schema_of(user);
  for (uint16_t i = 0; i < s.table_count; ++i) {
    const TableRecord& j = s.tables[i];
    if (j.kind == kTableKindJunction && j.junction_owner == table && j.junction_column == column) return true;
  }
  return false;
}

bool provider_has_incoming_links(void* user, uint16_t table) {
  if (user == nullptr) return false;
  const Schema& s = *schema_of(user);
  for (uint16_t i = 0; i < s.table_count; ++i) {
    const TableRecord& t = s.tables[i];
    // Links from a table to itself do not count as incoming.
    if (t.id == table) continue;
    for (uint16_t c = 0; c < t.column_count; ++c) {
      if (t.columns[c].type == code_of(ColumnType::link) && t.columns[c].link_target == table) return true;
    }
  }
  return false;
}

uint16_t provider_table_count(void* user) { return user == nullptr ? 0 : schema_of(user)->table_count; }

// Takes a position in the schema's list, not a table id. A name that does not fit with its NUL is
// refused with 0 instead of cut: 6 bytes need a capacity of 7. The junction flag is written only
// on success.
size_t provider_table_name_at(void* user, uint16_t position, char* buffer, size_t capacity, bool* junction) {
  if (user == nullptr || position >= schema_of(user)->table_count || buffer == nullptr) return 0;
  const TableRecord& t = schema_of(user)->tables[position];
  const size_t n = field_length(t.name);
  if (n + 1 > capacity) return 0;
  std::memcpy(buffer, t.name, n);
  buffer[n] = 0;
  if (junction != nullptr) *junction = t.kind == kTableKindJunction;
  return n;
}

// Answers 1 with a body, 0 when there is none to give (an empty body and a failed allocation
// included), and -1 once the fetch limit is reached. The outputs are written only with 1.
int32_t provider_view_body(void* host, const char* name, size_t length, const char** body, size_t* body_length) {
  if (host == nullptr) return 0;
  DatabaseHandle& h = *static_cast<DatabaseHandle*>(host);
  // Tested before any lookup, while the count rises only for bodies handed out: after 32 of them
  // the next request gets -1, whatever its name.
  if (h.statements.view_bodies_fetched >= kMaxViewBodiesPerCall) return -1;
  const TableRecord* table = views_table(h.database.schema);
  if (table == nullptr || length > 0xFFFFFFFFu) return 0;
  Outcome<TableRowMap*> rowmap = database_rowmap(h.database, table->id);
  if (!rowmap.status.ok() || rowmap.value == nullptr) return 0;
  uint8_t* scratch = static_cast<uint8_t*>(mem_alloc(kScratchBytes));
  if (scratch == nullptr) return 0;
  SystemTableStore store = system_store(h.database);
  BodyView view = views_read_body(store, *rowmap.value, table->id, name, static_cast<uint32_t>(length), scratch);
  int32_t answer = 0;
  if (view.status.ok() && view.found && view.length > 0) {
    // The sum is made in 64 bits, so the extra byte for the NUL cannot wrap a 32-bit length.
    char* copy = static_cast<char*>(mem_alloc(uint64_t{view.length} + 1));
    if (copy != nullptr) {
      std::memcpy(copy, view.data, view.length);
      copy[view.length] = 0;
      // On failure handle_defer_free has already freed the copy, so there is nothing to release
      // here and the answer stays 0.
      if (handle_defer_free(h, copy)) {
        ++h.statements.view_bodies_fetched;
        if (body != nullptr) *body = copy;
        if (body_length != nullptr) *body_length = view.length;
        answer = 1;
      }
    }
  }
  mem_free(scratch);
  return answer;
}

// Settles the literals of a view's tree against the current day in the handle's zone, so relative
// dates in a view follow the handle that runs it.
void provider_view_literals(void* host, ExprNode* pipeline) {
  if (host == nullptr) return;
  DatabaseHandle& h = *static_cast<DatabaseHandle*>(host);
  set_thread_minute_offset(h);
  TodayContext today;
  today_in_zone(&today, handle_zone_minutes(h));
  normalize_ast_literals(pipeline, &today);
}

// Reads the names just to count them, into slots for 64, so a larger number of views is reported
// as 64.
uint16_t provider_view_count(void* host) {
  if (host == nullptr) return 0;
  char(*slots)[kViewNameSlotBytes] = static_cast<char(*)[kViewNameSlotBytes]>(
      mem_alloc(uint64_t{kProviderViewNames} * kViewNameSlotBytes));
  if (slots == nullptr) return 0;
  const uint32_t count = read_view_names(*static_cast<DatabaseHandle*>(host), slots, kProviderViewNames);
  mem_free(slots);
  return static_cast<uint16_t>(count);
}

size_t provider_view_name_at(void* host, uint16_t position, char* buffer, size_t capacity) {
  if (host == nullptr || buffer == nullptr || position >= kProviderViewNames) return 0;
  // Names can only be read from the start, so position 2 reads three names and takes the last; a
  // shorter list means that position does not exist.
  const uint32_t wanted = uint32_t{position} + 1;
  char(*slots)[kViewNameSlotBytes] = static_cast<char(*)[kViewNameSlotBytes]>(
      mem_alloc(uint64_t{wanted} * kViewNameSlotBytes));
  if (slots == nullptr) return 0;
  size_t answer = 0;
  if (read_view_names(*static_cast<DatabaseHandle*>(host), slots, wanted) == wanted) {
    const size_t n = strnlen(slots[position], kViewNameSlotBytes);
    if (n + 1 <= capacity) {
      std::memcpy(buffer, slots[position], n);
      buffer[n] = 0;
      answer = n;
    }
  }
  mem_free(slots);
  return answer;
}

// Starts from the schema-only provider and adds the view slots. It keeps bare pointers to the
// handle and its Schema, so it must not outlive the handle.
SchemaProvider make_schema_provider(DatabaseHandle& handle) {
  SchemaProvider p = make_schema_provider(handle.database.schema);
  p.view_body_by_name = &provider_view_body;
  p.prepare_view_tree = &provider_view_literals;
  p.host = &handle;
  p.view_count = &provider_view_count;
  p.view_name_at = &provider_view_name_at;
  return p;
}

SchemaProvider make_schema_provider(const Schema& schema) {
  SchemaProvider p{};
  // The slots only read through the user pointer.
  p.user = const_cast<Schema*>(&schema);
  p.table_id_by_name = &provider_table_id;
  p.column_index_by_name = &provider_column_index;
  p.column_class = &provider_column_type;
  p.column_count = &provider_column_count;
  p.link_by_name = &provider_link_by_name;
  p.link_target = &provider_link_target;
  p.column_is_unique = &provider_column_unique;
  p.column_in_unique_group = &provider_column_in_unique_group;
  p.column_name = &provider_column_name;
  p.table_name = &provider_table_name;
  // This slot has nothing to report and answers 0 for any user pointer.
  p.reserved = [](void*) -> uint64_t { return 0; };
  p.junction_exists = &provider_junction_exists;
  p.is_link_target = &provider_has_incoming_links;
  p.table_count = &provider_table_count;
  p.table_name_at = &provider_table_name_at;
  return p;
}

}  // namespace zeq
