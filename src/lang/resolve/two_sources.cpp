// Diff and append stages: both sides are resolved, the columns each delivers
// are listed, keys and compared (or unified) columns are matched by name with
// ASCII case folded, their kinds must agree, and each compared column is told
// which precision applies. The results go into the stage's TwoSourceSpec for
// the planner; names after the stage bind to its output set. Also the check
// that the names an into would create from a diff are distinct.
#include <cstdio>
#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "core/thread_scratch.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/parse/statement.h"
#include "lang/resolve/typing.h"

namespace zeq {
namespace {

// Resolves the two pipelines of a diff or append and works out how their columns pair up. Each
// side is resolved, then listed as names, kinds and comparison flags in a temporary SidePair; a
// diff matches keys, compared columns and precisions from those lists, while an append merges them
// into one set. What later stages need is copied into the TwoSourceSpec, since the lists are freed
// before resolve_two_sources returns. The order of output columns is a shared rule: the listing of
// a nested stage and the binding of later names must count positions alike. Writing a diff into a
// table then needs a separate check, because its dotted column names are flattened with
// underscores.
constexpr uint16_t kMaxSideColumns = 64;
constexpr size_t kMaxName = kNameBytes - 1;

struct SideColumn {
  char name[kNameBytes];
  uint16_t length;
  // Stored after normalize_kind. The kind none means the type is not known here, and it agrees
  // with any other kind.
  ValueKind kind;
  // False keeps the column out of a diff: as a key it is an error, as an ordinary column it is
  // passed over.
  bool comparable;
  // Set by list_show for an item whose expression is a call to exact; one such side is enough to
  // mark the matched pair.
  bool exact;
};

struct SideColumns {
  uint16_t count;
  SideColumn columns[kMaxSideColumns];
};

// Kept on the heap: sides nest through sub-queries, and two listings a level
// would weigh on the stack.
struct SidePair {
  SideColumns left;
  SideColumns right;
};

void copy_name(char* out, uint16_t* out_length, const char* a, size_t al, const char* b = nullptr, size_t bl = 0) {
  // The prefix takes its room first and the name is cut to what remains. For "left." and "price" n
  // is 5 and m is 5, giving a length of 10. The rest of the buffer is zeroed, so the name is
  // terminated even when cut.
  size_t n = al < kMaxName ? al : kMaxName;
  std::memcpy(out, a, n);
  size_t m = b ? (bl < kMaxName - n ? bl : kMaxName - n) : 0;
  if (m) std::memcpy(out + n, b, m);
  std::memset(out + n + m, 0, kNameBytes - n - m);
  *out_length = static_cast<uint16_t>(n + m);
}

bool add_column(SideColumns* cols, const char* prefix, const char* name, size_t length, ValueKind kind, bool comparable,
                bool exact = false) {
  // A full listing is left as it is and false is returned, which the loops over tables, show items
  // and aggregates use to stop.
  if (cols->count >= kMaxSideColumns) return false;
  SideColumn& c = cols->columns[cols->count++];
  const size_t pl = prefix ? std::strlen(prefix) : 0;
  if (prefix) {
    copy_name(c.name, &c.length, prefix, pl, name, length);
  } else {
    copy_name(c.name, &c.length, name, length);
  }
  c.kind = normalize_kind(kind);
  c.comparable = comparable;
  c.exact = exact;
  return true;
}

ValueKind kind_of_class(ColumnClass c) {
  switch (c) {
    case ColumnClass::number: return ValueKind::number;
    case ColumnClass::boolean: return ValueKind::boolean;
    case ColumnClass::date: return ValueKind::date;
    case ColumnClass::time: return ValueKind::time;
    case ColumnClass::datetime:
    case ColumnClass::datetime_ms:
    case ColumnClass::datetime_ns: return ValueKind::datetime;
    case ColumnClass::geo_point: return ValueKind::geo_point;
    case ColumnClass::blob: return ValueKind::blob;
    // A class that is neither listed above nor text becomes none, so it raises no kind conflict;
    // the comparable flag has to keep it out.
    default: return is_text_class(c) ? ValueKind::text : ValueKind::none;
  }
}

ResolveResult no_columns() { return rr_fail(ErrorCode::incompatible_schema); }

// Lists the group keys in order. A pivot passes the index of the key it spreads into columns,
// which is then no column of its own; a plain reduce passes -1, which matches no index.
void list_reduce(const ExprNode* reduce, int64_t skip_key, const SchemaProvider* p, SideColumns* cols) {
  for (uint64_t i = 0; i < reduce->group_keys.count; ++i) {
    if (static_cast<int64_t>(i) == skip_key) continue;
    uint16_t length = 0;
    const char* name = reduce_key_name(reduce->group_keys.items[i], &length);
    if (!add_column(cols, nullptr, name ? name : "", name ? length : 0, expr_value_kind(reduce->group_keys.items[i], p),
                    true)) {
      return;
    }
  }
}

// Lists what a nested diff or append delivers, so that its output can be a side of another one. It
// reads the matched columns from the spec, so the nested stage must have been resolved first.
ResolveResult list_output_set(const TwoSourceSpec* spec, SideColumns* cols) {
  if (!spec) return no_columns();
  const uint16_t n = spec->compared_count;
  if (spec->append) {
    if (n == 0) return no_columns();
    for (uint16_t j = 0; j < n; ++j) {
      add_column(cols, nullptr, spec->compared[j].name, spec->compared[j].length,
                 static_cast<ValueKind>(spec->compared_kinds[j]), true);
    }
    return resolve_ok();
  }
  auto status = [&] {
    add_column(cols, nullptr, "diff_status", 11, ValueKind::text, true);
    add_column(cols, nullptr, "diff_n_left", 11, ValueKind::number, true);
    add_column(cols, nullptr, "diff_n_right", 12, ValueKind::number, true);
  };
  // Without keys the compared columns come first under their plain names, followed by the three
  // status columns.
  if (spec->whole_rows || spec->key_count == 0) {
    for (uint16_t j = 0; j < n; ++j) {
      add_column(cols, nullptr, spec->compared[j].name, spec->compared[j].length,
                 static_cast<ValueKind>(spec->compared_kinds[j]), true);
    }
    status();
    return resolve_ok();
  }
  // With keys the order is keys, three status columns, diff_cols, then left, right and diff for
  // each compared column. Two keys and three compared columns give 2 + 3 + 1 + 9 = 15 columns.
  // resolve_in_diff_output computes positions from the same order, so both must change together.
  for (uint16_t k = 0; k < spec->key_count && k < 16; ++k) {
    add_column(cols, nullptr, spec->keys[k].name, spec->keys[k].length, static_cast<ValueKind>(spec->key_kinds[k]),
               true);
  }
  status();
  add_column(cols, nullptr, "diff_cols", 9, ValueKind::text, true);
  for (uint16_t j = 0; j < n; ++j) {
    const ValueKind k = static_cast<ValueKind>(spec->compared_kinds[j]);
    add_column(cols, "left.", spec->compared[j].name, spec->compared[j].length, k, true);
    add_column(cols, "right.", spec->compared[j].name, spec->compared[j].length, k, true);
    add_column(cols, "diff.", spec->compared[j].name, spec->compared[j].length, ValueKind::boolean, true);
  }
  return resolve_ok();
}

ResolveResult list_show(const ExprNode* show, const SchemaProvider* p, SideColumns* cols) {
  for (uint64_t i = 0; i < show->show_items.count; ++i) {
    const ShowItem& item = show->show_items.items[i];
    const ExprNode* e = item.expression;
    if (!e) continue;
    const char* name = item.name;
    size_t length = item.name_length;
    // An item without a name of its own goes by the name its expression carries, such as that of a
    // plain column.
    if (length == 0) {
      name = e->name;
      length = e->name_length;
    }
    const ValueKind kind = is_blob_operand(e, p) ? ValueKind::blob : expr_value_kind(e, p);
    bool comparable = true;
    const ExprNode* inner = skip_one_named(e);
    // Only a direct table column is judged by its storage class; a computed expression stays
    // comparable. One wrapper is taken off first, so a renamed column is judged like the column
    // itself.
    if (is_table_column(inner)) {
      const ColumnClass c = column_class_of(e, p);
      comparable = !(c == ColumnClass::link || c == ColumnClass::blob || c == ColumnClass::vector ||
                     c == ColumnClass::none);
    }
    const bool exact = inner && inner->kind == NodeKind::call &&
                       inner->function == static_cast<uint16_t>(BuiltinFunction::exact);
    if (!add_column(cols, nullptr, name, length, kind, comparable, exact)) break;
  }
  return cols->count == 0 ? no_columns() : resolve_ok();
}

ResolveResult list_table(uint16_t table, const SchemaProvider* p, SideColumns* cols) {
  const uint16_t count = pv_column_count(p, table);
  for (uint16_t c = 0; c < count; ++c) {
    const char* name = pv_column_name(p, table, c);
    const size_t length = name ? std::strlen(name) : 0;
    const ColumnClass cls = pv_column_class(p, table, c);
    // This range test depends on the order in which ColumnClass declares its values: a class
    // placed between number and geo_point becomes comparable without further change.
    const bool comparable = cls >= ColumnClass::number && cls <= ColumnClass::geo_point;
    if (!add_column(cols, nullptr, name ? name : "", length, kind_of_class(cls), comparable)) break;
  }
  return resolve_ok();
}

// What a resolved pipeline delivers, taken from the stage nearest its end that
// fixes the row shape.
ResolveResult list_side_columns(const ExprNode* pipeline, const SchemaProvider* p, SideColumns* cols) {
  cols->count = 0;
  // The walk goes from the last stage towards the source, and stages that keep the row shape fall
  // through to the next input. For a scan, a reduce and then a show, the show alone decides the
  // columns.
  for (const ExprNode* s = pipeline; s; s = s->input) {
    switch (s->kind) {
      case NodeKind::show: return list_show(s, p, cols);
      case NodeKind::pivot: {
        const ExprNode* reduce = s->input;
        // The reduce feeding the pivot supplies the leading columns; the labels follow with kind
        // none, since their type is not worked out here.
        if (reduce && reduce->kind == NodeKind::reduce) list_reduce(reduce, s->pivot_key_index, p, cols);
        for (uint64_t i = 0; i < s->pivot_columns.count; ++i) {
          const PivotColumn& pc = s->pivot_columns.items[i];
          if (!add_column(cols, nullptr, pc.label, pc.label_length, ValueKind::none, true)) break;
        }
        return cols->count == 0 ? no_columns() : resolve_ok();
      }
      case NodeKind::reduce:
        list_reduce(s, -1, p, cols);
        for (uint64_t i = 0; i < s->agg_entries.count; ++i) {
          const AggEntry& e = s->agg_entries.items[i];
          const char* name = e.name_length > 0 ? e.name : aggregate_name(e.function);
          const size_t length = e.name_length > 0 ? e.name_length : std::strlen(name);
          ValueKind kind = ValueKind::none;
          // Function 0 yields a number whatever its argument. An aggregate with parts keeps kind
          // none, and one without takes the kind of its argument.
          if (e.function == 0) {
            kind = ValueKind::number;
          } else if (e.parts.count == 0) {
            kind = expr_value_kind(e.argument, p);
          }
          if (!add_column(cols, nullptr, name, length, kind, true)) break;
        }
        return resolve_ok();
      case NodeKind::two_source: return list_output_set(s->two_source, cols);
      case NodeKind::scan:
      case NodeKind::linked_rows:
      case NodeKind::follow:
        // A negative table number does not stand for a stored table, so there are no columns to
        // list, and the cast below would turn it into a wrong id.
        if (s->table < 0) return no_columns();
        return list_table(static_cast<uint16_t>(s->table), p, cols);
      default: break;
    }
  }
  return no_columns();
}

int find_side_column(const SideColumns& cols, const char* name, size_t length) {
  for (uint16_t i = 0; i < cols.count; ++i) {
    // The first match wins, so when a side repeats a name the earlier column is the one paired.
    if (ascii_fold_equal(cols.columns[i].name, cols.columns[i].length, name, length)) return i;
  }
  return -1;
}

ResolveResult side_kind_mismatch(const TwoSourceSpec* spec, const char* name, ValueKind left, ValueKind right) {
  // The second test matters for an empty kind name: strchr also finds the terminator, and without
  // the test an empty word would get "an".
  auto article = [](const char* kind) { return std::strchr("aeiou", kind[0]) && kind[0] ? "an" : "a"; };
  const char* ln = value_kind_name(static_cast<uint32_t>(left));
  const char* rn = value_kind_name(static_cast<uint32_t>(right));
  ResolveResult r = rr_fail(ErrorCode::type_conflict, name);
  rr_message(&r, "%s: `%s` is %s %s on the left and %s %s on the right; convert one in its side",
             spec->append ? "append" : "diff", name, article(ln), ln, article(rn), rn);
  return r;
}

// Unknown kinds give no conflict: none against number passes, text against number does not.
bool kinds_differ(ValueKind a, ValueKind b) { return a != ValueKind::none && b != ValueKind::none && a != b; }

// A name from a listing, kept in the two-source record so that a subject can point to it.
const char* report_name(TwoSourceSpec* spec, const char* name, size_t length) {
  // The listings are freed before the result reaches the caller, so a subject must not point into
  // them. The record holds one such name, which is enough because resolving stops at the first
  // failure.
  copy_name(spec->reported.name, &spec->reported.length, name, length);
  return spec->reported.name;
}

bool suits_precision(ValueKind column, ValueKind entry) {
  // An interval fits only dates and times, and a plain number only number columns. A number set
  // for a date column is therefore refused by the callers.
  if (entry == ValueKind::interval) return is_temporal_kind(column);
  return column == ValueKind::number;
}

bool is_key_name(const TwoSourceSpec* spec, const char* name, size_t length) {
  for (uint16_t k = 0; k < spec->key_count && k < 16; ++k) {
    if (ascii_fold_equal(spec->keys[k].name, spec->keys[k].length, name, length)) return true;
  }
  return false;
}

// Finds each key on both sides and records its two positions, its kind and whether it compares
// exactly. Unlike an ordinary column, a key that is missing or cannot be compared on one side ends
// the diff with an error, because rows could not be paired without it.
ResolveResult match_keys(TwoSourceSpec* spec, const SidePair& sides) {
  for (uint16_t k = 0; k < spec->key_count && k < 16; ++k) {
    const NameSlot& key = spec->keys[k];
    // Keys are compared with the earlier ones, case folded, so naming Sku and sku together is
    // refused as a repeated column.
    for (uint16_t e = 0; e < k; ++e) {
      if (ascii_fold_equal(spec->keys[e].name, spec->keys[e].length, key.name, key.length)) {
        return rr_fail(ErrorCode::column_exists, key.name);
      }
    }
    const int l = find_side_column(sides.left, key.name, key.length);
    const int r = find_side_column(sides.right, key.name, key.length);
    if (l < 0 || r < 0) return rr_fail(ErrorCode::column_not_found, key.name);
    const SideColumn& lc = sides.left.columns[l];
    const SideColumn& rc = sides.right.columns[r];
    if (!lc.comparable || !rc.comparable) return rr_fail(ErrorCode::type_conflict, key.name);
    if (kinds_differ(lc.kind, rc.kind)) return side_kind_mismatch(spec, key.name, lc.kind, rc.kind);
    spec->left_key_index[k] = static_cast<int16_t>(l);
    spec->right_key_index[k] = static_cast<int16_t>(r);
    if (lc.exact || rc.exact) spec->key_exact[k] = 1;
    // The left kind is kept unless it is unknown; then the right one stands in, and the key stays
    // none only if neither side knows it.
    spec->key_kinds[k] = static_cast<uint8_t>(lc.kind != ValueKind::none ? lc.kind : rc.kind);
  }
  return resolve_ok();
}

// Pairs the remaining columns by name in the order of the left side. With left columns id, sku,
// price, note, right columns sku, price, qty and the key sku, only price is compared, with left
// position 2 and right position 1. Columns found on one side only are passed over without an
// error.
ResolveResult match_compared(TwoSourceSpec* spec, const SidePair& sides) {
  spec->compared_count = 0;
  for (uint16_t i = 0; i < sides.left.count; ++i) {
    const SideColumn& lc = sides.left.columns[i];
    // Keys have been matched already, and id is left out under that name in any case; it takes
    // part only when given as a key.
    if (lc.length == 0 || ascii_fold_equal(lc.name, lc.length, "id", 2) || is_key_name(spec, lc.name, lc.length)) {
      continue;
    }
    const int r = find_side_column(sides.right, lc.name, lc.length);
    if (r < 0) continue;
    const SideColumn& rc = sides.right.columns[r];
    if (!lc.comparable || !rc.comparable) continue;
    if (kinds_differ(lc.kind, rc.kind)) {
      // The name goes through report_name because lc lies in the listing, which is freed before
      // the caller reads the subject.
      return side_kind_mismatch(spec, report_name(spec, lc.name, lc.length), lc.kind, rc.kind);
    }
    if (spec->compared_count >= 64) break;
    const uint16_t j = spec->compared_count++;
    copy_name(spec->compared[j].name, &spec->compared[j].length, lc.name, lc.length);
    spec->compared_kinds[j] = static_cast<uint8_t>(lc.kind != ValueKind::none ? lc.kind : rc.kind);
    spec->left_compared_index[j] = static_cast<int16_t>(i);
    spec->right_compared_index[j] = static_cast<int16_t>(r);
    // -1 means that no precision applies yet. settle_precisions relies on it to tell free columns
    // from those already given one.
    spec->precision_slot[j] = -1;
    spec->compared_exact[j] = lc.exact || rc.exact ? 1 : 0;
  }
  return resolve_ok();
}

// A number literal keeps its text; its value is zero when no digit of the
// significand (the part before an exponent) is above zero.
bool number_text_is_zero(const ExprNode* literal) {
  // A literal without text is judged by its decimal payload instead. With text, 0.05 stops at the
  // 5 and is not zero, while 0e5 ends at the exponent and is zero, the 5 behind it not being
  // looked at.
  if (literal->name_length == 0) return decimal64_is_zero(literal->value.payload);
  for (uint16_t i = 0; i < literal->name_length; ++i) {
    const char c = literal->name[i];
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return false;
  }
  return true;
}

ResolveResult bad_precision() { return rr_fail(ErrorCode::type_conflict, "precision"); }

void apply_named_entry(TwoSourceSpec* spec, uint16_t e) {
  const NameSlot& n = spec->precision_names[e];
  // The loop does not stop at the first match, so each compared column bearing the name gets this
  // entry.
  for (uint16_t j = 0; j < spec->compared_count; ++j) {
    if (ascii_fold_equal(spec->compared[j].name, spec->compared[j].length, n.name, n.length)) {
      spec->precision_slot[j] = static_cast<int16_t>(e);
    }
  }
}

// Gives compared columns the index of the precision entry that applies to them. The first pass
// checks each entry and assigns it, the second puts the named entries in place again. It needs
// compared_count, the kinds and the cleared slots from match_compared.
ResolveResult settle_precisions(TwoSourceSpec* spec) {
  const uint16_t count = spec->precision_count < 64 ? spec->precision_count : 64;
  for (uint16_t e = 0; e < count; ++e) {
    const ExprNode* v = spec->precision_values[e];
    // Only a literal is accepted, because its value is tested while resolving; a computed
    // precision could not be.
    if (!v || v->kind != NodeKind::literal) return bad_precision();
    const ValueKind vk = v->value.kind;
    if (vk != ValueKind::number && vk != ValueKind::row_id && vk != ValueKind::interval) return bad_precision();
    // A precision of zero would make every difference count; the value is
    // what is tested, so that 0e5 and 0.000 are refused like 0.
    const bool zero = vk == ValueKind::number ? number_text_is_zero(v) : v->value.payload == 0;
    if (zero) {
      ResolveResult r = rr_fail(ErrorCode::malformed_input, "precision");
      rr_message(&r, "precision must be above zero: a difference smaller than it does not count");
      return r;
    }
    // A row_id literal is accepted like a number, so only intervals form a class of their own.
    const ValueKind entry = vk == ValueKind::interval ? ValueKind::interval : ValueKind::number;
    const NameSlot& n = spec->precision_names[e];
    // An entry without a name is general: it goes to each compared column that has no precision
    // yet and suits it. With an unnamed 0.1 and the columns price (number) and day (date), price
    // takes it and day stays at -1.
    if (n.length == 0) {
      if (spec->compared_count == 0) return bad_precision();
      bool filled = false;
      bool any_untyped = false;
      for (uint16_t j = 0; j < spec->compared_count; ++j) {
        const ValueKind ck = static_cast<ValueKind>(spec->compared_kinds[j]);
        if (ck == ValueKind::none) any_untyped = true;
        if (spec->precision_slot[j] >= 0) continue;
        // A column of unknown kind takes the entry without a check, as its type cannot be tested
        // here.
        if (ck == ValueKind::none || suits_precision(ck, entry)) {
          spec->precision_slot[j] = static_cast<int16_t>(e);
          filled = true;
        }
      }
      // An entry that reaches no column is an error. If price is the only compared column, a
      // second unnamed number finds its slot taken and is refused. A column of unknown kind lifts
      // the refusal, even if its slot was already taken.
      if (!filled && !any_untyped) return bad_precision();
      continue;
    }
    // Precision applies to compared columns only, so naming a key gets a type conflict rather than
    // a report that the column does not exist.
    if (is_key_name(spec, n.name, n.length)) return rr_fail(ErrorCode::type_conflict, n.name);
    int found = -1;
    for (uint16_t j = 0; j < spec->compared_count; ++j) {
      if (ascii_fold_equal(spec->compared[j].name, spec->compared[j].length, n.name, n.length)) found = j;
    }
    if (found < 0) return rr_fail(ErrorCode::column_not_found, n.name);
    const ValueKind ck = static_cast<ValueKind>(spec->compared_kinds[found]);
    if (ck != ValueKind::none && !suits_precision(ck, entry)) return rr_fail(ErrorCode::type_conflict, n.name);
    spec->precision_slot[found] = static_cast<int16_t>(e);
  }
  // A named entry wins over a general one, a later named one over an earlier.
  for (uint16_t e = 0; e < count; ++e) {
    if (spec->precision_names[e].length > 0) apply_named_entry(spec, e);
  }
  return resolve_ok();
}

// Builds the column set of an append: the left columns in their order, then those found only on
// the right. Left a, b and right b, c give a, b, c with left positions 0, 1, -1 and right
// positions -1, 0, 1. The comparable flag is not consulted, since nothing is compared.
ResolveResult unify(TwoSourceSpec* spec, const SidePair& sides) {
  spec->compared_count = 0;
  // -1 stands for a column the side does not have. The right-hand loop also reads it to spot
  // repeats, so the slots must be cleared before it runs.
  for (uint16_t j = 0; j < 64; ++j) {
    spec->left_compared_index[j] = -1;
    spec->right_compared_index[j] = -1;
  }
  for (uint16_t i = 0; i < sides.left.count; ++i) {
    const SideColumn& c = sides.left.columns[i];
    if (c.length == 0) continue;
    // Within one side a name may occur once only, case folded; otherwise the other side's column
    // of that name would have two partners.
    for (uint16_t j = 0; j < spec->compared_count; ++j) {
      if (ascii_fold_equal(spec->compared[j].name, spec->compared[j].length, c.name, c.length)) {
        return rr_fail(ErrorCode::column_exists, report_name(spec, c.name, c.length));
      }
    }
    if (spec->compared_count >= 64) return rr_fail(ErrorCode::too_many_columns);
    const uint16_t j = spec->compared_count++;
    copy_name(spec->compared[j].name, &spec->compared[j].length, c.name, c.length);
    spec->compared_kinds[j] = static_cast<uint8_t>(c.kind);
    spec->left_compared_index[j] = static_cast<int16_t>(i);
  }
  for (uint16_t i = 0; i < sides.right.count; ++i) {
    const SideColumn& c = sides.right.columns[i];
    if (c.length == 0) continue;
    int found = -1;
    for (uint16_t j = 0; j < spec->compared_count && found < 0; ++j) {
      if (ascii_fold_equal(spec->compared[j].name, spec->compared[j].length, c.name, c.length)) found = j;
    }
    if (found >= 0) {
      // A filled right position means an earlier right column already took this name, whether it
      // paired with a left column or was added as a new one.
      if (spec->right_compared_index[found] >= 0) {
        return rr_fail(ErrorCode::column_exists, report_name(spec, c.name, c.length));
      }
      const ValueKind known = static_cast<ValueKind>(spec->compared_kinds[found]);
      if (kinds_differ(known, c.kind)) {
        return side_kind_mismatch(spec, report_name(spec, c.name, c.length), known, c.kind);
      }
      spec->right_compared_index[found] = static_cast<int16_t>(i);
      // The right side may settle a kind the left could not tell, so later stages see the known
      // one.
      if (known == ValueKind::none) spec->compared_kinds[found] = static_cast<uint8_t>(c.kind);
      continue;
    }
    if (spec->compared_count >= 64) return rr_fail(ErrorCode::too_many_columns);
    const uint16_t j = spec->compared_count++;
    copy_name(spec->compared[j].name, &spec->compared[j].length, c.name, c.length);
    spec->compared_kinds[j] = static_cast<uint8_t>(c.kind);
    spec->right_compared_index[j] = static_cast<int16_t>(i);
  }
  return resolve_ok();
}

ResolveResult resolve_sides(ExprNode* stage, const SchemaProvider* p, SidePair* sides) {
  TwoSourceSpec* spec = stage->two_source;
  ResolveResult r{};
  ResolveScope side{};
  // A side must be resolved before it is listed: the listing reads the table numbers of its stages
  // and, for a nested diff or append, the columns matched there.
  if (!resolve_pipeline_into(spec->left, p, &side, &r)) return r;
  r = list_side_columns(spec->left, p, &sides->left);
  if (resolve_failed(r)) return r;
  spec->left_column_count = sides->left.count;
  if (!resolve_pipeline_into(spec->right, p, &side, &r)) return r;
  r = list_side_columns(spec->right, p, &sides->right);
  if (resolve_failed(r)) return r;
  spec->right_column_count = sides->right.count;
  // An append ends here, as matching keys and settling precisions concern a diff only.
  if (spec->append) return unify(spec, *sides);
  // Keys come before compared columns, and precisions last, because settling them needs the list
  // of compared columns and their kinds.
  r = match_keys(spec, *sides);
  if (resolve_failed(r)) return r;
  r = match_compared(spec, *sides);
  if (resolve_failed(r)) return r;
  // A diff without keys has nothing to tell rows apart by if no column is shared. With keys it may
  // go on, since the keys still show which rows are on one side only.
  if ((spec->whole_rows || spec->key_count == 0) && spec->compared_count == 0) return no_columns();
  return settle_precisions(spec);
}

}  // namespace

ResolveResult resolve_two_sources(ExprNode* stage, const SchemaProvider* p, ResolveScope* scope) {
  *scope = ResolveScope{};
  TwoSourceSpec* spec = stage ? stage->two_source : nullptr;
  // Both sides are tested here, so the code below can use the record and its two pipelines without
  // further null tests.
  if (!spec || !spec->left || !spec->right) return rr_fail(ErrorCode::malformed_input);
  auto* sides = static_cast<SidePair*>(mem_alloc(sizeof(SidePair)));
  if (!sides) return rr_out_of_memory();
  ResolveResult r = resolve_sides(stage, p, sides);
  // Freed before the result is looked at, so success and failure both release it. This is why no
  // subject in r may point into the listings.
  mem_free(sides);
  if (resolve_failed(r)) return r;
  // Names after this stage are looked up through diff_node. after_diff also makes after_summary
  // true in the statement checks, so change and delete refuse rows that come out of a diff or
  // append.
  scope->after_pivot = true;
  scope->after_diff = true;
  scope->diff_node = stage;
  return resolve_ok();
}

// Binds a name used after a diff or append to a position in its output. Which names exist depends
// on the form: an append offers its unified columns, a diff without keys its compared columns and
// three counters or states, a diff with keys also qualified names. A name that fits none of them
// gives column_not_found.
ResolveResult resolve_in_diff_output(ExprNode* node, const ResolveScope& scope) {
  const TwoSourceSpec* spec = scope.diff_node ? scope.diff_node->two_source : nullptr;
  if (!spec) return rr_fail(ErrorCode::column_not_found, node->name);
  auto bind = [&](uint32_t index, ValueKind kind) {
    // -3 marks the column number as a position in the stage's output rather than a column of a
    // stored table.
    node->table = -3;
    node->column = static_cast<uint16_t>(index);
    node->value_kind = static_cast<uint8_t>(kind);
    return resolve_ok();
  };
  auto last_compared = [&]() {
    int found = -1;
    for (uint16_t j = 0; j < spec->compared_count; ++j) {
      if (ascii_fold_equal(spec->compared[j].name, spec->compared[j].length, node->name, node->name_length)) found = j;
    }
    return found;
  };
  const bool qualified = node->qualifier_length > 0;
  auto named = [&](const char* word) {
    return ascii_fold_equal(node->name, node->name_length, word, std::strlen(word));
  };
  const uint32_t n = spec->compared_count;
  if (spec->append) {
    // Append columns have plain names only, so a qualified name goes straight to the failure
    // below.
    if (!qualified) {
      for (uint16_t j = 0; j < spec->compared_count; ++j) {
        if (ascii_fold_equal(spec->compared[j].name, spec->compared[j].length, node->name, node->name_length)) {
          return bind(j, static_cast<ValueKind>(spec->compared_kinds[j]));
        }
      }
    }
    return rr_fail(ErrorCode::column_not_found, node->name);
  }
  if (spec->whole_rows || spec->key_count == 0) {
    if (!qualified) {
      const int j = last_compared();
      if (j >= 0) return bind(static_cast<uint32_t>(j), ValueKind::none);
      // The status columns follow the compared ones: with three compared columns they sit at
      // positions 3, 4 and 5. A compared column of the same name is found first.
      if (named("diff_status")) return bind(n, ValueKind::text);
      if (named("diff_n_left")) return bind(n + 1, ValueKind::number);
      if (named("diff_n_right")) return bind(n + 2, ValueKind::number);
    }
    return rr_fail(ErrorCode::column_not_found, node->name);
  }
  const uint32_t keys = spec->key_count;
  if (qualified) {
    const char* q = node->qualifier;
    const size_t ql = node->qualifier_length;
    uint32_t offset = 0;
    if (ascii_fold_equal(q, ql, "left", 4)) {
      // The offsets skip the three status columns and diff_cols, which stand between the keys and
      // the first left column; right and diff follow one and two places later.
      offset = 4;
    } else if (ascii_fold_equal(q, ql, "right", 5)) {
      offset = 5;
    } else if (ascii_fold_equal(q, ql, "diff", 4)) {
      offset = 6;
    } else {
      return rr_fail(ErrorCode::column_not_found, node->name);
    }
    const int j = last_compared();
    if (j < 0) return rr_fail(ErrorCode::column_not_found, node->name);
    // Each compared column takes three places. With two keys, left of the second compared column
    // (j is 1) is 2 + 4 + 3 = 9, the place it also has in list_output_set.
    return bind(keys + offset + 3 * static_cast<uint32_t>(j), ValueKind::none);
  }
  // Here the fixed names are tried before the keys. A bare compared column name is not found,
  // because it would not say which of its three columns is meant.
  if (named("diff_status")) return bind(keys, ValueKind::text);
  if (named("diff_n_left")) return bind(keys + 1, ValueKind::number);
  if (named("diff_n_right")) return bind(keys + 2, ValueKind::number);
  if (named("diff_cols")) return bind(keys + 3, ValueKind::text);
  int found = -1;
  for (uint16_t k = 0; k < spec->key_count && k < 16; ++k) {
    if (ascii_fold_equal(spec->keys[k].name, spec->keys[k].length, node->name, node->name_length)) found = k;
  }
  if (found >= 0) return bind(static_cast<uint32_t>(found), ValueKind::none);
  return rr_fail(ErrorCode::column_not_found, node->name);
}

namespace {

// Room for the largest case: 16 keys, 4 fixed columns and three columns for each of 64 compared
// ones, 212 names in all.
constexpr size_t kIntoNames = 16 + 4 + 3 * 64;
// Per thread, not on the stack: a clash's subject points into it after the check returns.
struct IntoNames {
  char names[kIntoNames][kNameBytes];
};

// Fixed names such as diff_status are passed as a prefix with an empty name. A name too long for
// its room is cut, and the clash check then works on the cut form.
void append_prefixed_name(IntoNames* into, uint32_t* count, const char* prefix, const char* name, size_t length) {
  if (*count >= kIntoNames) return;
  char* out = into->names[(*count)++];
  const size_t pl = std::strlen(prefix);
  const size_t cap = pl > 0 ? kMaxName : 120;
  size_t n = pl < cap ? pl : cap;
  std::memcpy(out, prefix, n);
  size_t m = length < cap - n ? length : cap - n;
  std::memcpy(out + n, name, m);
  out[n + m] = '\0';
}

}  // namespace

// Builds the column names a table made from a diff would have and refuses the first that repeats,
// case folded. Only the spec is read, so the pipeline must have been resolved before.
ResolveResult check_into_diff_columns(const Statement* statement) {
  const TwoSourceSpec* spec = nullptr;
  for (const ExprNode* s = statement ? statement->pipeline : nullptr; s; s = s->input) {
    // A show or reduce met before the diff, on the way back from the end, sets the column names
    // itself, so the diff's own names do not reach the table.
    if (s->kind == NodeKind::show || s->kind == NodeKind::reduce) return resolve_ok();
    if (s->kind == NodeKind::two_source) spec = s->two_source;
  }
  // An append needs no check, because unify has already refused repeated names.
  if (!spec || spec->append) return resolve_ok();
  IntoNames* into = thread_scratch<IntoNames>();
  if (into == nullptr) return rr_out_of_memory();
  uint32_t count = 0;
  const uint16_t n = spec->compared_count < 64 ? spec->compared_count : 64;
  if (spec->whole_rows || spec->key_count == 0) {
    for (uint16_t j = 0; j < n; ++j) {
      append_prefixed_name(into, &count, "", spec->compared[j].name, spec->compared[j].length);
    }
    append_prefixed_name(into, &count, "diff_status", "", 0);
    append_prefixed_name(into, &count, "diff_n_left", "", 0);
    append_prefixed_name(into, &count, "diff_n_right", "", 0);
  } else {
    for (uint16_t k = 0; k < spec->key_count && k < 16; ++k) {
      append_prefixed_name(into, &count, "", spec->keys[k].name, spec->keys[k].length);
    }
    append_prefixed_name(into, &count, "diff_status", "", 0);
    append_prefixed_name(into, &count, "diff_n_left", "", 0);
    append_prefixed_name(into, &count, "diff_n_right", "", 0);
    append_prefixed_name(into, &count, "diff_cols", "", 0);
    for (uint16_t j = 0; j < n; ++j) {
      // The dot of left.price becomes an underscore here, and that is how new clashes arise. With
      // a key called left_price and a compared column price, the key is entry 0 and the flattened
      // name entry 5, and the two are equal.
      append_prefixed_name(into, &count, "left_", spec->compared[j].name, spec->compared[j].length);
      append_prefixed_name(into, &count, "right_", spec->compared[j].name, spec->compared[j].length);
      append_prefixed_name(into, &count, "diff_", spec->compared[j].name, spec->compared[j].length);
    }
  }
  // Each name is compared with all earlier ones, at most 212 of them, so the plain double loop
  // stays small. The subject is the later name of the clashing pair.
  for (uint32_t i = 1; i < count; ++i) {
    for (uint32_t e = 0; e < i; ++e) {
      const char* a = into->names[i];
      const char* b = into->names[e];
      if (ascii_fold_equal(a, std::strlen(a), b, std::strlen(b))) return rr_fail(ErrorCode::column_exists, a);
    }
  }
  return resolve_ok();
}

}  // namespace zeq
