// Checks of a schema statement's names against the schema before it runs:
// the tables and columns it acts on exist, the names it creates are free, and
// links and fill keys are of the right kind. Nothing is changed here. Subjects
// point into the statement's DdlSpec, which lives as long as the statement.
#include <cstring>

#include "core/text_fold.h"
#include "lang/parse/ddl_spec.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/parse/statement.h"

namespace zeq {
namespace {

// The names in a DdlSpec sit in fixed-size arrays, so the scan stops at the capacity too: an array
// filled to its last byte has no NUL and gives the full capacity as its length.
size_t text_length(const char* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n]) ++n;
  return n;
}

// Provider lookups take a pointer and a byte length, so the bounded length is measured here.
// `table` is meaningful to callers only after a true result.
bool find_table(const SchemaProvider* p, const char* name, uint16_t* table) {
  return pv_table_id(p, name, text_length(name, kDdlNameBytes), table);
}

// Works like find_table, but within one table: the caller must have found `table` first, since the
// lookup is by its id.
bool find_column(const SchemaProvider* p, uint16_t table, const char* name, uint16_t* column) {
  return pv_column_index(p, table, name, text_length(name, kDdlNameBytes), column);
}

// The name becomes the subject by pointer, so it has to come from the statement and not from a
// local buffer.
ResolveResult no_table(const char* name) { return rr_fail(ErrorCode::table_not_found, name, 0); }

// Looks a name up among the definitions of the block itself, ignoring ASCII case, so `Email` in a
// section matches a column defined as `email`. The first match wins, and a null column array
// counts as empty whatever the count says.
const ColumnDef* find_definition(const DdlSpec& s, const char* name) {
  for (uint16_t i = 0; i < s.column_def_count && s.columns; ++i) {
    if (ascii_fold_equal(s.columns[i].name, name)) return &s.columns[i];
  }
  return nullptr;
}

// Answers none when the provider has no column_class slot. Callers refuse on particular classes,
// so an unknown class passes their check instead of causing a refusal.
ColumnClass stored_class(const SchemaProvider* p, uint16_t table, uint16_t column) {
  return p && p->column_class ? pv_column_class(p, table, column) : ColumnClass::none;
}

}  // namespace

// The members of a block's unique [...] section: each a definition of the
// block or, for an existing table, one of its columns, and none a link, blob or vector.
ResolveResult check_unique_group(const DdlSpec& s, const SchemaProvider* p, bool existing, uint16_t table) {
  if (s.has_unique != 1 || s.unique_count == 0) return resolve_ok();
  // The clamp to 16 bounds the loop below, whatever count the statement carries.
  const uint8_t count = s.unique_count < 16 ? s.unique_count : 16;
  for (uint8_t i = 0; i < count; ++i) {
    const char* name = s.unique_members[i];
    // A definition in the block is consulted before the stored column. When table/extend names a
    // column that is also defined in the block, its type word decides here and the stored class is
    // not looked at.
    if (const ColumnDef* d = find_definition(s, name)) {
      if (d->type == static_cast<uint8_t>(ColumnDefType::blob) ||
          d->type == static_cast<uint8_t>(ColumnDefType::link)) {
        return rr_fail(ErrorCode::unique_type, name);
      }
      continue;
    }
    // For a table being created the block is the sole source of columns, so a member without a
    // definition is unknown at once. The failure carries no table id, as the table has none yet.
    if (!existing || p == nullptr) return rr_fail(ErrorCode::column_not_found, name);
    uint16_t column = 0;
    if (!find_column(p, table, name, &column)) return rr_fail(ErrorCode::column_not_found, name, table);
    // The class none is not among the refused ones: a provider that cannot tell classes lets the
    // member through.
    const ColumnClass c = stored_class(p, table, column);
    if (c == ColumnClass::link || c == ColumnClass::blob || c == ColumnClass::vector) {
      return rr_fail(ErrorCode::unique_type, name, table);
    }
  }
  return resolve_ok();
}

// The columns of a no-stats [...] section must exist. Which of them may go
// without statistics (not id, not a bool, blob, link or computed column) is
// for the execution to say: it words the refusal and takes the section in its
// place among the other sections.
ResolveResult check_no_stats_columns(const DdlSpec& s, const SchemaProvider* p, bool existing, uint16_t table) {
  if (s.has_no_stats != 1 || s.no_stats_count == 0) return resolve_ok();
  // Reads at most 64 entries, whatever the count says.
  const uint8_t count = s.no_stats_count < 64 ? s.no_stats_count : 64;
  for (uint8_t i = 0; i < count; ++i) {
    const char* name = s.no_stats_columns[i];
    // A column defined in the same block counts as existing, although the schema does not hold it
    // yet. Its type is deliberately not looked at.
    if (find_definition(s, name) != nullptr) continue;
    if (!existing || p == nullptr) return rr_fail(ErrorCode::column_not_found, name);
    uint16_t column = 0;
    if (!find_column(p, table, name, &column)) return rr_fail(ErrorCode::column_not_found, name, table);
  }
  return resolve_ok();
}

namespace {

// A definition of a column the table already has. Only two forms mean
// something to table/extend: a change of presentation (decimals, tag, note;
// the type word is not compared) and the switch of `id` to automatic ids.
// Whether the stored column can take them is for the execution to say.
ResolveResult check_existing_column(const ColumnDef& d, const SchemaProvider* p, uint16_t table, uint16_t column) {
  const bool has_tag = d.tag[0] != '\0';
  const bool has_note_text = d.note[0] != '\0';
  // The switch is recognised by a bare `id` of type number with no other property set. The
  // comparison is exact, so `ID` does not qualify. The autoincrement field is left out of the
  // test, so it does not matter for this form.
  const bool id_switch = std::strcmp(d.name, "id") == 0 && d.type == static_cast<uint8_t>(ColumnDefType::number) &&
                         d.flags == 0 && d.decimals == 0 && d.decimals_none == 0 && d.max_links == 0 && !has_tag &&
                         !has_note_text && d.formula.text == nullptr;
  if (id_switch) return resolve_ok();
  // This tests has_note and not the note's text, so a note given as an empty text still counts as
  // a change of presentation.
  const bool presentation = d.decimals != 0 || d.decimals_none != 0 || has_tag || d.has_note != 0;
  // A redefinition must change presentation and nothing else. For a stored column `price`, giving
  // decimals 2 alone goes on to the class check below, while giving no property, or decimals 2
  // together with a link limit or a formula, is refused as column_exists.
  if (!presentation || d.flags != 0 || d.autoincrement != 0 || d.max_links != 0 || d.formula.text != nullptr) {
    return rr_fail(ErrorCode::column_exists, d.name, table);
  }
  const ColumnClass stored = p && p->column_class ? pv_column_class(p, table, column) : ColumnClass::none;
  const bool class_known = stored != ColumnClass::none;
  // Decimals need a number column. If the class is unknown the column gets the benefit of the
  // doubt, but `id` is refused by name even then. A tag or note alone skips this test and fits a
  // column of any class.
  if ((d.decimals != 0 || d.decimals_none != 0) &&
      ((class_known && stored != ColumnClass::number) || std::strcmp(d.name, "id") == 0)) {
    ResolveResult r = rr_fail(ErrorCode::type_conflict, d.name, table);
    rr_message(&r, "[decimals: N] is only valid on a number column other than id");
    return r;
  }
  return resolve_ok();
}

// Walks the block's definitions in order and stops at the first failure. Besides links it also
// judges redefinitions: with `existing` set, a name the table already has goes to
// check_existing_column.
ResolveResult check_link_targets(const DdlSpec& s, const SchemaProvider* p, bool existing, uint16_t table) {
  for (uint16_t i = 0; i < s.column_def_count && s.columns; ++i) {
    const ColumnDef& d = s.columns[i];
    uint16_t column = 0;
    if (existing && find_column(p, table, d.name, &column)) {
      ResolveResult r = check_existing_column(d, p, table, column);
      if (resolve_failed(r)) return r;
      // A redefined column never reaches the link test below, because its type word is not what
      // the statement changes.
      continue;
    }
    if (d.type != static_cast<uint8_t>(ColumnDefType::link)) continue;
    uint16_t target = 0;
    // The target is looked up in the schema as it stands before the statement runs, so the linked
    // table must be there already.
    if (!find_table(p, d.link_table, &target)) return no_table(d.link_table);
  }
  return resolve_ok();
}

// The new name is tested first, then links, the unique section and the no-stats section. With
// several mistakes in one statement this order decides which one is reported.
ResolveResult check_create(const DdlSpec& s, const SchemaProvider* p) {
  uint16_t table = 0;
  if (find_table(p, s.name, &table)) return rr_fail(ErrorCode::table_exists, s.name);
  if (pv_has_view_bodies(p)) {
    const char* body = nullptr;
    size_t body_length = 0;
    // A table may not take the name of a view either. Only a positive answer means that a view has
    // the name; 0 and the -1 of a reached limit both let the check go on.
    if (pv_view_body(p, s.name, text_length(s.name, kDdlNameBytes), &body, &body_length) > 0) {
      return rr_fail(ErrorCode::table_exists, s.name);
    }
  }
  ResolveResult r = check_link_targets(s, p, false, 0);
  if (resolve_failed(r)) return r;
  r = check_unique_group(s, p, false, 0);
  if (resolve_failed(r)) return r;
  return check_no_stats_columns(s, p, false, 0);
}

// Sort keys of the table listings are fixed words and not schema columns, so they are compared
// exactly, including case.
bool is_table_listing_key(const char* word) {
  return std::strcmp(word, "name") == 0 || std::strcmp(word, "type") == 0 || std::strcmp(word, "column-count") == 0;
}

// The columns of a table's column listing that table/info may sort by.
bool is_column_listing_key(const char* word) {
  static const char* const kKeys[] = {"name", "type", "required", "unique", "link-target"};
  for (const char* k : kKeys) {
    if (std::strcmp(word, k) == 0) return true;
  }
  return false;
}

// Checks a fill from the link outwards: the link column, the key beside it in the same table, the
// table the link leads to, and the key there. For example, `orders.customer` filled by
// `customer-name` against `name` needs the first two columns in `orders` and the last in the
// linked table.
ResolveResult check_fill(const DdlSpec& s, const SchemaProvider* p) {
  uint16_t table = 0;
  if (!find_table(p, s.name, &table)) return no_table(s.name);
  uint16_t link_column = 0;
  if (!find_column(p, table, s.column, &link_column)) return rr_fail(ErrorCode::column_not_found, s.column, table);
  // Here an unknown class is a refusal, unlike in the unique check: the column must be positively
  // known as a link, so a provider without column_class cannot pass.
  if (!p->column_class || pv_column_class(p, table, link_column) != ColumnClass::link) {
    return rr_fail(ErrorCode::type_conflict, s.column, table);
  }
  uint16_t by_column = 0;
  if (!find_column(p, table, s.fill_by, &by_column)) return rr_fail(ErrorCode::column_not_found, s.fill_by, table);
  if (p->column_class && pv_column_class(p, table, by_column) == ColumnClass::link) {
    return rr_fail(ErrorCode::type_conflict, s.fill_by, table);
  }
  LinkRef link{};
  // The column's class does not tell where the link leads, so the link is asked for by name. A
  // negative target table means that none is known and is refused like a missing link.
  if (!pv_link_by_name(p, table, s.column, text_length(s.column, kDdlNameBytes), &link) || link.target_table < 0) {
    return rr_fail(ErrorCode::link_not_found, s.column, table);
  }
  // Negative ids were refused just above, so the conversion to unsigned keeps the value.
  const uint16_t target = static_cast<uint16_t>(link.target_table);
  uint16_t target_column = 0;
  if (!find_column(p, target, s.fill_target, &target_column)) {
    return rr_fail(ErrorCode::column_not_found, s.fill_target, target);
  }
  // Both keys are compared as values, so neither side may be a link itself.
  if (p->column_class && pv_column_class(p, target, target_column) == ColumnClass::link) {
    return rr_fail(ErrorCode::type_conflict, s.fill_target, target);
  }
  return resolve_ok();
}

}  // namespace

// Dispatches on the operation and returns the first refusal. The cases look names up and change
// neither the statement nor the schema.
ResolveResult resolve_schema_statement(Statement* statement, const SchemaProvider* p) {
  if (!statement) return rr_fail(ErrorCode::invalid_argument);
  // This is a reference and not a copy: the subjects of failures point into this DdlSpec and must
  // outlive the call.
  const DdlSpec& s = statement->ddl;
  uint16_t table = 0;
  switch (static_cast<DdlOp>(s.op)) {
    case DdlOp::table_create: return check_create(s, p);
    case DdlOp::table_extend:
      if (!find_table(p, s.name, &table)) return no_table(s.name);
      {
        ResolveResult r = check_link_targets(s, p, true, table);
        if (resolve_failed(r)) return r;
        r = check_unique_group(s, p, true, table);
        if (resolve_failed(r)) return r;
        return check_no_stats_columns(s, p, true, table);
      }
    case DdlOp::table_remove:
      if (!find_table(p, s.name, &table)) return no_table(s.name);
      // Stops at the first name that is not a column. A null list is treated as empty and
      // succeeds.
      for (uint16_t i = 0; i < s.removed_count && s.removed; ++i) {
        uint16_t column = 0;
        if (!find_column(p, table, s.removed[i], &column)) {
          return rr_fail(ErrorCode::column_not_found, s.removed[i], table);
        }
      }
      return resolve_ok();
    case DdlOp::table_rename: {
      if (!find_table(p, s.name, &table)) return no_table(s.name);
      // Any table found under the new name refuses the rename, including the renamed table itself
      // when the lookup matches its new spelling.
      uint16_t other = 0;
      // The code a host's zeq_rename_table gives for the same refusal.
      if (find_table(p, s.name2, &other)) {
        ResolveResult taken = rr_fail(ErrorCode::already_exists, s.name2);
        rr_message(&taken, "a table of this name already exists (names compare ignoring case): choose another name");
        return taken;
      }
      return resolve_ok();
    }
    case DdlOp::table_rename_column: {
      if (!find_table(p, s.name, &table)) return no_table(s.name);
      uint16_t column = 0;
      if (!find_column(p, table, s.column, &column)) return rr_fail(ErrorCode::column_not_found, s.column, table);
      // `column` is reused as a scratch output here; only whether the new name is taken matters.
      if (find_column(p, table, s.new_column, &column)) return rr_fail(ErrorCode::column_exists, s.new_column, table);
      return resolve_ok();
    }
    case DdlOp::table_drop:
      if (!find_table(p, s.name, &table)) return no_table(s.name);
      // A provider without the is_link_target slot cannot report references, so the drop is then
      // not refused here.
      if (p->is_link_target && p->is_link_target(p->user, table)) {
        return rr_fail(ErrorCode::table_referenced, s.name, table);
      }
      return resolve_ok();
    case DdlOp::table_drop_cascade:
    case DdlOp::index_create:
    case DdlOp::index_drop:
      // Only the table is looked up for these three. The cascading drop leaves out the reference
      // test of the plain one, and an index's column is not examined here.
      if (!find_table(p, s.name, &table)) return no_table(s.name);
      return resolve_ok();
    case DdlOp::table_list:
    case DdlOp::table_all:
    case DdlOp::table_system:
      // These listings belong to no single table, so an unknown sort key is reported without a
      // table id, unlike for table/info below.
      if (s.has_sort && !is_table_listing_key(s.sort_column)) {
        return rr_fail(ErrorCode::column_not_found, s.sort_column);
      }
      return resolve_ok();
    case DdlOp::table_info:
      if (!find_table(p, s.name, &table)) return no_table(s.name);
      if (s.has_sort && !is_column_listing_key(s.sort_column)) {
        return rr_fail(ErrorCode::column_not_found, s.sort_column, table);
      }
      return resolve_ok();
    case DdlOp::table_fill: return check_fill(s, p);
    case DdlOp::table_copy: {
      if (!find_table(p, s.name, &table)) return no_table(s.name);
      uint16_t other = 0;
      if (find_table(p, s.name2, &other)) return rr_fail(ErrorCode::table_exists, s.name2);
      return resolve_ok();
    }
    // Other operations have no names checked here and count as resolved.
    default: return resolve_ok();
  }
}

}  // namespace zeq
