/*
 * Keeps the rows of _indexes in step with index statements and with renames, drops and copies of
 * tables and columns. Rows are matched by the table's stored name and the key text, byte by byte,
 * so names are first brought to their stored form. Routines that only change or read existing
 * marks succeed quietly when there is no _indexes; it is made only once there is a mark to write.
 * The loops stop at the first failure and undo nothing, so rows changed before it stay changed
 * until the caller rolls back.
 */
#include "mutation/index_marks.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "mutation/index_marks_internal.h"
#include "mutation/rename_in_text.h"
#include "mutation/system_table_steps.h"
#include "platform/clock.h"
#include "systables/index_marks.h"
#include "table/page_buffer.h"
#include "table/row_access.h"

namespace zeq {

namespace {

using marks::refuse;

// A name cut to 64 bytes with its ASCII capitals made small, as the schema
// stores names.
void stored_form(const char* text, char out[65]) {
  // Gives the stored spelling without asking the schema, for routines that run while a name is
  // changing: "Books" becomes "books". Null gives an empty name.
  size_t n = text == nullptr ? 0 : std::strlen(text);
  if (n > 64) n = 64;
  for (size_t i = 0; i < n; ++i) out[i] = ascii_lower(text[i]);
  out[n] = '\0';
}

// _indexes and its row map when the schema holds it; table id 0 without.
Outcome<IndexesTable> existing_indexes(Database& database) {
  // A missing table is not an error: the status is ok and the table id is 0, which callers must
  // test before they use the row map pointer.
  const TableRecord* t = marks::indexes_table(database.schema);
  if (t == nullptr) return {status_ok(), IndexesTable{}};
  const uint16_t id = t->id;
  Outcome<TableRowMap*> map = system_rowmap(database, id);
  if (!map.status.ok()) return {map.status, IndexesTable{}};
  return {status_ok(), IndexesTable{id, map.value}};
}

// Hands every present mark of a table (its stored name) to rewrite, with the
// rest of what an update of that row needs; stops at the first failure.
template <typename Rewrite>
Status rewrite_marks_of_table(Database& database, const char* table, Rewrite rewrite) {
  // The shared loop of the column and table renames and of the column drop. The table name must
  // already be in stored form, as it is compared with strcmp.
  Outcome<IndexesTable> indexes = existing_indexes(database);
  // One return serves both cases: a failure gives its status, and a missing _indexes gives ok.
  if (!indexes.status.ok() || indexes.value.table_id == 0) return indexes.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(database);
  TableRowMap& rowmap = *indexes.value.rowmap;
  const uint16_t id = indexes.value.table_id;
  // The entry count is taken once and rows are reached by number, so rewrite may update or delete
  // the row it is given but should not add rows meant to be visited.
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    Outcome<IndexMarkRow> mark = index_read_row(store, rowmap, id, r, page.data());
    if (!mark.status.ok()) return mark.status;
    // Entries without a present row are passed over before their fields are looked at.
    if (!mark.value.present || std::strcmp(mark.value.table_name, table) != 0) continue;
    Status s = rewrite(store, rowmap, id, r, mark.value, page.data());
    if (!s.ok()) return s;
  }
  return status_ok();
}

}  // namespace

// Also called when _indexes may exist already, as in index_marks_copy_table, so it relies on
// create_indexes_table giving the id in that case too.
Outcome<IndexesTable> ensure_indexes_table(Database& database) {
  Outcome<uint16_t> made = create_indexes_table(database);
  if (!made.status.ok()) return {made.status, IndexesTable{}};
  Outcome<TableRowMap*> map = system_rowmap(database, made.value);
  if (!map.status.ok()) return {map.status, IndexesTable{}};
  return {status_ok(), IndexesTable{made.value, map.value}};
}

// Removes all marks of one table, for the replace mode and for a dropped table. The table name
// must be the stored spelling, and scratch is a page buffer that the caller owns and that is
// overwritten for each row read.
Status index_marks_delete_rows(Database& database, uint16_t indexes_id, TableRowMap& rowmap, const char* table_name,
                               uint8_t* scratch) {
  if (table_name == nullptr || scratch == nullptr) return status_of(ErrorCode::invalid_argument);
  const SystemTableStore store = system_store(database);
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    Outcome<IndexMarkRow> mark = index_read_row(store, rowmap, indexes_id, r, scratch);
    if (!mark.status.ok()) return mark.status;
    if (!mark.value.present || std::strcmp(mark.value.table_name, table_name) != 0) continue;
    Status s = delete_row(database.file, database.header, database.catalog, rowmap, database.schema, indexes_id, r,
                          true);
    if (!s.ok()) return s;
  }
  return status_ok();
}

// Replace first clears the table's marks, so the list becomes the whole set; drop removes the
// listed keys; the remaining mode adds new keys and updates those already marked. All three share
// the parsing and the lookup by key.
Status index_marks_apply(Database& database, const char* table_name, const DdlPayload& payload, uint8_t mode) {
  if (mode > 2) return status_of(ErrorCode::internal_error);
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  const size_t name_length = std::strlen(table_name);
  const TableRecord* table = schema_table_by_name(database.schema, table_name);
  if (name_length == 0 || name_length > 64 || table == nullptr) return status_of(ErrorCode::table_not_found);
  char name[65];
  marks::stored_name(*table, name);
  const uint8_t count = payload.index_key_count > 16 ? 16 : payload.index_key_count;
  // One slot more than needed, so the size is not zero when the list is empty.
  auto* specs = static_cast<IndexMarkSpec*>(mem_alloc(sizeof(IndexMarkSpec) * (count + 1u)));
  if (specs == nullptr) return status_of(ErrorCode::out_of_memory);
  // Declared right after the allocation so that every return below frees the specs.
  struct Free {
    void* p;
    ~Free() { mem_free(p); }
  } free_specs{specs};
  // mem_alloc gives raw memory, so each slot, the spare one included, is constructed before the
  // parser assigns to it.
  for (uint8_t i = 0; i <= count; ++i) new (&specs[i]) IndexMarkSpec();
  // The whole list is parsed before the first write, so a bad last key leaves the marks of the
  // earlier ones untouched.
  Status s = index_marks_parse_all(database, table_name, payload, specs);
  if (!s.ok()) return s;
  const bool drop = mode == static_cast<uint8_t>(IndexMarkMode::drop);
  Outcome<IndexesTable> indexes = existing_indexes(database);
  if (!indexes.status.ok()) return indexes.status;
  // Without _indexes a drop has nothing to remove, and a list that is empty or names only id has
  // nothing to store. Both return here, so that no empty registry table is made.
  if (indexes.value.table_id == 0) {
    bool any = false;
    for (uint8_t i = 0; i < count; ++i) any = any || !specs[i].id_mark;
    if (drop || !any) return status_ok();
    indexes = ensure_indexes_table(database);
    if (!indexes.status.ok()) return indexes.status;
  }
  const uint16_t id = indexes.value.table_id;
  TableRowMap& rowmap = *indexes.value.rowmap;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const int64_t created_at = platform::wall_seconds();
  // An empty list in this mode removes every mark of the table. The clearing comes before the
  // lookups below, so each listed key is then inserted as a new row.
  if (mode == static_cast<uint8_t>(IndexMarkMode::replace)) {
    s = index_marks_delete_rows(database, id, rowmap, name, page.data());
    if (!s.ok()) return s;
  }
  const SystemTableStore store = system_store(database);
  for (uint8_t i = 0; i < count; ++i) {
    const IndexMarkSpec& m = specs[i];
    if (m.id_mark) continue;
    // The lookup is made afresh for each key, because the rows change as the loop goes on. Keys
    // cannot repeat, since parsing has refused duplicates.
    marks::MarkLookup found = marks::find_mark(store, rowmap, id, name, m.key, page.data());
    if (!found.status.ok()) return found.status;
    if (drop) {
      // Dropping a mark that does not exist counts as success.
      if (!found.found) continue;
      // delete_row works on whatever table id it is given, so the id is held against the schema's
      // _indexes once more before a row is removed.
      if (id != marks::indexes_table(database.schema)->id) return status_of(ErrorCode::internal_error);
      s = delete_row(database.file, database.header, database.catalog, rowmap, database.schema, id, found.row, true);
    } else if (!found.found) {
      s = index_insert_row(store, rowmap, id, name, m.key, m.search_modes, m.note, created_at).status;
    } else {
      // An existing mark takes the new words and note; the time of making is handed over only for
      // a new row.
      s = index_update_row(store, rowmap, id, found.row, nullptr, nullptr, m.search_modes, m.note, page.data());
    }
    if (!s.ok()) return s;
  }
  return status_ok();
}

// Reads the marks of one table, or of all tables when the name is null. The count is the number of
// matches and not the number copied: with 5 marks and capacity 3, three are filled in and the
// count is 5. A null out therefore just counts, which index_marks_copy_table uses to size its
// array.
Status index_marks_read(Database& database, const char* table_name, IndexMark* out, uint32_t capacity,
                        uint32_t* count) {
  if (count != nullptr) *count = 0;
  char name[65] = {};
  if (table_name != nullptr) {
    const TableRecord* table = schema_table_by_name(database.schema, table_name);
    if (table == nullptr) return status_of(ErrorCode::table_not_found);
    marks::stored_name(*table, name);
  }
  Outcome<IndexesTable> indexes = existing_indexes(database);
  if (!indexes.status.ok()) return indexes.status;
  if (indexes.value.table_id == 0) return status_ok();
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(database);
  const TableRowMap& rowmap = *indexes.value.rowmap;
  const uint64_t n = rowmap_entry_count(rowmap);
  uint32_t found = 0;
  for (uint64_t r = 0; r < n; ++r) {
    Outcome<IndexMarkRow> mark = index_read_row(store, rowmap, indexes.value.table_id, r, page.data());
    if (!mark.status.ok()) return mark.status;
    if (!mark.value.present) continue;
    if (table_name != nullptr && std::strcmp(mark.value.table_name, name) != 0) continue;
    if (out != nullptr && found < capacity) {
      IndexMark& m = out[found];
      m = IndexMark{};
      // The copies take the size of the target fields, so the fields of IndexMarkRow must hold at
      // least as many bytes as those of IndexMark.
      std::memcpy(m.table_name, mark.value.table_name, sizeof m.table_name);
      std::memcpy(m.key, mark.value.key, sizeof m.key);
      std::memcpy(m.search_modes, mark.value.search_modes, sizeof m.search_modes);
      std::memcpy(m.note, mark.value.note, sizeof m.note);
    }
    ++found;
  }
  if (count != nullptr) *count = found;
  return status_ok();
}

// Gives the words of one mark as text. An empty buffer with an ok status means that there is no
// mark, no _indexes or no key; an unknown table is an error instead.
Status index_mark_modes_text(Database& database, const char* table_name, const char* key, char* buffer,
                             uint32_t capacity) {
  if (buffer == nullptr || capacity == 0 || table_name == nullptr || key == nullptr) {
    return status_of(ErrorCode::invalid_argument);
  }
  buffer[0] = '\0';
  const TableRecord* table = schema_table_by_name(database.schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  char name[65];
  marks::stored_name(*table, name);
  if (key[0] == '\0') return status_ok();
  Outcome<IndexesTable> indexes = existing_indexes(database);
  if (!indexes.status.ok()) return indexes.status;
  if (indexes.value.table_id == 0) return status_ok();
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(database);
  marks::MarkLookup found = marks::find_mark(store, *indexes.value.rowmap, indexes.value.table_id, name, key,
                                             page.data());
  // Covers a failed lookup and a missing mark alike; the buffer was emptied above, so the second
  // case returns ok with "".
  if (!found.status.ok() || !found.found) return found.status;
  Outcome<IndexMarkRow> mark = index_read_row(store, *indexes.value.rowmap, indexes.value.table_id, found.row,
                                              page.data());
  if (!mark.status.ok()) return mark.status;
  size_t n = std::strlen(mark.value.search_modes);
  // A longer text is cut without an error: with capacity 8, a text of 12 bytes keeps its first 7.
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(buffer, mark.value.search_modes, n);
  buffer[n] = '\0';
  return status_ok();
}

// Call it while the schema still holds the table. Once the name is gone from there, the lookup
// fails, and the routine returns ok without removing any mark.
Status index_marks_drop_table(Database& database, const char* table_name) {
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  const TableRecord* table = schema_table_by_name(database.schema, table_name);
  if (table == nullptr) return status_ok();
  char name[65];
  marks::stored_name(*table, name);
  Outcome<IndexesTable> indexes = existing_indexes(database);
  if (!indexes.status.ok() || indexes.value.table_id == 0) return indexes.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  return index_marks_delete_rows(database, indexes.value.table_id, *indexes.value.rowmap, name, page.data());
}

// Works from the two names alone and never looks either up in the schema, so it does not depend on
// whether the table has been renamed there yet.
Status index_marks_rename_table(Database& database, const char* old_name, const char* new_name) {
  if (old_name == nullptr || new_name == nullptr) return status_of(ErrorCode::invalid_argument);
  char from[65], to[65];
  stored_form(old_name, from);
  stored_form(new_name, to);
  // Marks under an empty table name could no longer be reached through any table.
  if (to[0] == '\0') return status_of(ErrorCode::invalid_argument);
  return rewrite_marks_of_table(database, from,
                                [&](const SystemTableStore& store, TableRowMap& rowmap, uint16_t id, uint64_t r,
                                    const IndexMarkRow&, uint8_t* page) {
                                  return index_update_row(store, rowmap, id, r, to, nullptr, nullptr, nullptr, page);
                                });
}

// The column's name is part of the key text, so each mark of the table has its key rewritten:
// renaming title to heading turns "exact(title)" into "exact(heading)", and a tuple changes only
// in the part that names the column.
Status index_marks_rename_column(Database& database, const char* table_name, const char* old_column,
                                 const char* new_column) {
  if (table_name == nullptr || old_column == nullptr || new_column == nullptr) {
    return status_of(ErrorCode::invalid_argument);
  }
  char table[65], to[65];
  stored_form(table_name, table);
  stored_form(new_column, to);
  return rewrite_marks_of_table(
      database, table,
      [&](const SystemTableStore& store, TableRowMap& rowmap, uint16_t id, uint64_t r, const IndexMarkRow& mark,
          uint8_t* page) {
        RenamedText renamed = rename_column_in_text(mark.key, static_cast<uint32_t>(std::strlen(mark.key)), old_column,
                                                    to);
        if (!renamed.status.ok()) return renamed.status;
        // No text with an ok status means the key does not name the column, and the row is left
        // alone.
        if (renamed.text == nullptr) return status_ok();
        Status s;
        // A longer column name can push a key over the limit: 255 bytes are still written, 256 are
        // refused. The refusal ends the loop, with the marks before it already renamed.
        if (renamed.length >= 256) {
          s = refuse(ErrorCode::malformed_input, "index: the renamed key is longer than 255 bytes");
        } else {
          s = index_update_row(store, rowmap, id, r, nullptr, renamed.text, nullptr, nullptr, page);
        }
        // The renamed text belongs to this lambda, so the status is held in s until the text is
        // freed on both paths.
        mem_free(renamed.text);
        return s;
      });
}

// A mark goes as a whole when its key names the column, even if it is a tuple with other columns:
// dropping name removes "city name" and does not shorten it to "city".
Status index_marks_drop_column(Database& database, const char* table_name, const char* column) {
  if (table_name == nullptr || column == nullptr) return status_of(ErrorCode::invalid_argument);
  char table[65];
  stored_form(table_name, table);
  return rewrite_marks_of_table(
      database, table,
      [&](const SystemTableStore&, TableRowMap& rowmap, uint16_t id, uint64_t r, const IndexMarkRow& mark, uint8_t*) {
        // The one word rule of renames tells whether the key names the column.
        RenamedText hit = rename_column_in_text(mark.key, static_cast<uint32_t>(std::strlen(mark.key)), column, column);
        if (!hit.status.ok()) return hit.status;
        if (hit.text == nullptr) return status_ok();
        // The text served only to show that the key names the column; it is freed before the
        // delete, so a failing delete cannot leak it.
        mem_free(hit.text);
        return delete_row(database.file, database.header, database.catalog, rowmap, database.schema, id, r, true);
      });
}

// Gives the target table the source's marks, with their words and notes. Both tables must be in
// the schema, so the copy has to be created there first.
Status index_marks_copy_table(Database& database, const char* source_table, const char* target_table) {
  if (source_table == nullptr || target_table == nullptr) return status_of(ErrorCode::invalid_argument);
  const TableRecord* target = schema_table_by_name(database.schema, target_table);
  if (schema_table_by_name(database.schema, source_table) == nullptr || target == nullptr) {
    return status_of(ErrorCode::table_not_found);
  }
  char to[65];
  marks::stored_name(*target, to);
  uint32_t count = 0;
  // The first read only counts and the second fills an array of that size. All source marks are in
  // memory before the first insert, so new rows in _indexes cannot disturb the reading.
  Status s = index_marks_read(database, source_table, nullptr, 0, &count);
  // Returning on a count of 0 also keeps a copy of an unmarked table from creating _indexes.
  if (!s.ok() || count == 0) return s;
  // The product is taken in 64 bits, so a large count cannot wrap it.
  auto* marks = static_cast<IndexMark*>(mem_alloc(uint64_t{count} * sizeof(IndexMark)));
  if (marks == nullptr) return status_of(ErrorCode::out_of_memory);
  struct Free {
    void* p;
    ~Free() { mem_free(p); }
  } free_marks{marks};
  uint32_t read = 0;
  s = index_marks_read(database, source_table, marks, count, &read);
  if (!s.ok()) return s;
  // The read reports matches and not entries filled, so the clamp keeps the loop inside the array.
  if (read > count) read = count;
  Outcome<IndexesTable> indexes = ensure_indexes_table(database);
  if (!indexes.status.ok()) return indexes.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(database);
  // One time of making serves all copied marks; the times of the source's marks are not read.
  const int64_t now = platform::wall_seconds();
  for (uint32_t i = 0; i < read; ++i) {
    marks::MarkLookup found = marks::find_mark(store, *indexes.value.rowmap, indexes.value.table_id, to, marks[i].key,
                                               page.data());
    if (!found.status.ok()) return found.status;
    // A key the target has already keeps its own words and note, so copying a second time adds
    // nothing.
    if (found.found) continue;
    s = index_insert_row(store, *indexes.value.rowmap, indexes.value.table_id, to, marks[i].key, marks[i].search_modes,
                         marks[i].note, now)
            .status;
    if (!s.ok()) return s;
  }
  return status_ok();
}

}  // namespace zeq
