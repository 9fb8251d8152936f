/*
 * Copies schema facts out of the handle into buffers and fixed records that belong to the caller.
 * Each entry point checks its output arguments, takes the shared lock through a ReadGuard, finds
 * the table in the schema and lets a renderer, lister or system-table reader do the work. Results
 * leave through done and failures under the lock through fail, which also stores the code in the
 * handle. Scratch memory is local to one call and is freed on every path out.
 */
#include "text/schema_text_bodies.h"

#include <cstddef>
#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "handle/handle_lock.h"
#include "storage/page_codec.h"
#include "systables/computed_table.h"
#include "systables/views_queries.h"
#include "text/catalog_listings.h"
#include "text/schema_text.h"

namespace zeq {

namespace {

// Needs the lock held, as it writes the handle. The value beside a failed status is always 0, so a
// caller that adds up lengths or counts gains nothing from a failure.
Outcome<uint32_t> fail(DatabaseHandle& h, ErrorCode code) {
  h.last_error = static_cast<int32_t>(code);
  apply_sticky_abort(h, h.last_error);
  return Outcome<uint32_t>{status_of(code), 0};
}

Outcome<uint32_t> done(uint32_t value) { return Outcome<uint32_t>{status_ok(), value}; }

// The first table of that name in catalog order, compared as names are.
const TableRecord* find_table(const Schema& schema, const char* name) {
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    // A record with id 0 is passed over even when its name matches.
    if (t.id != 0 && name_equal(t.name, name)) return &t;
  }
  return nullptr;
}

TableRowMap* cached_rowmap(Database& database, uint16_t table_id) {
  return find_cached_rowmap(database.rowmaps, table_id);
}

// Holds the shared lock for the whole scope, early returns included, so record pointers into the
// schema stay usable until the body returns and fail still runs under the lock.
struct ZEQ_SCOPED_CAPABILITY ReadGuard {
  DatabaseHandle* h;
  explicit ReadGuard(DatabaseHandle* handle) ZEQ_ACQUIRE_SHARED(handle->lock) : h(handle) { read_lock(h); }
  ~ReadGuard() ZEQ_RELEASE() { read_unlock(h); }
};

// Clears the field first and copies at most room - 1 bytes, so the result is terminated and padded
// with zeros. A 17-byte tag field keeps 16 bytes of text; a longer one is cut without an error.
void copy_field(char* field, size_t room, const char* text) {
  std::memset(field, 0, room);
  std::strncpy(field, text, room - 1);
}

}  // namespace

Outcome<uint32_t> table_ddl_impl(DatabaseHandle* handle, const char* table, const char* as_name, bool with_links,
                                 char* out, int32_t capacity) {
  // Refused before the lock is taken, so this code is only returned and not stored in the handle.
  if (out == nullptr || capacity <= 0) return Outcome<uint32_t>{status_of(ErrorCode::invalid_argument), 0};
  ReadGuard read(handle);
  DatabaseHandle& h = *handle;
  if (table == nullptr) return fail(h, ErrorCode::invalid_argument);
  const TableRecord* record = find_table(h.database.schema, table);
  if (record == nullptr) return fail(h, ErrorCode::table_not_found);
  // Set before the kind is looked at, so a junction or system table leaves an empty text and not
  // the caller's old bytes.
  out[0] = 0;
  if (record->kind != kTableKindOrdinary) return done(0);
  char name[65] = {};
  // The local copy is one zero-filled array, so the renderer gets a terminated name even when the
  // record's field is full to its last byte.
  std::memcpy(name, record->name, std::min(sizeof name - 1, sizeof record->name));
  const uint32_t length = render_table_create(h.database, name, out, static_cast<uint32_t>(capacity), as_name,
                                              with_links, with_links, 0);
  // The renderer answers the capacity itself when it had to cut. With a capacity of 100, 99 is the
  // longest length that succeeds; 100 empties the buffer and fails.
  if (length >= static_cast<uint32_t>(capacity)) {
    out[0] = 0;
    return fail(h, ErrorCode::buffer_too_small);
  }
  return done(length);
}

// Fills the records with tables first and gives the views what room is left. Views that no longer
// fit are left off without an error, so a count equal to the capacity may mean there are more.
Outcome<uint32_t> ddl_table_list_impl(DatabaseHandle* handle, DdlTableEntry* entries, int32_t capacity, bool all) {
  if (entries == nullptr || capacity <= 0) return Outcome<uint32_t>{status_of(ErrorCode::invalid_argument), 0};
  ReadGuard read(handle);
  DatabaseHandle& h = *handle;
  const uint32_t room = static_cast<uint32_t>(capacity);
  TableListItem* items = alloc_table_list(room);
  if (items == nullptr) return fail(h, ErrorCode::out_of_memory);
  const uint32_t count = list_tables_by_kind(h.database.schema, items, room,
                                             all ? TableListKind::all : TableListKind::user);
  for (uint32_t i = 0; i < count; ++i) {
    DdlTableEntry& e = entries[i];
    std::memset(&e, 0, sizeof e);
    // Copies the full 130 bytes, so the item's name field must be at least that wide.
    std::memcpy(e.name, items[i].name, sizeof e.name);
    e.kind = items[i].kind;
    e.column_count = static_cast<int32_t>(items[i].column_count);
  }
  mem_free(items);
  uint32_t n = count;
  const TableRecord* views = find_table(h.database.schema, "_views");
  TableRowMap* rowmap = views != nullptr ? cached_rowmap(h.database, views->id) : nullptr;
  // Without a row map for _views the tables alone are a complete, successful answer.
  if (rowmap != nullptr && n < room) {
    const uint32_t free_entries = room - n;
    auto* scratch = static_cast<uint8_t*>(mem_alloc(kPageBytes));
    auto* slots = static_cast<char(*)[kViewNameSlotBytes]>(
        mem_alloc(static_cast<uint64_t>(free_entries) * kViewNameSlotBytes));
    // One allocation may have succeeded alone, so both pointers are released.
    if (scratch == nullptr || slots == nullptr) {
      mem_free(scratch);
      mem_free(slots);
      return fail(h, ErrorCode::out_of_memory);
    }
    const uint32_t found = views_list_names(system_store(h.database), *rowmap, views->id, slots, free_entries, scratch);
    for (uint32_t i = 0; i < found && n < room; ++i) {
      const size_t length = strnlen(slots[i], kViewNameSlotBytes);
      // The length is measured within the slot, so a slot without a terminator is not read past
      // its end. At most 128 bytes are taken, which leaves the last two of the 130 name bytes
      // zero.
      if (length == 0 || length > 128) continue;
      DdlTableEntry& e = entries[n++];
      std::memset(&e, 0, sizeof e);
      std::memcpy(e.name, slots[i], length);
      e.kind = kListKindView;
      e.column_count = 0;
    }
    mem_free(scratch);
    mem_free(slots);
  }
  return done(n);
}

Outcome<uint32_t> ddl_table_info_impl(DatabaseHandle* handle, const char* table, DdlColumnEntry* entries,
                                      int32_t capacity) {
  if (entries == nullptr || capacity <= 0) return Outcome<uint32_t>{status_of(ErrorCode::invalid_argument), 0};
  ReadGuard read(handle);
  DatabaseHandle& h = *handle;
  if (table == nullptr) return fail(h, ErrorCode::invalid_argument);
  const TableRecord* record = find_table(h.database.schema, table);
  if (record == nullptr) return fail(h, ErrorCode::table_not_found);
  const uint32_t room = static_cast<uint32_t>(capacity);
  ColumnListItem* items = alloc_column_list(room);
  if (items == nullptr) return fail(h, ErrorCode::out_of_memory);
  char name[65] = {};
  std::memcpy(name, record->name, std::min(sizeof name - 1, sizeof record->name));
  const Outcome<uint32_t> listed = list_table_columns(h.database, name, items, room);
  // The items are freed first, then the lister's own code is passed on unchanged.
  if (!listed.status.ok()) {
    mem_free(items);
    return fail(h, listed.status.code);
  }
  for (uint32_t i = 0; i < listed.value; ++i) {
    const ColumnListItem& c = items[i];
    DdlColumnEntry& e = entries[i];
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.name, c.name, sizeof e.name);
    e.type = c.type;
    e.required = c.required;
    e.unique = c.unique;
    e.computed = c.computed;
    std::memcpy(e.link_target, c.link_target, sizeof e.link_target);
    copy_field(e.tag, sizeof e.tag, c.tag);
    copy_field(e.comment, sizeof e.comment, c.comment);
    copy_field(e.index, sizeof e.index, c.index_marks);
  }
  mem_free(items);
  return done(listed.value);
}

Outcome<uint32_t> computed_formula_impl(DatabaseHandle* handle, const char* table, const char* column, char* out,
                                        int32_t capacity) {
  if (out == nullptr || capacity <= 0) return Outcome<uint32_t>{status_of(ErrorCode::invalid_argument), 0};
  ReadGuard read(handle);
  DatabaseHandle& h = *handle;
  out[0] = 0;
  if (column == nullptr) return fail(h, ErrorCode::invalid_argument);
  const TableRecord* record = table != nullptr ? find_table(h.database.schema, table) : nullptr;
  if (record == nullptr) return fail(h, ErrorCode::table_not_found);
  const TableRecord* computed = find_table(h.database.schema, "_computed");
  TableRowMap* rowmap = computed != nullptr ? cached_rowmap(h.database, computed->id) : nullptr;
  // No row map for _computed is answered like a column without a formula: length 0 and an empty
  // text.
  if (rowmap == nullptr) return done(0);
  auto* scratch = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (scratch == nullptr) return fail(h, ErrorCode::out_of_memory);
  const ComputedRead r = computed_read(system_store(h.database), *rowmap, computed->id, record->id, column, scratch);
  Outcome<uint32_t> result = done(0);
  if (!r.status.ok()) {
    result = fail(h, r.status.code);
  } else if (r.found && r.formula != nullptr) {
    // One byte is kept for the terminator: a capacity of 10 takes a formula of up to 9 bytes. The
    // subtraction cannot wrap, as the capacity was checked to be above 0.
    if (r.formula_length > static_cast<uint32_t>(capacity) - 1) {
      result = fail(h, ErrorCode::buffer_too_small);
    } else {
      std::memcpy(out, r.formula, r.formula_length);
      out[r.formula_length] = 0;
      result = done(r.formula_length);
    }
  }
  // Freed only after the formula was copied out, because the read worked in this page.
  mem_free(scratch);
  return result;
}

}  // namespace zeq
