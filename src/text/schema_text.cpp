#include "text/schema_text.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "mutation/grants_upkeep.h"
#include "mutation/index_marks.h"
#include "storage/page_codec.h"
#include "systables/colors_captions.h"
#include "systables/computed_table.h"
#include "systables/system_cells.h"

namespace zeq {

namespace {

constexpr const char* kTypeWords[] = {"link ",         "number",        "big_number",   "bool",      "text",
                                      "text",          "text",          "text",         "date",      "time",
                                      "datetime",      "datetime/ms",   "datetime/ns",  "geo-point", "blob",
                                      "vector_f16_4k", "vector_f32_2k", "vector_f32_4k"};

// A fixed field as a NUL-ended text.
template <size_t N>
void field_text(const char (&field)[N], char* out) {
  const size_t n = field_length(field, N);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

void append_field(BoundedText* out, const char* field, size_t size) {
  bounded_append(out, field, field_length(field, size));
}

void append_escaped_field(BoundedText* out, const char* field, size_t size) {
  bounded_append_escaped(out, field, field_length(field, size));
}

bool is_link(const ColumnRecord& column) { return column.type == 0; }
bool is_self_link(const TableRecord& table, const ColumnRecord& column) {
  return is_link(column) && column.link_target == table.id;
}

const TableRecord* find_table(Database& database, const char* name) {
  if (name == nullptr) return nullptr;
  const TableLookup found = lookup_table_by_name(database.schema, name);
  return found.status.ok() && found.found ? found.table : nullptr;
}

TableRowMap* cached_rowmap(Database& database, uint16_t table_id) {
  return find_cached_rowmap(database.rowmaps, table_id);
}

// The formulas of a table's computed columns, read from _computed when its
// row map is already cached; any gap leaves a formula empty.
struct FormulaSource {
  Database& database;
  uint16_t computed_id = 0;
  TableRowMap* rowmap = nullptr;
  uint8_t* scratch = nullptr;

  FormulaSource(Database& d, const TableRecord& table) : database(d) {
    bool any = false;
    for (uint16_t c = 0; c < table.column_count; ++c) any = any || (table.columns[c].flags & kColumnFlagComputed) != 0;
    if (!any) return;
    const TableRecord* computed = find_table(d, "_computed");
    if (computed == nullptr) return;
    rowmap = cached_rowmap(d, computed->id);
    if (rowmap == nullptr) return;
    computed_id = computed->id;
    scratch = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  }
  ~FormulaSource() { mem_free(scratch); }
  FormulaSource(const FormulaSource&) = delete;
  FormulaSource& operator=(const FormulaSource&) = delete;

  // The formula stays valid until the next call.
  void read(const TableRecord& table, const ColumnRecord& column, const char** formula, size_t* length) {
    *formula = nullptr;
    *length = 0;
    if ((column.flags & kColumnFlagComputed) == 0 || scratch == nullptr) return;
    char name[65];
    field_text(column.name, name);
    const ComputedRead r = computed_read(system_store(database), *rowmap, computed_id, table.id, name, scratch);
    if (!r.status.ok() || !r.found || r.formula == nullptr) return;
    *formula = reinterpret_cast<const char*>(r.formula);
    *length = r.formula_length;
  }
};

// The index marks of a table, read whole; none when anything fails.
struct MarkList {
  IndexMark* items = nullptr;
  uint32_t count = 0;
  // One read of _indexes for a table of at most 16 marks; a second, with
  // room for all, for a table with more.
  MarkList(Database& database, const TableRecord& table) {
    char name[65];
    field_text(table.name, name);
    uint32_t room = 16;
    for (int pass = 0; pass < 2; ++pass) {
      mem_free(items);
      items = static_cast<IndexMark*>(mem_alloc(uint64_t{room} * sizeof(IndexMark)));
      if (items == nullptr) return;
      uint32_t total = 0;
      if (!index_marks_read(database, name, items, room, &total).ok()) return;
      if (total <= room) {
        count = total;
        return;
      }
      room = total;
    }
  }
  ~MarkList() { mem_free(items); }
  MarkList(const MarkList&) = delete;
  MarkList& operator=(const MarkList&) = delete;
};

void append_index_section(BoundedText* out, Database& database, const TableRecord& table) {
  MarkList marks(database, table);
  if (marks.count == 0) return;
  bool notes = false;
  for (uint32_t i = 0; i < marks.count; ++i) notes = notes || marks.items[i].note[0] != '\0';
  if (!notes) {
    bounded_append(out, "  index [");
    for (uint32_t i = 0; i < marks.count; ++i) {
      if (i > 0) bounded_append(out, " ");
      render_bracketed_key(out, marks.items[i].key);
      bounded_append(out, ": ");
      append_field(out, marks.items[i].search_modes, sizeof marks.items[i].search_modes);
    }
    bounded_append(out, "]\n");
    return;
  }
  bounded_append(out, "  index [\n");
  for (uint32_t i = 0; i < marks.count; ++i) {
    const IndexMark& mark = marks.items[i];
    bounded_append(out, "    ");
    render_bracketed_key(out, mark.key);
    bounded_append(out, ": ");
    append_field(out, mark.search_modes, sizeof mark.search_modes);
    if (mark.note[0] != '\0') {
      bounded_append(out, " ; ");
      append_escaped_field(out, mark.note, sizeof mark.note);
    }
    bounded_append(out, "\n");
  }
  bounded_append(out, "  ]\n");
}

void append_sections(BoundedText* out, Database& database, const TableRecord& table) {
  if (table.unique_group != 0) {
    bounded_append(out, "  unique [");
    bool first = true;
    for (uint16_t k = 0; k < table.column_count && k < 64; ++k) {
      if ((table.unique_group & (uint64_t{1} << k)) == 0) continue;
      if (!first) bounded_append(out, " ");
      first = false;
      const ColumnRecord& column = table.columns[k];
      const bool exact = (column.flags & kColumnFlagExact) != 0;
      if (exact) bounded_append(out, "exact(");
      append_field(out, column.name, sizeof column.name);
      if (exact) bounded_append(out, ")");
    }
    bounded_append(out, "]\n");
  }
  if (table.colour != 0) {
    static const char* kColours[] = {"none", "red", "green", "blue", "yellow"};
    bounded_append(out, "  color [");
    bounded_append(out, table.colour <= 4 ? kColours[table.colour] : "none");
    bounded_append(out, "]\n");
  }
  if (table.sort_column[0] != '\0') {
    bounded_append(out, "  defrag [");
    append_field(out, table.sort_column, sizeof table.sort_column);
    bounded_append(out, table.sort_descending != 0 ? " desc" : " asc");
    bounded_append(out, "]\n");
  }
  append_index_section(out, database, table);
  bool any = false;
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    if ((column.flags & kColumnFlagNoStats) == 0) continue;
    bounded_append(out, any ? " " : "  no-stats [");
    any = true;
    append_field(out, column.name, sizeof column.name);
  }
  if (any) bounded_append(out, "]\n");
}

void append_comment(BoundedText* out, const char* field, size_t size) {
  if (field[0] == '\0') return;
  bounded_append(out, " ; ");
  append_escaped_field(out, field, size);
}

// A name the caller writes in place of the table's own (a copy's, a host's
// override) goes into statement text: only a plain name of 1 to 64 letters,
// digits, "_" and "-" is taken, so that no override can add to the text.
bool plain_name(const char* name) {
  size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const char c = name[n];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok || n >= 64) return false;
  }
  return n > 0;
}

}  // namespace

const char* schema_type_word(uint8_t type) {
  return type < sizeof(kTypeWords) / sizeof(kTypeWords[0]) ? kTypeWords[type] : nullptr;
}

void render_bracketed_key(BoundedText* out, const char* text) {
  const bool bracket = std::strchr(text, ' ') != nullptr;
  if (bracket) bounded_append(out, "[");
  bounded_append(out, text);
  if (bracket) bounded_append(out, "]");
}

void render_column_text(BoundedText* out, const Schema& schema, const TableRecord& table, const ColumnRecord& column,
                        const char* formula, size_t formula_length, const char* self_name, uint64_t autoinc_start) {
  append_field(out, column.name, sizeof column.name);
  bounded_append(out, ": ");
  const char* word = schema_type_word(column.type);
  // A schema never holds a code above 17 (adding a column refuses it); the
  // word is left empty rather than guessed.
  bounded_append(out, word == nullptr ? "" : word);
  if (is_link(column)) {
    if (self_name != nullptr && column.link_target == table.id) {
      bounded_append(out, self_name);
    } else {
      const TableRecord* target = schema_table_by_id(schema, column.link_target);
      if (target != nullptr) append_field(out, target->name, sizeof target->name);
    }
  }
  if ((column.flags & kColumnFlagComputed) != 0) {
    bounded_append(out, " computed [");
    if (formula != nullptr) bounded_append(out, formula, formula_length);
    bounded_append(out, "]");
  }
  const bool required = (column.flags & kColumnFlagRequired) != 0;
  const bool unique = (column.flags & kColumnFlagUnique) != 0;
  const bool autoincrement = table.id_rule == kIdRuleAuto && name_equal(column.name, "id");
  const bool max_links = is_link(column) && column.max_links != 0;
  const bool decimals = column.type == 1 && column.decimals >= 1 && column.decimals <= 17;
  if (required || unique || autoincrement || max_links || decimals) {
    bounded_append(out, " [");
    bool first = true;
    auto option = [&](const char* text) {
      if (!first) bounded_append(out, " ");
      first = false;
      bounded_append(out, text);
    };
    if (required) option("required");
    if (unique) option("unique");
    if (autoincrement) {
      option("autoincrement");
      if (autoinc_start != 0) {
        bounded_append(out, " from: ");
        bounded_append_u64(out, autoinc_start);
      }
    }
    char text[32];
    if (max_links) {
      std::snprintf(text, sizeof text, "max-links: %u", static_cast<unsigned>(column.max_links));
      option(text);
    }
    if (decimals) {
      std::snprintf(text, sizeof text, "decimals: %d", column.decimals - 1);
      option(text);
    }
    bounded_append(out, "]");
  }
  if (column.tag[0] != '\0') {
    bounded_append(out, " #");
    append_escaped_field(out, column.tag, sizeof column.tag);
  }
}

uint32_t render_table_create(Database& database, const char* table_name, char* buffer, uint32_t capacity,
                             const char* new_name, bool with_links, bool with_self_links, uint64_t autoinc_start) {
  const TableRecord* found = find_table(database, table_name);
  if (found == nullptr || found->kind != kTableKindOrdinary || buffer == nullptr) return 0;
  if (new_name != nullptr && !plain_name(new_name)) return 0;
  // The record is copied: reading _computed and _indexes does not change the
  // schema, but the copy keeps the renderer from leaning on that.
  const TableRecord table = *found;
  BoundedText out{buffer, capacity, 0};
  bounded_append(&out, "table/create ");
  if (new_name != nullptr) {
    bounded_append(&out, new_name);
  } else {
    append_field(&out, table.name, sizeof table.name);
  }
  bounded_append(&out, " [");
  append_comment(&out, table.comment, sizeof table.comment);
  bounded_append(&out, "\n");
  FormulaSource formulas(database, table);
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    if (is_link(column) && !with_links) continue;
    if (is_self_link(table, column) && !with_self_links) continue;
    const char* formula = nullptr;
    size_t formula_length = 0;
    formulas.read(table, column, &formula, &formula_length);
    bounded_append(&out, "  ");
    render_column_text(&out, database.schema, table, column, formula, formula_length, new_name, autoinc_start);
    append_comment(&out, column.comment, sizeof column.comment);
    bounded_append(&out, "\n");
  }
  append_sections(&out, database, table);
  bounded_append(&out, "]\n");
  return out.position;
}

uint32_t render_table_extend(Database& database, const char* table_name, char* buffer, uint32_t capacity,
                             const char* write_name, bool self_links_only) {
  if (write_name == nullptr || buffer == nullptr || !plain_name(write_name)) return 0;
  const TableRecord* found = find_table(database, table_name);
  if (found == nullptr) return 0;
  const TableRecord& table = *found;
  BoundedText out{buffer, capacity, 0};
  bool any = false;
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    if (!is_link(column) || (self_links_only && !is_self_link(table, column))) continue;
    if (!any) {
      bounded_append(&out, "table/extend ");
      bounded_append(&out, write_name);
      bounded_append(&out, " [\n");
      any = true;
    }
    bounded_append(&out, "  ");
    render_column_text(&out, database.schema, table, column, nullptr, 0, write_name, 0);
    append_comment(&out, column.comment, sizeof column.comment);
    bounded_append(&out, "\n");
  }
  if (!any) return 0;
  bounded_append(&out, "]\n");
  return out.position;
}

Status copy_table_grants(Database& database, const char* source_name, const char* new_name) {
  return grants_rename_table(database, "", source_name, GrantsMode::copy, new_name).status;
}

Status copy_table_saved_settings(Database& database, const char* source_name, const char* new_name) {
  TableRecord* source = const_cast<TableRecord*>(find_table(database, source_name));
  TableRecord* target = const_cast<TableRecord*>(find_table(database, new_name));
  if (source == nullptr || target == nullptr) return status_of(ErrorCode::table_not_found);
  target->category = source->category;
  std::memcpy(target->reserved_names, source->reserved_names, sizeof target->reserved_names);
  char from[65];
  char to[65];
  field_text(source->name, from);
  field_text(target->name, to);
  const SystemTableStore store = system_store(database);
  if (const TableRecord* colors = find_table(database, "_colors"); colors != nullptr) {
    const uint16_t id = colors->id;
    const Outcome<TableRowMap*> rowmap = system_rowmap(database, id);
    if (!rowmap.status.ok()) return status_of(ErrorCode::out_of_memory);
    const Outcome<uint32_t> copied = colors_copy(store, *rowmap.value, id, from, to);
    if (!copied.status.ok()) return copied.status;
  }
  if (const TableRecord* captions = find_table(database, "_captions"); captions != nullptr) {
    const uint16_t id = captions->id;
    const Outcome<TableRowMap*> rowmap = system_rowmap(database, id);
    if (!rowmap.status.ok()) return status_of(ErrorCode::out_of_memory);
    const Outcome<uint64_t> copied = captions_copy_table(store, *rowmap.value, id, from, to);
    if (!copied.status.ok()) return copied.status;
  }
  const Status grants = copy_table_grants(database, from, to);
  if (!grants.ok()) return grants;
  return copy_index_marks(database, from, to);
}

}  // namespace zeq
