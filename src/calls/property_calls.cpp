/*
 * Sets descriptive properties of tables, columns, categories and the file, and the id rule of a
 * table. The schema setters check their plain arguments, then hand run_schema_op a callback that
 * finds the record and changes it; column_property and table_property hold the shared lookup by
 * name. The file comment and the application id skip that path and are stored straight into the
 * header, so they refuse a read-only handle themselves. set_id_mode_impl also keeps the handle's
 * list of staged tables, which it updates only after the schema operation has succeeded.
 */
#include "calls/property_calls.h"

#include <cstring>
#include <string_view>

#include "database/system_tables.h"
#include "calls/schema_calls.h"
#include "handle/handle_lock.h"
#include "storage/file_header.h"
#include "table/id_rules.h"

namespace zeq {
namespace {

constexpr const char* kReadOnlyHeaderText =
    "handle is read-only (zeq_open_readonly): mutations are rejected; open the database with zeq_open to write";
constexpr const char* kRuleNeededText =
    "a table with an id column has a rule: ZEQ_ID_AUTO (the engine numbers the rows) or ZEQ_ID_MANUAL (the writer "
    "gives every id); a table without an id column has none";
constexpr const char* kStagingFullText =
    "too many tables in the import's staging state at once (16): settle some first";
constexpr size_t kTagBytes = 16;
constexpr size_t kCommentBytes = 256;

Status fail(ErrorCode code) { return status_of(code); }

// Accepts up to 16 letters, digits, underscores and colons, the empty tag included. The length is
// measured to 17 bytes at most, so an overlong text is refused without reading on: "unit:kg_2"
// passes, "unit-kg" fails at the hyphen.
bool tag_ok(const char* tag) {
  const size_t n = strnlen(tag, kTagBytes + 1);
  if (n > kTagBytes) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = tag[i];
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word && c != ':') return false;
  }
  return true;
}

// Measured no further than one byte past the field.
bool comment_fits(const char* comment) { return comment == nullptr || strnlen(comment, kCommentBytes + 1) <= 256; }

// The field cleared, then the text copied (no terminator when it fills it).
template <size_t N>
void put_field(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, N));
}

bool category_id_ok(int32_t id) { return id >= 1 && id <= 32; }

Status refuse_read_only(DatabaseHandle& h) {
  store_error(&h, ErrorCode::read_only, "%s", kReadOnlyHeaderText);
  return fail(ErrorCode::read_only);
}

// Finds the column and lets change edit its record in place. The names are looked up inside the
// callback, in the schema of the handle it is given, and the result of change is not looked at, so
// a check that could refuse must be made before the call.
template <class Change>
Status column_property(DatabaseHandle& h, const char* table_name, const char* column, Change change) {
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        TableRecord* table = schema_table_by_name(handle.database.schema, table_name);
        if (table == nullptr) return fail(ErrorCode::table_not_found);
        const ColumnLookup found = find_column_by_name(*table, column);
        if (!found.found) return fail(ErrorCode::column_not_found);
        change(table->columns[found.index]);
        return status_ok();
      },
      false);
}

// As column_property for a table, but change gets the schema too and answers a status, so it can
// still refuse after the table is found. A null name is caught here, which is why the callers do
// not test it.
template <class Change>
Status table_property(DatabaseHandle& h, const char* table_name, Change change) {
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        if (table_name == nullptr) return fail(ErrorCode::invalid_argument);
        TableRecord* table = schema_table_by_name(handle.database.schema, table_name);
        if (table == nullptr) return fail(ErrorCode::table_not_found);
        return change(handle.database.schema, *table);
      },
      false);
}

// Keeps the staging list in step with one table's state: adding a listed table or removing an
// unlisted one changes nothing. The list has no order; removal moves the last entry into the gap,
// so 4, 7, 9 without 4 becomes 9, 7 with the count at 2.
void update_id_staging(DatabaseHandle& h, uint16_t table_id, bool staged) {
  uint32_t at = h.write.id_staging_count;
  for (uint32_t i = 0; i < h.write.id_staging_count; ++i) {
    if (h.write.id_staging[i] == table_id) at = i;
  }
  const bool listed = at < h.write.id_staging_count;
  if (staged && !listed && h.write.id_staging_count < kIdStagingTables) {
    h.write.id_staging[h.write.id_staging_count++] = table_id;
  } else if (!staged && listed) {
    h.write.id_staging[at] = h.write.id_staging[--h.write.id_staging_count];
  }
}

}  // namespace

Status set_column_tag_impl(DatabaseHandle& h, const char* table, const char* column, const char* tag) {
  // A null tag skips the check and clears the field.
  if (tag != nullptr && !tag_ok(tag)) return fail(ErrorCode::invalid_argument);
  if (table == nullptr || column == nullptr) return fail(ErrorCode::invalid_argument);
  return column_property(h, table, column, [&](ColumnRecord& c) { put_field(c.tag, tag); });
}

Status set_table_comment_call(DatabaseHandle& h, const char* table, const char* comment) {
  if (!comment_fits(comment)) return fail(ErrorCode::invalid_argument);
  return table_property(h, table, [&](Schema&, TableRecord& t) {
    put_field(t.comment, comment);
    return status_ok();
  });
}

Status set_column_comment_call(DatabaseHandle& h, const char* table, const char* column, const char* comment) {
  if (table == nullptr || column == nullptr || !comment_fits(comment)) return fail(ErrorCode::invalid_argument);
  return column_property(h, table, column, [&](ColumnRecord& c) { put_field(c.comment, comment); });
}

Status set_table_color_call(DatabaseHandle& h, const char* table, uint32_t color) {
  if (color > 4) return fail(ErrorCode::invalid_argument);
  return table_property(h, table, [&](Schema&, TableRecord& t) {
    t.colour = static_cast<uint8_t>(color);
    return status_ok();
  });
}

Outcome<uint8_t> add_category_call(DatabaseHandle& h, const char* name) {
  if (name == nullptr) return {fail(ErrorCode::invalid_argument), 0};
  // Filled from inside the callback; a failed operation answers id 0, whatever the callback had
  // put here.
  uint8_t id = 0;
  Status s = run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        Outcome<uint8_t> added = schema_add_category(&handle.database.schema, name, std::strlen(name));
        id = added.value;
        return added.status;
      },
      false);
  return {s, s.ok() ? id : uint8_t{0}};
}

Status rename_category_call(DatabaseHandle& h, int32_t id, const char* name) {
  if (name == nullptr) return fail(ErrorCode::invalid_argument);
  // An id outside 1 to 32 cannot name a category, so it answers not_found; the range also keeps
  // the cast to uint8_t below free of loss.
  if (!category_id_ok(id)) return fail(ErrorCode::not_found);
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) {
        return schema_rename_category(&handle.database.schema, static_cast<uint8_t>(id), name, std::strlen(name));
      },
      false);
}

Status delete_category_call(DatabaseHandle& h, int32_t id) {
  if (!category_id_ok(id)) return fail(ErrorCode::not_found);
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) { return schema_delete_category(&handle.database.schema, static_cast<uint8_t>(id)); },
      false);
}

Status set_category_sort_order_call(DatabaseHandle& h, int32_t id, uint32_t order) {
  // The limit keeps the order within its 16-bit field: 65536 would be stored as 0.
  if (!category_id_ok(id) || order > 65535) return fail(ErrorCode::invalid_argument);
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        CategoryRecord* category = schema_find_category(handle.database.schema, static_cast<uint8_t>(id));
        if (category == nullptr) return fail(ErrorCode::not_found);
        category->sort_order = static_cast<uint16_t>(order);
        return status_ok();
      },
      false);
}

Status set_table_category_call(DatabaseHandle& h, const char* table, uint32_t id) {
  // Id 0 takes the table out of its category and so needs no lookup; 1 to 32 must name an existing
  // one.
  if (id > 32) return fail(ErrorCode::invalid_argument);
  return table_property(h, table, [&](Schema& schema, TableRecord& t) -> Status {
    if (t.kind != kTableKindOrdinary) return fail(ErrorCode::invalid_argument);
    if (id != 0 && schema_find_category(schema, static_cast<uint8_t>(id)) == nullptr) {
      return fail(ErrorCode::not_found);
    }
    t.category = static_cast<uint8_t>(id);
    return status_ok();
  });
}

Status set_file_comment_call(DatabaseHandle& h, const char* comment) {
  if (h.read_only != 0) return refuse_read_only(h);
  // Reading stops at 65 bytes, enough to tell a text of 64, which fits, from a longer one. A null
  // comment stores an empty text.
  const std::string_view text = comment != nullptr ? std::string_view(comment, strnlen(comment, 65)) : "";
  if (text.size() > 64) return fail(ErrorCode::invalid_argument);
  return store_file_comment(h.database.file, h.database.header, text);
}

Status set_application_id_call(DatabaseHandle& h, uint32_t id, uint32_t value) {
  if (h.read_only != 0) return refuse_read_only(h);
  if (pass_write_gate(&h) == GateResult::refused) {
    return fail(h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::internal_error);
  }
  return store_application_id(h.database.file, h.database.header, id, value);
}

Status set_id_mode_impl(DatabaseHandle& h, const char* table_name, uint32_t rule, uint32_t flags) {
  if (rule >= 3) return fail(ErrorCode::invalid_argument);
  const bool staging = (flags & kIdModeStaging) != 0;
  bool staged = false;
  uint16_t table_id = 0;
  Status s = run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        if (table_name == nullptr) return fail(ErrorCode::invalid_argument);
        Database& db = handle.database;
        TableRecord* table = schema_table_by_name(db.schema, table_name);
        if (table == nullptr) return fail(ErrorCode::table_not_found);
        table_id = table->id;
        const bool has_id = find_id_column(db.schema, table_id).found;
        if (!has_id && rule != kIdRuleNone) return fail(ErrorCode::column_not_found);
        if (has_id && rule == kIdRuleNone && !staging) {
          set_thread_last_error(ErrorCode::invalid_argument, "%s", kRuleNeededText);
          return fail(ErrorCode::invalid_argument);
        }
        // True just for an id column left without a rule, which the test above lets through only
        // with the staging flag.
        staged = has_id && rule == kIdRuleNone;
        Outcome<TableRowMap*> map = database_rowmap(db, table_id);
        if (!map.status.ok() || map.value == nullptr) return fail(ErrorCode::out_of_memory);
        // A table already on the list takes no new place, so a full list refuses only one not yet
        // on it. The test comes before the rule is written because update_id_staging adds nothing
        // to a full list.
        if (staging && has_id && handle.write.id_staging_count >= kIdStagingTables) {
          bool listed = false;
          for (uint32_t i = 0; i < handle.write.id_staging_count; ++i)
            listed = listed || handle.write.id_staging[i] == table_id;
          if (!listed) {
            set_thread_last_error(ErrorCode::too_large, "%s", kStagingFullText);
            return fail(ErrorCode::too_large);
          }
        }
        if (rule == kIdRuleNone) {
          // Looked up again by id, so that the write does not rest on the pointer taken before the
          // row map call.
          table = schema_table_by_id(db.schema, table_id);
          if (table == nullptr) return fail(ErrorCode::table_not_found);
          table->id_rule = kIdRuleNone;
          return status_ok();
        }
        // Distinct ids that all rose past next_id leave it where it is.
        if (rule == kIdRuleManual && (flags & kIdModeIdsAscending) != 0 && has_id) {
          table = schema_table_by_id(db.schema, table_id);
          if (table == nullptr) return fail(ErrorCode::table_not_found);
          table->id_rule = kIdRuleManual;
          return status_ok();
        }
        // Reached for the automatic rule, and for the manual one when the ids were not vouched
        // for; the table has an id column by now.
        return set_table_id_mode(db.file, db.header, db.catalog, db.schema, *map.value, table_id,
                                 static_cast<uint8_t>(rule));
      },
      false);
  // A failed operation leaves the list as it was. On success a staged table is listed, and one
  // that now has its rule is dropped.
  if (s.ok()) update_id_staging(h, table_id, staged);
  return s;
}

}  // namespace zeq
