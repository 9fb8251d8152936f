/*
 * Holds the column lists of the system tables and the definers that find such a table in a schema
 * or create it there. A definer looks the name up first: an existing table must pass a layout
 * check or is refused through older_layout, and a missing one is created from its list. Either way
 * success ends in with_rowmap, which pairs the table id with a new row map and tells whether the
 * table was created. Tables without links go through define_by_layout or the stricter
 * define_body_table. Tables with links need ids known only at run time, so registry_layout copies
 * their list with the targets filled in, in the form system_table_add_link takes. The lists are
 * constant; the caller's Schema is what changes.
 */
#include "systables/system_layouts.h"

#include <cstdio>
#include <cstring>

#include "core/text_fold.h"
#include "systables/system_cells.h"

namespace zeq {

namespace {

// These codes are compared with the types held in existing tables' column records, so changing a
// value here makes the layout checks below refuse tables that were made with the old one.
constexpr uint8_t kLink = 0, kNumber = 1, kBool = 3, kText16 = 4, kText32 = 5, kText128 = 6, kText1024 = 7,
                  kDatetime = 10, kDatetimeMs = 11, kBlob = 14;

// Column order is part of the contract: define_body_table expects exactly five columns, and
// define_routines_table passes 4 as the index of routine_body. kReports keeps the same shape for
// the same reason.
constexpr SystemColumnSpec kRoutines[] = {
    {"id", kNumber, 0, 0, 0, 0},     {"name", kText128, 0x06, 0, 0, 0},      {"kind", kText32, 0x02, 0, 0, 0},
    {"note", kText1024, 0, 0, 0, 0}, {"routine_body", kBlob, 0x0A, 0, 0, 0},
};
constexpr SystemColumnSpec kReports[] = {
    {"id", kNumber, 0, 0, 0, 0},     {"name", kText128, 0x06, 0, 0, 0},     {"title", kText128, 0, 0, 0, 0},
    {"note", kText1024, 0, 0, 0, 0}, {"report_body", kBlob, 0x0A, 0, 0, 0},
};
constexpr SystemColumnSpec kViews[] = {{"name", kText128, 0, 0, 0, 0},
                                       {"base_table", kText128, 0, 0, 0, 0},
                                       {"view_body", kBlob, 0x08, 0, 0, 0}};
constexpr SystemColumnSpec kQueries[] = {{"owner", kText128, 0, 0, 0, 0},
                                         {"label", kText128, 0, 0, 0, 0},
                                         {"created_at", kDatetime, 0, 0, 0, 0},
                                         {"last_run_at", kDatetime, 0, 0, 0, 0},
                                         {"query_body", kBlob, 0x08, 0, 0, 0}};
constexpr SystemColumnSpec kWorkspace[] = {{"tab_index", kNumber, 0, 0, 0, 0},
                                           {"tab_name", kText128, 0, 0, 0, 0},
                                           {"query_body", kBlob, 0x08, 0, 0, 0},
                                           {"updated_at", kDatetime, 0, 0, 0, 0}};
constexpr SystemColumnSpec kColors[] = {{"target", kText128, 0, 0, 0, 0},
                                        {"enabled", kBool, 0, 0, 0, 0},
                                        {"rule_body", kBlob, 0x08, 0, 0, 0}};
constexpr SystemColumnSpec kCaptions[] = {{"table_name", kText128, 0, 0, 0, 0},
                                          {"column_name", kText128, 0, 0, 0, 0},
                                          {"caption", kText128, 0, 0, 0, 0}};
constexpr SystemColumnSpec kComputed[] = {{"owner_table", kNumber, 0, 0, 0, 0},
                                          {"column_name", kText128, 0, 0, 0, 0},
                                          {"formula_body", kBlob, 0x08, 0, 0, 0},
                                          {"stored", kBool, 0, 0, 0, 0}};
// watches_layout tests columns 1, 2, 8 and 9 by position (name, base_table, created_by,
// event_types), so inserting or moving a column here means changing that check too.
constexpr SystemColumnSpec kWatches[] = {{"id", kNumber, 0, 0, 0, 0},          {"name", kText128, 0, 0, 0, 0},
                                         {"base_table", kText128, 0, 0, 0, 0}, {"condition", kText1024, 0, 0, 0, 0},
                                         {"columns", kText1024, 0, 0, 0, 0},   {"mass_limit", kNumber, 0, 0, 0, 0},
                                         {"note", kText1024, 0, 0, 0, 0},      {"created_at", kDatetime, 0, 0, 0, 0},
                                         {"created_by", kText128, 0, 0, 0, 0}, {"event_types", kText128, 0, 0, 0, 0}};
constexpr SystemColumnSpec kIndexes[] = {{"id", kNumber, 0, 0, 0, 0},     {"table_name", kText128, 0, 0, 0, 0},
                                         {"key", kText1024, 0, 0, 0, 0},  {"search_modes", kText128, 0, 0, 0, 0},
                                         {"note", kText1024, 0, 0, 0, 0}, {"created_at", kDatetime, 0, 0, 0, 0}};
constexpr SystemColumnSpec kExecKeys[] = {{"key", kText128, 0, 0, 0, 0},
                                          {"return_value", kNumber, 0, 0, 0, 0},
                                          {"created_at", kDatetime, 0, 0, 0, 0}};
constexpr SystemColumnSpec kHistory[] = {{"seq", kNumber, 0, 0, 0, 0},
                                         {"started_at", kDatetimeMs, 0, 0, 0, 0},
                                         {"finished_at", kDatetimeMs, 0, 0, 0, 0},
                                         {"task", kText32, 0, 0, 0, 0},
                                         {"actor", kText32, 0, 0, 0, 0},
                                         {"kind", kText16, 0, 0, 0, 0},
                                         {"target", kText32, 0, 0, 0, 0},
                                         {"summary", kText128, 0, 0, 0, 0},
                                         {"reason", kText32, 0, 0, 0, 0},
                                         {"statement", kText32, 0, 0, 0, 0},
                                         {"status", kText16, 0, 0, 0, 0}};
constexpr SystemColumnSpec kGroups[] = {{"name", kText128, 0, 0, 0, 0},
                                        {"can_create_table", kBool, 0, 0, 0, 0},
                                        {"created_at", kDatetime, 0, 0, 0, 0}};
// Link targets are filled in by registry_layout.
constexpr SystemColumnSpec kUsers[] = {{"name", kText128, 0, 0, 0, 0},
                                       {"is_root", kBool, 0, 0, 0, 0},
                                       {"disabled", kBool, 0, 0, 0, 0},
                                       {"created_at", kDatetime, 0, 0, 0, 0},
                                       {"group_link", kLink, 0, 0, 0, 0}};
// The link column stands first here and in kSignins and kGrants, but registry_layout finds it by
// its type, not by its position.
constexpr SystemColumnSpec kCredentials[] = {{"user_link", kLink, 0, 0, 1, 0},   {"method", kText32, 0, 0, 0, 0},
                                             {"material", kBlob, 0x08, 0, 0, 0}, {"label", kText128, 0, 0, 0, 0},
                                             {"disabled", kBool, 0, 0, 0, 0},    {"created_at", kDatetime, 0, 0, 0, 0}};
constexpr SystemColumnSpec kSignins[] = {
    {"user_link", kLink, 0, 0, 1, 0},        {"client_id", kText1024, 0, 0, 0, 0},
    {"client_name", kText128, 0, 0, 0, 0},   {"scope", kText128, 0, 0, 0, 0},
    {"resource", kText1024, 0, 0, 0, 0},     {"token_hash", kText128, 0, 0, 0, 0},
    {"previous_hash", kText128, 0, 0, 0, 0}, {"created_at", kDatetime, 0, 0, 0, 0},
    {"used_at", kDatetime, 0, 0, 0, 0},      {"expires_at", kDatetime, 0, 0, 0, 0},
    {"revoked", kBool, 0, 0, 0, 0},          {"why_revoked", kText128, 0, 0, 0, 0}};
constexpr SystemColumnSpec kGrants[] = {{"group_link", kLink, 0, 0, 1, 0},    {"database", kText128, 0, 0, 0, 0},
                                        {"table_name", kText128, 0, 0, 0, 0}, {"can_read", kBool, 0, 0, 0, 0},
                                        {"can_write", kBool, 0, 0, 0, 0},     {"can_schema", kBool, 0, 0, 0, 0},
                                        {"suspended", kBool, 0, 0, 0, 0},     {"why_suspended", kText128, 0, 0, 0, 0},
                                        {"created_at", kDatetime, 0, 0, 0, 0}};

// Deduces the length from the array itself, so a column added to a list is counted without a
// second edit. It takes only true arrays; a pointer does not compile.
template <size_t N>
constexpr uint16_t count_of(const SystemColumnSpec (&)[N]) {
  return static_cast<uint16_t>(N);
}

// Each row gives the name, id rule, columns, column count, tag column and tag. The last two are
// set together or both null, because create_system_table takes the length of the tag whenever a
// tag column is named. The tag column must match a column name in the same row's list. The lists
// with link columns are left out, since their targets are not constants; _groups has no link and
// so appears both here and in registry_layout.
constexpr SystemLayout kLayouts[] = {
    {"_routines", kIdRuleAuto, kRoutines, count_of(kRoutines), "routine_body", "text:routine"},
    {"_reports", kIdRuleAuto, kReports, count_of(kReports), "report_body", "text:report"},
    {"_views", kIdRuleNone, kViews, count_of(kViews), "view_body", "text:view"},
    {"_queries", kIdRuleNone, kQueries, count_of(kQueries), "query_body", "text:query"},
    {"_workspace", kIdRuleNone, kWorkspace, count_of(kWorkspace), "query_body", "text:query"},
    {"_colors", kIdRuleNone, kColors, count_of(kColors), "rule_body", "text:colors"},
    {"_captions", kIdRuleNone, kCaptions, count_of(kCaptions), nullptr, nullptr},
    {"_computed", kIdRuleNone, kComputed, count_of(kComputed), "formula_body", "text:formula"},
    {"_watches", kIdRuleAuto, kWatches, count_of(kWatches), nullptr, nullptr},
    {"_indexes", kIdRuleAuto, kIndexes, count_of(kIndexes), nullptr, nullptr},
    {"_exec_keys", kIdRuleNone, kExecKeys, count_of(kExecKeys), nullptr, nullptr},
    {"_history", kIdRuleNone, kHistory, count_of(kHistory), nullptr, nullptr},
    {"_groups", kIdRuleNone, kGroups, count_of(kGroups), nullptr, nullptr},
};

// Only the status is set; the id, the row map and the created flag stay as DefinedTable
// initialises them, so callers must look at the status first.
DefinedTable failed(Status status) {
  DefinedTable out;
  out.status = status;
  return out;
}

// The fresh row map every definer answers with its table id.
DefinedTable with_rowmap(uint16_t table_id, bool created) {
  DefinedTable out;
  out.table_id = table_id;
  out.created = created;
  out.status = new_table_rowmap(kRowMapDefaultRoom, &out.rowmap);
  return out;
}

// The field is cleared first so that a short tag leaves no bytes of an earlier one behind it. A
// longer tag is cut to the field's size, and one that fills the field has no terminating zero, so
// readers must bound their reads by that size.
void write_tag(ColumnRecord& column, const char* tag, size_t length) {
  std::memset(column.tag, 0, sizeof column.tag);
  std::memcpy(column.tag, tag, length < sizeof column.tag ? length : sizeof column.tag);
}

using LayoutCheck = bool (*)(const TableRecord& table);

// The count is tested before the array is indexed, so a table with too few columns answers false
// instead of being read past its end.
bool type_at(const TableRecord& t, uint16_t column, uint8_t type) {
  return column < t.column_count && t.columns[column].type == type;
}
// Fits the lists that open with two 128-tier texts: _views, _queries and _captions. Further
// columns are not looked at, so a table with more or fewer of them still passes.
bool first_two_text128(const TableRecord& t) {
  return t.column_count >= 2 && type_at(t, 0, kText128) && type_at(t, 1, kText128);
}
// For _workspace and _computed, whose first column is a number; that first type is not tested.
bool second_text128(const TableRecord& t) { return t.column_count >= 2 && type_at(t, 1, kText128); }
// Accepts an existing table whatever its columns are, so for _colors, _indexes, _exec_keys and
// _history the name alone decides and older_layout is never reached.
bool any_layout(const TableRecord&) { return true; }
// Two shapes pass: nine columns, ending at created_by, or ten and more with a 128-tier text at
// index 9, where kWatches has event_types. Code that reads event_types must therefore allow for a
// table without that column.
bool watches_layout(const TableRecord& t) {
  if (t.column_count < 9) return false;
  if (!type_at(t, 1, kText128) || !type_at(t, 2, kText128) || !type_at(t, 8, kText128)) return false;
  return t.column_count == 9 || type_at(t, 9, kText128);
}

// The name must match a row of kLayouts exactly, even when the table already exists; otherwise the
// answer is unsupported. The existing table's record is used only before anything is created, so
// the pointer from the lookup stays good while it is needed.
DefinedTable define_by_layout(Schema* schema, const char* name, LayoutCheck check) {
  if (schema == nullptr) return failed(status_of(ErrorCode::invalid_argument));
  const SystemLayout* layout = system_layout(name);
  if (layout == nullptr) return failed(status_of(ErrorCode::unsupported));
  TableLookup found = lookup_table_by_name(*schema, name);
  if (found.found) {
    // A refused table is left as it is: it is neither altered nor replaced.
    if (!check(*found.table)) return failed(older_layout(name));
    return with_rowmap(found.table->id, false);
  }
  Outcome<uint16_t> made = create_system_table(schema, *layout);
  if (!made.status.ok()) return failed(made.status);
  return with_rowmap(made.value, true);
}

}  // namespace

// Matches byte for byte with strcmp, while the schema lookup uses name_equal. The pointer answered
// refers to the constant kLayouts, so it stays valid for the whole run and is not the caller's to
// free.
const SystemLayout* system_layout(const char* name) {
  if (name == nullptr) return nullptr;
  for (const SystemLayout& layout : kLayouts) {
    if (std::strcmp(layout.name, name) == 0) return &layout;
  }
  return nullptr;
}

// The caller must pass a non-null name and room for the longest list, which is kSignins with 12
// columns. For example, "_grants" with groups_id 7 and users_id 9 copies 9 columns and points
// group_link at 7, while "_signins" points user_link at 9. An unknown name answers false and
// leaves both outputs untouched. The groups and users tables must have their ids before the lists
// that link to them are asked for.
bool registry_layout(const char* name, uint16_t groups_id, uint16_t users_id, SystemColumnSpec* columns,
                     uint16_t* column_count) {
  const SystemColumnSpec* from = nullptr;
  uint16_t n = 0;
  uint16_t target = 0;
  if (std::strcmp(name, "_groups") == 0) {
    from = kGroups, n = count_of(kGroups);
  } else if (std::strcmp(name, "_users") == 0) {
    from = kUsers, n = count_of(kUsers), target = groups_id;
  } else if (std::strcmp(name, "_credentials") == 0) {
    from = kCredentials, n = count_of(kCredentials), target = users_id;
  } else if (std::strcmp(name, "_signins") == 0) {
    from = kSignins, n = count_of(kSignins), target = users_id;
  } else if (std::strcmp(name, "_grants") == 0) {
    from = kGrants, n = count_of(kGrants), target = groups_id;
  } else {
    return false;
  }
  for (uint16_t i = 0; i < n; ++i) {
    columns[i] = from[i];
    // The constant lists hold 0 as a placeholder target, so the id is put into the caller's copy.
    // _groups has no link column, and its target of 0 is therefore never stored.
    if (columns[i].type == kLink) columns[i].link_target = target;
  }
  *column_count = n;
  return true;
}

// Creates without looking for an existing table of the name; define_by_layout does that first. A
// layout without a tag column is finished once create_table succeeds.
Outcome<uint16_t> create_system_table(Schema* schema, const SystemLayout& layout) {
  Outcome<uint16_t> made = create_table(schema, layout.name, kTableKindSystem, layout.id_rule, layout.columns,
                                        layout.column_count);
  if (!made.status.ok() || layout.tag_column == nullptr) return made;
  // create_table answers only an id, so the record has to be fetched from the schema before the
  // tag can be written into its column.
  TableRecord* table = schema_table_by_id(*schema, made.value);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  ColumnLookup column = find_column_by_name(*table, layout.tag_column);
  if (column.found) write_tag(table->columns[column.index], layout.tag, std::strlen(layout.tag));
  return made;
}

// Takes exactly five specs: the count is fixed both in the check and in the creation, so a shorter
// array would be read past its end. Unlike define_by_layout, it compares the kind, id rule, column
// names, types and flags of an existing table. The tag of an existing table is neither compared
// nor rewritten.
DefinedTable define_body_table(Schema* schema, const char* name, const SystemColumnSpec* specs, uint16_t body_column,
                               const char* tag, uint32_t tag_length) {
  if (schema == nullptr || name == nullptr || name[0] == '\0' || specs == nullptr) {
    return failed(status_of(ErrorCode::invalid_argument));
  }
  TableLookup found = lookup_table_by_name(*schema, name);
  if (found.found) {
    const TableRecord& t = *found.table;
    // The column count is part of this first test because the loop below indexes five columns and
    // runs only while ok holds.
    bool ok = t.kind == kTableKindSystem && t.id_rule == kIdRuleAuto && t.column_count == 5;
    for (uint16_t i = 0; ok && i < 5; ++i) {
      const ColumnRecord& c = t.columns[i];
      // Flags beyond the wanted ones are tolerated: if the spec asks for 0x06, a stored 0x07
      // passes, since 0x07 & 0x06 is 0x06, but a stored 0x02 fails.
      ok = name_equal(c.name, specs[i].name) && c.type == specs[i].type && (c.flags & specs[i].flags) == specs[i].flags;
    }
    if (!ok) return failed(older_layout(name));
    return with_rowmap(t.id, false);
  }
  Outcome<uint16_t> made = create_table(schema, name, kTableKindSystem, kIdRuleAuto, specs, 5);
  if (!made.status.ok()) return failed(made.status);
  TableRecord* table = schema_table_by_id(*schema, made.value);
  if (table == nullptr || body_column >= table->column_count) return failed(status_of(ErrorCode::table_not_found));
  write_tag(table->columns[body_column], tag, tag_length);
  return with_rowmap(made.value, true);
}

DefinedTable define_routines_table(Schema* schema) {
  // The index, tag and tag length repeat the _routines row of kLayouts by hand, so the two must be
  // changed together; 12 is the length of "text:routine" without its terminating zero.
  return define_body_table(schema, "_routines", kRoutines, 4, "text:routine", 12);
}
DefinedTable define_reports_table(Schema* schema) {
  return define_body_table(schema, "_reports", kReports, 4, "text:report", 11);
}
DefinedTable define_views_table(Schema* schema) { return define_by_layout(schema, "_views", first_two_text128); }
DefinedTable define_queries_table(Schema* schema) { return define_by_layout(schema, "_queries", first_two_text128); }
DefinedTable define_workspace_table(Schema* schema) { return define_by_layout(schema, "_workspace", second_text128); }
DefinedTable define_colors_table(Schema* schema) { return define_by_layout(schema, "_colors", any_layout); }
DefinedTable define_captions_table(Schema* schema) { return define_by_layout(schema, "_captions", first_two_text128); }
DefinedTable define_computed_table(Schema* schema) { return define_by_layout(schema, "_computed", second_text128); }
DefinedTable define_watches_table(Schema* schema) { return define_by_layout(schema, "_watches", watches_layout); }
DefinedTable define_indexes_table(Schema* schema) { return define_by_layout(schema, "_indexes", any_layout); }
DefinedTable define_exec_keys_table(Schema* schema) { return define_by_layout(schema, "_exec_keys", any_layout); }
DefinedTable define_history_table(Schema* schema) { return define_by_layout(schema, "_history", any_layout); }

// An existing table must have the same number of columns with the same types in the same order;
// names, flags and link targets are not compared. A null column list is accepted only with a count
// of 0, when neither loop runs.
DefinedTable system_table_add_link(Schema* schema, const char* name, uint16_t column_count,
                                   const SystemColumnSpec* columns) {
  if (schema == nullptr || name == nullptr || (column_count > 0 && columns == nullptr)) {
    return failed(status_of(ErrorCode::invalid_argument));
  }
  TableLookup found = lookup_table_by_name(*schema, name);
  if (found.found) {
    const TableRecord& t = *found.table;
    bool ok = t.column_count == column_count;
    for (uint16_t i = 0; ok && i < column_count; ++i) ok = t.columns[i].type == columns[i].type;
    if (!ok) return failed(older_layout(name));
    return with_rowmap(t.id, false);
  }
  Outcome<uint16_t> made = create_table(schema, name, kTableKindSystem, kIdRuleNone, columns, column_count);
  if (!made.status.ok()) return failed(made.status);
  // Each link column gets a junction table of its own, which needs the new table's id and so can
  // only follow its creation. An existing table returned earlier, so this step is not repeated for
  // it.
  for (uint16_t i = 0; i < column_count; ++i) {
    if (columns[i].type != kLink) continue;
    char junction[32];
    // Table id and column index together keep the names apart: table 12 with a link in column 0
    // gives "_jct_12_0". The longest possible name, "_jct_65535_65535", has 16 characters and fits
    // the buffer.
    std::snprintf(junction, sizeof junction, "_jct_%u_%u", unsigned{made.value}, unsigned{i});
    Outcome<uint16_t> added = schema_add_junction_table(schema, made.value, i, junction);
    if (!added.status.ok()) return failed(added.status);
  }
  return with_rowmap(made.value, true);
}

}  // namespace zeq
