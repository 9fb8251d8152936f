/*
 * Applies the closing parts of a create or extend statement to a table's records in the schema,
 * and stores formulas in _computed. The functions share no state beyond the database and the
 * payload: each finds the table again by name or id, and most return at once or leave fields alone
 * where the payload carries nothing for them. Where a list could be refused halfway, as with
 * notes, no-stats columns and formulas, the whole list is tested first and written second.
 * Computed columns are registered only after their formulas compile against the table as it then
 * stands, so the columns must already exist.
 */
#include "mutation/table_sections.h"

#include <cstdio>
#include <cstring>

#include "core/expr_node.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "mutation/computed_formula.h"
#include "mutation/index_marks.h"
#include "mutation/schema_notes.h"
#include "mutation/system_table_steps.h"
#include "mutation/unique_junctions.h"
#include "schema/schema.h"
#include "systables/computed_table.h"

namespace zeq {

namespace {

constexpr uint8_t kComputedFlag = 0x20;
constexpr uint8_t kNoStatsFlag = 0x40;
// Compared with the type in a ColumnDef, not with the type in a ColumnRecord: keeps_stats lets a
// record type of 12 through like its neighbours.
constexpr uint8_t kLinkTypeWord = 12;

// The pointer leads into the schema itself, so writing through it changes the table. A null name
// gives invalid_argument, an unknown one table_not_found.
Outcome<TableRecord*> named_table(Database& database, const char* table_name) {
  if (table_name == nullptr) return {status_of(ErrorCode::invalid_argument), nullptr};
  TableRecord* t = schema_table_by_name(database.schema, table_name);
  if (t == nullptr) return {status_of(ErrorCode::table_not_found), nullptr};
  return {status_ok(), t};
}

// Null when the table lacks the column. The callers differ on that: notes and decimals pass the
// definition over, the defrag key is refused.
ColumnRecord* column_named(TableRecord& table, const char* name) {
  ColumnLookup c = find_column_by_name(table, name);
  return c.found ? &table.columns[c.index] : nullptr;
}

// Tests the record's type code, 1 or 4 to 13, then rules out computed columns and id. A stored
// column of type 4 called price passes; one of type 2 does not, nor does id.
bool keeps_stats(const ColumnRecord& c) {
  const uint8_t t = c.type;
  const bool typed = t == 1 || (t >= 4 && t <= 13);
  return typed && (c.flags & kComputedFlag) == 0 && !fold_equal(c.name, fixed_field_length(c.name, 64), "id", 2);
}

}  // namespace

// The first definition called id with a nonzero start decides; without one the table keeps its
// counter.
Status apply_autoincrement_from(Database& database, uint16_t table_id, const DdlPayload& payload) {
  const ColumnDef* def = nullptr;
  for (uint16_t i = 0; i < payload.column_def_count && def == nullptr; ++i) {
    const ColumnDef& d = payload.columns[i];
    if (std::strcmp(d.name, "id") == 0 && d.autoincrement_from != 0) def = &d;
  }
  if (def == nullptr) return status_ok();
  TableRecord* t = schema_table_by_id(database.schema, table_id);
  if (t == nullptr) return status_of(ErrorCode::table_not_found);
  // A counter of 0 is read as 1, so a start of 1 is accepted on such a table.
  const uint64_t next = t->next_id == 0 ? 1 : t->next_id;
  // A start equal to the next id passes. With next_id 8, a start of 8 is taken, while 7 is refused
  // with a message that names 8.
  if (def->autoincrement_from < next) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "ids below %llu are given out already and an id is never given again: write [autoincrement from: "
                  "%llu] or more",
                  static_cast<unsigned long long>(next), static_cast<unsigned long long>(next));
    set_thread_last_error(ErrorCode::invalid_value, "%s", text);
    return status_of(ErrorCode::invalid_value);
  }
  t->next_id = def->autoincrement_from;
  return status_ok();
}

Status apply_column_notes(Database& database, const char* table_name, const DdlPayload& payload) {
  Outcome<TableRecord*> t = named_table(database, table_name);
  if (!t.status.ok()) return t.status;
  // Refused before anything changes, so no half of a statement's notes lands.
  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    const ColumnDef& d = payload.columns[i];
    if (note_has_control_bytes(d.tag, std::strlen(d.tag)) || note_has_control_bytes(d.note, std::strlen(d.note))) {
      return refuse_control_note();
    }
  }
  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    const ColumnDef& d = payload.columns[i];
    const size_t tag_length = std::strlen(d.tag);
    const size_t note_length = std::strlen(d.note);
    // An empty note with has_note set still goes on, because it erases the comment. An empty tag
    // has no such flag and leaves the old tag standing.
    if (tag_length == 0 && note_length == 0 && d.has_note == 0) continue;
    ColumnRecord* c = column_named(*t.value, d.name);
    if (c == nullptr) continue;
    if (tag_length > 0) {
      // Cleared first so that a shorter tag leaves no tail of the old one. A tag as long as the
      // field or longer fills it without a terminator, so readers need the field's size.
      std::memset(c->tag, 0, sizeof c->tag);
      std::memcpy(c->tag, d.tag, tag_length > sizeof c->tag ? sizeof c->tag : tag_length);
    }
    if (d.has_note != 0 || note_length > 0) {
      std::memset(c->comment, 0, sizeof c->comment);
      std::memcpy(c->comment, d.note, note_length > sizeof c->comment ? sizeof c->comment : note_length);
    }
  }
  return status_ok();
}

Status apply_column_decimals(Database& database, const char* table_name, const DdlPayload& payload) {
  Outcome<TableRecord*> t = named_table(database, table_name);
  if (!t.status.ok()) return t.status;
  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    const ColumnDef& d = payload.columns[i];
    // Zero decimals alone means the definition says nothing about them, and the column keeps its
    // setting. Zero is written only through decimals_none: decimals 2 stores 2, decimals_none 1
    // stores 0 whatever decimals holds.
    if (d.decimals == 0 && d.decimals_none != 1) continue;
    ColumnRecord* c = column_named(*t.value, d.name);
    if (c != nullptr) c->decimals = d.decimals_none == 1 ? 0 : d.decimals;
  }
  return status_ok();
}

Status apply_table_comment(Database& database, const char* table_name, const DdlPayload& payload) {
  Outcome<TableRecord*> t = named_table(database, table_name);
  if (!t.status.ok()) return t.status;
  const size_t n = std::strlen(payload.note);
  if (note_has_control_bytes(payload.note, n)) return refuse_control_note();
  // An empty note clears the comment. Whether the statement has a note at all is not asked here,
  // so the caller decides that before calling.
  std::memset(t.value->comment, 0, sizeof t.value->comment);
  std::memcpy(t.value->comment, payload.note, n > sizeof t.value->comment ? sizeof t.value->comment : n);
  return status_ok();
}

// Each section has its own has_ flag, and one that is absent leaves its setting as it was.
// Sections are written as they are reached, so a refusal in a later one leaves the earlier ones in
// the record.
Status apply_table_sections(Database& database, const char* table_name, const DdlPayload& payload) {
  Outcome<TableRecord*> t = named_table(database, table_name);
  if (!t.status.ok()) return t.status;
  const uint16_t table_id = t.value->id;
  if (payload.has_color) t.value->colour = payload.color;
  if (payload.has_defrag) {
    // An empty column name removes the defrag key, and the direction goes with it so that no
    // descending mark stays behind without a key.
    if (payload.defrag_column[0] == '\0') {
      std::memset(t.value->sort_column, 0, sizeof t.value->sort_column);
      t.value->sort_descending = 0;
    } else {
      // Tested before the name is written, so an unknown column does not replace the present key.
      if (column_named(*t.value, payload.defrag_column) == nullptr) return status_of(ErrorCode::column_not_found);
      Status s = normalize_table_name(t.value->sort_column, payload.defrag_column);
      if (!s.ok()) return s;
      s = schema_set_defrag_direction(&database.schema, table_name, payload.defrag_desc);
      if (!s.ok()) return s;
    }
  }
  if (payload.has_index) {
    Status s = index_marks_apply(database, table_name, payload, static_cast<uint8_t>(IndexMarkMode::replace));
    if (!s.ok()) return s;
  }
  if (payload.has_no_stats) {
    // Fetched again by id, because the index marks step has worked on the database since the
    // pointer at the top was taken.
    TableRecord* table = schema_table_by_id(database.schema, table_id);
    if (table == nullptr) return status_of(ErrorCode::table_not_found);
    const uint8_t count = payload.no_stats_count > 64 ? 64 : payload.no_stats_count;
    // The names are gathered as bits first and the flags written after the last name passes, so a
    // refused list changes no flag.
    uint64_t listed = 0;
    for (uint8_t i = 0; i < count; ++i) {
      ColumnLookup c = find_column_by_name(*table, payload.no_stats_columns[i]);
      if (!c.found) return status_of(ErrorCode::column_not_found);
      if (!keeps_stats(table->columns[c.index])) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "no-stats: '%s' keeps no statistics anyway (only a stored number, date, time, datetime, text or "
                      "geo-point column other than id has them)",
                      payload.no_stats_columns[i]);
        set_thread_last_error(ErrorCode::type_mismatch, "%s", text);
        return status_of(ErrorCode::type_mismatch);
      }
      // Bit n stands for the column at index n: listing the columns at 1 and 3 gives 2 | 8 = 10.
      listed |= uint64_t{1} << c.index;
    }
    // The list replaces the old setting instead of adding to it: a column left out loses the flag,
    // and an empty list clears it on the columns walked here.
    for (uint16_t c = 0; c < table->column_count && c < 64; ++c) {
      uint8_t& flags = table->columns[c].flags;
      flags = static_cast<uint8_t>((listed >> c) & 1 ? (flags | kNoStatsFlag) : (flags & ~kNoStatsFlag));
    }
  }
  return status_ok();
}

Status register_new_computed_columns(Database& database, const char* table_name, const DdlPayload& payload) {
  bool any = false;
  // Without a formula in the statement the function stops before create_computed_table is called.
  for (uint16_t i = 0; i < payload.column_def_count; ++i) any = any || payload.columns[i].formula.text != nullptr;
  if (!any) return status_ok();
  Outcome<TableRecord*> t = named_table(database, table_name);
  if (!t.status.ok()) return t.status;
  const uint16_t table_id = t.value->id;
  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    const ColumnDef& d = payload.columns[i];
    // Link definitions are passed over here and in the writing loop below; the two tests must stay
    // alike, or a formula could be stored without having been compiled.
    if (d.formula.text == nullptr || d.type == kLinkTypeWord) continue;
    const TableRecord* table = schema_table_by_id(database.schema, table_id);
    ColumnLookup c = find_column_by_name(*table, d.name);
    if (!c.found) return status_of(ErrorCode::column_not_found);
    Outcome<ExprNode*> tree = compile_computed_formula(*table, c.index, table->columns[c.index].type, d.formula.text,
                                                       d.formula.length);
    if (!tree.status.ok()) return tree.status;
    // The compile serves only as a test. What gets stored is the formula's text, so the tree is
    // freed straight away.
    free_expr_tree(tree.value);
  }
  // Reached only once each formula has compiled, so a bad one is refused before _computed is
  // touched.
  Outcome<uint16_t> computed = create_computed_table(database);
  if (!computed.status.ok()) return computed.status;
  Outcome<TableRowMap*> map = system_rowmap(database, computed.value);
  if (!map.status.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(database);
  for (uint16_t i = 0; i < payload.column_def_count; ++i) {
    const ColumnDef& d = payload.columns[i];
    if (d.formula.text == nullptr || d.type == kLinkTypeWord) continue;
    const TableRecord* table = schema_table_by_id(database.schema, table_id);
    ColumnLookup c = find_column_by_name(*table, d.name);
    if (!c.found) return status_of(ErrorCode::column_not_found);
    // The row takes the column's name from its record, not as the statement spells it. Table id
    // and this name form the key by which table/remove later reads and deletes the row.
    char name[65] = {};
    std::memcpy(name, table->columns[c.index].name, fixed_field_length(table->columns[c.index].name, 64));
    Status s = computed_write(store, *map.value, computed.value, table_id, name,
                              reinterpret_cast<const uint8_t*>(d.formula.text), d.formula.length, 0);
    if (!s.ok()) return s;
  }
  return status_ok();
}

// Does nothing unless has_unique is exactly 1. The row_check choice is the caller's and is handed
// on as it came.
Status apply_unique_section(Database& database, const char* table_name, const DdlPayload& payload, bool row_check) {
  if (payload.has_unique != 1) return status_ok();
  const char* names[16];
  const uint8_t count = payload.unique_count > 16 ? 16 : payload.unique_count;
  // Only pointers into the payload are gathered, no copies, so the payload must stay alive through
  // the call. At most 16 are passed on, the size of the array.
  for (uint8_t i = 0; i < count; ++i) names[i] = payload.unique_members[i];
  return set_unique_group(database, table_name, names, count, row_check, payload.unique_exact);
}

}  // namespace zeq
